/*
 * Holds the settings store's working parts: a line list with case-insensitive name lookup, a
 * section that stores typed values as "name=" + letter + text and tracks Modified, Dirty and
 * State, and the store that resolves "\"-separated paths around one current section and an
 * optional cache. OpenSection takes the lines from the cache or from the current section when it
 * can, and otherwise asks the subclass's ReadSectionData. SaveSection caches the section and,
 * unless the cache is read-write, writes it or deletes it through the subclass. m_invalid marks
 * lines that no longer belong to SectionPath, after OpenPath, a failed load, SaveAll or a tree
 * move, so that they are neither reused nor cached. The tree operations only adjust the cache.
 */
#include "ui/platform/CustomSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/SysRoutines.h"
#include "base/DateTime.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "base/ResStrings.h"

namespace qv {

// The application's texts are registered first, then the value type's and then this store's.
void RegisterCustomSettingsResourceStrings() {
    RegisterAppResourceStrings();
    static constexpr TResStringDef kVariants[] = {QV_VARIANTS_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("variants", kVariants);
    static constexpr TResStringDef kCustomSettings[] = {QV_CUSTOMSETTINGS_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("customsettings", kCustomSettings);
}

// --- TStringListEx -----------------------------------------------------------------------------

void TStringListEx::Add(std::string line) {
    m_lines.push_back(std::move(line));
    // Changed runs after each mutation; in a TSettingsSection it sets Modified.
    Changed();
}

void TStringListEx::Put(int index, std::string line) {
    // at() throws std::out_of_range for a bad index; a negative index converts to a huge size and
    // throws too.
    m_lines.at(static_cast<std::size_t>(index)) = std::move(line);
    Changed();
}

void TStringListEx::Delete(int index) {
    // The iterator comes from the address at() returns, so a bad index throws before erase could
    // run past the end.
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(&m_lines.at(static_cast<std::size_t>(index)) - m_lines.data()));
    Changed();
}

// An empty list gives ""; the lines "a" and "b" give "a\nb\n".
std::string TStringListEx::Text() const {
    std::string text;
    for (const std::string& line : m_lines) {
        text += line;
        text += '\n';
    }
    return text;
}

void TStringListEx::SetText(std::string_view text) {
    m_lines.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            m_lines.emplace_back(text.substr(start));
            break;
        }
        m_lines.emplace_back(text.substr(start, end - start));
        // A CR LF pair counts as one break. "a\r\nb\rc" gives "a", "b", "c" and "a\n\nb" gives
        // "a", "", "b"; a final break adds no empty line, because the loop stops once start
        // reaches the end.
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    Changed();
}

void TStringListEx::Clear() {
    m_lines.clear();
    Changed();
}

void TStringListEx::Assign(const TStringListEx& source) {
    // Skipping self-assignment keeps Changed from firing for nothing.
    if (&source == this) return;
    m_lines = source.m_lines;
    Changed();
}

int TStringListEx::IndexOfName(std::string_view name) const {
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        // Lines without "=" never match, and only the text before the first "=" is compared, so
        // "a=b=c" has the name "a".
        const std::size_t equals = m_lines[i].find('=');
        if (equals != std::string::npos && SameTextAscii(std::string_view(m_lines[i]).substr(0, equals), name))
            return static_cast<int>(i);
    }
    return -1;
}

int TStringListEx::IndexOfText(std::string_view text) const {
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (SameTextAscii(m_lines[i], text)) return static_cast<int>(i);
    }
    return -1;
}

std::string TStringListEx::Name(int index) const {
    // operator[] uses at(), so a bad index throws here.
    const std::string& line = (*this)[index];
    const std::size_t equals = line.find('=');
    return equals == std::string::npos ? std::string() : line.substr(0, equals);
}

std::string TStringListEx::ValueFromIndex(int index) const {
    const std::string& line = (*this)[index];
    const std::size_t equals = line.find('=');
    // The value keeps the type letter: "Size=I640" gives "I640".
    return equals == std::string::npos ? std::string() : line.substr(equals + 1);
}

// --- TSettingsSection --------------------------------------------------------------------------

namespace {

constexpr char kStoredCR = '\x06';
constexpr char kStoredLF = '\x07';
// Digits that StoredFloat passes to the general format.
constexpr int kStoredDigits = 15;

// Numbers are stored with "." on every machine, so that a settings file moves between locales.
TFormatSettings StoredNumberFormat() {
    // The machine's format is kept; only the decimal separator is fixed.
    TFormatSettings settings = FormatSettings();
    settings.DecimalSeparator = '.';
    return settings;
}

std::string StoredFloat(double value) {
    return FloatToStrGeneral(value, kStoredDigits, StoredNumberFormat());
}

double ReadStoredFloat(std::string text) {
    // The general format writes these for NaN and the infinities; without them a stored NaN
    // could be written but not read back.
    if (text == "NAN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "INF") return std::numeric_limits<double>::infinity();
    if (text == "-INF") return -std::numeric_limits<double>::infinity();
    const TFormatSettings settings = FormatSettings();
    // The stored "." becomes the machine's separator because TryStrToFloat reads with the
    // machine's settings; on a machine using ",", "1.5" becomes "1,5".
    std::replace(text.begin(), text.end(), '.', settings.DecimalSeparator);
    double value = 0;
    // Text that still does not read, such as "", raises EConvertError naming the text.
    if (!TryStrToFloat(text, value, settings))
        throw EConvertError(Format(res::customsettings::sSettings_InvalidFloat, text));
    return value;
}

}  // namespace

std::string TSettingsSection::EncodeValue(const TVariant& value, char& letter) {
    switch (value.Type()) {
        case TVarType::Int32:
        case TVarType::Int64:
            letter = 'I';
            // Both integer widths are written through AsInt64 under the single letter I.
            return std::to_string(value.AsInt64());
        case TVarType::Double:
            letter = 'F';
            return StoredFloat(value.AsDouble());
        case TVarType::DateTime:
            letter = 'D';
            // A date-time is stored as its day count, in the same format as a double.
            return StoredFloat(value.AsDateTime());
        case TVarType::Bool:
            letter = 'B';
            return value.AsBool() ? "1" : "0";
        case TVarType::Null:
        case TVarType::String:
            break;
    }
    // Null and String fall through to here and are written with AsString.
    letter = 'S';
    // A value is one line: its line breaks are kept as two control characters.
    std::string text = value.AsString();
    // "a\r\nb" is stored as a, character 6, character 7, b.
    for (char& c : text) {
        if (c == '\r') c = kStoredCR;
        else if (c == '\n') c = kStoredLF;
    }
    return text;
}

TVariant TSettingsSection::ReadValue(std::string_view name, const TVariant& defaultValue) const {
    // The presence check lets a missing name return defaultValue rather than the null that
    // ReadRawValue gives.
    if (IndexOfName(name) < 0) return defaultValue;
    return ReadRawValue(name);
}

void TSettingsSection::WriteValue(std::string_view name, const TVariant& value) {
    char letter = 'S';
    const std::string text = EncodeValue(value, letter);
    // WriteRawValue leaves an identical value untouched, so rewriting a value does not set
    // Modified.
    WriteRawValue(name, text, letter);
}

bool TSettingsSection::InitValue(std::string_view name, const TVariant& value) {
    // An existing line wins; only a missing name gets the value.
    if (IndexOfName(name) >= 0) return true;
    WriteValue(name, value);
    return false;
}

TVariant TSettingsSection::ReadRawValue(std::string_view name) const {
    const int index = IndexOfName(name);
    if (index < 0) return TVariant();
    const std::string stored = ValueFromIndex(index);
    // "Name=" with nothing after "=" reads as an empty string, not as null.
    if (stored.empty()) return TVariant(std::string());
    // The text without its type letter.
    std::string text = stored.substr(1);
    switch (stored.front()) {
        case 'I': {
            std::int32_t small = 0;
            // The 32-bit parse is tried first, so "640" comes back as a 32-bit 640 and
            // "5000000000" falls through to 64 bits.
            if (TryStrToInt(text, small)) return TVariant(small);
            // A 64-bit integer is written with this letter too; read as 32 bits only it could be
            // written but never read back.
            std::int64_t large = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), large);
            // The whole text must be consumed: "12abc" and "" both throw.
            if (error != std::errc() || end != text.data() + text.size() || text.empty())
                throw EConvertError(Format(res::customsettings::sSettings_InvalidInteger, text));
            return TVariant(large);
        }
        case 'F': return TVariant(ReadStoredFloat(std::move(text)));
        case 'D': return TVariant::DateTime(ReadStoredFloat(std::move(text)));
        // Every text but "0" is true, including "" and "false".
        case 'B': return TVariant(text != "0");
        case 'S':
            // Undoes EncodeValue's replacement of CR and LF.
            for (char& c : text) {
                if (c == kStoredCR) c = '\r';
                else if (c == kStoredLF) c = '\n';
            }
            return TVariant(std::move(text));
        default:
            // A list value, or a letter this store does not know: the plain text.
            return TVariant(std::move(text));
    }
}

void TSettingsSection::WriteRawValue(std::string_view name, std::string_view text, char letter) {
    std::string value(1, letter);
    value.append(text);
    const int index = IndexOfName(name);
    // Returning before Put keeps Changed from firing, so Modified stays as it was.
    if (index >= 0 && ValueFromIndex(index) == value) return;
    std::string line(name);
    line += '=';
    line += value;
    if (index >= 0) {
        // The line keeps its position, but the name is rewritten with the caller's spelling and
        // case.
        Put(index, std::move(line));
    } else {
        Add(std::move(line));
    }
}

void TSettingsSection::Assign(const TStringListEx& source) {
    if (&source == this) return;
    // The lines are copied directly rather than through the base Assign, so Changed does not fire;
    // the flags are set below instead.
    m_lines = source.Lines();
    if (const auto* section = dynamic_cast<const TSettingsSection*>(&source)) {
        CopyFlags(*section);
    } else {
        m_modified = true;
        m_dirty = false;
        m_state = ssNew;
    }
}

void TSettingsSection::SetText(std::string_view text) {
    // The base SetText fires Changed and sets Modified, so the flag is recomputed: setting the
    // same text leaves an unmodified section unmodified.
    const std::string before = Text();
    const bool modified = m_modified;
    TStringListEx::SetText(text);
    m_modified = modified || Text() != before;
}

void TSettingsSection::Clear() {
    // Clear bypasses Changed, so clearing an empty section leaves it unmodified.
    const bool hadLines = !m_lines.empty();
    m_lines.clear();
    if (hadLines) m_modified = true;
}

// --- TCustomSettings ---------------------------------------------------------------------------

namespace {

constexpr char kSep = '\\';

// "A\B\C" gives "C"; a path without "\" is returned whole.
std::string LastLevel(std::string_view path) {
    const std::size_t at = path.rfind(kSep);
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

// m_section exists from construction on, so Section() never dereferences null.
TCustomSettings::TCustomSettings() : m_section(std::make_unique<TSettingsSection>()) {}

TCustomSettings::~TCustomSettings() = default;

// Base "A\B\" with "..\C": goUp turns "A\B\" into "A\", and appending gives "A\C". Base "A\" with
// "..\..\X" gives "\" after the first step and "\" again after the second, then "\X". Base "A\"
// with "" gives "A".
std::string TCustomSettings::ResolvePath(std::string_view base, std::string_view rel) {
    std::string result(base);
    // The appended rel must start a new level.
    if (!result.empty() && result.back() != kSep) result += kSep;
    if (rel.empty() || rel == ".") {
        // result is base
    } else if (rel.front() == kSep) {
        // An absolute rel replaces the base entirely.
        result = rel;
    } else if (rel.substr(0, 2) == ".\\") {
        result.append(rel.substr(2));
    } else if (rel.substr(0, 2) == "..") {
        auto goUp = [&result] {
            // result ends with "\" (or is empty): drop its last level.
            if (!result.empty()) result.pop_back();
            const std::size_t at = result.rfind(kSep);
            result.resize(at == std::string::npos ? 0 : at + 1);
            // Going up from the top level yields the root "\", so the result becomes absolute.
            if (result.empty()) result.push_back(kSep);
        };
        for (;;) {
            if (rel.substr(0, 3) == "..\\") {
                goUp();
                rel.remove_prefix(3);
            } else if (rel == "..") {
                goUp();
                rel = {};
            } else {
                break;
            }
        }
        // What follows the leading ".." parts is appended; "..X" matches neither form and is
        // appended as a name.
        result.append(rel);
    } else {
        result.append(rel);
    }
    // Only the root keeps its trailing "\".
    if (result.size() > 1 && result.back() == kSep) result.pop_back();
    return result;
}

std::string TCustomSettings::SectionPath() const {
    return ResolvePath(m_path, m_sectionName);
}

std::string TCustomSettings::FullPath(std::string_view name) const {
    return name.empty() ? SectionPath() : ResolvePath(m_path, name);
}

void TCustomSettings::OpenPath(std::string_view rel) {
    m_path = ResolvePath(m_path, rel);
    // The root resolves to "\" already; a second "\" would make every name below it "\\Name".
    if (m_path.empty() || m_path.back() != kSep) m_path += kSep;
    // The current section's lines belong to its name under the old path, and SectionPath would now
    // name another section.
    m_invalid = true;
}

bool TCustomSettings::OpenSection(std::string_view name) {
    try {
        const std::string path = FullPath(name);
        // No store read is needed when the cache has the path or the valid current section already
        // is that path.
        bool found = FindCachedSection(path) || (!m_invalid && SameTextAscii(SectionPath(), path));
        if (!found) {
            try {
                found = ReadSectionData(path);
            } catch (const std::exception& e) {
                // The original message is kept, with the section path added after a CR.
                throw ESettingsError(std::string(e.what()) + "\r" +
                                     Format(res::customsettings::sSettings_CantLoadSection, path));
            }
            // Lines just read from the store start unmodified.
            m_section->SetModified(false);
        }
        // An empty name keeps the current section name, so OpenSection("") reopens the current
        // section.
        if (!name.empty()) m_sectionName = name;
        m_invalid = false;
        return found;
    } catch (...) {
        m_section->SetState(ssLoadFailed);
        // The lines are partly another section's now: a later OpenSection of the old name must
        // load it again rather than take these for it.
        m_invalid = true;
        throw;
    }
}

void TCustomSettings::CloseSection() {
    SaveSection({});
}

void TCustomSettings::SaveSection(std::string_view name) {
    TSettingsSection& section = *m_section;
    // A failed load leaves the name and m_invalid untouched and writes nothing.
    if (section.State() == ssLoadFailed) return;
    const std::string path = FullPath(name);
    // Saved under another path, the section is taken to be in the store only when the cache says
    // that path is.
    if (!SameTextAscii(path, SectionPath())) {
        const TCacheEntry* cached = FindCacheEntry(path);
        if (cached == nullptr || cached->Section->State() != ssInStore) section.SetState(ssNew);
    }
    // Every save marks the section dirty; SaveAll writes only sections that are both dirty and
    // modified.
    section.SetDirty(true);
    // CacheSection refuses while m_invalid is still set, so a save right after OpenPath is not
    // cached.
    if (m_cacheType != TCacheType::ctNone) CacheSection(path);
    // With ctReadWrite nothing reaches the store here, only through SaveAll; an unmodified section
    // is never written.
    if (m_cacheType != TCacheType::ctReadWrite && section.Modified()) {
        try {
            if (section.Count() > 0) {
                WriteSectionData(path);
            } else {
                DeleteFullPath(path);
                // DeleteFullPath sets this state only when path is cached or current; it is set
                // here for the section being saved.
                section.SetState(ssNotInStore);
            }
        } catch (const std::exception& e) {
            throw ESettingsError(std::string(e.what()) + "\r" +
                                 Format(res::customsettings::sSettings_CantSaveSection, path));
        }
        section.SetModified(false);
    }
    if (!name.empty()) m_sectionName = name;
    m_invalid = false;
}

void TCustomSettings::WriteSection(const TSettingsSection& section, std::string_view name) {
    // Opening first gives the target's State; Assign would copy the source's, so it is saved and
    // put back.
    OpenSection(name);
    const int state = m_section->State();
    m_section->Assign(section);
    m_section->SetState(state);
    CloseSection();
}

void TCustomSettings::SaveAll() {
    // WriteSectionData writes the current section, so each cached section is copied into m_section
    // before it is written.
    for (TCacheEntry& entry : m_cache) {
        TSettingsSection& cached = *entry.Section;
        if (!cached.Modified() || !cached.Dirty() || cached.State() == ssLoadFailed) continue;
        m_section->Assign(cached);
        try {
            if (m_section->Count() > 0) {
                WriteSectionData(entry.Path);
            } else {
                DeleteSectionData(entry.Path);
            }
        } catch (const std::exception& e) {
            // m_section holds another section's lines now; later entries stay unwritten.
            m_invalid = true;
            throw ESettingsError(std::string(e.what()) + "\r" +
                                 Format(res::customsettings::sSettings_CantSaveSection, entry.Path));
        }
        cached.SetModified(false);
        cached.SetDirty(false);
        cached.SetState(ssInStore);
    }
    // The current section's lines may be those of the last cached section, so they no longer count
    // as SectionPath's.
    m_invalid = true;
}

bool TCustomSettings::FindCachedSection(const std::string& path) {
    if (m_cacheType == TCacheType::ctNone) return false;
    if (!m_invalid && SameTextAscii(SectionPath(), path)) return true;
    // The current section is cached before its lines are replaced, so its edits are not lost.
    if (!m_invalid) CacheSection(SectionPath());
    const TCacheEntry* entry = FindCacheEntry(path);
    if (entry == nullptr) return false;
    // Assign from a section brings its Modified, Dirty and State along.
    m_section->Assign(*entry->Section);
    return true;
}

bool TCustomSettings::CacheSection(const std::string& path) {
    // Nothing is cached without a valid current section or after a failed load.
    if (m_cacheType == TCacheType::ctNone || m_invalid || m_section->State() == ssLoadFailed) return false;
    TCacheEntry* entry = FindCacheEntry(path);
    if (entry == nullptr) {
        m_cache.push_back(TCacheEntry{path, std::make_unique<TSettingsSection>()});
        entry = &m_cache.back();
    }
    // The cache keeps a copy: later edits to the current section reach it only through the next
    // CacheSection.
    entry->Section->Assign(*m_section);
    return true;
}

TCustomSettings::TCacheEntry* TCustomSettings::FindCacheEntry(std::string_view path) {
    for (TCacheEntry& entry : m_cache) {
        // Paths compare ignoring ASCII case, so "A\b" and "a\B" share one entry.
        if (SameTextAscii(entry.Path, path)) return &entry;
    }
    return nullptr;
}

void TCustomSettings::EmptySection(TSettingsSection& section) {
    // Clear sets Modified when there were lines, so the flags are reset afterwards.
    section.Clear();
    section.SetState(ssNotInStore);
    section.SetModified(false);
    section.SetDirty(false);
}

bool TCustomSettings::IsAtOrBelow(std::string_view path, std::string_view level) {
    if (SameTextAscii(path, level)) return true;
    // Below the root "\" every absolute path lies.
    if (level == "\\") return !path.empty() && path.front() == kSep;
    // The level "A\B" covers "A\B\C" but not "A\BC", because the next character must be "\".
    return path.size() > level.size() && path[level.size()] == kSep && SameTextAscii(path.substr(0, level.size()), level);
}

void TCustomSettings::DeleteLevel(std::string_view path) {
    const std::string level = ResolvePath(m_path, path);
    for (TCacheEntry& entry : m_cache) {
        // Entries are emptied rather than removed, so a later OpenSection finds them cached and
        // empty.
        if (IsAtOrBelow(entry.Path, level)) EmptySection(*entry.Section);
    }
    if (IsAtOrBelow(SectionPath(), level)) EmptySection(*m_section);
}

void TCustomSettings::DeleteSection(std::string_view path) {
    DeleteFullPath(FullPath(path));
}

void TCustomSettings::DeleteFullPath(const std::string& path) {
    // The cached copy stays as an empty section that is not in the store.
    if (TCacheEntry* entry = FindCacheEntry(path)) EmptySection(*entry->Section);
    if (SameTextAscii(SectionPath(), path)) EmptySection(*m_section);
    DeleteSectionData(path);
}

void TCustomSettings::RenameSection(std::string_view path, std::string_view newPath) {
    // "A\B\C" moves to "C" under "A\B"; without a "\" the directory is '', which resolves to the
    // current path.
    const std::size_t at = newPath.rfind(kSep);
    if (at == std::string_view::npos) {
        MoveTree(path, {}, newPath);
    } else {
        MoveTree(path, newPath.substr(0, at), newPath.substr(at + 1));
    }
}

void TCustomSettings::ResolveTree(std::string_view source, std::string_view destDir, std::string_view destName,
                                  std::string& sourcePath, std::string& destPath) const {
    sourcePath = ResolvePath(m_path, source);
    const std::string name = destName.empty() ? LastLevel(sourcePath) : std::string(destName);
    // An empty destDir resolves to the current path without its trailing "\", and the name becomes
    // a level below it.
    destPath = ResolvePath(ResolvePath(m_path, destDir), name);
}

void TCustomSettings::CopyTree(std::string_view source, std::string_view destDir, std::string_view destName) {
    std::string sourcePath, destPath;
    ResolveTree(source, destDir, destName, sourcePath, destPath);
    // Cached sections at or below the destination are dropped because the copy replaces them; the
    // source entries stay valid.
    std::erase_if(m_cache, [&](const TCacheEntry& entry) { return IsAtOrBelow(entry.Path, destPath); });
    if (IsAtOrBelow(SectionPath(), destPath)) m_invalid = true;
}

void TCustomSettings::MoveTree(std::string_view source, std::string_view destDir, std::string_view destName) {
    std::string sourcePath, destPath;
    ResolveTree(source, destDir, destName, sourcePath, destPath);
    // Entries at or below the destination are dropped before the source entries are renamed onto
    // it, so no two entries share a path.
    std::erase_if(m_cache, [&](const TCacheEntry& entry) { return IsAtOrBelow(entry.Path, destPath); });
    for (TCacheEntry& entry : m_cache) {
        // Source "\A" and destination "\B" turn "\A\x" into "\B\x".
        if (IsAtOrBelow(entry.Path, sourcePath)) entry.Path = destPath + entry.Path.substr(sourcePath.size());
    }
    // The current section's path has moved, so its lines are no longer taken for SectionPath.
    if (IsAtOrBelow(SectionPath(), sourcePath)) m_invalid = true;
}

}  // namespace qv
