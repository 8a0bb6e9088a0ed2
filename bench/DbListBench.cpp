// The database list over a folder of 500 database files (each with 50 records, written by our
// own database layer with the default cipher cascade), 20 of them open: finding the files,
// listing them the first time, and a rescan (Refresh with rfScan) when nothing changed beside
// one where every file changed. The second is what each rescan cost while every database found
// was read again whatever had happened to its file: the floor the unchanged case is measured
// against, not a rival implementation.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/PwdMgrApp.h"
#include "database/PwdBase.h"

namespace {

using namespace qv;

constexpr int kFiles = 500;
constexpr int kOpen = 20;
constexpr int kRecords = 50;
constexpr char kPassword[] = "benchmark";

std::string& Folder() {
    static std::string folder;
    return folder;
}

std::string FileName(int i) {
    return Folder() + "/vqbase" + std::to_string(i) + ".dat";
}

void WriteFiles() {
    RegisterStandardCiphers();
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qvdblistXXXXXX";
    Folder() = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", Folder().c_str(), 1);
    for (int i = 1; i <= kFiles; ++i) {
        TPwdBase db;
        db.SetPassword(kPassword);
        db.SetName("Database " + std::to_string(i));
        auto* folder = static_cast<TPwdFolder*>(db.GetItems().AddItem(itFolder, false));
        folder->SetName("Web");
        folder->Post();
        for (int r = 0; r < kRecords; ++r) {
            auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
            TPwdFieldsList* fields = record->GetFields();
            fields->FindByName("Title")->SetText("Site " + std::to_string(r));
            fields->FindByName("Password")->SetText("pw-" + std::to_string(i * 1000 + r));
            record->Post();
        }
        db.SaveToFile(FileName(i), true);
    }
}

std::unique_ptr<TPwdMgrApp> MakeController() {
    auto app = CreateController<TPwdMgrApp>();
    app->DatabaseList().Locations().Clear();
    app->DatabaseList().Locations().Add(Folder());
    return app;
}

std::unique_ptr<TPwdMgrApp>& ListedApp() {
    static std::unique_ptr<TPwdMgrApp> app;
    return app;
}

/// A controller that has listed the folder and holds kOpen databases open.
TPwdMgrApp& Listed() {
    std::unique_ptr<TPwdMgrApp>& app = ListedApp();
    if (!app) {
        app = MakeController();
        app->Refresh(rfScan);
        for (int i = 0; i < kOpen; ++i) app->DatabaseList().Items(i * (kFiles / kOpen))->OpenWithPassword(kPassword);
    }
    return *app;
}

void BM_FindDbFiles_ours(benchmark::State& state) {
    std::size_t found = 0;
    for (auto _ : state) found = TPwdBaseList::FindDbFiles(Folder() + "/vqbase*.dat").size();
    if (found != kFiles) state.SkipWithError("wrong number of files");
    state.counters["files"] = kFiles;
}

void BM_ListFolder_ours(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto app = MakeController();
        state.ResumeTiming();
        app->Refresh(rfScan);
        state.PauseTiming();
        if (app->DatabaseList().Count() != kFiles) state.SkipWithError("wrong number of databases");
        app.reset();
        state.ResumeTiming();
    }
    state.counters["files"] = kFiles;
}

void BM_RescanWith20Open_ours(benchmark::State& state) {
    TPwdMgrApp& app = Listed();
    for (auto _ : state)
        if (app.Refresh(rfScan)) state.SkipWithError("the list changed");
    state.counters["files"] = kFiles;
    state.counters["open"] = kOpen;
}

void BM_RescanWith20Open_everyfilechanged(benchmark::State& state) {
    TPwdMgrApp& app = Listed();
    auto stamp = std::filesystem::file_time_type::clock::now();
    for (auto _ : state) {
        state.PauseTiming();
        stamp += std::chrono::seconds(1);
        for (int i = 1; i <= kFiles; ++i) std::filesystem::last_write_time(FileName(i), stamp);
        state.ResumeTiming();
        if (!app.Refresh(rfScan)) state.SkipWithError("nothing was read");
    }
    state.counters["files"] = kFiles;
    state.counters["open"] = kOpen;
}

BENCHMARK(BM_FindDbFiles_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFolder_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescanWith20Open_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescanWith20Open_everyfilechanged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    WriteFiles();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ListedApp().reset();
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
    return 0;
}
