#pragma once
// Writes files into the root of an empty UDF volume made by mkudffs (which
// writes no files, and no other writer is at hand) on logical blocks of
// `blockSize` bytes: each file gets a (extended, like the root's) file entry
// and its data in free blocks from the middle of the partition, and the root
// directory becomes a data block of identifier descriptors. Descriptor tags
// carry their checksums and CRCs, as readers such as 7-Zip check them. The
// space bitmap is left as it is: nothing here reads it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ByteReader.h"

namespace morvane::test {

// One extent of a written file: `length` bytes, recorded (kind 0) in the
// free blocks `gapBlocks` after the extent before; allocated and not
// recorded (kind 1), its blocks taken and filled with stale bytes (0xEE)
// that are no part of the file; or neither (kind 2), at partition block 0.
struct UdfExtentSpec {
    uint32_t length = 0;
    uint8_t kind = 0;
    uint32_t gapBlocks = 0;
};

// A file of the root: its bytes (zeros where an extent is not recorded), its
// extents (none: one recorded extent of all its bytes), the characteristics
// of its identifier descriptor (4: deleted) and the size its entry records.
struct UdfFileSpec {
    std::string name;
    std::string data;
    std::vector<UdfExtentSpec> extents;
    uint8_t characteristics = 0;
    uint64_t recordedSize = 0;  // the entry's information length; 0: the data's size
    bool recordsNothing = false;  // the entry's information length is 0, whatever its data
};

// An image's bytes (read in one go: images are megabytes).
inline std::vector<uint8_t> ReadUdfImage(const std::filesystem::path& image) {
    std::ifstream in(image, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> b(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

// The CRC of descriptor tags (CRC-16/CCITT, polynomial 0x1021, start 0).
inline uint16_t UdfTagCrc(std::span<const uint8_t> d) {
    uint16_t crc = 0;
    for (uint8_t c : d) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The tag of a descriptor of `length` bytes: identifier, version, location,
// CRC over the bytes after the tag, checksum.
inline void UdfPutTag(std::span<uint8_t> d, uint16_t id, uint16_t version, uint32_t location, size_t length) {
    bytes::PutLe16(d, 0, id);
    bytes::PutLe16(d, 2, version);
    bytes::PutLe16(d, 10, static_cast<uint16_t>(length - 16));
    bytes::PutLe16(d, 8, UdfTagCrc(d.subspan(16, length - 16)));
    bytes::PutLe32(d, 12, location);
    uint8_t sum = 0;
    for (size_t i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<uint8_t>(sum + d[i]);
    d[4] = sum;
}

// Empty on success, else what went wrong.
inline std::string WriteUdfFiles(const std::filesystem::path& image, uint32_t blockSize,
                                 const std::vector<UdfFileSpec>& files) {
    std::vector<uint8_t> b = ReadUdfImage(image);
    auto block = [&](uint64_t n) { return std::span<uint8_t>(b).subspan(n * blockSize, blockSize); };
    if (b.size() < uint64_t{257} * blockSize) return "image too small";
    const auto anchor = block(256);
    if (bytes::Le16(anchor, 0) != 2) return "no anchor at block 256";
    const uint32_t vds = bytes::Le32(anchor, 20), vdsBlocks = bytes::Le32(anchor, 16) / blockSize;
    uint32_t partition = 0, partitionLength = 0, fsdBlock = 0;
    for (uint32_t i = 0; i < vdsBlocks; ++i) {
        const auto d = block(vds + i);
        if (bytes::Le16(d, 0) == 5) {
            partition = bytes::Le32(d, 188);
            partitionLength = bytes::Le32(d, 192);
        } else if (bytes::Le16(d, 0) == 6) {
            fsdBlock = bytes::Le32(d, 252);
        }
    }
    if (partition == 0 || partitionLength == 0) return "no partition descriptor";
    const uint32_t rootBlock = bytes::Le32(block(partition + fsdBlock), 404);
    const auto root = block(partition + rootBlock);
    const uint16_t rootTag = bytes::Le16(root, 0), version = bytes::Le16(root, 2);
    if (rootTag != 261 && rootTag != 266) return "no root entry";
    const bool extended = rootTag == 266;
    const size_t adAt = extended ? 216 : 176;
    uint32_t next = partitionLength / 2;  // free blocks from here on
    // The root's identifier descriptors: its parent, then one per file.
    std::vector<uint8_t> dir;
    auto fid = [&](uint8_t characteristics, uint32_t icb, const std::string& name, uint32_t uniqueId) {
        const size_t lfi = name.empty() ? 0 : name.size() + 1;
        const size_t length = (38 + lfi + 3) & ~size_t{3};
        std::vector<uint8_t> f(length, 0);
        bytes::PutLe16(f, 16, 1);
        f[18] = characteristics;
        f[19] = static_cast<uint8_t>(lfi);
        bytes::PutLe32(f, 20, blockSize);
        bytes::PutLe32(f, 24, icb);
        bytes::PutLe32(f, 32, uniqueId);  // the ICB's implementation use: the UDF unique id
        if (lfi) {
            f[38] = 8;
            std::memcpy(f.data() + 39, name.data(), name.size());
        }
        dir.insert(dir.end(), f.begin(), f.end());
    };
    fid(0x0A, rootBlock, "", 0);  // the parent (the root itself): a directory, parent bit
    struct Placed {
        uint32_t length, position;
        uint8_t kind;
    };
    // A file entry at `at` of `length` bytes in `ads` (short descriptors).
    auto entry = [&](uint32_t at, uint8_t type, uint64_t length, const std::vector<Placed>& ads) {
        const auto e = block(partition + at);
        std::fill(e.begin(), e.end(), uint8_t{0});
        bytes::PutLe16(e, 20, 4);  // strategy 4
        bytes::PutLe16(e, 24, 1);
        e[27] = type;
        bytes::PutLe32(e, 36, 0xFFFFFFFF);  // uid, gid: none
        bytes::PutLe32(e, 40, 0xFFFFFFFF);
        bytes::PutLe32(e, 44, 0x14A5);  // read for all, write for the owner
        bytes::PutLe16(e, 48, 1);
        bytes::PutLe64(e, 56, length);
        uint64_t blocks = 0;
        for (const Placed& p : ads)
            if (p.kind == 0) blocks += (uint64_t{p.length} + blockSize - 1) / blockSize;
        if (extended) bytes::PutLe64(e, 64, length);
        bytes::PutLe64(e, extended ? 72 : 64, blocks);
        // Modified 2022-05-06 07:08:09 UTC.
        const size_t time = extended ? 92 : 84;
        bytes::PutLe16(e, time, 0x1000);
        bytes::PutLe16(e, time + 2, 2022);
        e[time + 4] = 5;
        e[time + 5] = 6;
        e[time + 6] = 7;
        e[time + 7] = 8;
        e[time + 8] = 9;
        bytes::PutLe64(e, extended ? 200 : 160, uint64_t{at} + 16);  // unique id
        bytes::PutLe32(e, adAt - 4, static_cast<uint32_t>(8 * ads.size()));
        for (size_t k = 0; k < ads.size(); ++k) {
            bytes::PutLe32(e, adAt + 8 * k, ads[k].length | uint32_t{ads[k].kind} << 30);
            bytes::PutLe32(e, adAt + 8 * k + 4, ads[k].position);
        }
        UdfPutTag(e, extended ? 266 : 261, version, at, adAt + 8 * ads.size());
    };
    for (const UdfFileSpec& f : files) {
        const uint32_t entryBlock = next++;
        std::vector<UdfExtentSpec> extents = f.extents;
        if (extents.empty()) extents.push_back({static_cast<uint32_t>(f.data.size()), 0, 0});
        std::vector<Placed> placed;
        size_t from = 0;
        for (const UdfExtentSpec& x : extents) {
            const uint32_t blocks = (x.length + blockSize - 1) / blockSize;
            if (from + x.length > f.data.size()) return "extents longer than the data of " + f.name;
            if (x.kind == 2) {
                placed.push_back({x.length, 0, 2});
            } else {
                next += x.gapBlocks;
                if (uint64_t{next} + blocks >= partitionLength) return "the partition is full";
                uint8_t* at = b.data() + (partition + uint64_t{next}) * blockSize;
                if (x.kind == 0) std::memcpy(at, f.data.data() + from, x.length);
                else std::memset(at, 0xEE, uint64_t{blocks} * blockSize);
                placed.push_back({x.length, next, x.kind});
                next += blocks;
            }
            from += x.length;
        }
        entry(entryBlock, 5, f.recordsNothing ? 0 : f.recordedSize ? f.recordedSize : f.data.size(), placed);
        fid(f.characteristics, entryBlock, f.name, entryBlock + 16);
    }
    // The root directory's data in blocks of its own.
    const uint32_t dirBlock = next;
    next += static_cast<uint32_t>((dir.size() + blockSize - 1) / blockSize);
    if (next >= partitionLength) return "the partition is full";
    for (size_t at = 0; at < dir.size();) {
        const size_t length = (38 + dir[at + 19] + 3) & ~size_t{3};
        const uint64_t byte = uint64_t{dirBlock} * blockSize + at;
        UdfPutTag(std::span<uint8_t>(dir).subspan(at, length), 257, version, static_cast<uint32_t>(byte / blockSize),
                  length);
        at += length;
    }
    std::copy(dir.begin(), dir.end(),
              b.begin() + static_cast<std::ptrdiff_t>((partition + dirBlock) * uint64_t{blockSize}));
    // The root entry keeps its times and ids; its data is now that block.
    const uint32_t ea = bytes::Le32(root, adAt - 8);
    if (ea != 0) return "the root entry has extended attributes";
    std::fill(root.begin() + static_cast<std::ptrdiff_t>(adAt), root.end(), uint8_t{0});
    bytes::PutLe16(root, 34, static_cast<uint16_t>(bytes::Le16(root, 34) & ~7));  // short descriptors
    bytes::PutLe64(root, 56, dir.size());
    bytes::PutLe64(root, extended ? 72 : 64, 1);
    if (extended) bytes::PutLe64(root, 64, dir.size());
    bytes::PutLe16(root, 48, static_cast<uint16_t>(1));
    bytes::PutLe32(root, adAt - 4, 8);
    bytes::PutLe32(root, adAt, static_cast<uint32_t>(dir.size()));
    bytes::PutLe32(root, adAt + 4, dirBlock);
    UdfPutTag(root, rootTag, version, rootBlock, adAt + 8);
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return {};
}

// Files of one recorded extent each; with `splitAt` (a multiple of the
// block size), a file longer than that lies in two extents, `gapBlocks`
// apart.
inline std::string WriteUdfFiles(const std::filesystem::path& image, uint32_t blockSize,
                                 const std::vector<std::pair<std::string, std::string>>& files, uint32_t splitAt = 0,
                                 uint32_t gapBlocks = 0) {
    std::vector<UdfFileSpec> specs;
    for (const auto& [name, data] : files) {
        UdfFileSpec f{name, data, {}, 0};
        if (splitAt != 0 && data.size() > splitAt)
            f.extents = {{splitAt, 0, 0}, {static_cast<uint32_t>(data.size() - splitAt), 0, gapBlocks}};
        specs.push_back(std::move(f));
    }
    return WriteUdfFiles(image, blockSize, specs);
}

// Moves the packet of a sparable partition (mkudffs --media-type=cdrw) that
// holds partition block `block` to the first available spare packet, as a
// drive does with a packet that went bad (UDF 2.01 2.2.12): its blocks are
// copied there and zeroed where they were, and every copy of the sparing table
// maps the packet (the entries stay in ascending order, the sequence number
// grows, tags get their CRCs). With `mappedTo` the entry names that sector
// instead (nothing copied); with `zeroTables` every copy of the table is
// zeroed. Empty on success, else what went wrong.
inline std::string MoveUdfPacketToSpare(const std::filesystem::path& image, uint32_t block, uint32_t mappedTo = 0,
                                        bool zeroTables = false) {
    constexpr uint32_t kBlock = 2048;
    std::vector<uint8_t> b = ReadUdfImage(image);
    auto at = [&](uint64_t n) { return std::span<uint8_t>(b).subspan(n * kBlock, kBlock); };
    if (b.size() < 257 * kBlock || bytes::Le16(at(256), 0) != 2) return "no anchor at block 256";
    const uint32_t vds = bytes::Le32(at(256), 20);
    uint32_t partition = 0, packet = 0, tableBytes = 0;
    std::vector<uint32_t> tables;
    for (uint32_t i = 0; i < 16; ++i) {
        const auto d = at(vds + i);
        if (bytes::Le16(d, 0) == 5) partition = bytes::Le32(d, 188);
        if (bytes::Le16(d, 0) != 6 || bytes::U8(d, 440) != 2 || bytes::U8(d, 441) != 64) continue;
        if (std::memcmp(d.data() + 445, "*UDF Sparable Partition", 23) != 0) return "no sparable partition";
        packet = bytes::Le16(d, 440 + 40);
        tableBytes = bytes::Le32(d, 440 + 44);
        for (uint32_t t = 0; t < bytes::U8(d, 440 + 42); ++t) tables.push_back(bytes::Le32(d, 440 + 48 + 4 * t));
    }
    if (partition == 0 || packet == 0 || tables.empty()) return "no sparable partition";
    const size_t tableBlocks = (tableBytes + kBlock - 1) / kBlock;
    std::vector<uint8_t> table(b.begin() + static_cast<std::ptrdiff_t>(tables[0] * uint64_t{kBlock}),
                               b.begin() + static_cast<std::ptrdiff_t>((tables[0] + tableBlocks) * uint64_t{kBlock}));
    const uint32_t entries = bytes::Le16(table, 48);
    const uint32_t moved = block - block % packet;
    uint32_t spare = 0;
    for (uint32_t k = 0; k < entries && spare == 0; ++k) {
        if (bytes::Le32(table, 56 + 8 * k) != 0xFFFFFFFF) continue;
        spare = bytes::Le32(table, 60 + 8 * k);
        bytes::PutLe32(table, 56 + 8 * k, moved);
        if (mappedTo != 0) bytes::PutLe32(table, 60 + 8 * k, mappedTo);
    }
    if (spare == 0) return "no spare packet available";
    bytes::PutLe32(table, 52, bytes::Le32(table, 52) + 1);
    const size_t from = (partition + uint64_t{moved}) * kBlock;
    if (mappedTo == 0)
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(from), packet * kBlock,
                    b.begin() + static_cast<std::ptrdiff_t>(spare * uint64_t{kBlock}));
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(from), packet * kBlock, uint8_t{0});
    for (const uint32_t t : tables) {
        UdfPutTag(table, 0, bytes::Le16(table, 2), t, 56 + 8 * size_t{entries});
        if (zeroTables) std::fill(table.begin(), table.end(), uint8_t{0});
        std::copy(table.begin(), table.end(), b.begin() + static_cast<std::ptrdiff_t>(t * uint64_t{kBlock}));
    }
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return {};
}

// The image mounted read-only by the Linux udf driver (a loop device of its
// own, let go with the mount), the peer for what 7-Zip does not read. It
// needs root and the driver: without them `why` says what is missing.
class KernelUdfMount {
public:
    KernelUdfMount(const std::filesystem::path& image, const std::filesystem::path& at) : m_at(at) {
        if (::geteuid() != 0) {
            why = "mounting needs root";
            return;
        }
        std::filesystem::create_directories(at);
        const std::string cmd = "mount -t udf -o loop,ro '" + image.string() + "' '" + at.string() + "' 2>/dev/null";
        m_mounted = std::system(cmd.c_str()) == 0;
        if (!m_mounted) why = "the Linux udf driver cannot mount it here (no udf in /proc/filesystems?)";
    }
    ~KernelUdfMount() {
        if (m_mounted) [[maybe_unused]]
            const int r = std::system(("umount '" + m_at.string() + "'").c_str());
    }
    KernelUdfMount(const KernelUdfMount&) = delete;
    KernelUdfMount& operator=(const KernelUdfMount&) = delete;
    bool Mounted() const { return m_mounted; }
    std::string why;

private:
    std::filesystem::path m_at;
    bool m_mounted = false;
};

}  // namespace morvane::test
