/*
 * Keeps an INI file as its own lines so that saving reproduces everything that was not changed.
 * Lines are grouped into blocks: a nameless first block for the lines before any header, then one
 * block per header line, and each line records where its key ends and where its '=' is. Reads
 * search case-insensitively in ASCII and take the first match. Each write, delete or erase changes
 * the blocks and is also logged as a TChange. UpdateFile takes an flock on the folder and, when
 * m_mergeOnUpdate is set, reloads the file as it is on disk and replays the log on it, then
 * replaces the file through a temporary file, fsync and rename.
 */
#include "base/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/DateTime.h"
#include "base/Files.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "base/Locale.h"

namespace qv {

namespace {

// kReadChunk is the number of bytes read per call when loading; kTempNameAttempts bounds the tries
// for a free temporary name.
constexpr std::size_t kReadChunk = 65536;
constexpr int kTempNameAttempts = 100;

// Only space and tab count as blanks in keys, values and headers; other control characters stay
// part of the text.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}


bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The name between the brackets of a header line, or empty when the line is no header.
std::string_view HeaderName(std::string_view line) {
    const std::string_view trimmed = Trim(line);
    // A header needs at least "[]"; " [ Main ] " yields "Main". "[]" also yields empty, so such a
    // line is kept as a plain line.
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return {};
    return Trim(trimmed.substr(1, trimmed.size() - 2));
}

std::string_view CheckedSection(std::string_view section) {
    const std::string_view name = Trim(section);
    // A section name with a line break would split its header line when saved.
    if (HasLineBreak(name)) throw EIniFileError(Format(res::inifile::sInvalidSection, name));
    return name;
}

// Whatever WriteString accepts must read back as the same key line, so a key may not look like
// a header, a comment or a second "=".
std::string_view CheckedKey(std::string_view key) {
    const std::string_view name = Trim(key);
    if (name.empty() || name.front() == '[' || name.front() == ';' || name.front() == '#' ||
        name.find('=') != std::string_view::npos || HasLineBreak(name)) {
        throw EIniFileError(Format(res::inifile::sInvalidKey, name));
    }
    return name;
}

// After trimming, the whole text must be a base-10 number within T's range; an overflow, trailing
// text, an empty value or a leading '+' fails, and the caller falls back to its default.
template <typename T>
bool ParseInteger(std::string_view text, T& value) {
    text = Trim(text);
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    return error == std::errc() && stop == end && !text.empty();
}

template <typename T>
std::string IntegerText(T value) {
    // 24 bytes hold any 64-bit integer with its sign.
    char buffer[24];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

// count decimal digits at text[pos], no sign.
bool TakeDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // Callers keep pos within the text, so the subtraction does not wrap.
    if (text.size() - pos < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool TakeChar(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Accepts a date as YYYY-MM-DD, optionally followed by " hh:mm", then ":ss" and ".mmm", the form
// WriteDateTime writes; missing parts stay 0, and TryEncodeDateTime judges the ranges.
bool ParseDateTime(std::string_view text, TDateTime& value) {
    text = Trim(text);
    std::size_t pos = 0;
    int year, month, day, hour = 0, minute = 0, second = 0, msec = 0;
    if (!TakeDigits(text, pos, 4, year) || !TakeChar(text, pos, '-') || !TakeDigits(text, pos, 2, month) ||
        !TakeChar(text, pos, '-') || !TakeDigits(text, pos, 2, day)) {
        return false;
    }
    if (pos < text.size()) {
        if (!TakeChar(text, pos, ' ') || !TakeDigits(text, pos, 2, hour) || !TakeChar(text, pos, ':') ||
            !TakeDigits(text, pos, 2, minute)) {
            return false;
        }
        if (TakeChar(text, pos, ':')) {
            if (!TakeDigits(text, pos, 2, second)) return false;
            // A '.' must be followed by exactly three digits, and a fraction is read only after
            // seconds.
            if (TakeChar(text, pos, '.') && !TakeDigits(text, pos, 3, msec)) return false;
        }
        if (pos != text.size()) return false;
    }
    return TryEncodeDateTime(year, month, day, hour, minute, second, msec, value);
}

}  // namespace

// Only when an existing file is loaded is merging switched on here, so that the first UpdateFile
// replays this object's changes over what is on disk by then.
TIniFile::TIniFile(std::string fileName) : m_fileName(std::move(fileName)) {
    int fd;
    do {
        fd = ::open(m_fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        // No settings yet is the first start, not a failure; so is a folder that is not there yet
        // (or a file where it should be: creating the folder reports that).
        if (error == ENOENT || error == ENOTDIR) return;
        throw EStreamError(Format(res::stream::sFileOpenError, m_fileName, SystemMessage(error)));
    }
    TFileStream file(fd, m_fileName);
    LoadFromStream(file);
    // Set after LoadFromStream, which clears it.
    m_mergeOnUpdate = true;
}

// --- Reading -----------------------------------------------------------------------------------

const TIniFile::TLine* TIniFile::FindKey(std::string_view section, std::string_view key) const {
    section = Trim(section);
    key = Trim(key);
    // Every block of the same name is searched in file order, so with duplicate sections or keys
    // the first line wins.
    for (const TBlock& block : m_blocks) {
        if (!SameTextAscii(block.Name, section)) continue;
        for (const TLine& line : block.Lines) {
            if (line.IsKey() && SameTextAscii(line.Key(), key)) return &line;
        }
    }
    return nullptr;
}

TIniFile::TLine* TIniFile::FindKey(std::string_view section, std::string_view key) {
    return const_cast<TLine*>(std::as_const(*this).FindKey(section, key));
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
    const TLine* line = FindKey(section, key);
    return std::string(line != nullptr ? line->Value() : defaultValue);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const {
    const TLine* line = FindKey(section, key);
    std::int32_t value;
    // A value out of the type's range falls back to the default, just like non-numeric text.
    return line != nullptr && ParseInteger(line->Value(), value) ? value : defaultValue;
}

std::int64_t TIniFile::ReadInt64(std::string_view section, std::string_view key, std::int64_t defaultValue) const {
    const TLine* line = FindKey(section, key);
    std::int64_t value;
    return line != nullptr && ParseInteger(line->Value(), value) ? value : defaultValue;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    const TLine* line = FindKey(section, key);
    if (line == nullptr) return defaultValue;
    const std::string_view text = Trim(line->Value());
    // Only 1, 0, true and false (any case) are understood; anything else, such as "yes", gives the
    // default.
    if (text == "1" || SameTextAscii(text, "true")) return true;
    if (text == "0" || SameTextAscii(text, "false")) return false;
    return defaultValue;
}

double TIniFile::ReadFloat(std::string_view section, std::string_view key, double defaultValue) const {
    const TLine* line = FindKey(section, key);
    if (line == nullptr) return defaultValue;
    const std::string_view text = Trim(line->Value());
    const char* end = text.data() + text.size();
    double value;
    // from_chars never looks at the locale, so "." is the separator on every machine.
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The whole trimmed value must parse, so "1.5x" or an empty value gives the default.
    return error == std::errc() && stop == end && !text.empty() ? value : defaultValue;
}

TDateTime TIniFile::ReadDateTime(std::string_view section, std::string_view key, TDateTime defaultValue) const {
    const TLine* line = FindKey(section, key);
    TDateTime value;
    return line != nullptr && ParseDateTime(line->Value(), value) ? value : defaultValue;
}

bool TIniFile::SectionExists(std::string_view section) const {
    section = Trim(section);
    if (section.empty()) {
        // The empty name is the nameless first block, which counts as a section only while it
        // holds a key line; comments alone do not count.
        return std::any_of(m_blocks.front().Lines.begin(), m_blocks.front().Lines.end(),
                           [](const TLine& line) { return line.IsKey(); });
    }
    // Named blocks start at index 1, as block 0 is the nameless one made by every load.
    return std::any_of(m_blocks.begin() + 1, m_blocks.end(),
                       [&](const TBlock& block) { return SameTextAscii(block.Name, section); });
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
    return FindKey(section, key) != nullptr;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    // Keys read from a file end at their first '=', so the first '=' in an entry ends the key.
    for (const std::string& entry : ReadSectionValues(section)) keys.push_back(entry.substr(0, entry.find('=')));
    return keys;
}

std::vector<std::string> TIniFile::ReadSectionValues(std::string_view section) const {
    section = Trim(section);
    std::vector<std::string> entries;
    std::unordered_set<std::string> seen;
    for (const TBlock& block : m_blocks) {
        if (!SameTextAscii(block.Name, section)) continue;
        for (const TLine& line : block.Lines) {
            // Duplicate keys, also across blocks of the same name, are listed once with the first
            // value, the one ReadString returns.
            if (line.IsKey() && seen.insert(AsciiLowerCase(line.Key())).second) {
                entries.push_back(std::string(line.Key()) + "=" + std::string(line.Value()));
            }
        }
    }
    return entries;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> names;
    // The nameless section is listed first, as "", and only when it holds a key.
    if (SectionExists("")) names.emplace_back();
    std::unordered_set<std::string> seen;
    for (auto block = m_blocks.begin() + 1; block != m_blocks.end(); ++block) {
        // Repeated headers and case variants are listed once, in the spelling of their first
        // appearance.
        if (seen.insert(AsciiLowerCase(block->Name)).second) names.push_back(block->Name);
    }
    return names;
}

// --- Changing ----------------------------------------------------------------------------------

void TIniFile::Changed() {
    m_modified = true;
    // With auto update on, each change is written to disk at once, and a write error is raised by
    // the changing call.
    if (m_autoUpdate) UpdateFile();
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const std::string_view sectionName = CheckedSection(section);
    const std::string_view keyName = CheckedKey(key);
    // The message names the key only: values may be private.
    if (HasLineBreak(value)) throw EIniFileError(Format(res::inifile::sInvalidValue, keyName, sectionName));
    // The change is logged with the trimmed names, so that a later merge replays exactly what was
    // applied here.
    ApplyWrite(sectionName, keyName, value);
    m_changes.push_back(
        TChange{TChange::ckWrite, std::string(sectionName), std::string(keyName), std::string(value)});
    Changed();
}

// Used both for this object's own writes and for replaying logged writes on the file's present
// text in MergeWithFile.
void TIniFile::ApplyWrite(std::string_view sectionName, std::string_view keyName, std::string_view value) {
    if (TLine* existing = FindKey(sectionName, keyName)) {
        // The part up to "=" stays as the file had it: its case, its blanks.
        existing->Text.replace(existing->Equals + 1, std::string::npos, value);
    } else {
        auto block = std::find_if(m_blocks.begin(), m_blocks.end(),
                                  [&](const TBlock& b) { return SameTextAscii(b.Name, sectionName); });
        if (block == m_blocks.end()) {
            const TBlock& last = m_blocks.back();
            // A blank line separates a new section from non-blank text before it, whether that is
            // the last line or a header without lines; with only an empty nameless block nothing
            // precedes it.
            const std::string* lastLine = !last.Lines.empty()   ? &last.Lines.back().Text
                                          : m_blocks.size() > 1 ? &last.Header
                                                                : nullptr;
            if (lastLine != nullptr && !Trim(*lastLine).empty()) m_blocks.back().Lines.push_back(TLine{});
            // Built in steps: GCC 12 at -O3 warns falsely on "[" + std::string.
            std::string header(1, '[');
            header.append(sectionName);
            header.push_back(']');
            m_blocks.push_back(TBlock{std::string(sectionName), std::move(header), {}});
            block = m_blocks.end() - 1;
        }
        // After the last key rather than at the very end, so that blank lines and the comments
        // heading the next section stay with that section.
        auto lastKey =
            std::find_if(block->Lines.rbegin(), block->Lines.rend(), [](const TLine& l) { return l.IsKey(); });
        TLine line;
        line.Text = std::string(keyName) + "=" + std::string(value);
        line.KeyBegin = 0;
        line.KeyEnd = keyName.size();
        // Key and '=' sit at the start without blanks, which is what LoadFromString would record
        // for this text.
        line.Equals = keyName.size();
        block->Lines.insert(lastKey.base(), std::move(line));
    }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
    WriteString(section, key, IntegerText(value));
}

void TIniFile::WriteInt64(std::string_view section, std::string_view key, std::int64_t value) {
    WriteString(section, key, IntegerText(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
    char buffer[32];
    // The shortest text that reads back to the same double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    WriteString(section, key, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

void TIniFile::WriteDateTime(std::string_view section, std::string_view key, TDateTime value) {
    int year, month, day, hour, minute, second, msec;
    if (!DecodeDateTime(value, year, month, day, hour, minute, second, msec)) {
        // A value that decodes to no date raises instead of being written.
        throw EConvertError(res::datetime::sInvalidDate);
    }
    char buffer[32];
    // The full form with seconds and milliseconds is always written, and ParseDateTime reads it
    // back.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day, hour, minute, second,
                  msec);
    WriteString(section, key, buffer);
}

void TIniFile::EraseSection(std::string_view section) {
    section = Trim(section);
    // Erasing or deleting what is not there logs nothing and skips Changed, so no file write
    // follows.
    if (!ApplyEraseSection(section)) return;
    m_changes.push_back(TChange{TChange::ckEraseSection, std::string(section), {}, {}});
    Changed();
}

bool TIniFile::ApplyEraseSection(std::string_view section) {
    if (section.empty())
        return std::erase_if(m_blocks.front().Lines, [](const TLine& line) { return line.IsKey(); }) > 0;
    return std::erase_if(m_blocks, [&](const TBlock& block) {
               // The header test keeps the nameless first block, the only one without a header.
               return !block.Header.empty() && SameTextAscii(block.Name, section);
           }) > 0;
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
    section = Trim(section);
    key = Trim(key);
    if (!ApplyDeleteKey(section, key)) return;
    m_changes.push_back(TChange{TChange::ckDeleteKey, std::string(section), std::string(key), {}});
    Changed();
}

bool TIniFile::ApplyDeleteKey(std::string_view section, std::string_view key) {
    std::size_t removed = 0;
    for (TBlock& block : m_blocks) {
        if (!SameTextAscii(block.Name, section)) continue;
        removed +=
            std::erase_if(block.Lines, [&](const TLine& line) { return line.IsKey() && SameTextAscii(line.Key(), key); });
    }
    return removed > 0;
}

// --- Text and file -----------------------------------------------------------------------------

void TIniFile::LoadFromString(std::string_view text) {
    // Starts with the nameless block, so m_blocks is not empty after a load and front() is that
    // block.
    std::vector<TBlock> blocks(1);
    auto addLine = [&](std::string_view raw) {
        const std::string_view name = HeaderName(raw);
        if (!name.empty()) {
            blocks.push_back(TBlock{std::string(name), std::string(raw), {}});
            return;
        }
        TLine line;
        line.Text = raw;
        const std::size_t begin = raw.find_first_not_of(" \t");
        // A line is a key only when its first non-blank is not '[', ';' or '#' and an '=' follows
        // later; everything else, a malformed header included, is kept as text and written back
        // unchanged.
        if (begin != std::string_view::npos && raw[begin] != '[' && raw[begin] != ';' && raw[begin] != '#') {
            const std::size_t equals = raw.find('=', begin);
            // begin is no blank, so the trimmed key is empty only when the line starts with "=".
            if (equals != std::string_view::npos && equals > begin) {
                line.KeyBegin = begin;
                // KeyEnd drops the blanks before '=': for "  Name = x" KeyBegin is 2, KeyEnd 6 and
                // Equals 7.
                line.KeyEnd = begin + Trim(raw.substr(begin, equals - begin)).size();
                line.Equals = equals;
            }
        }
        blocks.back().Lines.push_back(std::move(line));
    };
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            addLine(text.substr(start));
            break;
        }
        addLine(text.substr(start, end - start));
        // CR LF, a lone CR and a lone LF each end one line; a final break adds no empty line, so
        // "a\n" loads as the single line "a".
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    m_blocks = std::move(blocks);
    // Loading discards the change log, since the text the changes were made to is replaced.
    m_modified = false;
    m_changes.clear();
    m_mergeOnUpdate = false;
}

void TIniFile::LoadFromStream(TStream& stream) {
    std::string text;
    std::size_t size = 0;
    for (;;) {
        // The string grows by a chunk and the stream reads straight into it; a read of 0 bytes
        // ends the loop.
        text.resize(size + kReadChunk);
        const std::size_t n = stream.Read(text.data() + size, kReadChunk);
        if (n == 0) break;
        size += n;
    }
    text.resize(size);
    LoadFromString(text);
}

std::string TIniFile::SaveToString() const {
    std::string text;
    for (const TBlock& block : m_blocks) {
        // Each line is written with '\n', whatever ending the file had.
        if (!block.Header.empty()) text.append(block.Header).push_back('\n');
        for (const TLine& line : block.Lines) text.append(line.Text).push_back('\n');
    }
    return text;
}

void TIniFile::SaveToStream(TStream& stream) const {
    const std::string text = SaveToString();
    stream.WriteBuffer(text.data(), text.size());
}

// Replays the log on a fresh load of target and keeps the result as this object's text, so that
// changes another program made since the last load survive; on failure the text in memory stays.
bool TIniFile::MergeWithFile(const std::string& target) {
    int fd;
    do {
        fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // A file that is gone or unreadable has nothing to merge: the text in memory replaces it.
    if (fd < 0) return false;
    TIniFile present;
    try {
        TFileStream file(fd, target);
        present.LoadFromStream(file);
    } catch (const EStreamError&) {
        return false;
    }
    for (const TChange& change : m_changes) {
        switch (change.Kind) {
            case TChange::ckWrite: present.ApplyWrite(change.Section, change.Key, change.Value); break;
            case TChange::ckDeleteKey: present.ApplyDeleteKey(change.Section, change.Key); break;
            case TChange::ckEraseSection: present.ApplyEraseSection(change.Section); break;
        }
    }
    m_blocks = std::move(present.m_blocks);
    return true;
}

void TIniFile::UpdateFile() {
    if (m_fileName.empty()) throw EIniFileError(res::inifile::sNoFileName);
    // Through a symbolic link to the file it names, so that a linked settings file stays linked.
    const std::string target = ResolveFileName(m_fileName);
    // The folder's flock keeps another program from writing between our read and our rename,
    // which would drop its change. Without it (a folder we may not open) we still write.
    int folderFd;
    do {
        folderFd = ::open(ExtractFileDir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (folderFd < 0 && errno == EINTR);
    TFinally closeFolder([folderFd] {
        if (folderFd >= 0) ::close(folderFd);
    });
    if (folderFd >= 0) {
        // Waits until other programs locking the same folder let go; the lock ends when
        // closeFolder closes the descriptor.
        while (::flock(folderFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // The result is not checked: when the file cannot be read, the text in memory replaces it.
    if (m_mergeOnUpdate) MergeWithFile(target);
    const std::string text = SaveToString();

    std::string tempName;
    int fd = -1;
    int error = 0;
    std::random_device random;
    // Random suffixes such as ".1a2b3c4d.tmp" keep the temporary file beside target, so the rename
    // below stays within one file system; only EEXIST leads to another try.
    for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
        tempName = target + suffix;
        // O_EXCL also refuses a symbolic link planted under the name, so the file is ours alone.
        do {
            // Mode 0600 keeps the new settings file readable by its owner only.
            fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        error = fd < 0 ? errno : 0;
        if (fd < 0 && error != EEXIST) break;
    }
    if (fd < 0) throw EStreamError(Format(res::stream::sFileWriteError, m_fileName, SystemMessage(error)));

    std::size_t done = 0;
    // A short write continues where it stopped, and a write of 0 bytes counts as EIO so the loop
    // cannot spin.
    while (done < text.size() && error == 0) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            error = EIO;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    // fsync comes before rename, so that the data is on disk before the name points to it.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // close reports late write errors of some file systems (NFS); the data is not safe without it.
    if (::close(fd) != 0 && error == 0) error = errno;
    // rename replaces target in one step, so a reader sees either the old file or the new one.
    if (error == 0 && ::rename(tempName.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(tempName.c_str());
        throw EStreamError(Format(res::stream::sFileWriteError, m_fileName, SystemMessage(error)));
    }
    // The folder flush makes the rename itself survive a crash; if it throws, the modified flag
    // and the change log keep their values.
    SyncFolder(ExtractFileDir(target));
    m_modified = false;
    m_changes.clear();
    // The file now holds this text, so merging is on for the next update.
    m_mergeOnUpdate = true;
}

}  // namespace qv
