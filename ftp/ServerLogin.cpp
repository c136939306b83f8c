#include "ftp/Server.h"

#include "ftp/FolderListing.h"
#include "ftp/Module.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace FTP {

// Logging in, the feature list, options, SITE, and the idle time-out.

namespace {
// After a refused password no command line is read for this long, so that a
// client cannot try passwords as fast as it can send them.
constexpr int kRefusedLoginPauseMs = 1000;

bool IsAnonymousName(const QByteArray &name)
{
    return name.compare("anonymous", Qt::CaseInsensitive) == 0;
}
} // namespace

void Server::DoVerb_USER(const QByteArray &, const QByteArray &argument)
{
    // A new login may bring another root: a rename pending from the last one
    // names an item there, which RNTO would move into the new root.
    RNF.clear();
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
        if (mLoginTimer)
            mLoginTimer->stop();
        DoResponse(230);
    } else {
        LoginOK = false;
        DoResponse(530, "Invalid USER or PASS.");
        // A timer, never a wait: the other sessions go on meanwhile.
        mRefusalPause = true;
        QTimer::singleShot(kRefusedLoginPauseMs, this, [this] { EndRefusalPause(); });
    }
}

void Server::EndRefusalPause()
{
    if (!mRefusalPause)
        return;
    mRefusalPause = false;
    if (mCloseAfterPause) {
        mCloseAfterPause = false;
        Close();
        return;
    }
    QueueRead();
}

// A multi-line reply: the first and the continuation lines go out as they
// are; only the last line goes through DoResponse and so into the log.
void Server::DoVerb_FEAT(const QByteArray &, const QByteArray &)
{
    // A copy: a write that finds the connection gone closes the session,
    // which empties the list while the loop walks it.
    const QList<QByteArray> features = ServerFeatures;
    Write("211-Features:" + CRLF());
    for (const QByteArray &feature : features)
        Write(' ' + feature + CRLF());
    DoResponse(211, "End");
}

// OPTS <name> <ON|OFF>. UTF8 is the session's own; any other option is the
// owner's to accept, and it then answers the client itself. OPTS MLST <facts>
// chooses the facts of machine listings, as the MLST feature announces.
void Server::DoVerb_OPTS(const QByteArray &, const QByteArray &argument)
{
    const QByteArray text = argument.trimmed();
    const int blank = text.indexOf(' ');
    const QByteArray name = (blank < 0 ? text : text.left(blank)).trimmed();
    // The value is what follows the name, so that a value that holds the
    // name ("OPTS ON ON") keeps it.
    const QByteArray value = blank < 0 ? QByteArray() : text.mid(blank + 1).trimmed();
    if (name.compare("MLST", Qt::CaseInsensitive) == 0)
        return ChooseMachineFacts(value);
    bool on;
    if (value.compare("ON", Qt::CaseInsensitive) == 0)
        on = true;
    else if (value.compare("OFF", Qt::CaseInsensitive) == 0)
        on = false;
    else {
        DoResponse(504);
        return;
    }
    if (name.compare("UTF8", Qt::CaseInsensitive) == 0) {
        UTFMode = on;
        DoResponse(200);
        return;
    }
    if (OPTS && OPTS(this, name, on))
        return;
    DoResponse(504);
}

// Facts the server does not know are ignored, and an empty list chooses
// none. FEAT then marks the chosen ones.
void Server::ChooseMachineFacts(const QByteArray &list)
{
    mMachineFacts = FolderListing::MachineFactsNamed(list);
    for (QByteArray &feature : ServerFeatures) {
        if (feature == "MLST" || feature.startsWith("MLST "))
            feature = "MLST " + FolderListing::MachineFactNames(mMachineFacts, true);
    }
    DoResponse(200, "MLST OPTS " + FolderListing::MachineFactNames(mMachineFacts, false));
}

// The owner may answer SITE itself, or set the reply; CHMOD is always
// superfluous here.
void Server::DoVerb_SITE(const QByteArray &, const QByteArray &argument)
{
    qint64 code = 504;
    QByteArray text;
    if (SITE && SITE(this, argument, code, text))
        return;
    const QByteArray command = argument.trimmed().split(' ').first().trimmed();
    if (command.compare("CHMOD", Qt::CaseInsensitive) == 0)
        code = 202;
    DoResponse(code, text);
}

// A period above 0 starts a new repeating idle timer at once, connected or
// not; ParseVerb and send progress restart it.
void Server::SetTimeOutPeriod(qint64 milliseconds)
{
    mTimeOutPeriod = milliseconds;
    // A dropped timer must not close the session behind the new period's back.
    delete InactivityTimer;
    InactivityTimer = nullptr;
    if (milliseconds <= 0)
        return;
    auto *timer = new QTimer(this);
    timer->setInterval(static_cast<int>(std::min<qint64>(milliseconds, std::numeric_limits<int>::max())));
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, [this, timer] { InactivityHandler(timer); });
    timer->start();
    InactivityTimer = timer;
}

// How many bytes the data connection has moved so far; -1 without one.
qint64 Server::DataMovedMark() const
{
    TcpSocket *data = DataSocket();
    return data && data->IsConnected() ? data->BytesDelivered() : -1;
}

void Server::RestartIdlePeriod()
{
    if (!InactivityTimer)
        return;
    InactivityTimer->start();
    mIdleDataMark = DataMovedMark();
}

// A firing while no client is connected changes nothing: the session may sit
// in the pool long before its client comes.
void Server::InactivityHandler(QTimer *timer)
{
    if (!IsConnected())
        return;
    // A download to a slow client is no idle session, although the system's
    // send buffer may hold so much that no progress is reported for minutes:
    // bytes that moved since the period started count as activity.
    const qint64 mark = DataMovedMark();
    if (mark > 0 && mark != mIdleDataMark) {
        mIdleDataMark = mark;
        return;
    }
    timer->stop();
    if (mTimeOutPeriod > 0) {
        DoResponse(421, "Inactivity timeout.");
        // The data connection goes with the session, with whatever it still
        // holds; an idle client is sent nothing more.
        AbortData();
        if (mTransfer != Transfer::None)
            EndTransfer();
        Close();
    }
}

void Server::StartLoginLimit()
{
    if (LoginTimeLimit <= 0)
        return;
    if (!mLoginTimer) {
        mLoginTimer = new QTimer(this);
        mLoginTimer->setSingleShot(true);
        connect(mLoginTimer, &QTimer::timeout, this, &Server::LoginTimeUp);
    }
    mLoginTimer->start(static_cast<int>(std::min<qint64>(LoginTimeLimit, std::numeric_limits<int>::max())));
}

// Counted from the greeting whatever the client sends meanwhile: commands
// refused before login, or a line that never ends, are no reason to stay.
void Server::LoginTimeUp()
{
    if (!IsConnected() || LoginOK)
        return;
    DoResponse(421, "Login timeout.");
    Close();
}

} // namespace FTP
