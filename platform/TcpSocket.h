#pragma once

#include "platform/NetworkInterface.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class DescriptorWriter;
class FileSender;
class QTcpServer;
class QTcpSocket;

// A TCP connection that either connects out to RemoteAddress:Port, or listens
// on its interface's address and Port for exactly one incoming connection and
// from then on is that connection. A ServerSocket can also hand it a
// connection it accepted.
//
// Notifications reach the virtual Event_ methods; their default
// implementations call the handlers attached at run time (On...), which
// receive the notifying socket first. Error numbers are the program's own:
// 100 could not create a socket, 102 the peer closed the connection, 103
// unable to contact host, 105 port in use, 106 operation not possible now, 107
// could not bind, 108 out of memory; any other failure keeps a number of its
// own (Qt's socket error number).
class TcpSocket : public QObject
{
    Q_OBJECT
public:
    enum ErrorNumber : qint64 {
        CouldNotCreate = 100,
        PeerClosed = 102,
        UnableToContactHost = 103,
        PortInUse = 105,
        NotPossibleNow = 106,
        CouldNotBind = 107,
        OutOfMemory = 108,
    };

    explicit TcpSocket(QObject *parent = nullptr);
    ~TcpSocket() override;

    NetworkInterface GetNetworkInterface() const { return mInterface; }
    void SetNetworkInterface(const NetworkInterface &iface) { mInterface = iface; }
    // The peer's dotted address while connected, else the address set.
    QString RemoteAddress() const;
    void SetRemoteAddress(const QString &address) { mRemoteAddress = address; }
    // While listening or connected to an accepted client: the local port.
    // Connecting out: the remote port.
    qint64 Port() const { return mPort; }
    void SetPort(qint64 port) { mPort = port; }

    // Connects to RemoteAddress:Port from the interface's address (any when
    // none). Returns at once; success or failure arrive as notifications.
    virtual void Connect();
    // Listens on the interface's address (any when none) and Port for one
    // connection. A failure is reported through Event_Error (unless
    // reportFailure is false) before this returns false.
    virtual bool Listen();
    bool Listen(bool reportFailure);
    // While listening, connections from any other address are closed at once
    // and the socket goes on listening. Empty: accept from anyone.
    void SetAllowedPeer(const QString &address) { mAllowedPeer = address; }

    // Queues the bytes.
    virtual void Write(const QByteArray &data);
    // Starts sending what is queued.
    void Flush();
    // Received bytes not yet read, left in the receive buffer; at most max
    // bytes when max >= 0.
    QByteArray LookAhead(qint64 max = -1) const;
    // Removes and returns at most count received bytes.
    QByteArray Read(qint64 count);
    // Removes and returns every received byte.
    QByteArray ReadAll();
    // Moves at most max received bytes into buffer; the count moved.
    qint64 ReadInto(char *buffer, qint64 max);
    qint64 BytesAvailable() const;
    // Holds at most this many received bytes (0: no limit); past it the
    // socket takes nothing more from the network until some are read.
    void SetReceiveLimit(qint64 bytes);
    // Bytes queued and not yet handed to the system.
    qint64 BytesToWrite() const;

    // Sends the file open on fileDescriptor from offset to its end, copied
    // by the system from the file to the connection. Its progress and its
    // completion arrive like those of written bytes; a lost connection as
    // error PeerClosed. A file that cannot be sent this way, or that fails
    // to read, is reported through Event_FileSendFailed instead. False, with
    // nothing started, when the connection is not there or still has bytes
    // queued. Nothing may be written while the file is being sent. The file
    // must stay open until the sending ends or is stopped.
    bool SendFile(int fileDescriptor, qint64 offset);
    // Stops sending a file at once; nothing more is reported about it.
    void StopSendingFile();

    // Sends what is queued, then closes; harmless on a closed socket. The
    // socket delivers no notification after this.
    virtual void Close();
    // Drops what is queued, also what an earlier Close left still sending,
    // and ends the connection at once with a reset; harmless on a closed
    // socket. No notification follows.
    void Abort();
    // Makes the socket tell how a connection ended (see EndedByReset); it
    // keeps a second descriptor of the connection for that while connected.
    void SetTellsResetFromClose(bool on) { mTellsResetFromClose = on; }
    // After a PeerClosed error of a socket that tells: true when the
    // connection ended with a reset (or another failure), false when the
    // peer ended its data in order.
    bool EndedByReset() const { return mEndedByReset; }
    // Makes the connection stay open for writing when the peer ends its data
    // in order, as a peer that has sent all it had and still reads does: the
    // PeerClosed error then comes while IsConnected() still holds, what was
    // received can still be read, and what is written still reaches the peer
    // until Close or Abort. A reset, or a failure to write later, ends the
    // connection as before.
    void SetWritableAfterPeerEnd(bool on) { mWritableAfterPeerEnd = on; }
    // The peer has ended its data in order and the connection stays open.
    bool PeerEnded() const { return mEndWriter != nullptr; }
    // Bytes written on the connection that the peer has taken so far; it
    // grows while data moves, also while the system's send buffer is too full
    // for a progress report.
    qint64 BytesDelivered() const;
    bool IsConnected() const;
    bool IsListening() const;
    // Connecting out and not connected yet.
    bool IsConnecting() const;
    qint64 LastErrorCode() const { return mLastError; }

    // Handlers attached at run time.
    std::function<void(TcpSocket *)> OnConnected;
    std::function<void(TcpSocket *)> OnDataAvailable;
    std::function<void(TcpSocket *, qint64 error)> OnError;
    std::function<void(TcpSocket *, bool)> OnSendComplete;
    std::function<bool(TcpSocket *, qint64 sent, qint64 left)> OnSendProgress;
    // NotPossibleNow before any byte of the file went (the caller can read
    // and write it instead); otherwise the system's error number and its
    // reason, a failure to read the file.
    std::function<void(TcpSocket *, qint64 error, const QString &reason)> OnFileSendFailed;
    void DetachHandlers();

    // Maps a Qt socket error onto the program's error numbers.
    static qint64 ErrorNumberOf(int qtSocketError);
    // Has the server listen on the interface's address (every address when
    // there is none) and the port: 0, or the program's error number (a port
    // beyond 0 to 65535 cannot be bound).
    static qint64 ListenOn(QTcpServer *server, const NetworkInterface &iface, qint64 port);

signals:
    // The connection ended through Close (the server socket's pool listens).
    void Closed();

protected:
    // Tests of the error paths set it through a subclass of their own.
    void SetLastErrorCode(qint64 code) { mLastError = code; }

    virtual void Event_Connected();
    virtual void Event_DataAvailable();
    virtual void Event_Error(qint64 error);
    virtual void Event_SendComplete(bool flag);
    virtual bool Event_SendProgress(qint64 sent, qint64 left);
    virtual void Event_FileSendFailed(qint64 error, const QString &reason);

private:
    friend class ServerSocket;
    // Becomes the given connected socket (accepted by a listener).
    void Adopt(QTcpSocket *socket);
    void Attach(QTcpSocket *socket);
    void Release(QTcpSocket *socket);
    void OnAccept();
    void ReportError(qint64 code);
    void OnFileSenderError(qint64 code);
    bool ReadsFromNetwork() const;
    void End(bool reset);
    void WatchConnection();
    void StopWatching();
    bool WatchedConnectionWasReset() const;
    void KeepWritingAfterPeerEnd();
    void EndWriterFailed();
    // Lets go of the writer after the peer's end: it sends what is queued
    // and closes, or, with reset, ends the connection at once.
    void EndWriting(bool reset);

    NetworkInterface mInterface;
    QString mRemoteAddress;
    QString mAllowedPeer;
    qint64 mPort = 0;
    qint64 mLastError = 0;
    qint64 mSentTotal = 0;
    qint64 mReceiveLimit = 0;
    bool mTellsResetFromClose = false;
    bool mEndedByReset = false;
    bool mWritableAfterPeerEnd = false;
    // A duplicate of the connection's descriptor: Qt closes its own before
    // it reports the peer's end, and reports a reset as that end.
    int mWatchDescriptor = -1;
    QTcpSocket *mSocket = nullptr;
    // After the peer's orderly end: writes go out on the watched descriptor,
    // which Qt has let go of.
    DescriptorWriter *mEndWriter = nullptr;
    // While writable after the peer's end: a copy that ends with the bytes
    // written that Qt may still hold unsent, since Qt drops them when it lets
    // go (before them, at most as many bytes already sent).
    QByteArray mUnsentCopy;
    // What Close left sending on its own; Abort ends it.
    QPointer<QTcpSocket> mClosing;
    QTcpServer *mServer = nullptr;
    // Sends files on mSocket; made on the first SendFile.
    FileSender *mFileSender = nullptr;
    // Bytes of the file being sent already counted in mSentTotal.
    qint64 mFileSentCounted = 0;
};
