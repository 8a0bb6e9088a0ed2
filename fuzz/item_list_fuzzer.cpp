// The reader of a database's item tree: the root's field layout, then the root's own part (sort
// settings, typed-block end, the item list with folders, records, permissions and layouts), read
// from arbitrary plain bytes behind the identity cipher. Whatever is accepted must survive a
// write and a second read unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    fuzz::TTreeInput input;
    TMemoryStream file;
    if (!fuzz::LoadInput(data, size, input, file)) return 0;

    TPwdBase first;
    fuzz::PrepareBase(first, input.Flags);
    try {
        test::ReadTree(first, file, fuzz::kTreePassword);
    } catch (const Exception&) {
        return 0;
    }
    const std::string dump = fuzz::DumpLayout(*first.OwnFields()) + fuzz::DumpChildren(first, 0);

    TMemoryStream again;
    test::WriteTree(first, again, fuzz::kTreePassword, fuzz::IdentityIds());
    TPwdBase second;
    fuzz::PrepareBase(second, input.Flags);
    test::ReadTree(second, again, fuzz::kTreePassword);
    if (fuzz::DumpLayout(*second.OwnFields()) + fuzz::DumpChildren(second, 0) != dump) __builtin_trap();
    return 0;
}
