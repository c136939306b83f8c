#include "ftp/Server.h"

#include "ftp/LinkWalk.h"
#include "ftp/Module.h"
#include "ftp/NameTrail.h"
#include "ftp/ServerHelpers.h"
#include "platform/Errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <filesystem>
#include <optional>
#include <system_error>

namespace FTP {

// The root and working folders, client paths, CWD, CDUP and PWD.
//
// This file is the one place where a client path becomes a host item. An
// item is named by the path the client walked: the root's path followed by
// the client's names, with no "..", no doubled or trailing separator, and
// every link kept under its own name. The host follows a link when the item
// is read, so an operator may share a folder kept elsewhere, as long as every
// link on the way keeps the rules of LinkWalk.h; a command that changes the
// disk first asks ChangeablePlace where on the host it would act, and that
// place must lie inside the root. Both are asked again by every command, in
// the turn that acts: another session may rename folders and links between
// two commands.

namespace {

namespace fs = std::filesystem;

QFileInfo CleanItem(const QString &path)
{
    return QFileInfo(QDir::cleanPath(path));
}

// The parent folder; nothing at the top of the volume.
QFileInfo ParentOf(const QFileInfo &item)
{
    const QString path = QDir::cleanPath(item.absoluteFilePath());
    const QString parent = QDir::cleanPath(item.absolutePath());
    if (path.isEmpty() || parent == path)
        return QFileInfo();
    return QFileInfo(parent);
}

// True when the path is the folder's path or lies below it, compared on whole
// names: a sibling "/srv/ftp2" does not lie inside "/srv/ftp".
bool IsAtOrBelow(const QString &path, const QString &folder)
{
    if (path.compare(folder, PathCase()) == 0)
        return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix, PathCase());
}

// The root's host path with every link resolved, where walks begin: the
// links an operator put above the root are the operator's business.
std::optional<fs::path> PlaceOfRoot(const QFileInfo &root)
{
    std::error_code error;
    fs::path place = fs::canonical(HostPath(root.absoluteFilePath()), error);
    return error ? std::nullopt : std::optional<fs::path>(std::move(place));
}

// The names of an item below the root, as Resolve put them after the root's
// path; nothing for an item that does not lie there.
std::optional<fs::path> NamesBelow(const QFileInfo &item, const QFileInfo &root)
{
    const QString rootPath = root.absoluteFilePath();
    const QString path = item.absoluteFilePath();
    if (!IsAtOrBelow(path, rootPath))
        return std::nullopt;
    const QString below = path.mid(rootPath.size());
    return HostPath(below.startsWith(QLatin1Char('/')) ? below.mid(1) : below);
}

} // namespace

QFileInfo Server::RootDirectory()
{
    if (mRootDirectory.filePath().isEmpty())
        mRootDirectory = CleanItem(QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
    return mRootDirectory;
}

void Server::SetRootDirectory(const QFileInfo &folder)
{
    // Stored clean, so that every item below it carries the root's path text
    // exactly.
    mRootDirectory = folder.filePath().isEmpty() ? QFileInfo() : CleanItem(folder.absoluteFilePath());
    mWorkingDirectory = mRootDirectory.filePath().isEmpty() ? QByteArray() : QByteArray("/");
}

QByteArray Server::WorkingDirectory()
{
    return mWorkingDirectory.isEmpty() ? QByteArray("/") : mWorkingDirectory;
}

// A path that names nothing leaves the client at the root.
void Server::SetWorkingDirectory(const QByteArray &path)
{
    QByteArray walked;
    const QFileInfo item = Resolve(WorkingDirectory(), path, false, &walked);
    mWorkingDirectory = item.filePath().isEmpty() ? QByteArray("/") : walked;
}

QFileInfo Server::FindFile(const QByteArray &path, bool allowMissing)
{
    return Resolve(WorkingDirectory(), path, allowMissing, nullptr);
}

// Resolves a client path inside the root. Absolute paths start at the root,
// others at the given folder (a client path as walked). Every segment is a
// name as the client sent it: no client sends escapes on the wire, so a "%"
// is a character of the name like any other, and "x%41" never names "xA".
// Empty segments and "." are skipped; ".." goes back one name of the
// client's path and never above the root, so the host never sees a "..".
// With allowMissing false every named item on the way must exist, and the
// item must be reached through links that keep the link rules. Any failure
// gives nothing.
QFileInfo Server::Resolve(const QByteArray &folder, const QByteArray &path, bool allowMissing, QByteArray *clientPath,
                          bool *linkLoop)
{
    try {
        const QFileInfo root = RootDirectory();
        NameTrail trail(root.absoluteFilePath());
        // Nothing for a name that is not a plain name or that the host
        // cannot hold, or for a loop of links (then linkLoop becomes true).
        const auto enter = [&trail, linkLoop](const QByteArray &name) {
            const NameTrail::Step step = trail.Enter(name);
            if (step == NameTrail::Step::LinkLoop && linkLoop)
                *linkLoop = true;
            return step == NameTrail::Step::Entered;
        };
        if (!path.startsWith('/')) {
            QByteArrayList names = folder.split('/');
            names.removeAll(QByteArray());
            const NameTrail::Step step = trail.EnterAll(names);
            if (step == NameTrail::Step::LinkLoop && linkLoop)
                *linkLoop = true;
            if (step != NameTrail::Step::Entered)
                return QFileInfo();
        }
        for (const QByteArray &name : path.split('/')) {
            if (name.isEmpty())
                continue;
            const QByteArray test = name.trimmed();
            if (test == "..") {
                if (!trail.Leave())
                    return QFileInfo();
                continue;
            }
            if (test == "." || test.isEmpty())
                continue;
            if (!enter(name) || (!allowMissing && !trail.Exists()))
                return QFileInfo();
        }
        const QByteArray names = trail.Names().join('/');
        // The host would follow every link on the way when the item is read:
        // one that breaks the link rules leads nowhere. A name that is to be
        // made is left to ChangeablePlace, which walks the same way. Below a
        // root that has gone there is nothing to walk.
        if (!allowMissing) {
            const std::optional<fs::path> rootPlace = PlaceOfRoot(root);
            fs::path place;
            if (rootPlace && WalkLinks(*rootPlace, names.toStdString(), true, place) == WalkEnd::Refused)
                return QFileInfo();
        }
        if (clientPath)
            *clientPath = '/' + names;
        return trail.Depth() == 0 ? root : CleanItem(trail.Path());
    } catch (...) {
        return QFileInfo();
    }
}

bool Server::HoldsForeignName(const QByteArray &path)
{
    for (const QByteArray &segment : path.split('/')) {
        if (!HostHoldsName(segment))
            return true;
    }
    return false;
}

QFileInfo Server::ChangeablePlace(const QFileInfo &item, bool throughLink)
{
    if (item.filePath().isEmpty())
        return QFileInfo();
    const std::optional<fs::path> root = PlaceOfRoot(RootDirectory());
    const std::optional<fs::path> names = NamesBelow(item, RootDirectory());
    fs::path place;
    if (!root || !names || WalkLinks(*root, *names, throughLink, place) == WalkEnd::Refused)
        return QFileInfo();
    const QByteArray bytes = QByteArray::fromStdString(place.native());
    const QString path = QFile::decodeName(bytes);
    const QString rootPath = QFile::decodeName(QByteArray::fromStdString(root->native()));
    // The root itself is not the client's to change either: removing or
    // renaming it changes the folder that holds it.
    if (QFile::encodeName(path) != bytes || !IsAtOrBelow(path, rootPath) || path.compare(rootPath, PathCase()) == 0)
        return QFileInfo();
    return QFileInfo(path);
}

// Items FindFile gives carry the root's path and the client's names, so the
// root is known by its path text.
bool Server::IsRoot(const QFileInfo &item)
{
    return !IsNothing(item)
        && CleanItem(item.absoluteFilePath()).absoluteFilePath() == RootDirectory().absoluteFilePath();
}

// The item's path below the stored root, without a leading "/"; an item
// outside the root gives its names from the top of the volume down.
QByteArray Server::FindPath(const QFileInfo &item)
{
    const QString rootPath = NativePathOf(mRootDirectory);
    QList<QByteArray> names;
    QFileInfo current = CleanItem(item.absoluteFilePath());
    while (NativePathOf(current).compare(rootPath, PathCase()) != 0) {
        names.prepend(QFile::encodeName(current.fileName()));
        current = ParentOf(current);
        if (current.filePath().isEmpty())
            break;
    }
    return names.join('/');
}

void Server::DoVerb_CWD(const QByteArray &, const QByteArray &argument)
{
    QByteArray walked;
    const QFileInfo item = Resolve(WorkingDirectory(), argument, false, &walked);
    if (item.filePath().isEmpty()) {
        DoResponse(553, "Name not recognized.");
        return;
    }
    if (!item.isDir()) {
        DoResponse(553, "That is not a directory");
        return;
    }
    // A folder the server may not search would take every later command
    // there to a name that cannot be reached.
    if (!item.isExecutable()) {
        DoResponse(550, "Permission denied.");
        return;
    }
    mWorkingDirectory = walked;
    DoResponse(250);
}

// One name up the client's path: from a folder reached through a link, that
// is the folder holding the link, never the host's parent of its target.
void Server::DoVerb_CDUP(const QByteArray &, const QByteArray &)
{
    if (mWorkingDirectory.isEmpty())
        throw NilObjectException();
    if (mWorkingDirectory == "/") {
        DoResponse(550);
        return;
    }
    mWorkingDirectory.truncate(qMax<qsizetype>(mWorkingDirectory.lastIndexOf('/'), 1));
    DoResponse(250);
}

// The working folder is kept as the client's path it walked, already clean.
void Server::DoVerb_PWD(const QByteArray &, const QByteArray &)
{
    DoResponse(257, '"' + WorkingDirectory() + '"');
}

} // namespace FTP
