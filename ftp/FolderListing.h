#pragma once

#include "ftp/FolderEntries.h"
#include "ftp/ItemFacts.h"

#include <QByteArray>
#include <QFileInfo>
#include <filesystem>
#include <string>
#include <vector>

namespace FTP {

// The listing text of one item for one verb, made a piece at a time: a
// folder's items in name order, or an item that is not a folder once;
// nothing for an item that does not exist. The names are read when the
// listing is made; each item's facts only when its line is, so that the
// first lines can go out before the last item has been looked at, and a
// listing holds no more than its names and the piece being made.
class FolderListing
{
public:
    enum class Format { None, Names, Facts, MachineNames, MachinePaths };
    // The format a verb asks for, compared without regard to case; None for
    // a verb that lists nothing.
    static Format FormatOf(const QByteArray &verb);

    // The facts a machine line may carry; a client chooses among them with
    // OPTS MLST.
    enum MachineFact : unsigned { FactType = 1, FactSize = 2, FactModify = 4, FactCreate = 8, AllMachineFacts = 15 };
    // The facts a list such as "type;size;" names, compared without regard
    // to case; names of no fact here are ignored.
    static unsigned MachineFactsNamed(const QByteArray &list);
    // "Type;Size;" for the chosen facts, in line order. With everyFact, all
    // facts there are, the chosen ones marked with "*", as FEAT shows them.
    static QByteArray MachineFactNames(unsigned chosen, bool everyFact);

    // MachinePaths describes the item itself, a folder too, named by path,
    // its whole client path ("/" for the root). Machine lines carry the
    // chosen facts only.
    FolderListing(const QFileInfo &item, Format format, const QByteArray &path = QByteArray(),
                  unsigned machineFacts = AllMachineFacts);
    virtual ~FolderListing();
    FolderListing(const FolderListing &) = delete;
    FolderListing &operator=(const FolderListing &) = delete;

    // NLST of a path names each item of a folder as that path followed by
    // "/" and the item's name, and an item that is not a folder as the path
    // itself: clients fetch every name they get as it stands, from their
    // working folder.
    void NameByPath(const QByteArray &path);

    virtual bool AtEnd() const;
    // Appends whole lines of the next items until at least `bytes` more
    // bytes were added or no item is left. A link that leads nowhere (or to
    // an item the server may not look at, or only by a way that breaks the
    // link rules of LinkWalk.h) is left out, and so is one that leads to
    // the listed folder or to a folder holding it; any other item whose
    // facts cannot be read, such as one removed meanwhile, throws
    // IOException with the reason.
    virtual void Next(QByteArray &text, qsizetype bytes);

    // The facts of a LIST line after its leading "S", up to the TAB.
    static void AppendListFacts(QByteArray &text, const ItemFacts &facts);
    // "Type=file;Size=12;Modify=...;Create=...;": every fact ends with ";",
    // and the one blank that follows separates the facts from the name, as
    // clients that parse machine listings expect. Only the chosen facts.
    static void AppendMachineFacts(QByteArray &text, const ItemFacts &facts, unsigned chosen = AllMachineFacts);

protected:
    // A listing without items.
    FolderListing() = default;

private:
    void AppendLine(QByteArray &text, const ItemFacts &facts, const char *name, qsizetype nameSize);
    // True when the entry, a link, leads to an item by links that keep the
    // rules, and not to a folder on the listed folder's way; place becomes
    // where it leads.
    bool LeadsSomewhere(const char *name, qsizetype nameSize, std::filesystem::path &place);
    void NoteFoldersOnTheWay(const std::filesystem::path &folder);
    // True when the place, a host path without links, is a folder on the
    // listed folder's way or holds one.
    bool OnTheWay(const std::string &place) const;
    // The listed folder's place still is the open folder, with no link on
    // the way to it.
    bool FolderPlaceHolds() const;
    enum class PlaceCheck { Unknown, Holds, Moved };
    PlaceCheck mPlaceCheck = PlaceCheck::Unknown;

    Format mFormat = Format::None;
    unsigned mMachineFacts = AllMachineFacts;
    FolderEntries mEntries;
    // The listed folder's host path with its links resolved, where the links
    // in it are followed from; empty when it could not be had.
    std::filesystem::path mFolderPlace;
    // The host places of the folders on the listed folder's way, from the
    // top of the host down to it; of those that follow one another without
    // a link between them, only the deepest.
    std::vector<std::string> mFoldersOnTheWay;
    AccessRules mAccess;
    qsizetype mNext = 0;
    // An item that is not a folder, until its one line is made.
    bool mSingle = false;
    ItemFacts mSingleFacts;
    QByteArray mSingleName;
    // Put before each item's name in NLST lines.
    QByteArray mNamePrefix;
};

} // namespace FTP
