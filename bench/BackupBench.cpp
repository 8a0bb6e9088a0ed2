// A save with its automatic backup, of database files of about 1, 50 and 200 MB (attachments of
// random bytes, as compressed documents and pictures are, behind one cipher): the controller's
// AutoBackup copies the file into the backup folder (rotating the old backups), then the database
// is saved. Beside it, the backup's copy alone, and the peer: the system's cp of the same file,
// once as it is and once followed by an fsync of the copy, since our copy is made durable before
// it takes its name and cp's is not.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "bench/BenchFolder.h"
#include "database/PwdAttach.h"
#include "database/PwdBase.h"

extern char** environ;

namespace {

using namespace qv;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// Whole attachments of at most this size make up a file's size.
constexpr std::int64_t kAttachmentBytes = 10 * kMiB;
// Enough to rotate on every save once the first few have run, few enough to bound the disk used.
constexpr std::int32_t kBackupsKept = 3;

std::string Folder() {
    return bench::PrivateFolder();
}

/// A controller whose settings live in the private folder, backing up into it.
TPwdMgrApp& App() {
    static std::unique_ptr<TPwdMgrApp> app = [] {
        ::setenv("XDG_CONFIG_HOME", Folder().c_str(), 1);
        auto made = CreateController<TPwdMgrApp>();
        made->Options().AutoBackupFolder = Folder() + "/backups";
        made->Options().BackupCount = kBackupsKept;
        return made;
    }();
    return *app;
}

/// A saved database with megabytes of attachments; built once per size.
TPwdBase& Database(std::int64_t megabytes) {
    static std::map<std::int64_t, std::unique_ptr<TPwdBase>> made;
    std::unique_ptr<TPwdBase>& db = made[megabytes];
    if (db) return *db;
    RegisterStandardCiphers();
    db = std::make_unique<TPwdBase>();
    db->SetPassword("benchmark");
    // One cipher: the archive is copied as it lies on an unchanged save, so the cascade would
    // only slow the making of the file.
    db->SetCipherList(std::string("\x09", 1));
    auto* record = static_cast<TPwdPassword*>(db->GetItems().AddItem(itPassword, false));
    std::mt19937_64 rng(static_cast<std::uint64_t>(megabytes));
    for (std::int64_t left = megabytes * kMiB, a = 0; left > 0; ++a) {
        const std::int64_t bytes = std::min(left, kAttachmentBytes);
        std::vector<std::uint64_t> words(static_cast<std::size_t>(bytes / 8));
        for (std::uint64_t& word : words) word = rng();
        TMemoryStream content;
        content.WriteBuffer(words.data(), static_cast<std::size_t>(bytes));
        content.SetPosition(0);
        TPwdFileAttach* attach = record->GetAttachments().Add(true);
        attach->Name = "document" + std::to_string(a) + ".bin";
        attach->SetContent(content, bytes);
        left -= bytes;
    }
    record->Post();
    db->SaveToFile(Folder() + "/vqbase" + std::to_string(megabytes) + ".dat");
    return *db;
}

void Account(benchmark::State& state, const TPwdBase& db) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(db.FileName()));
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["file_MB"] = static_cast<double>(size) / static_cast<double>(kMiB);
}

void BackedUpSave(benchmark::State& state, std::int64_t megabytes) {
    TPwdBase& db = Database(megabytes);
    TPwdMgrApp& app = App();
    for (auto _ : state) {
        app.AutoBackup(db);
        db.Save();
    }
    Account(state, db);
}

void BackupCopy(benchmark::State& state, std::int64_t megabytes) {
    TPwdBase& db = Database(megabytes);
    const std::string copy = Folder() + "/copy.vqb";
    for (auto _ : state) CopyDatabaseFile(db.FileName(), copy);
    Account(state, db);
}

/// The system's cp source dest; false when it did not succeed.
bool SystemCopy(const std::string& source, const std::string& dest) {
    std::string program = QV_CP_TOOL;
    std::string from = source;
    std::string to = dest;
    char* argv[] = {program.data(), from.data(), to.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Cp(benchmark::State& state, std::int64_t megabytes, bool durable) {
    TPwdBase& db = Database(megabytes);
    const std::string copy = Folder() + "/copy.cp";
    for (auto _ : state) {
        if (!SystemCopy(db.FileName(), copy)) {
            state.SkipWithError("cp failed");
            return;
        }
        if (durable) {
            const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0) state.SkipWithError("fsync failed");
            if (fd >= 0) ::close(fd);
        }
    }
    Account(state, db);
}

void Register() {
    for (const std::int64_t megabytes : {1, 50, 200}) {
        const std::string name = "backup-" + std::to_string(megabytes) + "MB";
        // The size goes into the name rather than an argument, so that the name ends in who runs.
        const auto add = [&](const std::string& who, std::function<void(benchmark::State&)> body) {
            // Wall time: cp spends its time in a process of its own, and every copy waits for the disk.
            benchmark::RegisterBenchmark((name + "/" + who).c_str(), std::move(body))
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        };
        add("ours-backup+save", [megabytes](benchmark::State& state) { BackedUpSave(state, megabytes); });
        add("ours-backup-copy", [megabytes](benchmark::State& state) { BackupCopy(state, megabytes); });
        add("cp", [megabytes](benchmark::State& state) { Cp(state, megabytes, false); });
        add("cp+fsync", [megabytes](benchmark::State& state) { Cp(state, megabytes, true); });
    }
}

/// The console report, then each case's times beside cp's. The table of BenchSupport.h pairs
/// names that end in who runs, which a wall-time benchmark's name does not ("/real_time").
class CopyReporter final : public benchmark::ConsoleReporter {
public:
    CopyReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the median stands for them, as in BenchSupport.h's table.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            std::string name = run.run_name.str();
            name = name.substr(0, name.rfind('/'));  // "/real_time"
            const std::size_t slash = name.rfind('/');
            Case& entry = Find(name.substr(0, slash));
            entry.ms[name.substr(slash + 1)] = run.GetAdjustedRealTime();
            entry.median = entry.median || median;
        }
    }

    void PrintTable() const {
        std::printf("\nMilliseconds per save or copy, and ours beside cp:\n");
        std::printf("%-12s %12s %12s %8s %10s %14s %16s\n", "case", "backup+save", "backup-copy", "cp", "cp+fsync",
                    "copy/cp+fsync", "(backup+save)/cp");
        for (const Case& entry : m_cases) {
            const auto at = [&entry](const char* who) {
                const auto found = entry.ms.find(who);
                return found == entry.ms.end() ? 0.0 : found->second;
            };
            const double save = at("ours-backup+save"), copy = at("ours-backup-copy"), cp = at("cp"),
                         cpSync = at("cp+fsync");
            std::printf("%-12s %12.2f %12.2f %8.2f %10.2f %14.2f %16.2f%s\n", entry.name.c_str(), save, copy, cp,
                        cpSync, cpSync > 0 ? copy / cpSync : 0.0, cp > 0 ? save / cp : 0.0,
                        entry.median ? "  (medians)" : "");
        }
    }

private:
    struct Case {
        std::string name;
        std::map<std::string, double> ms;
        bool median = false;
    };
    // In the order of registration, smallest file first.
    Case& Find(const std::string& name) {
        for (Case& entry : m_cases)
            if (entry.name == name) return entry;
        m_cases.push_back({name, {}, false});
        return m_cases.back();
    }

    std::vector<Case> m_cases;
};

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CopyReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
    return 0;
}
