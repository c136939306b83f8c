// Faults a hostile or vanishing client could provoke across the concerns of a
// session: a client gone in the middle of a reply of several lines, or while
// a transfer begins.
#include "common/ProbeSession.h"

#include <QFile>
#include <QtTest>
#include <sys/stat.h>

class TestRobustness : public QObject
{
    Q_OBJECT
private slots:
    void clientLost_data();
    void clientLost();
    void namedPipeNeverBlocks();
};

namespace {
// Opens a passive data connection for the client; false when it cannot.
bool OpenData(ControlClient &client, QTcpSocket &data)
{
    const quint16 port = PasvPort(client.Command("PASV"));
    if (!port)
        return false;
    data.connectToHost(QHostAddress::LocalHost, port);
    return data.waitForConnected(5000);
}
} // namespace

void TestRobustness::clientLost_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("atTransferStart");
    QTest::newRow("FEAT") << QByteArray("FEAT") << false;
    QTest::newRow("STAT") << QByteArray("STAT") << false;
    QTest::newRow("STAT of a file") << QByteArray("STAT f.txt") << false;
    QTest::newRow("MLST") << QByteArray("MLST") << false;
    QTest::newRow("RETR") << QByteArray("RETR f.txt") << true;
    QTest::newRow("APPE") << QByteArray("APPE f.txt") << true;
    QTest::newRow("STOR") << QByteArray("STOR new.txt") << true;
    QTest::newRow("LIST") << QByteArray("LIST") << true;
}

// The connection drops at the first write of a reply of several lines (its
// first line, or the first continuation line, whichever is written first),
// before the reply's last line; or while the 1xx of a transfer is written.
// The session closes and touches nothing it has let go of (a sanitizer build
// reports it if it does), starts no transfer, so the file it named is
// nobody's, and the pool serves the next client, who writes that file at once.
void TestRobustness::clientLost()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, atTransferStart);
    ProbeFixture f;
    f.configure = [atTransferStart](ProbeSession *s) {
        s->afterWrite = [atTransferStart](ProbeSession *session, const QByteArray &data) {
            const bool lost = atTransferStart ? data.startsWith('1')
                                              : data.startsWith(' ') || (data.size() > 3 && data.at(3) == '-');
            if (lost && session->IsConnected())
                session->LoseClient();
        };
    };
    QFile file(f.root.path() + "/f.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("text");
    file.close();
    QVERIFY(f.OpenLoggedIn());
    QTcpSocket data;
    QVERIFY(OpenData(f.client, data));
    f.client.Send(command + "\r\n");
    QVERIFY(f.client.WaitClosed());

    ControlClient next(static_cast<quint16>(f.host.listener.ListeningPort()));
    QVERIFY(next.Greeting().startsWith("220"));
    QVERIFY(next.Login("bob", "secret"));
    QCOMPARE(next.Command("NOOP"), QByteArray("200 Command successful."));
    QTcpSocket nextData;
    QVERIFY(OpenData(next, nextData));
    QVERIFY(next.Command("APPE f.txt").startsWith("150"));
}

// A named pipe inside the root has no writer: opening it would block the one
// thread that serves every session. RETR, SIZE and APPE refuse it at once.
void TestRobustness::namedPipeNeverBlocks()
{
    ProbeFixture f;
    const QByteArray pipe = QFile::encodeName(f.root.path() + "/pipe");
    QCOMPARE(::mkfifo(pipe.constData(), 0644), 0);
    QVERIFY(f.OpenLoggedIn());
    QCOMPARE(f.client.Command("SIZE pipe"), QByteArray("550 Error accessing file: Not a regular file"));
    const QList<QPair<QByteArray, QByteArray>> refusals = {
        {"RETR pipe", "550 Error opening file: Not a regular file"},
        {"APPE pipe", "550 Error opening file: Not a regular file"},
    };
    for (const auto &[command, refusal] : refusals) {
        QTcpSocket data;
        QVERIFY(OpenData(f.client, data));
        QCOMPARE(f.client.Command(command), refusal);
    }
    QCOMPARE(f.client.Command("NOOP"), QByteArray("200 Command successful."));
}

QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
