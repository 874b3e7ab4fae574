/*
 * Builds a set of Windows dynamic disks in memory, or as image files, from a description of their
 * volumes. MakeLdmMembers drives it: it collects the database records, stripes the bytes from
 * LdmVolumeBytes over the member buffers, and then gives each buffer its partition table, private
 * header and a copy of the same records. The buffers start as zeros, so a field that is not
 * written reads as zero. Numbers are big-endian in the LDM structures and little-endian in the MBR
 * and GPT.
 */
#include "LdmImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Crc32.h"
#include "FileBytes.h"

namespace morvane::test {

namespace {

constexpr uint64_t kSector = 512;

// Writes a record's fields one after another from byte 0x18.
struct VblkWriter {
    // Starts zeroed, so Zeros only has to move pos. A write past the 128 bytes throws
    // std::out_of_range through at().
    LdmBlock b{};
    size_t pos = 0x18;

    // The id serves as both sequence number and record id, so each record of a group needs its
    // own. Entry 0 of 1 means the record fits in one block; nothing here splits a longer one.
    VblkWriter(uint32_t id, uint8_t kind, uint8_t flags) {
        std::memcpy(b.data(), "VBLK", 4);
        PutBe(4, id, 4);  // sequence number
        PutBe(8, id, 4);  // record id
        PutBe(12, 0, 2);  // entry 0
        PutBe(14, 1, 2);  // of 1
        PutBe(16, 0, 2);  // status
        b[0x12] = flags;
        b[0x13] = kind;
    }
    // Most significant byte first: v = 0x0102 with n = 4 gives 00 00 01 02. n must not exceed 8,
    // or the shift would pass the width of v.
    void PutBe(size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    }
    void Number(uint64_t v) {
        for (uint8_t c : LdmVarNumber(v)) b.at(pos++) = c;
    }
    void String(const std::string& s) {
        b.at(pos++) = static_cast<uint8_t>(s.size());
        for (char c : s) b.at(pos++) = static_cast<uint8_t>(c);
    }
    void Fixed(uint64_t v, size_t n) {
        PutBe(pos, v, n);
        pos += n;
    }
    void Zeros(size_t n) { pos += n; }
};

void PutBe(std::vector<uint8_t>& d, uint64_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) d.at(at + i) = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

void PutLe(std::vector<uint8_t>& d, uint64_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) d.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Writes no terminator; the zeros already in the image end the text.
void PutText(std::vector<uint8_t>& d, uint64_t at, const std::string& s) {
    std::memcpy(d.data() + at, s.data(), s.size());
}

// The member that holds data block k of stripe row s (RAID 5, parity order 0..3), and the parity member.

void PutGptEntry(std::vector<uint8_t>& d, uint64_t at, const uint8_t (&type)[16], uint8_t unique, uint64_t first,
                 uint64_t last, const std::u16string& name) {
    std::memcpy(d.data() + at, type, 16);
    // Entry 1 gets the GUID bytes 0x31 to 0x40 and entry 2 the bytes 0x32 to 0x41, so the two
    // differ within a disk but repeat on each member.
    for (int i = 0; i < 16; ++i) d[at + 16 + i] = static_cast<uint8_t>(0x30 + unique + i);
    PutLe(d, at + 32, first, 8);
    PutLe(d, at + 40, last, 8);
    for (size_t i = 0; i < name.size(); ++i) PutLe(d, at + 56 + 2 * i, name[i], 2);
}

// Protective MBR, GPT header at sector 1 and 128 entries from sector 2 (no backup copy).
void WriteGpt(std::vector<uint8_t>& d, uint64_t diskSectors, uint64_t dataStart, int member) {
    static constexpr uint8_t kMetadataType[16] = {0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42,
                                                  0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3};
    static constexpr uint8_t kDataType[16] = {0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F,
                                              0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD};
    d[446 + 4] = 0xEE;
    PutLe(d, 446 + 8, 1, 4);
    PutLe(d, 446 + 12, std::min<uint64_t>(diskSectors - 1, 0xFFFFFFFFu), 4);
    const uint64_t entries = 2 * kSector;
    PutGptEntry(d, entries, kMetadataType, 1, 34, kLdmImageGptPrivHead, u"LDM metadata");
    PutGptEntry(d, entries + 128, kDataType, 2, dataStart, diskSectors - 34, u"LDM data");
    const uint64_t h = kSector;
    PutText(d, h, "EFI PART");
    PutLe(d, h + 8, 0x00010000, 4);
    PutLe(d, h + 12, 92, 4);
    PutLe(d, h + 24, 1, 8);
    PutLe(d, h + 32, diskSectors - 1, 8);
    // 128 entries of 128 bytes fill 32 sectors, 2 to 33, so 34 is the first usable sector.
    PutLe(d, h + 40, 34, 8);
    PutLe(d, h + 48, diskSectors - 34, 8);
    for (int i = 0; i < 16; ++i) d[h + 56 + i] = static_cast<uint8_t>(0x60 + member + i);
    PutLe(d, h + 72, 2, 8);
    PutLe(d, h + 80, 128, 4);
    PutLe(d, h + 84, 128, 4);
    PutLe(d, h + 88, Crc32(d.data() + entries, 128 * 128), 4);
    // Has to come last: it covers the 92 header bytes including the entry checksum, and its own
    // field at byte 16 must still be zero while it is computed.
    PutLe(d, h + 16, Crc32(d.data() + h, 92), 4);
}

// Left orders start with parity on the last member and move it down by one per row; right orders
// start on member 0 and move up. With n = 4, row 5 gives r = 1: member 2 for left, member 1 for
// right.
int ParityMember(int order, uint64_t row, int n) {
    bool left = order == PARITY_ORDER_LEFT_SYNC || order == PARITY_ORDER_LEFT_ASYNC;
    int r = static_cast<int>(row % static_cast<uint64_t>(n));
    return left ? n - 1 - r : r;
}

// Synchronous orders begin the data on the member after parity and wrap round; the others fill the
// members from 0 up and step over parity. With n = 4, row 1 of a left order has p = 2: blocks 0,
// 1, 2 go to members 3, 0, 1 when synchronous and to 0, 1, 3 when not.
int DataMember(int order, uint64_t row, int n, int k) {
    int p = ParityMember(order, row, n);
    bool sync = order == PARITY_ORDER_LEFT_SYNC || order == PARITY_ORDER_RIGHT_SYNC;
    if (sync) return (p + 1 + k) % n;
    return k < p ? k : k + 1;
}

}  // namespace

std::vector<uint8_t> LdmReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Throws if the file does not exist. A read that gets fewer bytes than this size fails the
    // stream, so a shortened result is not returned.
    std::vector<uint8_t> bytes(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw std::runtime_error("cannot read " + path);
    return bytes;
}

// Each low byte is put in front of the earlier ones, which leaves no leading zeros: 2048 (0x0800)
// becomes 02 08 00. Zero still gets one value byte and becomes 01 00.
std::vector<uint8_t> LdmVarNumber(uint64_t v) {
    std::vector<uint8_t> bytes;
    for (uint64_t x = v; x != 0; x >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(x));
    if (bytes.empty()) bytes.push_back(0);
    bytes.insert(bytes.begin(), static_cast<uint8_t>(bytes.size()));
    return bytes;
}

LdmBlock LdmVolumeVblk(uint32_t id, const std::string& name, const std::string& type, uint64_t sizeSectors) {
    VblkWriter w(id, 0x51, 0);
    w.Number(id);
    w.String(name);
    w.String(type);
    w.String("");  // unknown
    std::string state = "ACTIVE";
    for (size_t i = 0; i < 14; ++i) w.b.at(w.pos + i) = i < state.size() ? static_cast<uint8_t>(state[i]) : 0;
    w.pos += 14;
    w.Fixed(type == "raid5" ? 4 : 3, 1);  // volume kind
    w.Fixed(0, 1);                        // unknown
    w.Fixed(id & 0xFF, 1);                // volume number
    w.Zeros(3);
    w.Fixed(0, 1);  // flags
    w.Number(1);    // one component
    w.Fixed(1, 8);  // commit id
    w.Fixed(id, 8);
    w.Number(sizeSectors);
    w.Zeros(4);
    w.Fixed(0x07, 1);                                                                    // partition type
    for (int i = 0; i < 16; ++i) w.b.at(w.pos++) = static_cast<uint8_t>(0xA0 + i + id);  // volume GUID
    return w.b;
}

LdmBlock LdmComponentVblk(uint32_t id, const std::string& name, uint32_t parentVolume, bool raid5, uint32_t parts,
                          uint64_t stripeSectors) {
    VblkWriter w(id, 0x32, 0x10);
    w.Number(id);
    w.String(name);
    w.String("ACTIVE");
    w.Fixed(raid5 ? 3 : 1, 1);  // RAID or striped component
    w.Zeros(4);
    w.Number(parts);
    w.Fixed(1, 8);  // log commit id
    w.Zeros(8);
    w.Number(parentVolume);
    w.Zeros(1);
    w.Number(stripeSectors);
    w.Number(parts);  // columns
    return w.b;
}

LdmBlock LdmPartitionVblk(uint32_t id, const std::string& name, uint64_t start, uint64_t sizeSectors,
                          uint32_t parentComponent, uint32_t diskId, uint32_t column) {
    VblkWriter w(id, 0x33, 0x08);
    w.Number(id);
    w.String(name);
    w.Zeros(4);
    w.Fixed(1, 8);  // commit id
    // Counted from the data start in the private header, not from sector 0 of the disk.
    w.Fixed(start, 8);
    w.Fixed(0, 8);  // offset in the volume
    w.Number(sizeSectors);
    w.Number(parentComponent);
    w.Number(diskId);
    w.Number(column);
    return w.b;
}

// The GUID is stored as text and has to match the one in that member's private header, which ties
// the disk to its record.
LdmBlock LdmDiskVblk(uint32_t id, const std::string& name, const std::string& guid) {
    VblkWriter w(id, 0x34, 0);
    w.Number(id);
    w.String(name);
    w.String(guid);
    return w.b;
}

LdmBlock LdmDiskGroupVblk(uint32_t id, const std::string& name) {
    VblkWriter w(id, 0x35, 0);
    w.Number(id);
    w.String(name);
    w.String(kLdmImageGroupGuid);
    return w.b;
}

std::string LdmImageDiskGuid(int member) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0d15c0de-%04x-4a5b-8c6d-%012x", member + 1, 0x1000 + member);
    return buf;
}

std::vector<uint8_t> LdmVolumeBytes(const LdmDiskSetSpec& spec, size_t volume) {
    const LdmVolumeSpec& v = spec.volumes.at(volume);
    int dataMembers = v.type == "raid5" ? spec.members - 1 : spec.members;
    // Counts data capacity only, as RAID 5 gives one member's worth to parity: 3 members of 2048
    // sectors hold 2 * 2048 * 512 = 2097152 bytes.
    std::vector<uint8_t> bytes(uint64_t{v.partitionSectors} * kSector * static_cast<uint64_t>(dataMembers), 0);
    if (!v.contentImage.empty()) {
        std::vector<uint8_t> content = LdmReadFile(v.contentImage);
        if (content.size() > bytes.size()) throw std::runtime_error("volume content larger than the volume");
        std::copy(content.begin(), content.end(), bytes.begin());
    } else {
        // A xorshift sequence seeded by the volume index. Repeated calls return the same bytes, so
        // a test can compare what it reads with a fresh call, while volumes get different
        // contents.
        uint32_t x = 0x9E3779B9u + static_cast<uint32_t>(volume);
        for (auto& b : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
    }
    return bytes;
}

std::vector<std::vector<uint8_t>> MakeLdmMembers(const LdmDiskSetSpec& spec) {
    const int n = spec.members;
    // On MBR disks the database also marks the end of the data area: with 16384 sectors both are
    // at 16384 - 2048 = 14336.
    const uint64_t configStart = spec.gpt ? kLdmImageGptConfigStart : spec.diskSectors - kLdmImageConfigSectors;
    const uint64_t configSectors = spec.gpt ? kLdmImageGptConfigSectors : kLdmImageConfigSectors;
    const uint64_t dataEnd = spec.gpt ? spec.diskSectors - 34 : configStart;
    if (spec.gpt && spec.dataStart < 2048) throw std::runtime_error("GPT data area starts before sector 2048");
    std::vector<std::vector<uint8_t>> disks(n, std::vector<uint8_t>(spec.diskSectors * kSector, 0));

    // Object ids: group 1, disks 2.., then per volume: volume, component, partitions.
    std::vector<LdmBlock> records;
    records.push_back(LdmDiskGroupVblk(1, kLdmImageGroupName));
    for (int i = 0; i < n; ++i) {
        // Changes the name only; the record id stays 2 + i, and the partitions refer to that id. A
        // list that is not empty needs an entry for each member, or at() throws.
        int number = spec.ldmDiskNumbers.empty() ? i + 1 : spec.ldmDiskNumbers.at(i);
        records.push_back(LdmDiskVblk(2 + i, "Disk" + std::to_string(number), LdmImageDiskGuid(i)));
    }
    // With 3 disks the first volume gets id 5, its component 6 and its partitions 7 to 9; the next
    // volume starts at 10.
    uint32_t nextId = 2 + n;
    uint64_t partStart = 0;
    uint32_t counts[4] = {};  // volumes, components, partitions, disks
    counts[3] = n;
    for (size_t v = 0; v < spec.volumes.size(); ++v) {
        const LdmVolumeSpec& vol = spec.volumes[v];
        bool raid5 = vol.type == "raid5";
        uint64_t volSectors = uint64_t{vol.partitionSectors} * (raid5 ? n - 1 : n);
        uint32_t volId = nextId++, compId = nextId++;
        records.push_back(LdmVolumeVblk(volId, vol.name, vol.type, volSectors));
        records.push_back(LdmComponentVblk(compId, vol.name + "-01", volId, raid5, n, vol.stripeSectors));
        ++counts[0];
        ++counts[1];
        for (int i = 0; i < n; ++i) {
            std::string pname = "Disk" + std::to_string(i + 1) + (v < 9 ? "-0" : "-") + std::to_string(v + 1);
            records.push_back(LdmPartitionVblk(nextId++, pname, partStart, vol.partitionSectors, compId, 2 + i,
                                               static_cast<uint32_t>(i)));
            ++counts[2];
        }
        // The volume's bytes striped over its partitions.
        std::vector<uint8_t> bytes = LdmVolumeBytes(spec, v);
        const uint64_t block = uint64_t{vol.stripeSectors} * kSector;
        // Counts whole stripes only, hence the rule that partitionSectors is a multiple of
        // stripeSectors. The defaults give 2048 / 128 = 16.
        const uint64_t rows = vol.partitionSectors / vol.stripeSectors;
        const int dataPerRow = raid5 ? n - 1 : n;
        for (uint64_t row = 0; row < rows; ++row) {
            // partStart is relative to the data area, so dataStart is added here. By default, row
            // 1 of the first volume lies at byte 63 * 512 + 65536 = 97792.
            uint64_t diskAt = (spec.dataStart + partStart) * kSector + row * block;
            std::vector<uint8_t> parity(block, 0);
            for (int k = 0; k < dataPerRow; ++k) {
                int member = raid5 ? DataMember(spec.parityOrder, row, n, k) : k;
                // The volume's blocks are numbered row by row without parity: for RAID 5 on 3
                // members, row 2 and k = 1 give block 2 * 2 + 1 = 5.
                const uint8_t* src = bytes.data() + (row * dataPerRow + k) * block;
                std::memcpy(disks[member].data() + diskAt, src, block);
                for (uint64_t b = 0; b < block; ++b) parity[b] ^= src[b];
            }
            if (raid5) std::memcpy(disks[ParityMember(spec.parityOrder, row, n)].data() + diskAt, parity.data(), block);
        }
        partStart += vol.partitionSectors;
    }
    if (spec.dataStart + partStart > dataEnd) throw std::runtime_error("volumes do not fit the data area");

    for (int i = 0; i < n; ++i) {
        std::vector<uint8_t>& d = disks[i];
        // MBR: one dynamic-disk entry over the whole disk, or the GPT.
        uint64_t e = 446;
        if (spec.gpt) {
            WriteGpt(d, spec.diskSectors, spec.dataStart, i);
        } else {
            d[e + 4] = 0x42;
            PutLe(d, e + 8, 63, 4);
            PutLe(d, e + 12, spec.diskSectors - 63, 4);
        }
        d[510] = 0x55;
        d[511] = 0xAA;
        // Private header at sector 6, or in the last sector of the metadata partition.
        uint64_t ph = (spec.gpt ? kLdmImageGptPrivHead : 6) * kSector;
        PutText(d, ph, "PRIVHEAD");
        PutBe(d, ph + 0x08, 1, 4);
        PutBe(d, ph + 0x0C, 2, 2);
        PutBe(d, ph + 0x0E, 12, 2);
        // The one private header field that differs between members; the record of disk i carries
        // the same text.
        PutText(d, ph + 0x30, LdmImageDiskGuid(i));
        PutText(d, ph + 0x70, "7e57a11c-0000-4000-8000-000000000001");
        PutText(d, ph + 0xB0, kLdmImageGroupGuid);
        PutText(d, ph + 0xF0, kLdmImageGroupName);
        PutBe(d, ph + 0x11B, spec.dataStart, 8);
        PutBe(d, ph + 0x123, dataEnd - spec.dataStart, 8);
        PutBe(d, ph + 0x12B, configStart, 8);
        PutBe(d, ph + 0x133, configSectors, 8);
        PutBe(d, ph + 0x13B, 2, 8);     // tables of contents
        PutBe(d, ph + 0x143, 1, 8);     // their size
        PutBe(d, ph + 0x14B, 1, 4);     // configs
        PutBe(d, ph + 0x14F, 1, 4);     // logs
        PutBe(d, ph + 0x153, 1472, 8);  // config size
        PutBe(d, ph + 0x15B, 224, 8);   // log size
        // Database: TOCBLOCK at its sector 2, VMDB at 17, the records from 18.
        uint64_t db = configStart * kSector;
        uint64_t toc = db + 2 * kSector;
        PutText(d, toc, "TOCBLOCK");
        PutBe(d, toc + 0x08, 1, 4);
        PutBe(d, toc + 0x10, 1, 4);
        PutText(d, toc + 0x24, "config");
        PutBe(d, toc + 0x2E, 17, 8);
        PutBe(d, toc + 0x36, 1472, 8);
        PutText(d, toc + 0x46, "log");
        // The log follows the config area, 17 + 1472 = 1489. Start and sizes have to agree with
        // those in the private header.
        PutBe(d, toc + 0x50, 1489, 8);
        PutBe(d, toc + 0x58, 224, 8);
        uint64_t vmdb = db + 17 * kSector;
        PutText(d, vmdb, "VMDB");
        // Counted in 128-byte slots from the start of VMDB, whose own 512 bytes take slots 0 to 3.
        // The first record is slot 4, so the 9 records of one volume on 3 disks end at slot 12.
        PutBe(d, vmdb + 0x04, records.size() + 3, 4);  // last record
        PutBe(d, vmdb + 0x08, 128, 4);
        PutBe(d, vmdb + 0x0C, 512, 4);
        PutBe(d, vmdb + 0x10, 1, 2);
        PutBe(d, vmdb + 0x12, 4, 2);
        PutBe(d, vmdb + 0x14, 10, 2);
        PutText(d, vmdb + 0x16, kLdmImageGroupName);
        PutText(d, vmdb + 0x35, kLdmImageGroupGuid);
        PutBe(d, vmdb + 0x75, 10, 8);  // committed sequence
        PutBe(d, vmdb + 0x7D, 10, 8);  // pending sequence
        PutBe(d, vmdb + 0x85, counts[0], 4);
        PutBe(d, vmdb + 0x89, counts[1], 4);
        PutBe(d, vmdb + 0x8D, counts[2], 4);
        PutBe(d, vmdb + 0x91, counts[3], 4);
        uint64_t at = vmdb + 512;
        for (const LdmBlock& r : records) {
            std::memcpy(d.data() + at, r.data(), r.size());
            at += r.size();
        }
    }
    return disks;
}

std::vector<std::string> WriteLdmMembers(const LdmDiskSetSpec& spec, const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> paths;
    // The images are all built before the first file is written, so a specification that throws
    // here writes no image.
    auto disks = MakeLdmMembers(spec);
    for (size_t i = 0; i < disks.size(); ++i) {
        std::string path = dir + "/ldm-" + std::to_string(i) + ".img";
        WriteBytes(path, disks[i]);
        paths.push_back(path);
    }
    return paths;
}

}  // namespace morvane::test
