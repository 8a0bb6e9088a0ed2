// The forms' settings store over an INI file from arbitrary bytes: every section is loaded through
// the store, every value read with its type letter, written back and read again. A value must read
// back as itself (a number or date as the same 15-digit text; a text holding the characters 6 or 7, which the format uses for CR
// and LF, excepted), a section saved without change must leave the file's text as it
// was, and the INI escapes must undo themselves for any text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/IniFile.h"
#include "ui/platform/IniSettings.h"

namespace {

using namespace qv;

void Check(bool condition, const char* why) {
    if (condition) return;
    std::fprintf(stderr, "settings_fuzzer: %s\n", why);
    std::abort();
}

// Numbers and dates are stored with 15 significant digits, so a double read from a longer text
// comes back as the nearest double of its 15-digit form: from then on it must stay the same text.
bool SameValue(const TVariant& a, const TVariant& b) {
    if (a.Type() != b.Type()) return false;
    if (a.Type() != TVarType::Double && a.Type() != TVarType::DateTime) return a == b;
    char letterA = 0;
    char letterB = 0;
    return TSettingsSection::EncodeValue(a, letterA) == TSettingsSection::EncodeValue(b, letterB) && letterA == letterB;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Check(UnescapeIniValue(EscapeIniValue(input)) == input, "the INI escapes do not undo themselves");

    TIniFile ini;
    ini.LoadFromString(input);
    const std::string text = ini.SaveToString();
    TIniSettings settings(ini);
    for (const std::string& path : ini.ReadSections()) {
        // Paths the store would resolve elsewhere (leading "\", "..") are not its own sections.
        if (TCustomSettings::ResolvePath("", path) != path) continue;
        try {
            if (!settings.OpenSection(path)) continue;
        } catch (const Exception&) {
            continue;
        }
        // An untouched section is not written back.
        settings.CloseSection();
        Check(ini.SaveToString() == text, "closing an unchanged section changed the file");

        TSettingsSection& section = settings.Section();
        for (int i = 0; i < section.Count(); ++i) {
            const std::string name = section.Name(i);
            TVariant value;
            try {
                value = section.ReadRawValue(name);
            } catch (const Exception&) {
                continue;  // a number that does not read: refused, nothing else
            }
            TSettingsSection copy;
            copy.WriteValue(name, value);
            TVariant back;
            try {
                back = copy.ReadRawValue(name);
            } catch (const Exception&) {
                Check(false, "a value read from the store could not be read back after writing it");
            }
            // The format stores CR and LF as the characters 6 and 7, so a text that holds those
            // two characters themselves cannot come back as it was; every other value must.
            if (value.Type() == TVarType::String && value.AsString().find_first_of("\x06\x07") != std::string::npos)
                continue;
            Check(SameValue(value, back), "a value does not read back as itself");
        }
    }
    return 0;
}
