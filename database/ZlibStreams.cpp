// zlib streams over the platform streams.
#include "database/ZlibStreams.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/SecureBytes.h"
#include "database/ParallelDeflate.h"

namespace qv {

namespace {

constexpr std::size_t BufferSize = 65536;
// zlib counts in uInt; larger requests are fed in slices.
constexpr std::size_t MaxSlice = std::size_t{1} << 30;

// zlib's window and buffers hold plain content, so its blocks are wiped before they are freed.
// The block size is kept in front of each block because zfree is not told it.
constexpr std::size_t AllocHeader = alignof(std::max_align_t);

// Allocates items times size bytes plus a header of one maximal alignment, stores the byte count
// at the block's start and hands zlib the address past the header, so the memory zlib gets keeps
// the strictest alignment. For example, with a 16-byte maximal alignment, 2 items of 8192 bytes
// take 16400 bytes and zlib gets the block plus 16. A failed allocation returns Z_NULL.
voidpf WipingAlloc(voidpf, uInt items, uInt size) {
    const std::size_t bytes = static_cast<std::size_t>(items) * size;
    auto* block = static_cast<unsigned char*>(::operator new(bytes + AllocHeader, std::nothrow));
    if (block == nullptr) return Z_NULL;
    std::memcpy(block, &bytes, sizeof bytes);
    return block + AllocHeader;
}

// Steps back over the header to recover the size WipingAlloc stored, then wipes and releases the
// header and the content together.
void WipingFree(voidpf, voidpf address) {
    if (address == Z_NULL) return;
    auto* block = static_cast<unsigned char*>(address) - AllocHeader;
    std::size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    SecureWipe(block, bytes + AllocHeader);
    ReleaseWipedBlock(block, bytes + AllocHeader);
}

// Falls back to the numeric code when zError gives no text.
std::string ZlibMessage(int code) {
    const char* text = zError(code);
    return text != nullptr && *text != '\0' ? text : "zlib error " + std::to_string(code);
}

}  // namespace

// Has to run before deflateInit or inflateInit, since zlib takes these hooks when it sets up its
// state.
void UseWipingAllocator(z_stream_s& z) {
    z.zalloc = WipingAlloc;
    z.zfree = WipingFree;
    z.opaque = Z_NULL;
}

EZCompressionError::EZCompressionError(int code) : Exception(ZlibMessage(code)), m_code(code) {}

EZDecompressionError::EZDecompressionError(int code) : Exception(ZlibMessage(code)), m_code(code) {}

// Read raises this same code for a stream that asks for a preset dictionary.
bool EZDecompressionError::IsDataError() const {
    return m_code == Z_DATA_ERROR;
}

// ---------------------------------------------------------------------------------------------

struct TZCompressionStream::State {
    // initialised is set only after deflateInit succeeds, so the destructor ends only a stream
    // that was set up. totalIn counts the uncompressed bytes accepted, which a position query
    // reports.
    z_stream z{};
    bool initialised = false;
    std::uint64_t totalIn = 0;
    SecureBytes out = SecureBytes(BufferSize);
};

// With threads above 1, writes go to a parallel deflater that writes to dest.
TZCompressionStream::TZCompressionStream(TStream& dest, unsigned threads)
    : m_dest(dest), m_state(std::make_unique<State>()) {
    // The serial deflater is made in every case: a parallel stream that stays within one chunk
    // is compressed by it at Finish.
    UseWipingAllocator(m_state->z);
    const int rc = deflateInit(&m_state->z, Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) throw EZCompressionError(rc);
    m_state->initialised = true;
    if (threads > 1) m_parallel = std::make_unique<TParallelDeflate>(dest, threads);
}

TZCompressionStream::~TZCompressionStream() {
    if (m_state->initialised) deflateEnd(&m_state->z);
}

std::size_t TZCompressionStream::Read(void*, std::size_t) {
    throw EStreamError("Invalid compression stream operation");
}

// Each round gives deflate the whole output buffer and passes on what it produced. With Z_NO_FLUSH
// it stops once all input is taken and the buffer was not filled; a full buffer may leave output
// pending, so it loops again. With Z_FINISH it loops until Z_STREAM_END. Z_BUF_ERROR only means no
// progress, so it is not raised.
void TZCompressionStream::Pump(int flush) {
    z_stream& z = m_state->z;
    for (;;) {
        z.next_out = m_state->out.data();
        z.avail_out = static_cast<uInt>(m_state->out.size());
        const int rc = deflate(&z, flush);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EZCompressionError(rc);
        const std::size_t produced = m_state->out.size() - z.avail_out;
        if (produced > 0) m_dest.WriteBuffer(m_state->out.data(), produced);
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
}

// Refused after Finish, since the zlib stream has been closed.
std::size_t TZCompressionStream::Write(const void* buffer, std::size_t count) {
    if (m_finished) throw EStreamError("Invalid compression stream operation");
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    if (m_parallel) {
        m_parallel->Write(in, count);
    } else {
        Deflate(in, count);
    }
    m_state->totalIn += count;
    return count;
}

// Feeds at most 1 GiB per round so that the count fits avail_in: 2.5 GiB goes as slices of 1, 1
// and 0.5 GiB. Clearing next_in afterwards leaves zlib no pointer into the caller's buffer.
void TZCompressionStream::Deflate(const std::uint8_t* in, std::size_t count) {
    z_stream& z = m_state->z;
    std::size_t left = count;
    while (left > 0) {
        const std::size_t slice = std::min(left, MaxSlice);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(slice);
        Pump(Z_NO_FLUSH);
        in += slice;
        left -= slice;
    }
    z.next_in = Z_NULL;
}

// A second call does nothing. When the parallel deflater has started, it ends the whole stream
// itself and the serial deflater stays unused.
void TZCompressionStream::Finish() {
    if (m_finished) return;
    m_finished = true;
    if (m_parallel) {
        if (m_parallel->Started()) {
            m_parallel->Finish();
            m_parallel.reset();
            return;
        }
        // One chunk or less: the serial deflater's stream, byte for byte, and no thread.
        Deflate(m_parallel->Pending(), m_parallel->PendingSize());
        m_parallel.reset();
    }
    m_state->z.next_in = Z_NULL;
    m_state->z.avail_in = 0;
    Pump(Z_FINISH);
}

// Only the position query works, and it reports uncompressed bytes written.
std::int64_t TZCompressionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    if (offset == 0 && origin == TSeekOrigin::soCurrent) return static_cast<std::int64_t>(m_state->totalIn);
    throw EStreamError("Invalid compression stream operation");
}

// ---------------------------------------------------------------------------------------------

struct TZDecompressionStream::State {
    z_stream z{};
    bool initialised = false;
    std::uint64_t totalOut = 0;
    SecureBytes in = SecureBytes(BufferSize);
};

// With giveBackInput, input read past the end of the zlib stream is returned to the source by
// seeking back, so whatever follows can be read from there.
TZDecompressionStream::TZDecompressionStream(TStream& source, bool giveBackInput)
    : m_source(source), m_state(std::make_unique<State>()), m_giveBack(giveBackInput) {
    UseWipingAllocator(m_state->z);
    m_state->z.next_in = Z_NULL;
    m_state->z.avail_in = 0;
    const int rc = inflateInit(&m_state->z);
    if (rc != Z_OK) throw EZDecompressionError(rc);
    m_state->initialised = true;
}

TZDecompressionStream::~TZDecompressionStream() {
    if (m_state->initialised) inflateEnd(&m_state->z);
}

// Refills the input buffer when it is empty. A source that ends before Z_STREAM_END marks the
// stream truncated, and the bytes delivered so far are returned. After the end or a truncation,
// every later call returns 0.
std::size_t TZDecompressionStream::Read(void* buffer, std::size_t count) {
    z_stream& z = m_state->z;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t delivered = 0;
    while (delivered < count && !m_ended && !m_truncated) {
        if (z.avail_in == 0) {
            const std::size_t got = m_source.Read(m_state->in.data(), m_state->in.size());
            if (got == 0) {
                m_truncated = true;
                break;
            }
            z.next_in = m_state->in.data();
            z.avail_in = static_cast<uInt>(got);
        }
        const std::size_t slice = std::min(count - delivered, MaxSlice);
        z.next_out = out + delivered;
        z.avail_out = static_cast<uInt>(slice);
        const int rc = inflate(&z, Z_NO_FLUSH);
        // For example, a slice of 4096 with 1000 left in avail_out adds 3096.
        delivered += slice - z.avail_out;
        if (rc == Z_STREAM_END) {
            m_ended = true;
            // For example, 65536 bytes read with 500 still unused seeks the source back by 500.
            if (m_giveBack && z.avail_in > 0)
                m_source.Seek(-static_cast<std::int64_t>(z.avail_in), TSeekOrigin::soCurrent);
            z.avail_in = 0;
        } else if (rc == Z_NEED_DICT) {
            // No dictionary is ever supplied, so such a stream counts as bad data.
            throw EZDecompressionError(Z_DATA_ERROR);
        } else if (rc != Z_OK) {
            // With input and room for output, Z_BUF_ERROR cannot occur; anything else is fatal.
            throw EZDecompressionError(rc);
        }
    }
    m_state->totalOut += delivered;
    return delivered;
}

std::uint64_t TZDecompressionStream::Consumed() const {
    // zlib counts what it took in total_in even when inflate fails.
    return m_state->z.total_in;
}

std::size_t TZDecompressionStream::Write(const void*, std::size_t) {
    throw EStreamError("Invalid decompression stream operation");
}

// The position is the number of uncompressed bytes delivered so far.
std::int64_t TZDecompressionStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    if (offset == 0 && origin == TSeekOrigin::soCurrent) return static_cast<std::int64_t>(m_state->totalOut);
    throw EStreamError("Invalid decompression stream operation");
}

}  // namespace qv
