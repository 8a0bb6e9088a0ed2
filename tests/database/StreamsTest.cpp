// The stream layers under the container: the first-block scramble, the block framing, the
// cipher layer's call boundaries, the memory buffer, the progress counter and the zlib streams
// (checked against zlib's own one-shot functions).

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "base/Stream.h"
#include "crypto/CryptoRc4.h"
#include "crypto/CryptoSha512.h"
#include "database/PwdFraming.h"
#include "database/PwdResources.h"
#include "database/PwdStreams.h"
#include "database/ZlibStreams.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/ZlibOracle.h"

namespace qv {
namespace {

using test::Bytes;
using test::ErrorText;
using test::OracleCompress;
using test::RandomBytes;

// Copies every byte the stream holds, from Memory() for Size() bytes, whatever its current
// position, so a test sees all that was written.
Bytes Contents(TMemoryStream& stream) {
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Empty input skips the write, but the position is still set back to 0, so the stream is always
// ready to be read from its start.
void Fill(TMemoryStream& stream, const Bytes& bytes) {
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), bytes.size());
    stream.SetPosition(0);
}

// Builds a 32-bit value least significant byte first from b[at] to b[at + 3], which must all
// exist; bytes 00 20 00 00 give 0x2000, that is 8192.
std::uint32_t ReadLe32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

/// Appends to a memory stream and records the size of every write call.
class RecordingStream final : public TStream {
public:
    std::size_t Read(void* buffer, std::size_t count) override { return target.Read(buffer, count); }
    // Records the size the caller asked for, not what target returned, so tests compare the exact
    // sequence of write calls an upper layer makes.
    std::size_t Write(const void* buffer, std::size_t count) override {
        writes.push_back(count);
        return target.Write(buffer, count);
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return target.Seek(offset, origin); }

    // Holds every byte written, in order, for the test to inspect afterwards.
    TMemoryStream target;
    // One entry per Write call, in call order.
    std::vector<std::size_t> writes;
};

/// Delivers at most `step` bytes per read, as a pipe or a slow file might.
class ShortReadStream final : public TStream {
public:
    // Fill rewinds, so the first read starts at offset 0.
    ShortReadStream(const Bytes& bytes, std::size_t step) : m_step(step) { Fill(m_data, bytes); }
    // Caps each read at m_step, so a request for 8192 bytes with a step of 1000 returns 1000 and
    // the caller must loop to get the rest.
    std::size_t Read(void* buffer, std::size_t count) override { return m_data.Read(buffer, std::min(count, m_step)); }
    // Refuses every write by reporting 0 bytes written.
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return m_data.Seek(offset, origin); }

private:
    TMemoryStream m_data;
    std::size_t m_step;
};

/// Fails the test on any use: proves that an operation does not touch the stream.
class UntouchableStream final : public TStream {
public:
    // Each override records a failure and returns 0 instead of throwing, so the test goes on and
    // any further stray calls are counted too.
    std::size_t Read(void*, std::size_t) override {
        ADD_FAILURE() << "Read reached the inner stream";
        return 0;
    }
    std::size_t Write(const void*, std::size_t) override {
        ADD_FAILURE() << "Write reached the inner stream";
        return 0;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override {
        ADD_FAILURE() << "Seek reached the inner stream";
        return 0;
    }
};

// Each call gives a fresh cipher keyed from the same phrase and hash class, so a writer and a
// reader made separately share one key.
std::unique_ptr<TCrypto_cipher> KeyedRc4() {
    auto cipher = TCrypto_rc4::Class.Create();
    cipher->LoadKeyFromPhrase("boundary", &TCrypto_sha512::Class);
    return cipher;
}

// ---------------------------------------------------------------------------------------------
// First-block scramble

TEST(FirstBlockScramble, IsItsOwnInverseAndMovesEveryLength) {
    // The lengths cover empty, tiny, 16-byte neighbours, 8192 and 8208, and both sides of 65536;
    // seeding with n keeps each length's data reproducible.
    for (const std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 8191u, 8192u, 8208u, 65535u, 65536u}) {
        SCOPED_TRACE(n);
        const Bytes original = RandomBytes(n, static_cast<std::uint32_t>(n));
        Bytes data = original;
        ScrambleFirstBlock(data.data(), data.size());
        // A change is only required from two bytes up; zero or one byte is only checked for round
        // trip.
        if (n >= 2) {
            EXPECT_NE(data, original);
        }
        // A second scramble must restore the input, so the same call serves both writing and
        // reading.
        ScrambleFirstBlock(data.data(), data.size());
        EXPECT_EQ(data, original);
    }
}

TEST(FirstBlockScramble, DependsOnTheLengthAndIsNotAPlainReversal) {
    // Two all-zero buffers that differ only in length.
    Bytes zeros16(16, 0), zeros17(17, 0);
    ScrambleFirstBlock(zeros16.data(), zeros16.size());
    ScrambleFirstBlock(zeros17.data(), zeros17.size());
    // Zeros must change, so the scramble does more than move bytes around; a reversal of zeros
    // would still be zeros.
    EXPECT_NE(zeros16, Bytes(16, 0));
    // The first 16 bytes differ between the two lengths, so the result depends on the whole
    // length.
    EXPECT_NE(zeros16, Bytes(zeros17.begin(), zeros17.begin() + 16));
    // A nonzero mask means the stored length never equals the plain block length.
    EXPECT_NE(FirstBlockMask, 0u);
}

// ---------------------------------------------------------------------------------------------
// Block framing

struct FramingCase {
    const char* name;
    std::size_t bytes;
    // From the cases: the first block is padded to at least 8192 and rounded up to 16, blocks are
    // capped at 65536, and a later short block is also rounded to 16.
    std::vector<std::size_t> blocks;  // the write calls that reach the cipher chain
};

// Lets gtest print a failing parameter by its name alone.
std::ostream& operator<<(std::ostream& os, const FramingCase& c) {
    return os << c.name;
}

class FramingSizes : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingSizes, FirstBlockIsPaddedAndOnlyItsLengthIsStored) {
    const FramingCase& c = GetParam();
    const Bytes data = RandomBytes(c.bytes, 7);
    TMemoryStream raw;
    RecordingStream inner;
    {
        // Blocks go down to inner, while raw receives only the 4-byte length of the first block;
        // the third argument is the smallest first block, as the 10-byte and empty cases padded to
        // 8192 show.
        TCipherBufferStream framing(inner, raw, 8192);
        if (!data.empty()) framing.WriteBuffer(data.data(), data.size());
        framing.Flush();
        framing.Flush();  // an empty flush after the first block writes nothing
        // Written() follows whether the caller gave any data: in the empty case it is false even
        // though a padded 8192-byte block still reaches inner.
        EXPECT_EQ(framing.Written(), !data.empty());
    }
    // Checked after the scope closes, so anything the destructor writes is counted too.
    EXPECT_EQ(inner.writes, c.blocks);
    const Bytes stored = Contents(raw);
    // Later blocks carry no stored length: raw holds only the first block's masked length.
    ASSERT_EQ(stored.size(), 4u);
    // XOR with the mask recovers the length; for "JustOverMinimum" 8200 bytes round up to 8208.
    EXPECT_EQ(ReadLe32(stored, 0) ^ FirstBlockMask, c.blocks.front());

    // Reading gives the data back followed by the padding, whatever the reader's request sizes.
    Bytes layout = stored;
    // Header followed by the blocks, as a reader finds them in one source.
    const Bytes blocks = Contents(inner.target);
    layout.insert(layout.end(), blocks.begin(), blocks.end());
    TMemoryStream source;
    Fill(source, layout);
    // The reader takes both roles from one stream, and 0 as its minimum since it only reads.
    TCipherBufferStream reader(source, source, 0);
    Bytes back;
    // 1000-byte requests match neither 8192 nor 65536, so reads must cross block boundaries.
    Bytes slice(1000);
    for (std::size_t got; (got = reader.Read(slice.data(), slice.size())) > 0;) {
        back.insert(back.end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // Padding is returned too, so the total equals the block bytes, not the data length.
    EXPECT_EQ(back.size(), blocks.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
}

INSTANTIATE_TEST_SUITE_P(Edges, FramingSizes,
                         ::testing::Values(FramingCase{"TenBytes", 10, {8192}}, FramingCase{"Nothing", 0, {8192}},
                                           FramingCase{"JustOverMinimum", 8200, {8208}},
                                           FramingCase{"OneFullBlock", 65536, {65536}},
                                           FramingCase{"SecondBlockRoundedTo16", 70001, {65536, 4480}},
                                           FramingCase{"TwoFullBlocks", 131072, {65536, 65536}}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Framing, FirstBlockIsScrambledBeforeItGoesDown) {
    const Bytes data(8192, 0x41);
    TMemoryStream raw;
    RecordingStream inner;
    TCipherBufferStream framing(inner, raw, 8192);
    framing.WriteBuffer(data.data(), data.size());
    framing.Flush();
    Bytes expected = data;
    // The expected bytes are the data scrambled over the whole 8192-byte block, before any cipher
    // sees them.
    ScrambleFirstBlock(expected.data(), expected.size());
    EXPECT_EQ(Contents(inner.target), expected);
}

TEST(Framing, StoredLengthOutOfRangeEndsTheData) {
    // Every length here is above the 65536 block cap.
    for (const std::uint32_t length : {65537u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        // Masked as it would be stored.
        const std::uint32_t masked = length ^ FirstBlockMask;
        Bytes layout = {static_cast<std::uint8_t>(masked), static_cast<std::uint8_t>(masked >> 8),
                        static_cast<std::uint8_t>(masked >> 16), static_cast<std::uint8_t>(masked >> 24)};
        // 70000 bytes follow, so ending comes from the length check, not from a lack of data.
        layout.resize(layout.size() + 70000, 0x55);
        TMemoryStream source;
        Fill(source, layout);
        TCipherBufferStream reader(source, source, 0);
        std::uint8_t b[16];
        EXPECT_EQ(reader.Read(b, sizeof b), 0u);
        EXPECT_EQ(reader.Read(b, sizeof b), 0u);  // and stays ended, not taking data for a length
        // Only the 4-byte header was consumed; the body was left unread.
        EXPECT_EQ(source.Position(), 4);
    }
}

TEST(Framing, ShortFirstBlockIsAReadError) {
    // The header promises 8192 bytes but only 8000 follow.
    const std::uint32_t masked = 8192u ^ FirstBlockMask;
    Bytes layout = {static_cast<std::uint8_t>(masked), static_cast<std::uint8_t>(masked >> 8),
                    static_cast<std::uint8_t>(masked >> 16), static_cast<std::uint8_t>(masked >> 24)};
    layout.resize(layout.size() + 8000);
    TMemoryStream source;
    Fill(source, layout);
    TCipherBufferStream reader(source, source, 0);
    std::uint8_t b[16];
    // A first block shorter than its stored length throws, unlike an out-of-range length, which
    // only ends the data.
    EXPECT_EQ(ErrorText([&] { reader.Read(b, sizeof b); }), res::stream::sReadError);
}

TEST(Framing, SeekRefusesRelativeMovesAndReportsRawPosition) {
    TMemoryStream raw;
    raw.WriteBuffer("0123456789", 10);
    raw.SetPosition(3);
    // With an inner stream that fails on any use, Seek and Position must work on raw alone.
    UntouchableStream inner;
    TCipherBufferStream framing(inner, raw, 8192);
    EXPECT_EQ(ErrorText([&] { framing.Seek(5, TSeekOrigin::soCurrent); }), "Seek offset must be 0.");
    EXPECT_EQ(ErrorText([&] { framing.Seek(-5, TSeekOrigin::soCurrent); }), "Seek offset must be 0.");
    // Position is a relative seek by 0, which is allowed and returns raw's position, 3.
    EXPECT_EQ(framing.Position(), 3);
    // A move from the beginning goes straight to raw and returns its new position.
    EXPECT_EQ(framing.Seek(7, TSeekOrigin::soBeginning), 7);
    EXPECT_EQ(raw.Position(), 7);
}

// ---------------------------------------------------------------------------------------------
// Cipher layer

TEST(CipherStream, ReadOfNothingLeavesInnerAlone) {
    UntouchableStream inner;
    TCipherStream stream(inner, KeyedRc4());
    std::uint8_t b = 0;
    EXPECT_EQ(stream.Read(&b, 0), 0u);
    // Seek returns 0 without reaching inner, even when asked for 123.
    EXPECT_EQ(stream.Seek(123, TSeekOrigin::soBeginning), 0);
}

TEST(CipherStream, WritesInChunksOf8192FromTheStartOfEachCall) {
    RecordingStream inner;
    TCipherStream stream(inner, KeyedRc4());
    const Bytes data = RandomBytes(20000, 3);
    stream.WriteBuffer(data.data(), data.size());
    stream.WriteBuffer(data.data(), 100);
    // 20000 splits into 8192, 8192 and 3616; the next call of 100 starts its own chunk instead of
    // topping up the last one.
    EXPECT_EQ(inner.writes, (std::vector<std::size_t>{8192, 8192, 3616, 100}));
}

// RC4 here restarts its indices at every call, so a reader that deciphers in other slices than
// the writer ciphered gets other bytes. The cipher layer fills each 8192-byte call from a source
// that delivers 1000 bytes at a time; a reader that deciphers each short read as it comes (the
// negative control) goes wrong on the same source.
TEST(CipherStream, ReaderMatchesWriterCallsOverShortReads) {
    const Bytes plain = RandomBytes(20000, 11);
    RecordingStream sink;
    {
        // The writer lives in its own scope, so all its writing is done before sink is read.
        TCipherStream writer(sink, KeyedRc4());
        writer.WriteBuffer(plain.data(), plain.size());
    }
    const Bytes enciphered = Contents(sink.target);

    ShortReadStream source(enciphered, 1000);
    TCipherStream reader(source, KeyedRc4());
    Bytes back(plain.size());
    // The layer gathers 8192 bytes from the 1000-byte reads before deciphering, matching the
    // writer's 8192, 8192, 3616 calls.
    reader.ReadBuffer(back.data(), back.size());
    EXPECT_EQ(back, plain);

    ShortReadStream naiveSource(enciphered, 1000);
    const auto naive = KeyedRc4();
    Bytes naiveBack(plain.size());
    std::size_t done = 0;
    for (std::size_t got; (got = naiveSource.Read(naiveBack.data() + done, naiveBack.size() - done)) > 0;) {
        // Deciphers each 1000-byte read as its own call, which is what goes wrong.
        naive->DecryptBuffer(naiveBack.data() + done, naiveBack.data() + done, static_cast<std::uint32_t>(got));
        done += got;
    }
    ASSERT_EQ(done, plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 1000, naiveBack.begin()));  // the first call agrees
    EXPECT_NE(naiveBack, plain);
}

// ---------------------------------------------------------------------------------------------
// Memory buffer and progress

TEST(StdMemoryStream, GrowsInWholeStepsOf8192) {
    TStdMemoryStream stream;
    stream.WriteBuffer("x", 1);
    // A single byte already takes one whole 8192-byte step.
    EXPECT_EQ(stream.Capacity(), 8192u);
    const Bytes data = RandomBytes(100000, 5);
    stream.WriteBuffer(data.data(), data.size());
    EXPECT_EQ(stream.Capacity() % 8192, 0u);
    // 100001 bytes need at least 13 steps, 106496 bytes.
    EXPECT_GE(stream.Capacity(), 100001u);
    // The data starts at offset 1, after the "x".
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.Memory() + 1));
}

// A part of known length lands in one block taken at its first write; more than that still fits.
TEST(StdMemoryStream, TakesTheReservedFirstBlockAndGrowsPastIt) {
    TStdMemoryStream stream;
    // Sets the size of the block taken at the first write.
    stream.ReserveFirst(100000);
    const Bytes data = RandomBytes(150000, 6);
    stream.WriteBuffer(data.data(), 100);
    const std::uint8_t* first = stream.Memory();
    EXPECT_EQ(stream.Capacity(), 106496u);  // 100000 in whole steps of 8192
    // Brings the total to exactly 100000, the reserved size.
    stream.WriteBuffer(data.data() + 100, 99900);
    EXPECT_EQ(stream.Memory(), first) << "moved within the reserved size";
    // Goes past the reservation, so the block may move; the check below reads Memory() afresh.
    stream.WriteBuffer(data.data() + 100000, 50000);
    ASSERT_EQ(stream.Size(), 150000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.Memory()));
}

TEST(StdMemoryStream, RefusesASizeThatCannotBeHad) {
    TStdMemoryStream stream;
    // No block of INT64_MAX bytes can be had: the error carries this text and the size stays 0.
    EXPECT_EQ(ErrorText([&] { stream.SetSize(INT64_MAX); }), "Out of memory while expanding memory stream");
    EXPECT_EQ(stream.Size(), 0);
}

// The first page boundary inside the stream's block.
std::uintptr_t FirstWholePage(const TStdMemoryStream& stream) {
    // Rounds the block's address up to a page multiple, assuming a power-of-two page size; with
    // 4096-byte pages, 0x1234 becomes 0x2000.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return (reinterpret_cast<std::uintptr_t>(stream.Memory()) + page - 1) & ~(page - 1);
}

// How many of the pages of span bytes from first are in memory; -1 when the system cannot say.
long ResidentPages(std::uintptr_t first, std::size_t span) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // One status byte per page; span is meant to be a whole number of pages.
    std::vector<unsigned char> resident(span / static_cast<std::size_t>(page));
    if (::mincore(reinterpret_cast<void*>(first), span, resident.data()) != 0) return -1;
    // mincore marks a resident page with a nonzero byte, so counting those counts pages in memory.
    return static_cast<long>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r != 0; }));
}

TEST(StdMemoryStream, ReadOnceHandsBackTheReadPagesWipedAndRefusesToGoBack) {
    // 6 MiB, so the 4 MiB span checked below lies wholly before the last 100000-byte read.
    const std::vector<std::uint8_t> data = RandomBytes(6u << 20, 47);
    TStdMemoryStream stream;
    stream.WriteBuffer(data.data(), data.size());
    stream.SetPosition(0);
    std::vector<std::uint8_t> back(data.size());
    for (std::size_t at = 0; at < data.size(); at += 100000) {
        const std::size_t n = std::min<std::size_t>(100000, data.size() - at);
        stream.ReadBuffer(back.data() + at, n);
        // Discards after every chunk, so pages already read are given back as reading goes on.
        stream.DiscardReadPages();
    }
    EXPECT_EQ(back, data);

    // The pages before the last read are out of memory, and read as zeros if touched again.
    const auto start = reinterpret_cast<std::uintptr_t>(stream.Memory());
    const std::uintptr_t first = FirstWholePage(stream);
    const std::size_t span = 4u << 20;
    EXPECT_EQ(ResidentPages(first, span), 0);
    // Touching the discarded pages reads zeros, not the old data.
    EXPECT_TRUE(std::all_of(stream.Memory() + (first - start), stream.Memory() + (first - start) + span,
                            [](std::uint8_t b) { return b == 0; }));

    // Moving back is refused, and the position stays at the end.
    EXPECT_THROW(stream.SetPosition(0), EStreamError);
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(data.size()));
    // Clear releases the block entirely, leaving no capacity.
    stream.Clear();
    EXPECT_EQ(stream.Capacity(), 0u);
}

// The flags the system keeps for the mapping that holds address, from /proc/self/smaps.
std::string MappingFlags(const void* address) {
    // Each mapping in this file starts with a header line, followed by lines of fields ending with
    // VmFlags.
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long from = 0, to = 0;
        // A header begins with an address range, and its first ':' comes in the device field after
        // a space; field lines such as "Size:" have their colon before any space.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
            // Each header sets whether the following field lines belong to the mapping that holds
            // address.
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8);
        }
    }
    // Empty when no mapping holds the address or it has no VmFlags line.
    return {};
}

// A large part takes 2 MiB pages where the system offers them, and reads back whole; handing
// its read pages back still leaves them out of memory.
TEST(StdMemoryStream, LargeBlockAsksForHugePages) {
    // Skipped where the system has no transparent huge page setting.
    if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no huge pages here";
    const std::vector<std::uint8_t> data = RandomBytes(9u << 20, 48);
    TStdMemoryStream stream;
    // Reserving the whole size puts all 9 MiB in one block taken at the first write.
    stream.ReserveFirst(data.size());
    stream.WriteBuffer(data.data(), data.size());
    const std::uint8_t* middle = stream.Memory() + data.size() / 2;
    // "hg" in VmFlags marks memory advised to use huge pages; the flags are printed on failure.
    EXPECT_NE(MappingFlags(middle).find(" hg"), std::string::npos) << MappingFlags(middle);

    stream.SetPosition(0);
    std::vector<std::uint8_t> back(data.size());
    stream.ReadBuffer(back.data(), 5u << 20);
    // Discards the first 5 MiB while 4 MiB remain unread.
    stream.DiscardReadPages();
    stream.ReadBuffer(back.data() + (5u << 20), data.size() - (5u << 20));
    EXPECT_EQ(back, data);
    // The first 4 MiB of whole pages are out of memory although they sat in huge pages.
    EXPECT_EQ(ResidentPages(FirstWholePage(stream), 4u << 20), 0);
}

// Writes of every size across the block boundaries come out whole and in order.
TEST(BlockListStream, PassesOnWhatWasWrittenAcrossItsBlocks) {
    const Bytes data = RandomBytes(10000, 7);
    // Blocks of 1000 bytes.
    TBlockListStream stream(1000);
    std::size_t at = 0;
    // The sizes sum to 10000 and include an empty write, a write that exactly fills a block, and
    // writes spanning several blocks.
    for (const std::size_t n : {0u, 1u, 999u, 1000u, 1u, 2500u, 5499u}) {
        stream.WriteBuffer(data.data() + at, n);
        at += n;
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(at));
    }
    ASSERT_EQ(at, data.size());
    EXPECT_EQ(stream.Size(), 10000);
    TMemoryStream out;
    // Copies all the blocks out in order.
    stream.WriteTo(out);
    ASSERT_EQ(out.Size(), 10000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.Memory()));
    std::uint8_t byte = 0;
    // The stream only collects data: reading and moving back both throw.
    EXPECT_THROW(stream.Read(&byte, 1), EStreamError);
    EXPECT_THROW(stream.SetPosition(0), EStreamError);
}

TEST(ProgressStream, ReportsTheBytesActuallyMoved) {
    TMemoryStream inner;
    std::vector<std::size_t> reports;
    TProgressStream stream(inner, [&](std::size_t n) { reports.push_back(n); });
    stream.WriteBuffer("0123456789", 10);
    // Seeking moves no bytes and is not reported.
    EXPECT_EQ(stream.Seek(2, TSeekOrigin::soBeginning), 2);
    char buffer[100];
    // 100 bytes are asked for but only 8 remain after position 2, and the report gives 8.
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 8u);
    EXPECT_EQ(reports, (std::vector<std::size_t>{10, 8}));
}

// ---------------------------------------------------------------------------------------------
// zlib streams, against zlib's one-shot functions

Bytes Compressible(std::size_t n) {
    return test::Compressible(n, 9, "abcdefgh \n");
}

TEST(Zlib, CompressorMatchesZlibsDefaultLevelAndUncompresses) {
    const Bytes data = Compressible(300000);
    TMemoryStream sink;
    {
        // Writes compressed output into sink.
        TZCompressionStream zip(sink);
        // Uneven slices: the output must not depend on how the input was cut.
        std::size_t at = 0;
        // The slices sum to 300000 and include single bytes and one very large slice.
        for (const std::size_t slice : {1u, 4095u, 70000u, 1u, 225903u}) {
            zip.WriteBuffer(data.data() + at, slice);
            at += slice;
        }
        ASSERT_EQ(at, data.size());
        // Position counts the uncompressed bytes taken in, not the compressed bytes written.
        EXPECT_EQ(zip.Position(), static_cast<std::int64_t>(data.size()));
        // Finish ends the compressed stream before the destructor runs.
        zip.Finish();
    }
    const Bytes stored = Contents(sink);
    // Byte for byte the same as zlib's one-shot output at its default level.
    EXPECT_EQ(stored, OracleCompress(data));
    Bytes back(data.size());
    uLongf backSize = static_cast<uLongf>(back.size());
    // Uncompressing with zlib itself checks the round trip independently of the inflater.
    ASSERT_EQ(uncompress(back.data(), &backSize, stored.data(), static_cast<uLong>(stored.size())), Z_OK);
    EXPECT_EQ(back, data);
}

TEST(Zlib, InflaterGivesBackWhatItReadPastTheEnd) {
    const Bytes data = Compressible(100000);
    Bytes layout = OracleCompress(data);
    const std::size_t streamEnd = layout.size();
    const std::string after = "what follows the stream";
    // Bytes that follow the compressed stream and belong to someone else.
    layout.insert(layout.end(), after.begin(), after.end());
    for (const bool giveBack : {true, false}) {
        SCOPED_TRACE(giveBack);
        TMemoryStream source;
        Fill(source, layout);
        // The second argument chooses whether unused input goes back to the source.
        TZDecompressionStream unzip(source, giveBack);
        Bytes back(data.size() + 10);
        // Asks for 10 bytes more than the data and gets exactly the data, since the stream ends
        // there.
        EXPECT_EQ(unzip.Read(back.data(), back.size()), data.size());
        back.resize(data.size());
        EXPECT_EQ(back, data);
        EXPECT_TRUE(unzip.Ended());
        EXPECT_FALSE(unzip.Truncated());
        // Given back, the source stands at the end of the compressed stream; otherwise all the
        // buffered input stays consumed, up to the end of the layout.
        EXPECT_EQ(source.Position(),
                  giveBack ? static_cast<std::int64_t>(streamEnd) : static_cast<std::int64_t>(layout.size()));
    }
}

TEST(Zlib, InflaterReportsDamageAndTruncationDistinctly) {
    const Bytes data = Compressible(50000);
    const Bytes good = OracleCompress(data);

    Bytes damaged = good;
    damaged[0] ^= 0x01;  // header check
    TMemoryStream damagedSource;
    Fill(damagedSource, damaged);
    TZDecompressionStream damagedUnzip(damagedSource, true);
    Bytes out(data.size());
    try {
        damagedUnzip.Read(out.data(), out.size());
        ADD_FAILURE() << "no error";
    } catch (const EZDecompressionError& e) {
        // Damage comes as an error flagged as a data error, with zlib's message text.
        EXPECT_TRUE(e.IsDataError());
        EXPECT_STREQ(e.what(), "data error");
    }

    TMemoryStream truncatedSource;
    // Only the first half of a good stream.
    Fill(truncatedSource, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
    TZDecompressionStream truncatedUnzip(truncatedSource, true);
    // Truncation does not throw: fewer bytes come back, and the flags tell it apart from a proper
    // end.
    EXPECT_LT(truncatedUnzip.Read(out.data(), out.size()), data.size());
    EXPECT_TRUE(truncatedUnzip.Truncated());
    EXPECT_FALSE(truncatedUnzip.Ended());
}

TEST(Zlib, StreamAskingForADictionaryIsADataError) {
    const std::string dictionary = "a preset dictionary this program never uses";
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
    // A preset dictionary makes the compressed header ask the inflater for it.
    ASSERT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                   static_cast<uInt>(dictionary.size())),
              Z_OK);
    Bytes input(1000, 'a'), output(2000);
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Keeps only the bytes deflate produced.
    output.resize(z.total_out);
    deflateEnd(&z);

    TMemoryStream source;
    Fill(source, output);
    TZDecompressionStream unzip(source, false);
    try {
        unzip.Read(input.data(), input.size());
        ADD_FAILURE() << "no error";
    } catch (const EZDecompressionError& e) {
        // The inflater has no dictionary to give, so the request is reported as a data error
        // rather than some other failure.
        EXPECT_TRUE(e.IsDataError());
    }
}

}  // namespace
}  // namespace qv
