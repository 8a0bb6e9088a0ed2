// The widget tests need one QApplication for the whole run; Qt's offscreen platform (set by
// ctest) needs no display.
#include <gtest/gtest.h>

#include "ui/platform/Application.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qv::TApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
