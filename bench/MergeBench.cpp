// Merging two copies of a database of 50,000 records laid out like the "Web accounts" template
// (five values each, in 300 folders), whose logs share the entries of the database's creation.
// Each copy then changes 1,000 records the other leaves alone: value edits, 20 inserts, 10
// deletes and 10 moves, under a fake clock whose entries interleave the two copies' times, so
// that every group of the other copy is placed among this copy's own entries. Timed:
// This.Synchronize(report, Other, true). Loading the copies and changing them is not timed.
//
// There is no other implementation of this merge here. The floor beside it is the least any merge
// must do: find the shared prefix of the two logs and index both logs' tails and both trees by
// GUID in std::unordered_map. The aim is a merge under one second.
//
// movesofonerecord/N: a small database whose other copy moved one record N times, a second
// apart, between two folders; This changed nothing. Timed the same way. The time should grow
// with N, not with N squared.
//
// bringback/N/S: one folder of N records (made as above), of which every twentieth is changed by
// both copies, This first, and then deleted by This: the merge brings each back among its
// siblings where Other has it. Other changes them in the folder's order, or with S = 1 in a
// shuffled order. Timed the same way. Beside it, timed apart, the plain merge of the same size:
// This keeps the records, and the merge only updates them. Bringing records back should cost
// about what the plain merge costs, whatever the folder's size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/GrownDatabase.h"
#include "database/PwdBase.h"
#include "tests/support/FakeClock.h"

namespace {

using namespace qv;

constexpr char kPassword[] = "benchmark";
constexpr int kRecords = bench::kGrownRecords;
constexpr int kChanged = bench::kGrownChanged;
constexpr double kSecond = bench::kOneSecond;

/// The database file, written once: created through the edit cycle with change logging on, so
/// that both copies' logs start with the same 250,000 or so entries.
const std::string& BaseFile() {
    static const std::string bytes = [] {
        RegisterStandardCiphers();
        test::ScopedFakeClock fake;
        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(DefaultCipherList());
        bench::GrowDatabase(base, fake.clock);
        TMemoryStream file;
        base.WriteToStream(file);
        return std::string(reinterpret_cast<const char*>(file.Memory()), static_cast<std::size_t>(file.Size()));
    }();
    return bytes;
}

std::unique_ptr<TPwdBase> Load(const std::string& bytes) {
    auto db = std::make_unique<TPwdBase>();
    db->SetPassword(kPassword);
    TMemoryStream file;
    file.WriteBuffer(bytes.data(), bytes.size());
    file.SetPosition(0);
    db->LoadFromStream(file);
    return db;
}

struct TCopies {
    std::unique_ptr<TPwdBase> self;
    std::unique_ptr<TPwdBase> other;
};

/// Two changed copies; Other's edits fall one second after each of This's.
TCopies Prepare(test::FakeClock& clock) {
    TCopies copies{Load(BaseFile()), Load(BaseFile())};
    const TDateTime start = 46100.5;
    bench::ChangeRecords(*copies.self, 0, start, clock, 1);
    bench::ChangeRecords(*copies.other, kRecords / kChanged / 2, start + kSecond, clock, 2);
    return copies;
}

// ---------------------------------------------------------------------------------------------

void BM_Merge_ours(benchmark::State& state) {
    test::ScopedFakeClock fake;
    std::string report;
    int selfLog = 0;
    int otherLog = 0;
    int mergedLog = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TCopies copies = Prepare(fake.clock);
        selfLog = copies.self->ChangesLog().Count();
        otherLog = copies.other->ChangesLog().Count();
        state.ResumeTiming();
        copies.self->Synchronize(report, *copies.other, true);
        state.PauseTiming();
        mergedLog = copies.self->ChangesLog().Count();
        copies = TCopies{};
        state.ResumeTiming();
    }
    state.counters["this_log"] = selfLog;
    state.counters["other_log"] = otherLog;
    state.counters["merged_log"] = mergedLog;
    std::string label = report;
    for (char& c : label)
        if (c == '\n' || c == '\t') c = ' ';
    state.SetLabel(label);
}

using TItemIndex = std::unordered_map<TGuid, TPwdItem*, TGuidHash>;
using TEntryIndex = std::unordered_map<TGuid, int, TGuidHash>;

void IndexTree(TPwdFolder& folder, TItemIndex& index) {
    for (TPwdItem* child : folder.GetItems()) {
        index.emplace(child->Guid(), child);
        if (child->IsFolder()) IndexTree(*static_cast<TPwdFolder*>(child), index);
    }
}

void IndexTail(TPwdBaseChangesLog& log, int from, TEntryIndex& byItem, TEntryIndex& byGroup) {
    for (int i = from; i < log.Count(); ++i) {
        const TPwdBaseChangeRec& e = log.GetEntry(i);
        byItem[e.ItemGuid] = i;
        byGroup.emplace(e.ChangeGroup, i);
    }
}

/// The shared prefix, both logs' tails by item and by group, both trees by GUID.
void BM_Merge_floorindex(benchmark::State& state) {
    test::ScopedFakeClock fake;
    std::size_t indexed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TCopies copies = Prepare(fake.clock);
        state.ResumeTiming();
        TPwdBaseChangesLog& a = copies.self->ChangesLog();
        TPwdBaseChangesLog& b = copies.other->ChangesLog();
        int prefix = 0;
        while (prefix < a.Count() && prefix < b.Count() &&
               a.GetEntry(prefix).ChangeGroup == b.GetEntry(prefix).ChangeGroup)
            ++prefix;
        TEntryIndex aItems, aGroups, bItems, bGroups;
        IndexTail(a, prefix, aItems, aGroups);
        IndexTail(b, prefix, bItems, bGroups);
        TItemIndex aTree, bTree;
        IndexTree(*copies.self, aTree);
        IndexTree(*copies.other, bTree);
        indexed = aItems.size() + aGroups.size() + bItems.size() + bGroups.size() + aTree.size() + bTree.size();
        benchmark::DoNotOptimize(indexed);
        state.PauseTiming();
        copies = TCopies{};
        state.ResumeTiming();
    }
    state.counters["indexed"] = static_cast<double>(indexed);
}

/// Two copies of a database of two folders and a record; Other then moves the record moves times.
TCopies MovedCopies(test::FakeClock& clock, int moves) {
    RegisterStandardCiphers();
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetCipherList(DefaultCipherList());
    TPwdFolder* folders[2];
    for (int f = 0; f < 2; ++f) {
        folders[f] = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
        folders[f]->SetName("Folder " + std::to_string(f));
        folders[f]->Post();
    }
    auto* record = static_cast<TPwdPassword*>(folders[0]->GetItems().AddItem(itPassword, false));
    record->GetFields()->GetField(0)->SetText("Moved");
    record->Post();
    TMemoryStream file;
    base.WriteToStream(file);
    const auto load = [&] {
        auto db = std::make_unique<TPwdBase>();
        db->SetPassword(kPassword);
        file.SetPosition(0);
        db->LoadFromStream(file);
        return db;
    };
    TCopies copies{load(), load()};
    TPwdItem* moving = copies.other->FindFolder(record->Guid(), true);
    for (int k = 0; k < moves; ++k) {
        clock.now += kSecond;
        TPwdFolder* to = static_cast<TPwdFolder*>(copies.other->FindFolder(folders[(k + 1) % 2]->Guid(), true));
        moving = moving->MoveTo(to);
    }
    copies.other->UndoList().Clear();
    return copies;
}

void BM_Merge_movesofonerecord(benchmark::State& state) {
    test::ScopedFakeClock fake;
    std::string report;
    for (auto _ : state) {
        state.PauseTiming();
        TCopies copies = MovedCopies(fake.clock, static_cast<int>(state.range(0)));
        state.ResumeTiming();
        copies.self->Synchronize(report, *copies.other, true);
        state.PauseTiming();
        copies = TCopies{};
        state.ResumeTiming();
    }
    for (char& c : report)
        if (c == '\n' || c == '\t') c = ' ';
    state.SetLabel(report);
}

constexpr int kBroughtBackEvery = 20;

/// A database of one folder of records, written once per size.
const std::string& OneFolderFile(int records) {
    static std::unordered_map<int, std::string> files;
    std::string& bytes = files[records];
    if (!bytes.empty()) return bytes;
    RegisterStandardCiphers();
    test::ScopedFakeClock fake;
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetCipherList(DefaultCipherList());
    auto* folder = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
    folder->SetName("Web accounts");
    folder->ResetFields(0);
    folder->OwnFields()->LoadTemplate(bench::kWebAccounts);
    folder->Post();
    std::mt19937 rng(7);
    for (int i = 0; i < records; ++i) {
        fake.clock.now += kSecond / 100;
        auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
        bench::SetWebValues(*record, rng);
        record->Post();
    }
    base.UndoList().Clear();
    TMemoryStream file;
    base.WriteToStream(file);
    bytes.assign(reinterpret_cast<const char*>(file.Memory()), static_cast<std::size_t>(file.Size()));
    return bytes;
}

/// Every twentieth record of the one folder changed in This and, later, in Other (in the folder's
/// order, or shuffled); deleted in This after its change when deleted.
TCopies OneFolderCopies(test::FakeClock& clock, int records, bool deleted, bool shuffled) {
    TCopies copies{Load(OneFolderFile(records)), Load(OneFolderFile(records))};
    std::mt19937 rng(11);
    const auto change = [&](TPwdBase& db, TDateTime start, bool andDelete, bool mixed) {
        auto& folder = *static_cast<TPwdFolder*>(db.GetItems().GetItem(0));
        std::vector<TPwdPassword*> changed;
        for (int i = 0; i < records; i += kBroughtBackEvery)
            changed.push_back(static_cast<TPwdPassword*>(folder.GetItems().GetItem(i)));
        if (mixed) std::shuffle(changed.begin(), changed.end(), rng);
        clock.now = start;
        for (TPwdPassword* record : changed) {
            clock.now += kSecond;
            record->Edit();
            record->GetFields()->GetField(bench::kWebSlots[3])->SetText(bench::Word(rng, 16));
            record->Post();
            if (andDelete) {
                clock.now += kSecond;
                record->Free();
            }
        }
        db.UndoList().Clear();
    };
    const TDateTime start = 46100.5;
    change(*copies.self, start, deleted, false);
    change(*copies.other, start + 1.0, false, shuffled);
    return copies;
}

/// The merge that brings records back, timed, and beside it, timed apart, the plain merge of copies
/// changed alike but for the deletes; the counters give both and their ratio.
void BM_Merge_bringback(benchmark::State& state) {
    test::ScopedFakeClock fake;
    std::string report;
    const int records = static_cast<int>(state.range(0));
    const bool shuffled = state.range(1) != 0;
    const auto timed = [&](TCopies& copies) {
        const auto start = std::chrono::steady_clock::now();
        copies.self->Synchronize(report, *copies.other, true);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    double broughtBack = 0;
    double plain = 0;
    std::string label;
    for (auto _ : state) {
        state.PauseTiming();
        TCopies copies = OneFolderCopies(fake.clock, records, true, shuffled);
        state.ResumeTiming();
        broughtBack = timed(copies);
        state.PauseTiming();
        label = report;
        copies = OneFolderCopies(fake.clock, records, false, shuffled);
        plain = timed(copies);
        copies = TCopies{};
        state.ResumeTiming();
    }
    state.counters["bringback_ms"] = broughtBack;
    state.counters["plain_ms"] = plain;
    state.counters["ratio"] = plain > 0 ? broughtBack / plain : 0;
    for (char& c : label)
        if (c == '\n' || c == '\t') c = ' ';
    state.SetLabel(label);
}

BENCHMARK(BM_Merge_ours)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge_movesofonerecord)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge_floorindex)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge_bringback)
    ->Args({40000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
