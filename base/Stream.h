#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/SecureBytes.h"

namespace qv {

namespace res::stream {
constexpr char sReadError[] = "Stream read error";
constexpr char sWriteError[] = "Stream write error";
constexpr char sOutOfMemory[] = "Out of memory while expanding memory stream";
constexpr char sFileCreateError[] = "Cannot create file \"%s\". %s";
constexpr char sFileOpenError[] = "Cannot open file \"%s\". %s";
constexpr char sFileReadError[] = "Cannot read file \"%s\". %s";
constexpr char sFileWriteError[] = "Cannot write file \"%s\". %s";
constexpr char sFileSeekError[] = "Cannot seek in file \"%s\". %s";
constexpr char sFileSizeError[] = "Cannot change the size of file \"%s\". %s";
constexpr char sFileFlushError[] = "Cannot flush file \"%s\". %s";
constexpr char sSizeNotSupported[] = "Stream size cannot be changed";
constexpr char sInvalidPosition[] = "Invalid stream position";
constexpr char sInvalidSize[] = "Invalid stream size";
}  // namespace res::stream

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

/// A byte stream. Read and Write may move fewer bytes than asked (Read returns 0 at the end);
/// ReadBuffer and WriteBuffer either move everything or raise EStreamError.
class TStream {
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    /// Returns the new position.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    /// Streams that cannot change their size raise EStreamError.
    virtual void SetSize(std::int64_t size);

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    /// Seeks to the end and back.
    std::int64_t Size();

    /// Reads exactly count bytes, looping over short reads; raises "Stream read error" when the
    /// stream ends first.
    void ReadBuffer(void* buffer, std::size_t count);
    /// Writes exactly count bytes; raises "Stream write error" when the stream takes fewer.
    void WriteBuffer(const void* buffer, std::size_t count);
    /// Copies exactly count bytes from source at its position (count < 0: all of source from
    /// its start) through a buffer that is wiped afterwards. Returns the bytes copied.
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

/// A stream over a growable block of memory that is wiped whenever it is released or moved,
/// since database content passes through it in the clear.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t size) override;

    std::uint8_t* Memory() { return m_memory; }
    const std::uint8_t* Memory() const { return m_memory; }
    std::size_t Capacity() const { return m_capacity; }
    /// Empties the stream and releases (and wipes) its memory.
    void Clear();

protected:
    /// Chooses the capacity for a requested size; the default grows geometrically. Raises
    /// "Out of memory while expanding memory stream" when a non-zero capacity cannot be had.
    virtual std::size_t NewCapacity(std::size_t requested) const;
    /// Returns a block to the heap. The stream has already wiped it, so an override may inspect
    /// it before passing it on.
    virtual void ReleaseBlock(std::uint8_t* block, std::size_t capacity);
    /// Wipes a block that is released or left for a larger one; an override may skip what it
    /// knows to be wiped already.
    virtual void WipeBlock(std::uint8_t* block, std::size_t capacity);
    /// Called on a newly taken block before anything is copied into it; the default does
    /// nothing.
    virtual void PrepareBlock(std::uint8_t* block, std::size_t capacity);

private:
    void Reserve(std::size_t size);

    std::uint8_t* m_memory = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
    std::size_t m_position = 0;
};

/// How a file stream opens its file.
enum class TFileMode {
    fmOpenRead,       ///< existing file, read only
    fmOpenReadWrite,  ///< existing file, read and write
    fmCreate,         ///< create or truncate, read and write
};

/// A stream over a file descriptor. Open failures raise EStreamError with the file name and
/// the system's reason.
class TFileStream : public TStream {
public:
    TFileStream(const std::string& fileName, TFileMode mode);
    /// Takes ownership of an open descriptor.
    TFileStream(int fd, const std::string& fileName);
    ~TFileStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    void SetSize(std::int64_t size) override;

    int Handle() const { return m_fd; }
    const std::string& FileName() const { return m_fileName; }
    /// fsync; raises EStreamError on failure.
    void Flush();

private:
    int m_fd = -1;
    std::string m_fileName;
};

/// Reads a file that several readers share, each at a position of its own (pread): readers of
/// one open file never move each other. The file stays open while any reader holds it, so what
/// they read is the file that was opened, even after another file is renamed over its name.
class TFileReader final : public TStream {
public:
    explicit TFileReader(std::shared_ptr<const TFileStream> file);

    std::size_t Read(void* buffer, std::size_t count) override;
    /// Raises "Stream write error": the reader only reads.
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

private:
    std::shared_ptr<const TFileStream> m_file;
    std::int64_t m_position = 0;
};

}  // namespace qv
