// Three copies of one database merging in any order must end with one tree. The copies change
// at random (values, inserts, moves, deletes of records and of folders with their subtrees,
// nested folders, renames) at interleaved times, and sync through a remote copy as cloud
// synchronisation does: the master merges the remote copy into itself and uploads the result,
// the others merge themselves into the remote copy and take it. Once every copy has synced in
// turn until nothing changes, the three trees and the remote's must be the same; settled from
// the same state in another random order, they must hold the same items, each in the same folder,
// with the same name and rights.
//
// QV_MERGE3_SEED (first seed) and QV_MERGE3_SEEDS (how many) run other seeds by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MergeSupport.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

constexpr double kSecond = 1.0 / 86400;
const char kPassword[] = "three";

std::string Tree(TPwdBase& db) { return test::DumpChildren(db, 0); }

/// Each item the tree holds, sorted by GUID: its parent, a folder's name and its own rights.
std::string Present(TPwdBase& db) {
    std::vector<TPwdItem*> items;
    test::CollectItems(db, items);
    std::vector<std::string> lines;
    for (TPwdItem* item : items) {
        std::string line =
            test::Hex(item->Guid().Bytes, 16) + " in " + test::Hex(item->GetParentFolder()->Guid().Bytes, 16);
        if (item->IsFolder()) line += " [" + static_cast<TPwdFolder*>(item)->StoredName() + "]";
        if (const TPwdPermissionsList* own = item->Permissions())
            for (int i = 0; i < own->Count(); ++i)
                line += " " + own->GetEntry(i).Allowed + "/" + own->GetEntry(i).Denied;
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

/// A merge as a sync makes it: the receiver takes in the giver, the giver then holds what the
/// receiver saved.
void SyncPair(std::unique_ptr<TPwdBase>& receiver, std::unique_ptr<TPwdBase>& giver) {
    std::string report;
    receiver->Synchronize(report, *giver, true);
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

/// Record X in Work (or in Work/Sub) on A (the master), B and C, all synced; B deletes Work,
/// later A changes X, later still C deletes X; they sync in an order where the master meets B's
/// delete before C's.
class MergeThreeCopiesCaseTest : public ::testing::TestWithParam<bool> {
protected:
    MergeThreeCopiesCaseTest() { RegisterStandardCiphers(); }

    test::ScopedFakeClock m_fake;
};

TEST_P(MergeThreeCopiesCaseTest, AFolderHeldOnlyByAnItemALaterDeleteRemovesGoesEverywhere) {
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetCipherList(std::string(1, '\x09'));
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

class MergeThreeCopiesBroughtBackTest : public ::testing::TestWithParam<std::tuple<TBroughtBackCase, const char*>> {
protected:
    MergeThreeCopiesBroughtBackTest() { RegisterStandardCiphers(); }

    static std::string Value(TPwdBase& db, const TGuid& id, const char* field) {
        TPwdItem* item = db.FindFolder(id, true);
        if (item == nullptr || item->IsFolder()) return "(no record)";
        return std::string(static_cast<TPwdPassword*>(item)->GetFields()->FindByName(field)->GetText().View());
    }

    test::ScopedFakeClock m_fake;
};

/// Folders F { F1 } and G { G1 } on A (the master), B and C, all synced. B moves F into G1;
/// a second later C moves G into F1. Whichever of the two reaches the remote copy first, the
/// later move stands and F stays where it was.
class MergeThreeCopiesCrossedMovesTest : public ::testing::TestWithParam<const char*> {
protected:
    MergeThreeCopiesCrossedMovesTest() { RegisterStandardCiphers(); }

    test::ScopedFakeClock m_fake;
};

TEST_P(MergeThreeCopiesBroughtBackTest, ARecordBroughtBackKeepsTheEditsMadeBeforeItsDelete) {
    const auto& [kase, order] = GetParam();
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetCipherList(std::string(1, '\x09'));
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

    const std::string rounds = std::string(order) + order + order;
    for (char letter : rounds) SyncWithRemote(copy[letter - 'A'], letter == 'A', remote);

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

TEST_P(MergeThreeCopiesCrossedMovesTest, TheLaterMoveStandsWhateverTheOrderOfSyncs) {
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetCipherList(std::string(1, '\x09'));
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

/// A few fixed seeds, among them some that lost a delete, kept a folder, or put an item in
/// another folder in one order of merges only; QV_MERGE3_SEED and QV_MERGE3_SEEDS ask for a run of
/// seeds instead.
std::vector<std::uint32_t> Seeds() {
    const char* first = std::getenv("QV_MERGE3_SEED");
    const char* count = std::getenv("QV_MERGE3_SEEDS");
    if (first == nullptr && count == nullptr) return {1, 2, 11, 20, 34, 36, 65, 125, 164, 5015};
    const std::uint32_t start = first != nullptr ? static_cast<std::uint32_t>(std::strtoul(first, nullptr, 10)) : 1;
    const std::uint32_t n = count != nullptr ? static_cast<std::uint32_t>(std::strtoul(count, nullptr, 10)) : 1;
    std::vector<std::uint32_t> seeds;
    for (std::uint32_t k = 0; k < n; ++k) seeds.push_back(start + k);
    return seeds;
}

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

    void RandomChange(TPwdBase& db) {
        TPwdItem* record = Any(Records(db));
        switch (Pick(9)) {
            case 0:
            case 1:
                if (record != nullptr) {
                    auto* password = static_cast<TPwdPassword*>(record);
                    password->Edit();
                    password->GetFields()->FindByName(Chance(50) ? "Password" : "Title")->SetText(Fresh("v"));
                    password->Post();
                    return;
                }
                [[fallthrough]];
            case 2:
                test::AddRecord(*Any(Folders(db, true)), {{"Title", Fresh("t").c_str()}});
                return;
            case 3:
                if (record != nullptr) record->Free();
                return;
            case 4:
                if (record != nullptr) {
                    TPwdFolder* target = Any(Folders(db, true));
                    if (target != record->GetParentFolder()) record->MoveTo(target);
                }
                return;
            case 5: {
                TPwdFolder* parent = Any(Folders(db, true));
                if (parent->Depth() < 4) test::AddFolder(*parent, Fresh("F"));
                return;
            }
            case 6:
            case 7: {
                // Folders go with their subtrees: the deletes that conflict with changes inside.
                if (TPwdFolder* folder = Any(Folders(db, false))) folder->Free();
                return;
            }
            default: {
                TPwdFolder* folder = Any(Folders(db, false));
                if (folder == nullptr) return;
                if (Chance(50)) {
                    folder->Edit();
                    folder->SetName(Fresh("F"));
                    folder->Post();
                    return;
                }
                std::vector<TPwdFolder*> targets;
                for (TPwdFolder* target : Folders(db, true))
                    if (target != folder->GetParentFolder() && !test::Within(target, folder) && target->Depth() < 4)
                        targets.push_back(target);
                if (TPwdFolder* target = Any(targets)) folder->MoveTo(target);
                return;
            }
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

    test::ScopedFakeClock m_fake;
    std::unique_ptr<TPwdBase> m_db[3];
    std::unique_ptr<TPwdBase> m_remote;
};

TEST_P(MergeThreeCopiesRandomTest, CopiesEndIdenticalWhateverTheOrderOfMerges) {
    std::unique_ptr<TPwdBase> base = MakeBase();
    for (auto& db : m_db) db = test::CopyOf(*base);
    m_remote = test::CopyOf(*base);
    for (int round = 0; round < 4; ++round) {
        for (int step = 0; step < 24; ++step) {
            m_fake.clock.now += kSecond;
            const int c = Pick(3);
            if (Chance(25))
                SyncWithRemote(m_db[c], c == 0, m_remote);
            else
                RandomChange(*m_db[c]);
        }
        // The same entries settled in two random orders keep the same items, alike.
        std::unique_ptr<TPwdBase> saved[4];
        for (int c = 0; c < 3; ++c) saved[c] = test::CopyOf(*m_db[c]);
        saved[3] = test::CopyOf(*m_remote);
        std::string settled;
        for (int order = 0; order < 2; ++order) {
            if (order > 0) {
                for (int c = 0; c < 3; ++c) m_db[c] = test::CopyOf(*saved[c]);
                m_remote = test::CopyOf(*saved[3]);
            }
            ASSERT_TRUE(Settle()) << "seed " << GetParam() << ", round " << round << ": the copies never settle\n"
                                  << "A:\n" << Tree(*m_db[0]) << "B:\n" << Tree(*m_db[1]) << "C:\n" << Tree(*m_db[2]);
            if (order == 0)
                settled = Present(*m_remote);
            else
                ASSERT_EQ(Present(*m_remote), settled) << "seed " << GetParam() << ", round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MergeThreeCopiesRandomTest, ::testing::ValuesIn(Seeds()));

}  // namespace
}  // namespace qv
