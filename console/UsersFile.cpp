#include "UsersFile.h"

#include "LineEnd.h"

#include <QFile>
#include <QSaveFile>

namespace UsersFile
{

std::optional<QVector<QStringList>> Read(const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;

    QVector<QStringList> rows;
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
        rows.append(QString::fromUtf8(line).split(QLatin1Char('\t')));
    }
    return rows;
}

bool Write(const QString& path, const QVector<QStringList>& rows, QString* error)
{
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    for (const QStringList& row : rows) {
        if (!written)
            break;
        const QByteArray line = (row.join(QLatin1Char('\t')) + NativeLineEnd()).toUtf8();
        written = file.write(line) == line.size();
    }
    if (written && file.commit())
        return true;

    if (error)
        *error = file.errorString();
    file.cancelWriting();
    return false;
}

} // namespace UsersFile
