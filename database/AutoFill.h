#pragma once

// A record's auto-fill data: which form fields of a page or window receive which of the record's
// values, each mapping with a fingerprint of the values it hands out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class TAutoFillDataList;
class TAutoFillFieldsList;
class TCryptStream;
class TPwdBase;
class TPwdPassword;

/// One entry of a mapping: the record field (by id) that fills the form field Name.
class TAutoFillField final {
public:
    explicit TAutoFillField(TAutoFillFieldsList* list) : m_list(list) {}

    TAutoFillFieldsList* List() const { return m_list; }
    std::int32_t FieldId() const { return m_fieldId; }
    const std::string& Name() const { return m_name; }
    /// Both setters mark the database modified when the value changes.
    void SetFieldId(std::int32_t id);
    void SetName(const std::string& name);

private:
    friend class TAutoFillFieldsList;
    friend class TAutoFillDataList;

    std::int32_t m_fieldId = 0;
    std::string m_name;
    TAutoFillFieldsList* m_list;
};

/// One mapping (a page or window) with its entries; owns them.
class TAutoFillFieldsList final {
public:
    explicit TAutoFillFieldsList(TAutoFillDataList* data) : m_data(data) {}

    TAutoFillDataList* Data() const { return m_data; }
    const std::string& Name() const { return m_name; }
    /// Marks the database modified when the name changes.
    void SetName(const std::string& name);

    int Count() const { return static_cast<int>(m_entries.size()); }
    TAutoFillField& GetItem(int index) const { return *m_entries[static_cast<std::size_t>(index)]; }
    TAutoFillField& Add();
    void Clear();

    /// Base64 of the SHA-1 digest of the entries' "Name:value" pairs (28 characters), computed
    /// once and kept until the record is written again.
    std::string GetFingerprint();
    /// The kept fingerprint, empty when none is computed yet.
    const std::string& CachedFingerprint() const { return m_fingerprint; }
    void DropFingerprint() { m_fingerprint.clear(); }
    /// Copies Source's entries, carrying field ids over to this record's layout by field name.
    void Assign(const TAutoFillFieldsList& source);

private:
    friend class TAutoFillDataList;

    TAutoFillDataList* m_data;
    std::string m_name;
    std::string m_fingerprint;
    std::vector<std::unique_ptr<TAutoFillField>> m_entries;
};

/// All mappings of one record; owns them.
class TAutoFillDataList final {
public:
    explicit TAutoFillDataList(TPwdPassword* record) : m_record(record) {}

    TPwdPassword* Record() const { return m_record; }
    TPwdBase* Base() const;

    int Count() const { return static_cast<int>(m_items.size()); }
    TAutoFillFieldsList& GetItem(int index) const { return *m_items[static_cast<std::size_t>(index)]; }
    TAutoFillFieldsList& Add();
    void Clear();
    void Assign(const TAutoFillDataList& source);

    /// Everything goes to the clear part; the fingerprints are recomputed first.
    void WriteTo(TCryptStream& stream);
    /// Fingerprints are present in files of a format version above 22001.
    void ReadFrom(TCryptStream& stream, bool withFingerprints);

private:
    TPwdPassword* m_record;
    std::vector<std::unique_ptr<TAutoFillFieldsList>> m_items;
};

}  // namespace qv
