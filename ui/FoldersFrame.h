#pragma once

// The tree of the main window: the known databases and, below each open one, its folders, built
// when a node is first expanded. Expanding a closed database opens it. A click or a change of
// the selection only restarts FoldersTimer; the main window acts when it fires. The frame
// remembers which nodes were expanded, so that a rebuilt tree opens them again.

#include <QTreeWidget>
#include <QWidget>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QTimer;

namespace qv {

class TPwdBase;
class TPwdItem;

/// Where a data-view path's database name ends: the length of the longest of names that path
/// starts with, followed by "\" or by the end of path; the first such name wins a tie. -1 when
/// none matches. A name may itself hold a "\", so the path is not cut at its first one.
struct TPathHead {
    int NameIndex = -1;
    std::size_t NameLength = 0;
};
TPathHead FindPathHead(std::string_view path, const std::vector<std::string>& names);

/// A node of the tree: the item it shows (a database's root or a folder).
class TFolderNode final : public QTreeWidgetItem {
public:
    explicit TFolderNode(TPwdItem* item) : QTreeWidgetItem(UserType), Item(item) {}
    TPwdItem* Item;
};

class TfrmFolders final : public QWidget {
    Q_OBJECT
public:
    explicit TfrmFolders(QWidget* parent = nullptr);
    ~TfrmFolders() override;

    QTreeWidget* tvFolders = nullptr;
    /// Single shot, 200 ms (the main window sets its own interval and handler).
    QTimer* FoldersTimer = nullptr;
    /// The paths of the expanded nodes.
    std::set<std::string> ExpandedPaths;
    /// True while the tree is rebuilt or the frame goes away: collapses then change nothing.
    bool Updating = false;

    /// The braced GUID of item's database, "\", the braced GUID of item (a database's node names
    /// its GUID twice).
    static std::string GetNodePath(const TPwdItem& item);
    /// Rebuilds the first level from the controller's database list.
    void LoadDatabases();
    /// Gives every database node the image of its state (open and usable, or not): opening or
    /// closing a database does not rebuild the first level.
    void UpdateDatabaseImages();
    /// Selects the node of a data-view path (the database's display name, then "\" and a folder
    /// GUID per level), expanding on the way; true when the whole path was found. Otherwise the
    /// deepest node found is selected.
    bool SelectPath(const std::string& path);
    /// 0 creates a folder below the current one, 1 edits the current folder.
    void EditFolder(int mode);
    /// Rebuilds ExpandedPaths from the tree.
    void SaveExpandedState();
    bool IsPathExpanded(const TPwdItem& item) const;
    /// The item of the selected node, or nil; the nodes of folders that a closed database has
    /// freed are dropped first, so no freed folder is handed out.
    TPwdItem* SelectedItem();
    /// The item of node, or nil.
    static TPwdItem* NodeItem(const QTreeWidgetItem* node);
    /// The first-level node of db, or nil.
    QTreeWidgetItem* FindDatabaseNode(const TPwdBase* db) const;

    // The tree's handlers.
    /// Fills a node that has no children yet; a closed database is opened first, and when that
    /// fails allow becomes false.
    void tvFoldersExpanding(QTreeWidgetItem* node, bool& allow);
    void tvFoldersClick();
    void tvFoldersChange();
    void tvFoldersCollapsed(QTreeWidgetItem* node);
    void tvFoldersExpanded(QTreeWidgetItem* node);

private:
    /// The tree reports an expansion once it has happened: the node is filled then, and
    /// collapsed again when that failed.
    void ItemExpanded(QTreeWidgetItem* node);
    void ItemCollapsed(QTreeWidgetItem* node);
    /// Adds the child nodes of folder node's folders, sorted, and expands the remembered ones.
    void FillNode(QTreeWidgetItem* node);
    /// A closed database has freed its folders: the nodes that showed them go, and the database's
    /// node is collapsed unless it is the one being expanded.
    void DropClosedFolders(QTreeWidgetItem* expanding = nullptr);
    void Select(QTreeWidgetItem* node);
    void SaveExpanded(QTreeWidgetItem* node);

    /// Counts the rebuilds: a node held across a call that may rebuild the tree is stale once
    /// this changed.
    std::uint64_t m_generation = 0;
    /// Set while a refused expansion is taken back: the path list stays as it was.
    bool m_refusing = false;
};

}  // namespace qv
