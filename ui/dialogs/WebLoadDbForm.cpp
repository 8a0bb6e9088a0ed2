#include "ui/dialogs/WebLoadDbForm.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "app/PwdMgrApp.h"
#include "base/Format.h"
#include "sync/PwdBaseWebSync.h"
#include "ui/platform/Application.h"
#include "ui/widgets/MBox.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {

namespace rs = res::webloaddb;

/// Labels that show a drive's or a database's name never read it as markup: the names come from
/// files that other people share.
QLabel* PlainLabel(QWidget* parent, const QString& objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

/// Qt draws a CR as a glyph of its own: the stored text keeps its CR LF, the label gets LF.
QString DisplayText(const std::string& text) {
    QString result = ToQ(NormalizeLineBreaks(text));
    result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return result;
}

/// Rows as high as a button: easy to tick.
class TButtonHeightDelegate final : public QStyledItemDelegate {
public:
    TButtonHeightDelegate(QPushButton& button, QObject* parent) : QStyledItemDelegate(parent), m_button(&button) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (m_button != nullptr) size.setHeight(m_button->sizeHint().height());
        return size;
    }

private:
    QPointer<QPushButton> m_button;
};

void ProcessPendingEvents() { QApplication::processEvents(); }

/// While the controller's cloud work runs on the window's thread, its waits (a service asking to
/// come back later or answering slowly, the browser's authorisation) process the wizard's events,
/// and Cancel, or the wizard closed meanwhile, stops them; its progress (of no database) goes to
/// the wizard. A sync thread's reports, which the waits may serve before the work refuses to run
/// beside it, still reach the main window. Only the real sync manager has either.
class TInlineWorkScope final {
public:
    TInlineWorkScope(TWebLoadDbForm& form,
                     void (TWebLoadDbForm::*progress)(TPwdBase* db, const std::string& text, int percent, bool& cancel))
        : m_manager(dynamic_cast<TPwdBaseWebSync*>(&GlobalApp()->Sync())) {
        if (m_manager == nullptr) return;
        m_savedWait = std::move(m_manager->OnInlineWait);
        m_savedProgress = std::move(m_manager->OnProgress);
        m_manager->OnInlineWait = [wizard = QPointer<TWebLoadDbForm>(&form)](bool& cancel) {
            ProcessPendingEvents();
            cancel = wizard == nullptr || wizard->StopAsked();
        };
        m_manager->OnProgress = [this, &form, progress](TPwdBase* db, const std::string& text, int percent,
                                                        bool& cancel) {
            if (db == nullptr && percent >= 0)
                (form.*progress)(db, text, percent, cancel);
            else if (m_savedProgress)
                m_savedProgress(db, text, percent, cancel);
        };
    }
    ~TInlineWorkScope() {
        if (m_manager == nullptr) return;
        m_manager->OnInlineWait = std::move(m_savedWait);
        m_manager->OnProgress = std::move(m_savedProgress);
    }
    TInlineWorkScope(const TInlineWorkScope&) = delete;
    TInlineWorkScope& operator=(const TInlineWorkScope&) = delete;

private:
    TPwdBaseWebSync* m_manager;
    decltype(TPwdBaseWebSync::OnInlineWait) m_savedWait;
    decltype(TPwdBaseWebSync::OnProgress) m_savedProgress;
};

}  // namespace

bool IsRemoteDatabaseEntry(const std::string& line) {
    const std::size_t equals = line.find('=');
    return equals != std::string::npos && IsDatabaseGuidText(std::string_view(line).substr(0, equals));
}

bool SyncParamsNameDrive(const std::string& params, const std::string& driveId) {
    // The drive pair itself, not the text anywhere in the line: a token could contain it.
    return SyncLineValue(SplitSyncLine(params), "drive") == driveId;
}

TWebLoadDbForm::TWebLoadDbForm(QWidget* owner) : TWizardForm(owner) {
    setObjectName(QStringLiteral("WebLoadDbForm"));
    setWindowTitle(QString::fromUtf8(rs::sCaption));

    // Choose cloud provider
    m_pgProvider = AddPage(QStringLiteral("pgProvider"), QString::fromUtf8(rs::sProviderPage));
    {
        auto* layout = new QVBoxLayout(m_pgProvider);
        layout->setContentsMargins(ScaleX(16), ScaleX(12), ScaleX(16), ScaleX(12));
        m_txWelcome = PlainLabel(m_pgProvider, QStringLiteral("txWelcome"));
        m_txWelcome->setWordWrap(true);
        m_txWelcome->setText(DisplayText(Format(rs::sWelcome, GlobalApp()->GetAppTitle())));
        layout->addWidget(m_txWelcome);
        layout->addSpacing(ScaleX(12));
        auto* provider = new QLabel(QString::fromUtf8(rs::sCloudProvider), m_pgProvider);
        provider->setObjectName(QStringLiteral("txCloudProvider"));
        layout->addWidget(provider);
        m_cbCloudProvider = new QComboBox(m_pgProvider);
        m_cbCloudProvider->setObjectName(QStringLiteral("cbCloudProvider"));
        m_cbCloudProvider->setMinimumWidth(ScaleX(200));
        provider->setBuddy(m_cbCloudProvider);
        auto* row = new QHBoxLayout;
        row->addWidget(m_cbCloudProvider);
        row->addStretch(1);
        layout->addLayout(row);
        layout->addStretch(1);

        // Covers the whole page while a connection is made; not part of the layout.
        m_panConnect = PlainLabel(m_pgProvider, QStringLiteral("panConnect"));
        m_panConnect->setAlignment(Qt::AlignCenter);
        m_panConnect->setWordWrap(true);
        m_panConnect->setAutoFillBackground(true);
        m_panConnect->hide();
    }

    // Please choose databases
    m_pgDatabases = AddPage(QStringLiteral("pgDatabases"), QString::fromUtf8(rs::sDatabasesPage));
    {
        auto* layout = new QVBoxLayout(m_pgDatabases);
        layout->setContentsMargins(ScaleX(16), ScaleX(12), ScaleX(16), ScaleX(12));
        m_txDatabases = PlainLabel(m_pgDatabases, QStringLiteral("txDatabases"));
        m_txDatabases->setWordWrap(true);
        layout->addWidget(m_txDatabases);
        m_lstDatabases = new QListWidget(m_pgDatabases);
        m_lstDatabases->setObjectName(QStringLiteral("lstDatabases"));
        m_lstDatabases->setUniformItemSizes(true);
        m_lstDatabases->setItemDelegate(new TButtonHeightDelegate(*btNext(), m_lstDatabases));
        m_txDatabases->setBuddy(m_lstDatabases);
        layout->addWidget(m_lstDatabases, 1);
    }

    // Downloading...
    m_pgDownload = AddPage(QStringLiteral("pgDownload"), QString::fromUtf8(rs::sDownloadPage));
    {
        auto* layout = new QVBoxLayout(m_pgDownload);
        layout->setContentsMargins(ScaleX(16), ScaleX(12), ScaleX(16), ScaleX(12));
        layout->addStretch(1);
        auto* row = new QHBoxLayout;
        m_txStep = PlainLabel(m_pgDownload, QStringLiteral("txStep"));
        m_txPercent = PlainLabel(m_pgDownload, QStringLiteral("txPercent"));
        m_txPercent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(m_txStep, 1);
        row->addWidget(m_txPercent);
        layout->addLayout(row);
        m_progressBar = new QProgressBar(m_pgDownload);
        m_progressBar->setObjectName(QStringLiteral("ProgressBar"));
        m_progressBar->setRange(0, 100);
        m_progressBar->setValue(0);
        m_progressBar->setTextVisible(false);
        layout->addWidget(m_progressBar);
        layout->addStretch(1);
    }

    txPageName()->setText(PageCaption(CurrentPage()));

    // Google Drive first, then Dropbox: the sync manager's order.
    std::vector<std::string> names;
    TPwdBaseWebSync::GetDriveList(m_providerIds, names);
    for (const std::string& name : names) m_cbCloudProvider->addItem(ToQ(name));
    if (m_cbCloudProvider->count() > 0) m_cbCloudProvider->setCurrentIndex(0);
}

TWebLoadDbForm::~TWebLoadDbForm() = default;

void TWebLoadDbForm::resizeEvent(QResizeEvent* event) {
    TWizardForm::resizeEvent(event);
    PlaceConnectNotice();
}

void TWebLoadDbForm::PlaceConnectNotice() {
    m_panConnect->setGeometry(m_pgProvider->rect());
}

void TWebLoadDbForm::btCancelClick() {
    if (m_connecting || (Pages()->currentWidget() == m_pgDownload && CurrentPage() == m_pgDownload)) {
        // The work sees the disabled button at its next progress report or during its next wait,
        // and stops there.
        btCancel()->setEnabled(false);
        return;
    }
    TWizardForm::btCancelClick();
}

bool TWebLoadDbForm::CanLeavePage(QWidget* page, int direction) {
    if (direction <= 0) return true;
    if (page == m_pgProvider) return Connect();
    if (page == m_pgDatabases) return ChooseDatabases();
    return true;
}

bool TWebLoadDbForm::Connect() {
    const int index = m_cbCloudProvider->currentIndex();
    if (index < 0 || index >= static_cast<int>(m_providerIds.size())) return false;
    const std::string name = m_cbCloudProvider->currentText().toStdString();
    const std::string& driveId = m_providerIds[static_cast<std::size_t>(index)];

    TWaitScope wait(*GlobalApp());
    SetNextEnabled(false);
    m_connecting = true;
    struct Restore {
        TWebLoadDbForm& form;
        ~Restore() {
            form.m_connecting = false;
            form.btCancel()->setEnabled(true);
            form.SetNextEnabled(true);
            form.m_panConnect->hide();
            form.txPageName()->setText(PageCaption(form.m_pgProvider));
        }
    } restore{*this};
    const TInlineWorkScope work(*this, &TWebLoadDbForm::ConnectProgress);

    const QString connecting = ToQ(Format(rs::sConnecting, name));
    m_panConnect->setText(connecting);
    PlaceConnectNotice();
    m_panConnect->show();
    m_panConnect->raise();
    txPageName()->setText(connecting);
    repaint();
    ProcessPendingEvents();

    // Another drive's tokens are useless here; the same drive's are kept for a second try.
    if (!SyncParamsNameDrive(m_syncParams, driveId)) m_syncParams = "drive=" + driveId;

    std::vector<std::string> list;
    if (!GlobalApp()->ListCloudDatabases(m_syncParams, list)) return false;
    if (!ShowRemoteDatabases(name, std::move(list))) {
        MsgBox(Format(rs::sNoDatabases, name), 64);
        return false;
    }
    return true;
}

bool TWebLoadDbForm::ShowRemoteDatabases(const std::string& providerName, std::vector<std::string> list) {
    m_remoteDatabases.clear();
    for (std::string& line : list)
        if (IsRemoteDatabaseEntry(line)) m_remoteDatabases.push_back(std::move(line));
    if (m_remoteDatabases.empty()) return false;

    m_lstDatabases->clear();
    for (const std::string& line : m_remoteDatabases) {
        // A list item's text is never markup, so a shared database's name shows as written.
        auto* item = new QListWidgetItem(ToQ(line.substr(line.find('=') + 1)), m_lstDatabases);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    m_lstDatabases->setCurrentRow(0);
    m_txDatabases->setText(ToQ(Format(rs::sSelectFrom, providerName)));
    return true;
}

bool TWebLoadDbForm::ChooseDatabases() {
    m_chosenDatabases.clear();
    const int count = std::min(m_lstDatabases->count(), static_cast<int>(m_remoteDatabases.size()));
    for (int i = 0; i < count; ++i)
        if (m_lstDatabases->item(i)->checkState() == Qt::Checked)
            m_chosenDatabases.push_back(m_remoteDatabases[static_cast<std::size_t>(i)]);
    if (!m_chosenDatabases.empty()) return true;
    m_lstDatabases->setFocus();
    MsgBox(rs::sSelectDatabases, 16);
    return false;
}

void TWebLoadDbForm::PageShown(QWidget* page, int direction) {
    // A download that got nothing took Done away; any page shown afterwards has its button back.
    btNext()->show();
    if (page != m_pgDownload || direction <= 0) return;
    m_txStep->clear();
    m_txPercent->clear();
    m_progressBar->setValue(0);
    // After the page has been painted and the move between pages has ended.
    QMetaObject::invokeMethod(this, [this] { GuardedCall([this] { StartDownload(); }); }, Qt::QueuedConnection);
}

void TWebLoadDbForm::StartDownload() {
    TPwdMgrApp& app = *GlobalApp();
    bool downloaded = false;
    std::exception_ptr failure;
    {
        const TWaitScope wait(app);
        struct Restore {
            TWebLoadDbForm& form;
            ~Restore() {
                form.btBack()->show();
                form.btNext()->show();
            }
        } restore{*this};
        btBack()->hide();
        btNext()->hide();
        const TInlineWorkScope work(*this, &TWebLoadDbForm::DownloadProgress);
        try {
            ProcessPendingEvents();
            std::vector<std::string> files = m_chosenDatabases;
            downloaded = app.DownloadCloudDatabases(m_syncParams, files);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    if (failure) {
        app.ResetWait();
        std::string message;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        MsgBox(message, 16);
        SetCurrentPage(m_pgDatabases);
        return;
    }
    if (!downloaded) {
        // The wizard stays on its last page, whose Done would read as success: it says what
        // happened instead, and offers Back to try again and Cancel to close.
        m_txStep->setText(QString::fromUtf8(rs::sNothingDownloaded));
        m_txPercent->clear();
        m_progressBar->setValue(0);
        txPageName()->setText(QString::fromUtf8(rs::sNothingDownloaded));
        btNext()->hide();
        return;
    }
    MsgBox(rs::sDownloadComplete, 64);
    done(kWizardOk);
}

void TWebLoadDbForm::ConnectProgress(TPwdBase*, const std::string& text, int percent, bool& cancel) {
    QString shown = ToQ(text);
    if (percent > 0) shown += QLatin1Char('\n') + ToQ(Format(rs::sPercent, percent));
    m_panConnect->setText(shown);
    repaint();
    ProcessPendingEvents();
    cancel = StopAsked();
}

bool TWebLoadDbForm::StopAsked() const {
    return !isVisible() || !btCancel()->isEnabled();
}

void TWebLoadDbForm::DownloadProgress(TPwdBase*, const std::string& text, int percent, bool& cancel) {
    m_txStep->setText(ToQ(text));
    m_txPercent->setText(ToQ(Format(rs::sPercent, percent)));
    m_progressBar->setValue(percent);
    repaint();
    ProcessPendingEvents();
    cancel = !btCancel()->isEnabled();
}

}  // namespace qv
