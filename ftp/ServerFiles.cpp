#include "ftp/Server.h"

#include "ftp/Module.h"
#include "platform/Errors.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

namespace FTP {

// DELE, MKD, RMD, RNFR, RNTO, MDTM and SIZE.
//
// The folder operations raise IOException with the host's own message, which
// the handlers put after their fixed prefixes.

namespace {

namespace fs = std::filesystem;

fs::path HostPath(const QFileInfo &item)
{
    return fs::path(QFile::encodeName(item.absoluteFilePath()).toStdString());
}

void ThrowOn(const std::error_code &error)
{
    if (error)
        throw IOException(error.message());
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
        throw IOException(std::make_error_code(std::errc::file_exists).message());
    fs::rename(HostPath(from), target, error);
    ThrowOn(error);
}

bool IsNothing(const QFileInfo &item)
{
    return item.filePath().isEmpty();
}

// Runs a folder operation; the host's message when it fails.
std::optional<QByteArray> Failure(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const IOException &e) {
        return QByteArray(e.what());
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

void Server::DoVerb_DELE(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite)
        return DoResponse(550, "Permission denied.");
    const QFileInfo item = NamedItem(argument);
    if (IsNothing(item))
        return DoResponse(553, "Name not recognized.");
    if (item.isDir())
        return DoResponse(550, "The DELE command cannot be used on a directory.");
    if (const auto failure = Failure([&] { RemoveItem(item); }))
        return DoResponse(451, "System error: " + *failure);
    DoResponse(250, "Delete successful.");
}

void Server::DoVerb_MKD(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite)
        return DoResponse(550, "Permission denied.");
    QFileInfo item = FindFile(argument.trimmed(), true);
    item.refresh();
    if (IsNothing(item))
        return DoResponse(550, "Invalid directory name.");
    if (item.exists()) {
        if (item.isDir())
            return DoResponse(550, "That directory already exists.");
        return DoResponse(550, "A file with that name already exists.");
    }
    const auto failure = Failure([&] {
        CreateFolder(item);
        item.refresh();
    });
    if (failure)
        return DoResponse(550, "Error creating directory: " + *failure);
    if (item.exists())
        DoResponse(257, "The directory was created.");
    else
        DoResponse(550, "The directory was NOT created.");
}

void Server::DoVerb_RMD(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite)
        return DoResponse(550, "Permission denied.");
    QFileInfo item = FindFile(argument.trimmed(), false);
    item.refresh();
    if (IsNothing(item))
        return DoResponse(550, "Invalid directory name.");
    // Reached by a path that ends in a folder that has gone from the disk,
    // such as the working folder.
    if (!item.exists())
        return DoResponse(550, "That directory does not exist.");
    // A file counts as one item, so RMD never deletes a file. Emptiness is
    // asked of the folder itself: nothing is listed or sorted for it.
    if (!item.isDir()
        || !QDir(item.absoluteFilePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        return DoResponse(450, "The directory is not empty.");
    if (const auto failure = Failure([&] { RemoveItem(item); }))
        return DoResponse(450, "Error deleting directory: " + *failure);
    DoResponse(250, "The directory was deleted successfully.");
}

void Server::DoVerb_RNF(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite)
        return DoResponse(550, "Permission denied.");
    if (argument.trimmed().isEmpty())
        return DoResponse(501, "You must specify a file or directory.");
    // A failed RNFR also drops the rename that was pending.
    RNF = FindFile(argument, false);
    if (IsNothing(RNF))
        return DoResponse(550, "No such file or directory exists.");
    DoResponse(350, "The rename operation is pending. Proceed by sending the new name.");
}

void Server::DoVerb_RNTO(const QByteArray &, const QByteArray &argument)
{
    if (!AllowWrite)
        return DoResponse(550, "Permission denied.");
    if (IsNothing(RNF))
        return DoResponse(503, "You must use RNFR before RNTO.");
    const QByteArray path = argument.trimmed();
    if (path.isEmpty())
        return DoResponse(553, "You must provide a new name with RNTO.");
    RNT = FindFile(path, true);
    if (IsNothing(RNT))
        return DoResponse(501, "You must specify a new name.");
    // Whatever the move's outcome, the rename is over.
    const auto failure = Failure([&] { MoveItem(RNF, RNT); });
    RNF = QFileInfo();
    RNT = QFileInfo();
    if (failure)
        return DoResponse(451, "System error: " + *failure);
    DoResponse(250, "Rename successful.");
}

void Server::DoVerb_MDTM(const QByteArray &, const QByteArray &argument)
{
    const QFileInfo item = NamedItem(argument);
    if (IsNothing(item))
        return DoResponse(550, "Name not recognized.");
    if (item.isDir())
        return DoResponse(550, "That's a directory.");
    DoResponse(213, TimeStamp(item.lastModified()));
}

// The length comes from the open file, not from reading it: a file larger
// than memory has a size too.
void Server::DoVerb_SIZE(const QByteArray &, const QByteArray &argument)
{
    const QFileInfo item = NamedItem(argument);
    if (IsNothing(item))
        return DoResponse(550, "Name not recognized.");
    if (item.isDir())
        return DoResponse(550, "That's a directory.");
    // Opening a named pipe would wait for a writer and stop the whole server.
    if (!item.isFile())
        return DoResponse(550, "Error accessing file: Not a regular file");
    QFile file(item.absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return DoResponse(550, "Error accessing file: " + file.errorString().toUtf8());
    const qint64 size = file.size();
    file.close();
    DoResponse(213, QByteArray::number(size));
}

} // namespace FTP
