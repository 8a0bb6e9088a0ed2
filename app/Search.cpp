/*
 * Runs the Search command and keeps its hits. TPwdMgrApp::Search builds the dialog from the
 * settings, reads the answers back, stores the three flags and passes them to DoSearch. DoSearch
 * fills m_searchResults from the folder, or empties it when the folder's database is not open.
 * TSearchResults keeps each hit's GUID with its database's GUID, so that Refresh(true) can find
 * the same items again after a reload.
 */
#include "app/Search.h"

#include "app/PwdMgrApp.h"
#include "base/IniFile.h"
#include "database/PwdBase.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

// These key names double as the dialog's field names, so FieldByName reads back exactly the fields
// that Search added.
constexpr char kSection[] = "Search";
constexpr char kText[] = "Text";
constexpr char kIgnoreCase[] = "IgnoreCase";
constexpr char kExactMatch[] = "ExactMatch";
constexpr char kRecursive[] = "Recursive";

}  // namespace

// =============================================================================================
// TSearchResults

TSearchResults::TSearchResults(TPwdMgrApp& app) : TDataView(app) {
    // Records created later do not belong to the hits.
    SetTakesNewRecords(false);
}

void TSearchResults::Fill(TPwdFolder& folder, const TPwdSearchParams& params) {
    // An empty text is refused before the list is touched: the previous hits stay.
    folder.Search(params.Text, params, *this);
    // The GUIDs are cleared only after Search returned, so a refused search leaves them matching
    // the old list.
    m_hits.clear();
    TPwdBase* base = folder.GetBase();
    // A folder without a base leaves a null GUID, which makes a later Refresh find nothing.
    m_databaseGuid = base != nullptr ? base->Guid() : TGuid{};
    m_hits.reserve(static_cast<std::size_t>(Count()));
    for (TPwdItem* item : *this) m_hits.push_back(item->Guid());
}

void TSearchResults::ClearResults() {
    Clear();
    m_hits.clear();
    m_databaseGuid = TGuid{};
}

void TSearchResults::Refresh(bool reload) {
    if (!reload) return;
    Clear();
    // A null GUID means no search yet or ClearResults, and the list stays empty.
    TPwdBase* base = IsNullGuid(m_databaseGuid) ? nullptr : App().DatabaseList().FindByGuid(m_databaseGuid);
    if (base == nullptr || !base->IsOpen()) return;
    Follow(base);
    // A GUID that is no longer found is left out, so the list may shrink after a reload.
    for (const TGuid& guid : m_hits)
        if (TPwdItem* item = base->FindFolder(guid, true)) Add(item);
}

// =============================================================================================
// The command

bool TPwdMgrApp::Search() {
    TPwdBase* db = GetCurrentDatabase();
    if (db == nullptr) return false;
    TSearchParamsUI& editor = *m_searchEditor;
    TIniFile& settings = GetSettings();
    TPwdSearchParams params;
    {
        // The wait scope ends before Execute, so it covers only building the dialog, not the time
        // the user spends in it.
        TWaitScope wait(*this);
        editor.Fields().Clear();
        editor.SetCaption(app::sSearch);
        editor.SetMode(true);
        // The text is never stored (people search for passwords): each search starts empty.
        editor.Fields().Add(kText, app::sSearchText, "");
        const auto addBoolean = [&](const char* name, const char* caption, bool defaultValue) {
            // A boolean field holds "1" when set and an empty text when not.
            editor.Fields().Add(name, caption, settings.ReadBool(kSection, name, defaultValue) ? "1" : "");
        };
        addBoolean(kIgnoreCase, app::sIgnoreCase, true);
        addBoolean(kExactMatch, app::sExactMatch, false);
        addBoolean(kRecursive, app::sRecursive, true);
    }
    const TEditorSession session(editor);
    if (!editor.Execute()) return false;
    const TEditorFields& fields = editor.Fields();
    params.Text = fields.FieldByName(kText).Value();
    params.IgnoreCase = fields.FieldByName(kIgnoreCase).AsBoolean();
    params.ExactMatch = fields.FieldByName(kExactMatch).AsBoolean();
    params.Recursive = fields.FieldByName(kRecursive).AsBoolean();
    params.SkipDateFields = false;
    // A text stored by an earlier version goes too.
    settings.DeleteKey(kSection, kText);
    settings.WriteBool(kSection, kIgnoreCase, params.IgnoreCase);
    settings.WriteBool(kSection, kExactMatch, params.ExactMatch);
    settings.WriteBool(kSection, kRecursive, params.Recursive);
    // Only the interactive command shows the "no items found" message.
    const bool found = DoSearch(*db, params);
    if (!found) MessageBox(app::sNoItemsFound, mbIconInformation);
    return found;
}

bool TPwdMgrApp::DoSearch(TPwdFolder& folder, const TPwdSearchParams& params) {
    const TWaitScope wait(*this);
    TPwdBase* base = folder.GetBase();
    // A closed or missing database empties the list, so hits from an earlier search do not remain.
    if (base != nullptr && base->IsOpen())
        m_searchResults->Fill(folder, params);
    else
        m_searchResults->ClearResults();
    return m_searchResults->Count() > 0;
}

}  // namespace qv
