#pragma once

#include <QHeaderView>
#include <functional>

// A horizontal header whose owner paints each section's content: the owner's
// painter gets the section's area (and may set the font of the heading); the
// header then draws the heading text over it, unless the owner says it has
// drawn everything itself.
class HeaderContentView : public QHeaderView
{
    Q_OBJECT
public:
    // True when the owner has drawn the whole section.
    using PaintContent = std::function<bool(QPainter* painter, const QRect& section, int column)>;

    HeaderContentView(PaintContent paintContent, QWidget* parent = nullptr);

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    PaintContent mPaintContent;
};
