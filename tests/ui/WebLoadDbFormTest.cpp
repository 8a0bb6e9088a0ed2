// The cloud download wizard, driven as the user drives it: the real sync manager over drives
// that keep their files in memory (one store for Google Drive, one for Dropbox), the program's
// own data view, and one database folder in a private home. Message boxes are answered by the
// dialog script and recorded; an exception of a button reaches TApplication::HandleException.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "base/Dispatcher.h"
#include "base/Exception.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "sync/PwdBaseWebSync.h"
#include "sync/wdDropBox.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/DialogScript.h"
#include "tests/support/FakeDropbox.h"
#include "tests/support/LoopbackEndpoints.h"
#include "tests/support/MemoryDrive.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/SlowIndexDropbox.h"
#include "tests/support/TempHome.h"
#include "ui/platform/Application.h"
#include "ui/widgets/MBox.h"
#include "ui/dialogs/WebLoadDbForm.h"

namespace qv {
namespace {

using test::TMemoryDrive;
using test::TMemoryStore;

// Reads the whole file in binary mode, so a database's bytes reach the fake store unchanged.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rethrows the captured error only to read what(); an error that does not derive from
// std::exception is not caught here and propagates out of this call.
std::string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

/// What a test sees of the wizard's message boxes: the text, and the box's title (its kind).
struct TShownBox {
    std::string Text;
    std::string Title;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of recorded boxes in one step.
    bool operator==(const TShownBox&) const = default;
};
// Gives gtest a readable "Title: Text" form when a vector of boxes fails to match.
std::ostream& operator<<(std::ostream& out, const TShownBox& box) { return out << box.Title << ": " << box.Text; }

// The titles that recorded boxes are compared against. Completion and empty-drive notices are
// expected with Info(), and refusals and cancellations with Error().
std::string Info() { return MsgBoxDefaultTitle(64); }
std::string Error() { return MsgBoxDefaultTitle(16); }

// Collects the list widget's texts in display order, which is the order the wizard offered the
// remote entries.
std::vector<std::string> ListedNames(TWebLoadDbForm& form) {
    std::vector<std::string> names;
    for (int i = 0; i < form.lstDatabases()->count(); ++i)
        names.push_back(form.lstDatabases()->item(i)->text().toStdString());
    return names;
}

/// Installs the message-box recorder and the exception recorder for one test.
class TDialogRecorder {
public:
    // Every TMsgForm shown while this recorder lives is answered by storing its plain text and
    // window title, then running OnBox if one is set. The constructor also replaces the
    // process-wide TApplication::HandleException, so errors that escape a button handler land in
    // Errors as their messages.
    TDialogRecorder() {
        m_dialogs.Answer<TMsgForm>([this](TMsgForm& box) {
            Boxes.push_back({box.MsgText()->toPlainText().toStdString(), box.windowTitle().toStdString()});
            if (OnBox) OnBox();
        });
        TApplication::HandleException = [this](std::exception_ptr error) { Errors.push_back(MessageOf(error)); };
    }
    // The global handler captures this recorder, so it is cleared here; otherwise a later test
    // would write into a destroyed object.
    ~TDialogRecorder() { TApplication::HandleException = nullptr; }
    // Copying is forbidden because both installed lambdas capture this; a copy would leave them
    // pointing at the original.
    TDialogRecorder(const TDialogRecorder&) = delete;
    TDialogRecorder& operator=(const TDialogRecorder&) = delete;

    std::vector<TShownBox> Boxes;
    std::vector<std::string> Errors;
    // Optional hook run after each box is recorded, letting a test act at the moment a message
    // appears.
    std::function<void()> OnBox;

private:
    test::TDialogScript m_dialogs;
};

class WebLoadDbFormTest : public ::testing::Test {
protected:
    // All members, including recorder and the two stores, are built before this body runs, so the
    // factories below can capture them.
    WebLoadDbFormTest() {
        RegisterStandardCiphers();
        TAppSeams seams;
        seams.Dispatcher = dispatcher;
        // Each sync manager the app asks for gets a drive factory. makeDrive takes over when set.
        // Otherwise the Google kind gets a memory drive over the google store, and any other kind
        // gets one over the dropbox store.
        seams.MakeSync = [this] {
            return TPwdBaseWebSync::Create(
                dispatcher, TCloudEndpoints{}, [this](std::uint8_t kind) -> std::unique_ptr<TWebDrive> {
                    if (makeDrive) return makeDrive(kind);
                    return kind == wdkGoogle
                               ? std::make_unique<TMemoryDrive>(TCloudEndpoints{}, google, "google", "Google Drive")
                               : std::make_unique<TMemoryDrive>(TCloudEndpoints{}, dropbox, "dropbox", "Dropbox");
                });
        };
        // The app is created only after its seams are complete, because the dispatcher and sync
        // factory are moved into it.
        app = CreateController<TPwdMgrApp>(std::move(seams));
        ui = std::make_unique<test::TScriptedUi>(*app);
        // dir is the database folder inside the private home; the downloads are expected to land
        // there.
        dir = test::UseDatabaseFolder(*app, home.path);
    }

    // dynamic_cast to a reference throws std::bad_cast if the app's sync is not a TPwdBaseWebSync.
    // Here MakeSync always builds one, which lets tests reach its callbacks.
    TPwdBaseWebSync& Manager() { return dynamic_cast<TPwdBaseWebSync&>(app->Sync()); }

    /// Puts a database of that name on store, listed in its index; its GUID text.
    std::string PutDatabase(TMemoryStore& store, const std::string& name) {
        const std::string file = home.path + "/upload.db";
        test::WriteDatabase(file, name);
        TPwdBase db;
        db.SetFileName(file);
        db.OpenWithPassword(test::kDbPassword);
        const std::string guid = GuidToString(db.Guid());
        db.Close();
        store.Put(guid.substr(1, guid.size() - 2) + ".db", ReadFile(file));
        std::filesystem::remove(file);
        AddIndexLine(store, guid + "=" + name);
        return guid;
    }
    // Appends rather than overwrites, so several databases can share one index. Each line ends in
    // a newline.
    static void AddIndexLine(TMemoryStore& store, const std::string& line) {
        store.Put("databases.ini", store.Get("databases.ini") + line + "\n");
    }

    // Sorting makes comparisons independent of the order the directory iterator happens to use.
    std::vector<std::string> DatabaseFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    /// Lets the queued download run until the wizard leaves the download page or closes.
    static void RunDownload(TWebLoadDbForm& form) {
        // The cap of 50 event passes keeps a stuck download from hanging the test. The loop ends
        // early once the dialog has a result or has moved to another page.
        for (int i = 0; i < 50 && form.result() == 0 && form.CurrentPage() == form.pgDownload(); ++i)
            QApplication::processEvents();
    }

    /// Makes the drives instead of the memory ones when set.
    std::function<std::unique_ptr<TWebDrive>(std::uint8_t kind)> makeDrive;
    // One queue dispatcher is shared by the app's seams and every sync manager created through
    // MakeSync.
    std::shared_ptr<TQueueDispatcher> dispatcher = std::make_shared<TQueueDispatcher>();
    std::shared_ptr<TMemoryStore> google = std::make_shared<TMemoryStore>();
    std::shared_ptr<TMemoryStore> dropbox = std::make_shared<TMemoryStore>();
    // Declared before app and ui, so those are destroyed first, while the private home still
    // exists. recorder is declared last, so it is destroyed first and the global handler is
    // cleared before the app goes.
    test::TempHome home;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    std::string dir;
    TDialogRecorder recorder;
};

TEST_F(WebLoadDbFormTest, OpensOnTheProviderPageWithGoogleDriveFirst) {
    // The form is never shown here. Its initial state is checked as soon as it is constructed.
    TWebLoadDbForm form;
    EXPECT_EQ(form.windowTitle(), "Download from cloud storage");
    EXPECT_EQ(form.CurrentPage(), form.pgProvider());
    EXPECT_EQ(form.txPageName()->text(), "Choose cloud provider");
    EXPECT_EQ(form.txWelcome()->text(),
              "This Wizard will help you to download Quorvane databases from a cloud storage.\n\n"
              "Please select a cloud provider and click Next.");
    ASSERT_EQ(form.cbCloudProvider()->count(), 2);
    EXPECT_EQ(form.cbCloudProvider()->itemText(0), "Google Drive");
    EXPECT_EQ(form.cbCloudProvider()->itemText(1), "Dropbox");
    EXPECT_EQ(form.cbCloudProvider()->currentIndex(), 0);
    EXPECT_EQ(form.ProviderIds(), (std::vector<std::string>{"google", "dropbox"}));
    EXPECT_TRUE(form.panConnect()->isHidden());

    // Before any work has started Cancel simply closes the wizard.
    form.btCancel()->click();
    // kWizardCancel is the result when Cancel is pressed before any connection or download has
    // begun.
    EXPECT_EQ(form.result(), kWizardCancel);
}

TEST_F(WebLoadDbFormTest, DownloadsTheTickedDatabasesIntoTheDatabaseFolderUnderFreeNames) {
    // One database is made local first and scanned, so the app knows its GUID. The index line
    // added below for that GUID is then expected to be left out of the offer.
    test::WriteDatabase(dir + "/vqbase1.dat", "Here already");
    app->Refresh(rfScan);
    const std::string localGuid = GuidToString(app->DatabaseList().Items(0)->Guid());
    PutDatabase(*dropbox, "Family");
    PutDatabase(*dropbox, "Work <b>bold</b>");
    PutDatabase(*dropbox, "Club");
    AddIndexLine(*dropbox, localGuid + "=Here already");

    // The main window's progress display is set aside during the download and comes back.
    int mainProgress = 0;
    // A counting handler stands in for the main window's progress display, so the counter shows
    // whose handler is installed at each moment.
    Manager().OnProgress = [&](TPwdBase*, const std::string&, int, bool&) { ++mainProgress; };

    TWebLoadDbForm form;
    form.show();
    form.cbCloudProvider()->setCurrentIndex(1);
    // While connecting, the page says so.
    std::string connecting;
    // Runs at the connect request. It captures what the connect panel shows then, and calls
    // OnProgress to check that the main window's handler is still in place during connecting;
    // mainProgress is expected to be 1 afterwards.
    dropbox->BeforeRequest = [&](const std::string& request) {
        if (request != "connect") return;
        connecting = form.panConnect()->isVisible() ? form.panConnect()->text().toStdString() : "";
        // The end of a sync thread's run, served by a wait of the listing, is still the main
        // window's.
        bool cancel = false;
        Manager().OnProgress(nullptr, "", -1, cancel);
    };
    form.btNext()->click();
    EXPECT_EQ(connecting, "Dropbox: Connecting...");
    EXPECT_EQ(mainProgress, 1);
    ASSERT_EQ(form.CurrentPage(), form.pgDatabases()) << ::testing::PrintToString(recorder.Errors);
    EXPECT_EQ(form.txPageName()->text(), "Please choose databases");
    EXPECT_TRUE(form.panConnect()->isHidden());
    EXPECT_EQ(form.txDatabases()->text(), "Select databases to download from Dropbox:");
    EXPECT_EQ(form.txDatabases()->textFormat(), Qt::PlainText);
    // The one already here is not offered; a name is shown as written, markup and all.
    EXPECT_EQ(ListedNames(form), (std::vector<std::string>{"Family", "Work <b>bold</b>", "Club"}));
    // Every offered database starts ticked.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(form.lstDatabases()->item(i)->checkState(), Qt::Checked);
    EXPECT_EQ(form.lstDatabases()->visualItemRect(form.lstDatabases()->item(0)).height(),
              form.btNext()->sizeHint().height());
    EXPECT_EQ(form.SyncParams(), "drive=dropbox");

    // Unticking the middle entry leaves entries 0 and 2, which ChosenDatabases must return in list
    // order.
    form.lstDatabases()->item(1)->setCheckState(Qt::Unchecked);
    form.btNext()->click();
    EXPECT_EQ(form.CurrentPage(), form.pgDownload());
    ASSERT_EQ(form.ChosenDatabases().size(), 2u);
    EXPECT_EQ(form.ChosenDatabases()[0], form.RemoteDatabases()[0]);
    EXPECT_EQ(form.ChosenDatabases()[1], form.RemoteDatabases()[2]);
    // No box yet, because the download is queued and runs only when RunDownload turns the event
    // loop.
    EXPECT_TRUE(recorder.Boxes.empty()) << "the download waits for the event loop";

    std::vector<bool> buttonsHidden;
    dropbox->BeforeRequest = [&](const std::string& request) {
        // rfind with position 0 is a prefix test. Each file download records whether Back and Next
        // were both hidden at that moment, giving one entry per chosen database.
        if (request.rfind("download ", 0) == 0) buttonsHidden.push_back(form.btBack()->isHidden() && form.btNext()->isHidden());
    };
    RunDownload(form);
    EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"Download complete.", Info()}}));
    EXPECT_EQ(form.result(), kWizardOk);
    EXPECT_EQ(buttonsHidden, (std::vector<bool>{true, true}));
    EXPECT_FALSE(form.btBack()->isHidden());
    EXPECT_FALSE(form.btNext()->isHidden());
    EXPECT_EQ(form.txPercent()->text(), "100%");
    EXPECT_EQ(form.ProgressBar()->value(), 100);
    EXPECT_EQ(form.txStep()->textFormat(), Qt::PlainText);
    EXPECT_EQ(app->WaitCount(), 0);

    // vqbase1.dat is taken by the local database, so the two downloads land under vqbase2.dat and
    // vqbase3.dat.
    EXPECT_EQ(DatabaseFiles(), (std::vector<std::string>{"vqbase1.dat", "vqbase2.dat", "vqbase3.dat"}));
    EXPECT_EQ(app->DatabaseList().Count(), 3);
    mainProgress = 0;
    bool cancel = false;
    // After the wizard finishes, calling OnProgress reaches the counter again, showing the main
    // window's handler was put back.
    Manager().OnProgress(nullptr, "", 0, cancel);
    EXPECT_EQ(mainProgress, 1);
    // The message operand is evaluated only when the check fails, which is when Errors is
    // non-empty, so front() has an element to return.
    EXPECT_TRUE(recorder.Errors.empty()) << recorder.Errors.front();
}

TEST_F(WebLoadDbFormTest, AFailedConnectionStaysOnTheFirstPageAndCanBeRetried) {
    PutDatabase(*google, "Family");
    // Post-decrement makes only the first connect fail: 1 > 0 throws and leaves 0, then 0 > 0 lets
    // the retry through.
    int failures = 1;
    google->BeforeRequest = [&](const std::string& request) {
        if (request == "connect" && failures-- > 0) throw Exception("The drive is unreachable.");
    };
    TWebLoadDbForm form;
    form.show();
    form.btNext()->click();
    // The thrown Exception reaches the recorder through HandleException rather than a message box.
    EXPECT_EQ(recorder.Errors, std::vector<std::string>{"The drive is unreachable."});
    EXPECT_EQ(form.CurrentPage(), form.pgProvider());
    EXPECT_EQ(form.Pages()->currentWidget(), form.pgProvider());
    EXPECT_TRUE(form.btNext()->isEnabled());
    EXPECT_TRUE(form.panConnect()->isHidden());
    EXPECT_EQ(form.txPageName()->text(), "Choose cloud provider");
    EXPECT_EQ(app->WaitCount(), 0);

    form.btNext()->click();
    EXPECT_EQ(form.CurrentPage(), form.pgDatabases());
    EXPECT_EQ(ListedNames(form), std::vector<std::string>{"Family"});
}

TEST_F(WebLoadDbFormTest, ADriveWithNothingNewSaysSoAndStaysOnTheFirstPage) {
    test::WriteDatabase(dir + "/vqbase1.dat", "Here");
    app->Refresh(rfScan);
    // Only an index line is added, naming the local database, so the drive lists an entry but has
    // nothing new to offer.
    AddIndexLine(*google, GuidToString(app->DatabaseList().Items(0)->Guid()) + "=Here");
    TWebLoadDbForm form;
    form.show();
    form.btNext()->click();
    EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"No available databases have been found on Google Drive.", Info()}}));
    EXPECT_EQ(form.CurrentPage(), form.pgProvider());
    EXPECT_TRUE(form.btNext()->isEnabled());
    EXPECT_EQ(form.txPageName()->text(), "Choose cloud provider");
}

TEST_F(WebLoadDbFormTest, NothingTickedAsksForADatabaseAndStaysOnTheSecondPage) {
    PutDatabase(*google, "Family");
    TWebLoadDbForm form;
    form.show();
    form.btNext()->click();
    ASSERT_EQ(form.CurrentPage(), form.pgDatabases());
    // The only entry is unticked, so Next must refuse and keep focus on the list.
    form.lstDatabases()->item(0)->setCheckState(Qt::Unchecked);
    form.btNext()->click();
    EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"Please select databases to download.", Error()}}));
    EXPECT_EQ(form.CurrentPage(), form.pgDatabases());
    EXPECT_EQ(form.focusWidget(), form.lstDatabases());
    EXPECT_TRUE(form.ChosenDatabases().empty());
}

TEST_F(WebLoadDbFormTest, CancelDuringTheDownloadStopsItAtTheNextReportThenARetryDownloads) {
    PutDatabase(*google, "Family");
    PutDatabase(*google, "Club");
    TWebLoadDbForm form;
    form.show();
    form.btNext()->click();
    form.btNext()->click();
    ASSERT_EQ(form.CurrentPage(), form.pgDownload());

    // The user presses Cancel (here: Esc) while the first file comes down.
    google->BeforeRequest = [&](const std::string& request) {
        // The index is fetched during the listing, so only a database file's download triggers the
        // Esc press.
        if (request.rfind("download ", 0) == 0 && request != "download databases.ini") {
            // reject() stands in for Esc. While work runs, it disables Cancel and leaves the
            // dialog open instead of closing it.
            form.reject();
            EXPECT_FALSE(form.btCancel()->isEnabled());
            EXPECT_EQ(form.result(), 0) << "the wizard stays open";
        }
    };
    RunDownload(form);
    EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"Canceled by the user.", Error()}}));
    EXPECT_EQ(form.CurrentPage(), form.pgDatabases());
    EXPECT_EQ(form.Pages()->currentWidget(), form.pgDatabases());
    // Two downloads: the index from the listing and the first database file, where the
    // cancellation was noticed.
    EXPECT_EQ(google->Count("download "), 2) << "the index and the first file";
    EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{}) << "nothing half-downloaded is left";
    EXPECT_TRUE(form.btCancel()->isEnabled());
    EXPECT_FALSE(form.btNext()->isHidden());
    EXPECT_EQ(app->WaitCount(), 0);
    // This test never set the main window's OnProgress, so an empty function means the wizard's
    // own handler was removed.
    EXPECT_FALSE(Manager().OnProgress) << "the main window's (unset) progress is back";

    google->BeforeRequest = nullptr;
    recorder.Boxes.clear();
    // The retry starts from the databases page, where the cancellation left the wizard, with both
    // entries still chosen.
    form.btNext()->click();
    RunDownload(form);
    EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"Download complete.", Info()}}));
    EXPECT_EQ(form.result(), kWizardOk);
    EXPECT_EQ(DatabaseFiles(), (std::vector<std::string>{"vqbase1.dat", "vqbase2.dat"}));
}

/// The clock of the waits before a retry: a sleep returns at once and moves the tick, and the
/// first sleep after Arm lets a user act while the wait runs.
class TWaitClock final : public TClock {
public:
    // Installs itself as the process clock on construction and puts the previous one back on
    // destruction. Its lifetime must therefore lie within the code that should see the fake time.
    TWaitClock() : m_previous(SetClock(this)) {}
    ~TWaitClock() override { SetClock(m_previous); }
    TWaitClock(const TWaitClock&) = delete;
    TWaitClock& operator=(const TWaitClock&) = delete;

    std::uint64_t TickCount64() override {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_tick;
    }
    // Advances the fake tick instead of blocking. The armed action is taken under the lock but run
    // after releasing it, because std::mutex is not recursive and the action may call back into
    // this clock.
    void Sleep(std::uint32_t milliseconds) override {
        std::function<void()> act;
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_tick += milliseconds;
            m_slept += milliseconds;
            act = std::move(m_act);
            m_act = nullptr;
        }
        if (act) act();
    }
    // Only wait timing is faked; wall-clock dates come from the previous clock.
    TDateTime Now() override { return m_previous->Now(); }

    // Arms the action for the next Sleep only and restarts the Slept count, so Slept measures the
    // waiting done after arming.
    void Arm(std::function<void()> act) {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_act = std::move(act);
        m_slept = 0;
    }
    std::uint64_t Slept() {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_slept;
    }

private:
    TClock* m_previous;
    std::mutex m_lock;
    std::uint64_t m_tick = 1000;
    std::uint64_t m_slept = 0;
    std::function<void()> m_act;
};

/// What stops the wizard's work from a turn of the window: the user presses Cancel or closes the
/// window, or the program closes its modal windows (the idle lock).
enum class TAct { Cancel, CloseWindow, ProgramCloses };

// Cancel goes through a real mouse click so the button's enabled state matters. CloseWindow uses
// close(). ProgramCloses calls done(kWizardCancel) as a program-driven close would.
void Act(TWebLoadDbForm& form, TAct act) {
    if (act == TAct::Cancel)
        QTest::mouseClick(form.btCancel(), Qt::LeftButton);
    else if (act == TAct::CloseWindow)
        form.close();
    else
        form.done(kWizardCancel);
}

TEST_F(WebLoadDbFormTest, CancelDuringAWaitForRetryAfterEndsItAndTheWizardGoesOn) {
    // Dropbox over HTTP answers 429 with an hour's Retry-After (the drive waits a minute at
    // most) to the listing's or the download's request; while the wizard waits, the user or the
    // program stops it (TAct).
    const struct {
        const char* name;
        bool listing;
        TAct act;
    } cases[] = {
        {"Cancel during the listing", true, TAct::Cancel},
        {"Cancel during the download", false, TAct::Cancel},
        {"window closed during the download", false, TAct::CloseWindow},
        {"wizard closed by the program during the listing", true, TAct::ProgramCloses},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh fake service, drive factory and database, so no fault or file
        // carries over from the previous case.
        test::FakeDropbox service;
        const TCloudEndpoints endpoints = test::DropboxAt(service.ApiUrl(), service.ContentUrl());
        makeDrive = [&](std::uint8_t) { return std::make_unique<TDropBoxDrive>(endpoints); };
        // Every drive created is given the service's access token so that requests are accepted
        // without an authorisation step.
        Manager().OnDriveCreated = [&](TWebDrive& drive) {
            dynamic_cast<TWebDriveOAuth2&>(drive).OAuth().SetAccessToken(service.AccessToken());
        };
        const std::string file = home.path + "/upload.db";
        test::WriteDatabase(file, "Family");
        TPwdBase db;
        db.SetFileName(file);
        db.OpenWithPassword(test::kDbPassword);
        const std::string guid = GuidToString(db.Guid());
        db.Close();
        // The fake service's paths start with "/", unlike the memory store's keys.
        service.PutFile("/" + guid.substr(1, guid.size() - 2) + ".db", ReadFile(file));
        std::filesystem::remove(file);
        service.PutFile("/databases.ini", guid + "=Family\n");
        // The fixture's recorder outlives each case, so its records are cleared first.
        recorder.Boxes.clear();
        recorder.Errors.clear();

        TWebLoadDbForm form;
        form.show();
        form.cbCloudProvider()->setCurrentIndex(1);
        // Declared after the form, so the fake clock is uninstalled before the form is destroyed.
        TWaitClock clock;
        // Sets the rate-limit fault on download requests and arms the clock. The zero-delay timer
        // runs Act only if the drive's wait turns the event loop, so reaching Act proves the
        // window kept its turns.
        const auto limit = [&] {
            service.SetFault(test::FakeDropbox::kDownload, test::FakeDropboxFault::RateLimit(3600), -1);
            // Delivered only if the wait lets the window process its events.
            clock.Arm([&] {
                QTimer::singleShot(0, &form, [&form, act = c.act] { Act(form, act); });
            });
        };
        // In the listing case the fault hits the index download made by Next, so the cancellation
        // surfaces as an error and the wizard stays on the provider page.
        if (c.listing) {
            limit();
            form.btNext()->click();
            EXPECT_EQ(recorder.Errors, std::vector<std::string>{"Canceled by the user."});
            EXPECT_EQ(form.CurrentPage(), form.pgProvider());
            EXPECT_TRUE(form.panConnect()->isHidden());
            EXPECT_TRUE(form.btNext()->isEnabled());
        } else {
            form.btNext()->click();
            ASSERT_EQ(form.CurrentPage(), form.pgDatabases()) << ::testing::PrintToString(recorder.Errors);
            form.btNext()->click();
            ASSERT_EQ(form.CurrentPage(), form.pgDownload());
            // Clearing the log makes the count below cover only requests made after the fault was
            // set.
            service.ClearLog();
            limit();
            RunDownload(form);
            EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"Canceled by the user.", Error()}}));
            EXPECT_EQ(form.CurrentPage(), form.pgDatabases());
            EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{});
        }
        // Stopped in the first wait: one refused request, well short of the minute.
        EXPECT_EQ(service.Count(test::FakeDropbox::kDownload), 1u);
        // A slept time above zero but under 60000 ms shows the first wait started and was cut
        // short before its one-minute cap.
        EXPECT_GT(clock.Slept(), 0u);
        EXPECT_LT(clock.Slept(), 60000u);
        EXPECT_EQ(app->WaitCount(), 0);
        EXPECT_FALSE(Manager().OnInlineWait);
        // A program-driven close ends the wizard with kWizardCancel, so there is nothing left to
        // retry in this case.
        if (c.act == TAct::ProgramCloses) {
            EXPECT_EQ(form.result(), kWizardCancel);
            EXPECT_FALSE(form.isVisible());
            continue;
        }
        EXPECT_EQ(form.result(), 0) << "the wizard stays open";
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.btCancel()->isEnabled());

        // Usable: once the service lets us in, the same wizard goes on.
        service.ClearFaults();
        recorder.Boxes.clear();
        // After a listing stop, Next must list again and then start the download. After a download
        // stop, Next on the databases page downloads directly.
        form.btNext()->click();
        if (c.listing) {
            ASSERT_EQ(form.CurrentPage(), form.pgDatabases());
            form.btNext()->click();
        }
        RunDownload(form);
        EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"Download complete.", Info()}}));
        EXPECT_EQ(form.result(), kWizardOk);
        // The downloaded files are removed and the folder is rescanned so the next case starts
        // empty, with the database not counted as local.
        for (const std::string& name : DatabaseFiles()) std::filesystem::remove(dir + "/" + name);
        app->Refresh(rfScan);
    }
}

TEST_F(WebLoadDbFormTest, ASlowIndexLeavesTheWindowItsTurnsAndTheListingStopsThere) {
    // Dropbox announces an index of 64 MiB and sends 16 KiB of it every half second, or nothing
    // after the answer's head; meanwhile the user or the program stops the listing (TAct).
    const struct {
        const char* name;
        bool silent;
        TAct act;
    } cases[] = {
        {"Cancel while the index drips", false, TAct::Cancel},
        {"window closed while the service is silent", true, TAct::CloseWindow},
        {"wizard closed by the program while the index drips", false, TAct::ProgramCloses},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag selects whether the index trickles in or the service falls silent after the
        // response head.
        test::TSlowIndexDropbox service(c.silent);
        const TCloudEndpoints endpoints = service.Endpoints();
        makeDrive = [&](std::uint8_t) { return std::make_unique<TDropBoxDrive>(endpoints); };
        Manager().OnDriveCreated = [](TWebDrive& drive) {
            dynamic_cast<TWebDriveOAuth2&>(drive).OAuth().SetAccessToken("token");
        };
        recorder.Errors.clear();

        TWebLoadDbForm form;
        form.show();
        form.cbCloudProvider()->setCurrentIndex(1);
        // Delivered only if the listing lets the window process its events.
        std::string shown;
        // Polls every 10 ms but fires only while the event loop turns during the blocking Next. It
        // acts once, as soon as the index request has begun.
        QTimer user;
        user.setInterval(10);
        QObject::connect(&user, &QTimer::timeout, &form, [&] {
            if (!service.IndexStarted()) return;
            user.stop();
            shown = form.panConnect()->isVisible() ? form.panConnect()->text().toStdString() : "";
            Act(form, c.act);
        });
        user.start();
        form.btNext()->click();
        user.stop();

        EXPECT_EQ(shown, "Dropbox: Connecting...");
        EXPECT_EQ(recorder.Errors, std::vector<std::string>{"Canceled by the user."});
        // Two connections mean the stop did not cause the index request to be sent again.
        EXPECT_EQ(service.Server().Connections(), 2u)
            << "the token check and the index, which a stop does not send again";
        EXPECT_EQ(form.CurrentPage(), form.pgProvider());
        EXPECT_TRUE(form.panConnect()->isHidden());
        EXPECT_EQ(app->WaitCount(), 0);
        EXPECT_FALSE(Manager().OnInlineWait);
        EXPECT_FALSE(Manager().OnProgress) << "the main window's (unset) progress is back";
        if (c.act == TAct::ProgramCloses) {
            EXPECT_EQ(form.result(), kWizardCancel);
            EXPECT_FALSE(form.isVisible());
            continue;
        }
        EXPECT_EQ(form.result(), 0) << "the wizard stays open";
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.btCancel()->isEnabled());
        // Next stays enabled so the user can try the listing again.
        EXPECT_TRUE(form.btNext()->isEnabled());
    }
}

TEST_F(WebLoadDbFormTest, ADownloadThatGetsNothingSaysSoAndOffersNoDone) {
    PutDatabase(*google, "Family");
    // The listing is authorised in the browser; the download's own connection is not.
    google->RequireAuthorization = true;
    int authorisations = 0;
    // ++authorisations == 1 holds only on the first call. The listing is therefore authorised and
    // the download's connection is refused, which gives the count of 2 checked below.
    app->OnDriveAuth = [&](TWebDrive&, const std::string&) { return ++authorisations == 1; };
    TWebLoadDbForm form;
    form.show();
    form.btNext()->click();
    form.btNext()->click();
    ASSERT_EQ(form.CurrentPage(), form.pgDownload());
    RunDownload(form);
    EXPECT_EQ(authorisations, 2);
    EXPECT_EQ(form.result(), 0) << "the wizard stays open";
    EXPECT_EQ(form.CurrentPage(), form.pgDownload());
    EXPECT_EQ(form.txStep()->text(), "Nothing has been downloaded.");
    EXPECT_EQ(form.txPageName()->text(), "Nothing has been downloaded.");
    // Next stays hidden because a Done button on this page would suggest success.
    EXPECT_TRUE(form.btNext()->isHidden()) << "no Done, which would read as success";
    EXPECT_FALSE(form.btBack()->isHidden());
    EXPECT_TRUE(form.btCancel()->isEnabled());
    EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{});
    EXPECT_TRUE(recorder.Boxes.empty());
    EXPECT_EQ(app->WaitCount(), 0);

    // Back to the databases for another try, which Next offers again.
    form.btBack()->click();
    EXPECT_EQ(form.CurrentPage(), form.pgDatabases());
    EXPECT_FALSE(form.btNext()->isHidden());
    EXPECT_EQ(form.btNext()->text(), "Next");
    // Every authorisation now succeeds, so the second attempt from the databases page downloads
    // the file.
    app->OnDriveAuth = [](TWebDrive&, const std::string&) { return true; };
    form.btNext()->click();
    RunDownload(form);
    EXPECT_EQ(recorder.Boxes, (std::vector<TShownBox>{{"Download complete.", Info()}}));
    EXPECT_EQ(DatabaseFiles(), std::vector<std::string>{"vqbase1.dat"});
}

TEST_F(WebLoadDbFormTest, CancelOnThePageOfDatabasesClosesTheWizard) {
    PutDatabase(*google, "Family");
    TWebLoadDbForm form;
    form.show();
    form.btNext()->click();
    ASSERT_EQ(form.CurrentPage(), form.pgDatabases());
    form.btCancel()->click();
    EXPECT_EQ(form.result(), kWizardCancel);
    // Only the listing's index download took place; cancelling on the selection page downloads no
    // database.
    EXPECT_EQ(google->Count("download "), 1) << "only the index";
}

// The controller's list as a drive would hand it over, through a sync manager that the test
// scripts: which drive line each connection gets, and the entries it answers.
TEST(WebLoadDbFormProviderTest, AnotherProviderStartsAFreshDriveLineAndTheSameOneKeepsItsTokens) {
    test::TControllerHarness<> harness;
    TDialogRecorder recorder;
    std::vector<std::string> asked;
    // Records the params each connection is given and appends a numbered token when none is
    // present. The number is the call count, so the first call adds t1. The answer mixes one valid
    // "{GUID}=Shared" entry with malformed ones.
    harness.sync->OnList = [&](std::string& params, std::vector<std::string>& list) {
        asked.push_back(params);
        if (params.find("access_token=") == std::string::npos) params += "\taccess_token=t" + std::to_string(asked.size());
        list = {"not a guid=Evil", GuidToString(NewGuid()) + "=Shared", "{00000000-0000-0000-0000-000000000001}",
                "{../../etc}=Escape"};
        return true;
    };
    TWebLoadDbForm form;
    form.show();
    const auto connectTo = [&](int provider) {
        form.cbCloudProvider()->setCurrentIndex(provider);
        form.btNext()->click();
        ASSERT_EQ(form.CurrentPage(), form.pgDatabases());
        EXPECT_EQ(ListedNames(form), std::vector<std::string>{"Shared"}) << "only {GUID}=name entries";
        EXPECT_EQ(form.RemoteDatabases().size(), 1u);
        form.btBack()->click();
    };
    // Dropbox twice, then Google, then Dropbox again. The second Dropbox call reuses t1. Switching
    // away and back starts again from plain "drive=dropbox", without the earlier token.
    connectTo(1);
    connectTo(1);
    connectTo(0);
    connectTo(1);
    EXPECT_EQ(asked, (std::vector<std::string>{"drive=dropbox", "drive=dropbox\taccess_token=t1", "drive=google",
                                               "drive=dropbox"}));

    // A connection refused (no authorisation) stays on the first page without a message.
    harness.sync->OnList = [](std::string&, std::vector<std::string>&) { return false; };
    form.btNext()->click();
    EXPECT_EQ(form.CurrentPage(), form.pgProvider());
    EXPECT_TRUE(recorder.Boxes.empty());
    EXPECT_TRUE(recorder.Errors.empty());
}

TEST(WebLoadDbFormProviderTest, RemoteEntriesAndDriveLines) {
    struct Case {
        std::string line;
        bool offered;
    };
    // An entry is offered only when a full braced GUID is followed by "="; case does not matter
    // and the name may be empty. A missing "=", missing braces, a short GUID or a path inside the
    // braces is refused.
    for (const Case& c : std::vector<Case>{{"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}=Mail", true},
                                           {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}=", true},
                                           {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", false},
                                           {"3F2504E0-4F89-11D3-9A0C-0305E82C3301=Mail", false},
                                           {"{3F2504E0-4F89-11D3-9A0C}=Mail", false},
                                           {"{../../etc/passwd}=Mail", false},
                                           {"=Mail", false},
                                           {"", false}})
        EXPECT_EQ(IsRemoteDatabaseEntry(c.line), c.offered) << c.line;

    // The drive must appear as a whole "drive=" field. The last case shows the same text buried
    // inside the token value does not count.
    EXPECT_TRUE(SyncParamsNameDrive("drive=dropbox\taccess_token=x", "dropbox"));
    EXPECT_FALSE(SyncParamsNameDrive("drive=dropbox", "google"));
    EXPECT_FALSE(SyncParamsNameDrive("", "google"));
    // A token that happens to contain the text names no drive.
    EXPECT_FALSE(SyncParamsNameDrive("drive=dropbox\taccess_token=xdrive=google", "google"));
}

}  // namespace
}  // namespace qv
