/*
 * The settings store that keeps each settings section as one INI section of the controller's
 * TIniFile, plus the escaping that lets control characters through INI lines. Reading fills the
 * cached section with key=value lines whose values are unescaped. Writing first deletes keys the
 * cache no longer has, then writes the rest escaped and saves the file. The tree operations an INI
 * file cannot express throw ESettingsError.
 */
#include "ui/platform/IniSettings.h"

#include "app/SysRoutines.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "base/ResStrings.h"

namespace qv {

namespace {

constexpr char kEscape = '\x7f';
constexpr unsigned char kEscapeShift = 65;

}  // namespace

void RegisterIniSettingsResourceStrings() {
    // The settings store's texts are registered first, then this file's under "inisettings".
    RegisterCustomSettingsResourceStrings();
    static constexpr TResStringDef kIniSettings[] = {QV_INISETTINGS_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("inisettings", kIniSettings);
}

std::string EscapeIniValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        const auto code = static_cast<unsigned char>(c);
        // Worked: CR (13) becomes 127 then 'N' (78), and 127 itself becomes 127 then the byte 192.
        if (code < 32 || code == 127) {
            escaped += kEscape;
            escaped += static_cast<char>(code + kEscapeShift);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string UnescapeIniValue(std::string_view value) {
    std::string plain;
    plain.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Subtracting 65 undoes the shift, so 'N' gives 13 and the byte 192 gives 127; every other
        // character passes unchanged.
        if (value[i] == kEscape) {
            // A lone escape at the end (a hand-edited file) has nothing to restore.
            if (++i == value.size()) break;
            plain += static_cast<char>(static_cast<unsigned char>(value[i]) - kEscapeShift);
        } else {
            plain += value[i];
        }
    }
    return plain;
}

TIniSettings::TIniSettings(TIniFile& ini) : m_ini(ini) {}

TIniSettings::~TIniSettings() {
    try {
        // Saved only when the INI object reports changes, and the catch keeps any exception from
        // leaving the destructor.
        if (m_ini.Modified()) UpdateFile();
    } catch (...) {
        LogException("Writing the settings failed: %s", 0);
    }
}

void TIniSettings::UpdateFile() {
    if (!m_ini.FileName().empty()) m_ini.UpdateFile();
}

bool TIniSettings::ReadSectionData(const std::string& path) {
    TSettingsSection& section = Section();
    const std::vector<std::string> keys = m_ini.ReadSection(path);
    // An INI section with no keys reads the same as a missing one: the cache is emptied, marked
    // not in store, and false is returned.
    if (keys.empty()) {
        section.SetText({});
        section.SetState(ssNotInStore);
        return false;
    }
    section.Clear();
    for (const std::string& key : keys) {
        section.Add(key + "=" + UnescapeIniValue(m_ini.ReadString(path, key, {})));
    }
    section.SetState(ssInStore);
    return true;
}

void TIniSettings::WriteSectionData(const std::string& path) {
    TSettingsSection& section = Section();
    // Keys the cache no longer holds are removed first, so a value deleted in memory also leaves
    // the file.
    for (const std::string& key : m_ini.ReadSection(path)) {
        if (section.IndexOfName(key) < 0) m_ini.DeleteKey(path, key);
    }
    section.SetState(ssInStore);
    for (const std::string& line : section.Lines()) {
        // Split at the first '=', since the key cannot hold one but the value may. A line without
        // '=' is not written.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        m_ini.WriteString(path, std::string_view(line).substr(0, equals),
                          EscapeIniValue(std::string_view(line).substr(equals + 1)));
    }
    UpdateFile();
}

void TIniSettings::DeleteSectionData(const std::string& path) {
    try {
        m_ini.EraseSection(path);
    } catch (const std::exception&) {
        // Any std::exception from the INI object is reported as a settings error naming the path.
        throw ESettingsError(Format(res::inisettings::sCantDeleteSection, path));
    }
}

void TIniSettings::DeleteLevel(std::string_view path) {
    // The base class's cache work runs before the refusal.
    TCustomSettings::DeleteLevel(path);
    throw ESettingsError(Format(res::inisettings::sMethodNotImplemented, "DeleteLevel"));
}

void TIniSettings::CopyTree(std::string_view, std::string_view, std::string_view) {
    throw ESettingsError(Format(res::inisettings::sMethodNotImplemented, "CopyTree"));
}

void TIniSettings::MoveTree(std::string_view, std::string_view, std::string_view) {
    throw ESettingsError(Format(res::inisettings::sMethodNotImplemented, "MoveTree"));
}

void TIniSettings::GetSectionNames(std::string_view path, TStringListEx& list, bool directOnly) {
    list.Clear();
    std::string prefix(path);
    // Worked with path "Forms": "Forms\Main" matches, and "Forms\Main\Grid" only when directOnly
    // is false. "Forms" itself never matches, since a name must be longer than the prefix. Case is
    // compared as ASCII.
    prefix += '\\';
    for (const std::string& name : m_ini.ReadSections()) {
        if (name.size() <= prefix.size() || !SameTextAscii(std::string_view(name).substr(0, prefix.size()), prefix))
            continue;
        if (directOnly && name.find('\\', prefix.size()) != std::string::npos) continue;
        list.Add(name);
    }
}

}  // namespace qv
