// The cipher cascade of a large main part on several cores.
#include "database/CipherPipeline.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace qv {

namespace {

// Each layer enciphers and deciphers a block in pieces of this size, so changing it changes the
// bytes a container gets; Cipher and Decipher both step by it.
constexpr std::size_t kCallSize = 8192;  // the calls every layer ciphers in; part of the format
constexpr std::size_t kCallsPerBlock = TCipherPipeline::BlockSize / kCallSize;
// The largest cipher block, in bytes, that the parallel CBC path takes; it sizes the chains and
// carry arrays in Decipher, and a layer with a larger block deciphers on one thread.
constexpr std::size_t kMaxCipherBlock = 16;

// Counts threads that StartThread started and JoinAll has not yet joined; LiveThreads reports it.
std::atomic<int> g_liveThreads{0};

// The workers need little stack; a small one keeps their stacks in the C library's cache of
// stacks instead of mapping and unmapping 8 MB for every thread of every container.
constexpr std::size_t kStackSize = std::size_t{512} << 10;

// Takes over the heap function that StartThread handed to pthread_create, so it is freed when the
// body returns.
void* RunBody(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    (*body)();
    return nullptr;
}

/// Raises std::system_error when no thread can be had, as std::thread does.
pthread_t StartThread(std::function<void()> body) {
    // The function stays owned here until pthread_create succeeds: on failure it is freed on the
    // way out, and on success the new thread's RunBody owns it.
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) throw std::system_error(error, std::generic_category());
    pthread_attr_setstacksize(&attributes, kStackSize);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, RunBody, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category());
    owned.release();
    g_liveThreads.fetch_add(1);
    return thread;
}

// Clears the list after joining, so a later call, such as Stop after a failed constructor, joins
// no thread twice.
void JoinAll(std::vector<pthread_t>& threads) noexcept {
    for (const pthread_t thread : threads) {
        pthread_join(thread, nullptr);
        g_liveThreads.fetch_sub(1);
    }
    threads.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TTaskPool

struct TTaskPool::TJob {
    // A job lives on Run's stack: Next is the next index to hand out, Done counts finished
    // indices, and Error keeps only the first exception.
    const std::function<void(std::size_t)>* Task = nullptr;
    std::size_t Count = 0;
    std::size_t Next = 0;
    std::size_t Done = 0;
    std::exception_ptr Error;
};

// If a helper cannot be started, the ones already running are stopped and joined before the error
// goes on.
TTaskPool::TTaskPool(int helpers) {
    try {
        for (int i = 0; i < helpers; ++i) m_threads.push_back(StartThread([this] { HelperLoop(); }));
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        JoinAll(m_threads);
        throw;
    }
}

TTaskPool::~TTaskPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    JoinAll(m_threads);
}

// Called with the lock held; returns false when every index is already claimed. The job leaves
// m_jobs as soon as its last index is claimed, so helpers stop picking it up while earlier indices
// may still be running. Done is counted after the task, so Run's wait ends only when no thread
// still uses the job.
bool TTaskPool::RunOne(std::unique_lock<std::mutex>& lock, TJob& job) {
    if (job.Next >= job.Count) return false;
    const std::size_t index = job.Next++;
    if (job.Next == job.Count) m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), &job));
    lock.unlock();
    std::exception_ptr error;
    try {
        (*job.Task)(index);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !job.Error) job.Error = error;
    if (++job.Done == job.Count) m_done.notify_all();
    return true;
}

// Helpers always work on the front job, one index at a time, and leave at once when m_stop is set.
void TTaskPool::HelperLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_stop) return;
        RunOne(lock, *m_jobs.front());
    }
}

// The caller claims indices of its own job too, so a pool with no helpers runs every index on this
// thread. It then waits for indices that helpers still run, because they reference job and task on
// this stack, and rethrows the first error only after all have finished.
void TTaskPool::Run(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    TJob job;
    job.Task = &task;
    job.Count = count;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_jobs.push_back(&job);
    m_work.notify_all();
    while (RunOne(lock, job)) {
    }
    m_done.wait(lock, [&job] { return job.Done == job.Count; });
    if (job.Error) std::rethrow_exception(job.Error);
}

// ---------------------------------------------------------------------------------------------
// TCipherPipeline

/// A CBC layer's extra instances: deciphering call j of a block needs only the ciphertext block
/// in front of it as its chaining value, so the calls of one block can run at once.
struct TCipherPipeline::TSplit {
    TCrypto_blockcipher* Main = nullptr;
    std::size_t CipherBlock = 0;
    std::vector<std::unique_ptr<TCrypto_cipher>> Extra;  // for calls 1..7
};

TCipherPipeline::TCipherPipeline(TMode mode, std::vector<TCipherLayer> layers, TStream& raw, int threads,
                                 std::int64_t readLimit)
    : m_mode(mode), m_layers(std::move(layers)), m_raw(raw), m_readLimit(readLimit) {
    const std::size_t layerCount = m_layers.size();
    // For example, 5 layers and 2 threads give two groups, layers [0,2) and [2,5); 0 threads still
    // give one group.
    const std::size_t groups = std::max<std::size_t>(1, std::min<std::size_t>(threads, layerCount));
    // Adjacent layers share a thread when there are fewer threads than layers.
    for (std::size_t g = 0; g < groups; ++g) m_groups.push_back({g * layerCount / groups, (g + 1) * layerCount / groups});

    if (m_mode == TMode::Read) {
        // The source thread counts from here to decide which blocks lie wholly before readLimit.
        m_sourcePos = m_raw.Position();
        m_splits.resize(layerCount);
        // Splits are made only when there is a pool, and Decipher reaches m_pool only through a
        // split.
        if (threads > 1) {
            for (std::size_t i = 0; i < layerCount; ++i) {
                auto* block = dynamic_cast<TCrypto_blockcipher*>(m_layers[i].Cipher);
                if (block == nullptr || block->CipherMode() != cmCBC || !m_layers[i].Spawn) continue;
                const auto size = static_cast<std::size_t>(block->BlockBits() / 8);
                // The block size must divide kCallSize so every call starts on a cipher block, and
                // must fit the chaining arrays.
                if (size == 0 || size > kMaxCipherBlock || kCallSize % size != 0) continue;
                auto split = std::make_unique<TSplit>();
                split->Main = block;
                split->CipherBlock = size;
                for (std::size_t j = 1; j < kCallsPerBlock; ++j) {
                    std::unique_ptr<TCrypto_cipher> extra = m_layers[i].Spawn();
                    auto* extraBlock = dynamic_cast<TCrypto_blockcipher*>(extra.get());
                    // A spawned instance that is no block cipher ends the loop; the size check
                    // below then leaves this layer without a split.
                    if (extraBlock == nullptr) break;
                    extraBlock->SetCipherMode(cmCBC);
                    split->Extra.push_back(std::move(extra));
                }
                if (split->Extra.size() == kCallsPerBlock - 1) m_splits[i] = std::move(split);
            }
            // One helper fewer than threads, because the stage thread that calls Run works on the
            // calls too.
            m_pool = std::make_unique<TTaskPool>(threads - 1);
        }
    }

    // Two blocks per stage keep every stage busy while its neighbours hand over.
    m_slots.resize(2 * (groups + 1) + 2);
    // Every slot starts free; with 3 groups there are 2 * 4 + 2 = 10 slots.
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        m_slots[i].Data.resize(BlockSize);
        m_free.push_back(i);
    }
    // Queue s feeds stage s; the last queue holds finished blocks for Write, Drain or Read, and
    // each queue has its own condition variable in m_ready.
    m_queues.resize(groups + 1);
    m_ready = std::make_unique<std::condition_variable[]>(groups + 1);
    try {
        // Read mode adds one source thread after the stages; if any start fails, Stop joins those
        // already started.
        for (std::size_t s = 0; s < groups; ++s) m_threads.push_back(StartThread([this, s] { StageLoop(s); }));
        if (m_mode == TMode::Read) m_threads.push_back(StartThread([this] { SourceLoop(); }));
    } catch (...) {
        Stop();
        throw;
    }
}

TCipherPipeline::~TCipherPipeline() {
    Stop();
}

int TCipherPipeline::LiveThreads() {
    return g_liveThreads.load();
}

// The flag is set under the mutex before the notifications, so no waiter can check its predicate
// and then miss the wake-up. The pool goes only after the stages are joined, since a stage may be
// inside m_pool->Run.
void TCipherPipeline::Stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_sourceReady.notify_all();
    for (std::size_t i = 0; i < m_queues.size(); ++i) m_ready[i].notify_all();
    JoinAll(m_threads);
    m_pool.reset();
}

// Called with the lock held; keeps the first failure and wakes a writer waiting on the last queue,
// whose predicate checks m_failure.
void TCipherPipeline::Fail(std::exception_ptr error) {
    if (!m_failure) m_failure = std::move(error);
    m_ready[m_queues.size() - 1].notify_all();
}

void TCipherPipeline::Raise() {
    if (m_failure) std::rethrow_exception(m_failure);
}

// Called with the lock held. Writes the oldest finished block with the lock released so the stages
// go on, and returns its slot and the in-flight count whether or not the write throws.
bool TCipherPipeline::WriteOut(std::unique_lock<std::mutex>& lock) {
    std::deque<std::size_t>& done = m_queues.back();
    if (done.empty()) return false;
    const std::size_t index = done.front();
    done.pop_front();
    TSlot& slot = m_slots[index];
    lock.unlock();
    try {
        m_raw.WriteBuffer(slot.Data.data(), slot.Length);
    } catch (...) {
        lock.lock();
        m_free.push_back(index);
        --m_inFlight;
        throw;
    }
    lock.lock();
    m_free.push_back(index);
    --m_inFlight;
    return true;
}

// The caller's buffer is swapped into a slot, so the caller gets back the slot's previous buffer,
// not its data. When no slot is free, finished blocks are written out first and then awaited.
void TCipherPipeline::Write(SecureBytes& block, std::size_t length) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        Raise();
        while (WriteOut(lock)) {
        }
        if (!m_free.empty()) break;
        m_ready[m_queues.size() - 1].wait(lock, [this] { return m_failure || !m_queues.back().empty(); });
    }
    // Blocks go through the stages in the order Write hands them in, so they reach the stream in
    // that order.
    const std::size_t index = m_free.front();
    m_free.pop_front();
    TSlot& slot = m_slots[index];
    slot.Data.swap(block);
    slot.Length = length;
    ++m_inFlight;
    m_queues[0].push_back(index);
    m_ready[0].notify_one();
}

// Returns once every block handed to Write has been written; a stored failure is raised first.
void TCipherPipeline::Drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        Raise();
        while (WriteOut(lock)) {
        }
        if (m_inFlight == 0) return;
        m_ready[m_queues.size() - 1].wait(lock, [this] { return m_failure || !m_queues.back().empty(); });
    }
}

std::size_t TCipherPipeline::Read(SecureBytes& block) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each request lets SourceLoop read one block past readLimit.
    ++m_requested;
    m_sourceReady.notify_one();
    std::deque<std::size_t>& output = m_queues.back();
    // Waits for a finished block, or for the end when the source has stopped and no block is still
    // in the stages.
    m_ready[m_queues.size() - 1].wait(lock, [&] { return !output.empty() || (m_sourceEnded && m_inFlight == 0); });
    if (output.empty()) {
        // Nothing more comes: keep the count of requests from running ahead of the blocks.
        --m_requested;
        return 0;
    }
    const std::size_t index = output.front();
    output.pop_front();
    --m_inFlight;
    TSlot& slot = m_slots[index];
    // A slot with an error keeps its buffer and goes back to the free list before the error is
    // rethrown.
    std::exception_ptr error = std::move(slot.Error);
    slot.Error = nullptr;
    const std::size_t length = slot.Length;
    if (!error) slot.Data.swap(block);
    m_free.push_back(index);
    m_sourceReady.notify_one();
    if (error) std::rethrow_exception(error);
    return length;
}

void TCipherPipeline::SourceLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // A block wholly before the limit is the container's own; one reaching past it is read
        // only once the caller needs it, as the single-threaded reader does.
        const bool ahead = m_readLimit >= 0 && m_sourcePos + static_cast<std::int64_t>(BlockSize) <= m_readLimit;
        m_sourceReady.wait(lock, [&] {
            // Also waits for a free slot, and reads nothing more once a block has ended the
            // source.
            return m_stop || (!m_sourceEnded && !m_free.empty() && (ahead || m_admitted < m_requested));
        });
        if (m_stop) return;
        const std::size_t index = m_free.front();
        m_free.pop_front();
        ++m_admitted;
        ++m_inFlight;
        lock.unlock();

        TSlot& slot = m_slots[index];
        slot.Length = 0;
        try {
            // Short reads are repeated until the block is full or the stream returns 0.
            while (slot.Length < BlockSize) {
                const std::size_t got = m_raw.Read(slot.Data.data() + slot.Length, BlockSize - slot.Length);
                if (got == 0) break;
                slot.Length += got;
            }
        } catch (...) {
            slot.Error = std::current_exception();
        }
        m_sourcePos += static_cast<std::int64_t>(slot.Length);
        // A short block or a read error is the last block; m_sourceEnded stops further reads.
        slot.Last = slot.Length < BlockSize || slot.Error;

        lock.lock();
        if (slot.Last) m_sourceEnded = true;
        m_queues[0].push_back(index);
        m_ready[0].notify_one();
    }
}

// In write mode stage s runs group s forward; in read mode it runs the mirrored group backward.
// With groups [0,2) and [2,5), read stage 0 deciphers layers 4, 3, 2 and stage 1 layers 1, 0.
void TCipherPipeline::StageLoop(std::size_t stage) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_ready[stage].wait(lock, [&] { return m_stop || !m_queues[stage].empty(); });
        if (m_stop) return;
        const std::size_t index = m_queues[stage].front();
        m_queues[stage].pop_front();
        TSlot& slot = m_slots[index];
        // After a failure the rest is dropped: the container is lost anyway, and the caller
        // learns of it at its next block or at the end.
        const bool skip = m_mode == TMode::Write ? static_cast<bool>(m_failure) : static_cast<bool>(slot.Error);
        lock.unlock();
        std::exception_ptr error;
        if (!skip) {
            try {
                if (m_mode == TMode::Write) {
                    Cipher(m_groups[stage], slot);
                } else {
                    const TGroup& group = m_groups[m_groups.size() - 1 - stage];
                    for (std::size_t layer = group.End; layer-- > group.First;) Decipher(layer, slot);
                }
            } catch (...) {
                error = std::current_exception();
            }
        }
        lock.lock();
        // In write mode, once anything has failed, each slot goes straight back to the free list
        // and its block is never written. In read mode the error travels with the slot to Read.
        if (m_mode == TMode::Write) {
            if (error) Fail(error);
            if (m_failure) {
                m_free.push_back(index);
                --m_inFlight;
            } else {
                m_queues[stage + 1].push_back(index);
            }
        } else {
            if (error) slot.Error = error;
            m_queues[stage + 1].push_back(index);
        }
        // For the last stage this wakes the caller's queue.
        m_ready[stage + 1].notify_one();
    }
}

// Each layer in cascade order runs over the whole block in kCallSize pieces; the last piece may be
// shorter.
void TCipherPipeline::Cipher(const TGroup& group, TSlot& slot) {
    std::uint8_t* data = slot.Data.data();
    for (std::size_t layer = group.First; layer < group.End; ++layer) {
        TCrypto_cipher& cipher = *m_layers[layer].Cipher;
        for (std::size_t at = 0; at < slot.Length; at += kCallSize) {
            const std::size_t size = std::min(kCallSize, slot.Length - at);
            cipher.EncryptBuffer(data + at, data + at, static_cast<std::uint32_t>(size));
        }
    }
}

void TCipherPipeline::Decipher(std::size_t layer, TSlot& slot) {
    std::uint8_t* data = slot.Data.data();
    const std::size_t length = slot.Length;
    const TSplit* split = m_splits[layer].get();
    // For example, a length of 20000 gives 3 calls: 8192, 8192 and 3616 bytes.
    const std::size_t calls = (length + kCallSize - 1) / kCallSize;
    // A block that does not end on a cipher block is the last one, cut short: its tail changes
    // the chaining block, so it goes the single-threaded way.
    if (split == nullptr || calls < 2 || length % split->CipherBlock != 0) {
        TCrypto_cipher& cipher = *m_layers[layer].Cipher;
        for (std::size_t at = 0; at < length; at += kCallSize) {
            const std::size_t size = std::min(kCallSize, length - at);
            cipher.DecryptBuffer(data + at, data + at, static_cast<std::uint32_t>(size));
        }
        return;
    }
    const std::size_t n = split->CipherBlock;
    // Every chaining value is ciphertext, taken before the calls overwrite it in place.
    std::uint8_t chains[kCallsPerBlock][kMaxCipherBlock];
    std::uint8_t carry[kMaxCipherBlock];
    // The chaining value for call j is the last cipher block of call j - 1. It is copied before
    // any call runs, because the calls decipher in place.
    for (std::size_t j = 1; j < calls; ++j) std::memcpy(chains[j], data + j * kCallSize - n, n);
    // The block's last ciphertext block, kept to chain into the next block.
    std::memcpy(carry, data + length - n, n);
    m_pool->Run(calls, [&](std::size_t j) {
        const std::size_t at = j * kCallSize;
        const auto size = static_cast<std::uint32_t>(std::min(kCallSize, length - at));
        if (j == 0) {
            // Call 0 goes on from the main instance's chaining state, left there by the previous
            // block.
            split->Main->DecryptBuffer(data, data, size);
            return;
        }
        auto& cipher = static_cast<TCrypto_blockcipher&>(*split->Extra[j - 1]);
        cipher.LoadIV(chains[j]);
        cipher.DecryptBuffer(data + at, data + at, size);
    });
    // The main instance goes on from the block's last ciphertext block, as after a single run.
    split->Main->LoadIV(carry);
}

}  // namespace qv
