#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>

// The user list file: one account per line, its fields separated by single
// TABs, no heading, no quoting. Text is UTF-8.
namespace UsersFile
{

// The fields of every line that is not empty, in file order. A line ends at LF
// or CR LF; a UTF-8 byte-order mark at the start is skipped. Nothing when the
// file is missing or cannot be opened; when reading fails part-way, the lines
// read before the failure.
std::optional<QVector<QStringList>> Read(const QString& path);

// Writes one line per row, its cells joined by TAB and ended by the platform's
// line end. The file is written in full beside the old one and then put in its
// place, so a failure leaves the old file whole; on failure the error text goes
// to *error and the result is false.
bool Write(const QString& path, const QVector<QStringList>& rows, QString* error);

} // namespace UsersFile
