// The main road, end to end: the window opens with an account from
// Users.txt, Listen is pressed, and Python's ftplib logs in, lists, downloads
// and uploads, and is refused where it has no account; the log shows the
// commands and replies; closing the window saves the accounts.

#include "ConsoleFixture.h"

#include "LineEnd.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>

namespace
{

// Arguments: port, user, password. Prints "ok" when every step went as expected.
const char* const kClient = R"(
import ftplib, io, sys
port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]

ftp = ftplib.FTP()
ftp.connect('127.0.0.1', port, timeout=20)
ftp.login(user, password)
assert ftp.pwd() == '/', ftp.pwd()
names = ftp.nlst()
assert 'hello.txt' in names, names
lines = []
ftp.retrlines('LIST', lines.append)
assert any('hello.txt' in line for line in lines), lines
got = io.BytesIO()
ftp.retrbinary('RETR hello.txt', got.write)
assert got.getvalue() == b'hello from the server\n', got.getvalue()
ftp.storbinary('STOR up.bin', io.BytesIO(b'\x00\x01uploaded\xff'))
ftp.quit()

for other_user, other_password in (('anonymous', 'me@example.org'), (user, password.swapcase()), ('dave', 'pw')):
    refused = ftplib.FTP()
    refused.connect('127.0.0.1', port, timeout=20)
    try:
        refused.login(other_user, other_password)
        sys.exit('logged in as ' + other_user)
    except ftplib.error_perm as error:
        assert str(error).startswith('530'), error
    refused.close()
print('ok')
)";

// Arguments: port, then user and password pairs, each to be refused twice.
// Prints "ok" when every one was.
const char* const kRefusedClient = R"(
import ftplib, sys
port, pairs = int(sys.argv[1]), sys.argv[2:]
for user, password in zip(pairs[::2], pairs[1::2]):
    for attempt in range(2):
        ftp = ftplib.FTP()
        ftp.connect('127.0.0.1', port, timeout=20)
        try:
            ftp.login(user, password)
            sys.exit('logged in as ' + user)
        except ftplib.error_perm as error:
            assert str(error) == '530 Invalid USER or PASS.', error
        ftp.close()
print('ok')
)";

// Runs a Python client to its end; what it printed goes to *output.
void RunClient(const char* script, const QStringList& arguments, QByteArray* output)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QVERIFY2(!python.isEmpty(), "python3 is needed (scripts/setup.sh installs it)");
    QProcess client;
    client.start(python, QStringList{"-c", QString::fromUtf8(script)} + arguments);
    QVERIFY(client.waitForStarted());
    // The session runs on this thread: keep its events going while the client works.
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QProcess::NotRunning, 60000);
    *output = client.readAllStandardOutput() + client.readAllStandardError();
    QCOMPARE(client.exitCode(), 0);
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void ftplibSession()
    {
        QTemporaryDir root;
        WriteBytes(root.filePath("hello.txt"), "hello from the server\n");
        // dave has no root folder of his own: he must not land in the program's.
        const QByteArray users = "bob\tSecret\t" + QDir::toNativeSeparators(root.path()).toUtf8() + "\ndave\tpw\n";
        WriteBytes(TestUsersFile(), users);

        OpenWindow open;
        const quint16 port = ListenOnFreeLoopbackPort(open);

        QByteArray output;
        RunClient(kClient, {QString::number(port), "bob", "Secret"}, &output);
        QVERIFY2(output.trimmed() == "ok", output.constData());

        QCOMPARE(ReadBytes(root.filePath("up.bin")), QByteArray("\x00\x01uploaded\xff", 11));
        // The log shows lines a moment after they are logged; the refusal comes last.
        QTRY_VERIFY(LogRows(open).contains(QStringLiteral("530 Invalid USER or PASS.")));
        const QStringList log = LogRows(open);
        for (const char* expected : {"USER bob", "PASS Secret", "230 ", "RETR hello.txt", "STOR up.bin", "226 "}) {
            QVERIFY2(std::any_of(log.begin(), log.end(),
                                 [&](const QString& row) { return row.startsWith(QLatin1String(expected)); }),
                     expected);
        }
        // Commands without an argument read as what they are.
        QVERIFY(log.contains(QStringLiteral("PWD")));
        QVERIFY(log.contains(QStringLiteral("QUIT")));

        QFile::remove(TestUsersFile());
        QVERIFY(open->close());
        QCOMPARE(ReadBytes(TestUsersFile()),
                 QString::fromUtf8(users).replace("pw\n", "pw\t\n").replace("\n", NativeLineEnd()).toUtf8());
    }

    void noRootServesTheUserFile()
    {
        // An account rooted above the resources folder, and anonymous users
        // rooted in it, would download Users.txt with every password.
        QFile::remove(TestUsersFile());
        const QString above = QDir::toNativeSeparators(QDir::cleanPath(TestResourcesFolder() + "/.."));
        WriteBytes(TestUsersFile(), "eve\tpw\t" + above.toUtf8() + "\n");
        OpenWindow open;
        open.folderAnswer = TestResourcesFolder();
        open->AllowAnon()->setChecked(true);
        QVERIFY(open->AllowAnon()->isChecked());
        QVERIFY(ListenOnFreeLoopbackPort(open) != 0);

        QByteArray output;
        RunClient(kRefusedClient, {open->Port()->text(), "eve", "pw", "anonymous", "me@"}, &output);
        QVERIFY2(output.trimmed() == "ok", output.constData());
        QTRY_COMPARE(LogRows(open).count(QStringLiteral("530 Invalid USER or PASS.")), 4);
        const QStringList log = LogRows(open);
        QCOMPARE(log.count(QStringLiteral("Logon refused for eve: root folder %1 holds Users.txt").arg(above)), 1);
        QCOMPARE(log.count(QStringLiteral("Logon refused for anonymous: root folder %1 holds Users.txt")
                               .arg(QDir::toNativeSeparators(TestResourcesFolder()))),
                 1);
        QVERIFY(open->close());
    }
};

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
