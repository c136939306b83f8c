/*
 * Finds the resources folder beside the executable, preferring an existing named folder.
 */
#include "platform/ResourcesFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString ResourcesFolder()
{
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    const QDir beside = exe.absoluteDir();
    const QString named = exe.completeBaseName() + QStringLiteral(" Resources");
    // Only a folder counts; a file of that name leads to plain Resources.
    if (QFileInfo(beside.filePath(named)).isDir())
        return beside.filePath(named);
    const QString plain = beside.filePath(QStringLiteral("Resources"));
    QDir().mkpath(plain);
    return plain;
}
