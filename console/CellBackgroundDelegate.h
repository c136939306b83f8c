#pragma once

#include <QStyledItemDelegate>
#include <functional>

// Lets the owner of a list fill a cell's background before the list draws the
// cell's selection highlight and text over it.
class CellBackgroundDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using PaintBackground = std::function<void(QPainter* painter, const QRect& cell, int row, int column)>;

    CellBackgroundDelegate(PaintBackground paintBackground, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    PaintBackground mPaintBackground;
};
