#include "ftp/WriteClaim.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace FTP {

namespace {
// Every session runs on the one event-loop thread: no lock is needed.
QSet<QString> &Claimed()
{
    static QSet<QString> claimed;
    return claimed;
}
} // namespace

bool WriteClaim::Take(const QFile &file)
{
    Release();
    const QString key = QFileInfo(file.fileName()).canonicalFilePath();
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
