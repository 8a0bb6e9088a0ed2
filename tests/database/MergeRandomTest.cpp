// Randomized merging: two copies of one database are changed at random, interleaved in time, and
// merged as cloud synchronisation does, round after round, in alternating directions. After each
// round the merged copy must be a sound tree that saves and reloads unchanged, and must hold every
// change either copy made unless a later change explains its absence. Every other pair of rounds
// the same merge is also made without the exclusive switch by a user with a few rights drawn at
// random, into a copy of the receiver: it must change nothing those rights forbid, and with every
// right it must give what the exclusive merge gives. The copies import own icons apart (so one icon
// number names two icons) and remove attachments of records the other copy moved.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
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
constexpr int kRounds = 8;
constexpr int kOperationsPerRound = 36;
const char kPassword[] = "merge";
const char* const kCopyName[2] = {"A", "B"};

std::string IdOf(const TGuid& guid) {
    return test::Hex(guid.Bytes, 16);
}

std::string Short(const std::string& id) {
    return id.substr(0, 8);
}

/// How the oracle names a field across copies and layouts: the ten standard fields share their
/// ids in every layout made from the default one (and keep them through renames); any other field
/// is known by its Uid, because two copies that add a field each may hand out the same id.
std::string KeyOf(const TPwdField& field) {
    if (field.Id() >= 0 && field.Id() < 100) return "#" + std::to_string(field.Id());
    return "U" + IdOf(field.Uid());
}

/// One change made on one copy: its time, the copy, and the value, name, icon or target folder.
struct TStamp {
    double Time = 0;
    int Copy = 0;
    std::string Text;
};

const TStamp* Latest(const std::vector<TStamp>& stamps, int copy = -1) {
    const TStamp* best = nullptr;
    for (const TStamp& s : stamps)
        if ((copy < 0 || s.Copy == copy) && (best == nullptr || s.Time > best->Time)) best = &s;
    return best;
}

/// What one round did to one item, on either copy.
struct TTrack {
    bool IsFolder = false;
    int InsertedBy = -1;  // -1: the item was there when the round began
    std::string StartParent;
    std::string StartName;
    std::string StartIcon;  // as test::IconOf gives it: own icons by GUID
    std::map<std::string, std::string> StartValues;
    std::set<std::string> StartAttachments;
    std::map<std::string, TStamp> AttachmentAdds;  // attachment GUID -> the add
    std::map<std::string, std::vector<TStamp>> AttachmentRemovals;
    double Deleted[2] = {0, 0};
    double LastChange[2] = {0, 0};  // the latest logged change of the item itself (not a delete)
    std::map<std::string, std::vector<TStamp>> Writes;
    std::vector<TStamp> Moves;  // Text: the target folder
    std::vector<TStamp> Renames;
    std::vector<TStamp> Icons;  // Text: the icon as test::IconOf gives it
    bool CrossLayout = false;   // moved between folders of different layouts
    std::vector<std::string> History;
};

/// What one round did to the layout of a folder that has its own (the root and "Cards").
struct TLayoutTrack {
    std::map<std::string, std::string> StartNames;  // field Uid -> name
    std::map<std::string, std::string> Added;
    std::map<std::string, std::vector<TStamp>> Renames;
    // Sections as slots, so that a rename on one copy and an append on the other can be told
    // apart: Order[c] is copy c's caption list as slot numbers.
    struct TSlot {
        std::string Caption;
        std::vector<TStamp> Renames;
    };
    std::vector<TSlot> Slots;
    std::vector<int> Order[2];
};

std::set<std::string> AttachmentsOf(TPwdPassword& record) {
    std::set<std::string> out;
    if (!record.HasAttachments()) return out;
    TPwdFilesList& list = record.GetAttachments();
    for (int i = 0; i < list.Count(); ++i) out.insert(IdOf(list.GetItem(i)->Guid));
    return out;
}

/// The folder whose own layout the folder uses.
TPwdFolder* LayoutOwner(TPwdFolder* folder) {
    while (!folder->HasOwnFields() && folder->GetParentFolder() != nullptr) folder = folder->GetParentFolder();
    return folder;
}

/// Whether the latest entry of db's log about the item is its delete.
bool LatestIsDelete(TPwdBase& db, const std::string& id) {
    TPwdBaseChangesLog& log = db.ChangesLog();
    for (int i = log.Count() - 1; i >= 0; --i)
        if (IdOf(log.GetEntry(i).ItemGuid) == id) return log.GetEntry(i).Action == caDelete;
    return false;
}

class MergeRandomTest : public test::RandomMergeTest {
protected:
    double Now() const { return m_fake.clock.now; }

    // --- the base database -------------------------------------------------------------------

    std::unique_ptr<TPwdBase> MakeBase() {
        auto base = std::make_unique<TPwdBase>();
        base->SetPassword(kPassword);
        base->SetCipherList(std::string(1, '\x09'));  // AES alone keeps the many saves fast
        TPwdFolder* web = test::AddFolder(*base, "Web");
        TPwdFolder* shops = test::AddFolder(*web, "Shops");
        TPwdFolder* mail = test::AddFolder(*base, "Mail");
        TPwdFolder* work = test::AddFolder(*base, "Work");
        auto* cards = static_cast<TPwdFolder*>(base->GetItems().AddItem(itFolder, false));
        cards->SetName("Cards");
        cards->ResetFields(1);
        cards->OwnFields()->AddField("PIN", ftText, fstRegular);
        cards->OwnFields()->AddField("Holder", ftText, fstRegular);
        cards->Post();
        m_cardsId = IdOf(cards->Guid());
        const std::pair<TPwdFolder*, int> spread[] = {{base.get(), 4}, {web, 8}, {shops, 5}, {mail, 5}, {work, 3}};
        for (const auto& [folder, count] : spread) {
            for (int i = 0; i < count; ++i) {
                auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
                TPwdFieldsList* fields = record->GetFields();
                fields->FindById(0)->SetText(Fresh("site"));
                fields->FindByName("User name")->SetText(Fresh("user"));
                fields->FindByName("URL")->SetText("https://" + Fresh("host") + ".example");
                fields->FindByName("Password")->SetText(Fresh("pw"));
                if (i % 3 == 0) fields->FindByName("Description")->SetText(Fresh("note"));
                // Descriptions only: the copies are written without the archive, as the merge
                // needs no attachment's data to add or remove it.
                for (int a = 0; a < i % 3; ++a) record->GetAttachments().Add(true)->Name = Fresh("file");
                record->Post();
            }
        }
        for (int i = 0; i < 5; ++i) {
            auto* record = static_cast<TPwdPassword*>(cards->GetItems().AddItem(itPassword, false));
            TPwdFieldsList* fields = record->GetFields();
            fields->FindById(0)->SetText(Fresh("card"));
            fields->FindByName("PIN")->SetText(Fresh("pin"));
            fields->FindByName("Holder")->SetText(Fresh("holder"));
            record->Post();
        }
        return base;
    }

    // --- the round's model -------------------------------------------------------------------

    void StartRound() {
        m_tracks.clear();
        m_layouts.clear();
        m_operations.clear();
        m_renamedField = false;
        TPwdBase& db = *m_db[0];
        m_rootStartName = db.StoredName();
        m_rootRenames.clear();
        m_importedIcon[0] = m_importedIcon[1] = false;
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        for (TPwdItem* item : items) {
            TTrack& t = m_tracks[IdOf(item->Guid())];
            t.IsFolder = item->IsFolder();
            t.StartParent = IdOf(item->GetParentFolder()->Guid());
            t.StartIcon = test::IconOf(*item);
            if (t.IsFolder) {
                t.StartName = static_cast<TPwdFolder*>(item)->StoredName();
            } else {
                t.StartAttachments = AttachmentsOf(*static_cast<TPwdPassword*>(item));
                TPwdFieldsList* fields = static_cast<TPwdPassword*>(item)->GetFields();
                for (int i = 0; i < fields->Count(); ++i) {
                    TPwdField* field = fields->GetField(i);
                    if (!field->IsSystem()) t.StartValues[KeyOf(*field)] = std::string(field->GetText().View());
                }
            }
        }
        for (TPwdItem* owner : LayoutOwners(db)) {
            TLayoutTrack& layout = m_layouts[IdOf(owner->Guid())];
            TPwdFieldsList* fields = static_cast<TPwdFolder*>(owner)->OwnFields();
            for (int i = 0; i < fields->Count(); ++i)
                layout.StartNames[IdOf(fields->GetField(i)->Uid())] = fields->GetField(i)->Name();
            for (const std::string& caption : fields->SectionNames()) {
                layout.Order[0].push_back(static_cast<int>(layout.Slots.size()));
                layout.Order[1].push_back(static_cast<int>(layout.Slots.size()));
                layout.Slots.push_back({caption, {}});
            }
        }
    }

    std::vector<TPwdItem*> LayoutOwners(TPwdBase& db) {
        std::vector<TPwdItem*> owners{&db};
        if (TPwdItem* cards = Find(db, m_cardsId); cards != nullptr && cards->IsFolder()) owners.push_back(cards);
        return owners;
    }

    static TPwdItem* Find(TPwdBase& db, const std::string& id) {
        if (IdOf(db.Guid()) == id) return &db;
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        for (TPwdItem* item : items)
            if (IdOf(item->Guid()) == id) return item;
        return nullptr;
    }

    void Note(int copy, const std::string& id, const std::string& text) {
        const std::string line = "t" + std::to_string(m_step) + " " + kCopyName[copy] + " " + text;
        m_operations.push_back(line);
        if (!id.empty()) m_tracks[id].History.push_back(line);
    }

    // --- random operations on one copy --------------------------------------------------------

    std::vector<TPwdPassword*> Records(TPwdBase& db) {
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        std::vector<TPwdPassword*> out;
        for (TPwdItem* item : items)
            if (!item->IsFolder()) out.push_back(static_cast<TPwdPassword*>(item));
        return out;
    }

    std::vector<TPwdFolder*> Folders(TPwdBase& db, bool withRoot) {
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        std::vector<TPwdFolder*> out;
        if (withRoot) out.push_back(&db);
        for (TPwdItem* item : items)
            if (item->IsFolder()) out.push_back(static_cast<TPwdFolder*>(item));
        return out;
    }

    void EditValues(int c) {
        std::vector<TPwdPassword*> records = Records(*m_db[c]);
        if (records.empty()) return InsertRecord(c);
        TPwdPassword* record = records[static_cast<std::size_t>(Pick(static_cast<int>(records.size())))];
        const std::string id = IdOf(record->Guid());
        record->Edit();
        TPwdFieldsList* fields = record->GetFields();
        std::vector<TPwdField*> candidates;
        for (int i = 0; i < fields->Count(); ++i)
            if (!fields->GetField(i)->IsSystem() && fields->GetField(i)->FieldType() == ftText)
                candidates.push_back(fields->GetField(i));
        std::shuffle(candidates.begin(), candidates.end(), m_rng);
        const std::size_t count = std::min<std::size_t>(candidates.size(), 1 + static_cast<std::size_t>(Pick(3)));
        std::string text = "edit " + Short(id);
        for (std::size_t i = 0; i < count; ++i) {
            TPwdField* field = candidates[i];
            // The title stays non-empty, so that deleting the record always leaves an entry.
            const std::string value = field->Id() != 0 && Chance(10) ? std::string() : Fresh("v");
            if (field->GetText().View() == value) continue;
            field->SetText(value);
            m_tracks[id].Writes[KeyOf(*field)].push_back({Now(), c, value});
            m_tracks[id].LastChange[c] = Now();
            text += " " + field->Name() + "=" + value;
        }
        record->Post();
        Note(c, id, text);
    }

    void InsertRecord(int c) {
        std::vector<TPwdFolder*> folders = Folders(*m_db[c], true);
        TPwdFolder* folder = folders[static_cast<std::size_t>(Pick(static_cast<int>(folders.size())))];
        auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
        const std::string id = IdOf(record->Guid());
        TTrack& t = m_tracks[id];
        t.InsertedBy = c;
        t.StartParent = IdOf(folder->Guid());
        t.StartIcon = test::IconOf(*record);
        t.LastChange[c] = Now();
        TPwdFieldsList* fields = record->GetFields();
        std::string text = "insert record " + Short(id) + " into " + Short(t.StartParent);
        std::vector<TPwdField*> fill{fields->FindById(0)};
        for (int n = Pick(4); n > 0; --n) {
            TPwdField* field = fields->GetField(Pick(fields->Count()));
            if (!field->IsSystem() && field->FieldType() == ftText &&
                std::find(fill.begin(), fill.end(), field) == fill.end())
                fill.push_back(field);
        }
        for (TPwdField* field : fill) {
            const std::string value = Fresh("v");
            field->SetText(value);
            t.Writes[KeyOf(*field)].push_back({Now(), c, value});
            text += " " + field->Name() + "=" + value;
        }
        record->Post();
        Note(c, id, text);
    }

    void DeleteRecord(int c) {
        std::vector<TPwdPassword*> records = Records(*m_db[c]);
        if (records.size() < 8) return InsertRecord(c);
        TPwdPassword* record = records[static_cast<std::size_t>(Pick(static_cast<int>(records.size())))];
        const std::string id = IdOf(record->Guid());
        m_tracks[id].Deleted[c] = Now();
        Note(c, id, "delete record " + Short(id));
        record->Free();
    }

    void MoveRecord(int c) {
        std::vector<TPwdPassword*> records = Records(*m_db[c]);
        if (records.empty()) return InsertRecord(c);
        TPwdPassword* record = records[static_cast<std::size_t>(Pick(static_cast<int>(records.size())))];
        std::vector<TPwdFolder*> targets;
        for (TPwdFolder* folder : Folders(*m_db[c], true))
            if (folder != record->GetParentFolder()) targets.push_back(folder);
        if (targets.empty()) return InsertFolder(c);
        TPwdFolder* target = targets[static_cast<std::size_t>(Pick(static_cast<int>(targets.size())))];
        const std::string id = IdOf(record->Guid());
        TTrack& t = m_tracks[id];
        if (LayoutOwner(target) != LayoutOwner(record->GetParentFolder())) t.CrossLayout = true;
        t.Moves.push_back({Now(), c, IdOf(target->Guid())});
        t.LastChange[c] = Now();
        Note(c, id, "move record " + Short(id) + " to " + Short(IdOf(target->Guid())));
        record->MoveTo(target);
    }

    void InsertFolder(int c) {
        std::vector<TPwdFolder*> folders = Folders(*m_db[c], true);
        TPwdFolder* parent = folders[static_cast<std::size_t>(Pick(static_cast<int>(folders.size())))];
        auto* folder = static_cast<TPwdFolder*>(parent->GetItems().AddItem(itFolder, false));
        const std::string name = Fresh("F");
        folder->SetName(name);
        folder->Post();
        const std::string id = IdOf(folder->Guid());
        TTrack& t = m_tracks[id];
        t.IsFolder = true;
        t.InsertedBy = c;
        t.StartParent = IdOf(parent->Guid());
        t.StartName = name;
        t.StartIcon = test::IconOf(*folder);
        t.LastChange[c] = Now();
        Note(c, id, "insert folder " + Short(id) + " " + name + " into " + Short(t.StartParent));
    }

    void DeleteFolder(int c) {
        std::vector<TPwdFolder*> folders = Folders(*m_db[c], false);
        std::vector<TPwdFolder*> empty;
        for (TPwdFolder* folder : folders)
            if (folder->GetItems().Count() == 0) empty.push_back(folder);
        if (!empty.empty() && Chance(60)) folders = empty;
        if (folders.empty()) return InsertFolder(c);
        TPwdFolder* folder = folders[static_cast<std::size_t>(Pick(static_cast<int>(folders.size())))];
        const std::string id = IdOf(folder->Guid());
        std::vector<TPwdItem*> subtree{folder};
        test::CollectItems(*folder, subtree);
        Note(c, "", "delete folder " + Short(id) + " with " + std::to_string(subtree.size() - 1) + " items");
        for (TPwdItem* item : subtree) {
            const std::string itemId = IdOf(item->Guid());
            m_tracks[itemId].Deleted[c] = Now();
            m_tracks[itemId].History.push_back("t" + std::to_string(m_step) + " " + kCopyName[c] +
                                               " deleted with folder " + Short(id));
        }
        folder->Free();
    }

    /// Folders move only where their records keep their layout: a folder with a layout of its own
    /// anywhere, any other only among the folders that use the same layout. So a record's layout
    /// changes only when the record itself moves.
    void MoveFolder(int c) {
        std::vector<TPwdFolder*> folders = Folders(*m_db[c], false);
        std::vector<TPwdFolder*> all = Folders(*m_db[c], true);
        for (int attempt = 0; attempt < 8 && !folders.empty(); ++attempt) {
            TPwdFolder* folder = folders[static_cast<std::size_t>(Pick(static_cast<int>(folders.size())))];
            std::vector<TPwdFolder*> targets;
            for (TPwdFolder* target : all)
                if (target != folder->GetParentFolder() && !test::Within(target, folder) &&
                    (folder->HasOwnFields() || LayoutOwner(target) == LayoutOwner(folder)))
                    targets.push_back(target);
            if (targets.empty()) continue;
            TPwdFolder* target = targets[static_cast<std::size_t>(Pick(static_cast<int>(targets.size())))];
            const std::string id = IdOf(folder->Guid());
            m_tracks[id].Moves.push_back({Now(), c, IdOf(target->Guid())});
            m_tracks[id].LastChange[c] = Now();
            Note(c, id, "move folder " + Short(id) + " to " + Short(IdOf(target->Guid())));
            folder->MoveTo(target);
            return;
        }
        InsertFolder(c);
    }

    void RenameFolder(int c) {
        if (Chance(15)) return RenameDatabase(c);
        std::vector<TPwdFolder*> folders = Folders(*m_db[c], false);
        if (folders.empty()) return InsertFolder(c);
        TPwdFolder* folder = folders[static_cast<std::size_t>(Pick(static_cast<int>(folders.size())))];
        const std::string id = IdOf(folder->Guid());
        const std::string name = Fresh("F");
        folder->Edit();
        folder->SetName(name);
        folder->Post();
        m_tracks[id].Renames.push_back({Now(), c, name});
        m_tracks[id].LastChange[c] = Now();
        Note(c, id, "rename folder " + Short(id) + " to " + name);
    }

    /// The database is its own root folder: its name merges as a folder's does.
    void RenameDatabase(int c) {
        TPwdBase& db = *m_db[c];
        const std::string name = Fresh("D");
        db.Edit();
        db.SetName(name);
        db.Post();
        m_rootRenames.push_back({Now(), c, name});
        Note(c, "", "rename the database to " + name);
    }

    /// A built-in icon, or one of the copy's own icons: one it has, or one it imports, which gets
    /// the next number of its own list (so that the two copies' lists give one number to two icons).
    void ChangeIcon(int c) {
        TPwdBase& db = *m_db[c];
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        if (items.empty()) return InsertFolder(c);
        // Often an item whose icon the other copy changed this round already, so that both copies
        // change one item's icon to icons they imported apart.
        std::vector<TPwdItem*> changed;
        for (TPwdItem* candidate : items)
            if (Latest(m_tracks[IdOf(candidate->Guid())].Icons, 1 - c) != nullptr) changed.push_back(candidate);
        if (!changed.empty() && Chance(60)) items = changed;
        TPwdItem* item = items[static_cast<std::size_t>(Pick(static_cast<int>(items.size())))];
        const std::string id = IdOf(item->Guid());
        std::int32_t icon = 1 + Pick(kBuiltInIconCount);
        if (Chance(65)) {
            // Each copy imports one icon a round, so the two copies' newest icons share a number.
            if (!m_importedIcon[c] && m_iconFill < 250) {
                icon = test::AddOwnIcon(db, static_cast<std::uint8_t>(++m_iconFill));
                m_importedIcon[c] = true;
            } else if (const int count = db.Icons().GetCount(); count > 0) {
                icon = kBuiltInIconCount + (Chance(50) ? count : 1 + Pick(count));
            }
        }
        if (icon == item->StoredIconIndex()) icon = icon % kBuiltInIconCount + 1;
        item->Edit();
        item->SetIconIndex(icon);
        item->Post();
        const std::string shown = test::IconOf(*item);
        m_tracks[id].Icons.push_back({Now(), c, shown});
        m_tracks[id].LastChange[c] = Now();
        Note(c, id, "icon of " + Short(id) + " to " + std::to_string(icon) + " (" + Short(shown) + ")");
    }

    /// An attachment added to a record, logged as the record editor logs one.
    void AddAttachment(int c) {
        std::vector<TPwdPassword*> records = Records(*m_db[c]);
        if (records.empty()) return InsertRecord(c);
        TPwdPassword* record = records[static_cast<std::size_t>(Pick(static_cast<int>(records.size())))];
        const std::string id = IdOf(record->Guid());
        record->Edit();
        TPwdFileAttach* attach = record->GetAttachments().Add(true);
        attach->Name = Fresh("file");
        m_db[c]->AddChange(record, caUpdate, fcAttachment, "", attach->Name, &attach->Guid);
        const std::string attachId = IdOf(attach->Guid);
        record->Post();
        m_tracks[id].AttachmentAdds[attachId] = {Now(), c, attach->Name};
        m_tracks[id].LastChange[c] = Now();
        Note(c, id, "attach " + Short(attachId) + " to " + Short(id));
    }

    /// Removes an attachment, most often from a record that one of the copies moved this round.
    void RemoveAttachment(int c) {
        std::vector<TPwdPassword*> holding;
        std::vector<TPwdPassword*> moved;
        for (TPwdPassword* record : Records(*m_db[c])) {
            if (!record->HasAttachments()) continue;
            holding.push_back(record);
            if (!m_tracks[IdOf(record->Guid())].Moves.empty()) moved.push_back(record);
        }
        if (!moved.empty() && Chance(60)) holding = moved;
        if (holding.empty()) return AddAttachment(c);
        TPwdPassword* record = holding[static_cast<std::size_t>(Pick(static_cast<int>(holding.size())))];
        const std::string id = IdOf(record->Guid());
        TPwdFilesList& list = record->GetAttachments();
        const int index = Pick(list.Count());
        const std::string attachId = IdOf(list.GetItem(index)->Guid);
        record->Edit();
        list.Delete(index);
        record->Post();
        m_tracks[id].AttachmentRemovals[attachId].push_back({Now(), c, ""});
        m_tracks[id].LastChange[c] = Now();
        Note(c, id, "remove attachment " + Short(attachId) + " of " + Short(id));
    }

    /// Adds a field, renames a field, renames a section or appends one, on the root or on "Cards".
    void ChangeLayout(int c) {
        std::vector<TPwdItem*> owners = LayoutOwners(*m_db[c]);
        auto* owner = static_cast<TPwdFolder*>(owners[static_cast<std::size_t>(Pick(static_cast<int>(owners.size())))]);
        const std::string id = IdOf(owner->Guid());
        TLayoutTrack& layout = m_layouts[id];
        TPwdFieldsList& fields = *owner->OwnFields();
        owner->Edit();
        std::string text = "layout of " + Short(id) + ": ";
        switch (Pick(4)) {
            case 0: {
                const std::string name = Fresh("X");
                TPwdField* field = fields.AddField(name, ftText, fstRegular);
                layout.Added[IdOf(field->Uid())] = name;
                text += "add field " + name + " id " + std::to_string(field->Id());
                break;
            }
            case 1: {
                std::vector<TPwdField*> regular;
                for (int i = 0; i < fields.Count(); ++i)
                    if (!fields.GetField(i)->IsSystem()) regular.push_back(fields.GetField(i));
                TPwdField* field = regular[static_cast<std::size_t>(Pick(static_cast<int>(regular.size())))];
                const std::string name = Fresh("N");
                text += "rename field " + field->Name() + " to " + name;
                field->SetName(name);
                layout.Renames[IdOf(field->Uid())].push_back({Now(), c, name});
                m_renamedField = true;
                break;
            }
            case 2: {
                const int index = Pick(fields.SectionCount());
                const std::string caption = Fresh("S");
                text += "rename section " + fields.SectionNames()[static_cast<std::size_t>(index)] + " to " + caption;
                fields.SetSectionName(index, caption);
                layout.Slots[static_cast<std::size_t>(layout.Order[c][static_cast<std::size_t>(index)])]
                    .Renames.push_back({Now(), c, caption});
                break;
            }
            default: {
                const std::string caption = Fresh("S");
                text += "append section " + caption;
                fields.SetSectionName(fields.SectionCount(), caption);
                layout.Order[c].push_back(static_cast<int>(layout.Slots.size()));
                layout.Slots.push_back({caption, {}});
                break;
            }
        }
        owner->Post();
        if (owner != m_db[c].get()) m_tracks[id].LastChange[c] = Now();
        Note(c, owner != m_db[c].get() ? id : "", text);
    }

    void RandomOperation(int c) {
        const int roll = Pick(100);
        if (roll < 27) return EditValues(c);
        if (roll < 34) return InsertRecord(c);
        if (roll < 40) return DeleteRecord(c);
        if (roll < 50) return MoveRecord(c);
        if (roll < 55) return InsertFolder(c);
        if (roll < 60) return DeleteFolder(c);
        if (roll < 66) return MoveFolder(c);
        if (roll < 72) return RenameFolder(c);
        if (roll < 80) return ChangeIcon(c);
        if (roll < 84) return AddAttachment(c);
        if (roll < 89) return RemoveAttachment(c);
        return ChangeLayout(c);
    }

    // --- checks -------------------------------------------------------------------------------

    void Fail(const std::string& text) { m_failures.push_back(text); }

    /// A sound tree (acyclic, every GUID once, parents right), records laid out for their layout
    /// with every value readable, layouts without repeated ids or Uids, nothing left in edit mode
    /// and no Received marks.
    void CheckSoundness(TPwdBase& db, const char* which) {
        const std::string prefix = std::string(which) + ": ";
        std::set<std::string> seen{IdOf(db.Guid())};
        int attachments = 0;
        std::set<std::string> attachmentIds;
        if (db.EditState() != esBrowse) Fail(prefix + "the root is in edit mode");
        std::function<void(TPwdFolder&, int)> walk = [&](TPwdFolder& folder, int depth) {
            if (depth > 64) return Fail(prefix + "the tree is too deep (a cycle?)");
            if (folder.HasOwnFields())
                CheckLayoutIds(*folder.OwnFields(), prefix + "layout of " + Short(IdOf(folder.Guid())));
            for (TPwdItem* item : folder.GetItems()) {
                const std::string id = IdOf(item->Guid());
                if (!seen.insert(id).second) Fail(prefix + "GUID " + id + " appears twice");
                if (item->GetParentFolder() != &folder) Fail(prefix + "item " + Short(id) + " has a wrong parent");
                if (item->EditState() != esBrowse)
                    Fail(prefix + "item " + Short(id) + " is in edit state " + std::to_string(item->EditState()));
                if (item->IsFolder()) {
                    walk(*static_cast<TPwdFolder*>(item), depth + 1);
                    continue;
                }
                auto* record = static_cast<TPwdPassword*>(item);
                TPwdFieldsList* fields = record->GetFields();
                if (fields == nullptr) {
                    Fail(prefix + "record " + Short(id) + " has no layout");
                    continue;
                }
                try {
                    for (int i = 0; i < fields->Count(); ++i) (void)fields->GetField(i)->GetText();
                } catch (const std::exception& e) {
                    Fail(prefix + "record " + Short(id) + ": a value cannot be read: " + e.what());
                }
                if (!record->PrepareValues(0)) Fail(prefix + "record " + Short(id) + " is not laid out for its layout");
                if (record->HasAttachments()) {
                    TPwdFilesList& list = record->GetAttachments();
                    for (int i = 0; i < list.Count(); ++i) {
                        ++attachments;
                        const std::string attachId = IdOf(list.GetItem(i)->Guid);
                        if (IsNullGuid(list.GetItem(i)->Guid) || !attachmentIds.insert(attachId).second)
                            Fail(prefix + "record " + Short(id) + ": attachment GUID " + attachId + " is not unique");
                    }
                }
            }
        };
        walk(db, 0);
        if (db.Archive().Count() != attachments)
            Fail(prefix + "the archive lists " + std::to_string(db.Archive().Count()) + " attachments, the tree has " +
                 std::to_string(attachments));
        TPwdBaseChangesLog& log = db.ChangesLog();
        for (int i = 0; i < log.Count(); ++i)
            if (log.GetEntry(i).Received) {
                Fail(prefix + "log entry " + std::to_string(i) + " is still marked Received");
                break;
            }
    }

    void CheckLayoutIds(TPwdFieldsList& fields, const std::string& what) {
        std::set<std::int32_t> ids;
        std::set<std::string> uids;
        for (int i = 0; i < fields.Count(); ++i) {
            if (!ids.insert(fields.GetField(i)->Id()).second)
                Fail(what + ": field id " + std::to_string(fields.GetField(i)->Id()) + " twice\n" +
                     test::DumpLayout(fields));
            if (!uids.insert(IdOf(fields.GetField(i)->Uid())).second)
                Fail(what + ": field Uid " + IdOf(fields.GetField(i)->Uid()) + " twice");
        }
    }

    bool DeletedAnywhere(const std::string& id) const {
        auto it = m_tracks.find(id);
        return it != m_tracks.end() && (it->second.Deleted[0] > 0 || it->second.Deleted[1] > 0);
    }

    /// The folders' parents after the round's folder moves, applied in the given order; a move
    /// into the moved folder's own subtree is refused and noted. A move into a folder deleted on
    /// either copy, which the merge may or may not carry out (see CheckOracle), is applied and
    /// noted, and so is a move whose check for a cycle passes a folder noted so or one deleted on
    /// either copy (a deleted folder that the merge makes again for an insert into it is placed
    /// where the other copy has it at the end, not where it was at the time of the insert).
    std::map<std::string, std::string> ApplyFolderMoves(const std::vector<std::pair<std::string, TStamp>>& moves,
                                                        std::set<std::string>& refused) const {
        std::map<std::string, std::string> parent;
        for (const auto& [id, t] : m_tracks)
            if (t.IsFolder) parent[id] = t.StartParent;
        std::set<std::string> unsure;
        for (const auto& [id, move] : moves) {
            bool cycle = false;
            bool doubtful = false;
            for (std::string up = move.Text; !up.empty() && !cycle;
                 up = parent.count(up) ? parent[up] : std::string()) {
                cycle = up == id;
                if (unsure.count(up) || DeletedAnywhere(up)) doubtful = true;
            }
            if (cycle || doubtful) refused.insert(id);
            if (doubtful) unsure.insert(id);
            if (!cycle) parent[id] = move.Text;
        }
        return parent;
    }

    /// The folders whose parent the merge decides cleanly, with that parent: the latest move wins
    /// when applying every move in time order and replaying either copy's moves after the
    /// other's own (as the merge does in either direction) agree and refuse nothing.
    std::map<std::string, std::string> ExpectedFolderParents() const {
        std::vector<std::pair<std::string, TStamp>> all;
        for (const auto& [id, t] : m_tracks)
            if (t.IsFolder)
                for (const TStamp& m : t.Moves) all.push_back({id, m});
        auto byTime = [](const auto& x, const auto& y) { return x.second.Time < y.second.Time; };
        std::sort(all.begin(), all.end(), byTime);
        std::set<std::string> refused;
        std::map<std::string, std::string> inTime = ApplyFolderMoves(all, refused);
        std::map<std::string, std::string> direction[2];
        for (int receiver = 0; receiver < 2; ++receiver) {
            std::vector<std::pair<std::string, TStamp>> order;
            for (const auto& m : all)
                if (m.second.Copy == receiver) order.push_back(m);
            for (const auto& m : all) {
                if (m.second.Copy == receiver) continue;
                const TStamp* own = Latest(m_tracks.at(m.first).Moves, receiver);
                if (own == nullptr || own->Time < m.second.Time) order.push_back(m);
            }
            direction[receiver] = ApplyFolderMoves(order, refused);
        }
        std::map<std::string, std::string> out;
        for (const auto& [id, parent] : inTime)
            if (!refused.count(id) && direction[0][id] == parent && direction[1][id] == parent) out[id] = parent;
        return out;
    }

    /// Every change of either copy is in the merged copy unless a later change explains its
    /// absence: per field, name, icon and location the later change wins; a delete wins over
    /// earlier changes of the item and loses against a later change on the other copy, which
    /// brings the item back with that copy's values.
    ///
    /// Left out, because the merge's rules do not decide them one way:
    /// - a value that the deleting copy wrote before its delete of an item that the other copy
    ///   brought back, unless the other copy wrote the field later (the item returns as the other
    ///   copy's, or keeps the deleting copy's earlier writes, depending on the direction); so too
    ///   the location and icon of such an item when the deleting copy changed them;
    /// - the values of a record moved between folders of different layouts, or brought back after
    ///   a delete, but for the standard fields while no field was renamed in the round (values
    ///   travel by field name);
    /// - the location of an item whose winning move went into a folder deleted on either copy
    ///   (a move into a missing folder changes nothing, while a folder with a moved-in child is
    ///   not deleted), and a folder's location when the two copies' folder moves interlock or
    ///   pass a folder deleted on either copy;
    /// - whether a folder deleted on only one copy survives (it does when something below it
    ///   does), and its location; and the layout of a folder deleted on either copy;
    /// - the section captions of a layout whose same section both copies renamed (a rename finds
    ///   its section by the old caption), and the order of appended sections.
    void CheckOracle(TPwdBase& db) {
        std::map<std::string, TPwdItem*> present;
        std::vector<TPwdItem*> items;
        test::CollectItems(db, items);
        for (TPwdItem* item : items) present[IdOf(item->Guid())] = item;
        const std::map<std::string, std::string> folderParents = ExpectedFolderParents();

        for (const auto& [id, t] : m_tracks) {
            auto found = present.find(id);
            TPwdItem* item = found == present.end() ? nullptr : found->second;
            const std::string what = (t.IsFolder ? "folder " : "record ") + Short(id) + ": ";
            const bool deletedA = t.Deleted[0] > 0;
            const bool deletedB = t.Deleted[1] > 0;
            if (deletedA && deletedB) {
                if (item != nullptr) Fail(what + "deleted on both copies, yet present", id);
                continue;
            }
            const int d = deletedA ? 0 : deletedB ? 1 : -1;  // the deleting copy
            const int o = 1 - d;
            const bool returned = d >= 0 && t.LastChange[o] > t.Deleted[d];
            if (t.IsFolder && d >= 0 && item == nullptr) continue;
            // A folder that items held when a delete of it came in goes once it is empty.
            if (t.IsFolder && item == nullptr && LatestIsDelete(db, id)) continue;
            const bool expected = d < 0 || returned || t.IsFolder;
            if (expected != (item != nullptr)) {
                Fail(what + (item != nullptr ? "present, but deleted on " + std::string(kCopyName[d]) +
                                                   " after the last change of " + kCopyName[o]
                                             : std::string("missing")),
                     id);
                continue;
            }
            if (item == nullptr) continue;
            if (item->IsFolder() != t.IsFolder) {
                Fail(what + "changed its kind", id);
                continue;
            }

            // Icon and location.
            if (d < 0 || Latest(t.Icons, d) == nullptr) {
                const TStamp* icon = Latest(t.Icons);
                const std::string want = icon != nullptr ? icon->Text : t.StartIcon;
                const std::string have = test::IconOf(*item);
                if (have != want) Fail(what + "icon " + have + ", expected " + want, id);
            }
            const std::string parent = IdOf(item->GetParentFolder()->Guid());
            if (!t.IsFolder && (d < 0 || Latest(t.Moves, d) == nullptr)) {
                const TStamp* move = Latest(t.Moves);
                if (move == nullptr || !DeletedAnywhere(move->Text)) {
                    const std::string want = move != nullptr ? move->Text : t.StartParent;
                    if (parent != want) Fail(what + "in folder " + Short(parent) + ", expected " + Short(want), id);
                }
            }
            if (t.IsFolder) {
                auto* folder = static_cast<TPwdFolder*>(item);
                if (d < 0 || Latest(t.Renames, d) == nullptr) {
                    const TStamp* rename = Latest(t.Renames);
                    const std::string want = rename != nullptr ? rename->Text : t.StartName;
                    if (folder->StoredName() != want)
                        Fail(what + "named " + folder->StoredName() + ", expected " + want, id);
                }
                auto expectedParent = folderParents.find(id);
                const TStamp* move = Latest(t.Moves);
                if (d < 0 && expectedParent != folderParents.end() &&
                    (move == nullptr || !DeletedAnywhere(move->Text)) && parent != expectedParent->second)
                    Fail(what + "in folder " + Short(parent) + ", expected " + Short(expectedParent->second), id);
                continue;
            }

            // Attachments: each one either copy added stays unless a copy removed it. A record that
            // came back after a delete brings the other copy's.
            auto* record = static_cast<TPwdPassword*>(item);
            if (d < 0) {
                std::set<std::string> want = t.StartAttachments;
                for (const auto& [attachId, add] : t.AttachmentAdds) want.insert(attachId);
                for (const auto& [attachId, removals] : t.AttachmentRemovals) want.erase(attachId);
                const std::set<std::string> have = AttachmentsOf(*record);
                for (const std::string& attachId : want)
                    if (!have.count(attachId)) Fail(what + "attachment " + Short(attachId) + " is missing", id);
                for (const std::string& attachId : have)
                    if (!want.count(attachId))
                        Fail(what + "attachment " + Short(attachId) + " is there, but was removed or never added", id);
            }

            // Values.
            TPwdFieldsList* fields = record->GetFields();
            if (fields == nullptr) continue;  // reported by the soundness check
            std::set<std::string> keys;
            for (int i = 0; i < fields->Count(); ++i) {
                TPwdField* field = fields->GetField(i);
                if (field->IsSystem()) continue;
                const std::string key = KeyOf(*field);
                keys.insert(key);
                // A record that comes back after a delete is copied from the other copy's by the
                // record copy rule (by name, the rest into free fields), as a move between layouts.
                if ((t.CrossLayout || d >= 0) && (key[0] != '#' || m_renamedField)) continue;
                auto writes = t.Writes.find(key);
                static const std::vector<TStamp> none;
                const std::vector<TStamp>& w = writes != t.Writes.end() ? writes->second : none;
                auto start = t.StartValues.find(key);
                const std::string startValue = start != t.StartValues.end() ? start->second : std::string();
                std::string want;
                if (d >= 0) {
                    const TStamp* byDeleter = Latest(w, d);
                    const TStamp* byOther = Latest(w, o);
                    if (byDeleter != nullptr && (byOther == nullptr || byOther->Time < byDeleter->Time)) continue;
                    want = byOther != nullptr ? byOther->Text : startValue;
                } else {
                    const TStamp* latest = Latest(w);
                    want = latest != nullptr ? latest->Text : startValue;
                }
                const std::string have(field->GetText().View());
                if (have != want)
                    Fail(what + "field " + field->Name() + " (" + key.substr(0, 9) + ") is [" + have + "], expected [" +
                             want + "]",
                         id);
            }
            for (const auto& [key, w] : t.Writes)
                if (!t.CrossLayout && key[0] == '#' && !keys.count(key))
                    Fail(what + "field " + key + " is missing from its layout", id);
        }
        const TStamp* rename = Latest(m_rootRenames);
        const std::string name = rename != nullptr ? rename->Text : m_rootStartName;
        if (db.StoredName() != name) Fail("the database is named " + db.StoredName() + ", expected " + name);
        CheckLayouts(db);
    }

    void Fail(const std::string& text, const std::string& id) {
        if (m_failedItem.empty()) m_failedItem = id;
        Fail(text);
    }

    /// Each own layout of the root and "Cards" holds the fields it started with and those either
    /// copy added, each under its latest name, and the sections both copies' changes give.
    void CheckLayouts(TPwdBase& db) {
        for (const auto& [id, layout] : m_layouts) {
            if (DeletedAnywhere(id)) continue;
            TPwdItem* owner = Find(db, id);
            if (owner == nullptr || !owner->IsFolder()) continue;  // reported with the items
            const std::string what = "layout of " + Short(id) + ": ";
            TPwdFieldsList* fields = static_cast<TPwdFolder*>(owner)->OwnFields();
            if (fields == nullptr) {
                Fail(what + "gone");
                continue;
            }
            std::map<std::string, std::string> want = layout.StartNames;
            for (const auto& [uid, name] : layout.Added) want[uid] = name;
            for (const auto& [uid, renames] : layout.Renames) want[uid] = Latest(renames)->Text;
            std::map<std::string, std::string> have;
            for (int i = 0; i < fields->Count(); ++i)
                have[IdOf(fields->GetField(i)->Uid())] = fields->GetField(i)->Name();
            for (const auto& [uid, name] : want) {
                auto it = have.find(uid);
                if (it == have.end())
                    Fail(what + "field " + name + " is missing");
                else if (it->second != name)
                    Fail(what + "field named " + it->second + ", expected " + name);
            }
            for (const auto& [uid, name] : have)
                if (!want.count(uid)) Fail(what + "unexpected field " + name);

            bool clear = true;
            std::vector<std::string> captions;
            for (const TLayoutTrack::TSlot& slot : layout.Slots) {
                if (Latest(slot.Renames, 0) != nullptr && Latest(slot.Renames, 1) != nullptr) clear = false;
                captions.push_back(slot.Renames.empty() ? slot.Caption : Latest(slot.Renames)->Text);
            }
            std::vector<std::string> haveCaptions = fields->SectionNames();
            std::sort(captions.begin(), captions.end());
            std::sort(haveCaptions.begin(), haveCaptions.end());
            if (clear && captions != haveCaptions) {
                std::string text;
                for (const std::string& c : fields->SectionNames()) text += " " + c;
                Fail(what + "sections" + text + " differ from the expected ones");
            }
        }
    }

    // --- a merge by a user with few rights ----------------------------------------------------

    /// What a merge can change of one item, each part as text.
    struct TItemState {
        std::string Parent;
        std::string Name;
        std::string Icon;
        std::map<std::string, std::string> Values;  // field Uid -> stored bytes
        std::set<std::string> Attachments;
        std::string Layout;  // the folder's own, if it has one
    };

    static std::map<std::string, TItemState> States(TPwdBase& db) {
        std::map<std::string, TItemState> out;
        std::vector<TPwdItem*> items{&db};
        test::CollectItems(db, items);
        for (TPwdItem* item : items) {
            TItemState& state = out[IdOf(item->Guid())];
            if (item->GetParentFolder() != nullptr) state.Parent = IdOf(item->GetParentFolder()->Guid());
            state.Icon = test::IconOf(*item);
            if (item->IsFolder()) {
                auto* folder = static_cast<TPwdFolder*>(item);
                state.Name = folder->StoredName();
                if (folder->HasOwnFields()) state.Layout = test::DumpLayout(*folder->OwnFields());
                continue;
            }
            auto* record = static_cast<TPwdPassword*>(item);
            state.Attachments = AttachmentsOf(*record);
            if (TPwdFieldsList* fields = record->GetFields()) {
                for (int i = 0; i < fields->Count(); ++i) {
                    TPwdField& field = *fields->GetField(i);
                    field.UnrestrictedRead = true;
                    const SecureString raw = field.GetRawValue();
                    field.UnrestrictedRead = false;
                    state.Values[IdOf(field.Uid())] = test::Hex(raw.data(), raw.size());
                }
            }
        }
        return out;
    }

    static std::string IconList(TPwdBase& db) {
        std::string out;
        for (int i = 0; i < db.Icons().GetCount(); ++i) out += IdOf(db.Icons().GetIcon(i).Guid) + " ";
        return out;
    }

    /// Rights for the user of the merge that is not exclusive: viewing and a random few of the
    /// letters a merge needs, or now and then every right.
    std::string FewRights() {
        if (Chance(15)) return "A";
        std::string rights = "V";
        for (const char letter : std::string("IUDL"))
            if (Chance(40)) rights += letter;
        return rights;
    }

    /// Merges other into trial (a copy of the receiver as it was before the round's merge) without
    /// the exclusive switch, as a user with the given rights: whatever a missing right guards
    /// stays as it was. With every right the result is the exclusive merge's into another copy
    /// (not into the receiver, whose next field id the copies do not share).
    void CheckMergeWithRights(TPwdBase& trial, TPwdBase& other, const std::string& rights) {
        std::unique_ptr<TPwdBase> exclusive;
        if (rights == "A") {
            exclusive = test::CopyOf(trial);
            std::string report;
            exclusive->Synchronize(report, other, true);
        }
        const std::string prefix = "merged as a user with rights " + rights + ": ";
        const std::map<std::string, TItemState> before = States(trial);
        const std::string rootName = trial.StoredName();
        const std::string icons = IconList(trial);
        auto user = std::make_unique<TPwdBaseUser>();
        user->SetName("few");
        user->SetGuid(NewGuid());
        user->SetRights(rights);
        const TGuid userGuid = trial.Users().AddUser(std::move(user)).Guid();
        trial.UpdateRootPermissions();
        trial.Logon(userGuid);
        std::string report;
        try {
            trial.Synchronize(report, other, false);
        } catch (const std::exception& e) {
            return Fail(prefix + "the merge raised: " + e.what());
        }
        CheckSoundness(trial, "merged with few rights");
        if (rights == "A") {
            if (test::DumpDatabase(trial) != test::DumpDatabase(*exclusive))
                Fail(prefix + "differs from the exclusive merge");
            return;
        }

        const auto may = [&](char letter) { return rights.find(letter) != std::string::npos; };
        const std::map<std::string, TItemState> after = States(trial);
        for (const auto& [id, state] : after) {
            auto was = before.find(id);
            if (was == before.end()) {
                if (!may('I')) Fail(prefix + "item " + Short(id) + " appeared");
                continue;
            }
            const TItemState& old = was->second;
            const std::string what = prefix + "item " + Short(id) + ": ";
            if ((!may('I') || !may('D')) && state.Parent != old.Parent) Fail(what + "moved");
            if (!may('U')) {
                if (state.Name != old.Name) Fail(what + "renamed " + old.Name + " to " + state.Name);
                if (state.Icon != old.Icon) Fail(what + "icon " + old.Icon + " became " + state.Icon);
                for (const auto& [uid, value] : state.Values) {
                    auto had = old.Values.find(uid);
                    if (had != old.Values.end() && had->second != value) Fail(what + "a value changed");
                }
            }
            if (!may('A') && state.Layout != old.Layout) Fail(what + "its layout changed");
            if (!may('L') && state.Attachments != old.Attachments) Fail(what + "its attachments changed");
        }
        if (!may('D'))
            for (const auto& [id, state] : before)
                if (!after.count(id)) Fail(prefix + "item " + Short(id) + " was deleted");
        if (!may('U') && trial.StoredName() != rootName) Fail(prefix + "the database was renamed");
        if (!may('A') && IconList(trial) != icons) Fail(prefix + "own icons were added");
    }

    // --- the run ------------------------------------------------------------------------------

    void Run() {
        std::unique_ptr<TPwdBase> base = MakeBase();
        m_db[0] = test::CopyOf(*base);
        m_db[1] = test::CopyOf(*base);
        for (int round = 0; round < kRounds; ++round) {
            StartRound();
            for (int k = 0; k < kOperationsPerRound; ++k) {
                m_fake.clock.now += kSecond;
                ++m_step;
                RandomOperation(Pick(2));
            }
            m_fake.clock.now += kSecond;
            const int receiver = round % 2;
            TPwdBase& merged = *m_db[receiver];
            // Two rounds, one in each direction, also merge as a user with few rights.
            std::unique_ptr<TPwdBase> trial = round == 2 || round == 5 ? test::CopyOf(merged) : nullptr;
            const std::string rights = trial != nullptr ? FewRights() : std::string();
            std::string report;
            std::unique_ptr<TPwdBase> reloaded;  // the other copy of the next round
            try {
                merged.Synchronize(report, *m_db[1 - receiver], true);
            } catch (const std::exception& e) {
                Fail(std::string("the merge raised: ") + e.what());
            }
            if (m_failures.empty()) {
                CheckSoundness(merged, "merged");
                CheckSoundness(*m_db[1 - receiver], "other");
                reloaded = test::CopyOf(merged);
                if (test::DumpDatabase(merged) != test::DumpDatabase(*reloaded))
                    Fail("save and reload change the merged copy");
                CheckOracle(merged);
                if (trial != nullptr) CheckMergeWithRights(*trial, *m_db[1 - receiver], rights);
            }
            if (!m_failures.empty()) {
                std::string text = "seed " + std::to_string(GetParam()) + ", round " + std::to_string(round) + ", " +
                                   kCopyName[1 - receiver] + " merged into " + kCopyName[receiver] + ": " +
                                   std::to_string(m_failures.size()) + " failures\n";
                for (std::size_t i = 0; i < m_failures.size() && i < 12; ++i) text += "  " + m_failures[i] + "\n";
                if (!m_failedItem.empty()) {
                    text += "history of " + Short(m_failedItem) + ":\n";
                    for (const std::string& line : m_tracks[m_failedItem].History) text += "  " + line + "\n";
                }
                text += "the round's operations:\n";
                for (const std::string& line : m_operations) text += "  " + line + "\n";
                ADD_FAILURE() << text;
                return;
            }
            m_db[1 - receiver] = std::move(reloaded);
        }
    }

    test::ScopedFakeClock m_fake;
    std::unique_ptr<TPwdBase> m_db[2];
    std::string m_cardsId;
    int m_step = 0;
    std::map<std::string, TTrack> m_tracks;
    std::map<std::string, TLayoutTrack> m_layouts;
    std::vector<std::string> m_operations;
    bool m_renamedField = false;
    std::string m_rootStartName;
    std::vector<TStamp> m_rootRenames;
    int m_iconFill = 0;                       // the last own icon made: its GUID is sixteen bytes of this
    bool m_importedIcon[2] = {false, false};  // this round
    std::vector<std::string> m_failures;
    std::string m_failedItem;
};

// --- the faults the random rounds found, each in its smallest form ---------------------------

class MergeFieldIdTest : public ::testing::Test {
protected:
    MergeFieldIdTest() {
        RegisterStandardCiphers();
        base.SetPassword(kPassword);
        base.SetCipherList(std::string(1, '\x09'));
        cards = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
        cards->SetName("Cards");
        cards->ResetFields(1);
        cards->Post();
        auto* record = static_cast<TPwdPassword*>(cards->GetItems().AddItem(itPassword, false));
        record->GetFields()->FindById(0)->SetText("Visa");
        record->Post();
        recordGuid = record->Guid();
        a = test::CopyOf(base);
        b = test::CopyOf(base);
    }

    static TPwdFolder* CardsOf(TPwdBase& db) { return static_cast<TPwdFolder*>(db.GetItems().GetItem(0)); }
    TPwdPassword* RecordOf(TPwdBase& db) { return static_cast<TPwdPassword*>(db.FindFolder(recordGuid, true)); }
    TPwdField* AddField(TPwdBase& db, const std::string& name) {
        fake.clock.now += kSecond;
        TPwdFolder* folder = CardsOf(db);
        folder->Edit();
        TPwdField* field = folder->OwnFields()->AddField(name, ftText, fstRegular);
        folder->Post();
        return field;
    }
    void Write(TPwdBase& db, const std::string& name, const std::string& value) {
        fake.clock.now += kSecond;
        TPwdPassword* record = RecordOf(db);
        record->Edit();
        record->GetFields()->FindByName(name)->SetText(value);
        record->Post();
    }

    test::ScopedFakeClock fake;
    TPwdBase base;
    TPwdFolder* cards = nullptr;
    TGuid recordGuid{};
    std::unique_ptr<TPwdBase> a;
    std::unique_ptr<TPwdBase> b;
};

// Both copies add a field to one layout and so hand out the same id; the merge gives the received
// field another id. Its values must still reach it (not this copy's field of that id), and a later
// edit of this copy's own field of that id is no conflict for them.
TEST_F(MergeFieldIdTest, ValuesOfFieldsBothCopiesAddedKeepToTheirField) {
    const std::int32_t idA = AddField(*a, "Pin A")->Id();
    const std::int32_t idB = AddField(*b, "Pin B")->Id();
    ASSERT_EQ(idA, idB);
    Write(*a, "Pin A", "from A");
    Write(*b, "Pin B", "from B");
    for (int receiver = 0; receiver < 2; ++receiver) {
        SCOPED_TRACE(receiver == 0 ? "B into A" : "A into B");
        std::unique_ptr<TPwdBase> merged = test::CopyOf(receiver == 0 ? *a : *b);
        std::string report;
        merged->Synchronize(report, receiver == 0 ? *b : *a, true);
        TPwdFieldsList* fields = RecordOf(*merged)->GetFields();
        ASSERT_NE(fields->FindByName("Pin A"), nullptr);
        ASSERT_NE(fields->FindByName("Pin B"), nullptr);
        EXPECT_EQ(std::string(fields->FindByName("Pin A")->GetText().View()), "from A");
        EXPECT_EQ(std::string(fields->FindByName("Pin B")->GetText().View()), "from B");
    }
}

// As above, but the other copy deleted the record after writing its field, and this copy keeps
// it by a later change: the other copy's layout still tells which field the value belongs to.
TEST_F(MergeFieldIdTest, ValuesOfARecordTheOtherCopyDeletedKeepToTheirField) {
    AddField(*a, "Pin A");
    AddField(*b, "Pin B");
    Write(*b, "Pin B", "from B");
    fake.clock.now += kSecond;
    RecordOf(*b)->Free();
    Write(*a, "Title", "kept");
    std::string report;
    a->Synchronize(report, *b, true);
    TPwdFieldsList* fields = RecordOf(*a)->GetFields();
    ASSERT_NE(fields->FindByName("Pin B"), nullptr);
    EXPECT_EQ(std::string(fields->FindByName("Pin B")->GetText().View()), "from B");
    EXPECT_EQ(std::string(fields->FindByName("Pin A")->GetText().View()), "");
    EXPECT_EQ(std::string(fields->FindById(0)->GetText().View()), "kept");
}

// A folder that this copy deleted comes back with the other copy's layout, ids and all; a field
// added to it afterwards must not take one of those ids.
TEST_F(MergeFieldIdTest, ALayoutTakenFromTheOtherCopyRaisesTheNextFieldId) {
    AddField(*b, "Extra");
    fake.clock.now += kSecond;
    CardsOf(*a)->Free();
    fake.clock.now += kSecond;
    TPwdFolder* theirs = CardsOf(*b);
    theirs->Edit();
    theirs->SetName("Cards 2");
    theirs->Post();
    std::string report;
    a->Synchronize(report, *b, true);
    ASSERT_EQ(a->GetItems().Count(), 1);
    ASSERT_NE(CardsOf(*a)->OwnFields()->FindByName("Extra"), nullptr);
    const std::int32_t extra = CardsOf(*a)->OwnFields()->FindByName("Extra")->Id();
    EXPECT_NE(AddField(*a, "More")->Id(), extra);
}

TEST_P(MergeRandomTest, RoundsOfRandomChangesMergeWithoutLosingAny) {
    Run();
}

INSTANTIATE_TEST_SUITE_P(Seeds, MergeRandomTest, ::testing::Values(1u, 20261212u, 4242u, 977u, 380u, 405u));

}  // namespace
}  // namespace qv
