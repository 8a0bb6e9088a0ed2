/*
 * Tests the services unit one area at a time: the log, message and busy hooks (process-wide and
 * per-thread), GUID byte order and comparison, UTF-8 upper-casing and case-insensitive comparison,
 * stored-text conversion, SHA-1, the masking pad, stream copying, temporary file names, rights
 * merging and field value normalization. Several of these act on process-wide state: the hooks,
 * the masking pad, the cipher registry, TMPDIR and the format settings. The fixtures therefore
 * restore that state in TearDown, and the masking and unit tests call PwdBaseShutdown so that a
 * fresh pad is made on the next MaskBuffer.
 */
#include "database/PwdServices.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/PwdCipherRegistry.h"

namespace qv {
namespace {

// ---------------------------------------------------------------------------------------------
// Hooks

class HooksTest : public ::testing::Test {
protected:
    // The hooks are process-wide and the tests set them to lambdas that capture locals by
    // reference, so each one is cleared here before a later test can reach a dead frame through
    // it.
    void TearDown() override {
        PwdLogHook = nullptr;
        PwdMessageHook = nullptr;
        PwdBusyBeginHook = nullptr;
        PwdBusyEndHook = nullptr;
    }
};

// With no hooks set, PwdLog drops the text, ShowMessageHook answers 1 whatever the flags (4 here),
// and the busy calls do nothing.
TEST_F(HooksTest, MissingHooksAreNoError) {
    PwdLog("nobody listens");
    EXPECT_EQ(ShowMessageHook("Proceed?", 4), 1);
    BeginBusy();
    EndBusy();
}

TEST_F(HooksTest, HooksReceiveTheirArguments) {
    std::vector<std::string> lines;
    // PwdLog hands the hook the text with "PwdBase: " in front, as the expected line shows.
    PwdLogHook = [&](const std::string& text) { lines.push_back(text); };
    PwdLog("Database opened.");
    EXPECT_EQ(lines, std::vector<std::string>{"PwdBase: Database opened."});

    std::string shownText;
    int shownFlags = -1;
    PwdMessageHook = [&](const std::string& text, int flags) {
        shownText = text;
        shownFlags = flags;
        return 7;
    };
    // The flags pass through unchanged: 0x24 | 0x100 arrives as 0x124, and the hook's return value
    // becomes the result.
    EXPECT_EQ(ShowMessageHook("Overwrite?", 0x24 | 0x100), 7);
    EXPECT_EQ(shownText, "Overwrite?");
    EXPECT_EQ(shownFlags, 0x124);

    std::string busy;
    PwdBusyBeginHook = [&] { busy += "begin "; };
    PwdBusyEndHook = [&] { busy += "end"; };
    BeginBusy();
    EndBusy();
    EXPECT_EQ(busy, "begin end");
}

// A TThreadMessageHook takes over ShowMessageHook on its own thread while it lives. An inner one
// hides the outer one until its scope ends, and the process-wide hook is not consulted on that
// thread while any of them is alive.
TEST_F(HooksTest, AThreadsOwnMessageHookAnswersForThatThreadOnlyAndNests) {
    std::vector<std::string> processWide;
    PwdMessageHook = [&](const std::string& text, int) {
        processWide.push_back(text);
        return 2;
    };
    std::vector<std::string> own;
    std::thread other([&] {
        TThreadMessageHook outer([&](const std::string& text, int) {
            own.push_back("outer " + text);
            return 6;
        });
        EXPECT_EQ(ShowMessageHook("first", 48), 6);
        {
            // A hook that throws lets the exception out through ShowMessageHook to its caller;
            // once the inner scope closes, the outer hook answers again with 6.
            TThreadMessageHook inner([](const std::string& text, int) -> int { throw Exception(text); });
            EXPECT_THROW(ShowMessageHook("refused", 48), Exception);
        }
        EXPECT_EQ(ShowMessageHook("again", 48), 6);
    });
    // The join must come before the checks below, because own is written by the other thread.
    other.join();
    // The thread's hooks are gone with their scopes; this thread never saw them.
    EXPECT_EQ(ShowMessageHook("main", 48), 2);
    EXPECT_EQ(own, (std::vector<std::string>{"outer first", "outer again"}));
    EXPECT_EQ(processWide, std::vector<std::string>{"main"});
}

// ---------------------------------------------------------------------------------------------
// GUIDs

TGuid GuidOf(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    // Sets only the listed indexes; the other bytes keep whatever a default TGuid holds.
    TGuid guid;
    for (const auto& [index, value] : bytes) guid.Bytes[index] = value;
    return guid;
}

TEST(GuidServicesTest, BytesAreTheMemoryOrder) {
    TGuid guid;
    for (int i = 0; i < 16; ++i) guid.Bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    // GuidToBytes gives the 16 bytes in index order 0 to 15, and the null GUID gives 16 zero
    // bytes.
    EXPECT_EQ(GuidToBytes(guid), std::string("\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF"));
    EXPECT_EQ(GuidToBytes(kNullGuid), std::string(16, '\0'));
}

TEST(GuidServicesTest, CompareGuidsUsesMemoryOrderNotThePrintedForm) {
    // Byte 0 is the low byte of the first field, so a is printed first but sorts last.
    const TGuid a = GuidOf({{0, 0x02}});
    // The first field of a is 0x00000002 and that of b is 0x01000001, since byte 3 is its high
    // byte, so a prints as "00000002…" before b's "01000001…". At byte 0, however, a holds 2 and b
    // holds 1.
    const TGuid b = GuidOf({{0, 0x01}, {3, 0x01}});
    ASSERT_LT(GuidToString(a), GuidToString(b));
    // The result is the difference at byte 0: 2 − 1 = 1, and −1 with the arguments swapped.
    EXPECT_EQ(CompareGuids(a, b), 1);
    EXPECT_EQ(CompareGuids(b, a), -1);
    // unsigned bytes, the difference of the first unequal pair
    EXPECT_EQ(CompareGuids(GuidOf({{15, 0xFF}}), GuidOf({{15, 0x00}})), 255);
    // Byte 7 differs first (0x10 − 0x00 = 16), so the larger difference at byte 8 never counts.
    EXPECT_EQ(CompareGuids(GuidOf({{7, 0x10}, {8, 0x00}}), GuidOf({{7, 0x00}, {8, 0xFF}})), 16);
    EXPECT_EQ(CompareGuids(a, a), 0);
    EXPECT_TRUE(IsNullGuid(kNullGuid));
    EXPECT_FALSE(SameGuid(a, b));
}

// ---------------------------------------------------------------------------------------------
// Texts

struct UpperCase {
    const char* text;
    const char* upper;
};

class UpperCaseTextTest : public ::testing::TestWithParam<UpperCase> {};

// Each parameter gives an input and the exact bytes UpperCaseText must return.
TEST_P(UpperCaseTextTest, MapsCodePointsAndKeepsInvalidBytes) {
    EXPECT_EQ(UpperCaseText(GetParam().text), GetParam().upper);
}

INSTANTIATE_TEST_SUITE_P(Texts, UpperCaseTextTest,
                         ::testing::Values(UpperCase{"", ""}, UpperCase{"abc xyz 019_[]", "ABC XYZ 019_[]"},
                                           UpperCase{"été", "ÉTÉ"}, UpperCase{"straße", "STRAßE"},  // ß has no capital
                                           UpperCase{"ÿµ", "ŸΜ"}, UpperCase{"ıſł", "ISŁ"}, UpperCase{"ςά", "ΣΆ"},
                                           UpperCase{"приё", "ПРИЁ"}, UpperCase{"😀x", "😀X"},  // beyond the table
                                           UpperCase{"\xE9x", "\xE9X"},                       // a Latin-1 byte
                                           UpperCase{"x\xC3", "X\xC3"},                       // cut sequence
                                           UpperCase{"\xC0\xA1x", "\xC0\xA1X"},               // overlong form
                                           UpperCase{"\xED\xA0\x80x", "\xED\xA0\x80X"}));     // surrogate

// Encodes only up to three bytes, that is code points below 0x10000, which is enough for the
// oracle's blocks, the highest of which ends at 0x45F.
std::string EncodeUtf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (c >> 6)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (c >> 12)));
        s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return s;
}

// The table must agree with the simple case mapping of the C.UTF-8 locale over the blocks it
// covers; the locale serves only as an oracle here.
TEST(UpperCaseOracleTest, AgreesWithTheCUtf8LocaleOverTheCoveredBlocks) {
    // newlocale returns null when the locale isn't installed; the test then skips rather than
    // fails.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr) GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    // Printable ASCII, 0xA0–0x17F, the Greek range 0x386–0x3CE and the basic Cyrillic range
    // 0x400–0x45F.
    const std::pair<char32_t, char32_t> blocks[] = {{0x20, 0x7E}, {0xA0, 0x17F}, {0x386, 0x3CE}, {0x400, 0x45F}};
    for (const auto& [first, last] : blocks) {
        for (char32_t c = first; c <= last; ++c) {
            // towupper_l maps one code point to one code point, so the comparison covers only the
            // simple mapping, never expansions such as ß to SS.
            const auto expected = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
            EXPECT_EQ(UpperCaseText(EncodeUtf8(c)), EncodeUtf8(expected)) << "U+" << std::hex << std::uint32_t(c);
        }
    }
    freelocale(utf8);
}

struct CompareCase {
    const char* a;
    const char* b;
    int expected;
};

class CompareTextNoCaseTest : public ::testing::TestWithParam<CompareCase> {};

// Each case is checked in both orders, so the result must be exactly −1, 0 or 1 and must change
// sign with the argument order. For "z" against "_": Z is 0x5A and _ is 0x5F, so folding to upper
// case gives −1, where lower case (z is 0x7A) would give 1.
TEST_P(CompareTextNoCaseTest, ComparesCaseInsensitively) {
    const CompareCase& c = GetParam();
    EXPECT_EQ(CompareTextNoCase(c.a, c.b), c.expected);
    EXPECT_EQ(CompareTextNoCase(c.b, c.a), -c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, CompareTextNoCaseTest,
                         ::testing::Values(CompareCase{"", "", 0}, CompareCase{"Folder", "fOLDER", 0},
                                           CompareCase{"", "a", -1}, CompareCase{"ab", "A", 1},
                                           CompareCase{"apple", "Banana", -1}, CompareCase{"été", "ÉTÉ", 0},
                                           CompareCase{"Ёж", "ёЖ", 0}, CompareCase{"Σοφία", "ΣΟΦΊΑ", 0},
                                           CompareCase{"z", "é", -1},            // code-point order
                                           CompareCase{"straße", "STRASSE", 1},  // no full case folding
                                           CompareCase{"z", "_", -1},            // folded to upper case
                                           CompareCase{"\xE9", "é", 1},          // invalid bytes as bytes
                                           CompareCase{"a\xE9", "A\xE9", 0}));

// The third text is built with length 5 so that its embedded NUL and the x after it are part of
// the value. Both directions must return the input unchanged, whichever flag is passed.
TEST(StoredTextTest, IsTheIdentityEitherWay) {
    for (const std::string& text : {std::string(""), std::string("abc"), std::string("\xC3\xA9\xFF\0x", 5)}) {
        for (const bool utf8 : {false, true}) {
            EXPECT_EQ(Utf8ToStoredText(text, utf8), text);
            EXPECT_EQ(StoredTextToUtf8(text, utf8), text);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Digest and errors

class Sha1DigestTest : public ::testing::TestWithParam<std::string> {};

// OpenSSL's SHA1 is the reference. The inputs cover an embedded NUL, exactly one 64-byte block,
// and several blocks.
TEST_P(Sha1DigestTest, MatchesOpenSsl) {
    const std::string& input = GetParam();
    unsigned char expected[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected);
    EXPECT_EQ(Sha1Digest(input).View(), std::string_view(reinterpret_cast<const char*>(expected), sizeof expected));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Sha1DigestTest,
                         ::testing::Values(std::string("abc"), std::string("a\0b", 3), std::string(64, 'x'),
                                           std::string(1000, '\xA5')));

// Empty input gives an empty result rather than the digest of zero bytes, which is why it is kept
// out of the OpenSSL comparison.
TEST(Sha1DigestEmptyTest, EmptyInputGivesEmptyResult) {
    EXPECT_TRUE(Sha1Digest("").empty());
}

// Compares against a fixed 20-byte constant, so the check doesn't depend on OpenSSL.
TEST(Sha1DigestEmptyTest, AbcIsTheStandardDigest) {
    EXPECT_EQ(Sha1Digest("abc").View(),
              std::string_view("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20));
}

// CheckCondition does nothing when the condition holds and otherwise throws an Exception carrying
// the given message. RaiseAccessDenied throws EPwdAccessDenied with its fixed text.
TEST(ErrorsTest, CheckConditionAndAccessDenied) {
    EXPECT_NO_THROW(CheckCondition(true, "never"));
    try {
        CheckCondition(false, "Index out of range.");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Index out of range.");
    }
    try {
        RaiseAccessDenied();
    } catch (const EPwdAccessDenied& e) {
        EXPECT_STREQ(e.what(), "Access denied.");
    }
}

// ---------------------------------------------------------------------------------------------
// Masking

TEST(MaskTest, MaskingTwiceRestoresAndEveryCallStartsAtPadByteZero) {
    // A varied, mostly nonzero pattern, so that masking it visibly changes it.
    std::vector<std::uint8_t> value(3000);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> masked = value;
    // Masking is its own inverse: the second call below restores the original bytes.
    MaskBuffer(masked.data(), masked.size());
    EXPECT_NE(masked, value);
    MaskBuffer(masked.data(), masked.size());
    EXPECT_EQ(masked, value);

    // A zero buffer shows the mask itself: it repeats every 1024 bytes...
    std::vector<std::uint8_t> mask(3000, 0);
    MaskBuffer(mask.data(), mask.size());
    // Each byte equals the one 1024 places earlier, so a 1024-byte pad is applied cyclically from
    // index 0.
    for (std::size_t i = 1024; i < mask.size(); ++i) ASSERT_EQ(mask[i], mask[i - 1024]) << i;
    // Not all of the first 1024 bytes equal the first one, so the pad is not a single repeated
    // byte.
    EXPECT_NE(std::count(mask.begin(), mask.begin() + 1024, mask[0]), 1024);
    // ...and a later, shorter call starts again at pad byte 0.
    std::vector<std::uint8_t> shortMask(10, 0);
    MaskBuffer(shortMask.data(), shortMask.size());
    // The ten bytes equal the start of the long mask, so no offset carries over from one call to
    // the next.
    EXPECT_TRUE(std::equal(shortMask.begin(), shortMask.end(), mask.begin()));
}

TEST(MaskTest, MaskStringGivesAPrivateCopy) {
    const std::string secret = "correct horse battery staple";
    // Returns a SecureString of the same length, leaving the argument's bytes as they were.
    const SecureString masked = MaskString(secret);
    EXPECT_EQ(masked.size(), secret.size());
    EXPECT_NE(masked.View(), secret);
    EXPECT_EQ(secret, "correct horse battery staple");  // the argument is untouched
    EXPECT_EQ(UnmaskString(masked).View(), secret);
    EXPECT_TRUE(MaskString("").empty());
}

TEST(MaskTest, ThreadsMakingThePadTogetherAgreeOnIt) {
    // Once PwdBaseShutdown drops the pad, four threads race to create it; every one of them must
    // end up with the same mask.
    PwdBaseShutdown();  // the next MaskBuffer makes a new pad
    std::vector<std::vector<std::uint8_t>> masks(4, std::vector<std::uint8_t>(1024, 0));
    std::vector<std::thread> threads;
    for (auto& mask : masks) threads.emplace_back([&mask] { MaskBuffer(mask.data(), mask.size()); });
    for (auto& thread : threads) thread.join();
    for (const auto& mask : masks) EXPECT_EQ(mask, masks[0]);
}

// ---------------------------------------------------------------------------------------------
// Streams

/// Hands out a counted pattern, at most a given number of bytes per Read.
class PatternSource final : public TStream {
public:
    explicit PatternSource(std::int64_t size) : m_size(size) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        // Hands out at most the bytes left before m_size, returning 0 at the end; this is how a
        // short read arises for CopyStreamBytes.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, m_size - m_position));
        for (std::size_t i = 0; i < n; ++i) static_cast<std::uint8_t*>(buffer)[i] = Byte(m_position + i);
        m_position += static_cast<std::int64_t>(n);
        return n;
    }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        // The base is chosen by origin (0, m_size or the current position) and the offset is added
        // to it.
        m_position = (origin == TSeekOrigin::soBeginning ? 0
                      : origin == TSeekOrigin::soEnd     ? m_size
                                                         : m_position) +
                     offset;
        return m_position;
    }
    static std::uint8_t Byte(std::int64_t position) {
        // Keeps the low 8 bits of position*31 + position/251. For position 10 that is 310 mod 256
        // = 54; for position 251 it is (7781 + 1) mod 256 = 102. The /251 term keeps the pattern
        // from repeating every 256 bytes, so copying from a shifted offset is caught.
        return static_cast<std::uint8_t>(position * 31 + position / 251);
    }

private:
    std::int64_t m_size;
    std::int64_t m_position = 0;
};

/// Keeps what it is given and the size of every Write; takes at most capacity bytes in all.
class RecordingSink final : public TStream {
public:
    // The default of SIZE_MAX leaves the sink without a practical limit.
    explicit RecordingSink(std::size_t capacity = SIZE_MAX) : m_capacity(capacity) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* buffer, std::size_t count) override {
        // Records the size that was asked for, even when fewer bytes are taken, so writes shows
        // the chunk sizes CopyStreamBytes used.
        writes.push_back(count);
        // Takes at most the room left; once full it returns 0, which is the short write
        // CopyStreamBytes must report.
        const std::size_t n = std::min(count, m_capacity - data.size());
        data.insert(data.end(), static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + n);
        return n;
    }
    // Ignores its arguments and reports the amount held, as if positioned at the end.
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(data.size()); }

    std::vector<std::uint8_t> data;
    std::vector<std::size_t> writes;

private:
    std::size_t m_capacity;
};

// 200000 bytes starting at position 10 means three chunks of 65536 (196608) and one of 3392,
// leaving the source at 200010.
TEST(CopyStreamBytesTest, CopiesExactlyCountInChunksOfAtMost65536) {
    PatternSource source(300000);
    source.SetPosition(10);
    RecordingSink sink;
    CopyStreamBytes(source, sink, 200000);
    ASSERT_EQ(sink.data.size(), 200000u);
    for (std::size_t i = 0; i < sink.data.size(); ++i) ASSERT_EQ(sink.data[i], PatternSource::Byte(10 + i)) << i;
    EXPECT_EQ(source.Position(), 200010);
    EXPECT_EQ(*std::max_element(sink.writes.begin(), sink.writes.end()), 65536u);

    RecordingSink untouched;
    // A count of zero makes no Write call at all.
    CopyStreamBytes(source, untouched, 0);
    EXPECT_TRUE(untouched.writes.empty());
}

TEST(CopyStreamBytesTest, ShortReadOrWriteRaises) {
    // After a first chunk of 65536 bytes, the second asks for 4465 but gets only 4464, so the copy
    // throws EStreamError.
    PatternSource shortSource(70000);
    RecordingSink sink;
    EXPECT_THROW(CopyStreamBytes(shortSource, sink, 70001), EStreamError);

    PatternSource source(1000);
    // The sink accepts 999 of the 1000 bytes, so the short write raises.
    RecordingSink fullSink(999);
    EXPECT_THROW(CopyStreamBytes(source, fullSink, 1000), EStreamError);
}

// ---------------------------------------------------------------------------------------------
// Temporary files

class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the string's own buffer, and the result becomes the
        // test's private folder.
        std::string pattern = std::filesystem::temp_directory_path() / "qv-services-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // The path MakeTempFileName should produce: the prefix, a five-digit number, then ".tmp".
    std::string Name(const char* number) const { return m_folder + "/VQTF" + number + ".tmp"; }

    std::string m_folder;
};

TEST_F(TempFileTest, CreatesTheLowestFreeNumberExclusively) {
    const std::string first = MakeTempFileName(m_folder, "VQTF");
    EXPECT_EQ(first, Name("00000"));
    struct stat info {};
    ASSERT_EQ(::lstat(first.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The file is really created: a regular, empty file with mode 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 0);

    // A trailing slash on the folder gives no doubled slash; 00000 is now taken, so the next
    // number is 00001.
    EXPECT_EQ(MakeTempFileName(m_folder + "/", "VQTF"), Name("00001"));  // trailing slash or not
    // A file that already exists at 00002 is skipped, not reused.
    std::ofstream(Name("00002")) << "someone else's";
    EXPECT_EQ(MakeTempFileName(m_folder, "VQTF"), Name("00003"));

    std::filesystem::remove(first);
    // After 00000 is removed, the search starts again from 0 and takes that number.
    EXPECT_EQ(MakeTempFileName(m_folder, "VQTF"), Name("00000"));
}

TEST_F(TempFileTest, NeverFollowsAPlantedSymlink) {
    const std::string victim = m_folder + "/victim";
    std::ofstream(victim) << "keep";
    const std::string absent = m_folder + "/absent";
    // Both names are occupied by symlinks; if creation followed the dangling one, it would create
    // "absent".
    std::filesystem::create_symlink(victim, Name("00000"));
    std::filesystem::create_symlink(absent, Name("00001"));  // dangling: creating through it would work

    EXPECT_EQ(MakeTempFileName(m_folder, "VQTF"), Name("00002"));
    EXPECT_TRUE(std::filesystem::is_symlink(Name("00000")));
    EXPECT_TRUE(std::filesystem::is_symlink(Name("00001")));
    // "absent" still not existing shows that nothing was created through the dangling link.
    EXPECT_FALSE(std::filesystem::exists(absent));
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

TEST_F(TempFileTest, MissingFolderRaises) {
    try {
        // The error message names the first path that was tried in the missing folder.
        MakeTempFileName(m_folder + "/missing", "VQTF");
        FAIL() << "no exception";
    } catch (const EStreamError& e) {
        EXPECT_NE(std::string(e.what()).find("missing/VQTF00000.tmp"), std::string::npos) << e.what();
    }
}

TEST_F(TempFileTest, AllNumbersTakenRaises) {
    // 100000 files take every five-digit number from T00000 to T99999, leaving no free name.
    for (int i = 0; i < 100000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/T%05d.tmp", i);
        const int fd = ::open((m_folder + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    try {
        MakeTempFileName(m_folder, "T");
        FAIL() << "no exception";
    } catch (const EStreamError& e) {
        EXPECT_EQ(std::string(e.what()), "No free temporary file name in \"" + m_folder + "\".");
    }
}

class TempDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR is process-wide, so its value, or its absence, is saved here and put back in
        // TearDown.
        if (const char* value = std::getenv("TMPDIR")) m_saved = value;
    }
    void TearDown() override {
        if (m_saved) {
            ::setenv("TMPDIR", m_saved->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> m_saved;
};

TEST_F(TempDirectoryTest, TmpdirOrTmpWithATrailingSlash) {
    ::unsetenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp/, and a trailing slash is added only when it is
    // missing.
    EXPECT_EQ(GetTempDirectory(), "/tmp/");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(GetTempDirectory(), "/tmp/");
    ::setenv("TMPDIR", "/var/scratch", 1);
    EXPECT_EQ(GetTempDirectory(), "/var/scratch/");
    ::setenv("TMPDIR", "/var/scratch/", 1);
    EXPECT_EQ(GetTempDirectory(), "/var/scratch/");
}

// ---------------------------------------------------------------------------------------------
// Rights

struct RightsCase {
    const char* a;
    const char* b;
    const char* merged;
};

class MergeRightsTest : public ::testing::TestWithParam<RightsCase> {};

// Letters of the second argument that the first lacks are appended in their own order, once each.
// An empty side counts as "A", the comparison is case-sensitive ("iu" with "IU" gives "iuIU"),
// duplicates already in the first argument stay, and "-" is a letter like any other.
TEST_P(MergeRightsTest, AppendsMissingLetters) {
    EXPECT_EQ(MergeRights(GetParam().a, GetParam().b), GetParam().merged);
}

INSTANTIATE_TEST_SUITE_P(Table, MergeRightsTest,
                         ::testing::Values(RightsCase{"", "", "A"}, RightsCase{"IU", "UD", "IUD"},
                                           RightsCase{"IU", "", "IUA"}, RightsCase{"", "IU", "AIU"},
                                           RightsCase{"-", "VM", "-VM"}, RightsCase{"iu", "IU", "iuIU"},
                                           RightsCase{"UU", "UDD", "UUD"}));

// ---------------------------------------------------------------------------------------------
// Field values

TFormatSettings CommaSettings() {
    // Commas are decimal separators and dots separate thousands and date parts, so every case
    // below is written in that form.
    TFormatSettings settings;
    settings.DecimalSeparator = ',';
    settings.ThousandSeparator = '.';
    settings.DateSeparator = '.';
    settings.ShortDateFormat = "dd/mm/yyyy";
    settings.LongTimeFormat = "hh:nn:ss";
    return settings;
}

struct FieldCase {
    const char* label;
    int fieldType;
    const char* text;
    // A null stored value means the text must be rejected with that message.
    const char* stored;  // nullptr: "Invalid field value."
};

class NormalizeFieldValueTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(NormalizeFieldValueTest, StoresTheValueInFixedForm) {
    const FieldCase& c = GetParam();
    if (c.stored != nullptr) {
        EXPECT_EQ(NormalizeFieldValue(c.text, c.fieldType, CommaSettings()), c.stored);
        return;
    }
    try {
        NormalizeFieldValue(c.text, c.fieldType, CommaSettings());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid field value.");
    }
}

// Types 2, 3 and 4 are normalized as dates, integers and floats; types 0, 1 and 5 pass the text
// through untouched. A date becomes a day count, with 31.12.2024 as 45657 and noon adding 0.5.
// Eight o'clock adds 1/3, cut to 15 significant digits (45657.3333333333). 29.12.1899 06:00 is day
// −1 with a quarter day, stored as −1.25. Integers must fit 32 bits, and an empty date or float
// stays empty.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeFieldValueTest,
    ::testing::Values(
        FieldCase{"DateOnly", 2, "31.12.2024", "45657"}, FieldCase{"DateNoon", 2, "31.12.2024 12:00", "45657.5"},
        FieldCase{"DateFifteenDigits", 2, "31.12.2024 08:00", "45657.3333333333"},
        FieldCase{"DateBeforeEpoch", 2, "29.12.1899 06:00:00", "-1.25"},
        FieldCase{"DateInvalidDay", 2, "31.02.2024", nullptr}, FieldCase{"DateWrongOrder", 2, "2024.12.31", nullptr},
        FieldCase{"DateText", 2, "tomorrow", nullptr}, FieldCase{"Integer", 3, "12", "12"},
        FieldCase{"IntegerSignsAndBlanks", 3, " -0007 ", "-7"}, FieldCase{"IntegerPlus", 3, "+5", "5"},
        FieldCase{"IntegerMax", 3, "2147483647", "2147483647"},
        FieldCase{"IntegerMin", 3, "-2147483648", "-2147483648"},
        FieldCase{"IntegerTooLarge", 3, "2147483648", nullptr}, FieldCase{"IntegerTrailing", 3, "1x", nullptr},
        FieldCase{"IntegerDecimal", 3, "1,5", nullptr}, FieldCase{"Float", 4, "3,5", "3.5"},
        FieldCase{"FloatNegative", 4, "-0,125", "-0.125"},
        FieldCase{"FloatFifteenDigits", 4, "0,1234567890123456", "0.123456789012346"},
        FieldCase{"FloatExponent", 4, "1,5E20", "1.5E20"}, FieldCase{"FloatDotIsNotTheSeparator", 4, "3.5", nullptr},
        FieldCase{"FloatText", 4, "abc", nullptr}, FieldCase{"EmptyFloat", 4, "", ""},
        FieldCase{"EmptyDate", 2, "", ""}, FieldCase{"TextUnchanged", 1, " 3,5 x ", " 3,5 x "},
        FieldCase{"TypeZeroUnchanged", 0, "1x", "1x"}, FieldCase{"TypeFiveUnchanged", 5, "1x", "1x"}),
    [](const auto& paramInfo) { return paramInfo.param.label; });

// Without explicit settings, NormalizeFieldValue reads the process-wide ones. SetFormatSettings
// returns the previous settings, which are put back before any check.
TEST(NormalizeFieldValueDefaultTest, ReadsWithTheProcessSettings) {
    const TFormatSettings previous = SetFormatSettings(CommaSettings());
    const std::string stored = NormalizeFieldValue("2,5", 4);
    SetFormatSettings(previous);
    EXPECT_EQ(stored, "2.5");
}

// ---------------------------------------------------------------------------------------------
// The unit

TEST(UnitTest, ShutdownEmptiesAppIdAndRegistry) {
    // The constant and the function must agree.
    EXPECT_EQ(kPwdMinHeaderVersion, 33737);
    EXPECT_EQ(PwdMinHeaderVersion(), 33737);
    PwdAppId = "app-1";
    RegisterStandardCiphers();
    std::uint8_t before[4] = {1, 2, 3, 4};
    // Masking before the shutdown makes sure a pad exists for PwdBaseShutdown to drop.
    MaskBuffer(before, sizeof before);

    PwdBaseShutdown();
    EXPECT_EQ(PwdAppId, "");
    EXPECT_EQ(CipherRegistryCount(), 0u);
    std::uint8_t value[4] = {1, 2, 3, 4};
    // Masking twice after the shutdown still restores the bytes, so the pad made anew is the one
    // used by both calls.
    MaskBuffer(value, sizeof value);
    MaskBuffer(value, sizeof value);
    EXPECT_EQ(std::memcmp(value, "\x01\x02\x03\x04", 4), 0);
}

}  // namespace
}  // namespace qv
