// The icons' pixel arithmetic on plain buffers: border trim, theme adaptation, the greyed twin,
// and database icons turned into images.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "ui/platform/IconPixels.h"

namespace qv {
namespace {

// Each of the width * height pixels gets one copy of rgba, appended row by row, so a four-byte
// rgba gives Pixels of width * height * 4 bytes; a zero area leaves Pixels empty.
TRgbaImage Filled(int width, int height, std::vector<std::uint8_t> rgba) {
    TRgbaImage image;
    image.Width = width;
    image.Height = height;
    for (int i = 0; i < width * height; ++i) image.Pixels.insert(image.Pixels.end(), rgba.begin(), rgba.end());
    return image;
}

std::vector<std::uint8_t> PixelAt(const TRgbaImage& image, int x, int y) {
    // The offset is four bytes per pixel, row after row: in a 2 x 1 image, pixel (1, 0) starts at
    // byte 4; the cast widens y before the product.
    const auto at = image.Pixels.begin() + (static_cast<std::ptrdiff_t>(y) * image.Width + x) * 4;
    return {at, at + 4};
}

TEST(IconPixelsTest, BorderIsTrimmedOnlyForSmallSizesOfLargeIcons) {
    // The same name gives 6 for "BaseClosed" and 12 for "baseClosed" at width 192, so names are
    // told apart by case.
    const std::vector<std::tuple<std::string, int, int, int>> cases = {
        // name, image width, requested size, border
        {"pass16", 96, 16, 6},      {"pass16", 96, 18, 6},      {"pass16", 96, 20, 0},
        {"pass16", 192, 16, 12},    {"BaseClosed", 192, 16, 6}, {"BaseOpen", 96, 16, 3},
        {"baseClosed", 192, 16, 12}, {"pass16", 72, 16, 0},     {"pass16", 100, 16, 0},
    };
    for (const auto& [name, width, size, border] : cases)
        EXPECT_EQ(IconBorder(name, width, size), border) << name << " " << width << " " << size;
}

TEST(IconPixelsTest, CropKeepsTheInnerPart) {
    TRgbaImage image = Filled(4, 3, {0, 0, 0, 0});
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) image.Pixels[(y * 4 + x) * 4] = static_cast<std::uint8_t>(10 * y + x);
    // A border of 1 comes off every side: 4 x 3 becomes 2 x 1, holding source pixels (1, 1) and
    // (2, 1), hence 11 and 12.
    const TRgbaImage inner = CropImage(image, 1);
    ASSERT_EQ(inner.Width, 2);
    ASSERT_EQ(inner.Height, 1);
    EXPECT_EQ(PixelAt(inner, 0, 0)[0], 11);
    EXPECT_EQ(PixelAt(inner, 1, 0)[0], 12);
}

TEST(IconPixelsTest, ThemeAdaptationDarkensOnLightBackgroundsAndLightensOnDarkOnes) {
    // A second argument of -1 keeps the computed strength; a given value replaces it, its low byte
    // only, so 0x1FF gives 255.
    const TThemeTint light = ThemeTintFor(0xFFFFFF, -1);
    EXPECT_EQ(light.Mask, 255);
    EXPECT_EQ(light.Strength, 95);
    const TThemeTint dark = ThemeTintFor(0x202020, -1);
    EXPECT_EQ(dark.Mask, 0);
    EXPECT_EQ(dark.Strength, 72);
    EXPECT_EQ(ThemeTintFor(0x202020, 0x1FF).Strength, 255);  // the low byte only

    // The alpha of 77 passes through unchanged on both backgrounds; only the colour channels are
    // adapted.
    TRgbaImage onLight = Filled(1, 1, {255, 255, 255, 77});
    AdaptToTheme(onLight, light);
    EXPECT_EQ(PixelAt(onLight, 0, 0), (std::vector<std::uint8_t>{95, 111, 127, 77}));  // dark grey
    TRgbaImage onDark = Filled(1, 1, {255, 255, 255, 77});
    AdaptToTheme(onDark, dark);
    EXPECT_EQ(PixelAt(onDark, 0, 0), (std::vector<std::uint8_t>{183, 199, 215, 77}));  // stays light

    // A channel at or below the strength goes to 0 before the mask; a tint that would overflow
    // is left out.
    EXPECT_EQ(AdaptChannel(60, dark, 32), 32);
    // With a zero tint, 250 stays 250 at a tint of 16 but comes out 255 at 5.
    EXPECT_EQ(AdaptChannel(250, TThemeTint{0, 0}, 16), 250);
    EXPECT_EQ(AdaptChannel(250, TThemeTint{0, 0}, 5), 255);
}

TEST(IconPixelsTest, OneColourKeepsTheShapeInTheForegroundShade) {
    TRgbaImage image = Filled(2, 1, {10, 200, 30, 255});
    // Byte 7 is the alpha of the second pixel; the shape lives in alpha, so both pixels take the
    // foreground shade and keep alphas 255 and 0.
    image.Pixels[7] = 0;
    MakeOneColour(image, ThemeTintFor(0xFFFFFF, -1));
    EXPECT_EQ(PixelAt(image, 0, 0), (std::vector<std::uint8_t>{95, 111, 127, 255}));
    EXPECT_EQ(PixelAt(image, 1, 0), (std::vector<std::uint8_t>{95, 111, 127, 0}));
}

TEST(IconPixelsTest, DisabledPixelsAreLiftedGreysBlendedWithTheBackground) {
    // Each case is source pixel, background, expected result; alpha is never changed, and a red
    // background leaves the red channel higher than the others.
    const std::vector<std::tuple<std::vector<std::uint8_t>, TRgb, std::vector<std::uint8_t>>> cases = {
        {{0, 0, 0, 255}, 0xFFFFFF, {126, 126, 126, 255}},
        {{255, 255, 255, 9}, 0xFFFFFF, {255, 255, 255, 9}},
        // grey 200: 60 * (127 - 200) / 250 truncates to -17, not -18.
        {{200, 200, 200, 128}, 0x000000, {143, 143, 143, 128}},
        {{0, 0, 0, 255}, 0xFF0000, {126, 41, 41, 255}},
    };
    for (const auto& [pixel, background, expected] : cases) {
        TRgbaImage image = Filled(1, 1, pixel);
        MakeDisabledPixels(image, background);
        EXPECT_EQ(PixelAt(image, 0, 0), expected) << int(pixel[0]) << " on " << background;
    }
}

TEST(IconPixelsTest, DatabaseIconBytesBecomeRgbaRows) {
    const std::vector<std::uint8_t> bgra = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 x 1
    TRgbaImage image;
    ASSERT_TRUE(BgraIconToRgba(2, 1, bgra.data(), bgra.size(), image));
    // The first and third bytes of each pixel swap places: 1, 2, 3, 4 becomes 3, 2, 1, 4.
    EXPECT_EQ(image.Pixels, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));

    const std::vector<std::uint8_t> big(1024 * 4, 0);
    // A width of 1024 is still accepted; 1025 is refused below.
    EXPECT_TRUE(BgraIconToRgba(1024, 1, big.data(), big.size(), image));
}

TEST(IconPixelsTest, DamagedDatabaseIconSizesAreRefused) {
    const std::vector<std::uint8_t> bytes(16, 0x55);
    const std::vector<std::tuple<int, int, std::size_t>> cases = {
        {0, 1, 16}, {1, 0, 16}, {-1, 4, 16}, {4, -1, 16}, {1025, 1, 16}, {1, 1025, 16}, {2, 2, 15}, {3, 2, 16},
    };
    for (const auto& [width, height, count] : cases) {
        TRgbaImage image;
        image.Width = 7;
        EXPECT_FALSE(BgraIconToRgba(width, height, bytes.data(), count, image)) << width << "x" << height;
        // A refusal leaves the output image untouched, so the preset width of 7 survives.
        EXPECT_EQ(image.Width, 7);
    }
    TRgbaImage image;
    // Missing pixel data is refused even when the count is right for a 1 x 1 icon.
    EXPECT_FALSE(BgraIconToRgba(1, 1, nullptr, 4, image));
}

}  // namespace
}  // namespace qv
