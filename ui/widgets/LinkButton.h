#pragma once

// A focusable button that looks like a hyperlink: a caption in the link colour, underlined while
// the mouse is over it, with an optional image from an image list on its left. The main window's
// start-up panel and the About box use it.
//
// An action assigned to the button lends it its text, state and image; an action's image is its
// dynamic property "ImageIndex" (an index into the button's image list, -1 or absent for none).

#include <QColor>
#include <QCursor>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>

class QAction;

namespace qv {

class TImageList;

/// The colour of the frame drawn around a pressed link: color made lighter, or darker when
/// lighter would leave the colour range. m is the largest of red, green and half of blue; a dark
/// colour (m < 128) moves Amount times ((128 - m) div 32 + 1), any other Amount; when m plus that
/// leaves 0 to 255 the move is -Amount. Each channel is kept within 0 to 255.
QColor AdjustLinkColor(const QColor& color, int amount);

/// The name of the action property that holds an action's image index.
inline constexpr char kActionImageIndex[] = "ImageIndex";

class TLinkButton final : public QWidget {
    Q_OBJECT
public:
    explicit TLinkButton(QWidget* parent = nullptr);
    ~TLinkButton() override;

    QString Caption() const { return m_caption; }
    void SetCaption(const QString& caption);
    /// True: the parent's background shows through; False: the button fills its background.
    bool Transparent() const { return m_transparent; }
    void SetTransparent(bool transparent);
    bool WordWrap() const { return m_wordWrap; }
    void SetWordWrap(bool wordWrap);
    QColor HoverColor() const { return m_hoverColor; }
    void SetHoverColor(const QColor& color);
    QColor NormalColor() const { return m_normalColor; }
    /// Takes effect at the next paint.
    void SetNormalColor(const QColor& color) { m_normalColor = color; }
    bool HoverUnderLine() const { return m_hoverUnderLine; }
    void SetHoverUnderLine(bool underLine);
    QCursor HoverCursor() const { return m_hoverCursor; }
    void SetHoverCursor(const QCursor& cursor) { m_hoverCursor = cursor; }
    /// The image list (not owned); it clears itself when the list is destroyed.
    TImageList* Images() const { return m_images; }
    void SetImages(TImageList* images);
    int ImageIndex() const { return m_imageIndex; }
    void SetImageIndex(int index);
    /// True (the default): the button takes its measured size whenever it is measured again.
    bool AutoSize() const { return m_autoSize; }
    void SetAutoSize(bool autoSize);

    /// The action whose text, enabled state, tool tip, visibility and image the button shows and
    /// which a click triggers; nullptr for none. Not owned.
    QAction* Action() const { return m_action; }
    /// With checkDefaults the button keeps an image index of its own and takes the action's only
    /// when it has none; without, it takes the action's.
    void SetAction(QAction* action, bool checkDefaults = false);

    bool Hovering() const { return m_hovering; }
    /// True while the left mouse button that went down on the button is held.
    bool MouseDown() const { return m_mouseDown; }
    /// Focus margin: two pixels at 96 dots per inch.
    int FocusMargin() const;
    /// The size the button needs at width x height (the width matters when words wrap).
    QSize MeasureSize(int width, int height);
    /// The caption's part of the last measure (0 wide when the caption is empty).
    QSize TextSize() const { return m_textSize; }

    /// What a click does: the action is triggered, then clicked is emitted.
    void Click();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return m_wordWrap; }
    int heightForWidth(int width) const override;

    std::function<void()> OnMouseEnter;
    std::function<void()> OnMouseLeave;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ShowsImage() const;
    /// Measures again for the remembered bounds and, when auto-sized, takes the result.
    void Remeasure();
    void ActionChanged(bool checkDefaults);
    void ActionImageIndexChanged();

    QString m_caption;
    bool m_transparent = true;
    bool m_wordWrap = false;
    QColor m_hoverColor;
    QColor m_normalColor;
    bool m_hoverUnderLine = true;
    QCursor m_hoverCursor{Qt::PointingHandCursor};
    QPointer<TImageList> m_images;
    int m_imageIndex = -1;
    bool m_autoSize = true;
    QPointer<QAction> m_action;
    /// The action's image index as the button last saw it, so that a change of it reaches the
    /// button only while the button still shows the action's image.
    int m_actionImageIndex = -1;

    bool m_hovering = false;
    bool m_mouseDown = false;
    QCursor m_savedCursor;
    bool m_hadCursor = false;
    int m_boundsWidth = 100;
    int m_boundsHeight = 25;
    QSize m_textSize;
    QSize m_measured;
    bool m_adjusting = false;
};

}  // namespace qv
