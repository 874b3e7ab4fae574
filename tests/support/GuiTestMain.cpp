// Main of the GUI tests: Qt's offscreen platform, one QApplication for the
// whole run, then GoogleTest, with a bound on every modal window.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

#include "ModalWatchdog.h"
#include "TestRun.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    morvane::test::ModalWatchdog watchdog;
    return morvane::test::RunTests();
}
