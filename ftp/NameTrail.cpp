#include "ftp/NameTrail.h"

#include "ftp/LinkWalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FTP {

namespace {

// One name inside a folder must not be able to name anything but a child of
// that folder. A client may put a "\" or a NUL inside a segment to smuggle a
// separator or a string end past the segment split, and a lone CR or LF to
// smuggle a line end into the replies that echo a path (PWD, listings).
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

// Whether a link's chain of targets is longer than the host follows: a loop.
// Read by path, as the host reads each target; only links pay for it.
bool ChainTooLong(const QString &path)
{
    QFileInfo hop(path);
    for (int hops = 0; hop.isSymLink(); ++hops) {
        if (hops == kMaxLinkHops)
            return true;
        hop = QFileInfo(QDir::cleanPath(hop.symLinkTarget()));
    }
    return false;
}

} // namespace

bool HostHoldsName(const QByteArray &name)
{
    return QFile::encodeName(QFile::decodeName(name)) == name;
}

NameTrail::NameTrail(const QString &rootPath) : mRootPath(rootPath), mPath(rootPath)
{
    mBytes = QFile::encodeName(rootPath).size();
    mCurrent = ::open(QFile::encodeName(rootPath).constData(), O_PATH | O_CLOEXEC);
}

NameTrail::~NameTrail()
{
    SetCurrent(-1);
    for (const Level &level : mLevels) {
        if (level.kept >= 0)
            ::close(level.kept);
    }
}

void NameTrail::SetCurrent(int fd)
{
    if (mCurrent >= 0)
        ::close(mCurrent);
    mCurrent = fd;
}

int NameTrail::Current()
{
    if (mCurrent == kUnknown)
        mCurrent = Reopen();
    return mCurrent;
}

// The item the names lead to, found again from the root.
int NameTrail::Reopen() const
{
    int fd = ::open(QFile::encodeName(mRootPath).constData(), O_PATH | O_CLOEXEC);
    for (qsizetype i = 0; i < mNames.size() && fd >= 0; ++i) {
        const int next = mLevels[i].bytes < PATH_MAX ? ::openat(fd, mNames[i].constData(), O_PATH | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    return fd;
}

NameTrail::Step NameTrail::Enter(const QByteArray &name)
{
    if (!IsPlainName(name) || !HostHoldsName(name))
        return Step::Refused;
    const bool slash = !mPath.endsWith(QLatin1Char('/'));
    Level level;
    level.pathSize = mPath.size();
    level.bytes = mBytes + (slash ? 1 : 0) + name.size();
    const int folder = Current();
    // The host refuses a path of PATH_MAX bytes or more: nothing is there
    // by that path, as every later look by path would find.
    const bool reachable = folder >= 0 && level.bytes < PATH_MAX;
    struct stat status;
    const bool found = reachable && ::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    const bool isLink = found && S_ISLNK(status.st_mode);
    const QString path = mPath + (slash ? QStringLiteral("/") : QString()) + QFile::decodeName(name);
    if (isLink && ChainTooLong(path))
        return Step::LinkLoop;
    const int next = reachable ? ::openat(folder, name.constData(), O_PATH | O_CLOEXEC) : -1;
    // A plain folder's ".." is the folder before it; anything else keeps
    // the folder before it open, for a ".." after it.
    if (found && S_ISDIR(status.st_mode) && next >= 0) {
        SetCurrent(next);
    } else {
        // Below a name that is not there, nothing is there either: only a
        // folder that is there is worth keeping.
        level.kept = folder;
        mCurrent = next;
        if (folder >= 0)
            mKeptLevels.push_back(mLevels.size());
    }
    mLevels.push_back(level);
    mNames.append(name);
    mPath = path;
    mBytes = level.bytes;
    BoundKept();
    return Step::Entered;
}

NameTrail::Step NameTrail::EnterAll(const QByteArrayList &names)
{
    QByteArray relative;
    for (const QByteArray &name : names) {
        if (!IsPlainName(name) || !HostHoldsName(name)) {
            relative.clear();
            break;
        }
        if (!relative.isEmpty())
            relative += '/';
        relative += name;
    }
    const bool slash = !mPath.endsWith(QLatin1Char('/'));
    const int folder = names.size() > 1 && !relative.isEmpty() ? Current() : -1;
    const int reached = folder >= 0 && mBytes + (slash ? 1 : 0) + relative.size() < PATH_MAX
        ? OpenPlainFolders(folder, relative.constData())
        : -1;
    if (reached < 0) {
        for (const QByteArray &name : names) {
            const Step step = Enter(name);
            if (step != Step::Entered)
                return step;
        }
        return Step::Entered;
    }
    // Every name a folder and no link: as Enter would have left each.
    SetCurrent(reached);
    for (const QByteArray &name : names) {
        Level level;
        level.pathSize = mPath.size();
        level.bytes = mBytes + (mPath.endsWith(QLatin1Char('/')) ? 0 : 1) + name.size();
        mPath += (mPath.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + QFile::decodeName(name);
        mBytes = level.bytes;
        mLevels.push_back(level);
        mNames.append(name);
    }
    return Step::Entered;
}

// A walk through a link to "." again and again keeps a descriptor at each:
// only the last few are held, and the others found again from the root.
void NameTrail::BoundKept()
{
    while (static_cast<qsizetype>(mKeptLevels.size()) > kMaxKept) {
        Level &oldest = mLevels[mKeptLevels.front()];
        if (oldest.kept >= 0)
            ::close(oldest.kept);
        oldest.kept = -1;
        oldest.dropped = true;
        mKeptLevels.erase(mKeptLevels.begin());
    }
}

bool NameTrail::Leave()
{
    if (mLevels.empty())
        return false;
    const Level level = mLevels.back();
    const qsizetype index = static_cast<qsizetype>(mLevels.size()) - 1;
    mLevels.pop_back();
    mNames.removeLast();
    mPath.truncate(level.pathSize);
    mBytes = index == 0 ? QFile::encodeName(mRootPath).size() : mLevels.back().bytes;
    if (!mKeptLevels.empty() && mKeptLevels.back() == index)
        mKeptLevels.pop_back();
    if (level.kept >= 0) {
        SetCurrent(level.kept);
    } else if (level.dropped) {
        SetCurrent(-1);
        mCurrent = kUnknown;
    } else {
        // The name was a plain folder, held open: the host's parent of it is
        // the folder before it.
        const int item = Current();
        SetCurrent(item >= 0 ? ::openat(item, "..", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    }
    return true;
}

bool NameTrail::Exists()
{
    return Current() >= 0;
}

} // namespace FTP
