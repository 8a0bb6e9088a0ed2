#pragma once

// The wizard that downloads databases from a cloud drive into the default database folder:
// choose the provider, connect (authorising in the browser when needed), tick the databases that
// are not on this computer yet, download them. The cloud work is the controller's
// (ListCloudDatabases, DownloadCloudDatabases); the wizard shows it and keeps the event loop
// running while it goes on, so that Cancel stays pressable.

#include <string>
#include <vector>

#include "ui/widgets/CustomWizard.h"

class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;

namespace qv {

class TPwdBase;

namespace res::webloaddb {
#define QV_WEBLOADDB_STRINGS(X)                                                                         \
    X(sCaption, "Download from cloud storage")                                                          \
    X(sProviderPage, "Choose cloud provider")                                                           \
    X(sDatabasesPage, "Please choose databases")                                                        \
    X(sDownloadPage, "Downloading...")                                                                  \
    X(sCloudProvider, "Cloud provider:")                                                                \
    X(sWelcome,                                                                                         \
      "This Wizard will help you to download %s databases from a cloud storage.\r\n\r\n"               \
      "Please select a cloud provider and click Next.")                                                 \
    X(sConnecting, "%s: Connecting...")                                                                 \
    X(sSelectFrom, "Select databases to download from %s:")                                             \
    X(sNoDatabases, "No available databases have been found on %s.")                                    \
    X(sSelectDatabases, "Please select databases to download.")                                         \
    X(sDownloadComplete, "Download complete.")                                                          \
    X(sNothingDownloaded, "Nothing has been downloaded.")                                               \
    X(sPercent, "%d%%")
#define QV_WEBLOADDB_CONSTANT(ident, text) constexpr char ident[] = text;
QV_WEBLOADDB_STRINGS(QV_WEBLOADDB_CONSTANT)
#undef QV_WEBLOADDB_CONSTANT
}  // namespace res::webloaddb

/// A line of a remote database list that the wizard offers: "{GUID}=name". The list comes from a
/// file that other installations write, so nothing else is shown or downloaded.
bool IsRemoteDatabaseEntry(const std::string& line);

/// The sync-location line names driveId as its drive ("drive=" + driveId among its pairs).
bool SyncParamsNameDrive(const std::string& params, const std::string& driveId);

class TWebLoadDbForm : public TWizardForm {
    Q_OBJECT
public:
    explicit TWebLoadDbForm(QWidget* owner = nullptr);
    ~TWebLoadDbForm() override;

    QWidget* pgProvider() const { return m_pgProvider; }
    QWidget* pgDatabases() const { return m_pgDatabases; }
    QWidget* pgDownload() const { return m_pgDownload; }
    QComboBox* cbCloudProvider() const { return m_cbCloudProvider; }
    QLabel* txWelcome() const { return m_txWelcome; }
    QLabel* panConnect() const { return m_panConnect; }
    QLabel* txDatabases() const { return m_txDatabases; }
    QListWidget* lstDatabases() const { return m_lstDatabases; }
    QLabel* txStep() const { return m_txStep; }
    QLabel* txPercent() const { return m_txPercent; }
    QProgressBar* ProgressBar() const { return m_progressBar; }

    /// Drive ids in the order of the provider list's names.
    const std::vector<std::string>& ProviderIds() const { return m_providerIds; }
    /// The databases found on the drive ("{GUID}=name") and the ticked ones among them.
    const std::vector<std::string>& RemoteDatabases() const { return m_remoteDatabases; }
    const std::vector<std::string>& ChosenDatabases() const { return m_chosenDatabases; }
    /// The sync-location line of the chosen drive, with the tokens of its last connection.
    const std::string& SyncParams() const { return m_syncParams; }

    /// While the wizard connects and on the download page Cancel only asks the work to stop (at
    /// its next progress report or during a wait); elsewhere it closes the wizard.
    void btCancelClick() override;

    /// Offers the "{GUID}=name" entries of list (others are dropped) on the page of databases, all
    /// ticked; false when none is left.
    bool ShowRemoteDatabases(const std::string& providerName, std::vector<std::string> list);
    /// The download of the chosen databases; queued when the download page shows.
    void StartDownload();
    /// The sync manager's progress while the wizard connects (the drive's index of databases
    /// coming): the step and its percent on the connecting notice.
    void ConnectProgress(TPwdBase* db, const std::string& text, int percent, bool& cancel);
    /// The sync manager's progress during the download.
    void DownloadProgress(TPwdBase* db, const std::string& text, int percent, bool& cancel);
    /// The wizard's cloud work is to stop: Cancel was pressed (which disables it while the work
    /// runs) or the wizard is no longer shown.
    bool StopAsked() const;

protected:
    void PageShown(QWidget* page, int direction) override;
    bool CanLeavePage(QWidget* page, int direction) override;

    void resizeEvent(QResizeEvent* event) override;

private:
    bool Connect();
    bool ChooseDatabases();
    void PlaceConnectNotice();

    QWidget* m_pgProvider = nullptr;
    QWidget* m_pgDatabases = nullptr;
    QWidget* m_pgDownload = nullptr;
    QComboBox* m_cbCloudProvider = nullptr;
    QLabel* m_txWelcome = nullptr;
    QLabel* m_panConnect = nullptr;
    QLabel* m_txDatabases = nullptr;
    QListWidget* m_lstDatabases = nullptr;
    QLabel* m_txStep = nullptr;
    QLabel* m_txPercent = nullptr;
    QProgressBar* m_progressBar = nullptr;

    std::vector<std::string> m_providerIds;
    std::vector<std::string> m_remoteDatabases;
    std::vector<std::string> m_chosenDatabases;
    std::string m_syncParams;
    /// The listing of the page that is being left runs.
    bool m_connecting = false;
};

}  // namespace qv
