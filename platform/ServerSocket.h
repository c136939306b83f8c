#pragma once

#include "platform/NetworkInterface.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <functional>

class QSocketNotifier;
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
//
// Nor may a crowd take the descriptors the rest of the program needs: a
// client is served, or joins the line, only while the descriptors left free
// cover the reserve (kDescriptorReserve) and all that the sessions served may
// still take; any other is sent BusyReply and closed at once. When the
// system has no descriptor left for a client at all, a spare one is given
// up to take it and turn it away, and the listener is not watched again
// until a moment has passed or a session has ended, so that a full table
// never makes the loop spin.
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
    // Descriptors that clients never take: what the program around the
    // listener may need at any moment, whatever the clients hold. Measured
    // on the window (descriptors opened above what it holds while idle, on
    // X11 and offscreen): a folder dialog 7 to 8 (its file system model's
    // threads, each with an event loop's eventfd, and a watcher), a message
    // box 0, a thread started 1 (its event loop's eventfd), the save of
    // Users.txt 1 (its temporary file); 10 at most at once. 32 covers that
    // three times over, with room for a desktop that adds its own (a portal's
    // bus connection, fonts). On top of it, a session's command may hold
    // folders open for the moment it walks a path down links (at most 34;
    // the engine's path walk keeps no more), also while a dialog is open.
    static constexpr int kDescriptorReserve = 32 + 34;
    // The most a connected session holds at once: its control connection and
    // the duplicate that keeps it writable after the client's end, a data
    // connection (or listener) and its duplicate, the file it sends or
    // writes (or the folder it lists), and, for a moment, a data listener
    // and the connection it has just accepted.
    static constexpr int kSessionDescriptors = 6;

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

    qint64 OpenListener();
    void CloseListener();
    void WatchListener(bool on);
    void FillPool();
    void AcceptPending();
    // Serves, queues or turns away a client just accepted.
    void Admit(int descriptor);
    // The system had no descriptor for a client.
    void OutOfDescriptors();
    // Whether the descriptors free now leave the reserve, what the given
    // number of served sessions may still take, and what may yet linger.
    bool HasDescriptorsFor(int sessions) const;
    // A pooled socket is there and a session may be served now.
    bool CanServe();
    // Hands the connection to a pooled socket (CanServe said there is one).
    void Serve(int descriptor);
    void ServeWaiting();
    void Enqueue(int descriptor);
    void WatchWaiting(int descriptor);
    // Takes the first client out of the line; its descriptor.
    int TakeWaiting();
    void EndWaits();
    // Sends BusyReply and closes the connection.
    void TurnAway(int descriptor);
    void OnSocketClosed(TcpSocket *socket);

    NetworkInterface mInterface;
    qint64 mPort = 21;
    int mMinimum = 10;
    int mMaximum = 25;
    int mMaximumWaiting = 400;
    qint64 mMaximumWait = 10000;
    QByteArray mBusyReply;
    int mListener = -1;
    qint64 mListeningPort = 0;
    QSocketNotifier *mAcceptWatch = nullptr;
    // Watches the listener again after the system had no descriptor left.
    QTimer *mAcceptRetry = nullptr;
    // Given up when the system has no descriptor left, to take a client in
    // and turn it away.
    int mSpare = -1;
    QList<TcpSocket *> mPool;
    QList<TcpSocket *> mConnected;
    QList<Waiting> mWaiting;
    QTimer *mWaitTimer = nullptr;
    // Someone waited the longest in vain, and no session has freed up since.
    bool mStuck = false;
};
