#include "ui/dialogs/AddRecordForm.h"

#include <QAction>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QShowEvent>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "database/PwdBase.h"
#include "ui/platform/Application.h"
#include "ui/platform/Clipboard.h"
#include "ui/widgets/EditButton.h"
#include "ui/widgets/ImageSelect.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/CustomWizard.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

namespace msg = res::addrecord;

/// What a stored password shows until it is revealed.
constexpr char kHiddenPassword[] = "******";
/// A URL box that holds only the scheme the dialog offers holds no address.
constexpr std::string_view kBareScheme = "http://";
/// The days from the model's day 0 (1899-12-30) to a QDate.
const QDate kDayZero(1899, 12, 30);


bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

/// A 16-pixel tool image of the program's resources (the main window's list holds the same).
QIcon ToolIcon(const char* name) {
    return QIcon(QPixmap::fromImage(TDM::LoadPngIcon(name, ScaleX(16), -1)));
}

/// The URL button's face: the ">" caption drawn as its image, since an edit's buttons show images.
QIcon CaptionIcon(const QString& caption, const QWidget& owner) {
    const int size = ScaleX(16);
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    QFont font = owner.font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(owner.palette().color(QPalette::ButtonText));
    painter.drawText(pixmap.rect(), Qt::AlignCenter, caption);
    painter.end();
    return QIcon(pixmap);
}

/// A list field's values, one per line.
QStringList ListItems(const std::string& values) {
    QString text = ToQ(values);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList items = text.split(QLatin1Char('\n'));
    if (!items.isEmpty() && items.back().isEmpty()) items.removeLast();
    return items;
}

/// A memo as tall as its minimum: the dialog grows to its tallest page, not to the editor's
/// customary size.
class TMemo final : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;
    QSize sizeHint() const override { return {QPlainTextEdit::sizeHint().width(), minimumHeight()}; }
};

/// A page's scroller: it asks for room for the whole page and the page's width, but is content
/// with less height, so that a layout with many fields fits the screen and scrolls.
class TPageScroll final : public QScrollArea {
public:
    explicit TPageScroll(QWidget* page) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Tab goes from field to field and a new page starts at its first field, as without it.
        setFocusPolicy(Qt::NoFocus);
        setWidget(page);
    }
    QSize sizeHint() const override { return widget()->sizeHint(); }
    QSize minimumSizeHint() const override {
        // Wide enough for the page and the scroll bar beside it.
        const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        return {widget()->minimumSizeHint().width() + bar, QScrollArea::minimumSizeHint().height()};
    }
};

/// What a control shows, in the form the editor's fields hold values: a check box "1" or "".
QString ControlText(const QWidget& control) {
    if (auto* edit = qobject_cast<const QLineEdit*>(&control)) return edit->text();
    if (auto* memo = qobject_cast<const QPlainTextEdit*>(&control)) return memo->toPlainText();
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(&control)) return spin->text();
    if (auto* check = qobject_cast<const QCheckBox*>(&control)) return check->isChecked() ? QStringLiteral("1") : QString();
    if (auto* combo = qobject_cast<const QComboBox*>(&control)) return combo->currentText();
    return {};
}

}  // namespace

// =============================================================================================
// URL rules

std::string UrlButtonHint(std::string_view text) {
    const std::string_view url = Trimmed(text);
    if (url.empty() || url == kBareScheme) return {};
    return Format(msg::sOpenUrl, std::string(url));
}

bool IsOpenableUrl(std::string_view text) {
    const std::string_view url = Trimmed(text);
    // The opener gets the text as one argument; a line break or other control character inside
    // is no address.
    for (const char c : url)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f') return false;
    for (const std::string_view scheme : {"http://", "https://", "ftp://", "mailto:"})
        if (StartsWithNoCase(url, scheme) && url.size() > scheme.size()) return true;
    return false;
}

// =============================================================================================
// TFloatValidator

QValidator::State TFloatValidator::validate(QString& input, int& /*pos*/) const {
    const std::string text = FromQ(input);
    double value = 0;
    if (Trimmed(text).empty() || TryStrToFloat(text, value)) return Acceptable;
    // The partial forms: a sign, a separator, an exponent not yet finished.
    const char separator = FormatSettings().DecimalSeparator;
    for (const char c : text) {
        const bool allowed = std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == 'e' ||
                             c == 'E' || c == separator || c == ' ';
        if (!allowed) return Invalid;
    }
    return Intermediate;
}

// =============================================================================================
// TDateEditEx

TDateEditEx::TDateEditEx(QWidget* parent) : TEditButton(parent) {
    Button()->setIcon(ToolIcon("calendar"));
    connect(this, &TEditButton::ButtonClicked, this, &TDateEditEx::ShowCalendar);
}

void TDateEditEx::ShowCalendar() {
    if (isReadOnly()) return;
    auto* calendar = new QCalendarWidget(this);
    calendar->setObjectName(QStringLiteral("Calendar"));
    calendar->setWindowFlags(Qt::Popup);
    calendar->setAttribute(Qt::WA_DeleteOnClose);
    TDateTime shown = 0;
    if (TryStrToDate(FromQ(text()), shown) || TryStrToDateTime(FromQ(text()), shown))
        calendar->setSelectedDate(kDayZero.addDays(static_cast<qint64>(std::floor(shown))));
    const auto pick = [this, calendar](QDate date) {
        GuardedCall([&] {
            // The picked date in the user's short date format, which the record editor reads.
            setText(ToQ(DateToStr(static_cast<TDateTime>(kDayZero.daysTo(date)))));
            calendar->close();
        });
    };
    // A click picks a day; Return (or Enter) picks the one the arrows moved to; Esc closes the
    // popup by itself.
    connect(calendar, &QCalendarWidget::clicked, this, pick);
    connect(calendar, &QCalendarWidget::activated, this, pick);
    calendar->adjustSize();
    calendar->move(mapToGlobal(QPoint(0, height())));
    calendar->show();
    // A popup takes the keyboard, but its keys go to the control in it that has the focus: with
    // none, the arrows and Return would reach no day.
    calendar->setFocus(Qt::PopupFocusReason);
}

// =============================================================================================
// TAddRecordForm

TAddRecordForm::TAddRecordForm(TBaseFormEditor& driver, QWidget* parent)
    : TBaseEditorForm(driver, parent), m_recordEditor(dynamic_cast<TRecordEditor&>(driver.Editor())) {
    setObjectName(QStringLiteral("AddRecordForm"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
    m_page = new QTabWidget(this);
    m_page->setObjectName(QStringLiteral("Page"));
    layout->addWidget(m_page, 1);
    layout->addWidget(MakeButtons(*this));
    resize(ScaleX(500), ScaleX(330));
    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    FormCreate();
}

TAddRecordForm::~TAddRecordForm() = default;

QWidget* TAddRecordForm::Control(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_controlTable.size()) return nullptr;
    return m_controlTable[static_cast<std::size_t>(index)].Control;
}

void TAddRecordForm::FormCreate() {
    TEditorFields& fields = m_recordEditor.Fields();
    m_controlTable.assign(static_cast<std::size_t>(fields.Count()), TControlEntry{});
    m_loaded.assign(static_cast<std::size_t>(fields.Count()), QString());
    TPwdPassword* record = m_recordEditor.Record;
    TPwdFieldsList* layout = record != nullptr ? record->GetFields() : nullptr;
    const int sectionCount = layout != nullptr ? layout->SectionCount() : 0;
    m_page->tabBar()->setVisible(sectionCount > 0);
    TPwdField* title = layout != nullptr ? layout->GetTitleField() : nullptr;

    // Labels sit at the top of their cells; moved down by this much their text lines up with the
    // text of a one-line box beside them.
    const int labelTop = std::max(0, (QLineEdit().sizeHint().height() - QLabel(QStringLiteral("X")).sizeHint().height()) / 2);
    QWidget* page = nullptr;
    QGridLayout* grid = nullptr;
    int pageSection = -1;
    for (std::int32_t k = 0; k < fields.Count(); ++k) {
        auto& item = static_cast<TRecordEditorField&>(fields[k]);
        TPwdField* field = item.Field;
        const int section = field != nullptr ? field->GetSection() : 0;
        if (grid == nullptr || section != pageSection) {
            page = new QWidget();
            page->setObjectName(QStringLiteral("Section%1").arg(m_page->count()));
            grid = new QGridLayout(page);
            grid->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
            grid->setHorizontalSpacing(ScaleX(8));
            grid->setVerticalSpacing(ScaleX(6));
            grid->setColumnStretch(1, 1);
            // Names come from the file: an "&" in them is no accelerator.
            const QString caption =
                section < sectionCount ? ToQ(EscapeMnemonics(layout->SectionNames()[static_cast<std::size_t>(section)]))
                                       : QString();
            m_page->addTab(new TPageScroll(page), caption);
            pageSection = section;
        }
        TControlEntry& entry = m_controlTable[static_cast<std::size_t>(k)];
        entry.Page = m_page->count() - 1;

        const bool checkBox = field != nullptr && field->FieldType() == ftBoolean;
        const QString name = field != nullptr ? ToQ(field->Name()) : QString();
        auto* label = new QLabel(checkBox ? QString() : name + QLatin1Char(':'), page);
        // Without a buddy a label shows "&" as it is; markup in a name is shown, not obeyed.
        label->setTextFormat(Qt::PlainText);
        if (!name.isEmpty()) label->setObjectName(QStringLiteral("tx_") + name);
        label->setContentsMargins(0, labelTop, 0, 0);

        QWidget* cell = nullptr;
        QWidget* control = MakeControl(item, cell);
        if (cell == nullptr) cell = control;
        if (!name.isEmpty()) control->setObjectName(QStringLiteral("ed_") + name);
        // A record the user may not change is shown with every value read-only.
        if (item.ReadOnly() || m_recordEditor.ReadOnly())
            SetControlReadOnly(control, true, TReadOnlyColour::ButtonFace);
        entry.Control = control;
        item.SetControlIndex(k);
        m_loaded[static_cast<std::size_t>(k)] = ControlText(*control);

        if (field != nullptr && field == title) {
            auto* panel = new QWidget(page);
            panel->setObjectName(QStringLiteral("TitlePanel"));
            auto* row = new QHBoxLayout(panel);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(ScaleX(4));
            m_iconPicker = new TImageSelector(panel);
            m_iconPicker->setObjectName(QStringLiteral("IconPicker"));
            m_iconPicker->SetDatabase(record != nullptr ? record->GetBase() : nullptr);
            m_iconPicker->SetSelected(m_recordEditor.IconIndex);
            m_iconPicker->setEnabled(!m_recordEditor.ReadOnly());
            row->addWidget(m_iconPicker, 0, Qt::AlignTop);
            row->addWidget(cell, 1);
            cell = panel;
            control->setFocus(Qt::OtherFocusReason);
        }

        const int line = grid->rowCount();
        grid->addWidget(label, line, 0, Qt::AlignLeft | Qt::AlignTop);
        const bool narrow = control->maximumWidth() < QWIDGETSIZE_MAX && cell == control;
        grid->addWidget(cell, line, 1, narrow ? Qt::AlignLeft : Qt::Alignment());
    }
    // The lines keep to the top of a page taller than they need.
    for (int i = 0; i < m_page->count(); ++i) {
        auto* grid2 = static_cast<QGridLayout*>(static_cast<QScrollArea*>(m_page->widget(i))->widget()->layout());
        grid2->setRowStretch(grid2->rowCount(), 1);
    }
}

QWidget* TAddRecordForm::MakeControl(TRecordEditorField& item, QWidget*& cell) {
    const QString value = ToQ(item.Value());
    TPwdField* field = item.Field;
    const int type = field != nullptr ? field->FieldType() : int{ftText};
    const int subType = field != nullptr ? field->SubType() : int{fstRegular};
    const int narrowWidth = ScaleX(100);

    switch (type) {
        case ftText:
            if (subType == fstPassword) return MakePasswordBox(item, cell);
            if (subType == fstMultiline) {
                auto* memo = new TMemo();
                memo->setMinimumHeight(ScaleX(64));
                memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                // Tab moves to the next field, so the whole dialog is usable from the keyboard.
                memo->setTabChangesFocus(true);
                memo->setPlainText(value);
                return memo;
            }
            if (subType == fstUrl) return MakeUrlBox(item);
            if (subType == fstList) {
                auto* combo = new QComboBox();
                combo->setEditable(false);
                combo->addItems(ListItems(field->ListValues()));
                // A value the list no longer offers stays choosable, so a record left alone
                // keeps it instead of failing the check for an empty choice.
                if (!value.isEmpty() && combo->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
                    combo->addItem(value);
                combo->setCurrentIndex(combo->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive));
                return combo;
            }
            break;
        case ftDateTime:
            if (subType == fstCreated || subType == fstModified || subType == fstModifiedBy) break;
            {
                auto* date = new TDateEditEx();
                date->setText(value);
                date->Button()->setEnabled(!m_recordEditor.ReadOnly());
                date->setMaximumWidth(narrowWidth);
                return date;
            }
        case ftInteger: {
            auto* spin = new QSpinBox();
            spin->setRange(-2147483647, 2147483647);
            spin->setValue(item.AsInteger());
            spin->setMaximumWidth(narrowWidth);
            return spin;
        }
        case ftFloat: {
            // A line edit, not a spin box with a fixed number of decimals: the value shows as the
            // model gives it, and a record left alone reads back exactly.
            auto* edit = new QLineEdit();
            edit->setValidator(new TFloatValidator(edit));
            edit->setText(value);
            edit->setMaximumWidth(narrowWidth);
            return edit;
        }
        case ftBoolean: {
            auto* check = new QCheckBox(field != nullptr ? ToQ(EscapeMnemonics(field->Name())) : QString());
            check->setChecked(item.AsBoolean());
            return check;
        }
        default:
            break;
    }
    auto* edit = new QLineEdit();
    edit->setText(value);
    return edit;
}

QWidget* TAddRecordForm::MakePasswordBox(TRecordEditorField& item, QWidget*& cell) {
    auto* panel = new QWidget();
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(ScaleX(4));
    auto* edit = new TEditButton(panel);
    edit->setText(ToQ(item.Value()));
    edit->setEchoMode(QLineEdit::Password);
    // "Show" reveals the text; even then it is not left in the X selection.
    GuardPasswordBox(*edit);
    // Masked with "*" whatever the style's own mask character.
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    edit->Button()->setIcon(ToolIcon("pwdgen"));
    edit->Button()->setToolTip(ToQ(msg::sGeneratePassword));
    edit->Button()->setEnabled(!m_recordEditor.ReadOnly());
    auto* show = new QCheckBox(
        ToQ(EscapeMnemonics(Format(msg::sShowPasswordField, item.Field != nullptr ? item.Field->Name() : ""))), panel);
    show->setObjectName(QStringLiteral("Show"));
    column->addWidget(edit);
    column->addWidget(show);
    const std::int32_t index = item.Index();
    connect(edit, &TEditButton::ButtonClicked, this, [this, edit] { GeneratePasswordClick(*edit); });
    connect(show, &QCheckBox::clicked, this, [this, index, edit, show] {
        GuardedCall([&] { ShowPasswordClick(m_recordEditor.Field(index), *edit, *show); });
    });
    cell = panel;
    return edit;
}

QWidget* TAddRecordForm::MakeUrlBox(TRecordEditorField& item) {
    auto* edit = new TEditButton();
    edit->setText(ToQ(item.Value()));
    edit->Button()->setIcon(CaptionIcon(QStringLiteral(">"), *edit));
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { UrlChanged(*edit); });
    connect(edit, &TEditButton::ButtonClicked, this, [this, edit] { UrlButtonClick(*edit); });
    UrlChanged(*edit);
    return edit;
}

void TAddRecordForm::ShowPasswordClick(TRecordEditorField& item, TEditButton& edit, QCheckBox& show) {
    if (!show.isChecked()) {
        edit.setEchoMode(QLineEdit::Password);
        return;
    }
    // Only the placeholder is replaced: a password typed or generated meanwhile is shown as it is.
    if (!item.Revealed && edit.text() == QLatin1String(kHiddenPassword)) {
        item.RevealPassword();
        edit.setText(ToQ(item.Value()));
    }
    edit.setEchoMode(QLineEdit::Normal);
}

void TAddRecordForm::GeneratePasswordClick(TEditButton& edit) {
    std::string password;
    m_recordEditor.App().PasswordGenerator(password, false);
    // The generator hands back an empty password only when it was cancelled: the box keeps what
    // it held rather than storing an empty password on OK.
    if (!password.empty()) edit.setText(ToQ(password));
    SecureWipeString(password);
}

void TAddRecordForm::UrlChanged(TEditButton& edit) {
    const QString hint = ToQ(UrlButtonHint(FromQ(edit.text())));
    edit.Button()->setToolTip(PlainToolTip(hint));
    edit.Button()->setEnabled(!hint.isEmpty());
}

void TAddRecordForm::UrlButtonClick(TEditButton& edit) {
    const std::string url(Trimmed(FromQ(edit.text())));
    if (url.empty() || url == kBareScheme) return;
    TPwdMgrApp& app = m_recordEditor.App();
    if (!IsOpenableUrl(url)) {
        app.MessageBox(msg::sUrlNotOpened, mbIconWarning);
        return;
    }
    app.OpenURL(url);
}

void TAddRecordForm::ApplyValues() {
    TBaseEditorForm::ApplyValues();
    TEditorFields& fields = m_recordEditor.Fields();
    for (std::int32_t k = 0; k < fields.Count() && static_cast<std::size_t>(k) < m_controlTable.size(); ++k) {
        QWidget* control = m_controlTable[static_cast<std::size_t>(k)].Control;
        if (control == nullptr) continue;
        TEditorField& item = fields[k];
        const QString text = ControlText(*control);
        // A control left as it was loaded gives back the value it was loaded with: a check box
        // reads "1" where the model showed "+", a spin box its own form of the number, a memo
        // plain line feeds where the value had CR LF; any of them would count as a change.
        if (text == m_loaded[static_cast<std::size_t>(k)])
            item.SetValue(item.InitialValue());
        else
            item.SetValue(FromQ(text));
    }
    if (m_iconPicker != nullptr) m_recordEditor.IconIndex = m_iconPicker->Selected();
}

void TAddRecordForm::FocusField(std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= m_controlTable.size()) return;
    const TControlEntry& entry = m_controlTable[static_cast<std::size_t>(index)];
    m_page->setCurrentIndex(entry.Page);
    if (entry.Control == nullptr) return;
    static_cast<QScrollArea*>(m_page->widget(entry.Page))->ensureWidgetVisible(entry.Control);
    entry.Control->setFocus(Qt::OtherFocusReason);
}

void TAddRecordForm::showEvent(QShowEvent* event) {
    if (!m_sized) {
        m_sized = true;
        FormShow();
    }
    TBaseEditorForm::showEvent(event);
}

void TAddRecordForm::FormShow() {
    // The page control asks for room for its tallest page: the dialog is made exactly that tall,
    // unless the screen is lower; then the pages scroll.
    QWidget* active = focusWidget();
    layout()->activate();
    const QSize hint = sizeHint();
    resize(std::max(width(), minimumSizeHint().width()), hint.height());
    if (const QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    FitWindowToWorkArea(*this);
    m_page->setCurrentIndex(0);
    if (active == nullptr) return;
    active->setFocus(Qt::OtherFocusReason);
    // Typing starts in the title, which may lie below the first screenful.
    auto* scroll = static_cast<QScrollArea*>(m_page->currentWidget());
    if (scroll != nullptr && scroll->isAncestorOf(active)) {
        scroll->ensureWidgetVisible(active);
    }
}

}  // namespace qv
