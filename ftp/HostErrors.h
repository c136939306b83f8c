#pragma once

#include <QByteArray>
#include <QtGlobal>

class QFile;

namespace FTP {

// The host's reasons for a failed file or folder operation, and the one
// policy for the replies that carry them.

// True when trying again cannot succeed: a name that exists, is missing or
// is of the wrong kind, a permission that is lacking, or a limit of the host
// that stays as it is, and a client told 4xx would send the same command
// again and again. Anything else (a disk that failed, filled up or was busy)
// may pass.
bool Lasting(int error);

// The code of a reply that carries the host's reason: 550 for a failure that
// lasts, the command's own 4xx for one that may pass.
inline qint64 RefusalCode(int error, qint64 passing)
{
    return Lasting(error) ? 550 : passing;
}

// The host's text for an error number, as it goes after a reply's prefix.
QByteArray HostReason(int error);

// Opens the file at its name with the flags of open(2), unbuffered; 0 when
// it is open, else the host's error number. The open never waits: a named
// pipe or a device behind a name would otherwise stop every session until a
// writer or reader came.
int OpenHostFile(QFile &file, int flags);

} // namespace FTP
