/*
 * Checks TIniFile, an in-memory INI document that keeps every line it loaded, so text it does not
 * understand saves back unchanged. Section and key names match after trimming blanks and folding
 * ASCII case. A write replaces the first copy of a key, or adds the key after the last key of the
 * section's first part. Typed readers return the default for any text they cannot parse exactly.
 * The file tests load through the constructor and save only through UpdateFile, or after every
 * change once SetAutoUpdate is on. A failed save leaves the old file, and a save merges in changes
 * another holder made since loading.
 */
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/Locale.h"

namespace qv {
namespace {

using Strings = std::vector<std::string>;

// Builds a document from text without touching any file.
TIniFile Parsed(std::string_view text) {
    TIniFile ini;
    ini.LoadFromString(text);
    return ini;
}

// Written, read again and written again: the second text must be the first.
std::string Reparsed(const TIniFile& ini) {
    // Returns the first saved text so callers can compare it too; a second save that differs means
    // saving lost or changed something.
    const std::string text = ini.SaveToString();
    EXPECT_EQ(Parsed(text).SaveToString(), text);
    return text;
}

TEST(IniFile, ValuesAreRawBytesAfterTheFirstEquals) {
    // These values look like quotes, comments, headers or extra equals signs, or have blanks at
    // either end. There is also an empty value, an embedded NUL and bytes that are not valid
    // UTF-8. Each must come back byte for byte.
    const std::string values[] = {
        "\"PW\"Aa$C9",
        "  leading blanks",
        "trailing blanks \t",
        "a=b==c",
        "",
        "'single' \"double\"",
        "C:\\Temp\\n",
        "; not a comment",
        "[not a section]",
        std::string("nul\0byte", 8),
        "\xC3\xA9t\xC3\xA9 \xFF",
    };
    // Keys built with std::string::insert: GCC 12 at -O3 warns falsely on "V" + std::string.
    const auto key = [](std::size_t i) { return std::to_string(i).insert(0, 1, 'V'); };
    TIniFile ini;
    for (std::size_t i = 0; i < std::size(values); ++i) ini.WriteString("Values", key(i), values[i]);
    // Reading the saved text back, not the object in memory, is what shows the values survive the
    // line format.
    const TIniFile again = Parsed(Reparsed(ini));
    for (std::size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(again.ReadString("Values", key(i), "(absent)"), values[i]) << i;
    }
    EXPECT_TRUE(again.ValueExists("Values", "V4"));  // an empty value is a value

    // Blanks around the key are not part of it; those after "=" belong to the value.
    const TIniFile hand = Parsed("[S]\n  Key  =  value  \n=no key\n  ;x=comment\n#y=comment\njunk\n");
    // " S " and "key" match S and Key after trimming and case folding. "=no key" has no key, and ;
    // or # after blanks starts a comment, so Key is the only key listed.
    EXPECT_EQ(hand.ReadString(" S ", "key", "?"), "  value  ");
    EXPECT_EQ(hand.ReadSection("S"), Strings{"Key"});
}

TEST(IniFile, LinesNotUnderstoodStayInTheirPlace) {
    // Keys before the first header, comments, blank lines and junk, a header written loosely, a
    // section in two parts, and all three line ends (LF out only).
    const std::string text =
        "; Quorvane settings\r\n"
        "Top=1\r\r\n"
        "[General]\n"
        "# window\n"
        "  Width = 640\n"
        "junk line\n"
        "[]\n"
        "\n"
        "  [ Paths ]  \n"
        "Last=/tmp\n"
        "\n"
        "; about Other\n"
        "[Other]\n"
        "x=1\n"
        "[GENERAL]\n"
        "Height=480";
    // Saving writes every line back as it came, changing only the line end to LF. "Top=1\r\r\n" is
    // two lines, so a blank line follows it.
    TIniFile ini = Parsed(text);
    EXPECT_EQ(ini.SaveToString(),
              "; Quorvane settings\nTop=1\n\n[General]\n# window\n  Width = 640\njunk line\n[]\n\n  [ Paths ]  \n"
              "Last=/tmp\n\n; about Other\n[Other]\nx=1\n[GENERAL]\nHeight=480\n");
    // Keys before any header form the section named "", the "[]" line adds no name of its own, and
    // [GENERAL] continues General.
    EXPECT_EQ(ini.ReadSections(), (Strings{"", "General", "Paths", "Other"}));
    // Each entry has the key trimmed but the value raw, which is why " 640" keeps its blank.
    EXPECT_EQ(ini.ReadSectionValues("general"), (Strings{"Width= 640", "Height=480"}));

    ini.WriteString("General", "width", "800");  // the line keeps its key and blanks up to "="
    // Maximized goes after the last key of General's first part, so it lands before the junk line.
    ini.WriteString("General", "Maximized", "0");
    ini.WriteString("Paths", "Backup", "/b");  // after the last key, not after the blank line
    // The unnamed section's new key goes after Top, ahead of the blank line.
    ini.WriteString("", "Second", "2");
    // A new section is appended at the end, after a blank separator line.
    ini.WriteString("New", "k", "v");
    EXPECT_EQ(
        Reparsed(ini),
        "; Quorvane settings\nTop=1\nSecond=2\n\n[General]\n# window\n  Width =800\nMaximized=0\njunk line\n[]\n\n"
        "  [ Paths ]  \nLast=/tmp\nBackup=/b\n\n; about Other\n[Other]\nx=1\n[GENERAL]\nHeight=480\n\n[New]\nk=v\n");

    // CR, LF and CRLF each end one line; "\n\r" is two.
    EXPECT_EQ(Parsed("[a]\rk=1\r\n\n\rj=2").SaveToString(), "[a]\nk=1\n\n\nj=2\n");
    // An empty text saves as empty, with no newline added.
    EXPECT_EQ(Parsed("").SaveToString(), "");
}

TEST(IniFile, OrderAndCaseOfFirstAppearance) {
    TIniFile ini;
    ini.WriteString("Zeta", "b", "1");
    ini.WriteString("Alpha", "Z", "2");
    // zETA matches Zeta, so A joins that section and the header keeps its first spelling.
    ini.WriteString("zETA", "A", "3");
    ini.WriteString("ALPHA", "z", "4");  // the existing key, whatever the case
    // Blanks around both names are dropped, so the stored key is Mid.
    ini.WriteString("  Zeta ", " Mid ", "5");
    EXPECT_EQ(ini.ReadSections(), (Strings{"Zeta", "Alpha"}));
    EXPECT_EQ(ini.ReadSection("zeta"), (Strings{"b", "A", "Mid"}));
    EXPECT_EQ(ini.ReadSectionValues("alpha"), Strings{"Z=4"});
    // Sections are saved in order of first appearance, with a blank line between them.
    EXPECT_EQ(Reparsed(ini), "[Zeta]\nb=1\nA=3\nMid=5\n\n[Alpha]\nZ=4\n");
    // Only the ASCII letters fold.
    ini.WriteString("S", "\xC3\x89t\xC3\xA9", "x");
    // É and é are different bytes, so the non-ASCII part must match exactly while the ASCII t and
    // T fold.
    EXPECT_FALSE(ini.ValueExists("s", "\xC3\xA9T\xC3\xA9"));
    EXPECT_TRUE(ini.ValueExists("s", "\xC3\x89T\xC3\xA9"));
}

TEST(IniFile, StaleNumberedKeysStay) {
    TIniFile ini = Parsed("[Folders]\nCount=3\nFolder1=a\nFolder2=b\nFolder3=c\n");
    // Lowering Count leaves Folder3 in place; only DeleteKey or EraseSection removes a key.
    ini.WriteInteger("Folders", "Count", 2);
    ini.WriteString("Folders", "Folder1", "x");
    EXPECT_EQ(ini.SaveToString(), "[Folders]\nCount=2\nFolder1=x\nFolder2=b\nFolder3=c\n");
}

TEST(IniFile, RepeatedKeysAndSections) {
    // The text has a duplicate key in a different case and section A split into two parts. Reads
    // take the first copy of a key and search every part.
    TIniFile ini = Parsed("[A]\nk=first\nK=second\n[B]\nk=other\n[a]\nk=third\nlate=1\n");
    EXPECT_EQ(ini.ReadString("A", "k", ""), "first");
    EXPECT_EQ(ini.ReadString("A", "late", ""), "1");  // the second part is the same section
    EXPECT_EQ(ini.ReadSection("A"), (Strings{"k", "late"}));

    // Only the first copy changes; K=second stays as it was.
    ini.WriteString("A", "K", "changed");
    ini.WriteString("a", "new", "n");  // after the last key of the first part
    EXPECT_EQ(ini.SaveToString(), "[A]\nk=changed\nK=second\nnew=n\n[B]\nk=other\n[a]\nk=third\nlate=1\n");

    ini.DeleteKey("A", "k");  // every copy, so that none comes back
    EXPECT_FALSE(ini.ValueExists("A", "k"));
    EXPECT_EQ(ini.ReadString("B", "k", ""), "other");

    ini.EraseSection("a");  // both parts
    EXPECT_FALSE(ini.SectionExists("A"));
    EXPECT_EQ(ini.SaveToString(), "[B]\nk=other\n");
}

TEST(IniFile, SectionsExistAndGo) {
    TIniFile ini = Parsed("; head\nTop=1\n[Empty]\n[Full]\nk=v\n; about Full\n");
    EXPECT_TRUE(ini.SectionExists("empty"));  // a header alone is a section
    EXPECT_TRUE(ini.SectionExists(""));
    EXPECT_FALSE(ini.SectionExists("Missing"));
    EXPECT_EQ(ini.ReadSection("Empty"), Strings{});

    ini.EraseSection("");  // the keys only: the head comment describes the file
    EXPECT_FALSE(ini.SectionExists(""));
    EXPECT_EQ(ini.ReadSections(), (Strings{"Empty", "Full"}));
    ini.EraseSection("Full");  // with its comments
    // Deleting a key that is not there changes nothing and raises nothing.
    ini.DeleteKey("Empty", "none");
    // Erasing "" dropped Top but kept the head comment, and Full went with the comment inside it.
    EXPECT_EQ(ini.SaveToString(), "; head\n[Empty]\n");
}

TEST(IniFile, NamesAndValuesALineCannotHoldAreRefused) {
    TIniFile ini = Parsed("[S]\nk=v\n");
    // The text before the refused writes, to show that none of them changed the document.
    const std::string before = ini.SaveToString();
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"S", "", "v"},   {"S", "  ", "v"},   {"S", "a=b", "v"}, {"S", "[k", "v"},        {"S", ";k", "v"},
        {"S", "#k", "v"}, {"S", "k\nx", "v"}, {"S\r", "k", "v"}, {"S", "k", "secret\nx"}, {"S", "k", "secret\r"},
    };
    // Each write would not survive a save and reload. The cases are an empty or blank key, a key
    // holding = or starting with [ ; or #, and a line break in any field.
    for (const auto& c : cases) {
        try {
            ini.WriteString(c.section, c.key, c.value);
            ADD_FAILURE() << c.key;
        } catch (const EIniFileError& e) {
            // The error message must not carry the value, which is marked "secret" to detect it.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(ini.SaveToString(), before);
    // Refused writes also leave the modified flag unset.
    EXPECT_FALSE(ini.Modified());
    // Names that look odd but read back the same.
    ini.WriteString("a]b", "k]", "[v]");
    ini.WriteString("[x", "k;#", "v");
    const TIniFile again = Parsed(Reparsed(ini));
    EXPECT_EQ(again.ReadString("a]b", "k]", ""), "[v]");
    EXPECT_EQ(again.ReadString("[x", "k;#", ""), "v");
}

TEST(IniFile, TypedValuesAndTheirDefaults) {
    const struct {
        const char* text;
        std::int32_t integer;  // default 7
        std::int64_t int64;    // default 7
        int boolean;           // 1 true, 0 false, -1 none: each default comes back
        double real;           // default 0.5
    } cases[] = {
        {"42", 42, 42, -1, 42},
        {" -17 ", -17, -17, -1, -17},
        {"0", 0, 0, 0, 0},
        {"1", 1, 1, 1, 1},
        {"TRUE", 7, 7, 1, 0.5},
        {"false", 7, 7, 0, 0.5},
        {"yes", 7, 7, -1, 0.5},
        {"+5", 7, 7, -1, 0.5},
        {"0x10", 7, 7, -1, 0.5},
        {"$10", 7, 7, -1, 0.5},
        {"12abc", 7, 7, -1, 0.5},
        {"", 7, 7, -1, 0.5},
        {"-", 7, 7, -1, 0.5},
        {"2147483647", 2147483647, 2147483647, -1, 2147483647.0},
        {"-2147483648", INT32_MIN, INT32_MIN, -1, -2147483648.0},
        {"2147483648", 7, 2147483648LL, -1, 2147483648.0},
        {"-9223372036854775808", 7, INT64_MIN, -1, -9223372036854775808.0},
        {"9223372036854775808", 7, 7, -1, 9223372036854775808.0},
        {"2.5", 7, 7, -1, 2.5},
        {"2,5", 7, 7, -1, 0.5},
        {"-1.5e3", 7, 7, -1, -1500},
        {"1e999", 7, 7, -1, 0.5},
    };
    TIniFile ini;
    // Integers take only decimal digits with an optional leading minus, and blanks around them.
    // Booleans take 0, 1, true and false in any case. Floats take "." as the separator and must be
    // finite. Anything else gives the default.
    for (const auto& c : cases) {
        ini.WriteString("T", "k", c.text);
        EXPECT_EQ(ini.ReadInteger("T", "k", 7), c.integer) << c.text;
        EXPECT_EQ(ini.ReadInt64("T", "k", 7), c.int64) << c.text;
        // Reading with both defaults separates a parsed value from a fallback: a boolean of -1
        // returns each default in turn.
        EXPECT_EQ(ini.ReadBool("T", "k", true), c.boolean != 0) << c.text;
        EXPECT_EQ(ini.ReadBool("T", "k", false), c.boolean == 1) << c.text;
        EXPECT_EQ(ini.ReadFloat("T", "k", 0.5), c.real) << c.text;
    }
    EXPECT_EQ(ini.ReadInteger("T", "absent", -3), -3);
    EXPECT_TRUE(ini.ReadBool("T", "absent", true));
    EXPECT_EQ(ini.ReadDateTime("T", "absent", 1.25), 1.25);

    ini.WriteInteger("W", "i", INT32_MIN);
    ini.WriteInt64("W", "l", INT64_MAX);
    ini.WriteBool("W", "t", true);
    ini.WriteBool("W", "f", false);
    ini.WriteFloat("W", "d", 0.1);
    // Integers are stored in decimal, booleans as 1 and 0, and 0.1 as "0.1".
    EXPECT_EQ(ini.ReadSectionValues("W"), (Strings{"i=-2147483648", "l=9223372036854775807", "t=1", "f=0", "d=0.1"}));
}

TEST(IniFile, FloatsReadBackExactlyWhateverTheDecimalSeparator) {
    const TFormatSettings previous = FormatSettings();
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    // A comma separator is installed for the test and the previous settings are restored at the
    // end, since FormatSettings is shared.
    SetFormatSettings(comma);
    const double values[] = {0.1,
                             1.0 / 3,
                             -0.0,
                             1e21,
                             123456789.125,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::infinity()};
    TIniFile ini;
    for (const double v : values) {
        ini.WriteFloat("F", "v", v);
        const std::string text = ini.ReadString("F", "v", "");
        // Floats are written with "." whatever the separator setting.
        EXPECT_EQ(text.find(','), std::string::npos) << text;
        const double back = Parsed(ini.SaveToString()).ReadFloat("F", "v", 99);
        // memcmp compares bit patterns, so -0.0 must stay negative and the denormal exact, where
        // == would accept +0.0.
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    }
    ini.WriteFloat("F", "v", std::numeric_limits<double>::quiet_NaN());
    // NaN never compares equal, so isnan checks that it came back.
    EXPECT_TRUE(std::isnan(ini.ReadFloat("F", "v", 0)));
    SetFormatSettings(previous);
}

TEST(IniFile, DateTimesToTheMillisecond) {
    const struct {
        TDateTime value;
        const char* text;
    } cases[] = {
        {EncodeDateTime(2024, 2, 29, 13, 5, 9, 7), "2024-02-29 13:05:09.007"},
        {EncodeDateTime(1899, 12, 29, 6, 0, 0, 1), "1899-12-29 06:00:00.001"},  // negative, fraction forward
        {EncodeDateTime(1, 1, 1, 0, 0, 0, 0), "0001-01-01 00:00:00.000"},
        {EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), "9999-12-31 23:59:59.999"},
        {EncodeDateTime(2000, 1, 1, 0, 0, 0, 123) + 0.0004 / 86400, "2000-01-01 00:00:00.123"},  // rounds
        {EncodeDateTime(2000, 1, 1, 23, 59, 59, 999) + 0.0006 / 86400, "2000-01-02 00:00:00.000"},
    };
    TIniFile ini;
    for (const auto& c : cases) {
        ini.WriteDateTime("D", "t", c.value);
        EXPECT_EQ(ini.ReadString("D", "t", ""), c.text);
        const TDateTime back = Parsed(ini.SaveToString()).ReadDateTime("D", "t", 0);
        // The text keeps whole milliseconds, so the value may move by up to half a millisecond,
        // plus a margin.
        EXPECT_NEAR(back, c.value, 0.5001 / kMSecsPerDay) << c.text;
        ini.WriteDateTime("D", "t", back);
        EXPECT_EQ(ini.ReadString("D", "t", ""), c.text);  // a fixed point after one round
    }

    const struct {
        const char* text;
        TDateTime expected;  // -1: the default
    } reads[] = {
        {" 2024-01-02 ", EncodeDate(2024, 1, 2)},
        {"2024-01-02 10:11", EncodeDateTime(2024, 1, 2, 10, 11, 0, 0)},
        {"2024-01-02 10:11:12", EncodeDateTime(2024, 1, 2, 10, 11, 12, 0)},
        {"2024-02-30 10:00:00.000", -1},
        {"2024-1-2", -1},
        {"2024-01-02T10:11:12", -1},
        {"2024-01-02 10:11:12.5", -1},
        {"2024-01-02 24:00", -1},
        {"2024-01-02 10:11:12.000x", -1},
        {"02.01.2024", -1},
        {"", -1},
    };
    // Only yyyy-mm-dd with two-digit fields reads. It may be followed by a space and hh:mm,
    // hh:mm:ss or hh:mm:ss.zzz with exactly three digits. Blanks around the text are trimmed.
    for (const auto& r : reads) {
        ini.WriteString("D", "t", r.text);
        EXPECT_EQ(ini.ReadDateTime("D", "t", -1), r.expected) << r.text;
    }

    const std::string before = ini.SaveToString();
    // A value that cannot be written raises before the document changes, as the final compare
    // shows.
    EXPECT_THROW(ini.WriteDateTime("D", "t", std::numeric_limits<double>::quiet_NaN()), EConvertError);
    // One day past 9999-12-31 has no calendar date.
    EXPECT_THROW(ini.WriteDateTime("D", "t", kMaxDateDay + 1), EConvertError);
    EXPECT_EQ(ini.SaveToString(), before);
}

// --- Files -------------------------------------------------------------------------------------

class IniFileOnDisk : public ::testing::Test {
protected:
    // Each test gets its own new folder from mkdtemp, so the folder listings see only what the
    // test made.
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "qv-ini-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = (m_dir / "settings.ini").string();
    }
    // The folder mode is set back to 0700 first, because one test makes it read-only and
    // remove_all would then fail.
    void TearDown() override {
        ::chmod(m_dir.c_str(), 0700);
        std::filesystem::remove_all(m_dir);
    }

    // Read in binary so that line ends are compared exactly as written.
    static std::string Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void Put(const std::string& text) const { std::ofstream(m_path, std::ios::binary) << text; }
    // Sorted names in the folder, used to prove that no extra file is left behind.
    Strings Entries() const {
        Strings names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // What a failed save raised; it must name the file and the system's reason.
    static std::string SaveFailure(TIniFile& ini) {
        try {
            ini.UpdateFile();
        } catch (const EStreamError& e) {
            // A failed save must leave the document marked modified, so its changes are not taken
            // as saved.
            EXPECT_TRUE(ini.Modified());
            return e.what();
        }
        // Returned when nothing was raised, so the comparison shows that the save wrongly
        // succeeded.
        return "(saved)";
    }
    // The expected message for a failed save of the test's file, with the system's error text at
    // the end.
    std::string WriteError(const std::string& reason) const {
        return "Cannot write file \"" + m_path + "\". " + reason;
    }

    std::filesystem::path m_dir;
    std::string m_path;
};

TEST_F(IniFileOnDisk, WrittenOnlyByUpdateFile) {
    {
        TIniFile ini(m_path);  // no file yet: empty, and nothing created
        EXPECT_EQ(ini.ReadSections(), Strings{});
        ini.WriteString("S", "k", "v");
        EXPECT_TRUE(ini.Modified());
    }
    EXPECT_FALSE(std::filesystem::exists(m_path));  // the destructor does not write

    TIniFile ini(m_path);
    ini.WriteString("S", "k", "v");
    ini.UpdateFile();
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(Contents(m_path), "[S]\nk=v\n");
    struct stat info {};
    ASSERT_EQ(::stat(m_path.c_str(), &info), 0);
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left after a successful save.
    EXPECT_EQ(Entries(), Strings{"settings.ini"});

    ini.SetAutoUpdate(true);
    ini.WriteInteger("S", "n", 5);
    // A separate TIniFile reads the file, so n must already be on disk.
    EXPECT_EQ(TIniFile(m_path).ReadInteger("S", "n", 0), 5);
    ini.DeleteKey("S", "k");
    EXPECT_EQ(Contents(m_path), "[S]\nn=5\n");
    // A save clears the modified flag.
    EXPECT_FALSE(ini.Modified());
}

TEST_F(IniFileOnDisk, ThroughASymbolicLinkTheTargetIsReplaced) {
    const std::string real = (m_dir / "real.ini").string();
    std::ofstream(real) << "[S]\r\nk=old\r\n";
    // A relative link target, resolved against the link's own folder.
    std::filesystem::create_symlink("real.ini", m_path);
    TIniFile ini(m_path);
    ini.WriteString("S", "k", "new");
    ini.UpdateFile();
    // The link stays a link and the file it points to gets the new text, with its CRLF line ends
    // now LF.
    EXPECT_TRUE(std::filesystem::is_symlink(m_path));
    EXPECT_EQ(Contents(real), "[S]\nk=new\n");
}

TEST_F(IniFileOnDisk, AFileThatCannotBeReadRaisesOnConstruction) {
    // A folder where the file should be makes reading fail.
    std::filesystem::create_directory(m_path);
    try {
        TIniFile ini(m_path);
        ADD_FAILURE();
    } catch (const EStreamError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read file \"" + m_path + "\". Is a directory");
    }
    EXPECT_THROW(TIniFile().UpdateFile(), EIniFileError);  // in memory only
}

TEST_F(IniFileOnDisk, FailedRenameLeavesNoTemporaryFile) {
    TIniFile ini(m_path);
    ini.WriteString("S", "k", "v");
    // A non-empty folder at the target path cannot be replaced by a file, so the save fails; the
    // folder must survive and no other entry may appear.
    std::filesystem::create_directories(m_dir / "settings.ini" / "inside");
    EXPECT_EQ(SaveFailure(ini), WriteError("Is a directory"));
    EXPECT_EQ(Entries(), Strings{"settings.ini"});
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "settings.ini" / "inside"));
}

TEST_F(IniFileOnDisk, FailedWriteKeepsTheOldFile) {
    const std::string old = "[S]\nk=old\n";
    Put(old);
    TIniFile ini(m_path);
    // The 4096-byte value is far larger than the 100-byte file size limit set below.
    ini.WriteString("S", "k", std::string(4096, 'x'));
    // A file size limit makes write() fail part way, as a full disk would; as root too.
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Passing the limit sends SIGXFSZ, which would kill the process; with the signal ignored,
    // write fails with EFBIG instead.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string failure = SaveFailure(ini);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(failure, WriteError("File too large"));
    // The old file still holds its text after the failed save.
    EXPECT_EQ(Contents(m_path), old);
    EXPECT_EQ(Entries(), Strings{"settings.ini"});
}

TEST_F(IniFileOnDisk, ReadOnlyFolderKeepsTheOldFile) {
    const std::string old = "; head\n[S]\nk=old\n";
    Put(old);
    // Mode 0500 lets the owner read and enter the folder but not create files in it.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0500), 0);
    const std::string probe = (m_dir / "probe").string();
    // A probe file shows whether the process can still create files here, as root can.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        TIniFile ini(m_path);
        ini.WriteString("S", "k", "new");
        EXPECT_EQ(SaveFailure(ini), WriteError("Permission denied"));
    } else {
        // Root writes into any folder: run the save in a child that has dropped to nobody, with
        // the folder and file handed over to it.
        ::close(fd);
        ::unlink(probe.c_str());
        constexpr uid_t kNobody = 65534;
        // The folder and file are handed to nobody so that it can read the file, while the 0500
        // mode still stops it from creating files.
        if (::chown(m_dir.c_str(), kNobody, kNobody) != 0 || ::chown(m_path.c_str(), kNobody, kNobody) != 0) {
            GTEST_SKIP() << "running privileged, and the test folder cannot be handed to an unprivileged user";
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Groups are dropped before the gid, and the gid before the uid, since after setuid
            // the process can no longer change them. Exit code 77 reports that dropping failed.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);
            TIniFile ini(m_path);
            ini.WriteString("S", "k", "new");
            const std::string failure = SaveFailure(ini);
            ::_exit(failure == "(saved)" ? 1 : failure == WriteError("Permission denied") ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "running privileged and cannot drop to an unprivileged user";
        // The child's exit code carries the result, because its own test failures cannot reach the
        // parent.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save succeeded, 2: another message";
    }
    EXPECT_EQ(Contents(m_path), old);
    EXPECT_EQ(Entries(), Strings{"settings.ini"});
}

// Two programs of one user hold the same settings file, each with its own copy in memory.
TEST_F(IniFileOnDisk, TwoHoldersKeepEachOthersChanges) {
    // Both holders load this text before either of them saves.
    Put("; settings\n[Options]\nAppId={1}\n[DBFolders]\nCount=1\nFolder1=/a\n[Main]\nLeft=5\nTop=6\n");
    TIniFile first(m_path);
    TIniFile second(m_path);
    first.WriteInteger("DBFolders", "Count", 2);
    first.WriteString("DBFolders", "Folder2", "/b");
    first.DeleteKey("Main", "Top");
    first.UpdateFile();
    second.WriteString("CloudSyncTime", "{g}", "2026-12-13 10:00:00.000");
    second.WriteString("Main", "Left", "7");
    // second loaded before first saved. Its save still keeps first's changes, including the
    // deleted Top, and adds its own.
    second.UpdateFile();
    EXPECT_EQ(Contents(m_path),
              "; settings\n[Options]\nAppId={1}\n[DBFolders]\nCount=2\nFolder1=/a\nFolder2=/b\n[Main]\n"
              "Left=7\n\n[CloudSyncTime]\n{g}=2026-12-13 10:00:00.000\n");
    // The later writer also sees the other's changes now.
    EXPECT_EQ(second.ReadString("DBFolders", "Folder2", ""), "/b");
    EXPECT_FALSE(second.ValueExists("Main", "Top"));

    // A key both change holds the later write; an erased section stays erased.
    second.SetAutoUpdate(true);
    first.SetAutoUpdate(true);
    first.WriteString("Main", "Left", "8");
    // With auto update on, erasing a section also removes it from the file for later readers.
    second.EraseSection("CloudSyncTime");
    second.WriteString("Options", "InactiveTimeOut", "60");
    // A fresh reader shows what the file holds after both holders' saves.
    TIniFile third(m_path);
    EXPECT_EQ(third.ReadString("Main", "Left", ""), "8");
    EXPECT_FALSE(third.SectionExists("CloudSyncTime"));
    EXPECT_EQ(third.ReadString("Options", "InactiveTimeOut", ""), "60");
    EXPECT_EQ(third.ReadInteger("DBFolders", "Count", 0), 2);

    // A text loaded in full replaces the file rather than merging with it.
    first.SetAutoUpdate(false);
    // LoadFromString replaces the whole document, and the next save writes it as it is.
    first.LoadFromString("[Only]\nk=v\n");
    first.UpdateFile();
    EXPECT_EQ(Contents(m_path), "[Only]\nk=v\n");
}

TEST_F(IniFileOnDisk, ProgramsWritingAtOnceLoseNoKey) {
    // Four child processes each write 25 keys to their own section, saving after every write, all
    // to one file at the same time.
    constexpr int kPrograms = 4;
    constexpr int kKeys = 25;
    std::vector<pid_t> children;
    for (int program = 0; program < kPrograms; ++program) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A child exits 1 on any exception so the parent sees failures as exit status; _exit
            // skips the test framework's cleanup in the child.
            int status = 0;
            try {
                TIniFile ini(m_path);
                ini.SetAutoUpdate(true);
                for (int key = 0; key < kKeys; ++key)
                    ini.WriteInteger("P" + std::to_string(program), "K" + std::to_string(key), key);
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Every key of every program must be in the final file, so no save dropped another program's
    // keys.
    const TIniFile ini(m_path);
    for (int program = 0; program < kPrograms; ++program)
        EXPECT_EQ(ini.ReadSection("P" + std::to_string(program)).size(), static_cast<std::size_t>(kKeys)) << program;
    // No temporary file is left over from the concurrent saves.
    EXPECT_EQ(Entries(), Strings{"settings.ini"});
}

}  // namespace
}  // namespace qv
