// The layout dialogs' models and the data view's layout command: the rows and their order,
// moving and deleting rows (sections renumbered so that every field stays under the section it
// is written into), the field and section dialogs' checks, and writing the confirmed rows back:
// values converted for a new type, an inherited layout copied or edited at its owner, nothing
// written when nothing changed, and a refusal of the model shown with the lock released.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/FieldListEditor.h"
#include "app/PwdMgrApp.h"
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
using test::LayoutText;
using test::TextOf;

// The one password used to create the database, to open it in the controller, in SaveElsewhere and
// in the final reread check; all of them must match to open the file.
constexpr char kPassword[] = "correct horse";
// A one-byte cipher list built with an explicit length, passed to SetCipherList when MakeDatabase
// creates the file.
const std::string kOneCipher("\x09", 1);

// ---------------------------------------------------------------------------------------------
// Rows written and read as text: "[A] a1 a2 [B] b1" is section A with fields a1 and a2, then
// section B with b1; a field written "!name" is a system field (subtype 240).

void LoadRows(TFieldListEditor& editor, const std::string& text) {
    // Clearing first lets the table-driven tests reload the same editor for every case without
    // rows from the previous case leaking in.
    editor.Fields().Clear();
    std::istringstream words(text);
    std::string word;
    // Starting at -1 leaves fields written before any "[..]" word without a section and gives the
    // first section row number 0. For example, "[A] a1 [B] b1" yields A=0, a1 in 0, B=1 and b1 in
    // 1.
    std::int32_t section = -1;
    // Field ids count up from 100, one per field row, so every loaded field has a distinct id.
    // Positions are not set here; SortRows assigns them.
    std::int32_t fieldId = 100;
    while (words >> word) {
        auto& row = static_cast<TFieldsEditorField&>(editor.Rows().AddNew());
        // "[General]" gives substr(1, 9 - 2) = "General". Because words are split on whitespace,
        // names containing spaces cannot be written in this notation.
        if (word.front() == '[') {
            row.FieldType = 0;
            row.Section = ++section;
            row.SetName(word.substr(1, word.size() - 2));
        } else {
            row.FieldType = ftText;
            row.Section = section;
            row.FieldId = fieldId++;
            // The "!" mark becomes subtype fstCreated, which DumpRows reports back through
            // IsPredefined. The mark is stripped before the name is set.
            if (word.front() == '!') {
                row.SubType = fstCreated;
                word.erase(0, 1);
            }
            row.SetName(word);
        }
    }
    // SortRows orders the rows by section with each section row first and renumbers the field
    // positions, as the first test shows. The result matches the state the dialog itself would
    // hold.
    editor.SortRows();
}

// The inverse of LoadRows: section rows are bracketed, predefined fields get "!", and rows are
// joined by single spaces. An empty list gives "".
std::string DumpRows(const TFieldListEditor& editor) {
    std::string text;
    for (std::int32_t i = 0; i < editor.Rows().Count(); ++i) {
        const TFieldsEditorField& row = editor.Row(i);
        if (!text.empty()) text += ' ';
        text += row.IsSection() ? "[" + row.Name() + "]" : (row.IsPredefined() ? "!" : "") + row.Name();
    }
    return text;
}

/// What the apply relies on: section rows numbered 0, 1, 2, ... in list order, every field in
/// the section of the section row above it (-1 only when there is no section at all), indexes
/// and field positions following the list.
void ExpectConsistent(const TFieldListEditor& editor) {
    // Sections are counted first because section -1 on a field is acceptable only when the list
    // holds no section row at all.
    std::int32_t sections = 0;
    for (std::int32_t i = 0; i < editor.Rows().Count(); ++i) sections += editor.Row(i).IsSection() ? 1 : 0;
    std::int32_t section = -1;
    std::int32_t position = -1;
    for (std::int32_t i = 0; i < editor.Rows().Count(); ++i) {
        const TFieldsEditorField& row = editor.Row(i);
        SCOPED_TRACE(row.Name());
        // Each row's own Index must match its place in the list.
        EXPECT_EQ(row.Index(), i);
        if (row.IsSection()) {
            // Section numbers must run 0, 1, 2, ... in list order, whatever numbers the rows had
            // before.
            EXPECT_EQ(row.Section, ++section);
            continue;
        }
        if (sections > 0) {
            EXPECT_GE(section, 0) << "a field above the first section";
        }
        EXPECT_EQ(row.Section, section);
        // Field positions must rise strictly across the whole list, not per section. Section rows'
        // positions are not checked.
        EXPECT_GT(row.Position, position);
        position = row.Position;
    }
}

// This is a linear search that returns the first row with that name. A missing name records a
// non-fatal failure and returns -1, so the test continues.
std::int32_t IndexOfRow(const TFieldListEditor& editor, const std::string& name) {
    for (std::int32_t i = 0; i < editor.Rows().Count(); ++i)
        if (editor.Row(i).Name() == name) return i;
    ADD_FAILURE() << "no row " << name;
    return -1;
}

TFieldsEditorField& RowNamed(const TFieldListEditor& editor, const std::string& name) {
    // The name must exist in the list; this helper adds no check of its own beyond the failure
    // IndexOfRow records.
    return editor.Row(IndexOfRow(editor, name));
}

// ---------------------------------------------------------------------------------------------
// The fixture: the program's controller with its own data view, and database "Team" whose root
// layout is the default one plus five fields in the second section; folder "Web" (inheriting
// it) with the records "Bank" and "Shop", and "Web\Sub" below it.

class FieldListEditorTest : public ::testing::Test {
protected:
    FieldListEditorTest() {
        // The ciphers are registered before the controller is created and before any database is
        // made or opened.
        RegisterStandardCiphers();
        app = CreateController<TPwdMgrApp>();
        // The scripted UI is bound to the controller. Each message box takes the next entry of
        // Answers as its button, and Shown records every message with its text and flags.
        ui = std::make_unique<test::TScriptedUi>(*app);
        dir = home.path + "/dbs";
        std::filesystem::create_directories(dir);
        // This file is the only database in dir, which MakeDatabase relies on when
        // ListAndOpenFirst opens the first one listed.
        file = dir + "/vqbase1.dat";
    }
    ~FieldListEditorTest() override {
        // The view's current folder is cleared while the controller and its database still exist,
        // before the controller is destroyed.
        if (app) app->MainView().SetCurrentFolder(nullptr);
        app.reset();
    }

    // The database is built and saved inside an inner scope, so the local TPwdBase is gone before
    // the controller opens the same file. The shared flag goes to SetShared; the shared tests
    // expect every applied change to be saved at once.
    void MakeDatabase(bool shared) {
        {
            TPwdBase db;
            db.SetPassword(kPassword);
            db.SetCipherList(kOneCipher);
            db.SetName("Team");
            db.SetShared(shared);
            TPwdFieldsList& fields = *db.GetFields();
            // Each extra field goes into section 1, the second one, at positions 10 to 14. The
            // layout text checked later shows them following Description.
            const auto add = [&](const char* name, int type, int subType, int position) {
                return test::AddSectionField(fields, name, type, subType, 1, position);
            };
            add("Count", ftInteger, fstRegular, 10);
            add("Rate", ftFloat, fstRegular, 11);
            add("Active", ftBoolean, fstRegular, 12);
            add("Note", ftText, fstRegular, 13);
            // Level is a text field of the list subtype. Its two values are set on the field
            // returned by add.
            add("Level", ftText, fstList, 14)->SetListValues("Gold\r\nSilver");
            TPwdFolder* folder = test::AddFolder(db, "Web");
            test::AddFolder(*folder, "Sub");
            // Bank holds a value for each custom field that the conversion test reads back. Note
            // "12" reads as a whole number, Rate "2.5" does not, and Active holds "+".
            test::AddRecord(*folder, {{"Title", "Bank"},
                                      {"Account", "acct1"},
                                      {"Count", "7"},
                                      {"Rate", "2.5"},
                                      {"Active", "+"},
                                      {"Note", "12"},
                                      {"Level", "Silver"}});
            // Shop's Note "abc" is the value that does not read as an integer after Note is
            // converted.
            test::AddRecord(*folder, {{"Title", "Shop"}, {"Count", "42"}, {"Note", "abc"}});
            db.SaveToFile(file, true);
        }
        // The pointers are taken from the controller's own opened database, not from the local db,
        // which no longer exists.
        team = &test::ListAndOpenFirst(*app, dir, kPassword);
        web = FindFolder(*team, "Web");
        sub = FindFolder(*web, "Sub");
        bank = FindRecord(*web, "Bank");
        shop = FindRecord(*web, "Shop");
    }

    /// Another program opens the file, changes it and saves it.
    void SaveElsewhere(const std::function<void(TPwdBase&)>& change) const {
        // An independent TPwdBase opened on the same file stands for the other program. Its change
        // is saved back to the file while the controller keeps its own copy in memory.
        TPwdBase other;
        other.SetFileName(file);
        other.OpenWithPassword(kPassword);
        change(other);
        other.SaveToFile(std::string(), true);
    }

    TDataView& View() { return app->MainView(); }
    // This is the editor the layout command fills, so a binder attached to it sees exactly the
    // rows the command shows.
    TFieldListEditor& Editor() { return View().FieldListEditor(); }

    /// A change of a record that leaves a snapshot in the undo list.
    void EditBank() {
        // An Edit/Post pair around one text change, used as the unsaved or undoable change that
        // later tests look for.
        bank->Edit();
        bank->GetFields()->FindByName("Note")->SetText("edited");
        bank->Post();
    }

    // Checks that the command cleaned up after itself. The UI lock and wait counts are back to
    // zero, the editor's rows are cleared, the editor's Folder is reset, and no lock file is left
    // beside the database.
    void ExpectCommandEnded() {
        EXPECT_EQ(app->UiLockCount(), 0);
        EXPECT_EQ(app->WaitCount(), 0);
        EXPECT_EQ(Editor().Fields().Count(), 0);
        EXPECT_EQ(Editor().Folder, nullptr);
        EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
    }

    // Members are destroyed in reverse order, so the fake clock and the temporary home outlive app
    // and ui. The destructor also resets app explicitly.
    test::ScopedFakeClock clock;
    test::TempHome home;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    std::string dir;
    std::string file;
    // These point into the controller's database once MakeDatabase has run, and stay null in the
    // tests that only use the editor's rows.
    TPwdBase* team = nullptr;
    TPwdFolder* web = nullptr;
    TPwdFolder* sub = nullptr;
    TPwdPassword* bank = nullptr;
    TPwdPassword* shop = nullptr;
};

// --- rows, order and the lists the dialog offers

TEST_F(FieldListEditorTest, RowsSortBySectionWithTheSectionRowFirstAndRenumberThePositions) {
    // Rows are added out of order and with arbitrary positions to show what SortRows restores.
    TFieldListEditor& editor = Editor();
    const auto add = [&](const char* name, std::uint8_t type, std::int32_t section, std::int32_t position) {
        auto& row = static_cast<TFieldsEditorField&>(editor.Rows().AddNew());
        row.SetName(name);
        row.FieldType = type;
        row.Section = section;
        row.Position = position;
    };
    add("b2", ftText, 1, 9);
    add("B", 0, 1, 50);
    add("a1", ftInteger, 0, 7);
    add("b1", ftText, 1, 3);
    add("A", 0, 0, 99);
    // Traced: section 0 comes before section 1; in section 1, b1 (position 3) comes before b2
    // (position 9). The three field rows are then renumbered 0, 1, 2 across the list.
    editor.SortRows();
    EXPECT_EQ(DumpRows(editor), "[A] a1 [B] b1 b2");
    std::vector<std::int32_t> positions;
    for (std::int32_t i = 0; i < editor.Rows().Count(); ++i)
        if (!editor.Row(i).IsSection()) positions.push_back(editor.Row(i).Position);
    EXPECT_EQ(positions, (std::vector<std::int32_t>{0, 1, 2}));
    // Section rows keep their own positions.
    EXPECT_EQ(RowNamed(editor, "B").Position, 50);
    editor.Fields().Clear();

    // The list starts with a stale entry, so the expectation shows that GetFieldTypes replaces the
    // list instead of appending to it.
    TCaptionCodes strings{{"stale", 9}};
    editor.GetFieldTypes(strings);
    // Code 5 does not appear among the offered types.
    EXPECT_EQ(strings, (TCaptionCodes{{"String", 1}, {"Date", 2}, {"Integer", 3}, {"Float", 4}, {"Checkbox", 6}}));
    editor.GetFieldSubTypes(strings, ftText);
    EXPECT_EQ(strings, (TCaptionCodes{{"Regular string", 0},
                                      {"Password field", 1},
                                      {"Multiline text", 2},
                                      {"Clickable URL", 3},
                                      {"Predefined values", 4}}));
    // An integer field offers no subtypes, and the previous list is emptied rather than kept.
    editor.GetFieldSubTypes(strings, ftInteger);
    EXPECT_TRUE(strings.empty());
    // GetSections pairs each section row's name with its section number, in list order.
    LoadRows(editor, "[General] a [Advanced] b");
    editor.GetSections(strings);
    EXPECT_EQ(strings, (TCaptionCodes{{"General", 0}, {"Advanced", 1}}));
    editor.Fields().Clear();
}

TEST_F(FieldListEditorTest, AValueListKeepsItsNonBlankLinesTrimmed) {
    TFieldListEditor& editor = Editor();
    // The single row "a" has no section, since no "[..]" word precedes it.
    LoadRows(editor, "a");
    TFieldsEditorField& row = editor.Row(0);
    // Traced: "  Gold " becomes "Gold", the empty line is dropped, "\tSilver" becomes "Silver",
    // the line after the bare "\n" becomes "Bronze", and the whitespace-only "\r   " line is
    // dropped. The kept lines are joined with "\r\n".
    row.SetValueList("  Gold \r\n\r\n\tSilver\nBronze\r   \r\n");
    EXPECT_EQ(row.ValueList, "Gold\r\nSilver\r\nBronze");
    editor.Fields().Clear();
}

// --- moving and deleting rows

struct TMoveCase {
    // Each case gives a label for the trace, the row made current, the step (-1 up, +1 down),
    // whether both CanMoveItem and MoveItem must allow it, and the expected rows afterwards.
    const char* name;
    const char* current;
    int delta;
    bool allowed;
    const char* after;
};

TEST_F(FieldListEditorTest, MovingRowsKeepsEveryFieldUnderItsSection) {
    const TMoveCase cases[] = {
        {"field up within its section", "a2", -1, true, "[A] a2 a1 [B] b1 b2 [C] c1"},
        {"field down within its section", "b1", +1, true, "[A] a1 a2 [B] b2 b1 [C] c1"},
        {"first field above the first section", "a1", -1, false, "[A] a1 a2 [B] b1 b2 [C] c1"},
        // Above its own section's row the field becomes the last one of the section before.
        {"first field of a later section up", "b1", -1, true, "[A] a1 a2 b1 [B] b2 [C] c1"},
        {"last field down into the next section", "a2", +1, true, "[A] a1 [B] a2 b1 b2 [C] c1"},
        {"last row down", "c1", +1, false, "[A] a1 a2 [B] b1 b2 [C] c1"},
        {"first section up", "A", -1, false, "[A] a1 a2 [B] b1 b2 [C] c1"},
        {"section up", "B", -1, true, "[B] b1 b2 [A] a1 a2 [C] c1"},
        {"section down", "B", +1, true, "[A] a1 a2 [C] c1 [B] b1 b2"},
        {"last section down", "C", +1, false, "[A] a1 a2 [B] b1 b2 [C] c1"},
    };
    TFieldListEditor& editor = Editor();
    for (const TMoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same seven rows, so the cases do not depend on one another.
        LoadRows(editor, "[A] a1 a2 [B] b1 b2 [C] c1");
        editor.CurrentRow = IndexOfRow(editor, c.current);
        EXPECT_EQ(editor.CanMoveItem(c.delta), c.allowed);
        // CanMoveItem only answers the question; the rows must be unchanged before MoveItem runs.
        EXPECT_EQ(DumpRows(editor), "[A] a1 a2 [B] b1 b2 [C] c1") << "the test changed the rows";
        EXPECT_EQ(editor.MoveItem(c.delta), c.allowed);
        EXPECT_EQ(DumpRows(editor), c.after);
        EXPECT_EQ(editor.CurrentRow, IndexOfRow(editor, c.current)) << "the current row follows the moved one";
        ExpectConsistent(editor);
    }

    // Without sections every field moves freely; an empty last section can take a field.
    LoadRows(editor, "f1 f2");
    editor.CurrentRow = 1;
    EXPECT_TRUE(editor.MoveItem(-1));
    EXPECT_EQ(DumpRows(editor), "f2 f1");
    ExpectConsistent(editor);
    // a1 sits at index 1, directly above the empty section B. Moving it down past B's row puts it
    // into B.
    LoadRows(editor, "[A] a1 [B]");
    editor.CurrentRow = 1;
    EXPECT_TRUE(editor.MoveItem(+1));
    EXPECT_EQ(DumpRows(editor), "[A] [B] a1");
    ExpectConsistent(editor);
    // With no current row, neither call moves anything.
    editor.CurrentRow = -1;
    EXPECT_FALSE(editor.CanMoveItem(-1));
    EXPECT_FALSE(editor.MoveItem(+1));
    editor.Fields().Clear();
}

// Each case gives a label, the starting rows, the row made current, whether IsUserField and
// DeleteField must both report true, and the expected rows afterwards.
struct TDeleteCase {
    const char* name;
    const char* rows;
    const char* current;
    bool deleted;
    const char* after;
};

TEST_F(FieldListEditorTest, DeletingASectionHandsItsFieldsToANeighbourAndRenumbers) {
    // Traced from the cases: a deleted section's fields join the following section, which takes
    // over the deleted one's number. When the deleted section is last, its fields join the section
    // before it.
    const TDeleteCase cases[] = {
        {"a field", "[A] a1 [B] b1 [C] c1", "b1", true, "[A] a1 [B] [C] c1"},
        // The following section takes the deleted one's number.
        {"the middle of three", "[A] a1 [B] b1 [C] c1", "B", true, "[A] a1 [C] b1 c1"},
        {"the first of three", "[A] a1 [B] b1 [C] c1", "A", true, "[B] a1 b1 [C] c1"},
        {"the last section", "[A] a1 [B] b1 [C] c1", "C", true, "[A] a1 [B] b1 c1"},
        {"an empty last section", "[A] a1 [B]", "B", true, "[A] a1"},
        // Its fields are left without a section.
        {"the only section", "[A] a1 a2", "A", true, "a1 a2"},
        {"a system field", "[A] !Created a1", "Created", false, "[A] !Created a1"},
    };
    TFieldListEditor& editor = Editor();
    for (const TDeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoadRows(editor, c.rows);
        editor.CurrentRow = IndexOfRow(editor, c.current);
        // Section rows count as user rows here: A, B and C may all be deleted. Only the system
        // field is refused.
        EXPECT_EQ(editor.IsUserField(), c.deleted);
        ui->Shown.clear();
        // The Yes answer covers the single confirmation. A refused delete shows no message, so it
        // consumes no answer.
        if (c.deleted) ui->Answers = {1};
        EXPECT_EQ(editor.DeleteField(), c.deleted);
        EXPECT_EQ(DumpRows(editor), c.after);
        EXPECT_EQ(ui->Shown.size(), c.deleted ? 1u : 0u);
        ExpectConsistent(editor);
        // After a deletion, even of the last row, the current row index still lies within the
        // list.
        EXPECT_LT(editor.CurrentRow, editor.Rows().Count());
    }

    // The questions, and No keeps the row.
    LoadRows(editor, "[A] a1");
    ui->Shown.clear();
    // Both answers are No, one for the field's question and one for the section's; neither row is
    // removed.
    ui->Answers = {2, 2};
    editor.CurrentRow = 1;
    EXPECT_FALSE(editor.DeleteField());
    editor.CurrentRow = 0;
    EXPECT_FALSE(editor.DeleteField());
    EXPECT_EQ(DumpRows(editor), "[A] a1");
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text,
              "All data stored in field 'a1' will be lost.\r\rAre you sure you want to delete the field?");
    // Both confirmations carry the same flags value.
    EXPECT_EQ(ui->Shown[0].Flags, 292);
    EXPECT_EQ(ui->Shown[1].Text, "Are you sure you want to delete \"A\" ?");
    EXPECT_EQ(ui->Shown[1].Flags, 292);
    editor.Fields().Clear();
}

// --- the section dialog

TEST_F(FieldListEditorTest, SectionsAreAddedAndRenamedWithNamesUniqueIgnoringCase) {
    TFieldListEditor& editor = Editor();
    test::TScriptedBinder dialog(editor.SectionEditor());
    LoadRows(editor, "[General] a1 [Advanced] b1");
    editor.CurrentRow = 1;
    // The two answers are consumed by the two refusal messages. Only the third OK, with "Extra",
    // closes the dialog.
    ui->Answers = {1, 1};
    // " advanced " is trimmed and compared ignoring case, so it collides with "Advanced"; the
    // message quotes the trimmed text. The empty name is refused, and "Extra" is accepted.
    dialog.Type("name", " advanced ").PressOk().Type("name", "").PressOk().Type("name", "Extra").PressOk();
    // With the first argument false and the second true, a new section is created, as the caption
    // confirms.
    EXPECT_TRUE(editor.EditItem(false, true));
    EXPECT_EQ(dialog.Caption, "New section");
    EXPECT_EQ(dialog.Control("name").Caption, "Section name");
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text, "Section 'advanced' already exists.");
    EXPECT_EQ(ui->Shown[1].Text, "Please enter a value for \"Section name\".");
    // After each refusal the focus goes back to the name control.
    EXPECT_EQ(dialog.Focused, (std::vector<std::string>{"name", "name"}));
    EXPECT_EQ(DumpRows(editor), "[General] a1 [Advanced] b1 [Extra]");
    // The new section is appended as the fifth row, index 4, and becomes the current row.
    EXPECT_EQ(editor.CurrentRow, 4);
    ExpectConsistent(editor);

    // Renaming: its own name in other letters is fine, another section's is not.
    ui->Shown.clear();
    ui->Answers = {1};
    editor.CurrentRow = IndexOfRow(editor, "Advanced");
    // The dialog opens with the section's current name before anything is typed.
    dialog.Do([&] { EXPECT_EQ(dialog.Text("name"), "Advanced"); })
        .Type("name", "GENERAL")
        .PressOk()
        .Type("name", "ADVANCED")
        .PressOk();
    // With the first argument true, the current row's kind chooses the dialog. Here it is a
    // section row, so the section dialog opens even though the second argument is false.
    EXPECT_TRUE(editor.EditItem(true, false));
    EXPECT_EQ(dialog.Caption, "Section properties");
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Section 'GENERAL' already exists.");
    EXPECT_EQ(DumpRows(editor), "[General] a1 [ADVANCED] b1 [Extra]");

    // Cancel adds nothing, leaves the section editor with no rows of its own, and leaves no wait
    // pending.
    dialog.PressCancel();
    EXPECT_FALSE(editor.EditSection(false));
    EXPECT_EQ(editor.Rows().Count(), 5);
    EXPECT_EQ(editor.SectionEditor().Fields().Count(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
    editor.Fields().Clear();
}

// Deleting the only section leaves a1 and a2 with section -1, which the next expectation confirms.
TEST_F(FieldListEditorTest, ASectionAddedAfterTheOnlyOneWasDeletedTakesEveryField) {
    TFieldListEditor& editor = Editor();
    test::TScriptedBinder dialog(editor.SectionEditor());
    LoadRows(editor, "[A] a1 a2");
    editor.CurrentRow = 0;
    ui->Answers = {1};
    ASSERT_TRUE(editor.DeleteField());
    EXPECT_EQ(editor.Row(0).Section, -1);
    dialog.Type("name", "New").PressOk();
    ASSERT_TRUE(editor.EditSection(false));
    EXPECT_EQ(DumpRows(editor), "[New] a1 a2");
    ExpectConsistent(editor);

    // From no rows at all the sections are numbered from 0 too.
    editor.Fields().Clear();
    // With an empty list and no current row, the two new sections are numbered 0 and 1.
    editor.CurrentRow = -1;
    dialog.Type("name", "One").PressOk().Type("name", "Two").PressOk();
    ASSERT_TRUE(editor.EditSection(false));
    ASSERT_TRUE(editor.EditSection(false));
    EXPECT_EQ(DumpRows(editor), "[One] [Two]");
    ExpectConsistent(editor);
    editor.Fields().Clear();
}

// --- the field dialog

TEST_F(FieldListEditorTest, ANewFieldLandsBeforeTheCurrentRowOrAtTheEndOfTheSectionChosen) {
    TFieldListEditor& editor = Editor();
    test::TScriptedBinder dialog(editor.FieldEditor());
    // A section of -2 keeps whatever section the dialog proposes; -1 or above overwrites it. A new
    // row starts as text with no EditedRow, its name " New " is stored trimmed, and FieldId -1
    // marks a row with no layout field yet.
    const auto addField = [&](const char* current, std::int32_t section) {
        LoadRows(editor, "[A] a1 [B] b1 b2");
        editor.CurrentRow = current != nullptr ? IndexOfRow(editor, current) : -1;
        dialog.Do([&] {
            TFieldsEditorField& row = *editor.FieldEditor().Row();
            EXPECT_EQ(row.FieldType, ftText);
            EXPECT_EQ(editor.FieldEditor().EditedRow, nullptr);
            row.SetName(" New ");
            if (section >= -1) row.Section = section;
        });
        dialog.PressOk();
        EXPECT_TRUE(editor.EditItem(false, false));
        EXPECT_EQ(dialog.Caption, "New field");
        EXPECT_EQ(editor.Row(editor.CurrentRow).Name(), "New");
        EXPECT_EQ(editor.Row(editor.CurrentRow).FieldId, -1);
        ExpectConsistent(editor);
        return DumpRows(editor);
    };
    // With b2 current, the new field goes just before b2 in section B. With the section row B
    // current, it becomes B's first field. With b2 current but section 0 chosen, it goes to the
    // end of A.
    EXPECT_EQ(addField("b2", -2), "[A] a1 [B] b1 New b2");
    EXPECT_EQ(addField("B", -2), "[A] a1 [B] New b1 b2");
    EXPECT_EQ(addField("b2", 0), "[A] a1 New [B] b1 b2");
    // With no current row it goes to the end of the list, in the last section.
    EXPECT_EQ(addField(nullptr, -2), "[A] a1 [B] b1 b2 New");

    // Editing: the values come back, a new section puts it at the end of that one.
    LoadRows(editor, "[A] a1 a2 [B] b1 b2");
    TFieldsEditorField& b1 = RowNamed(editor, "b1");
    b1.Description = "about b1";
    b1.SetValue("x");
    editor.CurrentRow = b1.Index();
    // The dialog works on its own row, filled from b1, while EditedRow points at b1 itself. Only
    // OK writes the changes back.
    dialog.Do([&] {
        TFieldsEditorField& row = *editor.FieldEditor().Row();
        EXPECT_EQ(editor.FieldEditor().EditedRow, &b1);
        EXPECT_EQ(row.Name(), "b1");
        EXPECT_EQ(row.Description, "about b1");
        EXPECT_EQ(row.Value(), "x");
        row.SetName("b1x");
        // Choosing section 0 moves the field to the end of A, so the result is "[A] a1 a2 b1x".
        row.Section = 0;
    });
    dialog.PressOk();
    EXPECT_TRUE(editor.EditItem(true, false));
    EXPECT_EQ(dialog.Caption, "Field properties");
    EXPECT_EQ(DumpRows(editor), "[A] a1 a2 b1x [B] b2");
    EXPECT_EQ(editor.Row(editor.CurrentRow).Name(), "b1x");
    ExpectConsistent(editor);

    // Cancel discards the working row, so the rename to "never" never reaches the list and Row()
    // is null afterwards.
    dialog.Do([&] { editor.FieldEditor().Row()->SetName("never"); }).PressCancel();
    EXPECT_FALSE(editor.EditItem(true, false));
    EXPECT_EQ(DumpRows(editor), "[A] a1 a2 b1x [B] b2");
    EXPECT_EQ(editor.FieldEditor().Row(), nullptr);
    EXPECT_EQ(app->WaitCount(), 0);
    editor.Fields().Clear();
}

// Each case gives the old type, the new type, and whether OK must ask before accepting the change.
struct TTypeChange {
    std::uint8_t from;
    std::uint8_t to;
    bool asks;
};

TEST_F(FieldListEditorTest, ChangingAFieldsTypeAsksUnlessItBecomesTextOrAnIntegerBecomesAFloat) {
    // Changes to text, and from integer to float, keep every value readable. Every other change in
    // the table asks first.
    const TTypeChange cases[] = {
        {ftInteger, ftFloat, false},   {ftFloat, ftText, false},   {ftDateTime, ftText, false},
        {ftBoolean, ftText, false},    {ftFloat, ftInteger, true}, {ftText, ftInteger, true},
        {ftInteger, ftDateTime, true}, {ftText, ftBoolean, true},
    };
    TFieldListEditor& editor = Editor();
    test::TScriptedBinder dialog(editor.FieldEditor());
    for (const TTypeChange& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        LoadRows(editor, "[A] f");
        RowNamed(editor, "f").FieldType = c.from;
        editor.CurrentRow = 1;
        ui->Shown.clear();
        // When the change asks, the first OK raises the question. Answer No keeps the dialog open,
        // so a second OK is queued for the Yes answer.
        dialog.Do([&] { editor.FieldEditor().Row()->FieldType = c.to; }).PressOk();
        if (c.asks) {
            // No keeps the dialog open; Yes lets it close.
            ui->Answers = {2, 1};
            dialog.PressOk();
        }
        EXPECT_TRUE(editor.EditItem(true, false));
        EXPECT_EQ(RowNamed(editor, "f").FieldType, c.to);
        ASSERT_EQ(ui->Shown.size(), c.asks ? 2u : 0u);
        if (c.asks) {
            EXPECT_EQ(ui->Shown[0].Text,
                      "Changing of field's data type can lead to data loss.\r\rAre you sure you want to change the "
                      "field data type?");
            // Enter keeps the type.
            EXPECT_EQ(ui->Shown[0].Flags, 52 | 0x100);
        }
    }
    // A new field of any type asks nothing.
    LoadRows(editor, "[A] f");
    // Although row 1 is current, the call creates a new field, so giving it the date type asks
    // nothing.
    editor.CurrentRow = 1;
    ui->Shown.clear();
    dialog.Do([&] {
        editor.FieldEditor().Row()->SetName("g");
        editor.FieldEditor().Row()->FieldType = ftDateTime;
    });
    dialog.PressOk();
    EXPECT_TRUE(editor.EditItem(false, false));
    EXPECT_TRUE(ui->Shown.empty());
    editor.Fields().Clear();
}

// Each case gives a label, the values entered in the dialog, the expected message, and the
// identifier of the control that must receive the focus.
struct TFieldError {
    const char* name;
    std::uint8_t type;
    std::uint8_t subType;
    const char* fieldName;
    const char* valueList;
    const char* value;
    const char* message;
    const char* focused;
};

TEST_F(FieldListEditorTest, TheFieldDialogRefusesAMissingNameAndAnInvalidDefault) {
    const TFieldError cases[] = {
        {"blank name", ftText, fstRegular, "  ", "", "", "Field name must be specified.", "#1"},
        {"list default not in the list", ftText, fstList, "Level", "Gold\r\nSilver", "Bronze",
         "Invalid field value. \"Level\" expects one of its predefined values.", "#3"},
        {"integer default", ftInteger, fstRegular, "Count", "", "twelve",
         "Invalid field value. \"Count\" expects a whole number.", "#3"},
        {"float default", ftFloat, fstRegular, "Rate", "", "1.2.3",
         "Invalid field value. \"Rate\" expects a number such as 1.5.", "#3"},
        {"date default", ftDateTime, fstRegular, "Due", "", "tomorrow",
         "Invalid field value. \"Due\" expects a date written as yyyy-mm-dd.", "#3"},
    };
    TFieldListEditor& editor = Editor();
    test::TScriptedBinder dialog(editor.FieldEditor());
    for (const TFieldError& c : cases) {
        SCOPED_TRACE(c.name);
        LoadRows(editor, "[A] f");
        editor.CurrentRow = 1;
        ui->Shown.clear();
        // The single answer is consumed by the error message. The refused OK leaves the dialog
        // open, and the queued Cancel then closes it, so EditItem returns false and the list is
        // unchanged.
        ui->Answers = {1};
        dialog.Do([&] {
            TFieldsEditorField& row = *editor.FieldEditor().Row();
            row.SetName(c.fieldName);
            row.FieldType = c.type;
            row.SubType = c.subType;
            row.ValueList = c.valueList;
            row.SetValue(c.value);
        });
        dialog.PressOk().PressCancel();
        EXPECT_FALSE(editor.EditItem(false, false));
        ASSERT_EQ(ui->Shown.size(), 1u);
        EXPECT_EQ(ui->Shown[0].Text, c.message);
        EXPECT_EQ(ui->Shown[0].Flags, 16);
        EXPECT_EQ(dialog.Focused, std::vector<std::string>{c.focused});
        EXPECT_EQ(DumpRows(editor), "[A] f");
    }

    // A list default matches ignoring case; the list is stored without blank lines.
    LoadRows(editor, "[A] f");
    editor.CurrentRow = 1;
    dialog.Do([&] {
        TFieldsEditorField& row = *editor.FieldEditor().Row();
        row.SetName("Level");
        row.SubType = fstList;
        row.ValueList = " Gold \r\n\r\nSilver\r\n";
        // "silver" is accepted against "Silver" and stored as typed. The blank line and the
        // padding in the list are removed.
        row.SetValue("silver");
    });
    dialog.PressOk();
    EXPECT_TRUE(editor.EditItem(false, false));
    EXPECT_EQ(RowNamed(editor, "Level").ValueList, "Gold\r\nSilver");
    EXPECT_EQ(RowNamed(editor, "Level").Value(), "silver");
    editor.Fields().Clear();
}

// --- the command: writing the rows back

TEST_F(FieldListEditorTest, TheDialogShowsTheFoldersLayoutAndAppliesRenamesMovesAndSections) {
    // The database is not shared, so the applied change stays unsaved, which Modified shows below.
    MakeDatabase(false);
    View().SetCurrentFolder(team);
    const std::string before = LayoutText(*team->GetFields());
    EXPECT_EQ(before,
              "[General] Title User name Account URL Password [Advanced] Created Modified Modified by Expire on "
              "Description Count Rate Active Note Level");
    TFieldListEditor& editor = Editor();
    // Three binders: the command's main dialog, plus the field and section dialogs that are opened
    // from inside it.
    test::TScriptedBinder dialog(editor);
    test::TScriptedBinder fieldDialog(editor.FieldEditor());
    test::TScriptedBinder sectionDialog(editor.SectionEditor());
    // The Do block runs while the main dialog is open, with the editor filled from team's layout.
    dialog.Do([&] {
        EXPECT_EQ(DumpRows(editor),
                  "[General] Title User name Account URL Password [Advanced] !Created !Modified !Modified by "
                  "!Expire on Description Count Rate Active Note Level");
        EXPECT_EQ(RowNamed(editor, "Level").ValueList, "Gold\r\nSilver");
        EXPECT_EQ(RowNamed(editor, "Count").FieldType, ftInteger);
        // Rows carry the layout field's id. That link is what lets a renamed row remain the same
        // field, as the values checked after the apply show.
        EXPECT_EQ(RowNamed(editor, "Title").FieldId, team->GetFields()->FindByName("Title")->Id());
        ExpectConsistent(editor);
        // Account moves into Advanced's place at its end; a new section takes Note and Level.
        editor.CurrentRow = IndexOfRow(editor, "Account");
        fieldDialog.Do([&] {
            editor.FieldEditor().Row()->SetName("Login");
            // Choosing section 1 moves the field to the end of Advanced, after Level.
            editor.FieldEditor().Row()->Section = 1;
        });
        fieldDialog.PressOk();
        ASSERT_TRUE(editor.EditItem(true, false));
        editor.CurrentRow = IndexOfRow(editor, "Level");
        sectionDialog.Type("name", "Extra").PressOk();
        // Even though Level is current, the new section Extra is appended at the end of the list.
        ASSERT_TRUE(editor.EditItem(false, true));
        editor.CurrentRow = IndexOfRow(editor, "Level");
        // Traced: Level moves below Login, then below Extra's row into Extra. Note then needs
        // three steps: below Login, below Extra's row, and below Level.
        ASSERT_TRUE(editor.MoveItem(+1));
        ASSERT_TRUE(editor.MoveItem(+1));
        editor.CurrentRow = IndexOfRow(editor, "Note");
        ASSERT_TRUE(editor.MoveItem(+1));
        ASSERT_TRUE(editor.MoveItem(+1));
        ASSERT_TRUE(editor.MoveItem(+1));
        EXPECT_EQ(DumpRows(editor),
                  "[General] Title User name URL Password [Advanced] !Created !Modified !Modified by !Expire on "
                  "Description Count Rate Active Login [Extra] Level Note");
        ExpectConsistent(editor);
    });
    dialog.PressOk();
    EXPECT_TRUE(View().CustomizeFields());
    EXPECT_EQ(dialog.Caption, "Customize fields");
    EXPECT_EQ(LayoutText(*team->GetFields()),
              "[General] Title User name URL Password [Advanced] Created Modified Modified by Expire on "
              "Description Count Rate Active Login [Extra] Level Note");
    // The renamed field kept its values.
    EXPECT_EQ(TextOf(*bank, "Login"), "acct1");
    EXPECT_EQ(TextOf(*bank, "Level"), "Silver");
    // The database is not shared, so the applied layout remains an unsaved change.
    EXPECT_TRUE(team->Modified());
    EXPECT_TRUE(ui->Shown.empty());
    ExpectCommandEnded();
}

// Expected outcomes: integer-to-text keeps "7" and "42". Text-to-integer turns "12" into 12 and
// "abc" into 0. Float-to-integer turns "2.5" into "0". Boolean-to-text keeps "+".
TEST_F(FieldListEditorTest, ATypeChangeConvertsTheValuesOfEveryRecordBelowTheFolder) {
    MakeDatabase(false);
    View().SetCurrentFolder(team);
    test::TScriptedBinder dialog(Editor());
    dialog.Do([&] {
        RowNamed(Editor(), "Count").FieldType = ftText;
        RowNamed(Editor(), "Note").FieldType = ftInteger;
        RowNamed(Editor(), "Rate").FieldType = ftInteger;
        RowNamed(Editor(), "Active").FieldType = ftText;
    });
    dialog.PressOk();
    EXPECT_TRUE(View().CustomizeFields());
    TPwdFieldsList& layout = *team->GetFields();
    EXPECT_EQ(layout.FindByName("Count")->FieldType(), ftText);
    EXPECT_EQ(layout.FindByName("Note")->FieldType(), ftInteger);
    EXPECT_EQ(TextOf(*bank, "Count"), "7");
    EXPECT_EQ(TextOf(*shop, "Count"), "42");
    // After PrepareValues on a record, the layout's Note field reads that record's value, so
    // GetAsInteger shows the converted number.
    ASSERT_TRUE(bank->PrepareValues(0));
    EXPECT_EQ(layout.FindByName("Note")->GetAsInteger(), 12);
    // What does not read as the new type becomes its empty value.
    ASSERT_TRUE(shop->PrepareValues(0));
    EXPECT_EQ(layout.FindByName("Note")->GetAsInteger(), 0);
    EXPECT_EQ(TextOf(*bank, "Rate"), "0");
    EXPECT_EQ(TextOf(*bank, "Active"), "+");
    // A float without a default shows "0" in the dialog; that is not written as a default.
    EXPECT_EQ(layout.FindByName("Rate")->DefaultValue(), "");
    // The fields around the converted ones are untouched.
    EXPECT_EQ(TextOf(*bank, "Account"), "acct1");
    EXPECT_EQ(TextOf(*bank, "Level"), "Silver");
    EXPECT_TRUE(team->Modified());
    ExpectCommandEnded();
}

TEST_F(FieldListEditorTest, ApplyingWithoutChangesWritesNothing) {
    MakeDatabase(false);
    EditBank();
    const int undo = team->UndoList().Count();
    ASSERT_GT(undo, 0);
    const int logCount = team->ChangesLog().Count();
    const std::string layout = LayoutText(*team->GetFields());
    test::TScriptedBinder dialog(Editor());
    // Both starting states of the Modified flag are tried, so the check below shows that an apply
    // with no changes neither sets nor clears it.
    for (const bool modifiedBefore : {false, true}) {
        for (TPwdFolder* folder : {static_cast<TPwdFolder*>(team), web}) {
            SCOPED_TRACE(std::string(modifiedBefore ? "modified " : "") + folder->GetName());
            View().SetCurrentFolder(folder);
            team->SetModified(modifiedBefore);
            ui->Shown.clear();
            // Web inherits: Yes gives it a copy of the layout, which is dropped again unchanged.
            if (folder == web) ui->Answers = {1};
            dialog.PressOk();
            EXPECT_TRUE(View().CustomizeFields());
            EXPECT_EQ(team->Modified(), modifiedBefore);
            // Compare the next test, where any real layout change empties the undo list.
            EXPECT_EQ(team->UndoList().Count(), undo);
            EXPECT_EQ(team->ChangesLog().Count(), logCount);
            EXPECT_EQ(LayoutText(*team->GetFields()), layout);
            EXPECT_FALSE(web->HasOwnFields());
            ExpectCommandEnded();
        }
    }
}

// A layout change drops every undo snapshot, while the record's "edited" value is kept.
TEST_F(FieldListEditorTest, AfterALayoutChangeNoUndoCanBringBackARecordOfTheOldLayout) {
    MakeDatabase(false);
    EditBank();
    ASSERT_GT(team->UndoList().Count(), 0);
    View().SetCurrentFolder(team);
    test::TScriptedBinder dialog(Editor());
    dialog.Do([&] { RowNamed(Editor(), "Count").FieldType = ftText; }).PressOk();
    EXPECT_TRUE(View().CustomizeFields());
    EXPECT_EQ(team->UndoList().Count(), 0);
    EXPECT_EQ(TextOf(*bank, "Note"), "edited");
    ExpectCommandEnded();
}

// The answer given to the inheritance question, whether the dialog's layout is applied, and
// whether Web ends with a layout of its own.
struct TQuestionCase {
    int answer;
    bool applied;
    bool ownLayout;
};

class InheritedLayoutTest : public FieldListEditorTest, public ::testing::WithParamInterface<TQuestionCase> {};

// Yes (1) copies the layout into the folder, No (2) edits it at its owner, Cancel (3) ends.
INSTANTIATE_TEST_SUITE_P(Answers, InheritedLayoutTest,
                         ::testing::Values(TQuestionCase{1, true, true}, TQuestionCase{2, true, false},
                                           TQuestionCase{3, false, false}));

TEST_P(InheritedLayoutTest, IsCopiedWithYesAndEditedAtItsOwnerWithNo) {
    const TQuestionCase c = GetParam();
    {
        MakeDatabase(false);
        View().SetCurrentFolder(web);
        ui->Shown.clear();
        ui->Answers = {c.answer};
        // The root's Title id, taken before the dialog, is what the copied rows' ids are derived
        // from.
        const std::int32_t rootTitleId = team->GetFields()->FindByName("Title")->Id();
        {
            test::TScriptedBinder dialog(Editor());
            if (c.applied) {
                dialog.Do([&] {
                    EXPECT_EQ(Editor().Folder, c.ownLayout ? web : static_cast<TPwdFolder*>(team));
                    TFieldsEditorField& title = RowNamed(Editor(), "Title");
                    // With Yes, a copied row's id is computed from the root id: a root id of 5
                    // gives -7. With No, the row keeps the root id.
                    EXPECT_EQ(title.FieldId, c.ownLayout ? -rootTitleId - 2 : rootTitleId);
                    RowNamed(Editor(), "Account").SetName("Login");
                });
                dialog.PressOk();
            }
            EXPECT_EQ(View().CustomizeFields(), c.applied);
            // Runs counts the openings of the main dialog; Cancel ends the command before the
            // dialog opens.
            EXPECT_EQ(dialog.Runs, c.applied ? 1 : 0);
        }
        ASSERT_EQ(ui->Shown.size(), 1u);
        EXPECT_EQ(ui->Shown[0].Text,
                  "This folder inherits fields structure from its parent folder (Team).\rDo you wish to create the "
                  "independent fields structure for this folder and all its children?\r\rPress Yes to create the "
                  "independent fields structure for this folder and all its children.\rPress No to edit fields of "
                  "the parent folder.");
        EXPECT_EQ(ui->Shown[0].Flags, 35);
        EXPECT_EQ(web->HasOwnFields(), c.ownLayout);
        // Login reaches the root only with No. Web sees it whenever the layout was applied,
        // through its own copy with Yes or through inheritance with No.
        EXPECT_EQ(team->GetFields()->FindByName("Login") != nullptr, c.applied && !c.ownLayout);
        EXPECT_EQ(web->GetFields()->FindByName("Login") != nullptr, c.applied);
        // In every case Sub uses Web's layout, whether that is Web's own copy or the inherited
        // root layout.
        EXPECT_EQ(sub->GetFields(), web->GetFields()) << "the subfolder inherits the folder's layout";
        EXPECT_EQ(TextOf(*bank, c.applied ? "Login" : "Account"), "acct1");
        if (c.ownLayout) {
            // The copy's fields have ids of their own, no longer the marks of a copied layout.
            for (int i = 0; i < web->OwnFields()->Count(); ++i) EXPECT_GE(web->OwnFields()->GetField(i)->Id(), 0);
            EXPECT_NE(web->GetFields()->FindByName("Title")->Id(), rootTitleId);
        }
        EXPECT_EQ(team->Modified(), c.applied);
        ExpectCommandEnded();
    }
}

TEST_F(FieldListEditorTest, ARefusalOfTheModelStopsTheApplyIsShownAndReleasesTheLock) {
    // A user without right A: nothing is changed and the earlier unsaved change is still known.
    MakeDatabase(true);
    View().SetCurrentFolder(team);
    auto clerk = std::make_unique<TPwdBaseUser>();
    clerk->SetName("clerk");
    // These rights lack A, which the test relies on for the refusal.
    clerk->SetRights("IUDV");
    clerk->SetGuid(NewGuid());
    const TGuid clerkGuid = clerk->Guid();
    team->Users().AddUser(std::move(clerk));
    // The logon comes before EditBank, so the earlier unsaved change is made as the clerk.
    team->Logon(clerkGuid);
    EditBank();
    ASSERT_TRUE(team->Modified());
    const int undo = team->UndoList().Count();
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Do([&] { RowNamed(Editor(), "Note").SetName("Remark"); }).PressOk();
        // The single answer is consumed by the "Access denied." message.
        ui->Answers = {1};
        EXPECT_FALSE(View().CustomizeFields());
    }
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Access denied.");
    EXPECT_EQ(ui->Shown[0].Flags, 16);
    // Nothing was applied: Note still exists, the unsaved change is still flagged, and the undo
    // count is unchanged.
    EXPECT_NE(team->GetFields()->FindByName("Note"), nullptr);
    EXPECT_TRUE(team->Modified());
    EXPECT_EQ(team->UndoList().Count(), undo);
    ExpectCommandEnded();
}

TEST_F(FieldListEditorTest, AProtectedFieldStopsTheApplyWithWhatWasDoneKeptAndTheUndoListDropped) {
    MakeDatabase(true);
    View().SetCurrentFolder(team);
    EditBank();
    {
        test::TScriptedBinder dialog(Editor());
        // The dialog never offers this: a system field's row taken out behind its back.
        dialog.Do([&] {
            // Calling Rows().Delete directly bypasses DeleteField and its IsUserField check, so
            // even the system field's row can be removed.
            Editor().Rows().Delete(IndexOfRow(Editor(), "Created"));
            Editor().Rows().Delete(IndexOfRow(Editor(), "Level"));
        });
        dialog.PressOk();
        ui->Answers = {1};
        EXPECT_FALSE(View().CustomizeFields());
    }
    ASSERT_EQ(ui->Shown.size(), 1u);
    // The message names the field together with its subtype number.
    EXPECT_EQ(ui->Shown[0].Text, "Persistent field \"Created\" (240) can not be deleted.");
    // Level's deletion was carried out before the refusal and stays, and the undo list is emptied
    // as after any layout change.
    EXPECT_EQ(team->GetFields()->FindByName("Level"), nullptr);
    EXPECT_NE(team->GetFields()->FindByName("Created"), nullptr);
    EXPECT_TRUE(team->Modified());
    EXPECT_EQ(team->UndoList().Count(), 0);
    ExpectCommandEnded();
}

TEST_F(FieldListEditorTest, AFolderAnotherUserDeletedWhileTheDialogWasOpenIsReported) {
    MakeDatabase(true);
    View().SetCurrentFolder(web);
    // The first Yes answers the inheritance question; the second is consumed by the deletion
    // message.
    ui->Answers = {1, 1};
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Do([&] {
            RowNamed(Editor(), "Note").SetName("Remark");
            SaveElsewhere([](TPwdBase& other) {
                FindFolder(other, "Web")->Free();
            });
        });
        dialog.PressOk();
        EXPECT_FALSE(View().CustomizeFields());
    }
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[1].Text, "The folder has been deleted by other user.");
    // After the command, the controller's database no longer contains Web, matching the file the
    // other program saved.
    EXPECT_EQ(FindFolder(*team, "Web"), nullptr);
    EXPECT_NE(team->GetFields()->FindByName("Note"), nullptr);
    // Nothing was written by the command, so the database is not marked as modified.
    EXPECT_FALSE(team->Modified());
    ExpectCommandEnded();
}

TEST_F(FieldListEditorTest, ARefusedLockAppliesNothing) {
    MakeDatabase(true);
    View().SetCurrentFolder(team);
    // A second TPwdBase holds the file's lock for the whole command, so the command's own lock
    // attempt is refused.
    TPwdBase holder;
    holder.SetFileName(file);
    ASSERT_TRUE(holder.Lock(1));
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Do([&] { RowNamed(Editor(), "Note").SetName("Remark"); }).PressOk();
        // Cancel on the Retry/Cancel question.
        ui->Answers = {2};
        EXPECT_FALSE(View().CustomizeFields());
    }
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Cannot lock database 'Team' for exclusive access.");
    EXPECT_NE(team->GetFields()->FindByName("Note"), nullptr);
    EXPECT_FALSE(team->Modified());
    // These checks are made one by one instead of calling ExpectCommandEnded, because holder's
    // lock file exists until Unlock.
    EXPECT_EQ(app->UiLockCount(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
    EXPECT_EQ(Editor().Fields().Count(), 0);
    holder.Unlock();
}

TEST_F(FieldListEditorTest, AFieldAnotherProgramDeletedWhileTheDialogWasOpenIsMadeAgain) {
    MakeDatabase(true);
    View().SetCurrentFolder(team);
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Do([&] {
            RowNamed(Editor(), "Note").SetName("Remark");
            SaveElsewhere([](TPwdBase& other) {
                TPwdFieldsList& layout = *other.GetFields();
                // The field is removed by its index in the other program's layout, while the
                // dialog still shows it as Note.
                layout.DeleteField(layout.FindByName("Note")->Index());
            });
        });
        dialog.PressOk();
        EXPECT_TRUE(View().CustomizeFields());
    }
    EXPECT_TRUE(ui->Shown.empty());
    TPwdFieldsList& layout = *team->GetFields();
    ASSERT_NE(layout.FindByName("Remark"), nullptr);
    EXPECT_EQ(layout.FindByName("Note"), nullptr);
    // Remark is made again at Note's former place, between Active and Level.
    EXPECT_EQ(LayoutText(layout),
              "[General] Title User name Account URL Password [Advanced] Created Modified Modified by Expire on "
              "Description Count Rate Active Remark Level");
    // Saved at once, as every change of a shared database.
    EXPECT_FALSE(team->Modified());
    ExpectCommandEnded();
}

// The dialog was filled from the parent's layout; meanwhile another program gave the folder a
// layout of its own, with a field and values of its own: none of that may be lost, so the
// dialog's layout is refused.
TEST_F(FieldListEditorTest, ALayoutAnotherProgramGaveTheFolderWhileTheDialogWasOpenIsKept) {
    MakeDatabase(true);
    View().SetCurrentFolder(web);
    // The first Yes answers the inheritance question; the second is consumed by the "changed by
    // other user" message.
    ui->Answers = {1, 1};
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Do([&] {
            RowNamed(Editor(), "Note").SetName("Remark");
            SaveElsewhere([](TPwdBase& other) {
                TPwdFolder& folder = *FindFolder(other, "Web");
                // Every field then gets a new id, so none of them carries the id of a copied
                // layout. Pin is a field that exists only in this folder's layout.
                folder.ResetFields(2);
                TPwdFieldsList& layout = *folder.OwnFields();
                for (int i = 0; i < layout.Count(); ++i) layout.GetField(i)->AssignNewId();
                layout.AddField("Pin", ftText, fstRegular, -1);
                TPwdPassword& record = *FindRecord(folder, "Bank");
                record.Edit();
                record.GetFields()->FindByName("Pin")->SetText("4711");
                record.Post();
            });
        });
        dialog.PressOk();
        EXPECT_FALSE(View().CustomizeFields());
    }
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[1].Text, "The fields of the folder have been changed by other user.");
    // Web and Bank are looked up again after the refusal instead of reusing the fixture's
    // pointers.
    web = FindFolder(*team, "Web");
    ASSERT_NE(web, nullptr);
    ASSERT_TRUE(web->HasOwnFields());
    EXPECT_EQ(web->GetFields()->FindByName("Remark"), nullptr);
    bank = FindRecord(*web, "Bank");
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(TextOf(*bank, "Pin"), "4711");
    // Apart from the refused rename, the values the other program left are all present: Pin, Note,
    // Count and Shop's Note.
    EXPECT_EQ(TextOf(*bank, "Note"), "12");
    EXPECT_EQ(TextOf(*bank, "Count"), "7");
    EXPECT_EQ(TextOf(*FindRecord(*web, "Shop"), "Note"), "abc");
    // The file holds what the other program saved.
    TPwdBase other;
    other.SetFileName(file);
    other.OpenWithPassword(kPassword);
    EXPECT_EQ(TextOf(*FindRecord(*FindFolder(other, "Web"), "Bank"), "Pin"), "4711");
    EXPECT_FALSE(team->Modified());
    ExpectCommandEnded();
}

TEST_F(FieldListEditorTest, AFieldAnotherProgramAddedWhileTheDialogWasOpenIsKept) {
    MakeDatabase(true);
    View().SetCurrentFolder(team);
    {
        test::TScriptedBinder dialog(Editor());
        dialog.Do([&] {
            RowNamed(Editor(), "Note").SetName("Remark");
            SaveElsewhere([](TPwdBase& other) {
                // Pin is added to the root layout, and Bank is given a value for it, while the
                // dialog's rows still lack it.
                other.GetFields()->AddField("Pin", ftText, fstRegular, -1);
                TPwdPassword& record = *FindRecord(*FindFolder(other, "Web"), "Bank");
                record.Edit();
                record.GetFields()->FindByName("Pin")->SetText("4711");
                record.Post();
            });
        });
        dialog.PressOk();
        EXPECT_TRUE(View().CustomizeFields());
    }
    // Bank is looked up again after the apply; its Pin value survives next to the applied rename.
    bank = FindRecord(*FindFolder(*team, "Web"), "Bank");
    ASSERT_NE(bank->GetFields()->FindByName("Pin"), nullptr);
    EXPECT_EQ(TextOf(*bank, "Pin"), "4711");
    ExpectCommandEnded();
}

}  // namespace
}  // namespace qv
