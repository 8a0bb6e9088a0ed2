// The record dialog's model and the data view's record command: the dialog's fields and their
// order, writing the typed values back by field type, passwords and the right to see them,
// preset values, the stamps of a change, and the shared-database protocol around the dialog
// (re-read before it, lock and re-read after it, another program's changes and deletions).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "base/Exception.h"
#include "base/Locale.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordValues.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::FindFolder;
using test::FindRecord;
using test::TextOf;

// The one password that opens the database, used by the controller's open and by the separate
// copies ChangeFile and ReadFile make.
constexpr char kPassword[] = "correct horse";
// A list with one entry, passed to SetCipherList; the fixture registers the standard ciphers
// before any database uses it.
const std::string kOneCipher("\x09", 1);

// A user's format that differs from the built-in one in every part the dialog reads.
TFormatSettings DialogFormat() {
    // Against this format "1,5" reads as 1.5, "2.25" is refused, and a date shows as 05.03.2024,
    // the slashes of ShortDateFormat giving way to DateSeparator.
    TFormatSettings settings;
    settings.DecimalSeparator = ',';
    settings.ThousandSeparator = '.';
    settings.DateSeparator = '.';
    settings.ShortDateFormat = "dd/mm/yyyy";
    return settings;
}

// Days since 1899-12-30.
constexpr double k2024_03_05 = 45356;
// One day after the constant above; 45356 + 0.75 in MakeDatabase is 18:00 on the earlier day, as
// the dialog shows it.
constexpr double k2024_03_06 = 45357;

/// The record dialog names no field: its controls are found by the layout field's name.
std::string LayoutFieldName(const TEditorField& field) {
    // Every field of the record editor is taken as a TRecordEditorField; one without a layout
    // field gets an empty name.
    const auto& item = static_cast<const TRecordEditorField&>(field);
    return item.Field != nullptr ? item.Field->Name() : std::string();
}

TPwdField* FieldOf(TPwdPassword& record, const char* name) {
    TPwdField* field = record.GetFields()->FindByName(name);
    // A missing field is reported by name, and null is returned.
    EXPECT_NE(field, nullptr) << name;
    return field;
}

std::string RawOf(TPwdPassword& record, const char* name) {
    TPwdField& field = *FieldOf(record, name);
    // The scope lifts the field's read restriction while it lives; the string is copied out before
    // the scope ends at the return.
    const TUnrestrictedReadScope scope(field);
    return std::string(field.GetRawValue().View());
}

int RecordCount(TPwdFolder& folder) {
    // Counts direct records only; subfolders and their contents are left out.
    int count = 0;
    for (TPwdItem* item : folder.GetItems()) count += item->IsFolder() ? 0 : 1;
    return count;
}

class RecordEditorTest : public ::testing::Test {
protected:
    RecordEditorTest() {
        RegisterStandardCiphers();
        // The user format is in place before the controller is built and stays until the
        // destructor puts the previous one back, after the controller is gone.
        previousFormat = SetFormatSettings(DialogFormat());
        app = CreateController<TPwdMgrApp>();
        ui = std::make_unique<test::TScriptedUi>(*app);
        dir = home.path + "/dbs";
        std::filesystem::create_directories(dir);
        file = dir + "/vqbase1.dat";
    }
    ~RecordEditorTest() override {
        // The view drops its current folder before the controller and the databases it holds are
        // destroyed.
        if (app) app->MainView().SetCurrentFolder(nullptr);
        app.reset();
        SetFormatSettings(previousFormat);
    }

    /// Saves database "Team": a layout of the default fields and four more in the second
    /// section, a folder "Web" (icon 5) with the record "Bank", then opens it through the
    /// controller's list.
    void MakeDatabase(bool shared) {
        {
            // Built and saved in its own scope, so this copy is gone before the controller opens
            // the file.
            TPwdBase db;
            db.SetPassword(kPassword);
            db.SetCipherList(kOneCipher);
            db.SetName("Team");
            db.SetShared(shared);
            TPwdFieldsList& fields = *db.GetFields();
            // Section 1 with positions 10 to 13 puts the four added fields after the default ones,
            // in this order.
            const auto add = [&](const char* name, int type, int subType, int position) {
                return test::AddSectionField(fields, name, type, subType, 1, position);
            };
            add("Count", ftInteger, fstRegular, 10);
            add("Rate", ftFloat, fstRegular, 11);
            add("Active", ftBoolean, fstRegular, 12);
            // The list's values are separated by CR LF.
            add("Level", ftText, fstList, 13)->SetListValues("Gold\r\nSilver");
            TPwdFolder* folder = test::AddFolder(db, "Web");
            // The icon is set between Edit and Post, as any change of an item is.
            folder->Edit();
            folder->SetIconIndex(5);
            folder->Post();
            // Values are given as text in the user format set above: "1,5" for the float, "+" for
            // the ticked box.
            TPwdPassword* record = test::AddRecord(*folder, {{"Title", "Bank"},
                                                        {"User name", "alice"},
                                                        {"URL", "https://bank.example"},
                                                        {"Password", "s3cret"},
                                                        {"Description", "line one\r\nline two\r\n"},
                                                        {"Count", "7"},
                                                        {"Rate", "1,5"},
                                                        {"Active", "+"},
                                                        {"Level", "Silver"}});
            record->Edit();
            // No icon of its own (a new record starts with the first built-in one).
            record->SetIconIndex(0);
            // 0.75 of a day is 18:00 on 5 March.
            FieldOf(*record, "Expire on")->SetAsDateTime(k2024_03_05 + 0.75);
            // An old stamp, so a test can tell whether a command stamped the record again.
            FieldOf(*record, "Modified")->SetAsDateTime(45000);
            record->Post();
            db.SaveToFile(file, true);
        }
        // The file is listed and opened through the controller, which from here holds team.
        team = &test::ListAndOpenFirst(*app, dir, kPassword);
        // This text follows the user's GUID in the Modified by stamp.
        team->ChangeAuthor = "tester@desk";
        // Each test starts from an unmodified database, whatever the open and the author did.
        team->SetModified(false);
        web = FindFolder(*team, "Web");
        bank = FindRecord(*web, "Bank");
    }

    TDataView& View() { return app->MainView(); }
    TRecordEditor& Editor() { return View().RecordEditor(); }

    /// A dialog for the record editor whose controls carry the layout fields' names.
    std::unique_ptr<test::TScriptedBinder> Dialog() {
        auto dialog = std::make_unique<test::TScriptedBinder>(Editor());
        // Controls carry the layout field's name, so steps find them by field name.
        dialog->ControlName = LayoutFieldName;
        return dialog;
    }

    /// At the dialog's next run: reveals every password field, as its "Show" box does, which
    /// puts the revealed value into the edit.
    void RevealPasswords(test::TScriptedBinder& dialog) {
        // dialog is captured by reference, so the binder must outlive the run; the step runs
        // inside the dialog's next run.
        dialog.Do([this, &dialog] {
            for (int i = 0; i < Editor().Fields().Count(); ++i) {
                TRecordEditorField& field = Editor().Field(i);
                if (field.Field->SubType() != fstPassword) continue;
                ASSERT_TRUE(field.RevealPassword());
                // Revealing changes the field's value but not the control's text, so the step
                // copies it across, as the Show box would.
                dialog.Controls[static_cast<std::size_t>(i)].Text = field.Value();
            }
        });
    }

    /// Adds the users "viewer" (rights U and V, not M), "clerk" (I and U, not V) and "reader"
    /// (V, not U); the administrator stays logged on.
    void AddUsers() {
        // Each user's GUID is kept by name for LogOnAs.
        for (const auto& [name, rights] : {std::pair<const char*, const char*>{"viewer", "UV"},
                                           {"clerk", "IU"},
                                           {"reader", "V"}}) {
            auto user = std::make_unique<TPwdBaseUser>();
            user->SetName(name);
            user->SetRights(rights);
            user->SetGuid(NewGuid());
            users[name] = user->Guid();
            team->Users().AddUser(std::move(user));
        }
        // Adding users marks the database modified; cleared so tests start unmodified.
        team->SetModified(false);
    }
    void LogOnAs(const std::string& name) {
        // Cleared again so a check of Modified sees only the command under test.
        team->Logon(users.at(name));
        team->SetModified(false);
    }

    /// Another program changes the database file.
    void ChangeFile(const std::function<void(TPwdBase& other)>& change) {
        // A second, independent TPwdBase on the same file plays the other program.
        TPwdBase other;
        other.SetFileName(file);
        other.OpenWithPassword(kPassword);
        change(other);
        // An empty name saves to the file it was opened from, which the shared tests then see as
        // changed.
        other.SaveToFile(std::string(), true);
    }

    /// The file as another program reads it.
    std::unique_ptr<TPwdBase> ReadFile() {
        // A fresh copy read from disk, to see what a command really saved.
        auto other = std::make_unique<TPwdBase>();
        other->SetFileName(file);
        other->OpenWithPassword(kPassword);
        return other;
    }

    void ExpectCommandEnded() {
        // Every command, however it ends, must release the UI lock and the wait cursor, empty the
        // editor's field list and leave no lock file beside the database.
        EXPECT_EQ(app->UiLockCount(), 0);
        EXPECT_EQ(app->WaitCount(), 0);
        EXPECT_EQ(Editor().Fields().Count(), 0);
        EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
    }

    // Declared first, so it is built before and destroyed after everything else, the controller
    // included; tests set clock.clock.now and compare stamps with it.
    test::ScopedFakeClock clock;
    test::TempHome home;
    TFormatSettings previousFormat;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    std::string dir;
    std::string file;
    TPwdBase* team = nullptr;
    TPwdFolder* web = nullptr;
    TPwdPassword* bank = nullptr;
    std::map<std::string, TGuid> users;
};

// --- the dialog's fields

TEST_F(RecordEditorTest, TheDialogShowsTheLayoutInEditorOrderWithStampsReadOnlyAndThePasswordHidden) {
    MakeDatabase(false);
    auto dialog = Dialog();
    dialog->PressCancel();
    // Cancel returns no record.
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), nullptr);

    EXPECT_EQ(dialog->Caption, "Record properties");
    std::vector<std::string> names;
    std::string readOnly;
    for (const auto& control : dialog->Controls) {
        names.push_back(control.Name);
        if (control.ReadOnly) readOnly += control.Name + ";";
    }
    // Layout order differs: "Modified" comes before "Created", "Description" before "Modified by".
    EXPECT_EQ(names, (std::vector<std::string>{"Title", "User name", "Account", "URL", "Password", "Created", "Modified",
                                               "Modified by", "Expire on", "Description", "Count", "Rate", "Active",
                                               "Level"}));
    // Only the three stamps are read-only.
    EXPECT_EQ(readOnly, "Created;Modified;Modified by;");
    // The password shows as a placeholder until revealed.
    EXPECT_EQ(dialog->Text("Password"), "******");
    // 45356.75 shown in the user's date format with its time of day.
    EXPECT_EQ(dialog->Text("Expire on"), "05.03.2024 18:00:00");
    EXPECT_EQ(dialog->Text("Rate"), "1,5");
    EXPECT_EQ(dialog->Text("Active"), "+");
    EXPECT_EQ(dialog->Text("Created"), "");
    // The dialog ran once and was released once, also on Cancel.
    EXPECT_EQ(dialog->Runs, 1);
    EXPECT_EQ(dialog->Releases, 1);
    ExpectCommandEnded();
}

TEST_F(RecordEditorTest, OkWithoutChangesWritesNothing) {
    MakeDatabase(false);
    ASSERT_EQ(bank->StoredIconIndex(), 0);
    // A time unlike every stored stamp, so a stray stamp would show.
    clock.clock.now = 46100.25;
    const SecureBytes values = bank->GetValueBuffer();
    const int logCount = team->ChangesLog().Count();
    auto dialog = Dialog();
    // Run once with the database clean and once already modified; OK without changes must leave
    // the flag as it found it either way.
    for (const bool modifiedBefore : {false, true}) {
        SCOPED_TRACE(modifiedBefore);
        team->SetModified(modifiedBefore);
        dialog->PressOk();
        EXPECT_EQ(View().EditRecord(true, bank, false, ""), bank);
        // OkAccepted counts over both rounds of the one binder: 1 after the first, 2 after the
        // second.
        EXPECT_EQ(dialog->OkAccepted, modifiedBefore ? 2 : 1);
        // No icon of its own stays so, although the picker shows it as icon 0.
        EXPECT_EQ(bank->StoredIconIndex(), 0);
        // Also the note that ends in a line break, which the dialog's trimming would change.
        EXPECT_TRUE(bank->GetValueBuffer() == values);
        // Still the old stamp 45000: nothing was stamped.
        EXPECT_EQ(FieldOf(*bank, "Modified")->GetAsDateTime(), 45000);
        EXPECT_EQ(RawOf(*bank, "Modified by"), "");
        // No change-log entry either.
        EXPECT_EQ(team->ChangesLog().Count(), logCount);
        EXPECT_EQ(team->Modified(), modifiedBefore);
        EXPECT_EQ(bank->EditState(), esBrowse);
        ExpectCommandEnded();
    }
}

TEST_F(RecordEditorTest, ANewRecordGetsDefaultsTheFoldersIconAndAllThreeStamps) {
    MakeDatabase(false);
    // A layout field's default text fills new records.
    TPwdField* user = team->GetFields()->FindByName("User name");
    user->SetDefaultText("admin");
    // Changing a default marks the database modified; cleared so the check below shows the insert
    // did it.
    team->SetModified(false);
    View().SetCurrentFolder(web);
    ASSERT_EQ(View().Folder(), web);

    auto dialog = Dialog();
    TPwdItem* shown = nullptr;
    // Runs inside the dialog, while the new record exists but is not yet posted.
    dialog->Do([&] {
        EXPECT_EQ(dialog->Caption, "New record");
        EXPECT_EQ(dialog->Text("User name"), "admin");
        // A new record's password shows its (empty) default, not the placeholder.
        EXPECT_EQ(dialog->Text("Password"), "");
        // The picker shows 4 for the folder's stored icon 5, and the record stores 5 again: stored
        // indexes run one above the picker's, with 0 kept for no icon of its own.
        EXPECT_EQ(Editor().IconIndex, 4);
        // Kept to show that the returned record is the very object the dialog edited.
        shown = Editor().Record;
    });
    // The title is trimmed on OK.
    dialog->Type("Title", "  Shop  ").Type("Password", "pw").PressOk();
    TPwdItem* made = View().EditRecord(false, nullptr, false, "");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made, shown);
    auto& record = *static_cast<TPwdPassword*>(made);
    EXPECT_EQ(made->GetParentFolder(), web);
    EXPECT_EQ(made->EditState(), esBrowse);
    EXPECT_EQ(TextOf(record, "Title"), "Shop");
    EXPECT_EQ(TextOf(record, "User name"), "admin");
    EXPECT_EQ(TextOf(record, "Password"), "pw");
    EXPECT_EQ(made->StoredIconIndex(), 5);
    EXPECT_EQ(FieldOf(record, "Created")->GetAsDateTime(), clock.clock.now);
    EXPECT_EQ(FieldOf(record, "Modified")->GetAsDateTime(), clock.clock.now);
    const TGuid userGuid = team->GetCurrentUserGuid();
    // Modified by holds the user's GUID bytes followed by the ChangeAuthor text.
    EXPECT_EQ(RawOf(record, "Modified by"),
              std::string(reinterpret_cast<const char*>(userGuid.Bytes), sizeof userGuid.Bytes) + "tester@desk");
    EXPECT_TRUE(team->Modified());
    // The insert is in the change log.
    bool inserted = false;
    // The insert must be in the change log as caInsert under the new record's GUID.
    for (int i = 0; i < team->ChangesLog().Count(); ++i) {
        const TPwdBaseChangeRec& entry = team->ChangesLog().GetEntry(i);
        inserted |= entry.Action == caInsert && entry.ItemGuid == made->Guid();
    }
    EXPECT_TRUE(inserted);
    // The new record becomes the focused item.
    EXPECT_EQ(View().FocusedItem(), made);
    ExpectCommandEnded();
}

TEST_F(RecordEditorTest, ACancelledNewRecordIsRemoved) {
    MakeDatabase(false);
    View().SetCurrentFolder(web);
    auto dialog = Dialog();
    dialog->Type("Title", "Gone").PressCancel();
    EXPECT_EQ(View().EditRecord(false, nullptr, false, ""), nullptr);
    // Only Bank remains: the cancelled record was removed again.
    EXPECT_EQ(RecordCount(*web), 1);
    // Adding and removing the record left the database unmodified.
    EXPECT_FALSE(team->Modified());
    ExpectCommandEnded();
}

// --- writing the typed values

TEST_F(RecordEditorTest, TypedValuesAreStoredByFieldType) {
    MakeDatabase(false);
    struct TCase {
        const char* field;
        const char* typed;
        std::function<void(TPwdPassword&)> check;
    };
    const std::vector<TCase> cases = {
        {"Title", "  Bank two\t", [](TPwdPassword& r) { EXPECT_EQ(TextOf(r, "Title"), "Bank two"); }},
        {"URL", "http://", [](TPwdPassword& r) { EXPECT_EQ(RawOf(r, "URL"), ""); }},
        {"URL", "  https://x.example/  ", [](TPwdPassword& r) { EXPECT_EQ(TextOf(r, "URL"), "https://x.example/"); }},
        {"Description", "new\r\nnote\r\n", [](TPwdPassword& r) { EXPECT_EQ(TextOf(r, "Description"), "new\r\nnote"); }},
        // The displayed date-and-time form reads back; the time of day is dropped.
        {"Expire on", "06.03.2024 10:30",
         [](TPwdPassword& r) { EXPECT_EQ(FieldOf(r, "Expire on")->GetAsDateTime(), k2024_03_06); }},
        {"Expire on", "06.03.2024",
         [](TPwdPassword& r) { EXPECT_EQ(FieldOf(r, "Expire on")->GetAsDateTime(), k2024_03_06); }},
        {"Expire on", "", [](TPwdPassword& r) { EXPECT_EQ(FieldOf(r, "Expire on")->GetAsDateTime(), 0); }},
        {"Count", " -42 ", [](TPwdPassword& r) { EXPECT_EQ(FieldOf(r, "Count")->GetAsInteger(), -42); }},
        {"Rate", "2,25", [](TPwdPassword& r) { EXPECT_EQ(FieldOf(r, "Rate")->GetAsFloat(), 2.25); }},
        {"Active", "", [](TPwdPassword& r) { EXPECT_FALSE(FieldOf(r, "Active")->GetAsBoolean()); }},
        {"Level", "Gold", [](TPwdPassword& r) { EXPECT_EQ(TextOf(r, "Level"), "Gold"); }},
    };
    auto dialog = Dialog();
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- [" + c.typed + "]");
        dialog->Type(c.field, c.typed).PressOk();
        ASSERT_EQ(View().EditRecord(true, bank, false, ""), bank);
        c.check(*bank);
        // Every applied change stamps Modified with the fake clock.
        EXPECT_EQ(FieldOf(*bank, "Modified")->GetAsDateTime(), clock.clock.now);
        ExpectCommandEnded();
        // The check box the other way round: "1" is what a ticked box gives.
        if (std::string(c.field) == "Active") {
            dialog->Check("Active", true).PressOk();
            ASSERT_EQ(View().EditRecord(true, bank, false, ""), bank);
            EXPECT_TRUE(FieldOf(*bank, "Active")->GetAsBoolean());
        }
    }
    // The password was never typed over, so its placeholder wrote nothing.
    EXPECT_EQ(TextOf(*bank, "Password"), "s3cret");
    EXPECT_TRUE(team->Modified());
}

TEST_F(RecordEditorTest, AValueThatDoesNotReadKeepsTheDialogOpenOnItsField) {
    MakeDatabase(false);
    const struct {
        const char* field;
        const char* typed;
        const char* message;
    } cases[] = {
        {"Expire on", "2024-03-06", "Invalid field value. \"Expire on\" expects a date written as dd.mm.yyyy."},
        {"Expire on", "31.02.2024", "Invalid field value. \"Expire on\" expects a date written as dd.mm.yyyy."},
        {"Count", "12a", "Invalid field value. \"Count\" expects a whole number."},
        {"Count", "", "Invalid field value. \"Count\" expects a whole number."},
        {"Count", "99999999999", "Invalid field value. \"Count\" expects a whole number."},
        {"Rate", "2.25", "Invalid field value. \"Rate\" expects a number such as 1,5."},
        {"Title", "   ", "Please enter a value for \"Title\"."},
        {"Level", "", "Please enter a value for \"Level\"."},
    };
    const SecureBytes values = bank->GetValueBuffer();
    auto dialog = Dialog();
    // Worked through the cases: the ISO form and 31 February do not fit dd.mm.yyyy; "12a", an
    // empty text and 99999999999 are no whole number; "2.25" uses the dot the user format does not
    // take; blanks alone leave Title and Level empty, which they may not be.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- [" + c.typed + "]");
        ui->Shown.clear();
        // One answer, for the error box.
        ui->Answers = {1};
        // A valid change before the bad value must not be written either.
        dialog->Type("User name", "bob").Type(c.field, c.typed).PressOk();
        // The rejected OK leaves the dialog open; Cancel then closes it, and the command returns
        // no record.
        dialog->Do([&] { EXPECT_TRUE(dialog->IsOpen()); }).PressCancel();
        EXPECT_EQ(View().EditRecord(true, bank, false, ""), nullptr);
        ASSERT_EQ(ui->Shown.size(), 1u);
        EXPECT_EQ(ui->Shown[0].Text, c.message);
        EXPECT_EQ(ui->Shown[0].Flags, 16);
        // Focus goes to the field whose value failed, and to no other.
        EXPECT_EQ(dialog->Focused, std::vector<std::string>{c.field});
        // Even the valid User name typed before the bad value was not written.
        EXPECT_TRUE(bank->GetValueBuffer() == values);
        EXPECT_FALSE(team->Modified());
        ExpectCommandEnded();
    }
}

// --- passwords

TEST_F(RecordEditorTest, RevealPasswordNeedsRightVAndReadsWithoutRightM) {
    MakeDatabase(false);
    AddUsers();
    // Drives the editor model without a dialog: record, edit mode, the record's values, then the
    // field list, in this order.
    const auto reveal = [&](bool expectRevealed, const char* expectValue) {
        TRecordEditor& editor = Editor();
        editor.Record = bank;
        editor.SetMode(true);
        bank->PrepareValues(0);
        editor.LoadFields();
        TRecordEditorField* password = nullptr;
        for (int i = 0; i < editor.Fields().Count(); ++i) {
            TRecordEditorField& field = editor.Field(i);
            if (field.Field->SubType() == fstPassword) password = &field;
            // Every other field answers at once and stays as it was.
            else if (field.Field->Name() == "Title") {
                EXPECT_TRUE(field.RevealPassword());
                EXPECT_EQ(field.Value(), "Bank");
            }
        }
        ASSERT_NE(password, nullptr);
        // Every load starts with the placeholder.
        EXPECT_EQ(password->Value(), "******");
        EXPECT_EQ(password->RevealPassword(), expectRevealed);
        EXPECT_EQ(password->Value(), expectValue);
        EXPECT_EQ(password->Revealed, expectRevealed);
        // Revealing leaves no unrestricted read switched on behind it.
        EXPECT_FALSE(password->Field->UnrestrictedRead);
        // Cleared so the next call and the fixture's end find no fields or record left over.
        editor.Fields().Clear();
        editor.Record = nullptr;
    };
    {
        SCOPED_TRACE("administrator");
        reveal(true, "s3cret");
    }
    {
        SCOPED_TRACE("V without M");
        LogOnAs("viewer");
        // Right V alone is enough to see the password, without M.
        reveal(true, "s3cret");
    }
    {
        SCOPED_TRACE("without V: revealed, as the placeholder");
        LogOnAs("clerk");
        // Without V the call still reports success and marks the field revealed, but the value
        // stays the placeholder.
        reveal(true, "******");
    }
}

TEST_F(RecordEditorTest, RevealPasswordRefusedByTheActionLogIsShown) {
    MakeDatabase(false);
    // With action logging on, revealing a password is refused with a message.
    team->ActionLogging = true;
    TRecordEditor& editor = Editor();
    editor.Record = bank;
    editor.SetMode(true);
    bank->PrepareValues(0);
    editor.LoadFields();
    ui->Answers = {1};
    for (int i = 0; i < editor.Fields().Count(); ++i) {
        TRecordEditorField& field = editor.Field(i);
        if (field.Field->SubType() != fstPassword) continue;
        EXPECT_FALSE(field.RevealPassword());
        // A refused reveal keeps the placeholder and leaves Revealed off.
        EXPECT_EQ(field.Value(), "******");
        EXPECT_FALSE(field.Revealed);
    }
    // One password field, one message.
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Actions logging is not implemented.");
    editor.Fields().Clear();
    editor.Record = nullptr;
}

TEST_F(RecordEditorTest, APasswordIsWrittenOnlyWhenChangedOrRevealedAndOnlyWithRightV) {
    MakeDatabase(false);
    AddUsers();
    auto dialog = Dialog();

    // Revealed and left alone: the same value, nothing changed.
    RevealPasswords(*dialog);
    // The revealed value fills the control, so OK compares it with the stored one.
    dialog->Do([&] { EXPECT_EQ(dialog->Text("Password"), "s3cret"); }).PressOk();
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), bank);
    // Revealed but unchanged counts as no change.
    EXPECT_FALSE(team->Modified());

    // Typed over the placeholder: written.
    dialog->Type("Password", "n3w").PressOk();
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), bank);
    EXPECT_EQ(TextOf(*bank, "Password"), "n3w");

    // Without right V: another value is not written, the rest is.
    LogOnAs("clerk");
    dialog->Type("Password", "stolen").Type("User name", "carol").PressOk();
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), bank);
    // Without V the new password is dropped, yet the other field's change is kept.
    EXPECT_EQ(TextOf(*bank, "Password"), "n3w");
    EXPECT_EQ(TextOf(*bank, "User name"), "carol");

    // Without right U the dialog only shows: OK applies nothing.
    LogOnAs("reader");
    dialog->Type("User name", "dave").PressOk();
    // Without U, OK applies nothing and returns no record.
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), nullptr);
    EXPECT_EQ(TextOf(*bank, "User name"), "carol");
    EXPECT_FALSE(team->Modified());
    ExpectCommandEnded();
}

TEST_F(RecordEditorTest, APasswordIsStoredExactlyAsTypedAndAShownOneLeftAloneIsNotRewritten) {
    MakeDatabase(false);
    auto dialog = Dialog();

    // Blanks at either end belong to a pass phrase: typed, generated or pasted alike.
    for (const std::string typed : {" pass phrase ", "\tpw\t", "  ", "x "}) {
        SCOPED_TRACE(typed);
        dialog->Type("Password", typed).PressOk();
        EXPECT_EQ(View().EditRecord(true, bank, false, ""), bank);
        // Stored with its blanks, unlike a title, which is trimmed.
        EXPECT_EQ(TextOf(*bank, "Password"), typed);
    }

    dialog->Type("Password", " pass phrase ").PressOk();
    ASSERT_EQ(View().EditRecord(true, bank, false, ""), bank);
    team->SetModified(false);
    // Taken after the save, to prove that the next OK leaves the bytes as they are.
    const SecureBytes values = bank->GetValueBuffer();
    const int logCount = team->ChangesLog().Count();
    RevealPasswords(*dialog);
    // Revealed and confirmed untouched: the blanks in the control must not count as a change.
    dialog->Do([&] { EXPECT_EQ(dialog->Text("Password"), " pass phrase "); }).PressOk();
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), bank);
    EXPECT_EQ(TextOf(*bank, "Password"), " pass phrase ");
    EXPECT_TRUE(bank->GetValueBuffer() == values);
    EXPECT_EQ(team->ChangesLog().Count(), logCount);
    EXPECT_FALSE(team->Modified());

    // A new record keeps its password's blanks too.
    View().SetCurrentFolder(web);
    dialog->Type("Title", "Shop").Type("Password", " pw ").PressOk();
    TPwdItem* made = View().EditRecord(false, nullptr, false, "");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(TextOf(*static_cast<TPwdPassword*>(made), "Password"), " pw ");
    ExpectCommandEnded();
}

// --- presets

TEST_F(RecordEditorTest, PresetsFillANewRecordSilently) {
    MakeDatabase(false);
    View().SetCurrentFolder(web);
    auto dialog = Dialog();
    // Presets are name=value pairs split at commas; a quoted value may hold a comma, and entries
    // with no equals sign or an unknown name, such as Nope, are skipped.
    const std::string presets =
        "@title@=Shop, Description=\"a, b\",no equals sign,Nope=1,@#abc=X,@url@=https://shop.example,"
        "@password@=pw1,@icon@=7,User name=one\x01two,@#2=acct,Created=01.01.2000";
    // With the third argument true the dialog runs and closes with no scripted step and no message
    // box.
    TPwdItem* made = View().EditRecord(false, nullptr, true, presets);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(dialog->Runs, 1);
    EXPECT_EQ(dialog->Releases, 1);
    EXPECT_TRUE(ui->Shown.empty());
    auto& record = *static_cast<TPwdPassword*>(made);
    EXPECT_EQ(TextOf(record, "Title"), "Shop");
    // The quotes around "a, b" are removed.
    EXPECT_EQ(TextOf(record, "Description"), "a, b");
    EXPECT_EQ(TextOf(record, "URL"), "https://shop.example");
    EXPECT_EQ(TextOf(record, "Password"), "pw1");
    // A byte 1 in a preset value is stored as CR LF.
    EXPECT_EQ(TextOf(record, "User name"), "one\r\ntwo");
    // @#2 names a field by its place in the dialog's order, counted from 0: Title 0, User name 1,
    // Account 2; @#abc has no number and is skipped.
    EXPECT_EQ(TextOf(record, "Account"), "acct");
    // @icon@=7 is stored as 7.
    EXPECT_EQ(made->StoredIconIndex(), 7);
    // The Created preset loses to the stamp written on saving.
    EXPECT_EQ(FieldOf(record, "Created")->GetAsDateTime(), clock.clock.now);
    EXPECT_EQ(RecordCount(*web), 2);
    ExpectCommandEnded();
}

TEST_F(RecordEditorTest, PresetsOnAnExistingRecordCountAsAChange) {
    MakeDatabase(false);
    // Bank first gets an icon of its own, to show the preset run keeps it.
    bank->Edit();
    bank->SetIconIndex(3);
    bank->Post();
    team->SetModified(false);
    const int logCount = team->ChangesLog().Count();
    auto dialog = Dialog();
    // Presets on an existing record apply with no dialog step and count as a change: one log entry
    // and a fresh stamp.
    EXPECT_EQ(View().EditRecord(true, bank, true, "Account=acct"), bank);
    EXPECT_EQ(TextOf(*bank, "Account"), "acct");
    EXPECT_EQ(bank->StoredIconIndex(), 3);
    EXPECT_TRUE(team->Modified());
    EXPECT_EQ(FieldOf(*bank, "Modified")->GetAsDateTime(), clock.clock.now);
    EXPECT_EQ(team->ChangesLog().Count(), logCount + 1);
    ExpectCommandEnded();
}

TEST_F(RecordEditorTest, CancelledPresetsOnAnExistingRecordLeaveNoTrace) {
    MakeDatabase(false);
    const SecureBytes values = bank->GetValueBuffer();
    const int logCount = team->ChangesLog().Count();
    auto dialog = Dialog();
    // The dialog shows the preset values, but Cancel must undo them.
    dialog->Do([&] { EXPECT_EQ(dialog->Text("Account"), "acct"); }).PressCancel();
    EXPECT_EQ(View().EditRecord(true, bank, false, "Account=acct,@icon@=9"), nullptr);
    EXPECT_TRUE(bank->GetValueBuffer() == values);
    // The @icon@=9 preset is dropped with the rest.
    EXPECT_EQ(bank->StoredIconIndex(), 0);
    EXPECT_EQ(bank->EditState(), esBrowse);
    // A cancelled change must not reach the other copies through the change log.
    EXPECT_EQ(team->ChangesLog().Count(), logCount);
    EXPECT_FALSE(team->Modified());
    ExpectCommandEnded();
}

// --- failures

TEST_F(RecordEditorTest, AFailureInTheDialogAbandonsTheRecord) {
    MakeDatabase(false);
    View().SetCurrentFolder(web);
    const SecureBytes values = bank->GetValueBuffer();
    const int logCount = team->ChangesLog().Count();
    auto dialog = Dialog();
    // Two answers, one for each failure's message.
    ui->Answers = {1, 1};
    // A step that throws stands for the window failing mid-dialog, after Title was typed.
    dialog->Type("Title", "Half").Do([] { throw Exception("The window failed."); });
    EXPECT_EQ(View().EditRecord(false, nullptr, false, ""), nullptr);
    // The half-made record is removed.
    EXPECT_EQ(RecordCount(*web), 1);
    dialog->Do([] { throw Exception("The window failed."); });
    EXPECT_EQ(View().EditRecord(true, bank, false, "Account=acct"), nullptr);
    EXPECT_TRUE(bank->GetValueBuffer() == values);
    EXPECT_EQ(bank->EditState(), esBrowse);
    EXPECT_EQ(team->ChangesLog().Count(), logCount);
    EXPECT_FALSE(team->Modified());
    ASSERT_EQ(ui->Shown.size(), 2u);
    // The message shows the exception's text.
    EXPECT_EQ(ui->Shown[1].Text, "The window failed.");
    // The dialog is released after each failure too.
    EXPECT_EQ(dialog->Releases, 2);
    ExpectCommandEnded();
}

TEST_F(RecordEditorTest, NothingToEditShowsNoDialog) {
    MakeDatabase(false);
    auto dialog = Dialog();
    // No record given, so no dialog.
    EXPECT_EQ(View().EditRecord(true, nullptr, false, ""), nullptr);
    // A folder is no record, so no dialog either.
    EXPECT_EQ(View().EditRecord(true, web, false, ""), nullptr);
    EXPECT_EQ(View().EditRecord(false, nullptr, false, ""), nullptr);
    EXPECT_EQ(dialog->Runs, 0);
    ExpectCommandEnded();
}

// --- a shared database

class SharedRecordEditorTest : public RecordEditorTest {
protected:
    // Every shared test needs the shared database with Web as the current folder.
    SharedRecordEditorTest() {
        MakeDatabase(true);
        View().SetCurrentFolder(web);
    }
    /// The record titled title in the file's folder "Web".
    static TPwdPassword* InFile(TPwdBase& other, const std::string& title) {
        // Null when the folder or the record is missing, so a deletion can be checked.
        TPwdFolder* folder = FindFolder(other, "Web");
        return folder != nullptr ? FindRecord(*folder, title) : nullptr;
    }
};

TEST_F(SharedRecordEditorTest, TheDialogShowsWhatAnotherProgramSavedAndTheEditIsSavedAtOnce) {
    // The other program's change is saved before the dialog opens.
    ChangeFile([](TPwdBase& other) {
        TPwdPassword* record = InFile(other, "Bank");
        record->Edit();
        FieldOf(*record, "Account")->SetText("theirs");
        record->Post();
    });
    auto dialog = Dialog();
    // The dialog shows it, so the record was re-read from the file before the dialog ran.
    dialog->Do([&] { EXPECT_EQ(dialog->Text("Account"), "theirs"); }).Type("User name", "me").PressOk();
    TPwdItem* saved = View().EditRecord(true, bank, false, "");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(TextOf(*static_cast<TPwdPassword*>(saved), "User name"), "me");
    // Saved at once: nothing is left pending in memory.
    EXPECT_FALSE(team->Modified());
    const auto other = ReadFile();
    TPwdPassword* record = InFile(*other, "Bank");
    ASSERT_NE(record, nullptr);
    // Both programs' changes are in the file: theirs and the one typed here.
    EXPECT_EQ(TextOf(*record, "Account"), "theirs");
    EXPECT_EQ(TextOf(*record, "User name"), "me");
    EXPECT_EQ(FieldOf(*record, "Modified")->GetAsDateTime(), clock.clock.now);
    ExpectCommandEnded();
}

TEST_F(SharedRecordEditorTest, ARecordAnotherUserDeletedWhileTheDialogWasOpenIsReported) {
    auto dialog = Dialog();
    // The other program deletes Bank while the dialog is open.
    dialog->Type("User name", "me").Do([&] {
        ChangeFile([](TPwdBase& other) { InFile(other, "Bank")->Free(); });
    });
    dialog->PressOk();
    ui->Answers = {1};
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), nullptr);
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "The record has been deleted by other user.");
    EXPECT_EQ(ui->Shown[0].Flags, 16);
    // The re-read after OK removed Bank from this copy as well.
    EXPECT_EQ(FindRecord(*FindFolder(*team, "Web"), "Bank"), nullptr);
    EXPECT_FALSE(team->Modified());
    const auto other = ReadFile();
    EXPECT_EQ(RecordCount(*FindFolder(*other, "Web")), 0);
    ExpectCommandEnded();
}

TEST_F(SharedRecordEditorTest, ANewRecordGoesToTheReReadFolderWithOnlyTheValuesTypedInTheDialog) {
    // A default for Account, to show it does not reach the saved record.
    team->GetFields()->FindByName("Account")->SetDefaultText("default");
    team->SetModified(false);
    auto dialog = Dialog();
    // The other program adds a record while the dialog is open.
    dialog->Type("Title", "Mine").Do([&] {
        ChangeFile([](TPwdBase& other) { test::AddRecord(*FindFolder(other, "Web"), {{"Title", "Theirs"}}); });
    });
    dialog->PressOk();
    TPwdItem* made = View().EditRecord(false, nullptr, false, "User name=preset");
    ASSERT_NE(made, nullptr);
    // The new record hangs in the re-read Web folder, not in the object the dialog started from.
    EXPECT_EQ(made->GetParentFolder(), FindFolder(*team, "Web"));
    const auto other = ReadFile();
    // The other program's record survives this save.
    EXPECT_NE(InFile(*other, "Theirs"), nullptr);
    TPwdPassword* mine = InFile(*other, "Mine");
    ASSERT_NE(mine, nullptr);
    // The file holds the record under the returned record's GUID.
    EXPECT_EQ(mine->Guid(), made->Guid());
    // The default and the preset went with the record object the re-read replaced.
    EXPECT_EQ(TextOf(*mine, "Account"), "");
    EXPECT_EQ(TextOf(*mine, "User name"), "");
    // The icon is the one the dialog showed: the folder's.
    EXPECT_EQ(mine->StoredIconIndex(), 5);
    EXPECT_EQ(FieldOf(*mine, "Created")->GetAsDateTime(), clock.clock.now);
    EXPECT_EQ(FieldOf(*mine, "Modified")->GetAsDateTime(), clock.clock.now);
    EXPECT_FALSE(team->Modified());
    ExpectCommandEnded();
}

TEST_F(SharedRecordEditorTest, ARefusedLockCancelsTheRecordAndSavesNothing) {
    TPwdBase holder;
    holder.SetFileName(file);
    // A second TPwdBase holds the file's lock, so the controller's lock is refused.
    ASSERT_TRUE(holder.Lock(1));
    const SecureBytes values = bank->GetValueBuffer();
    auto dialog = Dialog();
    // One answer for each refused lock's message.
    ui->Answers = {2, 2};
    dialog->Type("Title", "Refused").PressOk();
    EXPECT_EQ(View().EditRecord(false, nullptr, false, ""), nullptr);
    dialog->Type("User name", "refused").PressOk();
    EXPECT_EQ(View().EditRecord(true, bank, false, ""), nullptr);
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text, "Cannot lock database 'Team' for exclusive access.");
    // The new record was cancelled and removed.
    EXPECT_EQ(RecordCount(*web), 1);
    EXPECT_TRUE(bank->GetValueBuffer() == values);
    EXPECT_EQ(bank->EditState(), esBrowse);
    EXPECT_FALSE(team->Modified());
    const auto other = ReadFile();
    EXPECT_EQ(RecordCount(*FindFolder(*other, "Web")), 1);
    EXPECT_EQ(TextOf(*InFile(*other, "Bank"), "User name"), "alice");
    // Checked one by one rather than with ExpectCommandEnded, while holder still holds its lock.
    EXPECT_EQ(app->UiLockCount(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
    holder.Unlock();
}

}  // namespace
}  // namespace qv
