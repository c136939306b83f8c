#pragma once

#include <QApplication>

// The application object. It adds nothing to Qt's: no event handling of its
// own, so an error that escapes a handler reaches Qt's handling unchanged.
class App : public QApplication
{
    Q_OBJECT
public:
    App(int& argc, char** argv);
};

// Gives the application its name, organisation and version, as the
// executable's version resource carries them on Windows.
void GiveVersionData(QCoreApplication& app);
