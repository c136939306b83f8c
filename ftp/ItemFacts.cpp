#include "ftp/ItemFacts.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace FTP {

// One statx per item, relative to the folder already open: no path is walked
// again from the root for every fact. Times keep what the host gives, cut to
// whole milliseconds, as the platform's own file times do.

namespace {

// The times a date of 14 digits can show: from 0001-01-01 00:00:00 to
// 9999-12-31 23:59:59 UTC. A host may keep far more (a tmpfs keeps the whole
// signed 64-bit count of seconds, and a local program can set any of it).
constexpr qint64 kEarliestSeconds = -62135596800;
constexpr qint64 kLatestSeconds = 253402300799;
constexpr qint64 kEarliestMilliseconds = kEarliestSeconds * 1000;
constexpr qint64 kLatestMilliseconds = kLatestSeconds * 1000 + 999;

// A time outside that range is taken as the nearest one inside it, before
// any arithmetic: nothing overflows, and no listing shows a wrapped or
// negative date.
qint64 ShownMilliseconds(qint64 milliseconds)
{
    return std::clamp(milliseconds, kEarliestMilliseconds, kLatestMilliseconds);
}

qint64 Milliseconds(qint64 seconds, qint64 nanoseconds)
{
    if (seconds < kEarliestSeconds)
        return kEarliestMilliseconds;
    if (seconds > kLatestSeconds)
        return kLatestMilliseconds;
    return seconds * 1000 + nanoseconds / 1000000;
}

// Division that rounds toward minus infinity: a time before 1970 still lies
// in the second (and the day) that began before it.
qint64 FloorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Year, month and day of a day counted from 1970-01-01 in the proleptic
// Gregorian calendar (year 0 is the year before 1).
void CivilFromDays(qint64 days, qint64 &year, int &month, int &day)
{
    days += 719468;
    const qint64 era = FloorDiv(days, 146097);
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

void AppendTwoDigits(QByteArray &text, int value)
{
    text.append(static_cast<char>('0' + value / 10));
    text.append(static_cast<char>('0' + value % 10));
}

// File systems whose access decisions are the permission bits and ACLs:
// ext2/3/4, XFS and tmpfs. Network and layered file systems ask elsewhere,
// and btrfs also refuses writes in read-only subvolumes.
bool DecidesByBits(long type)
{
    return type == 0xEF53 || type == 0x58465342 || type == 0x01021994;
}

// An id the user namespace cannot map shows as this one; the host refuses
// writes to an item that has one, whatever its bits say.
constexpr quint32 kUnmappedId = 65534;

} // namespace

AccessRules AccessRules::For(int folder)
{
    AccessRules rules;
    struct statfs system;
    struct statvfs mount;
    struct statx self;
    if (fstatfs(folder, &system) != 0 || !DecidesByBits(system.f_type))
        return rules;
    if (fstatvfs(folder, &mount) != 0 || (mount.f_flag & ST_RDONLY))
        return rules;
    if (statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &self) != 0 || !(self.stx_mask & STATX_MNT_ID))
        return rules;
    rules.ownerBitsDecide = true;
    rules.mount = self.stx_mnt_id;
    rules.user = getuid();
    return rules;
}

int ReadItemFacts(int folder, const char *name, const AccessRules *access, ItemFacts &facts, bool followLink)
{
    struct statx buffer;
    bool readKnown = false;
    bool writeKnown = false;
    const int noFollow = followLink ? 0 : AT_SYMLINK_NOFOLLOW;
    facts.isLink = false;
    // Listing a folder must not mount what lies below it.
    if (statx(folder, name, AT_NO_AUTOMOUNT | noFollow, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &buffer)
        == 0) {
        if (S_ISLNK(buffer.stx_mode)) {
            facts.isLink = true;
            return 0;
        }
        facts.isDir = S_ISDIR(buffer.stx_mode);
        facts.size = buffer.stx_size;
        facts.modified = Milliseconds(buffer.stx_mtime.tv_sec, buffer.stx_mtime.tv_nsec);
        const qint64 born = (buffer.stx_mask & STATX_BTIME)
            ? Milliseconds(buffer.stx_btime.tv_sec, buffer.stx_btime.tv_nsec)
            : 0;
        // A birth time of exactly 0 is what a file system without one reports.
        facts.created = born != 0 ? born : facts.modified;
        const bool plainItem = S_ISREG(buffer.stx_mode) || S_ISDIR(buffer.stx_mode);
        if (access && access->ownerBitsDecide && plainItem && (buffer.stx_mask & STATX_MNT_ID)
            && buffer.stx_mnt_id == access->mount && buffer.stx_uid == access->user
            && !(buffer.stx_attributes & STATX_ATTR_IMMUTABLE)) {
            readKnown = facts.readable = (buffer.stx_mode & S_IRUSR) != 0;
            writeKnown = facts.writable = (buffer.stx_mode & S_IWUSR) != 0 && buffer.stx_gid != kUnmappedId
                && buffer.stx_uid != kUnmappedId;
        }
    } else if (errno == ENOSYS) {
        // A kernel (or a sandbox) without statx: the stat that every host has.
        struct stat plain;
        if (fstatat(folder, name, &plain, noFollow) != 0)
            return errno;
        if (S_ISLNK(plain.st_mode)) {
            facts.isLink = true;
            return 0;
        }
        facts.isDir = S_ISDIR(plain.st_mode);
        facts.size = static_cast<quint64>(plain.st_size);
        facts.modified = Milliseconds(plain.st_mtim.tv_sec, plain.st_mtim.tv_nsec);
        facts.created = facts.modified;
    } else {
        return errno;
    }
    if (!access || (readKnown && writeKnown))
        return 0;
    // The host's own check, with the server's real user, as access(2) makes
    // it. Most items may be both read and written: one check answers both;
    // where it fails, each is asked on its own, as either may still hold.
    if (!readKnown && !writeKnown && faccessat(folder, name, R_OK | W_OK, 0) == 0) {
        facts.readable = facts.writable = true;
        return 0;
    }
    if (!readKnown)
        facts.readable = faccessat(folder, name, R_OK, 0) == 0;
    if (!writeKnown)
        facts.writable = faccessat(folder, name, W_OK, 0) == 0;
    return 0;
}

// The second the time falls in, as MDTM and the machine listings show it: a
// time half a second before 1970 lies in the second -1, not in the second 0
// that cutting toward zero would give, which would put LIST and STAT one
// second after MDTM and MLST.
qint64 ListSeconds(qint64 milliseconds)
{
    return FloorDiv(ShownMilliseconds(milliseconds), 1000);
}

QByteArray MachineTime(qint64 milliseconds)
{
    QByteArray text;
    AppendMachineTime(text, milliseconds);
    return text;
}

void AppendNumber(QByteArray &text, qint64 value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end - digits);
}

void AppendNumber(QByteArray &text, quint64 value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end - digits);
}

void AppendMachineTime(QByteArray &text, qint64 milliseconds)
{
    const qint64 seconds = FloorDiv(ShownMilliseconds(milliseconds), 1000);
    const qint64 days = FloorDiv(seconds, 86400);
    const int secondOfDay = static_cast<int>(seconds - days * 86400);
    qint64 year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, year, month, day);
    for (qint64 place = 1000; place > year; place /= 10)
        text.append('0');
    AppendNumber(text, year);
    AppendTwoDigits(text, month);
    AppendTwoDigits(text, day);
    AppendTwoDigits(text, secondOfDay / 3600);
    AppendTwoDigits(text, secondOfDay / 60 % 60);
    AppendTwoDigits(text, secondOfDay % 60);
}

} // namespace FTP
