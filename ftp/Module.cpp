/*
 * Shared helpers for the control connection: the default text of each reply code, the host-port
 * form of PORT and passive replies in both directions, the text of a socket's last error, and two
 * checks on host paths. None keeps state; each result is built from the arguments alone. ReplyText
 * fills codes 120 and 227 from named values through a local lookup, and BusyReply joins ReplyText
 * and CRLF into one line. ParseHostPort reads the field that HostPortField cuts out, and
 * IsInsideFolder compares paths with the case rule PathCase gives.
 */
#include "ftp/Module.h"

#include "platform/Errors.h"
#include "platform/TcpSocket.h"

#include <QDir>
#include <QHash>

namespace FTP {

namespace {
QByteArray LookUp(const NamedValues &values, const QByteArray &name, const QByteArray &fallback)
{
    // Each pair is inserted in order, so a later pair with the same name overwrites an earlier
    // one; a name with no pair gives the fallback.
    QHash<QByteArray, QByteArray> table;
    for (const auto &pair : values)
        table.insert(pair.first, pair.second);
    return table.value(name, fallback);
}
} // namespace

// Linux file systems tell names apart by their exact bytes, so paths do too.
Qt::CaseSensitivity PathCase()
{
    return Qt::CaseSensitive;
}

QByteArray ReplyText(qint64 code, const NamedValues &values)
{
    // Codes not listed fall through to "Unknown."; 452, 550 and 553 share one text.
    switch (code) {
    case 110: return "Restart marker reply";
    case 120: return "Service ready in " + LookUp(values, "RETRYAFTER", "10") + " minutes.";
    case 125: return "The data connection is already open; beginning transfer.";
    case 150: return "Command acknowledged; about to open the data connection.";
    case 200: return "Command successful.";
    case 202: return "Command not implemented: it is superfluous at this site.";
    case 211: return "System status, or system help reply.";
    case 212: return "Directory status.";
    case 213: return "File status.";
    case 214: return "Help message.";
    case 215: return "NAME system type.";
    case 220: return "The service is ready for new users.";
    case 221: return "The service is closing the control connection; this session will now end. Goodbye.";
    case 225: return "The data connection is open and no transfer is currently in progress.";
    case 226: return "The service has closed the data connection.";
    // With the pair IP = "10,0,0,1,4,1" the text is "Entering passive mode <10,0,0,1,4,1>."; with
    // no IP pair the placeholder stands inside the brackets instead.
    case 227: return "Entering passive mode <" + LookUp(values, "IP", "<h1,h2,h3,h4,p1,p2>") + ">.";
    case 228: return "Entering long passive mode.";
    case 229: return "Extended passive mode entered.";
    case 230: return "User logged in successfully, proceed.";
    case 250: return "The requested file action was successful.";
    case 257: return "The requested directory action was successful.";
    case 331: return "Username received. Proceed by sending the password.";
    case 332: return "You need an account to log into this site.";
    case 350: return "The requested file action is pending and requires further information to complete.";
    case 421: return "The service is not available at this time; this session will now end. Goodbye.";
    case 425: return "The service was unable to open the data connection.";
    case 426: return "The data connection has been closed and the transfer has been aborted.";
    case 450: return "Requested file action not taken.";
    case 451: return "Requested action aborted. Local error in processing.";
    case 452:
    case 550:
    case 553: return "Requested action not taken.";
    case 500: return "Command not recognized.";
    case 501: return "Syntax error in parameters or arguments.";
    case 502: return "Command not implemented.";
    case 503: return "Bad sequence of commands.";
    case 504: return "Command not implemented for that parameter.";
    case 521: return "Supported address families are <af1, .., afn>";
    case 522: return "Protocol not supported.";
    case 530: return "You are not logged in.";
    case 532: return "You need account for storing files.";
    case 551: return "Requested action aborted. Page type unknown.";
    case 552: return "Requested file action aborted.";
    case 554: return "Requested action not taken: invalid REST parameter.";
    case 555: return "Requested action not taken: type or stru mismatch.";
    default: return "Unknown.";
    }
}

QByteArray CRLF()
{
    return QByteArrayLiteral("\r\n");
}

QByteArray BusyReply()
{
    return "421 " + ReplyText(421) + CRLF();
}

QByteArray FormatHostPort(const QByteArray &address, qint64 port)
{
    const QList<QByteArray> parts = address.split('.');
    QByteArray result;
    // Exactly four host fields are written: a missing part becomes an empty field and parts past
    // the fourth are dropped, so "10.0.0" with port 1025 gives "10,0,0,,4,1" (1025 / 256 = 4, 1025
    // % 256 = 1).
    for (int i = 0; i < 4; ++i) {
        result += (i < parts.size() ? parts.at(i) : QByteArray());
        result += ',';
    }
    // C++ division truncates toward zero and the remainder keeps the sign of
    // the port, as the host-port form wants.
    result += QByteArray::number(port / 256) + ',' + QByteArray::number(port % 256);
    return result;
}

QByteArray HostPortField(const QByteArray &argument)
{
    // Only the last blank-separated word counts, so "PORT (10,0,0,1,4,1)" and "10,0,0,1,4,1" both
    // give "10,0,0,1,4,1".
    QByteArray text = argument.split(' ').last();
    for (char bracket : {'(', ')', '{', '}', '[', ']', '<', '>'})
        text.replace(bracket, QByteArray());
    return text;
}

QByteArray ParseHostPort(const QByteArray &argument)
{
    const QList<QByteArray> fields = HostPortField(argument).split(',');
    // Fields are counted from 1, and one that is not there reads as empty, so its port number is
    // 0: "10,0,0,1,4" gives port 4 * 256 + 0 = 1024.
    auto field = [&fields](int n) { return n <= fields.size() ? fields.at(n - 1) : QByteArray(); };
    const qint64 p1 = field(5).trimmed().toLongLong();
    const qint64 p2 = field(6).trimmed().toLongLong();
    return field(1) + '.' + field(2) + '.' + field(3) + '.' + field(4) + ':'
           + QByteArray::number(p1 * 256 + p2);
}

QByteArray SocketErrorText(const TcpSocket *socket)
{
    if (!socket)
        throw NilObjectException();
    const qint64 code = socket->LastErrorCode();
    QByteArray suffix;
    // Only codes 100 to 108 that are listed have their own reason; any other code is told apart
    // only by whether the socket is still connected.
    switch (code) {
    case 100: suffix = ": Could not create a socket!"; break;
    case 102: suffix = ": Disconnected."; break;
    case 103: suffix = ": Unable to contact host."; break;
    case 105: suffix = ": That port number is already in use."; break;
    case 106: suffix = ": You can't do that right now."; break;
    case 107: suffix = ": Could not bind to port."; break;
    case 108: suffix = ": Out of memory."; break;
    default:
        suffix = socket->IsConnected() ? ": System error code." : ": Socket not connected.";
    }
    return "Socket error " + QByteArray::number(code) + suffix;
}

QString NativePathOf(const QFileInfo &item)
{
    if (item.filePath().isEmpty())
        throw NilObjectException();
    return QDir::toNativeSeparators(item.absoluteFilePath());
}

bool IsInsideFolder(const QFileInfo &item, const QFileInfo &folder)
{
    // Bad input gives false instead of an exception, so a caller can test any pair of items
    // without guarding.
    if (item.filePath().isEmpty() || folder.filePath().isEmpty() || !folder.isDir())
        return false;
    const QString folderPath = QDir::cleanPath(folder.absoluteFilePath());
    QString path = QDir::cleanPath(item.absoluteFilePath());
    // The cleaned absolute paths are compared as text one parent at a time, with no link resolved:
    // for item /srv/ftp/a/b and folder /srv/ftp, /srv/ftp/a does not match, then its parent
    // /srv/ftp does. At "/" the parent equals the path, which ends the loop.
    while (true) {
        const QString parent = QDir::cleanPath(QFileInfo(path).absolutePath());
        if (parent == path || parent.isEmpty())
            return false; // the top of the volume has no parent
        if (parent.compare(folderPath, PathCase()) == 0 || path.compare(folderPath, PathCase()) == 0)
            return true;
        path = parent;
    }
}

} // namespace FTP
