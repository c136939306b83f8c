#include "ftp/Server.h"

#include "ftp/FolderListing.h"
#include "ftp/Module.h"
#include "ftp/ServerHelpers.h"

#include <QFile>
#include <QTimer>
#include <exception>

namespace FTP {

Server::Server(QObject *parent) : Connection(parent)
{
    ServerFeatures = {"PASV", "UTF8", "MDTM", "SIZE", "REST STREAM", "TVFS", "MLST Type*;Size*;Modify*;Create*;", "XPWD", "XCWD"};
    // While a command waits, no line is read; what the client sends meanwhile
    // stays in the network rather than piling up in the session.
    SetReceiveLimit(4 * kMaxLineLength);
    // A client may send its commands and end its data before the replies
    // come; it is answered all the same.
    SetWritableAfterPeerEnd(true);
}

Server::~Server() = default;

bool Server::Listen()
{
    const bool ok = Connection::Listen();
    RaiseFTPLog("Now listening on port " + QByteArray::number(Port()));
    return ok;
}

void Server::Event_Connected()
{
    RaiseFTPLog("Remote host connected from " + RemoteAddress().toLatin1() + " on port "
                + QByteArray::number(Port()));
    // The session may have waited in the pool for a long time: the idle
    // period and the login limit count from the client's arrival.
    RestartIdlePeriod();
    StartLoginLimit();
    DoResponse(220, Banner);
    if (Connected)
        Connected(this);
    // A client that waited for its turn may have sent commands already.
    if (BytesAvailable() > 0)
        QueueRead();
}

void Server::Close()
{
    // A transfer under way ends now: its file is closed and its data
    // connection dropped with what it still had queued.
    if (mTransfer != Transfer::None)
        EndTransfer();
    mListing.reset();
    mPendingHandler = nullptr;
    if (mDataWaitTimer)
        mDataWaitTimer->stop();
    mRefusalPause = false;
    mCloseAfterPause = false;
    mClientEnded = false;
    Connection::Close();
}

bool Server::HeldByTransfer() const
{
    return mPendingHandler != nullptr || mTransfer != Transfer::None;
}

bool Server::Held() const
{
    return mRefusalPause || HeldByTransfer();
}

// ABOR, also behind the Telnet interrupt and synch bytes some clients send
// before it (IAC IP IAC DM).
bool Server::IsAbortLine(const QByteArray &line)
{
    qsizetype start = 0;
    while (start < line.size() && static_cast<unsigned char>(line.at(start)) >= 0xF0)
        ++start;
    const QByteArray rest = line.mid(start);
    const qsizetype blank = rest.indexOf(' ');
    return SameVerb((blank < 0 ? rest : rest.left(blank)).trimmed(), "ABOR");
}

void Server::QueueRead()
{
    if (mReadQueued)
        return;
    mReadQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        mReadQueued = false;
        ReadCommands();
    }, Qt::QueuedConnection);
}

void Server::Guarded(const std::function<void()> &work)
{
    try {
        work();
    } catch (...) {
        DoResponse(500, "Runtime exception");
    }
}

void Server::Event_Disconnected()
{
    // The client ended its data earlier and has now gone for good.
    if (mClientEnded) {
        RaiseFTPLog("Remote host closed the connection.");
        Close();
        return;
    }
    // The client has ended its data but still reads: the log tells of its
    // leaving once the lines it sent have been answered.
    if (PeerEnded()) {
        mClientEnded = true;
        QueueRead();
        return;
    }
    RaiseFTPLog("Remote host closed the connection.");
    // A password guesser that hangs up and dials again would otherwise get a
    // fresh session at once; its place in the pool is free after the pause.
    if (mRefusalPause) {
        mCloseAfterPause = true;
        return;
    }
    Close();
}

void Server::Event_DataAvailable()
{
    // A turn already booked reads what came meanwhile.
    if (!mReadQueued)
        ReadCommands();
}

// Cuts what arrived into lines at CR LF, one command per line, in order.
// Bytes after the last CR LF wait in the receive buffer for the rest of their
// line. A line may not grow without bound: past kMaxLineLength bytes without
// CR LF it is refused once and skipped up to its CR LF.
//
// All sessions share one thread: a client that pipelines slow commands must
// not hold the others until its whole pipeline is answered. So one turn
// handles at most kLinesPerTurn lines, and the rest waits for the session's
// next turn, after the events of the others.
//
// Once the client has ended its data, no line grows any more: when no
// complete line is left, the session may be done.
void Server::ReadCommands()
{
    int handled = 0;
    try {
        while (IsConnected()) {
            if (handled == kLinesPerTurn) {
                if (BytesAvailable() > 0 || mClientEnded)
                    QueueRead();
                return;
            }
            if (BytesToWrite() > kMaxUnsentReplies) {
                mHeldByReplies = true;
                return;
            }
            const QByteArray look = LookAhead(kMaxLineLength + 2);
            const int end = look.indexOf("\r\n");
            if (Held()) {
                // Only an ABOR at the head of the held lines is taken now.
                if (mDiscardingLongLine || end < 0 || !HeldByTransfer() || !IsAbortLine(look.left(end)))
                    break;
                ++handled;
                ParseVerb(Read(end + 2));
                continue;
            }
            if (mDiscardingLongLine) {
                if (end < 0) {
                    // Keep a final CR: it may be the start of the line end.
                    const qint64 keep = look.endsWith('\r') ? 1 : 0;
                    Read(look.size() - keep);
                    if (BytesAvailable() <= keep)
                        break;
                    continue;
                }
                Read(end + 2);
                mDiscardingLongLine = false;
                continue;
            }
            if (end >= 0) {
                ++handled;
                ParseVerb(Read(end + 2));
                continue;
            }
            if (BytesAvailable() > kMaxLineLength) {
                mDiscardingLongLine = true;
                DoResponse(500);
                continue;
            }
            break;
        }
    } catch (...) {
        // A failure while answering a failure: the lines still buffered wait
        // for the next data event, or, after the client's end, the next turn.
        if (mClientEnded)
            QueueRead();
        return;
    }
    CloseIfClientDone();
}

// Called where the session would wait for more of the client's bytes. After
// the client's end none come: a line without its CR LF is dropped, and the
// session closes once nothing it was asked for is still under way (a
// command waiting for its data connection or the pause after a refused
// password, a transfer, replies held back for a client that does not read).
// The idle time-out still ends a client that never takes its replies.
void Server::CloseIfClientDone()
{
    if (mClientEnded && IsConnected() && !Held() && !mHeldByReplies) {
        RaiseFTPLog("Remote host closed the connection.");
        Close();
    }
}

bool Server::Event_SendProgress(qint64 sent, qint64 left)
{
    if (mHeldByReplies && left <= kMaxUnsentReplies) {
        mHeldByReplies = false;
        QueueRead();
    }
    return Connection::Event_SendProgress(sent, left);
}

// Splits one line into verb token and argument, logs it, applies the login
// gate and dispatches. Whatever a handler (or an owner's event handler)
// throws is answered 500 "Runtime exception", and the session reads on.
void Server::ParseVerb(const QByteArray &line)
{
    Guarded([&] {
        QByteArray token;
        QByteArray argument;
        const int blank = line.indexOf(' ');
        if (blank > 0) {
            token = line.left(blank);
            // The argument is what follows the first blank, so that a name
            // may hold the verb itself ("x STOR y").
            argument = line.mid(blank + 1).trimmed();
        } else {
            token = line;
        }
        RaiseFTPLog(token + ' ' + argument);
        RestartIdlePeriod();
        const QByteArray verb = token.trimmed();
        // A transfer command takes the REST offset here, as it starts, so
        // that whatever becomes of it no offset is left for a later one.
        TakeRestartPos(verb);
        // QUIT needs no login: a client may always leave.
        if (!LoginOK && !SameVerb(verb, "USER") && !SameVerb(verb, "PASS") && !SameVerb(verb, "QUIT")) {
            DoResponse(530);
            return;
        }
        Dispatch(token, argument);
    });
}

void Server::Dispatch(const QByteArray &token, const QByteArray &argument)
{
    using Handler = void (Server::*)(const QByteArray &, const QByteArray &);
    struct Row {
        const char *verb;
        Handler handler;
    };
    static const Row table[] = {
        {"CDUP", &Server::DoVerb_CDUP},  {"CWD", &Server::DoVerb_CWD},   {"XCWD", &Server::DoVerb_CWD},
        {"DELE", &Server::DoVerb_DELE},  {"FEAT", &Server::DoVerb_FEAT}, {"LIST", &Server::DoVerb_LIST},
        {"NLST", &Server::DoVerb_LIST},  {"MLSD", &Server::DoVerb_LIST}, {"MDTM", &Server::DoVerb_MDTM},
        {"MKD", &Server::DoVerb_MKD},    {"MLST", &Server::DoVerb_MLST}, {"OPTS", &Server::DoVerb_OPTS},
        {"PASS", &Server::DoVerb_PASS},  {"PASV", &Server::DoVerb_PASV}, {"PORT", &Server::DoVerb_PORT},
        {"PWD", &Server::DoVerb_PWD},    {"XPWD", &Server::DoVerb_PWD},  {"REST", &Server::DoVerb_REST},
        {"RETR", &Server::DoVerb_RETR},  {"RMD", &Server::DoVerb_RMD},   {"RNFR", &Server::DoVerb_RNF},
        {"RNTO", &Server::DoVerb_RNTO},  {"SITE", &Server::DoVerb_SITE}, {"SIZE", &Server::DoVerb_SIZE},
        {"STAT", &Server::DoVerb_STAT},  {"STOR", &Server::DoVerb_STOR}, {"STOU", &Server::DoVerb_STOR},
        {"APPE", &Server::DoVerb_STOR},  {"TYPE", &Server::DoVerb_TYPE}, {"USER", &Server::DoVerb_USER},
    };

    const QByteArray verb = token.trimmed();
    if (SameVerb(verb, "ACCT")) {
        DoResponse(202);
        return;
    }
    if (SameVerb(verb, "NOOP")) {
        DoResponse(200);
        return;
    }
    if (SameVerb(verb, "QUIT")) {
        // Nothing after QUIT is read. Behind a transfer it waits, like any
        // other line, for the transfer's own final reply.
        DoResponse(221, "Goodbye.");
        Close();
        return;
    }
    if (SameVerb(verb, "SYST")) {
        DoResponse(215, "UNIX Type: L8");
        return;
    }
    for (const Row &row : table) {
        if (SameVerb(verb, row.verb))
            return (this->*row.handler)(token, argument);
    }
    DoResponse(500);
}

bool Server::DoResponse(qint64 code, const QByteArray &text)
{
    DoMultilineResponse(QByteArray(), code, text);
    return IsConnected();
}

void Server::DoMultilineResponse(const QByteArray &lines, qint64 code, const QByteArray &text)
{
    const QByteArray body = text.trimmed().isEmpty() ? ReplyText(code) : text;
    // Protocol text is bytes: in UTF-8 mode the line is already what is sent.
    const QByteArray line = (QByteArray::number(code) + ' ' + body).trimmed();
    Write(lines + line + CRLF());
    // A reply that found the session closed, or closed it, was never sent:
    // the log shows only what the client was told.
    if (IsConnected())
        RaiseFTPLog(line);
}

} // namespace FTP
