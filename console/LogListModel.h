#pragma once

#include <QAbstractListModel>
#include <QString>
#include <vector>

// The rows of the log list: one cell text and one tag per row, in the order
// they were added. Kept as a plain model so that the list view can lay out a
// very long log with uniform row heights.
class LogListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Roles { TagRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Appends a row and returns its index.
    int AddRow(const QString& text);
    void SetRowTag(int row, const QString& tag);
    QString RowTag(int row) const;
    QString CellText(int row) const;
    void RemoveAllRows();

private:
    struct Row
    {
        QString text;
        QString tag;
    };
    std::vector<Row> mRows;
};
