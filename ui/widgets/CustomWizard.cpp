/*
 * A dialog with a bold caption band, a stack of pages and Back, Next/Done and Cancel buttons, plus
 * two free helpers for focusing and locking controls. Subclasses add pages with AddPage and steer
 * the flow by overriding CanLeavePage, CanShowPage, PageShown and Finish. Navigate drives every
 * move: it asks the current page to let go, picks the neighbour, asks that page to show, and falls
 * back to the last good page on a refusal or an exception. m_navigating marks a move in progress,
 * so a hook that calls SetCurrentPage only redirects the move instead of starting another.
 */
#include "ui/widgets/CustomWizard.h"

#include <QAbstractSpinBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "base/ResStrings.h"
#include "ui/platform/Application.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/XBevels.h"

namespace qv {

namespace {

void RegisterWizardStrings() {
    static constexpr TResStringDef kTable[] = {QV_CUSTOMWIZARD_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("customwizard", kTable);
}

// The caption of a page rides on the page widget itself, so that a page carries it wherever the
// stack puts it.
constexpr char kPageCaption[] = "PageCaption";

}  // namespace

// With no pages yet, the closing UpdatePlace hides Back and gives the Next button the Done text.
TWizardForm::TWizardForm(QWidget* parent) : QDialog(parent) {
    RegisterWizardStrings();
    setObjectName(QStringLiteral("WizardForm"));

    m_panTop = new QWidget(this);
    m_panTop->setObjectName(QStringLiteral("panTop"));
    m_panTop->setAutoFillBackground(true);
    QPalette topPalette = m_panTop->palette();
    topPalette.setColor(QPalette::Window, topPalette.color(QPalette::Base));
    m_panTop->setPalette(topPalette);
    m_panTop->setMinimumHeight(ScaleX(41));
    m_txPageName = new QLabel(m_panTop);
    m_txPageName->setObjectName(QStringLiteral("txPageName"));
    QFont bold = m_txPageName->font();
    bold.setBold(true);
    m_txPageName->setFont(bold);
    auto* topLayout = new QHBoxLayout(m_panTop);
    topLayout->setContentsMargins(ScaleX(12), ScaleX(8), ScaleX(12), ScaleX(8));
    topLayout->addWidget(m_txPageName);

    m_bevelTop = new TBevel(this, TBevelShape::bsTopLine);
    m_bevelTop->setObjectName(QStringLiteral("BevelTop"));
    m_bevelTop->setFixedHeight(2);

    m_pages = new QStackedWidget(this);
    m_pages->setObjectName(QStringLiteral("Pages"));

    m_panButtons = new QWidget(this);
    m_panButtons->setObjectName(QStringLiteral("panButtons"));
    auto* line = new TBevel(m_panButtons, TBevelShape::bsTopLine);
    line->setFixedHeight(2);
    m_btBack = new QPushButton(QStringLiteral("Back"), m_panButtons);
    m_btBack->setObjectName(QStringLiteral("btBack"));
    m_btNext = new QPushButton(QString::fromUtf8(res::customwizard::sNextButton), m_panButtons);
    m_btNext->setObjectName(QStringLiteral("btNext"));
    m_btCancel = new QPushButton(QStringLiteral("Cancel"), m_panButtons);
    m_btCancel->setObjectName(QStringLiteral("btCancel"));
    for (QPushButton* button : {m_btBack, m_btNext, m_btCancel}) button->setMinimumWidth(ScaleX(75));
    // Enter in a page's boxes means Next; a button the user has tabbed to takes Enter itself.
    m_btNext->setDefault(true);
    // Each button's handler runs through GuardedCall, so an exception from a page hook is handled
    // there and does not escape from the click signal.
    connect(m_btBack, &QPushButton::clicked, this, [this] { GuardedCall([this] { btBackClick(); }); });
    connect(m_btNext, &QPushButton::clicked, this, [this] { GuardedCall([this] { btNextClick(); }); });
    connect(m_btCancel, &QPushButton::clicked, this, [this] { GuardedCall([this] { btCancelClick(); }); });

    auto* buttonRow = new QHBoxLayout();
    buttonRow->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
    buttonRow->setSpacing(ScaleX(6));
    buttonRow->addStretch(1);
    buttonRow->addWidget(m_btBack);
    buttonRow->addWidget(m_btNext);
    buttonRow->addSpacing(ScaleX(6));
    buttonRow->addWidget(m_btCancel);
    auto* buttonLayout = new QVBoxLayout(m_panButtons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(0);
    buttonLayout->addWidget(line);
    buttonLayout->addLayout(buttonRow);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_panTop);
    layout->addWidget(m_bevelTop);
    auto* pageArea = new QVBoxLayout();
    pageArea->setContentsMargins(ScaleX(12), ScaleX(8), ScaleX(12), ScaleX(8));
    pageArea->addWidget(m_pages);
    layout->addLayout(pageArea, 1);
    layout->addWidget(m_panButtons);

    resize(ScaleX(445), ScaleX(316));
    UpdatePlace();
}

TWizardForm::~TWizardForm() = default;

// Only the first page added becomes current and visible; later pages are appended behind it.
// UpdatePlace then recomputes the buttons: after a second page is added, the first is no longer
// last, so the button reads Next again.
QWidget* TWizardForm::AddPage(const QString& objectName, const QString& caption) {
    auto* page = new QWidget(m_pages);
    page->setObjectName(objectName);
    page->setProperty(kPageCaption, caption);
    m_pages->addWidget(page);
    if (m_currentPage == nullptr) {
        m_currentPage = page;
        m_pages->setCurrentWidget(page);
    }
    UpdatePlace();
    return page;
}

void TWizardForm::SetPageCaption(QWidget& page, const QString& caption) { page.setProperty(kPageCaption, caption); }

QString TWizardForm::PageCaption(const QWidget* page) {
    return page != nullptr ? page->property(kPageCaption).toString() : QString();
}

// Outside a move this shows the page through Navigate(0), which asks CanShowPage. Inside a hook it
// only records the page, and Navigate notices the change when it compares m_currentPage with the
// page it started from.
void TWizardForm::SetCurrentPage(QWidget* page) {
    m_currentPage = page;
    if (!m_navigating) Navigate(0);
}

bool TWizardForm::CanShowPage(QWidget*, int) { return true; }
void TWizardForm::PageShown(QWidget*, int) {}
void TWizardForm::Finish() {}
bool TWizardForm::CanLeavePage(QWidget*, int) { return true; }

// Focus is remembered only when Next goes from enabled to disabled, so a second disable cannot
// overwrite it with false. Focus returns on re-enable only if Next had it and is visible.
void TWizardForm::SetNextEnabled(bool enabled) {
    if (!enabled) {
        if (m_btNext->isEnabled()) m_nextHadFocus = m_btNext->hasFocus();
        m_btNext->setEnabled(false);
        return;
    }
    m_btNext->setEnabled(true);
    if (m_nextHadFocus && m_btNext->isVisible()) m_btNext->setFocus(Qt::OtherFocusReason);
    m_nextHadFocus = false;
}

void TWizardForm::btCancelClick() { done(kWizardCancel); }

// Esc and the close button go through the Cancel button's click, so they do exactly what Cancel
// does, and nothing at all while Cancel is disabled.
void TWizardForm::reject() {
    // A Cancel disabled while work runs must not be bypassed by Esc or the window's close button.
    if (m_btCancel->isEnabled()) m_btCancel->click();
}

void TWizardForm::SetLastPage(bool last) {
    m_lastPage = last;
    m_btNext->setText(QString::fromUtf8(last ? res::customwizard::sDoneButton : res::customwizard::sNextButton));
}

void TWizardForm::SetFirstPage(bool first) {
    m_firstPage = first;
    m_btBack->setHidden(first);
}

void TWizardForm::UpdatePlace() {
    // With no current page the index is -1, and both flags below come out true.
    const int index = m_currentPage != nullptr ? m_pages->indexOf(m_currentPage) : -1;
    SetLastPage(m_currentPage == nullptr || index == m_pages->count() - 1);
    SetFirstPage(m_currentPage == nullptr || index == 0);
}

// Returns false when the page refuses, and then leaves the stack where it was. resume turns
// repainting back on for the previously visible page on every exit, the refusal and exceptions
// among them. The QPointer makes sure nothing is done if that page has been deleted meanwhile.
bool TWizardForm::ShowCurrentPage(int direction, bool force) {
    // The page being replaced does not repaint its half-changed state meanwhile.
    QPointer<QWidget> visible = m_pages->currentWidget();
    if (visible != nullptr) visible->setUpdatesEnabled(false);
    struct Resume {
        QPointer<QWidget>& page;
        ~Resume() {
            if (page != nullptr) page->setUpdatesEnabled(true);
        }
    } resume{visible};

    // While CanShowPage runs, the buttons show the middle-page state (Back visible, Next text).
    // After a refusal they stay so until a later page is shown.
    SetLastPage(false);
    SetFirstPage(false);
    // With force the page is not asked: it is the page that was showing before a failed move.
    if (!force && !CanShowPage(m_currentPage, direction)) return false;
    if (m_currentPage != nullptr) m_pages->setCurrentWidget(m_currentPage);
    m_txPageName->setText(PageCaption(m_currentPage));
    UpdatePlace();
    // Work on a page may have disabled Cancel to ask for its stop; a page shown afterwards (the
    // page that work returned to after failing or being cancelled) must be cancellable again, or
    // the wizard could neither retry nor close.
    m_btCancel->setEnabled(true);
    PageShown(m_currentPage, direction);
    return true;
}

// Example with pages A, B and C and A current, step 1: A is asked to leave, then B becomes current
// and is asked to show. If B refuses, B becomes the fallback and the loop asks B to leave and C to
// show. Next on C closes the dialog.
void TWizardForm::Navigate(int step) {
    m_navigating = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{m_navigating};

    QWidget* fallback = m_currentPage;
    int direction = step > 0 ? 1 : step < 0 ? -1 : 0;
    try {
        for (;;) {
            QWidget* const before = m_currentPage;
            if (direction != 0 && !CanLeavePage(m_currentPage, direction)) {
                // A refusal to leave restores the last good page. It is shown again, unasked, only
                // if the stack is displaying some other page.
                m_currentPage = fallback;
                if (m_pages->currentWidget() != m_currentPage) ShowCurrentPage(direction, true);
                return;
            }
            // The question may itself have chosen the page to go to.
            if (m_currentPage == before) {
                const int index = m_currentPage != nullptr ? m_pages->indexOf(m_currentPage) : -1;
                if (direction == 1 && m_currentPage != nullptr && index == m_pages->count() - 1) {
                    // The dialog's result is set to kWizardOk before Finish runs.
                    done(kWizardOk);
                    Finish();
                    return;
                }
                // Back on the first page does nothing.
                if (direction == -1 && m_currentPage != nullptr && index == 0) return;
                // For a move without direction and no current page, the index -1 is raised to 0,
                // so the first page is chosen.
                m_currentPage = m_pages->widget(std::max(index, 0) + direction);
            }
            if (ShowCurrentPage(direction, false)) return;
            // A page set directly that refuses: look for the next one that agrees.
            if (direction == 0) direction = 1;
            fallback = m_currentPage;
        }
    } catch (...) {
        m_currentPage = fallback;
        if (m_pages->currentWidget() != m_currentPage) ShowCurrentPage(direction, true);
        throw;
    }
}

// Walks from the control up to its window. On the way, each enclosing scroll area scrolls to the
// control, and each stack or tab widget makes the branch that holds it current. Focus is set once
// the window is reached.
void ActivateControl(QWidget* control) {
    if (control == nullptr) return;
    for (QWidget* widget = control; widget != nullptr; widget = widget->parentWidget()) {
        if (widget->isWindow()) {
            control->setFocus(Qt::OtherFocusReason);
            return;
        }
        if (auto* scroll = qobject_cast<QScrollArea*>(widget)) scroll->ensureWidgetVisible(control);
        // A parent that is a stack means widget is one of its pages.
        auto* stack = qobject_cast<QStackedWidget*>(widget->parentWidget());
        if (stack == nullptr) continue;
        // A tab widget keeps its pages in a stack of its own; the tab must follow, not only the stack.
        if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget()); tabs != nullptr && tabs->indexOf(widget) >= 0) {
            tabs->setCurrentWidget(widget);
        } else {
            stack->setCurrentWidget(widget);
        }
    }
}

// Text editors and spin boxes become read-only and stay usable; any other control is disabled
// instead. Only a switch to read-only touches the palette. Parent takes the parent's background
// colour, ButtonFace takes the button colour. Any other colour, or Parent on a control without a
// parent widget, leaves the palette as it is.
void SetControlReadOnly(QWidget* control, bool readOnly, TReadOnlyColour colour) {
    if (control == nullptr) return;
    if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->setReadOnly(readOnly);
    else if (auto* text = qobject_cast<QTextEdit*>(control)) text->setReadOnly(readOnly);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(control)) plain->setReadOnly(readOnly);
    else if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) spin->setReadOnly(readOnly);
    else control->setEnabled(!readOnly);
    if (!readOnly) return;
    QPalette palette = control->palette();
    if (colour == TReadOnlyColour::Parent && control->parentWidget() != nullptr) {
        const QWidget& parent = *control->parentWidget();
        palette.setColor(QPalette::Base, parent.palette().color(parent.backgroundRole()));
    } else if (colour == TReadOnlyColour::ButtonFace) {
        palette.setColor(QPalette::Base, palette.color(QPalette::Button));
    } else {
        return;
    }
    control->setPalette(palette);
}

}  // namespace qv
