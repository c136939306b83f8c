#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>
#include <optional>

// The user list file: one account per line, its fields separated by single
// TABs, no heading, no quoting. Fields are kept as the bytes the file holds:
// a file written in another encoding than UTF-8 comes back unchanged.
namespace UsersFile
{

using Fields = QList<QByteArray>;

// The fields of every line that is not empty, in file order. A line ends at LF
// or CR LF; a UTF-8 byte-order mark at the start is skipped. Nothing when the
// file is missing or cannot be opened; when reading fails part-way, the lines
// read before the failure.
std::optional<QVector<Fields>> Read(const QString& path);

// Writes one line per row, its fields joined by TAB and ended by the
// platform's line end. A TAB, CR or LF inside a field is left out: written, it
// would split the line or shift its fields when the file is read back. The
// file is written in full beside the old one and then put in its place, so a
// failure leaves the old file whole. It is readable by its owner only, as it
// holds passwords in clear; a file that was there keeps its owner. On failure
// the error text goes to *error and the result is false.
bool Write(const QString& path, const QVector<Fields>& rows, QString* error);

// Whether a field can be written as it is.
bool IsWritableField(const QString& field);

} // namespace UsersFile
