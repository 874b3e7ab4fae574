/*
 * Takes a save test from a disk image to a stored save request, and supplies the helpers that
 * check the result. ScanFixture goes from image path to volume slot to drive node, leaves that
 * node as the current drive and fills the found list in the same AppState. AcceptSaveRecoveryOn
 * then reads that drive, so a test of a scanned source must scan first. The file size limit is set
 * in a forked child, which keeps it out of the test process.
 */
#include "SaveTestSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/DriveListBuilder.h"
#include "app/FoundFiling.h"
#include "app/HeaderListApp.h"
#include "app/ScanWorker.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "engines/RegisterEngines.h"
#include "device/DeviceMap.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "signatures/HeaderList.h"

namespace fs = std::filesystem;

namespace morvane::test {

std::vector<std::vector<std::string>> ReadTsvRows(const fs::path& file) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(file);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> f;
        std::stringstream ss(line);
        // Empty fields between tabs are kept, but one after the last tab is not: "a\t\tb" gives
        // three fields, "a\tb\t" two.
        std::string part;
        while (std::getline(ss, part, '\t')) f.push_back(part);
        rows.push_back(std::move(f));
    }
    return rows;
}

std::vector<ManifestRow> ReadSaveManifest(const fs::path& file) {
    std::vector<ManifestRow> rows;
    for (const auto& f : ReadTsvRows(file)) {
        // A row whose fifth field is empty arrives with four fields, so it is dropped here too. A
        // size that does not start with a number makes stoull throw.
        if (f.size() < 5) continue;
        rows.push_back({f[0], f[1], std::stoull(f[2]), f[3], f[4]});
    }
    return rows;
}

bool ScanFixture(AppState& app, const fs::path& image, int scanMode) {
    setenv(kAttachImagesEnv, image.c_str(), 1);
    BuildDriveList(app);
    std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    if (!map) return false;
    int slot = -1;
    for (const VolumeEntry& v : map->volumes) {
        // With an error code, a path that cannot be compared counts as no match instead of
        // throwing.
        std::error_code ec;
        if (v.isImage && fs::equivalent(v.devicePath, image, ec)) {
            slot = v.slot;
            break;
        }
    }
    if (slot < 0) return false;
    DriveNode* node = nullptr;
    for (DriveNode* n = app.source.m_pDriveList; n; n = n->next) {
        const VolumeDetail* v = n->Volume();
        if (v && n->kind == NODE_VOLUME && v->letterIndex == slot) {
            node = n;
            break;
        }
    }
    if (!node) return false;
    app.source.m_pCurrentDrive = node;
    app.scan.m_nScanMode = scanMode;
    app.source.m_nSourceKind = SOURCE_LOCAL;
    // Advance scans read the volume as the file system it holds.
    const VolumeDetail* volume = node->Volume();
    // Volume() cannot be null here, as the search above tested it. Any other file system code
    // falls through to FAT.
    app.scan.m_nAdvanceFsChoice = IsNtfsFsCode(volume->fsCode)      ? SCAN_AS_NTFS
                                  : volume->fsCode == FS_CODE_EXFAT ? SCAN_AS_EXFAT
                                                                    : SCAN_AS_FAT;
    if (scanMode == SCAN_RAW) {
        // The file types a Raw scan looks for: the built-in default set.
        app.signatures.m_pMasterHeaderList = std::make_shared<HeaderList>(BuiltInHeaderList());
        app.signatures.m_pActiveHeaderList = std::make_shared<HeaderList>();
        app.signatures.m_bSetRaw = 0;
        BuildDefaultHeaderList(app);
    }
    FoundListOf(app).SetNextTypeNodeId(-16);
    RegisterBuiltInEngines();
    NullScanProgress progress;
    RecordingQuestionSink questions(ANSWER_NO);
    ScanThreadOptions options;
    options.questions = &questions;
    ScanThreadProc(app, progress, options);
    // The tree's root is itself a record, so a count of 1 means nothing was found.
    return FoundListOf(app).Count() > 1;
}

int RunWithFileSizeLimit(uint64_t limitBytes, const std::function<int()>& body) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limitBytes, limitBytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(255);
        const int rc = body();
        // _exit flushes no stdio buffers and runs no destructors or exit handlers inherited from
        // the parent. Only the low 8 bits survive: 256 reads as 0, and -1 as 255, the same as a
        // failed setrlimit.
        std::fflush(nullptr);
        ::_exit(rc & 0xFF);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> LeftoverTemporaryFiles(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    // An error ends the walk and keeps what was found so far; a missing root gives an empty list.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(".vornhal-", 0) == 0) found.push_back(fs::relative(it->path(), root).string());
    }
    return found;
}

std::string Repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

std::string ShellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q.push_back(c);
    }
    return q + "'";
}

int ScriptedQuestions::Ask(const std::string& text, int, int style) {
    std::lock_guard lock(mutex);
    // Recorded before the lookup, so questions without a scripted answer are listed too.
    asked.emplace_back(style, text);
    auto it = answers.find(style);
    if (it != answers.end()) return it->second;
    return style == MSGBOX_STYLE_OK ? ANSWER_OK : ANSWER_CANCEL;
}

SaveOkResult AcceptSaveRecoveryOn(AppState& app, const SaveRecoveryChoices& choices, IQuestionSink& questions) {
    const SaveOkOutcome outcome = AcceptSaveRecovery(app.source.m_pCurrentDrive, app.save, choices, questions);
    // Assigning through the base type replaces only the request part of app.save. Without a
    // request, app.save is not assigned here.
    if (outcome.request) static_cast<SaveRequest&>(app.save) = *outcome.request;
    return outcome.result;
}

}  // namespace morvane::test
