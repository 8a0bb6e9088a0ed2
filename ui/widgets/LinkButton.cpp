/*
 * Draws a focusable link-style caption with an optional image from a TImageList on its left.
 * MeasureSize computes the needed size and also stores the caption's part in m_textSize, which
 * paintEvent later uses to centre the text beside the image. Remeasure runs after each change of
 * caption, font, image or wrapping, and the button resizes itself only when auto-sized and not
 * placed by its parent's layout. An assigned action supplies text, enabled state, tool tip and
 * visibility through its changed signal, and its image index through an event filter on dynamic
 * property changes. A left click released inside the button, or Space, reaches Click, which
 * triggers the action and then emits clicked.
 */
#include "ui/widgets/LinkButton.h"

#include <QAction>
#include <QApplication>
#include <QDynamicPropertyChangeEvent>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <algorithm>
#include <climits>

#include "ui/widgets/ImageList.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

// The caption's "&" marks a keyboard mnemonic, as on the other buttons of the program.
constexpr int kTextFlags = Qt::TextShowMnemonic | Qt::AlignLeft | Qt::AlignTop;

// Searches nested layouts recursively; an item that holds neither a widget nor a layout, such as a
// spacer, is skipped.
bool LayoutHolds(const QLayout& layout, const QWidget& widget) {
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        if (item->widget() == &widget) return true;
        if (item->layout() != nullptr && LayoutHolds(*item->layout(), widget)) return true;
    }
    return false;
}

// An absent property yields an invalid QVariant, so toInt clears ok and the result is -1; a value
// that is not a number also gives -1.
int ActionImageIndex(const QAction& action) {
    bool ok = false;
    const int index = action.property(kActionImageIndex).toInt(&ok);
    return ok ? index : -1;
}

// The image as it stands out under the mouse: a quarter of the way towards the hover colour.
QImage Blended(const QImage& source, const QColor& color) {
    // Converted to ARGB32 so each scan line can be read as QRgb pixels. For example, a red of 200
    // under a hover red of 0 becomes (600 + 0) / 4 = 150, and alpha is kept.
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            line[x] = qRgba((qRed(pixel) * 3 + color.red()) / 4, (qGreen(pixel) * 3 + color.green()) / 4,
                            (qBlue(pixel) * 3 + color.blue()) / 4, qAlpha(pixel));
        }
    }
    return image;
}

// The greyed image, as the program's disabled tool bar shows its icons.
QImage Greyed(const TImageList& list, int index) {
    // The image is copied into a one-image list so MakeDisabledImages works on it alone, and its
    // result sits at index 0.
    TImageList single(list.Width(), list.Height());
    single.Add(list.Image(index));
    TImageList disabled(list.Width(), list.Height());
    TDM::MakeDisabledImages(single, disabled);
    return disabled.Image(0);
}

}  // namespace

// Worked example with amount 96: (0,0,200) gives m = max(0,0,100) = 100 < 128, so d = 96 * (28/32
// + 1) = 96; 196 stays in range, giving (96,96,255) after clamping. (200,200,200) gives m = 200,
// 296 > 255, so d = -96 and the result is (104,104,104).
QColor AdjustLinkColor(const QColor& color, int amount) {
    const int red = color.red();
    const int green = color.green();
    const int blue = color.blue();
    const int m = std::max({red, green, blue / 2});
    // A dark colour needs a larger step before a frame in it shows beside the text.
    int d = m < 128 ? amount * ((128 - m) / 32 + 1) : amount;
    if (m + d > 255 || m + d < 0) d = -amount;
    auto channel = [d](int value) { return std::clamp(value + d, 0, 255); };
    return QColor(channel(red), channel(green), channel(blue));
}

// Both colours start as the application palette's link colour. The initial resize uses the default
// bounds of 100 by 25 before the first measure.
TLinkButton::TLinkButton(QWidget* parent) : QWidget(parent) {
    const QColor link = QApplication::palette().color(QPalette::Link);
    m_hoverColor = link;
    m_normalColor = link;
    setFocusPolicy(Qt::StrongFocus);
    resize(m_boundsWidth, m_boundsHeight);
    Remeasure();
}

TLinkButton::~TLinkButton() = default;

// Integer scaling: 96 dpi gives 2, and 144 dpi gives 288 / 96 = 3.
int TLinkButton::FocusMargin() const { return logicalDpiX() * 2 / 96; }

bool TLinkButton::ShowsImage() const {
    return m_images != nullptr && m_imageIndex >= 0 && m_imageIndex < m_images->Count();
}

// Has a side effect: m_textSize is overwritten, which is why const callers must restore it.
// Example: a 16-wide image, margin 2 and a non-empty caption give imagePart = 16 + 4 = 20; with
// wrapping at width 100 the text may use 100 - 20 - 4 = 76 pixels.
QSize TLinkButton::MeasureSize(int width, int height) {
    (void)height;  // the height never limits the text: a caption that needs more lines gets them
    const int m = FocusMargin();
    const QFontMetrics metrics(font());
    const QString text = m_caption.isEmpty() ? QStringLiteral("Xy") : m_caption;
    int imagePart = 0;
    if (ShowsImage()) imagePart = m_images->Width() + (m_caption.isEmpty() ? 0 : 2 * m);

    QSize textSize;
    if (m_wordWrap) {
        const int right = width - imagePart - 2 * m;
        // The height of INT_MAX / 2 leaves the line count unbounded, so only the width limits the
        // text.
        if (right > 0) textSize = metrics.boundingRect(QRect(0, 0, right, INT_MAX / 2), kTextFlags | Qt::TextWordWrap, text).size();
    } else {
        textSize = metrics.size(Qt::TextShowMnemonic, text);
    }
    // When right is 0 or less, textSize keeps QSize's default invalid value, which counts as zero
    // here.
    if (!textSize.isValid()) textSize = QSize(0, 0);
    // "Xy" only gives an empty caption its line height.
    if (m_caption.isEmpty()) textSize.setWidth(0);
    m_textSize = textSize;

    QSize result = textSize;
    result.rwidth() += imagePart;
    if (ShowsImage()) result.setHeight(std::max(result.height(), m_images->Height()));
    result += QSize(2 * m, 2 * m);
    return result;
}

QSize TLinkButton::sizeHint() const {
    // The const_cast is needed because MeasureSize stores m_textSize.
    return const_cast<TLinkButton*>(this)->MeasureSize(m_boundsWidth, m_boundsHeight);
}

int TLinkButton::heightForWidth(int width) const {
    // A measure for another width must not replace the text size the painting relies on.
    auto* self = const_cast<TLinkButton*>(this);
    const QSize kept = m_textSize;
    const int height = self->MeasureSize(width, m_boundsHeight).height();
    self->m_textSize = kept;
    return height;
}

void TLinkButton::Remeasure() {
    m_measured = MeasureSize(m_boundsWidth, m_boundsHeight);
    updateGeometry();
    // Inside a layout the layout places the button by its size hint; resizing it here as well
    // would fight the layout.
    const bool managed = parentWidget() != nullptr && parentWidget()->layout() != nullptr &&
                         LayoutHolds(*parentWidget()->layout(), *this);
    // m_adjusting stops the resizeEvent caused by this resize from starting another Remeasure.
    if (m_autoSize && !managed && !m_adjusting && size() != m_measured) {
        m_adjusting = true;
        resize(m_measured);
        m_adjusting = false;
    }
    update();
}

void TLinkButton::SetCaption(const QString& caption) {
    if (m_caption == caption) return;
    m_caption = caption;
    Remeasure();
}

void TLinkButton::SetTransparent(bool transparent) {
    m_transparent = transparent;
    // An opaque button fills its background with the palette's window colour; a transparent one
    // draws only its caption and image.
    setAutoFillBackground(!transparent);
    update();
}

void TLinkButton::SetWordWrap(bool wordWrap) {
    if (m_wordWrap == wordWrap) return;
    m_wordWrap = wordWrap;
    // The height-for-width flag is set only with wrapping, so layouts ask heightForWidth just when
    // the height depends on the width.
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(wordWrap);
    setSizePolicy(policy);
    Remeasure();
}

void TLinkButton::SetHoverColor(const QColor& color) {
    m_hoverColor = color;
    if (m_hovering) update();
}

void TLinkButton::SetHoverUnderLine(bool underLine) {
    m_hoverUnderLine = underLine;
    if (m_hovering) update();
}

void TLinkButton::SetImages(TImageList* images) {
    if (m_images == images) return;
    // The old list's destroyed signal must stop reaching this button, or its destruction would
    // still trigger a measure.
    if (m_images != nullptr) disconnect(m_images, &QObject::destroyed, this, nullptr);
    m_images = images;
    // A list that goes away before the button leaves it without images, not with a dangling list.
    if (images != nullptr) connect(images, &QObject::destroyed, this, [this] { Remeasure(); });
    Remeasure();
}

void TLinkButton::SetImageIndex(int index) {
    if (m_imageIndex == index) return;
    m_imageIndex = index;
    Remeasure();
}

void TLinkButton::SetAutoSize(bool autoSize) {
    m_autoSize = autoSize;
    if (autoSize) Remeasure();
}

void TLinkButton::SetAction(QAction* action, bool checkDefaults) {
    if (m_action == action) return;
    if (m_action != nullptr) {
        // Cuts every connection from the old action to this button, including the changed handler
        // set up below.
        disconnect(m_action, nullptr, this, nullptr);
        m_action->removeEventFilter(this);
    }
    m_action = action;
    if (action == nullptr) return;
    connect(action, &QAction::changed, this, [this] { ActionChanged(false); });
    // QAction announces no change of a dynamic property; its events carry it.
    action->installEventFilter(this);
    ActionChanged(checkDefaults);
    // With checkDefaults, an image index the button already has survives, and only -1 takes the
    // action's.
    if (!checkDefaults || m_imageIndex == -1) SetImageIndex(ActionImageIndex(*action));
    // Recorded after the choice above. When the button kept its own index, the two values usually
    // differ, so later changes to the action's image leave it alone.
    m_actionImageIndex = ActionImageIndex(*action);
}

// With checkDefaults, only values still at their defaults are taken: an empty caption, the enabled
// state, an empty tool tip and a non-hidden state.
void TLinkButton::ActionChanged(bool checkDefaults) {
    if (m_action == nullptr) return;
    if (!checkDefaults || m_caption.isEmpty()) SetCaption(m_action->text());
    if (!checkDefaults || isEnabled()) setEnabled(m_action->isEnabled());
    if (!checkDefaults || toolTip().isEmpty()) setToolTip(m_action->toolTip());
    // A button without a parent would become a window of its own if shown.
    if (parentWidget() != nullptr && (!checkDefaults || !isHidden())) setHidden(!m_action->isVisible());
}

void TLinkButton::ActionImageIndexChanged() {
    const int index = ActionImageIndex(*m_action);
    // Example: the button shows 3, taken from the action, and the action's property becomes 5.
    // Because m_imageIndex equals the remembered 3, the button switches to 5; had the button been
    // set to 7 instead, it would keep 7.
    if (m_imageIndex == m_actionImageIndex) SetImageIndex(index);
    m_actionImageIndex = index;
}

bool TLinkButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_action && event->type() == QEvent::DynamicPropertyChange &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kActionImageIndex) {
        ActionImageIndexChanged();
    }
    // The event is passed on in every case, so the action still receives it.
    return QWidget::eventFilter(watched, event);
}

void TLinkButton::Click() {
    // A disabled button ignores clicks from both the mouse and the keyboard, and triggers no
    // action.
    if (!isEnabled()) return;
    if (m_action != nullptr) m_action->trigger();
    emit clicked();
}

void TLinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int m = FocusMargin();
    QFont textFont = font();
    QColor color;
    if (m_hovering) {
        color = m_hoverColor;
        // The underline is dropped while the mouse is held down, so a pressed link shows a frame
        // instead.
        textFont.setUnderline(m_hoverUnderLine && !m_mouseDown);
    } else {
        color = m_normalColor;
    }
    QRect r = rect().adjusted(m, m, -m, -m);

    if (ShowsImage()) {
        const QImage& image = m_images->Image(m_imageIndex);
        // A disabled button greys its image first, then blends any hovered image a quarter of the
        // way towards the hover colour.
        if (!isEnabled()) painter.drawImage(r.topLeft(), Greyed(*m_images, m_imageIndex));
        else if (m_hovering) painter.drawImage(r.topLeft(), Blended(image, m_hoverColor));
        else painter.drawImage(r.topLeft(), image);
        r.setLeft(r.left() + m_images->Width() + 2 * m);
        // Centres the text on a taller image. For example, a 16-pixel image beside 13-pixel text
        // moves the text down (16 - 13) / 2 = 1 pixel.
        if (m_textSize.height() < m_images->Height()) r.setTop(r.top() + (m_images->Height() - m_textSize.height()) / 2);
    }

    if (!isEnabled()) color = palette().color(QPalette::Disabled, QPalette::WindowText);
    painter.setFont(textFont);
    painter.setPen(color);
    painter.drawText(r, kTextFlags | (m_wordWrap ? Qt::TextWordWrap : 0), m_caption);

    if (m_mouseDown) {
        // The pressed frame lies one pixel outside the text area and uses the current colour as
        // adjusted by AdjustLinkColor.
        r.adjust(-1, -1, 1, 1);
        painter.setPen(AdjustLinkColor(color, 96));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(r.adjusted(0, 0, -1, -1));
    }

    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = rect();
        option.backgroundColor = Qt::white;
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void TLinkButton::enterEvent(QEnterEvent* event) {
    // Remembers whether a cursor had been set explicitly, so leaveEvent can restore it or else
    // unset the cursor.
    m_hadCursor = testAttribute(Qt::WA_SetCursor);
    m_savedCursor = cursor();
    setCursor(m_hoverCursor);
    m_hovering = true;
    if (OnMouseEnter) OnMouseEnter();
    update();
    QWidget::enterEvent(event);
}

void TLinkButton::leaveEvent(QEvent* event) {
    m_hovering = false;
    if (m_hadCursor) setCursor(m_savedCursor);
    else unsetCursor();
    if (OnMouseLeave) OnMouseLeave();
    update();
    QWidget::leaveEvent(event);
}

void TLinkButton::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
    // Accepted, so that the release comes back here and not to the parent.
    event->accept();
    // Only the left button arms a click, though every press takes the focus and repaints.
    if (event->button() == Qt::LeftButton) m_mouseDown = true;
    update();
}

void TLinkButton::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && m_mouseDown) {
        m_mouseDown = false;
        update();
        // Releasing outside the button cancels the click, so dragging away from a link does not
        // follow it.
        if (rect().contains(event->position().toPoint())) Click();
    }
}

void TLinkButton::keyPressEvent(QKeyEvent* event) {
    constexpr Qt::KeyboardModifiers kModifiers = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    // Space with any modifier held is passed on unchanged.
    if (event->key() == Qt::Key_Space && (event->modifiers() & kModifiers) == 0) {
        event->accept();
        Click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TLinkButton::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void TLinkButton::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void TLinkButton::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A font change alters the measure, and an enabled change switches to the greyed image and
    // text.
    if (event->type() == QEvent::FontChange) Remeasure();
    else if (event->type() == QEvent::EnabledChange) update();
}

void TLinkButton::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The remembered bounds follow the real size, so the next measure wraps at the width the
    // button actually has.
    m_boundsWidth = width();
    m_boundsHeight = height();
    // With wrapping, a new width can change the needed height, so the button measures again.
    if (m_wordWrap && m_autoSize && !m_adjusting) Remeasure();
}

}  // namespace qv
