#pragma once

// Users and groups of a database: their rights letters, password digests and memberships, and
// the root entries that mirror their rights.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Guid.h"
#include "base/SecureBytes.h"

namespace qv {

class TCryptStream;
class TPwdBase;
class TPwdBaseUsersList;

/// Kinds of users list entries as stored; kinds above ukGroup may come from newer files and are
/// kept as read, as users.
enum : std::uint8_t {
    ukDatabaseUser = 0,  // logs on with a password
    ukSystemAccount = 1,
    ukExternalAccount = 2,
    ukGroup = 3,
};

/// A user or group. Changes require right A while the database holds more than one user.
class TPwdBaseUser final {
public:
    TPwdBaseUser();
    ~TPwdBaseUser();

    TPwdBaseUser(const TPwdBaseUser&) = delete;
    TPwdBaseUser& operator=(const TPwdBaseUser&) = delete;

    /// The database's users list that owns the user; nil until it is added.
    TPwdBaseUsersList* List() const { return m_list; }

    std::uint8_t Kind() const { return m_kind; }
    /// Turning a group into a user or back ends its memberships.
    void SetKind(std::uint8_t kind);
    bool IsGroup() const { return m_kind == ukGroup; }
    const std::string& Name() const { return m_name; }
    void SetName(const std::string& name);
    const std::string& Description() const { return m_description; }
    void SetDescription(const std::string& text);
    /// The operating-system account name (system and external accounts).
    const std::string& Account() const { return m_account; }
    void SetAccount(const std::string& account);
    const std::string& Rights() const { return m_rights; }
    void SetRights(const std::string& rights);
    const TGuid& Guid() const { return m_guid; }
    /// Raises "The user or group '%s' already has this GUID..." for a GUID another entry of the
    /// database's list carries.
    void SetGuid(const TGuid& guid);
    bool Enabled() const { return m_enabled != 0; }
    void SetEnabled(bool enabled);
    std::int32_t BlockIndex = 0;

    /// The stored digest: 4 zero bytes and the SHA-1 of the UTF-8 password, or (older files) the
    /// SHA-1 of the password in the system code page; empty for an empty password.
    SecureString GetPasswordDigest() const;
    void SetPasswordDigest(std::string_view digest);
    bool CheckPassword(std::string_view password) const;

    /// A user's groups, or a group's members; made empty on first use.
    TPwdBaseUsersList& GetMemberships();
    /// The user is no group and belongs to at least one.
    bool HasMemberships() const;
    /// "-" merged with the own letters, then with each group's own letters (not those of the
    /// groups' groups); cached until rights or memberships change.
    const std::string& GetEffectiveRights();

private:
    friend class TPwdBaseUsersList;

    /// Right A, while the database holds more than one user.
    void CheckChange() const;
    /// Forgets the cached effective rights of this entry and, for a group, of its members.
    void RightsChanged();
    void RebuildRootPermissions();

    TPwdBaseUsersList* m_list = nullptr;
    std::uint8_t m_kind = ukDatabaseUser;
    SecureString m_passwordDigest;  // masked
    std::string m_name;
    std::string m_description;
    std::string m_account;
    std::string m_rights;
    TGuid m_guid{};
    std::unique_ptr<TPwdBaseUsersList> m_memberships;
    std::string m_effectiveRights;  // empty until computed
    std::uint8_t m_enabled = 1;
};

/// The database's users and groups (owning), or the memberships of one user or group (referring,
/// and kept symmetric with the other side).
class TPwdBaseUsersList final {
public:
    /// owner nil: the database's list; else the memberships of owner.
    TPwdBaseUsersList(TPwdBase* base, TPwdBaseUser* owner);
    ~TPwdBaseUsersList();

    TPwdBaseUsersList(const TPwdBaseUsersList&) = delete;
    TPwdBaseUsersList& operator=(const TPwdBaseUsersList&) = delete;

    TPwdBase* Base() const;
    TPwdBaseUser* Owner() const { return m_owner; }
    bool IsMembershipList() const { return m_isMembershipList != 0; }
    std::int32_t BlockIndex = 0;

    int Count() const { return static_cast<int>(m_users.size()); }
    /// The user at index, or nil.
    TPwdBaseUser* GetUser(int index) const;
    TPwdBaseUser* FindByGuid(const TGuid& guid) const;
    /// Case-insensitive.
    TPwdBaseUser* FindByName(std::string_view name) const;
    /// The user a load logs on and whom the disabled flag does not bar: the one with the null
    /// GUID, which the stored order puts first, else the first entry; nil when empty.
    TPwdBaseUser* FirstUser() const;
    int IndexOf(const TPwdBaseUser* user) const;
    auto begin() const { return m_users.begin(); }
    auto end() const { return m_users.end(); }

    /// Appends a new user to the database's list, which owns it from then on. A GUID that an
    /// entry already carries is refused, the null GUID of a second user without one included.
    TPwdBaseUser& AddUser(std::unique_ptr<TPwdBaseUser> user);
    /// Appends a group to a user's memberships or a user to a group's; unless mirror, the list's
    /// owner is appended to the other side as well. An entry already present is not added again.
    /// Unless mirror, one side must be a group and the other not ("'%s' cannot be a member...").
    void AddUser(TPwdBaseUser& user, bool mirror = false);
    /// On a membership list drops the entry from both sides; on the database's list frees the
    /// user after taking it out of every membership.
    void DeleteUser(int index);
    void Clear();

    /// The root's entries: one per user and group, allowing its own letters (nothing while the
    /// database loads; membership lists leave them alone).
    void UpdateRootPermissions();
    /// The stored order: the user with the null GUID first (even when it belongs to groups), then
    /// groups, then the others; by name within each class.
    void Sort();

    void WriteTo(TCryptStream& stream);
    /// Empties the list and reads it (no rights test: the database is loading). A membership that
    /// names no entry read before it is dropped; one of a user in a user is damage.
    void ReadFrom(TCryptStream& stream);

private:
    friend class TPwdBaseUser;

    void CheckChange() const;
    /// Raises when an entry of the list carries guid.
    void CheckGuidFree(const TGuid& guid) const;
    /// Takes entry index out of the list; frees it on the database's list.
    void Remove(std::size_t index);
    void RemoveAll();
    /// Drops user from this list without touching the other side.
    void Unlink(const TPwdBaseUser* user);

    TPwdBase* m_base;
    TPwdBaseUser* m_owner;
    std::uint8_t m_isMembershipList;
    std::vector<TPwdBaseUser*> m_users;  // owned by the database's list
};

}  // namespace qv
