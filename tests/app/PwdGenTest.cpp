// The password generator: vectors from a scripted byte source, then properties and uniformity with
// OpenSSL's generator.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/pwdgen.h"
#include "base/Exception.h"
#include "net/SSLUtils.h"

namespace qv {
namespace {

constexpr std::uint8_t pgAll = pgUpper | pgLower | pgDigits | pgSpecial;

// Hands out the given bytes in order; asking for more than the script holds is a fault of the
// code under test (an extra draw), reported with an exception no generator path catches.
class TScript final {
public:
    explicit TScript(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    TRandomSource Source() {
        return [this](std::uint8_t* buffer, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                if (m_next == m_bytes.size()) throw std::out_of_range("script exhausted");
                buffer[i] = m_bytes[m_next++];
            }
        };
    }
    std::size_t Left() const { return m_bytes.size() - m_next; }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_next = 0;
};

struct TVector {
    const char* name;
    std::int32_t length;
    std::uint8_t flags;
    std::string custom;
    std::string exclude;
    std::string templ;
    std::vector<std::uint8_t> bytes;
    std::string expected;
};

// Each expected password is worked out by hand from the rules: a draw below m takes one byte and
// redraws it while it is >= 256 - 256 % m (two bytes, little-endian, over 65536 when m > 256).
const std::vector<TVector> kVectors = {
    // Coverage roll 1 of 2 is not a class pick: whole pool. 250 and up bias "mod 10", so they are
    // redrawn; the second digit repeats the first and is drawn again.
    {"DigitsRejectAndNoRepeat", 3, pgDigits, "", "", "", {5, 3, 13, 250, 254, 7, 255, 249}, "379"},
    // Roll 0 of 1 picks the class directly; 23 upper-case letters left, so 253 is redrawn.
    {"UpperMinusExcluded", 2, pgUpper, "", "ABC", "", {200, 253, 24, 22}, "EZ"},
    // Length 1 with two classes is forced: roll 1 names the symbols.
    {"SingleForcedPosition", 1, pgLower | pgSpecial, "", "", "", {3, 0}, "~"},
    // Forced twice: roll 0 lands on the used upper class and steps on to lower case.
    {"ForcedStepsPastUsedClass", 2, pgUpper | pgLower, "", "", "", {0, 1, 0, 1}, "Bb"},
    // Custom "aab" minus excluded "b" is just "a"; lower case loses both a and b (24 left).
    {"CustomDuplicatesAndExcluded", 2, pgLower, "aab", "b", "", {1, 77, 0, 240, 25}, "ad"},
    // Custom set "ab" may repeat (fewer than 3 characters); lower case starts at "c".
    {"SmallCustomSetMayRepeat", 3, pgLower, "aab", "", "CCa", {1, 3, 0}, "bbc"},
    // A multi-byte character is two independent custom bytes.
    {"CustomBytesOfUtf8", 2, 0, "\xC3\xA9", "", "", {0, 1, 3}, "\xA9\xA9"},
    // Literals, then one draw per letter; C has no characters, so coverage (roll 1 of 16 picks
    // lower case); the last position finds every class in use and draws from the pool of 85.
    {"TemplateWithQuotesAndLetters", 8, pgAll, "", "", "\"PW\"Aa$C9", {234, 2, 26, 1, 17, 0, 0, 255, 85}, "PWCa!a0A"},
    // A drawn byte differs from a quoted literal before it.
    {"NoRepeatAfterLiteral", 2, pgLower, "", "", "\"x\"a", {23, 24}, "xy"},
    {"TemplateQuotesEqualBytes", 2, pgLower, "", "", "\"xx\"", {}, "xx"},
    {"UnclosedQuoteThenCoverage", 4, pgDigits, "", "", "\"ab", {0, 1, 1, 2}, "ab12"},
    // Letter 9 with every digit excluded: coverage instead (digits are not ticked).
    {"EmptyLetterSetUsesCoverage", 1, pgLower, "", "0123456789", "9", {9, 5}, "f"},
    // A letter of an unticked class counts for no class, so the next position is still forced.
    {"UntickedLetterCountsForNoClass", 2, pgDigits, "", "", "A", {0, 9, 4}, "A4"},
    {"BadLetterBeyondLength", 2, pgUpper, "", "", "Aa?", {0, 0}, "Aa"},
    {"BadLetterAfterLiteralBeyondLength", 1, 0, "", "", "\"x\"b", {}, "x"},
    // Length 200 with four classes: coverage modulus 400, two bytes. 0xFEB0 = 65200 is the first
    // biased value; 0x0192 = 402 -> 2 -> digits.
    {"WideCoverageRoll", 200, pgAll, "", "", "\"" + std::string(199, 'x') + "\"", {0xB0, 0xFE, 0x92, 0x01, 7},
     std::string(199, 'x') + "7"},
    {"LengthZeroReadsNothing", 0, pgAll, "", "", "bad", {}, ""},
    {"NegativeLengthReadsNothing", -5, 0, "", "", "bad", {}, ""},
};

class PwdGenVectorTest : public ::testing::TestWithParam<TVector> {};

TEST_P(PwdGenVectorTest, GivesExpectedPasswordAndUsesEveryScriptedByte) {
    const TVector& v = GetParam();
    TScript script(v.bytes);
    std::string result = "previous";
    GeneratePassword(result, v.length, v.flags, v.custom, v.exclude, v.templ, script.Source());
    EXPECT_EQ(result, v.expected);
    EXPECT_EQ(script.Left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scripted, PwdGenVectorTest, ::testing::ValuesIn(kVectors),
                         [](const auto& param) { return std::string(param.param.name); });

struct TErrorVector {
    const char* name;
    std::int32_t length;
    std::uint8_t flags;
    std::string exclude;
    std::string templ;
    std::vector<std::uint8_t> bytes;
    std::string message;
};

const std::vector<TErrorVector> kErrors = {
    {"NothingToDrawFrom", 5, 0, "", "", {}, "Cannot generate a password using the specified parameters."},
    // Ticked digits with every digit excluded: roll 1 of 4 picks them directly...
    {"EmptiedClassPickedDirectly", 4, pgUpper | pgDigits, "0123456789", "", {1},
     "Cannot generate a password using the specified parameters."},
    // ...and length 1 forces them (roll 1 of 2; lower case is class 0).
    {"EmptiedClassForced", 1, pgDigits | pgLower, "0123456789", "", {1},
     "Cannot generate a password using the specified parameters."},
    {"BadLetterGivesWholeTemplate", 4, pgUpper, "", "Aa c\"x\"", {0, 0}, "Invalid password template: Aa c\"x\""},
    {"LowerCaseCIsNoLetter", 1, pgAll, "", "c", {}, "Invalid password template: c"},
    {"TooLong", kMaxPasswordLength + 1, pgAll, "", "", {}, "The password length 10001 is too long; the most is 10000."},
    {"FarTooLong", INT32_MAX, pgAll, "", "", {}, "The password length 2147483647 is too long; the most is 10000."},
};

class PwdGenErrorTest : public ::testing::TestWithParam<TErrorVector> {};

TEST_P(PwdGenErrorTest, RaisesAndKeepsResult) {
    const TErrorVector& v = GetParam();
    TScript script(v.bytes);
    std::string result = "previous";
    try {
        GeneratePassword(result, v.length, v.flags, "", v.exclude, v.templ, script.Source());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), v.message);
    }
    EXPECT_EQ(result, "previous");
    EXPECT_EQ(script.Left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scripted, PwdGenErrorTest, ::testing::ValuesIn(kErrors),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PwdGenTest, RandomSourceFailureMidwayKeepsResult) {
    // Three positions are filled before the source fails.
    int served = 0;
    const TRandomSource failing = [&](std::uint8_t* buffer, std::size_t count) {
        if (served + static_cast<int>(count) > 6) throw Exception("RAND_bytes could not fill the buffer.");
        for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(served++);
    };
    std::string result = "previous";
    try {
        GeneratePassword(result, 8, pgAll, "", "", "", failing);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "RAND_bytes could not fill the buffer.");
    }
    EXPECT_EQ(served, 6);
    EXPECT_EQ(result, "previous");
}

TEST(PwdGenTest, LongestLengthIsMade) {
    // A counter as the source: cheap, and every rejection loop still ends.
    std::uint8_t next = 0;
    const TRandomSource counter = [&](std::uint8_t* buffer, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) buffer[i] = next++;
    };
    std::string result;
    GeneratePassword(result, kMaxPasswordLength, pgAll, "#", "", "", counter);
    EXPECT_EQ(result.size(), static_cast<std::size_t>(kMaxPasswordLength));
}

// --- OpenSSL's generator ---

class PwdGenRandomTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitSSL());
        ASSERT_TRUE(InitSSLUtils());
    }
};

// The reference sets, built straight from the rules: 0 upper, 1 lower, 2 digits, 3 symbols, 4 custom.
std::array<std::string, 5> ReferenceSets(const std::string& custom, const std::string& exclude) {
    const std::string fullExclude = exclude + custom;
    std::array<std::string, 5> sets;
    const std::array<std::string, 4> standard = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz",
                                                 "0123456789", "~!@$%^&*()-+|=/:;[]<>,."};
    for (int s = 0; s < 4; ++s) {
        for (char c : standard[s]) {
            if (fullExclude.find(c) == std::string::npos) sets[s] += c;
        }
    }
    for (char c : custom) {
        if (exclude.find(c) == std::string::npos && sets[4].find(c) == std::string::npos) sets[4] += c;
    }
    return sets;
}

TEST_F(PwdGenRandomTest, PropertiesHoldOverRandomParameters) {
    std::mt19937 rng(20261213);  // chooses the parameters; the passwords come from OpenSSL
    auto pick = [&](const std::string& from) { return from[rng() % from.size()]; };
    const std::string customPalette = "aZ5$#_ \xC3\xA9\x01\xFFq";
    const std::string excludePalette = "AbX7@(zk";
    const std::string literalPalette = "PW-x_7\xE2";
    int checked = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto flags = static_cast<std::uint8_t>(rng() & 0xFF);  // high bits must be ignored
        std::string custom, exclude, templ;
        if (rng() % 2) {
            for (int n = 1 + rng() % 6; n > 0; --n) custom += pick(customPalette);
        }
        for (int n = rng() % 5; n > 0; --n) exclude += pick(excludePalette);
        if (rng() % 2) {
            for (int n = 1 + rng() % 8; n > 0; --n) {
                if (rng() % 3) {
                    templ += pick("Aa9$C");
                } else {
                    templ += '"';
                    for (int m = 1 + rng() % 3; m > 0; --m) templ += pick(literalPalette);
                    if (rng() % 8) templ += '"';  // sometimes left open
                }
            }
        }
        const auto length = static_cast<std::int32_t>(1 + rng() % 64);

        const auto sets = ReferenceSets(custom, exclude);
        std::vector<int> inPlay;
        for (int s = 0; s < 4; ++s) {
            if (flags & (1 << s)) inPlay.push_back(s);
        }
        if (!sets[4].empty()) inPlay.push_back(4);
        std::string pool;
        bool usable = !inPlay.empty();
        for (int s : inPlay) {
            pool += sets[s];
            usable = usable && sets[s].size() >= 3;
        }
        if (!usable) continue;  // the failing cases have their own vectors

        // What the template asks of each position: a literal, a set, or nothing (-1).
        std::vector<int> wantSet(length, -1);
        std::vector<int> wantLiteral(length, -1);
        std::size_t p = 0;
        bool quoted = false;
        int lastTemplatePos = -1;
        bool badTemplate = false;  // an open quote can leave literal bytes outside quotes
        for (int i = 0; i < length && !badTemplate; ++i) {
            while (p < templ.size() && templ[p] == '"') {
                quoted = !quoted;
                ++p;
            }
            if (p >= templ.size()) break;
            const char c = templ[p++];
            if (quoted) {
                wantLiteral[i] = static_cast<std::uint8_t>(c);
                lastTemplatePos = i;
                continue;
            }
            const std::size_t set = std::string("Aa9$C").find(c);
            if (set == std::string::npos) {
                badTemplate = true;
            } else if (!sets[set].empty()) {
                wantSet[i] = static_cast<int>(set);
                lastTemplatePos = i;
            }
        }

        std::string result;
        if (badTemplate) {
            EXPECT_THROW(GeneratePassword(result, length, flags, custom, exclude, templ), Exception) << templ;
            continue;
        }
        GeneratePassword(result, length, flags, custom, exclude, templ);
        ASSERT_EQ(result.size(), static_cast<std::size_t>(length));
        SCOPED_TRACE(::testing::Message() << "round " << round << " flags " << int(flags) << " template " << templ);
        for (int i = 0; i < length; ++i) {
            const char c = result[i];
            std::size_t drawSize = pool.size();
            if (wantLiteral[i] >= 0) {
                ASSERT_EQ(static_cast<std::uint8_t>(c), wantLiteral[i]) << "position " << i;
                continue;
            }
            if (wantSet[i] >= 0) {
                ASSERT_NE(sets[wantSet[i]].find(c), std::string::npos) << "position " << i;
                drawSize = sets[wantSet[i]].size();
            } else {
                ASSERT_NE(pool.find(c), std::string::npos) << "position " << i;
            }
            // Every in-play set has 3 or more, so a coverage draw never repeats either.
            if (i > 0 && drawSize >= 3) {
                ASSERT_NE(c, result[i - 1]) << "position " << i;
            }
        }
        // Coverage positions after the template can place every class.
        if (length - (lastTemplatePos + 1) >= static_cast<int>(inPlay.size())) {
            for (int s : inPlay) {
                EXPECT_NE(result.find_first_of(sets[s]), std::string::npos) << "class " << s;
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 500);
}

// Upper critical value of chi-square with df degrees of freedom at p = 1e-6 (Wilson-Hilferty).
double ChiSquareCritical(int df) {
    const double z = 4.753;  // standard normal quantile of 1 - 1e-6
    const double a = 2.0 / (9.0 * df);
    return df * std::pow(1.0 - a + z * std::sqrt(a), 3);
}

double ChiSquare(const std::vector<int>& counts, double expected) {
    double sum = 0;
    for (int n : counts) sum += (n - expected) * (n - expected) / expected;
    return sum;
}

TEST_F(PwdGenRandomTest, DigitsAreUniform) {
    // "byte mod 10" without the redraw would give 0..5 a share of 26/256 against 25/256: a
    // chi-square near 120 at this sample size, far above the bound.
    constexpr int kSamples = 300000;
    std::vector<int> counts(10);
    std::string result;
    for (int n = 0; n < kSamples; ++n) {
        GeneratePassword(result, 1, pgDigits, "", "", "");
        ++counts.at(result[0] - '0');
    }
    EXPECT_LT(ChiSquare(counts, kSamples / 10.0), ChiSquareCritical(9));
}

TEST_F(PwdGenRandomTest, LargeCustomSetIsUniform) {
    // 171 custom bytes: "mod 171" alone would draw 85 of them twice as often as the rest.
    std::string custom;
    for (int b = 60; b < 60 + 171; ++b) custom += static_cast<char>(b);
    constexpr int kPerByte = 200;
    const int samples = kPerByte * 171;
    std::vector<int> counts(171);
    std::string result;
    for (int n = 0; n < samples; ++n) {
        GeneratePassword(result, 1, 0, custom, "", "");
        ++counts.at(static_cast<std::uint8_t>(result[0]) - 60);
    }
    EXPECT_LT(ChiSquare(counts, kPerByte), ChiSquareCritical(170));
}

}  // namespace
}  // namespace qv
