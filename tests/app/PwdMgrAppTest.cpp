// The controller's life cycle: its data folder and settings file, the database model's hooks,
// the message boxes and the wait cursor, and stopping the tick thread.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "app/PwdMgrDeskApp.h"
#include "app/SysRoutines.h"
#include "database/PwdServices.h"
#include "sync/PwdBaseWebSync.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a missing
// settings file fails the comparison below instead of throwing.
std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- the data folder and the settings file

TEST(PwdMgrAppTest, FirstStartMakesTheAppIdOnceAndLaterStartsKeepIt) {
    test::TempHome home;
    // The expected folder keeps its trailing slash, as GetDataDir returns it, so file names are
    // joined to it by plain concatenation.
    const std::string folder = home.path + "/.local/share/Quorvane/";
    std::string appId;
    {
        // The first controller lives only in this block, so its destruction, and anything it
        // writes then, comes before the second start reads the folder.
        auto app = CreateController<TPwdMgrDeskApp>();
        EXPECT_EQ(app->GetDataDir(), folder);
        // The settings file is checked right after Init, so Init alone must have written the id.
        app->Init();
        appId = app->AppId();
        // 38 is the length of a GUID written in braces: 32 hex digits, four dashes and the two
        // braces.
        ASSERT_EQ(appId.size(), 38u);
        EXPECT_EQ(appId.front(), '{');
        EXPECT_EQ(appId.back(), '}');
        // Exact content: a first start writes only the id under Options, none of the defaults
        // checked next.
        EXPECT_EQ(ReadAll(folder + "settings.ini"), "[Options]\nAppId=" + appId + "\n");
        EXPECT_EQ(app->Options().InactiveTimeOut, 600);
        EXPECT_EQ(app->Options().AutoBackupFolder, folder + "databases/auto-backups");
        // The real sync manager, which hands the id on to the database model.
        const auto& sync = dynamic_cast<const TPwdBaseWebSync&>(app->Sync());
        EXPECT_EQ(sync.AppId(), appId);
        EXPECT_EQ(sync.AppName(), "Quorvane");
        EXPECT_EQ(PwdAppId, appId);
    }
    // A second start on the same folder must read the saved id back rather than make a new one.
    auto again = CreateController<TPwdMgrDeskApp>();
    again->Init();
    EXPECT_EQ(again->AppId(), appId);
}

TEST(PwdMgrAppTest, DataFoldersFollowTheXdgVariablesAndIgnoreRelativeOnes) {
    test::TempHome home;
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    ::setenv("XDG_CONFIG_HOME", (home.path + "/conf").c_str(), 1);
    auto desk = CreateController<TPwdMgrDeskApp>();
    // XDG_DATA_HOME is "relative/data", not an absolute path, so the desk controller falls back to
    // .local/share under the home folder.
    EXPECT_EQ(desk->GetDataDir(), home.path + "/.local/share/Quorvane/");
    desk.reset();
    auto plain = CreateController<TPwdMgrApp>();
    // The plain controller keeps its data under XDG_CONFIG_HOME instead, which here is absolute
    // and is used as given.
    EXPECT_EQ(plain->GetDataDir(), home.path + "/conf/Quorvane/");
    plain->Init();
    // Init writes settings.ini into that folder; access with F_OK returns 0 when the file exists.
    EXPECT_EQ(::access((home.path + "/conf/Quorvane/settings.ini").c_str(), F_OK), 0);
}

// Returns the permission bits, set-id and sticky bits included, or -1 when stat fails, so a
// missing folder never matches an expected mode.
int FolderMode(const std::string& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

TEST(PwdMgrAppTest, TheDataFolderIsPrivate) {
    test::TempHome home;
    // With umask 022 a folder made with default rights would come out 0755, so expecting 0700
    // shows the mode is chosen by the controller, not left to the umask; the old umask is kept to
    // put back after Init.
    const mode_t umask = ::umask(022);
    auto app = CreateController<TPwdMgrDeskApp>();
    app->Init();
    ::umask(umask);
    EXPECT_EQ(FolderMode(home.path + "/.local/share/Quorvane"), 0700);
    // The .local folder made on the way is held to 0700 as well.
    EXPECT_EQ(FolderMode(home.path + "/.local"), 0700);
}

TEST(PwdMgrAppTest, AnUncreatableDataFolderStopsInit) {
    test::TempHome home;
    // A plain file stands where XDG_DATA_HOME points, so the Quorvane folder below it cannot be
    // made.
    std::ofstream(home.path + "/file") << "in the way";
    ::setenv("XDG_DATA_HOME", (home.path + "/file").c_str(), 1);
    auto app = CreateController<TPwdMgrDeskApp>();
    try {
        app->Init();
        // Reached only if Init returned normally, which is the failure under test.
        FAIL() << "Init went through";
    } catch (const Exception& e) {
        // The message joins the folder name and the system's error text with a carriage return;
        // ENOTDIR reads "Not a directory".
        EXPECT_EQ(std::string(e.what()), "Cannot create folder: " + home.path + "/file/Quorvane/\rNot a directory");
    }
}

// A settings file that cannot be read (left root-owned by a run under sudo, or a folder of that
// name) stops the build; the half-built controller must come apart without touching the parts
// it never made.
TEST(PwdMgrAppTest, AnUnreadableSettingsFileStopsTheBuildCleanly) {
    test::TempHome home;
    // A folder named settings.ini makes reading the settings fail while the controller is being
    // built, before any Init.
    std::filesystem::create_directories(home.path + "/.local/share/Quorvane/settings.ini");
    EXPECT_THROW(CreateController<TPwdMgrDeskApp>(), EStreamError);
    // After the throw no global controller is left registered and both model hooks are empty.
    EXPECT_EQ(GlobalApp(), nullptr);
    EXPECT_FALSE(PwdLogHook);
    EXPECT_FALSE(PwdMessageHook);
}

TEST(PwdMgrAppTest, ABuildThatFailsAtAnyPartIsTakenApartCleanly) {
    test::TempHome home;
    // failAt counts up from 0; each round throws at one part later, until a round passes every
    // part without throwing.
    for (int failAt = 0;; ++failAt) {
        SCOPED_TRACE(failAt);
        TAppSeams seams;
        bool failed = false;
        // BeforePart is called with each part's index as the build reaches it; only the chosen
        // index throws.
        seams.BeforePart = [&](int part) {
            if (part != failAt) return;
            failed = true;
            throw std::runtime_error("no room");
        };
        std::unique_ptr<TPwdMgrApp> app;
        try {
            app = CreateController<TPwdMgrApp>(std::move(seams));
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no room");
        }
        // No part matched failAt, so the whole build ran; the controller must then also Init.
        if (!failed) {
            ASSERT_NE(app, nullptr);
            app->Init();
            // Rounds 0 to 5 must all have failed before a build passes, so a seam hook that is
            // never called cannot end the loop at once.
            ASSERT_GT(failAt, 5);
            break;
        }
        // A failed build hands out no controller and leaves neither a global controller nor a
        // message hook behind.
        EXPECT_EQ(app, nullptr);
        EXPECT_EQ(GlobalApp(), nullptr);
        EXPECT_FALSE(PwdMessageHook);
    }
}

// Each program writes the settings file from its own memory; neither may drop the other's keys.
TEST(PwdMgrAppTest, TwoProgramsOfOneUserKeepEachOthersSettings) {
    test::TempHome home;
    // first is fully set up; second is built while first lives and reads the same settings file.
    auto first = CreateController<TPwdMgrDeskApp>();
    first->Init();
    auto second = CreateController<TPwdMgrDeskApp>();
    TDbLocations& locations = first->DatabaseList().Locations();
    locations.Clear();
    locations.Add(home.path + "/dbs");
    locations.Save();
    // The window places go through the same settings object.
    second->GetSettings().WriteInteger("MainForm", "Left", 10);
    // second is destroyed before first, so the last one to go is the one that never saw the
    // MainForm key.
    second.reset();
    first.reset();

    auto later = CreateController<TPwdMgrDeskApp>();
    later->DatabaseList().Locations().Load();
    EXPECT_EQ(later->DatabaseList().Locations().Text(), home.path + "/dbs\n");
    EXPECT_EQ(later->GetSettings().ReadInteger("MainForm", "Left", 0), 10);
    // The id written by first's Init is still there after both programs wrote.
    EXPECT_EQ(later->GetSettings().ReadString("Options", "AppId", "").size(), 38u);
}

// --- messages

struct BoxCase {
    // Flags passed to MessageBox; the cases bear out that the low four bits pick the buttons and
    // the bits from 16 up pick the title.
    int flags;
    // Expected title; an empty text means the box has none.
    const char* title;
    // Expected captions of the three buttons; an empty one means the box has no such button.
    const char* buttons[3];
    int results[4];  // for pressing nothing (0), button 1, 2 and 3
};

TEST(PwdMgrAppTest, MessageFlagsChooseTitleButtonsAndResults) {
    test::TempHome home;
    auto app = CreateController<TPwdMgrApp>();
    test::TScriptedUi ui(*app);
    // Worked from the table: 53 is 0x35, title index 3 Warning and button set 5 Retry and Cancel;
    // 291 is 0x123, whose 0x100 bit changes neither title nor buttons.
    const BoxCase cases[] = {
        {16, "Error", {"OK", "", ""}, {2, 1, 2, 2}},
        {64, "Information", {"OK", "", ""}, {2, 1, 2, 2}},
        {65, "Information", {"OK", "Cancel", ""}, {2, 1, 2, 2}},
        {2, "", {"Abort", "Retry", "Ignore"}, {2, 3, 4, 5}},
        {35, "Confirmation", {"Yes", "No", "Cancel"}, {2, 6, 7, 2}},
        {36, "Confirmation", {"Yes", "No", ""}, {2, 6, 7, 2}},
        {53, "Warning", {"Retry", "Cancel", ""}, {2, 4, 2, 2}},
        {291, "Confirmation", {"Yes", "No", "Cancel"}, {2, 6, 7, 2}},
        {7, "", {"OK", "", ""}, {2, 1, 2, 2}},    // a set above 5 is OK
        {80, "", {"OK", "", ""}, {2, 1, 2, 2}},   // a title index above 4 is none
        {6 | 0x30, "Warning", {"OK", "", ""}, {2, 1, 2, 2}},
    };
    for (const BoxCase& c : cases) {
        // pressed 0 stands for closing the box with no button, which every case answers with 2,
        // the same as Cancel.
        for (int pressed = 0; pressed <= 3; ++pressed) {
            SCOPED_TRACE(testing::Message() << "flags " << c.flags << " pressed " << pressed);
            ui.Answers = {pressed};
            EXPECT_EQ(app->MessageBox("text", c.flags), c.results[pressed]);
            ASSERT_EQ(ui.Shown.size(), 1u);
            EXPECT_EQ(ui.Shown[0].Title, c.title);
            EXPECT_EQ(ui.Shown[0].Text, "text");
            for (int b = 0; b < 3; ++b) EXPECT_EQ(ui.Shown[0].Buttons[b], c.buttons[b]);
            EXPECT_EQ(ui.Shown[0].Flags, c.flags);  // the default-button bits go on unchanged
            // Cleared so each round checks exactly one box.
            ui.Shown.clear();
        }
    }
    ui.Answers = {7};  // a button number the box does not have
    // An answer beyond the box's three buttons gives 2, as pressing nothing does.
    EXPECT_EQ(app->MessageBox("text", 35), 2);

    ui.Answers = {3};
    // A custom box returns the pressed button's own number rather than a mapped result, and shows
    // the given title and captions.
    EXPECT_EQ(app->CustomMessageBox("Restore", "Which?", "One", "Two", "Three", 32), 3);
    EXPECT_EQ(ui.Shown.back().Title, "Restore");
    EXPECT_EQ(ui.Shown.back().Buttons[2], "Three");

    // While an idle close shuts the dialogs, every box answers at once and nothing is shown.
    ui.Shown.clear();
    app->SetClosingDialogs(true);
    EXPECT_EQ(app->MessageBox("text", 36), 2);
    EXPECT_EQ(app->CustomMessageBox("t", "text", "a", "b", "c", 32), 0);
    EXPECT_TRUE(ui.Shown.empty());
}

TEST(PwdMgrAppTest, WaitCursorPairsUpAndShowExceptionEndsEveryWait) {
    test::TempHome home;
    auto app = CreateController<TPwdMgrApp>();
    test::TScriptedUi ui(*app);
    // Only the first of nested BeginWait calls reaches the UI.
    app->BeginWait();
    app->BeginWait();
    EXPECT_EQ(ui.BeginWaits, 1);
    app->EndWait();
    // The inner EndWait only lowers the count; the cursor stays.
    EXPECT_EQ(ui.EndWaits, 0);
    app->EndWait();
    EXPECT_EQ(ui.EndWaits, 1);
    app->EndWait();  // unbalanced: the count stays at 0, the cursor is reset again
    EXPECT_EQ(app->WaitCount(), 0);
    EXPECT_EQ(ui.EndWaits, 2);

    // Three open waits, to show that ShowException ends all of them with a single UI call:
    // EndWaits goes from 2 to 3.
    for (int i = 0; i < 3; ++i) app->BeginWait();
    ui.Answers = {1};
    try {
        // Thrown and caught here so that ShowException runs inside a handler, where the exception
        // in flight supplies the text X.
        throw Exception("X");
    } catch (...) {
        app->ShowException("Unable to verify user or group: ");
    }
    EXPECT_EQ(app->WaitCount(), 0);
    EXPECT_EQ(ui.EndWaits, 3);
    ASSERT_EQ(ui.Shown.size(), 1u);
    // The prefix, a line break, then the exception's message.
    EXPECT_EQ(ui.Shown[0].Text, "Unable to verify user or group: \nX");
    EXPECT_EQ(ui.Shown[0].Title, "Error");
}

TEST(PwdMgrAppTest, AWaitScopeEndsItsOwnWaitOnceHoweverItEnds) {
    test::TempHome home;
    auto app = CreateController<TPwdMgrApp>();
    test::TScriptedUi ui(*app);
    app->BeginWait();  // an outer wait that no scope may end
    {
        // The scope begins one wait of its own when built, on top of the outer one.
        TWaitScope wait(*app);
        EXPECT_EQ(app->WaitCount(), 2);
        // End ends the scope's own wait only; the outer wait must survive.
        wait.End();
        wait.End();
        EXPECT_EQ(app->WaitCount(), 1) << "a second End ends nothing more";
        wait.Begin();
        wait.Begin();
        EXPECT_EQ(app->WaitCount(), 2) << "a second Begin begins nothing more";
    }
    EXPECT_EQ(app->WaitCount(), 1);

    // The scope ends its wait in its destructor as the exception unwinds past it.
    EXPECT_THROW(
        {
            const TWaitScope wait(*app);
            throw Exception("X");
        },
        Exception);
    EXPECT_EQ(app->WaitCount(), 1) << "an exception passing ends the scope's wait";

    // After ShowException ended every wait, a released scope leaves a wait begun since alone.
    {
        TWaitScope wait(*app);
        // ResetWait drops the count to 0, ending the scope's wait along with the outer one.
        app->ResetWait();
        // Release makes the scope forget its wait, so its destructor does not end the wait begun
        // on the next line.
        wait.Release();
        app->BeginWait();
    }
    EXPECT_EQ(app->WaitCount(), 1);
    app->EndWait();
    // Every wait that reached the UI was also ended there.
    EXPECT_EQ(ui.BeginWaits, ui.EndWaits);
}

TEST(PwdMgrAppTest, TheDatabaseModelsHooksReachTheControllerAndGoWithIt) {
    test::TempHome home;
    std::vector<std::string> lines;
    // The previous sink is kept and put back below, so later tests log as before.
    TLogSink previous = SetLogSink([&](int level, const std::string& text) {
        lines.push_back(std::to_string(level) + " " + text);
    });
    {
        auto app = CreateController<TPwdMgrApp>();
        test::TScriptedUi ui(*app);
        // Building the controller registers it as the global one.
        EXPECT_EQ(GlobalApp(), app.get());
        ui.Answers = {2};
        // Flags 48 give the Warning title, and the scripted answer 2 comes back unchanged through
        // the hook.
        EXPECT_EQ(ShowMessageHook("Error while reading the file archive part of the database 'a.dat'.", 48), 2);
        EXPECT_EQ(ui.Shown.at(0).Title, "Warning");
        // Reaches the sink as level 4 with the "PwdBase: " prefix, as the last check shows.
        PwdLog("opened");
    }
    // After the controller: no controller, no hooks; a message of the model is answered OK
    // without reaching the freed controller.
    EXPECT_EQ(GlobalApp(), nullptr);
    // With no controller the hook answers 1 at once.
    EXPECT_EQ(ShowMessageHook("late", 16), 1);
    // Reaches no sink: the single expected line below shows nothing was logged after the
    // controller went.
    PwdLog("after");
    SetLogSink(std::move(previous));
    EXPECT_EQ(lines, (std::vector<std::string>{"4 PwdBase: opened"}));
}

TEST(PwdMgrAppTest, OpenUrlGoesToTheEventOrElseToTheDesktopsOpener) {
    test::TempHome home;
    auto app = CreateController<TPwdMgrApp>();
    std::vector<std::vector<std::string>> launched;
    // The fake launcher records argv and reports 0; the real one is restored before the checks, so
    // the lambda holding references to locals is not left installed.
    TProcessLauncher previous = SetProcessLauncher([&](const std::vector<std::string>& argv) {
        launched.push_back(argv);
        return 0;
    });
    // With no OnOpenURL the URL goes to xdg-open as one whole argument, its query and ampersand
    // intact.
    app->OpenURL("https://accounts.example.org/auth?x=1&y=2");
    std::vector<std::string> opened;
    // Once OnOpenURL is set it gets the URL, and nothing is launched.
    app->OnOpenURL = [&](const std::string& url) { opened.push_back(url); };
    app->OpenURL("https://example.org/");
    SetProcessLauncher(std::move(previous));
    EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{
                            {"xdg-open", "https://accounts.example.org/auth?x=1&y=2"}}));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/"});
}

// --- the tick thread

TEST(PwdMgrAppTest, DestroyingTheControllerServesAWaitingTick) {
    test::TempHome home;
    // Twenty rounds vary how far the first tick gets before destruction: 0 to 3 ms of sleep, and
    // every odd round pumps the queue for 50 ms first.
    for (int round = 0; round < 20; ++round) {
        auto app = CreateController<TPwdMgrApp>();
        app->Init();
        // The first tick hands itself to this thread at once and waits; nobody pumps.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        // Pumping serves ticks on this thread; even rounds leave a tick waiting unserved, which
        // destruction must handle without hanging.
        if (round % 2 == 1) static_cast<TQueueDispatcher&>(app->Dispatcher()).PumpFor(std::chrono::milliseconds(50));
        const auto start = std::chrono::steady_clock::now();
        // A destructor that waited on the tick thread while that thread waited on this one would
        // never return here.
        app.reset();
        // The time each destruction took goes into the test report; the same key is written every
        // round, so the last round's value is what remains.
        RecordProperty("lastDestructionMicroseconds",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
    }
}

// --- the cloud services' configuration

TEST(PwdMgrAppTest, CloudEndpointsComeFromTheCloudSectionWithTheRealServicesAsDefaults) {
    test::TempHome home;
    auto app = CreateController<TPwdMgrDeskApp>();
    app->Init();
    // Read after Init with no Cloud section, so every value is a default.
    TCloudEndpoints endpoints = app->CloudEndpoints();
    EXPECT_EQ(endpoints.Dropbox.OAuthUrl, "https://www.dropbox.com/oauth2");
    EXPECT_EQ(endpoints.Dropbox.TokenUrl, "https://api.dropboxapi.com/oauth2");
    EXPECT_EQ(endpoints.Dropbox.ContentUrl, "https://content.dropboxapi.com");
    EXPECT_EQ(endpoints.Google.ApiUrl, "https://www.googleapis.com");
    // Client ids and secrets have no default and stay empty until set.
    EXPECT_EQ(endpoints.Dropbox.ClientId, "");
    EXPECT_EQ(endpoints.Google.ClientSecret, "");
    EXPECT_EQ(endpoints.RedirectPort, "44532");
    EXPECT_EQ(endpoints.CABundle, "");

    TIniFile& ini = app->GetSettings();
    ini.WriteString("Cloud", "DropboxClientId", "abc123");
    ini.WriteString("Cloud", "DropboxClientSecret", "s3cret");
    // A trailing slash is cut on reading: this value comes back without it.
    ini.WriteString("Cloud", "DropboxApiUrl", "http://127.0.0.1:8080/api/");
    ini.WriteString("Cloud", "GoogleOAuthUrl", "http://127.0.0.1:8081");
    ini.WriteString("Cloud", "GoogleTokenUrl", "");  // empty keeps the default
    ini.WriteString("Cloud", "CABundle", "/etc/ssl/test-ca.pem");
    // "0" is kept as text, not replaced by the default port.
    ini.WriteString("Cloud", "RedirectPort", "0");
    // Read again: the endpoints come from the settings at each call, not from a copy taken at
    // Init.
    endpoints = app->CloudEndpoints();
    EXPECT_EQ(endpoints.Dropbox.ClientId, "abc123");
    EXPECT_EQ(endpoints.Dropbox.ClientSecret, "s3cret");
    EXPECT_EQ(endpoints.Dropbox.ApiUrl, "http://127.0.0.1:8080/api");
    // Keys not written keep their defaults beside the ones that were.
    EXPECT_EQ(endpoints.Dropbox.OAuthUrl, "https://www.dropbox.com/oauth2");
    EXPECT_EQ(endpoints.Google.OAuthUrl, "http://127.0.0.1:8081");
    EXPECT_EQ(endpoints.Google.TokenUrl, "https://oauth2.googleapis.com");
    // Only the Dropbox client id was set; Google's reads its own key.
    EXPECT_EQ(endpoints.Google.ClientId, "");
    EXPECT_EQ(endpoints.CABundle, "/etc/ssl/test-ca.pem");
    EXPECT_EQ(endpoints.RedirectPort, "0");
    // ClientIdKey names the settings key the Dropbox id was read from.
    EXPECT_EQ(endpoints.Dropbox.ClientIdKey(), "DropboxClientId");
}

}  // namespace
}  // namespace qv
