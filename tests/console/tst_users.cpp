// The user accounts: logon decisions, the Add and Remove buttons, choosing a
// root folder, the heading look and the anonymous box.

#include "ConsoleFixture.h"

#include "ftp/Server.h"

#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QHeaderView>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace
{

// Off means the anonymous box stays unchecked. On means it is checked before the logon.
// WhileChoosing means the logon happens inside the folder chooser, while the box is still being
// checked.
enum Anonymous { AnonymousOff, AnonymousOn, AnonymousWhileChoosing };

// A marker in the expected root column that stands for the temporary anonymous folder;
// logonDecision swaps in its real path.
const QString kAnonRoot = QStringLiteral("<anonymous root>");

// Gives the top-level index of each selected item, in the order selectedItems returns them.
QList<int> SelectedRows(const QTreeWidget* list)
{
    QList<int> rows;
    for (QTreeWidgetItem* item : list->selectedItems())
        rows << list->indexOfTopLevelItem(item);
    return rows;
}

} // namespace

class TestUsers : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(TestUsersFile());
    }

    // Each row of rows holds a name, a password and a root. An expected root that is empty means
    // the logon must be refused.
    void logonDecision_data()
    {
        QTest::addColumn<QVector<QStringList>>("rows");
        QTest::addColumn<int>("anonymous");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("root"); // empty: refused

        const QVector<QStringList> bob{{"bob", "Secret", "/srv/bob"}};
        // Per these rows, names match without regard to case, non-ASCII letters included, while
        // passwords must match exactly.
        QTest::newRow("name and password") << bob << int(AnonymousOff) << QByteArray("bob") << QByteArray("Secret")
                                           << "/srv/bob";
        QTest::newRow("name in other case") << bob << int(AnonymousOff) << QByteArray("BoB") << QByteArray("Secret")
                                            << "/srv/bob";
        QTest::newRow("name in other case, beyond ASCII")
            << QVector<QStringList>{{QString::fromUtf8("Zo\xC3\xAB"), "pw", "/srv/zoe"}} << int(AnonymousOff)
            << QByteArray("ZO\xC3\x8B") << QByteArray("pw") << "/srv/zoe";
        QTest::newRow("password in other case") << bob << int(AnonymousOff) << QByteArray("bob")
                                                << QByteArray("secret") << "";
        QTest::newRow("wrong password") << bob << int(AnonymousOff) << QByteArray("bob") << QByteArray("x") << "";
        QTest::newRow("no rows") << QVector<QStringList>() << int(AnonymousOff) << QByteArray("bob")
                                 << QByteArray("Secret") << "";

        // Among rows with the same name, the first row whose password matches decides. A later row
        // with the same name is still reached through its own password.
        const QVector<QStringList> twice{{"bob", "pw", "/upper"}, {"BOB", "pw", "/lower"}, {"bob", "other", "/own"}};
        QTest::newRow("first matching row wins") << twice << int(AnonymousOff) << QByteArray("bob")
                                                 << QByteArray("pw") << "/upper";
        QTest::newRow("same name, own password") << twice << int(AnonymousOff) << QByteArray("bob")
                                                 << QByteArray("other") << "/own";
        // The root need not exist for the logon to be accepted.
        QTest::newRow("root that names nothing") << QVector<QStringList>{{"ann", "pw", "/no/such/folder"}}
                                                 << int(AnonymousOff) << QByteArray("ann") << QByteArray("pw")
                                                 << "/no/such/folder";

        // Rows that are no account: a client would land in the program's own
        // folder, or log in with a password that anyone knows.
        QTest::newRow("no root") << QVector<QStringList>{{"dave", "pw", ""}} << int(AnonymousOff)
                                 << QByteArray("dave") << QByteArray("pw") << "";
        // A row without a password and root, with a relative root, or with the placeholder
        // password is refused. An empty password with an absolute root is accepted.
        QTest::newRow("no password, no root") << QVector<QStringList>{{"carol"}} << int(AnonymousOff)
                                              << QByteArray("carol") << QByteArray("") << "";
        QTest::newRow("relative root") << QVector<QStringList>{{"dave", "pw", "."}} << int(AnonymousOff)
                                       << QByteArray("dave") << QByteArray("pw") << "";
        QTest::newRow("no password, with root") << QVector<QStringList>{{"erin", "", "/srv/erin"}}
                                                << int(AnonymousOff) << QByteArray("erin") << QByteArray("")
                                                << "/srv/erin";
        QTest::newRow("placeholder row") << QVector<QStringList>{{"Set User Name", "Put Codename", "/srv/x"}}
                                         << int(AnonymousOff) << QByteArray("Set User Name")
                                         << QByteArray("Put Codename") << "";
        QTest::newRow("placeholder password") << QVector<QStringList>{{"ann", "Put Codename", "/srv/ann"}}
                                              << int(AnonymousOff) << QByteArray("ann")
                                              << QByteArray("Put Codename") << "";
        // A matching row that has no root refuses the logon; the search does not go on to a later,
        // whole row.
        QTest::newRow("rootless row above a whole one")
            << QVector<QStringList>{{"dave", "pw", ""}, {"dave", "pw", "/srv/dave"}} << int(AnonymousOff)
            << QByteArray("dave") << QByteArray("pw") << "";

        const QVector<QStringList> anonRow{{"anonymous", "guest", "/anon-row"}};
        // A row named anonymous with its own password uses that row's root. Any other password
        // falls back to the anonymous folder, and only while the box is checked.
        QTest::newRow("anonymous row, its password") << anonRow << int(AnonymousOn) << QByteArray("anonymous")
                                                     << QByteArray("guest") << "/anon-row";
        QTest::newRow("anonymous row, other password, allowed") << anonRow << int(AnonymousOn)
                                                                << QByteArray("anonymous") << QByteArray("x@y")
                                                                << kAnonRoot;
        QTest::newRow("anonymous row, other password, not allowed") << anonRow << int(AnonymousOff)
                                                                    << QByteArray("anonymous") << QByteArray("x@y")
                                                                    << "";
        QTest::newRow("anonymous, any case, allowed") << bob << int(AnonymousOn) << QByteArray("AnOnYmOuS")
                                                      << QByteArray("") << kAnonRoot;
        QTest::newRow("anonymous, not allowed") << bob << int(AnonymousOff) << QByteArray("anonymous")
                                                << QByteArray("me@") << "";
        // While the folder for the box is still being chosen, anonymous is not yet allowed.
        QTest::newRow("anonymous while its folder is being chosen") << bob << int(AnonymousWhileChoosing)
                                                                    << QByteArray("anonymous") << QByteArray("me@")
                                                                    << "";
    }

    void logonDecision()
    {
        QFETCH(QVector<QStringList>, rows);
        QFETCH(int, anonymous);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(QString, root);

        QTemporaryDir anonRoot;
        OpenWindow open;
        SetUserRows(open.window.get(), rows);
        // The handler sets the session's root directory when it accepts, which the check after the
        // decision reads back.
        FTP::Server session;
        bool accepted = false;
        const auto decide = [&] { accepted = open->UserLogonHandler(&session, user, password); };

        if (anonymous == AnonymousOff) {
            decide();
        } else if (anonymous == AnonymousOn) {
            // The answer must be set before checking the box, because checking it asks for a
            // folder.
            open.folderAnswer = anonRoot.path();
            open->AllowAnon()->setChecked(true);
            decide();
        } else {
            // A client logs on while the operator still looks for the folder.
            open->SelectFolder = [&](const QString&, const QString&) {
                decide();
                return anonRoot.path();
            };
            open->AllowAnon()->setChecked(true);
        }

        // Both paths go through absoluteFilePath, so different spellings of the same folder
        // compare equal.
        QCOMPARE(accepted, !root.isEmpty());
        if (accepted) {
            const QString expected = root == kAnonRoot ? anonRoot.path() : root;
            QCOMPARE(session.RootDirectory().absoluteFilePath(), QFileInfo(expected).absoluteFilePath());
        }
    }

    void addUser()
    {
        OpenWindow open;
        SetUserRows(open.window.get(), {{"bob", "pw", "/srv"}});
        // The Add button appends a row of placeholders and selects nothing. Only the new row can
        // be edited; the row that was already there cannot.
        QTest::mouseClick(open->PushButton1(), Qt::LeftButton);
        QCOMPARE(UserRows(open.window.get()),
                 (QVector<QStringList>{{"bob", "pw", "/srv"}, {"Set User Name", "Put Codename", "Set Root"}}));
        QVERIFY(open->Users()->selectedItems().isEmpty());
        QVERIFY(open->Users()->topLevelItem(1)->flags() & Qt::ItemIsEditable);
        QVERIFY(!(open->Users()->topLevelItem(0)->flags() & Qt::ItemIsEditable));

        // Left as it is, the new row logs no one in.
        FTP::Server session;
        QVERIFY(!open->UserLogonHandler(&session, "Set User Name", "Put Codename"));
    }

    // Column 0 is the name, 1 the password and 2 the root. A refused paste leaves the cell's
    // placeholder. Per these rows, one trailing line end is dropped, but a second one, an inner
    // one or any TAB is refused.
    void cellEditRefusesSeparators_data()
    {
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<int>("column");
        QTest::newRow("line end and TABs") << "x\nroot\tpw\t/" << "Put Codename" << 1;
        QTest::newRow("CR") << "x\ry" << "Put Codename" << 1;
        QTest::newRow("TAB") << "x\ty" << "Put Codename" << 1;
        QTest::newRow("plain") << "s3cret" << "s3cret" << 1;
        // As copied from a text editor: the line end after the value is no part of it.
        QTest::newRow("trailing LF") << "s3cret\n" << "s3cret" << 1;
        QTest::newRow("trailing CR LF") << "s3cret\r\n" << "s3cret" << 1;
        QTest::newRow("trailing CR") << "s3cret\r" << "s3cret" << 1;
        QTest::newRow("two trailing line ends") << "s3cret\n\n" << "Put Codename" << 1;
        QTest::newRow("trailing TAB") << "s3cret\t" << "Put Codename" << 1;
        QTest::newRow("line end inside and at the end") << "x\ny\n" << "Put Codename" << 1;
        // Sessions drop the blanks at both ends of a user name and password.
        QTest::newRow("password, trailing blank") << "Secret9 " << "Put Codename" << 1;
        QTest::newRow("password, leading blank") << " Secret9" << "Put Codename" << 1;
        QTest::newRow("password, trailing blank, then line end") << "Secret9 \n" << "Put Codename" << 1;
        QTest::newRow("password, blank inside") << "Secret 9" << "Secret 9" << 1;
        QTest::newRow("user name, leading blank") << " kate" << "Set User Name" << 0;
        QTest::newRow("user name, trailing form feed") << "kate\f" << "Set User Name" << 0;
        QTest::newRow("user name, blank inside") << "kate m" << "kate m" << 0;
        QTest::newRow("root keeps its blanks") << " /srv/a b " << " /srv/a b " << 2;
        // "PASS " or "USER ", the value and the CR fit in the 8192 bytes a
        // session takes as one command line; a longer value never logs in.
        QTest::newRow("password as long as a command line carries") << QString(8186, 'p') << QString(8186, 'p') << 1;
        QTest::newRow("password a byte longer") << QString(8187, 'p') << "Put Codename" << 1;
        QTest::newRow("password counted in UTF-8 bytes") << QString(4094, QChar(0xE9)) << "Put Codename" << 1;
        QTest::newRow("user name a byte longer") << QString(8187, 'u') << "Set User Name" << 0;
        // The root column has no length limit; this root of 8201 characters is kept whole.
        QTest::newRow("root of any length") << "/" + QString(8200, 'r') << "/" + QString(8200, 'r') << 2;
    }

    void cellEditRefusesSeparators()
    {
        // A pasted TAB or line end would become a second account in the file.
        QFETCH(QString, pasted);
        QFETCH(QString, kept);
        QFETCH(int, column);
        OpenWindow open;
        // The added row is row 0, and the editor for the chosen column is reached through
        // indexWidget.
        QTest::mouseClick(open->PushButton1(), Qt::LeftButton);
        QTreeWidget* list = open->Users();
        QTreeWidgetItem* row = list->topLevelItem(0);
        list->editItem(row, column);
        auto* editor = qobject_cast<QLineEdit*>(list->indexWidget(list->model()->index(0, column)));
        QVERIFY(editor);
        // Selecting all before the paste makes the pasted text replace the placeholder instead of
        // being added to it.
        editor->selectAll();
        QApplication::clipboard()->setText(pasted);
        editor->paste();
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents(); // Enter commits on the next turn
        QCOMPARE(row->text(column), kept);
        // Also when the window closes with the editor still open (a value
        // with a blank at its end kept it open).
        if (!list->indexWidget(list->model()->index(0, column)))
            list->editItem(row, column);
        editor = qobject_cast<QLineEdit*>(list->indexWidget(list->model()->index(0, column)));
        QVERIFY(editor);
        editor->selectAll();
        editor->paste();
        QVERIFY(open->close());
        QCOMPARE(row->text(column), kept);
    }

    void typedEdgeBlanks()
    {
        // Typed key by key: a blank inside the value is taken, a blank at its
        // start is refused as it is typed, one at its end when the value is.
        OpenWindow open;
        QTreeWidget* list = open->Users();
        const auto typeAndEnter = [&](int column, const QString& text) {
            TypeIntoNewUser(open.window.get(), column, text);
            const int row = list->topLevelItemCount() - 1;
            QTest::keyClick(list->indexWidget(list->model()->index(row, column)), Qt::Key_Return);
            QCoreApplication::processEvents(); // Enter commits on the next turn
        };
        typeAndEnter(1, QStringLiteral("Secret 9"));
        typeAndEnter(0, QStringLiteral(" kate"));
        TypeIntoNewUser(open.window.get(), 1, QStringLiteral("Secret9 "));
        QVERIFY(open->close());
        QCOMPARE(UserRows(open.window.get()),
                 (QVector<QStringList>{{"Set User Name", "Secret 9", "Set Root"},
                                       {"kate", "Put Codename", "Set Root"},
                                       {"Set User Name", "Put Codename", "Set Root"}}));
    }

    void removeUser_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<QStringList>("remaining");
        QTest::newRow("middle row") << 1 << QStringList{"a", "c"};
        QTest::newRow("nothing selected") << -1 << QStringList{"a", "b", "c"};
    }

    void removeUser()
    {
        QFETCH(int, selected);
        QFETCH(QStringList, remaining);
        OpenWindow open;
        SetUserRows(open.window.get(), {{"a"}, {"b"}, {"c"}});
        QTreeWidget* list = open->Users();
        if (selected >= 0) {
            // Chosen as the operator does, which also makes it the list's current row.
            const QRect cell = list->visualRect(list->model()->index(selected, 0));
            // A real click selects the row and also makes it current, as an operator's click
            // would.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
            QCOMPARE(SelectedRows(list), QList<int>{selected});
        }
        // Pressed twice, as a double-click does: the second press finds no
        // row selected and removes nothing more.
        QTest::mouseClick(open->PushButton2(), Qt::LeftButton);
        // The first press removes the selected row and leaves no row selected.
        QCOMPARE(SelectedRows(list), QList<int>());
        QTest::mouseClick(open->PushButton2(), Qt::LeftButton);
        QStringList names;
        for (const QStringList& row : UserRows(open.window.get()))
            names << row.at(0);
        QCOMPARE(names, remaining);
    }

    // Per these rows, a press on the root column asks for a folder when the selected row is at or
    // below the pressed row, and never with nothing selected or in another column.
    void rootCellPress_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QString>("folder"); // the chosen folder, inside a scratch folder
        QTest::newRow("root of the selected row") << 1 << 1 << 2 << true << "";
        QTest::newRow("root of a row above it") << 1 << 0 << 2 << true << "";
        QTest::newRow("root of a row below it") << 1 << 2 << 2 << false << "";
        QTest::newRow("nothing selected") << -1 << 0 << 2 << false << "";
        QTest::newRow("another column") << 1 << 1 << 1 << false << "";
        // Users.txt would drop the character, and the account would serve
        // another folder after the next start.
        QTest::newRow("a folder whose name holds a TAB") << 1 << 1 << 2 << true << "a\tb";
        QTest::newRow("a folder whose name holds a LF") << 1 << 1 << 2 << true << "a\nb";
        QTest::newRow("a folder whose path holds a CR") << 1 << 1 << 2 << true << "c\rd/inside";
        QTest::newRow("a folder with blanks in its name") << 1 << 1 << 2 << true << " a b ";
    }

    void rootCellPress()
    {
        QFETCH(int, selected);
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(bool, asks);
        QFETCH(QString, folder);
        QTemporaryDir scratch;
        // The scratch folder is created for real, so the chooser returns a folder that exists.
        const QString chosen = scratch.filePath(folder);
        QVERIFY(QDir().mkpath(chosen));
        OpenWindow open;
        SetUserRows(open.window.get(), {{"a", "1", "/a"}, {"b", "2", "/b"}, {"c", "3", "/c"}});
        if (selected >= 0)
            open->Users()->topLevelItem(selected)->setSelected(true);
        const QVector<QStringList> before = UserRows(open.window.get());
        open.folderAnswer = chosen;

        // The press handler returns false in every case here. The chooser is opened at most once,
        // and it starts in the home folder.
        QVERIFY(!open->Users_CellPressed(open->Users(), row, column, 0, 0));
        QCOMPARE(open.folderRequests.size(), asks ? 1 : 0);
        QCOMPARE(open.folderStarts, asks ? QStringList{QDir::homePath()} : QStringList());
        // When the folder is accepted, the root cell takes its path with native separators. Every
        // other cell stays as it was.
        const bool refused = folder.contains(QRegularExpression("[\t\r\n]"));
        QVector<QStringList> expected = before;
        if (asks && !refused)
            expected[row][2] = QDir::toNativeSeparators(chosen);
        QCOMPARE(UserRows(open.window.get()), expected);
        QCOMPARE(open.messages, refused ? QStringList{QStringLiteral("This folder cannot be a root folder: its path "
                                                                     "holds a TAB or a line end, which Users.txt "
                                                                     "cannot keep.")}
                                        : QStringList());
    }

    void rootCellByMouse()
    {
        // A press selects its row first, so a click on any root cell asks;
        // cancelling leaves the cell as it was.
        OpenWindow open;
        SetUserRows(open.window.get(), {{"a", "1", "/a"}, {"b", "2", "/b"}});
        QTreeWidget* list = open->Users();
        const auto click = [&](int row, int column) {
            const QRect cell = list->visualRect(list->model()->index(row, column));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
        };
        // A press in the name column asks for nothing. A press in row 1's root column asks, but
        // the chooser gives back no folder, so the cell keeps /b.
        click(1, 0);
        QCOMPARE(open.folderRequests.size(), 0);
        click(1, 2);
        QCOMPARE(open.folderRequests.size(), 1);
        QCOMPARE(list->topLevelItem(1)->text(2), QStringLiteral("/b"));
        QTemporaryDir chosen;
        open.folderAnswer = chosen.path();
        // Clicking row 0's root selects that row first, so the press asks, and the answer is
        // stored in native form.
        click(0, 2);
        QCOMPARE(list->topLevelItem(0)->text(2), QDir::toNativeSeparators(chosen.path()));
    }

    void rootThatHoldsTheUserFile_data()
    {
        // Each root relative to the resources folder R, or a link made in a
        // scratch folder; true: the session would serve Users.txt.
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("refused");
        QTest::newRow("the resources folder") << "R" << true;
        QTest::newRow("the folder above it") << "R/.." << true;
        QTest::newRow("the top of the file system") << "/" << true;
        QTest::newRow("through a folder that is not there") << "R/missing/.." << true;
        QTest::newRow("a link to it") << "link to R" << true;
        QTest::newRow("a link to the folder above it") << "link to R/.." << true;
        QTest::newRow("a folder inside it") << "R/inside" << false;
        QTest::newRow("a folder beside it") << "scratch" << false;
    }

    void rootThatHoldsTheUserFile()
    {
        QFETCH(QString, root);
        QFETCH(bool, refused);
        const QString resources = TestResourcesFolder();
        QDir(resources).mkpath(QStringLiteral("inside"));
        QTemporaryDir scratch;
        // A link root becomes a link in the scratch folder that points at the resources folder, or
        // at the folder above it. The scratch root is the scratch folder itself. Roots starting
        // with R are taken relative to the resources folder, and "/" is used as written.
        QString path = root;
        if (root.startsWith(QLatin1String("link to "))) {
            path = scratch.filePath(QStringLiteral("link"));
            QVERIFY(QFile::link(QString(root).replace("link to R", resources), path));
        } else if (root == QLatin1String("scratch")) {
            path = scratch.path();
        } else if (root.startsWith(QLatin1Char('R'))) {
            path = resources + root.mid(1);
        }
        QTemporaryDir anonymousRoot;

        // The same path is tried first as an account's root and then as the anonymous folder.
        for (const bool anonymous : {false, true}) {
            if (anonymous && !QFileInfo(path).isDir())
                continue; // the anonymous box takes only a folder that is there
            OpenWindow open;
            SetUserRows(open.window.get(), {{"eve", "pw", path}});
            // When the account is under test, the box still gets a folder of its own, so checking
            // it succeeds.
            open.folderAnswer = anonymous ? path : anonymousRoot.path();
            open->AllowAnon()->setChecked(true);
            const QByteArray user = anonymous ? "anonymous" : "eve";
            // A client that tries again is refused again, and logged once.
            for (int attempt = 0; attempt < 3; ++attempt) {
                FTP::Server session;
                QCOMPARE(open->UserLogonHandler(&session, user, "pw"), !refused);
            }
            // Each refusal is logged under the user name and the path with native separators.
            // Three attempts must leave exactly one such row.
            const QString line = QStringLiteral("Logon refused for %1: root folder %2 holds Users.txt")
                                     .arg(QString::fromUtf8(user), QDir::toNativeSeparators(path));
            if (refused)
                QTRY_COMPARE(LogRows(open), QStringList{line});
            else
                QVERIFY(!LogRows(open).contains(line));
        }
    }

    void headingsAreGrey()
    {
        OpenWindow open;
        QHeaderView* header = open->Users()->header();
        const QImage image = header->grab().toImage();
        // The sample lies 6 pixels inside the right edge of the first heading, halfway down. It
        // must be exactly grey 210, with no tolerance.
        const int right = header->sectionViewportPosition(0) + header->sectionSize(0) - 6;
        QCOMPARE(image.pixelColor(right, header->height() / 2), QColor(210, 210, 210));
    }

    void anonymousBox()
    {
        QTemporaryDir folder;
        OpenWindow open;
        QCheckBox* box = open->AllowAnon();
        FTP::Server session;
        const QString title = QStringLiteral("Select anonymous user's root directory");

        // Checking the box opens the chooser with this title, starting in the home folder. With no
        // folder given back, the box is unchecked again.
        box->setChecked(true); // cancelled
        QVERIFY(!box->isChecked());
        QCOMPARE(open.folderRequests, QStringList{title});
        // Not the folder the program was started in, often the one beside the user file.
        QCOMPARE(open.folderStarts, QStringList{QDir::homePath()});

        // A path that names a file also unchecks the box, and anonymous logons stay refused.
        open.folderAnswer = folder.filePath("not-a-folder");
        WriteBytes(open.folderAnswer, "x");
        box->setChecked(true); // a file is no folder
        QVERIFY(!box->isChecked());
        QCOMPARE(open.folderRequests.size(), 2);
        QVERIFY(!open->UserLogonHandler(&session, "anonymous", ""));

        // A real folder keeps the box checked. An anonymous logon with an empty password is then
        // accepted and served from that folder.
        open.folderAnswer = folder.path();
        box->setChecked(true);
        QVERIFY(box->isChecked());
        QVERIFY(open->UserLogonHandler(&session, "anonymous", ""));
        QCOMPARE(session.RootDirectory().absoluteFilePath(), QFileInfo(folder.path()).absoluteFilePath());

        // Unchecking the box opens no chooser, so the request count stays at 3, and anonymous
        // logons are refused again.
        box->setChecked(false); // asks nothing
        QCOMPARE(open.folderRequests.size(), 3);
        QVERIFY(!open->UserLogonHandler(&session, "anonymous", ""));
    }
};

QTEST_MAIN(TestUsers)
#include "tst_users.moc"
