/*
 * Shows the data view's items as a virtual table whose cells are read on paint through
 * lvRecordsGetText and lvRecordsGetImageIndex, and feeds the list's selection back into the data
 * view. Selection and current-index changes restart a single-shot timer; when it fires,
 * SelectionTimerTimer writes the focused item and, in multi-select mode, every row's selected flag
 * inside one BeginUpdate/EndUpdate pair. SetFolder goes the other way: it sizes the rows, rebuilds
 * the columns only when the layout changed, copies the data view's focus and selection into the
 * list, then stops the timer so that copy is not written back. ClearFolder must run before the
 * data view's items go, since every cell read passes through m_dataView.
 */
#include "ui/mainwindow/RecordsFrame.h"

#include <QApplication>
#include <QHeaderView>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "database/PwdBase.h"
#include "ui/dialogs/AddRecordForm.h"
#include "ui/platform/Application.h"
#include "ui/widgets/VirtualList.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

// Quiet time after the last selection or focus change before SelectionTimerTimer writes to the
// data view; each change restarts it.
constexpr int kSelectionDelayMs = 100;

/// Whether each of count rows is selected, read once from the selection's ranges.
std::vector<bool> SelectedRows(const QItemSelectionModel& selection, int count) {
    // A negative count gives an empty vector, and rows are clamped to 0..count-1, so a range past
    // the model's end marks nothing. Example: ranges 2..3 and 5..9 with count 7 mark rows 2, 3, 5
    // and 6.
    std::vector<bool> rows(static_cast<std::size_t>(std::max(count, 0)), false);
    for (const QItemSelectionRange& range : selection.selection())
        for (int row = std::max(range.top(), 0); row <= range.bottom() && row < count; ++row)
            rows[static_cast<std::size_t>(row)] = true;
    return rows;
}

}  // namespace

TfrmRecords::TfrmRecords(QWidget* parent) : QWidget(parent) {
    setObjectName("TfrmRecords");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* list = new TVirtualListView(this);
    lvRecords = list;
    lvRecords->setObjectName("lvRecords");
    layout->addWidget(lvRecords);
    // The model holds no data and calls back into this frame for each cell's text and icon, so the
    // lambdas capture this and the model is parented to the frame.
    m_model = new TVirtualListModel([this](int row, int column) { return lvRecordsGetText(row, column); },
                                    [this](int row, int column) { return lvRecordsGetImageIndex(row, column); },
                                    this);
    SetUpVirtualList(*list, *m_model);
    // The view asks for the title column each time, and TitleColumn reads it from the current
    // folder's layout.
    list->GetTitleColumn = [this] { return TitleColumn(); };
    // Filtered so that Enter and Return run OnDblClick like a double click.
    lvRecords->installEventFilter(this);

    SelectionTimer = new QTimer(this);
    SelectionTimer->setObjectName("SelectionTimer");
    SelectionTimer->setInterval(kSelectionDelayMs);
    SelectionTimer->setSingleShot(true);
    // The timeout goes through GuardedCall so that an exception from the data view does not cross
    // Qt's event loop.
    connect(SelectionTimer, &QTimer::timeout, this, [this] { GuardedCall([this] { SelectionTimerTimer(); }); });

    QItemSelectionModel* selection = lvRecords->selectionModel();
    // Both signals restart the timer, so a burst of changes is written once, 100 ms after the last
    // one.
    connect(selection, &QItemSelectionModel::selectionChanged, this, &TfrmRecords::RestartSelectionTimer);
    connect(selection, &QItemSelectionModel::currentChanged, this, &TfrmRecords::RestartSelectionTimer);
    // One deliberate change, not a run of clicks: the data view follows at once, so that the
    // copy shortcuts are there for the next key.
    connect(list, &TVirtualListView::SelectedOnEntry, this, [this] { GuardedCall([this] { SelectionTimerTimer(); }); });
    connect(lvRecords, &QAbstractItemView::doubleClicked, this, [this] {
        GuardedCall([this] {
            if (OnDblClick) OnDblClick();
        });
    });
}

TfrmRecords::~TfrmRecords() {
    // Stopped first so that a pending timeout cannot fire while the frame is being torn down.
    SelectionTimer->stop();
    // The selection model goes with the view; its last signals must not reach a half-destroyed
    // frame.
    lvRecords->selectionModel()->disconnect(this);
}

// =============================================================================================
// The cells

bool TfrmRecords::RowValid(int row) const {
    // No cell is read while the data view is syncing, and the range check covers a model row count
    // that is ahead of the data view's Count.
    return m_dataView != nullptr && !m_dataView->IsSyncing() && row >= 0 && row < m_dataView->Count();
}

QString TfrmRecords::lvRecordsGetText(int row, int column) const {
    if (!RowValid(row)) return {};
    TPwdItem* item = m_dataView->GetItem(row);
    if (item == nullptr || item->ItemType() != itPassword) return {};
    auto* record = static_cast<TPwdPassword*>(item);
    // Only password records have cells; PrepareValues(0) must succeed before the fields are read,
    // and column n maps to the n-th visible field, as RebuildColumns lays them out.
    if (!record->PrepareValues(0)) return {};
    TPwdFieldsList* fields = record->GetFields();
    TPwdField* field = fields != nullptr ? fields->GetVisibleField(column) : nullptr;
    if (field == nullptr) return {};
    const SecureString text = m_dataView->App().GetFieldDisplayValue(*field);
    const std::string_view view = text.View();
    return OneLine(QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())));
}

int TfrmRecords::TitleColumn() const {
    TPwdFolder* folder = m_dataView != nullptr && !m_dataView->IsSyncing() ? m_dataView->Folder() : nullptr;
    TPwdFieldsList* fields = folder != nullptr ? folder->GetFields() : nullptr;
    if (fields == nullptr) return 0;
    const TPwdField* title = fields->GetTitleField();
    // Walks visible fields until GetVisibleField returns null, comparing each one with the title
    // field by pointer. Example: visible fields Name, User, Title give 2; a hidden title gives 0.
    for (int column = 0; TPwdField* field = fields->GetVisibleField(column); ++column)
        if (field == title) return column;
    return 0;
}

int TfrmRecords::lvRecordsGetImageIndex(int row, int column) const {
    // Only column 0 carries an icon.
    if (column != 0 || !RowValid(row) || DM == nullptr) return -1;
    TPwdItem* item = m_dataView->GetItem(row);
    TPwdBase* db = m_dataView->Database();
    if (item == nullptr || db == nullptr) return -1;
    // A record without an icon shows the first built-in item icon.
    return DM->GetImageIndex(*db, std::max(item->GetIconIndex() - 1, 0));
}

bool TfrmRecords::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lvRecords && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && OnDblClick) GuardedCall([this] { OnDblClick(); });
    }
    // QObject's default filter returns false, so after OnDblClick runs the key still reaches the
    // view.
    return QWidget::eventFilter(watched, event);
}

// =============================================================================================
// Selection and focus

void TfrmRecords::SetMultiSelect(bool enabled) {
    lvRecords->setSelectionMode(enabled ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

bool TfrmRecords::IsMultiSelect() const {
    return lvRecords->selectionMode() == QAbstractItemView::ExtendedSelection;
}

void TfrmRecords::RestartSelectionTimer() {
    // start() on a running single-shot timer begins its 100 ms again.
    SelectionTimer->start();
}

int TfrmRecords::FocusedRow() const {
    const QModelIndex current = lvRecords->selectionModel()->currentIndex();
    return current.isValid() ? current.row() : -1;
}

TPwdItem* TfrmRecords::GetFocusedItem() const {
    const QItemSelectionModel& selection = *lvRecords->selectionModel();
    int row = FocusedRow();
    // The first selected row, and whether another one is selected too.
    int selectedRow = -1;
    bool several = false;
    // Scans the ranges only until it knows the first selected row and whether a second one exists;
    // a range over several rows, or a second range starting elsewhere, sets several. Example:
    // focus on unselected row 4 with only row 7 selected gives row 7's item; with rows 7 and 9
    // selected it stays with row 4.
    for (const QItemSelectionRange& range : selection.selection()) {
        if (range.top() > range.bottom()) continue;
        if (selectedRow < 0) selectedRow = range.top();
        if (range.top() != selectedRow || range.bottom() != selectedRow) several = true;
        if (several) break;
    }
    // No selected row at all gives null, even when a row is focused.
    if (selectedRow < 0) return nullptr;
    const bool focusedSelected = row >= 0 && selection.isSelected(m_model->index(row, 0));
    if (!focusedSelected && !several) row = selectedRow;
    if (row < 0 || m_dataView == nullptr || row >= m_dataView->Count()) return nullptr;
    return m_dataView->GetItem(row);
}

void TfrmRecords::CommitSelection() {
    // Only a pending change is flushed; with the timer idle the data view already matches the
    // list.
    if (SelectionTimer->isActive()) SelectionTimerTimer();
}

void TfrmRecords::SelectionTimerTimer() {
    SelectionTimer->stop();
    if (m_dataView == nullptr) return;
    TDataView& view = *m_dataView;
    // Focus and every SetSelected fall inside one update, so observers of the data view see one
    // change; the catch ends the update before rethrowing so Begin and End stay paired.
    view.BeginUpdate();
    try {
        view.SetFocusedItem(GetFocusedItem());
        if (IsMultiSelect()) {
            // Every row is written, not only the changed ones, so rows deselected in the list are
            // cleared in the data view too; the selection is read once into a vector instead of
            // being queried per row.
            const int count = m_model->rowCount();
            const std::vector<bool> selected = SelectedRows(*lvRecords->selectionModel(), count);
            for (int row = 0; row < count; ++row) view.SetSelected(row, selected[static_cast<std::size_t>(row)]);
        }
    } catch (...) {
        view.EndUpdate();
        throw;
    }
    view.EndUpdate();
}

void TfrmRecords::FocusItem(TPwdItem* item) {
    // Nothing changes when the item is already the effective focus, so no selection signals fire.
    if (item == GetFocusedItem()) return;
    QItemSelectionModel& selection = *lvRecords->selectionModel();
    const bool updates = lvRecords->updatesEnabled();
    // Updates are off across the selection steps so the list repaints once, and the earlier state
    // is restored rather than forced on.
    lvRecords->setUpdatesEnabled(false);
    // In multi-select mode a lone earlier selection is dropped so the new row replaces it, while a
    // multi-row selection held by the data view is kept and the row is added to it.
    if (IsMultiSelect() && m_dataView != nullptr && m_dataView->SelectedCount() <= 1 && selection.hasSelection())
        selection.clearSelection();
    const int row = item != nullptr && m_dataView != nullptr ? m_dataView->IndexOf(item) : -1;
    const QModelIndex index = row >= 0 ? m_model->index(row, 0) : QModelIndex();
    // An item not found in the data view clears the selection; only a null item also clears the
    // current index.
    if (!index.isValid()) {
        selection.clearSelection();
        if (item == nullptr) selection.setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    } else {
        const auto mode = IsMultiSelect() ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect;
        selection.select(index, mode | QItemSelectionModel::Rows);
        selection.setCurrentIndex(index, QItemSelectionModel::NoUpdate);
        lvRecords->scrollTo(index, QAbstractItemView::EnsureVisible);
        QWidget* focused = QApplication::focusWidget();
        // Keyboard focus moves to the list only when it is already inside this frame, so focusing
        // a record from elsewhere does not take it.
        if (focused != nullptr && (focused == this || isAncestorOf(focused))) lvRecords->setFocus();
    }
    lvRecords->setUpdatesEnabled(updates);
}

// =============================================================================================
// Folder and columns

TfrmRecords::TShownLayout TfrmRecords::LayoutOf(TPwdFolder* folder) {
    TShownLayout layout;
    // A null folder gives the default, unshown layout.
    if (folder == nullptr) return layout;
    layout.Shown = true;
    if (TPwdBase* db = folder->GetBase()) layout.DbInstance = db->InstanceId();
    TPwdFieldsList* fields = folder->GetFields();
    // The owner is the folder that the fields list names as its own, so folders whose fields lists
    // name the same folder compare equal.
    if (fields != nullptr && fields->Folder() != nullptr) layout.Owner = fields->Folder()->Guid();
    return layout;
}

TPwdBase* TfrmRecords::ShownDatabase() const {
    TPwdMgrApp* app = GlobalApp();
    // The database is found again by instance id instead of through a kept pointer; null when
    // nothing is shown or the list no longer holds it.
    return m_layout.Shown && app != nullptr ? app->DatabaseList().FindByInstance(m_layout.DbInstance) : nullptr;
}

void TfrmRecords::SetFolder(TPwdFolder* folder, TDataView* dataView) {
    const TShownLayout layout = LayoutOf(folder);
    const TPwdBase* old = ShownDatabase();
    const bool oldUsable = old != nullptr && old->CanSynchronize();
    // Columns are kept only for the same database instance and layout owner; when the old database
    // could synchronize but the model has no columns, they are rebuilt anyway. Example: moving
    // between two folders with one layout keeps the widths the user dragged.
    const bool keepColumns = m_layout.Shown && layout.Shown && layout == m_layout &&
                             (!oldUsable || m_model->columnCount() > 0);
    // Set before the rows are counted, because the cell callbacks read through it.
    m_dataView = dataView;
    m_layout = layout;
    TPwdBase* database = folder != nullptr ? folder->GetBase() : nullptr;

    lvRecords->setUpdatesEnabled(false);
    // Rows drop to 0 before the columns change, so no cell is painted from the old folder's rows
    // under the new columns.
    m_model->SetRowCount(0);
    if (!keepColumns) RebuildColumns(folder);
    m_model->SetRowCount(dataView != nullptr ? dataView->Count() : 0);
    // Focus and selection are copied only from a database that can synchronize; RebuildColumns
    // shows no columns for any other.
    if (database != nullptr && database->CanSynchronize() && dataView != nullptr) {
        FocusItem(dataView->FocusedItem());
        if (IsMultiSelect() && m_model->columnCount() > 0) {
            // Runs of selected rows become one range each.
            QItemSelection marked;
            const int count = m_model->rowCount();
            for (int row = 0; row < count;) {
                if (!dataView->GetSelected(row)) {
                    ++row;
                    continue;
                }
                int last = row;
                while (last + 1 < count && dataView->GetSelected(last + 1)) ++last;
                // Each range spans all columns, as rows are selected whole. Example: selected rows
                // 1, 2, 3 and 6 give ranges 1..3 and 6..6.
                marked.select(m_model->index(row, 0), m_model->index(last, m_model->columnCount() - 1));
                row = last + 1;
            }
            if (!marked.isEmpty()) lvRecords->selectionModel()->select(marked, QItemSelectionModel::Select);
        }
    }
    lvRecords->setUpdatesEnabled(true);
    // What the list did to its own selection here is no user's change.
    SelectionTimer->stop();
}

void TfrmRecords::RebuildColumns(TPwdFolder* folder) {
    QHeaderView& header = *lvRecords->horizontalHeader();
    std::vector<QString> captions;
    std::vector<int> widths;
    TPwdFieldsList* fields = folder != nullptr ? folder->GetFields() : nullptr;
    TPwdBase* database = folder != nullptr ? folder->GetBase() : nullptr;
    if (fields != nullptr && database != nullptr && database->CanSynchronize()) {
        // Captions and widths follow the visible fields in order until GetVisibleField returns
        // null; a database that cannot synchronize gives no columns.
        for (int i = 0;; ++i) {
            TPwdField* field = fields->GetVisibleField(i);
            if (field == nullptr) break;
            captions.push_back(QString::fromStdString(field->Name()));
            widths.push_back(field->ColumnWidth());
        }
    }
    m_model->SetColumns(captions);
    // Columns the user dragged elsewhere come back in layout order.
    for (int i = 0; i < header.count(); ++i) {
        const int visual = header.visualIndex(i);
        if (visual != i) header.moveSection(visual, i);
    }
    // Widths are applied by logical index after the sections are moved back, from each field's
    // stored column width.
    for (std::size_t i = 0; i < widths.size(); ++i) header.resizeSection(static_cast<int>(i), widths[i]);
}

void TfrmRecords::ClearFolder() {
    // Only pointers and rows are dropped; the columns stay until the next SetFolder decides
    // whether to rebuild them.
    m_dataView = nullptr;
    m_layout = TShownLayout{};
    m_model->SetRowCount(0);
}

void TfrmRecords::EditRecord(int mode) {
    if (m_dataView == nullptr) return;
    // Bound before each edit: the data view of this frame may be another one than last time, and
    // binding an editor that is bound already changes nothing.
    TBaseEditorForm::BindEditor<TAddRecordForm>(m_dataView->RecordEditor());
    // Only mode 1 edits the focused record; any other value creates one.
    m_dataView->EditRecord(mode == 1, nullptr, false, std::string());
}

}  // namespace qv
