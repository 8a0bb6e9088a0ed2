#pragma once

// How many threads a container's work may use: its cipher cascade and its deflate. One setting
// for both, so that a test or a benchmark that compares the paths switches them together.

namespace qv {

/// The cores this process may run on (a taskset or a container's cpuset can allow fewer than
/// the machine has), at most 8, the layers of the default cascade; or the count forced by
/// SetContainerThreads. 1 means the single-threaded paths, on the caller's thread.
int ContainerThreads();
/// Forces the count process-wide, for tests and benchmarks; 0 returns to the machine's count.
void SetContainerThreads(int count);

}  // namespace qv
