#pragma once
// Shared steps of the saving tests: scan a fixture image with the real scan
// worker, read its manifest, run oracle commands, and a scripted prompt.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sha256.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/ScanWorker.h"
#include "save/SaveLogic.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {

// The rows of a tab-separated file after its header line, split at tabs.
std::vector<std::vector<std::string>> ReadTsvRows(const std::filesystem::path& file);

struct ManifestRow {
    std::string state, type;
    uint64_t size = 0;
    std::string sha256, path;
};
std::vector<ManifestRow> ReadSaveManifest(const std::filesystem::path& file);

// Attaches the image, builds the drive list and runs a scan of scanMode on
// its first volume through ScanThreadProc (Raw scans look for the built-in
// default file types). False when the volume is not found or the scan found
// nothing.
bool ScanFixture(AppState& app, const std::filesystem::path& image, int scanMode);

// The destination dialog's OK on app: the choices checked against the
// current source, and the request it makes stored in app.save as the dialog
// stores it.
SaveOkResult AcceptSaveRecoveryOn(AppState& app, const SaveRecoveryChoices& choices, IQuestionSink& questions);

// Runs body in a child process whose files cannot grow past limitBytes (a
// write beyond fails with EFBIG: SIGXFSZ is ignored there), as under
// `ulimit -f`. Returns body's result as the child's exit status (0..255),
// -1 when the child did not exit normally.
int RunWithFileSizeLimit(uint64_t limitBytes, const std::function<int()>& body);

// Entries of a folder tree whose names mark a temporary file of a save
// (".vornhal-*.part"), relative to root.
std::vector<std::string> LeftoverTemporaryFiles(const std::filesystem::path& root);

// text n times over (long names made of one character).
std::string Repeat(const std::string& text, int n);

std::string ShellQuote(const std::string& text);

// The process's time zone for one test (TZ), restored after it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_old) setenv("TZ", m_old->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

// Answers the saving prompts by style from a script; records every question.
class ScriptedQuestions : public IQuestionSink {
public:
    int Ask(const std::string& text, int picture, int style) override;
    std::map<int, int> answers;  // style -> answer (missing: the style's default)
    std::vector<std::pair<int, std::string>> asked;
    std::mutex mutex;
};

}  // namespace morvane::test
