#pragma once

// Small routines the controller and the desktop program share: opening a document or address
// with the desktop, renaming a file, and the one logging entry point of every layer.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Format.h"
#include "base/ResStrings.h"

namespace qv {

/// Starts a program with an argument vector (no shell): 0 when it was started, else non-zero. The
/// default starts it with posix_spawnp in a session of its own and does not wait for it; the
/// child is reaped when it ends.
using TProcessLauncher = std::function<int(const std::vector<std::string>& argv)>;
/// Replaces the launcher (tests record the command instead); returns the previous one. An empty
/// launcher restores the default.
TProcessLauncher SetProcessLauncher(TProcessLauncher launcher);

/// Opens a file or address with the desktop's opener ("xdg-open"), target as its only argument,
/// untouched by any shell. A target starting with "-" would be taken for an option and is
/// refused. True when the opener was started; it is not waited for, so what it does afterwards
/// (a browser it runs in the foreground) never holds the caller.
bool OpenDocument(const std::string& target);

/// Renames a file; true on success, else errno tells why (EEXIST: the new name is taken). An
/// existing file of the new name is never replaced, also on a file system that cannot rename
/// without replacing (LinkFileTo). Across file systems it fails with EXDEV.
bool RenameFileTo(const std::string& oldName, const std::string& newName);
/// Moves a file to a new name within one file system by a hard link and the removal of the old
/// name: the link fails with EEXIST when the name is taken, so nothing is replaced. True on
/// success; on failure the file keeps its old name only and errno tells why.
bool LinkFileTo(const std::string& oldName, const std::string& newName);

/// Receives every logged line with its level. No password, token or record value is ever logged.
using TLogSink = std::function<void(int level, const std::string& text)>;
/// Replaces the sink; returns the previous one. Without a sink (the default) logging is silent.
TLogSink SetLogSink(TLogSink sink);

/// The logging entry point of every layer: hands the text to the sink, if any. Never fails.
void Log(const std::string& text, std::int32_t level);
/// Format(format, args...) logged at level.
template <class... Args>
void LogFmt(std::string_view format, std::int32_t level, const Args&... args) {
    std::string text;
    try {
        text = FormatArgs(format, {FormatArg(args)...});
    } catch (...) {
        text = std::string(format);
    }
    Log(text, level);
}
/// The message of the exception being handled; empty outside a handler or for an exception
/// that carries none.
std::string CurrentExceptionMessage();
/// Logs the message of the exception being handled (empty outside a handler); with a format,
/// the message fills its one "%s".
void LogException(std::string_view format, std::int32_t level);

/// Registers the resource strings of the layers up to the controller, "pwdbase" then
/// "pwdmgrapp"; only the first call does. A layer above calls this before registering its own
/// units, so that the listing keeps the order of the layers whichever code runs first.
void RegisterAppResourceStrings();

/// Answers whether the walk goes on with the rest of the entry's unit.
using TResStringCallback = std::function<bool(const TResStringEntry& entry)>;
/// Walks every resource string of the program (RegisterAppResourceStrings first): the units in
/// registration order, each unit's strings in table order. A false answer skips only the rest of
/// that unit. Returns the last answer, false when no string was visited.
bool EnumResourceStrings(const TResStringCallback& callback);
/// The same walk over the given units.
bool EnumResourceStrings(std::span<const TResStringUnit> units, const TResStringCallback& callback);

}  // namespace qv
