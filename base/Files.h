#pragma once

// Files on Linux as the database needs them: share modes between our own processes emulated by
// flock, durable writes (fsync of a file and of its folder), modification times and the parts
// of a path.

#include <memory>
#include <string>
#include <system_error>

#include "base/Clock.h"
#include "base/Stream.h"

namespace qv {

namespace res::files {
constexpr char sFileInUse[] = "The file is in use by another program.";
constexpr char sFolderSyncError[] = "Cannot flush folder \"%s\". %s";
}  // namespace res::files

/// How a file is shared with other programs while it is open.
enum class TFileShare {
    /// Read and write; other programs may only read. Held as an exclusive flock, so a second
    /// opener in this mode fails with "The file is in use by another program.".
    shWrite,
    /// Read only; other programs may read and write. Takes no flock.
    shRead,
};

/// Opens an existing file in a share mode; raises EStreamError "Cannot open file ..." on failure.
std::unique_ptr<TFileStream> OpenSharedFile(const std::string& fileName, TFileShare share);

/// The same file once more, read only, as an open file of its own: it shares neither the
/// position nor the flock of file, and it stays the file that file is even when another file has
/// been renamed over its name, or when it never had one. Raises EStreamError on failure.
std::shared_ptr<TFileStream> OpenFileAgain(const TFileStream& file);

/// flock(LOCK_EX | LOCK_NB); false when another open file description holds a lock on the file.
bool TryLockFile(int fd);

/// fsync of the folder itself, so that a rename or a new name in it survives a crash.
void SyncFolder(const std::string& folder);

/// Creates folder with its missing parents, each new one with mode 0700 (less what the umask
/// takes), so that other local users cannot list what is kept there. True when folder is a
/// folder afterwards; otherwise error tells why.
bool CreatePrivateFolders(const std::string& folder, std::error_code& error);

/// The local modification time of an open file; false when it cannot be read.
bool FileModificationTime(int fd, TDateTime& value);

/// Sets a file's modification (and access) time to a local date and time; false when the value
/// is no valid date or the file system refuses.
bool SetFileModificationTime(const std::string& fileName, TDateTime value);

/// The path names a regular file, symbolic links followed: a folder, a device or a dangling
/// link of that name is no file.
bool FileExists(const std::string& path);

/// The path names a folder, symbolic links followed.
bool IsFolder(const std::string& path);

/// The open file is the one the path names now (same device and inode).
bool SameFile(int fd, const std::string& path);

/// The file a path finally names, symbolic links followed; the path itself when it does not
/// resolve (a file that does not exist yet).
std::string ResolveFileName(const std::string& fileName);

/// The folder part without its trailing slash ("." for a bare name, "/" for the root).
std::string ExtractFileDir(const std::string& fileName);
/// The part after the last slash.
std::string ExtractFileName(const std::string& fileName);

}  // namespace qv
