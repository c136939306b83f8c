#include "ftp/LinkWalk.h"

#include <system_error>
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

} // namespace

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
    std::vector<fs::path> pending;
    PushFront(pending, names);
    place = folder;
    int hops = 0;
    std::error_code error;
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part == "..") {
            // place holds no link, so its parent is the host's.
            place = place.parent_path();
            continue;
        }
        if (part == part.root_path()) {
            place = part;
            continue;
        }
        fs::path next = place / part;
        const fs::file_status status = fs::symlink_status(next, error);
        const bool folderOrLink = fs::is_directory(status) || fs::is_symlink(status);
        if (error || !fs::exists(status) || (!pending.empty() && !folderOrLink)) {
            place = std::move(next);
            for (auto it = pending.rbegin(); it != pending.rend(); ++it)
                place /= *it;
            place = place.lexically_normal();
            return WalkEnd::Missing;
        }
        if (fs::is_symlink(status) && (followLast || !pending.empty())) {
            if (++hops > kMaxLinkHops)
                return WalkEnd::Refused;
            const fs::path target = fs::read_symlink(next, error);
            if (error || target.empty() || ClimbsAfterName(target))
                return WalkEnd::Refused;
            // A relative target leads on from the folder holding the link.
            PushFront(pending, target);
            continue;
        }
        place = std::move(next);
    }
    return WalkEnd::Reached;
}

} // namespace FTP
