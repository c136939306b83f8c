// What a closed connection leaves behind, over real loopback connections: one
// whose bytes have all gone to the system holds nothing (no timer, no socket,
// no descriptor) and its last bytes still arrive; one whose peer never reads
// lingers, but only a bounded few do, however many such peers there are.
// And a data port that could not take its peer in while the process had no
// descriptor left takes it once one is free again; and the budget the
// listener asks at each accept answers as an exact count would.
#include "platform/DescriptorBudget.h"
#include "platform/Lingering.h"
#include "platform/TcpSocket.h"

#include <QAbstractEventDispatcher>
#include <QTcpSocket>
#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A client connected to a TcpSocket that listened for it.
struct Pair
{
    TcpSocket server;
    QTcpSocket client;

    bool Open(int clientReceiveBuffer = 0)
    {
        server.SetNetworkInterface(NetworkInterface(QStringLiteral("lo"), QStringLiteral("127.0.0.1")));
        server.SetPort(0);
        if (!server.Listen())
            return false;
        if (clientReceiveBuffer > 0) {
            client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, clientReceiveBuffer);
            // Qt would read on while the loop runs; with a full buffer it stops.
            client.setReadBufferSize(clientReceiveBuffer);
        }
        client.connectToHost(QHostAddress::LocalHost, quint16(server.Port()));
        return QTest::qWaitFor([this] { return server.IsConnected(); }, 5000);
    }
};

// Everything the client receives up to the end of the connection.
QByteArray ReadToEnd(QTcpSocket &client)
{
    client.setReadBufferSize(0);
    QByteArray received;
    const bool ended = QTest::qWaitFor([&] {
        received += client.readAll();
        return client.state() == QAbstractSocket::UnconnectedState;
    }, 30000);
    return ended ? received + client.readAll() : QByteArray("(no end)");
}

} // namespace

class ClosingTest : public QObject
{
    Q_OBJECT

private slots:
    void sentConnectionsHoldNothing();
    void nonReadersLingerWithinTheBound();
    void dataPortAcceptsOnceDescriptorsFree();
    void budgetAnswersAsTheCount_data();
    void budgetAnswersAsTheCount();
};

void ClosingTest::sentConnectionsHoldNothing()
{
    const int descriptors = OpenDescriptorCount();
    // A timer left behind by a closed connection would be the dispatcher's.
    const qsizetype timers = QAbstractEventDispatcher::instance()->children().size();
    for (int i = 0; i < 200; ++i) {
        Pair pair;
        QVERIFY(pair.Open());
        pair.server.Write("221 Goodbye.\r\n");
        pair.server.Close();
        QCOMPARE(ReadToEnd(pair.client), QByteArray("221 Goodbye.\r\n"));
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(Lingering::Count(), 0);
    QVERIFY2(QAbstractEventDispatcher::instance()->children().size() <= timers + 2,
             "closed connections left timers behind");
    QCOMPARE(OpenDescriptorCount(), descriptors);
}

void ClosingTest::nonReadersLingerWithinTheBound()
{
    const int descriptors = OpenDescriptorCount();
    // More than the system takes at once from a peer that does not read.
    const QByteArray bulk(8 << 20, 'x');
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 3 * Lingering::kMaximum; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        QVERIFY(pairs.back()->Open(4096));
        pairs.back()->server.Write(bulk);
        pairs.back()->server.Close();
        QVERIFY(Lingering::Count() <= Lingering::kMaximum);
    }
    QCOMPARE(Lingering::Count(), Lingering::kMaximum);
    // The clients' own descriptors, and the few that linger.
    QVERIFY(OpenDescriptorCount() <= descriptors + int(pairs.size()) + Lingering::kMaximum);

    // The last one still lingers and delivers everything once its peer reads.
    QCOMPARE(ReadToEnd(pairs.back()->client).size(), bulk.size());
    // The first was ended to make room: its peer gets a reset, not the end
    // of the data it could take for the whole.
    pairs.front()->client.setReadBufferSize(0);
    pairs.front()->client.readAll();
    QTRY_COMPARE(pairs.front()->client.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(pairs.front()->client.error(), QAbstractSocket::RemoteHostClosedError);
}

// The window's dialogs and threads may take the last descriptors for a
// moment, just as a client connects to a session's data port: the port must
// take the client once they are back, not leave it in the system's queue for
// good (Qt's listener stops accepting after such a failure).
void ClosingTest::dataPortAcceptsOnceDescriptorsFree()
{
    TcpSocket server;
    server.SetNetworkInterface(NetworkInterface(QStringLiteral("lo"), QStringLiteral("127.0.0.1")));
    server.SetPort(0);
    QVERIFY(server.Listen());
    // The client's socket exists before the table is full; connecting takes
    // no new descriptor.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);

    rlimit saved = {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(OpenDescriptorCount() + 16);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);

    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(server.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // The port sees the client and fails to take it in.
    QTest::qWait(300);
    QVERIFY(!server.IsConnected());

    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    QTRY_VERIFY_WITH_TIMEOUT(server.IsConnected(), 10000);
    ::close(client);
}

void ClosingTest::budgetAnswersAsTheCount_data()
{
    QTest::addColumn<int>("headroom"); // the soft limit above what is open; 0: as it is
    QTest::addColumn<int>("wanted");
    QTest::addColumn<bool>("free");
    QTest::newRow("limit as it is") << 0 << 40 << true;
    QTest::newRow("just enough") << 40 << 40 << true;
    QTest::newRow("one short") << 40 << 41 << false;
    QTest::newRow("none left") << 0 << 1000000 << false;
}

void ClosingTest::budgetAnswersAsTheCount()
{
    QFETCH(int, headroom);
    QFETCH(int, wanted);
    QFETCH(bool, free);
    rlimit saved = {};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    if (headroom > 0) {
        rlimit lowered = saved;
        lowered.rlim_cur = rlim_t(OpenDescriptorCount() + headroom);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);
    } else if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur <= rlim_t(OpenDescriptorCount() + wanted) && free) {
        QSKIP("the limit here leaves too few descriptors for this row");
    }
    const bool answer = HasFreeDescriptors(wanted);
    const int counted = FreeDescriptors();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    QCOMPARE(answer, free);
    QCOMPARE(answer, counted >= wanted);
}

QTEST_MAIN(ClosingTest)
#include "tst_closing.moc"
