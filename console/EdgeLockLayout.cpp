#include "EdgeLockLayout.h"

#include <QWidget>

EdgeLockLayout::EdgeLockLayout(const QSize& designSize, QWidget* parent)
    : QLayout(parent)
    , mDesignSize(designSize)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

EdgeLockLayout::~EdgeLockLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void EdgeLockLayout::addWidget(QWidget* widget, const QRect& designGeometry, Qt::Edges locked)
{
    addChildWidget(widget);
    mItems.append({new QWidgetItem(widget), designGeometry, locked});
    invalidate();
}

void EdgeLockLayout::addItem(QLayoutItem* item)
{
    // An item added without a placement stays at the top left at its own size.
    mItems.append({item, QRect(QPoint(0, 0), item->sizeHint()), Qt::LeftEdge | Qt::TopEdge});
    invalidate();
}

QLayoutItem* EdgeLockLayout::itemAt(int index) const
{
    return index >= 0 && index < mItems.size() ? mItems.at(index).item : nullptr;
}

QLayoutItem* EdgeLockLayout::takeAt(int index)
{
    if (index < 0 || index >= mItems.size())
        return nullptr;
    QLayoutItem* item = mItems.takeAt(index).item;
    invalidate();
    return item;
}

int EdgeLockLayout::count() const
{
    return int(mItems.size());
}

QSize EdgeLockLayout::sizeHint() const
{
    return mDesignSize;
}

QSize EdgeLockLayout::minimumSize() const
{
    return QSize(0, 0);
}

// One axis: the start and length of a widget along it.
static void PlaceAxis(int& start, int& length, bool startLocked, bool endLocked, int growth)
{
    if (startLocked && endLocked)
        length += growth;
    else if (endLocked)
        start += growth;
}

// The geometry that a widget placed at designGeometry with the given locked
// edges takes inside a container of the given size.
static QRect Place(const QRect& designGeometry, Qt::Edges locked,
                   const QSize& designSize, const QSize& containerSize)
{
    int x = designGeometry.x(), width = designGeometry.width();
    int y = designGeometry.y(), height = designGeometry.height();
    PlaceAxis(x, width, locked & Qt::LeftEdge, locked & Qt::RightEdge,
              containerSize.width() - designSize.width());
    PlaceAxis(y, height, locked & Qt::TopEdge, locked & Qt::BottomEdge,
              containerSize.height() - designSize.height());
    return QRect(x, y, qMax(0, width), qMax(0, height));
}

void EdgeLockLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    for (const Placement& placement : qAsConst(mItems)) {
        const QRect geometry = Place(placement.design, placement.locked, mDesignSize, rect.size())
                                   .translated(rect.topLeft());
        // Widgets take their geometry as given, not bounded by their size hints:
        // the design sizes are exact.
        if (QWidget* widget = placement.item->widget())
            widget->setGeometry(geometry);
        else
            placement.item->setGeometry(geometry);
    }
}
