/*
 * Framing helpers over TCryptStream for the object model's readers and writers: typed-block ends
 * as paired begin/end calls, whole 16-byte GUIDs, and stored counts that must not be negative.
 */
#include "database/PwdStreamHelpers.h"

#include "database/PwdResources.h"

namespace qv::detail {

void WriteBlockEnd(TCryptStream& stream, std::int32_t index) {
    stream.BeginWriteBlock();
    stream.EndWriteBlock(index);
}

void ReadBlockEnd(TCryptStream& stream, std::int32_t& index, bool present) {
    // The index is zeroed first, so for a format version without a block end the caller gets 0 and
    // no bytes are consumed.
    index = 0;
    if (!present) return;
    stream.BeginReadBlock();
    stream.EndReadBlock(index);
}

void WriteGuid(TCryptStream& stream, const TGuid& guid, bool clear) {
    stream.WriteData(guid.Bytes, sizeof guid.Bytes, clear);
}

TGuid ReadGuid(TCryptStream& stream, bool clear) {
    TGuid guid{};
    stream.ReadData(guid.Bytes, sizeof guid.Bytes, clear);
    return guid;
}

std::int32_t ReadCount(TCryptStream& stream, bool clear) {
    const std::int32_t count = stream.ReadInt32(clear);
    if (count < 0) throw Exception(res::pwdbase::sDataDamaged);
    return count;
}

}  // namespace qv::detail
