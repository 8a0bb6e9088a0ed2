#pragma once

// The record dialog's model: one editor field per field of the record's layout, in the order the
// dialog shows them, each holding the value as display text. A stored password shows as "******"
// until the user asks to see it.
//
// Typed values are read in the form the field layouts display them (base/Locale.h, the
// process-wide TFormatSettings): a date in ShortDateFormat (an optional time after it is not
// taken), an integer in decimal, a float with the DecimalSeparator and no thousands separators.

#include <cstdint>
#include <string>

#include "app/Editors.h"

namespace qv {

class TPwdField;
class TPwdPassword;

namespace res::pwdmgrapp {
// What a typed value that does not read should have been; they belong to the controller's unit
// "pwdmgrapp" and follow the model's "Invalid field value.".
#define QV_RECORDEDITOR_STRINGS(X)                           \
    X(sExpectsDate, "\"%s\" expects a date written as %s.")  \
    X(sExpectsInteger, "\"%s\" expects a whole number.")     \
    X(sExpectsNumber, "\"%s\" expects a number such as %s.") \
    X(sExpectsListValue, "\"%s\" expects one of its predefined values.")
#define QV_RECORDEDITOR_CONSTANT(ident, text) constexpr char ident[] = text;
QV_RECORDEDITOR_STRINGS(QV_RECORDEDITOR_CONSTANT)
#undef QV_RECORDEDITOR_CONSTANT
}  // namespace res::pwdmgrapp

/// "Invalid field value." followed by what a value of field fieldName should look like: a date
/// in the form the dialogs read, a whole number, a number with the decimal separator, one of
/// the predefined values of a list field (subtype 4). Other fields get the first sentence only.
std::string InvalidFieldValueText(const std::string& fieldName, std::uint8_t fieldType, std::uint8_t subType);

/// One value of the record dialog.
class TRecordEditorField final : public TEditorField {
public:
    explicit TRecordEditorField(TEditorFields& owner) : TEditorField(owner) {}

    /// The real password value has been loaded into Value, and into InitialValue, so that a
    /// password only shown counts as unchanged.
    bool Revealed = false;
    /// The layout field's id, to find it again after the database was re-read.
    std::int32_t FieldId = 0;
    /// The layout field (not owned); nil is skipped when the values are applied.
    TPwdField* Field = nullptr;

    /// Loads the real value of a password field, when the action log and the rights allow it;
    /// other fields and a revealed password answer true at once. Failures are shown.
    bool RevealPassword();
};

class TRecordEditor final : public TCustomEditor {
public:
    explicit TRecordEditor(TPwdMgrApp& app);

    /// The record being edited (not owned).
    TPwdPassword* Record = nullptr;
    /// The record's icon as the icon picker counts it: the stored index less 1.
    std::int32_t IconIndex = 0;

    TRecordEditorField& Field(std::int32_t index) const;
    /// Fills the fields from Record, which is bound to its layout.
    void LoadFields();
    /// Checks (checkOnly) or writes the values into Record, which is in edit mode. A value left
    /// as it was loaded is not written, nor an icon the picker still shows as loaded.
    bool ApplyValues(bool checkOnly);
    /// True for a read-only editor, else ApplyValues(true).
    bool Validate() override;

private:
    // The icon index LoadFields gave, so that an untouched icon is not written back: the picker
    // shows "no icon" (stored 0) and the first built-in icon (stored 1) alike.
    std::int32_t m_loadedIconIndex = 0;
};

}  // namespace qv
