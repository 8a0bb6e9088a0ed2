#include "app/RecordEditor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "base/Finally.h"
#include "app/SysRoutines.h"
#include "app/UiState.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "database/PwdBase.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

/// What a password field shows until its real value is revealed.
constexpr char kHiddenPassword[] = "******";
/// A URL field that still holds only the scheme the dialog offers holds no address.
constexpr char kBareScheme[] = "http://";

bool IsStampField(const TPwdField& field) {
    const int subType = field.SubType();
    return subType == fstCreated || subType == fstModified || subType == fstModifiedBy;
}

/// The short date format as a user writes it: "dd/mm/yyyy" with a "." separator is "dd.mm.yyyy".
std::string DateFormatText(const TFormatSettings& settings) {
    std::string text;
    for (const char c : settings.ShortDateFormat) text += c == '/' ? settings.DateSeparator : AsciiLower(c);
    return text;
}

/// The folder of item's layout does not re-lay its records while the values are read or written.
class TFieldsUpdateScope final {
public:
    explicit TFieldsUpdateScope(TPwdItem* item) : m_item(item) { TPwdFolder::BeginFieldsUpdate(item); }
    ~TFieldsUpdateScope() { TPwdFolder::EndFieldsUpdate(m_item); }
    TFieldsUpdateScope(const TFieldsUpdateScope&) = delete;
    TFieldsUpdateScope& operator=(const TFieldsUpdateScope&) = delete;

private:
    TPwdItem* m_item;
};

/// The pieces of a preset text: split at the commas outside double quotes, quotes kept.
std::vector<std::string> SplitPresets(const std::string& values) {
    std::vector<std::string> pieces;
    std::string piece;
    bool quoted = false;
    for (const char c : values) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    pieces.push_back(piece);
    return pieces;
}

/// A preset value may carry line breaks as character code 1.
std::string PresetLineBreaks(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\x01')
            out += "\r\n";
        else
            out += c;
    }
    return out;
}

/// Writes one "name=value" preset piece into the bound record.
void ApplyPreset(TPwdPassword& record, TPwdFieldsList& fields, const std::string& piece) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos) return;
    std::string name = piece.substr(0, eq);
    std::string value = PresetLineBreaks(std::string_view(piece).substr(eq + 1));
    if (!name.empty() && name.front() == '"') name = Unquote(name);
    if (!value.empty() && value.front() == '"') value = Unquote(value);

    TPwdField* field = fields.FindByName(name);
    if (field == nullptr) {
        if (name.rfind("@#", 0) == 0) {
            // An id that is no number names no field: read as 0 it would be the title's id in
            // most layouts, and the value would overwrite the title.
            std::int32_t id = 0;
            if (TryStrToInt(std::string_view(name).substr(2), id)) field = fields.FindById(id);
        } else if (name == "@title@") {
            field = fields.GetTitleField();
        } else if (name == "@url@") {
            field = fields.FindBySubType(fstUrl);
        } else if (name == "@password@") {
            field = fields.FindBySubType(fstPassword);
        } else if (name == "@icon@") {
            std::int32_t icon = 0;
            if (!TryStrToInt(value, icon)) icon = 0;
            record.SetIconIndex(icon);
            return;
        }
    }
    if (field == nullptr || IsStampField(*field)) return;
    field->SetText(value);
}

}  // namespace

std::string InvalidFieldValueText(const std::string& fieldName, std::uint8_t fieldType, std::uint8_t subType) {
    const TFormatSettings settings = FormatSettings();
    std::string expected;
    if (fieldType == ftDateTime)
        expected = Format(app::sExpectsDate, fieldName, DateFormatText(settings));
    else if (fieldType == ftInteger)
        expected = Format(app::sExpectsInteger, fieldName);
    else if (fieldType == ftFloat)
        expected = Format(app::sExpectsNumber, fieldName, FloatToStrGeneral(1.5, 15, settings));
    else if (fieldType == ftText && subType == fstList)
        expected = Format(app::sExpectsListValue, fieldName);
    std::string text = res::pwdbase::sInvalidFieldValue;
    if (!expected.empty()) text += " " + expected;
    return text;
}

// =============================================================================================
// TRecordEditorField

bool TRecordEditorField::RevealPassword() {
    if (Field == nullptr || Field->SubType() != fstPassword || Revealed) return true;
    auto& editor = static_cast<TRecordEditor&>(Owner().Owner());
    TPwdMgrApp& app = editor.App();
    try {
        TPwdPassword* record = editor.Record;
        if (record == nullptr || !record->PrepareValues(0)) return false;
        TPwdBase* db = record->GetBase();
        if (db == nullptr) return false;
        const TGuid guid = record->Guid();
        if (!app.LogAction(*db, laViewPassword, &guid, FieldId, nullptr)) return false;
        // Without right V the field still reads as "******": the switch only lifts the need for
        // right M, which the copy commands require and viewing does not.
        const bool previous = Field->UnrestrictedRead;
        const TFinally restore([this, previous] { Field->UnrestrictedRead = previous; });
        Field->UnrestrictedRead = record->HasRights("V");
        const SecureString text = Field->GetText();
        SetValue(std::string(text.View()));
        // The shown value is what OK compares with: left alone, it is not written again.
        SetInitialValue(Value());
        Revealed = true;
        return true;
    } catch (const std::exception&) {
        app.ShowException();
        return false;
    }
}

// =============================================================================================
// TRecordEditor

TRecordEditor::TRecordEditor(TPwdMgrApp& app) : TCustomEditor(app) {
    Fields().SetItemClass<TRecordEditorField>();
}

TRecordEditorField& TRecordEditor::Field(std::int32_t index) const {
    return static_cast<TRecordEditorField&>(Fields()[index]);
}

void TRecordEditor::LoadFields() {
    Fields().Clear();
    IconIndex = 0;
    m_loadedIconIndex = 0;
    if (Record == nullptr) return;
    TPwdBase* db = Record->GetBase();
    IconIndex = std::max<std::int32_t>(Record->StoredIconIndex() - 1, 0);
    if (db != nullptr && IconIndex - kBuiltInIconCount >= db->Icons().GetCount()) IconIndex = 0;
    m_loadedIconIndex = IconIndex;

    TPwdFieldsList* layout = Record->GetFields();
    if (layout == nullptr) return;

    // The dialog's order: section by section, ascending editor positions. The last position
    // carries over from section to section, because templates and the layout editor number the
    // fields across the whole layout.
    std::vector<TPwdField*> picked;
    const int sections = layout->SectionCount();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (int section = 0; section < std::max(sections, 1); ++section) {
        for (;;) {
            TPwdField* best = nullptr;
            for (int i = 0; i < layout->Count(); ++i) {
                TPwdField* field = layout->GetField(i);
                if (sections > 0 && field->GetSection() != section) continue;
                const std::int64_t position = field->EditorPosition();
                if (position <= last) continue;
                if (best == nullptr || position < best->EditorPosition()) best = field;
                if (position == last + 1) break;
            }
            if (best == nullptr) break;
            picked.push_back(best);
            last = best->EditorPosition();
        }
    }

    for (TPwdField* field : picked) {
        auto& item = static_cast<TRecordEditorField&>(Fields().AddNew());
        item.Field = field;
        item.FieldId = field->Id();
        std::string value;
        if (Mode() && field->SubType() == fstPassword && !field->GetRawValue().empty()) {
            value = kHiddenPassword;
        } else {
            const SecureString text = App().GetFieldDisplayValue(*field);
            value.assign(text.View());
        }
        item.SetValue(value);
        item.SetInitialValue(value);
        item.SetReadOnly(IsStampField(*field));
    }
}

bool TRecordEditor::ApplyValues(bool checkOnly) {
    if (!ReadValues()) return false;
    // Values go to whichever record the layout is bound to: never write without this one bound.
    if (Record == nullptr || !Record->PrepareValues(0)) return false;
    TPwdFieldsList* layout = Record->GetFields();
    if (layout == nullptr) return false;
    TPwdField* title = layout->GetTitleField();
    const bool viewer = Record->HasRights("V");

    bool error = false;
    for (std::int32_t i = 0; i < Fields().Count(); ++i) {
        TRecordEditorField& item = Field(i);
        TPwdField* field = item.Field;
        if (field == nullptr) continue;
        // A password is stored exactly as typed: blanks at either end are part of it.
        const bool password = field->FieldType() == ftText && field->SubType() == fstPassword;
        const std::string v(password ? std::string_view(item.Value()) : Trimmed(item.Value()));
        std::string message;
        bool stop = false;
        if (field == title && v.empty()) {
            message = Format(app::sNoFieldValue, field->Name());
            stop = true;
        } else if (item.Value() == item.InitialValue() || v == item.InitialValue()) {
            // Untouched: a stored value with blanks around it (a note ending in a line break)
            // is not rewritten trimmed, or an unchanged record would count as changed.
            continue;
        } else {
            switch (field->FieldType()) {
                case ftText:
                    if (field->SubType() == fstList) {
                        if (v.empty())
                            message = Format(app::sNoFieldValue, field->Name());
                        else if (!checkOnly)
                            field->SetText(v);
                    } else if (!checkOnly) {
                        if (field->SubType() == fstModifiedBy) break;
                        if (field->SubType() == fstPassword && Mode() && (!viewer || v == kHiddenPassword)) break;
                        if (field->SubType() == fstUrl && v == kBareScheme)
                            field->SetText({});
                        else
                            field->SetText(v);
                    }
                    break;
                case ftDateTime: {
                    if (field->SubType() == fstCreated || field->SubType() == fstModified) break;
                    TDateTime value = 0;
                    if (!v.empty()) {
                        // The date-and-time text a date field shows reads back; only its date
                        // counts.
                        if (!TryStrToDateTime(v, value)) {
                            message = InvalidFieldValueText(field->Name(), field->FieldType(), field->SubType());
                            break;
                        }
                        value = std::trunc(value);
                    }
                    if (!checkOnly) field->SetAsDateTime(value);
                    break;
                }
                case ftInteger: {
                    std::int32_t value = 0;
                    if (!TryStrToInt(v, value))
                        message = InvalidFieldValueText(field->Name(), field->FieldType(), field->SubType());
                    else if (!checkOnly)
                        field->SetAsInteger(value);
                    break;
                }
                case ftFloat: {
                    double value = 0;
                    if (!TryStrToFloat(v, value))
                        message = InvalidFieldValueText(field->Name(), field->FieldType(), field->SubType());
                    else if (!checkOnly)
                        field->SetAsFloat(value);
                    break;
                }
                case ftBoolean:
                    if (!checkOnly) field->SetAsBoolean(v == "+" || v == "1");
                    break;
                default:
                    break;
            }
        }
        if (message.empty()) continue;
        if (checkOnly) {
            error = true;
            App().ResetWait();
            ShowFieldError(i, message);
            break;
        }
        // The values were checked before they are written; only an empty title still ends it.
        if (stop) break;
    }

    if (error) return false;
    // The picker shows a record without an icon of its own as icon 0: written back unchanged,
    // that record would gain the first built-in icon.
    if (!checkOnly && IconIndex != m_loadedIconIndex) Record->SetIconIndex(IconIndex + 1);
    return true;
}

bool TRecordEditor::Validate() {
    if (ReadOnly()) return true;
    return ApplyValues(true);
}

// =============================================================================================
// TDataView::EditRecord

TPwdItem* TDataView::EditRecord(bool edit, TPwdItem* item, bool silent, const std::string& values) {
    TRecordEditor& editor = *m_recordEditor;
    const TUiLockScope uiLock(m_app);

    TPwdItem* result = nullptr;
    // The record being edited; nil once a re-read of its database has freed it.
    TPwdPassword* rec = nullptr;
    TPwdBase* db = nullptr;
    bool modifiedBefore = false;
    // What the record held before this command wrote anything, to put back when it is abandoned.
    SecureBytes savedValues;
    std::int32_t savedIcon = 0;
    std::int32_t logMark = 0;
    bool presetsChanged = false;
    bool posted = false;

    // A record abandoned (cancelled, lock refused, failed) returns to its state before the
    // command: a new one goes, an edited one gets its values, its icon and its change log back.
    const auto abandon = [&] {
        if (rec == nullptr || posted) return;
        // Only once: when putting it back fails, that failure is reported, not retried.
        TPwdPassword* const abandoned = rec;
        rec = nullptr;
        if (edit && abandoned->EditState() == esEditing) {
            abandoned->SetValueBuffer(savedValues);
            if (abandoned->StoredIconIndex() != savedIcon) abandoned->SetIconIndex(savedIcon);
            const TGuid group = abandoned->ChangeGroup();
            TPwdBaseChangesLog& log = db->ChangesLog();
            int end = log.Count();
            while (end > logMark && !IsNullGuid(group) && log.GetEntry(end - 1).ChangeGroup == group) --end;
            if (end < log.Count()) log.Remove(end, log.Count() - end);
        }
        abandoned->Cancel();
        db->SetModified(modifiedBefore);
    };

    try {
        TWaitScope wait(m_app);
        TGuid folderGuid{};
        if (edit) {
            if (item == nullptr) item = m_focusedItem;
            if (item == nullptr || item->IsFolder() || item->GetBase() == nullptr) return nullptr;
            db = item->GetBase();
            // Presets change the record before the dialog shows it.
            if (!values.empty()) m_app.CheckWritable(*db);
            const TGuid guid = item->Guid();
            if (SharedDatabaseCheck(*db)) {
                item = db->FindFolder(guid, true);
                if (item == nullptr || item->IsFolder()) throw Exception(app::sRecordWasDeleted);
            }
            // Taken after the check: a re-read replaced what the flag spoke of.
            modifiedBefore = db->Modified();
            rec = static_cast<TPwdPassword*>(item);
            rec->PrepareValues(0);
            savedValues = rec->GetValueBuffer();
            savedIcon = rec->StoredIconIndex();
            editor.SetCaption(app::sRecordProps);
        } else {
            TPwdFolder* folder = m_folder;
            if (folder == nullptr || folder->GetBase() == nullptr) return nullptr;
            db = folder->GetBase();
            m_app.CheckWritable(*db);
            folderGuid = folder->Guid();
            modifiedBefore = db->Modified();
            editor.SetCaption(app::sNewRecord);
            rec = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
            rec->SetIconIndex(folder->StoredIconIndex());
            if (TPwdFieldsList* fields = rec->GetFields()) {
                for (int i = 0; i < fields->Count(); ++i) {
                    TPwdField* field = fields->GetField(i);
                    const std::string text = field->GetDefaultText();
                    if (text.empty()) continue;
                    rec->Edit();
                    field->SetText(text);
                }
            }
        }
        const TGuid recGuid = rec->Guid();
        logMark = db->ChangesLog().Count();

        if (!values.empty()) {
            rec->Edit();
            for (const std::string& raw : SplitPresets(values)) {
                const std::string piece(Trimmed(raw));
                try {
                    TPwdFieldsList* fields = rec->GetFields();
                    if (fields != nullptr) ApplyPreset(*rec, *fields, piece);
                } catch (const std::exception&) {
                    m_app.ShowException();
                }
            }
            // An edit whose presets changed the record has changed it, whatever the dialog does.
            if (edit) presetsChanged = !IsNullGuid(rec->ChangeGroup());
        }

        editor.Record = rec;
        editor.SetMode(edit);
        editor.SetReadOnly(edit && !rec->HasRights("U"));
        rec->PrepareValues(0);
        {
            const TFieldsUpdateScope relayout(rec);
            editor.LoadFields();
        }

        {
            const TEditorSession session(editor);
            wait.End();

            result = rec;
            if (!silent && !editor.Execute()) result = nullptr;

            // The icon the dialog showed, for a new record that a re-read replaces.
            const std::int32_t shownIcon = rec->StoredIconIndex();
            bool locked = false;
            if (result != nullptr) {
                wait.Begin();
                locked = m_app.LockDatabase(*db, kLockWaitSeconds, false);
                if (!locked) wait.End();
            }
            if (locked) {
                try {
                    if (SharedDatabaseCheck(*db)) {
                        // Every item object of db is new: the record, or the folder of a new one,
                        // is found again, and the dialog's fields point into the new layout.
                        rec = nullptr;
                        result = nullptr;
                        editor.Record = nullptr;
                        TPwdItem* found;
                        if (edit) {
                            found = db->FindFolder(recGuid, true);
                            if (found == nullptr || found->IsFolder()) throw Exception(app::sRecordWasDeleted);
                        } else {
                            TPwdItem* folder = db->FindFolder(folderGuid, true);
                            if (folder == nullptr || !folder->IsFolder()) throw Exception(app::sFolderWasDeleted);
                            found = static_cast<TPwdFolder*>(folder)->GetItems().AddItem(itPassword, false);
                            // The dialog showed this icon and only writes the picker's when it
                            // was changed; defaults and presets are not repeated.
                            found->SetIconIndex(shownIcon);
                        }
                        rec = static_cast<TPwdPassword*>(found);
                        result = rec;
                        editor.Record = rec;
                        modifiedBefore = db->Modified();
                        presetsChanged = false;
                        rec->PrepareValues(0);
                        savedValues = rec->GetValueBuffer();
                        savedIcon = rec->StoredIconIndex();
                        logMark = db->ChangesLog().Count();
                        TPwdFieldsList* fields = rec->GetFields();
                        for (std::int32_t i = 0; i < editor.Fields().Count(); ++i) {
                            TRecordEditorField& field = editor.Field(i);
                            field.Field = fields != nullptr ? fields->FindById(field.FieldId) : nullptr;
                        }
                    }

                    m_app.CheckWritable(*db);
                    rec->PrepareValues(0);
                    TPwdFieldsList* fields = rec->GetFields();
                    if (edit) {
                        rec->Edit();
                    } else if (TPwdField* created = fields != nullptr ? fields->FindBySubType(fstCreated) : nullptr) {
                        created->SetAsDateTime(Clock().Now());
                    }
                    // From here the flag tells whether this apply changed an existing record.
                    db->SetModified(!edit || presetsChanged);
                    rec->PrepareValues(0);
                    {
                        const TFieldsUpdateScope relayout(rec);
                        editor.ApplyValues(false);
                        if (db->Modified() && fields != nullptr) {
                            if (TPwdField* modified = fields->FindBySubType(fstModified))
                                modified->SetAsDateTime(Clock().Now());
                            if (TPwdField* by = fields->FindBySubType(fstModifiedBy)) {
                                const TGuid user = db->GetCurrentUserGuid();
                                std::string reference(reinterpret_cast<const char*>(user.Bytes), sizeof user.Bytes);
                                reference += db->ChangeAuthor;
                                by->SetText(reference);
                            }
                        }
                    }
                    if (!db->Modified()) db->SetModified(modifiedBefore);
                    rec->Post();
                    posted = true;
                    m_app.SaveSharedDatabase(db);
                } catch (...) {
                    m_app.UnlockDatabase(*db, false);
                    throw;
                }
                m_app.UnlockDatabase(*db, false);

                Refresh(false);
                if (m_selectedCount > 1) ClearSelection();
                SetFocusedItem(result);
                wait.End();
            } else {
                result = nullptr;
                abandon();
            }
        }
    } catch (const std::exception&) {
        result = nullptr;
        m_app.ResetWait();
        try {
            abandon();
        } catch (const std::exception&) {
            LogException("Record rollback error: %s", 0);
        }
        m_app.ShowException();
    }
    editor.Record = nullptr;
    return result;
}

}  // namespace qv
