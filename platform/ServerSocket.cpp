#include "platform/ServerSocket.h"

#include "platform/TcpSocket.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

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

void ServerSocket::AcceptPending()
{
    while (mServer && mConnected.size() < mMaximum && mServer->hasPendingConnections()) {
        FillPool();
        if (mPool.isEmpty())
            return; // nobody to serve it yet; it waits
        QTcpSocket *connection = mServer->nextPendingConnection();
        // Replies go out a line per write; with the system's coalescing the
        // second line of a reply would wait for the client's delayed
        // acknowledgement of the first (about 40 ms on every FEAT or STAT).
        connection->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        TcpSocket *socket = mPool.takeFirst();
        mConnected.append(socket);
        connect(socket, &TcpSocket::Closed, this, [this, socket] { OnSocketClosed(socket); });
        socket->Adopt(connection);
    }
    if (mServer) {
        if (mConnected.size() >= mMaximum)
            mServer->pauseAccepting();
        FillPool();
    }
}

void ServerSocket::OnSocketClosed(TcpSocket *socket)
{
    if (!mConnected.removeOne(socket))
        return;
    socket->disconnect(this);
    socket->deleteLater();
    if (mServer) {
        mServer->resumeAccepting();
        QTimer::singleShot(0, this, &ServerSocket::AcceptPending);
    }
}
