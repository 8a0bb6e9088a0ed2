// Searching and sorting a folder of 100,000 records laid out like the "Web accounts" template,
// five values each (title, user name, URL, password, description). Beside ours, a plain scan of
// the same values held unmasked in std::string, with no rights, layout or masking: the floor
// that a search through the object model can approach, not a rival implementation.

#include <benchmark/benchmark.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/WebAccounts.h"
#include "database/PwdBase.h"

namespace {

using namespace qv;
using bench::Word;

constexpr int kRecords = 100000;

struct Data {
    TPwdBase base;
    TPwdFolder* folder = nullptr;
    std::vector<std::string> plain;  // the same values, for the floor
};

// One record in a hundred carries "Needle" in its URL or description.
Data& Fixture() {
    static Data* data = [] {
        auto* d = new Data;
        d->base.SetPassword("benchmark");
        d->folder = bench::AddWebAccountsFolder(d->base);
        TPwdBase::TUpdateScope loading(&d->base);
        std::mt19937 rng(42);
        for (int i = 0; i < kRecords; ++i) {
            auto* record = static_cast<TPwdPassword*>(d->folder->GetItems().AddItem(itPassword, true));
            record->SetGuid(NewGuid());
            TPwdFieldsList* fields = record->GetFields();
            const bool needle = i % 100 == 37;
            const std::string values[5] = {
                Word(rng, 6) + " " + Word(rng, 8), Word(rng, 10) + "@example.org",
                "https://" + std::string(needle && i % 200 == 37 ? "Needle" : "") + Word(rng, 12) + ".com/login",
                Word(rng, 16), needle && i % 200 != 37 ? "see Needle " + Word(rng, 20) : Word(rng, 30)};
            const int slots[5] = {0, 1, 3, 4, 8};
            for (int v = 0; v < 5; ++v) {
                fields->GetField(slots[v])->SetText(values[v]);
                d->plain.push_back(values[v]);
            }
        }
        return d;
    }();
    return *data;
}

void Search(benchmark::State& state, bool ignoreCase) {
    Data& d = Fixture();
    TPwdSearchOptions options;
    options.IgnoreCase = ignoreCase;
    options.Recursive = true;
    TPwdItemsList results(&d.base, nullptr, true);
    for (auto _ : state) {
        d.base.Search(ignoreCase ? "needle" : "Needle", options, results);
        benchmark::DoNotOptimize(results.Count());
    }
    if (results.Count() != kRecords / 100) state.SkipWithError("wrong number of results");
    state.counters["records"] = kRecords;
}

void BM_SearchCaseSensitive_ours(benchmark::State& state) {
    Search(state, false);
}
void BM_SearchIgnoreCase_ours(benchmark::State& state) {
    Search(state, true);
}

void PlainSearch(benchmark::State& state, bool ignoreCase) {
    const Data& d = Fixture();
    for (auto _ : state) {
        int found = 0;
        for (std::size_t r = 0; r < d.plain.size(); r += 5) {
            for (std::size_t v = 0; v < 5; ++v) {
                if (v == 3) continue;  // the password is never searched
                const std::string& s = d.plain[r + v];
                const bool hit =
                    ignoreCase ? strcasestr(s.c_str(), "needle") != nullptr : s.find("Needle") != std::string::npos;
                if (hit) {
                    ++found;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

void BM_SearchCaseSensitive_plainstrings(benchmark::State& state) {
    PlainSearch(state, false);
}
void BM_SearchIgnoreCase_plainstrings(benchmark::State& state) {
    PlainSearch(state, true);
}

void BM_SortByTitle_ours(benchmark::State& state) {
    Data& d = Fixture();
    TPwdItemsList view(&d.base, nullptr, true);
    for (TPwdItem* item : d.folder->GetItems()) view.Add(item);
    bool descending = false;
    for (auto _ : state) {
        // Alternate the direction so every run really reorders the list.
        view.SortBy(0, descending, d.folder);
        descending = !descending;
    }
}

void BM_SortByTitle_plainstrings(benchmark::State& state) {
    const Data& d = Fixture();
    std::vector<const std::string*> titles;
    for (std::size_t r = 0; r < d.plain.size(); r += 5) titles.push_back(&d.plain[r]);
    bool descending = false;
    for (auto _ : state) {
        std::stable_sort(titles.begin(), titles.end(), [descending](const std::string* a, const std::string* b) {
            const int c = strcasecmp(a->c_str(), b->c_str());
            return descending ? c > 0 : c < 0;
        });
        descending = !descending;
    }
}

BENCHMARK(BM_SearchCaseSensitive_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchCaseSensitive_plainstrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIgnoreCase_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIgnoreCase_plainstrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByTitle_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortByTitle_plainstrings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
