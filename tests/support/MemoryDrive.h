#pragma once

// A cloud drive without HTTP: its files live in a TMemoryStore that several drives (several
// installations) can share. Every request is logged, and a test can fail any of them, so the sync
// procedure is tested step by step on the fake clock.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "net/synautil2.h"
#include "sync/WebDrive.h"

namespace qv::test {

struct TMemoryFile {
    std::string Data;
    std::string Revision;
    /// UTC, as the services report it.
    TDateTime Modified = 0;
};

/// The content of one drive's application folder.
class TMemoryStore final {
public:
    /// Paths without a leading "/".
    std::map<std::string, TMemoryFile> Files;
    /// "connect", "info NAME", "upload NAME", "download NAME", "delete NAME" in order.
    std::vector<std::string> Requests;
    /// Runs before every request with its log text; what it throws fails the request. A test
    /// fails the n-th request by counting here.
    std::function<void(const std::string& request)> BeforeRequest;
    /// Runs once an upload or a deletion has taken effect on the store, with its log text; what it
    /// throws fails the request all the same, as an answer lost on its way back would.
    std::function<void(const std::string& request)> AfterRequest;
    /// Connect asks the browser (OnOpenUrl) first; false there leaves the drive unconnected.
    bool RequireAuthorization = false;
    /// With RequireAuthorization: the browser comes back as it would to the redirect listener,
    /// on a thread of its own, while the drive waits (WaitForAuthorization); the drive then
    /// stops that thread, as the listener is stopped, before it goes on.
    bool BrowserAnswers = false;

    void Put(const std::string& name, const std::string& data, TDateTime modifiedUtc = 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        TMemoryFile& file = Files[Strip(name)];
        file.Data = data;
        file.Revision = "rev" + std::to_string(m_nextRevision++);
        file.Modified = modifiedUtc != 0 ? modifiedUtc : NowUtc();
    }
    bool Has(const std::string& name) {
        std::lock_guard<std::mutex> guard(m_lock);
        return Files.count(Strip(name)) != 0;
    }
    std::string Get(const std::string& name) {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = Files.find(Strip(name));
        return found == Files.end() ? std::string() : found->second.Data;
    }
    /// How many logged requests start with prefix.
    int Count(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(m_lock);
        return static_cast<int>(std::count_if(Requests.begin(), Requests.end(), [&](const std::string& request) {
            return request.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    std::vector<std::string> RequestLog() {
        std::lock_guard<std::mutex> guard(m_lock);
        return Requests;
    }
    void ClearLog() {
        std::lock_guard<std::mutex> guard(m_lock);
        Requests.clear();
    }

    /// The local clock's now in UTC.
    static TDateTime NowUtc() {
        const TDateTime now = Clock().Now();
        return now - (UtcToLocal(now) - now);
    }
    static std::string Strip(const std::string& name) {
        std::string path = name;
        while (!path.empty() && path.front() == '/') path.erase(0, 1);
        return path;
    }

private:
    friend class TMemoryDrive;
    std::mutex m_lock;
    int m_nextRevision = 1;
};

/// A drive over a TMemoryStore, with a settable id and display name.
class TMemoryDrive final : public TWebDrive {
public:
    TMemoryDrive(const TCloudEndpoints& endpoints, std::shared_ptr<TMemoryStore> store, std::string id = "dropbox",
                 std::string name = "Dropbox")
        : TWebDrive(endpoints), m_store(std::move(store)), m_id(std::move(id)), m_name(std::move(name)) {}

    std::string DisplayName() const override { return m_name; }
    std::string Id() const override { return m_id; }
    TMemoryStore& Store() { return *m_store; }

    void Connect() override {
        Request("connect");
        if (m_store->RequireAuthorization && !Connected()) {
            BeforeAuthorize();
            if (!OnOpenUrl || !OnOpenUrl(*this, "https://memory.invalid/authorize")) return;
            if (m_store->BrowserAnswers) {
                SetWaitingForAuthorization(true);
                std::thread listener([this] { AuthorizationDone(); });
                try {
                    WaitForAuthorization();
                } catch (...) {
                    listener.join();
                    throw;
                }
                listener.join();
            }
        }
        SetConnected(true);
    }
    void Disconnect() override { SetConnected(false); }

    bool DoUpload(const std::string& path, TStream& stream) override {
        Request("upload " + TMemoryStore::Strip(path));
        std::string data(static_cast<std::size_t>(stream.Size()), '\0');
        stream.SetPosition(0);
        if (!data.empty()) stream.ReadBuffer(data.data(), data.size());
        Progress(path, static_cast<std::int64_t>(data.size()));
        std::unique_lock<std::mutex> guard(m_store->m_lock);
        const std::string key = TMemoryStore::Strip(path);
        if (m_ifRevision) {
            // Conditional: only over that very revision, whatever Overwrite says.
            const auto found = m_store->Files.find(key);
            if (found == m_store->Files.end() || found->second.Revision != *m_ifRevision) return false;
        } else if (!Overwrite && m_store->Files.count(key) != 0) {
            return false;
        }
        TMemoryFile& file = m_store->Files[key];
        file.Data = std::move(data);
        file.Revision = "rev" + std::to_string(m_store->m_nextRevision++);
        file.Modified = TMemoryStore::NowUtc();
        Describe(key, file);
        SetResultCode(200);
        Answered("upload " + key, guard);
        return true;
    }

    std::int64_t DoDownload(const std::string& path, TStream& stream) override {
        Request("download " + TMemoryStore::Strip(path));
        TMemoryFile file;
        {
            std::lock_guard<std::mutex> guard(m_store->m_lock);
            const auto found = m_store->Files.find(TMemoryStore::Strip(path));
            if (found == m_store->Files.end()) {
                SetResultCode(404);
                throw Exception("File not found: " + path);
            }
            file = found->second;
        }
        Progress(path, static_cast<std::int64_t>(file.Data.size()));
        if (!file.Data.empty()) stream.WriteBuffer(file.Data.data(), file.Data.size());
        Describe(TMemoryStore::Strip(path), file);
        SetResultCode(200);
        return static_cast<std::int64_t>(file.Data.size());
    }

    bool GetFileInfo(const std::string& path) override {
        TWebDrive::GetFileInfo(path);
        const std::string key = TMemoryStore::Strip(path);
        Request("info " + key);
        std::lock_guard<std::mutex> guard(m_store->m_lock);
        if (key.empty()) {
            FileInfo().Name = "/";
            FileInfo().IsFolder = true;
            for (const auto& [name, file] : m_store->Files) {
                TWebFileInfo& child = AddChildInfo();
                child.Name = "/" + name;
                child.Size = static_cast<std::int64_t>(file.Data.size());
                child.Revision = file.Revision;
                child.Modified = file.Modified;
            }
            return true;
        }
        const auto found = m_store->Files.find(key);
        if (found == m_store->Files.end()) return false;
        Describe(key, found->second);
        return true;
    }

    bool DeleteFile(const std::string& path) override {
        TWebDrive::DeleteFile(path);
        const std::string key = TMemoryStore::Strip(path);
        Request("delete " + key);
        std::unique_lock<std::mutex> guard(m_store->m_lock);
        const bool found = m_store->Files.erase(key) != 0;
        Answered("delete " + key, guard);
        return found;
    }

    /// The store compares and writes in one step, as a service's conditional upload does; the
    /// request is logged as an upload.
    bool UploadBufferIfRevision(const std::string& path, const void* buffer, std::int64_t count,
                                const std::string& revision) override {
        if (revision.empty()) return false;
        m_ifRevision = revision;
        try {
            const bool written = UploadBuffer(path, buffer, count);
            m_ifRevision.reset();
            return written;
        } catch (...) {
            m_ifRevision.reset();
            throw;
        }
    }
    /// Compares and deletes in one step; logged as a deletion.
    bool DeleteFileIfRevision(const std::string& path, const std::string& revision) override {
        TWebDrive::DeleteFile(path);
        const std::string key = TMemoryStore::Strip(path);
        Request("delete " + key);
        std::unique_lock<std::mutex> guard(m_store->m_lock);
        const auto found = m_store->Files.find(key);
        if (revision.empty() || found == m_store->Files.end() || found->second.Revision != revision) return false;
        m_store->Files.erase(found);
        Answered("delete " + key, guard);
        return true;
    }

private:
    void Request(const std::string& text) {
        {
            std::lock_guard<std::mutex> guard(m_store->m_lock);
            m_store->Requests.push_back(text);
        }
        if (m_store->BeforeRequest) m_store->BeforeRequest(text);
    }
    /// The request has taken effect: the store is let go before AfterRequest, which may look at it.
    void Answered(const std::string& text, std::unique_lock<std::mutex>& guard) {
        guard.unlock();
        if (m_store->AfterRequest) m_store->AfterRequest(text);
    }
    void Describe(const std::string& key, const TMemoryFile& file) {
        FileInfo().Name = key;
        FileInfo().Size = static_cast<std::int64_t>(file.Data.size());
        FileInfo().Revision = file.Revision;
        FileInfo().Modified = file.Modified;
    }
    /// Half, then all: two progress points per transfer.
    void Progress(const std::string& path, std::int64_t total) {
        if (!OnProgress || total == 0) return;
        OnProgress(*this, path, total / 2, total);
        OnProgress(*this, path, total, total);
    }

    std::shared_ptr<TMemoryStore> m_store;
    /// The revision the upload under way may replace (UploadBufferIfRevision).
    std::optional<std::string> m_ifRevision;
    std::string m_id;
    std::string m_name;
};

}  // namespace qv::test
