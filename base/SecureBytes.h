#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

/// Overwrites size bytes with zeros; the store survives dead-store elimination.
void SecureWipe(void* data, std::size_t size) noexcept;
/// Overwrites size bytes with value; the store survives dead-store elimination.
void SecureFill(void* data, unsigned char value, std::size_t size) noexcept;
/// Returns a block from ::operator new whose first wiped bytes the caller has just wiped. Where
/// the heap wipes every released block (the desktop program), only what lies past those bytes is
/// wiped again; elsewhere it is ::operator delete.
void ReleaseWipedBlock(void* block, std::size_t wiped) noexcept;
/// The same for a block from ::operator new[] (::operator delete[] where the heap does not wipe).
void ReleaseWipedArray(void* block, std::size_t wiped) noexcept;
/// The heap wiping puts its own release here before any thread starts; null restores the default.
using TWipedBlockRelease = void (*)(void* block, std::size_t wiped) noexcept;
void SetWipedBlockRelease(TWipedBlockRelease release) noexcept;
/// Overwrites all of text's buffer (its whole capacity) and empties it.
inline void SecureWipeString(std::string& text) noexcept {
    SecureWipe(text.data(), text.capacity());
    text.clear();
}

/// Allocator whose blocks are wiped before they go back to the heap, so that growth and
/// destruction of a container leave no copy of a secret behind.
template <typename T>
struct SecureAllocator {
    using value_type = T;

    SecureAllocator() noexcept = default;
    template <typename U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        SecureWipe(p, n * sizeof(T));
        ReleaseWipedBlock(p, n * sizeof(T));
    }
    template <typename U>
    bool operator==(const SecureAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

/// A byte string for secrets (passwords, plaintext). Unlike std::string it has no in-object
/// buffer that could keep a copy after the text moves to the heap: every byte it ever held
/// lives in a heap block that is wiped when it is released. Always NUL-terminated for c_str().
class SecureString final {
public:
    SecureString() = default;
    SecureString(std::string_view text) { append(text); }  // NOLINT: implicit on purpose
    SecureString(const char* text) : SecureString(std::string_view(text)) {}
    SecureString(std::size_t count, char fill) { resize(count, fill); }
    SecureString(const SecureString& other) : SecureString(other.View()) {}
    SecureString(SecureString&& other) noexcept { Swap(other); }
    SecureString& operator=(const SecureString& other) {
        if (this != &other) {
            SecureString copy(other);
            Swap(copy);
        }
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept {
        SecureString taken(std::move(other));
        Swap(taken);
        return *this;
    }
    ~SecureString() { Release(); }

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    char* data() noexcept { return m_data != nullptr ? m_data : m_empty; }
    const char* data() const noexcept { return m_data != nullptr ? m_data : m_empty; }
    const char* c_str() const noexcept { return data(); }
    char& operator[](std::size_t i) noexcept { return data()[i]; }
    char operator[](std::size_t i) const noexcept { return data()[i]; }
    std::string_view View() const noexcept { return {data(), m_size}; }
    operator std::string_view() const noexcept { return View(); }  // NOLINT

    void resize(std::size_t count, char fill = '\0') {
        Reserve(count);
        if (count > m_size) std::memset(m_data + m_size, fill, count - m_size);
        if (count < m_size) SecureWipe(data() + count, m_size - count);
        m_size = count;
        data()[m_size] = '\0';
    }
    /// Empties the text and wipes the bytes it held.
    void clear() noexcept {
        SecureWipe(data(), m_size);
        m_size = 0;
    }
    SecureString& append(std::string_view text) {
        if (text.empty()) return *this;
        // text may lie in this string's own block, which Reserve can replace: note its offset.
        const bool inside = m_data != nullptr && text.data() >= m_data && text.data() < m_data + m_size;
        const std::size_t offset = inside ? static_cast<std::size_t>(text.data() - m_data) : 0;
        Reserve(m_size + text.size());
        std::memmove(m_data + m_size, inside ? m_data + offset : text.data(), text.size());
        m_size += text.size();
        m_data[m_size] = '\0';
        return *this;
    }
    SecureString& operator+=(std::string_view text) { return append(text); }

    friend bool operator==(const SecureString& a, const SecureString& b) noexcept { return a.View() == b.View(); }
    friend bool operator==(const SecureString& a, std::string_view b) noexcept { return a.View() == b; }

private:
    void Reserve(std::size_t count) {
        if (m_data != nullptr && count < m_capacity) return;
        std::size_t capacity = m_capacity < 16 ? 16 : m_capacity;
        while (capacity <= count) capacity *= 2;
        char* block = SecureAllocator<char>().allocate(capacity);
        std::memcpy(block, data(), m_size + 1);
        Release();
        m_data = block;
        m_capacity = capacity;
    }
    void Release() noexcept {
        if (m_data != nullptr) SecureAllocator<char>().deallocate(m_data, m_capacity);
        m_data = nullptr;
        m_capacity = 0;
    }
    void Swap(SecureString& other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
    }

    char* m_data = nullptr;  // m_capacity bytes, the text and its terminator
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    char m_empty[1] = {'\0'};  // c_str() of a string that never had a block
};

}  // namespace qv
