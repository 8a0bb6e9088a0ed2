#pragma once

#include <string>
#include <vector>

#include "app/Editors.h"

namespace qv {

/// The log-on dialog's model: fields "user" and "password", and the user names the dialog
/// offers for "user".
class TUserLogonUI final : public TCustomEditor {
public:
    explicit TUserLogonUI(TPwdMgrApp& app) : TCustomEditor(app) {}

    std::vector<std::string>& UserNames() { return m_userNames; }
    const std::vector<std::string>& UserNames() const { return m_userNames; }

private:
    std::vector<std::string> m_userNames;
};

}  // namespace qv
