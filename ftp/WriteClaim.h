#pragma once

#include <QString>

class QFile;

namespace FTP {

// A session's claim on a file it is writing. Claims are shared by every
// session of the process: while one session writes a file, another's upload
// into it would interleave the two clients' bytes or lose one of them, so a
// second claim on the same file is refused. A claim ends with Release or
// when it is destroyed.
class WriteClaim
{
public:
    WriteClaim() = default;
    ~WriteClaim() { Release(); }
    WriteClaim(const WriteClaim &) = delete;
    WriteClaim &operator=(const WriteClaim &) = delete;

    // Claims the open file (any earlier claim of this one is released
    // first); false when another claim holds it.
    bool Take(const QFile &file);
    void Release();

private:
    // The file itself (its device and number), so that every name that
    // leads to it, also one it got while being written, is the same file.
    QString mKey;
};

} // namespace FTP
