/*
 * Shows one top-level node per database, and folder nodes filled lazily when a node expands. The
 * tree's signals run through GuardedCall into ItemExpanded and ItemCollapsed, or restart
 * FoldersTimer. An expansion may open a database, and that open may rebuild the tree through
 * LoadDatabases; m_generation counts those rebuilds, so a held node is known to be stale.
 * ExpandedPaths keys nodes by GetNodePath, so a rebuilt tree re-expands them. DropClosedFolders
 * runs before the tree is read, removing nodes whose folders a closed database has freed.
 */
#include "ui/FoldersFrame.h"

#include <QTimer>
#include <QtAlgorithms>
#include <QVBoxLayout>

#include <algorithm>

#include "app/DataView.h"
#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "ui/Application.h"
#include "ui/ImageList.h"
#include "ui/commutilswidgets.h"
#include "ui/data.h"

namespace qv {

namespace {

// The timer's default interval; repeated clicks and selection changes inside it lead to a single
// firing.
constexpr int kFoldersDelayMs = 200;
// Separates the parts of both node paths and data-view paths.
constexpr char kPathDelimiter = '\\';
/// The image of a database that is closed (or not usable).
constexpr int kDbClosedImageIndex = 2;

/// A database's node shows whether it is open and usable; a folder's node its own icon.
int NodeImageIndex(TPwdItem& item) {
    // An item without a parent folder is a database root; its image depends only on
    // CanSynchronize.
    if (item.GetParentFolder() == nullptr)
        return static_cast<TPwdBase&>(item).CanSynchronize() ? DbOpenImageIndex : kDbClosedImageIndex;
    // -1 makes SetNodeImage show an empty icon.
    if (DM == nullptr) return -1;
    // Item icons are stored 1-based, with 0 or less meaning none: an icon of 5 asks for image 4,
    // and an icon of 0 asks for -1.
    const int icon = item.GetIconIndex();
    return DM->GetImageIndex(*item.GetBase(), icon <= 0 ? -1 : icon - 1);
}

void SetNodeImage(QTreeWidgetItem& node, int image) {
    // Any index outside Images16, including -1, clears the icon instead of failing.
    if (DM == nullptr || DM->Images16 == nullptr || image < 0 || image >= DM->Images16->Count())
        node.setIcon(0, QIcon());
    else
        node.setIcon(0, DM->Images16->Icon(image));
}

bool HasSubfolders(TPwdFolder& folder) {
    const TPwdItemsList& items = folder.GetItems();
    // Only folders count, so a folder holding only records gets no expander; null entries are
    // skipped.
    return std::any_of(items.begin(), items.end(), [](const TPwdItem* item) { return item != nullptr && item->IsFolder(); });
}

// Top-level nodes have no parent, so the tree's own top-level list is walked for them. Past the
// last sibling the result is nullptr.
QTreeWidgetItem* NextSibling(QTreeWidget& tree, QTreeWidgetItem* node) {
    QTreeWidgetItem* parent = node->parent();
    if (parent != nullptr) {
        const int index = parent->indexOfChild(node);
        return index + 1 < parent->childCount() ? parent->child(index + 1) : nullptr;
    }
    const int index = tree.indexOfTopLevelItem(node);
    return index + 1 < tree.topLevelItemCount() ? tree.topLevelItem(index + 1) : nullptr;
}

}  // namespace

// Keeps the longest name that is a prefix of path and ends at a delimiter or at the end of path.
// With names {"Work", "Work\Old"} and path "Work\Old\{g}", both match, giving index 1 and length
// 8. "Workshop" does not match "Work", because the next character is not the delimiter.
TPathHead FindPathHead(std::string_view path, const std::vector<std::string>& names) {
    TPathHead head;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (path.compare(0, name.size(), name) != 0 || path.size() < name.size()) continue;
        if (path.size() != name.size() && path[name.size()] != kPathDelimiter) continue;
        // The strict > keeps the first of equal-length matches, so a duplicate name never
        // displaces an earlier one.
        if (head.NameIndex < 0 || name.size() > head.NameLength) {
            head.NameIndex = static_cast<int>(i);
            head.NameLength = name.size();
        }
    }
    return head;
}

TfrmFolders::TfrmFolders(QWidget* parent) : QWidget(parent) {
    setObjectName("TfrmFolders");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tvFolders = new QTreeWidget(this);
    tvFolders->setObjectName("tvFolders");
    layout->addWidget(tvFolders);
    tvFolders->setColumnCount(1);
    tvFolders->setHeaderHidden(true);
    tvFolders->setRootIsDecorated(true);
    // One node at a time and no in-place editing: the tree is for navigation only.
    tvFolders->setSelectionMode(QAbstractItemView::SingleSelection);
    tvFolders->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvFolders->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvFolders->setIconSize(QSize(16, 16));
    tvFolders->setAnimated(false);
    tvFolders->setAllColumnsShowFocus(true);
    tvFolders->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tvFolders->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // Single shot: each restart pushes the one firing back, so the main window acts once after the
    // last event.
    FoldersTimer = new QTimer(this);
    FoldersTimer->setObjectName("FoldersTimer");
    FoldersTimer->setInterval(kFoldersDelayMs);
    FoldersTimer->setSingleShot(true);

    // itemExpanded arrives after the node has opened, so filling, and refusing an expansion,
    // happen in ItemExpanded.
    connect(tvFolders, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* node) { GuardedCall([&] { ItemExpanded(node); }); });
    connect(tvFolders, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* node) { GuardedCall([&] { ItemCollapsed(node); }); });
    // A click and a selection change both only restart the timer; the main window's handler does
    // the work.
    connect(tvFolders, &QTreeWidget::itemClicked, this, [this] { GuardedCall([this] { tvFoldersClick(); }); });
    connect(tvFolders, &QTreeWidget::currentItemChanged, this, [this] { GuardedCall([this] { tvFoldersChange(); }); });
}

TfrmFolders::~TfrmFolders() {
    // The nodes go with the tree: no collapse on the way may change the remembered paths.
    Updating = true;
    // A stopped timer cannot fire into a frame being destroyed.
    FoldersTimer->stop();
    // The tree is deleted after this body, as a child widget; disconnecting keeps its signals from
    // reaching this frame's lambdas.
    tvFolders->disconnect(this);
}

// =============================================================================================
// Nodes and paths

std::string TfrmFolders::GetNodePath(const TPwdItem& item) {
    // A database node yields "{dbguid}\{dbguid}". An item without a database gets the string of an
    // empty GUID as its first part.
    const TPwdBase* db = item.GetBase();
    return GuidToString(db != nullptr ? db->Guid() : TGuid{}) + kPathDelimiter + GuidToString(item.Guid());
}

TPwdItem* TfrmFolders::NodeItem(const QTreeWidgetItem* node) {
    // Only TFolderNode is created with UserType here, which makes the static_cast below valid; any
    // other node yields nullptr.
    if (node == nullptr || node->type() != QTreeWidgetItem::UserType) return nullptr;
    return static_cast<const TFolderNode*>(node)->Item;
}

// A linear search that compares the node's item pointer with db.
QTreeWidgetItem* TfrmFolders::FindDatabaseNode(const TPwdBase* db) const {
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i)
        if (NodeItem(tvFolders->topLevelItem(i)) == db) return tvFolders->topLevelItem(i);
    return nullptr;
}

bool TfrmFolders::IsPathExpanded(const TPwdItem& item) const {
    return ExpandedPaths.count(GetNodePath(item)) != 0;
}

TPwdItem* TfrmFolders::SelectedItem() {
    DropClosedFolders();
    return NodeItem(tvFolders->currentItem());
}

// The caller's Updating value is restored, so a call made during LoadDatabases leaves it true.
// Setting it here keeps the collapses below from erasing remembered paths.
void TfrmFolders::DropClosedFolders(QTreeWidgetItem* expanding) {
    const bool updating = Updating;
    Updating = true;
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        QTreeWidgetItem* node = tvFolders->topLevelItem(i);
        auto* db = static_cast<TPwdBase*>(NodeItem(node));
        // Only closed databases that still have child nodes need work.
        if (db == nullptr || db->IsOpen() || node->childCount() == 0) continue;
        // A selected folder node goes too: its database node takes the selection.
        QTreeWidgetItem* current = tvFolders->currentItem();
        while (current != nullptr && current->parent() != nullptr) current = current->parent();
        // The selection moves to the database node before its children are deleted, so the current
        // item never points to a freed node.
        if (current == node && tvFolders->currentItem() != node) tvFolders->setCurrentItem(node);
        // takeChildren detaches the nodes and qDeleteAll frees them.
        qDeleteAll(node->takeChildren());
        // The node being expanded stays open; tvFoldersExpanding goes on to open the database and
        // refill it.
        if (node != expanding) node->setExpanded(false);
        // The expander is shown again, so the user can expand the node to reopen the database.
        node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        SetNodeImage(*node, NodeImageIndex(*db));
    }
    Updating = updating;
}

// =============================================================================================
// Building the tree

void TfrmFolders::LoadDatabases() {
    // Updating stays true while clear() and the new nodes fire collapses, so ExpandedPaths is not
    // erased.
    TPwdMgrApp* app = GlobalApp();
    Updating = true;
    tvFolders->setUpdatesEnabled(false);
    try {
        // Nodes held by an expansion or SelectPath that is under way are now known to be stale.
        ++m_generation;
        tvFolders->clear();
        if (app != nullptr) {
            TPwdBaseList& list = app->DatabaseList();
            for (int i = 0; i < list.Count(); ++i) {
                TPwdBase* db = list.Items(i);
                auto* node = new TFolderNode(db);
                const QString name = ToQ(list.GetDisplayName(*db));
                node->setText(0, name);
                node->setToolTip(0, name);
                node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
                SetNodeImage(*node, NodeImageIndex(*db));
                tvFolders->addTopLevelItem(node);
                // Expanding fires itemExpanded, which fills the node; the remembered children then
                // expand in FillNode, rebuilding deep paths level by level.
                if (db->CanSynchronize() && IsPathExpanded(*db)) node->setExpanded(true);
            }
        }
    } catch (...) {
        Updating = false;
        tvFolders->setUpdatesEnabled(true);
        throw;
    }
    Updating = false;
    tvFolders->setUpdatesEnabled(true);
    // Paths that are not expanded in the rebuilt tree, such as those of vanished or unusable
    // databases, are dropped.
    SaveExpandedState();
}

void TfrmFolders::UpdateDatabaseImages() {
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        QTreeWidgetItem* node = tvFolders->topLevelItem(i);
        if (TPwdItem* db = NodeItem(node)) SetNodeImage(*node, NodeImageIndex(*db));
    }
}

void TfrmFolders::ItemExpanded(QTreeWidgetItem* node) {
    // tvFoldersExpanding may open a database, and that open may rebuild the tree.
    const std::uint64_t generation = m_generation;
    bool allow = true;
    tvFoldersExpanding(node, allow);
    // The tree was rebuilt meanwhile (an open reloads the view): node is gone, and the new
    // tree has taken the expansion over.
    if (generation != m_generation) return;
    if (!allow) {
        // m_refusing keeps ItemCollapsed from erasing a remembered path. A remembered database
        // whose open fails therefore stays remembered.
        m_refusing = true;
        node->setExpanded(false);
        m_refusing = false;
        return;
    }
    // The path is recorded only for an expansion that was allowed.
    tvFoldersExpanded(node);
}

void TfrmFolders::ItemCollapsed(QTreeWidgetItem* node) {
    if (m_refusing) return;
    tvFoldersCollapsed(node);
}

void TfrmFolders::tvFoldersExpanding(QTreeWidgetItem* node, bool& allow) {
    // The node being expanded is passed in so that it is not collapsed while it is cleared.
    DropClosedFolders(node);
    // A node that already has children was filled earlier and needs nothing more.
    if (node->childCount() > 0) return;
    TPwdItem* item = NodeItem(node);
    if (item == nullptr) return;
    if (item->GetParentFolder() == nullptr && !static_cast<TPwdBase*>(item)->IsOpen()) {
        auto* db = static_cast<TPwdBase*>(item);
        Select(node);
        TPwdMgrApp* app = GlobalApp();
        const std::uint64_t generation = m_generation;
        if (app == nullptr || !app->OpenDatabase(*db)) {
            allow = false;
            return;
        }
        // Captured before the open, this detects that LoadDatabases ran during it.
        if (generation != m_generation) {
            // The open rebuilt the tree: the new node of the database is the one to expand.
            QTreeWidgetItem* fresh = FindDatabaseNode(db);
            if (fresh != nullptr && !fresh->isExpanded()) fresh->setExpanded(true);
            return;
        }
        // Opening does not rebuild the first level, so the image is set here.
        SetNodeImage(*node, DbOpenImageIndex);
    }
    FillNode(node);
}

void TfrmFolders::FillNode(QTreeWidgetItem* node) {
    auto& folder = static_cast<TPwdFolder&>(*NodeItem(node));
    TPwdBase* db = folder.GetBase();
    // Holding right "A" shows every folder; without it, only folders for which HasRights("") holds
    // are shown.
    const bool admin = db != nullptr && db->HasRights("A");
    std::vector<TFolderNode*> children;
    for (TPwdItem* item : folder.GetItems()) {
        if (item == nullptr || !item->IsFolder() || !(admin || item->HasRights(""))) continue;
        auto& subfolder = static_cast<TPwdFolder&>(*item);
        auto* child = new TFolderNode(item);
        const QString name = ToQ(subfolder.GetName());
        child->setText(0, name);
        child->setToolTip(0, name);
        SetNodeImage(*child, NodeImageIndex(*item));
        // Subfolders are filled only when expanded, so the expander reflects whether they hold
        // folders.
        child->setChildIndicatorPolicy(HasSubfolders(subfolder) ? QTreeWidgetItem::ShowIndicator
                                                                 : QTreeWidgetItem::DontShowIndicator);
        children.push_back(child);
    }
    // A stable sort: folders with equal names keep their order in the folder.
    std::stable_sort(children.begin(), children.end(), [](const TFolderNode* a, const TFolderNode* b) {
        return QString::localeAwareCompare(a->text(0), b->text(0)) < 0;
    });
    QList<QTreeWidgetItem*> list;
    for (TFolderNode* child : children) list.append(child);
    // All children are added in one call.
    node->addChildren(list);
    // Once filled, a node shows an expander only when it has children.
    node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    // Each remembered child expands, and its itemExpanded fills it in turn.
    for (TFolderNode* child : children)
        if (child->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator && IsPathExpanded(*child->Item))
            child->setExpanded(true);
}

// =============================================================================================
// Events

void TfrmFolders::tvFoldersClick() {
    FoldersTimer->start();
}

void TfrmFolders::tvFoldersChange() {
    FoldersTimer->start();
}

void TfrmFolders::tvFoldersExpanded(QTreeWidgetItem* node) {
    if (const TPwdItem* item = NodeItem(node)) ExpandedPaths.insert(GetNodePath(*item));
}

void TfrmFolders::tvFoldersCollapsed(QTreeWidgetItem* node) {
    // Collapses caused by rebuilding, dropping or teardown must not erase remembered paths.
    if (Updating) return;
    if (const TPwdItem* item = NodeItem(node)) ExpandedPaths.erase(GetNodePath(*item));
}

void TfrmFolders::SaveExpandedState() {
    // Closed databases' nodes are removed first, so their stale subtrees are not recorded.
    DropClosedFolders();
    ExpandedPaths.clear();
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) SaveExpanded(tvFolders->topLevelItem(i));
}

void TfrmFolders::SaveExpanded(QTreeWidgetItem* node) {
    TPwdItem* item = NodeItem(node);
    // Recursion stops at a collapsed node; its expanded descendants are not recorded.
    if (item == nullptr || !node->isExpanded()) return;
    if (item->GetParentFolder() == nullptr && !static_cast<TPwdBase*>(item)->CanSynchronize()) return;
    ExpandedPaths.insert(GetNodePath(*item));
    for (int i = 0; i < node->childCount(); ++i) SaveExpanded(node->child(i));
}

// =============================================================================================
// Selecting a path

void TfrmFolders::Select(QTreeWidgetItem* node) {
    tvFolders->setCurrentItem(node);
    tvFolders->scrollToItem(node);
}

bool TfrmFolders::SelectPath(const std::string& path) {
    DropClosedFolders();
    // An empty path clears the selection and counts as not found.
    if (path.empty()) {
        tvFolders->setCurrentItem(nullptr);
        tvFolders->clearSelection();
        return false;
    }
    // The candidate names are GetName of each top-level node's database, in tree order, so
    // NameIndex is also the node's row.
    std::vector<std::string> names;
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        const TPwdItem* item = NodeItem(tvFolders->topLevelItem(i));
        names.push_back(item != nullptr ? static_cast<const TPwdBase*>(item)->GetName() : std::string());
    }
    const TPathHead head = FindPathHead(path, names);
    if (head.NameIndex < 0) return false;
    // With names {"Home"} and path "Home\{A}\{B}", the head is row 0 with length 4, leaving rest
    // "{A}\{B}".
    std::string rest = head.NameLength < path.size() ? path.substr(head.NameLength + 1) : std::string();

    QTreeWidgetItem* node = tvFolders->topLevelItem(head.NameIndex);
    // The first round looks for the database's own GUID, which the starting node itself matches.
    TGuid wanted = NodeItem(node)->Guid();
    QTreeWidgetItem* matched = nullptr;
    for (;;) {
        QTreeWidgetItem* found = nullptr;
        // From the second round on, node is the first child, so the scan covers all of found's
        // children.
        for (QTreeWidgetItem* n = node; n != nullptr; n = NextSibling(*tvFolders, n)) {
            const TPwdItem* item = NodeItem(n);
            if (item != nullptr && item->Guid() == wanted) {
                found = n;
                break;
            }
        }
        // When nothing matches, the deepest node reached so far is selected.
        if (found == nullptr) {
            if (matched != nullptr) Select(matched);
            return false;
        }
        if (rest.empty()) {
            Select(found);
            return true;
        }
        TPwdItem* item = NodeItem(found);
        const std::uint64_t generation = m_generation;
        // The expansion fills the node and, for a closed database, opens it.
        found->setExpanded(true);
        // Opening a database may rebuild the tree; only a database node opens anything.
        if (generation != m_generation) {
            // After a rebuild only a database node can be found again; a stale folder node ends
            // the walk.
            found = item->GetParentFolder() == nullptr ? FindDatabaseNode(static_cast<TPwdBase*>(item)) : nullptr;
            if (found == nullptr) return false;
            if (!found->isExpanded()) found->setExpanded(true);
        }
        matched = found;
        // The next GUID is taken from rest.
        const std::size_t end = rest.find(kPathDelimiter);
        const std::string part = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        node = found->childCount() > 0 ? found->child(0) : nullptr;
        // A node with no children, such as one whose open failed, or a part that is not a GUID
        // ends the walk at matched.
        if (node == nullptr || !TryStringToGuid(part, wanted)) {
            Select(matched);
            return false;
        }
    }
}

void TfrmFolders::EditFolder(int mode) {
    // 1 edits the current folder; any other mode passes false.
    if (TPwdMgrApp* app = GlobalApp()) app->MainView().EditFolder(mode == 1);
}

}  // namespace qv
