/*
 * Keeps one process-wide, mutex-guarded list of registered string tables beside a map of
 * translations keyed by lower-case full name, and merges the two only when a listing is asked for.
 * Registration works out every entry's full name once, so a listing only looks names up.
 * Translations are stored apart from the units, so one set before its unit registers takes effect
 * as soon as the unit does.
 */
#include "base/ResStrings.h"

#include <map>
#include <mutex>

#include "base/Locale.h"

namespace qv {

namespace {

struct TRegisteredUnit {
    std::string Name;
    std::span<const TResStringDef> Table;
    // Runs parallel to Table: FullNames[i] is the lower-case "unit.ident" name of Table[i].
    std::vector<std::string> FullNames;
};

// Function-local statics: units register on first use, possibly from other static
// initialisers, so the registry must exist before anything asks for it.
struct TRegistry {
    std::mutex Lock;
    std::vector<TRegisteredUnit> Units;
    std::map<std::string, std::string, std::less<>> Translations;
};

TRegistry& Registry() {
    static TRegistry registry;
    return registry;
}


}  // namespace

void RegisterResourceStrings(std::string_view unitName, std::span<const TResStringDef> table) {
    // The names are built before the lock is taken, so the lock covers only the duplicate check
    // and the insert; a duplicate's names are simply dropped.
    TRegisteredUnit unit{AsciiLowerCase(unitName), table, {}};
    unit.FullNames.reserve(table.size());
    for (const TResStringDef& def : table) unit.FullNames.push_back(unit.Name + "." + AsciiLowerCase(def.Ident));

    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    for (const TRegisteredUnit& known : registry.Units) {
        // Both names are already lower case, so "PwdBase" and "pwdbase" count as one unit and the
        // first table registered wins.
        if (known.Name == unit.Name) return;
    }
    registry.Units.push_back(std::move(unit));
}

std::vector<TResStringUnit> ResourceStringUnits() {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    std::vector<TResStringUnit> units;
    units.reserve(registry.Units.size());
    for (const TRegisteredUnit& known : registry.Units) {
        TResStringUnit& unit = units.emplace_back();
        unit.Name = known.Name;
        unit.Entries.reserve(known.Table.size());
        for (std::size_t i = 0; i < known.Table.size(); ++i) {
            const std::string& name = known.FullNames[i];
            const auto translation = registry.Translations.find(name);
            // A translation takes precedence over the default, so Current and Default differ only
            // for translated strings.
            const std::string_view current = translation != registry.Translations.end()
                                                 ? std::string_view(translation->second)
                                                 : known.Table[i].Text;
            unit.Entries.push_back({name, std::string(current), std::string(known.Table[i].Text)});
        }
    }
    return units;
}

void SetResourceTranslation(std::string_view fullName, std::string_view text) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    // Lower-cased like the registered names, so "PwdBase.FnCaption" and "pwdbase.fncaption" set
    // the same entry.
    registry.Translations.insert_or_assign(AsciiLowerCase(fullName), std::string(text));
}

void ClearResourceTranslations() {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    registry.Translations.clear();
}

}  // namespace qv
