/*
 * Builds the main window's menu bar and hands out a single instance of it. MainMenuBarInstance
 * creates the bar and calls Constructor, which builds File then Help; each builder makes its menu
 * a child of the bar, names it, and adds items to it after finding it again by name through
 * ChildMenu.
 */
#include "MainMenuBar.h"

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>

namespace
{

void ApplyItemSettings(QAction* item, const QString& name, const QString& caption)
{
    item->setObjectName(name);
    item->setText(caption);
    item->setVisible(true);
    // Clears any shortcut; items keep only their ampersand mnemonics.
    item->setShortcut(QKeySequence());
}

// The quit item: choosing it asks the application to quit, which closes its
// windows the ordinary way first.
QAction* NewQuitItem(QObject* parent)
{
    auto* quit = new QAction(parent);
    quit->setMenuRole(QAction::QuitRole);
    // Queued, so quitting starts after the triggered handlers return.
    QObject::connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return quit;
}

} // namespace

MainMenuBar::MainMenuBar() = default;

void MainMenuBar::Constructor()
{
    Untitled0();
    Untitled1();
}

void MainMenuBar::Untitled0()
{
    auto* fileMenu = new QMenu(this);
    ApplyItemSettings(fileMenu->menuAction(), QStringLiteral("FileMenu"), QStringLiteral("&File"));
    // The name goes on the menu itself as well, since ChildMenu looks up menus, not their actions,
    // by name.
    fileMenu->setObjectName(QStringLiteral("FileMenu"));
    addMenu(fileMenu);

    QAction* fileQuit = NewQuitItem(this);
    ApplyItemSettings(fileQuit, QStringLiteral("FileQuit"), QStringLiteral("&xit"));
    ChildMenu(QStringLiteral("FileMenu"))->addAction(fileQuit);
}

void MainMenuBar::Untitled1()
{
    auto* helpMenu = new QMenu(this);
    ApplyItemSettings(helpMenu->menuAction(), QStringLiteral("HelpMenu"), QStringLiteral("&Help"));
    helpMenu->setObjectName(QStringLiteral("HelpMenu"));
    addMenu(helpMenu);

    auto* helpAbout = new QAction(this);
    ApplyItemSettings(helpAbout, QStringLiteral("HelpAbout"), QStringLiteral("About"));
    ChildMenu(QStringLiteral("HelpMenu"))->addAction(helpAbout);

    auto* helpLicenseAgreement = new QAction(this);
    ApplyItemSettings(helpLicenseAgreement, QStringLiteral("HelpLicenseAgreement"),
                      QStringLiteral("License Agreement"));
    ChildMenu(QStringLiteral("HelpMenu"))->addAction(helpLicenseAgreement);
}

QMenu* MainMenuBar::ChildMenu(const QString& name) const
{
    return findChild<QMenu*>(name, Qt::FindDirectChildrenOnly);
}

MainMenuBar* MainMenuBarInstance()
{
    // A guarded pointer goes null once the bar is destroyed, prompting a rebuild.
    static QPointer<MainMenuBar> bar;
    if (!bar) {
        bar = new MainMenuBar;
        bar->Constructor();
    }
    return bar;
}
