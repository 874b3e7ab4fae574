// The destination dialog's OK for a folder on the agent machine, in the
// shared check that local and FTP destinations go through too.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "SaveTestSupport.h"
#include "ScratchVolume.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/SourcePlacement.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"
#include "scan/ScanInterfaces.h"

namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::test;

namespace {

DriveNode RemoteVolume(const std::string& root) {
    DriveNode node;
    node.kind = NODE_REMOTE_VOLUME;
    VolumeDetail v;
    v.rootPath = root;
    node.detail = v;
    return node;
}

}  // namespace

TEST(SaveLogicRemote, DestinationOnTheRemoteSourceVolume) {
    const DriveNode d = RemoteVolume("D:\\");
    const struct {
        const char* destination;
        bool onSource;
    } cases[] = {{"D:\\Saved\\", true}, {"D:\\", true}, {"d:\\Saved\\", false}, {"C:\\Saved\\", false}, {"D:", false},
                 {"D:/Saved", false},   {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(DestinationOnSource(SourceOf(d), c.destination, Destination::AgentFolder), c.onSource);
    }
    // A short root text is compared whole; no root text or no remote volume: never.
    EXPECT_TRUE(DestinationOnSource(SourceOf(RemoteVolume("D:")), "D:", Destination::AgentFolder));
    EXPECT_FALSE(DestinationOnSource(SourceOf(RemoteVolume("")), "D:\\x", Destination::AgentFolder));
    DriveNode local = RemoteVolume("D:\\");
    local.kind = NODE_VOLUME;
    EXPECT_FALSE(DestinationOnSource(SourceOf(local), "D:\\x", Destination::AgentFolder));
    DriveNode disk;
    disk.kind = NODE_REMOTE_VOLUME;  // without a volume detail
    EXPECT_FALSE(DestinationOnSource(SourceOf(disk), "D:\\x", Destination::AgentFolder));
}

// A volume read from an image file: new files beside the image leave it as
// it is, but the image itself (and what lies "inside" its name) is the source.
TEST(SaveLogicLocal, AnImageVolumeRefusesOnlyItsOwnFile) {
    TempDir dir;
    const std::filesystem::path image = dir.path() / "disk.img";
    std::ofstream(image) << "image";
    DeviceMap map;
    VolumeEntry v;
    v.slot = 3;
    v.devicePath = image.string();
    v.offset = 1024;
    v.isImage = true;
    map.volumes.push_back(v);
    SetDeviceMap(map);
    DriveNode node;
    node.kind = NODE_VOLUME;
    VolumeDetail detail;
    detail.letterIndex = 3;
    node.detail = detail;
    const struct {
        std::string destination;
        bool onSource;
    } cases[] = {
        {image.string(), true},
        {(image / "Saved").string(), true},
        {(dir.path() / "Saved").string(), false},
        {dir.path().string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(DestinationOnSource(SourceOf(node), c.destination, Destination::LocalFolder), c.onSource);
    }
    RefreshDeviceMap();
}

TEST(SaveLogicRemote, AgentPathsKeepBackslashAndColon) {
    EXPECT_FALSE(HasInvalidDestinationChars("C:\\Saved\\a/b", SAVE_DEST_REMOTE));
    EXPECT_TRUE(HasInvalidDestinationChars("C:\\Saved\\", SAVE_DEST_FTP));
    for (const char* bad : {"C:\\a*b", "C:\\a?b", "C:\\a\"b", "C:\\a<b", "C:\\a>b", "C:\\a|b", "C:\\a\x7F", "C:\\a\tb"})
        EXPECT_TRUE(HasInvalidDestinationChars(bad, SAVE_DEST_REMOTE)) << bad;
}

TEST(SaveLogicRemote, OkForAFolderOnTheAgentMachine) {
    const std::string longest = "C:\\" + std::string(256, 'a');  // 259 characters
    const struct {
        const char* name;
        std::string folder;
        int settingsOk;
        SaveOkResult result;
        int message;  // string shown (0: none; -1: the lost connection's text)
        bool agentLost = false;
    } cases[] = {
        {"browser not confirmed", "C:\\Saved\\", 0, SaveOkResult::NotConfirmed, 0},
        // After a lost connection OK says why nothing happens, confirmed or not.
        {"connection lost, browser not confirmed", "C:\\Saved\\", 0, SaveOkResult::AgentLost, -1, true},
        {"connection lost, browser confirmed", "C:\\Saved\\", 1, SaveOkResult::AgentLost, -1, true},
        {"blank", "  \t", 1, SaveOkResult::Empty, 0},
        {"source volume", "D:\\Saved\\", 1, SaveOkResult::SameVolume, 318},
        {"source root", "D:\\", 1, SaveOkResult::SameVolume, 318},
        {"other case", "d:\\Saved\\", 1, SaveOkResult::Accepted, 0},
        {"other volume", "C:\\Saved\\", 1, SaveOkResult::Accepted, 0},
        {"slash and backslash", "C:\\a/b\\", 1, SaveOkResult::Accepted, 0},
        {"259 characters", longest, 1, SaveOkResult::Accepted, 0},
        {"260 characters", longest + "a", 1, SaveOkResult::InvalidCharacters, 329},
        {"forbidden character", "C:\\Sa*ved\\", 1, SaveOkResult::InvalidCharacters, 329},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState app;
        DriveNode volume = RemoteVolume("D:\\");
        app.source.m_pCurrentDrive = &volume;
        ScriptedQuestions q;
        SaveRecoveryChoices choices;
        choices.destChoice = SAVE_DEST_REMOTE;
        choices.localPath = "/tmp/ignored";
        choices.remotePath = c.folder;
        choices.bZip = 1;  // never packed on the agent machine
        choices.zipChoice = ZIP_SINGLE_FILE;
        choices.optionChoice = SAVE_OPTION_ONLY_DELETED;
        choices.bDestSettingsOk = c.settingsOk;
        choices.agentLost = c.agentLost;
        EXPECT_EQ(AcceptSaveRecoveryOn(app, choices, q), c.result);
        if (c.message < 0) {
            ASSERT_EQ(q.asked.size(), 1u);
            EXPECT_EQ(q.asked[0].second, AgentConnectionLostText());
        } else if (c.message) {
            ASSERT_EQ(q.asked.size(), 1u);
            EXPECT_EQ(q.asked[0].second.rfind(LoadString(c.message), 0), 0u);
        } else {
            EXPECT_TRUE(q.asked.empty());
        }
        const bool requested = c.result == SaveOkResult::Accepted || c.result == SaveOkResult::InvalidCharacters;
        EXPECT_EQ(app.save.m_bSaveConfirmed, c.result == SaveOkResult::Accepted ? 1 : 0);
        if (requested) {
            EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_REMOTE);
            EXPECT_EQ(app.save.m_szSaveDestPath, c.folder);
            EXPECT_EQ(app.save.m_bSaveZip, 0);
            EXPECT_EQ(app.save.m_nZipMode, ZIP_SINGLE_FILE);
            EXPECT_EQ(app.save.m_nSaveOption, SAVE_OPTION_ONLY_DELETED);
        } else {
            EXPECT_TRUE(app.save.m_szSaveDestPath.empty());
        }
        app.source.m_pCurrentDrive = nullptr;
    }
}

TEST(SaveLogicRemote, SourceChecksFollowTheSourceKind) {
    // A disk as the source: the warning 328 first, whatever the destination.
    AppState app;
    DriveNode disk;
    disk.kind = NODE_FIXED_DISK;
    app.source.m_pCurrentDrive = &disk;
    ScriptedQuestions q;
    SaveRecoveryChoices c;
    c.destChoice = SAVE_DEST_REMOTE;
    c.remotePath = "D:\\Saved\\";
    c.bDestSettingsOk = 1;
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::Declined);
    ASSERT_EQ(q.asked.size(), 1u);
    EXPECT_EQ(q.asked[0].second, LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE));
    q.answers[MSGBOX_STYLE_YES_NO] = ANSWER_YES;
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::Accepted);

    // An FTP folder is never compared with the remote volume's root.
    DriveNode volume = RemoteVolume("D:\\");
    app.source.m_pCurrentDrive = &volume;
    c.destChoice = SAVE_DEST_FTP;
    c.remotePath = "D:/Saved";
    EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), SaveOkResult::Accepted);
    EXPECT_EQ(app.save.m_nSaveDestKind, SAVE_DEST_FTP);
    app.source.m_pCurrentDrive = nullptr;
}

// Warning 328 ("Do not save data on to the drive from where you are
// recovering it") only where the destination lies on that drive: for a
// source read from an image file (an image, a loop device over one, a lost
// volume of such a disk, a RAID set of such members) the drive holding the
// file, for a device the device; a folder on another file system (a tmpfs)
// is not warned of. A source nothing can be told of still is; an FTP folder
// never is.
TEST(SaveLogicLocal, TheSourceDriveWarningOnlyWhereTheDestinationLies) {
    TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    std::ofstream(image) << std::string(4096, '\0');
    ScratchVolume other(ScratchVolume::Kind::Tmpfs, 1024);
    REQUIRE_SCRATCH_VOLUME(other);
    ASSERT_FALSE(DestinationOnSource(SourceLocation::Local(dir.path().string()), other.Path().string(),
                                     Destination::LocalFolder))
        << "the scratch volume is on the temporary folder's file system";
    LoopDevice loop(image, 512);

    // The image attached as disk 0x80: a lost volume found on it.
    DeviceMap map;
    DiskEntry disk;
    disk.driveByte = 0x80;
    disk.devicePath = image.string();
    disk.isImage = true;
    map.disks.push_back(disk);
    SetDeviceMap(map);
    struct RestoreMap {
        ~RestoreMap() { RefreshDeviceMap(); }
    } restore;

    DriveNode imageNode;
    imageNode.kind = NODE_VOLUME_IMAGE;
    imageNode.imagePath = image.string();
    DriveNode lost;
    lost.kind = NODE_LOST_QUICK;
    VolumeDetail lostDetail;
    lostDetail.diskByte = 0x80;
    lostDetail.startSector = 2;
    lost.detail = lostDetail;
    DriveNode optical;
    optical.kind = NODE_OPTICAL_DRIVE;
    DriveNode raid;
    raid.kind = NODE_RAID_DRIVE;
    DriveNode loopDisk;
    loopDisk.kind = NODE_FIXED_DISK;

    struct Source {
        const char* what;
        DriveNode* node;
        std::optional<SourceLocation> location;  // as the dialog names it (RAID members, a loop device)
        bool known;                               // false: nothing tells where it lies
    };
    std::vector<Source> sources = {
        {"image file", &imageNode, std::nullopt, true},
        {"lost volume of an attached image", &lost, std::nullopt, true},
        {"RAID set of image members", &raid, SourceLocation::Members({image.string(), image.string()}), true},
        {"optical drive", &optical, std::nullopt, false},
    };
    if (loop.Attached()) sources.push_back({"loop device", &loopDisk, SourceLocation::Local(loop.Path()), true});
    else if (UnderCi()) ADD_FAILURE() << loop.Why();
    else std::printf("[  SKIPPED ] the loop device case: %s\n", loop.Why().c_str());

    for (const Source& source : sources) {
        for (const bool sameDrive : {true, false}) {
            for (const uint8_t destKind : {SAVE_DEST_LOCAL, SAVE_DEST_FTP}) {
                SCOPED_TRACE(std::string(source.what) + (sameDrive ? ", beside the image" : ", on a tmpfs") +
                             (destKind == SAVE_DEST_FTP ? ", FTP" : ""));
                AppState app;
                app.source.m_pCurrentDrive = source.node;
                ScriptedQuestions q;
                q.answers[MSGBOX_STYLE_YES_NO] = ANSWER_NO;
                SaveRecoveryChoices c;
                c.destChoice = destKind;
                c.bDestSettingsOk = 1;
                c.localPath = ((sameDrive ? dir.path() : other.Path()) / "Saved").string();
                c.remotePath = "/Saved";
                c.sourceLocation = source.location;
                const bool warned = destKind == SAVE_DEST_LOCAL && (sameDrive || !source.known);
                EXPECT_EQ(AcceptSaveRecoveryOn(app, c, q), warned ? SaveOkResult::Declined : SaveOkResult::Accepted);
                ASSERT_EQ(q.asked.size(), warned ? 1u : 0u);
                if (warned) {
                    EXPECT_EQ(q.asked[0].second, LoadString(IDS_ASK_SAVE_ON_SOURCE_DRIVE));
                }
                app.source.m_pCurrentDrive = nullptr;
            }
        }
    }
}
