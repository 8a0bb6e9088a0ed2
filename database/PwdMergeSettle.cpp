// Settling the items the merged entries name: whether each stays, where it stands and what a
// folder is called follow from what the new entries of both copies say of it by time, not from
// the order in which they arrive. Items and folders missing here are made from the other copy's
// or, where neither copy holds them any more, from what the change logs say of them.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Finally.h"
#include "database/PwdMergeState.h"

namespace qv {

using namespace merge;

namespace {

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
void KeepOwnLaterEdits(TMergeState& state, TPwdPassword& record) {
    const std::vector<int>* own = state.OwnEditsOf(record.Guid());
    if (own == nullptr) return;
    // This copy's latest entry of each field and attachment; entries made in other layouts the
    // record stood in name the same field by other ids. In log order, so that of equal times the
    // later entry wins.
    std::unordered_map<TPwdField*, std::pair<const TPwdBaseChangeRec*, const TMergeState::TFieldKey*>> values;
    std::unordered_map<TGuid, const TPwdBaseChangeRec*, TGuidHash> attachments;
    const auto later = [](const TPwdBaseChangeRec*& kept, const TPwdBaseChangeRec* entry) {
        if (kept == nullptr || entry->Time >= kept->Time) kept = entry;
    };
    for (const int ordinal : *own) {
        const TPwdBaseChangeRec* entry = state.OwnEntries[static_cast<std::size_t>(ordinal)];
        if (entry->FieldCode >= 0) {
            const TMergeState::TFieldKey& key = state.FieldOf(*entry, true);
            if (TPwdField* field = TMergeState::FieldIn(record.GetFields(), key)) {
                auto& [kept, keptKey] = values[field];
                later(kept, entry);
                if (kept == entry) keptKey = &key;
            }
        } else if (entry->FieldCode == fcAttachment) {
            later(attachments[entry->SubGuid], entry);
        }
    }
    for (const auto& [field, latest] : values) {
        const auto& [entry, key] = latest;
        if (state.TheirValueFrom(record.Guid(), *key, entry->Time)) continue;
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
        if (!entry->GetNewValue().empty() || state.TheirAttachmentFrom(KeyOf(*entry), entry->Time)) continue;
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

void TPwdBase::DeleteEmptiedFolders(TMergeState& state) {
    // A folder whose latest entry in the log is its delete was held back by items it held then:
    // once it is empty nothing holds it any more. Checked on every merge, whatever it replayed,
    // since a copy can also empty such a folder by its own edits.
    std::vector<TPwdFolder*> empty;
    ForEachFolder(*this, [&](TPwdFolder& folder) {
        if (&folder != this && folder.GetItems().Count() == 0) empty.push_back(&folder);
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
            state.Deleted.insert(folder->Guid());
            state.Forget(*folder);
            folder->Free();
            state.Changed = true;
            if (parent != nullptr && parent != this && parent->GetItems().Count() == 0) empty.push_back(parent);
        }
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
    // logs last name it, where the merged entries place it (else where the logs last put it), and
    // so on up to a folder this copy has or can make from the other's. Only a GUID that neither
    // copy holds is made so (a record's stays a record's). The chain starts at the root where the
    // logs name nothing further up, and where they come round to a folder already in it (a forged
    // log can name two folders each other's parent): each folder is made once.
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
        const std::optional<TGuid> up = state.DesiredParent(next);
        next = up ? *up : state.RootGuid;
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
        // No copy holds the folder's rights: its latest delete tells them, or else it inherits.
        auto own = std::make_unique<TPwdPermissionsList>(this);
        if (!HasRights("A") || !ReadRightsLogText(link->second.Rights, *own))
            ++state.Rebuilt;
        else if (own->Count() > 0)
            folder->m_permissions = std::move(own);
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
                KeepOwnLaterEdits(state, *record);
            }
            // A folder takes its latest name of the new entries, which can be this copy's (the
            // other copy's has not seen it): it is made with it, as no rename follows a make.
            if (TPwdFolder* folder = AsFolder(item)) TakeLatestName(*this, state, *folder);
            // Its place among its siblings is found once every item is in (PlaceBroughtBack).
            state.BroughtBack.emplace_back(guid, &source);
        }
        AdoptPermissions(*item, source);
    } catch (...) {
        state.Mine.erase(guid);
        if (item->EditState() == esNew) item->Cancel();
        throw;
    }
    return item;
}

TPwdItem* TPwdBase::InsertWhole(TMergeState& state, TPwdFolder& parent, TPwdItem& source) {
    if (!parent.HasRights("I") || (source.IsFolder() && parent.Depth() + 1 > kMaxFolderDepth)) return nullptr;
    TPwdItem* made = MakeLike(state, parent, source, true);
    made->Post();
    state.Inserted.insert(source.Guid());
    state.Changed = true;
    return made;
}

void TPwdBase::PlaceBroughtBack(TMergeState& state) {
    // By folder: each stands right after the nearest item before it in the other copy's folder
    // that stands here too (one brought back among them), else first; the other items keep their
    // order. One pass over each of the two folders, however many items come back into them.
    std::unordered_map<TPwdFolder*, std::pair<const TPwdFolder*, std::unordered_set<const TPwdItem*>>> folders;
    for (const auto& [guid, source] : state.BroughtBack) {
        TPwdItem* item = Find(state.Mine, guid);
        TPwdFolder* parent = item != nullptr ? item->GetParentFolder() : nullptr;
        const TPwdFolder* theirParent = source->GetParentFolder();
        // Only where it stands in the folder the other copy has it in: nothing else tells its place.
        if (parent == nullptr || theirParent == nullptr || !(parent->Guid() == theirParent->Guid())) continue;
        auto& [theirs, placed] = folders[parent];
        theirs = theirParent;
        placed.insert(item);
    }
    for (auto& [parent, pending] : folders) {
        const auto& [theirParent, placed] = pending;
        std::unordered_map<const TPwdItem*, std::vector<TPwdItem*>> after;
        std::vector<TPwdItem*> first;
        const TPwdItem* last = nullptr;
        for (const TPwdItem* their : theirParent->GetItems()) {
            TPwdItem* here = their != nullptr ? Find(state.Mine, their->Guid()) : nullptr;
            if (here == nullptr || here->GetParentFolder() != parent) continue;
            if (placed.contains(here)) (last != nullptr ? after[last] : first).push_back(here);
            last = here;
        }
        std::vector<TPwdItem*>& items = parent->GetItems().m_items;
        std::vector<TPwdItem*> order;
        order.reserve(items.size());
        // An item, then those to stand after it; those in turn can have some.
        std::vector<TPwdItem*> pendingStack;
        const auto emit = [&](TPwdItem* top) {
            pendingStack.push_back(top);
            while (!pendingStack.empty()) {
                TPwdItem* item = pendingStack.back();
                pendingStack.pop_back();
                order.push_back(item);
                if (const auto next = after.find(item); next != after.end())
                    pendingStack.insert(pendingStack.end(), next->second.rbegin(), next->second.rend());
            }
        };
        for (TPwdItem* item : first) emit(item);
        for (TPwdItem* item : items)
            if (item != nullptr && !placed.contains(item)) emit(item);
        if (order.size() == items.size()) items = std::move(order);
    }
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
    const auto byBytes = [](const TGuid& a, const TGuid& b) { return CompareGuids(a, b) < 0; };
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
        if (TPwdFolder* parent = ParentFor(state, id, *source, TGuid{}, true)) InsertWhole(state, *parent, *source);
    }

    // What goes: items a later delete removes, unless something that stays is to stand in them.
    std::unordered_set<TGuid, TGuidHash> gone;
    for (const TGuid& id : ids) {
        const TPwdItem* item = Find(state.Mine, id);
        if (state.Gone(id) && item != nullptr && item->HasRights("D")) gone.insert(id);
    }
    std::unordered_set<TGuid, TGuidHash> held;
    // Every folder above an item that stays, in the tree the entries ask for, here or not: it
    // stays too. For each, an item that is to stand in it (of the other copy, where it has one).
    std::unordered_map<TGuid, TGuid, TGuidHash> needed;
    const auto holdAbove = [&](const TGuid& id) {
        TGuid below = id;
        for (std::optional<TGuid> up = state.DesiredParent(id); up && needed.emplace(*up, below).second;
             up = state.DesiredParent(*up)) {
            if (gone.contains(*up)) held.insert(*up);
            below = *up;
        }
    };
    for (const TGuid& id : ids)
        if (!gone.contains(id) && Find(state.Mine, id) != nullptr) holdAbove(id);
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

    // A folder that something stays in and that is missing here is made at its own turn, where
    // the entries place it: from the other copy's, with its rights, or else from the logs. Made
    // later, on the way to an item below it, it would miss its own move.
    const auto makeNeeded = [&](const TGuid& id) -> TPwdItem* {
        const auto need = needed.find(id);
        if (need == needed.end()) return nullptr;
        TPwdItem* content = Find(state.Theirs, need->second);
        TPwdItem* source = Find(state.Theirs, id);
        if (source == nullptr) return MadeFromLog(state, id, content);
        if (!source->IsFolder() || source == state.Other) return nullptr;
        const std::optional<TGuid> up = state.DesiredParent(id);
        TPwdFolder* parent = up ? MadeFromLog(state, *up, source) : this;
        if (parent == nullptr || Find(state.Mine, id) != nullptr) return Find(state.Mine, id);
        return InsertWhole(state, *parent, *source);
    };

    // Its folder and, for a folder, its name.
    const auto settle = [&](const TGuid& id) {
        TPwdItem* item = Find(state.Mine, id);
        if (item == nullptr && !state.DeniedItems.contains(id)) item = makeNeeded(id);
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
                    state.Updated.insert(id);
                    state.Changed = true;
                } catch (const Exception&) {
                    // A move this copy cannot make (too deep) leaves the item where it is.
                }
            }
        }
        TPwdFolder* folder = AsFolder(item);
        if (folder != nullptr && folder->HasRights("U") && TakeLatestName(*this, state, *folder)) state.Changed = true;
    };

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
        state.Deleted.insert(id);
        state.Changed = true;
    }
    for (const TGuid& id : kept) settle(id);
}

}  // namespace qv
