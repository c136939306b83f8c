#pragma once

#include <QByteArray>
#include <QObject>
#include <functional>

class QSocketNotifier;
class QTimer;

// Sends bytes on a connected socket descriptor of its own from the event
// loop: what the system does not take at once is queued, and a notifier
// sends it as the connection takes more. It serves a connection that Qt has
// let go of (Qt closes its descriptor when the peer ends its data, although
// the peer may still be reading).
//
// The writer owns the descriptor. Close sends what is queued, then closes
// it; Abort ends the connection at once with a reset. Either way the writer
// deletes itself and reports nothing more.
class DescriptorWriter : public QObject
{
    Q_OBJECT
public:
    explicit DescriptorWriter(int descriptor, QObject *parent = nullptr);
    ~DescriptorWriter() override;

    // Queues the bytes and sends what the system takes now.
    void Write(const QByteArray &data);
    qint64 BytesToWrite() const { return mQueue.size(); }
    // The connection's descriptor, for a file sent on it by the system while
    // nothing is queued here; -1 once the writer failed.
    int Descriptor() const { return mDescriptor; }
    // False once the connection failed or the writer was closed.
    bool IsOpen() const { return mDescriptor >= 0 && !mClosing; }

    // Sends what is queued, then closes; one whose peer takes nothing for
    // lingerMs is reset (so is the oldest of too many that linger at once).
    void Close(int lingerMs);
    void Abort();

    // Bytes sent by one attempt, and bytes still queued.
    std::function<void(qint64 sent, qint64 left)> OnSendProgress;
    // The connection failed (the peer reset it or is gone); reported in a
    // turn of its own. The writer is closed by then.
    std::function<void()> OnFailed;

private:
    void Send();
    void Fail();
    void Finish(bool reset);

    int mDescriptor = -1;
    QByteArray mQueue;
    QSocketNotifier *mNotifier = nullptr;
    bool mClosing = false;
};
