/*
 * Implements the dialog models: text-valued fields with integer and Boolean readings, an owned
 * field list that keeps each item's index equal to its position, and an editor that drives a
 * window through optional events. A run is CreateUI, Execute, ReleaseUI. Confirm, ReadValues,
 * FocusField and Execute share m_valuesRead, so the window is read once per attempt, and a close
 * that bypassed the OK check is still read and validated. TEditorSession pairs CreateUI with
 * ReleaseUI, and ReleaseUI always empties the fields for the next run.
 */
#include "app/Editors.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/Locale.h"

namespace qv {

namespace {

// Raised for a name no field has: a fault of the code that asks, not a user's text.
constexpr char kFieldNotFound[] = "Field \"%s\" not found.";
constexpr char kIndexOutOfBounds[] = "List index (%d) out of bounds";

}  // namespace

// =============================================================================================
// TEditorField

std::int32_t TEditorField::AsInteger() const {
    // Blanks at either end are ignored, so " 42 " reads as 42.
    std::string_view text = Trimmed(m_value);
    // from_chars takes a minus sign but not a plus sign.
    if (!text.empty() && text.front() == '+') {
        // A leading plus is dropped ("+5" reads as 5), but "+-5" is refused with 0, because
        // from_chars would otherwise accept the remaining "-5".
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // A parse error, trailing text such as "12a", a value beyond 32 bits such as "3000000000", or
    // an empty text all read as 0.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

void TEditorField::SetAsInteger(std::int32_t value) {
    m_value = std::to_string(value);
}

bool TEditorField::AsBoolean() const {
    // The comparison is exact: " 1" or "true" read as false.
    return m_value == "1" || m_value == "+";
}

void TEditorField::SetAsBoolean(bool value) {
    // True writes "1" and false writes "", the forms AsBoolean reads back.
    if (value)
        m_value.assign(1, '1');
    else
        m_value.clear();
}

void TEditorField::ShowError(const std::string& message) {
    // The field's current index goes up to the editor, which focuses that control and then shows
    // the message.
    m_owner.Owner().ShowFieldError(m_index, message);
}

// =============================================================================================
// TEditorFields

TEditorFields::TEditorFields(TCustomEditor& owner) : m_owner(owner) {
    // Plain fields are the default; a subclass list calls SetItemClass again with its own row
    // type.
    SetItemClass<TEditorField>();
}

TEditorFields::~TEditorFields() = default;

TEditorField& TEditorFields::AddNew() {
    std::unique_ptr<TEditorField> item = m_itemFactory(*this);
    // The index is the count before the append, so a third item gets 2.
    item->m_index = Count();
    m_items.push_back(std::move(item));
    return *m_items.back();
}

TEditorField& TEditorFields::Add(const std::string& name, const std::string& caption, const std::string& value,
                                 bool required) {
    TEditorField& field = AddNew();
    field.m_name = name;
    field.m_caption = caption;
    field.m_value = value;
    field.m_initialValue = value;
    field.m_required = required;
    return field;
}

void TEditorFields::CheckIndex(std::int32_t index) const {
    // A negative index or one at Count or above raises, with the index in the message.
    if (index < 0 || index >= Count()) throw Exception(Format(kIndexOutOfBounds, index));
}

TEditorField& TEditorFields::Items(std::int32_t index) const {
    CheckIndex(index);
    return *m_items[static_cast<std::size_t>(index)];
}

TEditorField* TEditorFields::FindField(const std::string& name) const {
    for (const auto& item : m_items) {
        // Case is ignored, and with duplicate names the earliest field wins.
        if (SameTextAscii(item->m_name, name)) return item.get();
    }
    return nullptr;
}

TEditorField& TEditorFields::FieldByName(const std::string& name) const {
    if (TEditorField* field = FindField(name)) return *field;
    throw Exception(Format(kFieldNotFound, name));
}

void TEditorFields::Move(std::int32_t fromIndex, std::int32_t toIndex) {
    CheckIndex(fromIndex);
    CheckIndex(toIndex);
    // The item is taken out before the erase so that it survives. toIndex then counts in the
    // shortened list: moving 0 to 2 in [A,B,C] gives [B,C,A].
    std::unique_ptr<TEditorField> item = std::move(m_items[static_cast<std::size_t>(fromIndex)]);
    m_items.erase(m_items.begin() + fromIndex);
    m_items.insert(m_items.begin() + toIndex, std::move(item));
    // Renumber is virtual, so a subclass list also renumbers its own order here.
    Renumber();
}

void TEditorFields::Renumber() {
    for (std::size_t i = 0; i < m_items.size(); ++i) m_items[i]->m_index = static_cast<std::int32_t>(i);
}

void TEditorFields::Delete(std::int32_t index) {
    CheckIndex(index);
    m_items.erase(m_items.begin() + index);
    Renumber();
}

void TEditorFields::Clear() {
    // The items are freed; no renumbering is needed once the list is empty.
    m_items.clear();
}

// =============================================================================================
// TCustomEditor

TCustomEditor::TCustomEditor(TPwdMgrApp& app)
    : TCustomEditor(app, [](TCustomEditor& editor) { return std::make_unique<TEditorFields>(editor); }) {}

// makeFields receives the editor while it is still being constructed.
TCustomEditor::TCustomEditor(TPwdMgrApp& app,
                             const std::function<std::unique_ptr<TEditorFields>(TCustomEditor&)>& makeFields)
    : m_app(app), m_fields(makeFields(*this)) {}

TCustomEditor::~TCustomEditor() = default;

void TCustomEditor::RecordActivity() {
    // A dialog in use is user activity: the idle close must not count it as idle time.
    m_app.ResetInactivity();
}

void TCustomEditor::CreateUI() {
    if (OnCreateUI) OnCreateUI(*this);
}

void TCustomEditor::ReleaseUI() {
    // Every run fills its fields afresh, so they go even when the window's release failed.
    struct TClearFields {
        TEditorFields& fields;
        // Runs when the scope ends, so the fields are cleared even when OnReleaseUI raises.
        ~TClearFields() { fields.Clear(); }
    } clear{*m_fields};
    if (OnReleaseUI) OnReleaseUI(*this);
}

bool TCustomEditor::ReadValues() {
    RecordActivity();
    bool result;
    // A read-only editor never reads, so its Execute reports false.
    if (m_readOnly)
        result = false;
    else if (!OnReadValues || m_valuesRead)
        result = true;
    else
        result = OnReadValues(*this);
    // A refusal is stored too, so the next call asks the window again.
    m_valuesRead = result;
    return result;
}

bool TCustomEditor::Validate() {
    if (m_readOnly) return true;
    if (!ReadValues()) return false;
    for (std::int32_t i = 0; i < m_fields->Count(); ++i) {
        TEditorField& field = m_fields->Items(i);
        if (!field.Required()) continue;
        // A KeepBlanks field of only blanks still fails, because the emptiness test always trims.
        if (!field.KeepBlanks()) field.SetValue(std::string(Trimmed(field.Value())));
        if (Trimmed(field.Value()).empty()) {
            field.ShowError(Format(res::pwdmgrapp::sNoFieldValue, field.Caption()));
            return false;
        }
    }
    return true;
}

bool TCustomEditor::Confirm() {
    // Read afresh on every press: after a refusal the user may have changed anything.
    m_valuesRead = false;
    // Validate's ReadValues may already have set the flag before a later check refused.
    if (Validate()) return true;
    // A check may refuse without focusing a field (a question answered No); the values of this
    // press must not count as read for a close from outside either.
    m_valuesRead = false;
    return false;
}

bool TCustomEditor::Execute() {
    RecordActivity();
    // Each run starts unread, so that a close from outside triggers a read.
    m_valuesRead = false;
    m_executing = true;
    bool result;
    {
        struct TEndRun {
            TCustomEditor& editor;
            // The destructor also runs when OnExecute raises, so no run leaves the flags behind.
            ~TEndRun() {
                editor.m_executing = false;
                editor.m_startPage = 0;
            }
        } endRun{*this};
        // An unset OnExecute counts as closed with OK.
        result = OnExecute ? OnExecute(*this) : true;
    }
    // Closed with OK but not through the OK button's check: the values are still to be read and
    // checked, or a required value could be missing from what the caller applies.
    if (result && !m_valuesRead) {
        result = ReadValues();
        // The values are validated only after a successful read.
        if (result) result = Validate();
    }
    return result;
}

void TCustomEditor::FocusField(std::int32_t index) {
    RecordActivity();
    // The flag is cleared even when no focus happens, because the user may now change what was
    // read.
    m_valuesRead = false;
    // Focus is skipped outside a run and while the app closes every dialog.
    if (!m_app.ClosingDialogs() && m_executing && OnFocusField) OnFocusField(*this, index);
}

void TCustomEditor::ShowFieldError(std::int32_t index, const std::string& message) {
    FocusField(index);
    m_app.MessageBox(message, mbIconError | mbOk);
}

void TCustomEditor::ShowFieldErrorByName(const std::string& name, const std::string& message) {
    // Raises when no field has the name, before any focus or message.
    ShowFieldError(m_fields->FieldByName(name).Index(), message);
}

bool TCustomEditor::Bind(TEditorBinding& binding) {
    // Only OnCreateUI is tested, so an editor whose events were set by hand also refuses the
    // binding.
    if (OnCreateUI) return false;
    // The lambdas hold the binding by reference; Unbind clears them.
    OnCreateUI = [&binding](TCustomEditor& editor) { binding.CreateUI(editor); };
    OnExecute = [&binding](TCustomEditor& editor) { return binding.Execute(editor); };
    OnReadValues = [&binding](TCustomEditor& editor) { return binding.ReadValues(editor); };
    OnReleaseUI = [&binding](TCustomEditor& editor) { binding.ReleaseUI(editor); };
    OnFocusField = [&binding](TCustomEditor& editor, std::int32_t index) { binding.FocusField(editor, index); };
    return true;
}

void TCustomEditor::Unbind() {
    OnCreateUI = nullptr;
    OnExecute = nullptr;
    OnReadValues = nullptr;
    OnReleaseUI = nullptr;
    OnFocusField = nullptr;
}

// =============================================================================================
// TEditorSession

TEditorSession::TEditorSession(TCustomEditor& editor) : m_editor(editor) {
    try {
        m_editor.CreateUI();
    } catch (...) {
        // When CreateUI raises, the window is still released. A failure of that release is only
        // logged, so the original exception is the one rethrown.
        try {
            m_editor.ReleaseUI();
        } catch (...) {
            LogException("Dialog release error: %s", 0);
        }
        throw;
    }
}

TEditorSession::~TEditorSession() {
    try {
        // A destructor must not throw, so a release error is logged instead.
        m_editor.ReleaseUI();
    } catch (...) {
        LogException("Dialog release error: %s", 0);
    }
}

}  // namespace qv
