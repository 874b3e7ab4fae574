#include "TestRun.h"

#include <gtest/gtest.h>

#include <cstring>

#include "OwnDevices.h"

namespace morvane::test {

int RunTests() {
    KeepToOwnDevices();
    const int code = RUN_ALL_TESTS();
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    if (code == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0 && run.failed_test_count() == 0)
        return kAllSkippedCode;
    return code;
}

bool RunsTestsOf(const char* file) {
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < run.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *run.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo& test = *suite.GetTestInfo(j);
            if (test.should_run() && std::strcmp(test.file(), file) == 0) return true;
        }
    }
    return false;
}

}  // namespace morvane::test
