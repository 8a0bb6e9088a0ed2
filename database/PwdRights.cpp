#include "database/PwdRights.h"

#include "database/PwdDatabase.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

void TPwdPermissionsList::CheckAdmin() const {
    if (m_owner != nullptr) m_owner->CheckRights("A");
}

TPwdPermission& TPwdPermissionsList::Add(const TGuid& userGuid, const std::string& allowed, const std::string& denied) {
    CheckAdmin();
    auto entry = std::make_unique<TPwdPermission>(this);
    entry->UserGuid = userGuid;
    entry->Allowed = allowed;
    entry->Denied = denied;
    m_entries.push_back(std::move(entry));
    return *m_entries.back();
}

void TPwdPermissionsList::Assign(const TPwdPermissionsList& source) {
    CheckAdmin();
    if (&source == this) return;
    m_entries.clear();
    for (const auto& from : source.m_entries) {
        auto entry = std::make_unique<TPwdPermission>(this);
        entry->UserGuid = from->UserGuid;
        entry->Allowed = from->Allowed;
        entry->Denied = from->Denied;
        m_entries.push_back(std::move(entry));
    }
}

void TPwdPermissionsList::Clear() {
    CheckAdmin();
    m_entries.clear();
}

void TPwdPermissionsList::WriteTo(TCryptStream& stream) const {
    stream.WriteInt32(Count());
    for (const auto& entry : m_entries) {
        detail::WriteGuid(stream, entry->UserGuid);
        stream.WriteString(entry->Allowed);
        stream.WriteString(entry->Denied);
        detail::WriteBlockEnd(stream, entry->BlockIndex);
    }
    detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdPermissionsList::ReadFrom(TCryptStream& stream) {
    const bool blockEnds = m_owner == nullptr || m_owner->HasVersion(40001);
    m_entries.clear();
    const std::int32_t count = detail::ReadCount(stream);
    for (std::int32_t i = 0; i < count; ++i) {
        auto entry = std::make_unique<TPwdPermission>(this);
        entry->UserGuid = detail::ReadGuid(stream);
        entry->Allowed = stream.ReadString();
        entry->Denied = stream.ReadString();
        detail::ReadBlockEnd(stream, entry->BlockIndex, blockEnds);
        m_entries.push_back(std::move(entry));
    }
    detail::ReadBlockEnd(stream, BlockIndex, blockEnds);
}

}  // namespace qv
