// The bytes a save writes, for a database with a large change log and attachments: the same
// whichever way the container reaches the file, and a save that runs out of room on the way
// leaves the old file as it was.

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/Stream.h"
#include "database/ContainerThreads.h"
#include "database/PwdBase.h"
#include "database/PwdStreams.h"
#include "tests/support/TempFolder.h"
#include "tests/support/VectorFile.h"

namespace qv {
namespace {

// A database of 1,200 records in 300 folders, grown through the edit cycle and 500 of them edited
// again (a change log of some 7,000 entries, a main part of several cipher blocks), with three
// attachments (random bytes of 70 KB, a text, an empty file), behind the default cascade of
// eight ciphers.
constexpr char kFixture[] = "grown-save.dat";
constexpr char kFixturePassword[] = "fixture";
// SHA-256 of the fixture saved with the padding below, as the writer that assembled the whole
// main part in memory wrote it: on one thread (zlib's serial deflater) and on eight (the chunked
// deflate, a valid zlib stream of other bytes).
struct SavedDigest {
    int threads;
    const char* sha256;
};
constexpr SavedDigest kSavedDigests[] = {{1, "f5d0f967430d08e8cac1b620e361b1d7899e13e4c7e288ffa2d0458857ce6f73"},
                                         {8, "fcb1927313c8ce8fee434b2599af9261d4b4816efffcefd4a374a34cd62d7689"}};

std::string ReadFileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return test::ToHex(digest, size);
}

/// Padding that repeats: byte n of the run is n mod 251.
void RepeatablePadding() {
    SetPaddingSourceForTests([n = 0u]() mutable { return static_cast<std::uint8_t>(n++ % 251); });
}

std::string StreamBytes(TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

class SaveFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterStandardCiphers();
        m_copy = m_folder.File("base.dat");
    }
    void TearDown() override {
        SetPaddingSourceForTests(nullptr);
        SetContainerThreads(0);
    }

    /// A fresh copy of the fixture, opened with its password.
    std::unique_ptr<TPwdBase> Open() {
        std::filesystem::copy_file(test::DataPath(kFixture), m_copy, std::filesystem::copy_options::overwrite_existing);
        return OpenCopy();
    }
    /// The copy as it is, opened with the password.
    std::unique_ptr<TPwdBase> OpenCopy() {
        auto base = std::make_unique<TPwdBase>();
        base->SetFileName(m_copy);
        base->OpenWithPassword(kFixturePassword);
        return base;
    }

    test::TempFolder m_folder;
    std::string m_copy;
};

// The container writes its main part straight into a file, and assembles it in memory for any
// other stream; on one thread or on all of them. Every way gives the bytes of old.
TEST_F(SaveFormatTest, ASaveWritesTheBytesItAlwaysWrote) {
    for (const auto& [threads, digest] : kSavedDigests) {
        SCOPED_TRACE(threads);
        SetContainerThreads(threads);
        {
            auto base = Open();
            RepeatablePadding();
            base->SaveToFile();
            EXPECT_EQ(Sha256(ReadFileBytes(m_copy)), digest) << "to a file";
        }
        {
            auto base = Open();
            TMemoryStream memory;
            RepeatablePadding();
            base->SaveToStream(memory);
            EXPECT_EQ(Sha256(StreamBytes(memory)), digest) << "to memory";
        }
    }
}

/// Holds the process's file size limit at bytes while it lives; writes past it fail (EFBIG)
/// instead of stopping the process.
class FileSizeLimit final {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldSignal = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_oldSignal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldSignal)(int) = SIG_DFL;
};

// The new file grows past the limit in the middle of the main part, at the last byte of the
// container and at the last byte of the attachment archive: each time the save fails, the old
// file keeps every byte, nothing is left beside it, and the next save goes through.
TEST_F(SaveFormatTest, ASaveThatRunsOutOfRoomLeavesTheOldFileWhole) {
    const std::string old = ReadFileBytes(test::DataPath(kFixture));
    // Where the new file's container and the whole file end.
    std::uint64_t containerEnd = 0;
    std::uint64_t fileEnd = 0;
    {
        auto other = Open();
        other->SetDescription("new");
        TMemoryStream container;
        other->WriteToStream(container);
        containerEnd = static_cast<std::uint64_t>(container.Size());
        TMemoryStream whole;
        other->SaveToStream(whole);
        fileEnd = static_cast<std::uint64_t>(whole.Size());
    }
    ASSERT_LT(containerEnd, fileEnd);

    for (const std::uint64_t limit : {containerEnd / 2, containerEnd - 1, fileEnd - 1}) {
        SCOPED_TRACE(limit);
        auto base = Open();
        base->SetDescription("new");
        base->SetModified(true);
        {
            const FileSizeLimit room(limit);
            EXPECT_THROW(base->Save(), EStreamError);
        }
        EXPECT_TRUE(base->Modified());
        EXPECT_TRUE(m_folder.Names("VQTF").empty());
        EXPECT_TRUE(ReadFileBytes(m_copy) == old);

        base->Save();
        base->Close();
        auto reader = OpenCopy();
        EXPECT_EQ(reader->Description(), "new");
    }
}

}  // namespace
}  // namespace qv
