#pragma once

#include <QLayout>
#include <QVector>

// Places each widget at a fixed design-time geometry inside a container of a
// fixed design size. When the container grows or shrinks, an edge that is
// locked keeps its distance to the same edge of the container; a widget
// locked on two opposite edges stretches. An edge that is not locked on
// either side of an axis behaves as if the left or top edge were locked.
class EdgeLockLayout : public QLayout
{
public:
    explicit EdgeLockLayout(const QSize& designSize, QWidget* parent = nullptr);
    ~EdgeLockLayout() override;

    void addWidget(QWidget* widget, const QRect& designGeometry, Qt::Edges locked);

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    struct Placement
    {
        QLayoutItem* item;
        QRect design;
        Qt::Edges locked;
    };

    QSize mDesignSize;
    QVector<Placement> mItems;
};
