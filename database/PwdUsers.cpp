#include "database/PwdUsers.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/Format.h"
#include "database/PwdDatabase.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

namespace {

struct TGuidLess {
    bool operator()(const TGuid& a, const TGuid& b) const { return CompareGuids(a, b) < 0; }
};

/// Compares every byte whatever the first difference, so a check takes as long for a near miss
/// as for a wild guess.
bool SameBytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

constexpr std::string_view kUtf8DigestPrefix("\0\0\0\0", 4);

/// Enters a user and a group in each other's memberships, without rights checks.
void Link(TPwdBaseUser& a, TPwdBaseUser& b) {
    a.GetMemberships().AddUser(b, true);
    b.GetMemberships().AddUser(a, true);
}

}  // namespace

// =============================================================================================
// TPwdBaseUser

TPwdBaseUser::TPwdBaseUser() = default;

TPwdBaseUser::~TPwdBaseUser() {
    // Whoever still names this entry must not keep a pointer to it.
    if (m_memberships == nullptr) return;
    for (TPwdBaseUser* other : *m_memberships) {
        if (other->m_memberships != nullptr) other->m_memberships->Unlink(this);
        other->m_effectiveRights.clear();
    }
}

void TPwdBaseUser::CheckChange() const {
    if (m_list != nullptr) m_list->CheckChange();
}

void TPwdBaseUser::RightsChanged() {
    m_effectiveRights.clear();
    if (m_memberships != nullptr)
        for (TPwdBaseUser* other : *m_memberships) other->m_effectiveRights.clear();
}

void TPwdBaseUser::RebuildRootPermissions() {
    if (m_list != nullptr) m_list->UpdateRootPermissions();
}

void TPwdBaseUser::SetKind(std::uint8_t kind) {
    if (kind == m_kind) return;
    CheckChange();
    RightsChanged();
    const bool wasGroup = IsGroup();
    m_kind = kind;
    // A group's list holds its members, a user's its groups: neither reads right as the other.
    if (wasGroup != IsGroup() && m_memberships != nullptr) {
        for (TPwdBaseUser* other : *m_memberships)
            if (other->m_memberships != nullptr) other->m_memberships->Unlink(this);
        m_memberships->m_users.clear();
    }
}

void TPwdBaseUser::SetName(const std::string& name) {
    CheckChange();
    m_name = name;
}

void TPwdBaseUser::SetDescription(const std::string& text) {
    CheckChange();
    m_description = text;
}

void TPwdBaseUser::SetAccount(const std::string& account) {
    CheckChange();
    m_account = account;
}

void TPwdBaseUser::SetRights(const std::string& rights) {
    if (rights == m_rights) return;
    CheckChange();
    m_rights = rights;
    RightsChanged();
    RebuildRootPermissions();
}

void TPwdBaseUser::SetGuid(const TGuid& guid) {
    if (guid == m_guid) return;
    CheckChange();
    if (m_list != nullptr) m_list->CheckGuidFree(guid);
    m_guid = guid;
    RebuildRootPermissions();
}

void TPwdBaseUser::SetEnabled(bool enabled) {
    CheckChange();
    m_enabled = enabled ? 1 : 0;
}

SecureString TPwdBaseUser::GetPasswordDigest() const {
    return UnmaskString(m_passwordDigest);
}

void TPwdBaseUser::SetPasswordDigest(std::string_view digest) {
    CheckChange();
    m_passwordDigest = MaskString(digest);
}

bool TPwdBaseUser::CheckPassword(std::string_view password) const {
    const SecureString stored = GetPasswordDigest();
    std::string_view expected = stored.View();
    SecureString computed;
    if (expected.substr(0, kUtf8DigestPrefix.size()) == kUtf8DigestPrefix) {
        expected.remove_prefix(kUtf8DigestPrefix.size());
        computed = Sha1Digest(password);
    } else {
        std::string converted = Utf8ToStoredText(password, false);
        computed = Sha1Digest(converted);
        SecureWipe(converted.data(), converted.size());
    }
    return SameBytes(computed.View(), expected);
}

TPwdBaseUsersList& TPwdBaseUser::GetMemberships() {
    if (m_memberships == nullptr) m_memberships = std::make_unique<TPwdBaseUsersList>(nullptr, this);
    return *m_memberships;
}

bool TPwdBaseUser::HasMemberships() const {
    // This program has no switch that disables groups: they always count.
    return !IsGroup() && m_memberships != nullptr && m_memberships->Count() > 0;
}

const std::string& TPwdBaseUser::GetEffectiveRights() {
    if (m_effectiveRights.empty()) {
        std::string rights = MergeRights("-", m_rights);
        if (HasMemberships())
            for (const TPwdBaseUser* group : *m_memberships) rights = MergeRights(rights, group->m_rights);
        m_effectiveRights = std::move(rights);
    }
    return m_effectiveRights;
}

// =============================================================================================
// TPwdBaseUsersList

TPwdBaseUsersList::TPwdBaseUsersList(TPwdBase* base, TPwdBaseUser* owner)
    : m_base(base), m_owner(owner), m_isMembershipList(owner != nullptr ? 1 : 0) {}

TPwdBaseUsersList::~TPwdBaseUsersList() {
    if (!IsMembershipList()) RemoveAll();
}

TPwdBase* TPwdBaseUsersList::Base() const {
    if (m_owner == nullptr) return m_base;
    return m_owner->List() != nullptr ? m_owner->List()->Base() : nullptr;
}

void TPwdBaseUsersList::CheckChange() const {
    // A membership is a change of the database's users list as much as a new user is.
    const TPwdBaseUsersList* users = m_owner == nullptr ? this : m_owner->List();
    if (users == nullptr || users->Count() <= 1) return;
    if (TPwdBase* base = users->Base()) base->CheckRights("A");
}

TPwdBaseUser* TPwdBaseUsersList::GetUser(int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    return m_users[static_cast<std::size_t>(index)];
}

TPwdBaseUser* TPwdBaseUsersList::FindByGuid(const TGuid& guid) const {
    for (TPwdBaseUser* user : m_users)
        if (user->Guid() == guid) return user;
    return nullptr;
}

TPwdBaseUser* TPwdBaseUsersList::FindByName(std::string_view name) const {
    for (TPwdBaseUser* user : m_users)
        if (CompareTextNoCase(user->Name(), name) == 0) return user;
    return nullptr;
}

TPwdBaseUser* TPwdBaseUsersList::FirstUser() const {
    // The stored order puts the null-GUID user first, but older files of this program stored one
    // that belongs to groups after them: it is still the one meant.
    if (TPwdBaseUser* user = FindByGuid(TGuid{})) return user;
    return GetUser(0);
}

void TPwdBaseUsersList::CheckGuidFree(const TGuid& guid) const {
    // Log-on, permission entries and memberships find an entry by its GUID: a second entry with
    // one would be out of their reach. A user made without a GUID has the null one, like the
    // default user.
    if (const TPwdBaseUser* other = FindByGuid(guid))
        throw Exception(Format(res::pwdbase::sUserGuidInUse, other->Name()));
}

int TPwdBaseUsersList::IndexOf(const TPwdBaseUser* user) const {
    const auto at = std::find(m_users.begin(), m_users.end(), user);
    return at == m_users.end() ? -1 : static_cast<int>(at - m_users.begin());
}

TPwdBaseUser& TPwdBaseUsersList::AddUser(std::unique_ptr<TPwdBaseUser> user) {
    if (IsMembershipList() || user == nullptr) throw std::logic_error("AddUser: only the database's list owns users");
    CheckChange();
    CheckGuidFree(user->Guid());
    user->m_list = this;
    m_users.push_back(user.release());
    UpdateRootPermissions();
    return *m_users.back();
}

void TPwdBaseUsersList::AddUser(TPwdBaseUser& user, bool mirror) {
    if (!IsMembershipList()) throw std::logic_error("AddUser: the database's list takes new users only");
    if (IndexOf(&user) >= 0) return;
    if (!mirror) {
        CheckChange();
        // A group's list holds its members and a user's its groups: two users, or two groups,
        // would each read the other in the wrong sense, and a file could not hold them.
        if (user.IsGroup() == m_owner->IsGroup()) {
            const TPwdBaseUser& group = m_owner->IsGroup() ? *m_owner : user;
            const TPwdBaseUser& member = m_owner->IsGroup() ? user : *m_owner;
            throw Exception(Format(res::pwdbase::sMemberNotOfGroup, member.Name(), group.Name()));
        }
        Link(*m_owner, user);
        return;
    }
    m_users.push_back(&user);
    m_owner->m_effectiveRights.clear();
}

void TPwdBaseUsersList::Unlink(const TPwdBaseUser* user) {
    m_users.erase(std::remove(m_users.begin(), m_users.end(), user), m_users.end());
    if (m_owner != nullptr) m_owner->m_effectiveRights.clear();
}

void TPwdBaseUsersList::Remove(std::size_t index) {
    TPwdBaseUser* user = m_users[index];
    m_users.erase(m_users.begin() + static_cast<std::ptrdiff_t>(index));
    if (IsMembershipList()) {
        if (user->m_memberships != nullptr) user->m_memberships->Unlink(m_owner);
        user->m_effectiveRights.clear();
        m_owner->m_effectiveRights.clear();
        return;
    }
    // Every membership that names the user goes with it (its destructor unlinks them).
    user->m_list = nullptr;
    delete user;
}

void TPwdBaseUsersList::DeleteUser(int index) {
    if (index < 0 || index >= Count()) throw Exception(Format(res::pwdbase::sListIndexOutOfBounds, index));
    CheckChange();
    Remove(static_cast<std::size_t>(index));
    UpdateRootPermissions();
}

void TPwdBaseUsersList::Clear() {
    CheckChange();
    if (IsMembershipList()) {
        while (!m_users.empty()) Remove(m_users.size() - 1);
        return;
    }
    RemoveAll();
    UpdateRootPermissions();
}

void TPwdBaseUsersList::RemoveAll() {
    // Every user goes: the memberships between them need no unlinking, one by one.
    for (TPwdBaseUser* user : m_users)
        if (user->m_memberships != nullptr) user->m_memberships->m_users.clear();
    std::vector<TPwdBaseUser*> users;
    users.swap(m_users);
    for (TPwdBaseUser* user : users) delete user;
}

void TPwdBaseUsersList::UpdateRootPermissions() {
    if (IsMembershipList() || m_base == nullptr || m_base->UpdateDepth() > 0) return;
    TPwdPermissionsList* root = m_base->Permissions();
    if (root == nullptr) return;
    TPwdBase::TUpdateScope scope(m_base);
    root->Clear();
    for (const TPwdBaseUser* user : m_users) root->Add(user->Guid(), user->Rights(), std::string());
}

void TPwdBaseUsersList::Sort() {
    // The user with the null GUID leads: a load logs the first user on. Groups go before the
    // users that name them, so that a reader meets every group before its first member; only the
    // null-GUID user's memberships name groups stored after it, and a reader drops them.
    auto rank = [](const TPwdBaseUser* user) {
        if (IsNullGuid(user->Guid())) return 0;
        return user->IsGroup() ? 1 : 2;
    };
    std::stable_sort(m_users.begin(), m_users.end(), [&](const TPwdBaseUser* a, const TPwdBaseUser* b) {
        const int ra = rank(a);
        const int rb = rank(b);
        if (ra != rb) return ra < rb;
        return CompareTextNoCase(a->Name(), b->Name()) < 0;
    });
}

void TPwdBaseUsersList::WriteTo(TCryptStream& stream) {
    Sort();
    stream.WriteInt32(Count());
    for (TPwdBaseUser* user : m_users) {
        detail::WriteGuid(stream, user->m_guid);
        stream.WriteString(user->m_name);
        stream.WriteBytes(user->GetPasswordDigest().View());
        stream.WriteString(user->m_rights);
        stream.WriteString(user->m_description);
        stream.WriteByte(user->m_kind);
        stream.WriteString(user->m_account);
        stream.WriteByte(user->m_enabled);
        if (user->HasMemberships()) {
            stream.WriteInt32(user->m_memberships->Count());
            for (const TPwdBaseUser* group : *user->m_memberships) detail::WriteGuid(stream, group->m_guid);
        } else {
            stream.WriteInt32(0);
        }
        detail::WriteBlockEnd(stream, user->BlockIndex);
    }
    detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdBaseUsersList::ReadFrom(TCryptStream& stream) {
    if (IsMembershipList()) throw std::logic_error("ReadFrom: memberships are read with their users");
    TPwdBase* base = Base();
    const bool blockEnds = base == nullptr || base->HasVersion(40001);
    RemoveAll();
    BlockIndex = 0;
    std::map<TGuid, TPwdBaseUser*, TGuidLess> read;
    const std::int32_t count = detail::ReadCount(stream);
    for (std::int32_t i = 0; i < count; ++i) {
        auto user = std::make_unique<TPwdBaseUser>();
        // Two entries with one GUID are both kept: whatever names that GUID finds the first of
        // them, here as with FindByGuid.
        user->m_guid = detail::ReadGuid(stream);
        user->m_name = stream.ReadString();
        std::string digest = stream.ReadBytes();
        user->m_passwordDigest = MaskString(digest);
        SecureWipe(digest.data(), digest.size());
        user->m_rights = stream.ReadString();
        user->m_description = stream.ReadString();
        user->m_kind = stream.ReadByte();
        user->m_account = stream.ReadString();
        user->m_enabled = stream.ReadByte();

        // A membership that names no entry read so far is dropped, not guessed at: the null-GUID
        // user leads the list, so its groups are stored after it. A user in a user cannot be kept
        // in either sense and is damage; a group's own memberships are not kept at all.
        std::vector<TPwdBaseUser*> groups;
        const std::int32_t memberships = detail::ReadCount(stream);
        for (std::int32_t j = 0; j < memberships; ++j) {
            const auto found = read.find(detail::ReadGuid(stream));
            if (found == read.end() || user->IsGroup()) continue;
            if (!found->second->IsGroup()) throw Exception(res::pwdbase::sDataDamaged);
            groups.push_back(found->second);
        }
        detail::ReadBlockEnd(stream, user->BlockIndex, blockEnds);

        TPwdBaseUser* added = user.release();
        added->m_list = this;
        m_users.push_back(added);
        read.emplace(added->m_guid, added);
        // Linking skips a group named twice.
        for (TPwdBaseUser* group : groups) Link(*added, *group);
    }
    detail::ReadBlockEnd(stream, BlockIndex, blockEnds);

    // Someone must be able to administer the database: the user a load logs on.
    const bool hasAdmin = std::any_of(m_users.begin(), m_users.end(), [](const TPwdBaseUser* user) {
        return user->m_rights.empty() || user->m_rights.find('A') != std::string::npos;
    });
    if (TPwdBaseUser* first = FirstUser(); !hasAdmin && first != nullptr) {
        first->m_rights.clear();
        first->RightsChanged();
    }
    UpdateRootPermissions();
}

}  // namespace qv
