#pragma once

#include <QAbstractListModel>
#include <QString>
#include <vector>

// The rows of the log list: one cell text and one tag per row, in the order
// they were added. Kept as a plain model so that the list view can lay out a
// very long log with uniform row heights.
//
// Rows are added in two steps: AddRow keeps a row after the last one without
// telling the list, and InsertPendingRows hands every row kept so to the list
// in one insertion. A list lays itself out and repaints after each insertion,
// so one insertion per burst instead of one per row keeps the list's cost
// independent of how many lines a burst holds.
class LogListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Roles { TagRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    // The rows the list has been given.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Keeps a row for the next insertion.
    void AddRow(const QString& text, const QString& tag);
    // Gives the list every row added since the last insertion, in the order
    // they were added; returns how many.
    int InsertPendingRows();
    QString RowTag(int row) const;
    QString CellText(int row) const;
    // Removes every row, those not yet given to the list too.
    void RemoveAllRows();

private:
    struct Row
    {
        QString text;
        QString tag;
    };
    // The list's rows, then those still to be given to it.
    std::vector<Row> mRows;
    size_t mShown = 0;
};
