#include "app/DataView.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "app/FolderEditor.h"
#include "app/FieldListEditor.h"
#include "app/DatabaseEditor.h"
#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "app/UiState.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "database/PwdResources.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

constexpr std::size_t kMaxCopyFields = 10;
constexpr char kPathDelimiter[] = "\\";

bool IsMarked(const TPwdItem& item) {
    return (item.Flags & kItemSelectedFlag) != 0;
}

void SetMark(TPwdItem& item, bool marked) {
    if (marked)
        item.Flags |= kItemSelectedFlag;
    else
        item.Flags &= ~kItemSelectedFlag;
}

/// The direct child folder of parent whose GUID text is element, or nil.
TPwdFolder* ChildFolder(TPwdFolder& parent, const std::string& element) {
    TGuid guid;
    if (!TryStringToGuid(element, guid)) return nullptr;
    TPwdItem* found = parent.FindFolder(guid, false);
    // FindFolder also answers the folder itself and records.
    if (found == nullptr || found == &parent || !found->IsFolder()) return nullptr;
    return static_cast<TPwdFolder*>(found);
}

/// Runs body inside one update of view, so that its changes raise one event; the update ends
/// (and the event fires) also when body fails.
template <class TBody>
void InUpdate(TDataView& view, TBody&& body) {
    view.BeginUpdate();
    try {
        body();
    } catch (...) {
        view.EndUpdate();
        throw;
    }
    view.EndUpdate();
}


}  // namespace

TDataView::TDataView(TPwdMgrApp& app)
    : TPwdItemsList(nullptr, nullptr, true),
      m_app(app),
      m_recordEditor(std::make_unique<TRecordEditor>(app)),
      m_folderEditor(std::make_unique<TFolderEditor>(*this)),
      m_fieldListEditor(std::make_unique<TFieldListEditor>(app)),
      m_databaseEditor(std::make_unique<TDatabaseEditor>(app)) {}

TDataView::~TDataView() {
    Follow(nullptr);
}

void TDataView::Follow(TPwdBase* db) {
    if (RegisteredWith == db) return;
    if (RegisteredWith != nullptr) RegisteredWith->UnregisterView(this);
    if (db != nullptr) db->RegisterView(this);
    // Records created anywhere in the database would otherwise be appended to this folder's list.
    SetTakesNewRecords(false);
}

// =============================================================================================
// Position

void TDataView::SetCurrentFolder(TPwdFolder* folder) {
    if (folder == m_folder) return;
    ClearSelection();
    m_folder = folder;
    m_database = folder != nullptr ? folder->GetBase() : nullptr;
    UpdatePath();
    Refresh(false);
}

std::string TDataView::GetPath() const {
    if (m_folder == nullptr) return {};
    std::vector<const TPwdFolder*> chain;
    const TPwdFolder* root = m_folder;
    while (root->GetParentFolder() != nullptr) {
        chain.push_back(root);
        root = root->GetParentFolder();
    }
    std::string path = root->GetName();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += kPathDelimiter;
        path += GuidToString((*it)->Guid());
    }
    return path;
}

void TDataView::UpdatePath() {
    m_path = GetPath();
    m_databaseGuid = m_database != nullptr ? m_database->Guid() : TGuid{};
}

void TDataView::LookUpPath() {
    if (m_path.empty()) return;
    TPwdBaseList& list = App().DatabaseList();
    // The path starts with the database's display name, whole or before a "\". The longest
    // matching name wins, so that a name holding a "\" itself is not cut short.
    TPwdBase* found = nullptr;
    std::size_t nameLength = 0;
    for (int i = 0; i < list.Count(); ++i) {
        TPwdBase* db = list.Items(i);
        const std::string name = db->GetName();
        const bool matches = m_path.compare(0, name.size(), name) == 0 &&
                             (m_path.size() == name.size() || m_path[name.size()] == kPathDelimiter[0]);
        if (matches && (found == nullptr || name.size() > nameLength)) {
            found = db;
            nameLength = name.size();
        }
    }
    std::string rest;
    if (found != nullptr) {
        rest = m_path.size() > nameLength ? m_path.substr(nameLength + 1) : std::string();
    } else {
        // Renamed meanwhile: the database's GUID still finds it.
        rest = m_path;
        ExtractFirst(rest, kPathDelimiter);
        if (!IsNullGuid(m_databaseGuid)) found = list.FindByGuid(m_databaseGuid);
    }
    if (found == nullptr) return;
    m_database = found;
    m_folder = found;
    // A folder deleted meanwhile ends the walk: the view stays on its nearest surviving ancestor.
    while (!rest.empty()) {
        TPwdFolder* child = ChildFolder(*m_folder, ExtractFirst(rest, kPathDelimiter));
        if (child == nullptr) break;
        m_folder = child;
    }
}

// =============================================================================================
// Focus and selection

void TDataView::SetItemSelected(TPwdItem* item, bool value) {
    // Only the current folder's children (without one: the databases) carry this view's marks.
    if (item == nullptr || item->GetParentFolder() != m_folder) return;
    if (IsMarked(*item) == value) return;
    SetMark(*item, value);
    if (value) {
        if (++m_selectedCount == 1) SetFocusedItem(item);
    } else {
        if (--m_selectedCount == 0) SetFocusedItem(nullptr);
    }
}

void TDataView::SetSelected(int index, bool value) {
    if (index < 0 || index >= Count()) return;
    SetItemSelected(GetItem(index), value);
}

bool TDataView::GetSelected(int index) const {
    if (index < 0 || index >= Count()) return false;
    const TPwdItem* item = GetItem(index);
    return item != nullptr && IsMarked(*item);
}

void TDataView::SetFocusedItem(TPwdItem* item) {
    if (item == m_focusedItem) return;
    InUpdate(*this, [&] {
        // A single selection moves with the focus; in a multi-selection the item left drops out.
        SetItemSelected(m_focusedItem, false);
        m_focusedItem = item;
        SetItemSelected(item, true);
        m_focusedGuid = item != nullptr ? item->Guid() : TGuid{};
        Changed(dvFocusChanged);
    });
}

void TDataView::FocusItemByGuid(const TGuid& guid) {
    const int index = IsNullGuid(guid) ? -1 : IndexOfGuid(guid);
    SetFocusedItem(index >= 0 ? GetItem(index) : nullptr);
}

void TDataView::ClearSelection() {
    // Marks are cleared directly rather than through SetItemSelected, so that no count reaching
    // zero moves the focus while clearing.
    InUpdate(*this, [&] {
        for (TPwdItem* item : *this)
            if (item != nullptr && item->GetParentFolder() == m_folder) SetMark(*item, false);
        m_focusedItem = nullptr;
        m_focusedGuid = TGuid{};
        m_selectedCount = 0;
    });
}

TPwdItem* TDataView::FirstSelected() const {
    for (TPwdItem* item : *this)
        if (item != nullptr && IsMarked(*item)) return item;
    return nullptr;
}

// =============================================================================================
// Rebuilding

void TDataView::Refresh(bool reload) {
    InUpdate(*this, [&] {
        if (reload) {
            // Every item object may have been replaced: nothing held is looked at again.
            Clear();
            m_focusedItem = nullptr;
            m_database = nullptr;
            m_folder = nullptr;
            m_selectedCount = 0;
            LookUpPath();
            UpdatePath();
        }
        Follow(m_database);
        Clear();
        if (reload && !m_selectedGuids.empty()) m_savedLookup.insert(m_selectedGuids.begin(), m_selectedGuids.end());

        if (m_folder != nullptr && m_database != nullptr && m_database->CanSynchronize()) {
            const bool admin = m_database->HasRights("A");
            for (TPwdItem* item : m_folder->GetItems()) {
                if (item == nullptr || (m_recordsOnly && item->IsFolder())) continue;
                if (!admin && !item->HasRights("")) continue;
                Add(item);
                if (reload) SetMark(*item, TakeSavedSelection(item->Guid()));
            }
        } else if (m_folder == nullptr && !m_recordsOnly) {
            TPwdBaseList& list = App().DatabaseList();
            for (int i = 0; i < list.Count(); ++i) {
                TPwdBase* db = list.Items(i);
                Add(db);
                if (reload) SetMark(*db, false);
            }
        }
        m_selectedGuids.clear();
        m_savedLookup.clear();

        if (m_folder != nullptr)
            SortBy(m_folder->GetSortFieldId(), m_folder->GetSortDescending(), m_folder);
        else
            SortBy(-1, false, nullptr);

        // The marks of the listed items are the selection: items freed or no longer listed
        // since the last rebuild do not count.
        m_selectedCount = static_cast<std::int32_t>(
            std::count_if(begin(), end(), [](const TPwdItem* item) { return item != nullptr && IsMarked(*item); }));
        RestoreFocus(reload);
        Changed(reload ? dvListReloaded : dvListRebuilt);
    });
}

void TDataView::RestoreFocus(bool reload) {
    TPwdItem* target = nullptr;
    if (!IsNullGuid(m_focusedGuid)) {
        const int index = IndexOfGuid(m_focusedGuid);
        if (index >= 0) target = GetItem(index);
    }
    // A focused item that is no longer listed may have been freed (the database drops freed
    // items from this list): it is let go without being looked at.
    bool lost = m_focusLost;
    m_focusLost = false;
    if (m_focusedItem != nullptr && m_focusedItem != target && IndexOf(m_focusedItem) < 0) {
        m_focusedItem = nullptr;
        lost = true;
    }
    // Selected items whose focused item is gone keep one of them focused; after a re-read the
    // focused item is found again by GUID before that.
    if (target == nullptr && (reload || lost)) target = FirstSelected();
    if (target == nullptr && lost) {
        m_focusedGuid = TGuid{};
        Changed(dvFocusChanged);
        return;
    }
    SetFocusedItem(target);
}

void TDataView::DatabaseClosed(TPwdBase& db) {
    if (&db != m_database) return;
    InUpdate(*this, [&] {
        const std::string path = m_path;
        const TGuid databaseGuid = m_databaseGuid;
        // The closed database has freed its items: none of them is looked at again.
        StandNowhere();
        Refresh(false);
        if (m_recordsOnly) {
            m_path = path;
            m_databaseGuid = databaseGuid;
        } else {
            FocusItemByGuid(db.Guid());
        }
    });
}

void TDataView::ItemRemoved(TPwdItem* item) {
    Remove(item);
    if (item != nullptr && item == m_focusedItem) {
        m_focusedItem = nullptr;
        m_focusLost = true;
    }
    if (item != nullptr && item == m_folder) {
        // Children are freed before their folder, so a deleted subtree walks the view up to
        // the nearest folder that stays.
        m_folder = item->GetParentFolder();
        UpdatePath();
    }
}

void TDataView::ItemsDestroyed(TPwdBase& db) {
    if (&db != m_database) return;
    m_folder = m_database;
    m_focusedItem = nullptr;
    m_selectedCount = 0;
}

void TDataView::BaseDestroyed(TPwdBase& db) {
    if (&db != m_database) return;
    StandNowhere();
}

void TDataView::StandNowhere() {
    Clear();
    m_focusedItem = nullptr;
    m_focusedGuid = TGuid{};
    m_selectedCount = 0;
    m_folder = nullptr;
    m_database = nullptr;
    UpdatePath();
}

// =============================================================================================
// The selection across a re-read

void TDataView::SaveSelection() {
    m_selectedGuids.clear();
    if (m_selectedCount > 1) {
        for (const TPwdItem* item : *this)
            if (item != nullptr && IsMarked(*item)) m_selectedGuids.push_back(item->Guid());
    }
    if (OnSelectionChanged) OnSelectionChanged();
    m_selectionSaved = true;
}

void TDataView::DropSavedSelection() {
    m_selectedGuids.clear();
    m_savedLookup.clear();
    m_selectionSaved = false;
}

bool TDataView::TakeSavedSelection(const TGuid& guid) {
    return !m_savedLookup.empty() && m_savedLookup.erase(guid) != 0;
}

// =============================================================================================
// Change notification

void TDataView::BeginUpdate() {
    if (m_updateCount == 0) m_pendingLevel = 0;
    ++m_updateCount;
}

void TDataView::EndUpdate() {
    if (m_updateCount > 0) --m_updateCount;
    if (m_updateCount == 0 && m_pendingLevel != 0) {
        const int level = m_pendingLevel;
        m_pendingLevel = 0;
        Changed(level);
    }
}

void TDataView::Changed(int level) {
    App().ResetInactivity();
    if (m_updateCount == 0) {
        if (OnChange) OnChange(level);
    } else if (level > m_pendingLevel) {
        m_pendingLevel = static_cast<std::uint8_t>(level);
    }
}

void TDataView::BeginSync() {
    ++m_syncCount;
}

void TDataView::EndSync() {
    --m_syncCount;
}

// =============================================================================================
// Commands

bool TDataView::SharedDatabaseCheck(TPwdBase& db) {
    if (!db.Shared()) return false;
    TPwdMgrApp& app = App();
    app.Refresh(rfScan | rfDeep);
    const bool reread = app.DatabaseList().WasReread(&db);
    // The controller rebuilds its own view after a re-read; another view looks itself up here.
    if (reread && &app.DataView() != static_cast<TDataViewService*>(this)) Refresh(true);
    return reread;
}

bool TDataView::DeleteSelected() {
    if (m_selectedCount == 0) return false;
    TPwdMgrApp& app = App();
    if (m_folder == nullptr) {
        // The list shows the databases: the focused one is deleted.
        TPwdItem* focused = m_focusedItem;
        if (focused == nullptr || focused->GetBase() != focused) return false;
        try {
            return app.DeleteDatabase(static_cast<TPwdBase*>(focused));
        } catch (const std::exception&) {
            app.ShowException();
            return false;
        }
    }

    const TUiLockScope uiLock(app);
    try {
        TPwdBase& db = *m_database;
        TWaitScope wait(app);
        SharedDatabaseCheck(db);
        if (m_selectedCount == 0 || m_folder == nullptr) return false;
        app.CheckWritable(db);
        std::string question;
        if (m_selectedCount == 1) {
            // The item asked about must be the one deleted: the focused item only while it is
            // the selected one.
            TPwdItem* item = m_focusedItem != nullptr && IsMarked(*m_focusedItem) ? m_focusedItem : FirstSelected();
            if (item == nullptr) return false;
            if (item->IsFolder()) {
                wait.End();
                return app.DeleteFolder(item);
            }
            std::string title;
            if (TPwdFieldsList* fields = static_cast<TPwdPassword*>(item)->GetFields()) {
                if (TPwdField* titleField = fields->GetTitleField())
                    title = std::string(app.GetFieldDisplayValue(*titleField).View());
            }
            std::string quoted = "'";
            quoted += title;
            quoted += "'";
            question = Format(app::sDeleteConfirm, quoted);
        } else {
            question = Format(app::sDeleteConfirm, Format(app::sDelSelectedMany, m_selectedCount));
        }
        wait.End();
        if (app.MessageBox(question, mbYesNo | mbIconConfirm | mbDefButton2) != idYes) return false;

        wait.Begin();
        if (!app.LockDatabase(db, kLockWaitSeconds, false)) return false;
        bool deleted = false;
        int anchor = -1;
        std::string refusal;
        InUpdate(*this, [&] {
            try {
                deleted = DeleteMarkedItems(db, anchor, refusal);
            } catch (...) {
                app.UnlockDatabase(db, false);
                // Items freed before the failure have left the list; the rest is shown again.
                Refresh(false);
                throw;
            }
            app.UnlockDatabase(db, false);
            Refresh(false);
            if (anchor >= 0 && Count() > 0) SetFocusedItem(GetItem(std::min(anchor, Count() - 1)));
        });
        wait.End();
        if (!refusal.empty()) app.MessageBox(refusal, mbIconError | mbOk);
        return deleted;
    } catch (const std::exception&) {
        app.ResetWait();
        app.ShowException();
        return false;
    }
}

bool TDataView::DeleteMarkedItems(TPwdBase& db, int& anchor, std::string& refusal) {
    TPwdMgrApp& app = App();
    // The file's latest content: a re-read rebuilds this list around the same selection.
    SharedDatabaseCheck(db);
    std::vector<TPwdItem*> doomed;
    for (int i = 0; i < Count(); ++i) {
        TPwdItem* item = GetItem(i);
        if (item == nullptr || !IsMarked(*item)) continue;
        if (anchor < 0) anchor = i;
        doomed.push_back(item);
    }
    for (TPwdItem* item : doomed) SetItemSelected(item, false);

    bool deleted = false;
    for (TPwdItem* item : doomed) {
        std::string failure;
        if (!item->HasRights("D")) {
            failure = res::pwdbase::sPwdAccessDenied;
        } else {
            // A folder may hold something this identity may not delete: like a missing right, it
            // ends the run with what was deleted so far kept (and saved below).
            try {
                item->Free();
                deleted = true;
                continue;
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        SetItemSelected(item, true);
        anchor = IndexOf(item);
        refusal = failure;
        break;
    }
    app.SaveSharedDatabase(&db);
    return deleted;
}

bool TDataView::Locate(TPwdItem* item) {
    if (item == nullptr) return false;
    if (item->IsFolder()) {
        SetCurrentFolder(static_cast<TPwdFolder*>(item));
        return true;
    }
    if (item->ItemType() != itPassword) return false;
    SetCurrentFolder(item->GetParentFolder());
    SetFocusedItem(item);
    return m_focusedItem == item;
}

std::vector<TPwdField*> TDataView::GetCopyFields() {
    std::vector<TPwdField*> result;
    if (m_folder == nullptr || m_focusedItem == nullptr || m_focusedItem->ItemType() != itPassword) return result;
    auto* record = static_cast<TPwdPassword*>(m_focusedItem);
    try {
        const TPwdBase* db = record->GetBase();
        if (db == nullptr || !db->CanSynchronize() || !record->PrepareValues(0)) return result;
        TPwdFieldsList* fields = m_folder->GetFields();
        if (fields == nullptr) return result;
        const auto copyable = [](const TPwdField& field, bool password) {
            if (field.FieldType() != ftText) return false;
            return password ? field.SubType() == fstPassword
                            : field.SubType() == fstRegular || field.SubType() == fstUrl;
        };
        if (record->HasRights("V")) {
            for (int i = 0; i < fields->Count() && result.size() < kMaxCopyFields; ++i) {
                TPwdField* field = fields->GetSortedField(i);
                if (copyable(*field, true)) result.push_back(field);
            }
        }
        // The title is what the record is known by, not a value to copy.
        const TPwdField* title = fields->GetTitleField();
        for (int i = 0; i < fields->Count() && result.size() < kMaxCopyFields; ++i) {
            TPwdField* field = fields->GetSortedField(i);
            if (field != title && copyable(*field, false)) result.push_back(field);
        }
    } catch (const std::exception&) {
        App().ShowException();
        result.clear();
    }
    return result;
}

void TDataView::CopyField(int index) {
    if (m_focusedItem == nullptr || m_focusedItem->ItemType() != itPassword) return;
    auto* record = static_cast<TPwdPassword*>(m_focusedItem);
    TPwdMgrApp& app = App();
    try {
        TPwdFieldsList* fields = record->GetFields();
        if (fields == nullptr || index < 0 || index >= fields->Count()) return;
        TPwdField* field = fields->GetField(index);
        const bool mayView = record->HasRights("V");
        const bool password = field->SubType() == fstPassword;
        if (password && mayView) {
            TPwdBase* db = record->GetBase();
            const TGuid guid = record->Guid();
            if (db == nullptr || !app.LogAction(*db, laViewPassword, &guid, field->Id(), nullptr)) return;
            // The action log may have bound another record to the layout meanwhile.
            if (record->GetFields() == nullptr) return;
        }
        SecureString text;
        field->UnrestrictedRead = mayView;
        try {
            text = field->GetText();
        } catch (...) {
            field->UnrestrictedRead = false;
            throw;
        }
        field->UnrestrictedRead = false;
        if (password)
            app.CopyToClipboard(text);
        else
            app.SetClipboardText(text);
    } catch (const std::exception&) {
        app.ShowException();
    }
}

}  // namespace qv
