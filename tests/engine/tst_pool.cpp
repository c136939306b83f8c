// The listening pool of sessions: unconnected sessions wait ahead of
// clients, at most 25 clients are served at once, and sessions whose
// connection closed are let go.

#include "common/SessionFixture.h"

#include <QDir>
#include <QTest>
#include <memory>
#include <vector>

namespace {
const QByteArray kGreeting = "220 Welcome to Tevrin!";

int LiveSessions(const TestListener &host)
{
    int live = 0;
    for (const auto &s : host.sessions)
        live += s.isNull() ? 0 : 1;
    return live;
}
} // namespace

class TestPool : public QObject
{
    Q_OBJECT

private slots:
    void sessionsWaitAhead();
    void maximumConnected_data();
    void maximumConnected();
    void closedSessionsReleased();
    void crowdServedInTurn();
    void stuckLineTurnsNewcomersAway();
    void clientsThatEndTheirDataInLine();
    void stopAndListenAgain();
};

void TestPool::sessionsWaitAhead()
{
    TestListener host;
    QVERIFY(host.Start(10, 25));
    QVERIFY(host.listener.AvailableCount() >= 10);
    QVERIFY(host.sessions.size() >= 10);
    for (const auto &s : std::as_const(host.sessions))
        QVERIFY(s && !s->IsConnected());

    // A client takes one; the pool makes another so that 10 still wait.
    ControlClient client(host.listener.ListeningPort());
    QCOMPARE(client.Greeting(), kGreeting);
    QCOMPARE(host.listener.ConnectedCount(), 1);
    QVERIFY(host.listener.AvailableCount() >= 10);
}

void TestPool::maximumConnected_data()
{
    QTest::addColumn<bool>("quits");
    QTest::newRow("one quits") << true;
    QTest::newRow("one hangs up") << false;
}

// The 26th client waits unanswered while 25 are served and is greeted when
// one of them leaves.
void TestPool::maximumConnected()
{
    QFETCH(bool, quits);

    TestListener host;
    host.AddAccount("bob", "secret", QDir::tempPath());
    const quint16 port = host.Start(10, 25);
    QVERIFY(port);
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 25; ++i) {
        clients.push_back(std::make_unique<ControlClient>(port));
        QCOMPARE(clients.back()->Greeting(), kGreeting);
    }
    QCOMPARE(host.listener.ConnectedCount(), 25);

    ControlClient last(port);
    QCOMPARE(last.socket.state(), QAbstractSocket::ConnectedState);
    QVERIFY(last.Silent(500));
    QCOMPARE(host.listener.ConnectedCount(), 25);

    if (quits) {
        QVERIFY(clients.front()->Login("bob", "secret"));
        QCOMPARE(clients.front()->Command("QUIT"), QByteArray("221 Goodbye."));
    } else {
        clients.front()->socket.disconnectFromHost();
    }
    QCOMPARE(last.Greeting(), kGreeting);
    QCOMPARE(host.listener.ConnectedCount(), 25);
}

// Sessions whose control connection closed, by QUIT or by the client, are
// deleted; only the unconnected pool stays.
void TestPool::closedSessionsReleased()
{
    TestListener host;
    host.AddAccount("bob", "secret", QDir::tempPath());
    const quint16 port = host.Start(10, 25);
    QVERIFY(port);
    for (int i = 0; i < 200; ++i) {
        ControlClient client(port);
        QCOMPARE(client.Greeting(), kGreeting);
        if (i % 2 == 0) {
            QVERIFY(client.Login("bob", "secret"));
            QCOMPARE(client.Command("QUIT"), QByteArray("221 Goodbye."));
            QVERIFY(client.WaitClosed());
        } else {
            client.socket.disconnectFromHost();
        }
    }
    QVERIFY(host.sessions.size() >= 200);
    QTRY_COMPARE(host.listener.ConnectedCount(), 0);
    QTRY_COMPARE(LiveSessions(host), host.listener.AvailableCount());
}

// Clients beyond the maximum are greeted in the order they came as sessions
// free up, also those that found the line full and waited in the backlog.
void TestPool::crowdServedInTurn()
{
    TestListener host;
    host.listener.SetMaximumSocketsWaiting(2);
    const quint16 port = host.Start(2, 2);
    QVERIFY(port);
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<ControlClient>(port));
        if (i < 2)
            QCOMPARE(clients.back()->Greeting(), kGreeting);
    }
    for (int i = 2; i < 6; ++i)
        QVERIFY(clients.at(i)->Silent(100));
    for (int i = 2; i < 6; ++i) {
        clients.at(i - 2)->socket.disconnectFromHost();
        QCOMPARE(clients.at(i)->Greeting(), kGreeting);
        for (int later = i + 1; later < 6; ++later)
            QCOMPARE(clients.at(later)->socket.bytesAvailable(), qint64(0));
    }
}

// A client that waited the longest in vain is told so and closed; after
// that, until a session frees up, a newcomer is told at once instead of
// waiting as long.
void TestPool::stuckLineTurnsNewcomersAway()
{
    const QByteArray busy = "421 The service is not available at this time; this session will now end. Goodbye.";
    TestListener host;
    host.listener.SetMaximumWait(2000);
    const quint16 port = host.Start(1, 1);
    QVERIFY(port);
    ControlClient first(port);
    QCOMPARE(first.Greeting(), kGreeting);

    ControlClient waiting(port);
    QVERIFY(waiting.Silent(1000));
    QCOMPARE(waiting.ReadReply(), busy);
    QVERIFY(waiting.WaitClosed());

    ControlClient newcomer(port);
    QCOMPARE(newcomer.ReadReply(1000), busy);
    QVERIFY(newcomer.WaitClosed());

    first.socket.disconnectFromHost();
    QTRY_COMPARE(host.listener.ConnectedCount(), 0);
    ControlClient next(port);
    QCOMPARE(next.Greeting(), kGreeting);
}

// A client in line may send its commands and end its data before its turn,
// as a script does: when its turn comes it is greeted and every complete
// command is answered, then its session closes. One that vanishes (a reset)
// gives its place to the next.
void TestPool::clientsThatEndTheirDataInLine()
{
    TestListener host;
    host.AddAccount("bob", "secret", QDir::tempPath());
    const quint16 port = host.Start(1, 1);
    QVERIFY(port);
    ControlClient first(port);
    QCOMPARE(first.Greeting(), kGreeting);
    ControlClient script(port), vanishing(port), next(port);
    QVERIFY(WaitUntil([&] { return host.listener.WaitingCount() == 3; }, 5000));
    script.Send("USER bob\r\nPASS secret\r\nNOOP\r\nNOO");
    EndSending(script.socket);
    ResetConnection(vanishing.socket);
    QVERIFY(WaitUntil([&] { return host.listener.WaitingCount() == 2; }, 5000));

    QCOMPARE(first.Command("QUIT"), QByteArray("221 Goodbye."));
    const QByteArrayList replies = {kGreeting, "331 Username received. Proceed by sending the password.",
                                    "230 User logged in successfully, proceed.", "200 Command successful."};
    for (const QByteArray &reply : replies)
        QCOMPARE(script.ReadReply(), reply);
    QVERIFY(script.WaitClosed());
    QCOMPARE(next.Greeting(), kGreeting);
}


// The window stops the listener and starts it again: those in line hear at
// once that nobody new is served, the sessions served carry on, and the
// listener on the same port serves and queues newcomers as before.
void TestPool::stopAndListenAgain()
{
    const QByteArray busy = "421 The service is not available at this time; this session will now end. Goodbye.";
    TestListener host;
    host.AddAccount("bob", "secret", QDir::tempPath());
    const quint16 port = host.Start(1, 1);
    QVERIFY(port);
    ControlClient first(port);
    QCOMPARE(first.Greeting(), kGreeting);
    ControlClient waiting(port);
    QVERIFY(waiting.Silent(200));
    QCOMPARE(host.listener.WaitingCount(), 1);

    host.listener.StopListening();
    QCOMPARE(waiting.ReadReply(), busy);
    QVERIFY(waiting.WaitClosed());
    QVERIFY(first.Login("bob", "secret"));

    for (int round = 0; round < 2; ++round) {
        host.listener.SetPort(port);
        host.listener.Listen();
        QVERIFY(host.listener.IsListening());
        QCOMPARE(host.listener.ListeningPort(), qint64(port));
        ControlClient next(port);
        QVERIFY(next.Silent(200));
        QCOMPARE(host.listener.WaitingCount(), 1);
        if (round == 0) {
            host.listener.StopListening();
            QCOMPARE(next.ReadReply(), busy);
            continue;
        }
        QCOMPARE(first.Command("QUIT"), QByteArray("221 Goodbye."));
        QCOMPARE(next.Greeting(), kGreeting);
        QVERIFY(next.Login("bob", "secret"));
    }
}

QTEST_GUILESS_MAIN(TestPool)
#include "tst_pool.moc"
