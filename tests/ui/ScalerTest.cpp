// The scale factor's arithmetic, the scale handlers and the pass every new window goes through.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <tuple>
#include <vector>

#include "ui/widgets/ImageList.h"
#include "ui/platform/Scaler.h"

namespace qv {
namespace {

/// Pins the factor for one test and puts 1000 back.
class FactorScope final {
public:
    // Sets the factor on construction; the destructor puts back 1000 even when an assertion leaves
    // the test early, so later tests start unscaled.
    explicit FactorScope(int factor) { SetScaleFactor(factor); }
    ~FactorScope() { SetScaleFactor(1000); }
};

// Worked cases: 27*1000/2000 is 13.5 and rounds to 14, and -13.5 to -14. A zero divisor gives -1.
// 200000*200000 does not fit an int, yet the result must still be 100000.
TEST(ScalerTest, MulDivRoundsHalvesAwayFromZero) {
    const std::vector<std::tuple<int, int, int, int>> cases = {
        {15, 1200, 1000, 18}, {27, 1000, 2000, 14}, {-27, 1000, 2000, -14}, {25, 1, 10, 3},
        {24, 1, 10, 2},       {1, 1, 3, 0},         {5, 7, 0, -1},          {200000, 200000, 400000, 100000},
    };
    for (const auto& [a, b, c, expected] : cases) EXPECT_EQ(MulDiv(a, b, c), expected) << a << "*" << b << "/" << c;
}

// Besides rounding, the parity of the value is kept. For example, 15 at 1200 is 18 by MulDiv, but
// 19 is expected because it stays odd. 3 at 500 rounds to 2 and is expected as 1.
TEST(ScalerTest, ScaleXKeepsParityAndTheListedValues) {
    const std::vector<std::tuple<int, int, int>> cases = {
        // factor, value, scaled
        {1000, 15, 15}, {1000, 1, 1},  {1200, 200, 240}, {1200, 15, 19}, {1200, 0, 0},
        {900, 15, 13},  {900, 16, 14}, {900, 0, 0},      {1200, -15, -19},
        // Small values at small factors used to round to nothing or below zero (1 gave -1).
        {900, 1, 1},    {500, 1, 1},   {500, 2, 2},      {500, 3, 1},    {100, 7, 1},
    };
    for (const auto& [factor, value, scaled] : cases) EXPECT_EQ(ScaleXBy(value, factor), scaled) << factor << " " << value;

    // For every factor, each value from 0 to 400 must keep its parity, and any nonzero value must
    // stay at least 1.
    for (const int factor : {100, 700, 900, 999, 1001, 1200, 1500, 2500})
        for (int v = 0; v <= 400; ++v) {
            const int r = ScaleXBy(v, factor);
            ASSERT_EQ(r & 1, v & 1) << factor << " " << v;
            ASSERT_GE(r, v == 0 ? 0 : 1) << factor << " " << v;
        }
}

// Any factor other than 1000 counts as scaled UI. Images need scaling only from 1354 upward, or
// below 1000 (999 here).
TEST(ScalerTest, FactorDecidesWhatIsScaled) {
    const std::vector<std::tuple<int, bool, bool>> cases = {
        {1000, false, false}, {1300, true, false}, {1353, true, false}, {1354, true, true}, {999, true, true}};
    for (const auto& [factor, scaled, images] : cases) {
        FactorScope pin(factor);
        EXPECT_EQ(IsUIScaled(), scaled) << factor;
        EXPECT_EQ(NeedsScaledImages(), images) << factor;
        // ScaleX must use the pinned global factor exactly as ScaleXBy does with an explicit one.
        EXPECT_EQ(ScaleX(200), ScaleXBy(200, factor));
    }
}

/// The application font for one test; the factor and font height measured again afterwards.
class FontScope final {
public:
    // Keeps the whole application font so the destructor can restore it; only the pixel size
    // changes.
    explicit FontScope(int pixelSize) : m_saved(QApplication::font()) {
        QFont font = m_saved;
        font.setPixelSize(pixelSize);
        QApplication::setFont(font);
    }
    // The factor is measured again from the restored font and then pinned to 1000, so tests after
    // this one see no machine-dependent factor.
    ~FontScope() {
        QApplication::setFont(m_saved);
        InitScaling();
        SetScaleFactor(1000);
    }

private:
    QFont m_saved;
};

TEST(ScalerTest, FactorIsTheDefaultFontsHeightAgainst13Pixels) {
    const int ppi = static_cast<int>(QGuiApplication::primaryScreen()->logicalDotsPerInchY());
    for (int pixels = 12; pixels <= 40; ++pixels) {
        FontScope font(pixels);
        const int height = QFontMetrics(QApplication::font()).height();
        // Heights below 10 pixels at 96 dpi are raised before measuring and are tested separately
        // below. At 96 ppi, a height of 9 is skipped.
        if (height * 96 / ppi < 10) continue;
        InitScaling();
        // A height of 16 gives 16000/13 = 1230.77, rounded to 1231. A zero DefaultFontHeight means
        // no raised height was used.
        EXPECT_EQ(ScaleFactor(), MulDiv(height, 1000, 13)) << pixels;
        EXPECT_EQ(DefaultFontHeight(), 0);
        if (height == 13) {
            EXPECT_EQ(ScaleFactor(), 1000);
        }
    }
    // A font below 10 pixels at 96 dpi is raised to that size before it is measured.
    FontScope tiny(4);
    InitScaling();
    // The raised height is 10 pixels scaled to the screen: 10 at 96 ppi, 12 at 120 ppi.
    EXPECT_EQ(DefaultFontHeight(), ppi * 10 / 96);
    QFont raised = QApplication::font();
    raised.setPixelSize(DefaultFontHeight());
    EXPECT_EQ(ScaleFactor(), MulDiv(QFontMetrics(raised).height(), 1000, 13));
}

// Collects every (owner, component) pair that the handler receives; the data pointer given at
// registration is this Seen.
struct Seen {
    std::vector<std::pair<QObject*, QObject*>> calls;
    static void Handler(void* data, QObject* owner, QObject* component) {
        static_cast<Seen*>(data)->calls.emplace_back(owner, component);
    }
};

// The handler is registered twice, but the call list must still hold each control once, so a
// duplicate registration must not add a second entry.
TEST(ScalerTest, HandlersAreRegisteredOnceAndSeeEveryControlOfANewWindowOnce) {
    Seen seen;
    RegisterScaleHandler(&Seen::Handler, &seen);
    RegisterScaleHandler(&Seen::Handler, &seen);
    EXPECT_GE(FindScaleHandler(&Seen::Handler, &seen), 0);
    InstallScaleHook();

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* outer = new QWidget(&window);
    layout->addWidget(outer);
    auto* inner = new QLabel("x", outer);
    window.show();  // the first polish runs ScaleForm
    // Hiding and showing again must not run the handlers a second time.
    window.hide();
    window.show();

    std::vector<QObject*> components;
    for (const auto& [owner, component] : seen.calls) {
        EXPECT_EQ(owner, &window);
        components.push_back(component);
    }
    // The window itself and its layout are not passed as components; only outer and then inner
    // are.
    EXPECT_EQ(components, (std::vector<QObject*>{outer, inner}));

    UnregisterScaleHandler(&Seen::Handler, &seen);
    EXPECT_EQ(FindScaleHandler(&Seen::Handler, &seen), -1);
}

TEST(ScalerTest, WindowsWithoutAnIconTakeTheMainWindowsIcon) {
    QWidget main;
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    main.setWindowIcon(QIcon(pixmap));
    SetMainForm(&main);
    QWidget plain;
    QWidget own;
    QPixmap ownPixmap(16, 16);
    ownPixmap.fill(Qt::blue);
    own.setWindowIcon(QIcon(ownPixmap));
    ScaleForm(&plain);
    ScaleForm(&own);
    // Cleared before main goes out of scope, so no dangling main form remains.
    SetMainForm(nullptr);
    // Equal cache keys show that plain received main's icon itself, while own kept its own icon.
    EXPECT_EQ(plain.windowIcon().cacheKey(), main.windowIcon().cacheKey());
    EXPECT_NE(own.windowIcon().cacheKey(), main.windowIcon().cacheKey());
}

TEST(ScalerTest, ImageListsAreResizedOnlyWhereImagesAreScaled) {
    // At 1300 images are not scaled, so 16 stays 16; at 1500, 16 becomes 24; at 800, 16 becomes
    // 12.
    for (const auto& [factor, side] : std::vector<std::pair<int, int>>{{1300, 16}, {1500, 24}, {800, 12}}) {
        FactorScope pin(factor);
        QObject owner;
        // Owned by owner, so the list is freed with it at the end of each pass.
        auto* list = new TImageList(16, 16, &owner);
        list->Add(QImage(16, 16, QImage::Format_RGBA8888));
        ScaleOwnedComponents(&owner);
        EXPECT_EQ(list->Width(), side) << factor;
        EXPECT_EQ(list->Image(0).width(), side) << factor;
    }
}

TEST(ScalerTest, FitImageToSquareCentresOnTransparentPixels) {
    QImage wide(96, 48, QImage::Format_RGBA8888);
    wide.fill(QColor(255, 0, 0, 255));
    // The 96x48 image shrinks to 16x8 and is centred in rows 4 to 11, leaving rows 0-3 and 12-15
    // transparent.
    const QImage fitted = FitImageToSquare(wide, 16);
    ASSERT_EQ(fitted.size(), QSize(16, 16));
    EXPECT_EQ(fitted.pixelColor(8, 1).alpha(), 0);
    EXPECT_EQ(fitted.pixelColor(8, 14).alpha(), 0);
    EXPECT_EQ(fitted.pixelColor(0, 4), QColor(255, 0, 0, 255));
    EXPECT_EQ(fitted.pixelColor(15, 11), QColor(255, 0, 0, 255));
}

}  // namespace
}  // namespace qv
