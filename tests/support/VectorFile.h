/*
 * Parses the plain-text vector files into a list of key/value maps for parameterized tests, and
 * converts between hex text and bytes so that vector fields can be compared with computed output.
 * ReadVectors trims each line, tracks the last "[Group]" header and fills one TestVector until a
 * blank line, a new header or the end of the file closes it. Each vector keeps its group and the
 * line where its first key appeared, so a failing case can point back into the file. DataPath
 * roots every file name at the directory the build passes in as QV_TEST_DATA_DIR.
 */
#pragma once

// Reader for the *.vec files under tests/data: "[Group]" lines start a group, "Key = value"
// lines fill a vector, a blank line ends it, "#" starts a comment line.

#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

// One vector: the group taken from the last header before it, and its keys mapped to their trimmed
// values.
struct TestVector {
    std::string group;
    int line = 0;  // where the vector starts, for failure messages
    std::map<std::string, std::string> fields;

    // Throws with the vector's start line rather than answering empty, so a misspelled key fails
    // loudly instead of comparing against "".
    const std::string& Get(const std::string& key) const {
        auto it = fields.find(key);
        if (it == fields.end()) throw std::runtime_error("vector at line " + std::to_string(line) + " lacks " + key);
        return it->second;
    }
    bool Has(const std::string& key) const { return fields.count(key) != 0; }
};

// GoogleTest prints a TEST_P parameter into the test's name in ctest; a byte dump says nothing.
inline void PrintTo(const TestVector& v, std::ostream* os) {
    *os << "[" << v.group << "] line " << v.line;
}

inline std::string DataPath(const std::string& name) {
    return std::string(QV_TEST_DATA_DIR) + "/" + name;
}

inline std::vector<TestVector> ReadVectors(const std::string& name) {
    std::ifstream in(DataPath(name));
    if (!in) throw std::runtime_error("cannot open " + DataPath(name));
    std::vector<TestVector> out;
    std::string group;
    TestVector current;
    std::string line;
    int number = 0;
    // Keeps only vectors with at least one field, so runs of blank lines, or a header right after
    // a blank line, add no empty vectors; current is reset either way.
    const auto flush = [&] {
        if (!current.fields.empty()) out.push_back(current);
        current = TestVector{};
    };
    // Strips spaces, tabs and CR at both ends, so files with CRLF endings read the same; "  Key =
    // v \r" becomes "Key = v", and an all-blank line becomes "".
    const auto trim = [](std::string s) {
        const auto b = s.find_first_not_of(" \t\r");
        const auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        // Checked after trimming, so an indented "#" is a comment too; a comment line neither ends
        // nor starts a vector.
        if (line[0] == '#') continue;
        // A header closes the open vector even without a blank line before it.
        if (line.front() == '[' && line.back() == ']') {
            flush();
            group = line.substr(1, line.size() - 2);
            continue;
        }
        // Splits at the first '=', so a value may hold more: "Key = a=b" gives key "Key" and value
        // "a=b".
        const auto eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error(name + ":" + std::to_string(number) + ": no '='");
        // Group and line are taken from the first field, not from the header or the blank line
        // before it.
        if (current.fields.empty()) {
            current.group = group;
            current.line = number;
        }
        // A repeated key within one vector overwrites the earlier value.
        current.fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // Closes the last vector when the file does not end with a blank line.
    flush();
    return out;
}

// Spaces are skipped anywhere, even between the two digits of a byte: "a b" gives 0xab. Empty text
// gives no bytes.
inline std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            throw std::runtime_error("bad hex digit in " + hex);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit left over at the end means an odd count of digits, which throws rather than being
    // dropped.
    if (high >= 0) throw std::runtime_error("odd hex length in " + hex);
    return out;
}

// Two lowercase digits per byte, high nibble first, the same form the vector files are compared
// in.
inline std::string ToHex(const void* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// size() is taken as a count of bytes, which holds for containers of one-byte elements such as
// std::string or std::vector<std::uint8_t>.
template <typename Container>
std::string ToHex(const Container& c) {
    return ToHex(c.data(), c.size());
}

}  // namespace qv::test
