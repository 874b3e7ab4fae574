#pragma once
// Runs the selected tests. ctest runs one test suite per process, so a run
// whose every case was skipped (a missing tool) exits with kAllSkippedCode,
// which ctest reports as skipped instead of passed.
namespace morvane::test {

inline constexpr int kAllSkippedCode = 77;

// RUN_ALL_TESTS(), with kAllSkippedCode when cases ran, none failed and every
// one of them was skipped.
int RunTests();

// Whether this run runs a test of the source file `file` (pass __FILE__).
// The test sets of a folder share one executable, so a global environment
// that makes fixtures for the tests of one file asks this first and does
// nothing in the runs of the other files' suites.
bool RunsTestsOf(const char* file);

}  // namespace morvane::test
