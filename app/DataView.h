#pragma once

// What the main window shows, kept apart from any window: the current database and folder, the
// items listed for that folder, the focused item and the selection. The position is also kept
// as a text path, so that the same folder is found again after its database was read again from
// its file, when every item object is new. The window learns about changes through OnChange.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/DataViewService.h"
#include "base/Guid.h"
#include "database/PwdItems.h"

namespace qv {

class TDatabaseEditor;
class TPwdBase;
class TPwdField;
class TFolderEditor;
class TFieldListEditor;
class TPwdMgrApp;
class TRecordEditor;

/// The flag bit of TPwdItem::Flags that marks an item selected in a view.
inline constexpr std::uint32_t kItemSelectedFlag = 4;

/// Levels of TDataView::OnChange.
enum : int { dvFocusChanged = 1, dvListRebuilt = 2, dvListReloaded = 3 };

class TDataView : public TPwdItemsList, public TDataViewService {
public:
    explicit TDataView(TPwdMgrApp& app);
    ~TDataView() override;

    TPwdMgrApp& App() const { return m_app; }

    // --- position
    TPwdBase* Database() const override { return m_database; }
    TPwdFolder* Folder() const override { return m_folder; }
    TPwdItem* FocusedItem() const override { return m_focusedItem; }
    int SelectedCount() const override { return m_selectedCount; }
    const TPwdItemsList& Items() const override { return *this; }
    /// The database's display name, then "\" and the braced upper-case GUID of every folder
    /// below the root, from the top; "" with no current folder.
    const std::string& Path() const { return m_path; }
    const TGuid& DatabaseGuid() const { return m_databaseGuid; }
    const TGuid& FocusedGuid() const { return m_focusedGuid; }
    /// The window shows databases and folders in a tree of its own: the list holds records only,
    /// and closing the current database keeps the path.
    bool RecordsOnly() const { return m_recordsOnly; }
    void SetRecordsOnly(bool recordsOnly) { m_recordsOnly = recordsOnly; }

    void SetCurrentFolder(TPwdFolder* folder) override;
    void SetFocusedItem(TPwdItem* item) override;
    /// Focuses the listed item with that GUID, or nothing.
    void FocusItemByGuid(const TGuid& guid);
    bool GetSelected(int index) const;
    void SetSelected(int index, bool value);
    void SetItemSelected(TPwdItem* item, bool value);
    void ClearSelection();
    std::string GetPath() const;
    void UpdatePath();
    /// Rebuilds the list; reload looks the position up again by path (the databases were re-read).
    void Refresh(bool reload) override;
    void DatabaseClosed(TPwdBase& db) override;

    // What the database the view stands in frees: the view never keeps a pointer to it. The
    // current folder's place goes to its parent, which outlives it; the next rebuild shows it.
    void ItemRemoved(TPwdItem* item) override;
    /// A close or a re-read: the view stands on the root meanwhile and keeps its path, by which
    /// a reload finds the same folder again.
    void ItemsDestroyed(TPwdBase& db) override;
    /// Nothing is current any more.
    void BaseDestroyed(TPwdBase& db) override;

    // --- the selection across a re-read
    bool SelectionSaved() const override { return m_selectionSaved; }
    /// Keeps a multi-selection by GUID and fires OnSelectionChanged.
    void SaveSelection() override;
    void DropSavedSelection() override;
    const std::vector<TGuid>& SelectedGuids() const { return m_selectedGuids; }

    // --- change notification: a burst inside BeginUpdate/EndUpdate fires once, at its highest level
    void BeginUpdate();
    void EndUpdate();
    void Changed(int level);

    // --- merges of cloud copies under way
    void BeginSync() override;
    void EndSync() override;
    bool IsSyncing() const { return m_syncCount.load() != 0; }

    // --- commands: failures are shown, never raised
    /// Creates (edit false: in the current folder) or edits a record (item nil: the focused one)
    /// through the record editor; silent applies values without running the dialog. values is a
    /// preset "name=value,..." text. The record saved, or nil.
    TPwdItem* EditRecord(bool edit, TPwdItem* item, bool silent, const std::string& values);
    /// Deletes the selected items after asking; true when something was deleted.
    bool DeleteSelected();
    /// Makes item's folder current and focuses item (a folder becomes current itself).
    bool Locate(TPwdItem* item);
    /// The fields of the focused record that can be copied: passwords (with right V) first, then
    /// the plain and URL fields after the title, at most 10.
    std::vector<TPwdField*> GetCopyFields();
    /// Copies field index of the focused record's layout to the clipboard.
    void CopyField(int index);
    /// Edits the current folder's layout (or, as the user chooses, the inherited layout's
    /// owner) through the field-list editor and writes the confirmed rows back; true when they
    /// were written.
    bool CustomizeFields();

    /// The first step of every change to a shared database, before the dialog and again once the
    /// database is locked: the controller rescans the database files deeply and reads db again
    /// when another program saved it (the view then looks its position up again). True when db
    /// was read again, so that every item pointer into it is stale and the command must find
    /// its target again by GUID. A private database answers false at once.
    bool SharedDatabaseCheck(TPwdBase& db);

    TRecordEditor& RecordEditor() const { return *m_recordEditor; }
    TFieldListEditor& FieldListEditor() const { return *m_fieldListEditor; }

    /// Creates a folder in the current folder (edit false), with a template's layout or its
    /// parent's, or renames the current folder and changes its icon (edit true), through the
    /// folder editor. The new or current folder; nil after a failure (shown).
    TPwdFolder* EditFolder(bool edit);
    /// Adds a folder called name to db's root with icon iconNumber + 1 (built-in icons counted
    /// from 0) and the layout of the template resource "ftpl_" + resourceSuffix, as a new
    /// database gets its first folders. Raises for a missing resource.
    TPwdFolder* AddTemplateFolder(TPwdBase& db, const std::string& name, const std::string& resourceSuffix,
                                  int iconNumber);
    TFolderEditor& FolderEditor() const { return *m_folderEditor; }

    /// Creates a database (db nil; addTemplates also gives it the four template folders) or edits
    /// db's properties through the database editor. The database (a new one is then owned by the
    /// controller's database list), or nil after a failure or when a new database was cancelled.
    TPwdBase* EditDatabase(TPwdBase* db, bool addTemplates);
    TDatabaseEditor& DatabaseEditor() const { return *m_databaseEditor; }

    /// (level): dvFocusChanged, dvListRebuilt or dvListReloaded.
    std::function<void(int level)> OnChange;
    /// The selection was saved for a coming re-read.
    std::function<void()> OnSelectionChanged;

protected:
    /// Follows db with this list, so that items it frees leave the list.
    void Follow(TPwdBase* db);
    /// SharedDatabaseCheck for the current folder's database: after a re-read the view's folder
    /// must still be the one with the same GUID, else "The folder has been deleted by other
    /// user.". The current folder.
    TPwdFolder* CheckCurrentFolder();

private:
    /// Takes guid out of the saved selection; true when it was there. Works on the look-up that
    /// Refresh builds from SelectedGuids, so that re-selecting stays linear in the list.
    bool TakeSavedSelection(const TGuid& guid);
    /// Makes the database and folder that Path names current (as far as they still exist).
    void LookUpPath();
    /// Empties the list and makes nothing current, without looking at any item.
    void StandNowhere();
    /// Refresh's choice of the item to focus once the list is rebuilt.
    void RestoreFocus(bool reload);
    /// The first marked item in list order, or nil.
    TPwdItem* FirstSelected() const;
    /// The part of DeleteSelected after the database is locked: deletes the marked items in list
    /// order up to the first one that may not be deleted; that one's message goes to refusal.
    bool DeleteMarkedItems(TPwdBase& db, int& anchor, std::string& refusal);

    TPwdMgrApp& m_app;
    TPwdBase* m_database = nullptr;
    TPwdFolder* m_folder = nullptr;
    std::string m_path;
    TGuid m_databaseGuid{};
    TPwdItem* m_focusedItem = nullptr;
    /// The focused item was freed since the last rebuild.
    bool m_focusLost = false;
    TGuid m_focusedGuid{};
    std::int32_t m_selectedCount = 0;
    std::vector<TGuid> m_selectedGuids;
    bool m_selectionSaved = false;
    std::int32_t m_updateCount = 0;
    std::uint8_t m_pendingLevel = 0;
    std::atomic<std::int32_t> m_syncCount{0};
    bool m_recordsOnly = false;
    std::unordered_set<TGuid, TGuidHash> m_savedLookup;
    std::unique_ptr<TRecordEditor> m_recordEditor;
    std::unique_ptr<TFolderEditor> m_folderEditor;
    std::unique_ptr<TFieldListEditor> m_fieldListEditor;
    std::unique_ptr<TDatabaseEditor> m_databaseEditor;
};

}  // namespace qv
