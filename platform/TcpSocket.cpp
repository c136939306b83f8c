#include "platform/TcpSocket.h"

#include "platform/DescriptorWriter.h"
#include "platform/FileSender.h"
#include "platform/Lingering.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A closed socket keeps sending what was queued; one whose peer never reads
// is dropped after this long so that it cannot hold memory for ever (and
// fewer than Lingering::kMaximum linger at once).
constexpr int kLingerMs = 120000;
// A data port that found no descriptor free for its peer looks again after
// this long.
constexpr int kAcceptRetryMs = 250;
// What a closed connection's peer had sent last is read and dropped up to
// this before the close.
constexpr qint64 kDiscardLimit = 256 * 1024;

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

// Ends a connection at once: what is queued, in Qt and in the system, is
// dropped, and the peer gets a reset rather than an end of data it could take
// for a complete transfer.
void DropWithReset(QTcpSocket *socket)
{
    socket->disconnect();
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor >= 0) {
        const linger now = {1, 0};
        ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    socket->abort();
    socket->deleteLater();
}

// Reads and drops what the peer has sent that is still in the system, up to
// a bound (a peer that sends without end would otherwise hold the loop).
void DiscardReceived(QTcpSocket *socket)
{
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0)
        return;
    char discard[16 * 1024];
    for (qint64 dropped = 0; dropped < kDiscardLimit;) {
        const ssize_t n = ::recv(int(descriptor), discard, sizeof discard, MSG_DONTWAIT);
        if (n <= 0)
            return;
        dropped += n;
    }
}
} // namespace

TcpSocket::TcpSocket(QObject *parent) : QObject(parent) {}

TcpSocket::~TcpSocket()
{
    DetachHandlers();
    StopSendingFile();
    if (mSocket)
        Release(mSocket);
    StopWatching();
    EndWriting(false);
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
    EndWriting(false);
    mSocket = socket;
    mSentTotal = 0;
    mEndedByReset = false;
    mUnsentCopy.clear();
    socket->setParent(this);
    socket->setReadBufferSize(mReceiveLimit);
    connect(socket, &QTcpSocket::connected, this, [this] {
        WatchConnection();
        Event_Connected();
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] { Event_DataAvailable(); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        const qint64 code = ErrorNumberOf(e);
        mEndedByReset = code == PeerClosed && WatchedConnectionWasReset();
        if (code == PeerClosed && !mEndedByReset && mWritableAfterPeerEnd && mWatchDescriptor >= 0)
            KeepWritingAfterPeerEnd();
        else
            StopWatching();
        ReportError(code);
    });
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

// Lets go of the Qt socket; it reports nothing more to this object. One whose
// bytes have all gone to the system is closed and deleted at once: the
// system still sends them, then the end of the data. Only one with bytes
// still queued in Qt lingers to send them, among a bounded few.
void TcpSocket::Release(QTcpSocket *socket)
{
    StopSendingFile();
    // The second descriptor would keep the connection open past Qt's close.
    StopWatching();
    socket->disconnect(this);
    socket->setParent(nullptr);
    const auto state = socket->state();
    if (state == QAbstractSocket::ConnectedState) {
        // The last reply (221, 226, 421) usually fits in the system's buffer:
        // handed over now, the connection need not linger for it.
        socket->flush();
        // What the peer sent after its last command and nobody will read
        // would make the close a reset, and a reset may take the last reply
        // with it before the peer reads it.
        DiscardReceived(socket);
    }
    // One that never connected has nothing to send: it stops trying at once
    // (left to itself it would still connect, and then hang up).
    if (state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::HostLookupState
        || state == QAbstractSocket::ConnectingState || socket->bytesToWrite() == 0) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    mClosing = socket;
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    Lingering::Add(socket, kLingerMs, [socket] { DropWithReset(socket); });
}

void TcpSocket::Adopt(QTcpSocket *socket)
{
    delete mServer;
    mServer = nullptr;
    Attach(socket);
    mPort = socket->localPort();
    WatchConnection();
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
    // Qt stops accepting for good once an accept fails for want of
    // descriptors (the window's dialogs or threads may hold the last few for
    // a moment): the peer would wait in the system's queue until the session
    // gives up. The port rests a moment instead, without spinning, and tries
    // again.
    QTcpServer *server = mServer;
    connect(mServer, &QTcpServer::acceptError, mServer, [server](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::SocketResourceError)
            QTimer::singleShot(kAcceptRetryMs, server, [server] { server->resumeAccepting(); });
    });
    if (const qint64 code = ListenOn(mServer, mInterface, mPort)) {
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

qint64 TcpSocket::ListenOn(QTcpServer *server, const NetworkInterface &iface, qint64 port)
{
    if (port < 0 || port > 65535)
        return CouldNotBind;
    if (!server->listen(BindAddressOf(iface), static_cast<quint16>(port)))
        return ErrorNumberOf(server->serverError());
    return 0;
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
    if (mEndWriter) {
        mEndWriter->Write(data);
        return;
    }
    if (!mSocket)
        return;
    if (mWritableAfterPeerEnd) {
        // Qt's queue is the tail of what was written: the copy ends with that
        // tail. What Qt has sent is dropped from its front only once it is
        // more than the tail, so that a write moves no more than its own size
        // on average, however long the queue (a listing or a download
        // written piece by piece writes here all the time).
        const qint64 queued = mSocket->bytesToWrite();
        const qint64 sent = mUnsentCopy.size() - queued;
        if (queued == 0)
            mUnsentCopy.clear();
        else if (sent > queued)
            mUnsentCopy.remove(0, sent);
        mUnsentCopy += data;
    }
    mSocket->write(data);
}

// After the peer's end the writer has sent what it could already.
void TcpSocket::Flush()
{
    if (mSocket && !mEndWriter)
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
    if (mReceiveLimit > 0 && !data.isEmpty() && ReadsFromNetwork()) {
        mSocket->setReadBufferSize(0);
        mSocket->setReadBufferSize(mReceiveLimit);
    }
    return data;
}

QByteArray TcpSocket::ReadAll()
{
    return mSocket ? mSocket->readAll() : QByteArray();
}

qint64 TcpSocket::ReadInto(char *buffer, qint64 max)
{
    if (!mSocket || max <= 0)
        return 0;
    return qMax<qint64>(0, mSocket->read(buffer, max));
}

qint64 TcpSocket::BytesAvailable() const
{
    return mSocket ? mSocket->bytesAvailable() : 0;
}

void TcpSocket::SetReceiveLimit(qint64 bytes)
{
    mReceiveLimit = bytes;
    if (ReadsFromNetwork())
        mSocket->setReadBufferSize(bytes);
}

// A connection whose end Qt has read (its descriptor closed, even while it
// still reports the end) reads nothing more from the network.
bool TcpSocket::ReadsFromNetwork() const
{
    return mSocket && !mEndWriter && mSocket->isValid() && mSocket->state() == QAbstractSocket::ConnectedState;
}

qint64 TcpSocket::BytesToWrite() const
{
    if (mEndWriter)
        return mEndWriter->BytesToWrite();
    return mSocket ? mSocket->bytesToWrite() : 0;
}

void TcpSocket::Close()
{
    End(false);
}

void TcpSocket::Abort()
{
    End(true);
}

// Close lets the connection send what is queued; Abort drops it, and also
// what an earlier Close left still sending, with a reset.
void TcpSocket::End(bool reset)
{
    StopSendingFile();
    if (reset) {
        StopWatching();
        if (mClosing)
            DropWithReset(mClosing);
        mClosing = nullptr;
    }
    const bool wasOpen = mSocket || mServer || mEndWriter;
    EndWriting(reset);
    if (mSocket) {
        QTcpSocket *socket = mSocket;
        mSocket = nullptr;
        if (reset)
            DropWithReset(socket);
        else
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

void TcpSocket::WatchConnection()
{
    StopWatching();
    if ((mTellsResetFromClose || mWritableAfterPeerEnd) && mSocket && mSocket->socketDescriptor() >= 0)
        mWatchDescriptor = ::fcntl(int(mSocket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
}

void TcpSocket::StopWatching()
{
    if (mWatchDescriptor >= 0)
        ::close(mWatchDescriptor);
    mWatchDescriptor = -1;
}

// Qt has read the end of the connection through its own descriptor and
// closed it; the duplicate still holds the connection. After the peer's
// orderly end of data the connection waits for this side to close and still
// has its peer; after a reset it has none.
bool TcpSocket::WatchedConnectionWasReset() const
{
    if (mWatchDescriptor < 0)
        return false;
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    return ::getpeername(mWatchDescriptor, reinterpret_cast<sockaddr *>(&peer), &length) != 0;
}

// Qt has let go of the connection after the peer's orderly end; the watched
// descriptor still holds it, and from now on carries what is written.
void TcpSocket::KeepWritingAfterPeerEnd()
{
    // Qt forgets the peer's address with the connection; a data connection
    // is still checked against it.
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    if (::getpeername(mWatchDescriptor, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
        QHostAddress address;
        address.setAddress(reinterpret_cast<const sockaddr *>(&peer));
        mRemoteAddress = DottedOf(address);
    }
    mEndWriter = new DescriptorWriter(mWatchDescriptor, this);
    mWatchDescriptor = -1;
    mEndWriter->OnSendProgress = [this](qint64 sent, qint64 left) {
        mSentTotal += sent;
        Event_SendProgress(mSentTotal, left);
        if (left == 0 && mEndWriter)
            Event_SendComplete(true);
    };
    mEndWriter->OnFailed = [this] { EndWriterFailed(); };
    // A file being sent goes on from where it stands, on the descriptor that
    // still holds the connection; Qt's queue was empty while it was sent.
    if (mFileSender && mFileSender->IsSending())
        mFileSender->MoveTo(mEndWriter->Descriptor());
    // What Qt still held unsent goes first.
    const qint64 unsent = mSocket ? mSocket->bytesToWrite() : 0;
    if (unsent > 0 && unsent <= mUnsentCopy.size())
        mEndWriter->Write(mUnsentCopy.right(unsent));
    mUnsentCopy.clear();
}

// Writing after the peer's end failed: the peer is gone after all.
void TcpSocket::EndWriterFailed()
{
    EndWriting(true);
    mEndedByReset = true;
    ReportError(PeerClosed);
}

void TcpSocket::EndWriting(bool reset)
{
    mUnsentCopy.clear();
    if (!mEndWriter)
        return;
    DescriptorWriter *writer = mEndWriter;
    mEndWriter = nullptr;
    if (reset)
        writer->Abort();
    else
        writer->Close(kLingerMs);
}

qint64 TcpSocket::BytesDelivered() const
{
    if (!mSocket && !mEndWriter)
        return 0;
    const int descriptor = mEndWriter ? mEndWriter->Descriptor() : static_cast<int>(mSocket->socketDescriptor());
    qint64 unacknowledged = 0;
    int queued = 0;
    if (descriptor >= 0 && ::ioctl(descriptor, SIOCOUTQ, &queued) == 0)
        unacknowledged = queued;
    return mSentTotal - unacknowledged;
}

bool TcpSocket::SendFile(int fileDescriptor, qint64 offset)
{
    if (!mSocket && !mEndWriter)
        return false;
    if (mEndWriter && (!mEndWriter->IsOpen() || mEndWriter->BytesToWrite() > 0))
        return false;
    if (!mFileSender) {
        mFileSender = new FileSender(this);
        // Like written bytes: sent so far, and what waits in the program to
        // be handed to the system, which is nothing while it copies a file.
        mFileSender->OnSendProgress = [this](FileSender *sender, qint64, qint64) {
            mSentTotal += sender->Sent() - mFileSentCounted;
            mFileSentCounted = sender->Sent();
            return Event_SendProgress(mSentTotal, 0);
        };
        mFileSender->OnSendComplete = [this](FileSender *, bool) { Event_SendComplete(true); };
        mFileSender->OnError = [this](FileSender *, qint64 code) { OnFileSenderError(code); };
    }
    mFileSentCounted = 0;
    if (mEndWriter)
        return mFileSender->Start(mEndWriter->Descriptor(), fileDescriptor, offset);
    return mFileSender->Start(mSocket, fileDescriptor, offset);
}

void TcpSocket::StopSendingFile()
{
    if (mFileSender)
        mFileSender->Stop();
}

void TcpSocket::OnFileSenderError(qint64 code)
{
    if (code == PeerClosed) {
        // The connection failed under the file (a reset, a peer gone): not
        // the orderly end of a peer that has taken everything.
        mEndedByReset = true;
        StopWatching();
        // After the peer's orderly end the writer holds the connection, which
        // is gone now too: the socket is no longer connected.
        EndWriting(true);
        ReportError(code);
        return;
    }
    const QString reason = code == NotPossibleNow ? QString() : mFileSender->ErrorText();
    Event_FileSendFailed(code, reason);
}

bool TcpSocket::IsConnected() const
{
    if (mEndWriter)
        return mEndWriter->IsOpen();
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
    OnFileSendFailed = nullptr;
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

void TcpSocket::Event_FileSendFailed(qint64 error, const QString &reason)
{
    if (auto handler = OnFileSendFailed)
        handler(this, error, reason);
}
