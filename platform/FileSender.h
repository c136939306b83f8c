#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QAbstractSocket;
class QSocketNotifier;

// Sends a file on a connected TCP socket with sendfile(2): the system copies
// the bytes from the file to the socket, and they never pass through the
// program's memory. It runs on the event loop: the socket's descriptor is
// nonblocking, a notifier wakes it when the socket can take more, and one
// turn sends at most kTurnLimit bytes so that other connections get theirs.
//
// Qt's socket keeps the descriptor. While a file is being sent nothing else
// may be written through the Qt socket (its bytes would land in the middle of
// the file's), and its own write queue must be empty when sending starts. Qt
// goes on watching the descriptor for reading, so it still notices the peer's
// close; the sender stops as soon as the Qt socket leaves the connected state,
// before Qt closes the descriptor.
//
// Notifications have the shape of TcpSocket's: progress after each turn
// (bytes sent so far, bytes of the file still to send), completion once the
// end of the file was handed to the system, or one error. Error numbers are
// TcpSocket's: PeerClosed when the peer reset or closed the connection,
// NotPossibleNow when the file cannot be sent this way (the caller falls back
// to reading it), otherwise the system's error number, with its reason in
// ErrorText(); FileFailed() tells a failure to read the file from one of the
// connection.
class FileSender : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kTurnLimit = 4 * 1024 * 1024;

    explicit FileSender(QObject *parent = nullptr);
    ~FileSender() override;

    // Starts sending the file open on fileDescriptor from offset up to its
    // end; the file's own position is left alone. The file stays the
    // caller's and must stay open until the sender stops. False, with
    // nothing started and nothing notified, when the socket is not
    // connected or still holds bytes of its own to write.
    bool Start(QAbstractSocket *socket, int fileDescriptor, qint64 offset);
    // The same on a connected socket descriptor that no Qt socket holds (a
    // connection Qt has let go of after the peer ended its data); its owner
    // stops the sender before it closes the descriptor.
    bool Start(int socketDescriptor, int fileDescriptor, qint64 offset);
    // Goes on sending, from where it stands, on another descriptor of the
    // same connection that no Qt socket holds: the Qt socket is about to let
    // go of its own. False when nothing is being sent.
    bool MoveTo(int socketDescriptor);
    // Stops at once; no notification follows.
    void Stop();
    bool IsSending() const { return mNotifier != nullptr; }
    qint64 Sent() const { return mSent; }
    qint64 LastErrorCode() const { return mLastError; }
    QString ErrorText() const { return mErrorText; }
    bool FileFailed() const { return mFileFailed; }

    std::function<bool(FileSender *, qint64 sent, qint64 left)> OnSendProgress;
    std::function<void(FileSender *, bool)> OnSendComplete;
    std::function<void(FileSender *, qint64 error)> OnError;

private:
    void SendTurn();
    void Fail(qint64 code, int systemError, bool fileFailed);
    void OnSocketStateChanged(int state);
    void Watch(int socketDescriptor);

    QPointer<QAbstractSocket> mSocket;
    // The descriptor is the Qt socket's (not one of the owner's own).
    bool mHeldByQt = false;
    QSocketNotifier *mNotifier = nullptr;
    int mSocketFd = -1;
    int mFileFd = -1;
    qint64 mOffset = 0;
    qint64 mSent = 0;
    qint64 mLastError = 0;
    QString mErrorText;
    bool mFileFailed = false;
};
