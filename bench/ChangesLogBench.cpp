// A change log of 1,000,000 entries: appending them through TPwdBase::AddChange on a record (two
// values of about 20 bytes changed per edit), writing the log through the default eight-cipher
// cascade into memory, and reading it back; with the memory each entry costs. Beside ours, a
// floor: the same entries as a plain std::vector of structs with std::string members, serialised
// into one std::string and parsed back, with no masking, no container and no ciphers.
//
// Memory counters, taken on the append and on the read: "rss_per_entry" is the growth of the
// resident set (/proc/self/statm) per entry, with freed memory handed back to the system first;
// "heap_per_entry" is the growth of the bytes malloc has handed out, which no earlier run skews.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/PwdBase.h"

namespace {

using namespace qv;

// The number of entries each run appends or reads, and the divisor for both per-entry memory
// counters.
constexpr int kEntries = 1000000;
// One password for the write and every read, so reading opens the container it was written with.
const SecureString kPassword = "benchmark";

// ---------------------------------------------------------------------------------------------
// Memory

struct MemoryMark {
    // Pages from /proc/self/statm times the page size; stays 0 if the file can't be opened or
    // parsed.
    std::int64_t resident = 0;  // bytes
    std::int64_t heap = 0;      // bytes in use by malloc
};

// malloc_trim(0) runs first so memory freed by the last run goes back to the system and doesn't
// hide growth from the resident count. For example, 25,000 resident pages of 4096 bytes give
// 102,400,000 bytes.
MemoryMark Mark() {
    malloc_trim(0);
    MemoryMark mark;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        long size = 0;
        long resident = 0;
        if (std::fscanf(statm, "%ld %ld", &size, &resident) == 2) mark.resident = resident * sysconf(_SC_PAGESIZE);
        std::fclose(statm);
    }
    // mallinfo2 is glibc's; uordblks counts bytes in use in the arena, hblkhd bytes in separately
    // mapped blocks.
    const struct mallinfo2 info = mallinfo2();
    // Small blocks come from the arena, large ones (a vector's buffer) are mapped on their own.
    mark.heap = static_cast<std::int64_t>(info.uordblks + info.hblkhd);
    return mark;
}

// The difference is divided by kEntries, so a heap growth of 96,000,000 bytes reports 96 per
// entry. Counters are assigned, not added, so each iteration overwrites the last one's figures.
void ReportMemory(benchmark::State& state, const MemoryMark& before, const MemoryMark& after) {
    state.counters["rss_per_entry"] = static_cast<double>(after.resident - before.resident) / kEntries;
    state.counters["heap_per_entry"] = static_cast<double>(after.heap - before.heap) / kEntries;
}

// ---------------------------------------------------------------------------------------------
// The values an edit writes: about 20 bytes, varied so that no two neighbours are alike.

const std::vector<std::string>& Values() {
    // Built once on first call. Each value is "value " plus 14 letters, 20 bytes in all; x steps a
    // linear congruential generator that wraps modulo 2^32, and bits 16 and up pick the letter.
    static const std::vector<std::string> values = [] {
        std::vector<std::string> out;
        std::uint32_t x = 12345;
        // 4096 is a power of two, which the callers' index masks rely on.
        for (int i = 0; i < 4096; ++i) {
            std::string v = "value ";
            for (int k = 0; k < 14; ++k) {
                x = x * 1103515245u + 12345u;
                v += static_cast<char>('a' + (x >> 16) % 26);
            }
            out.push_back(std::move(v));
        }
        return out;
    }();
    return values;
}

// ---------------------------------------------------------------------------------------------
// Ours

/// A database with one record in it, in the state an edit leaves it.
struct Database {
    // Adds and posts one password record, then clears the log so the entries that setup made don't
    // count toward kEntries.
    Database() {
        auto* item = static_cast<TPwdPassword*>(base.GetItems().AddItem(itPassword, false));
        item->GetFields()->FindByName("Title")->SetText("Bank");
        item->Post();
        record = item;
        base.ChangesLog().Clear();
    }

    /// kEntries entries as edits make them: each edit changes two values under one change group.
    void Append() {
        const std::vector<std::string>& values = Values();
        // mask is 4095, so index i & mask cycles through all values; entry 4095 gets old value
        // values[4095] and new value values[0].
        const std::size_t mask = values.size() - 1;
        for (int i = 0; i < kEntries; ++i) {
            // SetChangeGroup is called before each even entry, so entries 0 and 1, 2 and 3, and so
            // on follow one call each.
            if (i % 2 == 0) record->SetChangeGroup(TGuid{});
            // Even entries change field code 1, odd ones field code 8; each entry's new value is
            // the next entry's old value.
            base.AddChange(record, caUpdate, i % 2 == 0 ? 1 : 8, values[static_cast<std::size_t>(i) & mask],
                           values[static_cast<std::size_t>(i + 1) & mask]);
        }
    }

    TPwdBase base;
    // Points into base's items, so it is only valid while base lives.
    TPwdPassword* record = nullptr;
};

// Building and destroying the database are paused; only Append is timed. The first mark is taken
// after construction, so the counters measure the log alone.
void BM_Append_ours(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<Database>();
        const MemoryMark before = Mark();
        state.ResumeTiming();
        db->Append();
        state.PauseTiming();
        ReportMemory(state, before, Mark());
        // Destruction happens while paused, so freeing the log is untimed and is returned before
        // the next mark.
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

/// The appended log, and the container it makes, built once for the write and read runs.
struct Written {
    // Appends the entries and writes them once, so the write and read runs share one log and one
    // container.
    Written() {
        db.Append();
        TCryptStream writer(file, kPassword, DefaultCipherList(), true);
        writer.SetUtf8(true);
        db.base.ChangesLog().WriteTo(writer);
        // Total is taken before Finish and serves as the bytes-processed figure per run for both
        // the write and read benchmarks.
        plainBytes = writer.Total();
        writer.Finish();
    }
    Database db;
    TMemoryStream file;
    std::int64_t plainBytes = 0;
};

// Ciphers are registered before the first Written is built, because its constructor writes through
// DefaultCipherList(). The fixture is allocated once and never freed, so every benchmark that
// calls this shares it.
Written& Fixture() {
    static Written* written = [] {
        RegisterStandardCiphers();
        return new Written;
    }();
    return *written;
}

// Each iteration writes into a fresh memory stream; file_bytes reports the size from the last
// iteration.
void BM_Write_ours(benchmark::State& state) {
    Written& w = Fixture();
    std::int64_t size = 0;
    for (auto _ : state) {
        TMemoryStream file;
        TCryptStream writer(file, kPassword, DefaultCipherList(), true);
        writer.SetUtf8(true);
        w.db.base.ChangesLog().WriteTo(writer);
        writer.Finish();
        size = file.Size();
    }
    state.counters["file_bytes"] = static_cast<double>(size);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.plainBytes);
}

// Each iteration reads into a new empty log. The inner scope ends the reader before timing pauses,
// so its teardown is timed.
void BM_Read_ours(benchmark::State& state) {
    Written& w = Fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto log = std::make_unique<TPwdBaseChangesLog>();
        const MemoryMark before = Mark();
        state.ResumeTiming();
        {
            // Every iteration reads the same stream, so it must be rewound first.
            w.file.SetPosition(0);
            TCryptStream reader(w.file, kPassword, std::string(), true);
            reader.SetUtf8(true);
            log->ReadFrom(reader, true);
        }
        state.PauseTiming();
        // A short or long read marks the run as failed instead of reporting wrong rates.
        if (log->Count() != kEntries) state.SkipWithError("wrong number of entries read");
        ReportMemory(state, before, Mark());
        log.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * w.plainBytes);
}

// ---------------------------------------------------------------------------------------------
// The floor: plain structs, one string, the same layout

struct PlainEntry {
    // PlainWrite decides the byte order, not the declaration order here.
    std::int32_t FieldCode = 0;
    bool Received = false;
    std::string UserText;
    double Time = 0;
    TGuid ParentGuid{};
    TGuid UserGuid{};
    TGuid ItemGuid{};
    std::uint8_t Action = 0;
    TGuid ChangeGroup{};
    std::string ReservedText2;
    std::string ReservedText1;
    TGuid SubGuid{};
    std::string OldValue;
    std::string NewValue;
};

// Mirrors Append: the same value cycle and field codes, a new group GUID before each even entry,
// and one fixed time. UserGuid, SubGuid and the three other texts keep their defaults.
std::vector<PlainEntry> PlainAppend(const TGuid& item, const TGuid& parent) {
    const std::vector<std::string>& values = Values();
    const std::size_t mask = values.size() - 1;
    std::vector<PlainEntry> log;
    TGuid group{};
    for (int i = 0; i < kEntries; ++i) {
        if (i % 2 == 0) group = NewGuid();
        // No reserve, so the vector grows by reallocation, and that cost is in both the timing and
        // the heap counter.
        PlainEntry& e = log.emplace_back();
        e.ChangeGroup = group;
        e.Time = 46000.5;
        e.Action = caUpdate;
        e.ItemGuid = item;
        e.ParentGuid = parent;
        e.FieldCode = i % 2 == 0 ? 1 : 8;
        e.OldValue = values[static_cast<std::size_t>(i) & mask];
        e.NewValue = values[static_cast<std::size_t>(i + 1) & mask];
    }
    return log;
}

// Raw bytes in the host's byte order.
void Put(std::string& out, const void* bytes, std::size_t n) {
    out.append(static_cast<const char*>(bytes), n);
}
// A 4-byte signed length, then the bytes; a 20-byte value takes 24 bytes.
void PutText(std::string& out, const std::string& text) {
    const auto n = static_cast<std::int32_t>(text.size());
    Put(out, &n, 4);
    out += text;
}

// A 4-byte count, then per entry 93 fixed bytes plus five length-prefixed texts. With two 20-byte
// values and three empty texts that is 93 + 24 + 24 + 4 + 4 + 4 = 153 bytes, so 153,000,004 bytes
// in all.
std::string PlainWrite(const std::vector<PlainEntry>& log) {
    std::string out;
    const auto count = static_cast<std::int32_t>(log.size());
    Put(out, &count, 4);
    for (const PlainEntry& e : log) {
        Put(out, &e.Time, 8);
        Put(out, e.UserGuid.Bytes, 16);
        Put(out, &e.Action, 1);
        Put(out, e.ItemGuid.Bytes, 16);
        Put(out, e.ParentGuid.Bytes, 16);
        Put(out, &e.FieldCode, 4);
        PutText(out, e.OldValue);
        PutText(out, e.NewValue);
        PutText(out, e.UserText);
        Put(out, e.ChangeGroup.Bytes, 16);
        PutText(out, e.ReservedText1);
        PutText(out, e.ReservedText2);
        Put(out, e.SubGuid.Bytes, 16);
    }
    return out;
}

// A cursor over the caller's string, which must outlive the Reader.
struct Reader {
    const std::string& in;
    std::size_t at = 0;
    void Get(void* bytes, std::size_t n) {
        // Comparing the remaining bytes, rather than at + n against the size, keeps the check from
        // overflowing; at never passes the size.
        if (in.size() - at < n) throw std::runtime_error("short");
        std::memcpy(bytes, in.data() + at, n);
        at += n;
    }
    std::string Text() {
        std::int32_t n = 0;
        Get(&n, 4);
        // A negative or overlong length throws rather than reading past the end.
        if (n < 0 || in.size() - at < static_cast<std::size_t>(n)) throw std::runtime_error("short");
        std::string text(in.data() + at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return text;
    }
};

// Reads fields in exactly PlainWrite's order; any truncation throws from Reader.
std::vector<PlainEntry> PlainRead(const std::string& in) {
    Reader r{in};
    std::int32_t count = 0;
    r.Get(&count, 4);
    std::vector<PlainEntry> log;
    for (std::int32_t i = 0; i < count; ++i) {
        PlainEntry& e = log.emplace_back();
        r.Get(&e.Time, 8);
        r.Get(e.UserGuid.Bytes, 16);
        r.Get(&e.Action, 1);
        r.Get(e.ItemGuid.Bytes, 16);
        r.Get(e.ParentGuid.Bytes, 16);
        r.Get(&e.FieldCode, 4);
        e.OldValue = r.Text();
        e.NewValue = r.Text();
        e.UserText = r.Text();
        r.Get(e.ChangeGroup.Bytes, 16);
        e.ReservedText1 = r.Text();
        e.ReservedText2 = r.Text();
        r.Get(e.SubGuid.Bytes, 16);
    }
    return log;
}

// The GUIDs are made once, outside the loop. Each run times building the vector, and the
// unique_ptr lets it be freed while paused.
void BM_Append_plainvector(benchmark::State& state) {
    const TGuid item = NewGuid();
    const TGuid parent = NewGuid();
    for (auto _ : state) {
        state.PauseTiming();
        const MemoryMark before = Mark();
        state.ResumeTiming();
        auto log = std::make_unique<std::vector<PlainEntry>>(PlainAppend(item, parent));
        state.PauseTiming();
        ReportMemory(state, before, Mark());
        log.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
}

// log is declared before bytes, and bytes' initialiser reads log, so that order must stay.
struct PlainWritten {
    std::vector<PlainEntry> log = PlainAppend(NewGuid(), NewGuid());
    std::string bytes = PlainWrite(log);
};

// Built on first use and never freed, shared by the plain write and read benchmarks.
PlainWritten& PlainFixture() {
    static PlainWritten* written = new PlainWritten;
    return *written;
}

void BM_Write_plainstring(benchmark::State& state) {
    PlainWritten& w = PlainFixture();
    for (auto _ : state) {
        std::string bytes = PlainWrite(w.log);
        // Keeps the compiler from dropping the serialisation whose result is otherwise unused.
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
    // About 153 MB per iteration, the size of the serialised log.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes.size()));
}

void BM_Read_plainstring(benchmark::State& state) {
    PlainWritten& w = PlainFixture();
    for (auto _ : state) {
        state.PauseTiming();
        const MemoryMark before = Mark();
        state.ResumeTiming();
        auto log = std::make_unique<std::vector<PlainEntry>>(PlainRead(w.bytes));
        state.PauseTiming();
        // Same count check as the read of ours.
        if (log->size() != kEntries) state.SkipWithError("wrong number of entries read");
        ReportMemory(state, before, Mark());
        log.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEntries);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes.size()));
}

BENCHMARK(BM_Append_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append_plainvector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_plainstring)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_plainstring)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
