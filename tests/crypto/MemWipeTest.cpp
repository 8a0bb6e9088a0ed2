// The heap wiping's entries over a fake heap table that records each call and, for a release,
// the block's bytes at that moment; the real interposition is tested in the Release build
// (tests/memwipe).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "crypto/MemWipe.h"

namespace qv {
namespace {

constexpr unsigned char kWiped = 0x55;
constexpr unsigned char kSecret = 'S';

struct FakeHeap {
    std::array<unsigned char, 128> block{};  // the block the tests release or reallocate
    std::array<unsigned char, 512> spare{};  // where an allocation or reallocation lands
    std::size_t usable = 0;
    bool allocationFails = false;
    std::vector<std::string> calls;                 // "usableSize block", "allocate 300", ...
    std::vector<unsigned char> bytesAtRelease;      // the block's usable bytes when free or reallocate ran

    std::string Name(const void* at) const {
        if (at == nullptr) return "null";
        return at == block.data() ? "block" : "elsewhere";
    }
    void Release(const char* entry, void* at, const std::string& suffix = "") {
        calls.push_back(entry + (" " + Name(at)) + suffix);
        if (at == block.data()) bytesAtRelease.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(usable));
    }
};

FakeHeap* g_heap = nullptr;

void* FakeAllocate(std::size_t size) noexcept {
    g_heap->calls.push_back("allocate " + std::to_string(size));
    return g_heap->allocationFails ? nullptr : g_heap->spare.data();
}
void FakeFree(void* block) noexcept {
    g_heap->Release("free", block);
}
void* FakeAllocateZeroed(std::size_t, std::size_t) noexcept {
    g_heap->calls.push_back("allocateZeroed");
    return nullptr;
}
void* FakeReallocate(void* block, std::size_t size) noexcept {
    g_heap->Release("reallocate", block, " " + std::to_string(size));
    return g_heap->spare.data();
}
std::size_t FakeUsableSize(void* block) noexcept {
    g_heap->calls.push_back("usableSize " + g_heap->Name(block));
    return g_heap->usable;
}

constexpr THeapEntryTable kFakeTable{&FakeAllocate, &FakeFree, &FakeAllocateZeroed, &FakeReallocate,
                                     &FakeUsableSize};

/// The bytes [from, to) of bytes all equal value.
bool All(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to, unsigned char value) {
    if (to > bytes.size()) return false;
    for (std::size_t i = from; i < to; ++i)
        if (bytes[i] != value) return false;
    return true;
}

// The wiping is installed once per process, over the fake table, as the program installs it once
// over glibc's.
class MemWipe : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (SavedHeapEntryTable().allocate != nullptr) return;
        s_savedBeforeInstall = SavedHeapEntryTable();
        SetHeapEntryTable(kFakeTable);
        InstallMemWipe();
    }
    void SetUp() override { Reset(); }
    /// A fresh heap whose block holds the secret, for each case of a table.
    void Reset() {
        m_heap = FakeHeap{};
        m_heap.block.fill(kSecret);
        g_heap = &m_heap;
    }
    void TearDown() override { g_heap = nullptr; }

    std::vector<unsigned char> Block() const { return {m_heap.block.begin(), m_heap.block.end()}; }

    FakeHeap m_heap;
    static inline THeapEntryTable s_savedBeforeInstall{};
};

TEST_F(MemWipe, InstallPutsTheWipingEntriesOverTheSavedTableOnce) {
    EXPECT_EQ(s_savedBeforeInstall.allocate, nullptr);
    THeapEntryTable installed = kFakeTable;
    installed.free = &WipingFreeMem;
    installed.reallocate = &WipingReallocMem;
    EXPECT_TRUE(GetHeapEntryTable() == installed);
    EXPECT_TRUE(SavedHeapEntryTable() == kFakeTable);

    InstallMemWipe();
    EXPECT_TRUE(GetHeapEntryTable() == installed);
    EXPECT_TRUE(SavedHeapEntryTable() == kFakeTable);
    // Had the second call saved the wiping entries, this release would recurse until the stack ran out.
    m_heap.usable = 24;
    GetHeapEntryTable().free(m_heap.block.data());
    EXPECT_EQ(m_heap.calls, (std::vector<std::string>{"usableSize block", "free block"}));
}

TEST_F(MemWipe, ReleaseOverwritesTheUsableSizeBeforeTheSavedFree) {
    for (const std::size_t usable : {std::size_t{0}, std::size_t{24}, std::size_t{100}}) {
        Reset();
        m_heap.usable = usable;
        WipingFreeMem(m_heap.block.data());
        EXPECT_EQ(m_heap.calls, (std::vector<std::string>{"usableSize block", "free block"})) << usable;
        EXPECT_TRUE(All(m_heap.bytesAtRelease, 0, usable, kWiped)) << usable;
        EXPECT_TRUE(All(Block(), usable, m_heap.block.size(), kSecret)) << usable << ": past the usable size";
    }
}

// A block its owner has wiped keeps the owner's bytes; only the slack past them is overwritten.
TEST_F(MemWipe, ReleaseOfAWipedBlockOverwritesOnlyWhatLiesPastTheWipedBytes) {
    const struct {
        std::size_t wiped, usable;
    } cases[] = {{40, 48}, {48, 48}, {0, 24}, {64, 48}};
    for (const auto& c : cases) {
        Reset();
        m_heap.usable = c.usable;
        ReleaseWipedThroughSaved(m_heap.block.data(), c.wiped);
        EXPECT_EQ(m_heap.calls, (std::vector<std::string>{"usableSize block", "free block"})) << c.wiped;
        const std::size_t kept = std::min(c.wiped, c.usable);
        EXPECT_TRUE(All(m_heap.bytesAtRelease, 0, kept, kSecret)) << c.wiped << ": the owner's bytes";
        EXPECT_TRUE(All(m_heap.bytesAtRelease, kept, c.usable, kWiped)) << c.wiped << ": the slack";
    }
    Reset();
    ReleaseWipedThroughSaved(nullptr, 10);
    EXPECT_TRUE(m_heap.calls.empty());
}

TEST_F(MemWipe, ReleasingNoBlockCallsNothing) {
    WipingFreeMem(nullptr);
    WipeAndFree(nullptr, kFakeTable);
    EXPECT_TRUE(m_heap.calls.empty());
}

// Reallocations that stay within the usable size go to the saved reallocate entry, after the part
// cut off is overwritten.
TEST_F(MemWipe, ReallocationWithinTheUsableSizeOverwritesWhatIsCutOff) {
    const struct {
        std::size_t size;
        std::size_t wipedFrom;
    } cases[] = {
        {40, 40},    // a shrink keeps bytes 0 to 39
        {100, 100},  // the same size overwrites nothing
        {0, 0},      // the saved entry frees the block: all of it is overwritten first
    };
    for (const auto& c : cases) {
        Reset();
        m_heap.usable = 100;
        void* result = WipingReallocMem(m_heap.block.data(), c.size);
        EXPECT_EQ(result, m_heap.spare.data()) << c.size << ": the saved entry's result";
        EXPECT_EQ(m_heap.calls,
                  (std::vector<std::string>{"usableSize block", "reallocate block " + std::to_string(c.size)}))
            << c.size;
        EXPECT_TRUE(All(m_heap.bytesAtRelease, 0, c.wipedFrom, kSecret)) << c.size;
        EXPECT_TRUE(All(m_heap.bytesAtRelease, c.wipedFrom, 100, kWiped)) << c.size;
    }
}

TEST_F(MemWipe, ReallocatingNoBlockOnlyCallsTheSavedReallocate) {
    EXPECT_EQ(WipingReallocMem(nullptr, 50), m_heap.spare.data());
    EXPECT_EQ(m_heap.calls, (std::vector<std::string>{"reallocate null 50"}));
}

// The heap's own growth could move the block and leave the old place unwiped.
TEST_F(MemWipe, GrowthMovesTheBlockAndWipesTheOldPlace) {
    m_heap.usable = 100;
    for (std::size_t i = 0; i < 100; ++i) m_heap.block[i] = static_cast<unsigned char>(i);
    const std::vector<unsigned char> before = Block();

    void* grown = WipingReallocMem(m_heap.block.data(), 300);

    ASSERT_EQ(grown, m_heap.spare.data());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 100, m_heap.spare.begin())) << "the usable bytes copied";
    EXPECT_EQ(m_heap.calls, (std::vector<std::string>{"usableSize block", "allocate 300", "usableSize block",
                                                      "free block"}));
    EXPECT_TRUE(All(m_heap.bytesAtRelease, 0, 100, kWiped));
}

TEST_F(MemWipe, FailedGrowthReturnsNullAndKeepsTheBlock) {
    m_heap.usable = 100;
    m_heap.allocationFails = true;

    EXPECT_EQ(WipingReallocMem(m_heap.block.data(), 300), nullptr);

    EXPECT_EQ(m_heap.calls, (std::vector<std::string>{"usableSize block", "allocate 300"}));
    EXPECT_TRUE(All(Block(), 0, m_heap.block.size(), kSecret));
}

}  // namespace
}  // namespace qv
