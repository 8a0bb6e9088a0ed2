#pragma once

// The window side of the controller's editors. An editor is bound once to a dialog class; from
// then on each run of the editor creates a dialog of that class, shows it modally, reads its
// controls back, frees it and focuses a control when a check fails. Controls are found by name:
// the control named "ed_" + field name (case ignored) shows the field's value, the label named
// "tx_" + field name shows its caption. A dialog that builds controls of its own reads them in
// ApplyValues and maps field indexes to them in FocusField.
//
// The button panel of a bound dialog is the QDialogButtonBox named "Buttons" (MakeButtons makes
// one): its OK button does not close the dialog by itself but runs the editor's Confirm (the
// controls read again on every press, then checked), and closes it only when the values pass.
//
// The dialog of a read-only editor only shows: its bound controls are read-only and its button
// panel holds Close alone. A dialog that builds controls of its own makes them read-only itself.

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/Editors.h"
#include "ui/widgets/FormEx.h"

class QDialogButtonBox;
class QWidget;

namespace qv {

class TBaseEditorForm;
class TBaseFormEditor;

/// Makes a dialog of a bound class for a driver.
using TEditorFormFactory = std::function<std::unique_ptr<QDialog>(TBaseFormEditor& driver)>;

/// The driver of one bound editor: implements the editor's five events with a dialog of its
/// form class. Owned by the application object; it lives as long as the program.
class TBaseFormEditor : public TEditorBinding {
public:
    TBaseFormEditor(TCustomEditor& editor, TEditorFormFactory formClass);
    ~TBaseFormEditor() override;
    TBaseFormEditor(const TBaseFormEditor&) = delete;
    TBaseFormEditor& operator=(const TBaseFormEditor&) = delete;

    /// Binds editor to a driver of DriverClass making dialogs with formClass, unless the editor
    /// is bound already (then nothing happens and nullptr is returned). The driver belongs to the
    /// application object, or to the caller when no application object exists.
    template <class DriverClass = TBaseFormEditor>
    static DriverClass* AttachTo(TCustomEditor& editor, TEditorFormFactory formClass) {
        if (editor.OnCreateUI) return nullptr;
        auto driver = std::make_unique<DriverClass>(editor, std::move(formClass));
        DriverClass* result = driver.get();
        Adopt(std::move(driver));
        return result;
    }

    TCustomEditor& Editor() const { return m_editor; }
    /// The dialog of the current run, nullptr between runs.
    QDialog* Form() const { return m_form.get(); }
    /// One entry per editor field, in field order; nullptr where the dialog has no control.
    const std::vector<QWidget*>& Controls() const { return m_controls; }

    void CreateUI(TCustomEditor& editor) override;
    bool Execute(TCustomEditor& editor) override;
    bool ReadValues(TCustomEditor& editor) override;
    void ReleaseUI(TCustomEditor& editor) override;
    void FocusField(TCustomEditor& editor, std::int32_t index) override;
    /// The OK button: finish the edit under way, validate, close with OK when the values pass.
    virtual void OKButtonClick();

private:
    /// Hands driver to the application object (or keeps it for the program's end).
    static void Adopt(std::unique_ptr<TBaseFormEditor> driver);

    TCustomEditor& m_editor;
    TEditorFormFactory m_formClass;
    std::unique_ptr<QDialog> m_form;
    std::vector<QWidget*> m_controls;
};

/// The base of the editor dialogs.
class TBaseEditorForm : public QDialog, public TFormEx {
    Q_OBJECT
public:
    /// Keeps the driver's editor. A dialog's placement is neither loaded nor saved.
    explicit TBaseEditorForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    TCustomEditor& Editor() const { return m_editor; }

    /// After the bound controls were read back: the dialog reads what it built itself.
    virtual void ApplyValues() {}
    /// After the bound control of field index (if any) was focused: the dialog focuses what it
    /// built for the field.
    virtual void FocusField(std::int32_t /*index*/) {}

    /// Binds editor to dialogs of class Form (constructible from a TBaseFormEditor&), unless it
    /// is bound already.
    template <class Form>
    static TBaseFormEditor* BindEditor(TCustomEditor& editor) {
        return TBaseFormEditor::AttachTo(
            editor, [](TBaseFormEditor& driver) -> std::unique_ptr<QDialog> { return std::make_unique<Form>(driver); });
    }

protected:
    /// Each time the dialog is shown its title becomes the editor's caption.
    void showEvent(QShowEvent* event) override;

private:
    TCustomEditor& m_editor;
};

/// The button panel "Buttons" with OK and Cancel: Cancel rejects the dialog, OK does nothing by
/// itself (a bound dialog's driver connects it; an unbound dialog connects accepted()); Ctrl+Enter
/// presses OK (AddOkShortcuts).
QDialogButtonBox* MakeButtons(QDialog& dialog);

/// The first widget below root named name ignoring case, depth first in child order; nullptr
/// when there is none.
QWidget* FindControl(QWidget& root, const QString& name);

}  // namespace qv
