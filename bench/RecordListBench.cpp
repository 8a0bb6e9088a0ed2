// The record list over a folder of 100,000 records (the "Web accounts" layout, nine columns), on
// Qt's offscreen platform, in milliseconds:
// - ShowFolder/ours: the folder handed to the list (rows, columns, focus) and its first screen
//   painted.
// - Scroll/ours: the list scrolled from the first row to the last, a page at a time, each page
//   painted; the time per page and the data view's cells asked for per page beside it.
// Beside each, .../fixedtext: the same table view over a model of as many rows and columns that
// answers one fixed text for every cell, the floor that Qt's own painting sets.

// Before Qt, whose "slots" keyword macro would garble it.
#include "bench/TimesReporter.h"
#include "bench/WebAccounts.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrDeskApp.h"
#include "database/PwdBase.h"
#include "ui/platform/Application.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/VirtualList.h"
#include "ui/platform/data.h"

namespace {

using namespace qv;

constexpr int kRecords = 100000;
constexpr int kWidth = 900;
constexpr int kHeight = 600;

struct Data {
    std::unique_ptr<TDM> dm;
    TPwdFolder* folder = nullptr;
    std::unique_ptr<TfrmRecords> frame;
};

Data* g_data = nullptr;

Data& Fixture() {
    static Data* data = [] {
        auto* d = g_data = new Data;
        d->dm = std::make_unique<TDM>();
        d->dm->Startup();
        TPwdMgrApp& app = *d->dm->App();
        auto base = std::make_unique<TPwdBase>();
        base->SetName("Bench");
        base->SetPassword("benchmark");
        d->folder = bench::AddWebAccounts(*base, kRecords);
        app.DatabaseList().Add(std::move(base));
        app.MainView().SetRecordsOnly(true);
        app.SelectItem(d->folder);
        d->frame = std::make_unique<TfrmRecords>();
        d->frame->SetMultiSelect(true);
        d->frame->resize(kWidth, kHeight);
        d->frame->show();
        QApplication::processEvents();
        return d;
    }();
    return *data;
}

void Paint(QTableView& view) {
    view.viewport()->repaint();
}

/// Pages from the top to the bottom, each painted; returns the pages.
int ScrollEndToEnd(QTableView& view) {
    QScrollBar& bar = *view.verticalScrollBar();
    int pages = 0;
    for (int value = 0;; value += bar.pageStep()) {
        bar.setValue(std::min(value, bar.maximum()));
        Paint(view);
        ++pages;
        if (value >= bar.maximum()) break;
    }
    bar.setValue(0);
    return pages;
}

void BM_ShowFolder_ours(benchmark::State& state) {
    Data& d = Fixture();
    TDataView& view = d.dm->App()->MainView();
    for (auto _ : state) {
        state.PauseTiming();
        d.frame->ClearFolder();
        QApplication::processEvents();
        state.ResumeTiming();
        d.frame->SetFolder(d.folder, &view);
        Paint(*d.frame->lvRecords);
    }
    if (d.frame->Model().rowCount() != kRecords) state.SkipWithError("wrong row count");
    state.counters["rows"] = kRecords;
    state.counters["columns"] = d.frame->Model().columnCount();
}

void BM_Scroll_ours(benchmark::State& state) {
    Data& d = Fixture();
    d.frame->SetFolder(d.folder, &d.dm->App()->MainView());
    TVirtualListModel& model = d.frame->Model();
    int pages = 0;
    model.ResetCounters();
    for (auto _ : state) pages = ScrollEndToEnd(*d.frame->lvRecords);
    state.counters["pages"] = pages;
    state.counters["s_per_page"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.counters["data_calls_per_page"] =
        static_cast<double>(model.Counters().DataCalls) / static_cast<double>(pages * state.iterations());
}

/// Every cell the same text: what Qt's table view costs by itself.
class TFixedTextModel final : public QAbstractTableModel {
public:
    TFixedTextModel(int rows, int columns) : m_rows(rows), m_columns(columns) {}
    int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : m_rows; }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : m_columns;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        return index.isValid() && role == Qt::DisplayRole ? QVariant(m_text) : QVariant();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        return orientation == Qt::Horizontal && role == Qt::DisplayRole ? QVariant(QString::number(section)) : QVariant();
    }

private:
    int m_rows;
    int m_columns;
    QString m_text = QStringLiteral("abcdef ghijklmn");
};

struct Peer {
    std::unique_ptr<TFixedTextModel> model;
    std::unique_ptr<QTableView> view;
};

Peer* g_peer = nullptr;

Peer& PeerFixture() {
    static Peer* peer = [] {
        auto* p = g_peer = new Peer;
        const int columns = Fixture().frame->Model().columnCount();
        p->model = std::make_unique<TFixedTextModel>(kRecords, columns);
        p->view = std::make_unique<QTableView>();
        p->view->verticalHeader()->hide();
        p->view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        p->view->verticalHeader()->setDefaultSectionSize(Fixture().frame->lvRecords->verticalHeader()->defaultSectionSize());
        p->view->resize(kWidth, kHeight);
        p->view->show();
        QApplication::processEvents();
        return p;
    }();
    return *peer;
}

void BM_ShowFolder_fixedtext(benchmark::State& state) {
    Peer& p = PeerFixture();
    for (auto _ : state) {
        state.PauseTiming();
        p.view->setModel(nullptr);
        QApplication::processEvents();
        state.ResumeTiming();
        p.view->setModel(p.model.get());
        Paint(*p.view);
    }
}

void BM_Scroll_fixedtext(benchmark::State& state) {
    Peer& p = PeerFixture();
    p.view->setModel(p.model.get());
    int pages = 0;
    for (auto _ : state) pages = ScrollEndToEnd(*p.view);
    state.counters["pages"] = pages;
    state.counters["s_per_page"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

BENCHMARK(BM_ShowFolder_ours)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_ShowFolder_fixedtext)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_Scroll_ours)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Scroll_fixedtext)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A private home: the program's settings and data folder go there, not into the user's.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qvbenchXXXXXX";
    const std::string home = ::mkdtemp(pattern.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    {
        qv::TApplication application(argc, argv);
        QApplication::setStyle("Fusion");
        qv::InitScaling();
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
        qv::bench::TimesReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        reporter.PrintRatio("BM_ShowFolder_ours", "BM_ShowFolder_fixedtext", "folder shown / fixed-text table shown");
        reporter.PrintRatio("BM_Scroll_ours", "BM_Scroll_fixedtext", "scrolled end to end / fixed-text table scrolled");
        // The windows and the data module go before the application object.
        if (g_peer != nullptr) g_peer->view.reset();
        if (g_data != nullptr) {
            g_data->frame.reset();
            g_data->dm->App()->MainView().SetCurrentFolder(nullptr);
            g_data->dm.reset();
        }
    }
    std::filesystem::remove_all(home);
    return 0;
}
