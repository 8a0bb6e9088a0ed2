#pragma once

// The record list of the main window: one row per item of the data view, one column per visible
// field of the folder's layout, every cell read from the data view when it is painted. The list
// holds no copy of a record. Selection and focus go back to the data view only once the user has
// stopped changing them for 100 ms, in one update, so that the data view fires one change.

#include <QWidget>

#include <cstdint>
#include <functional>

#include "base/Guid.h"

class QTableView;
class QTimer;

namespace qv {

class TDataView;
class TPwdBase;
class TPwdFieldsList;
class TPwdFolder;
class TPwdItem;
class TVirtualListModel;

class TfrmRecords final : public QWidget {
    Q_OBJECT
public:
    explicit TfrmRecords(QWidget* parent = nullptr);
    ~TfrmRecords() override;

    QTableView* lvRecords = nullptr;
    /// 100 ms, single shot; restarted by every change of selection or focus.
    QTimer* SelectionTimer = nullptr;
    /// The list's double-click command (the main window's edit command); Enter runs it too.
    std::function<void()> OnDblClick;

    /// The data view whose items are the rows (it lives as long as the controller).
    TDataView* DataView() const { return m_dataView; }
    TVirtualListModel& Model() const { return *m_model; }

    void SetMultiSelect(bool enabled);
    bool IsMultiSelect() const;
    /// Shows the data view's items as the rows of folder; keeps the columns (and the widths the
    /// user gave them) when folder has the layout of the folder shown before.
    void SetFolder(TPwdFolder* folder, TDataView* dataView);
    /// Forgets folder and data view, before their items may go.
    void ClearFolder();
    /// Focuses and selects item's row and scrolls it into view; nil clears focus and selection.
    void FocusItem(TPwdItem* item);
    /// The focused row's item, or the one selected row's when the focused row is not selected;
    /// nil without a focused or selected row.
    TPwdItem* GetFocusedItem() const;
    /// Writes a selection change that still waits for its 100 ms to the data view now, so that
    /// a command acts on the row the list shows.
    void CommitSelection();
    /// 0 creates a record in the current folder, 1 edits the focused one, through the data view's
    /// record editor (whose dialog is bound to it by then).
    void EditRecord(int mode);

    // The list's handlers.
    QString lvRecordsGetText(int row, int column) const;
    int lvRecordsGetImageIndex(int row, int column) const;
    void SelectionTimerTimer();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool RowValid(int row) const;
    void RebuildColumns(TPwdFolder* folder);
    void RestartSelectionTimer();
    /// The row of the current index, or -1.
    int FocusedRow() const;
    /// The column of the layout's title field (the first when it is not shown).
    int TitleColumn() const;

    /// Which columns are shown: the database (by instance id) and the folder whose layout gave
    /// them (by GUID). No pointer is kept: the folder, its layout or its database may be freed
    /// before the next SetFolder, which compares these and looks the database up.
    struct TShownLayout {
        bool Shown = false;
        std::uint64_t DbInstance = 0;
        TGuid Owner{};
        bool operator==(const TShownLayout&) const = default;
    };
    /// What a folder's layout is to this frame.
    static TShownLayout LayoutOf(TPwdFolder* folder);
    /// The database of the folder shown, looked up in the controller's list; nil when gone.
    TPwdBase* ShownDatabase() const;

    TVirtualListModel* m_model = nullptr;
    TDataView* m_dataView = nullptr;
    TShownLayout m_layout;
};

}  // namespace qv
