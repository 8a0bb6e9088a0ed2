#pragma once

// A database that grew by use, shared by the merge and sync benchmarks: 50,000 records laid out
// like the "Web accounts" template (five values each) in 300 folders, made through the edit cycle
// with change logging on, so that copies of it share a log of some 250,000 entries; and the
// 1,000 changes a copy then makes (value edits, 20 inserts, 10 deletes, 10 moves).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/WebAccounts.h"
#include "database/PwdBase.h"
#include "tests/support/FakeClock.h"

namespace qv::bench {

inline constexpr int kGrownRecords = 50000;
inline constexpr int kGrownFolders = 300;
inline constexpr int kGrownChanged = 1000;  // records each copy changes
inline constexpr int kGrownInserts = 20;
inline constexpr int kGrownDeletes = 10;
inline constexpr int kGrownMoves = 10;
inline constexpr double kOneSecond = 1.0 / 86400;
/// Title, user name, URL, password, description.
inline constexpr int kWebSlots[5] = {0, 1, 3, 4, 8};

inline void SetWebValues(TPwdPassword& record, std::mt19937& rng) {
    TPwdFieldsList* fields = record.GetFields();
    const std::string values[5] = {Word(rng, 6) + " " + Word(rng, 8), Word(rng, 10) + "@example.org",
                                   "https://" + Word(rng, 12) + ".com/login", Word(rng, 16), Word(rng, 30)};
    for (int v = 0; v < 5; ++v) fields->GetField(kWebSlots[v])->SetText(values[v]);
}

/// Fills base (password and ciphers set, otherwise new) with the folders and records, one edit
/// each, a hundredth of a second apart on clock; the undo list is emptied at the end.
inline void GrowDatabase(TPwdBase& base, test::FakeClock& clock, int records = kGrownRecords) {
    auto* top = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
    top->SetName("Web accounts");
    top->ResetFields(0);
    top->OwnFields()->LoadTemplate(kWebAccounts);
    top->Post();
    std::vector<TPwdFolder*> folders;
    for (int f = 0; f < kGrownFolders; ++f) {
        auto* folder = static_cast<TPwdFolder*>(top->GetItems().AddItem(itFolder, false));
        folder->SetName("Folder " + std::to_string(f));
        folder->Post();
        folders.push_back(folder);
    }
    std::mt19937 rng(42);
    for (int i = 0; i < records; ++i) {
        clock.now += kOneSecond / 100;
        auto* record = static_cast<TPwdPassword*>(folders[i % kGrownFolders]->GetItems().AddItem(itPassword, false));
        SetWebValues(*record, rng);
        record->Post();
    }
    base.UndoList().Clear();
}

/// Every record and folder below folder, depth first.
inline void CollectItems(TPwdFolder& folder, std::vector<TPwdPassword*>& records, std::vector<TPwdFolder*>& folders) {
    for (TPwdItem* child : folder.GetItems()) {
        if (child->IsFolder()) {
            folders.push_back(static_cast<TPwdFolder*>(child));
            CollectItems(*static_cast<TPwdFolder*>(child), records, folders);
        } else {
            records.push_back(static_cast<TPwdPassword*>(child));
        }
    }
}

/// Changes kGrownChanged records of db, those at offset, offset + 50, ...: each its own edit, two
/// seconds after the previous one on clock, starting at start.
inline void ChangeRecords(TPwdBase& db, int offset, TDateTime start, test::FakeClock& clock, std::uint32_t seed) {
    std::vector<TPwdPassword*> records;
    std::vector<TPwdFolder*> folders;
    CollectItems(db, records, folders);
    std::mt19937 rng(seed);
    const int stride = kGrownRecords / kGrownChanged;
    clock.now = start;
    for (int k = 0; k < kGrownChanged; ++k) {
        clock.now += 2 * kOneSecond;
        TPwdPassword* record = records[static_cast<std::size_t>(k * stride + offset)];
        TPwdFolder* folder = folders[1 + rng() % (folders.size() - 1)];
        if (k < kGrownDeletes) {
            record->Free();
        } else if (k < kGrownDeletes + kGrownMoves) {
            record->MoveTo(folder);
        } else if (k < kGrownDeletes + kGrownMoves + kGrownInserts) {
            auto* added = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
            SetWebValues(*added, rng);
            added->Post();
        } else {
            record->Edit();
            TPwdFieldsList* fields = record->GetFields();
            fields->GetField(kWebSlots[1])->SetText(Word(rng, 10) + "@example.net");
            fields->GetField(kWebSlots[3])->SetText(Word(rng, 16));
            record->Post();
        }
    }
}

}  // namespace qv::bench
