#pragma once
// A volume ntfs-3g fills with files of known bytes (none of them zero),
// whose $DATA initialized sizes are then lowered below their sizes in the
// image's MFT records: NTFS reads their bytes past the initialized size as
// zeros, whatever the clusters there hold.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "NtfsPeerScan.h"
#include "TestPaths.h"

namespace morvane::test::ntfs_initialized {

// One file of the volume: its size, the initialized size written into its
// record, and whether it is deleted before the scan.
struct Case {
    const char* name;
    uint64_t size;
    uint64_t initialized;
    bool deleted;
};
constexpr Case kCases[] = {
    {"mid.bin", 20000, 5000, false},     // ends inside a cluster, whole clusters past it
    {"none.bin", 9000, 0, false},        // nothing initialized
    {"edge.bin", 16384, 8192, false},    // ends on a cluster boundary
    {"whole.bin", 12345, 12345, false},  // as written
    {"gone.bin", 14000, 3000, true},     // a deleted file's record
};
// Files of a folder ntfs-3g compresses (LZNT1 units of 16 clusters; the
// bytes repeat, so the units are compressed): the decoded units are zeros
// past the initialized size too.
constexpr Case kPackedCases[] = {
    {"packed/unit.bin", 150000, 70000, false},  // ends inside a unit, one whole unit past it
    {"packed/gone.bin", 90000, 1000, true},     // a deleted file's record
};

// The file's bytes as written: none of them zero.
inline std::string Written(const Case& c) {
    std::string s(c.size, '\0');
    for (uint64_t i = 0; i < c.size; ++i) s[i] = static_cast<char>(1 + (i * 7 + c.size) % 251);
    return s;
}

// The bytes NTFS gives for the file: zeros past the initialized size.
inline std::string Expected(const Case& c) {
    std::string s = Written(c);
    std::fill(s.begin() + static_cast<std::ptrdiff_t>(c.initialized), s.end(), '\0');
    return s;
}

inline uint64_t InitLe(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
    return v;
}

// Writes `initialized` into the unnamed non-resident $DATA attribute (offset
// 0x38 of its header) of MFT record `record` in the image. The field lies
// away from the sector ends the update sequence covers, so the record stays
// valid. Empty on success, else why not.
inline std::string SetInitializedSize(const std::filesystem::path& image, uint64_t record, uint64_t initialized) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> boot(512);
    if (!f.read(reinterpret_cast<char*>(boot.data()), 512)) return "no boot sector";
    const uint64_t clusterBytes = InitLe(boot, 0x0B, 2) * InitLe(boot, 0x0D, 1);
    const int8_t perRecord = static_cast<int8_t>(boot[0x40]);
    const uint64_t recordBytes = perRecord < 0 ? uint64_t{1} << -perRecord : perRecord * clusterBytes;
    if (recordBytes != 1024) return "records of " + std::to_string(recordBytes) + " bytes";
    // The first records of a new volume's MFT lie together at its start.
    const uint64_t at = InitLe(boot, 0x30, 8) * clusterBytes + record * recordBytes;
    std::vector<uint8_t> rec(recordBytes);
    f.seekg(static_cast<std::streamoff>(at));
    if (!f.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(rec.size()))) return "no record";
    if (std::memcmp(rec.data(), "FILE", 4) != 0 || InitLe(rec, 0x2C, 4) != record)
        return "record " + std::to_string(record) + " is not where the MFT's start puts it";
    for (size_t off = InitLe(rec, 0x14, 2); off + 16 <= rec.size();) {
        const uint64_t type = InitLe(rec, off, 4), length = InitLe(rec, off + 4, 4);
        if (type == 0xFFFFFFFF || length < 16) break;
        if (type == 0x80 && rec[off + 8] == 1 && rec[off + 9] == 0 && InitLe(rec, off + 0x10, 8) == 0) {
            const size_t field = off + 0x38;
            if (field % 512 + 8 > 510) return "the field meets a sector end";
            for (size_t i = 0; i < 8; ++i) rec[field + i] = static_cast<uint8_t>(initialized >> (8 * i));
            f.seekp(static_cast<std::streamoff>(at));
            f.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
            return f.good() ? std::string() : "the record could not be written";
        }
        off += length;
    }
    return "record " + std::to_string(record) + " has no non-resident $DATA";
}

// Makes `image` (16 MiB, 4096-byte clusters) with the files of kCases and
// kPackedCases, the
// deleted ones removed, and their initialized sizes written; `records` gets
// each file's record number. Empty on success, else why not.
inline std::string MakeInitializedVolume(const std::filesystem::path& image, std::map<std::string, uint64_t>& records) {
    const std::filesystem::path inodes = image.parent_path() / (image.filename().string() + ".inodes");
    // Each file written, its record number noted (ntfs-3g's inode numbers
    // are the records'), the deleted ones removed.
    std::string populate =
        "mkdir packed && setfattr -n system.ntfs_attrib_be -v 0x00000800 packed || exit 1\npython3 - <<'EOF' || exit "
        "1\n";
    std::vector<Case> all(std::begin(kCases), std::end(kCases));
    all.insert(all.end(), std::begin(kPackedCases), std::end(kPackedCases));
    for (const Case& c : all)
        populate += std::string("open('") + c.name + "', 'wb').write(bytes(1 + (i * 7 + " + std::to_string(c.size) +
                    ") % 251 for i in range(" + std::to_string(c.size) + ")))\n";
    populate += "EOF\n";
    for (const Case& c : all) {
        populate += std::string("stat -c '%n %i' ") + c.name + " >> " + Quote(inodes.string()) + " || exit 1\n";
        if (c.deleted) populate += std::string("rm ") + c.name + " || exit 1\n";
    }
    std::string why = MakeNtfs3gVolume(image, "16M", "-c 4096", populate);
    if (!why.empty()) return why;
    std::ifstream in(inodes);
    std::string name;
    uint64_t record = 0;
    while (in >> name >> record) records[name] = record;
    for (const Case& c : all) {
        if (!records.count(c.name)) return std::string("no record number for ") + c.name;
        if (c.initialized == c.size) continue;
        why = SetInitializedSize(image, records[c.name], c.initialized);
        if (!why.empty()) return why;
    }
    return {};
}

}  // namespace morvane::test::ntfs_initialized
