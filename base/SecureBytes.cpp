#include "base/SecureBytes.h"

#include <cstring>
#include <new>

namespace qv {

// The empty asm that "reads" the buffer and clobbers memory tells the compiler the stores are
// observed, so it cannot drop the fill as a dead store before a free.
void SecureFill(void* data, unsigned char value, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    std::memset(data, value, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

void SecureWipe(void* data, std::size_t size) noexcept {
    SecureFill(data, 0, size);
}

namespace {

// Written only before threads start (by the heap wiping's start-up), read afterwards.
constinit TWipedBlockRelease g_wipedBlockRelease = nullptr;

}  // namespace

void SetWipedBlockRelease(TWipedBlockRelease release) noexcept {
    g_wipedBlockRelease = release;
}

void ReleaseWipedBlock(void* block, std::size_t wiped) noexcept {
    if (block == nullptr) return;
    if (g_wipedBlockRelease != nullptr) {
        g_wipedBlockRelease(block, wiped);
        return;
    }
    ::operator delete(block);
}

void ReleaseWipedArray(void* block, std::size_t wiped) noexcept {
    if (block == nullptr) return;
    if (g_wipedBlockRelease != nullptr) {
        g_wipedBlockRelease(block, wiped);
        return;
    }
    ::operator delete[](block);
}

}  // namespace qv
