// Opening a database of 100,000 records laid out like the "Web accounts" template (five values
// each, the default cascade of eight ciphers) through the controller: OpenDatabase with the
// password handed over by OnAskPassword, the database made current in the program's data view,
// then DoCloseDatabase. Beside it, the floor: the database layer's own OpenWithPassword and Close
// of the same file, which the controller's open is built on. Both time the open and the close.
// After the runs the ratio of the two is printed; the aim is a controller open within a few per
// cent of the floor.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/PwdMgrApp.h"
#include "bench/BenchFolder.h"
#include "bench/TimesReporter.h"
#include "bench/WebAccounts.h"
#include "database/PwdBase.h"

namespace {

using namespace qv;
using bench::Word;

constexpr char kPassword[] = "benchmark";
constexpr int kRecords = 100000;

const std::string& Folder() {
    return bench::PrivateFolder();
}

/// The file of a database with one "Web accounts" folder of kRecords records, saved once.
const std::string& SavedFile() {
    static const std::string path = [] {
        RegisterStandardCiphers();
        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(DefaultCipherList());
        bench::AddWebAccounts(base, kRecords);
        const std::string file = Folder() + "/vqbase1.dat";
        base.SaveToFile(file);
        return file;
    }();
    return path;
}

int RecordCount(TPwdBase& base) {
    return static_cast<TPwdFolder*>(base.GetItems().GetItem(0))->GetItems().Count();
}

void BM_Open_controller(benchmark::State& state) {
    const std::string& file = SavedFile();
    ::setenv("XDG_CONFIG_HOME", Folder().c_str(), 1);
    auto app = CreateController<TPwdMgrApp>();
    app->OnAskPassword = [](TPwdBase&, SecureString& password) {
        password = SecureString(std::string_view(kPassword));
        return true;
    };
    TPwdBase db;
    db.SetFileName(file);
    for (auto _ : state) {
        if (!app->OpenDatabase(db) || RecordCount(db) != kRecords) {
            state.SkipWithError("the controller did not open the database");
            break;
        }
        app->DoCloseDatabase(db);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_Open_databaselayer(benchmark::State& state) {
    const std::string& file = SavedFile();
    TPwdBase db;
    db.SetFileName(file);
    for (auto _ : state) {
        db.OpenWithPassword(kPassword);
        if (RecordCount(db) != kRecords) {
            state.SkipWithError("records lost");
            break;
        }
        db.Close();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_Open_controller)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Open_databaselayer)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qv::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double controller = reporter.Time("BM_Open_controller");
    const double floor = reporter.Time("BM_Open_databaselayer");
    if (controller > 0 && floor > 0) std::printf("controller open / database layer open: %.3f\n", controller / floor);
    return 0;
}
