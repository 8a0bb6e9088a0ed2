/*
 * Reads and writes the values that records keep for a folder's field layout, and maintains the
 * layout itself: its field definitions, section names and lookup maps. A record bound to a layout
 * holds one byte buffer plus an offsets table with one start per field. A text slot is a plain
 * 4-byte length word followed by masked bytes; every other type has a fixed-size masked slot.
 * Value writes go through WriteValue, which checks modify rights, resizes the slot, shifts later
 * offsets, marks the database modified and logs the change. A definition change is logged at most
 * once per field and change group, and SetFieldType rewrites every record under the layout while
 * ConversionDepth is raised.
 */
#include "database/PwdFields.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/DateTime.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "database/ChangesLog.h"
#include "database/CryptStream.h"
#include "database/PwdDatabase.h"
#include "database/PwdItems.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

namespace pwd = res::pwdbase;

namespace {

// Numbers are copied into and out of value slots with memcpy in native byte order, so the stored
// byte order matches only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "value slots hold little-endian numbers");

// Shown in place of a value the current identity may not read, and in place of a text whose first
// byte is zero.
constexpr char kHiddenText[] = "******";
// Value access through a layout that no record is bound to is a caller's mistake, not a user's.
constexpr char sNoBoundRecord[] = "No record is bound to the field layout.";

// Reads the plain length word of a text slot at byte at. memcpy avoids an unaligned access. The
// caller must first check that at + 4 lies within the buffer.
std::int32_t ReadLength(const TRecordValues& values, std::size_t at) {
    std::int32_t length;
    std::memcpy(&length, values.data() + at, sizeof length);
    return length;
}

// Writes a text slot's length word unmasked, as ReadLength expects. The four bytes at at must
// already exist.
void WriteLength(TRecordValues& values, std::size_t at, std::int32_t length) {
    std::memcpy(values.data() + at, &length, sizeof length);
}

/// Raises what LogDefinitionChange would raise, before an operation changes any record.
void CheckDefinitionLoggable(const TPwdField& field) {
    // A layout with no folder, or whose folder logs nothing, can never make LogDefinitionChange
    // throw.
    const TPwdFolder* folder = field.Layout()->Folder();
    if (folder == nullptr || !folder->ShouldLogChanges()) return;
    // The field has already been logged in the folder's current change group, so no new entry and
    // no uid check would follow.
    if (!IsNullGuid(field.LastLoggedGroup) && SameGuid(field.LastLoggedGroup, folder->ChangeGroup())) return;
    // Throwing here, before SetFieldType or DeleteField touches any record, keeps a refused change
    // from leaving records half converted.
    if (IsNullGuid(field.Uid())) throw Exception(pwd::sAddChangeActEmptyUid);
}

/// The record the layout is bound to, laid out for the layout's current fields. A bound record
/// whose offsets a layout change dropped is laid out again here, so that a stale table is never
/// used as an index.
TPwdPassword& BoundRecordOf(const TPwdField& field) {
    TPwdFieldsList* layout = field.Layout();
    TPwdPassword* record = layout->BoundRecord();
    if (record == nullptr) throw Exception(sNoBoundRecord);
    // The offsets table must have exactly one entry per field; a size mismatch means AddField,
    // DeleteField or ListChanged dropped it.
    const auto count = static_cast<std::size_t>(layout->Count());
    if (record->Offsets().size() != count) {
        // PrepareValues may fail, bind another record, or still leave a mismatch; each of these is
        // refused rather than indexing with a stale table.
        if (!record->PrepareValues(0) || layout->BoundRecord() != record || record->Offsets().size() != count) {
            throw Exception(sNoBoundRecord);
        }
    }
    return *record;
}

/// Where a field's value bytes lie in the bound record's buffer.
struct TValueSlot {
    TPwdPassword* Record;
    std::size_t Data;    // first value byte
    std::size_t Length;  // value bytes (a text's stored length)
};

// Finds the data start and byte length of this field's value. Example: a text slot at offset 10
// whose length word reads 5 gives Data 14 and Length 5. A fixed slot gives Data equal to its
// offset and Length FixedValueSize of its type.
TValueSlot SlotOf(const TPwdField& field) {
    TPwdPassword& record = BoundRecordOf(field);
    const TRecordValues& values = record.Values();
    const auto start = static_cast<std::size_t>(record.Offsets()[static_cast<std::size_t>(field.Index())]);
    std::int64_t length = FixedValueSize(field.FieldType());
    std::size_t data = start;
    if (field.FieldType() == ftText) {
        if (start + 4 > values.size()) throw Exception(pwd::sDataDamaged);
        length = ReadLength(values, start);
        data += 4;
    }
    // A laid-out buffer holds every slot whole; anything else is damage, never an index.
    if (length < 0 || data + static_cast<std::size_t>(length) > values.size()) throw Exception(pwd::sDataDamaged);
    return {&record, data, static_cast<std::size_t>(length)};
}

/// Grows or shrinks the region [at, at + oldLength) of the bound record's buffer to newLength
/// bytes (new bytes are zero) and moves the slots of the later fields along.
void ResizeRegion(TPwdPassword& record, int index, std::size_t at, std::size_t oldLength, std::size_t newLength) {
    // Example: index 2, at 20, old length 5, new length 8 inserts three zero bytes at 25 and adds
    // 3 to offsets[3] onward. The existing bytes keep their place, so the caller then overwrites
    // the region.
    if (newLength == oldLength) return;
    TRecordValues& values = record.Values();
    if (newLength > oldLength) {
        const std::size_t grow = newLength - oldLength;
        // Offsets are 32-bit, so the buffer may not grow past the largest int32.
        if (values.size() + grow > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw Exception(pwd::sDataTooLarge);
        }
        values.insert(values.begin() + static_cast<std::ptrdiff_t>(at + oldLength), grow, 0);
    } else {
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(at + newLength),
                     values.begin() + static_cast<std::ptrdiff_t>(at + oldLength));
    }
    const auto delta = static_cast<std::int64_t>(newLength) - static_cast<std::int64_t>(oldLength);
    TRecordOffsets& offsets = record.Offsets();
    // Only later fields move; the resized field's own start stays where it was.
    for (std::size_t j = static_cast<std::size_t>(index) + 1; j < offsets.size(); ++j) {
        offsets[j] = static_cast<std::int32_t>(offsets[j] + delta);
    }
}

/// Compares new plain bytes with a stored value without unmasking the stored one.
bool SameStoredBytes(const std::uint8_t* stored, const void* bytes, std::size_t length, bool masked) {
    // Zero bytes always match. WriteValue compares lengths first, so this only means "empty and
    // still empty".
    if (length == 0) return true;
    if (!masked) return std::memcmp(stored, bytes, length) == 0;
    // Masks a copy of the new bytes and compares masked with masked, so the stored value is never
    // unmasked for the comparison. SecureBytes holds the copy.
    SecureBytes probe(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + length);
    MaskBuffer(probe.data(), probe.size());
    return std::memcmp(stored, probe.data(), length) == 0;
}

template <typename T>
T ValueAs(const SecureString& raw) {
    // Copies at most sizeof(T) bytes. A shorter raw value leaves the rest zero, so an empty value
    // reads as 0.
    T value{};
    std::memcpy(&value, raw.data(), std::min(sizeof value, raw.size()));
    return value;
}

// Only ASCII A to Z are folded; every other byte must match exactly.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

/// Lines as a string list takes them from a text: CR, LF and CR LF end a line; a line break at the
/// very end adds no empty line.
std::vector<std::string> SplitLines(std::string_view text) {
    // Examples: "a\r\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and an empty text
    // gives no lines.
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // CR LF counts as one break; a lone CR or LF is a break by itself.
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

/// A change logged for a record that is not being edited is a change group of its own: the
/// record must not keep that group, or its next change (a deletion, say) would join it and a
/// merge that already holds the group would never replay it.
void SettleChangeGroup(TPwdItem& record) {
    // A record in edit mode keeps its group so that all changes of one edit travel together.
    if (record.EditState() == esBrowse) record.SetChangeGroup(TGuid{});
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    // Built anew rather than replaced in place: GCC 12 at -O3 warns falsely on string::replace.
    std::string out;
    std::size_t start = 0;
    // Each search resumes after the matched text in the original, so inserted text is not searched
    // again.
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
        out.append(text, start, at - start);
        out.append(to);
    }
    out.append(text, start, std::string::npos);
    text.swap(out);
}

/// The Name=Value lines of a folder template.
class TTemplateValues final {
public:
    // Each line splits at its first '=', so a value may itself contain '='. Lines without '=' are
    // skipped, and keys are not trimmed.
    explicit TTemplateValues(std::string_view text) {
        for (const std::string& line : SplitLines(text)) {
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            m_lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }

    /// The first value under the key (keys compare without regard to case), unescaped.
    std::string Text(const std::string& key) const {
        const std::string* value = Find(key);
        if (value == nullptr) return {};
        std::string text = *value;
        ReplaceAll(text, "\\r", "\r");
        ReplaceAll(text, "\\n", "\n");
        ReplaceAll(text, "\\\\", "\\");
        return text;
    }

    std::int32_t Int(const std::string& key, std::int32_t fallback) const {
        const std::string* value = Find(key);
        std::int32_t number;
        // A missing key and a value that does not parse as an integer both give fallback.
        return value != nullptr && TryStrToInt(*value, number) ? number : fallback;
    }

private:
    const std::string* Find(const std::string& key) const {
        for (const auto& [name, value] : m_lines) {
            if (EqualsNoCaseAscii(name, key)) return &value;
        }
        return nullptr;
    }

    std::vector<std::pair<std::string, std::string>> m_lines;
};

}  // namespace

// Accepts the range from ftText to ftBoolean; AddField, SetFieldType and ReadFrom all refuse other
// values.
bool IsValidFieldType(int type) {
    return type >= ftText && type <= ftBoolean;
}

bool IsValidFieldSubType(int subType) {
    // Regular through list subtypes, plus the subtypes IsSystemSubType accepts.
    return (subType >= fstRegular && subType <= fstList) || IsSystemSubType(subType);
}

// System fields carry these fixed descriptions and never store one: WriteTo omits it and ReadFrom
// restores it from here.
std::string SystemFieldDescription(int subType) {
    switch (subType) {
        case fstCreated:
            return pwd::sDescrCreated;
        case fstModified:
            return pwd::sDescrModified;
        case fstExpire:
            return pwd::sDescrExpire;
        case fstModifiedBy:
            return pwd::sDescrModifiedBy;
        default:
            return {};
    }
}

// =============================================================================================
// TPwdField

TPwdField::TPwdField(TPwdFieldsList* layout) : m_layout(layout) {}

// Nil for a layout without a folder, or a folder without a database; rights checks, logging and
// modified marks are then skipped.
TPwdBase* TPwdField::Base() const {
    return m_layout != nullptr ? m_layout->Base() : nullptr;
}

void TPwdField::CheckAdmin() const {
    // Requires the "A" rights letter on the database; a field with no database is not checked.
    if (TPwdBase* base = Base()) base->CheckRights("A");
}

void TPwdField::CheckSystemField() const {
    if (IsSystem()) throw Exception(Format(pwd::sFieldCanNotBeModified, m_name));
}

// UnrestrictedRead, set while ReadUnrestricted runs, bypasses every check. Otherwise the bound
// record must give read rights, and a password field also needs HasRights("VM", true).
bool TPwdField::MayRead() {
    if (UnrestrictedRead) return true;
    const TPwdPassword* record = m_layout->BoundRecord();
    if (record == nullptr || !record->HasRights("", true)) return false;
    return m_subType != fstPassword || record->HasRights("VM", true);
}

// --- values --------------------------------------------------------------------------------

SecureString TPwdField::GetText() {
    // A modified-by value is withheld entirely while the database has at most one user.
    if (m_subType == fstModifiedBy) {
        const TPwdBase* base = Base();
        if (base == nullptr || base->UserCount() <= 1) return {};
    }
    const TValueSlot slot = SlotOf(*this);
    const bool readable = MayRead();
    const std::uint8_t* stored = slot.Record->Values().data() + slot.Data;

    if (m_fieldType == ftText || m_fieldType == ftGuid) {
        // An empty text reads as empty only for an identity that may read it; one that may not
        // cannot tell it was empty.
        if (slot.Length == 0) return readable ? SecureString() : SecureString(kHiddenText);
        // Withheld bytes read as zeros, and a value that starts with a zero byte shows as hidden.
        if (!readable) return SecureString(kHiddenText);
        // The stored bytes are masked, and applying MaskBuffer to the copy gives the plain text.
        SecureString text(std::string_view(reinterpret_cast<const char*>(stored), slot.Length));
        MaskBuffer(text.data(), text.size());
        if (text[0] == '\0') return SecureString(kHiddenText);
        return text;
    }
    if (!readable) return SecureString(kHiddenText);

    // Sixteen bytes are enough for any fixed slot this switch reads. The copy is unmasked in a
    // local buffer and wiped at the end.
    std::uint8_t raw[16] = {};
    const std::size_t size = std::min(slot.Length, sizeof raw);
    std::memcpy(raw, stored, size);
    MaskBuffer(raw, size);
    SecureString text;
    switch (m_fieldType) {
        case ftDateTime: {
            double value;
            std::memcpy(&value, raw, sizeof value);
            // A zero date means "no date" and reads as empty text.
            if (value == 0) break;
            std::string printed = DateTimeToStr(value);
            text = SecureString(std::string_view(printed));
            // The temporary std::string held plain text and is wiped before it is freed.
            SecureWipe(printed.data(), printed.size());
            // The stored value is record content: the log names only the failure.
            if (text.empty()) PwdLog(pwd::sErrorConvertingDate + std::string(res::datetime::sInvalidDate));
            break;
        }
        case ftInteger: {
            std::int32_t value;
            std::memcpy(&value, raw, sizeof value);
            // Example: a stored 42 reads as "42". A float is printed with 15 significant digits.
            text = SecureString(std::string_view(std::to_string(value)));
            break;
        }
        case ftFloat: {
            double value;
            std::memcpy(&value, raw, sizeof value);
            text = SecureString(std::string_view(FloatToStrGeneral(value, 15)));
            break;
        }
        case ftBoolean:
            // A true Boolean prints "+", a false one as empty text; SetText reads both back.
            if (raw[0] != 0) text = "+";
            break;
        default:
            break;
    }
    SecureWipe(raw, sizeof raw);
    return text;
}

// Parses text for the field's type and writes the result through WriteValue. Unparsable text
// stores 0: "abc" in an integer field becomes 0, and in a date field it reads back as empty.
void TPwdField::SetText(std::string_view text) {
    switch (m_fieldType) {
        case ftText:
            // The length must fit the signed 32-bit length word.
            if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
                throw Exception(pwd::sDataTooLarge);
            }
            WriteValue(text.data(), static_cast<std::int32_t>(text.size()));
            break;
        case ftDateTime: {
            TDateTime value = 0;
            if (!TryStrToDateTime(text, value)) value = 0;
            SetAsDateTime(value);
            break;
        }
        case ftInteger: {
            std::int32_t value = 0;
            if (!TryStrToInt(text, value)) value = 0;
            SetAsInteger(value);
            break;
        }
        case ftFloat: {
            double value = 0;
            if (!TryStrToFloat(text, value)) value = 0;
            SetAsFloat(value);
            break;
        }
        case ftGuid: {
            // The slot is 16 bytes whatever the text: a shorter text is padded with zeros, a longer
            // one cut.
            std::uint8_t bytes[16] = {};
            std::memcpy(bytes, text.data(), std::min(text.size(), sizeof bytes));
            WriteValue(bytes, sizeof bytes);
            SecureWipe(bytes, sizeof bytes);
            break;
        }
        case ftBoolean: {
            // "+" is how a true value prints: values travel between layouts, copies and merges as
            // text, so it must read back as true.
            std::int32_t number = 0;
            // Examples: "+" and "2" store true; "0", "abc" and "" store false.
            SetAsBoolean(text == "+" || (!text.empty() && TryStrToInt(text, number) && number != 0));
            break;
        }
        default:
            // Unreachable for a field whose type passed IsValidFieldType.
            throw Exception(Format(pwd::sInvalidFieldType, static_cast<int>(m_fieldType)));
    }
}

// The unmasked bytes of the slot. An identity that may not read gets zeros of the same length, so
// the GetAs readers see 0, false or a null GUID.
SecureString TPwdField::GetRawValue() {
    const TValueSlot slot = SlotOf(*this);
    if (slot.Length == 0) return {};
    if (!MayRead()) return SecureString(slot.Length, '\0');
    const std::uint8_t* stored = slot.Record->Values().data() + slot.Data;
    SecureString raw(std::string_view(reinterpret_cast<const char*>(stored), slot.Length));
    MaskBuffer(raw.data(), raw.size());
    return raw;
}

bool TPwdField::GetAsBoolean() {
    const SecureString raw = GetRawValue();
    // Any nonzero first byte counts as true.
    return !raw.empty() && raw[0] != 0;
}

TDateTime TPwdField::GetAsDateTime() {
    return ValueAs<double>(GetRawValue());
}
double TPwdField::GetAsFloat() {
    return ValueAs<double>(GetRawValue());
}
std::int32_t TPwdField::GetAsInteger() {
    return ValueAs<std::int32_t>(GetRawValue());
}

TGuid TPwdField::GetAsGuid() {
    const SecureString raw = GetRawValue();
    TGuid guid{};
    // Copies at most 16 bytes; a shorter value leaves the rest of the GUID zero.
    std::memcpy(guid.Bytes, raw.data(), std::min(sizeof guid.Bytes, raw.size()));
    return guid;
}

void TPwdField::SetAsBoolean(bool value) {
    // A single byte; WriteValue refuses any length other than the fixed slot's size.
    const std::uint8_t byte = value ? 1 : 0;
    WriteValue(&byte, 1);
}

void TPwdField::SetAsDateTime(TDateTime value) {
    WriteValue(&value, sizeof value);
}
void TPwdField::SetAsFloat(double value) {
    WriteValue(&value, sizeof value);
}
void TPwdField::SetAsInteger(std::int32_t value) {
    WriteValue(&value, sizeof value);
}

// The default as the user should see it, in the local format.
std::string TPwdField::GetDefaultText() const {
    switch (m_fieldType) {
        case ftDateTime: {
            if (m_defaultValue.empty()) return {};
            // Stored defaults always use "." (NormalizeFieldValue).
            double value;
            // A default that does not parse as a number is shown as stored.
            if (!TryStrToFloat(m_defaultValue, value, TFormatSettings())) return m_defaultValue;
            return DateTimeToStr(value);
        }
        case ftFloat: {
            if (m_defaultValue.empty()) return "0";
            std::string text = m_defaultValue;
            // Example: a stored "1.5" shows as "1,5" where the decimal separator is a comma. An
            // empty float default shows as "0".
            std::replace(text.begin(), text.end(), '.', FormatSettings().DecimalSeparator);
            return text;
        }
        default:
            return m_defaultValue;
    }
}

// The single path for value writes. oldLength, when zero or more, is taken as the slot's current
// size instead of the stored length or fixed size; mask selects whether the written bytes are
// masked. While ConversionDepth is above zero (SetFieldType), the modify check, the unchanged
// test, the modified mark and the log are all skipped.
void TPwdField::WriteValue(const void* bytes, std::int32_t length, std::int32_t oldLength, bool mask) {
    TPwdPassword& record = BoundRecordOf(*this);
    if (ConversionDepth <= 0) record.CheckCanModify();
    if (length < 0) throw Exception(pwd::sInvalidFieldValue);

    const bool isText = m_fieldType == ftText;
    TRecordValues& values = record.Values();
    const auto start = static_cast<std::size_t>(record.Offsets()[static_cast<std::size_t>(m_index)]);
    const std::size_t data = start + (isText ? 4 : 0);
    std::int64_t current = FixedValueSize(m_fieldType);
    // A caller-supplied old length wins over the stored one, which SetFieldType's rewrite relies
    // on.
    if (oldLength >= 0) {
        current = oldLength;
    } else if (isText) {
        if (start + 4 > values.size()) throw Exception(pwd::sDataDamaged);
        current = ReadLength(values, start);
    }
    if (current < 0 || data + static_cast<std::size_t>(current) > values.size()) {
        throw Exception(pwd::sDataDamaged);
    }
    // A fixed slot keeps its size; bytes of another size would spill into the next value.
    if (!isText && oldLength < 0 && length != current) throw Exception(pwd::sInvalidFieldValue);

    TPwdBase* base = Base();
    // Stamp subtypes are never logged; neither is a change made during conversion or without a
    // database.
    const bool logs =
        ConversionDepth <= 0 && base != nullptr && !IsStampSubType(m_subType) && record.ShouldLogChanges();
    SecureString oldText;
    if (ConversionDepth <= 0) {
        // A write of identical bytes returns here: no modified mark and no log entry.
        const bool changed =
            length != current || !SameStoredBytes(values.data() + data, bytes, static_cast<std::size_t>(length), mask);
        if (!changed) return;
        // The old text is read before the bytes change, without the read check, so the log entry
        // holds the real value.
        if (logs) oldText = ReadUnrestricted(*this);
    }

    // The slot is resized first, so later offsets are correct before the length word and the bytes
    // are written.
    ResizeRegion(record, m_index, data, static_cast<std::size_t>(current), static_cast<std::size_t>(length));
    if (isText) WriteLength(values, start, length);
    if (length > 0) {
        std::memcpy(values.data() + data, bytes, static_cast<std::size_t>(length));
        if (mask) MaskBuffer(values.data() + data, static_cast<std::size_t>(length));
    }

    if (ConversionDepth > 0 || base == nullptr) return;
    // Stamp fields still mark the database modified, but they return before AddChange.
    base->SetModified(true);
    if (IsStampSubType(m_subType)) return;
    SecureString newText;
    if (logs) newText = ReadUnrestricted(*this);
    // Also when nothing is logged: the change group tells Post that the edit changed something.
    base->AddChange(&record, caUpdate, m_id, oldText.View(), newText.View());
}

// --- the definition ------------------------------------------------------------------------

std::uint8_t TPwdField::GetSection() {
    // With no section at all this stores 255, as the byte of -1.
    const int last = m_layout->SectionCount() - 1;
    // Clamps a section index beyond the layout's sections to the last one. Example: with two
    // sections, a stored 5 becomes 1.
    if (static_cast<int>(m_section) > last) m_section = static_cast<std::uint8_t>(last);
    return m_section;
}

void TPwdField::SetName(const std::string& name) {
    // Renaming to the same name does nothing and needs no rights.
    if (name == m_name) return;
    CheckAdmin();
    if (TPwdBase* base = Base()) base->SetModified(true);
    // Logged before the assignment, so the entry carries the old name and the new one.
    LogDefinitionChange(m_name, name);
    m_name = name;
}

// Converts every record under the layout from the old type to the new one, logging each value that
// changes as text.
void TPwdField::SetFieldType(int type) {
    if (!IsValidFieldType(type)) throw Exception(Format(pwd::sInvalidFieldType, type));
    if (type == m_fieldType) return;
    CheckAdmin();
    CheckSystemField();
    // All refusals come before the first record is touched.
    CheckDefinitionLoggable(*this);

    const std::uint8_t oldType = m_fieldType;
    const auto newType = static_cast<std::uint8_t>(type);
    TPwdBase* base = Base();
    // Raising ConversionDepth lets SetText and WriteValue inside the loop skip their checks and
    // logging, because entries are added here per record.
    ++ConversionDepth;
    try {
        m_layout->ForEachRecord([&](TPwdPassword& record) {
            if (!record.PrepareValues(0)) return;
            // GetText must still see the old type; the type is switched per record and set back at
            // the end of each pass.
            const SecureString oldText = GetText();
            TRecordValues& values = record.Values();
            const auto start = static_cast<std::size_t>(record.Offsets()[static_cast<std::size_t>(m_index)]);
            // The slot's full current size: the length word plus the text for a text, else the
            // fixed size.
            const std::size_t oldSize = oldType == ftText ? 4 + static_cast<std::size_t>(ReadLength(values, start))
                                                          : static_cast<std::size_t>(FixedValueSize(oldType));
            m_fieldType = newType;
            if (newType == ftText) {
                // The slot becomes a text of its old size less the length word (plain, like every
                // length); SetText then rewrites it.
                if (oldSize < 4) ResizeRegion(record, m_index, start, oldSize, 4);
                // Example: an integer 42 (a 4-byte slot) becoming text reuses those 4 bytes as a
                // length word set to 0, and SetText("42") then grows the slot. Text "hello" (9
                // bytes) becoming an integer shrinks to 4 bytes, and SetText stores 0 because
                // "hello" is not a number.
                WriteLength(values, start, static_cast<std::int32_t>(oldSize < 4 ? 0 : oldSize - 4));
            } else {
                ResizeRegion(record, m_index, start, oldSize, static_cast<std::size_t>(FixedValueSize(newType)));
            }
            SetText(oldText.View());
            if (base != nullptr && !IsStampSubType(m_subType)) {
                const SecureString newText = ReadUnrestricted(*this);
                // A record whose printed value survived the conversion unchanged gets no entry.
                if (newText.View() != oldText.View()) {
                    base->AddChange(&record, caUpdate, m_id, oldText.View(), newText.View());
                    SettleChangeGroup(record);
                }
            }
            m_fieldType = oldType;
        });
    } catch (...) {
        // Restores the type and depth before rethrowing; records already converted stay converted.
        m_fieldType = oldType;
        --ConversionDepth;
        throw;
    }
    --ConversionDepth;
    m_fieldType = newType;
    // Both the sorted order and the title choice depend on the type, so both caches are dropped.
    m_layout->m_sorted.clear();
    m_layout->m_titleKnown = false;
    if (base != nullptr) base->SetModified(true);
    // The definition entry names the field twice because its name did not change.
    LogDefinitionChange(m_name, m_name);
}

void TPwdField::SetSubType(int subType) {
    if (!IsValidFieldSubType(subType)) throw Exception(Format(pwd::sInvalidFieldSubType, subType));
    if (subType == m_subType) return;
    CheckAdmin();
    // CheckSystemField tests the current subtype, so a system field cannot be given another
    // subtype, but a regular field can be made a system one.
    CheckSystemField();
    m_subType = static_cast<std::uint8_t>(subType);
    // A system subtype replaces any description with its fixed one.
    if (IsSystem()) m_description = SystemFieldDescription(subType);
    m_layout->m_titleKnown = false;
    if (TPwdBase* base = Base()) base->SetModified(true);
    LogDefinitionChange(m_name, m_name);
}

void TPwdField::SetDefaultText(std::string_view text) {
    CheckAdmin();
    // The text is normalized before comparing, so a default that normalizes to the stored value
    // changes nothing.
    std::string value = NormalizeFieldValue(text, m_fieldType);
    if (value == m_defaultValue) return;
    CheckSystemField();
    m_defaultValue = std::move(value);
    if (TPwdBase* base = Base()) base->SetModified(true);
    LogDefinitionChange(m_name, m_name);
}

void TPwdField::SetDescription(const std::string& text) {
    CheckAdmin();
    if (text == m_description) return;
    CheckSystemField();
    m_description = text;
    if (TPwdBase* base = Base()) base->SetModified(true);
    LogDefinitionChange(m_name, m_name);
}

void TPwdField::SetListValues(const std::string& text) {
    if (text == m_listValues) return;
    CheckAdmin();
    CheckSystemField();
    m_listValues = text;
    if (TPwdBase* base = Base()) base->SetModified(true);
    LogDefinitionChange(m_name, m_name);
}

void TPwdField::SetPosition(std::int32_t value) {
    // Changes the editor position, which orders GetSortedField; the column position m_position is
    // left alone.
    if (value == m_editorPosition) return;
    CheckAdmin();
    m_editorPosition = value;
    m_layout->m_sorted.clear();
    m_layout->m_titleKnown = false;
    if (TPwdBase* base = Base()) base->SetModified(true);
    LogDefinitionChange(m_name, m_name);
}

void TPwdField::SetSection(int index) {
    CheckAdmin();
    // The index is stored as a byte; GetSection later clamps it to the existing sections.
    const auto section = static_cast<std::uint8_t>(index);
    if (section == m_section) return;
    m_section = section;
    m_layout->m_sorted.clear();
    m_layout->m_titleKnown = false;
    if (TPwdBase* base = Base()) base->SetModified(true);
    LogDefinitionChange(m_name, m_name);
}

// Visibility and width are view settings: they need no rights and log nothing, but they do mark
// the database modified.
void TPwdField::SetVisible(bool visible) {
    const std::uint8_t value = visible ? 1 : 0;
    if (value == m_visible) return;
    m_visible = value;
    if (TPwdBase* base = Base()) base->SetModified(true);
    // The visible map lists visible fields in column order, so it has to be rebuilt.
    m_layout->RebuildIndexMaps();
}

void TPwdField::SetCharWidth(std::int32_t pixels) {
    if (pixels == m_columnWidth) return;
    m_columnWidth = pixels;
    if (TPwdBase* base = Base()) base->SetModified(true);
}

void TPwdField::AssignNewId() {
    // Takes the next number from the database's counter; a field with no database keeps its id.
    if (TPwdBase* base = Base()) m_id = ++base->NextFieldId;
}

void TPwdField::AssignPlacement(const TPwdField& source) {
    if (&source == this) return;
    CheckAdmin();
    m_editorPosition = source.m_editorPosition;
    m_position = source.m_position;
    m_section = source.m_section;
    // The copied section may not exist in this layout, so it is clamped at once.
    GetSection();
    m_layout->m_sorted.clear();
    m_layout->m_titleKnown = false;
    if (TPwdBase* base = Base()) base->SetModified(true);
}

// Copies the whole definition, including id and uid. There is no rights check, no modified mark
// and no log entry; the caller accounts for the change.
void TPwdField::Assign(const TPwdField& source) {
    if (&source == this) return;
    // A copy without a uid could not be matched across copies of the database, so it is refused.
    if (IsNullGuid(source.m_uid)) throw Exception(pwd::sAssignEmptyUid);
    m_name = source.m_name;
    m_fieldType = source.m_fieldType;
    m_subType = source.m_subType;
    m_id = source.m_id;
    m_position = source.m_position;
    m_visible = source.m_visible;
    m_columnWidth = source.m_columnWidth;
    m_section = source.m_section;
    GetSection();
    m_description = source.m_description;
    m_editorPosition = source.m_editorPosition;
    m_defaultValue = source.m_defaultValue;
    m_listValues = source.m_listValues;
    m_uid = source.m_uid;
    // An id taken from another database's layout must not be handed out again here.
    if (TPwdBase* base = Base(); base != nullptr && m_id > base->NextFieldId) base->NextFieldId = m_id;
}

// Adds one fcFieldDefinition entry on the folder, naming the field by its uid as sub-GUID. oldName
// and newName tell an addition (old empty), a deletion (new empty) and an edit apart.
void TPwdField::LogDefinitionChange(const std::string& oldName, const std::string& newName) {
    TPwdFolder* folder = m_layout->Folder();
    TPwdBase* base = Base();
    if (folder == nullptr || base == nullptr || !folder->ShouldLogChanges()) return;
    // One entry per field and change group.
    if (!IsNullGuid(LastLoggedGroup) && SameGuid(LastLoggedGroup, folder->ChangeGroup())) return;
    if (IsNullGuid(m_uid)) throw Exception(pwd::sAddChangeActEmptyUid);
    // Value entries name the field by its id, which only this layout gives it: the definition's
    // entry keeps the id, for when no copy holds the layout any more.
    if (TPwdBaseChangeRec* entry = base->AddChange(folder, caUpdate, fcFieldDefinition, oldName, newName, &m_uid))
        entry->ReservedText1 = FieldIdLogText(m_id);
    // Later changes in the same group add nothing more.
    LastLoggedGroup = folder->ChangeGroup();
}

// Example: id 105 gives "id:105"; ReadFieldIdLogText reads it back.
std::string FieldIdLogText(std::int32_t id) {
    return "id:" + std::to_string(id);
}

// Examples: "id:-7" gives -7; "id:", "id:12a" and text without the "id:" prefix give false.
bool ReadFieldIdLogText(std::string_view text, std::int32_t& id) {
    if (!text.starts_with("id:")) return false;
    text.remove_prefix(3);
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    // At most ten digits keeps stoll within range; the int32 check follows.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const std::int64_t value = std::stoll(std::string(text));
    // The magnitude is compared with the positive maximum, so "id:-2147483648" is refused too.
    if (value > std::numeric_limits<std::int32_t>::max()) return false;
    id = static_cast<std::int32_t>(negative ? -value : value);
    return true;
}

// The field order here must match ReadFrom byte for byte.
void TPwdField::WriteTo(TCryptStream& stream) const {
    const TPwdBase* base = Base();
    stream.WriteByte(m_fieldType, true);
    stream.WriteByte(m_subType, true);
    stream.WriteInt32(m_id, true);
    stream.WriteString(m_name);
    stream.WriteInt32(m_position, true);
    stream.WriteByte(m_visible, true);
    stream.WriteInt32(m_columnWidth, true);
    stream.WriteByte(m_section);
    // Only non-system subtypes store a description; ReadFrom uses the same test.
    if (m_subType < fstCreated) stream.WriteString(m_description);
    stream.WriteInt32(m_editorPosition);
    stream.WriteInt32(m_charWidth);
    stream.WriteString(m_defaultValue);
    stream.WriteString(m_listValues);
    detail::WriteGuid(stream, m_uid);
    // The block end is written only when the database's format, and the program's, reach 40001, or
    // when there is no database.
    if (base == nullptr || base->HasVersion(40001)) detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdField::ReadFrom(TCryptStream& stream) {
    TPwdBase* base = Base();
    const std::uint8_t type = stream.ReadByte(true);
    // Type and subtype are validated before either is stored, so a bad file leaves the field's
    // type as it was.
    if (!IsValidFieldType(type)) throw Exception(Format(pwd::sInvalidFieldType, static_cast<int>(type)));
    const std::uint8_t subType = stream.ReadByte(true);
    if (!IsValidFieldSubType(subType)) throw Exception(Format(pwd::sInvalidFieldSubType, static_cast<int>(subType)));
    m_fieldType = type;
    m_subType = subType;
    m_id = stream.ReadInt32(true);
    m_name = stream.ReadString();
    m_position = stream.ReadInt32(true);
    m_visible = stream.ReadByte(true);
    m_columnWidth = stream.ReadInt32(true);
    m_section = stream.ReadByte();
    m_description = m_subType < fstCreated ? stream.ReadString() : SystemFieldDescription(m_subType);
    m_editorPosition = stream.ReadInt32();
    m_charWidth = stream.ReadInt32();
    m_defaultValue = stream.ReadString();
    m_listValues = stream.ReadString();
    m_uid = detail::ReadGuid(stream);
    detail::ReadBlockEnd(stream, BlockIndex, base == nullptr || base->HasVersion(40001));
    if (base != nullptr) {
        // An id read from the file raises the counter, so AddField and AssignNewId never hand it
        // out again.
        if (m_id > base->NextFieldId) base->NextFieldId = m_id;
        // A definition read without a uid gets a new one, but only when the database is open with
        // a password.
        if (IsNullGuid(m_uid) && base->IsOpen()) m_uid = NewGuid();
    }
}

// =============================================================================================
// TPwdFieldsList

TPwdFieldsList::TPwdFieldsList(TPwdFolder* folder) : m_folder(folder) {}

// The list owns its fields and deletes them with itself.
TPwdFieldsList::~TPwdFieldsList() {
    // No notification here: the folder and its records may be going away too.
    for (TPwdField* field : m_fields) delete field;
}

TPwdBase* TPwdFieldsList::Base() const {
    return m_folder != nullptr ? m_folder->GetBase() : nullptr;
}

// Maps a column position to its field. A position outside the map, or one the map leaves at -1,
// gives nil.
TPwdField* TPwdFieldsList::GetFieldByPosition(int position) const {
    if (position < 0 || position >= static_cast<int>(m_positionMap.size())) return nullptr;
    const std::int32_t index = m_positionMap[static_cast<std::size_t>(position)];
    return index >= 0 && index < Count() ? m_fields[static_cast<std::size_t>(index)] : nullptr;
}

// The k-th visible field in column order. The map is padded with -1, so a k past the visible
// fields gives nil.
TPwdField* TPwdFieldsList::GetVisibleField(int k) const {
    if (k < 0 || k >= static_cast<int>(m_visibleMap.size())) return nullptr;
    const std::int32_t index = m_visibleMap[static_cast<std::size_t>(k)];
    return index >= 0 && index < Count() ? m_fields[static_cast<std::size_t>(index)] : nullptr;
}

TPwdField* TPwdFieldsList::GetSortedField(int i) {
    // Rebuilt lazily: setters clear m_sorted, and any size mismatch triggers a new sort.
    if (m_sorted.size() != m_fields.size()) {
        m_sorted = m_fields;
        // Sorted by section, then by editor position; stable, so ties keep index order. GetSection
        // may clamp a field's section during the sort.
        std::stable_sort(m_sorted.begin(), m_sorted.end(), [](TPwdField* a, TPwdField* b) {
            const std::uint8_t sa = a->GetSection();
            const std::uint8_t sb = b->GetSection();
            if (sa != sb) return sa < sb;
            return a->m_editorPosition < b->m_editorPosition;
        });
    }
    if (i < 0 || i >= static_cast<int>(m_sorted.size())) return nullptr;
    return m_sorted[static_cast<std::size_t>(i)];
}

// Picks the field that names a record and caches the choice until m_titleKnown is cleared. In
// sorted order, the first regular, multiline or list text wins at once; otherwise the first URL;
// otherwise the first non-text or system field. Password fields are never chosen. Example: sorted
// Password, URL, Caption gives Caption; Password, URL, Expire gives URL.
TPwdField* TPwdFieldsList::GetTitleField() {
    if (m_titleKnown) return m_title;
    TPwdField* plain = nullptr;
    TPwdField* url = nullptr;
    TPwdField* other = nullptr;
    for (int i = 0; i < Count(); ++i) {
        TPwdField* field = GetSortedField(i);
        const int sub = field->m_subType;
        if (sub == fstPassword) continue;
        if (field->m_fieldType == ftText && (sub == fstRegular || sub == fstMultiline || sub == fstList)) {
            plain = field;
            break;
        }
        if (field->m_fieldType == ftText && sub == fstUrl) {
            if (url == nullptr) url = field;
        } else if (field->m_fieldType != ftText || field->IsSystem()) {
            if (other == nullptr) other = field;
        }
    }
    m_title = plain != nullptr ? plain : url != nullptr ? url : other;
    m_titleKnown = true;
    return m_title;
}

// All finders are linear and return the first match; FindByName ignores case.
TPwdField* TPwdFieldsList::FindById(std::int32_t id) const {
    for (TPwdField* field : m_fields) {
        if (field->m_id == id) return field;
    }
    return nullptr;
}

TPwdField* TPwdFieldsList::FindByName(std::string_view name) const {
    for (TPwdField* field : m_fields) {
        if (CompareTextNoCase(field->m_name, name) == 0) return field;
    }
    return nullptr;
}

TPwdField* TPwdFieldsList::FindBySubType(int subType) const {
    for (TPwdField* field : m_fields) {
        if (field->m_subType == subType) return field;
    }
    return nullptr;
}

TPwdField* TPwdFieldsList::FindByUid(const TGuid& uid) const {
    for (TPwdField* field : m_fields) {
        if (SameGuid(field->m_uid, uid)) return field;
    }
    return nullptr;
}

// Appends a field with the given name, type and subtype. An id of -1 takes the next number from
// the database; a larger explicit id raises the counter.
TPwdField* TPwdFieldsList::AddField(const std::string& name, int type, int subType, std::int32_t id) {
    TPwdBase* base = Base();
    if (base != nullptr) base->CheckRights("A");
    // A field of an unknown kind could be saved but never read back.
    if (!IsValidFieldType(type)) throw Exception(Format(pwd::sInvalidFieldType, type));
    if (!IsValidFieldSubType(subType)) throw Exception(Format(pwd::sInvalidFieldSubType, subType));
    if (base != nullptr) {
        if (id == -1) {
            id = ++base->NextFieldId;
        } else if (id > base->NextFieldId) {
            base->NextFieldId = id;
        }
    }

    auto* field = new TPwdField(this);
    field->m_index = Count();
    m_fields.push_back(field);
    // A field was added, so every record's offsets table is one entry short and is dropped.
    ListChanged();
    // During an update (a load), no uid is made here; FillDefault gives one afterwards.
    if (base == nullptr || base->UpdateDepth() == 0) field->m_uid = NewGuid();
    field->m_id = id;  // the definition's entry records it
    // Logged with an empty old name as an addition. SetName then finds the group already logged
    // and adds nothing, but still checks rights and marks the database modified.
    field->LogDefinitionChange(std::string(), name);
    // A new field takes the last column and editor position.
    field->m_position = field->m_index;
    field->m_editorPosition = field->m_index;
    field->SetName(name);
    field->m_fieldType = static_cast<std::uint8_t>(type);
    field->m_subType = static_cast<std::uint8_t>(subType);
    // A system field's description is fixed; it is what reading the layout back gives.
    if (field->IsSystem()) field->m_description = SystemFieldDescription(subType);
    RebuildIndexMaps();
    // Also drops the bound record's table during an update, when ListChanged skips the records.
    if (m_boundRecord != nullptr) m_boundRecord->DropOffsets();
    return field;
}

// Removes the field's slot from every record, logging each non-blank value as cleared, then
// deletes the definition.
void TPwdFieldsList::DeleteField(int index) {
    TPwdBase* base = Base();
    if (base != nullptr) base->CheckRights("A");
    if (index < 0 || index >= Count()) throw std::out_of_range("TPwdFieldsList::DeleteField");
    TPwdField* field = m_fields[static_cast<std::size_t>(index)];
    // System fields are never deleted.
    if (field->IsSystem()) {
        throw Exception(Format(pwd::sPersistentFieldNotDeleted, field->m_name, static_cast<int>(field->m_subType)));
    }
    CheckDefinitionLoggable(*field);
    if (field->m_id < 0) field->m_id = -1000;

    ForEachRecord([&](TPwdPassword& record) {
        if (!record.PrepareValues(0)) return;
        // The value counts as blank when nothing is left after its leading bytes up to ' ' are
        // skipped; only a non-blank value gets an entry.
        if (base != nullptr && !IsStampSubType(field->m_subType)) {
            const SecureString text = ReadUnrestricted(*field);
            std::string_view blank(text.View());
            while (!blank.empty() && static_cast<unsigned char>(blank.front()) <= ' ') blank.remove_prefix(1);
            if (!blank.empty()) {
                base->AddChange(&record, caUpdate, field->m_id, text.View(), std::string_view());
                SettleChangeGroup(record);
            }
        }
        const TValueSlot slot = SlotOf(*field);
        const auto start = static_cast<std::size_t>(record.Offsets()[static_cast<std::size_t>(index)]);
        TRecordValues& values = record.Values();
        // Erases from the slot's start, including a text's length word, to the end of its data.
        // The record's table is dropped and rebuilt on its next binding.
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(start),
                     values.begin() + static_cast<std::ptrdiff_t>(slot.Data + slot.Length));
        record.DropOffsets();
    });

    // Later indices and positions move down one, so they stay a gapless 0 .. count - 1.
    for (TPwdField* other : m_fields) {
        if (other == field) continue;
        if (other->m_index > field->m_index) --other->m_index;
        if (other->m_position > field->m_position) --other->m_position;
        if (other->m_editorPosition > field->m_editorPosition) --other->m_editorPosition;
    }
    // The deletion entry is logged, with an empty new name, while the field still exists.
    field->LogDefinitionChange(field->m_name, std::string());
    m_fields.erase(m_fields.begin() + index);
    delete field;
    ListChanged();
    RebuildIndexMaps();
    if (base != nullptr) base->SetModified(true);
}

void TPwdFieldsList::Assign(const TPwdFieldsList& source) {
    if (&source == this) return;
    // Check first, so that a refused copy leaves the layout as it was.
    for (const TPwdField* from : source.m_fields) {
        if (IsNullGuid(from->m_uid)) throw Exception(pwd::sAssignEmptyUid);
    }
    Clear();
    m_sectionNames = source.m_sectionNames;
    // TPwdField::Assign copies ids too and raises the database's counter past them.
    for (const TPwdField* from : source.m_fields) {
        auto* field = new TPwdField(this);
        field->m_index = Count();
        m_fields.push_back(field);
        field->Assign(*from);
    }
    ListChanged();
    RebuildIndexMaps();
    if (TPwdBase* base = Base()) base->SetModified(true);
}

// Compares count, section names and, index by index, type, subtype, editor position and name.
// Uids, ids, visibility and defaults are not compared.
bool TPwdFieldsList::SameLayout(const TPwdFieldsList& other) const {
    if (Count() != other.Count() || m_sectionNames != other.m_sectionNames) return false;
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        const TPwdField& a = *m_fields[i];
        const TPwdField& b = *other.m_fields[i];
        if (a.m_fieldType != b.m_fieldType || a.m_subType != b.m_subType || a.m_editorPosition != b.m_editorPosition ||
            a.m_name != b.m_name) {
            return false;
        }
    }
    return true;
}

void TPwdFieldsList::SetSectionName(int index, const std::string& name) {
    // A negative index is ignored, and no rights are checked here.
    if (index < 0) return;
    TPwdBase* base = Base();
    const auto logChange = [&](const std::string& oldName) {
        if (base == nullptr) return;
        if (m_folder != nullptr) base->AddChange(m_folder, caUpdate, fcSection, oldName, name);
        base->SetModified(true);
    };
    if (index < SectionCount()) {
        const std::string oldName = m_sectionNames[static_cast<std::size_t>(index)];
        if (name == oldName) return;
        // An empty name deletes the section, so later sections move down one; fields past the end
        // are clamped by GetSection.
        if (name.empty()) {
            m_sectionNames.erase(m_sectionNames.begin() + index);
        } else {
            m_sectionNames[static_cast<std::size_t>(index)] = name;
        }
        logChange(oldName);
    } else {
        // Grows the list up to index, giving each added section the same name and logging each
        // one. Example: with two sections, index 4 and "X" append three "X" sections and log three
        // entries.
        while (SectionCount() <= index) {
            m_sectionNames.push_back(name);
            logChange(std::string());
        }
    }
    m_sorted.clear();
    m_titleKnown = false;
}

void TPwdFieldsList::SetDefaultSections() {
    // Sets the two default section names without a modified mark or log entry.
    m_sectionNames = {pwd::fcatGeneral, pwd::fcatAdvanced};
    m_sorted.clear();
    m_titleKnown = false;
}

// Replaces the layout with one described by Name=Value lines: Sections, FieldCount, and per field
// n the keys Name, Type, SubType, Section, Visible, CharWidth, Description, DicValues, Position
// and EditorPosition, each followed by n.
void TPwdFieldsList::LoadTemplate(std::string_view text) {
    TPwdBase* base = Base();
    if (m_folder != nullptr) {
        // Records are laid out by the layout, so a folder that already has items is refused.
        if (m_folder->GetItems().Count() > 0) throw Exception(pwd::sFolderNotEmpty);
        if (base != nullptr) base->CheckRights("A");
    }
    ClearAll();
    const TTemplateValues values(text);
    m_sectionNames = SplitLines(values.Text("Sections"));
    const std::int32_t count = values.Int("FieldCount", 0);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        // Missing Type or SubType keys default to 0; AddField validates both.
        TPwdField* field = AddField(values.Text("Name" + n), values.Int("Type" + n, 0), values.Int("SubType" + n, 0));
        field->SetSection(values.Int("Section" + n, 0));
        field->SetVisible(values.Int("Visible" + n, 1) != 0);
        field->m_charWidth = values.Int("CharWidth" + n, 0);
        field->m_description =
            field->IsSystem() ? SystemFieldDescription(field->m_subType) : values.Text("Description" + n);
        field->m_listValues = values.Text("DicValues" + n);
    }
    // Positions are applied only after every field exists, because AddField gives each field its
    // index. RebuildIndexMaps then repairs duplicates or gaps.
    for (TPwdField* field : m_fields) {
        const std::string n = std::to_string(field->m_index);
        field->m_position = values.Int("Position" + n, 0);
        field->m_editorPosition = values.Int("EditorPosition" + n, 0);
    }
    RebuildIndexMaps();
}

void TPwdFieldsList::FillDefault() {
    struct TDefaultField {
        std::int32_t Id;
        const char* Name;
        std::uint8_t Type;
        std::uint8_t SubType;
        std::uint8_t Section;
        std::int32_t EditorPosition;
        std::int32_t ColumnWidth;
    };
    // Ids and editor positions are given per field and differ from the list order; the column
    // position still follows the list order through AddField.
    static constexpr TDefaultField kFields[] = {
        {0, pwd::fnCaption, ftText, fstRegular, 0, 0, 150},
        {1, pwd::fnUser, ftText, fstRegular, 0, 1, 100},
        {2, pwd::fnAccount, ftText, fstRegular, 0, 2, 70},
        {3, pwd::fnUrl, ftText, fstUrl, 0, 3, 150},
        {8, pwd::fnPassword, ftText, fstPassword, 0, 4, 100},
        // Wide enough for a date and a time with seconds at the default font.
        {6, pwd::fnModifyDate, ftDateTime, fstModified, 1, 6, 140},
        {5, pwd::fnCreationDate, ftDateTime, fstCreated, 1, 5, 140},
        {7, pwd::fnExpDate, ftDateTime, fstExpire, 1, 8, 70},
        {4, pwd::fnDescription, ftText, fstMultiline, 1, 9, 200},
        {9, pwd::fnModifiedBy, ftText, fstModifiedBy, 1, 7, 70},
    };
    SetDefaultSections();
    for (const TDefaultField& def : kFields) {
        TPwdField* field = AddField(def.Name, def.Type, def.SubType, def.Id);
        field->m_section = def.Section;
        field->m_editorPosition = def.EditorPosition;
        field->m_columnWidth = def.ColumnWidth;
        if (field->IsSystem()) field->m_description = SystemFieldDescription(def.SubType);
        // The password column is hidden by default.
        if (def.SubType == fstPassword) field->m_visible = 0;
        // Also while the database is being created: every definition needs its identity.
        if (IsNullGuid(field->m_uid)) field->m_uid = NewGuid();
    }
    RebuildIndexMaps();
}

// Resets the caches, makes column positions a permutation of 0 .. count - 1, and rebuilds the
// position and visible maps.
void TPwdFieldsList::RebuildIndexMaps() {
    const std::size_t count = m_fields.size();
    m_sorted.clear();
    m_title = nullptr;
    m_titleKnown = false;

    // Positions must be 0 .. count - 1, each once. A field whose position another field shares, or
    // that lies outside that range (a hand-made template or file), takes the lowest free one.
    std::vector<std::int32_t> holders(count, 0);
    for (const TPwdField* field : m_fields) {
        const std::int32_t p = field->m_position;
        if (p >= 0 && static_cast<std::size_t>(p) < count) ++holders[static_cast<std::size_t>(p)];
    }
    for (TPwdField* field : m_fields) {
        const std::int32_t p = field->m_position;
        const bool inRange = p >= 0 && static_cast<std::size_t>(p) < count;
        // A position in range that only one field holds is kept.
        if (inRange && holders[static_cast<std::size_t>(p)] == 1) continue;
        std::size_t free = 0;
        while (free < count && holders[free] != 0) ++free;
        if (inRange) --holders[static_cast<std::size_t>(p)];
        field->m_position = static_cast<std::int32_t>(free);
        ++holders[free];
    }

    m_positionMap.assign(count, -1);
    // Indexed by position, so the visible map comes out in column order.
    std::vector<std::int32_t> visible(count, -1);
    for (const TPwdField* field : m_fields) {
        const auto p = static_cast<std::size_t>(field->m_position);
        m_positionMap[p] = field->m_index;
        if (field->Visible()) visible[p] = field->m_index;
    }
    m_visibleMap.clear();
    m_visibleMap.reserve(count);
    for (std::int32_t index : visible) {
        if (index >= 0) m_visibleMap.push_back(index);
    }
    // Padded with -1 to the field count, so its size always equals the count.
    m_visibleMap.resize(count, -1);
}

void TPwdFieldsList::ListChanged() {
    // While loading, records come after their layout; a record whose table no longer matches the
    // field count is laid out again on its next binding anyway.
    const TPwdBase* base = Base();
    if (base != nullptr && base->UpdateDepth() > 0) return;
    ForEachRecord([](TPwdPassword& record) { record.DropOffsets(); });
}

void TPwdFieldsList::Clear() {
    // Section names are kept; ClearAll removes them too.
    const bool hadFields = !m_fields.empty();
    for (TPwdField* field : m_fields) delete field;
    m_fields.clear();
    m_positionMap.clear();
    m_visibleMap.clear();
    m_sorted.clear();
    m_title = nullptr;
    m_titleKnown = false;
    if (hadFields) ListChanged();
}

void TPwdFieldsList::ClearAll() {
    Clear();
    m_sectionNames.clear();
}

// Calls fn for each record laid out by this layout: the folder's records, and those of subfolders
// without their own fields, at any depth. A subfolder with its own fields is skipped with
// everything below it.
void TPwdFieldsList::ForEachRecord(const std::function<void(TPwdPassword&)>& fn) const {
    if (m_folder == nullptr) return;
    const std::function<void(const TPwdItemsList&)> visit = [&](const TPwdItemsList& items) {
        for (TPwdItem* item : items) {
            if (item == nullptr) continue;
            if (item->IsFolder()) {
                const auto* folder = static_cast<const TPwdFolder*>(item);
                if (!folder->HasOwnFields()) visit(folder->GetItems());
            } else {
                fn(*static_cast<TPwdPassword*>(item));
            }
        }
    };
    visit(m_folder->GetItems());
}

void TPwdFieldsList::WriteTo(TCryptStream& stream) const {
    const TPwdBase* base = Base();
    // Writes the field count, each field, the section count and names, and a block end from format
    // 40001 on.
    stream.WriteInt32(Count(), true);
    for (const TPwdField* field : m_fields) field->WriteTo(stream);
    stream.WriteInt32(SectionCount());
    for (const std::string& name : m_sectionNames) stream.WriteString(name);
    if (base == nullptr || base->HasVersion(40001)) detail::WriteBlockEnd(stream, BlockIndex);
}

void TPwdFieldsList::ReadFrom(TCryptStream& stream) {
    const TPwdBase* base = Base();
    Clear();
    const std::int32_t count = detail::ReadCount(stream, true);
    for (std::int32_t i = 0; i < count; ++i) {
        auto* field = new TPwdField(this);
        field->m_index = i;
        m_fields.push_back(field);
        field->ReadFrom(stream);
    }
    const std::int32_t sections = detail::ReadCount(stream);
    for (std::int32_t i = 0; i < sections; ++i) m_sectionNames.push_back(stream.ReadString());
    detail::ReadBlockEnd(stream, BlockIndex, base == nullptr || base->HasVersion(40001));

    // A position outside the list is damage. A position held twice only spoils the column order,
    // which is no reason to keep the whole database shut: RebuildIndexMaps below repairs it as it
    // does for a template. (A section beyond the names is not damage either: deleting a section
    // leaves such fields, and GetSection clamps.)
    for (const TPwdField* field : m_fields) {
        const std::int32_t p = field->m_position;
        // Positions are checked only after every field is read, because the field count is needed
        // first.
        if (p < 0 || p >= Count()) throw Exception(pwd::sDataDamaged);
    }
    // Only a layout that read fields invalidates its records' tables.
    if (!m_fields.empty()) ListChanged();
    RebuildIndexMaps();
}

// Reads inside a TUnrestrictedReadScope for the field, so MayRead passes; log entries use this to
// record the real value whatever the current identity may read.
SecureString ReadUnrestricted(TPwdField& field) {
    TUnrestrictedReadScope scope(field);
    return field.GetText();
}

}  // namespace qv
