/*
 * Tests the stream classes. TMemoryStream is checked for position, size, growth and wiping of
 * released memory. The TStream helpers ReadBuffer, WriteBuffer, Size and CopyFrom run over a
 * stream that gives short reads and writes. TFileStream runs over real files in a per-test
 * temporary folder. Errors are raised as EStreamError, and MessageOf captures their text so each
 * test compares the exact message. TTrickleStream limits each transfer; TWatchedStream fixes the
 * growth step and records whether each released block was zeroed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/Stream.h"

namespace qv {
namespace {

// With seed 1 the bytes start 1, 8, 15. The cast keeps the low 8 bits, and the i / 251 term shifts
// the sequence after every 251 bytes, so it does not repeat with period 256.
std::vector<std::uint8_t> Pattern(std::size_t count, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

// Builds the string from Memory() and Size(), so embedded NUL bytes are kept.
std::string Contents(TMemoryStream& stream) {
    return {reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size())};
}

// Returns the EStreamError message, or a fixed marker when nothing is thrown. Other exception
// types propagate and fail the test.
template <typename F>
std::string MessageOf(F&& action) {
    try {
        action();
    } catch (const EStreamError& e) {
        return e.what();
    }
    return "(no EStreamError)";
}

/// A stream over fixed bytes that hands out at most `chunk` bytes per call and takes at most
/// `writeLimit` bytes in all: the short reads and writes that ReadBuffer and WriteBuffer must
/// cope with.
class TTrickleStream final : public TStream {
public:
    TTrickleStream(std::vector<std::uint8_t> data, std::size_t chunk, std::size_t writeLimit = 0)
        : m_data(std::move(data)), m_chunk(chunk), m_writeLimit(writeLimit) {}

    std::size_t Read(void* buffer, std::size_t count) override {
        // The third bound stops at the end of the data, so a read there returns 0.
        const std::size_t n = std::min({count, m_chunk, m_data.size() - m_position});
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        return n;
    }
    std::size_t Write(const void*, std::size_t count) override {
        // writeLimit defaults to 0, so such a stream accepts no writes. Bytes are only counted,
        // never stored.
        const std::size_t n = std::min(count, m_writeLimit - m_written);
        m_written += n;
        return n;
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        // The TStream base versions of Size and SetPosition work through this override in the
        // tests below.
        const std::int64_t base = origin == TSeekOrigin::soBeginning ? 0
                                  : origin == TSeekOrigin::soCurrent ? static_cast<std::int64_t>(m_position)
                                                                     : static_cast<std::int64_t>(m_data.size());
        m_position = static_cast<std::size_t>(base + offset);
        return base + offset;
    }

private:
    std::vector<std::uint8_t> m_data;
    std::size_t m_chunk;
    std::size_t m_writeLimit;
    std::size_t m_position = 0;
    std::size_t m_written = 0;
};

/// Grows in 8192-byte steps (as the database's memory stream does) and checks every block it
/// gives back while the block is still allocated.
class TWatchedStream final : public TMemoryStream {
public:
    std::vector<std::size_t> capacitiesAsked;
    std::vector<bool> releasedWiped;

protected:
    // Rounds up to a multiple of 8192: a request of 1 gives 8192, 8193 gives 16384 and 20000 gives
    // 24576.
    std::size_t NewCapacity(std::size_t requested) const override { return (requested + 8191) / 8192 * 8192; }
    void ReleaseBlock(std::uint8_t* block, std::size_t capacity) override {
        // Checks the block before handing it to the base class, which releases it.
        releasedWiped.push_back(std::all_of(block, block + capacity, [](std::uint8_t b) { return b == 0; }));
        TMemoryStream::ReleaseBlock(block, capacity);
    }
};

TEST(MemoryStream, ReadWriteSeek) {
    TMemoryStream stream;
    stream.WriteBuffer("hello world", 11);
    EXPECT_EQ(stream.Position(), 11);
    EXPECT_EQ(stream.Size(), 11);
    EXPECT_EQ(stream.Seek(-5, TSeekOrigin::soEnd), 6);
    char word[6] = {};
    EXPECT_EQ(stream.Read(word, 10), 5u);  // a read past the end delivers what is there
    EXPECT_STREQ(word, "world");
    EXPECT_EQ(stream.Read(word, 1), 0u);
    stream.SetPosition(0);
    stream.WriteBuffer("J", 1);
    EXPECT_EQ(Contents(stream), "Jello world");
    EXPECT_EQ(stream.Seek(2, TSeekOrigin::soCurrent), 3);

    // A write beyond the end zero-fills the gap.
    stream.Seek(3, TSeekOrigin::soEnd);
    stream.WriteBuffer("!", 1);
    // Size 11 plus a seek 3 past the end puts the write at offset 14. Offsets 11 to 13 become
    // zeros and the size becomes 15.
    EXPECT_EQ(Contents(stream), std::string("Jello world\0\0\0!", 15));

    // 15 - 16 would be position -1.
    EXPECT_EQ(MessageOf([&] { stream.Seek(-16, TSeekOrigin::soEnd); }), "Invalid stream position");
    EXPECT_EQ(stream.Position(), 15);  // a refused seek moves nothing
}

// Growing keeps the position; shrinking clamps it to the new size. A negative size raises.
TEST(MemoryStream, SetSizeGrowsWithZerosAndShrinkClampsPosition) {
    TMemoryStream stream;
    stream.WriteBuffer("abcdef", 6);
    stream.SetSize(9);
    EXPECT_EQ(Contents(stream), std::string("abcdef\0\0\0", 9));
    EXPECT_EQ(stream.Position(), 6);
    stream.SetSize(2);
    EXPECT_EQ(stream.Position(), 2);
    EXPECT_EQ(Contents(stream), "ab");
    // The cut-off bytes are wiped at once, not only when the block goes.
    EXPECT_TRUE(std::all_of(stream.Memory() + 2, stream.Memory() + 6, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(MessageOf([&] { stream.SetSize(-1); }), "Invalid stream size");
}

// Capacity changes only when the size crosses a multiple of 8192. 1 and 8192 bytes fit the first
// block, the 8193rd byte needs 16384, and 20000 bytes need 24576.
TEST(MemoryStream, GrowsByTheSubclassRuleAndKeepsItsData) {
    TWatchedStream stream;
    const auto data = Pattern(20000);
    stream.WriteBuffer(data.data(), 1);
    EXPECT_EQ(stream.Capacity(), 8192u);
    stream.WriteBuffer(data.data() + 1, 8191);
    EXPECT_EQ(stream.Capacity(), 8192u);
    stream.WriteBuffer(data.data() + 8192, 1);
    EXPECT_EQ(stream.Capacity(), 16384u);
    stream.WriteBuffer(data.data() + 8193, data.size() - 8193);
    EXPECT_EQ(stream.Capacity(), 24576u);
    ASSERT_EQ(stream.Size(), 20000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.Memory()));
}

// With the base growth rule, 100000 one-byte writes must cause fewer than 30 capacity changes,
// which growth by a small fixed step could not meet.
TEST(MemoryStream, DefaultGrowthIsGeometric) {
    TMemoryStream stream;
    const auto data = Pattern(1);
    std::size_t reallocations = 0;
    std::size_t capacity = 0;
    for (int i = 0; i < 100000; ++i) {
        stream.WriteBuffer(data.data(), 1);
        if (stream.Capacity() != capacity) {
            ++reallocations;
            capacity = stream.Capacity();
        }
    }
    EXPECT_GE(stream.Capacity(), 100000u);
    EXPECT_LT(reallocations, 30u);
}

// The 22000-byte write takes the size from 8000 to 30000 with a single release, so the block goes
// from 8192 to 32768 in one step.
TEST(MemoryStream, EveryReleasedBlockIsWiped) {
    TWatchedStream stream;
    const auto data = Pattern(30000, 0x5A);
    stream.WriteBuffer(data.data(), 8000);
    stream.WriteBuffer(data.data() + 8000, 22000);  // moves the data to a larger block
    ASSERT_EQ(stream.releasedWiped.size(), 1u);
    EXPECT_TRUE(stream.releasedWiped[0]);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stream.Memory()));

    // Clear releases the block and resets memory, size and position.
    stream.Clear();
    ASSERT_EQ(stream.releasedWiped.size(), 2u);
    EXPECT_TRUE(stream.releasedWiped[1]);
    EXPECT_EQ(stream.Memory(), nullptr);
    EXPECT_EQ(stream.Size(), 0);
    EXPECT_EQ(stream.Position(), 0);
}

// The seek itself succeeds without allocating. The write's end lies beyond the int64 range, so it
// raises out-of-memory and leaves the size at 0.
TEST(MemoryStream, AnUnaddressableSizeIsOutOfMemory) {
    TMemoryStream stream;
    stream.Seek(std::numeric_limits<std::int64_t>::max() - 1, TSeekOrigin::soBeginning);
    EXPECT_EQ(MessageOf([&] { stream.WriteBuffer("0123456789", 10); }), "Out of memory while expanding memory stream");
    EXPECT_EQ(stream.Size(), 0);
}

// ReadBuffer loops over 3-byte reads until all 10 bytes arrive. From position 4 only 6 bytes
// remain, so asking for 7 raises.
TEST(Stream, ReadBufferGathersShortReadsAndRaisesAtTheEnd) {
    const auto data = Pattern(10);
    TTrickleStream stream(data, 3);
    std::uint8_t out[10] = {};
    stream.ReadBuffer(out, 10);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out));

    stream.SetPosition(4);
    EXPECT_EQ(MessageOf([&] { stream.ReadBuffer(out, 7); }), "Stream read error");
}

// The limit of 5 takes the first 3 bytes, then only 2 more, so the second WriteBuffer raises
// instead of returning a short count.
TEST(Stream, WriteBufferRaisesWhenTheStreamTakesLess) {
    TTrickleStream stream({}, 1, 5);
    stream.WriteBuffer("abc", 3);
    EXPECT_EQ(MessageOf([&] { stream.WriteBuffer("abc", 3); }), "Stream write error");
}

// TTrickleStream overrides neither Size nor SetSize, so the TStream versions run: Size is found by
// seeking and SetSize raises.
TEST(Stream, SizeIsFixedUnlessTheStreamSaysOtherwise) {
    TTrickleStream stream(Pattern(10), 10);
    stream.SetPosition(3);
    EXPECT_EQ(stream.Size(), 10);
    EXPECT_EQ(stream.Position(), 3);  // Size seeks back
    EXPECT_EQ(MessageOf([&] { stream.SetSize(4); }), "Stream size cannot be changed");
}

// A negative count rewinds the source and copies all of it. A positive count copies that many
// bytes from the current position, and 0 copies nothing.
TEST(Stream, CopyFrom) {
    const auto data = Pattern(200000);  // more than three copy buffers
    TTrickleStream source(data, 5000);

    TMemoryStream all;
    source.SetPosition(123);
    EXPECT_EQ(all.CopyFrom(source, -1), 200000);  // negative: everything from the start
    EXPECT_TRUE(std::equal(data.begin(), data.end(), all.Memory()));

    TMemoryStream part;
    source.SetPosition(70000);
    EXPECT_EQ(part.CopyFrom(source, 66000), 66000);  // from the current position
    EXPECT_EQ(source.Position(), 136000);
    EXPECT_TRUE(std::equal(data.begin() + 70000, data.begin() + 136000, part.Memory()));

    EXPECT_EQ(part.CopyFrom(source, 0), 0);
    EXPECT_EQ(part.Size(), 66000);

    source.SetPosition(199990);
    // Only 10 bytes remain after 199990, one short of 11, so the copy raises.
    EXPECT_EQ(MessageOf([&] { part.CopyFrom(source, 11); }), "Stream read error");
}

// Each test gets a fresh folder under the gtest temporary directory, removed with its contents in
// TearDown.
class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "qv-stream-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern holds the created path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

// Besides the round trip, checks that a created file has mode 0600 and that its descriptor has
// close-on-exec set.
TEST_F(FileStreamTest, CreateWriteSeekReadSize) {
    const std::string path = PathOf("data.bin");
    const auto data = Pattern(100000);
    {
        TFileStream file(path, TFileMode::fmCreate);
        file.WriteBuffer(data.data(), data.size());
        EXPECT_EQ(file.Size(), 100000);
        EXPECT_EQ(file.Seek(-10, TSeekOrigin::soEnd), 99990);
        std::uint8_t tail[10];
        file.ReadBuffer(tail, 10);
        EXPECT_TRUE(std::equal(tail, tail + 10, data.end() - 10));
        // At the end of the file Read returns 0 rather than raising.
        EXPECT_EQ(file.Read(tail, 10), 0u);
        file.Flush();
        EXPECT_EQ(file.FileName(), path);
        EXPECT_NE(fcntl(file.Handle(), F_GETFD) & FD_CLOEXEC, 0);
    }
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // What was written is what another reader sees.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep the declaration from being parsed as a function.
    const std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, data);

    TFileStream reader(path, TFileMode::fmOpenRead);
    reader.SetPosition(50000);
    std::uint8_t middle[4];
    reader.ReadBuffer(middle, 4);
    EXPECT_TRUE(std::equal(middle, middle + 4, data.begin() + 50000));
}

// fmCreate truncates an existing file, while fmOpenReadWrite keeps its bytes. Shrinking to 4 pulls
// the position from 8 back to 4, so "ab" lands at offsets 4 and 5, giving "0123ab".
TEST_F(FileStreamTest, CreateTruncatesAndReadWriteKeeps) {
    const std::string path = PathOf("f");
    {
        TFileStream file(path, TFileMode::fmCreate);
        file.WriteBuffer("0123456789", 10);
    }
    {
        TFileStream file(path, TFileMode::fmOpenReadWrite);
        EXPECT_EQ(file.Size(), 10);
        file.SetPosition(8);
        file.SetSize(4);
        EXPECT_EQ(file.Position(), 4);
        file.WriteBuffer("ab", 2);
    }
    {
        TFileStream file(path, TFileMode::fmOpenRead);
        char text[7] = {};
        file.ReadBuffer(text, 6);
        EXPECT_STREQ(text, "0123ab");
    }
    TFileStream file(path, TFileMode::fmCreate);
    EXPECT_EQ(file.Size(), 0);
}

// Messages give the action, the quoted path and the system error text. Writing to a read-only
// descriptor fails with EBADF, and a negative absolute seek fails with EINVAL.
TEST_F(FileStreamTest, FailuresNameTheFileAndTheReason) {
    const std::string missing = PathOf("missing.dat");
    EXPECT_EQ(MessageOf([&] { TFileStream(missing, TFileMode::fmOpenRead); }),
              "Cannot open file \"" + missing + "\". No such file or directory");
    EXPECT_EQ(MessageOf([&] { TFileStream(missing, TFileMode::fmOpenReadWrite); }),
              "Cannot open file \"" + missing + "\". No such file or directory");
    const std::string noFolder = PathOf("no/such.dat");
    EXPECT_EQ(MessageOf([&] { TFileStream(noFolder, TFileMode::fmCreate); }),
              "Cannot create file \"" + noFolder + "\". No such file or directory");

    const std::string path = PathOf("ro");
    // The temporary stream is destroyed at the end of the statement, closing the file before the
    // reader opens it.
    TFileStream(path, TFileMode::fmCreate).WriteBuffer("x", 1);
    TFileStream reader(path, TFileMode::fmOpenRead);
    EXPECT_EQ(MessageOf([&] { reader.WriteBuffer("y", 1); }),
              "Cannot write file \"" + path + "\". Bad file descriptor");
    EXPECT_EQ(MessageOf([&] { reader.Seek(-1, TSeekOrigin::soBeginning); }),
              "Cannot seek in file \"" + path + "\". Invalid argument");
}

TEST_F(FileStreamTest, ReadErrorIsNotTheEndOfTheFile) {
    // A directory opens for reading, but read(2) fails with EISDIR.
    TFileStream folder(m_dir.string(), TFileMode::fmOpenRead);
    char byte;
    // A failing read raises, unlike end of file, which returns 0 as in CreateWriteSeekReadSize.
    EXPECT_EQ(MessageOf([&] { folder.Read(&byte, 1); }), "Cannot read file \"" + m_dir.string() + "\". Is a directory");
}

// A stream built from a descriptor takes ownership of it. After the scope, fcntl on the number
// fails, showing it was closed, and the written bytes remain in the file.
TEST_F(FileStreamTest, AdoptedDescriptorIsClosedWithTheStream) {
    const std::string path = PathOf("adopted");
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        TFileStream file(fd, path);
        file.WriteBuffer("abc", 3);
        EXPECT_EQ(file.Handle(), fd);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
}

}  // namespace
}  // namespace qv
