// Client paths inside the root folder: the resolver every command uses, the
// working folder, and CWD/CDUP/PWD over a real control connection.
#include "common/SessionFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The real session, with its resolver within reach of the test.
class PathSession : public FTP::Server
{
public:
    using FTP::Server::FindFile;
    using FTP::Server::FindPath;
};

// top/
//   ftp/                 the root
//     a/b/  a/f.txt  b/  file.txt  x%41.txt  " a "/x/  "a b"/  pub/a/b.txt
//     out       -> ../outside         a link out of the root
//     ftp2link  -> ../ftp2/sub        into a sibling whose name starts with the root's
//     loop      -> loop
//   ftp2/sub/secret.txt
//   outside/secret.txt
class Tree
{
public:
    Tree()
    {
        const QString t = dir.path();
        for (const char *d : {"ftp/a/b", "ftp/b", "ftp/ a /x", "ftp/a b", "ftp/pub/a", "ftp2/sub", "outside"})
            QDir().mkpath(t + '/' + QLatin1String(d));
        for (const char *f : {"ftp/a/f.txt", "ftp/file.txt", "ftp/x%41.txt", "ftp/pub/a/b.txt", "ftp2/sub/secret.txt",
                              "outside/secret.txt"}) {
            QFile file(t + '/' + QLatin1String(f));
            file.open(QIODevice::WriteOnly);
        }
        QFile::link("../outside", t + "/ftp/out");
        QFile::link("../ftp2/sub", t + "/ftp/ftp2link");
        QFile::link("loop", t + "/ftp/loop");
    }
    QString root() const { return dir.path() + "/ftp"; }
    // A path below the temporary folder as the resolver reports it.
    QString at(const QString &relative) const { return relative.isNull() ? QString() : dir.path() + '/' + relative; }

    QTemporaryDir dir;
};

QString Resolved(const QFileInfo &item)
{
    return item.filePath().isEmpty() ? QString() : item.absoluteFilePath();
}

} // namespace

class TestPaths : public QObject
{
    Q_OBJECT
private slots:
    void findFile_data();
    void findFile();
    void escapesStayInside_data();
    void escapesStayInside();
    void rootWithTrailingSeparator();
    void fallbackRootIsExecutableFolder();
    void workingDirectoryWrite();
    void findPath();

    void commands_data();
    void commands();
    void noWorkingFolderCdupIsRuntimeException();
    void newLoginResetsWorkingFolder();
};

void TestPaths::findFile_data()
{
    QTest::addColumn<QByteArray>("cwd");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("allowMissing");
    QTest::addColumn<QString>("expected"); // below the temporary folder; null = nothing

    QTest::newRow("root") << QByteArray() << QByteArray("/") << false << "ftp";
    QTest::newRow("empty is the working folder") << QByteArray("a") << QByteArray() << false << "ftp/a";
    QTest::newRow("nested") << QByteArray() << QByteArray("a/b") << false << "ftp/a/b";
    QTest::newRow("doubled and trailing slashes") << QByteArray() << QByteArray("/a//b/") << false << "ftp/a/b";
    QTest::newRow("dots skipped") << QByteArray() << QByteArray("./a/.") << false << "ftp/a";
    QTest::newRow("up to the root") << QByteArray() << QByteArray("a/..") << false << "ftp";
    QTest::newRow("up and down") << QByteArray() << QByteArray("a/../b") << false << "ftp/b";
    // A "%" is a character of a name like any other: no escapes.
    QTest::newRow("percent in a name") << QByteArray() << QByteArray("x%41.txt") << false << "ftp/x%41.txt";
    QTest::newRow("no escaped parent") << QByteArray() << QByteArray("a/%2E%2E") << false << QString();
    QTest::newRow("no escaped parent to make") << QByteArray() << QByteArray("a/%2E%2E") << true
                                               << "ftp/a/%2E%2E";
    QTest::newRow("no escaped blank") << QByteArray() << QByteArray("a%20b") << false << QString();
    QTest::newRow("blank in a name") << QByteArray() << QByteArray("a b") << false << "ftp/a b";
    // Bytes that would split a name on the host, or a reply line that
    // echoes it, never reach the host as a name, whatever a client sends.
    QTest::newRow("backslash in a name") << QByteArray() << QByteArray("a\\..") << true << QString();
    QTest::newRow("NUL in a name") << QByteArray() << QByteArray("a\0b", 3) << true << QString();
    QTest::newRow("CR in a name") << QByteArray() << QByteArray("a\r226 b") << true << QString();
    QTest::newRow("LF in a name") << QByteArray() << QByteArray("a\nb") << true << QString();
    QTest::newRow("blank dot blank skipped") << QByteArray() << QByteArray("a/ . ") << false << "ftp/a";
    QTest::newRow("blanks kept in names") << QByteArray() << QByteArray(" a /x") << false << "ftp/ a /x";
    QTest::newRow("file") << QByteArray() << QByteArray("a/f.txt") << false << "ftp/a/f.txt";
    QTest::newRow("missing refused") << QByteArray() << QByteArray("new.txt") << false << QString();
    QTest::newRow("missing allowed") << QByteArray() << QByteArray("new.txt") << true << "ftp/new.txt";
    QTest::newRow("missing folder on the way allowed") << QByteArray() << QByteArray("no/new.txt") << true
                                                        << "ftp/no/new.txt";
    QTest::newRow("missing folder on the way refused") << QByteArray() << QByteArray("no/f.txt") << false
                                                        << QString();
    QTest::newRow("relative from working folder") << QByteArray("a") << QByteArray("b") << false << "ftp/a/b";
    QTest::newRow("absolute ignores working folder") << QByteArray("a") << QByteArray("/b") << false << "ftp/b";
    QTest::newRow("parent of working folder") << QByteArray("a/b") << QByteArray("../f.txt") << false
                                              << "ftp/a/f.txt";
    QTest::newRow("working folder with blanks") << QByteArray(" a ") << QByteArray("x") << false
                                                << "ftp/ a /x";
    // A link keeps its own name; the host follows it when the item is read.
    QTest::newRow("through a link") << QByteArray() << QByteArray("out/secret.txt") << false
                                    << "ftp/out/secret.txt";
    QTest::newRow("up from a link out") << QByteArray() << QByteArray("out/..") << true << "ftp";
    QTest::newRow("up from a link into a sibling") << QByteArray() << QByteArray("ftp2link/..") << true << "ftp";
    QTest::newRow("working folder through a link") << QByteArray("out") << QByteArray("../a") << false << "ftp/a";
    QTest::newRow("link loop") << QByteArray() << QByteArray("loop") << true << QString();
    QTest::newRow("backslash start is not absolute") << QByteArray() << QByteArray("\\a") << false << QString();
}

void TestPaths::findFile()
{
    QFETCH(QByteArray, cwd);
    QFETCH(QByteArray, path);
    QFETCH(bool, allowMissing);
    QFETCH(QString, expected);
    Tree tree;
    PathSession session;
    session.SetRootDirectory(QFileInfo(tree.root()));
    if (!cwd.isEmpty()) {
        session.SetWorkingDirectory(cwd);
        QVERIFY(session.WorkingDirectory() != "/");
    }
    QCOMPARE(Resolved(session.FindFile(path, allowMissing)), tree.at(expected));
}

// Every one of these must give nothing or an item at or below the root, from
// the root and from a folder below it, whether or not missing items are
// allowed.
void TestPaths::escapesStayInside_data()
{
    QTest::addColumn<QByteArray>("path");
    for (const char *p : {"..", "../..", "a/../..", "/..", "/../ftp2", "../ftp2/sub/secret.txt", "%2e%2e",
                          "%2E%2E/x", "..%2f..", "%2F..%2F..", "a%2f..%2f..%2f..", "..%2F..%2Fetc%2Fpasswd",
                          "..%5c..", "..\\..", "a%00", "%00/..", "x%0d%0a226 ok", "out/..", "out/../ftp2",
                          "ftp2link/..", "ftp2link/../sub/secret.txt", " .. /..", "/etc/passwd",
                          "%252e%252e/%252e%252e"})
        QTest::newRow(p) << QByteArray(p);
}

void TestPaths::escapesStayInside()
{
    QFETCH(QByteArray, path);
    Tree tree;
    const QString root = tree.root();
    for (const QByteArray &cwd : {QByteArray("/"), QByteArray("a/b")}) {
        for (bool allowMissing : {false, true}) {
            PathSession session;
            session.SetRootDirectory(QFileInfo(root));
            session.SetWorkingDirectory(cwd);
            const QString got = Resolved(session.FindFile(path, allowMissing));
            QVERIFY2(got.isEmpty() || got == root || got.startsWith(root + '/'),
                     qPrintable(QStringLiteral("%1 from %2 gave %3").arg(QString::fromLatin1(path),
                                                                           QString::fromLatin1(cwd), got)));
        }
    }
}

void TestPaths::rootWithTrailingSeparator()
{
    Tree tree;
    PathSession session;
    session.SetRootDirectory(QFileInfo(tree.root() + '/'));
    QCOMPARE(Resolved(session.FindFile("a/..", false)), tree.root());
    session.SetWorkingDirectory("a/b");
    QCOMPARE(session.WorkingDirectory(), QByteArray("/a/b"));
}

void TestPaths::fallbackRootIsExecutableFolder()
{
    PathSession session;
    QCOMPARE(session.WorkingDirectory(), QByteArray("/"));
    QCOMPARE(Resolved(session.FindFile("/", false)), QCoreApplication::applicationDirPath());
    QCOMPARE(session.RootDirectory().absoluteFilePath(), QCoreApplication::applicationDirPath());
    QCOMPARE(session.WorkingDirectory(), QByteArray("/"));
}

void TestPaths::workingDirectoryWrite()
{
    Tree tree;
    PathSession session;
    session.SetRootDirectory(QFileInfo(tree.root()));
    QCOMPARE(session.WorkingDirectory(), QByteArray("/"));
    session.SetWorkingDirectory("a/b");
    QCOMPARE(session.WorkingDirectory(), QByteArray("/a/b"));
    session.SetWorkingDirectory("missing");
    QCOMPARE(session.WorkingDirectory(), QByteArray("/"));
    session.SetWorkingDirectory(" a ");
    QCOMPARE(session.WorkingDirectory(), QByteArray("/ a "));
    // A link to a folder kept elsewhere is walked under its own name.
    session.SetWorkingDirectory("/out");
    QCOMPARE(session.WorkingDirectory(), QByteArray("/out"));
}

void TestPaths::findPath()
{
    Tree tree;
    PathSession session;
    session.SetRootDirectory(QFileInfo(tree.root()));
    QCOMPARE(session.FindPath(session.FindFile("/", false)), QByteArray());
    QCOMPARE(session.FindPath(session.FindFile("pub/a/b.txt", false)), QByteArray("pub/a/b.txt"));
    QCOMPARE(session.FindPath(session.FindFile(" a /x", false)), QByteArray(" a /x"));
    // On this host "FTP" beside the root "ftp" is another folder, not the
    // root: its item is named from the top of the volume (whose name is empty).
    const QString other = tree.at("FTP/x.txt");
    QCOMPARE(session.FindPath(QFileInfo(other)), QFile::encodeName(other));
}

// Each row is a script of command lines and the reply each must get, run on
// one logged-in session.
void TestPaths::commands_data()
{
    QTest::addColumn<QList<QByteArray>>("script"); // command, reply, command, reply, ...

    QTest::newRow("down, up, cdup") << QList<QByteArray>{
        "PWD", "257 \"/\"",
        "CWD a/b", "250 The requested file action was successful.",
        "PWD", "257 \"/a/b\"",
        "CWD ..", "250 The requested file action was successful.",
        "XPWD", "257 \"/a\"",
        "CDUP", "250 The requested file action was successful.",
        "PWD", "257 \"/\""};
    QTest::newRow("at the root") << QList<QByteArray>{
        "CWD ..", "553 Name not recognized.",
        "CDUP", "550 Requested action not taken.",
        "CWD /", "250 The requested file action was successful.",
        "CWD", "250 The requested file action was successful.",
        "CWD %2e%2e/ftp", "553 Name not recognized.",
        "XCWD ..%2F..", "553 Name not recognized.",
        "PWD", "257 \"/\""};
    QTest::newRow("not a folder or missing") << QList<QByteArray>{
        "CWD file.txt", "553 That is not a directory",
        "CWD nothing", "553 Name not recognized.",
        "PWD", "257 \"/\""};
    QTest::newRow("escape from below") << QList<QByteArray>{
        "XCWD a", "250 The requested file action was successful.",
        "CWD ../..", "553 Name not recognized.",
        "CWD ..\\..", "553 Name not recognized.",
        "PWD", "257 \"/a\"",
        "CWD /b", "250 The requested file action was successful.",
        "PWD", "257 \"/b\""};
    QTest::newRow("names with blanks") << QList<QByteArray>{
        "CWD / a /", "250 The requested file action was successful.",
        "CWD x", "250 The requested file action was successful.",
        "PWD", "257 \"/ a /x\"",
        "CWD /a b", "250 The requested file action was successful.",
        "PWD", "257 \"/a b\""};
    // The client sees the link's name, and CDUP goes back to the folder that
    // holds the link, not to the host's parent of its target.
    QTest::newRow("sibling through a link") << QList<QByteArray>{
        "CWD ftp2link", "250 The requested file action was successful.",
        "PWD", "257 \"/ftp2link\"",
        "CDUP", "250 The requested file action was successful.",
        "PWD", "257 \"/\"",
        "CWD out", "250 The requested file action was successful.",
        "CWD ..", "250 The requested file action was successful.",
        "PWD", "257 \"/\""};
}

void TestPaths::commands()
{
    QFETCH(QList<QByteArray>, script);
    Tree tree;
    TestListener listener;
    listener.AddAccount("bob", "secret", tree.root());
    ControlClient client(listener.Start());
    QVERIFY(client.Greeting().startsWith("220"));
    QVERIFY(client.Login("bob", "secret"));
    for (int i = 0; i + 1 < script.size(); i += 2)
        QCOMPARE(client.Command(script.at(i)), script.at(i + 1));
}

// A session whose owner accepts a login without giving it a root serves the
// executable's folder and has no working folder until a CWD.
void TestPaths::noWorkingFolderCdupIsRuntimeException()
{
    TestListener listener;
    listener.configure = [](FTP::Server *s) {
        s->UserLogon = [](FTP::Server *, const QByteArray &, const QByteArray &) { return true; };
    };
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("any", "thing"));
    QCOMPARE(client.Command("PWD"), QByteArray("257 \"/\""));
    QCOMPARE(client.Command("CDUP"), QByteArray("500 Runtime exception"));
    QCOMPARE(client.Command("CWD /"), QByteArray("250 The requested file action was successful."));
    QCOMPARE(client.Command("CDUP"), QByteArray("550 Requested action not taken."));
    QCOMPARE(client.Command("NOOP"), QByteArray("200 Command successful."));
}

void TestPaths::newLoginResetsWorkingFolder()
{
    Tree tree;
    TestListener listener;
    listener.AddAccount("bob", "secret", tree.root());
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "secret"));
    QVERIFY(client.Command("CWD a/b").startsWith("250"));
    QVERIFY(client.Login("bob", "secret"));
    QCOMPARE(client.Command("PWD"), QByteArray("257 \"/\""));
}

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
