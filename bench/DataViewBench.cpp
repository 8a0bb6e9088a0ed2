// Rebuilding the data view over a folder of 20,000 records laid out like the "Web accounts"
// template, 1,000 of them selected: a plain rebuild (Refresh(false)) and the look-up after a
// re-read (SaveSelection, then Refresh(true), which finds the folder again by path and selects the
// saved items again by GUID). Beside them the database layer's own work for the same list: the
// folder's children gathered into a list and sorted with the folder's sort settings. That floor
// is what any view of the folder must pay; the difference is the view's own bookkeeping.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "bench/WebAccounts.h"
#include "database/PwdBase.h"

namespace {

using namespace qv;
using bench::Word;

constexpr int kRecords = 20000;
constexpr int kSelected = 1000;

std::string& DataFolder() {
    static std::string folder;
    return folder;
}

struct Data {
    std::unique_ptr<TPwdMgrApp> app;
    TPwdBase* base = nullptr;
    TPwdFolder* folder = nullptr;
};

Data& Fixture() {
    static Data* data = [] {
        auto* d = new Data;
        d->app = CreateController<TPwdMgrApp>();
        auto base = std::make_unique<TPwdBase>();
        base->SetName("Bench");
        base->SetPassword("benchmark");
        d->folder = bench::AddWebAccounts(*base, kRecords);
        d->base = base.get();
        d->app->DatabaseList().Add(std::move(base));
        TDataView& view = d->app->MainView();
        view.SetCurrentFolder(d->folder);
        // Spread over the list, as a user's selection of matching rows would be.
        for (int i = 0; i < kSelected; ++i) view.SetSelected(i * (kRecords / kSelected), true);
        return d;
    }();
    return *data;
}

void BM_Refresh_ours(benchmark::State& state) {
    TDataView& view = Fixture().app->MainView();
    for (auto _ : state) view.Refresh(false);
    if (view.Count() != kRecords || view.SelectedCount() != kSelected) state.SkipWithError("wrong list");
    state.counters["records"] = kRecords;
}

void BM_RefreshAfterReread_ours(benchmark::State& state) {
    TDataView& view = Fixture().app->MainView();
    for (auto _ : state) {
        view.SaveSelection();
        view.Refresh(true);
        view.DropSavedSelection();
    }
    if (view.Count() != kRecords || view.SelectedCount() != kSelected) state.SkipWithError("selection lost");
    state.counters["records"] = kRecords;
    state.counters["selected"] = kSelected;
}

void BM_Refresh_folderlistsort(benchmark::State& state) {
    Data& d = Fixture();
    TPwdItemsList list(d.base, nullptr, true);
    for (auto _ : state) {
        list.Clear();
        for (TPwdItem* item : d.folder->GetItems()) list.Add(item);
        list.SortBy(d.folder->GetSortFieldId(), d.folder->GetSortDescending(), d.folder);
    }
    state.counters["records"] = kRecords;
}

BENCHMARK(BM_Refresh_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAfterReread_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_folderlistsort)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The controller's settings file goes to a private folder that is removed afterwards.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qvdataviewXXXXXX";
    DataFolder() = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", DataFolder().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(DataFolder(), ignored);
    return 0;
}
