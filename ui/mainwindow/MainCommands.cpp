// The commands of the main window: the actions and their menus, the idle rule that enables and
// hides them, the copy-field menu, the search panel, backup and restore, and the tool-bar images.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHash>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include <unistd.h>

#include <climits>
#include <string>

#include "app/DataView.h"
#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "app/Search.h"
#include "base/Files.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "ui/dialogs/AboutForm.h"
#include "ui/platform/Application.h"
#include "ui/mainwindow/BackupCopy.h"
#include "ui/platform/Clipboard.h"
#include "ui/mainwindow/FoldersFrame.h"
#include "ui/widgets/ImageList.h"
#include "ui/widgets/LinkButton.h"
#include "ui/widgets/MBox.h"
#include "ui/mainwindow/MainForm.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/platform/Scaler.h"
#include "ui/dialogs/SearchParamsForm.h"
#include "ui/mainwindow/SearchResultsFrame.h"
#include "ui/platform/Variant.h"
#include "ui/widgets/VirtualList.h"
#include "ui/dialogs/WebLoadDbForm.h"
#include "ui/platform/commutils.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

namespace mf = res::mainform;

/// The process's current folder, put back however the scope ends: the file dialogs may move it.
class TCurrentDirScope final {
public:
    // When getcwd fails, m_dir stays empty and the destructor changes nothing.
    TCurrentDirScope() {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) != nullptr) m_dir = buffer;
    }
    // Changes back only if a folder was recorded; a failing chdir is ignored, so leaving the scope
    // never throws.
    ~TCurrentDirScope() {
        if (!m_dir.empty() && ::chdir(m_dir.c_str()) != 0) {
            // Nothing to do: the folder went away meanwhile.
        }
    }
    // Copying is deleted so each recorded folder is put back by exactly one destructor.
    TCurrentDirScope(const TCurrentDirScope&) = delete;
    TCurrentDirScope& operator=(const TCurrentDirScope&) = delete;

private:
    std::string m_dir;
};

// Two filter entries split by ";;": backup files matching *.vqb, then all files. The backup and
// restore dialogs both use it, so they show the same choices.
QString BackupFilter() {
    return ToQ(Format("%s (*.vqb);;%s (*)", mf::sBackupFiles, mf::sAllFiles));
}

// The window's setting that keeps the folder of the latest backup the user made.
constexpr char kBackupFolderKey[] = "BackupFolder";

/// The restore dialog's files, with one column more: the name of the database each file holds,
/// read from its clear part, since backup files are named after database files. The column
/// stands for the file as its name column does.
class TBackupNamesModel final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    // The extra column's index is the source's column count, one past its last column: with four
    // source columns, the database name is column 4.
    int NameColumn() const { return sourceModel() != nullptr ? sourceModel()->columnCount() : 0; }

    // One more column than the source has, and none at all while no source is set.
    int columnCount(const QModelIndex& parent) const override {
        return sourceModel() != nullptr ? QIdentityProxyModel::columnCount(parent) + 1 : 0;
    }
    // An index in the extra column keeps the internal pointer of column 0 in the same row, so
    // AsNameIndex can rebuild the name cell from it. When that row has no column-0 index, the
    // result is invalid.
    QModelIndex index(int row, int column, const QModelIndex& parent) const override {
        if (column != NameColumn()) return QIdentityProxyModel::index(row, column, parent);
        const QModelIndex name = QIdentityProxyModel::index(row, 0, parent);
        return name.isValid() ? createIndex(row, column, name.internalPointer()) : QModelIndex();
    }
    // The base class maps only the source's columns, so an index in the extra column is first
    // turned into its row's name cell.
    QModelIndex parent(const QModelIndex& child) const override { return QIdentityProxyModel::parent(AsNameIndex(child)); }
    // Built through index(), not the base class, so a sibling in the extra column gets this
    // model's own index form.
    QModelIndex sibling(int row, int column, const QModelIndex& at) const override {
        return index(row, column, parent(at));
    }
    // The extra column maps to the file's name cell, so selecting it in the dialog selects that
    // file.
    QModelIndex mapToSource(const QModelIndex& proxy) const override {
        return QIdentityProxyModel::mapToSource(AsNameIndex(proxy));
    }
    // The extra column takes the name cell's flags; no column is editable here, the source's
    // columns included.
    Qt::ItemFlags flags(const QModelIndex& at) const override {
        return QIdentityProxyModel::flags(AsNameIndex(at)) & ~Qt::ItemIsEditable;
    }
    // Source columns pass through unchanged; the extra column answers only the display role.
    QVariant data(const QModelIndex& at, int role) const override {
        if (!at.isValid() || at.column() != NameColumn()) return QIdentityProxyModel::data(at, role);
        if (role != Qt::DisplayRole) return {};
        // The path comes from the name cell's FilePathRole, since the extra column has no source
        // cell of its own.
        const QFileInfo file(AsNameIndex(at).data(QFileSystemModel::FilePathRole).toString());
        // Folders and other non-files show nothing, and neither does a file whose name could not
        // be read.
        return file.isFile() ? ToQ(DatabaseNameOf(file)) : QVariant();
    }
    // Only the extra column's horizontal display header is replaced; all other header data comes
    // from the source.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && section == NameColumn() && role == Qt::DisplayRole)
            return QString::fromUtf8(res::pwdmgrapp::sDatabase);
        return QIdentityProxyModel::headerData(section, orientation, role);
    }
    // The source cannot sort by a column it lacks, so sorting by the database column sorts by file
    // name (column 0).
    void sort(int column, Qt::SortOrder order) override {
        QIdentityProxyModel::sort(column == NameColumn() ? 0 : column, order);
    }

private:
    // Only a valid index in the extra column is rebuilt, as the column-0 cell of the same row;
    // every other index is returned as it is.
    QModelIndex AsNameIndex(const QModelIndex& at) const {
        return at.isValid() && at.column() == NameColumn() ? createIndex(at.row(), 0, at.internalPointer()) : at;
    }
    /// Each file is read once while it stays as it was.
    std::string DatabaseNameOf(const QFileInfo& file) const {
        // The cache key is the absolute path, so the same file reached through different relative
        // paths shares one entry.
        const QString key = file.absoluteFilePath();
        // The modification time in milliseconds XORed with the size; a change to either usually
        // changes the stamp. Example: time 1000 ms and size 8 give 1000 ^ 8 = 1008, and growing to
        // size 9 gives 1001, which is a miss.
        const qint64 stamp = file.lastModified().toMSecsSinceEpoch() ^ file.size();
        const auto found = m_names.constFind(key);
        // A hit needs the same stamp as well as the path; otherwise the file is opened again.
        if (found != m_names.constEnd() && found->first == stamp) return found->second;
        std::string name;
        // Opening something that is not a database throws, which the catch below turns into an
        // empty name.
        try {
            TPwdBase backup;
            backup.Open(file.absoluteFilePath().toStdString());
            // When NameShowsError is true the name stays empty, so the column shows nothing
            // instead of an error text.
            if (!backup.NameShowsError()) name = backup.GetName();
        } catch (const std::exception&) {
            // Not a database: no name.
        }
        // Failures are cached too, so a file that is not a database is not reopened on every
        // repaint until its stamp changes.
        m_names.insert(key, {stamp, name});
        return name;
    }

    // Mutable because data() is const. It maps an absolute path to a pair of stamp and name, and
    // entries are replaced but never removed.
    mutable QHash<QString, std::pair<qint64, std::string>> m_names;
};

}  // namespace

// Slot k follows field k for the first nine fields; fields past the ninth get no slot. Because
// slots are indexed by field position, a skipped field leaves a gap and the next field keeps its
// own slot. Example: Login "bob", Password "", Notes "" gives slot 0 offered and enabled, slot 1
// offered but disabled, and slots 2 to 8 not offered.
std::array<TCopySlot, 9> ComputeCopySlots(const std::vector<TCopyFieldInfo>& fields) {
    std::array<TCopySlot, 9> copySlots{};
    for (std::size_t k = 0; k < copySlots.size() && k < fields.size(); ++k) {
        const TCopyFieldInfo& field = fields[k];
        // An empty field that is not a password gets no slot; the slot keeps its value-initialized
        // state.
        if (!field.Password && field.Empty) continue;
        TCopySlot& slot = copySlots[k];
        slot.Offered = true;
        // An empty password is shown, so the user sees the record has one, but gives nothing.
        slot.Enabled = !(field.Password && field.Empty);
        // The field name is escaped so its characters are not read as menu mnemonics.
        // BuildCopyFieldMenu turns "&&" back into "&" for the tool tip.
        slot.Caption = Format(mf::sCopyFieldCaption, EscapeMnemonics(field.Name));
        // The field's own Index, not k, is what CopyField receives later through the action's
        // data.
        slot.FieldIndex = field.Index;
    }
    return copySlots;
}

// =============================================================================================
// Actions and menus

void TMainForm::CreateActions() {
    // Every named action is built here. The Category and image-index properties are read later,
    // and an image index of -1 means no icon, since LoadToolbarImages skips negative indexes. Each
    // handler runs through RunCommand, so pending selections are committed first and the states
    // are updated afterwards.
    const auto make = [this](QAction*& action, const char* name, const char* caption, const char* category,
                             const char* hint, int image, const QKeySequence& shortcut, void (TMainForm::*handler)()) {
        action = new QAction(QString::fromUtf8(caption), this);
        action->setObjectName(QString::fromLatin1(name));
        action->setProperty("Category", QString::fromLatin1(category));
        // An empty hint leaves the tool tip at Qt's default, the action's text.
        if (hint[0] != '\0') action->setToolTip(QString::fromUtf8(hint));
        action->setProperty(kActionImageIndex, image);
        // An empty sequence sets no shortcut.
        if (!shortcut.isEmpty()) action->setShortcut(shortcut);
        // Shortcuts work wherever the focus is in the window, menus shown or not.
        addAction(action);
        // A null handler gives an action that does nothing when triggered; every call below passes
        // a handler.
        if (handler != nullptr)
            connect(action, &QAction::triggered, this, [this, handler] { RunCommand([this, handler] { (this->*handler)(); }); });
    };
    // The empty sequence that stands for "no shortcut" in the calls below.
    const QKeySequence none;
    make(acExit, "acExit", "Exit", "", "", -1, none, &TMainForm::acExitExecute);
    make(acOptions, "acOptions", "Options...", "Tools", "", -1, none, &TMainForm::acOptionsExecute);
    make(acNewRecord, "acNewRecord", "New record...", "Edit", "New record", 2, QKeySequence(Qt::Key_Insert),
         &TMainForm::acNewRecordExecute);
    make(acRefresh, "acRefresh", "Refresh", "Database", "", -1, QKeySequence(Qt::Key_F5), &TMainForm::acRefreshExecute);
    make(acSave, "acSave", "Save", "Database", "Save", 0, QKeySequence(Qt::CTRL | Qt::Key_S), &TMainForm::acSaveExecute);
    make(acNewFolder, "acNewFolder", "New folder", "Edit", "New folder", 1, none, &TMainForm::acNewFolderExecute);
    make(acEditRecord, "acEditRecord", "Edit record...", "Edit", "Edit record", 3, none, &TMainForm::acEditRecordExecute);
    make(acDelete, "acDelete", "Delete", "Edit", "Delete", 4, QKeySequence(Qt::Key_Delete), &TMainForm::acDeleteExecute);
    make(acProperties, "acProperties", "Properties...", "Edit", "", 3, QKeySequence(Qt::ALT | Qt::Key_Return),
         &TMainForm::acPropertiesExecute);
    make(acCloudSync, "acCloudSync", "Synchronize with cloud", "Database", "", -1, none, &TMainForm::acCloudSyncExecute);
    make(acClose, "acClose", "Close", "Database", "", -1, QKeySequence(Qt::CTRL | Qt::Key_F4), &TMainForm::acCloseExecute);
    make(acOpenDb, "acOpenDb", "Open...", "Database", "", -1, QKeySequence(Qt::CTRL | Qt::Key_O), &TMainForm::acOpenDbExecute);
    make(acGetDbFromCloud, "acGetDbFromCloud", "Download from cloud storage...", "Database", "", -1, none,
         &TMainForm::acGetDbFromCloudExecute);
    make(acNewDatabase, "acNewDatabase", "New database...", "Database", "", -1, none, &TMainForm::acNewDatabaseExecute);
    make(acCustomizeFields, "acCustomizeFields", "Customize fields...", "Edit", "", -1, none,
         &TMainForm::acCustomizeFieldsExecute);
    make(acPasswordGenerator, "acPasswordGenerator", "Password generator...", "Tools", "", 14, none,
         &TMainForm::acPasswordGeneratorExecute);
    make(acSearch, "acSearch", "Search...", "Database", "Search", 5, QKeySequence(Qt::CTRL | Qt::Key_F), &TMainForm::acSearchExecute);
    make(acRestoreDb, "acRestoreDb", "Restore...", "Database", "", -1, none, &TMainForm::acRestoreDbExecute);
    make(acLogonUser, "acLogonUser", "Log on as user...", "Database", "", -1, QKeySequence(Qt::Key_F8),
         &TMainForm::acLogonUserExecute);
    make(acLogoffUser, "acLogoffUser", "Log off", "Database", "", -1, QKeySequence(Qt::CTRL | Qt::Key_F8),
         &TMainForm::acLogoffUserExecute);
    make(acBackupDb, "acBackupDb", "Backup...", "Database", "", -1, none, &TMainForm::acBackupDbExecute);
    make(acLocate, "acLocate", "Locate", "Edit", "", -1, none, &TMainForm::acLocateExecute);
    make(acClearClipboard, "acClearClipboard", "Clear clipboard", "Edit", "Clear clipboard", 7, none,
         &TMainForm::acClearClipboardExecute);
    make(acAbout, "miAbout", "About...", "Help", "", -1, none, &TMainForm::miAboutClick);
    // Their state depends on which of the tree and the list has the focus; until one has had
    // it, there is nothing to delete or edit.
    acDelete->setEnabled(false);
    // UpdateActionStates changes these two only when the tree or the record list has the focus.
    acProperties->setEnabled(false);
    // A macOS build moves these two into its application menu; elsewhere they stay in Tools and Help.
    acOptions->setMenuRole(QAction::PreferencesRole);
    acAbout->setMenuRole(QAction::AboutRole);
    // Nine copy actions, hidden and disabled until BuildCopyFieldMenu gives them a caption, a
    // field index as data and a Ctrl+digit shortcut.
    for (int i = 0; i < 9; ++i) {
        auto* action = new QAction(this);
        action->setObjectName(QString("acCopyField%1").arg(i + 1));
        action->setProperty("Category", QStringLiteral("CopyField"));
        action->setVisible(false);
        action->setEnabled(false);
        addAction(action);
        connect(action, &QAction::triggered, this, [this, action] {
            // The field index is read from the action's data when it is triggered, so the action
            // copies whatever field the latest BuildCopyFieldMenu put there.
            RunCommand([this, action] { View().CopyField(action->data().toInt()); });
        });
        // CopyActions[i] corresponds to slot i of ComputeCopySlots.
        CopyActions[static_cast<std::size_t>(i)] = action;
    }
}

void TMainForm::CreateMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName("MainMenu");
    miDatabase = bar->addMenu(QStringLiteral("&Database"));
    miDatabase->setObjectName("miDatabase");
    // The Database menu in three groups: file commands, logon and logoff, then cloud, backup,
    // restore and refresh, with Exit last.
    miDatabase->addActions({acNewDatabase, acOpenDb, acClose, acSave, acSearch});
    miDatabase->addSeparator();
    miDatabase->addActions({acLogonUser, acLogoffUser});
    miDatabase->addSeparator();
    miDatabase->addActions({acCloudSync, acGetDbFromCloud, acBackupDb, acRestoreDb, acRefresh});
    miDatabase->addSeparator();
    miDatabase->addAction(acExit);
    miEdit = bar->addMenu(QStringLiteral("&Edit"));
    miEdit->setObjectName("miEdit");
    miEdit->addActions({acNewRecord, acEditRecord, acCustomizeFields, acDelete, acProperties});
    miTools = bar->addMenu(QStringLiteral("&Tools"));
    miTools->setObjectName("miTools");
    miTools->addAction(acPasswordGenerator);
    miTools->addAction(acOptions);
    miHelp = bar->addMenu(QStringLiteral("&Help"));
    miHelp->setObjectName("miHelp");
    miHelp->addAction(acAbout);

    // The record list's popup: the record commands plus only the first four copy actions.
    pmRecords = new QMenu(this);
    pmRecords->setObjectName("pmRecords");
    pmRecords->addActions({acNewRecord, acEditRecord, acDelete});
    // The default action is shown in bold; double clicks reach edit through RF->OnDblClick, not
    // through this menu.
    pmRecords->setDefaultAction(acEditRecord);
    pmRecords->addSeparator();
    for (int i = 0; i < 4; ++i) pmRecords->addAction(CopyActions[static_cast<std::size_t>(i)]);

    pmFolders = new QMenu(this);
    pmFolders->setObjectName("pmFolders");
    // A separate item with the same text that forwards to acOpenDb. UpdateActionStates hides it,
    // rather than greying it, whenever acOpenDb is disabled.
    pmiOpenDb = pmFolders->addAction(acOpenDb->text());
    pmiOpenDb->setObjectName("pmiOpenDb");
    connect(pmiOpenDb, &QAction::triggered, acOpenDb, &QAction::trigger);
    pmFolders->setDefaultAction(pmiOpenDb);
    // Forwards to acClose, and like pmiOpenDb it is hidden rather than greyed while close is
    // unavailable.
    pmiCloseDb = pmFolders->addAction(acClose->text());
    pmiCloseDb->setObjectName("pmiCloseDb");
    connect(pmiCloseDb, &QAction::triggered, acClose, &QAction::trigger);
    // acDelete and acProperties are shared with the Edit menu; their state follows which of the
    // tree and the list has the focus.
    pmFolders->addActions({acNewFolder, acCustomizeFields, acDelete, acProperties});

    pmSearchResults = new QMenu(this);
    pmSearchResults->setObjectName("pmSearchResults");
    pmSearchResults->addAction(acLocate);
    pmSearchResults->setDefaultAction(acLocate);

    pmCopyField = new QMenu(this);
    pmCopyField->setObjectName("pmCopyField");
    // The copy button's drop-down holds all nine copy actions; hidden ones take no room.
    for (QAction* action : CopyActions) pmCopyField->addAction(action);

    MainToolBar->addAction(acSave);
    MainToolBar->addSeparator();
    MainToolBar->addActions({acNewFolder, acNewRecord, acEditRecord, acDelete});
    MainToolBar->addSeparator();
    MainToolBar->addAction(acSearch);
    tbCopyField = new QToolButton(MainToolBar);
    tbCopyField->setObjectName("tbCopyField");
    tbCopyField->setMenu(pmCopyField);
    // In MenuButtonPopup mode, clicking the main part fires clicked while the arrow opens
    // pmCopyField.
    tbCopyField->setPopupMode(QToolButton::MenuButtonPopup);
    // Stays disabled until BuildCopyFieldMenu or UpdateActionStates finds a visible copy action.
    tbCopyField->setEnabled(false);
    connect(tbCopyField, &QToolButton::clicked, this, [this] {
        RunCommand([this] {
            // The first slot may be offered but give nothing (an empty password): the button
            // copies the first field that gives something.
            if (QAction* action = FirstEnabledCopyAction()) action->trigger();
        });
    });
    MainToolBar->addWidget(tbCopyField);
    MainToolBar->addAction(acClearClipboard);

    // The states are recomputed just before the popup shows, so the menu reflects the focus and
    // selection at the moment of the right click and not at the last idle update.
    const auto popup = [this](QWidget* list, QMenu* menu) {
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(list, &QWidget::customContextMenuRequested, this, [this, list, menu](const QPoint& at) {
            GuardedCall([&] {
                UpdateActionStates();
                // The requested point is in the widget's own coordinates, so it is mapped to
                // global ones for popup.
                menu->popup(list->mapToGlobal(at));
            });
        });
    };
    // The folder tree, the record list and the search results each get their own popup menu.
    popup(FF->tvFolders, pmFolders);
    popup(RF->lvRecords, pmRecords);
    popup(frmSearch->lvResults, pmSearchResults);
}

// The lists are cleared first, so calling this again rebuilds them instead of appending.
void TMainForm::LoadToolbarImages() {
    Images16->Clear();
    ImagesToolbar->Clear();
    ThemeReferenceColor = palette().color(QPalette::Window);
    // Each tool-bar image is added to both lists so that index i names the same picture in each.
    // The menu-only images follow only in Images16, at indexes from ImagesToolbar->Count() upward.
    for (const char* name : kToolbarImages) {
        TDM::AddIcon(name, *ImagesToolbar);
        TDM::AddIcon(name, *Images16);
    }
    for (const char* name : kMenuOnlyImages) TDM::AddIcon(name, *Images16);
    // Greyed copies are made from each list, index for index.
    TDM::MakeDisabledImages(*ImagesToolbar, *ImagesToolbarDisabled);
    TDM::MakeDisabledImages(*Images16, *Images16Disabled);

    // Menus show the small images, the tool bar the large ones with their greyed copies.
    for (QAction* action : actions()) {
        // An action without the property, or with -1, gets no icon.
        const int index = action->property(kActionImageIndex).toInt();
        if (!action->property(kActionImageIndex).isValid() || index < 0) continue;
        QIcon icon = Images16->Icon(index);
        // Indexes past the tool-bar list belong to menu-only images and get only the small
        // pictures.
        if (index < ImagesToolbar->Count()) {
            icon.addPixmap(ImagesToolbar->Pixmap(index), QIcon::Normal);
            icon.addPixmap(ImagesToolbarDisabled->Pixmap(index), QIcon::Disabled);
        }
        icon.addPixmap(Images16Disabled->Pixmap(index), QIcon::Disabled);
        action->setIcon(icon);
    }
    // The copy button is a QToolButton, not one of the window's actions, so the loop above skips
    // it and its icon is set here.
    QIcon copy = ImagesToolbar->Icon(6);
    copy.addPixmap(ImagesToolbarDisabled->Pixmap(6), QIcon::Disabled);
    tbCopyField->setIcon(copy);
    // Uses the same small image index as acDelete.
    btCloseBottomPanel->setIcon(Images16->Icon(4));
}

// The order matters: pending tree and list selections are committed before the body, so the
// command acts on what is shown, and the update is scheduled afterwards. Each step has its own
// GuardedCall, so a failed commit does not stop the body.
void TMainForm::RunCommand(const std::function<void()>& body) {
    // While the window waits for a sync to end, the event loop still runs: commands wait too.
    if (m_inSyncWait) return;
    // A key pressed right after the user moved in the tree or the record list acts on the folder
    // and the row now shown.
    GuardedCall([this] { CommitFolderSelection(); });
    GuardedCall([this] { RF->CommitSelection(); });
    GuardedCall(body);
    // The idle timer then recomputes the action states once the command's events have run.
    ScheduleUpdate();
}

void TMainForm::UpdateActionStates() {
    // Every action and the copy button are disabled, and nothing else is recomputed. WaitSync
    // rebuilds the copy menu when the wait ends.
    if (m_inSyncWait) {
        for (QAction* action : actions()) action->setEnabled(false);
        tbCopyField->setEnabled(false);
        return;
    }
    // Only while no dialog of the program is up: a dialog's commands are its own.
    QWidget* modal = QApplication::activeModalWidget();
    // While another modal dialog is up, the states are left exactly as they were.
    if (modal != nullptr && modal != this) return;
    // Most states come straight from the controller's UI state; the rest depend on the focus and
    // the search panel.
    const TUiState& state = m_app.GetUiState();
    TPwdBase* db = m_app.GetCurrentDatabase();
    // These nine are available whether a database is open or not.
    for (QAction* action : {acExit, acOptions, acRefresh, acGetDbFromCloud, acNewDatabase, acPasswordGenerator,
                            acRestoreDb, acClearClipboard, acAbout})
        action->setEnabled(true);
    acOpenDb->setEnabled(state.CanOpen);
    // The popup's item is hidden or shown to match acOpenDb instead of being greyed.
    pmiOpenDb->setVisible(acOpenDb->isEnabled());
    acClose->setEnabled(state.DatabaseOpen);
    acSearch->setEnabled(state.DatabaseOpen);
    pmiCloseDb->setVisible(acClose->isEnabled());
    acCloudSync->setEnabled(state.CanSync);
    acSave->setEnabled(state.CanSave);
    acNewRecord->setEnabled(state.CanInsert);
    acNewFolder->setEnabled(state.CanInsert);
    acEditRecord->setEnabled(state.CanEditRecord);
    acCustomizeFields->setEnabled(state.CanCustomizeFields);
    acLogonUser->setEnabled(state.CanLogon);
    acLogoffUser->setEnabled(state.CanLogoff);
    // A backup needs only a current database.
    acBackupDb->setEnabled(db != nullptr);
    // The application's focus widget, falling back to the widget the window last gave the focus
    // to, such as while the window is inactive.
    QWidget* focus = QApplication::focusWidget();
    if (focus == nullptr) focus = focusWidget();
    // The record list or any widget inside the records frame counts as the list. When neither the
    // list nor the tree has the focus (the search results, say), acDelete and acProperties keep
    // their previous states.
    if (focus != nullptr && (focus == RF->lvRecords || RF->isAncestorOf(focus))) {
        acDelete->setEnabled(state.CanDeleteItems);
        acProperties->setEnabled(state.CanEditRecord);
    } else if (focus != nullptr && (focus == FF->tvFolders || FF->isAncestorOf(focus))) {
        acDelete->setEnabled(state.CanDeleteFolder);
        acProperties->setEnabled(state.CanEditFolder);
    }
    // Locate needs the visible search panel, at least one result, and a current database whose
    // CanSynchronize is true.
    acLocate->setEnabled(frmSearch->isVisible() && frmSearch->Model().rowCount() > 0 && db != nullptr &&
                         db->CanSynchronize());
    bool anyCopy = false;
    // Enabled as soon as any copy action is visible, even one that is disabled (an empty
    // password). A click then finds no enabled action and does nothing.
    for (QAction* action : CopyActions) anyCopy = anyCopy || action->isVisible();
    tbCopyField->setEnabled(anyCopy);
}

// Turns the view's copy fields into slots and applies them to the nine copy actions, the button's
// tool tip and whether the button is enabled.
void TMainForm::BuildCopyFieldMenu() {
    std::vector<TCopyFieldInfo> infos;
    for (TPwdField* field : View().GetCopyFields()) {
        TCopyFieldInfo info;
        info.Name = field->Name();
        info.Password = field->SubType() == fstPassword;
        // The text is trimmed first, so a field holding only spaces counts as empty.
        info.Empty = Trimmed(field->GetText().View()).empty();
        info.Index = field->Index();
        infos.push_back(std::move(info));
    }
    const std::array<TCopySlot, 9> copySlots = ComputeCopySlots(infos);
    QString hint;
    bool any = false;
    for (std::size_t k = 0; k < copySlots.size(); ++k) {
        QAction* action = CopyActions[k];
        const TCopySlot& slot = copySlots[k];
        if (!slot.Offered) {
            // The shortcut is cleared so that Ctrl+digit does nothing for a slot that is not
            // offered.
            action->setShortcut(QKeySequence());
            action->setVisible(false);
            action->setEnabled(false);
            continue;
        }
        action->setText(ToQ(slot.Caption));
        // Slot k gets Ctrl plus the digit k+1, because Qt's digit key codes are consecutive.
        // Example: k = 2 gives Key_1 + 2, which is Key_3, so the shortcut is Ctrl+3.
        action->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + static_cast<int>(k))));
        action->setData(slot.FieldIndex);
        action->setEnabled(slot.Enabled);
        action->setVisible(true);
        // The tool tip starts from the first offered slot, with the doubled ampersand undone for
        // display.
        if (!any) hint = action->text().replace("&&", "&");
        any = true;
    }
    // The hint names what the button copies.
    if (QAction* action = FirstEnabledCopyAction()) hint = action->text().replace("&&", "&");
    tbCopyField->setToolTip(PlainToolTip(hint));
    // Enabled if any slot is offered, matching the rule in UpdateActionStates.
    tbCopyField->setEnabled(any);
}

// Looks through the slots in order and returns null when none is both visible and enabled.
QAction* TMainForm::FirstEnabledCopyAction() const {
    for (QAction* action : CopyActions)
        if (action->isVisible() && action->isEnabled()) return action;
    return nullptr;
}

// =============================================================================================
// Command handlers

void TMainForm::acExitExecute() { close(); }

void TMainForm::acOptionsExecute() { m_app.ShowOptions(); }

void TMainForm::acNewRecordExecute() { RF->EditRecord(0); }

void TMainForm::acEditRecordExecute() { RF->EditRecord(1); }

// Both flags are passed, so a refresh rescans and also rebuilds the view.
void TMainForm::acRefreshExecute() { m_app.Refresh(rfScan | rfView); }

void TMainForm::acSaveExecute() { m_app.SaveDatabase(m_app.GetCurrentDatabase(), true); }

void TMainForm::acNewFolderExecute() { FF->EditFolder(0); }

// Chooses its target by the window's focus widget, as UpdateActionStates does; with the focus
// elsewhere it does nothing.
void TMainForm::acDeleteExecute() {
    QWidget* focus = focusWidget();
    if (focus != nullptr && (focus == RF->lvRecords || RF->isAncestorOf(focus)))
        View().DeleteSelected();
    else if (focus != nullptr && (focus == FF->tvFolders || FF->isAncestorOf(focus)))
        m_app.DeleteFolder(nullptr);
}

// For the record list this is the same as editing the record. For the tree, a folder without a
// parent (a database's root) opens the database's properties instead of the folder dialog.
void TMainForm::acPropertiesExecute() {
    QWidget* focus = focusWidget();
    if (focus != nullptr && (focus == RF->lvRecords || RF->isAncestorOf(focus))) {
        acEditRecordExecute();
    } else if (focus != nullptr && (focus == FF->tvFolders || FF->isAncestorOf(focus))) {
        TPwdFolder* folder = m_app.GetCurrentFolder();
        // With no current folder there is nothing to show.
        if (folder == nullptr) return;
        if (folder->GetParentFolder() != nullptr)
            FF->EditFolder(1);
        else
            View().EditDatabase(m_app.GetCurrentDatabase(), false);
    }
}

void TMainForm::acCloudSyncExecute() {
    // Does nothing when no database is current.
    if (TPwdBase* db = m_app.GetCurrentDatabase()) m_app.SyncDatabase(*db, false);
}

void TMainForm::acCloseExecute() {
    if (TPwdBase* db = m_app.GetCurrentDatabase()) m_app.CloseDatabase(*db);
}

// After a successful open, the current tree node is expanded so the new database's folders show.
void TMainForm::acOpenDbExecute() {
    TPwdBase* db = m_app.GetCurrentDatabase();
    if (db == nullptr || !m_app.OpenDatabase(*db)) return;
    if (QTreeWidgetItem* node = FF->tvFolders->currentItem()) node->setExpanded(true);
}

// Return and Enter are always consumed, so the tree never sees them, but the database is opened
// only when a current one exists and is closed. Because this runs from the event filter, not from
// an action, it goes through RunCommand itself.
bool TMainForm::tvFoldersKeyDown(int key) {
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    TPwdBase* db = m_app.GetCurrentDatabase();
    if (db != nullptr && !db->IsOpen()) RunCommand([this] { acOpenDbExecute(); });
    return true;
}

void TMainForm::acNewDatabaseExecute() {
    // A null result ends the command without touching the tree; otherwise the current node is
    // expanded.
    if (View().EditDatabase(nullptr, true) == nullptr) return;
    if (QTreeWidgetItem* node = FF->tvFolders->currentItem()) node->setExpanded(true);
}

// The wizard is built inside the wait scope, so the wait cursor shows while it is constructed and
// ends before the modal loop starts.
void TMainForm::acGetDbFromCloudExecute() {
    std::unique_ptr<TWebLoadDbForm> form;
    {
        const TWaitScope wait(m_app);
        form = std::make_unique<TWebLoadDbForm>(this);
    }
    ExecModal(*form);
    // Syncs that came due while the wizard held the sync manager.
    StartQueuedSync();
}

// The same pattern as the cloud wizard: built under the wait scope and shown after it ends.
void TMainForm::miAboutClick() {
    std::unique_ptr<TAboutForm> form;
    {
        const TWaitScope wait(m_app);
        form = std::make_unique<TAboutForm>(this);
    }
    ExecModal(*form);
}

void TMainForm::acCustomizeFieldsExecute() { View().CustomizeFields(); }

// The generated password lands in a local string that this handler does not otherwise use; its
// bytes are overwritten before the string is destroyed.
void TMainForm::acPasswordGeneratorExecute() {
    std::string password;
    m_app.PasswordGenerator(password, true);
    SecureWipe(password.data(), password.size());
}

void TMainForm::acLogonUserExecute() {
    if (TPwdBase* db = m_app.GetCurrentDatabase()) m_app.LogonUser(*db);
}

void TMainForm::acLogoffUserExecute() {
    if (TPwdBase* db = m_app.GetCurrentDatabase()) m_app.LogoffUser(*db);
}

// The clipboard is set to an empty secret, then the user is told.
void TMainForm::acClearClipboardExecute() {
    SetClipboardText(SecureString());
    m_app.MessageBox(mf::sClipboardCleared, mbIconInformation);
}

// =============================================================================================
// Search panel

void TMainForm::acSearchExecute() {
    // The search parameters form is bound to the search editor on every search, before Search
    // runs.
    TBaseEditorForm::BindEditor<TSearchParamsForm>(m_app.SearchEditor());
    bool found = false;
    // The panel is refreshed whether the search finds something, finds nothing or throws. The
    // exception is then rethrown, so RunCommand's GuardedCall still handles it.
    try {
        found = m_app.Search();
    } catch (...) {
        frmSearch->Refresh(true);
        throw;
    }
    frmSearch->Refresh(true);
    // With nothing found, the bottom panel stays as it was.
    if (!found) return;
    txBottomPanelTitle->setText(QString::fromUtf8(mf::sSearchResults));
    frmSearch->show();
    panBottom->show();
    // The results take a third of the height the first time; the user's split is kept after.
    const QList<int> sizes = VSplitter->sizes();
    // The split changes only while the bottom part is under 60 scaled pixels. Example: sizes {580,
    // 20} give a total of 600, and 600 * 2 / 3 = 400, so the split becomes {400, 200}.
    if (sizes.size() == 2 && sizes[1] < ScaleX(60)) {
        const int total = sizes[0] + sizes[1];
        VSplitter->setSizes({total * 2 / 3, total - total * 2 / 3});
    }
    // The focus goes to the results so that Locate and its popup act on them.
    frmSearch->lvResults->setFocus();
}

// The results are hidden and cleared, which also turns off acLocate, since that needs a visible
// panel with rows.
void TMainForm::btCloseBottomPanelClick() {
    panBottom->hide();
    frmSearch->hide();
    frmSearch->Clear();
}

// Does nothing without a focused result, or when the view cannot locate the item.
void TMainForm::acLocateExecute() {
    TPwdItem* item = frmSearch->GetFocusedItem();
    if (item == nullptr) return;
    if (!View().Locate(item)) return;
    // The focus follows the located item's kind, so Delete and Properties then act on the tree for
    // a folder and on the list for a record.
    if (item->IsFolder())
        FF->tvFolders->setFocus();
    else
        RF->lvRecords->setFocus();
}

// A double click can arrive before the idle update, so the states are recomputed before acLocate's
// state is read.
void TMainForm::lvResultsDblClick() {
    UpdateActionStates();
    if (acLocate->isEnabled()) acLocateExecute();
}

// =============================================================================================
// Backup and restore

bool TMainForm::BackupDatabaseTo(TPwdBase& db, const std::string& target) {
    const std::string name = m_app.DatabaseList().GetDisplayName(db);
    try {
        // An exception from the copy is shown and false returned, so no "done" message appears for
        // a failed backup.
        CopyBackupFile(db.FileName(), target);
    } catch (...) {
        // A backup that was not made must not look as if it had been.
        m_app.ShowException();
        return false;
    }
    MsgBox(Format(mf::sBackupDone, name, target), mbIconInformation);
    return true;
}

// Does nothing without a current database; a cancelled dialog changes neither the stored folder
// nor any file.
void TMainForm::acBackupDbExecute() {
    TPwdBase* db = m_app.GetCurrentDatabase();
    if (db == nullptr) return;
    std::string target;
    {
        // The scope spans only the dialog, so the working folder is back before the backup setting
        // is written.
        const TCurrentDirScope dir;
        const std::string name = m_app.DatabaseList().GetDisplayName(*db);
        QFileDialog dialog(this, ToQ(Format(mf::sBackupTitle, name)));
        dialog.setObjectName("BackupDlg");
        // Qt's own dialog, not the platform's.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setViewMode(QFileDialog::Detail);
        dialog.setNameFilter(BackupFilter());
        // The suffix is added when the user types a name without one.
        dialog.setDefaultSuffix("vqb");
        // Starts in the folder of the latest backup, or in the home folder.
        dialog.setDirectory(ToQ(BackupFolder()));
        // The suggested file name is the database's display name, made into a valid file name.
        dialog.selectFile(ToQ(MakeValidFileName(name)));
        if (ExecModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
        target = dialog.selectedFiles().first().toStdString();
    }
    // The folder is stored before the copy is tried, so it is remembered even when the backup
    // itself fails.
    Section().WriteValue(kBackupFolderKey, TVariant(m_app.CollapsePath(ExtractFileDir(target))));
    BackupDatabaseTo(*db, target);
}

// Reads the stored folder and expands it; an unreadable value or a missing folder gives the home
// folder.
std::string TMainForm::BackupFolder() {
    std::string folder;
    try {
        folder = m_app.ExpandPath(Section().ReadValue(kBackupFolderKey, TVariant(std::string())).AsString());
    } catch (const Exception&) {
        // A value edited by hand into something else: the home folder.
    }
    // The process's working folder means nothing to the user; a folder gone since is no start.
    if (folder.empty() || !QDir(ToQ(folder)).exists()) folder = QDir::homePath().toStdString();
    return folder;
}

void TMainForm::acRestoreDbExecute() {
    std::string chosen;
    {
        // The wait scope covers building the dialog and ends before it runs, so the dialog shows
        // the normal cursor.
        TWaitScope wait(m_app);
        const TCurrentDirScope dir;
        QFileDialog dialog(this, QString::fromUtf8(mf::sRestoreTitle));
        dialog.setObjectName("RestoreDialog");
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setViewMode(QFileDialog::Detail);
        // The dialog is the model's parent and so owns and deletes it.
        dialog.setProxyModel(new TBackupNamesModel(&dialog));
        dialog.setNameFilter(BackupFilter());
        // Starts in the options' automatic-backup folder, expanded.
        dialog.setDirectory(ToQ(m_app.ExpandPath(m_app.Options().AutoBackupFolder)));
        wait.End();
        if (ExecModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
        chosen = dialog.selectedFiles().first().toStdString();
    }
    // The restore runs after both scopes have ended, with the working folder back in place.
    m_app.RestoreDatabase(chosen);
}

}  // namespace qv
