#include "ftp/Server.h"

#include "ftp/FolderListing.h"
#include "ftp/ItemFacts.h"
#include "ftp/Module.h"
#include "platform/Errors.h"

#include <QTimer>
#include <system_error>

namespace FTP {

// Folder listings and status replies: LIST, NLST, MLSD, MLST and STAT.
//
// Listing texts go out as the names' bytes, in UTF-8 mode and outside it:
// the host's names carry no other declared encoding, and recoding them would
// turn a name the client must send back into one that names nothing.
//
// A listing on the data connection is sent as it is made. Its first piece is
// small, so that the client sees the first lines as soon as the names are
// read; the rest goes in larger pieces, each handed to the data socket once
// fewer than kListingQueueLimit bytes wait there, and at most
// kListingTurnLimit bytes in one turn of the event loop, so that one large
// folder does not hold every other session. A listing that fails after its
// 125 reply ends its data connection (what was sent stays sent) and gets one
// final 451 with the reason; one whose data connection ends first gets 426.

namespace {

constexpr qsizetype kFirstPiece = 4 * 1024;
constexpr qsizetype kPiece = 64 * 1024;
constexpr qint64 kListingQueueLimit = 256 * 1024;
constexpr qint64 kListingTurnLimit = 256 * 1024;

// A listing of nothing but blanks and line ends counts as empty.
bool IsBlank(const QByteArray &text)
{
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
            return false;
    }
    return true;
}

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

// Without an argument a listing describes the working folder. An argument
// that names nothing is an error, never the working folder's listing in its
// place: a client would take that for the contents of the name it asked for
// (a mirror then believes a missing folder exists). LIST and NLST also take
// options before the path, as "ls -la" sends them ("LIST -la /pub"): an
// argument that begins with "-" and names no item as a whole loses its first
// word. A file really named "-la" is still listed by that name.
QFileInfo Server::ListedFolder(const QByteArray &argument, bool takesOptions, QByteArray *named)
{
    QByteArray path = argument.trimmed();
    QFileInfo item = path.isEmpty() ? QFileInfo() : FindFile(path, false);
    if (item.filePath().isEmpty() && takesOptions && path.startsWith('-')) {
        qsizetype end = 0;
        while (end < path.size() && path.at(end) != ' ' && path.at(end) != '\t')
            ++end;
        path = path.mid(end).trimmed();
        item = path.isEmpty() ? QFileInfo() : FindFile(path, false);
    }
    // The working folder itself may lead nowhere now: another session may
    // have renamed it away, or put a link that leads nowhere in its place.
    if (path.isEmpty())
        item = FindFile(QByteArray(), false);
    item.refresh();
    if (named)
        *named = path;
    return item;
}

void Server::DoVerb_LIST(const QByteArray &verb, const QByteArray &argument)
{
    // The data connection of a running download or upload is not ours.
    if (RefuseWhileTransferring())
        return;
    if (!IsDataConnected()) {
        if (WaitForDataConnection(&Server::DoVerb_LIST, verb, argument))
            return;
        DoResponse(503, kNoDataConnection);
        return;
    }
    const DataConnectionUse use(this);
    const FolderListing::Format format = FolderListing::FormatOf(verb.trimmed());
    const bool takesOptions = format == FolderListing::Format::Names || format == FolderListing::Format::Facts;
    QByteArray named;
    const QFileInfo folder = ListedFolder(argument, takesOptions, &named);
    if (folder.filePath().isEmpty()) {
        DoResponse(550, "Name not recognized.");
        // Nothing will come on it: an orderly end of data could pass for an
        // empty listing.
        AbortData();
        return;
    }
    if (const QByteArray reason = UnreadableReason(folder); !reason.isEmpty()) {
        DoResponse(550, "Error reading directory: " + reason);
        CloseData();
        return;
    }
    // A listing that fails ends its data connection with one final reply.
    std::unique_ptr<FolderListing> listing;
    QByteArray first;
    try {
        listing = OpenListing(folder, verb.trimmed());
        // Names as the client named the folder, so that each leads to its
        // item from where the client stands; the working folder's own items
        // keep their bare names.
        if (named != ".")
            listing->NameByPath(named);
        do
            listing->Next(first, kFirstPiece);
        while (IsBlank(first) && !listing->AtEnd());
    } catch (const std::exception &e) {
        CloseData();
        DoResponse(451, e.what());
        return;
    }
    if (IsBlank(first)) {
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
        return;
    }
    // From here the listing is the session's transfer: the data socket's
    // progress reports make the next pieces.
    mTransfer = Transfer::Listing;
    mTransferSocket = DataSocket();
    mListing = std::move(listing);
    TcpSocket *socket = DataSocket();
    socket->OnSendProgress = [this, told = socket->OnSendProgress](TcpSocket *s, qint64 sent, qint64 left) {
        const bool answer = told ? told(s, sent, left) : false;
        SendListing();
        return answer;
    };
    if (!DoResponse(125))
        return; // the session closed, and the listing with it
    TransmitData(first);
    DataSocket()->Flush();
    SendListing();
}

// Makes and hands over the next pieces. Called again from the data socket's
// progress while a piece is handed over, it leaves the work to the call
// under way.
void Server::SendListing()
{
    if (mTransfer != Transfer::Listing || !mListing)
        return;
    if (mTransferSocket != DataSocket() || !IsDataConnected())
        return; // the end of the data connection answers for it
    std::unique_ptr<FolderListing> listing = std::move(mListing);
    qint64 made = 0;
    while (!listing->AtEnd() && made < kListingTurnLimit && DataBytesToWrite() < kListingQueueLimit) {
        QByteArray piece;
        piece.reserve(kPiece + 1024);
        try {
            listing->Next(piece, kPiece);
        } catch (const std::exception &e) {
            EndListing();
            DoResponse(451, e.what());
            return;
        }
        made += piece.size();
        TransmitData(piece);
        DataSocket()->Flush();
        if (mTransfer != Transfer::Listing)
            return; // the data connection or the session ended meanwhile
    }
    if (!listing->AtEnd()) {
        mListing = std::move(listing);
        // An empty queue reports no progress: the next piece is made in the
        // next turn.
        if (DataBytesToWrite() == 0)
            QTimer::singleShot(0, this, [this] { SendListing(); });
        return;
    }
    // As a download's, the final reply waits until the last piece has left
    // the session: a client may take 226 as leave to open its next data
    // connection, which gives up this one with whatever it still holds.
    if (DataBytesToWrite() > 0) {
        mListing = std::move(listing);
        return;
    }
    EndListing();
    DoResponse(226);
}

// The data connection is closed in order: what is queued still goes out,
// then the end of the data. The lines held behind the listing are read in a
// turn of their own, after its final reply.
void Server::EndListing()
{
    mTransfer = Transfer::None;
    mTransferSocket = nullptr;
    mListing.reset();
    CloseData();
    QueueRead();
}

void Server::ListingDataClosed()
{
    if (mTransfer != Transfer::Listing)
        return;
    EndListing();
    if (!IsConnected())
        return;
    DoResponse(426);
}

// One line of the named item's own facts, a folder's too: what the folder
// holds is MLSD's to list.
void Server::DoVerb_MLST(const QByteArray &verb, const QByteArray &argument)
{
    const QFileInfo item = ListedFolder(argument, false);
    if (item.filePath().isEmpty()) {
        DoResponse(550, "Name not recognized.");
        return;
    }
    QByteArray listing;
    try {
        listing = FileListing(item, verb.trimmed());
    } catch (const std::exception &e) {
        DoResponse(451, e.what());
        return;
    }
    if (IsBlank(listing) && !ExistsNow(item)) {
        DoResponse(550, "That directory does not exist.");
        return;
    }
    // An item whose facts cannot be read gets the same reply without its line.
    DoMultilineResponse("250- Listing " + ClientNameOf(item) + CRLF() + listing, 250, "End");
}

void Server::DoVerb_STAT(const QByteArray &, const QByteArray &argument)
{
    const QByteArray path = argument.trimmed();
    if (path.isEmpty()) {
        QByteArray lines = "211-FTP Server status:" + CRLF();
        lines += " Connected to " + GetNetworkInterface().IPAddress().toLatin1() + CRLF();
        lines += " Logged in as " + Username + CRLF();
        lines += " Session timeout in seconds is " + QByteArray::number(TimeOutPeriod() / 1000) + CRLF();
        if (TransferMode == 0)
            lines += " TYPE: BINARY" + CRLF();
        DoMultilineResponse(lines, 211, "End of status");
        return;
    }
    QFileInfo item = FindFile(path, false);
    if (item.filePath().isEmpty() || !ExistsNow(item)) {
        DoResponse(550, "Name not recognized.");
        return;
    }
    item.refresh();
    const ItemFacts facts = FactsOf(item);
    QByteArray factsText;
    FolderListing::AppendListFacts(factsText, facts);
    const QByteArray name = ClientNameOf(item);
    const qint64 code = facts.isDir ? 212 : 213;
    DoMultilineResponse(QByteArray::number(code) + "-Status of " + name + ": " + CRLF() + ' ' + factsText + '\t'
                            + name + CRLF(),
                        code, "End of status");
}

} // namespace FTP
