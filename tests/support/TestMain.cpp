// Main of the tests without screens.
#include <gtest/gtest.h>

#include "TestRun.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return morvane::test::RunTests();
}
