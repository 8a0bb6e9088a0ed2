// The main window after every change to the set of databases or folders: deleting folders and
// databases, closing, merging a cloud copy that adds or removes folders, reading a database
// again after another program saved it, restoring over a database, moving a database's file.
// After each, and again after F5, the tree shows exactly the databases and folders there are,
// the current folder is a live one with its node selected, the record list shows its records,
// the commands can be computed, and another database keeps its unsaved change. The run is under
// AddressSanitizer: a window that kept a pointer to something freed fails here.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/DialogScript.h"
#include "tests/support/FakeSync.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"
#include "ui/dialogs/DbPropsForm.h"
#include "ui/mainwindow/FoldersFrame.h"
#include "ui/platform/IniSettings.h"
#include "ui/mainwindow/MainForm.h"
#include "ui/widgets/Progress.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/widgets/VirtualList.h"
#include "ui/platform/data.h"

namespace qv::test {
namespace {

constexpr int kYes = 1;

TPwdFolder* ChildFolder(TPwdFolder& parent, const std::string& name) {
    for (TPwdItem* item : parent.GetItems())
        if (item->IsFolder() && static_cast<TPwdFolder*>(item)->GetName() == name) return static_cast<TPwdFolder*>(item);
    return nullptr;
}

/// The folder at a path of names below db ("Work/Projects"), or nil.
TPwdFolder* FolderAt(TPwdFolder& db, const std::string& path) {
    TPwdFolder* folder = &db;
    std::string rest = path;
    while (folder != nullptr && !rest.empty()) {
        const std::size_t slash = rest.find('/');
        folder = ChildFolder(*folder, rest.substr(0, slash));
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    }
    return folder;
}

// The cases of the table below reach the fixture's helpers.
class TreeFollowsChangesTest : public ::testing::Test {
public:
    TreeFollowsChangesTest() {
        RegisterStandardCiphers();
        dm.FillImages16();
        Start();
    }
    /// A controller and its window on the home folder as it is.
    void Start() {
        TAppSeams seams;
        seams.MakeSync = TFakeSync::Maker(&sync);
        app = CreateController<TPwdMgrApp>(std::move(seams));
        settings = std::make_unique<TIniSettings>(app->GetSettings());
        // The window loads the database folders from the settings: ours come after it.
        form = std::make_unique<TMainForm>(*settings);
        dir = UseDatabaseFolder(*app, home.path);
        ui = std::make_unique<TScriptedUi>(*app);
        app->Refresh(rfScan | rfView);
    }
    ~TreeFollowsChangesTest() override {
        HideProgress();
        form.reset();
        if (app) app->MainView().SetCurrentFolder(nullptr);
    }

    TDataView& View() { return app->MainView(); }
    TPwdBaseList& List() { return app->DatabaseList(); }
    std::string File(const std::string& name) const { return dir + "/" + name; }

    TPwdBase* Listed(const std::string& name) {
        for (int i = 0; i < List().Count(); ++i)
            if (List().Items(i)->GetName() == name) return List().Items(i);
        return nullptr;
    }

    /// Alpha (open; Work with Projects/Deep and Clients, Empty, Web; records in Work and
    /// Projects), Beta (open, an unsaved record), Gamma (closed), Delta (open). Alpha's nodes
    /// are expanded down to Projects, which is current.
    void MakeDatabases(bool sharedAlpha) {
        WriteDatabase(File("vqbase1.dat"), "Alpha", [&](TPwdBase& db) {
            db.SetShared(sharedAlpha);
            TPwdFolder* work = AddFolder(db, "Work");
            TPwdFolder* projects = AddFolder(*work, "Projects");
            AddFolder(*projects, "Deep");
            AddFolder(*work, "Clients");
            AddFolder(db, "Empty");
            AddFolder(db, "Web");
            AddRecord(*work, {{"Title", "Payroll"}});
            AddRecord(*projects, {{"Title", "Plan"}});
        });
        WriteDatabase(File("vqbase2.dat"), "Beta", [](TPwdBase& db) { AddFolder(db, "Notes"); });
        WriteDatabase(File("vqbase3.dat"), "Gamma");
        WriteDatabase(File("vqbase4.dat"), "Delta", [](TPwdBase& db) { AddFolder(db, "Cards"); });
        app->Refresh(rfScan | rfView);
        for (const char* name : {"Beta", "Delta", "Alpha"}) {
            ui->Passwords.push_back(std::string(kDbPassword));
            ASSERT_TRUE(app->OpenDatabase(*Listed(name)));
        }
        AddRecord(*Listed("Beta"), {{"Title", "Unsaved"}});
        ASSERT_TRUE(Listed("Beta")->Modified());
        Expand("Alpha");
        Expand("Alpha", "Work");
        Expand("Alpha", "Work/Projects");
        Select("Alpha", "Work/Projects");
    }

    /// The node of a folder path below a database's node, or the database's node.
    QTreeWidgetItem* Node(const std::string& db, const std::string& path = std::string()) {
        QTreeWidgetItem* node = form->FF->FindDatabaseNode(Listed(db));
        std::string rest = path;
        while (node != nullptr && !rest.empty()) {
            const std::size_t slash = rest.find('/');
            const QString name = QString::fromStdString(rest.substr(0, slash));
            rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
            QTreeWidgetItem* child = nullptr;
            for (int i = 0; i < node->childCount() && child == nullptr; ++i)
                if (node->child(i)->text(0) == name) child = node->child(i);
            node = child;
        }
        return node;
    }
    void Expand(const std::string& db, const std::string& path = std::string()) {
        QTreeWidgetItem* node = Node(db, path);
        ASSERT_NE(node, nullptr) << db << "/" << path;
        node->setExpanded(true);
    }
    /// Clicks a node and lets the tree's timer make it current.
    void Select(const std::string& db, const std::string& path = std::string()) {
        QTreeWidgetItem* node = Node(db, path);
        ASSERT_NE(node, nullptr) << db << "/" << path;
        form->FF->tvFolders->setCurrentItem(node);
        form->FoldersTimerTimer();
    }
    /// Del on the tree, as the tree's key handler runs it.
    void DeleteOnTree() {
        form->FF->tvFolders->setFocus();
        form->RunCommand([this] { form->acDeleteExecute(); });
    }

    /// Every node against the model: a node per listed database in list order, below every
    /// filled node one per visible sub-folder, each with its name; none that finds nothing.
    void ExpectTreeMatchesModel() {
        QTreeWidget& tree = *form->FF->tvFolders;
        ASSERT_EQ(tree.topLevelItemCount(), List().Count());
        for (int i = 0; i < List().Count(); ++i) {
            QTreeWidgetItem* node = tree.topLevelItem(i);
            EXPECT_EQ(TfrmFolders::NodeItem(node), List().Items(i)) << i;
            ExpectChildrenMatch(node);
        }
    }
    void ExpectChildrenMatch(QTreeWidgetItem* node) {
        TPwdItem* item = TfrmFolders::NodeItem(node);
        ASSERT_NE(item, nullptr) << node->text(0).toStdString() << " shows nothing";
        auto& folder = static_cast<TPwdFolder&>(*item);
        std::multiset<std::string> nodes;
        for (int i = 0; i < node->childCount(); ++i) {
            nodes.insert(node->child(i)->text(0).toStdString());
            ExpectChildrenMatch(node->child(i));
        }
        if (!static_cast<TFolderNode*>(node)->Filled) {
            EXPECT_TRUE(nodes.empty()) << node->text(0).toStdString();
            return;
        }
        std::multiset<std::string> folders;
        for (TPwdItem* child : folder.GetItems())
            if (child->IsFolder()) folders.insert(static_cast<TPwdFolder*>(child)->GetName());
        EXPECT_EQ(nodes, folders) << "below " << node->text(0).toStdString();
        for (int i = 1; i < node->childCount(); ++i)
            EXPECT_LE(QString::localeAwareCompare(node->child(i - 1)->text(0), node->child(i)->text(0)), 0);
    }

    /// What the window shows of the current folder, and the commands.
    void ExpectWindowFollows(const std::string& current) {
        ExpectTreeMatchesModel();
        TPwdFolder* folder = app->GetCurrentFolder();
        if (current.empty()) {
            EXPECT_EQ(folder, nullptr);
        } else {
            const std::size_t slash = current.find('/');
            TPwdBase* db = Listed(current.substr(0, slash));
            ASSERT_NE(db, nullptr) << current;
            const std::string path = slash == std::string::npos ? std::string() : current.substr(slash + 1);
            EXPECT_EQ(folder, FolderAt(*db, path))
                << current << " expected, current: " << (folder != nullptr ? app->GetItemName(*folder) : "none");
            EXPECT_EQ(TfrmFolders::NodeItem(form->FF->tvFolders->currentItem()), folder) << current;
        }
        // The record list shows the view's items, each one read.
        if (folder != nullptr && folder->GetBase()->CanSynchronize()) {
            EXPECT_EQ(form->RF->Model().rowCount(), View().Count());
        }
        for (int row = 0; row < form->RF->Model().rowCount(); ++row) {
            (void)form->RF->lvRecordsGetText(row, 0);
            (void)form->RF->lvRecordsGetImageIndex(row, 0);
        }
        form->UpdateActionStates();
        form->BuildCopyFieldMenu();
        // Beta keeps its unsaved record until the user saves.
        if (TPwdBase* beta = Listed("Beta")) {
            EXPECT_TRUE(beta->Modified());
            EXPECT_EQ(std::count_if(beta->GetItems().begin(), beta->GetItems().end(),
                                    [](TPwdItem* item) { return !item->IsFolder(); }),
                      1);
        }
    }

    /// other: a copy of Alpha's file, changed as another installation changed it; then merged
    /// into the open Alpha as the sync manager does.
    void MergeChangedCopy(const std::function<void(TPwdBase&)>& change) {
        const std::string copy = home.path + "/remote.dat";
        std::filesystem::copy_file(File("vqbase1.dat"), copy);
        TPwdBase other;
        other.SetFileName(copy);
        other.OpenWithPassword(kDbPassword);
        change(other);
        TPwdBase& alpha = *Listed("Alpha");
        bool allow = true;
        app->BeforeMerge(alpha, allow);
        ASSERT_TRUE(allow);
        std::string report;
        alpha.Synchronize(report, other, true);
        app->AfterMerge(alpha);
    }

    TempHome home;
    TFakeSync* sync = nullptr;
    std::unique_ptr<TPwdMgrApp> app;
    std::string dir;
    TDM dm;
    std::unique_ptr<TIniSettings> settings;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<TScriptedUi> ui;
};

struct TChangeCase {
    const char* name;
    bool sharedAlpha;
    std::function<void(TreeFollowsChangesTest&)> change;
    /// The current folder afterwards: "Database/folder/path", "" for none.
    const char* current;
    /// The current folder after F5, when it differs.
    const char* currentAfterRefresh = nullptr;
};

TEST_F(TreeFollowsChangesTest, EveryChangeToDatabasesOrFoldersIsFollowedAndSurvivesF5) {
    using T = TreeFollowsChangesTest;
    const std::vector<TChangeCase> cases = {
        {"delete a folder with sub-folders", false,
         [](T& t) {
             t.Select("Alpha", "Work");
             t.ui->Answers = {kYes};
             t.DeleteOnTree();
         },
         // The next folder beside it by name.
         "Alpha/Web"},
        {"delete the current folder's parent from the tree's pop-up", false,
         [](T& t) {
             t.ui->Answers = {kYes};
             ASSERT_TRUE(t.app->DeleteFolder(FolderAt(*t.Listed("Alpha"), "Work")));
         },
         "Alpha/Web"},
        {"delete an empty folder that is the last of its parent", false,
         [](T& t) {
             t.Select("Alpha", "Work/Projects/Deep");
             t.ui->Answers = {kYes};
             t.DeleteOnTree();
         },
         // No folder beside it: its parent.
         "Alpha/Work/Projects"},
        {"delete the first database", false,
         [](T& t) {
             t.Select("Alpha");
             t.ui->Answers = {kYes, kYes};
             t.DeleteOnTree();
         },
         "Beta"},
        {"delete a middle database that is closed", false,
         [](T& t) {
             t.Select("Gamma");
             t.ui->Answers = {kYes, kYes};
             t.DeleteOnTree();
         },
         "Delta"},
        {"delete the last database", false,
         [](T& t) {
             t.Expand("Delta");
             t.Select("Delta", "Cards");
             t.Select("Delta");
             t.ui->Answers = {kYes, kYes};
             t.DeleteOnTree();
         },
         "Gamma"},
        {"close the database of the current folder", false,
         [](T& t) { t.form->RunCommand([&t] { t.form->acCloseExecute(); }); },
         // The closed database's node stands for its folders.
         "Alpha"},
        {"a merge adds folders", false,
         [](T& t) {
             t.MergeChangedCopy([](TPwdBase& other) {
                 AddFolder(other, "Merged");
                 AddFolder(*FolderAt(other, "Work/Projects"), "New");
             });
         },
         "Alpha/Work/Projects"},
        {"a merge removes the current folder and its sibling", false,
         [](T& t) {
             t.MergeChangedCopy([](TPwdBase& other) {
                 FolderAt(other, "Work/Projects")->Free();
                 FolderAt(other, "Work/Clients")->Free();
             });
         },
         "Alpha/Work"},
        {"another program's save is read again", true,
         [](T& t) {
             TPwdBase other;
             other.SetFileName(t.File("vqbase1.dat"));
             other.OpenWithPassword(kDbPassword);
             FolderAt(other, "Work/Projects")->Free();
             AddFolder(*FolderAt(other, "Work"), "Fresh");
             other.SaveToFile(std::string(), true);
             other.Close();
             // What every command on a shared database does first.
             t.app->Refresh(rfScan | rfDeep | rfView);
         },
         "Alpha/Work"},
        {"restore over the database", false,
         [](T& t) {
             const std::string backup = t.home.path + "/Alpha.vqb";
             std::filesystem::copy_file(t.File("vqbase1.dat"), backup);
             TPwdBase& alpha = *t.Listed("Alpha");
             AddFolder(alpha, "Later");
             t.app->SaveDatabase(&alpha, false);
             // Overwrite, then the report.
             t.ui->Answers = {1, 1};
             ASSERT_TRUE(t.app->RestoreDatabase(backup));
         },
         "Alpha"},
        {"the database's file moves in its properties", false,
         [](T& t) {
             const std::string other = t.home.path + "/moved";
             std::filesystem::create_directories(other);
             t.List().Locations().Add(other);
             t.ui->Answers = {kYes};
             {
                 test::TDialogScript dialogs;
                 dialogs.Then<TDbPropsForm>([](TDbPropsForm& props) {
                     props.cbLocation->setCurrentIndex(props.cbLocation->count() - 1);
                     props.OKButton->click();
                 });
                 t.form->RunCommand([&t] { t.View().EditDatabase(t.Listed("Alpha"), false); });
             }
             ASSERT_EQ(t.Listed("Alpha")->FileName(), other + "/vqbase1.dat");
         },
         // Closed and opened again where its file is now: the view stands on its root.
         "Alpha"},
    };
    for (const TChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TreeFollowsChangesTest& t = *this;
        // Each case starts afresh: its own databases, a new window.
        ui.reset();
        form.reset();
        settings.reset();
        app->MainView().SetCurrentFolder(nullptr);
        app.reset();
        std::filesystem::remove_all(home.path);
        std::filesystem::create_directories(home.path);
        Start();
        MakeDatabases(c.sharedAlpha);
        if (HasFatalFailure()) return;

        c.change(t);
        QApplication::processEvents();
        ExpectWindowFollows(c.current);

        form->RunCommand([this] { form->acRefreshExecute(); });
        QApplication::processEvents();
        ExpectWindowFollows(c.currentAfterRefresh != nullptr ? c.currentAfterRefresh : c.current);
    }
}

}  // namespace
}  // namespace qv::test
