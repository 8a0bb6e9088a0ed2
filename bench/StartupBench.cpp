// The desktop program's start, in milliseconds:
// - Startup/process: the real quorvane started as a process on Qt's offscreen platform with a
//   private home, from exec until it has exited after closing its main window at once after
//   showing it (QV_SMOKE_CLOSE_AFTER_MS=0): start, icons decoded and themed, window shown, end.
// - Startup/ours: in this process, the data module's start (controller, settings, icon list)
//   and the main window shown; beside it Startup/bareqt, an empty Qt main window shown, the floor.
// - Icons/ours: the 31 images of the shared icon list loaded, trimmed, themed and fitted; beside
//   it Icons/decodeonly, the same PNG resources only decoded by Qt.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMainWindow>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/TimesReporter.h"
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

void BM_Startup_process(benchmark::State& state) {
    std::vector<std::string> env = {"HOME=" + g_home, "XDG_RUNTIME_DIR=" + g_home, "QT_QPA_PLATFORM=offscreen",
                                    "QV_SMOKE_CLOSE_AFTER_MS=0", "PATH=/usr/bin:/bin"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = QV_QUORVANE_EXE;
    char* argv[] = {exe.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("cannot start quorvane");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("quorvane failed");
            return;
        }
    }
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
BENCHMARK(BM_Startup_ours)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Startup_bareqt)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Icons_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Icons_decodeonly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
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
    reporter.PrintRatio("BM_Icons_ours", "BM_Icons_decodeonly", "icon list / plain decoding of its PNGs");
    reporter.PrintRatio("BM_Startup_ours", "BM_Startup_bareqt", "start in process / bare Qt window shown");
    std::filesystem::remove_all(g_home);
    return 0;
}
