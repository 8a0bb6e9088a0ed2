// The desktop program's start, in milliseconds:
// - Startup/process: the real quorvane started as a process on Qt's offscreen platform with a
//   private home, from exec until it has exited after closing its main window at once after
//   showing it (QV_SMOKE_CLOSE_AFTER_MS=0): start, icons decoded and themed, window shown, end.
// - Startup/listed: the same, in a home of its own whose default database folder holds one
//   database of 1,000,000 records, which the program lists without its password; beside it
//   Startup/emptyfolder, the same with that folder empty, the floor;
//   beside the time the program's own peak resident size as peak_MiB. The database is made once
//   (a few minutes), by this program run again as a process of its own (--build-listed), and kept
//   in the temporary folder, "qvbench-cache".
// - Startup/ours: in this process, the data module's start (controller, settings, icon list)
//   and the main window shown; beside it Startup/bareqt, an empty Qt main window shown, the floor.
// - Icons/ours: the 31 images of the shared icon list loaded, trimmed, themed and fitted; beside
//   it Icons/decodeonly, the same PNG resources only decoded by Qt.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "bench/TimesReporter.h"
#include "database/PwdBase.h"
#include "ui/platform/Application.h"
#include "ui/widgets/ImageList.h"
#include "ui/platform/IniSettings.h"
#include "ui/mainwindow/MainForm.h"
#include "ui/platform/Scaler.h"
#include "ui/platform/data.h"

extern char** environ;

namespace {

std::string g_home;

void WaitExposed(QWidget& window) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000 && !(window.windowHandle() && window.windowHandle()->isExposed()))
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

/// Runs the real program in home for each iteration until it has closed its window again; the
/// mean of the program's own peak resident sizes goes to the counter peak_MiB.
void RunProgram(benchmark::State& state, const std::string& home) {
    std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "QT_QPA_PLATFORM=offscreen",
                                    "QV_SMOKE_CLOSE_AFTER_MS=0", "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = QV_QUORVANE_EXE;
    char* argv[] = {exe.data(), nullptr};
    double peakKb = 0;
    bool peakKnown = true;
    for (auto _ : state) {
        const qv::bench::TChildRun run = qv::bench::RunChild(exe.c_str(), argv, envp.data());
        if (!run.Started) {
            state.SkipWithError("cannot start quorvane");
            return;
        }
        if (!run.Succeeded()) {
            state.SkipWithError("quorvane failed");
            return;
        }
        peakKnown = peakKnown && run.PeakKilobytes >= 0;
        peakKb += run.PeakKilobytes;
    }
    // No figure rather than a wrong one where the system refuses to trace a child.
    if (peakKnown)
        state.counters["peak_MiB"] = peakKb / 1024 / static_cast<double>(state.iterations());
    else
        state.SetLabel("peak unknown");
}

void BM_Startup_process(benchmark::State& state) {
    RunProgram(state, g_home);
}

constexpr int kListedRecords = 1000000;
constexpr int kListedFolders = 1000;

/// length random letters and digits.
std::string Word(std::mt19937& rng, int length) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (int i = 0; i < length; ++i) out += letters[rng() % (sizeof letters - 1)];
    return out;
}

constexpr char kBuildListed[] = "--build-listed";

/// Writes file as the database of kListedRecords records: folders of kListedFolders records in the
/// default layout with four values each (title, user name, URL, password), under the default
/// cipher cascade, with an empty change log (as after an import).
void BuildListedDatabase(const std::string& file) {
    qv::RegisterStandardCiphers();
    {
        qv::TPwdBase db;
        db.SetPassword("benchmark");
        db.SetName("Large");
        db.SetDescription("one million records");
        std::mt19937 rng(7);
        // Made as a load makes them: no log, no undo snapshots.
        const qv::TPwdBase::TUpdateScope loading(&db);
        const int perFolder = kListedRecords / kListedFolders;
        for (int f = 0; f < kListedFolders; ++f) {
            auto* folder = static_cast<qv::TPwdFolder*>(db.GetItems().AddItem(qv::itFolder, true));
            folder->SetGuid(qv::NewGuid());
            folder->SetName("Folder " + std::to_string(f));
            for (int r = 0; r < perFolder; ++r) {
                auto* record = static_cast<qv::TPwdPassword*>(folder->GetItems().AddItem(qv::itPassword, true));
                record->SetGuid(qv::NewGuid());
                qv::TPwdFieldsList* fields = record->GetFields();
                fields->FindByName("Title")->SetText(Word(rng, 6) + " " + Word(rng, 8));
                fields->FindByName("User name")->SetText(Word(rng, 10) + "@example.org");
                fields->FindByName("URL")->SetText("https://" + Word(rng, 12) + ".com/login");
                fields->FindByName("Password")->SetText(Word(rng, 16));
            }
        }
        db.SaveToFile(file + ".part", true);
    }
    std::filesystem::rename(file + ".part", file);
}

/// The database of BuildListedDatabase, made once and kept. It is made by another process: one
/// that has held the million records keeps their pages (a peak the programs it starts would
/// inherit, and memory the measured runs would compete with).
std::string ListedDatabase() {
    const std::filesystem::path cache = std::filesystem::temp_directory_path() / "qvbench-cache";
    const std::string file = (cache / ("listed-" + std::to_string(kListedRecords) + ".dat")).string();
    if (std::filesystem::exists(file)) return file;
    std::filesystem::create_directories(cache);
    std::string self = "/proc/self/exe";
    std::string flag = kBuildListed;
    std::string target = file;
    char* argv[] = {self.data(), flag.data(), target.data(), nullptr};
    if (!qv::bench::RunChild(self.c_str(), argv, environ).Succeeded() || !std::filesystem::exists(file))
        return std::string();
    return file;
}

/// A home for the program whose default database folder holds file, or nothing when file is empty.
std::string HomeListing(const std::string& file) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qvlistedXXXXXX";
    const std::string home = ::mkdtemp(pattern.data());
    const std::string databases = home + "/.local/share/Quorvane/databases";
    std::filesystem::create_directories(databases);
    if (!file.empty()) {
        std::error_code error;
        std::filesystem::create_hard_link(file, databases + "/vqbase1.dat", error);
        if (error) std::filesystem::copy_file(file, databases + "/vqbase1.dat");
    }
    return home;
}

void BM_Startup_emptyfolder(benchmark::State& state) {
    const std::string home = HomeListing(std::string());
    RunProgram(state, home);
    std::filesystem::remove_all(home);
}

void BM_Startup_listed(benchmark::State& state) {
    const std::string file = ListedDatabase();
    if (file.empty()) {
        state.SkipWithError("cannot make the database of a million records");
        return;
    }
    const std::string home = HomeListing(file);
    RunProgram(state, home);
    std::filesystem::remove_all(home);
}

void BM_Startup_ours(benchmark::State& state) {
    for (auto _ : state) {
        qv::TDM dm;
        dm.Startup();
        qv::TMainForm form(*dm.Settings);
        form.show();
        WaitExposed(form);
        state.PauseTiming();
        form.close();
        state.ResumeTiming();
    }
}

void BM_Startup_bareqt(benchmark::State& state) {
    for (auto _ : state) {
        QMainWindow window;
        window.show();
        WaitExposed(window);
    }
}

void BM_Icons_ours(benchmark::State& state) {
    qv::TImageList list(16, 16);
    for (auto _ : state) qv::TDM::FillImages16Into(list);
    state.SetItemsProcessed(state.iterations() * list.Count());
}

void BM_Icons_decodeonly(benchmark::State& state) {
    const std::vector<const char*> names = {
        "FolderClosed", "FolderOpen", "BaseClosed", "BaseOpen", "Time", "Attach16", "Disabled16", "user16",
        "users16", "pass16", "note16", "keys16", "Credit16", "disk16", "mail16", "briefcase16", "media16",
        "connect16", "globe16", "gear16", "books16", "user16", "users16", "connect216", "comp16", "net16",
        "server16", "cab16", "warn16", "stop16", "bin16"};
    for (auto _ : state)
        for (const char* name : names) benchmark::DoNotOptimize(QImage(QString(":/icons/") + name, "PNG"));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}

BENCHMARK(BM_Startup_process)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Startup_emptyfolder)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Startup_listed)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_Startup_ours)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Startup_bareqt)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Icons_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Icons_decodeonly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kBuildListed) == 0) {
        BuildListedDatabase(argv[2]);
        return 0;
    }
    // A private home: the program's settings and data folder go there, not into the user's.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qvbenchXXXXXX";
    g_home = ::mkdtemp(pattern.data());
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", g_home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    qv::TApplication application(argc, argv);
    qv::InitScaling();
    qv::InstallScaleHook();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qv::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.PrintRatio("BM_Startup_listed", "BM_Startup_emptyfolder",
                        "start with 1,000,000 records listed / with an empty database folder");
    reporter.PrintRatio("BM_Icons_ours", "BM_Icons_decodeonly", "icon list / plain decoding of its PNGs");
    reporter.PrintRatio("BM_Startup_ours", "BM_Startup_bareqt", "start in process / bare Qt window shown");
    std::filesystem::remove_all(g_home);
    return 0;
}
