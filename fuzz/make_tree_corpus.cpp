// Writes the seed corpora of the tree fuzzers from trees built through the object model.
// Usage: make_tree_corpus <corpus dir>; seeds go to <corpus dir>/<target>/.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "fuzz/FuzzTree.h"

namespace {

using namespace qv;

// Encodes the input with EncodeTreeInput and writes it as dir/name; the directory must already
// exist, since open_fuzzer is the only one this program creates.
void Save(const std::string& dir, const std::string& name, const fuzz::TTreeInput& input) {
    const std::string bytes = fuzz::EncodeTreeInput(input);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The result of AddItem is cast to TPwdFolder without a check; the returned pointer lets callers
// add children and change the folder later.
TPwdFolder* AddFolder(TPwdFolder& parent, const std::string& name) {
    auto* folder = static_cast<TPwdFolder*>(parent.GetItems().AddItem(itFolder, false));
    folder->SetName(name);
    folder->Post();
    return folder;
}

// Fills one record from name and text pairs, gives it one auto-fill entry pointing at the record's
// field 0, and posts it.
void AddRecord(TPwdFolder& parent, std::initializer_list<std::pair<const char*, const char*>> values) {
    auto* record = static_cast<TPwdPassword*>(parent.GetItems().AddItem(itPassword, false));
    TPwdFieldsList* fields = record->GetFields();
    // FindByName's result is used with no null check, so each name must already be a field of the
    // record's layout.
    for (const auto& [name, text] : values) fields->FindByName(name)->SetText(text);
    TAutoFillFieldsList& mapping = record->AutoFill().Add();
    mapping.SetName("https://example.org/login");
    mapping.Add().SetFieldId(fields->GetField(0)->Id());
    record->Post();
}

void Build(TPwdBase& base) {
    TPwdFolder* web = AddFolder(base, "Web");
    AddRecord(*web, {{"Title", "Bank"}, {"User name", "jo"}, {"Password", "pw"}});
    AddRecord(*web, {{"Title", "Mail"}, {"URL", "https://mail.example.org"}});
    TPwdFolder* cards = AddFolder(base, "Cards");
    // The layout is reset and extended before the Visa record is added, because AddRecord looks up
    // PIN, Valid and Limit by name.
    cards->ResetFields(1);
    cards->OwnFields()->AddField("PIN", ftInteger, fstRegular);
    cards->OwnFields()->AddField("Valid", ftBoolean, fstRegular);
    cards->OwnFields()->AddField("Limit", ftFloat, fstRegular);
    cards->OwnFields()->SetSectionName(2, "Card");
    AddRecord(*cards, {{"Title", "Visa"}, {"PIN", "1234"}, {"Valid", "1"}, {"Limit", "99.5"}});
    TPwdFolder* inner = AddFolder(*cards, "Old");
    // Inheritance is turned off before the folder gets its own permission entry.
    inner->SetInheritsPermissions(false);
    inner->Permissions()->Add(NewGuid(), "UV", "D");
    AddRecord(*inner, {{"Title", "Expired"}, {"Expire on", "2020-01-01"}});
    web->SetSortField(1);
}

// The writer is finished and leaves its scope before ReadParts reads the file with the given
// flags.
fuzz::TTreeInput Capture(std::uint8_t flags, const std::function<void(TCryptStream&)>& write) {
    TMemoryStream file;
    {
        TCryptStream writer(file, fuzz::kTreePassword, fuzz::IdentityIds(), true);
        writer.SetUtf8(true);
        write(writer);
        writer.Finish();
    }
    return fuzz::ReadParts(file, flags);
}

/// A whole database file written with the identity cipher as its cascade.
void SaveDatabase(const std::string& dir, const std::string& name, TPwdBase& base) {
    TMemoryStream file;
    // Uses WriteToStream, where the archive seeds use SaveToStream; main gives each base its
    // password and the identity cipher list before calling this.
    base.WriteToStream(file);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.Memory()), static_cast<std::streamsize>(file.Size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_tree_corpus <corpus dir>\n";
        return 2;
    }
    const std::string root = argv[1];
    TPwdBase base;
    // Set before Build, so the option is in force while the tree is built.
    base.SetOptions(optKeepSortOrder);
    Build(base);
    // Index 1 is taken to be Cards, the second folder Build adds to the root; the cast has no
    // check.
    auto* cards = static_cast<TPwdFolder*>(base.GetItems().GetItem(1));

    TPwdBase records;
    // Every name AddRecord uses below must be a field of this folder's layout.
    TPwdFolder& all = fuzz::AllTypesFolder(records);
    AddRecord(all, {{"Title", "Every type"},
                    {"Count", "42"},
                    {"Amount", "2.5"},
                    {"Key", "0123456789abcdef"},
                    {"Flag", "1"},
                    {"When", "2024-03-01 10:00"},
                    {"Choice", "b"},
                    {"Password", "x"}});
    AddRecord(all, {{"Title", "Sparse"}});

    // Three flag values times four targets give twelve seeds, each name ending in -flags0, -flags1
    // or -flags4.
    for (const std::uint8_t flags : {0, 1, 4}) {
        const std::string tag = "-flags" + std::to_string(flags);
        // The layout is written first and WriteFolderTail second, the order item_list_fuzzer reads
        // them in.
        Save(root + "/item_list_fuzzer", "tree" + tag, Capture(flags, [&](TCryptStream& w) {
                 base.OwnFields()->WriteTo(w);
                 base.WriteFolderTail(w);
             }));
        Save(root + "/layout_fuzzer", "default" + tag,
             Capture(flags, [&](TCryptStream& w) { base.OwnFields()->WriteTo(w); }));
        Save(root + "/layout_fuzzer", "cards" + tag,
             Capture(flags, [&](TCryptStream& w) { cards->OwnFields()->WriteTo(w); }));
        Save(root + "/record_fuzzer", "records" + tag,
             Capture(flags, [&](TCryptStream& w) { all.GetItems().WriteTo(w); }));
    }
    TPwdBase empty;
    Save(root + "/item_list_fuzzer", "empty", Capture(0, [&](TCryptStream& w) {
             empty.OwnFields()->WriteTo(w);
             empty.WriteFolderTail(w);
         }));

    // Users: the default user alone, and a group with two members.
    TPwdBase people;
    // Captured before the group and its members are added below, so this seed holds only a fresh
    // base's user list.
    Save(root + "/users_fuzzer", "default", Capture(0, [&](TCryptStream& w) { people.Users().WriteTo(w); }));
    {
        // The group is added first, since each member then joins it through the reference AddUser
        // returned.
        auto group = std::make_unique<TPwdBaseUser>();
        group->SetName("Staff");
        group->SetKind(ukGroup);
        group->SetGuid(NewGuid());
        group->SetRights("UD");
        TPwdBaseUser& staff = people.Users().AddUser(std::move(group));
        for (const char* name : {"alice", "Bob"}) {
            auto user = std::make_unique<TPwdBaseUser>();
            user->SetName(name);
            user->SetGuid(NewGuid());
            user->SetRights("IV");
            // The digest is 24 bytes: four zero bytes, then twenty 'd' characters.
            user->SetPasswordDigest(std::string(4, '\0') + std::string(20, 'd'));
            TPwdBaseUser& added = people.Users().AddUser(std::move(user));
            added.GetMemberships().AddUser(staff);
        }
    }
    for (const std::uint8_t flags : {0, 2}) {
        Save(root + "/users_fuzzer", "group-flags" + std::to_string(flags),
             Capture(flags, [&](TCryptStream& w) { people.Users().WriteTo(w); }));
    }

    // Change logs: the entries the trees above were built with, with and without sub-item GUIDs.
    Save(root + "/changes_log_fuzzer", "log", Capture(0, [&](TCryptStream& w) { base.ChangesLog().WriteTo(w); }));
    Save(root + "/changes_log_fuzzer", "records-log",
         Capture(0, [&](TCryptStream& w) { records.ChangesLog().WriteTo(w); }));
    Save(root + "/changes_log_fuzzer", "log-old", Capture(2, [&](TCryptStream& w) { base.ChangesLog().WriteTo(w); }));

    // Archives: the end of database files with and without attachments.
    {
        TPwdBase withFiles;
        fuzz::AttachmentRecords(withFiles);
        withFiles.SetPassword("fuzz");
        withFiles.SetCipherList(fuzz::IdentityIds());
        // Every top-level item is cast to a record; its changes fall between Edit and Post.
        for (TPwdItem* item : withFiles.GetItems()) {
            auto* record = static_cast<TPwdPassword*>(item);
            record->Edit();
            for (int a = 0; a < record->GetAttachments().Count(); ++a) {
                TMemoryStream content;
                // Attachment a gets 100 + 50 * a bytes of the letter 'a' + a, so attachment 2
                // holds 200 bytes of 'c'; the stream is rewound so SetContent reads it from the
                // start.
                const std::string bytes(100 + 50 * a, static_cast<char>('a' + a));
                content.WriteBuffer(bytes.data(), bytes.size());
                content.SetPosition(0);
                record->GetAttachments().GetItem(a)->SetContent(content, static_cast<std::int64_t>(bytes.size()));
            }
            record->Post();
        }
        // withFiles already has its password and ciphers; empty gets them here only when IsOpen
        // reports it closed.
        for (TPwdBase* db : {&withFiles, &empty}) {
            if (!db->IsOpen()) {
                db->SetPassword("fuzz");
                db->SetCipherList(fuzz::IdentityIds());
            }
            TMemoryStream file;
            db->SaveToStream(file);
            fuzz::TTreeInput raw;
            // These seeds are raw file bytes written directly, not passed through EncodeTreeInput
            // as Save does.
            raw.Main.assign(reinterpret_cast<const char*>(file.Memory()), static_cast<std::size_t>(file.Size()));
            const std::string bytes = raw.Main;
            std::ofstream out(root + "/archive_fuzzer/" + (db == &empty ? "empty" : "three"), std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }

    // Icons: none, and two of different sizes.
    Save(root + "/icon_fuzzer", "none", Capture(0, [&](TCryptStream& w) { empty.Icons().WriteTo(w); }));
    fuzz::TTreeInput icons;
    // Icon bytes go straight into Main without Capture, and Flags is not set here.
    icons.Main = fuzz::StoredIcons(1, 4);
    Save(root + "/icon_fuzzer", "two", icons);

    // Database files: a filled one with settings and users, and an empty one.
    const std::string databases = root + "/open_fuzzer";
    // create_directories also makes any missing parents of this path.
    std::filesystem::create_directories(databases);
    for (TPwdBase* db : {&base, &people}) {
        db->SetPassword(fuzz::kTreePassword.View());
        db->SetCipherList(fuzz::IdentityIds());
    }
    // Set only after every earlier seed was captured, so the name, description and setting reach
    // the open_fuzzer files alone.
    base.SetName("Fuzz");
    base.SetDescription("seed database");
    base.SetSetting("Sync", "drive=gd");
    SaveDatabase(databases, "filled", base);
    SaveDatabase(databases, "people", people);
    // A new base, separate from empty, which has already been through SaveToStream above.
    TPwdBase blank;
    blank.SetPassword(fuzz::kTreePassword.View());
    blank.SetCipherList(fuzz::IdentityIds());
    SaveDatabase(databases, "empty", blank);
    return 0;
}
