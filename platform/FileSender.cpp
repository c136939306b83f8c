#include "platform/FileSender.h"

#include "platform/TcpSocket.h"

#include <QAbstractSocket>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

namespace {
// Errors that mean the connection is gone rather than the file unreadable.
bool IsConnectionError(int error)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

// sendfile(2) on a socket the peer has closed raises SIGPIPE, which would end
// the program (Qt's own sends ask the system not to raise it). While the
// signal is blocked the call fails with EPIPE instead; a SIGPIPE it left
// pending is taken away before the mask is restored, unless one was pending
// already.
class NoBrokenPipeSignal
{
public:
    NoBrokenPipeSignal()
    {
        sigemptyset(&mPipe);
        sigaddset(&mPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &mPipe, &mOld);
        sigset_t pending;
        sigpending(&pending);
        mWasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~NoBrokenPipeSignal()
    {
        if (mRaised && !mWasPending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&mPipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
    }
    void NoteBrokenPipe() { mRaised = true; }

private:
    sigset_t mPipe;
    sigset_t mOld;
    bool mWasPending = false;
    bool mRaised = false;
};
} // namespace

FileSender::FileSender(QObject *parent) : QObject(parent) {}

FileSender::~FileSender()
{
    Stop();
}

bool FileSender::Start(QAbstractSocket *socket, int fileDescriptor, qint64 offset)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || socket->bytesToWrite() > 0
        || socket->socketDescriptor() < 0)
        return false;
    if (!Start(static_cast<int>(socket->socketDescriptor()), fileDescriptor, offset))
        return false;
    mSocket = socket;
    mHeldByQt = true;
    // Qt closes the descriptor after the socket leaves the connected state
    // (the peer's close seen by its read notifier, or a local close); the
    // sender lets go of it first. A number closed and reused by the next
    // connection must never be written to.
    connect(socket, &QAbstractSocket::stateChanged, this,
            [this](QAbstractSocket::SocketState state) { OnSocketStateChanged(state); });
    connect(socket, &QIODevice::aboutToClose, this,
            [this] { OnSocketStateChanged(QAbstractSocket::ClosingState); });
    return true;
}

bool FileSender::Start(int socketDescriptor, int fileDescriptor, qint64 offset)
{
    Stop();
    if (socketDescriptor < 0 || fileDescriptor < 0 || offset < 0)
        return false;
    mHeldByQt = false;
    mFileFd = fileDescriptor;
    mOffset = offset;
    mSent = 0;
    mLastError = 0;
    mErrorText.clear();
    mFileFailed = false;
    Watch(socketDescriptor);
    return true;
}

bool FileSender::MoveTo(int socketDescriptor)
{
    if (!IsSending() || socketDescriptor < 0)
        return false;
    if (mSocket)
        mSocket->disconnect(this);
    mSocket = nullptr;
    mHeldByQt = false;
    mNotifier->setEnabled(false);
    mNotifier->deleteLater();
    Watch(socketDescriptor);
    return true;
}

// The first turn comes from the event loop, never from inside Start: a
// handler must not run while its caller is still starting the transfer.
void FileSender::Watch(int socketDescriptor)
{
    mSocketFd = socketDescriptor;
    mNotifier = new QSocketNotifier(mSocketFd, QSocketNotifier::Write, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &FileSender::SendTurn);
}

void FileSender::Stop()
{
    if (mSocket)
        mSocket->disconnect(this);
    mSocket = nullptr;
    if (mNotifier) {
        mNotifier->setEnabled(false);
        // It may be the one whose notification is running now.
        mNotifier->deleteLater();
        mNotifier = nullptr;
    }
    mSocketFd = -1;
    mFileFd = -1;
}

void FileSender::OnSocketStateChanged(int state)
{
    if (!IsSending() || state == QAbstractSocket::ConnectedState)
        return;
    Fail(TcpSocket::PeerClosed, 0, false);
}

void FileSender::Fail(qint64 code, int systemError, bool fileFailed)
{
    Stop();
    mLastError = code;
    mErrorText = systemError ? QString::fromLocal8Bit(std::strerror(systemError)) : QString();
    mFileFailed = fileFailed;
    if (auto handler = OnError)
        handler(this, code);
}

void FileSender::SendTurn()
{
    if (!IsSending())
        return;
    // A Qt socket that left the connected state (or took another
    // descriptor) has closed this one or is about to.
    if (mHeldByQt && (!mSocket || mSocket->state() != QAbstractSocket::ConnectedState
                    || mSocket->socketDescriptor() != mSocketFd)) {
        Fail(TcpSocket::PeerClosed, 0, false);
        return;
    }
    qint64 turn = 0;
    bool atEnd = false;
    int error = 0;
    {
        NoBrokenPipeSignal guard;
        while (turn < kTurnLimit) {
            off_t position = static_cast<off_t>(mOffset);
            const ssize_t n = ::sendfile(mSocketFd, mFileFd, &position,
                                         static_cast<size_t>(kTurnLimit - turn));
            if (n > 0) {
                mOffset += n;
                mSent += n;
                turn += n;
                continue;
            }
            if (n == 0) {
                atEnd = true;
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = errno;
                if (error == EPIPE)
                    guard.NoteBrokenPipe();
            }
            break;
        }
    }
    if (error) {
        // A file system or file kind that cannot be sent this way says so
        // before any byte went: the caller can read the file instead.
        if ((error == EINVAL || error == ESPIPE || error == ENOSYS || error == EOPNOTSUPP) && mSent == 0)
            Fail(TcpSocket::NotPossibleNow, error, false);
        else if (IsConnectionError(error))
            Fail(TcpSocket::PeerClosed, error, false);
        else
            Fail(error, error, true);
        return;
    }
    QPointer<FileSender> alive(this);
    if (turn > 0) {
        struct stat info {};
        const qint64 size = ::fstat(mFileFd, &info) == 0 ? qint64(info.st_size) : mOffset;
        if (auto handler = OnSendProgress)
            handler(this, mSent, qMax<qint64>(0, size - mOffset));
        if (!alive || !IsSending())
            return;
    }
    if (atEnd) {
        Stop();
        if (auto handler = OnSendComplete)
            handler(this, true);
    }
}
