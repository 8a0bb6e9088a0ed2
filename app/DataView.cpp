#include "app/DataView.h"

#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "database/PwdBase.h"

namespace qv {

// TODO(data view): placeholders.
TDataView::TDataView(TPwdMgrApp& app)
    : TPwdItemsList(nullptr, nullptr, true), m_app(app), m_recordEditor(std::make_unique<TRecordEditor>(app)) {}
TDataView::~TDataView() {
    Follow(nullptr);
}
void TDataView::Follow(TPwdBase* db) {
    if (RegisteredWith == db) return;
    if (RegisteredWith != nullptr) RegisteredWith->UnregisterView(this);
    if (db != nullptr) db->RegisterView(this);
    SetTakesNewRecords(false);
}
void TDataView::SetCurrentFolder(TPwdFolder*) {}
void TDataView::SetFocusedItem(TPwdItem*) {}
void TDataView::FocusItemByGuid(const TGuid&) {}
bool TDataView::GetSelected(int) const { return false; }
void TDataView::SetSelected(int, bool) {}
void TDataView::SetItemSelected(TPwdItem*, bool) {}
void TDataView::ClearSelection() {}
std::string TDataView::GetPath() const { return {}; }
void TDataView::UpdatePath() {}
void TDataView::Refresh(bool) {}
void TDataView::DatabaseClosed(TPwdBase&) {}
void TDataView::SaveSelection() {}
void TDataView::DropSavedSelection() {}
bool TDataView::TakeSavedSelection(const TGuid&) { return false; }
void TDataView::BeginUpdate() {}
void TDataView::EndUpdate() {}
void TDataView::Changed(int) {}
void TDataView::BeginSync() { ++m_syncCount; }
void TDataView::EndSync() { --m_syncCount; }
bool TDataView::DeleteSelected() { return false; }
bool TDataView::Locate(TPwdItem*) { return false; }
std::vector<TPwdField*> TDataView::GetCopyFields() { return {}; }
void TDataView::CopyField(int) {}

}  // namespace qv
