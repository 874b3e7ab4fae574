/*
 * Tests RefreshDriveList and FreeDriveList on hand-made drive nodes. BuildLocal stands in for the
 * device layer: it fills the list with two disks and a volume, and the refresh calls it again to
 * make the new list. Nodes of other kinds are appended first, and the presence flags in AppState
 * decide which of them are carried over behind the local ones. The checks then walk the new list
 * for order, ids and copied details, and look at the pointers that used to lead into the old list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "scan/EngineDispatch.h"

namespace morvane {
namespace {

// Makes a disk node on the heap and hands the raw pointer to the caller, which here appends it to
// the app's list. The sector count is derived from the id so that a copy can be recognised: id 302
// gives 1302, which is checked after the refresh.
DriveNode* Disk(uint16_t id, uint8_t kind, uint8_t driveByte, uint8_t flags = 0) {
    auto* n = new DriveNode;
    n->id = id;
    n->kind = kind;
    n->flags = flags;
    DiskDetail d;
    d.driveByte = driveByte;
    d.sectorCount = 1000 + id;
    d.sizeText = "size";
    d.driveLetters = "Drive: ";
    // Disk images get no identity. RAID drives do get one, so the later check that a refreshed
    // RAID disk has none proves that it was dropped.
    if (kind == NODE_FIXED_DISK || kind == NODE_REMOTE_DISK || kind == NODE_RAID_DRIVE) {
        DiskIdentity ident;
        ident.model = "MODEL" + std::to_string(id);
        ident.attributes.push_back(SmartAttribute{});
        d.identity = ident;
    }
    n->detail = d;
    return n;
}

// Volume counterpart of Disk. Start sector and label carry the id, and a deep lost volume also
// gets three data values, so a detail lost in the refresh would show.
DriveNode* Volume(uint16_t id, uint8_t kind, uint8_t diskByte, uint8_t flags = 0) {
    auto* n = new DriveNode;
    n->id = id;
    n->kind = kind;
    n->flags = flags;
    VolumeDetail v;
    v.diskByte = diskByte;
    v.startSector = id;
    v.label = "vol" + std::to_string(id);
    if (kind == NODE_LOST_DEEP) v.deepData = {1, 2, 3};
    n->detail = v;
    return n;
}

// The machine's own disks and volumes, as the device layer would build them.
void BuildLocal(AppState& app) {
    AppendDriveNode(app.source.m_pDriveList, Disk(0x80, NODE_FIXED_DISK, 0x80));
    AppendDriveNode(app.source.m_pDriveList, Disk(0x81, NODE_FIXED_DISK, 0x81));
    AppendDriveNode(app.source.m_pDriveList, Volume(257, NODE_VOLUME, 0x80));
}

struct Row {
    uint32_t id;
    uint8_t kind;
};
// Copies id and kind in list order, so the comparison holds no pointers to nodes that a refresh
// frees.
std::vector<Row> Rows(const AppState& app) {
    std::vector<Row> rows;
    for (const DriveNode* n = app.source.m_pDriveList; n; n = n->next) rows.push_back({n->id, n->kind});
    return rows;
}

TEST(RefreshDriveList, WithoutKeepFlagsOnlyTheLocalListRemains) {
    AppState app;
    BuildLocal(app);
    AppendDriveNode(app.source.m_pDriveList, Volume(258, NODE_LOST_QUICK, 0x80));
    AppendDriveNode(app.source.m_pDriveList, Disk(259, NODE_DISK_IMAGE, 0x82));
    // The three presence flags stay at their AppState defaults here, so the lost volume and the
    // image go and only the two disks and the volume of BuildLocal remain.
    EXPECT_EQ(RefreshDriveList(app, BuildLocal), 1);
    EXPECT_EQ(Rows(app).size(), 3u);
}

TEST(RefreshDriveList, KeepsRemoteRaidAndLostNodesAfterTheLocalOnes) {
    AppState app;
    BuildLocal(app);
    // After a RAID set, a remote connection and a lost-volume search:
    AppendDriveNode(app.source.m_pDriveList, Disk(300, NODE_RAID_DRIVE, DRIVE_BYTE_RAID));
    AppendDriveNode(app.source.m_pDriveList, Volume(301, NODE_RAID_VOLUME, DRIVE_BYTE_RAID));
    AppendDriveNode(app.source.m_pDriveList, Disk(302, NODE_REMOTE_DISK, 0x90));
    AppendDriveNode(app.source.m_pDriveList, Volume(303, NODE_REMOTE_VOLUME, 0x90));
    AppendDriveNode(app.source.m_pDriveList, Volume(304, NODE_LOST_DEEP, 0x81, NODE_FLAG_LOST_SEARCHED));
    AppendDriveNode(app.source.m_pDriveList, Disk(305, NODE_DISK_IMAGE, 0x91));      // image: not kept
    AppendDriveNode(app.source.m_pDriveList, Volume(306, NODE_IMAGE_VOLUME, 0x91));  // not kept
    // Each flag stands for one group of nodes to carry over: RAID, remote and lost volumes. The
    // test above has a lost volume in the list without its flag, and there it is dropped.
    app.raid.m_bRaidDrivesPresent = 1;
    app.remote.m_bRemoteConnected = 1;
    app.scaninfo.m_bLostOnDisk = 1;
    app.source.m_pCurrentDrive = app.source.m_pDriveList->next;  // points into the list being freed

    RefreshDriveList(app, BuildLocal);

    const std::vector<Row> rows = Rows(app);
    ASSERT_EQ(rows.size(), 8u);
    const uint8_t kinds[] = {NODE_FIXED_DISK,  NODE_FIXED_DISK,  NODE_VOLUME,        NODE_RAID_DRIVE,
                             NODE_RAID_VOLUME, NODE_REMOTE_DISK, NODE_REMOTE_VOLUME, NODE_LOST_DEEP};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].kind, kinds[i]) << i;
    // Ids continue from the last local node (257).
    for (size_t i = 3; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, 257 + (i - 2)) << i;

    std::vector<const DriveNode*> nodes;
    for (const DriveNode* n = app.source.m_pDriveList; n; n = n->next) nodes.push_back(n);
    // The RAID disk keeps no identity, the remote disk keeps its identity.
    EXPECT_FALSE(nodes[3]->Disk()->identity.has_value());
    EXPECT_EQ(nodes[3]->Disk()->driveByte, DRIVE_BYTE_RAID);
    ASSERT_TRUE(nodes[5]->Disk()->identity.has_value());
    EXPECT_EQ(nodes[5]->Disk()->identity->model, "MODEL302");
    EXPECT_EQ(nodes[5]->Disk()->identity->attributes.size(), 1u);
    EXPECT_EQ(nodes[5]->Disk()->sectorCount, 1302u);
    // Volumes keep their detail, deep-search data included.
    EXPECT_EQ(nodes[4]->Volume()->label, "vol301");
    EXPECT_EQ(nodes[7]->Volume()->deepData, (std::vector<uint32_t>{1, 2, 3}));
    // The disk whose lost volumes were kept keeps its searched mark; the other does not get one.
    EXPECT_EQ(nodes[1]->flags & 0xF0, NODE_FLAG_LOST_SEARCHED);
    EXPECT_EQ(nodes[0]->flags & 0xF0, 0);
    // No pointer into the freed list survives.
    EXPECT_EQ(app.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(app.source.m_pDriveCursor, nodes.back());

    // A second refresh keeps the same nodes again.
    RefreshDriveList(app, BuildLocal);
    // This round starts from nodes that a refresh made itself, so a detail or flag spoiled by the
    // first pass would show as a wrong count.
    EXPECT_EQ(Rows(app).size(), 8u);
}

TEST(FreeDriveList, FreesListContextsAndWorkLists) {
    AppState app;
    BuildLocal(app);
    // This node is outside the list, and the current drive points to it, so freeing the list alone
    // would leave both pointers set.
    app.source.m_pExtraDrive = Volume(400, NODE_VOLUME, 0x80);
    app.source.m_pCurrentDrive = app.source.m_pExtraDrive;
    static int freed = 0;
    // The static is initialised once per process, so it is reset for repeated runs. It is static
    // because a local class cannot use the function's automatic variables.
    freed = 0;
    struct CountedContext : EngineContext {
        CountedContext() : EngineContext(EngineKind::Fat) {}
        ~CountedContext() override { ++freed; }
    };
    app.scan.m_pEngineContext = std::make_unique<CountedContext>();
    app.save.m_pFileMaskList = {"*.jpg"};
    app.scan.m_pViewMaskList = {"*.doc"};
    app.scan.m_pPendingRenames.push_back({5, 0, "x"});
    app.preview.m_pPreviewBuffer.assign(100, 1);

    FreeDriveList(app);
    EXPECT_EQ(app.source.m_pDriveList, nullptr);
    EXPECT_EQ(app.source.m_pExtraDrive, nullptr);
    EXPECT_EQ(app.source.m_pCurrentDrive, nullptr);
    EXPECT_EQ(freed, 1);
    EXPECT_FALSE(app.scan.m_pEngineContext);
    EXPECT_TRUE(app.save.m_pFileMaskList.empty());
    EXPECT_TRUE(app.scan.m_pViewMaskList.empty());
    EXPECT_TRUE(app.scan.m_pPendingRenames.empty());
    EXPECT_TRUE(app.preview.m_pPreviewBuffer.empty());
}

}  // namespace
}  // namespace morvane
