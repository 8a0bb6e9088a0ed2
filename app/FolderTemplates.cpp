#include "app/FolderTemplates.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "app/PwdMgrApp.h"
#include "app/TextResources.h"
#include "base/Exception.h"
#include "base/Locale.h"
#include "database/PwdBase.h"

namespace qv {
namespace {

namespace pwd = res::pwdbase;

/// The pixels of one character when no controller says otherwise.
constexpr int kDefaultFieldUnit = 7;

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

/// Calls fn for every line of text; CR LF, CR and LF each end a line.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        fn(text.substr(start, i - start));
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) fn(text.substr(start));
}

/// The integer settings of a template as the layout reads them (keys without regard to case, the
/// first line of a key wins), for the checks made before the folder's layout is given up.
class TTemplateNumbers final {
public:
    explicit TTemplateNumbers(std::string_view text) {
        ForEachLine(text, [this](std::string_view line) {
            const std::size_t eq = line.find('=');
            if (eq != std::string_view::npos) m_values.emplace(UpperAscii(line.substr(0, eq)), line.substr(eq + 1));
        });
    }

    std::int32_t Int(const std::string& key, std::int32_t fallback) const {
        const auto found = m_values.find(UpperAscii(key));
        std::int32_t number;
        return found != m_values.end() && TryStrToInt(found->second, number) ? number : fallback;
    }

private:
    std::unordered_map<std::string, std::string_view> m_values;
};

/// Refuses a text that would make the layout allocate without bound, or hold a field that the
/// database could save but never read back (an unknown type or subtype, including the type 0 of a
/// field without a Type line).
void CheckTemplate(std::string_view text) {
    const TTemplateNumbers numbers(text);
    const std::int32_t count = numbers.Int("FieldCount", 0);
    if (count > kMaxTemplateFields) throw Exception(pwd::sDataDamaged);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (!IsValidFieldType(numbers.Int("Type" + n, 0)) || !IsValidFieldSubType(numbers.Int("SubType" + n, 0)))
            throw Exception(pwd::sDataDamaged);
    }
}

std::int32_t PixelWidth(std::int32_t chars, int unit) {
    const std::int64_t pixels = std::int64_t{std::min(chars, std::int32_t{kMaxTemplateCharWidth})} * unit;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(pixels, 1, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void LoadFolderTemplate(TPwdFolder& folder, std::string_view text) {
    // The layout's own load makes these checks too, but only after the folder's layout has been
    // replaced by an empty one: a refused load must leave the folder as it was.
    if (folder.GetItems().Count() > 0) throw Exception(pwd::sFolderNotEmpty);
    if (TPwdBase* base = folder.GetBase()) base->CheckRights("A");
    CheckTemplate(text);

    folder.ResetFields(0);
    TPwdFieldsList& layout = *folder.OwnFields();
    layout.LoadTemplate(text);

    TPwdMgrApp* app = GlobalApp();
    const int unit = app != nullptr ? app->GetFieldHeightUnit() : kDefaultFieldUnit;
    for (int i = 0; i < layout.Count(); ++i) {
        TPwdField* field = layout.GetField(i);
        // 0 keeps the model's default width; a negative width is damage and is treated alike.
        if (field->CharWidth() > 0) field->SetCharWidth(PixelWidth(field->CharWidth(), unit));
    }
}

std::vector<std::pair<std::string, int>> FolderTemplateIndex() {
    std::vector<std::pair<std::string, int>> templates;
    std::string text;
    if (!FindTextResource("ftpl_index", text)) return templates;
    ForEachLine(text, [&templates](std::string_view line) {
        if (line.empty()) return;
        const std::size_t eq = line.find('=');
        std::int32_t icon = 0;
        if (eq == std::string_view::npos || !TryStrToInt(line.substr(eq + 1), icon)) icon = 0;
        templates.emplace_back(std::string(line.substr(0, eq)), icon);
    });
    return templates;
}

}  // namespace qv
