// Changing a field's type in a folder of 50,000 records: the layout command converts every
// record's value of the field through TPwdField::SetFieldType, each value read as text in the old
// type and written back in the new one, its record's value buffer re-laid. Measured both ways,
// integer to text and text to integer. A value that reads the same in both types (every one
// here) leaves no change-log entry, so the log plays no part. No peer does this; the figure is
// records per second.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "database/PwdBase.h"

namespace {

using namespace qv;

constexpr int kRecords = 50000;

struct Data {
    std::unique_ptr<TPwdBase> base;
    TPwdField* count = nullptr;
};

// A layout of the default fields plus an integer and two texts, every record with values in
// them, so that the converted field sits between other values that move with it.
Data& Fixture() {
    static Data* data = [] {
        auto* d = new Data;
        d->base = std::make_unique<TPwdBase>();
        TPwdBase& base = *d->base;
        base.SetName("Bench");
        base.SetPassword("benchmark");
        TPwdFieldsList& fields = *base.GetFields();
        d->count = fields.AddField("Count", ftInteger, fstRegular);
        TPwdField* note = fields.AddField("Note", ftText, fstRegular);
        TPwdField* code = fields.AddField("Code", ftText, fstRegular);
        auto* folder = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
        folder->SetName("Records");
        folder->Post();
        for (int i = 0; i < kRecords; ++i) {
            auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
            TPwdFieldsList& layout = *record->GetFields();
            layout.GetTitleField()->SetText("Record " + std::to_string(i));
            layout.FindByName("User name")->SetText("user" + std::to_string(i));
            d->count->SetAsInteger(i * 7);
            note->SetText("a note of some length for record " + std::to_string(i));
            code->SetText(std::to_string(i % 1000));
            record->Post();
        }
        base.SetModified(false);
        return d;
    }();
    return *data;
}

/// Converts the field to `to` in the timed part and back to `from` outside it.
void Convert(benchmark::State& state, int from, int to) {
    Data& d = Fixture();
    if (d.count->FieldType() != from) d.count->SetFieldType(from);
    for (auto _ : state) {
        d.count->SetFieldType(to);
        state.PauseTiming();
        d.count->SetFieldType(from);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
    state.counters["records"] = kRecords;
}

void BM_IntegerToText_ours(benchmark::State& state) {
    Convert(state, ftInteger, ftText);
}

void BM_TextToInteger_ours(benchmark::State& state) {
    Convert(state, ftText, ftInteger);
}

BENCHMARK(BM_IntegerToText_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToInteger_ours)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
