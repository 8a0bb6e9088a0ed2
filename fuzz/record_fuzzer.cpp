// The record reader: arbitrary plain bytes read as the item list of a folder whose layout has a
// field of every type, behind the identity cipher. Every value of every record read is then
// used the ways the program uses values (texts, typed values, the summary, the fingerprints of
// auto-fill data), and what was accepted must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTree.h"

namespace {

using namespace qv;

void Use(TPwdFolder& folder) {
    for (TPwdItem* item : folder.GetItems()) {
        if (item->ItemType() != itPassword) continue;
        auto* record = static_cast<TPwdPassword*>(item);
        TPwdFieldsList* fields = record->GetFields();
        if (fields == nullptr) continue;
        for (int i = 0; i < fields->Count(); ++i) {
            TPwdField* field = fields->GetField(i);
            (void)field->GetText();
            (void)field->GetRawValue();
            (void)field->GetAsInteger();
            (void)field->GetAsFloat();
        }
        SecureString summary;
        record->GetSummary(summary, true);
        for (int i = 0; i < record->AutoFill().Count(); ++i) (void)record->AutoFill().GetItem(i).GetFingerprint();
    }
}

void ReadList(TPwdBase& base, TPwdFolder& folder, TMemoryStream& file) {
    test::ReadContainer(file, fuzz::kTreePassword, [&](TCryptStream& reader) {
        reader.SetBlockStore(&base.BlockStore());
        TPwdBase::TUpdateScope loading(&base);
        folder.GetItems().ReadFrom(reader);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TTreeInput input;
    TMemoryStream file;
    if (!fuzz::LoadInput(data, size, input, file)) return 0;

    TPwdBase first;
    fuzz::PrepareBase(first, input.Flags);
    TPwdFolder& folder = fuzz::AllTypesFolder(first);
    try {
        ReadList(first, folder, file);
    } catch (const Exception&) {
        return 0;
    }
    Use(folder);
    const std::string dump = fuzz::DumpChildren(folder, 0);

    TMemoryStream again;
    test::WriteContainer(again, fuzz::kTreePassword, fuzz::IdentityIds(), [&](TCryptStream& writer) {
        writer.SetBlockStore(&first.BlockStore());
        folder.GetItems().WriteTo(writer);
    });
    TPwdBase second;
    fuzz::PrepareBase(second, input.Flags);
    TPwdFolder& secondFolder = fuzz::AllTypesFolder(second);
    ReadList(second, secondFolder, again);
    if (fuzz::DumpChildren(secondFolder, 0) != dump) __builtin_trap();
    return 0;
}
