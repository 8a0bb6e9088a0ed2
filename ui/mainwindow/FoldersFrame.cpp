/*
 * Keeps a tree widget of the known databases and their folders in step with the application's
 * database list. A node holds only a database instance id and GUIDs, and NodeItem looks its item
 * up again on each use by walking down through the parent nodes. Folder nodes are built by
 * FillNode the first time a node expands, and a closed database is opened first; UpdateNodes and
 * UpdateChildren later bring the built nodes in line with the folders. ExpandedPaths records
 * expanded nodes by GUID path so that rebuilt nodes expand again, while Updating and m_refusing
 * keep collapses made by the code itself out of it. m_generation moves whenever nodes are freed,
 * so a caller holding a node across an open or a rebuild can tell that the node may be stale.
 */
#include "ui/mainwindow/FoldersFrame.h"

#include <QHeaderView>
#include <QTimer>
#include <QtAlgorithms>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/DataView.h"
#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "base/Finally.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "ui/platform/Application.h"
#include "ui/widgets/ImageList.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

// Clicks and selection changes restart FoldersTimer, so a quick run of them ends in one timeout
// this long after the last one.
constexpr int kFoldersDelayMs = 200;
// Separates the database part of a path from the GUIDs below it, both in node paths and in
// data-view paths.
constexpr char kPathDelimiter = '\\';
/// The image of a database that is closed (or not usable).
constexpr int kDbClosedImageIndex = 2;

/// A database's node shows whether it is open and usable; a folder's node its own icon.
int NodeImageIndex(TPwdItem& item) {
    // The item without a parent folder is a database, and its node image depends only on whether
    // it can synchronize.
    if (item.GetParentFolder() == nullptr)
        return static_cast<TPwdBase&>(item).CanSynchronize() ? DbOpenImageIndex : kDbClosedImageIndex;
    if (DM == nullptr) return -1;
    const int icon = item.GetIconIndex();
    // An item icon of 0 or less counts as none and is passed on as -1; any other value is passed
    // on one lower, so icon 3 becomes 2.
    return DM->GetImageIndex(*item.GetBase(), icon <= 0 ? -1 : icon - 1);
}

void SetNodeImage(QTreeWidgetItem& node, int image) {
    // An index outside the icon list is treated as no icon, which clears the node's icon.
    if (DM == nullptr || DM->Images16 == nullptr || image < 0 || image >= DM->Images16->Count()) image = -1;
    // A node keeps the index it shows, so that an update that changes nothing repaints nothing.
    if (node.type() == QTreeWidgetItem::UserType) {
        // Only UserType nodes are TFolderNode and can remember their index; other nodes get their
        // icon set on every call.
        auto& folderNode = static_cast<TFolderNode&>(node);
        if (folderNode.ImageIndex == image) return;
        folderNode.ImageIndex = image;
    }
    node.setIcon(0, image < 0 ? QIcon() : DM->Images16->Icon(image));
}

/// Sets a node's text and tool tip; true when the text changed.
bool SetNodeText(QTreeWidgetItem& node, const std::string& text) {
    const QString shown = ToQ(text);
    // Returning false for unchanged text lets UpdateChildren skip re-sorting siblings when no name
    // changed.
    if (node.text(0) == shown) return false;
    node.setText(0, shown);
    node.setToolTip(0, PlainToolTip(shown));
    return true;
}

bool HasSubfolders(TPwdFolder& folder) {
    const TPwdItemsList& items = folder.GetItems();
    // Hidden folders count here, because no rights check is made; after FillNode, the
    // DontShowIndicatorWhenChildless policy hides an expander that turns out to have no children.
    return std::any_of(items.begin(), items.end(), [](const TPwdItem* item) { return item != nullptr && item->IsFolder(); });
}

// Returns nil after the last sibling; top-level nodes are stepped through the tree's own top-level
// list.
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

TPathHead FindPathHead(std::string_view path, const std::vector<std::string>& names) {
    TPathHead head;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // Example: with names {"A", "A\B"} and path "A\B\{g}", both names match, so "A\B" is
        // taken.
        if (path.compare(0, name.size(), name) != 0 || path.size() < name.size()) continue;
        // A name must end at a delimiter or at the end of the path, so "A\Bx" matches "A" (length
        // 1) and not "A\B".
        if (path.size() != name.size() && path[name.size()] != kPathDelimiter) continue;
        // Only a strictly longer match replaces the current one, so with equal lengths the earlier
        // index is kept.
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
    tvFolders->setSelectionMode(QAbstractItemView::SingleSelection);
    tvFolders->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvFolders->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvFolders->setIconSize(QSize(16, 16));
    tvFolders->setAnimated(false);
    tvFolders->setAllColumnsShowFocus(true);
    tvFolders->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tvFolders->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // FoldersTimer is single shot; the main window connects its timeout and may change the
    // interval.
    FoldersTimer = new QTimer(this);
    FoldersTimer->setObjectName("FoldersTimer");
    FoldersTimer->setInterval(kFoldersDelayMs);
    FoldersTimer->setSingleShot(true);

    // Names are shown whole (a read-only database's name ends in "[Read only]"): the column is
    // as wide as the widest node shown, at least as wide as the tree, which scrolls sideways
    // when the names are wider. Measured once the changes of one event have all been made.
    m_narrowestColumn = tvFolders->header()->minimumSectionSize();
    // With a zero interval the timer fires once the event loop is idle, so the many model signals
    // of one rebuild lead to a single FitColumn.
    m_fitTimer = new QTimer(this);
    m_fitTimer->setSingleShot(true);
    m_fitTimer->setInterval(0);
    connect(m_fitTimer, &QTimer::timeout, this, [this] { FitColumn(); });
    const auto fit = [this] { m_fitTimer->start(); };
    const QAbstractItemModel* model = tvFolders->model();
    connect(model, &QAbstractItemModel::dataChanged, this, fit);
    connect(model, &QAbstractItemModel::rowsInserted, this, fit);
    connect(model, &QAbstractItemModel::rowsRemoved, this, fit);
    connect(model, &QAbstractItemModel::modelReset, this, fit);
    connect(model, &QAbstractItemModel::layoutChanged, this, fit);
    connect(tvFolders, &QTreeWidget::itemExpanded, this, fit);
    connect(tvFolders, &QTreeWidget::itemCollapsed, this, fit);

    // itemExpanded is connected twice: once above to queue FitColumn, and here to fill or open the
    // node.
    connect(tvFolders, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* node) { GuardedCall([&] { ItemExpanded(node); }); });
    connect(tvFolders, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* node) { GuardedCall([&] { ItemCollapsed(node); }); });
    connect(tvFolders, &QTreeWidget::itemClicked, this, [this] { GuardedCall([this] { tvFoldersClick(); }); });
    connect(tvFolders, &QTreeWidget::currentItemChanged, this, [this] { GuardedCall([this] { tvFoldersChange(); }); });
}

TfrmFolders::~TfrmFolders() {
    // The nodes go with the tree: no collapse on the way may change the remembered paths.
    Updating = true;
    FoldersTimer->stop();
    m_fitTimer->stop();
    // The model and the tree are disconnected before the child widgets are destroyed, so signals
    // raised as the tree is torn down reach none of this frame's lambdas.
    tvFolders->model()->disconnect(this);
    tvFolders->disconnect(this);
}

void TfrmFolders::FitColumn() {
    // The tree view keeps its measure protected; the item view's is the same function.
    const QAbstractItemView& view = *tvFolders;
    // Raising the header's minimum section size keeps the column at least as wide as its content,
    // which makes the tree scroll sideways instead of cutting names off.
    tvFolders->header()->setMinimumSectionSize(std::max(m_narrowestColumn, view.sizeHintForColumn(0)));
}

// =============================================================================================
// Nodes and paths

TFolderNode::TFolderNode(const TPwdBase& db, const TPwdItem& item)
    : QTreeWidgetItem(UserType), DbInstance(db.InstanceId()), DbGuid(db.Guid()), ItemGuid(item.Guid()) {}

bool TFolderNode::operator<(const QTreeWidgetItem& other) const {
    // This order is used both by sortChildren in UpdateChildren and by the stable_sort in
    // FillNode.
    return QString::localeAwareCompare(text(0), other.text(0)) < 0;
}

std::string TfrmFolders::GetNodePath(const TPwdItem& item) {
    const TPwdBase* db = item.GetBase();
    // For a database, item is the database itself, so its path repeats one GUID, as in
    // "{db}\{db}".
    return GuidToString(db != nullptr ? db->Guid() : TGuid{}) + kPathDelimiter + GuidToString(item.Guid());
}

std::string TfrmFolders::GetNodePath(const QTreeWidgetItem* node) {
    // Nodes of any other type give an empty path, which tvFoldersExpanded and SaveExpanded never
    // record.
    if (node == nullptr || node->type() != QTreeWidgetItem::UserType) return std::string();
    const auto& folderNode = static_cast<const TFolderNode&>(*node);
    return GuidToString(folderNode.DbGuid) + kPathDelimiter + GuidToString(folderNode.ItemGuid);
}

TPwdItem* TfrmFolders::NodeItem(const QTreeWidgetItem* node) {
    if (node == nullptr || node->type() != QTreeWidgetItem::UserType) return nullptr;
    const auto& folderNode = static_cast<const TFolderNode&>(*node);
    // A top-level node is resolved by instance id, so a node whose database has left the list
    // resolves to nil.
    if (node->parent() == nullptr) return FindDatabase(folderNode.DbInstance);
    // A folder is looked for among its parent's items only: the walk down from the database
    // costs the siblings on the way, and a folder moved elsewhere is not this node's any more.
    TPwdItem* owner = NodeItem(node->parent());
    // Once an ancestor resolves to nil or to a non-folder, every node below it resolves to nil as
    // well.
    if (owner == nullptr || !owner->IsFolder()) return nullptr;
    TPwdItem* found = static_cast<TPwdFolder*>(owner)->FindFolder(folderNode.ItemGuid, false);
    // A lookup that returns the owner itself or a non-folder is not taken as this node's folder.
    return found != nullptr && found != owner && found->IsFolder() ? found : nullptr;
}

TPwdBase* TfrmFolders::FindDatabase(std::uint64_t instance) {
    TPwdMgrApp* app = GlobalApp();
    return app != nullptr ? app->DatabaseList().FindByInstance(instance) : nullptr;
}

QTreeWidgetItem* TfrmFolders::FindDatabaseNode(const TPwdBase* db) const {
    return db != nullptr ? FindDatabaseNode(db->InstanceId()) : nullptr;
}

QTreeWidgetItem* TfrmFolders::FindDatabaseNode(std::uint64_t instance) const {
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        QTreeWidgetItem* node = tvFolders->topLevelItem(i);
        // This is a linear scan over the top level, and nodes that are not TFolderNode never
        // match.
        if (node->type() == QTreeWidgetItem::UserType && static_cast<TFolderNode*>(node)->DbInstance == instance)
            return node;
    }
    return nullptr;
}

bool TfrmFolders::IsPathExpanded(const TPwdItem& item) const {
    return ExpandedPaths.count(GetNodePath(item)) != 0;
}

TPwdItem* TfrmFolders::SelectedItem() {
    DropClosedFolders();
    return NodeItem(tvFolders->currentItem());
}

void TfrmFolders::DropClosedFolders(QTreeWidgetItem* expanding) {
    // The earlier Updating value is saved and restored, so a call made during a rebuild leaves the
    // flag set and the collapses below never erase remembered paths.
    const bool updating = Updating;
    Updating = true;
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        auto* node = static_cast<TFolderNode*>(tvFolders->topLevelItem(i));
        auto* db = static_cast<TPwdBase*>(NodeItem(node));
        // Databases that are missing, open, or have no nodes built yet are left alone.
        if (db == nullptr || db->IsOpen() || (node->childCount() == 0 && !node->Filled)) continue;
        // A selected folder node goes too: its database node takes the selection.
        QTreeWidgetItem* current = tvFolders->currentItem();
        while (current != nullptr && current->parent() != nullptr) current = current->parent();
        // When the current node lies inside this database's subtree, the selection is moved to the
        // database node before the children are deleted.
        if (current == node && tvFolders->currentItem() != node) tvFolders->setCurrentItem(node);
        // The generation moves only when nodes are actually freed.
        if (node->childCount() > 0) ++m_generation;
        qDeleteAll(node->takeChildren());
        node->Filled = false;
        // The node being expanded stays open, because its caller goes on to open the database and
        // fill the node.
        if (node != expanding) node->setExpanded(false);
        // The expander is shown again, so that expanding the closed database can reopen it.
        node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        SetNodeImage(*node, NodeImageIndex(*db));
    }
    Updating = updating;
}

// =============================================================================================
// Building the tree

TFolderNode* TfrmFolders::MakeDatabaseNode(TPwdBase& db) {
    auto* node = new TFolderNode(db, db);
    // A database node always shows an expander, because its folders are only built when it
    // expands.
    node->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    SetNodeText(*node, GlobalApp()->DatabaseList().GetDisplayName(db));
    SetNodeImage(*node, NodeImageIndex(db));
    return node;
}

TFolderNode* TfrmFolders::MakeFolderNode(TPwdBase& db, TPwdFolder& folder) {
    auto* node = new TFolderNode(db, folder);
    SetNodeText(*node, folder.GetName());
    SetNodeImage(*node, NodeImageIndex(folder));
    // An unfilled folder node shows an expander only when its folder has subfolders.
    node->setChildIndicatorPolicy(HasSubfolders(folder) ? QTreeWidgetItem::ShowIndicator
                                                        : QTreeWidgetItem::DontShowIndicator);
    return node;
}

void TfrmFolders::DeleteNode(QTreeWidgetItem* node) {
    // Whoever holds a node across a call that may get here must look it up again.
    ++m_generation;
    delete node;
}

void TfrmFolders::LoadDatabases() {
    TPwdMgrApp* app = GlobalApp();
    // The collapses caused by clear() are kept out of ExpandedPaths, and painting is held off
    // until the rebuild is done.
    Updating = true;
    tvFolders->setUpdatesEnabled(false);
    try {
        ++m_generation;
        tvFolders->clear();
        if (app != nullptr) {
            TPwdBaseList& list = app->DatabaseList();
            for (int i = 0; i < list.Count(); ++i) {
                TPwdBase* db = list.Items(i);
                TFolderNode* node = MakeDatabaseNode(*db);
                tvFolders->addTopLevelItem(node);
                // Expanding here raises itemExpanded, which fills the node from the remembered
                // paths.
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
    // Rebuilds the path set from what is expanded now, which drops paths of databases that are
    // gone, cannot synchronize, or sit below collapsed nodes.
    SaveExpandedState();
}

void TfrmFolders::UpdateNodes() {
    TPwdMgrApp* app = GlobalApp();
    if (app == nullptr) return;
    const bool updating = Updating;
    // Nodes taken out on the way are no collapse of the user's.
    Updating = true;
    // Restores Updating on every way out, including exceptions.
    const TFinally restore([&] { Updating = updating; });
    TPwdBaseList& list = app->DatabaseList();

    // The first level: one node per listed database, in the list's order.
    std::unordered_set<std::uint64_t> listed;
    for (int i = 0; i < list.Count(); ++i) listed.insert(list.Items(i)->InstanceId());
    // Walks backwards so that deleting a node does not shift the indexes still to be visited.
    for (int i = tvFolders->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* node = tvFolders->topLevelItem(i);
        if (node->type() != QTreeWidgetItem::UserType || listed.count(static_cast<TFolderNode*>(node)->DbInstance) == 0)
            DeleteNode(node);
    }
    for (int i = 0; i < list.Count(); ++i) {
        TPwdBase* db = list.Items(i);
        auto* node = static_cast<TFolderNode*>(FindDatabaseNode(db->InstanceId()));
        if (node == nullptr) {
            node = MakeDatabaseNode(*db);
            tvFolders->insertTopLevelItem(i, node);
        } else if (const int at = tvFolders->indexOfTopLevelItem(node); at != i) {
            const bool expanded = node->isExpanded();
            tvFolders->takeTopLevelItem(at);
            tvFolders->insertTopLevelItem(i, node);
            node->setExpanded(expanded);
        }
        // A database read again may carry another GUID.
        node->DbGuid = node->ItemGuid = db->Guid();
        SetNodeText(*node, list.GetDisplayName(*db));
        SetNodeImage(*node, NodeImageIndex(*db));
    }
    // Closed databases lose their folder nodes; only the top level is kept.
    DropClosedFolders();

    // Below: the filled nodes of open databases follow their folders.
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        auto* node = static_cast<TFolderNode*>(tvFolders->topLevelItem(i));
        // After the loops above, top-level node i shows list item i, and DropClosedFolders removes
        // children only, so the index pairs each node with its database.
        TPwdBase* db = list.Items(i);
        if (node->Filled && db->IsOpen()) UpdateChildren(*node, *db);
    }
}

void TfrmFolders::UpdateChildren(TFolderNode& node, TPwdFolder& folder) {
    TPwdBase& db = *folder.GetBase();
    // With the "A" right every subfolder is shown; otherwise each item must pass HasRights(""),
    // the same test FillNode uses.
    const bool admin = db.HasRights("A");
    std::unordered_map<TGuid, TPwdFolder*, TGuidHash> wanted;
    std::vector<TPwdFolder*> order;
    for (TPwdItem* item : folder.GetItems()) {
        if (item == nullptr || !item->IsFolder() || !(admin || item->HasRights(""))) continue;
        auto* subfolder = static_cast<TPwdFolder*>(item);
        // When a GUID appears twice, only its first folder is kept; order keeps the items' own
        // order for adding new nodes.
        if (wanted.emplace(item->Guid(), subfolder).second) order.push_back(subfolder);
    }
    bool reorder = false;
    // Walks backwards so deleting a child does not shift the ones still to be visited.
    for (int i = node.childCount() - 1; i >= 0; --i) {
        auto* child = static_cast<TFolderNode*>(node.child(i));
        const auto found = wanted.find(child->ItemGuid);
        // Gone, or moved: a moved folder gets a new node below its new parent.
        if (found == wanted.end()) {
            DeleteNode(child);
            continue;
        }
        TPwdFolder& subfolder = *found->second;
        // Each matched entry is erased, so whatever is left in wanted afterwards needs a new node.
        wanted.erase(found);
        reorder |= SetNodeText(*child, subfolder.GetName());
        SetNodeImage(*child, NodeImageIndex(subfolder));
        // Filled children are brought up to date in depth; unfilled ones only have their expander
        // refreshed.
        if (child->Filled)
            UpdateChildren(*child, subfolder);
        else
            child->setChildIndicatorPolicy(HasSubfolders(subfolder) ? QTreeWidgetItem::ShowIndicator
                                                                    : QTreeWidgetItem::DontShowIndicator);
    }
    // New nodes are added in item order from order, not from the unordered map; a folder already
    // matched is no longer in wanted and is skipped.
    for (TPwdFolder* subfolder : order) {
        if (wanted.count(subfolder->Guid()) == 0) continue;
        node.addChild(MakeFolderNode(db, *subfolder));
        reorder = true;
    }
    // The children are sorted only when a name changed or a node was added, since removing nodes
    // does not disturb the order.
    if (reorder) node.sortChildren(0, Qt::AscendingOrder);
}

void TfrmFolders::ItemExpanded(QTreeWidgetItem* node) {
    // tvFoldersExpanding may open a database, and that can rebuild the tree and free node.
    const std::uint64_t generation = m_generation;
    const bool database = node->parent() == nullptr;
    const std::uint64_t instance = static_cast<TFolderNode*>(node)->DbInstance;
    bool allow = true;
    tvFoldersExpanding(node, allow);
    // Only opening a database changes the tree meanwhile. When its node went, a new node of the
    // database (when there is one) has taken the expansion over.
    if (generation != m_generation && (!database || FindDatabaseNode(instance) != node)) return;
    // A refused expansion is taken back, and m_refusing keeps that collapse from erasing the
    // node's path.
    if (!allow) {
        m_refusing = true;
        node->setExpanded(false);
        m_refusing = false;
        return;
    }
    // The expansion stands, so the node's path is recorded.
    tvFoldersExpanded(node);
}

void TfrmFolders::ItemCollapsed(QTreeWidgetItem* node) {
    if (m_refusing) return;
    tvFoldersCollapsed(node);
}

void TfrmFolders::tvFoldersExpanding(QTreeWidgetItem* node, bool& allow) {
    // Closed databases lose their folder nodes, but this node itself is not collapsed.
    DropClosedFolders(node);
    auto* folderNode = static_cast<TFolderNode*>(node);
    // A filled node already has its children, so expanding it again builds nothing.
    if (folderNode->Filled) return;
    TPwdItem* item = NodeItem(node);
    if (item == nullptr) return;
    if (item->GetParentFolder() == nullptr && !static_cast<TPwdBase*>(item)->IsOpen()) {
        auto* db = static_cast<TPwdBase*>(item);
        const std::uint64_t instance = db->InstanceId();
        // The database node is made current before the open is attempted.
        Select(node);
        TPwdMgrApp* app = GlobalApp();
        const std::uint64_t generation = m_generation;
        if (app == nullptr || !app->OpenDatabase(*db)) {
            // ItemExpanded collapses the node again when allow is false.
            allow = false;
            return;
        }
        if (generation != m_generation) {
            // The open changed the tree: the database's node now, when it is another one, is
            // the one to expand.
            QTreeWidgetItem* fresh = FindDatabaseNode(instance);
            if (fresh != node) {
                if (fresh != nullptr && !fresh->isExpanded()) fresh->setExpanded(true);
                return;
            }
        }
        if (folderNode->Filled) return;
        // The open succeeded, so the open image is set directly.
        SetNodeImage(*node, DbOpenImageIndex);
    }
    FillNode(node);
}

void TfrmFolders::FillNode(QTreeWidgetItem* node) {
    auto* folderNode = static_cast<TFolderNode*>(node);
    TPwdItem* item = NodeItem(node);
    // Children are built only once; a node whose item is gone or is not a folder stays empty.
    if (folderNode->Filled || item == nullptr || !item->IsFolder()) return;
    auto& folder = static_cast<TPwdFolder&>(*item);
    TPwdBase* db = folder.GetBase();
    const bool admin = db != nullptr && db->HasRights("A");
    std::vector<TFolderNode*> children;
    for (TPwdItem* child : folder.GetItems()) {
        if (child == nullptr || !child->IsFolder() || !(admin || child->HasRights(""))) continue;
        children.push_back(MakeFolderNode(*db, static_cast<TPwdFolder&>(*child)));
    }
    // stable_sort keeps folders with equal names in their item order.
    std::stable_sort(children.begin(), children.end(),
                     [](const TFolderNode* a, const TFolderNode* b) { return *a < *b; });
    QList<QTreeWidgetItem*> list;
    for (TFolderNode* child : children) list.append(child);
    node->addChildren(list);
    folderNode->Filled = true;
    // Once filled, a node shows an expander only when it has children.
    node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    for (TFolderNode* child : children)
        if (child->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator && ExpandedPaths.count(GetNodePath(child)) != 0)
            child->setExpanded(true);
}

// =============================================================================================
// Events

void TfrmFolders::tvFoldersClick() {
    // Both handlers only restart the timer, so a click during a selection change delays the main
    // window's action and does not duplicate it.
    FoldersTimer->start();
}

void TfrmFolders::tvFoldersChange() {
    FoldersTimer->start();
}

void TfrmFolders::tvFoldersExpanded(QTreeWidgetItem* node) {
    if (node != nullptr && node->type() == QTreeWidgetItem::UserType) ExpandedPaths.insert(GetNodePath(node));
}

void TfrmFolders::tvFoldersCollapsed(QTreeWidgetItem* node) {
    // Collapses made while rebuilding or tearing down leave the remembered paths alone.
    if (Updating) return;
    if (node != nullptr && node->type() == QTreeWidgetItem::UserType) ExpandedPaths.erase(GetNodePath(node));
}

void TfrmFolders::SaveExpandedState() {
    // Dropping first collapses closed databases' nodes, so their paths are not saved.
    DropClosedFolders();
    ExpandedPaths.clear();
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) SaveExpanded(tvFolders->topLevelItem(i));
}

void TfrmFolders::SaveExpanded(QTreeWidgetItem* node) {
    // Recursion goes only through expanded nodes, so a node below a collapsed one is not saved.
    if (node->type() != QTreeWidgetItem::UserType || !node->isExpanded()) return;
    if (node->parent() == nullptr) {
        const auto* db = static_cast<const TPwdBase*>(NodeItem(node));
        // A database node that cannot synchronize is not saved, and neither is anything below it.
        if (db == nullptr || !db->CanSynchronize()) return;
    }
    ExpandedPaths.insert(GetNodePath(node));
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
    // An empty path clears the current item and the selection and counts as no match.
    if (path.empty()) {
        tvFolders->setCurrentItem(nullptr);
        tvFolders->clearSelection();
        return false;
    }
    // A node whose database has gone takes part in no match.
    std::vector<std::string> names;
    // Maps each entry of names back to its top-level position, since skipped nodes leave gaps:
    // with node 1 gone, nodeIndex is {0, 2}.
    std::vector<int> nodeIndex;
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        const TPwdItem* item = NodeItem(tvFolders->topLevelItem(i));
        if (item == nullptr) continue;
        names.push_back(static_cast<const TPwdBase*>(item)->GetName());
        nodeIndex.push_back(i);
    }
    const TPathHead head = FindPathHead(path, names);
    if (head.NameIndex < 0) return false;
    // The database name and its delimiter are cut off: "Db\{g1}\{g2}" with a head length of 2
    // leaves "{g1}\{g2}".
    std::string rest = head.NameLength < path.size() ? path.substr(head.NameLength + 1) : std::string();

    QTreeWidgetItem* node = tvFolders->topLevelItem(nodeIndex[static_cast<std::size_t>(head.NameIndex)]);
    // In the first round, the search starts at the matched database node and looks for that node's
    // own GUID, so it finds that node.
    TGuid wanted = static_cast<TFolderNode*>(node)->ItemGuid;
    QTreeWidgetItem* matched = nullptr;
    for (;;) {
        QTreeWidgetItem* found = nullptr;
        // Each round searches one level: the siblings starting from the first child of the node
        // matched before.
        for (QTreeWidgetItem* n = node; n != nullptr; n = NextSibling(*tvFolders, n)) {
            if (n->type() == QTreeWidgetItem::UserType && static_cast<TFolderNode*>(n)->ItemGuid == wanted) {
                found = n;
                break;
            }
        }
        if (found == nullptr) {
            if (matched != nullptr) Select(matched);
            return false;
        }
        if (rest.empty()) {
            Select(found);
            return true;
        }
        const bool database = found->parent() == nullptr;
        const std::uint64_t instance = static_cast<TFolderNode*>(found)->DbInstance;
        const std::uint64_t generation = m_generation;
        // Expanding fills the node through itemExpanded, and for a closed database it opens the
        // database first.
        found->setExpanded(true);
        // Opening a database may change the tree; only a database node opens anything.
        if (generation != m_generation) {
            found = database ? FindDatabaseNode(instance) : nullptr;
            if (found == nullptr) return false;
            if (!found->isExpanded()) found->setExpanded(true);
        }
        matched = found;
        // The next GUID is split off: "{g1}\{g2}" gives part "{g1}" and leaves rest "{g2}".
        const std::size_t end = rest.find(kPathDelimiter);
        const std::string part = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        node = found->childCount() > 0 ? found->child(0) : nullptr;
        // When there is no child to search or the part is no GUID, the deepest node matched so far
        // is selected and false is returned.
        if (node == nullptr || !TryStringToGuid(part, wanted)) {
            Select(matched);
            return false;
        }
    }
}

void TfrmFolders::EditFolder(int mode) {
    // Only mode 1 is passed as true; any other mode is passed as false.
    if (TPwdMgrApp* app = GlobalApp()) app->MainView().EditFolder(mode == 1);
}

}  // namespace qv
