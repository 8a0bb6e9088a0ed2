// Merging two copies of one database by their change logs.
//
// The receiving copy ("this") replays the change groups of the other copy's log that follow the
// part both logs share, each placed among this copy's own later entries by its time. A change
// that this copy made later than the other copy's change of the same value wins; everything else
// of the other copy is applied. Items are found through GUID indexes of both trees and this
// copy's own entries through indexes by item and by (item, field code, sub-GUID), so a merge costs
// about the size of the two logs' new parts plus one walk of each tree.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Exception.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "database/PwdDatabase.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"

namespace qv {

std::function<void(int)> PwdMergeStepHook;
std::function<void(int)> PwdMergeNameScanHook;

namespace {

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

TEntryKey KeyOf(const TPwdBaseChangeRec& entry) {
    // An icon entry's sub-GUID names the icon chosen, not a part of the item: two icon changes of
    // one item are changes of the same thing whatever icons they chose.
    return {entry.ItemGuid, entry.FieldCode, entry.FieldCode == fcIcon ? TGuid{} : entry.SubGuid};
}

TPwdFolder* AsFolder(TPwdItem* item) {
    return item != nullptr && item->IsFolder() ? static_cast<TPwdFolder*>(item) : nullptr;
}

TPwdPassword* AsRecord(TPwdItem* item) {
    return item != nullptr && item->ItemType() == itPassword ? static_cast<TPwdPassword*>(item) : nullptr;
}

bool HoldsValue(TPwdField& field) {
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

using TItemIndex = std::unordered_map<TGuid, TPwdItem*, TGuidHash>;

void IndexTree(TPwdItem& top, TItemIndex& index, bool replace) {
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

TPwdItem* Find(const TItemIndex& index, const TGuid& guid) {
    const auto it = index.find(guid);
    return it != index.end() ? it->second : nullptr;
}

bool IsInside(const TPwdItem* item, const TPwdItem* ancestor) {
    for (const TPwdItem* up = item; up != nullptr; up = up->GetParentFolder())
        if (up == ancestor) return true;
    return false;
}

/// The field of the target record that a value entry of the source record's field id names. Ids
/// come from each copy's own counter, so two copies that added a field apart can give two fields
/// one id: the definition's Uid, which both copies share once the definition is merged, decides
/// first; then the id; then the source field's name (the record's layout changed meanwhile). When
/// the other copy no longer has the record, the layout of the folder the record stood in there
/// when the entry was made tells the Uid and the name, else its copy of the target's layout.
TPwdField* FindValueField(const TItemIndex& theirs, const TPwdFolder& theirRoot, TPwdPassword& target,
                          TPwdPassword* source, const TPwdBaseChangeRec& entry) {
    TPwdFieldsList* fields = target.GetFields();
    if (fields == nullptr) return nullptr;
    const std::int32_t id = entry.FieldCode;
    const TPwdFieldsList* sourceFields = source != nullptr ? source->GetFields() : nullptr;
    if (sourceFields == nullptr) {
        const TPwdItem* then = IsNullGuid(entry.ParentGuid) ? &theirRoot : Find(theirs, entry.ParentGuid);
        if ((then == nullptr || !then->IsFolder()) && fields->Folder() != nullptr)
            then = Find(theirs, fields->Folder()->Guid());
        if (then != nullptr && then->IsFolder()) sourceFields = static_cast<const TPwdFolder*>(then)->GetFields();
    }
    const TPwdField* named = sourceFields != nullptr ? sourceFields->FindById(id) : nullptr;
    TPwdField* field = named != nullptr && !IsNullGuid(named->Uid()) ? fields->FindByUid(named->Uid()) : nullptr;
    if (field == nullptr) field = fields->FindById(id);
    if (field == nullptr && named != nullptr) field = fields->FindByName(named->Name());
    return field;
}

/// Sets the value of a stamp field (modification date or author) of the target record from the
/// source record, adding the field to the target's layout when it has none.
void CopyStamp(TPwdPassword& target, TPwdPassword& source, int subType) {
    TPwdFieldsList* from = source.GetFields();
    TPwdField* sourceField = from != nullptr ? from->FindBySubType(subType) : nullptr;
    if (sourceField == nullptr) return;
    TPwdFieldsList* fields = target.GetFields();
    if (fields == nullptr) return;
    TPwdField* field = fields->FindBySubType(subType);
    if (field == nullptr) {
        const bool isDate = subType == fstModified;
        field = fields->AddField(isDate ? "Modified" : "Modified by", isDate ? ftDateTime : ftText, subType);
        field->SetSection(std::max(0, fields->SectionCount() - 1));
        fields = target.GetFields();  // lays the record out for the new field
        if (fields == nullptr) return;
        field = fields->FindBySubType(subType);
        if (field == nullptr) return;
    }
    source.GetFields();
    if (subType == fstModified) {
        const TDateTime value = sourceField->GetAsDateTime();
        target.GetFields();
        if (field->GetAsDateTime() != value) field->SetAsDateTime(value);
    } else {
        const SecureString value = ReadUnrestricted(*sourceField);
        target.GetFields();
        if (ReadUnrestricted(*field) != value) field->SetText(value.View());
    }
}

}  // namespace

/// The working state of one merge.
struct TMergeState {
    TPwdBase* Other = nullptr;
    int PrefixEnd = 0;
    std::int32_t Inserted = 0;
    std::int32_t Updated = 0;
    std::int32_t Deleted = 0;
    std::int32_t Denied = 0;
    /// Something of this copy or its log changed.
    bool Changed = false;

    TItemIndex Mine;
    TItemIndex Theirs;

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
    std::unordered_map<TEntryKey, std::vector<int>, TEntryKeyHash> OwnByKey;
    std::unordered_set<TGuid, TGuidHash> TailGroups;
    bool TailSorted = true;

    // The current group: own entries before the place its entries go.
    int Boundary = 0;

    // The current run.
    bool RunDenied = false;
    TPwdItem* Target = nullptr;
    bool TargetOpened = false;

    /// The first own insert or update with that key at or after the own boundary, or nil.
    TPwdBaseChangeRec* FindOwn(const TEntryKey& key, int boundary) const {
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
        const TPwdItem* item = Find(Mine, id);
        if (item == nullptr) item = Find(Theirs, id);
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
        const TPwdItem* item = Find(Mine, folder);
        if (item == nullptr) item = Find(Theirs, folder);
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
            const TPwdItem* item = Find(*index, id);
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
        const auto bytes = [](const TGuid& a, const TGuid& b) { return std::memcmp(a.Bytes, b.Bytes, sizeof a.Bytes); };
        std::sort(places.begin(), places.end(), [&](const TPlacement& a, const TPlacement& b) {
            if (a.Time != b.Time) return a.Time < b.Time;
            if (const int c = bytes(a.Group, b.Group); c != 0) return c < 0;
            return bytes(a.Folder, b.Folder) < 0;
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
                        else if (const int c = bytes(tie[m].Group, tie[t].Group); c != 0)
                            latest = c > 0 ? m : t;
                        else
                            latest = bytes(tie[m].Folder, tie[t].Folder) > 0 ? m : t;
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
                const TPwdItem* item = Find(Mine, entry.ItemGuid);
                if (item == nullptr) item = Find(Theirs, entry.ItemGuid);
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
        std::sort(placed.begin(), placed.end(),
                  [](const TGuid& a, const TGuid& b) { return std::memcmp(a.Bytes, b.Bytes, sizeof a.Bytes) < 0; });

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
                if (*fate.Fallback != RootGuid &&
                    (wentBack == nullptr || std::memcmp(it->Bytes, wentBackId.Bytes, sizeof wentBackId.Bytes) < 0)) {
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
                } else if (standing.Time > best ||
                           (standing.Time == best &&
                            std::memcmp(it->Bytes, earliestId.Bytes, sizeof earliestId.Bytes) > 0)) {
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

    /// What the logs last say of a folder: the folder it stood in, from its latest folder-name
    /// entry by time in either log (of equal times, the other copy's, the later in its log), and
    /// its name, from the latest of those that named it (an insert or a rename: a delete records
    /// the name that copy knew, which can be older); nothing when neither log names it.
    struct TRemembered {
        std::string Name;
        TGuid Parent{};
    };
    std::optional<TRemembered> Remembered(const TGuid& folder) const {
        if (!NamesIndexed) IndexNames();
        const auto it = LastNames.find(folder);
        if (it == LastNames.end()) return std::nullopt;
        const TPwdBaseChangeRec& latest = *it->second.Latest;
        const SecureString name =
            it->second.Named != nullptr ? it->second.Named->GetNewValue() : latest.GetOldValue();
        return TRemembered{std::string(name.View()), latest.ParentGuid};
    }
    const TPwdBaseChangesLog* MineLog = nullptr;
    const TPwdBaseChangesLog* TheirLog = nullptr;
    // Each folder's latest folder-name entry and latest naming entry, indexed on first use: one
    // reading of each log however many folders are asked for. Entries stay where they are in
    // memory while the merge adds to this copy's log; those it received in this merge are the
    // other copy's, read there.
    struct TLastNames {
        const TPwdBaseChangeRec* Latest = nullptr;
        const TPwdBaseChangeRec* Named = nullptr;
    };
    mutable std::unordered_map<TGuid, TLastNames, TGuidHash> LastNames;
    mutable bool NamesIndexed = false;
    void IndexNames() const {
        int read = 0;
        for (const TPwdBaseChangesLog* log : {MineLog, TheirLog}) {
            for (int k = 0; k < log->Count(); ++k) {
                const TPwdBaseChangeRec& entry = log->GetEntry(k);
                if (entry.FieldCode != fcFolderName || (log == MineLog && entry.Received)) continue;
                TLastNames& last = LastNames[entry.ItemGuid];
                if (last.Latest == nullptr || entry.Time >= last.Latest->Time) last.Latest = &entry;
                if (entry.Action != caDelete && (last.Named == nullptr || entry.Time >= last.Named->Time))
                    last.Named = &entry;
            }
            read += log->Count();
        }
        NamesIndexed = true;
        if (PwdMergeNameScanHook) PwdMergeNameScanHook(read);
    }
    /// Folders made again from the logs alone, which come back without rights of their own.
    std::int32_t Rebuilt = 0;

    // For an item brought back (KeepOwnLaterEdits): this copy's entries of each item and the other
    // copy's latest entry of each thing, deletes left out (a delete ends the item, it sets no
    // field). Made at the first item brought back, once per merge.
    std::unordered_map<TGuid, std::vector<int>, TGuidHash> OwnEditsByItem;  // ordinals, in log order
    std::unordered_map<TEntryKey, const TPwdBaseChangeRec*, TEntryKeyHash> TheirLatest;
    bool EditsIndexed = false;

    void IndexEdits() {
        if (EditsIndexed) return;
        EditsIndexed = true;
        for (std::size_t k = 0; k < OwnEntries.size(); ++k)
            if (OwnEntries[k]->Action != caDelete)
                OwnEditsByItem[OwnEntries[k]->ItemGuid].push_back(static_cast<int>(k));
        for (int k = PrefixEnd; k < TheirLog->Count(); ++k) {
            const TPwdBaseChangeRec& entry = TheirLog->GetEntry(k);
            if (entry.Action == caDelete) continue;
            const TPwdBaseChangeRec*& latest = TheirLatest[KeyOf(entry)];
            if (latest == nullptr || entry.Time >= latest->Time) latest = &entry;
        }
    }

    const std::vector<int>* OwnEditsOf(const TGuid& item) {
        IndexEdits();
        const auto it = OwnEditsByItem.find(item);
        return it != OwnEditsByItem.end() ? &it->second : nullptr;
    }

    /// The other copy changed that thing at time or later. At the same time its entry is the
    /// later one: it is recorded after this copy's entries of that time.
    bool TheirsFrom(const TEntryKey& key, TDateTime time) {
        IndexEdits();
        const auto it = TheirLatest.find(key);
        return it != TheirLatest.end() && it->second->Time >= time;
    }

    void Forget(TPwdItem& item) {
        ForEachItem(item, [&](TPwdItem& gone) {
            const auto it = Mine.find(gone.Guid());
            if (it != Mine.end() && it->second == &gone) Mine.erase(it);
        });
    }
};

namespace {

/// The field of the record's layout that this copy's value entry names. The entry's id is one of
/// the layout of the folder the record stood in then; brought back elsewhere (the other copy moved
/// it), the record can have another layout, where the field is found by its Uid, then its name.
TPwdField* OwnValueField(const TMergeState& state, TPwdPassword& record, const TPwdBaseChangeRec& entry) {
    TPwdFieldsList* fields = record.GetFields();
    if (fields == nullptr) return nullptr;
    const TPwdFolder* then = IsNullGuid(entry.ParentGuid) ? record.GetBase() : nullptr;
    if (then == nullptr) then = AsFolder(Find(state.Mine, entry.ParentGuid));
    if (then == nullptr) then = AsFolder(Find(state.Theirs, entry.ParentGuid));
    const TPwdFieldsList* thenFields = then != nullptr ? then->GetFields() : nullptr;
    const TPwdField* named =
        thenFields != nullptr && thenFields != fields ? thenFields->FindById(entry.FieldCode) : nullptr;
    if (named == nullptr) return fields->FindById(entry.FieldCode);
    TPwdField* field = !IsNullGuid(named->Uid()) ? fields->FindByUid(named->Uid()) : nullptr;
    return field != nullptr ? field : fields->FindByName(named->Name());
}

/// Gives the folder the name of its latest insert or rename among the new entries, if it has
/// another; true when it did.
bool TakeLatestName(TPwdBase& base, const TMergeState& state, TPwdFolder& folder) {
    const TMergeState::TFate* fate = state.FateOf(folder.Guid());
    if (fate == nullptr || fate->Name == nullptr) return false;
    const SecureString name = fate->Name->GetNewValue();
    if (name.View() == folder.StoredName()) return false;
    TPwdBase::TUpdateScope quiet(&base);
    folder.SetName(std::string(name.View()));
    return true;
}

/// A record brought back is made from the other copy's, whose fields hold the other copy's latest
/// edits. Where this copy edited a field later (before it deleted the record) its edit is the
/// latest, and stands as it would had the record never gone: a value, or an attachment's removal.
/// (An attachment's content and a built-in icon are not in the log; the other copy's stay.)
void KeepOwnLaterEdits(TMergeState& state, TPwdPassword& record, TPwdPassword& source) {
    const std::vector<int>* own = state.OwnEditsOf(record.Guid());
    if (own == nullptr) return;
    // This copy's latest entry of each field and attachment; two ids (of two layouts the record
    // stood in) can name one field. In log order, so that of equal times the later entry wins.
    std::unordered_map<TPwdField*, const TPwdBaseChangeRec*> values;
    std::unordered_map<TGuid, const TPwdBaseChangeRec*, TGuidHash> attachments;
    const auto later = [](const TPwdBaseChangeRec*& kept, const TPwdBaseChangeRec* entry) {
        if (kept == nullptr || entry->Time >= kept->Time) kept = entry;
    };
    for (const int ordinal : *own) {
        const TPwdBaseChangeRec* entry = state.OwnEntries[static_cast<std::size_t>(ordinal)];
        if (entry->FieldCode >= 0) {
            if (TPwdField* field = OwnValueField(state, record, *entry)) later(values[field], entry);
        } else if (entry->FieldCode == fcAttachment) {
            later(attachments[entry->SubGuid], entry);
        }
    }
    for (const auto& [field, entry] : values) {
        // The other copy's entries name the field by its own id there.
        const TPwdFieldsList* sourceFields = source.GetFields();
        const TPwdField* theirField =
            sourceFields != nullptr && !IsNullGuid(field->Uid()) ? sourceFields->FindByUid(field->Uid()) : nullptr;
        const std::int32_t theirId = theirField != nullptr ? theirField->Id() : entry->FieldCode;
        if (state.TheirsFrom({record.Guid(), theirId, entry->SubGuid}, entry->Time)) continue;
        try {
            const SecureString value = entry->GetNewValue();
            record.GetFields();
            if (ReadUnrestricted(*field) != value) {
                field->SetText(value.View());
                state.Changed = true;
            }
        } catch (const Exception&) {
            // A value this copy cannot write stays as the other copy has it.
        }
    }
    for (const auto& [guid, entry] : attachments) {
        if (!entry->GetNewValue().empty() || state.TheirsFrom(KeyOf(*entry), entry->Time)) continue;
        TPwdFilesList& files = record.GetAttachments();
        const int at = files.IndexOfGuid(guid);
        if (at < 0) continue;
        try {
            files.Delete(at);
            state.Changed = true;
        } catch (const Exception&) {
            // Without the right to remove it, the attachment stays.
        }
    }
}

}  // namespace

void TPwdBase::Synchronize(std::string& report, TPwdBase& other, bool exclusive) {
    report.clear();
    TMergeState state;
    state.Other = &other;

    TPwdBaseChangesLog& mine = m_changesLog;
    TPwdBaseChangesLog& theirs = other.ChangesLog();
    int prefixEnd = 0;
    while (prefixEnd < mine.Count() && prefixEnd < theirs.Count() &&
           mine.GetEntry(prefixEnd).ChangeGroup == theirs.GetEntry(prefixEnd).ChangeGroup) {
        ++prefixEnd;
    }
    state.PrefixEnd = prefixEnd;

    const bool thisMerging = m_merging;
    const bool otherMerging = other.m_merging;
    const auto finish = [&] {
        for (int k = prefixEnd; k < mine.Count(); ++k) mine.GetEntry(k).Received = false;
        m_merging = thisMerging;
        other.m_merging = otherMerging;
    };
    if (exclusive) {
        m_merging = true;
        other.m_merging = true;
    }
    try {
        if (prefixEnd < theirs.Count()) {
            IndexTree(*this, state.Mine, false);
            IndexTree(other, state.Theirs, false);
            for (int k = prefixEnd; k < mine.Count(); ++k) {
                TPwdBaseChangeRec& entry = mine.GetEntry(k);
                const int ordinal = static_cast<int>(state.OwnEntries.size());
                state.OwnEntries.push_back(&entry);
                state.Tail.push_back({true, ordinal});
                // A delete records the values the item held, as a trace; it is no edit of them,
                // and an edit of the other copy's made before it is not held back by it.
                if (entry.Action != caDelete) state.OwnByKey[KeyOf(entry)].push_back(ordinal);
                state.TailGroups.insert(entry.ChangeGroup);
                if (k > prefixEnd && mine.GetEntry(k - 1).Time > entry.Time) state.TailSorted = false;
                state.Note(entry, true, k);
            }
            for (int k = prefixEnd; k < theirs.Count(); ++k) state.Note(theirs.GetEntry(k), false, k);
            state.MineLog = &mine;
            state.TheirLog = &theirs;
            state.RootGuid = Guid();
            state.Resolve();
        }
        int i = prefixEnd;
        while (i < theirs.Count()) ApplyChangeGroup(state, prefixEnd, i);
        if (prefixEnd < theirs.Count()) SettleItems(state);
        DeleteEmptiedFolders(state);

        if ((other.Options() & optMergeRemote) != 0) {
            std::int32_t options = m_options | optMergeReceived | optMergeRemote;
            if (GetMasterAppState() == 2) options &= ~optMergeRemote;
            if (options != m_options) {
                m_options = options;
                state.Changed = true;
            }
        }
    } catch (...) {
        finish();
        if (state.Changed) SetModified(true);
        throw;
    }
    finish();
    if (state.Changed) SetModified(true);

    const auto line = [&](const char* text, std::int32_t count) {
        if (count <= 0) return;
        std::string format = text;
        const std::size_t at = format.find(" %d");
        if (at != std::string::npos) format = format.substr(0, at) + "\t%d" + format.substr(at + 3);
        if (!report.empty()) report += '\n';
        report += Format(format, count);
    };
    line(res::pwdbase::sSyncInserted, state.Inserted);
    line(res::pwdbase::sSyncUpdated, state.Updated);
    line(res::pwdbase::sSyncDeleted, state.Deleted);
    line(res::pwdbase::sSyncAccessDenied, state.Denied);
    line(res::pwdbase::sSyncRebuilt, state.Rebuilt);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!report.empty() && blank(report.back())) report.pop_back();
    std::size_t lead = 0;
    while (lead < report.size() && blank(report[lead])) ++lead;
    report.erase(0, lead);
}

void TPwdBase::DeleteEmptiedFolders(TMergeState& state) {
    // A folder whose latest entry in the log is its delete was held back by items it held then:
    // once it is empty nothing holds it any more. Checked on every merge, whatever it replayed,
    // since a copy can also empty such a folder by its own edits.
    std::vector<TPwdFolder*> empty;
    ForEachItem(*this, [&](TPwdItem& item) {
        TPwdFolder* folder = AsFolder(&item);
        if (folder != nullptr && folder != this && folder->GetItems().Count() == 0) empty.push_back(folder);
    });
    const bool loggingWas = m_changeLogging;
    m_changeLogging = false;
    const TFinally restoreLogging([&] { m_changeLogging = loggingWas; });
    while (!empty.empty()) {
        std::unordered_map<TGuid, TPwdFolder*, TGuidHash> pending;
        for (TPwdFolder* folder : empty) pending.emplace(folder->Guid(), folder);
        empty.clear();
        std::vector<TPwdFolder*> deleted;
        for (int k = m_changesLog.Count() - 1; k >= 0 && !pending.empty(); --k) {
            const TPwdBaseChangeRec& entry = m_changesLog.GetEntry(k);
            // An insert or a move into the folder after its delete is a use of it: it stays.
            if (TMergeState::IsPlace(entry)) pending.erase(entry.ParentGuid);
            const auto it = pending.find(entry.ItemGuid);
            if (it == pending.end()) continue;
            if (entry.Action == caDelete && entry.FieldCode == fcFolderName) deleted.push_back(it->second);
            pending.erase(it);
        }
        for (TPwdFolder* folder : deleted) {
            if (!folder->HasRights("D")) continue;
            TPwdFolder* parent = folder->GetParentFolder();
            state.Forget(*folder);
            folder->Free();
            ++state.Deleted;
            state.Changed = true;
            if (parent != nullptr && parent != this && parent->GetItems().Count() == 0) empty.push_back(parent);
        }
    }
}

bool TPwdBase::CheckMergeRights(TMergeState& /*state*/, const TPwdBaseChangeRec& first, TPwdItem* target,
                                TPwdItem* source) {
    switch (first.FieldCode) {
        case fcMove:
            return target->HasRights("U");
        case fcSection:
        case fcFieldDefinition:
            return target->HasRights("A");
        case fcAttachment:
            return target->HasRights("L") && (source == nullptr || source->HasRights("S"));
        default:
            return target->HasRights("U");
    }
}

TPwdFolder* TPwdBase::EnsureFolder(TMergeState& state, const TGuid& folderGuid) {
    if (TPwdItem* mine = Find(state.Mine, folderGuid)) return AsFolder(mine);  // a record is no parent
    TPwdFolder* theirs = AsFolder(Find(state.Theirs, folderGuid));
    if (theirs == nullptr) return nullptr;
    if (theirs == state.Other) return this;
    TPwdFolder* theirParent = theirs->GetParentFolder();
    if (theirParent == nullptr) return nullptr;
    TPwdFolder* parent = EnsureFolder(state, theirParent->Guid());
    if (parent == nullptr) return nullptr;
    if (!parent->HasRights("I")) {
        state.RunDenied = true;
        return nullptr;
    }
    if (parent->Depth() + 1 > kMaxFolderDepth) return nullptr;
    TPwdItem* folder = MakeLike(state, *parent, *theirs, true);
    try {
        folder->Post();
    } catch (...) {
        state.Mine.erase(folderGuid);
        if (folder->EditState() == esNew) folder->Cancel();
        throw;
    }
    state.Changed = true;
    return static_cast<TPwdFolder*>(folder);
}

TPwdFolder* TPwdBase::MadeFromLog(TMergeState& state, const TGuid& folderGuid, TPwdItem* content) {
    if (TPwdFolder* folder = EnsureFolder(state, folderGuid)) return folder;
    if (state.RunDenied) return nullptr;
    // Neither copy has the folder any more, yet something stays in it: it is made again as the
    // logs last name it, in the folder they last put it in, and so on up to a folder this copy
    // has or can make from the other's. Only a GUID that neither copy holds is made so (a record's
    // stays a record's). The chain starts at the root where the logs name nothing further up, and
    // where they come round to a folder already in it (a forged log can name two folders each
    // other's parent): each folder is made once.
    std::vector<std::pair<TGuid, TMergeState::TRemembered>> chain;
    std::unordered_set<TGuid, TGuidHash> inChain;
    TPwdFolder* parent = this;
    TGuid next = folderGuid;
    while (static_cast<int>(chain.size()) < kMaxFolderDepth) {
        if (Find(state.Mine, next) != nullptr || Find(state.Theirs, next) != nullptr) break;
        std::optional<TMergeState::TRemembered> remembered = state.Remembered(next);
        if (!remembered) break;
        inChain.insert(next);
        chain.emplace_back(next, std::move(*remembered));
        next = chain.back().second.Parent;
        if (inChain.contains(next)) break;
        if (TPwdFolder* folder = EnsureFolder(state, next)) {
            parent = folder;
            break;
        }
        if (state.RunDenied) return nullptr;
    }
    if (chain.empty()) return nullptr;

    int depth = parent->Depth();
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        if (!parent->HasRights("I") || ++depth > kMaxFolderDepth) return nullptr;
        const TGuid& guid = link->first;
        auto* folder = static_cast<TPwdFolder*>(parent->GetItems().AddItem(itFolder, false, &guid));
        state.Mine[guid] = folder;
        try {
            {
                TUpdateScope quiet(this);
                folder->SetName(link->second.Name);
            }
            // What goes in keeps its fields: the folder takes the layout the item has in the other
            // copy.
            TPwdPassword* record = guid == folderGuid ? AsRecord(content) : nullptr;
            const TPwdFieldsList* layout = record != nullptr ? record->GetFields() : nullptr;
            if (layout != nullptr && (folder->GetFields() == nullptr || !folder->GetFields()->SameLayout(*layout))) {
                folder->ResetFields(0);
                folder->OwnFields()->Assign(*layout);
            }
            folder->Post();
        } catch (...) {
            state.Mine.erase(guid);
            if (folder->EditState() == esNew) folder->Cancel();
            throw;
        }
        // Rights are not in the log, and no copy holds the folder's: it inherits its parent's.
        ++state.Rebuilt;
        state.Changed = true;
        parent = folder;
    }
    return parent;
}

TPwdFolder* TPwdBase::ParentFor(TMergeState& state, const TGuid& id, TPwdItem& source, const TGuid& logged,
                                bool revive) {
    TPwdFolder* folder = nullptr;
    if (const std::optional<TGuid> place = state.Place(id)) {
        folder = MadeFromLog(state, *place, &source);
        if (folder == nullptr && state.RunDenied) return nullptr;
    }
    // Not placed by these entries: an item brought back where the other copy has it; an insert
    // only where its entry names (a log naming no folder there changes nothing).
    if (const TPwdFolder* theirParent = source.GetParentFolder();
        folder == nullptr && revive && theirParent != nullptr) {
        folder = EnsureFolder(state, theirParent->Guid());
        if (folder == nullptr && state.RunDenied) return nullptr;
    }
    if (folder == nullptr) folder = EnsureFolder(state, logged);
    // The folders made on the way may have made the item itself: the other copy holds it above
    // the folder the logs put it in. It is not made twice.
    return Find(state.Mine, id) == nullptr ? folder : nullptr;
}

TPwdItem* TPwdBase::MakeLike(TMergeState& state, TPwdFolder& parent, TPwdItem& source, bool whole) {
    const TGuid guid = source.Guid();
    TPwdItem* item = parent.GetItems().AddItem(source.ItemType(), false, &guid);
    state.Mine[guid] = item;
    try {
        if (whole) {
            item->Assign(source);
            // A copy between databases gives attachments new GUIDs; the item brought back must keep
            // the other copy's, which its later entries name.
            TPwdPassword* record = AsRecord(item);
            TPwdPassword* from = AsRecord(&source);
            if (record != nullptr && from != nullptr) {
                record->KeepAttachmentGuids(*from);
                // Not quite whole: what this copy edited later than the other copy stays.
                KeepOwnLaterEdits(state, *record, *from);
            }
            // A folder takes its latest name of the new entries, which can be this copy's (the
            // other copy's has not seen it): it is made with it, as no rename follows a make.
            if (TPwdFolder* folder = AsFolder(item)) TakeLatestName(*this, state, *folder);
            PlaceLike(*item, source);
        }
        AdoptPermissions(*item, source);
    } catch (...) {
        state.Mine.erase(guid);
        if (item->EditState() == esNew) item->Cancel();
        throw;
    }
    return item;
}

void TPwdBase::PlaceLike(TPwdItem& item, const TPwdItem& source) {
    TPwdFolder* parent = item.GetParentFolder();
    const TPwdFolder* theirParent = source.GetParentFolder();
    if (parent == nullptr || theirParent == nullptr || !(parent->Guid() == theirParent->Guid())) return;
    // Right after the nearest item before it in the other copy's folder that stands here too.
    std::vector<TPwdItem*>& items = parent->GetItems().m_items;
    std::unordered_set<TGuid, TGuidHash> here;
    for (const TPwdItem* sibling : items)
        if (sibling != nullptr && sibling != &item) here.insert(sibling->Guid());
    const TPwdItemsList& theirs = theirParent->GetItems();
    const TPwdItem* before = nullptr;
    for (int k = theirs.IndexOf(&source) - 1; k >= 0 && before == nullptr; --k)
        if (here.contains(theirs.GetItem(k)->Guid())) before = theirs.GetItem(k);
    auto place = items.begin();
    if (before != nullptr) {
        place = std::find_if(items.begin(), items.end(), [&](const TPwdItem* sibling) {
            return sibling != nullptr && sibling->Guid() == before->Guid();
        });
        if (place != items.end()) ++place;
    }
    const auto at = std::find(items.begin(), items.end(), &item);
    if (at != items.end() && place < at) std::rotate(place, at, at + 1);
}

void TPwdBase::AdoptPermissions(TPwdItem& item, const TPwdItem& source) {
    // Rights are not in the log: an item made from the other copy's takes its rights from there.
    if (!HasRights("A")) return;
    if (source.Permissions() == nullptr) {
        item.m_permissions.reset();
        return;
    }
    auto own = std::make_unique<TPwdPermissionsList>(this);
    own->Assign(*source.Permissions());
    item.m_permissions = std::move(own);
}

void TPwdBase::SettleItems(TMergeState& state) {
    // In GUID order, so that copies settling the same items take the same steps.
    const auto byBytes = [](const TGuid& a, const TGuid& b) {
        return std::memcmp(a.Bytes, b.Bytes, sizeof a.Bytes) < 0;
    };
    std::vector<TGuid> ids;
    ids.reserve(state.Fates.size());
    for (const auto& [id, fate] : state.Fates)
        if (!state.DeniedItems.contains(id) && Find(state.Mine, id) != this) ids.push_back(id);
    std::sort(ids.begin(), ids.end(), byBytes);

    const bool loggingWas = m_changeLogging;
    m_changeLogging = false;
    const TFinally restoreLogging([&] { m_changeLogging = loggingWas; });

    // An item missing here that stays (a folder that this copy deleted and the other copy used
    // later) is made from the other copy's, whole. The other copy's runs made what they inserted
    // or changed (or refused it), but not what this copy's log holds too past the shared prefix
    // (two logs that hold the same entries in another order share no prefix there): such an
    // insert is not replayed, and this copy may have deleted the item since.
    const auto insertedByTheirRun = [](const TMergeState::TFate& fate) {
        for (const TMergeState::TPlacement& place : fate.Places)
            if (!place.Move && place.TheirAt >= 0 && place.MineAt < 0) return true;
        return false;
    };
    for (const TGuid& id : ids) {
        const TMergeState::TFate* fate = state.FateOf(id);
        TPwdItem* source = Find(state.Theirs, id);
        if (state.Gone(id) || insertedByTheirRun(*fate) || Find(state.Mine, id) != nullptr || source == nullptr ||
            source == state.Other)
            continue;
        TPwdFolder* parent = ParentFor(state, id, *source, TGuid{}, true);
        if (parent == nullptr || !parent->HasRights("I")) continue;
        if (source->IsFolder() && parent->Depth() + 1 > kMaxFolderDepth) continue;
        MakeLike(state, *parent, *source, true)->Post();
        ++state.Inserted;
        state.Changed = true;
    }

    // Its folder and, for a folder, its name.
    const auto settle = [&](const TGuid& id) {
        TPwdItem* item = Find(state.Mine, id);
        if (item == nullptr || item == this || state.DeniedItems.contains(id)) return;
        const std::optional<TGuid> desired = state.Place(id);
        if (desired) {
            TPwdFolder* folder = MadeFromLog(state, *desired, Find(state.Theirs, id));
            if (folder != nullptr && folder != item->GetParentFolder() && !IsInside(folder, item) &&
                item->HasRights("U")) {
                try {
                    TPwdItem* moved = item->MoveTo(folder);
                    IndexTree(*moved, state.Mine, true);
                    item = moved;
                    ++state.Updated;
                    state.Changed = true;
                } catch (const Exception&) {
                    // A move this copy cannot make (too deep) leaves the item where it is.
                }
            }
        }
        TPwdFolder* folder = AsFolder(item);
        if (folder != nullptr && folder->HasRights("U") && TakeLatestName(*this, state, *folder)) state.Changed = true;
    };

    // What goes: items a later delete removes, unless something that stays is to stand in them.
    std::unordered_set<TGuid, TGuidHash> gone;
    for (const TGuid& id : ids) {
        const TPwdItem* item = Find(state.Mine, id);
        if (state.Gone(id) && item != nullptr && item->HasRights("D")) gone.insert(id);
    }
    std::unordered_set<TGuid, TGuidHash> held;
    std::unordered_set<TGuid, TGuidHash> climbed;
    const auto holdAbove = [&](const TGuid& id) {
        // Every folder above an item that stays, in the tree the entries ask for, stays too.
        for (std::optional<TGuid> up = state.DesiredParent(id); up && climbed.insert(*up).second;
             up = state.DesiredParent(*up)) {
            if (gone.contains(*up)) held.insert(*up);
        }
    };
    for (const TGuid& id : ids)
        if (!gone.contains(id)) holdAbove(id);
    for (const TGuid& id : gone) {
        // What no entry names stays where it stands.
        const TPwdFolder* folder = AsFolder(Find(state.Mine, id));
        if (folder == nullptr) continue;
        for (const TPwdItem* child : folder->GetItems()) {
            if (child == nullptr || gone.contains(child->Guid())) continue;
            if (state.DesiredParent(child->Guid()) == id) {
                held.insert(id);
                holdAbove(id);
                break;
            }
        }
    }

    // Top down in the tree the entries ask for, so that no move is refused for where a folder
    // stands only until its own move: each item goes after the folders it is to stand in.
    std::unordered_map<TGuid, int, TGuidHash> depths;
    std::vector<TGuid> chain;
    const auto depthOf = [&](const TGuid& id) {
        chain.clear();
        int depth = 0;
        for (std::optional<TGuid> at = id; at;) {
            if (const auto known = depths.find(*at); known != depths.end()) {
                depth = known->second;
                break;
            }
            // A loop left in the chain (folders the logs name inside each other) ends there.
            if (std::find(chain.begin(), chain.end(), *at) != chain.end() ||
                chain.size() > static_cast<std::size_t>(kMaxFolderDepth))
                break;
            chain.push_back(*at);
            at = state.DesiredParent(*at);
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) depths[*it] = ++depth;
        return depths[id];
    };
    std::vector<std::pair<int, TGuid>> order;
    for (const TGuid& id : ids)
        if (!gone.contains(id) || held.contains(id)) order.emplace_back(depthOf(id), id);
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : byBytes(a.second, b.second);
    });
    for (const auto& [depth, id] : order) settle(id);

    // The deepest first, so that a folder whose items all go goes after them; one that still holds
    // an item that stays is kept for it, and settled as any other.
    std::vector<std::pair<int, TGuid>> deletions;
    for (const TGuid& id : ids) {
        if (!gone.contains(id) || held.contains(id)) continue;
        if (TPwdItem* item = Find(state.Mine, id)) {
            const TPwdFolder* parent = item->GetParentFolder();
            deletions.emplace_back(parent != nullptr ? parent->Depth() + 1 : 0, id);
        }
    }
    std::stable_sort(deletions.begin(), deletions.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<TGuid> kept;
    for (const auto& [depth, id] : deletions) {
        TPwdItem* item = Find(state.Mine, id);
        if (item == nullptr || item == this) continue;
        const TPwdFolder* folder = AsFolder(item);
        if (folder != nullptr && folder->GetItems().Count() > 0) {
            kept.push_back(id);
            continue;
        }
        state.Forget(*item);
        item->Free();
        ++state.Deleted;
        state.Changed = true;
    }
    for (const TGuid& id : kept) settle(id);
}

void TPwdBase::CopyLayoutFrom(TPwdFolder& folder, TPwdFolder& sourceFolder) {
    const TPwdFieldsList* from = sourceFolder.GetFields();
    // Checked before anything changes: a definition without a Uid cannot be copied.
    if (from != nullptr) {
        for (int k = 0; k < from->Count(); ++k)
            if (IsNullGuid(from->GetField(k)->Uid())) throw Exception(res::pwdbase::sAssignEmptyUid);
    }
    folder.ResetFields(2);
    TPwdFieldsList& fields = *folder.OwnFields();
    const auto marked = [](const TPwdField* field) { return field->Id() < -1; };
    if (from != nullptr) {
        for (int k = 0; k < from->Count(); ++k) {
            const TPwdField& source = *from->GetField(k);
            // Only a copy not yet claimed: two fields of one name take two fields.
            TPwdField* field = nullptr;
            for (int n = 0; n < fields.Count() && field == nullptr; ++n) {
                TPwdField* candidate = fields.GetField(n);
                // A system field only stands for the same kind of system field: it cannot change kind.
                const bool sameKind =
                    !(candidate->IsSystem() || source.IsSystem()) || candidate->SubType() == source.SubType();
                if (marked(candidate) && sameKind && CompareTextNoCase(candidate->Name(), source.Name()) == 0)
                    field = candidate;
            }
            if (field != nullptr) {
                field->SetFieldType(source.FieldType());
                field->SetSubType(source.SubType());
            } else {
                field = fields.AddField(source.Name(), source.FieldType(), source.SubType(), source.Id());
            }
            field->Assign(source);
        }
    }
    // Copies the source lacks go, unless dropping them would lose something: a system field cannot
    // be deleted, and a field holding values holds this copy's data.
    std::vector<TPwdField*> unclaimed;
    for (int n = 0; n < fields.Count(); ++n)
        if (marked(fields.GetField(n))) unclaimed.push_back(fields.GetField(n));
    std::vector<bool> keep(unclaimed.size(), false);
    for (std::size_t u = 0; u < unclaimed.size(); ++u) keep[u] = unclaimed[u]->IsSystem();
    fields.ForEachRecord([&](TPwdPassword& record) {
        if (record.GetFields() != &fields) return;
        for (std::size_t u = 0; u < unclaimed.size(); ++u)
            if (!keep[u] && HoldsValue(*unclaimed[u])) keep[u] = true;
    });
    for (std::size_t u = 0; u < unclaimed.size(); ++u) {
        TPwdField* field = unclaimed[u];
        if (!keep[u]) {
            fields.DeleteField(field->Index());
            continue;
        }
        field->SetIdRaw(-field->Id() - 2);
        for (int n = 0; n < fields.Count(); ++n) {
            const TPwdField* otherField = fields.GetField(n);
            if (otherField != field && otherField->Id() == field->Id()) {
                field->AssignNewId();
                break;
            }
        }
    }
    fields.RebuildIndexMaps();
    SetModified(true);
}

void TPwdBase::ApplyChangeGroup(TMergeState& state, int prefixEnd, int& i) {
    TPwdBaseChangesLog& mine = m_changesLog;
    TPwdBaseChangesLog& theirs = state.Other->ChangesLog();
    const TPwdBaseChangeRec& head = theirs.GetEntry(i);
    const TGuid group = head.ChangeGroup;
    const TDateTime groupTime = head.Time;

    // Where the group's entries go: right after the last entry of this copy's new part that is not
    // later than the group.
    const bool skipGroup = state.TailGroups.contains(group);
    int insertPos = -1;
    int boundary = 0;  // own entries before insertPos
    if (!skipGroup && mine.Count() > prefixEnd) {
        int last = -1;
        if (state.TailSorted) {
            int lo = prefixEnd;
            int hi = mine.Count();
            while (lo < hi) {
                const int mid = lo + (hi - lo) / 2;
                if (mine.GetEntry(mid).Time <= groupTime)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            last = lo - 1;
        } else {
            for (int k = mine.Count() - 1; k >= prefixEnd; --k) {
                if (mine.GetEntry(k).Time <= groupTime) {
                    last = k;
                    break;
                }
            }
        }
        if (last < prefixEnd) {
            insertPos = prefixEnd;
        } else {
            insertPos = last + 1;
            const TMergeState::TTailSlot& slot = state.Tail[static_cast<std::size_t>(last - prefixEnd)];
            boundary = slot.Own ? slot.Mark + 1 : slot.Mark;
        }
    }

    state.Boundary = boundary;
    const bool loggingWas = m_changeLogging;
    m_changeLogging = false;
    const int firstRecorded = insertPos == -1 ? mine.Count() : insertPos;
    int recorded = 0;
    const auto groupEnd = [&](int k) { return k >= theirs.Count() || theirs.GetEntry(k).ChangeGroup != group; };

    try {
        while (!groupEnd(i)) {
            const TPwdBaseChangeRec& first = theirs.GetEntry(i);
            const TGuid itemGuid = first.ItemGuid;
            bool skip = skipGroup || first.Action > caDelete;
            bool failed = false;
            bool created = false;
            state.RunDenied = false;
            state.Target = nullptr;
            state.TargetOpened = false;
            TPwdItem* source = Find(state.Theirs, itemGuid);

            if (!skip) {
                if (source != nullptr && !source->HasRights({})) state.RunDenied = true;
            }
            if (!skip && !state.RunDenied) {
                TPwdItem* target = Find(state.Mine, itemGuid);
                const auto open = [&](TPwdItem* item) {
                    if (!CheckMergeRights(state, first, item, source) || !item->HasRights("U")) {
                        state.RunDenied = true;
                        return;
                    }
                    // The root is changed in place: it has no edit cycle of its own.
                    if (item == this) {
                        state.Target = item;
                        return;
                    }
                    item->Edit();
                    item->SetChangeGroup(group);
                    state.Target = item;
                    state.TargetOpened = true;
                };
                if (first.Action == caDelete) {
                    // A delete is only recorded here; whether the item goes follows from the
                    // entries of both copies once every group is in (SettleItems), so that it
                    // goes in every copy or in none, whatever the order they merge in.
                    if (target == this)
                        skip = true;
                    else if (target != nullptr && !target->HasRights("D"))
                        state.RunDenied = true;
                } else if (target != nullptr) {
                    open(target);
                } else if (source != nullptr && !state.Gone(itemGuid)) {
                    // A missing item is made from the other copy's: an insert, or a change of an
                    // item that this copy deleted before the change was made (the later change
                    // wins, as a later change here holds back the other copy's delete). Brought
                    // back, it comes back whole, where the entries place it.
                    const bool revive = first.Action != caInsert;
                    TPwdFolder* parent = ParentFor(state, itemGuid, *source, first.ParentGuid, revive);
                    if (TPwdItem* appeared = Find(state.Mine, itemGuid); appeared != nullptr) {
                        // A malformed log can name the item (or a folder below it) as its own
                        // parent: the folders made above gave it its GUID already.
                        if (!state.RunDenied) open(appeared);
                    } else if (parent != nullptr && !state.RunDenied) {
                        if (!parent->HasRights("I")) {
                            state.RunDenied = true;
                        } else if (!source->IsFolder() || parent->Depth() + 1 <= kMaxFolderDepth) {
                            TPwdItem* item = MakeLike(state, *parent, *source, revive);
                            state.Target = item;
                            state.TargetOpened = true;
                            created = true;
                            item->SetChangeGroup(group);
                            if (!revive) {
                                TPwdFolder* madeFolder = AsFolder(item);
                                const TPwdFolder* sourceFolder = AsFolder(source);
                                if (madeFolder != nullptr && sourceFolder->HasOwnFields()) {
                                    madeFolder->ResetFields(0);
                                    madeFolder->OwnFields()->Assign(*sourceFolder->OwnFields());
                                }
                                if (TPwdPassword* record = AsRecord(item)) {
                                    TPwdPassword* from = AsRecord(source);
                                    TPwdFieldsList* fields = record->GetFields();
                                    TPwdFieldsList* sourceFields = from->GetFields();
                                    TPwdField* made240 =
                                        fields != nullptr ? fields->FindBySubType(fstCreated) : nullptr;
                                    TPwdField* from240 =
                                        sourceFields != nullptr ? sourceFields->FindBySubType(fstCreated) : nullptr;
                                    if (made240 != nullptr && from240 != nullptr) {
                                        const TDateTime created240 = from240->GetAsDateTime();
                                        record->GetFields();
                                        made240->SetAsDateTime(created240);
                                    }
                                }
                                item->AssignIcon(*source);
                            }
                            state.Changed = true;
                        }
                    }
                }
            }
            if (state.RunDenied) state.DeniedItems.insert(itemGuid);

            // The run's entries.
            while (true) {
                const TPwdBaseChangeRec& entry = theirs.GetEntry(i);
                if (PwdMergeStepHook) PwdMergeStepHook(i);
                if (!skip && !state.RunDenied) {
                    SecureString oldValue = entry.GetOldValue();
                    const SecureString newValue = entry.GetNewValue();
                    if (state.Target != nullptr) {
                        TPwdBaseChangeRec* conflict = nullptr;
                        if (insertPos != -1 && entry.FieldCode != fcSection) {
                            TEntryKey key = KeyOf(entry);
                            // This copy's entries name its own field ids; the other copy's id can
                            // name another field here (see FindValueField).
                            TPwdPassword* record = AsRecord(state.Target);
                            if (record != nullptr && entry.FieldCode >= 0) {
                                if (const TPwdField* field =
                                        FindValueField(state.Theirs, *state.Other, *record, AsRecord(source), entry))
                                    key.FieldCode = field->Id();
                            }
                            conflict = state.FindOwn(key, boundary);
                        }
                        if (conflict == nullptr || (entry.FieldCode == fcFieldDefinition && oldValue == newValue)) {
                            if (!ApplyEntry(state, entry, source, oldValue, newValue, conflict != nullptr))
                                failed = true;
                        } else {
                            conflict->SetOldValue(newValue.View());
                            state.Changed = true;
                        }
                    }
                    if (loggingWas) {
                        const int at = insertPos == -1 ? mine.Count() : insertPos;
                        TPwdBaseChangeRec& copy = mine.Insert(at);
                        copy.Time = entry.Time;
                        copy.UserGuid = entry.UserGuid;
                        copy.UserText = entry.UserText;
                        copy.Action = entry.Action;
                        copy.ItemGuid = entry.ItemGuid;
                        copy.ParentGuid = entry.ParentGuid;
                        copy.FieldCode = entry.FieldCode;
                        copy.ReservedText1 = entry.ReservedText1;
                        copy.ReservedText2 = entry.ReservedText2;
                        copy.ChangeGroup = entry.ChangeGroup;
                        copy.SubGuid = entry.SubGuid;
                        copy.SetValues(oldValue.View(), newValue.View());
                        copy.Received = true;
                        const std::size_t slot = static_cast<std::size_t>(at - prefixEnd);
                        state.Tail.insert(state.Tail.begin() + static_cast<std::ptrdiff_t>(slot), {false, boundary});
                        if (state.TailSorted) {
                            if ((at > prefixEnd && mine.GetEntry(at - 1).Time > copy.Time) ||
                                (at + 1 < mine.Count() && mine.GetEntry(at + 1).Time < copy.Time)) {
                                state.TailSorted = false;
                            }
                        }
                        state.TailGroups.insert(group);
                        if (insertPos != -1) ++insertPos;
                        ++recorded;
                        state.Changed = true;
                    }
                }
                ++i;
                if (groupEnd(i) || theirs.GetEntry(i).ItemGuid != itemGuid) break;
            }

            // A run whose item moved away has nothing left to post: the move posted its copy.
            TPwdItem* target = state.Target;
            state.Target = nullptr;
            if (target != nullptr && state.TargetOpened) target->Post();
            if (target == this) SetChangeGroup(TGuid{});
            state.TargetOpened = false;
            if (state.RunDenied) {
                ++state.Denied;
            } else if (!skip && !failed && target != nullptr) {
                if (created || first.Action == caInsert)
                    ++state.Inserted;
                else
                    ++state.Updated;
            }
        }
    } catch (...) {
        // The group goes back out of the log whole, so that a later merge replays it; the item it
        // was changing is settled so that this copy's next edit starts a group of its own.
        TPwdItem* target = state.Target;
        state.Target = nullptr;
        if (target != nullptr && state.TargetOpened) {
            if (target->EditState() == esNew) {
                state.Forget(*target);
                target->Cancel();
            } else {
                target->Post();
            }
        }
        SetChangeGroup(TGuid{});
        if (recorded > 0) mine.Remove(firstRecorded, recorded);
        m_changeLogging = loggingWas;
        throw;
    }
    m_changeLogging = loggingWas;
}

bool TPwdBase::ApplyEntry(TMergeState& state, const TPwdBaseChangeRec& entry, TPwdItem* source, SecureString& oldValue,
                          const SecureString& newValue, bool conflict) {
    TPwdItem* target = state.Target;
    try {
        if (entry.FieldCode == fcIcon) {
            // An own icon's number indexes each copy's own icon list, so equal numbers may name two
            // icons: the icon is taken by its GUID, and an unchanged icon keeps its number.
            if (source != nullptr) {
                const std::int32_t had = target->StoredIconIndex();
                const int icons = Icons().GetCount();
                target->AssignIcon(*source);
                if (target->StoredIconIndex() != had || Icons().GetCount() != icons) state.Changed = true;
            }
            return true;
        }
        if (entry.FieldCode == fcMove) {
            // Only the move that places the item in the end (TMergeState::Resolve): an earlier one,
            // or one that gave way to a later move, changes nothing here. A folder that stands
            // inside the item for now is left to the settling, which moves folders top down.
            if (target == this || state.Place(target->Guid()) != entry.ParentGuid) return false;
            TPwdFolder* folder = MadeFromLog(state, entry.ParentGuid, source);
            if (folder == nullptr || IsInside(folder, target)) return false;
            if (folder == target->GetParentFolder()) return true;
            TPwdItem* moved = target->MoveTo(folder);
            IndexTree(*moved, state.Mine, true);
            state.Target = nullptr;
            ++state.Updated;
            state.Changed = true;
            return true;
        }

        if (TPwdPassword* record = AsRecord(target)) {
            TPwdPassword* from = AsRecord(source);
            if (entry.FieldCode >= 0) {
                TPwdField* field = FindValueField(state.Theirs, *state.Other, *record, from, entry);
                if (field == nullptr) return false;
                const SecureString current = ReadUnrestricted(*field);
                if (current != newValue) {
                    oldValue = current;
                    field->SetText(newValue.View());
                    state.Changed = true;
                }
            } else if (entry.FieldCode == fcAttachment) {
                // A removal needs nothing of the other copy's record, which it may have deleted
                // since: the removal stands as it does on a record brought back there.
                TPwdFilesList& list = record->GetAttachments();
                const int at = list.IndexOfGuid(entry.SubGuid);
                if (newValue.empty()) {
                    if (at >= 0) {
                        list.Delete(at);
                        state.Changed = true;
                    }
                } else if (from != nullptr) {
                    // Only from the other copy's attachment: a name alone would make an attachment
                    // without data, which could not be saved.
                    TPwdFilesList& sourceList = from->GetAttachments();
                    const int sourceAt = sourceList.IndexOfGuid(entry.SubGuid);
                    if (sourceAt >= 0) {
                        const bool adding = at < 0;
                        TPwdFileAttach* attach = adding ? list.Add(false) : list.GetItem(at);
                        if (adding) attach->Guid = entry.SubGuid;
                        try {
                            attach->Assign(*sourceList.GetItem(sourceAt), false);
                            attach->SetChanged(true);
                        } catch (...) {
                            if (adding) list.Delete(list.IndexOf(attach));
                            throw;
                        }
                        state.Changed = true;
                    }
                }
            } else {
                return true;
            }
            if (from != nullptr) {
                // The stamps are the other copy's bookkeeping; a layout that cannot take them here
                // (the identity may not change it) leaves them out rather than failing the change.
                try {
                    CopyStamp(*record, *from, fstModified);
                    CopyStamp(*record, *from, fstModifiedBy);
                } catch (const Exception&) {
                }
            }
            return true;
        }

        TPwdFolder* folder = AsFolder(target);
        if (folder == nullptr) return true;
        if (entry.FieldCode == fcFolderName) {
            if (newValue.View() != folder->StoredName()) {
                oldValue = SecureString(folder->StoredName());
                TUpdateScope quiet(this);
                folder->SetName(std::string(newValue.View()));
            }
            state.Changed = true;
            return true;
        }
        if (entry.FieldCode == fcSection || entry.FieldCode == fcFieldDefinition)
            return ApplyLayoutEntry(state, *folder, entry, source, newValue, conflict);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

bool TPwdBase::ApplyLayoutEntry(TMergeState& state, TPwdFolder& folder, const TPwdBaseChangeRec& entry,
                                TPwdItem* source, const SecureString& newValue, bool conflict) {
    TPwdFolder* from = AsFolder(source);
    if (from == nullptr) return false;
    if (!folder.HasOwnFields()) CopyLayoutFrom(folder, *from);
    TPwdFieldsList& fields = *folder.OwnFields();
    const SecureString entryOld = entry.GetOldValue();
    const std::string oldName(entryOld.View());
    const std::string newName(newValue.View());

    if (entry.FieldCode == fcSection) {
        if (!oldName.empty()) {
            const std::vector<std::string>& names = fields.SectionNames();
            for (int k = fields.SectionCount() - 1; k >= 0; --k) {
                if (CompareTextNoCase(names[static_cast<std::size_t>(k)], oldName) == 0) {
                    fields.SetSectionName(k, newName);
                    SetModified(true);
                    state.Changed = true;
                    break;
                }
            }
        } else if (!newName.empty()) {
            fields.SetSectionName(fields.SectionCount(), newName);
            state.Changed = true;
        }
        return true;
    }

    const TPwdFieldsList* sourceFields = from->GetFields();
    if (sourceFields == nullptr) return false;
    const bool byUid = !IsNullGuid(entry.SubGuid);
    const TPwdField* sf = nullptr;
    if (byUid) {
        sf = sourceFields->FindByUid(entry.SubGuid);
    } else {
        if (!newName.empty()) sf = sourceFields->FindByName(newName);
        if (sf == nullptr && !oldName.empty()) sf = sourceFields->FindByName(oldName);
    }
    if (sf == nullptr && !newName.empty()) return false;
    TPwdField* tf = byUid ? fields.FindByUid(entry.SubGuid) : nullptr;
    if (tf == nullptr && !oldName.empty()) tf = fields.FindByName(oldName);
    if (tf == nullptr && oldName.empty() && sf != nullptr)
        tf = fields.AddField(sf->Name(), sf->FieldType(), sf->SubType());
    if (tf == nullptr) return true;

    if (newName.empty()) {
        if (tf->IsSystem()) return false;
        // A value this copy wrote in the field after the other copy deleted it keeps the field, as
        // a later change of an item holds back the other copy's delete of the item.
        bool writtenLater = false;
        const std::int32_t id = tf->Id();
        fields.ForEachRecord([&](TPwdPassword& record) {
            if (!writtenLater && record.GetFields() == &fields)
                writtenLater = state.FindOwn({record.Guid(), id, TGuid{}}, state.Boundary) != nullptr;
        });
        if (writtenLater) return true;
        fields.DeleteField(tf->Index());
    } else if (!conflict || oldName != newName) {
        tf->SetFieldType(sf->FieldType());
        tf->SetSubType(sf->SubType());
        const std::int32_t ownId = tf->Id();
        tf->Assign(*sf);
        // Ids name values in the log: two fields of one layout never share one.
        for (int n = 0; n < fields.Count(); ++n) {
            const TPwdField* otherField = fields.GetField(n);
            if (otherField != tf && otherField->Id() == tf->Id()) {
                tf->SetIdRaw(ownId);
                break;
            }
        }
    } else {
        tf->AssignPlacement(*sf);
    }
    fields.RebuildIndexMaps();
    SetModified(true);
    state.Changed = true;
    return true;
}

}  // namespace qv
