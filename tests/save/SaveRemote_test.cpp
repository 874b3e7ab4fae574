// Saving to a folder on the remote agent machine: real scans of the sample
// disk through the test agent, then the saver's copy requests, checked in the
// agent's sandbox against the manifests and replayed against the image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "FileBytes.h"
#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/RemoteHost.h"
#include "app/SaveHost.h"
#include "app/ScanWorker.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "engines/RegisterEngines.h"
#include "engines/ntfs/NtfsData.h"
#include "formats/ExfatDirectory.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/FileTimes.h"
#include "save/RemoteDestination.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace fs = std::filesystem;
using namespace morvane;
using morvane::test::AgentProcess;

namespace {

constexpr const char* kDestFolder = "saved";

std::vector<uint8_t> ImageBytes(const fs::path& image, uint64_t offset, size_t bytes) {
    std::vector<uint8_t> out(bytes, 0);
    std::ifstream f(image, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    return out;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::stringstream ss(text);
    while (std::getline(ss, part, sep)) out.push_back(part);
    return out;
}

// Answers "File Already Exists" with one button and everything else with No.
class ClashAnswers : public IQuestionSink {
public:
    explicit ClashAnswers(int button) : m_button(button) {}
    int Ask(const std::string& text, int, int style) override {
        asked.emplace_back(style, text);
        return style == SAVE_STYLE_FILE_EXISTS ? m_button : ANSWER_NO;
    }
    std::vector<std::pair<int, std::string>> asked;

private:
    int m_button;
};

// Stops the agent when the saver announces its n-th file: the connection
// drops in the middle of the save.
class DropAtFile : public NullScanProgress {
public:
    DropAtFile(std::unique_ptr<AgentProcess>& agent, int n) : m_agent(agent), m_n(n) {}
    void SetText(int controlId, const std::string&) override {
        if (controlId == IDC_SAVE_FILE_TEXT && ++m_files == m_n) m_agent.reset();
    }

private:
    std::unique_ptr<AgentProcess>& m_agent;
    int m_n;
    int m_files = 0;
};

// Live files of the results: relative path -> record.
std::map<std::string, FoundItem> LiveFiles(AppState& app) {
    FoundList& list = FoundListOf(app);
    const FoundHandle head = list.Head();
    auto lock = list.Lock();
    std::map<int32_t, std::pair<std::string, int32_t>> folders;
    std::vector<std::pair<FoundHandle, FoundItem>> files;
    const int32_t rootId = list.RecordLocked(head).itemId;
    for (FoundHandle h = head; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        if (IsFolder(r)) folders[int32_t{r.itemId}] = {Utf16ToUtf8(list.NameLocked(h)), int32_t{r.parentId}};
        else files.emplace_back(h, r);
    }
    std::map<std::string, FoundItem> out;
    for (const auto& [h, r] : files) {
        if (r.flags & (FOUND_FLAG_DELETED | FOUND_FLAG_RAW)) continue;
        std::string path = Utf16ToUtf8(list.NameLocked(h));
        int32_t parent = r.parentId;
        bool deletedParent = false;
        for (int depth = 0; parent != rootId && depth < 64; ++depth) {
            auto it = folders.find(parent);
            if (it == folders.end()) {
                deletedParent = true;
                break;
            }
            path = it->second.first + "/" + path;
            parent = it->second.second;
        }
        if (!deletedParent) out.emplace(path, r);
    }
    return out;
}

// What happens on the agent's side before the question to connect again is
// answered Yes.
enum class AtReconnect {
    Nothing,
    FolderReplaced,  // a file takes the place of the destination folder (moved aside)
    DisksChanged,    // the agent comes back with another disk
};

class SaveRemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = morvane::test::FixtureImage("sample-disk.img");
        if (m_image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
        m_sandbox = m_temp.path() / "sandbox";
        SetReconnectQuestionDelayMs(0);
    }
    void TearDown() override {
        ReleaseAgentClient(m_app);
        FreeDriveList(m_app.source.m_pDriveList);
    }

    // Starts the agent, connects and runs a Quick scan of remote volume n.
    bool ConnectAndScan(int volume, const std::vector<std::string>& faults = {}) {
        m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{m_image.string()}, m_sandbox.string(),
                                                 faults);
        if (!m_agent->Running()) {
            ADD_FAILURE() << m_agent->Error();
            return false;
        }
        std::string error;
        DriveNode* node = ConnectRemoteSource(m_app, m_agent->HostPort(), volume, error, &m_messages);
        if (!node) {
            ADD_FAILURE() << error;
            return false;
        }
        m_app.remote.m_pAgentClient->SetIoTimeoutMs(10000);
        const VolumeDetail* v = node->Volume();
        m_volumeStart = v->startSector;
        m_app.source.m_pCurrentDrive = node;
        m_app.scan.m_nScanMode = SCAN_QUICK;
        m_app.source.m_llRangeStart = v->startSector;
        m_app.source.m_llRangeEnd = v->startSector + v->sectorCount;
        FoundListOf(m_app).SetNextTypeNodeId(-16);
        RegisterBuiltInEngines();
        NullScanProgress progress;
        RecordingQuestionSink questions(ANSWER_NO);
        ScanThreadOptions options;
        options.questions = &questions;
        ScanThreadProc(m_app, progress, options);
        if (FoundListOf(m_app).Count() <= 1) {
            ADD_FAILURE() << "the remote scan found nothing";
            return false;
        }
        return true;
    }

    int Save(IQuestionSink& questions, SaveRunTotals& totals, IScanProgress* progress = nullptr,
             const std::string& folder = kDestFolder) {
        SaveRequest r;
        r.m_nSaveDestKind = SAVE_DEST_REMOTE;
        r.m_szSaveDestPath = "C:\\" + folder;
        NullScanProgress null;
        return SaveAllFound(SaveJobOf(m_app, r), progress ? *progress : null, questions, &totals);
    }

    fs::path Saved() const { return m_sandbox / "C" / kDestFolder; }
    void ExpectCutConnectionCountedAndNamed(int volume, const std::vector<std::string>& fault);
    void ExpectReconnectedSaveStaysInTheChosenFolder(AtReconnect at);
    void ExpectAgentLostAsSource(bool reconnect);
    std::vector<morvane::test::ManifestRow> Manifest(int part) const {
        return morvane::test::ReadSaveManifest(m_image.parent_path() /
                                               ("sample-disk.p" + std::to_string(part) + ".manifest.tsv"));
    }

    // The requests of each saved file, by its path below the destination,
    // followed through the agent's folder commands.
    std::map<std::string, std::vector<std::string>> RequestsByFile() const {
        std::map<std::string, std::vector<std::string>> out;
        std::vector<std::string> folders;
        std::string current;
        for (const std::string& c : m_agent->Commands()) {
            if (c.rfind("6*", 0) == 0) {
                const std::string name = c.substr(2);
                if (name.find('\\') != std::string::npos) folders.clear();
                else folders.push_back(name);
            } else if (c.rfind("7*", 0) == 0) {
                if (!folders.empty()) folders.pop_back();
            } else if (c.rfind("9*", 0) == 0) {
                current.clear();
                for (const std::string& f : folders) current += f + "/";
                current += c.substr(2);
                out[current];
            } else if (c.rfind("11*", 0) == 0 || c.rfind("12*", 0) == 0) {
                out[current].push_back(c);
            } else if (c.rfind("13*", 0) == 0) {
                current.clear();
            }
        }
        return out;
    }

    // What an agent following the protocol writes for these requests, read
    // from the image itself.
    std::vector<uint8_t> Replay(const std::vector<std::string>& requests) const {
        std::vector<uint8_t> out;
        for (const std::string& r : requests) {
            const std::vector<std::string> f = Split(r, '*');
            if (f[0] == "12" && f.size() >= 6) {
                const uint64_t sector = std::stoull(f[1]);
                const uint64_t length = std::stoull(f[2]);
                const uint32_t count = static_cast<uint32_t>(std::stoul(f[3]));
                if (f[4] == "1") {
                    out.insert(out.end(), length, 0);
                } else if (f[5] == "1") {
                    const std::vector<uint8_t> stored = ImageBytes(m_image, sector * 512, length * 512);
                    std::vector<uint8_t> unit(size_t(count) * 8192, 0);
                    uint32_t produced = static_cast<uint32_t>(unit.size());
                    ntfs::NtfsDecompressLznt1(stored, unit.data(), produced);
                    out.insert(out.end(), unit.begin(), unit.begin() + produced);
                } else {
                    const std::vector<uint8_t> data = ImageBytes(m_image, sector * 512, length);
                    out.insert(out.end(), data.begin(), data.end());
                }
            } else if (f[0] == "11" && f.size() >= 5) {
                const uint64_t start = std::stoull(f[4]);
                std::vector<uint8_t> rec = ImageBytes(m_image, (start + std::stoull(f[1])) * 512, 1024);
                if (std::stoull(f[2]) != 0) {
                    const std::vector<uint8_t> half = ImageBytes(m_image, (start + std::stoull(f[2])) * 512, 512);
                    std::copy(half.begin(), half.end(), rec.begin() + 512);
                }
                EXPECT_EQ(std::memcmp(rec.data(), "FILE", 4), 0) << r << " does not name an MFT record";
                uint16_t usa = 0, usaCount = 0;
                std::memcpy(&usa, rec.data() + 4, 2);
                std::memcpy(&usaCount, rec.data() + 6, 2);
                for (int i = 1; i < 3 && i < usaCount && usa + 2 * i + 2 <= 1024; ++i)
                    std::memcpy(rec.data() + i * 512 - 2, rec.data() + usa + 2 * i, 2);
                const size_t a = std::stoull(f[3]);
                uint32_t type = 0, length = 0;
                uint16_t offset = 0;
                std::memcpy(&type, rec.data() + a, 4);
                EXPECT_EQ(type, 0x80u) << r << " does not point at a $DATA attribute";
                std::memcpy(&length, rec.data() + a + 16, 4);
                std::memcpy(&offset, rec.data() + a + 20, 2);
                if (a + offset + length <= 1024)
                    out.insert(out.end(), rec.begin() + a + offset, rec.begin() + a + offset + length);
            }
        }
        return out;
    }

    morvane::test::TempDir m_temp;
    fs::path m_image;
    fs::path m_sandbox;
    AppState m_app;
    RecordingQuestionSink m_messages{ANSWER_NO};
    std::unique_ptr<AgentProcess> m_agent;
    uint64_t m_volumeStart = 0;
};

// Checks a live file in the sandbox: contents, size and modification time.
void ExpectSavedFile(const fs::path& file, const morvane::test::ManifestRow& row, const FoundItem* item,
                     uint32_t engineKind) {
    ASSERT_TRUE(fs::is_regular_file(file)) << row.path;
    EXPECT_EQ(fs::file_size(file), row.size) << row.path;
    EXPECT_EQ(morvane::test::Sha256OfFile(file), row.sha256) << row.path;
    if (!item) return;
    if (std::optional<int64_t> t = SavedModifiedTime(engineKind, *item)) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(static_cast<int64_t>(st.st_mtime), *t) << row.path;
    }
}

TEST_F(SaveRemoteTest, Fat32VolumeIsCopiedByTheAgentIntoTheChosenFolder) {
    ASSERT_TRUE(ConnectAndScan(1));
    const auto live = LiveFiles(m_app);
    ClashAnswers questions(FILE_EXIST_SKIP);
    SaveRunTotals totals;
    Save(questions, totals);
    ASSERT_FALSE(totals.runFailed) << totals.failure;
    EXPECT_EQ(totals.failed, 0);
    EXPECT_TRUE(questions.asked.empty());

    int checked = 0;
    for (const auto& row : Manifest(1)) {
        if (row.state != "live" || row.type != "f") continue;
        auto it = live.find(row.path);
        ExpectSavedFile(Saved() / row.path, row, it == live.end() ? nullptr : &it->second, SAVE_ENGINE_FAT);
        ++checked;
    }
    EXPECT_GT(checked, 15);
    EXPECT_TRUE(fs::is_directory(Saved() / "Empty Folder"));

    // The data never crossed the connection: only copy requests of plain
    // runs inside the volume, no read after the one that picks the disk.
    const auto commands = m_agent->Commands();
    auto firstSave = std::find_if(commands.begin(), commands.end(),
                                  [](const std::string& c) { return c.rfind("6*", 0) == 0; });
    ASSERT_NE(firstSave, commands.end());
    int copies = 0;
    for (auto it = firstSave; it != commands.end(); ++it) {
        EXPECT_NE(it->rfind("5*", 0), 0u) << *it;
        EXPECT_NE(it->rfind("11*", 0), 0u) << *it;
        if (it->rfind("12*", 0) == 0) {
            const auto f = Split(*it, '*');
            ASSERT_GE(f.size(), 6u);
            EXPECT_GE(std::stoull(f[1]), m_volumeStart + 32);
            EXPECT_EQ(f[3] + f[4] + f[5], "000") << *it;
            ++copies;
        }
    }
    EXPECT_GT(copies, 20);
    EXPECT_NE(m_app.m_log.LogText().find("C:\\saved\\Documents\\"), std::string::npos);
}

TEST_F(SaveRemoteTest, NtfsVolumeRequestsGiveTheManifestsContents) {
    ASSERT_TRUE(ConnectAndScan(2));
    const auto live = LiveFiles(m_app);
    ClashAnswers questions(FILE_EXIST_SKIP);
    SaveRunTotals totals;
    const int rc = Save(questions, totals);
    ASSERT_FALSE(totals.runFailed) << totals.failure;
    // $Extend holds only system files, which are not written there: the
    // folder is not made either, and its files are named as skipped.
    EXPECT_FALSE(fs::exists(Saved() / "$Extend"));
    EXPECT_NE(m_app.m_log.LogText().find("C:\\saved\\$Extend\\$ObjId"), std::string::npos);

    const auto requests = RequestsByFile();
    int plain = 0, resident = 0, zeroFills = 0, units = 0;
    std::vector<std::string> agentSide;
    for (const auto& row : Manifest(2)) {
        if (row.state != "live" || row.type != "f") continue;
        auto req = requests.find(row.path);
        ASSERT_NE(req, requests.end()) << row.path << " was not created on the agent";
        bool onlyPlainCopies = true;
        for (const std::string& r : req->second) {
            const auto f = Split(r, '*');
            if (f[0] == "11" || (f.size() >= 6 && (f[4] == "1" || f[5] == "1"))) onlyPlainCopies = false;
            if (f[0] == "11") ++resident;
            if (f[0] == "12" && f.size() >= 6 && f[4] == "1") ++zeroFills;
            if (f[0] == "12" && f.size() >= 6 && f[5] == "1") ++units;
        }
        // Every file's requests, as the protocol defines them, give its bytes.
        std::vector<uint8_t> bytes = Replay(req->second);
        EXPECT_GE(bytes.size(), row.size) << row.path;
        if (bytes.size() > row.size) bytes.resize(row.size);
        EXPECT_EQ(morvane::test::Sha256Hex(bytes), row.sha256) << row.path;
        // And the test agent, following the same requests, wrote exactly those
        // bytes: resident values, decompressed units and zero fills included.
        auto it = live.find(row.path);
        ExpectSavedFile(Saved() / row.path, row, it == live.end() ? nullptr : &it->second, SAVE_ENGINE_NTFS);
        if (onlyPlainCopies) ++plain;
        else agentSide.push_back(row.path);
    }
    EXPECT_GT(plain, 10);
    EXPECT_GT(agentSide.size(), 3u);  // resident, compressed and sparse data
    EXPECT_GT(resident, 0);
    EXPECT_GT(zeroFills, 0);
    EXPECT_GT(units, 0);
    EXPECT_NE(std::find(agentSide.begin(), agentSide.end(), "Compressed/compressible.txt"), agentSide.end());
    EXPECT_NE(std::find(agentSide.begin(), agentSide.end(), "Sparse/sparse.bin"), agentSide.end());
    EXPECT_EQ(totals.failed + totals.partial, 0);
    // System files are never written to the agent machine, nor left out
    // without a word: each is named in the log with why, counts as skipped,
    // and the run does not read as a full success.
    for (const auto& [path, reqs] : requests) {
        EXPECT_FALSE(IsRemoteRefusedNtfsName(fs::path(path).filename().string())) << path;
    }
    const std::string why = "\r\n- Not saved: NTFS system files are not written to the remote agent's machine";
    const std::string log = m_app.m_log.LogText();
    int refused = 0;
    for (const auto& [path, item] : live) {
        if (!IsRemoteRefusedNtfsName(fs::path(path).filename().string())) continue;
        ++refused;
        std::string line = "C:\\" + std::string(kDestFolder) + "\\" + path;
        std::replace(line.begin(), line.end(), '/', '\\');
        EXPECT_NE(log.find("- " + line + why), std::string::npos) << path << " is not named as refused";
    }
    EXPECT_GE(refused, 8) << "the scan lists fewer system files than mkntfs makes";
    EXPECT_EQ(totals.skipped, refused);
    EXPECT_EQ(rc, SAVE_RESULT_INCOMPLETE);
    EXPECT_EQ(totals.status, "Saved " + std::to_string(totals.recovered) + " of " + std::to_string(totals.selected) +
                                 " file(s), " + std::to_string(refused) + " skipped");
}

TEST_F(SaveRemoteTest, NameClashIsAnsweredThroughTheQuestionSink) {
    ASSERT_TRUE(ConnectAndScan(1));
    ClashAnswers first(FILE_EXIST_SKIP);
    SaveRunTotals totals;
    Save(first, totals);
    ASSERT_FALSE(totals.runFailed) << totals.failure;
    const int saved = totals.recovered;
    ASSERT_GT(saved, 20);

    // The second save meets every name: Rename All at the first question.
    m_app.m_log.ClearLogText();
    ClashAnswers again(FILE_EXIST_RENAME_ALL);
    SaveRunTotals second;
    Save(again, second);
    ASSERT_FALSE(second.runFailed) << second.failure;
    ASSERT_EQ(again.asked.size(), 1u);
    EXPECT_EQ(again.asked[0].first, SAVE_STYLE_FILE_EXISTS);
    EXPECT_EQ(second.recovered, saved);
    const fs::path copy = Saved() / "Copy1_README.txt";
    ASSERT_TRUE(fs::is_regular_file(copy));
    EXPECT_EQ(morvane::test::Sha256OfFile(copy), morvane::test::Sha256OfFile(Saved() / "README.txt"));

    // And Skip All leaves every file out, logged "[Skipped]".
    ClashAnswers skip(FILE_EXIST_SKIP_ALL);
    SaveRunTotals third;
    Save(skip, third);
    EXPECT_EQ(skip.asked.size(), 1u);
    EXPECT_EQ(third.recovered, 0);
    EXPECT_EQ(third.skipped, saved);
    EXPECT_FALSE(fs::exists(Saved() / "Copy2_README.txt"));
}

TEST_F(SaveRemoteTest, DroppedConnectionNeverReportsUnwrittenFilesAsRecovered) {
    ASSERT_TRUE(ConnectAndScan(1));
    const auto live = LiveFiles(m_app);
    DropAtFile progress(m_agent, 6);
    ClashAnswers questions(FILE_EXIST_SKIP);
    SaveRunTotals totals;
    const int rc = Save(questions, totals, &progress);
    ASSERT_EQ(m_agent, nullptr) << "the agent was not stopped during the save";
    EXPECT_NE(rc, 0);
    EXPECT_LE(totals.recovered, 5);
    EXPECT_GT(totals.failed + totals.partial, 0);

    // Every "[Recovered]" line belongs to a file that is complete in the sandbox.
    const std::string log = m_app.m_log.LogText();
    const std::string recovered = LoadString(IDS_LOG_RECOVERED).substr(0, LoadString(IDS_LOG_RECOVERED).find('\r'));
    int lines = 0;
    for (size_t at = log.find(recovered); at != std::string::npos; at = log.find(recovered, at + 1)) ++lines;
    EXPECT_EQ(lines, totals.recovered);
    int complete = 0;
    for (const auto& row : Manifest(1)) {
        if (row.type != "f") continue;
        const fs::path file = Saved() / row.path;
        if (fs::is_regular_file(file) && fs::file_size(file) == row.size &&
            morvane::test::Sha256OfFile(file) == row.sha256)
            ++complete;
    }
    EXPECT_GE(complete, totals.recovered);
    EXPECT_NE(log.find("Not saved: the connection to the remote agent was lost"), std::string::npos);
    // Paths on the agent's machine are written with its separator only, also
    // those of files in folders the save never reached.
    int agentPaths = 0;
    for (const std::string& line : Split(log, '\n')) {
        const size_t at = line.find(std::string("C:\\") + kDestFolder + "\\");
        if (at == std::string::npos) continue;
        ++agentPaths;
        EXPECT_EQ(line.find('/', at), std::string::npos) << line;
    }
    EXPECT_GT(agentPaths, totals.recovered);
}

// The connection is cut in the middle of a file: while the agent writes it
// (a FAT32 volume), or while the saver reads the file's record from the
// agent's disk (an NTFS volume; the question to connect again is answered
// No). Every file counts as saved, skipped or not saved; the file cut short
// stays on the agent's machine, which cannot remove it, and the log names it
// there; a cut connection is no stop by the user.
void SaveRemoteTest::ExpectCutConnectionCountedAndNamed(int volume, const std::vector<std::string>& fault) {
    ASSERT_TRUE(ConnectAndScan(volume, fault));
    ClashAnswers questions(FILE_EXIST_SKIP);
    SaveRunTotals totals;
    EXPECT_EQ(Save(questions, totals), SAVE_RESULT_FAILED);
    EXPECT_EQ(totals.recovered + totals.partial + totals.skipped + totals.failed, totals.selected) << totals.status;
    EXPECT_GT(totals.failed, 1) << totals.status;
    EXPECT_FALSE(totals.aborted);
    const std::string log = m_app.m_log.LogText();
    EXPECT_EQ(log.find(LoadString(IDS_PROCESS_ABORTED_BY_USER)), std::string::npos);
    EXPECT_EQ(std::count_if(questions.asked.begin(), questions.asked.end(),
                            [](const auto& q) { return q.first == SAVE_STYLE_ABORT; }),
              0)
        << "asked whether to stop, though nobody stopped";

    // What stays on the agent's machine: whole files, and the file cut
    // short, named in the log where it is.
    int cut = 0;
    for (const auto& row : Manifest(volume)) {
        const fs::path file = Saved() / row.path;
        if (row.type != "f" || !fs::is_regular_file(file)) continue;
        if (fs::file_size(file) == row.size && morvane::test::Sha256OfFile(file) == row.sha256) continue;
        ++cut;
        std::string agentPath = std::string("C:\\") + kDestFolder + "\\" + row.path;
        std::replace(agentPath.begin(), agentPath.end(), '/', '\\');
        EXPECT_NE(log.find("stays on the remote agent's machine as " + agentPath), std::string::npos)
            << agentPath << " is on the agent with " << fs::file_size(file) << " of " << row.size
            << " bytes and not named:\n"
            << log;
    }
    EXPECT_EQ(cut, 1);
}

TEST_F(SaveRemoteTest, ConnectionCutWhileTheAgentWritesCountsEveryFileAndNamesWhatItLeft) {
    ExpectCutConnectionCountedAndNamed(1, {"--drop-on-write", "3"});
}

TEST_F(SaveRemoteTest, ConnectionCutWhileTheSaverReadsCountsEveryFileAndNamesWhatItLeft) {
    ExpectCutConnectionCountedAndNamed(2, {"--drop-read-after-create", "2"});
}

// Files below a folder of the agent's sandbox, by path below it, with their
// contents' digests; every other file of the sandbox under "elsewhere".
struct AgentTree {
    std::map<std::string, std::string> files;
    std::vector<std::string> elsewhere;
};
AgentTree TreeBelow(const fs::path& sandbox, const fs::path& folder) {
    AgentTree tree;
    for (const auto& e : fs::recursive_directory_iterator(sandbox)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = e.path().lexically_relative(folder).generic_string();
        if (rel.empty() || rel.rfind("..", 0) == 0)
            tree.elsewhere.push_back(e.path().lexically_relative(sandbox).generic_string());
        else tree.files.emplace(rel, morvane::test::Sha256OfFile(e.path()));
    }
    return tree;
}

// The save's own question sink: Yes to the question to connect again,
// Skip to "File Already Exists", No to anything else.
class ReconnectYes : public IQuestionSink {
public:
    explicit ReconnectYes(std::function<void()> before) : m_before(std::move(before)) {}
    int Ask(const std::string& text, int, int style) override {
        if (style == SAVE_STYLE_FILE_EXISTS) return FILE_EXIST_SKIP;
        if (text != LoadString(IDS_ASK_REMOTE_RECONNECT)) return style == MSGBOX_STYLE_YES_NO ? ANSWER_NO : 0;
        ++asked;
        m_before();
        return ANSWER_YES;
    }
    int asked = 0;

private:
    std::function<void()> m_before;
};

// The connection drops while the saver reads a file's record from the
// agent's disk (an NTFS volume), and the question to connect again is
// answered Yes. The new connection starts in the agent's own folder: the
// saver goes back into the folder it was writing before anything more is
// written, so every file lands below the chosen folder, byte for byte as a
// save without the drop writes it, but the one cut by the drop. Where the
// chosen folder cannot be entered again, or the agent's disks changed,
// nothing more is written and every file left counts as not saved, with why.
void SaveRemoteTest::ExpectReconnectedSaveStaysInTheChosenFolder(AtReconnect at) {
    ASSERT_TRUE(ConnectAndScan(2, {"--drop-read-after-create", "6"}));
    const fs::path aside = m_sandbox / "C" / "aside";
    const fs::path otherDisk = m_temp.path() / "other-disk.img";
    ReconnectYes reconnect([&] {
        if (at == AtReconnect::FolderReplaced) {
            fs::rename(Saved(), aside);
            std::ofstream(Saved()) << "not a folder";
        } else if (at == AtReconnect::DisksChanged) {
            // Another disk on the same port: zeros, a little larger than the
            // sample disk, so that every copy request would still give bytes.
            const std::string port = m_agent->PortText();
            m_agent.reset();
            std::ofstream(otherDisk).close();
            fs::resize_file(otherDisk, fs::file_size(m_image) + (1 << 20));
            m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{otherDisk.string()}, m_sandbox.string(),
                                                     std::vector<std::string>{"--port", port});
            if (!m_agent->Running()) ADD_FAILURE() << "the agent did not start again: " << m_agent->Error();
        }
    });
    // The save's own sink is asked, not the client's (the Remote page's),
    // which no one answers while a save runs.
    const size_t messagesBefore = m_messages.Questions().size();
    SaveRunTotals totals;
    EXPECT_EQ(Save(reconnect, totals), SAVE_RESULT_FAILED);
    ASSERT_EQ(reconnect.asked, 1);
    EXPECT_EQ(m_messages.Questions().size(), messagesBefore);
    EXPECT_EQ(totals.recovered + totals.partial + totals.skipped + totals.failed, totals.selected) << totals.status;
    EXPECT_FALSE(totals.aborted);
    int refused = 0;
    for (const auto& [path, item] : LiveFiles(m_app)) refused += IsRemoteRefusedNtfsName(fs::path(path).filename());
    EXPECT_EQ(totals.skipped, refused);
    const std::string log = m_app.m_log.LogText();

    // What each file must hold: as the same save writes it once more, the
    // fault spent; with the agent's disks changed, as the manifest lists it.
    std::map<std::string, std::string> expected;
    if (at == AtReconnect::DisksChanged) {
        for (const auto& row : Manifest(2))
            if (row.type == "f") expected.emplace(row.path, row.sha256);
    } else {
        ClashAnswers again(FILE_EXIST_SKIP);
        SaveRunTotals reference;
        Save(again, reference, nullptr, "reference");
        ASSERT_FALSE(reference.runFailed) << reference.failure;
        ASSERT_EQ(reference.failed, 0) << reference.status;
        ASSERT_EQ(reference.selected, totals.selected);
        expected = TreeBelow(m_sandbox, m_sandbox / "C" / "reference").files;
    }

    // Nothing outside the chosen folder but the reference save and the file
    // put in the folder's place.
    const AgentTree tree = TreeBelow(m_sandbox, at == AtReconnect::FolderReplaced ? aside : Saved());
    std::vector<std::string> outside;
    for (const std::string& f : tree.elsewhere)
        if (f.rfind("C/reference/", 0) != 0 && !(at == AtReconnect::FolderReplaced && f == "C/saved"))
            outside.push_back(f);
    EXPECT_TRUE(outside.empty()) << "written outside the chosen folder: " << ::testing::PrintToString(outside);

    // Each file in the chosen folder holds what it must, but the one the drop
    // cut, which the log names where it stays.
    int whole = 0;
    std::vector<std::string> cut;
    for (const auto& [path, sha] : tree.files) {
        auto it = expected.find(path);
        ASSERT_NE(it, expected.end()) << path << " is not a file of the save";
        if (it->second == sha) {
            ++whole;
            continue;
        }
        cut.push_back(path);
        std::string agentPath = std::string("C:\\") + kDestFolder + "\\" + path;
        std::replace(agentPath.begin(), agentPath.end(), '/', '\\');
        EXPECT_NE(log.find("stays on the remote agent's machine as " + agentPath), std::string::npos)
            << agentPath << " is not named:\n"
            << log;
    }
    ASSERT_EQ(cut.size(), 1u) << ::testing::PrintToString(cut);
    EXPECT_EQ(totals.recovered, whole) << totals.status;
    // The drop comes inside a folder below the chosen one.
    EXPECT_NE(cut[0].find('/'), std::string::npos) << cut[0];

    switch (at) {
    case AtReconnect::Nothing:
        // Every other file of the save is there.
        EXPECT_EQ(tree.files.size(), expected.size());
        EXPECT_EQ(totals.failed, 1) << totals.status;
        break;
    case AtReconnect::FolderReplaced:
        EXPECT_GT(totals.failed, 5) << totals.status;
        EXPECT_NE(log.find("- Not saved: the connection to the remote agent was made again, but the folder C:\\" +
                           std::string(kDestFolder) + "\\ could not be entered again\r\n"),
                  std::string::npos)
            << log;
        break;
    case AtReconnect::DisksChanged:
        // The new connection is closed at once: no file command reaches it.
        EXPECT_GT(totals.failed, 5) << totals.status;
        for (const std::string& c : m_agent->Commands())
            EXPECT_TRUE(c == "4*" || c.rfind("1*", 0) == 0 || c == "closed") << c;
        EXPECT_NE(log.find("the disks of the agent changed while reconnecting"), std::string::npos) << log;
        EXPECT_NE(log.find("- Not saved: the connection to the remote agent was lost\r\n"), std::string::npos) << log;
        break;
    }
}

TEST_F(SaveRemoteTest, ReconnectedSaveWritesOnlyIntoTheChosenFolder) {
    ExpectReconnectedSaveStaysInTheChosenFolder(AtReconnect::Nothing);
}

TEST_F(SaveRemoteTest, ReconnectedSaveStopsWhereTheChosenFolderCannotBeEnteredAgain) {
    ExpectReconnectedSaveStaysInTheChosenFolder(AtReconnect::FolderReplaced);
}

TEST_F(SaveRemoteTest, ReconnectedSaveStopsWhereTheAgentsDisksChanged) {
    ExpectReconnectedSaveStaysInTheChosenFolder(AtReconnect::DisksChanged);
}

// The agent is the source and goes away in the middle of a save to a local
// folder. The question to connect again comes to the save's own question
// sink (no scan runs, and the Remote page's sink is not the save's). No:
// every file left is named in the log and counted not saved, the run fails
// and is no stop by the user. Yes (the agent is back on its port): the save
// goes on, every file is whole, and nothing is written anywhere but in the
// chosen folder.
void SaveRemoteTest::ExpectAgentLostAsSource(bool reconnect) {
    {
        ASSERT_TRUE(ConnectAndScan(1));
        const std::string port = m_agent->PortText();
        const fs::path dest = m_temp.path() / (reconnect ? "local-yes" : "local-no");
        ReconnectYes yes([&] {
            m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{m_image.string()}, m_sandbox.string(),
                                                     std::vector<std::string>{"--port", port});
            if (!m_agent->Running()) ADD_FAILURE() << "the agent did not start again: " << m_agent->Error();
        });
        RecordingQuestionSink no(ANSWER_NO);
        IQuestionSink& questions = reconnect ? static_cast<IQuestionSink&>(yes) : no;
        const size_t messagesBefore = m_messages.Questions().size();
        DropAtFile progress(m_agent, 6);
        // The 61 MiB filler would cross the connection 512 bytes a request: left out.
        m_app.save.m_pFileMaskList = {"Filler Data.bin"};
        m_app.save.m_nFileMaskMode = 1;
        SaveRequest r;
        r.m_nSaveDestKind = SAVE_DEST_LOCAL;
        r.m_szSaveDestPath = dest.string();
        SaveRunTotals totals;
        const int rc = SaveAllFound(SaveJobOf(m_app, r), progress, questions, &totals);
        EXPECT_EQ(m_messages.Questions().size(), messagesBefore) << "the Remote page's sink was asked";
        EXPECT_FALSE(totals.aborted);
        EXPECT_EQ(totals.recovered + totals.partial + totals.skipped + totals.failed, totals.selected)
            << totals.status;
        const std::string log = m_app.m_log.LogText();
        EXPECT_EQ(log.find(LoadString(IDS_PROCESS_ABORTED_BY_USER)), std::string::npos);
        int whole = 0;
        for (const auto& row : Manifest(1)) {
            const fs::path file = dest / row.path;
            if (row.type == "f" && fs::is_regular_file(file) && morvane::test::Sha256OfFile(file) == row.sha256)
                ++whole;
        }
        if (reconnect) {
            EXPECT_EQ(yes.asked, 1);
            EXPECT_NE(rc, SAVE_RESULT_FAILED) << totals.status;
            EXPECT_EQ(totals.failed, 0) << totals.status;
            int live = 0;
            for (const auto& row : Manifest(1)) {
                if (row.state != "live" || row.type != "f") continue;
                ++live;
                EXPECT_EQ(morvane::test::Sha256OfFile(dest / row.path), row.sha256) << row.path;
            }
            EXPECT_GT(live, 15);
        } else {
            const auto asked = no.Questions();
            EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                                    [](const auto& q) { return q.text == LoadString(IDS_ASK_REMOTE_RECONNECT); }),
                      1);
            EXPECT_EQ(rc, SAVE_RESULT_FAILED);
            EXPECT_LE(totals.recovered + totals.partial, 5) << totals.status;
            EXPECT_GT(totals.failed, 10) << totals.status;
            EXPECT_EQ(whole, totals.recovered);
            // The file cut by the loss and each file after it, named with why.
            const std::string lost = "the connection to the remote agent was lost";
            int lines = 0;
            for (size_t at = log.find("Not saved: " + lost); at != std::string::npos;
                 at = log.find("Not saved: " + lost, at + 1))
                ++lines;
            EXPECT_EQ(lines, totals.failed - 1) << log;
            EXPECT_NE(log.find("Unable to write file : "), std::string::npos) << log;
        }
        // Nothing but the chosen folder was written: the agent's file system is untouched.
        std::vector<std::string> onAgent;
        if (fs::is_directory(m_sandbox))
            for (const auto& e : fs::recursive_directory_iterator(m_sandbox))
                if (e.is_regular_file()) onAgent.push_back(e.path().string());
        EXPECT_TRUE(onAgent.empty()) << ::testing::PrintToString(onAgent);
    }
}

TEST_F(SaveRemoteTest, AgentLostAsTheSourceNamesAndCountsEveryFileLeft) { ExpectAgentLostAsSource(false); }

TEST_F(SaveRemoteTest, AgentBackAsTheSourceSavesOnlyIntoTheChosenFolder) { ExpectAgentLostAsSource(true); }

// An exFAT file whose valid data length is below its size, copied by the
// agent: its size, its valid bytes from its clusters, and zeros from the
// valid length on (the clusters wholly past it not asked for), as the file
// system gives it. The sample disk's exFAT volume (partition 3) with the set
// of Documents/Quarterly Report.txt (20 801 bytes, in consecutive clusters)
// saying 5 000 are valid, its checksum rewritten.
TEST_F(SaveRemoteTest, ExfatBytesPastTheValidDataLengthAreZeros) {
    constexpr uint64_t kPartStart = 198656, kValid = 5000;
    const fs::path disk = m_temp.path() / "valid-length.img";
    fs::copy_file(m_image, disk);
    std::vector<uint8_t> bytes = morvane::test::ReadBytes(disk);
    const size_t part = kPartStart * 512;
    ASSERT_GT(bytes.size(), part + 512);
    ASSERT_EQ(std::memcmp(bytes.data() + part + 3, "EXFAT   ", 8), 0);
    const uint64_t heap = bytes::Le32(bytes, part + 88), cb = uint64_t{1} << (bytes[part + 108] + bytes[part + 109]);
    std::vector<uint8_t> name;
    for (char c : std::string("Quarterly Repor")) name.insert(name.end(), {static_cast<uint8_t>(c), 0});
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(part), bytes.end(), name.begin(),
                                name.end());
    ASSERT_NE(at, bytes.end());
    const size_t file = static_cast<size_t>(at - bytes.begin()) - 2 - 64, stream = file + 32;
    ASSERT_EQ(bytes[file], 0x85);
    ASSERT_EQ(bytes[stream], 0xC0);
    const uint64_t size = bytes::Le64(bytes, stream + exfatdir::kDataLength);
    ASSERT_EQ(size, 20801u);
    ASSERT_TRUE(bytes[stream + 1] & exfatdir::kNoFatChain) << "in consecutive clusters";
    const size_t data = part + static_cast<size_t>(heap * 512 +
                                                   (bytes::Le32(bytes, stream + exfatdir::kFirstCluster) - 2) * cb);
    std::vector<uint8_t> want(bytes.begin() + static_cast<std::ptrdiff_t>(data),
                              bytes.begin() + static_cast<std::ptrdiff_t>(data + kValid));
    want.resize(size, 0);
    bytes::PutLe64(bytes, stream + exfatdir::kValidDataLength, kValid);
    const size_t setBytes = 32 * (1 + size_t{bytes[file + 1]});
    bytes::PutLe16(bytes, file + exfatdir::kSetChecksum,
                   exfatdir::SetChecksum(std::span<const uint8_t>(bytes).subspan(file, setBytes), false));
    {
        std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(file));
        f.write(reinterpret_cast<const char*>(bytes.data() + file), static_cast<std::streamsize>(setBytes));
    }
    m_image = disk;
    ASSERT_TRUE(ConnectAndScan(3));
    ClashAnswers questions(FILE_EXIST_SKIP);
    SaveRunTotals totals;
    Save(questions, totals);
    ASSERT_FALSE(totals.runFailed) << totals.failure;
    EXPECT_EQ(totals.failed, 0);
    EXPECT_EQ(morvane::test::ReadBytes(Saved() / "Documents" / "Quarterly Report.txt"), want);
}

TEST(RemoteNames, AgentSafeNamesAndRefusedSystemFiles) {
    EXPECT_EQ(MakeRemoteSafeName("a*b?.txt"), "a_b_.txt");
    EXPECT_EQ(MakeRemoteSafeName("x:y<z>|\"w"), "x_y_z___w");
    EXPECT_EQ(MakeRemoteSafeName("name."), "name_");
    EXPECT_EQ(MakeRemoteSafeName(""), "_");
    EXPECT_TRUE(IsRemoteRefusedNtfsName("$MFT"));
    EXPECT_TRUE(IsRemoteRefusedNtfsName("$mftmirr"));
    EXPECT_TRUE(IsRemoteRefusedNtfsName("NTLDR"));
    EXPECT_FALSE(IsRemoteRefusedNtfsName("$MFT.txt"));
}

}  // namespace
