/*
 * Wraps the POSIX calls the database needs for its files: opening in a share mode, where writing
 * means holding an exclusive non-blocking flock, reopening an open file through /proc so the copy
 * has its own position and no lock, flushing a folder, creating private folders, and reading or
 * setting modification times as local TDateTime values. Opening goes through OpenRetrying so that
 * a signal during open is not reported as a failure. The opening and flushing functions raise
 * EStreamError with the system's message for the errno saved right after the failing call, while
 * the others report through a bool or an error_code.
 */
#include "base/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Format.h"

namespace qv {

namespace {

// Repeats open while a signal interrupts it (EINTR) and adds O_CLOEXEC so that a child process
// started later does not inherit the descriptor; any other failure returns -1 with errno set.
int OpenRetrying(const std::string& fileName, int flags) {
    int fd;
    do {
        fd = ::open(fileName.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::unique_ptr<TFileStream> OpenSharedFile(const std::string& fileName, TFileShare share) {
    // shWrite needs a writable descriptor; shRead opens read only and takes no lock below.
    const int fd = OpenRetrying(fileName, share == TFileShare::shWrite ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        // errno is saved at once, because building the message calls functions that may change it.
        const int error = errno;
        throw EStreamError(Format(res::stream::sFileOpenError, fileName, SystemMessage(error)));
    }
    // Made before the lock is tried, so that fd is held by the stream rather than a bare int when
    // the throw below leaves the function.
    auto stream = std::make_unique<TFileStream>(fd, fileName);
    if (share == TFileShare::shWrite && !TryLockFile(fd)) {
        const int error = errno;
        // EWOULDBLOCK means another open file description holds the flock and is shown as the file
        // being in use; any other errno keeps the system's message.
        throw EStreamError(Format(res::stream::sFileOpenError, fileName,
                                  error == EWOULDBLOCK ? std::string(res::files::sFileInUse) : SystemMessage(error)));
    }
    return stream;
}

std::shared_ptr<TFileStream> OpenFileAgain(const TFileStream& file) {
    // A dup would share the flock, which must go when the database lets its file go. The
    // descriptor's entry under /proc opens the file itself, not whatever carries its name now.
    const int fd = OpenRetrying("/proc/self/fd/" + std::to_string(file.Handle()), O_RDONLY);
    struct stat held {};
    struct stat opened {};
    // Each check runs only when the one before passed: the open, fstat of both descriptors, then
    // the same device and inode, with ESTALE reported when they differ.
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && (::fstat(file.Handle(), &held) != 0 || ::fstat(fd, &opened) != 0)) error = errno;
    if (fd >= 0 && error == 0 && (held.st_dev != opened.st_dev || held.st_ino != opened.st_ino)) error = ESTALE;
    if (error != 0) {
        // The new descriptor is closed before throwing, as no stream holds it yet.
        if (fd >= 0) ::close(fd);
        throw EStreamError(Format(res::stream::sFileOpenError, file.FileName(), SystemMessage(error)));
    }
    return std::make_shared<TFileStream>(fd, file.FileName());
}

bool TryLockFile(int fd) {
    int result;
    do {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; only EINTR
        // is retried.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void SyncFolder(const std::string& folder) {
    // O_DIRECTORY makes a path that is no folder fail at open, before fsync is reached.
    const int fd = OpenRetrying(folder, O_RDONLY | O_DIRECTORY);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // A failed fsync sets the error, and close runs in both cases.
        if (::fsync(fd) != 0) error = errno;
        ::close(fd);
    }
    if (error != 0) throw EStreamError(Format(res::files::sFolderSyncError, folder, SystemMessage(error)));
}

bool CreatePrivateFolders(const std::string& folder, std::error_code& error) {
    error.clear();
    if (folder.empty()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    // Each prefix in turn, so that the missing parents get the same mode as the folder itself.
    std::size_t end = 0;
    while (end != std::string::npos) {
        // The search starts one past the last slash found, so a leading slash gives no empty
        // prefix: "/a/b" yields "/a", then "/a/b" on the final pass, where end is npos, the whole
        // path is taken and the loop ends.
        end = folder.find('/', end + 1);
        const std::string prefix = folder.substr(0, end);
        // Doubled or trailing slashes give a prefix ending in '/', e.g. "a//b" yields "a/", which
        // names the same folder as "a" and is skipped.
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int mkdirError = errno;
        struct stat info {};
        // EEXIST is fine only when the name is already a folder; a file in the way is reported as
        // ENOTDIR.
        if (mkdirError == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        error = std::error_code(mkdirError == EEXIST ? ENOTDIR : mkdirError, std::system_category());
        return false;
    }
    return true;
}

bool FileModificationTime(int fd, TDateTime& value) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    tm local{};
    if (localtime_r(&info.st_mtim.tv_sec, &local) == nullptr) return false;
    // A leap second (tm_sec 60) is held at 59 so the value stays a valid clock time.
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    // Milliseconds are the nanoseconds truncated: 123999999 ns gives 123.
    return TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second,
                             static_cast<int>(info.st_mtim.tv_nsec / 1000000), value);
}

bool SetFileModificationTime(const std::string& fileName, TDateTime value) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    if (!DecodeDateTime(value, year, month, day, hour, minute, second, msec)) return false;
    tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // The zone's rules decide whether summer time applies on that date, not today's.
    local.tm_isdst = -1;
    // mktime returns -1 both on failure and for the second before the epoch, so errno is cleared
    // first and -1 counts as failure only when errno was set.
    errno = 0;
    const time_t seconds = ::mktime(&local);
    if (seconds == static_cast<time_t>(-1) && errno != 0) return false;
    timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = static_cast<long>(msec) * 1000000L;
    // Access and modification times get the same value.
    times[1] = times[0];
    // Flag 0 follows a symbolic link and sets the times of the file it names.
    return ::utimensat(AT_FDCWD, fileName.c_str(), times, 0) == 0;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool SameFile(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    // Any stat failure, such as a name that no longer exists, answers false.
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string ResolveFileName(const std::string& fileName) {
    // With a null buffer realpath allocates the result, which is copied and then freed.
    char* resolved = ::realpath(fileName.c_str(), nullptr);
    if (resolved == nullptr) return fileName;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string ExtractFileDir(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    // "db" gives ".", "/db" gives "/" and "/a/b/db" gives "/a/b".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return fileName.substr(0, slash);
}

std::string ExtractFileName(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    // A name ending in '/' gives the empty string.
    return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

}  // namespace qv
