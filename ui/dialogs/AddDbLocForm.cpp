/*
 * Builds the folder dialog: a group box with a labelled folder edit whose button opens a folder
 * chooser, placed above the standard buttons. Browsing starts from the typed folder, once the
 * application has expanded it, when it names an existing directory; otherwise it starts from the
 * home folder. A chosen folder is written back into the edit with the platform's separators.
 */
#include "ui/dialogs/AddDbLocForm.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/PwdMgrApp.h"
#include "ui/widgets/EditButton.h"
#include "ui/widgets/FormEx.h"
#include "ui/platform/Scaler.h"

namespace qv {

TAddDbLocForm::TAddDbLocForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("AddDbLocForm"));
    resize(ScaleX(496), ScaleX(104));

    gbFolder = new QGroupBox(this);
    gbFolder->setObjectName(QStringLiteral("gbFolder"));
    tx_folder = new QLabel(gbFolder);
    tx_folder->setObjectName(QStringLiteral("tx_folder"));
    ed_folder = new TEditButton(gbFolder);
    ed_folder->setObjectName(QStringLiteral("ed_folder"));
    // The edit's button shows the style's open-folder icon, and clicking it runs BrowseFolder.
    ed_folder->Button()->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    // The label's mnemonic moves focus to the folder edit.
    tx_folder->setBuddy(ed_folder);
    connect(ed_folder, &TEditButton::ButtonClicked, this, &TAddDbLocForm::BrowseFolder);
    auto* group = new QVBoxLayout(gbFolder);
    group->addWidget(tx_folder);
    group->addWidget(ed_folder);

    Buttons = MakeButtons(*this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbFolder);
    layout->addStretch(1);
    layout->addWidget(Buttons);
}

void TAddDbLocForm::BrowseFolder() {
    QString start = QDir::homePath();
    // Surrounding blanks are trimmed before expansion, so a path typed with stray spaces still
    // opens the chooser there.
    const std::string typed = Editor().App().ExpandPath(ed_folder->text().trimmed().toStdString());
    std::error_code error;
    // The error_code overload of is_directory reports a failure through error instead of throwing,
    // so an unreadable or malformed path simply falls back to the home folder.
    if (!typed.empty() && std::filesystem::is_directory(typed, error)) start = QString::fromStdString(typed);

    QFileDialog dialog(this, windowTitle(), start);
    dialog.setObjectName(QStringLiteral("BrowseFolderDialog"));
    // Our own dialog rather than the desktop's, so that it runs through ExecModal like every
    // other dialog of the program.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // No QDir::Hidden: hidden folders are not offered.
    dialog.setFilter(QDir::AllDirs | QDir::Drives | QDir::NoDotAndDotDot);
    // Cancelling the chooser leaves the typed text as it was.
    if (ExecModal(dialog) != QDialog::Accepted) return;
    const QStringList chosen = dialog.selectedFiles();
    // Only the first selection is used, and an empty one is ignored. toNativeSeparators turns the
    // chooser's forward slashes into backslashes on Windows.
    if (!chosen.isEmpty() && !chosen.front().isEmpty()) ed_folder->setText(QDir::toNativeSeparators(chosen.front()));
}

}  // namespace qv
