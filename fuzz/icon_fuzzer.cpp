// The reader of a database's own icons from arbitrary plain bytes behind the identity cipher. An
// accepted list must describe its blocks truthfully and write back exactly the bytes it read.

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    fuzz::TTreeInput input;
    TMemoryStream file;
    if (!fuzz::LoadInput(data, size, input, file)) return 0;

    TPwdBase base;
    try {
        TCryptStream reader(file, fuzz::kTreePassword, std::string(), true);
        base.Icons().ReadFrom(reader);
    } catch (const Exception&) {
        return 0;
    }
    std::size_t stored = 4;
    for (int i = 0; i < base.Icons().GetCount(); ++i) {
        const TIconInfo icon = base.Icons().GetIcon(i);
        if (icon.Width < 0 || icon.Height < 0 || icon.Width > kMaxIconSide || icon.Height > kMaxIconSide)
            __builtin_trap();
        // Touch every pixel byte the list says it has.
        volatile std::uint8_t sum = 0;
        for (std::size_t p = 0; p < static_cast<std::size_t>(icon.Width) * icon.Height * 4; ++p) sum += icon.Pixels[p];
        stored += 12 + static_cast<std::size_t>(icon.Width) * icon.Height * 4 + 16;
    }

    TMemoryStream again;
    {
        TCryptStream writer(again, fuzz::kTreePassword, fuzz::IdentityIds(), true);
        base.Icons().WriteTo(writer);
        writer.Finish();
    }
    const fuzz::TTreeInput written = fuzz::ReadParts(again, 0);
    if (written.Main.size() != stored || input.Main.compare(0, stored, written.Main) != 0) __builtin_trap();
    return 0;
}
