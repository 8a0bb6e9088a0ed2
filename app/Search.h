#pragma once

// The Search command's dialog model and the list of hits that the search-results panel shows.

#include <vector>

#include "app/DataView.h"
#include "app/Editors.h"
#include "base/Guid.h"

namespace qv {

class TPwdBase;
class TPwdFolder;
struct TPwdSearchParams;

/// The search dialog's model: fields "Text", "IgnoreCase", "ExactMatch" and "Recursive".
class TSearchParamsUI final : public TCustomEditor {
public:
    explicit TSearchParamsUI(TPwdMgrApp& app) : TCustomEditor(app) {}
};

/// The items the last search found. They are kept by GUID too, so that after their database was
/// read again from its file (every item object new) the same hits are found again.
class TSearchResults final : public TDataView {
public:
    explicit TSearchResults(TPwdMgrApp& app);

    /// Searches folder with params; the previous hits go. An empty text raises "Empty search
    /// text.".
    void Fill(TPwdFolder& folder, const TPwdSearchParams& params);
    /// Forgets every hit.
    void ClearResults();
    /// reload: the databases were read again; the hits are looked up again by GUID in the
    /// database they were found in (none when it is gone or closed). Otherwise the list stays.
    void Refresh(bool reload) override;

private:
    TGuid m_databaseGuid{};
    std::vector<TGuid> m_hits;
};

}  // namespace qv
