// Folder listings: the four line formats as exact bytes, LIST, NLST and MLSD
// over a real passive data connection, and MLST and STAT on the control
// connection.
#include "common/HostConditions.h"
#include "common/ProbeSession.h"
#include "common/SessionFixture.h"

#include "ftp/FolderListing.h"
#include "platform/Errors.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <cmath>
#include <ctime>
#include <memory>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kBegin125 = "125 The data connection is already open; beginning transfer.";
const QByteArray kBegin150 = "150 Command acknowledged; about to open the data connection.";
const QByteArray kDone226 = "226 The service has closed the data connection.";
const QByteArray kNotThere = "550 Name not recognized.";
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

// A listing that fails after a number of pieces, as one whose folder
// changes under it may.
class FailingListing : public FTP::FolderListing
{
public:
    explicit FailingListing(int pieces) : mPieces(pieces) {}
    bool AtEnd() const override { return false; }
    void Next(QByteArray &text, qsizetype) override
    {
        if (mPieces-- <= 0)
            throw IOException("The folder changed while it was listed.");
        text += "early.txt\r\n";
    }

private:
    int mPieces;
};

class FailingLister : public FTP::Server
{
public:
    explicit FailingLister(int pieces) : mPieces(pieces) {}

protected:
    std::unique_ptr<FTP::FolderListing> OpenListing(const QFileInfo &, const QByteArray &) override
    {
        return std::make_unique<FailingListing>(mPieces);
    }

private:
    int mPieces;
};

// The listing as the platform reports the folder: QDir's entries in
// QDir::Name order and QFileInfo's facts, one item at a time. The session
// reads the host in its own way; its text must be this one, byte for byte.
QByteArray PlatformListing(const QString &folder, const QByteArray &verb)
{
    const auto stamp = [](const QDateTime &t) { return t.toUTC().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1(); };
    QByteArray text;
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    for (const QFileInfo &item : QDir(folder).entryInfoList(all, QDir::Name)) {
        if (item.isSymLink() && !item.exists())
            continue;
        const QByteArray name = QFile::encodeName(item.fileName());
        const QByteArray size = QByteArray::number(item.size());
        const QByteArray machine = (item.isDir() ? QByteArray("Type=dir;") : "Type=file;Size=" + size + ';')
            + "Modify=" + stamp(item.lastModified()) + ";Create="
            + stamp(item.birthTime().isValid() ? item.birthTime() : item.lastModified()) + ';';
        if (verb == "NLST") {
            text += name;
        } else if (verb == "LIST") {
            const int digit = 1 + (item.isReadable() ? 4 : 0) + (item.isWritable() ? 2 : 0);
            // The second the time falls in, as the stamps show it; Qt's own
            // count of seconds cuts a time before 1970 toward zero.
            const qint64 seconds = std::floor(item.lastModified().toMSecsSinceEpoch() / 1000.0);
            text += 'S' + QByteArray(item.isReadable() ? "r," : "") + (item.isDir() ? "/," : 's' + size + ',') + 'm'
                + QByteArray::number(seconds) + ",UP"
                + QByteArray(3, char('0' + digit)) + '\t' + name;
        } else {
            text += machine + ' ' + name;
        }
        text += "\r\n";
    }
    return text;
}

// Sets a time with nanoseconds, which QFile cannot.
bool SetTimes(const QString &path, qint64 seconds, long nanoseconds)
{
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the host keeps the item's modification time at these seconds.
bool KeepsSeconds(const QString &path, qint64 seconds)
{
    struct stat kept = {};
    return SetTimes(path, seconds, 0) && ::stat(QFile::encodeName(path).constData(), &kept) == 0
        && kept.st_mtim.tv_sec == seconds;
}

// The memory file systems (tmpfs) mounted here, /dev/shm first where it is
// one: they keep every second of a signed 64-bit count, which the disk's
// file systems do not. Some machines have no /dev/shm, or a plain folder
// there; another tmpfs this user may write in (/run/user/<id>, a /tmp in
// memory) serves as well.
QStringList MemoryFileSystems()
{
    QStringList places;
    QFile mounts(QStringLiteral("/proc/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return places;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QByteArrayList fields = line.split(' ');
        // A mount point with a blank in it is written escaped; none is needed.
        if (fields.size() > 2 && fields.at(2) == "tmpfs" && !fields.at(1).contains('\\'))
            places.append(QFile::decodeName(fields.at(1)));
    }
    if (places.removeAll(QStringLiteral("/dev/shm")) > 0)
        places.prepend(QStringLiteral("/dev/shm"));
    return places;
}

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

// "Modify=...;Create=...;" of an item, as a machine line shows them.
QByteArray Stamps(const QString &path)
{
    return "Modify=" + QFileInfo(path).lastModified().toUTC().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1()
        + ";Create=" + CreateStamp(path) + ";";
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
    void cleanupTestCase();
    void formats_data();
    void formats();
    void sameAsThePlatformReports_data();
    void sameAsThePlatformReports();
    void failedListingEndsItsDataConnection_data();
    void failedListingEndsItsDataConnection();
    void largeListingGoesOutAsItIsMade();
    void unreadableFolder_data();
    void unreadableFolder();

    void dataListings_data();
    void dataListings();
    void noDataConnection();
    void listingDuringDownload();
    void removedWorkingFolder();
    void farTimes_data();
    void farTimes();
    void mlst_data();
    void mlst();
    void stat_data();
    void stat();

private:
    void Login(ControlClient &client);
    void ReplyLines();

    QTemporaryDir mDir;
    // A folder of the test's own on a memory file system; none where there is
    // none this user may write in.
    std::unique_ptr<QTemporaryDir> mMemoryDir;
    QString mOldFile;
    // A folder on a file system that keeps times far from today whole;
    // empty where there is none.
    QString mFarFolder;
    TestListener mListener;
    quint16 mPort = 0;
};

// The folder's own removal goes by Unicode names and leaves a name that is not
// UTF-8 behind, and the folder with it.
void TestListings::cleanupTestCase()
{
    ::unlink(QFile::encodeName(mDir.filePath(QStringLiteral("fmt/mix/bad"))).append("\xff").constData());
}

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

    // A time half a second before 1970 (the second -1), on the disk.
    QVERIFY(d.mkpath(QStringLiteral("early")));
    MakeFile(d.filePath("early/early"), "x", kTime1);
    QVERIFY(SetTimes(d.filePath("early/early"), -1, 500000000));

    // A tmpfs keeps every second of a signed 64-bit count; ext4 stops at the
    // year 2446, where nothing overflows.
    constexpr qint64 kFar = 9223372036854776; // seconds times 1000 leaves 64 bits
    for (const QString &place : MemoryFileSystems()) {
        auto memory = std::make_unique<QTemporaryDir>(place + QStringLiteral("/orvane-XXXXXX"));
        const QString far = memory->filePath(QStringLiteral("far"));
        if (!memory->isValid() || !QDir().mkpath(far))
            continue;
        MakeFile(far + QStringLiteral("/ahead"), "x", kTime1);
        MakeFile(far + QStringLiteral("/behind"), "x", kTime1);
        if (KeepsSeconds(far + QStringLiteral("/ahead"), kFar) && KeepsSeconds(far + QStringLiteral("/behind"), -kFar)) {
            mMemoryDir = std::move(memory);
            mFarFolder = far;
            break;
        }
    }

    // A year below 1000 needs a file system that keeps 64-bit times.
    for (const QString &dir : {mDir.path(), mMemoryDir ? mMemoryDir->path() : QString()}) {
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
    const QByteArray subStamps = Stamps(sub);
    const QByteArray t2 = "m981173106,";

    QTest::newRow("NLST folder") << "fmt/pub" << QByteArray("NLST") << QByteArray("a.txt\r\nsub\r\n");
    QTest::newRow("nlst in lower case") << "fmt/pub" << QByteArray("nlst") << QByteArray("a.txt\r\nsub\r\n");
    QTest::newRow("LIST folder") << "fmt/pub" << QByteArray("LIST")
                                 << "Sr,s12,m97445,UP777\ta.txt\r\nSr,/,m" + Seconds(sub)
                                        + ",UP777\tsub\r\n";
    QTest::newRow("MLSD folder") << "fmt/pub" << QByteArray("MLSD")
                                 << "Type=file;Size=12;Modify=19700102030405;Create=" + aCreate
                                        + "; a.txt\r\nType=dir;" + subStamps + " sub\r\n";
    // MLST tells of the item itself, a folder too, by its path below the root.
    QTest::newRow("MLST folder") << "fmt/pub/sub" << QByteArray("mlst") << " Type=dir;" + subStamps + " /pub/sub\r\n";
    QTest::newRow("MLST root") << "fmt" << QByteArray("MLST")
                               << " Type=dir;" + Stamps(mDir.filePath("fmt")) + " /\r\n";
    QTest::newRow("MLST file") << "fmt/pub/a.txt" << QByteArray("MLST")
                               << " Type=file;Size=12;Modify=19700102030405;Create=" + aCreate + "; /pub/a.txt\r\n";
    QTest::newRow("other verb") << "fmt/pub" << QByteArray("RETR") << QByteArray();
    for (const char *verb : {"NLST", "LIST", "MLSD"})
        QTest::newRow(QByteArray("empty folder ") + verb) << "fmt/empty" << QByteArray(verb) << QByteArray();
    QTest::newRow("empty folder MLST") << "fmt/empty" << QByteArray("MLST")
                                       << " Type=dir;" + Stamps(mDir.filePath("fmt/empty")) + " /empty\r\n";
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

// Names that sort differently by case, digits, non-ASCII letters and
// characters on both sides of U+FFFF; hidden items, links, a pipe, times
// before 1970 with fractions of a second, items the server may only read or
// only write; and what a listing leaves out: a link to nowhere and a name
// that is not UTF-8.
void TestListings::sameAsThePlatformReports_data()
{
    QTest::addColumn<QByteArray>("verb");

    const QString mix = mDir.filePath(QStringLiteral("fmt/mix"));
    QDir().mkpath(mix + QStringLiteral("/Dir"));
    const char *names[] = {"b", "B", "a", "A", "10", "9", "1a", "_x", ".hidden", "Zebra", "z", "\xc3\xa9t\xc3\xa9",
                           "\xc3\xa4pfel", "\xef\xbf\xbd", "\xee\x80\x80x", "\xf0\x9f\x98\x80", "\xef\xbc\xa1",
                           "a b\t;c", "ro", "wo", "old"};
    for (const char *name : names)
        MakeFile(mix + '/' + QString::fromUtf8(name), name, kTime2);
    QFile::setPermissions(mix + QStringLiteral("/ro"), QFileDevice::ReadOwner | QFileDevice::ReadUser);
    QFile::setPermissions(mix + QStringLiteral("/wo"), QFileDevice::WriteOwner | QFileDevice::WriteUser);
    SetTimes(mix + QStringLiteral("/old"), -86399, 750000000);
    SetTimes(mix + QStringLiteral("/Dir"), 1234567890, 999999999);
    QFile::link(mix + QStringLiteral("/a"), mix + QStringLiteral("/tofile"));
    QFile::link(mix + QStringLiteral("/Dir"), mix + QStringLiteral("/todir"));
    QFile::link(mix + QStringLiteral("/gone"), mix + QStringLiteral("/nowhere"));
    mkfifo(QFile::encodeName(mix + QStringLiteral("/pipe")).constData(), 0644);
    const int foreign = ::open(QFile::encodeName(mix + QStringLiteral("/bad")).append("\xff").constData(),
                               O_CREAT | O_WRONLY, 0644);
    if (foreign >= 0)
        ::close(foreign);

    for (const char *verb : {"NLST", "LIST", "MLSD"})
        QTest::newRow(verb) << QByteArray(verb);
}

void TestListings::sameAsThePlatformReports()
{
    QFETCH(QByteArray, verb);
    const QString mix = mDir.filePath(QStringLiteral("fmt/mix"));
    Lister lister;
    lister.SetRootDirectory(QFileInfo(mDir.filePath("fmt")));
    const QByteArray listing = lister.FileListing(QFileInfo(mix), verb);
    QCOMPARE(listing, PlatformListing(mix, verb));
    // The order the fixture shows: capitals before small letters, digits by
    // character, and a character beyond U+FFFF (its UTF-16 text begins with
    // 0xD83D) before U+E000-U+FFFF, where the UTF-8 bytes would sort it
    // after them.
    if (verb == "NLST") {
        const QByteArrayList order{".hidden", "10", "1a", "9", "A", "B", "Dir", "Zebra", "_x", "a", "a b\t;c",
                                   "b", "old", "pipe", "ro", "todir", "tofile", "wo", "z", "\xc3\xa4pfel",
                                   "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", "\xee\x80\x80x", "\xef\xbc\xa1",
                                   "\xef\xbf\xbd"};
        QCOMPARE(listing, order.join("\r\n") + "\r\n");
    }
}

// A listing that fails gets one final reply with the reason, and its data
// connection is closed rather than left waiting: before any line went out,
// and after some had.
void TestListings::failedListingEndsItsDataConnection_data()
{
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("data");

    const QByteArray failed = "451 The folder changed while it was listed.";
    QTest::newRow("before any line") << 0 << failed << QByteArray();
    QTest::newRow("after the first lines") << 1 << kBegin125 << QByteArray("early.txt\r\n");
}

void TestListings::failedListingEndsItsDataConnection()
{
    QFETCH(int, pieces);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, data);
    QTemporaryDir dir;
    OwnSession session;
    session.listener.create = [pieces] { return new FailingLister(pieces); };
    QVERIFY(session.Open(dir.path()));
    session.client.Send("MLSD\r\n");
    QCOMPARE(session.client.ReadReply(), first);
    QCOMPARE(ReadAllUntilClosed(session.data), data);
    if (first != "451 The folder changed while it was listed.")
        QCOMPARE(session.client.ReadReply(), QByteArray("451 The folder changed while it was listed."));
    QCOMPARE(session.client.Command("MLST"), QByteArray("451 The folder changed while it was listed."));
    QCOMPARE(session.client.Command("NLST"), kNoData503);
}

// A folder whose listing is far larger than what waits on a data socket: a
// client that does not read holds the session to a bounded queue, and the
// command lines it sent meanwhile are answered after the listing; the lines
// that arrive are those of the whole text. A client that gives up the data
// connection midway gets 426, and the session reads on. An entry that becomes
// a link while the listing waits is looked at as it is when its line is made:
// one that leads nowhere, or back up the tree, is left out, never shown with
// the facts of what the host finds behind it.
void TestListings::largeListingGoesOutAsItIsMade()
{
    ProbeFixture f;
    const QString many = f.root.filePath(QStringLiteral("many"));
    QVERIFY(QDir().mkpath(many));
    // More than the system's own send buffer (up to 4 MiB) can take in.
    const QByteArray padding(240, 'x');
    for (int i = 0; i < 30000; ++i) {
        const QByteArray path = QFile::encodeName(many) + "/n" + QByteArray::number(i) + padding;
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
    }
    QTemporaryDir outside;
    QVERIFY(QDir().mkpath(outside.filePath(QStringLiteral("deep"))));
    MakeFile(outside.filePath(QStringLiteral("secret")), "secret\n", kTime1);
    Lister lister;
    lister.SetRootDirectory(QFileInfo(f.root.path()));
    const QByteArray whole = lister.FileListing(QFileInfo(many), "MLSD");
    QVERIFY(whole.size() > 8 * 1024 * 1024);

    QVERIFY(f.OpenLoggedIn());
    QVERIFY(f.client.Command("CWD many").startsWith("250"));
    for (const bool giveUp : {false, true}) {
        // A small receive buffer, set before the connection is made, keeps
        // the system from taking the listing in on the client's behalf.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 16 * 1024;
        QVERIFY(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(PasvPort(f.client.Command("PASV")));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        QTcpSocket data;
        data.setReadBufferSize(small);
        QVERIFY(data.setSocketDescriptor(fd));
        f.client.Send("MLSD\r\nNOOP\r\n");
        QCOMPARE(f.client.ReadReply(), kBegin125);
        QVERIFY(f.client.Silent(300));
        QVERIFY(f.Session()->DataSocket()->BytesToWrite() <= 512 * 1024);
        if (giveUp) {
            data.abort();
            QCOMPARE(f.client.ReadReply(),
                     QByteArray("426 The data connection has been closed and the transfer has been aborted."));
        } else {
            // Among the last names in order, far from what went out so far.
            const QByteArray nowhere = "n29999" + padding;
            const QByteArray backUp = "n29998" + padding;
            for (const QByteArray &name : {nowhere, backUp})
                QVERIFY(QFile::remove(many + '/' + QFile::decodeName(name)));
            QVERIFY(QFile::link(outside.filePath(QStringLiteral("deep/../secret")),
                                many + '/' + QFile::decodeName(nowhere)));
            QVERIFY(QFile::link(QStringLiteral(".."), many + '/' + QFile::decodeName(backUp)));
            QByteArrayList lines = whole.split('\n');
            lines.removeIf([&](const QByteArray &line) {
                return line.endsWith(' ' + nowhere + '\r') || line.endsWith(' ' + backUp + '\r');
            });
            QCOMPARE(lines.size(), whole.count('\n') - 1);
            const int large = 4 * 1024 * 1024;
            QVERIFY(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large) == 0);
            data.setReadBufferSize(0);
            QCOMPARE(ReadAllUntilClosed(data, 30000), lines.join('\n'));
            QCOMPARE(f.client.ReadReply(), kDone226);
        }
        QCOMPARE(f.client.ReadReply(), QByteArray("200 Command successful."));
    }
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
    for (const char *option : {"NLST -a", "NLST -A", "NLST    ", "NLST -l", "NLST -la"})
        QTest::newRow(option) << inTwo << QByteArray(option) << kBegin125 << names;
    // A name that is not there is refused before any data moves, and the
    // data connection ends with nothing on it.
    for (const char *missing : {"NLST nothing", "LIST -la nothing", "MLSD nothing", "LIST ../.."})
        QTest::newRow(missing) << inTwo << QByteArray(missing) << kNotThere << QByteArray();
    // NLST of a folder names each item as the client named the folder, so
    // that a client fetching each name gets that item; the working folder's
    // items keep bare names, and a file is named as it was asked for.
    QTest::newRow("NLST folder") << QByteArrayList() << QByteArray("NLST two") << kBegin125
                                 << QByteArray("two/a.txt\r\ntwo/b.txt\r\n");
    QTest::newRow("NLST absolute folder") << inTwo << QByteArray("NLST /two/") << kBegin125
                                          << QByteArray("/two/a.txt\r\n/two/b.txt\r\n");
    QTest::newRow("NLST folder through ..") << inTwo << QByteArray("NLST -l ../two") << kBegin125
                                            << QByteArray("../two/a.txt\r\n../two/b.txt\r\n");
    QTest::newRow("NLST .") << inTwo << QByteArray("NLST .") << kBegin125 << names;
    QTest::newRow("NLST file") << QByteArrayList() << QByteArray("NLST two/a.txt") << kBegin125
                               << QByteArray("two/a.txt\r\n");
    QTest::newRow("NLST file, absolute") << inTwo << QByteArray("NLST /two//b.txt") << kBegin125
                                         << QByteArray("/two//b.txt\r\n");
    QTest::newRow("LIST") << inTwo << QByteArray("LIST") << kBegin125 << lines;
    QTest::newRow("LIST -la") << inTwo << QByteArray("list -la") << kBegin125 << lines;
    QTest::newRow("LIST -la folder") << QByteArrayList() << QByteArray("LIST -la two") << kBegin125 << lines;
    QTest::newRow("LIST empty folder") << QByteArrayList() << QByteArray("LIST empty") << kBegin150 << QByteArray();
    QTest::newRow("MLSD empty folder") << QByteArrayList{"CWD empty"} << QByteArray("MLSD") << kBegin150
                                       << QByteArray();
    QTest::newRow("MLSD")
        << inTwo << QByteArray("MLSD") << kBegin125
        << "Type=file;Size=12;Modify=19700102030405;Create=" + CreateStamp(mDir.filePath("srv/two/a.txt"))
               + "; a.txt\r\nType=file;Size=3;Modify=20010203040506;Create="
               + CreateStamp(mDir.filePath("srv/two/b.txt")) + "; b.txt\r\n";
    // MLSD lines carry the facts OPTS MLST chose, in their usual order.
    QTest::newRow("MLSD, chosen facts")
        << QByteArrayList{"CWD two", "OPTS MLST modify;size;"} << QByteArray("MLSD") << kBegin125
        << QByteArray("Size=12;Modify=19700102030405; a.txt\r\nSize=3;Modify=20010203040506; b.txt\r\n");
    QTest::newRow("MLSD, no facts") << QByteArrayList{"CWD two", "OPTS MLST"} << QByteArray("MLSD") << kBegin125
                                    << QByteArray(" a.txt\r\n b.txt\r\n");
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
    QCOMPARE(listing.last, first.startsWith('1') ? kDone226 : QByteArray());
    // Every listing ends its data connection, a refused one too.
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

// A listing sent during a download waits for it and never takes over its
// data connection: the download arrives whole with its 226, and then each
// listing finds the data connection used up.
void TestListings::listingDuringDownload()
{
    QTemporaryDir dir;
    const QByteArray content(32 * 1024 * 1024, 'x');
    MakeFile(dir.filePath("big"), content, kTime1);
    OwnSession session;
    QVERIFY(session.Open(dir.path()));
    session.data.setReadBufferSize(64 * 1024); // read little: the download stays in progress
    QVERIFY(session.client.Command("RETR big").startsWith("150"));
    session.client.Send("LIST\r\nNLST\r\nMLSD\r\n");
    QVERIFY(session.client.Silent());
    session.data.setReadBufferSize(0);
    QCOMPARE(ReadAllUntilClosed(session.data, 30000).size(), content.size());
    QVERIFY(session.client.ReadReply().startsWith("226"));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(session.client.ReadReply(), kNoData503);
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
    // MLST tells of the folder itself, which needs no look inside.
    QCOMPARE(client.Command("MLST locked"), QByteArray("250 End"));
    QCOMPARE(client.lines.size(), 2);
    QVERIFY(client.lines.at(1).startsWith(" Type=dir;"));
    QCOMPARE(client.Command("CWD locked"), cwd);
    if (cwd.startsWith("250")) {
        QCOMPARE(ListOverPasv(client, "NLST").first, unreadable);
        QCOMPARE(client.Command("SIZE a.txt"), QByteArray("213 1"));
    }
}

// A time a date of 14 digits cannot show is shown as the nearest one that
// can, in every reply that tells it; nothing overflows on the way (the
// sanitizer build stops at a signed overflow). A time before 1970 with a
// fraction of a second shows the second it falls in, in every reply alike.
void TestListings::farTimes_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("expected");

    const QString early = mDir.filePath(QStringLiteral("early"));
    const QByteArray earlyCreate = CreateStamp(early + QStringLiteral("/early"));
    QTest::newRow("before 1970, MDTM") << early << QByteArray("MDTM early") << QByteArrayList{"213 19691231235959"};
    QTest::newRow("before 1970, LIST") << early << QByteArray("LIST") << QByteArrayList{"Sr,s1,m-1,UP777\tearly"};
    QTest::newRow("before 1970, MLSD") << early << QByteArray("MLSD")
                                       << QByteArrayList{"Type=file;Size=1;Modify=19691231235959;Create="
                                                         + earlyCreate + "; early"};
    QTest::newRow("before 1970, MLST") << early << QByteArray("MLST early")
                                       << QByteArrayList{"250- Listing early",
                                                         " Type=file;Size=1;Modify=19691231235959;Create="
                                                             + earlyCreate + "; /early",
                                                         "250 End"};
    QTest::newRow("before 1970, STAT") << early << QByteArray("STAT early")
                                       << QByteArrayList{"213-Status of early: ", " r,s1,m-1,UP777\tearly",
                                                         "213 End of status"};

    // Where no memory file system keeps such times, one row says so.
    if (mFarFolder.isEmpty()) {
        QTest::newRow("far from today") << QString() << QByteArray() << QByteArrayList();
        return;
    }
    const QByteArray aheadCreate = CreateStamp(mFarFolder + QStringLiteral("/ahead"));
    const QByteArray behindCreate = CreateStamp(mFarFolder + QStringLiteral("/behind"));
    QTest::newRow("MDTM ahead") << mFarFolder << QByteArray("MDTM ahead") << QByteArrayList{"213 99991231235959"};
    QTest::newRow("MDTM behind") << mFarFolder << QByteArray("MDTM behind") << QByteArrayList{"213 00010101000000"};
    QTest::newRow("LIST") << mFarFolder << QByteArray("LIST")
                          << QByteArrayList{"Sr,s1,m253402300799,UP777\tahead", "Sr,s1,m-62135596800,UP777\tbehind"};
    QTest::newRow("MLSD") << mFarFolder << QByteArray("MLSD")
                          << QByteArrayList{"Type=file;Size=1;Modify=99991231235959;Create=" + aheadCreate + "; ahead",
                                            "Type=file;Size=1;Modify=00010101000000;Create=" + behindCreate
                                                + "; behind"};
    QTest::newRow("MLST") << mFarFolder << QByteArray("MLST behind")
                          << QByteArrayList{"250- Listing behind",
                                            " Type=file;Size=1;Modify=00010101000000;Create=" + behindCreate
                                                + "; /behind",
                                            "250 End"};
    QTest::newRow("STAT") << mFarFolder << QByteArray("STAT ahead")
                          << QByteArrayList{"213-Status of ahead: ", " r,s1,m253402300799,UP777\tahead",
                                            "213 End of status"};
}

void TestListings::farTimes()
{
    QFETCH(QString, root);
    QFETCH(QByteArray, command);
    QFETCH(QByteArrayList, expected);
    if (root.isEmpty())
        QSKIP("No memory file system (tmpfs) here that this user may write in keeps times far from today");
    TestListener listener;
    listener.AddAccount("bob", "pw", root);
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "pw"));
    if (command == "LIST" || command == "MLSD") {
        const Listing listing = ListOverPasv(client, command);
        QCOMPARE(listing.first, kBegin125);
        QCOMPARE(listing.data, expected.join("\r\n") + "\r\n");
        QCOMPARE(listing.last, kDone226);
        return;
    }
    const QByteArray last = client.Command(command);
    QCOMPARE(client.lines + QByteArrayList{last}, expected);
}

void TestListings::mlst_data()
{
    QTest::addColumn<QByteArrayList>("setup");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("expected");

    // One line of the named item's own facts, a folder's too, by its whole
    // client path; the root is "/" in every line, never the host's name.
    const QByteArrayList two{"250- Listing two", " Type=dir;" + Stamps(mDir.filePath("srv/two")) + " /two", "250 End"};
    const QByteArray aCreate = CreateStamp(mDir.filePath("srv/two/a.txt"));
    const QByteArray aTxt = " Type=file;Size=12;Modify=19700102030405;Create=" + aCreate + "; /two/a.txt";
    QTest::newRow("folder") << QByteArrayList() << QByteArray("MLST two") << two;
    QTest::newRow("working folder") << QByteArrayList{"CWD two"} << QByteArray("MLST") << two;
    const QByteArrayList root{"250- Listing /", " Type=dir;" + Stamps(mDir.filePath("srv")) + " /", "250 End"};
    QTest::newRow("root") << QByteArrayList{"CWD two"} << QByteArray("MLST /") << root;
    QTest::newRow("working folder at the root") << QByteArrayList() << QByteArray("MLST") << root;
    QTest::newRow("root as .") << QByteArrayList() << QByteArray("MLST .") << root;
    QTest::newRow("missing name") << QByteArrayList{"CWD two"} << QByteArray("MLST nothing")
                                  << QByteArrayList{kNotThere};
    QTest::newRow("file") << QByteArrayList() << QByteArray("MLST two/a.txt")
                          << QByteArrayList{"250- Listing a.txt", aTxt, "250 End"};
    QTest::newRow("file named from its folder") << QByteArrayList{"CWD two"} << QByteArray("MLST a.txt")
                                                << QByteArrayList{"250- Listing a.txt", aTxt, "250 End"};
    QTest::newRow("file, chosen facts") << QByteArrayList{"OPTS MLST Type;Create;"} << QByteArray("MLST two/a.txt")
                                        << QByteArrayList{"250- Listing a.txt",
                                                          " Type=file;Create=" + aCreate + "; /two/a.txt", "250 End"};
    QTest::newRow("empty folder") << QByteArrayList() << QByteArray("MLST empty")
                                  << QByteArrayList{"250- Listing empty",
                                                    " Type=dir;" + Stamps(mDir.filePath("srv/empty")) + " /empty",
                                                    "250 End"};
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
    const QByteArrayList root{"212-Status of /: ", " r,/,m" + Seconds(mDir.filePath("srv")) + ",UP777\t/",
                              "212 End of status"};
    QTest::newRow("root") << QByteArrayList{"CWD two"} << QByteArray("STAT /") << root;
    QTest::newRow("root as .") << QByteArrayList() << QByteArray("STAT .") << root;
    QTest::newRow("working folder as .") << QByteArrayList{"CWD two"} << QByteArray("STAT .")
                                         << QByteArrayList{"212-Status of two: ",
                                                           " r,/,m" + Seconds(mDir.filePath("srv/two")) + ",UP777\ttwo",
                                                           "212 End of status"};
    QTest::newRow("missing") << QByteArrayList() << QByteArray("STAT nothing")
                             << QByteArrayList{kNotThere};
    QTest::newRow("-a") << QByteArrayList() << QByteArray("STAT -a") << QByteArrayList{kNotThere};
}

void TestListings::stat()
{
    ReplyLines();
}

TEST_MAIN_FAR_FROM_UTC_AS_ORDINARY_USER(TestListings)

#include "tst_listings.moc"
