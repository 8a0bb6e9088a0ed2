#pragma once

// The stream layers of the container's main part: one cipher per layer, the block framing on
// top, the memory buffer of the container's parts, and a progress counter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/SecureBytes.h"
#include "base/Stream.h"
#include "crypto/CryptoBase.h"
#include "database/CipherPipeline.h"

namespace qv {

/// Tests only: where the framing's padding bytes come from (unset: a random generator), so that
/// a save can be repeated byte for byte.
void SetPaddingSourceForTests(std::function<std::uint8_t()> source);

/// Runs one keyed cipher over the bytes that pass to and from Inner. Block ciphers and RC4 give
/// different bytes for different call sizes, so the data is ciphered in calls of 8192 bytes
/// counted from the start of each request, on both sides; a read fills every call completely
/// from Inner (looping over short reads) unless Inner ends, so the reader's calls match the
/// writer's whatever Inner's own read sizes are.
class TCipherStream final : public TStream {
public:
    static constexpr std::size_t ChunkSize = 8192;

    /// Inner is not owned.
    TCipherStream(TStream& inner, std::unique_ptr<TCrypto_cipher> cipher);
    /// Inner is owned and freed with this stream.
    TCipherStream(std::unique_ptr<TStream> inner, std::unique_ptr<TCrypto_cipher> cipher);
    ~TCipherStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    /// Moves nothing and returns 0.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    TCrypto_cipher& Cipher() { return *m_cipher; }

private:
    std::unique_ptr<TStream> m_ownedInner;
    TStream* m_inner;
    std::unique_ptr<TCrypto_cipher> m_cipher;
    std::array<std::uint8_t, ChunkSize> m_work{};
};

/// Cuts the compressed main part into blocks for the cipher chain: the first block holds 8192
/// to 65536 bytes (padded up to MinFirstBlock), is scrambled, and only its length is stored
/// (masked, on Raw below the whole chain); every later block holds 65536 bytes and the last one
/// a multiple of 16. Padding is random and lies past the end of the zlib stream.
class TCipherBufferStream final : public TStream {
public:
    static constexpr std::int32_t BlockSize = 65536;

    /// Inner is the top of the cipher chain, not owned; Raw is the stream below the chain.
    TCipherBufferStream(TStream& inner, TStream& raw, std::int32_t minFirstBlock);
    /// Inner is owned and freed with this stream (with every cipher layer below it).
    TCipherBufferStream(std::unique_ptr<TStream> inner, TStream& raw, std::int32_t minFirstBlock);
    /// Releases the layers; it does not flush, since a destructor cannot report a failed write:
    /// a writer calls Flush() at the end.
    ~TCipherBufferStream() override;

    /// Ends (returns short) when the first block's stored length is out of range or Inner ends;
    /// a short first block raises the platform's read error.
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    /// A relative seek by a non-zero offset raises "Seek offset must be 0."; everything else is
    /// Raw's seek, so a position query reports Raw's position.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    /// Writes the buffered block (nothing for an empty buffer once the first block is out) and
    /// waits until every block has passed the chain.
    void Flush();

    /// Lets blocks after the first few pass the chain's ciphers (layers, in cascade order, the
    /// instances inside Inner) on threads; with threads below 2 the chain alone is used. Bytes
    /// are the same either way. readLimit bounds the read-ahead (see TCipherPipeline).
    void EnablePipeline(std::vector<TCipherLayer> layers, int threads, std::int64_t readLimit);
    /// Blocks moved on the calling thread before the pipeline takes over: a small part costs
    /// more in threads than it saves.
    static constexpr int InlineBlocks = 3;

    bool Written() const { return m_readPos < 0; }
    /// The first block's stored length was out of range: the data ended there. The length lies
    /// below the ciphers, so this is damage, never a wrong key.
    bool FirstBlockRefused() const { return m_firstBlockRefused; }
    /// The first block's length as stored (below the ciphers), once read; -1 before.
    std::int32_t FirstBlockLength() const { return m_firstBlockLength; }

private:
    void WriteBlock();
    bool UsePipeline(TCipherPipeline::TMode mode);

    std::unique_ptr<TStream> m_ownedInner;
    TStream* m_inner;
    TStream& m_raw;
    bool m_firstBlock = true;
    bool m_ended = false;
    bool m_firstBlockRefused = false;
    std::int32_t m_firstBlockLength = -1;
    std::int32_t m_readPos = 0;
    std::int32_t m_count = 0;
    std::int32_t m_minFirstBlock;
    SecureBytes m_buffer;
    std::vector<TCipherLayer> m_layers;
    int m_threads = 1;
    std::int64_t m_readLimit = -1;
    int m_blocks = 0;  // blocks written or read so far
    // Declared after the chain it borrows the ciphers of, so it is joined before they go.
    std::unique_ptr<TCipherPipeline> m_pipeline;
};

/// The memory buffer of a container's parts: grows in steps of 8192 bytes; a block of 4 MiB or
/// more asks the system for 2 MiB pages.
class TStdMemoryStream final : public TMemoryStream {
public:
    /// Releases here: the base's destructor would reach only its own release and wipe.
    ~TStdMemoryStream() override;
    /// The first block taken holds at least bytes, so that a part whose size is known is not
    /// copied on its way there; past that it grows as usual. Only for an empty stream.
    void ReserveFirst(std::size_t bytes) { m_first = bytes; }
    /// For a stream read once from start to end: wipes the whole pages before the position and
    /// hands them back to the system (in steps of at least a megabyte), so that a large part
    /// does not stay resident beside what is built from it. A seek back there raises.
    void DiscardReadPages();

    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

protected:
    std::size_t NewCapacity(std::size_t requested) const override;
    void ReleaseBlock(std::uint8_t* block, std::size_t capacity) override;
    void WipeBlock(std::uint8_t* block, std::size_t capacity) override;
    void PrepareBlock(std::uint8_t* block, std::size_t capacity) override;

private:
    std::size_t m_first = 0;
    // Bytes from the block's start up to which it is wiped, and handed back from its first
    // page boundary on; 0 while nothing is.
    std::size_t m_discarded = 0;
};

/// Collects the bytes written to it in blocks of a fixed size, each taken whole as the last one
/// fills, so that a part of unknown length is never copied to grow and takes no more than its
/// length and one block. WriteTo passes the bytes on in order. Only position and size queries
/// seek; reading raises.
class TBlockListStream final : public TStream {
public:
    static constexpr std::size_t DefaultBlockSize = std::size_t{1} << 18;

    explicit TBlockListStream(std::size_t blockSize = DefaultBlockSize);

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    void WriteTo(TStream& dest) const;

private:
    std::size_t m_blockSize;
    std::uint64_t m_size = 0;
    std::vector<SecureBytes> m_blocks;  // each with the capacity of one block
};

/// Passes reads and writes to Inner (not owned) and reports the bytes actually moved.
class TProgressStream final : public TStream {
public:
    using TCallback = std::function<void(std::size_t count)>;

    TProgressStream(TStream& inner, TCallback callback);

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t size) override;

private:
    TStream& m_inner;
    TCallback m_callback;
};

}  // namespace qv
