#pragma once

// Stream helpers shared by the readers and writers of the object model.

#include <cstdint>

#include "base/Guid.h"
#include "database/CryptStream.h"

namespace qv::detail {

/// An empty typed block in the enciphered part that writes back the kept values at index.
void WriteBlockEnd(TCryptStream& stream, std::int32_t index);
/// Reads a typed-block end when present (the file's format version has it); index receives
/// the entry of the kept values, 0 when none.
void ReadBlockEnd(TCryptStream& stream, std::int32_t& index, bool present);

void WriteGuid(TCryptStream& stream, const TGuid& guid, bool clear = false);
TGuid ReadGuid(TCryptStream& stream, bool clear = false);

/// A stored count: a negative one raises "The data is damaged.".
std::int32_t ReadCount(TCryptStream& stream, bool clear = false);

}  // namespace qv::detail
