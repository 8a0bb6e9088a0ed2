#include "database/PwdDatabase.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Format.h"
#include "database/CryptStream.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdFile.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"

namespace qv {

namespace {
std::atomic<std::uint64_t> g_lastInstanceId{0};
}  // namespace

TPwdBase::TPwdBase() : TPwdFolder(nullptr), m_instanceId(++g_lastInstanceId) {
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
        m_cipherList = DefaultCipherList();
    }
    ResetUsers();
}

TPwdBase::~TPwdBase() {
    // The lock file and the held file must be released with the object; nothing can be reported
    // from here.
    try {
        Close();
    } catch (...) {
    }
    ++m_updateDepth;
    const std::vector<TPwdItemsList*> views = std::move(m_views);
    m_views.clear();
    for (TPwdItemsList* view : views) {
        view->RegisteredWith = nullptr;
        view->BaseDestroyed(*this);
    }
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
    if (modified) ++m_changeCount;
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
    // The attachments' containers are keyed with the password: the next save enciphers them anew.
    if (!password.empty() && UnmaskString(m_password).View() != password) m_archive->MarkReencrypt();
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
    const bool first = m_users->FirstUser() == user;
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
    m_logonUserMissing = true;
    Close();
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

TPwdBaseChangeRec* TPwdBase::AddChange(TPwdItem* item, std::uint8_t action, std::int32_t fieldCode,
                                       std::string_view oldValue, std::string_view newValue, const TGuid* subGuid) {
    item->EnsureChangeGroup();
    if (!item->ShouldLogChanges()) return nullptr;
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
    return &entry;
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
    if (m_destroyingAll) return;
    for (TPwdItemsList* view : m_views) view->ItemRemoved(item);
}

void TPwdBase::DestroyAllItems() {
    // One pass over each view instead of one search of every view per item: a view that lists a
    // large folder would otherwise make closing the database quadratic.
    for (TPwdItemsList* view : m_views) {
        std::erase_if(view->m_items, [this](const TPwdItem* item) { return item != nullptr && item->GetBase() == this; });
        view->ItemsDestroyed(*this);
    }
    m_destroyingAll = true;
    try {
        m_items->DestroyItems();
    } catch (...) {
        m_destroyingAll = false;
        throw;
    }
    m_destroyingAll = false;
}

// =============================================================================================
// Content: loading and writing

void TPwdBase::LoadFromStream(TStream& stream) {
    const bool nameShowedError = m_nameShowsError;
    m_nameShowsError = true;
    try {
        bool accepted = false;
        {
            TUpdateScope loading(this);
            DestroyAllItems();
            m_archive->Reset();
            m_masterAppState = 0;
            m_syncAllowed = true;
            m_modified = false;
            NextFieldId = 100;
            if (!KeepUserOnReload) MarkedForClose = false;
            // Every kept value is read again: what an earlier load kept would only pile up.
            m_blockStore.Clear();
            m_settings.clear();
            m_logonUserMissing = false;

            accepted = ReadDatabaseHeader(*this, stream);
            if (accepted) {
                {
                    const SecureString password = GetPassword();
                    TCryptStream container(stream, password, std::string(), true);
                    container.SetBlockStore(&m_blockStore);
                    container.SetUtf8(m_formatVersion > 23000);
                    container.SetFailCells(&m_failTick, &m_failDelay);
                    if (IsOpen()) {
                        // The attachment archive follows the container: its deciphering may run
                        // ahead of the values up to there.
                        container.SetSourceEnd(TPwdFilesArchive::PeekStart(stream));
                        ReadContent(container);
                    } else {
                        container.SetClearAsItGoes();
                        ReadListing(container);
                    }
                    container.Finish();
                }
                LogonAfterLoad();
                m_nameShowsError = false;
                m_fileDamaged = false;
            }
        }
        if (accepted) m_users->UpdateRootPermissions();
    } catch (const std::exception& error) {
        {
            TUpdateScope failed(this);
            DestroyAllItems();
        }
        ResetUsers();
        m_modified = false;
        if (IsOpen()) {
            // A wrong password says nothing about the file: a listed database must not look
            // unreadable after one.
            if (dynamic_cast<const EPwdWrongPassword*>(&error) != nullptr) m_nameShowsError = nameShowedError;
            throw;
        }
        std::string name = m_name.empty() ? ExtractFileName(m_fileName) : m_name;
        if (!nameShowedError) name += " (" + std::string(error.what()) + ")";
        m_name = name;
        return;
    }
    m_modified = false;
}

void TPwdBase::ReadContent(TCryptStream& stream) {
    SetName(stream.ReadString(true));
    // The head has been read with the first value: the file names its own cascade.
    SetCipherList(stream.CipherList());
    SetDescription(stream.ReadString(true));
    m_users->ReadFrom(stream);
    m_logonRequired = stream.ReadBool();
    m_changesLog.ReadFrom(stream, m_formatVersion > 22002);
    ResetFields(0);
    m_fields->ReadFrom(stream);
    m_changeLogging = stream.ReadBool();
    ReservedFlag = stream.ReadByte();
    m_shared = stream.ReadBool();
    ActionLogging = stream.ReadBool();
    ActionLogServer = stream.ReadString();
    StoredText1 = stream.ReadString();
    StoredText2 = stream.ReadString();
    m_icons.ReadFrom(stream);
    BackupFolder = stream.ReadString();
    StoredValue = stream.ReadInt32();
    IdleTimeout = stream.ReadInt32();
    m_options = stream.ReadInt32();
    BlockIndex = 0;
    if (m_headerWordA > 230) {
        stream.BeginReadBlock();
        if (HasVersion(40000)) SetSettingsText(stream.ReadString());
        stream.EndReadBlock(BlockIndex);
    }
    // The header's GUID is the database's; the root part has none of its own.
    ReadFolderTail(stream);
}

// A database listed without its password shows its name and description, the first values of
// the clear part. The clear part goes on with the shape of the item tree (counts, item types, the
// records' expiry dates), but a tree whose every other value reads as zero is of no use to
// anyone, and reading it cost the listing as much as the records are many: the listing stops
// after the description. Damage behind it is found by the open with the password, as damage of
// the enciphered part always was. The values of the enciphered part are left as a read of them
// without the key gives them: zero, empty, no items.
void TPwdBase::ReadListing(TCryptStream& stream) {
    const std::string name = stream.ReadString(true);
    const std::string description = stream.ReadString(true);
    SetName(name);
    SetCipherList(stream.CipherList());
    SetDescription(description);
    m_users->Clear();
    m_logonRequired = false;
    m_changesLog.Clear();
    ResetFields(0);
    m_changeLogging = false;
    ReservedFlag = 0;
    m_shared = false;
    ActionLogging = false;
    ActionLogServer.clear();
    StoredText1.clear();
    StoredText2.clear();
    m_icons.Clear();
    BackupFolder.clear();
    StoredValue = 0;
    IdleTimeout = 0;
    m_options = 0;
    BlockIndex = 0;
    m_storedSortFieldId = -1;
    m_storedDescending = 0;
    FolderBlockIndex = 0;
}

void TPwdBase::LogonAfterLoad() {
    if (m_users->Count() == 0) {
        ResetUsers();
        return;
    }
    if (!KeepUserOnReload) {
        // Not simply the first entry: a file may hold the null-GUID user behind its groups.
        Logon(m_users->FirstUser()->Guid());
        return;
    }
    const TGuid current = GetCurrentUserGuid();
    const TPwdBaseUser* user = m_users->FindByGuid(current);
    // An operating-system account keeps the log-on it had; anyone else is checked again, and a
    // vanished user closes the database.
    if (user == nullptr || (user->Kind() != ukSystemAccount && user->Kind() != ukExternalAccount)) Logon(current);
}

void TPwdBase::WriteToStream(TStream& stream) {
    if (m_password.empty()) throw Exception(res::pwdbase::sEmptyPassword);
    WriteDatabaseHeader(*this, stream);
    const SecureString password = GetPassword();
    TCryptStream container(stream, password, m_cipherList, true);
    container.SetBlockStore(&m_blockStore);
    container.SetUtf8(m_formatVersion > 23000);
    WriteContent(container);
    container.Finish();
}

void TPwdBase::WriteContent(TCryptStream& stream) {
    stream.WriteString(GetName(), true);
    stream.WriteString(m_description, true);
    m_users->WriteTo(stream);
    stream.WriteBool(m_logonRequired);
    m_changesLog.WriteTo(stream);
    m_fields->WriteTo(stream);
    stream.WriteBool(m_changeLogging);
    stream.WriteByte(ReservedFlag);
    stream.WriteBool(m_shared);
    stream.WriteBool(ActionLogging);
    stream.WriteString(ActionLogServer);
    stream.WriteString(StoredText1);
    stream.WriteString(StoredText2);
    m_icons.WriteTo(stream);
    stream.WriteString(BackupFolder);
    stream.WriteInt32(StoredValue);
    stream.WriteInt32(IdleTimeout);
    stream.WriteInt32(m_options);
    if (m_headerWordA > 230) {
        stream.BeginWriteBlock();
        if (HasVersion(40000)) stream.WriteString(SettingsText());
        stream.EndWriteBlock(BlockIndex);
    }
    WriteFolderTail(stream);
    // Readers never look at this byte; files of an empty database have always carried it.
    if (m_items->Count() == 0) stream.WriteByte(0);
}

// =============================================================================================
// Opening, closing and reloading

void TPwdBase::Close() {
    {
        TUpdateScope closing(this);
        ResetLogon();
        m_password.clear();
        m_savedPassword.clear();
        m_hasSavedCopy = false;
        DestroyAllItems();
        // The log holds record values, old passwords among them: it goes with the rest of the
        // content, or a later save of this object would carry them into another file.
        m_changesLog.Clear();
        m_archive->Reset();
        CloseFile();
        Unlock(true);
        m_icons.Clear();
        m_settings.clear();
        m_blockStore.Clear();
        m_masterAppState = 0;
        m_syncAllowed = true;
        MarkedForClose = false;
    }
    m_modified = false;
}

void TPwdBase::OpenWithPassword(std::string_view password) {
    m_password = MaskString(password);
    try {
        Open();
    } catch (...) {
        Close();
        throw;
    }
    m_savedPassword = m_password;
    m_savedCipherList = m_cipherList;
    m_hasSavedCopy = true;
}

void TPwdBase::Reload() {
    const SecureString password = GetPassword();
    KeepUserOnReload = true;
    try {
        OpenWithPassword(password.View());
    } catch (...) {
        KeepUserOnReload = false;
        throw;
    }
    KeepUserOnReload = false;
    // The log-on closed the database: returning normally would look like a successful reload.
    if (m_logonUserMissing) throw Exception(res::pwdbase::sLogonUserMissing);
}

void TPwdBase::ReloadFrom(const std::string& fileName) {
    const SecureString password = GetPassword();
    const std::string ownName = m_fileName;
    std::unique_ptr<TFileStream> ownStream = std::move(m_fileStream);
    const auto restore = [&] {
        CloseFile();
        KeepUserOnReload = false;
        m_fileName = ownName;
        m_fileStream = std::move(ownStream);
    };
    KeepUserOnReload = true;
    m_fileName = fileName;
    try {
        OpenWithPassword(password.View());
        CloseFile();
        // The offsets point into the other file: each container is copied out of it so that the
        // next save writes them into the own file.
        for (int i = 0; i < m_archive->Count(); ++i) m_archive->GetItem(i)->ExtractToTempFile();
        m_archive->MarkChanged(true);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    if (m_logonUserMissing) throw Exception(res::pwdbase::sLogonUserMissing);
}

// =============================================================================================
// Cipher list, saved copies, rights and synchronisation state

void TPwdBase::SetCipherList(const std::string& ids) {
    CheckRights("A");
    if (ids == m_cipherList) return;
    m_cipherList = ids;
    m_archive->MarkReencrypt();
}

SecureString TPwdBase::GetSavedPassword() {
    if (m_savedPassword.empty()) m_savedPassword = m_password;
    return UnmaskString(m_savedPassword);
}

std::string TPwdBase::GetSavedCipherList() {
    if (m_savedCipherList.empty()) m_savedCipherList = m_cipherList;
    return m_savedCipherList;
}

namespace {

bool AnyEditableBelow(const TPwdFolder& folder) {
    for (const TPwdItem* item : folder.GetItems()) {
        if (item->Permissions() != nullptr && item->HasRights("IUD", false)) return true;
        if (item->IsFolder() && AnyEditableBelow(static_cast<const TPwdFolder&>(*item))) return true;
    }
    return false;
}

}  // namespace

bool TPwdBase::CanEdit() {
    if (m_readOnly) return false;
    return HasRights("IUD", false) || AnyEditableBelow(*this);
}

bool TPwdBase::CanSynchronize() const {
    return IsOpen() && m_syncAllowed && !(m_logonRequired && m_firstUserLoggedOn);
}

namespace {

constexpr char kMasterAppId[] = "MasterAppId";
constexpr char kForceMaster[] = "force";

}  // namespace

int TPwdBase::GetMasterAppState() {
    if (m_masterAppState == 0) {
        m_masterAppState = 1;
        if (!PwdAppId.empty()) {
            const std::string master = GetSetting(kMasterAppId);
            if (master == PwdAppId)
                m_masterAppState = 2;
            else if (master == kForceMaster)
                m_masterAppState = 3;
        }
    }
    return m_masterAppState;
}

void TPwdBase::SetMasterAppState(int state) {
    if (state == m_masterAppState) return;
    // Writing the setting forgets the state, so the state is stored after it.
    if (state == 2) SetSetting(kMasterAppId, PwdAppId);
    if (state == 3) SetSetting(kMasterAppId, kForceMaster);
    m_masterAppState = state;
    if (state == 2 || state == 3) SetModified(true);
}

// =============================================================================================
// Settings

namespace {

std::string_view SettingName(std::string_view line) {
    const std::size_t equals = line.find('=');
    return equals == std::string_view::npos ? line : line.substr(0, equals);
}

}  // namespace

std::string TPwdBase::GetSetting(std::string_view name) const {
    for (const std::string& line : m_settings) {
        const std::string_view key = SettingName(line);
        if (key.size() < line.size() && CompareTextNoCase(key, name) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

void TPwdBase::SetSetting(std::string_view name, std::string_view value) {
    const auto found = std::find_if(m_settings.begin(), m_settings.end(), [&](const std::string& line) {
        const std::string_view key = SettingName(line);
        return key.size() < line.size() && CompareTextNoCase(key, name) == 0;
    });
    // An empty value removes the line, as a name=value list has always done.
    if (value.empty()) {
        if (found != m_settings.end()) m_settings.erase(found);
    } else {
        std::string line = std::string(name) + "=" + std::string(value);
        if (found != m_settings.end())
            *found = std::move(line);
        else
            m_settings.push_back(std::move(line));
    }
    m_masterAppState = 0;
}

void TPwdBase::SetSettingsText(std::string_view text) {
    m_settings.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        m_settings.emplace_back(text.substr(start, end - start));
        if (end < text.size() && text[end] == '\r') ++end;
        if (end < text.size() && text[end] == '\n') ++end;
        start = end;
    }
    m_masterAppState = 0;
}

std::string TPwdBase::SettingsText() const {
    std::string text;
    for (const std::string& line : m_settings) text += line + "\n";
    const auto blank = [](char c) { return static_cast<unsigned char>(c) < 33; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// =============================================================================================
// Progress

void TPwdBase::BeginProgress(std::int64_t maxKb, const std::string& caption) {
    if (m_progressMax == 0) m_lastReport = Clock().TickCount();
    m_progressMax = maxKb;
    m_progressDone = 0;
    m_pendingCaption = caption;
    m_captionPending = true;
    ProgressText.clear();
}

void TPwdBase::AddProgress(std::int64_t bytes) {
    m_progressDone += bytes;
    ReportProgress(std::min(m_progressDone / 1024, m_progressMax));
}

void TPwdBase::ReportProgress(std::int64_t positionKb) {
    if (m_progressMax == 0 || !OnProgress) return;
    const std::uint32_t now = Clock().TickCount();
    // Short operations show nothing: the caption waits three seconds, positions then follow at
    // most ten times a second.
    const std::uint32_t interval = m_captionPending ? 3000 : 100;
    if (now - m_lastReport < interval) return;
    m_lastReport = now;
    try {
        if (m_captionPending) {
            m_captionPending = false;
            const std::string caption = std::move(m_pendingCaption);
            m_pendingCaption.clear();
            OnProgress(0, caption, 0);
        }
        OnProgress(std::min(positionKb, m_progressMax), ProgressText, 1);
    } catch (...) {
        EndProgress();
        throw;
    }
}

void TPwdBase::EndProgress() {
    m_progressMax = 0;
    m_captionPending = false;
    m_pendingCaption.clear();
    if (OnProgress) OnProgress(0, std::string(), 2);
}

}  // namespace qv
