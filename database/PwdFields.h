#pragma once

// Field layouts: the typed field definitions of a folder, with their sections, column and editor
// order, and the value accessors that read and write one record's values through them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Guid.h"
#include "base/SecureBytes.h"

namespace qv {

class TCryptStream;
class TPwdBase;
class TPwdFieldsList;
class TPwdFolder;
class TPwdPassword;

/// Field types.
enum : std::uint8_t { ftText = 1, ftDateTime = 2, ftInteger = 3, ftFloat = 4, ftGuid = 5, ftBoolean = 6 };

/// Field subtypes; 240 to 243 are the system fields.
enum : std::uint8_t {
    fstRegular = 0,
    fstPassword = 1,
    fstMultiline = 2,
    fstUrl = 3,
    fstList = 4,
    fstCreated = 240,
    fstModified = 241,
    fstExpire = 242,
    fstModifiedBy = 243,
};

bool IsValidFieldType(int type);
/// The byte count of a value of the type; 0 for text, whose size is stored with it.
inline int FixedValueSize(int type) {
    switch (type) {
        case ftDateTime:
        case ftFloat:
            return 8;
        case ftInteger:
            return 4;
        case ftGuid:
            return 16;
        case ftBoolean:
            return 1;
        default:
            return 0;
    }
}
bool IsValidFieldSubType(int subType);
inline bool IsSystemSubType(int subType) {
    return subType >= fstCreated && subType <= fstModifiedBy;
}
/// Changes of these are stamps the program makes itself; they never reach the change log.
inline bool IsStampSubType(int subType) {
    return subType == fstCreated || subType == fstModified || subType == fstModifiedBy;
}
/// The fixed description of a system field's subtype.
std::string SystemFieldDescription(int subType);

/// One field definition of a layout. Value access acts on the layout's bound record
/// (TPwdPassword::GetFields binds it).
class TPwdField final {
public:
    explicit TPwdField(TPwdFieldsList* layout);

    TPwdField(const TPwdField&) = delete;
    TPwdField& operator=(const TPwdField&) = delete;

    // --- values of the bound record
    SecureString GetText();
    void SetText(std::string_view text);
    bool GetAsBoolean();
    TDateTime GetAsDateTime();
    double GetAsFloat();
    std::int32_t GetAsInteger();
    TGuid GetAsGuid();
    void SetAsBoolean(bool value);
    void SetAsDateTime(TDateTime value);
    void SetAsFloat(double value);
    void SetAsInteger(std::int32_t value);
    /// The stored bytes (a text without its length); zeros when they may not be read.
    SecureString GetRawValue();
    /// The stored default as the user's locale shows it.
    std::string GetDefaultText() const;
    /// 0 for text (variable), else the value's byte count.
    int GetValueSize() const { return FixedValueSize(m_fieldType); }
    /// Stores length bytes as the value; oldLength >= 0 gives the slot's current size (a type
    /// conversion re-lays the slot).
    void WriteValue(const void* bytes, std::int32_t length, std::int32_t oldLength = -1, bool mask = true);

    // --- the definition
    TPwdFieldsList* Layout() const { return m_layout; }
    std::uint8_t FieldType() const { return m_fieldType; }
    std::uint8_t SubType() const { return m_subType; }
    const std::string& Name() const { return m_name; }
    std::int32_t Index() const { return m_index; }
    std::int32_t Id() const { return m_id; }
    std::int32_t Position() const { return m_position; }
    bool Visible() const { return m_visible != 0; }
    std::int32_t ColumnWidth() const { return m_columnWidth; }
    const std::string& Description() const { return m_description; }
    std::int32_t EditorPosition() const { return m_editorPosition; }
    std::int32_t CharWidth() const { return m_charWidth; }
    const std::string& ListValues() const { return m_listValues; }
    const std::string& DefaultValue() const { return m_defaultValue; }
    const TGuid& Uid() const { return m_uid; }
    bool IsSystem() const { return IsSystemSubType(m_subType); }
    /// The section index, clamped (and stored clamped) to the layout's last section.
    std::uint8_t GetSection();

    void SetName(const std::string& name);
    void SetFieldType(int type);
    void SetSubType(int subType);
    void SetDefaultText(std::string_view text);
    void SetDescription(const std::string& text);
    void SetListValues(const std::string& text);
    /// Sets the editor position.
    void SetPosition(std::int32_t value);
    void SetSection(int index);
    void SetVisible(bool visible);
    /// Sets the column width in pixels.
    void SetCharWidth(std::int32_t pixels);
    void AssignNewId();
    /// Takes source's editor position, column position and section, and nothing else (a merged
    /// definition whose other properties this copy changed later).
    void AssignPlacement(const TPwdField& source);
    /// Sets the id without touching the database's counter (a copied layout marks its ids).
    void SetIdRaw(std::int32_t id) { m_id = id; }
    void Assign(const TPwdField& source);
    void LogDefinitionChange(const std::string& oldName, const std::string& newName);

    void WriteTo(TCryptStream& stream) const;
    void ReadFrom(TCryptStream& stream);

    // Transient state, used by the layout, the records and the merge.
    bool UnrestrictedRead = false;
    std::int32_t ConversionDepth = 0;
    bool Mapped = false;
    TGuid LastLoggedGroup{};
    std::int32_t BlockIndex = 0;

private:
    friend class TPwdFieldsList;

    TPwdBase* Base() const;
    bool MayRead();
    void CheckSystemField() const;
    void CheckAdmin() const;

    TPwdFieldsList* m_layout;
    std::uint8_t m_fieldType = ftText;
    std::uint8_t m_subType = fstRegular;
    std::string m_name;
    std::int32_t m_index = 0;
    std::int32_t m_id = 0;
    std::int32_t m_position = 0;
    std::uint8_t m_visible = 1;
    std::int32_t m_columnWidth = 70;
    std::uint8_t m_section = 0;
    std::string m_description;
    std::int32_t m_editorPosition = 0;
    std::int32_t m_charWidth = 0;
    std::string m_listValues;
    std::string m_defaultValue;
    TGuid m_uid{};
};

/// Sets a field's UnrestrictedRead for a scope and puts the previous state back: the database's
/// own reads (logging, merging, writing) do not depend on who is logged on.
class TUnrestrictedReadScope final {
public:
    explicit TUnrestrictedReadScope(TPwdField& field) : m_field(field), m_previous(field.UnrestrictedRead) {
        field.UnrestrictedRead = true;
    }
    ~TUnrestrictedReadScope() { m_field.UnrestrictedRead = m_previous; }
    TUnrestrictedReadScope(const TUnrestrictedReadScope&) = delete;
    TUnrestrictedReadScope& operator=(const TUnrestrictedReadScope&) = delete;

private:
    TPwdField& m_field;
    bool m_previous;
};

/// The field's text whatever the identity may read.
SecureString ReadUnrestricted(TPwdField& field);

/// What a field definition's entry in the change log records of the field's id, which value
/// entries name the field by: "id:" and the id in decimal. A merge that meets a value entry of a
/// folder no copy holds any more finds the field it was made for through it.
std::string FieldIdLogText(std::int32_t id);
/// The id a text FieldIdLogText made names; false when text is not one.
bool ReadFieldIdLogText(std::string_view text, std::int32_t& id);

/// A folder's field layout; owns its fields.
class TPwdFieldsList final {
public:
    explicit TPwdFieldsList(TPwdFolder* folder);
    ~TPwdFieldsList();

    TPwdFieldsList(const TPwdFieldsList&) = delete;
    TPwdFieldsList& operator=(const TPwdFieldsList&) = delete;

    TPwdFolder* Folder() const { return m_folder; }
    TPwdBase* Base() const;
    TPwdPassword* BoundRecord() const { return m_boundRecord; }
    void SetBoundRecord(TPwdPassword* record) { m_boundRecord = record; }

    int Count() const { return static_cast<int>(m_fields.size()); }
    TPwdField* GetField(int index) const { return m_fields[static_cast<std::size_t>(index)]; }
    TPwdField* GetFieldByPosition(int position) const;
    /// The k-th visible field in column order, nil past the last one.
    TPwdField* GetVisibleField(int k) const;
    /// The i-th field in (section, editor position) order.
    TPwdField* GetSortedField(int i);
    TPwdField* GetTitleField();

    TPwdField* FindById(std::int32_t id) const;
    TPwdField* FindByName(std::string_view name) const;
    TPwdField* FindBySubType(int subType) const;
    TPwdField* FindByUid(const TGuid& uid) const;

    TPwdField* AddField(const std::string& name, int type, int subType, std::int32_t id = -1);
    void DeleteField(int index);
    void Assign(const TPwdFieldsList& source);
    bool SameLayout(const TPwdFieldsList& other) const;

    const std::vector<std::string>& SectionNames() const { return m_sectionNames; }
    int SectionCount() const { return static_cast<int>(m_sectionNames.size()); }
    void SetSectionName(int index, const std::string& name);
    void SetDefaultSections();
    void LoadTemplate(std::string_view text);
    /// The ten fields and two sections of a new database's layout (into an empty layout).
    void FillDefault();

    void RebuildIndexMaps();
    /// A field came or went: every record below the folder drops its value offsets.
    void ListChanged();
    /// Frees the fields and empties the maps and caches; the section names stay.
    void Clear();
    /// Clear, and the section names too.
    void ClearAll();

    /// Calls fn for every record below the folder, not descending into folders with a layout of
    /// their own.
    void ForEachRecord(const std::function<void(TPwdPassword&)>& fn) const;

    void WriteTo(TCryptStream& stream) const;
    void ReadFrom(TCryptStream& stream);

    std::int32_t BlockIndex = 0;

private:
    friend class TPwdField;

    TPwdFolder* m_folder;
    TPwdPassword* m_boundRecord = nullptr;
    std::vector<TPwdField*> m_fields;  // owned
    std::vector<std::int32_t> m_positionMap;
    std::vector<std::int32_t> m_visibleMap;
    std::vector<TPwdField*> m_sorted;  // cache, empty until first use
    std::vector<std::string> m_sectionNames;
    TPwdField* m_title = nullptr;  // cache
    bool m_titleKnown = false;
};

}  // namespace qv
