#pragma once

// The process's resident memory as the benchmarks report it: the sizes of /proc/self/status and
// a peak (VmHWM) reset at the start of a run through /proc/self/clear_refs.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::bench {

/// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in MB.
inline double StatusMegabytes(const char* key) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    double kb = 0;
    const std::size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, key, length) == 0) kb = std::strtod(line + length, nullptr);
    std::fclose(status);
    return kb / 1024;
}

/// Starts a new peak at the current resident size; returns that size in MB. The memory the
/// allocator kept from earlier runs (the worker threads' arenas among it) goes back to the system
/// first, so that a run that follows another does not start from what that one left.
inline double ResetPeak() {
    ::malloc_trim(0);
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    return StatusMegabytes("VmRSS:");
}

}  // namespace qv::bench
