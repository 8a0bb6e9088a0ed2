#pragma once

// The program's own message box: a text, an optional icon, an optional details text behind a
// "Details >" button, an optional check box and any buttons the caller describes as caption and
// result pairs. Three entry points build on each other: CustomMsgBox (everything explicit),
// MsgBoxEx (icon and default title chosen by the flags, the caller's buttons) and MsgBox (the
// flags also choose a standard button set; the controller's mb... values of app/PwdMgrApp.h).
//
// The box runs through ExecModal (ui/FormEx.h): with ModalDialogHook set, a test or the
// screenshot tool receives the built, shown TMsgForm instead of a modal loop and may press its
// buttons, tick its check box or grab it; a box the hook leaves open counts as closed (2).

#include <QDialog>

#include <functional>
#include <string>
#include <variant>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QScreen;
class QTextEdit;

namespace qv {

namespace res::mbox {
#define QV_MBOX_STRINGS(X)                                                                              \
    X(sBtnOk, "OK")                                                                                     \
    X(sBtnCancel, "Cancel")                                                                             \
    X(sBtnAbort, "Abort")                                                                               \
    X(sBtnRetry, "Retry")                                                                               \
    X(sBtnIgnore, "Ignore")                                                                             \
    X(sBtnYes, "Yes")                                                                                   \
    X(sBtnNo, "No")                                                                                     \
    X(sBtnHelp, "Help")                                                                                 \
    X(sBtnDetails, "Details >")                                                                         \
    X(sTitError, "Error")                                                                               \
    X(sTitConfirm, "Confirm")                                                                           \
    X(sTitWarning, "Warning")                                                                           \
    X(sTitInformation, "Information")                                                                   \
    X(sInvalidButtonCount, "CustomMsgBox: Invalid number of buttons description parameters.")           \
    X(sInvalidButtonParam, "CustomMsgBox: Invalid button description parameter (#%d).")
#define QV_MBOX_CONSTANT(ident, text) constexpr char ident[] = text;
QV_MBOX_STRINGS(QV_MBOX_CONSTANT)
#undef QV_MBOX_CONSTANT
}  // namespace res::mbox

// Flags of the message box beyond the controller's button, icon and default-button bits (plain
// ints, so that they combine with the controller's enumerators).
/// MsgBox adds "Help" (result 15) to the three-button sets.
inline constexpr int mbHelp = 0x4000;
/// Makes that "Help" button the default.
inline constexpr int mbDefButtonHelp = 0x400;
/// Buttons in a column at the right instead of a row below.
inline constexpr int mbButtonsColumn = 0x10000;
/// The check box starts ticked.
inline constexpr int mbCheckBoxChecked = 0x20000;
/// Details shown at once, without a "Details >" button.
inline constexpr int mbShowDetails = 0x40000;
/// A button's result with this bit makes it the default button; the bit is not returned.
inline constexpr int kMsgDefaultMark = 0x40;
/// Added to the result when the box showed a check box and it was ticked.
inline constexpr int kMsgCheckedMark = 0x80;
/// The result of the "Help" button.
inline constexpr int kMsgHelpResult = 15;

/// One value of a button description: a caption (std::string) or a result (int), alternating.
using TMsgBoxArg = std::variant<std::string, int>;

/// The icon of a box: none; a standard icon of the platform by id (a QStyle::StandardPixmap
/// value, below 0xFFFF); or a Qt resource path of an image (":/..."), stretched to the box's scale.
using TMsgIcon = std::variant<std::monostate, int, std::string>;

/// A button as the box creates it: the result without its default mark.
struct TMsgButton {
    std::string Caption;
    int Result = 0;
    bool Default = false;
    bool operator==(const TMsgButton&) const = default;
};

/// Registers the unit "mbox" (after the controller's units) and copies its texts in force into
/// the caption and title tables; the boxes call it on first use. Call it again after changing a
/// translation.
void InitMsgBoxCaptions();

/// Every line break (CR LF, a lone CR, a lone LF) becomes CR LF.
std::string NormalizeLineBreaks(const std::string& text);

/// MsgBox's eight button values for flags: caption and result of slots 0 to 2 of the standard set
/// (flags & 0xF; an unknown set counts as set 0), each result with the default mark when
/// (flags >> 8) & 0xF names its slot; then "Help"/15 with mbHelp (marked for mbDefButtonHelp), or
/// an empty pair.
std::vector<TMsgBoxArg> MsgBoxButtonArgs(int flags);

/// Checks a button description and gives the buttons in order up to the first empty caption. The
/// last button with the default mark is the default, else the first. Raises Exception when the
/// number of values is odd or below two, or a caption is not text or a result not a number.
std::vector<TMsgButton> ParseMsgButtons(const std::vector<TMsgBoxArg>& buttons);

/// The default title and the icon (a QStyle::StandardPixmap value, or none) of the flags' code
/// (flags >> 4) & 0xF: 1 error, 2 confirmation, 3 warning, 4 information; 5 to 8 act as 1 to 4,
/// 0 and 9 to 15 have neither.
std::string MsgBoxDefaultTitle(int flags);
TMsgIcon MsgBoxIcon(int flags);

/// The message box form, built in code by CustomMsgBox.
class TMsgForm final : public QDialog {
    Q_OBJECT
public:
    /// Builds the whole box; raises Exception for a bad button description.
    TMsgForm(const std::string& text, const std::string& caption, const std::string& details,
             const std::string& checkBoxCaption, const TMsgIcon& icon, const std::vector<TMsgBoxArg>& buttons,
             int helpContext, int flags);

    QTextEdit* MsgText() const { return m_msgText; }
    /// The icon image, or nullptr without an icon.
    QLabel* MsgIcon() const { return m_msgIcon; }
    QTextEdit* DetailsText() const { return m_detailsText; }
    QCheckBox* CheckBox() const { return m_checkBox; }
    /// The buttons in creation order ("Btn0".., "Details >" last when present).
    const std::vector<QPushButton*>& Buttons() const { return m_buttons; }
    /// The result as CustomMsgBox returns it: the button's result (2 when closed without one),
    /// plus kMsgCheckedMark when the check box was shown and is ticked.
    int MsgResult() const;
    /// The scale of this box in per mille of the size the layout values are given for.
    int ScaleFactor() const { return m_factor; }

    /// Shows the details below the box, grows the box and disables "Details >".
    void ShowDetails();

    /// Asked to show a help context when a "Help" button is pressed. Unset: nothing.
    static inline std::function<void(int helpContext)> OnHelp;

    /// Esc and the window's close button both end the box with 2, whether or not it has a Cancel.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    int Scale(int value) const { return value * m_factor / 1000; }
    void MeasureText(QScreen& screen, int iconWidth);
    void CreateButtons(const std::vector<TMsgButton>& buttons, const std::string& details, int helpContext, int flags);
    void Place(QScreen& screen);

    QTextEdit* m_msgText = nullptr;
    QLabel* m_msgIcon = nullptr;
    QTextEdit* m_detailsText = nullptr;
    QCheckBox* m_checkBox = nullptr;
    QPushButton* m_detailsButton = nullptr;
    std::vector<QPushButton*> m_buttons;
    bool m_checkBoxShown = false;
    int m_factor = 1000;
    int m_margin = 10;
    int m_spacing = 10;
    int m_hGap = 6;
    int m_vGap = 4;
    int m_lineHeight = 0;
    int m_clientWidth = 0;
    int m_clientHeight = 0;
};

/// Shows the box modally and returns its result (see TMsgForm::MsgResult). Flags: mbButtonsColumn,
/// mbCheckBoxChecked, mbShowDetails; details force the column layout.
int CustomMsgBox(const std::string& text, const std::string& caption, const std::string& details,
                 const std::string& checkBoxCaption, const TMsgIcon& icon, const std::vector<TMsgBoxArg>& buttons,
                 int helpContext, int flags);

/// CustomMsgBox with the icon of the flags' title code and its default title when title is empty.
int MsgBoxEx(const std::string& text, const std::string& title, const std::string& details,
             const std::vector<TMsgBoxArg>& buttons, int flags, int helpContext = 0,
             const std::string& checkBoxCaption = std::string());

/// MsgBoxEx with the standard button set of the flags (MsgBoxButtonArgs).
int MsgBox(const std::string& text, const std::string& title, const std::string& details, int flags,
           int helpContext = 0, const std::string& checkBoxCaption = std::string());
int MsgBox(const std::string& text, int flags, int helpContext = 0);

/// The controller's message box (TPwdMgrApp::OnMessageBox) on this box: the given title (the
/// flags' default title when empty), the flags' icon, up to three buttons until the first empty
/// caption, the default button chosen by (flags >> 8) & 0xF; returns the 1-based button pressed,
/// 0 when the box was closed without one.
int AppMessageBox(const std::string& title, const std::string& text, const std::string& button1,
                  const std::string& button2, const std::string& button3, int flags);

}  // namespace qv
