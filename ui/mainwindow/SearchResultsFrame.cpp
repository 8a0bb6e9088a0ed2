/*
 * Lists the controller's search results in a virtual table with fixed Title, Details and Folder
 * columns, reading each cell on paint through lvResultsGetText and lvResultsGetImageIndex. RowItem
 * maps a row to its item by looking it up in the results every time, so the frame keeps no item
 * pointers. Refresh must follow any change of the results so that the row count matches them;
 * Clear empties both the list and the results.
 */
#include "ui/mainwindow/SearchResultsFrame.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/PwdMgrApp.h"
#include "app/Search.h"
#include "database/PwdBase.h"
#include "ui/platform/Application.h"
#include "ui/widgets/VirtualList.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

namespace rs = res::searchresultsframe;

/// Whether item lies directly in its database's root.
bool InRoot(const TPwdItem& item) {
    const TPwdFolder* parent = item.GetParentFolder();
    // The database object is the root folder and has no parent, so an item whose parent has no
    // parent lies in the root.
    return parent != nullptr && parent->GetParentFolder() == nullptr;
}

}  // namespace

TfrmSearchResults::TfrmSearchResults(QWidget* parent) : QWidget(parent) {
    setObjectName("TfrmSearchResults");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* list = new TVirtualListView(this);
    lvResults = list;
    lvResults->setObjectName("lvResults");
    layout->addWidget(lvResults);
    m_model = new TVirtualListModel([this](int row, int column) { return lvResultsGetText(row, column); },
                                    [this](int row, int column) { return lvResultsGetImageIndex(row, column); },
                                    this);
    SetUpVirtualList(*list, *m_model);
    m_model->SetColumns({QString(rs::sColTitle), QString(rs::sColDetails), QString(rs::sColFolder)});
    QHeaderView& header = *lvResults->horizontalHeader();
    // Initial widths in pixels: 200, 300 and 200.
    header.resizeSection(0, 200);
    header.resizeSection(1, 300);
    header.resizeSection(2, 200);
    lvResults->installEventFilter(this);
    connect(lvResults, &QAbstractItemView::doubleClicked, this, [this] {
        GuardedCall([this] {
            if (OnDblClick) OnDblClick();
        });
    });
}

TSearchResults* TfrmSearchResults::Results() {
    TPwdMgrApp* app = GlobalApp();
    return app != nullptr ? &app->SearchResults() : nullptr;
}

TPwdItem* TfrmSearchResults::RowItem(int row) const {
    const TSearchResults* results = Results();
    // Checked against the results each time, since the model's row count may differ from them
    // until the next Refresh.
    if (results == nullptr || row < 0 || row >= results->Count()) return nullptr;
    return results->GetItem(row);
}

QString TfrmSearchResults::lvResultsGetText(int row, int column) const {
    TPwdItem* item = RowItem(row);
    if (item == nullptr) return {};
    switch (column) {
        case 0:
            // Folders show their name and records their title field on one line; other item types
            // show nothing.
            if (item->ItemType() == itFolder) return ToQ(static_cast<TPwdFolder*>(item)->GetName());
            if (item->ItemType() == itPassword) {
                TPwdFieldsList* fields = static_cast<TPwdPassword*>(item)->GetFields();
                TPwdField* title = fields != nullptr ? fields->GetTitleField() : nullptr;
                if (title != nullptr) return OneLine(ToQ(title->GetText().View()));
            }
            return {};
        case 1:
            if (item->ItemType() == itPassword) {
                SecureString summary;
                static_cast<TPwdPassword*>(item)->GetSummary(summary, false);
                // Details is the record's summary folded to one line; folders have none.
                return OneLine(ToQ(summary.View()));
            }
            return {};
        case 2: {
            TPwdFolder* parent = item->GetParentFolder();
            if (parent == nullptr) return {};
            // For an item in the root the parent is the database itself, so its name shows instead
            // of a path.
            if (InRoot(*item)) return ToQ(static_cast<TPwdBase*>(parent)->GetName());
            return ToQ(GetItemPath(parent));
        }
        default:
            return {};
    }
}

int TfrmSearchResults::lvResultsGetImageIndex(int row, int column) const {
    TPwdItem* item = RowItem(row);
    if (item == nullptr || DM == nullptr) return -1;
    // The item's own database maps its icons: the current database may be another one by now.
    TPwdBase* db = item->GetBase();
    if (db == nullptr) return -1;
    switch (column) {
        case 0:
            // Icon indexes 0 and 1 both map to the first built-in icon.
            return DM->GetImageIndex(*db, std::max(item->GetIconIndex() - 1, 0));
        case 2: {
            // Root items show the open-database icon in the folder column.
            if (InRoot(*item)) return DbOpenImageIndex;
            TPwdFolder* parent = item->GetParentFolder();
            if (parent == nullptr) return -1;
            const int icon = parent->GetIconIndex();
            // A parent without an icon (index 0 or below) passes -1, unlike column 0, which falls
            // back to the first icon.
            return DM->GetImageIndex(*db, icon <= 0 ? -1 : icon - 1);
        }
        default:
            return -1;
    }
}

void TfrmSearchResults::Refresh(bool clearSelection) {
    // Without clearSelection the current row index is kept, so after a new search it may point at
    // another item in the same position.
    if (clearSelection) {
        lvResults->selectionModel()->clearSelection();
        lvResults->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    const TSearchResults* results = Results();
    m_model->SetRowCount(results != nullptr ? results->Count() : 0);
    m_model->CellsChanged();
    // New results start at their top, not where the last ones were left.
    if (clearSelection) lvResults->scrollToTop();
    lvResults->viewport()->update();
}

void TfrmSearchResults::Clear() {
    m_model->SetRowCount(0);
    // The list is emptied first, so no paint reads results while they are cleared.
    if (TSearchResults* results = Results()) results->ClearResults();
}

TPwdItem* TfrmSearchResults::GetFocusedItem() const {
    const QModelIndex current = lvResults->selectionModel()->currentIndex();
    // Only the current index counts, selected or not; unlike the records list there is no fallback
    // to a selected row.
    return current.isValid() ? RowItem(current.row()) : nullptr;
}

bool TfrmSearchResults::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lvResults && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && OnDblClick) GuardedCall([this] { OnDblClick(); });
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace qv
