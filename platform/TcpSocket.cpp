#include "platform/TcpSocket.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif
#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {
// A closed socket keeps sending what was queued; one whose peer never reads
// is dropped after this long so that it cannot hold memory for ever.
constexpr int kLingerMs = 120000;

QHostAddress BindAddressOf(const NetworkInterface &iface)
{
    if (iface.IsValid() && !iface.IPAddress().isEmpty())
        return QHostAddress(iface.IPAddress());
    return QHostAddress(QHostAddress::AnyIPv4);
}

QString DottedOf(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}
} // namespace

TcpSocket::TcpSocket(QObject *parent) : QObject(parent) {}

TcpSocket::~TcpSocket()
{
    DetachHandlers();
    if (mSocket)
        Release(mSocket);
    delete mServer;
}

qint64 TcpSocket::ErrorNumberOf(int qtSocketError)
{
    switch (static_cast<QAbstractSocket::SocketError>(qtSocketError)) {
    case QAbstractSocket::RemoteHostClosedError:
        return PeerClosed;
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
        return UnableToContactHost;
    case QAbstractSocket::AddressInUseError:
        return PortInUse;
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::SocketAddressNotAvailableError:
        return CouldNotBind;
    case QAbstractSocket::SocketResourceError:
        return CouldNotCreate;
    case QAbstractSocket::UnsupportedSocketOperationError:
    case QAbstractSocket::OperationError:
        return NotPossibleNow;
    default:
        return qtSocketError;
    }
}

QString TcpSocket::RemoteAddress() const
{
    if (mSocket && mSocket->state() == QAbstractSocket::ConnectedState)
        return DottedOf(mSocket->peerAddress());
    return mRemoteAddress;
}

void TcpSocket::Attach(QTcpSocket *socket)
{
    mSocket = socket;
    mSentTotal = 0;
    socket->setParent(this);
    socket->setReadBufferSize(mReceiveLimit);
    connect(socket, &QTcpSocket::connected, this, [this] { Event_Connected(); });
    connect(socket, &QTcpSocket::readyRead, this, [this] { Event_DataAvailable(); });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { ReportError(ErrorNumberOf(e)); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 n) {
        if (!mSocket)
            return;
        mSentTotal += n;
        const qint64 left = mSocket->bytesToWrite();
        Event_SendProgress(mSentTotal, left);
        if (left == 0 && mSocket)
            Event_SendComplete(true);
    });
}

// Lets the Qt socket finish sending what is queued on its own, then deletes
// it; it no longer reports anything to this object.
void TcpSocket::Release(QTcpSocket *socket)
{
    socket->disconnect(this);
    socket->setParent(nullptr);
    // One that never connected has nothing to send: it stops trying at once
    // (left to itself it would still connect, and then hang up).
    const auto state = socket->state();
    if (state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::HostLookupState
        || state == QAbstractSocket::ConnectingState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
    socket->disconnectFromHost();
}

void TcpSocket::Adopt(QTcpSocket *socket)
{
    delete mServer;
    mServer = nullptr;
    Attach(socket);
    mPort = socket->localPort();
    Event_Connected();
}

void TcpSocket::Connect()
{
    if (mSocket)
        Release(mSocket);
    delete mServer;
    mServer = nullptr;
    auto *socket = new QTcpSocket(this);
    Attach(socket);
    if (mInterface.IsValid())
        socket->bind(BindAddressOf(mInterface), 0);
    socket->connectToHost(mRemoteAddress, static_cast<quint16>(mPort));
}

bool TcpSocket::Listen()
{
    return Listen(true);
}

bool TcpSocket::Listen(bool reportFailure)
{
    if (mSocket) {
        Release(mSocket);
        mSocket = nullptr;
    }
    delete mServer;
    mServer = new QTcpServer(this);
    connect(mServer, &QTcpServer::newConnection, this, &TcpSocket::OnAccept);
    if (mPort < 0 || mPort > 65535
        || !mServer->listen(BindAddressOf(mInterface), static_cast<quint16>(mPort))) {
        const qint64 code = (mPort < 0 || mPort > 65535)
                                ? qint64(CouldNotBind)
                                : ErrorNumberOf(mServer->serverError());
        delete mServer;
        mServer = nullptr;
        mLastError = code;
        if (reportFailure)
            ReportError(code);
        return false;
    }
    mPort = mServer->serverPort();
    return true;
}

void TcpSocket::OnAccept()
{
    while (mServer && mServer->hasPendingConnections()) {
        QTcpSocket *socket = mServer->nextPendingConnection();
        // A data port is meant for one peer; anyone else is turned away and
        // the port stays open for the right one.
        if (!mAllowedPeer.isEmpty() && DottedOf(socket->peerAddress()) != mAllowedPeer) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        mServer->close();
        mServer->deleteLater();
        mServer = nullptr;
        Adopt(socket);
        return;
    }
}

void TcpSocket::Write(const QByteArray &data)
{
    if (mSocket)
        mSocket->write(data);
}

void TcpSocket::Flush()
{
    if (mSocket)
        mSocket->flush();
}

QByteArray TcpSocket::LookAhead(qint64 max) const
{
    if (!mSocket)
        return {};
    const qint64 available = mSocket->bytesAvailable();
    return mSocket->peek(max >= 0 ? qMin(max, available) : available);
}

QByteArray TcpSocket::Read(qint64 count)
{
    if (!mSocket)
        return {};
    const QByteArray data = mSocket->read(count);
    // Once its buffer was full, Qt takes more from the network only after a
    // read that empties it; with a line's start left behind that would never
    // come. Setting the limit again lets it go on as soon as there is room.
    if (mReceiveLimit > 0 && !data.isEmpty()) {
        mSocket->setReadBufferSize(0);
        mSocket->setReadBufferSize(mReceiveLimit);
    }
    return data;
}

QByteArray TcpSocket::ReadAll()
{
    return mSocket ? mSocket->readAll() : QByteArray();
}

qint64 TcpSocket::BytesAvailable() const
{
    return mSocket ? mSocket->bytesAvailable() : 0;
}

void TcpSocket::SetReceiveLimit(qint64 bytes)
{
    mReceiveLimit = bytes;
    if (mSocket)
        mSocket->setReadBufferSize(bytes);
}

qint64 TcpSocket::BytesToWrite() const
{
    return mSocket ? mSocket->bytesToWrite() : 0;
}

void TcpSocket::Close()
{
    const bool wasOpen = mSocket || mServer;
    if (mSocket) {
        QTcpSocket *socket = mSocket;
        mSocket = nullptr;
        Release(socket);
    }
    if (mServer) {
        mServer->close();
        mServer->deleteLater();
        mServer = nullptr;
    }
    if (wasOpen)
        emit Closed();
}

void TcpSocket::Abort()
{
    const bool wasOpen = mSocket || mServer;
    if (mSocket) {
        QTcpSocket *socket = mSocket;
        mSocket = nullptr;
        socket->disconnect(this);
#ifdef Q_OS_UNIX
        // A reset, so that what the system still holds is dropped as well.
        const linger reset{1, 0};
        ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
#endif
        socket->abort();
        socket->deleteLater();
    }
    if (mServer) {
        mServer->close();
        mServer->deleteLater();
        mServer = nullptr;
    }
    if (wasOpen)
        emit Closed();
}

qint64 TcpSocket::BytesDelivered() const
{
    if (!mSocket)
        return 0;
    qint64 unacknowledged = 0;
#ifdef Q_OS_LINUX
    int queued = 0;
    if (::ioctl(static_cast<int>(mSocket->socketDescriptor()), SIOCOUTQ, &queued) == 0)
        unacknowledged = queued;
#endif
    return mSentTotal - unacknowledged;
}

bool TcpSocket::IsConnected() const
{
    return mSocket && mSocket->state() == QAbstractSocket::ConnectedState;
}

bool TcpSocket::IsListening() const
{
    return mServer && mServer->isListening();
}

bool TcpSocket::IsConnecting() const
{
    return mSocket
           && (mSocket->state() == QAbstractSocket::ConnectingState
               || mSocket->state() == QAbstractSocket::HostLookupState);
}

void TcpSocket::DetachHandlers()
{
    OnConnected = nullptr;
    OnDataAvailable = nullptr;
    OnError = nullptr;
    OnSendComplete = nullptr;
    OnSendProgress = nullptr;
}

void TcpSocket::ReportError(qint64 code)
{
    mLastError = code;
    Event_Error(code);
}

// Each handler is called through a copy: it may detach the handlers (close
// or replace this socket) while it runs.
void TcpSocket::Event_Connected()
{
    if (auto handler = OnConnected)
        handler(this);
}

void TcpSocket::Event_DataAvailable()
{
    if (auto handler = OnDataAvailable)
        handler(this);
}

void TcpSocket::Event_Error(qint64 error)
{
    if (auto handler = OnError)
        handler(this, error);
}

void TcpSocket::Event_SendComplete(bool flag)
{
    if (auto handler = OnSendComplete)
        handler(this, flag);
}

bool TcpSocket::Event_SendProgress(qint64 sent, qint64 left)
{
    auto handler = OnSendProgress;
    return handler ? handler(this, sent, left) : false;
}
