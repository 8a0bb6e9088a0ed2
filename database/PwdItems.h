#pragma once

// The item tree: items with their edit cycle (edit, post, cancel, delete), folders, item lists
// and the views that follow them, moving, searching and sorting; and the record's value buffer.

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/BlockArena.h"
#include "base/Guid.h"
#include "base/SecureBytes.h"
#include "database/AutoFill.h"
#include "database/PwdFields.h"
#include "database/PwdRights.h"

namespace qv {

class TCryptStream;
class TPwdFilesList;
class TPwdBase;
class TPwdFolder;
class TPwdItemsList;

/// Item types as stored.
enum : std::uint8_t { itFolder = 1, itPassword = 2 };

enum TPwdEditState : std::uint8_t { esNew = 0, esEditing = 1, esBrowse = 2, esDiscarding = 3 };

/// Icon numbers: 0 none, 1 to 22 the built-in icons, 23 + k the database's own icon k.
inline constexpr std::int32_t kBuiltInIconCount = 22;

/// Folders nest at most this deep: deeper trees are refused when read, created or moved to.
inline constexpr int kMaxFolderDepth = 1000;

struct TPwdSearchOptions {
    bool IgnoreCase = false;
    bool ExactMatch = false;
    bool Recursive = false;
    bool SkipDateFields = false;
};

struct TPwdSearchParams : TPwdSearchOptions {
    std::string Text;
};

/// Base of folders and records.
class TPwdItem {
public:
    /// Requires right I on the list's folder; the item is not yet added (AddItem adds it).
    explicit TPwdItem(TPwdItemsList* list);
    virtual ~TPwdItem();

    TPwdItem(const TPwdItem&) = delete;
    TPwdItem& operator=(const TPwdItem&) = delete;

    /// Every delete of an item comes here: a record read into its database's blocks is only
    /// destroyed, its room going back with the blocks; any other item goes back to the heap.
    static void operator delete(TPwdItem* item, std::destroying_delete_t);

    virtual TPwdBase* GetBase() const;
    /// 0 insert, 2 delete.
    virtual void LogItemChange(int action);
    virtual void AfterPost() {}
    virtual void WriteTo(TCryptStream& stream);
    /// Reads what follows the type byte.
    virtual void ReadFrom(TCryptStream& stream);
    virtual void Assign(const TPwdItem& source);

    std::uint8_t ItemType() const { return m_itemType; }
    bool IsFolder() const { return m_itemType == itFolder; }
    TPwdItemsList* Owner() const { return m_owner; }
    TPwdFolder* GetParentFolder() const;
    std::uint32_t Flags = 0;  // kept for the user interface, never stored
    const TGuid& Guid() const { return m_guid; }
    void SetGuid(const TGuid& guid) { m_guid = guid; }
    TPwdEditState EditState() const { return m_editState; }
    const TGuid& ChangeGroup() const { return m_changeGroup; }
    void SetChangeGroup(const TGuid& group) { m_changeGroup = group; }
    std::uint8_t UndoAction = 0;
    TGuid UndoParentGuid{};
    std::int32_t BlockIndex = 0;

    // --- edit cycle
    void Edit();
    void Post();
    void Cancel();
    /// Deletes the item (requires D, logs, notifies) and destroys it; the pointer is gone after.
    void Free();

    // --- icons and permissions
    void SetIconIndex(std::int32_t index);
    /// The icon when the identity may see the item, else 0.
    std::int32_t GetIconIndex() const;
    std::int32_t StoredIconIndex() const { return m_iconIndex; }
    void AssignIcon(const TPwdItem& source);
    TPwdPermissionsList* Permissions() const { return m_permissions.get(); }
    bool InheritsPermissions() const { return m_permissions == nullptr; }
    void SetInheritsPermissions(bool inherit);
    /// The entries that apply: the item's own, else the nearest ancestor's.
    TPwdPermissionsList* EffectivePermissions() const;

    /// Moves the item with its subtree under target; returns the item that now stands there.
    TPwdItem* MoveTo(TPwdItem* target);

    // --- state and checks
    void EnsureChangeGroup();
    bool ShouldLogChanges() const;
    /// The database's update depth is above zero.
    bool Loading() const;
    void CheckEditMode() const;
    void CheckCanModify() const;
    void CheckRights(std::string_view letters) const;
    bool HasRights(std::string_view letters, bool all = true) const;

protected:
    friend class TPwdItemsList;
    friend class TPwdUndoList;
    friend class TPwdBase;

    void WriteItemHeader(TCryptStream& stream);
    void ReadItemHeader(TCryptStream& stream);
    /// Frees what the item owns (step 5 of a deletion); folders also drop their children.
    virtual void ReleaseContent() {}
    /// A folder deletes its children first, logged under its change group.
    virtual void DeleteChildren() {}

    // The bytes together and the GUIDs beside the 32-bit icon: a large open holds one item per
    // record, so no room is lost between the members.
    std::uint8_t m_itemType = 0;
    TPwdEditState m_editState = esBrowse;
    /// The item lies in room of its database's record blocks, not in a heap block of its own.
    bool m_inBlock = false;
    TPwdItemsList* m_owner;
    TGuid m_guid{};
    std::int32_t m_iconIndex = 0;
    TGuid m_changeGroup{};
    std::unique_ptr<TPwdPermissionsList> m_permissions;
};

/// A folder: its children, optionally a layout of its own, sort settings.
class TPwdFolder : public TPwdItem {
public:
    explicit TPwdFolder(TPwdItemsList* list);
    ~TPwdFolder() override;

    void LogItemChange(int action) override;
    void WriteTo(TCryptStream& stream) override;
    void ReadFrom(TCryptStream& stream) override;
    void Assign(const TPwdItem& source) override;

    virtual std::string GetName() const;
    virtual void SetName(const std::string& name);
    std::string MakeUniqueName(const std::string& name) const;
    /// The stored name, whatever a subclass shows.
    const std::string& StoredName() const { return m_name; }

    TPwdItemsList& GetItems() const { return *m_items; }
    /// The effective layout: the folder's own, else the nearest ancestor's.
    TPwdFieldsList* GetFields() const;
    bool HasOwnFields() const { return m_fields != nullptr; }
    TPwdFieldsList* OwnFields() const { return m_fields.get(); }
    void ResetFields(int mode);
    bool DropOwnFieldsIfInherited();
    static void BeginFieldsUpdate(TPwdItem* item);
    static void EndFieldsUpdate(TPwdItem* item);
    bool FieldsUpdating() const { return m_fieldsUpdating != 0; }

    TPwdItem* FindFolder(const TGuid& guid, bool recursive);
    /// Number of folders above this one (the root has 0).
    int Depth() const;

    void SetSortField(std::int32_t fieldId);
    void SetSortDescending(bool descending);
    bool GetSortDescending();
    /// The sort field id in use: the active one, else the one the identity's rights choose (the
    /// stored id with U, the transient id without).
    std::int32_t GetSortFieldId() const;
    std::int32_t SortFieldIndex() const { return m_sortFieldIndex; }
    std::int32_t StoredSortFieldId() const { return m_storedSortFieldId; }
    std::int32_t TransientSortFieldId() const { return m_transientSortFieldId; }
    bool StoredDescending() const { return m_storedDescending != 0; }
    /// The kept values of the folder's own typed block (its header has the item's).
    std::int32_t FolderBlockIndex = 0;

    /// Collects the matching items of the subtree into results (a view), sorted for display.
    void Search(std::string_view text, const TPwdSearchOptions& options, TPwdItemsList& results);

    /// The root's own part of the stream: sort field, direction, block end and children.
    void WriteFolderTail(TCryptStream& stream);
    void ReadFolderTail(TCryptStream& stream);

protected:
    void ReleaseContent() override;
    void DeleteChildren() override;

    std::string m_name;
    std::unique_ptr<TPwdItemsList> m_items;
    std::unique_ptr<TPwdFieldsList> m_fields;
    std::int32_t m_storedSortFieldId = -1;
    std::int32_t m_transientSortFieldId = -1;
    std::int32_t* m_activeSortId = nullptr;
    std::int32_t m_sortFieldIndex = -1;
    std::uint8_t m_storedDescending = 0;
    std::uint8_t m_transientDescending = 0;
    std::uint8_t* m_activeDescending = nullptr;
    std::uint8_t m_fieldsUpdating = 0;
};

/// The path of a folder below the root, outermost first, joined with "\".
std::string GetItemPath(const TPwdFolder* folder);

/// A record's packed value buffer, and the offsets of its values in it. Both may lie in room of
/// the database's record blocks (a record read from a file) or in heap blocks of their own.
using TRecordValues = TBlockBuffer<std::uint8_t>;
using TRecordOffsets = TBlockBuffer<std::int32_t>;

/// A record: its values packed in one masked buffer laid out by its folder's layout.
class TPwdPassword final : public TPwdItem {
public:
    explicit TPwdPassword(TPwdItemsList* list);
    ~TPwdPassword() override;

    void LogItemChange(int action) override;
    void WriteTo(TCryptStream& stream) override;
    void ReadFrom(TCryptStream& stream) override;
    /// Reads the record with its value buffer and offsets in room of blocks (when given).
    void ReadFrom(TCryptStream& stream, TBlockArena* blocks);
    void Assign(const TPwdItem& source) override;

    /// The folder's effective layout bound to this record; nil without a folder, or while the
    /// folder's fields are updating.
    TPwdFieldsList* GetFields();
    /// 0 binds (laying out when needed), 1 masks and 2 unmasks every value while laying out.
    bool PrepareValues(int mode);
    /// The buffer as it lies in memory (masked).
    SecureBytes GetValueBuffer() const { return SecureBytes(m_values.begin(), m_values.end()); }
    void SetValueBuffer(const SecureBytes& buffer) { SetValueBuffer(buffer.data(), buffer.size()); }
    TAutoFillDataList& AutoFill() { return m_autoFill; }
    /// The attachments, the list created on first use.
    TPwdFilesList& GetAttachments();
    /// The list exists, is not empty and the identity may see the record.
    bool HasAttachments() const;
    /// Frees the attachment list without log or rights (snapshots after a save).
    void DropAttachments();
    /// Gives the attachments the GUIDs of source's, in order, when both hold as many: a copy of
    /// the same record keeps the attachments that other copies of the database name by GUID.
    void KeepAttachmentGuids(TPwdPassword& source);
    /// One line of the record's visible values (no passwords, no stamps), joined with " | ",
    /// starting with the title when withTitle.
    void GetSummary(SecureString& text, bool withTitle);
    /// The values the log records of the record, each with its field, in layout order: the
    /// non-empty ones, stamps left out.
    std::vector<std::pair<TPwdField*, SecureString>> LoggedValues();

    // For the layout's value access.
    TRecordValues& Values() { return m_values; }
    const TRecordValues& Values() const { return m_values; }
    TRecordOffsets& Offsets() { return m_offsets; }
    void DropOffsets() { m_offsets.clear(); }

private:
    void SetValueBuffer(const std::uint8_t* buffer, std::size_t size);

    TRecordValues m_values;
    TRecordOffsets m_offsets;
    TAutoFillDataList m_autoFill;
    std::unique_ptr<TPwdFilesList> m_attachments;
};

/// The children of a folder (owning), or a view: a non-owning list of items kept up to date
/// by the database when items are created or removed.
class TPwdItemsList {
public:
    TPwdItemsList(TPwdBase* base, TPwdFolder* folder, bool isView);
    virtual ~TPwdItemsList();

    TPwdItemsList(const TPwdItemsList&) = delete;
    TPwdItemsList& operator=(const TPwdItemsList&) = delete;

    TPwdBase* Base() const { return m_base; }
    TPwdFolder* Folder() const { return m_folder; }
    bool IsView() const { return m_isView != 0; }
    void SetIsView(bool isView) { m_isView = isView ? 1 : 0; }
    bool TakesNewRecords() const { return m_takesNewRecords != 0; }
    void SetTakesNewRecords(bool takes) { m_takesNewRecords = takes ? 1 : 0; }
    std::int32_t BlockIndex = 0;

    int Count() const { return static_cast<int>(m_items.size()); }
    TPwdItem* GetItem(int index) const { return m_items[static_cast<std::size_t>(index)]; }
    int IndexOf(const TPwdItem* item) const;
    int IndexOfGuid(const TGuid& guid) const;
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

    /// Creates a folder (1) or record (2) in this list; see the edit cycle for guid and loading.
    TPwdItem* AddItem(std::uint8_t itemType, bool loading, const TGuid* guid = nullptr);
    /// Appends a reference (views).
    void Add(TPwdItem* item);
    /// Drops the reference without freeing the item.
    void Remove(TPwdItem* item);
    virtual void Delete(int index);
    virtual void Clear();

    void SortBy(std::int32_t fieldId, bool descending, TPwdFolder* folder);

    void WriteTo(TCryptStream& stream);
    /// Reads the items; the records go into room of the database's record blocks.
    void ReadFrom(TCryptStream& stream);
    /// The blocks of the records read into the database's tree (the root's list holds them); null
    /// when none are held.
    const TBlockArena* RecordBlocks() const { return m_recordBlocks.get(); }

    /// The database this view is registered with (views only).
    TPwdBase* RegisteredWith = nullptr;

    // What a registered view hears from its database. Each call comes before the objects named
    // are freed; a view lets go of them here and looks at nothing else of the database.
    /// item is being freed (its children went first): by default it leaves the list.
    virtual void ItemRemoved(TPwdItem* item) { Remove(item); }
    /// Every item of db is being destroyed at once (a close or a re-read); db itself stays. The
    /// list has already dropped them.
    virtual void ItemsDestroyed(TPwdBase& /*db*/) {}
    /// db itself is being destroyed; the view is no longer registered with it.
    virtual void BaseDestroyed(TPwdBase& /*db*/) {}

protected:
    friend class TPwdItem;
    friend class TPwdBase;
    /// Destroys every item without checks or log (the database is going away or reloading).
    void DestroyItems();
    /// Drops an item that is being freed; during Clear the slot is emptied and compacted later.
    void Extract(TPwdItem* item);
    /// Appends an item just made and announces a record to the database.
    TPwdItem* Append(std::unique_ptr<TPwdItem> item, std::uint8_t itemType, bool loading, const TGuid* guid);
    /// The root list's blocks for records being read, made on first use.
    TBlockArena& BlocksForReading();

    TPwdBase* m_base;
    TPwdFolder* m_folder;
    std::uint8_t m_isView;
    std::uint8_t m_takesNewRecords = 1;
    std::vector<TPwdItem*> m_items;  // owned unless a view
    bool m_clearing = false;
    // The root's list only: the room of every record read into the tree, returned when the tree's
    // items are destroyed all at once (a close, a re-read, the end of the database). A record
    // deleted before gives its values back wiped and leaves its room to the blocks.
    std::unique_ptr<TBlockArena> m_recordBlocks;
};

/// Undo snapshots: copies of items before an edit, after an insert and before a delete.
class TPwdUndoList final : public TPwdItemsList {
public:
    explicit TPwdUndoList(TPwdBase* base);

    TPwdItem* AddSnapshot(std::uint8_t action, const TPwdItem& item, const TGuid& group);
    /// The newest snapshot, or nil.
    TPwdItem* Latest() const { return m_items.empty() ? nullptr : m_items.back(); }
    void DropLatest();
    void Delete(int index) override;
    void Clear() override;
};

}  // namespace qv
