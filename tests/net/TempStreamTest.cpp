#include "net/TempStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = static_cast<std::size_t>(TTempStream::kMemoryLimit);

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(size);
    // Never zero, so that a wiped byte cannot pass for a kept one.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 255 + 1);
    return bytes;
}

std::vector<std::uint8_t> ReadFd(int fd) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        at += n;
    }
    return bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> ReadAll(TTempStream& stream) {
    stream.SetPosition(0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stream.Size()));
    stream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every stream of a test writes its files into a private folder.
class TempStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "qvtempstreamXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        TTempStream::SetTempFolder(m_folder);
    }
    void TearDown() override {
        TTempStream::SetTempFolder("");
        fs::remove_all(m_folder);
    }

    std::string Path(const std::string& name) const { return m_folder + "/" + name; }

    std::string m_folder;
};

// The move happens at the operation after the one that passed the limit, whichever it is.
TEST_F(TempStreamTest, MovesToFileAtTheFirstOperationPastTheLimit) {
    const auto data = Pattern(kLimit + 1);
    const std::vector<std::pair<const char*, std::function<void(TTempStream&)>>> operations = {
        {"Read", [](TTempStream& s) {
             std::uint8_t b;
             EXPECT_EQ(s.Read(&b, 1), 0u);
         }},
        {"Write", [](TTempStream& s) { EXPECT_EQ(s.Write("x", 1), 1u); }},
        {"Seek", [](TTempStream& s) { EXPECT_EQ(s.Seek(0, TSeekOrigin::soCurrent), TTempStream::kMemoryLimit + 1); }},
        {"SetSize", [](TTempStream& s) { s.SetSize(TTempStream::kMemoryLimit + 1); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        TTempStream stream;
        stream.WriteBuffer(data.data(), kLimit);
        EXPECT_EQ(stream.Size(), TTempStream::kMemoryLimit);
        EXPECT_EQ(ReadAll(stream), std::vector<std::uint8_t>(data.begin(), data.begin() + kLimit));
        EXPECT_EQ(stream.FileName(), "");

        stream.Seek(0, TSeekOrigin::soEnd);
        stream.WriteBuffer(&data[kLimit], 1);
        EXPECT_EQ(stream.FileName(), "");
        EXPECT_TRUE(Listing(m_folder).empty());

        operation(stream);
        EXPECT_EQ(stream.FileName(), Path("HTS00000.tmp"));
        EXPECT_EQ(Listing(m_folder), std::vector<std::string>{"HTS00000.tmp"});
        const std::string onDisk = ReadFile(stream.FileName());
        ASSERT_GE(onDisk.size(), data.size());
        EXPECT_EQ(0, std::memcmp(onDisk.data(), data.data(), data.size()));
        stream.Clear();
        EXPECT_TRUE(Listing(m_folder).empty());
    }
}

TEST_F(TempStreamTest, ReadsBackTheSameBytesAfterTheMove) {
    const auto data = Pattern(3 * kLimit + 12345);
    TTempStream stream;
    // Odd pieces, so that the move falls inside a write's neighbourhood rather than on a boundary.
    for (std::size_t at = 0; at < data.size(); at += 10007)
        stream.WriteBuffer(&data[at], std::min<std::size_t>(10007, data.size() - at));
    EXPECT_NE(stream.FileName(), "");
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(ReadAll(stream), data);

    stream.SetPosition(kLimit - 3);
    std::uint8_t piece[7];
    stream.ReadBuffer(piece, sizeof piece);
    EXPECT_TRUE(std::equal(piece, piece + sizeof piece, data.begin() + kLimit - 3));
}

// A body grown in memory by SetSize moves with the caller's position, not at the file's end.
TEST_F(TempStreamTest, MoveKeepsTheCallersPosition) {
    const auto data = Pattern(1000);
    TTempStream stream;
    stream.WriteBuffer(data.data(), data.size());
    stream.SetPosition(10);
    stream.SetSize(2 * TTempStream::kMemoryLimit);
    EXPECT_EQ(stream.FileName(), "");

    std::uint8_t piece[100];
    stream.ReadBuffer(piece, sizeof piece);
    EXPECT_NE(stream.FileName(), "");
    EXPECT_TRUE(std::equal(piece, piece + sizeof piece, data.begin() + 10));
    EXPECT_EQ(stream.Position(), 110);
    EXPECT_EQ(stream.Size(), 2 * TTempStream::kMemoryLimit);
}

// inotify sees every name made or removed in the folder, however briefly it lived.
TEST_F(TempStreamTest, ClearInMemoryTouchesNoFile) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, m_folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    {
        const auto data = Pattern(kLimit);
        TTempStream stream;
        stream.WriteBuffer(data.data(), data.size());
        EXPECT_EQ(ReadAll(stream), data);
        stream.Clear();
        stream.Clear();
        stream.WriteBuffer(data.data(), 10);
        EXPECT_EQ(stream.Size(), 10);
    }
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(watch);
}

TEST_F(TempStreamTest, ClearZerosTheFileBeforeDeletingIt) {
    const auto data = Pattern(2 * kLimit + 5);
    TTempStream stream;
    stream.WriteBuffer(data.data(), data.size());
    stream.Position();
    const std::string name = stream.FileName();
    ASSERT_NE(name, "");
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ReadFd(fd), data);

    stream.Clear();
    EXPECT_EQ(stream.FileName(), "");
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(ReadFd(fd), std::vector<std::uint8_t>(data.size(), 0));

    stream.Clear();  // nothing left to do
    EXPECT_TRUE(Listing(m_folder).empty());
    EXPECT_EQ(stream.Size(), 0);
    stream.WriteBuffer("new", 3);
    EXPECT_EQ(stream.FileName(), "");
    EXPECT_EQ(ReadAll(stream), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    ::close(fd);
}

// What the file held when the wipe was synced, and whether its name was still there.
struct TSyncSeen {
    int calls = 0;
    bool named = false;
    std::vector<std::uint8_t> bytes;
};
TSyncSeen g_syncSeen;
std::string g_syncName;

// The zeros reach the disk before the name goes: the sync runs on the zero-filled file while its
// name still exists.
TEST_F(TempStreamTest, WipeIsSyncedBeforeTheFileIsDeleted) {
    const auto data = Pattern(kLimit + 10);
    TTempStream stream;
    stream.WriteBuffer(data.data(), data.size());
    stream.Position();
    g_syncName = stream.FileName();
    g_syncSeen = {};
    const auto previous = TTempStream::SetSyncFunction([](int fd) {
        ++g_syncSeen.calls;
        g_syncSeen.named = fs::exists(g_syncName);
        g_syncSeen.bytes = ReadFd(fd);
        return 0;
    });
    stream.Clear();
    TTempStream::SetSyncFunction(previous);
    EXPECT_EQ(g_syncSeen.calls, 1);
    EXPECT_TRUE(g_syncSeen.named);
    EXPECT_EQ(g_syncSeen.bytes, std::vector<std::uint8_t>(data.size(), 0));
    EXPECT_FALSE(fs::exists(g_syncName));

    // A sync that fails is a failed wipe: reported, and the file is gone all the same.
    stream.WriteBuffer(data.data(), data.size());
    stream.Position();
    g_syncName = stream.FileName();
    const auto failing = TTempStream::SetSyncFunction([](int) {
        errno = EIO;
        return -1;
    });
    EXPECT_THROW(stream.Clear(), EStreamError);
    TTempStream::SetSyncFunction(failing);
    EXPECT_FALSE(fs::exists(g_syncName));
}

// A body file left by a process that was killed goes at the next process's first use of a body
// stream, wiped; a file of a process that still runs stays, and so does anything that only looks
// like ours.
TEST_F(TempStreamTest, FilesOfAKilledProcessAreRemovedAtTheFirstUse) {
    const auto data = Pattern(kLimit + 10);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* stream = new TTempStream;  // never cleared: the process dies holding it
        stream->WriteBuffer(data.data(), data.size());
        stream->Position();
        const char done = stream->FileName().empty() ? 'n' : 'y';
        if (::write(ready[1], &done, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(done, 'y');
    const std::string left = Path("HTS00000.tmp");
    ASSERT_TRUE(fs::exists(left));

    // Things that are not ours to delete.
    { std::ofstream(Path("victim")) << "keep"; }
    ASSERT_EQ(::symlink(Path("victim").c_str(), Path("HTS00001.tmp").c_str()), 0);
    { std::ofstream(Path("HTS00002.tmp")) << "linked"; }
    ASSERT_EQ(::link(Path("HTS00002.tmp").c_str(), Path("linked").c_str()), 0);
    const std::vector<std::string> lookAlikes = {"HTS0003.tmp", "HTS00004.tmpx", "xHTS00005.tmp", "HTS0000a.tmp"};
    for (const std::string& name : lookAlikes) std::ofstream(Path(name)) << "other";

    // While the process runs, its lock keeps the file.
    TTempStream::RemoveStaleFiles();
    EXPECT_TRUE(fs::exists(left));

    const int watch = ::open(left.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(fs::exists(left));

    TTempStream stream;
    stream.WriteBuffer("x", 1);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(ReadFd(watch), std::vector<std::uint8_t>(data.size(), 0));
    ::close(watch);
    EXPECT_EQ(ReadFile(Path("victim")), "keep");
    EXPECT_TRUE(fs::is_symlink(Path("HTS00001.tmp")));
    EXPECT_EQ(ReadFile(Path("HTS00002.tmp")), "linked");
    for (const std::string& name : lookAlikes) EXPECT_EQ(ReadFile(Path(name)), "other") << name;
}

TEST_F(TempStreamTest, DestructionClears) {
    const auto data = Pattern(kLimit + 100);
    std::string name;
    int fd = -1;
    {
        TTempStream stream;
        stream.WriteBuffer(data.data(), data.size());
        stream.Position();
        name = stream.FileName();
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    EXPECT_FALSE(fs::exists(name));
    EXPECT_EQ(ReadFd(fd), std::vector<std::uint8_t>(data.size(), 0));
    ::close(fd);
}

TEST_F(TempStreamTest, FileIsPrivateWhateverTheUmask) {
    const mode_t saved = ::umask(0);
    TTempStream stream;
    stream.SetSize(TTempStream::kMemoryLimit + 1);
    stream.Position();
    struct stat info {};
    ASSERT_EQ(::lstat(stream.FileName().c_str(), &info), 0);
    ::umask(saved);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
}

// Names somebody else made in a shared folder are skipped, never opened: a link to a file, a link
// to a name that does not exist yet, and a file in use (locked, as a running process holds its
// own).
TEST_F(TempStreamTest, PlantedNamesAreSkippedAndLinksNeverFollowed) {
    {
        std::ofstream(Path("victim")) << "keep";
        std::ofstream(Path("HTS00002.tmp")) << "theirs";
    }
    const int theirs = ::open(Path("HTS00002.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::symlink(Path("victim").c_str(), Path("HTS00000.tmp").c_str()), 0);
    ASSERT_EQ(::symlink(Path("made-through-link").c_str(), Path("HTS00001.tmp").c_str()), 0);

    const auto data = Pattern(kLimit + 1000);
    TTempStream stream;
    stream.WriteBuffer(data.data(), data.size());
    EXPECT_EQ(ReadAll(stream), data);
    EXPECT_EQ(stream.FileName(), Path("HTS00003.tmp"));
    stream.Clear();

    EXPECT_EQ(ReadFile(Path("victim")), "keep");
    EXPECT_EQ(ReadFile(Path("HTS00002.tmp")), "theirs");
    EXPECT_FALSE(fs::exists(Path("made-through-link")));
    EXPECT_TRUE(fs::is_symlink(Path("HTS00000.tmp")));
    EXPECT_TRUE(fs::is_symlink(Path("HTS00001.tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("HTS00003.tmp"))));
    ::close(theirs);
}

// The wipe goes through the descriptor the stream created, so a link put in place of its name
// after the move is not written through.
TEST_F(TempStreamTest, ClearNeverWritesThroughALinkPlantedLater) {
    { std::ofstream(Path("victim")) << "keep"; }
    const auto data = Pattern(kLimit + 1000);
    TTempStream stream;
    stream.WriteBuffer(data.data(), data.size());
    stream.Position();
    const std::string name = stream.FileName();
    ASSERT_EQ(::rename(name.c_str(), Path("moved").c_str()), 0);
    ASSERT_EQ(::symlink(Path("victim").c_str(), name.c_str()), 0);

    stream.Clear();
    EXPECT_EQ(ReadFile(Path("victim")), "keep");
    EXPECT_EQ(ReadFile(Path("moved")), std::string(data.size(), '\0'));
}

TEST_F(TempStreamTest, FileThatCannotBeCreatedLeavesTheBodyInMemory) {
    { std::ofstream(Path("plain")) << "x"; }
    const std::vector<std::string> folders = {Path("missing"), Path("plain")};
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        TTempStream::SetTempFolder(folder);
        const auto data = Pattern(kLimit + 1);
        TTempStream stream;
        stream.WriteBuffer(data.data(), data.size());
        EXPECT_THROW(stream.Seek(0, TSeekOrigin::soBeginning), EStreamError);
        EXPECT_EQ(stream.FileName(), "");
        EXPECT_THROW(stream.Position(), EStreamError);

        TTempStream::SetTempFolder(m_folder);
        EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(ReadAll(stream), data);
        EXPECT_NE(stream.FileName(), "");
    }
}

TEST_F(TempStreamTest, EveryNameTakenRaisesInsteadOfLooping) {
    // Hard links cost no inode each; one file takes at most 65000 of them on ext4.
    const std::string taken[2] = {Path("taken0"), Path("taken1")};
    for (const std::string& file : taken) std::ofstream(file) << "x";
    char name[32];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(name, sizeof name, "HTS%05d.tmp", i);
        ASSERT_EQ(::link(taken[i % 2].c_str(), Path(name).c_str()), 0);
    }
    const auto data = Pattern(kLimit + 1);
    TTempStream stream;
    stream.WriteBuffer(data.data(), data.size());
    try {
        stream.Position();
        FAIL() << "no error";
    } catch (const EStreamError& e) {
        EXPECT_NE(std::string(e.what()).find(m_folder), std::string::npos) << e.what();
    }
    EXPECT_EQ(stream.FileName(), "");

    // The next operation tries again and takes the name that came free.
    ASSERT_EQ(::unlink(Path("HTS54321.tmp").c_str()), 0);
    EXPECT_EQ(ReadAll(stream), data);
    EXPECT_EQ(stream.FileName(), Path("HTS54321.tmp"));
    EXPECT_EQ(ReadFile(taken[0]), "x");
    EXPECT_EQ(ReadFile(taken[1]), "x");
}

// The stream against a plain byte vector: every result, every byte, and whether the body is on
// file, through a few thousand random operations that cross the limit both ways.
TEST_F(TempStreamTest, BehavesAsAByteVectorAcrossTheLimit) {
    std::mt19937 rng(20240611);
    const auto source = Pattern(4 * kLimit, 99);
    std::vector<std::uint8_t> model;
    std::size_t position = 0;
    bool onFile = false;
    int moves = 0;
    const auto prepare = [&] {
        if (!onFile && model.size() > kLimit) {
            onFile = true;
            ++moves;
        }
    };
    const auto pick = [&](std::size_t below) { return static_cast<std::size_t>(rng() % below); };

    TTempStream stream;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const unsigned kind = rng() % 100;
        if (kind < 35) {  // write
            const std::size_t count = pick(40000);
            const std::size_t from = pick(source.size() - count);
            prepare();
            ASSERT_EQ(stream.Write(&source[from], count), count);
            if (count > 0) {
                if (position + count > model.size()) model.resize(position + count, 0);
                std::copy_n(&source[from], count, model.begin() + static_cast<std::ptrdiff_t>(position));
                position += count;
            }
        } else if (kind < 60) {  // read
            const std::size_t count = pick(50000);
            std::vector<std::uint8_t> got(count);
            prepare();
            const std::size_t n = stream.Read(got.data(), count);
            const std::size_t expected = position >= model.size() ? 0 : std::min(count, model.size() - position);
            ASSERT_EQ(n, expected);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n),
                                   model.begin() + static_cast<std::ptrdiff_t>(position)));
            position += n;
        } else if (kind < 85) {  // seek, now and then past the end
            const auto size = static_cast<std::int64_t>(model.size());
            const auto target = static_cast<std::int64_t>(pick(model.size() + 2000));
            const unsigned origin = rng() % 3;
            prepare();
            std::int64_t result = 0;
            if (origin == 0)
                result = stream.Seek(target, TSeekOrigin::soBeginning);
            else if (origin == 1)
                result = stream.Seek(target - static_cast<std::int64_t>(position), TSeekOrigin::soCurrent);
            else
                result = stream.Seek(target - size, TSeekOrigin::soEnd);
            ASSERT_EQ(result, target);
            position = static_cast<std::size_t>(target);
        } else if (kind < 97) {  // resize around the limit
            const std::size_t size = kLimit - 20000 + pick(40000) + (rng() % 4 == 0 ? pick(2 * kLimit) : 0);
            prepare();
            stream.SetSize(static_cast<std::int64_t>(size));
            model.resize(size, 0);
            position = std::min(position, size);
        } else {
            stream.Clear();
            model.clear();
            position = 0;
            onFile = false;
        }
        ASSERT_EQ(stream.FileName().empty(), !onFile);
        if (step % 200 == 0) {
            prepare();
            ASSERT_EQ(ReadAll(stream), model);
            stream.SetPosition(static_cast<std::int64_t>(position));
            ASSERT_EQ(stream.FileName().empty(), !onFile);
        }
    }
    stream.Clear();
    EXPECT_TRUE(Listing(m_folder).empty());
    EXPECT_GE(moves, 20);  // the walk did cross the limit, again and again
}

}  // namespace
}  // namespace qv
