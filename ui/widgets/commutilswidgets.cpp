#include "ui/widgets/commutilswidgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMargins>
#include <QPalette>
#include <QRadioButton>
#include <QScreen>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>

namespace qv {

namespace {

int g_waitCursorCount = 0;

TRect ToTRect(const QRect& r) {
    return TRect{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()};
}

QMargins OwnFrame(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// The frame the window manager puts around window: its own once the platform knows it, else that
// of a window already on the screen (a dialog's frame is as wide as its parent's).
QMargins FrameMargins(const QWidget& window) {
    if (window.testAttribute(Qt::WA_WState_Created)) {
        const QMargins own = OwnFrame(window);
        if (!own.isNull()) return own;
    }
    const QWidget* framed =
        window.parentWidget() != nullptr ? window.parentWidget()->window() : QApplication::activeWindow();
    if (framed == nullptr || framed == &window || !framed->isVisible()) return {};
    return OwnFrame(*framed);
}

// Pixels scaled from the 96 per inch the sizes were chosen at, rounded like MulDiv.
int Scaled(int pixels, int dpi) {
    return (pixels * dpi + 48) / 96;
}

}  // namespace

void FitFormToWorkArea(QWidget& form) {
    TRect area;
    TRect bounds;
    QRect frame;
    if (!form.isWindow() && form.parentWidget() != nullptr) {
        area = ToTRect(form.parentWidget()->rect());
        bounds = ToTRect(form.geometry());
    } else {
        QScreen* screen = form.screen();
        if (screen == nullptr) screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return;
        area = ToTRect(screen->availableGeometry());
        // The frame is what must stay inside the area; the title bar above all.
        frame = form.frameGeometry();
        bounds = ToTRect(frame);
    }
    const bool canResize = form.minimumSize() != form.maximumSize() &&
                           !form.windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint);
    FitRectInto(bounds, area, canResize);
    if (frame.isNull()) {
        form.setGeometry(bounds.Left, bounds.Top, bounds.Width(), bounds.Height());
        return;
    }
    const int frameWidth = frame.width() - form.width();
    const int frameHeight = frame.height() - form.height();
    form.move(bounds.Left, bounds.Top);
    form.resize(bounds.Width() - frameWidth, bounds.Height() - frameHeight);
}

void FitWindowToWorkArea(QWidget& window) {
    QScreen* screen = window.screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    // Created, the window may learn its frame from the platform before it is shown.
    window.winId();
    const QMargins frame = FrameMargins(window);
    const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
    // A window not sized by the program yet gets its size from its layout when it is shown, at
    // most two thirds of the screen.
    const bool sized = window.testAttribute(Qt::WA_Resized);
    if (sized && (window.width() > room.width() || window.height() > room.height()))
        window.resize(window.size().boundedTo(room));
    if (!window.testAttribute(Qt::WA_Moved)) return;
    // A window's position is that of its frame, shown or not.
    const QPoint at = window.pos();
    TRect bounds{at.x(), at.y(), at.x() + frame.left() + window.width() + frame.right(),
                 at.y() + frame.top() + window.height() + frame.bottom()};
    FitRectInto(bounds, ToTRect(area), false);
    if (bounds.Left != at.x() || bounds.Top != at.y()) window.move(bounds.Left, bounds.Top);
}

void EnableControls(bool enable, const std::vector<QWidget*>& controls, const QColor& enabledColor,
                    const QColor& disabledColor) {
    for (QWidget* control : controls) {
        if (control == nullptr) continue;
        control->setEnabled(enable);
        if (qobject_cast<QLabel*>(control) != nullptr || qobject_cast<QAbstractButton*>(control) != nullptr)
            continue;
        QPalette palette = control->palette();
        palette.setColor(QPalette::Base, enable ? enabledColor : disabledColor);
        control->setPalette(palette);
    }
}

void EnableControls(bool enable, const std::vector<QWidget*>& controls) {
    const QPalette palette = QApplication::palette();
    EnableControls(enable, controls, palette.color(QPalette::Active, QPalette::Base),
                   palette.color(QPalette::Active, QPalette::Button));
}

int GetComboObject(const QComboBox& combo) {
    const int index = combo.currentIndex();
    if (index < 0 || index >= combo.count()) return 0;
    return combo.itemData(index).toInt();
}

void SelectComboObject(QComboBox& combo, int value) {
    for (int i = 0; i < combo.count(); ++i) {
        if (combo.itemData(i).toInt() == value) {
            combo.setCurrentIndex(i);
            return;
        }
    }
    combo.setCurrentIndex(-1);
}

int WaitCursorCount() {
    return g_waitCursorCount;
}

void EndWaitCursor() {
    if (--g_waitCursorCount < 1) {
        g_waitCursorCount = 0;
        while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
    }
}

void ResetWaitCursor() {
    g_waitCursorCount = 0;
    EndWaitCursor();
}

int AdjustControlHeight(QWidget& control, int extra, const QString& text) {
    QRect r = control.rect();
    const int oldBottom = r.y() + r.height();
    QString caption = text;
    if (caption.isEmpty()) {
        if (const auto* label = qobject_cast<const QLabel*>(&control)) {
            caption = label->text();
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(&control)) {
            caption = button->text();
        } else if (const auto* group = qobject_cast<const QGroupBox*>(&control)) {
            caption = group->title();
        }
    }
    const bool hasBox =
        qobject_cast<const QCheckBox*>(&control) != nullptr || qobject_cast<const QRadioButton*>(&control) != nullptr;
    const int dpi = control.logicalDpiY();
    if (hasBox) r.setLeft(r.left() + Scaled(16, dpi));
    const QFontMetrics metrics(control.font());
    int height = metrics.boundingRect(r, Qt::TextWordWrap | Qt::TextExpandTabs, caption).height();
    if (hasBox) height = std::max(height, Scaled(17, dpi));
    const int newBottom = r.y() + height + extra;
    control.resize(control.width(), newBottom - r.y());
    return newBottom - oldBottom;
}

QString PlainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    // Escaped into markup of its own; "pre" keeps its blanks and line breaks as a plain tool tip
    // shows them, on lines that do not wrap.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QLabel* NamedLabel(QWidget* parent, const char* name, const char* text) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

}  // namespace qv
