// The cipher cascade on several threads: what the pipelined path writes the single-threaded
// path reads and the other way round, at the framing's block edges and through whole
// containers; failures reach the caller as the single-threaded path raises them and leave no
// thread behind; the read-ahead stays inside the container.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "crypto/CryptoSha256.h"
#include "database/CipherPipeline.h"
#include "database/ContainerThreads.h"
#include "database/CryptStream.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdStreams.h"
#include "tests/support/AttachSupport.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::ErrorText;

// Tests force the thread count with ForcedThreads and watch the raw bytes through WatchedStream,
// which records how far reads reached, whether a write came while pipeline threads were alive, and
// can refuse writes past a position. WriteContainer and ReadContainer make one full TCryptStream
// round trip. FrameWrite and FrameRead work one level lower: they build the cipher chain and
// TCipherBufferStream by hand, so exact block edges can be hit. Each check compares the threaded
// result with the single-threaded one rather than with fixed bytes or messages, and most tests end
// by requiring TCipherPipeline::LiveThreads to be zero.
const std::string kAllIds("\x05\x07\x18\x13\x09\x1a\x19\x06", 8);
const SecureString kPassword = "pipeline ✓";
// The count used for the pipelined runs; a count of 1 gives the single-threaded path.
constexpr int kThreads = 4;

/// Forces the cipher thread count for one scope.
class ForcedThreads {
public:
    explicit ForcedThreads(int count) { SetContainerThreads(count); }
    // Passes 0 when the scope ends, including during unwinding from an exception, so a forced
    // count never carries into a later test.
    ~ForcedThreads() { SetContainerThreads(0); }
};

// Content from the small alphabet given to test::Compressible, so the container's deflate has real
// work to do; each test passes its own seed.
Bytes TextLike(std::size_t size, std::uint32_t seed) {
    return test::Compressible(size, seed, "pwd\n rec:=");
}

Bytes Contents(TMemoryStream& stream) {
    // Copies the whole buffer from its start, whatever the current position is.
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

/// Remembers how far into it anyone has read, and whether a write came while pipeline threads
/// were running.
class WatchedStream final : public TStream {
public:
    // Rewinds after loading the bytes, so the first read starts at offset 0.
    explicit WatchedStream(const Bytes& bytes = {}) { m_memory.WriteBuffer(bytes.data(), bytes.size()); m_memory.SetPosition(0); }
    std::size_t Read(void* buffer, std::size_t count) override {
        const std::size_t got = m_memory.Read(buffer, count);
        // A high-water mark of the position after each read, not a count of bytes read; seeking
        // back does not lower it.
        Reach = std::max(Reach, m_memory.Position());
        return got;
    }
    std::size_t Write(const void* buffer, std::size_t count) override {
        // Sampled at the moment of each write, so a write made after the pipeline's threads have
        // ended does not set the flag.
        if (TCipherPipeline::LiveThreads() > 0) WroteWhileThreaded = true;
        // Refuses the whole write rather than part of it; for example, with FailAt 300000 and the
        // position at 299000, a 2000-byte write would end at 301000 and takes nothing, while a
        // write ending exactly at 300000 still goes through.
        if (FailAt >= 0 && m_memory.Position() + static_cast<std::int64_t>(count) > FailAt) return 0;
        return m_memory.Write(buffer, count);
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return m_memory.Seek(offset, origin); }
    Bytes All() { return Contents(m_memory); }

    std::int64_t Reach = 0;
    std::int64_t FailAt = -1;  // a write reaching past this position takes nothing
    bool WroteWhileThreaded = false;

private:
    TMemoryStream m_memory;
};

// Declared before the sink and the container, so the forced count lasts until both are destroyed;
// the bytes are copied after Finish.
Bytes WriteContainer(const std::string& ids, const Bytes& content, int threads, bool clearPart) {
    ForcedThreads forced(threads);
    WatchedStream sink;
    TCryptStream container(sink, kPassword, ids, clearPart);
    if (clearPart) container.WriteString("name", true);
    container.WriteData(content.data(), content.size());
    container.Finish();
    return sink.All();
}

/// sourceEnd: -1 unset, 0 the end of file, anything else as it is.
Bytes ReadContainer(const Bytes& file, std::size_t size, int threads, bool clearPart, std::int64_t sourceEnd = -1,
                    const SecureString& password = kPassword) {
    ForcedThreads forced(threads);
    WatchedStream source(file);
    TCryptStream container(source, password, std::string(), clearPart);
    // Turns the 0 shorthand into the full length of the file before passing the end to the
    // container.
    if (sourceEnd >= 0) container.SetSourceEnd(sourceEnd == 0 ? static_cast<std::int64_t>(file.size()) : sourceEnd);
    if (clearPart) {
        // The clear part must read back as the same "name" before any enciphered data can be read.
        EXPECT_EQ(container.ReadString(true), "name");
    }
    Bytes back(size);
    // Reads exactly the expected size and then calls Finish, so a short or damaged container
    // surfaces as an exception from one of these two calls.
    container.ReadData(back.data(), back.size());
    container.Finish();
    return back;
}

// --- both paths read what the other wrote ------------------------------------------------------

struct CipherCase {
    const char* label;
    std::string ids;
};

// Gives gtest the label to print instead of the raw id bytes.
void PrintTo(const CipherCase& c, std::ostream* os) {
    *os << c.label;
}

class PipelineCiphers : public ::testing::TestWithParam<CipherCase> {};

TEST_P(PipelineCiphers, EachPathReadsWhatTheOtherWrote) {
    const std::string& ids = GetParam().ids;
    // The cascade gets 1,500,000 bytes and a single cipher 1,000,000.
    const Bytes content = TextLike(ids.size() > 1 ? 1500000 : 1000000, 7);
    for (const bool clearPart : {true, false}) {
        SCOPED_TRACE(clearPart ? "with a clear part" : "without a clear part");
        const Bytes single = WriteContainer(ids, content, 1, clearPart);
        const Bytes threaded = WriteContainer(ids, content, kThreads, clearPart);
        // Four cross reads: threaded output read single-threaded, single-threaded output read with
        // four threads with no end and with the end set to the file's length, and threaded output
        // read with two threads.
        EXPECT_EQ(ReadContainer(threaded, content.size(), 1, clearPart), content);
        EXPECT_EQ(ReadContainer(single, content.size(), kThreads, clearPart), content);
        EXPECT_EQ(ReadContainer(single, content.size(), kThreads, clearPart, 0), content);
        EXPECT_EQ(ReadContainer(threaded, content.size(), 2, clearPart, 0), content);
    }
    // Every container has finished by this point, so no pipeline thread may remain.
    EXPECT_EQ(TCipherPipeline::LiveThreads(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lists, PipelineCiphers,
                         ::testing::Values(CipherCase{"Cascade", kAllIds}, CipherCase{"TripleDes", "\x18"},
                                           CipherCase{"Aes", "\x09"}, CipherCase{"Rc4", "\x13"},
                                           CipherCase{"Blowfish", "\x05"}),
                         [](const ::testing::TestParamInfo<CipherCase>& p) { return std::string(p.param.label); });

// --- the framing's block edges -------------------------------------------------------------------

/// The framing over a chain of the listed ciphers keyed from kPassword, ready for the pipeline.
struct FramingChain {
    // The loop runs from the last id to the first, so the last cipher wraps the raw stream
    // directly and the first one ends up outermost; each cipher is keyed from the phrase "edges"
    // with SHA-256.
    FramingChain(const std::string& ids, TStream& raw, int threads, std::int64_t readLimit) {
        std::vector<TCipherLayer> layers(ids.size());
        std::unique_ptr<TStream> chain;
        for (std::size_t i = ids.size(); i-- > 0;) {
            const TCrypto_cipherref type = FindCipherById(static_cast<std::uint8_t>(ids[i])).Class;
            // A factory that yields a freshly keyed copy of the same cipher; it is stored in the
            // layer beside the chain's own instance.
            const auto keyed = [type] {
                std::unique_ptr<TCrypto_cipher> cipher = type->Create();
                cipher->LoadKeyFromPhrase("edges", &TCrypto_sha256::Class);
                return cipher;
            };
            std::unique_ptr<TCrypto_cipher> cipher = keyed();
            // The layer keeps a non-owning pointer; ownership moves into the TCipherStream made
            // next, which Framing keeps alive.
            layers[i] = {cipher.get(), keyed};
            chain = chain ? std::make_unique<TCipherStream>(std::move(chain), std::move(cipher))
                          : std::make_unique<TCipherStream>(raw, std::move(cipher));
        }
        Framing = std::make_unique<TCipherBufferStream>(std::move(chain), raw, 8192);
        // A readLimit of -1 gives no bound.
        Framing->EnablePipeline(std::move(layers), threads, readLimit);
    }
    std::unique_ptr<TCipherBufferStream> Framing;
};

Bytes FrameWrite(const Bytes& data, int threads, bool& threaded) {
    WatchedStream raw;
    {
        // The chain lives in its own scope, and the flag and the bytes are read only after it has
        // been destroyed.
        FramingChain chain(kAllIds, raw, threads, -1);
        // Odd pieces, so that blocks fill across writes.
        for (std::size_t at = 0; at < data.size(); at += 10007)
            chain.Framing->WriteBuffer(data.data() + at, std::min<std::size_t>(10007, data.size() - at));
        chain.Framing->Flush();
    }
    threaded = raw.WroteWhileThreaded;
    return raw.All();
}

Bytes FrameRead(const Bytes& file, int threads, std::int64_t readLimit) {
    WatchedStream raw(file);
    FramingChain chain(kAllIds, raw, threads, readLimit);
    Bytes back;
    // 5000 does not divide 8192, so successive reads cross block boundaries.
    std::uint8_t piece[5000];
    while (const std::size_t got = chain.Framing->Read(piece, sizeof piece)) back.insert(back.end(), piece, piece + got);
    return back;
}

TEST(PipelineFraming, EveryBlockEdgeReadsBackThroughTheOtherPath) {
    constexpr std::size_t B = TCipherBufferStream::BlockSize;
    // Up to InlineBlocks blocks the calling thread does the work; past them the pipeline.
    constexpr std::size_t K = TCipherBufferStream::InlineBlocks * B;
    // The sizes sit on both sides of 8192, of B and of K, plus several blocks past K, to cover the
    // change from inline work to the pipeline.
    const std::size_t sizes[] = {0,         1,         8191,          8192,          B - 1,        B,
                                 B + 1,     K,         K + 1,         K + 8191,      K + 8192,     K + B - 1,
                                 K + B,     K + B + 1, K + B + 12345, K + 5 * B + 4097};
    // Every case uses a prefix of one random buffer, so the cases differ only in length.
    const Bytes all = test::RandomBytes(K + 5 * B + 4097, 3);
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
        // What comes back is the data and the padding of its last block.
        const std::size_t padded = size <= 8192 ? 8192 : (size + 15) / 16 * 16;
        bool threaded = false;
        const Bytes single = FrameWrite(data, 1, threaded);
        // With one thread the pipeline must never be running during a write.
        EXPECT_FALSE(threaded);
        const Bytes pipelined = FrameWrite(data, kThreads, threaded);
        // Threads may be running during writes only once the data passes the inline blocks.
        EXPECT_EQ(threaded, size > K);
        ASSERT_EQ(pipelined.size(), single.size());
        // Threaded output is read single-threaded; single-threaded output is read with four
        // threads, both without a limit and limited to its exact length.
        for (const auto& [file, threads, limit] :
             {std::tuple{&pipelined, 1, std::int64_t{-1}}, std::tuple{&single, kThreads, std::int64_t{-1}},
              std::tuple{&single, kThreads, static_cast<std::int64_t>(single.size())}}) {
            const Bytes back = FrameRead(*file, threads, limit);
            ASSERT_EQ(back.size(), padded);
            // Only the data prefix is compared, since the tail is padding.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        }
    }
    EXPECT_EQ(TCipherPipeline::LiveThreads(), 0);
}

// --- the read-ahead stays in the container ------------------------------------------------------

TEST(PipelineReadAhead, ReadsNoFurtherIntoWhatFollowsThanTheSingleThreadedReader) {
    const Bytes content = TextLike(1500000, 11);
    const Bytes container = WriteContainer(kAllIds, content, kThreads, false);
    // Another container's bytes follow, as in the attachment archive.
    Bytes file = container;
    const Bytes after = test::RandomBytes(1 << 20, 5);
    file.insert(file.end(), after.begin(), after.end());
    // Returns the reader's high-water mark over the whole file, including the foreign bytes that
    // follow the container.
    const auto reach = [&](int threads, std::int64_t sourceEnd) {
        ForcedThreads forced(threads);
        WatchedStream source(file);
        TCryptStream reader(source, kPassword, std::string(), false);
        if (sourceEnd >= 0) reader.SetSourceEnd(sourceEnd);
        Bytes back(content.size());
        reader.ReadData(back.data(), back.size());
        EXPECT_EQ(back, content);
        reader.Finish();
        return source.Reach;
    };
    // The single-threaded reader with no end set is the baseline.
    const std::int64_t today = reach(1, -1);
    // Even the baseline may read ahead by less than 65536 bytes.
    EXPECT_LT(today, static_cast<std::int64_t>(container.size()) + 65536);
    // The threaded reader must reach exactly as far, whether or not the container's end is given.
    EXPECT_EQ(reach(kThreads, static_cast<std::int64_t>(container.size())), today);
    EXPECT_EQ(reach(kThreads, -1), today);
}

TEST(PipelineReadAhead, TheDatabaseReaderStopsAtTheArchive) {
    test::TempFolder folder;
    const std::string name = folder.File("archive.dat");
    {
        TPwdBase base;
        base.SetPassword("pw");
        base.SetName("Archive");
        test::AddContent(*test::AddRecord(base, {{"Title", "Docs"}}), "a.txt", "attached");
        base.SaveToFile(name);
    }
    TPwdBase reader;
    reader.SetFileName(name);
    reader.OpenWithPassword("pw");
    TFileStream file(name, TFileMode::fmOpenRead);
    // Seen from position 34, PeekStart must find the same archive start the opened reader found,
    // and must leave the position unchanged.
    file.SetPosition(34);
    EXPECT_EQ(TPwdFilesArchive::PeekStart(file), reader.Archive().ArchiveStart);
    EXPECT_EQ(file.Position(), 34);
    // No trailer, or one that points before the reader: no bound.
    WatchedStream other(test::RandomBytes(1000, 23));
    EXPECT_EQ(TPwdFilesArchive::PeekStart(other), -1);
    const Bytes whole = [&] {
        Bytes bytes(static_cast<std::size_t>(file.Size()));
        file.SetPosition(0);
        file.ReadBuffer(bytes.data(), bytes.size());
        return bytes;
    }();
    WatchedStream late(whole);
    // From just past the archive start, the trailer points before the reader, so no bound is
    // given.
    late.Seek(reader.Archive().ArchiveStart + 1, TSeekOrigin::soBeginning);
    EXPECT_EQ(TPwdFilesArchive::PeekStart(late), -1);
}

// --- failures ----------------------------------------------------------------------------------

TEST(PipelineFailures, AFailingDestinationRaisesTodaysErrorAndLeavesNoThread) {
    const Bytes content = TextLike(1500000, 13);
    // Two points at which the destination stops taking writes.
    for (const std::int64_t failAt : {std::int64_t{300000}, std::int64_t{600000}}) {
        const auto save = [&](int threads) {
            ForcedThreads forced(threads);
            WatchedStream sink;
            sink.FailAt = failAt;
            return ErrorText([&] {
                TCryptStream container(sink, kPassword, kAllIds, false);
                container.WriteData(content.data(), content.size());
                container.Finish();
            });
        };
        // Both paths must raise the same message, and it must be the plain write error.
        EXPECT_EQ(save(kThreads), save(1));
        EXPECT_EQ(save(kThreads), "Stream write error");
        EXPECT_EQ(TCipherPipeline::LiveThreads(), 0);
    }
    // An owner unwinding past a container in mid-write. Bytes that do not compress, so that
    // the deflate's chunks in flight leave enough behind them to start the pipeline.
    {
        ForcedThreads forced(kThreads);
        WatchedStream sink;
        const Bytes noise = test::RandomBytes(1500000, 13);
        EXPECT_EQ(ErrorText([&] {
                      TCryptStream container(sink, kPassword, kAllIds, false);
                      container.WriteData(noise.data(), noise.size());
                      // Pipeline threads are running when the owner throws.
                      EXPECT_GT(TCipherPipeline::LiveThreads(), 0);
                      throw Exception("owner failed");
                  }),
                  "owner failed");
    }
    // Unwinding through the container must stop all of its threads.
    EXPECT_EQ(TCipherPipeline::LiveThreads(), 0);
}

TEST(PipelineFailures, DamagedOrWronglyKeyedDataGivesTodaysErrors) {
    const Bytes content = TextLike(1500000, 17);
    for (const bool clearPart : {true, false}) {
        const Bytes file = WriteContainer(kAllIds, content, kThreads, clearPart);
        // Damage falls 3/5 of the way through; for a 1,000,000-byte file, the byte at 600,000 is
        // flipped, and the cuts land at 600,000 and 600,007.
        const std::size_t inside = file.size() * 3 / 5;
        std::vector<std::pair<std::string, Bytes>> damages;
        damages.emplace_back("wrong password", file);
        Bytes flipped = file;
        flipped[inside] ^= 0x20;
        damages.emplace_back("flipped byte", flipped);
        // Rounds the cut down to a multiple of 16.
        damages.emplace_back("cut on a block", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(inside / 16 * 16)));
        damages.emplace_back("cut inside a block", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(inside + 7)));
        for (const auto& [label, damaged] : damages) {
            SCOPED_TRACE(std::string(label) + (clearPart ? ", with a clear part" : ""));
            const SecureString password = label == "wrong password" ? SecureString("wrong") : kPassword;
            const auto error = [&](int threads, std::int64_t sourceEnd) {
                return ErrorText([&] { ReadContainer(damaged, content.size(), threads, clearPart, sourceEnd, password); });
            };
            const std::string today = error(1, -1);
            // Each kind of damage must fail on the single-threaded path, and the threaded path
            // must fail with the same text, with the end unset and with it set to the file's
            // length.
            EXPECT_NE(today, "(no exception)");
            EXPECT_EQ(error(kThreads, -1), today);
            EXPECT_EQ(error(kThreads, 0), today);
        }
    }
    EXPECT_EQ(TCipherPipeline::LiveThreads(), 0);
}

TEST(PipelineFailures, ADiskFullWhileReencipheringKeepsTheOldFileWhole) {
    test::TempFolder folder;
    const std::string name = folder.File("full.dat");
    const Bytes bytes = TextLike(1500000, 19);
    const std::string content(bytes.begin(), bytes.end());
    {
        TPwdBase base;
        base.SetPassword("old");
        base.SetCipherList(kAllIds);
        base.SetName("Full");
        test::AddContent(*test::AddRecord(base, {{"Title", "Docs"}}), "big.txt", content);
        base.SaveToFile(name);
    }
    // The saved file's size, used below to cap how large the new file may grow.
    rlim_t fileSize = 0;
    {
        TFileStream file(name, TFileMode::fmOpenRead);
        fileSize = static_cast<rlim_t>(file.Size());
    }
    const auto failedSave = [&](int threads) {
        ForcedThreads forced(threads);
        TPwdBase base;
        base.SetFileName(name);
        base.OpenWithPassword("old");
        base.SetPassword("new");  // every attachment is enciphered anew
        // The new file may not grow past the middle of the attachment's container.
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = fileSize / 2;
        // With SIGXFSZ ignored, going past the limit makes the write fail instead of killing the
        // process.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::string error = ErrorText([&] { base.Save(); });
        ::setrlimit(RLIMIT_FSIZE, &old);
        // The old limit and signal handler are restored before the checks, so later steps can
        // write freely.
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(TCipherPipeline::LiveThreads(), 0);
        // The message names the save's own new file; the rest is the system's reason.
        return error.substr(error.rfind('"') + 1);
    };
    // Only the part after the last quote is compared, so the new file's name does not differ
    // between runs.
    const std::string today = failedSave(1);
    EXPECT_NE(today, "(no exception)");
    EXPECT_EQ(failedSave(kThreads), today);

    TPwdBase reader;
    reader.SetFileName(name);
    // After both failed saves, the original file must still open with the old password and return
    // the attachment unchanged.
    reader.OpenWithPassword("old");
    auto* record = static_cast<TPwdPassword*>(reader.GetItems().GetItem(0));
    EXPECT_EQ(test::ReadContent(*record->GetAttachments().GetItem(0)), content);
}

}  // namespace
}  // namespace qv
