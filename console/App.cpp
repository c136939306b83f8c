/*
 * Constructs the application object with Qt's own behaviour and sets the name, organisation and
 * version it reports.
 */
#include "App.h"

App::App(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

void GiveVersionData(QCoreApplication& app)
{
    app.setApplicationName(QStringLiteral("Orvane FTP Server"));
    app.setOrganizationName(QStringLiteral("Orvane Software"));
    app.setApplicationVersion(QStringLiteral("1.0.0.0"));
}
