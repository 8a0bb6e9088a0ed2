// Writes the seed corpora of the container fuzzers: real containers (every cipher, with and
// without a clear part, typed blocks with values of a newer writer) and plain typed-value
// streams. Usage: make_corpus <container dir> <typed values dir>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "database/CryptStream.h"
#include "database/PwdCipherRegistry.h"
#include "tests/support/ByteHelpers.h"

namespace {

using qv::test::Bytes;
using qv::test::Cat;
using qv::test::Le32;
using qv::test::Text;

// Prefixes the text with its size as Le32 takes it, an std::int32_t; the size counts bytes, so
// Str("var") is Le32(3) then Text("var"), and a multibyte character such as ü adds more than one.
Bytes Str(const std::string& s) {
    return Cat({Le32(static_cast<std::int32_t>(s.size())), Text(s)});
}

// What a newer writer may leave in a block: every kept type.
const Bytes kNewer = Cat({{5, 1, 2, 3, 4},
                          {3, 9},
                          {4, 7, 7},
                          {6, 1, 2, 3, 4, 5, 6, 7, 8},
                          {7, 8, 7, 6, 5, 4, 3, 2, 1},
                          {9},
                          Str("var"),
                          {8},
                          Str("added")});

// Writes the bytes as the binary file dir/name; the directory is not created here, and a failed
// open writes nothing and returns no error.
void Save(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds one container under the password "fuzz" and the given cipher ids: the calls with a
// trailing true, two strings and with withBlocks a block holding a string and kNewer, come first;
// then an Int32, a string, an optional second block and 3000 bytes of 'q'.
Bytes Container(const std::string& ids, bool clearPart, bool withBlocks) {
    qv::TMemoryStream sink;
    qv::TCryptStream c(sink, "fuzz", ids, clearPart);
    c.SetUtf8(true);
    c.WriteString("Vault", true);
    c.WriteString("description", true);
    if (withBlocks) {
        c.BeginWriteBlock(true);
        c.WriteString("clear settings", true);
        c.WriteData(kNewer.data(), kNewer.size(), true, true);
        c.EndWriteBlock(0, true);
    }
    c.WriteInt32(3);
    c.WriteString("main text");
    if (withBlocks) {
        c.BeginWriteBlock();
        c.WriteString("known");
        c.WriteData(kNewer.data(), kNewer.size(), false, true);
        c.EndWriteBlock(0);
    }
    const Bytes payload(3000, 'q');
    c.WriteData(payload.data(), payload.size());
    c.Finish();
    // Copied only after c.Finish(), so the seed also holds whatever Finish writes.
    return Bytes(sink.Memory(), sink.Memory() + sink.Size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_corpus <container dir> <typed values dir>\n";
        return 2;
    }
    const std::string containerDir = argv[1];
    const std::string typedDir = argv[2];
    // Registered before DefaultCipherList is read and before any container is built.
    qv::RegisterStandardCiphers();

    // Container seeds: mode, operation count, operations, container.
    const Bytes databaseOps = {0, 0, 4, 0, 5, 8, 2, 0, 4, 0, 5, 7 | (15 << 4)};
    // The listing and opened seeds differ only in their first byte, 0 against 2; the second byte
    // is the operation count, databaseOps.size() = 12.
    const Bytes listing = Cat({{0, static_cast<std::uint8_t>(databaseOps.size())}, databaseOps});
    const Bytes opened = Cat({{2, static_cast<std::uint8_t>(databaseOps.size())}, databaseOps});
    const Bytes attachmentOps = {8, 2, 0, 6 | (3 << 4), 7 | (2 << 4)};
    // The mode byte is 1 | 2 | 8 = 11 and the count is 5; this seed's container has neither a
    // clear part nor blocks.
    const Bytes attachment = Cat({{1 | 2 | 8, static_cast<std::uint8_t>(attachmentOps.size())}, attachmentOps});
    const std::string cascade = qv::DefaultCipherList();
    Save(containerDir, "cascade-listing", Cat({listing, Container(cascade, true, true)}));
    Save(containerDir, "cascade-opened", Cat({opened, Container(cascade, true, true)}));
    Save(containerDir, "cascade-attachment", Cat({attachment, Container(cascade, false, false)}));
    // Each id of the default cascade gets two seeds of its own, named by the id's unsigned byte
    // value in decimal so that no raw byte enters a file name; only the listing seed carries
    // blocks.
    for (const char id : cascade) {
        const std::string one(1, id);
        const std::string tag = std::to_string(static_cast<int>(static_cast<std::uint8_t>(id)));
        Save(containerDir, "cipher" + tag + "-listing", Cat({listing, Container(one, true, true)}));
        Save(containerDir, "cipher" + tag + "-opened", Cat({opened, Container(one, true, false)}));
    }

    // Typed-value seeds: flags, operation count, operations, plain bytes.
    const Bytes block = Cat({{1, 8}, Str("known"), kNewer, {2}});
    const Bytes blockOps = {4, 0, 5, 2, 0, 4, 0, 0, 5};
    const Bytes plain = Cat({block, Le32(77), Str("after"), {1, 2}, Le32(1)});
    // Four seeds share blockOps and plain and differ only in the flags byte: block-flags0,
    // block-flags1, block-flags3 and block-flags7.
    for (const std::uint8_t flags : {0, 1, 3, 7}) {
        Save(typedDir, "block-flags" + std::to_string(flags),
             Cat({{flags, static_cast<std::uint8_t>(blockOps.size())}, blockOps, plain}));
    }
    const Bytes stringOps = {0, 1, 0, 2, 3, 0};
    Save(typedDir, "strings",
         Cat({{0, static_cast<std::uint8_t>(stringOps.size())},
              stringOps,
              Str("one"),
              Str(""),
              Le32(-3),
              Le32(9),
              {1},
              Str("ü")}));
    // Here the operation count 4 is written by hand and must match the four operation bytes that
    // follow.
    Save(typedDir, "end-marker-for-string", Cat({{0, 4}, {4, 0, 0, 5}, {1, 2}, Le32(5)}));
    return 0;
}
