#include "ftp/FolderListing.h"

#include "ftp/LinkWalk.h"
#include "platform/Errors.h"

#include <QFile>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <utility>

namespace FTP {

// The listing formats: NLST names, LIST fact lines, and the machine listings
// of MLSD and MLST. Only text is made here; the commands send it.

FolderListing::Format FolderListing::FormatOf(const QByteArray &verb)
{
    const auto same = [&verb](const char *name) { return verb.compare(name, Qt::CaseInsensitive) == 0; };
    if (same("NLST"))
        return Format::Names;
    if (same("LIST"))
        return Format::Facts;
    if (same("MLST"))
        return Format::MachinePaths;
    if (same("MLSD"))
        return Format::MachineNames;
    return Format::None;
}

namespace {
// The machine facts in line order, with the names clients know them by.
constexpr std::pair<FolderListing::MachineFact, const char *> kMachineFacts[] = {
    {FolderListing::FactType, "Type"},
    {FolderListing::FactSize, "Size"},
    {FolderListing::FactModify, "Modify"},
    {FolderListing::FactCreate, "Create"}};
} // namespace

unsigned FolderListing::MachineFactsNamed(const QByteArray &list)
{
    unsigned chosen = 0;
    for (const QByteArray &name : list.split(';')) {
        for (const auto &[fact, factName] : kMachineFacts) {
            if (name.trimmed().compare(factName, Qt::CaseInsensitive) == 0)
                chosen |= fact;
        }
    }
    return chosen;
}

QByteArray FolderListing::MachineFactNames(unsigned chosen, bool everyFact)
{
    QByteArray names;
    for (const auto &[fact, factName] : kMachineFacts) {
        if (chosen & fact)
            names += factName + QByteArray(everyFact ? "*;" : ";");
        else if (everyFact)
            names += factName + QByteArray(";");
    }
    return names;
}

FolderListing::FolderListing(const QFileInfo &item, Format format, const QByteArray &path, unsigned machineFacts)
    : mFormat(format), mMachineFacts(machineFacts)
{
    if (format == Format::None)
        return;
    const QByteArray hostPath = QFile::encodeName(item.absoluteFilePath());
    ItemFacts facts;
    const AccessRules askTheHost;
    if (ReadItemFacts(AT_FDCWD, hostPath.constData(), format == Format::Facts ? &askTheHost : nullptr, facts) != 0)
        return;
    // MLST tells of the item it names, not of what a folder holds: a client
    // takes its line for the named item's type.
    if (!facts.isDir || format == Format::MachinePaths) {
        mSingle = true;
        mSingleFacts = facts;
        if (format != Format::MachinePaths)
            mSingleName = QFile::encodeName(item.fileName());
        else
            mSingleName = path.isEmpty() ? QByteArray("/") : path;
        return;
    }
    // A folder that cannot be opened has no items to show; the commands tell
    // an unreadable folder apart before they list it.
    if (mEntries.Read(hostPath) && format == Format::Facts)
        mAccess = AccessRules::For(mEntries.Descriptor());
    NoteFoldersOnTheWay(hostPath.toStdString());
}

namespace {

// True when the folder is the place or holds it; both are host paths without
// links, "." or "..".
bool HoldsOrIs(const std::string &folder, const std::string &place)
{
    return place.compare(0, folder.size(), folder) == 0
        && (place.size() == folder.size() || folder.back() == '/' || place[folder.size()] == '/');
}

} // namespace

// The listed folder's path as the client walked it holds the root's path and
// the client's names, links kept. Each folder on it, and each folder holding
// one of those (on the host, above the root too), holds the listed folder:
// a link to one of them leads back up the tree, and a client that walks
// every folder it is shown would walk that link without end. The places are
// read where the link rules do not matter: where every name on the way
// leads is what a client walking down would meet.
//
// A client can make folders as deep as the host's paths allow, and walk a
// link to "." as often: each name is a step from the place above, a few
// looks at the disk, never a walk of the whole path again. Of the places
// noted, one that holds the next is dropped for it, so that what is kept
// grows with the links on the way, not with its depth.
void FolderListing::NoteFoldersOnTheWay(const std::filesystem::path &folder)
{
    namespace fs = std::filesystem;
    // Most often no link lies on the way: every folder on it then holds the
    // next, and the listed folder is the one place to note.
    if (const int plain = OpenPlainFolders(AT_FDCWD, folder.c_str()); plain >= 0) {
        ::close(plain);
        mFoldersOnTheWay.push_back(folder.native());
        mFolderPlace = folder;
        return;
    }
    std::string place = folder.root_path().native();
    mFoldersOnTheWay.push_back(place);
    // The place reached so far is held open: each name is looked at from it.
    int placeFd = ::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const fs::path &part : folder.relative_path()) {
        std::string next;
        int nextFd = -1;
        if (WalkLinksText(placeFd, place, part, true, next, &nextFd) != WalkEnd::Reached) {
            // A link the rules would not follow: above the root, only an
            // operator puts one, and the host follows it as it does.
            std::error_code error;
            next = fs::canonical(fs::path(place) / part, error).native();
            if (!error)
                nextFd = ::open(next.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (error || nextFd < 0) {
                if (placeFd >= 0)
                    ::close(placeFd);
                mFolderPlace.clear();
                mFoldersOnTheWay.clear();
                return;
            }
        }
        if (placeFd >= 0)
            ::close(placeFd);
        placeFd = nextFd;
        place = std::move(next);
        if (!mFoldersOnTheWay.empty() && HoldsOrIs(mFoldersOnTheWay.back(), place))
            mFoldersOnTheWay.back() = place;
        else
            mFoldersOnTheWay.push_back(place);
    }
    if (placeFd >= 0)
        ::close(placeFd);
    mFolderPlace = place;
}

bool FolderListing::OnTheWay(const std::string &place) const
{
    for (const std::string &noted : mFoldersOnTheWay) {
        if (HoldsOrIs(place, noted))
            return true;
    }
    return false;
}

bool FolderListing::LeadsSomewhere(const char *name, qsizetype nameSize, std::filesystem::path &place)
{
    // Asked once a turn: no session renames anything while this one runs.
    if (mPlaceCheck == PlaceCheck::Unknown)
        mPlaceCheck = FolderPlaceHolds() ? PlaceCheck::Holds : PlaceCheck::Moved;
    // Where the place holds, the open folder is that place: the links in it
    // are followed from it.
    return mPlaceCheck == PlaceCheck::Holds
        && WalkLinksAt(mEntries.Descriptor(), mFolderPlace, std::string(name, nameSize), true, place)
        == WalkEnd::Reached
        && !OnTheWay(place.native());
}

// A long listing is made over many turns, and meanwhile another session may
// rename folders so that the listed folder's path leads elsewhere (through a
// link to a folder outside, say): the links in the open folder are then
// followed from a place they are not in. Asked again in each turn that meets
// a link.
bool FolderListing::FolderPlaceHolds() const
{
    struct stat open = {};
    struct stat named = {};
    if (mFolderPlace.empty() || ::fstat(mEntries.Descriptor(), &open) != 0)
        return false;
    // No link on the way: opened in one call that refuses any. Where that
    // fails (a host without the call, or the place has really changed),
    // each name is looked at by the whole path above it.
    const int place = OpenPlainFolders(AT_FDCWD, mFolderPlace.c_str());
    if (place >= 0) {
        const bool same = ::fstat(place, &named) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
        ::close(place);
        return same;
    }
    std::error_code error;
    return std::filesystem::canonical(mFolderPlace, error) == mFolderPlace && !error
        && ::stat(mFolderPlace.c_str(), &named) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void FolderListing::NameByPath(const QByteArray &path)
{
    if (mFormat != Format::Names || path.isEmpty())
        return;
    if (mSingle)
        mSingleName = path;
    else
        mNamePrefix = path.endsWith('/') ? path : path + '/';
}

FolderListing::~FolderListing() = default;

bool FolderListing::AtEnd() const
{
    return !mSingle && mNext >= mEntries.Count();
}

void FolderListing::Next(QByteArray &text, qsizetype bytes)
{
    if (mSingle) {
        mSingle = false;
        AppendLine(text, mSingleFacts, mSingleName.constData(), mSingleName.size());
        return;
    }
    const qsizetype goal = text.size() + bytes;
    const int folder = mEntries.Descriptor();
    const AccessRules *access = mFormat == Format::Facts ? &mAccess : nullptr;
    mPlaceCheck = PlaceCheck::Unknown;
    while (mNext < mEntries.Count() && text.size() < goal) {
        const qsizetype index = mNext++;
        mEntries.OrderThrough(index);
        const char *name = mEntries.Name(index);
        const qsizetype nameSize = mEntries.NameSize(index);
        // The entry as it is now, a link not followed: what the folder said
        // of it when it was read may no longer hold, and a file replaced by
        // a link meanwhile must not show what lies behind the link.
        ItemFacts facts;
        if (ReadItemFacts(folder, name, access, facts, false) != 0) {
            // A names listing has no facts to show, only the name.
            if (mFormat == Format::Names) {
                AppendLine(text, facts, name, nameSize);
                continue;
            }
            if (mFormat == Format::Facts)
                throw IOException("The modification time of " + std::string(name, nameSize) + " cannot be read.");
            throw IOException("The time of the item cannot be read.");
        }
        if (facts.isLink) {
            // A link is followed only where the link rules say it leads, at
            // the moment its line is made. One that leads nowhere has no
            // facts of its own to show, and one that leads back up the tree
            // would lead a client down it without end: both are left out
            // rather than break the listing of every other item.
            std::filesystem::path place;
            if (!LeadsSomewhere(name, nameSize, place))
                continue;
            // The place holds no link on the way, nor at its end.
            if (mFormat != Format::Names
                && (ReadItemFacts(AT_FDCWD, place.c_str(), access, facts, false) != 0 || facts.isLink))
                continue;
        }
        AppendLine(text, facts, name, nameSize);
    }
}

void FolderListing::AppendLine(QByteArray &text, const ItemFacts &facts, const char *name, qsizetype nameSize)
{
    switch (mFormat) {
    case Format::Names:
        text.append(mNamePrefix);
        text.append(name, nameSize);
        break;
    case Format::Facts:
        text.append('S');
        AppendListFacts(text, facts);
        text.append('\t');
        text.append(name, nameSize);
        break;
    case Format::MachineNames:
        AppendMachineFacts(text, facts, mMachineFacts);
        text.append(' ');
        text.append(name, nameSize);
        break;
    case Format::MachinePaths:
        // On the control connection each line of a multi-line reply begins
        // with a blank.
        text.append(' ');
        AppendMachineFacts(text, facts, mMachineFacts);
        text.append(' ');
        text.append(name, nameSize);
        break;
    case Format::None:
        return;
    }
    text.append("\r\n", 2);
}

void FolderListing::AppendListFacts(QByteArray &text, const ItemFacts &facts)
{
    if (facts.readable)
        text.append("r,", 2);
    if (facts.isDir) {
        text.append("/,", 2);
    } else {
        text.append('s');
        AppendNumber(text, facts.size);
        text.append(',');
    }
    text.append('m');
    AppendNumber(text, ListSeconds(facts.modified));
    text.append(',');
    const char digit = static_cast<char>('0' + 1 + (facts.readable ? 4 : 0) + (facts.writable ? 2 : 0));
    const char permission[] = {'U', 'P', digit, digit, digit};
    text.append(permission, sizeof permission);
}

void FolderListing::AppendMachineFacts(QByteArray &text, const ItemFacts &facts, unsigned chosen)
{
    if (chosen & FactType)
        text.append(facts.isDir ? "Type=dir;" : "Type=file;");
    if (!facts.isDir && (chosen & FactSize)) {
        text.append("Size=", 5);
        AppendNumber(text, facts.size);
        text.append(';');
    }
    if (chosen & FactModify) {
        text.append("Modify=", 7);
        AppendMachineTime(text, facts.modified);
        text.append(';');
    }
    if (chosen & FactCreate) {
        text.append("Create=", 7);
        AppendMachineTime(text, facts.created);
        text.append(';');
    }
}

} // namespace FTP
