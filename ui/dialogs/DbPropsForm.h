#pragma once

// The dialog of the database editor: name, password, description and location of a database,
// and its cloud sync. It binds itself to the editor: the main window creates it when the editor
// asks for its window, and the dialog then serves the editor's other events. It reads and writes
// the editor's working copy of the database directly, so nothing passes through editor fields.

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace qv {

class TDatabaseEditor;
class TPwdBase;
class TPwdMgrApp;

class TDbPropsForm : public QDialog {
    Q_OBJECT
public:
    /// Creates the dialog for the data view's database editor and keeps it as the current one;
    /// the editor's release step frees it.
    static TDbPropsForm* Create(QWidget* owner);
    /// The dialog of the run under way, nullptr between runs.
    static TDbPropsForm* Current();

    /// Serves the database editor of the controller's data view (there must be a controller).
    explicit TDbPropsForm(QWidget* owner);
    /// Serves editor; app is the controller the editor belongs to.
    TDbPropsForm(TPwdMgrApp& app, TDatabaseEditor& editor, QWidget* owner = nullptr);
    /// Clears the password boxes.
    ~TDbPropsForm() override;

    // --- the editor's events, put there by the constructor
    /// Loads the boxes from the working copy, shows the dialog modally; true on OK.
    bool ExecuteDialog();
    /// Writes the boxes into the working copy and the editor's password confirmation.
    bool ReadDialogValues();
    /// Frees the dialog when it is the current one; the password boxes are cleared in any case.
    void ReleaseDialog();
    /// 1 focuses the name box, 2 the password box, both on the General page.
    void FocusDialogField(std::int32_t index);

    /// The location list from the database folders; selects the folder of the shown file name,
    /// else the database's own folder, else the first, and shows the file name for it.
    void FillLocations();

    // --- handlers
    void OKButtonClick();
    void edPassword1Change();
    void cbLocationChange();
    void cbCloudSyncChange();

    TDatabaseEditor& DatabaseEditor() const { return m_editor; }
    /// The working copy of the run under way (nullptr outside one).
    TPwdBase* WorkingCopy() const;
    /// The drive ids, in the order of the provider list.
    const std::vector<std::string>& DriveIds() const { return m_driveIds; }

    QDialogButtonBox* Buttons = nullptr;
    QPushButton* OKButton = nullptr;
    QTabWidget* Pages = nullptr;
    QWidget* tabGeneral = nullptr;
    QLabel* txDBName = nullptr;
    QLineEdit* edDbName = nullptr;
    QLabel* txPassword1 = nullptr;
    QLineEdit* edPassword1 = nullptr;
    QLabel* txPassword2 = nullptr;
    QLineEdit* edPassword2 = nullptr;
    QLabel* txDBLoc = nullptr;
    QComboBox* cbLocation = nullptr;
    QPushButton* btConfLocations = nullptr;
    QLabel* txFileName = nullptr;
    QPlainTextEdit* edFileName = nullptr;
    QLabel* txDbDescription = nullptr;
    QPlainTextEdit* edDbDescription = nullptr;
    QWidget* tabCloud = nullptr;
    QCheckBox* cbCloudSync = nullptr;
    QLabel* txCloudProvider = nullptr;
    QComboBox* cbCloudProvider = nullptr;
    QCheckBox* cbSyncMaster = nullptr;

private:
    void BuildLayout();
    void ClearPasswords();
    /// The folder of the database's own file, with a trailing "/".
    std::string OwnFolder() const;

    TPwdMgrApp& m_app;
    TDatabaseEditor& m_editor;
    std::vector<std::string> m_driveIds;
};

}  // namespace qv
