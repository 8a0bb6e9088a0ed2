// The Search command: the dialog's first proposal and remembered options (never the text), the
// options reaching the search, the current database searched from its root, a closed database,
// and hits found again by GUID after their database was read again from its file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "app/Search.h"
#include "base/IniFile.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

/// Mail (folder) > Inbox, Mail > Sub > Deep mail; Web > Secret (password "mail"), Web > MAILER.
void Fill(TPwdBase& db) {
    // For the text "mail" this tree gives case-insensitive substring hits on the folder Mail, on
    // Deep mail and on MAILER, and none on Inbox. Secret holds "mail" only as its password, and no
    // case expects it as a hit.
    TPwdFolder* mail = test::AddFolder(db, "Mail");
    test::AddRecord(*mail, {{"Title", "Inbox"}});
    TPwdFolder* sub = test::AddFolder(*mail, "Sub");
    test::AddRecord(*sub, {{"Title", "Deep mail"}});
    TPwdFolder* web = test::AddFolder(db, "Web");
    test::AddRecord(*web, {{"Title", "Secret"}, {"Password", "mail"}});
    test::AddRecord(*web, {{"Title", "MAILER"}});
}

// Each test starts with the database Home open and shown, with the database itself as the current
// folder.
class SearchTest : public ::testing::Test, protected test::TControllerHarness<> {
protected:
    SearchTest() {
        // The database is shared because the last test saves the same file through a second
        // TPwdBase while the controller keeps it open.
        db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
            base.SetShared(true);
            Fill(base);
        });
        // The password prompt raised by OpenDatabase takes this scripted answer, so it must be
        // queued before the open.
        ui->Passwords.push_back(test::kDbPassword);
        EXPECT_TRUE(app->OpenDatabase(*db));
        view->Show(db, db, nullptr, 0);
    }

    // Names come in the order of SearchResults, and the tests compare whole vectors, so the order
    // of the hits is checked too.
    std::vector<std::string> Hits() {
        std::vector<std::string> names;
        for (TPwdItem* item : app->SearchResults()) names.push_back(app->GetItemName(*item));
        return names;
    }

    TPwdBase* db = nullptr;
};

// A first search on a fresh controller shows four controls, with IgnoreCase and Recursive checked
// ("1") and ExactMatch unchecked (""). Cancel makes Search return false, writes no Search section
// and leaves the results empty.
TEST_F(SearchTest, TheFirstSearchProposesTheDefaultsAndCancelChangesNothing) {
    test::TScriptedBinder dialog(app->SearchEditor());
    dialog.PressCancel();
    EXPECT_FALSE(app->Search());
    EXPECT_EQ(dialog.Caption, "Search");
    ASSERT_EQ(dialog.Controls.size(), 4u);
    EXPECT_EQ(dialog.Text("Text"), "");
    EXPECT_EQ(dialog.Text("IgnoreCase"), "1");
    EXPECT_EQ(dialog.Text("ExactMatch"), "");
    EXPECT_EQ(dialog.Text("Recursive"), "1");
    EXPECT_EQ(dialog.Control("Recursive").Caption, "Search in child folders");
    EXPECT_TRUE(app->GetSettings().ReadSection("Search").empty());
    EXPECT_EQ(app->SearchResults().Count(), 0);
}

TEST_F(SearchTest, TheOptionsReachTheSearchAndAreRememberedButNeverTheText) {
    struct TCase {
        const char* text;
        bool ignoreCase, exact, recursive;
        std::vector<std::string> hits;
    };
    // Traced against Fill: case-sensitive matching leaves only Deep mail, and exact matching
    // leaves only Mail, which is equal but for case. Without recursion only the root's own
    // children, Mail and Web, are looked at, and Mail matches.
    const TCase cases[] = {
        {"mail", true, false, true, {"Mail", "Deep mail", "MAILER"}},
        {"mail", false, false, true, {"Deep mail"}},
        {"mail", true, true, true, {"Mail"}},
        {"mail", true, false, false, {"Mail"}},
    };
    // A text stored before any search must be gone after every case, as ValueExists below checks.
    app->GetSettings().WriteString("Search", "Text", "an old stored text");
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ignoreCase << c.exact << c.recursive);
        {
            // This binder lives only in the inner block, so it is gone before the follow-up
            // dialog's binder is made.
            test::TScriptedBinder dialog(app->SearchEditor());
            dialog.Type("Text", c.text)
                .Check("IgnoreCase", c.ignoreCase)
                .Check("ExactMatch", c.exact)
                .Check("Recursive", c.recursive)
                .PressOk();
            // The current folder does not matter: the database is searched from its root.
            view->Show(db, static_cast<TPwdFolder*>(db->GetItems().GetItem(1)), nullptr, 0);
            // Web, at index 1 of the root, is current here, yet the non-recursive case finds Mail
            // and not MAILER, so the search began at the root.
            EXPECT_TRUE(app->Search());
        }
        std::vector<std::string> hits = Hits();
        EXPECT_EQ(hits, c.hits);
        TIniFile& settings = app->GetSettings();
        EXPECT_FALSE(settings.ValueExists("Search", "Text"));
        // Each default passed is the opposite of the expected value, so a missing key fails the
        // check instead of passing by chance.
        EXPECT_EQ(settings.ReadBool("Search", "IgnoreCase", !c.ignoreCase), c.ignoreCase);
        EXPECT_EQ(settings.ReadBool("Search", "ExactMatch", !c.exact), c.exact);
        EXPECT_EQ(settings.ReadBool("Search", "Recursive", !c.recursive), c.recursive);
        // The next dialog proposes them.
        test::TScriptedBinder next(app->SearchEditor());
        // The cancelled follow-up dialog is only read for what it proposed; its Search result is
        // ignored.
        next.PressCancel();
        app->Search();
        EXPECT_EQ(next.Text("IgnoreCase"), c.ignoreCase ? "1" : "");
        EXPECT_EQ(next.Text("ExactMatch"), c.exact ? "1" : "");
        EXPECT_EQ(next.Text("Recursive"), c.recursive ? "1" : "");
        EXPECT_EQ(next.Text("Text"), "") << "no text is proposed";
        EXPECT_EQ(Hits(), c.hits) << "a cancelled search keeps the results";
    }
    // No case showed a message box.
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(SearchTest, NothingFoundAnEmptyTextAndAClosedDatabase) {
    {
        test::TScriptedBinder dialog(app->SearchEditor());
        dialog.Type("Text", "nowhere").PressOk();
        // The single scripted answer closes the "No items found." box, after which Search returns
        // false.
        ui->Answers = {1};
        EXPECT_FALSE(app->Search());
        ASSERT_EQ(ui->Shown.size(), 1u);
        EXPECT_EQ(ui->Shown[0].Text, "No items found.");
        EXPECT_EQ(ui->Shown[0].Flags, 64);
    }
    TPwdSearchParams params;
    params.Text = "mail";
    params.IgnoreCase = true;
    params.Recursive = true;
    // DoSearch runs without the dialog; these are the first case's options, and they give its
    // three hits, which the refused search below must keep.
    EXPECT_TRUE(app->DoSearch(*db, params));
    {
        // The window's handler shows the refusal; the options were stored before it.
        test::TScriptedBinder dialog(app->SearchEditor());
        dialog.Type("Text", "").Check("ExactMatch", true).PressOk();
        // An empty text makes Search throw, yet ExactMatch was already written to the settings,
        // and the earlier results stay.
        EXPECT_THROW(app->Search(), Exception);
        EXPECT_TRUE(app->GetSettings().ReadBool("Search", "ExactMatch", false));
        EXPECT_EQ(app->SearchResults().Count(), 3) << "the earlier hits stay";
    }
    // Closing the database takes its items out of the results, and a search on it afterwards
    // returns false. The wait count is expected back at zero after the refused and the thrown
    // searches.
    app->CloseDatabase(*db);
    EXPECT_EQ(app->SearchResults().Count(), 0) << "its items left the results";
    EXPECT_FALSE(app->DoSearch(*db, params));
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(SearchTest, HitsAreFoundAgainAfterTheirDatabaseWasReadAgain) {
    TPwdSearchParams params;
    params.Text = "mail";
    params.IgnoreCase = true;
    params.Recursive = true;
    ASSERT_TRUE(app->DoSearch(*db, params));
    const std::vector<std::string> before = Hits();
    // Another program saves the shared file with one more record: it is read again.
    {
        // The second TPwdBase writes the same file under its own lock: Lock(10) must succeed
        // before Save, and Unlock lets the file go before the controller reads it again.
        TPwdBase other;
        other.SetFileName(dir + "/vqbase1.dat");
        other.OpenWithPassword(test::kDbPassword);
        test::AddRecord(other, {{"Title", "Mail server"}});
        ASSERT_TRUE(other.Lock(10));
        other.Save();
        other.Unlock();
    }
    // rfScan | rfDeep makes the controller read the changed file. The results afterwards name the
    // same items and all point into db, while Mail server, added after the search, is not among
    // them.
    app->Refresh(rfScan | rfDeep);
    EXPECT_EQ(Hits(), before) << "the same items, found by GUID; the new record is no hit of that search";
    for (TPwdItem* item : app->SearchResults()) EXPECT_EQ(item->GetBase(), db);
}

}  // namespace
}  // namespace qv
