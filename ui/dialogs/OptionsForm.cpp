/*
 * Builds a paged options dialog: a tree on the left picks one page of a stacked widget on the
 * right, and a label on a gradient bar above the page shows that page's title. Each tree node
 * stores its page pointer under kPageRole. tvPagesChange turns a tree selection into the shown
 * page and title, and PagesChange turns a page switch made elsewhere back into a tree selection;
 * m_changing stops each from undoing the other. TOptionsForm fills the Security and Locations
 * pages and keeps its own folder list, with a fixed mark on each entry. Its driver copies that
 * list into the editor's Locations only after the common reading of the named controls succeeds.
 */
#include "ui/dialogs/OptionsForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include <string>

#include "app/AppOptions.h"
#include "app/PwdMgrApp.h"
#include "base/Format.h"
#include "ui/platform/Application.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/CustomWizard.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {

namespace msg = res::options;


// A list entry's mark: the folder comes from a policy and the user may not change it.
constexpr int kFixedRole = Qt::UserRole;
// A tree node's page.
constexpr int kPageRole = Qt::UserRole;

// The editor field whose read-only state decides whether ed_DbFileNameTemplate can be typed in.
constexpr char kFieldTemplate[] = "DbFileNameTemplate";

}  // namespace

// =============================================================================================
// TGradientBar

TGradientBar::TGradientBar(QWidget* parent) : QWidget(parent) {}

void TGradientBar::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const int w = width();
    // The gradient runs from x = -w/5 to x = w, so the visible bar starts a sixth of the way in.
    // For example, with w = 300 it spans -60..300, which is 360 pixels, and x = 0 lies 60/360
    // along it.
    QLinearGradient gradient(QPointF(-w / 5.0, 0), QPointF(w, 0));
    gradient.setColorAt(0, palette().color(QPalette::WindowText));
    gradient.setColorAt(1, palette().color(QPalette::Window));
    painter.fillRect(rect(), gradient);
}

// =============================================================================================
// TCustomOptionsForm

TCustomOptionsForm::TCustomOptionsForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      TFormEx(static_cast<QWidget&>(*this)) {
    setObjectName(QStringLiteral("CustomOptionsForm"));
    setWindowTitle(QString::fromUtf8(msg::sCaption));
    setMinimumSize(ScaleX(500), ScaleX(300));
    resize(ScaleX(500), ScaleX(300));

    tvPages = new QTreeWidget(this);
    tvPages->setObjectName(QStringLiteral("tvPages"));
    tvPages->setHeaderHidden(true);
    tvPages->setColumnCount(1);
    tvPages->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvPages->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvPages->setSelectionMode(QAbstractItemView::SingleSelection);
    tvPages->setRootIsDecorated(false);
    tvPages->setItemsExpandable(false);
    tvPages->setExpandsOnDoubleClick(false);
    tvPages->setUniformRowHeights(false);
    tvPages->setIndentation(ScaleX(12));
    tvPages->setFixedWidth(ScaleX(173));
    {
        // The chosen page stays marked while the focus is on the page's controls.
        QPalette palette = tvPages->palette();
        palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Active, QPalette::Highlight));
        palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                         palette.color(QPalette::Active, QPalette::HighlightedText));
        tvPages->setPalette(palette);
    }
    // Every change of the current node goes through tvPagesChange, whether it comes from the
    // mouse, the keys or setCurrentItem; the previous node is not needed.
    connect(tvPages, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* node, QTreeWidgetItem*) { GuardedCall([this, node] { tvPagesChange(node); }); });
    // Nodes never collapse: a hidden page could not be reached.
    connect(tvPages, &QTreeWidget::itemCollapsed, this, [](QTreeWidgetItem* node) { node->setExpanded(true); });

    Gradient = new TGradientBar(this);
    Gradient->setObjectName(QStringLiteral("Gradient"));
    Gradient->setFixedHeight(ScaleX(21));
    // The label is a child of the bar, so it is drawn on top of the gradient.
    txPageTitle = new QLabel(Gradient);
    txPageTitle->setObjectName(QStringLiteral("txPageTitle"));
    {
        QFont font = txPageTitle->font();
        font.setBold(true);
        font.setPixelSize(ScaleX(11));
        txPageTitle->setFont(font);
        QPalette palette = txPageTitle->palette();
        // The title is drawn in the window colour, which contrasts with the window-text colour the
        // gradient begins with on the left.
        palette.setColor(QPalette::WindowText, palette.color(QPalette::Window));
        txPageTitle->setPalette(palette);
    }
    auto* titleLayout = new QHBoxLayout(Gradient);
    titleLayout->setContentsMargins(ScaleX(6), 0, ScaleX(6), 0);
    titleLayout->addWidget(txPageTitle);

    Pages = new QStackedWidget(this);
    Pages->setObjectName(QStringLiteral("Pages"));
    // Every switch of the stack calls this, including the one tvPagesChange makes; m_changing
    // tells the two apart.
    connect(Pages, &QStackedWidget::currentChanged, this, [this](int) { GuardedCall([this] { PagesChange(); }); });

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);

    Buttons = MakeButtons(*this);
    // Unbound, OK just closes; the options driver replaces this with its validating click.
    connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
    layout->setHorizontalSpacing(ScaleX(7));
    layout->setVerticalSpacing(ScaleX(7));
    // The tree takes column 0 of rows 0 and 1, beside both the title bar and the pages. The bevel
    // and the buttons span both columns. Row 1 and column 1 take all extra space, so resizing the
    // dialog grows only the page area.
    layout->addWidget(tvPages, 0, 0, 2, 1);
    layout->addWidget(Gradient, 0, 1);
    layout->addWidget(Pages, 1, 1);
    layout->addWidget(Bevel1, 2, 0, 1, 2);
    layout->addWidget(Buttons, 3, 0, 1, 2);
    layout->setRowStretch(1, 1);
    layout->setColumnStretch(1, 1);
}

QTreeWidgetItem* TCustomOptionsForm::AddPage(const QString& text, QWidget* page, QTreeWidgetItem* parent) {
    auto* node = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tvPages);
    node->setText(0, text);
    node->setToolTip(0, text);
    // Stored as QObject* so that PageOf can read it back with qobject_cast; a null page stores a
    // null pointer, which marks a grouping node.
    node->setData(0, kPageRole, QVariant::fromValue(static_cast<QObject*>(page)));
    // A page already in the stack is not added again, so a page added earlier keeps its single
    // stack slot, as does one page shown by several nodes.
    if (page != nullptr && Pages->indexOf(page) < 0) Pages->addWidget(page);
    // Items cannot be expanded from the tree itself, so the parent is opened here to make its
    // children visible.
    if (parent != nullptr) parent->setExpanded(true);
    return node;
}

QWidget* TCustomOptionsForm::PageOf(const QTreeWidgetItem* node) {
    if (node == nullptr) return nullptr;
    // An empty role, or an object that is not a widget, gives nullptr through qobject_cast.
    return qobject_cast<QWidget*>(node->data(0, kPageRole).value<QObject*>());
}

QString TCustomOptionsForm::PageTitle(const QTreeWidgetItem& node) {
    // For example, a node "Folders" under "Locations" gives "Locations :: Folders", while a
    // top-level node gives just its own text.
    if (const QTreeWidgetItem* parent = node.parent())
        return parent->text(0) + QString::fromUtf8(msg::sTitleSeparator) + node.text(0);
    return node.text(0);
}

void TCustomOptionsForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    GuardedCall([this] {
        // Selecting the first node emits currentItemChanged, which shows its page. Otherwise the
        // current node is shown again, so the page and title match the tree when the dialog
        // reopens; a null node, as in an empty tree, is ignored by tvPagesChange.
        if (tvPages->currentItem() == nullptr && tvPages->topLevelItemCount() > 0)
            tvPages->setCurrentItem(tvPages->topLevelItem(0));
        else
            tvPagesChange(tvPages->currentItem());
    });
}

void TCustomOptionsForm::tvPagesChange(QTreeWidgetItem* node) {
    if (node == nullptr) return;
    if (QWidget* page = PageOf(node)) {
        // Held while the stack switches, because currentChanged calls PagesChange synchronously
        // and it should not search the tree for the node just chosen.
        m_changing = true;
        Pages->setCurrentWidget(page);
        m_changing = false;
        txPageTitle->setText(PageTitle(*node));
        return;
    }
    // A grouping node shows no page: its first child's page, unless the user is moving up out of
    // that page, who then goes on to the node before.
    QTreeWidgetItem* next = node->childCount() > 0 ? node->child(0) : nullptr;
    // Example: top nodes A (a page) and G (a group) with child G1. Moving down from A onto G
    // selects G1. Pressing Up from G1 onto G finds G1's page already shown, so the selection goes
    // to A instead.
    if (next == nullptr || PageOf(next) == Pages->currentWidget()) next = tvPages->itemAbove(node);
    // Selecting next runs tvPagesChange again for that node, so a chain of grouping nodes is
    // passed one by one. A grouping node with neither a child nor a node above it stays selected,
    // and the old page stays shown.
    if (next != nullptr && next != node) tvPages->setCurrentItem(next);
}

void TCustomOptionsForm::PagesChange() {
    if (m_changing) return;
    QWidget* shown = Pages->currentWidget();
    // Walks every node in tree order and selects the first one that shows the page; if no node
    // shows it, the selection stays as it is.
    for (QTreeWidgetItemIterator it(tvPages); *it != nullptr; ++it) {
        if (PageOf(*it) == shown) {
            if (tvPages->currentItem() != *it) tvPages->setCurrentItem(*it);
            return;
        }
    }
}

// =============================================================================================
// TOptionsForm

TOptionsForm::TOptionsForm(TBaseFormEditor& driver, QWidget* parent)
    : TCustomOptionsForm(parent), m_optionsEditor(dynamic_cast<TOptionsUI&>(driver.Editor())) {
    // m_optionsEditor was bound by a reference dynamic_cast, which throws std::bad_cast unless the
    // driver's editor is a TOptionsUI.
    setObjectName(QStringLiteral("OptionsForm"));
    resize(ScaleX(643), ScaleX(342));

    pgGeneral = new QWidget;
    pgGeneral->setObjectName(QStringLiteral("pgGeneral"));
    Pages->addWidget(pgGeneral);

    // Locations
    pgLocations = new QWidget;
    pgLocations->setObjectName(QStringLiteral("pgLocations"));
    txLocations = new QLabel(QString::fromUtf8(msg::sFoldersLabel), pgLocations);
    txLocations->setObjectName(QStringLiteral("txLocations"));
    ed_DbLocations = new QListWidget(pgLocations);
    ed_DbLocations->setObjectName(QStringLiteral("ed_DbLocations"));
    ed_DbLocations->setSelectionMode(QAbstractItemView::SingleSelection);
    txLocations->setBuddy(ed_DbLocations);
    auto makeButton = [this](const char* name, const char* text) {
        auto* button = new QPushButton(QString::fromUtf8(text), pgLocations);
        button->setObjectName(QString::fromUtf8(name));
        return button;
    };
    btAddFolder = makeButton("btAddFolder", msg::sAddFolderButton);
    btEditFolder = makeButton("btEditFolder", msg::sEditFolderButton);
    btDelFolder = makeButton("btDelFolder", msg::sDelFolderButton);
    btDefaults = makeButton("btDefaults", msg::sDefaultsButton);
    btDefaults->hide();
    tx_DbFileNameTemplate = new QLabel(pgLocations);
    tx_DbFileNameTemplate->setObjectName(QStringLiteral("tx_DbFileNameTemplate"));
    ed_DbFileNameTemplate = new QLineEdit(pgLocations);
    ed_DbFileNameTemplate->setObjectName(QStringLiteral("ed_DbFileNameTemplate"));
    ed_DbFileNameTemplate->setFixedWidth(ScaleX(180));
    tx_DbFileNameTemplate->setBuddy(ed_DbFileNameTemplate);
    {
        // The three folder buttons stack at the top beside the list, the hidden defaults button
        // sits at the bottom, and the template row is pushed to the right.
        auto* buttons = new QVBoxLayout;
        for (QPushButton* button : {btAddFolder, btEditFolder, btDelFolder}) buttons->addWidget(button);
        buttons->addStretch(1);
        buttons->addWidget(btDefaults);
        auto* list = new QHBoxLayout;
        list->addWidget(ed_DbLocations, 1);
        list->addLayout(buttons);
        auto* fileTemplate = new QHBoxLayout;
        fileTemplate->addStretch(1);
        fileTemplate->addWidget(tx_DbFileNameTemplate);
        fileTemplate->addWidget(ed_DbFileNameTemplate);
        auto* page = new QVBoxLayout(pgLocations);
        page->setContentsMargins(0, 0, 0, 0);
        page->addWidget(txLocations);
        page->addLayout(list, 1);
        page->addLayout(fileTemplate);
    }
    // The page is already in the stack at this point, so AddPage in FormCreate only creates its
    // tree node.
    Pages->addWidget(pgLocations);

    // Security
    pgSecurity = new QWidget;
    pgSecurity->setObjectName(QStringLiteral("pgSecurity"));
    ed_InactiveTimeoutEnabled = new QCheckBox(pgSecurity);
    ed_InactiveTimeoutEnabled->setObjectName(QStringLiteral("ed_InactiveTimeoutEnabled"));
    // Checked before its toggled handler is connected, so nothing runs yet; FormCreate syncs the
    // minutes controls by calling the handler itself.
    ed_InactiveTimeoutEnabled->setChecked(true);
    ed_InactiveTimeout = new QSpinBox(pgSecurity);
    ed_InactiveTimeout->setObjectName(QStringLiteral("ed_InactiveTimeout"));
    ed_InactiveTimeout->setRange(kMinInactiveMinutes, kMaxInactiveMinutes);
    // At least the layout's width; wide enough for the five digits of the largest value.
    ed_InactiveTimeout->setMinimumWidth(ScaleX(54));
    txInactiveMinutes = new QLabel(QString::fromUtf8(msg::sMinutes), pgSecurity);
    txInactiveMinutes->setObjectName(QStringLiteral("txInactiveMinutes"));
    {
        auto* row = new QHBoxLayout;
        row->addWidget(ed_InactiveTimeoutEnabled);
        row->addWidget(ed_InactiveTimeout);
        row->addWidget(txInactiveMinutes);
        row->addStretch(1);
        auto* page = new QVBoxLayout(pgSecurity);
        page->setContentsMargins(0, 0, 0, 0);
        page->addLayout(row);
        page->addStretch(1);
    }
    Pages->addWidget(pgSecurity);

    // Edit and Remove depend on the current entry and its fixed mark, so they are refreshed on
    // every selection change.
    connect(ed_DbLocations, &QListWidget::itemSelectionChanged, this,
            [this] { GuardedCall([this] { UpdateButtons(); }); });
    connect(ed_DbLocations, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem*) { GuardedCall([this] { ed_DbLocationsDblClick(); }); });
    connect(btAddFolder, &QPushButton::clicked, this, [this] { GuardedCall([this] { btAddFolderClick(); }); });
    connect(btEditFolder, &QPushButton::clicked, this, [this] { GuardedCall([this] { btEditFolderClick(); }); });
    connect(btDelFolder, &QPushButton::clicked, this, [this] { GuardedCall([this] { btDelFolderClick(); }); });
    // Also runs when the binding loads the box's state.
    connect(ed_InactiveTimeoutEnabled, &QCheckBox::toggled, this,
            [this](bool) { GuardedCall([this] { ed_InactiveTimeoutEnabledChange(); }); });

    FormCreate();
}

TBaseFormEditor* TOptionsForm::BindEditor(TCustomEditor& editor) {
    return TBaseFormEditor::AttachTo<TOptionsFormEditor>(
        editor, [](TBaseFormEditor& driver) -> std::unique_ptr<QDialog> { return std::make_unique<TOptionsForm>(driver); });
}

void TOptionsForm::FormCreate() {
    // Security first: the dialog opens on it.
    AddPage(QString::fromUtf8(msg::sSecurity), pgSecurity);
    AddPage(QString::fromUtf8(msg::sLocations), pgLocations);

    TDbLocations& locations = m_optionsEditor.Locations();
    // With user locations off, Add and the list are disabled. UpdateButtons reads Add's enabled
    // state, so Edit and Remove stay disabled too.
    if (!locations.UserLocationsEnabled()) EnableControls(false, {btAddFolder, ed_DbLocations});
    for (int i = 0; i < locations.Count(); ++i) {
        auto* entry = new QListWidgetItem(ToQ(locations.Get(i)), ed_DbLocations);
        // The policy mark is read back by UpdateButtons and ReadLocations.
        entry->setData(kFixedRole, locations.IsFixed(i));
    }
    // The binding shows the template but knows nothing of read-only fields: a template fixed by a
    // policy or by a fixed first folder is not applied, so it is not offered for typing either.
    if (const TEditorField* field = m_optionsEditor.Fields().FindField(kFieldTemplate); field && field->ReadOnly()) {
        SetControlReadOnly(ed_DbFileNameTemplate, true, TReadOnlyColour::ButtonFace);
    }
    // The box may have been set without emitting toggled, so the spin box and label are synced
    // once here.
    ed_InactiveTimeoutEnabledChange();
    // No entry is selected yet, so Edit and Remove start disabled.
    UpdateButtons();
}

void TOptionsForm::UpdateButtons() {
    QListWidgetItem* selected = ed_DbLocations->currentItem();
    // currentItem can stay set after the selection is cleared, so isSelected is checked as well.
    // btAddFolder being enabled stands for user locations being allowed.
    const bool editable = btAddFolder->isEnabled() && selected != nullptr && selected->isSelected() &&
                          !selected->data(kFixedRole).toBool();
    btEditFolder->setEnabled(editable);
    btDelFolder->setEnabled(editable);
}

bool TOptionsForm::IsListed(const QString& path) const {
    for (int i = 0; i < ed_DbLocations->count(); ++i) {
        // The comparison ignores case, so "C:/Data" counts as already listed when "c:/data" is.
        if (ed_DbLocations->item(i)->text().compare(path, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

void TOptionsForm::EditFolder(bool edit) {
    QListWidgetItem* selected = edit ? ed_DbLocations->currentItem() : nullptr;
    if (edit && selected == nullptr) return;
    // Editing starts the folder dialog from the entry's path; adding starts it from an empty one.
    const QString path = ToQ(m_optionsEditor.App().EditFolderPath(
        selected != nullptr ? selected->text().toStdString() : std::string(), std::string()));
    // An empty answer changes nothing. So does a path already in the list in any letter case,
    // which includes the edited entry's own path.
    if (!path.isEmpty() && !IsListed(path)) {
        if (selected != nullptr) {
            selected->setText(path);
        } else {
            auto* entry = new QListWidgetItem(path, ed_DbLocations);
            // Folders the user adds are never fixed, so they can later be edited or removed.
            entry->setData(kFixedRole, false);
            // Made current so that Edit and Remove apply to the new entry at once.
            ed_DbLocations->setCurrentItem(entry);
        }
    }
    UpdateButtons();
}

void TOptionsForm::btAddFolderClick() { EditFolder(false); }

void TOptionsForm::btEditFolderClick() { EditFolder(true); }

void TOptionsForm::btDelFolderClick() {
    QListWidgetItem* selected = ed_DbLocations->currentItem();
    if (selected == nullptr) return;
    const std::string question = Format(msg::sDelDbFolderWarning, selected->text().toStdString());
    // Enter keeps the folder in the list.
    if (m_optionsEditor.App().MessageBox(question, mbYesNo | mbIconConfirm | mbDefButton2) == idYes) {
        const int row = ed_DbLocations->row(selected);
        // takeItem hands ownership of the entry back, so it is deleted here.
        delete ed_DbLocations->takeItem(row);
        const int count = ed_DbLocations->count();
        if (count > 0) {
            // The entry that moved into the removed row becomes current, or the new last entry if
            // the last row was removed. For example, with 3 entries, removing row 2 selects row 1,
            // and removing row 0 selects the former row 1, now row 0.
            ed_DbLocations->setCurrentRow(row < count ? row : count - 1);
        } else {
            ed_DbLocations->setCurrentRow(-1);
        }
    }
    UpdateButtons();
}

void TOptionsForm::ed_DbLocationsDblClick() {
    // Refreshed first so the check below sees the double-clicked entry. click runs the same
    // handler as a mouse press, so a fixed entry or a disabled list does nothing.
    UpdateButtons();
    if (btEditFolder->isEnabled()) btEditFolder->click();
}

void TOptionsForm::ed_InactiveTimeoutEnabledChange() {
    // The spin box and its label are enabled only while the box is checked.
    EnableControls(ed_InactiveTimeoutEnabled->isChecked(), {ed_InactiveTimeout, txInactiveMinutes});
}

void TOptionsForm::ReadLocations() {
    TDbLocations& locations = m_optionsEditor.Locations();
    // Rebuilt from scratch in list order, so removals, edits and the order the user sees all reach
    // the editor.
    locations.Clear();
    for (int i = 0; i < ed_DbLocations->count(); ++i) {
        const QListWidgetItem* entry = ed_DbLocations->item(i);
        locations.Add(entry->text().toStdString(), entry->data(kFixedRole).toBool());
    }
}

// =============================================================================================
// TOptionsFormEditor

bool TOptionsFormEditor::ReadValues(TCustomEditor& editor) {
    // If the common reading fails, the editor's Locations are left as they were.
    if (!TBaseFormEditor::ReadValues(editor)) return false;
    // Only a TOptionsForm has a folder list to hand over; any other form gets just the common
    // reading.
    if (auto* form = dynamic_cast<TOptionsForm*>(Form())) form->ReadLocations();
    return true;
}

}  // namespace qv
