// Files sent with the kernel's copy over real loopback connections: the bytes
// from an offset to the end, the notifications in order, and a connection
// that goes away mid-file ending in exactly one error (and not in SIGPIPE).
#include "platform/FileSender.h"
#include "platform/TcpSocket.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QtTest>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray RandomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// A connected loopback pair: the server's end sends, the client's end reads.
struct Pair
{
    QTcpServer listener;
    QTcpSocket client;
    QTcpSocket *server = nullptr;

    bool Open()
    {
        if (!listener.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!client.waitForConnected(5000) || !listener.waitForNewConnection(5000))
            return false;
        server = listener.nextPendingConnection();
        return server != nullptr;
    }
};

// What a sender reported.
struct Record
{
    int completes = 0;
    int errors = 0;
    qint64 error = 0;
    qint64 lastSent = -1;
    qint64 lastLeft = -1;
    bool sentShrank = false;

    void Watch(FileSender &sender)
    {
        sender.OnSendProgress = [this](FileSender *, qint64 sent, qint64 left) {
            sentShrank = sentShrank || sent < lastSent;
            lastSent = sent;
            lastLeft = left;
            return false;
        };
        sender.OnSendComplete = [this](FileSender *, bool) { ++completes; };
        sender.OnError = [this](FileSender *, qint64 code) {
            ++errors;
            error = code;
        };
    }
};

bool SigpipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

enum class Loss { PeerReset, PeerHalfClosed, OwnSendingSideShut, FileNotSendable };

} // namespace

Q_DECLARE_METATYPE(Loss)

class FileSenderTest : public QObject
{
    Q_OBJECT
private slots:
    void sendsFromOffsetToEnd_data();
    void sendsFromOffsetToEnd();
    void connectionLostMidFileIsOneError_data();
    void connectionLostMidFileIsOneError();
    void refusesWhileQtHoldsBytes();
};

void FileSenderTest::sendsFromOffsetToEnd_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::newRow("empty file") << qint64(0) << qint64(0);
    QTest::newRow("one byte") << qint64(1) << qint64(0);
    QTest::newRow("offset at the end") << qint64(4096) << qint64(4096);
    QTest::newRow("more than the socket holds") << qint64(20 << 20) << qint64(0);
    // Several turns, from an odd offset.
    QTest::newRow("from an offset, many turns") << qint64(13 << 20) << qint64((5 << 20) + 3);
}

void FileSenderTest::sendsFromOffsetToEnd()
{
    QFETCH(qint64, size);
    QFETCH(qint64, offset);
    const QByteArray bytes = RandomBytes(size);
    QTemporaryFile file;
    QVERIFY(file.open());
    QCOMPARE(file.write(bytes), size);
    QVERIFY(file.flush());
    // The sender does not move the file's own position.
    QVERIFY(file.seek(1 < size ? 1 : 0));
    const qint64 positionBefore = file.pos();

    Pair pair;
    QVERIFY(pair.Open());
    QByteArray received;
    connect(&pair.client, &QTcpSocket::readyRead, &pair.client, [&] { received += pair.client.readAll(); });

    FileSender sender;
    Record record;
    record.Watch(sender);
    QVERIFY(sender.Start(pair.server, file.handle(), offset));
    // Nothing is sent or reported from inside Start.
    QCOMPARE(record.lastSent, qint64(-1));
    QTRY_VERIFY_WITH_TIMEOUT(record.completes > 0 || record.errors > 0, 30000);
    QCOMPARE(record.errors, 0);
    QCOMPARE(record.completes, 1);
    QVERIFY(!sender.IsSending());
    QCOMPARE(sender.Sent(), size - offset);
    QVERIFY(!record.sentShrank);
    if (size > offset) {
        QCOMPARE(record.lastSent, size - offset);
        QCOMPARE(record.lastLeft, qint64(0));
    }
    QCOMPARE(file.pos(), positionBefore);

    // Qt's socket is still whole: it closes in order once the file is out.
    pair.server->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(pair.client.state() == QAbstractSocket::UnconnectedState
                                 || received.size() == size - offset,
                             30000);
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), size - offset, 30000);
    QVERIFY(received == bytes.mid(offset));
    QCOMPARE(record.completes, 1);
}

void FileSenderTest::connectionLostMidFileIsOneError_data()
{
    QTest::addColumn<Loss>("loss");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("peer resets") << Loss::PeerReset << qint64(TcpSocket::PeerClosed);
    // Qt's read notifier sees the end first and closes the descriptor.
    QTest::newRow("peer ends its side") << Loss::PeerHalfClosed << qint64(TcpSocket::PeerClosed);
    // The send fails with EPIPE (raising SIGPIPE but for the guard).
    QTest::newRow("own sending side shut") << Loss::OwnSendingSideShut << qint64(TcpSocket::PeerClosed);
    // A pipe cannot be sent by the kernel's copy: the caller reads it instead.
    QTest::newRow("file kind not sendable") << Loss::FileNotSendable << qint64(TcpSocket::NotPossibleNow);
}

void FileSenderTest::connectionLostMidFileIsOneError()
{
    QFETCH(Loss, loss);
    QFETCH(qint64, expected);
    // Far more than the loopback buffers hold, without writing it: sparse.
    QTemporaryFile file;
    QVERIFY(file.open());
    QVERIFY(file.resize(qint64(1) << 30));
    int fileFd = file.handle();
    int pipeFds[2] = {-1, -1};
    if (loss == Loss::FileNotSendable) {
        QVERIFY(::pipe(pipeFds) == 0);
        QVERIFY(::write(pipeFds[1], "abc", 3) == 3);
        fileFd = pipeFds[0];
    }

    Pair pair;
    QVERIFY(pair.Open());
    FileSender sender;
    Record record;
    record.Watch(sender);
    QVERIFY(sender.Start(pair.server, fileFd, 0));
    if (loss != Loss::FileNotSendable) {
        // The client reads nothing, so the buffers fill and the sender waits.
        QTRY_VERIFY_WITH_TIMEOUT(record.lastSent > 0, 10000);
        QVERIFY(sender.IsSending());
    }
    switch (loss) {
    case Loss::PeerReset: {
        const linger hard{1, 0};
        QVERIFY(::setsockopt(int(pair.client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) == 0);
        pair.client.abort();
        break;
    }
    case Loss::PeerHalfClosed:
        QVERIFY(::shutdown(int(pair.client.socketDescriptor()), SHUT_WR) == 0);
        break;
    case Loss::OwnSendingSideShut:
        QVERIFY(::shutdown(int(pair.server->socketDescriptor()), SHUT_WR) == 0);
        break;
    case Loss::FileNotSendable:
        break;
    }
    QTRY_COMPARE_WITH_TIMEOUT(record.errors, 1, 10000);
    QCOMPARE(record.error, expected);
    QCOMPARE(sender.LastErrorCode(), expected);
    QVERIFY(!sender.FileFailed());
    QVERIFY(!sender.IsSending());
    // The sender must not fire again on a descriptor it let go of.
    QTest::qWait(200);
    QCOMPARE(record.errors, 1);
    QCOMPARE(record.completes, 0);
    QVERIFY(!SigpipePending());
    for (int fd : pipeFds) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Bytes Qt still has to write would end up after the file's first bytes.
void FileSenderTest::refusesWhileQtHoldsBytes()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    Pair pair;
    QVERIFY(pair.Open());
    // More than the system takes at once, so that Qt keeps a queue.
    pair.server->write(QByteArray(64 << 20, 'x'));
    QVERIFY(pair.server->bytesToWrite() > 0);
    FileSender sender;
    Record record;
    record.Watch(sender);
    QVERIFY(!sender.Start(pair.server, file.handle(), 0));
    QVERIFY(!sender.IsSending());
    QTest::qWait(50);
    QCOMPARE(record.errors + record.completes, 0);
}

QTEST_GUILESS_MAIN(FileSenderTest)
#include "tst_filesender.moc"
