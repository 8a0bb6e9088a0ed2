/*
 * Works out how many threads a container's work may use. The count is the cores the affinity mask
 * allows, or the hardware count when that is smaller, clamped to 1..8 and found once. A positive
 * count set by SetContainerThreads overrides it, capped at 8.
 */
#include "database/ContainerThreads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qv {

namespace {

constexpr int kMaxThreads = 8;

std::atomic<int> g_forced{0};

int UsableCores() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        // hardware_concurrency may return 0. For example, with 16 cores and a mask of 4, cores
        // becomes 4.
        if (allowed > 0 && (cores <= 0 || allowed < cores)) cores = allowed;
    }
    return std::clamp(cores, 1, kMaxThreads);
}

}  // namespace

int ContainerThreads() {
    // Computed on the first call only.
    static const int cores = UsableCores();
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced > 0 ? std::min(forced, kMaxThreads) : cores;
}

void SetContainerThreads(int count) {
    // A negative count is stored as 0, which falls back to the machine's count.
    g_forced.store(std::max(count, 0), std::memory_order_relaxed);
}

}  // namespace qv
