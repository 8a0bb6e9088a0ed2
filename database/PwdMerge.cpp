// Merging two copies of one database by their change logs.
//
// The receiving copy ("this") replays the change groups of the other copy's log that follow the
// part both logs share, each placed among this copy's own later entries by its time. A change
// that this copy made later than the other copy's change of the same value wins; everything else
// of the other copy is applied. Items are found through GUID indexes of both trees and this
// copy's own entries through indexes by item and by (item, field code, sub-GUID), so a merge costs
// about the size of the two logs' new parts plus one walk of each tree. Whether an item stays and
// where it stands is settled once every group is in (PwdMergeSettle.cpp).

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
#include "base/Format.h"
#include "database/PwdMergeState.h"
#include "database/PwdResources.h"

namespace qv {

std::function<void(int)> PwdMergeStepHook;
std::function<void(int)> PwdMergeNameScanHook;

using namespace merge;

namespace {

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
    const bool byNameWas = m_copiesValuesByName;
    m_copiesValuesByName = true;
    const auto finish = [&] {
        for (int k = prefixEnd; k < mine.Count(); ++k) mine.GetEntry(k).Received = false;
        m_merging = thisMerging;
        other.m_merging = otherMerging;
        m_copiesValuesByName = byNameWas;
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
                // Values are found by their field (TMergeState::FindOwnValue).
                if (entry.Action != caDelete && entry.FieldCode < 0) state.OwnByKey[KeyOf(entry)].push_back(ordinal);
                state.TailGroups.insert(entry.ChangeGroup);
                if (k > prefixEnd && mine.GetEntry(k - 1).Time > entry.Time) state.TailSorted = false;
                state.Note(entry, true, k);
            }
            for (int k = prefixEnd; k < theirs.Count(); ++k) state.Note(theirs.GetEntry(k), false, k);
            state.MineLog = &mine;
            state.TheirLog = &theirs;
            state.RootGuid = Guid();
            state.IndexOwnValues();
            state.Resolve();
        }
        int i = prefixEnd;
        while (i < theirs.Count()) ApplyChangeGroup(state, prefixEnd, i);
        if (prefixEnd < theirs.Count()) SettleItems(state);
        DeleteEmptiedFolders(state);
        PlaceBroughtBack(state);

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
    // An item made and removed again by one merge is neither; one it made or removed is not also
    // updated.
    const auto count = [&](const std::unordered_set<TGuid, TGuidHash>& items,
                           std::initializer_list<const std::unordered_set<TGuid, TGuidHash>*> besides) {
        return static_cast<std::int32_t>(std::count_if(items.begin(), items.end(), [&](const TGuid& id) {
            return std::none_of(besides.begin(), besides.end(), [&](const auto* set) { return set->contains(id); });
        }));
    };
    line(res::pwdbase::sSyncInserted, count(state.Inserted, {&state.Deleted}));
    line(res::pwdbase::sSyncUpdated, count(state.Updated, {&state.Inserted, &state.Deleted}));
    line(res::pwdbase::sSyncDeleted, count(state.Deleted, {&state.Inserted}));
    line(res::pwdbase::sSyncAccessDenied, static_cast<std::int32_t>(state.DeniedItems.size()));
    line(res::pwdbase::sSyncRebuilt, state.Rebuilt);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!report.empty() && blank(report.back())) report.pop_back();
    std::size_t lead = 0;
    while (lead < report.size() && blank(report[lead])) ++lead;
    report.erase(0, lead);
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
                            // A value's entries of the two copies name the field by the ids of the
                            // layouts they were made in: the field they name decides.
                            if (entry.FieldCode >= 0 && AsRecord(state.Target) != nullptr)
                                conflict = state.FindOwnValue(itemGuid, state.FieldOf(entry, false), boundary);
                            else
                                conflict = state.FindOwn(KeyOf(entry), boundary);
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
            if (!state.RunDenied && !skip && !failed && target != nullptr)
                (created || first.Action == caInsert ? state.Inserted : state.Updated).insert(itemGuid);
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
            // The run goes on with the item where it now stands: a move into another layout is
            // followed by the values it put there.
            state.Target = nullptr;
            if (state.TargetOpened) {
                moved->Edit();
                moved->SetChangeGroup(entry.ChangeGroup);
                state.Target = moved;
            }
            state.Updated.insert(moved->Guid());
            state.Changed = true;
            return true;
        }

        if (TPwdPassword* record = AsRecord(target)) {
            TPwdPassword* from = AsRecord(source);
            if (entry.FieldCode >= 0) {
                // Where the record stands now, the field the entry was made for; a value is never
                // written into another field.
                TPwdField* field = TMergeState::FieldIn(record->GetFields(), state.FieldOf(entry, false));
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
        const TMergeState::TFieldKey deleted = state.FieldKeyOf(*tf);
        fields.ForEachRecord([&](TPwdPassword& record) {
            if (!writtenLater && record.GetFields() == &fields)
                writtenLater = state.FindOwnValue(record.Guid(), deleted, state.Boundary) != nullptr;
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
