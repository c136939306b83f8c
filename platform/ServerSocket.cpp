#include "platform/ServerSocket.h"

#include "platform/TcpSocket.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Deep enough for a burst of a thousand clients that arrive while the event
// loop is busy elsewhere (the system may cap it lower).
constexpr int kListenBacklog = 1024;
// What a client turned away from the line had sent is read and dropped up to
// this, so that closing sends the end of the data rather than a reset, which
// may take the busy reply with it.
constexpr qint64 kTurnAwayDiscardLimit = 256 * 1024;
// A client turned away that does not take its reply is dropped after this.
constexpr int kTurnAwayLingerMs = 5000;

int TimerPeriod(qint64 milliseconds)
{
    return static_cast<int>(std::clamp<qint64>(milliseconds, 0, 24 * 3600 * 1000));
}
} // namespace

ServerSocket::ServerSocket(QObject *parent) : QObject(parent) {}

ServerSocket::~ServerSocket()
{
    // Sockets deleted with us must not call back into a half-destroyed pool.
    for (TcpSocket *s : std::as_const(mConnected))
        s->disconnect(this);
    for (const Waiting &w : std::as_const(mWaiting)) {
        delete w.watch;
        ::close(w.descriptor);
    }
}

bool ServerSocket::IsListening() const
{
    return mServer && mServer->isListening();
}

qint64 ServerSocket::ListeningPort() const
{
    return IsListening() ? mServer->serverPort() : 0;
}

void ServerSocket::Listen()
{
    if (IsListening())
        return;
    delete mServer;
    mServer = new QTcpServer(this);
    mServer->setListenBacklogSize(kListenBacklog);
    connect(mServer, &QTcpServer::newConnection, this, &ServerSocket::AcceptPending);
    if (const qint64 code = TcpSocket::ListenOn(mServer, mInterface, mPort)) {
        delete mServer;
        mServer = nullptr;
        QTimer::singleShot(0, this, [this, code] {
            if (Error)
                Error(this, code);
        });
        return;
    }
    FillPool();
}

void ServerSocket::StopListening()
{
    if (mServer) {
        mServer->close();
        mServer->deleteLater();
        mServer = nullptr;
    }
    for (TcpSocket *s : std::as_const(mPool))
        s->deleteLater();
    mPool.clear();
    mStuck = false;
    // Nobody new is served any more: those in line hear it now.
    while (!mWaiting.isEmpty())
        TurnAwayWaiting(TakeWaiting());
}

void ServerSocket::FillPool()
{
    while (mPool.size() < mMinimum && AddSocket) {
        TcpSocket *socket = AddSocket(this);
        if (!socket)
            return;
        socket->setParent(this);
        mPool.append(socket);
    }
}

// Those in line are served first, in the order they came. A newcomer is
// served when nobody waits and a session is free, and otherwise joins the
// line. While the line is full but moving, newcomers stay in the listen
// backlog, where waiting costs the server nothing. Once someone has waited
// the longest in vain, the line is stuck: until a session frees up, newcomers
// would wait as long, and are turned away at once.
void ServerSocket::AcceptPending()
{
    ServeWaiting();
    if (mServer)
        mServer->resumeAccepting();
    while (mServer && mServer->hasPendingConnections()) {
        if (!mStuck && mWaiting.size() >= mMaximumWaiting) {
            mServer->pauseAccepting();
            break;
        }
        QTcpSocket *connection = mServer->nextPendingConnection();
        if (mWaiting.isEmpty() && Serve(connection))
            continue;
        if (mStuck) {
            TurnAway(connection);
            continue;
        }
        Enqueue(connection);
    }
    if (mServer)
        FillPool();
}

void ServerSocket::Enqueue(QTcpSocket *connection)
{
    // Qt would read the client's end of data and close the connection with
    // it; it lets go of its own descriptor, and a copy keeps the connection.
    const int descriptor = ::fcntl(int(connection->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        TurnAway(connection);
        return;
    }
    connection->abort();
    connection->deleteLater();
    Waiting w;
    w.descriptor = descriptor;
    w.since.start();
    w.watch = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(w.watch, &QSocketNotifier::activated, this, [this, descriptor] { WatchWaiting(descriptor); });
    mWaiting.append(w);
    if (!mWaitTimer) {
        mWaitTimer = new QTimer(this);
        mWaitTimer->setSingleShot(true);
        connect(mWaitTimer, &QTimer::timeout, this, &ServerSocket::EndWaits);
    }
    if (!mWaitTimer->isActive())
        mWaitTimer->start(TimerPeriod(mMaximumWait));
}

bool ServerSocket::Serve(QTcpSocket *connection)
{
    if (mConnected.size() >= mMaximum)
        return false;
    FillPool();
    if (mPool.isEmpty())
        return false; // nobody to serve it yet; it waits
    // Replies go out a line per write; with the system's coalescing the
    // second line of a reply would wait for the client's delayed
    // acknowledgement of the first (about 40 ms on every FEAT or STAT).
    connection->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    TcpSocket *socket = mPool.takeFirst();
    mConnected.append(socket);
    connect(socket, &TcpSocket::Closed, this, [this, socket] { OnSocketClosed(socket); });
    socket->Adopt(connection);
    return true;
}

// Bytes or the end of the data: the client is there, or may still read its
// replies; either way it keeps its place, and the notifier, which would fire
// for as long as they wait, stops. A connection that failed (a reset) frees
// its place at once.
void ServerSocket::WatchWaiting(int descriptor)
{
    for (int i = 0; i < mWaiting.size(); ++i) {
        Waiting &w = mWaiting[i];
        if (w.descriptor != descriptor)
            continue;
        char byte;
        const ssize_t n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        w.watch->setEnabled(false);
        w.watch->deleteLater();
        w.watch = nullptr;
        if (n >= 0)
            return;
        ::close(descriptor);
        mWaiting.removeAt(i);
        QTimer::singleShot(0, this, &ServerSocket::AcceptPending);
        return;
    }
}

int ServerSocket::TakeWaiting()
{
    const Waiting w = mWaiting.takeFirst();
    if (w.watch) {
        w.watch->setEnabled(false);
        w.watch->deleteLater();
    }
    return w.descriptor;
}

QTcpSocket *ServerSocket::Reconnect(int descriptor)
{
    auto *connection = new QTcpSocket(this);
    if (connection->setSocketDescriptor(descriptor))
        return connection;
    ::close(descriptor);
    delete connection;
    return nullptr;
}

void ServerSocket::ServeWaiting()
{
    while (!mWaiting.isEmpty()) {
        if (mConnected.size() >= mMaximum)
            return;
        FillPool();
        if (mPool.isEmpty())
            return;
        if (QTcpSocket *connection = Reconnect(TakeWaiting()))
            Serve(connection);
    }
}

// Turns away every client that has waited its longest, then looks again when
// the next one will have.
void ServerSocket::EndWaits()
{
    while (!mWaiting.isEmpty() && mWaiting.first().since.elapsed() >= mMaximumWait) {
        mStuck = true;
        TurnAwayWaiting(TakeWaiting());
    }
    if (!mWaiting.isEmpty())
        mWaitTimer->start(TimerPeriod(mMaximumWait - mWaiting.first().since.elapsed()));
    // Those held in the backlog behind a stuck line hear it now.
    AcceptPending();
}

void ServerSocket::TurnAway(QTcpSocket *connection)
{
    if (!connection)
        return;
    connection->disconnect(this);
    connection->setParent(this);
    if (connection->state() != QAbstractSocket::ConnectedState) {
        connection->abort();
        connection->deleteLater();
        return;
    }
    connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    QTimer::singleShot(kTurnAwayLingerMs, connection, [connection] {
        connection->abort();
        connection->deleteLater();
    });
    connection->write(mBusyReply);
    connection->disconnectFromHost();
}

void ServerSocket::TurnAwayWaiting(int descriptor)
{
    char discard[16 * 1024];
    qint64 dropped = 0;
    while (dropped < kTurnAwayDiscardLimit) {
        const ssize_t n = ::recv(descriptor, discard, sizeof discard, MSG_DONTWAIT);
        if (n <= 0)
            break;
        dropped += n;
    }
    TurnAway(Reconnect(descriptor));
}

void ServerSocket::OnSocketClosed(TcpSocket *socket)
{
    if (!mConnected.removeOne(socket))
        return;
    socket->disconnect(this);
    socket->deleteLater();
    mStuck = false;
    QTimer::singleShot(0, this, &ServerSocket::AcceptPending);
}
