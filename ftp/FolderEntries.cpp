#include "ftp/FolderEntries.h"

#include <QByteArrayView>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <dirent.h>

namespace FTP {

namespace {

// The code point that begins at p, in valid UTF-8.
char32_t DecodeAt(const unsigned char *p)
{
    if (p[0] < 0x80)
        return p[0];
    if (p[0] < 0xE0)
        return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    if (p[0] < 0xF0)
        return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6)
        | (p[3] & 0x3F);
}

// Where a code point stands among UTF-16 code units: a character beyond
// U+FFFF begins with a surrogate (0xD800-0xDBFF), so it sorts after
// U+0000-U+D7FF and before U+E000-U+FFFF.
char32_t Utf16Rank(char32_t c)
{
    if (c < 0xD800)
        return c;
    if (c >= 0x10000)
        return 0xD800 + (c - 0x10000);
    return c + 0x100000;
}

quint64 BigEndianAt(const char *bytes)
{
    quint64 value;
    std::memcpy(&value, bytes, sizeof value);
    return qFromBigEndian(value);
}

} // namespace

FolderEntries::~FolderEntries()
{
    if (mFolder)
        closedir(mFolder);
}

int FolderEntries::Descriptor() const
{
    return mFolder ? dirfd(mFolder) : -1;
}

// UTF-8 bytes compare in code point order; UTF-16 texts, as the platform
// compares names, differ from that only between a character above U+FFFF
// and one of U+E000-U+FFFF. The first character in which the names differ
// decides.
bool FolderEntries::Before(const char *a, qsizetype aSize, const char *b, qsizetype bSize)
{
    const qsizetype common = std::min(aSize, bSize);
    const qsizetype at = std::mismatch(a, a + common, b).first - a;
    if (at == common)
        return aSize < bSize;
    // Back to the start of the character; the bytes before are the same in
    // both names, so the character starts at the same place in both.
    qsizetype start = at;
    while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80)
        --start;
    const auto *ua = reinterpret_cast<const unsigned char *>(a + start);
    const auto *ub = reinterpret_cast<const unsigned char *>(b + start);
    return Utf16Rank(DecodeAt(ua)) < Utf16Rank(DecodeAt(ub));
}

bool FolderEntries::Less(const char *names, const Entry &x, const Entry &y)
{
    if (x.wide || y.wide)
        return Before(names + x.offset, x.size, names + y.offset, y.size);
    // Otherwise the bytes' order is the texts' order.
    if (x.head != y.head)
        return x.head < y.head;
    if (x.tail != y.tail)
        return x.tail < y.tail;
    const quint32 common = std::min(x.size, y.size);
    const int order = common > 16 ? std::memcmp(names + x.offset + 16, names + y.offset + 16, common - 16) : 0;
    return order != 0 ? order < 0 : x.size < y.size;
}

// The first entries are picked out and ordered on their own (in time
// proportional to the folder's size), so that the first lines need not wait
// for the whole folder to be sorted; the rest is sorted when it is reached.
void FolderEntries::OrderThrough(qsizetype index)
{
    if (index < mOrdered)
        return;
    const char *names = mNames.constData();
    const auto less = [names](const Entry &x, const Entry &y) { return Less(names, x, y); };
    const auto begin = mEntries.begin();
    if (mOrdered == 0 && index < kFirstOrdered && Count() > kFirstOrdered) {
        std::nth_element(begin, begin + kFirstOrdered, mEntries.end(), less);
        std::sort(begin, begin + kFirstOrdered, less);
        mOrdered = kFirstOrdered;
        return;
    }
    std::sort(begin + mOrdered, mEntries.end(), less);
    mOrdered = Count();
}

bool FolderEntries::Read(const QByteArray &path)
{
    mFolder = opendir(path.constData());
    if (!mFolder)
        return false;
    while (const dirent *entry = readdir(mFolder)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        const qsizetype size = static_cast<qsizetype>(std::strlen(name));
        if (!QByteArrayView(name, size).isValidUtf8())
            continue;
        // Lead bytes from 0xEE on begin the characters from U+E000 on.
        const bool wide = std::any_of(name, name + size, [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
        char head[16] = {};
        std::memcpy(head, name, std::min<qsizetype>(size, sizeof head));
        mEntries.push_back({BigEndianAt(head), BigEndianAt(head + 8), static_cast<quint32>(mNames.size()),
                            static_cast<quint32>(size), wide});
        mNames.append(name, size + 1);
    }
    return true;
}

} // namespace FTP
