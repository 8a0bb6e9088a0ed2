#pragma once

// One zlib stream compressed on several threads. The input is cut into fixed chunks; each chunk
// is deflated on its own, with the 32 KiB of input before it as its dictionary, and ends on a
// byte boundary (an empty stored block), the last one with the final block. Put back to back
// behind one zlib header and followed by the Adler-32 of the whole input, the chunks read as one
// ordinary stream at the default level: any inflater reads it serially. Chunks and dictionaries
// are fixed by input offsets, so the output depends on the input alone, not on the thread count
// or on how the input was written.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/SecureBytes.h"
#include "base/Stream.h"

namespace qv {

/// The engine behind a parallel TZCompressionStream. Output reaches Dest on the caller's thread
/// only, in order, so Dest needs no locking and its failures surface where the serial path
/// raises them. Nothing is compressed until the input passes one chunk: until then the caller
/// may take the input back (Pending) and compress it serially, which keeps small streams exactly
/// as the serial deflater writes them and starts no thread for them.
class TParallelDeflate final {
public:
    static constexpr std::size_t DefaultChunkSize = std::size_t{128} << 10;
    static constexpr std::size_t DictionarySize = std::size_t{32} << 10;

    /// chunkSize is at least DictionarySize, so a chunk's dictionary lies in the chunk before.
    TParallelDeflate(TStream& dest, unsigned threads, std::size_t chunkSize = DefaultChunkSize);
    /// Stops the workers and joins them; an unfinished stream is left incomplete.
    ~TParallelDeflate();
    TParallelDeflate(const TParallelDeflate&) = delete;
    TParallelDeflate& operator=(const TParallelDeflate&) = delete;

    void Write(const std::uint8_t* data, std::size_t count);
    /// Writes the rest of the stream, with its trailer. Only for a started stream.
    void Finish();

    /// A chunk has gone to the workers: the stream is longer than one chunk.
    bool Started() const { return m_nextIndex > 0; }
    /// The input taken so far while not Started.
    const std::uint8_t* Pending() const;
    std::size_t PendingSize() const;

    /// Worker threads alive in the process (started and not yet joined), for tests.
    static std::size_t RunningWorkers();
    /// Tests only: called on a worker before it compresses chunk `index`; a result other than
    /// Z_OK is taken as zlib's answer for that chunk, to stage a failure on a worker.
    static void SetChunkFaultForTests(std::function<int(std::size_t index)> fault);

private:
    struct Job;

    void Dispatch(bool last);
    void WriteOut(Job& job);
    void DrainFront(bool wait);
    void StartWorkers();
    void StopWorkers() noexcept;
    void WorkerLoop();
    [[noreturn]] void Fail(std::exception_ptr error);

    TStream& m_dest;
    unsigned m_threads;
    std::size_t m_chunkSize;
    std::size_t m_maxInFlight;
    std::unique_ptr<Job> m_current;
    std::deque<std::unique_ptr<Job>> m_inFlight;  // in stream order
    std::vector<std::unique_ptr<Job>> m_spare;
    std::size_t m_nextIndex = 0;
    std::uint32_t m_adler = 1;
    bool m_finished = false;
    std::exception_ptr m_error;

    struct Shared;
    std::unique_ptr<Shared> m_shared;
    std::vector<std::thread> m_workers;
};

}  // namespace qv
