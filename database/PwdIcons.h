#pragma once

// The database's own icons, identified by GUIDs so that copies and merges between databases find
// them again. Items name own icon k by the icon number 23 + k.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Guid.h"

namespace qv {

class TCryptStream;
class TPwdBase;

/// Icons wider or higher than this are refused when read: no icon needs more, and the bound
/// keeps a damaged block from asking for a large allocation.
inline constexpr std::int32_t kMaxIconSide = 1024;

struct TIconInfo {
    TGuid Guid{};
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    /// Width * Height pixels, rows top to bottom, each blue, green, red, alpha.
    const std::uint8_t* Pixels = nullptr;
    /// The bytes at Pixels that belong to the icon, so a reader can check the size against them.
    std::size_t PixelBytes = 0;
};

class TIconList final {
public:
    explicit TIconList(TPwdBase* base) : m_base(base) {}

    TPwdBase* Base() const { return m_base; }
    int GetCount() const { return static_cast<int>(m_blocks.size()); }
    /// Grows with every change of the list (an icon added, deleted or read), so that a copy of the
    /// icons made elsewhere can tell it is stale: a change may keep the count.
    std::uint64_t Revision() const { return m_revision; }
    TIconInfo GetIcon(int index) const;
    int IndexOfGuid(const TGuid& guid) const;
    /// Appends a copy of other's icon index; -1 (and nothing copied) when this list already has
    /// an icon with its GUID.
    int CopyIcon(const TIconList& other, int index);
    void Delete(int index);
    void Clear();

    void ReadFrom(TCryptStream& stream);
    void WriteTo(TCryptStream& stream) const;

private:
    void CheckIndex(int index) const;

    TPwdBase* m_base;
    std::vector<std::vector<std::uint8_t>> m_blocks;  // each whole: length, width, height, pixels
    std::vector<TGuid> m_guids;
    std::uint64_t m_revision = 0;
};

}  // namespace qv
