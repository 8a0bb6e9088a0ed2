/*
 * Parses and builds HTTP/1.x messages for a server. THeaderBlockReader::AddLine checks each
 * received header line and passes it to a THeaderList, which trims each line, writes it as "Name:
 * value" and joins folded continuation lines into the field before them. SplitRequestLine,
 * DecideHttpVersion and RequestFraming then settle the request line and how its body is framed.
 * DecodeUri and DecodeFormFields fill Cookies, Params and FormFields from the query, the Cookie
 * lines and the body. A handler fills the response, then ChooseConnectionHeader and
 * PrepareResponse settle its headers, status and byte span, and ResponseHead renders it, so
 * PrepareResponse has to run before ResponseHead for Date, Content-Length and Set-Cookie to
 * appear.
 */
#include "net/HttpMessage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <utility>

#include "base/DateTime.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "net/HttpText.h"

namespace qv {

namespace {

using http::HexValue;

// Every byte up to and including the space counts, so tabs, CR, LF and all other control bytes are
// treated as blanks; bytes of 0x80 and above are not.
bool IsBlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// Cuts blanks and control bytes from both ends without copying, so the view lives only as long as
// the text behind s.
std::string_view Trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && IsBlankOrControl(s[b])) ++b;
    while (e > b && IsBlankOrControl(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The prefix is compared without regard to ASCII case, and a text shorter than the prefix never
// matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameTextAscii(text.substr(0, prefix.size()), prefix);
}

// An empty view is not a number, so callers can use this to reject a missing field.
bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal digits only, without a sign; false on overflow or anything else.
bool ParseCount(std::string_view s, std::int64_t& value) {
    // Eighteen digits at most keep the value below 10^18, far under the int64 limit, so the loop
    // below cannot overflow; a nineteen-digit length is refused rather than parsed.
    if (!IsDigits(s) || s.size() > 18) return false;
    value = 0;
    for (char c : s) value = value * 10 + (c - '0');
    return true;
}

// Splits at sep wherever it is not inside a double-quoted run (a backslash escapes inside one).
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Skips the byte after the backslash, so an escaped quote or separator inside quotes
        // neither ends the run nor splits it. A backslash outside quotes is a plain byte.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == sep && !quoted) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The text after the last separator is always added, so "" gives one empty part and "a;" gives
    // "a" and "".
    parts.push_back(s.substr(start));
    return parts;
}

// Only a value that starts with a quote is unescaped; reading stops at the first unescaped closing
// quote and drops anything after it, and a lone backslash at the end is kept as is.
std::string Unquote(std::string_view v) {
    if (v.size() < 2 || v.front() != '"') return std::string(v);
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\\' && i + 1 < v.size()) {
            out += v[++i];
        } else if (c == '"') {
            break;
        } else {
            out += c;
        }
    }
    return out;
}

// Looks at each ';' part in turn and takes the first whose name matches param without regard to
// case. A part with no '=' (such as the leading media type) is skipped. For form-data; name="a;b"
// and param name, found is a;b, because the quoted ';' does not split.
bool FindHeaderParam(std::string_view value, std::string_view param, std::string& found) {
    for (std::string_view part : SplitOutsideQuotes(value, ';')) {
        part = Trim(part);
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) continue;
        if (!SameTextAscii(Trim(part.substr(0, eq)), param)) continue;
        found = Unquote(Trim(part.substr(eq + 1)));
        return true;
    }
    return false;
}

// Indexed by day of week from Sunday and by month minus one; both formatting and parsing use these
// spellings.
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns 1 to 12 for a three-letter month name in any case, and 0 for anything else.
int MonthOf(std::string_view token) {
    if (token.size() != 3) return 0;
    for (std::size_t i = 0; i < kMonthNames.size(); ++i)
        if (SameTextAscii(token, kMonthNames[i])) return static_cast<int>(i) + 1;
    return 0;
}

// Accepts exactly three colon-separated fields of one or two digits each, so "8:05:07" passes
// while "08:49" and "08:49:37.5" fail; h, m and s are written even when the range check at the end
// fails.
bool ParseTimeToken(std::string_view token, int& h, int& m, int& s) {
    std::array<int, 3> parts{};
    std::size_t n = 0;
    std::size_t start = 0;
    // Runs one step past the end so that the final field, which has no colon after it, is also
    // taken.
    for (std::size_t i = 0; i <= token.size(); ++i) {
        if (i == token.size() || token[i] == ':') {
            std::string_view p = token.substr(start, i - start);
            if (n >= 3 || p.empty() || p.size() > 2 || !IsDigits(p)) return false;
            parts[n++] = std::stoi(std::string(p));
            start = i + 1;
        }
    }
    if (n != 3) return false;
    h = parts[0];
    m = parts[1];
    s = parts[2];
    // Only hours 0 to 23 and minutes and seconds 0 to 59 pass, so a leap second of 60 fails the
    // whole date.
    return h < 24 && m < 60 && s < 60;
}

struct TStatusEntry {
    int code;
    const char* text;
};

// StatusTextOf searches this table in order with no sorting needed; a code not listed has no
// standard text here.
constexpr TStatusEntry kStatusTable[] = {
    {200, "OK"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {401, "Unauthorized"},
    {500, "Internal Server Error"},
    {302, "Found"},
    {304, "Not Modified"},
    {206, "Partial Content"},
    {100, "Continue"},
    {101, "Switching Protocols"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {303, "See Other"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {402, "Payment Required"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// Cookie names and values travel unquoted, so whatever would end or split them is escaped.
bool CookieNeedsEscape(char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes that would end or split a cookie in a header (blanks, controls, bytes from 0x7F up,
    // quote, ',', ';', '=' and backslash) and '%' itself are selected, so a decoded value comes
    // back unchanged.
    return u <= ' ' || u >= 0x7F || c == '"' || c == '%' || c == ',' || c == ';' || c == '=' || c == '\\';
}

std::string CookieEscape(std::string_view s) {
    return http::PercentEncode(s, CookieNeedsEscape);
}

// The directory of a request path: what a cookie without a path of its own is scoped to.
std::string DefaultCookiePath(std::string_view uri) {
    // The query is cut off first, so "/a/b/c.html?x=/y" gives "/a/b". A path with no slash, or
    // whose only slash is the first byte as in "/index.html", gives "/".
    std::string_view path = uri.substr(0, uri.find('?'));
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// An empty etag never matches, not even "*". Otherwise items are compared byte for byte after
// trimming, so a weak prefix or the quotes must be the same on both sides.
bool ListMatchesEtag(std::string_view list, std::string_view etag) {
    if (etag.empty()) return false;
    for (std::string_view item : SplitOutsideQuotes(list, ',')) {
        item = Trim(item);
        if (item == "*" || item == etag) return true;
    }
    return false;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of total bytes. False when the header is
// not one such range (it is then ignored); satisfiable tells whether it can be met.
bool ParseByteRange(std::string_view range, std::int64_t total, std::int64_t& first, std::int64_t& last,
                    bool& satisfiable) {
    // Only one range is understood: "bytes=0-1,5-9" fails to parse its end and the whole header is
    // then ignored, so the full body is sent.
    range = Trim(range);
    if (!StartsWithNoCase(range, "bytes=")) return false;
    std::string_view bounds = Trim(range.substr(6));
    std::size_t dash = bounds.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view a = Trim(bounds.substr(0, dash));
    std::string_view b = Trim(bounds.substr(dash + 1));
    std::int64_t av = 0;
    std::int64_t bv = 0;
    // Suffix form: with total 1000, "bytes=-200" gives first 800 and last 999, and "bytes=-2000"
    // starts at 0. A suffix of 0, or an empty body, cannot be met.
    if (a.empty()) {
        if (!ParseCount(b, bv)) return false;
        satisfiable = bv > 0 && total > 0;
        first = bv >= total ? 0 : total - bv;
        last = total - 1;
        return true;
    }
    if (!ParseCount(a, av)) return false;
    if (b.empty()) {
        // An open end runs to the last byte, so with total 1000 "bytes=500-" gives 500 to 999.
        bv = total - 1;
    } else if (!ParseCount(b, bv)) {
        return false;
    } else if (bv < av) {
        return false;  // an invalid range is ignored, not refused
    }
    // A start at or past the end cannot be met: with total 1000, "bytes=1000-" sets satisfiable
    // false, which leads to 416.
    satisfiable = av < total;
    first = av;
    // An end beyond the body is cut to the last byte, so "bytes=900-2000" on 1000 bytes gives 900
    // to 999.
    last = bv >= total ? total - 1 : bv;
    return true;
}

}  // namespace

// ---- THeaderList

std::string THeaderList::Normalise(std::string_view line) {
    // Lines already written as "Name: value" with no blank before the colon and one space after it
    // are kept as they are. Others are rebuilt, so "Name :  value" becomes "Name: value", and a
    // line without a colon is only trimmed.
    std::string_view t = Trim(line);
    std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return std::string(t);
    // The name must end right at the colon for IndexOfName, which looks for the colon directly
    // after the name.
    bool blankBefore = colon > 0 && IsBlankOrControl(t[colon - 1]);
    bool oneBlankAfter =
        colon + 1 < t.size() && t[colon + 1] == ' ' && (colon + 2 >= t.size() || !IsBlankOrControl(t[colon + 2]));
    if (!blankBefore && oneBlankAfter) return std::string(t);
    std::string out(Trim(t.substr(0, colon)));
    out += ": ";
    out += Trim(t.substr(colon + 1));
    return out;
}

// Lines that are empty or all blanks are dropped. A line that starts with a blank is an obsolete
// folded continuation: it is trimmed and joined to the previous entry after a CRLF, so the entry
// keeps both lines and ResponseHead writes them out folded as before.
void THeaderList::Add(std::string_view line) {
    if (Trim(line).empty()) return;
    // With no entry yet, a blank-led line cannot continue anything and is stored as a line of its
    // own after normalising.
    if (IsBlankOrControl(line.front()) && !m_lines.empty()) {
        m_lines.back() += "\r\n";
        m_lines.back() += Trim(line);
        return;
    }
    m_lines.push_back(Normalise(line));
}

void THeaderList::Insert(std::size_t index, std::string_view line) {
    // An index past the end appends instead of failing.
    if (index > m_lines.size()) index = m_lines.size();
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(index), Normalise(line));
}

void THeaderList::Put(std::size_t index, std::string_view line) {
    // Unlike Insert and Delete, an index out of range is not forgiven: vector::at throws
    // std::out_of_range.
    m_lines.at(index) = Normalise(line);
}

void THeaderList::Delete(std::size_t index) {
    // Deleting past the end does nothing.
    if (index < m_lines.size()) m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(index));
}

// Returns the index of the first line whose name matches without regard to case, or -1. It relies
// on Normalise having put the colon straight after the name.
int THeaderList::IndexOfName(std::string_view name) const {
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        const std::string& l = m_lines[i];
        // Both the length test and the colon test make "Content-Length" not match a search for
        // "Content" and stop a lookup from reading past a short line.
        if (l.size() > name.size() && l[name.size()] == ':' && StartsWithNoCase(l, name)) return static_cast<int>(i);
    }
    return -1;
}

// ---- header functions

std::string GetHeader(const THeaderList& headers, std::string_view name) {
    // Only the first field of that name is read; later duplicates are not joined.
    int i = headers.IndexOfName(name);
    if (i < 0) return {};
    // The value starts after the name and its colon and is trimmed; a folded field keeps its inner
    // CRLF.
    return std::string(Trim(std::string_view(headers[static_cast<std::size_t>(i)]).substr(name.size() + 1)));
}

void SetHeader(THeaderList& headers, std::string_view name, std::string_view value) {
    // An empty value removes the header entirely, including every duplicate.
    if (value.empty()) {
        RemoveHeader(headers, name);
        return;
    }
    std::string line(name);
    line += ": ";
    line += value;
    int i = headers.IndexOfName(name);
    // Only the first field of that name is replaced, in place, so its position in the block stays
    // the same; later duplicates are left alone.
    if (i >= 0)
        headers.Put(static_cast<std::size_t>(i), line);
    else
        headers.Add(line);
}

void RemoveHeader(THeaderList& headers, std::string_view name) {
    // Searches again after every Delete because each removal shifts the indices of the lines after
    // it.
    for (int i = headers.IndexOfName(name); i >= 0; i = headers.IndexOfName(name))
        headers.Delete(static_cast<std::size_t>(i));
}

// Checks every line of that name, not only the first, and each comma-separated item in it. An item
// is compared by the part before any '=', so "Connection: keep-alive, close" holds the token
// close.
bool HeaderHasToken(const THeaderList& headers, std::string_view name, std::string_view token) {
    for (const std::string& line : headers.Lines()) {
        if (line.size() <= name.size() || line[name.size()] != ':' || !StartsWithNoCase(line, name)) continue;
        for (std::string_view item : SplitOutsideQuotes(std::string_view(line).substr(name.size() + 1), ',')) {
            item = Trim(item);
            // Item names match without regard to case, so "Close" also counts as close.
            if (SameTextAscii(Trim(item.substr(0, item.find('='))), token)) return true;
        }
    }
    return false;
}

std::string GetHeaderParam(std::string_view value, std::string_view param) {
    std::string found;
    FindHeaderParam(value, param, found);
    return found;
}

// An empty value, or one holding blanks, controls, DEL, quote, ',', ';' or '=', is wrapped in
// quotes. The empty value becomes "" so that a parameter still has a value. A backslash alone does
// not force quoting, but it is escaped once quoting happens.
std::string QuoteHeaderValue(std::string_view value) {
    bool needs = value.empty();
    for (char c : value) {
        if (IsBlankOrControl(c) || c == 0x7F || c == '"' || c == ',' || c == ';' || c == '=') needs = true;
    }
    if (!needs) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Rewrites one parameter and keeps every other part in order: attachment; filename=a.txt; size=3
// with "b c.txt" becomes attachment; filename="b c.txt"; size=3. An empty paramValue removes every
// part with that name, and any duplicate after the first replaced one is dropped.
std::string SetHeaderParam(std::string_view value, std::string_view param, std::string_view paramValue) {
    std::vector<std::string_view> parts = SplitOutsideQuotes(value, ';');
    std::string out;
    bool done = false;
    auto append = [&out](std::string_view part) {
        if (!out.empty()) out += "; ";
        out += part;
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = Trim(parts[i]);
        std::size_t eq = part.find('=');
        bool match = eq != std::string_view::npos && SameTextAscii(Trim(part.substr(0, eq)), param);
        if (!match) {
            // Empty parts from stray ';' are dropped, but the first part is kept even when empty
            // so the leading value keeps its place; append adds no separator while the output is
            // still empty.
            if (!part.empty() || i == 0) append(part);
            continue;
        }
        if (done || paramValue.empty()) continue;
        append(std::string(param) + "=" + QuoteHeaderValue(paramValue));
        done = true;
    }
    // A parameter that was absent is appended at the end.
    if (!done && !paramValue.empty()) append(std::string(param) + "=" + QuoteHeaderValue(paramValue));
    return out;
}

std::string HtmlEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Only a '%' followed by two hex digits is decoded; "%zz" or a '%' too near the end stays
// literally in the output. '+' becomes a blank only when plusAsBlank is set, as in form bodies.
std::string UrlDecode(std::string_view text, bool plusAsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The index check needs both hex digits to exist before either is read.
        if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusAsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// ---- dates

std::string HttpDateToStr(TDateTime gmt, bool cookieForm) {
    // The negated test also returns "" for NaN, besides values at or below 1.
    if (!(gmt > 1)) return {};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!DecodeDateTime(gmt, y, mo, d, h, mi, s, ms)) return {};
    TDateTime day = 0;
    TryEncodeDate(y, mo, d, day);
    // Day number to index into kDayNames; the second modulo keeps the index in 0..6 even when the
    // day number is negative.
    int dow = ((static_cast<int>(day) + 6) % 7 + 7) % 7;
    // The cookie form puts dashes between day, month and year; both forms give day name, two-digit
    // day, month name, four-digit year and time, ending in GMT.
    const char* form = cookieForm ? "%s, %.2d-%s-%.4d %.2d:%.2d:%.2d GMT" : "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT";
    return Format(form, kDayNames[static_cast<std::size_t>(dow)], d, kMonthNames[static_cast<std::size_t>(mo - 1)],
                  y, h, mi, s);
}

// Sorts each blank-separated token by its shape, so the tokens may come in any order: one or two
// digits are the day, a month name is the month, four digits are the year, a token with a colon is
// the time, ±hhmm is the zone, and dd-Mon-yy(yy) carries day, month and year together. A time left
// out means midnight.
bool TryHttpStrToDate(std::string_view text, TDateTime& gmt) {
    int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
    int zoneMinutes = 0;
    int tokens = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        std::string_view tok = text.substr(start, i - start);
        if (tok.empty()) break;
        // More than 31 tokens ends the parse, which bounds the work for a long header value.
        if (++tokens > 31) return false;
        // Day is tested before year, so "06" is a day and "1994" a year; a later token of the same
        // kind overwrites an earlier one.
        if (IsDigits(tok) && tok.size() <= 2) {
            day = std::stoi(std::string(tok));
        } else if (MonthOf(tok) > 0) {
            month = MonthOf(tok);
        } else if (IsDigits(tok) && tok.size() == 4) {
            year = std::stoi(std::string(tok));
        } else if (tok.find(':') != std::string_view::npos) {
            if (!ParseTimeToken(tok, h, m, s)) return false;
        } else if (tok.size() == 5 && (tok[0] == '+' || tok[0] == '-') && IsDigits(tok.substr(1))) {
            int hh = std::stoi(std::string(tok.substr(1, 2)));
            int mm = std::stoi(std::string(tok.substr(3, 2)));
            if (hh > 23 || mm > 59) return false;
            zoneMinutes = (tok[0] == '-' ? -1 : 1) * (hh * 60 + mm);
        } else if (std::count(tok.begin(), tok.end(), '-') == 2) {
            std::size_t d1 = tok.find('-');
            std::size_t d2 = tok.find('-', d1 + 1);
            std::string_view dd = tok.substr(0, d1);
            std::string_view mn = tok.substr(d1 + 1, d2 - d1 - 1);
            std::string_view yy = tok.substr(d2 + 1);
            if (!IsDigits(dd) || dd.size() > 2 || MonthOf(mn) == 0 || !IsDigits(yy)) continue;
            if (yy.size() == 2) {
                int two = std::stoi(std::string(yy));
                // Two-digit years 00 to 50 fall in 2000 to 2050 and 51 to 99 in 1951 to 1999.
                year = two < 51 ? 2000 + two : 1900 + two;
            } else if (yy.size() == 4) {
                year = std::stoi(std::string(yy));
            } else {
                continue;
            }
            day = std::stoi(std::string(dd));
            month = MonthOf(mn);
        }
        // Anything else (day names, "GMT") carries nothing we need.
    }
    // Without a year, month and day in 1900 to 2200 the text is not a date; whether the day exists
    // in that month is left to TryEncodeDateTime.
    if (year < 1900 || year > 2200 || month == 0 || day == 0) return false;
    TDateTime value = 0;
    if (!TryEncodeDateTime(year, month, day, h, m, s, 0, value)) return false;
    // Converts to GMT by taking away the zone: 12:00 at +0200 becomes 10:00, since 120/1440 of a
    // day is two hours.
    gmt = value - zoneMinutes / 1440.0;
    return true;
}

// The local UTC offset at the given instant, as a fraction of a day, so daylight saving is applied
// for that date. tm_gmtoff of 3600 seconds gives 1/24; a failed localtime_r gives 0.
TDateTime LocalOffsetAt(TDateTime gmt) {
    std::time_t t = static_cast<std::time_t>(DateTimeToUnixTime(gmt));
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<double>(local.tm_gmtoff) / 86400.0;
}

TDateTime NowGmt() {
    // Clock().Now() gives local time, and subtracting its offset turns it into GMT.
    TDateTime local = Clock().Now();
    return local - LocalOffsetAt(local);
}

// ---- cookies

std::vector<THttpCookie> ParseCookieHeader(std::string_view value) {
    std::vector<THttpCookie> cookies;
    // A header longer than kMaxCookieText yields no cookies at all rather than a partial list.
    if (value.size() > kMaxCookieText) return cookies;
    for (std::string_view item : SplitOutsideQuotes(value, ';')) {
        item = Trim(item);
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        std::string name = UrlDecode(Trim(item.substr(0, eq)));
        // An item with no '=' becomes a cookie with an empty value. A quoted value is unquoted
        // before percent-decoding.
        std::string val = eq == std::string_view::npos ? std::string() : UrlDecode(Unquote(Trim(item.substr(eq + 1))));
        // Names starting with '$' are attributes of the cookie before them; one that comes before
        // any cookie is dropped.
        if (!name.empty() && name[0] == '$') {
            // RFC 2109 attributes belong to the cookie before them.
            if (cookies.empty()) continue;
            if (SameTextAscii(name, "$Path")) cookies.back().Path = val;
            else if (SameTextAscii(name, "$Domain")) cookies.back().Domain = val;
            else if (SameTextAscii(name, "$Port")) cookies.back().Port = val;
            continue;
        }
        THttpCookie c;
        c.Name = std::move(name);
        c.Value = std::move(val);
        cookies.push_back(std::move(c));
    }
    return cookies;
}

std::string FormatSetCookie(const THttpCookie& cookie, TDateTime nowGmt) {
    // Name and value are escaped so the line splits the same way when a client reads it back.
    std::string line = CookieEscape(cookie.Name);
    line += '=';
    // An empty value is written as a pair of quotes so the cookie still has a value.
    line += cookie.Value.empty() ? std::string("\"\"") : CookieEscape(cookie.Value);
    auto attr = [&line](const char* name, const std::string& v) {
        if (v.empty()) return;
        line += "; ";
        line += name;
        line += '=';
        line += v;
    };
    attr("Version", cookie.Version);
    attr("Path", cookie.Path);
    // A Domain of "host:8080" is split: "host" goes to Domain and 8080 to Port, in place of
    // cookie.Port.
    std::size_t colon = cookie.Domain.find(':');
    attr("Domain", cookie.Domain.substr(0, colon));
    attr("Port", colon == std::string::npos ? cookie.Port : cookie.Domain.substr(colon + 1));
    // A MaxAge of 0 or more also writes Expires at nowGmt plus that many seconds (3600 adds 1/24
    // of a day) for clients that only read Expires. A negative MaxAge uses the given Expires text
    // and writes no Max-Age.
    if (cookie.MaxAge >= 0)
        attr("Expires", HttpDateToStr(nowGmt + static_cast<double>(cookie.MaxAge) / 86400.0, true));
    else
        attr("Expires", cookie.Expires);
    if (cookie.MaxAge >= 0) attr("Max-Age", std::to_string(cookie.MaxAge));
    attr("Comment", cookie.Comment);
    if (cookie.Secure) line += "; secure";
    if (cookie.HttpOnly) line += "; httponly";
    // A line over kMaxCookieText comes back empty, and PrepareResponse then sends no Set-Cookie
    // for that cookie.
    if (line.size() > kMaxCookieText) return {};
    return line;
}

// ---- request line and header block

TRequestLine SplitRequestLine(std::string_view line) {
    // Method is the text before the first blank. With no blank at all, Method is the whole line
    // and Uri and Protocol stay empty.
    TRequestLine r;
    std::string_view t = Trim(line);
    std::size_t sp = t.find(' ');
    r.Method = std::string(t.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : t.substr(sp + 1);
    // When the last eight bytes start with "HTTP", everything between the method and them is the
    // URI, blanks inside included: "GET /a b HTTP/1.1" gives Uri "/a b". The rest.size() test
    // keeps the protocol inside the part after the method.
    if (t.size() >= 8 && StartsWithNoCase(t.substr(t.size() - 8), "HTTP") && rest.size() >= 8) {
        r.Protocol = std::string(t.substr(t.size() - 8));
        r.Uri = std::string(Trim(rest.substr(0, rest.size() - 8)));
        return r;
    }
    // Otherwise the URI ends at the next blank and whatever follows is the protocol; "GET /x"
    // leaves Protocol empty, which DecideHttpVersion reports as Missing.
    rest = Trim(rest);
    std::size_t sp2 = rest.find(' ');
    r.Uri = std::string(rest.substr(0, sp2));
    if (sp2 != std::string_view::npos) r.Protocol = std::string(Trim(rest.substr(sp2 + 1)));
    return r;
}

THttpVersion DecideHttpVersion(std::string_view protocol) {
    // Exact, case-sensitive comparison: "http/1.1" or "HTTP/1.2" is Unsupported.
    if (protocol == "HTTP/1.1") return THttpVersion::Http11;
    if (protocol == "HTTP/1.0") return THttpVersion::Http10;
    if (protocol.empty()) return THttpVersion::Missing;
    return THttpVersion::Unsupported;
}

// Collects every Content-Length and any Transfer-Encoding by exact field name. Transfer-Encoding
// without a length is Unsupported, and with one it is Bad. Two lengths are Bad even when equal. A
// length that is not plain digits is Bad with contentLength reset to 0. No length at all is Ok
// with 0.
TRequestFraming RequestFraming(const THeaderList& headers, std::int64_t& contentLength) {
    contentLength = 0;
    int lengths = 0;
    bool transferEncoding = false;
    std::string_view lengthText;
    for (const std::string& line : headers.Lines()) {
        const std::string_view text(line);
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = text.substr(0, colon);
        if (SameTextAscii(name, "Content-Length")) {
            ++lengths;
            lengthText = Trim(text.substr(colon + 1));
        } else if (SameTextAscii(name, "Transfer-Encoding")) {
            transferEncoding = true;
        }
    }
    // Two ways of finding the end, or two lengths, let a proxy and this server disagree on
    // where the next request starts.
    if (transferEncoding) return lengths > 0 ? TRequestFraming::Bad : TRequestFraming::Unsupported;
    // Two length fields are refused even when they hold the same value.
    if (lengths > 1) return TRequestFraming::Bad;
    // A sign, a blank inside the digits or more than 18 digits is refused here.
    if (lengths == 1 && !ParseCount(lengthText, contentLength)) {
        contentLength = 0;
        return TRequestFraming::Bad;
    }
    return TRequestFraming::Ok;
}

// An empty line ends the block. The other lines are counted without their line ends toward
// kMaxRequestHeaderBytes.
THeaderBlockReader::TResult THeaderBlockReader::AddLine(std::string_view line) {
    if (line.empty()) return TResult::Done;
    m_bytes += line.size();
    // Crossing the limit, like a bad line, clears what was collected so that a partial block
    // cannot be used as headers.
    if (m_bytes > kMaxRequestHeaderBytes) {
        m_headers.Clear();
        return TResult::TooLarge;
    }
    // The list would trim a control byte or a blank off a name ("Content-Length\v: 5" becomes
    // Content-Length), or take a blank-led first line for a field of its own, while another reader
    // of the same bytes sees another field, or none, and frames the body otherwise.
    bool valid = m_anyField;
    // A line that starts with a blank is kept only as a continuation once some field has been
    // accepted. Any other line needs a non-empty name made only of token bytes, right up to the
    // colon.
    if (!http::IsBlank(line.front())) {
        const std::size_t colon = line.find(':');
        valid = colon != std::string_view::npos && colon > 0 &&
                std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), http::IsTokenChar);
    }
    if (!valid) {
        m_headers.Clear();
        return TResult::BadLine;
    }
    m_anyField = true;
    m_headers.Add(line);
    return TResult::More;
}

// ---- THttpRequest

std::string StatusTextOf(int code) {
    // Linear search of kStatusTable; an unknown code gives an empty string.
    for (const TStatusEntry& e : kStatusTable)
        if (e.code == code) return e.text;
    return {};
}

// For a code not in the table the previous StatusText is kept: SetStatus(418) after a 200 leaves
// "OK".
void THttpRequest::SetStatus(int code) {
    StatusCode = code;
    std::string text = StatusTextOf(code);
    if (!text.empty()) StatusText = std::move(text);
}

// Drops any content stream so that the HTML body below is what gets sent. A non-empty text
// replaces the standard one, and it is HTML-encoded before it goes into the body.
void THttpRequest::SetError(int code, const std::string& text) {
    ContentStream.reset();
    SetStatus(code);
    if (!text.empty()) StatusText = text;
    SetHeader(Headers, "Content-Type", "text/html");
    // The %0:d and %1:s specifiers refer back to the first two arguments, so the heading repeats
    // the code and text of the title.
    Content = Format("<html><head><title>%d %s</title></head><body><h1>%0:d %1:s</h1></body></html>", code,
                     HtmlEncode(StatusText));
}

// An unset code of 0 goes out as 500 with its standard text, and an empty protocol as HTTP/1.0.
std::string THttpRequest::StatusLine() const {
    int code = StatusCode;
    std::string text = StatusText;
    if (code == 0) {
        code = 500;
        text = StatusTextOf(500);
    }
    return Format("%s %d %s", Protocol.empty() ? std::string("HTTP/1.0") : Protocol, code, text);
}

// Sends a 302 with the given Location, replacing any Location already set.
void THttpRequest::Redirect(const std::string& url) {
    SetStatus(302);
    SetHeader(Headers, "Location", url);
}

// Copies every field except ContentStream, which is moved, so afterwards the source no longer
// holds its stream. Assigning an object to itself does nothing.
void THttpRequest::Assign(THttpRequest& source) {
    if (&source == this) return;
    Headers = source.Headers;
    Cookies = source.Cookies;
    Params = source.Params;
    FormFields = source.FormFields;
    URI = source.URI;
    Method = source.Method;
    Protocol = source.Protocol;
    Content = source.Content;
    ContentStream = std::move(source.ContentStream);
    StatusCode = source.StatusCode;
    StatusText = source.StatusText;
    Connection = source.Connection;
    Flags = source.Flags;
}

// Lines up to the first empty one become headers, through Add so folded lines are joined. The
// remaining lines are joined with CRLF into Content: {"A: 1", "", "x", "y"} gives header A and
// Content "x\r\ny".
void THttpRequest::AssignLines(const std::vector<std::string>& lines) {
    Headers.Clear();
    Content.clear();
    std::size_t i = 0;
    for (; i < lines.size() && !lines[i].empty(); ++i) Headers.Add(lines[i]);
    // Skips the empty separator line so it does not start the body.
    if (i < lines.size()) ++i;
    for (std::size_t j = i; j < lines.size(); ++j) {
        if (j > i) Content += "\r\n";
        Content += lines[j];
    }
}

// Cookies are collected from every Cookie field, not only the first, and appended in order. Params
// is rebuilt from the query string each call.
void THttpRequest::DecodeUri(bool requestCookies) {
    if (requestCookies) {
        Cookies.clear();
        for (const std::string& line : Headers.Lines()) {
            // A field named exactly "Cookie", six bytes long, is followed directly by its colon.
            if (line.size() <= 6 || line[6] != ':' || !StartsWithNoCase(line, "Cookie")) continue;
            for (THttpCookie& c : ParseCookieHeader(Trim(std::string_view(line).substr(7)))) Cookies.push_back(std::move(c));
        }
    }
    Params.clear();
    std::size_t q = URI.find('?');
    if (q == std::string::npos) return;
    // Each "name=value" item is percent-decoded as a whole and stored as one string; Param splits
    // it again at the first '='.
    for (std::string_view item : SplitOutsideQuotes(std::string_view(URI).substr(q + 1), '&')) {
        item = Trim(item);
        if (!item.empty()) Params.push_back(UrlDecode(item));
    }
}

namespace {

// Params keeps one entry per form name: the first earlier entry with the same name is replaced in
// place, otherwise the item is appended. FormFields keeps every item, duplicates included.
void AddFormField(THttpRequest& r, std::string item) {
    std::string name = item.substr(0, item.find('='));
    bool replaced = false;
    for (std::string& p : r.Params) {
        // Names are compared exactly, with case, by the part before '='.
        if (p.substr(0, p.find('=')) == name) {
            p = item;
            replaced = true;
            break;
        }
    }
    if (!replaced) r.Params.push_back(item);
    r.FormFields.push_back(std::move(item));
}

// Walks the body from one "--boundary" to the next. A delimiter followed by "--" ends the walk,
// and a part with no delimiter after it is dropped. Each part's name comes from
// Content-Disposition. A file part contributes its file name instead of its bytes, and every part
// then goes through AddFormField.
void DecodeMultipart(THttpRequest& r, const std::string& boundary) {
    const std::string& body = r.Content;
    std::string delimiter = "--" + boundary;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // The closing delimiter "--boundary--" stops the walk; a body with no closing delimiter
        // still ends at the first part left unterminated.
        if (body.compare(pos, 2, "--") == 0) return;
        std::size_t lineEnd = body.find("\r\n", pos);
        if (lineEnd == std::string::npos) return;
        std::size_t partStart = lineEnd + 2;
        std::string nextDelimiter = "\r\n";
        nextDelimiter += delimiter;
        // A part ends at the CRLF before the next delimiter, so that CRLF is not part of the
        // value.
        std::size_t partEnd = body.find(nextDelimiter, partStart);
        if (partEnd == std::string::npos) return;  // an unterminated part is not taken
        std::string_view part = std::string_view(body).substr(partStart, partEnd - partStart);
        // A part starting with CRLF has no headers at all. Without a blank line, headEnd is npos
        // and the whole part is taken as its value with no headers.
        std::size_t headEnd = part.starts_with("\r\n") ? 0 : part.find("\r\n\r\n");
        THeaderList headers;
        std::string_view value = part;
        if (headEnd != std::string_view::npos) {
            std::string_view head = part.substr(0, headEnd);
            std::size_t start = 0;
            while (start <= head.size()) {
                std::size_t e = head.find("\r\n", start);
                if (e == std::string_view::npos) e = head.size();
                headers.Add(head.substr(start, e - start));
                start = e + 2;
            }
            // Skips the separator: two bytes when there were no headers, otherwise the four of the
            // blank line.
            value = part.substr(headEnd + (headEnd == 0 ? 2 : 4));
        }
        std::string disposition = GetHeader(headers, "Content-Disposition");
        std::string name = GetHeaderParam(disposition, "name");
        std::string fileName;
        std::string item = name;
        item += '=';
        // A filename parameter, even an empty one, makes the item "name=filename" rather than the
        // part's content.
        if (FindHeaderParam(disposition, "filename", fileName))
            item += fileName;
        else
            item += value;
        AddFormField(r, std::move(item));
        // Points back at the CRLF before the delimiter; the += at the loop head then moves past
        // the delimiter.
        pos = partEnd + 2;
    }
}

}  // namespace

// Neither Params nor FormFields is cleared first, so decoded fields add to what DecodeUri left.
void THttpRequest::DecodeFormFields() {
    std::string type = GetHeader(Headers, "Content-Type");
    if (StartsWithNoCase(type, "application/x-www-form-urlencoded")) {
        for (std::string_view item : SplitOutsideQuotes(Content, '&')) {
            item = Trim(item);
            // Form bodies use '+' for blanks, unlike the query string decoded in DecodeUri.
            if (!item.empty()) AddFormField(*this, UrlDecode(item, true));
        }
        return;
    }
    // Any other type with a boundary parameter is read as multipart; without one the body adds no
    // fields.
    std::string boundary = GetHeaderParam(type, "boundary");
    if (!boundary.empty()) DecodeMultipart(*this, boundary);
}

// Index to header mapping, shared with SetHeaderByIndex: 1 is the media type of Content-Type
// without parameters, 3 the filename parameter of Content-Disposition, and 12 the boundary
// parameter. Any index outside 0..12 returns empty.
std::string THttpRequest::HeaderByIndex(int index) const {
    switch (index) {
        case 0: return GetHeader(Headers, "Content-Type");
        case 1: {
            std::string t = GetHeader(Headers, "Content-Type");
            // "text/plain; charset=utf-8" gives "text/plain".
            return std::string(Trim(std::string_view(t).substr(0, t.find(';'))));
        }
        case 2: return GetHeader(Headers, "Content-Disposition");
        case 3: return GetHeaderParam(GetHeader(Headers, "Content-Disposition"), "filename");
        case 4: return GetHeader(Headers, "Location");
        case 5: return GetHeader(Headers, "Etag");
        case 6: return GetHeader(Headers, "Host");
        case 7: return GetHeader(Headers, "Referer");
        case 8: return GetHeader(Headers, "User-Agent");
        case 9: return GetHeader(Headers, "Vary");
        case 10: return GetHeader(Headers, "WWW-Authenticate");
        case 11: return GetHeader(Headers, "Authorization");
        case 12: return GetHeaderParam(GetHeader(Headers, "Content-Type"), "boundary");
        default: return {};
    }
}

// kNames follows the indices of HeaderByIndex. Indices 1 and 3 have no name of their own and are
// handled in the switch, as is 12. An empty value removes the header through SetHeader.
void THttpRequest::SetHeaderByIndex(int index, const std::string& value) {
    static constexpr const char* kNames[] = {"Content-Type", nullptr, "Content-Disposition", nullptr, "Location",
                                             "Etag", "Host", "Referer", "User-Agent", "Vary", "WWW-Authenticate",
                                             "Authorization"};
    switch (index) {
        case 1: {
            std::string t = GetHeader(Headers, "Content-Type");
            std::size_t semi = t.find(';');
            // Keeps the existing parameters: with "text/plain; charset=utf-8" in place, setting
            // "text/html" gives "text/html; charset=utf-8".
            SetHeader(Headers, "Content-Type", semi == std::string::npos ? value : value + t.substr(semi));
            return;
        }
        case 3:
            SetHeader(Headers, "Content-Disposition",
                      SetHeaderParam(GetHeader(Headers, "Content-Disposition"), "filename", value));
            return;
        case 12: {
            std::string t = GetHeader(Headers, "Content-Type");
            // Setting a boundary with no Content-Type yet starts from multipart/mixed.
            if (t.empty()) t = "multipart/mixed";
            SetHeader(Headers, "Content-Type", SetHeaderParam(t, "boundary", value));
            return;
        }
        default:
            // The range test keeps kNames from being read out of bounds for 12 and beyond or for
            // negative indices.
            if (index >= 0 && index < 12 && kNames[index] != nullptr) SetHeader(Headers, kNames[index], value);
    }
}

// Indices 0 and 1 read Date and Last-Modified in local time; 2 reads Last-Modified in GMT and 3
// reads Expires in GMT. A missing or unreadable date, or an index outside 0..3, gives 0.
TDateTime THttpRequest::DateByIndex(int index) const {
    static constexpr const char* kNames[] = {"Date", "Last-Modified", "Last-Modified", "Expires"};
    if (index < 0 || index > 3) return 0;
    TDateTime value = 0;
    if (!TryHttpStrToDate(GetHeader(Headers, kNames[index]), value)) return 0;
    // Adds the local offset at that instant to the GMT value for the two local-time indices.
    return index < 2 ? value + LocalOffsetAt(value) : value;
}

// Returns the value of the first entry whose name matches exactly, with case. An entry without '='
// matches by its whole text and gives an empty value. No match also gives empty.
std::string THttpRequest::Param(std::string_view name) const {
    for (const std::string& p : Params) {
        std::size_t eq = p.find('=');
        // substr with npos takes the whole entry as the name when there is no '='.
        if (std::string_view(p).substr(0, eq) == name) return eq == std::string::npos ? std::string() : p.substr(eq + 1);
    }
    return {};
}

// ---- answers

namespace {

// "Android 2.3" and the like: such browsers break on kept-alive connections.
bool IsOldAndroid(std::string_view agent) {
    // Checks each occurrence of "Android " so that a later, matching one is still found.
    for (std::size_t p = agent.find("Android "); p != std::string_view::npos; p = agent.find("Android ", p + 1)) {
        std::size_t d = p + 8;
        std::size_t e = d;
        while (e < agent.size() && agent[e] >= '0' && agent[e] <= '9') ++e;
        // One to three digits of major version below 4: "Android 2.3.6" counts as old, while
        // "Android 10" and "Android x" do not.
        if (e > d && e - d <= 3 && std::stoi(std::string(agent.substr(d, e - d))) < 4) return true;
    }
    return false;
}

}  // namespace

// The decision rests on the response's protocol. An HTTP/1.1 response keeps the connection unless
// the request sent Connection: close or comes from an old Android browser. Any other response
// keeps it only when the request asked for keep-alive. The Connection header is always set.
void ChooseConnectionHeader(const THttpRequest& request, THttpRequest& response) {
    bool keep = false;
    if (response.Protocol == "HTTP/1.1")
        keep = !HeaderHasToken(request.Headers, "Connection", "close") &&
               !IsOldAndroid(GetHeader(request.Headers, "User-Agent"));
    else
        keep = HeaderHasToken(request.Headers, "Connection", "keep-alive");
    SetHeader(response.Headers, "Connection", keep ? "keep-alive" : "close");
}

// Settles the response's headers and status and sets the span of body bytes to send. Returns true
// only when a body must follow the head, which HEAD requests and bodyless statuses never have.
// bodyOffset counts from the start of Content, or from the stream's current position.
bool PrepareResponse(const THttpRequest& request, THttpRequest& response, TDateTime nowGmt,
                     std::int64_t& bodyOffset, std::int64_t& bodyLength) {
    THeaderList& h = response.Headers;
    // Set-Cookie lines are rebuilt from response.Cookies on each call, so running it again does
    // not duplicate them.
    RemoveHeader(h, "Set-Cookie");
    for (const THttpCookie& source : response.Cookies) {
        THttpCookie c = source;
        // A cookie without domain or path is scoped to the request's Host and to the directory of
        // its URI.
        if (c.Domain.empty()) c.Domain = GetHeader(request.Headers, "Host");
        if (c.Path.empty()) c.Path = DefaultCookiePath(request.URI);
        std::string line = FormatSetCookie(c, nowGmt);
        if (!line.empty()) h.Add("Set-Cookie: " + line);
    }
    // A Date set by the handler is kept.
    if (h.IndexOfName("Date") < 0) SetHeader(h, "Date", HttpDateToStr(nowGmt));

    bodyOffset = 0;
    // What can be sent is the stream's remaining bytes or the size of Content.
    std::int64_t available = response.ContentStream
                                 ? response.ContentStream->Size() - response.ContentStream->Position()
                                 : static_cast<std::int64_t>(response.Content.size());
    if (available < 0) available = 0;
    // A Content-Length set by the handler decides the length, and an unreadable one counts as 0.
    // Without one, the bytes available become the length and the header.
    if (h.IndexOfName("Content-Length") >= 0) {
        if (!ParseCount(GetHeader(h, "Content-Length"), bodyLength)) bodyLength = 0;
    } else {
        bodyLength = available;
        SetHeader(h, "Content-Length", std::to_string(bodyLength));
    }

    // status refers to response.StatusCode itself, so every SetStatus below is seen by the checks
    // that follow.
    int& status = response.StatusCode;
    if (status >= 200 && status <= 299) {
        std::string lastModified = GetHeader(h, "Last-Modified");
        std::string etag = GetHeader(h, "Etag");
        TDateTime modified = 0;
        bool hasModified = TryHttpStrToDate(lastModified, modified);
        TDateTime since = 0;
        // Not modified after the client's copy gives 304; on the else branch, If-Unmodified-Since
        // older than Last-Modified gives 412. Both need a readable Last-Modified on the response.
        if (hasModified && TryHttpStrToDate(GetHeader(request.Headers, "If-Modified-Since"), since) &&
            modified <= since) {
            response.SetStatus(304);
        } else if (hasModified && TryHttpStrToDate(GetHeader(request.Headers, "If-Unmodified-Since"), since) &&
                   modified > since) {
            response.SetStatus(412);
        }
        // Ranges are only served while the status is still 2xx after the date checks.
        if (status >= 200 && status <= 299) {
            std::string range = GetHeader(request.Headers, "Range");
            std::string ifRange = GetHeader(request.Headers, "If-Range");
            // If-Range must equal the ETag exactly or name the same Last-Modified instant;
            // otherwise the range is dropped and the full body is sent.
            if (!ifRange.empty()) {
                TDateTime rangeDate = 0;
                bool matches = (!etag.empty() && ifRange == etag) ||
                               (hasModified && TryHttpStrToDate(ifRange, rangeDate) && rangeDate == modified);
                if (!matches) range.clear();
            }
            std::int64_t first = 0;
            std::int64_t last = 0;
            bool satisfiable = false;
            // With 1000 bytes and "bytes=100-199", the status is 206, Content-Range is "bytes
            // 100-199/1000", and 100 bytes are sent starting at offset 100.
            if (!range.empty() && ParseByteRange(range, bodyLength, first, last, satisfiable)) {
                if (satisfiable) {
                    response.SetStatus(206);
                    SetHeader(h, "Content-Range",
                              Format("bytes %d-%d/%s", first, last, std::to_string(bodyLength)));
                    bodyOffset = first;
                    bodyLength = last - first + 1;
                    SetHeader(h, "Content-Length", std::to_string(bodyLength));
                } else {
                    response.SetStatus(416);
                    SetHeader(h, "Content-Range", Format("bytes */%d", bodyLength));
                }
            }
        }
        // The entity-tag checks run after the range step, so a 206 chosen above can still turn
        // into 412.
        if (status >= 200 && status <= 299) {
            std::string ifMatch = GetHeader(request.Headers, "If-Match");
            std::string ifNoneMatch = GetHeader(request.Headers, "If-None-Match");
            // A failing If-Match, or an If-None-Match that matches, gives 412; the empty ETag of a
            // response without one never matches.
            if ((!ifMatch.empty() && !ListMatchesEtag(ifMatch, etag)) ||
                (!ifNoneMatch.empty() && ListMatchesEtag(ifNoneMatch, etag)))
                response.SetStatus(412);
        }
    }

    // These statuses carry no body, so length and type are removed from the head.
    bool bodyless = (status >= 100 && status <= 199) || status == 204 || status == 304 || status == 412 ||
                    status == 416;
    if (bodyless) {
        RemoveHeader(h, "Content-Length");
        RemoveHeader(h, "Content-Type");
    }
    // HEAD gets the same head with Content-Length, but no body bytes.
    if (bodyless || request.Method == "HEAD") return false;
    // A Content-Length set by the handler cannot make us read past the body we hold.
    if (bodyOffset > available) bodyOffset = available;
    // With 100 bytes available and a Content-Length of 500 set by the handler, bodyLength is cut
    // to 100; an offset past the end leaves nothing to send.
    if (bodyLength > available - bodyOffset) bodyLength = available - bodyOffset;
    return bodyLength > 0;
}

// Status line, each header line, then an empty line, all ending in CRLF; call it after
// PrepareResponse so the headers set there are included.
std::string ResponseHead(const THttpRequest& response) {
    std::string head = response.StatusLine();
    head += "\r\n";
    for (const std::string& line : response.Headers.Lines()) {
        head += line;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

}  // namespace qv
