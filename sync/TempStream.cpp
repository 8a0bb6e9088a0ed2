#include "sync/TempStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/Format.h"

namespace qv {

namespace {

constexpr int kNameCount = 100000;  // "HTS" + five digits
constexpr std::size_t kWipePiece = 65536;

std::mutex g_folderLock;
std::string g_folder;  // "" for the default

// Overwrites the first size bytes of fd with zeros. Returns 0 or the errno of the failure.
// pwrite leaves the descriptor's position alone, which the caller may still need.
int ZeroFile(int fd, std::int64_t size) {
    static const std::uint8_t zeros[kWipePiece] = {};
    std::int64_t at = 0;
    while (at < size) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kWipePiece));
        const ssize_t written = ::pwrite(fd, zeros, n, static_cast<off_t>(at));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        at += written;
    }
    return 0;
}

// A fresh file of our own: O_EXCL so that a name somebody else made (a file, or a link planted to
// make us write elsewhere) is never opened but skipped; O_NOFOLLOW in case the kernel ever takes
// a link for the last component without O_EXCL's refusal.
int CreateTempFile(const std::string& folder, std::string& name) {
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    for (int number = 0; number < kNameCount; ++number) {
        char stem[24];
        std::snprintf(stem, sizeof stem, "HTS%05d.tmp", number);
        name = prefix;
        name += stem;
        int fd;
        do {
            fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return fd;
        if (errno != EEXIST) throw EStreamError(Format(res::stream::sFileCreateError, name, SystemMessage(errno)));
    }
    throw EStreamError(Format(res::tempstream::sNoTempName, folder));
}

}  // namespace

TTempStream::~TTempStream() {
    try {
        Clear();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Clear has already closed, deleted and freed everything; a failed wipe cannot be
        // reported from a destructor.
    }
}

std::size_t TTempStream::Read(void* buffer, std::size_t count) {
    return Prepare().Read(buffer, count);
}

std::size_t TTempStream::Write(const void* buffer, std::size_t count) {
    return Prepare().Write(buffer, count);
}

std::int64_t TTempStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    return Prepare().Seek(offset, origin);
}

void TTempStream::SetSize(std::int64_t size) {
    Prepare().SetSize(size);
}

void TTempStream::Clear() {
    int wipeError = 0;
    if (m_file) {
        struct stat info {};
        wipeError = ::fstat(m_file->Handle(), &info) == 0 ? ZeroFile(m_file->Handle(), info.st_size) : errno;
        m_file.reset();
    }
    m_memory.reset();  // the memory stream wipes its block as it goes
    const std::string fileName = std::move(m_fileName);
    m_fileName.clear();
    if (!fileName.empty()) ::unlink(fileName.c_str());
    // Reported only now, so that a failed wipe still leaves the stream empty and the file deleted.
    if (wipeError != 0) {
        throw EStreamError(Format(res::stream::sFileWriteError, fileName, SystemMessage(wipeError)));
    }
}

void TTempStream::SetTempFolder(const std::string& folder) {
    const std::lock_guard<std::mutex> lock(g_folderLock);
    g_folder = folder;
}

std::string TTempStream::TempFolder() {
    {
        const std::lock_guard<std::mutex> lock(g_folderLock);
        if (!g_folder.empty()) return g_folder;
    }
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

TStream& TTempStream::Prepare() {
    if (m_file) return *m_file;
    if (!m_memory) {
        m_memory = std::make_unique<TMemoryStream>();
    } else if (m_memory->Size() > kMemoryLimit) {
        MoveToFile();
        return *m_file;
    }
    return *m_memory;
}

void TTempStream::MoveToFile() {
    // The caller's position survives the move: a body grown by SetSize and then read from the
    // start must not find itself at the end.
    const std::int64_t position = m_memory->Position();
    const std::int64_t size = m_memory->Size();
    std::string name;
    const int fd = CreateTempFile(TempFolder(), name);
    auto file = std::make_unique<TFileStream>(fd, name);
    try {
        file->WriteBuffer(m_memory->Memory(), static_cast<std::size_t>(size));
        file->Seek(position, TSeekOrigin::soBeginning);
    } catch (const EStreamError&) {
        // The body stays in memory; the part that reached the disk goes as Clear would take it.
        ZeroFile(fd, size);
        file.reset();
        ::unlink(name.c_str());
        throw;
    }
    m_file = std::move(file);
    m_fileName = name;
    m_memory.reset();
}

}  // namespace qv
