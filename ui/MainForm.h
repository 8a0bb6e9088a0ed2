#pragma once

// The program's main window. For now an empty window that opens where the user left it and
// remembers its placement when it closes.

#include <QMainWindow>

#include "ui/FormEx.h"

namespace qv {

class TCustomSettings;

class TMainForm final : public QMainWindow, public TFormEx {
    Q_OBJECT
public:
    /// Loads the placement from the section "MainForm" of settings, which must outlive the window;
    /// on the first start (no such section) the window is centred on its screen's work area.
    explicit TMainForm(TCustomSettings& settings, QWidget* parent = nullptr);

protected:
    /// Saves the placement; a failure to write it is shown, and the window closes all the same.
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace qv
