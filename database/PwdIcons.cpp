/*
 * Holds a database's own icons as two parallel vectors: each icon's raw block (a 12-byte head of
 * length, width and height, then its pixels) and its GUID at the same index. GetIcon hands out
 * views into a block, and CopyIcon, Delete and ReadFrom change the vectors together and bump the
 * revision. WriteTo emits the count, every block, then every GUID, the order ReadFrom expects.
 */
#include "database/PwdIcons.h"

#include <cstring>

#include "base/Format.h"
#include "database/CryptStream.h"
#include "database/PwdResources.h"
#include "database/PwdStreamHelpers.h"

namespace qv {

namespace {

// Head bytes before the pixels: length at 0, width at 4, height at 8.
constexpr std::size_t kBlockHead = 12;

// memcpy reads unaligned bytes; callers keep at + 4 within the block.
std::int32_t Int32At(const std::vector<std::uint8_t>& block, std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, block.data() + at, sizeof value);
    return value;
}

}  // namespace

void TIconList::CheckIndex(int index) const {
    if (index < 0 || index >= GetCount()) throw Exception(Format(res::pwdbase::sListIndexOutOfBounds, index));
}

TIconInfo TIconList::GetIcon(int index) const {
    CheckIndex(index);
    const auto& block = m_blocks[static_cast<std::size_t>(index)];
    return {m_guids[static_cast<std::size_t>(index)], Int32At(block, 4), Int32At(block, 8), block.data() + kBlockHead,
            block.size() - kBlockHead};
}

int TIconList::IndexOfGuid(const TGuid& guid) const {
    for (std::size_t i = 0; i < m_guids.size(); ++i)
        if (m_guids[i] == guid) return static_cast<int>(i);
    return -1;
}

int TIconList::CopyIcon(const TIconList& other, int index) {
    other.CheckIndex(index);
    const TGuid& guid = other.m_guids[static_cast<std::size_t>(index)];
    // Checking the GUID first keeps one list from holding the same icon twice, so repeated copies
    // between databases add nothing.
    if (IndexOfGuid(guid) >= 0) return -1;
    m_blocks.push_back(other.m_blocks[static_cast<std::size_t>(index)]);
    m_guids.push_back(guid);
    ++m_revision;
    return GetCount() - 1;
}

void TIconList::Delete(int index) {
    CheckIndex(index);
    m_blocks.erase(m_blocks.begin() + index);
    m_guids.erase(m_guids.begin() + index);
    ++m_revision;
}

void TIconList::Clear() {
    // Deleting from the end keeps every lower index valid, and each deletion bumps the revision.
    for (int i = GetCount() - 1; i >= 0; --i) Delete(i);
}

void TIconList::ReadFrom(TCryptStream& stream) {
    Clear();
    // Read into locals and keep them only when complete: a list cut short between its blocks and
    // its GUIDs would pair them wrongly, and Delete would step past the GUIDs.
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<TGuid> guids;
    const std::int32_t count = detail::ReadCount(stream);
    for (std::int32_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> block(kBlockHead);
        stream.ReadData(block.data(), kBlockHead);
        // The block must be exactly its image: a length that disagrees with the size would read
        // into the next block or past the data.
        const std::int32_t length = Int32At(block, 0);
        const std::int32_t width = Int32At(block, 4);
        const std::int32_t height = Int32At(block, 8);
        // Example: a 16x16 icon must state length 12 + 4 * 256 = 1036. The bounds cap a block at
        // 12 + 4 MiB, and a negative length never matches.
        if (width < 0 || height < 0 || width > kMaxIconSide || height > kMaxIconSide ||
            static_cast<std::int64_t>(length) !=
                static_cast<std::int64_t>(kBlockHead) + std::int64_t{4} * width * height) {
            throw Exception(res::pwdbase::sDataDamaged);
        }
        block.resize(static_cast<std::size_t>(length));
        stream.ReadData(block.data() + kBlockHead, block.size() - kBlockHead);
        blocks.push_back(std::move(block));
    }
    // The GUIDs follow all blocks, one per block, in block order.
    guids.reserve(blocks.size());
    for (std::int32_t i = 0; i < count; ++i) guids.push_back(detail::ReadGuid(stream));
    m_blocks = std::move(blocks);
    m_guids = std::move(guids);
    ++m_revision;
}

void TIconList::WriteTo(TCryptStream& stream) const {
    stream.WriteInt32(GetCount());
    // An empty list writes only its count.
    if (m_blocks.empty()) return;
    for (const auto& block : m_blocks) stream.WriteData(block.data(), block.size());
    for (const TGuid& guid : m_guids) detail::WriteGuid(stream, guid);
}

}  // namespace qv
