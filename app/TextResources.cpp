/*
 * Looks up a text resource compiled into the program by name, comparing ASCII letters without
 * case. The first matching entry wins, and its bytes are copied into text.
 */
#include "app/TextResources.h"

namespace qv {
namespace {

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    }
    return true;
}

}  // namespace

bool FindTextResource(std::string_view name, std::string& text) {
    for (const TTextResource& resource : CompiledTextResources()) {
        // Entries without a name are skipped. When nothing matches, text is left untouched.
        if (resource.Name == nullptr || !SameNameNoCase(resource.Name, name)) continue;
        text.assign(reinterpret_cast<const char*>(resource.Data), resource.Size);
        return true;
    }
    return false;
}

}  // namespace qv
