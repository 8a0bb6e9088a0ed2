#include "net/TempStream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/Format.h"

namespace qv {

namespace {

constexpr int kNameCount = 100000;  // "HTS" + five digits
constexpr std::size_t kWipePiece = 65536;

std::mutex g_folderLock;
std::string g_folder;  // "" for the default
std::set<std::string> g_swept;  // folders cleared of stale files; under g_folderLock
std::atomic<TTempStream::TSyncFunction> g_sync{&::fdatasync};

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

// The zeros must reach the disk before the name goes: once the file is deleted nobody can write
// over the blocks that held the body any more.
int WipeFile(int fd, std::int64_t size) {
    const int error = ZeroFile(fd, size);
    if (error != 0) return error;
    return g_sync.load()(fd) == 0 ? 0 : errno;
}

// "HTS" + five digits + ".tmp", the names CreateTempFile gives, and nothing else.
bool IsBodyFileName(const char* name) {
    if (std::strlen(name) != 12 || std::strncmp(name, "HTS", 3) != 0 || std::strcmp(name + 8, ".tmp") != 0)
        return false;
    return std::all_of(name + 3, name + 8, [](char c) { return c >= '0' && c <= '9'; });
}

// A lock we cannot take because somebody holds it; other failures (a file system without
// flock) are no sign of another user.
bool LockIsHeld(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void RemoveStaleFilesOnce() {
    const std::string folder = TTempStream::TempFolder();
    {
        const std::lock_guard<std::mutex> lock(g_folderLock);
        if (!g_swept.insert(folder).second) return;
    }
    TTempStream::RemoveStaleFiles();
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
        if (fd >= 0) {
            // Locked for as long as the file lives. A sweep of another process may have taken
            // the new file for a stale one between the open and the lock: then it is gone from
            // the folder (no link left), and the next name serves.
            struct stat info {};
            if (!LockIsHeld(fd) && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
            ::close(fd);
            continue;
        }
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
        wipeError = ::fstat(m_file->Handle(), &info) == 0 ? WipeFile(m_file->Handle(), info.st_size) : errno;
    }
    m_memory.reset();  // the memory stream wipes its block as it goes
    const std::string fileName = std::move(m_fileName);
    m_fileName.clear();
    // Deleted while the lock is still held, so no sweep takes the file meanwhile.
    if (!fileName.empty()) ::unlink(fileName.c_str());
    m_file.reset();
    // Reported only now, so that a failed wipe still leaves the stream empty and the file deleted.
    if (wipeError != 0) {
        throw EStreamError(Format(res::stream::sFileWriteError, fileName, SystemMessage(wipeError)));
    }
}

void TTempStream::SetTempFolder(const std::string& folder) {
    const std::lock_guard<std::mutex> lock(g_folderLock);
    g_folder = folder;
}

TTempStream::TSyncFunction TTempStream::SetSyncFunction(TSyncFunction function) {
    return g_sync.exchange(function);
}

void TTempStream::RemoveStaleFiles() {
    const std::string folder = TempFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsBodyFileName(entry->d_name)) continue;
        // O_NONBLOCK: a FIFO planted under such a name must not hang the open.
        const int fd = ::openat(dirFd, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        struct stat named {};
        // Ours had one link and our owner; a hard link or somebody else's file is not ours to
        // delete. The name must still lead to the file that was locked.
        const bool stale = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
                           info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                           ::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                           named.st_dev == info.st_dev && named.st_ino == info.st_ino;
        if (stale) {
            WipeFile(fd, info.st_size);
            ::unlinkat(dirFd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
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
        RemoveStaleFilesOnce();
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
        WipeFile(fd, size);
        ::unlink(name.c_str());
        file.reset();
        throw;
    }
    m_file = std::move(file);
    m_fileName = name;
    m_memory.reset();
}

}  // namespace qv
