#include "app/FieldListEditor.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "app/SysRoutines.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "database/PwdBase.h"
#include "database/PwdServices.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

/// The name field of the section dialog.
constexpr char kSectionNameField[] = "name";
/// A position past every other: the row goes to the end of its section when sorted.
constexpr std::int32_t kLastPosition = std::numeric_limits<std::int32_t>::max();

/// The trimmed, non-empty lines of text (CR LF, LF or CR ends a line).
std::vector<std::string> NonBlankLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trimmed(text.substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        start = end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += "\r\n";
        text += line;
    }
    return text;
}

/// The nearest folder from folder upwards that has a layout of its own.
TPwdFolder* LayoutOwner(TPwdFolder* folder) {
    for (; folder != nullptr; folder = folder->GetParentFolder())
        if (folder->HasOwnFields()) return folder;
    return nullptr;
}

}  // namespace

// =============================================================================================
// Rows

void TFieldsEditorField::SetValueList(const std::string& text) {
    if (text == ValueList) return;
    ValueList = JoinLines(NonBlankLines(text));
}

int CompareFieldRows(const TFieldsEditorField& a, const TFieldsEditorField& b) {
    if (a.Section != b.Section) return a.Section < b.Section ? -1 : 1;
    if (a.IsSection() != b.IsSection()) return a.IsSection() ? -1 : 1;
    if (a.Position != b.Position) return a.Position < b.Position ? -1 : 1;
    return 0;
}

TFieldsEditorFieldList::TFieldsEditorFieldList(TCustomEditor& owner) : TEditorFields(owner) {
    SetItemClass<TFieldsEditorField>();
}

void TFieldsEditorFieldList::Renumber() {
    TEditorFields::Renumber();
    std::int32_t position = 0;
    for (std::int32_t i = 0; i < Count(); ++i) {
        TFieldsEditorField& row = Row(i);
        if (!row.IsSection()) row.Position = position++;
    }
}

// =============================================================================================
// TFieldEditor

TFieldEditor::TFieldEditor(TPwdMgrApp& app)
    : TCustomEditor(app, [](TCustomEditor& editor) { return std::make_unique<TFieldsEditorFieldList>(editor); }) {}

TFieldEditor::~TFieldEditor() = default;

bool TFieldEditor::Validate() {
    if (!TCustomEditor::Validate()) return false;
    if (ReadOnly() || m_row == nullptr) return true;
    TFieldsEditorField& row = *m_row;

    row.SetName(std::string(Trimmed(row.Name())));
    if (row.Name().empty()) {
        ShowFieldError(kNameIndex, app::sNoFieldName);
        return false;
    }

    // Any value reads as text, and an integer as a float; every other change may lose values.
    if (EditedRow != nullptr && row.FieldType != EditedRow->FieldType && row.FieldType != ftText &&
        !(EditedRow->FieldType == ftInteger && row.FieldType == ftFloat)) {
        // Enter keeps the type: the change may lose values.
        if (App().MessageBox(app::sFieldTypeChangeWarning, mbYesNo | mbIconWarning | mbDefButton2) != idYes)
            return false;
    }

    bool valid = true;
    if (row.FieldType == ftText && row.SubType == fstList) {
        const std::vector<std::string> lines = NonBlankLines(row.ValueList);
        row.SetValueList(JoinLines(lines));
        const std::string value(row.Value());
        valid = value.empty() || std::any_of(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return SameTextAscii(line, value); });
    } else {
        try {
            // Only the check: the model normalizes the value again when it is applied.
            (void)NormalizeFieldValue(row.Value(), row.FieldType);
        } catch (const Exception&) {
            valid = false;
        }
    }
    if (!valid) {
        ShowFieldError(kDefaultValueIndex, InvalidFieldValueText(row.Name(), row.FieldType, row.SubType));
        return false;
    }
    return true;
}

// =============================================================================================
// TSectionEditor

TSectionEditor::TSectionEditor(TPwdMgrApp& app, TFieldListEditor& owner) : TCustomEditor(app), m_owner(owner) {}

bool TSectionEditor::Validate() {
    if (!TCustomEditor::Validate()) return false;
    if (ReadOnly()) return true;
    TEditorField& name = Fields().FieldByName(kSectionNameField);
    const TFieldsEditorField* edited = Mode() ? m_owner.Current() : nullptr;
    for (std::int32_t i = 0; i < m_owner.Rows().Count(); ++i) {
        const TFieldsEditorField& row = m_owner.Row(i);
        if (!row.IsSection() || &row == edited) continue;
        if (SameTextAscii(row.Name(), name.Value())) {
            name.ShowError(Format(app::sSectionExists, name.Value()));
            return false;
        }
    }
    return true;
}

// =============================================================================================
// TFieldListEditor

TFieldListEditor::TFieldListEditor(TPwdMgrApp& app)
    : TCustomEditor(app, [](TCustomEditor& editor) { return std::make_unique<TFieldsEditorFieldList>(editor); }),
      m_fieldEditor(std::make_unique<TFieldEditor>(app)),
      m_sectionEditor(std::make_unique<TSectionEditor>(app, *this)) {}

TFieldListEditor::~TFieldListEditor() = default;

TFieldsEditorField* TFieldListEditor::Current() const {
    if (CurrentRow < 0 || CurrentRow >= Rows().Count()) return nullptr;
    return &Row(CurrentRow);
}

void TFieldListEditor::GetFieldTypes(TCaptionCodes& strings) const {
    strings = {{app::sftString, ftText},
               {app::sftDate, ftDateTime},
               {app::sftInteger, ftInteger},
               {app::sftFloat, ftFloat},
               {app::sftCheckbox, ftBoolean}};
}

void TFieldListEditor::GetFieldSubTypes(TCaptionCodes& strings, int fieldType) const {
    strings.clear();
    if (fieldType != ftText) return;
    strings = {{app::sfstRegularString, fstRegular},
               {app::sfstPassword, fstPassword},
               {app::sfstMultiline, fstMultiline},
               {app::sfstUrl, fstUrl},
               {app::sfstList, fstList}};
}

void TFieldListEditor::GetSections(TCaptionCodes& strings) const {
    strings.clear();
    for (std::int32_t i = 0; i < Rows().Count(); ++i) {
        const TFieldsEditorField& row = Row(i);
        if (row.IsSection()) strings.push_back({row.Name(), row.Section});
    }
}

bool TFieldListEditor::IsUserField() const {
    const TFieldsEditorField* row = Current();
    return row != nullptr && row->SubType < fstCreated;
}

void TFieldListEditor::SortRows() {
    TFieldsEditorFieldList& rows = Rows();
    std::vector<TFieldsEditorField*> order;
    order.reserve(static_cast<std::size_t>(rows.Count()));
    for (std::int32_t i = 0; i < rows.Count(); ++i) order.push_back(&rows.Row(i));
    // The order is taken before anything moves: every move renumbers the positions it sorts by.
    std::stable_sort(order.begin(), order.end(), [](const TFieldsEditorField* a, const TFieldsEditorField* b) {
        return CompareFieldRows(*a, *b) < 0;
    });
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto target = static_cast<std::int32_t>(i);
        if (order[i]->Index() != target) rows.Move(order[i]->Index(), target);
    }
    rows.Renumber();
}

bool TFieldListEditor::CanMoveItem(int delta) {
    return MoveOrTest(delta, false);
}

bool TFieldListEditor::MoveItem(int delta) {
    return MoveOrTest(delta, true);
}

bool TFieldListEditor::MoveOrTest(int delta, bool move) {
    TFieldsEditorField* row = Current();
    if (row == nullptr || ReadOnly()) return false;
    TFieldsEditorFieldList& rows = Rows();
    const std::int32_t target = CurrentRow + delta;
    if (target < 0 || target >= rows.Count()) return false;

    if (!row->IsSection()) {
        TFieldsEditorField& neighbour = rows.Row(target);
        if (neighbour.Section == row->Section) {
            if (neighbour.IsSection()) {
                // Above its own section's row: the first section has nothing above it; a later
                // field becomes the last one of the previous section, so the rows stay sorted
                // and every field is listed under the section it is written into.
                if (row->Section <= 0) return false;
                if (move && delta < 0) {
                    row->Section -= 1;
                    row->Position = kLastPosition;
                    SortRows();
                    CurrentRow = row->Index();
                    return true;
                }
            }
        } else if (move) {
            // Past another section's row or field: the field joins that section.
            row->Section = neighbour.Section;
        }
        if (move) {
            rows.Move(CurrentRow, target);
            CurrentRow = row->Index();
        }
        return true;
    }

    const std::int32_t section = row->Section;
    const std::int32_t swapWith = section + delta;
    if (swapWith < 0) return false;
    if (delta > 0 && section == rows.Row(rows.Count() - 1).Section) return false;
    if (!move) return true;
    for (std::int32_t i = 0; i < rows.Count(); ++i) {
        TFieldsEditorField& other = rows.Row(i);
        if (other.Section == section)
            other.Section = swapWith;
        else if (other.Section == swapWith)
            other.Section = section;
    }
    SortRows();
    CurrentRow = row->Index();
    return true;
}

bool TFieldListEditor::DeleteField() {
    if (!IsUserField() || ReadOnly()) return false;
    TFieldsEditorField* row = Current();
    std::string question;
    if (row->IsSection())
        question = Format(app::sDeleteConfirm, "\"" + row->Name() + "\"");
    else
        question = Format(app::sDelFieldQuery, row->Name());
    if (App().MessageBox(question, mbYesNo | mbIconConfirm | mbDefButton2) != idYes) return false;

    TFieldsEditorFieldList& rows = Rows();
    if (row->IsSection()) {
        const std::int32_t section = row->Section;
        const bool last = row->Index() == rows.Count() - 1 || section == rows.Row(rows.Count() - 1).Section;
        for (std::int32_t i = 0; i < rows.Count(); ++i) {
            TFieldsEditorField& other = rows.Row(i);
            if (&other == row) continue;
            // The last section's fields join the one before it (or none, when it was the only
            // one); any other section's fields join the one after it, which takes its number.
            if (other.Section == section) {
                if (last) other.Section = section - 1;
            } else if (other.Section > section) {
                other.Section -= 1;
            }
        }
    }
    rows.Delete(row->Index());
    if (CurrentRow >= rows.Count()) CurrentRow = rows.Count() - 1;
    SortRows();
    return true;
}

bool TFieldListEditor::EditSection(bool edit) {
    TSectionEditor& editor = *m_sectionEditor;
    TFieldsEditorField* current = Current();
    if (edit && (current == nullptr || !current->IsSection())) return false;
    // A read-only list shows its sections; it gets no new one.
    if (!edit && ReadOnly()) return false;
    bool confirmed = false;
    std::string name;
    {
        TWaitScope wait(App());
        editor.SetMode(edit);
        editor.SetReadOnly(ReadOnly());
        editor.SetCaption(edit ? app::sEditSection : app::sAddSection);
        editor.Fields().Add(kSectionNameField, app::sSectionName, edit ? current->Name() : std::string(), true);
        const TEditorSession session(editor);
        wait.End();
        confirmed = editor.Execute();
        if (confirmed) name = editor.Fields().FieldByName(kSectionNameField).Value();
    }
    if (!confirmed) return false;

    TFieldsEditorFieldList& rows = Rows();
    TFieldsEditorField* row = current;
    if (!edit) {
        const std::int32_t previous = rows.Count() > 0 ? rows.Row(rows.Count() - 1).Section : -1;
        row = &static_cast<TFieldsEditorField&>(rows.AddNew());
        row->FieldType = 0;
        // The next number after the last row's section; a list without sections (fields at -1,
        // or no rows at all) gets section 0, and its fields join that first section.
        row->Section = static_cast<std::uint8_t>(previous + 1);
        if (row->Section == 0) {
            for (std::int32_t i = 0; i < rows.Count(); ++i) rows.Row(i).Section = 0;
        }
        SortRows();
    }
    row->SetName(name);
    CurrentRow = row->Index();
    return true;
}

bool TFieldListEditor::EditItem(bool edit, bool isSection) {
    TFieldsEditorField* current = Current();
    if (isSection || (edit && current != nullptr && current->IsSection())) return EditSection(edit);
    if (edit && current == nullptr) return false;
    if (!edit && ReadOnly()) return false;

    TFieldEditor& editor = *m_fieldEditor;
    TFieldsEditorFieldList& rows = Rows();
    editor.m_row = std::make_unique<TFieldsEditorField>(editor.Fields());
    struct TDropRow {
        TFieldEditor& editor;
        ~TDropRow() {
            editor.m_row.reset();
            editor.EditedRow = nullptr;
        }
    } dropRow{editor};
    TFieldsEditorField& row = *editor.m_row;

    bool confirmed = false;
    std::int32_t oldSection = -1;
    {
        TWaitScope wait(App());
        editor.SetMode(edit);
        editor.SetReadOnly(ReadOnly());
        if (edit) {
            editor.SetCaption(app::sEditField);
            editor.EditedRow = current;
            row.SetName(current->Name());
            row.Section = current->Section;
            row.FieldType = current->FieldType;
            row.SubType = current->SubType;
            row.Description = current->Description;
            row.ValueList = current->ValueList;
            row.SetValue(current->Value());
        } else {
            editor.SetCaption(app::sNewField);
            editor.EditedRow = nullptr;
            row.FieldType = ftText;
            // Without a current row the field is appended: it belongs to the section it will
            // be listed (and written) in, the last one.
            if (current != nullptr)
                row.Section = current->Section;
            else if (rows.Count() > 0)
                row.Section = rows.Row(rows.Count() - 1).Section;
            else
                row.Section = -1;
        }
        oldSection = row.Section;
        const TEditorSession session(editor);
        wait.End();
        confirmed = editor.Execute();
    }
    if (!confirmed) return false;

    TFieldsEditorField* target = edit ? current : &static_cast<TFieldsEditorField&>(rows.AddNew());
    target->SetName(row.Name());
    target->Section = row.Section;
    target->FieldType = row.FieldType;
    target->SubType = row.SubType;
    target->Description = row.Description;
    target->SetValueList(row.ValueList);
    target->SetValue(row.Value());
    // A new field is numbered where it was appended, at the end of the list; a field row (type
    // above 0) is what renumbering gives a position.
    if (!edit) rows.Renumber();
    if (target->Section != oldSection)
        target->Position = kLastPosition;
    else if (!edit && current != nullptr)
        rows.Move(target->Index(), current->Index());
    SortRows();
    CurrentRow = target->Index();
    return true;
}

// =============================================================================================
// TDataView::CustomizeFields

namespace {

/// Writes the confirmed rows into folder's layout (made its own first when it inherits one).
/// A layout change cannot be undone record by record: once the layout changed, the undo list's
/// snapshots, laid out for the old layout, are dropped, also when a refusal stopped the apply
/// half-way. A refusal before anything changed leaves the modified flag as it was, so that
/// earlier unsaved changes are still asked about.
void ApplyFieldRows(TDataView& view, const TFieldsEditorFieldList& rows, const std::vector<std::int32_t>& shownIds,
                    TPwdFolder& folder) {
    TPwdBase& db = *folder.GetBase();
    const bool modifiedBefore = db.Modified();
    try {
        if (!folder.HasOwnFields()) folder.ResetFields(2);
        db.SetModified(false);
        TPwdFieldsList& layout = *folder.OwnFields();

        for (int i = layout.Count() - 1; i >= 0; --i) {
            const std::int32_t id = layout.GetField(i)->Id();
            // A field the dialog never showed was added by another program meanwhile: the user
            // did not delete it. The copies this apply made of the parent's fields are its own.
            bool kept = id >= -1 && std::find(shownIds.begin(), shownIds.end(), id) == shownIds.end();
            for (std::int32_t r = 0; r < rows.Count() && !kept; ++r)
                kept = !rows.Row(r).IsSection() && rows.Row(r).FieldId == id;
            if (!kept) layout.DeleteField(i);
        }

        std::int32_t position = 0;
        int section = 0;
        for (std::int32_t r = 0; r < rows.Count(); ++r) {
            const TFieldsEditorField& row = rows.Row(r);
            if (row.IsSection()) {
                layout.SetSectionName(section++, row.Name());
                continue;
            }
            // A field another program deleted while the dialog was open is made again: the
            // user confirmed a layout that has it.
            TPwdField* field = row.FieldId != -1 ? layout.FindById(row.FieldId) : nullptr;
            // The default is shown as the user's locale writes it, and a float without one
            // shows as "0": written back untouched it would give the field a default it never
            // had. It is written when it was changed, or when a default it has is to be read in
            // a new type.
            bool writeDefault = row.Value() != row.InitialValue();
            if (field == nullptr) {
                field = layout.AddField(row.Name(), row.FieldType, row.SubType, -1);
                writeDefault = true;
            } else {
                field->SetName(row.Name());
                writeDefault = writeDefault || (field->FieldType() != row.FieldType && !field->DefaultValue().empty());
                field->SetFieldType(row.FieldType);
                field->SetSubType(row.SubType);
                if (row.FieldId < -1) field->AssignNewId();
            }
            field->SetSection(static_cast<std::uint8_t>(row.Section));
            field->SetDescription(row.Description);
            if (writeDefault) field->SetDefaultText(row.Value());
            field->SetListValues(row.SubType == fstList ? row.ValueList : std::string());
            field->SetPosition(position++);
        }
        while (layout.SectionCount() > section) layout.SetSectionName(section, std::string());

        folder.DropOwnFieldsIfInherited();
        folder.Edit();
        folder.Cancel();
    } catch (...) {
        try {
            if (db.Modified()) {
                db.UndoList().Clear();
            } else {
                // Nothing changed: a copy of the parent's layout made for this apply goes again.
                folder.DropOwnFieldsIfInherited();
                db.SetModified(modifiedBefore);
            }
        } catch (...) {
            LogException("Field layout rollback error: %s", 0);
        }
        throw;
    }

    if (db.Modified()) {
        db.UndoList().Clear();
        view.App().SaveSharedDatabase(&db);
        view.Refresh(true);
    } else {
        db.SetModified(modifiedBefore);
    }
}

}  // namespace

bool TDataView::CustomizeFields() {
    TPwdMgrApp& app = App();
    TFieldListEditor& editor = *m_fieldListEditor;
    if (m_database == nullptr || m_folder == nullptr) return false;
    TPwdBase& db = *m_database;
    const TUiLockScope uiLock(app);
    // The rows, the folder and the current row belong to this run only.
    struct TForgetRun {
        TFieldListEditor& editor;
        ~TForgetRun() {
            editor.Fields().Clear();
            editor.Folder = nullptr;
            editor.CurrentRow = -1;
        }
    } forget{editor};
    try {
        TWaitScope wait(app);
        SharedDatabaseCheck(db);
        TPwdFolder* folder = m_folder;
        if (folder == nullptr) return false;
        wait.End();

        // The layout of a database that cannot be changed is only shown: as the folder uses it,
        // without the question that offers it a layout of its own.
        const bool readOnly = db.ReadOnly();
        if (!readOnly && !folder->HasOwnFields()) {
            TPwdFolder* owner = LayoutOwner(folder);
            if (owner == nullptr) return false;
            switch (
                app.MessageBox(Format(app::sNewFolderStructQuery, owner->GetName()), mbYesNoCancel | mbIconConfirm)) {
                case idYes:
                    break;
                case idNo:
                    folder = owner;
                    break;
                default:
                    return false;
            }
        }

        wait.Begin();
        editor.Fields().Clear();
        editor.SetCaption(app::sCustomizeFields);
        editor.SetReadOnly(readOnly);
        editor.CurrentRow = -1;
        editor.Folder = folder;
        const bool ownLayout = folder->HasOwnFields();
        if (TPwdFieldsList* layout = folder->GetFields()) {
            const bool sections = layout->SectionCount() > 0;
            for (int i = 0; i < layout->Count(); ++i) {
                TPwdField* field = layout->GetField(i);
                auto& row = static_cast<TFieldsEditorField&>(editor.Rows().AddNew());
                row.FieldType = field->FieldType();
                row.SubType = field->SubType();
                row.FieldId = ownLayout ? field->Id() : -field->Id() - 2;
                row.Position = field->EditorPosition();
                row.SetName(field->Name());
                // A layout without sections answers 255 (the byte of -1): no section.
                row.Section = sections ? field->GetSection() : -1;
                row.Description = field->Description();
                row.SetValue(field->GetDefaultText());
                row.SetInitialValue(row.Value());
                row.ValueList = field->ListValues();
            }
            for (int j = 0; j < layout->SectionCount(); ++j) {
                auto& row = static_cast<TFieldsEditorField&>(editor.Rows().AddNew());
                row.FieldType = 0;
                row.SetName(layout->SectionNames()[static_cast<std::size_t>(j)]);
                row.Section = j;
            }
        }
        editor.SortRows();

        const TGuid folderGuid = folder->Guid();
        std::vector<std::int32_t> shownIds;
        for (std::int32_t r = 0; r < editor.Rows().Count(); ++r)
            if (!editor.Rows().Row(r).IsSection()) shownIds.push_back(editor.Rows().Row(r).FieldId);
        const TEditorSession session(editor);
        wait.End();
        if (!editor.Execute()) return false;

        wait.Begin();
        if (!app.LockDatabase(db, kLockWaitSeconds, false)) return false;
        try {
            if (SharedDatabaseCheck(db)) {
                TPwdItem* found = db.FindFolder(folderGuid, true);
                if (found == nullptr || !found->IsFolder()) throw Exception(app::sFolderWasDeleted);
                folder = static_cast<TPwdFolder*>(found);
                editor.Folder = folder;
                // The rows were copied from the parent's layout; the layout another program gave
                // the folder meanwhile shares none of their ids, and applying them would delete
                // its fields with their values.
                if (!ownLayout && folder->HasOwnFields()) throw Exception(app::sFieldsWereChanged);
            }
            app.CheckWritable(db);
            ApplyFieldRows(*this, editor.Rows(), shownIds, *folder);
        } catch (...) {
            app.UnlockDatabase(db, false);
            throw;
        }
        app.UnlockDatabase(db, false);
        return true;
    } catch (const std::exception&) {
        app.ResetWait();
        app.ShowException();
        return false;
    }
}

}  // namespace qv
