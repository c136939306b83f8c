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

QTEST_GUILESS_MAIN(TestPool)
#include "tst_pool.moc"
