#pragma once

// The list behind the record list and the search results: a table whose only per-row state is
// the row count. Every cell is asked for when the view paints it, through the frame's own text
// and image handlers, so that a folder of 100,000 records costs what the visible rows cost.
// Rows and columns change by insertion and removal, never by a reset, so that the column widths
// the user set survive a change of the row count.

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QStyledItemDelegate>
#include <QString>
#include <QTableView>

#include <cstdint>
#include <functional>
#include <vector>

namespace qv {

class TVirtualListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    /// (row, column) -> the cell's text.
    using TGetText = std::function<QString(int row, int column)>;
    /// (row, column) -> the index of the cell's image in the data module's Images16, -1 for none.
    using TGetImageIndex = std::function<int(int row, int column)>;

    TVirtualListModel(TGetText getText, TGetImageIndex getImageIndex, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /// Rows removed at the end or appended; the columns keep their sizes.
    void SetRowCount(int count);
    /// Removes every column, then adds one per caption.
    void SetColumns(const std::vector<QString>& captions);
    /// Every painted cell asks again.
    void CellsChanged();

    /// What the views asked for, so that tests and benchmarks see which rows were touched.
    struct TCounters {
        std::int64_t DataCalls = 0;
        int LowestRow = -1;
        int HighestRow = -1;
    };
    const TCounters& Counters() const { return m_counters; }
    void ResetCounters() { m_counters = {}; }

private:
    TGetText m_getText;
    TGetImageIndex m_getImageIndex;
    int m_rowCount = 0;
    std::vector<QString> m_captions;
    mutable TCounters m_counters;
};

/// Draws the cells without the focus rectangle: the focused row shows by its selection.
class TNoFocusRectDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

/// The view both lists use: a list of rows shown in columns. Home and End go to the first and last
/// row, as in any list, where a table's go to the first and last column of the row; with Ctrl
/// they do the same, and select as they do without it. Either lands on the title's column and
/// brings it into view, however far the list was scrolled sideways. A list entered from the
/// keyboard (Tab, or a command that gives it the focus) shows the row its keys act on selected.
class TVirtualListView final : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;

    /// The column of the rows' titles; unset: the first column.
    std::function<int()> GetTitleColumn;

signals:
    /// The list got the focus from the keyboard without a selection and has selected the row
    /// that was current (the first when none was).
    void SelectedOnEntry();

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int TitleColumn() const;
    /// Without a selection, makes the current row (the first when there is none) current and
    /// selected; scrolls the current row into view. True when it selected a row.
    bool SelectCurrentRow();
};

/// The look both lists share: whole rows selected, grid lines, no row header, fixed row height,
/// read-only, movable and resizable columns, the unfocused selection in the form colour.
void SetUpVirtualList(TVirtualListView& view, TVirtualListModel& model);

/// text with every line break (CR LF, CR or LF) turned into a blank: a cell shows one line.
QString OneLine(QString text);

}  // namespace qv
