// Saving a database that carries 200 MB of attachments (20 attachments of 10 MB of random bytes,
// as already compressed documents and pictures are): once unchanged, when the archive is copied as it lies, and once
// after a password change, when every attachment's container is deciphered and enciphered again through the default
// eight-cipher cascade. The password change runs on the container's single-threaded path (today's, "/single") and
// then on its parallel path with the cores this process may use ("/parallel"); the table at the end sets them side
// by side with their rates and peak memory (see bench/ContainerPaths.h). The aim is several times the 7.7 MiB/s the
// single-threaded path re-enciphered at. There is no peer on this machine to run beside it; the unchanged save is
// bounded by copying the file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "bench/ContainerPaths.h"
#include "database/PwdAttach.h"
#include "database/PwdBase.h"

namespace {

using namespace qv;

constexpr int kAttachments = 20;
constexpr std::int64_t kAttachmentBytes = std::int64_t{10} << 20;

std::string TempFolder() {
    return bench::PrivateFolder();
}

struct Fixture {
    std::unique_ptr<TPwdBase> base;
    std::string fileName;
    bool passwordToggle = false;
};

/// A saved database with the attachments; built once.
Fixture& Data() {
    static Fixture* fixture = [] {
        RegisterStandardCiphers();
        auto* f = new Fixture;
        f->base = std::make_unique<TPwdBase>();
        f->base->SetPassword("benchmark");
        f->base->SetCipherList(DefaultCipherList());
        auto* record = static_cast<TPwdPassword*>(f->base->GetItems().AddItem(itPassword, false));
        std::mt19937_64 rng(11);
        std::vector<std::uint64_t> words(static_cast<std::size_t>(kAttachmentBytes / 8));
        for (int a = 0; a < kAttachments; ++a) {
            for (std::uint64_t& word : words) word = rng();
            TMemoryStream content;
            content.WriteBuffer(words.data(), static_cast<std::size_t>(kAttachmentBytes));
            content.SetPosition(0);
            TPwdFileAttach* attach = record->GetAttachments().Add(true);
            attach->Name = "document" + std::to_string(a) + ".txt";
            attach->SetContent(content, kAttachmentBytes);
        }
        record->Post();
        f->fileName = TempFolder() + "/attachments.dat";
        f->base->SaveToFile(f->fileName);
        return f;
    }();
    return *fixture;
}

void BM_SaveUnchanged_ours(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) f.base->SaveToFile();
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(f.fileName)) / (1 << 20);
    state.SetBytesProcessed(state.iterations() * kAttachments * kAttachmentBytes);
}

void BM_SaveAfterPasswordChange_ours(benchmark::State& state, int threads) {
    Fixture& f = Data();
    bench::ForcedContainerThreads forced(state, threads);
    const double start = bench::ResetPeak();
    for (auto _ : state) {
        state.PauseTiming();
        f.passwordToggle = !f.passwordToggle;
        f.base->SetPassword(f.passwordToggle ? "changed" : "benchmark");
        state.ResumeTiming();
        f.base->SaveToFile();
    }
    state.SetBytesProcessed(state.iterations() * kAttachments * kAttachmentBytes);
    bench::ReportPeak(state, start);
}

// The floor of an unchanged save: copying a file of the same size.
void BM_SaveUnchanged_filecopy(benchmark::State& state) {
    Fixture& f = Data();
    const std::string copy = TempFolder() + "/copy.dat";
    for (auto _ : state) {
        std::filesystem::copy_file(f.fileName, copy, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove(copy);
    state.SetBytesProcessed(state.iterations() * kAttachments * kAttachmentBytes);
}

// Real time throughout: a save waits on the disk and on the container's threads, which the main
// thread's CPU time leaves out, and the rates follow the time measured.
BENCHMARK(BM_SaveUnchanged_ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SaveUnchanged_filecopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The single-threaded rate of a password change before the container ran on several cores, in
// the console report's MiB/s.
constexpr double kEarlierMiBPerSecond = 7.7;
constexpr double kMiB = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
    for (const bench::ContainerPath& path : bench::kContainerPaths) {
        const std::string name = std::string("BM_SaveAfterPasswordChange_ours/") + path.name;
        benchmark::RegisterBenchmark(name.c_str(), BM_SaveAfterPasswordChange_ours, path.threads)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(2)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::ContainerPathsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintPaths("Saves of 200 MB of attachments");
    for (const bench::ContainerPath& path : bench::kContainerPaths) {
        if (const auto* figures = reporter.Find("BM_SaveAfterPasswordChange_ours", path.name))
            std::printf("password change %-8s %6.1f MiB/s, %5.2f times the earlier %.1f MiB/s\n", path.name,
                        figures->bytesPerSecond / kMiB, figures->bytesPerSecond / kMiB / kEarlierMiBPerSecond,
                        kEarlierMiBPerSecond);
    }
    benchmark::Shutdown();
    Data().base.reset();
    std::filesystem::remove_all(TempFolder());
    return 0;
}
