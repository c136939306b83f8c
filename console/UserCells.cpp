#include "UserCells.h"

#include <QTreeWidgetItem>

namespace UserCells
{

namespace
{

const int kBytesRole = Qt::UserRole;

} // namespace

void SetBytes(QTreeWidgetItem* row, int column, const QByteArray& bytes)
{
    row->setText(column, QString::fromUtf8(bytes));
    row->setData(column, kBytesRole, bytes);
}

QByteArray Bytes(const QTreeWidgetItem* row, int column)
{
    // The kept bytes stand for the cell only while it still shows what they
    // were shown as.
    const QString text = row->text(column);
    const QVariant kept = row->data(column, kBytesRole);
    if (kept.isValid()) {
        const QByteArray bytes = kept.toByteArray();
        if (QString::fromUtf8(bytes) == text)
            return bytes;
    }
    return text.toUtf8();
}

} // namespace UserCells
