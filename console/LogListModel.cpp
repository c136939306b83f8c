#include "LogListModel.h"

int LogListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mRows.size());
}

QVariant LogListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(mRows.size()))
        return QVariant();
    const Row& row = mRows[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return row.text;
    case TagRole:
        return row.tag;
    default:
        return QVariant();
    }
}

int LogListModel::AddRow(const QString& text)
{
    const int row = int(mRows.size());
    beginInsertRows(QModelIndex(), row, row);
    mRows.push_back({text, QString()});
    endInsertRows();
    return row;
}

void LogListModel::SetRowTag(int row, const QString& tag)
{
    if (row < 0 || row >= int(mRows.size()))
        return;
    mRows[size_t(row)].tag = tag;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {TagRole});
}

QString LogListModel::RowTag(int row) const
{
    return row >= 0 && row < int(mRows.size()) ? mRows[size_t(row)].tag : QString();
}

QString LogListModel::CellText(int row) const
{
    return row >= 0 && row < int(mRows.size()) ? mRows[size_t(row)].text : QString();
}

void LogListModel::RemoveAllRows()
{
    beginResetModel();
    mRows.clear();
    endResetModel();
}
