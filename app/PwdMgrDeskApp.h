#pragma once

// The desktop program's controller: its data folder and the screen's size unit.

#include <functional>
#include <string>

#include "app/PwdMgrApp.h"

namespace qv {

class TPwdMgrDeskApp final : public TPwdMgrApp {
public:
    /// ${XDG_DATA_HOME:-~/.local/share}/Quorvane/, holding settings.ini and databases/.
    std::string GetDataDir() override;
    /// ScaleX(7).
    int GetFieldHeightUnit() override;

    /// Scales a pixel size for the screen; the desktop program sets it (identity until then).
    static inline std::function<int(int)> ScaleX;

protected:
    template <class T>
    friend std::unique_ptr<T> CreateController(TAppSeams seams);
    using TPwdMgrApp::TPwdMgrApp;
};

}  // namespace qv
