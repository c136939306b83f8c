#include "ftp/Server.h"

#include "ftp/Module.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <limits>

namespace FTP {

// Setting up the data connection: PASV, PORT, REST and TYPE, and the wait of
// a data command for a connection that is still being made.

namespace {
// Ports drawn for PASV before giving up when each is taken.
constexpr int kPasvAttempts = 8;

// The six numbers of a PORT argument (its last blank-separated field,
// brackets removed), each 0 to 255; empty when it is not that.
QList<int> HostPortNumbers(const QByteArray &argument)
{
    const QList<QByteArray> fields = HostPortField(argument.trimmed()).split(',');
    if (fields.size() != 6)
        return {};
    QList<int> numbers;
    for (const QByteArray &field : fields) {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
        if (!digits.match(QString::fromLatin1(field)).hasMatch() || field.toInt() > 255)
            return {};
        numbers.append(field.toInt());
    }
    return numbers;
}
} // namespace

// Lines behind a transfer wait for it, so no transfer uses the data
// connection here: whatever data socket there is goes (as with PORT), and the
// client always gets a new port to connect to.
void Server::DoVerb_PASV(const QByteArray &, const QByteArray &)
{
    // A drawn port may be taken by another program: draw again a few times
    // rather than announce a port nobody listens on.
    bool listening = false;
    for (int attempt = 0; attempt < kPasvAttempts && !listening; ++attempt) {
        const qint64 port = QRandomGenerator::global()->bounded(1024, 65535);
        listening = ListenData(port, false);
    }
    if (!listening) {
        DoResponse(425);
        return;
    }
    // Only the client on the control connection may connect to this port
    // (someone else could otherwise steal the transfer).
    DataSocket()->SetAllowedPeer(RemoteAddress());
    // The port takes connections from the moment listen() returned, so the
    // reply goes out at once: a wait here would only cap every client at a
    // few transfers a second. A data command sent before the client has
    // connected waits for the connection (WaitForDataConnection).
    DoResponse(227, "Entering Passive Mode (" + PASVAddress() + ").");
}

void Server::DoVerb_PORT(const QByteArray &, const QByteArray &argument)
{
    const QList<int> n = HostPortNumbers(argument);
    if (n.isEmpty()) {
        DoResponse(501);
        return;
    }
    // Data goes only to the client itself and never to a privileged port, so
    // that nobody can use this server to reach a third host (bounce attack).
    const QString address = QStringLiteral("%1.%2.%3.%4").arg(n[0]).arg(n[1]).arg(n[2]).arg(n[3]);
    const int port = n[4] * 256 + n[5];
    if (address != RemoteAddress() || port < 1024) {
        DoResponse(504);
        return;
    }
    // Connect to the numbers as checked, not to the text: the socket layer
    // would read "010" as octal 8 and reach another host. Connecting returns
    // at once; a transfer that loses its data connection to this one answers
    // first, before this command's reply.
    ConnectData(FormatHostPort(address.toLatin1(), port));
    DoResponse(200, argument);
}

void Server::DoVerb_REST(const QByteArray &, const QByteArray &argument)
{
    static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
    const QByteArray text = argument.trimmed();
    bool ok = number.match(QString::fromLatin1(text)).hasMatch();
    const qint64 offset = ok ? text.toLongLong(&ok) : 0;
    if (!ok) {
        DoResponse(554);
        return;
    }
    // No file has a byte before its first.
    if (offset < 0) {
        DoResponse(501);
        return;
    }
    RestartPos = offset;
    DoResponse(350);
}

void Server::DoVerb_TYPE(const QByteArray &, const QByteArray &argument)
{
    const QByteArray type = argument.trimmed();
    for (const char *accepted : {"A", "A N", "I", "L", "E"}) {
        if (type.compare(accepted, Qt::CaseInsensitive) == 0) {
            TransferMode = 0;
            DoResponse(200);
            return;
        }
    }
    DoResponse(504);
}

bool Server::WaitForDataConnection(VerbHandler handler, const QByteArray &verb, const QByteArray &argument)
{
    TcpSocket *data = DataSocket();
    if (!data || !(data->IsListening() || data->IsConnecting()))
        return false;
    mPendingHandler = handler;
    mPendingVerb = verb;
    mPendingArgument = argument;
    if (!mDataWaitTimer) {
        mDataWaitTimer = new QTimer(this);
        mDataWaitTimer->setSingleShot(true);
        connect(mDataWaitTimer, &QTimer::timeout, this, [this] { FinishDataWait(false); });
    }
    mDataWaitTimer->start(static_cast<int>(qBound(qint64(0), DataWaitPeriod, qint64(std::numeric_limits<int>::max()))));
    return true;
}

void Server::FinishDataWait(bool connected)
{
    const VerbHandler handler = mPendingHandler;
    if (!handler)
        return;
    mPendingHandler = nullptr;
    mDataWaitTimer->stop();
    if (connected && IsDataConnected()) {
        const QByteArray verb = mPendingVerb;
        const QByteArray argument = mPendingArgument;
        Guarded([&] { (this->*handler)(verb, argument); });
    } else {
        CloseData();
        DoResponse(425);
    }
    // A transfer that goes on holds the later lines itself until it ends.
    QueueRead();
}

void Server::Event_DataConnected()
{
    FinishDataWait(true);
}

void Server::Event_DataClosed()
{
    FinishDataWait(false);
    ListingDataClosed();
    TransferDataClosed();
}

} // namespace FTP
