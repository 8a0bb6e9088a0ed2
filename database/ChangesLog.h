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

/// A text of a log entry that is nearly always empty (the author, the reserved texts): one pointer
/// in the entry, and a heap block only while it holds something, since a log holds up to millions
/// of entries and a std::string would give each of them room for three.
class TLogText final {
public:
    TLogText() = default;
    TLogText(const TLogText& other) { Assign(other.View()); }
    TLogText(TLogText&&) noexcept = default;
    TLogText& operator=(const TLogText& other);
    TLogText& operator=(TLogText&&) noexcept = default;
    TLogText& operator=(std::string_view text);

    std::string_view View() const;
    operator std::string_view() const { return View(); }
    std::size_t size() const { return View().size(); }
    bool empty() const { return !m_block; }
    friend bool operator==(const TLogText& text, std::string_view other) { return text.View() == other; }

private:
    void Assign(std::string_view text);

    // The length (4 bytes, as stored), then the bytes; null for the empty text.
    std::unique_ptr<char[]> m_block;
};

/// One change. The old and new values are kept masked.
class TPwdBaseChangeRec final {
public:
    TPwdBaseChangeRec() = default;
    TPwdBaseChangeRec(const TPwdBaseChangeRec& other);
    TPwdBaseChangeRec(TPwdBaseChangeRec&&) noexcept = default;
    TPwdBaseChangeRec& operator=(const TPwdBaseChangeRec& other);
    TPwdBaseChangeRec& operator=(TPwdBaseChangeRec&&) noexcept = default;

    // Largest first, so that no room is lost between them: a log holds up to millions of entries.
    TLogText UserText;
    TLogText ReservedText2;
    TLogText ReservedText1;
    TDateTime Time = 0;
    TGuid ParentGuid{};
    TGuid UserGuid{};
    TGuid ItemGuid{};
    TGuid ChangeGroup{};
    TGuid SubGuid{};
    std::int32_t FieldCode = 0;
    std::uint8_t Action = caInsert;
    bool Received = false;

    SecureString GetOldValue() const;
    SecureString GetNewValue() const;
    void SetOldValue(std::string_view text);
    void SetNewValue(std::string_view text);
    /// Both values in one step: one heap block instead of one per setter.
    void SetValues(std::string_view oldText, std::string_view newText);

private:
    friend class TPwdBaseChangesLog;  // reads both values straight into their block

    /// Wipes a block of values before it goes back to the heap.
    struct TWipeValues {
        void operator()(std::uint8_t* block) const;
    };
    using TValues = std::unique_ptr<std::uint8_t[], TWipeValues>;

    /// A block for values of these lengths, its bytes still to be filled.
    static TValues NewValues(std::size_t oldLength, std::size_t newLength);
    std::size_t OldLength() const;
    std::size_t NewLength() const;
    /// The masked old value; the new one follows it.
    const std::uint8_t* OldBytes() const;
    /// Stores text masked as the old (asOld) or new value beside the other value's kept bytes.
    void Store(std::string_view text, const std::uint8_t* kept, std::size_t keptLength, bool asOld);

    // The lengths of the old and the new value (4 bytes each), then the masked old value and the
    // masked new one, each masked from its own start: one heap block per entry rather than two,
    // and none while both values are empty. A bare pointer rather than a vector, whose size and
    // capacity a log of millions of entries would carry in each.
    TValues m_values;
};

/// The database's change log, in the order entries were appended or merged; owns its entries.
class TPwdBaseChangesLog final {
public:
    TPwdBaseChangesLog();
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
    // Entries live in blocks, filled in turn, so that an entry never moves and appending costs
    // one heap block per kBlockSize entries. A read starts with a block of kFirstReadBlock entries
    // and makes each further one as large as the entries read so far: memory follows the entries
    // that are there, never a stored count, and a large log still takes few blocks. m_order gives
    // the log order.
    class TBlock;
    static constexpr std::size_t kBlockSize = 256;
    static constexpr std::size_t kFirstReadBlock = 4096;
    TPwdBaseChangeRec& NewEntry();
    /// Reads an entry's old and new value into its one block; staging holds the masked old value
    /// until the new one's length is known, and is reused from entry to entry.
    static void ReadValues(TCryptStream& stream, TPwdBaseChangeRec& entry, SecureBytes& staging);

    std::vector<std::unique_ptr<TBlock>> m_blocks;
    std::vector<TPwdBaseChangeRec*> m_order;
};

}  // namespace qv
