/*
 * A tool button shows the image at the selected position and opens a borderless popup grid with
 * one cell per position. The count of positions is the database's icons, plus kBuiltInIconCount,
 * plus one when a first image is set. ImageOf turns a position into a list index, and the button
 * and the grid's delegate both paint through it. A click on a cell or Enter sets the selection and
 * queues the close. Escape, or the popup hiding, also queues it, and FreeDropDown then deletes the
 * form and the grid with it.
 */
#include "ui/widgets/ImageSelect.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "database/PwdBase.h"
#include "database/PwdItems.h"
#include "ui/platform/Application.h"
#include "ui/widgets/ImageList.h"
#include "ui/platform/Scaler.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

// The sizes fall back to 16 when DM is null, so cell and button sizes can still be worked out.
TImageList* Images() { return DM != nullptr ? DM->Images16 : nullptr; }
int ImageWidth() { return Images() != nullptr ? Images()->Width() : 16; }
int ImageHeight() { return Images() != nullptr ? Images()->Height() : 16; }

/// The cells of the grid: every cell exists, the picture of each is painted by the delegate.
class TImageGridModel final : public QAbstractTableModel {
public:
    TImageGridModel(int rows, QObject* parent) : QAbstractTableModel(parent), m_rows(rows) {}
    // A flat table: a valid parent has no rows or columns.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_rows; }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : TImageSelectTree::kColumns;
    }
    // Holds no data; TImageCellDelegate paints each cell's image.
    QVariant data(const QModelIndex& /*index*/, int /*role*/) const override { return {}; }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

private:
    int m_rows;
};

/// Paints a cell's image centred on the style's cell background.
class TImageCellDelegate final : public QStyledItemDelegate {
public:
    TImageCellDelegate(TImageSelector& selector, QObject* parent) : QStyledItemDelegate(parent), m_selector(selector) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        const QWidget* widget = cell.widget;
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        // The item background, including selection and hover, is drawn first, so the image lands
        // on top of it.
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &cell, painter, widget);
        const int image = m_selector.ImageOf(TImageSelectTree::PositionOf(index.row(), index.column()));
        // Positions without an image get -1 and stay empty. The image is centred: in a 24-pixel
        // cell a 16-pixel image starts 4 pixels in.
        if (image >= 0 && Images() != nullptr && image < Images()->Count()) {
            const QPixmap pixmap = Images()->Pixmap(image);
            const QRect r = cell.rect;
            painter->drawPixmap(r.x() + (r.width() - Images()->Width()) / 2, r.y() + (r.height() - Images()->Height()) / 2,
                                pixmap);
        }
        if (cell.state & QStyle::State_HasFocus) {
            QStyleOptionFocusRect focus;
            // Copies only the QStyleOption part of the cell: state, palette, rect.
            focus.QStyleOption::operator=(cell);
            focus.rect = cell.rect.adjusted(1, 1, -1, -1);
            style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
        }
    }

private:
    TImageSelector& m_selector;
};

/// The borderless window of the grid. Qt closes a popup when the user clicks outside it, which
/// is the moment the drop-down has lost the user: it then asks its selector to free it.
class TImageDropDownForm final : public QWidget {
public:
    explicit TImageDropDownForm(TImageSelector& selector)
        : QWidget(&selector, Qt::Popup | Qt::FramelessWindowHint), m_selector(selector) {
        setObjectName(QStringLiteral("ImageSelectForm"));
    }

protected:
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        // Hidden by the selector itself while it frees the window: nothing more to do.
        if (m_selector.DropDownForm() == this) m_selector.CloseDropDown();
    }

private:
    TImageSelector& m_selector;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TImageSelectTree::TImageSelectTree(TImageSelector& selector, QWidget* parent) : QTableView(parent), m_selector(selector) {
    setObjectName(QStringLiteral("ImageSelectTree"));
    // With ScaleX(8) giving 8 and 16-pixel images, each cell is 24 pixels square.
    const int cell = ScaleX(8) + ImageWidth();
    // Rounds up: were kColumns 10, 25 positions would need 3 rows, with 5 empty cells in the last.
    const int rows = (selector.Count() + kColumns - 1) / kColumns;
    setModel(new TImageGridModel(rows, this));
    setItemDelegate(new TImageCellDelegate(selector, this));
    horizontalHeader()->hide();
    verticalHeader()->hide();
    for (QHeaderView* header : {horizontalHeader(), verticalHeader()}) {
        header->setMinimumSectionSize(0);
        header->setDefaultSectionSize(cell);
        // Both headers are fixed at the cell size, so every cell is square and the size of the
        // popup can be worked out in advance.
        header->setSectionResizeMode(QHeaderView::Fixed);
    }
    // There are no scroll bars because ShowDropDown sizes the popup to hold every row.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setShowGrid(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the grid instead of moving from cell to cell.
    setTabKeyNavigation(false);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    connect(this, &QAbstractItemView::clicked, this, [this] { GuardedCall([this] { ChooseCurrent(); }); });
}

void TImageSelectTree::ChooseCurrent() {
    const QModelIndex current = currentIndex();
    if (!current.isValid()) return;
    const int position = PositionOf(current.row(), current.column());
    // The empty cells at the end of the last row choose nothing.
    if (position >= m_selector.Count()) return;
    m_selector.SetSelected(position);
    // The close is queued, so the grid is not deleted while its own click or key handler is still
    // running.
    m_selector.CloseDropDown();
}

void TImageSelectTree::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            GuardedCall([this] { ChooseCurrent(); });
            return;
        case Qt::Key_Escape:
            event->accept();
            m_selector.CloseDropDown();
            return;
        default:
            // The arrow keys and the other keys move the current cell as QTableView does.
            QTableView::keyPressEvent(event);
    }
}

// ---------------------------------------------------------------------------------------------

TImageSelector::TImageSelector(QWidget* parent) : QToolButton(parent) {
    setObjectName(QStringLiteral("ImageSelector"));
    setAutoRaise(true);
    // The button takes the focus through Tab, not through a mouse click.
    setFocusPolicy(Qt::TabFocus);
    setIconSize(QSize(ImageWidth(), ImageHeight()));
    setFixedSize(ScaleX(12) + ImageWidth(), ScaleX(5) + ImageWidth());
    connect(this, &QToolButton::clicked, this, &TImageSelector::DropDown);
}

// A popup that is still open is freed here, so its pointers are cleared before it goes away.
TImageSelector::~TImageSelector() { FreeDropDown(); }

void TImageSelector::SetDatabase(TPwdBase* db) {
    // The database is held as its instance id, with 0 for none. Passing the same database again
    // changes nothing.
    const std::uint64_t instance = db != nullptr ? db->InstanceId() : 0;
    if (instance == m_database) return;
    m_database = instance;
    RecalcCount();
}

TPwdBase* TImageSelector::Database() const {
    TPwdMgrApp* app = GlobalApp();
    // The database is looked up again on each call, so one that is no longer in the list gives
    // nullptr.
    return m_database != 0 && app != nullptr ? app->DatabaseList().FindByInstance(m_database) : nullptr;
}

void TImageSelector::SetFirstImage(int index) {
    if (index == m_firstImage) return;
    m_firstImage = index;
    RecalcCount();
}

void TImageSelector::SetSelected(int position) {
    if (position == m_selected) return;
    m_selected = position;
    UpdateImage();
}

void TImageSelector::RecalcCount() {
    const TPwdBase* db = Database();
    // Worked example: 5 database icons and a first image give 5 + kBuiltInIconCount + 1 positions.
    // Without a database there are 0.
    m_count = db == nullptr ? 0 : db->Icons().GetCount() + kBuiltInIconCount + (m_firstImage >= 0 ? 1 : 0);
    // The chosen position may show another image now (or get one, when the database came last).
    UpdateImage();
}

int TImageSelector::ImageOf(int position) const {
    TPwdBase* db = Database();
    if (position < 0 || position >= m_count || db == nullptr) return -1;
    int id = position;
    if (m_firstImage >= 0) {
        // Position 0 is the first image itself, and the later positions shift down by one:
        // position 3 asks for id 2.
        if (position == 0) return m_firstImage;
        id = position - 1;
    }
    return DM != nullptr ? DM->GetImageIndex(*db, id) : -1;
}

void TImageSelector::UpdateImage() {
    const int image = ImageOf(m_selected);
    // An index outside the image list, or a missing list, leaves the button without an icon.
    if (image >= 0 && Images() != nullptr && image < Images()->Count())
        setIcon(Images()->Icon(image));
    else
        setIcon(QIcon());
}

void TImageSelector::DropDown() {
    // Queued, so the popup is built after the button's click handling has returned.
    QMetaObject::invokeMethod(this, [this] { GuardedCall([this] { ShowDropDown(); }); }, Qt::QueuedConnection);
}

void TImageSelector::CloseDropDown() {
    // Queued, so the form is not deleted from inside its own hideEvent or the grid's handlers.
    QMetaObject::invokeMethod(this, [this] { FreeDropDown(); }, Qt::QueuedConnection);
}

void TImageSelector::ShowDropDown() {
    // A second request while the popup is open does nothing.
    if (m_dropDown != nullptr) return;
    const int cell = ScaleX(8) + ImageWidth();
    const int rows = (m_count + TImageSelectTree::kColumns - 1) / TImageSelectTree::kColumns;
    auto* form = new TImageDropDownForm(*this);
    m_dropDown = form;
    form->setFixedSize(TImageSelectTree::kColumns * cell + ScaleX(4), rows * cell + ScaleX(4));
    auto* layout = new QVBoxLayout(form);
    // The tree's one-pixel frame and this margin make up the window's extra border.
    const int margin = std::max(0, ScaleX(4) / 2 - 1);
    layout->setContentsMargins(margin, margin, margin, margin);
    m_tree = new TImageSelectTree(*this, form);
    layout->addWidget(m_tree);
    // The grid is filled row by row, so position 13 with 10 columns would be row 1, column 3. A
    // selection out of range leaves no current cell.
    if (m_selected >= 0 && m_selected < m_count) {
        const QModelIndex current = m_tree->model()->index(m_selected / TImageSelectTree::kColumns,
                                                           m_selected % TImageSelectTree::kColumns);
        m_tree->setCurrentIndex(current);
    }
    // Opens just below the button, aligned with its left edge.
    form->move(mapToGlobal(QPoint(0, height())));
    form->show();
    // The grid takes the focus, so Enter, Escape and the arrows reach it at once.
    m_tree->setFocus(Qt::PopupFocusReason);
}

void TImageSelector::FreeDropDown() {
    if (m_dropDown == nullptr) return;
    QWidget* form = m_dropDown;
    // The pointer is cleared before hide(). The form's hideEvent then no longer finds itself as
    // DropDownForm() and queues no second close.
    m_dropDown = nullptr;
    m_tree = nullptr;
    form->hide();
    delete form;
}

}  // namespace qv
