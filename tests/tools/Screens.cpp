// Renders the desktop program's windows to PNG files, so anyone can look at the whole program in
// a minute: the main window as the program starts it, a message box of each kind, the progress
// window, a wizard, link buttons and bevels, the icon lists at their sizes (normal, greyed, and on
// a dark background), and the main window's frames (folder tree, record list, search results)
// over a database made in the private home. scripts/screens runs it under xvfb-run with a private
// home folder and the Fusion style.
//
//   qv_screens <output folder>

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QStackedWidget>
#include <QEnterEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QTreeWidget>
#include <QPushButton>
#include <QListWidget>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "app/PwdMgrDeskApp.h"
#include "app/Search.h"
#include "database/PwdBase.h"
#include "ui/Application.h"
#include "ui/CustomWizard.h"
#include "ui/FoldersFrame.h"
#include "ui/FormEx.h"
#include "ui/ImageList.h"
#include "ui/MBox.h"
#include "ui/IniSettings.h"
#include "ui/LinkButton.h"
#include "ui/MainForm.h"
#include "ui/OptionsForm.h"
#include "ui/AddDbLocForm.h"
#include "ui/AboutForm.h"
#include "ui/WebLoadDbForm.h"
#include "ui/EditButton.h"
#include "ui/PasswordGeneratorForm.h"
#include "ui/Progress.h"
#include "ui/RecordsFrame.h"
#include "ui/Scaler.h"
#include "ui/SearchResultsFrame.h"
#include "ui/XBevels.h"
#include "ui/data.h"

namespace {

QString g_folder;

/// Lets the window be mapped and painted before it is grabbed.
void WaitShown(QWidget& window) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000 && !(window.windowHandle() && window.windowHandle()->isExposed()))
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

void Save(QWidget& window, const QString& name) {
    WaitShown(window);
    const QString path = g_folder + "/" + name;
    if (!window.grab().save(path, "PNG")) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    else std::printf("%s\n", qPrintable(path));
}

/// One row of a list's images on background, each at the list's size with a gap.
void DrawRow(QPainter& painter, const qv::TImageList& list, int y, const QColor& background, const QString& label) {
    const int step = list.Width() + 8;
    painter.fillRect(QRect(0, y, 120 + step * list.Count() + 8, list.Height() + 8), background);
    painter.setPen(background.lightness() > 127 ? Qt::black : Qt::white);
    painter.drawText(QRect(6, y, 112, list.Height() + 8), Qt::AlignVCenter, label);
    for (int i = 0; i < list.Count(); ++i) painter.drawImage(120 + i * step, y + 4, list.Image(i));
}

void SaveIconSheet(qv::TDM& dm) {
    const QColor light = QApplication::palette().color(QPalette::Window);
    const QColor dark(0x2b, 0x2b, 0x2b);
    const std::vector<std::string> toolbar = {"Save",   "NewFolder", "NewPass", "EditPass",    "Delete",
                                              "Search", "CopyPass",  "ClearCB", "Print",       "PrintPreview",
                                              "up",     "down",      "add",     "calendar",    "pwdgen",
                                              "UserLogon", "DbUnlock", "BaseClosed"};
    qv::TImageList bar(qv::ScaleX(24), qv::ScaleX(24));
    qv::ThemeReferenceColor = light;
    for (const std::string& name : toolbar) qv::TDM::AddIcon(name, bar);
    qv::TImageList barDisabled(bar.Width(), bar.Height());
    qv::TDM::MakeDisabledImages(bar, barDisabled);
    qv::TImageList listDisabled(16, 16);
    qv::TDM::MakeDisabledImages(*dm.Images16, listDisabled);
    qv::ThemeReferenceColor = dark;
    qv::TImageList listDark(dm.Images16->Width(), dm.Images16->Height());
    qv::TDM::FillImages16Into(listDark);
    qv::ThemeReferenceColor = light;

    const int width = 120 + std::max(dm.Images16->Count() * (dm.Images16->Width() + 8), bar.Count() * (bar.Width() + 8)) + 8;
    QImage sheet(width, 4 + 3 * 32 + 2 * 40 + 8 + 256 + 8, QImage::Format_ARGB32);
    sheet.fill(light);
    QPainter painter(&sheet);
    int y = 4;
    DrawRow(painter, *dm.Images16, y, light, "Images16");
    DrawRow(painter, listDisabled, y += 32, light, "disabled");
    DrawRow(painter, listDark, y += 32, dark, "dark theme");
    DrawRow(painter, bar, y += 32, light, "tool bar");
    DrawRow(painter, barDisabled, y += 40, light, "disabled");
    painter.drawImage(120, y += 48, qv::TDM::LoadPngIcon("MainIcon", 48, 0));
    painter.drawImage(180, y, qv::TDM::LoadPngIcon("MainIcon", 0, 0));
    painter.end();
    const QString path = g_folder + "/icons.png";
    if (sheet.save(path, "PNG")) std::printf("%s\n", qPrintable(path));
}

/// A wizard of two pages in the manner of the cloud download wizard.
class TDemoWizard final : public qv::TWizardForm {
public:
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
    qv::ShowProgress("Synchronising \"Home\"", 2000);
    qv::SetProgressStep("Uploading \"Home\" to Google Drive");
    qv::SetProgress(874);
    qv::ShowProgressNow();
    Save(*qv::ProgressForm, "progress.png");
    qv::HideProgress();

    TDemoWizard wizard;
    wizard.SetCurrentPage(wizard.Pages()->widget(0));
    wizard.show();
    Save(wizard, "wizard-first-page.png");
    wizard.btNextClick();
    Save(wizard, "wizard-last-page.png");
    wizard.hide();

    QWidget panel;
    panel.setObjectName("LinkButtons");
    panel.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&panel);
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
    focused->setFocus(Qt::TabFocusReason);
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(hovered, &enter);
    Save(panel, "link-buttons.png");
}

/// A posted record of folder with the values of the fields named.
void AddShotRecord(qv::TPwdFolder& folder, const std::vector<std::pair<const char*, const char*>>& values, int icon = 0) {
    auto* record = static_cast<qv::TPwdPassword*>(folder.GetItems().AddItem(qv::itPassword, false));
    qv::TPwdFieldsList* fields = record->GetFields();
    for (const auto& [name, text] : values)
        if (qv::TPwdField* field = fields->FindByName(name)) field->SetText(text);
    if (icon > 0) record->SetIconIndex(icon);
    record->Post();
}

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
    qv::TPwdMgrApp& app = *dm.App();
    qv::RegisterStandardCiphers();
    // The default database folder in the private home, as the main window's start loads it.
    app.DatabaseList().Locations().Load();
    std::filesystem::create_directories(app.DatabaseList().Locations().Get(0));
    const std::string folder = app.DatabaseList().GetUsableFolder(true);
    const char kPassword[] = "screens";
    {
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
        archive.SaveToFile(folder + "/vqbase2.dat", true);
    }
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
    view.SetRecordsOnly(true);
    qv::TPwdFolder* web = nullptr;
    for (qv::TPwdItem* item : home->GetItems())
        if (item->IsFolder() && static_cast<qv::TPwdFolder*>(item)->GetName() == "Web accounts")
            web = static_cast<qv::TPwdFolder*>(item);
    app.SelectItem(web);

    QSplitter window(Qt::Vertical);
    window.setWindowTitle("Frames");
    auto* top = new QSplitter(Qt::Horizontal, &window);
    auto* folders = new qv::TfrmFolders(top);
    auto* records = new qv::TfrmRecords(top);
    auto* results = new qv::TfrmSearchResults(&window);
    top->setSizes({qv::ScaleX(200), qv::ScaleX(560)});
    window.setSizes({qv::ScaleX(330), qv::ScaleX(170)});
    window.resize(qv::ScaleX(760), qv::ScaleX(500));

    folders->LoadDatabases();
    folders->FindDatabaseNode(home)->setExpanded(true);
    folders->SelectPath(view.GetPath());
    for (const QString& name : {QString("Work")})
        for (QTreeWidgetItem* node : folders->tvFolders->findItems(name, Qt::MatchExactly | Qt::MatchRecursive))
            node->setExpanded(true);
    records->SetMultiSelect(true);
    records->SetFolder(web, &view);
    view.SetFocusedItem(view.GetItem(1));
    records->FocusItem(view.FocusedItem());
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
    window.hide();
    records->ClearFolder();
    results->Clear();
    view.SetCurrentFolder(nullptr);
}

/// The options dialog on each of its pages, its folder-path dialog, and the password generator
/// on its own and as the record dialog opens it.
void ShotsOptionsAndGenerator(qv::TDM& dm) {
    qv::TPwdMgrApp& app = *dm.App();
    qv::TOptionsForm::BindEditor(app.OptionsEditor());
    qv::TBaseEditorForm::BindEditor<qv::TAddDbLocForm>(app.FolderPathEditor());
    qv::TBaseEditorForm::BindEditor<qv::TPasswordGeneratorForm>(app.PwdGenEditor());

    qv::ModalDialogHook = [](QDialog& dialog) {
        if (auto* options = dynamic_cast<qv::TOptionsForm*>(&dialog)) {
            options->tvPages->setCurrentItem(options->tvPages->topLevelItem(0));
            Save(*options, "options-security.png");
            options->tvPages->setCurrentItem(options->tvPages->topLevelItem(1));
            if (options->ed_DbLocations->count() > 0) options->ed_DbLocations->setCurrentRow(0);
            Save(*options, "options-locations.png");
            options->btAddFolder->click();
            options->reject();
        } else if (auto* folder = dynamic_cast<qv::TAddDbLocForm*>(&dialog)) {
            folder->ed_folder->setText(QDir::homePath() + "/Documents/Passwords");
            Save(*folder, "options-add-folder.png");
            folder->reject();
        } else if (auto* generator = dynamic_cast<qv::TPasswordGeneratorForm*>(&dialog)) {
            Save(*generator, generator->PwdGen().StandAlone() ? "generator-standalone.png" : "generator-record.png");
            generator->reject();
        }
    };
    app.ShowOptions();
    std::string password;
    app.PasswordGenerator(password, true);
    app.PasswordGenerator(password, false);
    qv::ModalDialogHook = nullptr;
}

/// The cloud download wizard on each of its pages, with the listing a drive could give, and the
/// About box. No drive is asked: the pages are filled as a connection and a download fill them.
void ShotsCloudAndAbout(qv::TDM&) {
    {
        qv::TWebLoadDbForm wizard;
        wizard.cbCloudProvider()->setCurrentIndex(1);
        wizard.show();
        Save(wizard, "cloud-provider.png");
        wizard.panConnect()->setText("Dropbox: Connecting...");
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
        wizard.lstDatabases()->item(1)->setCheckState(Qt::Unchecked);
        wizard.SetCurrentPage(wizard.pgDatabases());
        Save(wizard, "cloud-databases.png");
        wizard.SetCurrentPage(wizard.pgDownload());
        // As during a download: only Cancel is offered.
        wizard.btBack()->hide();
        wizard.btNext()->hide();
        bool cancel = false;
        wizard.DownloadProgress(nullptr, "Dropbox: Downloading \"Family\"...", 40, cancel);
        Save(wizard, "cloud-download.png");
    }
    qv::TAboutForm about;
    about.show();
    Save(about, "about.png");
}

}  // namespace

int main(int argc, char** argv) {
    qv::TApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    g_folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_folder);
    QApplication::setStyle("Fusion");
    qv::InitScaling();
    qv::InstallScaleHook();

    qv::TDM dm;
    dm.Startup();
    qv::TMainForm form(*dm.Settings);
    qv::SetMainForm(&form);
    form.show();
    Save(form, "main-window.png");

    // Each box is grabbed while shown, then left open: the box counts that as closed.
    QString name;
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
    qv::ModalDialogHook = nullptr;

    ShotsProgressWizardLinks(dm);
    SaveIconSheet(dm);
    ShotsFrames(dm);
    ShotsOptionsAndGenerator(dm);
    ShotsCloudAndAbout(dm);
    form.close();
    return 0;
}
