/*
 * Registers the unit's message texts, expanded from QV_PWDBASE_STRINGS, under the unit name
 * "pwdbase".
 */
#include "database/PwdResources.h"

#include "base/ResStrings.h"

namespace qv {

void RegisterPwdBaseStrings() {
    static constexpr TResStringDef kTable[] = {QV_PWDBASE_STRINGS(QV_RES_STRING_DEF)};
    RegisterResourceStrings("pwdbase", kTable);
}

}  // namespace qv
