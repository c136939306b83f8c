// One session over real loopback sockets: the greeting, cutting received
// bytes into command lines, the log line of each command, the login gate,
// dispatch, the guard against exceptions, the reply writer, and what socket
// errors on the control and data connections do to the session.

#include "common/ProbeSession.h"
#include "ftp/Module.h"
#include "platform/Errors.h"

#include <QDir>
#include <QPointer>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <sys/socket.h>

namespace {
const QByteArray kNoop = "200 Command successful.";
const QByteArray kUnknown = "500 Command not recognized.";
const QByteArray kNotLoggedIn = "530 You are not logged in.";

bool LogHasLineStartingWith(const QList<QByteArray> &log, const QByteArray &start)
{
    return std::any_of(log.cbegin(), log.cend(), [&](const QByteArray &l) { return l.startsWith(start); });
}
// Every byte the client receives up to the first CR LF, nothing left out.
QByteArray RawLine(ControlClient &client)
{
    QByteArray bytes;
    (void)WaitUntil([&] {
        bytes += client.socket.readAll();
        return bytes.contains("\r\n");
    }, 5000);
    return bytes;
}
} // namespace

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void greeting_data();
    void greeting();
    void framing_data();
    void framing();
    void longLine_data();
    void longLine();
    void unreadReplies();
    void beforeLogin_data();
    void beforeLogin();
    void dispatch_data();
    void dispatch();
    void quit_data();
    void quit();
    void exceptionGuard_data();
    void exceptionGuard();
    void doResponse_data();
    void doResponse();
    void replyOnClosedConnection_data();
    void replyOnClosedConnection();
    void controlErrors_data();
    void controlErrors();
    void clientEndsItsData_data();
    void clientEndsItsData();
    void repliesQueuedAtTheClientsEnd();
    void dataPeerCloses_data();
    void dataPeerCloses();
    void dataOtherError();

private:
    // Sends each segment on its own and reads the replies expected after it
    // ('|' between two replies), then checks that nothing more arrives.
    void Exchange(ControlClient &client, const QByteArrayList &segments, const QByteArrayList &replies);
};

void TestSession::Exchange(ControlClient &client, const QByteArrayList &segments, const QByteArrayList &replies)
{
    QCOMPARE(segments.size(), replies.size());
    for (int i = 0; i < segments.size(); ++i) {
        client.Send(segments.at(i));
        QVERIFY(WaitUntil([&] { return client.socket.bytesToWrite() == 0; }, 10000));
        const QByteArrayList expected = replies.at(i).split('|');
        for (const QByteArray &reply : expected) {
            if (!reply.isEmpty())
                QCOMPARE(client.ReadReply(10000), reply);
        }
        QVERIFY2(client.Silent(150), client.socket.peek(200).constData());
    }
}

void TestSession::greeting_data()
{
    QTest::addColumn<bool>("setBanner");
    QTest::addColumn<QByteArray>("banner");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("default banner") << false << QByteArray() << QByteArray("220 Welcome to Tevrin!");
    QTest::newRow("empty banner") << true << QByteArray() << QByteArray("220 The service is ready for new users.");
    QTest::newRow("blank banner") << true << QByteArray("   ") << QByteArray("220 The service is ready for new users.");
    QTest::newRow("trailing white space") << true << QByteArray("Hello there \t") << QByteArray("220 Hello there");
}

// The greeting's bytes on the wire, its two log lines, and Connected raised
// after the reply.
void TestSession::greeting()
{
    QFETCH(bool, setBanner);
    QFETCH(QByteArray, banner);
    QFETCH(QByteArray, line);

    ProbeFixture f;
    qsizetype logAtConnected = -1;
    f.configure = [&](ProbeSession *s) {
        if (setBanner)
            s->Banner = banner;
        s->Connected = [&](FTP::Server *) { logAtConnected = f.host.log.size(); };
    };
    QVERIFY(f.Open(false));
    QCOMPARE(RawLine(f.client), line + "\r\n");
    const QByteArray port = QByteArray::number(f.host.listener.ListeningPort());
    QCOMPARE(f.host.log, (QByteArrayList{"Remote host connected from 127.0.0.1 on port " + port, line}));
    QCOMPARE(logAtConnected, 2);
}

void TestSession::framing_data()
{
    QTest::addColumn<QByteArrayList>("segments");
    QTest::addColumn<QByteArrayList>("replies");

    QTest::newRow("two lines in one segment") << QByteArrayList{"NOOP\r\nSYST\r\n"}
                                              << QByteArrayList{kNoop + "|215 UNIX Type: L8"};
    QTest::newRow("line split over two segments") << QByteArrayList{"NO", "OP\r\n"} << QByteArrayList{"", kNoop};
    QTest::newRow("CR LF split over two segments") << QByteArrayList{"NOOP\r", "\n"} << QByteArrayList{"", kNoop};
    QTest::newRow("lines split across segments") << QByteArrayList{"NOOP\r\nSY", "ST\r\nNOOP\r\n"}
                                                 << QByteArrayList{kNoop, "215 UNIX Type: L8|" + kNoop};
    // Only CR LF ends a line: a lone LF or CR is a byte of the line.
    QTest::newRow("LF alone ends nothing") << QByteArrayList{"NOOP\n", "\r\n"} << QByteArrayList{"", kNoop};
    QTest::newRow("LF inside a line") << QByteArrayList{"NOOP\nSYST\r\n"} << QByteArrayList{kUnknown};
    QTest::newRow("CR inside a line") << QByteArrayList{"NOOP\rSYST\r\n"} << QByteArrayList{kUnknown};
    QTest::newRow("CR LF alone") << QByteArrayList{"\r\n"} << QByteArrayList{kUnknown};
    QTest::newRow("lines after an empty line") << QByteArrayList{"\r\nNOOP\r\n"} << QByteArrayList{kUnknown + "|" + kNoop};
    // A line that starts with a blank is one token, trimmed for dispatch.
    QTest::newRow("leading blank") << QByteArrayList{" NOOP\r\n"} << QByteArrayList{kNoop};
    QTest::newRow("leading blank and an argument") << QByteArrayList{" NOOP x\r\n"} << QByteArrayList{kUnknown};
}

void TestSession::framing()
{
    QFETCH(QByteArrayList, segments);
    QFETCH(QByteArrayList, replies);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    Exchange(f.client, segments, replies);
}

void TestSession::longLine_data()
{
    QTest::addColumn<QByteArrayList>("segments");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<bool>("logged");

    const QByteArray limit(FTP::Server::kMaxLineLength, 'x');
    const QByteArray over(FTP::Server::kMaxLineLength + 1000, 'x');
    QTest::newRow("a line at the bound is read") << QByteArrayList{limit + "\r\nNOOP\r\n"}
                                                 << QByteArrayList{kUnknown + "|" + kNoop} << true;
    QTest::newRow("a longer line is refused once") << QByteArrayList{over + "\r\nNOOP\r\n"}
                                                   << QByteArrayList{kUnknown + "|" + kNoop} << false;
    QTest::newRow("refused line over several segments") << QByteArrayList{over, over, over + "\r\nNOOP\r\n"}
                                                        << QByteArrayList{kUnknown, "", kNoop} << false;
    QTest::newRow("CR LF of a refused line split") << QByteArrayList{over + "\r", "\nNOOP\r\n"}
                                                   << QByteArrayList{kUnknown, kNoop} << false;
    QTest::newRow("8 MiB without a line end") << QByteArrayList{QByteArray(8 << 20, 'x'), "\r\nNOOP\r\n"}
                                              << QByteArrayList{kUnknown, kNoop} << false;
}

// A line may not grow without bound: past 8 KiB without CR LF it is answered
// 500 once and skipped up to its CR LF, the next command works, and the
// session never holds much of it.
void TestSession::longLine()
{
    QFETCH(QByteArrayList, segments);
    QFETCH(QByteArrayList, replies);
    QFETCH(bool, logged);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    ProbeSession *session = f.Session();
    qint64 most = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] { most = qMax(most, session->BytesAvailable()); });
    sampler.start(0);
    Exchange(f.client, segments, replies);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(LogHasLineStartingWith(f.host.log, "xxxxxxxx"), logged);
    QVERIFY2(most <= 64 * 1024, QByteArray::number(most).constData());
}

// A client that sends commands and never reads the replies cannot make the
// session hold its replies without end: the session stops reading commands
// while too many replies wait to be sent, and answers every one in the end.
void TestSession::unreadReplies()
{
    ProbeFixture f;
    // A million commands need no log.
    f.configure = [](ProbeSession *s) { s->FTPLog = nullptr; };
    QVERIFY(f.OpenLoggedIn());
    ProbeSession *session = f.Session();
    qint64 most = 0;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        most = qMax(most, session->BytesToWrite() + session->BytesAvailable());
    });
    sampler.start(0);

    const int count = 1000000;
    f.client.socket.setReadBufferSize(1); // the client reads nothing for now
    f.client.Send(QByteArray("NOOP\r\n").repeated(count));
    (void)WaitUntil([&] { return f.client.socket.bytesToWrite() == 0; }, 2000);
    QVERIFY2(most <= 1 << 20, QByteArray::number(most).constData());

    f.client.socket.setReadBufferSize(0);
    const QByteArray all = (kNoop + "\r\n").repeated(count);
    QByteArray replies;
    QVERIFY(WaitUntil([&] {
        replies += f.client.socket.readAll();
        return replies.size() >= all.size();
    }, 60000));
    QCOMPARE(replies, all);
    QVERIFY2(most <= 1 << 20, QByteArray::number(most).constData());
}

void TestSession::beforeLogin_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("logged");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray userOk = "331 Username received. Proceed by sending the password.";
    QTest::newRow("USER") << QByteArray("USER bob") << QByteArray("USER bob") << userOk;
    QTest::newRow("argument trimmed") << QByteArray("USER   bob \t") << QByteArray("USER bob") << userOk;
    QTest::newRow("user") << QByteArray("uSeR bob") << QByteArray("uSeR bob") << userOk;
    // Without a blank, the token is the whole line with its CR LF.
    QTest::newRow("USER alone") << QByteArray("USER") << QByteArray("USER\r\n ") << userOk;
    QTest::newRow("PASS alone") << QByteArray("PASS") << QByteArray("PASS\r\n ") << QByteArray("530 USER not set.");
    QTest::newRow("password logged") << QByteArray("PASS s3cret") << QByteArray("PASS s3cret")
                                     << QByteArray("530 USER not set.");
    // The argument is all that follows the first blank, even the verb again.
    QTest::newRow("verb inside the argument") << QByteArray("CWD a CWD b") << QByteArray("CWD a CWD b") << kNotLoggedIn;
    QTest::newRow("name holding a verb") << QByteArray("STOR x STOR y") << QByteArray("STOR x STOR y") << kNotLoggedIn;
    QTest::newRow("blank, no argument") << QByteArray("NOOP ") << QByteArray("NOOP ") << kNotLoggedIn;
    QTest::newRow("SYST") << QByteArray("SYST") << QByteArray("SYST\r\n ") << kNotLoggedIn;
    QTest::newRow("ACCT") << QByteArray("ACCT x") << QByteArray("ACCT x") << kNotLoggedIn;
    QTest::newRow("PASV") << QByteArray("PASV") << QByteArray("PASV\r\n ") << kNotLoggedIn;
    QTest::newRow("unknown verb") << QByteArray("XYZZY") << QByteArray("XYZZY\r\n ") << kNotLoggedIn;
    QTest::newRow("CR LF alone") << QByteArray() << QByteArray("\r\n ") << kNotLoggedIn;
    // A line that starts with a blank is one token: " USER bob" is no USER.
    QTest::newRow("leading blank") << QByteArray(" NOOP") << QByteArray(" NOOP\r\n ") << kNotLoggedIn;
    QTest::newRow("blank before USER") << QByteArray(" USER bob") << QByteArray(" USER bob\r\n ") << kNotLoggedIn;
}

// Every line is logged (token, blank, argument) before the gate, refused
// ones and PASS included; before login only USER and PASS reach their
// handlers, and the session stays open whatever else it is sent.
void TestSession::beforeLogin()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, logged);
    QFETCH(QByteArray, reply);

    ProbeFixture f;
    QVERIFY(f.Open());
    f.host.log.clear();
    QCOMPARE(f.client.Command(line), reply);
    QCOMPARE(f.host.log, (QByteArrayList{logged, reply}));
    QCOMPARE(f.client.Command("NOOP"), kNotLoggedIn);
    QVERIFY(!f.Session()->LoginOK);
}

void TestSession::dispatch_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("NOOP") << QByteArray("NOOP") << kNoop;
    QTest::newRow("noop") << QByteArray("noop") << kNoop;
    QTest::newRow("NoOp with argument") << QByteArray("NoOp whatever") << kNoop;
    QTest::newRow("ACCT") << QByteArray("ACCT 1234") << QByteArray("202 Command not implemented: it is superfluous at this site.");
    QTest::newRow("acct") << QByteArray("acct") << QByteArray("202 Command not implemented: it is superfluous at this site.");
    QTest::newRow("SYST") << QByteArray("SYST") << QByteArray("215 UNIX Type: L8");
    QTest::newRow("syst") << QByteArray("syst") << QByteArray("215 UNIX Type: L8");
    QTest::newRow("unknown verb") << QByteArray("XYZZY a b") << kUnknown;
    QTest::newRow("verb with a suffix") << QByteArray("NOOPS") << kUnknown;
    QTest::newRow("prefix of a verb") << QByteArray("NOO") << kUnknown;
}

void TestSession::dispatch()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    QCOMPARE(f.client.Command(line), reply);
    QCOMPARE(f.client.Command("NOOP"), kNoop);
}

void TestSession::quit_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::newRow("logged in") << true;
    QTest::newRow("before login") << false;
}

// QUIT answers, closes, and the pool lets the session go; a client may leave
// without logging in.
void TestSession::quit()
{
    QFETCH(bool, loggedIn);
    ProbeFixture f;
    QVERIFY(loggedIn ? f.OpenLoggedIn() : f.Open());
    QPointer<ProbeSession> session = f.Session();
    f.host.log.clear();
    QCOMPARE(f.client.Command("quit"), QByteArray("221 Goodbye."));
    QVERIFY(f.client.WaitClosed());
    QCOMPARE(f.host.log, (QByteArrayList{"quit\r\n ", "221 Goodbye."}));
    QTRY_VERIFY(session.isNull());
    QCOMPARE(f.host.listener.ConnectedCount(), 0);
}

void TestSession::exceptionGuard_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("run-time error") << 0;
    QTest::newRow("I/O error") << 1;
    QTest::newRow("nil object") << 2;
    QTest::newRow("not a standard exception") << 3;
}

// An owner's handler that throws: 500 "Runtime exception", the message is
// not logged, and the lines behind it are read on.
void TestSession::exceptionGuard()
{
    QFETCH(int, kind);

    ProbeFixture f;
    f.configure = [kind](ProbeSession *s) {
        s->UserLogon = [kind](FTP::Server *, const QByteArray &, const QByteArray &) -> bool {
            switch (kind) {
            case 0: throw std::runtime_error("boom");
            case 1: throw IOException("boom");
            case 2: throw NilObjectException();
            default: throw 42;
            }
        };
    };
    QVERIFY(f.Open());
    Exchange(f.client, {"USER bob\r\nPASS secret\r\nNOOP\r\n"},
             {"331 Username received. Proceed by sending the password.|500 Runtime exception|" + kNotLoggedIn});
    QVERIFY(!LogHasLineStartingWith(f.host.log, "boom"));
    QVERIFY(f.host.log.contains("500 Runtime exception"));
}

void TestSession::doResponse_data()
{
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("text as given") << qint64(250) << QByteArray("Done.") << QByteArray("250 Done.");
    QTest::newRow("empty text") << qint64(200) << QByteArray() << QByteArray("200 Command successful.");
    QTest::newRow("blank text") << qint64(250) << QByteArray("   ") << QByteArray("250 The requested file action was successful.");
    QTest::newRow("white space text") << qint64(226) << QByteArray("\t\r\n") << QByteArray("226 The service has closed the data connection.");
    QTest::newRow("trailing blank") << qint64(211) << QByteArray("End ") << QByteArray("211 End");
    QTest::newRow("leading blanks kept apart") << qint64(211) << QByteArray("  End") << QByteArray("211   End");
    QTest::newRow("inner blanks kept") << qint64(257) << QByteArray("\"/a  b\" made") << QByteArray("257 \"/a  b\" made");
    QTest::newRow("unknown code") << qint64(999) << QByteArray() << QByteArray("999 Unknown.");
}

// The reply writer: one trimmed line with CR LF on the wire, the same line
// without CR LF in the log.
void TestSession::doResponse()
{
    QFETCH(qint64, code);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, line);

    ProbeFixture f;
    QVERIFY(f.Open());
    f.host.log.clear();
    f.Session()->DoResponse(code, text);
    QCOMPARE(RawLine(f.client), line + "\r\n");
    QCOMPARE(f.host.log, QByteArrayList{line});
}

void TestSession::replyOnClosedConnection_data()
{
    QTest::addColumn<qint64>("lastError");
    QTest::addColumn<QByteArrayList>("logged");

    QTest::newRow("peer closed") << qint64(102) << QByteArrayList{};
    QTest::newRow("other error") << qint64(5) << QByteArrayList{"Socket error 5: Socket not connected."};
}

// A session whose peer's reset went unhandled stays as it was; a reply then
// finds the connection gone and closes the session, logging the socket error
// unless it was the peer's close. The reply was never sent, so the log does
// not show it.
void TestSession::replyOnClosedConnection()
{
    QFETCH(qint64, lastError);
    QFETCH(QByteArrayList, logged);

    ProbeFixture f;
    f.configure = [](ProbeSession *s) { s->ignoreDisconnected = true; };
    QVERIFY(f.OpenLoggedIn());
    QPointer<ProbeSession> session = f.Session();
    f.host.log.clear();
    ResetConnection(f.client.socket);
    QTRY_VERIFY(!session->IsConnected());
    QVERIFY(f.host.log.isEmpty());
    QVERIFY(session->LoginOK);
    QCOMPARE(f.host.listener.ConnectedCount(), 1);

    session->SetLastErrorCode(lastError);
    session->DoResponse(200, "late");
    QCOMPARE(f.host.log, logged);
    QVERIFY(!session->LoginOK);
    QTRY_VERIFY(session.isNull());
    QCOMPARE(f.host.listener.ConnectedCount(), 0);
}

void TestSession::controlErrors_data()
{
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("peer closed") << qint64(102) << QByteArray("Remote host closed the connection.");
    QTest::newRow("103") << qint64(103) << QByteArray("Socket error 103: Unable to contact host.");
    QTest::newRow("107") << qint64(107) << QByteArray("Socket error 107: Could not bind to port.");
    QTest::newRow("code of its own") << qint64(5) << QByteArray("Socket error 5: Socket not connected.");
}

// The peer's close ends the session with its own log line; any other error
// closes it and logs the socket error (built after the close).
void TestSession::controlErrors()
{
    QFETCH(qint64, code);
    QFETCH(QByteArray, logged);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    QPointer<ProbeSession> session = f.Session();
    f.host.log.clear();
    if (code == TcpSocket::PeerClosed) {
        f.client.socket.disconnectFromHost();
    } else {
        // Errors other than the peer's close cannot be provoked on loopback;
        // the notification is delivered as the socket would.
        session->SetLastErrorCode(code);
        session->Event_Error(code);
        QVERIFY(f.client.WaitClosed());
    }
    QTRY_VERIFY(session.isNull());
    QCOMPARE(f.host.log, QByteArrayList{logged});
    QCOMPARE(f.host.listener.ConnectedCount(), 0);
}

void TestSession::clientEndsItsData_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QString>("made");

    const QByteArray login = "USER bob\r\nPASS secret\r\n";
    const QByteArrayList loggedIn = {"331 Username received. Proceed by sending the password.",
                                     "230 User logged in successfully, proceed."};
    QTest::newRow("script with QUIT")
        << login + "PWD\r\nSYST\r\nNOOP\r\nMKD made\r\nQUIT\r\n"
        << loggedIn + QByteArrayList{"257 \"/\"", "215 UNIX Type: L8", kNoop, "257 The directory was created.",
                                     "221 Goodbye."}
        << QStringLiteral("made");
    QTest::newRow("no QUIT, a partial line last")
        << login + "MKD made\r\nNOOP\r\nNOO" << loggedIn + QByteArrayList{"257 The directory was created.", kNoop}
        << QStringLiteral("made");
    QTest::newRow("a command waiting for its data connection")
        << login + "PASV\r\nNLST\r\nNOOP\r\n"
        << loggedIn + QByteArrayList{"227 Entering Passive Mode (127,0,0,1,",
                                     "425 The service was unable to open the data connection.", kNoop}
        << QString();
    QTest::newRow("the pause after a refused password")
        << "USER bob\r\nPASS wrong\r\n" + login + "NOOP\r\n"
        << QByteArrayList{loggedIn.first(), "530 Invalid USER or PASS."} + loggedIn + QByteArrayList{kNoop}
        << QString();
}

// A client may send its whole script and end its data (shut down its sending
// side) before it reads a reply: every complete line is answered in order,
// also those that wait behind a command, and then the session closes. A line
// without its CR LF never completes and is dropped.
void TestSession::clientEndsItsData()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArrayList, replies);
    QFETCH(QString, made);

    ProbeFixture f;
    f.configure = [](ProbeSession *s) { s->DataWaitPeriod = 300; };
    QVERIFY(f.Open());
    QPointer<ProbeSession> session = f.Session();
    f.client.Send(script);
    EndSending(f.client.socket);
    for (const QByteArray &reply : replies) {
        const QByteArray received = f.client.ReadReply();
        QVERIFY2(received.startsWith(reply), received.constData());
    }
    QVERIFY(f.client.WaitClosed());
    QVERIFY(f.client.socket.readAll().isEmpty());
    QTRY_VERIFY(session.isNull());
    QCOMPARE(f.host.listener.ConnectedCount(), 0);
    if (!made.isEmpty())
        QVERIFY(QDir(f.root.path()).exists(made));
}

// Replies still queued in the session when it learns of the client's end
// (a client that reads slowly, behind small buffers) are sent all the same,
// whole and in order, before the later ones.
void TestSession::repliesQueuedAtTheClientsEnd()
{
    ProbeFixture f;
    QVERIFY(f.Open());
    ProbeSession *session = f.Session();
    QTcpSocket *server = session->findChild<QTcpSocket *>();
    QVERIFY(server);
    const int small = 4096;
    ::setsockopt(int(server->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(int(f.client.socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    f.client.socket.setReadBufferSize(1);
    // Longer than the session reads ahead, so that it learns of the end only
    // after it has answered a good part of the script.
    const int count = 1000;
    const QByteArray feat = "FEAT " + QByteArray(94, 'x') + "\r\n";
    f.client.Send("USER bob\r\nPASS secret\r\n" + feat.repeated(count) + "QUIT\r\n");
    QVERIFY(WaitUntil([&] { return session->BytesToWrite() > 0; }, 5000));
    EndSending(f.client.socket);
    f.client.socket.setReadBufferSize(0);
    const QByteArray received = ReadAllUntilClosed(f.client.socket, 30000);

    const QByteArray loggedIn = "331 Username received. Proceed by sending the password.\r\n"
                                "230 User logged in successfully, proceed.\r\n";
    const int start = received.indexOf("211-");
    const QByteArray features = received.mid(start, received.indexOf("211 End\r\n") + 9 - start);
    QVERIFY(features.startsWith("211-Features:"));
    QVERIFY(received == loggedIn + features.repeated(count) + "221 Goodbye.\r\n");
}

void TestSession::dataPeerCloses_data()
{
    QTest::addColumn<bool>("closeWithData");
    QTest::newRow("close after the data was taken") << false;
    QTest::newRow("close right behind the data") << true;
}

// The client's orderly end of a data connection that no transfer uses keeps
// every byte that came and logs nothing; the connection stays for what this
// side may still send.
void TestSession::dataPeerCloses()
{
    QFETCH(bool, closeWithData);

    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    ProbeSession *session = f.Session();
    const quint16 port = PasvPort(f.client.Command("PASV"));
    QVERIFY(port);
    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(data.waitForConnected(5000));
    QTRY_VERIFY(session->IsDataConnected());
    f.host.log.clear();
    data.write("abc");
    data.flush();
    if (!closeWithData)
        QTRY_VERIFY(session->TransferInProgress);
    data.write("def");
    EndSending(data);
    QTRY_VERIFY(session->DataPeerEnded());
    QVERIFY(session->IsDataConnected());
    QVERIFY(!session->TransferInProgress);
    QCOMPARE(session->GetData(), QByteArray("abcdef"));
    QCOMPARE(session->GetData(), QByteArray());
    QVERIFY(f.host.log.isEmpty());
    QCOMPARE(f.client.Command("NOOP"), kNoop);
}

// Any other error of the data connection (here a PORT to a port nobody
// listens on) is logged and answers nothing by itself: the next reply the
// client reads is its next command's. The session goes on.
void TestSession::dataOtherError()
{
    ProbeFixture f;
    QVERIFY(f.OpenLoggedIn());
    ProbeSession *session = f.Session();
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QByteArray hostPort = FTP::FormatHostPort("127.0.0.1", closed.serverPort());
    closed.close();
    QCOMPARE(f.client.Command("PORT " + hostPort), "200 " + hostPort);
    QTRY_VERIFY(f.host.log.contains("Socket error 103: Unable to contact host."));
    QVERIFY(!session->IsDataConnected());
    QCOMPARE(f.client.Command("NOOP"), kNoop);
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
