// Reading a lost-volume list file back into the drive list.
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "device/DriveRecords.h"
#include "platform/ByteReader.h"
#include "scaninfo/ScanInfo.h"
#include "scaninfo/ScanInfoFormat.h"

namespace morvane {

namespace {

// Removes the nodes restored earlier from saved files (any of the flags'
// low four bits set), the head included.
void RemoveRestoredNodes(const LostListReadRequest& r) {
    DriveNode* prev = nullptr;
    DriveNode* n = r.driveList();
    size_t guard = 0;
    while (n && guard++ < (1u << 20)) {
        DriveNode* next = n->next;
        if ((n->flags & 0x0F) == 0) prev = n;
        else r.remove(prev, n);
        n = next;
    }
    r.setCursor(LastDriveNode(r.driveList()));
}

bool IsListedLostKind(uint8_t kind) {
    return kind == NODE_LOST_QUICK || kind == NODE_LOST_DEEP || kind == NODE_IMAGE_LOST_QUICK ||
           kind == NODE_IMAGE_LOST_DEEP;
}

}  // namespace

bool ReadLostVolumeList(const LostListReadRequest& request, std::vector<const DriveNode*>* rows) {
    const std::string& path = request.path;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size < kSavedBlockSize) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> file(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()))) return false;
    if (!HasSavedSignatures(file)) return false;

    // The records are parsed before the drive list changes. They end where
    // the trailer starts; a cut file (no trailer left) gives the whole
    // records before the cut.
    const bool hasTrailer = size >= 2 * kSavedBlockSize &&
                            file[file.size() - kSavedBlockSize + kInfoKindOffset] == INFO_KIND_PARTITION_SCAN;
    const size_t end = hasTrailer ? file.size() - kSavedBlockSize : file.size();
    SpanScanIn body(std::span<const uint8_t>(file).subspan(kSavedBlockSize, end - kSavedBlockSize));
    const unsigned count = bytes::Le16(file, kHeaderCountOffset);
    std::vector<std::unique_ptr<DriveNode>> nodes;
    for (unsigned i = 0; i < count; ++i) {
        auto node = std::make_unique<DriveNode>();
        DriveNodeBytes nodeBytes{};
        if (!body.Read(nodeBytes)) break;  // a cut file: the whole records before stay
        ParseDriveNode(nodeBytes, *node);
        node->next = nullptr;
        node->flags = 0;
        if (!IsListedLostKind(node->kind)) continue;  // nothing else is stored with a detail
        if (node->kind == NODE_LOST_QUICK || node->kind == NODE_LOST_DEEP) node->imagePath.clear();
        VolumeDetailBytes detailBytes{};
        VolumeDetail vol;
        uint32_t deepCount = 0;
        if (!body.Read(detailBytes)) break;
        ParseVolumeDetail(detailBytes, vol, &deepCount);
        if (IsDeepLostKind(node->kind)) {
            if (body.Remaining() / 4 < deepCount) break;
            std::vector<uint8_t> raw(size_t{deepCount} * 4);
            if (!body.Read(raw)) break;
            vol.deepData.resize(deepCount);
            for (uint32_t k = 0; k < deepCount; ++k) vol.deepData[k] = bytes::Le32(raw, size_t{k} * 4);
        }
        node->flags = NODE_FLAG_FROM_SCANINFO;
        node->detail = std::move(vol);
        nodes.push_back(std::move(node));
    }

    RemoveRestoredNodes(request);
    if (rows) rows->clear();
    for (auto& owned : nodes) {
        DriveNode* n = owned.release();
        n->next = nullptr;
        request.append(LastDriveNode(request.driveList()), n);
        const VolumeDetail* vol = n->Volume();
        // A deep-found volume other than NTFS without directory clusters cannot be rebuilt: no row.
        const bool row = !IsDeepLostKind(n->kind) || IsNtfsFsCode(vol->fsCode) || !vol->deepData.empty();
        if (rows && row) rows->push_back(n);
    }
    request.listSaved();
    return true;
}

}  // namespace morvane
