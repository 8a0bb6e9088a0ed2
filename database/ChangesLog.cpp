#include "database/ChangesLog.h"

#include <cstring>
#include <utility>

#include "base/Format.h"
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

}  // namespace

// =============================================================================================
// TPwdBaseChangeRec

SecureString TPwdBaseChangeRec::GetOldValue() const {
    return Unmasked(m_values.data(), m_oldLength);
}

SecureString TPwdBaseChangeRec::GetNewValue() const {
    return Unmasked(m_values.data() + m_oldLength, m_values.size() - m_oldLength);
}

void TPwdBaseChangeRec::SetOldValue(std::string_view text) {
    const std::size_t newLength = m_values.size() - m_oldLength;
    Store(text, m_values.data() + m_oldLength, newLength, true);
}

void TPwdBaseChangeRec::SetNewValue(std::string_view text) {
    Store(text, m_values.data(), m_oldLength, false);
}

void TPwdBaseChangeRec::SetValues(std::string_view oldText, std::string_view newText) {
    if (oldText.size() > 0x7fffffffu || newText.size() > 0x7fffffffu) throw Exception(res::pwdbase::sDataTooLarge);
    SecureBytes values(oldText.size() + newText.size());
    if (!oldText.empty()) {
        std::memcpy(values.data(), oldText.data(), oldText.size());
        MaskBuffer(values.data(), oldText.size());
    }
    if (!newText.empty()) {
        std::memcpy(values.data() + oldText.size(), newText.data(), newText.size());
        MaskBuffer(values.data() + oldText.size(), newText.size());
    }
    m_values = std::move(values);
    m_oldLength = static_cast<std::uint32_t>(oldText.size());
}

void TPwdBaseChangeRec::Store(std::string_view text, const std::uint8_t* kept, std::size_t keptLength, bool asOld) {
    // The lengths go into 32 bits: a stored text is at most 2^31 - 1 bytes anyway.
    if (text.size() > 0x7fffffffu) throw Exception(res::pwdbase::sDataTooLarge);
    // The other value moves over still masked: it is never unmasked for this.
    SecureBytes values(text.size() + keptLength);
    std::uint8_t* textAt = values.data() + (asOld ? 0 : keptLength);
    std::uint8_t* keptAt = values.data() + (asOld ? text.size() : 0);
    if (!text.empty()) {
        std::memcpy(textAt, text.data(), text.size());
        MaskBuffer(textAt, text.size());
    }
    if (keptLength > 0) std::memcpy(keptAt, kept, keptLength);
    m_values = std::move(values);
    m_oldLength = static_cast<std::uint32_t>(asOld ? text.size() : keptLength);
}

// =============================================================================================
// TPwdBaseChangesLog

TPwdBaseChangesLog::~TPwdBaseChangesLog() = default;

TPwdBaseChangeRec& TPwdBaseChangesLog::NewEntry() {
    if (m_usedInLastBlock == kBlockSize) {
        m_blocks.push_back(std::make_unique<TPwdBaseChangeRec[]>(kBlockSize));
        m_usedInLastBlock = 0;
    }
    return m_blocks.back()[m_usedInLastBlock++];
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
    std::vector<std::unique_ptr<TPwdBaseChangeRec[]>>().swap(m_blocks);
    m_usedInLastBlock = kBlockSize;
}

void TPwdBaseChangesLog::ReadFrom(TCryptStream& stream, bool hasSubGuid) {
    Clear();
    try {
        // Entries are added as they are read: the stored count is only a promise, and a damaged
        // one must not make the reader take memory for entries that are not there.
        const std::int32_t count = detail::ReadCount(stream);
        for (std::int32_t i = 0; i < count; ++i) {
            TPwdBaseChangeRec& entry = Add();
            stream.ReadData(&entry.Time, sizeof entry.Time);
            entry.UserGuid = detail::ReadGuid(stream);
            entry.Action = stream.ReadByte();
            if (entry.Action > caDelete) throw Exception(res::pwdbase::sDataDamaged);
            entry.ItemGuid = detail::ReadGuid(stream);
            entry.ParentGuid = detail::ReadGuid(stream);
            entry.FieldCode = stream.ReadInt32();
            {
                std::string oldText = stream.ReadString();
                TWipeOnExit wipeOld(oldText);
                std::string newText = stream.ReadString();
                TWipeOnExit wipeNew(newText);
                entry.SetValues(oldText, newText);
            }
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

void TPwdBaseChangesLog::WriteTo(TCryptStream& stream) const {
    stream.WriteInt32(Count());
    for (const TPwdBaseChangeRec* entry : m_order) {
        stream.WriteData(&entry->Time, sizeof entry->Time);
        detail::WriteGuid(stream, entry->UserGuid);
        stream.WriteByte(entry->Action);
        detail::WriteGuid(stream, entry->ItemGuid);
        detail::WriteGuid(stream, entry->ParentGuid);
        stream.WriteInt32(entry->FieldCode);
        stream.WriteString(entry->GetOldValue().View());
        stream.WriteString(entry->GetNewValue().View());
        stream.WriteBytes(entry->UserText);
        detail::WriteGuid(stream, entry->ChangeGroup);
        stream.WriteString(entry->ReservedText1);
        stream.WriteString(entry->ReservedText2);
        detail::WriteGuid(stream, entry->SubGuid);
    }
}

}  // namespace qv
