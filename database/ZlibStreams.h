#pragma once

// zlib streams (RFC 1950 wrapper around RFC 1951 deflate) over the platform streams. The
// container compresses both of its parts with them.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Exception.h"
#include "base/Stream.h"

struct z_stream_s;

namespace qv {

class TParallelDeflate;

/// Makes zlib allocate through the allocator that wipes its blocks when freed (zlib's window
/// and buffers hold plain content). Call before the stream's init.
void UseWipingAllocator(z_stream_s& z);

/// A failure reported by zlib; the message is zlib's own text for the code ("data error", ...).
class EZCompressionError : public Exception {
public:
    explicit EZCompressionError(int code);
    int Code() const { return m_code; }

private:
    int m_code;
};

/// A failure of the inflater. Damaged input, including a stream that asks for a preset
/// dictionary (this program never uses one), is a data error.
class EZDecompressionError : public Exception {
public:
    explicit EZDecompressionError(int code);
    int Code() const { return m_code; }
    /// zlib's "data error": the input is not a valid stream (a wrong key or damage).
    bool IsDataError() const;

private:
    int m_code;
};

/// Compresses what is written to it at zlib's default level into Dest. Finish() writes the end
/// of the stream and must be called to complete it; the destructor only releases zlib's state
/// (and joins any thread). With threads above 1, a stream longer than one chunk is compressed on
/// that many threads into one stream (see TParallelDeflate); a shorter one comes out exactly as
/// with one thread.
class TZCompressionStream final : public TStream {
public:
    explicit TZCompressionStream(TStream& dest, unsigned threads = 1);
    ~TZCompressionStream() override;

    /// Raises: the stream only compresses.
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    /// Only the position query is allowed; it returns the uncompressed bytes taken so far.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    /// Ends the zlib stream and writes what is left to Dest. Later writes raise.
    void Finish();

private:
    struct State;
    void Deflate(const std::uint8_t* in, std::size_t count);
    void Pump(int flush);

    TStream& m_dest;
    std::unique_ptr<State> m_state;
    std::unique_ptr<TParallelDeflate> m_parallel;
    bool m_finished = false;
};

/// Inflates a zlib stream read from Source. Read returns fewer bytes than asked only when the
/// stream has ended (Ended()) or Source has run out first (Truncated()).
class TZDecompressionStream final : public TStream {
public:
    /// With giveBackInput, when the stream ends, Source is moved back over the bytes read past
    /// that end, so whatever follows the stream can be read next; Source must then be seekable.
    TZDecompressionStream(TStream& source, bool giveBackInput);
    ~TZDecompressionStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    /// Raises: the stream only inflates.
    std::size_t Write(const void* buffer, std::size_t count) override;
    /// Only the position query is allowed; it returns the inflated bytes delivered so far.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    bool Ended() const { return m_ended; }
    bool Truncated() const { return m_truncated; }
    /// The compressed bytes the inflater has taken from Source so far, those of a read that
    /// failed included: how far the stream was sound before an error.
    std::uint64_t Consumed() const;

private:
    struct State;

    TStream& m_source;
    std::unique_ptr<State> m_state;
    bool m_giveBack;
    bool m_ended = false;
    bool m_truncated = false;
};

}  // namespace qv
