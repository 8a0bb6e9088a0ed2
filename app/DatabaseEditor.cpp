#include "app/DatabaseEditor.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/FolderTemplateStrings.h"
#include "app/PwdMgrApp.h"
#include "base/Finally.h"
#include "app/SysRoutines.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "sync/PwdBaseWebSync.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

constexpr char kDriveKey[] = "drive";

/// Characters, not bytes: a minimum length is what the user counts. Invalid UTF-8 counts each
/// byte that does not continue a sequence.
std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

/// The settings lines as one text that SetSettingsText gives back line for line.
std::string LinesText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

}  // namespace

// =============================================================================================
// TDatabaseEditor

TDatabaseEditor::TDatabaseEditor(TPwdMgrApp& app) : TCustomEditor(app) {}

TDatabaseEditor::~TDatabaseEditor() {
    SecureWipeString(PasswordConfirmation);
}

void TDatabaseEditor::CreateWorkingCopy() {
    DropWorkingCopy();
    if (Database == nullptr) return;
    auto copy = std::make_unique<TPwdBase>();
    // A property holder: the dialog writes it freely (no rights checks), and it never counts
    // as modified nor logs a change.
    copy->BeginUpdate();
    copy->SetName(Database->GetName());
    copy->SetDescription(Database->Description());
    copy->SetPassword(Database->IsOpen() && !Database->GetPassword().empty() ? kUnchangedPassword : "");
    copy->SetFileName(Database->FileName());
    copy->SetCipherList(Database->CipherList());
    m_startSettings = LinesText(Database->Settings());
    copy->SetSettingsText(m_startSettings);
    WorkingCopy = std::move(copy);
}

void TDatabaseEditor::DropWorkingCopy() {
    SecureWipeString(PasswordConfirmation);
    PasswordConfirmation.clear();
    WorkingCopy.reset();
    // The sync-location line carries the drive's tokens.
    SecureWipeString(m_startSettings);
    m_startSettings.clear();
}

void TDatabaseEditor::RestoreSettings() {
    if (WorkingCopy != nullptr) WorkingCopy->SetSettingsText(m_startSettings);
}

std::string TDatabaseEditor::GetCloudDrive() const {
    if (WorkingCopy == nullptr) return {};
    for (const std::string& line : WorkingCopy->Settings()) {
        std::string drive = SyncLineValue(SplitSyncLine(line), kDriveKey);
        if (!drive.empty()) return drive;
    }
    return {};
}

void TDatabaseEditor::SetCloudDrive(const std::string& driveId) {
    if (WorkingCopy == nullptr) return;
    if (driveId.empty()) {
        WorkingCopy->SetSettingsText({});
        return;
    }
    if (driveId == GetCloudDrive()) return;
    // Another drive: nothing of the old location (its tokens, revisions and master) applies to it.
    WorkingCopy->SetSettingsText(std::string(kDriveKey) + "=" + driveId);
}

bool TDatabaseEditor::ReadValues() {
    if (!ReadOnly() || !CloudEditable) return TCustomEditor::ReadValues();
    SetReadOnly(false);
    const TFinally restore([this] { SetReadOnly(true); });
    return TCustomEditor::ReadValues();
}

bool TDatabaseEditor::Validate() {
    if (!ReadValues()) return false;
    if (WorkingCopy == nullptr || Database == nullptr) return false;
    TPwdBase& copy = *WorkingCopy;

    const std::string name(Trimmed(copy.GetName()));
    copy.SetName(name);
    if (name.empty()) {
        ShowFieldError(dbeNameField, app::sNoDbName);
        return false;
    }

    const SecureString password = copy.GetPassword();
    if (password.View() != kUnchangedPassword) {
        std::string message;
        const std::int32_t minimum = App().Options().MinPasswordLength;
        if (password.View() != PasswordConfirmation) {
            message = app::sErr_PasswordsDontMatch;
            // Neither box is known to hold what the user meant: both are entered again, and the
            // dialog shows them empty when it focuses the password.
            copy.SetPassword("");
            SecureWipeString(PasswordConfirmation);
            PasswordConfirmation.clear();
        } else if (password.empty()) {
            message = app::sErr_EmptyPassword;
        } else if (CharacterCount(password.View()) < static_cast<std::size_t>(std::max<std::int32_t>(minimum, 0))) {
            message = Format(app::sShortPassword, minimum);
        }
        if (!message.empty()) {
            ShowFieldError(dbePasswordField, message);
            return false;
        }
    }

    MoveFile = false;
    if (Mode() && copy.FileName() != Database->FileName() && FileExists(Database->FileName())) {
        const int answer =
            App().MessageBox(Format(app::sChangeLocWarning, copy.FileName(), Database->FileName(), copy.FileName()),
                             mbYesNoCancel | mbIconConfirm);
        if (answer == idCancel) return false;
        MoveFile = answer == idYes;
    }
    return true;
}

// =============================================================================================
// TDataView::EditDatabase

TPwdBase* TDataView::EditDatabase(TPwdBase* db, bool addTemplates) {
    TDatabaseEditor& editor = *m_databaseEditor;
    TPwdBase* result = nullptr;
    bool startSync = false;
    {
        const TUiLockScope uiLock(m_app);
        // A database being created, until the database list owns it.
        std::unique_ptr<TPwdBase> created;
        const TFinally endRun([&editor] {
            editor.DropWorkingCopy();
            editor.Database = nullptr;
            editor.MoveFile = false;
            // A run that failed before its window opened must not leave the next one on the
            // cloud page.
            editor.SetStartPage(0);
        });
        try {
            TWaitScope wait(m_app);
            const bool edit = db != nullptr;
            editor.SetMode(edit);
            if (edit) {
                editor.SetCaption(app::sDbProps);
                editor.Database = db;
            } else {
                editor.SetCaption(app::sNewDb);
                created = std::make_unique<TPwdBase>();
                created->ResetFields(1);
                created->SetName(app::sNewDb);
                created->SetCipherList(DefaultCipherList());
                created->SetFileName(m_app.DatabaseList().GetNewFileName(std::string(), false));
                editor.Database = created.get();
            }
            TPwdBase& database = *editor.Database;

            // With another installation (or none) as the sync master, this copy only follows
            // the cloud: its own properties stay as the master has them.
            TSyncService& sync = m_app.Sync();
            const bool canSync = sync.CanSync(database);
            const bool readOnly = database.ReadOnly() || !database.HasRights("A") ||
                                  (canSync && database.GetMasterAppState() == 1);
            editor.SetReadOnly(readOnly);
            // The cloud settings hold the drive's tokens: changing them takes right A on a
            // writable database, whoever the master is.
            editor.CloudEditable = (!readOnly || canSync) && database.HasRights("A") && !database.ReadOnly();
            editor.MoveFile = false;

            editor.CreateWorkingCopy();
            TPwdBase& copy = *editor.WorkingCopy;
            bool confirmed;
            {
                const TEditorSession session(editor);
                wait.End();
                confirmed = editor.Execute();
            }
            if (!confirmed) {
                // A new database cancelled is freed; an existing one is returned as it was.
                created.reset();
                result = edit ? db : nullptr;
                return result;
            }

            if (!readOnly) {
                if (database.FileName().empty()) {
                    database.SetFileName(copy.FileName());
                } else if (FileExists(database.FileName())) {
                    const SecureString password = database.GetPassword();
                    // Closing forgets who is logged on; the reopen must not hand the database
                    // to its first user, nor show nothing where a log-on is required.
                    const bool firstUser = database.FirstUserLoggedOn();
                    const TGuid user = database.GetCurrentUserGuid();
                    const SecureString userPassword = database.GetUserPassword();
                    const std::string changeAuthor = database.ChangeAuthor;
                    if (editor.MoveFile && copy.FileName() != database.FileName() && m_app.CloseDatabase(database)) {
                        const TWaitScope moveWait(m_app);
                        // Whether the move worked or not, the database opens again where its
                        // file now is.
                        const auto reopen = [&] {
                            database.OpenWithPassword(password.View());
                            if (!firstUser && database.IsOpen()) {
                                database.Logon(user);
                                database.SetUserPassword(userPassword.View());
                                database.ChangeAuthor = changeAuthor;
                            }
                            m_app.Refresh(rfScan | rfDeep);
                        };
                        try {
                            const std::string folder = ExtractFileDir(copy.FileName());
                            if (!folder.empty()) {
                                std::error_code error;
                                std::filesystem::create_directories(folder, error);
                                if (error) throw Exception(Format(app::sCantCreateDir, folder, error.message()));
                            }
                            if (!RenameFileTo(database.FileName(), copy.FileName()))
                                throw Exception(std::system_category().message(errno));
                            database.SetFileName(copy.FileName());
                        } catch (...) {
                            reopen();
                            throw;
                        }
                        reopen();
                    }
                } else {
                    database.SetFileName(copy.FileName());
                }
            }

            wait.Begin();
            bool rebuild = false;
            if (m_app.LockDatabase(database, kLockWaitSeconds, false)) {
                try {
                    m_app.ReloadCurrentIfChanged();
                    if (!readOnly) {
                        if (copy.GetName() != database.GetName()) {
                            database.SetName(copy.GetName());
                            database.SetModified(true);
                            rebuild = true;
                        }
                        const SecureString password = copy.GetPassword();
                        if (password.View() != kUnchangedPassword && password.View() != database.GetPassword().View()) {
                            database.SetPassword(password.View());
                            database.SetModified(true);
                        }
                        const std::string description(Trimmed(copy.Description()));
                        if (description != database.Description()) {
                            database.SetDescription(description);
                            database.SetModified(true);
                        }
                        if (copy.CipherList() != database.CipherList()) {
                            database.SetCipherList(copy.CipherList());
                            database.SetModified(true);
                        }
                    }
                    if (editor.CloudEditable && copy.SettingsText() != database.SettingsText()) {
                        // The settings carry the drive's access tokens: the log only learns
                        // that they changed.
                        LogFmt("Cloud settings of database '%s' changed.", 0, database.GetName());
                        database.SetSettingsText(LinesText(copy.Settings()));
                        database.SetModified(true);
                        startSync = !database.Settings().empty();
                    }
                    if (!edit && addTemplates) {
                        AddTemplateFolder(database, res::foldertemplatestrings::ftres_credit_cards, "credit_cards", 3);
                        AddTemplateFolder(database, res::foldertemplatestrings::ftres_notes, "notes", 11);
                        AddTemplateFolder(database, app::sResContacts, "persons", 13);
                        AddTemplateFolder(database, res::foldertemplatestrings::ftres_web_accounts, "web_accounts", 9);
                        rebuild = true;
                    }
                    if (!database.Shared())
                        m_app.SaveSharedDatabase(&database);
                    else if (database.Modified())
                        m_app.SaveDatabase(&database, true);
                    else
                        database.CloseFile();
                } catch (...) {
                    m_app.UnlockDatabase(database, false);
                    throw;
                }
                m_app.UnlockDatabase(database, false);
            }

            if (created != nullptr) m_app.DatabaseList().Add(std::move(created));
            if (rebuild) Refresh(true);
            if (!edit) m_app.SelectItem(&database);
            wait.End();
            result = &database;
        } catch (const std::exception&) {
            result = nullptr;
            startSync = false;
            created.reset();
            m_app.ResetWait();
            m_app.ShowException();
        }
    }
    // Only now that the UI lock is down may the sync merge into the database.
    if (startSync && result != nullptr) m_app.SyncDatabase(*result, false);
    return result;
}

}  // namespace qv
