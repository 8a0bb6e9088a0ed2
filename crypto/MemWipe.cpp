#include "crypto/MemWipe.h"

#include <malloc.h>

#include <cstring>

#include "base/SecureBytes.h"

// glibc's own entry points, which an executable's free or realloc does not replace.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* block, std::size_t size) noexcept;
}

namespace qv {

namespace {

constexpr unsigned char kWipeByte = 0x55;

// Constant-initialised, so valid for the frees of the shared libraries' constructors, which run
// before any of ours. Written only before main (by InstallMemWipe) and read afterwards.
constinit THeapEntryTable g_current{&__libc_malloc, &__libc_free, &__libc_calloc, &__libc_realloc,
                                    &malloc_usable_size};
constinit THeapEntryTable g_saved{};

}  // namespace

THeapEntryTable GetHeapEntryTable() noexcept {
    return g_current;
}

void SetHeapEntryTable(const THeapEntryTable& table) noexcept {
    g_current = table;
}

const THeapEntryTable& SavedHeapEntryTable() noexcept {
    return g_saved;
}

void InstallMemWipe() noexcept {
    if (g_saved.allocate != nullptr) return;
    g_saved = GetHeapEntryTable();
    THeapEntryTable wiping = g_saved;
    wiping.free = &WipingFreeMem;
    wiping.reallocate = &WipingReallocMem;
    SetHeapEntryTable(wiping);
}

void WipeAndFree(void* block, const THeapEntryTable& table) noexcept {
    if (block == nullptr) return;
    // The usable size, not the size once asked for: the slack past it may hold an earlier
    // occupant's bytes or the tail of a string that shrank in place.
    const std::size_t usable = table.usableSize(block);
    if (usable > 0) SecureFill(block, kWipeByte, usable);
    table.free(block);
}

void ReleaseWipedThroughSaved(void* block, std::size_t wiped) noexcept {
    if (block == nullptr) return;
    const THeapEntryTable& saved = g_saved.free != nullptr ? g_saved : g_current;
    // The owner wiped what it asked for; the slack up to the usable size is not its to know.
    const std::size_t usable = saved.usableSize(block);
    if (usable > wiped) SecureFill(static_cast<unsigned char*>(block) + wiped, kWipeByte, usable - wiped);
    saved.free(block);
}

void WipingFreeMem(void* block) noexcept {
    WipeAndFree(block, g_saved);
}

void* WipingReallocMem(void* block, std::size_t size) noexcept {
    const THeapEntryTable& saved = g_saved;
    if (block == nullptr) return saved.reallocate(nullptr, size);
    const std::size_t usable = saved.usableSize(block);
    if (size <= usable) {
        // A shrink stays in place; the part cut off goes back to the heap. At size 0 that is the
        // whole block, which the reallocate entry then frees.
        if (size < usable) SecureFill(static_cast<unsigned char*>(block) + size, kWipeByte, usable - size);
        return saved.reallocate(block, size);
    }
    // The heap's own growth may move the block and free the old place as it is; so the move is
    // done here, where the old place can be wiped.
    void* grown = saved.allocate(size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, usable);
    WipeAndFree(block, saved);
    return grown;
}

}  // namespace qv
