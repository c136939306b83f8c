// Logging in, the feature list, options, SITE and the idle time-out, over a
// real control connection.
#include "common/SessionFixture.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <stdexcept>

using Script = QList<QByteArray>; // command, reply, command, reply, ...

namespace {

// Each constant is a whole reply line, code and text, and is compared byte for byte with what the
// session sends, so any change to a reply text must be made here as well.
const QByteArray kUserOk = "331 Username received. Proceed by sending the password.";
const QByteArray kAnonymousOk = "331 Anonymous login OK, send e-mail address as password.";
const QByteArray kLoggedIn = "230 User logged in successfully, proceed.";
const QByteArray kRefused = "530 Invalid USER or PASS.";
const QByteArray kNoUser = "530 USER not set.";
const QByteArray kNotLoggedIn = "530 You are not logged in.";
// A logged-in NOOP gets this reply, so RunScript uses it as the marker after a silent command.
// That check only works once the client is logged in, because NOOP from a logged-out client gets
// kNotLoggedIn.
const QByteArray kOk = "200 Command successful.";
const QByteArray kNotForParameter = "504 Command not implemented for that parameter.";
const QByteArray kSuperfluous = "202 Command not implemented: it is superfluous at this site.";
// A command answered by the owner gets no reply from the session: the next
// reply the client reads is NOOP's.
const QByteArray kSilent = "(silent)";

// Runs the script; a kSilent reply is checked by a NOOP that must come back
// as the very next reply.
void RunScript(ControlClient &client, const Script &script)
{
    // The script is read in pairs, so the loop steps by two. The bound i + 1 < size skips a
    // trailing command that has no reply: with five entries only indices 0 and 2 are sent.
    for (int i = 0; i + 1 < script.size(); i += 2) {
        // Send writes the raw line without reading a reply. If the session did answer the silent
        // command, the NOOP below would read that answer instead of its own 200 and the comparison
        // would fail.
        if (script.at(i + 1) == kSilent) {
            client.Send(script.at(i) + "\r\n");
            QCOMPARE(client.Command("NOOP"), kOk);
        } else {
            // For a multi-line reply Command returns only the final line; the feat test shows the
            // earlier lines collected in client.lines.
            QCOMPARE(client.Command(script.at(i)), script.at(i + 1));
        }
    }
}

// The signature matches listener.configure, so this can be assigned directly. It installs a
// UserLogon that accepts every user name and password pair.
void AcceptAnyLogon(FTP::Server *session)
{
    session->UserLogon = [](FTP::Server *, const QByteArray &, const QByteArray &) { return true; };
}

// The idle timers a session runs.
QList<QTimer *> ActiveTimers(const FTP::Server *session)
{
    // Only running timers are kept. An empty result therefore means no idle countdown is active,
    // even if a stopped QTimer is still a child of the session.
    QList<QTimer *> active;
    // findChildren also searches grandchildren, so a timer owned by a child of the session is
    // counted too.
    for (QTimer *t : session->findChildren<QTimer *>()) {
        if (t->isActive())
            active.append(t);
    }
    return active;
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data supplies the rows that the slot
// of the same name reads with QFETCH.
class TestLogin : public QObject
{
    Q_OBJECT
private slots:
    void login_data();
    void login();
    void failingLogonHandler();
    void feat();
    void opts_data();
    void opts();
    void site_data();
    void site();

    void idleSessionIsClosed();
    void commandLinesRestartThePeriod();
    void firingWithoutClientDoesNothing();
    void noTimerForZeroOrNegative_data();
    void noTimerForZeroOrNegative();
};

void TestLogin::login_data()
{
    QTest::addColumn<bool>("handler"); // the owner decides (accounts bob/secret)
    QTest::addColumn<bool>("anonymous");
    QTest::addColumn<Script>("script");

    QTest::newRow("accepted") << true << false
                              << Script{"USER bob", kUserOk, "PASS secret", kLoggedIn, "NOOP", kOk};
    QTest::newRow("refused") << true << false
                             << Script{"USER bob", kUserOk, "PASS nope", kRefused, "NOOP", kNotLoggedIn};
    // A PASS with no USER before it is answered with kNoUser and leaves the session logged out.
    QTest::newRow("PASS before USER") << true << false
                                      << Script{"PASS secret", kNoUser, "NOOP", kNotLoggedIn};
    // A bare USER still gets 331 but stores no name, so the PASS that follows is answered as if
    // USER had never been sent.
    QTest::newRow("empty USER") << true << false << Script{"USER", kUserOk, "PASS secret", kNoUser};
    // Blanks around the arguments of both USER and PASS are trimmed, so these padded forms log in
    // just as the plain ones do.
    QTest::newRow("USER with blanks") << true << false
                                      << Script{"USER    bob   ", kUserOk, "PASS  secret ", kLoggedIn};
    // Without a UserLogon handler every password is refused, even for an account the listener
    // knows.
    QTest::newRow("no handler") << false << false << Script{"USER bob", kUserOk, "PASS secret", kRefused};
    // The anonymous name is matched without regard to case, and an empty password is accepted for
    // it.
    QTest::newRow("anonymous in mixed case") << false << true
                                             << Script{"USER AnonYMous", kAnonymousOk, "PASS", kLoggedIn,
                                                       "NOOP", kOk};
    // With Anonymous off, the anonymous name takes the ordinary path, and with no handler that
    // path refuses it.
    QTest::newRow("anonymous not allowed") << false << false
                                           << Script{"USER anonymous", kUserOk, "PASS a@b", kRefused};
    // A second PASS runs the check again. A wrong password then logs the client out, as the 530 to
    // NOOP shows.
    QTest::newRow("PASS after login refused") << true << false
                                              << Script{"USER bob", kUserOk, "PASS secret", kLoggedIn,
                                                        "PASS nope", kRefused, "NOOP", kNotLoggedIn};
    QTest::newRow("PASS after login asks again") << true << false
                                                 << Script{"USER bob", kUserOk, "PASS secret", kLoggedIn,
                                                           "PASS secret", kLoggedIn, "NOOP", kOk};
    // A new ordinary USER ends the current login before any password is sent.
    QTest::newRow("USER after login logs out") << true << false
                                               << Script{"USER bob", kUserOk, "PASS secret", kLoggedIn,
                                                         "USER alice", kUserOk, "NOOP", kNotLoggedIn};
    // Unlike an ordinary name, an anonymous USER sent while logged in leaves the existing login in
    // place.
    QTest::newRow("anonymous USER keeps the login") << true << true
                                                    << Script{"USER bob", kUserOk, "PASS secret", kLoggedIn,
                                                              "USER anonymous", kAnonymousOk, "NOOP", kOk};
}

void TestLogin::login()
{
    QFETCH(bool, handler);
    QFETCH(bool, anonymous);
    QFETCH(Script, script);
    QTemporaryDir root;
    TestListener listener;
    listener.AddAccount("bob", "secret", root.path());
    // The lambda captures the fetched row values by reference; they live until the end of this
    // test function.
    listener.configure = [&](FTP::Server *s) {
        s->Anonymous = anonymous;
        if (!handler)
            s->UserLogon = nullptr;
    };
    ControlClient client(listener.Start());
    // The 220 banner must be read first so that the first reply RunScript reads belongs to the
    // first command.
    QVERIFY(client.Greeting().startsWith("220"));
    RunScript(client, script);
}

// An owner whose logon handler fails: the client gets the guard's 500, the
// password is stored and the login state is what it was.
void TestLogin::failingLogonHandler()
{
    TestListener listener;
    int calls = 0;
    listener.configure = [&](FTP::Server *s) {
        s->UserLogon = [&](FTP::Server *, const QByteArray &, const QByteArray &) -> bool {
            // The first call, made by Login, succeeds. The second, made by the explicit PASS,
            // throws.
            if (++calls > 1)
                throw std::runtime_error("owner failed");
            return true;
        };
    };
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "first"));
    // The exception does not reach the client connection. It becomes this 500 reply and the
    // session keeps serving.
    QCOMPARE(client.Command("PASS second"), QByteArray("500 Runtime exception"));
    // NOOP still gets 200, so the failed check did not change the login made before it.
    QCOMPARE(client.Command("NOOP"), kOk);
    // The new password is stored even though the handler that would judge it threw.
    QCOMPARE(listener.ConnectedSession()->Password, QByteArray("second"));
}

void TestLogin::feat()
{
    TestListener listener;
    listener.configure = AcceptAnyLogon;
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "x"));
    // The log length is noted so that only the lines FEAT adds are examined below.
    const qsizetype logBefore = listener.log.size();
    client.Send("FEAT\r\n");
    QByteArray received;
    // The multi-line reply may arrive in several reads. QTRY_VERIFY re-evaluates the expression,
    // appending each chunk, until the closing line is there or the wait times out.
    QTRY_VERIFY((received += client.socket.readAll()).endsWith("211 End\r\n"));
    // Continuation lines start with a space. With no OPTS MLST sent yet, every fact carries the
    // chosen marker *.
    QCOMPARE(received, QByteArray("211-Features:\r\n PASV\r\n UTF8\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n"
                                  " TVFS\r\n MLST Type*;Size*;Modify*;Create*;\r\n XPWD\r\n XCWD\r\n211 End\r\n"));
    const QList<QByteArray> logged = listener.log.mid(logBefore);
    // Only the command and the closing line are logged; the continuation lines are not.
    QCOMPARE(logged.size(), 2); // the command line and the last reply line
    QVERIFY(logged.first().startsWith("FEAT"));
    QCOMPARE(logged.last(), QByteArray("211 End"));

    // FEAT marks the facts that OPTS MLST chose.
    QCOMPARE(client.Command("OPTS MLST type;modify;"), QByteArray("200 MLST OPTS Type;Modify;"));
    // Command returns only the closing line, so the MLST line is checked in client.lines, which
    // holds the lines received.
    QCOMPARE(client.Command("FEAT"), QByteArray("211 End"));
    // After OPTS chose Type and Modify, only those two keep the *, while Size and Create lose it.
    QVERIFY(client.lines.contains(" MLST Type*;Size;Modify*;Create;"));
}

void TestLogin::opts_data()
{
    QTest::addColumn<bool>("handler"); // accepts the options HASH, MLST and ON
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("utfMode");
    QTest::addColumn<QList<QByteArray>>("asked"); // what the owner was asked

    // Both the option name and its value are matched without regard to case.
    QTest::newRow("UTF8 on") << false << Script{"OPTS utf8 On", kOk} << true << QList<QByteArray>{};
    QTest::newRow("UTF8 on then off") << false << Script{"OPTS UTF8 ON", kOk, "OPTS UTF8 OFF", kOk} << false
                                      << QList<QByteArray>{};
    // A missing value, an unknown value, an extra word and a bare OPTS are each refused with 504.
    // The handler is present but is never asked, because asked stays empty.
    QTest::newRow("bad values") << true
                                << Script{"OPTS UTF8", kNotForParameter, "OPTS UTF8 NLST", kNotForParameter,
                                          "OPTS UTF8 ON ON", kNotForParameter, "OPTS", kNotForParameter}
                                << false << QList<QByteArray>{};
    // Without a handler, any option other than UTF8 and MLST is refused.
    QTest::newRow("other option, no handler") << false << Script{"OPTS HASH ON", kNotForParameter} << false
                                              << QList<QByteArray>{};
    // The handler returns false for MODE before recording it, which gives 504 and leaves calls
    // empty.
    QTest::newRow("other option, owner refuses") << true << Script{"OPTS MODE Z ON", kNotForParameter} << false
                                                 << QList<QByteArray>{};
    // The value "off" reaches the owner as false. Because the owner returns true, the session
    // itself sends no reply.
    QTest::newRow("other option, owner answers") << true << Script{"OPTS HASH off", kSilent} << false
                                                 << QList<QByteArray>{"HASH=OFF"};
    // The facts of machine listings are the session's own, as FEAT
    // announces: the chosen ones in their line order, unknown names
    // ignored, none for an empty list.
    QTest::newRow("MLST facts") << true
                                << Script{"OPTS MLST size;BOGUS;type;", "200 MLST OPTS Type;Size;",
                                          "OPTS mlst modify", "200 MLST OPTS Modify;", "OPTS MLST ON",
                                          "200 MLST OPTS", "OPTS MLST", "200 MLST OPTS",
                                          "OPTS MLST Create;Modify;Size;Type;",
                                          "200 MLST OPTS Type;Size;Modify;Create;"}
                                << false << QList<QByteArray>{};
    // The value is what follows the name, even when it spells the name.
    QTest::newRow("value that spells the name") << true << Script{"OPTS ON ON", kSilent} << false
                                                << QList<QByteArray>{"ON=ON"};
}

void TestLogin::opts()
{
    QFETCH(bool, handler);
    QFETCH(Script, script);
    QFETCH(bool, utfMode);
    QFETCH(QList<QByteArray>, asked);
    TestListener listener;
    QList<QByteArray> calls;
    listener.configure = [&](FTP::Server *s) {
        AcceptAnyLogon(s);
        if (handler) {
            // Names are compared exactly as the session passes them. Any other name returns before
            // it is recorded, so refused options never appear in calls.
            s->OPTS = [&](FTP::Server *, const QByteArray &name, bool value) {
                if (name != "HASH" && name != "MLST" && name != "ON")
                    return false;
                calls.append(name + (value ? "=ON" : "=OFF"));
                return true;
            };
        }
    };
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "x"));
    RunScript(client, script);
    // UTFMode reflects the last UTF8 option that was accepted. It stays false when every UTF8
    // option was refused.
    QCOMPARE(listener.ConnectedSession()->UTFMode, utfMode);
    QCOMPARE(calls, asked);
}

void TestLogin::site_data()
{
    QTest::addColumn<int>("handler"); // 0 none, 1 sets code and text, 2 answers the client itself
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");

    // Without a handler, CHMOD in any case, with or without arguments, gets 202. Every other SITE
    // command, including a bare SITE, gets 504.
    QTest::newRow("CHMOD") << 0 << QByteArray("SITE CHMOD 755 a.txt") << kSuperfluous;
    QTest::newRow("chmod alone") << 0 << QByteArray("SITE chmod") << kSuperfluous;
    QTest::newRow("other") << 0 << QByteArray("SITE HELP") << kNotForParameter;
    QTest::newRow("empty") << 0 << QByteArray("SITE") << kNotForParameter;
    // Handler 1 returns false after filling in the code and text, so the session sends the reply
    // built from them.
    QTest::newRow("owner's code and text") << 1 << QByteArray("SITE HELP") << QByteArray("214 No help here.");
    // For CHMOD the session keeps its own 202 code but uses the owner's text.
    QTest::newRow("owner's text, CHMOD's code") << 1 << QByteArray("SITE CHMOD 644 x")
                                                << QByteArray("202 No help here.");
    // Handler 2 returns true, meaning the owner has answered. The session sends nothing, so
    // RunScript checks with a NOOP.
    QTest::newRow("owner answers") << 2 << QByteArray("SITE WHO") << kSilent;
}

void TestLogin::site()
{
    QFETCH(int, handler);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    TestListener listener;
    listener.configure = [&](FTP::Server *s) {
        AcceptAnyLogon(s);
        if (handler) {
            // The handler value is copied into the lambda, which decides from it whether the owner
            // has answered.
            s->SITE = [handler](FTP::Server *, const QByteArray &, qint64 &code, QByteArray &text) {
                code = 214;
                text = "No help here.";
                return handler == 2;
            };
        }
    };
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "x"));
    RunScript(client, {command, reply});
}

// The pool makes sessions before their clients come; their timers fire
// meanwhile without effect, and the client that comes is closed at a later
// firing.
void TestLogin::idleSessionIsClosed()
{
    TestListener listener;
    // The period is in milliseconds, short enough for the timer to fire several times within the
    // test's wait.
    listener.timeOutPeriod = 200;
    const quint16 port = listener.Start();
    // Start has already created pooled sessions before any client connects.
    QVERIFY(!listener.sessions.isEmpty());
    QSignalSpy fired(listener.sessions.first()->findChild<QTimer *>(), &QTimer::timeout);
    // At least two firings happen while no client is attached, and the client connecting below is
    // still served normally.
    QTRY_VERIFY(fired.count() >= 2);

    ControlClient client(port);
    QVERIFY(client.Greeting().startsWith("220"));
    // No command is sent after the banner, so the next reply is the time-out, and the connection
    // is then closed.
    QCOMPARE(client.ReadReply(), QByteArray("421 Inactivity timeout."));
    QVERIFY(client.WaitClosed());
    QVERIFY(listener.log.contains("421 Inactivity timeout."));
}

void TestLogin::commandLinesRestartThePeriod()
{
    TestListener listener;
    ControlClient client(listener.Start());
    client.Greeting();
    // The session is attached to the client only after the connection arrives, so the test waits
    // for it before setting its period.
    QTRY_VERIFY(listener.ConnectedSession());
    listener.ConnectedSession()->SetTimeOutPeriod(1000);
    // Two whole periods of commands, refused ones included, one every 200 ms.
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(client.Command("NOOP"), kNotLoggedIn);
        QTest::qWait(200);
    }
    QVERIFY(client.socket.state() == QAbstractSocket::ConnectedState);
    // Once the commands stop, a full idle period passes and the 421 arrives.
    QCOMPARE(client.ReadReply(), QByteArray("421 Inactivity timeout."));
    QVERIFY(client.WaitClosed());
}

void TestLogin::firingWithoutClientDoesNothing()
{
    // This session is built directly, with no listener and no client connection.
    FTP::Server session;
    QList<QByteArray> log;
    session.FTPLog = [&log](FTP::Connection *, const QByteArray &line) { log.append(line); };
    session.SetTimeOutPeriod(20);
    // Setting a positive period starts exactly one running timer.
    QCOMPARE(ActiveTimers(&session).size(), 1);
    QSignalSpy fired(ActiveTimers(&session).first(), &QTimer::timeout);
    QTRY_VERIFY(fired.count() >= 3);
    // The timer is still active after firing, so it repeats rather than stopping after one shot.
    QCOMPARE(ActiveTimers(&session).size(), 1); // still repeating
    // Without a client there is nothing to close, and no 421 line is logged.
    QVERIFY(log.isEmpty());
}

void TestLogin::noTimerForZeroOrNegative_data()
{
    QTest::addColumn<qint64>("period");
    QTest::newRow("zero") << qint64(0);
    QTest::newRow("negative") << qint64(-5);
}

void TestLogin::noTimerForZeroOrNegative()
{
    QFETCH(qint64, period);
    FTP::Server session;
    // The default period is 600000 ms, ten minutes, yet no timer runs for it.
    QCOMPARE(session.TimeOutPeriod(), qint64(600000));
    QVERIFY(ActiveTimers(&session).isEmpty()); // none until the owner sets a period
    session.SetTimeOutPeriod(50);
    session.SetTimeOutPeriod(100000);
    // Setting a new period leaves one active timer, not two, and it uses the latest interval.
    QCOMPARE(ActiveTimers(&session).size(), 1); // a new period replaces the timer
    QCOMPARE(ActiveTimers(&session).first()->interval(), 100000);
    session.SetTimeOutPeriod(period);
    QCOMPARE(session.TimeOutPeriod(), period);
    // A period of zero or below is stored as given but leaves no timer running, so the session
    // never times out.
    QVERIFY(ActiveTimers(&session).isEmpty());
}

// The GUI-less main still creates an application object and runs the event loop that the sockets
// and timers depend on.
QTEST_GUILESS_MAIN(TestLogin)
#include "tst_login.moc"
