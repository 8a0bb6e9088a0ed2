// Writes the seed corpora of the item-list and layout fuzzers from trees built through the
// object model. Usage: make_tree_corpus <item list dir> <layout dir>

#include <fstream>
#include <iostream>
#include <string>

#include "fuzz/FuzzTree.h"

namespace {

using namespace qv;

void Save(const std::string& dir, const std::string& name, const fuzz::TTreeInput& input) {
    const std::string bytes = fuzz::EncodeTreeInput(input);
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TPwdFolder* AddFolder(TPwdFolder& parent, const std::string& name) {
    auto* folder = static_cast<TPwdFolder*>(parent.GetItems().AddItem(itFolder, false));
    folder->SetName(name);
    folder->Post();
    return folder;
}

void AddRecord(TPwdFolder& parent, const std::string& title, const std::string& user) {
    auto* record = static_cast<TPwdPassword*>(parent.GetItems().AddItem(itPassword, false));
    TPwdFieldsList* fields = record->GetFields();
    fields->GetField(0)->SetText(title);
    if (fields->Count() > 1) fields->GetField(1)->SetText(user);
    record->Post();
}

void Build(TPwdBase& base) {
    TPwdFolder* web = AddFolder(base, "Web");
    AddRecord(*web, "Bank", "jo");
    AddRecord(*web, "Mail", "jo@example.org");
    TPwdFolder* cards = AddFolder(base, "Cards");
    cards->ResetFields(1);
    cards->OwnFields()->AddField("PIN", ftInteger, fstRegular);
    cards->OwnFields()->AddField("Valid", ftBoolean, fstRegular);
    cards->OwnFields()->AddField("Limit", ftFloat, fstRegular);
    cards->OwnFields()->SetSectionName(2, "Card");
    AddRecord(*cards, "Visa", "J. O.");
    TPwdFolder* inner = AddFolder(*cards, "Old");
    inner->SetInheritsPermissions(false);
    inner->Permissions()->Add(NewGuid(), "UV", "D");
    AddRecord(*inner, "Expired", "");
    web->SetSortField(1);
}

fuzz::TTreeInput Capture(TPwdBase& base, std::uint8_t flags, bool layoutOnly) {
    TMemoryStream file;
    {
        TCryptStream writer(file, fuzz::kTreePassword, fuzz::IdentityIds(), true);
        writer.SetUtf8(true);
        base.OwnFields()->WriteTo(writer);
        if (!layoutOnly) base.WriteFolderTail(writer);
        writer.Finish();
    }
    return fuzz::ReadParts(file, flags);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_tree_corpus <item list dir> <layout dir>\n";
        return 2;
    }
    TPwdBase base;
    base.SetOptions(optKeepSortOrder);
    Build(base);
    for (const std::uint8_t flags : {0, 1, 4}) {
        Save(argv[1], "tree-flags" + std::to_string(flags), Capture(base, flags, false));
        Save(argv[2], "default-flags" + std::to_string(flags), Capture(base, flags, true));
    }
    TPwdBase empty;
    Save(argv[1], "empty", Capture(empty, 0, false));
    return 0;
}
