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
    if (!m_blocks.empty()) m_blocks.back().Used = static_cast<std::size_t>(m_next - m_blocks.back().Start);
    m_blocks.reserve(m_blocks.size() + 1);
    void* memory = nullptr;
    bool mapped = false;
    if (size >= kHugePage) {
        // A block this large is mapped on its own, aligned to a huge page and asked for
        // transparent huge pages: filling it is mostly page faults, one per 2 MiB instead of one
        // per 4 KiB where the system allows it. Mapped here rather than by the heap, whose
        // thresholds would adapt to such blocks and keep later ones of the process.
        size = (size + kHugePage - 1) / kHugePage * kHugePage;
        void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(static_cast<std::uintptr_t>(kHugePage) - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        if (aligned + size < start + size + kHugePage)
            ::munmap(reinterpret_cast<void*>(aligned + size), start + size + kHugePage - (aligned + size));
        memory = reinterpret_cast<void*>(aligned);
        ::madvise(memory, size, MADV_HUGEPAGE);
        mapped = true;
    } else {
        memory = std::malloc(size);
        if (memory == nullptr) throw std::bad_alloc();
    }
    m_blocks.push_back({static_cast<std::uint8_t*>(memory), size, 0, mapped});
    m_next = static_cast<std::uint8_t*>(memory);
    m_end = m_next + size;
}

void TBlockArena::Release() noexcept {
    if (!m_blocks.empty()) m_blocks.back().Used = static_cast<std::size_t>(m_next - m_blocks.back().Start);
    for (const TBlock& block : m_blocks) {
        if (block.Mapped) {
            // Out of the heap's reach, so out of its wiping: what was taken is wiped here (room
            // never taken was never written).
            SecureWipe(block.Start, block.Used);
            ::munmap(block.Start, block.Size);
        } else {
            std::free(block.Start);
        }
    }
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
