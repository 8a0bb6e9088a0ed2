// The item tree: the edit cycle with its rights checks, change-log entries and undo snapshots;
// folder names, layouts and sort settings; deleting, moving, searching and sorting; the rights
// decision; views; and the stream layout of items, folders and item lists, also when damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/DateTime.h"
#include "base/Stream.h"
#include "database/PwdBase.h"
#include "database/PwdStreamHelpers.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::ErrorText;

// Each of these texts must match the library's exception message exactly, because ErrorText hands
// back the message and the tests compare it with EXPECT_EQ. If a message changes in the library,
// every comparison against it fails.
const char kAccessDenied[] = "Access denied.";
const char kNotInEditMode[] = "Not in edit mode.";
const char kDamaged[] = "The data is damaged.";
const char kUnknownType[] = "Unknown item type.";
const char kTooDeep[] = "Folders are nested too deeply.";
const char kNotFolder[] = "Items can only be moved into a folder of the same database.";
const char kOwnSubtree[] = "A folder cannot be moved into itself or into one of its subfolders.";
// The password for the containers that the stream tests write and read back. ReadRaw uses the same
// constant as WriteRaw, so the two always agree.
const SecureString kFilePassword = "items";

using Values = std::initializer_list<std::pair<const char*, const char*>>;

// A flattened copy of one change-log record. Old and New are turned into std::string so that tests
// can compare them with plain literals. Item, Parent and Group hold the entry's item, parent and
// change-group GUIDs.
struct TEntry {
    std::int32_t Code;
    int Action;
    std::string Old;
    std::string New;
    TGuid Item;
    TGuid Parent;
    TGuid Group;
};

// Adds the folder the way a user would: AddItem, then SetName, then Post. The insert is therefore
// logged and snapshotted like any other. The returned pointer belongs to the parent's list and is
// freed with it.
TPwdFolder* AddFolder(TPwdFolder& parent, const std::string& name) {
    auto* folder = static_cast<TPwdFolder*>(parent.GetItems().AddItem(itFolder, false));
    folder->SetName(name);
    folder->Post();
    return folder;
}

// Every name in values is looked up in the new record's field list, which is the layout the record
// gets from its folder, and its result is used without a check. Each name must therefore exist in
// that layout. Nothing is logged until the single Post at the end.
TPwdPassword* AddRecord(TPwdFolder& parent, Values values) {
    auto* record = static_cast<TPwdPassword*>(parent.GetItems().AddItem(itPassword, false));
    TPwdFieldsList* fields = record->GetFields();
    for (const auto& [name, text] : values) fields->FindByName(name)->SetText(text);
    record->Post();
    return record;
}

// Gives a folder its name and a record the text of its title field. Tests compare list orders as
// vectors of these strings.
std::string Title(TPwdItem* item) {
    if (item->IsFolder()) return static_cast<TPwdFolder*>(item)->GetName();
    TPwdFieldsList* fields = static_cast<TPwdPassword*>(item)->GetFields();
    return std::string(fields->GetTitleField()->GetText().View());
}

// Keeps the list's own order, so tests can check both membership and sorting.
std::vector<std::string> Titles(const TPwdItemsList& list) {
    std::vector<std::string> out;
    for (TPwdItem* item : list) out.push_back(Title(item));
    return out;
}

// Each test gets a fresh database. Because clock is declared before base, the fake clock is
// constructed before the database and destroyed after it.
class ItemsTest : public ::testing::Test {
protected:
    // Copies the log from index from to its end. Tests first store LogCount() and then pass it
    // here, so that only the entries caused by the action under test are checked. Earlier entries,
    // such as those from AddFolder or AddRecord, are left out.
    std::vector<TEntry> Log(int from = 0) {
        std::vector<TEntry> out;
        TPwdBaseChangesLog& log = base.ChangesLog();
        for (int i = from; i < log.Count(); ++i) {
            const TPwdBaseChangeRec& e = log.GetEntry(i);
            out.push_back({e.FieldCode, e.Action, std::string(e.GetOldValue().View()),
                           std::string(e.GetNewValue().View()), e.ItemGuid, e.ParentGuid, e.ChangeGroup});
        }
        return out;
    }
    int LogCount() { return base.ChangesLog().Count(); }
    int UndoCount() { return base.UndoList().Count(); }

    /// Opens the database (so that rights are decided), gives user rootAllowed on the root and
    /// makes it the logged-on identity with the effective rights given.
    void LogOnAs(const TGuid& user, const std::string& rights, const std::string& rootAllowed = "IUDVM") {
        // The password is set only on the first call. A second LogOnAs in the same test keeps the
        // database open and simply adds another entry to the root.
        if (!base.IsOpen()) base.SetPassword("x");
        // The user's root entry denies nothing; rootAllowed decides which letters the entry
        // grants.
        base.Permissions()->Add(user, rootAllowed, "");
        // The list {user} is passed as the identity's GUIDs. rights is the effective rights string
        // that HasRights weighs against the entries.
        base.SetLogonState("user", rights, {user}, false);
    }

    test::ScopedFakeClock clock;
    TPwdBase base;
};

// --- creating, editing, posting ------------------------------------------------------------

TEST_F(ItemsTest, NewItemsAndPostingAnInsert) {
    // No Post follows these three items, so they stay in the new state. This is enough to check
    // their defaults.
    auto* record = static_cast<TPwdPassword*>(base.GetItems().AddItem(itPassword, false));
    auto* other = base.GetItems().AddItem(itPassword, false);
    auto* folder = base.GetItems().AddItem(itFolder, false);
    // A new record starts with stored icon 1 and a new folder with 0. Each item gets a fresh,
    // non-null GUID that no other item shares.
    EXPECT_EQ(record->StoredIconIndex(), 1);
    EXPECT_EQ(folder->StoredIconIndex(), 0);
    EXPECT_FALSE(IsNullGuid(record->Guid()));
    EXPECT_FALSE(record->Guid() == other->Guid());
    EXPECT_EQ(record->EditState(), esNew);
    // A new item is already attached to its parent before it is posted.
    EXPECT_EQ(record->GetParentFolder(), &base);

    // The undo count is taken after the three unposted adds, so the check at the Post sees only
    // the snapshot the Post itself adds.
    const int undo = UndoCount();
    record->GetFields()->FindByName("Title")->SetText("Bank");
    record->GetFields()->FindByName("Password")->SetText("s3cret");
    EXPECT_EQ(LogCount(), 0);  // nothing is logged while the record is new
    // The Post logs one insert entry for each field that was given a text: Title first, then
    // Password. Both entries share one change group, record the record's GUID and have base as
    // parent.
    record->Post();
    const std::vector<TEntry> log = Log();
    ASSERT_EQ(log.size(), 2u);
    for (const TEntry& e : log) {
        EXPECT_EQ(e.Action, caInsert);
        EXPECT_EQ(e.Old, "");
        EXPECT_EQ(e.Item, record->Guid());
        EXPECT_EQ(e.Parent, base.Guid());
        EXPECT_EQ(e.Group, log[0].Group);
    }
    EXPECT_EQ(log[0].Code, 0);
    EXPECT_EQ(log[0].New, "Bank");
    EXPECT_EQ(log[1].Code, 8);
    // Posting an insert pushes exactly one caInsert snapshot. The snapshot is in browse state,
    // records base as its parent and carries the same group as the log entries.
    ASSERT_EQ(UndoCount(), undo + 1);
    TPwdItem* snapshot = base.UndoList().Latest();
    EXPECT_EQ(snapshot->UndoAction, caInsert);
    EXPECT_EQ(snapshot->ChangeGroup(), log[0].Group);
    EXPECT_EQ(snapshot->Guid(), record->Guid());
    EXPECT_EQ(snapshot->UndoParentGuid, base.Guid());
    EXPECT_EQ(snapshot->EditState(), esBrowse);
    EXPECT_EQ(record->EditState(), esBrowse);
    // After the Post the live record's change group is back to null, so its next edit starts a new
    // group instead of joining this one.
    EXPECT_TRUE(IsNullGuid(record->ChangeGroup()));

    const TGuid given = NewGuid();
    // When AddItem is given a GUID as its third argument, the new item keeps that GUID instead of
    // a fresh one.
    EXPECT_EQ(base.GetItems().AddItem(itFolder, false, &given)->Guid(), given);
    const int count = base.GetItems().Count();
    // Item type 3 is refused before anything is added: the list's count is unchanged afterwards.
    EXPECT_EQ(ErrorText([&] { base.GetItems().AddItem(3, false); }), kUnknownType);
    EXPECT_EQ(base.GetItems().Count(), count);
}

TEST_F(ItemsTest, EditPostAndCancelSettleTheirSnapshot) {
    TPwdFolder* folder = AddFolder(base, "A");
    const int undo = UndoCount();
    const int logged = LogCount();

    // Edit pushes a caUpdate snapshot that holds the name from before the edit. This snapshot is
    // what an undo would restore.
    folder->Edit();
    ASSERT_EQ(UndoCount(), undo + 1);
    EXPECT_EQ(base.UndoList().Latest()->UndoAction, caUpdate);
    EXPECT_EQ(static_cast<TPwdFolder*>(base.UndoList().Latest())->StoredName(), "A");
    // A Post that changed nothing drops the snapshot that Edit pushed, so both the undo count and
    // the log count return to where they were.
    folder->Post();  // nothing changed
    EXPECT_EQ(UndoCount(), undo);
    EXPECT_EQ(LogCount(), logged);

    folder->Edit();
    folder->SetName("B");
    // A real rename keeps its snapshot. It logs a single fcFolderName update from A to B, and the
    // snapshot and the log entry share one group.
    folder->Post();
    ASSERT_EQ(UndoCount(), undo + 1);
    const std::vector<TEntry> log = Log(logged);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Code, fcFolderName);
    EXPECT_EQ(log[0].Action, caUpdate);
    EXPECT_EQ(log[0].Old, "A");
    EXPECT_EQ(log[0].New, "B");
    EXPECT_EQ(base.UndoList().Latest()->ChangeGroup(), log[0].Group);
    EXPECT_TRUE(IsNullGuid(folder->ChangeGroup()));

    // Cancel drops the edit's snapshot; what was written stays.
    folder->Edit();
    folder->SetName("C");
    // Cancel does not roll the name back: the folder keeps C. Only the edit's snapshot goes, so
    // the undo count still includes the earlier rename.
    folder->Cancel();
    EXPECT_EQ(UndoCount(), undo + 1);
    EXPECT_EQ(folder->GetName(), "C");
    EXPECT_EQ(folder->EditState(), esBrowse);

    // Cancelling a new item discards it without a trace.
    base.SetModified(false);
    const int before = base.GetItems().Count();
    const int logBefore = LogCount();
    // A new folder that is cancelled before any Post leaves the list, the log and the undo list
    // exactly as they were.
    base.GetItems().AddItem(itFolder, false)->Cancel();
    EXPECT_EQ(base.GetItems().Count(), before);
    EXPECT_EQ(LogCount(), logBefore);
    EXPECT_EQ(UndoCount(), undo + 1);
}

TEST_F(ItemsTest, PostingAnItemThatWasNotEditedKeepsOtherSnapshots) {
    TPwdFolder* a = AddFolder(base, "A");
    TPwdFolder* b = AddFolder(base, "B");
    a->Edit();
    // Measured after a->Edit(), so undo already includes a's edit snapshot.
    const int undo = UndoCount();
    // A Post on an item that is not being edited must not drop the latest snapshot, because that
    // snapshot belongs to a.
    b->Post();  // b is in Browse
    EXPECT_EQ(UndoCount(), undo);
    a->Post();
    // a's Post with no change drops its own snapshot, which leaves one fewer than the count taken
    // while a was being edited.
    EXPECT_EQ(UndoCount(), undo - 1);
}

TEST_F(ItemsTest, ChangesOutsideAnEditAreRefused) {
    TPwdFolder* folder = AddFolder(base, "A");
    TPwdPassword* record = AddRecord(base, {{"Title", "t"}});
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"rename", [&] { folder->SetName("B"); }},
        {"folder icon", [&] { folder->SetIconIndex(3); }},
        {"record icon", [&] { record->SetIconIndex(3); }},
        {"assign", [&] { folder->Assign(*record); }},
    };
    // Every setter checks the edit state, and Assign checks it too. Each one throws kNotInEditMode
    // before it changes anything, as the two checks after the loop confirm.
    for (const auto& [what, change] : changes) EXPECT_EQ(ErrorText(change), kNotInEditMode) << what;
    EXPECT_EQ(folder->GetName(), "A");
    EXPECT_EQ(folder->StoredIconIndex(), 0);

    // While the database loads, the same changes pass and nothing is logged.
    const int logged = LogCount();
    {
        // While a TUpdateScope is alive, the database counts as loading. The same setters then
        // pass without Edit and log nothing. The scope ends at the closing brace.
        TPwdBase::TUpdateScope loading(&base);
        folder->SetName("B");
        folder->SetIconIndex(3);
    }
    EXPECT_EQ(folder->GetName(), "B");
    EXPECT_EQ(folder->StoredIconIndex(), 3);
    EXPECT_EQ(LogCount(), logged);
}

// --- folder names ----------------------------------------------------------------------------

TEST_F(ItemsTest, RenameChecksSiblingFoldersExactly) {
    // A record titled Web stands next to the folders, to show that the name check compares only
    // against sibling folders.
    AddFolder(base, "Mail");
    AddRecord(base, {{"Title", "Web"}});  // records are not folders
    struct TCase {
        const char* Name;
        // A null Error means the rename must succeed.
        const char* Error;
    };
    // The comparison is exact and case-sensitive. Mail clashes with the existing folder, mail does
    // not, and Web only matches a record.
    for (const TCase& c :
         {TCase{"Mail", "Duplicate folder name 'Mail'."}, TCase{"mail", nullptr}, TCase{"Web", nullptr}}) {
        // Every case gets a new folder, which is freed at the end of the loop. This keeps the
        // previous case's renamed folder from becoming a sibling of the next one.
        TPwdFolder* folder = AddFolder(base, "Other");
        folder->Edit();
        // When nothing is thrown, ErrorText returns the text "(no exception)", which is what the
        // success branch compares with.
        const std::string error = ErrorText([&] { folder->SetName(c.Name); });
        // The Post also runs after a refused rename, so the folder leaves the edit state before it
        // is freed.
        folder->Post();
        if (c.Error != nullptr) {
            EXPECT_EQ(error, c.Error) << c.Name;
            EXPECT_EQ(folder->GetName(), "Other");
        } else {
            EXPECT_EQ(error, "(no exception)") << c.Name;
            EXPECT_EQ(folder->GetName(), c.Name);
        }
        folder->Free();
    }
}

TEST_F(ItemsTest, MakeUniqueNameNumbersFromTwo) {
    AddFolder(base, "Mail");
    AddFolder(base, "Mail (2)");
    TPwdFolder* other = AddFolder(base, "Other");
    // Numbering starts at 2 and skips numbers that are taken. Mail and Mail (2) both exist, so the
    // next free name is Mail (3). A name with no clash comes back unchanged.
    EXPECT_EQ(other->MakeUniqueName("Mail"), "Mail (3)");
    EXPECT_EQ(other->MakeUniqueName("Web"), "Web");
    EXPECT_EQ(other->MakeUniqueName("Other"), "Other");  // the folder itself is no sibling
    EXPECT_EQ(other->MakeUniqueName("mail"), "mail");
}

TEST_F(ItemsTest, PathsAndLookups) {
    TPwdFolder* web = AddFolder(base, "Web");
    TPwdFolder* mail = AddFolder(*web, "Mail");
    TPwdPassword* record = AddRecord(*mail, {{"Title", "x"}});
    // The path joins folder names from just below the root, separated by a backslash. The root's
    // own path is empty. Depth counts levels below the root, so the root is 0.
    EXPECT_EQ(GetItemPath(mail), "Web\\Mail");
    EXPECT_EQ(GetItemPath(web), "Web");
    EXPECT_EQ(GetItemPath(&base), "");
    EXPECT_EQ(mail->Depth(), 2);
    EXPECT_EQ(base.Depth(), 0);

    EXPECT_EQ(base.FindFolder(base.Guid(), false), &base);
    EXPECT_EQ(base.FindFolder(web->Guid(), false), web);
    // With false, FindFolder looks only at direct children. With true it searches the whole
    // subtree, and it returns records as well as folders.
    EXPECT_EQ(base.FindFolder(mail->Guid(), false), nullptr);
    EXPECT_EQ(base.FindFolder(mail->Guid(), true), mail);
    EXPECT_EQ(base.FindFolder(record->Guid(), true), record);
    EXPECT_EQ(base.FindFolder(NewGuid(), true), nullptr);
    // IndexOfGuid looks only at the list's direct entries. The record lies one level lower, so it
    // gives -1.
    EXPECT_EQ(web->GetItems().IndexOfGuid(mail->Guid()), 0);
    EXPECT_EQ(web->GetItems().IndexOfGuid(record->Guid()), -1);
    EXPECT_EQ(mail->GetItems().IndexOf(record), 0);
}

// --- layouts ---------------------------------------------------------------------------------

TEST_F(ItemsTest, ResetFieldsModesAndDroppingAnInheritedCopy) {
    TPwdFolder* folder = AddFolder(base, "F");
    // A new folder has no layout of its own; its fields are the root's own list.
    EXPECT_EQ(folder->GetFields(), base.OwnFields());

    // After ResetFields(0) the folder holds an empty layout of its own. That layout differs from
    // the inherited one, so it cannot be dropped.
    folder->ResetFields(0);
    EXPECT_EQ(folder->GetFields()->Count(), 0);
    EXPECT_FALSE(folder->DropOwnFieldsIfInherited());

    // ResetFields(1) builds ten fields in two sections. That layout equals the inherited one, so
    // DropOwnFieldsIfInherited removes it and returns true.
    folder->ResetFields(1);
    EXPECT_EQ(folder->GetFields()->Count(), 10);
    EXPECT_EQ(folder->GetFields()->SectionNames(), (std::vector<std::string>{"General", "Advanced"}));
    EXPECT_TRUE(folder->DropOwnFieldsIfInherited());
    EXPECT_FALSE(folder->HasOwnFields());

    // ResetFields(2) copies the root's fields and maps each id to -id - 2. For example, Title with
    // id 0 becomes -2 and Password with id 8 becomes -10.
    folder->ResetFields(2);
    ASSERT_EQ(folder->GetFields()->Count(), base.GetFields()->Count());
    for (int i = 0; i < base.GetFields()->Count(); ++i)
        EXPECT_EQ(folder->GetFields()->GetField(i)->Id(), -base.GetFields()->GetField(i)->Id() - 2);
    EXPECT_EQ(folder->GetFields()->FindByName("Title")->Id(), -2);
    EXPECT_EQ(folder->GetFields()->FindByName("Password")->Id(), -10);

    // The root's own layout is never dropped, even though it has no parent to inherit from.
    EXPECT_FALSE(base.DropOwnFieldsIfInherited());  // the root keeps its layout
}

// --- deleting --------------------------------------------------------------------------------

TEST_F(ItemsTest, DeletingAFolderLogsItsRecordsFirstUnderOneGroup) {
    TPwdFolder* folder = AddFolder(base, "Cards");
    // Three records with two fields each give six field entries when they are deleted.
    for (const char* title : {"Visa", "Amex", "Club"}) AddRecord(*folder, {{"Title", title}, {"User name", "jo"}});
    const TGuid folderGuid = folder->Guid();
    const int logged = LogCount();
    const int undo = UndoCount();
    base.SetModified(false);

    // Freeing the folder deletes the whole subtree. It logs each record's fields first, in record
    // order and field order, and the folder's name entry last. All of these entries share one
    // group, and the parent of each record entry is the folder.
    folder->Free();

    EXPECT_EQ(base.GetItems().IndexOfGuid(folderGuid), -1);
    EXPECT_TRUE(base.Modified());
    const std::vector<TEntry> log = Log(logged);
    ASSERT_EQ(log.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_GE(log[i].Code, 0);
        EXPECT_EQ(log[i].Action, caDelete);
        EXPECT_EQ(log[i].New, "");
        EXPECT_EQ(log[i].Parent, folderGuid);
    }
    EXPECT_EQ(log[0].Old, "Visa");
    EXPECT_EQ(log[1].Old, "jo");
    EXPECT_EQ(log[4].Old, "Club");
    EXPECT_EQ(log[6].Code, fcFolderName);
    EXPECT_EQ(log[6].Action, caDelete);
    EXPECT_EQ(log[6].Old, "Cards");
    EXPECT_EQ(log[6].New, "");
    EXPECT_EQ(log[6].Item, folderGuid);
    for (const TEntry& e : log) EXPECT_EQ(e.Group, log[6].Group);

    // Four caDelete snapshots are pushed, one per record and one for the folder. They carry the
    // log's group, and the folder's snapshot is the latest.
    ASSERT_EQ(UndoCount(), undo + 4);
    for (int i = undo; i < UndoCount(); ++i) {
        EXPECT_EQ(base.UndoList().GetItem(i)->UndoAction, caDelete);
        EXPECT_EQ(base.UndoList().GetItem(i)->ChangeGroup(), log[6].Group);
    }
    EXPECT_EQ(base.UndoList().Latest()->Guid(), folderGuid);
}

TEST_F(ItemsTest, ARefusedDeletionLeavesTheWholeSubtree) {
    const TGuid user = NewGuid();
    TPwdFolder* top = AddFolder(base, "Top");
    AddRecord(*top, {{"Title", "first"}});
    TPwdFolder* locked = AddFolder(*top, "Locked");
    TPwdPassword* inside = AddRecord(*locked, {{"Title", "inside"}});
    AddRecord(*top, {{"Title", "last"}});
    // Turning inheritance off happens before any logon, so no rights check is in force yet. The
    // copied entries come from the root.
    locked->SetInheritsPermissions(false);
    // The entry grants the user every letter on Locked but denies D. Top still inherits the root's
    // IUDVM from LogOnAs.
    locked->Permissions()->Add(user, "IUDVM", "D");
    LogOnAs(user, "IUDVM");
    ASSERT_TRUE(top->HasRights("D"));
    ASSERT_FALSE(locked->HasRights("D"));

    const int logged = LogCount();
    const int undo = UndoCount();
    // Every deletion here would remove something that lies in or under Locked. Each one is refused
    // as a whole before any item goes, so "first", the item before Locked, also stays.
    const std::vector<std::pair<const char*, std::function<void()>>> deletions = {
        {"folder above", [&] { top->Free(); }},
        {"clear above", [&] { top->GetItems().Clear(); }},
        {"the folder", [&] { locked->Free(); }},
        {"a record inheriting", [&] { inside->Free(); }},
        {"by index", [&] { locked->GetItems().Delete(0); }},
    };
    for (const auto& [what, deletion] : deletions) {
        EXPECT_EQ(ErrorText(deletion), kAccessDenied) << what;
        EXPECT_EQ(Titles(top->GetItems()), (std::vector<std::string>{"first", "Locked", "last"})) << what;
        EXPECT_EQ(Titles(locked->GetItems()), (std::vector<std::string>{"inside"})) << what;
    }
    // A refused deletion leaves neither a log entry nor a snapshot.
    EXPECT_EQ(LogCount(), logged);
    EXPECT_EQ(UndoCount(), undo);
}

TEST_F(ItemsTest, ListsDeleteByIndexAndClear) {
    TPwdFolder* folder = AddFolder(base, "F");
    for (const char* title : {"a", "b", "c", "d"}) AddRecord(*folder, {{"Title", title}});
    // With these arguments the list is a view: removing an entry from it does not free the item.
    TPwdItemsList view(&base, nullptr, true);
    for (TPwdItem* item : folder->GetItems()) view.Add(item);

    view.Delete(0);  // a view only drops the entry
    EXPECT_EQ(Titles(view), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(folder->GetItems().Count(), 4);
    // The message quotes the index that was refused; after the first Delete only indices 0 to 2
    // are valid.
    EXPECT_EQ(ErrorText([&] { view.Delete(3); }), "List index out of bounds (3)");

    // Only a registered view is told when items are freed. Before this call, the earlier drop from
    // the view did not concern the database at all.
    base.RegisterView(&view);
    folder->GetItems().Delete(1);  // frees "b", which leaves the registered view too
    EXPECT_EQ(Titles(folder->GetItems()), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(Titles(view), (std::vector<std::string>{"c", "d"}));

    // Clearing an owning list deletes every item under the folder's change group.
    folder->Edit();
    // Calling EnsureChangeGroup before Clear makes the folder's own group available. Clear then
    // files every deletion under that group instead of a new one.
    folder->EnsureChangeGroup();
    const TGuid group = folder->ChangeGroup();
    const int logged = LogCount();
    folder->GetItems().Clear();
    folder->Post();
    EXPECT_EQ(folder->GetItems().Count(), 0);
    EXPECT_EQ(view.Count(), 0);
    const std::vector<TEntry> log = Log(logged);
    // The remaining records a, c and d each have only a title, so they produce three log entries.
    ASSERT_EQ(log.size(), 3u);
    for (const TEntry& e : log) EXPECT_EQ(e.Group, group);
}

// --- rights ----------------------------------------------------------------------------------

TEST_F(ItemsTest, RightsDecision) {
    const TGuid user = NewGuid();
    const TGuid group = NewGuid();
    const TGuid stranger = NewGuid();
    struct TGrant {
        TGuid Who;
        const char* Allowed;
        const char* Denied;
    };
    struct TCase {
        const char* Name;
        std::vector<TGrant> Entries;
        const char* Rights;
        bool ReadOnly;
        const char* Letters;
        bool All;
        bool Expected;
    };
    const std::vector<TCase> cases = {
        {"allowed letter", {{user, "IUD", ""}}, "IUD", false, "I", true, true},
        {"letter not allowed", {{user, "IUD", ""}}, "IUD", false, "V", true, false},
        {"all letters needed", {{user, "IUD", ""}}, "IUD", false, "IUDV", true, false},
        {"any letter will do", {{user, "IUD", ""}}, "IUD", false, "VI", false, true},
        {"none of any", {{user, "IUD", ""}}, "IUD", false, "VM", false, false},
        {"empty rights grant all", {{user, "I", ""}}, "", false, "VMLS", true, true},
        {"rights with A grant all", {{user, "I", ""}}, "A", false, "VM", true, true},
        {"see with a match", {{stranger, "", ""}, {user, "-", ""}}, "", false, "", true, true},
        {"no entry, no sight", {{stranger, "IUDVM", ""}}, "", false, "", true, false},
        {"no entry, no rights", {{stranger, "IUDVM", ""}}, "", false, "I", true, false},
        {"denied beats allowed", {{user, "U", "U"}}, "IU", false, "U", true, false},
        {"denied L refuses L", {{user, "IUDL", "L"}}, "", false, "L", true, false},
        {"denied L refuses A", {{user, "IUDL", "L"}}, "", false, "A", true, false},
        {"denied L leaves I", {{user, "IUDL", "L"}}, "", false, "I", true, true},
        {"groups add letters", {{user, "I", ""}, {group, "U", ""}}, "IU", false, "IU", true, true},
        {"group denies", {{user, "IUD", ""}, {group, "IUD", "D"}}, "IUD", false, "D", true, false},
        {"read-only refuses A", {{user, "", ""}}, "", true, "A", true, false},
        {"read-only refuses D", {{user, "", ""}}, "", true, "D", true, false},
        {"read-only refuses I", {{user, "", ""}}, "", true, "I", true, false},
        {"read-only refuses U", {{user, "", ""}}, "", true, "U", true, false},
        {"read-only lets V and M", {{user, "", ""}}, "", true, "VM", true, true},
    };
    TPwdFolder* folder = AddFolder(base, "F");
    TPwdPassword* record = AddRecord(*folder, {{"Title", "t"}});
    folder->SetInheritsPermissions(false);
    base.SetPassword("x");
    for (const TCase& c : cases) {
        // Each case starts with a reset logon and read-only off, before the folder's entries are
        // changed. The previous case's restricted identity is therefore not in force while the
        // list is rebuilt.
        base.SetLogonState("u", "", {}, true);
        base.SetReadOnly(false);
        folder->Permissions()->Clear();
        for (const TGrant& e : c.Entries) folder->Permissions()->Add(e.Who, e.Allowed, e.Denied);
        // The identity's GUIDs are the user and the group, so entries for either one count.
        base.SetLogonState("u", c.Rights, {user, group}, false);
        base.SetReadOnly(c.ReadOnly);
        EXPECT_EQ(folder->HasRights(c.Letters, c.All), c.Expected) << c.Name;
        // The record has no entries of its own. It inherits the folder's, so it must be decided
        // the same way.
        EXPECT_EQ(record->HasRights(c.Letters, c.All), c.Expected) << c.Name << " (inherited)";
    }

    // Every check passes while the database loads, merges, or holds no password.
    base.SetLogonState("u", "", {stranger}, false);
    base.SetReadOnly(false);
    EXPECT_FALSE(record->HasRights("I"));
    {
        TPwdBase::TUpdateScope loading(&base);
        EXPECT_TRUE(record->HasRights("I"));
    }
    base.SetMerging(true);
    EXPECT_TRUE(record->HasRights("I"));
    base.SetMerging(false);
    TPwdBase closed;
    // A database without a password grants everything, even A.
    EXPECT_TRUE(closed.HasRights("AIUD"));
}

TEST_F(ItemsTest, OwnPermissionsStartAsTheInheritedOnesAndNeedA) {
    const TGuid user = NewGuid();
    TPwdFolder* folder = AddFolder(base, "F");
    TPwdFolder* sub = AddFolder(*folder, "Sub");
    folder->SetInheritsPermissions(false);
    folder->Permissions()->Add(user, "IV", "U");
    base.SetModified(false);

    // Turning inheritance off copies the parent's effective entries into a list of the
    // sub-folder's own. The last copied entry is the folder's user entry, and the change marks the
    // database modified.
    sub->SetInheritsPermissions(false);
    EXPECT_TRUE(base.Modified());
    ASSERT_EQ(sub->Permissions()->Count(), folder->Permissions()->Count());
    const TPwdPermission& copied = sub->Permissions()->GetEntry(sub->Permissions()->Count() - 1);
    EXPECT_EQ(copied.UserGuid, user);
    EXPECT_EQ(copied.Allowed, "IV");
    EXPECT_EQ(copied.Denied, "U");
    // Each copied entry points back to the list that now owns it, not to the folder's list.
    EXPECT_EQ(copied.List(), sub->Permissions());
    sub->SetInheritsPermissions(true);
    EXPECT_TRUE(sub->InheritsPermissions());
    // Turning inheritance back on makes the sub-folder read its entries from the parent's list
    // again.
    EXPECT_EQ(sub->EffectivePermissions(), folder->Permissions());

    // The root ignores this call, because it has no parent whose entries it could take.
    base.SetInheritsPermissions(true);  // the root always keeps its entries
    EXPECT_FALSE(base.InheritsPermissions());

    LogOnAs(user, "IUD", "IUD");
    // Changing inheritance needs A. This user's rights and root entry both stop at IUD, so the
    // change is refused and inheritance stays on.
    EXPECT_EQ(ErrorText([&] { sub->SetInheritsPermissions(false); }), kAccessDenied);
    EXPECT_TRUE(sub->InheritsPermissions());
}

TEST_F(ItemsTest, ItemsWithoutAnEntryForTheIdentityAreHidden) {
    const TGuid user = NewGuid();
    TPwdFolder* hidden = AddFolder(base, "Hidden");
    TPwdPassword* below = AddRecord(*hidden, {{"Title", "mail below"}});
    AddRecord(base, {{"Title", "mail seen"}});
    hidden->Edit();
    hidden->SetIconIndex(5);
    hidden->Post();
    hidden->SetInheritsPermissions(false);
    // After Clear, the only entry is for a GUID other than the user's, so the user's identity has
    // no entry on Hidden or below it.
    hidden->Permissions()->Clear();
    hidden->Permissions()->Add(NewGuid(), "IUDVM", "");
    LogOnAs(user, "IUDVM");

    // Empty letters only ask whether the item can be seen at all. Hidden and the record it
    // contains both fail.
    EXPECT_FALSE(hidden->HasRights({}));
    EXPECT_FALSE(below->HasRights({}));
    // A hidden item reports icon 0 but keeps the stored value 5.
    EXPECT_EQ(hidden->GetIconIndex(), 0);
    EXPECT_EQ(hidden->StoredIconIndex(), 5);
    EXPECT_EQ(below->GetIconIndex(), 0);
    TPwdItemsList results(&base, nullptr, true);
    TPwdSearchOptions options;
    options.Recursive = true;
    base.Search("mail", options, results);
    // The search skips the hidden subtree, so only the record at the root is found.
    EXPECT_EQ(Titles(results), (std::vector<std::string>{"mail seen"}));
    // Adding into a hidden folder is refused just like any other right.
    EXPECT_EQ(ErrorText([&] { hidden->GetItems().AddItem(itPassword, false); }), kAccessDenied);
}

// --- icons -----------------------------------------------------------------------------------

TEST_F(ItemsTest, IconChangesAreLoggedAndCopied) {
    TPwdPassword* record = AddRecord(base, {{"Title", "t"}});
    const int logged = LogCount();
    record->Edit();
    // The record already has icon 1. Setting the same value starts no change group, so it cannot
    // start a log entry.
    record->SetIconIndex(1);  // unchanged: nothing
    EXPECT_TRUE(IsNullGuid(record->ChangeGroup()));
    record->SetIconIndex(22);
    record->Post();
    const std::vector<TEntry> log = Log(logged);
    ASSERT_EQ(log.size(), 1u);
    // An icon change logs an update with no texts. For a built-in icon, SubGuid is null.
    EXPECT_EQ(log[0].Code, fcIcon);
    EXPECT_EQ(log[0].Action, caUpdate);
    EXPECT_EQ(log[0].Old, "");
    EXPECT_EQ(log[0].New, "");
    EXPECT_TRUE(IsNullGuid(base.ChangesLog().GetEntry(logged).SubGuid));
    EXPECT_EQ(record->GetIconIndex(), 22);

    // Own icons are numbered from 23: one of another database that this one lacks becomes 0
    // (only built-in numbers carry over unchanged).
    TPwdBase other;
    struct TCase {
        std::int32_t Source;
        std::int32_t Expected;
    };
    // The other database holds no icons of its own, so 23 and 30 name nothing there and become 0.
    // Built-in numbers and 0 carry over unchanged.
    for (const TCase& c : {TCase{23, 0}, TCase{30, 0}, TCase{22, 22}, TCase{1, 1}, TCase{0, 0}}) {
        TPwdPassword* source = AddRecord(other, {{"Title", "s"}});
        source->Edit();
        source->SetIconIndex(c.Source);
        source->Post();
        record->Edit();
        record->AssignIcon(*source);
        record->Post();
        EXPECT_EQ(record->StoredIconIndex(), c.Expected) << c.Source;
    }
    // Within one database the number is the same icon.
    TPwdPassword* sibling = AddRecord(base, {{"Title", "s"}});
    sibling->Edit();
    sibling->SetIconIndex(23);
    sibling->Post();
    record->Edit();
    record->AssignIcon(*sibling);
    record->Post();
    // Between items of one database, 23 carries over unchanged, even though base holds no icons of
    // its own in this test.
    EXPECT_EQ(record->StoredIconIndex(), 23);
}

// --- moving ----------------------------------------------------------------------------------

class ItemsMoveTest : public ItemsTest {
protected:
    // From holds Moved, and Moved holds one, Sub (with deep inside) and two. To starts empty. The
    // subtree under Moved has five items.
    void SetUp() override {
        from = AddFolder(base, "From");
        to = AddFolder(base, "To");
        moved = AddFolder(*from, "Moved");
        AddRecord(*moved, {{"Title", "one"}, {"User name", "u1"}});
        sub = AddFolder(*moved, "Sub");
        AddRecord(*sub, {{"Title", "deep"}});
        AddRecord(*moved, {{"Title", "two"}});
    }

    /// Every GUID of the subtree, depth first.
    static std::vector<TGuid> SubtreeGuids(TPwdItem* item) {
        // Depth first, each folder before its children. Tests compare the result for order and not
        // only for membership.
        std::vector<TGuid> out{item->Guid()};
        if (item->IsFolder())
            for (TPwdItem* child : static_cast<TPwdFolder*>(item)->GetItems()) {
                const std::vector<TGuid> below = SubtreeGuids(child);
                out.insert(out.end(), below.begin(), below.end());
            }
        return out;
    }

    TPwdFolder* from = nullptr;
    TPwdFolder* to = nullptr;
    TPwdFolder* moved = nullptr;
    TPwdFolder* sub = nullptr;
};

TEST_F(ItemsMoveTest, KeepsGuidsAndRightsTakesSnapshotPairsAndLogsOneEntry) {
    moved->SetInheritsPermissions(false);
    // Moved gets its own entries, ending with one for an arbitrary GUID, so the test can check
    // that these survive the move.
    moved->Permissions()->Add(TGuid{{7}}, "V", "U");
    const std::vector<TGuid> guids = SubtreeGuids(moved);
    const int logged = LogCount();
    const int undo = UndoCount();
    base.SetModified(false);

    // MoveTo returns the item that now sits under To. The calls below go through this pointer, not
    // through moved.
    TPwdItem* copy = moved->MoveTo(to);

    EXPECT_EQ(from->GetItems().Count(), 0);
    ASSERT_EQ(to->GetItems().Count(), 1);
    EXPECT_EQ(to->GetItems().GetItem(0), copy);
    // The copy keeps every GUID, in the same tree order.
    EXPECT_EQ(SubtreeGuids(copy), guids);
    // Every moved item ends in browse, with no change group to carry into its next edit.
    const auto settled = [](auto& self, TPwdItem* item) -> void {
        EXPECT_EQ(item->EditState(), esBrowse);
        EXPECT_TRUE(IsNullGuid(item->ChangeGroup())) << (item->IsFolder() ? "folder" : "record");
        if (item->IsFolder())
            for (TPwdItem* child : static_cast<TPwdFolder*>(item)->GetItems()) self(self, child);
    };
    settled(settled, copy);
    auto* folder = static_cast<TPwdFolder*>(copy);
    EXPECT_EQ(folder->GetName(), "Moved");
    ASSERT_FALSE(folder->InheritsPermissions());
    const TPwdPermissionsList& kept = *folder->Permissions();
    ASSERT_GE(kept.Count(), 1);
    EXPECT_EQ(kept.GetEntry(kept.Count() - 1).Allowed, "V");
    EXPECT_EQ(kept.GetEntry(kept.Count() - 1).Denied, "U");
    EXPECT_EQ(Titles(folder->GetItems()), (std::vector<std::string>{"one", "Sub", "two"}));
    auto* one = static_cast<TPwdPassword*>(folder->GetItems().GetItem(0));
    EXPECT_EQ(one->GetFields()->FindByName("User name")->GetText().View(), "u1");
    EXPECT_TRUE(base.Modified());

    const std::vector<TEntry> log = Log(logged);
    ASSERT_EQ(log.size(), 1u);
    // The whole move is one fcMove entry. Old and New hold the names of the old and new parents,
    // and the group is not null.
    EXPECT_EQ(log[0].Code, fcMove);
    EXPECT_EQ(log[0].Old, "From");
    EXPECT_EQ(log[0].New, "To");
    EXPECT_EQ(log[0].Item, guids[0]);
    EXPECT_EQ(log[0].Parent, to->Guid());
    EXPECT_FALSE(IsNullGuid(log[0].Group));

    // One pair per moved item (folder, two records, subfolder, its record), all in one group
    // that is not the log entry's.
    ASSERT_EQ(UndoCount(), undo + 10);
    const TGuid group = base.UndoList().GetItem(undo)->ChangeGroup();
    EXPECT_FALSE(group == log[0].Group);
    // The snapshots come in pairs of a delete followed by an insert for the same GUID. All ten
    // share one group.
    for (int i = undo; i < UndoCount(); i += 2) {
        TPwdItem* gone = base.UndoList().GetItem(i);
        TPwdItem* arrived = base.UndoList().GetItem(i + 1);
        EXPECT_EQ(gone->UndoAction, caDelete);
        EXPECT_EQ(arrived->UndoAction, caInsert);
        EXPECT_EQ(gone->Guid(), arrived->Guid());
        EXPECT_EQ(gone->ChangeGroup(), group);
        EXPECT_EQ(arrived->ChangeGroup(), group);
    }
    // The moved folder's own pair comes last: its insert records To as parent, and its delete
    // records From.
    EXPECT_EQ(base.UndoList().Latest()->Guid(), guids[0]);
    EXPECT_EQ(base.UndoList().Latest()->UndoParentGuid, to->Guid());
    EXPECT_EQ(base.UndoList().GetItem(UndoCount() - 2)->UndoParentGuid, from->Guid());

    // Moving into the folder it is in already changes nothing.
    EXPECT_EQ(copy->MoveTo(to), copy);
    EXPECT_EQ(UndoCount(), undo + 10);
    EXPECT_EQ(LogCount(), logged + 1);
}

TEST_F(ItemsMoveTest, NameIsMadeUniqueAndViewsFollow) {
    // To already holds a folder named Moved, so the arriving copy has to be renamed.
    AddFolder(*to, "Moved");
    TPwdItemsList view(&base, nullptr, true);
    base.RegisterView(&view);
    TPwdItem* record = moved->GetItems().GetItem(0);
    const TGuid guid = record->Guid();
    view.Add(record);

    auto* copy = static_cast<TPwdFolder*>(moved->MoveTo(to));
    // The name is made unique with the same numbering as MakeUniqueName, so the first free name is
    // Moved (2).
    EXPECT_EQ(copy->GetName(), "Moved (2)");
    // The move frees the original, and a copy may be given its address: the view's entries are
    // compared with the live records under the copy before any of them is followed. A view that
    // kept the original holds one entry too many, or one that is not among them.
    std::vector<TPwdItem*> copies;
    // Collects records only, descending into each folder before the next sibling. This gives one,
    // deep, two.
    const std::function<void(TPwdFolder*)> collect = [&](TPwdFolder* folder) {
        for (TPwdItem* item : folder->GetItems()) {
            if (item->IsFolder()) {
                collect(static_cast<TPwdFolder*>(item));
            } else {
                copies.push_back(item);
            }
        }
    };
    collect(copy);
    ASSERT_EQ(std::vector<TPwdItem*>(view.begin(), view.end()), copies);
    EXPECT_EQ(view.IndexOfGuid(guid), 0);  // the copies arrive in tree order
    EXPECT_EQ(Titles(view), (std::vector<std::string>{"one", "deep", "two"}));
}

TEST_F(ItemsMoveTest, LayoutTravelsOnlyWhereItDiffers) {
    // From has a layout of its own that the moved folder inherits; To uses the root's.
    from->ResetFields(1);
    from->OwnFields()->AddField("PIN", ftText, fstRegular);
    TPwdPassword* record = AddRecord(*moved, {{"Title", "card"}, {"PIN", "1234"}});
    const TGuid guid = record->Guid();

    auto* copy = static_cast<TPwdFolder*>(moved->MoveTo(to));
    // The copy now lies under To, whose layout differs from From's. It therefore carries a copy of
    // From's layout, so that PIN keeps its text.
    ASSERT_TRUE(copy->HasOwnFields());
    EXPECT_TRUE(copy->OwnFields()->SameLayout(*from->OwnFields()));
    auto* moving = static_cast<TPwdPassword*>(copy->GetItems().GetItem(copy->GetItems().IndexOfGuid(guid)));
    EXPECT_EQ(moving->GetFields()->FindByName("PIN")->GetText().View(), "1234");
    // Index 1 is Sub, since the order is one, Sub, two, card. Sub still inherits, now from the
    // copy.
    EXPECT_FALSE(static_cast<TPwdFolder*>(copy->GetItems().GetItem(1))->HasOwnFields());  // Sub inherits

    // An own layout equal to the new parent's is dropped on the way.
    TPwdFolder* plain = AddFolder(*from, "Plain");
    // Plain's own layout is the one ResetFields(1) builds. It equals To's layout, so it is dropped
    // on the way instead of travelling with the folder.
    plain->ResetFields(1);
    auto* plainCopy = static_cast<TPwdFolder*>(plain->MoveTo(to));
    EXPECT_FALSE(plainCopy->HasOwnFields());
}

TEST_F(ItemsMoveTest, RefusedMovesLeaveTheTreeUnchanged) {
    TPwdBase other;
    TPwdFolder* foreign = AddFolder(other, "Foreign");
    TPwdItem* record = sub->GetItems().GetItem(0);
    // The undo list is scanned for a folder snapshot; the last one found is kept. A snapshot is a
    // folder, but it has no place in the tree.
    TPwdItem* snapshot = nullptr;  // a folder, but not one of the tree
    for (TPwdItem* item : base.UndoList())
        if (item->IsFolder()) snapshot = item;
    ASSERT_NE(snapshot, nullptr);
    const std::vector<TGuid> guids = SubtreeGuids(&base);
    const int logged = LogCount();
    const int undo = UndoCount();
    struct TCase {
        const char* Name;
        TPwdItem* Item;
        TPwdItem* Target;
        const char* Error;
    };
    // Anything other than a folder of this tree is refused with kNotFolder, including null. A
    // target inside the moved item's own subtree, or moving the root, is refused with kOwnSubtree.
    const std::vector<TCase> cases = {
        {"no target", moved, nullptr, kNotFolder},
        {"a record", moved, record, kNotFolder},
        {"another database", moved, foreign, kNotFolder},
        {"another database's root", record, &other, kNotFolder},
        {"an undo snapshot", moved, snapshot, kNotFolder},
        {"itself", moved, moved, kOwnSubtree},
        {"its child", moved, sub, kOwnSubtree},
        {"the root", &base, to, kOwnSubtree},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ErrorText([&] { c.Item->MoveTo(c.Target); }), c.Error) << c.Name;
        // After each refusal the whole tree still has the same GUIDs in the same order.
        EXPECT_EQ(SubtreeGuids(&base), guids) << c.Name;
    }
    EXPECT_EQ(LogCount(), logged);
    EXPECT_EQ(UndoCount(), undo);

    // A subtree item without D stops the move before anything moved.
    const TGuid user = NewGuid();
    sub->SetInheritsPermissions(false);
    // Sub denies D to the user. Even though Moved itself may be deleted, the move is refused
    // before any item is taken out.
    sub->Permissions()->Add(user, "IUDVM", "D");
    LogOnAs(user, "IUDVM");
    EXPECT_EQ(ErrorText([&] { moved->MoveTo(to); }), kAccessDenied);
    EXPECT_EQ(SubtreeGuids(&base), guids);
    EXPECT_EQ(LogCount(), logged);
    EXPECT_EQ(UndoCount(), undo);
}

// --- depth -----------------------------------------------------------------------------------

/// A chain of count nested folders below parent; returns the deepest.
TPwdFolder* Chain(TPwdBase& base, TPwdFolder& parent, int count) {
    // Under the loading scope the adds pass without rights checks. The chain starts below parent,
    // so with the root as parent the deepest folder has depth count.
    TPwdBase::TUpdateScope loading(&base);
    TPwdFolder* folder = &parent;
    for (int i = 0; i < count; ++i) folder = static_cast<TPwdFolder*>(folder->GetItems().AddItem(itFolder, true));
    return folder;
}

TEST_F(ItemsTest, FoldersNestAtMostTheLimitDeep) {
    TPwdFolder* deepest = Chain(base, base, kMaxFolderDepth);
    EXPECT_EQ(deepest->Depth(), kMaxFolderDepth);
    // One more level below the limit is refused and nothing is added. A record adds no level, so
    // it is still allowed.
    EXPECT_EQ(ErrorText([&] { deepest->GetItems().AddItem(itFolder, false); }), kTooDeep);
    EXPECT_EQ(deepest->GetItems().Count(), 0);
    EXPECT_NE(deepest->GetItems().AddItem(itPassword, false), nullptr);

    // A folder holding one subfolder fits below depth 998 but not below 999.
    TPwdFolder* pair = AddFolder(base, "Pair");
    AddFolder(*pair, "Inner");
    // The parent of deepest's parent sits at depth kMaxFolderDepth - 2.
    TPwdFolder* at998 = deepest->GetParentFolder()->GetParentFolder();
    // Moving into deepest's parent would put Inner one level past the limit, so the move is
    // refused and Pair stays at the root.
    EXPECT_EQ(ErrorText([&] { pair->MoveTo(deepest->GetParentFolder()); }), kTooDeep);
    EXPECT_EQ(pair->GetParentFolder(), &base);
    auto* moved = static_cast<TPwdFolder*>(pair->MoveTo(at998));
    EXPECT_EQ(moved->GetItems().GetItem(0)->IsFolder(), true);
    // One level higher, Inner lands exactly at the limit.
    EXPECT_EQ(static_cast<TPwdFolder*>(moved->GetItems().GetItem(0))->Depth(), kMaxFolderDepth);
}

// --- search ----------------------------------------------------------------------------------

class ItemsSearchTest : public ItemsTest {
protected:
    void SetUp() override {
        mail = AddFolder(base, "Mail");
        // The URL's host is upper-case, so the case-sensitive search for "mail" does not find
        // Inbox.
        AddRecord(*mail, {{"Title", "Inbox"}, {"URL", "https://MAIL.example"}});
        TPwdFolder* sub = AddFolder(*mail, "Sub");
        AddRecord(*sub, {{"Title", "Deep mail"}});
        TPwdFolder* web = AddFolder(base, "Web");
        AddRecord(*web, {{"Title", "abcd"}});
        AddRecord(*web, {{"Title", "abc"}});
        // Here "mail" appears only as a password, which the search never looks at.
        AddRecord(*web, {{"Title", "Secret"}, {"Password", "mail"}});
        AddRecord(*web, {{"Title", "\xC4\xB1stanbul"}});  // dotless i, which upper-cases to I
        AddRecord(*web, {{"Title",
                          "Stra\xC3\x9F"
                          "e"}});
        TPwdPassword* dated = AddRecord(*web, {{"Title", "Dated"}});
        dated->Edit();
        // Created and Expire on hold different years, so the option to skip date fields can be
        // seen to skip one date field but not the other.
        dated->GetFields()->FindByName("Created")->SetAsDateTime(EncodeDate(2031, 5, 6));
        dated->GetFields()->FindByName("Expire on")->SetAsDateTime(EncodeDate(2032, 1, 2));
        dated->Post();
    }

    std::vector<std::string> Find(TPwdFolder& start, const char* text, bool ignoreCase, bool exact, bool recursive,
                                  bool skipDates = false) {
        TPwdSearchOptions options;
        options.IgnoreCase = ignoreCase;
        options.ExactMatch = exact;
        options.Recursive = recursive;
        options.SkipDateFields = skipDates;
        // Search fills results. The reuse test below shows that a second Search leaves only the
        // new hits.
        start.Search(text, options, results);
        return Titles(results);
    }

    TPwdFolder* mail = nullptr;
    // results is registered with base, so items freed from the database also leave it.
    TPwdItemsList results{&base, nullptr, true};
};

TEST_F(ItemsSearchTest, MatchRules) {
    using L = std::vector<std::string>;
    struct TCase {
        const char* Text;
        bool IgnoreCase, Exact, Recursive, SkipDates;
        L Expected;
    };
    // Case-sensitive "mail" finds only Deep mail. An exact match needs the whole text to be equal,
    // so "abc" misses abcd. The non-ASCII cases show that case folding works beyond ASCII.
    // Skipping dates drops Created but not Expire on.
    const std::vector<TCase> cases = {
        // A folder by name, a record by its URL, never by a password; the tab in the key puts a
        // folder's own records before those of its subfolders.
        {"mail", true, false, true, false, L{"Mail", "Inbox", "Deep mail"}},
        {"mail", true, false, false, false, L{"Mail"}},
        {"mail", false, false, true, false, L{"Deep mail"}},
        {"abc", false, true, true, false, L{"abc"}},
        {"ABC", true, true, true, false, L{"abc"}},
        {"abc", false, false, true, false, L{"abc", "abcd"}},
        {"ABC", false, false, true, false, L{}},
        {"IST", true, false, true, false, L{"\xC4\xB1stanbul"}},
        {"stra\xC3\x9F"
         "e",
         true, true, true, false,
         L{"Stra\xC3\x9F"
           "e"}},
        {"2031", false, false, true, false, L{"Dated"}},
        {"2031", false, false, true, true, L{}},
        {"2032", false, false, true, true, L{"Dated"}},  // the expiry date is not skipped
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Find(base, c.Text, c.IgnoreCase, c.Exact, c.Recursive, c.SkipDates), c.Expected) << c.Text;

    // The starting folder is no candidate of its own search.
    EXPECT_EQ(Find(*mail, "mail", true, false, true), (L{"Inbox", "Deep mail"}));
    // An empty text is refused before any search is done.
    EXPECT_EQ(ErrorText([&] { base.Search("", TPwdSearchOptions{}, results); }), "Empty search text.");
}

TEST_F(ItemsSearchTest, ResultsGroupByLayoutAndFollowTheDatabase) {
    // Folders with a layout of their own come after the items that use the root's.
    TPwdFolder* b = AddFolder(base, "Bq");
    AddRecord(*b, {{"Title", "q1"}});
    TPwdFolder* a = AddFolder(base, "Aq");
    a->ResetFields(1);
    AddRecord(*a, {{"Title", "q2"}});
    // Aq was added after Bq but has its own layout. Its group of results still comes after Bq and
    // q1, which use the root's layout.
    EXPECT_EQ(Find(base, "q", true, false, true), (std::vector<std::string>{"Bq", "q1", "Aq", "q2"}));

    // The results are a view: deleted items leave it, new records do not join it.
    EXPECT_EQ(results.RegisteredWith, &base);
    EXPECT_FALSE(results.TakesNewRecords());
    // Freeing Bq removes both Bq and its record q1 from the registered results.
    b->Free();
    EXPECT_EQ(Titles(results), (std::vector<std::string>{"Aq", "q2"}));
    // A new record under Aq matches the text, but the results view does not take it in.
    AddRecord(*a, {{"Title", "q3"}});
    EXPECT_EQ(results.Count(), 2);

    // Reused for another database, the list leaves the first one's registry.
    auto other = std::make_unique<TPwdBase>();
    AddFolder(*other, "qo");
    // Searching in another database moves the list's registration to that database. The later free
    // in base therefore no longer reaches the list.
    other->Search("q", TPwdSearchOptions{}, results);
    EXPECT_EQ(Titles(results), (std::vector<std::string>{"qo"}));
    TPwdFolder* gone = AddFolder(base, "q gone");
    gone->Free();  // must not reach the list any more
    EXPECT_EQ(Titles(results), (std::vector<std::string>{"qo"}));
    // Destroying the database that holds the registration clears the list's back pointer.
    other.reset();
    EXPECT_EQ(results.RegisteredWith, nullptr);
}

// --- sorting ---------------------------------------------------------------------------------

TEST_F(ItemsTest, SortByFieldNameOrGuid) {
    TPwdFolder* folder = AddFolder(base, "F");
    // The folder gets its own layout with an integer field, so one column sorts as numbers.
    folder->ResetFields(1);
    folder->OwnFields()->AddField("Count", ftInteger, fstRegular);
    const std::int32_t countId = folder->OwnFields()->FindByName("Count")->Id();
    AddRecord(*folder, {{"Title", "b"}, {"Count", "10"}, {"Password", "1"}});
    AddFolder(*folder, "beta");
    AddRecord(*folder, {{"Title", "A"}, {"Count", "9"}, {"Password", "2"}});
    AddFolder(*folder, "Alpha");
    AddRecord(*folder, {{"Title", "c"}, {"Count", "100"}, {"Password", "3"}});
    TPwdItemsList& items = folder->GetItems();
    using L = std::vector<std::string>;

    items.SortBy(0, false, folder);
    // Folders come before records. Within each group names compare without regard to case, so
    // Alpha comes before beta and A before b.
    EXPECT_EQ(Titles(items), (L{"Alpha", "beta", "A", "b", "c"}));
    EXPECT_EQ(folder->StoredSortFieldId(), 0);
    // Descending reverses the whole list, so the folders come last.
    items.SortBy(0, true, folder);  // the whole order turns, folders included
    EXPECT_EQ(Titles(items), (L{"c", "b", "A", "beta", "Alpha"}));
    // Compared as numbers, 9, 10 and 100 put A before b before c. Compared as texts, "10" would
    // come before "100" and "9".
    items.SortBy(countId, false, folder);  // numbers, not texts
    EXPECT_EQ(Titles(items), (L{"Alpha", "beta", "A", "b", "c"}));
    items.SortBy(countId, true, folder);
    EXPECT_EQ(Titles(items), (L{"c", "b", "A", "beta", "Alpha"}));

    // The password column sorts without the rights to read it, and stays protected after.
    const TGuid user = NewGuid();
    LogOnAs(user, "IUD", "IUD");
    TPwdField* password = folder->OwnFields()->FindByName("Password");
    // The passwords 1, 2 and 3 belong to b, A and c, which gives the order b, A, c. The sort reads
    // them even though this user's rights leave out V.
    items.SortBy(password->Id(), false, folder);
    EXPECT_EQ(Titles(items), (L{"Alpha", "beta", "b", "A", "c"}));
    EXPECT_FALSE(password->UnrestrictedRead);

    // An unknown id sorts by the first visible field.
    items.SortBy(12345, false, folder);
    // An unknown id falls back to the first visible field, and the stored id ends as 0.
    EXPECT_EQ(folder->StoredSortFieldId(), 0);
    EXPECT_EQ(folder->SortFieldIndex(), 0);

    // Without a folder: folders by name, records by their GUIDs as text.
    TPwdItemsList view(&base, nullptr, true);
    std::vector<TGuid> guids;
    for (TPwdItem* item : items) {
        view.Add(item);
        if (!item->IsFolder()) guids.push_back(item->Guid());
    }
    std::sort(guids.begin(), guids.end(),
              [](const TGuid& x, const TGuid& y) { return GuidToString(x) < GuidToString(y); });
    // Without a folder, descending has no effect here. The order stays ascending, with folders by
    // name and then records by GUID text.
    view.SortBy(0, true, nullptr);
    ASSERT_EQ(view.Count(), 5);
    EXPECT_EQ(Title(view.GetItem(0)), "Alpha");
    EXPECT_EQ(Title(view.GetItem(1)), "beta");
    EXPECT_EQ((std::vector<TGuid>{view.GetItem(2)->Guid(), view.GetItem(3)->Guid(), view.GetItem(4)->Guid()}), guids);
}

TEST_F(ItemsTest, SortSettingsStoredOrTransient) {
    base.SetOptions(optKeepSortOrder);
    TPwdFolder* folder = AddFolder(base, "F");
    base.SetModified(false);
    // With optKeepSortOrder set, a new field and direction are stored and mark the database
    // modified.
    folder->SetSortField(1);
    folder->SetSortDescending(true);
    EXPECT_EQ(folder->StoredSortFieldId(), 1);
    EXPECT_TRUE(folder->StoredDescending());
    EXPECT_TRUE(folder->GetSortDescending());
    EXPECT_TRUE(base.Modified());

    base.SetOptions(0);
    base.SetModified(false);
    // Without the option, the id is still stored, but the database does not count as modified.
    folder->SetSortField(3);
    EXPECT_EQ(folder->StoredSortFieldId(), 3);
    EXPECT_FALSE(base.Modified());

    // Without U the choice lives only while the program runs.
    const TGuid user = NewGuid();
    // The user's rights and root entry both lack U. The choice is then kept only as transient
    // settings, and the stored values stay as they were.
    LogOnAs(user, "IVM", "IVM");
    folder->SetSortField(0);
    folder->SetSortDescending(false);
    EXPECT_EQ(folder->TransientSortFieldId(), 0);
    EXPECT_EQ(folder->StoredSortFieldId(), 3);
    EXPECT_TRUE(folder->StoredDescending());
    // GetSortDescending reports the transient direction, not the stored one.
    EXPECT_FALSE(folder->GetSortDescending());
}

TEST_F(ItemsTest, ShowingAFolderWithoutSortFieldLeavesTheDatabaseUnmodified) {
    base.SetOptions(optKeepSortOrder);
    TPwdFolder* folder = AddFolder(base, "F");
    AddRecord(*folder, {{"Title", "b"}});
    AddRecord(*folder, {{"Title", "a"}});
    base.SetModified(false);
    // A view sorts by the folder's own choice; with none the first visible field stands in.
    TPwdItemsList view(nullptr, nullptr, true);
    for (TPwdItem* item : folder->GetItems()) view.Add(item);
    // The folder has no stored sort field, so GetSortFieldId gives the first visible field. The
    // records come out as a, b, and the database stays unmodified.
    view.SortBy(folder->GetSortFieldId(), folder->GetSortDescending(), folder);
    EXPECT_EQ(Title(view.GetItem(0)), "a");
    EXPECT_FALSE(base.Modified());
    // A field the user picks is a change of the folder.
    folder->SetSortField(folder->GetFields()->FindByName("Title")->Id() == 1 ? 2 : 1);
    EXPECT_TRUE(base.Modified());
}

TEST_F(ItemsTest, ClosingADatabaseTakesItsItemsOutOfEveryViewAndLeavesOthers) {
    base.SetPassword("x");
    TPwdFolder* folder = AddFolder(base, "F");
    TPwdBase other;
    TPwdPassword* kept = AddRecord(other, {{"Title", "kept"}});
    TPwdItemsList view(nullptr, nullptr, true);
    base.RegisterView(&view);
    // The view holds 2000 records from base, then base's folder, then one record from another
    // database.
    constexpr int kRecords = 2000;
    for (int i = 0; i < kRecords; ++i) {
        const std::string title = std::to_string(i);
        view.Add(AddRecord(*folder, {{"Title", title.c_str()}}));
    }
    view.Add(folder);
    view.Add(kept);
    // Close removes every one of base's items from the registered view and leaves the other
    // database's record.
    base.Close();
    ASSERT_EQ(view.Count(), 1);
    EXPECT_EQ(view.GetItem(0), kept);
    // The view is unregistered before it goes out of scope, while base, which belongs to the
    // fixture, still exists.
    base.UnregisterView(&view);
}

// --- undo list -------------------------------------------------------------------------------

TEST_F(ItemsTest, SnapshotsCopyTheItem) {
    TPwdFolder* folder = AddFolder(base, "F");
    TPwdPassword* record = AddRecord(*folder, {{"Title", "t"}, {"User name", "jo"}});
    const TGuid group = NewGuid();
    base.SetModified(false);
    const int logged = LogCount();

    // A snapshot copies the item's type, GUID and values. It records the live parent's GUID, has
    // no parent folder of its own and stays in browse state.
    TPwdItem* snapshot = base.UndoList().AddSnapshot(caDelete, *record, group);
    EXPECT_EQ(snapshot->ItemType(), itPassword);
    EXPECT_EQ(snapshot->Guid(), record->Guid());
    EXPECT_EQ(snapshot->UndoAction, caDelete);
    EXPECT_EQ(snapshot->UndoParentGuid, folder->Guid());
    EXPECT_EQ(snapshot->ChangeGroup(), group);
    EXPECT_EQ(snapshot->EditState(), esBrowse);
    EXPECT_EQ(snapshot->GetParentFolder(), nullptr);
    EXPECT_EQ(static_cast<TPwdPassword*>(snapshot)->GetValueBuffer(), record->GetValueBuffer());

    // A snapshot of the root is a plain TPwdFolder, and its parent GUID is null.
    TPwdItem* whole = base.UndoList().AddSnapshot(caUpdate, base, TGuid{});
    EXPECT_EQ(typeid(*whole), typeid(TPwdFolder));
    EXPECT_TRUE(IsNullGuid(whole->UndoParentGuid));
    // Adding snapshots does not mark the database modified and adds nothing to the log.
    EXPECT_FALSE(base.Modified());
    EXPECT_EQ(LogCount(), logged);

    // DropLatest removes only the most recent snapshot, so the record's snapshot is latest again.
    base.UndoList().DropLatest();
    EXPECT_EQ(base.UndoList().Latest(), snapshot);
    base.UndoList().Clear();
    EXPECT_EQ(UndoCount(), 0);
    EXPECT_FALSE(base.Modified());
}

// --- streams ---------------------------------------------------------------------------------

void WriteTail(TPwdBase& base, TMemoryStream& file) {
    // Writes the whole tree with the one-byte argument that WriteRaw also passes to its writer.
    test::WriteTree(base, file, kFilePassword, std::string(1, '\x09'));
}

/// Writes what fill puts into a container (no layout), for reading with ReadItems.
void WriteRaw(TMemoryStream& file, const std::function<void(TCryptStream&)>& fill) {
    // Finish must run before the file is read; ReadRaw rewinds the file itself.
    TCryptStream writer(file, kFilePassword, std::string(1, '\x09'), true);
    writer.SetUtf8(true);
    fill(writer);
    writer.Finish();
}

/// Reads a folder's tail (sort settings, block end, children) into folder.
void ReadRaw(TPwdBase& base, TPwdFolder& folder, TMemoryStream& file) {
    // The reader is built with an empty string where the writer had one byte, and with UTF-8 set
    // as in WriteRaw.
    file.SetPosition(0);
    TCryptStream reader(file, kFilePassword, std::string(), true);
    reader.SetUtf8(true);
    // Reading runs under the loading scope, so no rights check stops it and nothing is logged
    // while items are added.
    TPwdBase::TUpdateScope loading(&base);
    folder.ReadFolderTail(reader);
}

std::string Dump(TPwdBase& base) {
    // The root's layout followed by the dump of its children from level 0. Two trees are equal
    // when these texts are equal.
    return test::DumpLayout(*base.GetFields()) + test::DumpChildren(base, 0);
}

class ItemsStreamTest : public ItemsTest {
protected:
    // The ciphers are registered before any container is written.
    void SetUp() override { RegisterStandardCiphers(); }
};

TEST_F(ItemsStreamTest, SmallTreeReadsBack) {
    // The option has to be on when the sort settings are set, so that they are stored and written
    // out.
    base.SetOptions(optKeepSortOrder);
    TPwdFolder* web = AddFolder(base, "Web");
    AddRecord(*web, {{"Title", "Bank"}, {"Password", "pw"}});
    web->SetSortField(1);
    web->SetSortDescending(true);
    web->SetInheritsPermissions(false);
    web->Permissions()->Add(NewGuid(), "IU", "D");
    TPwdFolder* cards = AddFolder(*web, "Cards");
    cards->ResetFields(1);
    cards->OwnFields()->AddField("PIN", ftInteger, fstRegular);
    AddRecord(*cards, {{"Title", "Visa"}, {"PIN", "1234"}});
    TPwdFolder* inherits = AddFolder(*cards, "Inherits");
    inherits->Edit();
    inherits->SetIconIndex(9);
    inherits->Post();
    AddRecord(*inherits, {{"Title", "Old"}, {"PIN", "7"}});
    AddFolder(base, "Empty");

    TMemoryStream file;
    WriteTail(base, file);
    // The same file is read twice: once with optKeepSortOrder and once without. Whether stored
    // sort settings survive depends on the reading database's option.
    for (const bool keep : {true, false}) {
        TPwdBase copy;
        copy.SetOptions(keep ? optKeepSortOrder : 0);
        test::ReadTree(copy, file, kFilePassword);
        auto* readWeb = static_cast<TPwdFolder*>(copy.GetItems().GetItem(0));
        if (keep) {
            EXPECT_EQ(Dump(copy), Dump(base));
            EXPECT_EQ(readWeb->StoredSortFieldId(), 1);
            EXPECT_TRUE(readWeb->StoredDescending());
            EXPECT_TRUE(readWeb->GetSortDescending());  // the stored direction applies on first use
        } else {
            // Without the option the read folder has no stored sort field (-1) and is not
            // descending.
            EXPECT_EQ(readWeb->StoredSortFieldId(), -1);
            EXPECT_FALSE(readWeb->StoredDescending());
        }
        EXPECT_EQ(readWeb->EditState(), esBrowse);
        ASSERT_FALSE(readWeb->InheritsPermissions());
        EXPECT_EQ(readWeb->Permissions()->GetEntry(readWeb->Permissions()->Count() - 1).Denied, "D");
        // In Web, the record Bank comes first and Cards second. In Cards, Visa comes first and
        // Inherits second.
        auto* readCards = static_cast<TPwdFolder*>(readWeb->GetItems().GetItem(1));
        auto* readInherits = static_cast<TPwdFolder*>(readCards->GetItems().GetItem(1));
        EXPECT_TRUE(readCards->HasOwnFields());
        // Inherits had no layout of its own, so it still has none after reading, while its
        // record's PIN value comes back as 7.
        EXPECT_FALSE(readInherits->HasOwnFields());
        EXPECT_EQ(readInherits->StoredIconIndex(), 9);
        auto* old = static_cast<TPwdPassword*>(readInherits->GetItems().GetItem(0));
        EXPECT_EQ(old->GetFields()->FindByName("PIN")->GetAsInteger(), 7);
        // Reading a tree leaves both the change log and the undo list empty.
        EXPECT_EQ(copy.ChangesLog().Count(), 0);
        EXPECT_EQ(copy.UndoList().Count(), 0);
    }
}

TEST_F(ItemsStreamTest, ClearPartHoldsCountsTypesAndLayoutFlags) {
    TPwdFolder* folder = AddFolder(base, "F");
    // F gets an empty layout of its own, so the clear part holds a layout flag of 1 and a field
    // count of 0.
    folder->ResetFields(0);
    AddFolder(base, "G");
    TMemoryStream file;
    {
        TCryptStream writer(file, kFilePassword, std::string(1, '\x09'), true);
        writer.SetUtf8(true);
        base.WriteFolderTail(writer);
        writer.Finish();
    }
    file.SetPosition(0);
    TCryptStream reader(file, kFilePassword, std::string(), true);
    test::Bytes clear;
    try {
        // The loop reads one byte at a time until a read throws. Any Exception ends the loop, so a
        // clear part that is too short shows up as a mismatch with expected, not as an error.
        for (;;) {
            std::uint8_t byte = 0;
            reader.ReadData(&byte, 1, true);
            clear.push_back(byte);
        }
    } catch (const Exception&) {
    }
    // Root list: count 2; F: type 1, own layout 1, its layout's field count 0, children 0;
    // G: type 1, no own layout, children 0.
    const test::Bytes expected =
        test::Cat({test::Le32(2), {1, 1}, test::Le32(0), test::Le32(0), {1, 0}, test::Le32(0)});
    EXPECT_EQ(clear, expected);
}

TEST_F(ItemsStreamTest, DamagedInputIsRefused) {
    struct TCase {
        const char* Name;
        std::function<void(TCryptStream&)> Fill;
        const char* Error;
    };
    // The folder tail holds -1 as sort field id and 0 as direction, the same values a folder
    // without kept sort settings reads back with, followed by the block end. The child list comes
    // after it.
    auto tail = [](TCryptStream& w) {
        w.WriteInt32(-1);
        w.WriteByte(0);
        detail::WriteBlockEnd(w, 0);
    };
    const std::vector<TCase> cases = {
        {"unknown item type",
         [&](TCryptStream& w) {
             tail(w);
             // A count of 1 followed by the type byte 7, which names no item type.
             w.WriteInt32(1, true);
             w.WriteByte(7, true);
         },
         kUnknownType},
        {"negative count",
         [&](TCryptStream& w) {
             tail(w);
             // A negative count is refused as damaged data.
             w.WriteInt32(-1, true);
         },
         kDamaged},
        {"huge count, no items",
         [&](TCryptStream& w) {
             tail(w);
             // The largest count is not refused up front. Reading fails when the data runs out
             // before the first item.
             w.WriteInt32(0x7FFFFFFF, true);
         },
         "Stream read error"},
    };
    for (const TCase& c : cases) {
        TMemoryStream file;
        WriteRaw(file, c.Fill);
        TPwdBase copy;
        EXPECT_EQ(ErrorText([&] { ReadRaw(copy, copy, file); }), c.Error) << c.Name;
    }
}

TEST_F(ItemsStreamTest, TooDeepFilesAreRefused) {
    // A chain as deep as allowed reads back below the root, and one level lower it is refused.
    Chain(base, base, kMaxFolderDepth);
    TMemoryStream file;
    // The chain is written as a bare folder tail, which ReadRaw reads back with ReadFolderTail.
    WriteRaw(file, [&](TCryptStream& w) { base.WriteFolderTail(w); });

    TPwdBase copy;
    ReadRaw(copy, copy, file);
    TPwdFolder* folder = &copy;
    int depth = 0;
    while (folder->GetItems().Count() > 0) {
        folder = static_cast<TPwdFolder*>(folder->GetItems().GetItem(0));
        ++depth;
    }
    // Read below the root, the deepest folder lands exactly at the limit.
    EXPECT_EQ(depth, kMaxFolderDepth);

    TPwdBase lower;
    TPwdFolder* top = AddFolder(lower, "Top");
    // Read below Top, which is already at depth 1, the same chain would end one level past the
    // limit, so the read is refused.
    EXPECT_EQ(ErrorText([&] { ReadRaw(lower, *top, file); }), kTooDeep);
}

}  // namespace
}  // namespace qv
