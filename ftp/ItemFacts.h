#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace FTP {

// What a listing tells of one item, read from the host in one go. Links are
// followed: a link shows the facts of the item it leads to.
struct ItemFacts {
    // Read without following, the item is a link: nothing else is filled in.
    bool isLink = false;
    bool isDir = false;
    quint64 size = 0;
    // Milliseconds since 1970-01-01 00:00:00 UTC, the host's time cut to
    // whole milliseconds; a time before the year 1 or after 9999 is taken
    // as the nearest one in those years.
    qint64 modified = 0;
    // When the item was made; its modification time where the host keeps no
    // such time, so that there is always one to show.
    qint64 created = 0;
    // Whether the server's real user may read or write the item now (the
    // host's own access check, so that ACLs and read-only mounts count).
    bool readable = false;
    bool writable = false;
};

// When the host's own access check can be spared. In a folder on a local
// file system that decides access by the permission bits alone, mounted
// writable, an item the server's real user owns may be read (written) when
// its owner bits say so: ACLs never change what the owner may do. Anything
// else (another owner, bits that refuse, another mount, an immutable item,
// a network or layered file system) is asked of the host.
struct AccessRules {
    bool ownerBitsDecide = false;
    quint64 mount = 0;
    quint32 user = 0;
    // The rules for the items of a folder open as `folder`.
    static AccessRules For(int folder);
};

// Reads the facts of the item `name` in the folder open as `folder`; with
// AT_FDCWD as the folder, `name` may be a whole path. Whether the item may be
// read and written is found only when access rules are given. A link is
// followed unless followLink is false; then a link gives only isLink. 0 on
// success, else the host's error number.
int ReadItemFacts(int folder, const char *name, const AccessRules *access, ItemFacts &facts,
                  bool followLink = true);

// The modification time as the seconds of a LIST line: the second it falls
// in, also before 1970.
qint64 ListSeconds(qint64 milliseconds);

// YYYYMMDDHHMMSS in UTC, as machine listings and MDTM show a time; a time
// outside the years 1 to 9999 shows as the nearest one inside them.
QByteArray MachineTime(qint64 milliseconds);
void AppendMachineTime(QByteArray &text, qint64 milliseconds);

// The decimal digits of a number, appended without a text of their own.
void AppendNumber(QByteArray &text, qint64 value);
void AppendNumber(QByteArray &text, quint64 value);

} // namespace FTP
