#include "app/Services.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppState.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "platform/Text.h"
#include "scan/FoundListView.h"

namespace morvane {

void InitIconKeys(AppState& app) {
    // The keys are the found list's own (scan::IconKeys): one table for both.
    const std::vector<std::string>& keys = scan::IconKeys();
    const size_t n = std::min(keys.size(), app.config.m_strIconKeys.size());
    std::copy_n(keys.begin(), n, app.config.m_strIconKeys.begin());
}

namespace {

constexpr uint64_t kImageTrailerBytes = 2048;  // two 1024-byte blocks end every drive image

// The node kind a drive image gets from the kind of the node it was made from.
int ImageKindFor(uint8_t savedKind) {
    switch (savedKind) {
    case NODE_FIXED_DISK: return NODE_DISK_IMAGE;
    case NODE_REMOVABLE_DISK: return NODE_REMOVABLE_IMAGE;
    case NODE_VOLUME:
    case NODE_LOST_QUICK:
    case NODE_LOST_DEEP:
    case NODE_RAW_VOLUME: return NODE_VOLUME_IMAGE;
    case NODE_OPTICAL_DRIVE: return NODE_OPTICAL_IMAGE;
    default: return -1;
    }
}

}  // namespace

bool AddImageFileNode(AppState& app, const std::string& imagePath) {
    std::array<uint8_t, 1024> block{};
    uint64_t fileSize = 0;
    {
        int fd = ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            app.AddLog("Can't open image file " + imagePath);
            return false;
        }
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<uint64_t>(st.st_size) >= kImageTrailerBytes;
        if (ok) {
            fileSize = static_cast<uint64_t>(st.st_size);
            ssize_t got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(fileSize - kImageTrailerBytes));
            ok = got == static_cast<ssize_t>(block.size());
        }
        ::close(fd);
        if (!ok) {
            app.AddLog("Not a drive image file: " + imagePath);
            return false;
        }
    }
    const int kind = ImageKindFor(block[drive_record_offsets::kNodeKind]);
    if (kind < 0) {
        app.AddLog("Unknown source kind in image file " + imagePath);
        return false;
    }
    // The image holds the data sectors before its two trailer blocks.
    const uint64_t sectors = (fileSize - kImageTrailerBytes) / 512;

    auto node = std::make_unique<DriveNode>();
    // An empty list (a machine whose disks are not listed) takes the image as
    // its first node, numbered as the first volume.
    const DriveNode* last = LastDriveNode(app.source.m_pDriveList);
    node->id = last ? last->id + 1 : kFirstVolumeNodeId;
    node->kind = static_cast<uint8_t>(kind);
    node->imagePath = imagePath;
    // The saved detail has the form of the saved kind; the new node's form
    // follows its image kind (an optical drive's DiskDetail becomes the
    // optical image's VolumeDetail).
    const uint8_t savedKind = block[drive_record_offsets::kNodeKind];
    std::span<const uint8_t> detailBytes(block.data() + kDriveNodeRecordSize, block.size() - kDriveNodeRecordSize);
    DiskDetail disk;
    VolumeDetail vol;
    if (IsDiskKind(savedKind)) {
        if (!ParseDiskDetail(detailBytes, disk)) return false;
        vol.diskByte = disk.driveByte;
        vol.sizeText = disk.sizeText;
    } else {
        if (!ParseVolumeDetail(detailBytes, vol)) return false;
    }
    if (IsDiskKind(node->kind)) {
        disk.sectorCount = sectors;
        node->detail = std::move(disk);
    } else {
        vol.sectorCount = sectors;
        if (node->kind == NODE_VOLUME_IMAGE) vol.endSector = sectors;
        node->detail = std::move(vol);
    }
    app.source.m_pImageFileNode = AppendDriveNode(app.source.m_pDriveList, node.release());
    return true;
}

std::string GetDiskVendorName(std::string_view model) {
    if (model.size() < 2) return "HardDrive";
    const std::string_view p = model.substr(0, 2);
    if (p == "ST") return "Seagate";
    if (p == "WD") return "Western Digital";
    if (p == "HT") return "Hitachi";
    if (p == "MH") return "Fijutsu";
    if (p == "SP" || p == "SV" || p == "HD" || p == "HA" || p == "HS") return "Samsung";
    return "HardDrive";
}

}  // namespace morvane
