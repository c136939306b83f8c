#include "LogListModel.h"

int LogListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(mShown);
}

QVariant LogListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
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

void LogListModel::AddRow(const QString& text, const QString& tag)
{
    mRows.push_back({text, tag});
}

int LogListModel::InsertPendingRows()
{
    const int added = int(mRows.size() - mShown);
    if (added == 0)
        return 0;
    beginInsertRows(QModelIndex(), int(mShown), int(mShown) + added - 1);
    mShown = mRows.size();
    endInsertRows();
    return added;
}

QString LogListModel::RowTag(int row) const
{
    return row >= 0 && row < rowCount() ? mRows[size_t(row)].tag : QString();
}

QString LogListModel::CellText(int row) const
{
    return row >= 0 && row < rowCount() ? mRows[size_t(row)].text : QString();
}

void LogListModel::RemoveAllRows()
{
    beginResetModel();
    mRows.clear();
    mShown = 0;
    endResetModel();
}
