#pragma once

#include <QByteArray>

class QTreeWidgetItem;

// The cells of the user list as bytes. A loaded cell keeps the bytes of its
// field as the file held them, so that a field that is not UTF-8 logs in with
// those bytes and is saved back unchanged, though the list can only show it
// with replacement characters. Once the cell's text is changed (typed over, or
// a root folder chosen), its text is what counts.
namespace UserCells
{

// The password that Add User puts into a new row: anyone who knows the program
// knows it, so a row that still holds it is no account.
inline constexpr char kPlaceholderPassword[] = "Put Codename";

void SetBytes(QTreeWidgetItem* row, int column, const QByteArray& bytes);
QByteArray Bytes(const QTreeWidgetItem* row, int column);

} // namespace UserCells
