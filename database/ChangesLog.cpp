#include "database/ChangesLog.h"

#include "database/PwdServices.h"

namespace qv {

SecureString TPwdBaseChangeRec::GetOldValue() const {
    return UnmaskString(m_oldValue);
}
SecureString TPwdBaseChangeRec::GetNewValue() const {
    return UnmaskString(m_newValue);
}
void TPwdBaseChangeRec::SetOldValue(std::string_view text) {
    m_oldValue = MaskString(text);
}
void TPwdBaseChangeRec::SetNewValue(std::string_view text) {
    m_newValue = MaskString(text);
}

TPwdBaseChangeRec& TPwdBaseChangesLog::Add() {
    m_entries.push_back(std::make_unique<TPwdBaseChangeRec>());
    return *m_entries.back();
}

}  // namespace qv
