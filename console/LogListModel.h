#pragma once

#include <QAbstractListModel>
#include <QString>
#include <deque>

// The rows of the log list: one cell text and one tag per row, in the order
// they were added. Kept as a plain model so that the list view can lay out a
// very long log with uniform row heights.
//
// Rows are added in two steps: AddRow keeps a row after the last one without
// telling the list, and InsertPendingRows hands every row kept so to the list
// in one insertion. A list lays itself out and repaints after each insertion,
// so one insertion per burst instead of one per row keeps the list's cost
// independent of how many lines a burst holds.
//
// Every client that reaches the port can make rows, so the log holds a fixed
// budget of memory: a row's text is cut at kLongestRow characters, and once
// the rows' cost passes kBudget the oldest go, an eighth of the budget at a
// time, so that the list removes rows seldom and in one piece.
class LogListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Roles { TagRole = Qt::UserRole + 1 };

    // The longest row text kept; a longer one keeps its start, followed by
    // kCutMark.
    static constexpr int kLongestRow = 4096;
    static constexpr QChar kCutMark = QChar(0x2026);
    // What the rows may cost, as RowCost counts it.
    static constexpr qint64 kBudget = qint64(48) << 20;
    // The memory a row of text and tag holds in the window, the list's own
    // share included: measured with bench_logview, about 130 bytes for a row
    // besides two bytes for each character the texts have room for.
    static qint64 RowCost(const QString& text, const QString& tag)
    {
        return 128 + 2 * (qint64(text.capacity()) + tag.capacity());
    }

    using QAbstractListModel::QAbstractListModel;

    // The rows the list has been given.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Keeps a row for the next insertion, cut to the longest row kept; the
    // oldest rows go when the budget is spent.
    void AddRow(const QString& text, const QString& tag);
    // Gives the list every row added since the last insertion, in the order
    // they were added; returns how many.
    int InsertPendingRows();
    QString RowTag(int row) const;
    QString CellText(int row) const;
    // Removes every row, those not yet given to the list too.
    void RemoveAllRows();
    // What the rows kept cost now, shown or not.
    qint64 Cost() const { return mCost; }

private:
    struct Row
    {
        QString text;
        QString tag;
    };
    void DropOldestRows();

    // The list's rows, then those still to be given to it.
    std::deque<Row> mRows;
    size_t mShown = 0;
    qint64 mCost = 0;
};
