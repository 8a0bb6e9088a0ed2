/*
 * Small helpers that work on texts and plain values without widgets: tails and suffixes of
 * strings, fitting a rectangle into an area, doubling accelerator marks, replacing bytes that file
 * names may not hold, and picking a default for a null variant.
 */
#include "ui/platform/commutils.h"

namespace qv {

std::string StrTail(std::string_view s, int n) {
    if (n < 1) return {};
    if (static_cast<std::size_t>(n) >= s.size()) return std::string(s);
    return std::string(s.substr(s.size() - static_cast<std::size_t>(n)));
}

std::string AddSuffix(std::string_view s, std::string_view suffix) {
    std::string result(s);
    if (!s.ends_with(suffix)) result += suffix;
    return result;
}

std::string RemoveSuffix(std::string_view s, std::string_view suffix) {
    // With an empty suffix the text comes back unchanged.
    if (!suffix.empty() && s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return std::string(s);
}

// Example: area 0..100 and r from -20 to 130 (width 150). The right edge is pulled in first,
// giving -50..100. With canResize, the left edge is then cut to 0, leaving 0..100. Without it, r
// is shifted to 0..150, so its right part hangs out but its left edge shows.
void FitRectInto(TRect& r, const TRect& area, bool canResize) {
    auto shift = [&r](int dx, int dy) {
        r.Left += dx;
        r.Right += dx;
        r.Top += dy;
        r.Bottom += dy;
    };
    if (r.Right > area.Right) shift(area.Right - r.Right, 0);
    if (r.Left < area.Left) {
        if (canResize && area.Width() < r.Width()) {
            r.Left = area.Left;
        } else {
            shift(area.Left - r.Left, 0);
        }
    }
    if (r.Bottom > area.Bottom) shift(0, area.Bottom - r.Bottom);
    if (r.Top < area.Top) {
        if (canResize && area.Height() < r.Height()) {
            r.Top = area.Top;
        } else {
            shift(0, area.Top - r.Top);
        }
    }
}

std::string EscapeMnemonics(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

std::string MakeValidFileName(std::string_view s) {
    std::string name(s);
    for (char& c : name) {
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return name;
}

TVariant VarDefault(const TVariant& v, const TVariant& defaultValue) {
    return v.IsNull() ? defaultValue : v;
}

}  // namespace qv
