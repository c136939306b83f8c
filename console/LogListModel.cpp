#include "LogListModel.h"

#include <algorithm>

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
    Row row{text, tag};
    if (row.text.size() > kLongestRow) {
        // A copy of its own, so that the cut text does not keep the whole one
        // alive; a character outside the basic plane is not cut in half.
        const int kept = row.text.at(kLongestRow - 1).isHighSurrogate() ? kLongestRow - 1 : kLongestRow;
        row.text = QString(row.text.constData(), kept) + kCutMark;
    }
    // Text decoded from UTF-8 may hold room for as many characters as it had
    // bytes: room that would count against the budget without showing.
    row.text.squeeze();
    row.tag.squeeze();
    mCost += RowCost(row.text, row.tag);
    mRows.push_back(std::move(row));
    if (mCost > kBudget)
        DropOldestRows();
}

void LogListModel::DropOldestRows()
{
    // Down to seven eighths of the budget: the next removal is then at least
    // an eighth of the budget away.
    size_t dropped = 0;
    qint64 freed = 0;
    while (dropped < mRows.size() && mCost - freed > kBudget - kBudget / 8) {
        freed += RowCost(mRows[dropped].text, mRows[dropped].tag);
        ++dropped;
    }
    // The list is told of the rows it has been given; rows it has not been
    // given yet simply never reach it.
    const size_t shownDropped = std::min(dropped, mShown);
    if (shownDropped > 0)
        beginRemoveRows(QModelIndex(), 0, int(shownDropped) - 1);
    mRows.erase(mRows.begin(), mRows.begin() + qsizetype(dropped));
    mShown -= shownDropped;
    mCost -= freed;
    if (shownDropped > 0)
        endRemoveRows();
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
    mCost = 0;
    endResetModel();
}
