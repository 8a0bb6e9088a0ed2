#pragma once

// The database file as a whole: its 34-byte header, and the seam through which tests fail the
// steps of a save. TPwdBase's own file operations (Open, SaveToFile, Lock, ...) live in
// PwdFile.cpp beside these.

#include <cstdint>
#include <functional>

#include "base/Stream.h"

namespace qv {

class TPwdBase;

/// The kind marker every database file starts with.
inline constexpr std::uint8_t kPwdKindMarker[6] = {0xCE, 0x85, 0x16, 0xAB, 0xC1, 0x75};
/// The highest header version this program reads and the one it writes (words 337 and 37).
inline constexpr std::int32_t kPwdHeaderVersion = 33737;
inline constexpr std::size_t kPwdHeaderSize = 34;

/// Reads the header at the stream's position into base (GUID, save counter, format version,
/// word A). Raises "Invalid database signature.\r<file>" for a file of another kind. A header
/// version this program does not read renames the database to "<file> (Unsupported database
/// version: ...)"; with a password held that name is then raised, without one the result is
/// false and the load ends there. True: the container follows.
bool ReadDatabaseHeader(TPwdBase& base, TStream& stream);

/// Writes the header of a save: raises the format version to the program's, adds 1 to the save
/// counter and writes the new value.
void WriteDatabaseHeader(TPwdBase& base, TStream& stream);

/// The steps of TPwdBase::SaveToFile in order.
enum class TPwdSaveStep { Create, Write, Sync, Rename, SyncFolder, Reopen };

/// Called before each step of a save when set; a test fails a step by throwing from it.
extern std::function<void(TPwdSaveStep)> PwdSaveStepHook;

}  // namespace qv
