#include "database/PwdDatabase.h"

#include <algorithm>

#include "base/Clock.h"
#include "base/Format.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"

namespace qv {

TPwdBase::TPwdBase() : TPwdFolder(nullptr) {
    {
        TUpdateScope scope(this);
        m_itemType = itFolder;
        // The folder part was built before this object was a database: its children list must know
        // the database.
        m_items = std::make_unique<TPwdItemsList>(this, this, false);
        m_identities.assign(1, TGuid{});
        m_guid = NewGuid();
        m_permissions = std::make_unique<TPwdPermissionsList>(this);
        ResetFields(1);
        m_undoList = std::make_unique<TPwdUndoList>(this);
        m_users = std::make_unique<TPwdBaseUsersList>(this, nullptr);
    }
    ResetUsers();
}

TPwdBase::~TPwdBase() {
    ++m_updateDepth;
    for (TPwdItemsList* view : m_views) view->RegisteredWith = nullptr;
    m_views.clear();
    m_items->DestroyItems();
    m_undoList.reset();
}

std::string TPwdBase::GetName() const {
    return m_displayName.empty() ? m_name : m_displayName;
}

void TPwdBase::SetName(const std::string& name) {
    if (name == m_name) return;
    CheckRights("A");
    TPwdFolder::SetName(name);
}

void TPwdBase::SetModified(bool modified) {
    if (m_updateDepth > 0) return;
    m_modified = modified;
}

void TPwdBase::SetOptions(std::int32_t options) {
    CheckRights("A");
    if (options == m_options) return;
    m_options = options;
    SetModified(true);
}

SecureString TPwdBase::GetPassword() const {
    return UnmaskString(m_password);
}

void TPwdBase::SetPassword(std::string_view password) {
    CheckRights("A");
    m_password = MaskString(password);
}

void TPwdBase::SetDescription(const std::string& text) {
    CheckRights("A");
    m_description = text;
}

void TPwdBase::SetLogonState(const std::string& name, const std::string& rights, std::vector<TGuid> identities,
                             bool firstUser) {
    m_logonName = name;
    m_rights = rights;
    m_identities = std::move(identities);
    if (m_identities.empty()) m_identities.assign(1, TGuid{});
    m_firstUserLoggedOn = firstUser;
}

void TPwdBase::ResetLogon() {
    if (!KeepUserOnReload) m_undoList->Clear();
    m_logonName.clear();
    m_rights.clear();
    ChangeAuthor.clear();
    m_userPassword.clear();
    m_identities.assign(1, TGuid{});
    m_firstUserLoggedOn = true;
}

void TPwdBase::Logon(const TGuid& userGuid) {
    // Another user must not undo what the previous one did.
    if (!KeepUserOnReload && !(userGuid == GetCurrentUserGuid())) m_undoList->Clear();
    TPwdBaseUser* user = m_users->FindByGuid(userGuid);
    if (user == nullptr) {
        CloseForMissingUser();
        return;
    }
    const bool first = m_users->GetUser(0) == user;
    if (!first && !user->Enabled()) throw Exception(Format(res::pwdbase::sUserDisabled, user->Name()));
    m_logonName = user->Name();
    // The groups' letters count as the user's own, so that a member of an administrators' group
    // administers.
    m_rights = user->GetEffectiveRights();
    m_identities.assign(1, userGuid);
    if (user->HasMemberships()) {
        for (const TPwdBaseUser* group : user->GetMemberships())
            if (std::find(m_identities.begin(), m_identities.end(), group->Guid()) == m_identities.end())
                m_identities.push_back(group->Guid());
    }
    m_firstUserLoggedOn = first;
}

void TPwdBase::CloseForMissingUser() {
    TUpdateScope scope(this);
    ResetLogon();
    m_password.clear();
}

SecureString TPwdBase::GetUserPassword() const {
    return UnmaskString(m_userPassword);
}

void TPwdBase::SetUserPassword(std::string_view password) {
    m_userPassword = MaskString(password);
}

void TPwdBase::ResetUsers() {
    {
        TUpdateScope scope(this);
        m_users->Clear();
        auto user = std::make_unique<TPwdBaseUser>();
        user->SetName(res::pwdbase::sDefUser);
        user->SetDescription(res::pwdbase::sDefUserDescription);
        m_users->AddUser(std::move(user));
        ResetLogon();
    }
    m_users->UpdateRootPermissions();
}

void TPwdBase::UpdateRootPermissions() {
    m_users->UpdateRootPermissions();
}

void TPwdBase::AddChange(TPwdItem* item, std::uint8_t action, std::int32_t fieldCode, std::string_view oldValue,
                         std::string_view newValue, const TGuid* subGuid) {
    item->EnsureChangeGroup();
    if (!item->ShouldLogChanges()) return;
    TPwdBaseChangeRec& entry = m_changesLog.Add();
    entry.ChangeGroup = item->ChangeGroup();
    entry.Time = Clock().Now();
    entry.UserGuid = GetCurrentUserGuid();
    entry.UserText = ChangeAuthor;
    entry.Action = action;
    entry.ItemGuid = item->Guid();
    const TPwdFolder* parent = item->GetParentFolder();
    entry.ParentGuid = parent != nullptr ? parent->Guid() : TGuid{};
    entry.FieldCode = fieldCode;
    entry.SetValues(oldValue, newValue);
    if (subGuid != nullptr) entry.SubGuid = *subGuid;
}

void TPwdBase::RegisterView(TPwdItemsList* list) {
    if (std::find(m_views.begin(), m_views.end(), list) == m_views.end()) m_views.push_back(list);
    list->SetIsView(true);
    list->RegisteredWith = this;
}

void TPwdBase::UnregisterView(TPwdItemsList* list) {
    m_views.erase(std::remove(m_views.begin(), m_views.end(), list), m_views.end());
    if (list->RegisteredWith == this) list->RegisteredWith = nullptr;
}

void TPwdBase::NotifyItemAdded(TPwdItem* record) {
    for (TPwdItemsList* view : m_views)
        if (view->TakesNewRecords()) view->Add(record);
}

void TPwdBase::NotifyItemRemoved(TPwdItem* item) {
    for (TPwdItemsList* view : m_views) view->Remove(item);
}

}  // namespace qv
