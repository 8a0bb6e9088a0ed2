// The dialog models: validation of required fields, the value conventions, finding fields by
// name, the focus of a failing field, and one run of a dialog from start to release, played by
// the scripted binder.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Editors.h"
#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/Exception.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv {
namespace {

using Values = std::map<std::string, std::string>;

// One run as every caller makes it; the fields' values as the caller finds them after Execute.
bool RunDialog(TCustomEditor& editor, Values* values = nullptr) {
    // The session outlives Execute, so its end runs after Execute has returned or thrown; the
    // values are copied while it is still alive, because the tests find the fields emptied once
    // RunDialog has returned.
    const TEditorSession session(editor);
    const bool ok = editor.Execute();
    if (values != nullptr) {
        // A map reused across runs holds only this run's fields; if two fields share a name, the
        // later one's value overwrites the earlier one in the map.
        values->clear();
        for (std::int32_t i = 0; i < editor.Fields().Count(); ++i)
            (*values)[editor.Fields()[i].Name()] = editor.Fields()[i].Value();
    }
    return ok;
}

// The members are built in the order they are declared: the home, then the app, then the scripted
// UI and the editor, both of which take the app. They are destroyed in reverse order, so the
// editor and UI go before the app they refer to.
class EditorTest : public ::testing::Test {
protected:
    // An account dialog: two required fields and a free one.
    void AddAccountFields(TCustomEditor& e) {
        e.SetCaption("Account");
        // The fourth argument true marks a field as required; "notes" passes none and stays free,
        // so an empty value there is accepted.
        e.Fields().Add("name", "Name", "Home", true);
        e.Fields().Add("login", "Login", "me", true);
        e.Fields().Add("notes", "Notes", "");
    }

    test::TempHome home;
    std::unique_ptr<TPwdMgrApp> app = CreateController<TPwdMgrApp>();
    test::TScriptedUi ui{*app};
    TCustomEditor editor{*app};
};

// A typed password lives in a field's value: replaced or freed, it is wiped first. The short
// value lies inside the field object itself, the long one in a block of its own.
TEST_F(EditorTest, FieldValuesAreWipedWhenReplacedOrFreed) {
    // Without the allocator hooks, freed memory cannot be watched, so the test is skipped rather
    // than passed.
    if (!test::FreedHolding::Available()) GTEST_SKIP() << "needs the sanitizer allocator's hooks";
    for (const std::string& secret : {std::string("pw-") + "4711", std::string("a typed password ") + "of 34 chars"}) {
        SCOPED_TRACE(secret);
        // The steps below drop copies of the secret in several ways: it is passed as an initial
        // value, written over by SetValue, written over by SetInitialValue, and removed with the
        // rest of the fields by Clear.
        test::FreedHolding freed(secret);
        editor.Fields().Add("password", "Password", secret, true);
        editor.Fields().Add("user", "User name", "", true);
        editor.Fields().FieldByName("user").SetValue(secret);
        editor.Fields().FieldByName("user").SetValue("bob");
        editor.Fields().FieldByName("password").SetInitialValue("");
        editor.Fields().Clear();
        EXPECT_EQ(freed.Found(), 0);
        EXPECT_FALSE(freed.Overflowed());
    }
}

// --- validation through the OK button

struct ValidationCase {
    const char* label;
    // Pairs of field name and text, typed in this order before OK is pressed.
    std::vector<std::pair<std::string, std::string>> typed;
    const char* failing;  // the field that gets focus and error, nullptr when valid
    // The exact text of the one error box expected, or nullptr when no box should appear.
    const char* message;
};

TEST_F(EditorTest, OkChecksRequiredFieldsInOrderAndFocusesTheFirstEmptyOne) {
    // Blanks and control characters count as empty. In the last case login is typed before name,
    // yet name is reported, so the check follows the order of the fields, not the order of typing.
    const ValidationCase cases[] = {
        {"as filled", {}, nullptr, nullptr},
        {"free field empty", {{"notes", ""}}, nullptr, nullptr},
        {"blanks only", {{"name", "   "}}, "name", "Please enter a value for \"Name\"."},
        {"control characters", {{"login", "\t\r\n"}}, "login", "Please enter a value for \"Login\"."},
        {"two empty: the first", {{"login", ""}, {"name", ""}}, "name", "Please enter a value for \"Name\"."},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.label);
        AddAccountFields(editor);
        test::TScriptedBinder dialog(editor);
        for (const auto& [name, text] : c.typed) dialog.Type(name, text);
        dialog.PressOk();
        // A refused OK leaves the window open, so the script needs Cancel to end the run; the
        // single answer given to ui closes the error box.
        if (c.failing != nullptr) dialog.PressCancel();
        ui.Answers = {1};
        ui.Shown.clear();

        // Execute returns true only when an OK was accepted.
        EXPECT_EQ(RunDialog(editor), c.failing == nullptr);
        EXPECT_EQ(dialog.Releases, 1);
        // Each run releases its window once and empties the fields, which lets AddAccountFields
        // add the same names again in the next case.
        EXPECT_EQ(editor.Fields().Count(), 0);
        if (c.failing == nullptr) {
            EXPECT_TRUE(ui.Shown.empty());
            EXPECT_TRUE(dialog.Focused.empty());
            // No box was shown, so the prepared answer was left unused.
            ui.Answers.clear();
        } else {
            ASSERT_EQ(ui.Shown.size(), 1u);
            EXPECT_EQ(ui.Shown[0].Text, c.message);
            EXPECT_EQ(ui.Shown[0].Flags, 16);
            EXPECT_EQ(dialog.Focused, std::vector<std::string>{c.failing});
        }
    }
}

TEST_F(EditorTest, ARequiredValueIsStoredTrimmedAndACorrectedValueIsReadAgain) {
    AddAccountFields(editor);
    test::TScriptedBinder dialog(editor);
    // Trace: name " \t" is refused as empty; name "  Work " then passes and is stored as "Work",
    // which makes two OK presses. Notes keeps its blanks.
    dialog.Type("name", " \t").Type("notes", "  free  ").PressOk().Type("name", "  Work ").PressOk();
    ui.Answers = {1};
    Values values;
    ASSERT_TRUE(RunDialog(editor, &values));
    EXPECT_EQ(dialog.OkPresses, 2);
    EXPECT_EQ(values["name"], "Work");
    EXPECT_EQ(values["notes"], "  free  ");  // only required values are trimmed
}

TEST_F(EditorTest, AReadOnlyEditorClosesOnOkButAppliesNothing) {
    // A read-only editor: OK closes the window, yet Execute returns false, name keeps "Home"
    // although "" was typed, and no error box appears even though a required field is empty.
    AddAccountFields(editor);
    editor.SetReadOnly(true);
    test::TScriptedBinder dialog(editor);
    dialog.Type("name", "").PressOk();
    Values values;
    EXPECT_FALSE(RunDialog(editor, &values));
    EXPECT_EQ(dialog.OkAccepted, 1);    // the window closed
    EXPECT_EQ(values["name"], "Home");  // and nothing was read from it
    EXPECT_TRUE(ui.Shown.empty());
}

// --- the window closed with OK from outside

struct OutsideCloseCase {
    bool closingAll;  // the controller's idle close shuts every dialog
    const char* typedName;
    bool result;
    bool errorShown;
};

TEST_F(EditorTest, AWindowClosedFromOutsideIsStillReadAndChecked) {
    // Only the last case differs from a normal OK: with the name empty while all dialogs are
    // closing, the result is false and the error box is left out.
    const OutsideCloseCase cases[] = {
        {false, "Work", true, false},
        {false, "", false, true},
        {true, "Work", true, false},
        {true, "", false, false},  // no box while dialogs are being closed
    };
    for (const OutsideCloseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "closing all " << c.closingAll << ", name '" << c.typedName << "'");
        AddAccountFields(editor);
        test::TScriptedBinder dialog(editor);
        // Do runs its step at that point in the script, so the closing state is set just before
        // the window is closed as confirmed.
        dialog.Type("name", c.typedName).Do([&] { app->SetClosingDialogs(c.closingAll); }).CloseAsConfirmed();
        ui.Shown.clear();
        if (c.errorShown) ui.Answers = {1};
        Values values;
        EXPECT_EQ(RunDialog(editor, &values), c.result);
        EXPECT_EQ(values["name"], c.typedName);
        EXPECT_EQ(ui.Shown.size(), c.errorShown ? 1u : 0u);
        EXPECT_TRUE(dialog.Focused.empty());  // the window is gone: nothing to focus
        // Resets the closing state so the next case starts with dialogs not closing.
        app->SetClosingDialogs(false);
    }
}

// --- values

TEST_F(EditorTest, BooleansReadOneAndPlusAsTrue) {
    // Only the exact texts "1" and "+" are true. " 1" is false, so boolean text is not trimmed.
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"+", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false}, {"-", false},
    };
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE(typed);
        editor.Fields().Add("flag", "Flag", "");
        test::TScriptedBinder dialog(editor);
        dialog.Type("flag", typed).Do([&] {
            // Validate is called while the window is open, so the typed text is already in the
            // field's value when AsBoolean reads it.
            ASSERT_TRUE(editor.Validate());
            EXPECT_EQ(editor.Fields().FieldByName("flag").AsBoolean(), expected);
        });
        dialog.PressCancel();
        RunDialog(editor);
    }
    // Each earlier run emptied the fields, so "flag" is added once more. True is written as "1"
    // and false as an empty value, and both read back correctly through AsBoolean.
    TEditorField& field = editor.Fields().Add("flag", "Flag", "");
    field.SetAsBoolean(true);
    EXPECT_EQ(field.Value(), "1");
    field.SetAsBoolean(false);
    EXPECT_EQ(field.Value(), "");
}

TEST_F(EditorTest, IntegersAreTrimmedDecimalTextAndZeroOtherwise) {
    // Trace: " 42 " is trimmed to 42 and "+5" takes its sign; "+-3" and the hex "0x10" give 0;
    // "2147483648" is one past INT_MAX and gives 0 instead of a wrapped value.
    const std::pair<const char*, std::int32_t> cases[] = {
        {" 42 ", 42},
        {"-7", -7},
        {"+5", 5},
        {"abc", 0},
        {"12x", 0},
        {"", 0},
        {"1 2", 0},
        {"0x10", 0},
        {"+-3", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", 0},
    };
    // One field is reused: each SetValue replaces the text before AsInteger reads it.
    TEditorField& field = editor.Fields().Add("n", "N", "");
    for (const auto& [text, expected] : cases) {
        field.SetValue(text);
        EXPECT_EQ(field.AsInteger(), expected) << "'" << text << "'";
    }
    field.SetAsInteger(-12);
    EXPECT_EQ(field.Value(), "-12");
}

// --- finding fields and focusing the failing one

class LoginEditor final : public TCustomEditor {
public:
    using TCustomEditor::TCustomEditor;
    bool Validate() override {
        // Required fields are checked first, so "root" is only looked at once the login is filled
        // in.
        if (!TCustomEditor::Validate()) return false;
        if (Fields().FieldByName("login").Value() == "root") {
            // The upper-case name still reaches "login", because lookup by name ignores case.
            ShowFieldErrorByName("LOGIN", "Choose another login.");
            return false;
        }
        return true;
    }
};

TEST_F(EditorTest, FieldByNameIgnoresCaseAndAFieldErrorByNameFocusesThatField) {
    LoginEditor login(*app);
    AddAccountFields(login);
    TEditorFields& fields = login.Fields();
    // "Name" differs from the existing "name" only in case, so two fields now match one lookup.
    fields.Add("Name", "Second", "");
    EXPECT_EQ(&fields.FieldByName("NAME"), &fields[0]);  // the first of equal names
    // FindField returns nullptr for an unknown name, while FieldByName throws an Exception with
    // the message checked below.
    EXPECT_EQ(fields.FindField("none"), nullptr);
    try {
        fields.FieldByName("none");
        FAIL() << "found";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Field \"none\" not found.");
    }

    test::TScriptedBinder dialog(login);
    // "root" is refused with a box and the login field is focused; "admin" then passes, giving one
    // box and one focus.
    dialog.Type("login", "root").PressOk().Type("login", "admin").PressOk();
    ui.Answers = {1};
    Values values;
    ASSERT_TRUE(RunDialog(login, &values));
    EXPECT_EQ(dialog.Focused, std::vector<std::string>{"login"});
    ASSERT_EQ(ui.Shown.size(), 1u);
    EXPECT_EQ(ui.Shown[0].Text, "Choose another login.");
    EXPECT_EQ(values["login"], "admin");  // focusing made the corrected value be read
}

// A check that asks a question and refuses on No, focusing nothing, as the field dialog's type
// change and the database dialog's move do.
class ConfirmingEditor final : public TCustomEditor {
public:
    using TCustomEditor::TCustomEditor;
    bool Validate() override {
        if (!TCustomEditor::Validate()) return false;
        // The question is asked only when the login is "root"; any answer other than idYes refuses
        // the OK and focuses no field.
        return Fields().FieldByName("login").Value() != "root" ||
               App().MessageBox("Log in as root?", mbYesNo | mbIconWarning) == idYes;
    }
};

TEST_F(EditorTest, AnOkRefusedByAQuestionReadsEverythingAgainNextTime) {
    ConfirmingEditor login(*app);
    test::TScriptedBinder dialog(login);

    // No, then the user changes both values and presses OK again: no question, the new values.
    AddAccountFields(login);
    dialog.Type("login", "root").PressOk().Type("login", "admin").Type("name", "Work").PressOk();
    ui.Answers = {2};  // No
    Values values;
    ASSERT_TRUE(RunDialog(login, &values));
    EXPECT_EQ(ui.Shown.size(), 1u);
    EXPECT_EQ(values["login"], "admin");
    EXPECT_EQ(values["name"], "Work");

    // No, then the window is closed as confirmed from outside: it is read and checked again.
    AddAccountFields(login);
    // After No, the login is cleared and the window is closed as confirmed from outside; it is
    // read again, so the required check fails and its box is the second one shown.
    dialog.Type("login", "root").PressOk().Type("login", "").CloseAsConfirmed();
    ui.Shown.clear();
    ui.Answers = {2, 1};  // No, then OK on the error box
    EXPECT_FALSE(RunDialog(login, &values));
    ASSERT_EQ(ui.Shown.size(), 2u);
    EXPECT_EQ(ui.Shown[1].Text, "Please enter a value for \"Login\".");
}

TEST_F(EditorTest, MoveAndDeleteRenumberTheFields) {
    // Trace: a b c d; Move(0, 2) gives b c a d; Delete(3) drops d, leaving b c a, and every
    // Index() matches the field's new position.
    for (const char* name : {"a", "b", "c", "d"}) editor.Fields().Add(name, name, "");
    editor.Fields().Move(0, 2);
    editor.Fields().Delete(3);
    std::string order;
    for (std::int32_t i = 0; i < editor.Fields().Count(); ++i) {
        EXPECT_EQ(editor.Fields()[i].Index(), i);
        order += editor.Fields()[i].Name();
    }
    EXPECT_EQ(order, "bca");
    // Only three fields remain, so target 3 is out of range, just as index -1 is.
    EXPECT_THROW(editor.Fields().Move(0, 3), Exception);
    EXPECT_THROW(editor.Fields()[-1], Exception);
}

// --- one run

TEST_F(EditorTest, ARunShowsTheCaptionWhileExecutingAndResetsTheStartPage) {
    AddAccountFields(editor);
    // The start page set before the run is reset to 0 once the run ends.
    editor.SetStartPage(1);
    test::TScriptedBinder dialog(editor);
    bool executing = false;
    // Executing is sampled inside the window, since after the run it is false again.
    dialog.Do([&] { executing = editor.Executing(); }).PressCancel();
    EXPECT_FALSE(RunDialog(editor));
    EXPECT_TRUE(executing);
    EXPECT_FALSE(editor.Executing());
    EXPECT_EQ(editor.StartPage(), 0);
    EXPECT_EQ(dialog.Caption, "Account");
    ASSERT_EQ(dialog.Controls.size(), 3u);
    EXPECT_EQ(dialog.Control("login").Text, "me");
    EXPECT_TRUE(dialog.Control("login").Required);
    EXPECT_TRUE(ui.Shown.empty());  // Cancel reads and checks nothing
}

TEST_F(EditorTest, AFailingWindowStillEndsTheRunAndEmptiesTheFields) {
    AddAccountFields(editor);
    editor.SetStartPage(1);
    test::TScriptedBinder dialog(editor);
    // An exception thrown from inside the window still releases the window once, ends the run and
    // empties the fields.
    dialog.Do([] { throw Exception("window failed"); });
    EXPECT_THROW(RunDialog(editor), Exception);
    EXPECT_FALSE(editor.Executing());
    EXPECT_EQ(editor.StartPage(), 0);
    EXPECT_EQ(dialog.Releases, 1);
    EXPECT_EQ(editor.Fields().Count(), 0);
}

TEST_F(EditorTest, AFailingCreateOrReleaseStillEmptiesTheFields) {
    std::vector<std::string> logged;
    // The log sink is replaced so the release error can be captured, and the previous sink is put
    // back before the check.
    const TLogSink previous = SetLogSink([&](int, const std::string& text) { logged.push_back(text); });
    int releases = 0;
    // Even when creating the window fails, the release handler still runs once and the fields are
    // emptied.
    editor.OnCreateUI = [](TCustomEditor&) { throw Exception("no window"); };
    editor.OnReleaseUI = [&](TCustomEditor&) { ++releases; };
    AddAccountFields(editor);
    EXPECT_THROW(RunDialog(editor), Exception);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(editor.Fields().Count(), 0);

    editor.OnCreateUI = nullptr;
    editor.OnReleaseUI = [](TCustomEditor&) { throw Exception("release failed"); };
    AddAccountFields(editor);
    // A direct ReleaseUI passes the handler's exception on, but only after the fields have been
    // emptied.
    EXPECT_THROW(editor.ReleaseUI(), Exception);
    EXPECT_EQ(editor.Fields().Count(), 0);
    AddAccountFields(editor);
    EXPECT_TRUE(RunDialog(editor));  // the session logs the release failure instead of raising it
    EXPECT_EQ(editor.Fields().Count(), 0);
    SetLogSink(previous);
    EXPECT_EQ(logged, std::vector<std::string>{"Dialog release error: release failed"});
}

// Counts every call. Execute and ReadValues return true because the count is positive after its
// increment.
struct CountingBinding final : TEditorBinding {
    void CreateUI(TCustomEditor&) override { ++calls; }
    bool Execute(TCustomEditor&) override { return ++calls > 0; }
    bool ReadValues(TCustomEditor&) override { return ++calls > 0; }
    void ReleaseUI(TCustomEditor&) override { ++calls; }
    void FocusField(TCustomEditor&, std::int32_t) override { ++calls; }
    int calls = 0;
};

TEST_F(EditorTest, AnEditorIsBoundOnce) {
    test::TScriptedBinder dialog(editor);
    CountingBinding other;
    // The scripted binder already holds the editor, so a second Bind is refused and the other
    // binding is never called.
    EXPECT_FALSE(editor.Bind(other));
    AddAccountFields(editor);
    dialog.PressOk();
    EXPECT_TRUE(RunDialog(editor));
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(dialog.Runs, 1);
}

TEST_F(EditorTest, AWindowThatRefusesToBeReadIsNotValid) {
    AddAccountFields(editor);
    test::TScriptedBinder dialog(editor);
    // When reading is refused, OK is not accepted and the window stays open, so Cancel ends the
    // run.
    dialog.ReadAnswer = false;
    dialog.PressOk().PressCancel();
    EXPECT_FALSE(RunDialog(editor));
    EXPECT_EQ(dialog.OkPresses, 1);
    EXPECT_EQ(dialog.OkAccepted, 0);
}

}  // namespace
}  // namespace qv
