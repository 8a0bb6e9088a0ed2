// The settings store without a file: a store in memory that counts what reaches it and can be
// told to fail.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "base/DateTime.h"
#include "base/Locale.h"
#include "tests/support/Raises.h"
#include "ui/platform/CustomSettings.h"

namespace qv {
namespace {

using test::FailureOf;

// A settings store held in memory: store maps a full section path to its lines, the counters
// record each write and delete that reaches it, and the two flags make the next read or write
// throw.
class TMemorySettings final : public TCustomSettings {
public:
    std::map<std::string, std::vector<std::string>> store;
    int writes = 0;
    int deletes = 0;
    bool failRead = false;
    bool failWrite = false;

    void GetSectionNames(std::string_view, TStringListEx& list, bool) override { list.Clear(); }

protected:
    // The lines are replaced before the throw, so a failed read leaves a half-loaded section, like
    // a real store; AFailedLoadIsNeverWrittenBack checks that these lines never get saved. A
    // missing path gives an empty section, state ssNotInStore and false.
    bool ReadSectionData(const std::string& path) override {
        // Like a store that fails half-way: the lines are already partly replaced.
        Section().SetText("Partial=Sx");
        if (failRead) throw std::runtime_error("disk error");
        const auto found = store.find(path);
        if (found == store.end()) {
            Section().SetText({});
            Section().SetState(ssNotInStore);
            return false;
        }
        Section().Clear();
        for (const std::string& line : found->second) Section().Add(line);
        Section().SetState(ssInStore);
        return true;
    }
    // The throw comes before the counter, so a failed save is not counted as a write; a successful
    // one marks the section ssInStore.
    void WriteSectionData(const std::string& path) override {
        if (failWrite) throw std::runtime_error("disk full");
        ++writes;
        store[path] = Section().Lines();
        Section().SetState(ssInStore);
    }
    void DeleteSectionData(const std::string& path) override {
        ++deletes;
        store.erase(path);
    }
};

/// Installs number settings for one test and puts the previous ones back.
class FormatSettingsGuard final {
public:
    // The thousand separator is set to the other of ',' and '.', so the two separators never
    // clash; the previous settings are kept and restored by the destructor.
    explicit FormatSettingsGuard(char decimalSeparator) {
        TFormatSettings settings = FormatSettings();
        settings.DecimalSeparator = decimalSeparator;
        settings.ThousandSeparator = decimalSeparator == ',' ? '.' : ',';
        m_previous = SetFormatSettings(settings);
    }
    ~FormatSettingsGuard() { SetFormatSettings(m_previous); }

private:
    TFormatSettings m_previous;
};

// An absolute rel replaces the base, and each leading ".." drops one level but never goes above
// the root. Example: "\A\B" + "..\..\X" drops B, then A, and gives "\X". "..X" is a name and not a
// climb, a "." after the leading ".." is kept as written, trailing backslashes are dropped, and a
// relative base stays relative.
TEST(CustomSettingsTest, ResolvePathTable) {
    struct Case {
        const char* base;
        const char* rel;
        const char* expected;
    };
    const Case cases[] = {
        {"\\A\\B", "K", "\\A\\B\\K"},     {"\\A\\B", "\\X", "\\X"},        {"\\A\\B", "..", "\\A"},
        {"\\A\\B", "..\\..\\X", "\\X"},   {"", "..\\X", "\\X"},            {"\\A", ".\\Y", "\\A\\Y"},
        {"\\A\\B", ".", "\\A\\B"},        {"\\A\\B\\", "", "\\A\\B"},      {"", "", ""},
        {"", "MainForm", "MainForm"},     {"\\A", "..\\..\\..\\X", "\\X"}, {"\\A", "..", "\\"},
        {"A\\B", "..\\C", "A\\C"},        {"\\A", "K\\", "\\A\\K"},        {"\\A", "..X", "\\A\\..X"},
        {"\\A\\B", "..\\.\\Y", "\\A\\.\\Y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TCustomSettings::ResolvePath(c.base, c.rel), c.expected) << c.base << " + " << c.rel;
    }
}

// Before any OpenPath, relative names stay unprefixed; afterwards, CurrentPath ends with a
// backslash, and FullPath joins the name to it.
TEST(CustomSettingsTest, OpenPathMovesTheBaseOfRelativeNames) {
    TMemorySettings settings;
    EXPECT_EQ(settings.FullPath("MainForm"), "MainForm");
    settings.OpenPath("\\Forms");
    EXPECT_EQ(settings.CurrentPath(), "\\Forms\\");
    EXPECT_EQ(settings.FullPath("Main"), "\\Forms\\Main");
    settings.OpenPath("..");
    // The root once, not "\\", or every name below it would get a second backslash.
    EXPECT_EQ(settings.CurrentPath(), "\\");
    EXPECT_EQ(settings.FullPath("Main"), "\\Main");
}

// Each value type is stored under its letter, and reads back as the same type and value; the
// decimal separator of the user's locale must not leak into the file.
TEST(CustomSettingsTest, ValueEncodingRoundTrips) {
    // With a comma as the decimal separator, a leak would show up as "F1,5" instead of "F1.5".
    const FormatSettingsGuard comma(',');
    struct Case {
        TVariant value;
        std::string stored;
        /// 15 digits are not every digit of a double.
        bool exact = true;
    };
    // The stored text is a type letter (I, F, D, B or S) followed by the value. The text value's
    // line break is stored without its CR LF, so the entry stays on one line.
    const Case cases[] = {
        {TVariant(640), "I640"},
        {TVariant(-7), "I-7"},
        {TVariant(std::int64_t{5000000000}), "I5000000000"},
        {TVariant(1.5), "F1.5"},
        {TVariant(1.0 / 3.0), "F0.333333333333333", false},
        {TVariant(1.5e20), "F1.5E20"},
        {TVariant::DateTime(45000.25), "D45000.25"},
        {TVariant(true), "B1"},
        {TVariant(false), "B0"},
        {TVariant("line one\r\nline two"), "Sline one\x06\x07line two"},
        {TVariant(std::string()), "S"},
    };
    for (const Case& c : cases) {
        TSettingsSection section;
        section.WriteValue("W", c.value);
        ASSERT_EQ(section.Count(), 1);
        EXPECT_EQ(section[0], "W=" + c.stored);
        // The name is read as "w", not "W": name lookups ignore case.
        const TVariant read = section.ReadValue("w", TVariant());
        // Only 15 significant digits are stored, so 1/3 reads back within 1e-15 and not exactly.
        if (!c.exact) {
            EXPECT_NEAR(read.AsDouble(), 1.0 / 3.0, 1e-15);
        } else {
            EXPECT_EQ(read, c.value) << c.stored;
        }
    }
}

TEST(CustomSettingsTest, NullIsStoredAsAnEmptyText) {
    TSettingsSection section;
    // Null is written as an empty text, so reading it back gives "" and not the default 1.
    section.WriteValue("N", TVariant());
    EXPECT_EQ(section[0], "N=S");
    EXPECT_EQ(section.ReadValue("N", TVariant(1)), TVariant(""));
}

TEST(CustomSettingsTest, NonFiniteDoublesReadBack) {
    TSettingsSection section;
    section.WriteValue("Nan", TVariant(std::nan("")));
    section.WriteValue("Inf", TVariant(-INFINITY));
    EXPECT_EQ(section[0], "Nan=FNAN");
    EXPECT_TRUE(std::isnan(section.ReadValue("Nan", TVariant()).AsDouble()));
    EXPECT_EQ(section.ReadValue("Inf", TVariant()).AsDouble(), -INFINITY);
}

TEST(CustomSettingsTest, ReadingStoredLines) {
    TSettingsSection section;
    // Among the B values only "B0" reads false; "Byes" and a bare "B" read true. An unknown type
    // letter, as in "A12", "L…" or "Zq", gives the rest of the line as text, and "Empty=" gives an
    // empty text.
    section.SetText(
        "B1=Byes\nB0=B0\nBEmpty=B\nLow=A12\nList=L\x04x\x01" "0\x01\x05\nOdd=Zq\nEmpty=\nF=F2.25\nWide=I-5000000000\n");
    EXPECT_EQ(section.ReadRawValue("B1"), TVariant(true));
    EXPECT_EQ(section.ReadRawValue("B0"), TVariant(false));
    EXPECT_EQ(section.ReadRawValue("BEmpty"), TVariant(true));
    EXPECT_EQ(section.ReadRawValue("Low"), TVariant("12"));
    EXPECT_EQ(section.ReadRawValue("List"), TVariant("\x04x\x01" "0\x01\x05"));
    EXPECT_EQ(section.ReadRawValue("Odd"), TVariant("q"));
    EXPECT_EQ(section.ReadRawValue("Empty"), TVariant(""));
    EXPECT_EQ(section.ReadRawValue("Wide"), TVariant(std::int64_t{-5000000000}));
    EXPECT_TRUE(section.ReadRawValue("Missing").IsNull());
    EXPECT_EQ(section.ReadValue("Missing", TVariant(9)), TVariant(9));
    {
        // F values always use '.', so 2.25 reads correctly even with a comma locale.
        const FormatSettingsGuard comma(',');
        EXPECT_EQ(section.ReadRawValue("F"), TVariant(2.25));
    }
}

TEST(CustomSettingsTest, NumbersThatDoNotReadRaise) {
    TSettingsSection section;
    // The error quotes the text after the type letter; an integer too large for 64 bits also
    // raises EConvertError.
    section.SetText("I=I12a\nF=Fx\nBig=I99999999999999999999\n");
    EXPECT_EQ(FailureOf([&] { section.ReadRawValue("I"); }), "'12a' is not a valid integer value");
    EXPECT_EQ(FailureOf([&] { section.ReadRawValue("F"); }), "'x' is not a valid floating point value");
    EXPECT_THROW(section.ReadRawValue("Big"), EConvertError);
}

// Modified is set only when the lines really change. Writing the same value under another case of
// the name changes nothing, and overwriting keeps a single entry. Clearing an empty section does
// not count as a change.
TEST(CustomSettingsTest, ModifiedOnlyWhenSomethingChanges) {
    TSettingsSection section;
    section.WriteValue("W", TVariant(640));
    EXPECT_TRUE(section.Modified());

    section.SetModified(false);
    section.WriteValue("w", TVariant(640));
    EXPECT_FALSE(section.Modified()) << "the same value again";
    section.WriteValue("W", TVariant(641));
    EXPECT_TRUE(section.Modified());
    EXPECT_EQ(section.Count(), 1);

    section.SetModified(false);
    section.SetText(section.Text());
    EXPECT_FALSE(section.Modified()) << "the same text";
    section.SetText("X=I1");
    EXPECT_TRUE(section.Modified());

    section.SetModified(false);
    section.Clear();
    EXPECT_TRUE(section.Modified());
    section.SetModified(false);
    section.Clear();
    EXPECT_FALSE(section.Modified()) << "clearing an empty section";
}

// InitValue writes only when the name is missing, and returns false when it wrote and true when
// the name was already there. The existing value and the Modified flag are left alone.
TEST(CustomSettingsTest, InitValueWritesOnlyAMissingName) {
    TSettingsSection section;
    EXPECT_FALSE(section.InitValue("Top", TVariant(100)));
    EXPECT_EQ(section.ReadValue("Top", TVariant()), TVariant(100));
    section.SetModified(false);
    EXPECT_TRUE(section.InitValue("TOP", TVariant(200)));
    EXPECT_EQ(section.ReadValue("Top", TVariant()), TVariant(100));
    EXPECT_FALSE(section.Modified());
}

// Assign from another section copies its Modified, Dirty and State; assigning a plain string list
// marks the copy modified, not dirty, and ssNew.
TEST(CustomSettingsTest, AssignCopiesFlagsOnlyFromASection) {
    TSettingsSection source;
    source.SetText("A=I1");
    source.SetModified(false);
    source.SetDirty(true);
    source.SetState(ssInStore);

    TSettingsSection copy;
    copy.Assign(source);
    EXPECT_EQ(copy.Lines(), source.Lines());
    EXPECT_FALSE(copy.Modified());
    EXPECT_TRUE(copy.Dirty());
    EXPECT_EQ(copy.State(), ssInStore);

    TStringListEx plain;
    plain.Add("B=I2");
    copy.Assign(plain);
    EXPECT_EQ(copy.Lines(), plain.Lines());
    EXPECT_TRUE(copy.Modified());
    EXPECT_FALSE(copy.Dirty());
    EXPECT_EQ(copy.State(), ssNew);
}

TEST(CustomSettingsTest, StringListLookupsIgnoreCase) {
    TStringListEx list;
    // CR LF, a lone CR and a lone LF all end a line; the value is everything after the first '='.
    list.SetText("Alpha=1\r\nbeta\rGamma=x=y\n");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.IndexOfName("ALPHA"), 0);
    EXPECT_EQ(list.IndexOfName("beta"), -1) << "a line without '=' has no name";
    EXPECT_EQ(list.IndexOfText("BETA"), 1);
    EXPECT_EQ(list.IndexOfName("gamma"), 2);
    EXPECT_EQ(list.ValueFromIndex(2), "x=y");
}

// Opening loads the section without marking it modified, and CloseSection writes only a modified
// section, so writing back the stored value costs nothing.
TEST(CustomSettingsTest, RewritingTheStoredValueWritesNothing) {
    TMemorySettings settings;
    settings.store["Form"] = {"W=I640"};
    EXPECT_TRUE(settings.OpenSection("Form"));
    EXPECT_FALSE(settings.Section().Modified());
    settings.Section().WriteValue("W", TVariant(640));
    settings.CloseSection();
    EXPECT_EQ(settings.writes, 0);

    settings.Section().WriteValue("W", TVariant(641));
    settings.CloseSection();
    EXPECT_EQ(settings.writes, 1);
    EXPECT_EQ(settings.store["Form"], std::vector<std::string>{"W=I641"});
}

// An emptied section is deleted from the store instead of being written as empty, and its state
// becomes ssNotInStore.
TEST(CustomSettingsTest, SavingAnEmptySectionDeletesIt) {
    TMemorySettings settings;
    settings.store["Form"] = {"W=I640"};
    settings.OpenSection("Form");
    settings.Section().Clear();
    settings.CloseSection();
    EXPECT_EQ(settings.deletes, 1);
    EXPECT_EQ(settings.writes, 0);
    EXPECT_EQ(settings.store.count("Form"), 0u);
    EXPECT_EQ(settings.Section().State(), ssNotInStore);
}

// Opening a missing section replaces the previous section's lines with an empty section under the
// new name.
TEST(CustomSettingsTest, OpeningAMissingSectionGivesFalseAndAnEmptySection) {
    TMemorySettings settings;
    settings.store["A"] = {"X=I1"};
    settings.OpenSection("A");
    EXPECT_FALSE(settings.OpenSection("B"));
    EXPECT_EQ(settings.Section().Count(), 0);
    EXPECT_EQ(settings.Section().State(), ssNotInStore);
    EXPECT_EQ(settings.SectionName(), "B");
}

// The store's message and a second line naming the section are joined by '\r'. After the failed
// load, neither "B" nor "A" is written by SaveSection, and both keep their stored lines.
TEST(CustomSettingsTest, AFailedLoadIsNeverWrittenBack) {
    TMemorySettings settings;
    settings.store["A"] = {"X=I1"};
    settings.store["B"] = {"Y=I2"};
    settings.OpenSection("A");
    settings.failRead = true;
    EXPECT_EQ(FailureOf([&] { settings.OpenSection("B"); }), "disk error\rUnable to load section 'B'");
    EXPECT_EQ(settings.Section().State(), ssLoadFailed);

    settings.Section().WriteValue("Z", TVariant(3));
    settings.SaveSection("B");
    settings.SaveSection("A");
    EXPECT_EQ(settings.writes, 0);
    EXPECT_EQ(settings.store["A"], std::vector<std::string>{"X=I1"});
    EXPECT_EQ(settings.store["B"], std::vector<std::string>{"Y=I2"});

    // The half-loaded lines are not the old section either: opening it loads it again.
    settings.failRead = false;
    EXPECT_TRUE(settings.OpenSection("A"));
    EXPECT_EQ(settings.Section().Lines(), std::vector<std::string>{"X=I1"});
    EXPECT_EQ(settings.Section().State(), ssInStore);
}

// The message names the section by its full path.
TEST(CustomSettingsTest, ASaveFailureNamesTheSection) {
    TMemorySettings settings;
    settings.OpenSection("\\P\\Q");
    settings.Section().WriteValue("W", TVariant(1));
    settings.failWrite = true;
    EXPECT_EQ(FailureOf([&] { settings.CloseSection(); }), "disk full\rUnable to save section '\\P\\Q'");
}

// WriteSection replaces all of the stored lines, dropping "Old". The current section then counts
// as stored and unmodified, even though placement was ssNew.
TEST(CustomSettingsTest, WriteSectionReplacesTheLinesAndKeepsTheState) {
    TMemorySettings settings;
    settings.store["MainForm"] = {"Left=I1", "Old=I9"};
    TSettingsSection placement;
    placement.WriteValue("Left", TVariant(10));
    placement.WriteValue("Top", TVariant(20));
    placement.SetState(ssNew);
    settings.WriteSection(placement, "MainForm");
    EXPECT_EQ(settings.store["MainForm"], (std::vector<std::string>{"Left=I10", "Top=I20"}));
    EXPECT_EQ(settings.Section().State(), ssInStore);
    EXPECT_FALSE(settings.Section().Modified());
}

// With ctReadWrite, CloseSection keeps changes in the cache and writes nothing; SaveAll writes
// each dirty section once and clears its dirty mark, so a second SaveAll writes nothing.
TEST(CustomSettingsTest, ReadWriteCacheReachesTheStoreOnlyThroughSaveAll) {
    TMemorySettings settings;
    settings.SetCacheType(TCacheType::ctReadWrite);
    settings.OpenSection("A");
    settings.Section().WriteValue("X", TVariant(1));
    settings.CloseSection();
    settings.OpenSection("B");
    settings.Section().WriteValue("Y", TVariant(2));
    settings.CloseSection();
    EXPECT_EQ(settings.writes, 0);

    // Served from the cache, not the (still empty) store.
    EXPECT_TRUE(settings.OpenSection("A"));
    EXPECT_EQ(settings.Section().ReadValue("X", TVariant()), TVariant(1));

    settings.SaveAll();
    EXPECT_EQ(settings.writes, 2);
    EXPECT_EQ(settings.store["A"], std::vector<std::string>{"X=I1"});
    EXPECT_EQ(settings.store["B"], std::vector<std::string>{"Y=I2"});
    settings.SaveAll();
    EXPECT_EQ(settings.writes, 2) << "nothing dirty any more";
}

// With ctRead, CloseSection writes through at once. DeleteLevel on "\L" also empties the cached
// copy of "\L\A", so reopening it gives an empty ssNotInStore section and not the stale value.
TEST(CustomSettingsTest, ReadCacheWritesThroughAndDeletingEmptiesCachedSections) {
    TMemorySettings settings;
    settings.SetCacheType(TCacheType::ctRead);
    settings.OpenSection("\\L\\A");
    settings.Section().WriteValue("X", TVariant(1));
    settings.CloseSection();
    EXPECT_EQ(settings.writes, 1);
    settings.OpenSection("\\Other");
    settings.DeleteLevel("\\L");
    settings.OpenSection("\\L\\A");
    EXPECT_EQ(settings.Section().Count(), 0) << "the cached copy was emptied";
    EXPECT_EQ(settings.Section().State(), ssNotInStore);
}

// Nothing was ever written to the store, so the value can only come from the cache: RenameSection
// moved the cached "\T\A" to "\U\V\A", and the old path no longer opens.
TEST(CustomSettingsTest, MoveTreeMovesCachedSections) {
    TMemorySettings settings;
    settings.SetCacheType(TCacheType::ctReadWrite);
    settings.OpenSection("\\T\\A");
    settings.Section().WriteValue("X", TVariant(1));
    settings.CloseSection();
    settings.OpenSection("\\Other");
    settings.CloseSection();
    settings.RenameSection("\\T", "\\U\\V");
    EXPECT_TRUE(settings.OpenSection("\\U\\V\\A"));
    EXPECT_EQ(settings.Section().ReadValue("X", TVariant()), TVariant(1));
    EXPECT_FALSE(settings.OpenSection("\\T\\A"));
}

}  // namespace
}  // namespace qv
