/*
 * Gives the desktop controller its XDG data folder and a screen-scaled field height unit.
 */
#include "app/PwdMgrDeskApp.h"

namespace qv {

std::string TPwdMgrDeskApp::GetDataDir() {
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

int TPwdMgrDeskApp::GetFieldHeightUnit() {
    // An empty ScaleX leaves the unit unscaled at 7.
    return ScaleX ? ScaleX(7) : 7;
}

}  // namespace qv
