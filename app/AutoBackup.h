#pragma once

// The automatic backups' file names, and the seam through which tests fail a file copy part way.
// The controller's backup and restore operations themselves are members of TPwdMgrApp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Clock.h"

namespace qv {

/// The part of a backup's name that names its database: the database file's name without its
/// folder and without its extension ("vqbase3.dat" -> "vqbase3").
std::string BackupStem(const std::string& dbFileName);

/// stem + "_" + the local time as yyyymmdd_hhnnss + ".vqb"; a number above 1 (a later backup
/// within that second) adds "_" + number before ".vqb".
std::string BackupFileName(const std::string& stem, TDateTime time, int number = 1);

/// name is one of stem's backups by its name: exactly stem + "_" + 8 digits + "_" + 6 digits,
/// then "_" + up to 9 digits or nothing, then ".vqb". Read literally, so a stem holding "*", "?"
/// or "[" matches only itself, and vqbase1 never claims the backups of vqbase10. Another
/// database of the same file name in another folder has the same names: its header tells.
bool IsBackupOf(std::string_view name, std::string_view stem);

/// Test seams of CopyDatabaseFile.
struct TCopySeams {
    /// Called after each piece written with the bytes written so far; a throw fails the copy there.
    static inline std::function<void(std::int64_t written)> AfterPiece;
    /// Bytes per piece; 0 is the default. While set, no reflink is tried either, since a reflink is
    /// one piece however large the file.
    static inline std::size_t PieceBytes = 0;
};

/// Test seam of the rotation: deletes an old backup in place of ::unlink while set, with the
/// same contract (0, or -1 with errno), since nothing else makes a delete fail for root.
struct TBackupSeams {
    static inline std::function<int(const char* fileName)> Unlink;
};

}  // namespace qv
