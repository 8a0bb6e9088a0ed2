#pragma once

// The database object: the root folder of its item tree and the state that belongs to the file
// as a whole.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Guid.h"
#include "base/SecureBytes.h"
#include "base/Stream.h"
#include "database/ChangesLog.h"
#include "database/PwdAttach.h"
#include "database/PwdIcons.h"
#include "database/PwdItems.h"
#include "database/PwdUsers.h"

namespace qv {

/// Option bits of a database.
enum : std::int32_t {
    optKeepSortOrder = 0x01,
    optOwnBackup = 0x02,
    optBackupOn = 0x04,
    optOwnIdleTimeout = 0x08,
    optIdleTimeoutOn = 0x10,
    optMergeReceived = 0x20,
    optMergeRemote = 0x40,
};

inline constexpr std::int32_t kPwdFormatVersion = 40001;

/// How long a change of a shared database waits for its lock file (TPwdBase::Lock), in seconds:
/// the editors, the cloud sync and the GUID write all wait this long.
inline constexpr int kLockWaitSeconds = 10;

struct TMergeState;

class TPwdBase final : public TPwdFolder {
public:
    /// A new, closed database: default layout, change logging on, no password.
    TPwdBase();
    ~TPwdBase() override;

    TPwdBase* GetBase() const override { return const_cast<TPwdBase*>(this); }
    /// A number no other database object of this process has had or will have: a window names a
    /// database by it and looks the object up when it needs it, so that it never holds a freed
    /// one. Two files may share one GUID (a copied file); they never share this.
    std::uint64_t InstanceId() const { return m_instanceId; }
    /// The display name when one is set, else the stored name.
    std::string GetName() const override;
    /// Requires A when the name changes.
    void SetName(const std::string& name) override;
    void SetDisplayName(const std::string& name) { m_displayName = name; }

    // --- update depth: while above zero rights checks pass and nothing is logged, snapshotted
    // or marked modified
    std::int32_t UpdateDepth() const { return m_updateDepth; }
    void BeginUpdate() { ++m_updateDepth; }
    void EndUpdate() { --m_updateDepth; }
    /// Raises the update depth for its lifetime.
    class TUpdateScope final {
    public:
        explicit TUpdateScope(TPwdBase* base) : m_base(base) {
            if (m_base != nullptr) m_base->BeginUpdate();
        }
        ~TUpdateScope() {
            if (m_base != nullptr) m_base->EndUpdate();
        }
        TUpdateScope(const TUpdateScope&) = delete;
        TUpdateScope& operator=(const TUpdateScope&) = delete;

    private:
        TPwdBase* m_base;
    };

    bool Modified() const { return m_modified; }
    /// Ignored while the update depth is above zero.
    void SetModified(bool modified);
    /// How many times the database was marked modified since it was created in this process:
    /// tells whether anything changed between two moments, saved or not.
    std::uint64_t ChangeCount() const { return m_changeCount; }

    std::int32_t FormatVersion() const { return m_formatVersion; }
    void SetFormatVersion(std::int32_t version) { m_formatVersion = version; }
    /// The file's format version and the program's both reach n.
    bool HasVersion(std::int32_t n) const { return m_formatVersion >= n && kPwdFormatVersion >= n; }

    bool ChangeLogging() const { return m_changeLogging; }
    void SetChangeLogging(bool on) { m_changeLogging = on; }
    bool ReadOnly() const { return m_readOnly; }
    void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }
    /// A merge with rights checks switched off is running.
    bool Merging() const { return m_merging; }
    void SetMerging(bool merging) { m_merging = merging; }
    /// A merge into this database is running: a record it copies into another layout takes its
    /// values by field name only (the copies' entries carry the rest), never into another field.
    bool CopiesValuesByName() const { return m_copiesValuesByName; }
    std::int32_t Options() const { return m_options; }
    /// Requires A; a change marks the database modified.
    void SetOptions(std::int32_t options);
    std::int32_t NextFieldId = 100;

    // --- password and identity
    bool IsOpen() const { return !m_password.empty(); }
    SecureString GetPassword() const;
    /// Requires A.
    void SetPassword(std::string_view password);
    const std::string& Description() const { return m_description; }
    void SetDescription(const std::string& text);
    const std::string& LogonName() const { return m_logonName; }
    /// Rights letters of the logged-on identity.
    const std::string& Rights() const { return m_rights; }
    /// The logged-on user first, then its groups.
    const std::vector<TGuid>& Identities() const { return m_identities; }
    TGuid GetCurrentUserGuid() const { return m_identities.empty() ? TGuid{} : m_identities.front(); }
    std::string ChangeAuthor;
    bool FirstUserLoggedOn() const { return m_firstUserLoggedOn; }
    /// Makes an identity current as a log-on would (tests set identities the users list lacks).
    void SetLogonState(const std::string& name, const std::string& rights, std::vector<TGuid> identities,
                       bool firstUser);
    /// No user logged on: the null GUID with empty rights. Keeps the undo list while KeepUserOnReload.
    void ResetLogon();
    /// Logs the user or group with that GUID on, with its effective rights (its groups' letters
    /// count); raises "User '%s' is disabled." for a disabled user other than the first. A GUID
    /// that no user carries closes the database.
    void Logon(const TGuid& userGuid);
    /// Set while a reload runs: the log-on survives it.
    bool KeepUserOnReload = false;
    /// The logged-on user's password, kept masked.
    SecureString GetUserPassword() const;
    void SetUserPassword(std::string_view password);

    TPwdBaseUsersList& Users() { return *m_users; }
    const TPwdBaseUsersList& Users() const { return *m_users; }
    /// Number of users and groups (subtype 243 shows nothing while it is at most one).
    int UserCount() const { return m_users->Count(); }
    /// Replaces the users with the single all-rights user "Default" and logs off.
    void ResetUsers();
    /// The root's entries mirror the users' own letters.
    void UpdateRootPermissions();

    // --- change log and undo
    TPwdBaseChangesLog& ChangesLog() { return m_changesLog; }
    TPwdUndoList& UndoList() { return *m_undoList; }
    /// The entry appended; nil when the item's changes are not logged.
    TPwdBaseChangeRec* AddChange(TPwdItem* item, std::uint8_t action, std::int32_t fieldCode, std::string_view oldValue,
                                 std::string_view newValue, const TGuid* subGuid = nullptr);

    /// The database's own icons (icon number 23 + k is icon k).
    TIconList& Icons() { return m_icons; }
    const TIconList& Icons() const { return m_icons; }

    // --- views
    void RegisterView(TPwdItemsList* list);
    void UnregisterView(TPwdItemsList* list);
    void NotifyItemAdded(TPwdItem* record);
    void NotifyItemRemoved(TPwdItem* item);
    /// Destroys every item of the tree without checks or log, first taking them out of the views.
    void DestroyAllItems();

    /// Every attachment of the records in the tree, and the archive's state.
    TPwdFilesArchive& Archive() { return *m_archive; }
    const TPwdFilesArchive& Archive() const { return *m_archive; }

    /// Kept typed values of every object of the file.
    TMemoryStream& BlockStore() { return m_blockStore; }

    // --- the file: header, opening, saving and lock files (database/PwdFile.cpp)
    void Open(const std::string& fileName = std::string());
    void OpenWithPassword(std::string_view password);
    void SaveToFile(const std::string& fileName = std::string(), bool force = false);
    void Save() { SaveToFile(std::string(), false); }
    void SaveToStream(TStream& stream);
    bool Lock(int timeoutSeconds);
    void LockOrFail(int timeoutSeconds);
    bool Unlock(bool force = false);
    bool IsLocked() const;
    void SetGuid(const TGuid& guid);
    /// Releases the file handle.
    void CloseFile();
    const std::string& FileName() const { return m_fileName; }
    void SetFileName(const std::string& fileName) { m_fileName = fileName; }
    TDateTime FileDate() const { return m_fileDate; }
    std::int32_t SaveCounter() const { return m_saveCounter; }
    std::uint16_t HeaderWordA() const { return m_headerWordA; }
    bool NameShowsError() const { return m_nameShowsError; }
    /// The last open with a password found the file damaged (EPwdFileDamaged); a later complete
    /// read of the file forgets it.
    bool FileDamaged() const { return m_fileDamaged; }

    // --- content and state (database/PwdDatabase.cpp)
    /// The header, then the content; see WriteToStream.
    void LoadFromStream(TStream& stream);
    /// Raises "Empty password." without a password; the header, then the content.
    void WriteToStream(TStream& stream);
    void Close();
    void Reload();
    void ReloadFrom(const std::string& fileName);
    const std::string& CipherList() const { return m_cipherList; }
    /// Requires A.
    void SetCipherList(const std::string& ids);
    SecureString GetSavedPassword();
    std::string GetSavedCipherList();
    bool Shared() const { return m_shared; }
    void SetShared(bool shared) { m_shared = shared; }
    bool LogonRequired() const { return m_logonRequired; }
    void SetLogonRequired(bool required) { m_logonRequired = required; }
    bool SyncAllowed() const { return m_syncAllowed; }
    void SetSyncAllowed(bool allowed) { m_syncAllowed = allowed; }
    bool MarkedForClose = false;
    bool CanEdit();
    bool CanSynchronize() const;
    int GetMasterAppState();
    void SetMasterAppState(int state);
    /// The settings lines, name=value; a change forgets the computed master state.
    const std::vector<std::string>& Settings() const { return m_settings; }
    std::string GetSetting(std::string_view name) const;
    void SetSetting(std::string_view name, std::string_view value);
    void SetSettingsText(std::string_view text);
    std::string SettingsText() const;
    // Stored values with no meaning of their own here, carried as read.
    std::uint8_t ReservedFlag = 0;
    bool ActionLogging = false;
    std::string ActionLogServer;
    std::string StoredText1;
    std::string StoredText2;
    std::string BackupFolder;
    std::int32_t StoredValue = 0;
    std::int32_t IdleTimeout = 0;
    // The desktop program's copy of Icons() in its image list: where it starts (0 for none) and
    // the Icons().Revision() it was made from.
    std::int32_t IconImageBase = 0;
    std::uint64_t IconImageRevision = 0;

    // --- progress of long operations
    /// (position in KB, text, state): 0 shows a caption, 1 reports a position, 2 ends.
    std::function<void(std::int64_t positionKb, const std::string& text, int state)> OnProgress;
    void BeginProgress(std::int64_t maxKb, const std::string& caption);
    void AddProgress(std::int64_t bytes);
    void EndProgress();
    std::string ProgressText;

    // --- merging two copies of one database (database/PwdMerge.cpp, PwdMergeSettle.cpp)
    /// Replays the change groups of other's log that this copy's log lacks, in time order among
    /// this copy's own, and records them in this copy's log. exclusive switches the rights checks
    /// of both databases off for the call. report receives the summary lines ("Items inserted:"
    /// and so on), empty when nothing changed. On an exception this copy keeps the groups replayed
    /// before the failing one, and both databases are left as after a completed merge: no item in
    /// edit mode, no Received marks, logging and rights switches as they were.
    void Synchronize(std::string& report, TPwdBase& other, bool exclusive);
    /// Gives folder its own layout: a copy of its parent's, reshaped after sourceFolder's layout
    /// field by field (matched by name). Copied fields that sourceFolder lacks are dropped unless
    /// they are system fields or a record below folder holds a value in them.
    void CopyLayoutFrom(TPwdFolder& folder, TPwdFolder& sourceFolder);

private:
    friend struct TMergeState;
    void ApplyChangeGroup(TMergeState& state, int prefixEnd, int& i);
    void DeleteEmptiedFolders(TMergeState& state);
    bool CheckMergeRights(TMergeState& state, const TPwdBaseChangeRec& first, TPwdItem* target, TPwdItem* source);
    TPwdFolder* EnsureFolder(TMergeState& state, const TGuid& folderGuid);
    /// EnsureFolder, or, when neither copy holds the GUID, a new folder as the logs last name and
    /// place it (and so on up, each folder at most once), with content's layout (the item to go
    /// in, of the other copy; may be nil). Such a folder has no rights of its own.
    TPwdFolder* MadeFromLog(TMergeState& state, const TGuid& folderGuid, TPwdItem* content);
    /// The folder here where the missing item id of the other copy is made: where the merged
    /// entries place it, else (brought back) where the other copy has it, else logged; folders
    /// missing here are made on the way. Nil when that made the item itself.
    TPwdFolder* ParentFor(TMergeState& state, const TGuid& id, TPwdItem& source, const TGuid& logged, bool revive);
    /// A new item in parent with source's GUID and rights; whole also copies the rest of source
    /// (values, name, layout, icon, attachments) and its place among its siblings.
    TPwdItem* MakeLike(TMergeState& state, TPwdFolder& parent, TPwdItem& source, bool whole);
    /// MakeLike whole, posted and counted as inserted; nil where parent takes no new item or a
    /// folder would stand too deep there.
    TPwdItem* InsertWhole(TMergeState& state, TPwdFolder& parent, TPwdItem& source);
    /// Puts each item the merge made from the other copy's, whole, in its place among its siblings.
    void PlaceBroughtBack(TMergeState& state);
    void AdoptPermissions(TPwdItem& item, const TPwdItem& source);
    /// Brings each item the merged entries name to what they say of it by time: there or gone,
    /// its folder, a folder's name.
    void SettleItems(TMergeState& state);
    /// Applies one entry of the other copy to the run's item; false when it could not be applied.
    bool ApplyEntry(TMergeState& state, const TPwdBaseChangeRec& entry, TPwdItem* source, SecureString& oldValue,
                    const SecureString& newValue, bool conflict);
    bool ApplyLayoutEntry(TMergeState& state, TPwdFolder& folder, const TPwdBaseChangeRec& entry, TPwdItem* source,
                          const SecureString& newValue, bool conflict);

    /// What a log-on of a vanished user leaves: no identity and no password.
    void CloseForMissingUser();

    std::string m_displayName;
    std::int32_t m_formatVersion = kPwdFormatVersion;
    std::int32_t m_updateDepth = 0;
    bool m_modified = false;
    std::uint64_t m_changeCount = 0;
    bool m_changeLogging = true;
    bool m_readOnly = false;
    bool m_merging = false;
    bool m_copiesValuesByName = false;
    std::int32_t m_options = 0;
    SecureString m_password;  // masked
    std::string m_description;
    std::string m_logonName;
    std::string m_rights;
    std::vector<TGuid> m_identities;
    bool m_firstUserLoggedOn = true;
    SecureString m_userPassword;  // masked
    std::unique_ptr<TPwdBaseUsersList> m_users;
    TPwdBaseChangesLog m_changesLog;
    std::unique_ptr<TPwdUndoList> m_undoList;
    // Built before the item tree's records can be read and kept until they are gone.
    std::unique_ptr<TPwdFilesArchive> m_archive = std::make_unique<TPwdFilesArchive>(this);
    std::vector<TPwdItemsList*> m_views;
    std::uint64_t m_instanceId;
    bool m_destroyingAll = false;
    TMemoryStream m_blockStore;
    TIconList m_icons{this};

    // The file (PwdFile.cpp). The header routines there fill the header's fields while a load
    // or a save runs.
    friend bool ReadDatabaseHeader(TPwdBase& base, TStream& stream);
    friend void WriteDatabaseHeader(TPwdBase& base, TStream& stream);
    std::string m_fileName;
    std::unique_ptr<TFileStream> m_fileStream;
    TDateTime m_fileDate = 0;
    std::uint16_t m_headerWordA = 400;
    std::int32_t m_saveCounter = 0;
    bool m_nameShowsError = false;
    bool m_fileDamaged = false;
    std::unique_ptr<TFileStream> m_lockStream;
    std::int32_t m_lockCount = 0;
    /// The lock file's time when it was taken; a later one at the release means someone waited.
    std::int64_t m_lockTakenAt = 0;
    /// The tick before which the next Lock leaves the lock to a waiter (0: none).
    std::uint64_t m_lockYieldUntil = 0;
    std::uint32_t m_failTick = 0;
    std::int32_t m_failDelay = 0;

    // Content and state (PwdDatabase.cpp).
    std::string m_cipherList;
    std::string m_savedCipherList;
    bool m_hasSavedCopy = false;
    SecureString m_savedPassword;  // masked
    bool m_shared = false;
    bool m_logonRequired = false;
    bool m_syncAllowed = true;
    int m_masterAppState = 0;
    std::vector<std::string> m_settings;
    std::uint32_t m_lastReport = 0;
    std::int64_t m_progressMax = 0;
    std::int64_t m_progressDone = 0;
    std::string m_pendingCaption;
    bool m_captionPending = false;
    // Set when a log-on finds its user gone, so that a reload can tell the caller.
    bool m_logonUserMissing = false;

    void ReportProgress(std::int64_t positionKb);
    void ReadContent(TCryptStream& stream);
    /// Without the password: the name and the description, and nothing of the tree.
    void ReadListing(TCryptStream& stream);
    void WriteContent(TCryptStream& stream);
    /// Step 4 of a load: the users read decide who is logged on.
    void LogonAfterLoad();
};

/// Called with the index of each entry of the other copy's log before a merge replays it, when
/// set; a test fails a merge at that entry by throwing from it.
extern std::function<void(int)> PwdMergeStepHook;

/// Called with the number of change-log entries a merge has read to learn what the logs last say
/// of folders that neither copy holds and of field definitions, each time it reads them, when set;
/// a test counts them.
extern std::function<void(int)> PwdMergeNameScanHook;

/// The save counter of a database file read without a password: 0 when the file is not a
/// database of a known header, -1 when it cannot be opened or read.
std::int32_t GetDatabaseFileRevision(const std::string& fileName);

}  // namespace qv
