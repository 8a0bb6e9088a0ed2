#pragma once

// A hierarchical settings store that does not know where its settings live. Settings are grouped
// in sections addressed by paths whose levels are separated by "\"; one section at a time is
// open as the current section. A subclass supplies the storage by reading and writing one
// section (TIniSettings keeps them in the settings INI file). Qt-free.
//
// A section holds its values as lines "name=" + type letter + text:
//   I  32- and 64-bit integers, decimal
//   F  doubles, general format with 15 significant digits, "." whatever the locale
//   D  date-times, the day count written like F
//   B  Booleans, "1" or "0"; reading takes every text but "0" for true
//   S  texts and null (as ''), with CR stored as the character 6 and LF as the character 7, so
//      that a value is always one line
//   L  a list value; read back, like any letter the store does not know, as the plain text

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "ui/platform/Variant.h"

namespace qv {

#define QV_CUSTOMSETTINGS_STRINGS(X)                                \
    X(sSettings_CantLoadSection, "Unable to load section '%s'")     \
    X(sSettings_CantSaveSection, "Unable to save section '%s'")     \
    X(sSettings_InvalidInteger, "'%s' is not a valid integer value") \
    X(sSettings_InvalidFloat, "'%s' is not a valid floating point value")
namespace res::customsettings {
#define QV_CUSTOMSETTINGS_CONSTANT(ident, text) constexpr char ident[] = text;
QV_CUSTOMSETTINGS_STRINGS(QV_CUSTOMSETTINGS_CONSTANT)
#undef QV_CUSTOMSETTINGS_CONSTANT
}  // namespace res::customsettings

/// Registers the texts of "customsettings" (and of the value type) after the controller's.
void RegisterCustomSettingsResourceStrings();

/// A section that could not be loaded or saved.
class ESettingsError : public Exception {
public:
    using Exception::Exception;
};

/// A list of text lines with the two case-insensitive lookups the store needs. Names compare
/// ignoring the case of the ASCII letters only, like the INI file's names.
class TStringListEx {
public:
    TStringListEx() = default;
    TStringListEx(const TStringListEx& other) : m_lines(other.m_lines) {}
    TStringListEx& operator=(const TStringListEx&) = delete;
    virtual ~TStringListEx() = default;

    int Count() const { return static_cast<int>(m_lines.size()); }
    const std::string& operator[](int index) const { return m_lines.at(static_cast<std::size_t>(index)); }
    const std::vector<std::string>& Lines() const { return m_lines; }

    void Add(std::string line);
    void Put(int index, std::string line);
    void Delete(int index);

    /// The lines, each followed by LF.
    std::string Text() const;
    /// Splits at CR, LF or CR LF.
    virtual void SetText(std::string_view text);
    virtual void Clear();
    virtual void Assign(const TStringListEx& source);

    /// The line whose name (the text before the first "=") equals name; -1 when none.
    int IndexOfName(std::string_view name) const;
    /// The line whose whole text equals text; -1 when none.
    int IndexOfText(std::string_view text) const;
    /// The text before the first "=" of a line ('' when it has none), and the text after it.
    std::string Name(int index) const;
    std::string ValueFromIndex(int index) const;

protected:
    /// Called after every change of the lines.
    virtual void Changed() {}

    std::vector<std::string> m_lines;
};

/// Where the section stands against the store.
enum TSectionState : int {
    ssInStore = 0,     ///< in step with the store
    ssNotInStore = 1,  ///< the store has no such section
    ssNew = 2,         ///< not known yet
    ssLoadFailed = 3,  ///< loading failed: the lines are not the store's and are never written back
};

/// One section of the store: typed values as lines "name=" + letter + text.
class TSettingsSection final : public TStringListEx {
public:
    TSettingsSection() = default;
    TSettingsSection(const TSettingsSection& other) : TStringListEx(other) { CopyFlags(other); }

    /// Set whenever a value or the text changes.
    bool Modified() const { return m_modified; }
    void SetModified(bool value) { m_modified = value; }
    /// The section still has to be written to the store (used with the cache).
    bool Dirty() const { return m_dirty; }
    void SetDirty(bool value) { m_dirty = value; }
    int State() const { return m_state; }
    void SetState(int value) { m_state = value; }

    /// The stored value; defaultValue when the name has no line.
    TVariant ReadValue(std::string_view name, const TVariant& defaultValue) const;
    /// Stores the value with its type letter.
    void WriteValue(std::string_view name, const TVariant& value);
    /// Writes value and returns false when the name has no line; otherwise returns true and
    /// leaves the stored value.
    bool InitValue(std::string_view name, const TVariant& value);
    /// The stored value; null when the name has no line. A number that does not read raises
    /// EConvertError.
    TVariant ReadRawValue(std::string_view name) const;
    /// Sets the line name=letter+text; Modified only when the value changed or the line is new.
    void WriteRawValue(std::string_view name, std::string_view text, char letter);

    /// From a section also Modified, Dirty and State; from any other list Modified, not Dirty,
    /// State ssNew.
    void Assign(const TStringListEx& source) override;
    /// Modified only when the text differs.
    void SetText(std::string_view text) override;
    /// Modified only when there were lines.
    void Clear() override;

    /// The text and letter a value is stored as ("640" and 'I' for the 32-bit 640).
    static std::string EncodeValue(const TVariant& value, char& letter);

protected:
    void Changed() override { m_modified = true; }

private:
    void CopyFlags(const TSettingsSection& other) {
        m_modified = other.m_modified;
        m_dirty = other.m_dirty;
        m_state = other.m_state;
    }

    bool m_modified = false;
    bool m_dirty = false;
    int m_state = ssNew;
};

enum class TCacheType {
    ctNone,       ///< no cache
    ctRead,       ///< sections stay cached and are written through on every save
    ctReadWrite,  ///< sections stay cached and reach the store only through SaveAll
};

/// The store. The current path is '' at the root, else its levels each followed by "\"; section
/// names and paths resolve against it (ResolvePath).
class TCustomSettings {
public:
    TCustomSettings();
    TCustomSettings(const TCustomSettings&) = delete;
    TCustomSettings& operator=(const TCustomSettings&) = delete;
    virtual ~TCustomSettings();

    TCacheType CacheType() const { return m_cacheType; }
    void SetCacheType(TCacheType value) { m_cacheType = value; }

    /// Rel against Base: "\X" is absolute, ".\X" and "X" lie below Base, each leading "..\"
    /// goes up one level (never above the root, "\"); no trailing "\" but on the root itself.
    static std::string ResolvePath(std::string_view base, std::string_view rel);
    /// Name resolved against the current path; the current section's path when Name is ''.
    std::string FullPath(std::string_view name) const;
    const std::string& CurrentPath() const { return m_path; }

    /// The current section; valid after OpenSection or SaveSection.
    TSettingsSection& Section() { return *m_section; }
    const std::string& SectionName() const { return m_sectionName; }

    /// Moves the current path; no section is current any more.
    virtual void OpenPath(std::string_view rel);
    /// Loads the section name into the current section; true when the cache or the store has it.
    virtual bool OpenSection(std::string_view name);
    /// SaveSection('').
    virtual void CloseSection();
    /// Writes the current section under name (under its own name when name is ''): a modified
    /// section with lines is written, an empty one deleted from the store. A section whose load
    /// failed is never written.
    virtual void SaveSection(std::string_view name);
    /// Opens name, replaces its lines by section's (keeping the opened section's State) and
    /// closes it.
    void WriteSection(const TSettingsSection& section, std::string_view name);
    /// Writes every dirty cached section.
    virtual void SaveAll();

    /// Empties the cached sections at path and below it (the current one too when it lies there);
    /// the subclass then deletes them from its store.
    virtual void DeleteLevel(std::string_view path);
    /// Empties the cached section at path (and the current one when it has that path), then
    /// deletes it from the store (DeleteSectionData).
    void DeleteSection(std::string_view path);
    /// Full names of the sections below path; with directOnly only those one level below.
    virtual void GetSectionNames(std::string_view path, TStringListEx& list, bool directOnly) = 0;
    /// MoveTree(path, the levels of newPath before its last "\", its last level).
    virtual void RenameSection(std::string_view path, std::string_view newPath);
    /// The cache side of copying the tree at source to destDir\destName (destName defaults to
    /// source's last level); the subclass copies its store.
    virtual void CopyTree(std::string_view source, std::string_view destDir, std::string_view destName = {});
    /// The cache side of moving the tree at source to destDir\destName; the subclass moves its
    /// store.
    virtual void MoveTree(std::string_view source, std::string_view destDir, std::string_view destName = {});

protected:
    /// With a cache: true when path is the current section or a cached one, which then becomes
    /// the current section (the current one is cached first).
    virtual bool FindCachedSection(const std::string& path);
    /// With a cache: puts a copy of the current section into the cache under path.
    virtual bool CacheSection(const std::string& path);
    /// Writes the current section to the store under the full path.
    virtual void WriteSectionData(const std::string& path) = 0;
    /// Loads the current section from the store; false when the store has no such section.
    virtual bool ReadSectionData(const std::string& path) = 0;
    /// Removes the section of the full path from the store.
    virtual void DeleteSectionData(const std::string& path) = 0;

    /// The full path of the current section.
    std::string SectionPath() const;
    /// Source, destination directory and name resolved for the tree operations.
    void ResolveTree(std::string_view source, std::string_view destDir, std::string_view destName,
                     std::string& sourcePath, std::string& destPath) const;

private:
    struct TCacheEntry {
        std::string Path;
        std::unique_ptr<TSettingsSection> Section;
    };

    TCacheEntry* FindCacheEntry(std::string_view path);
    /// Cache handling and store deletion for a full path.
    void DeleteFullPath(const std::string& path);
    static void EmptySection(TSettingsSection& section);
    /// path equals level or lies below it.
    static bool IsAtOrBelow(std::string_view path, std::string_view level);

    std::string m_path;
    std::string m_sectionName;
    std::unique_ptr<TSettingsSection> m_section;
    bool m_invalid = true;
    std::vector<TCacheEntry> m_cache;
    TCacheType m_cacheType = TCacheType::ctNone;
};

}  // namespace qv
