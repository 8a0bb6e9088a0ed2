#include "ui/platform/data.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>

#include <cstring>

#include "app/DbLocations.h"
#include "app/PwdMgrDeskApp.h"
#include "app/SysRoutines.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/ResStrings.h"
#include "database/PwdBase.h"
#include "ui/platform/Application.h"
#include "ui/widgets/EditButton.h"
#include "ui/platform/IconPixels.h"
#include "ui/widgets/ImageList.h"
#include "ui/platform/IniSettings.h"
#include "ui/platform/QtDispatcher.h"
#include "ui/platform/Scaler.h"

// The icon resources live in the static library qv_ui; naming them here makes the linker keep them.
static void InitIconResources() { Q_INIT_RESOURCE(qv_icons); }

namespace qv {

TDM* DM = nullptr;
int FolderOpenImageIndex = 1;
int DbOpenImageIndex = 3;
QColor ThemeReferenceColor(Qt::white);

namespace {

constexpr const char* kFolderImages[] = {"FolderClosed", "FolderOpen", "BaseClosed", "BaseOpen", "Time",
                                         "Attach16",     "Disabled16", "user16",     "users16"};
/// The built-in item icons, ids 0 to 21.
constexpr const char* kItemImages[] = {"pass16",    "note16",  "keys16",    "Credit16", "disk16",     "mail16",
                                       "briefcase16", "media16", "connect16", "globe16",  "gear16",     "books16",
                                       "user16",    "users16", "connect216", "comp16",  "net16",      "server16",
                                       "cab16",     "warn16",  "stop16",    "bin16"};
constexpr int kItemImageCount = static_cast<int>(std::size(kItemImages));

constexpr char kIconResourcePrefix[] = ":/icons/";

TRgb ToRgb(const QColor& color) { return static_cast<TRgb>(color.rgb() & 0xFFFFFF); }

TRgbaImage ToPixels(const QImage& image) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    TRgbaImage out;
    out.Width = rgba.width();
    out.Height = rgba.height();
    out.Pixels.resize(static_cast<std::size_t>(out.Width) * out.Height * 4);
    for (int y = 0; y < out.Height; ++y)
        std::memcpy(out.Pixels.data() + static_cast<std::size_t>(y) * out.Width * 4, rgba.constScanLine(y),
                    static_cast<std::size_t>(out.Width) * 4);
    return out;
}

QImage ToImage(const TRgbaImage& pixels) {
    QImage out(pixels.Width, pixels.Height, QImage::Format_RGBA8888);
    for (int y = 0; y < pixels.Height; ++y)
        std::memcpy(out.scanLine(y), pixels.Pixels.data() + static_cast<std::size_t>(y) * pixels.Width * 4,
                    static_cast<std::size_t>(pixels.Width) * 4);
    return out;
}

void RegisterDataStrings() {
    static constexpr TResStringDef kTable[] = {QV_DATA_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("data", kTable);
}

}  // namespace

TDM::TDM(QObject* owner) : QObject(owner) {
    InitIconResources();
    setObjectName("DM");
    Images16 = new TImageList(16, 16, this);
    Images16->setObjectName("Images16");
    ThemeReferenceColor = QApplication::palette().color(QPalette::Base);
    DM = this;
}

TDM::~TDM() {
    DataModuleDestroy();
    if (DM == this) DM = nullptr;
}

void TDM::Startup() {
    QApplication::setApplicationName(kProductTitle);
    QApplication::setApplicationDisplayName(kProductTitle);
    TAppSeams seams;
    // The sync and tick threads reach this thread through its event loop.
    seams.Dispatcher = std::make_shared<TQtDispatcher>();
    m_app = CreateController<TPwdMgrDeskApp>(std::move(seams));
    // Deferred calls run from the event loop, never inside the tick that queued them: the tick
    // thread waits for its tick, so a question of an idle close would hold every later tick up,
    // the clipboard's clearing among them.
    m_app->OnQueuePosted = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_app) GuardedCall([this] { m_app->ProcessQueue(); });
            },
            Qt::QueuedConnection);
    };
    TPwdMgrDeskApp::ScaleX = &ScaleX;
    m_app->Init();
    // Qt's file dialogs (backup, restore, the options' database folder) keep their folders and
    // history in Qt's own settings file: beside the program's settings, not among other
    // programs' in ~/.config.
    KeepQtSettingsIn(m_app->GetDataDir());
    RegisterAppResourceStrings();
    RegisterIniSettingsResourceStrings();
    RegisterDataStrings();
    RegisterScaleHandler(&TDM::HookEditButton, this);
    Settings = std::make_unique<TIniSettings>(m_app->GetSettings());
    ScaleOwnedComponents(this);
    FillImages16();
}

void TDM::FillImages16() {
    const auto [itemIconBase, builtInCount] = FillImages16Into(*Images16);
    ItemIconBase = itemIconBase;
    BuiltInImageCount = builtInCount;
}

std::pair<int, int> TDM::FillImages16Into(TImageList& list) {
    list.Clear();
    for (const char* name : kFolderImages) {
        AddIcon(name, list);
        // Fixed where the image lands.
        if (std::strcmp(name, "FolderOpen") == 0) FolderOpenImageIndex = list.Count() - 1;
        if (std::strcmp(name, "BaseOpen") == 0) DbOpenImageIndex = list.Count() - 1;
    }
    const int itemIconBase = list.Count();
    for (const char* name : kItemImages) AddIcon(name, list);
    return {itemIconBase, list.Count()};
}

void TDM::DataModuleDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    UnregisterScaleHandler(&TDM::HookEditButton, this);
    Settings.reset();
    if (m_app) {
        m_app.reset();
        Log(std::string("--- ") + kProductTitle + " has finished ---", 2);
    }
    TPwdMgrDeskApp::ScaleX = nullptr;
}

QImage TDM::LoadPngIcon(const std::string& name, int size, int themeStrength) {
    return LoadPngIconFrom(QString(kIconResourcePrefix) + QString::fromStdString(name), name, size, themeStrength);
}

QImage TDM::LoadPngIconFrom(const QString& path, const std::string& name, int size, int themeStrength) {
    QImage loaded(path, "PNG");
    if (loaded.isNull()) throw Exception(Format(res::data::sUnableToLoadImage, name));
    // 8-bit RGBA only: the pixel steps below read four bytes a pixel with a real alpha.
    if (loaded.format() != QImage::Format_ARGB32 && loaded.format() != QImage::Format_RGBA8888)
        throw Exception(res::data::sInvalidPngIconFormat);
    TRgbaImage pixels = ToPixels(loaded);
    if (const int border = IconBorder(name, pixels.Width, size); border > 0) pixels = CropImage(pixels, border);
    const TThemeTint tint = ThemeTintFor(ToRgb(ThemeReferenceColor), themeStrength);
    if (themeStrength != 0) AdaptToTheme(pixels, tint);
    QImage image = ToImage(pixels);
    if (size != 0) {
        image = FitImageToSquare(image, size);
        if (themeStrength != 0) {
            pixels = ToPixels(image);
            MakeOneColour(pixels, tint);
            image = ToImage(pixels);
        }
    }
    return image;
}

void TDM::AddIcon(const std::string& name, TImageList& list) { list.Add(LoadPngIcon(name, list.Width(), -1)); }

void TDM::LoadImage(const std::string& name, QLabel& image, int themeStrength) {
    image.setPixmap(QPixmap::fromImage(LoadPngIcon(name, image.width(), themeStrength)));
}

void TDM::MakeDisabledImages(const TImageList& source, TImageList& dest) {
    const TRgb background = ToRgb(QApplication::palette().color(QPalette::Window));
    dest.Clear();
    dest.SetSize(source.Width(), source.Height());
    for (int i = 0; i < source.Count(); ++i) {
        TRgbaImage pixels = ToPixels(source.Image(i));
        MakeDisabledPixels(pixels, background);
        dest.Add(ToImage(pixels));
    }
}

int TDM::GetImageIndex(TPwdBase& db, int iconId) {
    const TIconList& icons = db.Icons();
    // Loaded again once the icons change (a merge brings some, a reopen reads others). The fresh
    // copy goes at the end, so that no other database's images move; the stale one stays unused
    // until ResetDatabaseIcons.
    if (db.IconImageBase < 1 || db.IconImageRevision != icons.Revision()) {
        db.IconImageBase = Images16->Count();
        db.IconImageRevision = icons.Revision();
        for (int i = 0; i < icons.GetCount(); ++i) {
            const TIconInfo icon = icons.GetIcon(i);
            TRgbaImage pixels;
            // A damaged icon keeps its place, drawn as the first item icon, so the icons after
            // it still map to their own images.
            if (BgraIconToRgba(icon.Width, icon.Height, icon.Pixels, icon.PixelBytes, pixels))
                Images16->Add(ToImage(pixels));
            else
                Images16->Add(Images16->Image(ItemIconBase));
        }
    }
    if (iconId == -1) return 1;
    if (iconId >= 0 && iconId < kItemImageCount) return ItemIconBase + iconId;
    const int k = iconId - kItemImageCount;
    if (k >= 0 && k < icons.GetCount()) return db.IconImageBase + k;
    return ItemIconBase;
}

void TDM::ResetDatabaseIcons() {
    while (Images16->Count() > BuiltInImageCount) Images16->Delete(Images16->Count() - 1);
    TPwdMgrApp* app = GlobalApp();
    if (!app) return;
    TPwdBaseList& list = app->DatabaseList();
    for (int i = 0; i < list.Count(); ++i) list.Items(i)->IconImageBase = 0;
}

void TDM::HookEditButton(void*, QObject*, QObject* component) {
    auto* edit = qobject_cast<TEditButton*>(component);
    if (edit && !edit->OnKeyDown) edit->OnKeyDown = &TDM::EditButtonKeyDown;
}

bool TDM::EditButtonKeyDown(TEditButton& sender, QKeyEvent& key) {
    const Qt::KeyboardModifiers shift = key.modifiers();
    if ((key.key() == Qt::Key_Space && (shift & Qt::ControlModifier)) ||
        (key.key() == Qt::Key_Down && (shift & Qt::AltModifier))) {
        sender.ClickButton();
        return true;
    }
    return false;
}

TErrorBoxText StartupErrorBox(std::exception_ptr error) {
    TErrorBoxText box{"Error", std::string()};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        box.Text = e.what();
    } catch (...) {
    }
    return box;
}

}  // namespace qv
