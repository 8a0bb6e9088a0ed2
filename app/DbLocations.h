#pragma once

// Where databases live and which ones there are. The program keeps no list of database files: it
// finds them in its database folders by a file-name template ("vqbase*.dat"), keeps one closed
// database object per file until the user opens it, re-reads databases whose file changed and
// drops those whose file has gone.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Guid.h"

namespace qv {

class TPwdBase;
class TPwdMgrApp;

/// The database folders: paths as usable (expanded), without a trailing "/". A fixed entry comes
/// from a policy source: it is never written to the settings file and the user cannot remove it.
class TDbLocations final {
public:
    explicit TDbLocations(TPwdMgrApp& app);

    int Count() const { return static_cast<int>(m_entries.size()); }
    const std::string& Get(int index) const { return m_entries.at(static_cast<std::size_t>(index)).Folder; }
    bool IsFixed(int index) const { return m_entries.at(static_cast<std::size_t>(index)).Fixed; }
    void Add(const std::string& folder, bool fixed = false);
    void Delete(int index);
    void Clear() { m_entries.clear(); }
    /// One folder a line.
    std::string Text() const;

    /// Reads "DBFolders" (when user folders are enabled); an empty result is the default folder.
    void Load();
    /// Writes the entries that are not fixed as "Folder1", "Folder2", ... and "Count".
    void Save();
    /// The data folder + "databases".
    std::string GetDefaultFolder() const;
    bool UserLocationsEnabled() const;

    /// The policy's template, else "Options"/"DbFileNameTemplate" ("vqbase*.dat"); a template
    /// without "*" gets one before its first "." ("base.db" -> "base*.db") or at its end.
    std::string GetFileNameTemplate() const;
    /// A template the user may set: exactly one "*", where the number goes, and no "/".
    static bool IsValidFileNameTemplate(std::string_view fileTemplate);
    /// Refuses a template IsValidFileNameTemplate refuses ("Invalid database file name
    /// template."); otherwise closes the databases, stores the template and renames every listed
    /// database's file to a free name under it. A file that cannot be renamed keeps its name.
    void SetFileNameTemplate(const std::string& fileTemplate);

private:
    struct TEntry {
        std::string Folder;
        bool Fixed = false;
    };
    TPwdMgrApp& m_app;
    std::vector<TEntry> m_entries;
};

/// One file found by a folder scan, with the keys it is listed by.
struct TDbFile {
    /// Folder + name.
    std::string FileName;
    /// The name without folder and with every decimal digit removed.
    std::string Name;
    /// Every digit of the name joined and read as a number: 0 without digits, 2147483647 when
    /// they do not fit 32 bits.
    std::int32_t Number = 0;

    explicit TDbFile(std::string fileName);
};

/// The file name matches the template: "*" stands for any run of characters, everything else
/// for itself, ASCII letters in either case.
bool MatchesFileNameTemplate(std::string_view name, std::string_view fileTemplate);
/// The template with every "*" replaced by number. The template is the user's text, so it is
/// never used as a format: a "%" in it stays a "%".
std::string ApplyFileNameTemplate(std::string_view fileTemplate, std::int64_t number);

/// The databases found in the database folders, in the order of the scan (folder by folder, each
/// in FindDbFiles' order); owns them.
class TPwdBaseList final {
public:
    explicit TPwdBaseList(TPwdMgrApp& app);
    /// Each database closes and releases its lock file.
    ~TPwdBaseList();
    TPwdBaseList(const TPwdBaseList&) = delete;
    TPwdBaseList& operator=(const TPwdBaseList&) = delete;

    TDbLocations& Locations() { return m_locations; }
    int Count() const { return static_cast<int>(m_entries.size()); }
    TPwdBase* Items(int index) const;
    int IndexOf(const TPwdBase* db) const;
    TPwdBase* FindByGuid(const TGuid& guid) const;
    /// The listed database with that TPwdBase::InstanceId, or nil.
    TPwdBase* FindByInstance(std::uint64_t instance) const;
    /// Adds a database the program made (the list owns it from now on), where a scan would list
    /// its file.
    void Add(std::unique_ptr<TPwdBase> db);
    /// Takes db out of the list and frees it.
    void Remove(TPwdBase* db);

    /// Scans the folders: adds the new files, re-reads changed databases, drops closed ones whose
    /// file has gone. A deep scan also re-reads open shared databases whose file another program
    /// saved. True when the list changed; the data view is then rebuilt.
    bool Refresh(bool deep);
    /// The latest Refresh read db again from its file.
    bool WasReread(const TPwdBase* db) const;
    /// The name to show; an open, ready database that is read-only says so.
    std::string GetDisplayName(TPwdBase& db) const;
    /// A file name under the template, in folder (or the first usable database folder), that no
    /// file matching the template and no listed database carries: the lowest number from 1, or
    /// with continueNumbering the first one after the number of the last file.
    std::string GetNewFileName(const std::string& folder, bool continueNumbering);
    /// The first database folder that exists; else the first whose parent exists, created with
    /// its parents when create. Raises "No valid database location is found.".
    std::string GetUsableFolder(bool create);
    /// The regular files that match the mask's name (after its last "/"), in the folder before it,
    /// without ".lock" files: by digit-free name (case-insensitive), then by number.
    static std::vector<std::string> FindDbFiles(const std::string& mask);
    /// Folders whose empty scan took longer than 5000 ms; they are not scanned again.
    const std::set<std::string>& SkipList() const { return m_skipList; }

private:
    // The size and modification time of a file; Valid false when it cannot be read.
    struct TFileStamp {
        bool Valid = false;
        std::int64_t Size = 0;
        std::int64_t ModifiedNs = 0;
        bool operator==(const TFileStamp&) const = default;
    };
    // What the list last read for a database, and the file as it was just before.
    struct TReadMark {
        bool Valid = false;
        TFileStamp File;
        std::int32_t Revision = 0;
        std::string Name;
        std::string Description;
        TGuid Guid{};
        bool Shared = false;
    };
    struct TEntry {
        std::unique_ptr<TPwdBase> Db;
        TReadMark Mark;
        bool Reread = false;
    };
    using TFileIndex = std::unordered_map<std::string, TEntry*>;

    void ScanFolder(const std::string& folder, const std::string& fileTemplate, TFileIndex& index);
    void SortInScanOrder();
    void AddFile(const std::string& fileName, TFileIndex& index);
    void Reread(TEntry& entry);
    /// Neither the file nor the object changed since the list last read the database.
    bool Unchanged(const TEntry& entry) const;
    static TFileStamp StampOf(const std::string& fileName);
    static TReadMark MarkOf(const TPwdBase& db, const TFileStamp& before);

    TPwdMgrApp& m_app;
    TDbLocations m_locations;
    std::set<std::string> m_skipList;
    std::vector<std::unique_ptr<TEntry>> m_entries;
};

}  // namespace qv
