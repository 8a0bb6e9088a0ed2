// The desktop program quorvane: the data module starts the controller and fills the icon list,
// the main window runs until the user closes it, and the data module ends the controller after
// the window has gone.

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <exception>
#include <string>

#include "app/PwdMgrApp.h"
#include "app/PwdMgrDeskApp.h"
#include "app/SysRoutines.h"
#include "ui/platform/Application.h"
#include "ui/widgets/MBox.h"
#include "ui/platform/IniSettings.h"
#include "ui/mainwindow/MainForm.h"
#include "ui/platform/Scaler.h"
#include "ui/platform/data.h"

namespace {

/// An exception that got past a handler's own guard, shown in the program's error box.
void ShowException(std::exception_ptr error) {
    const std::string message = qv::StartupErrorBox(error).Text;
    try {
        if (qv::GlobalApp()) qv::GlobalApp()->ResetWait();
        qv::MsgBox(message, qv::mbIconError);
    } catch (...) {
        qv::LogException("The error box failed: %s", 0);
    }
}

/// For the smoke test and the start-up benchmark: QV_SMOKE_CLOSE_AFTER_MS milliseconds after the
/// main window is on the screen it is closed as its close button closes it, so the run ends
/// through the user's own path. Read only when set.
void ArmSmokeClose(QWidget& window) {
    const char* value = std::getenv("QV_SMOKE_CLOSE_AFTER_MS");
    if (value == nullptr) return;
    const int delay = std::atoi(value);
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, delay] {
        qv::GuardedCall([&window, poll, delay] {
            if (!window.windowHandle() || !window.windowHandle()->isExposed()) return;
            poll->stop();
            QTimer::singleShot(delay, &window, [&window] { qv::GuardedCall([&window] { window.close(); }); });
        });
    });
    poll->start(10);
}

}  // namespace

int main(int argc, char** argv) {
    qv::TApplication application(argc, argv);
    qv::InitScaling();
    qv::InstallScaleHook();
    qv::TApplication::HandleException = &ShowException;
    int result = 0;
    try {
        qv::TDM dm;
        dm.Startup();
        qv::TMainForm form(*dm.Settings);
        qv::SetMainForm(&form);
        form.show();
        ArmSmokeClose(form);
        result = application.exec();
    } catch (...) {
        // The start failed, or the event loop itself: the message as the box's text, which every
        // window manager shows in full (a title may be cut short or not shown at all).
        const qv::TErrorBoxText box = qv::StartupErrorBox(std::current_exception());
        QMessageBox critical(QMessageBox::Critical, QString::fromStdString(box.Title), QString::fromStdString(box.Text));
        // A message that starts with a tag would otherwise be taken for markup.
        critical.setTextFormat(Qt::PlainText);
        critical.exec();
        result = 1;
    }
    qv::TApplication::HandleException = nullptr;
    return result;
}
