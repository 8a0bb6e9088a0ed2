#pragma once

// A controller for tests as the controller tests build it: a private home, the test's data view
// and sync manager, a scripted user interface, the data folder made, and one database folder
// ("dbs" in the home) that database files are written to and listed from.

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/PwdMgrApp.h"
#include "base/Dispatcher.h"
#include "database/PwdBase.h"
#include "tests/support/FakeDataView.h"
#include "tests/support/FakeSync.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv::test {

/// The password of the databases these tests write.
inline constexpr char kDbPassword[] = "correct horse";
/// One cipher keeps their saves fast.
inline const std::string kDbOneCipher("\x09", 1);

/// A database file as our own database layer writes it; setup runs before the password is set.
inline void WriteDatabase(const std::string& fileName, const std::string& name,
                          const std::function<void(TPwdBase&)>& setup = nullptr) {
    TPwdBase db;
    db.SetCipherList(kDbOneCipher);
    db.SetName(name);
    if (setup) setup(db);
    db.SetPassword(kDbPassword);
    db.SaveToFile(fileName, true);
}

/// Makes app's data folder and home + "/dbs", and that folder app's only database folder;
/// returns it.
inline std::string UseDatabaseFolder(TPwdMgrApp& app, const std::string& home) {
    std::filesystem::create_directories(app.GetDataDir());
    std::string dir = home + "/dbs";
    std::filesystem::create_directories(dir);
    app.DatabaseList().Locations().Clear();
    app.DatabaseList().Locations().Add(dir);
    return dir;
}

/// Makes dir app's only database folder, lists its files and opens the first one with password,
/// as saved (not modified).
inline TPwdBase& ListAndOpenFirst(TPwdMgrApp& app, const std::string& dir, std::string_view password = kDbPassword) {
    app.DatabaseList().Locations().Clear();
    app.DatabaseList().Locations().Add(dir);
    app.Refresh(rfScan);
    TPwdBase& db = *app.DatabaseList().Items(0);
    db.OpenWithPassword(password);
    db.SetModified(false);
    return db;
}

/// T is TPwdMgrApp or a test's subclass (which befriends CreateController).
template <class T = TPwdMgrApp>
class TControllerHarness {
public:
    explicit TControllerHarness(std::shared_ptr<TDispatcher> dispatcher = nullptr) {
        RegisterStandardCiphers();
        TAppSeams seams;
        seams.Dispatcher = std::move(dispatcher);
        seams.MakeDataView = FakeDataView::Maker(&view);
        seams.MakeSync = TFakeSync::Maker(&sync);
        app = CreateController<T>(std::move(seams));
        ui = std::make_unique<TScriptedUi>(*app);
        dir = UseDatabaseFolder(*app, home.path);
    }

    std::string File(const std::string& name) const { return dir + "/" + name; }
    /// Writes a database file into the folder and lists it: the listed database, closed.
    TPwdBase& Make(const std::string& fileName, const std::string& name,
                   const std::function<void(TPwdBase&)>& setup = nullptr) {
        WriteDatabase(File(fileName), name, setup);
        app->Refresh(rfScan);
        return ListedFile(File(fileName));
    }
    /// The listed database of that file; raises when there is none.
    TPwdBase& ListedFile(const std::string& fileName) {
        for (int i = 0; i < app->DatabaseList().Count(); ++i)
            if (app->DatabaseList().Items(i)->FileName() == fileName) return *app->DatabaseList().Items(i);
        throw std::runtime_error("not listed: " + fileName);
    }

    TempHome home;
    FakeDataView* view = nullptr;
    TFakeSync* sync = nullptr;
    std::unique_ptr<T> app;
    std::unique_ptr<TScriptedUi> ui;
    std::string dir;
};

}  // namespace qv::test
