// Who may do what: one decision table over the rights letters, groups, per-item entries and their
// inheritance, read-only databases, and every operation that answers "Access denied.".

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/PwdBase.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

// Checks the rights decisions of a password database. WhoMayDoWhat runs each operation as one user
// in a fresh TWorld, expecting it either to succeed or to be refused, and a refusal must leave
// State unchanged with any thrown message being "Access denied.". TWorld builds users, groups and
// folders with entries of their own; a row picks a user through a member pointer, logs on with
// that user's guid and may make the database read-only before acting. Do turns an operation into
// an act that counts as done when nothing is thrown, and May asks CheckRights directly. A second
// test covers the text a folder's delete writes to the change log.
const char kAccessDenied[] = "Access denied.";
const char kSecret[] = "s3cret";
// A layout template of one section and one field, in CR LF lines; loading it into the empty folder
// is one of the operations that needs A.
const char kTemplate[] = "Sections=General\r\nFieldCount=1\r\nName0=Card\r\nType0=1\r\n";

/// One database with users of every kind of standing and folders that show each rule. Rights are
/// decided once it holds a password, which the constructor gives it last.
class TWorld {
public:
    TWorld() {
        // Clearing first leaves the users list holding only the users added below.
        db.Users().Clear();
        admin = AddUser("Admin", "A");
        // Groups are users of kind ukGroup; a member gains its group's letters, as the rows for
        // alice (U and D from Staff) and dave (A from Admins) show.
        TPwdBaseUser* staff = AddUser("Staff", "UD", ukGroup);
        TPwdBaseUser* admins = AddUser("Admins", "A", ukGroup);
        TPwdBaseUser* editors = AddUser("Editors", "U", ukGroup);
        alice = AddUser("alice", "I", staff);
        bob = AddUser("bob", "IUDVM");
        carol = AddUser("carol", "IUDV");
        vic = AddUser("vic", "VM");
        uma = AddUser("uma", "UD");
        dave = AddUser("dave", "IUD", admins);
        fay = AddUser("fay", "F");
        frank = AddUser("frank", "I", editors);

        // A database-level field that deleteField removes by its index.
        customField = db.GetFields()->AddField("Notes2", ftText, fstRegular);
        shared = AddFolder("Shared");
        sharedRec = AddRecord(*shared);
        // changeNew sets a value on this item, and the uma row shows that this needs I: U alone is
        // refused.
        fresh = static_cast<TPwdPassword*>(shared->GetItems().AddItem(itPassword, false));  // stays New

        // Only the administrator has an entry here: the folder and what inherits it are hidden.
        hidden = AddFolder("Hidden", {{admin, "", ""}});
        // hiddenRec has no entries of its own and inherits Hidden's, so for everyone but the
        // administrator it is hidden too.
        hiddenRec = AddRecord(*hidden);
        // Denied letters: "U" against an allowed "U", and "L", which also takes A away.
        locked = AddFolder("Locked", {{alice, "U", "U"}, {admin, "", "L"}, {bob, "IUDVMLS", ""}});
        // bob's entry grants IUDVMLS, so below Locked he has L and S, which his own rights lack.
        lockedRec = AddRecord(*locked);
        // The user's entry twice must not hide its group's entry.
        dup = AddFolder("Dup", {{frank, "I", ""}, {frank, "I", ""}, {editors, "U", ""}});
        dupRec = AddRecord(*dup);

        // Empty gets a layout of its own through ResetFields, and loadTemplate loads into that
        // layout through OwnFields.
        empty = static_cast<TPwdFolder*>(db.GetItems().AddItem(itFolder, false));
        empty->SetName("Empty");
        empty->ResetFields(1);
        empty->Post();
        db.SetPassword("x");
    }

    // The members are public so that rows reach a user through a TWho member pointer and acts
    // reach items directly.
    TPwdBase db;
    TPwdBaseUser* admin;
    TPwdBaseUser* alice;
    TPwdBaseUser* bob;
    TPwdBaseUser* carol;
    TPwdBaseUser* vic;
    TPwdBaseUser* uma;
    TPwdBaseUser* dave;
    TPwdBaseUser* fay;
    TPwdBaseUser* frank;
    TPwdField* customField;
    TPwdFolder* shared;
    TPwdPassword* sharedRec;
    TPwdPassword* fresh;
    TPwdFolder* hidden;
    TPwdPassword* hiddenRec;
    TPwdFolder* locked;
    TPwdPassword* lockedRec;
    TPwdFolder* dup;
    TPwdPassword* dupRec;
    TPwdFolder* empty;

private:
    // One permission entry: a user or group and its allowed and denied letters, where "" means
    // none.
    struct TEntry {
        TPwdBaseUser* Who;
        const char* Allowed;
        const char* Denied;
    };

    // Adds a database user, then makes it a member of the group.
    TPwdBaseUser* AddUser(const std::string& name, const std::string& rights, TPwdBaseUser* group) {
        TPwdBaseUser* user = AddUser(name, rights);
        user->GetMemberships().AddUser(*group);
        return user;
    }

    // Each user gets a new guid, which Logon and the permission entries refer to; the users list
    // takes ownership of the object.
    TPwdBaseUser* AddUser(const std::string& name, const std::string& rights, std::uint8_t kind = ukDatabaseUser) {
        auto user = std::make_unique<TPwdBaseUser>();
        user->SetName(name);
        user->SetRights(rights);
        user->SetKind(kind);
        user->SetGuid(NewGuid());
        return &db.Users().AddUser(std::move(user));
    }

    // The folder is posted first; with entries given, it stops inheriting and its list is cleared,
    // so only the listed entries apply, while with none it inherits the root's.
    TPwdFolder* AddFolder(const std::string& name, const std::vector<TEntry>& entries = {}) {
        auto* folder = static_cast<TPwdFolder*>(db.GetItems().AddItem(itFolder, false));
        folder->SetName(name);
        folder->Post();
        if (!entries.empty()) {
            folder->SetInheritsPermissions(false);
            folder->Permissions()->Clear();
            for (const TEntry& e : entries) folder->Permissions()->Add(e.Who->Guid(), e.Allowed, e.Denied);
        }
        return folder;
    }

    // Every record carries kSecret, which readPassword compares against.
    TPwdPassword* AddRecord(TPwdFolder& folder) {
        auto* record = static_cast<TPwdPassword*>(folder.GetItems().AddItem(itPassword, false));
        record->GetFields()->FindByName("Title")->SetText("Bank");
        record->GetFields()->FindByName("Password")->SetText(kSecret);
        record->Post();
        return record;
    }
};

/// Everything an operation could change: the tree with permissions, layouts and values, the
/// database's own values, the users, the change log and the modified flag.
std::string State(TWorld& w) {
    // The dump starts at the root at depth 0; the password is included so that a refused
    // SetPassword shows no change.
    std::string out = test::DumpItem(w.db, 0);
    out += "name [" + w.db.GetName() + "] description [" + w.db.Description() + "] options " +
           std::to_string(w.db.Options()) + " password [" + std::string(w.db.GetPassword().View()) + "]\n";
    for (TPwdBaseUser* u : w.db.Users()) out += "user " + u->Name() + " [" + u->Rights() + "]\n";
    out += "log " + std::to_string(w.db.ChangesLog().Count()) + " modified " + std::to_string(w.db.Modified());
    return out;
}

using TWho = TPwdBaseUser* TWorld::*;
/// True when the operation took place (or the check passed); "Access denied." means refused.
using TAct = std::function<bool(TWorld&)>;

// Any exception from op passes through to the table loop, which keeps its message as the reason
// for the refusal.
TAct Do(std::function<void(TWorld&)> op) {
    return [op](TWorld& w) {
        op(w);
        return true;
    };
}

using TPick = TPwdItem* (*)(TWorld&);

/// The rights decision on one item, as the model's own checks ask it.
TAct May(TPick item, const char* letters) {
    // CheckRights throws on a refusal; rows pass empty letters to ask only whether the item can be
    // seen at all.
    return Do([item, letters](TWorld& w) { item(w)->CheckRights(letters); });
}

// A fake clock holds the time steady while the rows run.
TEST(RightsTest, WhoMayDoWhat) {
    test::ScopedFakeClock clock;
    // Success here means only that nothing threw; the new item is never posted.
    const TAct create = Do([](TWorld& w) { w.shared->GetItems().AddItem(itPassword, false); });
    const TAct edit = Do([](TWorld& w) { w.sharedRec->Edit(); });
    const TAct changeNew = Do([](TWorld& w) { w.fresh->GetFields()->FindByName("Title")->SetText("new"); });
    const TAct remove = Do([](TWorld& w) { w.sharedRec->Free(); });
    const TAct ownPermissions = Do([](TWorld& w) { w.shared->SetInheritsPermissions(false); });
    const TAct addEntry = Do([](TWorld& w) { w.locked->Permissions()->Add(NewGuid(), "IUD", ""); });
    const TAct clearEntries = Do([](TWorld& w) { w.locked->Permissions()->Clear(); });
    // Copies Locked's entries into Dup's list.
    const TAct assignEntries = Do([](TWorld& w) { w.dup->Permissions()->Assign(*w.locked->Permissions()); });
    // The field operations change the database's layout, and the rows show that each of them needs
    // A.
    const TAct defineField = Do([](TWorld& w) { w.db.GetFields()->FindByName("Title")->SetName("Name"); });
    const TAct addField = Do([](TWorld& w) { w.db.GetFields()->AddField("PIN", ftInteger, fstRegular); });
    const TAct deleteField = Do([](TWorld& w) { w.db.GetFields()->DeleteField(w.customField->Index()); });
    const TAct loadTemplate = Do([](TWorld& w) { w.empty->OwnFields()->LoadTemplate(kTemplate); });
    const TAct rename = Do([](TWorld& w) { w.db.SetName("Other"); });
    const TAct options = Do([](TWorld& w) { w.db.SetOptions(optKeepSortOrder); });
    const TAct password = Do([](TWorld& w) { w.db.SetPassword("y"); });
    const TAct describe = Do([](TWorld& w) { w.db.SetDescription("mine"); });
    const TAct renameUser = Do([](TWorld& w) { w.bob->SetName("robert"); });
    // The user is deleted by its index, which IndexOf finds.
    const TAct deleteUser = Do([](TWorld& w) { w.db.Users().DeleteUser(w.db.Users().IndexOf(w.carol)); });
    // Not built with Do: it returns whether the text equals kSecret, so a refused read may give
    // other text instead of throwing, and both count as a refusal.
    const TAct readPassword = [](TWorld& w) {
        return w.sharedRec->GetFields()->FindByName("Password")->GetText().View() == kSecret;
    };
    const TPick sharedRec = [](TWorld& w) -> TPwdItem* { return w.sharedRec; };
    const TPick hiddenRec = [](TWorld& w) -> TPwdItem* { return w.hiddenRec; };
    const TPick lockedRec = [](TWorld& w) -> TPwdItem* { return w.lockedRec; };
    const TPick hidden = [](TWorld& w) -> TPwdItem* { return w.hidden; };
    const TPick dupRec = [](TWorld& w) -> TPwdItem* { return w.dupRec; };
    const TAct editLocked = Do([](TWorld& w) { w.lockedRec->Edit(); });
    const TAct editHidden = Do([](TWorld& w) { w.hiddenRec->Edit(); });
    const TAct editDup = Do([](TWorld& w) { w.dupRec->Edit(); });

    // Who picks a TWorld member; ReadOnly is applied after the log-on.
    struct TRow {
        const char* Name;
        TWho Who;
        bool ReadOnly;
        TAct Act;
        bool Allowed;
    };
    // Order does not matter, since each row gets its own world.
    const std::vector<TRow> rows = {
        // An administrator may do everything...
        {"admin creates", &TWorld::admin, false, create, true},
        {"admin edits", &TWorld::admin, false, edit, true},
        {"admin changes a new item", &TWorld::admin, false, changeNew, true},
        {"admin deletes", &TWorld::admin, false, remove, true},
        {"admin sets own permissions", &TWorld::admin, false, ownPermissions, true},
        {"admin adds an entry", &TWorld::admin, false, addEntry, true},
        {"admin clears entries", &TWorld::admin, false, clearEntries, true},
        {"admin assigns entries", &TWorld::admin, false, assignEntries, true},
        {"admin defines a field", &TWorld::admin, false, defineField, true},
        {"admin adds a field", &TWorld::admin, false, addField, true},
        {"admin deletes a field", &TWorld::admin, false, deleteField, true},
        {"admin loads a template", &TWorld::admin, false, loadTemplate, true},
        {"admin renames the database", &TWorld::admin, false, rename, true},
        {"admin sets options", &TWorld::admin, false, options, true},
        {"admin sets the password", &TWorld::admin, false, password, true},
        {"admin sets the description", &TWorld::admin, false, describe, true},
        {"admin renames a user", &TWorld::admin, false, renameUser, true},
        {"admin deletes a user", &TWorld::admin, false, deleteUser, true},
        {"admin reads a password", &TWorld::admin, false, readPassword, true},
        {"admin L", &TWorld::admin, false, May(sharedRec, "L"), true},
        {"admin S", &TWorld::admin, false, May(sharedRec, "S"), true},
        // ...that a read-only database allows: no A, D, I or U, but V and M.
        {"read-only: create", &TWorld::admin, true, create, false},
        {"read-only: edit", &TWorld::admin, true, edit, false},
        {"read-only: change a new item", &TWorld::admin, true, changeNew, false},
        {"read-only: delete", &TWorld::admin, true, remove, false},
        {"read-only: options", &TWorld::admin, true, options, false},
        {"read-only: add an entry", &TWorld::admin, true, addEntry, false},
        {"read-only: read a password", &TWorld::admin, true, readPassword, true},
        {"read-only: V and M", &TWorld::admin, true, May(sharedRec, "VM"), true},
        {"read-only: L and S", &TWorld::admin, true, May(sharedRec, "LS"), true},

        // I from the user, U and D from its group.
        {"alice creates", &TWorld::alice, false, create, true},
        {"alice edits through her group", &TWorld::alice, false, edit, true},
        {"alice deletes through her group", &TWorld::alice, false, remove, true},
        {"alice reads no password", &TWorld::alice, false, readPassword, false},
        {"alice: no V", &TWorld::alice, false, May(sharedRec, "V"), false},
        {"alice: no L", &TWorld::alice, false, May(sharedRec, "L"), false},
        {"alice: no S", &TWorld::alice, false, May(sharedRec, "S"), false},
        // Everything that needs A.
        {"alice: own permissions", &TWorld::alice, false, ownPermissions, false},
        {"alice: add an entry", &TWorld::alice, false, addEntry, false},
        {"alice: clear entries", &TWorld::alice, false, clearEntries, false},
        {"alice: assign entries", &TWorld::alice, false, assignEntries, false},
        {"alice: define a field", &TWorld::alice, false, defineField, false},
        {"alice: add a field", &TWorld::alice, false, addField, false},
        {"alice: delete a field", &TWorld::alice, false, deleteField, false},
        {"alice: load a template", &TWorld::alice, false, loadTemplate, false},
        {"alice: rename the database", &TWorld::alice, false, rename, false},
        {"alice: options", &TWorld::alice, false, options, false},
        {"alice: password", &TWorld::alice, false, password, false},
        {"alice: description", &TWorld::alice, false, describe, false},
        {"alice: rename a user", &TWorld::alice, false, renameUser, false},
        {"alice: delete a user", &TWorld::alice, false, deleteUser, false},

        // V and M together read passwords; V alone is what the interface asks before revealing.
        {"bob reads a password", &TWorld::bob, false, readPassword, true},
        {"carol reads no password", &TWorld::carol, false, readPassword, false},
        {"carol: V", &TWorld::carol, false, May(sharedRec, "V"), true},
        {"vic reads a password", &TWorld::vic, false, readPassword, true},
        {"vic creates nothing", &TWorld::vic, false, create, false},
        {"vic edits nothing", &TWorld::vic, false, edit, false},
        {"vic deletes nothing", &TWorld::vic, false, remove, false},
        // U without I: existing items only.
        {"uma edits", &TWorld::uma, false, edit, true},
        {"uma creates nothing", &TWorld::uma, false, create, false},
        {"uma changes no new item", &TWorld::uma, false, changeNew, false},
        // A through a group counts at log-on.
        {"dave sets options through his group", &TWorld::dave, false, options, true},
        {"dave adds an entry through his group", &TWorld::dave, false, addEntry, true},
        {"dave reads passwords through his group", &TWorld::dave, false, readPassword, true},
        // F is carried and grants nothing that is checked.
        {"fay: F", &TWorld::fay, false, May(sharedRec, "F"), true},
        {"fay creates nothing", &TWorld::fay, false, create, false},
        {"fay edits nothing", &TWorld::fay, false, edit, false},
        {"bob: no F needed", &TWorld::bob, false, edit, true},

        // An item without an entry for the identity is hidden, and so is what inherits from it.
        {"bob does not see a hidden folder", &TWorld::bob, false, May(hidden, ""), false},
        {"bob does not see below it", &TWorld::bob, false, May(hiddenRec, ""), false},
        {"bob edits nothing hidden", &TWorld::bob, false, editHidden, false},
        {"admin sees below it", &TWorld::admin, false, May(hiddenRec, ""), true},
        {"admin edits below it", &TWorld::admin, false, editHidden, true},
        // Entries of a folder replace the root's for what is below it.
        {"bob: L below his entry", &TWorld::bob, false, May(lockedRec, "L"), true},
        {"bob: S below his entry", &TWorld::bob, false, May(lockedRec, "S"), true},
        {"bob: no L at the root's entry", &TWorld::bob, false, May(sharedRec, "L"), false},
        // Denied letters win.
        {"alice: allowed and denied U", &TWorld::alice, false, editLocked, false},
        {"admin: denied L", &TWorld::admin, false, May(lockedRec, "L"), false},
        {"admin: denied L takes A", &TWorld::admin, false, May(lockedRec, "A"), false},
        {"admin: denied L leaves U", &TWorld::admin, false, editLocked, true},
        {"admin: denied L leaves S", &TWorld::admin, false, May(lockedRec, "S"), true},
        // A repeated entry for the user does not hide the group's.
        {"frank edits through his group past a duplicate", &TWorld::frank, false, editDup, true},
        {"frank: I from the duplicates", &TWorld::frank, false, May(dupRec, "I"), true},
        {"frank: no D there", &TWorld::frank, false, May(dupRec, "D"), false},
    };

    // A fresh TWorld per row, so an act in one row never changes the world of another.
    for (const TRow& row : rows) {
        TWorld w;
        // (w.*row.Who) reads the picked member pointer on this row's world; Logon takes that
        // user's guid.
        w.db.Logon((w.*row.Who)->Guid());
        w.db.SetReadOnly(row.ReadOnly);
        const std::string before = State(w);
        bool acted = false;
        std::string error;
        // A thrown message is kept so that an allowed row which failed reports why.
        try {
            acted = row.Act(w);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (row.Allowed) {
            EXPECT_TRUE(acted) << row.Name << ": " << error;
            continue;
        }
        EXPECT_FALSE(acted) << row.Name;
        // An act that returns false without throwing, such as readPassword, has no message to
        // compare.
        if (!error.empty()) {
            EXPECT_EQ(error, kAccessDenied) << row.Name;
        }
        // A refused act must change nothing State covers: tree, permissions, values, users, log
        // count or modified flag.
        EXPECT_EQ(State(w), before) << row.Name;
    }
}

TEST(RightsTest, AFoldersDeleteRecordsItsRightsInAFormThatReadsBack) {
    TPwdBase db;
    const TGuid reader{{0x52, 0x45, 0x41, 0x44}};
    const TGuid writer{{0x57, 0x52, 0x49, 0x54}};
    // The text is the "rights:" tag followed by guid=allowed/denied entries separated by ';', as
    // the expected string shows for the two entries added here.
    TPwdPermissionsList own(&db);
    own.Add(reader, "V", "M");
    own.Add(writer, "IUD", "");
    const std::string text = RightsLogText(&own);
    EXPECT_EQ(text, "rights:{44414552-0000-0000-0000-000000000000}=V/M;{54495257-0000-0000-0000-000000000000}=IUD/");
    TPwdPermissionsList back(&db);
    // back starts with a different entry, so the read is seen to replace the list: afterwards it
    // holds two entries, the reader's first.
    back.Add(writer, "A", "");
    ASSERT_TRUE(ReadRightsLogText(text, back));
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back.GetEntry(0).UserGuid, reader);
    EXPECT_EQ(back.GetEntry(0).Allowed, "V");
    EXPECT_EQ(back.GetEntry(0).Denied, "M");
    EXPECT_EQ(back.GetEntry(1).Allowed, "IUD");
    EXPECT_EQ(back.GetEntry(1).Denied, "");

    // Inherited rights record the bare tag; letters the form cannot carry record nothing.
    EXPECT_EQ(RightsLogText(nullptr), "rights:");
    // The bare tag reads back as inherited rights and empties the list.
    ASSERT_TRUE(ReadRightsLogText("rights:", back));
    EXPECT_EQ(back.Count(), 0);
    // ';' separates entries in the text, so a letter list that contains it gives an empty text
    // rather than one that would read back wrong.
    TPwdPermissionsList odd(&db);
    odd.Add(reader, "V;", "");
    EXPECT_EQ(RightsLogText(&odd), "");

    // Anything else, another program's text among them, is not rights: the list stays.
    back.Add(reader, "S", "");
    // Rejected forms: empty text, a tag without a colon or with a capital letter, unrelated text,
    // an empty entry, a missing or misplaced slash, a guid without braces, a lowercase letter and
    // a trailing separator.
    const char* const notRights[] = {"",
                                     "rights",
                                     "Rights:",
                                     "MacBook",
                                     "rights:;",
                                     "rights:{44414552-0000-0000-0000-000000000000}=V",
                                     "rights:{44414552-0000-0000-0000-000000000000}/V=",
                                     "rights:x=V/",
                                     "rights:{44414552-0000-0000-0000-000000000000}=v/",
                                     "rights:{44414552-0000-0000-0000-000000000000}=V/;"};
    // Each failed read leaves the list holding its single entry.
    for (const char* other : notRights) {
        EXPECT_FALSE(ReadRightsLogText(other, back)) << other;
        EXPECT_EQ(back.Count(), 1) << other;
    }

    // The delete of a folder carries the text; other entries carry nothing.
    TPwdFolder* folder = test::AddFolder(db, "Work");
    // Work gets its own entries, while Plain inherits.
    folder->SetInheritsPermissions(false);
    folder->Permissions()->Clear();
    folder->Permissions()->Add(reader, "V", "M");
    TPwdFolder* plain = test::AddFolder(db, "Plain");
    // Entries already logged by the earlier steps, checked at the end for an empty ReservedText1.
    const int before = db.ChangesLog().Count();
    plain->Free();
    folder->Free();
    ASSERT_EQ(db.ChangesLog().Count(), before + 2);
    // Plain is deleted first and inherits its rights, so its entry records only the bare tag.
    EXPECT_EQ(db.ChangesLog().GetEntry(before).ReservedText1, "rights:");
    EXPECT_EQ(db.ChangesLog().GetEntry(before + 1).ReservedText1,
              "rights:{44414552-0000-0000-0000-000000000000}=V/M");
    for (int k = 0; k < before; ++k) EXPECT_EQ(db.ChangesLog().GetEntry(k).ReservedText1, "") << k;
}

}  // namespace
}  // namespace qv
