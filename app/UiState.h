#pragma once

// Which commands the user may give at this moment, and small text routines of the controller
// that the data view and the editors share.

#include <string>
#include <string_view>

namespace qv {

/// The commands allowed for the data view's current database, folder, focus and selection.
/// "Writable" means open and not read-only; a right letter is the logged-on identity's right on
/// the current folder (or on the focused database).
struct TUiState {
    /// New record, new folder: a current folder, writable, right I.
    bool CanInsert = false;
    /// Close, search.
    bool DatabaseOpen = false;
    /// A current folder, writable, right A.
    bool CanCustomizeFields = false;
    /// A current folder, writable, right D (right A when the folder is the database itself); or
    /// a current database whose file cannot be opened, being damaged.
    bool CanDeleteFolder = false;
    /// Something selected: in a folder of a writable database (with one item, a focused item with
    /// right D); in the database list, exactly one open database with right A, or one whose file
    /// cannot be opened, being damaged.
    bool CanDeleteItems = false;
    /// A current folder, writable, right U.
    bool CanEditFolder = false;
    /// A current folder of an open database and a focused item (read-only databases show it).
    bool CanEditRecord = false;
    /// Open, someone other than the first user logged on, and the first user enabled.
    bool CanLogoff = false;
    /// Open, with more than one user or group.
    bool CanLogon = false;
    /// A current database that is not open.
    bool CanOpen = false;
    /// Open, modified, not read-only and private (a shared database saves every change at once).
    bool CanSave = false;
    /// The sync manager can sync the current database, or it is open with right A.
    bool CanSync = false;
};

/// The text of rest before its first delimiter; rest keeps what follows that delimiter. Without
/// one the whole of rest is the result and rest becomes empty.
std::string ExtractFirst(std::string& rest, std::string_view delimiter);

/// The text of a double-quoted string (a doubled quote inside stands for one); s itself when it
/// does not begin with a quote, or when the quoted text is empty.
std::string Unquote(const std::string& s);

}  // namespace qv
