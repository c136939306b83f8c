#pragma once

#include "platform/NetworkInterface.h"

#include <QList>
#include <QObject>
#include <functional>

class QTcpServer;
class TcpSocket;

// A listening socket with a pool of unconnected TcpSockets. Whenever fewer
// than the minimum wait in the pool it asks its owner for a new one
// (AddSocket); each accepted connection goes to a pooled socket. At most the
// maximum are connected at once; further clients wait in the listen backlog
// until one leaves. The sockets belong to the pool: a connected one is
// released once it closes.
class ServerSocket : public QObject
{
    Q_OBJECT
public:
    explicit ServerSocket(QObject *parent = nullptr);
    ~ServerSocket() override;

    NetworkInterface GetNetworkInterface() const { return mInterface; }
    void SetNetworkInterface(const NetworkInterface &iface) { mInterface = iface; }
    qint64 Port() const { return mPort; }
    void SetPort(qint64 port) { mPort = port; }
    int MinimumSocketsAvailable() const { return mMinimum; }
    void SetMinimumSocketsAvailable(int count) { mMinimum = count; }
    int MaximumSocketsConnected() const { return mMaximum; }
    void SetMaximumSocketsConnected(int count) { mMaximum = count; }

    // Starts listening on the interface's address and the port; returns at
    // once, and a failure arrives later through Error.
    void Listen();
    // Stops accepting and drops the unconnected pool; connected sockets stay.
    void StopListening();
    bool IsListening() const;
    // The port actually listened on (useful when Port is 0).
    qint64 ListeningPort() const;

    int ConnectedCount() const { return mConnected.size(); }
    int AvailableCount() const { return mPool.size(); }

    // Asked for a new, unconnected socket for the pool; the pool takes it over.
    std::function<TcpSocket *(ServerSocket *)> AddSocket;
    // A listen that failed, or any other error of the listening socket.
    std::function<void(ServerSocket *, qint64 code)> Error;

private:
    void FillPool();
    void AcceptPending();
    void OnSocketClosed(TcpSocket *socket);

    NetworkInterface mInterface;
    qint64 mPort = 21;
    int mMinimum = 10;
    int mMaximum = 25;
    QTcpServer *mServer = nullptr;
    QList<TcpSocket *> mPool;
    QList<TcpSocket *> mConnected;
};
