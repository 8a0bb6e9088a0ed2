/*
 * Builds the main window and links it to the application controller. The constructor lays out the
 * tool bar, the status bar and the split panes: the folder tree, a stack holding the record list
 * or the start-up panel, and the hidden search panel. It then sets the controller's, data view's
 * and sync manager's callbacks to this window's methods, and the destructor clears them again.
 * Data-view change events rebuild the tree and the record list and choose which side of the stack
 * shows. Syncs run one at a time and the rest wait in a queue; one event filter on the whole
 * application starts a zero-delay idle timer that recomputes the action states.
 */
#include "ui/mainwindow/MainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "app/DataView.h"
#include "app/DatabaseEditor.h"
#include "app/DbLocations.h"
#include "app/Editors.h"
#include "app/FieldListEditor.h"
#include "app/FolderEditor.h"
#include "app/PwdMgrApp.h"
#include "app/Search.h"
#include "app/SysRoutines.h"
#include "base/Clock.h"
#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "database/PwdBase.h"
#include "sync/PwdBaseWebSync.h"
#include "sync/WebDrive.h"
#include "ui/dialogs/AddDbLocForm.h"
#include "ui/dialogs/AddFolderForm.h"
#include "ui/dialogs/AddRecordForm.h"
#include "ui/platform/Application.h"
#include "ui/platform/Clipboard.h"
#include "ui/platform/CustomSettings.h"
#include "ui/dialogs/DbPropsForm.h"
#include "ui/dialogs/EnterPwdForm.h"
#include "ui/dialogs/FieldsEditorForm.h"
#include "ui/mainwindow/FoldersFrame.h"
#include "ui/widgets/ImageList.h"
#include "ui/widgets/LinkButton.h"
#include "ui/widgets/MBox.h"
#include "ui/dialogs/OptionsForm.h"
#include "ui/dialogs/PasswordGeneratorForm.h"
#include "ui/widgets/Progress.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/platform/Scaler.h"
#include "ui/mainwindow/SearchResultsFrame.h"
#include "ui/dialogs/SyncAuthForm.h"
#include "ui/dialogs/UserLogonForm.h"
#include "ui/platform/Variant.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

namespace {

namespace mf = res::mainform;

// The size of a first start and the smallest size, in pixels at 96 dpi.
constexpr int kDefaultWidth = 753;
// The first-start size, scaled by ScaleX before use; the minimum size below is scaled the same
// way.
constexpr int kDefaultHeight = 517;
constexpr int kMinWidth = 400;
constexpr int kMinHeight = 250;
// The sync panel's fixed width, in the same unscaled pixels.
constexpr int kSyncPanelWidth = 150;
// A sync result stays in the status bar for 30 seconds; SyncStatusTimer then clears it.
constexpr int kSyncMessageMs = 30000;
// The delay before the tree's selection is passed to the controller; RunCommand skips the wait
// through CommitFolderSelection.
constexpr int kFoldersDelayMs = 100;

/// A file time as local date and time.
TDateTime LocalFileTime(std::time_t seconds) {
    // When localtime_r fails, UnixTimeToDateTime converts the raw seconds instead.
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return UnixTimeToDateTime(seconds);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. tm_sec can be 60 on a leap
    // second, so it is capped at 59.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          std::min(local.tm_sec, 59), 0);
}

/// The start-up panel: its background runs from the panel's colour down to the window colour.
class TStartupPanel final : public QWidget {
public:
    explicit TStartupPanel(QWidget* parent) : QWidget(parent) {}

protected:
    // The gradient runs from the Base colour at the top to the Window colour at the bottom; the
    // border shrinks by one pixel so its right and bottom edges fall inside the widget.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, palette().color(QPalette::Base));
        gradient.setColorAt(1, palette().color(QPalette::Window));
        painter.fillRect(rect(), gradient);
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

}  // namespace

// =============================================================================================
// Building

TMainForm::TMainForm(TCustomSettings& settings, QWidget* parent)
    : QMainWindow(parent), TFormEx(static_cast<QWidget&>(*this)), m_app(*GlobalApp()) {
    setObjectName(QStringLiteral("MainForm"));
    // The controller asks its questions through the program's own message box, from the start.
    m_app.OnMessageBox = &AppMessageBox;
    // The program's icon; a build without it still runs.
    const QIcon icon(QStringLiteral(":/icons/MainIcon"));
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
    // The title bar names the program.
    setWindowTitle(QString::fromUtf8(kProductTitle));
    // The order is required: CreateMenus uses the frames and the tool bar that BuildWindow makes,
    // LoadToolbarImages sets icons on tbCopyField and btCloseBottomPanel, and the start-up links
    // need both the actions and Images16.
    BuildWindow();
    CreateActions();
    CreateMenus();
    LoadToolbarImages();
    BuildStartupPanel();
    RF->SetMultiSelect(true);

    setMinimumSize(ScaleX(kMinWidth), ScaleX(kMinHeight));
    resize(ScaleX(kDefaultWidth), ScaleX(kDefaultHeight));
    // Without a stored position, the window shrinks to fit the available area and is centred on
    // it. Example: a 1280x720 area at (0,0) and a 753x517 window give the position (263, 101).
    if (!LoadPosition(settings)) {
        QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            const QRect area = screen->availableGeometry();
            resize(std::min(width(), area.width()), std::min(height(), area.height()));
            move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
        }
    }
    // The tree's width comes from the setting FormDestroy writes, is at least 50 scaled pixels,
    // and keeps the default while no value is stored.
    int ffWidth = ScaleX(200);
    try {
        const TVariant stored = Section().ReadValue("HSplitter", TVariant(ffWidth));
        if (!stored.IsNull()) ffWidth = std::max(ScaleX(50), stored.AsInt32());
    } catch (const Exception&) {
        // A value edited by hand into no number: the default width.
    }
    // The right-hand pane gets the rest of the width, but never less than 100 scaled pixels.
    HSplitter->setSizes({ffWidth, std::max(ScaleX(100), width() - ffWidth)});

    // The callbacks are set only after every widget they touch exists.
    BindEvents();
    BindEditors();
    m_app.DatabaseList().Locations().Load();

    // The previous handler is kept so the destructor can put it back.
    m_previousHandler = TApplication::HandleException;
    TApplication::HandleException = [this](std::exception_ptr error) { AppException(error); };
    StatusBarResize();
    // An initial refresh, then the tree's current selection is passed at once instead of after the
    // folder timer's delay.
    GuardedCall([this] { acRefreshExecute(); });
    GuardedCall([this] { FoldersTimerTimer(); });
    ScheduleUpdate();
    Log(Format(mf::sStarted, kProductTitle), 2);
}

TMainForm::~TMainForm() {
    // The idle timer is stopped and the filter removed first, so no update reaches a window being
    // destroyed.
    if (m_idleTimer != nullptr) m_idleTimer->stop();
    qApp->removeEventFilter(this);
    TApplication::HandleException = m_previousHandler;
    // The controller outlives the window: nothing of it may call back into a window gone.
    if (GlobalApp() == &m_app) {
        m_app.OnAskPassword = nullptr;
        // Reset to the program's message box instead of null, so the controller can still ask its
        // questions without a window.
        m_app.OnMessageBox = &AppMessageBox;
        m_app.OnBeginWait = nullptr;
        m_app.OnEndWait = nullptr;
        m_app.OnCloseModalForms = nullptr;
        m_app.OnSetClipboardText = nullptr;
        m_app.OnGetClipboardText = nullptr;
        m_app.OnSyncDatabase = nullptr;
        m_app.OnWaitSync = nullptr;
        if (auto* view = dynamic_cast<TDataView*>(&m_app.DataView())) {
            view->OnChange = nullptr;
            view->OnSelectionChanged = nullptr;
            // The database dialog is created for this window; another window binds it anew.
            view->DatabaseEditor().OnCreateUI = nullptr;
        }
        if (auto* sync = dynamic_cast<TPwdBaseWebSync*>(&m_app.Sync())) {
            sync->OnProgress = nullptr;
            sync->OnWaitAuthorization = nullptr;
            sync->OnAuthorized = nullptr;
        }
    }
    // The record list lets go of its folder before the frames are destroyed.
    RF->ClearFolder();
}

TDataView& TMainForm::View() const { return m_app.MainView(); }

void TMainForm::BuildWindow() {
    // The image lists keep fixed 16- and 24-pixel pictures, while the tool bar's icon size is
    // scaled.
    Images16 = new TImageList(16, 16, this);
    Images16->setObjectName("Images16");
    Images16Disabled = new TImageList(16, 16, this);
    Images16Disabled->setObjectName("Images16Disabled");
    ImagesToolbar = new TImageList(24, 24, this);
    ImagesToolbar->setObjectName("ImagesToolbar");
    ImagesToolbarDisabled = new TImageList(24, 24, this);
    ImagesToolbarDisabled->setObjectName("ImagesToolbarDisabled");

    MainToolBar = new QToolBar(this);
    MainToolBar->setObjectName("MainToolBar");
    MainToolBar->setMovable(false);
    MainToolBar->setIconSize(QSize(ScaleX(24), ScaleX(24)));
    addToolBar(Qt::TopToolBarArea, MainToolBar);

    auto* bar = new QStatusBar(this);
    bar->setObjectName("StatusBar");
    setStatusBar(bar);
    RecordsPanel = new QLabel(bar);
    RecordsPanel->setObjectName("RecordsPanel");
    SyncPanel = new QLabel(bar);
    SyncPanel->setObjectName("SyncPanel");
    SyncPanel->setFixedWidth(ScaleX(kSyncPanelWidth));
    // The records panel takes the stretch; the sync panel sits at the permanent right end with its
    // fixed width.
    bar->addWidget(RecordsPanel, 1);
    bar->addPermanentWidget(SyncPanel);

    // Single-shot: each sync result restarts it, and when it fires it clears the text.
    SyncStatusTimer = new QTimer(this);
    SyncStatusTimer->setObjectName("SyncStatusTimer");
    SyncStatusTimer->setInterval(kSyncMessageMs);
    SyncStatusTimer->setSingleShot(true);
    connect(SyncStatusTimer, &QTimer::timeout, this, [this] { GuardedCall([this] { SyncStatusTimerTimer(); }); });

    auto* panMain = new QWidget(this);
    panMain->setObjectName("panMain");
    auto* mainLayout = new QVBoxLayout(panMain);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    // The vertical splitter holds the horizontal one above the bottom panel that BuildBottomPanel
    // adds as its second child. Children cannot collapse, so each pane keeps its minimum size.
    VSplitter = new QSplitter(Qt::Vertical, panMain);
    VSplitter->setObjectName("VSplitter");
    VSplitter->setChildrenCollapsible(false);
    mainLayout->addWidget(VSplitter);
    HSplitter = new QSplitter(Qt::Horizontal, VSplitter);
    HSplitter->setObjectName("HSplitter");
    HSplitter->setHandleWidth(ScaleX(5));
    HSplitter->setChildrenCollapsible(false);
    FF = new TfrmFolders(HSplitter);
    FF->setObjectName("FF");
    FF->setMinimumWidth(ScaleX(50));
    // The stack holds RF and panStartup; DataViewChange switches between them.
    auto* right = new QStackedWidget(HSplitter);
    right->setObjectName("panRight");
    RF = new TfrmRecords(right);
    RF->setObjectName("RF");
    panStartup = new TStartupPanel(right);
    panStartup->setObjectName("panStartup");
    panStartup->setMinimumWidth(ScaleX(100));
    right->addWidget(RF);
    right->addWidget(panStartup);
    // On resize the tree keeps its width and the right-hand pane takes the change; vertically, the
    // top part grows and the bottom panel does not.
    HSplitter->setStretchFactor(0, 0);
    HSplitter->setStretchFactor(1, 1);
    BuildBottomPanel();
    VSplitter->setStretchFactor(0, 1);
    VSplitter->setStretchFactor(1, 0);
    setCentralWidget(panMain);

    FF->FoldersTimer->setInterval(kFoldersDelayMs);
    // The timer's interval is set here; each timeout passes the tree's selection to the
    // controller.
    connect(FF->FoldersTimer, &QTimer::timeout, this, [this] { GuardedCall([this] { FoldersTimerTimer(); }); });

    m_idleTimer = new QTimer(this);
    // Single-shot with a zero interval: ScheduleUpdate starts it, and it fires once, after the
    // events already queued.
    m_idleTimer->setSingleShot(true);
    // One filter on the application sees every event: the idle update, the tree's Enter key and
    // the sync panel's click.
    m_idleTimer->setInterval(0);
    connect(m_idleTimer, &QTimer::timeout, this, [this] { GuardedCall([this] { UpdateActionStates(); }); });
    qApp->installEventFilter(this);
}

void TMainForm::BuildBottomPanel() {
    panBottom = new QWidget(VSplitter);
    panBottom->setObjectName("panBottom");
    auto* layout = new QVBoxLayout(panBottom);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* panCaption = new QWidget(panBottom);
    panCaption->setObjectName("panCaption");
    panCaption->setFixedHeight(ScaleX(26));
    panCaption->setAutoFillBackground(true);
    QPalette captionPalette = panCaption->palette();
    // The caption uses the palette's Dark as background and Base as text, the reverse of the panes
    // below.
    captionPalette.setColor(QPalette::Window, captionPalette.color(QPalette::Dark));
    captionPalette.setColor(QPalette::WindowText, captionPalette.color(QPalette::Base));
    panCaption->setPalette(captionPalette);
    auto* captionLayout = new QHBoxLayout(panCaption);
    captionLayout->setContentsMargins(ScaleX(6), 0, ScaleX(4), 0);
    txBottomPanelTitle = new QLabel(panCaption);
    txBottomPanelTitle->setObjectName("txBottomPanelTitle");
    QFont titleFont = txBottomPanelTitle->font();
    titleFont.setBold(true);
    titleFont.setPixelSize(ScaleX(11));
    txBottomPanelTitle->setFont(titleFont);
    btCloseBottomPanel = new QToolButton(panCaption);
    btCloseBottomPanel->setObjectName("btCloseBottomPanel");
    btCloseBottomPanel->setFixedSize(ScaleX(18), ScaleX(18));
    btCloseBottomPanel->setIconSize(QSize(ScaleX(12), ScaleX(12)));
    btCloseBottomPanel->setAutoRaise(true);
    // Closing goes through RunCommand like any command, so the states are updated afterwards.
    connect(btCloseBottomPanel, &QToolButton::clicked, this, [this] { RunCommand([this] { btCloseBottomPanelClick(); }); });
    captionLayout->addWidget(txBottomPanelTitle, 1);
    captionLayout->addWidget(btCloseBottomPanel);
    layout->addWidget(panCaption);
    frmSearch = new TfrmSearchResults(panBottom);
    frmSearch->setObjectName("frmSearch");
    // Both the results frame and the whole bottom panel start hidden; acSearchExecute shows them.
    frmSearch->hide();
    layout->addWidget(frmSearch, 1);
    panBottom->hide();
}

void TMainForm::BuildStartupPanel() {
    auto* layout = new QVBoxLayout(panStartup);
    const int border = ScaleX(16);
    layout->setContentsMargins(border, border, border, border);
    auto* panDbName = new QWidget(panStartup);
    panDbName->setObjectName("panDbName");
    auto* nameLayout = new QHBoxLayout(panDbName);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    imgDb = new QLabel(panDbName);
    imgDb->setObjectName("imgDb");
    imgDb->setFixedSize(ScaleX(32), ScaleX(32));
    txDbName = new QLabel(panDbName);
    txDbName->setObjectName("txDbName");
    txDbName->setWordWrap(true);
    txDbName->setTextFormat(Qt::PlainText);
    QFont nameFont = txDbName->font();
    nameFont.setBold(true);
    nameFont.setPixelSize(ScaleX(19));
    txDbName->setFont(nameFont);
    nameLayout->addWidget(imgDb, 0, Qt::AlignTop);
    nameLayout->addWidget(txDbName, 1);
    layout->addWidget(panDbName);
    layout->addSpacing(ScaleX(12));

    auto* panStartupLinks = new QWidget(panStartup);
    panStartupLinks->setObjectName("panStartupLinks");
    auto* links = new QVBoxLayout(panStartupLinks);
    links->setContentsMargins(ScaleX(32), 0, 0, 0);
    links->setSpacing(ScaleX(4));
    // Each link follows its action's state, and its row's visibility is set by ShowStartup.
    const auto link = [&](TLinkButton*& button, const char* name, QAction* action) {
        // Each link sits in a row of its own: the start-up panel shows and hides the row, while
        // the link itself follows its action's state.
        auto* row = new QWidget(panStartupLinks);
        row->setObjectName(QString::fromLatin1(name) + "Row");
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        button = new TLinkButton(row);
        button->setObjectName(QString::fromLatin1(name));
        QFont font = button->font();
        font.setBold(true);
        font.setPixelSize(ScaleX(13));
        button->setFont(font);
        button->SetImages(Images16);
        button->SetAction(action);
        rowLayout->addWidget(button);
        rowLayout->addStretch(1);
        links->addWidget(row);
    };
    link(lnkNewDb, "lnkNewDb", acNewDatabase);
    link(lnkOpenDb, "lnkOpenDb", acOpenDb);
    link(lnkGetDbFromCloud, "lnkGetDbFromCloud", acGetDbFromCloud);
    link(lnkBackupDb, "lnkBackupDb", acBackupDb);
    link(lnkRestoreDb, "lnkRestoreDb", acRestoreDb);
    layout->addWidget(panStartupLinks);
    layout->addStretch(1);
    txDbDesc = new QLabel(panStartup);
    txDbDesc->setObjectName("txDbDesc");
    txDbDesc->setWordWrap(true);
    txDbDesc->setTextFormat(Qt::PlainText);
    txDbModified = new QLabel(panStartup);
    txDbModified->setObjectName("txDbModified");
    txDbModified->setTextFormat(Qt::PlainText);
    layout->addWidget(txDbDesc);
    layout->addWidget(txDbModified);
    // Guarded, so a missing image does not stop the window from being built.
    GuardedCall([this] { TDM::LoadImage("BaseClosed", *imgDb, -1); });
    // The record list starts on top; DataViewChange switches to the start-up panel when needed.
    static_cast<QStackedWidget*>(RF->parentWidget())->setCurrentWidget(RF);
}

// Every controller, view and sync callback set here is cleared again in the destructor.
void TMainForm::BindEvents() {
    m_app.OnAskPassword = [this](TPwdBase& db, SecureString& password) { return AskPassword(db, password); };
    m_app.OnBeginWait = [this] { BeginWait(); };
    m_app.OnEndWait = [this] { EndWait(); };
    m_app.OnCloseModalForms = [this] { CloseModalForms(); };
    m_app.OnSetClipboardText = [this](const SecureString& text) { SetClipboardText(text); };
    m_app.OnGetClipboardText = [this](SecureString& text) { GetClipboardText(text); };
    m_app.OnSyncDatabase = [this](TPwdBase& db, bool automatic) { SyncDatabase(db, automatic); };
    m_app.OnWaitSync = [this](TPwdBase& db) { WaitSync(db); };
    TDataView& view = View();
    view.OnChange = [this](int level) { DataViewChange(level); };
    view.OnSelectionChanged = [this] { DataViewSelectionChanged(); };
    view.SetRecordsOnly(true);
    view.DatabaseEditor().OnCreateUI = [this](TCustomEditor&) { TDbPropsForm::Create(this); };
    // The sync callbacks are set only when the sync manager is a TPwdBaseWebSync.
    if (auto* sync = dynamic_cast<TPwdBaseWebSync*>(&m_app.Sync())) {
        sync->OnProgress = [this](TPwdBase* db, const std::string& text, int percent, bool& cancel) {
            SyncProgress(db, text, percent, cancel);
        };
        sync->OnWaitAuthorization = [this](TWebDrive& drive) { WaitDriveAuthorization(drive); };
        sync->OnAuthorized = [this](TWebDrive& drive) { DriveAuthorized(drive); };
    }
    // Double clicks go through RunCommand, so selections are committed first and the states
    // updated after.
    RF->OnDblClick = [this] { RunCommand([this] { acEditRecordExecute(); }); };
    frmSearch->OnDblClick = [this] { RunCommand([this] { lvResultsDblClick(); }); };
}

void TMainForm::BindEditors() {
    TDataView& view = View();
    TFieldsEditorForm::BindEditor(view.FieldListEditor());
    TBaseEditorForm::BindEditor<TAddFolderForm>(view.FolderEditor());
    TBaseEditorForm::BindEditor<TPasswordGeneratorForm>(m_app.PwdGenEditor());
    TBaseEditorForm::BindEditor<TUserLogonForm>(m_app.LogonEditor());
    TOptionsForm::BindEditor(m_app.OptionsEditor());
    TBaseEditorForm::BindEditor<TAddDbLocForm>(m_app.FolderPathEditor());
}

// =============================================================================================
// Closing

void TMainForm::closeEvent(QCloseEvent* event) {
    // A close asked for while a sync is waited for comes again once the wait has ended.
    if (m_inSyncWait) {
        event->ignore();
        return;
    }
    // CloseAll may refuse; the window then stays open and the states are refreshed.
    bool canClose = false;
    GuardedCall([&] { canClose = m_app.CloseAll(); });
    if (!canClose) {
        event->ignore();
        ScheduleUpdate();
        return;
    }
    // Settings are saved only once closing is certain.
    GuardedCall([this] { FormDestroy(); });
    QMainWindow::closeEvent(event);
}

void TMainForm::FormDestroy() {
    // m_destroyed makes a second call do nothing, so the settings are written once.
    if (m_destroyed) return;
    m_destroyed = true;
    // The key the constructor reads the tree's width from.
    Section().WriteValue("HSplitter", TVariant(static_cast<std::int32_t>(FF->width())));
    SavePosition();
}

// =============================================================================================
// The controller's events

bool TMainForm::AskPassword(TPwdBase& db, SecureString& password) {
    // The out parameter is cleared first, so a cancel leaves it empty.
    password = SecureString();
    TWaitScope wait(m_app);
    TEnterPwdForm form(this);
    // The wait scope ends before the modal loop, so the dialog shows the normal cursor.
    wait.End();
    // A name is shown as written, never read as markup.
    form.txEnterPass->setTextFormat(Qt::PlainText);
    const std::string name = m_app.DatabaseList().GetDisplayName(db);
    // The label's own text is used as the format, with the database's display name filled in.
    form.txEnterPass->setText(ToQ(Format(form.txEnterPass->text().toStdString(), name)));
    if (ExecModal(form) != QDialog::Accepted) {
        // On cancel the form's password is taken and dropped, and the out parameter stays empty.
        form.TakePassword();
        return false;
    }
    password = form.TakePassword();
    return true;
}

void TMainForm::BeginWait() { QApplication::setOverrideCursor(Qt::WaitCursor); }

void TMainForm::EndWait() {
    // Restores only while an override cursor is set, so an extra EndWait does nothing.
    if (QApplication::overrideCursor() != nullptr) QApplication::restoreOverrideCursor();
}

void TMainForm::CloseModalForms() {
    // Finishes every visible top-level dialog but this window: add-record and add-folder dialogs
    // are accepted, all others rejected.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr || widget == this || !dialog->isVisible()) continue;
        const bool confirm = qobject_cast<TAddRecordForm*>(dialog) != nullptr || qobject_cast<TAddFolderForm*>(dialog) != nullptr;
        dialog->done(confirm ? QDialog::Accepted : QDialog::Rejected);
    }
}

void TMainForm::SetClipboardText(const SecureString& text) { SetClipboardSecret(text); }

void TMainForm::GetClipboardText(SecureString& text) { text = GetClipboardSecret(); }

void TMainForm::AppException(std::exception_ptr error) {
    // The message text is built before the try, so only showing it can fail; such a failure is
    // logged instead of rethrown.
    std::string message = StartupErrorBox(error).Text;
    try {
        // The wait is reset first, so the error box does not appear under a wait cursor.
        m_app.ResetWait();
        m_app.MessageBox(message, mbIconError);
    } catch (...) {
        LogException("The error box failed: %s", 0);
    }
}

// =============================================================================================
// Sync

int TMainForm::SyncState() const {
    // When SyncStateOf is set, it decides; otherwise a web sync manager's state is used, and idle
    // when there is none.
    if (SyncStateOf) return SyncStateOf();
    if (auto* sync = dynamic_cast<TPwdBaseWebSync*>(&m_app.Sync())) return sync->State();
    return wssIdle;
}

std::string TMainForm::SyncLog() const {
    // The same order as SyncState: SyncLogOf first, then the web sync manager's log, else empty.
    if (SyncLogOf) return SyncLogOf();
    if (auto* sync = dynamic_cast<TPwdBaseWebSync*>(&m_app.Sync())) return sync->Log();
    return std::string();
}

void TMainForm::SetSyncText(const std::string& text) {
    SyncPanel->setText(ToQ(text));
    SyncPanel->setToolTip(ToQ(text));
}

void TMainForm::SyncDatabase(TPwdBase& db, bool automatic) {
    // While a run is under way, asking for the same database only shows its progress.
    if (SyncState() == wssRunning) {
        if (m_app.Sync().IsSyncing(db)) {
            ShowProgressNow();
            return;
        }
        // The manager runs one sync at a time: another database waits for this run's end
        // instead of being dropped.
        const TGuid guid = db.Guid();
        const auto same = [&](const TQueuedSync& queued) { return queued.Guid == guid; };
        // Queued by GUID, at most once. A repeated request keeps the first entry and its automatic
        // flag, and a manual request tells the user it is queued.
        if (std::none_of(m_queuedSyncs.begin(), m_queuedSyncs.end(), same)) m_queuedSyncs.push_back({guid, automatic});
        if (!automatic) m_app.MessageBox(Format(mf::sSyncQueued, m_app.DatabaseList().GetDisplayName(db)), mbIconInformation);
        return;
    }
    // This run's end will report its result, since no close-time wait is pending for it.
    m_waitingSync = false;
    ShowProgress(Format(mf::sSynchronizing, m_app.DatabaseList().GetDisplayName(db)), 100);
    // The progress is set up for a full-scale run; a manual sync then shows it at once, while an
    // automatic one does not.
    TProgressForm::ShowDelay = -1;
    SetSyncText(Format(mf::sSynchronizing, ""));
    if (!automatic) ShowProgressNow();
    m_app.StartSync(db, true);
}

void TMainForm::StartQueuedSync() {
    // Each entry stays queued until it can start: a run under way starts the next at its end,
    // and the cloud wizard's listing or download, which refuses any start while it holds the
    // manager, at the wizard's end (acGetDbFromCloudExecute).
    if (SyncState() == wssRunning || m_app.Sync().Held()) return;
    // First in, first out. Entries whose database is gone or closed are dropped, and at most one
    // sync starts per call.
    while (!m_queuedSyncs.empty()) {
        const TQueuedSync next = m_queuedSyncs.front();
        m_queuedSyncs.erase(m_queuedSyncs.begin());
        // The database may have been closed or removed meanwhile.
        TPwdBase* db = m_app.DatabaseList().FindByGuid(next.Guid);
        if (db == nullptr || !db->IsOpen()) continue;
        m_app.SyncDatabase(*db, next.Automatic);
        return;
    }
}

void TMainForm::SyncProgress(TPwdBase*, const std::string& text, int percent, bool& cancel) {
    // A percent of 0 or more is progress; a negative percent marks the end of the run.
    if (percent >= 0) {
        // Cancelling is possible only through a visible progress form whose cancel was requested;
        // once it is, the step and percent stay unchanged.
        cancel = ProgressForm != nullptr && ProgressForm->isVisible() && ProgressForm->CancelRequested();
        if (!cancel) {
            SetProgressStep(text);
            SetProgress(percent);
        }
        return;
    }
    // Read before HideProgress, since a result box is shown only when the user had been watching
    // the progress.
    const bool wasVisible = ProgressForm != nullptr && ProgressForm->isVisible();
    HideProgress();
    std::string message;
    // During WaitSync no status text is set, so only errors and normal ends leave a message.
    if (!m_waitingSync) {
        const int state = SyncState();
        if (state == wssError)
            message = mf::sSyncError;
        else if (state == wssFinished)
            message = mf::sSyncComplete;
    }
    SetSyncText(message);
    SyncStatusTimer->stop();
    // A non-empty message shows for kSyncMessageMs; an empty one just clears the panel.
    if (!message.empty()) SyncStatusTimer->start();
    if (wasVisible) ShowSyncResult();
    ScheduleUpdate();
    // Started once the manager has left this run behind.
    if (!m_queuedSyncs.empty())
        QTimer::singleShot(0, this, [this] { GuardedCall([this] { StartQueuedSync(); }); });
}

void TMainForm::ShowSyncResult() {
    // Shows the log only for an error or a finished run with a non-empty log, and clears the
    // status text once it is shown.
    const int state = SyncState();
    if (state != wssError && state != wssFinished) return;
    const std::string log = SyncLog();
    if (log.empty()) return;
    SetSyncText(std::string());
    m_app.MessageBox(log, state == wssError ? mbIconError : mbIconInformation);
}

void TMainForm::WaitSync(TPwdBase& db) {
    // m_waitingSync keeps SyncProgress from setting an end message; m_inSyncWait blocks commands
    // and closing until the TFinally below clears it.
    m_waitingSync = true;
    m_inSyncWait = true;
    UpdateActionStates();
    const TFinally end([this] {
        m_inSyncWait = false;
        ScheduleUpdate();
    });
    ShowProgressNow();
    const std::uint32_t start = Clock().TickCount();
    while (m_app.Sync().IsSyncing(db)) {
        // The event loop and the dispatcher are served here, because the sync can only advance
        // while they run.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        m_app.Dispatcher().ServePending();
        if (!m_app.Sync().IsSyncing(db)) break;
        // A sync that does not end (a drive that stopped answering) must not hold the close up.
        if (Clock().TickCount() - start >= kSyncWaitMs) {
            try {
                m_app.Sync().Cancel();
            } catch (...) {
                LogException("Cancelling the sync failed: %s", 0);
            }
            break;
        }
        Clock().Sleep(1);
    }
    HideProgress();
    // The wait disabled every action, the copy actions among them.
    GuardedCall([this] { BuildCopyFieldMenu(); });
}

void TMainForm::WaitDriveAuthorization(TWebDrive& drive) {
    TSyncAuthForm form(this);
    // m_authForm points at this stack dialog only while ExecModal runs; DriveAuthorized closes it
    // through that pointer.
    m_authForm = &form;
    const TFinally clear([this] { m_authForm = nullptr; });
    const std::string name = drive.DisplayName();
    // The drive's display name is appended to the dialog's title.
    form.setWindowTitle(form.windowTitle() + " - " + ToQ(name));
    form.txMessage->setText(ToQ(Format(res::pwdmgrapp::sDriveAuth, name) + "\n\n" + mf::sWaitingForAuthorization));
    ExecModal(form);
}

void TMainForm::DriveAuthorized(TWebDrive&) {
    // An authorization that arrives with no dialog up does nothing.
    if (m_authForm != nullptr) m_authForm->done(QDialog::Accepted);
}

// =============================================================================================
// The data view's events

void TMainForm::DataViewChange(int level) {
    TDataView& view = View();
    // Level 1 moves the focus within the record list; levels 2 and 3 rebuild the tree and the
    // list, with 3 reloading the databases from scratch. Every level rebuilds the copy menu.
    if (level == 1) {
        RF->FocusItem(view.FocusedItem());
    } else if (level == 2 || level == 3) {
        // Drawing is off during the rebuild, and the TFinally turns it back on even if something
        // throws.
        FF->tvFolders->setUpdatesEnabled(false);
        {
            QWidget* tree = FF->tvFolders;
            const TFinally end([tree] { tree->setUpdatesEnabled(true); });
            if (level == 3) {
                if (DM != nullptr) DM->ResetDatabaseIcons();
                RF->ClearFolder();
                FF->LoadDatabases();
            } else {
                // Whatever changed the databases or their folders, the tree follows them here,
                // before it is asked for the view's path.
                FF->UpdateNodes();
            }
            FF->SelectPath(view.GetPath());
            // When the view's path selects nothing, the first database in the tree becomes
            // current.
            if (FF->tvFolders->currentItem() == nullptr && FF->tvFolders->topLevelItemCount() > 0)
                FF->tvFolders->setCurrentItem(FF->tvFolders->topLevelItem(0));
            RF->SetFolder(m_app.GetCurrentFolder(), &view);
            UpdateRecordCount();
            // The selection made here is passed to the controller at once instead of waiting for
            // the folder timer.
            CommitFolderSelection();
        }
        TPwdBase* db = m_app.GetCurrentDatabase();
        auto* right = static_cast<QStackedWidget*>(RF->parentWidget());
        // Only a database whose CanSynchronize is true shows its records and keeps the search
        // panel. Otherwise the panel is closed and the start-up panel takes the right side.
        if (db != nullptr && db->CanSynchronize()) {
            right->setCurrentWidget(RF);
            if (panBottom->isVisible() && frmSearch->isVisible()) frmSearch->Refresh(false);
        } else {
            if (panBottom->isVisible()) btCloseBottomPanelClick();
            ShowStartup();
            right->setCurrentWidget(panStartup);
        }
    }
    BuildCopyFieldMenu();
    ScheduleUpdate();
}

void TMainForm::ShowStartup() {
    TPwdBase* db = m_app.GetCurrentDatabase();
    // Rows are hidden, not just the links, so a hidden link leaves no gap.
    const auto row = [](TLinkButton* link, bool visible) { link->parentWidget()->setVisible(visible); };
    // With a database, the panel offers open and backup; without one, new and cloud download.
    // Restore is offered in both cases.
    if (db != nullptr) {
        txDbName->setText(ToQ(m_app.DatabaseList().GetDisplayName(*db)));
        row(lnkOpenDb, true);
        row(lnkBackupDb, true);
        row(lnkNewDb, false);
        row(lnkGetDbFromCloud, false);
        struct stat info {};
        const std::string fileName = db->FileName();
        // The file's modification time is shown only when the file name is non-empty and stat
        // succeeds.
        if (!fileName.empty() && ::stat(fileName.c_str(), &info) == 0)
            txDbModified->setText(ToQ(Format(mf::sLastModified, DateTimeToStr(LocalFileTime(info.st_mtime)))));
        else
            txDbModified->setText(" ");
        txDbDesc->setText(ToQ(db->Description() + " "));
    } else {
        txDbName->setText(QString::fromUtf8(mf::sNoDatabases));
        row(lnkOpenDb, false);
        row(lnkBackupDb, false);
        row(lnkNewDb, true);
        row(lnkGetDbFromCloud, true);
        txDbModified->setText(" ");
        txDbDesc->setText(" ");
    }
    row(lnkRestoreDb, true);
}

void TMainForm::DataViewSelectionChanged() { FF->SaveExpandedState(); }

// =============================================================================================
// Window handlers

void TMainForm::UpdateRecordCount() {
    TPwdBase* db = m_app.GetCurrentDatabase();
    // The count shows only for a database whose CanSynchronize is true, in a separate wording when
    // it is read-only.
    if (db != nullptr && db->CanSynchronize())
        RecordsPanel->setText(ToQ(Format(db->ReadOnly() ? mf::sRecordsCountReadOnly : mf::sRecordsCount, View().Count())));
    else
        RecordsPanel->clear();
}

void TMainForm::FoldersTimerTimer() {
    // The timer is stopped before the selection is passed on, so a pending timeout cannot repeat
    // it.
    FF->FoldersTimer->stop();
    m_app.SelectItem(FF->SelectedItem());
}

void TMainForm::CommitFolderSelection() {
    // Only a pending tree selection is passed on; otherwise nothing happens.
    if (FF->FoldersTimer->isActive()) FoldersTimerTimer();
}

void TMainForm::StatusBarResize() {
    // The records panel takes what the sync panel leaves; the layout of the status bar does that.
    SyncPanel->setFixedWidth(ScaleX(kSyncPanelWidth));
}

void TMainForm::SyncPanelClick() {
    // An empty panel ignores clicks. During a run a click shows the progress; after one it shows
    // the result.
    if (SyncPanel->text().isEmpty()) return;
    if (SyncState() == wssRunning)
        ShowProgressNow();
    else
        ShowSyncResult();
}

void TMainForm::SyncStatusTimerTimer() {
    SyncStatusTimer->stop();
    SetSyncText(std::string());
}

void TMainForm::ScheduleUpdate() {
    // A timer that is already running is not restarted, so a burst of events gives one update.
    if (m_idleTimer != nullptr && !m_idleTimer->isActive()) m_idleTimer->start();
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        // After the user did something, once the events it caused have run: the idle update,
        // without polling.
        case QEvent::KeyRelease:
        case QEvent::MouseButtonRelease:
        case QEvent::FocusIn:
        case QEvent::WindowActivate:
        case QEvent::ApplicationStateChange:
            ScheduleUpdate();
            break;
        default:
            break;
    }
    // The sync panel's click is handled here and consumed.
    if (SyncPanel != nullptr && watched == SyncPanel && event->type() == QEvent::MouseButtonPress) {
        GuardedCall([this] { SyncPanelClick(); });
        return true;
    }
    // Key presses in the tree go to tvFoldersKeyDown, and only the keys it consumes stop there.
    if (FF != nullptr && watched == FF->tvFolders && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        bool consumed = false;
        GuardedCall([&] { consumed = tvFoldersKeyDown(key->key()); });
        if (consumed) return true;
    }
    // All other events go on unchanged.
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace qv
