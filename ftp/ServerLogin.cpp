#include "ftp/Server.h"

#include "ftp/Module.h"

#include <QTimer>

namespace FTP {

// Logging in, the feature list, options, SITE, and the idle time-out.

namespace {
bool IsAnonymousName(const QByteArray &name)
{
    return name.compare("anonymous", Qt::CaseInsensitive) == 0;
}
} // namespace

void Server::DoVerb_USER(const QByteArray &, const QByteArray &argument)
{
    Username = argument.trimmed();
    if (Anonymous && IsAnonymousName(Username)) {
        DoResponse(331, "Anonymous login OK, send e-mail address as password.");
        return;
    }
    DoResponse(331);
    LoginOK = false;
}

void Server::DoVerb_PASS(const QByteArray &, const QByteArray &argument)
{
    Password = argument.trimmed();
    if (Username.trimmed().isEmpty()) {
        DoResponse(530, "USER not set.");
        LoginOK = false;
        return;
    }
    bool accepted = UserLogon ? UserLogon(this, Username, Password) : false;
    if (!accepted && Anonymous && IsAnonymousName(Username))
        accepted = true;
    if (accepted) {
        LoginOK = true;
        DoResponse(230);
    } else {
        LoginOK = false;
        DoResponse(530, "Invalid USER or PASS.");
    }
}

void Server::DoVerb_FEAT(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_OPTS(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_SITE(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::SetTimeOutPeriod(qint64 milliseconds)
{
    mTimeOutPeriod = milliseconds;
}

void Server::InactivityHandler(QTimer *) {}

} // namespace FTP
