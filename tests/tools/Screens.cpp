// Renders the desktop program's windows to PNG files, so anyone can look at the whole program in
// a minute: the main window as the program starts it, a message box of each kind, the progress
// window, a wizard, link buttons and bevels, the icon lists at their sizes (normal, greyed, and on
// a dark background), the main window in its states, and every dialog of the program over a
// database made in the private home.
// scripts/screens runs it on a virtual X display with a private home folder and the Fusion style.
//
//   qv_screens <output folder>

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/DatabaseEditor.h"
#include "app/DbLocations.h"
#include "app/FolderEditor.h"
#include "app/FolderTemplates.h"
#include "app/PwdMgrApp.h"
#include "app/PwdMgrDeskApp.h"
#include "app/RecordEditor.h"
#include "app/Search.h"
#include "app/TextResources.h"
#include "app/UserLogonUI.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "sync/PwdBaseWebSync.h"
#include "ui/dialogs/AboutForm.h"
#include "ui/dialogs/AddDbLocForm.h"
#include "ui/dialogs/AddFieldForm.h"
#include "ui/dialogs/AddFolderForm.h"
#include "ui/dialogs/AddRecordForm.h"
#include "ui/dialogs/AddSectionForm.h"
#include "ui/platform/Application.h"
#include "ui/widgets/CustomWizard.h"
#include "ui/dialogs/DbPropsForm.h"
#include "ui/widgets/EditButton.h"
#include "ui/dialogs/EnterPwdForm.h"
#include "ui/dialogs/FieldsEditorForm.h"
#include "ui/mainwindow/FoldersFrame.h"
#include "ui/widgets/FormEx.h"
#include "ui/widgets/ImageList.h"
#include "ui/widgets/ImageSelect.h"
#include "ui/platform/IniSettings.h"
#include "ui/widgets/LinkButton.h"
#include "ui/widgets/MBox.h"
#include "ui/mainwindow/MainForm.h"
#include "ui/dialogs/OptionsForm.h"
#include "ui/dialogs/PasswordGeneratorForm.h"
#include "ui/widgets/Progress.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/platform/Scaler.h"
#include "ui/mainwindow/SearchResultsFrame.h"
#include "ui/dialogs/SyncAuthForm.h"
#include "ui/dialogs/UserLogonForm.h"
#include "ui/dialogs/WebLoadDbForm.h"
#include "ui/widgets/XBevels.h"
#include "ui/platform/data.h"

namespace {

// Set once in main from the first argument. Every grab joins its file name onto it with "/", so it
// must be set before the first Save.
QString g_folder;

/// The folder called name right under db's root, or null.
qv::TPwdFolder* TopFolder(qv::TPwdBase& db, const std::string& name) {
    // Looks only at the items directly under the root, not into subfolders, and returns the first
    // folder whose name matches exactly. The cast is valid because IsFolder was checked first.
    // Callers pass names of folders they have just created.
    for (qv::TPwdItem* item : db.GetItems())
        if (item->IsFolder() && static_cast<qv::TPwdFolder*>(item)->GetName() == name)
            return static_cast<qv::TPwdFolder*>(item);
    return nullptr;
}

/// Lets the window be mapped and painted before it is grabbed.
void WaitShown(QWidget& window) {
    // Gives the native window at most 5000 ms to become exposed, handling events in slices of up
    // to 50 ms. If it never does, the code goes on anyway after the limit, and the grab may then
    // show nothing useful.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000 && !(window.windowHandle() && window.windowHandle()->isExposed()))
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    // Ten more short rounds after exposure let the layout and paint events that follow the first
    // show be handled. Without them a grab can catch a widget that is only partly drawn.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Grabs the widget itself rather than the screen, so only the widget's own content is saved. Each
// written path is printed on standard output. A failed write is reported on standard error and
// does not stop the run.
void Save(QWidget& window, const QString& name) {
    WaitShown(window);
    const QString path = g_folder + "/" + name;
    if (!window.grab().save(path, "PNG")) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

/// One row of a list's images on background, each at the list's size with a gap.
void DrawRow(QPainter& painter, const qv::TImageList& list, int y, const QColor& background, const QString& label) {
    // The label column is 120 pixels wide, and each image takes its width plus an 8-pixel gap. For
    // a list of 20 images of 16 pixels: step 24, band width 120 + 24 * 20 + 8 = 608, band height
    // 24.
    const int step = list.Width() + 8;
    painter.fillRect(QRect(0, y, 120 + step * list.Count() + 8, list.Height() + 8), background);
    // The label's colour is picked from the band's lightness so the text stays readable on both
    // the light and the dark background.
    painter.setPen(background.lightness() > 127 ? Qt::black : Qt::white);
    painter.drawText(QRect(6, y, 112, list.Height() + 8), Qt::AlignVCenter, label);
    for (int i = 0; i < list.Count(); ++i) painter.drawImage(120 + i * step, y + 4, list.Image(i));
}

// Draws five rows of icons and two main icons onto one sheet. Unlike Save, it paints into an image
// it owns, so there is no window to wait for.
void SaveIconSheet(qv::TDM& dm) {
    const QColor light = QApplication::palette().color(QPalette::Window);
    const QColor dark(0x2b, 0x2b, 0x2b);
    const std::vector<std::string> toolbar = {"Save",   "NewFolder", "NewPass", "EditPass",    "Delete",
                                              "Search", "CopyPass",  "ClearCB", "Print",       "PrintPreview",
                                              "up",     "down",      "add",     "calendar",    "pwdgen",
                                              "UserLogon", "DbUnlock", "BaseClosed"};
    // The tool bar icons follow the screen scale, while the lists drawn beside them keep their own
    // sizes.
    qv::TImageList bar(qv::ScaleX(24), qv::ScaleX(24));
    // Each list is built while the reference colour holds the value wanted for it. It is set back
    // to the light colour afterwards, so the shots that follow are not built for the dark
    // background.
    qv::ThemeReferenceColor = light;
    for (const std::string& name : toolbar) qv::TDM::AddIcon(name, bar);
    // The greyed lists are made from the lists already filled, so each has the same size and count
    // as its source.
    qv::TImageList barDisabled(bar.Width(), bar.Height());
    qv::TDM::MakeDisabledImages(bar, barDisabled);
    qv::TImageList listDisabled(16, 16);
    qv::TDM::MakeDisabledImages(*dm.Images16, listDisabled);
    qv::ThemeReferenceColor = dark;
    qv::TImageList listDark(dm.Images16->Width(), dm.Images16->Height());
    qv::TDM::FillImages16Into(listDark);
    qv::ThemeReferenceColor = light;

    // The sheet is as wide as the wider of the two kinds of rows, plus the label column and an
    // 8-pixel margin.
    const int width = 120 + std::max(dm.Images16->Count() * (dm.Images16->Width() + 8), bar.Count() * (bar.Width() + 8)) + 8;
    // The height adds up the steps taken below: 4 at the top, three steps of 32, two steps of 40,
    // then 8 + 256 + 8. That is 452 pixels, with the main icons starting at y = 188.
    QImage sheet(width, 4 + 3 * 32 + 2 * 40 + 8 + 256 + 8, QImage::Format_ARGB32);
    sheet.fill(light);
    QPainter painter(&sheet);
    int y = 4;
    DrawRow(painter, *dm.Images16, y, light, "Images16");
    // The y += steps are applied in order: rows at 4, 36, 68 and 100, then 140. The 40-pixel steps
    // leave room for the taller tool bar band.
    DrawRow(painter, listDisabled, y += 32, light, "disabled");
    DrawRow(painter, listDark, y += 32, dark, "dark theme");
    DrawRow(painter, bar, y += 32, light, "tool bar");
    DrawRow(painter, barDisabled, y += 40, light, "disabled");
    painter.drawImage(120, y += 48, qv::TDM::LoadPngIcon("MainIcon", 48, 0));
    painter.drawImage(180, y, qv::TDM::LoadPngIcon("MainIcon", 0, 0));
    painter.end();
    const QString path = g_folder + "/icons.png";
    // Only success is printed here. A failed save of the sheet writes nothing to standard error.
    if (sheet.save(path, "PNG")) std::printf("%s\n", qPrintable(path));
}

/// A wizard of two pages in the manner of the cloud download wizard.
class TDemoWizard final : public qv::TWizardForm {
public:
    // The page widgets come from AddPage, and each layout is given its page as parent, so the page
    // owns both the layout and its labels. The second page holds only a heading label, which is
    // enough to show the wizard's last page.
    TDemoWizard() {
        setWindowTitle("Download from cloud storage");
        QWidget* provider = AddPage("pgProvider", "Choose cloud provider");
        auto* layout = new QVBoxLayout(provider);
        layout->addWidget(new QLabel("Cloud provider:"));
        auto* providers = new QComboBox();
        providers->addItems({"Google Drive", "Dropbox"});
        layout->addWidget(providers);
        auto* welcome = new QLabel("This Wizard will help you to download Quorvane databases from a cloud storage.\n\n"
                                   "Please select a cloud provider and click Next.");
        welcome->setWordWrap(true);
        layout->addWidget(welcome);
        layout->addStretch(1);
        QWidget* databases = AddPage("pgDatabases", "Please choose databases");
        auto* list = new QVBoxLayout(databases);
        list->addWidget(new QLabel("Select databases to download from Google Drive:"));
        list->addStretch(1);
    }
};

/// The progress window during a sync, a wizard's first and last page, and link buttons in each
/// state beside the bevels.
void ShotsProgressWizardLinks(qv::TDM& dm) {
    // The progress window is filled with a step text and a position, and shown at once by
    // ShowProgressNow so that Save has a visible window to wait for. It is hidden again straight
    // after the grab.
    qv::ShowProgress("Synchronising \"Home\"", 2000);
    qv::SetProgressStep("Uploading \"Home\" to Google Drive");
    qv::SetProgress(874);
    qv::ShowProgressNow();
    Save(*qv::ProgressForm, "progress.png");
    qv::HideProgress();

    TDemoWizard wizard;
    // The first page is made current before the wizard is shown. btNextClick then moves to the
    // second page, which is also the last, for the second grab.
    wizard.SetCurrentPage(wizard.Pages()->widget(0));
    wizard.show();
    Save(wizard, "wizard-first-page.png");
    wizard.btNextClick();
    Save(wizard, "wizard-last-page.png");
    wizard.hide();

    // The panel lives on the stack, and every button and bevel is given to its layout, so all of
    // them go away when the function returns.
    QWidget panel;
    panel.setObjectName("LinkButtons");
    panel.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&panel);
    // Creates the button, gives it the 16-pixel list and an image index, adds it to the panel and
    // returns it, so that callers can set the state shown in its caption.
    auto link = [&](const QString& caption, int image) {
        auto* button = new qv::TLinkButton();
        button->SetCaption(caption);
        button->SetImages(dm.Images16);
        button->SetImageIndex(image);
        layout->addWidget(button);
        return button;
    };
    link("Open a database", qv::DbOpenImageIndex);
    qv::TLinkButton* hovered = link("Create a new database (hover)", qv::FolderOpenImageIndex);
    qv::TLinkButton* focused = link("Download from cloud storage (focus)", qv::DbOpenImageIndex);
    link("Synchronise (disabled)", qv::DbOpenImageIndex)->setEnabled(false);
    // This button is given -1 as its image index and word wrap, to show how a long caption breaks
    // inside the 300-pixel panel.
    qv::TLinkButton* wrapped = link("A long caption that wraps onto a second line in a narrow panel", -1);
    wrapped->SetWordWrap(true);
    auto* frame = new qv::TXBevel();
    frame->setMinimumHeight(48);
    layout->addWidget(frame);
    auto* line = new qv::TBevel(nullptr, qv::TBevelShape::bsTopLine);
    line->setFixedHeight(2);
    layout->addWidget(line);
    panel.resize(300, 280);
    panel.show();
    WaitShown(panel);
    // No window manager under Xvfb activates the window; the focus frame needs an active one.
    QApplication::setActiveWindow(&panel);
    // The style draws focus frames only once the keyboard moved the focus, as a Tab would.
    panel.setAttribute(Qt::WA_KeyboardFocusChange);
    // The focus is set with the Tab reason after the window was made active and marked as
    // keyboard-moved. Doing it before those two steps would not produce a drawn focus frame.
    focused->setFocus(Qt::TabFocusReason);
    // A synthetic enter event sent straight to the button puts it in the hover state without any
    // real pointer over it.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(hovered, &enter);
    Save(panel, "link-buttons.png");
}

/// A posted record of folder with the values of the fields named.
void AddShotRecord(qv::TPwdFolder& folder, const std::vector<std::pair<const char*, const char*>>& values, int icon = 0) {
    // Field names the record's layout lacks are skipped without notice. An icon of 0 or below
    // keeps the record's default icon. Post commits the record to the folder.
    auto* record = static_cast<qv::TPwdPassword*>(folder.GetItems().AddItem(qv::itPassword, false));
    qv::TPwdFieldsList* fields = record->GetFields();
    for (const auto& [name, text] : values)
        if (qv::TPwdField* field = fields->FindByName(name)) field->SetText(text);
    if (icon > 0) record->SetIconIndex(icon);
    record->Post();
}

// As with records, an icon of 0 or below leaves the folder's default icon in place. Post commits
// the folder before it is returned to the caller for its children.
qv::TPwdFolder* AddShotFolder(qv::TPwdFolder& parent, const std::string& name, int icon) {
    auto* folder = static_cast<qv::TPwdFolder*>(parent.GetItems().AddItem(qv::itFolder, false));
    folder->SetName(name);
    if (icon > 0) folder->SetIconIndex(icon);
    folder->Post();
    return folder;
}

/// The folder tree, the record list and the search results of the main window, over the
/// database "Home" (open) and "Archive" (closed), written into the program's database folder.
void ShotsFrames(qv::TDM& dm) {
    // Leaves "Home" open and selected in the main view. ShotsDialogs, ShotsRecordDialog and
    // ShotsDbProps all look for that open database later.
    qv::TPwdMgrApp& app = *dm.App();
    qv::RegisterStandardCiphers();
    // The default database folder in the private home, as the main window's start loads it.
    app.DatabaseList().Locations().Load();
    std::filesystem::create_directories(app.DatabaseList().Locations().Get(0));
    const std::string folder = app.DatabaseList().GetUsableFolder(true);
    const char kPassword[] = "screens";
    {
        // The databases are built and saved inside a block, so these in-memory copies are gone
        // before Refresh scans the files and lists the databases anew.
        qv::TPwdBase db;
        db.SetName("Home");
        qv::TPwdFolder* web = AddShotFolder(db, "Web accounts", 10);
        AddShotRecord(*web, {{"Title", "Bank"}, {"User name", "alice"}, {"URL", "https://bank.example"}}, 14);
        AddShotRecord(*web, {{"Title", "Mail"}, {"User name", "alice@example.org"}, {"URL", "https://mail.example"}}, 15);
        AddShotRecord(*web, {{"Title", "Shop"}, {"User name", "alice.b"}, {"URL", "https://shop.example"}});
        AddShotRecord(*web, {{"Title", "Forum"}, {"User name", "ab1987"}, {"URL", "https://forum.example"}}, 19);
        qv::TPwdFolder* work = AddShotFolder(db, "Work", 16);
        AddShotFolder(*work, "Projects", 0);
        AddShotFolder(*work, "Clients", 8);
        AddShotRecord(*work, {{"Title", "Work mail"}, {"User name", "a.brown"}});
        AddShotFolder(db, "Notes", 11);
        AddShotRecord(db, {{"Title", "Mail server"}, {"User name", "admin"}}, 20);
        db.SetCipherList(qv::DefaultCipherList());
        db.SetPassword(kPassword);
        db.SaveToFile(folder + "/vqbase1.dat", true);
        qv::TPwdBase archive;
        archive.SetName("Archive");
        archive.SetCipherList(qv::DefaultCipherList());
        archive.SetPassword(kPassword);
        // "Archive" is saved without any items and is never opened here, so it shows in the frames
        // as a closed database.
        archive.SaveToFile(folder + "/vqbase2.dat", true);
    }
    // A rescan lists the files just written. "Home" is then found by its name, and if several
    // share the name the last one wins.
    app.Refresh(qv::rfScan);
    qv::TPwdBase* home = nullptr;
    for (int i = 0; i < app.DatabaseList().Count(); ++i)
        if (app.DatabaseList().Items(i)->GetName() == "Home") home = app.DatabaseList().Items(i);
    if (home == nullptr) {
        std::fprintf(stderr, "the database was not listed\n");
        return;
    }
    home->OpenWithPassword(kPassword);
    qv::TDataView& view = app.MainView();
    // Both frames are then built over the view's state. The selection set with SelectItem is what
    // SelectPath and SetFolder mirror below.
    view.SetRecordsOnly(true);
    qv::TPwdFolder* web = TopFolder(*home, "Web accounts");
    app.SelectItem(web);

    // The folder tree and the record list share the top splitter, and the search results take the
    // bottom pane. All sizes pass through ScaleX, so the picture keeps its proportions at other
    // scales.
    QSplitter window(Qt::Vertical);
    window.setWindowTitle("Frames");
    auto* top = new QSplitter(Qt::Horizontal, &window);
    auto* folders = new qv::TfrmFolders(top);
    auto* records = new qv::TfrmRecords(top);
    auto* results = new qv::TfrmSearchResults(&window);
    top->setSizes({qv::ScaleX(200), qv::ScaleX(560)});
    window.setSizes({qv::ScaleX(330), qv::ScaleX(170)});
    window.resize(qv::ScaleX(760), qv::ScaleX(500));

    // The tree must be loaded before FindDatabaseNode is called, because that node is used at once
    // to expand the database.
    folders->LoadDatabases();
    folders->FindDatabaseNode(home)->setExpanded(true);
    folders->SelectPath(view.GetPath());
    // The search is recursive across the whole tree, so every node named "Work" is expanded, at
    // any depth.
    for (const QString& name : {QString("Work")})
        for (QTreeWidgetItem* node : folders->tvFolders->findItems(name, Qt::MatchExactly | Qt::MatchRecursive))
            node->setExpanded(true);
    records->SetMultiSelect(true);
    records->SetFolder(web, &view);
    // Item 1 of the view is focused, so the grab shows a focused row that is not the first one.
    view.SetFocusedItem(view.GetItem(1));
    records->FocusItem(view.FocusedItem());
    // A recursive, case-insensitive search for "mail" across the whole database fills the bottom
    // pane. Its first row is selected so the selection is visible.
    qv::TPwdSearchParams params;
    params.Text = "mail";
    params.IgnoreCase = true;
    params.Recursive = true;
    app.DoSearch(*home, params);
    results->Refresh(true);
    results->lvResults->selectRow(0);

    window.show();
    records->lvRecords->setFocus();
    Save(window, "frames.png");
    Save(*folders, "frame-folders.png");
    Save(*records, "frame-records.png");
    Save(*results, "frame-search-results.png");
    // The frames are emptied and the current folder is cleared before the window is destroyed, so
    // the view keeps no folder these frames showed. "Home" stays open on purpose.
    window.hide();
    records->ClearFolder();
    results->Clear();
    view.SetCurrentFolder(nullptr);
}

/// The options dialog on each of its pages, its folder-path dialog, and the password generator
/// on its own and as the record dialog opens it.
void ShotsOptionsAndGenerator(qv::TDM& dm) {
    // Each editor is bound to its form before its dialog is opened, so the program shows that form
    // when it asks the editor.
    qv::TPwdMgrApp& app = *dm.App();
    qv::TOptionsForm::BindEditor(app.OptionsEditor());
    qv::TBaseEditorForm::BindEditor<qv::TAddDbLocForm>(app.FolderPathEditor());
    qv::TBaseEditorForm::BindEditor<qv::TPasswordGeneratorForm>(app.PwdGenEditor());

    // Each modal dialog the program opens reaches this hook. The kind of dialog decides what is
    // grabbed.
    qv::ModalDialogHook = [](QDialog& dialog) {
        if (auto* options = dynamic_cast<qv::TOptionsForm*>(&dialog)) {
            options->tvPages->setCurrentItem(options->tvPages->topLevelItem(0));
            Save(*options, "options-security.png");
            options->tvPages->setCurrentItem(options->tvPages->topLevelItem(1));
            if (options->ed_DbLocations->count() > 0) options->ed_DbLocations->setCurrentRow(0);
            Save(*options, "options-locations.png");
            // Clicking Add opens the folder-path dialog modally from inside this call. It
            // re-enters the hook in the second branch and is cancelled there, before the options
            // dialog itself is rejected.
            options->btAddFolder->click();
            options->reject();
        } else if (auto* folder = dynamic_cast<qv::TAddDbLocForm*>(&dialog)) {
            folder->ed_folder->setText(QDir::homePath() + "/Documents/Passwords");
            Save(*folder, "options-add-folder.png");
            folder->reject();
        } else if (auto* generator = dynamic_cast<qv::TPasswordGeneratorForm*>(&dialog)) {
            // The generator tells by StandAlone how it was opened. The two calls below, one with
            // true and one with false, give both file names.
            Save(*generator, generator->PwdGen().StandAlone() ? "generator-standalone.png" : "generator-record.png");
            generator->reject();
        }
    };
    app.ShowOptions();
    std::string password;
    app.PasswordGenerator(password, true);
    app.PasswordGenerator(password, false);
    // The hook is cleared, so later modal dialogs are no longer answered by this function.
    qv::ModalDialogHook = nullptr;
}

/// The icon picker with its grid open, the folder dialog (a new folder with the template list,
/// and an existing folder), the log-on dialog and the password dialog, over the database
/// "Home" that ShotsFrames made.
void ShotsDialogs(qv::TDM& dm) {
    // Works only while "Home" is open, as ShotsFrames leaves it; otherwise the function reports
    // and returns.
    qv::TPwdMgrApp& app = *dm.App();
    qv::TPwdBase* home = nullptr;
    for (int i = 0; i < app.DatabaseList().Count(); ++i)
        if (app.DatabaseList().Items(i)->GetName() == "Home") home = app.DatabaseList().Items(i);
    if (home == nullptr || !home->IsOpen()) {
        std::fprintf(stderr, "the database Home is not open\n");
        return;
    }
    qv::TPwdFolder* web = TopFolder(*home, "Web accounts");
    qv::TDataView& view = app.MainView();
    // EditFolder below acts on the current folder, so the "Web accounts" folder is made current
    // first.
    view.SetCurrentFolder(web);

    {
        QWidget host;
        host.setWindowTitle("Icon picker");
        host.resize(qv::ScaleX(420), qv::ScaleX(140));
        auto* picker = new qv::TImageSelector(&host);
        picker->move(qv::ScaleX(8), qv::ScaleX(8));
        picker->SetDatabase(home);
        picker->SetFirstImage(qv::FolderOpenImageIndex);
        // Index 10 is the icon given to the "Web accounts" folder, so the grid opens with that
        // icon marked.
        picker->SetSelected(10);
        host.show();
        WaitShown(host);
        picker->DropDown();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        // When no grid window exists, no picture is written and the drop-down is simply closed.
        if (QWidget* grid = picker->DropDownForm()) {
            // The grid is a window of its own: drawn onto the picture of its owner where it stands.
            WaitShown(*grid);
            QPixmap picture = host.grab();
            QPainter painter(&picture);
            // The grid's screen position is mapped into the owner's coordinates, so it is painted
            // where it stands over the picker.
            painter.drawPixmap(host.mapFromGlobal(grid->pos()), grid->grab());
            painter.end();
            const QString path = g_folder + "/icon-picker.png";
            if (!picture.save(path, "PNG")) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            else std::printf("%s\n", qPrintable(path));
        }
        picker->CloseDropDown();
        QApplication::processEvents();
    }

    QString name;
    // The hook reads name by reference. Each assignment below must come before the call that opens
    // the dialog it names.
    qv::ModalDialogHook = [&](QDialog& dialog) {
        Save(dialog, name);
        dialog.reject();
    };
    qv::TBaseEditorForm::BindEditor<qv::TAddFolderForm>(view.FolderEditor());
    name = "folder-new.png";
    // false opens the dialog for a new folder, with the template list; true edits the current
    // folder.
    view.EditFolder(false);
    name = "folder-edit.png";
    view.EditFolder(true);

    qv::TUserLogonUI& logon = app.LogonEditor();
    qv::TBaseEditorForm::BindEditor<qv::TUserLogonForm>(logon);
    // Three user names are offered, and two required fields are added: the user name already
    // filled, the password empty.
    logon.UserNames() = {"alice", "bob", "carol"};
    logon.SetCaption("Log on as user");
    logon.Fields().Add("user", "User name", "bob", true);
    logon.Fields().Add("password", "Password", "", true);
    name = "logon.png";
    {
        // The session object stays alive only for the length of Execute, because of the enclosing
        // braces.
        const qv::TEditorSession session(logon);
        logon.Execute();
    }

    // The same dialog is shown twice: once for a short database name and once for a very long one,
    // to show how its label handles length.
    for (const auto& [file, dbName] : {std::pair<QString, std::string>{"password.png", "Home"},
                                       {"password-long-name.png",
                                        "The family's shared household accounts, insurance papers and the 2019 archive"}}) {
        qv::TEnterPwdForm form;
        // The label's own text is used as the format, and the database name is put into it.
        form.txEnterPass->setText(QString::fromStdString(qv::Format(form.txEnterPass->text().toStdString(), dbName)));
        name = file;
        qv::ExecModal(form);
    }
    qv::ModalDialogHook = nullptr;
    view.SetCurrentFolder(nullptr);
}

/// The record dialog of a record in a folder of each built-in folder template, over the database
/// "Templates", and one with its password revealed.
void ShotsRecordDialog(qv::TDM& dm) {
    qv::TPwdMgrApp& app = *dm.App();
    const std::string folder = app.DatabaseList().GetUsableFolder(true);
    const char kPassword[] = "screens";
    // Each template is named by a resource "ftpl_" plus its name with spaces turned into
    // underscores: "Web accounts" gives "ftpl_Web_accounts". Templates without a resource are
    // skipped.
    const auto templates = qv::FolderTemplateIndex();
    {
        qv::TPwdBase db;
        db.SetName("Templates");
        for (const auto& [name, icon] : templates) {
            std::string resource = "ftpl_" + name;
            std::replace(resource.begin(), resource.end(), ' ', '_');
            std::string text;
            if (!qv::FindTextResource(resource, text)) continue;
            // Both the folder and its one record get the template's icon plus one.
            qv::TPwdFolder* own = AddShotFolder(db, name, icon + 1);
            qv::LoadFolderTemplate(*own, text);
            auto* record = static_cast<qv::TPwdPassword*>(own->GetItems().AddItem(qv::itPassword, false));
            record->SetIconIndex(icon + 1);
            qv::TPwdFieldsList& fields = *record->GetFields();
            // Every field of the record gets a sample value chosen by its type and kind, so the
            // dialog shows each kind of editor filled. Fields of the fstModifiedBy kind are left
            // as they are.
            for (int i = 0; i < fields.Count(); ++i) {
                qv::TPwdField& field = *fields.GetField(i);
                if (field.SubType() == qv::fstModifiedBy) continue;
                switch (field.FieldType()) {
                    case qv::ftText:
                        if (field.SubType() == qv::fstPassword) field.SetText("Tr0ub4dor&3");
                        else if (field.SubType() == qv::fstUrl) field.SetText("https://www.example.org/login");
                        else if (field.SubType() == qv::fstMultiline) field.SetText("First line of the note\r\nSecond line");
                        else if (field.SubType() == qv::fstList) {
                            // Only the first of the list's values is used, cut at the first CR or
                            // LF: "Checking\r\nSavings" gives "Checking". A single value with no
                            // line end is kept whole.
                            const std::string values = field.ListValues();
                            field.SetText(values.substr(0, values.find_first_of("\r\n")));
                        } else field.SetText(field.Name() == fields.GetTitleField()->Name() ? name + " sample" : "Alice Brown");
                        break;
                    case qv::ftDateTime: field.SetAsDateTime(46023); break;
                    case qv::ftInteger: field.SetAsInteger(42); break;
                    case qv::ftFloat: field.SetAsFloat(1234.5); break;
                    case qv::ftBoolean: field.SetAsBoolean(true); break;
                    default: break;
                }
            }
            record->Post();
        }
        // A shared file's layout: names with "&" and markup, and more fields than a screen holds.
        qv::TPwdFolder* many = AddShotFolder(db, "Many fields", 0);
        // The folder's own field list starts out empty, so it holds only the sections and fields
        // added here.
        many->ResetFields(0);
        qv::TPwdFieldsList& layout = *many->OwnFields();
        layout.ClearAll();
        layout.SetSectionName(0, "R&D <b>plans</b>");
        layout.SetSectionName(1, "Q&A");
        layout.AddField("Name", qv::ftText, qv::fstRegular)->SetSection(0);
        layout.AddField("R&D", qv::ftBoolean, qv::fstRegular)->SetSection(0);
        layout.AddField("<b>Big</b>", qv::ftText, qv::fstRegular)->SetSection(0);
        layout.AddField("A&B", qv::ftText, qv::fstPassword)->SetSection(0);
        // Fields 5 through 65 add 61 integer fields, after four named ones. That is 65 fields in
        // the first section, and "Answer" makes 66 in all.
        for (int i = 5; i <= 65; ++i)
            layout.AddField("Field " + std::to_string(i), qv::ftInteger, qv::fstRegular)->SetSection(0);
        layout.AddField("Answer", qv::ftText, qv::fstRegular)->SetSection(1);
        auto* record = static_cast<qv::TPwdPassword*>(many->GetItems().AddItem(qv::itPassword, false));
        // These lookups are used without a check, because the names were added to the folder's
        // layout just above.
        record->GetFields()->FindByName("Name")->SetText("Many fields sample");
        record->GetFields()->FindByName("<b>Big</b>")->SetText("plain <i>text</i>");
        record->GetFields()->FindByName("A&B")->SetText("Tr0ub4dor&3");
        record->Post();
        db.SetCipherList(qv::DefaultCipherList());
        db.SetPassword(kPassword);
        // The third database file of the default folder. ShotsFieldDialogs therefore asks for a
        // new free name instead.
        db.SaveToFile(folder + "/vqbase3.dat", true);
    }
    app.Refresh(qv::rfScan);
    qv::TPwdBase* base = nullptr;
    for (int i = 0; i < app.DatabaseList().Count(); ++i)
        if (app.DatabaseList().Items(i)->GetName() == "Templates") base = app.DatabaseList().Items(i);
    if (base == nullptr) {
        std::fprintf(stderr, "the template database was not listed\n");
        return;
    }
    base->OpenWithPassword(kPassword);
    qv::TDataView& view = app.MainView();
    qv::TBaseEditorForm::BindEditor<qv::TAddRecordForm>(view.RecordEditor());
    // State read by the hook below. reveal clicks every "Show" box before the grab, and a
    // non-empty secondPage also grabs the dialog's second tab.
    bool reveal = false;
    QString name;
    QString secondPage;
    qv::ModalDialogHook = [&](QDialog& dialog) {
        if (reveal)
            for (QCheckBox* show : dialog.findChildren<QCheckBox*>(QStringLiteral("Show"))) show->click();
        Save(dialog, name);
        if (!secondPage.isEmpty()) {
            dialog.findChild<QTabWidget*>(QStringLiteral("Page"))->setCurrentIndex(1);
            Save(dialog, secondPage);
        }
        dialog.reject();
    };
    // For every record directly in a top-level folder, the file name is built from the folder
    // name, lowercased with spaces turned into hyphens: "Web accounts" gives
    // "record-web-accounts.png".
    for (qv::TPwdItem* item : base->GetItems()) {
        if (!item->IsFolder()) continue;
        auto* own = static_cast<qv::TPwdFolder*>(item);
        for (qv::TPwdItem* child : own->GetItems()) {
            if (child->IsFolder()) continue;
            app.SelectItem(own);
            std::string file = own->GetName();
            std::replace(file.begin(), file.end(), ' ', '-');
            std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
            name = QString::fromStdString("record-" + file + ".png");
            if (own->GetName() == "Web accounts") secondPage = QString::fromStdString("record-" + file + "-page2.png");
            view.EditRecord(true, child, false, std::string());
            // secondPage is cleared straight after the first dialog, so only the "Web accounts"
            // record gets a second-page grab.
            secondPage.clear();
            // The same record is shown once more with every "Show" box clicked, so the password is
            // visible in that picture.
            if (own->GetName() == "Web accounts") {
                reveal = true;
                name = "record-password-shown.png";
                view.EditRecord(true, child, false, std::string());
                reveal = false;
            }
        }
    }
    qv::ModalDialogHook = nullptr;
    view.SetCurrentFolder(nullptr);
}

/// The main window over a database of its own folder: the start-up panel without databases, the
/// panel of a closed database, the open database, the search results, the copy-field menu and
/// the sync panel's message.
void ShotsMainWindow(qv::TDM& dm) {
    qv::TPwdMgrApp& app = *dm.App();
    qv::RegisterStandardCiphers();
    // A folder of its own under the home folder, so the main window starts from a list the other
    // shots do not share.
    const std::string folder = QDir::homePath().toStdString() + "/Main window shots";
    std::filesystem::create_directories(folder);
    auto form = std::make_unique<qv::TMainForm>(*dm.Settings);
    form->resize(qv::ScaleX(820), qv::ScaleX(560));
    form->show();
    qv::TDbLocations& locations = app.DatabaseList().Locations();
    // With the only location pointing at this folder, the first rescan lists no databases, which
    // gives the empty start-up panel.
    locations.Clear();
    locations.Add(folder);
    app.Refresh(qv::rfScan | qv::rfView);
    Save(*form, "main-startup-empty.png");

    const char kPassword[] = "screens";
    {
        qv::TPwdBase db;
        db.SetName("Personal");
        db.SetDescription("Accounts and cards of the family.");
        qv::TPwdFolder* web = AddShotFolder(db, "Web accounts", 10);
        AddShotRecord(*web, {{"Title", "Bank"}, {"User name", "alice"}, {"Password", "x"}, {"URL", "https://bank.example"}}, 14);
        AddShotRecord(*web, {{"Title", "Mail"}, {"User name", "alice@example.org"}, {"Password", "y"}, {"URL", "https://mail.example"}}, 15);
        AddShotRecord(*web, {{"Title", "R&D wiki"}, {"User name", "alice.b"}, {"URL", "https://wiki.example"}});
        AddShotRecord(*web, {{"Title", "Mailing list"}, {"User name", "ab1987"}}, 19);
        qv::TPwdFolder* work = AddShotFolder(db, "Work", 16);
        AddShotFolder(*work, "Projects", 0);
        AddShotRecord(*work, {{"Title", "Work mail"}, {"User name", "a.brown"}});
        AddShotFolder(db, "Notes", 11);
        db.SetCipherList(qv::DefaultCipherList());
        db.SetPassword(kPassword);
        db.SaveToFile(folder + "/vqbase1.dat", true);
    }
    app.Refresh(qv::rfScan | qv::rfView);
    // The folder holds a single database, so the first listed item is that one.
    qv::TPwdBase* db = app.DatabaseList().Count() > 0 ? app.DatabaseList().Items(0) : nullptr;
    if (db == nullptr) {
        std::fprintf(stderr, "the main window's database was not listed\n");
        return;
    }
    app.SelectItem(db);
    Save(*form, "main-startup-closed.png");

    // Every password prompt during this function is answered with the known password, and no
    // dialog is shown for it.
    app.OnAskPassword = [&](qv::TPwdBase&, qv::SecureString& password) {
        password = qv::SecureString(kPassword);
        return true;
    };
    app.OpenDatabase(*db);
    qv::TPwdFolder* web = TopFolder(*db, "Web accounts");
    app.SelectItem(web);
    qv::TDataView& view = app.MainView();
    // Tab from the tree into a list where nothing was chosen yet: its first row is current.
    // Focus moves only in the active window.
    QApplication::setActiveWindow(form.get());
    // Waits at most 5000 ms for the window to become active, since focus moves only in the active
    // window.
    QElapsedTimer activation;
    activation.start();
    while (!form->isActiveWindow() && activation.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    // Focus goes first to the tree, then to the list with the Tab reason, as a Tab key press would
    // move it.
    form->FF->tvFolders->setFocus();
    form->RF->lvRecords->setFocus(Qt::TabFocusReason);
    Save(*form, "main-window-tab-into-list.png");
    // After the Tab shot, item 1 is focused explicitly for the open-database shot.
    view.SetFocusedItem(view.GetItem(1));
    form->RF->lvRecords->setFocus();
    Save(*form, "main-window-open.png");

    // The search dialog answered as the user would.
    qv::ModalDialogHook = [](QDialog& dialog) {
        if (auto* text = dialog.findChild<QLineEdit*>("ed_Text")) text->setText("mail");
        if (auto* buttons = dialog.findChild<QDialogButtonBox*>("Buttons")) buttons->button(QDialogButtonBox::Ok)->click();
    };
    form->acSearchExecute();
    qv::ModalDialogHook = nullptr;
    Save(*form, "main-window-search.png");
    // The search results panel is closed again before the menu shot.
    form->btCloseBottomPanelClick();

    // The copy-field menu is a window of its own: the screen is grabbed around both.
    form->pmCopyField->popup(form->tbCopyField->mapToGlobal(QPoint(0, form->tbCopyField->height())));
    WaitShown(*form->pmCopyField);
    // The grabbed area is the union of the window's frame and the menu's geometry, so both appear
    // in one picture taken from the screen.
    const QRect area = form->frameGeometry().united(form->pmCopyField->geometry());
    const QString menuPath = g_folder + "/main-window-copy-menu.png";
    if (QScreen* screen = QGuiApplication::primaryScreen();
        screen == nullptr || !screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(menuPath, "PNG"))
        std::fprintf(stderr, "cannot write %s\n", qPrintable(menuPath));
    else
        std::printf("%s\n", qPrintable(menuPath));
    form->pmCopyField->hide();

    // The sync state is forced to finished for the call below, then set back to none after the
    // grab.
    form->SyncStateOf = [] { return int(qv::wssFinished); };
    bool cancel = false;
    form->SyncProgress(nullptr, "", -1, cancel);
    Save(*form, "main-window-sync.png");
    form->SyncStateOf = nullptr;

    // The database is closed before its file is copied into backups.
    app.CloseDatabase(*db);

    // Backups made from the database, and the restore dialog naming the database of each.
    const std::string backups = folder + "/backups";
    std::filesystem::create_directories(backups);
    // Two copies of the same file under backup names, so the restore dialog lists two entries for
    // one database.
    std::filesystem::copy_file(folder + "/vqbase1.dat", backups + "/vqbase1_20240302_140509.vqb");
    std::filesystem::copy_file(folder + "/vqbase1.dat", backups + "/vqbase1_20240305_091233.vqb");
    // The restore dialog is pointed at the folder of copies through the program's backup-folder
    // option.
    app.Options().AutoBackupFolder = backups;
    qv::ModalDialogHook = [](QDialog& dialog) {
        if (auto* files = dialog.findChild<QTreeView*>("treeView")) {
            QElapsedTimer timer;
            timer.start();
            // Waits at most 5000 ms until the tree shows at least the two backups before the
            // dialog is sized, shown and grabbed.
            while (timer.elapsed() < 5000 && files->model()->rowCount(files->rootIndex()) < 2)
                QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        dialog.resize(qv::ScaleX(760), qv::ScaleX(420));
        dialog.show();
        Save(dialog, "restore-dialog.png");
    };
    form->acRestoreDbExecute();
    // A backup of a database of the same name: the question, then Cancel.
    qv::ModalDialogHook = [&](QDialog& dialog) {
        // The file dialog is answered by choosing the newer backup and accepting it. That leads to
        // the question about a database of the same name, which this hook then grabs and ends with
        // result 2.
        if (auto* files = qobject_cast<QFileDialog*>(&dialog)) {
            files->selectFile(QString::fromStdString(backups + "/vqbase1_20240305_091233.vqb"));
            static_cast<QDialog&>(*files).done(QDialog::Accepted);
            return;
        }
        dialog.show();
        Save(dialog, "box-restore-same-name.png");
        dialog.done(2);
    };
    form->acRestoreDbExecute();
    qv::ModalDialogHook = nullptr;

    // Damaged files in the database folder: an empty one, and a copy cut short.
    {
        // A file of zero bytes, and a copy cut to half its size: a 10000-byte file becomes 5000
        // bytes.
        std::ofstream(folder + "/vqbase2.dat", std::ios::binary).flush();
        std::filesystem::copy_file(folder + "/vqbase1.dat", folder + "/vqbase3.dat");
        std::filesystem::resize_file(folder + "/vqbase3.dat", std::filesystem::file_size(folder + "/vqbase1.dat") / 2);
    }
    app.Refresh(qv::rfScan | qv::rfView);
    qv::TPwdBase* empty = nullptr;
    qv::TPwdBase* cut = nullptr;
    for (int i = 0; i < app.DatabaseList().Count(); ++i) {
        qv::TPwdBase* listed = app.DatabaseList().Items(i);
        // The two damaged databases are found by their file names, because no names can be read
        // from them.
        if (listed->FileName() == folder + "/vqbase2.dat") empty = listed;
        if (listed->FileName() == folder + "/vqbase3.dat") cut = listed;
    }
    if (empty != nullptr && cut != nullptr) {
        app.SelectItem(empty);
        form->FF->tvFolders->setFocus();
        Save(*form, "main-damaged-files.png");
        QString boxName = "box-damaged-file.png";
        // This hook grabs each box but does not close it, leaving that to the box itself.
        qv::ModalDialogHook = [&](QDialog& dialog) { Save(dialog, boxName); };
        app.OpenDatabase(*empty);
        boxName = "box-damaged-after-password.png";
        app.OpenDatabase(*cut);
        qv::ModalDialogHook = nullptr;
    } else {
        std::fprintf(stderr, "the damaged files were not listed\n");
    }

    // The window goes first, then the password hook. The rescan after removing the folder drops
    // its databases from the list.
    form->hide();
    form.reset();
    app.OnAskPassword = nullptr;
    std::filesystem::remove_all(folder);
    app.Refresh(qv::rfScan | qv::rfView);
}

/// A database whose file may not be written, opened from the tree: the main window (its name in
/// the tree, whole, and the status bar say that it is read-only), then its record, folder,
/// field-list, field and properties dialogs, which only show.
void ShotsReadOnly(qv::TDM& dm) {
    qv::TPwdMgrApp& app = *dm.App();
    // The database file is made read-only right after it is saved. That mode is what the window
    // and the dialogs below show.
    const std::string folder = QDir::homePath().toStdString() + "/Read-only shots";
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/vqbase1.dat";
    const char kPassword[] = "screens";
    {
        qv::TPwdBase db;
        db.SetName("Family archive 2019");
        qv::TPwdFolder* web = AddShotFolder(db, "Web accounts", 10);
        AddShotRecord(*web, {{"Title", "Bank"}, {"User name", "alice"}, {"Password", "x"}, {"URL", "https://bank.example"}}, 14);
        AddShotRecord(*web, {{"Title", "Mail"}, {"User name", "alice@example.org"}, {"URL", "https://mail.example"}}, 15);
        AddShotFolder(db, "Notes", 11);
        db.SetCipherList(qv::DefaultCipherList());
        db.SetPassword(kPassword);
        db.SaveToFile(file, true);
    }
    ::chmod(file.c_str(), 0444);
    auto form = std::make_unique<qv::TMainForm>(*dm.Settings);
    form->resize(qv::ScaleX(820), qv::ScaleX(560));
    form->show();
    qv::TDbLocations& locations = app.DatabaseList().Locations();
    locations.Clear();
    locations.Add(folder);
    app.Refresh(qv::rfScan | qv::rfView);
    qv::TPwdBase* db = app.DatabaseList().Count() > 0 ? app.DatabaseList().Items(0) : nullptr;
    if (db == nullptr) {
        std::fprintf(stderr, "the read-only database was not listed\n");
        return;
    }
    app.OnAskPassword = [&](qv::TPwdBase&, qv::SecureString& password) {
        password = qv::SecureString(kPassword);
        return true;
    };
    form->FF->FindDatabaseNode(db)->setExpanded(true);
    qv::TPwdFolder* web = TopFolder(*db, "Web accounts");
    app.SelectItem(web);
    qv::TDataView& view = app.MainView();
    // Item 0 is focused before the list gets focus, so a row is visible as current in the grab.
    view.SetFocusedItem(view.GetItem(0));
    form->RF->lvRecords->setFocus();
    Save(*form, "main-window-read-only.png");

    QString name;
    qv::ModalDialogHook = [&](QDialog& dialog) {
        // The field-list dialog selects the "Password" row and is grabbed. Triggering Properties
        // then opens the field dialog from inside this call; it re-enters the hook in the else
        // branch under the name set just before.
        if (auto* list = dynamic_cast<qv::TFieldsEditorForm*>(&dialog)) {
            for (QTableWidgetItem* item : list->lvFields->findItems("Password", Qt::MatchExactly))
                list->lvFields->setCurrentCell(item->row(), 0);
            Save(dialog, "fields-read-only.png");
            name = "field-read-only.png";
            list->acProperties->trigger();
        } else {
            Save(dialog, name);
        }
        dialog.reject();
    };
    // name is set before each call that opens a dialog. CustomizeFields needs none, because its
    // dialog names its own files.
    name = "record-read-only.png";
    form->RF->EditRecord(1);
    name = "folder-read-only.png";
    view.EditFolder(true);
    view.CustomizeFields();
    name = "dbprops-read-only.png";
    view.EditDatabase(db, false);
    qv::ModalDialogHook = nullptr;

    app.CloseDatabase(*db);
    form->hide();
    form.reset();
    app.OnAskPassword = nullptr;
    ::chmod(file.c_str(), 0644);
    // The file's write permission is restored on the line above, then the whole folder is removed
    // and the list scanned again.
    std::filesystem::remove_all(folder);
    app.Refresh(qv::rfScan | qv::rfView);
}

/// The database properties dialog: for a new database, and for the database "Home" that
/// ShotsFrames made (its General page, then its Cloud page with a drive chosen). Each run is
/// cancelled once grabbed.
void ShotsDbProps(qv::TDM& dm) {
    qv::TPwdMgrApp& app = *dm.App();
    qv::TDataView& view = app.MainView();
    qv::TDatabaseEditor& editor = view.DatabaseEditor();
    // As the main window binds it, unless it has done so already.
    if (!editor.OnCreateUI) editor.OnCreateUI = [](qv::TCustomEditor&) { qv::TDbPropsForm::Create(nullptr); };
    // Every run of the dialog is ended through its Cancel button, so no properties are saved.
    const auto cancel = [](qv::TDbPropsForm& form) { form.Buttons->button(QDialogButtonBox::Cancel)->click(); };

    qv::ModalDialogHook = [&](QDialog& dialog) {
        // A reference dynamic_cast throws std::bad_cast if a dialog of any other kind reaches the
        // hook.
        auto& form = dynamic_cast<qv::TDbPropsForm&>(dialog);
        Save(form, "dbprops-new.png");
        cancel(form);
    };
    // A null database opens the dialog as for a new database.
    view.EditDatabase(nullptr, false);

    qv::TPwdBase* home = nullptr;
    for (int i = 0; i < app.DatabaseList().Count(); ++i)
        if (app.DatabaseList().Items(i)->GetName() == "Home") home = app.DatabaseList().Items(i);
    if (home != nullptr && home->IsOpen()) {
        qv::ModalDialogHook = [&](QDialog& dialog) {
            auto& form = dynamic_cast<qv::TDbPropsForm&>(dialog);
            form.edDbDescription->setPlainText("Passwords of the household: bank, mail and shops.");
            Save(form, "dbprops-general.png");
            // The Cloud page is grabbed with sync switched on and the second provider chosen, as a
            // user would have set them.
            form.Pages->setCurrentWidget(form.tabCloud);
            form.cbCloudSync->setChecked(true);
            form.cbCloudProvider->setCurrentIndex(1);
            Save(form, "dbprops-cloud.png");
            cancel(form);
        };
        view.EditDatabase(home, false);
    } else {
        std::fprintf(stderr, "no open database for the properties dialog\n");
    }
    qv::ModalDialogHook = nullptr;
}

/// The field-list dialog of a folder made from the "Web accounts" template, in database "Fields"
/// of its own; the field dialog of a new field and of a system field; the section dialog.
void ShotsFieldDialogs(qv::TDM& dm) {
    qv::TPwdMgrApp& app = *dm.App();
    qv::RegisterStandardCiphers();
    app.DatabaseList().Locations().Load();
    std::filesystem::create_directories(app.DatabaseList().Locations().Get(0));
    // A free name: the record dialog's shots have taken vqbase3.dat in the same folder.
    const std::string file = app.DatabaseList().GetNewFileName(app.DatabaseList().GetUsableFolder(true), true);
    const char kPassword[] = "screens";
    {
        qv::TPwdBase db;
        db.SetName("Fields");
        db.SetCipherList(qv::DefaultCipherList());
        db.SetPassword(kPassword);
        db.SaveToFile(file, true);
    }
    app.Refresh(qv::rfScan);
    qv::TPwdBase* fields = nullptr;
    for (int i = 0; i < app.DatabaseList().Count(); ++i)
        if (app.DatabaseList().Items(i)->FileName() == file) fields = app.DatabaseList().Items(i);
    if (fields == nullptr) {
        std::fprintf(stderr, "the database was not listed\n");
        return;
    }
    fields->OpenWithPassword(kPassword);
    qv::TDataView& view = app.MainView();
    // The field list shown is the one this template folder was made with.
    qv::TPwdFolder* web = view.AddTemplateFolder(*fields, "Web accounts", "web_accounts", 9);
    view.SetCurrentFolder(web);
    qv::TFieldsEditorForm::BindEditor(view.FieldListEditor());

    // Makes current the row whose text equals the name. If no row matches, the selection stays as
    // it was.
    const auto pick = [](qv::TFieldsEditorForm& list, const char* name) {
        for (QTableWidgetItem* item : list.lvFields->findItems(name, Qt::MatchExactly))
            list.lvFields->setCurrentCell(item->row(), 0);
    };
    QString name;
    // The list dialog sets name before each action that opens a nested dialog. Each of those is
    // grabbed and rejected in the else branch before the next action runs.
    qv::ModalDialogHook = [&](QDialog& dialog) {
        if (auto* list = dynamic_cast<qv::TFieldsEditorForm*>(&dialog)) {
            pick(*list, "URL");
            Save(dialog, "fields-list.png");
            name = "field-new.png";
            list->acAddField->trigger();
            pick(*list, "Created");
            name = "field-system.png";
            list->acProperties->trigger();
            name = "section-new.png";
            list->acAddSection->trigger();
        } else {
            Save(dialog, name);
        }
        dialog.reject();
    };
    view.CustomizeFields();
    qv::ModalDialogHook = nullptr;
    view.SetCurrentFolder(nullptr);
    // The "Fields" database is closed again, so it is not open during the shots that follow.
    app.DoCloseDatabase(*fields);
}

/// The cloud download wizard on each of its pages, with the listing a drive could give, and the
/// About box. No drive is asked: the pages are filled as a connection and a download fill them.
void ShotsCloudAndAbout(qv::TDM&) {
    {
        qv::TWebLoadDbForm wizard;
        // Provider index 1 is chosen before the first grab.
        wizard.cbCloudProvider()->setCurrentIndex(1);
        wizard.show();
        Save(wizard, "cloud-provider.png");
        wizard.panConnect()->setText("Dropbox: Connecting...");
        // The connecting panel is laid over the whole provider page and raised, as it covers that
        // page during a connection.
        wizard.panConnect()->setGeometry(wizard.pgProvider()->rect());
        wizard.panConnect()->show();
        wizard.panConnect()->raise();
        wizard.txPageName()->setText("Dropbox: Connecting...");
        Save(wizard, "cloud-connecting.png");
        wizard.panConnect()->hide();
        wizard.ShowRemoteDatabases("Dropbox", {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}=Family",
                                               "{6B29FC40-CA47-1067-B31D-00DD010662DA}=Work <b>shared</b>",
                                               "not a guid=Left out",
                                               "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}=Sports club"});
        // The second entry is unchecked, so the list grab shows both check states.
        wizard.lstDatabases()->item(1)->setCheckState(Qt::Unchecked);
        wizard.SetCurrentPage(wizard.pgDatabases());
        Save(wizard, "cloud-databases.png");
        wizard.SetCurrentPage(wizard.pgDownload());
        // As during a download: only Cancel is offered.
        wizard.btBack()->hide();
        wizard.btNext()->hide();
        bool cancel = false;
        // A progress call with a step text and a position of 40 fills the download page as a
        // transfer would.
        wizard.DownloadProgress(nullptr, "Dropbox: Downloading \"Family\"...", 40, cancel);
        Save(wizard, "cloud-download.png");
    }
    {
        // A download that got nothing: without a drive line the sync manager has nothing to
        // connect to, and answers so.
        qv::TWebLoadDbForm wizard;
        wizard.show();
        wizard.ShowRemoteDatabases("Dropbox", {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}=Family"});
        wizard.SetCurrentPage(wizard.pgDatabases());
        wizard.btNext()->click();
        // Twenty short rounds of events let the attempt finish and its answer reach the page
        // before the grab.
        for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
        Save(wizard, "cloud-nothing-downloaded.png");
    }
    qv::TAboutForm about;
    about.show();
    Save(about, "about.png");
}

/// The window that waits for a cloud drive's authorisation, and the list values of a field.
void ShotsAuthAndListValues(qv::TDM&) {
    {
        qv::TSyncAuthForm wait;
        // As the main window fills it for a drive.
        wait.setWindowTitle(wait.windowTitle() + " - Google Drive");
        wait.txMessage->setText(QString::fromStdString(qv::Format(qv::res::pwdmgrapp::sDriveAuth, "Google Drive") + "\n\n" +
                                                       qv::res::syncauthform::sWaitingForAuthorization));
        wait.show();
        Save(wait, "sync-auth.png");
    }
    QWidget owner;
    owner.resize(400, 300);
    // The values form gets owner as parent, so it is destroyed together with the owner at the end
    // of the function.
    auto* values = new qv::TDicValuesForm(&owner);
    values->edDicValues->setPlainText("Checking\nSavings\nCredit card\nBrokerage");
    values->show();
    Save(*values, "list-values.png");
}

}  // namespace

int main(int argc, char** argv) {
    // The application object is built before the argument count is checked.
    qv::TApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    g_folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_folder);
    // The style and scaling are set before any window is built, and every ScaleX call below
    // depends on that scaling.
    QApplication::setStyle("Fusion");
    qv::InitScaling();
    qv::InstallScaleHook();

    // Startup runs before the main form is built from its settings. The form is then registered as
    // the program's main form, which the boxes and shots below use.
    qv::TDM dm;
    dm.Startup();
    qv::TMainForm form(*dm.Settings);
    qv::SetMainForm(&form);
    form.show();
    Save(form, "main-window.png");

    // Each box is grabbed while shown, then left open: the box counts that as closed.
    QString name;
    // The hook reads name by reference, so each name is set just before the box it labels.
    qv::ModalDialogHook = [&](QDialog& dialog) { Save(dialog, name); };
    name = "box-error.png";
    qv::MsgBox("The database file could not be opened.\r\nAccess denied.", qv::mbIconError);
    name = "box-confirmation.png";
    qv::MsgBox("Save the changes to the database \"Home\"?", qv::mbYesNoCancel | qv::mbIconConfirm);
    name = "box-warning.png";
    qv::MsgBox("The database \"Home\" was changed by another program. Reload it?", qv::mbOkCancel | qv::mbIconWarning);
    name = "box-information.png";
    qv::MsgBox("No items found.", qv::mbIconInformation);
    name = "box-details.png";
    qv::MsgBox("The database could not be synchronised.", "", "Connecting to the cloud drive failed:\r\nHTTP 503",
               qv::mbIconError | qv::mbShowDetails);
    name = "box-checkbox.png";
    qv::MsgBox("Delete the record \"Mail\"?", "", "", qv::mbYesNo | qv::mbIconConfirm, 0, "Do not ask again");
    name = "box-cannot-open.png";
    {
        // The controller's own box when no opener can be started, with a long authorisation address.
        const QByteArray path = qgetenv("PATH");
        // PATH points at a folder that does not exist, so no program can be found to open the
        // address. It is restored right after the call.
        qputenv("PATH", "/nonexistent");
        dm.App()->OpenURL(
            "https://accounts.example.org/o/oauth2/v2/auth?response_type=code&client_id="
            "1234567890-abcdefghijklmnop.apps.example.org&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2F"
            "&scope=files&state=5f0c9a2e");
        qputenv("PATH", path);
    }
    name = "box-save-failed.png";
    // The question after a save at the close failed: why, and the ways on.
    dm.App()->CustomMessageBox(
        qv::res::pwdmgrapp::smbTitConfirm,
        qv::Format(qv::res::pwdmgrapp::sSaveFailedQuery, "Home",
                   "Cannot create a new file in folder \"/home/alice/Databases\". Permission denied"),
        qv::res::pwdmgrapp::sBtnTryAgain, qv::res::pwdmgrapp::sBtnDontSave, qv::res::pwdmgrapp::smbBtnCancel,
        qv::mbIconConfirm);
    // The hook is cleared, so the functions below start without it and each sets its own.
    qv::ModalDialogHook = nullptr;

    // The order matters. The first two shots set their own database location and remove it
    // afterwards. ShotsFrames loads the saved locations again and leaves "Home" open for
    // ShotsDialogs, ShotsRecordDialog and ShotsDbProps. ShotsFieldDialogs runs after the
    // "Templates" database has taken vqbase3.dat.
    ShotsMainWindow(dm);
    ShotsReadOnly(dm);
    ShotsProgressWizardLinks(dm);
    SaveIconSheet(dm);
    ShotsFrames(dm);
    ShotsOptionsAndGenerator(dm);
    ShotsDialogs(dm);
    ShotsRecordDialog(dm);
    ShotsDbProps(dm);
    ShotsFieldDialogs(dm);
    ShotsCloudAndAbout(dm);
    ShotsAuthAndListValues(dm);
    // The main form built at the start is closed last, after every other window has been grabbed.
    form.close();
    return 0;
}
