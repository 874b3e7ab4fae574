/*
 * Rebuilds the application's drive list and carries selected nodes across the rebuild.
 * RefreshDriveList copies those nodes, frees the old list, runs a builder and appends the copies
 * behind the fresh nodes. The copies must exist before FreeDriveList runs, because it destroys the
 * originals along with the engine contexts and work lists. Functions that change the list also
 * reset m_pDriveCursor, which is shared as walk cursor and append tail, so a caller must not count
 * on its old position.
 */
#include <vector>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "device/DeviceMap.h"
#include "scan/EngineDispatch.h"

namespace morvane {

namespace {

bool IsKeptVolumeKind(uint8_t kind) {
    switch (kind) {
    case NODE_LOST_QUICK:
    case NODE_LOST_DEEP:
    case NODE_IMAGE_LOST_QUICK:
    case NODE_IMAGE_LOST_DEEP:
    case NODE_RAID_VOLUME:
    case NODE_RAID_LOST_QUICK:
    case NODE_RAID_LOST_DEEP:
    case NODE_REMOTE_VOLUME:
    case NODE_REMOTE_LOST_QUICK:
    case NODE_REMOTE_LOST_DEEP: return true;
    default: return false;
    }
}

// The copy of a node that survives the rebuild; nullptr for kinds that are not kept.
std::unique_ptr<DriveNode> KeepCopy(const DriveNode& node) {
    // Disk nodes of these two kinds are copied field by field into a fresh DiskDetail, so a detail
    // field not named here falls back to its default. Volume nodes further down are copied whole.
    if (node.kind == NODE_RAID_DRIVE || node.kind == NODE_REMOTE_DISK) {
        auto copy = std::make_unique<DriveNode>();
        copy->flags = node.flags;
        copy->kind = node.kind;
        copy->imagePath = node.imagePath;
        copy->id = node.id;
        DiskDetail disk;
        if (const DiskDetail* d = node.Disk()) {
            disk.driveByte = d->driveByte;
            disk.sectorCount = d->sectorCount;
            disk.sizeText = d->sizeText;
            disk.driveLetters = d->driveLetters;
            if (node.kind == NODE_REMOTE_DISK) disk.identity = d->identity;  // the RAID disk has none
        }
        copy->detail = std::move(disk);
        return copy;
    }
    if (IsKeptVolumeKind(node.kind)) {
        auto copy = std::make_unique<DriveNode>(node);  // node and VolumeDetail, deep-search data included
        // The copied link still points into the old list, which is freed before this copy is
        // appended to the new one.
        copy->next = nullptr;
        return copy;
    }
    return nullptr;
}

// Compares addresses, not contents. A null node gives false, and the walk stops after 1,048,576
// nodes, so a list linked into a ring cannot hang it.
bool ListContains(const DriveNode* head, const DriveNode* node) {
    size_t guard = 0;
    for (const DriveNode* n = head; n != nullptr && guard < (1u << 20); n = n->next, ++guard)
        if (n == node) return true;
    return false;
}

}  // namespace

// Relinks the surviving nodes in their old order without copying them, so pointers to them stay
// valid. Afterwards the cursor is on the last survivor, or null when none is left.
void RemoveDriveNodes(AppState& app, const std::function<bool(const DriveNode&)>& remove) {
    DriveNode* keptHead = nullptr;
    DriveNode* keptTail = nullptr;
    size_t guard = 0;
    for (DriveNode* n = app.source.m_pDriveList; n != nullptr && guard < (1u << 20); ++guard) {
        // The link is read first because the node may be deleted below.
        DriveNode* next = n->next;
        if (remove(*n)) {
            if (app.source.m_pCurrentDrive == n) app.source.m_pCurrentDrive = nullptr;
            if (app.source.m_pImageFileNode == n) app.source.m_pImageFileNode = nullptr;
            delete n;  // the detail, deep-search data included, goes with it
        } else {
            // Cutting the link here ends the list properly when the nodes after this one are
            // removed. With A, B, C and B and C removed, A would otherwise still point to B.
            n->next = nullptr;
            if (keptTail) keptTail->next = n;
            else keptHead = n;
            keptTail = n;
        }
        n = next;
    }
    app.source.m_pDriveList = keptHead;
    app.source.m_pDriveCursor = keptTail;
}

// ---- the application's builders -------------------------------------------------------

CCreateDiskDriveList::CCreateDiskDriveList(AppState& app) : m_app(app) {
    // This overload frees the nodes only. Pointers such as m_pCurrentDrive and the engine contexts
    // are handled by FreeDriveList(AppState&), which RefreshDriveList calls before it builds.
    FreeDriveList(m_app.source.m_pDriveList);
    m_app.source.m_pDriveCursor = nullptr;
}

CCreateDiskDriveList::~CCreateDiskDriveList() { m_nNextVolumeId = kFirstVolumeNodeId; }

void CCreateDiskDriveList::BuildDriveList() {
    RefreshDeviceMap();
    uint8_t fixed = 0, removable = 0;
    ScanPhysicalDisks(fixed, removable);
    // The map is fetched after the refresh and the disk scan, and the shared pointer keeps it
    // alive while the list is built from it.
    std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    DriveListCounts counts = BuildLocalDriveList(*map, m_app.source.m_pDriveList);
    for (const std::string& note : counts.notes) m_app.AddLog(note);
    m_app.source.m_nFixedDiskCount = counts.fixedDiskCount;
    m_app.source.m_nRemovableDiskCount = counts.removableDiskCount;
    m_app.source.m_pDriveCursor = LastDriveNode(m_app.source.m_pDriveList);
    m_nNextVolumeId = static_cast<uint16_t>(kFirstVolumeNodeId + CountDriveNodes(m_app.source.m_pDriveList));
}

void BuildDriveList(AppState& app) {
    CCreateDiskDriveList builder(app);
    builder.BuildDriveList();
}

// Passes the list head to the device layer's overload, then copies its notes to the run log. The
// cursor is looked up again because nodes may have been added at the end.
int AddImagePartitions(AppState& app, const std::string& imagePath) {
    std::vector<std::string> notes;
    int added = AddImagePartitions(app.source.m_pDriveList, imagePath, &notes);
    for (const std::string& note : notes) app.AddLog(note);
    app.source.m_pDriveCursor = LastDriveNode(app.source.m_pDriveList);
    return added;
}

// ---- the refresh ---------------------------------------------------------------------------

int RefreshDriveList(AppState& app, const DriveListBuilder& builder) {
    // Nodes are kept only if one of these flags is set. With all of them 0, even a node of a kept
    // kind is dropped by the refresh.
    const bool keeping = app.scaninfo.m_bLostOnDisk || app.scaninfo.m_bLostOnRaid || app.scaninfo.m_bLostOnRemote ||
                         app.scaninfo.m_bLostInImage || app.remote.m_bRemoteConnected || app.raid.m_bRaidDrivesPresent;
    std::vector<std::unique_ptr<DriveNode>> kept;  // m_pKeptDrives
    if (keeping) {
        size_t guard = 0;
        for (app.source.m_pDriveCursor = app.source.m_pDriveList;
             app.source.m_pDriveCursor != nullptr && guard < (1u << 20);
             app.source.m_pDriveCursor = app.source.m_pDriveCursor->next, ++guard) {
            if (auto copy = KeepCopy(*app.source.m_pDriveCursor)) kept.push_back(std::move(copy));
        }
    }

    // If the current drive was a node of the old list it is null from here on, and it is not
    // pointed at its kept copy, so a source has to be chosen again.
    FreeDriveList(app);
    app.scaninfo.m_bSmartListsReleased = 0;

    // An empty builder selects the local disk builder.
    if (builder) builder(app);
    else BuildDriveList(app);

    if (keeping) {
        // A disk keeps its "searched for lost volumes" mark when lost volumes of it were kept.
        for (const auto& k : kept) {
            const VolumeDetail* vol = k->Volume();
            // Copies of RAID drives and remote disks carry a DiskDetail and so have no volume
            // here. A volume whose upper four flag bits are 0 marks no disk.
            if (vol == nullptr || (k->flags & 0xF0) == 0) continue;
            size_t guard = 0;
            for (DriveNode* n = app.source.m_pDriveList; n != nullptr && guard < (1u << 20); n = n->next, ++guard) {
                const DiskDetail* disk = n->Disk();
                if (disk != nullptr && disk->driveByte == vol->diskByte) {
                    // The lower four bits stay and the upper four are replaced: flags 0x23 are cut
                    // to 0x03 before the mark is added. Only the first disk with the same drive
                    // byte is marked, and the kept nodes are not in the list yet, so just the
                    // builder's nodes are matched.
                    n->flags = static_cast<uint8_t>((n->flags & 0x0F) | NODE_FLAG_LOST_SEARCHED);
                    break;
                }
            }
        }
        DriveNode* tail = LastDriveNode(app.source.m_pDriveList);
        for (auto& k : kept) {
            DriveNode* node = k.release();
            // Kept nodes are renumbered to follow the fresh ones: after a last id of 12 they get
            // 13, 14 and so on. If the builder produced no nodes, the first kept node retains its
            // old id.
            if (tail != nullptr) node->id = tail->id + 1;
            tail = AppendDriveNode(app.source.m_pDriveList, node);
        }
        app.source.m_pDriveCursor = tail;
    }
    return 1;
}

void FreeDriveList(AppState& app) {
    // Drops only this state's share; a scan that took the list through its sink keeps it alive.
    app.signatures.m_pActiveHeaderList.reset();

    // Pointers into the list must not outlive it.
    if (app.source.m_pCurrentDrive != nullptr && app.source.m_pCurrentDrive != app.source.m_pExtraDrive &&
        ListContains(app.source.m_pDriveList, app.source.m_pCurrentDrive))
        app.source.m_pCurrentDrive = nullptr;
    // These checks compare against the list's nodes, so they have to run before the nodes are
    // freed.
    if (ListContains(app.source.m_pDriveList, app.source.m_pImageFileNode)) app.source.m_pImageFileNode = nullptr;
    FreeDriveList(app.source.m_pDriveList);
    app.source.m_pDriveCursor = nullptr;
    app.source.m_pDriveList = nullptr;

    if (app.source.m_pExtraDrive != nullptr) {
        if (app.source.m_pCurrentDrive == app.source.m_pExtraDrive) app.source.m_pCurrentDrive = nullptr;
        // Unlinks the node so that only this one is freed, not whatever it was linked to.
        app.source.m_pExtraDrive->next = nullptr;
        FreeDriveList(app.source.m_pExtraDrive);
        app.source.m_pExtraDrive = nullptr;
    }

    // The engine context releases what it holds.
    app.scan.m_pEngineContext.reset();
    // Each context is released by the deleter stored with it. An empty one is skipped, so the null
    // deleter from NullContext is not called.
    app.optical.m_pOpticalContext.reset();
    app.optical.m_pUdfContext.reset();
    app.optical.m_pHfsContext.reset();

    FreeWorkLists(app);
}

// Runs at the end of each FreeDriveList, so a drive list refresh also empties the save and view
// filter masks, while m_nFileMaskMode keeps its value.
void FreeWorkLists(AppState& app) {
    app.signatures.m_pMasterHeaderList.reset();
    app.scan.m_pPendingRenames.clear();
    app.save.m_pFileMaskList.clear();
    app.scan.m_pViewMaskList.clear();
    app.preview.m_pPreviewBuffer.clear();
    // Clearing alone keeps the capacity; this asks for the memory back, which can matter after a
    // large preview.
    app.preview.m_pPreviewBuffer.shrink_to_fit();
}

}  // namespace morvane
