// The folder templates compiled into the program: the embedded bytes against the files, the
// lookup by name, the index, each template's layout against its table, the reading rules on a
// hand-written text, and what a damaged text may and may not do to a folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/FolderTemplates.h"
#include "app/PwdMgrDeskApp.h"
#include "app/TextResources.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Raises.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::FailureOf;

// The template text files, reached from the test data directory by going up two levels; the first
// test walks this directory and expects six ".txt" files in it.
const std::filesystem::path kTemplateDir =
    std::filesystem::path(QV_TEST_DATA_DIR) / ".." / ".." / "resources" / "folder-templates";

std::string ReadFileBytes(const std::filesystem::path& path) {
    // Binary mode keeps each CR byte as it is in the file, so the comparison with the embedded
    // text sees the file's real line endings.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// text with every line ending in CR LF, whatever it ended in.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Inserts a CR before every LF that lacks one and leaves CR LF pairs alone, so "a\nb\r\nc"
        // becomes "a\r\nb\r\nc". The i == 0 test keeps text[i - 1] from being read before the
        // start, and an LF at the very start gets its CR too.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string Resource(const char* name) {
    std::string text;
    // EXPECT rather than ASSERT: a missing name is reported, and the caller still gets the empty
    // string and goes on loading it.
    EXPECT_TRUE(FindTextResource(name, text)) << name;
    return text;
}

// ---------------------------------------------------------------------------------------------
// The embedded resources

// The files are kept with CR LF lines; an LF checkout of them is embedded with CR LF all the same.
TEST(TextResourcesTest, EveryTemplateFileIsEmbeddedWithCrLfLines) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kTemplateDir)) {
        // Only ".txt" files are templates; anything else in the directory is neither counted nor
        // looked up.
        if (entry.path().extension() != ".txt") continue;
        ++files;
        const std::string stem = entry.path().stem().string();
        std::string text;
        ASSERT_TRUE(FindTextResource(stem, text)) << stem;
        // Both sides end up with CR LF lines, so this holds whether the checkout left the file
        // with LF or with CR LF endings.
        EXPECT_EQ(text, WithCrLf(ReadFileBytes(entry.path()))) << stem;
        // Checks both ways: every LF must follow a CR and every CR must be followed by an LF, so
        // no lone ending of either kind is embedded.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << stem << " bare LF at " << i;
            }
            if (text[i] == '\r') {
                EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << stem << " bare CR at " << i;
            }
        }
    }
    EXPECT_EQ(files, 6);
    // The compiled count must equal the file count, so no resource is embedded without a file in
    // the directory.
    EXPECT_EQ(CompiledTextResources().size(), static_cast<std::size_t>(files));
}

TEST(TextResourcesTest, NamesMatchWithoutRegardToCaseAndExactlyOtherwise) {
    for (const char* name : {"ftpl_index", "FTPL_INDEX", "Ftpl_Index"}) {
        std::string text;
        EXPECT_TRUE(FindTextResource(name, text)) << name;
        // rfind with a start of 0 only matches at position 0, which makes this a prefix test on
        // the index text.
        EXPECT_EQ(text.rfind("Web accounts=9\r\n", 0), 0u) << name;
    }
    for (const char* name : {"", "ftpl_inde", "ftpl_index ", "ftpl_indexx", "ftpl index", "ftpl_index.txt"}) {
        std::string text = "kept";
        // A refused lookup must leave the output string as it was, which is why it starts as
        // "kept". The names refused differ by one missing or extra character, a trailing blank, a
        // blank for the underscore, or an extension.
        EXPECT_FALSE(FindTextResource(name, text)) << name;
        EXPECT_EQ(text, "kept") << name;
    }
}

// ---------------------------------------------------------------------------------------------
// The index

TEST(FolderTemplateIndexTest, ListsTheFiveTemplatesWithTheirIconsInOrder) {
    const std::vector<std::pair<std::string, int>> expected = {
        {"Web accounts", 9}, {"Notes", 11}, {"Credit cards", 3}, {"Persons", 13}, {"Software licenses", 4}};
    const auto index = FolderTemplateIndex();
    // Compared as a vector, so the order of the templates and each icon number both count.
    EXPECT_EQ(index, expected);
    // The dialog finds a template's layout under "ftpl_" + its name with blanks as "_".
    for (const auto& [name, icon] : index) {
        std::string resource = "ftpl_" + name;
        // Worked example: "Web accounts" gives "ftpl_Web_accounts", which is found as
        // FTPL_WEB_ACCOUNTS because the lookup ignores case.
        std::replace(resource.begin(), resource.end(), ' ', '_');
        std::string text;
        EXPECT_TRUE(FindTextResource(resource, text)) << resource;
    }
}

// ---------------------------------------------------------------------------------------------
// The five layouts

struct FieldRow {
    // Index of the field in the layout, used with GetField; the other columns follow in the order
    // they are brace-initialised in the tables below.
    int i;
    const char* name;
    int type, subType, section, visible, position, editorPosition, charWidth;
};

struct TemplateCase {
    // The resource name in upper case; the tables also serve as gtest test names, so this holds
    // only letters and underscores.
    const char* resource;
    std::vector<std::string> sections;
    std::vector<FieldRow> fields;
};

// Lets gtest name a failing parameter by its resource instead of dumping the struct's bytes.
void PrintTo(const TemplateCase& c, std::ostream* os) {
    *os << c.resource;
}

/// The description a system field keeps whatever the template says.
std::string SystemDescription(int subType) {
    // Subtypes 240 to 243 carry a fixed description; any other subtype is expected to load with an
    // empty one.
    switch (subType) {
        case 240:
            return "Creation date of a record";
        case 241:
            return "Last modification date of a record";
        case 242:
            return "Expiration date of a record";
        case 243:
            return "User who made last modification of a record";
        default:
            return "";
    }
}

class FolderTemplateLayoutTest : public ::testing::TestWithParam<TemplateCase> {
protected:
    FolderTemplateLayoutTest() { RegisterStandardCiphers(); }

    // Members are built in declaration order, so the fake clock exists before the database and is
    // destroyed after it.
    test::ScopedFakeClock clock;
    TPwdBase base;
};

TEST_P(FolderTemplateLayoutTest, NewFolderGetsTheTablesLayout) {
    const TemplateCase& c = GetParam();
    TPwdFolder* folder = test::AddFolder(base, "New");
    LoadFolderTemplate(*folder, Resource(c.resource));

    // Loading must give the folder a layout of its own rather than leave it using an inherited
    // one.
    ASSERT_TRUE(folder->HasOwnFields());
    TPwdFieldsList& layout = *folder->OwnFields();
    EXPECT_EQ(layout.SectionNames(), c.sections);
    // ASSERT, because the loop below indexes the layout by each row's i and would run past a
    // shorter layout.
    ASSERT_EQ(layout.Count(), static_cast<int>(c.fields.size()));
    std::vector<std::int32_t> ids;
    for (const FieldRow& row : c.fields) {
        SCOPED_TRACE(row.name);
        TPwdField& field = *layout.GetField(row.i);
        EXPECT_EQ(field.Name(), row.name);
        EXPECT_EQ(field.FieldType(), row.type);
        EXPECT_EQ(field.SubType(), row.subType);
        EXPECT_EQ(field.GetSection(), row.section);
        EXPECT_EQ(field.Visible(), row.visible != 0);
        EXPECT_EQ(field.Position(), row.position);
        EXPECT_EQ(field.EditorPosition(), row.editorPosition);
        EXPECT_EQ(field.CharWidth(), row.charWidth);
        // 7 pixels a character without a controller; 0 keeps the width of a new field.
        EXPECT_EQ(field.ColumnWidth(), row.charWidth != 0 ? 7 * row.charWidth : 70);
        // The template's description is not checked separately: a system field must carry its
        // fixed text and any other field an empty one.
        EXPECT_EQ(field.Description(), SystemDescription(row.subType));
        EXPECT_EQ(field.ListValues(), "");
        // Looking a field up by its position must give back the same field, so no two fields of a
        // layout share a position.
        EXPECT_EQ(layout.GetFieldByPosition(row.position), &field);
        ids.push_back(field.Id());
    }
    std::sort(ids.begin(), ids.end());
    // After sorting, adjacent_find returns end() only when no two neighbouring ids are equal,
    // which means no id is repeated.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "every field has an id of its own";
    // The root keeps its own layout.
    EXPECT_EQ(base.GetFields()->Count(), 10);
}

// Worked row: Web accounts' Password has Visible 0, Position 9 and CharWidth 0, so it is hidden
// and keeps the 70 pixel width of a new field.
INSTANTIATE_TEST_SUITE_P(
    Templates, FolderTemplateLayoutTest,
    ::testing::Values(
        TemplateCase{"FTPL_WEB_ACCOUNTS",
                     {"General", "Advanced"},
                     {{0, "Title", 1, 0, 0, 1, 0, 0, 22},
                      {1, "User name", 1, 0, 0, 1, 1, 1, 15},
                      {2, "Account", 1, 0, 0, 1, 2, 2, 11},
                      {3, "URL", 1, 3, 0, 1, 3, 3, 22},
                      {4, "Password", 1, 1, 0, 0, 9, 4, 0},
                      {5, "Modified", 2, 241, 1, 1, 7, 6, 20},
                      {6, "Created", 2, 240, 1, 1, 6, 5, 20},
                      {7, "Expires", 2, 242, 1, 1, 5, 8, 11},
                      {8, "Description", 1, 2, 1, 1, 4, 9, 18},
                      {9, "Modified by", 1, 243, 1, 1, 8, 7, 11}}},
        TemplateCase{"FTPL_NOTES",
                     {"General", "Advanced"},
                     {{0, "Title", 1, 0, 0, 1, 0, 0, 16},
                      {1, "Modified", 2, 241, 1, 1, 4, 4, 20},
                      {2, "Created", 2, 240, 1, 1, 3, 3, 20},
                      {3, "Expires", 2, 242, 0, 1, 2, 1, 11},
                      {4, "Description", 1, 2, 0, 1, 1, 2, 18},
                      {5, "Modified by", 1, 243, 1, 1, 5, 5, 11}}},
        TemplateCase{"FTPL_CREDIT_CARDS",
                     {"General", "Advanced"},
                     {{0, "Title", 1, 0, 0, 1, 0, 0, 28},
                      {1, "Owner", 1, 0, 0, 1, 1, 1, 15},
                      {2, "Card number", 1, 0, 0, 1, 2, 2, 17},
                      {3, "PIN code", 1, 1, 0, 0, 8, 5, 0},
                      {4, "Modified", 2, 241, 1, 0, 5, 7, 20},
                      {5, "Created", 2, 240, 1, 1, 9, 6, 20},
                      {6, "Expires", 2, 242, 0, 1, 7, 3, 11},
                      {7, "Description", 1, 2, 1, 0, 3, 9, 0},
                      {8, "Modified by", 1, 243, 1, 0, 6, 8, 0},
                      {9, "CVV2", 1, 1, 0, 0, 4, 4, 6}}},
        TemplateCase{"FTPL_PERSONS",
                     {"Personal info", "Work", "Additional info"},
                     {{0, "First name", 1, 0, 0, 1, 0, 0, 11},       {1, "Last name", 1, 0, 0, 1, 1, 1, 11},
                      {2, "Mobile phone", 1, 0, 0, 1, 2, 2, 15},     {3, "E-Mail", 1, 0, 0, 1, 3, 4, 18},
                      {4, "Home phone", 1, 0, 0, 0, 9, 3, 0},        {5, "Modified", 2, 241, 2, 1, 7, 20, 20},
                      {6, "Created", 2, 240, 2, 1, 6, 19, 20},       {7, "Expires", 2, 242, 2, 1, 5, 22, 11},
                      {8, "Description", 1, 2, 2, 1, 4, 23, 18},     {9, "Modified by", 1, 243, 2, 1, 8, 21, 11},
                      {10, "Webpage", 1, 3, 0, 1, 10, 5, 11},        {11, "Address", 1, 0, 0, 1, 11, 6, 11},
                      {12, "Postal code", 1, 0, 0, 1, 12, 7, 11},    {13, "City", 1, 0, 0, 1, 13, 8, 11},
                      {14, "State/Province", 1, 0, 0, 1, 14, 9, 11}, {15, "Country", 1, 0, 0, 1, 15, 10, 11},
                      {16, "Birthday", 2, 0, 0, 1, 16, 11, 11},      {17, "Company", 1, 0, 1, 1, 17, 12, 11},
                      {18, "Job title", 1, 0, 1, 1, 18, 13, 11},     {19, "Work phone", 1, 0, 1, 1, 19, 14, 11},
                      {20, "Fax", 1, 0, 1, 1, 20, 15, 11},           {21, "Work E-Mail", 1, 0, 1, 1, 21, 16, 11},
                      {22, "Work Webpage", 1, 3, 1, 1, 22, 17, 11},  {23, "Work Address", 1, 0, 1, 1, 23, 18, 11}}},
        TemplateCase{"FTPL_SOFTWARE_LICENSES",
                     {"General", "Advanced"},
                     {{0, "Title", 1, 0, 0, 1, 0, 0, 18},
                      {1, "User name", 1, 0, 0, 1, 1, 1, 15},
                      {2, "Serial number", 1, 0, 0, 1, 2, 2, 12},
                      {3, "URL", 1, 3, 0, 1, 3, 4, 22},
                      {4, "Modified", 2, 241, 1, 1, 7, 6, 20},
                      {5, "Created", 2, 240, 1, 1, 6, 5, 20},
                      {6, "Expires", 2, 242, 1, 1, 5, 8, 11},
                      {7, "Description", 1, 2, 1, 1, 4, 9, 18},
                      {8, "Modified by", 1, 243, 1, 1, 8, 7, 11},
                      {9, "Registration data", 1, 2, 0, 1, 9, 3, 11}}}),
    [](const ::testing::TestParamInfo<TemplateCase>& param) { return std::string(param.param.resource); });

// ---------------------------------------------------------------------------------------------
// Reading rules and damaged texts

class FolderTemplatesTest : public ::testing::Test {
protected:
    FolderTemplatesTest() { RegisterStandardCiphers(); }

    test::ScopedFakeClock clock;
    TPwdBase base;
};

TEST_F(FolderTemplatesTest, EscapesDefaultsAndBadNumbers) {
    // The escapes are written twice in C++ source: the loaded text holds "One\r\nTwo\\Three" with
    // literal backslashes, which must split into "One" and "Two\Three".
    TPwdFolder* folder = test::AddFolder(base, "Hand");
    LoadFolderTemplate(*folder,
                       "Sections=One\\r\\nTwo\\\\Three\r\n"
                       "FieldCount=2\r\n"
                       "Name0=A\\\\B=C\r\nType0=1\r\nSubType0=4\r\nDicValues0=x\\r\\ny\r\nDescription0=line\\nnext\r\n"
                       "Position0=1\r\n"
                       "Name1=When\r\nType1=2\r\nSubType1=242\r\nDescription1=ignored\r\nVisible1=zero\r\n"
                       "CharWidth1=abc\r\nPosition1=1x\r\nEditorPosition1= 3 \r\nSection1=1\r\n");
    TPwdFieldsList& layout = *folder->OwnFields();
    EXPECT_EQ(layout.SectionNames(), (std::vector<std::string>{"One", "Two\\Three"}));
    ASSERT_EQ(layout.Count(), 2);

    const TPwdField& list = *layout.GetField(0);
    // Only the first '=' on a line ends the key: "A\\B=C" becomes the name A\B=C with the later
    // '=' kept in the value.
    EXPECT_EQ(list.Name(), "A\\B=C");
    // SubType 4 must read as fstList, and its DicValues escapes must turn into a real CR LF
    // between the two list items.
    EXPECT_EQ(list.SubType(), fstList);
    EXPECT_EQ(list.ListValues(), "x\r\ny");
    EXPECT_EQ(list.Description(), "line\nnext");
    EXPECT_TRUE(list.Visible());
    EXPECT_EQ(list.CharWidth(), 0);
    EXPECT_EQ(list.ColumnWidth(), 70);
    EXPECT_EQ(list.Position(), 1);
    EXPECT_EQ(list.EditorPosition(), 0);

    const TPwdField& expires = *layout.GetField(1);
    // Subtype 242 gets its fixed description, and the template's "ignored" is dropped.
    EXPECT_EQ(expires.Description(), "Expiration date of a record");
    EXPECT_TRUE(expires.Visible()) << "a Visible that is not a number takes the default 1";
    EXPECT_EQ(expires.ColumnWidth(), 70);
    // "1x" is not accepted as 1: the field ends at position 0, while field 0 keeps the 1 it was
    // given.
    EXPECT_EQ(expires.Position(), 0);
    // The blanks around " 3 " are trimmed before it is read as a number.
    EXPECT_EQ(expires.EditorPosition(), 3);
    EXPECT_EQ(layout.GetField(1)->GetSection(), 1);
}

TEST_F(FolderTemplatesTest, ColumnWidthsAreBounded) {
    TPwdFolder* folder = test::AddFolder(base, "Wide");
    LoadFolderTemplate(*folder,
                       "FieldCount=3\r\nType0=1\r\nCharWidth0=2147483647\r\nType1=1\r\nCharWidth1=-3\r\n"
                       "Type2=1\r\nCharWidth2=1000\r\n");
    TPwdFieldsList& layout = *folder->OwnFields();
    // The largest int is capped at kMaxTemplateCharWidth; 7 times 2147483647 would not fit in an
    // int anyway.
    EXPECT_EQ(layout.GetField(0)->ColumnWidth(), 7 * kMaxTemplateCharWidth);
    // A negative width is treated like 0 and keeps the new-field width of 70.
    EXPECT_EQ(layout.GetField(1)->ColumnWidth(), 70);
    // 1000 is kept as given, so kMaxTemplateCharWidth is at least 1000.
    EXPECT_EQ(layout.GetField(2)->ColumnWidth(), 7000);
}

struct DamageCase {
    const char* label;
    std::string text;
    int fields;  // -1: refused as damage
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.label;
}

// Each damage case runs on a fixture of its own, so it gets a fresh database and clock.
class FolderTemplateDamageTest : public FolderTemplatesTest, public ::testing::WithParamInterface<DamageCase> {};

/// n text fields, each with only its type.
std::string TypedFields(int n) {
    // For example, n = 2 gives "FieldCount=2\r\nType0=1\r\nType1=1\r\n".
    std::string text = "FieldCount=" + std::to_string(n) + "\r\n";
    for (int i = 0; i < n; ++i) text += "Type" + std::to_string(i) + "=1\r\n";
    return text;
}

TEST_P(FolderTemplateDamageTest, RefusedBeforeTheLayoutIsTouchedOrLoadedWithinBounds) {
    const DamageCase& c = GetParam();
    TPwdFolder* folder = test::AddFolder(base, "Target");
    // The folder first gets the Notes layout, so there is a real layout whose dump can show
    // whether a refused text changed it.
    LoadFolderTemplate(*folder, Resource("ftpl_notes"));
    const std::string before = test::DumpLayout(*folder->OwnFields());

    if (c.fields < 0) {
        EXPECT_EQ(FailureOf([&] { LoadFolderTemplate(*folder, c.text); }), "The data is damaged.");
        EXPECT_EQ(test::DumpLayout(*folder->OwnFields()), before);
        return;
    }
    // The "Sections=S" prefix lets the test check that an accepted text replaces Notes' two
    // sections with the single section S.
    LoadFolderTemplate(*folder, "Sections=S\r\n" + c.text);
    TPwdFieldsList& layout = *folder->OwnFields();
    EXPECT_EQ(layout.Count(), c.fields);
    EXPECT_EQ(layout.SectionNames(), std::vector<std::string>{"S"});
    // Positions must come out as 0 to Count - 1, each held by one field, even when the text gave
    // stray positions such as 99 and -4.
    for (int p = 0; p < layout.Count(); ++p) EXPECT_EQ(layout.GetFieldByPosition(p)->Position(), p);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, FolderTemplateDamageTest,
    ::testing::Values(DamageCase{"HugeCount", "FieldCount=2147483647\r\nType0=1\r\n", -1},
                      DamageCase{"OneOverTheLimit", TypedFields(kMaxTemplateFields + 1), -1},
                      DamageCase{"AtTheLimit", TypedFields(kMaxTemplateFields), kMaxTemplateFields},
                      DamageCase{"NegativeCount", "FieldCount=-5\r\nType0=1\r\n", 0},
                      DamageCase{"CountBeyond32Bits", "FieldCount=99999999999\r\nType0=1\r\n", 0},
                      DamageCase{"CountNotANumber", "FieldCount=ten\r\n", 0},
                      DamageCase{"MissingType", "FieldCount=2\r\nType0=1\r\nName1=No type\r\n", -1},
                      DamageCase{"UnknownType", "FieldCount=1\r\nType0=7\r\n", -1},
                      DamageCase{"TypeWrappingToText", "FieldCount=1\r\nType0=257\r\n", -1},
                      DamageCase{"UnknownSubType", "FieldCount=1\r\nType0=1\r\nSubType0=5\r\n", -1},
                      DamageCase{"StrayPositions",
                                 "FieldCount=2\r\nType0=1\r\nPosition0=99\r\nType1=1\r\nPosition1=-4\r\n", 2},
                      DamageCase{"FirstLineOfAKeyWins", "FieldCount=1\r\nType0=1\r\nfieldcount=900\r\nTYPE0=0\r\n", 1}),
    [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.label); });

TEST_F(FolderTemplatesTest, ARefusedFolderKeepsItsLayout) {
    TPwdFolder* full = test::AddFolder(base, "Full");
    test::AddRecord(*full, {{"Title", "kept"}});
    // A folder holding a record is refused, keeps no layout of its own and still shows the root's
    // 10 fields.
    EXPECT_EQ(FailureOf([&] { LoadFolderTemplate(*full, Resource("ftpl_notes")); }), "Folder is not empty.");
    EXPECT_FALSE(full->HasOwnFields());
    EXPECT_EQ(full->GetFields()->Count(), 10);

    const TGuid user = NewGuid();
    TPwdFolder* other = test::AddFolder(base, "Other");
    // The folder stops inheriting permissions and gets one entry for a new user id; after a
    // password is set and that user logs on, loading a template into it is refused with "Access
    // denied.".
    other->SetInheritsPermissions(false);
    other->Permissions()->Add(user, "IUDVM", "");
    base.SetPassword("x");
    base.SetLogonState("jo", "IUDVM", {user}, false);
    EXPECT_EQ(FailureOf([&] { LoadFolderTemplate(*other, Resource("ftpl_notes")); }), "Access denied.");
    EXPECT_FALSE(other->HasOwnFields());
}

// The desktop program scales the pixels of a character with the screen.
class ScaledDeskApp {
public:
    ScaledDeskApp() {
        // Worked number: 7 pixels a character scales to 7 * 3 / 2 = 10 in integer arithmetic,
        // which is the unit the E-Mail check below multiplies.
        TPwdMgrDeskApp::ScaleX = [](int pixels) { return pixels * 3 / 2; };
    }
    // Resetting to nullptr keeps the scaling from reaching later tests, which expect 7 pixels a
    // character.
    ~ScaledDeskApp() { TPwdMgrDeskApp::ScaleX = nullptr; }
};

TEST(FolderTemplatesControllerTest, WidthsUseTheControllersFieldUnit) {
    // The scale is set before the harness and the database are created, and it is removed only
    // after they are destroyed.
    ScaledDeskApp scale;
    test::TControllerHarness<TPwdMgrDeskApp> harness;
    test::ScopedFakeClock clock;
    TPwdBase base;
    TPwdFolder* folder = test::AddFolder(base, "Persons");
    LoadFolderTemplate(*folder, Resource("ftpl_persons"));
    TPwdFieldsList& layout = *folder->OwnFields();
    EXPECT_EQ(layout.SectionNames().size(), 3u);
    EXPECT_EQ(layout.FindByName("E-Mail")->ColumnWidth(), 18 * 10);
    // A field with CharWidth 0 keeps the plain 70 pixels; the scale is not applied to it.
    EXPECT_EQ(layout.FindByName("Home phone")->ColumnWidth(), 70);
}

}  // namespace
}  // namespace qv
