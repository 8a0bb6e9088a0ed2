#pragma once

// Room for many small objects of one life, taken from a few large blocks rather than one heap
// block each: a large read fills fresh memory block by block, a page fault per large page where
// the system gives transparent huge pages, instead of one allocation, and a fault every few
// objects, per object. The objects are destroyed by their owner; the blocks go back all at once.
//
// TBlockBuffer is the growable buffer for such a read: it may start in room of an arena and moves
// to a heap block of its own when it must grow. Every byte it held is wiped when it lets go of it
// (it holds record values), wherever the bytes lay.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "base/SecureBytes.h"

namespace qv {

/// Hands out room from blocks it owns; nothing taken is given back singly. Not thread-safe: it
/// belongs to one object used by one thread at a time.
class TBlockArena final {
public:
    TBlockArena() = default;
    ~TBlockArena() { Release(); }
    TBlockArena(const TBlockArena&) = delete;
    TBlockArena& operator=(const TBlockArena&) = delete;

    /// bytes of room aligned to align (a power of two, at most alignof(std::max_align_t)).
    void* Take(std::size_t bytes, std::size_t align);
    template <typename T>
    T* TakeArray(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(Take(count * sizeof(T), alignof(T)));
    }
    /// The most the takes to come are expected to need, as far as the caller can tell: a new block
    /// is made no larger (though never smaller than the take it is made for). Without it, and
    /// within it, each new block is as large as all taken so far, so that a large read takes few
    /// blocks and room never taken stays small beside what was.
    void Expect(std::size_t bytes) { m_expected = bytes; }
    /// Returns every block. What lay in the room is the objects' owners' to wipe before; the
    /// blocks are wiped again where they were used: a heap block by the heap where it wipes
    /// released blocks (the desktop program), a block mapped on its own here.
    void Release() noexcept;

    std::size_t BlockCount() const { return m_blocks.size(); }
    /// Bytes taken since the last Release, alignment included.
    std::size_t Taken() const { return m_taken; }
    /// The pointer lies in room of one of the blocks.
    bool Holds(const void* at) const;

    /// Blocks of at least this size are mapped on their own, aligned to it and asked for as
    /// transparent huge pages.
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    /// The size of the first block, unless the expectation is smaller.
    static constexpr std::size_t kFirstBlock = std::size_t{256} << 10;

private:
    struct TBlock {
        std::uint8_t* Start;
        std::size_t Size;
        std::size_t Used;  // set once a newer block is made, or at the release
        bool Mapped;       // a mapping of its own, else a heap block
    };
    void NewBlock(std::size_t least);

    std::vector<TBlock> m_blocks;
    std::uint8_t* m_next = nullptr;  // free room of the newest block
    std::uint8_t* m_end = nullptr;
    std::size_t m_taken = 0;
    std::size_t m_expected = std::numeric_limits<std::size_t>::max();
};

/// A growable array of trivially copyable T whose storage is either room of a TBlockArena, lent
/// to it (UseRoom), or a heap block of its own. It never gives lent room back: it wipes it when
/// it moves out, is cleared or destroyed, and the arena's owner returns the block. Heap blocks
/// are wiped before they are released, like SecureBytes'. At most kMaxCount elements: the record
/// buffers it serves are below 2^31 bytes, and two 32-bit counts keep it at 16 bytes, which a
/// large open pays once per buffer.
template <typename T>
class TBlockBuffer final {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;
    static constexpr std::size_t kMaxCount = 0x7fffffff;

    TBlockBuffer() = default;
    ~TBlockBuffer() { Release(); }
    TBlockBuffer(const TBlockBuffer&) = delete;
    TBlockBuffer& operator=(const TBlockBuffer&) = delete;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::size_t capacity() const { return m_room & kMaxCount; }
    T* data() { return m_data; }
    const T* data() const { return m_data; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_size; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }
    T& back() { return m_data[m_size - 1]; }
    const T& back() const { return m_data[m_size - 1]; }
    /// The storage is lent room of an arena.
    bool InRoom() const { return (m_room & kLent) != 0; }

    /// Lets go of the current storage and takes capacity elements of room as its own, of which the
    /// first size are in use (the caller has filled them, or will).
    void UseRoom(T* room, std::size_t capacity, std::size_t size) {
        CheckCount(capacity);
        Release();
        Set(room, capacity, size, true);
    }
    void assign(const T* first, const T* last) {
        const auto count = static_cast<std::size_t>(last - first);
        if (count > capacity()) {
            CheckCount(count);
            // Copied before the old storage goes: first may lie in it.
            T* fresh = Allocate(count);
            std::memcpy(fresh, first, count * sizeof(T));
            Release();
            Set(fresh, count, count, false);
            return;
        }
        if (count > 0) std::memmove(m_data, first, count * sizeof(T));
        Shrink(count);
        m_size = static_cast<std::uint32_t>(count);
    }
    void reserve(std::size_t count) {
        if (count <= capacity()) return;
        CheckCount(count);
        T* fresh = Allocate(count);
        if (m_size > 0) std::memcpy(fresh, m_data, m_size * sizeof(T));
        const std::size_t size = m_size;
        Release();
        Set(fresh, count, size, false);
    }
    void resize(std::size_t count, T fill = T{}) {
        if (count > m_size) {
            Grow(count);
            for (std::size_t i = m_size; i < count; ++i) m_data[i] = fill;
        }
        Shrink(count);
        m_size = static_cast<std::uint32_t>(count);
    }
    /// Inserts count copies of value before at; returns where they start.
    T* insert(T* at, std::size_t count, T value) {
        const auto index = static_cast<std::size_t>(at - m_data);
        if (count == 0) return m_data + index;
        if (count > kMaxCount - m_size) throw std::bad_array_new_length();
        Grow(m_size + count);
        T* place = m_data + index;
        std::memmove(place + count, place, (m_size - index) * sizeof(T));
        for (std::size_t i = 0; i < count; ++i) place[i] = value;
        m_size += static_cast<std::uint32_t>(count);
        return place;
    }
    /// Removes [first, last); the elements no longer in use are wiped.
    T* erase(T* first, T* last) {
        const auto index = static_cast<std::size_t>(first - m_data);
        const auto count = static_cast<std::size_t>(last - first);
        if (count == 0) return first;
        std::memmove(first, last, static_cast<std::size_t>(end() - last) * sizeof(T));
        Shrink(m_size - count);
        m_size -= static_cast<std::uint32_t>(count);
        return m_data + index;
    }
    void push_back(T value) {
        if (m_size == kMaxCount) throw std::bad_array_new_length();
        Grow(m_size + std::size_t{1});
        m_data[m_size++] = value;
    }
    /// Empties the buffer and wipes what it held; the storage stays.
    void clear() {
        Shrink(0);
        m_size = 0;
    }
    /// Wipes and lets go of the storage: a heap block goes back to the heap, lent room to no one.
    void Release() noexcept {
        if (m_data != nullptr) {
            SecureWipe(m_data, capacity() * sizeof(T));
            if (!InRoom()) SecureAllocator<T>().deallocate(m_data, capacity());
        }
        Set(nullptr, 0, 0, false);
    }

private:
    static constexpr std::uint32_t kLent = 0x80000000u;

    static void CheckCount(std::size_t count) {
        if (count > kMaxCount) throw std::bad_array_new_length();
    }
    static T* Allocate(std::size_t count) { return SecureAllocator<T>().allocate(count); }
    void Set(T* data, std::size_t capacity, std::size_t size, bool lent) noexcept {
        m_data = data;
        m_size = static_cast<std::uint32_t>(size);
        m_room = static_cast<std::uint32_t>(capacity) | (lent ? kLent : 0u);
    }
    void Grow(std::size_t count) {
        if (count <= capacity()) return;
        CheckCount(count);
        // As std::vector grows: at least double, so that appending stays linear.
        std::size_t grown = std::min(capacity() * 2, kMaxCount);
        if (grown < count) grown = count;
        reserve(grown);
    }
    /// Wipes the elements from count to the end of those in use.
    void Shrink(std::size_t count) {
        if (count < m_size) SecureWipe(m_data + count, (m_size - count) * sizeof(T));
    }

    T* m_data = nullptr;
    std::uint32_t m_size = 0;
    std::uint32_t m_room = 0;  // the capacity, and kLent while the storage is lent room
};

}  // namespace qv
