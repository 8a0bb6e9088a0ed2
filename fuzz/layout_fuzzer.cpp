// The reader of one field layout (definitions and section names) from arbitrary plain bytes
// behind the identity cipher. An accepted layout must keep its index maps consistent and survive
// a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/FuzzTree.h"

namespace {

void ReadLayout(qv::TPwdBase& base, qv::TMemoryStream& file) {
    using namespace qv;
    TCryptStream reader(file, fuzz::kTreePassword, std::string(), true);
    reader.SetUtf8(true);
    reader.SetBlockStore(&base.BlockStore());
    TPwdBase::TUpdateScope scope(&base);
    base.ResetFields(0);
    base.OwnFields()->ReadFrom(reader);
}

// Every position answers its field, and the visible fields come first in column order.
void CheckMaps(qv::TPwdFieldsList& fields) {
    std::vector<bool> seen(static_cast<std::size_t>(fields.Count()), false);
    for (int p = 0; p < fields.Count(); ++p) {
        qv::TPwdField* field = fields.GetFieldByPosition(p);
        if (field == nullptr || field->Position() != p || seen[static_cast<std::size_t>(field->Index())])
            __builtin_trap();
        seen[static_cast<std::size_t>(field->Index())] = true;
    }
    int lastPosition = -1;
    for (int k = 0; qv::TPwdField* field = fields.GetVisibleField(k); ++k) {
        if (!field->Visible() || field->Position() <= lastPosition) __builtin_trap();
        lastPosition = field->Position();
    }
    for (int i = 0; i < fields.Count(); ++i) (void)fields.GetSortedField(i);
    (void)fields.GetTitleField();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    fuzz::TTreeInput input;
    TMemoryStream file;
    if (!fuzz::LoadInput(data, size, input, file)) return 0;

    TPwdBase first;
    fuzz::PrepareBase(first, input.Flags);
    try {
        ReadLayout(first, file);
    } catch (const Exception&) {
        return 0;
    }
    CheckMaps(*first.OwnFields());
    const std::string dump = fuzz::DumpLayout(*first.OwnFields());

    TMemoryStream again;
    {
        TCryptStream writer(again, fuzz::kTreePassword, fuzz::IdentityIds(), true);
        writer.SetUtf8(true);
        writer.SetBlockStore(&first.BlockStore());
        first.OwnFields()->WriteTo(writer);
        writer.Finish();
        again.SetPosition(0);
    }
    TPwdBase second;
    fuzz::PrepareBase(second, input.Flags);
    ReadLayout(second, again);
    if (fuzz::DumpLayout(*second.OwnFields()) != dump) __builtin_trap();
    return 0;
}
