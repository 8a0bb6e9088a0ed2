#include "ui/MainForm.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

#include "app/PwdMgrApp.h"
#include "ui/Application.h"
#include "ui/CustomSettings.h"

namespace qv {

namespace {

// The size of a first start, in pixels at the usual 96 dpi; scaled with the font.
constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 560;

}  // namespace

TMainForm::TMainForm(TCustomSettings& settings, QWidget* parent) : QMainWindow(parent), TFormEx(static_cast<QWidget&>(*this)) {
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QString::fromUtf8(kProductTitle));
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("CentralArea"));
    setCentralWidget(central);

    // Grown with the font, so that a large system font does not cramp the first window.
    const int scale = std::max(1000, fontMetrics().height() * 1000 / 16);
    resize(kDefaultWidth * scale / 1000, kDefaultHeight * scale / 1000);

    if (!LoadPosition(settings)) {
        QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            const QRect area = screen->availableGeometry();
            resize(std::min(width(), area.width()), std::min(height(), area.height()));
            move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
        }
    }
}

void TMainForm::closeEvent(QCloseEvent* event) {
    GuardedCall([this] { SavePosition(); });
    QMainWindow::closeEvent(event);
}

}  // namespace qv
