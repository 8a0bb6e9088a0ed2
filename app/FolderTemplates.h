#pragma once

// The built-in folder templates: text resources that describe a field layout in Key=Value lines,
// and the index that lists them with their icons.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class TPwdFolder;

/// The most fields a template may declare; a larger FieldCount is taken for damage.
inline constexpr int kMaxTemplateFields = 1000;
/// The widest column a template may ask for, in characters; wider ones are cut to it.
inline constexpr int kMaxTemplateCharWidth = 1000;

/// Gives folder its own layout as text describes it; column widths in characters become pixels
/// through the controller's field-size unit (7 without a controller). Names stay as written.
/// Raises "Folder is not empty." for a folder that holds items and "Access denied." without
/// right A, both before the folder's layout is touched; "The data is damaged." for a FieldCount
/// above kMaxTemplateFields or a field type or subtype the model does not know, likewise before.
/// A FieldCount below 0 gives no fields.
void LoadFolderTemplate(TPwdFolder& folder, std::string_view text);

/// The templates of the "ftpl_index" resource in its order: name and icon number (0 when the
/// number is missing or bad). Empty when the resource is missing.
std::vector<std::pair<std::string, int>> FolderTemplateIndex();

}  // namespace qv
