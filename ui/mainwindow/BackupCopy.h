#pragma once

// The Backup command's copy of a database file: the file as last saved, under the name the user
// chose, with the file's time kept. The copy is written beside the target and renamed into
// place, so a copy that fails leaves an existing target as it was.

#include <string>

namespace qv {

namespace res::backupcopy {
#define QV_BACKUPCOPY_STRINGS(X) \
    X(sBackupOverDatabase,      \
      "The backup cannot be saved over the database file itself.\r\rPlease choose another file name.") \
    X(sCantSetFileTime, "Cannot set the time of file \"%s\": %s")
#define QV_BACKUPCOPY_CONSTANT(ident, text) constexpr char ident[] = text;
QV_BACKUPCOPY_STRINGS(QV_BACKUPCOPY_CONSTANT)
#undef QV_BACKUPCOPY_CONSTANT
}  // namespace res::backupcopy

/// target names the file source (the same device and inode, through a link or another spelling
/// of the path).
bool IsSameFile(const std::string& source, const std::string& target);

/// Copies source over target, keeping source's modification time. Raises "The backup cannot be
/// saved over ..." when target is source itself, and the copy's own error when it fails.
void CopyBackupFile(const std::string& source, const std::string& target);

}  // namespace qv
