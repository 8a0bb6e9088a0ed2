#include "app/pwdgen.h"

#include <array>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/SecureBytes.h"
#include "net/SSLUtils.h"

namespace qv {

namespace {

constexpr std::string_view kSymbols = "~!@$%^&*()-+|=/:;[]<>,.";

// Set indexes; also the order of the class table.
enum TSetKind : int { skUpper, skLower, skDigits, skSpecial, skCustom, skCount };

constexpr int kNoClass = -1;

int SetOfLetter(char letter) {
    switch (letter) {
        case 'A': return skUpper;
        case 'a': return skLower;
        case '9': return skDigits;
        case '$': return skSpecial;
        case 'C': return skCustom;
        default: return -1;
    }
}

// Uniform draws from the random source. A plain "byte mod m" favours the low remainders whenever m
// does not divide 256, so bytes from the incomplete last round are drawn again. Moduli above 256
// (only the coverage rule's, at most (kMaxPasswordLength + 1) / 2 * 5 = 25005) take two bytes as a
// little-endian 16-bit value with the same rule over 65536.
class TDraw final {
public:
    explicit TDraw(const TRandomSource& random) : m_random(random) {}

    /// A value in [0, modulus); 1 <= modulus <= 65536.
    std::uint32_t Below(std::uint32_t modulus) {
        const bool wide = modulus > 256;
        const std::uint32_t range = wide ? 65536 : 256;
        const std::uint32_t limit = range - range % modulus;
        for (;;) {
            std::array<std::uint8_t, 2> bytes{};
            Fill(bytes.data(), wide ? 2 : 1);
            const std::uint32_t value = wide ? bytes[0] | (std::uint32_t{bytes[1]} << 8) : bytes[0];
            if (value < limit) return value % modulus;
        }
    }

private:
    void Fill(std::uint8_t* buffer, std::size_t count) {
        if (m_random) {
            m_random(buffer, count);
        } else {
            RandomBytes(buffer, static_cast<std::int32_t>(count));
        }
    }

    const TRandomSource& m_random;
};

struct TClassEntry {
    int set = 0;
    std::int32_t start = 0;
    std::int32_t count = 0;
    std::int32_t used = 0;
};

// The characters a position draws from. classes is null when every character counts for
// fixedClass (kNoClass for a template letter whose class is not ticked).
struct TDrawSet {
    const char* chars = nullptr;
    std::size_t size = 0;
    const int* classes = nullptr;
    int fixedClass = kNoClass;
};

}  // namespace

void GeneratePassword(std::string& result, std::int32_t length, std::uint8_t flags,
                      const std::string& customChars, const std::string& excludeChars,
                      const std::string& templ, const TRandomSource& random) {
    if (length < 1) {
        result.clear();
        return;
    }
    if (length > kMaxPasswordLength) {
        throw Exception(Format(res::pwdgen::sPasswordTooLong, length, kMaxPasswordLength));
    }

    // A custom character belongs to the custom class alone, so the standard sets lose it too.
    std::array<bool, 256> excluded{};
    for (char c : excludeChars) excluded[static_cast<std::uint8_t>(c)] = true;
    std::array<bool, 256> excludedWithCustom = excluded;
    for (char c : customChars) excludedWithCustom[static_cast<std::uint8_t>(c)] = true;

    std::array<SecureString, skCount> sets;
    auto addStandard = [&](int set, char c) {
        if (!excludedWithCustom[static_cast<std::uint8_t>(c)]) sets[set] += std::string_view(&c, 1);
    };
    for (char c = 'A'; c <= 'Z'; ++c) addStandard(skUpper, c);
    for (char c = 'a'; c <= 'z'; ++c) addStandard(skLower, c);
    for (char c = '0'; c <= '9'; ++c) addStandard(skDigits, c);
    for (char c : kSymbols) addStandard(skSpecial, c);
    std::array<bool, 256> seen{};
    for (char c : customChars) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (seen[byte] || excluded[byte]) continue;
        seen[byte] = true;
        sets[skCustom] += std::string_view(&c, 1);
    }

    // The class table and the pool; the pool holds distinct bytes, so it never exceeds 256.
    std::vector<TClassEntry> table;
    std::array<int, skCount> classOfSet{kNoClass, kNoClass, kNoClass, kNoClass, kNoClass};
    SecureString poolChars;
    std::vector<int> poolClasses;
    for (int set = skUpper; set < skCount; ++set) {
        const bool inPlay = set == skCustom ? !sets[set].empty() : (flags & (1u << set)) != 0;
        if (!inPlay) continue;
        classOfSet[set] = static_cast<int>(table.size());
        table.push_back({set, static_cast<std::int32_t>(poolChars.size()), static_cast<std::int32_t>(sets[set].size()), 0});
        poolChars += sets[set].View();
        poolClasses.insert(poolClasses.end(), sets[set].size(), classOfSet[set]);
    }
    const auto classCount = static_cast<std::int64_t>(table.size());
    const TDrawSet wholePool{poolChars.data(), poolChars.size(), poolClasses.data(), kNoClass};

    TDraw draw(random);
    // Filled by append rather than by the sized constructor, on which GCC 12 at -O3 warns falsely
    // (-Wstringop-overflow) that the terminator of an empty string is written out of bounds.
    SecureString output;
    output.append(std::string(static_cast<std::size_t>(length), '\0'));
    std::size_t templPos = 0;
    bool quoted = false;
    std::int64_t classesInUse = 0;
    for (std::int64_t i = 1; i <= length; ++i) {
        const std::size_t at = static_cast<std::size_t>(i - 1);
        while (templPos < templ.size() && templ[templPos] == '"') {
            quoted = !quoted;
            ++templPos;
        }

        TDrawSet drawSet;
        bool fromLetter = false;
        if (templPos < templ.size()) {
            const char letter = templ[templPos++];
            if (quoted) {
                output[at] = letter;
                continue;
            }
            const int set = SetOfLetter(letter);
            if (set < 0) throw Exception(Format(res::pwdgen::sInvalidPasswordTemplate, templ));
            if (!sets[set].empty()) {
                drawSet = {sets[set].data(), sets[set].size(), nullptr, classOfSet[set]};
                fromLetter = true;
            }
        }

        if (!fromLetter) {
            // Coverage: while some ticked class is missing, pick one directly now and then, and
            // force the missing ones once the positions left would not be enough for them.
            drawSet = wholePool;
            if (classCount != classesInUse) {
                const std::int64_t modulus = (std::int64_t{length} + 1) / 2 * classCount;
                const std::int64_t r = draw.Below(static_cast<std::uint32_t>(modulus));
                const bool forced = length - i < classCount - classesInUse;
                std::int64_t chosen = -1;
                if (forced) {
                    chosen = r % classCount;
                    while (table[static_cast<std::size_t>(chosen)].used != 0) chosen = (chosen + 1) % classCount;
                } else if (r < classCount) {
                    chosen = r;
                }
                if (chosen >= 0) {
                    const TClassEntry& entry = table[static_cast<std::size_t>(chosen)];
                    drawSet = {poolChars.data() + entry.start, static_cast<std::size_t>(entry.count), nullptr,
                               static_cast<int>(chosen)};
                }
            }
        }

        if (drawSet.size == 0) throw Exception(res::pwdgen::sCantGeneratePassword);

        // Redraw a byte equal to its neighbour, but only from a set where that leaves a choice.
        std::size_t index = draw.Below(static_cast<std::uint32_t>(drawSet.size));
        while (i > 1 && drawSet.size >= 3 && drawSet.chars[index] == output[at - 1]) {
            index = draw.Below(static_cast<std::uint32_t>(drawSet.size));
        }

        const int counted = drawSet.classes != nullptr ? drawSet.classes[index] : drawSet.fixedClass;
        if (counted != kNoClass && table[static_cast<std::size_t>(counted)].used++ == 0) ++classesInUse;
        output[at] = drawSet.chars[index];
    }
    result.assign(output.View());
}

}  // namespace qv
