// The automatic backup before a save, the Restore command, and the whole-file copy both rest on.
//
// A copy never writes into the file it replaces: it fills a new file beside the target, makes it
// durable and renames it over the target. So a restore that fails part way leaves the database
// as it was, and a backup cut short never carries a backup's name (where rotation would count it
// and a restore could pick it).
//
// Backups of two databases can share a name pattern: a database moved to another folder and a
// new one made under its old name are both vqbase1.dat. So a backup never takes a name that is in
// use, and the rotation deletes only files whose header carries this database's GUID.

#include "app/AutoBackup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

constexpr char kBackupExt[] = ".vqb";
// "_" + yyyymmdd + "_" + hhnnss
constexpr std::size_t kStampLength = 1 + 8 + 1 + 6;
// The number of a later backup within one second: "_" + up to this many digits.
constexpr std::size_t kNumberDigits = 9;
constexpr std::uint32_t kLastNumber = 999999999;
constexpr std::uint32_t kFreeNameTries = 1000;
// Header: kind marker, word A, word B, GUID.
constexpr std::size_t kGuidOffset = 10;
constexpr std::uint16_t kWordBSince = 220;
// Large enough that the per-call cost vanishes, small enough that a copy of a large file
// reports its way through.
constexpr std::size_t kPieceBytes = std::size_t{8} << 20;
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr int kTempNameTries = 100;

bool IsDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Creates folder with its missing parents; true when it is a folder afterwards.
bool MakeFolder(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return IsFolder(folder);
}

std::string WithoutSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

struct TBackupName {
    std::string name;
    std::string stamp;
    std::uint32_t number = 1;
};

/// Splits one of stem's backup names into its time stamp and its number within that second.
bool ParseBackupName(std::string_view name, std::string_view stem, std::string_view& stamp, std::uint32_t& number) {
    const std::size_t ext = sizeof kBackupExt - 1;
    if (name.size() < stem.size() + kStampLength + ext || name.substr(0, stem.size()) != stem ||
        name.substr(name.size() - ext) != kBackupExt)
        return false;
    stamp = name.substr(stem.size(), kStampLength);
    if (stamp[0] != '_' || !IsDigits(stamp.substr(1, 8)) || stamp[9] != '_' || !IsDigits(stamp.substr(10, 6)))
        return false;
    const std::string_view rest =
        name.substr(stem.size() + kStampLength, name.size() - stem.size() - kStampLength - ext);
    number = 1;
    if (rest.empty()) return true;
    const std::string_view digits = rest.substr(1);
    if (rest[0] != '_' || digits.empty() || digits.size() > kNumberDigits || !IsDigits(digits)) return false;
    number = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
    return true;
}

/// The names in folder that are stem's backups, oldest first.
std::vector<TBackupName> ListBackups(const std::string& folder, const std::string& stem) {
    std::vector<TBackupName> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) throw Exception(SystemMessage(errno));
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view stamp;
        std::uint32_t number = 1;
        if (ParseBackupName(entry->d_name, stem, stamp, number))
            names.push_back({entry->d_name, std::string(stamp), number});
    }
    ::closedir(dir);
    // Fixed-width digits order the stamps by time; within one second the number does, since
    // "_10" sorts before "_2" by its bytes.
    std::sort(names.begin(), names.end(), [](const TBackupName& a, const TBackupName& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.number < b.number;
    });
    return names;
}

/// The database GUID in a file's header, read without a password; none when the file is not a
/// regular file or does not begin with a header this program can read.
std::optional<TGuid> ReadFileGuid(const std::string& fileName) {
    // Non-blocking, so that a pipe that carries a backup's name cannot hold the save up.
    int fd;
    do {
        fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::uint8_t header[kGuidOffset + sizeof TGuid::Bytes];
    struct stat info {};
    ssize_t count = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        do {
            count = ::pread(fd, header, sizeof header, 0);
        } while (count < 0 && errno == EINTR);
    }
    ::close(fd);
    // Word A below 220 has no word B after it, so the GUID would lie elsewhere.
    if (count != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, kPwdKindMarker, sizeof kPwdKindMarker) != 0 || (header[6] | header[7] << 8) < kWordBSince)
        return std::nullopt;
    TGuid guid;
    std::memcpy(guid.Bytes, header + kGuidOffset, sizeof guid.Bytes);
    return guid;
}

/// The file a copy writes before it takes the target's name. It is unnamed while the file system
/// allows, so that a copy killed on the way leaves nothing; it is removed when the copy fails.
class TCopyFile final {
public:
    TCopyFile(const std::string& folder, const std::string& target) : m_folder(folder), m_target(target) {
        do {
            m_fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd >= 0) return;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) FailInFolder(errno);
        for (int number = 0; number < kTempNameTries && m_fd < 0; ++number) {
            const std::string name = TempName(number);
            do {
                m_fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            } while (m_fd < 0 && errno == EINTR);
            if (m_fd >= 0)
                m_name = name;
            else if (errno != EEXIST)
                FailInFolder(errno);
        }
        if (m_fd < 0) Fail(res::stream::sFileCreateError, EEXIST);
    }
    ~TCopyFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_name.empty()) ::unlink(m_name.c_str());
    }
    TCopyFile(const TCopyFile&) = delete;
    TCopyFile& operator=(const TCopyFile&) = delete;

    int Handle() const { return m_fd; }

    /// Makes the content durable and renames the file over the target.
    void Commit() {
        Prepare();
        if (::rename(m_name.c_str(), m_target.c_str()) != 0) Fail(res::stream::sFileWriteError, errno);
        m_name.clear();
        SyncFolder(m_folder);
    }

    /// Makes the content durable and gives it the name target unless a file holds that name;
    /// false, and the copy still unnamed, when one does.
    bool CommitAsNew(const std::string& target) {
        Prepare();
        int result = ::renameat2(AT_FDCWD, m_name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // A file system without an exclusive rename: a hard link refuses an existing name alike.
            result = ::link(m_name.c_str(), target.c_str());
            if (result == 0) {
                ::unlink(m_name.c_str());
            } else if (errno == EPERM || errno == EOPNOTSUPP) {
                // Nor hard links: the name is checked first, which only a program that takes it
                // at that very moment can defeat.
                struct stat info {};
                if (::lstat(target.c_str(), &info) == 0) return false;
                result = ::rename(m_name.c_str(), target.c_str());
            }
        }
        if (result != 0) {
            if (errno == EEXIST) return false;
            m_target = target;
            Fail(res::stream::sFileWriteError, errno);
        }
        m_name.clear();
        SyncFolder(m_folder);
        return true;
    }

    [[noreturn]] void Fail(const char* format, int error) const {
        throw EStreamError(Format(format, m_target, SystemMessage(error)));
    }
    // No file has a name yet: what could not be written is the folder.
    [[noreturn]] void FailInFolder(int error) const {
        throw EStreamError(Format(res::pwdbase::sFolderNotWritable, m_folder, SystemMessage(error)));
    }

private:
    void Prepare() {
        if (!m_synced && ::fsync(m_fd) != 0) Fail(res::stream::sFileFlushError, errno);
        m_synced = true;
        if (m_name.empty()) Link();
    }

    // Hidden, and ending in neither ".vqb" nor a database's extension, so that neither a backup
    // rotation nor a database scan takes a leftover for one of theirs.
    std::string TempName(int number) const {
        return m_folder + "/." + ExtractFileName(m_target) + "." + std::to_string(::getpid()) + "-" +
               std::to_string(number) + ".tmp";
    }

    // An unnamed file gets a name only now that it is complete.
    void Link() {
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        for (int number = 0; number < kTempNameTries; ++number) {
            const std::string name = TempName(number);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno == ENOENT && ::linkat(m_fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
                m_name = name;
                return;
            }
            if (errno != EEXIST) Fail(res::stream::sFileCreateError, errno);
        }
        Fail(res::stream::sFileCreateError, EEXIST);
    }

    std::string m_folder;
    std::string m_target;
    std::string m_name;
    int m_fd = -1;
    bool m_synced = false;
};

/// Copies everything from the position of in to out: a reflink where the file system shares
/// blocks, else copy_file_range, else read and write.
void CopyContent(int in, const std::string& source, const TCopyFile& out) {
    const std::size_t piece = TCopySeams::PieceBytes != 0 ? TCopySeams::PieceBytes : kPieceBytes;
    if (TCopySeams::PieceBytes == 0 && ::ioctl(out.Handle(), FICLONE, in) == 0) {
        struct stat info {};
        if (::fstat(out.Handle(), &info) != 0) out.Fail(res::stream::sFileWriteError, errno);
        if (TCopySeams::AfterPiece) TCopySeams::AfterPiece(info.st_size);
        return;
    }
    bool inKernel = true;
    std::unique_ptr<char[]> buffer;
    std::int64_t written = 0;
    for (;;) {
        ssize_t count;
        if (inKernel) {
            count = ::copy_file_range(in, nullptr, out.Handle(), nullptr, piece, 0);
            // Across file systems on older kernels, or where the file system cannot: the plain way,
            // from the positions reached so far.
            if (count < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)) {
                inKernel = false;
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) out.Fail(res::stream::sFileWriteError, errno);
        } else {
            if (!buffer) buffer = std::make_unique<char[]>(kBufferBytes);
            do {
                count = ::read(in, buffer.get(), std::min(piece, kBufferBytes));
            } while (count < 0 && errno == EINTR);
            if (count < 0) throw EStreamError(Format(res::stream::sFileReadError, source, SystemMessage(errno)));
            for (ssize_t done = 0; done < count;) {
                const ssize_t step = ::write(out.Handle(), buffer.get() + done, static_cast<std::size_t>(count - done));
                if (step < 0 && errno == EINTR) continue;
                if (step < 0) out.Fail(res::stream::sFileWriteError, errno);
                done += step;
            }
        }
        if (count == 0) return;
        written += count;
        if (TCopySeams::AfterPiece) TCopySeams::AfterPiece(written);
    }
}

/// The first line of text without the spaces around it.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// =============================================================================================
// Names

std::string BackupStem(const std::string& dbFileName) {
    const std::string name = ExtractFileName(dbFileName);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string BackupFileName(const std::string& stem, TDateTime time, int number) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    DecodeDateTime(time, year, month, day, hour, minute, second, msec);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d", year, month, day, hour, minute, second);
    return stem + stamp + (number > 1 ? "_" + std::to_string(number) : std::string()) + kBackupExt;
}

bool IsBackupOf(std::string_view name, std::string_view stem) {
    std::string_view stamp;
    std::uint32_t number = 1;
    return ParseBackupName(name, stem, stamp, number);
}

// =============================================================================================
// Copying

void CopyDatabaseFile(const std::string& source, const std::string& dest) {
    const std::unique_ptr<TFileStream> in = OpenSharedFile(source, TFileShare::shRead);
    // A target that is a symbolic link keeps its link: the file it names is replaced.
    const std::string target = ResolveFileName(dest);
    const std::string folder = ExtractFileDir(target);

    struct stat old {};
    const bool oldExists = ::stat(target.c_str(), &old) == 0;
    // A program that holds the target open for writing would put its own copy back with its
    // next save: the copy is refused while it does. The guard stays until the rename.
    std::unique_ptr<TFileStream> guard;
    if (oldExists && S_ISREG(old.st_mode)) {
        guard = OpenSharedFile(target, TFileShare::shRead);
        if (!TryLockFile(guard->Handle()))
            throw EStreamError(Format(res::stream::sFileCreateError, target, res::files::sFileInUse));
    }

    TCopyFile copy(folder, target);
    // The replaced file's permission bits stay, write permission or not; a new file is private.
    if (::fchmod(copy.Handle(), oldExists ? (old.st_mode & 07777) : 0600) != 0)
        copy.Fail(res::stream::sFileWriteError, errno);
    CopyContent(in->Handle(), source, copy);
    copy.Commit();
}

namespace {

/// Copies source into folder under the first of nameOf(first), nameOf(first + 1), ... that no
/// file holds; returns that name.
std::string CopyToFreeName(const std::string& source, const std::string& folder, std::uint32_t first,
                           const std::function<std::string(std::uint32_t)>& nameOf) {
    const std::unique_ptr<TFileStream> in = OpenSharedFile(source, TFileShare::shRead);
    TCopyFile copy(folder, folder + "/" + nameOf(first));
    if (::fchmod(copy.Handle(), 0600) != 0) copy.Fail(res::stream::sFileWriteError, errno);
    CopyContent(in->Handle(), source, copy);
    for (std::uint32_t number = first; number <= kLastNumber && number - first < kFreeNameTries; ++number) {
        std::string name = nameOf(number);
        if (copy.CommitAsNew(folder + "/" + name)) return name;
    }
    copy.Fail(res::stream::sFileCreateError, EEXIST);
}

}  // namespace

// =============================================================================================
// The automatic backup

void TPwdMgrApp::AutoBackup(TPwdBase& db) {
    const std::string fileName = db.FileName();
    struct stat info {};
    // A new database has nothing on disk to keep.
    if (fileName.empty() || ::stat(fileName.c_str(), &info) != 0) return;
    const bool own = (db.Options() & optOwnBackup) != 0;
    const bool enabled =
        own ? (db.Options() & optBackupOn) != 0 : Options().AutoBackup && !GetPolicyBool("DisableAutoBackup", false);
    if (!enabled) return;

    std::string folder;
    try {
        folder = ExpandPath(own ? db.BackupFolder : GetPolicyString("AutoBackupFolder", Options().AutoBackupFolder));
        if (folder.empty()) return;
        // A database's own folder comes from the file, which other people may share and write:
        // a relative path would name a folder wherever this program happens to run.
        if (own && folder.front() != '/') throw Exception(app::sBackupFolderNotAbsolute);
        // Fewer than one kept would delete the backup the save is about to need.
        const std::size_t keep = static_cast<std::size_t>(std::max<std::int32_t>(Options().BackupCount, 1));

        std::error_code error;
        // Copies of every database lie here: a folder made for them is the owner's alone.
        CreatePrivateFolders(folder, error);
        if (error || !IsFolder(folder)) {
            if (!error) error = std::make_error_code(std::errc::not_a_directory);
            throw Exception(Format(app::sCantCreateDir, folder, error.message()));
        }
        if (folder.back() != '/') folder += '/';

        const std::string stem = BackupStem(fileName);
        // The backup about to be written carries the GUID of the file on disk.
        const TGuid guid = ReadFileGuid(fileName).value_or(db.Guid());
        const std::vector<TBackupName> named = ListBackups(folder, stem);
        // Only a file whose header shows this database is its backup. One that cannot be read
        // may be anybody's: it is neither counted nor deleted. A copied database file keeps its
        // GUID, so the backups of both copies count as one database's.
        std::vector<std::string> backups;
        // Headers are read only when the name pattern alone holds enough backups for a delete.
        if (named.size() >= keep)
            for (const TBackupName& backup : named) {
                const std::optional<TGuid> owner = ReadFileGuid(folder + backup.name);
                if (owner && *owner == guid) backups.push_back(backup.name);
            }
        std::size_t first = 0;
        while (backups.size() - first >= keep) {
            const std::string old = folder + backups[first];
            const int deleted = TBackupSeams::Unlink ? TBackupSeams::Unlink(old.c_str()) : ::unlink(old.c_str());
            if (deleted != 0) throw Exception(Format(app::sCantDeleteFile, old, SystemMessage(errno)));
            ++first;
        }
        // Numbered after every backup of this second, the ones just deleted included, so that
        // the numbers keep the order in which the backups were made.
        const TDateTime now = Clock().Now();
        const std::string stamp = BackupFileName(stem, now).substr(stem.size(), kStampLength);
        std::uint32_t number = 1;
        for (const TBackupName& backup : named)
            if (backup.stamp == stamp) number = std::max(number, backup.number + 1);
        CopyToFreeName(fileName, WithoutSlash(folder), number,
                       [&](std::uint32_t n) { return BackupFileName(stem, now, static_cast<int>(n)); });
    } catch (...) {
        ResetWait();
        // The folder tried and, after it, what failed there. Only a database's own folder is set
        // by the user: the application's is its data folder's, which no option changes.
        const std::string text = FirstLine(app::sBackupError) + "\r\n\r\n" + app::sDatabase + ": " + db.GetName() +
                                 "\r\n" + app::sBackupErrorPath + " " + folder + "\r\n" +
                                 (own ? std::string(app::sBackupPathLocal) + "\r\n" : std::string());
        ShowException(text);
    }
}

// =============================================================================================
// Restoring

bool TPwdMgrApp::RestoreDatabase(const std::string& backupFile) {
    TWaitScope wait(*this);
    const TUiLockScope uiLock(*this);
    try {
        TPwdBaseList& list = DatabaseList();
        // Without a usable folder there is no free name yet: the search for another folder
        // below reports that.
        std::string target;
        bool lookElsewhere = false;
        try {
            target = list.GetNewFileName("", false);
        } catch (const Exception&) {
            lookElsewhere = true;
        }

        std::string name;
        TGuid guid{};
        {
            // Only the clear part is read: no password is asked.
            TPwdBase backup;
            backup.SetFileName(backupFile);
            backup.Open();
            // The name then carries the file name and why it cannot be read.
            if (backup.NameShowsError()) throw Exception(backup.GetName());
            name = backup.GetName();
            guid = backup.Guid();
        }

        TPwdBase* same = nullptr;
        for (int i = 0; i < list.Count() && same == nullptr; ++i)
            if (list.Items(i)->GetName() == name) same = list.Items(i);
        if (same != nullptr) {
            wait.End();
            // Enter makes a copy: it must never replace a database.
            const int answer =
                CustomMessageBox(app::smbTitConfirm, Format(app::sRestoreDbWarning, name), app::sBtnOverwrite,
                                 app::sBtnMakeCopy, app::smbBtnCancel, mbIconConfirm | mbDefButton2);
            wait.Begin();
            lookElsewhere = false;
            target.clear();
            const std::string sameFile = same->FileName();
            if (answer == 1) {
                // Cancel at the save question leaves the database and its file alone. The close
                // may rescan the list, which can free the database.
                if (CloseDatabaseIfAssigned(same)) target = sameFile;
            } else if (answer == 2) {
                target = list.GetNewFileName(ExtractFileDir(sameFile), true);
            }
            if (target.empty()) return false;
        }

        if (lookElsewhere || !MakeFolder(ExtractFileDir(target))) {
            const std::string refused = lookElsewhere ? std::string() : WithoutSlash(ExtractFileDir(target));
            target.clear();
            TDbLocations& locations = list.Locations();
            for (int i = 0; i < locations.Count() && target.empty(); ++i) {
                const std::string folder = WithoutSlash(ExpandPath(locations.Get(i)));
                if (folder.empty() || folder == refused || !MakeFolder(folder)) continue;
                target = list.GetNewFileName(folder, false);
            }
            if (target.empty()) {
                wait.End();
                MessageBox(app::sCantRestore, mbIconError | mbOk);
                return false;
            }
        }

        // Copied beside the target and renamed over it: the permission bits of a replaced file
        // stay as they were, a file without write permission included.
        CopyDatabaseFile(backupFile, target);
        Refresh(rfScan | rfView);

        TPwdBase* restored = nullptr;
        for (int i = 0; i < list.Count() && restored == nullptr; ++i)
            if (list.Items(i)->FileName() == target) restored = list.Items(i);
        if (restored != nullptr) {
            for (int i = 0; i < list.Count(); ++i) {
                const TPwdBase* other = list.Items(i);
                if (other != restored && other->Guid() == guid) {
                    // Two files with one GUID would be taken for copies of one database.
                    restored->SetGuid(NewGuid());
                    break;
                }
            }
        }
        const auto* view = dynamic_cast<const TDataView*>(&DataView());
        SelectItem(view != nullptr && view->RecordsOnly() ? restored : nullptr);

        wait.End();
        MessageBox(Format(app::sRestoreOk, name), mbIconInformation | mbOk);
        return true;
    } catch (...) {
        ShowException();
        wait.Release();
        return false;
    }
}

}  // namespace qv
