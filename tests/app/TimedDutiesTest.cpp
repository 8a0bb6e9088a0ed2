// The controller's timed duties and its side of cloud sync: the clipboard cleared after its
// time-out, idle databases marked and closed through the deferred-call queue, automatic syncs,
// the merge and sync hooks, the browser question and the cloud wizard's list and download; last,
// the controller joined to the real sync manager over a fake Dropbox.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/PwdMgrApp.h"
#include "base/DateTime.h"
#include "base/Dispatcher.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "sync/PwdBaseWebSync.h"
#include "sync/WebDrive.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataView.h"
#include "tests/support/FakeSync.h"
#include "tests/support/Gate.h"
#include "tests/support/Raises.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/SyncFixtures.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::kDbPassword;
using test::WriteDatabase;
// Milliseconds in a minute, the unit of the fake clock's Advance.
constexpr std::uint64_t kMinute = 60 * 1000;

/// A controller that counts its automatic backups.
class TTestApp : public TPwdMgrApp {
public:
    // Counts each automatic backup, then still makes it, so the save and the backup file behave as
    // usual.
    void AutoBackup(TPwdBase& db) override {
        ++backups;
        TPwdMgrApp::AutoBackup(db);
    }
    int backups = 0;

protected:
    // CreateController must reach the inherited protected constructor, hence the friend
    // declaration.
    template <class T>
    friend std::unique_ptr<T> CreateController(TAppSeams seams);
    using TPwdMgrApp::TPwdMgrApp;
};

/// The fake clock is in place before the controller starts counting idle time.
struct TFakeClockFirst {
    // Base classes are built in the order they are listed, so this clock is installed before
    // TControllerHarness makes the controller, and it is removed after the controller is gone.
    test::ScopedFakeClock clock;
};

class TimedDutiesTest : public ::testing::Test,
                        protected TFakeClockFirst,
                        protected test::TControllerHarness<TTestApp> {
protected:
    // PwdSaveStepHook is global; a hook left throwing would break every later save in the run.
    ~TimedDutiesTest() override { PwdSaveStepHook = nullptr; }

    // Makes the database file, queues its password for the prompt and opens it. A failed open is
    // reported, but the reference is still returned.
    TPwdBase& MakeOpen(const std::string& fileName, const std::string& name,
                       const std::function<void(TPwdBase&)>& setup = nullptr) {
        TPwdBase& db = Make(fileName, name, setup);
        ui->Passwords.push_back(kDbPassword);
        EXPECT_TRUE(app->OpenDatabase(db));
        return db;
    }
    // The tick thread does not run by itself here; each Tick is one pass of the timed duties on
    // the test's thread.
    void Tick() { app->TickThread().Tick(); }
    /// Idle time passes, then one tick.
    void IdleTick(std::uint64_t milliseconds) {
        // Only the fake clock moves, with no call that counts as activity, so the whole time is
        // idle.
        clock.clock.Advance(milliseconds);
        Tick();
    }
};

// ---------------------------------------------------------------------------------------------
// The clipboard

TEST_F(TimedDutiesTest, ACopiedSecretLeavesTheClipboardAfterItsTimeOutOnlyWhenStillThere) {
    // The copied secret has a 60 s time-out: 59999 ms leave it in place and the next millisecond
    // clears it. "replaced by a longer text" starts with the secret, so only an exact match with
    // what was copied may be cleared. In every case the copy is forgotten at the time-out.
    struct TCase {
        const char* name;
        const char* replacedBy;  // nullptr: the user copied nothing else
        const char* clipboardAfter;
    };
    const TCase cases[] = {
        {"still there", nullptr, ""},
        {"replaced", "my own text", "my own text"},
        {"replaced by a longer text", "s3cret and more", "s3cret and more"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        app->CopyToClipboard(SecureString("s3cret"));
        EXPECT_EQ(ui->Clipboard.View(), "s3cret");
        EXPECT_TRUE(app->HasCopiedText());
        if (c.replacedBy != nullptr) ui->Clipboard = SecureString(c.replacedBy);
        IdleTick(59999);
        EXPECT_TRUE(app->HasCopiedText());
        EXPECT_NE(ui->Clipboard.View(), "");
        IdleTick(1);
        EXPECT_EQ(ui->Clipboard.View(), c.clipboardAfter);
        EXPECT_FALSE(app->HasCopiedText()) << "forgotten either way";
        // Nothing is cleared a second time.
        ui->Clipboard = SecureString("later");
        // Once the copy is forgotten, no later tick touches the clipboard, even two minutes on.
        IdleTick(120000);
        EXPECT_EQ(ui->Clipboard.View(), "later");
    }
}

// RandomBytes is a seam: it fills the salt buffer with a fixed pattern, and once randomFails is
// set it throws, so the copy fails before the clipboard is touched.
TEST(TimedDutiesCopyTest, ACopyWhoseSaltCannotBeDrawnPutsNothingOnTheClipboard) {
    RegisterStandardCiphers();
    test::ScopedFakeClock clock;
    test::TempHome home;
    bool randomFails = false;
    test::FakeDataView* view = nullptr;
    test::TFakeSync* sync = nullptr;
    TAppSeams seams;
    seams.MakeDataView = test::FakeDataView::Maker(&view);
    seams.MakeSync = test::TFakeSync::Maker(&sync);
    seams.RandomBytes = [&](std::uint8_t* buffer, std::size_t count) {
        if (randomFails) throw Exception("no random bytes");
        for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7 + 1);
    };
    auto app = CreateController<TPwdMgrApp>(std::move(seams));
    test::TScriptedUi ui(*app);

    app->CopyToClipboard(SecureString("first secret"));
    // These 1000 ms plus the 59000 ms below make exactly 60 s since the first copy, so
    // CheckClipboard clears the first secret despite the failed second copy.
    clock.clock.Advance(1000);
    randomFails = true;
    EXPECT_THROW(app->CopyToClipboard(SecureString("second secret")), Exception);
    EXPECT_EQ(ui.Clipboard.View(), "first secret") << "the failed copy reached the clipboard";
    // The first secret is still remembered, and leaves on its own time.
    EXPECT_TRUE(app->HasCopiedText());
    clock.clock.Advance(59000);
    app->CheckClipboard();
    EXPECT_EQ(ui.Clipboard.View(), "");
    EXPECT_FALSE(app->HasCopiedText());

    // With nothing remembered, a failing copy leaves the user's own text alone and still remembers
    // nothing.
    ui.Clipboard = SecureString("my own text");
    EXPECT_THROW(app->CopyToClipboard(SecureString("third secret")), Exception);
    EXPECT_EQ(ui.Clipboard.View(), "my own text");
    EXPECT_FALSE(app->HasCopiedText());
}

// SetClipboardText leaves no timed copy, so ten idle minutes leave the value in place.
TEST_F(TimedDutiesTest, AValueCopiedForGoodIsNeverCleared) {
    app->SetClipboardText(SecureString("user name"));
    EXPECT_FALSE(app->HasCopiedText());
    IdleTick(10 * kMinute);
    EXPECT_EQ(ui->Clipboard.View(), "user name");
}

// ---------------------------------------------------------------------------------------------
// Idle databases

TEST_F(TimedDutiesTest, IdleDatabasesCloseAfterTheirTimeOut) {
    // Traced: "its own, 1 s" is raised to at least 3 s, so at 2999 ms the database is open and at
    // 3000 ms it is marked. "its own disabled" sets optOwnIdleTimeout without optIdleTimeoutOn, so
    // the database's own setting replaces the 600 s option and turns the time-out off. 40,000
    // minutes is 2,400,000,000 ms, above the int32 range, and 99,999 minutes is 5,999,940,000 ms,
    // above the uint32 range; both still close exactly on time.
    struct TCase {
        const char* name;
        std::int32_t optionSeconds;
        std::uint8_t ownOptions;  // 0: no time-out of its own
        std::int32_t ownSeconds;
        std::uint64_t quietBefore;  // idle time at which it is still open
        std::uint64_t closedAfter;  // idle time at which it is marked (0: never)
    };
    constexpr std::uint8_t kOwnOn = optOwnIdleTimeout | optIdleTimeoutOn;
    const TCase cases[] = {
        {"the option, 600 s", 600, 0, 0, 599999, 600000},
        {"its own, 1 s, at least 3 s", 600, kOwnOn, 1, 2999, 3000},
        {"its own, 120 s, before the option", 600, kOwnOn, 120, 119999, 120000},
        {"its own disabled", 600, optOwnIdleTimeout, 5, 24 * 60 * kMinute, 0},
        {"the option off", 0, 0, 0, 24 * 60 * kMinute, 0},
        {"40,000 minutes", 40000 * 60, 0, 0, 24 * 60 * kMinute, 40000 * kMinute},
        {"99,999 minutes", 99999 * 60, 0, 0, 40000 * kMinute, 99999 * kMinute},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        app->Options().InactiveTimeOut = c.optionSeconds;
        TPwdBase& db = MakeOpen("vqbase1.dat", "A", [&](TPwdBase& base) {
            base.SetOptions(c.ownOptions);
            base.IdleTimeout = c.ownSeconds;
        });
        // Idle time counts from here, so the previous case's ticks do not count.
        app->ResetInactivity();
        IdleTick(c.quietBefore);
        EXPECT_TRUE(db.IsOpen());
        EXPECT_FALSE(db.MarkedForClose);
        if (c.closedAfter != 0) {
            // Only the remaining time passes, for example 600000 − 599999 = 1 ms in the first
            // case, so the mark comes exactly at the time-out.
            IdleTick(c.closedAfter - c.quietBefore);
            EXPECT_TRUE(db.MarkedForClose) << "marked by the first tick past the time-out";
            EXPECT_TRUE(db.IsOpen());
            // The close follows on the next tick and leaves neither the mark nor a pending close
            // behind.
            Tick();
            EXPECT_FALSE(db.IsOpen()) << "closed by the tick after";
            EXPECT_FALSE(db.MarkedForClose);
            EXPECT_FALSE(app->ClosePending());
        } else {
            // For cases that never close, the database is still open after 99,999 more minutes and
            // another tick, and it is closed by hand for the next case.
            IdleTick(99999 * kMinute);
            Tick();
            EXPECT_TRUE(db.IsOpen());
            app->CloseDatabase(db);
        }
        // The file is removed and the list rescanned, so the next case makes vqbase1.dat afresh
        // with its own options.
        std::filesystem::remove(File("vqbase1.dat"));
        app->Refresh(rfScan);
    }
}

// At 600000 ms both databases are marked on the same tick, but only the one shown as current has
// its dialogs asked to close. While the UI lock is held, further ticks close nothing and do not
// ask again; the first tick after UnlockUi closes both.
TEST_F(TimedDutiesTest, AnIdleCloseWaitsForTheUiLockAndClosesTheDialogsOfTheCurrentDatabase) {
    TPwdBase& current = MakeOpen("vqbase1.dat", "Current");
    TPwdBase& other = MakeOpen("vqbase2.dat", "Other");
    view->Show(&current, &current, nullptr, 0);
    int closeDialogs = 0;
    app->OnCloseModalForms = [&] { ++closeDialogs; };
    app->LockUi();  // a dialog is open
    IdleTick(600000);
    EXPECT_TRUE(current.MarkedForClose);
    EXPECT_TRUE(other.MarkedForClose);
    EXPECT_EQ(closeDialogs, 1) << "only the current database's dialogs";
    EXPECT_TRUE(app->ClosingDialogs());
    // While the dialogs close, their questions answer Cancel at once.
    EXPECT_EQ(app->MessageBox("Save?", mbYesNoCancel), idCancel);
    for (int i = 0; i < 3; ++i) IdleTick(1000);
    EXPECT_TRUE(current.IsOpen());
    EXPECT_TRUE(other.IsOpen());
    EXPECT_EQ(closeDialogs, 1) << "asked once";

    app->UnlockUi();
    Tick();
    EXPECT_FALSE(current.IsOpen());
    EXPECT_FALSE(other.IsOpen());
    EXPECT_FALSE(app->ClosingDialogs());
}

// On the idle close, the modified private database is saved with one automatic backup, while the
// modified shared one is closed unsaved. Reading the files again gives "kept" and an empty
// description, and no box was shown.
TEST_F(TimedDutiesTest, AModifiedPrivateDatabaseIsSavedWithABackupAndASharedOneClosed) {
    TPwdBase& priv = MakeOpen("vqbase1.dat", "Private");
    TPwdBase& shared = MakeOpen("vqbase2.dat", "Shared", [](TPwdBase& db) { db.SetShared(true); });
    priv.SetDescription("kept");
    priv.SetModified(true);
    shared.SetDescription("not saved here");
    shared.SetModified(true);
    IdleTick(600000);
    Tick();
    EXPECT_FALSE(priv.IsOpen());
    EXPECT_FALSE(shared.IsOpen());
    EXPECT_EQ(app->backups, 1);
    TPwdBase reread;
    reread.SetFileName(File("vqbase1.dat"));
    reread.OpenWithPassword(kDbPassword);
    EXPECT_EQ(reread.Description(), "kept");
    TPwdBase rereadShared;
    rereadShared.SetFileName(File("vqbase2.dat"));
    rereadShared.OpenWithPassword(kDbPassword);
    EXPECT_EQ(rereadShared.Description(), "");
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(TimedDutiesTest, AnIdleCloseWhoseSaveFailsAsksTheSaveQuestion) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "A");
    db.SetDescription("changed");
    db.SetModified(true);
    // The save's Write step throws, so the idle close's save fails with "disk full".
    PwdSaveStepHook = [](TPwdSaveStep step) {
        if (step == TPwdSaveStep::Write) throw Exception("disk full");
    };
    ui->Answers = {1, 3};  // OK on the error, Cancel on the save question
    // Two boxes follow: the error, then the save question, whose Cancel keeps the database open
    // and modified.
    IdleTick(600000);
    Tick();
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_NE(ui->Shown[0].Text.find("disk full"), std::string::npos);
    EXPECT_NE(ui->Shown[1].Text.find("has been modified"), std::string::npos);
    EXPECT_TRUE(db.IsOpen());
    EXPECT_TRUE(db.Modified());
    // The answer was activity: no question again before the time-out has passed once more.
    IdleTick(599000);
    Tick();
    EXPECT_FALSE(db.MarkedForClose);
    EXPECT_FALSE(app->ClosePending());
    EXPECT_EQ(ui->Shown.size(), 2u);
    ui->Answers = {1, 2};  // OK on the error, No: closed without saving
    // 599000 + 1000 ms reach the 600 s time-out again, counted from the answers; this time No
    // closes the database without saving.
    IdleTick(1000);
    Tick();
    EXPECT_FALSE(db.IsOpen());
}

TEST_F(TimedDutiesTest, WhileABoxOfTheIdleCloseWaitsTheTicksGoOnAndNoSecondCloseStarts) {
    // The desktop program's queue: a posted call runs when the event loop next turns, which a
    // box's own loop does too.
    bool posted = false;
    // Each post sets the flag, and turnEventLoop runs the queue until a run posts nothing more.
    app->OnQueuePosted = [&] { posted = true; };
    const auto turnEventLoop = [&] {
        while (posted) {
            posted = false;
            app->ProcessQueue();
        }
    };
    // First uses the 600 s option, while the other two have their own 1200 s time-out, so at 600 s
    // only First is marked.
    TPwdBase& first = MakeOpen("vqbase1.dat", "First");
    TPwdBase& later = MakeOpen("vqbase2.dat", "Later", [](TPwdBase& db) {
        db.SetOptions(optOwnIdleTimeout | optIdleTimeoutOn);
        db.IdleTimeout = 1200;
    });
    TPwdBase& modifiedLater = MakeOpen("vqbase3.dat", "Modified later", [](TPwdBase& db) {
        db.SetOptions(optOwnIdleTimeout | optIdleTimeoutOn);
        db.IdleTimeout = 1200;
    });
    view->Show(&later, &later, nullptr, 0);
    int closeDialogs = 0;
    app->OnCloseModalForms = [&] { ++closeDialogs; };
    // A backup folder below a file cannot be made: the idle close's save shows an error first.
    app->Options().AutoBackupFolder = File("vqbase1.dat") + "/backups";
    first.SetDescription("kept");
    first.SetModified(true);
    modifiedLater.SetDescription("kept too");
    modifiedLater.SetModified(true);
    // Idle time counts from here, after the setup.
    app->ResetInactivity();

    IdleTick(600000);
    EXPECT_TRUE(first.MarkedForClose);
    app->CopyToClipboard(SecureString("s3cret"));
    // The tick only queues the close; its box appears when the queue runs.
    Tick();
    EXPECT_TRUE(posted) << "the close is queued";
    EXPECT_TRUE(ui->Shown.empty()) << "the tick itself never waits on a box";

    bool inBox = false;
    // The callback runs while a box is open, that is, inside the running close. inBox keeps it to
    // the first box, so a second close would show only in the count of boxes.
    ui->OnShown = [&](const test::TScriptedUi::TBox& box) {
        if (inBox) return;  // a second close would ask again: the count of boxes tells
        inBox = true;
        EXPECT_NE(box.Text.find("Error during backup operation."), std::string::npos);
        EXPECT_TRUE(first.IsOpen());
        // The user is away: a minute passes, and twenty more.
        IdleTick(60000);
        // The secret was copied 60 s before this, so the tick clears it although a box is open.
        turnEventLoop();
        EXPECT_EQ(ui->Clipboard.View(), "") << "the copied secret leaves while the box waits";
        // Idle time is now 600000 + 60000 + 1200000 = 1860000 ms, past the 1200 s own time-out of
        // the other two databases. Later, unmodified, closes at once, while Modified later stays
        // open until the running close has finished.
        IdleTick(20 * 60000);
        turnEventLoop();
        EXPECT_FALSE(later.IsOpen()) << "another idle database closes while the box waits";
        EXPECT_TRUE(modifiedLater.IsOpen()) << "its save waits for the running close";
        EXPECT_TRUE(first.IsOpen()) << "no second close of the database the box is about";
        EXPECT_EQ(closeDialogs, 0) << "the box of the running close is the user's to answer";
        EXPECT_FALSE(app->ClosingDialogs());
    };
    // Two OK answers, one for each backup error box: First's, then Modified later's.
    ui->Answers = {1, 1};
    turnEventLoop();
    ui->OnShown = nullptr;
    EXPECT_TRUE(inBox);
    ASSERT_EQ(ui->Shown.size(), 2u) << "one backup error for each saved database";
    EXPECT_NE(ui->Shown[1].Text.find("Modified later"), std::string::npos);
    EXPECT_FALSE(first.IsOpen());
    EXPECT_FALSE(modifiedLater.IsOpen()) << "marked while the box waited, closed by the same run";
    EXPECT_FALSE(app->ClosePending());
    // Despite the backup error, First's change reached its file.
    TPwdBase reread;
    reread.SetFileName(File("vqbase1.dat"));
    reread.OpenWithPassword(kDbPassword);
    EXPECT_EQ(reread.Description(), "kept");
}

// ---------------------------------------------------------------------------------------------
// Deferred calls

struct TProbe {
    std::vector<std::string>* log;
    void A() { log->push_back("A"); }
    void B() { log->push_back("B"); }
    void Fail() {
        log->push_back("Fail");
        throw Exception("queued call failed");
    }
};

// Five posts give four notifications: B of one is already waiting when posted again, so it is
// dropped, while B of two counts as a different call. The run keeps post order, shows the
// failure's message in a box and goes on after it.
TEST_F(TimedDutiesTest, QueuedCallsRunOnceEachFirstInFirstOutAndAFailureIsShown) {
    std::vector<std::string> log;
    TProbe one{&log};
    TProbe two{&log};
    int posted = 0;
    app->OnQueuePosted = [&] { ++posted; };
    app->PostCall(TSimpleEvent::Of<&TProbe::Fail>(one));
    app->PostCall(TSimpleEvent::Of<&TProbe::B>(one));
    app->PostCall(TSimpleEvent::Of<&TProbe::A>(one));
    app->PostCall(TSimpleEvent::Of<&TProbe::B>(one));  // waits already: dropped, no notification
    app->PostCall(TSimpleEvent::Of<&TProbe::B>(two));  // another object's
    EXPECT_EQ(posted, 4);
    EXPECT_TRUE(log.empty());
    ui->Answers = {1};
    app->ProcessQueue();
    EXPECT_EQ(log, (std::vector<std::string>{"Fail", "B", "A", "B"}));
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "queued call failed");

    // Taken calls may be posted again; without OnQueuePosted the queue runs at once.
    app->OnQueuePosted = nullptr;
    // A, taken by the run above, may be posted again. With no notifier the post runs the queue
    // itself, so the log grows from four entries to five, ending in A.
    app->PostCall(TSimpleEvent::Of<&TProbe::A>(one));
    EXPECT_EQ(log.back(), "A");
    EXPECT_EQ(log.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Cloud sync

class CloudSideTest : public TimedDutiesTest {
protected:
    // Each test here starts with a sync that can run; OnSyncDatabase records each request and
    // starts the fake's sync at once.
    CloudSideTest() {
        sync->Can = true;
        app->OnSyncDatabase = [this](TPwdBase& db, bool automatic) {
            syncs.push_back({&db, automatic});
            app->StartSync(db, true);
        };
    }
    struct TSyncCall {
        TPwdBase* db;
        bool automatic;
        bool operator==(const TSyncCall&) const = default;
    };
    std::vector<TSyncCall> syncs;
};

// A last sync 1.0 day ago makes the open sync, while 1.0 − 1/1440 day, one minute less, does not.
// AutoSync off, no network, or a database that cannot sync each stop the sync on open.
TEST_F(CloudSideTest, OpeningSyncsWhenTheLastSyncIsSyncIntervalOld) {
    TPwdBase& db = Make("vqbase1.dat", "A");
    const std::string guid = GuidToString(db.Guid());
    struct TCase {
        const char* name;
        double lastSyncDaysAgo;  // < 0: never synced
        bool autoSync;
        bool network;
        bool canSync;
        bool synced;
    };
    const TCase cases[] = {
        {"never synced", -1, true, true, true, true},
        {"a day ago", 1.0, true, true, true, true},
        {"a minute less than a day", 1.0 - 1.0 / 1440, true, true, true, false},
        {"AutoSync off", -1, false, true, true, false},
        {"no network", -1, true, false, true, false},
        {"cannot sync", -1, true, true, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An erased section stands for a database never synced.
        app->GetSettings().EraseSection("CloudSyncTime");
        if (c.lastSyncDaysAgo >= 0)
            app->GetSettings().WriteDateTime("CloudSyncTime", guid, clock.clock.now - c.lastSyncDaysAgo);
        app->Options().AutoSync = c.autoSync;
        sync->Network = c.network;
        sync->Can = c.canSync;
        syncs.clear();
        sync->Runs.clear();
        ui->Passwords.push_back(kDbPassword);
        ASSERT_TRUE(app->OpenDatabase(db));
        EXPECT_EQ(syncs.size(), c.synced ? 1u : 0u);
        if (c.synced) {
            EXPECT_EQ(syncs[0], (TSyncCall{&db, true}));
            EXPECT_EQ(sync->Queued, std::vector<const TPwdBase*>{&db});
            EXPECT_EQ(sync->Runs, std::vector<bool>{true});
        }
        app->CloseDatabase(db);
    }
}

// The manager names the database by GUID; the tick starts an automatic sync of it, with every
// begin of a wait matched by an end. The later requests are dropped: AutoSync off, no network, and
// a GUID that names no listed database.
TEST_F(CloudSideTest, TheTickStartsTheSyncsTheManagerAsksFor) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "A");
    syncs.clear();
    sync->Pending = GuidToString(db.Guid());
    Tick();
    EXPECT_EQ(syncs, std::vector<TSyncCall>{(TSyncCall{&db, true})});
    EXPECT_EQ(ui->BeginWaits, ui->EndWaits);

    // AutoSync off, no network, or a database not listed: the request is dropped.
    app->Options().AutoSync = false;
    sync->Pending = GuidToString(db.Guid());
    Tick();
    app->Options().AutoSync = true;
    sync->Network = false;
    sync->Pending = GuidToString(db.Guid());
    Tick();
    sync->Network = true;
    sync->Pending = GuidToString(NewGuid());
    Tick();
    EXPECT_EQ(syncs.size(), 1u);
}

// With Can false, SyncDatabase calls OnEditDatabaseProps for the database and never
// OnSyncDatabase.
TEST_F(CloudSideTest, ADatabaseThatCannotSyncOpensItsPropertiesForAnAdministrator) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "A");
    syncs.clear();
    sync->Can = false;
    std::vector<TPwdBase*> props;
    app->OnEditDatabaseProps = [&](TPwdBase& target) { props.push_back(&target); };
    app->SyncDatabase(db, false);
    EXPECT_EQ(props, std::vector<TPwdBase*>{&db});
    EXPECT_TRUE(syncs.empty());

    // Without OnSyncDatabase nothing happens at all.
    app->OnSyncDatabase = nullptr;
    app->SyncDatabase(db, false);
    EXPECT_EQ(props.size(), 1u);
}

// OnBeforeMerge refuses while the UI lock is held. When it allows the merge, it takes the UI lock,
// saves the view's selection and raises the view's sync count. OnAfterMerge undoes both, saves the
// shared database at once and removes its lock file. OnAfterSync saves again and records the
// clock's time under CloudSyncTime, keyed by the GUID.
TEST_F(CloudSideTest, AMergeWaitsForTheUiLockAndTheHooksSaveAndRecordTheSyncTime) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "A", [](TPwdBase& base) { base.SetShared(true); });
    view->Show(&db, &db, nullptr, 0);
    bool allow = true;
    app->LockUi();
    sync->OnBeforeMerge(db, allow);
    EXPECT_FALSE(allow) << "refused while a dialog is open";
    EXPECT_EQ(view->syncCount, 0);
    app->UnlockUi();

    allow = true;
    const int saves = view->selectionSaves;
    sync->OnBeforeMerge(db, allow);
    EXPECT_TRUE(allow);
    EXPECT_EQ(view->syncCount, 1);
    EXPECT_EQ(view->selectionSaves, saves + 1);
    EXPECT_EQ(app->UiLockCount(), 1) << "the merge holds the UI lock";

    db.SetDescription("merged");
    db.SetModified(true);
    sync->OnAfterMerge(db);
    EXPECT_EQ(view->syncCount, 0);
    EXPECT_EQ(app->UiLockCount(), 0);
    EXPECT_FALSE(db.Modified()) << "a shared database is saved at once";
    EXPECT_FALSE(std::filesystem::exists(File("vqbase1.dat.lock"))) << "and its lock let go";

    const std::string guid = GuidToString(db.Guid());
    db.SetDescription("after sync");
    db.SetModified(true);
    // A time in days, set so that the recorded value can be compared exactly.
    clock.clock.now = 46100.25;
    sync->OnAfterSync(db);
    EXPECT_FALSE(db.Modified());
    EXPECT_EQ(app->GetSettings().ReadDateTime("CloudSyncTime", guid, 0), 46100.25);
    EXPECT_EQ(app->LastCloudSync(db), 46100.25);
}

/// A drive that only has a name: the browser question needs no more.
class TNamedDrive final : public TWebDrive {
public:
    TNamedDrive() : TWebDrive(TCloudEndpoints{}) {}
    bool DoUpload(const std::string&, TStream&) override { return false; }
    std::int64_t DoDownload(const std::string&, TStream&) override { return 0; }
    std::string DisplayName() const override { return "Dropbox"; }
};

// With answers 2 then 1, the first question is declined and nothing opens; the second is accepted,
// and only that URL reaches OnOpenURL.
TEST_F(CloudSideTest, TheBrowserIsOpenedOnlyWhenTheUserAgrees) {
    std::vector<std::string> opened;
    app->OnOpenURL = [&](const std::string& url) { opened.push_back(url); };
    TNamedDrive drive;
    ui->Answers = {2, 1};
    EXPECT_FALSE(sync->OnOpenUrl(drive, "https://auth.example/1"));
    EXPECT_TRUE(sync->OnOpenUrl(drive, "https://auth.example/2"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://auth.example/2"});
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text,
              "Authorization is required to access your Dropbox.\n\nIn a web browser window, you will be asked to "
              "grant permission to access files in your Dropbox.");
    EXPECT_EQ(ui->Shown[0].Flags, 65);

    // The user interface's own question, when it has one.
    app->OnDriveAuth = [](TWebDrive&, const std::string&) { return true; };
    // With OnDriveAuth set, its answer decides alone, and OnOpenURL is not called again.
    EXPECT_TRUE(sync->OnOpenUrl(drive, "https://auth.example/3"));
    EXPECT_EQ(opened.size(), 1u);
}

// The list holds this database's GUID in lower case, yet it is left out as already here, so GUIDs
// compare regardless of case. The other two entries stay, and the parameters extended by the
// listing reach the caller.
TEST_F(CloudSideTest, TheWizardListsOnlyDatabasesNotHereAndDownloadsUnderFreeNames) {
    TPwdBase& local = Make("vqbase1.dat", "Here");
    const std::string localGuid = GuidToString(local.Guid());
    std::string lower = localGuid;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string remoteGuid = GuidToString(NewGuid());
    sync->OnList = [&](std::string& params, std::vector<std::string>& list) {
        params += "\taccess_token=fresh";
        list = {lower + "=Here", remoteGuid + "=Remote", "{00000000-0000-0000-0000-000000000001}=Other"};
        return true;
    };
    std::string params = "drive=dropbox";
    std::vector<std::string> list;
    ASSERT_TRUE(app->ListCloudDatabases(params, list));
    EXPECT_EQ(list, (std::vector<std::string>{remoteGuid + "=Remote", "{00000000-0000-0000-0000-000000000001}=Other"}));
    EXPECT_EQ(params, "drive=dropbox\taccess_token=fresh");

    // The fake writes each file as GUID.db into destDir. The controller ends with them as
    // vqbase2.dat and vqbase3.dat, the next free names after vqbase1.dat, with no GUID-named file
    // in the database folder and three databases in the list.
    sync->OnDownload = [&](std::string&, std::vector<std::string>& files, const std::string& destDir) {
        for (std::string& entry : files) {
            const std::string guid = entry.substr(0, entry.find('='));
            entry = destDir + "/" + guid + ".db";
            WriteDatabase(entry, "Downloaded " + guid);
        }
        return true;
    };
    ASSERT_TRUE(app->DownloadCloudDatabases(params, list));
    EXPECT_EQ(list, (std::vector<std::string>{File("vqbase2.dat"), File("vqbase3.dat")}));
    EXPECT_EQ(app->DatabaseList().Count(), 3);
    EXPECT_FALSE(std::filesystem::exists(File(remoteGuid + ".db")));

    // A failed listing makes ListCloudDatabases return false.
    sync->OnList = [](std::string&, std::vector<std::string>&) { return false; };
    EXPECT_FALSE(app->ListCloudDatabases(params, list));
}

// ---------------------------------------------------------------------------------------------
// With the real sync manager

/// The clock of a test with a sync thread: it moves only when something sleeps, at once (a
/// service's Retry-After is waited out in no time) until RealTime, and from then on only as fast
/// as the sleeps really take, so that a close waits for a sync as long as the sync needs. The
/// first sleep after RealTime runs its act.
class TTwoSpeedClock final : public TClock {
public:
    // Installs itself as the global clock and puts the previous one back on destruction; copies
    // are deleted, since each copy would restore the clock again.
    TTwoSpeedClock() : m_previous(SetClock(this)) {}
    ~TTwoSpeedClock() override { SetClock(m_previous); }
    TTwoSpeedClock(const TTwoSpeedClock&) = delete;
    TTwoSpeedClock& operator=(const TTwoSpeedClock&) = delete;

    std::uint64_t TickCount64() override {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_tick;
    }
    // The pending act is taken under the lock but run outside it, so an act that reads this clock
    // does not block on the non-recursive mutex. Only the first sleep after RealTime gets the act.
    void Sleep(std::uint32_t milliseconds) override {
        std::function<void()> act;
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            act = std::move(m_act);
            m_act = nullptr;
        }
        if (act) act();
        // m_realTime is atomic because it is read here without the lock, possibly on another
        // thread than the one that called RealTime.
        if (m_realTime.load()) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        Advance(milliseconds);
    }
    TDateTime Now() override {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_now;
    }
    // m_now counts days, so 1000 ms adds 1000 / 86400000 = 1/86400 day. The clock starts at tick
    // 1000 and at day 46000.5.
    void Advance(std::uint32_t milliseconds) {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_tick += milliseconds;
        m_now += milliseconds / 86400000.0;
    }
    void RealTime(std::function<void()> act) {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_act = std::move(act);
        m_realTime = true;
    }

private:
    TClock* m_previous;
    std::mutex m_lock;
    std::uint64_t m_tick = 1000;
    TDateTime m_now = 46000.5;
    std::function<void()> m_act;
    std::atomic<bool> m_realTime{false};
};

// The wizard's listing meets a 429 and waits out its Retry-After on the UI thread, where the
// window's events and its tick go on meanwhile: the database saved just before becomes due for
// its automatic sync. That sync starts once the listing has let the manager go; from then on the
// manager says that it syncs the database, no second sync can start, and closing the database
// waits for it, so that it ends as it should.
TEST(TimedDutiesManagerTest, ASyncDueWhileTheWizardWaitsStartsAfterItAndClosingWaitsForIt) {
    RegisterStandardCiphers();
    TTwoSpeedClock clock;
    test::TempHome home;
    test::TDropboxCloud cloud;
    TCloudEndpoints endpoints;
    cloud.Wire(endpoints);
    endpoints.RedirectPort = "0";
    auto dispatcher = std::make_shared<TQueueDispatcher>();
    TAppSeams seams;
    seams.Dispatcher = dispatcher;
    // The real web sync manager, built over the queue dispatcher, so the calls it sends to the UI
    // thread run only when the test serves that dispatcher.
    seams.MakeSync = [&] { return TPwdBaseWebSync::Create(dispatcher, endpoints); };
    auto app = CreateController<TPwdMgrApp>(std::move(seams));
    test::TScriptedUi ui(*app);
    auto& sync = dynamic_cast<TPwdBaseWebSync&>(app->Sync());
    sync.SetAppId(GuidToString(NewGuid()));
    const std::string dir = test::UseDatabaseFolder(*app, home.path);
    WriteDatabase(dir + "/vqbase1.dat", "Synced", [&](TPwdBase& db) {
        db.SetSettingsText(cloud.SyncLine());
        test::AddRecord(db, {{"Title", "Mail"}, {"Password", "m1"}});
    });
    app->Refresh(rfScan);
    TPwdBase& db = *app->DatabaseList().Items(0);
    const std::string guid = GuidToString(db.Guid());
    // The remote name is the GUID without its first and last characters, so "{AB-12}" gives
    // "AB-12.db".
    const std::string remoteName = guid.substr(1, guid.size() - 2) + ".db";
    // As the main window does it: the sync runs on the sync thread.
    app->OnSyncDatabase = [&](TPwdBase& target, bool) { app->StartSync(target, true); };
    ui.Passwords.push_back(kDbPassword);
    ASSERT_TRUE(app->OpenDatabase(db));
    // The dispatcher is served until the first sync's thread has ended, so its upload can be
    // checked.
    dispatcher->ServeUntil([&] { return !sync.ThreadRunning(); });
    ASSERT_TRUE(cloud.ReadFile(remoteName).has_value()) << "the first sync uploads the database: " << sync.Log();

    test::AddRecord(db, {{"Title", "Bank"}, {"Password", "b1"}});
    // The save makes the database due again; the rate limit then refuses the listing's download
    // for 5 s.
    app->SaveDatabase(&db, false);
    // The listing's request is refused for 5 s. The wizard's waits let the window process its
    // events: the calls the dispatcher holds, and the tick.
    cloud.fake.SetFault(test::FakeDropbox::kDownload, test::FakeDropboxFault::RateLimit(5));
    bool startedInWait = false;
    // Each inline wait serves the dispatcher and runs a tick, as the window would. startedInWait
    // records any sync thread seen running meanwhile, and it must stay false while the listing
    // holds the manager.
    sync.OnInlineWait = [&](bool&) {
        dispatcher->ServePending();
        app->TickThread().Tick();
        startedInWait = startedInWait || sync.ThreadRunning();
    };
    std::string params = cloud.SyncLine();
    std::vector<std::string> list;
    ASSERT_TRUE(app->ListCloudDatabases(params, list));
    EXPECT_TRUE(list.empty()) << "the drive's only database is here already";
    EXPECT_FALSE(startedInWait);
    EXPECT_EQ(sync.Pending(), std::vector<std::string>{guid}) << "still due";

    // The sync's download of the database is held until the close has begun to wait.
    test::Gate gate;
    std::atomic<bool> atGate{false};
    struct TUnhook {
        test::FakeDropbox& fake;
        // The destructor removes the hook even when an ASSERT below leaves the test early, so the
        // fake is never left calling a gate that no longer exists.
        ~TUnhook() { fake.SetBeforeHandle(nullptr); }
    } unhook{cloud.fake};
    // Only the download of this database's file sets atGate and then stops at the gate.
    cloud.fake.SetBeforeHandle([&](const test::FakeDropboxRequest& request) {
        if (request.path != test::FakeDropbox::kDownload || request.apiArg.find(remoteName) == std::string::npos)
            return;
        atGate = true;
        gate.Pass();
    });
    // Up to ten ticks, one simulated second apart, give the pending request time to start the
    // sync.
    for (int i = 0; i < 10 && !sync.ThreadRunning(); ++i) {
        clock.Advance(1000);
        app->TickThread().Tick();
    }
    ASSERT_TRUE(sync.ThreadRunning());
    dispatcher->ServeUntil([&] { return atGate.load() || !sync.ThreadRunning(); });
    ASSERT_TRUE(atGate.load());
    EXPECT_TRUE(sync.IsSyncing(db));
    EXPECT_EQ(sync.State(), wssRunning);
    // While the first sync waits at the gate, a second StartSync fails with sSyncRunning.
    EXPECT_EQ(test::FailureOf([&] { app->StartSync(db, true); }), res::pwdbasewebsync::sSyncRunning);

    // Its last report (100 %) comes while the database is still open.
    std::vector<bool> openAtDone;
    sync.OnProgress = [&](TPwdBase* at, const std::string&, int percent, bool&) {
        if (at == &db && percent == 100) openAtDone.push_back(db.IsOpen());
    };
    // From here on the clock sleeps for real, and the first sleep, the close waiting for the sync,
    // opens the gate. The 100 % report then comes before the close ends, with the database still
    // open.
    clock.RealTime([&] { gate.Open(); });
    EXPECT_TRUE(app->CloseDatabase(db));
    EXPECT_EQ(openAtDone, std::vector<bool>{true});
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(sync.IsSyncing(db));
    EXPECT_EQ(sync.State(), wssFinished) << "the close came after the sync: " << sync.Log();
    // Opening the gate again lets the thread go in case no sleep opened it.
    gate.Open();
    dispatcher->ServeUntil([&] { return !sync.ThreadRunning(); });
    EXPECT_EQ(sync.State(), wssFinished);
    EXPECT_NE(sync.Log().find("has been synchronized"), std::string::npos) << sync.Log();

    // The drive holds what was saved here.
    TPwdBase remote;
    test::WriteWholeFile(home.path + "/remote.db", *cloud.ReadFile(remoteName));
    remote.SetFileName(home.path + "/remote.db");
    remote.OpenWithPassword(kDbPassword);
    TPwdBase local;
    local.SetFileName(dir + "/vqbase1.dat");
    local.OpenWithPassword(kDbPassword);
    const std::vector<std::string> content = test::ContentOf(local);
    EXPECT_EQ(test::ContentOf(remote), content);
    // The local content equals the remote one, and the Bank record appears in it exactly once.
    EXPECT_EQ(std::count_if(content.begin(), content.end(),
                            [](const std::string& item) { return item.find("| Bank |") != std::string::npos; }),
              1);
    EXPECT_TRUE(ui.Shown.empty());
}

// Here StartSync is called with false, and the sync has run by the time OpenDatabase returns, as
// the cloud file and LastCloudSync checked right after show.
TEST(TimedDutiesManagerTest, AnAutomaticSyncAfterOpeningMergesThroughTheControllersHooks) {
    RegisterStandardCiphers();
    test::ScopedFakeClock clock;
    test::TempHome home;
    test::TDropboxCloud cloud;
    TCloudEndpoints endpoints;
    cloud.Wire(endpoints);
    endpoints.RedirectPort = "0";
    auto dispatcher = std::make_shared<TQueueDispatcher>();
    TAppSeams seams;
    seams.Dispatcher = dispatcher;
    seams.MakeSync = [&] { return TPwdBaseWebSync::Create(dispatcher, endpoints); };
    auto app = CreateController<TPwdMgrApp>(std::move(seams));
    test::TScriptedUi ui(*app);
    app->Init();
    // The databases live in dbs below the temporary home, the only location in the list.
    const std::string dir = home.path + "/dbs";
    std::filesystem::create_directories(dir);
    app->DatabaseList().Locations().Clear();
    app->DatabaseList().Locations().Add(dir);

    WriteDatabase(dir + "/vqbase1.dat", "Synced", [&](TPwdBase& db) {
        db.SetSettingsText(cloud.SyncLine());
        test::AddRecord(db, {{"Title", "Mail"}, {"Password", "m1"}});
    });
    app->Refresh(rfScan);
    TPwdBase& db = *app->DatabaseList().Items(0);
    const std::string guid = GuidToString(db.Guid());
    const std::string remoteName = guid.substr(1, guid.size() - 2) + ".db";
    int automatic = 0;
    app->OnSyncDatabase = [&](TPwdBase& target, bool isAutomatic) {
        automatic += isAutomatic ? 1 : 0;
        app->StartSync(target, false);
    };
    ui.Passwords.push_back(kDbPassword);
    ASSERT_TRUE(app->OpenDatabase(db));
    EXPECT_EQ(automatic, 1);
    EXPECT_TRUE(cloud.ReadFile(remoteName).has_value())
        << "the first sync uploads the database: " << dynamic_cast<TPwdBaseWebSync&>(app->Sync()).Log();
    // The fake clock has not moved, so the recorded sync time equals now.
    EXPECT_EQ(app->LastCloudSync(db), clock.clock.now);
    EXPECT_FALSE(db.Modified()) << "what the sync changed is saved";
    EXPECT_EQ(app->UiLockCount(), 0);

    // A change saved here is due again: the manager's request starts it from a tick.
    test::AddRecord(db, {{"Title", "Bank"}, {"Password", "b1"}});
    app->SaveDatabase(&db, false);
    // Up to 120 ticks, one second apart, stopping once the second automatic sync has been
    // requested.
    for (int i = 0; i < 120 && automatic < 2; ++i) {
        clock.clock.Advance(1000);
        app->TickThread().Tick();
    }
    EXPECT_EQ(automatic, 2);
    TPwdBase remote;
    test::WriteWholeFile(home.path + "/remote.db", *cloud.ReadFile(remoteName));
    remote.SetFileName(home.path + "/remote.db");
    remote.OpenWithPassword(kDbPassword);
    EXPECT_EQ(test::ContentOf(remote), test::ContentOf(db));
    EXPECT_TRUE(ui.Shown.empty());
}

}  // namespace
}  // namespace qv
