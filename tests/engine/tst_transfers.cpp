// Downloads and uploads over real loopback data connections: replies and
// bytes of RETR, STOR, APPE and STOU, restart offsets, streaming with a
// bounded queue, and transfers cut short by the client.
#include "common/HostConditions.h"
#include "common/SessionFixture.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QtTest>
#include <unistd.h>

namespace {

const QByteArray kTen = "0123456789";
const QByteArray kNoData = "503 You must use PASV or PORT to open the data connection before using this command.";

QByteArray RandomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A listening pool with one account rooted in a temporary folder, and one
// logged-in control connection.
class Session
{
public:
    explicit Session(bool allowWrite = true, qint64 timeOutPeriod = 0)
    {
        listener.timeOutPeriod = timeOutPeriod;
        listener.configure = [allowWrite, this](FTP::Server *s) {
            s->AllowWrite = allowWrite;
            s->TransferProgress = [this](FTP::Server *, qint64 sent, qint64 left) {
                largestSent = qMax(largestSent, sent);
                largestQueue = qMax(largestQueue, left);
                return false;
            };
        };
        listener.AddAccount("u", "p", root.path());
        const quint16 port = listener.Start();
        client.Connect(port);
        client.Greeting();
        loggedIn = client.Login("u", "p");
    }

    QString Path(const QString &name) const { return root.path() + '/' + name; }

    // PASV, then the data connection to the announced port.
    bool OpenPassive()
    {
        const quint16 port = PasvPort(client.Command("PASV"));
        data.connectToHost(QHostAddress::LocalHost, port);
        return port && data.waitForConnected(5000);
    }

    // PORT to a port of our own; the server connects when a command needs it.
    bool OpenActive()
    {
        if (!activeListener.isListening() && !activeListener.listen(QHostAddress::LocalHost))
            return false;
        const quint16 p = activeListener.serverPort();
        return client.Command("PORT 127,0,0,1," + QByteArray::number(p / 256) + ',' + QByteArray::number(p % 256))
            .startsWith("200");
    }

    // The data connection the server made after PORT.
    QTcpSocket *Accepted()
    {
        if (!QTest::qWaitFor([this] { return activeListener.hasPendingConnections(); }, 5000))
            return nullptr;
        return activeListener.nextPendingConnection();
    }

    bool Open(bool active) { return active ? OpenActive() : OpenPassive(); }
    QTcpSocket *DataSocket(bool active) { return active ? Accepted() : &data; }

    // Sends the bytes on the data connection and closes it.
    static void Upload(QTcpSocket *socket, const QByteArray &bytes)
    {
        socket->write(bytes);
        QVERIFY(QTest::qWaitFor([socket] { return socket->bytesToWrite() == 0; }, 30000));
        socket->disconnectFromHost();
    }

    QTemporaryDir root;
    TestListener listener;
    ControlClient client;
    QTcpSocket data;
    QTcpServer activeListener;
    bool loggedIn = false;
    qint64 largestQueue = 0;
    qint64 largestSent = 0;
};

} // namespace

class TestTransfers : public QObject
{
    Q_OBJECT
private slots:
    void retrieve_data();
    void retrieve();
    void restartAppliesToNextTransferOnly_data();
    void restartAppliesToNextTransferOnly();
    void transferRefused_data();
    void transferRefused();
    void store_data();
    void store();
    void storeUnique();
    void storeWithoutWritePermission_data();
    void storeWithoutWritePermission();
    void largeFilesStreamWithBoundedQueue();
    void uploadIsWrittenAsItArrives();
    void clientClosesDataMidDownload();
    void sessionClosesMidUpload();
    void commandsWaitForUpload();
    void linesHeldBehindDownloadAreBounded();
    void uploadDataKeepsSessionFromIdling();
    void dataSentBeforeUploadIsHeldBack();
    void earlierDataConnectionStaysOutOfUpload();
    void transferOutlivesClientsEndOfData_data();
    void transferOutlivesClientsEndOfData();
    void clientThatEndedItsDataIsStillTimedOut();
};

void TestTransfers::retrieve_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("passive") << false << QByteArray() << kTen;
    QTest::newRow("active") << true << QByteArray() << kTen;
    QTest::newRow("rest 4") << false << QByteArray("4") << QByteArray("456789");
    QTest::newRow("rest 0") << false << QByteArray("0") << kTen;
    QTest::newRow("rest at end") << false << QByteArray("10") << QByteArray();
    QTest::newRow("active rest 9") << true << QByteArray("9") << QByteArray("9");
}

// The file, from the restart offset, then exactly one 226 and the data
// connection closed.
void TestTransfers::retrieve()
{
    QFETCH(bool, active);
    QFETCH(QByteArray, rest);
    QFETCH(QByteArray, expected);
    Session s;
    QVERIFY(s.loggedIn);
    WriteFile(s.Path("f.bin"), kTen);
    QVERIFY(s.Open(active));
    if (!rest.isEmpty())
        QVERIFY(s.client.Command("REST " + rest).startsWith("350"));
    QCOMPARE(s.client.Command("RETR f.bin"), QByteArray("150 Command acknowledged; about to open the data connection."));
    QTcpSocket *data = s.DataSocket(active);
    QVERIFY(data);
    QCOMPARE(ReadAllUntilClosed(*data), expected);
    QCOMPARE(s.client.ReadReply(), QByteArray("226 The service has closed the data connection."));
    QVERIFY(s.client.Silent(500));
}

void TestTransfers::restartAppliesToNextTransferOnly_data()
{
    QTest::addColumn<QByteArray>("first");      // lines; the last one is the command that meets the REST
    QTest::addColumn<QByteArray>("firstReply"); // that command's reply
    QTest::addColumn<QByteArray>("firstData");  // what its download sent, when it had one
    QTest::addColumn<QByteArray>("then");       // a plain RETR or APPE of f.bin
    QTest::addColumn<QByteArray>("content");    // what it sends, or the file after it

    const QByteArray ok = "150 Command acknowledged; about to open the data connection.";
    const QByteArray noConnection = "425 The service was unable to open the data connection.";
    const QByteArray retr = "RETR f.bin";
    const QByteArray appe = "APPE f.bin";
    const QByteArray appended = kTen + "abcde";
    // "<open>": PASV and the data connection; "<refused>": PORT to a port
    // where nothing listens, sent with the next line in one write;
    // "<unmet>": PASV with a short wait and nobody connecting.
    QTest::newRow("RETR takes it") << QByteArray("<open>\nREST 6\nRETR f.bin") << ok << QByteArray("6789") << retr
                                   << kTen;
    QTest::newRow("kept across PASV and TYPE") << QByteArray("REST 6\nTYPE I\n<open>\nRETR f.bin") << ok
                                               << QByteArray("6789") << retr << kTen;
    QTest::newRow("kept across a listing") << QByteArray("REST 6\n<open>\nLIST\n<open>\nRETR f.bin") << ok
                                           << QByteArray("6789") << retr << kTen;
    QTest::newRow("RETR 425, PORT refused") << QByteArray("REST 4\n<refused>\nRETR f.bin") << noConnection
                                            << QByteArray() << retr << kTen;
    QTest::newRow("RETR 425, PASV unmet") << QByteArray("REST 4\n<unmet>\nRETR f.bin") << noConnection
                                          << QByteArray() << retr << kTen;
    QTest::newRow("RETR 503") << QByteArray("REST 4\nRETR f.bin") << kNoData << QByteArray() << retr << kTen;
    QTest::newRow("RETR of a missing file") << QByteArray("REST 4\n<open>\nRETR none.bin")
                                            << QByteArray("550 Name not recognized.") << QByteArray() << retr
                                            << kTen;
    QTest::newRow("RETR past the end") << QByteArray("REST 11\n<open>\nRETR f.bin")
                                       << QByteArray("554 Requested action not taken: invalid REST parameter.")
                                       << QByteArray() << retr << kTen;
    QTest::newRow("APPE 425, PORT refused") << QByteArray("REST 4\n<refused>\nAPPE f.bin") << noConnection
                                            << QByteArray() << appe << appended;
    QTest::newRow("STOR of a taken name") << QByteArray("REST 4\n<open>\nSTOR f.bin")
                                          << QByteArray("553 Filename taken.") << QByteArray() << appe << appended;
    QTest::newRow("STOU ignores it") << QByteArray("REST 4\n<open>\nSTOU") << QByteArray("150") << QByteArray()
                                     << appe << appended;
}

// A REST offset belongs to the one transfer command after it, whatever that
// command's outcome: a later plain RETR sends the whole file, and a later
// plain APPE adds at the end, both from byte 0 of what the client meant.
void TestTransfers::restartAppliesToNextTransferOnly()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, firstReply);
    QFETCH(QByteArray, firstData);
    QFETCH(QByteArray, then);
    QFETCH(QByteArray, content);
    Session s;
    QVERIFY(s.loggedIn);
    WriteFile(s.Path("f.bin"), kTen);
    QByteArray reply;
    QByteArray lead;
    for (const QByteArray &line : first.split('\n')) {
        if (line == "<open>") {
            s.data.abort();
            QVERIFY(s.OpenPassive());
        } else if (line == "<refused>") {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            const quint16 p = closed.serverPort();
            closed.close();
            lead = "PORT 127,0,0,1," + QByteArray::number(p / 256) + ',' + QByteArray::number(p % 256) + "\r\n";
        } else if (line == "<unmet>") {
            s.listener.ConnectedSession()->DataWaitPeriod = 300;
            QVERIFY(PasvPort(s.client.Command("PASV")));
        } else if (!lead.isEmpty()) {
            s.client.Send(lead + line + "\r\n");
            QVERIFY(s.client.ReadReply().startsWith("200"));
            reply = s.client.ReadReply();
            lead.clear();
        } else {
            reply = s.client.Command(line);
            // A listing on the way runs to its end.
            if (line == "LIST" && reply.startsWith("1")) {
                ReadAllUntilClosed(s.data);
                QVERIFY(s.client.ReadReply().startsWith("226"));
            }
        }
    }
    QVERIFY2(reply.startsWith(firstReply), reply);
    if (reply.startsWith("1")) {
        if (first.endsWith("STOU"))
            Session::Upload(&s.data, "u");
        else
            QCOMPARE(ReadAllUntilClosed(s.data), firstData);
        QVERIFY(s.client.ReadReply().startsWith("226"));
    }
    QVERIFY(s.client.Silent(300));

    s.data.abort();
    QVERIFY(s.OpenPassive());
    QCOMPARE(s.client.Command(then), QByteArray("150 Command acknowledged; about to open the data connection."));
    if (then.startsWith("RETR")) {
        QCOMPARE(ReadAllUntilClosed(s.data), content);
        QVERIFY(s.client.ReadReply().startsWith("226"));
    } else {
        Session::Upload(&s.data, "abcde");
        QCOMPARE(s.client.ReadReply(), QByteArray("226 Upload complete"));
        QCOMPARE(ReadFile(s.Path("f.bin")), content);
    }
}

void TestTransfers::transferRefused_data()
{
    QTest::addColumn<bool>("withData");
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("no data connection") << false << QByteArray("RETR f.bin") << kNoData;
    QTest::newRow("missing") << true << QByteArray("RETR nothing.bin") << QByteArray("550 Name not recognized.");
    QTest::newRow("folder") << true << QByteArray("RETR sub") << QByteArray("550 That's a directory.");
    QTest::newRow("rest past end") << true << QByteArray("REST 11\nRETR f.bin")
                                   << QByteArray("554 Requested action not taken: invalid REST parameter.");
    // A failure the host reports for a reason that lasts is answered 550 with
    // that reason, never 4xx (a client told to try later sends the same
    // command without end) nor 500.
    const QByteArray denied = "Permission denied";
    QTest::newRow("unreadable") << true << QByteArray("RETR locked.bin") << "550 Error opening file: " + denied;
    QTest::newRow("STOR into a locked folder") << true << QByteArray("STOR ro/f.bin")
                                               << "550 Error creating file: " + denied;
    QTest::newRow("APPE of an unwritable file") << true << QByteArray("APPE locked.bin")
                                                << "550 Error opening file: " + denied;
    QTest::newRow("STOU in a locked folder") << true << QByteArray("CWD ro\nSTOU")
                                             << "550 Error creating temporary file: " + denied;
    // A loop of links leads nowhere, as the link rules have it.
    QTest::newRow("STOR through a link loop") << true << QByteArray("STOR loop")
                                              << QByteArray("550 Permission denied.");
    QTest::newRow("APPE through a link loop") << true << QByteArray("APPE loop/f.bin")
                                              << QByteArray("550 Permission denied.");
    // A name the server never makes is refused as a name, not as a failure
    // of the server (500), which clients take for a command it lacks.
    const QByteArray unknownName = "553 Name not recognized.";
    QTest::newRow("STOR of a backslash name") << true << QByteArray("STOR a\\b.bin") << unknownName;
    QTest::newRow("APPE of a backslash name") << true << QByteArray("APPE sub/a\\b.bin") << unknownName;
    QTest::newRow("STOR above the root") << true << QByteArray("STOR ../outside.bin") << unknownName;
    QTest::newRow("APPE above the root") << true << QByteArray("APPE sub/../../outside.bin") << unknownName;
}

// Refusals come alone: no 150 before them and nothing after, and nothing
// is written.
void TestTransfers::transferRefused()
{
    QFETCH(bool, withData);
    QFETCH(QByteArray, commands);
    QFETCH(QByteArray, reply);
    Session s;
    WriteFile(s.Path("f.bin"), kTen);
    QVERIFY(QDir(s.root.path()).mkdir("sub"));
    WriteFile(s.Path("locked.bin"), kTen);
    QVERIFY(QFile::setPermissions(s.Path("locked.bin"), QFileDevice::Permissions()));
    QVERIFY(QDir(s.root.path()).mkdir("ro"));
    QVERIFY(QFile::setPermissions(s.Path("ro"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QCOMPARE(::symlink("loop2", QFile::encodeName(s.Path("loop")).constData()), 0);
    QCOMPARE(::symlink("loop", QFile::encodeName(s.Path("loop2")).constData()), 0);
    if (withData)
        QVERIFY(s.OpenPassive());
    QByteArray last;
    for (const QByteArray &command : commands.split('\n'))
        last = s.client.Command(command);
    QCOMPARE(last, reply);
    QVERIFY(s.client.Silent(500));
    const QStringList made = {"f.bin", "locked.bin", "loop", "loop2", "ro", "sub"};
    QCOMPARE(QDir(s.root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name), made);
    QCOMPARE(QDir(s.Path("sub")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!QFileInfo::exists(s.Path("../outside.bin")));
    QCOMPARE(QDir(s.Path("ro")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(QFile::setPermissions(s.Path("locked.bin"), QFileDevice::ReadOwner));
    QCOMPARE(ReadFile(s.Path("locked.bin")), kTen);
}

void TestTransfers::store_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<QByteArray>("existing"); // "<none>" when the file is missing
    QTest::addColumn<QByteArray>("commands");  // the last one is the transfer
    QTest::addColumn<QByteArray>("upload");
    QTest::addColumn<QByteArray>("firstReply");
    QTest::addColumn<QByteArray>("content");

    const QByteArray none = "<none>";
    const QByteArray ok = "150 Command acknowledged; about to open the data connection.";
    const QByteArray five = "abcde";
    QTest::newRow("STOR new") << false << none << QByteArray("STOR f.bin") << QByteArray("xyz") << ok
                              << QByteArray("xyz");
    QTest::newRow("STOR new, active") << true << none << QByteArray("STOR f.bin") << QByteArray("xyz") << ok
                                      << QByteArray("xyz");
    QTest::newRow("STOR empty") << false << none << QByteArray("STOR f.bin") << QByteArray() << ok << QByteArray();
    QTest::newRow("STOR taken") << false << kTen << QByteArray("STOR f.bin") << five
                                << QByteArray("553 Filename taken.") << kTen;
    QTest::newRow("STOR after REST") << false << none << QByteArray("REST 4\nSTOR f.bin") << five << ok << five;
    QTest::newRow("APPE appends") << false << kTen << QByteArray("APPE f.bin") << five << ok << kTen + five;
    QTest::newRow("APPE REST 4") << false << kTen << QByteArray("REST 4\nAPPE f.bin") << five << ok
                                 << QByteArray("0123abcde9");
    QTest::newRow("APPE REST 10") << false << kTen << QByteArray("REST 10\nAPPE f.bin") << five << ok << kTen + five;
    QTest::newRow("APPE REST 11") << false << kTen << QByteArray("REST 11\nAPPE f.bin") << five
                                  << QByteArray("554 Requested action not taken: invalid REST parameter.") << kTen;
    QTest::newRow("APPE new after REST") << false << none << QByteArray("REST 4\nAPPE f.bin") << five << ok << five;
    QTest::newRow("APPE empty upload") << true << kTen << QByteArray("APPE f.bin") << QByteArray() << ok << kTen;
}

// An accepted upload answers 226 "Upload complete" once the client closed the
// data connection, with every byte in the file; a refused one leaves the file
// as it was and is the only reply.
void TestTransfers::store()
{
    QFETCH(bool, active);
    QFETCH(QByteArray, existing);
    QFETCH(QByteArray, commands);
    QFETCH(QByteArray, upload);
    QFETCH(QByteArray, firstReply);
    QFETCH(QByteArray, content);
    Session s;
    if (existing != "<none>")
        WriteFile(s.Path("f.bin"), existing);
    QVERIFY(s.Open(active));
    QByteArray reply;
    for (const QByteArray &command : commands.split('\n'))
        reply = s.client.Command(command);
    QCOMPARE(reply, firstReply);
    if (reply.startsWith("150")) {
        QTcpSocket *data = s.DataSocket(active);
        QVERIFY(data);
        Session::Upload(data, upload);
        QCOMPARE(s.client.ReadReply(), QByteArray("226 Upload complete"));
    }
    QVERIFY(s.client.Silent(400));
    QCOMPARE(ReadFile(s.Path("f.bin")), content);
}

// STOU answers with the name of a new file in the working folder, inside the
// root, and a second STOU never reuses it.
void TestTransfers::storeUnique()
{
    Session s;
    QByteArray names[2];
    for (int i = 0; i < 2; ++i) {
        s.data.abort();
        QVERIFY(s.OpenPassive());
        // A bare command line, without a blank or an argument; an argument
        // is no name to STOU, even one no upload may make.
        const QByteArray reply = s.client.Command(i == 0 ? QByteArray("STOU") : QByteArray("STOU ../a\\b"));
        QVERIFY2(reply.startsWith("150 "), reply);
        names[i] = reply.mid(4);
        Session::Upload(&s.data, "unique " + QByteArray::number(i));
        QCOMPARE(s.client.ReadReply(), QByteArray("226 Upload complete"));
        QCOMPARE(ReadFile(s.Path(QString::fromUtf8(names[i]))), "unique " + QByteArray::number(i));
    }
    QVERIFY(names[0] != names[1]);
    QCOMPARE(QDir(s.root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
}

void TestTransfers::storeWithoutWritePermission_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("STOR") << QByteArray("STOR f.bin");
    QTest::newRow("APPE") << QByteArray("APPE f.bin");
    QTest::newRow("STOU") << QByteArray("STOU");
}

// Write permission is checked before the data connection.
void TestTransfers::storeWithoutWritePermission()
{
    QFETCH(QByteArray, command);
    Session s(false);
    QCOMPARE(s.client.Command(command), QByteArray("550 Permission denied."));
    QVERIFY(!QFile::exists(s.Path("f.bin")));
    QCOMPARE(QDir(s.root.path()).entryList(QDir::Files).size(), 0);
}

// A file many times the size of the send queue goes both ways byte for byte,
// while no more than the queue bound (and one piece) waits on the data
// socket even though the client does not read for a while.
void TestTransfers::largeFilesStreamWithBoundedQueue()
{
    const qint64 size = 48 * 1024 * 1024 + 12345;
    const qint64 queueBound = 4 * 1024 * 1024 + 256 * 1024;
    const QByteArray bytes = RandomBytes(size);
    Session s;
    WriteFile(s.Path("big.bin"), bytes);

    QVERIFY(s.OpenPassive());
    s.data.setReadBufferSize(64 * 1024);
    QVERIFY(s.client.Command("RETR big.bin").startsWith("150"));
    // The server fills what the system and its queue hold, then waits.
    QTest::qWait(1000);
    QVERIFY2(s.largestSent > 0, "the download did not start");
    s.data.setReadBufferSize(0);
    const QByteArray received = ReadAllUntilClosed(s.data, 60000);
    QCOMPARE(received.size(), bytes.size());
    QVERIFY(received == bytes);
    QCOMPARE(s.client.ReadReply(), QByteArray("226 The service has closed the data connection."));
    QVERIFY2(s.largestQueue <= queueBound, QByteArray::number(s.largestQueue));

    s.data.abort();
    QVERIFY(s.OpenPassive());
    QVERIFY(s.client.Command("STOR copy.bin").startsWith("150"));
    Session::Upload(&s.data, bytes);
    QCOMPARE(s.client.ReadReply(30000), QByteArray("226 Upload complete"));
    QVERIFY(ReadFile(s.Path("copy.bin")) == bytes);
}

// What arrived is in the file before the client closes the data connection;
// 226 comes only after the close.
void TestTransfers::uploadIsWrittenAsItArrives()
{
    const QByteArray first = RandomBytes(3 * 1024 * 1024);
    const QByteArray rest = RandomBytes(1024 * 1024);
    Session s;
    QVERIFY(s.OpenPassive());
    QVERIFY(s.client.Command("STOR f.bin").startsWith("150"));
    s.data.write(first);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(s.Path("f.bin")).size(), first.size(), 10000);
    QVERIFY(s.client.Silent(400));
    Session::Upload(&s.data, rest);
    QCOMPARE(s.client.ReadReply(), QByteArray("226 Upload complete"));
    QVERIFY(ReadFile(s.Path("f.bin")) == first + rest);
}

// A download whose client goes away ends with 426, once, and the session
// serves the next command.
void TestTransfers::clientClosesDataMidDownload()
{
    Session s;
    WriteFile(s.Path("big.bin"), RandomBytes(32 * 1024 * 1024));
    QVERIFY(s.OpenPassive());
    QVERIFY(s.client.Command("RETR big.bin").startsWith("150"));
    QVERIFY(QTest::qWaitFor([&] { return s.data.bytesAvailable() > 0; }, 5000));
    s.data.abort();
    QCOMPARE(s.client.ReadReply(),
             QByteArray("426 The data connection has been closed and the transfer has been aborted."));
    QVERIFY(s.client.Silent(500));
    QCOMPARE(s.client.Command("NOOP"), QByteArray("200 Command successful."));
}

// A session whose client vanishes (a reset) during an upload never reports it
// complete; the file keeps what arrived, and the pool goes on serving.
void TestTransfers::sessionClosesMidUpload()
{
    const QByteArray part = RandomBytes(1024 * 1024);
    Session s;
    QVERIFY(s.OpenPassive());
    QVERIFY(s.client.Command("STOR f.bin").startsWith("150"));
    s.data.write(part);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(s.Path("f.bin")).size(), part.size(), 10000);
    ResetConnection(s.client.socket);
    QTRY_VERIFY(s.listener.log.contains("Remote host closed the connection."));
    QVERIFY(!s.listener.log.contains("226 Upload complete"));
    QCOMPARE(ReadFile(s.Path("f.bin")), part);

    ControlClient next(static_cast<quint16>(s.listener.listener.ListeningPort()));
    next.Greeting();
    QVERIFY(next.Login("u", "p"));
    QCOMPARE(next.Command("NOOP"), QByteArray("200 Command successful."));
}

// Commands sent during an upload wait for it: the upload completes
// untouched, its 226 comes first, and only then do the others run, in order
// (the data connection is used up by then).
void TestTransfers::commandsWaitForUpload()
{
    Session s;
    WriteFile(s.Path("other.bin"), kTen);
    QVERIFY(s.OpenPassive());
    QVERIFY(s.client.Command("STOR f.bin").startsWith("150"));
    s.data.write("abc");
    s.client.Send("RETR other.bin\r\nSTOR g.bin\r\nSIZE f.bin\r\n");
    QVERIFY(s.client.Silent());
    Session::Upload(&s.data, "def");
    QCOMPARE(s.client.ReadReply(), QByteArray("226 Upload complete"));
    QVERIFY(s.client.ReadReply().startsWith("503"));
    QVERIFY(s.client.ReadReply().startsWith("503"));
    QCOMPARE(s.client.ReadReply(), QByteArray("213 6"));
    QCOMPARE(ReadFile(s.Path("f.bin")), QByteArray("abcdef"));
    QVERIFY(!QFile::exists(s.Path("g.bin")));
}

// A client may pile up lines behind a download its receiver does not read:
// they wait in the network, not in the session, which holds no more than its
// receive limit of them; once the download is taken, every one is answered,
// in order, after its 226.
void TestTransfers::linesHeldBehindDownloadAreBounded()
{
    Session s;
    const QByteArray content = RandomBytes(32 * 1024 * 1024);
    WriteFile(s.Path("big.bin"), content);
    QVERIFY(s.OpenPassive());
    s.data.setReadBufferSize(64 * 1024); // read little: the download stays in progress
    QVERIFY(s.client.Command("RETR big.bin").startsWith("150"));
    const int count = 20000;
    s.client.Send(QByteArray("NOOP\r\n").repeated(count) + "PWD\r\n");
    QVERIFY(s.client.Silent());
    FTP::Server *session = s.listener.ConnectedSession();
    QVERIFY(session);
    QVERIFY(session->BytesAvailable() <= 4 * FTP::Server::kMaxLineLength);
    s.data.setReadBufferSize(0);
    QCOMPARE(ReadAllUntilClosed(s.data, 30000), content);
    QVERIFY(s.client.ReadReply().startsWith("226"));
    for (int i = 0; i < count; ++i)
        QCOMPARE(s.client.ReadReply(), QByteArray("200 Command successful."));
    QCOMPARE(s.client.ReadReply(), QByteArray("257 \"/\""));
}

// The idle period starts anew with every arrival of upload data: an upload
// that lasts several periods with no command is not cut off.
void TestTransfers::uploadDataKeepsSessionFromIdling()
{
    const int period = 600;
    Session s(true, period);
    QVERIFY(s.OpenPassive());
    QVERIFY(s.client.Command("STOR slow.bin").startsWith("150"));
    QByteArray sent;
    for (int i = 0; i < 8; ++i) {
        const QByteArray piece = "piece " + QByteArray::number(i) + '\n';
        s.data.write(piece);
        sent += piece;
        QVERIFY(s.client.Silent(period / 3));
    }
    Session::Upload(&s.data, QByteArray());
    QCOMPARE(s.client.ReadReply(), QByteArray("226 Upload complete"));
    QCOMPARE(ReadFile(s.Path("slow.bin")), sent);
}

// Bytes sent on a data connection before any upload command are not all taken
// into the session's memory: past a bound they stay in the network, and the
// client cannot send more. They all still belong to the upload that follows.
void TestTransfers::dataSentBeforeUploadIsHeldBack()
{
    const QByteArray bytes = RandomBytes(48 * 1024 * 1024);
    Session s;
    QVERIFY(s.OpenPassive());
    s.data.write(bytes);
    // Until the client has sent nothing more for a while.
    qint64 unsent = -1;
    for (int i = 0; i < 60 && s.data.bytesToWrite() != unsent; ++i) {
        unsent = s.data.bytesToWrite();
        QTest::qWait(300);
    }
    QVERIFY2(unsent > 0, "the session took every byte sent without an upload");

    QVERIFY(s.client.Command("STOR f.bin").startsWith("150"));
    Session::Upload(&s.data, QByteArray());
    QCOMPARE(s.client.ReadReply(30000), QByteArray("226 Upload complete"));
    QVERIFY(ReadFile(s.Path("f.bin")) == bytes);
}

// Bytes a client sent on a data connection that it then gave up (say, after
// a refused STOR) are not written into the upload of a later one.
void TestTransfers::earlierDataConnectionStaysOutOfUpload()
{
    Session s;
    QVERIFY(s.OpenPassive());
    s.data.write("stale");
    QVERIFY(QTest::qWaitFor([&] { return s.data.bytesToWrite() == 0; }, 5000));
    QCOMPARE(s.client.Command("NOOP"), QByteArray("200 Command successful."));
    s.data.disconnectFromHost();
    QCOMPARE(s.client.Command("NOOP"), QByteArray("200 Command successful."));

    s.data.abort();
    QVERIFY(s.OpenPassive());
    QVERIFY(s.client.Command("STOR f.bin").startsWith("150"));
    Session::Upload(&s.data, "fresh");
    QCOMPARE(s.client.ReadReply(), QByteArray("226 Upload complete"));
    QCOMPARE(ReadFile(s.Path("f.bin")), QByteArray("fresh"));
}

void TestTransfers::transferOutlivesClientsEndOfData_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("quit");
    QTest::newRow("download") << false << false;
    QTest::newRow("upload") << true << false;
    QTest::newRow("download, then QUIT") << false << true;
    QTest::newRow("upload, then QUIT") << true << true;
}

// A client that ends its data on the control connection right behind its
// transfer command still reads: the transfer runs to its end, its 226 comes,
// and only then does the session close. A QUIT sent right behind the
// transfer command waits for it too, and is answered after the 226.
void TestTransfers::transferOutlivesClientsEndOfData()
{
    QFETCH(bool, upload);
    QFETCH(bool, quit);
    const QByteArray bytes = RandomBytes(8 * 1024 * 1024 + 7);
    Session s;
    if (!upload)
        WriteFile(s.Path("big.bin"), bytes);
    QVERIFY(s.OpenPassive());
    s.client.Send(QByteArray(upload ? "STOR big.bin\r\n" : "RETR big.bin\r\n") + (quit ? "QUIT\r\n" : ""));
    EndSending(s.client.socket);
    QVERIFY(s.client.ReadReply().startsWith("150"));
    if (upload) {
        Session::Upload(&s.data, bytes);
        QCOMPARE(s.client.ReadReply(30000), QByteArray("226 Upload complete"));
        QVERIFY(ReadFile(s.Path("big.bin")) == bytes);
    } else {
        const QByteArray received = ReadAllUntilClosed(s.data, 30000);
        QCOMPARE(received.size(), bytes.size());
        QVERIFY(received == bytes);
        QCOMPARE(s.client.ReadReply(), QByteArray("226 The service has closed the data connection."));
    }
    if (quit)
        QCOMPARE(s.client.ReadReply(), QByteArray("221 Goodbye."));
    QVERIFY(s.client.WaitClosed());
    QTRY_COMPARE(s.listener.listener.ConnectedCount(), 0);
}

// Ending its data buys a client no time: one whose download stalls because it
// never reads is closed by the idle time-out like any other.
void TestTransfers::clientThatEndedItsDataIsStillTimedOut()
{
    Session s(true, 500);
    WriteFile(s.Path("big.bin"), RandomBytes(32 * 1024 * 1024));
    QVERIFY(s.OpenPassive());
    s.data.setReadBufferSize(64 * 1024);
    s.client.Send("RETR big.bin\r\n");
    EndSending(s.client.socket);
    QVERIFY(s.client.ReadReply().startsWith("150"));
    QCOMPARE(s.client.ReadReply(10000), QByteArray("421 Inactivity timeout."));
    QVERIFY(s.client.WaitClosed());
    QTRY_COMPARE(s.listener.listener.ConnectedCount(), 0);
}

// Permission bits do not bind root: the refusals need an ordinary user.
TEST_MAIN_FAR_FROM_UTC_AS_ORDINARY_USER(TestTransfers)
#include "tst_transfers.moc"
