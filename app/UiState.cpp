// The controller's services to the user interface: the command state, deleting a folder, and the
// texts of field types and field values.

#include "app/UiState.h"

#include <cstring>
#include <exception>

#include "app/PwdMgrApp.h"
#include "base/Format.h"
#include "database/PwdBase.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

bool IsDatabase(const TPwdItem& item) {
    return static_cast<const TPwdItem*>(item.GetBase()) == &item;
}

// A listed file that cannot be opened can still be deleted: its rights cannot be read, and the
// user must be able to clean up.
bool IsUnopenableFile(const TPwdBase& db) {
    return !db.IsOpen() && (db.NameShowsError() || db.FileDamaged());
}

// The folder to stand on after item goes: the next item of the list when it is a folder, else
// the previous one when it is a folder.
TPwdItem* NeighbourFolder(const TPwdItemsList& list, const TPwdItem* item) {
    const int at = list.IndexOf(item);
    if (at < 0) return nullptr;
    if (at + 1 < list.Count() && list.GetItem(at + 1)->IsFolder()) return list.GetItem(at + 1);
    if (at > 0 && list.GetItem(at - 1)->IsFolder()) return list.GetItem(at - 1);
    return nullptr;
}

}  // namespace

// =============================================================================================
// Small routines

std::string ExtractFirst(std::string& rest, std::string_view delimiter) {
    const std::size_t at = delimiter.empty() ? std::string::npos : rest.find(delimiter);
    std::string first;
    if (at == std::string::npos) {
        first.swap(rest);
    } else {
        first = rest.substr(0, at);
        rest.erase(0, at + delimiter.size());
    }
    return first;
}

std::string Unquote(const std::string& s) {
    if (s.empty() || s.front() != '"') return s;
    std::string text;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '"') {
            if (i + 1 >= s.size() || s[i + 1] != '"') break;
            ++i;
        }
        text += s[i];
    }
    return text.empty() ? s : text;
}

// =============================================================================================
// Command state

const TUiState& TPwdMgrApp::GetUiState() {
    if (!m_uiState) m_uiState = std::make_unique<TUiState>();
    TUiState& state = *m_uiState;
    state = TUiState{};

    TPwdBase* db = m_dataView->Database();
    TPwdFolder* folder = m_dataView->Folder();
    TPwdItem* focused = m_dataView->FocusedItem();
    const int selected = m_dataView->SelectedCount();
    const bool open = db != nullptr && db->IsOpen();
    const bool writable = open && !db->ReadOnly();
    const bool folderWritable = folder != nullptr && writable;

    state.CanInsert = folderWritable && folder->HasRights("I");
    state.DatabaseOpen = open;
    state.CanCustomizeFields = folderWritable && folder->HasRights("A");
    // Deleting the root deletes the database: that takes an administrator.
    state.CanDeleteFolder = (folderWritable && folder->HasRights(IsDatabase(*folder) ? "A" : "D")) ||
                            (folder != nullptr && IsDatabase(*folder) && IsUnopenableFile(*folder->GetBase()));
    if (selected > 0) {
        if (folder != nullptr) {
            state.CanDeleteItems = writable && (selected != 1 || (focused != nullptr && focused->HasRights("D")));
        } else if (selected == 1 && focused != nullptr && IsDatabase(*focused)) {
            const TPwdBase& listed = *focused->GetBase();
            state.CanDeleteItems = (listed.IsOpen() && listed.HasRights("A")) || IsUnopenableFile(listed);
        }
    }
    state.CanEditFolder = folderWritable && folder->HasRights("U");
    state.CanEditRecord = folder != nullptr && open && focused != nullptr;
    if (open) {
        const TPwdBaseUser* first = db->Users().FirstUser();
        state.CanLogoff = !db->FirstUserLoggedOn() && first != nullptr && first->Enabled();
        state.CanLogon = db->UserCount() > 1;
        state.CanSave = db->Modified() && !db->ReadOnly() && !db->Shared();
    }
    state.CanOpen = db != nullptr && !open;
    state.CanSync = db != nullptr && (m_sync->CanSync(*db) || (open && db->HasRights("A")));
    return state;
}

// =============================================================================================
// Deleting a folder

bool TPwdMgrApp::DeleteFolder(TPwdItem* item) {
    try {
        if (item == nullptr) item = GetCurrentFolder();
        if (item == nullptr || !item->IsFolder()) return false;
        TPwdBase& db = *item->GetBase();
        if (IsDatabase(*item)) return DeleteDatabase(&db);
        auto& folder = static_cast<TPwdFolder&>(*item);
        CheckWritable(db);

        LockUi();
        struct TUnlockUi {
            TPwdMgrApp& App;
            ~TUnlockUi() { App.UnlockUi(); }
        } unlockUi{*this};
        const char* question = folder.GetItems().Count() > 0 ? app::sDeleteFolderNotEmpty : app::sDeleteFolderConfirm;
        if (MessageBox(Format(question, GetItemName(folder)), mbYesNo | mbIconConfirm | mbDefButton2) != idYes)
            return false;

        const TWaitScope wait(*this);
        if (!LockDatabase(db, kLockWaitSeconds, false)) return true;
        try {
            const TGuid guid = folder.Guid();
            // Another program may have saved the database meanwhile: a re-read replaces every
            // item object, so the folder is looked up again.
            ReloadCurrentIfChanged();
            TPwdItem* found = db.FindFolder(guid, true);
            if (found != nullptr && found->IsFolder() && !IsDatabase(*found)) {
                const TPwdItemsList& listed = m_dataView->Items();
                if (listed.IndexOf(found) >= 0) {
                    m_dataView->SetFocusedItem(NeighbourFolder(listed, found));
                } else {
                    TPwdItemsList& siblings = *found->Owner();
                    siblings.SortBy(0, false, nullptr);
                    TPwdItem* neighbour = NeighbourFolder(siblings, found);
                    // Without a folder beside it the user stands in its parent.
                    SelectItem(neighbour != nullptr ? neighbour : found->GetParentFolder());
                }
                found->Free();
                SaveSharedDatabase(&db);
                m_dataView->Refresh(false);
            }
        } catch (...) {
            UnlockDatabase(db, false);
            throw;
        }
        UnlockDatabase(db, false);
        return true;
    } catch (const std::exception&) {
        ShowException();
        return false;
    }
}

// =============================================================================================
// Field texts

std::string TPwdMgrApp::FieldTypeCaption(int fieldType, int subType) {
    std::string caption;
    switch (fieldType) {
        case ftText:
            caption = app::sftString;
            break;
        case ftDateTime:
            caption = app::sftDate;
            break;
        case ftInteger:
            caption = app::sftInteger;
            break;
        case ftFloat:
            caption = app::sftFloat;
            break;
        case ftBoolean:
            caption = app::sftCheckbox;
            break;
        default:
            caption = "???";
            break;
    }
    switch (subType) {
        case fstPassword:
            return caption + ", " + app::sfstPassword;
        case fstMultiline:
            return caption + ", " + app::sfstMultiline;
        case fstUrl:
            return caption + ", " + app::sfstUrl;
        case fstList:
            return caption + ", " + app::sfstList;
        default:
            return caption;
    }
}

SecureString TPwdMgrApp::GetFieldDisplayValue(TPwdField& field) {
    if (field.SubType() != fstModifiedBy) return field.GetText();
    TPwdBase* db = field.Layout()->Base();
    if (db == nullptr || db->UserCount() <= 1) return {};
    // The reference starts with the user's GUID, and the first user's GUID is all zeros: as a
    // text such a value reads as withheld. Wherever the record may be seen its stored bytes are
    // taken instead.
    const TPwdPassword* record = field.Layout()->BoundRecord();
    if (record != nullptr && (field.UnrestrictedRead || record->HasRights(""))) {
        const SecureString reference = field.GetRawValue();
        return SecureString(std::string_view(GetUserDisplayName(*db, std::string(reference.View()))));
    }
    return SecureString(std::string_view(GetUserDisplayName(*db, std::string(field.GetText().View()))));
}

std::string TPwdMgrApp::GetUserDisplayName(TPwdBase& db, const std::string& userId) {
    if (userId.empty()) return {};
    TGuid guid{};
    if (userId.size() >= sizeof guid.Bytes) {
        std::memcpy(guid.Bytes, userId.data(), sizeof guid.Bytes);
        if (const TPwdBaseUser* user = db.Users().FindByGuid(guid)) {
            if (user->Kind() == ukExternalAccount && ResolveUserName) {
                std::string name;
                ResolveUserName(name, userId.substr(sizeof guid.Bytes));
                if (!name.empty()) return name;
            }
            return user->Name();
        }
    }
    return app::sUnknown;
}

}  // namespace qv
