/*
 * Keeps a record's auto-fill mappings, each a named list of entries that pair a form-field name
 * with a record field id. Changes made through the setters and Add clear a mapping's cached
 * fingerprint and mark the owning database modified. GetFingerprint hashes the entries' current
 * values into a Base64 SHA-1 digest and keeps it until something clears it. WriteTo recomputes
 * each fingerprint before storing mappings, entries and fingerprint to the stream, and ReadFrom
 * rebuilds everything in that same order. Assign copies mappings between records and carries field
 * ids over by field name when the two records' layouts differ.
 */
#include "database/AutoFill.h"

#include "crypto/Base64Codec.h"
#include "crypto/CryptoSha1.h"
#include "database/CryptStream.h"
#include "database/PwdDatabase.h"
#include "database/PwdFields.h"
#include "database/PwdItems.h"
#include "database/PwdServices.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

namespace {

// Either link may be missing: a mapping with no data list, or a record with no base, marks
// nothing.
void MarkModified(const TAutoFillDataList* data) {
    if (data == nullptr) return;
    if (TPwdBase* base = data->Base()) base->SetModified(true);
}

/// The record's effective layout, without binding it.
TPwdFieldsList* LayoutOf(const TPwdPassword* record) {
    if (record == nullptr) return nullptr;
    const TPwdFolder* folder = record->GetParentFolder();
    return folder != nullptr ? folder->GetFields() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TAutoFillField

void TAutoFillField::SetFieldId(std::int32_t id) {
    // Setting the same value again returns here, so it neither clears the fingerprint nor marks
    // the database modified.
    if (id == m_fieldId) return;
    m_fieldId = id;
    if (m_list != nullptr) {
        m_list->DropFingerprint();
        MarkModified(m_list->Data());
    }
}

void TAutoFillField::SetName(const std::string& name) {
    if (name == m_name) return;
    m_name = name;
    if (m_list != nullptr) {
        m_list->DropFingerprint();
        MarkModified(m_list->Data());
    }
}

// ---------------------------------------------------------------------------------------------
// TAutoFillFieldsList

void TAutoFillFieldsList::SetName(const std::string& name) {
    if (name == m_name) return;
    m_name = name;
    MarkModified(m_data);
}

TAutoFillField& TAutoFillFieldsList::Add() {
    // The new entry points back to this list, so its setters can later clear this list's
    // fingerprint.
    m_entries.push_back(std::make_unique<TAutoFillField>(this));
    m_fingerprint.clear();
    return *m_entries.back();
}

void TAutoFillFieldsList::Clear() {
    m_entries.clear();
    m_fingerprint.clear();
}

// The cached value is returned as long as it is non-empty.
std::string TAutoFillFieldsList::GetFingerprint() {
    if (!m_fingerprint.empty()) return m_fingerprint;
    SecureString pairs;
    TPwdPassword* record = m_data != nullptr ? m_data->Record() : nullptr;
    TPwdFieldsList* fields = record != nullptr ? record->GetFields() : nullptr;
    if (fields != nullptr) {
        for (const auto& entry : m_entries) {
            TPwdField* field = fields->FindById(entry->m_fieldId);
            // An entry whose id is not among the record's fields adds nothing, so it does not
            // affect the digest.
            if (field == nullptr) continue;
            pairs += entry->m_name;
            pairs += ":";
            pairs += field->GetText().View();
        }
    }
    // The digest of nothing is a digest too: a mapping without entries still has 28 characters.
    TCrypto_sha1 hash;
    hash.BeginDigest();
    hash.AddText(pairs.View());
    SecureString digest(static_cast<std::size_t>(TCrypto_sha1::Class.DigestBits / 8), '\0');
    hash.EndDigest(digest.data());
    m_fingerprint = Base64EncodeText(digest.View());
    return m_fingerprint;
}

void TAutoFillFieldsList::Assign(const TAutoFillFieldsList& source) {
    if (&source == this) return;
    m_entries.clear();
    // Each layout comes from its record's parent folder; without a record or folder it is null,
    // and ids are then copied unchanged.
    TPwdFieldsList* ownLayout = LayoutOf(m_data != nullptr ? m_data->Record() : nullptr);
    TPwdFieldsList* sourceLayout = LayoutOf(source.m_data != nullptr ? source.m_data->Record() : nullptr);
    for (const auto& from : source.m_entries) {
        std::int32_t id = from->m_fieldId;
        // Example: source id 7 names "Login", which this layout lacks; if this layout has a field
        // "Login" with id 3, the copy gets 3. If there is no field of that name, the entry is
        // dropped.
        if (ownLayout != nullptr && sourceLayout != nullptr && ownLayout->FindById(id) == nullptr) {
            // Field ids are shared by the layouts of one database; across databases the field is
            // found again by its name.
            const TPwdField* sourceField = sourceLayout->FindById(id);
            const TPwdField* ownField = sourceField != nullptr ? ownLayout->FindByName(sourceField->Name()) : nullptr;
            if (ownField == nullptr) continue;
            id = ownField->Id();
        }
        TAutoFillField& entry = Add();
        // The members are set directly, not through the setters, so copying marks nothing
        // modified.
        entry.m_fieldId = id;
        entry.m_name = from->m_name;
    }
    m_name = source.m_name;
    m_fingerprint.clear();
}

// ---------------------------------------------------------------------------------------------
// TAutoFillDataList

TPwdBase* TAutoFillDataList::Base() const {
    return m_record != nullptr ? m_record->GetBase() : nullptr;
}

TAutoFillFieldsList& TAutoFillDataList::Add() {
    m_items.push_back(std::make_unique<TAutoFillFieldsList>(this));
    return *m_items.back();
}

void TAutoFillDataList::Clear() {
    m_items.clear();
}

void TAutoFillDataList::Assign(const TAutoFillDataList& source) {
    if (&source == this) return;
    m_items.clear();
    // Each copy is added before Assign runs, so its own layout is this record's when ids are
    // carried over.
    for (const auto& from : source.m_items) Add().Assign(*from);
}

void TAutoFillDataList::WriteTo(TCryptStream& stream) {
    stream.WriteInt32(Count(), true);
    for (const auto& mapping : m_items) {
        // Clearing first forces a digest of the current values, so the stored fingerprint matches
        // the values written with it.
        mapping->DropFingerprint();
        const std::string fingerprint = mapping->GetFingerprint();
        stream.WriteString(mapping->m_name, true);
        stream.WriteInt32(mapping->Count(), true);
        for (const auto& entry : mapping->m_entries) {
            stream.WriteString(entry->m_name, true);
            stream.WriteInt32(entry->m_fieldId, true);
        }
        stream.WriteString(fingerprint, true);
    }
}

void TAutoFillDataList::ReadFrom(TCryptStream& stream, bool withFingerprints) {
    m_items.clear();
    const std::int32_t count = detail::ReadCount(stream, true);
    for (std::int32_t i = 0; i < count; ++i) {
        TAutoFillFieldsList& mapping = Add();
        mapping.m_name = stream.ReadString(true);
        const std::int32_t entries = detail::ReadCount(stream, true);
        for (std::int32_t j = 0; j < entries; ++j) {
            TAutoFillField& entry = mapping.Add();
            entry.m_name = stream.ReadString(true);
            entry.m_fieldId = stream.ReadInt32(true);
        }
        // The fingerprint is read only after the entries, because each mapping.Add clears it.
        // Without the flag it stays empty and is computed on first use.
        if (withFingerprints) mapping.m_fingerprint = stream.ReadString(true);
    }
}

}  // namespace qv
