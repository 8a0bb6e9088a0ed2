// Three copies of one database merging in any order must end with one tree. The copies change
// at random (values, inserts, moves, deletes of records and of folders with their subtrees,
// nested folders, renames; two folders have layouts of their own) at interleaved times, and sync
// through a remote copy as cloud synchronisation does: the master merges the remote copy into
// itself and uploads the result, the others merge themselves into the remote copy and take it.
// Once every copy has synced in turn until nothing changes, the three trees and the remote's
// must be the same; settled from the same state in another random order, they must hold the same
// items, each in the same folder, with the same name and rights. Each order on its own must also
// keep every edit that a model of the users' changes says stays (TEditModel), and no GUID may
// stand twice.
//
// QV_MERGE3_SEED (first seed) and QV_MERGE3_SEEDS (how many) run other seeds by hand;
// QV_MERGE3_MIX=folders runs them with changes that move, make and delete folders far more often.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdResources.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MergeSupport.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

constexpr double kSecond = 1.0 / 86400;
const char kPassword[] = "three";

std::string Tree(TPwdBase& db) { return test::DumpChildren(db, 0); }

/// Merges whose report says that folders were made again from the change log without the
/// rights they had (their deletes did not record them).
int g_rebuiltReports = 0;

/// Each item of a copy by GUID: whether it has rights of its own.
std::map<std::string, bool> OwnRights(TPwdBase& db) {
    std::vector<TPwdItem*> items;
    test::CollectItems(db, items);
    std::map<std::string, bool> out;
    for (TPwdItem* item : items) out[test::Hex(item->Guid().Bytes, 16)] = item->Permissions() != nullptr;
    return out;
}

/// An item's own rights entries as text: user, allowed and denied letters; "inherits" for none.
std::string RightsOf(const TPwdItem& item) {
    const TPwdPermissionsList* own = item.Permissions();
    if (own == nullptr) return "inherits";
    std::string out;
    for (int k = 0; k < own->Count(); ++k)
        out += test::Hex(own->GetEntry(k).UserGuid.Bytes, 16) + " " + own->GetEntry(k).Allowed + "/" +
               own->GetEntry(k).Denied + "\n";
    return out;
}

/// Items a merge left without rights of their own although every copy in it that held them had
/// such rights: one line each.
std::string g_rightsLost;

/// A merge as a sync makes it: the receiver takes in the giver, the giver then holds what the
/// receiver saved.
void SyncPair(std::unique_ptr<TPwdBase>& receiver, std::unique_ptr<TPwdBase>& giver) {
    std::map<std::string, bool> held = OwnRights(*receiver);
    for (const auto& [id, own] : OwnRights(*giver)) held.emplace(id, true).first->second &= own;
    std::string report;
    receiver->Synchronize(report, *giver, true);
    const std::string rebuilt(res::pwdbase::sSyncRebuilt);
    if (report.find(rebuilt.substr(0, rebuilt.find(" %d"))) != std::string::npos) ++g_rebuiltReports;
    for (const auto& [id, own] : OwnRights(*receiver)) {
        const auto before = held.find(id);
        if (!own && before != held.end() && before->second) g_rightsLost += id + "\n";
    }
    receiver = test::CopyOf(*receiver);
    giver = test::CopyOf(*receiver);
}

/// The master installation syncs by merging the remote copy into itself; any other merges
/// itself into the remote copy.
void SyncWithRemote(std::unique_ptr<TPwdBase>& copy, bool master, std::unique_ptr<TPwdBase>& remote) {
    if (master)
        SyncPair(copy, remote);
    else
        SyncPair(remote, copy);
}

/// Three copies and the remote one, under a fake clock, for the cases below.
template <typename TParam>
class ThreeCopiesTest : public ::testing::TestWithParam<TParam> {
protected:
    ThreeCopiesTest() { RegisterStandardCiphers(); }

    /// A new database, ready to take items and be copied.
    static void Prepare(TPwdBase& base) {
        base.SetPassword(kPassword);
        base.SetCipherList(std::string(1, '\x09'));
    }

    /// The copies sync with the remote copy in the order the letters give ("CAB": C, A, B),
    /// three times over.
    static void SyncRounds(std::unique_ptr<TPwdBase> (&copy)[3], std::unique_ptr<TPwdBase>& remote,
                           std::string_view order) {
        for (int round = 0; round < 3; ++round)
            for (char letter : order) SyncWithRemote(copy[letter - 'A'], letter == 'A', remote);
    }

    /// A (the master), B and C, and the remote copy, each a copy of base as synced last.
    void Share(TPwdBase& base) {
        m_remote = test::CopyOf(base);
        for (auto& db : m_copy) db = test::CopyOf(base);
    }
    /// The folder id names in db.
    static TPwdFolder* FolderIn(TPwdBase& db, const TGuid& id) {
        return static_cast<TPwdFolder*>(db.FindFolder(id, true));
    }
    /// A second after the previous change.
    void Later() { m_fake.clock.now += kSecond; }

    test::ScopedFakeClock m_fake;
    std::unique_ptr<TPwdBase> m_copy[3];
    std::unique_ptr<TPwdBase> m_remote;
};

/// Record X in Work (or in Work/Sub) on A (the master), B and C, all synced; B deletes Work,
/// later A changes X, later still C deletes X; they sync in an order where the master meets B's
/// delete before C's.
class MergeThreeCopiesCaseTest : public ThreeCopiesTest<bool> {};

TEST_P(MergeThreeCopiesCaseTest, AFolderHeldOnlyByAnItemALaterDeleteRemovesGoesEverywhere) {
    TPwdBase base;
    Prepare(base);
    TPwdFolder* work = test::AddFolder(base, "Work");
    TPwdFolder* home = GetParam() ? test::AddFolder(*work, "Sub") : work;
    const TGuid x = test::AddRecord(*home, {{"Title", "X"}, {"Password", "p0"}})->Guid();
    test::AddRecord(base, {{"Title", "Kept"}});
    std::unique_ptr<TPwdBase> remote = test::CopyOf(base);
    std::unique_ptr<TPwdBase> copy[3] = {test::CopyOf(base), test::CopyOf(base), test::CopyOf(base)};

    m_fake.clock.now += kSecond;
    for (TPwdItem* item : copy[1]->GetItems())
        if (item->IsFolder()) {
            item->Free();
            break;
        }
    m_fake.clock.now += kSecond;
    auto* record = static_cast<TPwdPassword*>(copy[0]->FindFolder(x, true));
    record->Edit();
    record->GetFields()->FindByName("Password")->SetText("p1");
    record->Post();
    m_fake.clock.now += kSecond;
    copy[2]->FindFolder(x, true)->Free();

    for (int c : {0, 2, 1, 2, 1, 2, 0, 0, 1, 2}) SyncWithRemote(copy[c], c == 0, remote);

    const std::string tree = Tree(*remote);
    EXPECT_EQ(tree.find("[Work]"), std::string::npos) << tree;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Tree(*copy[c]), tree) << "copy " << "ABC"[c];
    // A further round changes nothing.
    for (int c = 0; c < 3; ++c) SyncWithRemote(copy[c], c == 0, remote);
    EXPECT_EQ(Tree(*remote), tree);
}

INSTANTIATE_TEST_SUITE_P(Folders, MergeThreeCopiesCaseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Nested" : "Flat"; });

/// Record X (Title x0, Password p0) in Work on A (the master), B and C, all synced. C edits X's
/// Title to c1 and then deletes X, or Work with X; later B, which has synced neither, changes X.
/// B's change brings X back, and with it C's title: that edit is the latest of the field, whatever
/// came after it to the record.
struct TBroughtBackCase {
    const char* Name;
    bool DeleteFolder;  // C deletes Work rather than X
    bool Move;          // B moves X to the root rather than change its password
};

const TBroughtBackCase kBroughtBackCases[] = {
    {"RecordDeletedThenEdited", false, false},
    {"RecordDeletedThenMoved", false, true},
    {"FolderDeletedThenEdited", true, false},
    {"FolderDeletedThenMoved", true, true},
};

void PrintTo(const TBroughtBackCase& kase, std::ostream* out) {
    *out << kase.Name;
}

class MergeThreeCopiesBroughtBackTest : public ThreeCopiesTest<std::tuple<TBroughtBackCase, const char*>> {
protected:
    static std::string Value(TPwdBase& db, const TGuid& id, const char* field) {
        TPwdItem* item = db.FindFolder(id, true);
        if (item == nullptr || item->IsFolder()) return "(no record)";
        return std::string(static_cast<TPwdPassword*>(item)->GetFields()->FindByName(field)->GetText().View());
    }
};

/// Folders F { F1 } and G { G1 } on A (the master), B and C, all synced. B moves F into G1;
/// a second later C moves G into F1. Whichever of the two reaches the remote copy first, the
/// later move stands and F stays where it was.
class MergeThreeCopiesCrossedMovesTest : public ThreeCopiesTest<const char*> {};

TEST_P(MergeThreeCopiesBroughtBackTest, ARecordBroughtBackKeepsTheEditsMadeBeforeItsDelete) {
    const auto& [kase, order] = GetParam();
    TPwdBase base;
    Prepare(base);
    TPwdFolder* work = test::AddFolder(base, "Work");
    const TGuid x = test::AddRecord(*work, {{"Title", "x0"}, {"Password", "p0"}})->Guid();
    const TGuid workId = work->Guid();
    test::AddRecord(base, {{"Title", "Kept"}});
    std::unique_ptr<TPwdBase> remote = test::CopyOf(base);
    std::unique_ptr<TPwdBase> copy[3] = {test::CopyOf(base), test::CopyOf(base), test::CopyOf(base)};

    m_fake.clock.now += kSecond;
    auto* record = static_cast<TPwdPassword*>(copy[2]->FindFolder(x, true));
    record->Edit();
    record->GetFields()->FindByName("Title")->SetText("c1");
    record->Post();
    m_fake.clock.now += kSecond;
    copy[2]->FindFolder(kase.DeleteFolder ? workId : x, true)->Free();
    m_fake.clock.now += kSecond;
    record = static_cast<TPwdPassword*>(copy[1]->FindFolder(x, true));
    if (kase.Move) {
        record->MoveTo(copy[1].get());
    } else {
        record->Edit();
        record->GetFields()->FindByName("Password")->SetText("b1");
        record->Post();
    }

    SyncRounds(copy, remote, order);

    const std::string tree = Tree(*remote);
    TPwdItem* kept = remote->FindFolder(x, true);
    ASSERT_NE(kept, nullptr) << tree;
    EXPECT_EQ(kept->GetParentFolder()->Guid(), kase.Move ? remote->Guid() : workId);
    for (TPwdBase* db : {copy[0].get(), copy[1].get(), copy[2].get(), remote.get()}) {
        EXPECT_EQ(Value(*db, x, "Title"), "c1") << tree;
        EXPECT_EQ(Value(*db, x, "Password"), kase.Move ? "p0" : "b1");
        EXPECT_EQ(Tree(*db), tree);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, MergeThreeCopiesBroughtBackTest,
                         ::testing::Combine(::testing::ValuesIn(kBroughtBackCases),
                                            ::testing::Values("CAB", "CBA", "BCA")),
                         [](const auto& param) {
                             return std::string(std::get<0>(param.param).Name) + "_" + std::get<1>(param.param);
                         });

/// Record X (Title x0) in Work on A (the master), B and C, all synced. B edits X's Title to b1;
/// later A deletes X; later still C moves X to the root, which brings it back. A's delete is no
/// edit of X's fields: B's title, the latest, stands on X in every order of syncs (before, a copy
/// that held A's delete and had X back already took the delete for a later edit of the Title and
/// left B's title out).
class MergeThreeCopiesDeleteIsNoEditTest : public ThreeCopiesTest<const char*> {};

TEST_P(MergeThreeCopiesDeleteIsNoEditTest, AnEditBeforeAnotherCopysDeleteStandsOnTheRecordBroughtBack) {
    TPwdBase base;
    Prepare(base);
    TPwdFolder* work = test::AddFolder(base, "Work");
    const TGuid x = test::AddRecord(*work, {{"Title", "x0"}, {"Password", "p0"}})->Guid();
    std::unique_ptr<TPwdBase> remote = test::CopyOf(base);
    std::unique_ptr<TPwdBase> copy[3] = {test::CopyOf(base), test::CopyOf(base), test::CopyOf(base)};

    m_fake.clock.now += kSecond;
    auto* record = static_cast<TPwdPassword*>(copy[1]->FindFolder(x, true));
    record->Edit();
    record->GetFields()->FindByName("Title")->SetText("b1");
    record->Post();
    m_fake.clock.now += kSecond;
    copy[0]->FindFolder(x, true)->Free();
    m_fake.clock.now += kSecond;
    copy[2]->FindFolder(x, true)->MoveTo(copy[2].get());

    SyncRounds(copy, remote, GetParam());

    const std::string tree = Tree(*remote);
    for (TPwdBase* db : {copy[0].get(), copy[1].get(), copy[2].get(), remote.get()}) {
        TPwdItem* kept = db->FindFolder(x, true);
        ASSERT_NE(kept, nullptr) << tree;
        EXPECT_EQ(kept->GetParentFolder(), db);
        EXPECT_EQ(std::string(static_cast<TPwdPassword*>(kept)->GetFields()->FindByName("Title")->GetText().View()), "b1")
            << tree;
        EXPECT_EQ(Tree(*db), tree);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, MergeThreeCopiesDeleteIsNoEditTest,
                         ::testing::Values("ABC", "ACB", "BAC", "BCA", "CAB", "CBA"));

TEST_P(MergeThreeCopiesCrossedMovesTest, TheLaterMoveStandsWhateverTheOrderOfSyncs) {
    TPwdBase base;
    Prepare(base);
    TPwdFolder* f = test::AddFolder(base, "F");
    const TGuid fGuid = f->Guid();
    const TGuid f1 = test::AddFolder(*f, "F1")->Guid();
    TPwdFolder* g = test::AddFolder(base, "G");
    const TGuid gGuid = g->Guid();
    const TGuid g1 = test::AddFolder(*g, "G1")->Guid();
    test::AddRecord(*f, {{"Title", "InF"}});
    test::AddRecord(*g, {{"Title", "InG"}});
    std::unique_ptr<TPwdBase> remote = test::CopyOf(base);
    std::unique_ptr<TPwdBase> copy[3] = {test::CopyOf(base), test::CopyOf(base), test::CopyOf(base)};
    const auto folder = [](TPwdBase& db, const TGuid& id) { return static_cast<TPwdFolder*>(db.FindFolder(id, true)); };

    m_fake.clock.now += kSecond;
    folder(*copy[1], fGuid)->MoveTo(folder(*copy[1], g1));
    m_fake.clock.now += kSecond;
    folder(*copy[2], gGuid)->MoveTo(folder(*copy[2], f1));

    for (const char* letter = GetParam(); *letter != 0; ++letter) {
        const int c = *letter - 'A';
        SyncWithRemote(copy[c], c == 0, remote);
    }
    for (int round = 0; round < 2; ++round)
        for (int c = 0; c < 3; ++c) SyncWithRemote(copy[c], c == 0, remote);

    const std::string tree = Tree(*remote);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Tree(*copy[c]), tree) << "copy " << std::string(1, "ABC"[c]);
    EXPECT_EQ(folder(*remote, fGuid)->GetParentFolder(), remote.get()) << tree;
    EXPECT_EQ(folder(*remote, gGuid)->GetParentFolder()->Guid(), f1) << tree;
}

INSTANTIATE_TEST_SUITE_P(Orders, MergeThreeCopiesCrossedMovesTest, ::testing::Values("BC", "CB", "BAC", "CAB"));

/// Folder P at the root and folder Q (rights of its own) holding folder S, on A (the master), B
/// and C, all synced. B puts record R into S. C moves P into Q, S to the root, then deletes Q with
/// P. A, which has seen none of that, moves S into P, then deletes P with S. R was never deleted:
/// S stays for it, P for S (S's latest place) and Q for P (P's latest place), in every order of
/// syncs, and Q keeps its rights.
class MergeThreeCopiesFolderChainTest : public ThreeCopiesTest<const char*> {};

TEST_P(MergeThreeCopiesFolderChainTest, EveryFolderAboveAnItemThatStaysStaysAtItsLatestPlace) {
    TPwdBase base;
    Prepare(base);
    const TGuid p = test::AddFolder(base, "P")->Guid();
    TPwdFolder* qFolder = test::AddFolder(base, "Q");
    const TGuid q = qFolder->Guid();
    const TGuid s = test::AddFolder(*qFolder, "S")->Guid();
    const TGuid user{{0x55, 0x53, 0x45, 0x52}};
    qFolder->SetInheritsPermissions(false);
    qFolder->Permissions()->Add(user, "IUDV", "");
    const std::string rights = RightsOf(*qFolder);
    test::AddRecord(base, {{"Title", "Kept"}});
    Share(base);

    Later();
    const TGuid r = test::AddRecord(*FolderIn(*m_copy[1], s), {{"Title", "R"}})->Guid();
    Later();
    FolderIn(*m_copy[2], p)->MoveTo(FolderIn(*m_copy[2], q));
    Later();
    FolderIn(*m_copy[2], s)->MoveTo(m_copy[2].get());
    Later();
    FolderIn(*m_copy[2], q)->Free();
    Later();
    FolderIn(*m_copy[0], s)->MoveTo(FolderIn(*m_copy[0], p));
    Later();
    FolderIn(*m_copy[0], p)->Free();

    SyncRounds(m_copy, m_remote, GetParam());

    const std::string tree = Tree(*m_remote);
    for (TPwdBase* db : {m_copy[0].get(), m_copy[1].get(), m_copy[2].get(), m_remote.get()}) {
        EXPECT_EQ(Tree(*db), tree);
        TPwdItem* record = db->FindFolder(r, true);
        ASSERT_NE(record, nullptr) << tree;
        ASSERT_EQ(record->GetParentFolder()->Guid(), s) << tree;
        TPwdFolder* sFolder = record->GetParentFolder();
        ASSERT_EQ(sFolder->GetParentFolder()->Guid(), p) << tree;
        TPwdFolder* pFolder = sFolder->GetParentFolder();
        ASSERT_EQ(pFolder->GetParentFolder()->Guid(), q) << tree;
        TPwdFolder* kept = pFolder->GetParentFolder();
        EXPECT_EQ(kept->GetParentFolder(), db) << tree;
        EXPECT_EQ(RightsOf(*kept), rights) << tree;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, MergeThreeCopiesFolderChainTest,
                         ::testing::Values("ABC", "ACB", "BAC", "BCA", "CAB", "CBA"));

/// Work (rights of its own) and F at the root on A (the master), B and C, all synced. A moves F
/// into Work, then deletes Work with F; C deletes Work; B, which has seen neither, puts R into F,
/// then deletes Work (F is not in it there). R stays, so F stays at its latest place, in Work,
/// which no copy holds any more in some orders of syncs: made again from the change log, it takes
/// the rights its latest delete recorded, and every order ends alike.
class MergeThreeCopiesRebuiltRightsTest : public ThreeCopiesTest<const char*> {};

TEST_P(MergeThreeCopiesRebuiltRightsTest, AFolderMadeAgainFromTheLogKeepsItsRights) {
    TPwdBase base;
    Prepare(base);
    TPwdFolder* workFolder = test::AddFolder(base, "Work");
    const TGuid work = workFolder->Guid();
    const TGuid f = test::AddFolder(base, "F")->Guid();
    const TGuid user{{0x55, 0x53, 0x45, 0x52}};
    workFolder->SetInheritsPermissions(false);
    workFolder->Permissions()->Add(user, "IUDV", "M");
    const std::string rights = RightsOf(*workFolder);
    ASSERT_NE(rights.find("IUDV/M"), std::string::npos);
    test::AddRecord(base, {{"Title", "Kept"}});
    Share(base);

    Later();
    FolderIn(*m_copy[0], f)->MoveTo(FolderIn(*m_copy[0], work));
    Later();
    FolderIn(*m_copy[0], work)->Free();
    Later();
    FolderIn(*m_copy[2], work)->Free();
    Later();
    const TGuid r = test::AddRecord(*FolderIn(*m_copy[1], f), {{"Title", "R"}})->Guid();
    Later();
    FolderIn(*m_copy[1], work)->Free();

    g_rebuiltReports = 0;
    SyncRounds(m_copy, m_remote, GetParam());

    const std::string tree = Tree(*m_remote);
    EXPECT_EQ(g_rebuiltReports, 0) << "a folder came back without the rights its delete recorded";
    for (TPwdBase* db : {m_copy[0].get(), m_copy[1].get(), m_copy[2].get(), m_remote.get()}) {
        EXPECT_EQ(Tree(*db), tree);
        TPwdItem* record = db->FindFolder(r, true);
        ASSERT_NE(record, nullptr) << tree;
        ASSERT_EQ(record->GetParentFolder()->Guid(), f) << tree;
        TPwdFolder* kept = record->GetParentFolder()->GetParentFolder();
        ASSERT_EQ(kept->Guid(), work) << tree;
        EXPECT_EQ(kept->GetParentFolder(), db);
        EXPECT_EQ(RightsOf(*kept), rights) << tree;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, MergeThreeCopiesRebuiltRightsTest,
                         ::testing::Values("ABC", "ACB", "BAC", "BCA", "CAB", "CBA"));

/// A few fixed seeds, among them some that lost a delete, an edit, a folder or rights, kept a
/// folder, or put an item in another folder in one order of merges only; QV_MERGE3_SEED and
/// QV_MERGE3_SEEDS ask for a run of seeds instead.
std::vector<std::uint32_t> Seeds() {
    const char* first = std::getenv("QV_MERGE3_SEED");
    const char* count = std::getenv("QV_MERGE3_SEEDS");
    if (first == nullptr && count == nullptr)
        return {1,    2,    11,   20,   34,   36,   65,   81,    125,   164,   546,   809,   1135,
                1506, 1923, 1971, 2439, 5012, 5015, 5075, 90017, 90029, 90273, 90417, 121069};
    const std::uint32_t start = first != nullptr ? static_cast<std::uint32_t>(std::strtoul(first, nullptr, 10)) : 1;
    const std::uint32_t n = count != nullptr ? static_cast<std::uint32_t>(std::strtoul(count, nullptr, 10)) : 1;
    std::vector<std::uint32_t> seeds;
    for (std::uint32_t k = 0; k < n; ++k) seeds.push_back(start + k);
    return seeds;
}

/// QV_MERGE3_MIX=folders: the changes move, make and delete folders far more often.
bool FolderMixAsked() {
    const char* mix = std::getenv("QV_MERGE3_MIX");
    return mix != nullptr && std::string(mix) == "folders";
}

/// Seeds of the folder-heavy mix run in CI; a run of seeds asked by hand takes its mix from
/// QV_MERGE3_MIX instead.
std::vector<std::uint32_t> FolderMixSeeds() {
    if (std::getenv("QV_MERGE3_SEED") != nullptr || std::getenv("QV_MERGE3_SEEDS") != nullptr) return {};
    return {1, 2, 3, 18, 19, 41, 44, 47, 63, 1691};
}

std::string Id(const TGuid& guid) {
    return test::Hex(guid.Bytes, 16);
}

/// What the users of the three copies did, step by step: the oracle the settled copies answer to,
/// kept apart from the merge. The clock moves one second per step and a step changes one copy
/// once, so what is recorded last of anything is also its latest by time.
///
/// By the merge's rules a later delete removes an item, unless a change of the item after that
/// delete (an insert, a value, a name, a move, for a folder also an insert or a move into it)
/// brings it back; a delete of a folder deletes what it held then, each item at that time. From
/// that the model knows for certain:
/// - an item whose latest change came after its latest delete stays; missing, it was lost;
/// - a record that stays holds each field's latest value by time, and stands in the folder of its
///   latest insert or move (that folder is kept for it, deleted or not); a folder that stays holds
///   its latest name;
/// - a record whose latest delete came after its latest change goes.
/// Left out, as the rules do not decide them from the model alone: whether a folder whose latest
/// change is a delete goes (it stays while something below it stays), where a folder stands (two
/// copies can move two folders into each other, and a folder made again from the log stands where
/// the log last put it), and rights, which the log does not carry. For these the two orders of
/// settling are compared.
class TEditModel {
public:
    /// The database itself: the folder the top items stand in, which no change removes.
    void Root(TPwdBase& db) {
        TItem& entry = m_items[Id(db.Guid())];
        entry.folder = true;
        entry.root = true;
        entry.fields["name"] = {0, '-', "(root)"};
    }

    void Inserted(TPwdItem& item, int step, char copy) {
        TItem& entry = m_items[Id(item.Guid())];
        entry.folder = item.IsFolder();
        if (entry.folder) {
            entry.fields["name"] = {step, copy, static_cast<TPwdFolder&>(item).StoredName()};
        } else if (TPwdFieldsList* fields = static_cast<TPwdPassword&>(item).GetFields()) {
            for (int i = 0; i < fields->Count(); ++i) {
                TPwdField* field = fields->GetField(i);
                const SecureString text = ReadUnrestricted(*field);
                if (!field->IsSystem() && !text.empty())
                    entry.fields[field->Name()] = {step, copy, std::string(text.View())};
            }
        }
        Placed(entry, item.Guid(), *item.GetParentFolder(), step, copy, "inserted");
    }

    void Wrote(TPwdPassword& record, const std::string& field, const std::string& value, int step, char copy) {
        TItem& entry = m_items[Id(record.Guid())];
        entry.fields[field] = {step, copy, value};
        entry.live = step;
        entry.liveOn = copy;
        entry.Note(step, copy, field + " := \"" + value + "\"");
    }

    void Renamed(TPwdFolder& folder, int step, char copy) {
        TItem& entry = m_items[Id(folder.Guid())];
        entry.fields["name"] = {step, copy, folder.StoredName()};
        entry.live = step;
        entry.liveOn = copy;
        entry.Note(step, copy, "named \"" + folder.StoredName() + "\"");
    }

    void Moved(TPwdItem& item, TPwdFolder& to, int step, char copy) {
        Placed(m_items[Id(item.Guid())], item.Guid(), to, step, copy, "moved");
    }

    /// Before top goes: it and everything it holds, deleted at this step.
    void Deleting(TPwdItem& top, int step, char copy) {
        std::vector<TPwdItem*> items{&top};
        if (top.IsFolder()) test::CollectItems(static_cast<TPwdFolder&>(top), items);
        for (TPwdItem* item : items) {
            TItem& entry = m_items[Id(item->Guid())];
            entry.deleted = step;
            entry.deletedOn = copy;
            entry.Note(step, copy, item == &top ? "deleted" : "deleted with " + Describe(top.Guid()));
        }
    }

    /// What db holds against what the users did; one line per fault, each followed by the item's
    /// history. Every line starts with its kind in brackets, so that runs of many seeds sort.
    std::string Check(TPwdBase& db) const {
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        std::map<std::string, std::vector<TPwdItem*>> present;
        for (TPwdItem* item : items) present[Id(item->Guid())].push_back(item);
        std::string faults;
        const auto fault = [&](const std::string& id, const std::string& text, const std::string& more = {}) {
            faults += text + "\n";
            if (const auto it = m_items.find(id); it != m_items.end()) faults += it->second.history;
            faults += more;
        };
        for (const auto& [id, copies] : present) {
            if (copies.size() > 1) {
                std::string where;
                for (const TPwdItem* item : copies) where += " " + Describe(item->GetParentFolder()->Guid());
                fault(id, "[duplicate] " + Describe(id) + " stands " + std::to_string(copies.size()) + " times, in" +
                              where);
            }
            TPwdItem& item = *copies.front();
            const auto known = m_items.find(id);
            if (known == m_items.end()) {
                fault(id, "[unknown] " + Describe(id) + ": no user made it");
                continue;
            }
            const TItem& entry = known->second;
            if (entry.folder != item.IsFolder()) {
                fault(id, "[kind] " + Describe(id) + " changed between folder and record");
                continue;
            }
            if (entry.folder) {
                const TWrite& name = entry.fields.at("name");
                const std::string& found = static_cast<TPwdFolder&>(item).StoredName();
                if (found != name.value)
                    fault(id, "[name] " + Describe(id) + " is named \"" + found + "\", expected \"" + name.value +
                                  "\" (" + When(name.step, name.copy) + ")");
                continue;
            }
            if (entry.deleted > entry.live)
                fault(id, "[undeleted] " + Describe(id) + " stands, yet it was deleted " +
                              When(entry.deleted, entry.deletedOn) + " after its latest change (step " +
                              std::to_string(entry.live) + ")");
            auto& record = static_cast<TPwdPassword&>(item);
            for (const auto& [field, write] : entry.fields) {
                TPwdField* held = record.GetFields() != nullptr ? record.GetFields()->FindByName(field) : nullptr;
                const std::string found = held != nullptr ? std::string(ReadUnrestricted(*held).View()) : "(no field)";
                // Told apart: a value lost from a record that a later change brought back after a
                // delete, and one lost otherwise.
                if (found != write.value)
                    fault(id, std::string(entry.deleted > write.step ? "[value, brought back] " : "[value] ") +
                                  Describe(id) + " " + field + " is \"" + found + "\", expected \"" + write.value +
                                  "\" (" + When(write.step, write.copy) + ")");
            }
            const std::string parent = Id(item.GetParentFolder()->Guid());
            if (parent != entry.parent)
                fault(id, "[place] " + Describe(id) + " stands in " + Describe(parent) + ", expected in " +
                              Describe(entry.parent) + " (" + When(entry.placed, entry.placedOn) + ")");
        }
        for (const auto& [id, entry] : m_items) {
            if (entry.root || present.contains(id) || entry.deleted >= entry.live) continue;
            // A folder kept by what was put into it: what became of that tells why it went.
            std::string put;
            for (const std::string& child : entry.putHere)
                if (m_items.at(child).placed > entry.deleted)
                    put += "  " + Describe(child) + ":\n" + m_items.at(child).history;
            fault(id,
                  "[lost] " + Describe(id) + " is missing, yet it was changed " + When(entry.live, entry.liveOn) +
                      (entry.deleted < 0 ? ", never deleted"
                                         : " after its latest delete (step " + std::to_string(entry.deleted) + ")"),
                  put);
        }
        return faults;
    }

    /// An item as a failure names it: a record by its latest title, a folder by its latest name.
    std::string Describe(const std::string& id) const {
        const auto it = m_items.find(id);
        if (it == m_items.end()) return "item " + id.substr(0, 8);
        const auto title = it->second.fields.find(it->second.folder ? "name" : "Title");
        return (it->second.folder ? "folder " : "record ") + id.substr(0, 8) +
               (title != it->second.fields.end() ? " [" + title->second.value + "]" : "");
    }

    /// What the users did to the item, a line per step.
    std::string History(const std::string& id) const {
        const auto it = m_items.find(id);
        return it != m_items.end() ? it->second.history : std::string();
    }

private:
    struct TWrite {
        int step = 0;
        char copy = '-';
        std::string value;
    };
    struct TItem {
        bool folder = false;
        bool root = false;
        /// Each field's latest write, by field name; a folder's name under "name".
        std::map<std::string, TWrite> fields;
        /// The latest change of the item, or for a folder also an insert or a move into it.
        int live = -1;
        char liveOn = '-';
        /// Its latest delete, its own or with a folder above it; -1 for none.
        int deleted = -1;
        char deletedOn = '-';
        /// The folder of its latest insert or move.
        std::string parent;
        int placed = -1;
        char placedOn = '-';
        /// For a folder: the items inserted or moved into it.
        std::vector<std::string> putHere;
        std::string history;

        void Note(int step, char copy, const std::string& text) {
            history += "    step " + std::to_string(step) + " on " + copy + ": " + text + "\n";
        }
    };

    void Placed(TItem& entry, const TGuid& guid, TPwdFolder& folder, int step, char copy, const char* how) {
        const std::string parent = Id(folder.Guid());
        entry.parent = parent;
        entry.placed = step;
        entry.placedOn = copy;
        entry.live = step;
        entry.liveOn = copy;
        entry.Note(step, copy, std::string(how) + " into " + Describe(parent));
        TItem& into = m_items[parent];
        into.putHere.push_back(Id(guid));
        into.live = step;
        into.liveOn = copy;
        into.Note(step, copy, Describe(guid) + " " + how + " into it");
    }

    static std::string When(int step, char copy) {
        return "step " + std::to_string(step) + " on " + std::string(1, copy);
    }

    std::string Describe(const TGuid& guid) const { return Describe(Id(guid)); }

    std::map<std::string, TItem> m_items;
};

class MergeThreeCopiesRandomTest : public test::RandomMergeTest {
protected:
    std::unique_ptr<TPwdBase> MakeBase() {
        auto base = std::make_unique<TPwdBase>();
        base->SetPassword(kPassword);
        base->SetCipherList(std::string(1, '\x09'));  // AES alone keeps the many saves fast
        TPwdFolder* web = test::AddFolder(*base, "Web");
        TPwdFolder* work = test::AddFolder(*base, "Work");
        TPwdFolder* deep = test::AddFolder(*work, "Deep");
        TPwdFolder* deeper = test::AddFolder(*deep, "Deeper");
        // Layouts of their own, in which the fields the users edit have ids and Uids of their own:
        // an edit keeps its field whatever layouts the record moves through.
        for (const auto& [folder, renewed] : {std::pair{web, "Password"}, std::pair{deep, "Title"}}) {
            folder->Edit();
            folder->ResetFields(1);
            TPwdFieldsList* layout = folder->OwnFields();
            layout->DeleteField(layout->FindByName(renewed)->Index());
            layout->AddField(renewed, ftText, std::string_view(renewed) == "Password" ? fstPassword : fstRegular);
            folder->Post();
        }
        for (TPwdFolder* folder : {static_cast<TPwdFolder*>(base.get()), web, work, deep, deeper})
            for (int i = 0; i < 3; ++i)
                test::AddRecord(*folder, {{"Title", Fresh("t").c_str()}, {"Password", Fresh("p").c_str()}});
        // Rights of their own, which the log does not carry: an item brought back keeps them.
        const TGuid user{{0x55, 0x53, 0x45, 0x52}};
        for (TPwdItem* item : {static_cast<TPwdItem*>(work), static_cast<TPwdItem*>(deep->GetItems().GetItem(1)),
                               static_cast<TPwdItem*>(web->GetItems().GetItem(0))}) {
            item->SetInheritsPermissions(false);
            item->Permissions()->Add(user, item->IsFolder() ? "IUDV" : "", item->IsFolder() ? "" : "V");
        }
        m_model.Root(*base);
        for (TPwdItem* item : Items(*base)) m_model.Inserted(*item, 0, '-');
        return base;
    }

    std::vector<TPwdItem*> Items(TPwdBase& db) {
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        return items;
    }
    std::vector<TPwdFolder*> Folders(TPwdBase& db, bool withRoot) {
        std::vector<TPwdFolder*> out;
        if (withRoot) out.push_back(&db);
        for (TPwdItem* item : Items(db))
            if (item->IsFolder()) out.push_back(static_cast<TPwdFolder*>(item));
        return out;
    }
    std::vector<TPwdItem*> Records(TPwdBase& db) {
        std::vector<TPwdItem*> out;
        for (TPwdItem* item : Items(db))
            if (!item->IsFolder()) out.push_back(item);
        return out;
    }
    template <typename T>
    T* Any(const std::vector<T*>& list) {
        return list.empty() ? nullptr : list[static_cast<std::size_t>(Pick(static_cast<int>(list.size())))];
    }

    enum TChange {
        kWrite,
        kAddRecord,
        kDeleteRecord,
        kMoveRecord,
        kAddFolder,
        kDeleteFolder,
        kRenameOrMoveFolder,
        kRenameFolder,
        kMoveFolder
    };

    /// One change by the user of copy c, told to the model. The default mix draws as it always
    /// has, so that a seed keeps its meaning.
    void RandomChange(int c) {
        TPwdBase& db = *m_db[c];
        const char copy = "ABC"[c];
        TPwdItem* record = Any(Records(db));
        static constexpr TChange kDefaultMix[] = {kWrite,        kWrite,        kAddRecord,
                                                  kDeleteRecord, kMoveRecord,   kAddFolder,
                                                  kDeleteFolder, kDeleteFolder, kRenameOrMoveFolder};
        static constexpr TChange kFolderMix[] = {kWrite,        kAddRecord,  kDeleteRecord, kMoveRecord,
                                                 kAddFolder,    kAddFolder,  kDeleteFolder, kDeleteFolder,
                                                 kRenameFolder, kMoveFolder, kMoveFolder,   kMoveFolder};
        TChange change =
            m_folderMix ? kFolderMix[Pick(std::size(kFolderMix))] : kDefaultMix[Pick(std::size(kDefaultMix))];
        if (change == kWrite && record == nullptr) change = kAddRecord;
        const auto renameOrMove = [&](TPwdFolder& folder, bool rename) {
            if (rename) {
                folder.Edit();
                folder.SetName(Fresh("F"));
                folder.Post();
                m_model.Renamed(folder, m_step, copy);
                return;
            }
            std::vector<TPwdFolder*> targets;
            for (TPwdFolder* target : Folders(db, true))
                if (target != folder.GetParentFolder() && !test::Within(target, &folder) && target->Depth() < 4)
                    targets.push_back(target);
            if (TPwdFolder* target = Any(targets)) m_model.Moved(*folder.MoveTo(target), *target, m_step, copy);
        };
        switch (change) {
            case kWrite: {
                auto* password = static_cast<TPwdPassword*>(record);
                const std::string field = Chance(50) ? "Password" : "Title";
                const std::string value = Fresh("v");
                password->Edit();
                password->GetFields()->FindByName(field)->SetText(value);
                password->Post();
                m_model.Wrote(*password, field, value, m_step, copy);
                return;
            }
            case kAddRecord:
                m_model.Inserted(*test::AddRecord(*Any(Folders(db, true)), {{"Title", Fresh("t").c_str()}}), m_step,
                                 copy);
                return;
            case kDeleteRecord:
                if (record != nullptr) {
                    m_model.Deleting(*record, m_step, copy);
                    record->Free();
                }
                return;
            case kMoveRecord:
                if (record != nullptr) {
                    TPwdFolder* target = Any(Folders(db, true));
                    if (target != record->GetParentFolder())
                        m_model.Moved(*record->MoveTo(target), *target, m_step, copy);
                }
                return;
            case kAddFolder: {
                TPwdFolder* parent = Any(Folders(db, true));
                if (parent->Depth() < 4) m_model.Inserted(*test::AddFolder(*parent, Fresh("F")), m_step, copy);
                return;
            }
            case kDeleteFolder:
                // Folders go with their subtrees: the deletes that conflict with changes inside.
                if (TPwdFolder* folder = Any(Folders(db, false))) {
                    m_model.Deleting(*folder, m_step, copy);
                    folder->Free();
                }
                return;
            case kRenameOrMoveFolder:
                if (TPwdFolder* folder = Any(Folders(db, false))) renameOrMove(*folder, Chance(50));
                return;
            case kRenameFolder:
            case kMoveFolder:
                if (TPwdFolder* folder = Any(Folders(db, false))) renameOrMove(*folder, change == kRenameFolder);
                return;
        }
    }

    /// Each copy syncs in turn with the remote copy (A as the master), in a new random order each
    /// pass, until a pass changes no tree and every copy holds the remote's.
    bool Settle() {
        for (int k = Pick(6); k > 0; --k) {
            const int c = Pick(3);
            SyncWithRemote(m_db[c], c == 0, m_remote);
        }
        for (int pass = 0; pass < 8; ++pass) {
            std::vector<int> order{0, 1, 2};
            std::shuffle(order.begin(), order.end(), m_rng);
            bool changed = false;
            for (int c : order) {
                const std::string before = Tree(*m_db[c]) + Tree(*m_remote);
                SyncWithRemote(m_db[c], c == 0, m_remote);
                changed = changed || Tree(*m_db[c]) + Tree(*m_remote) != before;
            }
            const std::string remote = Tree(*m_remote);
            if (!changed && Tree(*m_db[0]) == remote && Tree(*m_db[1]) == remote && Tree(*m_db[2]) == remote)
                return true;
        }
        return false;
    }

    /// The model's faults of each settled copy; a copy that shows those of the copy before it is
    /// not listed again.
    std::string ModelFaults() {
        std::string out;
        std::string previous;
        for (int c = 0; c < 4; ++c) {
            const std::string faults = m_model.Check(c < 3 ? *m_db[c] : *m_remote);
            if (faults != previous && !faults.empty())
                out += (c < 3 ? std::string("copy ") + "ABC"[c] : std::string("remote copy")) + ":\n" + faults;
            previous = faults;
        }
        return out;
    }

    /// What the two orders of settling left apart, item by item: presence, placement, name or
    /// rights.
    std::string OrderDifferences(TPwdBase& first, TPwdBase& second) {
        const std::map<std::string, TShown> a = Shown(first);
        const std::map<std::string, TShown> b = Shown(second);
        std::set<std::string> ids;
        for (const auto& [id, shown] : a) ids.insert(id);
        for (const auto& [id, shown] : b) ids.insert(id);
        std::string out;
        for (const std::string& id : ids) {
            const auto x = a.find(id);
            const auto y = b.find(id);
            std::string kinds;
            if (x == a.end() || y == b.end()) {
                kinds = " presence";
            } else {
                if (x->second.parent != y->second.parent) kinds += " place";
                if (x->second.name != y->second.name) kinds += " name";
                if (x->second.rights != y->second.rights) kinds += " rights";
            }
            if (kinds.empty()) continue;
            const auto text = [&](const auto& it, const std::map<std::string, TShown>& in) {
                if (it == in.end()) return std::string("missing");
                return "in " + m_model.Describe(it->second.parent) + it->second.name + ", rights" + it->second.rights;
            };
            out += "[orders:" + kinds + "] " + m_model.Describe(id) + "\n    first:  " + text(x, a) +
                   "\n    second: " + text(y, b) + "\n" + m_model.History(id);
        }
        return out;
    }

    /// What Present shows of an item.
    struct TShown {
        std::string parent;
        std::string name;
        std::string rights;
    };
    static std::map<std::string, TShown> Shown(TPwdBase& db) {
        std::map<std::string, TShown> out;
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        for (TPwdItem* item : items) {
            TShown& shown = out[Id(item->Guid())];
            shown.parent = Id(item->GetParentFolder()->Guid());
            if (item->IsFolder()) shown.name = " [" + static_cast<TPwdFolder*>(item)->StoredName() + "]";
            if (const TPwdPermissionsList* own = item->Permissions())
                for (int i = 0; i < own->Count(); ++i)
                    shown.rights += " " + own->GetEntry(i).Allowed + "/" + own->GetEntry(i).Denied;
        }
        return out;
    }

    void RunSeed() {
        g_rightsLost.clear();
        std::unique_ptr<TPwdBase> base = MakeBase();
        for (auto& db : m_db) db = test::CopyOf(*base);
        m_remote = test::CopyOf(*base);
        for (int round = 0; round < 4; ++round) {
            for (int step = 0; step < 24; ++step) {
                m_fake.clock.now += kSecond;
                ++m_step;
                const int c = Pick(3);
                if (Chance(25))
                    SyncWithRemote(m_db[c], c == 0, m_remote);
                else
                    RandomChange(c);
            }
            // The same entries settled in two random orders: each keeps every edit, and both
            // keep the same items, alike.
            std::unique_ptr<TPwdBase> saved[4];
            for (int c = 0; c < 3; ++c) saved[c] = test::CopyOf(*m_db[c]);
            saved[3] = test::CopyOf(*m_remote);
            std::unique_ptr<TPwdBase> settled;
            for (int order = 0; order < 2; ++order) {
                if (order > 0) {
                    for (int c = 0; c < 3; ++c) m_db[c] = test::CopyOf(*saved[c]);
                    m_remote = test::CopyOf(*saved[3]);
                }
                const std::string where = "seed " + std::to_string(GetParam()) + (m_folderMix ? " (folder mix)" : "") +
                                          ", round " + std::to_string(round) + ", order " + std::to_string(order);
                ASSERT_TRUE(Settle()) << "[settle] " << where << ": the copies never settle\n"
                                      << "A:\n"
                                      << Tree(*m_db[0]) << "B:\n"
                                      << Tree(*m_db[1]) << "C:\n"
                                      << Tree(*m_db[2]);
                if (const std::string faults = ModelFaults(); !faults.empty())
                    ADD_FAILURE() << where << ": edits lost or kept against the model\n" << faults;
                if (!g_rightsLost.empty()) {
                    std::string lost;
                    for (std::size_t at = 0; at < g_rightsLost.size(); at = g_rightsLost.find('\n', at) + 1) {
                        const std::string id = g_rightsLost.substr(at, g_rightsLost.find('\n', at) - at);
                        lost += "[rights] " + m_model.Describe(id) + " lost the rights of its own that a copy "
                                "in the merge held\n" + m_model.History(id);
                    }
                    ADD_FAILURE() << where << ": rights lost\n" << lost;
                    g_rightsLost.clear();
                }
                if (order == 0)
                    settled = test::CopyOf(*m_remote);
                else if (const std::string apart = OrderDifferences(*settled, *m_remote); !apart.empty())
                    ADD_FAILURE() << where << ": the two orders settle apart\n" << apart;
            }
            // A later round would start from copies already apart.
            if (HasFailure()) return;
        }
    }

    test::ScopedFakeClock m_fake;
    std::unique_ptr<TPwdBase> m_db[3];
    std::unique_ptr<TPwdBase> m_remote;
    TEditModel m_model;
    int m_step = 0;
    bool m_folderMix = FolderMixAsked();
};

TEST_P(MergeThreeCopiesRandomTest, CopiesEndIdenticalKeepingEveryEditWhateverTheOrderOfMerges) {
    RunSeed();
}

INSTANTIATE_TEST_SUITE_P(Seeds, MergeThreeCopiesRandomTest, ::testing::ValuesIn(Seeds()));

/// The same with changes that move, make and delete folders far more often.
class MergeThreeCopiesFolderMixTest : public MergeThreeCopiesRandomTest {
protected:
    MergeThreeCopiesFolderMixTest() { m_folderMix = true; }
};

TEST_P(MergeThreeCopiesFolderMixTest, CopiesEndIdenticalKeepingEveryEditWhateverTheOrderOfMerges) {
    RunSeed();
}

INSTANTIATE_TEST_SUITE_P(Seeds, MergeThreeCopiesFolderMixTest, ::testing::ValuesIn(FolderMixSeeds()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MergeThreeCopiesFolderMixTest);

}  // namespace
}  // namespace qv
