// The stream layers of the container's main part.
#include "database/PwdStreams.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#include "database/PwdFraming.h"
#include "database/PwdResources.h"

namespace qv {

namespace {

// When this is set, PaddingByte takes its bytes from it instead of the per-thread generator, so
// padded output can be made reproducible.
std::function<std::uint8_t()> g_paddingSource;

std::uint8_t PaddingByte() {
    if (g_paddingSource) return g_paddingSource();
    // There is one generator per thread, seeded once from random_device, so concurrent writers
    // share no state. Each draw gives one padding byte from its low eight bits.
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint8_t>(generator() & 0xFFu);
}

std::uintptr_t PageSize() {
    // The page size is queried once and cached. AlignDown and AlignUp need it to be a power of
    // two.
    static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

/// address rounded down, or up, to a multiple of unit (a power of two).
std::uintptr_t AlignDown(std::uintptr_t address, std::uintptr_t unit) {
    // Clearing the low bits only works for a power-of-two unit. With unit 0x1000,
    // AlignDown(0x1234) is 0x1000, AlignUp(0x1234) is 0x2000, and AlignUp(0x2000) stays 0x2000.
    return address & ~(unit - 1);
}
std::uintptr_t AlignUp(std::uintptr_t address, std::uintptr_t unit) {
    return AlignDown(address + unit - 1, unit);
}

/// The first page boundary at or after block.
std::uintptr_t PageStart(const std::uint8_t* block) {
    return AlignUp(reinterpret_cast<std::uintptr_t>(block), PageSize());
}

}  // namespace

void SetPaddingSourceForTests(std::function<std::uint8_t()> source) {
    g_paddingSource = std::move(source);
}

// ---------------------------------------------------------------------------------------------
// TCipherStream

TCipherStream::TCipherStream(TStream& inner, std::unique_ptr<TCrypto_cipher> cipher)
    : m_inner(&inner), m_cipher(std::move(cipher)) {}

TCipherStream::TCipherStream(std::unique_ptr<TStream> inner, std::unique_ptr<TCrypto_cipher> cipher)
    : m_ownedInner(std::move(inner)), m_inner(m_ownedInner.get()), m_cipher(std::move(cipher)) {}

// Clears the last chunk left in the work buffer.
TCipherStream::~TCipherStream() {
    SecureWipe(m_work.data(), m_work.size());
}

std::size_t TCipherStream::Write(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t written = 0;
    while (written < count) {
        // No chunk is larger than ChunkSize, the size of m_work, which keeps the uint32 cast in
        // range. A short inner write stops the loop, and the bytes actually taken are returned.
        const std::size_t chunk = std::min(count - written, ChunkSize);
        m_cipher->EncryptBuffer(in + written, m_work.data(), static_cast<std::uint32_t>(chunk));
        const std::size_t took = m_inner->Write(m_work.data(), chunk);
        written += took;
        if (took < chunk) break;
    }
    return written;
}

std::size_t TCipherStream::Read(void* buffer, std::size_t count) {
    if (count == 0) return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t delivered = 0;
    while (delivered < count) {
        const std::size_t chunk = std::min(count - delivered, ChunkSize);
        std::size_t got = 0;
        // The chunk is filled completely from the inner stream, which may deliver less per call,
        // so that the cipher sees whole chunks. Only a zero read, meaning end of input, leaves a
        // chunk short.
        while (got < chunk) {
            const std::size_t n = m_inner->Read(m_work.data() + got, chunk - got);
            if (n == 0) break;
            got += n;
        }
        if (got == 0) break;
        m_cipher->DecryptBuffer(m_work.data(), out + delivered, static_cast<std::uint32_t>(got));
        delivered += got;
        // A short chunk means the inner stream has ended, so no further chunk is tried.
        if (got < chunk) break;
    }
    return delivered;
}

// Every seek, including a position query, answers 0 and moves neither the inner stream nor the
// cipher state.
std::int64_t TCipherStream::Seek(std::int64_t, TSeekOrigin) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// TCipherBufferStream

TCipherBufferStream::TCipherBufferStream(TStream& inner, TStream& raw, std::int32_t minFirstBlock)
    : m_inner(&inner), m_raw(raw), m_minFirstBlock(minFirstBlock), m_buffer(BlockSize) {}

TCipherBufferStream::TCipherBufferStream(std::unique_ptr<TStream> inner, TStream& raw, std::int32_t minFirstBlock)
    : m_ownedInner(std::move(inner)),
      m_inner(m_ownedInner.get()),
      m_raw(raw),
      m_minFirstBlock(minFirstBlock),
      m_buffer(BlockSize) {}

TCipherBufferStream::~TCipherBufferStream() {
    m_pipeline.reset();
}

// This only records the settings. The pipeline itself is made later, by UsePipeline, once enough
// blocks have passed.
void TCipherBufferStream::EnablePipeline(std::vector<TCipherLayer> layers, int threads, std::int64_t readLimit) {
    m_layers = std::move(layers);
    m_threads = threads;
    m_readLimit = readLimit;
}

bool TCipherBufferStream::UsePipeline(TCipherPipeline::TMode mode) {
    if (m_pipeline) return true;
    // m_blocks counts the blocks already handled, so the first InlineBlocks blocks always go
    // through m_inner on this thread. Once the pipeline exists, every later block uses it.
    if (m_threads < 2 || m_layers.empty() || m_blocks < InlineBlocks) return false;
    try {
        m_pipeline = std::make_unique<TCipherPipeline>(mode, m_layers, m_raw, m_threads, m_readLimit);
    } catch (const std::system_error&) {
        // No thread to be had (a process limit): the chain does the same work on this one.
        m_threads = 1;
        // With m_threads at 1, every later call returns false at once instead of trying to create
        // threads again.
        return false;
    }
    return true;
}

std::size_t TCipherBufferStream::Write(const void* buffer, std::size_t count) {
    // Writing invalidates the read cursor. The buffer now collects outgoing bytes, and m_count is
    // its fill level.
    m_readPos = -1;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t left = count;
    while (left > 0) {
        // A full buffer is sent only when more bytes arrive. A write that exactly fills it
        // therefore leaves the block pending until the next Write or Flush.
        if (m_count == BlockSize) WriteBlock();
        const std::size_t take = std::min(left, static_cast<std::size_t>(BlockSize - m_count));
        std::memcpy(m_buffer.data() + m_count, in, take);
        m_count += static_cast<std::int32_t>(take);
        in += take;
        left -= take;
    }
    return count;
}

void TCipherBufferStream::Flush() {
    // After the first block, an empty buffer makes WriteBlock write nothing, so a repeated Flush
    // adds no bytes.
    WriteBlock();
    if (m_pipeline) m_pipeline->Drain();
}

void TCipherBufferStream::WriteBlock() {
    const std::int32_t n = m_count;
    // The first block is padded up to m_minFirstBlock when shorter; otherwise a block is rounded
    // up to a multiple of 16. With m_minFirstBlock 64, a 10-byte first block becomes 64 and a
    // 70-byte one 80; a later 37-byte block becomes 48.
    const std::int32_t length = (m_firstBlock && n < m_minFirstBlock) ? m_minFirstBlock : (n + 15) / 16 * 16;
    for (std::int32_t i = n; i < length; ++i) m_buffer[static_cast<std::size_t>(i)] = PaddingByte();
    if (m_firstBlock) {
        // The first block's length goes straight to m_raw rather than through m_inner. It is
        // stored as four little-endian bytes xored with FirstBlockMask, and Read undoes this.
        const std::uint32_t masked = static_cast<std::uint32_t>(length) ^ FirstBlockMask;
        const std::uint8_t stored[4] = {static_cast<std::uint8_t>(masked), static_cast<std::uint8_t>(masked >> 8),
                                        static_cast<std::uint8_t>(masked >> 16),
                                        static_cast<std::uint8_t>(masked >> 24)};
        m_raw.WriteBuffer(stored, sizeof stored);
        // The whole padded length is scrambled after the length has been stored and before the
        // block is enciphered. Read calls the same function to undo it.
        ScrambleFirstBlock(m_buffer.data(), static_cast<std::size_t>(length));
        m_firstBlock = false;
    }
    if (length > 0) {
        if (UsePipeline(TCipherPipeline::TMode::Write)) {
            m_pipeline->Write(m_buffer, static_cast<std::size_t>(length));
        } else {
            m_inner->WriteBuffer(m_buffer.data(), static_cast<std::size_t>(length));
        }
        // Only blocks with a nonzero length are counted, and that count drives the InlineBlocks
        // threshold.
        ++m_blocks;
    }
    m_count = 0;
}

std::size_t TCipherBufferStream::Read(void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t delivered = 0;
    // m_ended is sticky. After the end of input or a refused first-block length, each later call
    // returns at once with what it has already delivered.
    while (delivered < count && !m_ended) {
        if (m_count == 0) {
            // The first block is always read inline, never through the pipeline: its masked length
            // comes from m_raw, then exactly that many bytes come from m_inner.
            if (m_firstBlock) {
                std::uint8_t stored[4];
                m_raw.ReadBuffer(stored, sizeof stored);
                const std::uint32_t masked =
                    static_cast<std::uint32_t>(stored[0]) | (static_cast<std::uint32_t>(stored[1]) << 8) |
                    (static_cast<std::uint32_t>(stored[2]) << 16) | (static_cast<std::uint32_t>(stored[3]) << 24);
                const auto length = static_cast<std::int32_t>(masked ^ FirstBlockMask);
                // A length above BlockSize would overrun m_buffer. A refused length ends the
                // stream and is recorded in m_firstBlockRefused.
                if (length < 0 || length > BlockSize) {
                    // Sticky: a later call must not take the next four bytes for a length.
                    m_ended = true;
                    m_firstBlockRefused = true;
                    break;
                }
                m_firstBlockLength = length;
                m_inner->ReadBuffer(m_buffer.data(), static_cast<std::size_t>(length));
                ScrambleFirstBlock(m_buffer.data(), static_cast<std::size_t>(length));
                m_firstBlock = false;
                m_count = length;
                ++m_blocks;
            } else {
                // Each later block is whatever the pipeline, or a single inner Read, delivers up
                // to the buffer size. A zero result ends the stream, and even that final empty
                // read is counted in m_blocks.
                const std::size_t got = UsePipeline(TCipherPipeline::TMode::Read)
                                            ? m_pipeline->Read(m_buffer)
                                            : m_inner->Read(m_buffer.data(), m_buffer.size());
                ++m_blocks;
                if (got == 0) {
                    m_ended = true;
                    break;
                }
                m_count = static_cast<std::int32_t>(got);
            }
            // m_readPos marks the next undelivered byte and m_count how many remain. The loop then
            // goes on to copy from the fresh block.
            m_readPos = 0;
            continue;
        }
        // A 48-byte block asked for 20 bytes delivers 20 now and leaves m_readPos at 20 and
        // m_count at 28 for the next call.
        const std::size_t take = std::min(count - delivered, static_cast<std::size_t>(m_count));
        std::memcpy(out + delivered, m_buffer.data() + m_readPos, take);
        m_readPos += static_cast<std::int32_t>(take);
        m_count -= static_cast<std::int32_t>(take);
        delivered += take;
    }
    return delivered;
}

std::int64_t TCipherBufferStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    // Only absolute moves and a zero relative query pass. They go to m_raw, bypassing the cipher
    // layers, and neither the buffered bytes nor the cipher state are adjusted.
    if (origin == TSeekOrigin::soCurrent && offset != 0) throw EStreamError(res::pwdbase::sSeekOffsetMustBe0);
    return m_raw.Seek(offset, origin);
}

// ---------------------------------------------------------------------------------------------
// TStdMemoryStream

std::size_t TStdMemoryStream::NewCapacity(std::size_t requested) const {
    if (requested == 0) return 0;
    constexpr std::size_t Step = 8192;
    // Beyond the largest object size no allocation can succeed; refuse before trying.
    constexpr auto Largest = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    // The limit leaves room for the rounding up to Step below, so that sum cannot overflow.
    if (requested > Largest - Step) throw EStreamError(res::stream::sOutOfMemory);
    // Whole 8192-byte steps, but on top of the platform's geometric growth: a new block is
    // always copied (never grown in place, so no unwiped copy is left behind), and growing by
    // single steps would copy a large part quadratically often.
    std::size_t grown = std::min(TMemoryStream::NewCapacity(requested), Largest - Step);
    // A larger m_first replaces the grown size, but only for the first allocation, while the
    // stream has no block yet.
    if (Capacity() == 0 && m_first > grown) grown = std::min(m_first, Largest - Step);
    // The result is rounded up to whole steps. For a request of 10000 with a grown size of 9000,
    // max is 10000, and (10000+8191)/8192 = 2 gives 16384.
    return (std::max(grown, requested) + Step - 1) / Step * Step;
}

TStdMemoryStream::~TStdMemoryStream() {
    Clear();
}

void TStdMemoryStream::ReleaseBlock(std::uint8_t* block, std::size_t capacity) {
    // WipeBlock has wiped the whole capacity (the discarded pages read as zeros).
    ReleaseWipedArray(block, capacity);
    // The next block starts with nothing discarded.
    m_discarded = 0;
}

void TStdMemoryStream::WipeBlock(std::uint8_t* block, std::size_t capacity) {
    // The discarded pages are wiped already; touching them would only map them in again.
    const std::size_t from = std::min(m_discarded, capacity);
    // The head before the first page boundary, which DiscardReadPages never discards, is wiped,
    // and so is everything from m_discarded on. For a block at 0x1100 with m_discarded 0x100F00,
    // that wipes 0xF00 bytes, then 0x100F00 to capacity; with m_discarded 0, the whole block is
    // wiped.
    const std::size_t head = std::min(from, PageStart(block) - reinterpret_cast<std::uintptr_t>(block));
    SecureWipe(block, head);
    SecureWipe(block + from, capacity - from);
}

void TStdMemoryStream::PrepareBlock(std::uint8_t* block, std::size_t capacity) {
    // A large part is written once from start to end: in pages of 2 MiB it takes one fault for
    // each instead of one for every 4 KiB, which is most of the time spent filling it where
    // faults are slow (under some hypervisors they cost over 10 microseconds each). The advice
    // covers the whole huge pages inside the block; where the system does not offer them, it is
    // refused and the block stays as it is.
    constexpr std::uintptr_t Huge = std::uintptr_t{2} << 20;
    // Blocks under 4 MiB are left alone. For a 5 MiB block starting at 1 MiB + 4 KiB, the advice
    // covers 2 MiB up to 6 MiB, which is 4 MiB.
    if (capacity < 2 * Huge) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t from = AlignUp(start, Huge);
    const std::uintptr_t to = AlignDown(start + capacity, Huge);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void TStdMemoryStream::DiscardReadPages() {
    // Pages are handed back only in runs of at least 1 MiB, so small reads do not each cost a
    // system call.
    constexpr std::size_t MinStep = std::size_t{1} << 20;
    std::uint8_t* block = Memory();
    if (block == nullptr) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // The range runs from the first whole page, or from where the last discard stopped, up to the
    // page boundary at or below the read position. The partly read page under the position stays
    // mapped.
    const std::uintptr_t from = std::max(PageStart(block), start + m_discarded);
    const std::uintptr_t to = AlignDown(start + static_cast<std::uintptr_t>(Position()), PageSize());
    if (to < from + MinStep) return;
    auto* first = reinterpret_cast<std::uint8_t*>(from);
    SecureWipe(first, to - from);
    // Wiped either way; handed back only when the system agrees.
    ::madvise(first, to - from, MADV_DONTNEED);
    // m_discarded is an offset from the block start. Seek refuses positions below it, and
    // WipeBlock skips the pages between the head and it.
    m_discarded = to - start;
}

std::int64_t TStdMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const std::int64_t before = TMemoryStream::Seek(0, TSeekOrigin::soCurrent);
    const std::int64_t position = TMemoryStream::Seek(offset, origin);
    // A position inside the discarded pages would read zeros. The seek is undone to the old
    // position before raising, so the stream stays usable.
    if (static_cast<std::uint64_t>(position) < m_discarded) {
        TMemoryStream::Seek(before, TSeekOrigin::soBeginning);
        throw EStreamError(res::stream::sInvalidPosition);
    }
    return position;
}

// ---------------------------------------------------------------------------------------------
// TBlockListStream

TBlockListStream::TBlockListStream(std::size_t blockSize) : m_blockSize(std::max<std::size_t>(blockSize, 1)) {}

std::size_t TBlockListStream::Read(void*, std::size_t) {
    // The list only collects bytes; they are read back through WriteTo.
    throw EStreamError(res::stream::sReadError);
}

std::size_t TBlockListStream::Write(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t left = count;
    while (left > 0) {
        // Every block except the last holds exactly m_blockSize bytes. With block size 4, writes
        // of 3 and then 6 bytes give blocks of 4, 4 and 1.
        if (m_blocks.empty() || m_blocks.back().size() == m_blockSize) {
            m_blocks.emplace_back();
            m_blocks.back().reserve(m_blockSize);
        }
        SecureBytes& block = m_blocks.back();
        const std::size_t take = std::min(left, m_blockSize - block.size());
        block.insert(block.end(), in, in + take);
        in += take;
        left -= take;
    }
    m_size += count;
    return count;
}

std::int64_t TBlockListStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    const auto size = static_cast<std::int64_t>(m_size);
    // Position and size queries, and the return to the end that TStream::Size makes.
    const bool query = (offset == 0 && origin != TSeekOrigin::soBeginning) ||
                       (origin == TSeekOrigin::soBeginning && offset == size);
    // Any real move raises, for example Seek(0, soBeginning) on a non-empty list. Every accepted
    // call answers the size, which is also the position.
    if (!query) throw EStreamError(res::stream::sInvalidPosition);
    return size;
}

void TBlockListStream::WriteTo(TStream& dest) const {
    // Writing the blocks in order reproduces the bytes exactly as they were written.
    for (const SecureBytes& block : m_blocks) dest.WriteBuffer(block.data(), block.size());
}

// ---------------------------------------------------------------------------------------------
// TProgressStream

TProgressStream::TProgressStream(TStream& inner, TCallback callback)
    : m_inner(inner), m_callback(std::move(callback)) {}

std::size_t TProgressStream::Read(void* buffer, std::size_t count) {
    // The callback receives the bytes actually moved, which may be fewer than asked for, including
    // 0 at the end.
    const std::size_t moved = m_inner.Read(buffer, count);
    if (m_callback) m_callback(moved);
    return moved;
}

std::size_t TProgressStream::Write(const void* buffer, std::size_t count) {
    const std::size_t moved = m_inner.Write(buffer, count);
    if (m_callback) m_callback(moved);
    return moved;
}

std::int64_t TProgressStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    // Seeks and size changes pass through to the inner stream without calling the callback.
    return m_inner.Seek(offset, origin);
}

void TProgressStream::SetSize(std::int64_t size) {
    m_inner.SetSize(size);
}

}  // namespace qv
