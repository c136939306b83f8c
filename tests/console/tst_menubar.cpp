// The menu bar: its menus and items, its single instance, and the quit item
// closing the main window the ordinary way, so that the user list is saved.

#include "ConsoleFixture.h"

#include "MainMenuBar.h"

#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QTreeWidget>

namespace
{

// Captions keep their ampersands, so the comparisons include the mnemonic markers exactly as they
// are set.
QStringList Captions(const QList<QAction*>& items)
{
    QStringList captions;
    for (const QAction* item : items)
        captions << item->text();
    return captions;
}

} // namespace

class TestMenuBar : public QObject
{
    Q_OBJECT

private slots:
    // Removing the users file lets aboutAndLicenseDoNothing check that no file appears, and lets
    // the last test read only what it saved itself.
    void init()
    {
        QFile::remove(TestUsersFile());
    }

    void menusAndItems()
    {
        OpenWindow open;
        // The window's menu bar is the very object that MainMenuBarInstance returns.
        QCOMPARE(open->menuBar(), MainMenuBarInstance());
        QCOMPARE(Captions(open->menuBar()->actions()), (QStringList{"&File", "&Help"}));
        QCOMPARE(open->menuBar()->actions().at(0)->menu(), open->FileMenu());
        QCOMPARE(open->menuBar()->actions().at(1)->menu(), open->HelpMenu());

        QCOMPARE(open->FileMenu()->actions(), (QList<QAction*>{open->FileQuit()}));
        QCOMPARE(open->FileQuit()->text(), QStringLiteral("&xit"));
        // QuitRole lets Qt move the item to wherever the platform keeps its quit item.
        QCOMPARE(open->FileQuit()->menuRole(), QAction::QuitRole);
        QCOMPARE(open->HelpMenu()->actions(), (QList<QAction*>{open->HelpAbout(), open->HelpLicenseAgreement()}));
        QCOMPARE(Captions(open->HelpMenu()->actions()), (QStringList{"About", "License Agreement"}));

        // Every menu and item must be visible and carry no shortcut. The item's text names the one
        // that fails.
        for (QAction* item : {open->FileMenu()->menuAction(), open->FileQuit(), open->HelpMenu()->menuAction(),
                              open->HelpAbout(), open->HelpLicenseAgreement()}) {
            QVERIFY(item->isVisible());
            QVERIFY2(item->shortcut().isEmpty(), qPrintable(item->text()));
        }
    }

    void builtOnce()
    {
        // A second call returns the same object, and it holds two top-level actions and two menus,
        // so repeated calls build nothing more.
        MainMenuBar* first = MainMenuBarInstance();
        QCOMPARE(MainMenuBarInstance(), first);
        QCOMPARE(first->actions().size(), 2);
        QCOMPARE(first->findChildren<QMenu*>().size(), 2);
        delete first;
    }

    void aboutAndLicenseDoNothing()
    {
        OpenWindow open;
        // Triggering both items must neither close the window nor write the users file, even after
        // a short wait for queued work.
        open->HelpAbout()->trigger();
        open->HelpLicenseAgreement()->trigger();
        QTest::qWait(50);
        QVERIFY(open->isVisible());
        QVERIFY(!QFile::exists(TestUsersFile()));
    }

    // Runs the application's event loop: keep this the last test.
    void quitClosesTheWindowAndSavesTheUsers()
    {
        OpenWindow open;
        TypeIntoNewUser(open.window.get(), 0, QStringLiteral("bob")); // kept, though never committed

        // The zero-delay timer fires only once exec runs the event loop. Quit must then close the
        // window so that the loop ends with code 0. The 10-second timer ends it with 1 instead, so
        // a failure shows as a mismatch rather than a hang.
        QTimer::singleShot(0, open.window.get(), [&] { open->FileQuit()->trigger(); });
        QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); }); // never hang the run
        QCOMPARE(QCoreApplication::exec(), 0);

        QVERIFY(!open->isVisible());
        // The saved file begins with the typed name, then the placeholder password and root,
        // separated by TABs.
        QVERIFY(ReadBytes(TestUsersFile()).startsWith("bob\tPut Codename\tSet Root"));
    }
};

QTEST_MAIN(TestMenuBar)
#include "tst_menubar.moc"
