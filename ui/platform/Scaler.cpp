/*
 * Scales the program's windows to the desktop's default font. InitScaling measures that font once
 * into a per-mille factor kept in file-level state, and ScaleX, ScaleXBy and MulDiv convert sizes
 * by it. InstallScaleHook adds an application-wide event filter that sends each top-level window
 * or dialog through ScaleForm at its first polish. ScaleForm scales image lists and icon sizes,
 * adjusts fonts, and passes every non-window child to the registered scale handlers, which owners
 * add and remove as pointer pairs. The image helpers fit and stretch icons into transparent RGBA
 * canvases.
 */
#include "ui/platform/Scaler.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QToolBar>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "ui/widgets/ImageList.h"

namespace qv {

namespace {

/// The height of "0" in the default font at 100 %.
constexpr int kReferenceHeight = 13;

// 1000 is 100 %, so nothing is scaled until InitScaling or SetScaleFactor changes it.
int g_scaleFactor = 1000;
// 0 leaves windows on the platform font; otherwise it holds the pixel height InitScaling raised
// the font to.
int g_defaultFontHeight = 0;
// Called in registration order, and kept free of duplicate pairs by RegisterScaleHandler.
std::vector<std::pair<TScaleHandler, void*>> g_handlers;
// A QPointer becomes null once its widget is destroyed, so ScaleForm's check never reaches a
// deleted main window.
QPointer<QWidget> g_mainForm;

/// Marks a window that ScaleForm has seen, so that a second polish does not scale it again.
constexpr char kScaledProperty[] = "qvScaled";

class TScaleHook final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Polish && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            const Qt::WindowType type = widget->windowType();
            // Only top-level plain windows and dialogs count. The property is set before ScaleForm
            // runs so that a later polish skips the window. Returning false lets every event reach
            // its target.
            if (widget->isWindow() && (type == Qt::Window || type == Qt::Dialog) &&
                !widget->property(kScaledProperty).toBool()) {
                widget->setProperty(kScaledProperty, true);
                ScaleForm(widget);
            }
        }
        return false;
    }
};

// Walks control's child widgets depth first, running the handlers on each with root as owner
// before descending into it.
void ScaleComponent(QWidget* root, QWidget* control) {
    for (QObject* child : control->children()) {
        if (!child->isWidgetType()) continue;
        auto* c = static_cast<QWidget*>(child);
        if (c->isWindow()) continue;  // scaled as a window of its own
        if (IsUIScaled()) {
            if (NeedsScaledImages()) {
                if (auto* bar = qobject_cast<QToolBar*>(c)) {
                    // Icon sizes grow only where NeedsScaledImages holds, and a view without a
                    // valid icon size keeps the style's.
                    bar->setIconSize(QSize(ScaleX(bar->iconSize().width()), ScaleX(bar->iconSize().height())));
                } else if (auto* view = qobject_cast<QAbstractItemView*>(c); view && view->iconSize().isValid()) {
                    view->setIconSize(QSize(ScaleX(view->iconSize().width()), ScaleX(view->iconSize().height())));
                }
            }
            // A font set to what the parent has anyway would stop following the parent's font.
            if (c->testAttribute(Qt::WA_SetFont) && c->font() == control->font()) c->setFont(QFont());
            // A font named "Default" at 9 points takes the raised pixel height, only when
            // InitScaling raised one.
            if (c->testAttribute(Qt::WA_SetFont) && c->font().family().compare("Default", Qt::CaseInsensitive) == 0 &&
                c->font().pointSize() == 9 && g_defaultFontHeight > 0) {
                QFont font = c->font();
                font.setPixelSize(g_defaultFontHeight);
                c->setFont(font);
            }
        }
        RunScaleHandlers(root, c);
        if (!c->children().isEmpty()) ScaleComponent(root, c);
    }
}

}  // namespace

int MulDiv(int a, int b, int c) {
    if (c == 0) return -1;
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    // Adding half of |c| before dividing rounds to nearest. Worked: MulDiv(7, 1250, 1000) gives
    // (17500 + 1000)/2000 = 9 for 8.75. The result is negative when exactly one of product and c
    // is.
    const std::int64_t magnitude = (std::llabs(product) * 2 + std::llabs(c)) / (std::llabs(c) * 2);
    return static_cast<int>((product < 0) != (c < 0) ? -magnitude : magnitude);
}

int ScaleXBy(int v, int factor) {
    if (factor == 1000) return v;
    if (v < 0) return -ScaleXBy(-v, factor);
    const int b = MulDiv(v, factor, 1000) & ~1;
    const bool odd = (v & 1) != 0;
    // Worked at factor 1250: v = 7 rounds to 9, is made even as 8, and its odd bit is restored to
    // give 9; v = 6 gives 8. At 800, v = 7 rounds to 6 and is lowered to the odd 5.
    int result = factor > 1000 ? (b | (odd ? 1 : 0)) : (odd ? b - 1 : b);
    // A small size at a small factor would round to nothing (or below): a visible gap or line
    // must stay visible, with its parity.
    if (v > 0 && result < 1) result = odd ? 1 : 2;
    return result;
}

void InitScaling() {
    g_defaultFontHeight = 0;
    QFont font = QApplication::font();
    int height = QFontMetrics(font).height();
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Uses the primary screen's logical dots per inch, at least 1, or 96 when there is no screen.
    const int ppi = screen ? std::max(1, static_cast<int>(std::lround(screen->logicalDotsPerInchY()))) : 96;
    // Worked at 96 dpi: a font 8 pixels high is below 10, so the default height becomes 10 and the
    // font is measured again at that size.
    if (height * 96 / ppi < 10) {
        g_defaultFontHeight = ppi * 10 / 96;
        font.setPixelSize(g_defaultFontHeight);
        height = QFontMetrics(font).height();
    }
    // Worked: a height of 13 gives 1000, and 16 gives 16000/13 = 1231 rounded.
    SetScaleFactor(MulDiv(height, 1000, kReferenceHeight));
}

int ScaleFactor() { return g_scaleFactor; }
void SetScaleFactor(int factor) { g_scaleFactor = factor; }
int DefaultFontHeight() { return g_defaultFontHeight; }
bool IsUIScaled() { return g_scaleFactor != 1000; }
// Between 1000 and 1353 images keep their size: a height of 17 gives 1308 and keeps them, 18 gives
// 1385 and scales them.
bool NeedsScaledImages() { return g_scaleFactor > 1353 || g_scaleFactor < 1000; }
int ScaleX(int v) { return ScaleXBy(v, g_scaleFactor); }

void RegisterScaleHandler(TScaleHandler handler, void* data) {
    // A pair already present is left alone, so registering twice never runs a handler twice.
    if (FindScaleHandler(handler, data) < 0) g_handlers.emplace_back(handler, data);
}

int FindScaleHandler(TScaleHandler handler, void* data) {
    for (std::size_t i = 0; i < g_handlers.size(); ++i)
        if (g_handlers[i].first == handler && g_handlers[i].second == data) return static_cast<int>(i);
    return -1;
}

void UnregisterScaleHandler(TScaleHandler handler, void* data) {
    const int index = FindScaleHandler(handler, data);
    // Removing a pair that is not registered does nothing.
    if (index >= 0) g_handlers.erase(g_handlers.begin() + index);
}

void RunScaleHandlers(QObject* owner, QObject* component) {
    // A copy: a handler may register another.
    const auto handlers = g_handlers;
    for (const auto& [handler, data] : handlers) handler(data, owner, component);
}

void ScaleOwnedComponents(QObject* owner) {
    // findChildren searches the whole subtree, not only the direct children.
    for (QObject* component : owner->findChildren<QObject*>()) {
        if (IsUIScaled() && NeedsScaledImages())
            if (auto* list = qobject_cast<TImageList*>(component))
                ResizeImageList(*list, ScaleX(list->Width()), ScaleX(list->Height()));
        // Widgets meet the handlers in ScaleForm's pass over the controls.
        if (!component->isWidgetType()) RunScaleHandlers(owner, component);
    }
}

void ResizeImageList(TImageList& list, int width, int height) { list.SetSize(width, height); }

QImage FitImageToSquare(const QImage& image, int size) {
    // The 1 in the max guards a null image. Worked: 96x48 into 16 gives f = 1/6, so a 16x8 image
    // is placed at (0, 4).
    const double f = static_cast<double>(size) / std::max({image.width(), image.height(), 1});
    const int w = static_cast<int>(std::lround(image.width() * f));
    const int h = static_cast<int>(std::lround(image.height() * f));
    return StretchImageTo(image, size, size, QRect((size - w) / 2, (size - h) / 2, w, h));
}

QImage StretchImageTo(const QImage& image, int width, int height, const QRect& rect) {
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    // An empty rect or a null image leaves the canvas fully transparent.
    if (!rect.isEmpty() && !image.isNull()) {
        // Qt's smooth scaling averages the pixels it drops; a painter's bilinear stretch would
        // alias a 96-pixel icon shrunk to 16.
        const QImage scaled = image.size() == rect.size()
                                  ? image
                                  : image.scaled(rect.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&out);
        painter.drawImage(rect.topLeft(), scaled);
    }
    // Drawn premultiplied, then returned as straight RGBA bytes.
    return out.convertToFormat(QImage::Format_RGBA8888);
}

void ScaleForm(QWidget* form) {
    // Layouts follow the font by themselves, and pixel sizes set in code pass through ScaleX where
    // they are set; scaling the window's geometry again here would scale them twice.
    if (!form->testAttribute(Qt::WA_SetWindowIcon) && g_mainForm && g_mainForm != form &&
        g_mainForm->testAttribute(Qt::WA_SetWindowIcon))
        form->setWindowIcon(g_mainForm->windowIcon());
    // A window without an icon of its own takes the main window's, and only when the main window
    // has one set.
    if (IsUIScaled()) ScaleOwnedComponents(form);
    // Runs at every factor, so the handlers see the controls even at 100 %.
    ScaleComponent(form, form);
    // The window's own font gets the raised height after its children have been handled.
    if (g_defaultFontHeight > 0) {
        QFont font = form->font();
        font.setPixelSize(g_defaultFontHeight);
        form->setFont(font);
    }
}

void SetMainForm(QWidget* form) { g_mainForm = form; }

void InstallScaleHook() {
    static TScaleHook* hook = nullptr;
    // The static pointer makes repeated calls install one filter, and parenting it to qApp deletes
    // it with the application.
    if (hook) return;
    hook = new TScaleHook(qApp);
    qApp->installEventFilter(hook);
}

}  // namespace qv
