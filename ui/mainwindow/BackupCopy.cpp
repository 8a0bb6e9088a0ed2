#include "ui/mainwindow/BackupCopy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/PwdMgrApp.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/Format.h"

namespace qv {

bool IsSameFile(const std::string& source, const std::string& target) {
    struct stat a {};
    struct stat b {};
    // stat follows links, so a link to the database counts as the database.
    if (::stat(source.c_str(), &a) != 0 || ::stat(target.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void CopyBackupFile(const std::string& source, const std::string& target) {
    // Copying a file onto itself would truncate the database before reading it.
    if (IsSameFile(source, target)) throw Exception(res::backupcopy::sBackupOverDatabase);
    struct stat info {};
    const bool timeKnown = ::stat(source.c_str(), &info) == 0;
    CopyDatabaseFile(source, target);
    if (!timeKnown) return;
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    // The name may be a link: the file it names was replaced, so its time is set.
    if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
        throw Exception(Format(res::backupcopy::sCantSetFileTime, target, SystemMessage(errno)));
}

}  // namespace qv
