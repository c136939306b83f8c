// Faults a hostile or vanishing client could provoke across the concerns of a
// session: a client gone in the middle of a reply of several lines.
#include "common/ProbeSession.h"

#include <QFile>
#include <QtTest>
#include <sys/stat.h>

class TestRobustness : public QObject
{
    Q_OBJECT
private slots:
    void clientLostMidReply_data();
    void clientLostMidReply();
    void clientLostAtTransferStart_data();
    void clientLostAtTransferStart();
    void namedPipeNeverBlocks();
};

namespace {
// The session loses its client at the first write that lost() picks; the
// root holds f.txt.
void LoseClientAt(ProbeFixture &f, const std::function<bool(const QByteArray &)> &lost)
{
    f.configure = [lost](ProbeSession *s) {
        s->afterWrite = [lost](ProbeSession *session, const QByteArray &data) {
            if (lost(data) && session->IsConnected())
                session->LoseClient();
        };
    };
    QFile file(f.root.path() + "/f.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("text");
}
} // namespace

void TestRobustness::clientLostMidReply_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("FEAT") << QByteArray("FEAT");
    QTest::newRow("STAT") << QByteArray("STAT");
    QTest::newRow("STAT of a file") << QByteArray("STAT f.txt");
    QTest::newRow("MLST") << QByteArray("MLST");
}

// The connection drops at the first write of a reply of several lines (its
// first line, or the first continuation line, whichever is written first),
// before the reply's last line: the session closes and touches nothing it has
// let go of (a sanitizer build reports it if it does), and the pool serves
// the next client.
void TestRobustness::clientLostMidReply()
{
    QFETCH(QByteArray, command);
    ProbeFixture f;
    LoseClientAt(f, [](const QByteArray &data) {
        return data.startsWith(' ') || (data.size() > 3 && data.at(3) == '-');
    });
    QVERIFY(f.OpenLoggedIn());
    f.client.Send(command + "\r\n");
    QVERIFY(f.client.WaitClosed());

    ControlClient next(static_cast<quint16>(f.host.listener.ListeningPort()));
    QVERIFY(next.Greeting().startsWith("220"));
    QVERIFY(next.Login("bob", "secret"));
    QCOMPARE(next.Command("NOOP"), QByteArray("200 Command successful."));
}

void TestRobustness::clientLostAtTransferStart_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("RETR") << QByteArray("RETR f.txt");
    QTest::newRow("APPE") << QByteArray("APPE f.txt");
    QTest::newRow("STOR") << QByteArray("STOR new.txt");
    QTest::newRow("LIST") << QByteArray("LIST");
}

// The connection drops while the 1xx of a transfer is written: the session
// closes without starting the transfer, so the file it named is nobody's, and
// the next client writes it at once.
void TestRobustness::clientLostAtTransferStart()
{
    QFETCH(QByteArray, command);
    ProbeFixture f;
    LoseClientAt(f, [](const QByteArray &data) { return data.startsWith('1'); });
    QVERIFY(f.OpenLoggedIn());
    const quint16 port = PasvPort(f.client.Command("PASV"));
    QVERIFY(port);
    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(data.waitForConnected(5000));
    f.client.Send(command + "\r\n");
    QVERIFY(f.client.WaitClosed());

    ControlClient next(static_cast<quint16>(f.host.listener.ListeningPort()));
    QVERIFY(next.Greeting().startsWith("220"));
    QVERIFY(next.Login("bob", "secret"));
    const quint16 nextPort = PasvPort(next.Command("PASV"));
    QVERIFY(nextPort);
    QTcpSocket nextData;
    nextData.connectToHost(QHostAddress::LocalHost, nextPort);
    QVERIFY(nextData.waitForConnected(5000));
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
        const quint16 port = PasvPort(f.client.Command("PASV"));
        QVERIFY(port);
        QTcpSocket data;
        data.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(data.waitForConnected(5000));
        QCOMPARE(f.client.Command(command), refusal);
    }
    QCOMPARE(f.client.Command("NOOP"), QByteArray("200 Command successful."));
}

QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
