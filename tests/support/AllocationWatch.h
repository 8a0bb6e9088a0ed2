#pragma once

// Watches over the heap in sanitizer builds, through the allocator's hooks: the largest block
// asked for (a stored length must never become an allocation), and the blocks still alive (a
// secret must never lie in plain in one of them). Without the hooks Available() is false and a
// test skips what it would check.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(QV_ASAN_RUNTIME)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace qv::test {

namespace detail {

/// Installs a watcher's pair of allocator hooks once; false where the allocator offers none.
template <void (*Malloc)(const volatile void*, std::size_t), void (*Free)(const volatile void*)>
bool InstallHooks() {
#if defined(__SANITIZE_ADDRESS__) || defined(QV_ASAN_RUNTIME)
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(Malloc, Free) != 0;
    return installed;
#else
    return false;
#endif
}

}  // namespace detail

/// The largest single heap block asked for while an instance lives (sanitizer builds only, where
/// the allocator offers hooks).
class LargestAllocation final {
public:
    LargestAllocation() {
        Available();
        s_largest = 0;
        s_tracking = true;
    }
    ~LargestAllocation() { s_tracking = false; }
    static bool Available() { return detail::InstallHooks<&OnMalloc, &OnFree>(); }
    std::size_t Largest() const {
        return s_largest;
    }

private:
    static void OnMalloc(const volatile void*, std::size_t size) {
        if (!s_tracking) return;
        std::size_t seen = s_largest.load();
        while (size > seen && !s_largest.compare_exchange_weak(seen, size)) {
        }
    }
    static void OnFree(const volatile void*) {}

    static inline std::atomic<std::size_t> s_largest{0};
    static inline std::atomic<bool> s_tracking{false};
};

namespace detail {

/// A fixed table of heap blocks, filled from the allocator's hooks (where nothing may allocate).
/// Tag gives each watcher a table of its own.
template <class Tag>
struct TBlockTable {
    struct Block {
        const void* at;
        std::size_t size;
    };
    static void Reset() {
        count = 0;
        overflow = false;
    }
    static void Add(const volatile void* at, std::size_t size) {
        if (count == kCapacity) {
            overflow = true;
            return;
        }
        blocks[count++] = {const_cast<const void*>(at), size};
    }
    /// Takes the block at `at` out of the table; false when it is not in it.
    static bool Take(const volatile void* at, Block& taken) {
        for (std::size_t i = count; i-- > 0;)
            if (blocks[i].at == const_cast<const void*>(at)) {
                taken = blocks[i];
                blocks[i].at = nullptr;
                return true;
            }
        return false;
    }
    static bool Holds(const Block& b, std::string_view text) {
        return b.at != nullptr && b.size >= text.size() && memmem(b.at, b.size, text.data(), text.size()) != nullptr;
    }

    static constexpr std::size_t kCapacity = 1 << 16;
    static inline Block blocks[kCapacity];
    static inline std::size_t count = 0;
    static inline bool overflow = false;
};

}  // namespace detail

/// Heap blocks allocated while an instance lives and not yet freed (sanitizer builds only).
class LiveBlocks final {
public:
    LiveBlocks() {
        Table::Reset();
        s_tracking = true;
    }
    ~LiveBlocks() { s_tracking = false; }
    static bool Available() { return detail::InstallHooks<&OnMalloc, &OnFree>(); }
    void Stop() { s_tracking = false; }
    bool Overflowed() const { return Table::overflow; }
    /// How many live blocks hold text.
    int Holding(std::string_view text) const {
        int found = 0;
        for (std::size_t i = 0; i < Table::count; ++i) found += Table::Holds(Table::blocks[i], text) ? 1 : 0;
        return found;
    }

private:
    using Table = detail::TBlockTable<LiveBlocks>;
    static void OnMalloc(const volatile void* at, std::size_t size) {
        if (s_tracking) Table::Add(at, size);
    }
    static void OnFree(const volatile void* at) {
        Table::Block taken{};
        if (s_tracking) Table::Take(at, taken);
    }

    static inline bool s_tracking = false;
};

/// Counts heap blocks, allocated while an instance lives, that still hold a text when they are
/// freed (sanitizer builds only: the free hook runs before the block is released).
class FreedHolding final {
public:
    explicit FreedHolding(std::string_view text) {
        Table::Reset();
        s_text = text;
        s_found = 0;
        s_tracking = true;
    }
    ~FreedHolding() { s_tracking = false; }
    static bool Available() { return detail::InstallHooks<&OnMalloc, &OnFree>(); }
    int Found() const { return s_found; }
    bool Overflowed() const { return Table::overflow; }

private:
    using Table = detail::TBlockTable<FreedHolding>;
    static void OnMalloc(const volatile void* at, std::size_t size) {
        if (s_tracking) Table::Add(at, size);
    }
    static void OnFree(const volatile void* at) {
        Table::Block taken{};
        if (s_tracking && Table::Take(at, taken) && Table::Holds(taken, s_text)) ++s_found;
    }

    static inline std::string_view s_text;
    static inline int s_found = 0;
    static inline bool s_tracking = false;
};

}  // namespace qv::test
