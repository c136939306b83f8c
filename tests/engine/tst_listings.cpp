// Folder listings: the four line formats as exact bytes, LIST, NLST and MLSD
// over a real passive data connection, and MLST and STAT on the control
// connection.
#include "common/HostConditions.h"
#include "common/SessionFixture.h"

#include "platform/Errors.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <ctime>
#include <unistd.h>

namespace {

const QByteArray kBegin125 = "125 The data connection is already open; beginning transfer.";
const QByteArray kBegin150 = "150 Command acknowledged; about to open the data connection.";
const QByteArray kDone226 = "226 The service has closed the data connection.";
const QByteArray kNoData503 = "503 You must use PASV or PORT to open the data connection before using this command.";

// 1970-01-02 03:04:05 and 2001-02-03 04:05:06, UTC.
const QDateTime kTime1(QDate(1970, 1, 2), QTime(3, 4, 5), Qt::UTC);
const QDateTime kTime2(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);

// FileListing is the session's own; this exposes it to the table below.
class Lister : public FTP::Server
{
public:
    using FTP::Server::FileListing;
};

// A session whose listings fail while they are built, as one whose folder
// changes under it may.
class FailingLister : public FTP::Server
{
protected:
    QByteArray FileListing(const QFileInfo &, const QByteArray &) override
    {
        throw IOException("The folder changed while it was listed.");
    }
};

void MakeFile(const QString &path, const QByteArray &bytes, const QDateTime &modified)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.flush();
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// The creation stamp the host gives (its modification time where it keeps
// none), in UTC.
QByteArray CreateStamp(const QString &path)
{
    const QFileInfo info(path);
    const QDateTime t = info.birthTime().isValid() ? info.birthTime() : info.lastModified();
    return t.toUTC().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1();
}

QByteArray Seconds(const QString &path)
{
    return QByteArray::number(QFileInfo(path).lastModified().toSecsSinceEpoch());
}

// PASV, then the data connection, then the command: the first reply, the
// data until the server closes it, and the final reply.
struct Listing {
    QByteArray first, data, last;
};

Listing ListOverPasv(ControlClient &client, const QByteArray &command)
{
    Listing result;
    const quint16 port = PasvPort(client.Command("PASV"));
    if (!port)
        return result;
    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, port);
    if (!data.waitForConnected(5000))
        return result;
    client.Send(command + "\r\n");
    result.first = client.ReadReply();
    result.data = ReadAllUntilClosed(data);
    if (result.first.startsWith("125") || result.first.startsWith("150"))
        result.last = client.ReadReply();
    return result;
}

// A session of its own on a folder, logged in, with its passive data
// connection made.
struct OwnSession {
    TestListener listener;
    ControlClient client;
    QTcpSocket data;

    bool Open(const QString &root)
    {
        listener.AddAccount("bob", "pw", root);
        if (!client.Connect(listener.Start()))
            return false;
        client.Greeting();
        if (!client.Login("bob", "pw"))
            return false;
        data.connectToHost(QHostAddress::LocalHost, PasvPort(client.Command("PASV")));
        return data.waitForConnected(5000);
    }
};

} // namespace

class TestListings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void formats_data();
    void formats();
    void failedListingEndsItsDataConnection();
    void unreadableFolder_data();
    void unreadableFolder();

    void dataListings_data();
    void dataListings();
    void noDataConnection();
    void listingDuringDownload();
    void removedWorkingFolder();
    void mlst_data();
    void mlst();
    void stat_data();
    void stat();

private:
    void Login(ControlClient &client);
    void ReplyLines();

    QTemporaryDir mDir;
    QTemporaryDir mMemoryDir{QStringLiteral("/dev/shm/orvane-XXXXXX")};
    QString mOldFile;
    TestListener mListener;
    quint16 mPort = 0;
};

// fmt/ for the line formats, srv/ as the sessions' root.
void TestListings::initTestCase()
{
    QVERIFY(mDir.isValid());
    QDir d(mDir.path());
    for (const char *folder : {"fmt/pub/sub", "fmt/empty", "srv/two", "srv/empty", "srv/intl", "srv/gone"})
        QVERIFY(d.mkpath(QLatin1String(folder)));
    MakeFile(d.filePath("fmt/pub/a.txt"), "hello world\n", kTime1);
    // A link that leads nowhere has no facts to show: every listing of pub
    // leaves it out.
    QVERIFY(QFile::link(d.filePath("fmt/missing"), d.filePath("fmt/pub/dangling")));
    MakeFile(d.filePath("fmt/zero"), "", kTime2);
    MakeFile(d.filePath("fmt/a b\t;c"), "x", kTime2);
    using P = QFileDevice;
    for (const auto &[name, mode] : {std::pair{"ro", P::ReadOwner | P::ReadUser}, {"wo", P::WriteOwner | P::WriteUser},
                                     {"none", P::Permissions()}}) {
        const QString path = d.filePath(QLatin1String("fmt/") + name);
        MakeFile(path, "x", kTime2);
        QVERIFY(QFile::setPermissions(path, mode));
    }
    MakeFile(d.filePath("srv/two/a.txt"), "hello world\n", kTime1);
    MakeFile(d.filePath("srv/two/b.txt"), "abc", kTime2);
    MakeFile(d.filePath(QString::fromUtf8("srv/intl/\u00e9t\u00e9.txt")), "x", kTime2);

    // A year below 1000 needs a file system that keeps 64-bit times.
    for (const QString &dir : {mDir.path(), mMemoryDir.path()}) {
        if (dir.isEmpty())
            continue;
        const QString path = dir + QStringLiteral("/old");
        MakeFile(path, "x", QDateTime(QDate(999, 3, 4), QTime(5, 6, 7), Qt::UTC));
        if (QFileInfo(path).lastModified().toUTC().date().year() == 999) {
            mOldFile = path;
            break;
        }
    }

    mListener.timeOutPeriod = 60000;
    mListener.AddAccount("bob", "pw", d.filePath("srv"));
    mPort = mListener.Start();
    QVERIFY(mPort);
}

void TestListings::formats_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray aCreate = CreateStamp(mDir.filePath("fmt/pub/a.txt"));
    const QString sub = mDir.filePath("fmt/pub/sub");
    const QByteArray subStamps = "Modify="
        + QFileInfo(sub).lastModified().toUTC().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1()
        + ";Create=" + CreateStamp(sub) + ";";
    const QByteArray t2 = "m981173106,";

    QTest::newRow("NLST folder") << "fmt/pub" << QByteArray("NLST") << QByteArray("a.txt\r\nsub\r\n");
    QTest::newRow("nlst in lower case") << "fmt/pub" << QByteArray("nlst") << QByteArray("a.txt\r\nsub\r\n");
    QTest::newRow("LIST folder") << "fmt/pub" << QByteArray("LIST")
                                 << "Sr,s12,m97445,UP777\ta.txt\r\nSr,/,m" + Seconds(sub)
                                        + ",UP777\tsub\r\n";
    QTest::newRow("MLSD folder") << "fmt/pub" << QByteArray("MLSD")
                                 << "Type=file;Size=12;Modify=19700102030405;Create=" + aCreate
                                        + "; a.txt\r\nType=dir;" + subStamps + " sub\r\n";
    QTest::newRow("MLST folder") << "fmt/pub" << QByteArray("mlst")
                                 << " Type=file;Size=12;Modify=19700102030405;Create=" + aCreate
                                        + "; pub/a.txt\r\n Type=dir;" + subStamps + " pub/sub\r\n";
    QTest::newRow("other verb") << "fmt/pub" << QByteArray("RETR") << QByteArray();
    for (const char *verb : {"NLST", "LIST", "MLSD", "MLST"})
        QTest::newRow(QByteArray("empty folder ") + verb) << "fmt/empty" << QByteArray(verb) << QByteArray();
    QTest::newRow("missing item") << "fmt/nothing" << QByteArray("LIST") << QByteArray();

    // An item that is not a folder describes itself once.
    QTest::newRow("zero-length LIST") << "fmt/zero" << QByteArray("LIST") << "Sr,s0," + t2 + "UP777\tzero\r\n";
    QTest::newRow("zero-length MLSD") << "fmt/zero" << QByteArray("MLSD")
                                      << "Type=file;Size=0;Modify=20010203040506;Create="
                                             + CreateStamp(mDir.filePath("fmt/zero")) + "; zero\r\n";
    QTest::newRow("read-only") << "fmt/ro" << QByteArray("LIST") << "Sr,s1," + t2 + "UP555\tro\r\n";
    QTest::newRow("write-only") << "fmt/wo" << QByteArray("LIST") << "Ss1," + t2 + "UP333\two\r\n";
    QTest::newRow("unreadable") << "fmt/none" << QByteArray("LIST") << "Ss1," + t2 + "UP111\tnone\r\n";
    QTest::newRow("blank TAB semicolon NLST") << "fmt/a b\t;c" << QByteArray("NLST") << QByteArray("a b\t;c\r\n");
    QTest::newRow("blank TAB semicolon MLSD")
        << "fmt/a b\t;c" << QByteArray("MLSD")
        << "Type=file;Size=1;Modify=20010203040506;Create=" + CreateStamp(mDir.filePath("fmt/a b\t;c"))
               + "; a b\t;c\r\n";
    QTest::newRow("year 999") << mOldFile << QByteArray("MLSD")
                              << "Type=file;Size=1;Modify=09990304050607;Create=" + CreateStamp(mOldFile)
                                     + "; old\r\n";
}

void TestListings::formats()
{
    QFETCH(QString, item);
    QFETCH(QByteArray, verb);
    QFETCH(QByteArray, expected);
    if (item.isEmpty())
        QSKIP("No file system here keeps a year below 1000");
    Lister lister;
    lister.SetRootDirectory(QFileInfo(mDir.filePath("fmt")));
    QCOMPARE(lister.FileListing(QFileInfo(QDir(mDir.path()).filePath(item)), verb), expected);
}

// A listing that fails gets one final reply with the reason, and its data
// connection is closed rather than left waiting.
void TestListings::failedListingEndsItsDataConnection()
{
    QTemporaryDir dir;
    OwnSession session;
    session.listener.create = [] { return new FailingLister; };
    QVERIFY(session.Open(dir.path()));
    QCOMPARE(session.client.Command("MLSD"), QByteArray("451 The folder changed while it was listed."));
    QVERIFY(QTest::qWaitFor([&] { return session.data.state() == QAbstractSocket::UnconnectedState; }, 5000));
    QCOMPARE(session.client.Command("MLST"), QByteArray("451 The folder changed while it was listed."));
    QCOMPARE(session.client.Command("NLST"), kNoData503);
}

void TestListings::Login(ControlClient &client)
{
    QVERIFY(client.Connect(mPort));
    client.Greeting();
    QVERIFY(client.Login("bob", "pw"));
}

void TestListings::dataListings_data()
{
    QTest::addColumn<QByteArrayList>("setup");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("data");

    const QByteArray names = "a.txt\r\nb.txt\r\n";
    const QByteArray lines = "Sr,s12,m97445,UP777\ta.txt\r\nSr,s3,m981173106,UP777\tb.txt\r\n";
    const QByteArrayList inTwo{"CWD two"};
    QTest::newRow("NLST") << inTwo << QByteArray("NLST") << kBegin125 << names;
    for (const char *option : {"NLST -a", "NLST -A", "NLST    ", "NLST -l", "NLST -la", "NLST nothing"})
        QTest::newRow(option) << inTwo << QByteArray(option) << kBegin125 << names;
    QTest::newRow("NLST folder") << QByteArrayList() << QByteArray("NLST two") << kBegin125 << names;
    QTest::newRow("LIST") << inTwo << QByteArray("LIST") << kBegin125 << lines;
    QTest::newRow("LIST -la") << inTwo << QByteArray("list -la") << kBegin125 << lines;
    QTest::newRow("LIST empty folder") << QByteArrayList() << QByteArray("LIST empty") << kBegin150 << QByteArray();
    QTest::newRow("MLSD empty folder") << QByteArrayList{"CWD empty"} << QByteArray("MLSD") << kBegin150
                                       << QByteArray();
    QTest::newRow("MLSD")
        << inTwo << QByteArray("MLSD") << kBegin125
        << "Type=file;Size=12;Modify=19700102030405;Create=" + CreateStamp(mDir.filePath("srv/two/a.txt"))
               + "; a.txt\r\nType=file;Size=3;Modify=20010203040506;Create="
               + CreateStamp(mDir.filePath("srv/two/b.txt")) + "; b.txt\r\n";
    // A name is sent as its bytes, whichever mode the client chose.
    const QByteArray utf8Name = QString::fromUtf8("\u00e9t\u00e9.txt\r\n").toUtf8();
    QTest::newRow("name outside ASCII") << QByteArrayList{"CWD intl"} << QByteArray("NLST") << kBegin125 << utf8Name;
    QTest::newRow("name outside ASCII, UTF-8 mode")
        << QByteArrayList{"CWD intl", "OPTS UTF8 ON"} << QByteArray("NLST") << kBegin125 << utf8Name;
}

void TestListings::dataListings()
{
    QFETCH(QByteArrayList, setup);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, data);
    ControlClient client;
    Login(client);
    for (const QByteArray &line : setup)
        QVERIFY(client.Command(line).startsWith('2'));
    const Listing listing = ListOverPasv(client, command);
    QCOMPARE(listing.first, first);
    QCOMPARE(listing.data, data);
    QCOMPARE(listing.last, kDone226);
    // Every listing ends its data connection.
    QCOMPARE(client.Command("NLST"), kNoData503);
}

void TestListings::noDataConnection()
{
    ControlClient client;
    Login(client);
    for (const char *verb : {"LIST", "NLST", "MLSD"})
        QCOMPARE(client.Command(verb), kNoData503);
    QCOMPARE(ListOverPasv(client, "NLST two").last, kDone226);
}

// A listing must not take over the data connection of a download that is
// still running: it is refused, and the download arrives whole.
void TestListings::listingDuringDownload()
{
    QTemporaryDir dir;
    const QByteArray content(32 * 1024 * 1024, 'x');
    MakeFile(dir.filePath("big"), content, kTime1);
    OwnSession session;
    QVERIFY(session.Open(dir.path()));
    session.data.setReadBufferSize(64 * 1024); // read little: the download stays in progress
    QVERIFY(session.client.Command("RETR big").startsWith("150"));
    for (const char *verb : {"LIST", "NLST", "MLSD"})
        QCOMPARE(session.client.Command(verb), QByteArray("450 Requested file action not taken."));
    session.data.setReadBufferSize(0);
    QCOMPARE(ReadAllUntilClosed(session.data, 30000).size(), content.size());
    QVERIFY(session.client.ReadReply().startsWith("226"));
}

// A folder removed under the session that stands in it: 550, the data
// connection closed, and no 226 after it.
void TestListings::removedWorkingFolder()
{
    ControlClient client;
    Login(client);
    QVERIFY(client.Command("CWD gone").startsWith("250"));
    QVERIFY(QDir(mDir.filePath("srv/gone")).removeRecursively());
    const Listing listing = ListOverPasv(client, "LIST");
    QCOMPARE(listing.first, QByteArray("550 That directory does not exist."));
    QCOMPARE(listing.data, QByteArray());
    QCOMPARE(client.Command("NOOP"), QByteArray("200 Command successful."));
    QCOMPARE(client.Command("MLST"), QByteArray("550 That directory does not exist."));
    QVERIFY(QDir(mDir.path()).mkpath(QStringLiteral("srv/gone")));
}

// A folder the server may not read, or not look into, is never reported as
// empty: its listing is refused before any data moves, and so is CWD into
// one it cannot enter. The session runs as an ordinary user, whom the
// permission bits bind.
void TestListings::unreadableFolder_data()
{
    QTest::addColumn<int>("permissions");
    QTest::addColumn<QByteArray>("cwd");

    const QByteArray denied = "550 Permission denied.";
    using P = QFileDevice;
    QTest::newRow("no permission") << int(P::Permissions()) << denied;
    QTest::newRow("read only") << int(P::ReadOwner | P::ReadUser) << denied;
    QTest::newRow("enter only") << int(P::ExeOwner | P::ExeUser)
                                << QByteArray("250 The requested file action was successful.");
}

void TestListings::unreadableFolder()
{
    QFETCH(int, permissions);
    QFETCH(QByteArray, cwd);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/inner")));
    MakeFile(folder + QStringLiteral("/a.txt"), "x", kTime1);
    QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(permissions)));
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });

    const QByteArray unreadable = "550 Error reading directory: Permission denied";
    TestListener listener;
    listener.AddAccount("bob", "pw", dir.path());
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "pw"));
    for (const char *verb : {"NLST locked", "LIST locked", "MLSD locked"}) {
        const Listing listing = ListOverPasv(client, verb);
        QCOMPARE(listing.first, unreadable);
        QCOMPARE(listing.data, QByteArray());
        QCOMPARE(client.Command("NLST"), kNoData503); // the data connection was closed
    }
    QCOMPARE(client.Command("MLST locked"), unreadable);
    QCOMPARE(client.Command("CWD locked"), cwd);
    if (cwd.startsWith("250")) {
        QCOMPARE(ListOverPasv(client, "NLST").first, unreadable);
        QCOMPARE(client.Command("SIZE a.txt"), QByteArray("213 1"));
    }
}

void TestListings::mlst_data()
{
    QTest::addColumn<QByteArrayList>("setup");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("expected");

    const QByteArrayList two{
        "250- Listing two",
        " Type=file;Size=12;Modify=19700102030405;Create=" + CreateStamp(mDir.filePath("srv/two/a.txt"))
            + "; two/a.txt",
        " Type=file;Size=3;Modify=20010203040506;Create=" + CreateStamp(mDir.filePath("srv/two/b.txt"))
            + "; two/b.txt",
        "250 End"};
    QTest::newRow("folder") << QByteArrayList() << QByteArray("MLST two") << two;
    QTest::newRow("working folder") << QByteArrayList{"CWD two"} << QByteArray("MLST") << two;
    QTest::newRow("missing name") << QByteArrayList{"CWD two"} << QByteArray("MLST nothing") << two;
    QTest::newRow("file") << QByteArrayList() << QByteArray("MLST two/a.txt")
                          << QByteArrayList{"250- Listing a.txt", two.at(1), "250 End"};
    QTest::newRow("empty folder") << QByteArrayList() << QByteArray("MLST empty")
                                  << QByteArrayList{"250- Listing empty", "250 End"};
}

void TestListings::mlst()
{
    ReplyLines();
}

// The setup commands, then the command, whose reply lines must be exactly
// the expected ones.
void TestListings::ReplyLines()
{
    QFETCH(QByteArrayList, setup);
    QFETCH(QByteArray, command);
    QFETCH(QByteArrayList, expected);
    ControlClient client;
    Login(client);
    for (const QByteArray &line : setup)
        QVERIFY(client.Command(line).startsWith('2'));
    const QByteArray last = client.Command(command);
    QCOMPARE(client.lines + QByteArrayList{last}, expected);
}

void TestListings::stat_data()
{
    QTest::addColumn<QByteArrayList>("setup");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("expected");

    const QByteArrayList status{"211-FTP Server status:", " Connected to 127.0.0.1", " Logged in as bob",
                                " Session timeout in seconds is 60"};
    QTest::newRow("session") << QByteArrayList() << QByteArray("STAT") << status + QByteArrayList{"211 End of status"};
    QTest::newRow("session after TYPE")
        << QByteArrayList{"TYPE I"} << QByteArray("STAT")
        << status + QByteArrayList{" TYPE: BINARY", "211 End of status"};
    QTest::newRow("folder") << QByteArrayList() << QByteArray("STAT two")
                            << QByteArrayList{"212-Status of two: ",
                                              " r,/,m" + Seconds(mDir.filePath("srv/two")) + ",UP777\ttwo",
                                              "212 End of status"};
    QTest::newRow("file") << QByteArrayList() << QByteArray("STAT two/a.txt")
                          << QByteArrayList{"213-Status of a.txt: ", " r,s12,m97445,UP777\ta.txt",
                                            "213 End of status"};
    QTest::newRow("missing") << QByteArrayList() << QByteArray("STAT nothing")
                             << QByteArrayList{"450 Name not recognized."};
    QTest::newRow("-a") << QByteArrayList() << QByteArray("STAT -a") << QByteArrayList{"450 Name not recognized."};
}

void TestListings::stat()
{
    ReplyLines();
}

int main(int argc, char **argv)
{
    if (!RunFarFromUtcAsOrdinaryUser())
        return 1;
    QCoreApplication app(argc, argv);
    TestListings test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_listings.moc"
