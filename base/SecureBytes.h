#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// Overwrites size bytes with zeros; the store survives dead-store elimination.
void SecureWipe(void* data, std::size_t size) noexcept;
/// Overwrites size bytes with value; the store survives dead-store elimination.
void SecureFill(void* data, unsigned char value, std::size_t size) noexcept;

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
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const SecureAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

/// A byte string for secrets (passwords, plaintext). Unlike std::string it has no in-object
/// buffer that could keep a copy after the text moves to the heap: every byte it ever held
/// lives in wiped storage. Always NUL-terminated for c_str().
class SecureString final {
public:
    SecureString() { m_buf.push_back('\0'); }
    SecureString(std::string_view text) { Assign(text); }  // NOLINT: implicit on purpose
    SecureString(const char* text) : SecureString(std::string_view(text)) {}
    SecureString(std::size_t count, char fill) {
        m_buf.assign(count, fill);
        m_buf.push_back('\0');
    }
    SecureString(const SecureString&) = default;
    SecureString(SecureString&& other) : SecureString() { m_buf.swap(other.m_buf); }
    SecureString& operator=(const SecureString& other) {
        if (this != &other) Assign(other.View());
        return *this;
    }
    SecureString& operator=(SecureString&& other) noexcept {
        m_buf.swap(other.m_buf);
        other.clear();
        return *this;
    }
    ~SecureString() = default;

    std::size_t size() const noexcept { return m_buf.size() - 1; }
    bool empty() const noexcept { return size() == 0; }
    char* data() noexcept { return m_buf.data(); }
    const char* data() const noexcept { return m_buf.data(); }
    const char* c_str() const noexcept { return m_buf.data(); }
    char& operator[](std::size_t i) noexcept { return m_buf[i]; }
    char operator[](std::size_t i) const noexcept { return m_buf[i]; }
    std::string_view View() const noexcept { return {m_buf.data(), size()}; }
    operator std::string_view() const noexcept { return View(); }  // NOLINT

    void resize(std::size_t count, char fill = '\0') {
        m_buf.pop_back();
        m_buf.resize(count, fill);
        m_buf.push_back('\0');
    }
    /// Empties the text and wipes the bytes it held.
    void clear() noexcept {
        SecureWipe(m_buf.data(), m_buf.size());
        m_buf.resize(1);
    }
    SecureString& append(std::string_view text) {
        m_buf.pop_back();
        m_buf.insert(m_buf.end(), text.begin(), text.end());
        m_buf.push_back('\0');
        return *this;
    }
    SecureString& operator+=(std::string_view text) { return append(text); }

    friend bool operator==(const SecureString& a, const SecureString& b) noexcept { return a.View() == b.View(); }
    friend bool operator==(const SecureString& a, std::string_view b) noexcept { return a.View() == b; }

private:
    void Assign(std::string_view text) {
        clear();
        m_buf.pop_back();
        m_buf.insert(m_buf.end(), text.begin(), text.end());
        m_buf.push_back('\0');
    }
    std::vector<char, SecureAllocator<char>> m_buf;
};

}  // namespace qv
