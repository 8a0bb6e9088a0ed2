// The application options and the Options command: what the dialog shows, the ranges and
// required values it checks, what it applies, the folder-path dialog, and the inactivity
// time-out in milliseconds.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppOptions.h"
#include "app/PwdMgrApp.h"
#include "base/Exception.h"
#include "database/PwdDatabase.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv {
namespace {

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The controller must be initialised before the options and the folder list read their
        // values from its settings.
        app->Init();
        options.Load();
        dbFolders.Load();
    }

    bool ShowOptions() {
        // The callback passed in stands for the database-folder rescan: it counts each call and
        // throws rescanFailure when that is set.
        return qv::ShowOptions(*app, editor, options, dbFolders, [this] {
            ++rescans;
            if (rescanFailure != nullptr) throw Exception(rescanFailure);
        });
    }
    std::optional<std::int32_t> StoredTimeOut() const {
        // The minimum int32 marks a missing key, so an absent key comes back as nullopt; a stored
        // minimum value would read as absent too.
        const std::int32_t none = std::numeric_limits<std::int32_t>::min();
        const std::int32_t value = app->GetSettings().ReadInteger("Options", "InactiveTimeOut", none);
        return value == none ? std::nullopt : std::optional<std::int32_t>(value);
    }
    std::string StoredTemplate() const { return app->GetSettings().ReadString("Options", "DbFileNameTemplate", ""); }
    std::vector<std::string> StoredFolders() const { return app->GetSettings().ReadSectionValues("DBFolders"); }
    void SetFolders(std::initializer_list<std::pair<const char*, bool>> folders) {
        dbFolders.Clear();
        // Clears the list first, so only the given folders remain, each with its fixed flag.
        for (const auto& [path, fixed] : folders) dbFolders.Add(path, fixed);
    }
    static std::vector<std::pair<std::string, bool>> Entries(const TDbLocations& folders) {
        std::vector<std::pair<std::string, bool>> entries;
        for (int i = 0; i < folders.Count(); ++i) entries.emplace_back(folders.Get(i), folders.IsFixed(i));
        return entries;
    }

    // Declared first, so the temporary home exists before the controller is created and outlives
    // every later member.
    test::TempHome home;
    std::unique_ptr<TPwdMgrApp> app = CreateController<TPwdMgrApp>();
    test::TScriptedUi ui{*app};
    TAppOptions options{*app};
    TOptionsUI editor{*app};
    TSelectFsFolderUI folderEditor{*app};
    // The database list's folders.
    TDbLocations dbFolders{*app};
    // Counts the rescan callback's calls; most tests expect 0 unless the folders changed.
    int rescans = 0;
    const char* rescanFailure = nullptr;
};

TEST_F(OptionsTest, OnlyTheTimeOutIsStored) {
    EXPECT_EQ(options.InactiveTimeOut, 600);
    app->GetSettings().WriteInteger("Options", "InactiveTimeOut", 90);
    options.InactiveTimeOut = 1;
    options.ClipboardTimeOut = 1;
    // Load rereads the stored 90 seconds into the time-out.
    options.Load();
    EXPECT_EQ(options.InactiveTimeOut, 90);
    TAppOptions fresh(*app);
    fresh.Load();
    // A fresh load gives the clipboard time-out its default of 60000, which shows it is not read
    // from the settings.
    EXPECT_EQ(fresh.ClipboardTimeOut, 60000);
    fresh.InactiveTimeOut = 120;
    fresh.Save();
    EXPECT_EQ(StoredTimeOut(), 120);
}

// --- the time-out: shown in minutes, stored in seconds

struct TimeOutCase {
    std::int32_t stored;
    const char* shownMinutes;
    const char* shownTicked;
    const char* typedMinutes;  // nullptr: left as shown
    // nullopt leaves the check box as the dialog shows it.
    std::optional<bool> tick;
    std::int32_t result;
};

TEST_F(OptionsTest, TheTimeOutIsShownInMinutesAndStoredInSeconds) {
    // Stored seconds become whole minutes: 90 shows as "1" and saves back as 60. A stored 0 is
    // shown unticked with "5", and ticking it saves 300. A stored 30, under a minute, is also
    // shown as "5". "99999" minutes gives 99999 * 60 = 5999940 seconds, and blanks around " 7 "
    // are trimmed to give 420.
    const TimeOutCase cases[] = {
        {600, "10", "1", nullptr, std::nullopt, 600},
        {600, "10", "1", nullptr, false, 0},
        {0, "5", "", nullptr, std::nullopt, 0},
        {0, "5", "", nullptr, true, 300},
        {90, "1", "1", nullptr, std::nullopt, 60},  // whole minutes
        {30, "5", "1", nullptr, std::nullopt, 300},
        {600, "10", "1", "1", std::nullopt, 60},
        {600, "10", "1", "99999", std::nullopt, 5999940},
        {600, "10", "1", " 7 ", std::nullopt, 420},
        {600, "10", "1", "abc", false, 0},  // minutes of a time-out that is off are not checked
    };
    for (const TimeOutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " typed " << (c.typedMinutes ? c.typedMinutes : "-"));
        options.InactiveTimeOut = c.stored;
        test::TScriptedBinder dialog(editor);
        if (c.typedMinutes != nullptr) dialog.Type("InactiveTimeOut", c.typedMinutes);
        if (c.tick) dialog.Check("InactiveTimeOutEnabled", *c.tick);
        dialog.PressOk();
        EXPECT_TRUE(ShowOptions());
        // No message box may be shown for any of these cases.
        EXPECT_TRUE(ui.Shown.empty());
        EXPECT_EQ(dialog.Text("InactiveTimeOut"), c.typedMinutes ? c.typedMinutes : c.shownMinutes);
        EXPECT_EQ(dialog.Control("InactiveTimeOutEnabled").Caption, "Close databases when inactive");
        EXPECT_EQ(options.InactiveTimeOut, c.result);
        EXPECT_EQ(StoredTimeOut(), c.result);
        // The folders were not touched, so the DBFolders section is not written and no rescan
        // runs.
        EXPECT_FALSE(app->GetSettings().SectionExists("DBFolders"));
        EXPECT_EQ(rescans, 0);
    }
}

TEST_F(OptionsTest, MinutesOutsideTheRangeAreRefusedOnTheirField) {
    // Refused values: 0, more than 99999, a negative number, a word, empty text, a decimal, and
    // 2147483648, which is one past the int32 range.
    for (const char* typed : {"0", "100000", "-5", "abc", "", "12.5", "2147483648"}) {
        SCOPED_TRACE(typed);
        test::TScriptedBinder dialog(editor);
        // After OK fails, the scripted Cancel closes the dialog, which is why ShowOptions returns
        // false.
        dialog.Type("InactiveTimeOut", typed).PressOk().PressCancel();
        ui.Shown.clear();
        // The answer for the error box that is shown.
        ui.Answers = {1};
        EXPECT_FALSE(ShowOptions());
        ASSERT_EQ(ui.Shown.size(), 1u);
        EXPECT_EQ(ui.Shown[0].Text, "Please enter a number of minutes from 1 to 99999.");
        EXPECT_EQ(ui.Shown[0].Flags, 16);
        // The dialog must put the focus back on the field that failed.
        EXPECT_EQ(dialog.Focused, std::vector<std::string>{"InactiveTimeOut"});
        EXPECT_EQ(options.InactiveTimeOut, 600);
        EXPECT_EQ(StoredTimeOut(), std::nullopt);
    }
}

// --- the file-name template

struct TemplateCase {
    const char* typed;
    const char* error;          // the error on the template field, nullptr when it passes
    std::optional<int> answer;  // to the rename question, when it is asked
    const char* renamedTo;      // nullptr: no rename
};

TEST_F(OptionsTest, TheTemplateIsRequiredHoldsOneStarAndAChangeIsConfirmed) {
    const char* required = "Please enter a value for \"Database file name template\".";
    const char* invalid = "Invalid database file name template.";
    const TemplateCase cases[] = {
        {"", required, std::nullopt, nullptr},
        {"   ", required, std::nullopt, nullptr},
        {"base.dat", invalid, std::nullopt, nullptr},
        {"a**.dat", invalid, std::nullopt, nullptr},
        {"a*b*.dat", invalid, std::nullopt, nullptr},
        {"../x*.dat", invalid, std::nullopt, nullptr},
        {"vqbase*.dat", nullptr, std::nullopt, nullptr},  // unchanged: no question
        {"new*.dat", nullptr, 1, "new*.dat"},
        {" new*.dat ", nullptr, 1, "new*.dat"},
        {"new*.dat", nullptr, 2, nullptr},  // No: the old template stays, the rest applies
    };
    for (const TemplateCase& c : cases) {
        SCOPED_TRACE(c.typed);
        // Removing the stored key starts each case from the default template.
        app->GetSettings().DeleteKey("Options", "DbFileNameTemplate");
        options.InactiveTimeOut = 600;
        test::TScriptedBinder dialog(editor);
        // Typing 20 minutes as well shows whether the rest of the dialog applied: 1200 seconds
        // when the template passes, and still 600 when it is refused.
        dialog.Type("DbFileNameTemplate", c.typed).Type("InactiveTimeOut", "20").PressOk();
        // Only a refused template leaves the dialog open, so only then is an extra Cancel needed
        // to close it.
        if (c.error != nullptr) dialog.PressCancel();
        ui.Shown.clear();
        ui.Answers.clear();
        if (c.error != nullptr) ui.Answers = {1};
        if (c.answer) ui.Answers = {*c.answer};

        EXPECT_EQ(ShowOptions(), c.error == nullptr);
        if (c.error != nullptr) {
            ASSERT_EQ(ui.Shown.size(), 1u);
            EXPECT_EQ(ui.Shown[0].Text, c.error);
            EXPECT_EQ(dialog.Focused, std::vector<std::string>{"DbFileNameTemplate"});
            EXPECT_EQ(options.InactiveTimeOut, 600);
        } else {
            EXPECT_EQ(options.InactiveTimeOut, 1200);
        }
        if (c.answer) {
            ASSERT_EQ(ui.Shown.size(), 1u);
            EXPECT_EQ(ui.Shown[0].Text,
                      "All database files will be renamed using the new database file name template "
                      "'new*.dat'.\r\rDo you want to change the database file name template?");
            EXPECT_EQ(ui.Shown[0].Flags, 291);
        }
        // The unchanged "vqbase*.dat" asks no question and writes no key. The trimmed " new*.dat "
        // is stored as "new*.dat". Answering 2 keeps the old template while the time-out is still
        // saved.
        EXPECT_EQ(StoredTemplate(), c.renamedTo ? c.renamedTo : "");
    }
}

TEST_F(OptionsTest, CancellingTheRenameQuestionKeepsTheDialogOnTheTemplate) {
    test::TScriptedBinder dialog(editor);
    dialog.Type("DbFileNameTemplate", "new*.dat").PressOk().Type("DbFileNameTemplate", "other*.dat").PressOk();
    // Answering 3 to the first rename question returns to the dialog, focused on the template; the
    // second OK asks again and 1 accepts it.
    ui.Answers = {3, 1};
    EXPECT_TRUE(ShowOptions());
    ASSERT_EQ(ui.Shown.size(), 2u);
    EXPECT_NE(ui.Shown[1].Text.find("'other*.dat'"), std::string::npos);
    EXPECT_EQ(dialog.Focused, std::vector<std::string>{"DbFileNameTemplate"});
    EXPECT_EQ(StoredTemplate(), "other*.dat");
}

// --- the folders

TEST_F(OptionsTest, FoldersAreStoredAndRescannedOnlyWhenTheyChanged) {
    // The folder list starts with the data directory's "databases" folder alone.
    const std::string defaultFolder = app->GetDataDir() + "databases";
    {
        test::TScriptedBinder dialog(editor);
        dialog.WithoutControl = {"DbLocations"};
        dialog
            .Do([&] {
                EXPECT_EQ(Entries(editor.Locations()), (decltype(Entries(dbFolders)){{defaultFolder, false}}));
            })
            .PressOk();
        EXPECT_TRUE(ShowOptions());
        // An OK with the folders unchanged writes no DBFolders section and does not rescan.
        EXPECT_FALSE(app->GetSettings().SectionExists("DBFolders"));
        EXPECT_EQ(rescans, 0);
    }
    test::TScriptedBinder dialog(editor);
    dialog.WithoutControl = {"DbLocations"};
    // The first OK meets an empty list and is refused with one message; the second OK follows
    // after two folders have been added.
    dialog.Do([&] { editor.Locations().Clear(); })
        .PressOk()
        .Do([&] {
            editor.Locations().Add("/data/two");
            editor.Locations().Add("/data/three");
        })
        .PressOk();
    ui.Answers = {1};
    EXPECT_TRUE(ShowOptions());
    ASSERT_EQ(ui.Shown.size(), 1u);
    EXPECT_EQ(ui.Shown[0].Text, "You must specify at least one folder.");
    EXPECT_EQ(dialog.Focused, std::vector<std::string>{"DbLocations"});
    // Folders are stored numbered from 1, followed by their count.
    EXPECT_EQ(StoredFolders(), (std::vector<std::string>{"Folder1=/data/two", "Folder2=/data/three", "Count=2"}));
    EXPECT_EQ(dbFolders.Text(), "/data/two\n/data/three\n");
    EXPECT_EQ(rescans, 1);
}

TEST_F(OptionsTest, FixedFoldersStayAndMakeTheTemplateReadOnly) {
    // The fixed "/policy" folder shows in the dialog but is never written to the settings.
    SetFolders({{"/policy", true}, {"/data/one", false}});
    // The stored template is invalid, yet OK succeeds and keeps it, so a read-only template is not
    // checked.
    app->GetSettings().WriteString("Options", "DbFileNameTemplate", "a*b*.dat");  // nobody may change it here
    test::TScriptedBinder dialog(editor);
    dialog
        .Do([&] {
            EXPECT_EQ(Entries(editor.Locations()), Entries(dbFolders));
            editor.Locations().Add("/data/two");
        })
        .PressOk();
    EXPECT_TRUE(ShowOptions());
    EXPECT_TRUE(dialog.Control("DbFileNameTemplate").ReadOnly);
    // Only the folders that are not fixed are stored, numbered from 1; the fixed folder stays
    // first in the in-memory list.
    EXPECT_EQ(StoredFolders(), (std::vector<std::string>{"Folder1=/data/one", "Folder2=/data/two", "Count=2"}));
    EXPECT_EQ(Entries(dbFolders),
              (decltype(Entries(dbFolders)){{"/policy", true}, {"/data/one", false}, {"/data/two", false}}));
    EXPECT_EQ(StoredTemplate(), "a*b*.dat");
}

TEST_F(OptionsTest, AFailureAfterOkIsShownAndTheStepsDoneStayDone) {
    rescanFailure = "Cannot scan the database folders.";
    test::TScriptedBinder dialog(editor);
    dialog.Do([&] { editor.Locations().Add("/data/three"); }).Type("InactiveTimeOut", "20").PressOk();
    ui.Answers = {1};
    // The wait begun here is expected to be back at a count of 0 once the failed call returns.
    app->BeginWait();
    EXPECT_FALSE(ShowOptions());
    EXPECT_EQ(app->WaitCount(), 0);
    ASSERT_EQ(ui.Shown.size(), 1u);
    EXPECT_EQ(ui.Shown[0].Text, "Cannot scan the database folders.");
    EXPECT_EQ(ui.Shown[0].Flags, 16);
    // The folders and the time-out were saved before the rescan threw, and they stay saved.
    EXPECT_EQ(StoredFolders().back(), "Count=2");  // done before the failure
    EXPECT_EQ(StoredTimeOut(), 1200);
    // After the failure, the editor's field list is emptied and the dialog is released once.
    EXPECT_EQ(editor.Fields().Count(), 0);
    EXPECT_EQ(dialog.Releases, 1);
}

// --- the folder-path dialog

TEST_F(OptionsTest, TheOptionsDialogAddsAFolderThroughTheFolderPathDialog) {
    const std::string added = home.path;
    test::TScriptedBinder folderDialog(folderEditor);
    folderDialog.Type("folder", added).PressOk();
    test::TScriptedBinder dialog(editor);
    dialog
        .Do([&] {
            // An empty folder and an empty caption open the folder-path dialog to add a folder; an
            // empty result adds nothing.
            const std::string path = EditFolderPath(*app, folderEditor, "", "");
            if (!path.empty()) editor.Locations().Add(path);
        })
        .PressOk();
    EXPECT_TRUE(ShowOptions());
    EXPECT_EQ(folderDialog.Caption, "Add folder");
    EXPECT_EQ(folderDialog.Control("folder").Caption, "Folder path");
    EXPECT_TRUE(folderDialog.Control("folder").Required);
    // The folder typed is listed after the default folder, and the change triggers one rescan.
    EXPECT_EQ(dbFolders.Text(), app->GetDataDir() + "databases\n" + added + "\n");
    EXPECT_EQ(rescans, 1);
}

struct FolderPathCase {
    const char* label;
    std::string folder;
    std::string caption;
    std::function<void(test::TScriptedBinder&)> script;
    std::vector<int> answers;  // buttons pressed on the boxes
    std::string expectedCaption;
    std::string result;
    std::vector<std::pair<std::string, int>> boxes;  // text and flags
    bool refocused;
};

TEST_F(OptionsTest, AFolderPathIsRequiredAndAMissingFolderNeedsAYes) {
    const std::string existing = home.path;
    const std::string missing = home.path + "/missing";
    // The question about a missing folder, with its box flags of 36.
    const std::pair<std::string, int> question{"Folder '" + missing + "' does not exist.\r\rDo you want to use it?",
                                               36};
    const FolderPathCase cases[] = {
        {"edit, kept", existing, "", [](auto& d) { d.PressOk(); }, {}, "Folder properties", existing, {}, false},
        {"own caption",
         "",
         "Pick",
         [&](auto& d) { d.Type("folder", existing).PressOk(); },
         {},
         "Pick",
         existing,
         {},
         false},
        {"cancelled", existing, "", [](auto& d) { d.PressCancel(); }, {}, "Folder properties", "", {}, false},
        {"missing, yes",
         "",
         "",
         [&](auto& d) { d.Type("folder", missing).PressOk(); },
         {1},
         "Add folder",
         missing,
         {question},
         false},
        {"missing, no, corrected",
         "",
         "",
         [&](auto& d) { d.Type("folder", missing).PressOk().Type("folder", " " + existing + " ").PressOk(); },
         {2},
         "Add folder",
         existing,
         {question},
         true},
        {"blank",
         "",
         "",
         [](auto& d) { d.Type("folder", "  ").PressOk().PressCancel(); },
         {1},
         "Add folder",
         "",
         {{"Please enter a value for \"Folder path\".", 16}},
         true},
    };
    for (const FolderPathCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TScriptedBinder dialog(folderEditor);
        c.script(dialog);
        ui.Shown.clear();
        ui.Answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(EditFolderPath(*app, folderEditor, c.folder, c.caption), c.result);
        EXPECT_EQ(dialog.Caption, c.expectedCaption);
        // Mode is true exactly when an existing folder was passed in to edit.
        EXPECT_EQ(folderEditor.Mode(), !c.folder.empty());
        std::vector<std::pair<std::string, int>> boxes;
        for (const auto& box : ui.Shown) boxes.emplace_back(box.Text, box.Flags);
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(dialog.Focused, c.refocused ? std::vector<std::string>{"folder"} : std::vector<std::string>{});
    }
}

// --- the inactivity time-out in milliseconds

TEST_F(OptionsTest, ALongTimeOutNeverClosesEarly) {
    test::TScriptedBinder dialog(editor);
    dialog.Type("InactiveTimeOut", "40000").PressOk();
    ASSERT_TRUE(ShowOptions());
    EXPECT_EQ(options.InactiveTimeOut, 2400000);
    // 40000 minutes is 2400000 seconds, or 2400000000 ms, which is more than the int32 maximum of
    // 2147483647, so the result is held in 64 bits.
    EXPECT_EQ(options.IdleTimeOutMs(nullptr), 2400000000LL);
    EXPECT_FALSE(options.IdleTimeOutPassed(nullptr, 1000));
    EXPECT_FALSE(options.IdleTimeOutPassed(nullptr, 2147483648u));  // past the 32-bit signed range
    EXPECT_FALSE(options.IdleTimeOutPassed(nullptr, 2399999999u));
    // The time-out passes at exactly 2400000000 ms elapsed and not 1 ms earlier.
    EXPECT_TRUE(options.IdleTimeOutPassed(nullptr, 2400000000u));

    options.InactiveTimeOut = kMaxInactiveMinutes * 60;  // beyond what 32 bits of milliseconds hold
    // 99999 * 60 * 1000 = 5999940000 ms is more than the uint32 maximum of 4294967295, so no
    // 32-bit elapsed time ever reaches it.
    EXPECT_EQ(options.IdleTimeOutMs(nullptr), 5999940000LL);
    EXPECT_FALSE(options.IdleTimeOutPassed(nullptr, std::numeric_limits<std::uint32_t>::max()));
}

struct OwnTimeOutCase {
    std::int32_t dbOptions;
    std::int32_t dbSeconds;
    std::int32_t optionSeconds;
    std::int64_t expectedMs;
};

TEST_F(OptionsTest, ADatabaseWithATimeOutOfItsOwnUsesIt) {
    const OwnTimeOutCase cases[] = {
        {0, 5, 600, 600000},
        {0, 5, 0, 0},
        {0, 5, -60, 0},                  // a stored negative time-out means never as 0 does
        {optOwnIdleTimeout, 5, 600, 0},  // its own time-out is off: never, whatever the option
        {optOwnIdleTimeout | optIdleTimeoutOn, 1, 600, 3000},
        {optOwnIdleTimeout | optIdleTimeoutOn, 0, 600, 3000},
        {optOwnIdleTimeout | optIdleTimeoutOn, 3000000, 0, 3000000000LL},
    };
    for (const OwnTimeOutCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dbOptions << " " << c.dbSeconds << " " << c.optionSeconds);
        TPwdBase db;
        db.SetOptions(c.dbOptions);
        db.IdleTimeout = c.dbSeconds;
        options.InactiveTimeOut = c.optionSeconds;
        EXPECT_EQ(options.IdleTimeOutMs(&db), c.expectedMs);
        // At the largest elapsed time, the time-out has passed exactly when one is set.
        EXPECT_EQ(options.IdleTimeOutPassed(&db, std::numeric_limits<std::uint32_t>::max()), c.expectedMs != 0);
        if (c.expectedMs != 0) {
            // One millisecond short of the time-out, it must not count as passed.
            EXPECT_FALSE(options.IdleTimeOutPassed(&db, static_cast<std::uint32_t>(c.expectedMs - 1)));
        }
    }
}

}  // namespace
}  // namespace qv
