#pragma once

// The database object: the root folder of its item tree and the state that belongs to the file
// as a whole.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Guid.h"
#include "base/SecureBytes.h"
#include "base/Stream.h"
#include "database/ChangesLog.h"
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
};

inline constexpr std::int32_t kPwdFormatVersion = 40001;

class TPwdBase final : public TPwdFolder {
public:
    /// A new, closed database: default layout, change logging on, no password.
    TPwdBase();
    ~TPwdBase() override;

    TPwdBase* GetBase() const override { return const_cast<TPwdBase*>(this); }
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
    void AddChange(TPwdItem* item, std::uint8_t action, std::int32_t fieldCode, std::string_view oldValue,
                   std::string_view newValue, const TGuid* subGuid = nullptr);

    /// The database's own icons (icon number 23 + k is icon k).
    TIconList& Icons() { return m_icons; }
    const TIconList& Icons() const { return m_icons; }

    // --- views
    void RegisterView(TPwdItemsList* list);
    void UnregisterView(TPwdItemsList* list);
    void NotifyItemAdded(TPwdItem* record);
    void NotifyItemRemoved(TPwdItem* item);

    /// Kept typed values of every object of the file.
    TMemoryStream& BlockStore() { return m_blockStore; }

private:
    /// What a log-on of a vanished user leaves: no identity and no password.
    void CloseForMissingUser();

    std::string m_displayName;
    std::int32_t m_formatVersion = kPwdFormatVersion;
    std::int32_t m_updateDepth = 0;
    bool m_modified = false;
    bool m_changeLogging = true;
    bool m_readOnly = false;
    bool m_merging = false;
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
    std::vector<TPwdItemsList*> m_views;
    TMemoryStream m_blockStore;
    TIconList m_icons{this};
};

}  // namespace qv
