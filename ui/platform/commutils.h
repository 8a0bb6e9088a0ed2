#pragma once

// Small routines shared by the settings store and the forms that need no widgets: suffixes of
// texts, the rule that keeps a window inside its work area, accelerator marks in names, file
// names from free text and a default for null values. The widget routines are in ui/commutilswidgets.h. Qt-free.

#include <string>
#include <string_view>

#include "ui/platform/Variant.h"

namespace qv {

/// The last n bytes of s; all of s when n is at least its length, '' when n < 1.
std::string StrTail(std::string_view s, int n);
/// s when it already ends with suffix (exact case), else s + suffix.
std::string AddSuffix(std::string_view s, std::string_view suffix);
/// s without suffix when it ends with it (exact case), else s.
std::string RemoveSuffix(std::string_view s, std::string_view suffix);

/// A rectangle by its edges; Right and Bottom lie just outside it (Width = Right - Left).
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    friend bool operator==(const TRect&, const TRect&) = default;
};

/// Moves r into area: first its right edge, then its left edge, then the bottom, then the top,
/// so that the top left corner stays visible when r is larger than area. With canResize, an r
/// wider (higher) than area is cut at the area's left (top) edge instead of being moved out
/// again on the other side.
void FitRectInto(TRect& r, const TRect& area, bool canResize);

/// Doubles every "&", so that a text from a file (a field, section or database name) shows as
/// written where Qt reads "&" as the mark of a keyboard accelerator: check boxes, buttons, group
/// boxes, tab titles, menus.
std::string EscapeMnemonics(std::string_view text);

/// Every byte that a file name may not contain on some system (" * / : < > ? \ |) becomes "_";
/// other bytes, UTF-8 sequences among them, stay.
std::string MakeValidFileName(std::string_view s);

/// defaultValue when v is null, else v.
TVariant VarDefault(const TVariant& v, const TVariant& defaultValue);

}  // namespace qv
