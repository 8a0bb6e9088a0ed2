#pragma once

// The change log: one entry per changed value, name, icon, attachment, field definition, section
// and move, tied to its item, folder and change group. Entries are appended by TPwdBase::AddChange.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Guid.h"
#include "base/SecureBytes.h"

namespace qv {

class TCryptStream;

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
    /// Both values in one step: one heap block instead of one per setter.
    void SetValues(std::string_view oldText, std::string_view newText);

private:
    friend class TPwdBaseChangesLog;  // reads both values straight into m_values

    /// Stores text masked as the old (asOld) or new value beside the other value's kept bytes.
    void Store(std::string_view text, const std::uint8_t* kept, std::size_t keptLength, bool asOld);

    // The masked old value followed by the masked new one, each masked from its own start: one
    // heap block per entry rather than two, since a log holds up to millions of entries, and a
    // vector rather than a SecureString because it takes exactly the bytes it is given.
    SecureBytes m_values;
    std::uint32_t m_oldLength = 0;
};

/// The database's change log, in the order entries were appended or merged; owns its entries.
class TPwdBaseChangesLog final {
public:
    TPwdBaseChangesLog() = default;
    ~TPwdBaseChangesLog();
    TPwdBaseChangesLog(const TPwdBaseChangesLog&) = delete;
    TPwdBaseChangesLog& operator=(const TPwdBaseChangesLog&) = delete;

    /// A new empty entry at the end. References to entries stay valid until Clear or a read.
    TPwdBaseChangeRec& Add();
    /// A new empty entry placed before index (Count() appends): the merge puts received entries
    /// among the log's own.
    TPwdBaseChangeRec& Insert(int index);
    /// Takes count entries from index out of the log (a merge that failed withdraws the entries of
    /// the group it was replaying); their values are wiped, their memory goes with the log.
    void Remove(int index, int count);
    int Count() const { return static_cast<int>(m_order.size()); }
    TPwdBaseChangeRec& GetEntry(int index) { return *m_order[static_cast<std::size_t>(index)]; }
    const TPwdBaseChangeRec& GetEntry(int index) const { return *m_order[static_cast<std::size_t>(index)]; }
    /// Frees every entry.
    void Clear();

    /// Replaces the log with the one stored in the stream. hasSubGuid: the file's format stores
    /// each entry's sub-item GUID (versions above 22002). A failed read leaves the log empty.
    void ReadFrom(TCryptStream& stream, bool hasSubGuid);
    /// Writes the log in the current format (with sub-item GUIDs).
    void WriteTo(TCryptStream& stream) const;

private:
    // Entries live in blocks of kBlockSize, filled in turn, so that appending costs one heap block
    // per kBlockSize entries and an entry never moves; m_order gives the log order.
    static constexpr std::size_t kBlockSize = 256;
    TPwdBaseChangeRec& NewEntry();
    /// Reads an entry's old and new value into its one block; staging holds the masked old value
    /// until the new one's length is known, and is reused from entry to entry.
    static void ReadValues(TCryptStream& stream, TPwdBaseChangeRec& entry, SecureBytes& staging);

    std::vector<std::unique_ptr<TPwdBaseChangeRec[]>> m_blocks;
    std::size_t m_usedInLastBlock = kBlockSize;
    std::vector<TPwdBaseChangeRec*> m_order;
};

}  // namespace qv
