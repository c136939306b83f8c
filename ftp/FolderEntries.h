#pragma once

#include <QByteArray>
#include <dirent.h>
#include <vector>

namespace FTP {

// The names in one folder, read once, in the order listings show them: the
// order of their texts compared code unit by code unit, case counting (what
// QDir::Name gives). "." and ".." are left out, and so are names that are
// not UTF-8, which the session can neither show nor be sent back. The folder
// stays open, so that each item's facts can be read relative to it.
class FolderEntries
{
public:
    FolderEntries() = default;
    ~FolderEntries();
    FolderEntries(const FolderEntries &) = delete;
    FolderEntries &operator=(const FolderEntries &) = delete;

    // Reads the names of the folder at the host path. False when it cannot
    // be opened.
    bool Read(const QByteArray &path);

    // The open folder's descriptor; -1 before a successful Read.
    int Descriptor() const;
    qsizetype Count() const { return static_cast<qsizetype>(mEntries.size()); }
    // Puts the entries in their order at least up to and including index;
    // the accessors below take an index that was put in order.
    void OrderThrough(qsizetype index);
    // The name of the entry at an index, NUL-terminated.
    const char *Name(qsizetype index) const { return mNames.constData() + mEntries[index].offset; }
    qsizetype NameSize(qsizetype index) const { return mEntries[index].size; }

    // True when a comes before b in listings; both are UTF-8.
    static bool Before(const char *a, qsizetype aSize, const char *b, qsizetype bSize);

private:
    struct Entry {
        // The first 16 bytes of the name (zeros past its end) as two numbers
        // that compare as the bytes do: most names are told apart by them
        // alone.
        quint64 head;
        quint64 tail;
        quint32 offset;
        quint32 size;
        // Holds a character of U+E000-U+FFFF or beyond, where the order of
        // the bytes and of the UTF-16 text differ.
        bool wide;
    };
    static bool Less(const char *names, const Entry &x, const Entry &y);
    static constexpr qsizetype kFirstOrdered = 256;

    DIR *mFolder = nullptr;
    // Entries before this index are in their final order.
    qsizetype mOrdered = 0;
    // Every name followed by a NUL byte.
    QByteArray mNames;
    std::vector<Entry> mEntries;
};

} // namespace FTP
