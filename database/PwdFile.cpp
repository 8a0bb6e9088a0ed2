#include "database/PwdFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Format.h"
#include "database/PwdDatabase.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"

namespace qv {

std::function<void(TPwdSaveStep)> PwdSaveStepHook;

namespace {

// The signature of the oldest database files. Such files are refused by the header version in
// any case; recognising it only changes the message they get.
constexpr char kLegacySignature[36] = "Quorvane Password Database File.\r\n\x1a";
static_assert(sizeof kLegacySignature == 36 && kLegacySignature[34] == '\x1a' && kLegacySignature[35] == '\0');

// Header versions below this keep only word A (A x 100).
constexpr std::uint16_t kWordBSince = 220;

constexpr int kOpenTries = 3;
constexpr std::uint32_t kOpenRetryMs = 100;
constexpr int kReplaceTries = 10;
constexpr std::uint32_t kReplaceRetryMs = 200;
constexpr std::uint32_t kLockRetryMs = 250;
// How long a holder that someone waited for stays away from the lock after releasing it: two of a
// waiter's tries, so that a waiter gets its turn even when it is late for one of them.
constexpr std::uint32_t kLockYieldMs = 2 * kLockRetryMs;
// The holder of a lock file may unlink it between our open and our flock; each such round is
// progress by someone else, so a few immediate retries are enough.
constexpr int kLockRaceRetries = 16;

void Step(TPwdSaveStep step) {
    if (PwdSaveStepHook) PwdSaveStepHook(step);
}

/// Reads up to count bytes, fewer only at the end of the stream.
std::size_t ReadUpTo(TStream& stream, void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = stream.Read(out + done, count - done);
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::int32_t Le32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
}

void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* p, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::uint16_t ReadWord(TStream& stream) {
    std::uint8_t bytes[2];
    stream.ReadBuffer(bytes, sizeof bytes);
    return Le16(bytes);
}

/// Runs body between the busy hooks; the end hook runs on failure too.
template <class Body>
void WithBusy(Body&& body) {
    BeginBusy();
    try {
        body();
    } catch (...) {
        EndBusy();
        throw;
    }
    EndBusy();
}

// The attachment archive follows the container in the file.
void WriteAttachmentArchive(TPwdBase& base, TStream& stream) {
    base.Archive().WriteTo(stream);
}
void ReadAttachmentIndex(TPwdBase& base, TFileStream& file) {
    base.Archive().ReadIndex(file);
    base.Archive().SetSource(OpenFileAgain(file));
}
void AttachmentSaveDone(TPwdBase& base, std::shared_ptr<const TFileStream> newFile) {
    base.Archive().AfterSave(std::move(newFile));
}

// A save writes its new file unnamed and gives it a name beside the database only for the
// moment before the rename: "VQTF" + five digits + this extension. A kept copy named in an error
// is a MakeTempFileName ".tmp" file, which is never removed for the user.
constexpr char kInFlightExtension[] = ".part";
constexpr int kInFlightNames = 100000;

std::string InFlightName(const std::string& folder, int number) {
    char digits[12];
    std::snprintf(digits, sizeof digits, "%05d", number);
    std::string name = folder;
    if (name.empty() || name.back() != '/') name.push_back('/');
    return name + "VQTF" + digits + kInFlightExtension;
}

bool IsInFlightName(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length != 4 + 5 + std::strlen(kInFlightExtension) || std::strncmp(name, "VQTF", 4) != 0) return false;
    for (int i = 4; i < 9; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return std::strcmp(name + 9, kInFlightExtension) == 0;
}

/// Removes the named new files of saves that were killed between naming the file and renaming
/// it over the database. A save holds its file's flock from before it has a name, so a file
/// nobody holds was abandoned; a running save elsewhere is left alone.
void RemoveAbandonedSaves(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (IsInFlightName(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && TryLockFile(fd) && SameFile(fd, path))
            ::unlink(path.c_str());
        ::close(fd);
    }
}

/// The new file of a save: unnamed where the file system allows, so that a save killed before
/// its rename leaves nothing behind; else named in flight at once. Either way its flock is held.
std::unique_ptr<TFileStream> CreateSaveFile(const std::string& folder, const std::string& target,
                                            std::string& inFlightName) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        if (!TryLockFile(fd)) {
            const int error = errno;
            ::close(fd);
            throw EStreamError(Format(res::stream::sFileCreateError, folder, SystemMessage(error)));
        }
        inFlightName.clear();
        // Errors name the database the new file is for.
        return std::make_unique<TFileStream>(fd, target);
    }
    // The file has no name yet: what could not be written is the folder.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        throw EStreamError(Format(res::pwdbase::sFolderNotWritable, folder, SystemMessage(errno)));
    for (int number = 0; number < kInFlightNames; ++number) {
        const std::string name = InFlightName(folder, number);
        do {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            throw EStreamError(Format(res::pwdbase::sFolderNotWritable, folder, SystemMessage(errno)));
        }
        // Another save may take the name for abandoned between our create and our flock: the
        // file must still carry it once it is ours.
        if (TryLockFile(fd) && SameFile(fd, name)) {
            inFlightName = name;
            return std::make_unique<TFileStream>(fd, name);
        }
        ::close(fd);
    }
    throw EStreamError(Format(res::pwdbase::sNoFreeTempFileName, folder));
}

/// Gives the complete new file of a save its in-flight name beside the database.
std::string NameSaveFile(TFileStream& file, const std::string& folder) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.Handle());
    for (int number = 0; number < kInFlightNames; ++number) {
        const std::string name = InFlightName(folder, number);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && ::linkat(file.Handle(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0))
            return name;
        if (errno != EEXIST) throw EStreamError(Format(res::stream::sFileCreateError, name, SystemMessage(errno)));
    }
    throw EStreamError(Format(res::pwdbase::sNoFreeTempFileName, folder));
}

/// Whether a save could create its new file in folder. A folder nobody may write counts as one
/// that cannot be written, as a file does, whoever runs the program. Otherwise the permission test
/// alone does not tell: an administrator passes it, yet an immutable folder or a read-only mount
/// refuses him all the same. So the save's first step is tried for real, and its file let go.
bool FolderTakesNewFiles(const std::string& target) {
    const std::string folder = ExtractFileDir(target);
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) return false;
    try {
        std::string inFlight;
        const std::unique_ptr<TFileStream> probe = CreateSaveFile(folder, target, inFlight);
        if (!inFlight.empty()) ::unlink(inFlight.c_str());
        return true;
    } catch (const EStreamError&) {
        return false;
    }
}

/// Whether the permission bits let anyone write the file. An administrator's open for writing
/// succeeds on a file that nobody may write, so the open alone does not tell.
bool MayBeWritten(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) != 0 || (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

/// Opens the lock file and takes its flock; false while a live process holds it.
bool TryTakeLockFile(const std::string& lockName, std::unique_ptr<TFileStream>& taken) {
    for (int round = 0; round < kLockRaceRetries; ++round) {
        int fd;
        do {
            fd = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return false;
        if (!TryLockFile(fd)) {
            // Tells the holder that someone waits (LockWaitedFor): the lock file has no content,
            // so its modification time is free to carry that.
            ::futimens(fd, nullptr);
            ::close(fd);
            return false;
        }
        // A releaser unlinks the file while it still holds the flock: ours may be on a name
        // that is gone, which would let a third process create a new lock file beside us.
        if (SameFile(fd, lockName)) {
            taken = std::make_unique<TFileStream>(fd, lockName);
            return true;
        }
        ::close(fd);
    }
    return false;
}

/// The lock file's modification time in nanoseconds; a waiter touches it (TryTakeLockFile).
std::int64_t LockFileTime(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

/// Holds the old database file's flock while it is replaced, so that no program that has it
/// open in the write mode loses its file under it. Tries as long as rewriting the file in place
/// once did.
std::unique_ptr<TFileStream> GuardOldFile(const std::string& target) {
    for (int attempt = 1;; ++attempt) {
        auto file = OpenSharedFile(target, TFileShare::shRead);
        if (TryLockFile(file->Handle())) return file;
        const int error = errno;
        if (attempt == kReplaceTries) {
            throw EStreamError(
                Format(res::stream::sFileCreateError, target,
                       error == EWOULDBLOCK ? std::string(res::files::sFileInUse) : SystemMessage(error)));
        }
        file.reset();
        Clock().Sleep(kReplaceRetryMs);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The header

bool ReadDatabaseHeader(TPwdBase& base, TStream& stream) {
    const std::int64_t start = stream.Position();
    std::uint8_t marker[sizeof kPwdKindMarker];
    if (ReadUpTo(stream, marker, sizeof marker) != sizeof marker ||
        std::memcmp(marker, kPwdKindMarker, sizeof marker) != 0) {
        stream.SetPosition(start);
        char legacy[sizeof kLegacySignature];
        if (ReadUpTo(stream, legacy, sizeof legacy) != sizeof legacy ||
            std::memcmp(legacy, kLegacySignature, sizeof legacy) != 0)
            throw Exception(Format(res::pwdbase::sErr_InvalidSignature, base.m_fileName));
    }

    const std::uint16_t wordA = ReadWord(stream);
    base.m_headerWordA = wordA;
    std::int32_t version = wordA * 100;
    if (wordA >= kWordBSince) version += ReadWord(stream);

    if (version < PwdMinHeaderVersion() || version > kPwdHeaderVersion) {
        // Built in steps: GCC 12 at -O3 warns falsely on "." + std::string.
        std::string text = std::to_string(wordA / 100);
        text += '.';
        text += std::to_string((wordA % 100) / 10);
        if (version % 1000 != 0) {
            text += '.';
            text += std::to_string(version % 1000);
        }
        std::string message = res::pwdbase::sErr_UnsupportedVersion;
        message.replace(message.find("%d.%d"), 5, text);
        {
            TPwdBase::TUpdateScope scope(&base);
            base.SetName(ExtractFileName(base.m_fileName) + " (" + message + ")");
        }
        base.m_nameShowsError = true;
        base.m_modified = false;
        if (base.IsOpen()) throw Exception(base.GetName());
        return false;
    }

    std::uint8_t rest[sizeof(TGuid::Bytes) + 8];
    stream.ReadBuffer(rest, sizeof rest);
    TGuid guid{};
    std::memcpy(guid.Bytes, rest, sizeof guid.Bytes);
    base.TPwdItem::SetGuid(guid);
    base.m_saveCounter = Le32(rest + 16);
    base.m_formatVersion = Le32(rest + 20);
    return true;
}

void WriteDatabaseHeader(TPwdBase& base, TStream& stream) {
    if (base.m_formatVersion < kPwdFormatVersion) base.m_formatVersion = kPwdFormatVersion;
    const std::int32_t version = std::min(base.m_formatVersion, kPwdHeaderVersion);
    const std::int32_t counter = base.m_saveCounter + 1;
    std::uint8_t header[kPwdHeaderSize];
    std::memcpy(header, kPwdKindMarker, sizeof kPwdKindMarker);
    PutLe16(header + 6, static_cast<std::uint16_t>(version / 100));
    PutLe16(header + 8, static_cast<std::uint16_t>(version % 100));
    std::memcpy(header + 10, base.Guid().Bytes, sizeof(TGuid::Bytes));
    PutLe32(header + 26, counter);
    PutLe32(header + 30, base.m_formatVersion);
    stream.WriteBuffer(header, sizeof header);
    base.m_saveCounter = counter;
}

// ---------------------------------------------------------------------------------------------
// Opening

void TPwdBase::Open(const std::string& fileName) {
    WithBusy([&] {
        m_shared = false;
        if (!fileName.empty()) m_fileName = fileName;
        m_readOnly = false;
        CloseFile();

        // Only one program at a time may hold a database in the write mode; the others get it
        // read-only.
        const TFileShare share = IsOpen() ? TFileShare::shWrite : TFileShare::shRead;
        try {
            for (int attempt = 1;; ++attempt) {
                try {
                    m_fileStream = OpenSharedFile(m_fileName, share);
                    // A file the user made read-only stays so, whoever runs the program.
                    if (share == TFileShare::shWrite && !MayBeWritten(m_fileStream->Handle())) m_readOnly = true;
                    // A save creates its new file beside the database: where it cannot, no
                    // change could be kept, however writable the file itself is.
                    if (share == TFileShare::shWrite && !m_readOnly &&
                        !FolderTakesNewFiles(ResolveFileName(m_fileName)))
                        m_readOnly = true;
                    break;
                } catch (const EStreamError&) {
                    if (attempt == kOpenTries) {
                        m_readOnly = true;
                        m_fileStream = OpenSharedFile(m_fileName, TFileShare::shRead);
                        break;
                    }
                    Clock().Sleep(kOpenRetryMs);
                }
            }
        } catch (const std::exception& e) {
            if (IsOpen()) {
                m_password.clear();
                throw;
            }
            {
                TUpdateScope scope(this);
                SetName(ExtractFileName(m_fileName) + " (" + e.what() + ")");
            }
            m_nameShowsError = true;
            return;
        }

        if (!FileModificationTime(m_fileStream->Handle(), m_fileDate)) m_fileDate = 0;
        try {
            LoadFromStream(*m_fileStream);
            if (IsOpen()) {
                // A damaged archive must not lock the user out of the passwords themselves; it is
                // said now, naming the database, rather than when a save first needs it.
                try {
                    ReadAttachmentIndex(*this, *m_fileStream);
                } catch (const std::exception& e) {
                    ShowMessageHook(Format(res::pwdbase::sFileArchiveError, m_fileName) + "\n" + e.what(), 48);
                }
            }
        } catch (const EPwdWrongPassword&) {
            m_password.clear();
            m_fileStream.reset();
            throw;
        } catch (const Exception& e) {
            // With a password held, every failure of the load but a wrong password lies in the file
            // itself: no other password would read it.
            const bool damaged = IsOpen();
            m_password.clear();
            m_fileStream.reset();
            if (!damaged) throw;
            m_fileDamaged = true;
            throw EPwdFileDamaged(e.what());
        } catch (...) {
            m_password.clear();
            m_fileStream.reset();
            throw;
        }
        // A private database opened with its password keeps its file, so that no other program
        // writes it meanwhile.
        if (!IsOpen() || m_readOnly || m_shared) m_fileStream.reset();
    });
}

void TPwdBase::CloseFile() {
    m_fileStream.reset();
}

// ---------------------------------------------------------------------------------------------
// Saving

void TPwdBase::SaveToStream(TStream& stream) {
    WriteToStream(stream);
    WriteAttachmentArchive(*this, stream);
}

// The new content goes to a new file beside the database, is made durable, and only then
// replaces the database file by one atomic rename: at every moment either the old or the new
// file is complete under the database's name, and a save killed on the way leaves nothing.
void TPwdBase::SaveToFile(const std::string& fileName, bool force) {
    if (!force && m_shared && !IsLocked()) throw Exception(res::pwdbase::sDbNotLocked);
    WithBusy([&] {
        if (!fileName.empty()) m_fileName = fileName;
        // A database file that is a symbolic link keeps its link: the file it names is replaced.
        const std::string target = ResolveFileName(m_fileName);
        const std::string folder = ExtractFileDir(target);

        struct stat oldInfo {};
        const bool oldExists = ::stat(target.c_str(), &oldInfo) == 0;
        std::unique_ptr<TFileStream> guard;
        const bool holding = m_fileStream && SameFile(m_fileStream->Handle(), target);
        if (oldExists && !holding) guard = GuardOldFile(target);
        // Files of saves killed before their rename go; a running save holds its own.
        RemoveAbandonedSaves(folder);
        const bool heldBefore = m_fileStream != nullptr;

        const std::int32_t oldCounter = m_saveCounter;
        // The new file keeps its flock until the save has ended, so that no other save takes
        // it for abandoned while it is still ours.
        std::unique_ptr<TFileStream> temp;
        std::string inFlight;
        bool complete = false;
        bool replaced = false;
        try {
            Step(TPwdSaveStep::Create);
            temp = CreateSaveFile(folder, target, inFlight);
            // The new file takes the old one's permissions; a new database stays 0600.
            if (oldExists) (void)::fchmod(temp->Handle(), oldInfo.st_mode & 07777);

            Step(TPwdSaveStep::Write);
            SaveToStream(*temp);

            Step(TPwdSaveStep::Sync);
            temp->Flush();
            complete = true;
            // The new file as the attachments will read it, and for a private database the
            // handle that holds it in the write mode: both taken before it carries the database's
            // name, so that nothing can fail between the rename and the bookkeeping of the save.
            std::shared_ptr<const TFileStream> newFile = OpenFileAgain(*temp);
            std::unique_ptr<TFileStream> held;
            // The new file has the old one's permissions: one that nobody may write is held by
            // no private database either, which stays read-only.
            const bool writable = MayBeWritten(temp->Handle());
            if (!m_shared && writable) {
                const int fd = ::fcntl(temp->Handle(), F_DUPFD_CLOEXEC, 0);
                if (fd < 0) throw EStreamError(Format(res::stream::sFileOpenError, m_fileName, SystemMessage(errno)));
                held = std::make_unique<TFileStream>(fd, m_fileName);
            }
            if (inFlight.empty()) inFlight = NameSaveFile(*temp, folder);

            Step(TPwdSaveStep::Rename);
            if (::rename(inFlight.c_str(), target.c_str()) != 0) throw EStreamError(SystemMessage(errno));
            replaced = true;
            // From here the file under the database's name is the new one: its counter, the
            // password and ciphers it was written with and its archive are the database's
            // whatever follows.
            if (!m_shared) {
                // Only a private save changes the read-only state: it holds the new file when
                // that may be written.
                m_fileStream = std::move(held);
                m_readOnly = !writable;
            }
            guard.reset();
            m_savedPassword = m_password;
            m_savedCipherList = m_cipherList;
            m_hasSavedCopy = true;
            AttachmentSaveDone(*this, std::move(newFile));

            Step(TPwdSaveStep::SyncFolder);
            SyncFolder(folder);

            Step(TPwdSaveStep::Reopen);
            // The file date follows a shared save, and a private save that did not hold its
            // file before; a private database rewritten under its own hold keeps the date it
            // was opened with.
            if (m_shared) {
                auto file = OpenSharedFile(m_fileName, TFileShare::shRead);
                if (!FileModificationTime(file->Handle(), m_fileDate)) m_fileDate = 0;
            } else if (!heldBefore || !m_fileStream) {
                if (!FileModificationTime((m_fileStream ? *m_fileStream : *temp).Handle(), m_fileDate)) m_fileDate = 0;
            }
        } catch (const std::exception& e) {
            if (replaced) throw;
            m_saveCounter = oldCounter;
            if (inFlight.empty()) throw;
            if (!complete) {
                ::unlink(inFlight.c_str());
                throw;
            }
            // The old file is untouched and the new copy is complete: keep it for the user
            // under a name that no save removes, or drop it when even that cannot be had.
            std::string kept;
            try {
                kept = MakeTempFileName(folder, "VQTF");
                if (::rename(inFlight.c_str(), kept.c_str()) != 0) {
                    ::unlink(kept.c_str());
                    kept.clear();
                }
            } catch (const std::exception&) {
                kept.clear();
            }
            if (kept.empty()) {
                ::unlink(inFlight.c_str());
                throw;
            }
            throw Exception(Format(res::pwdbase::sNewCopyKept, target, kept, e.what()));
        }
        m_modified = false;
    });
}

// ---------------------------------------------------------------------------------------------
// Lock files

bool TPwdBase::Lock(int timeoutSeconds) {
    std::uint64_t yieldUntil = 0;
    {
        std::lock_guard<std::recursive_mutex> unit(PwdUnitLock());
        ++m_lockCount;
        if (m_lockStream) return true;
        yieldUntil = m_lockYieldUntil;
        m_lockYieldUntil = 0;
    }
    // Released a moment ago while someone waited: the waiter's turn first, or a program that
    // locks again and again would keep it out for good.
    const std::uint64_t now = Clock().TickCount64();
    if (yieldUntil > now) Clock().Sleep(static_cast<std::uint32_t>(yieldUntil - now));
    // The flock is the sign of life: a lock file nobody holds was abandoned and is taken at
    // once, whatever its age; a held one is never taken. The unit lock is not held while we
    // wait, so that other databases can lock meanwhile.
    const std::string lockName = m_fileName + ".lock";
    const int tries = std::max(1, timeoutSeconds * 4);
    for (int attempt = 0; attempt < tries; ++attempt) {
        std::unique_ptr<TFileStream> taken;
        const bool got = TryTakeLockFile(lockName, taken);
        {
            std::lock_guard<std::recursive_mutex> unit(PwdUnitLock());
            if (m_lockStream) return true;  // another thread took it for this database
            if (got) {
                m_lockStream = std::move(taken);
                m_lockTakenAt = LockFileTime(m_lockStream->Handle());
                return true;
            }
        }
        Clock().Sleep(kLockRetryMs);
    }
    std::lock_guard<std::recursive_mutex> unit(PwdUnitLock());
    if (m_lockStream) return true;
    if (m_lockCount > 0) --m_lockCount;
    return false;
}

void TPwdBase::LockOrFail(int timeoutSeconds) {
    if (!m_shared) return;
    if (!Lock(timeoutSeconds)) throw Exception(Format(res::pwdbase::sCantLockDb, GetName()));
}

bool TPwdBase::Unlock(bool force) {
    std::lock_guard<std::recursive_mutex> unit(PwdUnitLock());
    // An unmatched Unlock must not leave the count below zero, where the next Lock would never
    // release the file.
    if (force)
        m_lockCount = 0;
    else if (m_lockCount > 0)
        --m_lockCount;
    if (m_lockCount != 0 || !m_lockStream) return false;
    if (LockFileTime(m_lockStream->Handle()) != m_lockTakenAt) m_lockYieldUntil = Clock().TickCount64() + kLockYieldMs;
    // Unlinked while the flock is still ours: a waiter that opened the old name sees that its
    // file is gone and starts again, so it never holds a lock file that others cannot see.
    if (SameFile(m_lockStream->Handle(), m_lockStream->FileName())) ::unlink(m_lockStream->FileName().c_str());
    m_lockStream.reset();
    return true;
}

bool TPwdBase::IsLocked() const {
    std::lock_guard<std::recursive_mutex> unit(PwdUnitLock());
    return m_lockStream != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Identity and revision

void TPwdBase::SetGuid(const TGuid& guid) {
    TPwdItem::SetGuid(guid);
    // A database without a file keeps its new GUID in memory until it is first saved.
    if (IsOpen() || m_fileName.empty() || m_formatVersion <= 22999 || !Lock(kLockWaitSeconds)) return;
    try {
        auto file = OpenSharedFile(m_fileName, TFileShare::shWrite);
        std::uint8_t marker[sizeof kPwdKindMarker];
        if (ReadUpTo(*file, marker, sizeof marker) != sizeof marker ||
            std::memcmp(marker, kPwdKindMarker, sizeof marker) != 0)
            throw Exception(Format(res::pwdbase::sErr_InvalidSignature, m_fileName));
        file->SetPosition(10);
        file->WriteBuffer(guid.Bytes, sizeof guid.Bytes);
        file->Flush();
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
}

std::int32_t GetDatabaseFileRevision(const std::string& fileName) {
    std::uint8_t header[30];
    std::size_t count = 0;
    try {
        auto file = OpenSharedFile(fileName, TFileShare::shRead);
        count = ReadUpTo(*file, header, sizeof header);
    } catch (const EStreamError&) {
        return -1;
    }
    if (count != sizeof header || std::memcmp(header, kPwdKindMarker, sizeof kPwdKindMarker) != 0 ||
        Le16(header + 6) < kWordBSince)
        return 0;
    return Le32(header + 26);
}

}  // namespace qv
