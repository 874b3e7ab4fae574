#include "TestRun.h"

#include <gtest/gtest.h>

namespace morvane::test {

int RunTests() {
    const int code = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (code == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0 && run.failed_test_count() == 0)
        return kAllSkippedCode;
    return code;
}

}  // namespace morvane::test
