#include "app/LostVolumeList.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/AppState.h"
#include "app/HistoryRecords.h"
#include "device/DriveRecords.h"
#include "platform/Settings.h"

namespace morvane {

namespace {

bool IsListedKind(uint8_t kind) {
    return kind == NODE_LOST_QUICK || kind == NODE_LOST_DEEP || kind == NODE_IMAGE_LOST_QUICK ||
           kind == NODE_IMAGE_LOST_DEEP;
}

constexpr size_t kMaxRecords = 0xFFFF;  // the count is 16-bit

}  // namespace

std::string LostVolumeListPath(const std::string& scanInfoPath) {
    if (scanInfoPath.size() < 4) return scanInfoPath + " Drives";
    std::string out = scanInfoPath;
    out.insert(out.size() - 4, " Drives");
    return out;
}

bool BuildLostVolumeList(const DriveNode* driveList, const std::string& listPath, const std::string& date,
                         std::vector<uint8_t>& out) {
    InfoRecordBytes info{};
    if (!MakeInfoRecord(date, listPath, INFO_KIND_PARTITION_SCAN, INFO_STATUS_COMPLETED, info)) return false;

    std::vector<const DriveNode*> nodes;
    size_t guard = 0;
    for (const DriveNode* n = driveList; n != nullptr && guard < (1u << 20); n = n->next, ++guard)
        if (IsListedKind(n->kind) && nodes.size() < kMaxRecords) nodes.push_back(n);

    out.assign(kSavedBlockSize, 0);
    out[kHeaderCountOffset] = static_cast<uint8_t>(nodes.size() & 0xFF);
    out[kHeaderCountOffset + 1] = static_cast<uint8_t>(nodes.size() >> 8);
    std::memcpy(out.data() + kSignature1Offset, kScanInfoSignature1, sizeof kScanInfoSignature1);
    std::memcpy(out.data() + kSignature2Offset, kScanInfoSignature2, sizeof kScanInfoSignature2);
    if (!PutUtf16Field(out.data() + kHeaderPathOffset, kInfoPathUnits, listPath)) return false;

    for (const DriveNode* n : nodes) {
        const DriveNodeBytes node = SerializeDriveNode(*n);
        out.insert(out.end(), node.begin(), node.end());
        const VolumeDetail* vol = n->Volume();
        VolumeDetailBytes detail{};
        if (vol != nullptr) detail = SerializeVolumeDetail(*vol);
        out.insert(out.end(), detail.begin(), detail.end());
        if (vol != nullptr && (n->kind == NODE_LOST_DEEP || n->kind == NODE_IMAGE_LOST_DEEP)) {
            for (uint32_t v : vol->deepData)
                for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }

    const size_t trailer = out.size();
    out.resize(trailer + kSavedBlockSize, 0);
    std::copy(info.begin(), info.end(), out.begin() + static_cast<std::ptrdiff_t>(trailer));
    return true;
}

LostListResult SaveLostVolumeList(AppState& app, const std::string& scanInfoPath) {
    const std::string listPath = LostVolumeListPath(scanInfoPath);
    std::vector<uint8_t> bytes;
    if (!BuildLostVolumeList(app.source.m_pDriveList, listPath, app.scaninfo.m_szScanDate, bytes)) {
        app.scaninfo.m_bScanInfoHasLostList = 0;
        app.AddLog("Lost volume list not saved, the path is too long: " + listPath);
        return LostListResult::PathTooLong;
    }

    {
        std::ofstream out(listPath, std::ios::binary | std::ios::trunc);
        if (!out) {
            app.scaninfo.m_bScanInfoHasLostList = 0;
            return LostListResult::CannotCreate;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (out.fail()) {
            std::error_code ec;
            std::filesystem::remove(listPath, ec);
            app.scaninfo.m_bScanInfoHasLostList = 0;
            app.AddLog("Lost volume list could not be written: " + listPath);
            return LostListResult::WriteFailed;
        }
    }

    app.scaninfo.m_bScanInfoHasLostList = 1;
    app.scaninfo.m_bLostListSaved = 1;
    if (app.config.m_pSettings) app.config.m_pSettings->WriteProductString("ScanPath", listPath);
    InfoRecordBytes info{};
    MakeInfoRecord(app.scaninfo.m_szScanDate, listPath, INFO_KIND_PARTITION_SCAN, INFO_STATUS_COMPLETED, info);
    AppendInfoRecord(app, info);
    return LostListResult::Saved;
}

void LinkLostVolumeNode(AppState& app, DriveNode* tail, DriveNode* node) {
    if (tail != nullptr) tail->next = node;
    else app.source.m_pDriveList = node;
    app.source.m_pDriveCursor = node;
}

}  // namespace morvane
