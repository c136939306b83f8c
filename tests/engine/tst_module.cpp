// The module's free functions: default reply texts, the host-port form of
// PASV and PORT, socket error texts, and the folder containment test.

#include "ftp/Module.h"
#include "platform/Errors.h"
#include "platform/TcpSocket.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using FTP::NamedValues;

// Each private slot is a test. A slot ending in _data feeds the slot of the same name.
class TestModule : public QObject
{
    Q_OBJECT

private slots:
    void replyText_data();
    void replyText();
    void crlf();
    void formatHostPort_data();
    void formatHostPort();
    void parseHostPort_data();
    void parseHostPort();
    void socketErrorText_data();
    void socketErrorText();
    void socketErrorTextOfNothing();
    void isInsideFolder_data();
    void isInsideFolder();
    void nativePathOf();
};

void TestModule::replyText_data()
{
    QTest::addColumn<qint64>("code");
    QTest::addColumn<NamedValues>("values");
    QTest::addColumn<QByteArray>("text");

    // Each entry pairs a reply code with its expected default text. The last four codes have no
    // text of their own, including 201, which falls between known codes.
    static const struct {
        qint64 code;
        const char *text;
    } defaults[] = {
        {110, "Restart marker reply"},
        {125, "The data connection is already open; beginning transfer."},
        {150, "Command acknowledged; about to open the data connection."},
        {200, "Command successful."},
        {202, "Command not implemented: it is superfluous at this site."},
        {211, "System status, or system help reply."},
        {212, "Directory status."},
        {213, "File status."},
        {214, "Help message."},
        {215, "NAME system type."},
        {220, "The service is ready for new users."},
        {221, "The service is closing the control connection; this session will now end. Goodbye."},
        {225, "The data connection is open and no transfer is currently in progress."},
        {226, "The service has closed the data connection."},
        {228, "Entering long passive mode."},
        {229, "Extended passive mode entered."},
        {230, "User logged in successfully, proceed."},
        {250, "The requested file action was successful."},
        {257, "The requested directory action was successful."},
        {331, "Username received. Proceed by sending the password."},
        {332, "You need an account to log into this site."},
        {350, "The requested file action is pending and requires further information to complete."},
        {421, "The service is not available at this time; this session will now end. Goodbye."},
        {425, "The service was unable to open the data connection."},
        {426, "The data connection has been closed and the transfer has been aborted."},
        {450, "Requested file action not taken."},
        {451, "Requested action aborted. Local error in processing."},
        {452, "Requested action not taken."},
        {500, "Command not recognized."},
        {501, "Syntax error in parameters or arguments."},
        {502, "Command not implemented."},
        {503, "Bad sequence of commands."},
        {504, "Command not implemented for that parameter."},
        {521, "Supported address families are <af1, .., afn>"},
        {522, "Protocol not supported."},
        {530, "You are not logged in."},
        {532, "You need account for storing files."},
        {550, "Requested action not taken."},
        {551, "Requested action aborted. Page type unknown."},
        {552, "Requested file action aborted."},
        {553, "Requested action not taken."},
        {554, "Requested action not taken: invalid REST parameter."},
        {555, "Requested action not taken: type or stru mismatch."},
        {0, "Unknown."},
        {999, "Unknown."},
        {-1, "Unknown."},
        {201, "Unknown."},
    };
    // Each row is named after its code, formatted with %lld because the code is a qint64.
    for (const auto &d : defaults)
        QTest::addRow("%lld", d.code) << d.code << NamedValues() << QByteArray(d.text);

    // Code 120 fills in a number of minutes from the RETRYAFTER value, with 10 when none is given.
    QTest::newRow("120 default") << qint64(120) << NamedValues() << QByteArray("Service ready in 10 minutes.");
    QTest::newRow("120 given") << qint64(120) << NamedValues{{"RETRYAFTER", "5"}}
                               << QByteArray("Service ready in 5 minutes.");
    // When the same name appears twice, the later value is used: 7, not 5.
    QTest::newRow("120 later pair wins") << qint64(120) << NamedValues{{"RETRYAFTER", "5"}, {"RETRYAFTER", "7"}}
                                         << QByteArray("Service ready in 7 minutes.");
    QTest::newRow("120 other name ignored") << qint64(120) << NamedValues{{"IP", "5"}}
                                            << QByteArray("Service ready in 10 minutes.");
    // Without an IP value the text shows the placeholder in doubled angle brackets. With a value,
    // that value appears inside a single pair of brackets.
    QTest::newRow("227 default") << qint64(227) << NamedValues()
                                 << QByteArray("Entering passive mode <<h1,h2,h3,h4,p1,p2>>.");
    QTest::newRow("227 given") << qint64(227) << NamedValues{{"IP", "10,0,0,1,4,1"}}
                               << QByteArray("Entering passive mode <10,0,0,1,4,1>.");
    // Codes whose text has no placeholder ignore any values passed.
    QTest::newRow("values ignored elsewhere") << qint64(200) << NamedValues{{"IP", "x"}}
                                              << QByteArray("Command successful.");
}

void TestModule::replyText()
{
    QFETCH(qint64, code);
    QFETCH(NamedValues, values);
    QFETCH(QByteArray, text);
    QCOMPARE(FTP::ReplyText(code, values), text);
}

void TestModule::crlf()
{
    QCOMPARE(FTP::CRLF(), QByteArray("\r\n"));
}

void TestModule::formatHostPort_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<QByteArray>("hostPort");

    // The port is split into a high and a low byte. For example, 1025 = 4 × 256 + 1 gives "4,1",
    // and 65534 = 255 × 256 + 254 gives "255,254".
    QTest::newRow("1025") << QByteArray("192.168.1.5") << qint64(1025) << QByteArray("192,168,1,5,4,1");
    QTest::newRow("1024") << QByteArray("10.0.0.5") << qint64(1024) << QByteArray("10,0,0,5,4,0");
    QTest::newRow("65534") << QByteArray("127.0.0.1") << qint64(65534) << QByteArray("127,0,0,1,255,254");
    QTest::newRow("65535") << QByteArray("127.0.0.1") << qint64(65535) << QByteArray("127,0,0,1,255,255");
    QTest::newRow("255") << QByteArray("127.0.0.1") << qint64(255) << QByteArray("127,0,0,1,0,255");
    QTest::newRow("256") << QByteArray("127.0.0.1") << qint64(256) << QByteArray("127,0,0,1,1,0");
    QTest::newRow("0") << QByteArray("0.0.0.0") << qint64(0) << QByteArray("0,0,0,0,0,0");
    // The address is not validated: its dots simply become commas.
    QTest::newRow("fields taken unchecked") << QByteArray("a.b.c.d") << qint64(21) << QByteArray("a,b,c,d,0,21");
    QTest::newRow("negative keeps the sign") << QByteArray("1.2.3.4") << qint64(-1) << QByteArray("1,2,3,4,0,-1");
}

void TestModule::formatHostPort()
{
    QFETCH(QByteArray, address);
    QFETCH(qint64, port);
    QFETCH(QByteArray, hostPort);
    QCOMPARE(FTP::FormatHostPort(address, port), hostPort);
}

void TestModule::parseHostPort_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QByteArray>("parsed");

    QTest::newRow("plain") << QByteArray("10,0,0,1,4,1") << QByteArray("10.0.0.1:1025");
    // The two port fields combine as p1 × 256 + p2, so 7,138 gives 1792 + 138 = 1930. The result
    // is written as address:port.
    QTest::newRow("round") << QByteArray("(192,168,1,2,7,138)") << QByteArray("192.168.1.2:1930");
    // Round, angle, square and curly brackets are all accepted around the six fields, even when
    // nested.
    QTest::newRow("angle") << QByteArray("<10,0,0,1,4,1>") << QByteArray("10.0.0.1:1025");
    QTest::newRow("square") << QByteArray("[10,0,0,1,4,1]") << QByteArray("10.0.0.1:1025");
    QTest::newRow("curly") << QByteArray("{10,0,0,1,4,1}") << QByteArray("10.0.0.1:1025");
    QTest::newRow("nested") << QByteArray("((<10,0,0,1,0,21>))") << QByteArray("10.0.0.1:21");
    // When the argument holds more than one group of six numbers, the last group decides the
    // result.
    QTest::newRow("last field counts") << QByteArray("1,2,3,4,5,6 Mode (10,0,0,1,4,1)")
                                       << QByteArray("10.0.0.1:1025");
    QTest::newRow("highest") << QByteArray("127,0,0,1,255,255") << QByteArray("127.0.0.1:65535");
}

void TestModule::parseHostPort()
{
    QFETCH(QByteArray, argument);
    QFETCH(QByteArray, parsed);
    QCOMPARE(FTP::ParseHostPort(argument), parsed);
}

void TestModule::socketErrorText_data()
{
    QTest::addColumn<qint64>("code");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("text");

    // Each text is prefixed with "Socket error N: ". Codes 100 to 108 have fixed texts, except 101
    // and 104.
    QTest::newRow("100") << qint64(100) << false << QByteArray("Socket error 100: Could not create a socket!");
    QTest::newRow("102") << qint64(102) << false << QByteArray("Socket error 102: Disconnected.");
    QTest::newRow("102 connected") << qint64(102) << true << QByteArray("Socket error 102: Disconnected.");
    QTest::newRow("103") << qint64(103) << false << QByteArray("Socket error 103: Unable to contact host.");
    QTest::newRow("105") << qint64(105) << false << QByteArray("Socket error 105: That port number is already in use.");
    QTest::newRow("106") << qint64(106) << false << QByteArray("Socket error 106: You can't do that right now.");
    QTest::newRow("107") << qint64(107) << false << QByteArray("Socket error 107: Could not bind to port.");
    QTest::newRow("108") << qint64(108) << false << QByteArray("Socket error 108: Out of memory.");
    // A code without a text of its own gives "System error code." on a connected socket and
    // "Socket not connected." otherwise. Code 102 gives the same text in either state.
    QTest::newRow("5 connected") << qint64(5) << true << QByteArray("Socket error 5: System error code.");
    QTest::newRow("5 closed") << qint64(5) << false << QByteArray("Socket error 5: Socket not connected.");
    QTest::newRow("101 closed") << qint64(101) << false << QByteArray("Socket error 101: Socket not connected.");
    QTest::newRow("104 connected") << qint64(104) << true << QByteArray("Socket error 104: System error code.");
}

void TestModule::socketErrorText()
{
    QFETCH(qint64, code);
    QFETCH(bool, connected);
    QFETCH(QByteArray, text);

    QTcpServer peer;
    // The listening server gives the connected rows an endpoint on the local host to connect to.
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    // A socket whose last error the test sets.
    struct ErrorSocket : TcpSocket {
        using TcpSocket::SetLastErrorCode;
    } socket;
    if (connected) {
        socket.SetRemoteAddress(QStringLiteral("127.0.0.1"));
        socket.SetPort(peer.serverPort());
        socket.Connect();
        // The connection completes asynchronously, so the test polls until IsConnected is true.
        QTRY_VERIFY(socket.IsConnected());
    }
    // The code is set after connecting, so the text is built from this code together with the
    // current connection state.
    socket.SetLastErrorCode(code);
    QCOMPARE(FTP::SocketErrorText(&socket), text);
}

void TestModule::socketErrorTextOfNothing()
{
    // A null socket is rejected with NilObjectException instead of returning a text.
    QVERIFY_THROWS_EXCEPTION(NilObjectException, FTP::SocketErrorText(nullptr));
}

// Paths are relative to a scratch tree, "-" is no item at all and a path
// starting with "/" is taken as it is:
//   Pub/sub/file.txt, Pub2/x, pub/y (on a case-sensitive host), file.txt
void TestModule::isInsideFolder_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("inside");

    QTest::newRow("folder itself") << "Pub" << "Pub" << true;
    QTest::newRow("child") << "Pub/sub" << "Pub" << true;
    QTest::newRow("two levels below") << "Pub/sub/file.txt" << "Pub" << true;
    // The item need not exist: a missing file under Pub still counts as inside.
    QTest::newRow("missing item below") << "Pub/sub/new.txt" << "Pub" << true;
    QTest::newRow("folder with trailing slash") << "Pub/sub/file.txt" << "Pub/" << true;
    QTest::newRow("dot-dot staying inside") << "Pub/sub/../sub/file.txt" << "Pub" << true;
    // The folder's parent is not inside the folder.
    QTest::newRow("folder's parent") << "." << "Pub" << false;
    QTest::newRow("sibling file") << "file.txt" << "Pub" << false;
    // Pub2 shares the prefix "Pub" but is not inside Pub, so the test is not a plain string-prefix
    // comparison.
    QTest::newRow("sibling sharing a prefix") << "Pub2/x" << "Pub" << false;
    // The ".." parts are resolved before comparing, so this path ends outside Pub.
    QTest::newRow("dot-dot climbing out") << "Pub/sub/../../file.txt" << "Pub" << false;
    QTest::newRow("another tree") << "/proc/self" << "Pub" << false;
    // A file cannot serve as the folder, even when the item is that same file.
    QTest::newRow("file as folder") << "Pub/sub/file.txt" << "Pub/sub/file.txt" << false;
    // Unlike a missing item, a missing folder makes the result false.
    QTest::newRow("missing folder") << "Pub/sub" << "Nowhere" << false;
    // A default, empty QFileInfo on either side makes the result false.
    QTest::newRow("no item") << "-" << "Pub" << false;
    QTest::newRow("no folder") << "Pub" << "-" << false;
    // The top of the volume is not inside itself, though everything beneath it is.
    QTest::newRow("top of the volume itself") << "/" << "/" << false;
    QTest::newRow("anything below the top") << "Pub/sub" << "/" << true;
    // Pub and pub are two different folders.
    QTest::newRow("case differs in the folder") << "Pub/sub/file.txt" << "pub" << false;
    QTest::newRow("case differs in the item") << "pub/y" << "Pub" << false;
    QTest::newRow("case differs, same folder") << "PUB" << "Pub" << false;
}

void TestModule::isInsideFolder()
{
    QFETCH(QString, item);
    QFETCH(QString, folder);
    QFETCH(bool, inside);

    // A fresh scratch tree is built for every row, so the rows do not affect one another.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QDir dir(scratch.path());
    QVERIFY(dir.mkpath(QStringLiteral("Pub/sub")));
    QVERIFY(dir.mkpath(QStringLiteral("Pub2/x")));
    // Opening for writing creates an empty file. The temporary QFile closes it when the statement
    // ends.
    QVERIFY(QFile(dir.filePath(QStringLiteral("Pub/sub/file.txt"))).open(QIODevice::WriteOnly));
    QVERIFY(QFile(dir.filePath(QStringLiteral("file.txt"))).open(QIODevice::WriteOnly));
    // On a host whose file names ignore case, pub/y lands inside Pub instead of a separate folder.
    QVERIFY(dir.mkpath(QStringLiteral("pub/y")));
    // "-" becomes a default QFileInfo, a path starting with "/" is used as given, and any other
    // path is resolved under the scratch folder.
    auto itemOf = [&dir](const QString &path) {
        if (path == QLatin1String("-"))
            return QFileInfo();
        return QFileInfo(path.startsWith('/') ? path : dir.path() + '/' + path);
    };
    QCOMPARE(FTP::IsInsideFolder(itemOf(item), itemOf(folder)), inside);
}

void TestModule::nativePathOf()
{
    QTemporaryDir scratch;
    // The file is never created; only its path, which contains a space, is converted.
    const QString path = QDir(scratch.path()).filePath(QStringLiteral("a b.txt"));
    QCOMPARE(FTP::NativePathOf(QFileInfo(path)), QDir::toNativeSeparators(path));
    // An empty QFileInfo is rejected with NilObjectException instead of yielding a path.
    QVERIFY_THROWS_EXCEPTION(NilObjectException, FTP::NativePathOf(QFileInfo()));
}

// The GUI-less main provides the event loop that the socket test needs while it waits for the
// connection.
QTEST_GUILESS_MAIN(TestModule)
#include "tst_module.moc"
