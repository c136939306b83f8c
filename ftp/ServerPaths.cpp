#include "ftp/Server.h"

#include "ftp/Module.h"
#include "platform/Errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace FTP {

// The root and working folders, client paths, CWD, CDUP and PWD.
//
// This file is the one place where a client path becomes a host item. Every
// item it makes carries a clean absolute path (no "..", no doubled or
// trailing separator), so that the containment tests below, which compare
// path texts, see the same text for a folder however it was reached.

namespace {

// A chain of links longer than this is a loop.
constexpr int kMaxLinkHops = 40;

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

// One name inside a folder must not be able to name anything but a child of
// that folder. A client may send %2F, %5C or %00 inside a segment to smuggle a
// separator or a string end past the segment split, and %0D%0A to smuggle a
// line end into the replies that echo a path (PWD, listings).
bool IsPlainName(const QByteArray &name)
{
    if (name.isEmpty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0' || c == '\r' || c == '\n')
            return false;
    }
    return true;
}

// The child of a folder by name, whether or not it exists. Links are followed
// to the item they point to: they are the operator's own. Nothing for a name
// that is not a plain name, or for a loop of links.
QFileInfo ChildOf(const QFileInfo &folder, const QByteArray &name)
{
    if (folder.filePath().isEmpty() || !IsPlainName(name))
        return QFileInfo();
    QFileInfo child = CleanItem(QDir::cleanPath(folder.absoluteFilePath()) + QLatin1Char('/') + QFile::decodeName(name));
    for (int hops = 0; child.isSymLink(); ++hops) {
        if (hops == kMaxLinkHops)
            return QFileInfo();
        child = CleanItem(child.symLinkTarget());
    }
    return child;
}

// True when the path is the folder's path or lies below it, compared on whole
// names: a sibling "/srv/ftp2" does not lie inside "/srv/ftp".
bool IsAtOrBelow(const QString &path, const QString &folder)
{
    if (path == folder)
        return true;
    const QString prefix = folder.endsWith(QDir::separator()) ? folder : folder + QDir::separator();
    return path.startsWith(prefix);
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
    // Stored clean, so that the root's path text equals the text of the
    // root reached as the parent of one of its children.
    mRootDirectory = folder.filePath().isEmpty() ? QFileInfo() : CleanItem(folder.absoluteFilePath());
    mWorkingDirectory = mRootDirectory;
}

// The working folder as "/" followed by its host path below the root: on this
// host a folder two levels down reads "//a/b"; PWD cleans it for the client.
QByteArray Server::WorkingDirectory()
{
    if (mWorkingDirectory.filePath().isEmpty())
        return "/";
    const QFileInfo root = RootDirectory();
    if (root.filePath().isEmpty())
        return "/";
    const QString rootPath = NativePathOf(root);
    const QString path = NativePathOf(mWorkingDirectory);
    if (!IsAtOrBelow(path, rootPath))
        return QFile::encodeName(path);
    return "/" + QFile::encodeName(path.mid(rootPath.size()));
}

void Server::SetWorkingDirectory(const QByteArray &path)
{
    QFileInfo item = FindFile(path, false);
    if (item.filePath().isEmpty())
        item = RootDirectory();
    mWorkingDirectory = IsInsideFolder(item, RootDirectory()) ? item : mRootDirectory;
}

// Resolves a client path inside the root. Absolute paths start at the root,
// others at the working folder. Segments are percent-decoded one by one,
// empty ones and "." skipped; ".." never leaves the root. With allowMissing
// false every named item on the way must exist. Any failure gives nothing.
QFileInfo Server::FindFile(const QByteArray &path, bool allowMissing)
{
    try {
        QFileInfo item = RootDirectory();
        if (!path.startsWith('/')) {
            // The working folder's fields come from its host path below the
            // root; each one is a plain name, never a way up.
            const QList<QByteArray> fields = WorkingDirectory().split('/');
            for (const QByteArray &field : fields) {
                if (field.isEmpty())
                    continue;
                item = ChildOf(item, field);
                if (item.filePath().isEmpty())
                    return QFileInfo();
            }
        }
        const QString rootPath = NativePathOf(RootDirectory());
        const QList<QByteArray> segments = path.split('/');
        for (const QByteArray &segment : segments) {
            const QByteArray name = QByteArray::fromPercentEncoding(segment);
            if (name.isEmpty())
                continue;
            const QByteArray test = name.trimmed();
            if (test == "..") {
                const QFileInfo parent = ParentOf(item);
                if (parent.filePath().isEmpty() || !IsAtOrBelow(NativePathOf(parent), rootPath))
                    return QFileInfo();
                item = parent;
                continue;
            }
            if (test == "." || test.isEmpty())
                continue;
            item = ChildOf(item, name);
            if (item.filePath().isEmpty() || (!allowMissing && !item.exists()))
                return QFileInfo();
        }
        return item;
    } catch (...) {
        return QFileInfo();
    }
}

// The item's path below the stored root, without a leading "/"; an item
// outside the root gives its names from the top of the volume down.
QByteArray Server::FindPath(const QFileInfo &item)
{
    const QString rootPath = NativePathOf(mRootDirectory);
    QList<QByteArray> names;
    QFileInfo current = CleanItem(item.absoluteFilePath());
    while (NativePathOf(current).compare(rootPath, Qt::CaseInsensitive) != 0) {
        names.prepend(QFile::encodeName(current.fileName()));
        current = ParentOf(current);
        if (current.filePath().isEmpty())
            break;
    }
    return names.join('/');
}

void Server::DoVerb_CWD(const QByteArray &, const QByteArray &argument)
{
    const QFileInfo item = FindFile(argument, false);
    if (item.filePath().isEmpty())
        return DoResponse(553, "Name not recognized.");
    if (!item.isDir())
        return DoResponse(553, "That is not a directory");
    mWorkingDirectory = item;
    DoResponse(250);
}

void Server::DoVerb_CDUP(const QByteArray &, const QByteArray &)
{
    const QFileInfo root = RootDirectory();
    const QString rootPath = NativePathOf(root);
    const QFileInfo parent = ParentOf(mWorkingDirectory);
    const QString parentPath = NativePathOf(parent); // nothing above: the dispatcher's 500
    // Compared with regard to case: on this host /srv/FTP is not /srv/ftp.
    if (parentPath == rootPath || IsInsideFolder(parent, root)) {
        mWorkingDirectory = parent;
        return DoResponse(250);
    }
    DoResponse(550);
}

// The client's view of the working folder: host separators become "/", the
// doubled "/" after the root and a trailing separator go.
void Server::DoVerb_PWD(const QByteArray &, const QByteArray &)
{
    QByteArray t = WorkingDirectory();
    if (t.endsWith('\\'))
        t.chop(1);
    else if (t.endsWith('/') && t.size() > 1)
        t.chop(1);
    while (t.contains("//"))
        t.replace("//", "/");
    t.replace('\\', '/');
    DoResponse(257, '"' + t + '"');
}

} // namespace FTP
