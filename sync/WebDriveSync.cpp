// One sync location of a database: its settings line, its drive, and the procedure that locks the
// remote copy, downloads it, merges on the UI thread, uploads the result, keeps the drive's index
// of databases and unlocks. TDbSyncInfo is one queued database with its locations.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "base/Guid.h"
#include "base/Locale.h"
#include "base/Stream.h"
#include "database/PwdBase.h"
#include "database/PwdResources.h"
#include "database/PwdServices.h"
#include "net/synautil2.h"
#include "sync/PwdBaseWebSync.h"
#include "sync/wdDropBox.h"
#include "sync/wdGoogleDrive.h"

namespace qv {

namespace {

namespace rs = res::pwdbasewebsync;

constexpr char kDriveKey[] = "drive";
constexpr char kAccessTokenKey[] = "access_token";
constexpr char kRefreshTokenKey[] = "refresh_token";
constexpr char kRemoteRevKey[] = "remote_rev";
constexpr char kLocalRevKey[] = "local_rev";
constexpr char kIndexFileName[] = "databases.ini";
constexpr char kMasterAppIdKey[] = "MasterAppId";

constexpr std::uint32_t kMergeRetryMs = 2000;
constexpr std::uint32_t kLockPollMs = 5000;
// Ages compared in whole milliseconds: day fractions of exactly ten minutes do not survive
// floating-point subtraction.
constexpr std::int64_t kStaleLockMs = 10 * 60 * 1000;
constexpr std::int64_t kLockGiveUpMs = 2 * 60 * 1000;
// The remote lock: the run token, the 16 bytes of a fresh GUID (an older installation's whole
// lock, and all that those ever look at is the lock's age), then "app=" + the installation's id
// + LF. A lock is read back only to recognise one of ours, and anything larger is not.
constexpr std::size_t kLockTokenSize = 16;
constexpr std::string_view kLockAppKey = "app=";
constexpr std::int64_t kMaxLockSize = 512;

// A line names its drive by the id the drive class reports.
std::string KindId(std::uint8_t kind) {
    switch (kind) {
        case wdkDropBox:
            return TDropBoxDrive::KindId;
        case wdkGoogle:
            return TGoogleDrive::KindId;
        default:
            return {};
    }
}

bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) < 33;
}

std::string_view PairName(std::string_view pair) {
    const std::size_t equals = pair.find('=');
    return equals == std::string_view::npos ? pair : pair.substr(0, equals);
}

std::string Trim(std::string_view text) {
    return std::string(Trimmed(text));
}

/// A merge report indented under its heading: two blanks before it and after each LF.
std::string Indented(const std::string& report) {
    std::string out = "  ";
    for (const char c : report) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

/// A settings line may not hold a line break: the settings list would split it in two, and a
/// service's value could then plant a setting of its own.
bool FitsOnLine(std::string_view value) {
    return value.find_first_of("\r\n") == std::string_view::npos;
}

/// The token and installation id that a lock's content names; false when it is not in our form.
bool ParseLock(std::string_view content, std::string& token, std::string& appId) {
    if (content.size() <= kLockTokenSize) return false;
    const std::string_view line = content.substr(kLockTokenSize);
    const std::size_t end = line.find('\n');
    if (end == std::string_view::npos || end <= kLockAppKey.size() || line.substr(0, kLockAppKey.size()) != kLockAppKey)
        return false;
    token = std::string(content.substr(0, kLockTokenSize));
    appId = std::string(line.substr(kLockAppKey.size(), end - kLockAppKey.size()));
    return true;
}

std::int64_t DaysToMs(TDateTime days) {
    return std::llround(days * 86400000.0);
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

void RemoveFile(const std::string& fileName) {
    if (!fileName.empty()) ::unlink(fileName.c_str());
}

/// A new file of our own for the temporary copy: never through a link, never another's file.
std::unique_ptr<TFileStream> CreateTempCopy(const std::string& fileName) {
    ::unlink(fileName.c_str());
    const int fd = ::open(fileName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw EStreamError(Format(res::stream::sFileCreateError, fileName, SystemMessage(errno)));
    return std::make_unique<TFileStream>(fd, fileName);
}

/// Restores a drive's Overwrite flag however the scope ends.
class TOverwriteGuard final {
public:
    explicit TOverwriteGuard(TWebDrive& drive) : m_drive(drive) {}
    ~TOverwriteGuard() { m_drive.Overwrite = true; }
    TOverwriteGuard(const TOverwriteGuard&) = delete;
    TOverwriteGuard& operator=(const TOverwriteGuard&) = delete;

private:
    TWebDrive& m_drive;
};

/// Removes a drive's transfer handler however the scope ends.
class TTransferGuard final {
public:
    explicit TTransferGuard(TWebDrive& drive) : m_drive(drive) {}
    ~TTransferGuard() { m_drive.OnProgress = nullptr; }
    TTransferGuard(const TTransferGuard&) = delete;
    TTransferGuard& operator=(const TTransferGuard&) = delete;

private:
    TWebDrive& m_drive;
};

}  // namespace

// =============================================================================================
// The line

std::vector<std::string> SplitSyncLine(std::string_view line) {
    std::vector<std::string> pairs;
    std::size_t i = 0;
    while (i < line.size()) {
        if (IsBlankOrControl(line[i])) {
            ++i;
            continue;
        }
        std::string pair;
        if (line[i] == '"') {
            ++i;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        pair += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                pair += line[i++];
            }
        } else {
            while (i < line.size() && !IsBlankOrControl(line[i])) pair += line[i++];
        }
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

std::string JoinSyncLine(const std::vector<std::string>& pairs) {
    std::string line;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (p != 0) line += '\t';
        const std::string& pair = pairs[p];
        bool quote = false;
        for (const char c : pair) quote = quote || IsBlankOrControl(c) || c == '"';
        if (!quote) {
            line += pair;
            continue;
        }
        line += '"';
        for (const char c : pair) {
            if (c == '"') line += '"';
            line += c;
        }
        line += '"';
    }
    return line;
}

std::string SyncLineValue(const std::vector<std::string>& pairs, std::string_view name) {
    for (const std::string& pair : pairs) {
        const std::string_view key = PairName(pair);
        if (key.size() < pair.size() && SameTextAscii(key, name)) return pair.substr(key.size() + 1);
    }
    return {};
}

void SetSyncLineValue(std::vector<std::string>& pairs, std::string_view name, std::string_view value) {
    std::string line = std::string(name) + "=" + std::string(value);
    for (std::string& pair : pairs) {
        const std::string_view key = PairName(pair);
        if (key.size() < pair.size() && SameTextAscii(key, name)) {
            pair = std::move(line);
            return;
        }
    }
    pairs.push_back(std::move(line));
}

int FindSyncLine(const std::vector<std::string>& list, std::string_view driveId) {
    const std::string wanted = std::string(kDriveKey) + "=" + std::string(driveId);
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].find(wanted) != std::string::npos) return static_cast<int>(i);
    return -1;
}

bool IsDatabaseGuidText(std::string_view text) {
    constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (kShape[i] != 'x') {
            if (c != kShape[i]) return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// =============================================================================================
// TWebDriveSync: the location

TWebDriveSync::TWebDriveSync(TPwdBaseWebSync& owner, const std::string& line) : m_owner(owner) {
    Params = SplitSyncLine(line);
    const std::string drive = AsciiLowerCase(SyncLineValue(Params, kDriveKey));
    if (drive == TDropBoxDrive::KindId)
        m_kind = wdkDropBox;
    else if (drive == TGoogleDrive::KindId)
        m_kind = wdkGoogle;
    RemoteRev = SyncLineValue(Params, kRemoteRevKey);
    const std::string local = SyncLineValue(Params, kLocalRevKey);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(local.data(), local.data() + local.size(), value);
    LocalRev = error == std::errc() && end == local.data() + local.size() ? value : 0;
}

TWebDriveSync::~TWebDriveSync() {
    ReleaseDrive();
}

void TWebDriveSync::SetKind(std::uint8_t kind) {
    if (kind == m_kind) return;
    ReleaseDrive();
    m_kind = kind;
}

std::string TWebDriveSync::DriveName() const {
    switch (m_kind) {
        case wdkDropBox:
            return TDropBoxDrive::KindName;
        case wdkGoogle:
            return TGoogleDrive::KindName;
        default:
            return {};
    }
}

TWebDrive* TWebDriveSync::GetDrive() {
    if (!m_drive && m_kind != wdkNone) {
        m_drive = m_owner.MakeDrive(m_kind);
        if (auto* oauth = dynamic_cast<TWebDriveOAuth2*>(m_drive.get())) {
            oauth->OAuth().SetAccessToken(SyncLineValue(Params, kAccessTokenKey));
            oauth->OAuth().SetRefreshToken(SyncLineValue(Params, kRefreshTokenKey));
        }
    }
    return m_drive.get();
}

void TWebDriveSync::ReleaseDrive() {
    if (!m_drive) return;
    m_owner.ClearCurrentDrive(m_drive.get());
    m_drive.reset();
}

std::string TWebDriveSync::SaveParams() {
    const auto put = [this](std::string_view name, std::string_view value) {
        if (!value.empty() && FitsOnLine(value)) SetSyncLineValue(Params, name, value);
    };
    if (m_drive) {
        put(kDriveKey, m_drive->Id());
        if (auto* oauth = dynamic_cast<TWebDriveOAuth2*>(m_drive.get())) {
            put(kAccessTokenKey, oauth->OAuth().AccessToken().View());
            put(kRefreshTokenKey, oauth->OAuth().RefreshToken().View());
        }
    }
    put(kRemoteRevKey, RemoteRev);
    if (LocalRev != 0) put(kLocalRevKey, std::to_string(LocalRev));
    return JoinSyncLine(Params);
}

bool TWebDriveSync::LoadCachedTokens(TWebDrive& sender) {
    if (Database == nullptr) return false;
    const std::string guid = !m_guidText.empty() ? m_guidText : GuidToString(Database->Guid());
    const std::vector<std::string> pairs = SplitSyncLine(m_owner.CachedTokens(guid, sender.Id()));
    auto* oauth = dynamic_cast<TWebDriveOAuth2*>(&sender);
    if (pairs.empty() || oauth == nullptr) return false;
    oauth->OAuth().SetAccessToken(SyncLineValue(pairs, kAccessTokenKey));
    oauth->OAuth().SetRefreshToken(SyncLineValue(pairs, kRefreshTokenKey));
    return true;
}

std::string TWebDriveSync::RemoteFileName() const {
    std::string guid = m_guidText;
    if (guid.empty() && Database != nullptr) guid = GuidToString(Database->Guid());
    if (guid.size() < 2) return {};
    return guid.substr(1, guid.size() - 2) + ".db";
}

std::string TWebDriveSync::StatusPrefix() const {
    return (m_drive ? m_drive->DisplayName() : DriveName()) + ": ";
}

void TWebDriveSync::Report(const std::string& text, int percent) {
    m_owner.ReportProgress(Database, text, percent);
}

void TWebDriveSync::TransferProgress(TWebDrive& /*sender*/, const std::string& /*name*/, std::int64_t done,
                                     std::int64_t total) {
    // A size nobody announced gives no share, but the report still lets a cancel stop the
    // transfer.
    if (total <= 0) {
        Report(m_status, m_bandLow);
        return;
    }
    // nearbyint rounds in the default mode: to nearest, halves to even.
    const double share = static_cast<double>(m_bandHigh - m_bandLow) * static_cast<double>(done) /
                         static_cast<double>(total);
    Report(m_status, m_bandLow + static_cast<int>(std::nearbyint(share)));
}

void TWebDriveSync::BeginTransfer(int low, int high, const std::string& status) {
    m_bandLow = low;
    m_bandHigh = high;
    m_status = status;
    m_drive->OnProgress = [this](TWebDrive& sender, const std::string& name, std::int64_t done, std::int64_t total) {
        TransferProgress(sender, name, done, total);
    };
}

// ---------------------------------------------------------------------------------------------
// The remote lock

void TWebDriveSync::LockRemote() {
    TWebDrive& drive = *m_drive;
    Report(m_status, m_bandLow);
    TOverwriteGuard overwrite(drive);
    drive.Overwrite = false;
    const TDateTime start = Clock().Now();
    const std::string token = GuidToBytes(NewGuid());
    const std::string content = token + std::string(kLockAppKey) + m_owner.AppId() + "\n";
    const auto size = static_cast<std::int64_t>(content.size());
    const std::string lockName = LockFileName();
    // A free lock is taken by an upload that may not overwrite; one to take over only as it was
    // seen (revision).
    const auto take = [&](const std::string* revision) {
        try {
            return revision == nullptr ? drive.UploadBuffer(lockName, content.data(), size)
                                       : drive.UploadBufferIfRevision(lockName, content.data(), size, *revision);
        } catch (...) {
            // The upload may have taken effect although its answer never came.
            m_owner.RememberLeftLock(drive.Id(), lockName, token);
            throw;
        }
    };
    std::string checkedRevision;
    bool locked = take(nullptr);
    while (!locked) {
        if (!drive.GetFileInfo(lockName)) {
            locked = take(nullptr);
            continue;
        }
        Report(m_status, m_bandLow);
        const TDateTime now = Clock().Now();
        const std::string revision = drive.FileInfo().Revision;
        // A lock this old was left by an installation that never finished, and nobody else waits
        // for a lock that a failed run of this program left: nothing holds either. Another
        // installation may take it over at the same time; whichever comes second finds another
        // revision, and waits for the other's lock as for any.
        const bool stale = DaysToMs(now - drive.FileInfo().ModifiedLocal()) >= kStaleLockMs;
        if ((stale || IsOwnLeftLock(lockName, checkedRevision)) && take(&revision)) break;
        if (DaysToMs(now - start) > kLockGiveUpMs)
            throw Exception(Format(std::string(rs::sDbLockError) + "\n" + rs::sOtherSync,
                                   "[" + drive.DisplayName() + "]." + m_dbName));
        Report(m_status, m_bandLow);
        Clock().Sleep(kLockPollMs);
        Report(m_status, m_bandLow);
    }
    // Whatever an earlier run left there has been replaced by this lock.
    m_owner.ForgetLeftLocks(drive.Id(), lockName);
    m_lockToken = token;
}

bool TWebDriveSync::ReadLockToken(const std::string& lockName, std::string& token, std::string& appId) {
    TWebDrive& drive = *m_drive;
    const std::string revision = drive.FileInfo().Revision;
    if (drive.FileInfo().Size > kMaxLockSize) return false;
    TMemoryStream stream;
    const std::int64_t limit = drive.MaxDownloadSize;
    const TFinally restoreLimit([&] { drive.MaxDownloadSize = limit; });
    drive.MaxDownloadSize = kMaxLockSize;
    drive.DownloadStream(lockName, stream);
    // Written again since it was described: what was read is no longer what was described.
    if (drive.FileInfo().Revision != revision) return false;
    const std::string_view content(reinterpret_cast<const char*>(stream.Memory()),
                                   static_cast<std::size_t>(stream.Size()));
    return ParseLock(content, token, appId);
}

bool TWebDriveSync::IsOwnLeftLock(const std::string& lockName, std::string& checkedRevision) {
    TWebDrive& drive = *m_drive;
    // Most syncs never leave a lock, and then no lock is read at all.
    if (!m_owner.MayHaveLeftLock(drive.Id(), lockName)) return false;
    const std::string revision = drive.FileInfo().Revision;
    if (!revision.empty() && revision == checkedRevision) return false;
    std::string token;
    std::string appId;
    bool parsed = false;
    try {
        parsed = ReadLockToken(lockName, token, appId);
    } catch (...) {
        // A lock that cannot be read now may be ours all the same: it is read again at the next
        // poll. A stop asked for meanwhile is raised by the next report.
        return false;
    }
    checkedRevision = revision;
    // The same installation's id with a token of another program of it, which may be syncing
    // right now, is no lock of ours.
    return parsed && appId == m_owner.AppId() && m_owner.LeftLock(drive.Id(), lockName, token);
}

void TWebDriveSync::UnlockRemote() {
    TWebDrive& drive = *m_drive;
    const std::string lockName = LockFileName();
    // Only the lock that still holds this run's token goes: a run that outlasted the stale time
    // may find its lock taken over, and that lock is another's. It goes on the condition of the
    // revision read, so that a take-over between the reading and the deletion stays too.
    const auto unlock = [&] {
        if (!drive.GetFileInfo(lockName)) return;
        const std::string revision = drive.FileInfo().Revision;
        std::string token;
        std::string appId;
        if (!ReadLockToken(lockName, token, appId) || token != m_lockToken || appId != m_owner.AppId()) return;
        (void)drive.DeleteFileIfRevision(lockName, revision);
    };
    // A lock left behind stops every other installation for ten minutes: one failed request
    // is worth a second try.
    try {
        try {
            unlock();
        } catch (...) {
            unlock();
        }
    } catch (...) {
        // This program's next sync takes the lock over.
        m_owner.RememberLeftLock(drive.Id(), lockName, m_lockToken);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// The procedure

void TWebDriveSync::Synchronize() {
    Message.clear();
    m_sentCounter.reset();
    TWebDrive* drive = GetDrive();
    if (drive == nullptr || Database == nullptr) return;
    TPwdBase& db = *Database;

    // What the steps need of the open database, read where it is safe to read it.
    bool modified = false;
    std::int32_t saveCounter = 0;
    std::uint64_t changes = 0;
    int masterState = 0;
    m_owner.RunInUIThread([&] {
        m_guidText = GuidToString(db.Guid());
        m_dbName = db.GetName();
        modified = db.Modified();
        saveCounter = db.SaveCounter();
        changes = db.ChangeCount();
        masterState = db.GetMasterAppState();
    });
    const std::string driveName = drive->DisplayName();
    try {
        Report(StatusPrefix() + rs::sWdChecking, 5);
        std::string newRemoteRev = RemoteRev;
        std::int32_t newLocalRev = LocalRev;

        bool transfer = modified || LocalRev != saveCounter || masterState == 3;
        if (!transfer) {
            transfer = !drive->GetFileInfo(RemoteFileName()) || drive->FileInfo().Revision != RemoteRev;
            newRemoteRev = drive->FileInfo().Revision;
            // The remote copy holds the database as it was when it was checked.
            if (!transfer) {
                m_sentCounter = saveCounter;
                m_sentChanges = changes;
            }
        }
        if (transfer) {
            m_bandLow = 10;
            m_status = StatusPrefix() + rs::sWdLocking;
            LockRemote();
            // Once the lock is ours it goes at the end, whatever happens; the disconnect report
            // may itself raise (a stop request), and the lock still goes.
            const auto finish = [&] {
                std::exception_ptr error;
                try {
                    Report(StatusPrefix() + rs::sWdDisconnecting, 99);
                } catch (...) {
                    error = std::current_exception();
                }
                UnlockRemote();
                if (error) std::rethrow_exception(error);
            };
            try {
                Transfer(newRemoteRev, newLocalRev);
            } catch (...) {
                try {
                    finish();
                } catch (...) {
                    // The transfer's own failure is the one to tell.
                }
                throw;
            }
            finish();
        }
        // Only a completed procedure moves the revisions, so a failed one is run again in full.
        RemoteRev = newRemoteRev;
        LocalRev = newLocalRev;
    } catch (...) {
        Message = Trim(Format(rs::sWdSyncComplete, m_dbName, driveName) + "\n" + Message);
        throw;
    }
    Message = Trim(Format(rs::sWdSyncComplete, m_dbName, driveName) + "\n" + Message);
}

void TWebDriveSync::Transfer(std::string& newRemoteRev, std::int32_t& newLocalRev) {
    TWebDrive& drive = *m_drive;
    m_tempFile = GetTempDirectory() + GuidToString(NewGuid()) + ".sync";
    struct TTempFileGuard {
        std::string& name;
        ~TTempFileGuard() {
            RemoveFile(name);
            name.clear();
        }
    } tempGuard{m_tempFile};

    bool downloaded = false;
    {
        TTransferGuard handler(drive);
        BeginTransfer(15, 50, StatusPrefix() + rs::sWdDownloading);
        Report(m_status, 15);
        try {
            drive.DownloadFile(RemoteFileName(), m_tempFile);
            newRemoteRev = drive.FileInfo().Revision;
            downloaded = true;
        } catch (...) {
            // Only the service's "not found" means there is no remote copy; a stop asked for
            // during the transfer is no answer of the service, whatever status came last.
            if (drive.ResultCode() != 404 || m_owner.State() == wssCanceled) throw;
        }
    }
    if (!downloaded) {
        // No remote copy yet: this installation becomes the master and sends its database.
        m_owner.RunInUIThread([&] { FirstUpload(m_tempFile, newLocalRev); });
    }

    Upload = true;
    if (downloaded) MergeDownloaded(m_tempFile, newLocalRev);

    if (Upload) {
        {
            TTransferGuard handler(drive);
            BeginTransfer(60, 95, StatusPrefix() + rs::sWdUploading);
            Report(m_status, 60);
            drive.UploadFile(RemoteFileName(), m_tempFile);
            newRemoteRev = drive.FileInfo().Revision;
        }
        UpdateIndex();
    }
}

void TWebDriveSync::FirstUpload(const std::string& tempFile, std::int32_t& newLocalRev) {
    TPwdBase& db = *Database;
    if (!db.Lock(kLockWaitSeconds)) throw Exception(Format(res::pwdbase::sCantLockDb, db.GetName()));
    try {
        db.SetSetting(kMasterAppIdKey, m_owner.AppId());
        db.Save();
        newLocalRev = db.SaveCounter();
        m_sentCounter = newLocalRev;
        m_sentChanges = db.ChangeCount();
        // The copy holds every save made so far; a later one makes the database due again.
        m_owner.RemovePending(m_guidText);
        auto source = OpenSharedFile(db.FileName(), TFileShare::shRead);
        auto copy = CreateTempCopy(tempFile);
        CopyStreamBytes(*source, *copy, source->Size());
        copy->Flush();
    } catch (...) {
        db.Unlock();
        throw;
    }
    db.Unlock();
}

void TWebDriveSync::MergeDownloaded(const std::string& tempFile, std::int32_t& newLocalRev) {
    TPwdBase& db = *Database;
    Report(StatusPrefix() + rs::sWdSynchronizing, 50);

    SecureString password;
    SecureString userDigest;
    TGuid userGuid{};
    bool shared = false;
    bool firstUser = true;
    int masterState = 0;
    m_owner.RunInUIThread([&] {
        password = db.GetPassword();
        shared = db.Shared();
        firstUser = db.FirstUserLoggedOn();
        masterState = db.GetMasterAppState();
        userGuid = db.GetCurrentUserGuid();
        if (const TPwdBaseUser* user = db.Users().FindByGuid(userGuid)) userDigest = user->GetPasswordDigest();
    });

    if (shared) db.LockOrFail(kLockWaitSeconds);
    // The database may have been closed meanwhile; a closed one has dropped its lock already.
    const auto unlockLocal = [&] {
        if (shared) m_owner.RunInUIThread([&] {
            if (db.IsOpen()) db.Unlock();
        });
    };
    try {
        auto remote = std::make_unique<TPwdBase>();
        remote->SetFileName(tempFile);
        {
            // Warnings about the downloaded copy: an error where this installation is not the
            // master, else accepted unseen. The UI thread keeps its own hook.
            TThreadMessageHook hook([masterState](const std::string& text, int) -> int {
                if (masterState == 1) throw Exception(text);
                return 1;
            });
            remote->OpenWithPassword(password.View());
        }
        if (!SameGuid(remote->Guid(), db.Guid())) throw Exception(Format(rs::sInvalidRemoteId, RemoteFileName()));
        if (!firstUser) {
            const TPwdBaseUser* user = remote->Users().FindByGuid(userGuid);
            if (user != nullptr && user->GetPasswordDigest() == userDigest) remote->Logon(userGuid);
        }
        if (remote->LogonRequired() && remote->FirstUserLoggedOn()) throw Exception(rs::sErrCurrentUser);

        m_mergeLocal = &db;
        m_mergeRemote = remote.get();
        for (;;) {
            std::int32_t counter = 0;
            std::uint64_t changes = 0;
            m_owner.RunInUIThread([&] {
                Merge();
                counter = db.SaveCounter();
                changes = db.ChangeCount();
            });
            if (MergeAllowed) {
                newLocalRev = counter + 1;
                m_sentCounter = counter;
                m_sentChanges = changes;
                break;
            }
            Report(StatusPrefix() + rs::sWdSynchronizing, 50);
            Clock().Sleep(kMergeRetryMs);
        }
        m_mergeLocal = nullptr;
        m_mergeRemote = nullptr;
    } catch (...) {
        m_mergeLocal = nullptr;
        m_mergeRemote = nullptr;
        try {
            unlockLocal();
        } catch (...) {
            // Only an abandoned run gets here; closing the database releases its lock.
        }
        throw;
    }
    unlockLocal();
}

void TWebDriveSync::UpdateIndex() {
    TWebDrive& drive = *m_drive;
    std::vector<std::string> lines;
    try {
        drive.DownloadStrings(kIndexFileName, lines);
    } catch (...) {
        if (drive.ResultCode() != 404) throw;
        lines.clear();
    }
    // The index comes from outside: only lines keyed by a database GUID are kept, since the keys
    // become file names and queries elsewhere.
    std::vector<std::string> kept;
    int own = -1;
    for (const std::string& line : lines) {
        const std::string_view key = PairName(line);
        if (!IsDatabaseGuidText(key)) continue;
        if (own < 0 && SameTextAscii(key, m_guidText)) own = static_cast<int>(kept.size());
        kept.push_back(line);
    }
    const std::string wanted = m_guidText + "=" + m_dbName;
    if (own >= 0 && kept[static_cast<std::size_t>(own)] == wanted) return;
    Report(m_status, 97);
    if (own >= 0)
        kept[static_cast<std::size_t>(own)] = wanted;
    else
        kept.push_back(wanted);
    drive.UploadStrings(kIndexFileName, kept);
}

// ---------------------------------------------------------------------------------------------
// The merge (UI thread)

void TWebDriveSync::Merge() {
    MergeAllowed = true;
    TPwdBase& local = *m_mergeLocal;
    TPwdBase& remote = *m_mergeRemote;
    // Uploading the downloaded copy unchanged would record a sync that never happened.
    if (Database != nullptr && !Database->CanSynchronize())
        throw Exception(Format(rs::sCantMergeNow, Database->GetName()));
    TPwdBase& subject = Database != nullptr ? *Database : local;
    if (m_owner.OnBeforeMerge) {
        m_owner.OnBeforeMerge(subject, MergeAllowed);
        if (!MergeAllowed) return;
    }

    auto progress = std::move(local.OnProgress);
    local.OnProgress = nullptr;
    std::exception_ptr error;
    try {
        Message.clear();
        std::string report;
        if (local.GetMasterAppState() == 3 || remote.GetMasterAppState() != 1) {
            // This installation is the master: the remote changes come in, and the result goes up.
            if (local.GetMasterAppState() != 2 && !local.HasRights("A")) RaiseAccessDenied();
            local.SetMasterAppState(2);
            local.Synchronize(report, remote, true);
            if (!report.empty()) Message = std::string(rs::sWdSyncResDownload) + "\n" + Indented(report);
            remote.Close();
            auto copy = CreateTempCopy(m_tempFile);
            local.SaveToStream(*copy);
            copy->Flush();
            Upload = true;
        } else {
            remote.Synchronize(report, local, true);
            if (!report.empty()) {
                // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + string.
                Message += '\n';
                Message += rs::sWdSyncResUpload;
                Message += '\n';
                Message += Indented(report);
            }
            Upload = remote.Modified();
            if (Upload) {
                std::vector<std::string> settings = remote.Settings();
                const int line = FindSyncLine(settings, m_drive ? m_drive->Id() : KindId(m_kind));
                if (line >= 0) settings.erase(settings.begin() + line);
                settings.push_back(SaveParams());
                remote.SetSettingsText(JoinLines(settings));
                remote.SaveToFile(std::string(), true);
            }
            remote.Close();
            local.ReloadFrom(m_tempFile);
            local.SetModified(true);
        }
        Message = Trim(Message);
    } catch (...) {
        error = std::current_exception();
    }
    try {
        if (m_owner.OnAfterMerge) m_owner.OnAfterMerge(subject);
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    local.OnProgress = std::move(progress);
    m_owner.RemovePending(GuidToString(local.Guid()));
    if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------------------------
// The cloud wizard's download

void TWebDriveSync::DownloadDatabaseFile(const std::string& guid, const std::string& name,
                                         const std::string& localFile) {
    // The GUID comes from the drive's index and becomes a remote file name.
    if (!IsDatabaseGuidText(guid)) throw Exception(Format(rs::sInvalidRemoteId, guid));
    TWebDrive& drive = *GetDrive();
    TTransferGuard handler(drive);
    std::string text = rs::sWdDownloading;
    const std::size_t dots = text.find("...");
    text.replace(dots, 3, " \"" + name + "\"...");
    BeginTransfer(0, 100, StatusPrefix() + text);
    Report(m_status, 0);
    drive.DownloadFile(guid.substr(1, guid.size() - 2) + ".db", localFile);
    Report(m_status, 100);
}

// =============================================================================================
// TDbSyncInfo

void TDbSyncInfo::Load(TPwdBase& db) {
    Database = &db;
    Locations.clear();
    Changed = false;
    for (const std::string& line : db.Settings()) {
        if (line.find(std::string(kDriveKey) + "=") == std::string::npos) continue;
        auto location = std::make_unique<TWebDriveSync>(m_owner, line);
        location->Database = &db;
        location->m_guidText = GuidToString(db.Guid());
        Locations.push_back(std::move(location));
        break;
    }
}

bool TWebDriveSync::ChangedSinceSent() const {
    return m_sentCounter && Database != nullptr && Database->ChangeCount() != m_sentChanges;
}

void TDbSyncInfo::WriteBack(bool markModified) {
    if (Database == nullptr) return;
    TPwdBase& db = *Database;
    // Taken before this write-back's own settings change counts as a change.
    const std::uint64_t changes = db.ChangeCount();
    for (const auto& location : Locations) {
        if (location->Kind() == wdkNone) continue;
        std::vector<std::string> settings = db.Settings();
        const int i = FindSyncLine(settings, KindId(location->Kind()));
        if (i < 0) continue;
        auto& line = settings[static_cast<std::size_t>(i)];
        if (!db.Modified() && location->SaveParams() == line) continue;
        // The save that follows the sync brings the counter there. Once the remote copy has been
        // brought in step, the count starts from the save it holds: a save the user made since
        // (during the upload, say) then leaves the counter past local_rev, and the next sync
        // sends it. A change not saved yet is saved after the sync, so local_rev then stays
        // below any counter that save can reach.
        if (!location->m_sentCounter)
            location->LocalRev = db.SaveCounter() + 1;
        else
            location->LocalRev = *location->m_sentCounter + (location->m_sentChanges == changes ? 1 : 0);
        line = location->SaveParams();
        db.SetSettingsText(JoinLines(settings));
        Changed = true;
    }
    if (markModified && Changed) db.SetModified(true);
    // The sync's own bookkeeping is no change of the user's.
    for (const auto& location : Locations)
        if (location->m_sentCounter && location->m_sentChanges == changes) location->m_sentChanges = db.ChangeCount();
}

}  // namespace qv
