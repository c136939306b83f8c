#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

// The user list file: one account per line, its fields separated by single
// TABs, no heading, no quoting. Fields are kept as the bytes the file holds:
// a file written in another encoding than UTF-8 comes back unchanged.
namespace UsersFile
{

using Fields = QList<QByteArray>;

// What reading the file found.
struct Contents
{
    enum Outcome { Missing, Read, Unreadable };
    Outcome outcome = Missing;
    // The fields of every line that is not empty, in file order (Read only).
    QVector<Fields> rows;
    // Why the file could not be read (Unreadable only).
    QString reason;
};

// Reads the file whole. CR, LF and CR LF each end a line; a UTF-8 byte-order
// mark at the start is skipped. A file that exists but cannot be read to its
// end, or that is no text in lines of bytes (a UTF-16 or UTF-32 byte-order
// mark, NUL bytes), is Unreadable and gives no rows: writing back what could
// be made of it would lose accounts.
Contents Read(const QString& path);

// Writes one line per row, its fields joined by TAB and ended by the
// platform's line end. A TAB, CR or LF inside a field is left out: written, it
// would split the line or shift its fields when the file is read back. The
// file is written in full beside the old one and then put in its place, so a
// failure leaves the old file as it was, byte for byte; where no file can be
// made beside it, nothing is written. It is readable by its owner only, as it
// holds passwords in clear; a file that was there keeps its owner. On failure
// the system's reason goes to *error and the result is false.
bool Write(const QString& path, const QVector<Fields>& rows, QString* error);

// Whether a field can be written as it is.
bool IsWritableField(const QString& field);

} // namespace UsersFile
