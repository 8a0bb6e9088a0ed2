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

#include <benchmark/benchmark.h>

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

std::unique_ptr<TPwdBase> Load() {
    const std::string& bytes = BaseFile();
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
    TCopies copies{Load(), Load()};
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

BENCHMARK(BM_Merge_ours)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge_movesofonerecord)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Merge_floorindex)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
