#pragma once

// Per-item rights entries. The rights decision itself is TPwdItem::HasRights.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Guid.h"

namespace qv {

class TCryptStream;
class TPwdBase;
class TPwdPermissionsList;

/// One rights entry of an item: the letters allowed and denied to a user or group.
class TPwdPermission final {
public:
    explicit TPwdPermission(TPwdPermissionsList* list) : m_list(list) {}
    TPwdPermissionsList* List() const { return m_list; }

    std::string Denied;
    std::string Allowed;
    TGuid UserGuid{};
    std::int32_t BlockIndex = 0;

private:
    TPwdPermissionsList* m_list;
};

/// An item's own rights entries; every change requires right A on the owning database.
class TPwdPermissionsList final {
public:
    explicit TPwdPermissionsList(TPwdBase* owner) : m_owner(owner) {}

    TPwdBase* Owner() const { return m_owner; }
    int Count() const { return static_cast<int>(m_entries.size()); }
    TPwdPermission& GetEntry(int index) const { return *m_entries[static_cast<std::size_t>(index)]; }

    TPwdPermission& Add(const TGuid& userGuid, const std::string& allowed, const std::string& denied);
    void Assign(const TPwdPermissionsList& source);
    void Clear();

    void WriteTo(TCryptStream& stream) const;
    /// Empties the list and reads it (no rights test: the database is loading).
    void ReadFrom(TCryptStream& stream);

    std::int32_t BlockIndex = 0;

private:
    void CheckAdmin() const;

    TPwdBase* m_owner;
    std::vector<std::unique_ptr<TPwdPermission>> m_entries;
};

/// What a folder's delete entry in the change log records of its rights, so that a merge that
/// has to make the folder again from the log alone can give them back: "rights:" and, for each
/// own entry, its user's GUID, "=", the letters allowed, "/" and those denied, joined by ";".
/// An item without rights of its own gives "rights:" alone; entries whose letters the form
/// cannot carry give the empty text (nothing recorded).
std::string RightsLogText(const TPwdPermissionsList* own);
/// Reads a text RightsLogText made into list (which it empties first); false, and list as it
/// was, when text is not one.
bool ReadRightsLogText(std::string_view text, TPwdPermissionsList& list);

}  // namespace qv
