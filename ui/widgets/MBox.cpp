#include "ui/widgets/MBox.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextOption>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "app/SysRoutines.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "base/ResStrings.h"
#include "ui/platform/Application.h"
#include "ui/widgets/FormEx.h"
#include "ui/platform/commutils.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {

// The captions of the standard button sets and the default titles, in force after
// InitMsgBoxCaptions. Results of empty slots are 0.
struct TCaptionTables {
    std::array<std::array<std::string, 3>, 6> Buttons;
    std::string Help;
    std::string Details;
    std::array<std::string, 5> Titles;
};

constexpr std::array<std::array<int, 3>, 6> kButtonResults{{
    {1, 0, 0},
    {1, 2, 0},
    {3, 4, 5},
    {6, 7, 2},
    {6, 7, 0},
    {4, 2, 0},
}};

TCaptionTables& Captions() {
    static TCaptionTables tables;
    return tables;
}

void EnsureCaptions() {
    static std::once_flag once;
    std::call_once(once, [] { InitMsgBoxCaptions(); });
}

// The title and icon code of the flags: 5 to 8 act as 1 to 4; 9 to 15 have no meaning in the
// program and get neither title nor icon.
int TitleCode(int flags) {
    int code = (flags >> 4) & 0xF;
    if (code > 4) code -= 4;
    return code <= 4 ? code : 0;
}


// Widths of captions as a button shows them: "&" marks a mnemonic and takes no room, "&&" is one "&".
int CaptionWidth(const QFontMetrics& metrics, const std::string& caption) {
    QString shown = ToQ(caption);
    shown.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    shown.remove(QLatin1Char('&'));
    shown.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return metrics.horizontalAdvance(shown);
}

// The monitor the box belongs on: that of the active form, else of the main window, else of the
// window the platform has focused, else the primary one.
QScreen* TargetScreen() {
    QWidget* form = QApplication::activeModalWidget();
    if (form == nullptr) form = QApplication::activeWindow();
    if (form == nullptr) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == QLatin1String("MainForm") && top->isVisible()) form = top;
        }
    }
    if (form != nullptr && form->screen() != nullptr) return form->screen();
    if (QWindow* window = QGuiApplication::focusWindow(); window != nullptr && window->screen() != nullptr) {
        return window->screen();
    }
    return QGuiApplication::primaryScreen();
}

// A read-only text that looks like part of the form: the form's background, its text colour.
void MakeFormColoured(QTextEdit& edit) {
    QPalette palette = edit.palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    palette.setColor(QPalette::Text, palette.color(QPalette::WindowText));
    edit.setPalette(palette);
    edit.setReadOnly(true);
    edit.setAcceptRichText(false);
    edit.setWordWrapMode(QTextOption::WordWrap);
}

}  // namespace

void InitMsgBoxCaptions() {
    RegisterAppResourceStrings();
    static constexpr TResStringDef kTable[] = {QV_MBOX_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("mbox", kTable);
    // The registry holds the texts in force (a translation or the default); the tables copy them
    // so that a box does not walk the registry for each caption.
    const std::vector<TResStringUnit> units = ResourceStringUnits();
    auto text = [&units](std::string_view ident) {
        const std::string name = "mbox." + AsciiLowerCase(ident);
        for (const TResStringUnit& unit : units) {
            if (unit.Name != "mbox") continue;
            for (const TResStringEntry& entry : unit.Entries) {
                if (entry.Name == name) return entry.Current;
            }
        }
        return std::string();
    };
    TCaptionTables& tables = Captions();
    const std::string ok = text("sBtnOk"), cancel = text("sBtnCancel"), abort = text("sBtnAbort"),
                      retry = text("sBtnRetry"), ignore = text("sBtnIgnore"), yes = text("sBtnYes"),
                      no = text("sBtnNo");
    tables.Buttons = {{
        {ok, "", ""},
        {ok, cancel, ""},
        {abort, retry, ignore},
        {yes, no, cancel},
        {yes, no, ""},
        {retry, cancel, ""},
    }};
    tables.Help = text("sBtnHelp");
    tables.Details = text("sBtnDetails");
    tables.Titles = {"", text("sTitError"), text("sTitConfirm"), text("sTitWarning"), text("sTitInformation")};
}

std::string NormalizeLineBreaks(const std::string& text) {
    std::string result;
    result.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            result += "\r\n";
        } else if (c == '\n') {
            result += "\r\n";
        } else {
            result += c;
        }
    }
    return result;
}

std::vector<TMsgBoxArg> MsgBoxButtonArgs(int flags) {
    EnsureCaptions();
    const TCaptionTables& tables = Captions();
    int set = flags & 0xF;
    // The table knows six sets; any other value would index past it.
    if (set >= static_cast<int>(kButtonResults.size())) set = 0;
    const int defaultSlot = (flags >> 8) & 0xF;
    std::vector<TMsgBoxArg> args;
    args.reserve(8);
    for (int slot = 0; slot < 3; ++slot) {
        int result = kButtonResults[set][slot];
        if (defaultSlot == slot) result |= kMsgDefaultMark;
        args.emplace_back(tables.Buttons[set][slot]);
        args.emplace_back(result);
    }
    if ((flags & mbHelp) != 0) {
        // "Help" stands in the fourth slot but answers to default number 4, not 3.
        args.emplace_back(tables.Help);
        args.emplace_back(kMsgHelpResult | (defaultSlot == 4 ? kMsgDefaultMark : 0));
    } else {
        args.emplace_back(std::string());
        args.emplace_back(0);
    }
    return args;
}

std::vector<TMsgButton> ParseMsgButtons(const std::vector<TMsgBoxArg>& buttons) {
    EnsureCaptions();
    if (buttons.size() < 2 || buttons.size() % 2 != 0) throw Exception(res::mbox::sInvalidButtonCount);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const bool wanted = i % 2 == 0 ? std::holds_alternative<std::string>(buttons[i])
                                       : std::holds_alternative<int>(buttons[i]);
        if (!wanted) throw Exception(Format(res::mbox::sInvalidButtonParam, static_cast<int>(i + 1)));
    }
    std::vector<TMsgButton> result;
    std::size_t defaultIndex = 0;
    for (std::size_t i = 0; i < buttons.size(); i += 2) {
        const std::string& caption = std::get<std::string>(buttons[i]);
        if (caption.empty()) break;
        int code = std::get<int>(buttons[i + 1]);
        if ((code & kMsgDefaultMark) != 0) {
            defaultIndex = result.size();
            code &= ~kMsgDefaultMark;
        }
        result.push_back({caption, code, false});
    }
    if (!result.empty()) result[defaultIndex].Default = true;
    return result;
}

std::string MsgBoxDefaultTitle(int flags) {
    EnsureCaptions();
    return Captions().Titles[TitleCode(flags)];
}

TMsgIcon MsgBoxIcon(int flags) {
    switch (TitleCode(flags)) {
        case 1: return static_cast<int>(QStyle::SP_MessageBoxCritical);
        case 2: return static_cast<int>(QStyle::SP_MessageBoxQuestion);
        case 3: return static_cast<int>(QStyle::SP_MessageBoxWarning);
        case 4: return static_cast<int>(QStyle::SP_MessageBoxInformation);
        default: return std::monostate();
    }
}

// --- the form

TMsgForm::TMsgForm(const std::string& text, const std::string& caption, const std::string& details,
                   const std::string& checkBoxCaption, const TMsgIcon& icon, const std::vector<TMsgBoxArg>& buttons,
                   int helpContext, int flags)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint) {
    EnsureCaptions();
    // Checked before any control exists, so that a bad description costs nothing.
    const std::vector<TMsgButton> parsed = ParseMsgButtons(buttons);
    setObjectName(QStringLiteral("MsgForm"));
    setResult(2);
    // Qt reads "[*]" in a title as the place of the modified mark and drops it; doubled it shows.
    setWindowTitle(ToQ(caption).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));

    // The layout values are given for a font whose "0" is 13 pixels high; the box grows with the font.
    const QFontMetrics metrics(font());
    m_factor = std::max(1, metrics.height()) * 1000 / 13;
    m_margin = Scale(10);
    m_spacing = Scale(10);
    m_hGap = Scale(6);
    m_vGap = Scale(4);
    m_lineHeight = metrics.height() + 1;
    QScreen* screen = TargetScreen();

    int iconWidth = 0;
    int iconHeight = 0;
    if (const int* id = std::get_if<int>(&icon)) {
        const QIcon standard = style()->standardIcon(static_cast<QStyle::StandardPixmap>(*id), nullptr, this);
        const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
        m_msgIcon = new QLabel(this);
        if (standard.isNull() || size <= 0) {
            m_msgIcon->resize(1, 1);
        } else {
            m_msgIcon->setPixmap(standard.pixmap(size, size));
            m_msgIcon->resize(size, size);
        }
    } else if (const std::string* name = std::get_if<std::string>(&icon); name != nullptr && !name->empty()) {
        const QImage image(ToQ(*name));
        m_msgIcon = new QLabel(this);
        m_msgIcon->setScaledContents(true);
        m_msgIcon->setPixmap(QPixmap::fromImage(image));
        m_msgIcon->resize(std::max(1, Scale(image.width())), std::max(1, Scale(image.height())));
    }
    if (m_msgIcon != nullptr) {
        m_msgIcon->setObjectName(QStringLiteral("MsgIcon"));
        iconWidth = m_msgIcon->width();
        iconHeight = m_msgIcon->height();
    }

    m_msgText = new QTextEdit(this);
    m_msgText->setObjectName(QStringLiteral("MsgText"));
    m_msgText->setFrameShape(QFrame::NoFrame);
    m_msgText->setFocusPolicy(Qt::ClickFocus);
    MakeFormColoured(*m_msgText);
    m_msgText->document()->setDocumentMargin(0);
    m_msgText->setPlainText(ToQ(NormalizeLineBreaks(text)));

    m_detailsText = new QTextEdit(this);
    m_detailsText->setObjectName(QStringLiteral("DetailsText"));
    MakeFormColoured(*m_detailsText);
    m_detailsText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_detailsText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_detailsText->resize(Scale(185), 10 * m_lineHeight + 2 * m_detailsText->frameWidth());
    m_detailsText->hide();

    m_checkBox = new QCheckBox(this);
    m_checkBox->setObjectName(QStringLiteral("CheckBox"));
    m_checkBox->hide();

    MeasureText(*screen, iconWidth);

    m_clientWidth = m_msgText->width() + 4 * m_margin;
    m_clientHeight = m_msgText->height();
    if (m_msgIcon != nullptr) {
        m_clientWidth += iconWidth + m_margin;
        m_clientHeight = std::max(m_clientHeight, iconHeight);
        m_msgIcon->move(m_margin, m_spacing);
    }
    m_checkBoxShown = !checkBoxCaption.empty();
    // Shown as written: an "&" in the caption is no accelerator.
    m_checkBox->setText(ToQ(EscapeMnemonics(checkBoxCaption)));
    const int checkBoxHeight = std::max(m_lineHeight, m_checkBox->sizeHint().height());
    int checkBoxTop = 0;
    if (m_checkBoxShown) {
        checkBoxTop = m_clientHeight + 2 * m_spacing;
        m_clientHeight += checkBoxHeight + m_spacing;
        // A caption wider than a short message would be cut off: the box grows to show it whole.
        m_clientWidth = std::max(m_clientWidth, m_checkBox->sizeHint().width() + 4 * m_margin);
    }
    m_clientHeight += 2 * m_spacing;
    // The width beside any button column, which the check box must not reach under.
    const int textAreaWidth = m_clientWidth;

    CreateButtons(parsed, details, helpContext, flags);

    int textTop = m_spacing;
    int textLeft = 2 * m_margin;
    if (m_msgIcon != nullptr) {
        textLeft = 3 * m_margin + iconWidth;
        if (m_msgText->height() < iconHeight) textTop += (iconHeight - m_msgText->height()) / 2;
    }
    m_msgText->move(textLeft, textTop);
    if (m_checkBoxShown) {
        const bool column = !m_buttons.empty() && m_buttons.front()->x() >= textAreaWidth;
        m_checkBox->setChecked((flags & mbCheckBoxChecked) != 0);
        m_checkBox->setGeometry(2 * m_margin, checkBoxTop, (column ? textAreaWidth : m_clientWidth) - 2 * m_margin,
                                checkBoxHeight);
        m_checkBox->show();
    }

    // Tab order as the user meets it: the check box, the details, then the buttons.
    setTabOrder(m_checkBox, m_detailsText);
    QWidget* previous = m_detailsText;
    for (QPushButton* button : m_buttons) {
        setTabOrder(previous, button);
        previous = button;
    }

    setFixedSize(m_clientWidth, m_clientHeight);
    if (!details.empty() && (flags & mbShowDetails) != 0) ShowDetails();
    Place(*screen);
}

void TMsgForm::MeasureText(QScreen& screen, int iconWidth) {
    const QRect area = screen.geometry();
    int maxWidth = area.width() * 2 / 3;
    if (m_msgIcon != nullptr) maxWidth -= iconWidth + m_margin;
    maxWidth = std::max(maxWidth, Scale(75));
    const int maxHeight = area.height() * 2 / 3;

    // Measured by a document laid out exactly as the memo lays it out, so the measure and the
    // shown text break their lines at the same places.
    QTextDocument measure;
    measure.setDefaultFont(m_msgText->font());
    measure.setDocumentMargin(0);
    QTextOption option = measure.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    measure.setDefaultTextOption(option);
    measure.setPlainText(m_msgText->toPlainText());
    measure.setTextWidth(maxWidth);
    int width = static_cast<int>(std::ceil(measure.idealWidth()));
    int height = static_cast<int>(std::ceil(measure.size().height()));

    bool horizontal = false;
    bool vertical = false;
    if (width > maxWidth) {
        width = maxWidth;
        horizontal = true;
    }
    width += Scale(8) + Scale(4);
    if (height > maxHeight) {
        height = maxHeight;
        vertical = true;
    }
    m_msgText->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    m_msgText->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    if (horizontal) {
        // Lines break where they were measured; a word longer than the line scrolls sideways.
        m_msgText->setLineWrapMode(QTextEdit::FixedPixelWidth);
        m_msgText->setLineWrapColumnOrWidth(maxWidth);
    }
    // The measure is the client area; the scroll bars come on top of it.
    const int barExtent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_msgText);
    m_msgText->resize(width + (vertical ? barExtent : 0), height + (horizontal ? barExtent : 0));
}

void TMsgForm::CreateButtons(const std::vector<TMsgButton>& buttons, const std::string& details, int helpContext,
                             int flags) {
    const TCaptionTables& tables = Captions();
    const QFontMetrics metrics(font());
    const bool withDetails = !details.empty();
    int widest = Scale(75) - 3 * m_hGap;
    for (const TMsgButton& button : buttons) widest = std::max(widest, CaptionWidth(metrics, button.Caption));
    if (withDetails) widest = std::max(widest, CaptionWidth(metrics, tables.Details));
    const int buttonWidth = widest + 3 * m_hGap;
    const int buttonHeight = Scale(23);

    QPushButton* defaultButton = nullptr;
    for (const TMsgButton& description : buttons) {
        auto* button = new QPushButton(ToQ(description.Caption), this);
        button->setObjectName(QStringLiteral("Btn%1").arg(m_buttons.size()));
        const int result = description.Result;
        connect(button, &QPushButton::clicked, this, [this, result, helpContext] {
            GuardedCall([&] {
                if (result == kMsgHelpResult && OnHelp) OnHelp(helpContext);
                done(result);
            });
        });
        if (description.Default) defaultButton = button;
        m_buttons.push_back(button);
    }

    if (withDetails) {
        m_detailsText->setPlainText(ToQ(NormalizeLineBreaks(details)));
        flags |= mbButtonsColumn;
        if ((flags & mbShowDetails) == 0) {
            m_detailsButton = new QPushButton(ToQ(tables.Details), this);
            m_detailsButton->setObjectName(QStringLiteral("Btn%1").arg(m_buttons.size()));
            connect(m_detailsButton, &QPushButton::clicked, this, [this] { GuardedCall([this] { ShowDetails(); }); });
            m_buttons.push_back(m_detailsButton);
        }
    }

    const int count = static_cast<int>(m_buttons.size());
    if ((flags & mbButtonsColumn) == 0) {
        m_clientHeight += buttonHeight + m_spacing;
        const int total = count * buttonWidth + std::max(0, count - 1) * m_hGap + 2 * m_margin;
        m_clientWidth = std::max(m_clientWidth, total);
        int left = m_margin + (m_clientWidth - total) / 2;
        for (QPushButton* button : m_buttons) {
            button->setGeometry(left, m_clientHeight - m_spacing - buttonHeight, buttonWidth, buttonHeight);
            left += buttonWidth + m_hGap;
        }
    } else {
        m_clientWidth += m_margin + buttonWidth;
        const int total = count * buttonHeight + std::max(0, count - 1) * m_vGap + 2 * m_spacing;
        m_clientHeight = std::max(m_clientHeight, total);
        int top = m_spacing + (m_clientHeight - total) / 2;
        for (QPushButton* button : m_buttons) {
            button->setGeometry(m_clientWidth - m_margin - buttonWidth, top, buttonWidth, buttonHeight);
            top += buttonHeight + m_vGap;
        }
    }
    // The default button only holds the focus first: the buttons stay auto-default, so that
    // Enter presses whichever button the user has moved the focus to, and the default again when
    // the focus is on the check box or the texts.
    if (defaultButton != nullptr) {
        defaultButton->setDefault(true);
        defaultButton->setFocus();
    }
}

void TMsgForm::ShowDetails() {
    if (!m_detailsText->isHidden()) return;
    m_detailsText->setGeometry(m_margin, m_clientHeight, m_clientWidth - 2 * m_margin, m_detailsText->height());
    m_detailsText->show();
    m_clientHeight += m_detailsText->height() + m_spacing;
    setFixedSize(m_clientWidth, m_clientHeight);
    if (m_detailsButton != nullptr) m_detailsButton->setEnabled(false);
}

void TMsgForm::Place(QScreen& screen) {
    // Centred on the monitor's work area and kept fully on it (the top-left corner wins when the
    // box is larger than the area).
    const QRect area = screen.availableGeometry();
    const QSize outer = size();
    int left = area.left() + (area.width() - outer.width()) / 2;
    int top = area.top() + (area.height() - outer.height()) / 2;
    left = std::max(area.left(), std::min(left, area.right() + 1 - outer.width()));
    top = std::max(area.top(), std::min(top, area.bottom() + 1 - outer.height()));
    setScreen(&screen);
    move(left, top);
}

int TMsgForm::MsgResult() const {
    int value = result();
    if (m_checkBoxShown && m_checkBox->isChecked()) value += kMsgCheckedMark;
    return value;
}

void TMsgForm::reject() { done(2); }

void TMsgForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        done(2);
        return;
    }
    QDialog::keyPressEvent(event);
}

// --- the entry points

int CustomMsgBox(const std::string& text, const std::string& caption, const std::string& details,
                 const std::string& checkBoxCaption, const TMsgIcon& icon, const std::vector<TMsgBoxArg>& buttons,
                 int helpContext, int flags) {
    const auto form = std::make_unique<TMsgForm>(text, caption, details, checkBoxCaption, icon, buttons,
                                                 helpContext, flags);
    ExecModal(*form);
    return form->MsgResult();
}

int MsgBoxEx(const std::string& text, const std::string& title, const std::string& details,
             const std::vector<TMsgBoxArg>& buttons, int flags, int helpContext,
             const std::string& checkBoxCaption) {
    const std::string caption = title.empty() ? MsgBoxDefaultTitle(flags) : title;
    return CustomMsgBox(text, caption, details, checkBoxCaption, MsgBoxIcon(flags), buttons, helpContext, flags);
}

int MsgBox(const std::string& text, const std::string& title, const std::string& details, int flags,
           int helpContext, const std::string& checkBoxCaption) {
    return MsgBoxEx(text, title, details, MsgBoxButtonArgs(flags), flags, helpContext, checkBoxCaption);
}

int MsgBox(const std::string& text, int flags, int helpContext) {
    return MsgBox(text, std::string(), std::string(), flags, helpContext, std::string());
}

int AppMessageBox(const std::string& title, const std::string& text, const std::string& button1,
                  const std::string& button2, const std::string& button3, int flags) {
    // The buttons answer with their number offset far from 2, which Esc and the close button give,
    // and clear of the default and check-box marks.
    constexpr int kBase = 0x100;
    const int defaultSlot = (flags >> 8) & 0xF;
    std::vector<TMsgBoxArg> buttons;
    const std::string* captions[] = {&button1, &button2, &button3};
    for (int slot = 0; slot < 3; ++slot) {
        buttons.emplace_back(*captions[slot]);
        buttons.emplace_back((kBase + slot + 1) | (defaultSlot == slot ? kMsgDefaultMark : 0));
    }
    const int result = MsgBoxEx(text, title, std::string(), buttons, flags & ~(mbButtonsColumn | mbShowDetails));
    return result > kBase && result <= kBase + 3 ? result - kBase : 0;
}

}  // namespace qv
