#include "app/SysRoutines.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "app/FolderEditor.h"
#include "app/FolderTemplateStrings.h"
#include "app/FieldListEditor.h"
#include "app/DatabaseEditor.h"
#include "app/PwdGenUI.h"
#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "app/pwdgen.h"
#include "database/PwdResources.h"

extern char** environ;

namespace qv {

namespace {

// Starts the program without waiting for it: a browser that the opener starts in the foreground
// would otherwise hold the caller until the user closes it. 0 once the program runs, -1 when it
// could not be started (glibc's posix_spawnp reports a failed exec as well as a missing program).
int SpawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) return -1;
    // Its own session, so that the browser outlives the program and the terminal's signals; no
    // signal mask or ignored SIGPIPE of the calling thread is handed down.
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaultSignals;
    sigemptyset(&defaultSignals);
    sigaddset(&defaultSignals, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &noSignals);
    ::posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], nullptr, &attributes, args.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return -1;
    // The child is reaped by its own pid on a thread of its own, so no zombie stays and no other
    // waiter (Qt's process handling among them) loses a child or a SIGCHLD.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the child is left as a zombie until the program ends; it still runs.
    }
    return 0;
}

std::mutex& SeamLock() {
    static std::mutex lock;
    return lock;
}

TProcessLauncher& Launcher() {
    static TProcessLauncher launcher;
    return launcher;
}

TLogSink& Sink() {
    static TLogSink sink;
    return sink;
}

}  // namespace

TProcessLauncher SetProcessLauncher(TProcessLauncher launcher) {
    const std::lock_guard<std::mutex> guard(SeamLock());
    TProcessLauncher previous = std::move(Launcher());
    Launcher() = std::move(launcher);
    return previous;
}

bool OpenDocument(const std::string& target) {
    if (target.empty() || target.front() == '-') return false;
    TProcessLauncher launcher;
    {
        const std::lock_guard<std::mutex> guard(SeamLock());
        launcher = Launcher();
    }
    const std::vector<std::string> argv = {"xdg-open", target};
    return (launcher ? launcher(argv) : SpawnDetached(argv)) == 0;
}

bool RenameFileTo(const std::string& oldName, const std::string& newName) {
    // A plain rename would silently replace a database that already carries the new name.
    if (::renameat2(AT_FDCWD, oldName.c_str(), AT_FDCWD, newName.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Some file systems (and older kernels) do not know the flag; a plain rename is no way out.
    if (errno != EINVAL && errno != ENOSYS) return false;
    return LinkFileTo(oldName, newName);
}

bool LinkFileTo(const std::string& oldName, const std::string& newName) {
    if (::link(oldName.c_str(), newName.c_str()) != 0) return false;
    if (::unlink(oldName.c_str()) == 0) return true;
    // The file must not end up under two names: the new one goes again.
    const int error = errno;
    ::unlink(newName.c_str());
    errno = error;
    return false;
}

TLogSink SetLogSink(TLogSink sink) {
    const std::lock_guard<std::mutex> guard(SeamLock());
    TLogSink previous = std::move(Sink());
    Sink() = std::move(sink);
    return previous;
}

void Log(const std::string& text, std::int32_t level) {
    // The UI, tick and sync threads all log: the sink is taken under the lock and called
    // outside it, so a sink may log again.
    TLogSink sink;
    {
        const std::lock_guard<std::mutex> guard(SeamLock());
        sink = Sink();
    }
    if (!sink) return;
    try {
        sink(level, text);
    } catch (...) {
        // Logging never fails its caller.
    }
}

std::string CurrentExceptionMessage() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
        }
    }
    return {};
}

void LogException(std::string_view format, std::int32_t level) {
    const std::string message = CurrentExceptionMessage();
    if (format.empty()) {
        Log(message, level);
    } else {
        LogFmt(format, level, message);
    }
}

void RegisterAppResourceStrings() {
    // A function-local static rather than registrars at namespace scope: the linker leaves out
    // the object files of a static library that nothing names, and their registrars with them.
    static const bool registered = [] {
        RegisterPwdBaseStrings();
        static constexpr TResStringDef kPwdMgrApp[] = {QV_PWDMGRAPP_STRINGS(QV_RES_STRING_DEF)
                                                           QV_EDITORS_STRINGS(QV_RES_STRING_DEF)
                                                               QV_APPOPTIONS_STRINGS(QV_RES_STRING_DEF)
                                                                   QV_PWDGENUI_STRINGS(QV_RES_STRING_DEF)
                                                                       QV_FOLDEREDITOR_STRINGS(QV_RES_STRING_DEF)
                                                                       QV_FIELDLISTEDITOR_STRINGS(QV_RES_STRING_DEF)
                                                                       QV_DATABASEEDITOR_STRINGS(QV_RES_STRING_DEF)
                                                                           QV_RECORDEDITOR_STRINGS(QV_RES_STRING_DEF)};
        RegisterResourceStrings("pwdmgrapp", kPwdMgrApp);
        static constexpr TResStringDef kPwdGen[] = {QV_PWDGEN_STRINGS(QV_RES_STRING_DEF)};
        RegisterResourceStrings("pwdgen", kPwdGen);
        static constexpr TResStringDef kFolderTemplates[] = {QV_FOLDERTEMPLATE_STRINGS(QV_RES_STRING_DEF)};
        RegisterResourceStrings("foldertemplatestrings", kFolderTemplates);
        return true;
    }();
    (void)registered;
}

bool EnumResourceStrings(const TResStringCallback& callback) {
    RegisterAppResourceStrings();
    // A copy: the callback may set translations, and the registry's lock is not held while it runs.
    const std::vector<TResStringUnit> units = ResourceStringUnits();
    return EnumResourceStrings(units, callback);
}

bool EnumResourceStrings(std::span<const TResStringUnit> units, const TResStringCallback& callback) {
    bool answer = false;
    for (const TResStringUnit& unit : units) {
        for (const TResStringEntry& entry : unit.Entries) {
            answer = callback(entry);
            if (!answer) break;
        }
    }
    return answer;
}

}  // namespace qv
