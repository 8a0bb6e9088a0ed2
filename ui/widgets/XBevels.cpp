#include "ui/widgets/XBevels.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace qv {

TBevel::TBevel(QWidget* parent, TBevelShape shape) : QWidget(parent), m_shape(shape) {
    setFocusPolicy(Qt::NoFocus);
    // A bevel decorates; clicks go to nothing and it never covers the controls drawn over it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TBevel::SetShape(TBevelShape shape) {
    if (m_shape == shape) return;
    m_shape = shape;
    update();
}

void TBevel::SetStyle(TBevelStyle style) {
    if (m_style == style) return;
    m_style = style;
    update();
}

QSize TBevel::sizeHint() const {
    // Lines are two pixels across (shadow and highlight); boxes take what the layout gives.
    switch (m_shape) {
    case TBevelShape::bsTopLine:
    case TBevelShape::bsBottomLine:
        return {50, 2};
    case TBevelShape::bsLeftLine:
    case TBevelShape::bsRightLine:
        return {2, 50};
    default:
        return {50, 50};
    }
}

void TBevel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    PaintPlain(painter);
}

void TBevel::PaintPlain(QPainter& painter) {
    const QColor shadow = palette().color(QPalette::Dark);
    const QColor light = palette().color(QPalette::Light);
    QColor first = m_style == TBevelStyle::bsLowered ? shadow : light;
    QColor second = m_style == TBevelStyle::bsLowered ? light : shadow;
    const int w = width();
    const int h = height();
    // Top and left edges in the first colour, bottom and right in the second, so that the light
    // seems to come from the top left.
    auto box = [&painter](int left, int top, int right, int bottom, const QColor& topLeft, const QColor& bottomRight) {
        painter.setPen(topLeft);
        painter.drawLine(left, bottom, left, top);
        painter.drawLine(left, top, right, top);
        painter.setPen(bottomRight);
        painter.drawLine(right, top, right, bottom);
        painter.drawLine(right, bottom, left, bottom);
    };
    auto line = [&painter](const QColor& color, int x1, int y1, int x2, int y2) {
        painter.setPen(color);
        painter.drawLine(x1, y1, x2, y2);
    };
    switch (m_shape) {
    case TBevelShape::bsBox:
        box(0, 0, w - 1, h - 1, first, second);
        break;
    case TBevelShape::bsFrame:
        // An etched groove: the second shade one pixel in, the first on top of it.
        box(1, 1, w - 1, h - 1, second, second);
        box(0, 0, w - 2, h - 2, first, first);
        break;
    case TBevelShape::bsTopLine:
        line(first, 0, 0, w - 1, 0);
        line(second, 0, 1, w - 1, 1);
        break;
    case TBevelShape::bsBottomLine:
        line(first, 0, h - 2, w - 1, h - 2);
        line(second, 0, h - 1, w - 1, h - 1);
        break;
    case TBevelShape::bsLeftLine:
        line(first, 0, 0, 0, h - 1);
        line(second, 1, 0, 1, h - 1);
        break;
    case TBevelShape::bsRightLine:
        line(first, w - 2, 0, w - 2, h - 1);
        line(second, w - 1, 0, w - 1, h - 1);
        break;
    case TBevelShape::bsSpacer:
        break;
    }
}

TXBevel::TXBevel(QWidget* parent) : TBevel(parent, TBevelShape::bsFrame) {}

void TXBevel::paintEvent(QPaintEvent* event) {
    if (Shape() != TBevelShape::bsFrame) {
        TBevel::paintEvent(event);
        return;
    }
    // The style is the theme here: its group-box frame in the normal, enabled state.
    QPainter painter(this);
    QStyleOptionFrame option;
    option.initFrom(this);
    option.rect = rect();
    option.state = QStyle::State_Enabled;
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.features = QStyleOptionFrame::None;
    style()->drawPrimitive(QStyle::PE_FrameGroupBox, &option, &painter, this);
}

}  // namespace qv
