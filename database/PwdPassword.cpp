// The record: its packed, masked value buffer and the layout of that buffer by the folder's
// fields, its change-log entries, copying between records, and its part of the stream.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "database/AutoFill.h"
#include "database/ChangesLog.h"
#include "database/CryptStream.h"
#include "database/PwdAttach.h"
#include "database/PwdDatabase.h"
#include "database/PwdFields.h"
#include "database/PwdItems.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

namespace pwd = res::pwdbase;

namespace {

/// The record's effective layout, without binding it.
TPwdFieldsList* LayoutOf(const TPwdPassword& record) {
    const TPwdFolder* folder = record.GetParentFolder();
    return folder != nullptr ? folder->GetFields() : nullptr;
}

/// Walks the buffer slot by slot for the layout's fields, filling offsets; mode 1 masks and mode
/// 2 unmasks every value on the way. A buffer may end at a slot boundary (its layout gained
/// fields since it was written): the missing slots are added as zero values that read as zero
/// (an empty text, a date of 0). A buffer that ends inside a slot, or a negative text length,
/// cannot come from this program: the values are damaged (the caller then empties the offsets).
void LayOut(TRecordValues& values, TRecordOffsets& offsets, const TPwdFieldsList& fields, int mode) {
    // First the slots are found and checked, so that a damaged buffer is refused before any of its
    // values has been masked or unmasked; the offsets hold them meanwhile.
    const auto count = static_cast<std::size_t>(fields.Count());
    offsets.resize(count);
    std::size_t pos = 0;
    const std::size_t size = values.size();
    for (std::size_t i = 0; i < count; ++i) {
        const TPwdField* field = fields.GetField(static_cast<int>(i));
        offsets[i] = static_cast<std::int32_t>(pos);
        const bool isText = field->GetValueSize() == 0;
        const std::size_t head = isText ? 4 : 0;
        std::size_t length = static_cast<std::size_t>(field->GetValueSize());
        if (pos < size) {
            if (size - pos < head) throw Exception(pwd::sDataDamaged);
            if (isText) {
                std::int32_t stored;
                std::memcpy(&stored, values.data() + pos, sizeof stored);
                if (stored < 0) throw Exception(pwd::sDataDamaged);
                length = static_cast<std::size_t>(stored);
            }
            if (size - pos - head < length) throw Exception(pwd::sDataDamaged);
        }
        pos += head + length;
        if (pos > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw Exception(pwd::sDataDamaged);
        }
    }
    // Missing slots become zero values (an empty text is its zero length), masked like any value
    // so that they read as zero.
    if (pos > size) values.resize(pos, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const TPwdField* field = fields.GetField(static_cast<int>(i));
        const auto at = static_cast<std::size_t>(offsets[i]);
        const bool isText = field->GetValueSize() == 0;
        std::size_t length = static_cast<std::size_t>(field->GetValueSize());
        if (isText) {
            std::int32_t stored;
            std::memcpy(&stored, values.data() + at, sizeof stored);
            length = static_cast<std::size_t>(stored);
        }
        if (length == 0) continue;
        const bool added = at >= size;
        if (added ? mode != 2 : mode != 0) MaskBuffer(values.data() + at + (isText ? 4 : 0), length);
    }
}

}  // namespace

TPwdPassword::TPwdPassword(TPwdItemsList* list) : TPwdItem(list), m_autoFill(this) {
    m_iconIndex = 1;
}

TPwdPassword::~TPwdPassword() {
    // A layout must not keep reading through a record that is gone.
    if (TPwdFieldsList* fields = LayoutOf(*this)) {
        if (fields->BoundRecord() == this) fields->SetBoundRecord(nullptr);
    }
}

TPwdFilesList& TPwdPassword::GetAttachments() {
    if (m_attachments == nullptr) m_attachments = std::make_unique<TPwdFilesList>(GetBase(), this);
    return *m_attachments;
}

bool TPwdPassword::HasAttachments() const {
    return m_attachments != nullptr && m_attachments->Count() > 0 && HasRights({});
}

void TPwdPassword::KeepAttachmentGuids(TPwdPassword& source) {
    if (!source.HasAttachments()) return;
    TPwdFilesList& own = GetAttachments();
    const TPwdFilesList& original = source.GetAttachments();
    if (own.Count() != original.Count()) return;
    for (int k = 0; k < own.Count(); ++k) own.GetItem(k)->Guid = original.GetItem(k)->Guid;
}

void TPwdPassword::DropAttachments() {
    m_attachments.reset();
}

TPwdFieldsList* TPwdPassword::GetFields() {
    if (!PrepareValues(0)) return nullptr;
    return LayoutOf(*this);
}

bool TPwdPassword::PrepareValues(int mode) {
    TPwdFolder* folder = GetParentFolder();
    TPwdFieldsList* fields = folder != nullptr ? folder->GetFields() : nullptr;
    if (fields == nullptr) return false;
    const auto count = static_cast<std::size_t>(fields->Count());
    if (mode == 0 && fields->BoundRecord() == this && !m_offsets.empty() && m_offsets.size() == count) return true;
    // Masking for a read or write must happen whatever the folder is doing: a buffer left
    // unmasked in memory, or written masked, would be lost.
    if (mode == 0 && folder->FieldsUpdating()) return false;
    if (m_offsets.size() != count) {
        try {
            LayOut(m_values, m_offsets, *fields, mode);
        } catch (...) {
            m_offsets.clear();
            throw;
        }
    }
    fields->SetBoundRecord(this);
    return true;
}

void TPwdPassword::SetValueBuffer(const std::uint8_t* buffer, std::size_t size) {
    if (size == m_values.size() && (size == 0 || std::memcmp(buffer, m_values.data(), size) == 0)) return;
    if (TPwdBase* base = GetBase()) base->SetModified(true);
    m_values.assign(buffer, buffer + size);
    m_offsets.clear();
    TPwdFieldsList* fields = LayoutOf(*this);
    if (fields != nullptr && fields->BoundRecord() == this) PrepareValues(0);
}

void TPwdPassword::LogItemChange(int action) {
    TPwdItem::LogItemChange(action);
    if (!ShouldLogChanges()) return;
    TPwdBase* base = GetBase();
    if (base == nullptr || GetFields() == nullptr) return;
    for (const auto& [field, text] : LoggedValues()) {
        const std::string_view none;
        base->AddChange(this, static_cast<std::uint8_t>(action), field->Id(), action == caDelete ? text.View() : none,
                        action == caInsert ? text.View() : none);
    }
    if (m_attachments == nullptr) return;
    for (int i = 0; i < m_attachments->Count(); ++i) {
        const TPwdFileAttach* attach = m_attachments->GetItem(i);
        const std::string_view none;
        base->AddChange(this, static_cast<std::uint8_t>(action), fcAttachment,
                        action == caDelete ? std::string_view(attach->Name) : none,
                        action == caInsert ? std::string_view(attach->Name) : none, &attach->Guid);
    }
}

std::vector<std::pair<TPwdField*, SecureString>> TPwdPassword::LoggedValues() {
    std::vector<std::pair<TPwdField*, SecureString>> values;
    TPwdFieldsList* fields = GetFields();
    for (int k = 0; fields != nullptr && k < fields->Count(); ++k) {
        TPwdField* field = fields->GetField(k);
        if (IsStampSubType(field->SubType())) continue;
        SecureString text = ReadUnrestricted(*field);
        if (!text.empty()) values.emplace_back(field, std::move(text));
    }
    return values;
}

void TPwdPassword::GetSummary(SecureString& text, bool withTitle) {
    text.clear();
    TPwdFieldsList* fields = GetFields();
    if (fields == nullptr) return;
    TPwdField* title = fields->GetTitleField();
    if (withTitle && title != nullptr) text = title->GetText();
    for (int k = 0; TPwdField* field = fields->GetVisibleField(k); ++k) {
        const int sub = field->SubType();
        if (field == title || sub == fstPassword || sub == fstCreated || sub == fstModified || sub == fstModifiedBy)
            continue;
        const SecureString value = field->GetText();
        std::string_view trimmed = value.View();
        while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= ' ') trimmed.remove_prefix(1);
        while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= ' ') trimmed.remove_suffix(1);
        if (trimmed.empty()) continue;
        if (!text.empty()) text += " | ";
        text += trimmed;
    }
}

void TPwdPassword::WriteTo(TCryptStream& stream) {
    WriteItemHeader(stream);

    // The file holds the values plain (inside the enciphered part): unmask in place for the write
    // and mask again whatever happens.
    m_offsets.clear();
    PrepareValues(2);
    try {
        stream.WriteBytes(std::string_view(reinterpret_cast<const char*>(m_values.data()), m_values.size()));
    } catch (...) {
        m_offsets.clear();
        PrepareValues(1);
        throw;
    }
    m_offsets.clear();
    PrepareValues(1);

    // The expiry date is also kept in the clear part, readable without the password. What the
    // file holds must not depend on who is logged on, so it is read without the rights test.
    double expiry = 0;
    if (TPwdFieldsList* fields = GetFields()) {
        TPwdField* field = fields->FindBySubType(fstExpire);
        if (field != nullptr && field->FieldType() == ftDateTime) {
            TUnrestrictedReadScope unrestricted(*field);
            expiry = field->GetAsDateTime();
        }
    }
    stream.WriteData(&expiry, sizeof expiry, true);
    m_autoFill.WriteTo(stream);
    // A record without attachments has only the count, without the list's block end.
    if (m_attachments != nullptr && m_attachments->Count() > 0) {
        m_attachments->WriteTo(stream);
    } else {
        stream.WriteInt32(0);
    }
    detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdPassword::ReadFrom(TCryptStream& stream) {
    ReadFrom(stream, nullptr);
}

void TPwdPassword::ReadFrom(TCryptStream& stream, TBlockArena* blocks) {
    TPwdBase* base = GetBase();
    ReadItemHeader(stream);

    // Deciphered straight into the buffer's place (room of the blocks, when given) and masked
    // there: the plain values are never copied.
    m_offsets.clear();
    const std::size_t length = stream.ReadBytesLength();
    if (blocks != nullptr && length > 0) {
        m_values.UseRoom(blocks->TakeArray<std::uint8_t>(length), length, length);
    } else {
        m_values.Release();
        m_values.resize(length);
    }
    const TPwdFieldsList* layout = LayoutOf(*this);
    if (blocks != nullptr && layout != nullptr && layout->Count() > 0) {
        const auto count = static_cast<std::size_t>(layout->Count());
        m_offsets.UseRoom(blocks->TakeArray<std::int32_t>(count), count, 0);
    }
    try {
        if (length > 0) stream.ReadData(m_values.data(), length, false, true);
        PrepareValues(1);
    } catch (...) {
        m_values.Release();
        throw;
    }

    double expiry = 0;
    stream.ReadData(&expiry, sizeof expiry, true);
    if (base != nullptr && !base->IsOpen()) {
        // Without the password the values read as empty; the expiry date is known all the same.
        if (TPwdFieldsList* fields = GetFields()) {
            TPwdField* field = fields->FindBySubType(fstExpire);
            if (field != nullptr && field->FieldType() == ftDateTime) field->SetAsDateTime(expiry);
        }
    }
    m_autoFill.ReadFrom(stream, base == nullptr || base->HasVersion(22002));
    const std::int32_t attachments = detail::ReadCount(stream);
    if (attachments > 0) {
        GetAttachments().ReadFrom(stream, attachments);
    } else if (m_attachments != nullptr) {
        m_attachments->Clear();
    }
    detail::ReadBlockEnd(stream, BlockIndex, base == nullptr || base->HasVersion(23001));
}

void TPwdPassword::Assign(const TPwdItem& source) {
    TPwdItem::Assign(source);
    const auto* other = dynamic_cast<const TPwdPassword*>(&source);
    if (other == nullptr || other == this) return;
    auto* src = const_cast<TPwdPassword*>(other);  // reading its values binds its layout

    TPwdFieldsList* ownLayout = LayoutOf(*this);
    TPwdFieldsList* sourceLayout = LayoutOf(*src);
    if (ownLayout != nullptr && sourceLayout != nullptr && ownLayout != sourceLayout) {
        // Different layouts: carry the values over field by field, by name or kind.
        TPwdFieldsList* target = GetFields();
        TPwdFieldsList* origin = src->GetFields();
        if (target != nullptr && origin != nullptr) {
            for (int i = 0; i < target->Count(); ++i) target->GetField(i)->Mapped = false;
            for (int i = 0; i < origin->Count(); ++i) origin->GetField(i)->Mapped = false;
            const bool readsPasswords = src->HasRights("VM", true);
            const auto copy = [&](TPwdField* sourceField, TPwdField* targetField) {
                sourceField->Mapped = true;
                targetField->Mapped = true;
                const SecureString text =
                    sourceField->SubType() == fstPassword && !readsPasswords ? SecureString() : sourceField->GetText();
                targetField->SetText(text.View());
            };
            const auto firstUnmappedOfSubType = [&](int subType) -> TPwdField* {
                for (int i = 0; i < target->Count(); ++i) {
                    TPwdField* field = target->GetField(i);
                    if (!field->Mapped && field->SubType() == subType) return field;
                }
                return nullptr;
            };
            // A merge copies a value only into the same field: where a copy put it in another
            // field, that copy's entries say so.
            TPwdBase* base = GetBase();
            const bool byNameOnly = base != nullptr && base->CopiesValuesByName();
            for (int p = 0; p < origin->Count(); ++p) {
                TPwdField* from = origin->GetFieldByPosition(p);
                if (from == nullptr || from->Mapped) continue;
                TPwdField* to = from->SubType() < fstCreated ? target->FindByName(from->Name())
                                                             : target->FindBySubType(from->SubType());
                if (to == nullptr && from->SubType() != fstRegular && !byNameOnly)
                    to = firstUnmappedOfSubType(from->SubType());
                if (to != nullptr) copy(from, to);
            }
            for (int p = 0; p < origin->Count() && !byNameOnly; ++p) {
                TPwdField* from = origin->GetFieldByPosition(p);
                if (from == nullptr || from->Mapped) continue;
                TPwdField* to = from->SubType() != fstRegular ? firstUnmappedOfSubType(from->SubType()) : nullptr;
                if (to == nullptr && from->Visible()) {
                    for (int k = 0; TPwdField* field = target->GetVisibleField(k); ++k) {
                        if (!field->Mapped) {
                            to = field;
                            break;
                        }
                    }
                }
                for (int q = 0; to == nullptr && q < target->Count(); ++q) {
                    TPwdField* field = target->GetFieldByPosition(q);
                    if (field != nullptr && !field->Mapped) to = field;
                }
                if (to != nullptr) copy(from, to);
            }
        }
    } else {
        SetValueBuffer(src->m_values.data(), src->m_values.size());
        // A copy must not hand out passwords its reader could not have read at the source.
        if (!src->HasRights("VM", true)) {
            const bool otherBase = src->GetBase() != GetBase();
            const bool gainsV = HasRights("V", true) && !src->HasRights("V", true);
            const bool gainsM = HasRights("M", true) && !src->HasRights("M", true);
            if (otherBase || gainsV || gainsM) {
                if (TPwdFieldsList* fields = GetFields()) {
                    for (int i = 0; i < fields->Count(); ++i) {
                        TPwdField* field = fields->GetField(i);
                        if (field->SubType() == fstPassword) field->SetText(std::string_view());
                    }
                }
            }
        }
    }
    m_autoFill.Assign(src->m_autoFill);

    // Attachments follow when the identity may open the source's, or when within one database
    // it could not have copied them by hand either way.
    const bool sameBase = src->GetBase() == GetBase();
    if (src->HasAttachments() && (src->HasRights("S", true) || (sameBase && !HasRights("S", true)))) {
        // A snapshot (no folder) is the same attachment; a copy in the tree is a new one.
        const bool keepGuids = GetParentFolder() == nullptr || src->GetParentFolder() == nullptr;
        GetAttachments().Assign(*src->m_attachments, keepGuids);
    } else {
        m_attachments.reset();
    }
}

}  // namespace qv
