// DELE, MKD, RMD, RNFR/RNTO, MDTM and SIZE over a real control connection,
// each against a fresh folder tree, with the tree checked afterwards.
#include "common/HostConditions.h"
#include "common/SessionFixture.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#include <ctime>
#include <unistd.h>

using Script = QByteArrayList; // command, reply, command, reply, ...

namespace {

// Reply expected whenever the row's allowWrite is false; it is the same text for DELE, MKD, RMD,
// RNFR and RNTO. This differs from the "System error" and "Error ..." replies, which come from the
// host refusing the operation while the session itself allows writes.
const QByteArray kDenied = "550 Permission denied.";

// root/
//   a.txt        12 bytes, modified 1970-01-02 03:04:05 UTC
//   zero         0 bytes
//   locked       12 bytes, nobody may read it
//   empty/
//   full/f.txt
//   sub/
//   ro/          nobody may write in it: ro/inside.txt, ro/emptysub/
void MakeTree(const QString &root)
{
    // A failed QVERIFY here returns only from MakeTree. Run then goes on with a partial tree, and
    // the failure is still recorded for the row.
    QDir d(root);
    // mkpath makes "ro" as the parent of "ro/emptysub". It has to run before the files are written
    // and before "ro" loses its write bit, or ro/inside.txt could not be created.
    for (const char *folder : {"empty", "full", "sub", "ro/emptysub"})
        QVERIFY(d.mkpath(QLatin1String(folder)));
    for (const char *file : {"a.txt", "locked", "full/f.txt", "ro/inside.txt"}) {
        QFile f(d.filePath(QLatin1String(file)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // "hello world\n" is 11 characters plus the newline, so each of these files holds 12
        // bytes. That is the count the SIZE rows expect.
        f.write("hello world\n");
    }
    // Opening with WriteOnly creates the file with 0 bytes. It is closed when zero goes out of
    // scope.
    QFile zero(d.filePath(QStringLiteral("zero")));
    QVERIFY(zero.open(QIODevice::WriteOnly));
    QFile a(d.filePath(QStringLiteral("a.txt")));
    // ReadWrite rather than WriteOnly, because WriteOnly would truncate the 12 bytes just written.
    // setFileTime needs an open file.
    QVERIFY(a.open(QIODevice::ReadWrite));
    // 1970-01-02 03:04:05 UTC is what the MDTM rows expect back as "19700102030405".
    QVERIFY(a.setFileTime(QDateTime(QDate(1970, 1, 2), QTime(3, 4, 5), Qt::UTC), QFileDevice::FileModificationTime));
    // Leaving only the write bit makes the file unreadable for its owner. The "unreadable" SIZE
    // row depends on this.
    QVERIFY(QFile::setPermissions(d.filePath(QStringLiteral("locked")), QFileDevice::WriteOwner));
    // Without write but with read and execute, entries inside "ro" can still be reached and
    // listed. Creating, removing or renaming inside it fails with the host's "Permission denied".
    // This must come last in MakeTree.
    QVERIFY(QFile::setPermissions(d.filePath(QStringLiteral("ro")), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
}

} // namespace

// QtTest calls each X_data slot to build rows and then the matching X slot once per row. Every X
// slot runs the same Run, so a row describes one whole session.
class TestFiles : public QObject
{
    Q_OBJECT
private slots:
    void dele_data();
    void dele() { Run(); }
    void mkd_data();
    void mkd() { Run(); }
    void rmd_data();
    void rmd() { Run(); }
    void rename_data();
    void rename() { Run(); }
    void mdtm_data();
    void mdtm() { Run(); }
    void size_data();
    void size() { Run(); }

private:
    static void Columns();
    // Logs in to a fresh tree, runs the script, then checks which items are
    // there and which are not.
    void Run();
};

// The column order must match the order of the << operators in every newRow: allowWrite, script,
// present, absent.
void TestFiles::Columns()
{
    QTest::addColumn<bool>("allowWrite");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
}

void TestFiles::Run()
{
    QFETCH(bool, allowWrite);
    QFETCH(Script, script);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    // dir is declared before the guard, so it is destroyed after it. Write permission on "ro" is
    // therefore restored before QTemporaryDir deletes the tree, which lets it remove
    // ro/inside.txt.
    QTemporaryDir dir;
    MakeTree(dir.path());
    // Let the read-only folder go with the rest, whatever the outcome.
    const auto restore = qScopeGuard([&dir] {
        QFile::setPermissions(dir.filePath(QStringLiteral("ro")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });
    TestListener listener;
    // The row's allowWrite is captured by value and applied to the server through the listener's
    // configure hook. false is what makes the write commands answer kDenied.
    listener.configure = [allowWrite](FTP::Server *s) { s->AllowWrite = allowWrite; };
    // The account's root is the temporary folder. Both relative names and names starting with "/"
    // in the scripts resolve inside it, and ".." past it is refused.
    listener.AddAccount("bob", "pw", dir.path());
    ControlClient client(listener.Start());
    client.Greeting();
    QVERIFY(client.Login("bob", "pw"));
    // Entries are taken as command/reply pairs. For a four-entry script, i takes 0 and 2, and with
    // an odd count the last entry is ignored. Each reply must match in full, including its text.
    for (int i = 0; i + 1 < script.size(); i += 2)
        QCOMPARE(client.Command(script.at(i)), script.at(i + 1));
    // The tree is checked only after the whole script. present and absent are relative to the
    // temporary folder, and an empty list checks nothing.
    for (const QString &item : present)
        QVERIFY2(QFileInfo::exists(dir.filePath(item)), qPrintable(item));
    for (const QString &item : absent)
        QVERIFY2(!QFileInfo::exists(dir.filePath(item)), qPrintable(item));
}

void TestFiles::dele_data()
{
    Columns();
    QTest::newRow("file") << true << Script{"DELE a.txt", "250 Delete successful."} << QStringList()
                          << QStringList{"a.txt"};
    QTest::newRow("no argument") << true << Script{"DELE", "553 Name not recognized."} << QStringList()
                                 << QStringList();
    QTest::newRow("missing") << true << Script{"DELE nothing", "553 Name not recognized."} << QStringList()
                             << QStringList();
    QTest::newRow("folder") << true << Script{"DELE empty", "550 The DELE command cannot be used on a directory."}
                            << QStringList{"empty"} << QStringList();
    // Writes are allowed here, but the folder lacks its write bit, so the refusal comes from the
    // host and the file stays.
    QTest::newRow("host refuses") << true << Script{"DELE ro/inside.txt", "550 System error: Permission denied"}
                                  << QStringList{"ro/inside.txt"} << QStringList();
    QTest::newRow("no write permission") << false << Script{"DELE a.txt", kDenied} << QStringList{"a.txt"}
                                         << QStringList();
}

void TestFiles::mkd_data()
{
    Columns();
    QTest::newRow("new") << true << Script{"MKD new", "257 The directory was created."} << QStringList{"new"}
                         << QStringList();
    // After CWD sub, the absolute "/sub/new dir" still lands in sub. The space is part of the
    // name.
    QTest::newRow("in a folder") << true << Script{"CWD sub", "250 The requested file action was successful.",
                                                   "MKD /sub/new dir", "257 The directory was created."}
                                 << QStringList{"sub/new dir"} << QStringList();
    QTest::newRow("existing folder") << true << Script{"MKD empty", "550 That directory already exists."}
                                     << QStringList() << QStringList();
    QTest::newRow("existing file") << true << Script{"MKD a.txt", "550 A file with that name already exists."}
                                   << QStringList() << QStringList();
    QTest::newRow("no argument") << true << Script{"MKD", "550 That directory already exists."} << QStringList()
                                 << QStringList();
    QTest::newRow("above the root") << true << Script{"MKD ..", "550 Invalid directory name."} << QStringList()
                                    << QStringList();
    // No intermediate folders are made, so "nothing" must not appear either.
    QTest::newRow("missing parent") << true
                                    << Script{"MKD nothing/new", "550 Error creating directory: No such file or directory"}
                                    << QStringList() << QStringList{"nothing"};
    QTest::newRow("host refuses") << true << Script{"MKD ro/new", "550 Error creating directory: Permission denied"}
                                  << QStringList() << QStringList{"ro/new"};
    QTest::newRow("no write permission") << false << Script{"MKD new", kDenied} << QStringList() << QStringList{"new"};
}

void TestFiles::rmd_data()
{
    Columns();
    QTest::newRow("empty folder") << true << Script{"RMD empty", "250 The directory was deleted successfully."}
                                  << QStringList() << QStringList{"empty"};
    QTest::newRow("folder with a file") << true << Script{"RMD full", "550 The directory is not empty."}
                                        << QStringList{"full/f.txt"} << QStringList();
    QTest::newRow("file") << true << Script{"RMD a.txt", "550 That is not a directory"}
                          << QStringList{"a.txt"} << QStringList();
    QTest::newRow("missing") << true << Script{"RMD nothing", "550 Invalid directory name."} << QStringList()
                             << QStringList();
    // RMD without a name removes the current folder "empty". PWD still reports "/empty"
    // afterwards, and a second RMD then fails because that folder is gone.
    QTest::newRow("working folder")
        << true
        << Script{"CWD empty", "250 The requested file action was successful.", "RMD",
                  "250 The directory was deleted successfully.", "PWD", "257 \"/empty\"", "RMD",
                  "550 That directory does not exist."}
        << QStringList() << QStringList{"empty"};
    QTest::newRow("host refuses") << true << Script{"RMD ro/emptysub", "550 Error deleting directory: Permission denied"}
                                  << QStringList{"ro/emptysub"} << QStringList();
    QTest::newRow("no write permission") << false << Script{"RMD empty", kDenied} << QStringList{"empty"}
                                         << QStringList();
}

void TestFiles::rename_data()
{
    Columns();
    const QByteArray pending = "350 The rename operation is pending. Proceed by sending the new name.";
    const QByteArray done = "250 Rename successful.";
    // A successful RNTO clears the pending name. The second RNTO therefore gets 503, and c.txt is
    // never created.
    QTest::newRow("rename") << true << Script{"RNFR a.txt", pending, "RNTO b.txt", done, "RNTO c.txt",
                                              "503 You must use RNFR before RNTO."}
                            << QStringList{"b.txt"} << QStringList{"a.txt", "c.txt"};
    QTest::newRow("no RNFR") << true << Script{"RNTO b.txt", "503 You must use RNFR before RNTO."}
                             << QStringList{"a.txt"} << QStringList{"b.txt"};
    // The failed second RNFR leaves nothing pending, not even a.txt. The later RNTO gets 503 and
    // a.txt stays where it was.
    QTest::newRow("failed RNFR drops the pending one")
        << true
        << Script{"RNFR a.txt", pending, "RNFR nothing", "550 No such file or directory exists.", "RNTO b.txt",
                  "503 You must use RNFR before RNTO."}
        << QStringList{"a.txt"} << QStringList{"b.txt"};
    // Logging in again as the same user still clears the pending RNFR.
    QTest::newRow("a new login drops the pending one")
        << true
        << Script{"RNFR a.txt", pending, "USER bob", "331 Username received. Proceed by sending the password.",
                  "PASS pw", "230 User logged in successfully, proceed.", "RNTO b.txt",
                  "503 You must use RNFR before RNTO."}
        << QStringList{"a.txt"} << QStringList{"b.txt"};
    QTest::newRow("RNFR without a name") << true << Script{"RNFR", "501 You must specify a file or directory."}
                                         << QStringList() << QStringList();
    // The failed RNTO keeps a.txt pending, so the next RNTO b.txt succeeds without a new RNFR.
    QTest::newRow("RNTO without a name keeps it pending")
        << true << Script{"RNFR a.txt", pending, "RNTO", "553 You must provide a new name with RNTO.", "RNTO b.txt", done}
        << QStringList{"b.txt"} << QStringList{"a.txt"};
    QTest::newRow("RNTO above the root keeps it pending")
        << true << Script{"RNFR a.txt", pending, "RNTO ../b.txt", "501 You must specify a new name.", "RNTO b.txt", done}
        << QStringList{"b.txt"} << QStringList{"a.txt"};
    QTest::newRow("move into a folder") << true << Script{"RNFR a.txt", pending, "RNTO sub/a.txt", done}
                                        << QStringList{"sub/a.txt"} << QStringList{"a.txt"};
    // Moving a folder takes its contents along: full/f.txt ends up at sub/full/f.txt.
    QTest::newRow("move a folder") << true << Script{"RNFR full", pending, "RNTO /sub/full", done}
                                   << QStringList{"sub/full/f.txt"} << QStringList{"full"};
    // Another file at the new name is never overwritten.
    QTest::newRow("new name exists") << true
                                     << Script{"RNFR a.txt", pending, "RNTO zero", "550 System error: File exists",
                                               "RNTO b.txt", "503 You must use RNFR before RNTO."}
                                     << QStringList{"a.txt", "zero"} << QStringList();
    QTest::newRow("host refuses") << true
                                  << Script{"RNFR ro/inside.txt", pending, "RNTO moved.txt",
                                            "550 System error: Permission denied"}
                                  << QStringList{"ro/inside.txt"} << QStringList{"moved.txt"};
    // RNTO is answered with kDenied rather than 503. With writes off, the permission reply comes
    // first, even though no RNFR succeeded.
    QTest::newRow("no write permission") << false << Script{"RNFR a.txt", kDenied, "RNTO b.txt", kDenied}
                                         << QStringList{"a.txt"} << QStringList{"b.txt"};
}

void TestFiles::mdtm_data()
{
    Columns();
    // The session runs in a zone 5:45 from UTC: the reply must be UTC.
    QTest::newRow("file") << true << Script{"MDTM a.txt", "213 19700102030405"} << QStringList() << QStringList();
    // MDTM works even with writes off, and "/a.txt" names the same file as "a.txt" relative to the
    // root.
    QTest::newRow("read-only session") << false << Script{"MDTM /a.txt", "213 19700102030405"} << QStringList()
                                       << QStringList();
    QTest::newRow("folder") << true << Script{"MDTM empty", "550 That's a directory."} << QStringList()
                            << QStringList();
    QTest::newRow("no argument") << true << Script{"MDTM", "550 Name not recognized."} << QStringList()
                                 << QStringList();
    QTest::newRow("missing") << true << Script{"MDTM nothing", "550 Name not recognized."} << QStringList()
                             << QStringList();
}

void TestFiles::size_data()
{
    Columns();
    // SIZE reports 12 under both TYPE A and TYPE I. The one "\n" is not counted as a two-byte line
    // ending in ASCII mode, which would give 13.
    QTest::newRow("any type") << true
                              << Script{"SIZE a.txt", "213 12", "TYPE A", "200 Command successful.", "SIZE a.txt",
                                        "213 12", "TYPE I", "200 Command successful.", "SIZE a.txt", "213 12"}
                              << QStringList() << QStringList();
    // A 0-byte file is reported as "213 0", not as an error.
    QTest::newRow("empty file") << true << Script{"SIZE zero", "213 0"} << QStringList() << QStringList();
    QTest::newRow("read-only session") << false << Script{"SIZE a.txt", "213 12"} << QStringList() << QStringList();
    QTest::newRow("folder") << true << Script{"SIZE empty", "550 That's a directory."} << QStringList()
                            << QStringList();
    QTest::newRow("no argument") << true << Script{"SIZE", "550 Name not recognized."} << QStringList()
                                 << QStringList();
    // Reading the size fails here because MakeTree left "locked" with only the write bit. The
    // reply carries the host's error text.
    QTest::newRow("unreadable") << true << Script{"SIZE locked", "550 Error accessing file: Permission denied"}
                                << QStringList() << QStringList();
}

TEST_MAIN_FAR_FROM_UTC_AS_ORDINARY_USER(TestFiles)

#include "tst_files.moc"
