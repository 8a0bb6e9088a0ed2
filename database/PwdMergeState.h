#pragma once

// The working state of one merge of two copies of a database, shared by the replay of the other
// copy's change groups (PwdMerge.cpp) and the settling of the items they name (PwdMergeSettle.cpp):
// indexes of both trees and of this copy's own new entries, and what the new entries of both copies
// say of each item by time.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "database/PwdDatabase.h"
#include "database/PwdServices.h"

namespace qv {

extern std::function<void(int)> PwdMergeNameScanHook;

namespace merge {


/// What makes two entries changes of the same thing.
struct TEntryKey {
    TGuid Item;
    std::int32_t FieldCode;
    TGuid Sub;
    friend bool operator==(const TEntryKey& a, const TEntryKey& b) {
        return a.FieldCode == b.FieldCode && a.Item == b.Item && a.Sub == b.Sub;
    }
};

struct TEntryKeyHash {
    std::size_t operator()(const TEntryKey& key) const noexcept {
        const TGuidHash hash;
        return hash(key.Item) ^ (hash(key.Sub) * 31U) ^ static_cast<std::size_t>(key.FieldCode) * 0x100000001B3ULL;
    }
};

inline TEntryKey KeyOf(const TPwdBaseChangeRec& entry) {
    // An icon entry's sub-GUID names the icon chosen, not a part of the item: two icon changes of
    // one item are changes of the same thing whatever icons they chose.
    return {entry.ItemGuid, entry.FieldCode, entry.FieldCode == fcIcon ? TGuid{} : entry.SubGuid};
}

inline TPwdFolder* AsFolder(TPwdItem* item) {
    return item != nullptr && item->IsFolder() ? static_cast<TPwdFolder*>(item) : nullptr;
}

inline TPwdPassword* AsRecord(TPwdItem* item) {
    return item != nullptr && item->ItemType() == itPassword ? static_cast<TPwdPassword*>(item) : nullptr;
}

inline bool HoldsValue(TPwdField& field) {
    TUnrestrictedReadScope unrestricted(field);
    const SecureString raw = field.GetRawValue();
    return std::any_of(raw.View().begin(), raw.View().end(), [](char c) { return c != 0; });
}

/// The item and its subtree, in tree order.
template <typename Fn>
void ForEachItem(TPwdItem& top, Fn&& fn) {
    std::vector<TPwdItem*> pending{&top};
    while (!pending.empty()) {
        TPwdItem* item = pending.back();
        pending.pop_back();
        fn(*item);
        if (TPwdFolder* folder = AsFolder(item)) {
            const TPwdItemsList& children = folder->GetItems();
            for (int k = children.Count() - 1; k >= 0; --k)
                if (TPwdItem* child = children.GetItem(k)) pending.push_back(child);
        }
    }
}

/// The folders of the item's subtree (itself, when a folder), in tree order; records are passed by.
template <typename Fn>
void ForEachFolder(TPwdItem& top, Fn&& fn) {
    std::vector<TPwdFolder*> pending;
    if (TPwdFolder* folder = AsFolder(&top)) pending.push_back(folder);
    while (!pending.empty()) {
        TPwdFolder* folder = pending.back();
        pending.pop_back();
        fn(*folder);
        const TPwdItemsList& children = folder->GetItems();
        for (int k = children.Count() - 1; k >= 0; --k)
            if (TPwdFolder* child = AsFolder(children.GetItem(k))) pending.push_back(child);
    }
}

using TItemIndex = std::unordered_map<TGuid, TPwdItem*, TGuidHash>;

inline void IndexTree(TPwdItem& top, TItemIndex& index, bool replace) {
    if (index.empty()) {
        // Sized once: a large tree would otherwise rehash the index a dozen times on the way.
        std::size_t count = 0;
        ForEachItem(top, [&](TPwdItem&) { ++count; });
        index.reserve(count);
    }
    ForEachItem(top, [&](TPwdItem& item) {
        if (replace)
            index[item.Guid()] = &item;
        else
            index.emplace(item.Guid(), &item);
    });
}

inline TPwdItem* Find(const TItemIndex& index, const TGuid& guid) {
    const auto it = index.find(guid);
    return it != index.end() ? it->second : nullptr;
}

inline bool IsInside(const TPwdItem* item, const TPwdItem* ancestor) {
    for (const TPwdItem* up = item; up != nullptr; up = up->GetParentFolder())
        if (up == ancestor) return true;
    return false;
}

}  // namespace merge

/// The working state of one merge.
struct TMergeState {
    TPwdBase* Other = nullptr;
    int PrefixEnd = 0;
    // What the report counts: items, each once however many of its changes arrived.
    std::unordered_set<TGuid, TGuidHash> Inserted;
    std::unordered_set<TGuid, TGuidHash> Updated;
    std::unordered_set<TGuid, TGuidHash> Deleted;
    /// Something of this copy or its log changed.
    bool Changed = false;

    merge::TItemIndex Mine;
    merge::TItemIndex Theirs;

    // This copy's log from the prefix on. Its own entries keep their order among themselves and are
    // numbered once (their ordinal); a received entry remembers how many own entries lie before it,
    // which never changes since own entries are not moved. A place in the log is then compared with
    // an own entry by these numbers, whatever was inserted since.
    struct TTailSlot {
        bool Own;
        int Mark;  // own: ordinal; received: own entries before it
    };
    std::vector<TTailSlot> Tail;
    std::vector<TPwdBaseChangeRec*> OwnEntries;
    std::unordered_map<merge::TEntryKey, std::vector<int>, merge::TEntryKeyHash> OwnByKey;
    std::unordered_set<TGuid, TGuidHash> TailGroups;
    bool TailSorted = true;

    // The current group: own entries before the place its entries go.
    int Boundary = 0;

    // The current run.
    bool RunDenied = false;
    TPwdItem* Target = nullptr;
    bool TargetOpened = false;

    /// The first own insert or update with that key at or after the own boundary, or nil.
    TPwdBaseChangeRec* FindOwn(const merge::TEntryKey& key, int boundary) const {
        const auto it = OwnByKey.find(key);
        if (it == OwnByKey.end()) return nullptr;
        const auto at = std::lower_bound(it->second.begin(), it->second.end(), boundary);
        return at != it->second.end() ? OwnEntries[static_cast<std::size_t>(*at)] : nullptr;
    }

    // What the new entries of both copies say of each item they name, by time. Whether an item
    // stays, where it stands and what a folder is called are settled from these (SettleItems)
    // rather than from the order in which the entries arrive, so that copies merging the same
    // entries in another order come to the same tree.

    /// One insert or move of an item: when, into which folder, by which change group, whether a
    /// move, and where the entry stands in this copy's and in the other copy's log (-1: not
    /// there; an entry of the shared prefix stands in both).
    struct TPlacement {
        TDateTime Time;
        TGuid Folder;
        TGuid Group;
        bool Move = false;
        int MineAt = -1;
        int TheirAt = -1;
    };
    using TPlaces = std::vector<TPlacement>;
    struct TFate {
        TDateTime Deleted = kNever;
        /// The latest change of the item other than a delete, or use of it as a folder (an insert
        /// or a move into it).
        TDateTime Live = kNever;
        /// Where it was put: its insert and its moves; from Resolve on, earliest first.
        TPlaces Places;
        /// Which logs' new entries put it somewhere.
        bool PlacedByMine = false;
        bool PlacedByTheirs = false;
        /// The latest entry naming it (an insert or a rename).
        const TPwdBaseChangeRec* Name = nullptr;
        /// Places holds the placements of the shared prefix too (a folder in a loop that the two
        /// copies have apart).
        bool Historied = false;
        /// Set by Resolve: the placement that stands (an index of Places, -1 none), or, when
        /// every placement gave way to later moves, the folder it goes back to.
        int Choice = -1;
        std::optional<TGuid> Fallback;
    };
    static constexpr TDateTime kNever = -1e300;
    std::unordered_map<TGuid, TFate, TGuidHash> Fates;
    /// Items whose runs the identity was refused: the settling leaves them as they are.
    std::unordered_set<TGuid, TGuidHash> DeniedItems;
    TGuid RootGuid{};

    static bool IsPlace(const TPwdBaseChangeRec& entry) {
        return entry.Action == caInsert || (entry.Action == caUpdate && entry.FieldCode == fcMove);
    }

    /// Takes in one new entry of this copy's log (mine) or of the other's, at index at.
    void Note(const TPwdBaseChangeRec& entry, bool mine, int at) {
        TFate& fate = Fates[entry.ItemGuid];
        if (entry.Action == caDelete) {
            fate.Deleted = std::max(fate.Deleted, entry.Time);
            return;
        }
        fate.Live = std::max(fate.Live, entry.Time);
        if (IsPlace(entry)) {
            TPlacement& place = fate.Places.emplace_back(
                TPlacement{entry.Time, entry.ParentGuid, entry.ChangeGroup, entry.Action != caInsert});
            (mine ? place.MineAt : place.TheirAt) = at;
            (mine ? fate.PlacedByMine : fate.PlacedByTheirs) = true;
            TFate& parent = Fates[entry.ParentGuid];
            parent.Live = std::max(parent.Live, entry.Time);
        }
        if (entry.FieldCode == fcFolderName && (fate.Name == nullptr || entry.Time >= fate.Name->Time))
            fate.Name = &entry;
    }

    const TFate* FateOf(const TGuid& id) const {
        const auto it = Fates.find(id);
        return it != Fates.end() ? &it->second : nullptr;
    }

    /// A later delete wins over earlier changes, unless a still later change brings it back.
    bool Gone(const TGuid& id) const {
        const TFate* fate = FateOf(id);
        return fate != nullptr && fate->Deleted != kNever && fate->Deleted >= fate->Live;
    }

    /// Where the item belongs (Resolve decided it): the folder of its latest insert or move in
    /// these entries that did not give way; where it stood before them when all gave way;
    /// nothing when they do not place it.
    std::optional<TGuid> Place(const TGuid& id) const {
        const TFate* fate = FateOf(id);
        if (fate == nullptr) return std::nullopt;
        if (fate->Fallback) return fate->Fallback;
        if (fate->Choice >= 0) return fate->Places[static_cast<std::size_t>(fate->Choice)].Folder;
        return std::nullopt;
    }

    /// The folder the item is to stand in as far as can be told now: where the entries place it,
    /// else where it stands here, else in the other copy, else where the logs last name it;
    /// nothing for the root.
    std::optional<TGuid> DesiredParent(const TGuid& id) const {
        if (id == RootGuid) return std::nullopt;
        if (std::optional<TGuid> place = Place(id)) return place;
        const TPwdItem* item = merge::Find(Mine, id);
        if (item == nullptr) item = merge::Find(Theirs, id);
        if (item != nullptr) {
            const TPwdFolder* parent = item->GetParentFolder();
            return parent != nullptr ? std::optional<TGuid>(parent->Guid()) : std::nullopt;
        }
        if (const std::optional<TRemembered> remembered = Remembered(id)) return remembered->Parent;
        return std::nullopt;
    }

    /// A placement can stand when its folder is not the item itself and is a folder that either
    /// copy has or that the logs can make again (TPwdBase::MadeFromLog). A folder deleted after
    /// the item was put there is kept for it, as a folder is kept for an item changed after the
    /// folder's delete: nothing put into a folder is lost with it.
    bool CanStandIn(const TGuid& id, const TGuid& folder) const {
        if (folder == id) return false;
        const TPwdItem* item = merge::Find(Mine, folder);
        if (item == nullptr) item = merge::Find(Theirs, folder);
        return item != nullptr ? item->IsFolder() : Remembered(folder).has_value();
    }

    /// The latest placement before index `before` that can stand; -1 when none.
    int StandingBefore(const TGuid& id, const TFate& fate, int before) const {
        for (int k = before - 1; k >= 0; --k)
            if (CanStandIn(id, fate.Places[static_cast<std::size_t>(k)].Folder)) return k;
        return -1;
    }

    /// Where an item whose every placement gave way goes back to: where a copy whose new entries
    /// do not move it has it, which is where it stood before them; the root when both moved it.
    TGuid StoodBefore(const TGuid& id, const TFate& fate) const {
        for (const auto& [index, placed] :
             {std::pair{&Mine, fate.PlacedByMine}, std::pair{&Theirs, fate.PlacedByTheirs}}) {
            const TPwdItem* item = merge::Find(*index, id);
            const TPwdFolder* parent = item != nullptr ? item->GetParentFolder() : nullptr;
            if (!placed && parent != nullptr) return parent->Guid();
        }
        return RootGuid;
    }

    /// Orders an item's placements by time. Entries of one time are taken in log order: in each
    /// log one copy's entries keep the order they were made in, since merges insert entries of
    /// equal time after those already there. Both logs' entries are merged from the latest back:
    /// an entry that one log holds before the other log's latest is earlier; two entries that
    /// neither log orders (two copies' moves in one tick) go by change group and folder, so that
    /// every copy takes the same one.
    static void OrderPlaces(TPlaces& places) {
        std::sort(places.begin(), places.end(), [](const TPlacement& a, const TPlacement& b) {
            if (a.Time != b.Time) return a.Time < b.Time;
            if (const int c = CompareGuids(a.Group, b.Group); c != 0) return c < 0;
            return CompareGuids(a.Folder, b.Folder) < 0;
        });
        // One entry in both logs, or an insert's entries (one per value), is one placement.
        std::size_t kept = 0;
        for (std::size_t k = 0; k < places.size(); ++k) {
            if (kept > 0) {
                TPlacement& last = places[kept - 1];
                const TPlacement& next = places[k];
                if (last.Time == next.Time && last.Group == next.Group && last.Folder == next.Folder) {
                    last.MineAt = std::max(last.MineAt, next.MineAt);
                    last.TheirAt = std::max(last.TheirAt, next.TheirAt);
                    continue;
                }
            }
            places[kept++] = places[k];
        }
        places.resize(kept);

        for (std::size_t first = 0; first < places.size();) {
            std::size_t end = first + 1;
            while (end < places.size() && places[end].Time == places[first].Time) ++end;
            if (end - first > 1) {
                std::vector<TPlacement> tie(places.begin() + static_cast<std::ptrdiff_t>(first),
                                            places.begin() + static_cast<std::ptrdiff_t>(end));
                std::vector<std::size_t> mine;
                std::vector<std::size_t> theirs;
                for (std::size_t k = 0; k < tie.size(); ++k) {
                    if (tie[k].MineAt >= 0) mine.push_back(k);
                    if (tie[k].TheirAt >= 0) theirs.push_back(k);
                }
                std::sort(mine.begin(), mine.end(), [&](auto a, auto b) { return tie[a].MineAt < tie[b].MineAt; });
                std::sort(theirs.begin(), theirs.end(),
                          [&](auto a, auto b) { return tie[a].TheirAt < tie[b].TheirAt; });
                std::vector<bool> taken(tie.size(), false);
                std::size_t at = end;
                while (at > first) {
                    while (!mine.empty() && taken[mine.back()]) mine.pop_back();
                    while (!theirs.empty() && taken[theirs.back()]) theirs.pop_back();
                    std::size_t latest;
                    if (mine.empty() || theirs.empty()) {
                        latest = mine.empty() ? theirs.back() : mine.back();
                    } else {
                        const std::size_t m = mine.back();
                        const std::size_t t = theirs.back();
                        const bool mOrderedByTheirs = tie[m].TheirAt >= 0;
                        const bool tOrderedByMine = tie[t].MineAt >= 0;
                        if (m == t)
                            latest = m;
                        else if (mOrderedByTheirs != tOrderedByMine)
                            latest = mOrderedByTheirs ? t : m;
                        else if (const int c = CompareGuids(tie[m].Group, tie[t].Group); c != 0)
                            latest = c > 0 ? m : t;
                        else
                            latest = CompareGuids(tie[m].Folder, tie[t].Folder) > 0 ? m : t;
                    }
                    taken[latest] = true;
                    places[--at] = tie[latest];
                }
            }
            first = end;
        }
    }

    /// Adds the placements of the shared prefix to a folder's own, once; true when it did so.
    /// Where the folder stands is then where its latest placement of all puts it.
    bool LoadHistory(const TGuid& id) {
        TFate& fate = Fates[id];
        if (fate.Historied) return false;
        fate.Historied = true;
        if (!PrefixIndexed) {
            // One pass over the prefix, for the folders alone (a folder's insert is its name's
            // entry): only folders can close a loop.
            PrefixIndexed = true;
            for (int k = 0; k < PrefixEnd; ++k) {
                const TPwdBaseChangeRec& entry = MineLog->GetEntry(k);
                const bool insert = entry.Action == caInsert && entry.FieldCode == fcFolderName;
                if (!insert && !(entry.Action == caUpdate && entry.FieldCode == fcMove)) continue;
                const TPwdItem* item = merge::Find(Mine, entry.ItemGuid);
                if (item == nullptr) item = merge::Find(Theirs, entry.ItemGuid);
                if (item != nullptr && !item->IsFolder()) continue;
                PrefixPlaces[entry.ItemGuid].push_back(
                    TPlacement{entry.Time, entry.ParentGuid, entry.ChangeGroup, entry.Action != caInsert, k, k});
            }
        }
        if (const auto found = PrefixPlaces.find(id); found != PrefixPlaces.end())
            fate.Places.insert(fate.Places.end(), found->second.begin(), found->second.end());
        OrderPlaces(fate.Places);
        fate.Fallback.reset();
        fate.Choice = StandingBefore(id, fate, static_cast<int>(fate.Places.size()));
        return true;
    }
    std::unordered_map<TGuid, TPlaces, TGuidHash> PrefixPlaces;
    bool PrefixIndexed = false;

    /// Decides where each item the entries place belongs. Each takes its latest placement that
    /// can stand. Where these would put folders inside each other, the earliest of the moves in
    /// the loop gives way, whether new or of the shared prefix: its item takes its placement
    /// before that, else goes back to where it stood. So the entries' times, not the order in
    /// which copies merge them, decide which of crossing moves stands.
    void Resolve() {
        std::vector<TGuid> placed;
        for (auto& [id, fate] : Fates) {
            if (fate.Places.empty()) continue;
            OrderPlaces(fate.Places);
            fate.Choice = StandingBefore(id, fate, static_cast<int>(fate.Places.size()));
            placed.push_back(id);
        }
        std::sort(placed.begin(), placed.end(), [](const TGuid& a, const TGuid& b) { return CompareGuids(a, b) < 0; });

        // Each item's chain of desired parents, walked up to the root or to an item whose chain is
        // known to end there; a walk that meets itself has found a loop.
        enum : char { kOnPath = 1, kReachesRoot = 2 };
        std::unordered_map<TGuid, char, TGuidHash> marks;
        std::vector<TGuid> path;
        for (const TGuid& start : placed) {
            while (true) {
                path.clear();
                TGuid at = start;
                bool loop = false;
                while (true) {
                    const auto mark = marks.find(at);
                    if (mark != marks.end()) {
                        loop = mark->second == kOnPath;
                        break;
                    }
                    marks.emplace(at, kOnPath);
                    path.push_back(at);
                    const std::optional<TGuid> up = DesiredParent(at);
                    if (!up) break;
                    at = *up;
                }
                if (loop) {
                    const auto first = std::find(path.begin(), path.end(), at);
                    // Every member is weighed by all the moves that placed it, those of the shared
                    // prefix too: which of them are new depends on the order in which the copies
                    // merge, the times do not.
                    bool loaded = false;
                    for (auto member = first; member != path.end(); ++member)
                        loaded = LoadHistory(*member) || loaded;
                    if (loaded || GiveWay(first, path.end())) {
                        for (const TGuid& walked : path) marks.erase(walked);
                        continue;
                    }
                }
                // A loop that no entry of these made (folders the logs last name inside each
                // other) is left to the making of folders, which ends it at the root.
                for (const TGuid& walked : path) marks[walked] = kReachesRoot;
                break;
            }
        }
    }

    /// Breaks a loop of desired parents: the member whose standing move is the earliest takes
    /// its placement before that (or goes back to where it stood); an insert gives way only in a
    /// loop without moves (a log that names folders inside each other); without either, a member
    /// that went back goes to the root. False when no member can give way.
    bool GiveWay(std::vector<TGuid>::const_iterator first, std::vector<TGuid>::const_iterator last) {
        TFate* earliest = nullptr;
        TGuid earliestId{};
        bool earliestMoves = false;
        TFate* wentBack = nullptr;
        TGuid wentBackId{};
        for (auto it = first; it != last; ++it) {
            const auto found = Fates.find(*it);
            if (found == Fates.end()) continue;
            TFate& fate = found->second;
            if (fate.Fallback) {
                if (*fate.Fallback != RootGuid && (wentBack == nullptr || CompareGuids(*it, wentBackId) < 0)) {
                    wentBack = &fate;
                    wentBackId = *it;
                }
                continue;
            }
            if (fate.Choice < 0) continue;
            const TPlacement& standing = fate.Places[static_cast<std::size_t>(fate.Choice)];
            if (earliest != nullptr) {
                const TDateTime best = earliest->Places[static_cast<std::size_t>(earliest->Choice)].Time;
                if (standing.Move != earliestMoves) {
                    if (!standing.Move) continue;
                } else if (standing.Time > best || (standing.Time == best && CompareGuids(*it, earliestId) > 0)) {
                    continue;
                }
            }
            earliest = &fate;
            earliestId = *it;
            earliestMoves = standing.Move;
        }
        if (earliest != nullptr) {
            earliest->Choice = StandingBefore(earliestId, *earliest, earliest->Choice);
            if (earliest->Choice < 0) earliest->Fallback = StoodBefore(earliestId, *earliest);
            return true;
        }
        if (wentBack != nullptr) {
            wentBack->Fallback = RootGuid;
            return true;
        }
        return false;
    }

    /// What the logs last say of a folder: the folder it stood in, from its latest insert or move
    /// by time in either log (of equal times, the other copy's, the later in its log; a delete or
    /// a rename records where the copy that made it had the folder, which can be an older place),
    /// else from its latest folder-name entry; and its name, from the latest entry that named it
    /// (an insert or a rename: a delete records the name that copy knew, which can be older).
    /// Nothing when neither log names it.
    struct TRemembered {
        std::string Name;
        TGuid Parent{};
        /// What its latest delete recorded of its rights (RightsLogText), if anything.
        std::string Rights;
    };
    std::optional<TRemembered> Remembered(const TGuid& folder) const {
        IndexLogs();
        const auto it = LastNames.find(folder);
        if (it == LastNames.end() || it->second.Latest == nullptr) return std::nullopt;
        const TPwdBaseChangeRec& latest = *it->second.Latest;
        const SecureString name =
            it->second.Named != nullptr ? it->second.Named->GetNewValue() : latest.GetOldValue();
        const TPwdBaseChangeRec& placed = it->second.Placed != nullptr ? *it->second.Placed : latest;
        const TPwdBaseChangeRec* deleted = it->second.Deleted;
        return TRemembered{std::string(name.View()), placed.ParentGuid,
                           deleted != nullptr ? std::string(deleted->ReservedText1.View()) : std::string()};
    }
    const TPwdBaseChangesLog* MineLog = nullptr;
    const TPwdBaseChangesLog* TheirLog = nullptr;
    // Each folder's latest folder-name entry, latest naming entry, latest placement and latest
    // delete (IndexLogs).
    struct TLastNames {
        const TPwdBaseChangeRec* Latest = nullptr;
        const TPwdBaseChangeRec* Named = nullptr;
        const TPwdBaseChangeRec* Placed = nullptr;
        const TPwdBaseChangeRec* Deleted = nullptr;
    };
    mutable std::unordered_map<TGuid, TLastNames, TGuidHash> LastNames;
    /// What both whole logs say of folders (LastNames) and of field definitions (DefinitionOf and
    /// the rest), indexed on first use: one reading of each log however many are asked for.
    /// Entries stay where they are in memory while the merge adds to this copy's log; those it
    /// received in this merge are the other copy's, read there.
    void IndexLogs() const {
        if (LogsIndexed) return;
        LogsIndexed = true;
        int read = 0;
        for (const TPwdBaseChangesLog* log : {MineLog, TheirLog}) {
            for (int k = 0; k < log->Count(); ++k) {
                const TPwdBaseChangeRec& entry = log->GetEntry(k);
                if (log == MineLog && entry.Received) continue;
                if (entry.FieldCode == fcFieldDefinition)
                    NoteDefinition(entry);
                else
                    NoteName(entry);
            }
            read += log->Count();
        }
        if (PwdMergeNameScanHook) PwdMergeNameScanHook(read);
    }
    mutable bool LogsIndexed = false;
    void NoteName(const TPwdBaseChangeRec& entry) const {
        const bool move = entry.Action == caUpdate && entry.FieldCode == fcMove;
        if (entry.FieldCode != fcFolderName && !move) return;
        TLastNames& last = LastNames[entry.ItemGuid];
        if ((move || entry.Action == caInsert) && (last.Placed == nullptr || entry.Time >= last.Placed->Time))
            last.Placed = &entry;
        if (move) return;
        if (last.Latest == nullptr || entry.Time >= last.Latest->Time) last.Latest = &entry;
        if (entry.Action == caDelete && (last.Deleted == nullptr || entry.Time >= last.Deleted->Time))
            last.Deleted = &entry;
        if (entry.Action != caDelete && (last.Named == nullptr || entry.Time >= last.Named->Time)) last.Named = &entry;
    }
    /// Items made from the other copy's, whole, with the other copy's item: placed among their
    /// siblings once the merge has settled them all (PlaceBroughtBack).
    std::vector<std::pair<TGuid, const TPwdItem*>> BroughtBack;
    /// Folders made again from the logs alone whose rights the logs do not tell (a delete written
    /// before deletes kept them), which come back without rights of their own.
    std::int32_t Rebuilt = 0;

    // For an item brought back (KeepOwnLaterEdits): this copy's entries of each item and the time
    // of the other copy's latest entry of each attachment, deletes left out (a delete ends the
    // item, it sets no field). The other copy's values are told by their fields (TheirValueFrom).
    // Made at the first item brought back, once per merge.
    std::unordered_map<TGuid, std::vector<int>, TGuidHash> OwnEditsByItem;  // ordinals, in log order
    std::unordered_map<merge::TEntryKey, TDateTime, merge::TEntryKeyHash> TheirAttachmentTimes;
    bool EditsIndexed = false;

    void IndexEdits() {
        if (EditsIndexed) return;
        EditsIndexed = true;
        for (std::size_t k = 0; k < OwnEntries.size(); ++k)
            if (OwnEntries[k]->Action != caDelete)
                OwnEditsByItem[OwnEntries[k]->ItemGuid].push_back(static_cast<int>(k));
        for (int k = PrefixEnd; k < TheirLog->Count(); ++k) {
            const TPwdBaseChangeRec& entry = TheirLog->GetEntry(k);
            if (entry.Action == caDelete || entry.FieldCode != fcAttachment) continue;
            const auto [latest, added] = TheirAttachmentTimes.try_emplace(merge::KeyOf(entry), entry.Time);
            if (!added && entry.Time >= latest->second) latest->second = entry.Time;
        }
    }

    const std::vector<int>* OwnEditsOf(const TGuid& item) {
        IndexEdits();
        const auto it = OwnEditsByItem.find(item);
        return it != OwnEditsByItem.end() ? &it->second : nullptr;
    }

    /// The other copy changed that attachment (the key of an attachment's entry) at time or
    /// later. At the same time its entry is the later one: it is recorded after this copy's
    /// entries of that time.
    bool TheirAttachmentFrom(const merge::TEntryKey& key, TDateTime time) {
        IndexEdits();
        const auto it = TheirAttachmentTimes.find(key);
        return it != TheirAttachmentTimes.end() && it->second >= time;
    }

    void Forget(TPwdItem& item) {
        merge::ForEachItem(item, [&](TPwdItem& gone) {
            const auto it = Mine.find(gone.Guid());
            if (it != Mine.end() && it->second == &gone) Mine.erase(it);
        });
    }

    // --- the field a value entry was made for (PwdMergeFields.cpp)
    //
    // A value entry names its field by the id it has in the layout of the folder the record stood
    // in when the entry was made; the record may stand in another layout now, where the field has
    // another id, and ids from two copies' own counters can name two fields. The entry's field is
    // therefore told by its definition (the Uid, and the name by which layouts match fields when a
    // record moves), and found in any layout by that Uid, else by that name, never by the id alone.

    /// The definition of the field an entry was made for; none when it cannot be told. Field is
    /// the number two keys share when they name one field: the same definition, or one name
    /// whatever its letter case (as a record's values move between layouts).
    struct TFieldKey {
        TGuid Uid{};
        std::string Name;
        int Field = -1;
        bool Known() const { return Field >= 0; }
    };
    /// Of one of this copy's entries (mine) or of the other copy's; told once per folder and id.
    const TFieldKey& FieldOf(const TPwdBaseChangeRec& entry, bool mine);
    /// The key of a field definition.
    TFieldKey FieldKeyOf(const TPwdField& field);
    /// The field of layout that key names: by Uid, else by name; nil when none.
    static TPwdField* FieldIn(TPwdFieldsList* layout, const TFieldKey& key);
    /// Tells the fields of this copy's own value entries and indexes them by item and field; done
    /// before the merge changes a layout of this copy, by whose ids they were made.
    void IndexOwnValues();
    /// The first own insert or update of that field of the item at or after the own boundary.
    TPwdBaseChangeRec* FindOwnValue(const TGuid& item, const TFieldKey& key, int boundary) const;
    /// The other copy changed that field of the item at time or later (see TheirAttachmentFrom).
    bool TheirValueFrom(const TGuid& item, const TFieldKey& key, TDateTime time);

private:
    TFieldKey TellField(const TPwdBaseChangeRec& entry, bool mine);
    TFieldKey Key(const TGuid& uid, std::string name);
    void NoteDefinition(const TPwdBaseChangeRec& entry) const;
    std::string LatestName(const TGuid& uid) const;

    std::unordered_map<std::string, int> FieldByName;
    std::unordered_map<TGuid, int, TGuidHash> FieldByUid;
    int NextField = 0;  // the number the next field told apart is given
    // Told once per (folder, id) and copy: a log holds many entries of one field.
    struct TFolderFieldHash {
        std::size_t operator()(const std::pair<TGuid, std::int32_t>& key) const noexcept {
            return TGuidHash{}(key.first) ^ static_cast<std::size_t>(key.second) * 0x9E3779B97F4A7C15ULL;
        }
    };
    std::unordered_map<std::pair<TGuid, std::int32_t>, TFieldKey, TFolderFieldHash> Told[2];
    // The definition entries of both logs (IndexLogs): those that record their field's id by
    // (folder, id), each Uid's latest one, and the Uids each id was given to.
    mutable std::unordered_map<std::pair<TGuid, std::int32_t>, const TPwdBaseChangeRec*, TFolderFieldHash> DefinitionAt;
    mutable std::unordered_map<TGuid, const TPwdBaseChangeRec*, TGuidHash> DefinitionOf;
    mutable std::unordered_map<std::int32_t, std::unordered_set<TGuid, TGuidHash>> DefinitionsById;
    // The ordinals of this copy's value entries of each field of an item, in log order.
    std::unordered_map<std::pair<TGuid, std::int32_t>, std::vector<int>, TFolderFieldHash> OwnValues;
    // The other copy's latest time of each field of an item.
    std::unordered_map<std::pair<TGuid, std::int32_t>, TDateTime, TFolderFieldHash> TheirValues;
    bool TheirValuesIndexed = false;
};

}  // namespace qv
