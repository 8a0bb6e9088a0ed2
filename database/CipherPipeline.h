#pragma once

// The cipher cascade of a large main part on several cores. Blocks of the framing pass the
// layers as a pipeline (one thread per layer, or per run of adjacent layers on a machine with
// fewer cores), each layer ciphering its block in the same 8192-byte calls as the chain of
// TCipherStream layers does, so the bytes are those of the single-threaded path.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "base/SecureBytes.h"
#include "base/Stream.h"
#include "crypto/CryptoBase.h"

namespace qv {

/// One layer of the cascade as the pipeline uses it.
struct TCipherLayer {
    /// The chain's own instance (not owned): its state carries over from the blocks the chain
    /// ciphered before the pipeline took over.
    TCrypto_cipher* Cipher = nullptr;
    /// Makes another instance keyed alike, so that deciphering can split a CBC layer's calls
    /// across threads; may be empty.
    std::function<std::unique_ptr<TCrypto_cipher>()> Spawn;
};

/// Runs tasks 0..count-1 on a few helper threads and the calling thread.
class TTaskPool final {
public:
    explicit TTaskPool(int helpers);
    ~TTaskPool();
    TTaskPool(const TTaskPool&) = delete;
    TTaskPool& operator=(const TTaskPool&) = delete;

    /// Returns when every task has run; the first task's exception is raised here.
    void Run(std::size_t count, const std::function<void(std::size_t)>& task);

private:
    struct TJob;
    void HelperLoop();
    /// With the lock held: claims and runs one task of job; false when none was left.
    bool RunOne(std::unique_lock<std::mutex>& lock, TJob& job);

    std::mutex m_mutex;
    std::condition_variable m_work;  // helpers wait for tasks
    std::condition_variable m_done;  // callers wait for their job's end
    std::deque<TJob*> m_jobs;
    bool m_stop = false;
    std::vector<pthread_t> m_threads;
};

/// The blocks of one direction through the cascade. Writing: blocks handed to Write are
/// enciphered by every layer in cascade order and written to Raw in order, on the caller's
/// thread (Raw may report progress or belong to the caller's other work). Reading: blocks of
/// 65536 bytes are read from Raw (filled as far as Raw goes), deciphered in reverse order and
/// handed out by Read, the last one short. An exception on a worker reaches the caller as
/// itself; the destructor stops and joins every thread.
class TCipherPipeline final {
public:
    enum class TMode { Write, Read };
    static constexpr std::size_t BlockSize = 65536;

    /// Layers in cascade order. Reading, whole blocks are read ahead of the caller only while
    /// they end at or before readLimit (a position in Raw, -1: none): bytes past the container
    /// may belong to someone else, so a block reaching past it is read only when asked for.
    TCipherPipeline(TMode mode, std::vector<TCipherLayer> layers, TStream& raw, int threads, std::int64_t readLimit);
    ~TCipherPipeline();
    TCipherPipeline(const TCipherPipeline&) = delete;
    TCipherPipeline& operator=(const TCipherPipeline&) = delete;

    /// Takes the first length bytes of block (of BlockSize bytes) and gives back a free buffer
    /// of the same size in its place; waits while every buffer is in flight.
    void Write(SecureBytes& block, std::size_t length);
    /// Writes every block handed over to Raw, waiting for those still being ciphered.
    void Drain();
    /// Swaps the next deciphered block into block and returns its length; 0 once Raw has ended.
    std::size_t Read(SecureBytes& block);

    /// Threads of all pipelines alive in the process, for tests that check the joins.
    static int LiveThreads();

private:
    struct TSlot {
        SecureBytes Data;
        std::size_t Length = 0;
        bool Last = false;
        std::exception_ptr Error;
    };
    struct TGroup {
        std::size_t First = 0;  // layers [First, End) in cascade order
        std::size_t End = 0;
    };
    struct TSplit;

    void StageLoop(std::size_t stage);
    void SourceLoop();
    void Cipher(const TGroup& group, TSlot& slot);
    void Decipher(std::size_t layer, TSlot& slot);
    /// With the lock held: writes the oldest finished block to Raw; false when none is ready.
    bool WriteOut(std::unique_lock<std::mutex>& lock);
    void Fail(std::exception_ptr error);
    void Stop() noexcept;
    void Raise();

    TMode m_mode;
    std::vector<TCipherLayer> m_layers;
    std::vector<std::unique_ptr<TSplit>> m_splits;  // per layer; null: sequential
    TStream& m_raw;
    std::int64_t m_readLimit;
    std::int64_t m_sourcePos = 0;
    std::vector<TGroup> m_groups;
    std::vector<TSlot> m_slots;

    // One lock, but a wake-up only for the thread that can go on: waking every thread at each
    // hand-off costs more than the ciphering on a virtual machine.
    std::mutex m_mutex;
    std::unique_ptr<std::condition_variable[]> m_ready;  // one per queue
    std::condition_variable m_sourceReady;               // a free buffer or a request
    std::deque<std::size_t> m_free;
    // Stage i ciphers group i (reading: from the bottom of the cascade up) and hands its block
    // on to queue i + 1; m_queues.back() holds the finished blocks. Reading, the source thread
    // feeds queue 0.
    std::vector<std::deque<std::size_t>> m_queues;
    bool m_stop = false;
    bool m_sourceEnded = false;
    std::exception_ptr m_failure;  // writing: the first worker failure
    std::size_t m_inFlight = 0;  // blocks taken in and not yet written (or handed out)
    std::size_t m_requested = 0;  // reading: blocks asked for by the caller
    std::size_t m_admitted = 0;   // reading: blocks the source thread has started
    std::unique_ptr<TTaskPool> m_pool;
    std::vector<pthread_t> m_threads;
};

}  // namespace qv
