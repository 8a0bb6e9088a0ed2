#pragma once

// The dialog models. Every dialog of the program is driven by an editor: a caption, a mode, a
// read-only flag and a list of named text values. The controller fills the values, runs the
// editor and reads the values back without knowing any window; a dialog binds itself to the
// editor's five events (or, as one object, through TEditorBinding) and does the window's part.
//
// One run of a dialog, whoever runs it:
//   1. set Caption, Mode, ReadOnly and the subclass's state; add the fields (the list is empty);
//   2. CreateUI (TEditorSession does 2 and 4);
//   3. Execute; when it returns true, read the results from the fields;
//   4. whatever happened, ReleaseUI, which empties the field list for the next run.
// The dialog's OK button runs Confirm and closes only when it returns true: every press reads the
// window afresh through ReadValues and runs Validate, and a failing check focuses its field and
// shows an error or asks its question.
//
// Values are text: a Boolean is "1" for true and "" for false ("1" and "+" read as true), an
// integer its decimal text.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SecureBytes.h"

namespace qv {

class TPwdMgrApp;
class TCustomEditor;
class TEditorFields;

namespace res::pwdmgrapp {
// Texts of the editor framework; they belong to the controller's unit "pwdmgrapp".
#define QV_EDITORS_STRINGS(X) X(sNoFieldValue, "Please enter a value for \"%s\".")
#define QV_EDITORS_CONSTANT(ident, text) constexpr char ident[] = text;
QV_EDITORS_STRINGS(QV_EDITORS_CONSTANT)
#undef QV_EDITORS_CONSTANT
}  // namespace res::pwdmgrapp

/// One named value of an editor.
class TEditorField {
public:
    /// Only stores the list that holds it; TEditorFields::AddNew appends it and numbers it.
    explicit TEditorField(TEditorFields& owner) : m_owner(owner) {}
    /// Values may be secrets (a typed password): they are wiped, not just freed.
    virtual ~TEditorField() {
        SecureWipeString(m_value);
        SecureWipeString(m_initialValue);
    }
    TEditorField(const TEditorField&) = delete;
    TEditorField& operator=(const TEditorField&) = delete;

    TEditorFields& Owner() const { return m_owner; }
    /// The position in the list, kept current by TEditorFields::Renumber.
    std::int32_t Index() const { return m_index; }
    /// The slot of the field's control in a dialog's own control table.
    std::int32_t ControlIndex() const { return m_controlIndex; }
    void SetControlIndex(std::int32_t index) { m_controlIndex = index; }
    /// The key by which code and dialogs find the field: a dialog shows it in the control
    /// named "ed_" + Name and its caption in the label named "tx_" + Name.
    const std::string& Name() const { return m_name; }
    void SetName(const std::string& name) { m_name = name; }
    const std::string& Caption() const { return m_caption; }
    void SetCaption(const std::string& caption) { m_caption = caption; }
    const std::string& Value() const { return m_value; }
    void SetValue(const std::string& value) {
        if (&value == &m_value) return;
        SecureWipeString(m_value);
        m_value = value;
    }
    /// The value the field was added with; compared with Value to see what the user changed.
    const std::string& InitialValue() const { return m_initialValue; }
    void SetInitialValue(const std::string& value) {
        if (&value == &m_initialValue) return;
        SecureWipeString(m_initialValue);
        m_initialValue = value;
    }
    /// Validation refuses a value that is empty after trimming.
    bool Required() const { return m_required; }
    void SetRequired(bool required) { m_required = required; }
    /// Validation leaves the value as typed: blanks at either end of a password are part of it.
    bool KeepBlanks() const { return m_keepBlanks; }
    void SetKeepBlanks(bool keepBlanks) { m_keepBlanks = keepBlanks; }
    /// The dialog shows the value but does not let it change.
    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

    /// The trimmed value as a 32-bit integer (an optional sign and decimal digits); 0 when it is
    /// anything else or does not fit.
    std::int32_t AsInteger() const;
    void SetAsInteger(std::int32_t value);
    /// True for exactly "1" or "+".
    bool AsBoolean() const;
    void SetAsBoolean(bool value);

    /// Focuses this field and shows message as an error (TCustomEditor::ShowFieldError).
    void ShowError(const std::string& message);

private:
    friend class TEditorFields;

    TEditorFields& m_owner;
    std::int32_t m_index = -1;
    std::int32_t m_controlIndex = -1;
    std::string m_name;
    std::string m_caption;
    std::string m_value;
    std::string m_initialValue;
    bool m_required = false;
    bool m_keepBlanks = false;
    bool m_readOnly = false;
};

/// An editor's fields, owned: removing or clearing frees them.
class TEditorFields {
public:
    /// Makes the items that AddNew appends; an editor whose fields carry more state sets its own.
    using TItemFactory = std::function<std::unique_ptr<TEditorField>(TEditorFields& owner)>;

    explicit TEditorFields(TCustomEditor& owner);
    virtual ~TEditorFields();
    TEditorFields(const TEditorFields&) = delete;
    TEditorFields& operator=(const TEditorFields&) = delete;

    TCustomEditor& Owner() const { return m_owner; }
    /// New items are of class T (a TEditorField constructible from the list).
    template <class T>
    void SetItemClass() {
        m_itemFactory = [](TEditorFields& owner) { return std::make_unique<T>(owner); };
    }

    /// Appends an item of the item class and numbers it.
    TEditorField& AddNew();
    /// AddNew with name, caption and value; the value is also the initial value.
    TEditorField& Add(const std::string& name, const std::string& caption, const std::string& value,
                      bool required = false);

    std::int32_t Count() const { return static_cast<std::int32_t>(m_items.size()); }
    /// Raises for an index out of range.
    TEditorField& Items(std::int32_t index) const;
    TEditorField& operator[](std::int32_t index) const { return Items(index); }
    /// The first field whose name equals name ignoring case; raises "Field \"%s\" not found.".
    TEditorField& FieldByName(const std::string& name) const;
    /// As FieldByName, nullptr when there is none.
    TEditorField* FindField(const std::string& name) const;

    /// Moves the item at fromIndex to toIndex and renumbers; raises for an index out of range.
    virtual void Move(std::int32_t fromIndex, std::int32_t toIndex);
    /// Index := position, for every item.
    virtual void Renumber();
    void Delete(std::int32_t index);
    void Clear();

private:
    void CheckIndex(std::int32_t index) const;

    TCustomEditor& m_owner;
    TItemFactory m_itemFactory;
    std::vector<std::unique_ptr<TEditorField>> m_items;
};

/// The dialog side of an editor as one object: what the five events of TCustomEditor ask for.
/// The desktop program implements it with a window; tests with tests/support/ScriptedBinder.h.
class TEditorBinding {
public:
    virtual ~TEditorBinding() = default;
    /// Creates the window and loads its controls from the editor's fields.
    virtual void CreateUI(TCustomEditor& editor) = 0;
    /// Shows the window modally; true when it was closed with OK. The OK button runs the
    /// editor's Confirm and closes the window only when that returns true.
    virtual bool Execute(TCustomEditor& editor) = 0;
    /// Copies the controls' contents into the fields; false refuses.
    virtual bool ReadValues(TCustomEditor& editor) = 0;
    /// Forgets the controls and frees the window.
    virtual void ReleaseUI(TCustomEditor& editor) = 0;
    /// Puts the keyboard focus on the control of field index.
    virtual void FocusField(TCustomEditor& editor, std::int32_t index) = 0;
};

/// A dialog model: caption, mode, read-only flag, named values, and the events through which a
/// dialog creates, runs, reads, releases and focuses its window. Each event is optional.
class TCustomEditor {
public:
    explicit TCustomEditor(TPwdMgrApp& app);
    virtual ~TCustomEditor();
    TCustomEditor(const TCustomEditor&) = delete;
    TCustomEditor& operator=(const TCustomEditor&) = delete;

    TPwdMgrApp& App() const { return m_app; }
    /// The window's values were read into the fields since the dialog started, a field was last
    /// focused or an OK was last refused.
    bool ValuesRead() const { return m_valuesRead; }
    /// True while Execute runs the window.
    bool Executing() const { return m_executing; }
    /// False: the dialog makes something new; true: it edits something that exists.
    bool Mode() const { return m_mode; }
    void SetMode(bool mode) { m_mode = mode; }
    /// The dialog only shows: Execute reports false and nothing it holds is applied.
    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
    /// The window title.
    const std::string& Caption() const { return m_caption; }
    void SetCaption(const std::string& caption) { m_caption = caption; }
    TEditorFields& Fields() const { return *m_fields; }
    /// The page a multi-page dialog opens on (0 the first); back to 0 when the window closes.
    std::uint8_t StartPage() const { return m_startPage; }
    void SetStartPage(std::uint8_t page) { m_startPage = page; }

    /// Fires OnCreateUI.
    virtual void CreateUI();
    /// Fires OnReleaseUI, then empties the field list, also when the event raised.
    virtual void ReleaseUI();
    /// Reads the window's values into the fields once per run: false for a read-only editor,
    /// else the answer of OnReadValues (true when it is unset or the values were read already).
    virtual bool ReadValues();
    /// Reads the values and checks them: every required field, in order, must hold more than
    /// blanks (the trimmed value is stored back); the first empty one gets the error. A
    /// read-only editor is valid at once: nothing of it will be applied. Subclasses call this
    /// first and add their checks.
    virtual bool Validate();

    /// What the OK button runs: the window is read again, whatever an earlier press read (after
    /// a refusal the user may have changed anything), then Validate. A refusal leaves the values
    /// unread, so that a window closed from outside afterwards is read and checked once more.
    bool Confirm();

    /// Runs the window; true when it closed with OK and the values were read and valid. A
    /// window closed with OK without the OK button's check (the controller closing every
    /// dialog) is read and validated here. An exception of the window propagates.
    bool Execute();
    /// Puts the focus on field index while the window runs and the controller is not closing
    /// every dialog; the values must be read again afterwards.
    void FocusField(std::int32_t index);
    /// FocusField, then message as an error box.
    void ShowFieldError(std::int32_t index, const std::string& message);
    void ShowFieldErrorByName(const std::string& name, const std::string& message);

    /// Points the five events at binding, unless the editor is bound already (an editor is
    /// bound once); true when it bound. The binding must outlive the editor or its Unbind.
    bool Bind(TEditorBinding& binding);
    /// Clears the five events.
    void Unbind();

    // --- events, set by the dialog side
    std::function<void(TCustomEditor& sender)> OnCreateUI;
    /// True when the window was closed with OK. Unset: true.
    std::function<bool(TCustomEditor& sender)> OnExecute;
    /// False refuses. Unset: true.
    std::function<bool(TCustomEditor& sender)> OnReadValues;
    std::function<void(TCustomEditor& sender)> OnReleaseUI;
    std::function<void(TCustomEditor& sender, std::int32_t index)> OnFocusField;

protected:
    /// For an editor whose field list is a subclass: makeFields builds it for this editor.
    TCustomEditor(TPwdMgrApp& app, const std::function<std::unique_ptr<TEditorFields>(TCustomEditor&)>& makeFields);
    /// An editor that reads the window while it runs clears this, so that OK reads it afresh.
    void SetValuesRead(bool valuesRead) { m_valuesRead = valuesRead; }

private:
    void RecordActivity();

    TPwdMgrApp& m_app;
    bool m_valuesRead = false;
    bool m_executing = false;
    bool m_mode = false;
    bool m_readOnly = false;
    std::string m_caption;
    std::unique_ptr<TEditorFields> m_fields;
    std::uint8_t m_startPage = 0;
};

/// Holds an editor's window for a scope: CreateUI now, ReleaseUI at the end of the scope
/// whatever happened (also when CreateUI itself raised), so the next run starts with no fields.
class TEditorSession final {
public:
    explicit TEditorSession(TCustomEditor& editor);
    /// A failure of ReleaseUI here is logged: the run it ends has its own outcome.
    ~TEditorSession();
    TEditorSession(const TEditorSession&) = delete;
    TEditorSession& operator=(const TEditorSession&) = delete;

private:
    TCustomEditor& m_editor;
};

}  // namespace qv
