#pragma once

// The change log: one entry per changed value, name, icon, attachment, field definition, section
// and move, tied to its item, folder and change group. Entries are appended by TPwdBase::AddChange.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Guid.h"
#include "base/SecureBytes.h"

namespace qv {

/// Actions of change-log entries and undo snapshots.
enum : std::uint8_t { caInsert = 0, caUpdate = 1, caDelete = 2 };

/// Field codes below 0; 0 and above are field ids.
enum : std::int32_t {
    fcFolderName = -1,
    fcIcon = -2,
    fcAttachment = -3,
    fcFieldDefinition = -4,
    fcSection = -5,
    fcMove = -6,
};

/// One change. The old and new values are kept masked.
class TPwdBaseChangeRec final {
public:
    std::int32_t FieldCode = 0;
    bool Received = false;
    std::string UserText;
    TDateTime Time = 0;
    TGuid ParentGuid{};
    TGuid UserGuid{};
    TGuid ItemGuid{};
    std::uint8_t Action = caInsert;
    TGuid ChangeGroup{};
    std::string ReservedText2;
    std::string ReservedText1;
    TGuid SubGuid{};

    SecureString GetOldValue() const;
    SecureString GetNewValue() const;
    void SetOldValue(std::string_view text);
    void SetNewValue(std::string_view text);

private:
    SecureString m_oldValue;  // masked
    SecureString m_newValue;  // masked
};

/// The database's change log, in the order entries were appended or merged; owns its entries.
class TPwdBaseChangesLog final {
public:
    TPwdBaseChangeRec& Add();
    int Count() const { return static_cast<int>(m_entries.size()); }
    TPwdBaseChangeRec& GetEntry(int index) { return *m_entries[static_cast<std::size_t>(index)]; }
    const TPwdBaseChangeRec& GetEntry(int index) const { return *m_entries[static_cast<std::size_t>(index)]; }
    void Clear() { m_entries.clear(); }

private:
    std::vector<std::unique_ptr<TPwdBaseChangeRec>> m_entries;
};

}  // namespace qv
