#pragma once

// The base of the program's page-by-page dialogs: a heading with the current page's caption, a
// stack of pages of which one shows, and Back, Next (or "Done" on the last page) and Cancel. A
// subclass adds its pages and decides, through four virtual operations, whether a page may be
// shown or left and what happens when a page is shown and when the wizard finishes.
//
// Also here: ActivateControl, which brings a control's page or tab to the front and focuses it,
// and SetControlReadOnly.

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace qv {

class TBevel;

namespace res::customwizard {
#define QV_CUSTOMWIZARD_STRINGS(X)                                                                      \
    X(sNextButton, "Next")                                                                              \
    X(sDoneButton, "Done")
#define QV_CUSTOMWIZARD_CONSTANT(ident, text) constexpr char ident[] = text;
QV_CUSTOMWIZARD_STRINGS(QV_CUSTOMWIZARD_CONSTANT)
#undef QV_CUSTOMWIZARD_CONSTANT
}  // namespace res::customwizard

/// The wizard's results: finished through "Done", or cancelled.
inline constexpr int kWizardOk = 1;
inline constexpr int kWizardCancel = 2;

class TWizardForm : public QDialog {
    Q_OBJECT
public:
    explicit TWizardForm(QWidget* parent = nullptr);
    ~TWizardForm() override;

    QWidget* panTop() const { return m_panTop; }
    QLabel* txPageName() const { return m_txPageName; }
    QStackedWidget* Pages() const { return m_pages; }
    QWidget* panButtons() const { return m_panButtons; }
    QPushButton* btBack() const { return m_btBack; }
    QPushButton* btNext() const { return m_btNext; }
    /// Disables Next while work runs and enables it again. The platform moves the focus off a
    /// disabled button to the next one (Cancel), where Enter would then cancel: a Next that had
    /// the focus gets it back when it is enabled again.
    void SetNextEnabled(bool enabled);
    QPushButton* btCancel() const { return m_btCancel; }

    /// Appends a page named objectName with caption (the heading while it shows). The first page
    /// becomes current and shows, without CanShowPage or PageShown being asked; Back and Next
    /// follow the current page's place among the pages.
    QWidget* AddPage(const QString& objectName, const QString& caption);
    /// The caption of a page ('' for nullptr).
    static QString PageCaption(const QWidget* page);
    static void SetPageCaption(QWidget& page, const QString& caption);

    /// The page the wizard considers current (nullptr without pages).
    QWidget* CurrentPage() const { return m_currentPage; }
    /// Makes page current and, unless a move is under way, shows it or, when it refuses, the next
    /// page that agrees.
    void SetCurrentPage(QWidget* page);
    bool IsLastPage() const { return m_lastPage; }
    bool IsFirstPage() const { return m_firstPage; }
    bool Navigating() const { return m_navigating; }

    /// Moves by the sign of step: -1 back, 1 forward (finishing on the last page), 0 showing the
    /// current page. Pages that refuse to show are skipped in the direction of the move. An
    /// exception of an operation brings back the page that was current before and is passed on.
    void Navigate(int step);

    void btBackClick() { Navigate(-1); }
    void btNextClick() { Navigate(1); }
    /// Cancel pressed (or Esc, or the window's close button): closes with kWizardCancel. A
    /// subclass may let it stop work under way instead.
    virtual void btCancelClick();

    void reject() override;

protected:
    /// False skips the page. Direction is -1, 1, or 0 for a page set directly.
    virtual bool CanShowPage(QWidget* page, int direction);
    /// Runs after page became current.
    virtual void PageShown(QWidget* page, int direction);
    /// Runs when Next is pressed on the last page, after the wizard closed with kWizardOk.
    virtual void Finish();
    /// False keeps the current page.
    virtual bool CanLeavePage(QWidget* page, int direction);

private:
    /// Shows the current page when it agrees (or with force); true when shown.
    bool ShowCurrentPage(int direction, bool force);
    void SetLastPage(bool last);
    void SetFirstPage(bool first);
    /// The flags for the current page's place, without asking the subclass.
    void UpdatePlace();

    QWidget* m_panTop = nullptr;
    QLabel* m_txPageName = nullptr;
    TBevel* m_bevelTop = nullptr;
    QStackedWidget* m_pages = nullptr;
    QWidget* m_panButtons = nullptr;
    QPushButton* m_btBack = nullptr;
    QPushButton* m_btNext = nullptr;
    bool m_nextHadFocus = false;
    QPushButton* m_btCancel = nullptr;

    QWidget* m_currentPage = nullptr;
    bool m_lastPage = false;
    bool m_firstPage = false;
    bool m_navigating = false;
};

/// Brings control to the front: each page of a page stack and each tab on the way up becomes the
/// visible one, each scroll area on the way scrolls it into view, and control becomes the focus
/// of its window. Nothing for nullptr.
void ActivateControl(QWidget* control);

/// The background a control shown read-only takes.
enum class TReadOnlyColour {
    Own,         ///< the control's own, unchanged
    Parent,      ///< its parent's background
    ButtonFace,  ///< the face of a button, as the system fields of a record show
};

/// An edit (one line, multi-line, spin box) becomes read-only or editable; any other control is
/// disabled or enabled. Made read-only, the control takes the background colour asked for. The
/// one way the dialogs show a control as read-only.
void SetControlReadOnly(QWidget* control, bool readOnly, TReadOnlyColour colour);

}  // namespace qv
