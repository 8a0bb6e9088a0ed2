/*
 * Streams share one interface: TStream builds its size, whole-buffer reads and writes, and copying
 * on the virtual Read, Write and Seek. TMemoryStream keeps its bytes in one heap block and wipes
 * every block before releasing it, with growth and release passing through PrepareBlock, WipeBlock
 * and ReleaseBlock. TFileStream wraps a POSIX descriptor, retries calls interrupted by signals and
 * raises EStreamError with the system's message. TFileReader reads a shared TFileStream's
 * descriptor with pread at a position of its own, so several readers leave each other and the
 * file's offset alone.
 */
#include "base/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "base/Format.h"

namespace qv {

namespace {

// Upper bound of CopyFrom's buffer; a smaller copy gets a buffer of just its own size.
constexpr std::size_t kCopyBufferSize = 65536;
// Nothing larger can be allocated; refusing up front keeps a runaway request from reaching the
// allocator, which under the sanitizers aborts instead of failing.
constexpr std::size_t kMaxMemorySize = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

// Builds the message from a format text, the file name and the system's message for error.
[[noreturn]] void RaiseFileError(const char* text, const std::string& fileName, int error) {
    throw EStreamError(Format(text, fileName, SystemMessage(error)));
}

}  // namespace

// --- TStream ---------------------------------------------------------------------------------

void TStream::SetSize(std::int64_t /*size*/) {
    throw EStreamError(res::stream::sSizeNotSupported);
}

// Finds the end by seeking there, then restores the caller's position, so a stream must support
// seeking to report its size.
std::int64_t TStream::Size() {
    const std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
    const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

// Read may return fewer bytes than asked, so this loops; a zero return before count is reached
// counts as running out of data and raises sReadError.
void TStream::ReadBuffer(void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
        const std::size_t n = Read(out, count);
        if (n == 0) throw EStreamError(res::stream::sReadError);
        out += n;
        count -= n;
    }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    // One call only: a layer that already transformed part of the data (a cipher chain) cannot be
    // asked again for the rest.
    if (count > 0 && Write(buffer, count) != count) throw EStreamError(res::stream::sWriteError);
}

// A negative count copies the whole source from its start. Example: count 150000 uses a 65536-byte
// buffer in chunks of 65536, 65536 and 18928. A source shorter than count raises from ReadBuffer,
// after the earlier chunks have already been written.
std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    if (count < 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    if (count == 0) return 0;
    // SecureBytes wipes the block when it goes, also when a read or write raises.
    SecureBytes buffer(static_cast<std::size_t>(std::min<std::int64_t>(count, kCopyBufferSize)));
    std::int64_t left = count;
    while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= static_cast<std::int64_t>(n);
    }
    return count;
}

// --- TMemoryStream ---------------------------------------------------------------------------

TMemoryStream::~TMemoryStream() {
    Clear();
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // A position at or past the end, which Seek allows, reads nothing.
    if (m_position >= m_size || count == 0) return 0;
    const std::size_t n = std::min(count, m_size - m_position);
    std::memcpy(buffer, m_memory + m_position, n);
    m_position += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    // Tests the sum without forming it, so m_position + count can neither wrap around nor pass
    // kMaxMemorySize.
    if (count > kMaxMemorySize || m_position > kMaxMemorySize - count) {
        throw EStreamError(res::stream::sOutOfMemory);
    }
    const std::size_t end = m_position + count;
    if (end > m_size) {
        Reserve(end);
        // A write past the end leaves a gap: zero it rather than expose whatever the heap held.
        if (m_position > m_size) std::memset(m_memory + m_size, 0, m_position - m_size);
        m_size = end;
    }
    std::memcpy(m_memory + m_position, buffer, count);
    m_position = end;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    switch (origin) {
        case TSeekOrigin::soBeginning:
            base = 0;
            break;
        case TSeekOrigin::soCurrent:
            base = static_cast<std::int64_t>(m_position);
            break;
        case TSeekOrigin::soEnd:
            base = static_cast<std::int64_t>(m_size);
            break;
    }
    std::int64_t position = 0;
    // Positions past the end are allowed; only a negative or overflowing result fails.
    if (__builtin_add_overflow(base, offset, &position) || position < 0) {
        throw EStreamError(res::stream::sInvalidPosition);
    }
    m_position = static_cast<std::size_t>(position);
    return position;
}

void TMemoryStream::SetSize(std::int64_t size) {
    if (size < 0) throw EStreamError(res::stream::sInvalidSize);
    if (static_cast<std::uint64_t>(size) > kMaxMemorySize) throw EStreamError(res::stream::sOutOfMemory);
    const auto newSize = static_cast<std::size_t>(size);
    // Growing adds zero bytes, so newly exposed bytes never show old heap contents.
    if (newSize > m_size) {
        Reserve(newSize);
        std::memset(m_memory + m_size, 0, newSize - m_size);
    } else if (newSize < m_size) {
        // The cut-off tail may hold plaintext; it must not linger until the block is released.
        SecureWipe(m_memory + newSize, m_size - newSize);
    }
    m_size = newSize;
    // Keeps the position within the new size after a cut.
    if (m_position > m_size) m_position = m_size;
}

void TMemoryStream::Clear() {
    // The stream lets go of the block before wiping and releasing it, so it never refers to a
    // released block.
    if (m_memory != nullptr) {
        std::uint8_t* block = m_memory;
        const std::size_t capacity = m_capacity;
        m_memory = nullptr;
        m_capacity = 0;
        WipeBlock(block, capacity);
        ReleaseBlock(block, capacity);
    }
    m_size = 0;
    m_position = 0;
}

// Grows by half the current capacity, and by at least 256 bytes. Example: capacity 1000 and
// request 1001 give max(1001, 1500, 256) = 1500; a first write of 10 bytes gets 256. If the
// half-step overflows, the request alone is used.
std::size_t TMemoryStream::NewCapacity(std::size_t requested) const {
    if (requested == 0) return 0;
    const std::size_t current = Capacity();
    std::size_t grown = current + current / 2;
    if (grown < current) grown = requested;  // overflow
    return std::max({requested, grown, std::size_t{256}});
}

void TMemoryStream::ReleaseBlock(std::uint8_t* block, std::size_t /*capacity*/) {
    delete[] block;
}

void TMemoryStream::WipeBlock(std::uint8_t* block, std::size_t capacity) {
    SecureWipe(block, capacity);
}

void TMemoryStream::PrepareBlock(std::uint8_t* /*block*/, std::size_t /*capacity*/) {}

void TMemoryStream::Reserve(std::size_t size) {
    if (size <= m_capacity) return;
    // The max keeps the block at least size bytes even if NewCapacity returns less.
    const std::size_t capacity = std::max(NewCapacity(size), size);
    if (capacity > kMaxMemorySize) throw EStreamError(res::stream::sOutOfMemory);
    // No realloc: it may move the block and free the old copy without wiping it.
    auto* block = new (std::nothrow) std::uint8_t[capacity];
    if (block == nullptr) throw EStreamError(res::stream::sOutOfMemory);
    // Each new block goes through PrepareBlock before any data is copied into it.
    PrepareBlock(block, capacity);
    // Only the m_size bytes in use are copied; the rest of the capacity stays unset until a write
    // or SetSize fills it.
    if (m_size > 0) std::memcpy(block, m_memory, m_size);
    std::uint8_t* old = m_memory;
    const std::size_t oldCapacity = m_capacity;
    m_memory = block;
    m_capacity = capacity;
    if (old != nullptr) {
        // The whole old capacity is wiped, not just the bytes in use, because SetSize and earlier
        // writes may have left data anywhere in it.
        WipeBlock(old, oldCapacity);
        ReleaseBlock(old, oldCapacity);
    }
}

// --- TFileStream -----------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : m_fileName(fileName) {
    // O_CLOEXEC keeps the descriptor out of child processes; fmCreate empties an existing file and
    // creates a new one readable and writable by its owner only.
    int flags = O_CLOEXEC;
    switch (mode) {
        case TFileMode::fmOpenRead:
            flags |= O_RDONLY;
            break;
        case TFileMode::fmOpenReadWrite:
            flags |= O_RDWR;
            break;
        case TFileMode::fmCreate:
            flags |= O_CREAT | O_TRUNC | O_RDWR;
            break;
    }
    // Retries open when a signal interrupts it.
    do {
        m_fd = ::open(fileName.c_str(), flags, S_IRUSR | S_IWUSR);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        RaiseFileError(mode == TFileMode::fmCreate ? res::stream::sFileCreateError : res::stream::sFileOpenError,
                       fileName, errno);
    }
}

// Takes ownership of fd: the destructor closes it.
TFileStream::TFileStream(int fd, const std::string& fileName) : m_fd(fd), m_fileName(fileName) {}

TFileStream::~TFileStream() {
    if (m_fd >= 0) ::close(m_fd);
}

// Returns 0 only at the end of the file, and may return fewer bytes than asked; ReadBuffer loops
// over it.
std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    if (count == 0) return 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A failed read is not the end of the file: reporting it as 0 would pass a truncated
        // database off as a whole one.
        if (errno != EINTR) RaiseFileError(res::stream::sFileReadError, m_fileName, errno);
    }
}

// Loops over partial writes; the total falls short only when write returns 0, which WriteBuffer
// then reports as sWriteError.
std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_fd, in + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            RaiseFileError(res::stream::sFileWriteError, m_fileName, errno);
        }
    }
    return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    int whence = SEEK_SET;
    switch (origin) {
        case TSeekOrigin::soBeginning:
            whence = SEEK_SET;
            break;
        case TSeekOrigin::soCurrent:
            whence = SEEK_CUR;
            break;
        case TSeekOrigin::soEnd:
            whence = SEEK_END;
            break;
    }
    // lseek lets the position go past the end of the file; only its errors raise.
    const off_t position = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    if (position < 0) RaiseFileError(res::stream::sFileSeekError, m_fileName, errno);
    return static_cast<std::int64_t>(position);
}

void TFileStream::SetSize(std::int64_t size) {
    if (size < 0) throw EStreamError(res::stream::sInvalidSize);
    int result;
    do {
        result = ::ftruncate(m_fd, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) RaiseFileError(res::stream::sFileSizeError, m_fileName, errno);
    // Truncating does not move the descriptor's offset, so a position past the new end is pulled
    // back to it.
    if (Position() > size) SetPosition(size);
}

// fsync waits until the data reaches storage, not just the kernel's buffers.
void TFileStream::Flush() {
    if (::fsync(m_fd) != 0) RaiseFileError(res::stream::sFileFlushError, m_fileName, errno);
}

// ---------------------------------------------------------------------------------------------
// TFileReader

TFileReader::TFileReader(std::shared_ptr<const TFileStream> file) : m_file(std::move(file)) {}

// pread reads at this reader's own position and leaves the descriptor's offset alone, so readers
// sharing one file cannot move each other.
std::size_t TFileReader::Read(void* buffer, std::size_t count) {
    if (count == 0) return 0;
    for (;;) {
        const ssize_t n = ::pread(m_file->Handle(), buffer, count, static_cast<off_t>(m_position));
        if (n >= 0) {
            m_position += n;
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) RaiseFileError(res::stream::sFileReadError, m_file->FileName(), errno);
    }
}

// A reader is read-only: every write raises.
std::size_t TFileReader::Write(const void*, std::size_t) {
    throw EStreamError(res::stream::sWriteError);
}

std::int64_t TFileReader::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent) {
        base = m_position;
    } else if (origin == TSeekOrigin::soEnd) {
        struct stat info {};
        if (::fstat(m_file->Handle(), &info) != 0)
            RaiseFileError(res::stream::sFileSeekError, m_file->FileName(), errno);
        base = info.st_size;
    }
    // Only a negative result is refused (base 100 with offset -101 raises); a position past the
    // end is kept, and reads there return 0.
    if (offset < -base) throw EStreamError(res::stream::sInvalidPosition);
    m_position = base + offset;
    return m_position;
}

}  // namespace qv
