#pragma once
// Helpers of the deep lost-volume search tests: FAT subdirectory clusters and
// FAT layouts placed on an in-memory disk, $MFT records with a non-resident
// $DATA run list (and an attribute list), and a disk image file on disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "LostVolumeTestSupport.h"

namespace morvane::lvdeeptest {

using lvtest::MemDisk;
using lvtest::MftRecord;
using lvtest::PutLe;
using lvtest::Sector;

// The first sector of a FAT subdirectory cluster: "." naming cluster, "..".
inline Sector DirClusterSector(uint32_t cluster, uint32_t parent = 0) {
    Sector s{};
    std::memcpy(&s[0], ".          ", 11);
    s[11] = 0x10;
    PutLe(&s[20], cluster >> 16, 2);
    PutLe(&s[26], cluster & 0xFFFF, 2);
    std::memcpy(&s[32], "..         ", 11);
    s[43] = 0x10;
    PutLe(&s[52], parent >> 16, 2);
    PutLe(&s[58], parent & 0xFFFF, 2);
    return s;
}

// A FAT volume's layout: FAT copies after the reserved sectors, the root
// directory, then the data area (cluster 2).
struct FatLayout {
    uint64_t start = 0;
    uint32_t reserved = 1;
    uint32_t sectorsPerFat = 64;
    uint32_t rootDirSectors = 32;
    uint32_t spc = 4;
    uint64_t Fat1() const { return start + reserved; }
    uint64_t Fat2() const { return Fat1() + sectorsPerFat; }
    uint64_t DataStart() const { return Fat2() + sectorsPerFat + rootDirSectors; }
    uint64_t ClusterSector(uint32_t cluster) const { return DataStart() + uint64_t{cluster - 2} * spc; }
};

// Places the FAT starts that survive and the first sector of each listed
// subdirectory cluster (no boot sector).
template <class Disk>
void PlaceFatLayout(Disk& disk, const FatLayout& f, const std::vector<uint32_t>& dirClusters, bool firstFat = true,
                    bool secondFat = true) {
    if (firstFat) disk.Put(f.Fat1(), lvtest::FatStartSector());
    if (secondFat) disk.Put(f.Fat2(), lvtest::FatStartSector());
    for (uint32_t c : dirClusters) disk.Put(f.ClusterSector(c), DirClusterSector(c));
}

inline std::vector<LostDirCluster> GroupOf(const FatLayout& f, const std::vector<uint32_t>& dirClusters) {
    std::vector<LostDirCluster> g;
    for (uint32_t c : dirClusters) g.push_back({f.ClusterSector(c), c, 1, 0});
    return g;
}

// A large disk of zero sectors except those put (reads past the end fail).
class SparseDisk final : public BlockSource {
public:
    explicit SparseDisk(uint64_t sectors) : m_sectors(sectors) {}
    void Put(uint64_t sector, const Sector& s) { m_put[sector] = s; }
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < byteCount / 512; ++i) {
            if (sector + i >= m_sectors) return false;
            const auto it = m_put.find(sector + i);
            if (it != m_put.end()) {
                std::memcpy(out + size_t{i} * 512, it->second.data(), 512);
            } else {
                std::memset(out + size_t{i} * 512, 0, 512);
            }
        }
        return true;
    }
    uint64_t SectorCount() const override { return m_sectors; }

private:
    uint64_t m_sectors;
    std::map<uint64_t, Sector> m_put;
};

// A run list of {length, absolute cluster} runs (offsets stored relative, signed).
inline std::vector<uint8_t> EncodeRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    std::vector<uint8_t> out;
    int64_t previous = 0;
    for (const auto& [length, cluster] : runs) {
        const int64_t delta = static_cast<int64_t>(cluster) - previous;
        previous = static_cast<int64_t>(cluster);
        int lb = 1;
        while (lb < 8 && (length >> (8 * lb)) != 0) ++lb;
        int ob = 1;
        while (ob < 8) {
            const int64_t half = int64_t{1} << (8 * ob - 1);
            if (delta >= -half && delta < half) break;
            ++ob;
        }
        out.push_back(static_cast<uint8_t>(lb | (ob << 4)));
        for (int i = 0; i < lb; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
        for (int i = 0; i < ob; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    }
    out.push_back(0);
    return out;
}

// One entry of an attribute list.
struct AttrListEntry {
    uint32_t type = 0x80;
    uint64_t recordNo = 0;
    uint64_t startVcn = 0;
};

// The value of an attribute list (32-byte entries, no names).
inline std::vector<uint8_t> AttrListValue(const std::vector<AttrListEntry>& list) {
    std::vector<uint8_t> v(32 * list.size(), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        uint8_t* e = &v[32 * i];
        PutLe(e, list[i].type, 4);
        PutLe(e + 4, 32, 2);
        e[7] = 26;
        PutLe(e + 8, list[i].startVcn, 8);
        PutLe(e + 16, list[i].recordNo, 6);
        PutLe(e + 22, 1, 2);
    }
    return v;
}

// A "FILE0" record (number recordNo) with $STANDARD_INFORMATION, an
// $ATTRIBUTE_LIST when list is not empty (resident, or non-resident in the
// one cluster listCluster when that is not 0), a $FILE_NAME when name is not
// empty, and a non-resident $DATA with the given runs and allocated size;
// the update sequence is applied as on disk.
inline MftRecord MakeDataRecord(const std::u16string& name, const std::vector<uint8_t>& runs, uint64_t allocated,
                                uint64_t recordNo = 0, const std::vector<AttrListEntry>& list = {},
                                uint64_t listCluster = 0) {
    MftRecord r{};
    std::memcpy(&r[0], "FILE0", 5);
    PutLe(&r[4], 48, 2);
    PutLe(&r[6], 3, 2);
    PutLe(&r[20], 56, 2);
    PutLe(&r[22], 1, 2);
    PutLe(&r[44], recordNo, 4);
    size_t a = 56;
    PutLe(&r[a], 0x10, 4);
    PutLe(&r[a + 4], 96, 4);
    PutLe(&r[a + 16], 72, 4);
    PutLe(&r[a + 20], 24, 2);
    a += 96;
    if (!list.empty()) {
        const std::vector<uint8_t> value = AttrListValue(list);
        PutLe(&r[a], 0x20, 4);
        if (listCluster == 0) {
            PutLe(&r[a + 4], 24 + value.size(), 4);
            PutLe(&r[a + 16], value.size(), 4);
            PutLe(&r[a + 20], 24, 2);
            std::memcpy(&r[a + 24], value.data(), value.size());
            a += 24 + value.size();
        } else {
            const std::vector<uint8_t> listRuns = EncodeRuns({{1, listCluster}});
            const size_t len = (64 + listRuns.size() + 7) / 8 * 8;
            PutLe(&r[a + 4], len, 4);
            r[a + 8] = 1;
            PutLe(&r[a + 32], 64, 2);
            PutLe(&r[a + 40], 4096, 8);
            PutLe(&r[a + 48], value.size(), 8);
            PutLe(&r[a + 56], value.size(), 8);
            std::memcpy(&r[a + 64], listRuns.data(), listRuns.size());
            a += len;
        }
    }
    if (!name.empty()) {
        const size_t rec = (24 + 66 + name.size() * 2 + 7) / 8 * 8;
        PutLe(&r[a], 0x30, 4);
        PutLe(&r[a + 4], rec, 4);
        PutLe(&r[a + 16], 66 + name.size() * 2, 4);
        PutLe(&r[a + 20], 24, 2);
        PutLe(&r[a + 24], 5, 6);
        r[a + 88] = static_cast<uint8_t>(name.size());
        r[a + 89] = 3;
        for (size_t i = 0; i < name.size(); ++i) PutLe(&r[a + 90 + 2 * i], name[i], 2);
        a += rec;
    }
    const size_t dataLen = (64 + runs.size() + 7) / 8 * 8;
    PutLe(&r[a], 0x80, 4);
    PutLe(&r[a + 4], dataLen, 4);
    r[a + 8] = 1;
    PutLe(&r[a + 32], 64, 2);
    PutLe(&r[a + 40], allocated, 8);
    PutLe(&r[a + 48], allocated, 8);
    PutLe(&r[a + 56], allocated, 8);
    std::memcpy(&r[a + 64], runs.data(), runs.size());
    a += dataLen;
    PutLe(&r[a], 0xFFFFFFFF, 4);
    PutLe(&r[48], 0x0007, 2);
    r[50] = r[510];
    r[51] = r[511];
    r[52] = r[1022];
    r[53] = r[1023];
    r[510] = 0x07;
    r[511] = 0x00;
    r[1022] = 0x07;
    r[1023] = 0x00;
    return r;
}

// Another in-use record, so that the sector 8 after an $MFT record begins "FILE".
inline MftRecord PlainRecord(uint64_t recordNo) {
    return MakeDataRecord(u"$AttrDef", EncodeRuns({{1, 9}}), 4096, recordNo);
}

// A sparse file of `sectors` zero sectors; bare volume images are copied in at
// sector offsets with the listed sectors of each zeroed afterwards.
class ImageDisk {
public:
    ImageDisk(const std::filesystem::path& path, uint64_t sectors) : m_path(path) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.seekp(static_cast<std::streamoff>(sectors * 512 - 1));
        f.put('\0');
    }
    // False when the volume cannot be read.
    bool PlaceVolume(const std::filesystem::path& volume, uint64_t at, const std::vector<uint64_t>& zeroed) {
        std::ifstream in(volume, std::ios::binary);
        if (!in) return false;
        std::vector<char> bytes(static_cast<size_t>(std::filesystem::file_size(volume)));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
        for (uint64_t s : zeroed) {
            if ((s + 1) * 512 <= bytes.size()) std::memset(bytes.data() + s * 512, 0, 512);
        }
        return Put(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // Writes bytes at sector at; what is not written stays as it was (a hole
    // where nothing was ever written).
    bool Put(uint64_t at, std::span<const uint8_t> bytes) {
        std::fstream out(m_path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at * 512));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace morvane::lvdeeptest
