// The client against the test agent on 127.0.0.1, serving the sample disk
// image: drive lists, sector reads, each fault the agent can inject, the
// reconnect question, file writing into the agent's sandbox, folder listings,
// and a FAT scan of a remote volume through the real scan worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <tuple>
#include <vector>

#include "AgentProcess.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/RemoteHost.h"
#include "app/ScanWorker.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "engines/RegisterEngines.h"
#include "platform/Text.h"
#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace fs = std::filesystem;
using namespace morvane;
using morvane::test::AgentProcess;

namespace {

// Partition starts in sample-disk.img, in 512-byte sectors. They must follow the image, because
// reads, writes and the scan below are all placed by them.
constexpr uint64_t kFat32Start = 2048;
constexpr uint64_t kNtfsStart = 133120;

// Reads the image directly, past the agent, to give the bytes a remote read has to match. The
// buffer starts as zeros, so whatever lies beyond the image's end, or an image that cannot be
// opened, yields zeros and not an error.
std::vector<uint8_t> ImageBytes(const fs::path& image, uint64_t sector, size_t bytes) {
    std::vector<uint8_t> out(bytes, 0);
    std::ifstream f(image, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(sector * 512));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    return out;
}

// Keeps the lines that begin with the prefix; rfind from position 0 looks at the start of the line
// and nowhere else.
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// SetUp finds the image, Start launches an agent and connects the client kept in m_app, and
// ReadDisk goes through the program's own source. What the agent received is read back from its
// command log, what the user would have been asked from m_sink.
class RemoteAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = morvane::test::FixtureImage("sample-disk.img");
        // A skip leaves the test body out but TearDown still runs, so TearDown has to work with no
        // client and an empty drive list.
        if (m_image.empty()) GTEST_SKIP() << morvane::test::FixtureMissingReason("sample-disk.img");
        m_sandbox = m_temp.path() / "sandbox";
        // Takes away the wait before the reconnect question, so the tests with a lost agent do not
        // sit idle.
        SetReconnectQuestionDelayMs(0);
    }
    void TearDown() override {
        // The client holds a pointer to m_sink and hooks into m_app, so it goes while both still
        // exist.
        ReleaseAgentClient(m_app);
        FreeDriveList(m_app.source.m_pDriveList);
    }

    // Starts the agent with these switches and connects the application's client.
    bool Start(const std::vector<std::string>& switches = {}) {
        // The sandbox is the folder under which the agent keeps its drives, so the tests can look
        // at written files directly on disk.
        m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{m_image.string()}, m_sandbox.string(),
                                                 switches);
        if (!m_agent->Running()) {
            ADD_FAILURE() << m_agent->Error();
            return false;
        }
        CRemoteAgentClient& client = EnsureAgentClient(m_app);
        // Set before Connect, so that messages raised while connecting are recorded too.
        client.SetMessageSink(&m_sink);
        client.SetIoTimeoutMs(10000);
        if (!client.Connect("127.0.0.1", m_agent->PortText())) return false;
        // ReadDisk picks its source by this kind, so it must be set before the first read; after a
        // failed connect it is left alone.
        m_app.source.m_nSourceKind = SOURCE_REMOTE;
        return true;
    }
    CRemoteAgentClient& Client() { return *m_app.remote.m_pAgentClient; }
    // Reads the agent's disk through the source the program composes for it: 1 on success.
    int ReadDisk(uint32_t byteCount, uint64_t sector, void* buffer) {
        // The source is opened anew for every call, so what lasts from one read to the next lives
        // in the client and in m_app. Note that Read takes sector, buffer and size, in another
        // order than this helper.
        return SourceOpenerFor(m_app, m_app.source.m_nSourceKind)(DiskByte())->Read(sector, buffer, byteCount) ? 1 : 0;
    }
    // The drive byte of the first remote disk in the list, or 0 when the agent gave none.
    uint8_t DiskByte() {
        for (DriveNode* n = m_app.source.m_pDriveList; n; n = n->next)
            if (n->kind == NODE_REMOTE_DISK) return n->Disk()->driveByte;
        return 0;
    }
    // The pointers lead into the nodes of the drive list and are good only until that list is
    // rebuilt or freed.
    std::vector<const VolumeDetail*> Volumes() {
        std::vector<const VolumeDetail*> v;
        for (DriveNode* n = m_app.source.m_pDriveList; n; n = n->next)
            if (n->kind == NODE_REMOTE_VOLUME) v.push_back(n->Volume());
        return v;
    }
    // Compares the whole text, so a question with anything added to the string would not be found.
    bool Questioned(unsigned id) {
        for (const auto& q : m_sink.Questions())
            if (q.text == LoadString(id)) return true;
        return false;
    }

    // Members are destroyed from the last to the first: the agent process ends before m_app goes,
    // and the temporary folder with the sandbox is removed last.
    morvane::test::TempDir m_temp;
    fs::path m_image;
    fs::path m_sandbox;
    AppState m_app;
    // Answers No unless a test changes it, so an unexpected question cannot quietly repair a
    // connection.
    RecordingQuestionSink m_sink{ANSWER_NO};
    std::unique_ptr<AgentProcess> m_agent;
};

TEST_F(RemoteAgentTest, ListsTheDiskAndItsVolumes) {
    ASSERT_TRUE(Start());
    // The agent's disk 0 gets the first drive byte after the local disks.
    EXPECT_EQ(DiskByte(), static_cast<uint8_t>(m_app.remote.m_pAgentClient->m_nRemoteDiskBase + 1));
    const DriveNode* disk = nullptr;
    for (DriveNode* n = m_app.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_REMOTE_DISK) disk = n;
    ASSERT_NE(disk, nullptr);
    // The disk's size comes over the wire as a count of 512-byte sectors, so it must equal the
    // image size divided by 512.
    EXPECT_EQ(disk->Disk()->sectorCount, fs::file_size(m_image) / 512);
    EXPECT_EQ(disk->Disk()->identity->model, "Morvane Test Disk");

    const auto vols = Volumes();
    ASSERT_EQ(vols.size(), 3u);
    struct Expect {
        // The volumes are compared by position, in the order of their start sectors, with drive
        // letters handed out from C in the same order.
        uint64_t start;
        const char* fs;
        uint8_t code;
        const char* root;
    } expect[] = {{kFat32Start, "FAT32", FS_CODE_FAT32, "C:\\"},
                  {kNtfsStart, "NTFS", FS_CODE_NTFS, "D:\\"},
                  {198656, "exFAT", FS_CODE_EXFAT, "E:\\"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(vols[i]->startSector, expect[i].start);
        EXPECT_EQ(vols[i]->fsName, expect[i].fs);
        EXPECT_EQ(vols[i]->fsCode, expect[i].code);
        EXPECT_EQ(vols[i]->rootPath, expect[i].root);
        EXPECT_EQ(vols[i]->diskByte, DiskByte());
    }
    EXPECT_EQ(vols[0]->sectorsPerCluster, 1);  // fixture FAT32 has 512-byte clusters
    EXPECT_EQ(vols[0]->rootCluster, 2u);
    EXPECT_GT(vols[1]->mftSector, 0u);
    EXPECT_EQ(vols[2]->sectorsPerCluster, 8);  // 4 KiB exFAT clusters
    // Every record was acknowledged with the full message size.
    EXPECT_TRUE(Matching(m_agent->Commands(), "unexpected ack").empty());
}

TEST_F(RemoteAgentTest, ReadsAreByteIdenticalToTheImage) {
    ASSERT_TRUE(Start());
    // Sector 0, a volume's start, a start off any cluster or 64 KiB boundary, and a place inside
    // the last volume.
    for (uint64_t sector : {uint64_t{0}, kFat32Start, kNtfsStart + 7, uint64_t{198656 + 1000}}) {
        // Filled with a value other than zero, so bytes the read failed to write would differ from
        // the image's zeros.
        std::vector<uint8_t> buf(65536, 0xEE);
        ASSERT_TRUE(ReadDisk(65536, sector, buf.data()))
            << sector;
        EXPECT_EQ(buf, ImageBytes(m_image, sector, 65536)) << sector;
    }
    // 200 KiB: four requests of 65536 x 3 and 8192 at s, s+128, s+256, s+384.
    const auto before = Matching(m_agent->Commands(), "5*").size();
    std::vector<uint8_t> big(200 * 1024);
    ASSERT_TRUE(ReadDisk(static_cast<uint32_t>(big.size()), 4096, big.data()));
    EXPECT_EQ(big, ImageBytes(m_image, 4096, big.size()));
    auto reqs = Matching(m_agent->Commands(), "5*");
    // Drops the requests of the earlier reads, so that the list holds just the four of the long
    // one.
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
    // Each full request covers 65536 / 512 = 128 sectors, which is the step between the start
    // sectors; 204800 - 3 * 65536 leaves 8192 bytes for the last.
    EXPECT_EQ(reqs, (std::vector<std::string>{"5*4096*65536*0*0*", "5*4224*65536*0*0*", "5*4352*65536*0*0*",
                                              "5*4480*8192*0*0*"}));
    // Negative start sector or no bytes: nothing is sent.
    EXPECT_EQ(ReadDisk(512, ~0ull, big.data()), 0);
    EXPECT_EQ(ReadDisk(0, 0, big.data()), 0);
    // With Stop pressed nothing is sent either.
    m_app.scan.m_bAbort = 1;
    EXPECT_EQ(ReadDisk(512, 0, big.data()), 0);
    m_app.scan.m_bAbort = 0;
    // Still the four requests of the long read, which proves that the three refused ones never
    // reached the agent.
    EXPECT_EQ(Matching(m_agent->Commands(), "5*").size(), before + 4);
}

TEST_F(RemoteAgentTest, MessagesSplitOverManySegmentsAreReassembled) {
    // 997 divides none of the message sizes, so cuts fall in the middle of fields and records. A
    // block with 65536 data bytes arrives in at least 66 pieces, and a receiver that took one recv
    // for one message would fail.
    ASSERT_TRUE(Start({"--split", "997", "--split-delay-ms", "0.2"}));
    EXPECT_EQ(Volumes().size(), 3u);
    std::vector<uint8_t> buf(65536);
    ASSERT_TRUE(ReadDisk(65536, kNtfsStart, buf.data()));
    EXPECT_EQ(buf, ImageBytes(m_image, kNtfsStart, 65536));
    // The folder C in the sandbox is what the agent shows as its drive C:\.
    fs::create_directories(m_sandbox / "C" / "Alpha");
    fs::create_directories(m_sandbox / "C" / "Beta");
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(Client().ListFolders("C:\\", names, error));
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(RemoteAgentTest, BadChecksumsAreResentAndTheDataStaysRight) {
    // The agent spoils three blocks. The client answers each with FAIL, and the fourth copy of the
    // same block is good.
    ASSERT_TRUE(Start({"--bad-checksum", "3"}));
    std::vector<uint8_t> buf(65536);
    ASSERT_TRUE(ReadDisk(65536, kFat32Start, buf.data()));
    EXPECT_EQ(buf, ImageBytes(m_image, kFat32Start, 65536));
    // Counted on both sides: the client's resend counter and the FAIL commands the agent received
    // must agree.
    EXPECT_EQ(Client().m_nResends, 3u);
    EXPECT_EQ(Matching(m_agent->Commands(), "FAIL").size(), 3u);
}

TEST_F(RemoteAgentTest, EndlessBadChecksumsFailTheReadInsteadOfLooping) {
    // Far more bad blocks than the client will put up with, so the read can end only through its
    // limit on resends.
    ASSERT_TRUE(Start({"--bad-checksum", "1000"}));
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(ReadDisk(4096, 0, buf.data()), 0);
    EXPECT_LE(Client().m_nResends, 16u);
    EXPECT_TRUE(m_sink.Questions().empty());  // a bad block is not a lost connection
}

TEST_F(RemoteAgentTest, DriveNotAvailableStopsTheWork) {
    // The agent still answers here but says the drive is gone. Connecting again would not help, so
    // the user is told, the work stops and the drive list is marked for a refresh.
    ASSERT_TRUE(Start({"--not-available-after", "0"}));
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(ReadDisk(4096, 0, buf.data()), 0);
    EXPECT_TRUE(Questioned(IDS_DRIVE_NOT_AVAILABLE));
    EXPECT_EQ(m_app.scan.m_bAbort.load(), 1);
    EXPECT_EQ(m_app.remote.m_bRemoteRefreshNeeded, 1);
    // Neither of the two questions about a lost agent may appear, since the connection itself is
    // sound.
    EXPECT_FALSE(Questioned(IDS_ASK_RESTART_REMOTE_AGENT));
    EXPECT_FALSE(Questioned(IDS_ASK_REMOTE_RECONNECT));
}

// Each way the agent can be lost, answered Yes and No.
struct LostCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    const char* sw;
    // A string id, which Questioned turns into the text to look for.
    unsigned question;
    int answer;
};

// Joins the fixture with a parameter, so the lost cases share Start, ReadDisk and the clean-up
// with the tests above.
class RemoteLostTest : public RemoteAgentTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(RemoteLostTest, ReconnectQuestion) {
    const LostCase c = GetParam();
    m_sink.SetAnswer(c.answer);
    // The fault comes after one read: the first read below must succeed and the second one meets
    // it.
    ASSERT_TRUE(Start({c.sw, "1"}));
    // Taken after connecting, to show later that a reconnect leaves the nodes in place. A running
    // scan holds pointers into this list.
    const DriveNode* nodesBefore = m_app.source.m_pDriveList;
    std::vector<uint8_t> buf(65536);
    ASSERT_TRUE(ReadDisk(65536, 0, buf.data()));
    // Clears the data of the first read, so the comparison below cannot pass on old bytes.
    std::fill(buf.begin(), buf.end(), 0);
    const int r = ReadDisk(65536, kFat32Start, buf.data());
    EXPECT_TRUE(Questioned(c.question)) << c.name;
    if (c.answer == ANSWER_YES) {
        // The question, the new connection and the repeated request all happen inside the one
        // Read, so the caller sees a plain success.
        EXPECT_EQ(r, 1);
        EXPECT_EQ(buf, ImageBytes(m_image, kFat32Start, 65536));
        EXPECT_EQ(m_app.scan.m_bAbort.load(), 0);
        EXPECT_EQ(m_app.source.m_pDriveList, nodesBefore);  // the scan's nodes stay valid
        // The drive list was asked for twice, once for each connection, although the nodes were
        // not replaced.
        EXPECT_EQ(Matching(m_agent->Commands(), "4*").size(), 2u);
        // And the connection keeps working.
        ASSERT_TRUE(ReadDisk(512, kNtfsStart, buf.data()));
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), ImageBytes(m_image, kNtfsStart, 512));
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(m_app.scan.m_bAbort.load(), 1);
        // The next failing read does not ask again: nothing sets a lost flag.
        const size_t asked = m_sink.Questions().size();
        // With the stop flag still set the read would end before it touched the connection, and
        // the missing question would prove nothing.
        m_app.scan.m_bAbort = 0;
        EXPECT_EQ(ReadDisk(512, 0, buf.data()), 0);
        EXPECT_EQ(m_sink.Questions().size(), asked);
    }
}

// Two kinds of loss, each with both answers. The expected question differs by kind: a lost state
// and a dropped connection are told apart.
INSTANTIATE_TEST_SUITE_P(Faults, RemoteLostTest,
                         ::testing::Values(LostCase{"AgentLostYes", "--lose-state-after", 560, ANSWER_YES},
                                           LostCase{"AgentLostNo", "--lose-state-after", 560, ANSWER_NO},
                                           LostCase{"DroppedYes", "--drop-after", 566, ANSWER_YES},
                                           LostCase{"DroppedNo", "--drop-after", 566, ANSWER_NO}),
                         [](const auto& info) { return std::string(info.param.name); });

// The source asks, logs and stops through the target it was given, not
// through the application state.
class RecordingTarget final : public RemoteReadTarget {
public:
    // Keeps references, so the client and the question sink must outlive the target and the source
    // that uses it.
    RecordingTarget(CRemoteAgentClient& client, IQuestionSink& questions) : m_client(client), m_questions(questions) {}
    CRemoteAgentClient* Client() override { return &m_client; }
    IQuestionSink* Questions() override { return &m_questions; }
    // Copies the text, because the view need not stay valid after the call.
    void Log(std::string_view text) override { logged.emplace_back(text); }
    // Counts the call and leaves the application's stop flag alone, which is how the test tells
    // the two ways apart.
    void Stop() override { ++stops; }
    std::vector<std::string> logged;
    int stops = 0;

private:
    CRemoteAgentClient& m_client;
    IQuestionSink& m_questions;
};

TEST_F(RemoteAgentTest, DeclinedReconnectGoesThroughTheGivenTarget) {
    ASSERT_TRUE(Start({"--drop-after", "1"}));
    // A sink separate from m_sink, so it is clear which of the two was asked.
    RecordingQuestionSink asked{ANSWER_NO};
    // Shared with the source, while the test keeps its own pointer to read the records afterwards.
    auto target = std::make_shared<RecordingTarget>(Client(), asked);
    RemoteBlockSource source(target, DiskByte());
    std::vector<uint8_t> buf(65536);
    ASSERT_TRUE(source.Read(0, buf.data(), 65536));
    EXPECT_FALSE(source.Read(kFat32Start, buf.data(), 65536));
    // One question for one failed read: a refusal must not be followed by another try and another
    // question.
    ASSERT_EQ(asked.Questions().size(), 1u);
    EXPECT_EQ(asked.Questions()[0].text, LoadString(IDS_ASK_REMOTE_RECONNECT));
    EXPECT_EQ(target->logged, (std::vector<std::string>{LoadString(IDS_ASK_REMOTE_RECONNECT)}));
    EXPECT_EQ(target->stops, 1);
    EXPECT_EQ(Client().m_socket, -1);  // the dead connection is closed
    EXPECT_FALSE(Questioned(IDS_ASK_REMOTE_RECONNECT));  // not the client's own sink
    // The stop went to the target, so the application's own flag is untouched.
    EXPECT_EQ(m_app.scan.m_bAbort.load(), 0);
}

TEST_F(RemoteAgentTest, BadPartitionRecordsLeaveTheDiskWithoutVolumes) {
    // A disk whose partition records fail their checksum is still listed and can be read by
    // sector; just the volumes are missing.
    ASSERT_TRUE(Start({"--bad-partition-checksum"}));
    EXPECT_NE(DiskByte(), 0);
    EXPECT_TRUE(Volumes().empty());
}

TEST_F(RemoteAgentTest, ConnectFailureIsReported) {
    // A client and state of its own, as Start would have connected the fixture's.
    AppState app;
    CRemoteAgentClient client(RemoteClientHooksOf(app));
    client.SetMessageSink(&m_sink);
    client.SetIoTimeoutMs(2000);
    // A port nobody listens on (the agent's port after it stopped).
    std::string port;
    {
        // Runs just long enough to learn a port. The agent ends with this block, and connecting to
        // the port is then refused.
        AgentProcess agent({m_image.string()}, m_sandbox.string());
        ASSERT_TRUE(agent.Running());
        port = agent.PortText();
    }
    EXPECT_EQ(client.Connect("127.0.0.1", port), 0);
    ASSERT_FALSE(m_sink.Questions().empty());
    // The message begins with the fixed text; the system's error number and its description in
    // brackets follow.
    EXPECT_EQ(m_sink.Questions().back().text.rfind(LoadString(IDS_REMOTE_CONNECT_FAILED), 0), 0u);
    EXPECT_NE(m_sink.Questions().back().text.find(std::to_string(ECONNREFUSED) + " (" +
                                                  std::generic_category().message(ECONNREFUSED) + ")"),
              std::string::npos)
        << m_sink.Questions().back().text;
    // A failed connect must leave no open socket behind and must not count as connected.
    EXPECT_EQ(client.m_socket, -1);
    EXPECT_EQ(client.m_nConnected, 0);
}

TEST_F(RemoteAgentTest, WritesFilesWithTheirSizesAndTimesIntoTheSandbox) {
    ASSERT_TRUE(Start());
    // The agent copies from the disk last read.
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(ReadDisk(512, 0, buf.data()));

    std::string answer;
    // Creating a folder also enters it, so "Docs" ends up inside "Recovered". The answer is the
    // full path on the agent's side.
    ASSERT_EQ(Client().MakeDirectory("Recovered", answer), 1);
    EXPECT_EQ(answer, "C:\\Recovered");
    ASSERT_EQ(Client().MakeDirectory("Docs", answer), 1);
    std::string out;
    RemoteExistAnswers answers;
    // 0 means the name is free. No question arises, so no prompt is passed.
    EXPECT_EQ(Client().ResolveFileName("a.bin", out, answers, nullptr), 0);
    EXPECT_EQ(out, "a.bin");
    ASSERT_EQ(Client().CreateFile("a.bin"), 1);
    // The request names sectors, and the agent copies them from its own disk into the open file,
    // so no file data crosses the network. Writes follow one another: 4096 and then 1000 bytes
    // make 5096.
    ASSERT_EQ(Client().WriteSectorsToFile(static_cast<int64_t>(kFat32Start), 4096, 0, false, false), 1);
    // 1000 bytes are not whole sectors; the file must end at the byte count and not be rounded up
    // to 1024.
    ASSERT_EQ(Client().WriteSectorsToFile(static_cast<int64_t>(kNtfsStart), 1000, 0, false, false), 1);
    ASSERT_EQ(Client().CloseFile(), 1);
    // 2021-03-04 05:06:08 UTC as a FILETIME.
    const uint64_t unix = 1614834368;
    // A FILETIME counts 100-nanosecond steps from 1601, and 11644473600 is the number of seconds
    // from there to 1970.
    const uint64_t ft = (unix + 11644473600ull) * 10000000ull;
    // The value travels as its low and high 32 bits. The last argument names the form of the time:
    // 2 for a FILETIME, 1 for DOS time and date.
    ASSERT_EQ(Client().SetFileTimes("a.bin", 0, 0, static_cast<uint32_t>(ft), static_cast<uint32_t>(ft >> 32), 2), 1);
    // FAT times: 1999-12-31 23:59:58 as DOS time and date.
    ASSERT_EQ(Client().CreateFile("b.txt"), 1);
    ASSERT_EQ(Client().WriteSectorsToFile(0, 512, 0, false, false), 1);
    ASSERT_EQ(Client().CloseFile(), 1);
    // DOS time keeps seconds in steps of two, so 58 is stored as 29: 47104 + 1888 + 29 = 49021.
    const uint32_t dosTime = (23u << 11) | (59u << 5) | 29u;
    // Years count from 1980: 19 * 512 + 12 * 32 + 31 = 10143.
    const uint32_t dosDate = ((1999u - 1980u) << 9) | (12u << 5) | 31u;
    ASSERT_EQ(Client().SetFileTimes("b.txt", 0, 0, dosTime, dosDate, 1), 1);
    // One step up for each folder entered above, which brings the agent back to the root of the
    // drive.
    ASSERT_EQ(Client().ChangeToParentDirectory(), 1);
    ASSERT_EQ(Client().ChangeToParentDirectory(), 1);

    const fs::path a = m_sandbox / "C" / "Recovered" / "Docs" / "a.bin";
    ASSERT_TRUE(fs::exists(a));
    EXPECT_EQ(fs::file_size(a), 5096u);
    std::ifstream f(a, std::ios::binary);
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(f)), {});
    std::vector<uint8_t> expect = ImageBytes(m_image, kFat32Start, 4096);
    const auto tail = ImageBytes(m_image, kNtfsStart, 1000);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(content, expect);
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), unix);
    const fs::path b = m_sandbox / "C" / "Recovered" / "Docs" / "b.txt";
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 512);
    // Two seconds before 2000 in UTC: the DOS time is taken as it stands, with no shift for a time
    // zone.
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), 946684798u);

    // The agent now answers that a.bin exists, with its size.
    uint64_t size = 0;
    // The folder exists by now; asking for it again succeeds and enters it.
    ASSERT_EQ(Client().MakeDirectory("Recovered", answer), 1);
    ASSERT_EQ(Client().MakeDirectory("Docs", answer), 1);
    EXPECT_TRUE(Client().FileExists("a.bin", &size));
    EXPECT_EQ(size, 5096u);
}

TEST_F(RemoteAgentTest, FailuresAreFailures) {
    ASSERT_TRUE(Start());
    std::string answer;
    // A name with '*' is refused before anything is sent.
    const auto sent = m_agent->Commands().size();
    EXPECT_EQ(Client().MakeDirectory("a*b", answer), 0);
    EXPECT_EQ(Client().CreateFile("x*y"), 0);
    EXPECT_EQ(Client().SetFileTimes("t*", 0, 0, 0, 0, 2), 0);
    // The count has not moved, so the three refusals were made by the client itself.
    EXPECT_EQ(m_agent->Commands().size(), sent);
    // The agent's own refusals.
    EXPECT_EQ(Client().MakeDirectory("bad:name", answer), 0);
    EXPECT_EQ(Client().ChangeToParentDirectory(), 0);  // already at the drive's root
    EXPECT_EQ(Client().CreateFile("..."), 1);          // a plain name for the agent
    EXPECT_EQ(Client().CloseFile(), 1);
    // A write with no open file: the agent writes nothing and says so.
    EXPECT_EQ(Client().WriteSectorsToFile(0, 512, 0, false, false), 0);
    // A write of no bytes counts as a failure as well, not as an empty success.
    EXPECT_EQ(Client().WriteSectorsToFile(0, 0, 0, false, false), 0);
    const std::string log = m_app.m_log.LogText();
    EXPECT_NE(log.find(LoadString(IDS_CANNOT_CREATE_FOLDER) + "a*b"), std::string::npos);
    EXPECT_NE(log.find(LoadString(IDS_CANNOT_SET_DIRECTORY) + ".."), std::string::npos);
    EXPECT_NE(log.find(LoadString(IDS_FILE_WRITE_ERROR) + "0"), std::string::npos);
    // Without a connection every operation fails.
    Client().CloseSocket();
    EXPECT_EQ(Client().CreateFile("late.txt"), 0);
    EXPECT_EQ(Client().CloseFile(), 0);
}

TEST_F(RemoteAgentTest, SystemFilesGetNoTimesAndRenameAllFindsAFreeName) {
    ASSERT_TRUE(Start());
    fs::create_directories(m_sandbox / "C");
    std::ofstream(m_sandbox / "C" / "$MFT") << "x";
    std::ofstream(m_sandbox / "C" / "$mft2") << "x";
    // Reported as done although nothing is sent, so a caller recovering system files sees no
    // error.
    EXPECT_EQ(Client().SetFileTimes("$MFT", 1, 2, 3, 4, 2), 1);
    EXPECT_EQ(Client().SetFileTimes("$mft2", 1, 2, 3, 4, 2), 1);
    const auto times = Matching(m_agent->Commands(), "14*");
    // One command for two calls: the name must match as a whole, and "$mft2" merely begins like a
    // system file.
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0], "14*1*2*3*4*$mft2*2*");

    std::ofstream(m_sandbox / "C" / "a.txt") << "12345";
    std::ofstream(m_sandbox / "C" / "Copy1_a.txt") << "1";
    RemoteExistAnswers answers;
    std::string out;
    int prompts = 0;
    uint64_t seenSize = 0;
    // The prompt receives the size of the existing file and answers through the flags, which the
    // caller keeps from one file to the next.
    auto prompt = [&](std::string&, uint64_t existing, RemoteExistAnswers& a) {
        ++prompts;
        seenSize = existing;
        a.m_bExistRenameAll = 1;
    };
    // 1 tells that the name was taken. Copy1_a.txt exists too, so the search goes on to the next
    // free number.
    EXPECT_EQ(Client().ResolveFileName("a.txt", out, answers, prompt), 1);
    EXPECT_EQ(out, "Copy2_a.txt");
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(seenSize, 5u);
    // Rename All is remembered: no second question.
    std::ofstream(m_sandbox / "C" / "Copy2_a.txt") << "1";
    EXPECT_EQ(Client().ResolveFileName("a.txt", out, answers, prompt), 1);
    EXPECT_EQ(out, "Copy3_a.txt");
    EXPECT_EQ(prompts, 1);
    // Overwrite keeps the name.
    RemoteExistAnswers overwrite;
    // The answer is given beforehand, so the name can be settled without a prompt; the result is
    // still 1, as the file exists.
    overwrite.m_bExistOverwriteAll = 1;
    EXPECT_EQ(Client().ResolveFileName("a.txt", out, overwrite, prompt), 1);
    EXPECT_EQ(out, "a.txt");
}

TEST_F(RemoteAgentTest, FolderListingsAndNewFolders) {
    ASSERT_TRUE(Start({"--error-folder", "Locked"}));
    fs::create_directories(m_sandbox / "C" / "Data" / "Sub");
    fs::create_directories(m_sandbox / "C" / "Locked");
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(Client().ListFolders("C:\\", names, error));
    EXPECT_EQ(names, (std::vector<std::string>{"Data", "Locked"}));
    // The free space comes along with the folder blocks, so a listing is enough to fill it.
    EXPECT_GT(Client().m_llRemoteFree.load(), 0u);
    names.clear();
    ASSERT_TRUE(Client().ListFolders("C:\\Data\\", names, error));
    EXPECT_EQ(names, (std::vector<std::string>{"Sub"}));
    names.clear();
    // A folder that cannot be opened is an answer and not a lost connection: the call succeeds,
    // and the reason stands in error.
    ASSERT_TRUE(Client().ListFolders("C:\\Locked\\", names, error));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(error, "Access is denied");
    std::string answer;
    // Takes a full path, unlike MakeDirectory, which works in the agent's current folder.
    EXPECT_TRUE(Client().MakeFolderAt("C:\\Data\\New", answer));
    EXPECT_TRUE(fs::is_directory(m_sandbox / "C" / "Data" / "New"));
    // Two steps up from C would lead out of the sandbox to the temporary folder, which is where
    // the next line looks.
    EXPECT_FALSE(Client().MakeFolderAt("C:\\..\\..\\escape", answer));
    EXPECT_FALSE(fs::exists(m_temp.path() / "escape"));
    // Many folders span several blocks.
    for (int i = 0; i < 700; ++i) fs::create_directories(m_sandbox / "C" / "Many" / ("folder_" + std::to_string(i)));
    names.clear();
    // 700 names with their stars take 7590 characters, or 15180 bytes in UTF-16, and none may be
    // lost or doubled where one block ends and the next begins.
    ASSERT_TRUE(Client().ListFolders("C:\\Many\\", names, error));
    EXPECT_EQ(names.size(), 700u);
}

// ---- a FAT scan of a remote volume through the scan worker -----------------------------

using ItemKey = std::tuple<std::string, uint64_t, bool, uint8_t>;

// Reduces the found list to values that do not depend on the source. Handles are walked up to the
// first invalid one under a single lock, and names and sizes are copied before it is released.
std::vector<ItemKey> FoundItems(AppState& app) {
    std::vector<ItemKey> items;
    FoundList& list = FoundListOf(app);
    auto lock = list.Lock();
    for (FoundHandle h = 2; list.ValidLocked(h); ++h) {
        const FoundItem& r = list.RecordLocked(h);
        items.emplace_back(Utf16ToUtf8(list.NameLocked(h)), uint64_t{r.size}, IsFolder(r), r.flags);
    }
    // Sorted, so two scans may file the same items in a different order and still compare equal.
    std::sort(items.begin(), items.end());
    return items;
}

// Sets the state the worker reads and runs it on the calling thread, so the found list is complete
// on return. The node must stay in its list until then, as it is the current drive.
void RunQuickScan(AppState& app, DriveNode* node) {
    app.source.m_pCurrentDrive = node;
    app.scan.m_nScanMode = SCAN_QUICK;
    app.scan.m_nAdvanceFsChoice = SCAN_AS_FAT;
    const VolumeDetail* v = node->Volume();
    app.source.m_llRangeStart = v->startSector;
    // The range ends at the first sector after the volume.
    app.source.m_llRangeEnd = v->startSector + v->sectorCount;
    FoundListOf(app).SetNextTypeNodeId(-16);
    RegisterBuiltInEngines();
    ScanProgressState progress;
    RecordingQuestionSink questions(ANSWER_NO);
    ScanThreadOptions options;
    // The options keep just the address, so the sink has to live until ScanThreadProc returns.
    options.questions = &questions;
    ScanThreadProc(app, progress, options);
}

TEST_F(RemoteAgentTest, FatScanOfARemoteVolumeFindsWhatTheLocalScanFinds) {
    m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{m_image.string()}, m_sandbox.string());
    ASSERT_TRUE(m_agent->Running()) << m_agent->Error();
    std::string error;
    // Connects through the program's own entry point and not through Start, so the choice of the
    // volume is tested along with the scan.
    DriveNode* remote = ConnectRemoteSource(m_app, m_agent->HostPort(), 1, error, &m_sink);
    ASSERT_NE(remote, nullptr) << error;
    EXPECT_EQ(m_app.source.m_nSourceKind, SOURCE_REMOTE);
    ASSERT_EQ(remote->Volume()->fsName, "FAT32");
    RunQuickScan(m_app, remote);
    const auto remoteItems = FoundItems(m_app);

    // A second application state, so the local scan fills a found list of its own.
    AppState local;
    ASSERT_GE(AddImagePartitions(local, m_image.string()), 1);
    // Looks for the same volume by its start sector; nodes without volume detail are passed over.
    DriveNode* fat = local.source.m_pDriveList;
    while (fat && !(fat->Volume() && fat->Volume()->startSector == kFat32Start)) fat = fat->next;
    ASSERT_NE(fat, nullptr);
    RunQuickScan(local, fat);
    const auto localItems = FoundItems(local);
    // TearDown frees the list of m_app alone, so this one is freed here, once its items have been
    // copied.
    FreeDriveList(local.source.m_pDriveList);

    // Two empty lists would be equal too, so the comparison counts only when the scan really found
    // something.
    EXPECT_GT(localItems.size(), 10u);
    EXPECT_EQ(remoteItems, localItems);
    EXPECT_TRUE(m_sink.Questions().empty());
}

}  // namespace
