/*
 * Paints each horizontal header section through the owner's callback, then draws the heading label
 * over it unless the callback reports it drew everything, and ends with a vertical divider line.
 */
#include "HeaderContentView.h"

#include <QPainter>
#include <QStyleOptionHeader>

HeaderContentView::HeaderContentView(PaintContent paintContent, QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent)
    , mPaintContent(std::move(paintContent))
{
}

void HeaderContentView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    // Without a callback, or for an invalid section area, the default section painting is used
    // instead.
    if (!mPaintContent || !rect.isValid()) {
        QHeaderView::paintSection(painter, rect, logicalIndex);
        return;
    }
    painter->save();
    painter->setClipRect(rect);
    if (!mPaintContent(painter, rect, logicalIndex)) {
        QStyleOptionHeader option;
        initStyleOption(&option);
        option.rect = rect;
        option.section = logicalIndex;
        option.text = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
        option.textAlignment = defaultAlignment();
        // Only the label element is drawn, so the background the callback painted stays visible.
        option.rect = style()->subElementRect(QStyle::SE_HeaderLabel, &option, this);
        style()->drawControl(QStyle::CE_HeaderLabel, &option, painter, this);
    }
    // A line between the headings, as the list draws between its columns.
    painter->setPen(palette().color(QPalette::Mid));
    painter->drawLine(rect.topRight(), rect.bottomRight());
    painter->restore();
}
