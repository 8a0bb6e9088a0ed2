#pragma once

// The pixel arithmetic behind the program's icons, on plain RGBA buffers (four bytes a pixel:
// red, green, blue, alpha, rows top to bottom) so that it is tested without a window system.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct TRgbaImage {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Pixels;  // Width * Height * 4 bytes
};

/// An RGB colour as 0xRRGGBB.
using TRgb = std::uint32_t;

/// The border cut off a PNG icon before it is fitted into size pixels: icons drawn for 96 or
/// 192 pixels carry a margin that wastes a small list's few pixels. Database images ("Base...")
/// have half the margin. 0 when nothing is trimmed.
int IconBorder(const std::string& name, int width, int size);

/// The part of image inside a border of the given width on every side.
TRgbaImage CropImage(const TRgbaImage& image, int border);

/// How icons are adapted to the background they are drawn on.
struct TThemeTint {
    int Strength = 0;
    std::uint8_t Mask = 0;  // 255 inverts the channels for a light background
};

/// The adaptation for reference (the background colour): themeStrength < 0 derives the strength
/// from how far the background is from mid-grey, > 0 gives it in its low byte.
TThemeTint ThemeTintFor(TRgb reference, int themeStrength);
/// One channel darkened by the strength, inverted by the mask and lifted by tint (0, 16 and 32
/// for red, green and blue, so that grey shapes get a slight blue cast).
std::uint8_t AdaptChannel(std::uint8_t channel, const TThemeTint& tint, int channelTint);
/// Every pixel's colour channels adapted; alpha stays.
void AdaptToTheme(TRgbaImage& image, const TThemeTint& tint);
/// Every pixel takes the colour that white adapts to, keeping its alpha: a one-colour shape in
/// the theme's foreground shade.
void MakeOneColour(TRgbaImage& image, const TThemeTint& tint);

/// The greyed twin of every pixel, blended towards background; alpha stays.
void MakeDisabledPixels(TRgbaImage& image, TRgb background);

/// A database icon (width x height pixels of blue, green, red, alpha, rows top to bottom, in
/// byteCount bytes) as an RGBA image. False, and image untouched, when the size is not positive,
/// above 1024, or needs more bytes than there are: such an icon is damaged and is not drawn.
bool BgraIconToRgba(int width, int height, const std::uint8_t* pixels, std::size_t byteCount, TRgbaImage& image);

}  // namespace qv
