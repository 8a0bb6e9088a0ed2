#include "ui/widgets/VirtualList.h"

#include <QFocusEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPalette>

#include <algorithm>
#include <utility>

#include "ui/widgets/ImageList.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

TVirtualListModel::TVirtualListModel(TGetText getText, TGetImageIndex getImageIndex, QObject* parent)
    : QAbstractTableModel(parent), m_getText(std::move(getText)), m_getImageIndex(std::move(getImageIndex)) {}

int TVirtualListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rowCount;
}

int TVirtualListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_captions.size());
}

QVariant TVirtualListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const int row = index.row();
    ++m_counters.DataCalls;
    if (m_counters.LowestRow < 0 || row < m_counters.LowestRow) m_counters.LowestRow = row;
    if (row > m_counters.HighestRow) m_counters.HighestRow = row;
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: {
            if (!m_getText) return {};
            QString text = m_getText(row, index.column());
            if (text.isEmpty()) return {};
            // Titles and values come from the file: a tool tip must not read them as markup.
            return role == Qt::ToolTipRole ? PlainToolTip(text) : text;
        }
        case Qt::DecorationRole: {
            if (!m_getImageIndex || DM == nullptr || DM->Images16 == nullptr) return {};
            const int image = m_getImageIndex(row, index.column());
            if (image < 0 || image >= DM->Images16->Count()) return {};
            return DM->Images16->Image(image);
        }
        default:
            return {};
    }
}

QVariant TVirtualListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= static_cast<int>(m_captions.size())) return {};
    return m_captions[static_cast<std::size_t>(section)];
}

Qt::ItemFlags TVirtualListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void TVirtualListModel::SetRowCount(int count) {
    count = std::max(count, 0);
    if (count < m_rowCount) {
        beginRemoveRows(QModelIndex(), count, m_rowCount - 1);
        m_rowCount = count;
        endRemoveRows();
    } else if (count > m_rowCount) {
        beginInsertRows(QModelIndex(), m_rowCount, count - 1);
        m_rowCount = count;
        endInsertRows();
    }
}

void TVirtualListModel::SetColumns(const std::vector<QString>& captions) {
    if (!m_captions.empty()) {
        beginRemoveColumns(QModelIndex(), 0, static_cast<int>(m_captions.size()) - 1);
        m_captions.clear();
        endRemoveColumns();
    }
    if (!captions.empty()) {
        beginInsertColumns(QModelIndex(), 0, static_cast<int>(captions.size()) - 1);
        m_captions = captions;
        endInsertColumns();
    }
}

void TVirtualListModel::CellsChanged() {
    if (m_rowCount > 0 && !m_captions.empty())
        emit dataChanged(index(0, 0), index(m_rowCount - 1, static_cast<int>(m_captions.size()) - 1));
}

void TNoFocusRectDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~QStyle::State_HasFocus;
}

int TVirtualListView::TitleColumn() const {
    const int columns = model() != nullptr ? model()->columnCount(rootIndex()) : 0;
    const int column = GetTitleColumn ? GetTitleColumn() : 0;
    return column >= 0 && column < columns ? column : 0;
}

QModelIndex TVirtualListView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (action != MoveHome && action != MoveEnd) return QTableView::moveCursor(action, modifiers);
    const QAbstractItemModel* list = model();
    const int rows = list != nullptr ? list->rowCount(rootIndex()) : 0;
    if (rows == 0 || list->columnCount(rootIndex()) == 0) return {};
    // The title's column, not the one of the cell last clicked: the row the keys go to shows by
    // its title, and Up and Down keep that column in view from there.
    return list->index(action == MoveHome ? 0 : rows - 1, TitleColumn(), rootIndex());
}

void TVirtualListView::keyPressEvent(QKeyEvent* event) {
    QTableView::keyPressEvent(event);
    // The view scrolls only to a current index that changed: on the row and column it was on
    // already, the title would stay scrolled out of sight.
    if ((event->key() == Qt::Key_Home || event->key() == Qt::Key_End) && currentIndex().isValid())
        scrollTo(currentIndex());
}

bool TVirtualListView::SelectCurrentRow() {
    const QAbstractItemModel* list = model();
    if (list == nullptr || list->rowCount(rootIndex()) == 0 || list->columnCount(rootIndex()) == 0) return false;
    QItemSelectionModel& selection = *selectionModel();
    QModelIndex current = selection.currentIndex();
    bool selected = false;
    if (!selection.hasSelection()) {
        // Without this the view would make the first row current unselected: no row would show
        // where the keys act, the commands would find nothing, and Down would go to the second.
        current = list->index(current.isValid() ? current.row() : 0, TitleColumn(), rootIndex());
        selection.setCurrentIndex(current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        selected = true;
    }
    if (current.isValid()) scrollTo(current, QAbstractItemView::EnsureVisible);
    return selected;
}

void TVirtualListView::focusInEvent(QFocusEvent* event) {
    // A click selects what it hits by itself.
    if (event->reason() != Qt::MouseFocusReason && SelectCurrentRow()) emit SelectedOnEntry();
    QTableView::focusInEvent(event);
}

QItemSelectionModel::SelectionFlags TVirtualListView::selectionCommand(const QModelIndex& index,
                                                                       const QEvent* event) const {
    if (event != nullptr && event->type() == QEvent::KeyPress) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if ((key.key() == Qt::Key_Home || key.key() == Qt::Key_End) && (key.modifiers() & Qt::ControlModifier)) {
            // With several rows selectable, Ctrl would move the current row alone and leave the
            // selection behind, where the commands would act on it.
            const QKeyEvent plain(QEvent::KeyPress, key.key(), key.modifiers() & ~Qt::ControlModifier);
            return QTableView::selectionCommand(index, &plain);
        }
    }
    return QTableView::selectionCommand(index, event);
}

void SetUpVirtualList(TVirtualListView& view, TVirtualListModel& model) {
    view.setModel(&model);
    view.setItemDelegate(new TNoFocusRectDelegate(&view));
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setSelectionMode(QAbstractItemView::SingleSelection);
    view.setEditTriggers(QAbstractItemView::NoEditTriggers);
    view.setTabKeyNavigation(false);
    view.setShowGrid(true);
    view.setWordWrap(false);
    view.setCornerButtonEnabled(false);
    view.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setIconSize(QSize(16, 16));
    // Rows have one height, so the view never measures a row it does not paint.
    QHeaderView* rows = view.verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(std::max(view.fontMetrics().height(), 16) + 4);
    QHeaderView* columns = view.horizontalHeader();
    columns->setSectionsMovable(true);
    columns->setSectionResizeMode(QHeaderView::Interactive);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // An unfocused list keeps its selection visible, in the colour of form backgrounds.
    QPalette palette = view.palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Active, QPalette::Window));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, palette.color(QPalette::Active, QPalette::Text));
    view.setPalette(palette);
}

QString OneLine(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

}  // namespace qv
