// The field a value entry of the change log was made for, told apart from the id the entry names
// it by: which definition it is (its Uid and name), and where that definition stands in the
// layout a record has now.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/PwdMergeState.h"

namespace qv {

using namespace merge;

TMergeState::TFieldKey TMergeState::Key(const TGuid& uid, std::string name) {
    TFieldKey key{uid, std::move(name), -1};
    // A definition keeps the number it was first told with, whatever it is called since; other
    // definitions of one name share one.
    if (!IsNullGuid(uid))
        if (const auto known = FieldByUid.find(uid); known != FieldByUid.end()) key.Field = known->second;
    if (key.Field < 0 && !key.Name.empty()) {
        const auto [named, added] = FieldByName.try_emplace(UpperCaseText(key.Name), NextField);
        if (added) ++NextField;
        key.Field = named->second;
    }
    if (key.Field < 0 && !IsNullGuid(uid)) key.Field = NextField++;
    if (key.Field >= 0 && !IsNullGuid(uid)) FieldByUid.emplace(uid, key.Field);
    return key;
}

TMergeState::TFieldKey TMergeState::FieldKeyOf(const TPwdField& field) {
    return Key(field.Uid(), field.Name());
}

const TMergeState::TFieldKey& TMergeState::FieldOf(const TPwdBaseChangeRec& entry, bool mine) {
    const TGuid folder = IsNullGuid(entry.ParentGuid) ? RootGuid : entry.ParentGuid;
    auto& told = Told[mine ? 0 : 1];
    const auto it = told.find({folder, entry.FieldCode});
    if (it != told.end()) return it->second;
    return told.emplace(std::pair{folder, entry.FieldCode}, TellField(entry, mine)).first->second;
}

TMergeState::TFieldKey TMergeState::TellField(const TPwdBaseChangeRec& entry, bool mine) {
    const TGuid folder = IsNullGuid(entry.ParentGuid) ? RootGuid : entry.ParentGuid;
    const std::int32_t id = entry.FieldCode;
    // The layout the entry was made in, as the copy that made it has it: there its id is its own.
    const auto inLayout = [&](const TItemIndex& index, const TGuid& where, TFieldKey& key) {
        const TPwdFolder* at = AsFolder(Find(index, where));
        const TPwdFieldsList* fields = at != nullptr ? at->GetFields() : nullptr;
        const TPwdField* field = fields != nullptr ? fields->FindById(id) : nullptr;
        if (field == nullptr) return false;
        key = FieldKeyOf(*field);
        return true;
    };
    TFieldKey key;
    if (inLayout(mine ? Mine : Theirs, folder, key)) return key;
    // The folder is gone from that copy: its definitions' entries recorded the ids they gave. Then
    // the other copy's layout.
    IndexLogs();
    if (const auto defined = DefinitionAt.find({folder, id}); defined != DefinitionAt.end()) {
        return Key(defined->second->SubGuid, LatestName(defined->second->SubGuid));
    }
    if (inLayout(mine ? Theirs : Mine, folder, key)) return key;
    // A folder that neither copy holds and that used a layout further up, or an older log whose
    // definitions recorded no ids: every definition that id was given, in the logs and in the
    // layouts of both copies. Ids come from each copy's own counter, and a layout made from the
    // default one gives its fields the default ids: where all of them are one field by name, the
    // entry was made for that field; where they are not, it cannot be told, and nothing is written.
    std::vector<std::pair<TGuid, std::string>> given;
    if (const auto logged = DefinitionsById.find(id); logged != DefinitionsById.end())
        for (const TGuid& uid : logged->second) given.emplace_back(uid, LatestName(uid));
    for (const TItemIndex* index : {&Mine, &Theirs}) {
        const TItemIndex::const_iterator root = index->find(RootGuid);
        if (root == index->end()) continue;
        ForEachFolder(*root->second, [&](const TPwdFolder& owner) {
            if (!owner.HasOwnFields()) return;
            if (const TPwdField* field = owner.OwnFields()->FindById(id))
                given.emplace_back(field->Uid(), field->Name());
        });
    }
    if (given.empty()) return {};
    TGuid uid = given.front().first;
    for (const auto& [other, name] : given) {
        if (CompareTextNoCase(name, given.front().second) != 0) return {};
        if (!(other == uid)) uid = TGuid{};  // one name, several definitions: by the name
    }
    return Key(uid, given.front().second);
}

void TMergeState::NoteDefinition(const TPwdBaseChangeRec& entry) const {
    if (IsNullGuid(entry.SubGuid)) return;
    const TPwdBaseChangeRec*& latest = DefinitionOf[entry.SubGuid];
    if (latest == nullptr || entry.Time >= latest->Time) latest = &entry;
    std::int32_t id = 0;
    if (!ReadFieldIdLogText(entry.ReservedText1, id)) return;
    const TPwdBaseChangeRec*& at = DefinitionAt[{entry.ItemGuid, id}];
    if (at == nullptr || entry.Time >= at->Time) at = &entry;
    DefinitionsById[id].insert(entry.SubGuid);
}

std::string TMergeState::LatestName(const TGuid& uid) const {
    const auto it = DefinitionOf.find(uid);
    if (it == DefinitionOf.end()) return {};
    // A deleted definition's entry keeps its name as the old value.
    const SecureString name = it->second->GetNewValue().empty() ? it->second->GetOldValue() : it->second->GetNewValue();
    return std::string(name.View());
}

TPwdField* TMergeState::FieldIn(TPwdFieldsList* layout, const TFieldKey& key) {
    if (layout == nullptr) return nullptr;
    if (!IsNullGuid(key.Uid))
        if (TPwdField* field = layout->FindByUid(key.Uid)) return field;
    return key.Name.empty() ? nullptr : layout->FindByName(key.Name);
}

void TMergeState::IndexOwnValues() {
    for (std::size_t k = 0; k < OwnEntries.size(); ++k) {
        const TPwdBaseChangeRec& entry = *OwnEntries[k];
        // A delete records the values the item held; it is no edit of them.
        if (entry.FieldCode < 0 || entry.Action == caDelete) continue;
        const TFieldKey& key = FieldOf(entry, true);
        if (key.Known()) OwnValues[{entry.ItemGuid, key.Field}].push_back(static_cast<int>(k));
    }
}

TPwdBaseChangeRec* TMergeState::FindOwnValue(const TGuid& item, const TFieldKey& key, int boundary) const {
    if (!key.Known()) return nullptr;
    const auto it = OwnValues.find({item, key.Field});
    if (it == OwnValues.end()) return nullptr;
    const auto at = std::lower_bound(it->second.begin(), it->second.end(), boundary);
    return at != it->second.end() ? OwnEntries[static_cast<std::size_t>(*at)] : nullptr;
}

bool TMergeState::TheirValueFrom(const TGuid& item, const TFieldKey& key, TDateTime time) {
    if (!TheirValuesIndexed) {
        TheirValuesIndexed = true;
        for (int k = PrefixEnd; k < TheirLog->Count(); ++k) {
            const TPwdBaseChangeRec& entry = TheirLog->GetEntry(k);
            if (entry.FieldCode < 0 || entry.Action == caDelete) continue;
            const TFieldKey& told = FieldOf(entry, false);
            if (!told.Known()) continue;
            TDateTime& latest = TheirValues.try_emplace({entry.ItemGuid, told.Field}, kNever).first->second;
            latest = std::max(latest, entry.Time);
        }
    }
    if (!key.Known()) return false;
    const auto it = TheirValues.find({item, key.Field});
    return it != TheirValues.end() && it->second >= time;
}

}  // namespace qv
