/*
 * Lets the owner's callback fill each cell, clipped to it, before the styled delegate draws
 * selection and text on top.
 */
#include "CellBackgroundDelegate.h"

#include <QPainter>

CellBackgroundDelegate::CellBackgroundDelegate(PaintBackground paintBackground, QObject* parent)
    : QStyledItemDelegate(parent)
    , mPaintBackground(std::move(paintBackground))
{
}

void CellBackgroundDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const
{
    if (mPaintBackground) {
        // Save and restore keep the callback's pen and clip from reaching the base paint.
        painter->save();
        painter->setClipRect(option.rect);
        mPaintBackground(painter, option.rect, index.row(), index.column());
        painter->restore();
    }
    QStyledItemDelegate::paint(painter, option, index);
}
