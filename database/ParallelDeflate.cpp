// One zlib stream compressed on several threads.
#include "database/ParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "database/ZlibStreams.h"

namespace qv {

namespace {

std::atomic<std::size_t> g_runningWorkers{0};

std::mutex g_faultMutex;
std::function<int(std::size_t)> g_chunkFault;

int StagedFault(std::size_t index) {
    const std::lock_guard<std::mutex> lock(g_faultMutex);
    return g_chunkFault ? g_chunkFault(index) : Z_OK;
}

// The header zlib writes for deflateInit at the default level: 32 KiB window, FLEVEL 2, no
// dictionary.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x9C};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct TParallelDeflate::Job {
    SecureBytes input;  // the dictionary, then the chunk
    std::size_t dictSize = 0;
    std::size_t size = 0;  // chunk bytes
    std::size_t index = 0;
    bool last = false;
    // Set by the worker; read by the caller once done, under the mutex that publishes done.
    SecureBytes output;
    std::size_t outSize = 0;
    std::uint32_t adler = 1;
    bool done = false;
    std::exception_ptr error;
};

struct TParallelDeflate::Shared {
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable jobDone;
    std::deque<Job*> queue;
    bool stop = false;
};

TParallelDeflate::TParallelDeflate(TStream& dest, unsigned threads, std::size_t chunkSize)
    : m_dest(dest),
      m_threads(std::max(threads, 1u)),
      m_chunkSize(std::max(chunkSize, DictionarySize)),
      // Two chunks a worker: one being compressed, one waiting, so no worker idles while the
      // caller writes out; the memory stays a few chunks a thread.
      m_maxInFlight(2 * std::max(threads, 1u)),
      m_current(std::make_unique<Job>()),
      m_shared(std::make_unique<Shared>()) {}

TParallelDeflate::~TParallelDeflate() {
    StopWorkers();
}

const std::uint8_t* TParallelDeflate::Pending() const {
    return m_current->input.data() + m_current->dictSize;
}

std::size_t TParallelDeflate::PendingSize() const {
    return m_current->size;
}

std::size_t TParallelDeflate::RunningWorkers() {
    return g_runningWorkers.load();
}

void TParallelDeflate::SetChunkFaultForTests(std::function<int(std::size_t index)> fault) {
    const std::lock_guard<std::mutex> lock(g_faultMutex);
    g_chunkFault = std::move(fault);
}

void TParallelDeflate::Write(const std::uint8_t* data, std::size_t count) {
    if (m_error) std::rethrow_exception(m_error);
    if (m_finished) throw EStreamError("Invalid compression stream operation");
    while (count > 0) {
        // A full chunk is sent only when more input follows, since the last chunk ends the
        // stream and is compressed differently.
        if (m_current->size == m_chunkSize) Dispatch(false);
        Job& job = *m_current;
        const std::size_t n = std::min(count, m_chunkSize - job.size);
        // The first chunk's buffer grows with the input, so that a small container (most
        // attachments) does not take a whole chunk for a few kilobytes.
        if (job.input.size() < job.dictSize + job.size + n) job.input.resize(job.dictSize + job.size + n);
        std::memcpy(job.input.data() + job.dictSize + job.size, data, n);
        job.size += n;
        data += n;
        count -= n;
    }
}

void TParallelDeflate::Finish() {
    if (m_error) std::rethrow_exception(m_error);
    if (m_finished) return;
    m_finished = true;
    Dispatch(true);
    while (!m_inFlight.empty()) DrainFront(true);
    StopWorkers();
    const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(m_adler >> 24), static_cast<std::uint8_t>(m_adler >> 16),
                                     static_cast<std::uint8_t>(m_adler >> 8), static_cast<std::uint8_t>(m_adler)};
    try {
        m_dest.WriteBuffer(trailer, sizeof trailer);
    } catch (...) {
        m_error = std::current_exception();
        throw;
    }
}

void TParallelDeflate::Dispatch(bool last) {
    // Bounded memory: before another chunk goes out, the oldest ones finished are written, and
    // with the limit reached the caller waits for the oldest.
    DrainFront(false);
    if (m_inFlight.size() >= m_maxInFlight) DrainFront(true);
    if (m_workers.empty()) StartWorkers();

    std::unique_ptr<Job> next;
    if (!last) {
        if (!m_spare.empty()) {
            next = std::move(m_spare.back());
            m_spare.pop_back();
        } else {
            next = std::make_unique<Job>();
        }
        next->input.resize(DictionarySize + m_chunkSize);
        next->dictSize = DictionarySize;
        next->size = 0;
        // The chunk is at least a dictionary long, so the window ends inside it.
        const Job& full = *m_current;
        std::memcpy(next->input.data(), full.input.data() + full.dictSize + full.size - DictionarySize, DictionarySize);
    }
    Job* job = m_current.get();
    job->index = m_nextIndex++;
    job->last = last;
    job->done = false;
    job->error = nullptr;
    m_inFlight.push_back(std::move(m_current));
    m_current = std::move(next);
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->queue.push_back(job);
    }
    m_shared->workReady.notify_one();
}

void TParallelDeflate::DrainFront(bool wait) {
    while (!m_inFlight.empty()) {
        Job& job = *m_inFlight.front();
        {
            std::unique_lock<std::mutex> lock(m_shared->mutex);
            if (wait) {
                m_shared->jobDone.wait(lock, [&] { return job.done; });
            } else if (!job.done) {
                return;
            }
        }
        if (job.error) Fail(job.error);
        try {
            WriteOut(job);
        } catch (...) {
            Fail(std::current_exception());
        }
        std::unique_ptr<Job> finished = std::move(m_inFlight.front());
        m_inFlight.pop_front();
        // The output held compressed content: it is wiped when freed, and kept for reuse.
        SecureWipe(finished->output.data(), finished->outSize);
        finished->outSize = 0;
        m_spare.push_back(std::move(finished));
        if (wait) return;
    }
}

void TParallelDeflate::WriteOut(Job& job) {
    if (job.index == 0) m_dest.WriteBuffer(kZlibHeader, sizeof kZlibHeader);
    if (job.outSize > 0) m_dest.WriteBuffer(job.output.data(), job.outSize);
    m_adler = static_cast<std::uint32_t>(adler32_combine(m_adler, job.adler, static_cast<z_off_t>(job.size)));
}

void TParallelDeflate::Fail(std::exception_ptr error) {
    // No worker outlives a failure: the owner may keep this stream a while before destroying it.
    m_error = error;
    StopWorkers();
    m_inFlight.clear();
    std::rethrow_exception(error);
}

void TParallelDeflate::StartWorkers() {
    m_workers.reserve(m_threads);
    for (unsigned i = 0; i < m_threads; ++i) {
        m_workers.emplace_back([this] { WorkerLoop(); });
        ++g_runningWorkers;
    }
}

void TParallelDeflate::StopWorkers() noexcept {
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->queue.clear();
    }
    m_shared->workReady.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
        --g_runningWorkers;
    }
    m_workers.clear();
}

namespace {

// One worker's deflater, kept from chunk to chunk (deflateReset) so that each chunk does not
// pay for zlib's allocation of its window and tables.
class TChunkDeflater final {
public:
    TChunkDeflater() { UseWipingAllocator(m_z); }
    ~TChunkDeflater() {
        if (m_initialised) deflateEnd(&m_z);
    }
    TChunkDeflater(const TChunkDeflater&) = delete;
    TChunkDeflater& operator=(const TChunkDeflater&) = delete;

    // Raw deflate (no header or trailer: the stream has one of each), at the default level with
    // zlib's default window and memory, as deflateInit sets them for the serial stream.
    void Compress(const std::uint8_t* dict, std::size_t dictSize, const std::uint8_t* data, std::size_t size,
                  bool last, SecureBytes& output, std::size_t& outSize) {
        int rc = Z_OK;
        if (!m_initialised) {
            rc = deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            if (rc != Z_OK) throw EZCompressionError(rc);
            m_initialised = true;
        } else {
            rc = deflateReset(&m_z);
            if (rc != Z_OK) throw EZCompressionError(rc);
        }
        if (dictSize > 0) {
            rc = deflateSetDictionary(&m_z, dict, static_cast<uInt>(dictSize));
            if (rc != Z_OK) throw EZCompressionError(rc);
        }
        // deflateBound covers a finished stream; a flushed one adds its empty stored block.
        const std::size_t bound = deflateBound(&m_z, static_cast<uLong>(size)) + 16;
        if (output.size() < bound) output.resize(bound);
        outSize = 0;
        m_z.next_in = const_cast<Bytef*>(data);
        m_z.avail_in = static_cast<uInt>(size);
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (outSize == output.size()) output.resize(output.size() + output.size() / 2);
            m_z.next_out = output.data() + outSize;
            m_z.avail_out = static_cast<uInt>(output.size() - outSize);
            rc = deflate(&m_z, flush);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw EZCompressionError(rc);
            outSize = output.size() - m_z.avail_out;
            if (last ? rc == Z_STREAM_END : (m_z.avail_in == 0 && m_z.avail_out != 0)) break;
        }
        m_z.next_in = Z_NULL;
    }

private:
    z_stream m_z{};
    bool m_initialised = false;
};

}  // namespace

void TParallelDeflate::WorkerLoop() {
    TChunkDeflater deflater;
    Shared& shared = *m_shared;
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.workReady.wait(lock, [&] { return shared.stop || !shared.queue.empty(); });
            if (shared.stop) return;
            job = shared.queue.front();
            shared.queue.pop_front();
        }
        // A failure is the job's result, raised by the caller when it reaches this chunk: the
        // exception a serial deflate would have raised, where the serial path raises it.
        std::exception_ptr error;
        try {
            if (const int fault = StagedFault(job->index); fault != Z_OK) throw EZCompressionError(fault);
            const std::uint8_t* chunk = job->input.data() + job->dictSize;
            deflater.Compress(job->input.data(), job->dictSize, chunk, job->size, job->last, job->output,
                              job->outSize);
            job->adler = static_cast<std::uint32_t>(adler32(1, chunk, static_cast<uInt>(job->size)));
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            job->error = error;
            job->done = true;
        }
        shared.jobDone.notify_all();
    }
}

}  // namespace qv
