#pragma once

// The widget routines shared by the forms: keeping a window inside its work area, enabling
// groups of controls with matching colours, combo boxes that carry an integer per item, the
// wait-cursor counter and the height of a control's wrapped text. The Qt-free ones are in
// ui/commutils.h.

#include <QColor>
#include <QString>

#include <string>
#include <string_view>
#include <vector>

#include "ui/platform/commutils.h"

class QComboBox;
class QLabel;
class QWidget;

namespace qv {

/// The program's texts are UTF-8 std::strings; Qt's are QStrings.
inline QString ToQ(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string FromQ(const QString& text) { return text.toStdString(); }

/// Keeps the widget's bounds inside its area (FitRectInto): its parent's client rectangle for a
/// child widget, else the available geometry of its screen. A window the user can resize may be
/// cut to the area instead of being pushed out on the other side.
void FitFormToWorkArea(QWidget& form);

/// Keeps a window about to be shown within the work area of its screen: when the program has
/// sized it, no larger than the area (though never smaller than its minimum size), and when the
/// program has placed it, inside the
/// area, so that its title bar and its buttons can be reached. Room is left for the frame the
/// window manager draws: the window's own once it has been shown, else that of its parent window
/// or of the active window. A window the program has not placed is left to Qt, which puts it over
/// its parent and on the screen when it shows it.
void FitWindowToWorkArea(QWidget& window);

/// Enables or disables each control. A label only changes its state; any other control also gets
/// enabledColor or disabledColor as its Base colour (the background of its text), except buttons,
/// check boxes and radio buttons, which have no such background.
void EnableControls(bool enable, const std::vector<QWidget*>& controls, const QColor& enabledColor,
                    const QColor& disabledColor);
/// With the colours the callers use: the palette's Base for an enabled control, its Button (the
/// face of a button) for a disabled one.
void EnableControls(bool enable, const std::vector<QWidget*>& controls);

/// The integer item data of the selected item; 0 when nothing is selected.
int GetComboObject(const QComboBox& combo);
/// Selects the first item whose integer item data is value; none when no item has it.
void SelectComboObject(QComboBox& combo, int value);

/// The wait-cursor nesting count (0 at start).
int WaitCursorCount();
/// Lowers the count; when it falls below 1 it is 0 and the default cursor is back (every
/// override cursor of the application is removed).
void EndWaitCursor();
/// The default cursor back whatever the nesting.
void ResetWaitCursor();

/// Sets the control's height to that of text (the control's own caption when text is empty)
/// wrapped at word breaks in its width, plus extra; check boxes and radio buttons leave room for
/// their box and are at least one box high. Returns how much the control grew.
int AdjustControlHeight(QWidget& control, int extra, const QString& text = {});

/// A tool tip that shows text as written. Qt reads a tool tip that looks like markup ("<b>...")
/// as rich text, and names and values come from files that others share; any other text is
/// returned as it is.
QString PlainToolTip(const QString& text);

/// A new label of parent showing text (UTF-8), with the object name that the editor binding and
/// the tests find it by.
QLabel* NamedLabel(QWidget* parent, const char* name, const char* text);

}  // namespace qv
