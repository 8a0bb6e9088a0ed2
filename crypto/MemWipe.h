#pragma once

// Heap wiping: every block released through the heap's free entry is overwritten with 0x55 first,
// and a shrinking reallocation overwrites the bytes it cuts off, so that passwords, keys and
// record values do not linger in freed memory. Nothing calls it by name: the desktop program's
// free and realloc (crypto/hook/MemWipeHook.cpp) forward through the current heap entry table, and
// InstallMemWipe, run before the program's own start-up, puts the wiping entries into it.
//
// The entries are C's: free returns nothing and realloc returns the new block, so WipeAndFree and
// WipingFreeMem return nothing and WipingReallocMem returns the block. The entries raise nothing,
// which is why nothing here catches.

#include <cstddef>

namespace qv {

/// The heap's entry points, in their C signatures; glibc's by default.
struct THeapEntryTable {
    void* (*allocate)(std::size_t size) noexcept;
    void (*free)(void* block) noexcept;
    void* (*allocateZeroed)(std::size_t count, std::size_t size) noexcept;
    void* (*reallocate)(void* block, std::size_t size) noexcept;
    std::size_t (*usableSize)(void* block) noexcept;

    bool operator==(const THeapEntryTable&) const = default;
};

/// The table the process's free and realloc go through now.
THeapEntryTable GetHeapEntryTable() noexcept;
/// Replaces the current table as a whole. Not synchronised: done before any thread starts.
void SetHeapEntryTable(const THeapEntryTable& table) noexcept;
/// The table that was current when InstallMemWipe ran; its allocate entry is empty before that.
const THeapEntryTable& SavedHeapEntryTable() noexcept;

/// Saves the current table and makes current a copy whose free and reallocate entries wipe. A
/// second call changes nothing (it never saves the wiping entries as the previous ones).
void InstallMemWipe() noexcept;

/// The installed free entry: WipeAndFree through the saved table.
void WipingFreeMem(void* block) noexcept;
/// The installed reallocate entry. A shrink (to 0 too) overwrites the bytes it cuts off before
/// the saved reallocate entry runs. A growth beyond the usable size allocates a new block, copies
/// the old usable bytes and wipes and frees the old block, so no unwiped copy is left where the
/// block was; when that allocation fails it returns null and leaves the block as it was.
void* WipingReallocMem(void* block, std::size_t size) noexcept;
/// The release of a block whose first wiped bytes its owner has just wiped: overwrites only the
/// usable bytes past those with 0x55 and frees it through the saved table. For the desktop
/// program's start-up to hand to SetWipedBlockRelease, where the saved table is glibc's and
/// ::operator new allocates from it.
void ReleaseWipedThroughSaved(void* block, std::size_t wiped) noexcept;
/// Overwrites the usable size of block with 0x55 and frees it through table; a null block calls
/// nothing.
void WipeAndFree(void* block, const THeapEntryTable& table) noexcept;

}  // namespace qv
