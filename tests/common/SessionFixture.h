#pragma once

// Test fixtures: a real listening pool of FTP::Server sessions on 127.0.0.1,
// and a raw control-connection client that speaks bytes over loopback.

#include "ftp/Server.h"
#include "platform/ServerSocket.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// Serves sessions on 127.0.0.1 and an ephemeral port. Every session logs into
// `log`; `configure` runs on each new session before it joins the pool.
class TestListener
{
public:
    TestListener();
    ~TestListener();

    // Starts listening; returns the port, or 0 on failure.
    quint16 Start(int minimum = 2, int maximum = 25);

    // An account that logs in with these and is rooted at root.
    void AddAccount(const QByteArray &user, const QByteArray &password, const QString &root);

    ServerSocket listener;
    QList<QByteArray> log;
    QList<QPointer<FTP::Server>> sessions;
    std::function<void(FTP::Server *)> configure;
    // Makes each new session (a test may use a subclass); FTP::Server when unset.
    std::function<FTP::Server *()> create;
    qint64 timeOutPeriod = 0;

    // The session that serves the n-th accepted client (in accept order).
    FTP::Server *ConnectedSession(int n = 0) const;

private:
    struct Account {
        QByteArray user, password;
        QString root;
    };
    QList<Account> mAccounts;
};

// A plain control connection. Reads are bounded by a timeout so that a
// missing reply fails the test instead of hanging it.
class ControlClient
{
public:
    explicit ControlClient(quint16 port = 0);
    bool Connect(quint16 port);
    // The 220 greeting (or whatever comes first).
    QByteArray Greeting() { return ReadReply(); }
    void Send(const QByteArray &bytes);
    // Sends the line with CR LF and returns the last line of the reply
    // (continuation lines go to `lines`).
    QByteArray Command(const QByteArray &line);
    // Reads one whole reply; continuation lines of a multi-line reply go to
    // `lines`, the final line is returned (without CR LF). Empty on timeout.
    QByteArray ReadReply(int timeoutMs = 5000);
    // One raw line, without its CR LF; empty on timeout.
    QByteArray ReadLine(int timeoutMs = 5000);
    // True when the server closes the connection within the time.
    bool WaitClosed(int timeoutMs = 5000);
    // True when nothing arrives within the time.
    bool Silent(int timeoutMs = 300);
    // USER then PASS; true on 230.
    bool Login(const QByteArray &user, const QByteArray &password);

    QTcpSocket socket;
    QList<QByteArray> lines;
};

// Runs the event loop until the predicate holds or the time is up; true when
// it holds. Unlike QTest::qWaitFor, which handles one round of events and
// then sleeps, it keeps serving events, as a server's own loop does: a
// session that reads one command line per turn gets its turns.
bool WaitUntil(const std::function<bool()> &predicate, int timeoutMs);

// Test-side data connection helpers for PASV and PORT.
// Parses "227 ... (h1,h2,h3,h4,p1,p2)." into a port; 0 on failure.
quint16 PasvPort(const QByteArray &reply);
// Reads everything a data connection sends until the server closes it.
QByteArray ReadAllUntilClosed(QTcpSocket &data, int timeoutMs = 10000);

// Ends the connection with a reset, as a client that vanishes does, rather
// than with an orderly end of its data.
void ResetConnection(QTcpSocket &socket);
// Ends only the sending side, once every queued byte has gone, as a script
// that has sent all it had does; what the server sends still arrives.
void EndSending(QTcpSocket &socket);
