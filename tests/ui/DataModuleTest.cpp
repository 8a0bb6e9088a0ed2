// The data module: the shared icon list and its layout, database icons in it, PNG icons from the
// resources, the greyed twins, the edit-with-button keys, start-up and the end of the program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QPalette>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/PwdMgrDeskApp.h"
#include "app/SysRoutines.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdItems.h"
#include "base/Exception.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MergeSupport.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"
#include "tests/ui/TestMain.h"
#include "ui/platform/Application.h"
#include "ui/widgets/EditButton.h"
#include "ui/widgets/ImageList.h"
#include "ui/platform/Scaler.h"
#include "ui/platform/data.h"

namespace qv {
namespace {

/// Reads into list, as opening a file does, one icon of one colour (blue, green, red, alpha as
/// stored), width x height.
void ReadPlainIcon(TIconList& list, std::int32_t width, std::int32_t height, std::uint8_t guidFill,
                   const std::vector<std::uint8_t>& bgra) {
    // Builds the stored record of a single icon. Four little-endian 32-bit values come first: the
    // count 1, then 12 + width*height*4, then width and height. The pixel bytes follow, then
    // sixteen bytes of guidFill. For 2x2 the second value is 12 + 16 = 28.
    std::string stored;
    // Appends the lowest byte first, so 28 becomes 28, 0, 0, 0.
    const auto le32 = [&stored](std::int32_t v) {
        for (int i = 0; i < 4; ++i) stored += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(1);
    le32(12 + width * height * 4);
    le32(width);
    le32(height);
    // Every pixel repeats the same four bgra bytes, so the icon is one colour.
    for (std::int32_t p = 0; p < width * height; ++p)
        for (const std::uint8_t b : bgra) stored += static_cast<char>(b);
    // The tests pass a different guidFill for each icon they add.
    stored += std::string(16, static_cast<char>(guidFill));
    TMemoryStream file;
    // The record is written into a cipher container and read back, so ReadFrom gets a stream like
    // the one from opening a file. This needs the ciphers that the fixture registers.
    test::WriteContainer(file, "icon", DefaultCipherList(),
                         [&](TCryptStream& w) { w.WriteData(stored.data(), stored.size()); });
    test::ReadContainer(file, "icon", [&](TCryptStream& r) { list.ReadFrom(r); });
}

/// An own icon of db, added as a merge adds one.
void AddPlainIcon(TPwdBase& db, std::int32_t width, std::int32_t height, std::uint8_t guidFill,
                  const std::vector<std::uint8_t>& bgra = {10, 20, 30, 255}) {
    // The icon is read into a free-standing list, and CopyIcon copies its first icon into db's
    // list.
    TIconList picked(nullptr);
    ReadPlainIcon(picked, width, height, guidFill, bgra);
    db.Icons().CopyIcon(picked, 0);
}

/// The reference colour for one test, put back afterwards.
class ReferenceScope final {
public:
    // The destructor puts the saved colour back on any exit from the scope, including an ASSERT's
    // early return.
    explicit ReferenceScope(QColor colour) : m_saved(ThemeReferenceColor) { ThemeReferenceColor = colour; }
    ~ReferenceScope() { ThemeReferenceColor = m_saved; }

private:
    QColor m_saved;
};

/// A PNG written to a temporary file, for the loader's own path.
class TempPng final {
public:
    // dir is declared before path, so it already exists when the body builds the path. The file
    // goes away with the object.
    explicit TempPng(const QImage& image) {
        path = dir.path() + "/icon.png";
        EXPECT_TRUE(image.save(path, "PNG"));
    }
    QTemporaryDir dir;
    QString path;
};

// The fixed text for "nothing thrown" makes an EXPECT_EQ on the message fail when no exception
// comes.
std::string MessageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing raised)";
}

class DataModuleTest : public ::testing::Test {
protected:
    DataModuleTest() {
        // The ciphers are needed by the container that ReadPlainIcon writes. FillImages16 gives
        // each test the built-in images.
        RegisterStandardCiphers();
        dm.FillImages16();
    }
    TDM dm;
};

TEST_F(DataModuleTest, TheSharedListHoldsTheBuiltInImagesInTheirPlaces) {
    // Constructing the module makes it the global DM.
    EXPECT_EQ(DM, &dm);
    EXPECT_EQ(dm.Images16->Count(), 31);
    EXPECT_EQ(dm.BuiltInImageCount, 31);
    // Item icon i is image 9 + i, so item icon 12 is image 21, the same picture as image 7.
    EXPECT_EQ(dm.ItemIconBase, 9);
    EXPECT_EQ(FolderOpenImageIndex, 1);
    EXPECT_EQ(DbOpenImageIndex, 3);
    EXPECT_EQ(dm.Images16->Image(30).size(), QSize(16, 16));
    // "user16" is both the user image and item icon 12.
    EXPECT_EQ(dm.Images16->Image(7), dm.Images16->Image(9 + 12));
}

TEST_F(DataModuleTest, ItemIconIdsMapToTheBuiltInImagesOrTheDatabasesOwnIcons) {
    TPwdBase none;
    // With no own icons, -1 maps to image 1, and 0 and 21 map to 9 and 30. Ids from 22 up, and any
    // id past the range, fall back to item icon 0, image 9.
    const std::vector<std::pair<int, int>> noIcons = {{-1, 1}, {0, 9}, {21, 30}, {22, 9}, {40, 9}};
    for (const auto& [id, index] : noIcons) EXPECT_EQ(dm.GetImageIndex(none, id), index) << id;
    // The first look-up sets the database's base to 31, the first slot after the built-ins, while
    // adding no images.
    EXPECT_EQ(none.IconImageBase, 31);
    EXPECT_EQ(dm.Images16->Count(), 31);

    TPwdBase three;
    for (std::uint8_t i = 1; i <= 3; ++i) AddPlainIcon(three, 2, 2, i, {i, i, i, 255});
    // With three own icons, id 22 maps to 31 and 24 maps to 33. Id 25 is past them and falls back
    // to 9, while 5 maps to 9 + 5 = 14.
    const std::vector<std::pair<int, int>> ownIcons = {{-1, 1}, {5, 14}, {22, 31}, {24, 33}, {25, 9}, {1000, 9}};
    for (const auto& [id, index] : ownIcons) EXPECT_EQ(dm.GetImageIndex(three, id), index) << id;
    // Three images are added on the first look-up and none on the look-ups after it.
    EXPECT_EQ(dm.Images16->Count(), 34);  // loaded once
}

TEST_F(DataModuleTest, DatabaseIconColoursReachTheList) {
    TPwdBase db;
    AddPlainIcon(db, 16, 16, 1, {10, 20, 30, 200});
    ASSERT_EQ(dm.GetImageIndex(db, 22), 31);
    // Stored bytes 10, 20, 30, 200 are blue, green, red, alpha, so the image reads as QColor(30,
    // 20, 10, 200).
    EXPECT_EQ(dm.Images16->Image(31).pixelColor(5, 5), QColor(30, 20, 10, 200));
}

// An empty icon takes the picture of image 9 but still holds its slot, so the third icon stays at
// 33.
TEST_F(DataModuleTest, AnIconOfNoSizeIsDrawnAsTheFirstItemIconAndTheRestStillMap) {
    TPwdBase db;
    AddPlainIcon(db, 16, 16, 1);
    AddPlainIcon(db, 0, 0, 2);
    AddPlainIcon(db, 16, 16, 3, {1, 2, 3, 255});
    EXPECT_EQ(dm.GetImageIndex(db, 23), 32);
    EXPECT_EQ(dm.GetImageIndex(db, 24), 33);
    EXPECT_EQ(dm.Images16->Image(32), dm.Images16->Image(9));
    EXPECT_EQ(dm.Images16->Image(33).pixelColor(0, 0), QColor(3, 2, 1, 255));
}

// A merge, or a close and a reopen, changes a database's icons after they were first drawn: the
// next look-up loads them again, one look-up only, and leaves other databases' icons in place.
TEST_F(DataModuleTest, ChangedDatabaseIconsAreLoadedAgainOnce) {
    // Each case starts a database with two greys, 10 and 20, and looks up icon 23 to load them. It
    // then changes the icons and checks every own id against the expected greys. The first id past
    // them must map to ItemIconBase.
    const auto grey = [](std::uint8_t level) { return std::vector<std::uint8_t>{level, level, level, 255}; };
    // -1 for an index past the list, which a stale mapping gives.
    const auto levelOf = [this](int image) {
        // Returns the red value of pixel (0, 0), which for a grey is its level.
        return image < dm.Images16->Count() ? dm.Images16->Image(image).pixelColor(0, 0).red() : -1;
    };
    TPwdBase other;
    // A second database loaded first must keep its image index and colour through every case.
    AddPlainIcon(other, 2, 2, 9, grey(90));
    const int otherImage = dm.GetImageIndex(other, 22);

    struct Case {
        const char* change;
        std::function<void(TPwdBase&)> apply;
        std::vector<int> shown;  // the grey of own icons 22, 23, ... afterwards
    };
    const std::vector<Case> cases = {
        {"added", [&](TPwdBase& db) { AddPlainIcon(db, 2, 2, 3, grey(30)); }, {10, 20, 30}},
        {"replaced, same count",
         [&](TPwdBase& db) {
             // Deleting index 1 and adding one more keeps the count at two. The reload must
             // therefore notice a change the count alone does not show.
             db.Icons().Delete(1);
             AddPlainIcon(db, 2, 2, 3, grey(30));
         },
         {10, 30}},
        {"removed", [](TPwdBase& db) { db.Icons().Delete(0); }, {20}},
        {"read anew", [&](TPwdBase& db) { ReadPlainIcon(db.Icons(), 2, 2, 3, grey(30)); }, {30}},
    };
    for (const Case& c : cases) {
        TPwdBase db;
        AddPlainIcon(db, 2, 2, 1, grey(10));
        AddPlainIcon(db, 2, 2, 2, grey(20));
        ASSERT_EQ(levelOf(dm.GetImageIndex(db, 23)), 20) << c.change;
        c.apply(db);
        // past is the first id beyond the icons the case expects.
        const int past = kBuiltInIconCount + static_cast<int>(c.shown.size());
        for (int id = kBuiltInIconCount; id < past; ++id)
            EXPECT_EQ(levelOf(dm.GetImageIndex(db, id)), c.shown[static_cast<std::size_t>(id - kBuiltInIconCount)])
                << c.change << ", icon " << id;
        EXPECT_EQ(dm.GetImageIndex(db, past), dm.ItemIconBase) << c.change;

        const int count = dm.Images16->Count();
        // A second pass over the same ids, with nothing changed, must not add images.
        for (int id = kBuiltInIconCount; id <= past; ++id) dm.GetImageIndex(db, id);
        EXPECT_EQ(dm.Images16->Count(), count) << c.change << ": loaded again with nothing changed";
    }
    EXPECT_EQ(dm.GetImageIndex(other, 22), otherImage);
    EXPECT_EQ(levelOf(otherImage), 90);
}

// The harness gives two real databases, each with one own icon loaded at 31 and 32.
TEST(DataModuleResetTest, ResetDropsTheDatabaseIconsAndEveryDatabaseLoadsThemAgain) {
    test::TControllerHarness<> h;
    TDM dm;
    dm.FillImages16();
    TPwdBase& a = h.Make("vqbase1.dat", "A");
    TPwdBase& b = h.Make("vqbase2.dat", "B");
    AddPlainIcon(a, 2, 2, 1);
    AddPlainIcon(b, 2, 2, 2);
    dm.GetImageIndex(a, 22);
    dm.GetImageIndex(b, 22);
    ASSERT_EQ(dm.Images16->Count(), 33);

    // Reset removes the database images back to the 31 built-ins and sets every database's base to
    // 0. The next look-up loads again, so b now starts at 31.
    dm.ResetDatabaseIcons();
    EXPECT_EQ(dm.Images16->Count(), 31);
    EXPECT_EQ(a.IconImageBase, 0);
    EXPECT_EQ(b.IconImageBase, 0);
    EXPECT_EQ(dm.GetImageIndex(b, 22), 31);
}

TEST_F(DataModuleTest, MissingAndNonRgbaIconsAreRefused) {
    // A missing resource, an RGB32 PNG and a greyscale PNG each raise an exception. The exact
    // messages are checked.
    EXPECT_EQ(MessageOf([] { TDM::LoadPngIcon("NoSuchIcon", 16, -1); }), "Unable to load image \"NoSuchIcon\".");

    QImage rgb(96, 96, QImage::Format_RGB32);
    rgb.fill(Qt::red);
    TempPng noAlpha(rgb);
    EXPECT_EQ(MessageOf([&] { TDM::LoadPngIconFrom(noAlpha.path, "x", 16, -1); }), "Invalid png icon format.");
    TempPng grey(rgb.convertToFormat(QImage::Format_Grayscale8));
    EXPECT_EQ(MessageOf([&] { TDM::LoadPngIconFrom(grey.path, "x", 16, -1); }), "Invalid png icon format.");
}

// The 96-pixel image has a 6-pixel red frame around a blue centre. At 16 pixels the corner pixel
// comes out blue, because the frame is dropped. At 20 pixels it stays red.
TEST_F(DataModuleTest, A96PixelIconLosesItsBorderAt16PixelsButNotAt20) {
    QImage framed(96, 96, QImage::Format_ARGB32);
    framed.fill(QColor(255, 0, 0, 255));
    for (int y = 6; y < 90; ++y)
        for (int x = 6; x < 90; ++x) framed.setPixelColor(x, y, QColor(0, 0, 255, 255));
    TempPng png(framed);

    const QImage small = TDM::LoadPngIconFrom(png.path, "pass16", 16, 0);
    ASSERT_EQ(small.size(), QSize(16, 16));
    EXPECT_EQ(small.pixelColor(0, 0), QColor(0, 0, 255, 255));
    const QImage larger = TDM::LoadPngIconFrom(png.path, "pass16", 20, 0);
    ASSERT_EQ(larger.size(), QSize(20, 20));
    EXPECT_EQ(larger.pixelColor(0, 0), QColor(255, 0, 0, 255));
}

// A white icon loaded with index -1 is recoloured from the reference colour. A light reference
// gives (95, 111, 127) and a dark one gives (183, 199, 215).
TEST_F(DataModuleTest, ThemedIconsTakeTheForegroundShadeOfTheBackground) {
    QImage white(96, 96, QImage::Format_ARGB32);
    white.fill(QColor(255, 255, 255, 255));
    TempPng png(white);
    {
        ReferenceScope light(QColor(255, 255, 255));
        EXPECT_EQ(TDM::LoadPngIconFrom(png.path, "x", 16, -1).pixelColor(8, 8), QColor(95, 111, 127, 255));
    }
    {
        ReferenceScope dark(QColor(32, 32, 32));
        EXPECT_EQ(TDM::LoadPngIconFrom(png.path, "x", 16, -1).pixelColor(8, 8), QColor(183, 199, 215, 255));
    }
    // A real resource at list size: one colour, the shape in its alpha.
    ReferenceScope light(QColor(255, 255, 255));
    const QImage folder = TDM::LoadPngIcon("FolderClosed", 16, -1);
    int drawn = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const QColor c = folder.pixelColor(x, y);
            // Masking off alpha leaves one colour for every pixel of the resource. The shape lives
            // only in alpha, and more than 20 pixels must show.
            EXPECT_EQ(c.rgb() & 0xFFFFFF, 0x5F6F7Fu);
            drawn += c.alpha() > 0;
        }
    EXPECT_GT(drawn, 20);
    // Size 0 keeps the resource's own size, 256 by 256.
    EXPECT_EQ(TDM::LoadPngIcon("MainIcon", 0, 0).size(), QSize(256, 256));
}

TEST_F(DataModuleTest, DisabledImagesAreGreyedCopiesOfTheSameSize) {
    const QPalette saved = QApplication::palette();
    QPalette palette = saved;
    palette.setColor(QPalette::Window, QColor(255, 255, 255));
    // The window colour is set to white for the call and put back before any assertion, so a
    // failing ASSERT cannot leave it changed.
    QApplication::setPalette(palette);

    TImageList source(24, 24);
    QImage black(24, 24, QImage::Format_RGBA8888);
    black.fill(QColor(0, 0, 0, 255));
    source.Add(black);
    TDM::AddIcon("Save", source);
    TImageList dest(16, 16);
    dest.Add(black);
    // Before the call, dest held one 16x16 image. Afterwards it holds source's two images at 24
    // pixels, and black greyed against white reads (126, 126, 126).
    TDM::MakeDisabledImages(source, dest);
    QApplication::setPalette(saved);

    ASSERT_EQ(dest.Count(), 2);
    EXPECT_EQ(dest.Width(), 24);
    EXPECT_EQ(dest.Image(0).pixelColor(3, 3), QColor(126, 126, 126, 255));
    EXPECT_EQ(dest.Image(1).size(), QSize(24, 24));
}

QKeyEvent Key(int key, Qt::KeyboardModifiers modifiers) { return QKeyEvent(QEvent::KeyPress, key, modifiers); }

TEST(EditButtonKeysTest, CtrlSpaceAndAltDownClickTheButtonUnlessTheControlHasItsOwnHandler) {
    // Ctrl+Space, with or without Shift, and Alt+Down click the button. Plain Space or Down,
    // Ctrl+Down and Ctrl+A do not.
    const std::vector<std::tuple<int, Qt::KeyboardModifiers, bool>> cases = {
        {Qt::Key_Space, Qt::ControlModifier, true},
        {Qt::Key_Space, Qt::ControlModifier | Qt::ShiftModifier, true},
        {Qt::Key_Down, Qt::AltModifier, true},
        {Qt::Key_Space, Qt::NoModifier, false},
        {Qt::Key_Down, Qt::NoModifier, false},
        {Qt::Key_Down, Qt::ControlModifier, false},
        {Qt::Key_A, Qt::ControlModifier, false},
    };
    for (const auto& [key, modifiers, clicks] : cases) {
        TEditButton edit;
        // The hook is called with null for its first two arguments, as the scale handler calls it.
        TDM::HookEditButton(nullptr, nullptr, &edit);
        int clicked = 0;
        QObject::connect(&edit, &TEditButton::ButtonClicked, [&] { ++clicked; });
        QKeyEvent event = Key(key, modifiers);
        QApplication::sendEvent(&edit, &event);
        EXPECT_EQ(clicked, clicks ? 1 : 0) << key << " " << modifiers;
    }

    TEditButton own;
    int ownKeys = 0;
    // The comma expression counts the key and returns false. The hook keeps this handler, so the
    // key reaches it and no click follows.
    own.OnKeyDown = [&](TEditButton&, QKeyEvent&) { return ++ownKeys, false; };
    TDM::HookEditButton(nullptr, nullptr, &own);
    int clicked = 0;
    QObject::connect(&own, &TEditButton::ButtonClicked, [&] { ++clicked; });
    QKeyEvent event = Key(Qt::Key_Space, Qt::ControlModifier);
    QApplication::sendEvent(&own, &event);
    EXPECT_EQ(ownKeys, 1);
    EXPECT_EQ(clicked, 0);
}

TEST(EditButtonKeysTest, EveryEditButtonOfANewWindowGetsTheKeys) {
    TDM dm;
    // Once registered, HookEditButton runs from ScaleForm for the window.
    RegisterScaleHandler(&TDM::HookEditButton, &dm);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* inner = new QWidget(&window);
    layout->addWidget(inner);
    auto* edit = new TEditButton(inner);
    // The edit sits inside a nested widget, so the handler must reach controls below the window's
    // direct children.
    ScaleForm(&window);
    EXPECT_TRUE(static_cast<bool>(edit->OnKeyDown));
}

TEST(StartupTest, StartupBuildsTheControllerAndTheEndFreesItAndLogsTheLastLine) {
    test::TempHome home;
    std::vector<std::pair<int, std::string>> log;
    // SetLogSink returns the previous sink; the test puts it back after the module's scope ends.
    const TLogSink saved = SetLogSink([&](int level, const std::string& text) { log.emplace_back(level, text); });
    {
        TDM dm;
        dm.Startup();
        ASSERT_NE(dm.App(), nullptr);
        EXPECT_EQ(GlobalApp(), dm.App());
        EXPECT_NE(dm.Settings, nullptr);
        EXPECT_EQ(dm.Images16->Count(), 31);
        EXPECT_GE(FindScaleHandler(&TDM::HookEditButton, &dm), 0);
        ASSERT_TRUE(static_cast<bool>(TPwdMgrDeskApp::ScaleX));
        EXPECT_EQ(TPwdMgrDeskApp::ScaleX(15), ScaleX(15));
        EXPECT_EQ(QApplication::applicationName(), "Quorvane");
        // The log is cleared so that only lines written during the shutdown are checked.
        log.clear();

        // DataModuleDestroy clears the settings, the controller, the global app and the scale
        // handler.
        dm.DataModuleDestroy();
        EXPECT_EQ(dm.Settings, nullptr);
        EXPECT_EQ(dm.App(), nullptr);
        EXPECT_EQ(GlobalApp(), nullptr);
        EXPECT_EQ(FindScaleHandler(&TDM::HookEditButton, &dm), -1);
    }
    SetLogSink(saved);
    ASSERT_FALSE(log.empty());
    // The last line logged at the end of the program has level 2.
    EXPECT_EQ(log.back(), (std::pair<int, std::string>{2, "--- Quorvane has finished ---"}));
}

// A file dialog keeps its folders, history and view in Qt's own settings file: after the start
// that file lies in the data folder, not among the user's settings of other programs.
TEST(StartupTest, TheFileDialogsStateGoesIntoTheDataFolder) {
    test::TempHome home;
    {
        TDM dm;
        dm.Startup();
        // The data folder string ends in a separator, since the file name is appended to it
        // directly.
        const std::string data = dm.App()->GetDataDir();
        {
            // The dialog is destroyed at the end of this inner scope, which is when its state is
            // written.
            QFileDialog dialog(nullptr, QStringLiteral("Backup"));
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            dialog.setDirectory(QString::fromStdString(home.path));
        }
        EXPECT_TRUE(std::filesystem::exists(data + "QtProject.conf"));
        EXPECT_FALSE(std::filesystem::exists(home.path + "/.config"));
        dm.DataModuleDestroy();
    }
    // Puts Qt's settings back in the run's own folder for the tests that follow.
    KeepQtSettingsIn(test::RunQtSettingsFolder());
}

// An open, modified database is marked for the idle close, and its backup fails, so saving it
// shows an error box. A second tick served while that box is open must still clear the clipboard.
TEST(StartupTest, TheTickGoesOnWhileABoxOfTheIdleCloseWaits) {
    RegisterStandardCiphers();
    test::TempHome home;
    test::ScopedFakeClock clock;
    TDM dm;
    dm.Startup();
    TPwdMgrApp& app = *dm.App();
    // The duties are run from the thread below as the tick thread runs them, at the test's pace.
    app.TickThread().Stop();
    test::TScriptedUi ui(app);
    const std::string dir = test::UseDatabaseFolder(app, home.path);
    test::WriteDatabase(dir + "/vqbase1.dat", "Away");
    app.Refresh(rfScan);
    TPwdBase& db = *app.DatabaseList().Items(0);
    ui.Passwords.push_back(test::kDbPassword);
    ASSERT_TRUE(app.OpenDatabase(db));
    db.SetDescription("changed");
    db.SetModified(true);
    // A backup folder below a file cannot be made: the idle close shows an error box first.
    app.Options().AutoBackupFolder = dir + "/vqbase1.dat/backups";
    // 600000 ms of idle time pass, so CheckInactivity marks the database for close.
    clock.clock.Advance(600000);
    app.CheckInactivity();
    ASSERT_TRUE(db.MarkedForClose);
    app.CopyToClipboard(SecureString("s3cret"));

    const auto duties = [&app] {
        app.CheckClipboard();
        app.CheckInactivity();
    };
    std::atomic<bool> boxOpen{false};
    std::atomic<bool> secondTickDone{false};
    std::atomic<bool> giveUp{false};
    std::thread ticks([&] {
        // The first tick queues the close. The thread then waits until the box is open, or until
        // giveUp is set.
        app.Dispatcher().RunInUIThread(duties);  // queues the close
        while (!boxOpen && !giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        app.Dispatcher().RunInUIThread(duties);
        secondTickDone = true;
    });
    // A stuck tick fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    bool clearedWhileOpen = false;
    ui.OnShown = [&](const test::TScriptedUi::TBox&) {
        // While the box is shown, the clock moves on by 60000 ms. Nested serving then runs the
        // second tick, so the test can read the clipboard after it.
        clock.clock.Advance(60000);
        boxOpen = true;
        app.Dispatcher().ServeUntil([&] { return secondTickDone.load() || late(); });
        clearedWhileOpen = ui.Clipboard.View().empty();
    };
    // The box is answered with 1; afterwards the database is expected to be closed.
    ui.Answers = {1};
    // Each wait also ends at the 20-second deadline.
    app.Dispatcher().ServeUntil([&] { return (secondTickDone.load() && !db.IsOpen()) || late(); });
    // giveUp frees the thread if the box never opened.
    giveUp = true;
    // The ticks' thread ends with its second tick, which a late run has not served yet.
    app.Dispatcher().ServeUntil([&] { return secondTickDone.load(); });
    ticks.join();
    EXPECT_TRUE(boxOpen);
    EXPECT_TRUE(clearedWhileOpen) << "the copied secret stayed on the clipboard behind the box";
    ASSERT_EQ(ui.Shown.size(), 1u);
    EXPECT_NE(ui.Shown[0].Text.find("Error during backup operation."), std::string::npos);
    EXPECT_FALSE(db.IsOpen()) << "saved and closed once the box was answered";
}

TEST(StartupTest, TheErrorBoxShowsTheMessageAsItsTextUnderTheTitleError) {
    // A std::exception gives its message as the text. An exception of another type, here an int,
    // gives empty text. Both are titled "Error".
    const TErrorBoxText box = StartupErrorBox(std::make_exception_ptr(Exception("Cannot create folder: /x")));
    EXPECT_EQ(box.Title, "Error");
    EXPECT_EQ(box.Text, "Cannot create folder: /x");
    const TErrorBoxText silent = StartupErrorBox(std::make_exception_ptr(42));
    EXPECT_EQ(silent.Title, "Error");
    EXPECT_EQ(silent.Text, "");
}

}  // namespace
}  // namespace qv
