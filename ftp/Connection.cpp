#include "ftp/Connection.h"

#include "ftp/Module.h"
#include "platform/Errors.h"

#include <QFile>
#include <QRandomGenerator>
#include <cstring>

namespace FTP {

namespace {
// Bytes received on the data connection that nobody has taken yet (no upload
// runs) are kept up to about this many; the rest waits in the network.
constexpr qint64 kMaxDataBuffered = 1024 * 1024;
// While an upload takes them as they come, the data socket may hold this many:
// fewer, larger reads.
constexpr qint64 kMaxDataReadDirectly = 4 * 1024 * 1024;
} // namespace

Connection::Connection(QObject *parent) : TcpSocket(parent) {}

Connection::~Connection()
{
    // The pool listens for Closed; a connection being destroyed is not news.
    blockSignals(true);
    Connection::Close();
}

void Connection::Close()
{
    LoginOK = false;
    ServerFeatures.clear();
    ServerType.clear();
    TransferInProgress = false;
    TransferMode = 0;
    // Nobody is left to receive what the data connection still holds.
    if (mDataSocket) {
        AbortData();
        DropDataSocket();
    }
    TcpSocket::Close();
}

void Connection::Connect()
{
    if (!GetNetworkInterface().IsValid())
        SetNetworkInterface(NetworkInterface::First());
    TcpSocket::Connect();
}

bool Connection::Listen()
{
    if (!GetNetworkInterface().IsValid())
        SetNetworkInterface(NetworkInterface::First());
    return TcpSocket::Listen();
}

void Connection::Write(const QByteArray &data)
{
    if (IsConnected()) {
        TcpSocket::Write(data);
        Flush();
    } else {
        ErrorHandler(this);
    }
}

QByteArray Connection::Read()
{
    if (IsConnected())
        return ReadAll();
    ErrorHandler(this);
    return {};
}

void Connection::RaiseFTPLog(const QByteArray &line)
{
    if (FTPLog)
        FTPLog(this, line);
}

void Connection::Event_Error(qint64 error)
{
    Q_UNUSED(error);
    if (LastErrorCode() == PeerClosed) {
        Event_Disconnected();
        return;
    }
    Close();
    if (FTPLog)
        RaiseFTPLog(SocketErrorText(this));
}

void Connection::Event_SendComplete(bool) {}

bool Connection::Event_SendProgress(qint64, qint64)
{
    return false;
}

// Lets go of a data socket that CloseData has closed (and detached, so that
// one command never gets a second final reply).
void Connection::DropDataSocket()
{
    if (!mDataSocket)
        return;
    mDataSocket->deleteLater();
    mDataSocket = nullptr;
}

void Connection::CreateDataSocket(const QByteArray &address, const NetworkInterface &iface)
{
    // A session holds one data connection's queue at most: the old one goes
    // with what it still had to send, and a transfer on it has lost it.
    if (mDataSocket) {
        AbortData();
        Event_DataClosed();
        DropDataSocket();
    }
    // What came on the last data connection is not the next upload's.
    DataReadBuffer.clear();
    mDataReadDirectly = false;
    mDataSocket = new TcpSocket(this);
    mDataSocket->SetNetworkInterface(iface.IsValid() ? iface : GetNetworkInterface());
    mDataSocket->SetReceiveLimit(kMaxDataBuffered);
    // An upload is complete only when the client ended it in order.
    mDataSocket->SetTellsResetFromClose(true);
    // A client that receives has nothing to send and may end its sending
    // side at once: a download or listing still reaches it.
    mDataSocket->SetWritableAfterPeerEnd(true);
    mDataSocket->OnConnected = [this](TcpSocket *) { Event_DataConnected(); };
    mDataSocket->OnDataAvailable = [this](TcpSocket *s) { DataAvailableHandler(s); };
    mDataSocket->OnError = [this](TcpSocket *s, qint64) { ErrorHandler(s); };
    mDataSocket->OnSendComplete = [this](TcpSocket *s, bool flag) { SendCompleteHandler(s, flag); };
    mDataSocket->OnSendProgress = [this](TcpSocket *s, qint64 sent, qint64 left) {
        return SendProgressHandler(s, sent, left);
    };
    mDataSocket->OnFileSendFailed = [this](TcpSocket *, qint64 code, const QString &reason) {
        Event_FileTransmitFailed(code, reason.toUtf8());
    };
    if (!address.trimmed().isEmpty()) {
        const QList<QByteArray> parts = ParseHostPort(address).split(':');
        mDataSocket->SetRemoteAddress(QString::fromLatin1(parts.value(0)));
        mDataSocket->SetPort(parts.value(1).toLongLong());
    } else {
        if (!mDataSocket->GetNetworkInterface().IsValid())
            throw NilObjectException();
        mDataSocket->SetRemoteAddress(mDataSocket->GetNetworkInterface().IPAddress());
        mDataSocket->SetPort(QRandomGenerator::global()->bounded(1025, 65535));
    }
}

bool Connection::ListenData(qint64 port, bool reportFailure)
{
    if (!GetNetworkInterface().IsValid())
        throw NilObjectException();
    CreateDataSocket(FormatHostPort(GetNetworkInterface().IPAddress().toLatin1(), port), NetworkInterface());
    return mDataSocket->Listen(reportFailure);
}

void Connection::ConnectData(const QByteArray &address, const NetworkInterface &iface)
{
    CreateDataSocket(address, iface);
    mDataSocket->Connect();
}

QByteArray Connection::PASVAddress()
{
    if (!mDataSocket)
        CreateDataSocket(QByteArray(), NetworkInterface());
    return FormatHostPort(mDataSocket->GetNetworkInterface().IPAddress().toLatin1(), mDataSocket->Port());
}

void Connection::SetPASVAddress(const QByteArray &hostPort)
{
    CreateDataSocket(hostPort, NetworkInterface());
}

bool Connection::IsDataConnected() const
{
    return mDataSocket && mDataSocket->IsConnected();
}

bool Connection::DataPeerEnded() const
{
    return mDataSocket && mDataSocket->PeerEnded();
}

void Connection::TransmitData(const QByteArray &data)
{
    if (!mDataSocket)
        throw NilObjectException();
    mDataSocket->Write(data);
}

bool Connection::TransmitFile(QFile *file)
{
    if (!mDataSocket || !file || file->handle() < 0)
        return false;
    return mDataSocket->SendFile(file->handle(), file->pos());
}

qint64 Connection::DataBytesToWrite() const
{
    return mDataSocket ? mDataSocket->BytesToWrite() : 0;
}

QByteArray Connection::GetData()
{
    QByteArray data;
    data.swap(DataReadBuffer);
    // Bytes held back in the socket while the buffer was full come along.
    if (mDataSocket)
        data += mDataSocket->ReadAll();
    return data;
}

void Connection::SetDataReadDirectly(bool on)
{
    mDataReadDirectly = on;
    if (mDataSocket)
        mDataSocket->SetReceiveLimit(on ? kMaxDataReadDirectly : kMaxDataBuffered);
}

qint64 Connection::ReadData(char *buffer, qint64 max)
{
    if (max <= 0)
        return 0;
    if (!DataReadBuffer.isEmpty()) {
        const qint64 n = qMin<qint64>(max, DataReadBuffer.size());
        memcpy(buffer, DataReadBuffer.constData(), size_t(n));
        DataReadBuffer.remove(0, n);
        return n;
    }
    return mDataSocket ? mDataSocket->ReadInto(buffer, max) : 0;
}

void Connection::CloseData()
{
    if (!mDataSocket)
        return;
    // Detached first: flushing reports progress at once, and a closed data
    // connection must not answer anything more.
    mDataSocket->DetachHandlers();
    mDataSocket->Flush();
    mDataSocket->Close();
}

void Connection::AbortData()
{
    if (!mDataSocket)
        return;
    mDataSocket->DetachHandlers();
    mDataSocket->Abort();
}

void Connection::DataAvailableHandler(TcpSocket *socket)
{
    // A client may send on a data connection without any upload command;
    // once the buffer is full the bytes stay in the socket, whose own limit
    // then holds the rest back in the network, and GetData or ReadData
    // takes them.
    if (!mDataReadDirectly && DataReadBuffer.size() >= kMaxDataBuffered)
        return;
    TakeData(socket);
}

void Connection::TakeData(TcpSocket *socket)
{
    if (!mDataReadDirectly)
        DataReadBuffer += socket->ReadAll();
    TransferInProgress = true;
    Event_DataReceived();
}

void Connection::ErrorHandler(TcpSocket *socket)
{
    const qint64 code = socket->LastErrorCode();
    // Bytes that came with the peer's close still belong to the upload.
    if (socket != this && socket->BytesAvailable() > 0)
        TakeData(socket);
    // The client ended its sending side in order and still reads: the data
    // connection stays for what this side sends, and only an upload ends.
    if (socket != this && code == PeerClosed && socket->PeerEnded()) {
        TransferInProgress = false;
        Event_DataEnded();
        return;
    }
    if (socket == this) {
        Close();
    } else {
        // A data connection that failed or ended keeps nothing queued.
        socket->DetachHandlers();
        socket->Abort();
    }
    if (code == PeerClosed) {
        // Only the peer's orderly end of data ends a transfer; after a reset
        // what arrived may be short of what was sent.
        if (socket == this || !socket->EndedByReset())
            TransferInProgress = false;
    } else if (FTPLog) {
        RaiseFTPLog(SocketErrorText(socket));
    }
    if (socket != this)
        Event_DataClosed();
}

void Connection::SendCompleteHandler(TcpSocket *, bool flag)
{
    TransferInProgress = false;
    Event_TransferComplete(flag);
}

bool Connection::SendProgressHandler(TcpSocket *, qint64 sent, qint64 left)
{
    return Event_TransferProgress(sent, left);
}

} // namespace FTP
