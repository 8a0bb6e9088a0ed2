// The INI reader from arbitrary bytes. The whole input is the file's text: written back, it must be
// the input with its line ends made LF (and one added at the end), and a second parse must give the
// same sections, keys, values and text. Then a few changes chosen by the input's bytes read from
// its end (see TOps) must each do what it says or be refused for a reason a line cannot carry,
// leaving the text unchanged, and the text after them must still be a fixed point.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Stream.h"

namespace {

using namespace qv;

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "ini_fuzzer: %s\n", why);
    std::abort();
}

void Check(bool condition, const char* why) {
    if (!condition) Fail(why);
}

// Every section with its "key=value" lines, as the reading API sees them.
std::vector<std::string> Dump(const TIniFile& ini) {
    std::vector<std::string> dump;
    for (const std::string& section : ini.ReadSections()) {
        dump.push_back("[" + section + "]");
        for (std::string& entry : ini.ReadSectionValues(section)) dump.push_back(std::move(entry));
    }
    return dump;
}

void CheckFixedPoint(const TIniFile& ini) {
    const std::string text = ini.SaveToString();
    TIniFile again;
    again.LoadFromString(text);
    Check(again.SaveToString() == text, "the written text does not read back to itself");
    Check(Dump(again) == Dump(ini), "the written text reads back to other sections or values");
}

std::string Normalized(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            result.push_back(text[i]);
        }
    }
    if (!result.empty() && result.back() != '\n') result.push_back('\n');
    return result;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The reasons WriteString may give for a refusal.
bool Refusable(std::string_view section, std::string_view key, std::string_view value) {
    const std::string_view name = Trim(key);
    return HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) || name.empty() ||
           name.find('=') != std::string_view::npos || name.front() == '[' || name.front() == ';' ||
           name.front() == '#';
}

/// The changes, from the input's last byte backwards (zeros once it runs out): the number of
/// changes, then for each an operation byte, a section, a key and the operation's argument.
class TOps {
public:
    TOps(const std::uint8_t* data, std::size_t size) : m_data(data), m_left(size) {}

    std::uint8_t Byte() { return m_left == 0 ? 0 : m_data[--m_left]; }

    template <typename T>
    T Raw() {
        std::uint8_t bytes[sizeof(T)];
        for (auto& b : bytes) b = Byte();
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    std::string Text(std::size_t maxLength) {
        std::string text(Byte() % (maxLength + 1), '\0');
        for (char& c : text) c = static_cast<char>(Byte());
        return text;
    }

    // An existing name (its case flipped when bit 6 is set), or new bytes.
    std::string Name(const std::vector<std::string>& existing) {
        const std::uint8_t choice = Byte();
        if ((choice & 0x80) == 0 || existing.empty()) return Text(8);
        std::string name = existing[choice % existing.size()];
        if ((choice & 0x40) != 0) {
            for (char& c : name) {
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c ^= 0x20;
            }
        }
        return name;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_left;
};

void ApplyOne(TIniFile& ini, TOps& ops) {
    const std::uint8_t operation = ops.Byte() % 8;
    const std::string section = ops.Name(ini.ReadSections());
    const std::string key = ops.Name(ini.ReadSection(section));
    const std::string before = ini.SaveToString();
    const std::size_t sectionCount = ini.ReadSections().size();
    const bool sectionExisted = ini.SectionExists(section);
    const std::size_t keyCount = ini.ReadSection(section).size();
    const bool keyExisted = ini.ValueExists(section, key);

    std::string value;
    try {
        switch (operation) {
            case 0:
                value = ops.Text(24);
                ini.WriteString(section, key, value);
                Check(ini.ReadString(section, key, "(absent)") == value, "WriteString: another value reads back");
                break;
            case 1:
                ini.DeleteKey(section, key);
                Check(!ini.ValueExists(section, key), "DeleteKey: the key is still there");
                // The nameless section has no header: it goes with its last key.
                Check(ini.ReadSections().size() == sectionCount || (Trim(section).empty() && !ini.SectionExists("")),
                      "DeleteKey: the sections changed");
                return;
            case 2:
                ini.EraseSection(section);
                Check(!ini.SectionExists(section), "EraseSection: the section is still there");
                Check(ini.ReadSections().size() == sectionCount - (sectionExisted ? 1 : 0),
                      "EraseSection: other sections changed");
                return;
            case 3: {
                const auto number = ops.Raw<std::int32_t>();
                ini.WriteInteger(section, key, number);
                Check(ini.ReadInteger(section, key, number ^ 1) == number, "WriteInteger: another number reads back");
                break;
            }
            case 4: {
                const auto number = ops.Raw<std::int64_t>();
                ini.WriteInt64(section, key, number);
                Check(ini.ReadInt64(section, key, number ^ 1) == number, "WriteInt64: another number reads back");
                break;
            }
            case 5: {
                const bool flag = (ops.Byte() & 1) != 0;
                ini.WriteBool(section, key, flag);
                Check(ini.ReadBool(section, key, !flag) == flag, "WriteBool: the other value reads back");
                break;
            }
            case 6: {
                const auto number = ops.Raw<double>();
                ini.WriteFloat(section, key, number);
                const double back = ini.ReadFloat(section, key, 0);
                Check(std::isnan(number) ? std::isnan(back) : std::memcmp(&back, &number, sizeof back) == 0,
                      "WriteFloat: another number reads back");
                break;
            }
            case 7: {
                const auto moment = ops.Raw<double>();
                try {
                    ini.WriteDateTime(section, key, moment);
                } catch (const EConvertError&) {
                    int y, m, d, h, n, s, z;
                    Check(!DecodeDateTime(moment, y, m, d, h, n, s, z), "WriteDateTime: a valid value refused");
                    Check(ini.SaveToString() == before, "WriteDateTime: a refusal changed the text");
                    return;
                }
                const std::string text = ini.ReadString(section, key, "");
                const TDateTime back = ini.ReadDateTime(section, key, -1e9);
                // Compared as dates: -0.5 and 0.5 are both noon of day 0.
                int written[7];
                int read[7];
                Check(DecodeDateTime(moment, written[0], written[1], written[2], written[3], written[4], written[5],
                                     written[6]) &&
                          DecodeDateTime(back, read[0], read[1], read[2], read[3], read[4], read[5], read[6]) &&
                          std::memcmp(written, read, sizeof read) == 0,
                      "WriteDateTime: not the same millisecond");
                ini.WriteDateTime(section, key, back);
                Check(ini.ReadString(section, key, "") == text, "WriteDateTime: the text changed on a second round");
                break;
            }
        }
    } catch (const EIniFileError&) {
        Check(Refusable(section, key, value), "a write refused without a reason");
        Check(ini.SaveToString() == before, "a refused write changed the text");
        return;
    }
    // Every write lands in the existing key, or adds one key and at most one section.
    Check(ini.ReadSection(section).size() == keyCount + (keyExisted ? 0 : 1), "a write changed the wrong keys");
    Check(ini.ReadSections().size() == sectionCount + (sectionExisted ? 0 : 1), "a write changed the wrong sections");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    TIniFile ini;
    ini.LoadFromString(input);
    Check(ini.SaveToString() == Normalized(input), "the written text lost or changed bytes");
    CheckFixedPoint(ini);

    TMemoryStream stream;
    stream.WriteBuffer(data, size);
    stream.SetPosition(0);
    TIniFile fromStream;
    fromStream.LoadFromStream(stream);
    Check(fromStream.SaveToString() == ini.SaveToString(), "a stream reads otherwise than a string");

    TOps ops(data, size);
    const int count = ops.Byte() % 16;
    for (int i = 0; i < count; ++i) ApplyOne(ini, ops);
    CheckFixedPoint(ini);
    return 0;
}
