// The attachment archive's trailer and index reader, over arbitrary bytes taken as the end of a
// database file, for a database whose records carry attachments with fixed GUIDs (the GUIDs the
// seeds were written with). An accepted index must place every attachment inside the archive,
// before the index; a refused one must leave no attachment a place in the file.

#include <cstddef>
#include <cstdint>

#include "database/PwdAttach.h"
#include "fuzz/FuzzTree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    TPwdBase base;
    fuzz::AttachmentRecords(base);
    TMemoryStream file;
    file.WriteBuffer(data, size);
    TPwdFilesArchive& archive = base.Archive();
    bool accepted = true;
    try {
        archive.ReadIndex(file);
    } catch (const Exception&) {
        accepted = false;
    }
    const std::int64_t trailer = static_cast<std::int64_t>(size) - 14;
    for (const TPwdFileAttach* attach : archive.SortedByGuid()) {
        if (!accepted) {
            if (!archive.IndexUnreadable || attach->Offset != 0 || attach->StoredSize != 0) __builtin_trap();
            continue;
        }
        if (attach->SharedCount != 0) continue;
        const std::int64_t start = archive.ArchiveStart + attach->Offset;
        if (attach->Offset < 0 || attach->StoredSize < 0 || start + attach->StoredSize > trailer) __builtin_trap();
    }
    return 0;
}
