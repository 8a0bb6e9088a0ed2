/*
 * Shows a folder's field layout as a two-column table and runs the field-list editor's commands on
 * it. The constructor builds the actions, tool bar and table, then fills the table with
 * ReloadList. Each action goes through RunCommand: it first copies the focused row into the
 * editor's CurrentRow, then runs the command only if the action is still enabled, and rebuilds the
 * table when the command returns true. m_reloading is shared by ReloadList and UpdateActions; it
 * stops the focus moves of a rebuild from rewriting CurrentRow. TFieldRowDelegate draws field
 * names indented by one row height and shows a tool tip for names that are cut off.
 */
#include "ui/dialogs/FieldsEditorForm.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHeaderView>
#include <QHelpEvent>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPainter>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/FieldListEditor.h"
#include "app/PwdMgrApp.h"
#include "base/Finally.h"
#include "ui/dialogs/AddFieldForm.h"
#include "ui/dialogs/AddSectionForm.h"
#include "ui/platform/Application.h"
#include "ui/widgets/ImageList.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

namespace strings = res::fieldseditorform;

/// The tool bar's and the menus' pictures, by name among the program's icons, with a greyed copy
/// for the disabled state. No pictures without the data module (its resources are not loaded).
class TActionImages {
public:
    // Both lists take owner as their Qt parent, so they outlive this local helper. The icons that
    // BuildActions takes from them stay valid after the helper goes out of scope.
    explicit TActionImages(QObject& owner)
        : m_images(new TImageList(ScaleX(16), ScaleX(16), &owner)),
          m_disabled(new TImageList(ScaleX(16), ScaleX(16), &owner)) {
        m_images->setObjectName(QStringLiteral("Images16"));
        m_disabled->setObjectName(QStringLiteral("Images16Disabled"));
        // With no data module both lists stay empty, so Icon returns a null icon for every name.
        if (DM == nullptr) return;
        // Icons are added in kNames order, so a name's position in kNames is its index in the
        // image lists.
        for (const char* name : kNames) TDM::AddIcon(name, *m_images);
        TDM::MakeDisabledImages(*m_images, *m_disabled);
    }

    QIcon Icon(const char* name) const {
        // The names are compared as string_view, so the text must match, not the pointer; a
        // caller's own literal "up" finds the entry.
        const auto it = std::find_if(std::begin(kNames), std::end(kNames),
                                     [name](const char* known) { return std::string_view(known) == name; });
        // For example, "up" gives index 2; an unknown name leaves it at end, which gives index 5.
        const int index = static_cast<int>(it - std::begin(kNames));
        // A null icon is returned for an unknown name, or when fewer icons were loaded than the
        // name's index needs.
        if (it == std::end(kNames) || index >= m_images->Count()) return {};
        QIcon icon;
        icon.addPixmap(m_images->Pixmap(index), QIcon::Normal);
        icon.addPixmap(m_disabled->Pixmap(index), QIcon::Disabled);
        return icon;
    }

private:
    static constexpr const char* kNames[] = {"add", "Delete", "up", "down", "EditPass"};
    TImageList* m_images;
    TImageList* m_disabled;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

QRect TFieldRowDelegate::TextArea(const QRect& cellRect, const QModelIndex& index) {
    // The indent equals the cell's height. With 20-pixel rows, a name cell spanning x 0..300 gets
    // the text area 20..300. Section rows and the Type column keep the whole cell.
    QRect area = cellRect;
    if (index.column() == 0 && index.data(IsFieldRole).toBool()) area.setLeft(area.left() + cellRect.height());
    return area;
}

void TFieldRowDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // The focused row shows by its selection.
    option->state &= ~QStyle::State_HasFocus;
}

void TFieldRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QRect text = TextArea(option.rect, index);
    // Cells with no indent are painted in the standard way.
    if (text == option.rect) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem cell = option;
    // The option passed in does not yet hold the index's text, font or state; this call loads them
    // and drops the focus flag.
    initStyleOption(&cell, index);
    const QWidget* widget = cell.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    // The indent belongs to the row: the whole cell gets the row's background and selection,
    // only the text moves right.
    QStyleOptionViewItem background = cell;
    background.text.clear();
    background.features &= ~QStyleOptionViewItem::HasDisplay;
    // The first pass draws only the background, with no text, so the selection colour also covers
    // the indent.
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
    cell.rect = text;
    // The second pass draws the text in the indented rectangle, without filling the background
    // brush again.
    cell.backgroundBrush = Qt::NoBrush;
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);
}

bool TFieldRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) {
    // Help events other than tool tips, and calls with a null event or view, go to the base class.
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const QString text = index.data(Qt::DisplayRole).toString();
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    // The margin covers both sides of the text. For example, a focus-frame margin of 2 gives 6, so
    // a text 100 pixels wide in a 104-pixel area gets a tip.
    const int margin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    // The width is measured against the text area, not the whole cell, so an indented name counts
    // the width the indent takes.
    if (!text.isEmpty() && cell.fontMetrics.horizontalAdvance(text) + margin > TextArea(option.rect, index).width()) {
        // Passing the cell's rectangle hides the tip once the mouse leaves the cell.
        QToolTip::showText(event->globalPos(), PlainToolTip(text), view->viewport(), option.rect);
    } else {
        // Hiding the tip removes one left over from another cell when this cell's text fits.
        QToolTip::hideText();
    }
    // Both branches report the event as handled, so the view adds no tool tip of its own.
    return true;
}

// ---------------------------------------------------------------------------------------------

TFieldsEditorForm::TFieldsEditorForm(TBaseFormEditor& driver, QWidget* parent)
    : TBaseEditorForm(driver, parent), m_listEditor(static_cast<TFieldListEditor&>(driver.Editor())) {
    setObjectName(QStringLiteral("FieldsEditorForm"));
    // BuildActions runs first: the tool bar adds tbtAdd and the actions, and the list's handlers
    // use pmFields and acProperties.
    BuildActions();
    BuildToolBar();
    BuildList();

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
    body->addWidget(lvFields, 1);
    body->addWidget(MakeButtons(*this));

    // The tool bar and the line sit flush with the window's edges; only the list and the buttons
    // get margins. The list's stretch factor of 1 gives it any extra height.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ToolBar);
    layout->addWidget(line);
    layout->addLayout(body, 1);
    resize(ScaleX(561), ScaleX(437));

    // The list is filled only after everything exists, because UpdateActions touches every action
    // and tbtAdd.
    ReloadList();
    lvFields->setFocus();
}

TBaseFormEditor* TFieldsEditorForm::BindEditor(TFieldListEditor& editor) {
    TBaseFormEditor* driver = TBaseEditorForm::BindEditor<TFieldsEditorForm>(editor);
    // The field dialog offers the list's sections, so it is made knowing the list editor.
    TBaseFormEditor::AttachTo(editor.FieldEditor(),
                              [&editor](TBaseFormEditor& fieldDriver) -> std::unique_ptr<QDialog> {
                                  return std::make_unique<TAddFieldForm>(fieldDriver, editor);
                              });
    TAddSectionForm::BindEditor(editor.SectionEditor());
    return driver;
}

void TFieldsEditorForm::BuildActions() {
    const TActionImages images(*this);
    const auto make = [this](const char* name, const char* caption, QIcon icon) {
        auto* action = new QAction(std::move(icon), ToQ(caption), this);
        action->setObjectName(QString::fromLatin1(name));
        // A tool button would show the caption without its "...".
        action->setIconText(action->text());
        return action;
    };
    // The two add actions have no picture of their own; they appear in the New button's menu.
    acAddField = make("acAddField", strings::sNewField, {});
    acAddSection = make("acAddSection", strings::sNewSection, {});
    acDelete = make("acDelete", strings::sDelete, images.Icon("Delete"));
    acMoveUp = make("acMoveUp", strings::sMoveUp, images.Icon("up"));
    acMoveDown = make("acMoveDown", strings::sMoveDown, images.Icon("down"));
    acProperties = make("acProperties", strings::sProperties, images.Icon("EditPass"));

    // A command's true result triggers the list reload; when it returns false, the rows are left
    // as they are.
    connect(acAddField, &QAction::triggered, this,
            [this] { RunCommand(*acAddField, [this] { return ListEditor().EditItem(false, false); }); });
    connect(acAddSection, &QAction::triggered, this,
            [this] { RunCommand(*acAddSection, [this] { return ListEditor().EditItem(false, true); }); });
    connect(acProperties, &QAction::triggered, this,
            [this] { RunCommand(*acProperties, [this] { return ListEditor().EditItem(true, false); }); });
    connect(acDelete, &QAction::triggered, this,
            [this] { RunCommand(*acDelete, [this] { return ListEditor().DeleteField(); }); });
    // The rows keep the order the move left, moved or not.
    connect(acMoveUp, &QAction::triggered, this, [this] {
        // The move commands always return true, so the list is rebuilt in the new order.
        RunCommand(*acMoveUp, [this] {
            ListEditor().MoveItem(-1);
            return true;
        });
    });
    connect(acMoveDown, &QAction::triggered, this, [this] {
        RunCommand(*acMoveDown, [this] {
            ListEditor().MoveItem(+1);
            return true;
        });
    });

    pmAdd = new QMenu(this);
    pmAdd->setObjectName(QStringLiteral("pmAdd"));
    // The same QAction objects appear in the tool bar and in both menus, so one setEnabled call in
    // UpdateActions covers every place an action is shown.
    pmAdd->addActions({acAddField, acAddSection});
    pmFields = new QMenu(this);
    pmFields->setObjectName(QStringLiteral("pmFields"));
    pmFields->addActions({acAddField, acAddSection, acMoveUp, acMoveDown, acDelete, acProperties});
    // As the default action, Properties also matches what a double-click does.
    pmFields->setDefaultAction(acProperties);

    tbtAdd = new QToolButton(this);
    tbtAdd->setObjectName(QStringLiteral("tbtAdd"));
    tbtAdd->setText(ToQ(strings::sNew));
    tbtAdd->setToolTip(ToQ(strings::sNew));
    tbtAdd->setIcon(images.Icon("add"));
    tbtAdd->setMenu(pmAdd);
    // A click opens the menu at once; the button runs no command of its own.
    tbtAdd->setPopupMode(QToolButton::InstantPopup);
}

void TFieldsEditorForm::BuildToolBar() {
    ToolBar = new QToolBar(this);
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    ToolBar->setIconSize(QSize(ScaleX(16), ScaleX(16)));
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    tbtAdd->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    ToolBar->addWidget(tbtAdd);
    ToolBar->addActions({acDelete, acMoveUp, acMoveDown, acProperties});
    // widgetForAction also returns tbtAdd for its widget action, so every tool-bar button, New
    // included, gets the minimum height.
    for (QAction* action : ToolBar->actions()) {
        if (QWidget* button = ToolBar->widgetForAction(action)) button->setMinimumHeight(ScaleX(30));
    }
}

void TFieldsEditorForm::BuildList() {
    // The table starts with no rows; ReloadList sets the row count.
    lvFields = new QTableWidget(0, 2, this);
    lvFields->setObjectName(QStringLiteral("lvFields"));
    lvFields->setHorizontalHeaderLabels({ToQ(strings::sColName), ToQ(strings::sColType)});
    lvFields->setItemDelegate(new TFieldRowDelegate(lvFields));
    lvFields->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvFields->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows are selected whole, one at a time, and cells cannot be edited in place; changes go
    // through the Properties dialog.
    lvFields->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab moves the focus out of the table instead of between its cells.
    lvFields->setTabKeyNavigation(false);
    lvFields->setShowGrid(true);
    lvFields->setWordWrap(false);
    lvFields->setCornerButtonEnabled(false);
    QHeaderView* rows = lvFields->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    // The row height is the larger of the font height and 16 scaled pixels, plus 4. For example, a
    // 13-pixel font with ScaleX(16) = 16 gives 20. This is also the indent of field names.
    rows->setDefaultSectionSize(std::max(lvFields->fontMetrics().height(), ScaleX(16)) + ScaleX(4));
    QHeaderView* columns = lvFields->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Interactive);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lvFields->setColumnWidth(0, ScaleX(300));
    lvFields->setColumnWidth(1, ScaleX(150));
    lvFields->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(lvFields, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // pos is in viewport coordinates, so it is mapped to global coordinates before the menu
        // opens.
        GuardedCall([&] { pmFields->popup(lvFields->viewport()->mapToGlobal(pos)); });
    });
    // A double-click triggers Properties, so it goes through RunCommand and does nothing while
    // that action is disabled.
    connect(lvFields, &QTableWidget::cellDoubleClicked, this, [this](int, int) { acProperties->trigger(); });
    // This signal also fires while ReloadList rebuilds the rows; UpdateActions ignores it then.
    connect(lvFields->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { GuardedCall([this] { UpdateActions(); }); });
}

void TFieldsEditorForm::ReloadList() {
    TFieldListEditor& editor = ListEditor();
    {
        // While the rows are rebuilt the list's focus passes through other rows: the editor's
        // current row is not to follow it.
        m_reloading = true;
        const TFinally reloading([this] { m_reloading = false; });
        // clearContents deletes the items but keeps the row count; setRowCount then matches the
        // count to the editor's rows.
        lvFields->clearContents();
        lvFields->setRowCount(editor.Rows().Count());
        for (std::int32_t i = 0; i < editor.Rows().Count(); ++i) {
            const TFieldsEditorField& row = editor.Row(i);
            auto* name = new QTableWidgetItem(ToQ(row.Name()));
            // The delegate reads this role to decide whether to indent the name.
            name->setData(TFieldRowDelegate::IsFieldRole, !row.IsSection());
            auto* type = new QTableWidgetItem(
                row.IsSection() ? QString() : ToQ(editor.App().FieldTypeCaption(row.FieldType, row.SubType)));
            if (row.IsSection()) {
                QFont bold = lvFields->font();
                bold.setBold(true);
                name->setFont(bold);
                type->setFont(bold);
            }
            lvFields->setItem(i, 0, name);
            lvFields->setItem(i, 1, type);
        }
        // A CurrentRow of -1, or one at or past the row count, focuses no row.
        if (editor.CurrentRow >= 0 && editor.CurrentRow < editor.Rows().Count()) {
            lvFields->setCurrentCell(editor.CurrentRow, 0);
            lvFields->scrollToItem(lvFields->item(editor.CurrentRow, 0));
        } else {
            // Set explicitly, so that the list taking the focus does not make its first row the
            // focused one: the commands on a row wait until the user picks one.
            lvFields->setCurrentIndex(QModelIndex());
        }
    }
    // This call comes after the guard has reset m_reloading, so here it does run: it copies the
    // newly focused row into CurrentRow and sets the actions.
    UpdateActions();
}

void TFieldsEditorForm::UpdateActions() {
    // Without this check, the rows focused in passing during a rebuild would be written into
    // CurrentRow.
    if (m_reloading) return;
    TFieldListEditor& editor = ListEditor();
    const int focused = lvFields->currentRow();
    // With no focused row, or one out of range, CurrentRow becomes -1.
    editor.CurrentRow = focused >= 0 && focused < editor.Rows().Count() ? focused : -1;
    // A read-only layout is only looked at: its rows open their (read-only) properties.
    const bool writable = !editor.ReadOnly();
    acAddField->setEnabled(writable);
    acAddSection->setEnabled(writable);
    // tbtAdd is a widget with a menu, not one of the actions, so it is enabled here separately.
    tbtAdd->setEnabled(writable);
    // Delete also needs the editor's IsUserField check on the current row.
    acDelete->setEnabled(writable && editor.IsUserField());
    acProperties->setEnabled(editor.CurrentRow >= 0);
    // The move actions follow the editor's CanMoveItem alone, with no separate read-only check
    // here.
    acMoveUp->setEnabled(editor.CanMoveItem(-1));
    acMoveDown->setEnabled(editor.CanMoveItem(+1));
}

void TFieldsEditorForm::RunCommand(QAction& action, const std::function<bool()>& command) {
    GuardedCall([&] {
        // The current row as the list shows it now; a command that does not apply to it stays off.
        UpdateActions();
        // A command whose action is disabled for the current row is never run, and the list is not
        // reloaded.
        if (action.isEnabled() && command()) ReloadList();
    });
}

}  // namespace qv
