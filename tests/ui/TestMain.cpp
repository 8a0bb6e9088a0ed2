// The widget tests need one QApplication for the whole run; Qt's offscreen platform (set by
// ctest) needs no display.
#include "tests/ui/TestMain.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "ui/platform/Application.h"

namespace qv::test {

namespace {
std::string g_qtSettingsFolder;
}  // namespace

const std::string& RunQtSettingsFolder() { return g_qtSettingsFolder; }

}  // namespace qv::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qv::TApplication application(argc, argv);
    const QTemporaryDir qtSettings;
    qv::test::g_qtSettingsFolder = qtSettings.path().toStdString();
    qv::KeepQtSettingsIn(qv::test::g_qtSettingsFolder);
    return RUN_ALL_TESTS();
}
