// Setting up the data connection: PASV, PORT, the wait of a data command for
// a connection still on its way, REST and TYPE.

#include "common/ProbeSession.h"
#include "ftp/Module.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QByteArray kNoop = "200 Command successful.";
const QByteArray kNoConnection = "425 The service was unable to open the data connection.";

// A port on 127.0.0.1 that answers no new connection: its listen queue is
// full with one connection nobody takes, so an attempt to connect gets no
// reply and stays on its way until the queue has room (Accept) or the port
// is gone (Close); either shows at the attempt's next retry, about a second
// later.
class SilentPort
{
public:
    SilentPort()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(mListener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(mListener, 0) != 0
            || ::getsockname(mListener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        mFiller = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(mFiller, reinterpret_cast<sockaddr *>(&address), length) == 0)
            mPort = ntohs(address.sin_port);
    }
    ~SilentPort()
    {
        Close();
        for (int fd : {mFiller, mAccepted})
            if (fd >= 0)
                ::close(fd);
    }
    quint16 Port() const { return mPort; }
    void Accept() { mAccepted = ::accept(mListener, nullptr, nullptr); }
    // True when a connection attempt gets through within the time.
    bool Reached(int timeoutMs)
    {
        pollfd incoming{mListener, POLLIN, 0};
        return ::poll(&incoming, 1, timeoutMs) > 0;
    }
    void Close()
    {
        if (mListener >= 0)
            ::close(mListener);
        mListener = -1;
    }

private:
    int mListener = -1;
    int mFiller = -1;
    int mAccepted = -1;
    quint16 mPort = 0;
};

// "127,0,0,1,p1,p2" for %P and "p1,p2" for %p.
QByteArray WithPort(QByteArray text, quint16 port)
{
    return text.replace("%P", FTP::FormatHostPort("127.0.0.1", port))
        .replace("%p", FTP::FormatHostPort("0.0.0.0", port).mid(8));
}
} // namespace

class TestDataSetup : public QObject
{
    Q_OBJECT

private slots:
    void pasvReply();
    void pasvTwice();
    void pasvKeepsReplyOrder();
    void pasvCannotListen();
    void pasvWhileConnected();
    void pasvRefusesOtherAddress();
    void port_data();
    void port();
    void portReplacesConnected();
    void dataCommandWaits_data();
    void dataCommandWaits();
    void listWaits_data();
    void listWaits();
    void waitKeepsMemoryBounded_data();
    void waitKeepsMemoryBounded();
    void closeWhileWaiting();
    void rest_data();
    void rest();
    void type_data();
    void type();
};

// 227 with the interface's address and a port from 1024 to 65534 that takes
// the client's connection.
void TestDataSetup::pasvReply()
{
    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    static const QRegularExpression form(
        QStringLiteral("^227 Entering Passive Mode \\(127,0,0,1,(\\d{1,3}),(\\d{1,3})\\)\\.$"));
    for (int i = 0; i < 3; ++i) {
        const QByteArray reply = f.client.Command("PASV");
        const auto m = form.match(QString::fromLatin1(reply));
        QVERIFY2(m.hasMatch(), reply.constData());
        const int p1 = m.captured(1).toInt(), p2 = m.captured(2).toInt();
        QVERIFY(p2 < 256);
        QVERIFY(p1 * 256 + p2 >= 1024 && p1 * 256 + p2 <= 65534);
        QTcpSocket data;
        data.connectToHost(QHostAddress::LocalHost, p1 * 256 + p2);
        QVERIFY(data.waitForConnected(5000));
        QTRY_VERIFY(f.Session()->IsDataConnected());
        ResetConnection(data);
        QTRY_VERIFY(!f.Session()->IsDataConnected());
    }
}

// The second PASV gives up the first port and listens on a new one.
void TestDataSetup::pasvTwice()
{
    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    const quint16 first = PasvPort(f.client.Command("PASV"));
    const quint16 second = PasvPort(f.client.Command("PASV"));
    QVERIFY(first && second);
    QTcpSocket data;
    if (first != second) {
        data.connectToHost(QHostAddress::LocalHost, first);
        QVERIFY(!data.waitForConnected(2000));
        QCOMPARE(data.error(), QAbstractSocket::ConnectionRefusedError);
    }
    data.connectToHost(QHostAddress::LocalHost, second);
    QVERIFY(data.waitForConnected(5000));
    QTRY_VERIFY(f.Session()->IsDataConnected());
}

// The line behind PASV is answered after PASV's own reply.
void TestDataSetup::pasvKeepsReplyOrder()
{
    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    f.client.Send("PASV\r\nSYST\r\n");
    QVERIFY(f.client.ReadReply().startsWith("227 Entering Passive Mode ("));
    QCOMPARE(f.client.ReadReply(), QByteArray("215 UNIX Type: L8"));
}

// No port can be listened on: 425 rather than a 227 that names a port nobody
// listens on.
void TestDataSetup::pasvCannotListen()
{
    ProbeFixture f;
    // An address of no interface of this machine (a documentation range).
    f.configure = [](ProbeSession *s) { s->SetNetworkInterface(NetworkInterface("none", "192.0.2.1")); };
    QVERIFY(f.OpenLoggedIn());
    QCOMPARE(f.client.Command("PASV"), kNoConnection);
    QVERIFY(!f.Session()->IsDataConnected());
    QCOMPARE(f.client.Command("NOOP"), kNoop);
}

// PASV always answers 227 with a new port: a data connection that no
// transfer uses (after an earlier PASV or a PORT) is given up with a reset,
// and the new port takes the client.
void TestDataSetup::pasvWhileConnected()
{
    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    const quint16 port = PasvPort(f.client.Command("PASV"));
    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(data.waitForConnected(5000));
    QTRY_VERIFY(f.Session()->IsDataConnected());
    const quint16 second = PasvPort(f.client.Command("PASV"));
    QVERIFY(second);
    QTRY_VERIFY(data.state() != QAbstractSocket::ConnectedState);
    QTcpSocket next;
    next.connectToHost(QHostAddress::LocalHost, second);
    QVERIFY(next.waitForConnected(5000));
    QTRY_VERIFY(f.Session()->IsDataConnected());
    QCOMPARE(f.Session()->DataSocket()->Port(), qint64(second));
    QCOMPARE(f.client.Command("NOOP"), kNoop);
}

// Only the control connection's peer may connect to the passive port (someone
// else could steal the transfer); the port keeps waiting for the right one.
void TestDataSetup::pasvRefusesOtherAddress()
{
    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    const quint16 port = PasvPort(f.client.Command("PASV"));
    QTcpSocket thief;
    QVERIFY(thief.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
    thief.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(thief.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!f.Session()->IsDataConnected());

    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(data.waitForConnected(5000));
    QTRY_VERIFY(f.Session()->IsDataConnected());
    QCOMPARE(data.localAddress(), QHostAddress(QHostAddress::LocalHost));
}

void TestDataSetup::port_data()
{
    QTest::addColumn<QString>("clientAddress");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("connects");

    const QString own = QStringLiteral("127.0.0.1");
    const QByteArray syntax = "501 Syntax error in parameters or arguments.";
    const QByteArray refused = "504 Command not implemented for that parameter.";

    QTest::newRow("own address") << own << QByteArray("%P") << QByteArray("200 %P") << true;
    QTest::newRow("in brackets") << own << QByteArray("(%P)") << QByteArray("200 (%P)") << true;
    QTest::newRow("last field counts") << own << QByteArray("1,2,3,4,5,6 %P") << QByteArray("200 1,2,3,4,5,6 %P") << true;
    QTest::newRow("leading zeros") << own << QByteArray("127,000,000,001,%p") << QByteArray("200 127,000,000,001,%p") << true;
    // The numbers are decimal whatever their leading zeros: 010 is ten, and
    // the connection goes to the address that was checked.
    QTest::newRow("leading zero is not octal") << QStringLiteral("127.0.0.10") << QByteArray("127,0,0,010,%p")
                                               << QByteArray("200 127,0,0,010,%p") << true;

    QTest::newRow("another host") << own << QByteArray("10,0,0,1,%p") << refused << false;
    QTest::newRow("another loopback address") << own << QByteArray("127,0,0,2,%p") << refused << false;
    QTest::newRow("privileged port") << own << QByteArray("127,0,0,1,3,255") << refused << false;
    QTest::newRow("port 0") << own << QByteArray("127,0,0,1,0,0") << refused << false;

    QTest::newRow("no argument") << own << QByteArray() << syntax << false;
    QTest::newRow("five numbers") << own << QByteArray("127,0,0,1,4") << syntax << false;
    QTest::newRow("seven numbers") << own << QByteArray("%P,0") << syntax << false;
    QTest::newRow("empty number") << own << QByteArray("127,0,0,1,4,") << syntax << false;
    QTest::newRow("over 255") << own << QByteArray("127,0,0,1,4,256") << syntax << false;
    QTest::newRow("negative") << own << QByteArray("127,0,0,1,-4,0") << syntax << false;
    QTest::newRow("signed") << own << QByteArray("+127,0,0,1,%p") << syntax << false;
    QTest::newRow("four digits") << own << QByteArray("0127,0,0,1,%p") << syntax << false;
    QTest::newRow("hexadecimal") << own << QByteArray("0x7f,0,0,1,%p") << syntax << false;
    QTest::newRow("letters") << own << QByteArray("a,b,c,d,e,f") << syntax << false;
    QTest::newRow("dotted form") << own << QByteArray("127.0.0.1:2000") << syntax << false;
}

// PORT checks its argument before it answers; 200 carries the argument and
// is followed by the connection, to the checked address only.
void TestDataSetup::port()
{
    QFETCH(QString, clientAddress);
    QFETCH(QByteArray, argument);
    QFETCH(QByteArray, reply);
    QFETCH(bool, connects);

    ProbeFixture f;
    QTcpServer target;
    QVERIFY(target.listen(QHostAddress::AnyIPv4));
    QVERIFY(f.client.socket.bind(QHostAddress(clientAddress)));
    QVERIFY(f.OpenLoggedIn());
    QCOMPARE(f.client.Command(WithPort("PORT " + argument, target.serverPort()).trimmed()),
             WithPort(reply, target.serverPort()));
    if (connects) {
        QTRY_VERIFY(target.hasPendingConnections());
        QTcpSocket *accepted = target.nextPendingConnection();
        QCOMPARE(accepted->localAddress(), QHostAddress(clientAddress));
        QTRY_VERIFY(f.Session()->IsDataConnected());
    } else {
        QVERIFY(f.client.Silent(300));
        QVERIFY(!target.hasPendingConnections());
        QVERIFY(!f.Session()->DataSocket());
    }
    QCOMPARE(f.client.Command("NOOP"), kNoop);
}

// PORT replaces a connected data connection (PASV would not).
void TestDataSetup::portReplacesConnected()
{
    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    QTcpSocket passive;
    passive.connectToHost(QHostAddress::LocalHost, PasvPort(f.client.Command("PASV")));
    QVERIFY(passive.waitForConnected(5000));
    QTRY_VERIFY(f.Session()->IsDataConnected());

    QTcpServer target;
    QVERIFY(target.listen(QHostAddress::LocalHost));
    const QByteArray hostPort = FTP::FormatHostPort("127.0.0.1", target.serverPort());
    QCOMPARE(f.client.Command("PORT " + hostPort), "200 " + hostPort);
    QTRY_COMPARE(passive.state(), QAbstractSocket::UnconnectedState);
    QTRY_VERIFY(target.hasPendingConnections());
    QTRY_VERIFY(f.Session()->IsDataConnected());
    QCOMPARE(f.Session()->DataSocket()->Port(), qint64(target.serverPort()));
}

void TestDataSetup::dataCommandWaits_data()
{
    QTest::addColumn<bool>("passive");
    QTest::addColumn<QByteArray>("outcome");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("passive, client connects") << true << QByteArray("connect") << QByteArray("150 go");
    QTest::newRow("passive, another address first") << true << QByteArray("thief") << QByteArray("150 go");
    QTest::newRow("passive, nobody connects") << true << QByteArray("timeout") << kNoConnection;
    QTest::newRow("active, connection made") << false << QByteArray("connect") << QByteArray("150 go");
    QTest::newRow("active, connection refused") << false << QByteArray("refuse") << kNoConnection;
    QTest::newRow("active, no answer") << false << QByteArray("timeout") << kNoConnection;
}

// A data command that arrives while its data connection is still on its way
// waits for it, and the command lines behind it wait too; it runs once the
// connection is made, or is answered 425 when the connection fails or does
// not come in time.
void TestDataSetup::dataCommandWaits()
{
    QFETCH(bool, passive);
    QFETCH(QByteArray, outcome);
    QFETCH(QByteArray, reply);

    ProbeFixture f;
    f.configure = [](ProbeSession *s) { s->DataWaitPeriod = 5000; };
    QVERIFY(f.OpenLoggedIn());
    ProbeSession *session = f.Session();
    if (outcome == "timeout")
        session->DataWaitPeriod = 300;

    SilentPort silent;
    quint16 port = 0;
    if (passive) {
        port = PasvPort(f.client.Command("PASV"));
    } else {
        port = silent.Port();
        QVERIFY(port);
        const QByteArray hostPort = FTP::FormatHostPort("127.0.0.1", port);
        QCOMPARE(f.client.Command("PORT " + hostPort), "200 " + hostPort);
    }
    QVERIFY(port);
    QVERIFY(session->WaitWithStandIn("go"));
    f.client.Send("NOOP\r\n");
    if (outcome != "timeout")
        QVERIFY(f.client.Silent(300));

    QTcpSocket data;
    if (outcome == "thief") {
        QTcpSocket thief;
        QVERIFY(thief.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
        thief.connectToHost(QHostAddress::LocalHost, port);
        QTRY_COMPARE(thief.state(), QAbstractSocket::UnconnectedState);
        QVERIFY(f.client.Silent(200));
    }
    if (passive && outcome != "timeout")
        data.connectToHost(QHostAddress::LocalHost, port);
    if (!passive && outcome == "connect")
        silent.Accept();
    if (outcome == "refuse")
        silent.Close();

    QCOMPARE(f.client.ReadReply(10000), reply);
    QCOMPARE(f.client.ReadReply(), kNoop);
    QCOMPARE(session->IsDataConnected(), reply.startsWith("150"));
    if (outcome == "refuse")
        QVERIFY(f.host.log.contains("Socket error 103: Unable to contact host."));
    if (passive && outcome == "timeout") {
        // The passive port was given up with the command.
        data.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!data.waitForConnected(2000));
    }
    if (!passive && outcome == "timeout") {
        // So was the attempt to connect: once the port has room, nothing
        // comes (the attempt would retry about a second after it began).
        silent.Accept();
        QVERIFY(!silent.Reached(2500));
    }
}

void TestDataSetup::listWaits_data()
{
    QTest::addColumn<QByteArray>("setUp");
    QTest::addColumn<QByteArray>("firstCode");

    QTest::newRow("after PASV, connected later") << QByteArray("PASV") << QByteArray("1");
    QTest::newRow("after PORT to a closed port") << QByteArray("PORT") << QByteArray("425");
    QTest::newRow("no PASV or PORT") << QByteArray() << QByteArray("503");
}

// The same through a real data command: LIST sent before its connection is
// made is answered once it is made, 425 when it fails, and 503 when no PASV
// or PORT opened one.
void TestDataSetup::listWaits()
{
    QFETCH(QByteArray, setUp);
    QFETCH(QByteArray, firstCode);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    QTcpSocket data;
    if (setUp == "PASV") {
        const quint16 port = PasvPort(f.client.Command("PASV"));
        f.client.Send("LIST\r\n");
        QVERIFY(f.client.Silent(300));
        data.connectToHost(QHostAddress::LocalHost, port);
    } else if (setUp == "PORT") {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QByteArray hostPort = FTP::FormatHostPort("127.0.0.1", closed.serverPort());
        closed.close();
        f.client.Send("PORT " + hostPort + "\r\nLIST\r\n");
        QCOMPARE(f.client.ReadReply(), "200 " + hostPort);
    } else {
        f.client.Send("LIST\r\n");
    }
    const QByteArray reply = f.client.ReadReply();
    QVERIFY2(reply.startsWith(firstCode), reply.constData());
    if (firstCode == "425")
        QCOMPARE(reply, kNoConnection);
}

void TestDataSetup::waitKeepsMemoryBounded_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("replies");

    QTest::newRow("one long line") << QByteArray(8 << 20, 'x') + "\r\nNOOP\r\n"
                                   << "500 Command not recognized.\r\n" + kNoop + "\r\n";
    QTest::newRow("many commands") << QByteArray("NOOP\r\n").repeated(20000) << (kNoop + "\r\n").repeated(20000);
}

// While a command waits, the session reads no further command line, and what
// the client keeps sending does not pile up in the session; every line is
// answered once the command has run.
void TestDataSetup::waitKeepsMemoryBounded()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, replies);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    ProbeSession *session = f.Session();
    const quint16 port = PasvPort(f.client.Command("PASV"));
    QVERIFY(session->WaitWithStandIn("go"));

    qint64 most = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] { most = qMax(most, session->BytesAvailable()); });
    sampler.start(0);
    f.client.Send(sent);
    (void)WaitUntil([&] { return f.client.socket.bytesToWrite() == 0; }, 1000);
    QVERIFY2(most <= 1 << 20, QByteArray::number(most).constData());

    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, port);
    const QByteArray expected = "150 go\r\n" + replies;
    QByteArray received;
    QVERIFY(WaitUntil([&] {
        received += f.client.socket.readAll();
        return received.size() >= expected.size();
    }, 20000));
    QCOMPARE(received, expected);
    QVERIFY2(most <= 1 << 20, QByteArray::number(most).constData());
}

// A session whose client vanishes (a reset) while a command waits drops the
// command: nothing is answered, nothing is logged for it later.
void TestDataSetup::closeWhileWaiting()
{
    ProbeFixture f;
    f.configure = [](ProbeSession *s) { s->DataWaitPeriod = 300; };
    QVERIFY(f.OpenLoggedIn());
    QPointer<ProbeSession> session = f.Session();
    QVERIFY(PasvPort(f.client.Command("PASV")));
    QVERIFY(session->WaitWithStandIn("go"));
    f.host.log.clear();
    ResetConnection(f.client.socket);
    QTRY_VERIFY(session.isNull());
    QTest::qWait(500);
    QCOMPARE(f.host.log, QByteArrayList{"Remote host closed the connection."});
}

void TestDataSetup::rest_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray pending = "350 The requested file action is pending and requires further information to complete.";
    const QByteArray invalid = "554 Requested action not taken: invalid REST parameter.";
    QTest::newRow("100") << QByteArray("100") << pending;
    QTest::newRow("0") << QByteArray("0") << pending;
    // No file has a byte before its first.
    const QByteArray syntaxError = "501 Syntax error in parameters or arguments.";
    QTest::newRow("negative") << QByteArray("-5") << syntaxError;
    QTest::newRow("minus one") << QByteArray("-1") << syntaxError;
    QTest::newRow("minus zero") << QByteArray("-0") << pending;
    QTest::newRow("largest") << QByteArray("9223372036854775807") << pending;
    QTest::newRow("too large") << QByteArray("99999999999999999999") << invalid;
    QTest::newRow("letters") << QByteArray("abc") << invalid;
    QTest::newRow("digits then letters") << QByteArray("12abc") << invalid;
    QTest::newRow("fraction") << QByteArray("1.5") << invalid;
    QTest::newRow("exponent") << QByteArray("1e3") << invalid;
    QTest::newRow("none") << QByteArray() << invalid;
}

void TestDataSetup::rest()
{
    QFETCH(QByteArray, argument);
    QFETCH(QByteArray, reply);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    QCOMPARE(f.client.Command(("REST " + argument).trimmed()), reply);
}

void TestDataSetup::type_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<qint64>("mode");

    const QByteArray ok = "200 Command successful.";
    const QByteArray refused = "504 Command not implemented for that parameter.";
    for (const char *accepted : {"A", "a", "A N", "a n", "I", "i", "L", "E"})
        QTest::addRow("%s", accepted) << QByteArray() << QByteArray(accepted) << ok << qint64(0);
    for (const char *other : {"L 8", "A T", "X", "AN", "A  N", ""})
        QTest::addRow("refused '%s'", other) << QByteArray() << QByteArray(other) << refused << qint64(1);
    // Every accepted type stores the same 0, and nothing brings back the 1.
    QTest::newRow("refused after accepted") << QByteArray("I") << QByteArray("X") << refused << qint64(0);
}

void TestDataSetup::type()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, argument);
    QFETCH(QByteArray, reply);
    QFETCH(qint64, mode);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    QCOMPARE(f.Session()->TransferMode, qint64(1));
    if (!before.isEmpty())
        QVERIFY(f.client.Command("TYPE " + before).startsWith("200 "));
    QCOMPARE(f.client.Command(("TYPE " + argument).trimmed()), reply);
    QCOMPARE(f.Session()->TransferMode, mode);
}

QTEST_GUILESS_MAIN(TestDataSetup)
#include "tst_datasetup.moc"
