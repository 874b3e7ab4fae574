// Saving to an FTP server (pyftpdlib on 127.0.0.1) whose control connection
// breaks while the saver asks whether a name exists: the file whose name was
// being probed is not written, the run log says the connection terminated,
// nothing on the server is replaced, and the other files are saved.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "FtpTestServer.h"
#include "SaveTestSupport.h"
#include "TestPaths.h"
#include "app/SaveHost.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveAllFound.h"
#include "save/SaveCodes.h"
#include "save/ThreadForSavingFiles.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

constexpr const char* kProbeUser = "saver";
constexpr const char* kProbePassword = "pw-probe-7Hq";

// The server's handler: a SIZE for a name listed in the drop list (one per
// line, read at each command) closes the control connection instead of
// answering, and appends the name to the dropped file.
const char* const kDroppingHandler =
    "import os\n"
    "drop_list, dropped = extra\n"
    "class Handler(FTPHandler):\n"
    "    def ftp_SIZE(self, path):\n"
    "        name = os.path.basename(path)\n"
    "        with open(drop_list, encoding='utf-8') as f:\n"
    "            names = set(f.read().split('\\n'))\n"
    "        if name in names:\n"
    "            with open(dropped, 'a', encoding='utf-8') as f:\n"
    "                f.write(name + '\\n')\n"
    "            self.close()\n"
    "            return\n"
    "        return FTPHandler.ftp_SIZE(self, path)\n";

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

TEST(SaveFtpProbe, ALostConnectionWhileProbingANameWritesNothingUnderIt) {
    REQUIRE_WORKING_TOOL("python3", kFtpServerProbe);
    const fs::path image = FixtureImage("fat16.img");
    if (image.empty()) GTEST_SKIP() << FixtureMissingReason("fat16.img");
    AppState app;
    ASSERT_TRUE(ScanFixture(app, image, SCAN_QUICK));
    const auto manifest = ReadSaveManifest(image.parent_path() / "fat16.manifest.tsv");
    auto shaOf = [&](const std::string& path) {
        for (const ManifestRow& m : manifest)
            if (m.state == "live" && m.path == path) return m.sha256;
        return std::string();
    };
    ASSERT_FALSE(shaOf("README.txt").empty());
    ASSERT_FALSE(shaOf("Sizes/cluster-b.bin").empty());

    TempDir tmp;
    const fs::path root = tmp.path() / "ftproot";
    const fs::path dropList = tmp.path() / "drop.txt";
    const fs::path dropped = tmp.path() / "dropped.txt";
    fs::create_directories(root);
    std::ofstream(dropList).flush();
    FtpTestServer server(root, kProbeUser, kProbePassword, kDroppingHandler, {dropList.string(), dropped.string()});
    ASSERT_GT(server.Port(), 0);
    app.save.m_strFtpServer = "127.0.0.1";
    app.save.m_nFtpPort = server.Port();
    app.save.m_strFtpUser = kProbeUser;
    app.save.m_strFtpPassword = kProbePassword;
    const std::string terminated = LoadString(IDS_SERVER_CONNECTION_TERMINATED);
    ASSERT_FALSE(terminated.empty());

    // Two probes lose the connection in the second run: one while "Rename
    // All" searches a free name for README.txt, one while the name of an
    // existing file is tested (that file must not be replaced).
    const fs::path dest = root / "upload" / "run";
    SaveRequest request;
    request.m_nSaveDestKind = SAVE_DEST_FTP;
    request.m_szSaveDestPath = "/upload/run";
    NullScanProgress progress;
    SaveRunTotals totals;
    {
        ScriptedQuestions first;
        ASSERT_EQ(SaveAllFound(SaveJobOf(app, request), progress, first, &totals), 0) << totals.failure;
    }
    ASSERT_TRUE(fs::is_regular_file(dest / "Sizes" / "cluster-a.bin"));
    std::ofstream(dest / "Sizes" / "cluster-a.bin", std::ios::trunc | std::ios::binary) << "kept";

    std::ofstream(dropList, std::ios::trunc) << "Copy1_README.txt\ncluster-a.bin\n";
    app.m_log.ClearLogText();
    ScriptedQuestions again;
    again.answers[SAVE_STYLE_FILE_EXISTS] = FILE_EXIST_RENAME_ALL;
    EXPECT_NE(SaveAllFound(SaveJobOf(app, request), progress, again, &totals), 0) << "the run counts as complete";
    EXPECT_EQ(totals.failed, 2);
    EXPECT_GT(totals.recovered, 10);
    const std::string drops = ReadText(dropped);
    EXPECT_NE(drops.find("Copy1_README.txt"), std::string::npos) << "the server never dropped";
    EXPECT_NE(drops.find("cluster-a.bin"), std::string::npos) << "the server never dropped";
    const std::string log = app.m_log.LogText();
    EXPECT_GE(CountOf(log, terminated), 2u) << log;
    EXPECT_FALSE(fs::exists(dest / "Copy1_README.txt"));
    EXPECT_FALSE(fs::exists(dest / "Sizes" / "Copy1_cluster-a.bin"));
    EXPECT_TRUE(ReadText(dest / "Sizes" / "cluster-a.bin") == "kept") << "an existing file was replaced";
    // The other files of the run got their Copy1_ names with the same bytes.
    EXPECT_EQ(Sha256OfFile(dest / "Sizes" / "Copy1_cluster-b.bin"), shaOf("Sizes/cluster-b.bin"));
    EXPECT_EQ(log.find(kProbePassword), std::string::npos);
}
