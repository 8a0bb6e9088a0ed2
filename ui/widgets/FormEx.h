#pragma once

// The base of the program's windows (the main window, the editor dialogs, the options dialog):
// a settings section of the form's own, and the window placement loaded from and saved to a
// settings store. Every modal dialog of the program runs through ExecModal, so that tests and the
// screenshot tool can stand in for the user.
//
// TFormEx is a base beside the Qt window class (class TMainForm : public QMainWindow, public
// TFormEx), not a Qt class itself: moc cannot process a class template, and one QDialog base for
// all would deny the main window QMainWindow's menu, tool and status bars. The form passes itself
// to TFormEx's constructor.
//
// The placement keys, all integers: "Left" and "Top" of the window frame, "Width" and "Height" of
// the client area (Qt's pos() and size(), so that move and resize give them back), "State" 0 for
// a normal window and 2 for a maximised one (a minimised one is stored as 0).

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "ui/platform/CustomSettings.h"

class QAbstractButton;
class QWidget;

namespace qv {

class TFormEx {
public:
    /// Keeps form as the window it places; the section exists before the form's own constructor
    /// body runs.
    explicit TFormEx(QWidget& form);
    TFormEx(const TFormEx&) = delete;
    TFormEx& operator=(const TFormEx&) = delete;
    virtual ~TFormEx();

    /// The form's settings: its placement and whatever else the form keeps ("HSplitter").
    TSettingsSection& Section() { return *m_section; }
    /// The name the section was loaded under.
    const std::string& SectionName() const { return m_sectionName; }
    /// The store the section was loaded from (not owned); nullptr before LoadPosition.
    TCustomSettings* Settings() const { return m_settings; }

    /// Remembers settings and reads the section sectionName (the form's object name when empty)
    /// into Section. False, with nothing changed, when the store has no such section. Otherwise
    /// the stored bounds are applied (a value missing or unreadable keeps the current one; a form
    /// never moved by the program is centred on its screen), kept inside the work area, and then
    /// the stored state; a window that opens maximised thus restores to its last normal bounds.
    bool LoadPosition(TCustomSettings& settings, const std::string& sectionName = std::string());
    /// Writes the placement into Section (the bounds only while the window is normal: a maximised
    /// or minimised window keeps the last normal ones) and Section into the store under the name.
    /// nullptr and '' mean the store and name of LoadPosition; without any store only Section
    /// changes.
    void SavePosition(TCustomSettings* settings = nullptr, const std::string& sectionName = std::string());

private:
    QWidget& m_form;
    std::unique_ptr<TSettingsSection> m_section;
    std::string m_sectionName;
    TCustomSettings* m_settings = nullptr;
};

/// When set, ExecModal shows the dialog without a modal loop and hands it to this function, which
/// may press its buttons, fill it or grab it; the dialog's result afterwards is the answer.
inline std::function<void(QDialog& dialog)> ModalDialogHook;

/// Runs dialog modally (or through ModalDialogHook) and returns its result.
int ExecModal(QDialog& dialog);

/// Ctrl+Enter and Ctrl+Return press ok from any control of dialog: a multi-line box keeps Enter
/// for its line breaks, and the keyboard must still be able to confirm from there.
void AddOkShortcuts(QDialog& dialog, QAbstractButton& ok);

}  // namespace qv
