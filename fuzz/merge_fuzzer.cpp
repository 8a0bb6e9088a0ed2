// Merging a change log decoded from the input into two copies of a fixed database (behind the
// identity cipher). Each run loads This and Other from the same bytes, changes both a little
// through the object model, appends decoded entries to Other's log (and sometimes to This's),
// then merges Other into This. A qv::Exception is an accepted outcome. Either way This must keep
// a sound tree (acyclic, each GUID once, nothing in edit mode), a log without Received marks, the
// switches it had, every value readable, and must write and read back to the same dump; Other
// must be left as it was; a merge that is not exclusive must leave the database's own name and
// layout alone where the identity lacks the rights for them. Then, as the next round of a cloud
// synchronisation, Other takes in This as read back, and must keep the same soundness. A move made
// by an edit must keep the record's attachments as they were, GUIDs and all.
//
// Input, read byte by byte (zeros past the end): flags (bit 0 exclusive, 1 This edits too, 2 This
// gets decoded entries too, 3 a limited user in This, 4 in Other, 5 This's change logging off,
// 6 Other's remote-merge option, 7 the merge fails at a chosen entry); the number of Other's edits
// and each edit (operation, item, details); likewise This's when bit 1; the number of Other's
// decoded entries and each entry (see AppendEntries); likewise This's when bit 2; the entry the
// merge fails at when bit 7. MERGE_FUZZER_VERBOSE=1 prints each merge's report.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/PwdResources.h"
#include "fuzz/FuzzTree.h"
#include "tests/support/FakeClock.h"

namespace {

using namespace qv;

// A user whom only the "Shared" folder admits (and its "Locked" folder only to view).
const TGuid kLimitedUser = {
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
constexpr TDateTime kBaseTime = 46000.5;
constexpr double kSecond = 1.0 / 86400;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "merge_fuzzer: %s\n", why.c_str());
    std::abort();
}

struct TInput {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    template <typename T>
    T Raw() {
        T value{};
        std::uint8_t bytes[sizeof(T)] = {};
        for (auto& b : bytes) b = Byte();
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }
    std::string Bytes(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n && size > 0; ++i) out += static_cast<char>(Byte());
        return out;
    }
};

TGuid GuidFilled(std::uint8_t tag, std::uint8_t n) {
    TGuid guid{};
    std::fill(std::begin(guid.Bytes), std::end(guid.Bytes), tag);
    guid.Bytes[15] = n;
    return guid;
}

// ---------------------------------------------------------------------------------------------
// The fixed database

TPwdFolder* Folder(TPwdFolder& parent, const std::string& name) {
    return test::AddFolder(parent, name);
}

void OwnPermissions(TPwdItem& item, const TGuid& owner, const char* limitedAllowed, const char* limitedDenied) {
    item.SetInheritsPermissions(false);
    item.Permissions()->Add(owner, "", "");
    item.Permissions()->Add(kLimitedUser, limitedAllowed, limitedDenied);
}

/// Two own icons (A1.. and B2..), read as a file holds them.
void LoadIcons(TPwdBase& base) {
    const std::string stored = fuzz::StoredIcons(1, 2);
    TMemoryStream file;
    test::WriteContainer(file, fuzz::kTreePassword, fuzz::IdentityIds(),
                         [&](TCryptStream& w) { w.WriteData(stored.data(), stored.size()); });
    test::ReadContainer(file, fuzz::kTreePassword, [&](TCryptStream& r) { base.Icons().ReadFrom(r); });
}

/// Icons from outside the database (GUIDs E0..00 to E0..07), which an edit imports into one copy:
/// the copies' own lists then give one number to different icons.
const TIconList& OutsideIcons() {
    static const TIconList* icons = [] {
        std::string stored;
        const auto le32 = [&stored](std::int32_t v) {
            for (int i = 0; i < 4; ++i) stored += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        constexpr int kCount = 8;
        le32(kCount);
        for (int k = 0; k < kCount; ++k) {
            le32(12 + 4);
            le32(1);
            le32(1);
            le32(static_cast<std::int32_t>(0x10203040U * static_cast<std::uint32_t>(k + 1)));  // one pixel
        }
        for (int k = 0; k < kCount; ++k) {
            const TGuid guid = GuidFilled(0xE0, static_cast<std::uint8_t>(k));
            stored.append(reinterpret_cast<const char*>(guid.Bytes), 16);
        }
        TMemoryStream file;
        test::WriteContainer(file, fuzz::kTreePassword, fuzz::IdentityIds(),
                             [&](TCryptStream& w) { w.WriteData(stored.data(), stored.size()); });
        auto* list = new TIconList(nullptr);
        test::ReadContainer(file, fuzz::kTreePassword, [&](TCryptStream& r) { list->ReadFrom(r); });
        return list;
    }();
    return *icons;
}

struct TFixture {
    std::string bytes;         // the database file
    std::vector<TGuid> items;  // the root first
    std::vector<TGuid> fieldUids;
    std::vector<TGuid> subGuids;  // attachments and icons
    std::vector<TGuid> groups;    // the change groups of the log
    std::vector<std::int32_t> fieldIds;
    std::vector<std::string> texts;  // field, section and folder names
    int logCount = 0;
};

void Collect(TPwdFolder& folder, TFixture& f) {
    if (TPwdFieldsList* layout = folder.OwnFields()) {
        for (int i = 0; i < layout->Count(); ++i) {
            f.fieldUids.push_back(layout->GetField(i)->Uid());
            f.fieldIds.push_back(layout->GetField(i)->Id());
            f.texts.push_back(layout->GetField(i)->Name());
        }
        for (const std::string& section : layout->SectionNames()) f.texts.push_back(section);
    }
    for (TPwdItem* child : folder.GetItems()) {
        f.items.push_back(child->Guid());
        if (child->IsFolder()) {
            f.texts.push_back(static_cast<TPwdFolder*>(child)->StoredName());
            Collect(*static_cast<TPwdFolder*>(child), f);
        } else {
            auto* record = static_cast<TPwdPassword*>(child);
            for (int a = 0; a < record->GetAttachments().Count(); ++a)
                f.subGuids.push_back(record->GetAttachments().GetItem(a)->Guid);
        }
    }
}

TFixture Build() {
    TFixture f;
    TPwdBase base;
    base.SetPassword("fuzz");
    base.SetCipherList(fuzz::IdentityIds());
    LoadIcons(base);
    const TGuid owner = base.Users().GetUser(0)->Guid();

    TPwdFolder* web = Folder(base, "Web");
    test::AddRecord(*web, {{"Title", "Bank"}, {"User name", "jo"}, {"Password", "pw"}, {"URL", "https://b.example"}});
    TPwdPassword* mail = test::AddRecord(*web, {{"Title", "Mail"}, {"URL", "https://mail.example.org"}});
    mail->Edit();
    for (std::uint8_t a = 1; a <= 2; ++a) {
        TPwdFileAttach* attach = mail->GetAttachments().Add(false);
        attach->Guid = GuidFilled(0xA0, a);
        attach->Name = "file" + std::to_string(a) + ".txt";
    }
    mail->SetIconIndex(23);
    mail->Post();

    TPwdFolder* cards = Folder(base, "Cards");
    cards->Edit();
    cards->ResetFields(1);
    cards->OwnFields()->AddField("PIN", ftInteger, fstRegular);
    cards->OwnFields()->AddField("Valid", ftBoolean, fstRegular);
    cards->OwnFields()->AddField("Limit", ftFloat, fstRegular);
    cards->OwnFields()->AddField("Since", ftDateTime, fstRegular);
    cards->OwnFields()->SetSectionName(2, "Card");
    cards->SetIconIndex(24);
    cards->Post();
    test::AddRecord(*cards, {{"Title", "Visa"}, {"PIN", "1234"}, {"Valid", "1"}, {"Limit", "99.5"}});
    TPwdFolder* old = Folder(*cards, "Old");
    test::AddRecord(*old, {{"Title", "Expired"}, {"PIN", "7"}});
    Folder(*old, "Deep");

    TPwdFolder* shared = Folder(base, "Shared");
    OwnPermissions(*shared, owner, "IUDVLS", "");
    test::AddRecord(*shared, {{"Title", "Team"}, {"Password", "t"}});
    TPwdFolder* locked = Folder(*shared, "Locked");
    OwnPermissions(*locked, owner, "V", "IUD");
    test::AddRecord(*locked, {{"Title", "Safe"}});

    test::AddRecord(base, {{"Title", "Loose"}, {"Account", "42"}});

    TMemoryStream file;
    base.WriteToStream(file);
    f.bytes.assign(reinterpret_cast<const char*>(file.Memory()), static_cast<std::size_t>(file.Size()));

    f.items.push_back(base.Guid());
    Collect(base, f);
    for (int i = 0; i < base.Icons().GetCount(); ++i) f.subGuids.push_back(base.Icons().GetIcon(i).Guid);
    f.logCount = base.ChangesLog().Count();
    for (int i = 0; i < f.logCount; ++i) f.groups.push_back(base.ChangesLog().GetEntry(i).ChangeGroup);
    for (const char* text : {"", "0", "42", "-1", "2147483648", "1.5", "1e308", "2024-03-01", "2024-03-01 10:00",
                             "True", "{00112233-4455-6677-8899-aabbccddeeff}", "General", "Advanced"})
        f.texts.push_back(text);
    return f;
}

test::FakeClock& FuzzClock() {
    static test::FakeClock* clock = [] {
        auto* c = new test::FakeClock;
        SetClock(c);
        return c;
    }();
    return *clock;
}

const TFixture& Fixture() {
    static const TFixture fixture = [] {
        FuzzClock();
        return Build();
    }();
    return fixture;
}

std::unique_ptr<TPwdBase> Load(const std::string& bytes) {
    auto db = std::make_unique<TPwdBase>();
    db->SetPassword("fuzz");
    TMemoryStream file;
    file.WriteBuffer(bytes.data(), bytes.size());
    file.SetPosition(0);
    db->LoadFromStream(file);
    return db;
}

// ---------------------------------------------------------------------------------------------
// Decoding

std::string Text(TInput& in) {
    const std::uint8_t b = in.Byte();
    const auto& texts = Fixture().texts;
    if ((b & 3) != 3) return texts[in.Byte() % texts.size()];
    return in.Bytes(b >> 3);
}

/// A GUID the fixture knows, a fresh or null one, or raw bytes.
TGuid PickGuid(TInput& in) {
    const TFixture& f = Fixture();
    const std::uint8_t b = in.Byte();
    switch (b & 7) {
        case 0:
            return TGuid{};
        case 1:
        case 2:
        case 3:
            return f.items[in.Byte() % f.items.size()];
        case 4:
            return f.fieldUids[in.Byte() % f.fieldUids.size()];
        case 5:
            return f.subGuids[in.Byte() % f.subGuids.size()];
        case 6:
            return GuidFilled(0xF0, b >> 3);
        default: {
            TGuid guid;
            for (auto& byte : guid.Bytes) byte = in.Byte();
            return guid;
        }
    }
}

struct TEntryState {
    TGuid group = GuidFilled(0xC0, 0);
    TDateTime time = kBaseTime;
    std::uint8_t nextGroup = 1;
};

/// Change groups run over consecutive entries, so most entries continue the previous one's.
/// peerLog: the log of the copy the entries are not for.
TGuid PickGroup(TInput& in, TEntryState& state, TPwdBaseChangesLog& peerLog) {
    const std::uint8_t b = in.Byte();
    switch (b & 7) {
        case 0:
        case 1:
        case 2:
            return state.group;
        case 3:
            return GuidFilled(0xC0, state.nextGroup++);
        case 4:
            return Fixture().groups[in.Byte() % Fixture().groups.size()];
        case 5:
            // One the other copy has too, so that the merge finds the group already present.
            if (peerLog.Count() > 0)
                return peerLog.GetEntry(peerLog.Count() - 1 - in.Byte() % peerLog.Count()).ChangeGroup;
            return state.group;
        case 6:
            return GuidFilled(0xC0, b >> 3);
        default:
            return PickGuid(in);
    }
}

TDateTime PickTime(TInput& in, TEntryState& state) {
    const std::uint8_t b = in.Byte();
    switch (b & 3) {
        case 0:
            return state.time + in.Byte() * kSecond;
        case 1:
            return FuzzClock().now - in.Byte() * kSecond * 30;
        case 2:
            return in.Raw<double>();
        default:
            return state.time;
    }
}

std::int32_t PickFieldCode(TInput& in) {
    const std::uint8_t b = in.Byte();
    const std::uint8_t k = b % 16;
    if (k < 7) return -7 + k;
    if (k < 14) return Fixture().fieldIds[in.Byte() % Fixture().fieldIds.size()];
    return in.Raw<std::int32_t>();
}

/// anyAction: an action beyond delete may start an item run. No file's log holds one (the reader
/// refuses them), so only the other copy's log gets them, and only where the merge must pass the
/// whole run over: a later entry of a run is recorded with its action, which would make This's
/// file unreadable for a reason no real input has.
void AppendEntries(TPwdBaseChangesLog& log, TInput& in, int count, TEntryState& state, TPwdBaseChangesLog& peerLog,
                   bool anyAction) {
    for (int n = 0; n < count && in.size > 0; ++n) {
        const std::uint8_t head = in.Byte();
        TPwdBaseChangeRec& e = log.Add();
        e.Action = (head & 4) != 0 ? in.Byte() : static_cast<std::uint8_t>(head & 3);
        e.FieldCode = PickFieldCode(in);
        e.ItemGuid = PickGuid(in);
        e.ParentGuid = PickGuid(in);
        e.SubGuid = (head & 8) != 0 ? PickGuid(in) : TGuid{};
        e.ChangeGroup = state.group = PickGroup(in, state, peerLog);
        const bool startsRun = log.Count() < 2 || !SameGuid(log.GetEntry(log.Count() - 2).ChangeGroup, e.ChangeGroup) ||
                               !SameGuid(log.GetEntry(log.Count() - 2).ItemGuid, e.ItemGuid);
        if (!anyAction || !startsRun) e.Action %= 3;
        e.Time = state.time = PickTime(in, state);
        const std::string oldText = Text(in);
        e.SetValues(oldText, Text(in));
        if ((head & 16) != 0) e.UserGuid = PickGuid(in);
        if ((head & 32) != 0) {
            e.UserText = Text(in);
            e.ReservedText1 = Text(in);
            e.ReservedText2 = Text(in);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Edits through the object model

void Items(TPwdFolder& folder, std::vector<TPwdItem*>& out) {
    for (TPwdItem* child : folder.GetItems()) {
        out.push_back(child);
        if (child->IsFolder()) Items(*static_cast<TPwdFolder*>(child), out);
    }
}

/// Cancels whatever a failed edit left open; false when that fails too.
bool CloseEdits(TPwdBase& db) {
    std::vector<TPwdItem*> items{&db};
    Items(db, items);
    for (TPwdItem* item : items) {
        if (item->EditState() == esBrowse) continue;
        try {
            item->Cancel();
        } catch (const Exception&) {
            return false;
        }
    }
    std::vector<TPwdItem*> after{&db};
    Items(db, after);
    for (TPwdItem* item : after)
        if (item->EditState() != esBrowse) return false;
    return true;
}

void Edit(TPwdBase& db, TInput& in) {
    FuzzClock().now += kSecond;
    db.SetChangeGroup(TGuid{});
    std::vector<TPwdItem*> items{&db};
    Items(db, items);
    const std::uint8_t op = in.Byte() % 9;
    TPwdItem* item = items[in.Byte() % items.size()];
    auto* folder = item->IsFolder() ? static_cast<TPwdFolder*>(item) : item->GetParentFolder();
    auto* record = item->IsFolder() ? nullptr : static_cast<TPwdPassword*>(item);
    switch (op) {
        case 0:
            if (record == nullptr) break;
            record->Edit();
            if (TPwdFieldsList* fields = record->GetFields(); fields != nullptr && fields->Count() > 0)
                fields->GetField(in.Byte() % fields->Count())->SetText(Text(in));
            record->Post();
            break;
        case 1:
            folder->Edit();
            folder->SetName(Text(in));
            folder->Post();
            break;
        case 2:
            if (item != &db) item->Free();
            break;
        case 3: {
            TPwdItem* to = items[in.Byte() % items.size()];
            if (item == &db || !to->IsFolder()) break;
            std::vector<TGuid> attachments;
            if (record != nullptr && record->HasAttachments())
                for (int a = 0; a < record->GetAttachments().Count(); ++a)
                    attachments.push_back(record->GetAttachments().GetItem(a)->Guid);
            TPwdItem* moved = item->MoveTo(to);
            if (record != nullptr && moved != item) {
                auto* copy = static_cast<TPwdPassword*>(moved);
                const int count = copy->HasAttachments() ? copy->GetAttachments().Count() : 0;
                if (count != static_cast<int>(attachments.size())) Fail("a move lost or added attachments");
                for (int a = 0; a < count; ++a)
                    if (!SameGuid(copy->GetAttachments().GetItem(a)->Guid, attachments[static_cast<std::size_t>(a)]))
                        Fail("a move changed an attachment's GUID");
            }
            break;
        }
        case 4: {
            auto* added = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
            added->GetFields()->GetField(0)->SetText(Text(in));
            added->Post();
            break;
        }
        case 5: {
            auto* added = static_cast<TPwdFolder*>(folder->GetItems().AddItem(itFolder, false));
            added->SetName(Text(in));
            added->Post();
            break;
        }
        case 6: {
            TPwdFieldsList* layout = folder->OwnFields();
            if (layout == nullptr) break;
            folder->Edit();
            const int k = layout->Count() > 0 ? in.Byte() % layout->Count() : 0;
            switch (in.Byte() % 5) {
                case 0:
                    layout->AddField(Text(in), 1 + in.Byte() % 6, fstRegular);
                    break;
                case 1:
                    if (layout->Count() > 0) layout->GetField(k)->SetName(Text(in));
                    break;
                case 2:
                    if (layout->Count() > 0) layout->DeleteField(k);
                    break;
                case 3:
                    layout->SetSectionName(in.Byte() % 4, Text(in));
                    break;
                default:
                    if (layout->Count() > 0) layout->GetField(k)->SetFieldType(1 + in.Byte() % 6);
                    break;
            }
            folder->Post();
            break;
        }
        case 7: {
            const std::uint8_t b = in.Byte();
            std::int32_t icon = b % 26;
            if (b >= 26 * 9) {
                // An icon imported into this copy only.
                const TIconList& outside = OutsideIcons();
                const int k = b % outside.GetCount();
                int at = db.Icons().CopyIcon(outside, k);
                if (at < 0) at = db.Icons().IndexOfGuid(outside.GetIcon(k).Guid);
                icon = kBuiltInIconCount + 1 + at;
            }
            item->Edit();
            item->SetIconIndex(icon);
            item->Post();
            break;
        }
        default:
            if (record == nullptr) break;
            record->Edit();
            if ((in.Byte() & 1) != 0 && record->GetAttachments().Count() > 0) {
                record->GetAttachments().Delete(0);
            } else {
                TPwdFileAttach* attach = record->GetAttachments().Add(true);
                attach->Name = Text(in);
            }
            record->Post();
            break;
    }
}

/// count edits; false when one left an item open that could not be closed.
bool Edits(TPwdBase& db, TInput& in, int count) {
    for (int n = 0; n < count; ++n) {
        try {
            Edit(db, in);
        } catch (const Exception&) {
            if (!CloseEdits(db)) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Checks

void Put(std::string& out, const void* bytes, std::size_t n) {
    out.append(static_cast<const char*>(bytes), n);
}

void PutText(std::string& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    Put(out, &n, 4);
    out += text;
}

/// Everything stored of db but its users; the log in binary, since every run writes four dumps.
std::string Dump(TPwdBase& db) {
    std::string out = "options " + std::to_string(db.Options()) + " icons " + std::to_string(db.Icons().GetCount());
    for (int i = 0; i < db.Icons().GetCount(); ++i) out += " " + test::Hex(db.Icons().GetIcon(i).Guid.Bytes, 16);
    out += "\n" + test::DumpLayout(*db.OwnFields()) + test::DumpChildren(db, 0) + "log\n";
    TPwdBaseChangesLog& log = db.ChangesLog();
    for (int i = 0; i < log.Count(); ++i) {
        const TPwdBaseChangeRec& e = log.GetEntry(i);
        Put(out, &e.Action, 1);
        Put(out, &e.FieldCode, 4);
        Put(out, &e.Time, 8);
        for (const TGuid* guid : {&e.ItemGuid, &e.ParentGuid, &e.ChangeGroup, &e.SubGuid, &e.UserGuid})
            Put(out, guid->Bytes, 16);
        PutText(out, e.GetOldValue().View());
        PutText(out, e.GetNewValue().View());
        PutText(out, e.UserText);
        PutText(out, e.ReservedText1);
        PutText(out, e.ReservedText2);
        out += e.Received ? 'R' : '-';
    }
    return out;
}

void CheckTree(TPwdFolder& folder, int depth, std::set<const TPwdItem*>& seen,
               std::set<std::array<std::uint8_t, 16>>& guids) {
    if (depth > kMaxFolderDepth + 1) Fail("tree deeper than folders may nest (a cycle?)");
    for (TPwdItem* child : folder.GetItems()) {
        if (child == nullptr) Fail("null item in a folder");
        if (!seen.insert(child).second) Fail("an item is reached twice (a cycle)");
        if (child->Owner() != &folder.GetItems() || child->GetParentFolder() != &folder)
            Fail("an item's owner is not the folder that holds it");
        std::array<std::uint8_t, 16> key;
        std::memcpy(key.data(), child->Guid().Bytes, 16);
        if (!guids.insert(key).second) Fail("item GUID appears twice: " + test::Hex(key.data(), 16));
        if (child->EditState() != esBrowse)
            Fail("item left in edit state " + std::to_string(child->EditState()) + ": " + test::Hex(key.data(), 16));
        if (child->IsFolder()) {
            CheckTree(*static_cast<TPwdFolder*>(child), depth + 1, seen, guids);
        } else {
            auto* record = static_cast<TPwdPassword*>(child);
            TPwdFieldsList* fields = record->GetFields();
            if (fields == nullptr) Fail("record without a layout");
            try {
                for (int i = 0; i < fields->Count(); ++i) fields->GetField(i)->GetText();
            } catch (const Exception& e) {
                Fail(std::string("reading a value raised: ") + e.what());
            }
        }
    }
}

/// A report holds the merge's lines in their order, each at most once, each with a count above 0.
/// The lines are the report's own texts, so that a line the merge gains is known here too.
void CheckReport(const std::string& report) {
    const char* const texts[] = {res::pwdbase::sSyncInserted, res::pwdbase::sSyncUpdated, res::pwdbase::sSyncDeleted,
                                 res::pwdbase::sSyncAccessDenied, res::pwdbase::sSyncRebuilt};
    std::vector<std::string> prefixes;
    for (const char* text : texts) {
        const std::string line = text;
        const std::size_t count = line.find(" %d");
        if (count == std::string::npos) Fail("report text without a count: " + line);
        prefixes.push_back(line.substr(0, count) + "\t");
    }
    std::size_t at = 0;
    int last = -1;
    while (at < report.size()) {
        std::size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(at, end - at);
        int which = -1;
        for (std::size_t k = 0; k < prefixes.size(); ++k)
            if (line.rfind(prefixes[k], 0) == 0) which = static_cast<int>(k);
        if (which <= last) Fail("report line out of place: [" + report + "]");
        last = which;
        const std::string count = line.substr(prefixes[static_cast<std::size_t>(which)].size());
        if (count.empty() || count[0] == '0' || count.find_first_not_of("0123456789") != std::string::npos)
            Fail("report count: [" + report + "]");
        at = end + 1;
        if (end + 1 == report.size()) Fail("report ends in a line feed: [" + report + "]");
    }
}

/// Where two dumps part, for the message: the line of the tree, or the offset in the log.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const std::size_t log = a.find("log\n");
    if (log != std::string::npos && at >= log) return "log byte " + std::to_string(at - log - 4);
    const std::size_t start = a.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    return "[" + a.substr(from, a.find('\n', at) - from) + "] vs [" + b.substr(from, b.find('\n', at) - from) + "]";
}

/// Empty when db writes and reads back to the same dump, else what went wrong.
std::string RoundTripProblem(TPwdBase& db, std::unique_ptr<TPwdBase>* reloaded = nullptr) {
    const std::string before = Dump(db);
    TMemoryStream file;
    try {
        db.WriteToStream(file);
    } catch (const Exception& e) {
        return std::string("cannot be written: ") + e.what();
    }
    std::unique_ptr<TPwdBase> again;
    try {
        again = Load(std::string(reinterpret_cast<const char*>(file.Memory()), static_cast<std::size_t>(file.Size())));
    } catch (const Exception& e) {
        return std::string("cannot be read back: ") + e.what();
    }
    const std::string after = Dump(*again);
    if (after != before) return "read back differs: " + FirstDifference(before, after);
    if (reloaded != nullptr) *reloaded = std::move(again);
    return std::string();
}

/// What a merge into db from other must leave, completed or not, but for the stored form.
void CheckState(TPwdBase& db, bool loggingWas, TPwdBase& other) {
    if (db.EditState() != esBrowse) Fail("the database itself left in edit state");
    if (db.ChangeLogging() != loggingWas) Fail("change logging not restored");
    if (db.Merging() || other.Merging()) Fail("rights switch left off");
    if (db.UpdateDepth() != 0 || other.UpdateDepth() != 0) Fail("update depth left raised");
    std::set<const TPwdItem*> seen;
    std::set<std::array<std::uint8_t, 16>> guids;
    std::array<std::uint8_t, 16> root;
    std::memcpy(root.data(), db.Guid().Bytes, 16);
    guids.insert(root);
    CheckTree(db, 0, seen, guids);
    TPwdBaseChangesLog& log = db.ChangesLog();
    for (int i = 0; i < log.Count(); ++i)
        if (log.GetEntry(i).Received) Fail("Received mark left at entry " + std::to_string(i));
}

/// CheckState, then: db writes and reads back to the same dump (reloaded receives the copy read)
/// and other is as before. before: the same input prepared again without the merge, for telling
/// a merge fault from one of the edits before it.
void CheckAfterMerge(TPwdBase& db, bool loggingWas, const std::string& otherBefore, TPwdBase& other,
                     const std::function<std::string()>& before, std::unique_ptr<TPwdBase>& reloaded) {
    CheckState(db, loggingWas, other);
    if (const std::string problem = RoundTripProblem(db, &reloaded); !problem.empty()) {
        const std::string was = before();
        Fail("merged: " + problem + (was.empty() ? "; both copies read back before the merge" : "; before it:" + was));
    }
    const std::string otherAfter = Dump(other);
    if (otherAfter != otherBefore) Fail("the other copy changed: " + FirstDifference(otherBefore, otherAfter));
}

/// The database's own layout but for the stamp fields, which a replayed value may add to the layout
/// of its record with the right to change the record alone.
std::string RootLayout(TPwdBase& db) {
    std::string out;
    const std::string all = test::DumpLayout(*db.OwnFields());
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        // "field <type> <subtype> ...": the subtype is the third word.
        const std::size_t second = line.find(' ', 6);
        const bool stamp = line.rfind("field ", 0) == 0 && second != std::string::npos &&
                           (line.compare(second, 5, " 241 ") == 0 || line.compare(second, 5, " 243 ") == 0);
        if (!stamp) out += line + "\n";
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

/// Clears the step hook whatever happens.
struct THookScope {
    ~THookScope() { PwdMergeStepHook = nullptr; }
};

/// Both copies as the input makes them before the merge.
struct TCopies {
    std::unique_ptr<TPwdBase> self;
    std::unique_ptr<TPwdBase> other;
    std::uint8_t flags = 0;
};

/// Loads both copies and applies the input's edits, entries and settings; false when an edit
/// left an item open that could not be closed.
bool Prepare(TInput& in, TCopies& copies) {
    const TFixture& fixture = Fixture();
    FuzzClock().now = kBaseTime + 1;
    const std::uint8_t flags = copies.flags = in.Byte();
    copies.self = Load(fixture.bytes);
    copies.other = Load(fixture.bytes);
    TPwdBase& self = *copies.self;
    TPwdBase& other = *copies.other;

    if (!Edits(other, in, in.Byte() % 6)) return false;
    if (!Edits(self, in, (flags & 2) != 0 ? in.Byte() % 4 : 0)) return false;

    TEntryState state;
    AppendEntries(other.ChangesLog(), in, in.Byte() % 32, state, self.ChangesLog(), true);
    if ((flags & 4) != 0) {
        TEntryState own;
        own.group = GuidFilled(0xD0, 0);
        AppendEntries(self.ChangesLog(), in, in.Byte() % 8, own, other.ChangesLog(), false);
    }
    if ((flags & 64) != 0) other.SetOptions(other.Options() | optMergeRemote);
    if ((flags & 32) != 0) self.SetChangeLogging(false);
    if ((flags & 8) != 0) self.SetLogonState("limited", "IUDV", {kLimitedUser}, false);
    if ((flags & 16) != 0) other.SetLogonState("limited", "V", {kLimitedUser}, false);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TInput in{data, size};
    TCopies copies;
    if (!Prepare(in, copies)) return 0;
    TPwdBase& self = *copies.self;
    TPwdBase& other = *copies.other;

    THookScope hookScope;
    if ((copies.flags & 128) != 0) {
        // Counted from the end of the shared log, where the replayed entries start.
        const int stopAt = Fixture().logCount + in.Byte() % 64;
        PwdMergeStepHook = [stopAt](int index) {
            if (index == stopAt) throw Exception("stopped by the fuzzer");
        };
    }

    const bool loggingWas = self.ChangeLogging();
    const std::string otherBefore = Dump(other);
    const bool exclusive = (copies.flags & 1) != 0;
    const bool mayAdminister = exclusive || self.HasRights("A");
    const bool mayUpdate = exclusive || self.HasRights("U");
    const std::string rootLayout = RootLayout(self);
    const std::string rootName = self.StoredName();
    std::string report;
    bool completed = true;
    try {
        self.Synchronize(report, other, exclusive);
    } catch (const Exception& e) {
        completed = false;
        report = e.what();
    }
    PwdMergeStepHook = nullptr;
    static const bool verbose = std::getenv("MERGE_FUZZER_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "%s: [%s] log %d/%d\n", completed ? "merged" : "raised", report.c_str(),
                     self.ChangesLog().Count(), other.ChangesLog().Count());
    }
    if (completed) CheckReport(report);
    if (!mayAdminister && RootLayout(self) != rootLayout) Fail("the database's layout changed without right A");
    if (!mayUpdate && self.StoredName() != rootName) Fail("the database was renamed without right U");
    std::unique_ptr<TPwdBase> reloaded;
    CheckAfterMerge(
        self, loggingWas, otherBefore, other,
        [&] {
            TInput again{data, size};
            TCopies fresh;
            if (!Prepare(again, fresh)) return std::string(" the edits differ when repeated");
            std::string was = RoundTripProblem(*fresh.other);
            if (!was.empty()) was = " other: " + was;
            if (const std::string own = RoundTripProblem(*fresh.self); !own.empty()) was += " this: " + own;
            return was;
        },
        reloaded);

    // The next round of a cloud synchronisation: the other copy takes in the merged one, as read
    // from its file.
    const bool otherLogging = other.ChangeLogging();
    try {
        report.clear();
        other.Synchronize(report, *reloaded, true);
        CheckReport(report);
    } catch (const Exception&) {
    }
    CheckState(other, otherLogging, *reloaded);
    return 0;
}
