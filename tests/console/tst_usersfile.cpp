// Users.txt: what loading makes of a file, what saving writes, a round trip,
// a failed save that must leave the previous file whole, a file that cannot
// be read whole and is left as it is, and one copy of the program at a time.

#include "ConsoleFixture.h"

#include "LineEnd.h"
#include "UsersFile.h"
#include "ftp/Server.h"

#include <QClipboard>
#include <QLockFile>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const uint kNobody = 65534;

// Lowers the limit on the size of the files this process writes, with the
// signal that going past it sends ignored: a write past it then fails as on a
// full disk. Restored when it goes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &mPrevious);
        mPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = mPrevious;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &mPrevious);
        std::signal(SIGXFSZ, mPreviousHandler);
    }

private:
    rlimit mPrevious{};
    void (*mPreviousHandler)(int) = nullptr;
};

// Runs the check as the user "nobody" in a child process when the test runs
// as root, whom permission bits do not stop; as itself otherwise.
bool AsUnprivilegedUser(const std::function<bool()>& check)
{
    if (::geteuid() != 0)
        return check();
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && check() ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Hands the file to the user that AsUnprivilegedUser runs as.
bool GiveToUnprivilegedUser(const QString& path)
{
    return ::geteuid() != 0 || ::chown(QFile::encodeName(path).constData(), kNobody, kNobody) == 0;
}

QString NativeUsersFile()
{
    return QDir::toNativeSeparators(TestUsersFile());
}

// A copy of the program that takes the lock of Users.txt and ends without
// letting go of it, as a killed copy does; its process number, or -1.
pid_t LeaveLockOfEndedCopy(const QString& usersFile = TestUsersFile())
{
    const pid_t child = ::fork();
    if (child == 0) {
        QLockFile lock(usersFile + ".lock");
        ::_exit(lock.tryLock(0) ? 0 : 1);
    }
    int status = 0;
    const bool locked = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)
                        && WEXITSTATUS(status) == 0 && QFile::exists(usersFile + ".lock");
    return locked ? child : -1;
}

// Set in a copy of this program that runs one part of a test as "nobody";
// its value is what that part needs to know.
const char kUnprivilegedPart[] = "ORVANE_TEST_UNPRIVILEGED_PART";

bool RunsAsUnprivilegedPart()
{
    return qEnvironmentVariableIsSet(kUnprivilegedPart);
}

// A part of a test that runs as "nobody" while the test runs as root opens a
// window, whose resources folder lies beside the program; a clone may sit
// where only root goes (root's home is mode 0700), out of nobody's reach. So
// that part runs in a copy of this program in a temporary folder that anyone
// may pass through, with the copy's resources folder beside it.
class UnprivilegedCopy
{
public:
    UnprivilegedCopy()
    {
        const QFileInfo program(QCoreApplication::applicationFilePath());
        mProgram = mFolder.filePath(program.fileName());
        const auto passable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                              | QFileDevice::ExeOther;
        mValid = mFolder.isValid() && QFile::setPermissions(mFolder.path(), passable)
                 && QFile::copy(program.filePath(), mProgram) && QDir().mkdir(ResourcesFolder())
                 && QDir().mkdir(RuntimeFolder())
                 && ::chown(QFile::encodeName(RuntimeFolder()).constData(), kNobody, kNobody) == 0
                 && QFile::setPermissions(RuntimeFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                               | QFileDevice::ExeOwner);
    }

    bool IsValid() const { return mValid; }
    QString ResourcesFolder() const { return mProgram + QLatin1String(" Resources"); }
    // Nobody's own runtime folder: the test's is root's.
    QString RuntimeFolder() const { return mFolder.filePath(QStringLiteral("runtime")); }

    // Runs the test function in the copy as "nobody", telling it `value`;
    // true when it passed.
    bool Run(const char* function, const QByteArray& value) const
    {
        const QByteArray program = QFile::encodeName(mProgram);
        const QByteArray folder = QFile::encodeName(mFolder.path());
        const QByteArray runtime = QFile::encodeName(RuntimeFolder());
        const pid_t child = ::fork();
        if (child == 0) {
            // Without root's groups as well: nobody holds only its own.
            const bool dropped = ::chdir(folder.constData()) == 0 && ::setgroups(0, nullptr) == 0
                                 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0
                                 && ::setenv(kUnprivilegedPart, value.constData(), 1) == 0
                                 && ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1) == 0;
            if (dropped)
                ::execl(program.constData(), program.constData(), function, "-silent", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    QTemporaryDir mFolder;
    QString mProgram;
    bool mValid = false;
};

// What an unprivileged copy says of a lock left by a copy that has ended (as
// process `ended`) in a folder that takes no change: it names the lock with
// the system's reason, and saving writes nothing, as in any such folder.
bool ToldOfLockItCannotTakeOver(qint64 ended)
{
    const QString logged = QStringLiteral("%1 is locked by a copy of the program that has ended (process %2), "
                                          "and the lock cannot be taken over: %3.")
                               .arg(NativeUsersFile())
                               .arg(ended)
                               .arg(qt_error_string(EACCES));
    OpenWindow open;
    SetUserRows(open.window.get(), {{"new", "pw", "/new"}});
    // Control+A copies the log, also rows the list has not shown yet.
    QTest::keyClick(open->Listbox1(), Qt::Key_A, Qt::ControlModifier);
    const QString log = QGuiApplication::clipboard()->text();
    return open->close() && log == logged + NativeLineEnd()
           && open.messages == QStringList{QStringLiteral("Error saving file: ") + qt_error_string(EACCES)};
}

} // namespace

class TestUsersTextFile : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // The copy that runs a part as nobody finds its folder as it was set.
        if (RunsAsUnprivilegedPart())
            return;
        QFile::remove(TestUsersFile());
        QDir(TestUsersFile()).removeRecursively();
    }

    void load_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QVector<QStringList>>("rows");
        QTest::newRow("one account") << QByteArray("bob\tpw\t/srv/bob\n")
                                     << QVector<QStringList>{{"bob", "pw", "/srv/bob"}};
        QTest::newRow("empty lines skipped") << QByteArray("\n\nbob\tpw\t/r\n\n")
                                             << QVector<QStringList>{{"bob", "pw", "/r"}};
        QTest::newRow("no TAB") << QByteArray("alice\n") << QVector<QStringList>{{"alice", "", ""}};
        QTest::newRow("four fields") << QByteArray("a\tb\tc\td\n") << QVector<QStringList>{{"a", "b", "c"}};
        QTest::newRow("blanks kept") << QByteArray(" a \t b \t c \n") << QVector<QStringList>{{" a ", " b ", " c "}};
        QTest::newRow("only TABs") << QByteArray("\t\t\n") << QVector<QStringList>{{"", "", ""}};
        QTest::newRow("CR LF") << QByteArray("a\tb\tc\r\nd\te\tf\r\n")
                               << QVector<QStringList>{{"a", "b", "c"}, {"d", "e", "f"}};
        QTest::newRow("no line end at the end") << QByteArray("a\tb\tc") << QVector<QStringList>{{"a", "b", "c"}};
        QTest::newRow("UTF-8 with byte-order mark")
            << QByteArray("\xEF\xBB\xBFj\xC3\xBCrgen\tp\xC3\xA4ss\t/srv\n")
            << QVector<QStringList>{{QString::fromUtf8("j\xC3\xBCrgen"), QString::fromUtf8("p\xC3\xA4ss"), "/srv"}};
        QTest::newRow("empty file") << QByteArray() << QVector<QStringList>();
    }

    void load()
    {
        QFETCH(QByteArray, file);
        QFETCH(QVector<QStringList>, rows);
        OpenWindow open;
        SetUserRows(open.window.get(), {{"old", "rows", "replaced"}});
        WriteBytes(TestUsersFile(), file);
        open->LoadUsersFromFile(TestUsersFile());
        QCOMPARE(UserRows(open.window.get()), rows);
        // Loaded rows are not edited in place.
        for (int row = 0; row < open->Users()->topLevelItemCount(); ++row)
            QVERIFY(!(open->Users()->topLevelItem(row)->flags() & Qt::ItemIsEditable));
    }

    void loadMissingFileKeepsTheList()
    {
        OpenWindow open;
        SetUserRows(open.window.get(), {{"kept", "", ""}});
        open->LoadUsersFromFile(TestUsersFile());
        QCOMPARE(UserRows(open.window.get()), (QVector<QStringList>{{"kept", "", ""}}));
    }

    void save_data()
    {
        QTest::addColumn<QVector<QStringList>>("rows");
        QTest::addColumn<QString>("file");
        const QString eol = NativeLineEnd();
        QTest::newRow("empty password") << QVector<QStringList>{{"bob", "", "/srv"}} << "bob\t\t/srv" + eol;
        QTest::newRow("empty list") << QVector<QStringList>() << "";
        QTest::newRow("TAB, CR and LF left out of fields")
            << QVector<QStringList>{{"x\nroot", "p\tw", "/r\r"}} << "xroot\tpw\t/r" + eol;
        QTest::newRow("two rows, UTF-8") << QVector<QStringList>{{"a", "b", "c"}, {QString::fromUtf8("\xC3\xBC"), "", ""}}
                                         << "a\tb\tc" + eol + QString::fromUtf8("\xC3\xBC") + "\t\t" + eol;
    }

    void save()
    {
        QFETCH(QVector<QStringList>, rows);
        QFETCH(QString, file);
        OpenWindow open;
        SetUserRows(open.window.get(), rows);
        WriteBytes(TestUsersFile(), "a longer file than what replaces it\n");
        open->SaveUsersToFile(TestUsersFile());
        QCOMPARE(ReadBytes(TestUsersFile()), file.toUtf8());
        QVERIFY(open.messages.isEmpty());
    }

    void roundTripAsBytes_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("root"); // empty: refused
        QTest::addColumn<QByteArray>("saved"); // LF standing for the platform's line end

        const QByteArray latin1("caf\xe9\tp\xe4ss\t/dir\n");
        QTest::newRow("not UTF-8") << latin1 << QByteArray("caf\xe9") << QByteArray("p\xe4ss") << "/dir" << latin1;
        QTest::newRow("not UTF-8, by what the list shows")
            << latin1 << QByteArray("caf\xEF\xBF\xBD") << QByteArray("p\xEF\xBF\xBDss") << "" << latin1;
        QTest::newRow("not UTF-8, name in other case")
            << latin1 << QByteArray("CAF\xc9") << QByteArray("p\xe4ss") << "/dir" << latin1;
        QTest::newRow("not UTF-8, the same name in UTF-8")
            << latin1 << QByteArray("caf\xC3\xA9") << QByteArray("p\xe4ss") << "" << latin1;
        QTest::newRow("CR LF lines") << QByteArray("a\tb\t/r\r\nc\td\t/s\r\n") << QByteArray("c") << QByteArray("d")
                                     << "/s" << QByteArray("a\tb\t/r\nc\td\t/s\n");
        QTest::newRow("UTF-8 beside Latin-1")
            << QByteArray("j\xC3\xBCrgen\tpw\t/j\nj\xFCrgen\tpw\t/l\n") << QByteArray("j\xFCrgen")
            << QByteArray("pw") << "/l" << QByteArray("j\xC3\xBCrgen\tpw\t/j\nj\xFCrgen\tpw\t/l\n");
    }

    void roundTripAsBytes()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(QString, root);
        QFETCH(QByteArray, saved);
        WriteBytes(TestUsersFile(), file);
        OpenWindow open; // loads the file

        FTP::Server session;
        QCOMPARE(open->UserLogonHandler(&session, user, password), !root.isEmpty());
        if (!root.isEmpty())
            QCOMPARE(session.RootDirectory().absoluteFilePath(), QFileInfo(root).absoluteFilePath());

        QVERIFY(open->close());
        QCOMPARE(ReadBytes(TestUsersFile()), QString::fromLatin1(saved).replace("\n", NativeLineEnd()).toLatin1());
    }

    void savedForItsOwnerOnly_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new file") << false;
        QTest::newRow("file of another user") << true;
    }

    void savedForItsOwnerOnly()
    {
        // The file holds passwords in clear.
        QFETCH(bool, existing);
        uint owner = ::geteuid();
        if (existing) {
            WriteBytes(TestUsersFile(), "bob\tpw\t/srv\n");
            QFile::setPermissions(TestUsersFile(), QFile::permissions(TestUsersFile()) | QFileDevice::ReadOther);
            // Saving it as root must not take it from its owner.
            if (::geteuid() == 0) {
                owner = 65534;
                QCOMPARE(::chown(QFile::encodeName(TestUsersFile()).constData(), owner, owner), 0);
            }
        }
        OpenWindow open;
        SetUserRows(open.window.get(), {{"ann", "pw", "/srv/ann"}});
        open->SaveUsersToFile(TestUsersFile());
        QVERIFY(open.messages.isEmpty());
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                                | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                | QFileDevice::WriteOther | QFileDevice::ExeOther;
        const QFileDevice::Permissions mode = QFile::permissions(TestUsersFile());
        QCOMPARE(mode & others, QFileDevice::Permissions());
        QVERIFY(mode & QFileDevice::ReadOwner && mode & QFileDevice::WriteOwner);
        QCOMPARE(QFileInfo(TestUsersFile()).ownerId(), owner);
        if (owner != ::geteuid())
            QCOMPARE(QFileInfo(TestUsersFile()).groupId(), owner);
    }

    void roundTrip()
    {
        const QString eol = NativeLineEnd();
        WriteBytes(TestUsersFile(), "\n a\tb\n\nx\ty\tz\tw\r\n");
        OpenWindow open; // loads the file
        open->SaveUsersToFile(TestUsersFile());
        QCOMPARE(QString::fromUtf8(ReadBytes(TestUsersFile())), " a\tb\t" + eol + "x\ty\tz" + eol);
    }

    void failedSaveKeepsTheOldFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("reason");
        // A name so long that no file can be made beside it to write into:
        // the save fails before the old file is touched.
        QTest::newRow("no file can be made beside it") << QString(250, QLatin1Char('u')) << false
                                                       << qt_error_string(ENAMETOOLONG);
        // The folder takes new files, but the file is not to be written: the
        // reason is the system's, as for any other failure.
        QTest::newRow("a file that may not be written") << "Users.txt" << true << qt_error_string(EACCES);
    }

    void failedSaveKeepsTheOldFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, readOnly);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        const QString path = folder.filePath(name);
        const QByteArray old = "bob\tpw\t/srv/bob\n";
        WriteBytes(path, old);
        QVERIFY(GiveToUnprivilegedUser(path));
        if (readOnly)
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
        // Open to the user that the save runs as, whom the folder must not stop.
        QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
        OpenWindow open;
        SetUserRows(open.window.get(), {{"ann", "", ""}});
        const bool told = AsUnprivilegedUser([&] {
            open->SaveUsersToFile(path);
            return open.messages == QStringList{QStringLiteral("Error saving file: ") + reason};
        });
        QVERIFY(told);
        QCOMPARE(ReadBytes(path), old);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }

    void failedSaveIntoAMissingFolder()
    {
        QTemporaryDir folder;
        OpenWindow open;
        open->SaveUsersToFile(folder.filePath("missing/Users.txt"));
        QCOMPARE(open.messages.size(), 1);
        QVERIFY(open.messages.at(0).startsWith("Error saving file: "));
    }

    void saveThatRunsOutOfSpaceKeepsTheOldFile()
    {
        // The system takes the first 1024 bytes and then refuses, as a full
        // disk does; a save that went on regardless would put a short list in
        // place of 60 accounts.
        QByteArray old;
        for (int account = 0; account < 60; ++account)
            old += QStringLiteral("user%1\tpassword%1\t/srv/user%1\n").arg(account, 2, 10, QLatin1Char('0')).toUtf8();
        WriteBytes(TestUsersFile(), old);
        OpenWindow open;
        QCOMPARE(open->Users()->topLevelItemCount(), 60);
        QTest::mouseClick(open->PushButton1(), Qt::LeftButton);
        {
            const FileSizeLimit limit(1024);
            QVERIFY(open->close());
        }
        QCOMPARE(open.messages, QStringList{QStringLiteral("Error saving file: ") + qt_error_string(EFBIG)});
        QCOMPARE(ReadBytes(TestUsersFile()), old);
        // Nothing is left beside it but the lock of the window that still holds it.
        QCOMPARE(QDir(TestResourcesFolder()).entryList(QDir::Files),
                 (QStringList{QStringLiteral("Users.txt"), QStringLiteral("Users.txt.lock")}));
    }

    void linesOfOtherSystems_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("saved"); // LF standing for the platform's line end
        QTest::addColumn<QString>("unreadable"); // why the file is left as it is; empty: read

        QTest::newRow("CR only") << QByteArray("a\t1\t/a\rb\t2\t/b\rc\t3\t/c\r")
                                 << QByteArray("a\t1\t/a\nb\t2\t/b\nc\t3\t/c\n") << "";
        QTest::newRow("CR LF") << QByteArray("a\t1\t/a\r\nb\t2\t/b\r\n") << QByteArray("a\t1\t/a\nb\t2\t/b\n") << "";
        QTest::newRow("CR, LF and CR LF mixed, none at the end")
            << QByteArray("a\t1\t/a\rb\t2\t/b\nc\t3\t/c\r\n\r\nd\t4\t/d")
            << QByteArray("a\t1\t/a\nb\t2\t/b\nc\t3\t/c\nd\t4\t/d\n") << "";

        const QString text = QStringLiteral("a\t1\t/a\r\nb\t2\t/b\r\n");
        const QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        QByteArray utf32;
        for (const char32_t c : text.toUcs4())
            utf32 += QByteArray(reinterpret_cast<const char*>(&c), 4);
        const QString wide = QStringLiteral("it is UTF-16 or UTF-32 text");
        QTest::newRow("UTF-16 with byte-order mark") << QByteArray("\xFF\xFE") + utf16 << QByteArray() << wide;
        QTest::newRow("UTF-32 with byte-order mark")
            << QByteArray("\xFF\xFE\x00\x00", 4) + utf32 << QByteArray() << wide;
        QTest::newRow("UTF-16 without byte-order mark") << utf16 << QByteArray() << "it holds NUL bytes";
        QTest::newRow("NUL bytes") << QByteArray("a\t1\t/a\nb\0x\t2\t/b\n", 17) << QByteArray()
                                   << "it holds NUL bytes";
    }

    void linesOfOtherSystems()
    {
        // Opened, a user added, closed: no account is dropped or altered on disk.
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, saved);
        QFETCH(QString, unreadable);
        WriteBytes(TestUsersFile(), file);
        OpenWindow open;
        QTest::mouseClick(open->PushButton1(), Qt::LeftButton);
        if (unreadable.isEmpty()) {
            QCOMPARE(open->Users()->topLevelItemCount(), saved.count('\n') + 1);
            QVERIFY(open->close());
            QVERIFY(open.messages.isEmpty());
            saved += "Set User Name\tPut Codename\tSet Root\n";
            QCOMPARE(ReadBytes(TestUsersFile()),
                     QString::fromLatin1(saved).replace("\n", NativeLineEnd()).toLatin1());
        } else {
            QTRY_COMPARE(LogRows(open), QStringList{QStringLiteral("Cannot read %1: %2. It will be left as it is.")
                                                        .arg(NativeUsersFile(), unreadable)});
            QVERIFY(open->close());
            QCOMPARE(open.messages,
                     QStringList{QStringLiteral("Error saving file: %1 could not be read at start (%2) and was "
                                                "left as it was.")
                                     .arg(NativeUsersFile(), unreadable)});
            QCOMPARE(ReadBytes(TestUsersFile()), file);
        }
    }

    void usersFileThatIsAFolder()
    {
        QVERIFY(QDir().mkpath(QDir(TestUsersFile()).filePath("inside")));
        OpenWindow open;
        const QString reason = qt_error_string(EISDIR);
        QTRY_COMPARE(LogRows(open), QStringList{QStringLiteral("Cannot read %1: %2. It will be left as it is.")
                                                    .arg(NativeUsersFile(), reason)});
        QVERIFY(open->close());
        QCOMPARE(open.messages.size(), 1);
        QVERIFY(QFileInfo(QDir(TestUsersFile()).filePath("inside")).isDir());
    }

    void asAnUnprivilegedUser()
    {
        // A folder that takes no new file, holding a user file that could be
        // written in place: nothing is written, the reason is shown, and the
        // file stays byte for byte, nothing left beside it. A user file that
        // may only be written: read fails, with the system's reason.
        QTemporaryDir scratch;
        const QString folder = scratch.filePath("folder");
        const QString path = folder + "/Users.txt";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray old = "old\tpw\t/old/sub57-abcdefghijklm\r\nann\tpw\t/ann";
        WriteBytes(path, old);
        QVERIFY(GiveToUnprivilegedUser(path));
        const auto rx = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
        QVERIFY(QFile::setPermissions(scratch.path(), rx | QFileDevice::WriteOwner));
        QVERIFY(QFile::setPermissions(folder, rx));

        OpenWindow open;
        SetUserRows(open.window.get(), {{"new", "pw", "/old"}});
        const bool refused = AsUnprivilegedUser([&] {
            open->SaveUsersToFile(path);
            return open.messages == QStringList{QStringLiteral("Error saving file: ") + qt_error_string(EACCES)};
        });
        QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        const bool unreadable = AsUnprivilegedUser([&] {
            const UsersFile::Contents contents = UsersFile::Read(path);
            return contents.outcome == UsersFile::Contents::Unreadable && contents.reason == qt_error_string(EACCES);
        });
        QVERIFY(QFile::setPermissions(folder, rx | QFileDevice::WriteOwner));
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));

        QVERIFY(refused);
        QCOMPARE(ReadBytes(path), old);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Users.txt")});
        QVERIFY(unreadable);
    }

    void oneCopyHoldsTheFile()
    {
        // Two windows on one resources folder: the second holds no lock,
        // says so at once, and leaves the file as the first one writes it.
        WriteBytes(TestUsersFile(), "old\tpw\t/old\n");
        auto first = std::make_unique<OpenWindow>();
        OpenWindow second;
        QCOMPARE(second->Users()->topLevelItemCount(), 1); // it still serves the accounts
        QTRY_COMPARE(LogRows(second),
                     QStringList{QStringLiteral("%1 is in use by another copy of the program (process %2). It will be "
                                                "left as it is.")
                                     .arg(NativeUsersFile())
                                     .arg(QCoreApplication::applicationPid())});
        SetUserRows(first->window.get(), {{"fromA", "pw", "/a"}});
        SetUserRows(second.window.get(), {{"fromB", "pw", "/b"}});

        QVERIFY(second->close());
        QCOMPARE(second.messages,
                 QStringList{QStringLiteral("Error saving file: %1 was in use by another copy of the program and was "
                                            "left as it was.")
                                 .arg(NativeUsersFile())});
        QCOMPARE(ReadBytes(TestUsersFile()), QByteArray("old\tpw\t/old\n"));
        QVERIFY((*first)->close());
        QVERIFY(first->messages.isEmpty());
        const QByteArray fromA = ("fromA\tpw\t/a" + NativeLineEnd()).toUtf8();
        QCOMPARE(ReadBytes(TestUsersFile()), fromA);

        // Once the first copy has ended, the next one holds the file.
        first.reset();
        OpenWindow third;
        SetUserRows(third.window.get(), {{"fromC", "pw", "/c"}});
        QVERIFY(third->close());
        QVERIFY(third.messages.isEmpty());
        QCOMPARE(ReadBytes(TestUsersFile()), ("fromC\tpw\t/c" + NativeLineEnd()).toUtf8());
    }

    void copyWithoutTheLockLeavesTheFile()
    {
        // The lock cannot be made when the copy starts (its bytes are refused,
        // as on a full disk); room is made, another copy saves meanwhile. At
        // exit this copy says so again and writes nothing over that save.
        WriteBytes(TestUsersFile(), "old\tpw\t/old\n");
        std::unique_ptr<OpenWindow> open;
        {
            const FileSizeLimit full(0);
            open = std::make_unique<OpenWindow>();
        }
        const QString reason = qt_error_string(EFBIG);
        QTRY_COMPARE(LogRows(*open), QStringList{QStringLiteral("Cannot lock %1: %2. It will be left as it is.")
                                                     .arg(NativeUsersFile(), reason)});
        QCOMPARE((*open)->Users()->topLevelItemCount(), 1); // it still serves the accounts
        QVERIFY(!QFile::exists(TestUsersFile() + ".lock"));

        const QByteArray saved = "other\tpw\t/other\n";
        WriteBytes(TestUsersFile(), saved);
        QTest::mouseClick((*open)->PushButton1(), Qt::LeftButton);
        QVERIFY((*open)->close());
        QCOMPARE(open->messages, QStringList{QStringLiteral("Error saving file: %1 could not be locked at start (%2) "
                                                            "and was left as it was.")
                                                 .arg(NativeUsersFile(), reason)});
        QCOMPARE(ReadBytes(TestUsersFile()), saved);
    }

    void lockOfACopyThatEndedIsTakenOver()
    {
        // A copy that was killed leaves its lock file behind.
        QVERIFY(LeaveLockOfEndedCopy() > 0);

        OpenWindow open;
        SetUserRows(open.window.get(), {{"ann", "pw", "/a"}});
        QVERIFY(open->close());
        QVERIFY(open.messages.isEmpty());
        QCOMPARE(ReadBytes(TestUsersFile()), ("ann\tpw\t/a" + NativeLineEnd()).toUtf8());
    }

    void lockOfACopyThatEndedInAFolderThatTakesNoChange()
    {
        // A copy that has ended left its lock in a folder that now takes no
        // change: the lock is named for what it is, with the system's reason,
        // and saving writes nothing, as in any such folder.
        if (RunsAsUnprivilegedPart()) {
            QVERIFY(ToldOfLockItCannotTakeOver(qEnvironmentVariable(kUnprivilegedPart).toLongLong()));
            return;
        }
        // As root, nobody's window runs in a copy of this program, in a
        // folder that user can reach; as anyone else, here.
        const bool asRoot = ::geteuid() == 0;
        const UnprivilegedCopy copy;
        QVERIFY(!asRoot || copy.IsValid());
        const QString folder = asRoot ? copy.ResourcesFolder() : TestResourcesFolder();
        const QString usersFile = QDir(folder).filePath(QStringLiteral("Users.txt"));
        const QByteArray old = "old\tpw\t/old\n";
        WriteBytes(usersFile, old);
        const pid_t child = LeaveLockOfEndedCopy(usersFile);
        QVERIFY(child > 0);
        QVERIFY(GiveToUnprivilegedUser(usersFile));
        const QFileDevice::Permissions writable = QFile::permissions(folder);
        QVERIFY(QFile::setPermissions(folder, writable & ~(QFileDevice::WriteOwner | QFileDevice::WriteUser
                                                           | QFileDevice::WriteGroup | QFileDevice::WriteOther)));

        const bool told = asRoot ? copy.Run("lockOfACopyThatEndedInAFolderThatTakesNoChange", QByteArray::number(child))
                                 : ToldOfLockItCannotTakeOver(child);
        QVERIFY(QFile::setPermissions(folder, writable));
        QVERIFY(told);
        QCOMPARE(ReadBytes(usersFile), old);
        QVERIFY(QFile::remove(usersFile + ".lock"));
    }
};

QTEST_MAIN(TestUsersTextFile)
#include "tst_usersfile.moc"
