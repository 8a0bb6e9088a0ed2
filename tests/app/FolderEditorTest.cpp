// The folder dialog's model and the data view's folder commands: the template choices by right
// and mode, new folders with a template's layout or their parent's, unique names, icons, the
// translated names a template writes, and the template folders of a new database.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/FolderEditor.h"
#include "app/PwdMgrApp.h"
#include "base/ResStrings.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

// Tests the folder dialog by answering it through a scripted binder and then running the data
// view's EditFolder command against a database written into a temporary home. The fixture writes a
// database named Team with a Web folder and a clerk user, opens it and makes Web current. Each
// test answers the dialog first and then calls EditFolder, passing false to create a folder and
// true to edit the current one; NewFolder bundles that order. kTemplateNames lists the template
// captions in the order the dialog offers them, after the "Use parent fields" choice.
const std::vector<std::string> kTemplateNames = {"Web accounts", "Notes", "Credit cards", "Persons",
                                                 "Software licenses"};

// Looks only at the direct children of parent, skips records, and returns the first folder whose
// name matches exactly, or nullptr if there is none.
TPwdFolder* ChildFolder(TPwdFolder& parent, const std::string& name) {
    for (TPwdItem* item : parent.GetItems())
        if (item->IsFolder() && static_cast<TPwdFolder*>(item)->GetName() == name) return static_cast<TPwdFolder*>(item);
    return nullptr;
}

// Keeps the item order, so a comparison with an expected vector checks the order as well as the
// content.
std::vector<std::string> FolderNames(TPwdFolder& parent) {
    std::vector<std::string> names;
    for (TPwdItem* item : parent.GetItems())
        if (item->IsFolder()) names.push_back(static_cast<TPwdFolder*>(item)->GetName());
    return names;
}

// Each test gets a fresh controller, scripted UI and database, with Web as the current folder.
class FolderEditorTest : public ::testing::Test {
protected:
    FolderEditorTest() {
        // The ciphers are registered before the controller is created and before the database is
        // written and opened.
        RegisterStandardCiphers();
        app = CreateController<TPwdMgrApp>();
        ui = std::make_unique<test::TScriptedUi>(*app);
        dir = home.path + "/dbs";
        std::filesystem::create_directories(dir);
        // The clerk has rights I, U and D but not A, which the tests need in order to see the
        // template choices removed.
        test::WriteDatabase(dir + "/vqbase1.dat", "Team", [](TPwdBase& db) {
            // A user without right A, who may still create folders and records.
            auto clerk = std::make_unique<TPwdBaseUser>();
            clerk->SetName("clerk");
            clerk->SetRights("IUD");
            clerk->SetGuid(NewGuid());
            db.Users().AddUser(std::move(clerk));
            test::AddFolder(db, "Web");
        });
        team = &test::ListAndOpenFirst(*app, dir, test::kDbPassword);
        // Web is looked up in the opened database, not in the one the lambda built while writing
        // the file.
        web = ChildFolder(*team, "Web");
        // New folders go under the current folder, so tests that create several siblings must set
        // Web current again after each creation.
        View().SetCurrentFolder(web);
    }
    ~FolderEditorTest() override {
        // The current folder is cleared and the translations are dropped before the controller is
        // released, so no test's translations carry into the next test.
        View().SetCurrentFolder(nullptr);
        ClearResourceTranslations();
        app.reset();
    }

    TDataView& View() { return app->MainView(); }
    TFolderEditor& Editor() { return View().FolderEditor(); }

    void LogOnClerk() {
        // Finds the clerk by name and then logs on with that user's Guid.
        team->Logon(team->Users().FindByName("clerk")->Guid());
    }

    /// Runs the new-folder command with the dialog answered: name and template choice.
    TPwdFolder* NewFolder(const std::string& name, const std::string& choice) {
        test::TScriptedBinder dialog(Editor());
        dialog.Type("name", name).Type("template", choice).PressOk();
        // On OK this returns the created folder. The tests also show that cancel returns the
        // current folder and that a refused creation returns nullptr.
        return View().EditFolder(false);
    }

    test::TempHome home;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    std::string dir;
    TPwdBase* team = nullptr;
    TPwdFolder* web = nullptr;
};

TEST_F(FolderEditorTest, TemplateChoicesFollowTheModeAndRightA) {
    Editor().SetMode(false);
    Editor().DropTemplates();
    std::vector<std::string> expected = {"Use parent fields"};
    expected.insert(expected.end(), kTemplateNames.begin(), kTemplateNames.end());
    EXPECT_EQ(Editor().GetTemplates(), expected);
    // Each icon lines up with a choice index: index 0 is "Use parent fields" and indexes 1 to 5
    // follow kTemplateNames.
    const int icons[] = {0, 9, 11, 3, 13, 4};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Editor().GetTemplateIcon(i), icons[i]) << i;
    // Indexes outside 0 to 5, such as -1 and 6, give icon 0 and do not fail.
    EXPECT_EQ(Editor().GetTemplateIcon(-1), 0);
    EXPECT_EQ(Editor().GetTemplateIcon(6), 0);
    // The parent-fields choice has no resource. For a template, the resource name is its caption
    // with spaces turned into underscores, after the ftpl_ prefix.
    EXPECT_EQ(Editor().GetTemplateResource(0), "");
    EXPECT_EQ(Editor().GetTemplateResource(5), "ftpl_Software_licenses");

    // Built once per run: the choices stay until dropped.
    LogOnClerk();
    // After the clerk logs on, the list built under the earlier rights is still returned until
    // DropTemplates forces a rebuild.
    EXPECT_EQ(Editor().GetTemplates().size(), 6u);
    Editor().DropTemplates();
    EXPECT_EQ(Editor().GetTemplates(), std::vector<std::string>{"Use parent fields"});

    // In edit mode (true) the rebuilt list is empty, because only a new folder can pick a
    // template.
    Editor().SetMode(true);
    Editor().DropTemplates();
    EXPECT_TRUE(Editor().GetTemplates().empty());
}

TEST_F(FolderEditorTest, ANewFolderTakesEachTemplatesLayoutOrItsParents) {
    for (std::size_t i = 0; i < kTemplateNames.size(); ++i) {
        SCOPED_TRACE(kTemplateNames[i]);
        // The previous new folder became current, so Web is set again to keep every template
        // folder a sibling under Web.
        View().SetCurrentFolder(web);
        TPwdFolder* folder = NewFolder(kTemplateNames[i], kTemplateNames[i]);
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->GetName(), kTemplateNames[i]);
        EXPECT_EQ(View().Folder(), folder) << "the new folder becomes current";
        ASSERT_TRUE(folder->HasOwnFields());
        EXPECT_EQ(folder->StoredIconIndex(), 0) << "the icon is the dialog's, untouched here";
    }
    TPwdFolder* persons = ChildFolder(*web, "Persons");
    TPwdFieldsList& layout = *persons->OwnFields();
    EXPECT_EQ(layout.SectionNames(), (std::vector<std::string>{"Personal info", "Work", "Additional info"}));
    // The Persons layout has 24 fields spread over the three sections.
    EXPECT_EQ(layout.Count(), 24);
    // 7 pixels per character without a desktop's scaling.
    EXPECT_EQ(layout.FindByName("E-Mail")->ColumnWidth(), 18 * 7);
    EXPECT_EQ(layout.FindByName("Work Address")->GetSection(), 1);
    EXPECT_EQ(ChildFolder(*web, "Credit cards")->OwnFields()->FindByName("CVV2")->SubType(), fstPassword);

    View().SetCurrentFolder(web);
    TPwdFolder* plain = NewFolder("Plain", "Use parent fields");
    ASSERT_NE(plain, nullptr);
    // With "Use parent fields" no layout is copied, yet the database is still marked modified by
    // the new folder.
    EXPECT_FALSE(plain->HasOwnFields());
    EXPECT_TRUE(team->Modified());
}

TEST_F(FolderEditorTest, ATemplateEqualToTheParentsLayoutGivesNoOwnLayout) {
    TPwdFolder* notes = NewFolder("Notes", "Notes");
    ASSERT_NE(notes, nullptr);
    ASSERT_TRUE(notes->HasOwnFields());
    // The first Notes folder is now current, so this one is created inside it. Its layout would
    // equal its parent's, so no own copy is kept.
    TPwdFolder* inner = NewFolder("More notes", "Notes");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->GetParentFolder(), notes);
    EXPECT_FALSE(inner->HasOwnFields());
}

TEST_F(FolderEditorTest, NamesAreMadeUniqueAmongSiblingsOnly) {
    EXPECT_EQ(NewFolder("Mail", "Use parent fields")->GetName(), "Mail");
    View().SetCurrentFolder(web);
    // Between the creations, Web is set current again so the three "Mail" folders are siblings.
    // Names only clash among siblings, giving "Mail", "Mail (2)" and "Mail (3)".
    EXPECT_EQ(NewFolder("Mail", "Use parent fields")->GetName(), "Mail (2)");
    View().SetCurrentFolder(web);
    EXPECT_EQ(NewFolder("Mail", "Use parent fields")->GetName(), "Mail (3)");
    EXPECT_EQ(FolderNames(*web), (std::vector<std::string>{"Mail", "Mail (2)", "Mail (3)"}));

    // Renaming a folder to its own name keeps it; to a sibling's, the first free number.
    View().SetCurrentFolder(ChildFolder(*web, "Mail (2)"));
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Type("name", "Mail (2)").PressOk();
        EXPECT_EQ(View().EditFolder(true)->GetName(), "Mail (2)");
    }
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Type("name", "Mail").PressOk();
        // Renaming "Mail (2)" to "Mail" clashes with the sibling "Mail". Number 2 is free once the
        // folder's own name is left out, so it stays "Mail (2)".
        EXPECT_EQ(View().EditFolder(true)->GetName(), "Mail (2)");
    }
    View().SetCurrentFolder(ChildFolder(*web, "Mail (3)"));
    test::TScriptedBinder dialog(Editor());
    dialog.Type("name", "Mail").PressOk();
    // For "Mail (3)", both "Mail" and "Mail (2)" are taken by siblings, so the first free number
    // is 3 again.
    EXPECT_EQ(View().EditFolder(true)->GetName(), "Mail (3)");
}

TEST_F(FolderEditorTest, TheEditDialogShowsNameAndIconAndChangesBoth) {
    web->Edit();
    web->SetIconIndex(5);
    web->Post();
    test::TScriptedBinder dialog(Editor());
    std::vector<std::string> shown;
    // The controls are recorded as the dialog first shows them, before the typed answers are
    // applied.
    dialog.Do([&] {
        for (const auto& control : dialog.Controls) shown.push_back(control.Name + "=" + control.Text);
    });
    dialog.Type("name", "Websites").Type("img", "7").PressOk();
    TPwdFolder* edited = View().EditFolder(true);
    EXPECT_EQ(dialog.Caption, "Folder properties");
    // No template choice when editing.
    EXPECT_EQ(shown, (std::vector<std::string>{"name=Web", "img=5"}));
    ASSERT_EQ(edited, web);
    EXPECT_EQ(web->GetName(), "Websites");
    EXPECT_EQ(web->StoredIconIndex(), 7);

    // An icon beyond those the picker can show is shown as none.
    web->Edit();
    // With an index past the built-in icons, the picker control is expected to show "0" while the
    // stored index stays as it is.
    web->SetIconIndex(kBuiltInIconCount + 1);
    web->Post();
    // The same binder is reused. Controls[1] is the img control from the first run's order of name
    // then img.
    dialog.PressCancel();
    EXPECT_EQ(View().EditFolder(true), web);
    EXPECT_EQ(dialog.Controls[1].Text, "0");
    EXPECT_EQ(web->StoredIconIndex(), kBuiltInIconCount + 1) << "a cancelled dialog changes nothing";
}

TEST_F(FolderEditorTest, ANewFolderDialogProposesItsDefaultsAndCancelCreatesNothing) {
    test::TScriptedBinder dialog(Editor());
    dialog.PressCancel();
    // Cancel returns the current folder, not nullptr, and creates or modifies nothing.
    EXPECT_EQ(View().EditFolder(false), web);
    EXPECT_EQ(dialog.Caption, "New folder");
    EXPECT_EQ(dialog.Text("name"), "New folder");
    EXPECT_EQ(dialog.Text("template"), "Use parent fields");
    EXPECT_TRUE(dialog.Control("name").Required);
    EXPECT_TRUE(FolderNames(*web).empty());
    EXPECT_FALSE(team->Modified());
}

TEST_F(FolderEditorTest, AUserWithoutRightAGetsOnlyTheParentsLayout) {
    LogOnClerk();
    test::TScriptedBinder dialog(Editor());
    // A template name typed anyway is not among the choices: the parent's layout is kept.
    dialog.Type("template", "Persons").PressOk();
    TPwdFolder* folder = View().EditFolder(false);
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(folder->HasOwnFields());
    EXPECT_EQ(folder->GetName(), "New folder");
}

TEST_F(FolderEditorTest, ARefusedCreationIsShownAndLeavesNothing) {
    auto reader = std::make_unique<TPwdBaseUser>();
    reader->SetName("reader");
    reader->SetRights("V");
    reader->SetGuid(NewGuid());
    // A user holding only right V is added and logged on, so creating a folder is refused.
    team->Logon(team->Users().AddUser(std::move(reader)).Guid());
    team->SetModified(false);
    test::TScriptedBinder dialog(Editor());
    dialog.PressOk();
    // Answers the one message box that the refusal shows.
    ui->Answers = {1};
    EXPECT_EQ(View().EditFolder(false), nullptr);
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Access denied.");
    EXPECT_TRUE(FolderNames(*web).empty());
    // After the refusal the UI lock count and the wait count are both back to zero.
    EXPECT_EQ(app->UiLockCount(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(FolderEditorTest, TemplatesShowAndWriteTranslatedNames) {
    // Translations are keyed by resource group and text id. The template choice itself is then
    // typed as its translated caption, "Personen".
    SetResourceTranslation("foldertemplatestrings.ftres_persons", "Personen");
    SetResourceTranslation("foldertemplatestrings.ftres_personal_info", "Persoenliches");
    SetResourceTranslation("foldertemplatestrings.ftres_first_name", "Vorname");
    SetResourceTranslation("pwdbase.fndescription", "Beschreibung");
    TPwdFolder* folder = NewFolder("Kontakte", "Personen");
    ASSERT_NE(folder, nullptr);
    TPwdFieldsList& layout = *folder->OwnFields();
    EXPECT_EQ(layout.SectionNames()[0], "Persoenliches");
    EXPECT_EQ(layout.SectionNames()[1], "Work") << "a text without a translation stays";
    EXPECT_NE(layout.FindByName("Vorname"), nullptr);
    EXPECT_NE(layout.FindByName("Beschreibung"), nullptr);
    // Fields without a translation, such as Last name, keep their untranslated names.
    EXPECT_NE(layout.FindByName("Last name"), nullptr);

    // The translations are read again for the next dialog.
    SetResourceTranslation("foldertemplatestrings.ftres_first_name", "Prenom");
    View().SetCurrentFolder(web);
    TPwdFolder* second = NewFolder("Contacts", "Personen");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->OwnFields()->FindByName("Prenom"), nullptr);
    EXPECT_EQ(Editor().TranslateName("No such text"), "No such text");
}

TEST_F(FolderEditorTest, TemplateFoldersOfANewDatabase) {
    TPwdBase db;
    db.SetCipherList(test::kDbOneCipher);
    // The last argument is an icon number. In this case, passing 3 stores icon 4.
    View().AddTemplateFolder(db, "Credit cards", "credit_cards", 3);
    View().AddTemplateFolder(db, "Contacts", "persons", 13);
    EXPECT_EQ(FolderNames(db), (std::vector<std::string>{"Credit cards", "Contacts"}));
    TPwdFolder* cards = ChildFolder(db, "Credit cards");
    EXPECT_EQ(cards->StoredIconIndex(), 4);
    ASSERT_TRUE(cards->HasOwnFields());
    EXPECT_EQ(cards->OwnFields()->Count(), 10);
    EXPECT_EQ(ChildFolder(db, "Contacts")->OwnFields()->Count(), 24);

    // An unknown template resource throws Exception and adds no folder, so the two earlier folders
    // remain.
    EXPECT_THROW(View().AddTemplateFolder(db, "Nothing", "no_such_template", 0), Exception);
    EXPECT_EQ(FolderNames(db).size(), 2u) << "a missing resource creates nothing";
}

}  // namespace
}  // namespace qv
