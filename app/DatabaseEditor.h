#pragma once

// The database dialog's model, for a new database and for the properties of one that exists:
// name, master password, description, file location and cloud synchronisation. It keeps no
// field values: the dialog edits a working copy, an empty database object that carries only
// those properties, and TDataView::EditDatabase applies what differs from the real database
// once the dialog is confirmed.

#include <cstdint>
#include <memory>
#include <string>

#include "app/Editors.h"

namespace qv {

class TPwdBase;

namespace res::pwdmgrapp {
// Texts of the database dialog; they belong to the controller's unit "pwdmgrapp".
#define QV_DATABASEEDITOR_STRINGS(X)                                                                  \
    X(sDbProps, "Database properties")                                                                \
    X(sNewDb, "New database")                                                                         \
    X(sNoDbName, "Please enter database name.")                                                       \
    X(sErr_PasswordsDontMatch, "Passwords do not match. Please enter passwords again.")               \
    X(sErr_EmptyPassword, "You can not use empty password.")                                          \
    X(sShortPassword, "Password must be at least %d characters in length.")                           \
    X(sChangeLocWarning,                                                                              \
      "You are about to change location of database '%s'.\r\rThe database file will be moved from "  \
      "old location to the new one.\r\rOld file name: %s\rNew file name: %s\r\rDo you want to "      \
      "change location of this database ?")                                                           \
    X(sResContacts, "Contacts")
#define QV_DATABASEEDITOR_CONSTANT(ident, text) constexpr char ident[] = text;
QV_DATABASEEDITOR_STRINGS(QV_DATABASEEDITOR_CONSTANT)
#undef QV_DATABASEEDITOR_CONSTANT
}  // namespace res::pwdmgrapp

/// What the password box shows for a database that has a password; left so, the password stays.
inline constexpr char kUnchangedPassword[] = "******";

/// Field indexes that the dialog's error path focuses.
enum : std::int32_t { dbeNameField = 1, dbePasswordField = 2 };

/// The database dialog's model; the data view owns one.
class TDatabaseEditor final : public TCustomEditor {
public:
    explicit TDatabaseEditor(TPwdMgrApp& app);
    ~TDatabaseEditor() override;

    /// The cloud settings may be changed even when the rest is read-only.
    bool CloudEditable = false;
    /// The user agreed to move the database file to the new location (set by Validate).
    bool MoveFile = false;
    /// The database being created or edited (not owned).
    TPwdBase* Database = nullptr;
    /// The dialog's property holder, owned; it exists while EditDatabase runs the dialog.
    std::unique_ptr<TPwdBase> WorkingCopy;
    /// The text of the dialog's second password box; wiped after every run.
    std::string PasswordConfirmation;

    /// Makes a fresh working copy that holds Database's properties: name, description, the
    /// password as "******" when there is one, file name, cipher list and settings lines.
    void CreateWorkingCopy();
    /// Frees the working copy and wipes the confirmation.
    void DropWorkingCopy();
    /// Gives the working copy back the settings lines CreateWorkingCopy gave it. A dialog reads
    /// its cloud choice against them: the read of a refused OK may have replaced them, and
    /// another drive chosen then must not cost the old link its tokens when the user goes back.
    void RestoreSettings();

    /// The drive id of the working copy's sync location: the first non-empty "drive" value of
    /// its settings lines read as sync-location lines; "" when there is none.
    std::string GetCloudDrive() const;
    /// A different non-empty id replaces every settings line with the single line "drive=" +
    /// id (the old line's tokens and "MasterAppId" go with it); "" empties the settings; the
    /// same id again changes nothing.
    void SetCloudDrive(const std::string& driveId);

    /// As the inherited one, but a read-only editor whose cloud part may change reads all the
    /// same.
    bool ReadValues() override;
    /// Name, password and (for an existing database) location checks; a new location asks
    /// whether to move the file, and Cancel keeps the dialog open.
    bool Validate() override;

private:
    /// The settings lines of the working copy as CreateWorkingCopy made them, one text.
    std::string m_startSettings;
};

}  // namespace qv
