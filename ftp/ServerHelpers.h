#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <filesystem>

// Small helpers that the session's files share.
namespace FTP {

// Verbs compare without regard to case.
inline bool SameVerb(const QByteArray &a, const char *b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// An item with no path is nothing: what the resolver gives for a name that
// does not lead anywhere.
inline bool IsNothing(const QFileInfo &item)
{
    return item.filePath().isEmpty();
}

// A host path as the system takes it: the name's bytes, not its text.
inline std::filesystem::path HostPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace FTP
