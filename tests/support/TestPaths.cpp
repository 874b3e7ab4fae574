#include "TestPaths.h"

#include "OwnDevices.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace morvane::test {

static fs::path FromEnvOr(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v) return fs::path(v);
    return fs::path(fallback);
}

fs::path SourceDir() { return FromEnvOr("MORVANE_SOURCE_DIR", MORVANE_TEST_SOURCE_DIR); }
fs::path SharedDir() { return FromEnvOr("MORVANE_SHARED_DIR", MORVANE_TEST_SOURCE_DIR "/../shared"); }
fs::path FixtureDir() { return FromEnvOr("MORVANE_FIXTURES", MORVANE_TEST_FIXTURE_DIR); }
fs::path BinaryDir() { return FromEnvOr("MORVANE_BINARY_DIR", MORVANE_TEST_BINARY_DIR); }

fs::path GrabDir() {
    fs::path dir = FromEnvOr("MORVANE_GRAB_DIR", MORVANE_TEST_BINARY_DIR "/grabs");
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

fs::path FixtureImage(const std::string& name) {
    fs::path p = FixtureDir() / name;
    std::error_code ec;
    return fs::is_regular_file(p, ec) ? p : fs::path();
}

std::string FixtureMissingReason(const std::string& name) {
    fs::path why = FixtureDir() / (name + ".skipped");
    std::ifstream in(why);
    std::string text;
    if (in) std::getline(in, text);
    if (text.empty()) text = "fixture " + name + " was not built in " + FixtureDir().string();
    return text;
}

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "morvane-test-XXXXXX").string();
    if (char* made = ::mkdtemp(templ.data())) m_path = made;
    OwnFolder(m_path);  // a loop device over a file in it is the run's own
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
}

bool UnderCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

bool HaveTool(const std::string& name) {
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

bool ToolWorks(const std::string& probe) {
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto it = known.find(probe);
    if (it != known.end()) return it->second;
    const bool works = std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
    known.emplace(probe, works);
    return works;
}

ToolRun RunTool(const std::string& binary, const std::string& args) {
    ToolRun run;
    FILE* pipe = ::popen((binary + " " + args + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

CommandRun RunShell(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    run.status = ::pclose(pipe);
    return run;
}

std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace morvane::test
