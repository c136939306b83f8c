#include "ftp/Server.h"

#include "ftp/Module.h"
#include "platform/Errors.h"

#include <system_error>

namespace FTP {

// Folder listings and status replies: LIST, NLST, MLSD, MLST and STAT.
//
// Listing texts go out as the names' bytes, in UTF-8 mode and outside it:
// the host's names carry no other declared encoding, and recoding them would
// turn a name the client must send back into one that names nothing.

namespace {

// Asked of the disk each time: a folder may vanish while a session stands in it.
bool ExistsNow(const QFileInfo &item)
{
    return QFileInfo::exists(item.absoluteFilePath());
}

// Why the items of a folder cannot be listed; empty when they can. A folder
// the server may not read, or may not look into, would otherwise list as
// empty.
QByteArray UnreadableReason(const QFileInfo &folder)
{
    if (!folder.isDir() || (folder.isReadable() && folder.isExecutable()))
        return {};
    return QByteArray::fromStdString(std::make_error_code(std::errc::permission_denied).message());
}

} // namespace

// An argument that names nothing (an option such as -l included) lists the
// working folder; "-a" and "-A" stand for it too. The working folder is taken
// as the names the client walked: its text is not decoded a second time.
QFileInfo Server::ListedFolder(const QByteArray &argument)
{
    const QByteArray path = argument.trimmed();
    const bool current = path.isEmpty() || path.compare("-a", Qt::CaseInsensitive) == 0;
    QFileInfo folder = current ? QFileInfo() : FindFile(path, false);
    if (folder.filePath().isEmpty())
        folder = FindFile(QByteArray(), false);
    if (folder.filePath().isEmpty())
        throw NilObjectException();
    folder.refresh();
    return folder;
}

void Server::DoVerb_LIST(const QByteArray &verb, const QByteArray &argument)
{
    // The data connection of a running download or upload is not ours.
    if (RefuseWhileTransferring())
        return;
    if (!IsDataConnected()) {
        if (WaitForDataConnection(&Server::DoVerb_LIST, verb, argument))
            return;
        DoResponse(503, "You must use PASV or PORT to open the data connection before using this command.");
        return;
    }
    const DataConnectionUse use(this);
    const QFileInfo folder = ListedFolder(argument);
    if (const QByteArray reason = UnreadableReason(folder); !reason.isEmpty()) {
        DoResponse(550, "Error reading directory: " + reason);
        CloseData();
        return;
    }
    // A listing that fails ends its data connection with one final reply.
    QByteArray listing;
    try {
        listing = FileListing(folder, verb.trimmed());
    } catch (const std::exception &e) {
        CloseData();
        DoResponse(451, e.what());
        return;
    }
    if (!listing.trimmed().isEmpty()) {
        DoResponse(125);
        TransmitData(listing);
        CloseData();
        DoResponse(226);
        return;
    }
    if (!ExistsNow(folder)) {
        DoResponse(550, "That directory does not exist.");
        CloseData();
        return;
    }
    if (!ExistsNow(folder)) {
        DoResponse(553, "Name not recognized.");
        return;
    }
    DoResponse(150);
    CloseData();
    DoResponse(226);
}

void Server::DoVerb_MLST(const QByteArray &verb, const QByteArray &argument)
{
    const QFileInfo folder = ListedFolder(argument);
    if (const QByteArray reason = UnreadableReason(folder); !reason.isEmpty())
        return DoResponse(550, "Error reading directory: " + reason);
    QByteArray listing;
    try {
        listing = FileListing(folder, verb.trimmed());
    } catch (const std::exception &e) {
        return DoResponse(451, e.what());
    }
    if (listing.trimmed().isEmpty() && !ExistsNow(folder)) {
        DoResponse(550, "That directory does not exist.");
        return;
    }
    // An empty folder gets the same reply without fact lines.
    Write("250- Listing " + NameOf(folder) + CRLF());
    Write(listing);
    DoResponse(250, "End");
}

void Server::DoVerb_STAT(const QByteArray &, const QByteArray &argument)
{
    const QByteArray path = argument.trimmed();
    if (path.isEmpty()) {
        Write("211-FTP Server status:" + CRLF());
        Write(" Connected to " + GetNetworkInterface().IPAddress().toLatin1() + CRLF());
        Write(" Logged in as " + Username + CRLF());
        Write(" Session timeout in seconds is " + QByteArray::number(TimeOutPeriod() / 1000) + CRLF());
        if (TransferMode == 0)
            Write(" TYPE: BINARY" + CRLF());
        DoResponse(211, "End of status");
        return;
    }
    QFileInfo item = FindFile(path, false);
    if (item.filePath().isEmpty() || !ExistsNow(item)) {
        DoResponse(450, "Name not recognized.");
        return;
    }
    item.refresh();
    // The facts first: a failure then leaves no half-written reply behind.
    const QByteArray facts = ListFacts(item);
    const QByteArray name = NameOf(item);
    const qint64 code = item.isDir() ? 212 : 213;
    Write(QByteArray::number(code) + "-Status of " + name + ": " + CRLF());
    Write(' ' + facts + '\t' + name + CRLF());
    DoResponse(code, "End of status");
}

} // namespace FTP
