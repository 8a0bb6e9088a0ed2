// Syncing a database of 50,000 records laid out like the "Web accounts" template (five values
// each, in 300 folders, with the change log of their creation) with its copy on a cloud drive,
// between two installations: two sync managers with their own app ids, talking to the loopback
// fakes of Dropbox and of Google Drive (plain HTTP on 127.0.0.1) through the real drives.
//
// Not timed: installation 1 uploads the database first (it becomes its master), installation 2
// downloads it, and then each copy changes 1,000 records the other leaves alone (value edits,
// 20 inserts, 10 deletes, 10 moves, their times interleaved) and is saved. Timed, once each, in
// this order:
//   <service>/master  the sync of installation 1: the remote copy is merged into the local one,
//                     which is written out and uploaded;
//   <service>/other   the sync of installation 2: the local copy is merged into the remote one
//                     (which now holds installation 1's changes), which is uploaded, and the
//                     local copy is reloaded from it.
// A run goes from Run to the end of its sync thread, whose hand-offs the benchmark's thread
// serves as the UI thread.
//
// Where the time goes, from the moments the progress texts reach the UI thread: lock (the remote
// lock file), download, merge (opening the downloaded copy, the merge, writing the temporary file
// and, for the other installation, reloading the local copy from it), upload (with the index of
// databases); save is the local save after the sync, timed in OnAfterSync where the controller
// saves; other is the rest (connecting, the revision check, unlocking, the write-back of the sync
// line). open is the part of merge before OnBeforeMerge: opening the downloaded copy. requests
// counts the requests in the fake's log during the run.
//
// There is no peer for a whole sync.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Dispatcher.h"
#include "base/Guid.h"
#include "bench/BenchFolder.h"
#include "bench/GrownDatabase.h"
#include "database/PwdBase.h"
#include "database/PwdServices.h"
#include "sync/CloudEndpoints.h"
#include "sync/PwdBaseWebSync.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDropbox.h"
#include "tests/support/FakeGoogleDrive.h"

namespace {

using namespace qv;
using TSteady = std::chrono::steady_clock;

constexpr int kRecords = bench::kGrownRecords;
constexpr int kChanged = bench::kGrownChanged;
constexpr char kPassword[] = "benchmark";
constexpr char kAppName[] = "Quorvane";
constexpr char kDisplayName[] = "Bench vault";
constexpr char kAppIds[2][39] = {"{3F2504E0-4F89-41D3-9A0C-0305E82C3301}", "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"};
// Every address the fakes do not serve: nothing here may reach a real service.
constexpr char kNowhere[] = "http://127.0.0.1:9";
constexpr double kSecond = bench::kOneSecond;

/// The temporary folder of the syncs (TMPDIR, set by main): a private one, so that a sync that
/// leaves a file behind is seen.
const std::string& TempFolder() {
    static const std::string folder = bench::PrivateFolder() + "/tmp";
    return folder;
}

double Seconds(TSteady::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

/// The database file both services start from, written once: created through the edit cycle
/// with change logging on, as a database that grew by use, so that the copies' logs share some
/// 250,000 entries.
const std::string& BaseFile() {
    static const std::string path = [] {
        RegisterStandardCiphers();
        test::ScopedFakeClock fake;
        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(DefaultCipherList());
        bench::GrowDatabase(base, fake.clock);
        const std::string file = bench::PrivateFolder() + "/base.qvd";
        base.SaveToFile(file);
        base.Close();
        return file;
    }();
    return path;
}

int CountRecords(TPwdBase& db) {
    std::vector<TPwdPassword*> records;
    std::vector<TPwdFolder*> folders;
    bench::CollectItems(db, records, folders);
    return static_cast<int>(records.size());
}

/// Changes kChanged records of db (see bench::ChangeRecords) on a fake clock of its own.
void Change(TPwdBase& db, int offset, TDateTime start, std::uint32_t seed) {
    test::ScopedFakeClock fake;
    bench::ChangeRecords(db, offset, start, fake.clock, seed);
}

// ---------------------------------------------------------------------------------------------
// Where a run's time went

enum TPhase { phLock, phDownload, phMerge, phUpload, phOther, phCount };

TPhase PhaseOf(const std::string& text) {
    namespace texts = res::pwdbasewebsync;
    const auto endsWith = [&text](const char* tail) {
        const std::string t(tail);
        return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
    };
    if (endsWith(texts::sWdLocking)) return phLock;
    if (endsWith(texts::sWdDownloading)) return phDownload;
    if (endsWith(texts::sWdSynchronizing)) return phMerge;
    if (endsWith(texts::sWdUploading)) return phUpload;
    return phOther;
}

struct TFigures {
    double seconds = 0;
    double phases[phCount] = {};
    double save = 0;
    double open = 0;
    std::size_t requests = 0;
    double fileMegabytes = 0;
};

/// One installation: its sync manager, its copy of the database and the marks of its run.
struct TInstallation {
    int index = 0;
    std::string folder;
    std::shared_ptr<TPwdBaseWebSync> sync;
    std::unique_ptr<TPwdBase> db;

    // Filled on the UI thread during a run.
    struct TMark {
        TPhase phase;
        TSteady::time_point at;
    };
    std::vector<TMark> marks;
    bool ended = false;
    TSteady::duration save{};
    TSteady::time_point mergeBegan{};

    /// PwdAppId is one per process while the managers are two: each installation's id goes in
    /// (SetAppId copies it there) before anything of that installation reads a master state.
    void Activate() { sync->SetAppId(kAppIds[index]); }

    void Open(const std::string& file) {
        db = std::make_unique<TPwdBase>();
        db->SetFileName(file);
        db->OpenWithPassword(kPassword);
        db->SetDisplayName(kDisplayName);
    }
};

class TScenario {
public:
    enum TService { Dropbox, Google };

    explicit TScenario(TService service) {
        m_endpoints.RedirectPort = "0";
        for (TCloudServiceEndpoints* each : {&m_endpoints.Dropbox, &m_endpoints.Google}) {
            each->OAuthUrl = each->TokenUrl = each->ApiUrl = each->ContentUrl = kNowhere;
            each->ClientId = "bench-client";
        }
        if (service == Dropbox) {
            m_dropbox = std::make_unique<test::FakeDropbox>();
            m_endpoints.Dropbox.ApiUrl = m_dropbox->ApiUrl();
            m_endpoints.Dropbox.ContentUrl = m_dropbox->ContentUrl();
            m_syncLine = "drive=dropbox\taccess_token=" + m_dropbox->AccessToken();
        } else {
            m_google = std::make_unique<test::FakeGoogleDrive>();
            m_endpoints.Google.ApiUrl = m_google->ApiUrl();
            m_syncLine = "drive=google\taccess_token=" + m_google->AccessToken();
        }
        m_dispatcher = std::make_shared<TQueueDispatcher>();
        const std::string name = service == Dropbox ? "dropbox" : "google";
        for (int i = 0; i < 2; ++i) {
            TInstallation& side = m_sides[i];
            side.index = i;
            side.folder = bench::PrivateFolder() + "/" + name + "-" + std::to_string(i + 1);
            std::filesystem::create_directories(side.folder);
            side.sync = TPwdBaseWebSync::Create(m_dispatcher, m_endpoints);
            side.sync->SetAppName(kAppName);
            // The fake takes the line's token; a browser authorisation would be a fault here.
            side.sync->OnOpenUrl = [](TWebDrive&, const std::string&) { return false; };
            side.sync->OnProgress = [&side](TPwdBase*, const std::string& text, int percent, bool&) {
                if (percent < 0) {
                    side.ended = true;
                    return;
                }
                const TPhase phase = PhaseOf(text);
                if (side.marks.empty() || side.marks.back().phase != phase) side.marks.push_back({phase, TSteady::now()});
            };
            side.sync->OnBeforeMerge = [&side](TPwdBase&, bool&) { side.mergeBegan = TSteady::now(); };
            // As the controller does after each location: a database the sync changed is saved.
            side.sync->OnAfterSync = [&side](TPwdBase& db) {
                if (!db.Modified()) return;
                const auto start = TSteady::now();
                db.Save();
                side.save += TSteady::now() - start;
            };
        }
    }

    ~TScenario() {
        // The databases go before the managers that may still name them.
        for (TInstallation& side : m_sides) side.db.reset();
    }

    /// Everything before the timed syncs; "" or what went wrong.
    std::string Prepare() {
        TInstallation& master = m_sides[0];
        TInstallation& other = m_sides[1];

        master.Activate();
        const std::string masterFile = master.folder + "/vault.qvd";
        std::filesystem::copy_file(BaseFile(), masterFile, std::filesystem::copy_options::overwrite_existing);
        master.Open(masterFile);
        const std::string settings = master.db->SettingsText();
        master.db->SetSettingsText(settings.empty() ? m_syncLine : settings + "\n" + m_syncLine);
        master.db->Save();
        TFigures ignored;
        if (std::string error = Run(master, ignored); !error.empty()) return "first upload: " + error;

        other.Activate();
        std::string params = m_syncLine;
        std::vector<std::string> list{GuidToString(master.db->Guid()) + "=" + kDisplayName};
        if (!other.sync->DownloadDatabases(params, list, other.folder)) return "the download was not authorised";
        other.Open(list[0]);

        const int stride = kRecords / kChanged;
        const TDateTime start = 46100.5;
        master.Activate();
        Change(*master.db, 0, start, 1);
        master.db->Save();
        other.Activate();
        Change(*other.db, stride / 2, start + kSecond, 2);
        other.db->Save();
        return {};
    }

    /// The timed sync of installation side; "" or what went wrong.
    std::string Sync(int side, TFigures& figures) {
        std::string error = Run(m_sides[side], figures);
        m_synced[side] = error.empty();
        return error;
    }

    bool Synced(int side) const { return m_synced[side]; }
    TInstallation& Side(int side) { return m_sides[side]; }

private:
    std::string Run(TInstallation& side, TFigures& figures) {
        side.Activate();
        side.sync->Reset();
        side.sync->AddDatabase(*side.db);
        ClearRequests();
        side.marks.clear();
        side.ended = false;
        side.save = {};
        side.mergeBegan = {};

        const auto start = TSteady::now();
        try {
            side.sync->Run(true);
        } catch (const std::exception& e) {
            return e.what();
        }
        // The thread hands its last report over before it ends, so nothing is left to serve then.
        m_dispatcher->ServeUntil([&] { return !side.sync->ThreadRunning(); });
        const auto end = TSteady::now();

        figures = TFigures{};
        figures.seconds = Seconds(end - start);
        for (std::size_t i = 0; i < side.marks.size(); ++i) {
            const auto until = i + 1 < side.marks.size() ? side.marks[i + 1].at : end;
            figures.phases[side.marks[i].phase] += Seconds(until - side.marks[i].at);
        }
        figures.save = Seconds(side.save);
        for (const auto& mark : side.marks)
            if (mark.phase == phMerge && side.mergeBegan != TSteady::time_point{}) {
                figures.open = Seconds(side.mergeBegan - mark.at);
                break;
            }
        // The save ran between the last progress texts; other is what no phase claims.
        double claimed = figures.save;
        for (int p = 0; p < phOther; ++p) claimed += figures.phases[p];
        figures.phases[phOther] = figures.seconds - claimed;
        figures.requests = Requests();
        figures.fileMegabytes = static_cast<double>(std::filesystem::file_size(side.db->FileName())) / (1 << 20);

        if (side.sync->State() != wssFinished) return side.sync->Log();
        if (!side.ended) return "the run ended without its last progress report";
        const auto left = std::distance(std::filesystem::directory_iterator(TempFolder()),
                                        std::filesystem::directory_iterator());
        if (left != 0) return "the sync left " + std::to_string(left) + " files in the temporary folder";
        return {};
    }

    void ClearRequests() {
        if (m_dropbox) m_dropbox->ClearLog();
        if (m_google) m_google->ClearLog();
    }
    std::size_t Requests() const { return m_dropbox ? m_dropbox->Log().size() : m_google->Log().size(); }

    TCloudEndpoints m_endpoints;
    std::string m_syncLine;
    std::unique_ptr<test::FakeDropbox> m_dropbox;
    std::unique_ptr<test::FakeGoogleDrive> m_google;
    std::shared_ptr<TQueueDispatcher> m_dispatcher;
    TInstallation m_sides[2];
    bool m_synced[2] = {false, false};
};

// ---------------------------------------------------------------------------------------------

struct TRow {
    std::string name;
    TFigures figures;
};
std::vector<TRow>& Rows() {
    static std::vector<TRow> rows;
    return rows;
}

/// The scenario of each service between its master run and its other run.
std::unique_ptr<TScenario>& Current(TScenario::TService service) {
    static std::unique_ptr<TScenario> scenarios[2];
    return scenarios[service];
}

void Report(benchmark::State& state, const TFigures& figures) {
    state.counters["lock_s"] = figures.phases[phLock];
    state.counters["download_s"] = figures.phases[phDownload];
    state.counters["merge_s"] = figures.phases[phMerge];
    state.counters["open_s"] = figures.open;
    state.counters["save_s"] = figures.save;
    state.counters["upload_s"] = figures.phases[phUpload];
    state.counters["other_s"] = figures.phases[phOther];
    state.counters["requests"] = static_cast<double>(figures.requests);
    state.counters["file_MB"] = figures.fileMegabytes;
}

/// side 0: the master's sync on a fresh scenario. side 1: the other installation's sync after
/// the master's; a scenario whose master has not synced (the other run asked for alone, or again)
/// is made here, with the master's sync untimed.
void SyncOnce(benchmark::State& state, const std::string& name, TScenario::TService service, int side) {
    std::unique_ptr<TScenario>& scenario = Current(service);
    if (side == 0 || !scenario || !scenario->Synced(0) || scenario->Synced(1)) {
        scenario.reset();
        scenario = std::make_unique<TScenario>(service);
        if (std::string error = scenario->Prepare(); !error.empty()) {
            state.SkipWithError(error.c_str());
            scenario.reset();
            return;
        }
        if (side == 1) {
            TFigures ignored;
            if (std::string error = scenario->Sync(0, ignored); !error.empty()) {
                state.SkipWithError(("master: " + error).c_str());
                scenario.reset();
                return;
            }
        }
    }

    TFigures figures;
    std::string error;
    for (auto _ : state) {
        error = scenario->Sync(side, figures);
        state.SetIterationTime(figures.seconds);
    }
    if (error.empty() && side == 1) {
        // The other installation merged its copy into the remote one (the master's direction
        // would have reported downloaded changes), and its copy now holds both installations'
        // inserts and deletes. The report itself names records: it is looked into, not shown.
        const int expected = kRecords + 2 * (bench::kGrownInserts - bench::kGrownDeletes);
        const int records = CountRecords(*scenario->Side(1).db);
        if (scenario->Side(1).sync->Log().find(res::pwdbasewebsync::sWdSyncResUpload) == std::string::npos)
            error = "the other installation's sync reported no uploaded changes";
        else if (records != expected)
            error = "the merged copy holds " + std::to_string(records) + " records, not " + std::to_string(expected);
    }
    if (side == 1) scenario.reset();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    Report(state, figures);
    Rows().push_back({name, figures});
}

void BM_Sync(benchmark::State& state, const std::string& name, TScenario::TService service, int side) {
    try {
        SyncOnce(state, name, service, side);
    } catch (const std::exception& e) {
        Current(service).reset();
        state.SkipWithError(e.what());
    }
}

void PrintTable() {
    if (Rows().empty()) return;
    std::printf("\nWhere the time of each sync went, in seconds (%u hardware threads):\n",
                std::thread::hardware_concurrency());
    std::printf("%-20s %7s %8s %7s %7s %6s %7s %6s %7s %8s %8s\n", "run", "lock", "download", "merge", "(open)",
                "save", "upload", "other", "total", "requests", "file MB");
    for (const TRow& row : Rows()) {
        const TFigures& f = row.figures;
        std::printf("%-20s %7.3f %8.3f %7.3f %7.3f %6.3f %7.3f %6.3f %7.3f %8zu %8.1f\n", row.name.c_str(),
                    f.phases[phLock], f.phases[phDownload], f.phases[phMerge], f.open, f.save, f.phases[phUpload],
                    f.phases[phOther], f.seconds, f.requests, f.fileMegabytes);
    }
    std::printf("(open) is the part of merge that opens the downloaded copy.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread runs: the syncs' temporary copies and bodies go to a folder of our own.
    std::filesystem::create_directories(TempFolder());
    ::setenv("TMPDIR", TempFolder().c_str(), 1);
    const struct {
        const char* name;
        TScenario::TService service;
    } services[] = {{"dropbox", TScenario::Dropbox}, {"google", TScenario::Google}};
    for (const auto& each : services) {
        for (int side = 0; side < 2; ++side) {
            const std::string name = std::string("sync/") + each.name + (side == 0 ? "/master" : "/other");
            benchmark::RegisterBenchmark(name.c_str(), BM_Sync, name, each.service, side)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintTable();
    benchmark::Shutdown();
    // The scenarios hold servers and threads: they end here, not among the static destructors.
    Current(TScenario::Dropbox).reset();
    Current(TScenario::Google).reset();
    return 0;
}
