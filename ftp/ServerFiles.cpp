#include "ftp/Server.h"

#include "ftp/HostErrors.h"
#include "ftp/ItemFacts.h"
#include "ftp/Module.h"
#include "ftp/ServerHelpers.h"
#include "platform/Errors.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

namespace FTP {

// DELE, MKD, RMD, RNFR, RNTO, MDTM and SIZE.
//
// The folder operations raise IOException with the host's own message, which
// the handlers put after their fixed prefixes. A command that changes the disk
// acts on the place ChangeablePlace gives: a link is removed or renamed as
// itself, and nothing outside the root (reached through a link an operator
// put in it) and not the root itself is ever removed, renamed or made.

namespace {

namespace fs = std::filesystem;

fs::path HostPath(const QFileInfo &item)
{
    return FTP::HostPath(item.absoluteFilePath());
}

// A folder operation the host refused, with the host's reason.
struct HostRefusal : IOException
{
    explicit HostRefusal(std::error_code error) : IOException(error.message()), code(error) {}
    std::error_code code;
};

void ThrowOn(const std::error_code &error)
{
    if (error)
        throw HostRefusal(error);
}

// A link whose target is written relative to its own folder points
// elsewhere once it sits in another folder: moved up, "../shared" would lead
// out of the root.
bool IsRelativeLink(const QFileInfo &item)
{
    std::error_code error;
    const fs::path path = HostPath(item);
    if (!fs::is_symlink(fs::symlink_status(path, error)))
        return false;
    const fs::path target = fs::read_symlink(path, error);
    return !error && target.is_relative();
}

// The items a folder's tree may hold for the folder to be moved to another
// folder: the tree is read to its end in one turn of the loop that serves
// every session: about 0.1 s for this many folders on a warm disk (100,000
// took 1 to 2.5 s), and a client may ask again and again.
constexpr std::size_t kMaxMovedTreeItems = 10000;

// The same holds for a folder: a relative link anywhere in its tree whose
// target names ".." may lead elsewhere once the folder sits elsewhere, also
// by way of another link in the tree ("l1 -> s/t/up2/../../../f" with
// "s/t/up2 -> ../.." climbs from wherever up2 leads): "in/top -> ../.."
// moved up a level reaches the root's parent. Counting the ".." of each
// target misses the links in between, so any ".." keeps the folder below its
// parent. Links without one move with it unchanged. A tree that cannot be
// read to its end, or holds more than kMaxMovedTreeItems, counts as holding
// one.
bool HoldsClimbingLink(const QFileInfo &item)
{
    std::error_code error;
    const fs::path top = HostPath(item);
    if (!fs::is_directory(fs::symlink_status(top, error)))
        return false;
    std::size_t items = 0;
    fs::recursive_directory_iterator it(top, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (++items > kMaxMovedTreeItems)
            return true;
        if (!it->is_symlink(error)) {
            if (error)
                return true;
            continue;
        }
        const fs::path target = fs::read_symlink(it->path(), error);
        if (error)
            return true;
        if (target.is_relative() && std::find(target.begin(), target.end(), fs::path("..")) != target.end())
            return true;
    }
    return bool(error);
}

// Deletes a file, a link or an empty folder.
void RemoveItem(const QFileInfo &item)
{
    std::error_code error;
    fs::remove(HostPath(item), error);
    ThrowOn(error);
}

// Makes one folder; its parent must exist.
void CreateFolder(const QFileInfo &item)
{
    std::error_code error;
    fs::create_directory(HostPath(item), error);
    ThrowOn(error);
}

// Renames or moves an item. An item already at the new name is never
// replaced: a rename must not silently destroy another file.
void MoveItem(const QFileInfo &from, const QFileInfo &to)
{
    std::error_code error;
    const fs::path target = HostPath(to);
    if (fs::exists(fs::symlink_status(target, error)))
        throw HostRefusal(std::make_error_code(std::errc::file_exists));
    fs::rename(HostPath(from), target, error);
    ThrowOn(error);
}

// How a folder operation failed: the host's message, and whether the
// failure lasts (see Lasting).
struct Failed
{
    QByteArray message;
    bool lasting = false;
};

// Runs a folder operation; how it failed, when it did.
std::optional<Failed> Failure(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const HostRefusal &e) {
        return Failed{QByteArray(e.what()), Lasting(e.code.value())};
    } catch (const IOException &e) {
        return Failed{QByteArray(e.what()), false};
    }
    return std::nullopt;
}

} // namespace

QFileInfo Server::NamedItem(const QByteArray &argument)
{
    const QByteArray path = argument.trimmed();
    QFileInfo item = path.isEmpty() ? QFileInfo() : FindFile(path, false);
    item.refresh();
    return item;
}

// A link that leads nowhere names no item to read, but it is a name in its
// folder all the same, which the client can remove or rename.
QFileInfo Server::NamedEntry(const QByteArray &folder, const QByteArray &path, QByteArray *walked)
{
    QFileInfo item = Resolve(folder, path, false, walked);
    if (IsNothing(item)) {
        item = Resolve(folder, path, true, walked);
        if (!item.isSymLink())
            return QFileInfo();
    }
    item.refresh();
    return item;
}

// The place holds no link on the way to it. At its end a link is a folder
// only where the link rules lead it to one, as the client reads it by the
// path; one that leads nowhere is a name of its own, whatever the host finds
// behind it.
bool Server::IsFolderPlace(const QFileInfo &place, const QByteArray &path)
{
    if (!place.isSymLink())
        return place.isDir();
    const QFileInfo item = FindFile(path, false);
    return !IsNothing(item) && item.isDir();
}

// Through a link that leads nowhere, the host still finds something behind
// the name, and whether it is there, a folder or a link is none of the
// client's business: a command that would change the item asks this before
// it looks at what the name leads to.
//
// A loop of links is such a link too: the host finds nothing behind it
// ("Too many levels of symbolic links"), and the client is told what it is
// told of any other link that leads nowhere, as STOR tells it.
bool Server::PlaceRefused(const QByteArray &path)
{
    const QFileInfo item = FindFile(path, true);
    if (IsNothing(item))
        return ThroughLinkLoop(path);
    return IsNothing(ChangeablePlace(item, false));
}

bool Server::ThroughLinkLoop(const QByteArray &path)
{
    bool linkLoop = false;
    Resolve(WorkingDirectory(), path, true, nullptr, &linkLoop);
    return linkLoop;
}

void Server::DoVerb_DELE(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite) {
        DoResponse(550, "Permission denied.");
        return;
    }
    const QByteArray path = argument.trimmed();
    QFileInfo item = path.isEmpty() ? QFileInfo() : FindFile(path, true);
    item.refresh();
    if (IsNothing(item)) {
        if (!path.isEmpty() && ThroughLinkLoop(path))
            DoResponse(550, "Permission denied.");
        else
            DoResponse(553, "Name not recognized.");
        return;
    }
    if (IsRoot(item)) {
        DoResponse(550, "The DELE command cannot be used on a directory.");
        return;
    }
    // Where the command would act is asked before anything of what the name
    // leads to: through a link that leads nowhere or out of the root, what
    // lies there is none of the client's business.
    const QFileInfo place = ChangeablePlace(item, false);
    if (IsNothing(place)) {
        DoResponse(550, "Permission denied.");
        return;
    }
    if (!place.isSymLink() && !place.exists()) {
        DoResponse(553, "Name not recognized.");
        return;
    }
    if (IsFolderPlace(place, path)) {
        DoResponse(550, "The DELE command cannot be used on a directory.");
        return;
    }
    if (const auto failure = Failure([&] { RemoveItem(place); })) {
        DoResponse(failure->lasting ? 550 : 451, "System error: " + failure->message);
        return;
    }
    DoResponse(250, "Delete successful.");
}

void Server::DoVerb_MKD(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite) {
        DoResponse(550, "Permission denied.");
        return;
    }
    const QByteArray path = argument.trimmed();
    if (HoldsForeignName(path)) {
        DoResponse(553);
        return;
    }
    QFileInfo item = FindFile(path, true);
    item.refresh();
    if (IsNothing(item)) {
        if (ThroughLinkLoop(path))
            DoResponse(550, "Permission denied.");
        else
            DoResponse(550, "Invalid directory name.");
        return;
    }
    // The root is there for every client, and is no place to make anything.
    if (IsRoot(item)) {
        DoResponse(550, "That directory already exists.");
        return;
    }
    // As for DELE: the place first, then what is there.
    QFileInfo place = ChangeablePlace(item, false);
    if (IsNothing(place)) {
        DoResponse(550, "Permission denied.");
        return;
    }
    // A link is an existing name too, also one that leads nowhere.
    if (place.exists() || place.isSymLink()) {
        if (IsFolderPlace(place, path)) {
            DoResponse(550, "That directory already exists.");
            return;
        }
        DoResponse(550, "A file with that name already exists.");
        return;
    }
    const auto failure = Failure([&] {
        CreateFolder(place);
        place.refresh();
    });
    if (failure) {
        DoResponse(failure->lasting ? 550 : 451, "Error creating directory: " + failure->message);
        return;
    }
    if (place.exists())
        DoResponse(257, "The directory was created.");
    else
        DoResponse(550, "The directory was NOT created.");
}

void Server::DoVerb_RMD(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite) {
        DoResponse(550, "Permission denied.");
        return;
    }
    const QByteArray path = argument.trimmed();
    // As for DELE: the place first, then what is there.
    if (PlaceRefused(path)) {
        DoResponse(550, "Permission denied.");
        return;
    }
    const QFileInfo item = NamedEntry(WorkingDirectory(), path);
    if (IsNothing(item)) {
        DoResponse(550, "Invalid directory name.");
        return;
    }
    // A link is not a folder of the root, even where it leads to one: RMD
    // would remove either the link or a folder kept elsewhere.
    if (item.isSymLink()) {
        DoResponse(550);
        return;
    }
    // Reached by a path that ends in a folder that has gone from the disk,
    // such as the working folder.
    if (!item.exists()) {
        DoResponse(550, "That directory does not exist.");
        return;
    }
    if (!item.isDir()) {
        DoResponse(550, "That is not a directory");
        return;
    }
    // The root (RMD /, RMD . there) stays: without it the account has nothing.
    const QFileInfo place = ChangeablePlace(item, false);
    if (IsNothing(place)) {
        DoResponse(550, "Permission denied.");
        return;
    }
    // Emptiness is asked of the folder itself: nothing is listed or sorted
    // for it. 5xx: the folder stays full until the client empties it, and a
    // client told to try later sends RMD again without end.
    if (!QDir(place.absoluteFilePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        DoResponse(550, "The directory is not empty.");
        return;
    }
    if (const auto failure = Failure([&] { RemoveItem(place); })) {
        DoResponse(failure->lasting ? 550 : 450, "Error deleting directory: " + failure->message);
        return;
    }
    DoResponse(250, "The directory was deleted successfully.");
}

void Server::DoVerb_RNF(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite) {
        DoResponse(550, "Permission denied.");
        return;
    }
    if (argument.trimmed().isEmpty()) {
        DoResponse(501, "You must specify a file or directory.");
        return;
    }
    // A failed RNFR also drops the rename that was pending.
    RNF.clear();
    // As for DELE: the place first, then what is there.
    if (PlaceRefused(argument)) {
        DoResponse(550, "Permission denied.");
        return;
    }
    QByteArray walked;
    const QFileInfo item = NamedEntry(WorkingDirectory(), argument, &walked);
    if (IsNothing(item)) {
        DoResponse(550, "No such file or directory exists.");
        return;
    }
    if (IsNothing(ChangeablePlace(item, false))) {
        DoResponse(550, "Permission denied.");
        return;
    }
    RNF = walked;
    DoResponse(350, "The rename operation is pending. Proceed by sending the new name.");
}

void Server::DoVerb_RNTO(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite) {
        DoResponse(550, "Permission denied.");
        return;
    }
    if (RNF.isEmpty()) {
        DoResponse(503, "You must use RNFR before RNTO.");
        return;
    }
    const QByteArray path = argument.trimmed();
    if (path.isEmpty()) {
        DoResponse(553, "You must provide a new name with RNTO.");
        return;
    }
    if (HoldsForeignName(path)) {
        DoResponse(553);
        return;
    }
    RNT = FindFile(path, true);
    if (IsNothing(RNT)) {
        DoResponse(501, "You must specify a new name.");
        return;
    }
    RNT = ChangeablePlace(RNT, false);
    if (IsNothing(RNT)) {
        DoResponse(550, "Permission denied.");
        return;
    }
    // The source is found and checked again here, in the turn that moves it:
    // since RNFR another session may have renamed a folder or a link on its
    // path, so that the same names now lead outside the root. A source that
    // is gone fails as the move would.
    const QFileInfo named = NamedEntry(RNF, QByteArray());
    if (IsNothing(named)) {
        RNF.clear();
        RNT = QFileInfo();
        DoResponse(550, "System error: " + QByteArray::fromStdString(
                            std::make_error_code(std::errc::no_such_file_or_directory).message()));
        return;
    }
    const QFileInfo from = ChangeablePlace(named, false);
    if (IsNothing(from)) {
        DoResponse(550, "Permission denied.");
        return;
    }
    if (RNT.absolutePath() != from.absolutePath() && (IsRelativeLink(from) || HoldsClimbingLink(from))) {
        DoResponse(550, "Permission denied.");
        return;
    }
    // Whatever the move's outcome, the rename is over.
    const auto failure = Failure([&] { MoveItem(from, RNT); });
    RNF.clear();
    RNT = QFileInfo();
    if (failure) {
        DoResponse(failure->lasting ? 550 : 451, "System error: " + failure->message);
        return;
    }
    DoResponse(250, "Rename successful.");
}

// A name that is not there, or is a folder, stays so however often the
// client asks: 5xx, so that it stops rather than retries. True when refused.
bool Server::RefusedAsFile(const QFileInfo &item)
{
    if (IsNothing(item)) {
        DoResponse(550, "Name not recognized.");
        return true;
    }
    if (item.isDir()) {
        DoResponse(550, "That's a directory.");
        return true;
    }
    return false;
}

void Server::DoVerb_MDTM(const QByteArray &, const QByteArray &argument)
{
    const QFileInfo item = NamedItem(argument);
    if (RefusedAsFile(item))
        return;
    // The host's own time, as listings show it: the platform's file times
    // overflow for times far from today.
    DoResponse(213, MachineTime(FactsOf(item).modified));
}

// The length comes from the open file, not from reading it: a file larger
// than memory has a size too.
void Server::DoVerb_SIZE(const QByteArray &, const QByteArray &argument)
{
    const QFileInfo item = NamedItem(argument);
    if (RefusedAsFile(item))
        return;
    // Opening a named pipe would wait for a writer and stop the whole server.
    if (!item.isFile()) {
        DoResponse(550, "Error accessing file: Not a regular file");
        return;
    }
    QFile file(item.absoluteFilePath());
    if (const int error = OpenHostFile(file, O_RDONLY)) {
        DoResponse(RefusalCode(error, 451), "Error accessing file: " + HostReason(error));
        return;
    }
    const qint64 size = file.size();
    file.close();
    DoResponse(213, QByteArray::number(size));
}

} // namespace FTP
