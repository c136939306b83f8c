#pragma once

#include <QMenuBar>

// The main window's menu bar: File with the quit item, Help with About and
// License Agreement. Built once; nothing changes it afterwards.
class MainMenuBar : public QMenuBar
{
    Q_OBJECT
public:
    MainMenuBar();

    // Builds both menus: Untitled0, then Untitled1.
    void Constructor();
    // The File menu.
    void Untitled0();
    // The Help menu.
    void Untitled1();

private:
    QMenu* ChildMenu(const QString& name) const;
};

// The one menu bar of the run, created and built on the first call. It
// belongs to the window that shows it; should that window be destroyed, the
// next call builds a new one.
MainMenuBar* MainMenuBarInstance();
