/*
 * Provides loopback FTP test fixtures: a TestListener, whose ServerSocket builds each session
 * through the AddSocket callback, and a ControlClient that speaks raw control lines. Each new
 * session gets write access, the timeout, the listener's interface, a logger appending to log and
 * a logon check against the added accounts; then configure runs and the session joins sessions.
 * Because create, configure and timeOutPeriod are read whenever the listener asks for a session, a
 * change reaches only sessions made after it. All waiting goes through WaitUntil, which keeps the
 * event loop turning in 5 ms steps, so sessions on this thread keep working while the client
 * blocks.
 */
#include "common/SessionFixture.h"

#include "ftp/Module.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTest>

#include <sys/socket.h>

TestListener::TestListener()
{
    listener.SetNetworkInterface(NetworkInterface(QStringLiteral("lo"), QStringLiteral("127.0.0.1")));
    listener.SetBusyReply(FTP::BusyReply());
    listener.AddSocket = [this](ServerSocket *owner) -> TcpSocket * {
        // Without a create callback each session is a plain FTP::Server.
        auto *session = create ? create() : new FTP::Server;
        session->AllowWrite = true;
        session->SetTimeOutPeriod(timeOutPeriod);
        session->SetNetworkInterface(owner->GetNetworkInterface());
        session->FTPLog = [this](FTP::Connection *, const QByteArray &line) { log.append(line); };
        session->UserLogon = [this](FTP::Server *s, const QByteArray &u, const QByteArray &p) {
            // The first account matching both user and password wins; its root was made absolute
            // by AddAccount.
            for (const Account &a : std::as_const(mAccounts)) {
                if (a.user == u && a.password == p) {
                    s->SetRootDirectory(QFileInfo(a.root));
                    return true;
                }
            }
            return false;
        };
        if (configure)
            configure(session);
        sessions.append(session);
        return session;
    };
}

TestListener::~TestListener()
{
    listener.StopListening();
}

quint16 TestListener::Start(int minimum, int maximum)
{
    // Port 0 lets the system choose a free port, which ListeningPort then reports.
    listener.SetPort(0);
    listener.SetMinimumSocketsAvailable(minimum);
    listener.SetMaximumSocketsConnected(maximum);
    listener.Listen();
    return static_cast<quint16>(listener.ListeningPort());
}

void TestListener::AddAccount(const QByteArray &user, const QByteArray &password, const QString &root)
{
    mAccounts.append({user, password, QDir(root).absolutePath()});
}

FTP::Server *TestListener::ConnectedSession(int n) const
{
    int seen = 0;
    for (const auto &s : sessions) {
        // Null pointers of deleted sessions are skipped; n is zero-based and counts matches in the
        // order of sessions.
        if (s && (s->IsConnected() || s->Port() != 0)) {
            if (seen++ == n)
                return s;
        }
    }
    return nullptr;
}

bool WaitUntil(const std::function<bool()> &predicate, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!predicate()) {
        if (deadline.hasExpired())
            return predicate();
        QTest::qWait(5);
    }
    return true;
}

ControlClient::ControlClient(quint16 port)
{
    if (port)
        Connect(port);
}

bool ControlClient::Connect(quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(5000);
}

void ControlClient::Send(const QByteArray &bytes)
{
    socket.write(bytes);
    socket.flush();
}

QByteArray ControlClient::Command(const QByteArray &line)
{
    Send(line + "\r\n");
    return ReadReply();
}

QByteArray ControlClient::ReadLine(int timeoutMs)
{
    (void)WaitUntil([this] { return socket.canReadLine() || socket.state() != QAbstractSocket::ConnectedState; },
                    timeoutMs);
    // A connection that closed, or a partial line without its end, yields an empty result; a
    // partial line stays buffered.
    if (!socket.canReadLine())
        return {};
    QByteArray line = socket.readLine();
    if (line.endsWith("\r\n"))
        line.chop(2);
    return line;
}

QByteArray ControlClient::ReadReply(int timeoutMs)
{
    lines.clear();
    // A final reply line is three digits followed by a space or the line's end: "150-wait" goes to
    // lines, "150 ok" is returned.
    static const QRegularExpression last(QStringLiteral("^\\d{3}( |$)"));
    while (true) {
        const QByteArray line = ReadLine(timeoutMs);
        if (line.isEmpty() && !socket.canReadLine())
            return {};
        if (last.match(QString::fromLatin1(line)).hasMatch())
            return line;
        lines.append(line);
    }
}

bool ControlClient::WaitClosed(int timeoutMs)
{
    return WaitUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

bool ControlClient::Silent(int timeoutMs)
{
    QTest::qWait(timeoutMs);
    return socket.bytesAvailable() == 0;
}

bool ControlClient::Login(const QByteArray &user, const QByteArray &password)
{
    Command("USER " + user);
    return Command("PASS " + password).startsWith("230");
}

quint16 PasvPort(const QByteArray &reply)
{
    static const QRegularExpression re(QStringLiteral("\\((\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)\\)"));
    const auto m = re.match(QString::fromLatin1(reply));
    if (!m.hasMatch())
        return 0;
    // Only the two port numbers count: "(127,0,0,1,19,137)" gives 19*256+137 = 5001.
    return static_cast<quint16>(m.captured(5).toInt() * 256 + m.captured(6).toInt());
}

QByteArray ReadAllUntilClosed(QTcpSocket &data, int timeoutMs)
{
    QByteArray all;
    (void)WaitUntil([&] {
        // Draining on every check keeps bytes that arrive before the close; the read after the
        // wait takes the rest.
        all += data.readAll();
        return data.state() == QAbstractSocket::UnconnectedState;
    }, timeoutMs);
    all += data.readAll();
    return all;
}

void ResetConnection(QTcpSocket &socket)
{
    // Lingering on with a zero timeout makes abort send a reset instead of a normal close.
    const linger now = {1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    socket.abort();
}

void EndSending(QTcpSocket &socket)
{
    (void)WaitUntil([&] {
        // Waits up to 10 s for the write queue to empty before shutting down the write side, so no
        // queued byte is lost.
        socket.flush();
        return socket.bytesToWrite() == 0;
    }, 10000);
    ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
}
