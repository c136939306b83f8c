#include "platform/ServerSocket.h"

#include "platform/DescriptorBudget.h"
#include "platform/Lingering.h"
#include "platform/TcpSocket.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Deep enough for a burst of a thousand clients that arrive while the event
// loop is busy elsewhere (the system may cap it lower).
constexpr int kListenBacklog = 1024;
// What a client turned away had sent is read and dropped up to this, so that
// closing sends the end of the data rather than a reset, which may take the
// busy reply with it.
constexpr qint64 kTurnAwayDiscardLimit = 256 * 1024;
// Clients taken in per event-loop turn; the rest wait in the backlog for the
// next turn, so that a crowd does not hold the loop.
constexpr int kAcceptsPerTurn = 64;
// With no descriptor left, the listener is looked at again after this (or
// as soon as a session ends).
constexpr int kAcceptRetryMs = 250;

int TimerPeriod(qint64 milliseconds)
{
    return static_cast<int>(std::clamp<qint64>(milliseconds, 0, 24 * 3600 * 1000));
}

// Holds a descriptor's place in the table, to be given up when the table is
// full.
int OpenSpare()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

qint64 ErrorNumberOfErrno(int error)
{
    switch (error) {
    case EADDRINUSE:
        return TcpSocket::PortInUse;
    case EACCES:
    case EPERM:
    case EADDRNOTAVAIL:
        return TcpSocket::CouldNotBind;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
        return TcpSocket::CouldNotCreate;
    case ENOMEM:
        return TcpSocket::OutOfMemory;
    default:
        return TcpSocket::NotPossibleNow;
    }
}
} // namespace

ServerSocket::ServerSocket(QObject *parent) : QObject(parent) {}

ServerSocket::~ServerSocket()
{
    // Sockets deleted with us must not call back into a half-destroyed pool.
    for (TcpSocket *s : std::as_const(mConnected))
        s->disconnect(this);
    for (const Waiting &w : std::as_const(mWaiting)) {
        delete w.watch;
        ::close(w.descriptor);
    }
    CloseListener();
}

bool ServerSocket::IsListening() const
{
    return mListener >= 0;
}

qint64 ServerSocket::ListeningPort() const
{
    return IsListening() ? mListeningPort : 0;
}

void ServerSocket::Listen()
{
    if (IsListening())
        return;
    if (const qint64 code = OpenListener()) {
        QTimer::singleShot(0, this, [this, code] {
            if (Error)
                Error(this, code);
        });
        return;
    }
    FillPool();
}

// The listening socket is the program's own rather than Qt's: Qt's listener
// stops accepting for good once an accept fails for want of descriptors, and
// has no way to take the client in and tell it so.
qint64 ServerSocket::OpenListener()
{
    if (mPort < 0 || mPort > 65535)
        return TcpSocket::CouldNotBind;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(mPort));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (mInterface.IsValid() && !mInterface.IPAddress().isEmpty()) {
        bool ok = false;
        const quint32 ip = QHostAddress(mInterface.IPAddress()).toIPv4Address(&ok);
        if (!ok)
            return TcpSocket::CouldNotBind;
        address.sin_addr.s_addr = htonl(ip);
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return ErrorNumberOfErrno(errno);
    // A port whose last connections are still closing can be listened on again.
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, kListenBacklog) != 0) {
        const int error = errno;
        ::close(listener);
        return ErrorNumberOfErrno(error);
    }
    sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
    mListener = listener;
    mListeningPort = ntohs(bound.sin_port);
    mAcceptWatch = new QSocketNotifier(listener, QSocketNotifier::Read, this);
    connect(mAcceptWatch, &QSocketNotifier::activated, this, &ServerSocket::AcceptPending);
    if (mSpare < 0)
        mSpare = OpenSpare();
    return 0;
}

void ServerSocket::CloseListener()
{
    // The notifier must not watch a number that is closed and may be reused.
    delete mAcceptWatch;
    mAcceptWatch = nullptr;
    if (mAcceptRetry)
        mAcceptRetry->stop();
    if (mListener >= 0)
        ::close(mListener);
    mListener = -1;
    if (mSpare >= 0)
        ::close(mSpare);
    mSpare = -1;
}

void ServerSocket::WatchListener(bool on)
{
    if (mAcceptWatch)
        mAcceptWatch->setEnabled(on);
}

void ServerSocket::StopListening()
{
    CloseListener();
    for (TcpSocket *s : std::as_const(mPool))
        s->deleteLater();
    mPool.clear();
    mStuck = false;
    // Nobody new is served any more: those in line hear it now.
    while (!mWaiting.isEmpty())
        TurnAway(TakeWaiting());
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
    if (mListener < 0)
        return;
    if (mAcceptRetry && mAcceptRetry->isActive())
        mAcceptRetry->stop();
    WatchListener(true);
    for (int taken = 0; mListener >= 0 && taken < kAcceptsPerTurn; ++taken) {
        if (!mStuck && mWaiting.size() >= mMaximumWaiting) {
            WatchListener(false);
            break;
        }
        const int descriptor = ::accept4(mListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0) {
            Admit(descriptor);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            OutOfDescriptors();
            break;
        }
        // A client that left before it was taken in, or an interrupted call:
        // the next one may be there.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM)
            continue;
        break; // nobody more (or a failure the next readiness retries)
    }
    if (mListener >= 0)
        FillPool();
}

void ServerSocket::Admit(int descriptor)
{
    if (mWaiting.isEmpty() && CanServe()) {
        Serve(descriptor);
        return;
    }
    // In line it holds its own descriptor, and needs a session's worth more
    // only once it is served.
    if (mStuck || !HasDescriptorsFor(int(mConnected.size()))) {
        TurnAway(descriptor);
        return;
    }
    Enqueue(descriptor);
}

// The client is not taken in by the system's accept and would stay in the
// backlog, which stays readable: watching it would wake the loop at once, for
// as long as no descriptor frees up. The spare makes room to take the client
// and tell it; without one (something else took its place), the listener
// rests until a session ends or a moment has passed.
void ServerSocket::OutOfDescriptors()
{
    if (mSpare >= 0) {
        ::close(mSpare);
        mSpare = -1;
        const int descriptor = ::accept4(mListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor >= 0)
            TurnAway(descriptor);
        mSpare = OpenSpare();
        if (descriptor >= 0 && mSpare >= 0)
            return; // the notifier brings the next one
    }
    WatchListener(false);
    if (!mAcceptRetry) {
        mAcceptRetry = new QTimer(this);
        mAcceptRetry->setSingleShot(true);
        connect(mAcceptRetry, &QTimer::timeout, this, &ServerSocket::AcceptPending);
    }
    mAcceptRetry->start(kAcceptRetryMs);
}

// The count is taken from the system each time: the window, its dialogs and
// threads open and close descriptors the listener knows nothing of. Each
// session served holds its control connection already and may still take
// the rest of a session's worth; closed connections may linger beside them,
// up to their bound.
bool ServerSocket::HasDescriptorsFor(int sessions) const
{
    const int spoken = kDescriptorReserve + (kSessionDescriptors - 1) * sessions
                       + (Lingering::kMaximum - Lingering::Count());
    return HasFreeDescriptors(spoken);
}

bool ServerSocket::CanServe()
{
    if (mConnected.size() >= mMaximum)
        return false;
    FillPool();
    if (mPool.isEmpty())
        return false; // nobody to serve it yet; it waits
    return HasDescriptorsFor(int(mConnected.size()) + 1);
}

void ServerSocket::Enqueue(int descriptor)
{
    Waiting w;
    w.descriptor = descriptor;
    w.since.start();
    w.watch = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(w.watch, &QSocketNotifier::activated, this, [this, descriptor] { WatchWaiting(descriptor); });
    mWaiting.append(w);
    if (!mWaitTimer) {
        mWaitTimer = new QTimer(this);
        mWaitTimer->setSingleShot(true);
        connect(mWaitTimer, &QTimer::timeout, this, &ServerSocket::EndWaits);
    }
    if (!mWaitTimer->isActive())
        mWaitTimer->start(TimerPeriod(mMaximumWait));
}

void ServerSocket::Serve(int descriptor)
{
    // Replies go out a line per write; with the system's coalescing the
    // second line of a reply would wait for the client's delayed
    // acknowledgement of the first (about 40 ms on every FEAT or STAT).
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto *connection = new QTcpSocket(this);
    if (!connection->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete connection;
        return;
    }
    TcpSocket *socket = mPool.takeFirst();
    mConnected.append(socket);
    connect(socket, &TcpSocket::Closed, this, [this, socket] { OnSocketClosed(socket); });
    socket->Adopt(connection);
}

// Bytes or the end of the data: the client is there, or may still read its
// replies; either way it keeps its place, and the notifier, which would fire
// for as long as they wait, stops. A connection that failed (a reset) frees
// its place at once.
void ServerSocket::WatchWaiting(int descriptor)
{
    for (int i = 0; i < mWaiting.size(); ++i) {
        Waiting &w = mWaiting[i];
        if (w.descriptor != descriptor)
            continue;
        char byte;
        const ssize_t n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        w.watch->setEnabled(false);
        w.watch->deleteLater();
        w.watch = nullptr;
        if (n >= 0)
            return;
        ::close(descriptor);
        mWaiting.removeAt(i);
        QTimer::singleShot(0, this, &ServerSocket::AcceptPending);
        return;
    }
}

int ServerSocket::TakeWaiting()
{
    const Waiting w = mWaiting.takeFirst();
    if (w.watch) {
        w.watch->setEnabled(false);
        w.watch->deleteLater();
    }
    return w.descriptor;
}

void ServerSocket::ServeWaiting()
{
    while (!mWaiting.isEmpty() && CanServe())
        Serve(TakeWaiting());
}

// Turns away every client that has waited its longest, then looks again when
// the next one will have.
void ServerSocket::EndWaits()
{
    while (!mWaiting.isEmpty() && mWaiting.first().since.elapsed() >= mMaximumWait) {
        mStuck = true;
        TurnAway(TakeWaiting());
    }
    if (!mWaiting.isEmpty())
        mWaitTimer->start(TimerPeriod(mMaximumWait - mWaiting.first().since.elapsed()));
    // Those held in the backlog behind a stuck line hear it now.
    AcceptPending();
}

// The reply fits in the empty send buffer of a connection that has been sent
// nothing, so it goes at once, and the connection holds nothing after.
void ServerSocket::TurnAway(int descriptor)
{
    char discard[16 * 1024];
    qint64 dropped = 0;
    while (dropped < kTurnAwayDiscardLimit) {
        const ssize_t n = ::recv(descriptor, discard, sizeof discard, MSG_DONTWAIT);
        if (n <= 0)
            break;
        dropped += n;
    }
    qsizetype sent = 0;
    while (sent < mBusyReply.size()) {
        const ssize_t n = ::send(descriptor, mBusyReply.constData() + sent, size_t(mBusyReply.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += n;
    }
    ::close(descriptor);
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
