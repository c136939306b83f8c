// How long a client may hold a session: the idle period counts from the
// greeting and sees data move on the data connection, a client that does not
// log in is let go after the login limit, and a refused password makes the
// session deaf for a second. Bounds are generous: they say "not before" and
// "within a few times", never "exactly".
#include "common/ProbeSession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QtTest>

namespace {
const QByteArray kGreeting = "220 Welcome to Tevrin!";
const QByteArray kIdle = "421 Inactivity timeout.";
const QByteArray kLoginTimeout = "421 Login timeout.";
const QByteArray kNotLoggedIn = "530 You are not logged in.";
const QByteArray kRefused = "530 Invalid USER or PASS.";
const QByteArray kLoggedIn = "230 User logged in successfully, proceed.";
} // namespace

class TestTimeLimits : public QObject
{
    Q_OBJECT

private slots:
    void idlePeriodStartsAtGreeting();
    void movingDownloadIsNotIdle();
    void loginLimit_data();
    void loginLimit();
    void loggedInClientStays();
    void refusedPasswordPausesTheSession();
    void leavingDuringThePauseKeepsThePlace();
};

// A session made long before its client comes gives the client the whole
// period from its greeting.
void TestTimeLimits::idlePeriodStartsAtGreeting()
{
    TestListener host;
    host.timeOutPeriod = 2000;
    const quint16 port = host.Start();
    QVERIFY(port);
    QTest::qWait(3000); // the pooled sessions' periods are half-way through
    ControlClient client(port);
    QCOMPARE(client.Greeting(), kGreeting);
    QVERIFY(client.Silent(1500));
    QCOMPARE(client.ReadReply(10000), kIdle);
    QVERIFY(client.WaitClosed());
}

// A client that reads a download slowly keeps its session for many periods,
// although the system's buffers hold megabytes and report progress rarely.
// Once it stops reading, the session times out and drops the data
// connection with what it still held.
void TestTimeLimits::movingDownloadIsNotIdle()
{
    ProbeFixture f;
    f.configure = [](ProbeSession *s) { s->SetTimeOutPeriod(2000); };
    QFile file(f.root.filePath("big.bin"));
    const qint64 size = qint64(256) << 20;
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));
    file.close();
    QVERIFY(f.OpenLoggedIn());
    const quint16 port = PasvPort(f.client.Command("PASV"));
    QVERIFY(port);
    QTcpSocket data;
    data.setReadBufferSize(64 * 1024);
    data.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(data.waitForConnected(5000));
    QCOMPARE(f.client.Command("RETR big.bin"), QByteArray("150 Command acknowledged; about to open the data connection."));

    // About 320 KB a second for three periods.
    qint64 received = 0;
    QElapsedTimer reading;
    reading.start();
    while (reading.elapsed() < 6000) {
        received += data.read(16 * 1024).size();
        QTest::qWait(50);
    }
    QVERIFY(received > 0);
    QCOMPARE(f.client.socket.bytesAvailable(), qint64(0));
    QCOMPARE(f.client.socket.state(), QAbstractSocket::ConnectedState);

    // The client stops reading: within a few periods it is idle.
    QCOMPARE(f.client.ReadReply(15000), kIdle);
    QVERIFY(f.client.WaitClosed());
    // Read on as slowly: the data connection ends soon, not after the
    // megabytes that were queued for it.
    QElapsedTimer after;
    after.start();
    while (data.state() == QAbstractSocket::ConnectedState && after.elapsed() < 10000) {
        received += data.read(16 * 1024).size();
        QTest::qWait(50);
    }
    QCOMPARE(data.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(received < size);
}

void TestTimeLimits::loginLimit_data()
{
    QTest::addColumn<QByteArray>("each");   // sent every 200 ms
    QTest::addColumn<bool>("idleTimeout"); // the inactivity time-out is on

    QTest::newRow("silent") << QByteArray() << false;
    QTest::newRow("silent, idle time-out on") << QByteArray() << true;
    QTest::newRow("a line that never ends") << QByteArray("N") << false;
    QTest::newRow("refused commands") << QByteArray("NOOP\r\n") << true;
    QTest::newRow("wrong passwords") << QByteArray("USER bob\r\nPASS guess\r\n") << false;
}

// A client that has not logged in a while after its greeting is let go,
// whatever it sends meanwhile and whether or not the idle time-out is on.
void TestTimeLimits::loginLimit()
{
    QFETCH(QByteArray, each);
    QFETCH(bool, idleTimeout);

    ProbeFixture f;
    f.configure = [idleTimeout](ProbeSession *s) {
        s->LoginTimeLimit = 1500;
        // An idle period much longer than the test: only the login limit ends it.
        s->SetTimeOutPeriod(idleTimeout ? 60000 : 0);
    };
    QVERIFY(f.Open());
    QElapsedTimer since;
    since.start();
    QByteArray replies;
    while (f.client.socket.state() == QAbstractSocket::ConnectedState && since.elapsed() < 15000) {
        if (!each.isEmpty() && since.elapsed() < 1000)
            f.client.Send(each);
        QTest::qWait(200);
        replies += f.client.socket.readAll();
    }
    replies += f.client.socket.readAll();
    QCOMPARE(f.client.socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(since.elapsed() >= 1400, QByteArray::number(since.elapsed()).constData());
    QVERIFY2(replies.endsWith(kLoginTimeout + "\r\n"), replies.constData());
    QVERIFY(f.host.log.contains(kLoginTimeout));
}

void TestTimeLimits::loggedInClientStays()
{
    ProbeFixture f;
    f.configure = [](ProbeSession *s) { s->LoginTimeLimit = 500; };
    QVERIFY(f.OpenLoggedIn());
    QVERIFY(f.client.Silent(1500));
    QCOMPARE(f.client.Command("NOOP"), QByteArray("200 Command successful."));
}

// After each refused password no command is read for a second, without
// holding up other sessions; the right password still logs in.
void TestTimeLimits::refusedPasswordPausesTheSession()
{
    ProbeFixture f;
    QVERIFY(f.Open());
    f.client.Send("USER bob\r\nPASS a\r\nPASS b\r\nPASS c\r\nPASS secret\r\nNOOP\r\n");
    QCOMPARE(f.client.ReadReply(), QByteArray("331 Username received. Proceed by sending the password."));
    QCOMPARE(f.client.ReadReply(), kRefused);
    QElapsedTimer since;
    since.start();

    // Meanwhile another client is served at once.
    ControlClient other(f.host.listener.ListeningPort());
    QCOMPARE(other.Greeting(), kGreeting);
    QCOMPARE(other.Command("NOOP"), kNotLoggedIn);
    QCOMPARE(f.client.socket.bytesAvailable(), qint64(0));

    QCOMPARE(f.client.ReadReply(5000), kRefused);
    QCOMPARE(f.client.ReadReply(5000), kRefused);
    QCOMPARE(f.client.ReadReply(5000), kLoggedIn);
    QVERIFY2(since.elapsed() >= 2700, QByteArray::number(since.elapsed()).constData());
    QCOMPARE(f.client.ReadReply(), QByteArray("200 Command successful."));
}

// Hanging up and dialling again is no way around the pause: the place in the
// pool stays taken until it is over.
void TestTimeLimits::leavingDuringThePauseKeepsThePlace()
{
    ProbeFixture f;
    const quint16 port = f.host.Start(1, 1);
    QVERIFY(port);
    QVERIFY(f.client.Connect(port));
    QCOMPARE(f.client.Greeting(), kGreeting);
    QCOMPARE(f.client.Command("USER bob"), QByteArray("331 Username received. Proceed by sending the password."));
    QCOMPARE(f.client.Command("PASS wrong"), kRefused);
    f.client.socket.disconnectFromHost();

    ControlClient next(port);
    QVERIFY(next.Silent(300));
    QCOMPARE(next.ReadReply(5000), kGreeting);
    QCOMPARE(next.Command("USER bob"), QByteArray("331 Username received. Proceed by sending the password."));
    QCOMPARE(next.Command("PASS secret"), kLoggedIn);
}

QTEST_GUILESS_MAIN(TestTimeLimits)
#include "tst_timelimits.moc"
