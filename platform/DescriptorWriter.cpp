#include "platform/DescriptorWriter.h"

#include "platform/Lingering.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

DescriptorWriter::DescriptorWriter(int descriptor, QObject *parent)
    : QObject(parent), mDescriptor(descriptor)
{
    mNotifier = new QSocketNotifier(descriptor, QSocketNotifier::Write, this);
    mNotifier->setEnabled(false);
    connect(mNotifier, &QSocketNotifier::activated, this, &DescriptorWriter::Send);
}

DescriptorWriter::~DescriptorWriter()
{
    // The notifier must not watch a number that is closed and may be reused.
    delete mNotifier;
    mNotifier = nullptr;
    if (mDescriptor >= 0)
        ::close(mDescriptor);
}

void DescriptorWriter::Write(const QByteArray &data)
{
    if (!IsOpen() || data.isEmpty())
        return;
    mQueue += data;
    Send();
}

void DescriptorWriter::Send()
{
    if (mDescriptor < 0)
        return;
    qint64 sent = 0;
    while (sent < mQueue.size()) {
        // A peer that is gone must fail the send, not raise SIGPIPE, which
        // would end the program.
        const ssize_t n = ::send(mDescriptor, mQueue.constData() + sent, size_t(mQueue.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail();
            return;
        }
        break;
    }
    mQueue.remove(0, sent);
    mNotifier->setEnabled(!mQueue.isEmpty());
    if (mClosing) {
        if (mQueue.isEmpty())
            Finish(false);
        return;
    }
    if (sent > 0 && OnSendProgress)
        OnSendProgress(sent, mQueue.size());
}

void DescriptorWriter::Fail()
{
    mNotifier->setEnabled(false);
    ::close(mDescriptor);
    mDescriptor = -1;
    mQueue.clear();
    if (mClosing) {
        deleteLater();
        return;
    }
    QTimer::singleShot(0, this, [this] {
        if (auto handler = OnFailed)
            handler();
    });
}

void DescriptorWriter::Close(int lingerMs)
{
    if (mClosing)
        return;
    mClosing = true;
    OnSendProgress = nullptr;
    OnFailed = nullptr;
    // It outlives its owner until the queue is sent.
    setParent(nullptr);
    if (mDescriptor < 0 || mQueue.isEmpty()) {
        Finish(false);
        return;
    }
    Lingering::Add(this, lingerMs, [this] { Finish(true); });
}

void DescriptorWriter::Abort()
{
    mClosing = true;
    OnSendProgress = nullptr;
    OnFailed = nullptr;
    setParent(nullptr);
    Finish(true);
}

// The writer holds the last descriptor of the connection: closing it sends
// the end of the data after what the system still holds, or, with reset, a
// reset in place of both.
void DescriptorWriter::Finish(bool reset)
{
    mNotifier->setEnabled(false);
    if (mDescriptor >= 0) {
        if (reset) {
            const linger now = {1, 0};
            ::setsockopt(mDescriptor, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        ::close(mDescriptor);
        mDescriptor = -1;
    }
    deleteLater();
}
