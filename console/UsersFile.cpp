#include "UsersFile.h"

#include "LineEnd.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace UsersFile
{

namespace
{

bool IsSeparator(char c)
{
    return c == '\t' || c == '\r' || c == '\n';
}

QByteArray WritableField(QByteArray field)
{
    field.removeIf(IsSeparator);
    return field;
}

// The user file that is replaced keeps its owner and group, so that saving it
// as another user (root, say) does not take it from the one it belongs to.
void KeepOwner(const QString& path, QSaveFile& replacement)
{
#ifdef Q_OS_UNIX
    struct stat existing;
    if (::stat(QFile::encodeName(path).constData(), &existing) == 0)
        (void)::fchown(replacement.handle(), existing.st_uid, existing.st_gid);
#else
    Q_UNUSED(path);
    Q_UNUSED(replacement);
#endif
}

} // namespace

std::optional<QVector<Fields>> Read(const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;

    QVector<Fields> rows;
    bool firstLine = true;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.isEmpty() && file.error() != QFileDevice::NoError)
            break; // keep what was read before the failure
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (firstLine && line.startsWith("\xEF\xBB\xBF"))
            line.remove(0, 3);
        firstLine = false;
        if (line.isEmpty())
            continue;
        rows.append(line.split('\t'));
    }
    return rows;
}

bool Write(const QString& path, const QVector<Fields>& rows, QString* error)
{
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    if (written) {
        // Before the first password is written. A file system without
        // permission bits has nothing to restrict; the accounts are still saved.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        KeepOwner(path, file);
    }
    const QByteArray lineEnd = NativeLineEnd().toUtf8();
    for (const Fields& row : rows) {
        if (!written)
            break;
        QByteArray line;
        for (qsizetype field = 0; field < row.size(); ++field) {
            if (field > 0)
                line += '\t';
            line += WritableField(row.at(field));
        }
        line += lineEnd;
        written = file.write(line) == line.size();
    }
    if (written && file.commit())
        return true;

    if (error)
        *error = file.errorString();
    file.cancelWriting();
    return false;
}

bool IsWritableField(const QString& field)
{
    for (QChar c : field) {
        if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            return false;
    }
    return true;
}

} // namespace UsersFile
