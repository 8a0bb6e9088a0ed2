// The change-log reader from arbitrary plain bytes behind the identity cipher (flag bit 1 reads
// the format without sub-item GUIDs). An accepted log must check its entries and, once written,
// read again and write back the same bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTree.h"

namespace {

using namespace qv;

std::string Written(TPwdBaseChangesLog& log) {
    TMemoryStream file;
    test::WriteContainer(file, fuzz::kTreePassword, fuzz::IdentityIds(),
                         [&](TCryptStream& writer) { log.WriteTo(writer); });
    return test::PlainPart(file, fuzz::kTreePassword, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TTreeInput input;
    TMemoryStream file;
    if (!fuzz::LoadInput(data, size, input, file)) return 0;
    const bool hasSubGuid = (input.Flags & 2) == 0;

    TPwdBaseChangesLog first;
    try {
        test::ReadContainer(file, fuzz::kTreePassword,
                            [&](TCryptStream& reader) { first.ReadFrom(reader, hasSubGuid); });
    } catch (const Exception&) {
        return 0;
    }
    for (int i = 0; i < first.Count(); ++i) {
        const TPwdBaseChangeRec& entry = first.GetEntry(i);
        if (entry.Action > 2 || entry.Received) __builtin_trap();
    }
    const std::string once = Written(first);

    TMemoryStream again;
    test::WriteContainer(again, fuzz::kTreePassword, fuzz::IdentityIds(),
                         [&](TCryptStream& writer) { first.WriteTo(writer); });
    TPwdBaseChangesLog second;
    test::ReadContainer(again, fuzz::kTreePassword, [&](TCryptStream& reader) { second.ReadFrom(reader, true); });
    if (Written(second) != once) __builtin_trap();
    return 0;
}
