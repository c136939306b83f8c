#include "ftp/LinkWalk.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FTP {

namespace fs = std::filesystem;

namespace {

bool IsName(const fs::path &part)
{
    return !part.empty() && part != "." && part != ".." && part != part.root_path();
}

// Puts the parts of a path in front of the names still to walk (the stack's
// end is its front); "." and empty parts are no step.
void PushFront(std::vector<fs::path> &pending, const fs::path &path)
{
    std::vector<fs::path> parts;
    for (const fs::path &part : path) {
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// A descriptor the walk opened, closed when the walk moves on.
class Descriptor
{
public:
    Descriptor() = default;
    ~Descriptor() { Reset(-1); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    void Reset(int fd)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }

private:
    int mFd = -1;
};

// The target of the link `name` in the open folder; empty when it cannot be
// read.
fs::path LinkTarget(int folder, const fs::path &name)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= target.size())
        return fs::path();
    target.resize(static_cast<std::size_t>(size));
    return fs::path(std::move(target));
}

} // namespace

int OpenPlainFolders(int folder, const char *relative)
{
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, relative, &how, sizeof how));
}

bool ClimbsAfterName(const fs::path &target)
{
    bool named = false;
    for (const fs::path &part : target) {
        if (part == "..") {
            if (named)
                return true;
        } else if (IsName(part)) {
            named = true;
        }
    }
    return false;
}

WalkEnd WalkLinks(const fs::path &folder, const fs::path &names, bool followLast, fs::path &place)
{
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const WalkEnd end = WalkLinksAt(fd, folder, names, followLast, place);
    if (fd >= 0)
        ::close(fd);
    return end;
}

WalkEnd WalkLinksAt(int folderFd, const fs::path &folder, const fs::path &names, bool followLast, fs::path &place,
                    int *placeFd)
{
    std::string text;
    const WalkEnd end = WalkLinksText(folderFd, folder.native(), names, followLast, text, placeFd);
    place = fs::path(std::move(text));
    return end;
}

WalkEnd WalkLinksText(int folderFd, const std::string &folder, const fs::path &names, bool followLast,
                      std::string &place, int *placeFd)
{
    if (placeFd)
        *placeFd = -1;
    std::vector<fs::path> pending;
    PushFront(pending, names);
    // The place as text, a name appended at a time: a path object of
    // thousands of names would be copied name by name at every step.
    std::string at = folder;
    Descriptor own;
    int fd = folderFd;
    int hops = 0;
    const auto moveTo = [&own, &fd](int next) {
        own.Reset(next);
        fd = next;
    };
    // The names up to the last one are most often plain folders: tried in
    // one call first. Where that fails, the walk goes name by name.
    std::size_t plain = 0;
    while (plain < pending.size() && IsName(pending[pending.size() - 1 - plain]))
        ++plain;
    if (plain == pending.size() && plain > 0)
        --plain;
    if (plain >= 2 && fd >= 0) {
        std::string relative;
        for (std::size_t i = 0; i < plain; ++i) {
            if (i > 0)
                relative += '/';
            relative += pending[pending.size() - 1 - i].native();
        }
        const std::string reached = (at.empty() || at.back() != '/' ? at + '/' : at) + relative;
        const int opened = reached.size() < PATH_MAX ? OpenPlainFolders(fd, relative.c_str()) : -1;
        if (opened >= 0) {
            moveTo(opened);
            at = reached;
            pending.resize(pending.size() - plain);
        }
    }
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part == "..") {
            // at holds no link, so its parent is the host's.
            const std::string::size_type slash = at.find_last_of('/');
            at = slash == 0 || slash == std::string::npos ? std::string("/") : at.substr(0, slash);
            moveTo(fd >= 0 ? ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        if (part == part.root_path()) {
            // "//" is the top folder too; its text must not stay in the place,
            // or it would not compare equal to "/" wherever places are
            // compared as text.
            at = "/";
            moveTo(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        std::string next = at;
        if (next.empty() || next.back() != '/')
            next += '/';
        next += part.native();
        // A folder on the way that could not be opened (no descriptor to
        // spare, or it changed under the walk) hides what lies below it: the
        // names left may pass through a link out of the root, which the
        // host would follow by path where the walk saw nothing. Only a name
        // the walk looked at and found missing counts as missing.
        if (fd < 0)
            return WalkEnd::Refused;
        struct stat status;
        // A path the host would refuse as too long is not there for the walk
        // either, as it is for every later look by that path.
        bool found = false;
        if (next.size() < PATH_MAX) {
            found = ::fstatat(fd, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
            if (!found && errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ENAMETOOLONG)
                return WalkEnd::Refused;
        }
        const bool isLink = found && S_ISLNK(status.st_mode);
        const bool isFolder = found && S_ISDIR(status.st_mode);
        if (!found || (!pending.empty() && !isFolder && !isLink)) {
            fs::path missing(std::move(next));
            for (auto it = pending.rbegin(); it != pending.rend(); ++it)
                missing /= *it;
            place = missing.lexically_normal().native();
            return WalkEnd::Missing;
        }
        if (isLink && (followLast || !pending.empty())) {
            if (++hops > kMaxLinkHops)
                return WalkEnd::Refused;
            const fs::path target = LinkTarget(fd, part);
            if (target.empty() || ClimbsAfterName(target))
                return WalkEnd::Refused;
            // A relative target leads on from the folder holding the link.
            PushFront(pending, target);
            continue;
        }
        at = std::move(next);
        if (isFolder && (placeFd || !pending.empty()))
            moveTo(::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        else
            moveTo(-1);
    }
    place = std::move(at);
    if (placeFd && fd >= 0)
        *placeFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return WalkEnd::Reached;
}

} // namespace FTP
