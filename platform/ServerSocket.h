#pragma once

#include "platform/NetworkInterface.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <functional>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QTimer;
class TcpSocket;

// A listening socket with a pool of unconnected TcpSockets. Whenever fewer
// than the minimum wait in the pool it asks its owner for a new one
// (AddSocket); each accepted connection goes to a pooled socket. At most the
// maximum are connected at once; further clients wait in line, in the order
// they came, and each is served as a connected socket leaves. The sockets
// belong to the pool: a connected one is released once it closes.
//
// A crowd must not hang: the listen backlog holds a burst until it is taken
// in, and a client whose wait would be long (it has waited MaximumWait, or
// someone before it has, and no session has freed up since) is sent
// BusyReply and closed.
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
    int MaximumSocketsWaiting() const { return mMaximumWaiting; }
    void SetMaximumSocketsWaiting(int count) { mMaximumWaiting = count; }
    // Milliseconds a client waits in line at most.
    qint64 MaximumWait() const { return mMaximumWait; }
    void SetMaximumWait(qint64 milliseconds) { mMaximumWait = milliseconds; }
    // The bytes sent to a client that is turned away.
    QByteArray BusyReply() const { return mBusyReply; }
    void SetBusyReply(const QByteArray &bytes) { mBusyReply = bytes; }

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
    int WaitingCount() const { return mWaiting.size(); }

    // Asked for a new, unconnected socket for the pool; the pool takes it over.
    std::function<TcpSocket *(ServerSocket *)> AddSocket;
    // A listen that failed, or any other error of the listening socket.
    std::function<void(ServerSocket *, qint64 code)> Error;

private:
    // A client in line is held by its descriptor alone and not read: what it
    // sends, and the end of its data should it end it before its turn, wait
    // in the system for its session, which answers it all the same.
    struct Waiting {
        int descriptor = -1;
        QElapsedTimer since;
        // Notices a client that vanishes (a reset) before it sends anything.
        QSocketNotifier *watch = nullptr;
    };

    void FillPool();
    void AcceptPending();
    // Hands the connection to a pooled socket; false when none may take it.
    bool Serve(QTcpSocket *connection);
    void ServeWaiting();
    void Enqueue(QTcpSocket *connection);
    void WatchWaiting(int descriptor);
    // Takes the first client out of the line; its descriptor.
    int TakeWaiting();
    // A connected Qt socket for a descriptor taken out of the line; none when
    // the connection cannot be taken up again (it is closed then).
    QTcpSocket *Reconnect(int descriptor);
    void EndWaits();
    void TurnAway(QTcpSocket *connection);
    void TurnAwayWaiting(int descriptor);
    void OnSocketClosed(TcpSocket *socket);

    NetworkInterface mInterface;
    qint64 mPort = 21;
    int mMinimum = 10;
    int mMaximum = 25;
    int mMaximumWaiting = 400;
    qint64 mMaximumWait = 10000;
    QByteArray mBusyReply;
    QTcpServer *mServer = nullptr;
    QList<TcpSocket *> mPool;
    QList<TcpSocket *> mConnected;
    QList<Waiting> mWaiting;
    QTimer *mWaitTimer = nullptr;
    // Someone waited the longest in vain, and no session has freed up since.
    bool mStuck = false;
};
