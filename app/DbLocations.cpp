#include "app/DbLocations.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/PwdMgrApp.h"
#include "app/Search.h"
#include "app/SysRoutines.h"
#include "base/Clock.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "database/PwdBase.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

constexpr char kDefaultTemplate[] = "vqbase*.dat";
// An empty scan slower than this marks a folder that is slow or unreachable (a network folder).
constexpr std::uint32_t kSlowScanMs = 5000;
// How long a refresh waits for the lock file of a shared database it did not find.
constexpr int kMissingLockSeconds = 3;
constexpr std::int32_t kNumberTooLong = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kContinueTooLong = 1000000;
// A count beyond any real list of folders (an edited or damaged settings file) would read keys
// for ever: the list keeps its first ones.
constexpr std::int32_t kMaxDbFolders = 1000;

// The scan state of a listed database lives in the two low bits of its item flags (the data view
// uses another bit of the same word for its selection).
constexpr std::uint32_t kScanStateMask = 3;
enum : std::uint32_t { ssNotSeen = 0, ssChanged = 1, ssFound = 2 };

std::uint32_t ScanState(const TPwdBase& db) {
    return db.Flags & kScanStateMask;
}

void SetScanState(TPwdBase& db, std::uint32_t state) {
    db.Flags = (db.Flags & ~kScanStateMask) | state;
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// A folder that exists, or could be made below one that does.
bool FolderOrParentExists(const std::string& path) {
    std::string folder = path;
    for (;;) {
        if (IsFolder(folder.empty() ? "." : folder)) return true;
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        if (folder.empty()) return false;
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos) {
            folder.clear();
        } else {
            folder.resize(slash + 1);
        }
    }
}

/// The order of the files of one folder: by digit-free name (case-insensitive), then number.
bool FileOrderLess(const TDbFile& a, const TDbFile& b) {
    if (const int byName = CompareTextNoCase(a.Name, b.Name); byName != 0) return byName < 0;
    if (a.Number != b.Number) return a.Number < b.Number;
    return a.FileName < b.FileName;
}

}  // namespace

// =============================================================================================
// Templates

bool MatchesFileNameTemplate(std::string_view name, std::string_view fileTemplate) {
    // Greedy matching with one point of return: the latest "*" takes one character more whenever
    // the rest fails, which is enough because "*" is the only wildcard.
    std::size_t n = 0, t = 0;
    std::size_t starAt = std::string_view::npos, resumeAt = 0;
    while (n < name.size()) {
        if (t < fileTemplate.size() && fileTemplate[t] == '*') {
            starAt = t++;
            resumeAt = n;
        } else if (t < fileTemplate.size() && AsciiLower(fileTemplate[t]) == AsciiLower(name[n])) {
            ++t;
            ++n;
        } else if (starAt != std::string_view::npos) {
            t = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (t < fileTemplate.size() && fileTemplate[t] == '*') ++t;
    return t == fileTemplate.size();
}

std::string ApplyFileNameTemplate(std::string_view fileTemplate, std::int64_t number) {
    const std::string digits = std::to_string(number);
    std::string out;
    for (const char c : fileTemplate) {
        if (c == '*')
            out += digits;
        else
            out += c;
    }
    return out;
}

TDbFile::TDbFile(std::string fileName) : FileName(std::move(fileName)) {
    const std::string base = ExtractFileName(FileName);
    std::int64_t number = 0;
    bool tooLong = false;
    for (const char c : base) {
        if (c < '0' || c > '9') {
            Name += c;
        } else if (!tooLong) {
            number = number * 10 + (c - '0');
            tooLong = number > kNumberTooLong;
        }
    }
    Number = tooLong ? kNumberTooLong : static_cast<std::int32_t>(number);
}

// =============================================================================================
// TDbLocations

TDbLocations::TDbLocations(TPwdMgrApp& app) : m_app(app) {}

void TDbLocations::Add(const std::string& folder, bool fixed) {
    m_entries.push_back({folder, fixed});
}

void TDbLocations::Delete(int index) {
    m_entries.erase(m_entries.begin() + index);
}

std::string TDbLocations::Text() const {
    std::string text;
    for (const TEntry& entry : m_entries) text += entry.Folder + "\n";
    return text;
}

void TDbLocations::Load() {
    Clear();
    if (UserLocationsEnabled()) {
        TIniFile& settings = m_app.GetSettings();
        const std::int32_t count = std::min(settings.ReadInteger("DBFolders", "Count", 0), kMaxDbFolders);
        for (std::int32_t i = 1; i <= count; ++i) {
            std::string folder = m_app.ExpandPath(settings.ReadString("DBFolders", "Folder" + std::to_string(i), ""));
            if (!folder.empty() && folder.back() == '/') folder.pop_back();
            if (!folder.empty()) Add(folder);
        }
    }
    if (m_entries.empty()) Add(GetDefaultFolder());
}

void TDbLocations::Save() {
    TIniFile& settings = m_app.GetSettings();
    std::int32_t written = 0;
    for (const TEntry& entry : m_entries) {
        if (entry.Fixed) continue;
        ++written;
        settings.WriteString("DBFolders", "Folder" + std::to_string(written), m_app.CollapsePath(entry.Folder));
    }
    settings.WriteInteger("DBFolders", "Count", written);
}

std::string TDbLocations::GetDefaultFolder() const {
    return m_app.GetDataDir() + "databases";
}

bool TDbLocations::UserLocationsEnabled() const {
    return !m_app.GetPolicyBool("DisableUserLocations", false);
}

std::string TDbLocations::GetFileNameTemplate() const {
    std::string result = m_app.GetPolicyString("DbFileNameTemplate", "");
    if (result.empty()) result = m_app.GetSettings().ReadString("Options", "DbFileNameTemplate", kDefaultTemplate);
    if (result.find('*') == std::string::npos) {
        const std::size_t dot = result.find('.');
        if (dot != std::string::npos)
            result = result.substr(0, dot) + "*" + result.substr(dot);
        else
            result += '*';
    }
    return result;
}

bool TDbLocations::IsValidFileNameTemplate(std::string_view fileTemplate) {
    // With two places for one number every new name would repeat it ("a*b*" gives "a1b1"); a
    // "/" would name files in another folder than the database folder scanned.
    return std::count(fileTemplate.begin(), fileTemplate.end(), '*') == 1 &&
           fileTemplate.find('/') == std::string_view::npos;
}

void TDbLocations::SetFileNameTemplate(const std::string& fileTemplate) {
    if (fileTemplate == GetFileNameTemplate()) return;
    if (!IsValidFileNameTemplate(fileTemplate)) throw Exception(app::sInvalidDbFileNameTemplate);
    (void)m_app.CloseAll();
    TPwdBaseList& list = m_app.DatabaseList();
    list.Refresh(false);
    m_app.GetSettings().WriteString("Options", "DbFileNameTemplate", fileTemplate);
    for (int i = 0; i < list.Count(); ++i) {
        TPwdBase& db = *list.Items(i);
        const std::string newName = list.GetNewFileName(ExtractFileDir(db.FileName()), false);
        if (RenameFileTo(db.FileName(), newName)) db.SetFileName(newName);
    }
    m_app.Refresh(rfScan);
}

// =============================================================================================
// TPwdBaseList

TPwdBaseList::TPwdBaseList(TPwdMgrApp& app) : m_app(app), m_locations(app) {}

TPwdBaseList::~TPwdBaseList() = default;

TPwdBase* TPwdBaseList::Items(int index) const {
    return m_entries.at(static_cast<std::size_t>(index))->Db.get();
}

int TPwdBaseList::IndexOf(const TPwdBase* db) const {
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i]->Db.get() == db) return static_cast<int>(i);
    return -1;
}

TPwdBase* TPwdBaseList::FindByGuid(const TGuid& guid) const {
    for (const auto& entry : m_entries)
        if (entry->Db->Guid() == guid) return entry->Db.get();
    return nullptr;
}

TPwdBase* TPwdBaseList::FindByInstance(std::uint64_t instance) const {
    for (const auto& entry : m_entries)
        if (entry->Db->InstanceId() == instance) return entry->Db.get();
    return nullptr;
}

void TPwdBaseList::Add(std::unique_ptr<TPwdBase> db) {
    auto entry = std::make_unique<TEntry>();
    entry->Db = std::move(db);
    m_entries.push_back(std::move(entry));
    SortInScanOrder();
}

void TPwdBaseList::SortInScanOrder() {
    // The order in which a scan finds the files: folder by folder, each as FindDbFiles sorts it.
    // It depends on the file names only, so that neither a rename nor a re-read moves a database
    // and a new one stands where the next scan will put it. A file outside the folders goes last.
    std::vector<std::string> folders;
    for (int i = 0; i < m_locations.Count(); ++i) folders.push_back(WithSlash(m_app.ExpandPath(m_locations.Get(i))));
    struct TKeyed {
        std::size_t Folder;
        TDbFile File;
        std::unique_ptr<TEntry> Entry;
    };
    std::vector<TKeyed> keyed;
    keyed.reserve(m_entries.size());
    for (auto& entry : m_entries) {
        const std::string& fileName = entry->Db->FileName();
        const std::string folder = WithSlash(ExtractFileDir(fileName));
        const std::size_t at = static_cast<std::size_t>(std::find(folders.begin(), folders.end(), folder) - folders.begin());
        keyed.push_back({at, TDbFile(fileName), std::move(entry)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const TKeyed& a, const TKeyed& b) {
        if (a.Folder != b.Folder) return a.Folder < b.Folder;
        return FileOrderLess(a.File, b.File);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) m_entries[i] = std::move(keyed[i].Entry);
}

void TPwdBaseList::Remove(TPwdBase* db) {
    const int index = IndexOf(db);
    if (index >= 0) m_entries.erase(m_entries.begin() + index);
}

bool TPwdBaseList::WasReread(const TPwdBase* db) const {
    const int index = IndexOf(db);
    return index >= 0 && m_entries[static_cast<std::size_t>(index)]->Reread;
}

std::string TPwdBaseList::GetDisplayName(TPwdBase& db) const {
    if (db.CanSynchronize() && db.ReadOnly()) return Format("%s - [%s]", db.GetName(), app::sReadOnlyFlag);
    return db.GetName();
}

TPwdBaseList::TFileStamp TPwdBaseList::StampOf(const std::string& fileName) {
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0) return {};
    return {true, static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

TPwdBaseList::TReadMark TPwdBaseList::MarkOf(const TPwdBase& db, const TFileStamp& before) {
    TReadMark mark;
    // Only a complete read of a file with a save counter can be recognised again.
    mark.Valid = before.Valid && !db.NameShowsError() && db.SaveCounter() > 0;
    mark.File = before;
    mark.Revision = db.SaveCounter();
    mark.Name = db.StoredName();
    mark.Description = db.Description();
    mark.Guid = db.Guid();
    mark.Shared = db.Shared();
    return mark;
}

bool TPwdBaseList::Unchanged(const TEntry& entry) const {
    const TReadMark& mark = entry.Mark;
    const TPwdBase& db = *entry.Db;
    if (!mark.Valid || db.SaveCounter() != mark.Revision) return false;
    // A database that was opened and changed in memory, then closed unsaved, keeps what it was
    // given; only a read brings the file's values back.
    if (db.StoredName() != mark.Name || db.Description() != mark.Description || !(db.Guid() == mark.Guid) ||
        db.Shared() != mark.Shared)
        return false;
    // The modification time too: a header rewritten in place (a new GUID) keeps the counter and
    // the size.
    return StampOf(db.FileName()) == mark.File && GetDatabaseFileRevision(db.FileName()) == mark.Revision;
}

void TPwdBaseList::Reread(TEntry& entry) {
    TPwdBase& db = *entry.Db;
    entry.Mark.Valid = false;
    entry.Reread = true;
    const TFileStamp before = StampOf(db.FileName());
    db.Reload();
    if (!db.IsOpen()) db.Close();
    entry.Mark = MarkOf(db, before);
}

bool TPwdBaseList::Refresh(bool deep) {
    const TWaitScope wait(m_app);
    RegisterStandardCiphers();
    TFileIndex index;
    for (const auto& entry : m_entries) {
        SetScanState(*entry->Db, ssNotSeen);
        entry->Reread = false;
        index.emplace(entry->Db->FileName(), entry.get());
    }

    const std::string fileTemplate = m_locations.GetFileNameTemplate();
    for (int i = 0; i < m_locations.Count(); ++i) ScanFolder(m_locations.Get(i), fileTemplate, index);
    index.clear();

    bool changed = false;
    std::exception_ptr failure;
    for (std::size_t i = 0; i < m_entries.size();) {
        TEntry& entry = *m_entries[i];
        TPwdBase& db = *entry.Db;
        // A shared file missing from the scan may be in the middle of another program's save:
        // its lock file tells.
        if (ScanState(db) == ssNotSeen && db.Shared()) {
            if (!db.Lock(kMissingLockSeconds)) {
                SetScanState(db, ssChanged);
            } else {
                if (FileExists(db.FileName())) SetScanState(db, ssFound);
                db.Unlock();
            }
        }
        if (ScanState(db) == ssNotSeen && !db.IsOpen()) {
            m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(i));
            changed = true;
            continue;
        }
        const bool reread =
            ScanState(db) == ssFound ? !(db.IsOpen() && db.Modified() && (!db.Shared() || !deep)) : !db.IsOpen();
        if (reread) {
            const bool same = deep ? GetDatabaseFileRevision(db.FileName()) == db.SaveCounter() : Unchanged(entry);
            if (!same) {
                // A failed re-read has closed the database: the others are still refreshed and
                // the view rebuilt, so that nothing shows the items it lost; then it is reported.
                try {
                    Reread(entry);
                } catch (const std::exception&) {
                    if (!failure) failure = std::current_exception();
                }
                SetScanState(db, ssChanged);
            }
        }
        if (ScanState(db) == ssChanged) changed = true;
        ++i;
    }

    if (changed) {
        SortInScanOrder();
        m_app.DataView().Refresh(true);
        m_app.SearchResults().Refresh(true);
    }
    if (failure) std::rethrow_exception(failure);
    return changed;
}

void TPwdBaseList::ScanFolder(const std::string& folder, const std::string& fileTemplate, TFileIndex& index) {
    if (m_skipList.count(folder) != 0) return;
    const std::string dir = WithSlash(m_app.ExpandPath(folder));
    const TWaitScope wait(m_app);
    const std::uint32_t start = Clock().TickCount();
    const std::vector<std::string> files = FindDbFiles(dir + fileTemplate);
    if (files.empty() && Clock().TickCount() - start > kSlowScanMs) m_skipList.insert(folder);
    for (const std::string& file : files) {
        // Names are the same file only when they are the same bytes: this file system tells
        // upper and lower case apart.
        const auto found = index.find(file);
        if (found != index.end())
            SetScanState(*found->second->Db, ssFound);
        else
            AddFile(file, index);
    }
}

void TPwdBaseList::AddFile(const std::string& fileName, TFileIndex& index) {
    try {
        auto db = std::make_unique<TPwdBase>();
        SetScanState(*db, ssChanged);
        db->SetFileName(fileName);
        m_app.InitDatabase(*db);
        const TFileStamp before = StampOf(fileName);
        // Without a password only the header and the start of the clear part are read: GUID,
        // name, description, whatever the number of records. A file that is no database, or one
        // of a newer version, is listed under its file name with the reason.
        db->Open();
        const std::string name = db->GetName();
        const auto used = [this](const std::string& candidate) {
            return std::any_of(m_entries.begin(), m_entries.end(),
                               [&](const auto& e) { return e->Db->GetName() == candidate; });
        };
        if (used(name)) {
            for (std::int64_t n = 2;; ++n) {
                const std::string candidate = name + " (" + std::to_string(n) + ")";
                if (!used(candidate)) {
                    db->SetDisplayName(candidate);
                    break;
                }
            }
        }
        db->Close();
        auto entry = std::make_unique<TEntry>();
        entry->Mark = MarkOf(*db, before);
        entry->Db = std::move(db);
        index.emplace(fileName, entry.get());
        m_entries.push_back(std::move(entry));
    } catch (const std::exception&) {
        // A file that cannot be read is simply not listed.
    }
}

std::vector<std::string> TPwdBaseList::FindDbFiles(const std::string& mask) {
    const std::size_t slash = mask.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : mask.substr(0, slash + 1);
    const std::string pattern = mask.substr(dir.size());

    std::vector<TDbFile> found;
    if (DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str())) {
        while (const dirent* entry = ::readdir(handle)) {
            const std::string_view name = entry->d_name;
            if (!MatchesFileNameTemplate(name, pattern)) continue;
            const std::size_t dot = name.rfind('.');
            if (dot != std::string_view::npos && SameTextAscii(name.substr(dot), ".lock")) continue;
            std::string fileName = dir + std::string(name);
            // Regular files only; a link counts as what it names.
            if (entry->d_type != DT_REG) {
                struct stat info {};
                if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            }
            found.emplace_back(std::move(fileName));
        }
        ::closedir(handle);
    }
    std::sort(found.begin(), found.end(), FileOrderLess);
    std::vector<std::string> names;
    names.reserve(found.size());
    for (TDbFile& file : found) names.push_back(std::move(file.FileName));
    return names;
}

std::string TPwdBaseList::GetNewFileName(const std::string& folder, bool continueNumbering) {
    const TWaitScope wait(m_app);
    const std::string dir = WithSlash(folder.empty() ? GetUsableFolder(false) : folder);
    const std::string fileTemplate = m_locations.GetFileNameTemplate();
    const std::vector<std::string> files = FindDbFiles(dir + fileTemplate);

    std::int64_t number = 1;
    if (continueNumbering && !files.empty()) {
        std::string digits;
        for (const char c : ExtractFileName(files.back()))
            if (c >= '0' && c <= '9') digits += c;
        if (!digits.empty()) {
            std::int64_t value = 0;
            for (const char c : digits) {
                value = value * 10 + (c - '0');
                if (value > kNumberTooLong) break;
            }
            number = value > kNumberTooLong ? kContinueTooLong : value;
        }
    }
    for (;; ++number) {
        std::string candidate = dir + ApplyFileNameTemplate(fileTemplate, number);
        const bool taken = std::find(files.begin(), files.end(), candidate) != files.end() ||
                           std::any_of(m_entries.begin(), m_entries.end(),
                                       [&](const auto& e) { return e->Db->FileName() == candidate; });
        if (!taken) return candidate;
    }
}

std::string TPwdBaseList::GetUsableFolder(bool create) {
    std::vector<std::string> candidates;
    for (int i = 0; i < m_locations.Count(); ++i) {
        const std::string dir = m_app.ExpandPath(m_locations.Get(i));
        if (dir.empty()) continue;
        if (IsFolder(dir)) return dir;
        if (FolderOrParentExists(dir)) candidates.push_back(dir);
    }
    if (create) {
        for (const std::string& dir : candidates) {
            std::error_code error;
            if (m_app.CreateDatabaseFolder(dir, error)) return dir;
        }
    } else if (!candidates.empty()) {
        return candidates.front();
    }
    throw Exception(app::sNoValidDbLocations);
}

}  // namespace qv
