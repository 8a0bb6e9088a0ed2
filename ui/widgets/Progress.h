#pragma once

// The program's one progress window: a step text, a percentage, a bar and a Cancel button in a
// small tool window. A long operation starts it (ShowProgress), reports (SetProgress,
// SetProgressStep) and ends it (HideProgress). The window comes up only when the operation
// takes longer than TProgressForm::ShowDelay, or at once through ShowProgressNow; while shown
// it disables the program's other windows. Pressing Cancel only disables the button: the
// operation's next report hides the window and raises "Canceled by the user.", which the
// operation's own error handling takes from there. Before the first start the reports and
// HideProgress do nothing. UI thread only.

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qv {

namespace res::progress {
#define QV_PROGRESS_STRINGS(X)                                                                          \
    X(sUserCanceled, "Canceled by the user.")
#define QV_PROGRESS_CONSTANT(ident, text) constexpr char ident[] = text;
QV_PROGRESS_STRINGS(QV_PROGRESS_CONSTANT)
#undef QV_PROGRESS_CONSTANT
}  // namespace res::progress

class TProgressForm final : public QDialog {
    Q_OBJECT
public:
    explicit TProgressForm(QWidget* parent = nullptr);
    ~TProgressForm() override;

    /// Milliseconds after a start at which a report shows the window; every start sets 3000.
    /// Negative: the window never shows itself (ShowProgressNow still shows it).
    static inline int ShowDelay = 3000;

    QLabel* txStep() const { return m_txStep; }
    QLabel* txPercent() const { return m_txPercent; }
    QProgressBar* ProgressBar() const { return m_progressBar; }
    QPushButton* btCancel() const { return m_btCancel; }

    /// The cancel request: Cancel was pressed since the last start. Long operations that make no
    /// report for a while may read it themselves.
    bool CancelRequested() const;

    /// Cancel pressed: the request waits for the operation's next report.
    void btCancelClick();

    /// Esc and a close request of the window manager both press Cancel.
    void reject() override;

private:
    friend void ShowProgress(const std::string& caption, std::int64_t total);
    friend void SetProgressStep(const std::string& text);
    friend void SetProgress(std::int64_t position);
    friend void ShowProgressNow();
    friend void HideProgress();

    /// Hides the window and raises the cancel when Cancel was pressed.
    void CheckCanceled();
    void ShowPosition(std::int64_t position);
    void CentreOnScreen();

    QLabel* m_txStep = nullptr;
    QLabel* m_txPercent = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_btCancel = nullptr;

    /// The windows that showing this one disabled, to enable again when it hides.
    std::vector<QPointer<QWidget>> m_disabledWindows;
    /// 0: unknown.
    std::int64_t m_total = 0;
    /// The position shown; -1 before anything is shown.
    std::int64_t m_position = -1;
    std::uint32_t m_startTick = 0;
};

/// The one progress window; none until the first ShowProgress. It lives as long as the program.
inline TProgressForm* ProgressForm = nullptr;

/// Starts (or restarts) an operation of total steps (0 or negative: unknown) under caption; the
/// window is created on first use but not shown.
void ShowProgress(const std::string& caption, std::int64_t total);
/// Raises the cancel when Cancel was pressed, else shows text as the step.
void SetProgressStep(const std::string& text);
/// Raises the cancel when Cancel was pressed, else shows position (of the total), lets the
/// window process its events and shows it once the delay has passed.
void SetProgress(std::int64_t position);
/// Shows the window at once and disables the program's other visible windows.
void ShowProgressNow();
/// Hides the window and enables the windows that showing it disabled.
void HideProgress();

/// The texts of the percentage label and the bar for position of total: "%.1f%%" of the share
/// clamped to 0 to 100, and position * 100 div total clamped likewise; "0.0%" and 0 for an
/// unknown total.
std::string ProgressPercentText(std::int64_t position, std::int64_t total);
int ProgressBarPosition(std::int64_t position, std::int64_t total);

}  // namespace qv
