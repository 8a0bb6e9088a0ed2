#include "database/PwdDatabase.h"

#include <algorithm>

#include "base/Clock.h"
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
    }
    UpdateRootPermissions();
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
    m_undoList->Clear();
    m_logonName.clear();
    m_rights.clear();
    ChangeAuthor.clear();
    m_identities.assign(1, TGuid{});
    m_firstUserLoggedOn = true;
}

void TPwdBase::UpdateRootPermissions() {
    if (m_updateDepth > 0) return;
    TUpdateScope scope(this);
    m_permissions->Clear();
    // The default user: the null GUID with empty (all) rights.
    m_permissions->Add(TGuid{}, std::string(), std::string());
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
    entry.SetOldValue(oldValue);
    entry.SetNewValue(newValue);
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
