#include "ftp/WriteClaim.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace FTP {

namespace {
// Every session runs on the one event-loop thread: no lock is needed.
QSet<QString> &Claimed()
{
    static QSet<QString> claimed;
    return claimed;
}

// What the open file is, whatever name reached it: a name can change while
// the file is written (another session renames it), and one file can have
// several names (hard links), so the file's own identity is the key. Where
// that cannot be asked, its canonical path.
QString KeyOf(const QFile &file)
{
    struct stat status;
    if (file.handle() >= 0 && ::fstat(file.handle(), &status) == 0)
        return QStringLiteral("%1:%2").arg(quint64(status.st_dev)).arg(quint64(status.st_ino));
    return QFileInfo(file.fileName()).canonicalFilePath();
}
} // namespace

bool WriteClaim::Take(const QFile &file)
{
    Release();
    const QString key = KeyOf(file);
    if (key.isEmpty() || Claimed().contains(key))
        return false;
    Claimed().insert(key);
    mKey = key;
    return true;
}

void WriteClaim::Release()
{
    if (mKey.isEmpty())
        return;
    Claimed().remove(mKey);
    mKey.clear();
}

} // namespace FTP
