#include "base/BlockArena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace qv {

void* TBlockArena::Take(std::size_t bytes, std::size_t align) {
    const auto room = [&]() -> std::uint8_t* {
        const auto at = reinterpret_cast<std::uintptr_t>(m_next);
        const std::uintptr_t aligned = (at + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
        if (m_next == nullptr || aligned > reinterpret_cast<std::uintptr_t>(m_end) ||
            bytes > reinterpret_cast<std::uintptr_t>(m_end) - aligned)
            return nullptr;
        return reinterpret_cast<std::uint8_t*>(aligned);
    };
    std::uint8_t* at = room();
    if (at == nullptr) {
        if (bytes > std::numeric_limits<std::size_t>::max() - align) throw std::bad_alloc();
        NewBlock(bytes + align);
        at = room();
    }
    const auto used = static_cast<std::size_t>(at + bytes - m_next);
    m_next = at + bytes;
    m_taken += used;
    m_expected = m_expected > used ? m_expected - used : 0;
    return at;
}

void TBlockArena::NewBlock(std::size_t least) {
    std::size_t size = std::max(kFirstBlock, m_taken);
    size = std::min(size, m_expected);
    size = std::max(size, least);
    void* memory = nullptr;
    if (size >= kHugePage) {
        // Filling a large block is mostly page faults: asked for transparent huge pages, it takes
        // one per 2 MiB instead of one per 4 KiB where the system allows it.
        size = (size + kHugePage - 1) / kHugePage * kHugePage;
        memory = std::aligned_alloc(kHugePage, size);
        if (memory != nullptr) ::madvise(memory, size, MADV_HUGEPAGE);
    } else {
        memory = std::malloc(size);
    }
    if (memory == nullptr) throw std::bad_alloc();
    try {
        m_blocks.push_back({static_cast<std::uint8_t*>(memory), size});
    } catch (...) {
        std::free(memory);
        throw;
    }
    m_next = static_cast<std::uint8_t*>(memory);
    m_end = m_next + size;
}

void TBlockArena::Release() noexcept {
    for (const TBlock& block : m_blocks) std::free(block.Start);
    m_blocks.clear();
    m_next = nullptr;
    m_end = nullptr;
    m_taken = 0;
    m_expected = std::numeric_limits<std::size_t>::max();
}

bool TBlockArena::Holds(const void* at) const {
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    return std::any_of(m_blocks.begin(), m_blocks.end(), [address](const TBlock& block) {
        const auto start = reinterpret_cast<std::uintptr_t>(block.Start);
        return address >= start && address - start < block.Size;
    });
}

}  // namespace qv
