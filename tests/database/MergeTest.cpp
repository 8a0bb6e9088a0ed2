// Merging two copies of one database: the common prefix of the logs, placement of the other
// copy's groups by time, conflicts with this copy's own later changes, inserts, deletes, moves,
// layouts, sections, icons and attachments, the report, the option bits, rights, a merge that
// fails half-way, and hand-made logs that name impossible targets.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Finally.h"
#include "base/Stream.h"
#include "database/PwdBase.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/AttachSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MergeSupport.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::AddFolder;
using test::AddRecord;
using test::CopyOf;
using test::DumpDatabase;
using test::DumpLog;

using Values = std::initializer_list<std::pair<const char*, const char*>>;

constexpr char kPassword[] = "merge";

/// Every item of the tree, one per line: depth, GUID and the folder's name. Shows where items are
/// without their values.
std::string Shape(TPwdFolder& folder, int depth = 0) {
    std::string out;
    for (TPwdItem* item : folder.GetItems()) {
        out += std::string(static_cast<std::size_t>(depth), ' ') + test::Hex(item->Guid().Bytes, 16);
        if (item->IsFolder()) {
            out += " [" + static_cast<TPwdFolder*>(item)->StoredName() + "]\n";
            out += Shape(*static_cast<TPwdFolder*>(item), depth + 1);
        } else {
            out += "\n";
        }
    }
    return out;
}

/// Items left in edit mode or holding a change group, the root included.
std::string Unsettled(TPwdItem& item) {
    std::string out;
    if (item.EditState() != esBrowse || !IsNullGuid(item.ChangeGroup())) out += test::Hex(item.Guid().Bytes, 16) + "\n";
    if (item.IsFolder()) {
        for (TPwdItem* child : static_cast<TPwdFolder&>(item).GetItems()) out += Unsettled(*child);
    }
    return out;
}

/// GUIDs that stand more than once in the tree (the root's among them), each with its count.
std::vector<std::string> Repeated(TPwdBase& db) {
    std::vector<TPwdItem*> items{&db};
    test::CollectItems(db, items);
    std::map<std::string, int> seen;
    for (const TPwdItem* item : items) ++seen[test::Hex(item->Guid().Bytes, 16)];
    std::vector<std::string> out;
    for (const auto& [guid, count] : seen)
        if (count > 1) out.push_back(guid + " x" + std::to_string(count));
    return out;
}

int ReceivedMarks(TPwdBase& db) {
    int count = 0;
    for (int i = 0; i < db.ChangesLog().Count(); ++i) count += db.ChangesLog().GetEntry(i).Received ? 1 : 0;
    return count;
}

std::set<std::int32_t> Ids(const TPwdFieldsList& layout) {
    std::set<std::int32_t> ids;
    for (int i = 0; i < layout.Count(); ++i) ids.insert(layout.GetField(i)->Id());
    return ids;
}

TPwdBaseUser& AddUser(TPwdBase& db, const std::string& name, const std::string& rights) {
    auto user = std::make_unique<TPwdBaseUser>();
    user->SetName(name);
    user->SetGuid(NewGuid());
    user->SetRights(rights);
    return db.Users().AddUser(std::move(user));
}

/// A small database and two copies of it, a (This) and b (Other). Every change moves the clock
/// on by a second first, so that each entry has its own time.
class MergeTest : public ::testing::Test {
public:  // the tables' lambdas reach the fixture through a reference
    MergeTest() {
        RegisterStandardCiphers();
        base.SetPassword(kPassword);
        TPwdFolder* webFolder = AddFolder(base, "Web");
        web = webFolder->Guid();
        mail = AddRecord(*webFolder, {{"Title", "Mail"}, {"User name", "joe"}, {"URL", "u0"}})->Guid();
        bank = AddRecord(*webFolder, {{"Title", "Bank"}, {"URL", "b0"}})->Guid();
        TPwdFolder* workFolder = AddFolder(base, "Work");
        work = workFolder->Guid();
        TPwdFolder* projectsFolder = AddFolder(*workFolder, "Projects");
        projects = projectsFolder->Guid();
        wiki = AddRecord(*projectsFolder, {{"Title", "Wiki"}})->Guid();
        TPwdFolder* cardsFolder = AddFolder(base, "Cards");
        cards = cardsFolder->Guid();
        cardsFolder->Edit();
        cardsFolder->ResetFields(1);
        cardsFolder->Post();
        visa = AddRecord(*cardsFolder, {{"Title", "Visa"}, {"Account", "1234"}})->Guid();
        Recopy();
    }

    /// Fresh copies of base for both sides.
    void Recopy() {
        a = CopyOf(base);
        b = CopyOf(base);
        prefix = base.ChangesLog().Count();
    }

    void Tick() { fake.clock.now += 1.0 / 86400; }

    static TPwdItem* Find(TPwdBase& db, const TGuid& guid) { return db.FindFolder(guid, true); }
    static TPwdPassword* Rec(TPwdBase& db, const TGuid& guid) {
        TPwdItem* item = Find(db, guid);
        if (item == nullptr || item->IsFolder()) throw std::logic_error("no such record");
        return static_cast<TPwdPassword*>(item);
    }
    static TPwdFolder* Dir(TPwdBase& db, const TGuid& guid) {
        TPwdItem* item = Find(db, guid);
        if (item == nullptr || !item->IsFolder()) throw std::logic_error("no such folder");
        return static_cast<TPwdFolder*>(item);
    }
    static std::string Get(TPwdBase& db, const TGuid& record, const char* field) {
        TPwdField* f = Rec(db, record)->GetFields()->FindByName(field);
        if (f == nullptr) return "(no field)";
        return std::string(f->GetText().View());
    }

    void Set(TPwdBase& db, const TGuid& record, Values values) {
        Tick();
        TPwdPassword* r = Rec(db, record);
        r->Edit();
        for (const auto& [name, text] : values) r->GetFields()->FindByName(name)->SetText(text);
        r->Post();
    }
    void Set(TPwdBase& db, const TGuid& record, const char* field, const char* text) {
        Set(db, record, {{field, text}});
    }
    void EditFolder(TPwdBase& db, const TGuid& folder, const std::function<void(TPwdFolder&)>& change) {
        Tick();
        TPwdFolder* f = Dir(db, folder);
        f->Edit();
        change(*f);
        f->Post();
    }
    void Rename(TPwdBase& db, const TGuid& folder, const std::string& name) {
        EditFolder(db, folder, [&](TPwdFolder& f) { f.SetName(name); });
    }
    void SetIcon(TPwdBase& db, const TGuid& item, std::int32_t icon) {
        Tick();
        TPwdItem* it = Find(db, item);
        it->Edit();
        it->SetIconIndex(icon);
        it->Post();
    }
    void Delete(TPwdBase& db, const TGuid& item) {
        Tick();
        Find(db, item)->Free();
    }
    void Move(TPwdBase& db, const TGuid& item, const TGuid& to) {
        Tick();
        Find(db, item)->MoveTo(Find(db, to));
    }
    TGuid Insert(TPwdBase& db, const TGuid& folder, Values values) {
        Tick();
        return AddRecord(*Dir(db, folder), values)->Guid();
    }
    /// An entry appended by hand to db's log, a change group of its own.
    TPwdBaseChangeRec& AddEntry(TPwdBase& db, std::uint8_t action, std::int32_t code, const TGuid& item,
                                const TGuid& parent, std::string_view oldText, std::string_view newText,
                                const TGuid& sub = TGuid{}) {
        Tick();
        TPwdBaseChangeRec& entry = db.ChangesLog().Add();
        entry.Action = action;
        entry.FieldCode = code;
        entry.ItemGuid = item;
        entry.ParentGuid = parent;
        entry.ChangeGroup = NewGuid();
        entry.Time = fake.clock.now;
        entry.UserGuid = db.GetCurrentUserGuid();
        entry.SubGuid = sub;
        entry.SetValues(oldText, newText);
        return entry;
    }

    static std::string Merge(TPwdBase& into, TPwdBase& from, bool exclusive = true) {
        std::string report = "(not set)";
        into.Synchronize(report, from, exclusive);
        return report;
    }

    /// Other merged into This (a), and a copy of This merged into a copy of Other, from the same
    /// two copies; returns the second, for the checks that either way ends alike.
    std::unique_ptr<TPwdBase> MergeBothWays() {
        std::unique_ptr<TPwdBase> otherWay[2] = {CopyOf(*b), CopyOf(*a)};
        Merge(*a, *b);
        Merge(*otherWay[0], *otherWay[1]);
        return std::move(otherWay[0]);
    }

    /// The database written and read back dumps as it does in memory.
    static void ExpectSavesTheSame(TPwdBase& db) { EXPECT_EQ(DumpDatabase(*CopyOf(db)), DumpDatabase(db)); }

    /// The entries of db's log from the prefix on: "<side>:<old>><new>", the side being b when
    /// the entry's group is one of b's.
    std::vector<std::string> Tail(TPwdBase& db) {
        std::set<std::string> bGroups;
        for (int i = prefix; i < b->ChangesLog().Count(); ++i)
            bGroups.insert(test::Hex(b->ChangesLog().GetEntry(i).ChangeGroup.Bytes, 16));
        std::vector<std::string> out;
        for (int i = prefix; i < db.ChangesLog().Count(); ++i) {
            const TPwdBaseChangeRec& e = db.ChangesLog().GetEntry(i);
            out.push_back(std::string(bGroups.contains(test::Hex(e.ChangeGroup.Bytes, 16)) ? "b" : "a") + ":" +
                          std::string(e.GetOldValue().View()) + ">" + std::string(e.GetNewValue().View()));
        }
        return out;
    }

    test::ScopedFakeClock fake;
    TPwdBase base;
    std::unique_ptr<TPwdBase> a;
    std::unique_ptr<TPwdBase> b;
    int prefix = 0;
    TGuid web{}, mail{}, bank{}, work{}, projects{}, wiki{}, cards{}, visa{};
};

// --- the prefix, replay order and the report -------------------------------------------------

TEST_F(MergeTest, IdenticalLogsReplayNothing) {
    const std::string before = DumpDatabase(*a);
    EXPECT_EQ(Merge(*a, *b), "");
    EXPECT_EQ(DumpDatabase(*a), before);
    EXPECT_FALSE(a->Modified());

    // Also when both copies carry the same later groups.
    Set(*a, mail, "URL", "u1");
    b = CopyOf(*a);
    const std::string changed = DumpDatabase(*a);
    EXPECT_EQ(Merge(*a, *b), "");
    EXPECT_EQ(Merge(*b, *a), "");
    EXPECT_EQ(DumpDatabase(*a), changed);
    EXPECT_EQ(DumpDatabase(*b), changed);
}

TEST_F(MergeTest, GroupsAfterThePrefixAreAppendedInOrderAndReplayedOnce) {
    Set(*b, mail, "URL", "u1");
    Insert(*b, web, {{"Title", "Shop"}, {"Password", "pw"}});
    Insert(*b, work, {{"Title", "News"}});
    Insert(*b, projects, {{"Title", "Deep"}, {"URL", "d"}});

    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t3\nItems updated:\t1");
    EXPECT_EQ(DumpLog(*a), DumpLog(*b));  // same entries, same order, no Received mark left
    EXPECT_EQ(test::DumpChildren(*a, 0), test::DumpChildren(*b, 0));
    EXPECT_TRUE(a->Modified());
    ExpectSavesTheSame(*a);

    const std::string merged = DumpDatabase(*a);
    EXPECT_EQ(Merge(*a, *b), "");
    EXPECT_EQ(DumpDatabase(*a), merged);
}

TEST_F(MergeTest, AGroupAlreadyPresentAfterThePrefixIsSkippedAndNotCounted) {
    Set(*a, bank, "Title", "Bank A");
    Set(*b, mail, "URL", "u1");
    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");

    // b meets a's group and its own again, which a's log holds after the prefix.
    EXPECT_EQ(Merge(*b, *a), "Items updated:\t1");
    EXPECT_EQ(DumpLog(*b), DumpLog(*a));
    EXPECT_EQ(Get(*b, bank, "Title"), "Bank A");
    EXPECT_EQ(Get(*b, mail, "URL"), "u1");
    EXPECT_EQ(Get(*a, mail, "URL"), "u1");
}

TEST_F(MergeTest, TheReportListsOnlyCountersAboveZeroInOrder) {
    Set(*b, mail, "URL", "u1");
    Delete(*b, bank);
    Insert(*b, web, {{"Title", "New"}});
    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t1\nItems updated:\t1\nItems deleted:\t1");
    EXPECT_EQ(Find(*a, bank), nullptr);
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, AnInsertRunForAnItemThisHasCountsAsInserted) {
    // Other's log names an insert of a record both copies hold (as when a third copy's groups
    // reached both copies in different ways): it applies as an update and counts as an insert.
    AddEntry(*b, caInsert, 0, bank, web, "", "Bank B");
    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t1");
    EXPECT_EQ(Get(*a, bank, "Title"), "Bank B");
}

// --- placement and conflicts -----------------------------------------------------------------

TEST_F(MergeTest, ConcurrentChangesOfOneValue) {
    struct TCase {
        const char* Name;
        bool ThisFirst;
        const char* Value;
        std::vector<std::string> Tail;
    };
    const TCase cases[] = {
        // Other's entry is newer: placed after This's, it wins; its old value is This's text.
        {"other newer", true, "b-url", {"a:u0>a-url", "b:a-url>b-url"}},
        // This's entry is newer: This keeps its value, its entry's old value is Other's new one,
        // and Other's entry is recorded before it.
        {"this newer", false, "a-url", {"b:u0>b-url", "a:b-url>a-url"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        if (c.ThisFirst) {
            Set(*a, mail, "URL", "a-url");
            Set(*b, mail, "URL", "b-url");
        } else {
            Set(*b, mail, "URL", "b-url");
            Set(*a, mail, "URL", "a-url");
        }
        EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
        EXPECT_EQ(Get(*a, mail, "URL"), c.Value);
        EXPECT_EQ(Tail(*a), c.Tail);
        EXPECT_EQ(ReceivedMarks(*a), 0);
        ExpectSavesTheSame(*a);
    }
}

TEST_F(MergeTest, OtherGroupIsPlacedByTimeAmongThisCopysOwn) {
    Set(*a, bank, "Title", "Bank A");
    Set(*b, mail, "URL", "u1");
    Rename(*a, work, "Office");
    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
    EXPECT_EQ(Tail(*a), (std::vector<std::string>{"a:Bank>Bank A", "b:u0>u1", "a:Work>Office"}));
    EXPECT_EQ(Get(*a, mail, "URL"), "u1");
}

TEST_F(MergeTest, ADeleteIsHeldBackByThisCopysLaterChangeOfTheItem) {
    // This changed the record before Other deleted it: the delete applies.
    Set(*a, bank, "Title", "Bank A");
    Delete(*b, bank);
    EXPECT_EQ(Merge(*a, *b), "Items deleted:\t1");
    EXPECT_EQ(Find(*a, bank), nullptr);
    ExpectSavesTheSame(*a);

    // This changed it after: the delete is not applied.
    Recopy();
    Delete(*b, bank);
    Set(*a, bank, "Title", "Bank A");
    const std::string shape = Shape(*a);
    EXPECT_EQ(Merge(*a, *b), "");
    EXPECT_EQ(Shape(*a), shape);
    EXPECT_EQ(Get(*a, bank, "Title"), "Bank A");
    EXPECT_EQ(Get(*a, bank, "URL"), "b0");
}

TEST_F(MergeTest, AChangeLaterThanADeleteKeepsTheItemWhateverTheLogOrder) {
    // Other's log is not in time order (it merged a third copy): its change of the record is
    // later than its delete. Edit times decide, not the order of the entries: the record stays.
    const TDateTime start = fake.clock.now;
    Set(*a, mail, "Title", "Mail A");
    fake.clock.now = start + 10.0 / 86400;
    Set(*b, bank, "Title", "Bank B");
    fake.clock.now = start + 4.0 / 86400;
    Delete(*b, bank);
    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
    EXPECT_EQ(Get(*a, bank, "Title"), "Bank B");
    EXPECT_EQ(Get(*a, mail, "Title"), "Mail A");
}

TEST_F(MergeTest, AFolderNeitherCopyHasIsMadeAgainForTheItemItWasLastPutIn) {
    // A moves Bank into Work; B deletes Work (without Bank); A deletes Work with Bank; B changes
    // Bank later. Bank stays and belongs in Work, which neither copy has any more: either way of
    // merging makes Work again from what the logs say of it, holding Bank.
    Move(*a, bank, work);
    Delete(*b, work);
    Delete(*a, work);
    Set(*b, bank, "Title", "Bank B");
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    for (TPwdBase* merged : {a.get(), otherWay.get()}) {
        const TPwdFolder* made = Dir(*merged, work);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->StoredName(), "Work");
        EXPECT_EQ(made->GetParentFolder(), merged);
        EXPECT_EQ(Find(*merged, bank)->GetParentFolder(), made);
        EXPECT_EQ(Get(*merged, bank, "Title"), "Bank B");
        EXPECT_EQ(Find(*merged, projects), nullptr);
        ExpectSavesTheSame(*merged);
    }
    EXPECT_EQ(Shape(*a), Shape(*otherWay));
}

TEST_F(MergeTest, AFolderMadeAgainKeepsTheRightsACopyHoldsOrItsDeleteRecorded) {
    // Work has rights of its own.
    const TGuid user{{0x55, 0x53, 0x45, 0x52}};
    Dir(base, work)->SetInheritsPermissions(false);
    Dir(base, work)->Permissions()->Add(user, "IUDV", "");
    const std::string rebuilt = "Folders rebuilt from the change log without their access rights:\t1";
    const auto ownRights = [](TPwdItem& item) {
        const TPwdPermissionsList* own = item.Permissions();
        if (own == nullptr) return std::string("(inherits)");
        std::string out;
        for (int k = 0; k < own->Count(); ++k)
            out += test::Hex(own->GetEntry(k).UserGuid.Bytes, 16) + " " + own->GetEntry(k).Allowed + "/" +
                   own->GetEntry(k).Denied + "\n";
        return out;
    };

    // This copy deleted Work; the other still holds it and puts a record into it later: Work is
    // made from the other copy's, rights and all.
    Recopy();
    const std::string rights = ownRights(*Dir(*b, work));
    ASSERT_NE(rights, "(inherits)");
    Delete(*a, work);
    const TGuid late = Insert(*b, work, {{"Title", "Late"}});
    const std::string report = Merge(*a, *b);
    EXPECT_EQ(report.find("rebuilt"), std::string::npos) << report;
    EXPECT_EQ(Find(*a, late)->GetParentFolder(), Dir(*a, work));
    EXPECT_EQ(ownRights(*Dir(*a, work)), rights);
    ExpectSavesTheSame(*a);

    // Neither copy holds Work any more, yet Bank stays in it (as in the test above): Work is made
    // from the logs alone, with the rights its latest delete recorded. A log whose deletes record
    // none (an older one) leaves it without rights of its own, and the report says so, last.
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "the deletes recorded the rights" : "an older log");
        Recopy();
        Move(*a, bank, work);
        Delete(*b, work);
        Delete(*a, work);
        Set(*b, bank, "Title", "Bank B");
        if (!recorded) {
            for (TPwdBase* db : {a.get(), b.get()})
                for (int k = 0; k < db->ChangesLog().Count(); ++k) db->ChangesLog().GetEntry(k).ReservedText1 = "";
        }
        std::unique_ptr<TPwdBase> otherWay[2] = {CopyOf(*b), CopyOf(*a)};
        const std::string reports[2] = {Merge(*a, *b), Merge(*otherWay[0], *otherWay[1])};
        for (int way = 0; way < 2; ++way) {
            SCOPED_TRACE(way);
            TPwdBase& merged = way == 0 ? *a : *otherWay[0];
            const std::string& text = reports[way];
            const std::size_t at = text.find(rebuilt);
            if (recorded) {
                EXPECT_EQ(at, std::string::npos) << text;
                EXPECT_EQ(ownRights(*Dir(merged, work)), rights);
            } else {
                ASSERT_NE(at, std::string::npos) << text;
                EXPECT_EQ(at + rebuilt.size(), text.size()) << text;
                EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << text;
                EXPECT_EQ(ownRights(*Dir(merged, work)), "(inherits)");
            }
            EXPECT_EQ(Find(merged, bank)->GetParentFolder(), Dir(merged, work));
            ExpectSavesTheSame(merged);
        }
    }
}

TEST_F(MergeTest, AFolderThatStillHasChildrenInThisIsNotDeleted) {
    const TGuid late = Insert(*a, work, {{"Title", "Late"}});
    Delete(*b, work);  // Work, Projects and Wiki in one group, children first
    EXPECT_EQ(Merge(*a, *b), "Items deleted:\t2");
    EXPECT_EQ(Find(*a, wiki), nullptr);
    EXPECT_EQ(Find(*a, projects), nullptr);
    ASSERT_NE(Find(*a, work), nullptr);
    ASSERT_EQ(Dir(*a, work)->GetItems().Count(), 1);
    EXPECT_EQ(Dir(*a, work)->GetItems().GetItem(0)->Guid(), late);
    ExpectSavesTheSame(*a);
}

// --- inserts, missing folders and rights -----------------------------------------------------

TEST_F(MergeTest, AnInsertIntoAFolderThisLacksCreatesTheFoldersAboveIt) {
    // b made the folders without logging, so a learns of them only through the record.
    Tick();
    b->SetChangeLogging(false);
    TPwdFolder* docs = AddFolder(*b, "Docs");
    TPwdFolder* inner = AddFolder(*docs, "Inner");
    b->SetChangeLogging(true);
    const TGuid docsGuid = docs->Guid();
    const TGuid innerGuid = inner->Guid();
    const TGuid letter = Insert(*b, innerGuid, {{"Title", "Letter"}, {"URL", "l"}});
    Tick();
    AddFolder(*a, "Docs");  // a folder of a's own with that name

    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t1");
    TPwdFolder* madeDocs = Dir(*a, docsGuid);
    EXPECT_EQ(madeDocs->GetParentFolder(), a.get());
    EXPECT_EQ(madeDocs->StoredName(), "Docs (2)");
    TPwdFolder* madeInner = Dir(*a, innerGuid);
    EXPECT_EQ(madeInner->GetParentFolder(), madeDocs);
    EXPECT_EQ(madeInner->StoredName(), "Inner");
    EXPECT_EQ(Rec(*a, letter)->GetParentFolder(), madeInner);
    EXPECT_EQ(Get(*a, letter, "Title"), "Letter");
    EXPECT_EQ(Get(*a, letter, "URL"), "l");
    EXPECT_EQ(Unsettled(*a), "");
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, WithoutExclusiveAnInsertNeedsRightI) {
    struct TCase {
        const char* Name;
        bool MissingFolder;
        bool Exclusive;
        const char* Report;
    };
    const TCase cases[] = {
        {"existing folder", false, false, "Access denied:\t1"},
        {"missing folder", true, false, "Access denied:\t1"},
        {"existing folder, exclusive", false, true, "Items inserted:\t1"},
        {"missing folder, exclusive", true, true, "Items inserted:\t1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        TGuid into = web;
        if (c.MissingFolder) {
            Tick();
            b->SetChangeLogging(false);
            into = AddFolder(*b, "Docs")->Guid();
            b->SetChangeLogging(true);
        }
        const TGuid added = Insert(*b, into, {{"Title", "Shop"}});
        const TPwdBaseUser& bob = AddUser(*a, "bob", "SUDV");
        a->UpdateRootPermissions();
        a->Logon(bob.Guid());
        ASSERT_FALSE(Dir(*a, web)->HasRights("I"));
        ASSERT_TRUE(Dir(*a, web)->HasRights("U"));

        const std::string before = DumpDatabase(*a);
        EXPECT_EQ(Merge(*a, *b, c.Exclusive), c.Report);
        if (c.Exclusive) {
            EXPECT_EQ(Get(*a, added, "Title"), "Shop");
        } else {
            EXPECT_EQ(DumpDatabase(*a), before);  // neither applied nor recorded
        }
        EXPECT_FALSE(a->Merging());
        EXPECT_FALSE(b->Merging());
    }
}

// --- the database's option bits ---------------------------------------------------------------

TEST_F(MergeTest, TheRemoteBitOfOtherMarksThisAsReceived) {
    struct TCase {
        std::int32_t OtherBits;
        int MasterState;
        std::int32_t Expected;
    };
    for (const TCase& c : {TCase{optMergeRemote, 0, optMergeReceived | optMergeRemote},
                           TCase{optMergeRemote, 2, optMergeReceived}, TCase{0, 0, 0}, TCase{0, 2, 0}}) {
        SCOPED_TRACE(std::to_string(c.OtherBits) + " " + std::to_string(c.MasterState));
        Recopy();
        b->SetOptions(b->Options() | c.OtherBits);
        if (c.MasterState != 0) a->SetMasterAppState(c.MasterState);
        const std::int32_t kept = a->Options();
        EXPECT_EQ(Merge(*a, *b), "");
        EXPECT_EQ(a->Options(), kept | c.Expected);
    }
}

// --- layouts, sections, names, icons and attachments -----------------------------------------

TEST_F(MergeTest, FieldDefinitionsAndSectionsArrive) {
    // In a folder with a layout of its own and in the root's (the database's) layout.
    for (const TGuid& folder : {cards, base.Guid()}) {
        SCOPED_TRACE(folder == cards ? "folder" : "root");
        Recopy();
        const auto layout = [](TPwdFolder& f) { return f.OwnFields(); };
        EditFolder(*b, folder, [&](TPwdFolder& f) { layout(f)->FindByName("Account")->SetName("Login"); });
        EditFolder(*b, folder,
                   [&](TPwdFolder& f) { layout(f)->DeleteField(layout(f)->FindByName("Description")->Index()); });
        EditFolder(*b, folder, [&](TPwdFolder& f) { layout(f)->AddField("PIN", ftInteger, fstRegular); });
        EditFolder(*b, folder, [&](TPwdFolder& f) { layout(f)->SetSectionName(2, "Extra"); });
        EditFolder(*b, folder, [&](TPwdFolder& f) { layout(f)->SetSectionName(1, "More"); });
        EditFolder(*b, folder, [&](TPwdFolder& f) { layout(f)->SetSectionName(3, "Spare"); });
        EditFolder(*b, folder, [&](TPwdFolder& f) { layout(f)->SetSectionName(3, ""); });

        // Seven changes of one folder's layout: one item updated.
        EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
        EXPECT_EQ(test::DumpLayout(*Dir(*a, folder)->OwnFields()), test::DumpLayout(*Dir(*b, folder)->OwnFields()));
        EXPECT_EQ(Dir(*a, folder)->OwnFields()->SectionNames(), (std::vector<std::string>{"General", "More", "Extra"}));
        if (folder == cards) {
            EXPECT_EQ(Get(*a, visa, "Login"), "1234");
        }
        EXPECT_EQ(Unsettled(*a), "");
        ExpectSavesTheSame(*a);
    }
}

// The other copy deletes a field: a value this copy wrote in it later keeps the field (this
// copy's later change wins, as for an item), an earlier one does not.
TEST_F(MergeTest, AFieldDeleteIsHeldBackByALaterValueOfThisCopy) {
    for (const bool later : {true, false}) {
        SCOPED_TRACE(later ? "written later" : "written earlier");
        Recopy();
        if (!later) Set(*a, visa, "Account", "5678");
        EditFolder(*b, cards,
                   [](TPwdFolder& f) { f.OwnFields()->DeleteField(f.OwnFields()->FindByName("Account")->Index()); });
        if (later) Set(*a, visa, "Account", "5678");
        // The delete clears the record's value first, in a group of its own.
        EXPECT_EQ(Merge(*a, *b), "Items updated:\t2");
        EXPECT_EQ(Get(*a, visa, "Account"), later ? "5678" : "(no field)");
        EXPECT_EQ(Get(*a, visa, "Title"), "Visa");
        ExpectSavesTheSame(*a);
    }
}

TEST_F(MergeTest, ASectionEntryForACaptionThisLacksChangesNoSection) {
    EditFolder(*a, cards, [](TPwdFolder& f) { f.OwnFields()->SetSectionName(0, "Basics"); });
    EditFolder(*b, cards, [](TPwdFolder& f) { f.OwnFields()->SetSectionName(0, "Main"); });
    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
    EXPECT_EQ(Dir(*a, cards)->OwnFields()->SectionNames(), (std::vector<std::string>{"Basics", "Advanced"}));
}

TEST_F(MergeTest, NamesAndIconsArriveAndMarkThisModified) {
    struct TCase {
        const char* Name;
        std::function<void(MergeTest&)> Change;
        std::function<bool(MergeTest&)> Arrived;
    };
    const TCase cases[] = {
        {"folder rename", [](MergeTest& t) { t.Rename(*t.b, t.work, "Office"); },
         [](MergeTest& t) { return Dir(*t.a, t.work)->StoredName() == "Office"; }},
        {"database rename", [](MergeTest& t) { t.Rename(*t.b, t.b->Guid(), "Vault"); },
         [](MergeTest& t) { return t.a->StoredName() == "Vault"; }},
        {"record icon", [](MergeTest& t) { t.SetIcon(*t.b, t.mail, 5); },
         [](MergeTest& t) { return Find(*t.a, t.mail)->StoredIconIndex() == 5; }},
        {"folder icon", [](MergeTest& t) { t.SetIcon(*t.b, t.work, 7); },
         [](MergeTest& t) { return Find(*t.a, t.work)->StoredIconIndex() == 7; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        c.Change(*this);
        ASSERT_FALSE(a->Modified());
        EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
        EXPECT_TRUE(c.Arrived(*this));
        EXPECT_TRUE(a->Modified());
        EXPECT_EQ(Unsettled(*a), "");
        ExpectSavesTheSame(*a);
    }
}

/// Folders H, G and F, each with a layout of its own in which "User name" was deleted and added
/// again, so that it has an id and a Uid of its own there; record Y (User name u0) in F, record Z
/// (User name u0) in F's folder Sub, which uses F's layout.
class MergeLayoutsTest : public MergeTest {
public:
    MergeLayoutsTest() {
        h = OwnLayoutFolder("H");
        g = OwnLayoutFolder("G");
        f = OwnLayoutFolder("F");
        y = AddRecord(*Dir(base, f), {{"Title", "Y"}, {"User name", "u0"}})->Guid();
        z = AddRecord(*AddFolder(*Dir(base, f), "Sub"), {{"Title", "Z"}, {"User name", "u0"}})->Guid();
        Recopy();
    }

    TGuid OwnLayoutFolder(const char* name) {
        TPwdFolder* folder = AddFolder(base, name);
        folder->Edit();
        folder->ResetFields(1);
        TPwdFieldsList* layout = folder->OwnFields();
        layout->DeleteField(layout->FindByName("User name")->Index());
        layout->AddField("User name", ftText, fstRegular);
        folder->Post();
        return folder->Guid();
    }
    std::int32_t UserNameId(TPwdBase& db, const TGuid& folder) {
        return Dir(db, folder)->GetFields()->FindByName("User name")->Id();
    }
    /// Every field of the record that holds text, as name=text, in layout order.
    std::string Values(TPwdBase& db, const TGuid& record) {
        std::string out;
        TPwdFieldsList* fields = Rec(db, record)->GetFields();
        for (int k = 0; k < fields->Count(); ++k) {
            TPwdField* field = fields->GetField(k);
            if (field->FieldType() != ftText || field->IsSystem()) continue;
            const std::string text(ReadUnrestricted(*field).View());
            if (!text.empty()) out += field->Name() + "=" + text + " ";
        }
        return out;
    }

    TGuid h{}, g{}, f{}, y{}, z{};
};

// An edit belongs to the field it was made for, whatever layout the record stood in then or
// moves through later; each field keeps its latest edit, merged either way.
TEST_F(MergeLayoutsTest, AnEditKeepsItsFieldAcrossLayouts) {
    ASSERT_NE(UserNameId(base, h), UserNameId(base, g));
    ASSERT_NE(UserNameId(base, h), UserNameId(base, base.Guid()));
    struct TCase {
        const char* Name;
        std::function<void(MergeLayoutsTest&)> Changes;
        TGuid MergeLayoutsTest::*Record;
        const char* Folder;    // where it ends: H, G, F or root
        const char* Expected;  // its text values
    };
    const TCase cases[] = {
        {"moved through H, edited there, moved on to G",
         [](MergeLayoutsTest& t) {
             t.Set(*t.a, t.mail, "User name", "a1");
             t.Move(*t.b, t.mail, t.h);
             t.Set(*t.b, t.mail, "User name", "b3");
             t.Move(*t.b, t.mail, t.g);
         },
         &MergeLayoutsTest::mail, "G", "Title=Mail URL=u0 User name=b3 "},
        {"the same after this copy deleted it",
         [](MergeLayoutsTest& t) {
             t.Set(*t.a, t.mail, "User name", "a1");
             t.Delete(*t.a, t.mail);
             t.Move(*t.b, t.mail, t.h);
             t.Set(*t.b, t.mail, "User name", "b3");
             t.Move(*t.b, t.mail, t.g);
         },
         &MergeLayoutsTest::mail, "G", "Title=Mail URL=u0 User name=b3 "},
        {"edited in F before F went, moved out of F by the other copy",
         [](MergeLayoutsTest& t) {
             t.Set(*t.a, t.y, "User name", "a1");
             t.Delete(*t.a, t.f);
             t.Move(*t.b, t.y, t.b->Guid());
             t.Delete(*t.b, t.f);
         },
         &MergeLayoutsTest::y, "root", "Title=Y User name=a1 "},
        {"edited in a folder that uses F's layout before F went",
         [](MergeLayoutsTest& t) {
             t.Set(*t.a, t.z, "User name", "a1");
             t.Delete(*t.a, t.f);
             t.Move(*t.b, t.z, t.b->Guid());
             t.Delete(*t.b, t.f);
         },
         &MergeLayoutsTest::z, "root", "Title=Z User name=a1 "},
        {"edited in a folder that uses the root's layout, deleted in both copies",
         [](MergeLayoutsTest& t) {
             t.Set(*t.a, t.wiki, "User name", "a1");
             t.Delete(*t.a, t.work);
             t.Move(*t.b, t.wiki, t.b->Guid());
             t.Delete(*t.b, t.work);
         },
         &MergeLayoutsTest::wiki, "root", "Title=Wiki User name=a1 "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        c.Changes(*this);
        const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
        const TGuid record = this->*c.Record;
        for (TPwdBase* merged : {a.get(), otherWay.get()}) {
            SCOPED_TRACE(merged == a.get() ? "into This" : "into Other");
            ASSERT_NE(Find(*merged, record), nullptr);
            const TPwdFolder* parent = Rec(*merged, record)->GetParentFolder();
            EXPECT_EQ(parent == merged ? std::string("root") : parent->StoredName(), c.Folder);
            EXPECT_EQ(Values(*merged, record), c.Expected);
            ExpectSavesTheSame(*merged);
        }
    }
}

// Two copies add a field each before they sync, "Secret" to F and "Code" to the root, and both
// get the same id. A value of Secret never lands in Code: where no layout the record can be in
// has the field its entry was made for, the value is written nowhere.
TEST_F(MergeLayoutsTest, AValueNeverLandsInAFieldOfTheSameIdInAnotherLayout) {
    EditFolder(*a, f, [](TPwdFolder& folder) { folder.OwnFields()->AddField("Secret", ftText, fstRegular); });
    EditFolder(*b, b->Guid(), [](TPwdFolder& folder) { folder.OwnFields()->AddField("Code", ftText, fstRegular); });
    ASSERT_EQ(Dir(*a, f)->GetFields()->FindByName("Secret")->Id(), b->GetFields()->FindByName("Code")->Id());
    Set(*a, y, "Secret", "s1");
    Delete(*a, f);
    Move(*b, y, b->Guid());
    Delete(*b, f);
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    for (TPwdBase* merged : {a.get(), otherWay.get()}) {
        SCOPED_TRACE(merged == a.get() ? "into This" : "into Other");
        ASSERT_NE(Find(*merged, y), nullptr);
        EXPECT_EQ(Rec(*merged, y)->GetParentFolder(), merged);
        EXPECT_EQ(Values(*merged, y), "Title=Y User name=u0 ");
        ExpectSavesTheSame(*merged);
    }
}

// The other copy moves a record from Cards (a layout with a field Code) to the root's layout,
// which has no Code, and back: the first move drops the value. Copies that have taken in each
// other's changes hold the same values, whether or not this copy changed the record meanwhile.
TEST_F(MergeTest, AValueAMoveDroppedIsDroppedInEveryCopy) {
    EditFolder(base, cards, [](TPwdFolder& folder) { folder.OwnFields()->AddField("Code", ftText, fstRegular); });
    Set(base, visa, "Code", "615756");
    for (const bool edits : {false, true}) {
        SCOPED_TRACE(edits ? "this copy edits another field" : "this copy changes nothing");
        Recopy();
        Move(*b, visa, b->Guid());
        EXPECT_EQ(Get(*b, visa, "Title"), "Visa");
        Move(*b, visa, cards);
        ASSERT_EQ(Get(*b, visa, "Code"), "");
        if (edits) Set(*a, visa, "Title", "Visa 2");
        Merge(*a, *b);
        Merge(*b, *a);
        for (TPwdBase* db : {a.get(), b.get()}) {
            SCOPED_TRACE(db == a.get() ? "This" : "Other");
            EXPECT_EQ(Rec(*db, visa)->GetParentFolder()->Guid(), cards);
            EXPECT_EQ(Get(*db, visa, "Code"), "");
            EXPECT_EQ(Get(*db, visa, "Title"), edits ? "Visa 2" : "Visa");
            EXPECT_EQ(Get(*db, visa, "Account"), "1234");
        }
        EXPECT_TRUE(test::DumpChildren(*a, 0) == test::DumpChildren(*b, 0)) << "the copies hold other values";
    }
}

// Own icons are numbered by each copy's own icon list, so one number can name two icons.
TEST_F(MergeTest, OwnIconsArriveAsTheIconNotItsNumber) {
    const std::int32_t mine = test::AddOwnIcon(*a, 0xA1);
    const std::int32_t theirs = test::AddOwnIcon(*b, 0xB2);
    ASSERT_EQ(mine, theirs);
    SetIcon(*a, mail, mine);
    SetIcon(*b, mail, theirs);  // later: Other's icon wins
    SetIcon(*b, work, theirs);

    EXPECT_EQ(Merge(*a, *b), "Items updated:\t2");
    EXPECT_EQ(test::IconOf(*Find(*a, mail)), test::Hex(b->Icons().GetIcon(0).Guid.Bytes, 16));
    EXPECT_EQ(test::IconOf(*Find(*a, work)), test::IconOf(*Find(*b, work)));
    ExpectSavesTheSame(*a);

    // The other way round This's older change loses against Other's: both copies show one icon.
    EXPECT_EQ(Merge(*b, *a), "Items updated:\t1");
    EXPECT_EQ(test::IconOf(*Find(*b, mail)), test::IconOf(*Find(*a, mail)));
    EXPECT_EQ(test::IconOf(*Find(*b, work)), test::IconOf(*Find(*a, work)));
    EXPECT_EQ(Unsettled(*a), "");
    EXPECT_EQ(Unsettled(*b), "");
}

/// Attachments made with real contents.
class MergeAttachTest : public MergeTest {
public:
    /// An attachment added to an existing record, logged as adding one is.
    TGuid AttachTo(TPwdBase& db, const TGuid& record, const std::string& name, const std::string& data) {
        Tick();
        TPwdPassword* r = Rec(db, record);
        r->Edit();
        TPwdFileAttach* attach = test::AddContent(*r, name, data);
        db.AddChange(r, caUpdate, fcAttachment, "", name, &attach->Guid);
        r->Post();
        return attach->Guid;
    }
};

TEST_F(MergeAttachTest, AnAttachmentAddedInOtherArrivesWithItsContent) {
    // Added to a record both copies have.
    const TGuid added = AttachTo(*b, mail, "note.txt", "hello merge");
    // With a record inserted in Other.
    Tick();
    auto* record = static_cast<TPwdPassword*>(Dir(*b, web)->GetItems().AddItem(itPassword, false));
    record->GetFields()->FindByName("Title")->SetText("Scan");
    const TGuid scanAttach = test::AddContent(*record, "scan.pdf", std::string(5000, 's'))->Guid;
    record->Post();
    const TGuid scan = record->Guid();

    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t1\nItems updated:\t1");
    TPwdFilesList& mailFiles = Rec(*a, mail)->GetAttachments();
    ASSERT_EQ(mailFiles.Count(), 1);
    EXPECT_TRUE(SameGuid(mailFiles.GetItem(0)->Guid, added));
    EXPECT_EQ(mailFiles.GetItem(0)->Name, "note.txt");
    EXPECT_EQ(test::ReadContent(*mailFiles.GetItem(0)), "hello merge");
    TPwdFilesList& scanFiles = Rec(*a, scan)->GetAttachments();
    ASSERT_EQ(scanFiles.Count(), 1);
    EXPECT_TRUE(SameGuid(scanFiles.GetItem(0)->Guid, scanAttach));
    EXPECT_EQ(test::ReadContent(*scanFiles.GetItem(0)), std::string(5000, 's'));
    EXPECT_EQ(Get(*a, scan, "Title"), "Scan");
}

TEST_F(MergeAttachTest, ARecordThisDeletedComesBackWithOthersAttachments) {
    Delete(*a, bank);
    const TGuid added = AttachTo(*b, bank, "statement.pdf", "balance");
    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t1");
    TPwdFilesList& files = Rec(*a, bank)->GetAttachments();
    ASSERT_EQ(files.Count(), 1);
    EXPECT_TRUE(SameGuid(files.GetItem(0)->Guid, added));
    EXPECT_EQ(files.GetItem(0)->Name, "statement.pdf");
    EXPECT_EQ(test::ReadContent(*files.GetItem(0)), "balance");
    EXPECT_EQ(Get(*a, bank, "URL"), "b0");
}

// This copy changed the record, then deleted it (or its folder); Other changed it later, which
// brings it back. It must come back as it would be had this copy never deleted it: merged the
// other way round, into Other's copy that still has it, the same changes give the same record.
TEST_F(MergeAttachTest, ARecordBroughtBackKeepsEachFieldsLatestEdit) {
    AttachTo(base, bank, "statement.pdf", "balance");
    // A folder whose layout gives "User name" another id and Uid than the root's.
    TPwdFolder* loginsFolder = AddFolder(base, "Logins");
    loginsFolder->Edit();
    loginsFolder->ResetFields(1);
    TPwdFieldsList* layout = loginsFolder->OwnFields();
    layout->DeleteField(layout->FindByName("User name")->Index());
    layout->AddField("User name", ftText, fstRegular);
    loginsFolder->Post();
    const TGuid logins = loginsFolder->Guid();
    ASSERT_NE(layout->FindByName("User name")->Id(), base.GetFields()->FindByName("User name")->Id());

    struct TCase {
        const char* Name;
        std::function<void(MergeAttachTest&)> Changes;  // before this copy's delete
        bool DeleteFolder;
        const char* Expected;  // title|user name|URL|attachments|folder
    };
    const TCase cases[] = {
        {"an edit before the delete", [](MergeAttachTest& t) { t.Set(*t.a, t.bank, "Title", "a1"); }, false,
         "a1||b3|1|Web"},
        {"this copy's edit later than Other's",
         [](MergeAttachTest& t) {
             t.Set(*t.b, t.bank, "Title", "b1");
             t.Set(*t.a, t.bank, "Title", "a2");
         },
         false, "a2||b3|1|Web"},
        {"Other's edit later than this copy's",
         [](MergeAttachTest& t) {
             t.Set(*t.a, t.bank, "Title", "a1");
             t.Set(*t.b, t.bank, "Title", "b2");
         },
         false, "b2||b3|1|Web"},
        {"an attachment removed before the delete",
         [](MergeAttachTest& t) {
             t.Tick();
             TPwdPassword* record = Rec(*t.a, t.bank);
             record->Edit();
             record->GetAttachments().Delete(0);
             record->Post();
         },
         false, "Bank||b3|0|Web"},
        {"an edit before the folder's delete", [](MergeAttachTest& t) { t.Set(*t.a, t.bank, "Title", "a1"); }, true,
         "a1||b3|1|Web"},
        {"a folder renamed before its delete", [](MergeAttachTest& t) { t.Rename(*t.a, t.web, "W1"); }, true,
         "Bank||b3|1|W1"},
        {"an edit in another layout than the one it comes back to",
         [logins](MergeAttachTest& t) {
             t.Move(*t.b, t.bank, logins);
             t.Set(*t.a, t.bank, "User name", "a1");
         },
         false, "Bank|a1|b3|1|Logins"},
    };
    const auto state = [this](TPwdBase& db) {
        if (Find(db, bank) == nullptr) return std::string("gone");
        return Get(db, bank, "Title") + "|" + Get(db, bank, "User name") + "|" + Get(db, bank, "URL") + "|" +
               std::to_string(Rec(db, bank)->GetAttachments().Count()) + "|" +
               Rec(db, bank)->GetParentFolder()->StoredName();
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        c.Changes(*this);
        Delete(*a, c.DeleteFolder ? web : bank);
        Set(*b, bank, "URL", "b3");
        std::unique_ptr<TPwdBase> kept = CopyOf(*b);
        std::unique_ptr<TPwdBase> deleted = CopyOf(*a);

        Merge(*a, *b);
        EXPECT_EQ(state(*a), c.Expected) << "brought back";
        ExpectSavesTheSame(*a);
        Merge(*kept, *deleted);
        EXPECT_EQ(state(*kept), c.Expected) << "never gone";
        ExpectSavesTheSame(*kept);
    }
}

// The other copy's removal names the attachment by its GUID: a move must not change it.
TEST_F(MergeAttachTest, AnAttachmentRemovedAfterAMoveStaysRemoved) {
    for (const bool thisMoves : {true, false}) {
        SCOPED_TRACE(thisMoves ? "This moves, Other removes" : "Other moves, This removes");
        Recopy();
        const TGuid statement = AttachTo(*a, bank, "statement.pdf", "balance");
        Merge(*b, *a);
        TPwdBase& mover = thisMoves ? *a : *b;
        TPwdBase& remover = thisMoves ? *b : *a;
        Move(mover, bank, work);
        TPwdFilesList& moved = Rec(mover, bank)->GetAttachments();
        ASSERT_EQ(moved.Count(), 1);
        EXPECT_TRUE(SameGuid(moved.GetItem(0)->Guid, statement));
        EXPECT_EQ(test::ReadContent(*moved.GetItem(0)), "balance");
        EXPECT_EQ(mover.Archive().Count(), 1);
        ExpectSavesTheSame(mover);

        Tick();
        TPwdPassword* record = Rec(remover, bank);
        record->Edit();
        record->GetAttachments().Delete(0);
        record->Post();

        EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
        EXPECT_EQ(Merge(*b, *a), "Items updated:\t1");
        for (TPwdBase* db : {a.get(), b.get()}) {
            EXPECT_EQ(Rec(*db, bank)->GetAttachments().Count(), 0);
            EXPECT_EQ(Rec(*db, bank)->GetParentFolder()->Guid(), work);
            EXPECT_EQ(db->Archive().Count(), 0);
            ExpectSavesTheSame(*db);
        }
        EXPECT_EQ(DumpDatabase(*a), DumpDatabase(*b));
    }
}

TEST_F(MergeAttachTest, WithoutExclusiveEachKindOfChangeNeedsItsRight) {
    struct TCase {
        const char* Rights;
        std::function<void(MergeAttachTest&)> Change;
        const char* Report;
    };
    const auto value = [](MergeAttachTest& t) { t.Set(*t.b, t.mail, "URL", "u1"); };
    const auto move = [](MergeAttachTest& t) { t.Move(*t.b, t.bank, t.work); };
    const auto section = [](MergeAttachTest& t) {
        t.EditFolder(*t.b, t.cards, [](TPwdFolder& f) { f.OwnFields()->SetSectionName(2, "Extra"); });
    };
    const auto field = [](MergeAttachTest& t) {
        t.EditFolder(*t.b, t.cards, [](TPwdFolder& f) { f.OwnFields()->AddField("PIN", ftText, fstRegular); });
    };
    const auto attach = [](MergeAttachTest& t) { t.AttachTo(*t.b, t.mail, "a.txt", "a"); };
    const auto remove = [](MergeAttachTest& t) { t.Delete(*t.b, t.bank); };
    // The database is its own root folder: its name, sections and fields need the same rights.
    const auto rename = [](MergeAttachTest& t) { t.Rename(*t.b, t.b->Guid(), "Vault"); };
    const auto rootSection = [](MergeAttachTest& t) {
        t.EditFolder(*t.b, t.b->Guid(), [](TPwdFolder& f) { f.OwnFields()->SetSectionName(2, "Extra"); });
    };
    const auto rootField = [](MergeAttachTest& t) {
        t.EditFolder(*t.b, t.b->Guid(), [](TPwdFolder& f) { f.OwnFields()->AddField("PIN", ftText, fstRegular); });
    };
    const TCase cases[] = {
        {"IDVS", value, "Access denied:\t1"},        {"IUDVS", value, "Items updated:\t1"},
        {"IDVS", move, "Access denied:\t1"},         {"IUDVS", move, "Items updated:\t1"},
        {"IUDVS", section, "Access denied:\t1"},     {"IUDVS", field, "Access denied:\t1"},
        {"IUDVSL", attach, "Items updated:\t1"},     {"IUDVS", attach, "Access denied:\t1"},
        {"IUVS", remove, "Access denied:\t1"},       {"IUDVS", remove, "Items deleted:\t1"},
        {"IDVS", rename, "Access denied:\t1"},       {"IUDVS", rename, "Items updated:\t1"},
        {"IUDVS", rootSection, "Access denied:\t1"}, {"A", rootSection, "Items updated:\t1"},
        {"IUDVS", rootField, "Access denied:\t1"},   {"A", rootField, "Items updated:\t1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Rights) + " " + std::to_string(&c - cases));
        Recopy();
        c.Change(*this);
        const TPwdBaseUser& bob = AddUser(*a, "bob", c.Rights);
        a->UpdateRootPermissions();
        a->Logon(bob.Guid());
        const std::string before = DumpDatabase(*a);
        EXPECT_EQ(Merge(*a, *b, false), c.Report);
        if (std::string_view(c.Report).starts_with("Access")) {
            EXPECT_EQ(DumpDatabase(*a), before);  // neither applied nor recorded
        }
    }
}

TEST_F(MergeAttachTest, AnAttachmentOtherNoLongerHasIsNotMade) {
    // Added and removed again in Other; and an entry naming an attachment Other never had.
    const TGuid gone = AttachTo(*b, mail, "gone.txt", "x");
    Tick();
    TPwdPassword* r = Rec(*b, mail);
    r->Edit();
    r->GetAttachments().Delete(r->GetAttachments().IndexOfGuid(gone));
    r->Post();
    AddEntry(*b, caUpdate, fcAttachment, bank, web, "", "ghost.txt", NewGuid());

    Merge(*a, *b);
    EXPECT_EQ(Rec(*a, mail)->GetAttachments().Count(), 0);
    EXPECT_EQ(Rec(*a, bank)->GetAttachments().Count(), 0);
    EXPECT_EQ(a->Archive().Count(), 0);
    ExpectSavesTheSame(*a);
}

// --- a merge that fails half-way ---------------------------------------------------------------

class MergeFailureTest : public MergeTest {
protected:
    ~MergeFailureTest() override { PwdMergeStepHook = nullptr; }
};

TEST_F(MergeFailureTest, AFailedGroupIsTakenBackAndReplayedWholeLater) {
    // Other's groups: one entry, two entries of one record, a new record of two values, a rename.
    Set(*b, mail, "URL", "u1");
    Set(*b, bank, {{"Title", "Bank B"}, {"URL", "b1"}});
    const TGuid shop = Insert(*b, web, {{"Title", "Shop"}, {"Password", "pw"}});
    Rename(*b, work, "Office");
    ASSERT_EQ(b->ChangesLog().Count(), prefix + 6);
    const std::vector<int> groupStart = {prefix, prefix + 1, prefix + 1, prefix + 3, prefix + 3, prefix + 5};

    auto unfailed = CopyOf(*a);
    Merge(*unfailed, *b);
    const std::string expected = DumpDatabase(*unfailed);
    std::vector<std::string> otherLog;
    {
        const std::string all = DumpLog(*b);
        std::size_t from = 0;
        std::size_t end = all.find('\n');
        while (end != std::string::npos) {
            otherLog.push_back(all.substr(from, end - from + 1));
            from = end + 1;
            end = all.find('\n', from);
        }
    }
    const std::string otherBefore = DumpDatabase(*b);

    for (int failAt = prefix; failAt < prefix + 6; ++failAt) {
        SCOPED_TRACE(failAt - prefix);
        a = CopyOf(base);
        int calls = 0;
        PwdMergeStepHook = [&](int index) {
            ++calls;
            if (index == failAt) throw std::runtime_error("stopped");
        };
        std::string report = "(not set)";
        try {
            a->Synchronize(report, *b, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "stopped");
        }
        PwdMergeStepHook = nullptr;
        EXPECT_GT(calls, 0);

        // This holds the groups before the failing one, and nothing of it.
        std::string held = DumpLog(base);
        for (int i = prefix; i < groupStart[static_cast<std::size_t>(failAt - prefix)]; ++i)
            held += otherLog[static_cast<std::size_t>(i)];
        EXPECT_EQ(DumpLog(*a), held);
        EXPECT_EQ(ReceivedMarks(*a), 0);
        EXPECT_EQ(Unsettled(*a), "");
        EXPECT_TRUE(a->ChangeLogging());
        EXPECT_FALSE(a->Merging());
        EXPECT_TRUE(b->ChangeLogging());
        EXPECT_FALSE(b->Merging());
        EXPECT_EQ(DumpDatabase(*b), otherBefore);
        if (failAt >= prefix + 3 && failAt < prefix + 5) {
            EXPECT_EQ(Find(*a, shop), nullptr);  // the record being inserted is discarded
        }

        // A second merge completes as one that never failed.
        Merge(*a, *b);
        EXPECT_EQ(DumpDatabase(*a), expected);
        ExpectSavesTheSame(*a);
    }

    // Change logging that was off stays off.
    a = CopyOf(base);
    a->SetChangeLogging(false);
    PwdMergeStepHook = [&](int index) {
        if (index == prefix + 1) throw std::runtime_error("stopped");
    };
    EXPECT_THROW(Merge(*a, *b, false), std::runtime_error);
    PwdMergeStepHook = nullptr;
    EXPECT_FALSE(a->ChangeLogging());
    EXPECT_FALSE(a->Merging());
    EXPECT_FALSE(b->Merging());
    EXPECT_EQ(Unsettled(*a), "");

    // The next local edit of the record whose group failed starts a group of its own.
    a = CopyOf(base);
    PwdMergeStepHook = [&](int index) {
        if (index == prefix + 2) throw std::runtime_error("stopped");
    };
    EXPECT_THROW(Merge(*a, *b), std::runtime_error);
    PwdMergeStepHook = nullptr;
    Set(*a, bank, "Title", "local");
    const TPwdBaseChangeRec& local = a->ChangesLog().GetEntry(a->ChangesLog().Count() - 1);
    EXPECT_TRUE(SameGuid(local.ItemGuid, bank));
    for (int i = 0; i < b->ChangesLog().Count(); ++i)
        EXPECT_FALSE(SameGuid(local.ChangeGroup, b->ChangesLog().GetEntry(i).ChangeGroup)) << i;
    EXPECT_EQ(Unsettled(*a), "");
}

// --- an update for an item This deleted --------------------------------------------------------

TEST_F(MergeTest, AnUpdateForAnItemThisDeletedEarlierRecreatesIt) {
    // This deleted the record, Other changed it later: the record comes back as Other's (the
    // second group of Other's then updates a record This has again, which the report counts once).
    Delete(*a, bank);
    Set(*b, bank, "Title", "Bank B");
    SetIcon(*b, bank, 4);
    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t1");
    ASSERT_NE(Find(*a, bank), nullptr);
    EXPECT_EQ(test::DumpItem(*Find(*a, bank), 0), test::DumpItem(*Find(*b, bank), 0));
    EXPECT_EQ(Rec(*a, bank)->GetParentFolder()->Guid(), web);
    ExpectSavesTheSame(*a);

    // With the folders above it.
    Recopy();
    Delete(*a, work);
    Set(*b, wiki, "URL", "w1");
    EXPECT_EQ(Merge(*a, *b), "Items inserted:\t1");
    ASSERT_NE(Find(*a, wiki), nullptr);
    EXPECT_EQ(Dir(*a, projects)->StoredName(), "Projects");
    EXPECT_EQ(Dir(*a, work)->StoredName(), "Work");
    EXPECT_EQ(Rec(*a, wiki)->GetParentFolder()->Guid(), projects);
    EXPECT_EQ(Get(*a, wiki, "Title"), "Wiki");
    EXPECT_EQ(Get(*a, wiki, "URL"), "w1");
    ExpectSavesTheSame(*a);

    // This deleted it after Other's change: it stays deleted.
    Recopy();
    Set(*b, bank, "Title", "Bank B");
    Delete(*a, bank);
    EXPECT_EQ(Merge(*a, *b), "");
    EXPECT_EQ(Find(*a, bank), nullptr);
}

// --- moves -----------------------------------------------------------------------------------

TEST_F(MergeTest, MovesArrive) {
    Move(*b, bank, work);
    Move(*b, projects, a->Guid());
    EXPECT_EQ(Merge(*a, *b), "Items updated:\t2");
    EXPECT_EQ(Shape(*a), Shape(*b));
    EXPECT_EQ(Get(*a, bank, "URL"), "b0");
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, WhatArrivesOutlivesTheOtherCopy) {
    // Both copies were read from a file: their records live in blocks of their own database. What
    // the merge makes in this copy from the other's must not lean on the other's blocks.
    ASSERT_NE(b->GetItems().RecordBlocks(), nullptr);
    const std::string longUrl(300, 'u');
    Set(*b, mail, "URL", longUrl.c_str());
    const TGuid added = Insert(*b, work, {{"Title", "New"}, {"Password", "arrived"}});
    Move(*b, bank, work);
    Delete(*b, wiki);
    Merge(*a, *b);
    const std::string shape = Shape(*b);
    b.reset();

    EXPECT_EQ(Shape(*a), shape);
    EXPECT_EQ(Get(*a, mail, "URL"), longUrl);
    EXPECT_EQ(Get(*a, added, "Password"), "arrived");
    EXPECT_EQ(Get(*a, bank, "URL"), "b0");
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, AMoveIsLoggedWithTheNamesTheFoldersShow) {
    // The database shows its display name, when it has one, in place of the stored one.
    a->SetDisplayName("Shown");
    ASSERT_NE(a->StoredName(), "Shown");
    const auto last = [&] {
        const TPwdBaseChangeRec& e = a->ChangesLog().GetEntry(a->ChangesLog().Count() - 1);
        return std::string(e.GetOldValue().View()) + ">" + std::string(e.GetNewValue().View());
    };
    Move(*a, bank, a->Guid());
    EXPECT_EQ(last(), "Web>Shown");
    Move(*a, bank, work);
    EXPECT_EQ(last(), "Shown>Work");
}

TEST_F(MergeTest, MovesMadeInOneClockTickArriveInTheOrderTheyWereMade) {
    // A script moves Bank twice within one tick of the clock: the entries' times are equal, and
    // their order in the log tells which move came last, here and in a copy that receives them
    // from this one in turn.
    struct TCase {
        const char* Name;
        bool FirstToWork;  // a move to Work a second before the two
        TGuid MergeTest::*Moves[2];
        TGuid MergeTest::*End;
    };
    const TCase cases[] = {
        {"to Work, then to Cards", false, {&MergeTest::work, &MergeTest::cards}, &MergeTest::cards},
        {"to Cards, then to Work", false, {&MergeTest::cards, &MergeTest::work}, &MergeTest::work},
        {"to Work and back to Web", false, {&MergeTest::work, &MergeTest::web}, &MergeTest::web},
        {"from Work to Web and back", true, {&MergeTest::web, &MergeTest::work}, &MergeTest::work},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        if (c.FirstToWork) Move(*b, bank, work);
        Tick();
        for (TGuid MergeTest::*to : c.Moves) Find(*b, bank)->MoveTo(Dir(*b, this->*to));
        ASSERT_EQ(Find(*b, bank)->GetParentFolder()->Guid(), this->*c.End);

        Merge(*a, *b);
        EXPECT_EQ(Find(*a, bank)->GetParentFolder()->Guid(), this->*c.End);
        std::unique_ptr<TPwdBase> third = CopyOf(base);
        Merge(*third, *a);
        EXPECT_EQ(Find(*third, bank)->GetParentFolder()->Guid(), this->*c.End);
    }
}

TEST_F(MergeTest, MovesOfOneRecordInOneTickByTwoCopiesEndAlikeEitherWay) {
    // Nothing orders the two copies' moves made in the same millisecond; both ways of merging
    // must still choose the same one.
    Tick();
    Find(*a, bank)->MoveTo(Dir(*a, work));
    Find(*b, bank)->MoveTo(Dir(*b, cards));
    Find(*b, bank)->MoveTo(Dir(*b, projects));
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    EXPECT_EQ(Shape(*a), Shape(*otherWay));
    EXPECT_NE(Find(*a, bank)->GetParentFolder()->Guid(), cards);
}

TEST_F(MergeTest, TwoFoldersMovedIntoEachOtherTakeTheLaterMoveEitherWay) {
    // This moves Web into Work; later Other moves Work into Web. The later move stands and the
    // earlier one gives way, whichever copy receives the other: Web goes back to where it stood.
    Move(*a, web, work);
    Move(*b, work, web);
    Set(*b, bank, "URL", "b1");  // the merge goes on after the move that gives way
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    for (TPwdBase* merged : {a.get(), otherWay.get()}) {
        SCOPED_TRACE(merged == a.get() ? "into This" : "into Other");
        EXPECT_EQ(Dir(*merged, web)->GetParentFolder(), merged);
        EXPECT_EQ(Dir(*merged, work)->GetParentFolder()->Guid(), web);
        EXPECT_EQ(Dir(*merged, projects)->GetParentFolder()->Guid(), work);
        EXPECT_EQ(Rec(*merged, bank)->GetParentFolder()->Guid(), web);
        EXPECT_EQ(Get(*merged, bank, "URL"), "b1");
        EXPECT_EQ(Unsettled(*merged), "");
        ExpectSavesTheSame(*merged);
    }
}

TEST_F(MergeTest, TheEarliestMoveOfALoopGivesWayThoughBothCopiesHoldIt) {
    // Both copies have Cards in Web, where a move put it before they parted. Then This moves Work
    // into Cards, and later Other moves Web into Projects, inside Work: the loop runs through
    // Cards, and its earliest move, the one both copies hold, gives way: Cards goes back to the
    // root. Which moves a merge finds new depends on the order copies merge in; the times do not.
    Move(base, cards, web);
    Recopy();
    Move(*a, work, cards);
    Move(*b, web, projects);
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    for (TPwdBase* merged : {a.get(), otherWay.get()}) {
        SCOPED_TRACE(merged == a.get() ? "into This" : "into Other");
        EXPECT_EQ(Dir(*merged, cards)->GetParentFolder(), merged);
        EXPECT_EQ(Dir(*merged, web)->GetParentFolder()->Guid(), projects);
        EXPECT_EQ(Dir(*merged, work)->GetParentFolder()->Guid(), cards);
        EXPECT_EQ(Unsettled(*merged), "");
    }
}

/// Bytes asked of the heap while an instance lives (sanitizer builds only, where the allocator
/// offers hooks): a measure of work that does not depend on the machine's speed.
class AllocatedBytes final {
public:
    AllocatedBytes() {
        Available();
        s_total = 0;
        s_tracking = true;
    }
    ~AllocatedBytes() { s_tracking = false; }
    static bool Available() { return test::detail::InstallHooks<&OnMalloc, &OnFree>(); }
    std::size_t Total() const { return s_total; }

private:
    static void OnMalloc(const volatile void*, std::size_t size) {
        if (s_tracking) s_total += size;
    }
    static void OnFree(const volatile void*) {}

    static inline std::atomic<std::size_t> s_total{0};
    static inline std::atomic<bool> s_tracking{false};
};

TEST_F(MergeTest, ManyMovesOfOneRecordCostInProportionToTheirNumber) {
    if (!AllocatedBytes::Available()) GTEST_SKIP() << "the allocator offers no hooks in this build";
    // Other moved Bank back and forth; four times the moves may cost about four times the memory
    // traffic, not sixteen times.
    const auto cost = [&](int moves) {
        Recopy();
        for (int k = 0; k < moves; ++k) Move(*b, bank, k % 2 == 0 ? work : cards);
        AllocatedBytes watch;
        const std::string report = Merge(*a, *b);
        const std::size_t total = watch.Total();
        EXPECT_EQ(Find(*a, bank)->GetParentFolder()->Guid(), cards);
        // The report counts items: one record, however often it moved.
        EXPECT_EQ(report, "Items updated:\t1");
        return total;
    };
    const std::size_t few = cost(500);
    const std::size_t many = cost(2000);
    EXPECT_LT(many, few * 8) << few << " bytes for 500 moves, " << many << " for 2000";
}

// --- hand-made logs naming impossible targets ----------------------------------------------------

TEST_F(MergeTest, EntriesNamingImpossibleTargetsChangeNothing) {
    struct TCase {
        const char* Name;
        std::function<void(MergeTest&)> Make;
        bool Large = false;  // too large a tree to dump it twice more
    };
    const TCase cases[] = {
        {"move into a descendant",
         [](MergeTest& t) { t.AddEntry(*t.b, caUpdate, fcMove, t.work, t.projects, "", "Projects"); }},
        {"move into itself", [](MergeTest& t) { t.AddEntry(*t.b, caUpdate, fcMove, t.work, t.work, "", "Work"); }},
        {"move into a record", [](MergeTest& t) { t.AddEntry(*t.b, caUpdate, fcMove, t.bank, t.mail, "Web", "Mail"); }},
        {"move into a missing folder",
         [](MergeTest& t) { t.AddEntry(*t.b, caUpdate, fcMove, t.bank, NewGuid(), "Web", "Nowhere"); }},
        {"delete the root",
         [](MergeTest& t) { t.AddEntry(*t.b, caDelete, fcFolderName, t.b->Guid(), TGuid{}, "db", ""); }},
        {"move the root", [](MergeTest& t) { t.AddEntry(*t.b, caUpdate, fcMove, t.b->Guid(), t.web, "", "Web"); }},
        {"insert below a record",
         [](MergeTest& t) {
             t.b->SetChangeLogging(false);
             const TGuid orphan = t.Insert(*t.b, t.web, {{"Title", "Orphan"}});
             t.b->SetChangeLogging(true);
             t.AddEntry(*t.b, caInsert, 0, orphan, t.mail, "", "Orphan");
         }},
        {"folder inserted below a record",
         [](MergeTest& t) {
             t.b->SetChangeLogging(false);
             const TGuid lost = AddFolder(*t.b, "Lost")->Guid();
             t.b->SetChangeLogging(true);
             t.AddEntry(*t.b, caInsert, fcFolderName, lost, t.mail, "", "Lost");
         }},
        {"move too deep",
         [](MergeTest& t) {
             // This's tree reaches the depth limit; Work with Projects below it cannot go to its end.
             t.a->SetChangeLogging(false);
             TPwdFolder* deep = t.a.get();
             for (int depth = 1; depth < kMaxFolderDepth; ++depth) deep = AddFolder(*deep, "Level");
             t.a->SetChangeLogging(true);
             t.AddEntry(*t.b, caUpdate, fcMove, t.work, deep->Guid(), "", "Level");
         },
         true},
        {"update of an item neither copy has",
         [](MergeTest& t) { t.AddEntry(*t.b, caUpdate, 0, NewGuid(), t.web, "", "x"); }},
        {"delete of an item neither copy has",
         [](MergeTest& t) { t.AddEntry(*t.b, caDelete, fcFolderName, NewGuid(), t.web, "x", ""); }},
        {"value of a field no layout has",
         [](MergeTest& t) { t.AddEntry(*t.b, caUpdate, 999, t.bank, t.web, "", "x"); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        c.Make(*this);
        Set(*b, mail, "URL", "after");  // a later group still applies
        const std::string shape = Shape(*a);
        EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
        EXPECT_EQ(Shape(*a), shape);
        EXPECT_EQ(Get(*a, mail, "URL"), "after");
        EXPECT_EQ(Get(*a, bank, "Title"), "Bank");
        EXPECT_EQ(a->StoredName(), base.StoredName());
        EXPECT_EQ(Unsettled(*a), "");
        if (!c.Large) ExpectSavesTheSame(*a);
    }
}

TEST_F(MergeTest, ARecordNamedAsParentGetsNoChild) {
    // Other's folder carries the GUID of This's record Mail; Other's record goes into it.
    b->SetChangeLogging(false);
    Find(*b, mail)->Free();
    auto* folder = static_cast<TPwdFolder*>(b->GetItems().AddItem(itFolder, false, &mail));
    folder->SetName("Clash");
    folder->Post();
    b->SetChangeLogging(true);
    const TGuid inside = Insert(*b, mail, {{"Title", "Inside"}});
    const std::string shape = Shape(*a);
    Merge(*a, *b);
    EXPECT_EQ(Shape(*a), shape);
    EXPECT_EQ(Find(*a, inside), nullptr);
    EXPECT_FALSE(Find(*a, mail)->IsFolder());
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, AFolderUsedAfterItsDeleteStaysThoughBothLogsHoldItsInsertPastThePrefix) {
    // This copy makes F, which the other copy takes in after an edit of its own: the two logs then
    // hold F's insert in other places, and past it share no prefix. This copy moves F into Web
    // and deletes it; later the other copy moves Work into F; later still this copy deletes Work.
    // F was used after its delete: it stays, in Web, either way of merging (before, the copy that
    // had deleted it took the insert among the new entries for one the merge had made, and lost F).
    Set(*b, mail, "URL", "u1");
    Tick();
    const TGuid f = AddFolder(*a, "F")->Guid();
    Merge(*b, *a);
    Move(*a, f, web);
    Delete(*a, f);
    Move(*b, work, f);
    Delete(*a, work);
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    for (TPwdBase* merged : {a.get(), otherWay.get()}) {
        SCOPED_TRACE(merged == a.get() ? "into This" : "into Other");
        ASSERT_NE(Find(*merged, f), nullptr);
        EXPECT_EQ(Find(*merged, f)->GetParentFolder()->Guid(), web);
        EXPECT_EQ(Find(*merged, work), nullptr);
        EXPECT_EQ(Unsettled(*merged), "");
    }
}

TEST_F(MergeTest, AFolderBroughtBackKeepsTheNameThisCopyGaveItLater) {
    // This copy renames Work and later deletes it; later still the other copy, which has not seen
    // the rename, moves Bank into Work, which brings Work back for it. Work comes back with the
    // name this copy gave it, in either way of merging.
    Rename(*a, work, "Later");
    Delete(*a, work);
    Move(*b, bank, work);
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    for (TPwdBase* merged : {a.get(), otherWay.get()}) {
        SCOPED_TRACE(merged == a.get() ? "into This" : "into Other");
        EXPECT_EQ(Dir(*merged, work)->StoredName(), "Later");
        EXPECT_EQ(Find(*merged, bank)->GetParentFolder()->Guid(), work);
    }
}

TEST_F(MergeTest, AFolderMadeAgainFromTheLogTakesItsLatestName) {
    // Folder F, which neither copy holds any more: made as F0 in Web and renamed to Renamed, which
    // both copies' logs hold; then deleted by a copy that had not seen the rename (its delete
    // records the name F0); later still Bank is moved into it. F is made again, in Web, with its
    // latest name: a delete records the name the deleting copy knew, it names nothing.
    const TGuid folder = NewGuid();
    AddEntry(base, caInsert, fcFolderName, folder, web, "", "F0");
    AddEntry(base, caUpdate, fcFolderName, folder, web, "F0", "Renamed");
    Recopy();
    AddEntry(*b, caDelete, fcFolderName, folder, web, "F0", "");
    AddEntry(*b, caUpdate, fcMove, bank, folder, "Web", "F0");

    Merge(*a, *b);
    TPwdFolder* made = Dir(*a, folder);
    EXPECT_EQ(made->StoredName(), "Renamed");
    EXPECT_EQ(made->GetParentFolder()->Guid(), web);
    EXPECT_EQ(Find(*a, bank)->GetParentFolder(), made);
}

TEST_F(MergeTest, AForgedLogMakesEachFolderAtMostOnce) {
    // Folders that neither copy has and only the other copy's log names, each named inside the
    // next, the last inside the first; Bank is moved into the first. Each is made once, and the
    // chain of parents ends at the root where it would come round again.
    struct TCase {
        const char* Name;
        int Folders;
    };
    const TCase cases[] = {
        {"a folder named as its own parent", 1},
        {"two folders, each named inside the other", 2},
        {"three folders in a ring", 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        std::vector<TGuid> ring;
        for (int k = 0; k < c.Folders; ++k) ring.push_back(NewGuid());
        for (int k = 0; k < c.Folders; ++k) {
            const std::string name = "F" + std::to_string(k);
            AddEntry(*b, caInsert, fcFolderName, ring[static_cast<std::size_t>(k)],
                     ring[static_cast<std::size_t>((k + 1) % c.Folders)], "", name);
        }
        AddEntry(*b, caUpdate, fcMove, bank, ring[0], "Web", "F0");
        std::vector<TPwdItem*> before;
        test::CollectItems(*a, before);

        Merge(*a, *b);
        EXPECT_EQ(Unsettled(*a), "");
        const std::unique_ptr<TPwdBase> readBack = CopyOf(*a);
        for (TPwdBase* db : {a.get(), readBack.get()}) {
            SCOPED_TRACE(db == a.get() ? "merged" : "written and read back");
            EXPECT_EQ(Repeated(*db), std::vector<std::string>{});
            std::vector<TPwdItem*> after;
            test::CollectItems(*db, after);
            // From Bank up: F0, then some of the ring's folders, each once, then the root. Which
            // link of the loop gives way is the settling's to decide; a folder of the ring that
            // nothing stays in is not made.
            std::vector<std::string> logged;
            for (const TGuid& guid : ring) logged.push_back(test::Hex(guid.Bytes, 16));
            std::vector<std::string> up;
            const TPwdFolder* f = Find(*db, bank)->GetParentFolder();
            for (; f != db && f != nullptr && up.size() <= ring.size(); f = f->GetParentFolder())
                up.push_back(test::Hex(f->Guid().Bytes, 16));
            EXPECT_EQ(f, db);
            ASSERT_FALSE(up.empty());
            EXPECT_EQ(up.front(), logged.front());
            for (const std::string& guid : up)
                EXPECT_EQ(std::count(logged.begin(), logged.end(), guid), 1) << guid;
            EXPECT_EQ(after.size(), before.size() + up.size()) << test::DumpChildren(*db, 0);
        }
    }
}

TEST_F(MergeTest, AFolderThisLacksIsMadeOnceWhenTheLogsPutItInsideItsOwnChild) {
    // This copy's own log (forged, or written with logging switched off between) moves Outer,
    // which this copy no longer holds, into Inner, which stands inside Outer in the other copy.
    // Outer sorts before Inner, so it is settled first.
    const TGuid outer{{0x01}};
    const TGuid inner{{0xFE}};
    auto* outerFolder = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false, &outer));
    outerFolder->SetName("Outer");
    outerFolder->Post();
    auto* innerFolder = static_cast<TPwdFolder*>(outerFolder->GetItems().AddItem(itFolder, false, &inner));
    innerFolder->SetName("Inner");
    innerFolder->Post();
    Recopy();
    a->SetChangeLogging(false);
    Find(*a, outer)->Free();
    a->SetChangeLogging(true);
    AddEntry(*a, caUpdate, fcMove, outer, inner, "", "Inner");
    Set(*b, mail, "URL", "u1");

    Merge(*a, *b);
    EXPECT_EQ(Repeated(*a), std::vector<std::string>{});
    EXPECT_EQ(Dir(*a, inner)->GetParentFolder(), Dir(*a, outer));
    EXPECT_EQ(Dir(*a, outer)->GetParentFolder(), a.get());
    EXPECT_EQ(Unsettled(*a), "");
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, FoldersNoCopyHasAreLookedUpInOneReadingOfEachLog) {
    // The other copy moves each of many records into a folder of its own that neither copy has:
    // the even ones into folders its log names (made again), the odd ones into folders no log
    // names (the records stay). What the logs say of those folders is read once per merge, not
    // once per folder.
    constexpr int kRecords = 120;
    std::vector<TGuid> records;
    for (int k = 0; k < kRecords; ++k)
        records.push_back(AddRecord(*Dir(base, web), {{"Title", ("R" + std::to_string(k)).c_str()}})->Guid());
    Recopy();
    std::vector<TGuid> folders;
    for (int k = 0; k < kRecords; ++k) {
        folders.push_back(NewGuid());
        const std::string name = "F" + std::to_string(k);
        if (k % 2 == 0) AddEntry(*b, caInsert, fcFolderName, folders.back(), web, "", name);
        AddEntry(*b, caUpdate, fcMove, records[static_cast<std::size_t>(k)], folders.back(), "Web", name);
    }
    std::int64_t read = 0;
    PwdMergeNameScanHook = [&](int count) { read += count; };
    const TFinally unhook([] { PwdMergeNameScanHook = nullptr; });
    const std::string report = Merge(*a, *b);
    PwdMergeNameScanHook = nullptr;

    EXPECT_GT(read, 0);
    EXPECT_LE(read, a->ChangesLog().Count() + b->ChangesLog().Count());
    for (int k = 0; k < kRecords; ++k) {
        SCOPED_TRACE(k);
        const TPwdFolder* parent = Find(*a, records[static_cast<std::size_t>(k)])->GetParentFolder();
        if (k % 2 == 0) {
            EXPECT_EQ(parent->Guid(), folders[static_cast<std::size_t>(k)]);
            EXPECT_EQ(parent->StoredName(), "F" + std::to_string(k));
            EXPECT_EQ(parent->GetParentFolder(), Dir(*a, web));
        } else {
            EXPECT_EQ(parent, Dir(*a, web));
        }
    }
    EXPECT_NE(report.find("Folders rebuilt from the change log without their access rights:\t60"), std::string::npos)
        << report;
}

// --- field definitions: ids, refused changes, stamps ------------------------------------------

TEST_F(MergeTest, AnArrivingFieldNeverTakesAnIdThisLayoutUses) {
    // Both copies add a field, and both draw the same next id.
    TGuid pinUid{};
    EditFolder(*a, cards, [&](TPwdFolder& f) { pinUid = f.OwnFields()->AddField("PIN", ftText, fstRegular)->Uid(); });
    Set(*a, visa, "PIN", "1111");
    EditFolder(*b, cards, [](TPwdFolder& f) { f.OwnFields()->AddField("CVV", ftText, fstRegular); });
    ASSERT_EQ(Dir(*a, cards)->OwnFields()->FindByName("PIN")->Id(),
              Dir(*b, cards)->OwnFields()->FindByName("CVV")->Id());

    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
    TPwdFieldsList& layout = *Dir(*a, cards)->OwnFields();
    ASSERT_NE(layout.FindByName("CVV"), nullptr);
    EXPECT_EQ(static_cast<int>(Ids(layout).size()), layout.Count());
    EXPECT_TRUE(SameGuid(layout.FindByName("PIN")->Uid(), pinUid));
    EXPECT_TRUE(SameGuid(layout.FindByName("CVV")->Uid(), Dir(*b, cards)->OwnFields()->FindByName("CVV")->Uid()));
    EXPECT_EQ(Get(*a, visa, "PIN"), "1111");
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, RefusedDefinitionChangesAreNotCountedAndTheMergeGoesOn) {
    struct TCase {
        const char* Name;
        std::function<void(MergeTest&)> Make;
    };
    const TCase cases[] = {
        {"delete a system field",
         [](MergeTest& t) {
             const TGuid uid = Dir(*t.b, t.cards)->OwnFields()->FindBySubType(fstCreated)->Uid();
             t.AddEntry(*t.b, caUpdate, fcFieldDefinition, t.cards, t.base.Guid(), "Created", "", uid);
         }},
        {"convert a system field",
         [](MergeTest& t) {
             // The target found by the old name is "Created", the source by the new one is the text
             // field "Title".
             t.AddEntry(*t.b, caUpdate, fcFieldDefinition, t.cards, t.base.Guid(), "Created", "Title");
         }},
        {"a definition Other lacks",
         [](MergeTest& t) {
             t.AddEntry(*t.b, caUpdate, fcFieldDefinition, t.cards, t.base.Guid(), "Ghost", "Ghost", NewGuid());
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Recopy();
        c.Make(*this);
        Set(*b, mail, "URL", "after");
        EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
        TPwdFieldsList& layout = *Dir(*a, cards)->OwnFields();
        ASSERT_NE(layout.FindBySubType(fstCreated), nullptr);
        EXPECT_EQ(layout.FindBySubType(fstCreated)->FieldType(), ftDateTime);
        EXPECT_EQ(layout.Count(), 10);
        EXPECT_EQ(Get(*a, mail, "URL"), "after");
        EXPECT_EQ(Unsettled(*a), "");
        EXPECT_FALSE(a->Merging());
        EXPECT_TRUE(a->ChangeLogging());
    }
}

TEST_F(MergeTest, StampsComeFromOtherOnlyWhereItsLayoutHasThem) {
    // A folder whose layout has no stamp fields.
    Tick();
    TPwdFolder* plain = AddFolder(base, "Plain");
    plain->Edit();
    plain->ResetFields(0);
    plain->OwnFields()->SetSectionName(0, "Main");
    plain->OwnFields()->SetSectionName(1, "Extra");
    plain->OwnFields()->AddField("Title", ftText, fstRegular);
    plain->Post();
    const TGuid plainGuid = plain->Guid();
    const TGuid note = AddRecord(*plain, {{"Title", "n"}})->Guid();
    Recopy();

    // Other's layout lacks them too: This's layout stays as it is.
    const std::string layoutBefore = test::DumpLayout(*Dir(*a, plainGuid)->OwnFields());
    Set(*b, note, "Title", "n2");
    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
    EXPECT_EQ(test::DumpLayout(*Dir(*a, plainGuid)->OwnFields()), layoutBefore);
    EXPECT_EQ(Get(*a, note, "Title"), "n2");

    // Other's layout has them (added without a log entry): This's layout gets them first.
    Recopy();
    Tick();
    b->SetChangeLogging(false);
    TPwdFieldsList& other = *Dir(*b, plainGuid)->OwnFields();
    other.AddField("Modified", ftDateTime, fstModified);
    other.AddField("Modified by", ftText, fstModifiedBy);
    b->SetChangeLogging(true);
    Set(*b, note, {{"Title", "n3"}, {"Modified", "2025-01-02 03:04:05"}});
    const std::string stamp = Get(*b, note, "Modified");
    ASSERT_NE(stamp, "");

    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
    TPwdFieldsList& layout = *Dir(*a, plainGuid)->OwnFields();
    TPwdField* modified = layout.FindBySubType(fstModified);
    ASSERT_NE(modified, nullptr);
    EXPECT_EQ(modified->Name(), "Modified");
    EXPECT_EQ(modified->FieldType(), ftDateTime);
    EXPECT_EQ(modified->Description(), SystemFieldDescription(fstModified));
    EXPECT_EQ(modified->GetSection(), 1);
    TPwdField* by = layout.FindBySubType(fstModifiedBy);
    ASSERT_NE(by, nullptr);
    EXPECT_EQ(by->Name(), "Modified by");
    EXPECT_EQ(by->FieldType(), ftText);
    EXPECT_EQ(by->Description(), SystemFieldDescription(fstModifiedBy));
    EXPECT_EQ(by->GetSection(), 1);
    EXPECT_EQ(static_cast<int>(Ids(layout).size()), layout.Count());
    EXPECT_EQ(Get(*a, note, "Title"), "n3");
    EXPECT_EQ(Get(*a, note, "Modified"), stamp);
    ExpectSavesTheSame(*a);
}

// --- a layout of its own for a folder that had none ---------------------------------------------

TEST_F(MergeTest, CopyLayoutFromKeepsSystemFieldsAndFieldsHoldingValues) {
    TPwdBase& db = *a;
    TPwdFieldsList& root = *db.OwnFields();
    Tick();
    db.Edit();
    const std::int32_t noteId = root.AddField("Note", ftText, fstRegular)->Id();
    root.AddField("Spare", ftText, fstRegular);
    root.AddField("Code", ftText, fstRegular);
    db.Post();
    Tick();
    TPwdFolder* target = AddFolder(db, "Target");
    const TGuid held = AddRecord(*target, {{"Title", "t"}, {"Note", "n1"}})->Guid();
    TPwdFolder* source = AddFolder(db, "Source");
    source->Edit();
    source->ResetFields(0);
    TPwdFieldsList& from = *source->OwnFields();
    from.SetSectionName(0, "Main");
    const TGuid titleUid = from.AddField("Title", ftText, fstRegular, 0)->Uid();
    const TGuid code1 = from.AddField("Code", ftText, fstRegular, 50)->Uid();
    const TGuid code2 = from.AddField("Code", ftInteger, fstRegular, 51)->Uid();
    const TGuid pinUid = from.AddField("PIN", ftText, fstRegular, noteId)->Uid();
    source->Post();

    db.CopyLayoutFrom(*target, *source);
    ASSERT_TRUE(target->HasOwnFields());
    TPwdFieldsList& layout = *target->OwnFields();
    std::vector<std::string> names;
    for (int i = 0; i < layout.Count(); ++i) names.push_back(layout.GetField(i)->Name());
    SCOPED_TRACE(::testing::PrintToString(names));
    EXPECT_EQ(layout.Count(), 9);
    const std::set<std::int32_t> ids = Ids(layout);
    EXPECT_EQ(static_cast<int>(ids.size()), layout.Count());
    EXPECT_LE(-1, *ids.begin());  // no field is left marked

    // Source's fields, with Source's ids and Uids; the two "Code" fields claim two fields.
    EXPECT_EQ(layout.FindByName("Title")->Id(), 0);
    EXPECT_TRUE(SameGuid(layout.FindByName("Title")->Uid(), titleUid));
    ASSERT_NE(layout.FindByUid(code1), nullptr);
    ASSERT_NE(layout.FindByUid(code2), nullptr);
    EXPECT_NE(layout.FindByUid(code1), layout.FindByUid(code2));
    EXPECT_EQ(layout.FindByUid(code1)->Id(), 50);
    EXPECT_EQ(layout.FindByUid(code2)->Id(), 51);
    EXPECT_EQ(layout.FindByUid(code2)->FieldType(), ftInteger);
    ASSERT_NE(layout.FindByUid(pinUid), nullptr);
    EXPECT_EQ(layout.FindByUid(pinUid)->Id(), noteId);

    // Kept: the system fields, and Note, which holds a value (under a new id, PIN has its old one).
    for (int subType : {fstCreated, fstModified, fstExpire, fstModifiedBy})
        EXPECT_NE(layout.FindBySubType(subType), nullptr) << subType;
    ASSERT_NE(layout.FindByName("Note"), nullptr);
    EXPECT_NE(layout.FindByName("Note")->Id(), noteId);
    EXPECT_EQ(Get(db, held, "Note"), "n1");
    EXPECT_EQ(Get(db, held, "Title"), "t");
    // Dropped: copies nobody uses.
    for (const char* name : {"User name", "Account", "URL", "Password", "Description", "Spare"})
        EXPECT_EQ(layout.FindByName(name), nullptr) << name;
    ExpectSavesTheSame(db);
}

TEST_F(MergeTest, AFolderGivenItsOwnLayoutInOtherKeepsThisCopysValues) {
    Tick();
    base.Edit();
    base.OwnFields()->AddField("Note", ftText, fstRegular);
    base.Post();
    Set(base, mail, "Note", "n1");
    Recopy();
    // Other gives Web a layout of its own: a section and a title, no stamp fields, no Note.
    EditFolder(*b, web, [](TPwdFolder& f) {
        f.ResetFields(0);
        f.OwnFields()->SetSectionName(0, "Main");
        f.OwnFields()->AddField("Title", ftText, fstRegular);
    });

    EXPECT_EQ(Merge(*a, *b), "Items updated:\t1");
    TPwdFolder* folder = Dir(*a, web);
    ASSERT_TRUE(folder->HasOwnFields());
    TPwdFieldsList& layout = *folder->OwnFields();
    for (int subType : {fstCreated, fstModified, fstExpire, fstModifiedBy})
        EXPECT_NE(layout.FindBySubType(subType), nullptr) << subType;
    EXPECT_EQ(static_cast<int>(Ids(layout).size()), layout.Count());
    EXPECT_TRUE(SameGuid(layout.FindByName("Title")->Uid(), Dir(*b, web)->OwnFields()->FindByName("Title")->Uid()));
    EXPECT_EQ(Get(*a, mail, "Note"), "n1");
    EXPECT_EQ(Get(*a, mail, "User name"), "joe");
    EXPECT_EQ(Get(*a, mail, "URL"), "u0");
    EXPECT_EQ(Get(*a, bank, "URL"), "b0");
    EXPECT_EQ(layout.FindByName("Account"), nullptr);
    EXPECT_EQ(layout.FindByName("Description"), nullptr);
    EXPECT_EQ(Unsettled(*a), "");
    ExpectSavesTheSame(*a);
}

// --- records brought back into a large folder ------------------------------------------------

TEST_F(MergeTest, RecordsBroughtBackStandWhereOtherHasThemWhateverTheOrderTheyArriveIn) {
    // This deleted five records of a folder and added one at its end; Other changed four of them
    // later, not in the folder's order. Each comes back right after the nearest record before it
    // in Other's folder that stands here too (R8 in place of R7, which stays deleted; R3 for R4,
    // itself brought back), or first, and before the record that only This has.
    TPwdFolder* folder = AddFolder(base, "List");
    const TGuid list = folder->Guid();
    std::vector<TGuid> r;
    for (int k = 0; k < 10; ++k)
        r.push_back(AddRecord(*folder, {{"Title", ("R" + std::to_string(k)).c_str()}})->Guid());
    Recopy();
    for (int k : {0, 3, 4, 7, 9}) Delete(*a, r[static_cast<std::size_t>(k)]);
    Insert(*a, list, {{"Title", "X"}});
    for (int k : {9, 3, 0, 4}) Set(*b, r[static_cast<std::size_t>(k)], "URL", "later");

    const auto titles = [&](TPwdBase& db) {
        std::string out;
        for (TPwdItem* item : Dir(db, list)->GetItems()) out += Get(db, item->Guid(), "Title") + " ";
        return out;
    };
    const std::unique_ptr<TPwdBase> otherWay = MergeBothWays();
    EXPECT_EQ(titles(*a), "R0 R1 R2 R3 R4 R5 R6 R8 R9 X ");
    EXPECT_EQ(titles(*otherWay), titles(*a));
    EXPECT_EQ(Unsettled(*a), "");
    ExpectSavesTheSame(*a);
}

TEST_F(MergeTest, RecordsBroughtBackIntoALargeFolderTakeMemoryInProportionToTheirNumber) {
    if (!AllocatedBytes::Available()) GTEST_SKIP() << "the allocator offers no hooks in this build";
    // This deleted every tenth record of a folder and Other changed them later, 70 records apart
    // in turn: they come back, each among its siblings. A folder four times as large with four
    // times as many records brought back may cost about four times the memory traffic, not
    // sixteen times (a set of the folder's records for each record brought back).
    const auto cost = [&](int records) {
        TPwdFolder* folder = AddFolder(base, "Large " + std::to_string(records));
        std::vector<TGuid> guids;
        for (int k = 0; k < records; ++k) guids.push_back(AddRecord(*folder, {{"Title", "R"}})->Guid());
        Recopy();
        const std::size_t count = guids.size() / 10;
        for (std::size_t k = 0; k < count; ++k) Delete(*a, guids[k * 10]);
        for (std::size_t k = 0; k < count; ++k) Set(*b, guids[(k * 7 % count) * 10], "URL", "later");
        AllocatedBytes watch;
        Merge(*a, *b);
        const std::size_t total = watch.Total();
        EXPECT_EQ(Shape(*Dir(*a, folder->Guid())), Shape(*Dir(*b, folder->Guid())));
        return total;
    };
    const std::size_t few = cost(300);
    const std::size_t many = cost(1200);
    EXPECT_LT(many, few * 8) << few << " bytes for 30 records brought back, " << many << " for 120";
}

}  // namespace
}  // namespace qv
