// Paths at the edges of a root folder, over a real control connection: links
// an operator put in the root (read through, never used to change anything
// outside it), the root itself, and names the host could take for others.
// A sibling folder of the root is the canary: after every row it must be
// exactly as it was.
#include "common/SessionFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QtTest>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>
#include <vector>

using Script = QByteArrayList; // command, answer, command, answer, ...

namespace {

const QByteArray kDone = "250 The requested file action was successful.";
const QByteArray kDenied = "550 Permission denied.";
const QByteArray kNotTaken = "550 Requested action not taken.";
const QByteArray kPending = "350 The rename operation is pending. Proceed by sending the new name.";
const QByteArray kRenamed = "250 Rename successful.";
const QByteArray kForeign = "553 Requested action not taken.";
const QByteArray kMade = "257 The directory was created.";
const QByteArray kUploaded = "150 Command acknowledged; about to open the data connection.||226 Upload complete";
const QByteArray kUnknown = "550 Name not recognized.";
const QByteArray kNotThere = kUnknown;

// A listing's answer: its replies around the names it shows.
QByteArray Listed(const QByteArray &names)
{
    return "125 The data connection is already open; beginning transfer.|" + names
        + "|226 The service has closed the data connection.";
}

// A download's answer: its replies around the bytes it sends.
QByteArray Retrieved(const QByteArray &bytes)
{
    return "150 Command acknowledged; about to open the data connection.|" + bytes
        + "|226 The service has closed the data connection.";
}

// The name a listing or status line shows: after the TAB of a LIST or STAT
// line, after the facts of a machine line.
QByteArray NameIn(const QByteArray &line)
{
    if (const qsizetype tab = line.indexOf('\t'); tab >= 0)
        return line.mid(tab + 1);
    if (const qsizetype facts = line.indexOf("; "); facts >= 0)
        return line.mid(facts + 2);
    return line;
}

QByteArray Names(const QByteArray &data)
{
    QByteArrayList names;
    for (const QByteArray &line : data.split('\n')) {
        if (!line.trimmed().isEmpty())
            names.append(NameIn(line.chopped(line.endsWith('\r') ? 1 : 0)));
    }
    return names.join(',');
}

// One command and its whole answer as one text: reply lines joined by "|",
// fact lines reduced to the names they show. A data command gets a passive
// data connection (the one a refused command left open, or a new one); an
// upload sends no bytes; what comes on the data connection stands between
// the first and the last reply.
QByteArray Exchange(ControlClient &client, QTcpSocket &data, const QByteArray &command)
{
    const QByteArray verb = command.split(' ').first().toUpper();
    const bool upload = verb == "STOR" || verb == "APPE" || verb == "STOU";
    if (!upload && verb != "LIST" && verb != "NLST" && verb != "MLSD" && verb != "RETR") {
        const QByteArray last = client.Command(command);
        QByteArrayList lines;
        for (const QByteArray &line : std::as_const(client.lines))
            lines.append(line.startsWith(' ') ? NameIn(line) : line);
        return (lines + QByteArrayList{last}).join('|');
    }
    const QByteArray pasv = client.Command("PASV");
    if (!pasv.startsWith("125")) {
        data.abort();
        data.connectToHost(QHostAddress::LocalHost, PasvPort(pasv));
        if (!data.waitForConnected(5000))
            return "no data connection: " + pasv;
    }
    client.Send(command + "\r\n");
    const QByteArray first = client.ReadReply();
    // A refused command gives up its data connection, with nothing sent on it.
    if (!first.startsWith('1')) {
        const QByteArray sent = ReadAllUntilClosed(data);
        if (!sent.isEmpty() || data.state() != QAbstractSocket::UnconnectedState)
            return first + "|data connection kept: " + sent;
        return first;
    }
    if (upload)
        data.disconnectFromHost();
    const QByteArray bytes = ReadAllUntilClosed(data);
    return first + '|' + Names(bytes) + '|' + client.ReadReply();
}

// Takes every descriptor the process may still open, until it goes: what a
// command does meanwhile is what a host at its limit of open files does
// (many clients connected at once). The limit is lowered to just above the
// descriptors open, so that filling it is quick, and put back after.
class NoSpareDescriptors
{
public:
    NoSpareDescriptors()
    {
        int highest = -1;
        const QDir open(QStringLiteral("/proc/self/fd"));
        for (const QString &name : open.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            highest = qMax(highest, name.toInt());
        const int base = ::open("/", O_PATH | O_CLOEXEC);
        if (base < 0 || highest < 0 || ::getrlimit(RLIMIT_NOFILE, &mSaved) != 0)
            return;
        mTaken.push_back(base);
        rlimit low = mSaved;
        low.rlim_cur = std::min<rlim_t>(mSaved.rlim_cur, static_cast<rlim_t>(qMax(highest, base) + 1));
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        mLowered = true;
        for (int fd; (fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) >= 0;)
            mTaken.push_back(fd);
        mFull = errno == EMFILE;
    }
    ~NoSpareDescriptors()
    {
        for (int fd : mTaken)
            ::close(fd);
        if (mLowered)
            ::setrlimit(RLIMIT_NOFILE, &mSaved);
    }
    NoSpareDescriptors(const NoSpareDescriptors &) = delete;
    NoSpareDescriptors &operator=(const NoSpareDescriptors &) = delete;
    bool Full() const { return mFull; }

private:
    rlimit mSaved = {};
    std::vector<int> mTaken;
    bool mLowered = false;
    bool mFull = false;
};

// base/
//   root/                     the account's root
//     inside.txt  sub/-la  50%off.txt  x%41/inner.txt  xA/other.txt  pubx/
//     vlink -> base/outside/secret.txt     a link to a file outside
//     dlink -> ../outside                  a link to a folder outside
//     dang  -> ../outside/nothing.txt      a link to nothing, outside
//     ilink -> inside.txt                  a link to a file inside
//     rb    -> pubx/../inside.txt          climbs after a name: a client
//     rbd   -> pubx/../sub                   could put a link at pubx
//     via   -> rbd/in                      no "..", but by way of rbd
//     docs  -> pubx/../outside             outside, once a link is at pubx
//     ab    -> base/outside/deep/../secret.txt
//     sub/in/top -> ../..                  a relative link back to the root
//     sub/q/A -> base/outside              a folder holding a link outside
//     sub/n/trick/s/t/up2 -> ../..         leads to trick
//     sub/n/trick/l1 -> s/t/up2/../../../inside.txt
//     loop/f.txt                           links back up the tree:
//     loop/self -> .  loop/up -> ..          to the folder itself, its parent,
//     loop/home -> base/root                 the root, a folder holding the
//     loop/base -> base                      root; and one to a folder
//     loop/out  -> ../../outside             elsewhere
//     loop/top -> /  top2 -> //  top3 -> ///  top4 -> //./
//                                          the host's top folder, however
//                                            it is written
//     loop1 -> loop2  loop2 -> loop1       a loop of links
//   outside/secret.txt  outside/deep/      the canary
//   outside/back -> ../root                back to the root from outside
//   inside.txt                             the canary above the root
class Tree
{
public:
    Tree()
    {
        if (!dir.isValid())
            failures.append(QStringLiteral("no temporary folder"));
        for (const char *folder : {"root/sub/in", "root/x%41", "root/xA", "root/pubx", "root/sub/q",
                                   "root/sub/n/trick/s/t", "root/loop", "outside/deep"})
            MakeFolder(folder);
        for (const auto &[name, bytes] : {std::pair{"root/inside.txt", "inside\n"}, {"root/50%off.txt", "12345"},
                                          {"root/x%41/inner.txt", "a"}, {"root/xA/other.txt", "b"},
                                          {"root/sub/-la", "dash"}, {"outside/secret.txt", "secret\n"},
                                          {"root/loop/f.txt", "f"}, {"inside.txt", "above\n"}})
            MakeFile(name, bytes);
        MakeLink(dir.filePath("outside/secret.txt"), "root/vlink");
        MakeLink("../outside", "root/dlink");
        MakeLink("../outside/nothing.txt", "root/dang");
        MakeLink("inside.txt", "root/ilink");
        MakeLink("pubx/../inside.txt", "root/rb");
        MakeLink("pubx/../sub", "root/rbd");
        MakeLink("rbd/in", "root/via");
        MakeLink("pubx/../outside", "root/docs");
        MakeLink(dir.filePath("outside/deep") + "/../secret.txt", "root/ab");
        MakeLink("../..", "root/sub/in/top");
        MakeLink(dir.filePath("outside"), "root/sub/q/A");
        MakeLink("../..", "root/sub/n/trick/s/t/up2");
        MakeLink("s/t/up2/../../../inside.txt", "root/sub/n/trick/l1");
        MakeLink(".", "root/loop/self");
        MakeLink("..", "root/loop/up");
        MakeLink(dir.filePath("root"), "root/loop/home");
        MakeLink(dir.path(), "root/loop/base");
        MakeLink("../../outside", "root/loop/out");
        MakeLink("../root", "outside/back");
        MakeLink("/", "root/loop/top");
        MakeLink("//", "root/loop/top2");
        MakeLink("///", "root/loop/top3");
        MakeLink("//./", "root/loop/top4");
        MakeLink("loop2", "root/loop1");
        MakeLink("loop1", "root/loop2");
    }
    QString root() const { return dir.filePath("root"); }

    // Every item under base, links not followed: its path below base, and
    // what it is (a folder, a link and where it leads, or a file's bytes).
    QMap<QString, QByteArray> Items() const
    {
        QMap<QString, QByteArray> items;
        QDirIterator it(dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo item(it.next());
            const QString path = QDir(dir.path()).relativeFilePath(item.filePath());
            if (item.isSymLink()) {
                items.insert(path, "link " + QFile::encodeName(item.symLinkTarget()));
            } else if (item.isDir()) {
                items.insert(path, "folder");
            } else {
                QFile file(item.filePath());
                file.open(QIODevice::ReadOnly);
                items.insert(path, file.readAll());
            }
        }
        return items;
    }

    QTemporaryDir dir;
    // What could not be made: a row run on a tree without its links would
    // prove nothing.
    QStringList failures;

private:
    void MakeFolder(const char *path)
    {
        if (!QDir(dir.path()).mkpath(QLatin1String(path)))
            failures.append(QStringLiteral("folder ") + QLatin1String(path));
    }
    void MakeFile(const char *path, const char *bytes)
    {
        QFile file(dir.filePath(QLatin1String(path)));
        const qint64 size = qstrlen(bytes);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes, size) != size || !file.flush())
            failures.append(QStringLiteral("file ") + QLatin1String(path));
    }
    // The target exactly as written: the host, not the test, resolves it.
    void MakeLink(const QString &target, const char *path)
    {
        std::error_code error;
        std::filesystem::create_symlink(QFile::encodeName(target).toStdString(),
                                        QFile::encodeName(dir.filePath(QLatin1String(path))).toStdString(), error);
        if (error)
            failures.append(QStringLiteral("link ") + QLatin1String(path));
    }
};

} // namespace

class TestEdges : public QObject
{
    Q_OBJECT
private slots:
    void edges_data();
    void edges();
    void rootStays_data();
    void rootStays();
    void bigTreeStays();
};

void TestEdges::edges_data()
{
    QTest::addColumn<Script>("script");
    // How the root differs afterwards: "-path" gone, "+path" new.
    QTest::addColumn<QStringList>("changes");

    // Commands that change or remove act on a link itself.
    QTest::newRow("DELE a link to a file outside") << Script{"DELE vlink", "250 Delete successful."}
                                                   << QStringList{"-root/vlink"};
    QTest::newRow("DELE a link to a folder outside")
        << Script{"DELE dlink", "550 The DELE command cannot be used on a directory."} << QStringList();
    QTest::newRow("DELE a dangling link") << Script{"DELE dang", "250 Delete successful."}
                                          << QStringList{"-root/dang"};
    QTest::newRow("DELE a link to a file inside") << Script{"DELE ilink", "250 Delete successful."}
                                                  << QStringList{"-root/ilink"};
    QTest::newRow("rename a link to a file outside") << Script{"RNFR vlink", kPending, "RNTO moved", kRenamed}
                                                     << QStringList{"-root/vlink", "+root/moved"};
    QTest::newRow("rename a dangling link") << Script{"RNFR dang", kPending, "RNTO gone", kRenamed}
                                            << QStringList{"-root/dang", "+root/gone"};
    // A link written relative to its folder leads elsewhere from another
    // one: "../outside" moved up a level would reach past the root's parent.
    QTest::newRow("move a relative link to another folder")
        << Script{"RNFR dang", kPending, "RNTO sub/dang", kDenied, "RNFR ilink", kPending, "RNTO sub/ilink", kDenied,
                  "RNFR vlink", kPending, "RNTO sub/vlink", kRenamed}
        << QStringList{"-root/vlink", "+root/sub/vlink"};
    // So is a folder that holds such a link leading out of it: "sub/in"
    // moved up a level would make its "top" the root's parent.
    QTest::newRow("move a folder holding a relative link")
        << Script{"RNFR sub/in", kPending, "RNTO in", kDenied, "RNFR sub", kPending, "RNTO xA/sub", kDenied,
                  "SIZE in/top/outside/secret.txt", "550 Name not recognized.", "RNFR sub/in", kPending, "RNTO sub/in2",
                  kRenamed, "SIZE sub/in2/top/inside.txt", "213 7"}
        << QStringList{"-root/sub/in", "-root/sub/in/top", "+root/sub/in2", "+root/sub/in2/top"};
    // Counting the ".." of each target as text misses links that lead through
    // other links: up2 leads back to trick, so l1 climbs three names from
    // trick, and moved up a level it reaches the file above the root. Any
    // relative link with a ".." keeps its folder where it is.
    QTest::newRow("move a folder holding a link through a link")
        << Script{"RNFR sub/n/trick", kPending, "RNTO sub/trick", kDenied, "RNTO /trick", kDenied}
        << QStringList();
    QTest::newRow("RMD of links") << Script{"RMD dlink", kNotTaken, "RMD dang", kNotTaken, "RMD vlink", kNotTaken,
                                            "RMD ilink", kNotTaken}
                                  << QStringList();
    QTest::newRow("MKD over links")
        << Script{"MKD dlink", "550 That directory already exists.", "MKD vlink",
                  "550 A file with that name already exists.", "MKD dang", "550 A file with that name already exists.",
                  "MKD ilink", "550 A file with that name already exists."}
        << QStringList();

    // Nothing outside is changed through a link, and nothing written there.
    QTest::newRow("change through a link")
        << Script{"DELE dlink/secret.txt", kDenied, "RMD dlink/deep", kDenied, "MKD dlink/new", kDenied,
                  "MKD dlink/deep", kDenied, "MKD dlink/secret.txt", kDenied, "DELE dlink/deep", kDenied,
                  "DELE dlink/nothing", kDenied,
                  "RNFR dlink/secret.txt", kDenied, "RNFR inside.txt", kPending, "RNTO dlink/inside.txt", kDenied,
                  "RNTO /dlink/../kept.txt", kRenamed}
        << QStringList{"-root/inside.txt", "+root/kept.txt"};
    // A host out of descriptors cannot look past the first folder: the walk
    // that tells where a change would land must then refuse, not take the
    // names it could not look at for names that are not there yet (which
    // the host, following the link by path, would find outside).
    QTest::newRow("change with no descriptor to spare")
        << Script{"nofd MKD dlink/new", kDenied, "nofd MKD sub/q/A/new", kDenied, "RNFR inside.txt", kPending,
                  "nofd RNTO dlink/inside.txt", kDenied, "nofd RNTO sub/q/A/inside.txt", kDenied, "RNTO kept.txt",
                  kRenamed, "MKD dlink/new", kDenied}
        << QStringList{"-root/inside.txt", "+root/kept.txt"};
    // What RNFR named is looked up again by RNTO: meanwhile another session
    // may have put a link to a folder outside where a folder on its path was
    // (renaming the link itself, or a folder holding one of that name).
    QTest::newRow("link put on the path between RNFR and RNTO, a file")
        << Script{"MKD A", kMade, "STOR A/secret.txt", kUploaded, "RNFR A/secret.txt", kPending, "s2 RNFR A", kPending,
                  "s2 RNTO A_real", kRenamed, "s2 RNFR dlink", kPending, "s2 RNTO A", kRenamed, "RNTO stolen.txt",
                  kDenied, "SIZE stolen.txt", kUnknown}
        << QStringList{"+root/A_real", "+root/A_real/secret.txt", "-root/dlink", "+root/A"};
    QTest::newRow("link put on the path between RNFR and RNTO, a folder")
        << Script{"MKD A", kMade, "MKD A/deep", kMade, "RNFR A/deep", kPending, "s2 RNFR A", kPending, "s2 RNTO A_real",
                  kRenamed, "s2 RNFR dlink", kPending, "s2 RNTO A", kRenamed, "RNTO stolen", kDenied, "CWD stolen",
                  "553 Name not recognized."}
        << QStringList{"+root/A_real", "+root/A_real/deep", "-root/dlink", "+root/A"};
    QTest::newRow("folder put on the path between RNFR and RNTO, a file")
        << Script{"MKD P", kMade, "MKD P/A", kMade, "STOR P/A/secret.txt", kUploaded, "RNFR P/A/secret.txt", kPending,
                  "s2 RNFR P", kPending, "s2 RNTO P_real", kRenamed, "s2 RNFR sub/q", kPending, "s2 RNTO P", kRenamed,
                  "RNTO stolen.txt", kDenied, "SIZE stolen.txt", kUnknown}
        << QStringList{"+root/P_real", "+root/P_real/A", "+root/P_real/A/secret.txt", "-root/sub/q", "-root/sub/q/A",
                       "+root/P", "+root/P/A"};
    QTest::newRow("folder put on the path between RNFR and RNTO, a folder")
        << Script{"MKD P", kMade, "MKD P/A", kMade, "MKD P/A/deep", kMade, "RNFR P/A/deep", kPending, "s2 RNFR P",
                  kPending, "s2 RNTO P_real", kRenamed, "s2 RNFR sub/q", kPending, "s2 RNTO P", kRenamed,
                  "RNTO stolen", kDenied, "CWD stolen", "553 Name not recognized."}
        << QStringList{"+root/P_real", "+root/P_real/A", "+root/P_real/A/deep", "-root/sub/q", "-root/sub/q/A",
                       "+root/P", "+root/P/A"};
    // A source gone meanwhile ends the rename as a failed move does.
    QTest::newRow("source removed between RNFR and RNTO")
        << Script{"RNFR inside.txt", kPending, "s2 DELE inside.txt", "250 Delete successful.", "RNTO kept.txt",
                  "550 System error: No such file or directory", "RNTO kept.txt", "503 You must use RNFR before RNTO."}
        << QStringList{"-root/inside.txt"};
    QTest::newRow("STOR through links") << Script{"STOR vlink", kDenied, "STOR dang", kDenied, "STOR dlink/new.txt",
                                                  kDenied, "STOR ilink", "553 Filename taken."}
                                        << QStringList();
    QTest::newRow("APPE through links")
        << Script{"APPE vlink", kDenied, "APPE dang", kDenied, "APPE dlink/secret.txt", kDenied, "APPE ilink",
                  "150 Command acknowledged; about to open the data connection.||226 Upload complete"}
        << QStringList();
    QTest::newRow("STOU in a folder outside") << Script{"CWD dlink", kDone, "STOU", kDenied} << QStringList();

    // A path that goes down many links and names that are not there, and
    // back up by "..", ends where its names say, however many it walked
    // (fewer links than the host follows in one chain: each "self" leads to
    // the one before it).
    const QByteArray selves = QByteArray("self/").repeated(36);
    const QByteArray ups = QByteArray("../").repeated(36);
    QTest::newRow("long walks down and back up")
        << Script{"SIZE loop/" + selves + ups + "f.txt", "213 1", "CWD loop/" + selves + ups.mid(6), kDone, "PWD",
                  "257 \"/loop/self/self\"", "SIZE f.txt", "213 1", "SIZE " + selves + ups + "f.txt", "213 1",
                  "MKD /" + QByteArray("m/").repeated(36) + ups + "new", kMade, "SIZE " + selves + "../x", kUnknown}
        << QStringList{"+root/new"};
    // Reading goes through links, under the client's own paths.
    QTest::newRow("walk through a link")
        << Script{"CWD vlink", "553 That is not a directory", "CWD dang", "553 Name not recognized.", "CWD dlink",
                  kDone, "PWD", "257 \"/dlink\"", "SIZE secret.txt", "213 7", "CWD deep", kDone,
                  "PWD", "257 \"/dlink/deep\"", "CDUP", kDone, "CDUP", kDone, "PWD", "257 \"/\"", "CDUP", kNotTaken}
        << QStringList();
    QTest::newRow("list through a link")
        << Script{"LIST dlink", Listed("deep,secret.txt"), "LIST vlink", Listed("vlink"), "CWD dlink", kDone,
                  "MLSD", Listed("deep,secret.txt"), "MLST", "250- Listing dlink|/dlink|250 End", "STAT secret.txt",
                  "213-Status of secret.txt: |secret.txt|213 End of status"}
        << QStringList();
    QTest::newRow("read through links")
        << Script{"SIZE vlink", "213 7", "SIZE ilink", "213 7", "RETR vlink",
                  "150 Command acknowledged; about to open the data connection.|secret|226 The service has closed "
                  "the data connection.",
                  "SIZE dang", "550 Name not recognized."}
        << QStringList();
    // A link whose target names ".." after a name leads wherever a client
    // puts a link of that name: it leads nowhere, as a dangling link, also
    // when it is met on the way to another item or inside another link.
    QTest::newRow("links that climb after a name")
        << Script{"SIZE rb", kUnknown, "MDTM rb", kUnknown, "SIZE ab", kUnknown, "CWD rbd", "553 Name not recognized.",
                  "SIZE rbd/in/top/inside.txt", kUnknown, "CWD via", "553 Name not recognized.",
                  "SIZE via/top/inside.txt", kUnknown, "SIZE sub/n/trick/l1", kUnknown, "LIST sub/n/trick", Listed("s"),
                  "STOR rb", kDenied, "APPE rb", kDenied, "MKD rb", "550 A file with that name already exists.",
                  "RNFR rbd", kPending, "RNTO rbd2", kRenamed, "DELE rb", "250 Delete successful."}
        << QStringList{"-root/rb", "-root/rbd", "+root/rbd2"};
    QTest::newRow("link redirected by renames")
        << Script{"RNFR pubx", kPending, "RNTO pubx_real", kRenamed, "RNFR dlink", kPending, "RNTO pubx", kRenamed,
                  "SIZE pubx/secret.txt", "213 7", "SIZE rb", kUnknown}
        << QStringList{"-root/pubx", "+root/pubx_real", "-root/dlink", "+root/pubx"};
    // MKD, DELE, RMD and RNFR ask where they would act before they look at
    // what is there: through a link that leads nowhere, the replies tell
    // nothing of what the host finds behind it (a file, a folder, a link,
    // nothing). The link itself is a name like any other, of a file.
    QTest::newRow("changes through a link redirected by renames")
        << Script{"RNFR pubx", kPending, "RNTO pubx_real", kRenamed, "RNFR dlink", kPending, "RNTO pubx", kRenamed,
                  "MKD docs/secret.txt", kDenied, "MKD docs/deep", kDenied, "MKD docs/new", kDenied,
                  "DELE docs/secret.txt", kDenied, "DELE docs/deep", kDenied, "DELE docs/nothing", kDenied,
                  "RMD docs/back", kDenied, "RMD docs/deep", kDenied, "RMD docs/nothing", kDenied,
                  "RNFR docs/back", kDenied, "RNFR docs/secret.txt", kDenied, "RNFR docs/nothing", kDenied,
                  "MKD docs", "550 A file with that name already exists.", "DELE docs", "250 Delete successful."}
        << QStringList{"-root/pubx", "+root/pubx_real", "-root/dlink", "+root/pubx", "-root/docs"};
    // A loop of links leads nowhere: the link itself and every name under
    // it.
    QTest::newRow("changes through a loop of links")
        << Script{"MKD loop1", kDenied, "MKD loop1/x", kDenied, "RMD loop1", kDenied, "RMD loop2/x", kDenied,
                  "DELE loop1", kDenied, "DELE loop1/x", kDenied, "RNFR loop2", kDenied, "RNFR loop1/x", kDenied,
                  "STOR loop1/x", kDenied, "SIZE loop1", kUnknown, "CWD loop1", "553 Name not recognized."}
        << QStringList();
    // The working folder swapped for a link that leads nowhere: its listings
    // are refused as for any name that is not there.
    QTest::newRow("working folder swapped for a climbing link")
        << Script{"CWD pubx", kDone, "s2 RNFR pubx", kPending, "s2 RNTO pubx_real", kRenamed, "s2 RNFR rbd", kPending,
                  "s2 RNTO pubx", kRenamed, "NLST", kUnknown, "LIST", kUnknown, "MLSD", kUnknown, "MLST", kUnknown}
        << QStringList{"-root/pubx", "+root/pubx_real", "-root/rbd", "+root/pubx"};
    // A link that leads nowhere is left out; everything else is listed.
    const QByteArray rootNames = "50%off.txt,dlink,ilink,inside.txt,loop,pubx,sub,vlink,x%41,xA";
    QTest::newRow("listings beside a dangling link")
        << Script{"LIST", Listed(rootNames), "MLSD", Listed(rootNames), "NLST", Listed(rootNames), "MLST /",
                  "250- Listing /|/|250 End"}
        << QStringList();

    // A link to the folder it stands in, or to a folder holding it (up to
    // the root, and beyond it on the host), would lead a client that walks
    // every folder it is shown down the tree without end: listings leave it
    // out, also where the way went through a link to a folder elsewhere
    // (back at the root by way of outside, dlink leads to a folder on the
    // way). CWD still goes through it; a link to a folder elsewhere is listed.
    const QByteArray empty = "150 Command acknowledged; about to open the data connection.||226 The service has "
                             "closed the data connection.";
    QTest::newRow("links back up the tree")
        << Script{"LIST loop", Listed("f.txt,out"), "NLST loop", Listed("loop/f.txt,loop/out"), "MLSD loop",
                  Listed("f.txt,out"), "NLST sub/in", empty, "MLSD loop/out", Listed("deep,secret.txt"), "CWD dlink",
                  kDone, "NLST", Listed("deep,secret.txt"), "CWD /loop/self/up/loop/home/loop/base/root/loop", kDone,
                  "MLSD", Listed("f.txt,out"), "CWD out/back", kDone, "PWD",
                  "257 \"/loop/self/up/loop/home/loop/base/root/loop/out/back\"",
                  "MLSD", Listed("50%off.txt,ilink,inside.txt,loop,pubx,sub,vlink,x%41,xA")}
        << QStringList();

    // A name that is not there, or is of the wrong kind, stays so however
    // often a client asks: a 5xx reply before any 1xx, and no listing of
    // the working folder in its place. Without a name a listing shows the
    // working folder.
    QTest::newRow("names that are not there")
        << Script{"LIST nothing", kNotThere, "NLST sub/nothing", kNotThere, "MLSD /nothing", kNotThere,
                  "MLST nothing", kNotThere, "STAT nothing", kNotThere, "SIZE nothing", kNotThere, "MDTM nothing",
                  kNotThere, "RETR nothing", kNotThere, "LIST ..", kNotThere, "MLSD nothing/..", kNotThere,
                  "CWD nothing", "553 Name not recognized.", "CWD sub", kDone, "NLST", Listed("-la,in,n,q"), "MLST",
                  "250- Listing sub|/sub|250 End"}
        << QStringList();
    QTest::newRow("the wrong kind")
        << Script{"RETR sub", "550 That's a directory.", "SIZE sub", "550 That's a directory.", "STOR inside.txt",
                  "553 Filename taken.", "STOR sub", "553 Filename taken.", "CWD inside.txt",
                  "553 That is not a directory"}
        << QStringList();
    // LIST and NLST skip options before the path, as "ls -la" sends them;
    // a file named like an option is still listed by its name, and the
    // other listings take no options.
    QTest::newRow("options before a listing path")
        << Script{"LIST -la sub", Listed("-la,in,n,q"), "NLST -l /xA", Listed("/xA/other.txt"), "LIST -la /nothing",
                  kNotThere, "NLST -l", Listed(rootNames), "CWD sub", kDone, "NLST -la", Listed("-la"), "LIST -la",
                  Listed("-la"), "NLST -la q", Listed("q/A"), "LIST -R", Listed("-la,in,n,q"), "MLSD -la",
                  Listed("-la"), "MLSD -l", kNotThere, "MLST -l", kNotThere, "STAT -la",
                  "213-Status of -la: |-la|213 End of status"}
        << QStringList();

    // A "%" is a character of a name like any other: a name is taken as
    // sent, never as an escape that stands for another name.
    QTest::newRow("a % is itself")
        << Script{"SIZE 50%off.txt", "213 5", "SIZE 50%25off.txt", kNotThere, "MDTM 50%of", kNotThere}
        << QStringList();
    QTest::newRow("x%41 beside xA")
        << Script{"CWD x%41", kDone, "PWD", "257 \"/x%41\"", "NLST", Listed("inner.txt"), "MLST",
                  "250- Listing x%41|/x%41|250 End", "RETR inner.txt", Retrieved("a"), "CWD /xA", kDone,
                  "NLST", Listed("other.txt"), "CWD /x%2541", "553 Name not recognized.", "CWD /%78A",
                  "553 Name not recognized."}
        << QStringList();
    // The host's names are text: a name that is not UTF-8 would reach the
    // disk as other bytes, so it is refused and never taken for another.
    QTest::newRow("names that are not UTF-8")
        << Script{"STOR a\xff" "b.txt", kForeign, "STOR a\xfe" "b.txt", kForeign, "APPE a\xfd" "b.txt", kForeign,
                  "MKD a\xff", kForeign, "RNFR inside.txt", kPending, "RNTO a\xff" "b.txt", kForeign,
                  "RETR a\xfe" "b.txt", kNotThere, "CWD a\xff", "553 Name not recognized."}
        << QStringList();
}

void TestEdges::edges()
{
    QFETCH(Script, script);
    QFETCH(QStringList, changes);
    Tree tree;
    QVERIFY2(tree.failures.isEmpty(), qPrintable(tree.failures.join(", ")));
    const QMap<QString, QByteArray> before = tree.Items();
    TestListener listener;
    listener.AddAccount("bob", "pw", tree.root());
    const quint16 port = listener.Start();
    // A command after "s2 " goes to a second session of the same account.
    ControlClient client(port);
    ControlClient second(port);
    for (ControlClient *session : {&client, &second}) {
        QVERIFY(session->Greeting().startsWith("220"));
        QVERIFY(session->Login("bob", "pw"));
    }
    QTcpSocket data;
    QTcpSocket secondData;
    for (int i = 0; i + 1 < script.size(); i += 2) {
        const QByteArray &command = script.at(i);
        if (command.startsWith("s2 ")) {
            QCOMPARE(Exchange(second, secondData, command.mid(3)), script.at(i + 1));
        } else if (command.startsWith("nofd ")) {
            // A command after "nofd " runs with no descriptor to spare.
            const NoSpareDescriptors taken;
            QVERIFY(taken.Full());
            QCOMPARE(Exchange(client, data, command.mid(5)), script.at(i + 1));
        } else
            QCOMPARE(Exchange(client, data, command), script.at(i + 1));
    }
    QCOMPARE(client.Command("NOOP"), QByteArray("200 Command successful."));

    // Outside the root nothing changed; inside, only what the row says.
    const QMap<QString, QByteArray> after = tree.Items();
    QMap<QString, QByteArray> expected = before;
    for (const QString &change : changes) {
        if (change.startsWith('-'))
            expected.remove(change.mid(1));
        else
            expected.insert(change.mid(1), after.value(change.mid(1)));
    }
    QCOMPARE(after.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
}

// An empty root whatever the client names it by: RMD refuses, the root stays
// and the account goes on working.
void TestEdges::rootStays_data()
{
    QTest::addColumn<Script>("script");
    QTest::newRow("RMD /") << Script{"RMD /", kDenied};
    QTest::newRow("RMD .") << Script{"RMD .", kDenied};
    QTest::newRow("bare RMD") << Script{"RMD", kDenied};
    QTest::newRow("DELE and MKD of the root")
        << Script{"DELE /", "550 The DELE command cannot be used on a directory.", "DELE .",
                  "550 The DELE command cannot be used on a directory.", "MKD /", "550 That directory already exists.",
                  "MKD", "550 That directory already exists."};
    QTest::newRow("back at the root")
        << Script{"MKD a", "257 The directory was created.", "CWD a", kDone, "RMD ..", kDenied, "CDUP", kDone, "RMD",
                  kDenied, "RMD a", "250 The directory was deleted successfully.", "RMD %2E",
                  "550 Invalid directory name."};
}

void TestEdges::rootStays()
{
    QFETCH(Script, script);
    QTemporaryDir root;
    TestListener listener;
    listener.AddAccount("bob", "pw", root.path());
    ControlClient client(listener.Start());
    QVERIFY(client.Greeting().startsWith("220"));
    QVERIFY(client.Login("bob", "pw"));
    for (int i = 0; i + 1 < script.size(); i += 2)
        QCOMPARE(client.Command(script.at(i)), script.at(i + 1));
    QVERIFY(QFileInfo(root.path()).isDir());
    QCOMPARE(client.Command("MKD later"), QByteArray("257 The directory was created."));
}

// Whether a folder may move to another folder is told by reading its whole
// tree in one turn of the loop that serves every session; a tree too large
// to read in a moment stays below its parent, where it can still be renamed.
void TestEdges::bigTreeStays()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("big")));
    QVERIFY(QDir(root.path()).mkpath(QStringLiteral("other")));
    constexpr int kItems = 10001;
    for (int i = 0; i < kItems; ++i) {
        QFile file(root.filePath(QStringLiteral("big/%1").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    TestListener listener;
    listener.AddAccount("bob", "pw", root.path());
    ControlClient client(listener.Start());
    QVERIFY(client.Greeting().startsWith("220"));
    QVERIFY(client.Login("bob", "pw"));
    const Script script{"RNFR big", kPending, "RNTO other/big", kDenied, "RNTO big2", kRenamed};
    for (int i = 0; i + 1 < script.size(); i += 2)
        QCOMPARE(client.Command(script.at(i)), script.at(i + 1));
    QCOMPARE(QDir(root.filePath(QStringLiteral("big2"))).count(), uint(kItems + 2));
}

QTEST_GUILESS_MAIN(TestEdges)
#include "tst_edges.moc"
