// The controller's operations on whole databases: opening with password attempts and a log-on,
// locking a shared database, saving, closing and deleting.

#include <filesystem>
#include <system_error>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/Files.h"
#include "base/Format.h"
#include "database/PwdBase.h"

namespace qv {

namespace {
namespace app = res::pwdmgrapp;
}  // namespace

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

// TODO(db operations): the bodies below are placeholders.
bool TPwdMgrApp::OpenDatabase(TPwdBase&) { return false; }
bool TPwdMgrApp::UserLogon(TPwdBase&, bool) { return false; }
bool TPwdMgrApp::LogonUser(TPwdBase&) { return false; }
void TPwdMgrApp::LogoffUser(TPwdBase&) {}
bool TPwdMgrApp::LogAction(TPwdBase&, int, const TGuid*, int, const TGuid*) { return true; }
void TPwdMgrApp::AfterOpenDatabase(TPwdBase&) {}
void TPwdMgrApp::AutoBackup(TPwdBase&) {}

void TPwdMgrApp::SaveDatabase(TPwdBase* db, bool) {
    if (db == nullptr) db = GetCurrentDatabase();
    if (db == nullptr || !db->Modified()) return;
    try {
        const std::string folder = ExtractFileDir(db->FileName());
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throw Exception(Format(app::sCantCreateDir, folder, error.message()));
        db->Save();
    } catch (const std::exception&) {
        ResetWait();
        ShowException();
    }
}

void TPwdMgrApp::SaveSharedDatabase(TPwdBase* db) {
    if (db == nullptr) db = GetCurrentDatabase();
    if (db != nullptr && db->Modified() && db->Shared()) SaveDatabase(db, true);
}

bool TPwdMgrApp::SaveQuery(TPwdBase&) { return true; }
bool TPwdMgrApp::CloseDatabase(TPwdBase&) { return true; }
bool TPwdMgrApp::CloseDatabaseIfAssigned(TPwdBase*) { return true; }
void TPwdMgrApp::DoCloseDatabase(TPwdBase&) {}
void TPwdMgrApp::WaitForSync(TPwdBase&) {}

bool TPwdMgrApp::DeleteDatabase(TPwdBase*) {
    return false;
}

bool TPwdMgrApp::CloseAll() {
    bool all = true;
    bool closed = false;
    for (int i = 0; i < DatabaseList().Count(); ++i) {
        TPwdBase& db = *DatabaseList().Items(i);
        if (!db.IsOpen()) continue;
        if (db.Modified()) {
            all = false;
            continue;
        }
        db.Close();
        closed = true;
    }
    if (closed) DataView().Refresh(true);
    return all;
}

}  // namespace qv
