#include "ftp/FolderListing.h"

#include "ftp/LinkWalk.h"
#include "platform/Errors.h"

#include <QFile>
#include <fcntl.h>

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

FolderListing::FolderListing(const QFileInfo &item, Format format, const QByteArray &path)
    : mFormat(format)
{
    if (format == Format::MachinePaths && !path.isEmpty())
        mPrefix = path + '/';
    if (format == Format::None)
        return;
    const QByteArray hostPath = QFile::encodeName(item.absoluteFilePath());
    ItemFacts facts;
    const AccessRules askTheHost;
    if (ReadItemFacts(AT_FDCWD, hostPath.constData(), format == Format::Facts ? &askTheHost : nullptr, facts) != 0)
        return;
    if (!facts.isDir) {
        mSingle = true;
        mSingleFacts = facts;
        // The item itself is named by its own path in a machine line.
        mSingleName = format == Format::MachinePaths ? path : QFile::encodeName(item.fileName());
        return;
    }
    // A folder that cannot be opened has no items to show; the commands tell
    // an unreadable folder apart before they list it.
    if (mEntries.Read(hostPath) && format == Format::Facts)
        mAccess = AccessRules::For(mEntries.Descriptor());
    std::error_code error;
    mFolderPlace = std::filesystem::canonical(hostPath.toStdString(), error);
    if (error)
        mFolderPlace.clear();
}

bool FolderListing::LeadsSomewhere(const char *name, qsizetype nameSize) const
{
    std::filesystem::path place;
    return !mFolderPlace.empty()
        && WalkLinks(mFolderPlace, std::string(name, nameSize), true, place) == WalkEnd::Reached;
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
        AppendLine(text, mSingleFacts, QByteArray(), mSingleName.constData(), mSingleName.size());
        return;
    }
    const qsizetype goal = text.size() + bytes;
    const int folder = mEntries.Descriptor();
    while (mNext < mEntries.Count() && text.size() < goal) {
        const qsizetype index = mNext++;
        mEntries.OrderThrough(index);
        const char *name = mEntries.Name(index);
        const qsizetype nameSize = mEntries.NameSize(index);
        // A link that leads nowhere has no facts of its own to show: it is
        // left out rather than break the listing of every other item. So is
        // one that leads somewhere only by a way that a client's renames
        // could change.
        const bool link = mEntries.MayBeLink(index) && IsLinkAt(folder, name);
        if (link && !LeadsSomewhere(name, nameSize))
            continue;
        ItemFacts facts;
        if (mFormat != Format::Names
            && ReadItemFacts(folder, name, mFormat == Format::Facts ? &mAccess : nullptr, facts) != 0) {
            if (link)
                continue;
            if (mFormat == Format::Facts)
                throw IOException("The modification time of " + std::string(name, nameSize) + " cannot be read.");
            throw IOException("The time of the item cannot be read.");
        }
        AppendLine(text, facts, mPrefix, name, nameSize);
    }
}

void FolderListing::AppendLine(QByteArray &text, const ItemFacts &facts, const QByteArray &prefix, const char *name,
                               qsizetype nameSize)
{
    switch (mFormat) {
    case Format::Names:
        text.append(name, nameSize);
        break;
    case Format::Facts:
        text.append('S');
        AppendListFacts(text, facts);
        text.append('\t');
        text.append(name, nameSize);
        break;
    case Format::MachineNames:
        AppendMachineFacts(text, facts);
        text.append(' ');
        text.append(name, nameSize);
        break;
    case Format::MachinePaths:
        // On the control connection each line of a multi-line reply begins
        // with a blank.
        text.append(' ');
        AppendMachineFacts(text, facts);
        text.append(' ');
        text.append(prefix);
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

void FolderListing::AppendMachineFacts(QByteArray &text, const ItemFacts &facts)
{
    if (facts.isDir) {
        text.append("Type=dir;", 9);
    } else {
        text.append("Type=file;Size=", 15);
        AppendNumber(text, facts.size);
        text.append(';');
    }
    text.append("Modify=", 7);
    AppendMachineTime(text, facts.modified);
    text.append(";Create=", 8);
    AppendMachineTime(text, facts.created);
    text.append(';');
}

} // namespace FTP
