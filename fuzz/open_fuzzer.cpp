// A database file of arbitrary bytes opened without a password, as the list of databases does:
// the header and the clear part are read and the name and description shown. A damaged file must
// end in a clear error or in a name that tells the reason, never in anything else.

#include <cstddef>
#include <cstdint>

#include "base/Stream.h"
#include "database/PwdBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    TMemoryStream file;
    if (size > 0) file.WriteBuffer(data, size);
    file.SetPosition(0);
    TPwdBase base;
    base.SetFileName("fuzzed.dat");
    try {
        base.LoadFromStream(file);
    } catch (const Exception&) {
        return 0;
    }
    // Without a password a failed load is told by the name, and what was read stays readable.
    volatile std::size_t shown = base.GetName().size() + base.Description().size();
    (void)shown;
    if (base.IsOpen()) __builtin_trap();
    return 0;
}
