#pragma once

#include <filesystem>
#include <string>

namespace FTP {

// Following links as the host does, but only those whose meaning no client
// can change.
//
// A link's target is read from the folder that really holds the link. A ".."
// at the front of a target climbs from that folder, which only an operator
// places; a ".." after a name climbs from wherever that name leads, and a
// client who renames a link onto that name decides where that is
// ("pubx/../basefile.txt" with a link to a folder outside put at pubx reads
// the file beside that folder). Such a link leads nowhere here, wherever it
// is met: named by the client, on the way to another item, or inside the
// target of another link.

// True when the target names ".." after a name: "x/../y", "/abs/x/../y";
// not "../x", "../../x/y", "x/y" or "/abs/x".
bool ClimbsAfterName(const std::filesystem::path &target);

enum class WalkEnd {
    Reached, // every name exists, and every link followed keeps the rule
    Missing, // a name on the way does not exist, or is not a folder
    Refused, // a link breaks the rule, cannot be read, or the chain is too
             // long; or a folder on the way could not be opened or looked
             // into, so that what lies below it is unknown
};

// Walks the names from a folder whose path holds no link, following every
// link met on the way; the last name's own link only with followLast. place
// becomes where the walk ends, with no link on the way to it: for Missing,
// the names from the first missing one on are appended as they are written,
// so that nothing can be made below a folder that does not exist. A ".."
// among the names climbs from the folder reached so far, which holds no link.
// Each step is one look at the disk relative to the folder reached so far,
// held open: a walk costs as many steps as it has names, however deep they
// lie. At most kMaxLinkHops links are followed. A target written "//" or
// "///" is the host's top folder as "/" is, and place says "/" for it.
WalkEnd WalkLinks(const std::filesystem::path &folder, const std::filesystem::path &names, bool followLast,
                  std::filesystem::path &place);

// The same from a folder already open as folderFd (any descriptor of the
// folder at the host path `folder`, which holds no link). With placeFd, a
// walk that reaches a folder gives a new descriptor of it there (O_PATH),
// which the caller closes; -1 otherwise.
WalkEnd WalkLinksAt(int folderFd, const std::filesystem::path &folder, const std::filesystem::path &names,
                    bool followLast, std::filesystem::path &place, int *placeFd = nullptr);

// Opens the folder at a relative path below the folder open as `folder`
// when every name on it is a folder and none is a link, in one call: the
// host walks the names without a look from here at each. -1 otherwise (also
// where the host lacks the call), and the caller walks name by name.
int OpenPlainFolders(int folder, const char *relative);

// The same with the places as text: a path object is split into its names
// when it is made, which a caller that walks one name at a time down
// thousands of levels would pay at every level.
WalkEnd WalkLinksText(int folderFd, const std::string &folder, const std::filesystem::path &names, bool followLast,
                      std::string &place, int *placeFd = nullptr);

// A chain of links longer than this is a loop, as the host counts it.
constexpr int kMaxLinkHops = 40;

} // namespace FTP
