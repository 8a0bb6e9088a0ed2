#include "database/ChangesLog.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/Format.h"
#include "crypto/ByteOrder.h"
#include "database/CryptStream.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

namespace {

/// A fresh copy of count masked bytes, unmasked.
SecureString Unmasked(const std::uint8_t* masked, std::size_t count) {
    SecureString text(std::string_view(reinterpret_cast<const char*>(masked), count));
    MaskBuffer(text.data(), text.size());
    return text;
}

/// Wipes a plain copy of a value however the scope is left.
class TWipeOnExit final {
public:
    explicit TWipeOnExit(std::string& text) : m_text(text) {}
    ~TWipeOnExit() { SecureWipe(m_text.data(), m_text.size()); }
    TWipeOnExit(const TWipeOnExit&) = delete;
    TWipeOnExit& operator=(const TWipeOnExit&) = delete;

private:
    std::string& m_text;
};

/// The fewest bytes an entry takes in a stream: the time, the action, the field code, four GUIDs
/// (five with the sub-item GUID) and five empty texts.
std::int64_t SmallestStoredEntry(bool hasSubGuid) {
    return 8 + 1 + 4 + 4 * 16 + 5 * 4 + (hasSubGuid ? 16 : 0);
}

/// The length of the stored text that follows, checked as TCryptStream::ReadBytes checks it: 0 or
/// less is an empty text, more than the main part still holds is damage, refused before anything
/// is allocated for it.
std::size_t ReadTextLength(TCryptStream& stream) {
    const std::int32_t length = stream.ReadInt32();
    if (length <= 0) return 0;
    if (length > stream.MainLength() - stream.Total()) throw Exception(res::pwdbase::sDataDamaged);
    return static_cast<std::size_t>(length);
}

}  // namespace

// =============================================================================================
// TLogText

TLogText& TLogText::operator=(const TLogText& other) {
    if (this != &other) Assign(other.View());
    return *this;
}

TLogText& TLogText::operator=(std::string_view text) {
    Assign(text);
    return *this;
}

std::string_view TLogText::View() const {
    if (!m_block) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, m_block.get(), sizeof length);
    return {m_block.get() + sizeof length, length};
}

void TLogText::Assign(std::string_view text) {
    // Stored texts are at most 2^31 - 1 bytes.
    if (text.size() > 0x7fffffffu) throw Exception(res::pwdbase::sDataTooLarge);
    std::unique_ptr<char[]> block;
    if (!text.empty()) {
        const auto length = static_cast<std::uint32_t>(text.size());
        block = std::make_unique_for_overwrite<char[]>(sizeof length + text.size());
        std::memcpy(block.get(), &length, sizeof length);
        std::memcpy(block.get() + sizeof length, text.data(), text.size());
    }
    m_block = std::move(block);
}

// =============================================================================================
// TPwdBaseChangeRec

namespace {

constexpr std::size_t kLengthsBytes = 2 * sizeof(std::uint32_t);

std::uint32_t LengthAt(const std::uint8_t* block, int index) {
    std::uint32_t length = 0;
    std::memcpy(&length, block + index * sizeof length, sizeof length);
    return length;
}

}  // namespace

void TPwdBaseChangeRec::TWipeValues::operator()(std::uint8_t* block) const {
    SecureWipe(block, kLengthsBytes + LengthAt(block, 0) + LengthAt(block, 1));
    delete[] block;
}

TPwdBaseChangeRec::TValues TPwdBaseChangeRec::NewValues(std::size_t oldLength, std::size_t newLength) {
    // The lengths go into 32 bits: a stored text is at most 2^31 - 1 bytes anyway.
    if (oldLength > 0x7fffffffu || newLength > 0x7fffffffu) throw Exception(res::pwdbase::sDataTooLarge);
    if (oldLength == 0 && newLength == 0) return {};
    TValues block(new std::uint8_t[kLengthsBytes + oldLength + newLength]);
    const std::uint32_t lengths[2] = {static_cast<std::uint32_t>(oldLength), static_cast<std::uint32_t>(newLength)};
    std::memcpy(block.get(), lengths, sizeof lengths);
    return block;
}

std::size_t TPwdBaseChangeRec::OldLength() const {
    return m_values ? LengthAt(m_values.get(), 0) : 0;
}

std::size_t TPwdBaseChangeRec::NewLength() const {
    return m_values ? LengthAt(m_values.get(), 1) : 0;
}

const std::uint8_t* TPwdBaseChangeRec::OldBytes() const {
    return m_values ? m_values.get() + kLengthsBytes : nullptr;
}

TPwdBaseChangeRec::TPwdBaseChangeRec(const TPwdBaseChangeRec& other)
    : UserText(other.UserText),
      ReservedText2(other.ReservedText2),
      ReservedText1(other.ReservedText1),
      Time(other.Time),
      ParentGuid(other.ParentGuid),
      UserGuid(other.UserGuid),
      ItemGuid(other.ItemGuid),
      ChangeGroup(other.ChangeGroup),
      SubGuid(other.SubGuid),
      FieldCode(other.FieldCode),
      Action(other.Action),
      Received(other.Received) {
    // The masked bytes are copied as they are: they are never unmasked for this.
    const std::size_t oldLength = other.OldLength();
    const std::size_t newLength = other.NewLength();
    m_values = NewValues(oldLength, newLength);
    if (m_values) std::memcpy(m_values.get() + kLengthsBytes, other.OldBytes(), oldLength + newLength);
}

TPwdBaseChangeRec& TPwdBaseChangeRec::operator=(const TPwdBaseChangeRec& other) {
    if (this != &other) *this = TPwdBaseChangeRec(other);
    return *this;
}

SecureString TPwdBaseChangeRec::GetOldValue() const {
    return Unmasked(OldBytes(), OldLength());
}

SecureString TPwdBaseChangeRec::GetNewValue() const {
    return Unmasked(OldBytes() + OldLength(), NewLength());
}

void TPwdBaseChangeRec::SetOldValue(std::string_view text) {
    Store(text, OldBytes() + OldLength(), NewLength(), true);
}

void TPwdBaseChangeRec::SetNewValue(std::string_view text) {
    Store(text, OldBytes(), OldLength(), false);
}

void TPwdBaseChangeRec::SetValues(std::string_view oldText, std::string_view newText) {
    TValues values = NewValues(oldText.size(), newText.size());
    std::uint8_t* at = values ? values.get() + kLengthsBytes : nullptr;
    if (!oldText.empty()) {
        std::memcpy(at, oldText.data(), oldText.size());
        MaskBuffer(at, oldText.size());
    }
    if (!newText.empty()) {
        std::memcpy(at + oldText.size(), newText.data(), newText.size());
        MaskBuffer(at + oldText.size(), newText.size());
    }
    m_values = std::move(values);
}

void TPwdBaseChangeRec::Store(std::string_view text, const std::uint8_t* kept, std::size_t keptLength, bool asOld) {
    // The other value moves over still masked: it is never unmasked for this.
    TValues values = asOld ? NewValues(text.size(), keptLength) : NewValues(keptLength, text.size());
    if (!values) {
        m_values.reset();
        return;
    }
    std::uint8_t* textAt = values.get() + kLengthsBytes + (asOld ? 0 : keptLength);
    std::uint8_t* keptAt = values.get() + kLengthsBytes + (asOld ? text.size() : 0);
    if (!text.empty()) {
        std::memcpy(textAt, text.data(), text.size());
        MaskBuffer(textAt, text.size());
    }
    if (keptLength > 0) std::memcpy(keptAt, kept, keptLength);
    m_values = std::move(values);
}

// =============================================================================================
// TPwdBaseChangesLog

/// Room for a number of entries, made in place as they are taken. Room left unfilled is not
/// free: the desktop program's heap wiping writes every freed block whole, so a block is sized
/// from entries there are, not from entries a stream promises.
class TPwdBaseChangesLog::TBlock final {
public:
    explicit TBlock(std::size_t capacity) : m_capacity(capacity) {
        const std::size_t bytes = capacity * sizeof(TPwdBaseChangeRec);
        void* memory = nullptr;
        if (bytes >= kHugePage) {
            // Filling a large log is mostly page faults: asked for transparent huge pages, the
            // block takes one per 2 MiB instead of one per 4 KiB where the system allows it.
            const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            memory = std::aligned_alloc(kHugePage, rounded);
            if (memory != nullptr) ::madvise(memory, rounded, MADV_HUGEPAGE);
        } else {
            memory = std::malloc(bytes);
        }
        if (memory == nullptr) throw std::bad_alloc();
        m_entries = static_cast<TPwdBaseChangeRec*>(memory);
    }
    ~TBlock() {
        std::destroy_n(m_entries, m_used);
        std::free(m_entries);
    }
    TBlock(const TBlock&) = delete;
    TBlock& operator=(const TBlock&) = delete;

    bool Full() const { return m_used == m_capacity; }
    TPwdBaseChangeRec& Take() { return *new (m_entries + m_used++) TPwdBaseChangeRec(); }

private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    TPwdBaseChangeRec* m_entries = nullptr;
    std::size_t m_capacity;
    std::size_t m_used = 0;
};

TPwdBaseChangesLog::TPwdBaseChangesLog() = default;
TPwdBaseChangesLog::~TPwdBaseChangesLog() = default;

TPwdBaseChangeRec& TPwdBaseChangesLog::NewEntry() {
    if (m_blocks.empty() || m_blocks.back()->Full()) m_blocks.push_back(std::make_unique<TBlock>(kBlockSize));
    return m_blocks.back()->Take();
}

TPwdBaseChangeRec& TPwdBaseChangesLog::Add() {
    // Should the order fail to grow, the slot taken stays unused in its block: nothing leaks.
    TPwdBaseChangeRec& entry = NewEntry();
    m_order.push_back(&entry);
    return entry;
}

TPwdBaseChangeRec& TPwdBaseChangesLog::Insert(int index) {
    if (index < 0 || index > Count()) throw Exception(Format(res::pwdbase::sListIndexOutOfBounds, index));
    TPwdBaseChangeRec& entry = NewEntry();
    m_order.insert(m_order.begin() + index, &entry);
    return entry;
}

void TPwdBaseChangesLog::Remove(int index, int count) {
    if (index < 0 || count < 0 || count > Count() - index)
        throw Exception(Format(res::pwdbase::sListIndexOutOfBounds, index));
    const auto first = m_order.begin() + index;
    for (auto it = first; it != first + count; ++it) (*it)->SetValues({}, {});
    m_order.erase(first, first + count);
}

void TPwdBaseChangesLog::Clear() {
    // Swapped out rather than cleared, so that the memory of a large log goes back at once.
    std::vector<TPwdBaseChangeRec*>().swap(m_order);
    std::vector<std::unique_ptr<TBlock>>().swap(m_blocks);
}

void TPwdBaseChangesLog::ReadValues(TCryptStream& stream, TPwdBaseChangeRec& entry, SecureBytes& staging) {
    if (!stream.Utf8()) {
        // Texts of the 8-bit code page go through the stream's conversion.
        std::string oldText = stream.ReadString();
        TWipeOnExit wipeOld(oldText);
        std::string newText = stream.ReadString();
        TWipeOnExit wipeNew(newText);
        entry.SetValues(oldText, newText);
        return;
    }
    // Stored UTF-8 is the text itself: each value is read where it stays and masked there, so that
    // no plain copy is made and freed for each of the log's values.
    const std::size_t oldLength = ReadTextLength(stream);
    if (oldLength > staging.size()) staging.resize(oldLength);
    if (oldLength > 0) {
        stream.ReadData(staging.data(), oldLength);
        MaskBuffer(staging.data(), oldLength);
    }
    const std::size_t newLength = ReadTextLength(stream);
    TPwdBaseChangeRec::TValues values = TPwdBaseChangeRec::NewValues(oldLength, newLength);
    if (values) {
        std::uint8_t* at = values.get() + kLengthsBytes;
        if (oldLength > 0) std::memcpy(at, staging.data(), oldLength);
        if (newLength > 0) {
            stream.ReadData(at + oldLength, newLength);
            MaskBuffer(at + oldLength, newLength);
        }
    }
    entry.m_values = std::move(values);
}

void TPwdBaseChangesLog::ReadFrom(TCryptStream& stream, bool hasSubGuid) {
    Clear();
    try {
        // Entries are added as they are read: the stored count is only a promise, and a damaged
        // one must not make the reader take memory for entries that are not there. Neither is the
        // room the rest of the main part leaves, which can be hundreds of megabytes inflated from
        // a small file. So each block is as large as the entries read so far (the first holds
        // kFirstReadBlock), no larger than the count and the room still allow, and the order
        // grows as a vector does: a read takes at most about twice what its entries need.
        const std::int32_t count = detail::ReadCount(stream);
        const std::int64_t room = std::max<std::int64_t>(stream.MainLength() - stream.Total(), 0);
        const auto expected = static_cast<std::size_t>(std::min<std::int64_t>(count, room / SmallestStoredEntry(hasSubGuid)));
        m_order.reserve(std::min(expected, kFirstReadBlock));
        SecureBytes staging;
        for (std::int32_t i = 0; i < count; ++i) {
            if (m_blocks.empty() || m_blocks.back()->Full()) {
                // Past the expected entries the read is bound to fail: one entry's room will do.
                const std::size_t read = m_order.size();
                const std::size_t left = expected > read ? expected - read : 1;
                m_blocks.push_back(std::make_unique<TBlock>(std::min(std::max(read, kFirstReadBlock), left)));
            }
            TPwdBaseChangeRec& entry = Add();
            // The fixed members in two reads rather than six: the action is checked before what
            // follows it is read.
            std::uint8_t head[8 + 16 + 1];
            stream.ReadData(head, sizeof head);
            std::memcpy(&entry.Time, head, sizeof entry.Time);
            std::memcpy(entry.UserGuid.Bytes, head + 8, 16);
            entry.Action = head[24];
            if (entry.Action > caDelete) throw Exception(res::pwdbase::sDataDamaged);
            std::uint8_t ids[16 + 16 + 4];
            stream.ReadData(ids, sizeof ids);
            std::memcpy(entry.ItemGuid.Bytes, ids, 16);
            std::memcpy(entry.ParentGuid.Bytes, ids + 16, 16);
            entry.FieldCode = static_cast<std::int32_t>(detail::LoadLittle32(ids + 32));
            ReadValues(stream, entry, staging);
            entry.UserText = stream.ReadBytes();
            entry.ChangeGroup = detail::ReadGuid(stream);
            entry.ReservedText1 = stream.ReadString();
            entry.ReservedText2 = stream.ReadString();
            if (hasSubGuid) entry.SubGuid = detail::ReadGuid(stream);
        }
    } catch (...) {
        Clear();
        throw;
    }
}

namespace {

// Entries are laid out in a staging buffer and handed to the stream about this many bytes at a
// time: a log of millions of entries written value by value spends more on the calls than the
// container spends compressing it.
constexpr std::size_t kStagingBytes = std::size_t{64} << 10;

// The bytes of one stored entry besides its five texts: the time, the action, the field code, five
// GUIDs and five text lengths.
constexpr std::size_t kFixedEntryBytes = 8 + 1 + 4 + 5 * 16 + 5 * 4;

/// Appends an entry's stored bytes at a staging position.
class TEntryWriter final {
public:
    explicit TEntryWriter(std::uint8_t* at) : m_at(at) {}
    std::uint8_t* End() const { return m_at; }

    void Bytes(const void* bytes, std::size_t count) {
        if (count > 0) std::memcpy(m_at, bytes, count);
        m_at += count;
    }
    void Int32(std::int32_t value) {
        const auto u = static_cast<std::uint32_t>(value);
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                   static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
        Bytes(b, sizeof b);
    }
    void Guid(const TGuid& guid) { Bytes(guid.Bytes, sizeof guid.Bytes); }
    /// A text as the stream stores it: its length, then its bytes.
    void Text(std::string_view text) {
        Int32(static_cast<std::int32_t>(text.size()));
        Bytes(text.data(), text.size());
    }
    /// A masked value, stored unmasked.
    void Unmasked(const std::uint8_t* masked, std::size_t count) {
        Int32(static_cast<std::int32_t>(count));
        if (count == 0) return;
        std::memcpy(m_at, masked, count);
        MaskBuffer(m_at, count);
        m_at += count;
    }

private:
    std::uint8_t* m_at;
};

}  // namespace

void TPwdBaseChangesLog::WriteTo(TCryptStream& stream) const {
    stream.WriteInt32(Count());
    // The staging buffer holds unmasked values: its allocator wipes it when it goes, also when a
    // write fails.
    SecureBytes staging(kStagingBytes);
    std::size_t used = 0;
    for (const TPwdBaseChangeRec* entry : m_order) {
        const std::size_t oldLength = entry->OldLength();
        const std::size_t newLength = entry->NewLength();
        const std::size_t bytes = kFixedEntryBytes + oldLength + newLength + entry->UserText.size() +
                                  entry->ReservedText1.size() + entry->ReservedText2.size();
        if (used + bytes > staging.size()) {
            if (used > 0) stream.WriteData(staging.data(), used);
            used = 0;
            // A large value takes a buffer of its own size; the old one is wiped as it goes.
            if (bytes > staging.size()) SecureBytes(bytes).swap(staging);
        }
        TEntryWriter out(staging.data() + used);
        out.Bytes(&entry->Time, sizeof entry->Time);
        out.Guid(entry->UserGuid);
        out.Bytes(&entry->Action, 1);
        out.Guid(entry->ItemGuid);
        out.Guid(entry->ParentGuid);
        out.Int32(entry->FieldCode);
        const std::uint8_t* values = entry->OldBytes();
        out.Unmasked(values, oldLength);
        out.Unmasked(values + oldLength, newLength);
        out.Text(entry->UserText);
        out.Guid(entry->ChangeGroup);
        out.Text(entry->ReservedText1);
        out.Text(entry->ReservedText2);
        out.Guid(entry->SubGuid);
        used = static_cast<std::size_t>(out.End() - staging.data());
    }
    if (used > 0) stream.WriteData(staging.data(), used);
}

}  // namespace qv
