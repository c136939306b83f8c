/*
 * Finds the resources folder beside the executable, preferring one named after the executable and
 * creating a plain one otherwise.
 */
#include "ResourcesFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString ResourcesFolder()
{
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    QString name = executable.fileName();
    // The suffix is matched in any case, so Tool.EXE looks for "Tool Resources".
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);

    QDir beside = executable.absoluteDir();
    const QString named = name + QLatin1String(" Resources");
    if (QFileInfo(beside.filePath(named)).isDir())
        return beside.filePath(named);

    const QString plain = QStringLiteral("Resources");
    if (!beside.mkpath(plain))
        return QString();
    return beside.filePath(plain);
}
