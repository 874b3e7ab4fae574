#pragma once
// The Sleuth Kit's fsstat read back as the geometry the drive records keep
// (device/DriveRecords.h: VolumeDetail), for tests that check a volume's kind
// and geometry against it, and the expectation that compares them. Every count is in 512-byte sectors, whatever
// sector size the file system has.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "device/DriveRecords.h"

namespace morvane::test {

struct FsstatGeometry {
    std::string type;  // "FAT12", "FAT16", "FAT32", "NTFS", "exFAT"; empty when fsstat read nothing
    uint64_t sectorBytes = 0, clusterBytes = 0;
    uint64_t fatFirst = 0, fatSectors = 0;      // the first FAT: its first sector and length
    uint64_t rootDirSectors = 0;                // FAT12/16: the fixed root directory
    uint64_t rootCluster = 0;                   // FAT32, exFAT
    uint64_t mftSector = 0, mftMirrSector = 0;  // NTFS, from the volume's start
};

// fsstat of the file system at `start` of image (in sectors of blockBytes,
// fsstat's -o and -b). A volume's first sector that holds none leaves type empty.
inline FsstatGeometry Fsstat(const std::filesystem::path& image, uint64_t start = 0, uint32_t blockBytes = 512) {
    FsstatGeometry g;
    const std::string text = "\n" + RunShell("timeout 60 fsstat -b " + std::to_string(blockBytes) + " -o " +
                                             std::to_string(start) + " " + Quote(image.string()) + " 2>/dev/null")
                                        .output;
    std::smatch m;
    auto number = [&](const char* pattern, uint64_t& first, uint64_t* last = nullptr) {
        if (!std::regex_search(text, m, std::regex(pattern))) return false;
        first = std::stoull(m[1]);
        if (last) *last = std::stoull(m[2]);
        return true;
    };
    if (std::regex_search(text, m, std::regex("File System Type: (\\S+)"))) g.type = m[1];
    number("\nSector Size: (\\d+)", g.sectorBytes);
    number("\nCluster Size: (\\d+)", g.clusterBytes);
    if (g.type.empty() || g.sectorBytes == 0 || g.clusterBytes == 0) return FsstatGeometry{};
    const uint64_t scale = g.sectorBytes / 512, clusterSectors = g.clusterBytes / g.sectorBytes;
    uint64_t first = 0, last = 0;
    if (number("\n\\* FAT [01]: (\\d+) - (\\d+)", first, &last)) {
        g.fatFirst = first * scale;
        g.fatSectors = (last - first + 1) * scale;
    }
    if (number("\n\\*\\* Root Directory: (\\d+) - (\\d+)", first, &last)) g.rootDirSectors = (last - first + 1) * scale;
    uint64_t heap = 0;
    if (number("\n\\*\\*\\* Root Directory: (\\d+) - ", first) &&
        (number("\n\\*\\* Cluster Area: (\\d+)", heap) || number("\n\\*\\* Cluster Heap: (\\d+)", heap)))
        g.rootCluster = (first - heap) / clusterSectors + 2;
    if (number("\nFirst Cluster of MFT: (\\d+)", first)) g.mftSector = first * g.clusterBytes / 512;
    if (number("\nFirst Cluster of MFT Mirror: (\\d+)", first)) g.mftMirrSector = first * g.clusterBytes / 512;
    return g;
}

// The kind and geometry a volume's record holds for the file system fsstat
// read (fsCode RAW when it read none).
inline VolumeDetail ExpectedVolumeKind(const FsstatGeometry& g) {
    VolumeDetail v;
    v.fsCode = FS_CODE_RAW;
    v.fsName = "RAW";
    const uint8_t clusterSectors = static_cast<uint8_t>(g.clusterBytes / 512 <= 255 ? g.clusterBytes / 512 : 0);
    if (g.type == "NTFS") {
        v.fsCode = FS_CODE_NTFS;
        v.fsName = "NTFS";
        v.ntfsSectorsPerCluster = static_cast<uint16_t>(g.clusterBytes / 512);
        v.mftSector = g.mftSector;
        v.mftMirrSector = g.mftMirrSector;
    } else if (g.type == "FAT12" || g.type == "FAT16" || g.type == "FAT32" || g.type == "exFAT") {
        v.fsCode = g.type == "FAT12"   ? FS_CODE_FAT12
                   : g.type == "FAT16" ? FS_CODE_FAT16
                   : g.type == "FAT32" ? FS_CODE_FAT32
                                       : FS_CODE_EXFAT;
        v.fsName = g.type == "FAT32" || g.type == "exFAT" ? g.type : "FAT";
        v.sectorsPerCluster = clusterSectors;
        v.sectorsPerFat = static_cast<uint32_t>(g.fatSectors);
        v.reservedSectors = static_cast<uint32_t>(g.fatFirst);  // exFAT: the FAT's offset
        v.rootDirSectors = static_cast<uint16_t>(g.rootDirSectors);
        v.rootCluster = static_cast<uint32_t>(g.rootCluster);
    }
    return v;
}

// Expects got to be of want's kind, with its geometry.
inline void ExpectVolumeKind(const VolumeDetail& got, const VolumeDetail& want) {
    EXPECT_EQ(got.fsCode, want.fsCode);
    EXPECT_EQ(got.fsName, want.fsName);
    EXPECT_EQ(got.sectorsPerCluster, want.sectorsPerCluster);
    EXPECT_EQ(got.sectorsPerFat, want.sectorsPerFat);
    EXPECT_EQ(got.reservedSectors, want.reservedSectors);
    EXPECT_EQ(got.rootDirSectors, want.rootDirSectors);
    EXPECT_EQ(got.rootCluster, want.rootCluster);
    EXPECT_EQ(got.mftSector, want.mftSector);
    EXPECT_EQ(got.mftMirrSector, want.mftMirrSector);
    EXPECT_EQ(got.ntfsSectorsPerCluster, want.ntfsSectorsPerCluster);
}

}  // namespace morvane::test
