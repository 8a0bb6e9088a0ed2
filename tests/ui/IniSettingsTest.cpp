// The settings store over a real settings.ini: what lands in the file byte for byte, and what a
// new start reads back from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/IniFile.h"
#include "base/ResStrings.h"
#include "tests/support/Raises.h"
#include "tests/support/TempFolder.h"
#include "ui/platform/IniSettings.h"

namespace qv {
namespace {

using test::FailureOf;

// Each test gets its own temporary folder and settings.ini; the store and its INI object are
// created lazily, so a test can first seed the file with WriteFile.
class IniSettingsTest : public ::testing::Test {
protected:
    // Reads the whole file in binary mode, so comparisons see exactly the bytes written, with no
    // newline translation.
    std::string FileText() const {
        std::ifstream in(m_fileName, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Writes the seed text in binary mode, replacing earlier content; the temporary stream closes,
    // and so flushes, at the end of the statement.
    void WriteFile(const std::string& text) const { std::ofstream(m_fileName, std::ios::binary) << text; }

    /// A new start: the controller's INI object read from the file, the store over it.
    void Reopen() {
        // The store is released before its INI object is replaced, because it refers to that
        // object; releasing the store is also what writes the file to disk.
        m_settings.reset();
        m_ini = std::make_unique<TIniFile>(m_fileName);
        m_settings = std::make_unique<TIniSettings>(*m_ini);
    }
    // The first use opens the store over whatever the file holds at that moment.
    TIniSettings& Settings() {
        if (!m_settings) Reopen();
        return *m_settings;
    }

    // Declared before m_fileName, which is initialised from it, so this order must stay.
    test::TempFolder m_folder{"qvinisettings"};
    std::string m_fileName = m_folder.File("settings.ini");
    // Declared before m_settings, so on destruction the store goes first while the INI object it
    // refers to still exists.
    std::unique_ptr<TIniFile> m_ini;
    std::unique_ptr<TIniSettings> m_settings;
};

TEST_F(IniSettingsTest, ControlCharactersAreEscapedInTheFile) {
    Settings().OpenSection("Notes");
    Settings().Section().WriteValue("Text", TVariant("a\r\nb"));
    Settings().Section().WriteValue("Del", TVariant("x\x7fy"));
    Settings().Section().WriteValue("Tab", TVariant("\t"));
    Settings().CloseSection();
    // Each value carries a leading type letter, S for these strings; CR, LF, tab and DEL become
    // two-byte escapes, so every value stays on one line.
    EXPECT_EQ(FileText(), "[Notes]\nText=Sa\x7fG\x7fHb\nDel=Sx\x7f\xc0y\nTab=S\x7fJ\n");

    Reopen();
    // Section names are matched without regard to case when read back.
    EXPECT_TRUE(Settings().OpenSection("notes"));
    EXPECT_EQ(Settings().Section().ReadValue("Text", TVariant()), TVariant("a\r\nb"));
    EXPECT_EQ(Settings().Section().ReadValue("Del", TVariant()), TVariant("x\x7fy"));
    EXPECT_EQ(Settings().Section().ReadValue("Tab", TVariant()), TVariant("\t"));
}

TEST(IniSettingsEscapeTest, EscapeTable) {
    // Bytes below 0x20 and DEL itself are escaped; space, tilde and the 0x80 byte pass through
    // unchanged. The explicit length of 7 keeps the leading NUL in the string.
    EXPECT_EQ(EscapeIniValue(std::string("\x00\x01\x1f \x7e\x7f\x80", 7)), "\x7f" "A\x7f" "B\x7f`\x20\x7e\x7f\xc0\x80");
    EXPECT_EQ(UnescapeIniValue("\x7f" "A\x7f" "B\x7f`\x20\x7e\x7f\xc0\x80"), std::string("\x00\x01\x1f \x7e\x7f\x80", 7));
    // A trailing escape byte with nothing after it is dropped rather than rejected.
    EXPECT_EQ(UnescapeIniValue("ab\x7f"), "ab") << "a lone escape at the end";
}

TEST_F(IniSettingsTest, ARemovedKeyLeavesTheFile) {
    WriteFile("[Form]\nKeep=I1\nGone=I2\n");
    Settings().OpenSection("Form");
    TSettingsSection& section = Settings().Section();
    // IndexOfName finds the key without regard to case, so "gone" matches Gone.
    section.Delete(section.IndexOfName("gone"));
    Settings().CloseSection();
    EXPECT_EQ(FileText(), "[Form]\nKeep=I1\n");
}

TEST_F(IniSettingsTest, ASectionWithoutKeysReadsFalse) {
    WriteFile("[Full]\nA=I1\n[Empty]\n; only a comment\n");
    Settings().OpenSection("Full");
    // A section holding only a comment counts as absent: OpenSection returns false and leaves the
    // current section empty and marked ssNotInStore, with nothing kept from Full.
    EXPECT_FALSE(Settings().OpenSection("Empty"));
    EXPECT_EQ(Settings().Section().Count(), 0);
    EXPECT_EQ(Settings().Section().State(), ssNotInStore);
    EXPECT_FALSE(Settings().OpenSection("Missing"));
}

TEST_F(IniSettingsTest, AFormPlacementBesideTheControllerSections) {
    WriteFile("; settings\n[Options]\nAutoLock=1\n\n[MainForm]\nLeft=I5\n");
    TSettingsSection placement;
    placement.WriteValue("Left", TVariant(10));
    placement.WriteValue("Top", TVariant(20));
    placement.WriteValue("Width", TVariant(800));
    placement.WriteValue("Height", TVariant(600));
    placement.WriteValue("State", TVariant(0));
    // WriteSection replaces the MainForm keys where they stand; the other sections, the leading
    // comment and the blank line stay byte for byte.
    Settings().WriteSection(placement, "MainForm");
    EXPECT_EQ(FileText(),
              "; settings\n[Options]\nAutoLock=1\n\n[MainForm]\nLeft=I10\nTop=I20\nWidth=I800\nHeight=I600\nState=I0\n");

    Reopen();
    // The reference is taken before OpenSection, because the open fills the same Section() object.
    TSettingsSection& section = Settings().Section();
    ASSERT_TRUE(Settings().OpenSection("MainForm"));
    EXPECT_EQ(section.ReadValue("Width", TVariant()).AsInt32(), 800);
    // A key absent from the file yields the default that is passed in.
    EXPECT_EQ(section.ReadValue("HSplitter", TVariant(250)).AsInt32(), 250);
    // The controller's own entries stay readable through the same INI object.
    EXPECT_EQ(m_ini->ReadString("Options", "AutoLock", ""), "1");
}

TEST_F(IniSettingsTest, SavingAnEmptySectionErasesIt) {
    WriteFile("[Form]\nA=I1\n[Other]\nB=I2\n");
    Settings().OpenSection("Form");
    Settings().Section().Clear();
    Settings().CloseSection();
    // Clearing and closing removes the section from the INI object at once; the file changes only
    // when the store is destroyed.
    EXPECT_FALSE(m_ini->SectionExists("Form"));
    m_settings.reset();  // writes the file
    EXPECT_EQ(FileText(), "[Other]\nB=I2\n");
}

TEST_F(IniSettingsTest, TreeOperationsAreRefused) {
    WriteFile("[\\A\\B]\nX=I1\n");
    EXPECT_EQ(FailureOf([&] { Settings().DeleteLevel("\\A"); }), "Method 'DeleteLevel' is not implemented.");
    EXPECT_EQ(FailureOf([&] { Settings().CopyTree("\\A", "\\C"); }), "Method 'CopyTree' is not implemented.");
    EXPECT_EQ(FailureOf([&] { Settings().MoveTree("\\A", "\\C"); }), "Method 'MoveTree' is not implemented.");
    // RenameSection reports the MoveTree message, so it fails through MoveTree.
    EXPECT_EQ(FailureOf([&] { Settings().RenameSection("\\A", "\\C"); }), "Method 'MoveTree' is not implemented.");
    EXPECT_TRUE(m_ini->SectionExists("\\A\\B"));
}

TEST(IniSettingsDeleteTest, ADeleteFailureNamesTheSection) {
    // An INI object that writes at every change, in a folder that is gone by then.
    auto folder = std::make_unique<test::TempFolder>("qvgone");
    // With auto-update on, each write reaches the disk at once, so the delete fails after the
    // folder is removed, and its message names the section.
    TIniFile ini(folder->File("settings.ini"));
    ini.SetAutoUpdate(true);
    ini.WriteString("Form", "A", "I1");
    folder.reset();
    TIniSettings settings(ini);
    EXPECT_EQ(FailureOf([&] { settings.DeleteSection("Form"); }), "Can't delete section 'Form'");
}

TEST_F(IniSettingsTest, GetSectionNamesBelowAPath) {
    WriteFile("[\\A]\nX=1\n[\\A\\B]\nX=1\n[\\a\\C\\D]\nX=1\n[\\AB]\nX=1\n[Other]\nX=1\n");
    TStringListEx names;
    // Matching ignores case and goes by whole path segments: \AB is not below \A, and \A itself is
    // not listed. With true, only direct children remain, which drops \a\C\D.
    Settings().GetSectionNames("\\A", names, false);
    EXPECT_EQ(names.Lines(), (std::vector<std::string>{"\\A\\B", "\\a\\C\\D"}));
    Settings().GetSectionNames("\\A", names, true);
    EXPECT_EQ(names.Lines(), std::vector<std::string>{"\\A\\B"});
}

// Translations find the texts by these names.
TEST(IniSettingsStringsTest, UnitsAreRegisteredUnderTheirNames) {
    // Registration runs first, so the units are present when the list is read.
    RegisterIniSettingsResourceStrings();
    std::vector<std::string> names;
    for (const TResStringUnit& unit : ResourceStringUnits()) {
        for (const TResStringEntry& entry : unit.Entries) names.push_back(entry.Name);
    }
    for (const char* name : {"customsettings.ssettings_cantloadsection", "customsettings.ssettings_cantsavesection",
                             "inisettings.scantdeletesection", "inisettings.smethodnotimplemented"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

}  // namespace
}  // namespace qv
