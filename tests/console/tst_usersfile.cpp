// Users.txt: what loading makes of a file, what saving writes, a round trip,
// and a failed save that must leave the previous file whole.

#include "ConsoleFixture.h"

#include "LineEnd.h"
#include "ftp/Server.h"

#include <QTemporaryDir>

#include <unistd.h>

class TestUsersTextFile : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(TestUsersFile());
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

    void failedSaveKeepsTheOldFile()
    {
        // A name so long that no file can be made beside it to write into:
        // the save fails before the old file is touched.
        QTemporaryDir folder;
        const QString path = folder.filePath(QString(250, QLatin1Char('u')));
        WriteBytes(path, "bob\tpw\t/srv/bob\n");
        OpenWindow open;
        SetUserRows(open.window.get(), {{"ann", "", ""}});
        open->SaveUsersToFile(path);
        QCOMPARE(ReadBytes(path), QByteArray("bob\tpw\t/srv/bob\n"));
        QCOMPARE(open.messages.size(), 1);
        QVERIFY2(open.messages.at(0).startsWith("Error saving file: ")
                     && open.messages.at(0).size() > int(qstrlen("Error saving file: ")),
                 qPrintable(open.messages.at(0)));
    }

    void failedSaveIntoAMissingFolder()
    {
        QTemporaryDir folder;
        OpenWindow open;
        open->SaveUsersToFile(folder.filePath("missing/Users.txt"));
        QCOMPARE(open.messages.size(), 1);
        QVERIFY(open.messages.at(0).startsWith("Error saving file: "));
    }
};

QTEST_MAIN(TestUsersTextFile)
#include "tst_usersfile.moc"
