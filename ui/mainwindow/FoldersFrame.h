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

#include "base/Guid.h"

class QTimer;

namespace qv {

class TPwdBase;
class TPwdFolder;
class TPwdItem;

/// Where a data-view path's database name ends: the length of the longest of names that path
/// starts with, followed by "\" or by the end of path; the first such name wins a tie. -1 when
/// none matches. A name may itself hold a "\", so the path is not cut at its first one.
struct TPathHead {
    int NameIndex = -1;
    std::size_t NameLength = 0;
};
TPathHead FindPathHead(std::string_view path, const std::vector<std::string>& names);

/// A node of the tree: which database (by its instance id) and which item of it (by GUID) it
/// shows. It holds no pointer: the item is looked up when needed, so a node that outlived its
/// folder or database finds nothing instead of freed memory.
class TFolderNode final : public QTreeWidgetItem {
public:
    TFolderNode(const TPwdBase& db, const TPwdItem& item);
    std::uint64_t DbInstance;
    TGuid DbGuid;
    TGuid ItemGuid;
    /// The children were built from the folder's items (they are kept up to date from then on).
    bool Filled = false;
    /// The index in the icon list that the node shows (-2: none given yet).
    int ImageIndex = -2;
    /// Siblings sort by their text, as the platform's locale orders it.
    bool operator<(const QTreeWidgetItem& other) const override;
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
    /// Brings the tree in line with the database list and the folders: nodes of databases and
    /// folders that are gone are removed, new ones added below every filled node, names, images
    /// and order brought up to date, and a closed database's folders dropped. Expanded nodes
    /// stay expanded.
    void UpdateNodes();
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
    /// The item node shows, looked up in the controller's database list; nil when it is gone.
    static TPwdItem* NodeItem(const QTreeWidgetItem* node);
    /// The first-level node of db, or nil.
    QTreeWidgetItem* FindDatabaseNode(const TPwdBase* db) const;
    QTreeWidgetItem* FindDatabaseNode(std::uint64_t instance) const;
    /// The listed database with that instance id, or nil.
    static TPwdBase* FindDatabase(std::uint64_t instance);
    /// The braced database GUID, "", the braced item GUID of node ("" for no node).
    static std::string GetNodePath(const QTreeWidgetItem* node);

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
    /// UpdateNodes below a filled node that shows folder.
    void UpdateChildren(TFolderNode& node, TPwdFolder& folder);
    /// A new node for folder below a node of db.
    TFolderNode* MakeFolderNode(TPwdBase& db, TPwdFolder& folder);
    TFolderNode* MakeDatabaseNode(TPwdBase& db);
    /// Removes node and its subtree; the generation moves on, as the node may be held.
    void DeleteNode(QTreeWidgetItem* node);
    /// A closed database has freed its folders: the nodes that showed them go, and the database's
    /// node is collapsed unless it is the one being expanded.
    void DropClosedFolders(QTreeWidgetItem* expanding = nullptr);
    void Select(QTreeWidgetItem* node);
    void SaveExpanded(QTreeWidgetItem* node);
    /// Widens the column to the widest node shown (the tree's own width stays the least).
    void FitColumn();

    /// Counts the rebuilds: a node held across a call that may rebuild the tree is stale once
    /// this changed.
    std::uint64_t m_generation = 0;
    /// Set while a refused expansion is taken back: the path list stays as it was.
    bool m_refusing = false;
    /// Runs FitColumn once the tree's changes of one event are made.
    QTimer* m_fitTimer = nullptr;
    /// The header's own least column width.
    int m_narrowestColumn = 0;
};

}  // namespace qv
