#pragma once

// Bevels: the sunken or raised frames and lines that group and separate the controls of a
// dialog. TBevel paints the plain shaded shapes; TXBevel draws its frame as the style's group-box
// frame, so that a bevelled area matches the group boxes beside it.

#include <QWidget>

namespace qv {

/// The shape of a bevel: a box or frame around its rectangle, one edge line, or nothing.
enum class TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
/// Whether the bevel is pressed into the form or stands out of it.
enum class TBevelStyle { bsLowered, bsRaised };

/// A bevel drawn with the palette's light and dark shades; it takes no focus and no input.
class TBevel : public QWidget {
    Q_OBJECT
public:
    explicit TBevel(QWidget* parent = nullptr, TBevelShape shape = TBevelShape::bsBox);

    TBevelShape Shape() const { return m_shape; }
    void SetShape(TBevelShape shape);
    TBevelStyle Style() const { return m_style; }
    void SetStyle(TBevelStyle style);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    /// The shaded shape of Shape and Style over the whole client area.
    void PaintPlain(QPainter& painter);

private:
    TBevelShape m_shape;
    TBevelStyle m_style = TBevelStyle::bsLowered;
};

/// A bevel created as a frame, which the style paints as its group-box frame.
class TXBevel final : public TBevel {
    Q_OBJECT
public:
    explicit TXBevel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace qv
