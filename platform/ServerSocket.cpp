#include "platform/ServerSocket.h"

#include "platform/TcpSocket.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {
// Deep enough for a burst of a thousand clients that arrive while the event
// loop is busy elsewhere (the system may cap it lower).
constexpr int kListenBacklog = 1024;
// What a client in line may send before its turn is kept up to this; the
// rest waits in the network.
constexpr qint64 kWaitingReadLimit = 16 * 1024;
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
    const QHostAddress address = mInterface.IsValid() ? QHostAddress(mInterface.IPAddress())
                                                      : QHostAddress(QHostAddress::AnyIPv4);
    qint64 code = 0;
    if (mPort < 0 || mPort > 65535)
        code = TcpSocket::CouldNotBind;
    else if (!mServer->listen(address, static_cast<quint16>(mPort)))
        code = TcpSocket::ErrorNumberOf(mServer->serverError());
    if (code != 0) {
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
    const QList<Waiting> waiting = mWaiting;
    mWaiting.clear();
    for (const Waiting &w : waiting)
        TurnAway(w.connection);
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
    // Kept by the pool, not by the listening socket, which may go first.
    connection->setParent(this);
    connection->setReadBufferSize(kWaitingReadLimit);
    QPointer<QTcpSocket> guard(connection);
    connect(connection, &QTcpSocket::disconnected, this, [this, guard] {
        // One that gave up waiting frees its place at once.
        for (int i = 0; i < mWaiting.size(); ++i) {
            if (mWaiting.at(i).connection == guard) {
                mWaiting.removeAt(i);
                break;
            }
        }
        if (guard)
            guard->deleteLater();
        QTimer::singleShot(0, this, &ServerSocket::AcceptPending);
    });
    Waiting w;
    w.connection = connection;
    w.since.start();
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

void ServerSocket::ServeWaiting()
{
    while (!mWaiting.isEmpty()) {
        QTcpSocket *connection = mWaiting.first().connection;
        if (!connection || connection->state() != QAbstractSocket::ConnectedState) {
            mWaiting.removeFirst();
            if (connection)
                connection->deleteLater();
            continue;
        }
        if (mConnected.size() >= mMaximum)
            return;
        FillPool();
        if (mPool.isEmpty())
            return;
        mWaiting.removeFirst();
        connection->disconnect(this);
        connection->setReadBufferSize(0);
        Serve(connection);
    }
}

// Turns away every client that has waited its longest, then looks again when
// the next one will have.
void ServerSocket::EndWaits()
{
    while (!mWaiting.isEmpty() && mWaiting.first().since.elapsed() >= mMaximumWait) {
        const QPointer<QTcpSocket> connection = mWaiting.takeFirst().connection;
        mStuck = true;
        TurnAway(connection);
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

void ServerSocket::OnSocketClosed(TcpSocket *socket)
{
    if (!mConnected.removeOne(socket))
        return;
    socket->disconnect(this);
    socket->deleteLater();
    mStuck = false;
    QTimer::singleShot(0, this, &ServerSocket::AcceptPending);
}
