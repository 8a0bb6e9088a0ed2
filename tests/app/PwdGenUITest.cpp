// The password generator command: what the dialog shows on a first run and after a stored
// history, what accepting stores key by key, the length checks, and the errors of generating,
// which are shown and never leave the command.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/PwdGenUI.h"
#include "app/PwdMgrApp.h"
#include "base/Exception.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv {
namespace {

using Section = std::map<std::string, std::string>;

// The two templates a first run offers as its history, in this order; several accept cases below
// expect them written back as Template0 and Template1.
constexpr char kBuiltIn0[] = "\"PW\"Aa$C9";
constexpr char kBuiltIn1[] = "AA9$$";

// True when every byte of text is in allowed; an empty text passes, since find_first_not_of then
// returns npos.
bool AllOf(const std::string& text, const std::string& allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}
// On a first run only upper case, lower case and digits are ticked and Special is not, so the
// first password of a first run must keep to these 62 characters.
const std::string kLettersAndDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Members are built in declaration order: nextByte, draws and randomFailure exist before app is
// created with the seams that read them, and ui and editor come after app because both take *app.
class PwdGenUITest : public ::testing::Test {
protected:
    void SetUp() override { app->Init(); }

    // The hook captures this rather than copies of the fields, so a test may set randomFailure or
    // read draws at any time and the controller sees the current value on its next draw.
    TAppSeams Seams() {
        TAppSeams seams;
        // A counter, so that neighbouring draws differ and every run is the same.
        seams.RandomBytes = [this](std::uint8_t* buffer, std::size_t count) {
            // A set failure throws before any byte is written, so a failing call adds nothing to
            // draws.
            if (randomFailure != nullptr) throw Exception(randomFailure);
            // The cast wraps the counter, so byte 256 is 0 again; two bytes in a row always
            // differ, so the generator's no-repeat and redraw loops always end.
            for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(nextByte++);
            draws += static_cast<int>(count);
        };
        return seams;
    }

    // The password starts as "stale" so that a run which leaves it untouched fails the tests,
    // which expect the result or "". Afterwards every run must leave the editor with no fields and
    // the controller's wait count back at 0.
    std::string Run(bool standAlone = true) {
        std::string password = "stale";
        RunPasswordGenerator(*app, editor, password, standAlone);
        EXPECT_EQ(editor.Fields().Count(), 0);
        EXPECT_EQ(app->WaitCount(), 0);
        return password;
    }
    // Each key goes to the "PwdGenerator" section, so a test can seed any mix of options and
    // history entries.
    void Store(const Section& values) {
        for (const auto& [key, value] : values) app->GetSettings().WriteString("PwdGenerator", key, value);
    }
    // Each line is split at its first '=', so a value that itself holds '=' stays whole.
    Section Stored() const {
        Section section;
        for (const std::string& line : app->GetSettings().ReadSectionValues("PwdGenerator")) {
            const std::size_t equals = line.find('=');
            section[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return section;
    }
    // The history the next run offers.
    std::vector<std::string> NextHistory() {
        // The history is read while a scripted dialog is open and that dialog is then cancelled;
        // the cancel test below shows that a cancel stores nothing, so the call leaves the section
        // as it was.
        std::vector<std::string> history;
        test::TScriptedBinder dialog(editor);
        dialog.Do([&] { history = editor.Templates(); }).PressCancel();
        Run();
        return history;
    }

    test::TempHome home;
    int nextByte = 0;
    int draws = 0;
    const char* randomFailure = nullptr;
    std::unique_ptr<TPwdMgrApp> app = CreateController<TPwdMgrApp>(Seams());
    test::TScriptedUi ui{*app};
    TPwdGenUI editor{*app};
};

// Run(false) is passed, so the dialog must report StandAlone() as false.
TEST_F(PwdGenUITest, AFirstRunShowsTheDefaultsAndCancelStoresNothing) {
    test::TScriptedBinder dialog(editor);
    std::vector<std::string> history;
    dialog.Do([&] { history = editor.Templates(); }).PressCancel();
    EXPECT_EQ(Run(false), "");

    EXPECT_EQ(dialog.Caption, "Password generator");
    EXPECT_TRUE(editor.Mode());
    EXPECT_FALSE(editor.StandAlone());
    EXPECT_EQ(history, (std::vector<std::string>{kBuiltIn0, kBuiltIn1}));
    // Controls in the order the dialog shows them, by name and caption; only Length is required
    // (checked at 468).
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"Length", "Length"},
        {"LowerCase", "Lower case letters (a-z)"},
        {"UpperCase", "Upper case letters (A-Z)"},
        {"Digits", "Digits (0-9)"},
        {"Special", "Special symbols ($,%,!,@, ...)"},
        {"CustomChars", "Custom characters"},
        {"ExcludeChars", "Exclude characters"},
        {"Template", "Template"},
        {"Result", "Password"},
    };
    ASSERT_EQ(dialog.Controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(dialog.Controls[i].Name, expected[i].first);
        EXPECT_EQ(dialog.Controls[i].Caption, expected[i].second);
        EXPECT_EQ(dialog.Controls[i].Required, i == 0) << expected[i].first;
    }
    // The first eight controls in order; a ticked box shows "1" and an unticked one "" (Special
    // here). Result is checked on its own below.
    const std::vector<std::string> values = {"8", "1", "1", "1", "", "", "", ""};
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(dialog.Controls[i].Text, values[i]) << expected[i].first;
    const std::string& first = dialog.Text("Result");
    EXPECT_EQ(first.size(), 8u);
    EXPECT_TRUE(AllOf(first, kLettersAndDigits));
    // Every draw came through the controller's random source.
    EXPECT_GE(draws, 8);

    EXPECT_TRUE(ui.Shown.empty());
    // The dialog is released exactly once even when cancelled, and the cancel leaves no section
    // behind.
    EXPECT_EQ(dialog.Releases, 1);
    EXPECT_FALSE(app->GetSettings().SectionExists("PwdGenerator"));
}

// Unticked classes are stored as "0" but shown as "" (checked in the loop below), and the stored
// template comes back in its field.
TEST_F(PwdGenUITest, StoredOptionsFillTheDialogAndShapeTheFirstPassword) {
    Store({{"Length", "5"},
           {"LowerCase", "0"},
           {"UpperCase", "0"},
           {"Digits", "1"},
           {"Special", "1"},
           {"CustomChars", "xy"},
           {"ExcludeChars", "0123456789"},
           {"Template", kBuiltIn0}});
    test::TScriptedBinder dialog(editor);
    dialog.PressCancel();
    Run();
    for (const auto& [name, text] : std::vector<std::pair<const char*, const char*>>{{"Length", "5"},
                                                                                     {"LowerCase", ""},
                                                                                     {"UpperCase", ""},
                                                                                     {"Digits", "1"},
                                                                                     {"Special", "1"},
                                                                                     {"CustomChars", "xy"},
                                                                                     {"ExcludeChars", "0123456789"},
                                                                                     {"Template", kBuiltIn0}})
        EXPECT_EQ(dialog.Text(name), text) << name;
    const std::string& first = dialog.Text("Result");
    ASSERT_EQ(first.size(), 5u);
    // Length 5 takes the quoted "PW" and then the letters A, a and $; C and 9 lie beyond the
    // length. A template letter draws from its class whether or not that class is ticked, so upper
    // and lower case are allowed here.
    EXPECT_EQ(first.substr(0, 2), "PW");
    // No digit is left and no letter class is ticked: symbols and custom characters only.
    EXPECT_TRUE(
        AllOf(first.substr(2), "~!@$%^&*()-+|=/:;[]<>,.xyABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Digits is ticked but all ten digits are excluded, so no digit may appear anywhere.
    EXPECT_EQ(first.find_first_of("0123456789"), std::string::npos);
}

// --- accepting: the options and the template history, key by key

struct AcceptCase {
    const char* name;
    // The section as it stands before the dialog runs; each case starts from an erased section.
    Section stored;
    const char* typedTemplate;  // nullptr: left as shown
    Section expected;           // the whole section afterwards
    std::vector<std::string> nextHistory;
};

TEST_F(PwdGenUITest, AcceptingStoresTheOptionsAndPutsTheTemplateFirst) {
    // Options as the dialog stores them when nothing but the template is touched: the first-run
    // defaults.
    const Section options = {{"Length", "8"},  {"LowerCase", "1"},  {"UpperCase", "1"},  {"Digits", "1"},
                             {"Special", "0"}, {"CustomChars", ""}, {"ExcludeChars", ""}};
    // insert never overwrites a key the map already has, so the keys a case lists win over the
    // defaults.
    const auto with = [&options](Section keys) {
        keys.insert(options.begin(), options.end());
        return keys;
    };
    // Worked case for missing entries: a count of 3 with only Template1 = "a" reads as "", "a",
    // ""; accepting "a" matches entry 1 and moves it first, giving "a", "", "".
    const AcceptCase cases[] = {
        {"a built-in template is not added again",
         {},
         kBuiltIn1,
         with({{"Template", kBuiltIn1}, {"TemplatesCount", "2"}, {"Template0", kBuiltIn1}, {"Template1", kBuiltIn0}}),
         {kBuiltIn1, kBuiltIn0}},
        {"an empty template keeps the history's order",
         {},
         nullptr,
         with({{"Template", ""}, {"TemplatesCount", "2"}, {"Template0", kBuiltIn0}, {"Template1", kBuiltIn1}}),
         {kBuiltIn0, kBuiltIn1}},
        {"a new template is trimmed and comes first",
         {},
         "  aa99 ",
         with({{"Template", "aa99"},
               {"TemplatesCount", "3"},
               {"Template0", "aa99"},
               {"Template1", kBuiltIn0},
               {"Template2", kBuiltIn1}}),
         {"aa99", kBuiltIn0, kBuiltIn1}},
        // The history is not extended, yet the old spelling is written after the new one, beyond
        // the count; a key beyond the count that nothing overwrites stays too.
        {"a case-only difference replaces the entry",
         {{"TemplatesCount", "1"}, {"Template0", "aa9"}, {"Template2", "old"}},
         "AA9",
         with({{"Template", "AA9"},
               {"TemplatesCount", "1"},
               {"Template0", "AA9"},
               {"Template1", "aa9"},
               {"Template2", "old"}}),
         {"AA9"}},
        {"a count of 0 is an empty history",
         {{"TemplatesCount", "0"}, {"Template0", "A"}},
         nullptr,
         with({{"Template", ""}, {"TemplatesCount", "0"}, {"Template0", ""}}),
         {}},
        {"missing entries are empty templates",
         {{"TemplatesCount", "3"}, {"Template1", "a"}},
         "a",
         with({{"Template", "a"}, {"TemplatesCount", "3"}, {"Template0", "a"}, {"Template1", ""}, {"Template2", ""}}),
         {"a", "", ""}},
    };
    // The section is erased first so keys from one case never reach the next.
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        app->GetSettings().EraseSection("PwdGenerator");
        Store(c.stored);
        std::string shown;
        {
            // The binder lives in its own block, so it is gone before NextHistory scripts a dialog
            // of its own.
            test::TScriptedBinder dialog(editor);
            if (c.typedTemplate != nullptr) dialog.Type("Template", c.typedTemplate);
            // The Result text is captured at the moment OK is pressed; the command must hand back
            // exactly that text.
            dialog.Do([&] { shown = dialog.Text("Result"); }).PressOk();
            EXPECT_EQ(Run(), shown);
        }
        EXPECT_FALSE(shown.empty());
        EXPECT_TRUE(ui.Shown.empty());
        EXPECT_EQ(Stored(), c.expected);
        EXPECT_EQ(NextHistory(), c.nextHistory);
    }
}

// A count of two thousand million reads only Template0 to Template999; entries missing in between
// come back as "", and Template1000 is never read.
TEST_F(PwdGenUITest, AnAbsurdTemplatesCountKeepsTheFirstThousandEntries) {
    Store({{"TemplatesCount", "2000000000"}, {"Template0", "aa9"}, {"Template999", "last"}, {"Template1000", "gone"}});
    const std::vector<std::string> history = NextHistory();
    ASSERT_EQ(history.size(), 1000u);
    EXPECT_EQ(history.front(), "aa9");
    EXPECT_EQ(history.back(), "last");
}

// " 12 " is stored trimmed as "12", check boxes are stored as "1" or "0", and the hand-typed
// Result is returned as it stands rather than being regenerated.
TEST_F(PwdGenUITest, TheAcceptedPasswordIsTheOneInTheDialog) {
    test::TScriptedBinder dialog(editor);
    dialog.Type("Length", " 12 ")
        .Check("Special", true)
        .Check("Digits", false)
        .Type("CustomChars", "é")
        .Type("ExcludeChars", "xyz")
        .Type("Result", "typed by hand")
        .PressOk();
    EXPECT_EQ(Run(), "typed by hand");
    const Section stored = Stored();
    EXPECT_EQ(stored.at("Length"), "12");
    EXPECT_EQ(stored.at("Special"), "1");
    EXPECT_EQ(stored.at("Digits"), "0");
    EXPECT_EQ(stored.at("CustomChars"), "é");
    EXPECT_EQ(stored.at("ExcludeChars"), "xyz");
}

// OK with an empty Result returns "" and writes neither the options nor Template, yet the history
// keys are still written, in the built-in order and without the typed "AAA".
TEST_F(PwdGenUITest, AcceptingWithoutAPasswordStoresNoOptions) {
    test::TScriptedBinder dialog(editor);
    dialog.Type("Length", "20").Type("Template", "AAA").Type("Result", "").PressOk();
    EXPECT_EQ(Run(), "");
    const Section stored = Stored();
    EXPECT_EQ(stored.count("Length"), 0u);
    EXPECT_EQ(stored.count("Template"), 0u);
    EXPECT_EQ(stored.at("Template0"), kBuiltIn0);
}

// --- the length

TEST_F(PwdGenUITest, AStoredLengthIsBroughtIntoTheDialogsRange) {
    // Stored text against shown length: the value is kept within 1 to 99, and text that is not a
    // number, or is empty, shows 1. 4294967304 is 2^32 + 8, and it shows 99 rather than 8.
    const std::pair<const char*, const char*> cases[] = {
        {"1", "1"},
        {"99", "99"},
        {" 12 ", "12"},
        {"0", "1"},
        {"-5", "1"},
        {"100", "99"},
        {"abc", "1"},
        {"", "1"},
        {"4294967304", "99"},
        {"-4294967295", "1"},
        {"99999999999999999999999999", "99"},
    };
    for (const auto& [stored, shown] : cases) {
        SCOPED_TRACE(stored);
        Store({{"Length", stored}});
        test::TScriptedBinder dialog(editor);
        dialog.PressCancel();
        Run();
        EXPECT_EQ(dialog.Text("Length"), shown);
        // The first password takes the length as shown, not as stored, and a cancel keeps the
        // stored text unchanged.
        EXPECT_EQ(dialog.Text("Result").size(), std::stoul(shown));
        EXPECT_EQ(Stored().at("Length"), stored);
    }
    EXPECT_TRUE(ui.Shown.empty());
}

TEST_F(PwdGenUITest, OkRefusesALengthBelowOneOnItsField) {
    // Any text that is not a whole number of at least one is refused ("8x" as well); a blank field
    // gets the required-field message instead, since Length is required.
    const std::pair<const char*, const char*> cases[] = {
        {"0", "Invalid length."},  {"-3", "Invalid length."},           {"abc", "Invalid length."},
        {"8x", "Invalid length."}, {"-99999999999", "Invalid length."}, {"  ", "Please enter a value for \"Length\"."},
    };
    for (const auto& [typed, error] : cases) {
        SCOPED_TRACE(typed);
        ui.Shown.clear();
        // idOk answers the error box; the dialog then stays open, which is why the script needs a
        // PressCancel after the refused OK.
        ui.Answers = {idOk};
        test::TScriptedBinder dialog(editor);
        dialog.Type("Length", typed).PressOk().PressCancel();
        EXPECT_EQ(Run(), "");
        ASSERT_EQ(ui.Shown.size(), 1u);
        EXPECT_EQ(ui.Shown[0].Text, error);
        EXPECT_EQ(ui.Shown[0].Flags, mbIconError);
        EXPECT_EQ(dialog.Focused, std::vector<std::string>{"Length"});
        EXPECT_EQ(dialog.OkAccepted, 0);
        EXPECT_FALSE(app->GetSettings().SectionExists("PwdGenerator"));
    }
}

// --- generating while the dialog runs, and its errors

TEST_F(PwdGenUITest, GenerateReadsTheWindowAndLetsOkReadItAgain) {
    // Generate reads length 5 and template "ab" from the window but leaves ValuesRead() false, so
    // OK reads the fields again and stores the 6 typed afterwards.
    std::string generated;
    test::TScriptedBinder dialog(editor);
    dialog.Type("Length", "5")
        .Type("Template", "\"ab\"")
        .Do([&] {
            editor.Generate(generated, true);
            EXPECT_FALSE(editor.ValuesRead());
        })
        .Type("Result", "after generating")
        .Type("Length", "6")
        .PressOk();
    EXPECT_EQ(Run(), "after generating");
    EXPECT_EQ(generated.size(), 5u);
    EXPECT_EQ(generated.substr(0, 2), "ab");
    EXPECT_EQ(Stored().at("Length"), "6");
}

TEST_F(PwdGenUITest, GenerateGivesNothingWhenTheWindowRefusesToBeRead) {
    std::string generated = "old";
    test::TScriptedBinder dialog(editor);
    dialog
        .Do([&] {
            // With ReadAnswer false the window refuses to be read: Generate empties its output and
            // shows no box, even though showErrors is true.
            dialog.ReadAnswer = false;
            editor.Generate(generated, true);
            dialog.ReadAnswer = true;
        })
        .PressCancel();
    Run();
    EXPECT_EQ(generated, "");
    EXPECT_TRUE(ui.Shown.empty());
}

TEST_F(PwdGenUITest, AFailureToGenerateIsShownBeforeTheDialogAndNeverRaised) {
    // Each case breaks the first password a different way: a template letter that is not a class
    // (x), no class ticked, or a seam that throws. The message shown is the exception's text.
    struct FailureCase {
        const char* name;
        Section stored;
        const char* randomFailure;
        const char* message;
    };
    const FailureCase cases[] = {
        {"a bad stored template", {{"Template", "AAx9"}}, nullptr, "Invalid password template: AAx9"},
        {"no class ticked",
         {{"LowerCase", "0"}, {"UpperCase", "0"}, {"Digits", "0"}},
         nullptr,
         "Cannot generate a password using the specified parameters."},
        {"the random source fails", {}, "random source down", "random source down"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        app->GetSettings().EraseSection("PwdGenerator");
        Store(c.stored);
        randomFailure = c.randomFailure;
        ui.Shown.clear();
        ui.Answers = {idOk};
        // The first password is made before the dialog runs, so its error box must already be
        // counted by the time the dialog's script starts; the dialog still runs once, with an
        // empty Result.
        std::size_t boxesBeforeDialog = 0;
        test::TScriptedBinder dialog(editor);
        dialog.Do([&] { boxesBeforeDialog = ui.Shown.size(); }).PressCancel();
        EXPECT_EQ(Run(), "");
        EXPECT_EQ(boxesBeforeDialog, 1u);
        ASSERT_EQ(ui.Shown.size(), 1u);
        EXPECT_EQ(ui.Shown[0].Text, c.message);
        EXPECT_EQ(ui.Shown[0].Flags, mbIconError);
        EXPECT_EQ(dialog.Runs, 1);
        EXPECT_EQ(dialog.Text("Result"), "");
    }
    // Cleared so that the silent check below, and any later draws, get bytes again.
    randomFailure = nullptr;

    // Without showErrors the failure is silent.
    Store({{"Template", "AAx9"}});
    std::string generated = "old";
    ui.Answers = {idOk};
    test::TScriptedBinder dialog(editor);
    dialog.Do([&] { editor.Generate(generated, false); }).PressCancel();
    // Cleared before Run, so the count covers only this run: the box for the first password, and
    // none from Generate(false).
    ui.Shown.clear();
    Run();
    EXPECT_EQ(generated, "");
    EXPECT_EQ(ui.Shown.size(), 1u);  // the first password's box only
}

// Unlike a generation failure, an exception from the window leaves the command, but the password
// is still emptied, the dialog released, the fields and wait count restored, and nothing stored.
TEST_F(PwdGenUITest, AFailingWindowPropagatesAndReleasesTheDialog) {
    test::TScriptedBinder dialog(editor);
    dialog.Do([] { throw Exception("window failed"); });
    std::string password = "stale";
    EXPECT_THROW(RunPasswordGenerator(*app, editor, password, true), Exception);
    EXPECT_EQ(password, "");
    EXPECT_EQ(dialog.Releases, 1);
    EXPECT_EQ(editor.Fields().Count(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
    EXPECT_FALSE(app->GetSettings().SectionExists("PwdGenerator"));
}

}  // namespace
}  // namespace qv
