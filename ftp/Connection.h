#pragma once

#include "platform/TcpSocket.h"

#include <QByteArray>
#include <QList>
#include <functional>

class QFile;

namespace FTP {

// The control connection of one FTP session, with its one data connection,
// the login state and the transfer state. Only FTP::Server derives from it.
class Connection : public TcpSocket
{
    Q_OBJECT
public:
    explicit Connection(QObject *parent = nullptr);
    ~Connection() override;

    // Anonymous logins are allowed by the session itself.
    bool Anonymous = false;
    bool Passive = true;
    QByteArray Password;
    QByteArray Username;

    // Events for the owner; the raising connection comes first.
    std::function<void(Connection *, const QByteArray &line)> FTPLog;

    // Control-connection notifications handled here.
    void Event_Error(qint64 error) override;
    // The control connection's own send reports: nothing to do, answered
    // here so that they never reach a subclass.
    void Event_SendComplete(bool flag) override;
    bool Event_SendProgress(qint64 sent, qint64 left) override;

protected:
    // Writes and flushes; on a connection that is gone, closes the session.
    void Write(const QByteArray &data) override;
    using TcpSocket::Read;
    // Everything received, at once. Part of the session's interface; the
    // session itself cuts command lines with TcpSocket::Read(count).
    QByteArray Read();
    // Resets the session state, drops the data connection, closes.
    void Close() override;
    // Bind to the machine's first interface when none is set.
    void Connect() override;
    // Part of the session's interface: sessions here are handed their
    // connection by the listening pool and never listen themselves.
    bool Listen() override;

    void CloseData();
    // Gives the data connection up: what is still queued on it (also what
    // an earlier CloseData left sending) is dropped, and it ends at once.
    void AbortData();
    void ConnectData(const QByteArray &address, const NetworkInterface &iface = NetworkInterface());
    // True when the data socket listens. With reportFailure false a failure
    // to listen is neither logged nor reported (the caller tries again).
    bool ListenData(qint64 port, bool reportFailure = true);
    // Everything received on the data connection, at once. Part of the
    // interface; uploads take their bytes through ReadData.
    QByteArray GetData();
    // While on, bytes that arrive on the data connection are left in the
    // data socket for ReadData (an upload takes them straight into its own
    // buffer), and the socket may hold more of them at once.
    void SetDataReadDirectly(bool on);
    // Moves at most max received bytes into buffer: first those collected
    // before, then those waiting in the data socket; the count moved.
    qint64 ReadData(char *buffer, qint64 max);
    bool IsDataConnected() const;
    // The client has ended its sending side of the data connection in order;
    // the connection is still there for what this side sends.
    bool DataPeerEnded() const;
    void TransmitData(const QByteArray &data);
    // Has the system send the file from its current position to its end on
    // the data connection (see TcpSocket::SendFile); false when it cannot
    // start, and the caller sends the file itself.
    bool TransmitFile(QFile *file);
    // The data socket's address and port in host-port form. Without a data
    // socket one is made on a random port from 1025, as the interface has it;
    // PASV always listens first, so that never happens here.
    QByteArray PASVAddress();
    void SetPASVAddress(const QByteArray &hostPort);
    // Raises the FTPLog event.
    void RaiseFTPLog(const QByteArray &line);
    TcpSocket *DataSocket() const { return mDataSocket; }
    // Bytes handed to the data socket and not yet sent on.
    qint64 DataBytesToWrite() const;

    // The base's events, handled by the session.
    virtual void Event_Disconnected() {}
    virtual void Event_TransferComplete(bool) {}
    virtual bool Event_TransferProgress(qint64, qint64) { return false; }
    // A file given to TransmitFile could not be sent that way
    // (TcpSocket::NotPossibleNow, reason empty) or failed to read.
    virtual void Event_FileTransmitFailed(qint64, const QByteArray &) {}
    // The data connection was made; or it ended by itself (the client's
    // close or a failure) or was given up for a new one. A client's orderly
    // close makes TransferInProgress false; a reset or failure leaves it.
    virtual void Event_DataConnected() {}
    virtual void Event_DataClosed() {}
    // The client ended its sending side of the data connection in order and
    // the connection stays open (TransferInProgress is false from then on).
    virtual void Event_DataEnded() {}
    // Bytes arrived on the data connection and wait in DataReadBuffer, or in
    // the data socket while they are read directly (an upload takes them as
    // they come).
    virtual void Event_DataReceived() {}

    bool LoginOK = false;
    QList<QByteArray> ServerFeatures;
    QByteArray ServerType;
    bool TransferInProgress = false;
    qint64 TransferMode = 1;

private:
    void CreateDataSocket(const QByteArray &address, const NetworkInterface &iface);
    void DataAvailableHandler(TcpSocket *socket);
    void TakeData(TcpSocket *socket);
    void ErrorHandler(TcpSocket *socket);
    void SendCompleteHandler(TcpSocket *socket, bool flag);
    bool SendProgressHandler(TcpSocket *socket, qint64 sent, qint64 left);
    void DropDataSocket();

    QByteArray DataReadBuffer;
    bool mDataReadDirectly = false;
    TcpSocket *mDataSocket = nullptr;
};

} // namespace FTP
