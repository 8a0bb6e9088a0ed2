// The typed-value and typed-block reader behind the container's framing and zlib, with the
// identity cipher so the run goes to the reader and not to real ciphers. The input's plain bytes
// are written as a part of a container and read back by the chosen operations; every block-store
// entry the reader keeps must come back byte for byte when written into a new container and read
// again.
//
// Input: flags (bit 0: the container has a clear part, bit 1: the bytes go to the clear part,
// bit 2: UTF-8), the number of operations (mod 32), the operations, the plain bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/Stream.h"
#include "database/CryptStream.h"
#include "fuzz/FuzzIdentityCipher.h"
#include "fuzz/FuzzOps.h"

namespace {

const qv::SecureString kPassword = "fuzz";
const std::string kIds(1, static_cast<char>(qv::fuzz::TIdentityCipher::Id));

std::string Entry(qv::TMemoryStream& store, std::int32_t index) {
    const std::uint8_t* at = store.Memory() + index - 1;
    std::int32_t length = 0;
    std::memcpy(&length, at, 4);
    return std::string(reinterpret_cast<const char*>(at), 4 + static_cast<std::size_t>(length));
}

// Writes the entry back as a block of a new container, reads that block again and returns the
// entry the second read kept.
std::string RoundTrip(qv::TMemoryStream& store, std::int32_t index, bool clearPart, bool clear) {
    using namespace qv;
    TMemoryStream file;
    {
        TCryptStream writer(file, kPassword, kIds, clearPart);
        writer.SetBlockStore(&store);
        writer.BeginWriteBlock(clear);
        writer.EndWriteBlock(index, clear);
        writer.Finish();
    }
    file.SetPosition(0);
    TMemoryStream again;
    TCryptStream reader(file, kPassword, std::string(), clearPart);
    reader.SetBlockStore(&again);
    reader.BeginReadBlock(clear);
    std::int32_t second = 0;
    reader.EndReadBlock(second, clear);
    if (second == 0) return std::string();
    return Entry(again, second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const bool clearPart = (flags & 1) != 0;
    const bool clear = clearPart && (flags & 2) != 0;
    const std::size_t opCount = std::min<std::size_t>(data[1] % 32, size - 2);
    const std::uint8_t* ops = data + 2;
    const std::uint8_t* plain = ops + opCount;
    const std::size_t plainSize = size - 2 - opCount;

    TMemoryStream file;
    {
        TCryptStream writer(file, kPassword, kIds, clearPart);
        writer.SetUtf8((flags & 4) != 0);
        writer.WriteData(plain, plainSize, clear);
        writer.Finish();
    }
    file.SetPosition(0);

    TMemoryStream store;
    std::vector<std::int32_t> kept;
    {
        TCryptStream reader(file, kPassword, std::string(), clearPart);
        reader.SetBlockStore(&store);
        reader.SetUtf8((flags & 4) != 0);
        kept = fuzz::RunReadOps(reader, ops, opCount, clear);
    }
    for (const std::int32_t index : kept) {
        if (RoundTrip(store, index, clearPart, clear) != Entry(store, index)) __builtin_trap();
    }
    return 0;
}
