#pragma once

// The password generator's dialog model and the command that runs it. The options live in the
// section "PwdGenerator" of settings.ini, together with the history of templates the user has
// accepted, which the dialog offers as its template choices.

#include <string>
#include <vector>

#include "app/Editors.h"

namespace qv {

class TPwdMgrApp;

namespace res::pwdmgrapp {
// Texts of the password generator; they belong to the controller's unit "pwdmgrapp".
#define QV_PWDGENUI_STRINGS(X)                   \
    X(sPasswordGenerator, "Password generator") \
    X(sPwdLength, "Length")                     \
    X(sPwdLowerCase, "Lower case letters")      \
    X(sPwdUpperCase, "Upper case letters")      \
    X(sPwdDigits, "Digits")                     \
    X(sPwdSymbols, "Special symbols")           \
    X(sPwdCustom, "Custom characters")          \
    X(sPwdExclude, "Exclude characters")        \
    X(sPwdTemplate, "Template")                 \
    X(sInvalidLength, "Invalid length.")
#define QV_PWDGENUI_CONSTANT(ident, text) constexpr char ident[] = text;
QV_PWDGENUI_STRINGS(QV_PWDGENUI_CONSTANT)
#undef QV_PWDGENUI_CONSTANT
}  // namespace res::pwdmgrapp

/// The lengths the generator dialog offers; a stored length outside them is brought into them.
inline constexpr int kMinPwdGenLength = 1;
inline constexpr int kMaxPwdGenLength = 99;

/// The generator dialog's model. Fields, in order: "Length", "LowerCase", "UpperCase",
/// "Digits", "Special" (booleans), "CustomChars", "ExcludeChars", "Template" and "Result", the
/// password the dialog shows and the command hands back.
class TPwdGenUI final : public TCustomEditor {
public:
    explicit TPwdGenUI(TPwdMgrApp& app) : TCustomEditor(app) {}

    /// True when the generator runs on its own (it only shows passwords), false when a dialog
    /// asked for a password; set by each run of the command.
    bool StandAlone() const { return m_standAlone; }
    void SetStandAlone(bool standAlone) { m_standAlone = standAlone; }
    /// The template history, most recently used first, as loaded by the command.
    std::vector<std::string>& Templates() { return m_templates; }
    const std::vector<std::string>& Templates() const { return m_templates; }

    /// A new password from the current fields (read from the window first while it runs), or ""
    /// on any failure, which is shown as an error box when showErrors is set. Never raises.
    void Generate(std::string& result, bool showErrors);
    /// The common checks, then a length above 0 ("Invalid length." on the Length field).
    bool Validate() override;

private:
    bool m_standAlone = false;
    std::vector<std::string> m_templates;
};

/// The password generator command: loads the options and the template history from the
/// settings, generates a first password (a failure is shown before the dialog opens) and runs
/// editor. password is the accepted password, "" when the user cancelled; accepting a password
/// stores the options and the history. A failure other than generating propagates.
void RunPasswordGenerator(TPwdMgrApp& app, TPwdGenUI& editor, std::string& password, bool standAlone);

}  // namespace qv
