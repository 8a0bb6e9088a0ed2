#pragma once

// The settings file: an INI file read into memory and written back with every line the program
// did not change kept byte for byte.
//
// Reading. Lines end in CR, LF or CRLF. After trimming blanks (space, tab), a line is
//  - a section header when it starts with "[" and ends with "]" and the name between them,
//    trimmed, is not empty;
//  - a comment when it starts with ";" or "#";
//  - a key line when it holds "=" and the text before the first "=", trimmed, is not empty: that
//    text is the key, and the value is every byte after the first "=", blanks, quotes and further
//    "=" included (nothing is unquoted or unescaped);
//  - any other line (blank, junk, "[]") is kept as it is.
// Bytes are bytes: UTF-8 is not checked, and a NUL is kept like any other.
// Key lines before the first header belong to the nameless section "". A file that names one
// section twice has one section in two parts; lookups run through the parts in file order.
//
// Names. Section and key names are trimmed of blanks and compare case-insensitively for the
// ASCII letters; they keep the case and the place of their first appearance. When a key appears
// twice in a section, reading gives the first and writing changes the first; DeleteKey removes
// every copy, so that none comes back.
//
// Writing. Lines end in LF. A changed key keeps its line up to the first "=" and gets the new
// value after it; a new key goes after the last key line of the section's first part (right after
// its header when it has none, at the top of the file for the nameless section); a new section
// goes at the end of the file, after a blank line. Nothing else is tidied: writing "Count=2"
// leaves a stale "Folder3" where it is.
//
// Sharing. Two programs of one user may hold the same file. UpdateFile therefore reads the file
// again and replays on it the changes made here since the last read or write, under a flock of
// the file's folder; keys this program did not touch keep the other program's values, and the
// text in memory becomes the merged one. After LoadFrom... the text in memory is written as it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Stream.h"

namespace qv {

namespace res::inifile {
constexpr char sInvalidSection[] = "The section name \"%s\" cannot be stored in an INI file.";
constexpr char sInvalidKey[] = "The key name \"%s\" cannot be stored in an INI file.";
constexpr char sInvalidValue[] =
    "The value of \"%s\" in section \"%s\" cannot be stored in an INI file: it holds a line break.";
constexpr char sNoFileName[] = "The INI file has no file name.";
}  // namespace res::inifile

/// A name or value that an INI line cannot hold.
class EIniFileError : public Exception {
public:
    using Exception::Exception;
};

/// An INI file held in memory (see the rules above). Changes stay in memory until UpdateFile(),
/// which replaces the file atomically; the destructor does not write, since it could not report
/// a failure, so the owner calls UpdateFile() (or sets AutoUpdate). Not for use from two threads.
class TIniFile final {
public:
    /// In memory only: Load... and Save... still work; UpdateFile raises.
    TIniFile() = default;
    /// Reads the file now. A file that does not exist reads as empty; one that exists but cannot
    /// be read (no permission, a folder) raises EStreamError.
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return m_fileName; }
    /// Every Write..., DeleteKey and EraseSection sets it; UpdateFile and Load... clear it.
    bool Modified() const { return m_modified; }
    /// When set, every change is written at once (UpdateFile) and its failure raised from it.
    bool AutoUpdate() const { return m_autoUpdate; }
    void SetAutoUpdate(bool value) { m_autoUpdate = value; }

    /// The raw value; defaultValue when the key is absent (an empty value is not absent).
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    /// Raises EIniFileError for a name a line cannot carry (empty key, key with "=" or starting
    /// with "[", ";" or "#", line breaks in any name) or a value with CR or LF.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

    // The typed readers ignore blanks around the value (hand-edited files say "Key = 5") and give
    // the default for an absent key or a value that does not parse completely.

    /// Decimal only, an optional "-", no "+", no hex; a value outside 32 bits gives the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const;
    void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
    std::int64_t ReadInt64(std::string_view section, std::string_view key, std::int64_t defaultValue) const;
    void WriteInt64(std::string_view section, std::string_view key, std::int64_t value);
    /// "1" and "true" are true, "0" and "false" false (either case); written as "1" / "0".
    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
    void WriteBool(std::string_view section, std::string_view key, bool value);
    /// Written in the shortest form that reads back to the same double, with "." whatever the
    /// locale; read as "[-]digits[.digits][e[+-]digits]", "inf" or "nan".
    double ReadFloat(std::string_view section, std::string_view key, double defaultValue) const;
    void WriteFloat(std::string_view section, std::string_view key, double value);
    /// Written as "yyyy-mm-dd hh:nn:ss.zzz"; read in that form, also without ".zzz", ":ss" or the
    /// whole time. WriteDateTime raises EConvertError "Invalid date." for a value outside
    /// 0001..9999 (or NaN) and leaves the file alone.
    TDateTime ReadDateTime(std::string_view section, std::string_view key, TDateTime defaultValue) const;
    void WriteDateTime(std::string_view section, std::string_view key, TDateTime value);

    /// A named section exists from its header on, keys or not; the nameless one while it has keys.
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    /// Key names in order, each once.
    std::vector<std::string> ReadSection(std::string_view section) const;
    /// Section names in order, each once; "" first when keys stand before the first header.
    std::vector<std::string> ReadSections() const;
    /// "key=value" for each key of ReadSection, with the value ReadString gives.
    std::vector<std::string> ReadSectionValues(std::string_view section) const;
    /// Removes every part of the section with its headers, keys and comments; for the nameless
    /// section only its key lines, since the comments above the first header describe the file.
    void EraseSection(std::string_view section);
    void DeleteKey(std::string_view section, std::string_view key);

    /// Replaces the file with the text in memory, merged with the file's present text (see
    /// Sharing above): a new file beside it (O_EXCL, O_NOFOLLOW, mode
    /// 0600) written, fsynced and renamed over it (over the file a symbolic link names), then the
    /// folder fsynced. On failure raises EStreamError naming the file and the system's reason,
    /// with the old file whole and the new one removed.
    void UpdateFile();

    /// Replaces the content with text parsed by the rules above; Modified() becomes false.
    void LoadFromString(std::string_view text);
    /// Reads the stream from its position to its end.
    void LoadFromStream(TStream& stream);
    std::string SaveToString() const;
    void SaveToStream(TStream& stream) const;

private:
    struct TLine {
        std::string Text;
        /// Key lines: where the trimmed key lies in Text, and the first "=". Other lines: npos.
        std::size_t KeyBegin = std::string::npos;
        std::size_t KeyEnd = std::string::npos;
        std::size_t Equals = std::string::npos;

        bool IsKey() const { return Equals != std::string::npos; }
        std::string_view Key() const { return std::string_view(Text).substr(KeyBegin, KeyEnd - KeyBegin); }
        std::string_view Value() const { return std::string_view(Text).substr(Equals + 1); }
    };
    /// One header and the lines up to the next; the first block has no header and the name "".
    struct TBlock {
        std::string Name;
        std::string Header;
        std::vector<TLine> Lines;
    };

    /// One change since the last read or write, for the merge with another program's changes.
    struct TChange {
        enum TKind { ckWrite, ckDeleteKey, ckEraseSection } Kind;
        std::string Section;
        std::string Key;
        std::string Value;
    };

    void ApplyWrite(std::string_view section, std::string_view key, std::string_view value);
    bool ApplyDeleteKey(std::string_view section, std::string_view key);
    bool ApplyEraseSection(std::string_view section);
    /// The file's present text with the changes replayed, in place of the text in memory; false
    /// when the file cannot be read (then the text in memory is written as it is).
    bool MergeWithFile(const std::string& target);
    const TLine* FindKey(std::string_view section, std::string_view key) const;
    TLine* FindKey(std::string_view section, std::string_view key);
    void Changed();

    std::string m_fileName;
    std::vector<TBlock> m_blocks{1};
    bool m_modified = false;
    bool m_autoUpdate = false;
    std::vector<TChange> m_changes;
    /// False after LoadFrom...: that text replaces the file rather than merging with it.
    bool m_mergeOnUpdate = true;
};

}  // namespace qv
