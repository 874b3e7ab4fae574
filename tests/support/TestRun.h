#pragma once
// Runs the selected tests. ctest runs one test suite per process, so a run
// whose every case was skipped (a missing tool) exits with kAllSkippedCode,
// which ctest reports as skipped instead of passed.
namespace morvane::test {

inline constexpr int kAllSkippedCode = 77;

// RUN_ALL_TESTS(), with kAllSkippedCode when cases ran, none failed and every
// one of them was skipped.
int RunTests();

}  // namespace morvane::test
