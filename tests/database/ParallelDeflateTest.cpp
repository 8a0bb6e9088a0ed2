// One zlib stream compressed on several threads: it inflates with zlib's own inflater and ours,
// its bytes depend on the input alone, a stream of one chunk or less is the serial deflater's
// stream byte for byte, a container written either way reads back, and a failure on a worker
// or in the destination is raised as the serial path raises it, with every thread joined.

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "database/ContainerThreads.h"
#include "database/CryptStream.h"
#include "database/ParallelDeflate.h"
#include "database/PwdCipherRegistry.h"
#include "database/ZlibStreams.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/ZlibOracle.h"

namespace qv {
namespace {

using test::Bytes;
using test::ErrorText;
using test::OracleCompress;
using test::OracleUncompress;

constexpr std::size_t kChunk = TParallelDeflate::DefaultChunkSize;

Bytes Text(std::size_t n) {
    return test::Compressible(n, 5, "ab cd\nefg.");
}

Bytes Random(std::size_t n) {
    return test::RandomBytes(n, 11);
}

Bytes Contents(TMemoryStream& stream) {
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

/// Appends to a memory stream and records where every write call ended.
class RecordingStream final : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* buffer, std::size_t count) override {
        target.WriteBuffer(buffer, count);
        writeEnds.push_back(static_cast<std::size_t>(target.Size()));
        return count;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return target.Seek(offset, origin); }

    TMemoryStream target;
    std::vector<std::size_t> writeEnds;
};

/// Delivers bytes in reads that end exactly at the given offsets, however much is asked.
class CutSource final : public TStream {
public:
    CutSource(const Bytes& bytes, std::vector<std::size_t> cuts) : m_bytes(bytes), m_cuts(std::move(cuts)) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        std::size_t end = m_bytes.size();
        for (const std::size_t cut : m_cuts) {
            if (cut > m_at) {
                end = cut;
                break;
            }
        }
        const std::size_t n = std::min(count, end - m_at);
        std::copy_n(m_bytes.data() + m_at, n, static_cast<std::uint8_t*>(buffer));
        m_at += n;
        return n;
    }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(m_at); }

private:
    const Bytes& m_bytes;
    std::vector<std::size_t> m_cuts;
    std::size_t m_at = 0;
};

/// Takes `room` bytes, then fails every write as a full disk does.
class FullDisk final : public TStream {
public:
    explicit FullDisk(std::size_t room) : m_room(room) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t count) override {
        if (count > m_room) throw EStreamError("No space left on device");
        m_room -= count;
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }

private:
    std::size_t m_room;
};

/// Compresses data on `threads` threads, fed in the given slice sizes (repeated).
Bytes Deflate(const Bytes& data, unsigned threads, const std::vector<std::size_t>& slices,
              RecordingStream* record = nullptr) {
    RecordingStream sink;
    RecordingStream& out = record != nullptr ? *record : sink;
    TZCompressionStream zip(out, threads);
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(slices[i % slices.size()], data.size() - at);
        zip.WriteBuffer(data.data() + at, n);
        at += n;
    }
    EXPECT_EQ(zip.Position(), static_cast<std::int64_t>(data.size()));
    zip.Finish();
    return Contents(out.target);
}

class ParallelDeflateTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterStandardCiphers(); }
    void TearDown() override {
        SetContainerThreads(0);
        TParallelDeflate::SetChunkFaultForTests(nullptr);
        EXPECT_EQ(TParallelDeflate::RunningWorkers(), 0u);
    }
};

struct SizeCase {
    const char* name;
    std::size_t size;
    bool random;
};

class ParallelDeflateSizes : public ParallelDeflateTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ParallelDeflateSizes, InflatesToTheInputWhateverTheThreadsAndTheWrites) {
    const SizeCase& c = GetParam();
    const Bytes data = c.random ? Random(c.size) : Text(c.size);
    const Bytes reference = Deflate(data, 2, {c.size + 1});
    // The bytes depend on the input alone: not on the threads, not on the call sizes.
    for (const unsigned threads : {3u, 8u}) EXPECT_EQ(Deflate(data, threads, {c.size + 1}), reference) << threads;
    EXPECT_EQ(Deflate(data, 3, {1, 4095, 70000, 131073, 7}), reference);
    if (c.size <= kChunk) {
        // One chunk or less: exactly what the serial deflater writes, which is zlib's one-shot.
        EXPECT_EQ(reference, OracleCompress(data));
        EXPECT_EQ(Deflate(data, 1, {1, 4095, 70000, 131073, 7}), reference);
    }
    EXPECT_EQ(OracleUncompress(reference, data.size()), data);

    // Our inflater, fed reads that end exactly where the chunks' outputs meet.
    RecordingStream record;
    Deflate(data, 3, {c.size + 1}, &record);
    const Bytes packed = Contents(record.target);
    CutSource source(packed, record.writeEnds);
    TZDecompressionStream unzip(source, false);
    Bytes back(data.size() + 1);
    EXPECT_EQ(unzip.Read(back.data(), back.size()), data.size());
    back.resize(data.size());
    EXPECT_TRUE(unzip.Ended());
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(AroundChunkEdges, ParallelDeflateSizes,
                         ::testing::Values(SizeCase{"Empty", 0, false}, SizeCase{"OneByte", 1, false},
                                           SizeCase{"ChunkLess1", kChunk - 1, false},
                                           SizeCase{"Chunk", kChunk, false}, SizeCase{"ChunkPlus1", kChunk + 1, false},
                                           SizeCase{"TwoChunks", 2 * kChunk, false},
                                           SizeCase{"TwoChunksPlus1", 2 * kChunk + 1, false},
                                           SizeCase{"ManyChunks", 5 * kChunk + 12345, false},
                                           SizeCase{"RandomChunk", kChunk, true},
                                           SizeCase{"RandomChunkPlus1", kChunk + 1, true},
                                           SizeCase{"RandomThreeChunks", 3 * kChunk - 1, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// --- containers ------------------------------------------------------------------------------

const SecureString kPassword = "correct horse";

Bytes WriteContainer(const Bytes& big, bool clearPart) {
    TMemoryStream sink;
    TCryptStream c(sink, kPassword, DefaultCipherList(), clearPart);
    if (clearPart) c.WriteString("vault", true);
    c.WriteInt32(7);
    c.WriteData(big.data(), big.size());
    c.WriteString("end");
    c.Finish();
    return Contents(sink);
}

void ExpectContainer(const Bytes& file, const Bytes& big, bool clearPart) {
    TMemoryStream source;
    source.WriteBuffer(file.data(), file.size());
    source.SetPosition(0);
    TCryptStream c(source, kPassword, std::string(), clearPart);
    if (clearPart) {
        EXPECT_EQ(c.ReadString(true), "vault");
    }
    EXPECT_EQ(c.ReadInt32(), 7);
    Bytes back(big.size());
    c.ReadData(back.data(), back.size());
    EXPECT_EQ(back, big);
    EXPECT_EQ(c.ReadString(), "end");
    c.Finish();
}

TEST_F(ParallelDeflateTest, ContainersOfEitherPathReadBackUnderTheOther) {
    const Bytes big = Text(5 * kChunk / 2);
    for (const bool clearPart : {true, false}) {
        SCOPED_TRACE(clearPart);
        SetContainerThreads(1);
        const Bytes serial = WriteContainer(big, clearPart);
        SetContainerThreads(4);
        const Bytes parallel = WriteContainer(big, clearPart);
        ExpectContainer(serial, big, clearPart);
        SetContainerThreads(1);
        ExpectContainer(parallel, big, clearPart);
    }
}

TEST_F(ParallelDeflateTest, ZlibFailureOnAWorkerIsRaisedAsTheSerialDeflaterRaisesIt) {
    const Bytes big = Text(4 * kChunk);
    TParallelDeflate::SetChunkFaultForTests([](std::size_t index) { return index == 2 ? Z_MEM_ERROR : Z_OK; });
    // The container's main part goes through the parallel path; with one thread nothing fails.
    SetContainerThreads(4);
    try {
        WriteContainer(big, false);
        ADD_FAILURE() << "no error";
    } catch (const EZCompressionError& e) {
        EXPECT_EQ(e.Code(), Z_MEM_ERROR);
        EXPECT_STREQ(e.what(), "insufficient memory");
    }
    SetContainerThreads(1);
    EXPECT_NO_THROW(WriteContainer(big, false));

    // The failed stream stops its workers at once, not only when it is destroyed, and takes no
    // more input.
    TMemoryStream sink;
    TZCompressionStream zip(sink, 3);
    EXPECT_THROW(
        {
            zip.WriteBuffer(big.data(), big.size());
            zip.Finish();
        },
        EZCompressionError);
    EXPECT_EQ(TParallelDeflate::RunningWorkers(), 0u);
    EXPECT_ANY_THROW(zip.WriteBuffer(big.data(), 1));
}

TEST_F(ParallelDeflateTest, FailingDestinationRaisesItsErrorAndLeavesNoThread) {
    const Bytes big = Random(4 * kChunk);
    const auto writeTo = [&](TStream& dest, unsigned threads) {
        TZCompressionStream zip(dest, threads);
        zip.WriteBuffer(big.data(), big.size());
        zip.Finish();
    };
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, 2 * kChunk, 4 * kChunk}) {
        SCOPED_TRACE(room);
        FullDisk serialDisk(room);
        const std::string serial = ErrorText([&] { writeTo(serialDisk, 1); });
        EXPECT_EQ(serial, "No space left on device");
        FullDisk parallelDisk(room);
        TZCompressionStream zip(parallelDisk, 4);
        EXPECT_EQ(ErrorText([&] {
                      zip.WriteBuffer(big.data(), big.size());
                      zip.Finish();
                  }),
                  serial);
        EXPECT_EQ(TParallelDeflate::RunningWorkers(), 0u);
    }

    // An owner unwinding before Finish: the destructor joins the workers.
    {
        TMemoryStream sink;
        TZCompressionStream zip(sink, 4);
        zip.WriteBuffer(big.data(), big.size());
        EXPECT_GT(TParallelDeflate::RunningWorkers(), 0u);
    }
    EXPECT_EQ(TParallelDeflate::RunningWorkers(), 0u);
}

}  // namespace
}  // namespace qv
