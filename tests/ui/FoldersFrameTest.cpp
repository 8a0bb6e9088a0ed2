// The folder tree: databases on the first level, folders filled in when a node expands (a
// closed database is opened then), expanders only where there are folders, the remembered
// expanded nodes across a rebuild, and the selection of a data-view path.

#include <gtest/gtest.h>

#include <QTimer>
#include <QTreeWidget>

#include <optional>
#include <string>
#include <vector>

#include "base/Guid.h"
#include "tests/ui/FrameFixture.h"
#include "ui/mainwindow/FoldersFrame.h"
#include "ui/widgets/ImageList.h"

namespace qv {
namespace {

using test::AddFolder;

TEST(FindPathHeadTest, TheLongestListedNameFollowedByABackslashOrTheEndWins) {
    const std::vector<std::string> names = {"Team", "Team\\Shared", "Home", "Home", ""};
    struct Case {
        const char* path;
        int index;
        std::size_t length;
    };
    const Case cases[] = {
        {"Team", 0, 4},
        {"Team\\{0}", 0, 4},
        {"Team\\Shared", 1, 11},
        {"Team\\Shared\\{1}", 1, 11},
        {"Team\\Sharedx", 0, 4},
        {"Teams", -1, 0},
        {"Home\\{2}", 2, 4},   // the first of two equal names
        {"\\{3}", 4, 0},       // an empty name before the first backslash
        {"home", -1, 0},       // case matters
    };
    for (const Case& c : cases) {
        const TPathHead head = FindPathHead(c.path, names);
        EXPECT_EQ(head.NameIndex, c.index) << c.path;
        if (c.index >= 0) {
            EXPECT_EQ(head.NameLength, c.length) << c.path;
        }
    }
}

class FoldersFrameTest : public test::FrameFixture {
protected:
    /// "Home": folders "Work" (with "Projects" and "Clients", and a record) and "Web" (records
    /// only); "Archive" (no folders).
    void MakeDatabases() {
        home_ = &Make("vqbase1.dat", "Home", [](TPwdBase& db) {
            TPwdFolder* work = AddFolder(db, "Work");
            AddFolder(*work, "Projects");
            AddFolder(*work, "Clients");
            test::AddRecord(*work, {{"Title", "Payroll"}});
            TPwdFolder* web = AddFolder(db, "Web");
            test::AddRecord(*web, {{"Title", "Mail"}});
            AddFolder(db, "Banks");
        });
        archive = &Make("vqbase2.dat", "Archive");
    }

    QTreeWidgetItem* Top(int index) { return frame.tvFolders->topLevelItem(index); }
    QTreeWidgetItem* NodeOf(const std::string& name) {
        const auto found = frame.tvFolders->findItems(QString::fromStdString(name), Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    }
    static std::vector<std::string> Texts(QTreeWidgetItem* node) {
        std::vector<std::string> texts;
        for (int i = 0; i < node->childCount(); ++i) texts.push_back(node->child(i)->text(0).toStdString());
        return texts;
    }
    std::string Path(std::initializer_list<const TPwdItem*> chain) {
        std::string path;
        for (const TPwdItem* item : chain) {
            if (path.empty())
                path = static_cast<const TPwdBase*>(item)->GetName();
            else
                path += "\\" + GuidToString(item->Guid());
        }
        return path;
    }

    TPwdBase* home_ = nullptr;
    TPwdBase* archive = nullptr;
    TfrmFolders frame;
};

TEST_F(FoldersFrameTest, ExpandingAClosedDatabaseOpensItACancelledPasswordLeavesItCollapsedAndClosed) {
    MakeDatabases();
    frame.LoadDatabases();
    // The list's order: "Archive" then "Home" as the files were found.
    ASSERT_EQ(frame.tvFolders->topLevelItemCount(), 2);
    QTreeWidgetItem* node = frame.FindDatabaseNode(home_);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(0), "Home");
    EXPECT_EQ(node->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_EQ(node->icon(0).pixmap(16).toImage(), dm.Images16->Pixmap(2).toImage());

    ui->Passwords = {std::nullopt};
    node->setExpanded(true);
    EXPECT_EQ(ui->PasswordRequests, 1);
    EXPECT_FALSE(node->isExpanded());
    EXPECT_FALSE(home_->IsOpen());
    EXPECT_EQ(node->childCount(), 0);
    EXPECT_TRUE(frame.ExpandedPaths.empty());
    EXPECT_EQ(frame.tvFolders->currentItem(), node);

    ui->Passwords = {std::string(test::kDbPassword)};
    node->setExpanded(true);
    EXPECT_TRUE(home_->IsOpen());
    EXPECT_TRUE(node->isExpanded());
    EXPECT_EQ(Texts(node), (std::vector<std::string>{"Banks", "Web", "Work"}));
    EXPECT_EQ(node->icon(0).pixmap(16).toImage(), dm.Images16->Pixmap(DbOpenImageIndex).toImage());
    EXPECT_EQ(frame.ExpandedPaths, (std::set<std::string>{TfrmFolders::GetNodePath(*home_)}));
    EXPECT_EQ(TfrmFolders::GetNodePath(*home_), GuidToString(home_->Guid()) + "\\" + GuidToString(home_->Guid()));
}

TEST_F(FoldersFrameTest, OnlyFoldersWithFoldersShowAnExpander) {
    MakeDatabases();
    Open(*home_);
    Open(*archive);
    frame.LoadDatabases();
    QTreeWidgetItem* homeNode = frame.FindDatabaseNode(home_);
    homeNode->setExpanded(true);
    EXPECT_EQ(NodeOf("Web")->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    EXPECT_EQ(NodeOf("Banks")->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    EXPECT_EQ(NodeOf("Work")->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    NodeOf("Work")->setExpanded(true);
    EXPECT_EQ(Texts(NodeOf("Work")), (std::vector<std::string>{"Clients", "Projects"}));
    // A database without folders loses its expander once it has been looked into.
    QTreeWidgetItem* archiveNode = frame.FindDatabaseNode(archive);
    archiveNode->setExpanded(true);
    EXPECT_EQ(archiveNode->childCount(), 0);
    EXPECT_EQ(archiveNode->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

TEST_F(FoldersFrameTest, ARebuildReExpandsTheRememberedNodesOfOpenDatabasesOnly) {
    MakeDatabases();
    Open(*home_);
    Open(*archive);
    frame.LoadDatabases();
    frame.FindDatabaseNode(home_)->setExpanded(true);
    NodeOf("Work")->setExpanded(true);
    frame.FindDatabaseNode(archive)->setExpanded(true);
    const std::set<std::string> expanded = {TfrmFolders::GetNodePath(*home_),
                                            TfrmFolders::GetNodePath(*Child(*home_, "Work")),
                                            TfrmFolders::GetNodePath(*archive)};
    EXPECT_EQ(frame.ExpandedPaths, expanded);

    // Home is read again from its file (every folder object new, the GUIDs the same) and Archive
    // is closed; the rebuild opens nothing.
    home_->Reload();
    ASSERT_TRUE(app->CloseDatabase(*archive));
    frame.LoadDatabases();
    EXPECT_EQ(ui->PasswordRequests, 2);
    EXPECT_TRUE(frame.FindDatabaseNode(home_)->isExpanded());
    ASSERT_NE(NodeOf("Work"), nullptr);
    EXPECT_TRUE(NodeOf("Work")->isExpanded());
    EXPECT_EQ(FoldersFrameTest::Texts(NodeOf("Work")), (std::vector<std::string>{"Clients", "Projects"}));
    EXPECT_EQ(frame.NodeItem(NodeOf("Work")), Child(*home_, "Work"));
    EXPECT_FALSE(frame.FindDatabaseNode(archive)->isExpanded());
    EXPECT_FALSE(archive->IsOpen());
    EXPECT_EQ(frame.ExpandedPaths, (std::set<std::string>{TfrmFolders::GetNodePath(*home_),
                                                          TfrmFolders::GetNodePath(*Child(*home_, "Work"))}));

    // A collapse outside a rebuild forgets the node.
    NodeOf("Work")->setExpanded(false);
    EXPECT_EQ(frame.ExpandedPaths, (std::set<std::string>{TfrmFolders::GetNodePath(*home_)}));
}

TEST_F(FoldersFrameTest, AClosedDatabaseTakesItsFolderNodesWithIt) {
    MakeDatabases();
    Open(*home_);
    frame.LoadDatabases();
    frame.FindDatabaseNode(home_)->setExpanded(true);
    frame.tvFolders->setCurrentItem(NodeOf("Web"));
    ASSERT_TRUE(app->CloseDatabase(*home_));
    // The folder objects are gone: no node may hand one out.
    EXPECT_EQ(frame.SelectedItem(), home_);
    QTreeWidgetItem* node = frame.FindDatabaseNode(home_);
    EXPECT_EQ(node->childCount(), 0);
    EXPECT_FALSE(node->isExpanded());
    EXPECT_EQ(node->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);

    // Expanded again, it asks for the password and shows the folders read anew.
    ui->Passwords = {std::string(test::kDbPassword)};
    node->setExpanded(true);
    EXPECT_EQ(Texts(node), (std::vector<std::string>{"Banks", "Web", "Work"}));
    EXPECT_EQ(frame.NodeItem(NodeOf("Web")), Child(*home_, "Web"));
}

TEST_F(FoldersFrameTest, SelectPathWalksDownAndStopsAtTheDeepestFolderFound) {
    MakeDatabases();
    frame.LoadDatabases();
    // The first folder level below a closed database needs it open: the walk opens it.
    ui->Passwords = {std::string(test::kDbPassword)};
    {
        TPwdBase probe;
        probe.SetFileName(home_->FileName());
        probe.OpenWithPassword(test::kDbPassword);
        TPwdFolder* work = Child(probe, "Work");
        const std::string path = "Home\\" + GuidToString(work->Guid()) + "\\" + GuidToString(Child(*work, "Projects")->Guid());
        EXPECT_TRUE(frame.SelectPath(path));
    }
    EXPECT_TRUE(home_->IsOpen());
    TPwdFolder* work = Child(*home_, "Work");
    TPwdFolder* projects = Child(*work, "Projects");
    EXPECT_EQ(frame.SelectedItem(), projects);
    EXPECT_TRUE(NodeOf("Work")->isExpanded());
    EXPECT_TRUE(frame.FoldersTimer->isActive());  // a change of the selection restarts it
    frame.FoldersTimer->stop();

    // A folder deleted meanwhile: the deepest folder still there is selected.
    EXPECT_FALSE(frame.SelectPath(Path({home_, work}) + "\\" + GuidToString(NewGuid())));
    EXPECT_EQ(frame.SelectedItem(), work);
    EXPECT_FALSE(frame.SelectPath(Path({home_, work, projects}) + "\\" + GuidToString(NewGuid()) + "\\" +
                                  GuidToString(NewGuid())));
    EXPECT_EQ(frame.SelectedItem(), projects);
    // A part that is no GUID at all ends the walk the same way.
    EXPECT_FALSE(frame.SelectPath(Path({home_, work}) + "\\Projects"));
    EXPECT_EQ(frame.SelectedItem(), work);
    EXPECT_TRUE(frame.SelectPath("Home"));
    EXPECT_EQ(frame.SelectedItem(), home_);

    // An unknown database leaves the selection; an empty path selects nothing.
    EXPECT_FALSE(frame.SelectPath("Elsewhere\\" + GuidToString(work->Guid())));
    EXPECT_EQ(frame.SelectedItem(), home_);
    EXPECT_FALSE(frame.SelectPath(""));
    EXPECT_EQ(frame.SelectedItem(), nullptr);
}

TEST_F(FoldersFrameTest, ADatabaseNameWithABackslashIsFoundByTheWholeName) {
    TPwdBase& team = Make("vqbase1.dat", "Team", [](TPwdBase& db) { AddFolder(db, "Plain"); });
    TPwdBase& shared = Make("vqbase2.dat", "Team\\Shared", [](TPwdBase& db) { AddFolder(db, "Deep"); });
    Open(team);
    Open(shared);
    frame.LoadDatabases();
    TPwdFolder* deep = Child(shared, "Deep");
    EXPECT_TRUE(frame.SelectPath(Path({&shared, deep})));
    EXPECT_EQ(frame.SelectedItem(), deep);
    EXPECT_TRUE(frame.SelectPath("Team\\Shared"));
    EXPECT_EQ(frame.SelectedItem(), &shared);
    EXPECT_TRUE(frame.SelectPath(Path({&team, Child(team, "Plain")})));
    EXPECT_EQ(frame.SelectedItem(), Child(team, "Plain"));
    // "Team" alone, followed by a GUID that only the other database has: not found below "Team".
    EXPECT_FALSE(frame.SelectPath("Team\\" + GuidToString(deep->Guid())));
    EXPECT_EQ(frame.SelectedItem(), &team);
}

}  // namespace
}  // namespace qv
