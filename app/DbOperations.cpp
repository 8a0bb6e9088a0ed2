// The controller's operations on whole databases: opening with password attempts and a log-on,
// switching the logged-on user, locking a shared database, saving, closing and deleting.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "database/PwdBase.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

constexpr int kPasswordAttempts = 3;
constexpr int kLogonTries = 3;
// Every refused log-on costs the same pause, so that guessing is slow and the pause tells
// nothing about why the log-on was refused.
constexpr std::uint32_t kLogonPauseMs = 1000;
constexpr std::uint32_t kSyncPollMs = 100;
constexpr char kRecentLogins[] = "RecentLogins";
constexpr char kFieldUser[] = "user";
constexpr char kFieldPassword[] = "password";

}  // namespace

// =============================================================================================
// Opening and logging on

void TPwdMgrApp::RememberLogin(const std::string& fileName, const std::string& name) {
    // Only a convenience: a file name the settings file cannot take as a key (one holding "=",
    // say) must not undo the log-on that has just succeeded.
    try {
        GetSettings().WriteString(kRecentLogins, fileName, name);
    } catch (const std::exception&) {
        LogException("Cannot remember the log-on: %s", 1);
    }
}

bool TPwdMgrApp::OpenDatabase(TPwdBase& db) {
    ResetInactivity();
    if (db.IsOpen()) return true;
    // The listing could not read even the file's clear part: no password would open it.
    if (db.NameShowsError()) {
        MessageBox(Format(app::sDbFileDamaged, db.FileName()), mbIconError | mbOk);
        return false;
    }
    bool opened = false;
    {
        const TUiLockScope uiLock(*this);
        int attempts = kPasswordAttempts;
        while (attempts > 0) {
            SecureString password;
            bool ok = false;
            for (;;) {
                password = SecureString();
                ok = OnAskPassword && OnAskPassword(db, password);
                if (!ok || !password.empty()) break;
                // An empty password is refused before it costs an attempt.
                MessageBox(app::sEmptyPassword, mbIconError | mbOk);
            }
            if (!ok) break;
            try {
                TWaitScope wait(*this);
                db.OpenWithPassword(password.View());
                db.SetSyncAllowed(false);
                const bool logged = LogAction(db, laOpen, nullptr, -1, nullptr);
                ResetWait();
                wait.Release();
                if (!logged || (db.LogonRequired() && !UserLogon(db, true))) {
                    db.Close();
                    break;
                }
                // Nothing may be changed: the file is let go and the database stays readable in memory.
                if (!db.CanEdit()) db.CloseFile();
                db.SetSyncAllowed(true);
                if (DataView().Folder() == &db)
                    DataView().Refresh(false);
                else
                    SelectItem(&db);
                opened = true;
                break;
            } catch (const EPwdFileDamaged&) {
                // Asking for the password again would only fail again, as if it were wrong.
                ShowException(Format(app::sDbFileDamaged, db.FileName()));
                break;
            } catch (...) {
                --attempts;
                // A database left loaded here holds its password: the next open would pass without
                // asking for it.
                if (db.IsOpen()) db.Close();
                ResetWait();
                ShowException();
            }
        }
    }
    if (!opened || !db.IsOpen()) return false;
    db.SetSyncAllowed(true);
    AfterOpenDatabase(db);
    return db.IsOpen();
}

bool TPwdMgrApp::UserLogon(TPwdBase& db, bool recordAction) {
    TPwdBaseUsersList& users = db.Users();
    if (users.Count() <= 1) return false;
    TUserLogonUI& editor = LogonEditor();
    try {
        editor.Fields().Clear();
        std::vector<std::string>& names = editor.UserNames();
        names.clear();
        // The first user is the database's own and is not logged on by name; groups and
        // operating-system accounts have no password here.
        const TPwdBaseUser* first = users.FirstUser();
        for (const TPwdBaseUser* user : users)
            if (user != first && user->Kind() == ukDatabaseUser) names.push_back(user->Name());

        const bool remember = Options().RememberLogins;
        std::string proposed;
        if (remember) {
            proposed = GetSettings().ReadString(kRecentLogins, db.FileName(), "");
            const bool offered = std::any_of(names.begin(), names.end(),
                                             [&](const std::string& name) { return SameTextAscii(name, proposed); });
            if (!names.empty() && !offered) proposed = names.front();
        }

        for (int attempt = 0; attempt < kLogonTries; ++attempt) {
            editor.SetCaption(app::sUserLogon);
            editor.Fields().Add(kFieldUser, app::sUserName, proposed, true);
            editor.Fields().Add(kFieldPassword, app::sPassword, "", true).SetKeepBlanks(true);
            std::string name;
            SecureString password;
            {
                const TEditorSession session(editor);
                if (!editor.Execute()) return false;
                name = editor.Fields().FieldByName(kFieldUser).Value();
                password = SecureString(std::string_view(editor.Fields().FieldByName(kFieldPassword).Value()));
            }
            // Ends before the next try's dialog, and after the last refused try.
            const TWaitScope wait(*this);
            TPwdBaseUser* user = users.FindByName(name);
            proposed = name;
            // An unknown name, a group or an account without a password of its own is refused
            // exactly like a wrong password, so that the answer does not tell which names exist.
            if (user == nullptr || user->Kind() != ukDatabaseUser || !user->CheckPassword(password.View())) {
                Clock().Sleep(kLogonPauseMs);
                MessageBox(res::pwdbase::sErr_InvalidPassword, mbIconError | mbOk);
                continue;
            }
            bool ok = !recordAction || LogAction(db, laChangeUser, nullptr, -1, &user->Guid());
            if (ok) {
                try {
                    db.Logon(user->Guid());
                    db.ChangeAuthor.clear();
                    db.SetUserPassword(password.View());
                    if (remember) RememberLogin(db.FileName(), name);
                } catch (...) {
                    ShowException();
                    ok = false;
                }
            }
            return ok;
        }
        return false;
    } catch (...) {
        ShowException(Format(app::sUnableVerifyUserOrGroup, ""));
        return false;
    }
}

bool TPwdMgrApp::LogonUser(TPwdBase& db) {
    const bool ok = UserLogon(db, true);
    if (ok) DataView().Refresh(false);
    return ok;
}

void TPwdMgrApp::LogoffUser(TPwdBase& db) {
    if (!db.CanSynchronize() || db.FirstUserLoggedOn()) return;
    const TPwdBaseUser* first = db.Users().FirstUser();
    if (first == nullptr || !first->Enabled()) return;
    if (!LogAction(db, laChangeUser, nullptr, -1, &first->Guid())) return;
    db.Logon(first->Guid());
    if (db.Modified()) (void)SaveQuery(db);
    DataView().Refresh(false);
}

bool TPwdMgrApp::LogAction(TPwdBase& db, int, const TGuid*, int, const TGuid*) {
    // No log server is reached: a database that requires its actions logged cannot be used.
    if (db.ActionLogging) throw Exception(app::sActionsLoggingNotImplemented);
    return true;
}

// =============================================================================================
// Locking

bool TPwdMgrApp::LockDatabase(TPwdBase& db, int timeoutSeconds, bool force) {
    if (!force && (!db.Shared() || db.ReadOnly())) return true;
    const TWaitScope wait(*this);
    while (!db.Lock(timeoutSeconds)) {
        if (MessageBox(Format(res::pwdbase::sCantLockDb, db.GetName()), mbRetryCancel | mbIconWarning) != idRetry)
            return false;
    }
    return true;
}

void TPwdMgrApp::UnlockDatabase(TPwdBase& db, bool force) {
    if (db.Shared() && !db.ReadOnly()) db.Unlock(force);
}

// =============================================================================================
// Saving

void TPwdMgrApp::SaveDatabase(TPwdBase* db, bool backup) {
    if (db == nullptr) db = GetCurrentDatabase();
    if (db == nullptr || !db->Modified()) return;
    try {
        SaveOrRaise(*db, backup);
    } catch (...) {
        ResetWait();
        ShowException();
    }
}

void TPwdMgrApp::SaveOrRaise(TPwdBase& db, bool backup) {
    // Writing a file that another program holds, or that the user made read-only, would take it
    // from them: the file goes as it is.
    CheckWritable(db);
    if (backup) AutoBackup(db);
    const std::string folder = ExtractFileDir(db.FileName());
    if (!folder.empty()) {
        std::error_code error;
        if (!CreateDatabaseFolder(folder, error)) {
            if (!error) error = std::make_error_code(std::errc::not_a_directory);
            throw Exception(Format(app::sCantCreateDir, folder, error.message()));
        }
    }
    db.Save();
    Sync().MarkChanged(db);
}

void TPwdMgrApp::CheckWritable(TPwdBase& db) {
    if (db.ReadOnly()) throw Exception(Format(app::sDatabaseReadOnly, db.GetName()));
}

void TPwdMgrApp::SaveSharedDatabase(TPwdBase* db) {
    if (db == nullptr) db = GetCurrentDatabase();
    if (db != nullptr && db->Modified() && db->Shared()) SaveDatabase(db, true);
}

bool TPwdMgrApp::SaveQuery(TPwdBase& db) {
    if (!db.IsOpen() || !db.Modified()) return true;
    switch (MessageBox(Format(app::sSaveQuery, db.GetName()), mbYesNoCancel | mbIconConfirm)) {
        case idYes:
            break;
        case idNo:
            return true;
        default:
            return false;
    }
    // A save that fails leaves the database modified. Closing must not drop the changes unasked,
    // nor put the same question again, which holds the user while the save cannot succeed: the
    // next question says why it failed and offers to go on without saving.
    for (;;) {
        std::string failure;
        try {
            SaveOrRaise(db, true);
            return true;
        } catch (...) {
            ResetWait();
            failure = CurrentExceptionMessage();
        }
        if (!db.IsOpen() || !db.Modified()) return true;
        switch (CustomMessageBox(app::smbTitConfirm, Format(app::sSaveFailedQuery, db.GetName(), failure),
                                 app::sBtnTryAgain, app::sBtnDontSave, app::smbBtnCancel, mbIconConfirm)) {
            case 1:
                break;
            case 2:
                return true;
            default:
                return false;
        }
    }
}

// =============================================================================================
// Closing

bool TPwdMgrApp::CloseDatabase(TPwdBase& db) {
    bool ok = true;
    if (db.IsOpen() && db.Modified()) ok = SaveQuery(db);
    if (ok) {
        const std::string fileName = db.FileName();
        DoCloseDatabase(db);
        // A file gone meanwhile takes its database out of the list.
        Refresh(FileExists(fileName) ? rfView : rfScan);
    }
    return ok;
}

bool TPwdMgrApp::CloseDatabaseIfAssigned(TPwdBase* db) {
    return db == nullptr || CloseDatabase(*db);
}

void TPwdMgrApp::DoCloseDatabase(TPwdBase& db) {
    if (!db.IsOpen()) return;
    WaitForSync(db);
    db.Close();
    DataView().DatabaseClosed(db);
}

void TPwdMgrApp::WaitForSync(TPwdBase& db) {
    const std::lock_guard<std::recursive_mutex> lock(ExecutionLock());
    if (!Sync().IsSyncing(db)) return;
    if (OnWaitSync) {
        OnWaitSync(db);
        return;
    }
    const TWaitScope wait(*this);
    const std::uint32_t start = Clock().TickCount();
    for (;;) {
        Clock().Sleep(kSyncPollMs);
        // The sync may be waiting for this thread to run a call for it.
        Dispatcher().ServePending();
        if (!Sync().IsSyncing(db)) break;
        if (Clock().TickCount() - start >= kSyncWaitMs) {
            try {
                Sync().Cancel();
            } catch (...) {
                // The close goes on whatever the sync manager says.
            }
            break;
        }
    }
}

bool TPwdMgrApp::CloseAll() {
    // A close may rescan the list, which drops databases whose file has gone: the databases are
    // taken from a copy, and each only while it is still listed.
    std::vector<TPwdBase*> databases;
    for (int i = 0; i < DatabaseList().Count(); ++i) databases.push_back(DatabaseList().Items(i));
    for (TPwdBase* db : databases) {
        if (DatabaseList().IndexOf(db) < 0 || !db->IsOpen()) continue;
        if (!CloseDatabase(*db)) return false;
    }
    return true;
}

// =============================================================================================
// Deleting

bool TPwdMgrApp::DeleteDatabase(TPwdBase* db) {
    if (db == nullptr) db = GetCurrentDatabase();
    if (db == nullptr) return false;
    const TUiLockScope uiLock(*this);
    const std::string name = db->GetName();
    if (MessageBox(Format(app::sDelBaseQuery, name), mbYesNo | mbIconConfirm | mbDefButton2) != idYes ||
        MessageBox(Format(app::sDelBaseQuery2, name), mbYesNo | mbIconConfirm | mbDefButton2) != idYes)
        return false;
    try {
        // Decided before the close, which may move the view: a deleted current database leaves
        // the view on the next database, or the one before.
        TDataViewService& view = DataView();
        const bool current = view.Database() == db;
        DoCloseDatabase(*db);
        const std::string fileName = db->FileName();
        if (!fileName.empty() && ::unlink(fileName.c_str()) != 0) {
            const int error = errno;
            if (error != ENOENT) throw Exception(std::system_category().message(error));
        }
        if (current || view.Database() == db) {
            TPwdBaseList& list = DatabaseList();
            const int at = list.IndexOf(db);
            TPwdBase* neighbour = at + 1 < list.Count() ? list.Items(at + 1) : at > 0 ? list.Items(at - 1) : nullptr;
            view.SetCurrentFolder(neighbour);
        }
        DatabaseList().Remove(db);
    } catch (...) {
        DataView().Refresh(false);
        throw;
    }
    DataView().Refresh(false);
    return true;
}

}  // namespace qv
