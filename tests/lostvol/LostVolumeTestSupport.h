#pragma once
// Shared helpers of the lost-volume search tests: an in-memory disk built
// sector by sector, an AppState whose current drive is a disk node, a
// progress sink that records what the search reports, and hand-built FAT,
// exFAT and NTFS boot sectors and MFT records.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/LostSearchHost.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "lostvol/LostVolumeSearch.h"

namespace morvane::lvtest {

using Sector = std::array<uint8_t, 512>;

inline void PutLe(uint8_t* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A disk of `sectors` zeroed 512-byte sectors in memory.
class MemDisk {
public:
    explicit MemDisk(uint64_t sectors) : m_bytes(sectors * 512, 0) {}
    uint64_t Sectors() const { return m_bytes.size() / 512; }
    uint8_t* At(uint64_t sector) { return m_bytes.data() + sector * 512; }
    void Put(uint64_t sector, std::span<const uint8_t> bytes) {
        ASSERT_LE(sector * 512 + bytes.size(), m_bytes.size());
        std::memcpy(At(sector), bytes.data(), bytes.size());
    }
    void Put(uint64_t sector, const Sector& s) { Put(sector, std::span<const uint8_t>(s)); }
    // The disk as a search source (reads past the end fail).
    std::shared_ptr<BlockSource> Source() const { return std::make_shared<MemoryBlockSource>(m_bytes); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// ---- boot sectors ---------------------------------------------------------------

// A FAT boot sector as ClassifyFatBootSector reads it: FAT12/16 keep fewer
// than 32 reserved sectors and the FAT size in word 22; FAT32 has 32 or more
// reserved sectors, the FAT size at 36 and the root cluster at 44.
inline Sector FatBoot(uint8_t fatKind, uint8_t spc, uint16_t reserved, uint32_t sectorsPerFat,
                      uint16_t rootEntries = 512, uint32_t rootCluster = 2, bool signature = true) {
    Sector s{};
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    std::memcpy(&s[3], "MSWIN4.1", 8);
    PutLe(&s[11], 512, 2);
    s[13] = spc;
    PutLe(&s[14], reserved, 2);
    s[16] = 2;
    s[21] = 0xF8;
    if (fatKind == FAT_KIND_FAT32) {
        PutLe(&s[36], sectorsPerFat, 4);
        PutLe(&s[44], rootCluster, 4);
        std::memcpy(&s[82], "FAT32   ", 8);
    } else {
        PutLe(&s[17], rootEntries, 2);
        PutLe(&s[22], sectorsPerFat, 2);
        std::memcpy(&s[54], fatKind == FAT_KIND_FAT12 ? "FAT12   " : "FAT16   ", 8);
    }
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

// The first sector of a FAT: media byte, then FF FF.
inline Sector FatStartSector(uint8_t media = 0xF8) {
    Sector s{};
    s[0] = media;
    s[1] = 0xFF;
    s[2] = 0xFF;
    return s;
}

inline Sector ExfatBoot(uint64_t volumeLength, uint32_t fatOffset, uint32_t fatLength, uint32_t clusterCount,
                        uint32_t rootCluster = 4, bool signature = true) {
    Sector s{};
    s[0] = 0xEB;
    s[1] = 0x76;
    s[2] = 0x90;
    std::memcpy(&s[3], "EXFAT   ", 8);
    PutLe(&s[72], volumeLength, 8);
    PutLe(&s[80], fatOffset, 4);
    PutLe(&s[84], fatLength, 4);
    PutLe(&s[88], fatOffset + fatLength, 4);
    PutLe(&s[92], clusterCount, 4);
    PutLe(&s[96], rootCluster, 4);
    s[108] = 9;
    s[109] = 3;
    s[110] = 1;
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

inline Sector NtfsBoot(uint8_t spc, uint64_t totalSectors, uint64_t mftCluster, uint64_t mirrCluster,
                       bool signature = true) {
    Sector s{};
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    std::memcpy(&s[3], "NTFS    ", 8);
    PutLe(&s[11], 512, 2);
    s[13] = spc;
    s[21] = 0xF8;
    PutLe(&s[0x28], totalSectors, 8);
    PutLe(&s[0x30], mftCluster, 8);
    PutLe(&s[0x38], mirrCluster, 8);
    s[0x40] = 0xF6;
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

// A 1024-byte MFT record ("FILE0" layout, update sequence at 48 with the two
// saved words written over the ends of both halves) holding a
// $STANDARD_INFORMATION attribute, a $FILE_NAME attribute named `name` in
// `nameSpace`, and, when secondName is not empty, a second $FILE_NAME.
using MftRecord = std::array<uint8_t, 1024>;
inline MftRecord MakeMftRecord(const std::u16string& name, uint8_t nameSpace = 3, const std::u16string& secondName = {},
                               bool fileStar = false) {
    MftRecord r{};
    std::memcpy(&r[0], fileStar ? "FILE*" : "FILE0", 5);
    const size_t usa = fileStar ? 42 : 48;
    PutLe(&r[4], usa, 2);  // the update-sequence offset is the fifth signature byte: '*' 42, '0' 48
    PutLe(&r[6], 3, 2);
    const size_t first = 56;
    PutLe(&r[20], first, 2);
    PutLe(&r[22], 1, 2);
    size_t a = first;
    // $STANDARD_INFORMATION, resident, 72 bytes of value.
    PutLe(&r[a], 0x10, 4);
    PutLe(&r[a + 4], 96, 4);
    PutLe(&r[a + 16], 72, 4);
    PutLe(&r[a + 20], 24, 2);
    a += 96;
    auto fileName = [&r, &a](const std::u16string& n, uint8_t ns) {
        const size_t len = 24 + 66 + n.size() * 2;
        const size_t rec = (len + 7) / 8 * 8;
        PutLe(&r[a], 0x30, 4);
        PutLe(&r[a + 4], rec, 4);
        PutLe(&r[a + 16], 66 + n.size() * 2, 4);
        PutLe(&r[a + 20], 24, 2);
        PutLe(&r[a + 24], 5, 6);  // parent: the root directory
        r[a + 88] = static_cast<uint8_t>(n.size());
        r[a + 89] = ns;
        for (size_t i = 0; i < n.size(); ++i) PutLe(&r[a + 90 + 2 * i], n[i], 2);
        a += rec;
    };
    fileName(name, nameSpace);
    if (!secondName.empty()) fileName(secondName, 2);
    PutLe(&r[a], 0xFFFFFFFF, 4);
    // Update sequence: number 0x0007, the saved words 0x1111 and 0x2222.
    PutLe(&r[usa], 0x0007, 2);
    PutLe(&r[usa + 2], (static_cast<uint16_t>(r[511]) << 8) | r[510], 2);
    PutLe(&r[usa + 4], (static_cast<uint16_t>(r[1023]) << 8) | r[1022], 2);
    r[510] = 0x07;
    r[511] = 0x00;
    r[1022] = 0x07;
    r[1023] = 0x00;
    return r;
}

// ---- volumes placed on a disk ---------------------------------------------------

// FAT16 with S = 4 x 200 x 256 = 204800 sectors; the FAT starts at start + 4.
inline void PlaceFat16(MemDisk& disk, uint64_t start, bool signature = true) {
    disk.Put(start, FatBoot(FAT_KIND_FAT16, 4, 4, 200, 512, 0, signature));
    disk.Put(start + 4, FatStartSector());
}

// FAT32 with S = 8 x 300 x 128 = 307200 sectors; the FAT starts at start + 32.
inline void PlaceFat32(MemDisk& disk, uint64_t start, bool signature = true) {
    disk.Put(start, FatBoot(FAT_KIND_FAT32, 8, 32, 300, 0, 2, signature));
    disk.Put(start + 32, FatStartSector());
}

// exFAT: 8192 sectors in 1024 clusters of 8; the FAT starts at start + 24.
inline void PlaceExfat(MemDisk& disk, uint64_t start, bool signature = true) {
    disk.Put(start, ExfatBoot(8192, 24, 8, 1024, 4, signature));
    disk.Put(start + 24, FatStartSector());
}

// NTFS of totalSectors, 8 sectors per cluster, $MFT at cluster 4 and
// $MFTMirr at cluster 2 (records written there); the backup boot sector at
// start + totalSectors when the disk holds it and withBackup is set.
inline void PlaceNtfs(MemDisk& disk, uint64_t start, uint64_t totalSectors, bool withBackup = true,
                      bool signature = true) {
    const Sector boot = NtfsBoot(8, totalSectors, 4, 2, signature);
    disk.Put(start, boot);
    if (withBackup && start + totalSectors < disk.Sectors()) disk.Put(start + totalSectors, boot);
    const MftRecord mft = MakeMftRecord(u"$MFT");
    const MftRecord mirr = MakeMftRecord(u"$MFT");
    disk.Put(start + 8 * 4, std::span<const uint8_t>(mft));
    disk.Put(start + 8 * 2, std::span<const uint8_t>(mirr));
}

// ---- application state ------------------------------------------------------------

// An AppState whose drive list holds one disk (kind, drive byte, sector
// count) as the current drive.
struct SearchApp {
    AppState app;
    DriveNode* disk = nullptr;

    explicit SearchApp(uint64_t sectors, uint8_t kind = NODE_FIXED_DISK, uint8_t driveByte = 0x81) {
        auto* n = new DriveNode;
        n->id = 0;
        n->kind = kind;
        DiskDetail d;
        d.driveByte = driveByte;
        d.sectorCount = sectors;
        d.sizeText = FormatSectorSize(sectors);
        n->detail = d;
        AppendDriveNode(app.source.m_pDriveList, n);
        disk = n;
        app.source.m_pCurrentDrive = n;
    }
    ~SearchApp() {
        app.source.m_pCurrentDrive = nullptr;
        FreeDriveList(app.source.m_pDriveList);
    }
    SearchApp(const SearchApp&) = delete;
    SearchApp& operator=(const SearchApp&) = delete;

    // The lost-volume nodes of the drive list, in list order.
    std::vector<DriveNode*> LostNodes() const {
        std::vector<DriveNode*> out;
        for (DriveNode* n = app.source.m_pDriveList; n != nullptr; n = n->next) {
            if (n->Volume() != nullptr) out.push_back(n);
        }
        return out;
    }
    std::string Log() const { return app.m_log.LogText(); }
};

// A progress sink that records what the search reports.
class RecordingLostProgress : public ILostSearchProgress {
public:
    void SetRange(uint32_t upper) override { ranges.push_back(upper); }
    void SetPos(uint32_t pos) override { lastPos = pos; }
    void Step() override { ++steps; }
    void Status(const std::string& text) override { statuses.push_back(text); }
    void ShowProgress(bool visible) override { shown = visible; }
    void HideStop() override { stopHidden = true; }
    void VolumeFound(DriveNode& node) override { found.push_back(&node); }

    std::vector<uint32_t> ranges;
    uint32_t lastPos = 0;
    uint64_t steps = 0;
    std::vector<std::string> statuses;
    bool shown = true;
    bool stopHidden = false;
    std::vector<DriveNode*> found;
};

// A search over an in-memory disk (the override source).
inline std::unique_ptr<CThreadForSearchVolume> MakeSearch(SearchApp& s, ILostSearchProgress& progress,
                                                          const MemDisk& disk, bool deep = false) {
    auto t = std::make_unique<CThreadForSearchVolume>(LostVolumeSearchRequestOf(s.app, progress, false, disk.Source()));
    t->m_request.deep = deep;
    return t;
}

}  // namespace morvane::lvtest
