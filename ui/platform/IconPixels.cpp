/*
 * Pixel arithmetic for icons on RGBA byte buffers: trimming the margin of large icons, recolouring
 * them for a background, greying them, and turning database BGRA data into RGBA. ThemeTintFor
 * reduces a background colour to a strength and an inversion mask once. AdaptToTheme and
 * MakeOneColour then apply that tint to each pixel through AdaptChannel. Each per-pixel loop
 * changes bytes 0 to 2 of every four and leaves alpha as it is.
 */
#include "ui/platform/IconPixels.h"

#include <algorithm>
#include <cstdlib>

#include "database/PwdIcons.h"

namespace qv {

namespace {

constexpr int kChannelTints[3] = {0, 16, 32};

int Red(TRgb c) { return static_cast<int>((c >> 16) & 0xFF); }
int Green(TRgb c) { return static_cast<int>((c >> 8) & 0xFF); }
int Blue(TRgb c) { return static_cast<int>(c & 0xFF); }

}  // namespace

int IconBorder(const std::string& name, int width, int size) {
    // Only icons of 96 or 192 pixels fitted into 18 pixels or less are trimmed. At 96 a "Base..."
    // icon loses 3 pixels a side and any other 6; at 192 they lose 6 or 12.
    if (size > 18 || (width != 96 && width != 192)) return 0;
    return name.compare(0, 4, "Base") == 0 ? width / 32 : width / 16;
}

TRgbaImage CropImage(const TRgbaImage& image, int border) {
    TRgbaImage out;
    out.Width = std::max(image.Width - 2 * border, 0);
    out.Height = std::max(image.Height - 2 * border, 0);
    // Worked: a 96x96 image with border 6 gives 84x84, copied one row per line from image.Pixels
    // read as Width*Height*4 bytes.
    out.Pixels.resize(static_cast<std::size_t>(out.Width) * out.Height * 4);
    const std::size_t rowBytes = static_cast<std::size_t>(out.Width) * 4;
    for (int y = 0; y < out.Height; ++y) {
        const std::size_t from = (static_cast<std::size_t>(y + border) * image.Width + border) * 4;
        std::copy_n(image.Pixels.begin() + static_cast<std::ptrdiff_t>(from), rowBytes,
                    out.Pixels.begin() + static_cast<std::ptrdiff_t>(y * rowBytes));
    }
    return out;
}

TThemeTint ThemeTintFor(TRgb reference, int themeStrength) {
    const int average = (Red(reference) + Green(reference) + Blue(reference)) / 3;
    TThemeTint tint;
    tint.Mask = average > 127 ? 255 : 0;
    // Worked: white has average 255, so strength is 127*96/128 = 95 and the mask is 255. Black
    // gives 128*96/128 = 96 and mask 0. A themeStrength of 0 or more keeps only its low byte.
    tint.Strength = themeStrength < 0 ? std::abs(average - 128) * 96 / 128 : (themeStrength & 0xFF);
    return tint;
}

std::uint8_t AdaptChannel(std::uint8_t channel, const TThemeTint& tint, int channelTint) {
    // Worked with white's tint: 255 becomes 160, XOR 255 gives 95, and blue's 32 lifts it to 127.
    // The lift is skipped when it would pass 255.
    int c = tint.Strength < channel ? channel - tint.Strength : 0;
    c ^= tint.Mask;
    if (255 - c >= channelTint) c += channelTint;
    return static_cast<std::uint8_t>(c);
}

void AdaptToTheme(TRgbaImage& image, const TThemeTint& tint) {
    for (std::size_t p = 0; p + 3 < image.Pixels.size(); p += 4)
        for (int c = 0; c < 3; ++c) image.Pixels[p + c] = AdaptChannel(image.Pixels[p + c], tint, kChannelTints[c]);
}

void MakeOneColour(TRgbaImage& image, const TThemeTint& tint) {
    std::uint8_t shade[3];
    // Computed once, since every pixel gets the same shade; with white's tint this is 95, 111 and
    // 127.
    for (int c = 0; c < 3; ++c) shade[c] = AdaptChannel(255, tint, kChannelTints[c]);
    for (std::size_t p = 0; p + 3 < image.Pixels.size(); p += 4)
        for (int c = 0; c < 3; ++c) image.Pixels[p + c] = shade[c];
}

void MakeDisabledPixels(TRgbaImage& image, TRgb background) {
    const int bg[3] = {Red(background), Green(background), Blue(background)};
    for (std::size_t p = 0; p + 3 < image.Pixels.size(); p += 4) {
        std::uint8_t* px = &image.Pixels[p];
        // Luminance weights 30/59/11. Worked: a black pixel has grey 0 and v = 32 + 7620/250 = 62,
        // which on white blends to (124 + 255)/3 = 126.
        const int grey = (px[0] * 30 + px[1] * 59 + px[2] * 11) / 100;
        // Lifted towards white, and the darker the pixel the more, so shapes stay readable but
        // plainly inactive; C++ division truncates toward zero as the formula wants.
        const int v = std::min(grey + 32 + (60 * (127 - grey)) / 250, 255);
        for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((2 * v + bg[c]) / 3);
    }
}

bool BgraIconToRgba(int width, int height, const std::uint8_t* pixels, std::size_t byteCount, TRgbaImage& image) {
    if (width <= 0 || height <= 0 || width > kMaxIconSide || height > kMaxIconSide || pixels == nullptr) return false;
    const std::size_t needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    // The side limits keep needed at most 1024*1024*4, and every check comes before image is
    // touched.
    if (needed > byteCount) return false;
    image.Width = width;
    image.Height = height;
    image.Pixels.assign(pixels, pixels + needed);
    // Swapping bytes 0 and 2 turns blue, green, red, alpha into red, green, blue, alpha.
    for (std::size_t p = 0; p < needed; p += 4) std::swap(image.Pixels[p], image.Pixels[p + 2]);
    return true;
}

}  // namespace qv
