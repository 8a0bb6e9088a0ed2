// The container reader as a database list uses it: without the password, reading the head and
// the clear part of whatever file it finds. A mode bit adds the password, so the head read with
// its cipher chain and the main part's inflation run on hostile input too.
//
// Input: mode byte (bit 0: no clear part, bit 1: read with the password, bit 2: UTF-8, bit 3:
// start in the main part), the number of operations (mod 32), the operations, the container.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Stream.h"
#include "database/CryptStream.h"
#include "database/PwdCipherRegistry.h"
#include "fuzz/FuzzOps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    if (size < 2) return 0;
    static const bool registered = (RegisterStandardCiphers(), true);
    (void)registered;
    const std::uint8_t mode = data[0];
    const std::size_t opCount = std::min<std::size_t>(data[1] % 32, size - 2);
    const std::uint8_t* ops = data + 2;
    const std::uint8_t* file = ops + opCount;
    const std::size_t fileSize = size - 2 - opCount;

    auto source = std::make_unique<TMemoryStream>();
    if (fileSize > 0) source->WriteBuffer(file, fileSize);
    source->SetPosition(0);
    const SecureString password = (mode & 2) != 0 ? SecureString("fuzz") : SecureString();
    TCryptStream reader(std::move(source), password, std::string(), (mode & 1) == 0);
    TMemoryStream store;
    reader.SetBlockStore(&store);
    reader.SetUtf8((mode & 4) != 0);
    fuzz::RunReadOps(reader, ops, opCount, (mode & 8) == 0);
    return 0;
}
