#pragma once

// The registry of the program's resource strings: the user-visible texts each unit keeps in its
// table. The code uses a unit's constexpr texts directly; the registry holds the same texts as
// data, so that they can be listed by name and a translation can stand in for a default.
//
// A unit writes its table once, as a list macro, and expands it twice: into its constexpr
// texts in the header and, with QV_RES_STRING_DEF, into the table it registers:
//
//     #define QV_PWDBASE_STRINGS(X) X(sErr_InvalidPassword, "The password is incorrect.") ...
//     static constexpr TResStringDef kTable[] = {QV_PWDBASE_STRINGS(QV_RES_STRING_DEF)};
//     RegisterResourceStrings("pwdbase", kTable);

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// One line of a unit's table: the identifier as the code spells it and its default text.
struct TResStringDef {
    std::string_view Ident;
    std::string_view Text;
};

/// Turns a line of a unit's list macro into a table line.
#define QV_RES_STRING_DEF(ident, text) ::qv::TResStringDef{#ident, text},

/// A resource string as it is listed.
struct TResStringEntry {
    /// The unit name, ".", the identifier, all in lower case: "pwdbase.serr_invalidpassword".
    std::string Name;
    /// The translation in force, or the default when there is none.
    std::string Current;
    std::string Default;
};

/// A registered unit with its strings in table order.
struct TResStringUnit {
    std::string Name;
    std::vector<TResStringEntry> Entries;
};

/// Adds a unit after the units registered before it, so the registration order is the listing
/// order. The table must live as long as the program (a static constexpr array). A unit is
/// registered once: a later call with the same name is ignored.
void RegisterResourceStrings(std::string_view unitName, std::span<const TResStringDef> table);

/// A copy of every registered unit with the texts in force. A copy, so that whoever walks it may
/// set translations or register units meanwhile.
std::vector<TResStringUnit> ResourceStringUnits();

/// Makes text the current text of the string fullName ("pwdbase.fncaption"; the case of the name
/// does not matter). The name need not be registered yet; the translation applies once it is.
void SetResourceTranslation(std::string_view fullName, std::string_view text);
/// Drops every translation: each current text is its default again.
void ClearResourceTranslations();

}  // namespace qv
