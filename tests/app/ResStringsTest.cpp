// The program's resource strings: the registry, its walk and the translations tests set.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/FolderEditor.h"
#include "app/FolderTemplateStrings.h"
#include "app/FieldListEditor.h"
#include "app/DatabaseEditor.h"
#include "app/PwdGenUI.h"
#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "app/SysRoutines.h"
#include "app/pwdgen.h"
#include "base/ResStrings.h"
#include "database/PwdResources.h"

namespace qv {
namespace {

// Each string-list entry expands to "+1", so "0" followed by three entries reads 0 +1 +1 +1 = 3, a
// compile-time count of a list.
#define QV_COUNT_STRING(ident, text) +1
constexpr std::size_t kPwdBaseCount = 0 QV_PWDBASE_STRINGS(QV_COUNT_STRING);
// Several lists are summed here because the walk is expected to file all of them under the single
// "pwdmgrapp" unit.
constexpr std::size_t kPwdMgrAppCount = 0 QV_PWDMGRAPP_STRINGS(QV_COUNT_STRING) QV_EDITORS_STRINGS(QV_COUNT_STRING)
    QV_APPOPTIONS_STRINGS(QV_COUNT_STRING) QV_PWDGENUI_STRINGS(QV_COUNT_STRING) QV_FOLDEREDITOR_STRINGS(QV_COUNT_STRING)
        QV_FIELDLISTEDITOR_STRINGS(QV_COUNT_STRING) QV_DATABASEEDITOR_STRINGS(QV_COUNT_STRING)
            QV_RECORDEDITOR_STRINGS(QV_COUNT_STRING);
constexpr std::size_t kPwdGenCount = 0 QV_PWDGEN_STRINGS(QV_COUNT_STRING);
constexpr std::size_t kFolderTemplateCount = 0 QV_FOLDERTEMPLATE_STRINGS(QV_COUNT_STRING);
#undef QV_COUNT_STRING

// Returns the part of a name before its first dot, so "pwdbase.fncaption" gives "pwdbase"; a name
// with no dot comes back whole, since find returns npos and substr then takes the rest.
std::string UnitOf(const std::string& name) {
    return name.substr(0, name.find('.'));
}

// Translations are cleared before and after each test, so each test starts with every Current
// equal to its Default and none leaks into the next test.
class ResStringsTest : public ::testing::Test {
protected:
    void SetUp() override { ClearResourceTranslations(); }
    void TearDown() override { ClearResourceTranslations(); }
};

TEST_F(ResStringsTest, WalkVisitsEveryStringOnceInLayerOrder) {
    std::vector<TResStringEntry> visited;
    // The callback always answers true, so the walk should go through every unit and report true.
    EXPECT_TRUE(EnumResourceStrings([&](const TResStringEntry& entry) {
        visited.push_back(entry);
        return true;
    }));

    std::map<std::string, std::size_t> perUnit;
    std::vector<std::string> unitOrder;
    std::set<std::string> names;
    for (const TResStringEntry& entry : visited) {
        const std::string unit = UnitOf(entry.Name);
        // A unit is appended only when it differs from the one before, so a unit split into two
        // runs appears twice here and the set-size check below fails.
        if (unitOrder.empty() || unitOrder.back() != unit) unitOrder.push_back(unit);
        ++perUnit[unit];
        EXPECT_TRUE(names.insert(entry.Name).second) << "visited twice: " << entry.Name;
        // Every name is expected to be lowercase.
        for (char c : entry.Name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry.Name;
        EXPECT_EQ(entry.Current, entry.Default) << entry.Name;
    }
    // Each unit once, as one run; the program's own layers first, whatever else registered later.
    EXPECT_EQ(std::set<std::string>(unitOrder.begin(), unitOrder.end()).size(), unitOrder.size());
    // ASSERT rather than EXPECT, so the two index reads below never run on a shorter vector.
    ASSERT_GE(unitOrder.size(), 2u);
    EXPECT_EQ(unitOrder[0], "pwdbase");
    EXPECT_EQ(unitOrder[1], "pwdmgrapp");
    // operator[] inserts zero for a unit the walk never reached, so a missing unit fails against
    // its nonzero count instead of throwing.
    EXPECT_EQ(perUnit["pwdbase"], kPwdBaseCount);
    EXPECT_EQ(perUnit["pwdmgrapp"], kPwdMgrAppCount);
    EXPECT_EQ(perUnit["pwdgen"], kPwdGenCount);
    EXPECT_EQ(perUnit["foldertemplatestrings"], kFolderTemplateCount);

    // The walk's count must equal the sum of the registered tables, so no entry is skipped or
    // repeated.
    std::size_t registered = 0;
    for (const TResStringUnit& unit : ResourceStringUnits()) registered += unit.Entries.size();
    EXPECT_EQ(visited.size(), registered);

    // Table order within a unit, and texts byte for byte those the code uses.
    EXPECT_EQ(visited.front().Name, "pwdbase.spwdaccessdenied");
    // Since pwdbase is walked first, index kPwdBaseCount - 1 is its last entry; this needs
    // kPwdBaseCount to be at least 1.
    EXPECT_EQ(visited[kPwdBaseCount - 1].Name, "pwdbase.smembernotofgroup");
    // Texts are compared byte for byte, "\r" line breaks included; one is checked against the
    // constant the code itself uses.
    const std::map<std::string, std::string> known = {
        {"pwdbase.serr_invalidpassword", "The password is incorrect."},
        {"pwdbase.serr_invalidsignature", "Invalid database signature.\r%s"},
        {"pwdbase.sattachmentsunreadable", res::pwdbase::sAttachmentsUnreadable},
        {"pwdbase.fncaption", "Title"},
        {"pwdmgrapp.scantcreatedir", "Cannot create folder: %s\r%s"},
        {"pwdmgrapp.smbtitinformation", "Information"},
        {"pwdmgrapp.spwdlength", "Length"},
        {"pwdmgrapp.sfieldtypechangewarning",
         "Changing of field's data type can lead to data loss.\r\rAre you sure you want to change the field data type?"},
        {"pwdgen.sinvalidpasswordtemplate", "Invalid password template: %s"},
    };
    for (const auto& [name, text] : known) {
        const auto found =
            std::find_if(visited.begin(), visited.end(), [&](const TResStringEntry& e) { return e.Name == name; });
        // ASSERT stops the test before a missing name would dereference end().
        ASSERT_NE(found, visited.end()) << name;
        EXPECT_EQ(found->Default, text) << name;
    }
}

// A small fixture of units shows exactly which strings a false answer skips.
TEST(ResStringsWalkTest, FalseSkipsTheRestOfThatUnitOnly) {
    // The "empty" unit has no entries, so the walk must pass over it without calling back.
    const std::vector<TResStringUnit> units = {
        {"a", {{"a.1", "", ""}, {"a.2", "", ""}, {"a.3", "", ""}}},
        {"empty", {}},
        {"b", {{"b.1", "", ""}, {"b.2", "", ""}}},
    };
    struct Case {
        std::set<std::string> falseOn;
        std::vector<std::string> visited;
        bool result;
    };
    // In every case the result equals the last answer given: false on "a.2" drops only "a.3", and
    // b's true answers make the result true; false on "b.2" visits everything yet returns false.
    const Case cases[] = {
        {{}, {"a.1", "a.2", "a.3", "b.1", "b.2"}, true},
        {{"a.2"}, {"a.1", "a.2", "b.1", "b.2"}, true},
        {{"a.1", "b.1"}, {"a.1", "b.1"}, false},
        {{"b.2"}, {"a.1", "a.2", "a.3", "b.1", "b.2"}, false},
        {{"a.3"}, {"a.1", "a.2", "a.3", "b.1", "b.2"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> visited;
        const bool result = EnumResourceStrings(units, [&](const TResStringEntry& entry) {
            visited.push_back(entry.Name);
            return c.falseOn.count(entry.Name) == 0;
        });
        EXPECT_EQ(visited, c.visited);
        EXPECT_EQ(result, c.result);
    }

    bool called = false;
    // The assignment both records the call and yields true.
    const auto answerTrue = [&](const TResStringEntry&) { return called = true; };
    // With no entries there is no answer at all, and the walk reports false.
    EXPECT_FALSE(EnumResourceStrings({}, answerTrue));
    EXPECT_FALSE(EnumResourceStrings(std::vector<TResStringUnit>{{"empty", {}}}, answerTrue));
    EXPECT_FALSE(called);
}

// The folder editor's map: "default=current" for the translated strings of the database unit
// and of the folder templates.
TEST_F(ResStringsTest, FolderEditorCollectsExactlyTheTranslationsInForce) {
    // This registers the program's own units before the test changes anything.
    RegisterAppResourceStrings();
    // A unit is listed once: a second registration of the name is ignored.
    static constexpr TResStringDef kTemplates[] = {{"sBankAccount", "Bank account"}, {"sEmail", "E-mail"}};
    RegisterResourceStrings("FolderTemplateStrings", kTemplates);

    SetResourceTranslation("pwdbase.fncaption", "Titel");
    // A mixed-case name still reaches "pwdbase.sdefuser" and produces "Default=Standard", so names
    // are matched without regard to case.
    SetResourceTranslation("PwdBase.sDefUser", "Standard");
    SetResourceTranslation("pwdbase.fnurl", "URL");       // the same as the default: no translation to list
    SetResourceTranslation("pwdmgrapp.smbbtnok", "Gut");  // a unit the editor does not look at
    // This produces no line, because the duplicate registration above was ignored.
    SetResourceTranslation("foldertemplatestrings.sbankaccount", "Bankkonto");
    SetResourceTranslation("foldertemplatestrings.ftres_card_number", "Kartennummer");
    // A name with no registered string produces no line.
    SetResourceTranslation("pwdbase.nosuchstring", "Nichts");

    const auto collect = [] {
        std::vector<std::string> lines;
        EnumResourceStrings([&](const TResStringEntry& entry) {
            // Only these two unit prefixes are collected, and a string is listed only when its
            // Current differs from its Default.
            const bool wanted = entry.Name.starts_with("pwdbase.") || entry.Name.starts_with("foldertemplatestrings.");
            if (wanted && entry.Current != entry.Default) lines.push_back(entry.Default + "=" + entry.Current);
            return true;
        });
        return lines;
    };
    // The lines come in walk order: the pwdbase table first, then the folder templates.
    EXPECT_EQ(collect(), (std::vector<std::string>{"Title=Titel", "Default=Standard", "Card number=Kartennummer"}));

    // Clearing returns every Current to its Default, so nothing is listed.
    ClearResourceTranslations();
    EXPECT_TRUE(collect().empty());
}

}  // namespace
}  // namespace qv
