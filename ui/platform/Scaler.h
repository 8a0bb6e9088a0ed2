#pragma once

// Adapts every window to the size of the desktop's default font. The factor is measured once,
// in per mille of the size the program's layouts were drawn for ("0" 13 pixels high); every
// top-level window is passed through ScaleForm once, before it is first shown, and code that
// computes pixel sizes itself passes them through ScaleX.

#include <QImage>
#include <QObject>
#include <QRect>

class QWidget;

namespace qv {

class TImageList;

/// a * b / c rounded to nearest, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);
/// v scaled by factor (per mille), keeping v's parity so that centred layouts stay centred. A
/// positive value never scales to 0 and a negative one is scaled as its magnitude.
int ScaleXBy(int v, int factor);

/// Measures the default font on the primary screen and sets the factor; raises a font smaller
/// than 10 pixels at 96 dpi to that size first (DefaultFontHeight).
void InitScaling();
int ScaleFactor();
/// Pins the factor; for tests, and for InitScaling.
void SetScaleFactor(int factor);
/// The pixel height every window's font gets; 0 for the platform's default font.
int DefaultFontHeight();
bool IsUIScaled();
/// Images are rescaled only where the factor is far enough from 100 % to be worth the blur.
bool NeedsScaledImages();
int ScaleX(int v);

/// Sees every component of every new window: handler(data, owner, component).
using TScaleHandler = void (*)(void* data, QObject* owner, QObject* component);
/// Adds the pair unless it is registered already.
void RegisterScaleHandler(TScaleHandler handler, void* data);
/// Its index, or -1.
int FindScaleHandler(TScaleHandler handler, void* data);
/// Takes the pair out again, for an owner that goes away before the program ends.
void UnregisterScaleHandler(TScaleHandler handler, void* data);
void RunScaleHandlers(QObject* owner, QObject* component);

/// Scales the image lists among owner's children (when images are scaled) and runs the scale
/// handlers for each child.
void ScaleOwnedComponents(QObject* owner);
void ResizeImageList(TImageList& list, int width, int height);
/// image fitted into a size x size square: aspect kept, centred, on transparent pixels.
QImage FitImageToSquare(const QImage& image, int size);
/// image drawn stretched into rect of a new, fully transparent width x height image.
QImage StretchImageTo(const QImage& image, int width, int height, const QRect& rect);

/// Everything done to a new top-level window before it is first shown.
void ScaleForm(QWidget* form);
/// The window whose icon windows without their own take (the main window).
void SetMainForm(QWidget* form);
/// Installs the application-wide filter that runs ScaleForm once on every top-level window at its
/// first polish, which comes before it is shown. Needs the application object.
void InstallScaleHook();

}  // namespace qv
