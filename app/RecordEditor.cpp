#include "app/RecordEditor.h"

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "database/PwdBase.h"

namespace qv {

// TODO(record editor): placeholders.
bool TRecordEditorField::RevealPassword() { return true; }
TRecordEditor::TRecordEditor(TPwdMgrApp& app) : TCustomEditor(app) { Fields().SetItemClass<TRecordEditorField>(); }
TRecordEditorField& TRecordEditor::Field(std::int32_t index) const {
    return static_cast<TRecordEditorField&>(Fields()[index]);
}
void TRecordEditor::LoadFields() {}
bool TRecordEditor::ApplyValues(bool) { return true; }
bool TRecordEditor::Validate() { return true; }

TPwdItem* TDataView::EditRecord(bool, TPwdItem*, bool, const std::string&) { return nullptr; }

}  // namespace qv
