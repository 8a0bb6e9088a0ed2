#pragma once

// End-to-end sync tests: installations of the program (a local database file and a sync
// manager each) that share one cloud fake, a clock that threads may share, the two services'
// fakes behind one face, and a content listing of a database that compares copies without
// regard to the order of items.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/DateTime.h"
#include "base/Dispatcher.h"
#include "database/PwdBase.h"
#include "sync/CloudEndpoints.h"
#include "sync/PwdBaseWebSync.h"
#include "sync/wdGoogleDrive.h"
#include "tests/support/FakeDropbox.h"
#include "tests/support/FakeGoogleDrive.h"
#include "tests/support/LoopbackEndpoints.h"

namespace qv::test {

// ---------------------------------------------------------------------------------------------
// Time

/// A fake clock that the sync thread and the UI thread may both use: every member is guarded,
/// and a sleep moves the date-time on as well as the tick, so that waits measured in either
/// end.
class TSharedFakeClock final : public TClock {
public:
    explicit TSharedFakeClock(TDateTime now) : m_now(now), m_previous(SetClock(this)) {}
    ~TSharedFakeClock() override { SetClock(m_previous); }
    TSharedFakeClock(const TSharedFakeClock&) = delete;
    TSharedFakeClock& operator=(const TSharedFakeClock&) = delete;

    std::uint64_t TickCount64() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tick;
    }
    void Sleep(std::uint32_t milliseconds) override { Advance(milliseconds); }
    TDateTime Now() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }
    void Advance(std::uint32_t milliseconds) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tick += milliseconds;
        m_now += milliseconds / 86400000.0;
    }

private:
    std::mutex m_mutex;
    std::uint32_t m_tick = 1000;
    TDateTime m_now;
    TClock* m_previous;
};

// ---------------------------------------------------------------------------------------------
// Files

class TTempFolder final {
public:
    TTempFolder() {
        std::string pattern = ::testing::TempDir() + "qvsyncXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TTempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    std::string File(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline std::string ReadWholeFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// What a database holds

inline std::string FieldText(TPwdPassword& record, const char* name) {
    TPwdField* field = record.GetFields()->FindByName(name);
    if (field == nullptr) return "(no field)";
    TUnrestrictedReadScope unrestricted(*field);
    return std::string(field->GetText().View());
}

inline std::string RecordLine(const std::string& folder, const std::string& title, const std::string& user,
                              const std::string& password, const std::string& url) {
    return "R " + folder + " | " + title + " | user=" + user + " | pw=" + password + " | url=" + url;
}

inline void ListContent(TPwdFolder& folder, const std::string& path, std::vector<std::string>& out) {
    for (TPwdItem* item : folder.GetItems()) {
        if (item->IsFolder()) {
            auto& child = static_cast<TPwdFolder&>(*item);
            const std::string childPath = path.empty() ? child.StoredName() : path + "/" + child.StoredName();
            out.push_back("F " + childPath);
            ListContent(child, childPath, out);
        } else {
            auto& record = static_cast<TPwdPassword&>(*item);
            out.push_back(RecordLine(path, FieldText(record, "Title"), FieldText(record, "User name"),
                                     FieldText(record, "Password"), FieldText(record, "URL")));
        }
    }
}

/// Every folder (by path) and every record (its folder and values) of db, one per line, sorted:
/// two copies hold the same when their listings are equal, and an item that arrived twice
/// shows twice.
inline std::vector<std::string> ContentOf(TPwdBase& db) {
    std::vector<std::string> out;
    ListContent(db, "", out);
    std::sort(out.begin(), out.end());
    return out;
}

/// The content both copies should end with, kept by the test beside its edits. Titles are
/// unique and name the records.
class TContentModel final {
public:
    struct TRecord {
        std::string folder, user, password, url;
    };

    void AddFolder(const std::string& path) { m_folders.insert(path); }
    void AddRecord(const std::string& folder, const std::string& title, const std::string& user = "",
                   const std::string& password = "", const std::string& url = "") {
        m_records[title] = TRecord{folder, user, password, url};
    }
    void Set(const std::string& title, const std::string& field, const std::string& value) {
        TRecord& record = m_records.at(title);
        if (field == "User name")
            record.user = value;
        else if (field == "Password")
            record.password = value;
        else if (field == "URL")
            record.url = value;
        else
            throw std::logic_error("the model keeps no field " + field);
    }
    void Remove(const std::string& title) { m_records.erase(title); }

    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const auto& folder : m_folders) out.push_back("F " + folder);
        for (const auto& [title, r] : m_records) out.push_back(RecordLine(r.folder, title, r.user, r.password, r.url));
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::set<std::string> m_folders;
    std::map<std::string, TRecord> m_records;
};

// ---------------------------------------------------------------------------------------------
// The two services behind one face

enum class TCloudFault { Status500, Close };

inline void PrintTo(TCloudFault fault, std::ostream* out) { *out << (fault == TCloudFault::Close ? "Close" : "Status500"); }

class TCloudFake {
public:
    virtual ~TCloudFake() = default;
    /// The drive's id in a sync line and its display name.
    virtual std::string DriveId() const = 0;
    virtual std::string DisplayName() const = 0;
    /// Points the service's endpoints at the fake; the authorisation addresses lead nowhere, so
    /// that nothing reaches a real service.
    virtual void Wire(TCloudEndpoints& endpoints) const = 0;
    virtual std::string AccessToken() const = 0;
    /// A file of the application folder ("GUID.db", "databases.ini").
    virtual std::optional<std::string> ReadFile(const std::string& name) const = 0;
    virtual void PutFile(const std::string& name, const std::string& bytes) = 0;
    virtual void RemoveFile(const std::string& name) = 0;
    virtual std::size_t RequestCount() const = 0;
    /// Uploads and downloads of file content in the log.
    virtual std::size_t TransferCount() const = 0;
    /// The next n requests pass; the one after meets the fault.
    virtual void ArmFault(std::size_t n, TCloudFault fault) = 0;
    virtual void ClearFaults() = 0;
    /// Locks the drive keeps on the service for itself (Google Drive's creation locks), as
    /// key=value; a drive without such locks has none.
    virtual std::vector<std::string> DriveLocks() const { return {}; }
    virtual void ClearDriveLocks() {}

    /// The sync line of a database kept on this service, with a token the fake accepts.
    std::string SyncLine() const { return "drive=" + DriveId() + "\taccess_token=" + AccessToken(); }
};

class TDropboxCloud final : public TCloudFake {
public:
    std::string DriveId() const override { return "dropbox"; }
    std::string DisplayName() const override { return "Dropbox"; }
    void Wire(TCloudEndpoints& endpoints) const override {
        PointDropboxAt(endpoints, fake.ApiUrl(), fake.ContentUrl());
    }
    std::string AccessToken() const override { return fake.AccessToken(); }
    std::optional<std::string> ReadFile(const std::string& name) const override { return fake.FileBytes("/" + name); }
    void PutFile(const std::string& name, const std::string& bytes) override { fake.PutFile("/" + name, bytes); }
    void RemoveFile(const std::string& name) override { fake.MarkDeleted("/" + name); }
    std::size_t RequestCount() const override { return fake.Log().size(); }
    std::size_t TransferCount() const override {
        return fake.Count(FakeDropbox::kUpload) + fake.Count(FakeDropbox::kDownload);
    }
    void ArmFault(std::size_t n, TCloudFault fault) override {
        if (n > 0) fake.SetFault(FakeDropbox::kAnyRoute, FakeDropboxFault{}, static_cast<int>(n));
        fake.SetFault(FakeDropbox::kAnyRoute, fault == TCloudFault::Close
                                                  ? FakeDropboxFault::Close()
                                                  : FakeDropboxFault::Status(500, "Internal Server Error"));
    }
    void ClearFaults() override { fake.ClearFaults(); }

    FakeDropbox fake;
};

class TGoogleCloud final : public TCloudFake {
public:
    /// The application folder the drive keeps its files in: the manager's AppName.
    static constexpr char kAppFolder[] = "Quorvane";

    std::string DriveId() const override { return "google"; }
    std::string DisplayName() const override { return "Google Drive"; }
    void Wire(TCloudEndpoints& endpoints) const override {
        endpoints.Google.OAuthUrl = kNowhereOAuthUrl;
        endpoints.Google.TokenUrl = kNowhereOAuthUrl;
        endpoints.Google.ApiUrl = fake.ApiUrl();
        endpoints.Google.ClientId = "client-id-1";
    }
    std::string AccessToken() const override { return fake.AccessToken(); }
    std::optional<std::string> ReadFile(const std::string& name) const override {
        return fake.ReadFile(std::string(kAppFolder) + "/" + name);
    }
    void PutFile(const std::string& name, const std::string& bytes) override {
        fake.PutFile(std::string(kAppFolder) + "/" + name, bytes);
    }
    void RemoveFile(const std::string& name) override {
        const std::string id = fake.FindId(std::string(kAppFolder) + "/" + name);
        if (!id.empty()) fake.Remove(id);
    }
    std::size_t RequestCount() const override { return fake.Log().size(); }
    std::size_t TransferCount() const override {
        std::size_t count = 0;
        for (const auto& request : fake.Log()) {
            switch (request.route) {
                case TGoogleRoute::Media:
                case TGoogleRoute::UploadMultipart:
                case TGoogleRoute::UploadResumable:
                case TGoogleRoute::UploadMedia:
                case TGoogleRoute::UploadPut: ++count; break;
                default: break;
            }
        }
        return count;
    }
    void ArmFault(std::size_t n, TCloudFault fault) override {
        if (n > 0) fake.AddFault(TGoogleRoute::Any, TGoogleFault{}, static_cast<int>(n));
        if (fault == TCloudFault::Close)
            fake.CloseNext(TGoogleRoute::Any);
        else
            fake.FailNext(TGoogleRoute::Any, 500, "backendError");
    }
    void ClearFaults() override { fake.ClearFaults(); }
    std::vector<std::string> DriveLocks() const override {
        std::vector<std::string> locks;
        for (const auto& [key, value] : fake.AppProperties(SettingsFileId()))
            if (key.rfind("lock.", 0) == 0) locks.push_back(key + "=" + value);
        return locks;
    }
    void ClearDriveLocks() override {
        const std::string id = SettingsFileId();
        for (const auto& [key, value] : fake.AppProperties(id))
            if (key.rfind("lock.", 0) == 0) fake.SetAppProperty(id, key, std::nullopt);
    }

    FakeGoogleDrive fake;

private:
    std::string SettingsFileId() const {
        return fake.FindId(std::string(kAppFolder) + "/" + TGoogleDrive::kSettingsFileName);
    }
};

// ---------------------------------------------------------------------------------------------
// One installation of the program

/// A local database file, the database open from it and a sync manager over the real drives,
/// wired the way the controller wires them: the manager carries the installation's id, and a
/// database the sync left modified is saved after the sync.
class TInstallation final {
public:
    TInstallation(std::string appId, std::string fileName, const std::shared_ptr<TQueueDispatcher>& dispatcher,
                  const TCloudEndpoints& endpoints)
        : AppId(std::move(appId)), FileName(std::move(fileName)), m_dispatcher(dispatcher) {
        Manager = TPwdBaseWebSync::Create(dispatcher, endpoints);
        Manager->SetAppName("Quorvane");
        Manager->OnAfterSync = [](TPwdBase& db) {
            if (!db.Modified()) return;
            db.Lock(10);
            db.Save();
            db.Unlock();
        };
    }

    /// The process has one installation id at a time: this one's is made current.
    void MakeCurrent() { Manager->SetAppId(AppId); }

    void Open(const std::string& password) {
        MakeCurrent();
        Db = std::make_unique<TPwdBase>();
        Db->SetFileName(FileName);
        Db->OpenWithPassword(password);
    }

    /// One sync of the database, inline or on the manager's thread; the failure's message, ""
    /// when it succeeded.
    std::string Sync(bool threaded = false) {
        MakeCurrent();
        Manager->Reset();
        Manager->AddDatabase(*Db);
        if (threaded) {
            Manager->Run(true);
            m_dispatcher->ServeUntil([this] { return !Manager->ThreadRunning(); });
            return Manager->State() == wssError ? Manager->Log() : std::string();
        }
        try {
            Manager->Run(false);
        } catch (const std::exception& e) {
            return std::string("raised: ") + e.what();
        }
        return {};
    }

    TPwdFolder& Folder(const std::string& path) {
        TPwdFolder* folder = Db.get();
        std::size_t start = 0;
        while (start < path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string name = path.substr(start, end - start);
            TPwdFolder* next = nullptr;
            for (TPwdItem* item : folder->GetItems())
                if (item->IsFolder() && static_cast<TPwdFolder*>(item)->StoredName() == name)
                    next = static_cast<TPwdFolder*>(item);
            if (next == nullptr) throw std::logic_error("no folder " + path);
            folder = next;
            start = end + 1;
        }
        return *folder;
    }
    TPwdPassword& Record(const std::string& title) {
        TPwdPassword* found = FindRecord(*Db, title);
        if (found == nullptr) throw std::logic_error("no record " + title);
        return *found;
    }

    std::string AppId;
    std::string FileName;
    std::unique_ptr<TPwdBase> Db;
    std::shared_ptr<TPwdBaseWebSync> Manager;

private:
    static TPwdPassword* FindRecord(TPwdFolder& folder, const std::string& title) {
        for (TPwdItem* item : folder.GetItems()) {
            if (item->IsFolder()) {
                if (TPwdPassword* found = FindRecord(static_cast<TPwdFolder&>(*item), title)) return found;
            } else if (FieldText(static_cast<TPwdPassword&>(*item), "Title") == title) {
                return static_cast<TPwdPassword*>(item);
            }
        }
        return nullptr;
    }

    std::shared_ptr<TQueueDispatcher> m_dispatcher;
};

}  // namespace qv::test
