/*
 * Implements the database properties dialog as one application-wide instance that installs its own
 * handlers for four of the database editor's events: execute, read values, release and focus
 * field. Create replaces any earlier instance; ExecuteDialog loads the editor's working copy into
 * the General and Cloud tabs and runs modally; OK focuses itself and asks the editor to Confirm,
 * which reads the controls back through ReadDialogValues into the working copy and the editor;
 * FocusDialogField points the user at a rejected field; ReleaseDialog clears the password boxes
 * and frees the instance. Password text passes only through UTF-8 buffers that are wiped after
 * use.
 */
#include "ui/dialogs/DbPropsForm.h"

#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "app/DataView.h"
#include "app/DatabaseEditor.h"
#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "base/Exception.h"
#include "base/Files.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "base/SecureBytes.h"
#include "database/PwdBase.h"
#include "sync/PwdBaseWebSync.h"
#include "ui/platform/Application.h"
#include "ui/dialogs/BaseEditorForm.h"
#include "ui/platform/Clipboard.h"
#include "ui/widgets/FormEx.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/CustomWizard.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {

// Format patterns: the first is filled with the database name, the second with the application
// title.
constexpr char kCaption[] = "%s - properties";
constexpr char kSyncMasterCaption[] = "This instance of %s is the synchronization master";
constexpr char kUnsupportedSuffix[] = " (unsupported)";
// Base sizes in unscaled pixels, passed through ScaleX before use.
constexpr int kClientWidth = 559;
constexpr int kClientHeight = 360;
constexpr int kFileNameHeight = 33;

// The one current dialog; Create, the destructor and ReleaseDialog keep this pointer in step with
// the dialog's lifetime.
std::unique_ptr<TDbPropsForm>& Instance() {
    static std::unique_ptr<TDbPropsForm> form;
    return form;
}


/// Hands a password box's text to use as UTF-8 and wipes that copy afterwards; the only QString
/// copy is a temporary that is gone before use runs.
template <class Fn>
void UseSecretText(const QLineEdit& edit, Fn&& use) {
    QByteArray utf8 = edit.text().toUtf8();
    const TFinally wipe([&utf8] {
        if (!utf8.isEmpty()) SecureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    });
    use(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

// Example: "/home/db" becomes "/home/db/", "/home/db/" stays as it is, and "" becomes "/".
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

/// The folder part of a file name, with a trailing "/"; "" for a name without a folder.
std::string FolderOf(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    // Example: "/a/b/x.pwd" gives "/a/b/", keeping the slash so it compares directly with
    // WithSlash results.
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text) {
    // A label without a buddy shows "&" as it is.
    QLabel* label = NamedLabel(parent, name, text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

TDbPropsForm* TDbPropsForm::Create(QWidget* owner) {
    // The previous run's dialog goes first: it must not outlive the handlers it put in place.
    Instance().reset();
    Instance() = std::make_unique<TDbPropsForm>(owner);
    return Instance().get();
}

TDbPropsForm* TDbPropsForm::Current() { return Instance().get(); }

namespace {
TPwdMgrApp& RequireApp() {
    TPwdMgrApp* app = GlobalApp();
    // Throws rather than returning null, so both constructor arguments can be references.
    if (app == nullptr) throw Exception("The database dialog needs the controller.");
    return *app;
}
}  // namespace

// Delegates to the main constructor with the application's main view's database editor; throws
// when there is no application object.
TDbPropsForm::TDbPropsForm(QWidget* owner)
    : TDbPropsForm(RequireApp(), RequireApp().MainView().DatabaseEditor(), owner) {}

TDbPropsForm::TDbPropsForm(TPwdMgrApp& app, TDatabaseEditor& editor, QWidget* owner)
    : QDialog(owner), m_app(app), m_editor(editor) {
    setObjectName(QStringLiteral("DbPropsForm"));
    BuildLayout();

    // The handlers reach this dialog only while it exists: between runs the editor's events
    // stay set, and a stray call must find nothing rather than a freed dialog.
    const QPointer<TDbPropsForm> self(this);
    m_editor.OnExecute = [self](TCustomEditor&) { return self ? self->ExecuteDialog() : false; };
    m_editor.OnReleaseUI = [self](TCustomEditor&) {
        if (self) self->ReleaseDialog();
    };
    m_editor.OnReadValues = [self](TCustomEditor&) { return self ? self->ReadDialogValues() : false; };
    m_editor.OnFocusField = [self](TCustomEditor&, std::int32_t index) {
        if (self) self->FocusDialogField(index);
    };

    // Combo items follow the order of names, and ExecuteDialog and ReadDialogValues take a combo
    // index as an index into m_driveIds, so the two lists must line up.
    std::vector<std::string> names;
    TPwdBaseWebSync::GetDriveList(m_driveIds, names);
    for (const std::string& name : names) cbCloudProvider->addItem(ToQ(name));
    // With no drives the combo stays empty, at index -1.
    if (cbCloudProvider->count() > 0) cbCloudProvider->setCurrentIndex(0);

    // The product title is not ours: an "&" in it must show as written.
    cbSyncMaster->setText(ToQ(EscapeMnemonics(Format(kSyncMasterCaption, m_app.GetAppTitle()))));
}

TDbPropsForm::~TDbPropsForm() {
    ClearPasswords();
    // Freed by its owner window: the current-dialog reference must not dangle.
    if (Instance().get() == this) (void)Instance().release();
}

void TDbPropsForm::BuildLayout() {
    // This title still holds the raw %s pattern; ExecuteDialog replaces it before every show.
    setWindowTitle(QString::fromUtf8(kCaption));
    setSizeGripEnabled(false);

    auto* mainLayout = new QVBoxLayout(this);
    Pages = new QTabWidget(this);
    Pages->setObjectName(QStringLiteral("Pages"));
    mainLayout->addWidget(Pages, 1);

    // --- General
    tabGeneral = new QWidget(Pages);
    tabGeneral->setObjectName(QStringLiteral("tabGeneral"));
    auto* general = new QGridLayout(tabGeneral);
    // Two equal columns, so the two password boxes share the width evenly.
    general->setColumnStretch(0, 1);
    general->setColumnStretch(1, 1);
    int row = 0;
    txDBName = MakeLabel(tabGeneral, "txDBName", "Database name:");
    edDbName = new QLineEdit(tabGeneral);
    edDbName->setObjectName(QStringLiteral("edDbName"));
    general->addWidget(txDBName, row++, 0, 1, 2);
    general->addWidget(edDbName, row++, 0, 1, 2);

    txPassword1 = MakeLabel(tabGeneral, "txPassword1", "Password:");
    edPassword1 = new QLineEdit(tabGeneral);
    edPassword1->setObjectName(QStringLiteral("edPassword1"));
    txPassword2 = MakeLabel(tabGeneral, "txPassword2", "Retype password:");
    edPassword2 = new QLineEdit(tabGeneral);
    edPassword2->setObjectName(QStringLiteral("edPassword2"));
    for (QLineEdit* box : {edPassword1, edPassword2}) {
        box->setEchoMode(QLineEdit::Password);
        GuardPasswordBox(*box);
        // The mask character is "*", whatever the style would draw.
        box->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    }
    // Both password labels share one row and both boxes the next, side by side.
    general->addWidget(txPassword1, row, 0);
    general->addWidget(txPassword2, row++, 1);
    general->addWidget(edPassword1, row, 0);
    general->addWidget(edPassword2, row++, 1);

    txDBLoc = MakeLabel(tabGeneral, "txDBLoc", "Database location:");
    cbLocation = new QComboBox(tabGeneral);
    cbLocation->setObjectName(QStringLiteral("cbLocation"));
    cbLocation->setEditable(false);
    // With this policy a long folder path does not widen the dialog; the combo's width follows the
    // 20-character minimum.
    cbLocation->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbLocation->setMinimumContentsLength(20);
    btConfLocations = new QPushButton(QStringLiteral("Manage locations..."), tabGeneral);
    btConfLocations->setObjectName(QStringLiteral("btConfLocations"));
    btConfLocations->setEnabled(false);
    general->addWidget(txDBLoc, row++, 0, 1, 2);
    auto* locationRow = new QHBoxLayout();
    locationRow->addWidget(cbLocation, 1);
    locationRow->addWidget(btConfLocations);
    general->addLayout(locationRow, row++, 0, 1, 2);

    txFileName = MakeLabel(tabGeneral, "txFileName", "Database file name:");
    edFileName = new QPlainTextEdit(tabGeneral);
    edFileName->setObjectName(QStringLiteral("edFileName"));
    // The file name is derived from the chosen location by cbLocationChange, never typed.
    edFileName->setReadOnly(true);
    // Tab moves focus on instead of inserting a tab character.
    edFileName->setTabChangesFocus(true);
    edFileName->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edFileName->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Room for a long path that wraps to a second line.
    const QFontMetrics metrics(edFileName->font());
    // The larger of the scaled base height and two text lines plus frame and margins; e.g.
    // 16-pixel lines, a 1-pixel frame and a 4-pixel margin give 32 + 2 + 8 = 42.
    edFileName->setFixedHeight(std::max(ScaleX(kFileNameHeight), 2 * metrics.lineSpacing() + 2 * edFileName->frameWidth() +
                                                                       2 * static_cast<int>(edFileName->document()->documentMargin())));
    general->addWidget(txFileName, row++, 0, 1, 2);
    general->addWidget(edFileName, row++, 0, 1, 2);

    txDbDescription = MakeLabel(tabGeneral, "txDbDescription", "Description:");
    edDbDescription = new QPlainTextEdit(tabGeneral);
    edDbDescription->setObjectName(QStringLiteral("edDbDescription"));
    edDbDescription->setTabChangesFocus(true);
    edDbDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    general->addWidget(txDbDescription, row++, 0, 1, 2);
    general->addWidget(edDbDescription, row, 0, 1, 2);
    // Only the description row stretches, taking any spare height.
    general->setRowStretch(row, 1);
    Pages->addTab(tabGeneral, QStringLiteral("General"));

    // --- Cloud
    tabCloud = new QWidget(Pages);
    tabCloud->setObjectName(QStringLiteral("tabCloud"));
    auto* cloud = new QVBoxLayout(tabCloud);
    cbCloudSync = new QCheckBox(QStringLiteral("Synchronize this database with Cloud drive"), tabCloud);
    cbCloudSync->setObjectName(QStringLiteral("cbCloudSync"));
    cloud->addWidget(cbCloudSync);
    auto* providerRow = new QHBoxLayout();
    txCloudProvider = MakeLabel(tabCloud, "txCloudProvider", "Cloud provider:");
    cbCloudProvider = new QComboBox(tabCloud);
    cbCloudProvider->setObjectName(QStringLiteral("cbCloudProvider"));
    cbCloudProvider->setEditable(false);
    cbCloudProvider->setMinimumContentsLength(20);
    // Both dependent rows get the same scaled indent, setting them under the sync check box.
    providerRow->addSpacing(ScaleX(18));
    providerRow->addWidget(txCloudProvider);
    providerRow->addWidget(cbCloudProvider);
    providerRow->addStretch(1);
    cloud->addLayout(providerRow);
    auto* masterRow = new QHBoxLayout();
    cbSyncMaster = new QCheckBox(tabCloud);
    cbSyncMaster->setObjectName(QStringLiteral("cbSyncMaster"));
    masterRow->addSpacing(ScaleX(18));
    masterRow->addWidget(cbSyncMaster, 1);
    cloud->addLayout(masterRow);
    cloud->addStretch(1);
    Pages->addTab(tabCloud, QStringLiteral("Cloud"));

    Buttons = MakeButtons(*this);
    // Kept so ExecuteDialog can enable it and OKButtonClick can give it focus.
    OKButton = Buttons->button(QDialogButtonBox::Ok);
    mainLayout->addWidget(Buttons);

    // OK closes the dialog only through its check; Cancel (and the close box) reject it.
    connect(OKButton, &QPushButton::clicked, this, [this] { GuardedCall([this] { OKButtonClick(); }); });
    // Only the first password box is watched; its text decides whether the retype box is usable.
    connect(edPassword1, &QLineEdit::textChanged, this, [this] { GuardedCall([this] { edPassword1Change(); }); });
    connect(cbLocation, &QComboBox::currentIndexChanged, this, [this] { GuardedCall([this] { cbLocationChange(); }); });
    connect(cbCloudSync, &QCheckBox::toggled, this, [this] { GuardedCall([this] { cbCloudSyncChange(); }); });

    // Removes the title-bar help button.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    resize(ScaleX(kClientWidth), ScaleX(kClientHeight));
}

// Null when the editor has no working copy; ExecuteDialog and ReadDialogValues then return false
// without touching anything.
TPwdBase* TDbPropsForm::WorkingCopy() const { return m_editor.WorkingCopy.get(); }

// The folder of the database's current file, with a trailing slash, or "" without a database; it
// tells the original location apart from a newly chosen one.
std::string TDbPropsForm::OwnFolder() const {
    return m_editor.Database != nullptr ? FolderOf(m_editor.Database->FileName()) : std::string();
}

void TDbPropsForm::ClearPasswords() {
    // The boxes' own text is released now rather than with the dialog.
    if (edPassword1 != nullptr) edPassword1->clear();
    if (edPassword2 != nullptr) edPassword2->clear();
}

bool TDbPropsForm::ExecuteDialog() {
    TPwdBase* copy = WorkingCopy();
    if (copy == nullptr) return false;

    const bool readOnly = m_editor.ReadOnly();
    bool okEnabled = true;
    if (readOnly) {
        // In read-only mode OK stays usable only when the cloud part may still change; the retype
        // box is left to edPassword1Change.
        okEnabled = m_editor.CloudEditable;
        for (QWidget* control :
             std::initializer_list<QWidget*>{edDbName, edPassword1, edDbDescription, cbLocation, btConfLocations})
            SetControlReadOnly(control, true, TReadOnlyColour::Own);
        cbCloudSync->setEnabled(m_editor.CloudEditable);
    }
    OKButton->setEnabled(okEnabled);
    // The button is shown only while enabled, so a disabled one takes no room.
    btConfLocations->setVisible(btConfLocations->isEnabled());
    // A read-only database keeps its file where it is, even when its cloud part may change.
    cbLocation->setEnabled(okEnabled && !readOnly);

    edDbName->setText(ToQ(copy->GetName()));
    edFileName->setPlainText(ToQ(copy->FileName()));
    edDbDescription->setPlainText(ToQ(copy->Description()));
    {
        // Scoped so the SecureString is destroyed as soon as the box holds the text.
        const SecureString password = copy->GetPassword();
        edPassword1->setText(ToQ(password.View()));
    }
    Pages->setCurrentWidget(tabGeneral);
    edDbName->setFocus(Qt::OtherFocusReason);
    // Called directly because setText emits no change signal when the text is already the same,
    // and the retype box must still match it.
    edPassword1Change();

    // When Mode() is set the title is the pattern filled with the name, e.g. "Work - properties",
    // and the Cloud tab shows; otherwise the editor's caption is used and the tab is hidden.
    if (m_editor.Mode()) {
        setWindowTitle(ToQ(Format(kCaption, FromQ(edDbName->text()))));
        Pages->setTabVisible(Pages->indexOf(tabCloud), true);
    } else {
        setWindowTitle(ToQ(m_editor.Caption()));
        Pages->setTabVisible(Pages->indexOf(tabCloud), false);
    }

    // Runs after the file name is loaded, since FillLocations picks its entry from that name's
    // folder.
    FillLocations();

    // Only a non-empty drive id checks the sync box; its signal is blocked, and cbCloudSyncChange
    // runs once below for the final state.
    const std::string drive = m_editor.GetCloudDrive();
    if (!drive.empty()) {
        {
            const QSignalBlocker block(cbCloudSync);
            cbCloudSync->setChecked(true);
        }
        const auto found = std::find(m_driveIds.begin(), m_driveIds.end(), drive);
        if (found != m_driveIds.end()) {
            cbCloudProvider->setCurrentIndex(static_cast<int>(found - m_driveIds.begin()));
        } else {
            // A stored id not in the supported list is appended with the suffix, e.g. "x" shows as
            // "x (unsupported)", and selected; its index lies past m_driveIds.
            cbCloudProvider->addItem(ToQ(drive + kUnsupportedSuffix));
            cbCloudProvider->setCurrentIndex(cbCloudProvider->count() - 1);
        }
        cbSyncMaster->setChecked(copy->GetMasterAppState() != 1);
    }
    cbCloudSyncChange();

    // A start page of 1 opens on the Cloud tab, but only when that tab is visible.
    if (m_editor.StartPage() == 1 && Pages->isTabVisible(Pages->indexOf(tabCloud))) Pages->setCurrentWidget(tabCloud);

    return ExecModal(*this) == QDialog::Accepted;
}

void TDbPropsForm::FillLocations() {
    // Each location is compared with a slash appended, e.g. location "/data" matches the file
    // "/data/x.db" through "/data/".
    const std::string current = FolderOf(FromQ(edFileName->toPlainText()));
    const std::string own = OwnFolder();
    TDbLocations& locations = m_app.DatabaseList().Locations();
    int currentIndex = -1;
    int ownIndex = -1;
    {
        // The selection below runs the location change once, for the entry it settles on.
        const QSignalBlocker block(cbLocation);
        cbLocation->clear();
        for (int i = 0; i < locations.Count(); ++i) {
            const std::string folder = m_app.ExpandPath(locations.Get(i));
            cbLocation->addItem(ToQ(folder));
            const std::string withSlash = WithSlash(folder);
            if (currentIndex < 0 && withSlash == current) currentIndex = i;
            if (ownIndex < 0 && withSlash == own) ownIndex = i;
        }
        // Selection order: the file's current folder, else the database's own folder, else the
        // first entry, else -1 for an empty list.
        cbLocation->setCurrentIndex(currentIndex >= 0 ? currentIndex : ownIndex >= 0 ? ownIndex : (cbLocation->count() > 0 ? 0 : -1));
    }
    cbLocationChange();
}

void TDbPropsForm::cbLocationChange() {
    const std::string folder = FromQ(cbLocation->currentText());
    // An empty folder or no database leaves the file name as it is.
    if (folder.empty() || m_editor.Database == nullptr) return;
    // A folder other than the database's own gets a fresh file name from the database list;
    // returning to its own folder restores the original file name.
    if (WithSlash(folder) != OwnFolder())
        edFileName->setPlainText(ToQ(m_app.DatabaseList().GetNewFileName(folder, false)));
    else
        edFileName->setPlainText(ToQ(m_editor.Database->FileName()));
}

void TDbPropsForm::edPassword1Change() {
    // The retype label and box are enabled only while the first box holds something other than the
    // kUnchangedPassword text, using the palette's base colour and the parent's window colour.
    const bool changed = edPassword1->text() != QLatin1String(kUnchangedPassword);
    const QColor window = QApplication::palette(edPassword2).color(QPalette::Active, QPalette::Base);
    QWidget* parent = edPassword2->parentWidget();
    const QColor parentColor = (parent != nullptr ? parent->palette() : QApplication::palette()).color(QPalette::Window);
    EnableControls(changed, {txPassword2, edPassword2}, window, parentColor);
}

void TDbPropsForm::cbCloudSyncChange() {
    // The provider choice needs the sync box both checked and enabled; the master box also needs a
    // stored cloud drive, an enabled provider combo and master state 1.
    const bool providerEnabled = cbCloudSync->isChecked() && cbCloudSync->isEnabled();
    EnableControls(providerEnabled, {txCloudProvider, cbCloudProvider});
    TPwdBase* copy = WorkingCopy();
    cbSyncMaster->setEnabled(copy != nullptr && !m_editor.GetCloudDrive().empty() && cbCloudProvider->isEnabled() &&
                             copy->GetMasterAppState() == 1);
}

void TDbPropsForm::OKButtonClick() {
    // Taking the focus ends the edit under way, so that what is read is what the user sees.
    OKButton->setFocus(Qt::OtherFocusReason);
    // When Confirm refuses, the dialog stays open with everything the user typed.
    if (m_editor.Confirm()) done(QDialog::Accepted);
}

bool TDbPropsForm::ReadDialogValues() {
    TPwdBase* copy = WorkingCopy();
    if (copy == nullptr) return false;
    copy->SetName(FromQ(edDbName->text()));
    copy->SetDescription(FromQ(edDbDescription->toPlainText()));
    // The password texts reach the working copy and the editor only as string_views of buffers
    // wiped once each call returns.
    UseSecretText(*edPassword1, [copy](std::string_view text) { copy->SetPassword(text); });
    UseSecretText(*edPassword2, [this](std::string_view text) {
        // Wiped before it takes the new text, so a shorter buffer leaves no old tail behind.
        SecureWipeString(m_editor.PasswordConfirmation);
        m_editor.PasswordConfirmation.assign(text);
    });
    // The file name written back is the one cbLocationChange derived, since the box cannot be
    // edited.
    copy->SetFileName(FromQ(edFileName->toPlainText()));

    // Against the settings the dialog opened with, not those of a refused OK's read.
    m_editor.RestoreSettings();
    if (cbCloudSync->isChecked()) {
        const int index = cbCloudProvider->currentIndex();
        // An "(unsupported)" entry lies past the ids: the line it stands for stays as it is.
        if (index >= 0 && static_cast<std::size_t>(index) < m_driveIds.size())
            m_editor.SetCloudDrive(m_driveIds[static_cast<std::size_t>(index)]);
        // A checked master box moves state 1 to state 3; any other state is left alone.
        if (cbSyncMaster->isChecked() && copy->GetMasterAppState() == 1) copy->SetMasterAppState(3);
    } else {
        // With sync unchecked, an empty drive id is stored.
        m_editor.SetCloudDrive({});
    }
    return true;
}

void TDbPropsForm::FocusDialogField(std::int32_t index) {
    // Only the name and password fields have controls here; any other index is ignored.
    if (index != dbeNameField && index != dbePasswordField) return;
    Pages->setCurrentWidget(tabGeneral);
    if (index == dbeNameField) {
        edDbName->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The editor empties the password when both must be entered again (they did not match).
    if (TPwdBase* copy = WorkingCopy(); copy != nullptr && copy->GetPassword().empty()) ClearPasswords();
    edPassword1->setFocus(Qt::OtherFocusReason);
}

void TDbPropsForm::ReleaseDialog() {
    ClearPasswords();
    // Resetting Instance destroys this dialog, so no member may be touched after this line; the
    // destructor then finds Instance no longer pointing at it.
    if (Instance().get() == this) Instance().reset();
}

}  // namespace qv
