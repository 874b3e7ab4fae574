#pragma once
// Where tests find the source tree, the shared sample files, the fixture
// images built at test time, and where GUI tests leave their grabs.
#include <filesystem>
#include <string>

namespace morvane::test {

std::filesystem::path SourceDir();
std::filesystem::path SharedDir();   // ../shared beside the checkout
std::filesystem::path FixtureDir();  // built by tests/fixtures/build-all.sh
std::filesystem::path GrabDir();     // created on first use
std::filesystem::path BinaryDir();

// A fixture image by file name, e.g. "fat32.img"; empty path when it was not
// built (the caller skips with the reason from FixtureMissingReason()).
std::filesystem::path FixtureImage(const std::string& name);
std::string FixtureMissingReason(const std::string& name);

// Whether the tests run under CI=true, where every tool the fixtures need is
// installed; and whether a tool is on PATH.
bool UnderCi();
bool HaveTool(const std::string& name);

// Runs a shell command with its standard error joined to its output; the
// status is pclose's (0 on success), -1 when it could not be started.
struct CommandRun {
    int status = -1;
    std::string output;
};
CommandRun RunShell(const std::string& command);

// Runs a shell command: its standard output (its standard error goes where
// the test's goes), and in *status its exit status (-1 when it could not be
// started or did not exit normally).
std::string RunCommand(const std::string& command, int* status = nullptr);

// Runs binary with args (already quoted as the shell needs), its standard
// error dropped: the exit code (-1 when it did not exit normally) and the
// standard output.
struct ToolRun {
    int status = -1;
    std::string out;
};
ToolRun RunTool(const std::string& binary, const std::string& args);

// Skips a test whose fixture needs `tool` when it is missing; under CI the
// missing tool fails the test.
#define REQUIRE_TOOL(tool)                                                               \
    do {                                                                                 \
        if (!::morvane::test::HaveTool(tool)) {                                          \
            if (::morvane::test::UnderCi()) FAIL() << (tool) << " is expected under CI"; \
            GTEST_SKIP() << (tool) << " is not installed";                               \
        }                                                                                \
    } while (0)

// For a test that cannot run because a tool or module it needs is missing:
// skips it, or fails it under CI, where everything the tests need is
// installed. Stream the reason into it: SKIP_UNLESS_CI() << "xorriso is not installed";
#define SKIP_UNLESS_CI()                                                                                            \
    return ::testing::internal::AssertHelper(::morvane::test::UnderCi() ? ::testing::TestPartResult::kFatalFailure \
                                                                         : ::testing::TestPartResult::kSkip,         \
                                             __FILE__, __LINE__,                                                    \
                                             ::morvane::test::UnderCi() ? "expected under CI: " : "") =            \
        ::testing::Message()

// Whether a tool works: probe, a shell command that runs it on an input it
// must read, exits with status 0 (each probe runs once per process).
bool ToolWorks(const std::string& probe);

// REQUIRE_TOOL for a tool that must also pass probe: an install that fails
// on a known-good input (a module or library missing) counts as missing.
#define REQUIRE_WORKING_TOOL(tool, probe)                                                                    \
    do {                                                                                                     \
        REQUIRE_TOOL(tool);                                                                                  \
        if (!::morvane::test::ToolWorks(probe)) {                                                            \
            if (::morvane::test::UnderCi()) FAIL() << (tool) << " fails on a known-good input: " << (probe); \
            GTEST_SKIP() << (tool) << " is installed but fails on a known-good input: " << (probe);          \
        }                                                                                                    \
    } while (0)

// A fresh private temporary directory, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
private:
    std::filesystem::path m_path;
};

}  // namespace morvane::test
