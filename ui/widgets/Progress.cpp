/*
 * Implements the single progress window and the free functions that drive it through the global
 * ProgressForm. ShowProgress creates the form on first use and resets its start tick, cancel
 * state, total and position. SetProgress and SetProgressStep first check for a pending cancel,
 * which hides the window and throws, and only then update the display. SetProgress shows the
 * window once ShowDelay has passed since the start. While the window is shown, it keeps the other
 * windows it disabled so that HideProgress can enable them again.
 */
#include "ui/widgets/Progress.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/ResStrings.h"
#include "ui/platform/Application.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {

// Each ShowProgress writes this back into TProgressForm::ShowDelay, so a caller's change to the
// delay lasts only until the next start.
constexpr int kDefaultShowDelay = 3000;

// Called only when the form is first created, right before the cancel text can be raised.
void RegisterProgressStrings() {
    static constexpr TResStringDef kTable[] = {QV_PROGRESS_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("progress", kTable);
}

}  // namespace

// Example: 1 of 3 gives 33.33, shown as "33.3%". 5 of 2 gives 250, clamped to "100.0%".
std::string ProgressPercentText(std::int64_t position, std::int64_t total) {
    double percent = 0;
    if (total != 0) percent = std::clamp(static_cast<double>(position) * 100.0 / static_cast<double>(total), 0.0, 100.0);
    return Format("%.1f%%", percent);
}

// Integer division truncates, so 2 of 3 puts the bar at 66 while the label reads "66.7%".
int ProgressBarPosition(std::int64_t position, std::int64_t total) {
    if (total == 0) return 0;
    // Wide enough that a position of many gigabytes times 100 cannot overflow.
    const auto bar = static_cast<__int128>(position) * 100 / total;
    // The bar's range is 0 to 100; a value past it would be dropped and leave the old one.
    return static_cast<int>(std::clamp<__int128>(bar, 0, 100));
}

TProgressForm::TProgressForm(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ProgressForm"));
    // A tool window without the window manager's buttons: Cancel is the only way out.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    m_txStep = new QLabel(this);
    m_txStep->setObjectName(QStringLiteral("txStep"));
    // A long step text is cut at the window's edge instead of widening the window.
    m_txStep->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_txPercent = new QLabel(this);
    m_txPercent->setObjectName(QStringLiteral("txPercent"));
    m_txPercent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("ProgressBar"));
    m_progressBar->setRange(0, 100);
    m_progressBar->setTextVisible(false);
    m_btCancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_btCancel->setObjectName(QStringLiteral("btCancel"));
    m_btCancel->setAutoDefault(false);
    connect(m_btCancel, &QPushButton::clicked, this, [this] { GuardedCall([this] { btCancelClick(); }); });

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
    layout->setHorizontalSpacing(ScaleX(8));
    layout->setVerticalSpacing(ScaleX(6));
    layout->addWidget(m_txStep, 0, 0);
    layout->addWidget(m_txPercent, 0, 1);
    layout->addWidget(m_progressBar, 1, 0, 1, 2);
    layout->addWidget(m_btCancel, 1, 2);
    layout->setColumnStretch(0, 1);
    // The width is fixed, and the height is the scaled minimum or the layout's need, whichever is
    // larger. The step label's Ignored policy keeps long text from changing this.
    setFixedSize(ScaleX(492), std::max(ScaleX(83), layout->sizeHint().height()));

    m_txPercent->setText(QString::fromStdString(ProgressPercentText(0, 0)));
}

TProgressForm::~TProgressForm() {
    // Clears the global so that later reports do nothing and the next ShowProgress builds a new
    // form.
    if (ProgressForm == this) ProgressForm = nullptr;
}

// The cancel request lives in the button's enabled state, and only ShowProgress enables the button
// again.
bool TProgressForm::CancelRequested() const { return !m_btCancel->isEnabled(); }

void TProgressForm::btCancelClick() { m_btCancel->setEnabled(false); }

// Once Cancel is disabled, Esc and close requests do nothing, and the window stays up until the
// operation reacts.
void TProgressForm::reject() {
    if (m_btCancel->isEnabled()) m_btCancel->click();
}

// Hides first, so the disabled windows are enabled before the operation's error handling runs. The
// button stays disabled, so every further report throws again until the next start.
void TProgressForm::CheckCanceled() {
    if (!CancelRequested()) return;
    HideProgress();
    throw Exception(res::progress::sUserCanceled);
}

void TProgressForm::ShowPosition(std::int64_t position) {
    // A repeated position costs nothing. HideProgress stores -1, so the first report after it
    // always redraws. Negative positions show as 0.
    if (position == m_position) return;
    m_position = std::max<std::int64_t>(position, 0);
    m_progressBar->setValue(ProgressBarPosition(m_position, m_total));
    m_txPercent->setText(QString::fromStdString(ProgressPercentText(m_position, m_total)));
}

void TProgressForm::CentreOnScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Prefers the screen of the active window and falls back to the primary screen. With neither,
    // the window keeps its place.
    if (QWidget* active = QApplication::activeWindow(); active != nullptr && active->screen() != nullptr) {
        screen = active->screen();
    }
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
}

void ShowProgress(const std::string& caption, std::int64_t total) {
    if (ProgressForm == nullptr) {
        RegisterProgressStrings();
        ProgressForm = new TProgressForm();
    }
    TProgressForm& form = *ProgressForm;
    TProgressForm::ShowDelay = kDefaultShowDelay;
    form.m_startTick = Clock().TickCount();
    // Enabled before SetProgress(0) below, or that call would throw for a cancel left over from
    // the previous operation.
    form.m_btCancel->setEnabled(true);
    form.setWindowTitle(QStringLiteral(" ") + QString::fromStdString(caption));
    // A negative total is stored as 0, which means unknown.
    form.m_total = std::max<std::int64_t>(total, 0);
    SetProgress(0);
    // Changing the window flags hides a shown window; only a window made to stay on top needs it.
    if (form.windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        const bool visible = form.isVisible();
        form.setWindowFlag(Qt::WindowStaysOnTopHint, false);
        if (visible) form.show();
    }
    // Clears the step text left by the previous operation.
    SetProgressStep(std::string());
    form.m_txStep->setVisible(true);
}

void SetProgressStep(const std::string& text) {
    if (ProgressForm == nullptr) return;
    ProgressForm->CheckCanceled();
    ProgressForm->m_txStep->setText(QString::fromStdString(text));
}

void SetProgress(std::int64_t position) {
    if (ProgressForm == nullptr) return;
    TProgressForm& form = *ProgressForm;
    form.CheckCanceled();
    form.ShowPosition(position);
    // While shown, each report processes events so that Cancel clicks and repaints get through.
    if (form.isVisible()) {
        QApplication::processEvents();
        return;
    }
    const int delay = TProgressForm::ShowDelay;
    // Example: with a delay of 3000 and a start at tick 1000, a report at tick 4200 sees 3200 and
    // shows the window.
    if (delay >= 0 && Clock().TickCount() - form.m_startTick >= static_cast<std::uint32_t>(delay)) {
        ShowProgressNow();
        // A busy cursor over the window would hide that Cancel can be pressed.
        ResetWaitCursor();
    }
}

void ShowProgressNow() {
    if (ProgressForm == nullptr) return;
    TProgressForm& form = *ProgressForm;
    // An already visible window is not shown again, so its windows are not disabled a second time.
    if (!form.isVisible()) {
        form.CentreOnScreen();
        form.show();
        form.raise();
        form.activateWindow();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            // Windows that are already disabled are skipped, so HideProgress enables only what
            // this call disabled.
            if (window == &form || !window->isVisible() || !window->isEnabled()) continue;
            const Qt::WindowType type = window->windowType();
            if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop) continue;
            window->setEnabled(false);
            form.m_disabledWindows.emplace_back(window);
        }
    }
    QApplication::processEvents();
}

void HideProgress() {
    // Cleanup paths call it whether or not an operation ever started the window.
    if (ProgressForm == nullptr) return;
    TProgressForm& form = *ProgressForm;
    // A window closed meanwhile is gone from the list, not enabled through a dangling pointer.
    for (const QPointer<QWidget>& window : form.m_disabledWindows) {
        if (window != nullptr) window->setEnabled(true);
    }
    form.m_disabledWindows.clear();
    form.hide();
    form.m_position = -1;
    QApplication::processEvents();
}

}  // namespace qv
