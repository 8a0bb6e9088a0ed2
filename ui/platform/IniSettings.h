#pragma once

// The settings store kept in the settings INI file, the controller's own TIniFile, so that the
// windows' placement sections and the controller's sections share one file. Each settings section
// is the INI section named by its full path ("MainForm"); each value one key. A stored value may
// hold control characters (the line breaks of a text are the characters 6 and 7), which an INI
// line cannot carry: every character below 32 and the character 127 is written as 127 followed
// by the character of its code + 65 (CR as 127 "N", the character 6 as 127 "G", 127 as 127 and
// the byte 192). Qt-free.

#include <string>
#include <string_view>

#include "base/IniFile.h"
#include "ui/platform/CustomSettings.h"

namespace qv {

#define QV_INISETTINGS_STRINGS(X)                                   \
    X(sCantDeleteSection, "Can't delete section '%s'")              \
    X(sMethodNotImplemented, "Method '%s' is not implemented.")
namespace res::inisettings {
#define QV_INISETTINGS_CONSTANT(ident, text) constexpr char ident[] = text;
QV_INISETTINGS_STRINGS(QV_INISETTINGS_CONSTANT)
#undef QV_INISETTINGS_CONSTANT
}  // namespace res::inisettings

/// Registers the texts of "inisettings" (and those of the settings store before them).
void RegisterIniSettingsResourceStrings();

/// The escaped form of a stored value that an INI line can carry, and back.
std::string EscapeIniValue(std::string_view value);
std::string UnescapeIniValue(std::string_view value);

class TIniSettings final : public TCustomSettings {
public:
    /// Keeps ini, which the controller owns and which must outlive this store.
    explicit TIniSettings(TIniFile& ini);
    /// Lets the INI object write its file when it has unsaved changes (a deleted section); a
    /// failure there is logged, since a destructor cannot report it.
    ~TIniSettings() override;

    TIniFile& Ini() { return m_ini; }

    /// The cache side, then refuses: an INI file has no levels to delete.
    void DeleteLevel(std::string_view path) override;
    /// Refused without touching anything; so is RenameSection, which moves.
    void CopyTree(std::string_view source, std::string_view destDir, std::string_view destName = {}) override;
    void MoveTree(std::string_view source, std::string_view destDir, std::string_view destName = {}) override;
    /// The full names of the INI sections below path.
    void GetSectionNames(std::string_view path, TStringListEx& list, bool directOnly) override;

protected:
    bool ReadSectionData(const std::string& path) override;
    /// Keys the section no longer has are deleted; then the file is written.
    void WriteSectionData(const std::string& path) override;
    void DeleteSectionData(const std::string& path) override;

private:
    /// Writes the file; an INI object without a file name lives in memory only and has none.
    void UpdateFile();

    TIniFile& m_ini;
};

}  // namespace qv
