// The heap wiping as the desktop program has it, in the Release build: this program links the
// executable's free and realloc (crypto/hook/MemWipeHook.cpp) over glibc's allocator, and each case
// releases a block that holds a secret and then reads the place where it was.
//
// Reading released memory. The settings below keep it mapped: blocks up to 32 MB come from the
// heap rather than their own mapping, and the heap's top is never given back. glibc still writes
// into some of a block as it takes it back:
//  - a block of up to 120 usable bytes goes to the thread's cache or a fast list, which write
//    their links into its first 16 bytes and nothing else;
//  - a larger one may go to the unsorted and sorted lists, which write links into its first 32
//    bytes and its size into its last 8 usable bytes (the next chunk's "previous size" field);
//    merging with a free neighbour moves those writes, never into the rest.
// So a check reads bytes [16, usable) of a small block and [32, usable - 8) of a larger one.
// Nothing allocates between a release and its reads (they count into a local; the assertions come
// after), and this file is built at -O0, so the optimiser neither drops the filling stores to a
// block about to be freed nor the loads from a freed one.

#include <gtest/gtest.h>
#include <malloc.h>

#include <QByteArray>
#include <QString>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/SecureBytes.h"
#include "crypto/MemWipe.h"

namespace qv {
namespace {

constexpr unsigned char kWiped = 0x55;
constexpr unsigned char kSecret = 'S';
constexpr std::size_t kFastUsable = 120;

const bool g_heapKeptMapped = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1;

// The free entry in force while this file's own constructors ran: the wiping is in place before
// the units of a program set up their state.
void (*const g_freeAtStartUp)(void*) noexcept = GetHeapEntryTable().free;

// Called through pointers the compiler cannot see through, so that it treats neither the fills
// before a release as dead nor a read after it as a use after free.
void* (*volatile g_malloc)(std::size_t) = &std::malloc;
void (*volatile g_free)(void*) = &std::free;
void* (*volatile g_realloc)(void*, std::size_t) = &std::realloc;

/// How many bytes of [from, to) are not value; allocates nothing.
std::size_t Differing(const unsigned char* from, const unsigned char* to, unsigned char value) {
    std::size_t count = 0;
    for (const volatile unsigned char* p = from; p < to; ++p) count += *p != value ? 1 : 0;
    return count;
}

/// The part of a released block, of usable bytes from at, that glibc leaves alone.
struct Untouched {
    Untouched(const void* at, std::size_t usable) {
        const auto* bytes = static_cast<const unsigned char*>(at);
        from = bytes + (usable <= kFastUsable ? 16 : 32);
        to = bytes + (usable <= kFastUsable ? usable : usable - 8);
    }
    std::size_t Differing(unsigned char value) const { return qv::Differing(from, to, value); }
    std::size_t Size() const { return static_cast<std::size_t>(to - from); }

    const unsigned char* from;
    const unsigned char* to;
};

/// A block of size bytes with the secret in all of its usable size.
void* SecretBlock(std::size_t size, std::size_t& usable) {
    void* block = g_malloc(size);
    usable = malloc_usable_size(block);
    std::memset(block, kSecret, usable);
    return block;
}

class MemWipeHook : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_heapKeptMapped); }
};

// Without the wiping (a release through the saved entry) the secret stays where the block was:
// the reads below do see released memory.
TEST_F(MemWipeHook, AnUnwipedReleaseLeavesTheSecretReadable) {
    std::size_t usable = 0;
    void* block = SecretBlock(1000, usable);
    const Untouched place(block, usable);
    SavedHeapEntryTable().free(block);
    const std::size_t secretLeft = place.Size() - place.Differing(kSecret);
    EXPECT_EQ(secretLeft, place.Size());
}

TEST_F(MemWipeHook, FreedBlocksOfEverySizeAreOverwritten) {
    const std::size_t sizes[] = {1,    24,   100,   120,    121,        1000,       1032,
                                 1040, 4096, 65536, 200000, 1u << 20u, 4u << 20u};
    for (const std::size_t size : sizes) {
        std::size_t usable = 0;
        void* block = SecretBlock(size, usable);
        const Untouched place(block, usable);
        g_free(block);
        const std::size_t unwiped = place.Differing(kWiped);
        EXPECT_EQ(unwiped, 0u) << size << " bytes, " << place.Size() << " read";
    }
}

// Qt's containers and the C++ library release through their own shared libraries, which the
// dynamic linker binds to the program's free.
TEST_F(MemWipeHook, ContainersOfTheLibrariesAreOverwritten) {
    std::size_t before[4]{}, after[4]{};
    {
        QByteArray secret(300, char(kSecret));
        const Untouched place(secret.data_ptr().d_ptr(), malloc_usable_size(secret.data_ptr().d_ptr()));
        before[0] = place.Differing(kWiped);
        secret = QByteArray();
        after[0] = place.Differing(kWiped);
    }
    {
        QString secret(300, QChar(kSecret));
        const Untouched place(secret.data_ptr().d_ptr(), malloc_usable_size(secret.data_ptr().d_ptr()));
        before[1] = place.Differing(kWiped);
        secret = QString();
        after[1] = place.Differing(kWiped);
    }
    {
        std::optional<std::string> secret(std::in_place, 300, char(kSecret));
        const Untouched place(secret->data(), malloc_usable_size(secret->data()));
        before[2] = place.Differing(kWiped);
        secret.reset();
        after[2] = place.Differing(kWiped);
    }
    {
        std::optional<std::vector<unsigned char>> secret(std::in_place, 5000, kSecret);
        const Untouched place(secret->data(), malloc_usable_size(secret->data()));
        before[3] = place.Differing(kWiped);
        secret.reset();
        after[3] = place.Differing(kWiped);
    }
    const char* names[] = {"QByteArray", "QString", "std::string", "std::vector"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_GT(before[i], 0u) << names[i] << " held no secret";
        EXPECT_EQ(after[i], 0u) << names[i];
    }
}

// The secure containers wipe their blocks themselves and release them without a second pass over
// what they wiped: the place keeps their zeros, and only the slack past their size is overwritten.
TEST_F(MemWipeHook, ABlockItsOwnerWipedIsOverwrittenOnlyPastWhatItWiped) {
    // Sizes 15 bytes short of a chunk's usable size, so that some slack lies before its last 8.
    for (const std::size_t size : {std::size_t{985}, std::size_t{199977}}) {
        auto* secret = new SecureBytes(size, kSecret);
        unsigned char* data = secret->data();
        const std::size_t usable = malloc_usable_size(data);
        std::memset(data + size, kSecret, usable - size);
        const Untouched place(data, usable);
        delete secret;
        const std::size_t ownerNotZero = Differing(place.from, data + size, 0);
        const std::size_t slackUnwiped = Differing(data + size, place.to, kWiped);

        EXPECT_GT(place.to, data + size) << size << ": no slack to check";
        EXPECT_EQ(ownerNotZero, 0u) << size;
        EXPECT_EQ(slackUnwiped, 0u) << size;
    }
}

TEST_F(MemWipeHook, ShrinkingReallocationOverwritesWhatItCutsOff) {
    std::size_t usable = 0;
    void* block = SecretBlock(1000, usable);
    auto* bytes = static_cast<unsigned char*>(block);
    void* shrunk = g_realloc(block, 100);
    // glibc shrinks in place and frees the part cut off as a chunk of its own: its header ends 8
    // bytes past the new usable size, its links take the 32 bytes after that, and the old
    // block's last 8 bytes become its size.
    const std::size_t kept = malloc_usable_size(shrunk);
    const std::size_t unwiped = Differing(bytes + kept + 8 + 32, bytes + usable - 8, kWiped);
    const std::size_t keptChanged = Differing(bytes, bytes + 100, kSecret);

    ASSERT_EQ(shrunk, block);
    EXPECT_EQ(unwiped, 0u);
    EXPECT_EQ(keptChanged, 0u) << "the first 100 bytes are kept";
    g_free(shrunk);
}

TEST_F(MemWipeHook, GrowingReallocationOverwritesTheOldPlace) {
    std::size_t usable = 0;
    void* block = SecretBlock(1000, usable);
    // A block in use right after it, so that glibc's own growth could not extend it in place but
    // would move it and leave the old place as it was.
    void* neighbour = g_malloc(1000);
    const Untouched oldPlace(block, usable);
    auto* grown = static_cast<unsigned char*>(g_realloc(block, 100000));
    const std::size_t unwiped = oldPlace.Differing(kWiped);

    ASSERT_NE(grown, nullptr);
    EXPECT_NE(static_cast<void*>(grown), block);
    EXPECT_EQ(unwiped, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(grown), usable), std::string(usable, char(kSecret)));
    g_free(grown);
    g_free(neighbour);
}

TEST_F(MemWipeHook, InstalledBeforeStartUpAndASecondInstallChangesNothing) {
    EXPECT_EQ(g_freeAtStartUp, &WipingFreeMem);
    const THeapEntryTable installed = GetHeapEntryTable();
    const THeapEntryTable saved = SavedHeapEntryTable();
    EXPECT_EQ(installed.free, &WipingFreeMem);
    EXPECT_EQ(installed.reallocate, &WipingReallocMem);
    EXPECT_NE(saved.free, &WipingFreeMem);

    InstallMemWipe();
    EXPECT_TRUE(GetHeapEntryTable() == installed);
    EXPECT_TRUE(SavedHeapEntryTable() == saved);
    // Had the second call saved the wiping entries, this release would recurse until the stack ran out.
    std::size_t usable = 0;
    void* block = SecretBlock(1000, usable);
    const Untouched place(block, usable);
    g_free(block);
    EXPECT_EQ(place.Differing(kWiped), 0u);
}

TEST_F(MemWipeHook, ABlockFreedByAnotherThreadIsOverwritten) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{2000}}) {
        std::size_t usable = 0;
        void* block = SecretBlock(size, usable);
        const Untouched place(block, usable);
        std::size_t unwiped = place.Size();
        std::thread releaser([&] {
            g_free(block);
            unwiped = place.Differing(kWiped);
        });
        releaser.join();
        EXPECT_EQ(unwiped, 0u) << size;
    }
}

}  // namespace
}  // namespace qv
