/*
 * Turns a base image into the member files of a RAID 0, 5 or 6 set, and builds patterned images,
 * GPT checksums and set descriptions for the tests. For each stripe, WriteRaidMembers reads one
 * run of data, asks RaidStripeLayout which member holds which block, computes P and Q where the
 * level has them, and appends one block to every member file, so a block's place in its file
 * follows from write order alone. The layout depends on the spec and stripe number only, while the
 * Q tables are built once and shared.
 */
#include "RaidMembers.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "Crc32.h"

namespace morvane::test {

namespace {

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1, by shift and add.
uint8_t GenGfMul(uint8_t a, uint8_t b) {
    // Each set bit of b adds (XOR) the current a, which is doubled every round, so at most eight
    // rounds run. For a = 0x80 and b = 2 the first round turns a into 0x1D and the second adds it,
    // giving 0x1D.
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        const bool carry = (a & 0x80) != 0;
        a = static_cast<uint8_t>(a << 1);
        if (carry) a ^= 0x1D;
        b >>= 1;
    }
    return product;
}

// Products x * 2^k for k = 0..254 and every byte x (the Q coefficient of the
// stripe's k-th data block).
const std::array<std::array<uint8_t, 256>, 255>& GenQTables() {
    // Built on first use and kept until exit, so the returned reference stays valid. The 65280
    // bytes go on the heap to keep them off the stack.
    static const auto tables = [] {
        auto t = std::make_unique<std::array<std::array<uint8_t, 256>, 255>>();
        uint8_t coefficient = 1;
        for (int k = 0; k < 255; ++k) {
            for (int x = 0; x < 256; ++x) (*t)[k][x] = GenGfMul(static_cast<uint8_t>(x), coefficient);
            coefficient = GenGfMul(coefficient, 2);
        }
        return t;
    }();
    return *tables;
}

const char* GenOrderName(int order) {
    switch (order) {
    case PARITY_LEFT_SYNCHRONOUS: return "left-sync";
    case PARITY_LEFT_ASYNCHRONOUS: return "left-async";
    case PARITY_RIGHT_SYNCHRONOUS: return "right-sync";
    case PARITY_RIGHT_ASYNCHRONOUS: return "right-async";
    default: return "order?";
    }
}

// The result of fclose is dropped here, so writers that must notice a failed flush release the
// handle and close it themselves.
struct GenFileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using GenFile = std::unique_ptr<std::FILE, GenFileCloser>;

GenFile GenOpen(const std::string& path, const char* mode) {
    GenFile f(std::fopen(path.c_str(), mode));
    if (!f) throw std::runtime_error("cannot open " + path);
    return f;
}

void GenWrite(std::FILE* f, const uint8_t* data, size_t bytes, const std::string& what) {
    if (bytes != 0 && std::fwrite(data, 1, bytes, f) != bytes) throw std::runtime_error("cannot write " + what);
}

}  // namespace

std::string RaidLayoutName(const RaidLayoutSpec& spec) {
    std::string name = "raid" + std::to_string(spec.level) + "-";
    if (spec.level != RAID_LEVEL_0)
        name += std::string(GenOrderName(spec.order)) + "-r" + std::to_string(spec.repeat) + "-";
    name += "b" + std::to_string(spec.blockSectors) + "-n" + std::to_string(spec.members) + "-s" +
            std::to_string(spec.startSector);
    return name;
}

int RaidDataBlocksPerStripe(const RaidLayoutSpec& spec) {
    switch (spec.level) {
    case RAID_LEVEL_0: return spec.members;
    case RAID_LEVEL_5: return spec.members - 1;
    case RAID_LEVEL_6: return spec.members - 2;
    default: return 0;
    }
}

RaidStripeCells RaidStripeLayout(const RaidLayoutSpec& spec, uint64_t stripe) {
    RaidStripeCells cells;
    const int n = spec.members;
    if (n <= 0) return cells;
    if (spec.level == RAID_LEVEL_0) {
        for (int m = 0; m < n; ++m) cells.data.push_back(m);
        return cells;
    }
    const int repeat = std::max(spec.repeat, 1);
    // Each parity step k keeps its parity members for `repeat` rows; a cycle has n steps.
    const int k = static_cast<int>((stripe % static_cast<uint64_t>(repeat * n)) / static_cast<uint64_t>(repeat));
    // With n = 4, repeat = 2 and stripe 5, k is (5 % 8) / 2 = 2, so a left order puts the RAID 5
    // parity on member 1 and a right order on member 2.
    const bool left = spec.order == PARITY_LEFT_SYNCHRONOUS || spec.order == PARITY_LEFT_ASYNCHRONOUS;
    const bool cyclic = spec.order == PARITY_LEFT_SYNCHRONOUS || spec.order == PARITY_RIGHT_SYNCHRONOUS;
    int cyclicFrom = 0;
    if (spec.level == RAID_LEVEL_5) {
        cells.parity = left ? n - 1 - k : k;
        cyclicFrom = cells.parity + 1;
    } else {
        cells.q = left ? n - 1 - k : k;
        // P sits on the member just before Q, wrapping round. For n = 4 and a left order, k = 3
        // gives Q on 0 and P on (4 - 2 - 3 + 4) % 4 = 3; adding n keeps the operand of % from
        // going negative.
        cells.parity = left ? (n - 2 - k + n) % n : (k - 1 + n) % n;
        cyclicFrom = cells.q + 1;
    }
    const int dataCount = RaidDataBlocksPerStripe(spec);
    if (cyclic) {
        // Counting starts after the parity (after Q for RAID 6) and wraps, so dataCount steps end
        // just before the parity members. RAID 5 with n = 4 and parity on 2 gives 3, 0, 1; the
        // asynchronous orders give 0, 1, 3.
        for (int j = 0; j < dataCount; ++j) cells.data.push_back((cyclicFrom + j) % n);
    } else {
        for (int m = 0; m < n; ++m)
            if (m != cells.parity && m != cells.q) cells.data.push_back(m);
    }
    return cells;
}

std::vector<std::string> WriteRaidMembers(const std::string& baseImage, const RaidLayoutSpec& spec,
                                          const std::string& dir) {
    const int n = spec.members;
    const int dataPerStripe = RaidDataBlocksPerStripe(spec);
    if (n <= 0 || dataPerStripe <= 0 || spec.blockSectors <= 0)
        throw std::runtime_error("cannot stripe " + RaidLayoutName(spec));
    std::filesystem::create_directories(dir);

    const size_t blockBytes = static_cast<size_t>(spec.blockSectors) * 512;
    const uint64_t baseBytes = std::filesystem::file_size(baseImage);
    const uint64_t stripeBytes = static_cast<uint64_t>(dataPerStripe) * blockBytes;
    // Rounded up, so a partial last stripe is still written. Four RAID 5 members with 128-sector
    // blocks hold 196608 data bytes per stripe, so a 200000-byte image needs 2 stripes; an empty
    // image needs none and leaves just the filler.
    const uint64_t stripes = (baseBytes + stripeBytes - 1) / stripeBytes;

    GenFile base = GenOpen(baseImage, "rb");
    std::vector<std::string> paths;
    std::vector<GenFile> members;
    const std::vector<uint8_t> filler(512, kRaidMemberFiller);
    for (int m = 0; m < n; ++m) {
        paths.push_back((std::filesystem::path(dir) / ("member-" + std::to_string(m) + ".img")).string());
        members.push_back(GenOpen(paths.back(), "wb"));
        // setvbuf has to come before the first write to the stream.
        std::setvbuf(members.back().get(), nullptr, _IOFBF, 1 << 20);
        for (uint64_t s = 0; s < spec.startSector; ++s)
            GenWrite(members.back().get(), filler.data(), 512, paths.back());
    }

    // One block per member per stripe: data blocks, P, Q.
    std::vector<uint8_t> stripe(stripeBytes);
    std::vector<uint8_t> parity(blockBytes);
    std::vector<uint8_t> q(blockBytes);
    const auto& qTables = GenQTables();
    for (uint64_t s = 0; s < stripes; ++s) {
        // memset and plain pointers: the test code is built without
        // optimisation, where a byte-wise fill or operator[] per byte over
        // every stripe of a disk image cost more than the scans it feeds.
        std::memset(stripe.data(), 0, stripe.size());
        const size_t got = std::fread(stripe.data(), 1, stripe.size(), base.get());
        // A short read is normal at the end of the image, where the cleared rest of the buffer
        // becomes the zero padding; just a stream error is fatal.
        if (got < stripe.size() && std::ferror(base.get())) throw std::runtime_error("cannot read " + baseImage);

        const RaidStripeCells cells = RaidStripeLayout(spec, s);
        std::vector<const uint8_t*> onMember(n, nullptr);
        for (int j = 0; j < dataPerStripe; ++j) onMember[cells.data[j]] = stripe.data() + j * blockBytes;
        if (cells.parity >= 0) {
            std::memset(parity.data(), 0, parity.size());
            uint8_t* p = parity.data();
            for (int j = 0; j < dataPerStripe; ++j) {
                const uint8_t* d = stripe.data() + j * blockBytes;
                for (size_t i = 0; i < blockBytes; ++i) p[i] ^= d[i];
            }
            onMember[cells.parity] = parity.data();
        }
        if (cells.q >= 0) {
            std::memset(q.data(), 0, q.size());
            uint8_t* qb = q.data();
            // Q is the XOR of 2^j times block j, so data bytes 1, 1, 1 give 1 ^ 2 ^ 4 = 7.
            for (int j = 0; j < dataPerStripe; ++j) {
                const uint8_t* d = stripe.data() + j * blockBytes;
                const uint8_t* mul = qTables[j].data();  // coefficient 2^j: j-th block in ascending number
                for (size_t i = 0; i < blockBytes; ++i) qb[i] ^= mul[d[i]];
            }
            onMember[cells.q] = q.data();
        }
        for (int m = 0; m < n; ++m) {
            // A member skipped in one stripe would have its later blocks shifted, so a gap in the
            // layout stops the run.
            if (!onMember[m]) throw std::runtime_error("no block for a member in " + RaidLayoutName(spec));
            GenWrite(members[m].get(), onMember[m], blockBytes, paths[m]);
        }
    }
    for (int m = 0; m < n; ++m) {
        // Buffered bytes may be written only now, so the close is checked; release stops
        // GenFileCloser from closing the file twice.
        if (std::fclose(members[m].release()) != 0) throw std::runtime_error("cannot write " + paths[m]);
    }
    return paths;
}

void WritePatternImage(const std::string& path, uint64_t bytes, uint32_t seed) {
    GenFile out = GenOpen(path, "wb");
    // splitmix64: fixed arithmetic, so the bytes are the same everywhere.
    uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t left = bytes;
    while (left > 0) {
        // The chunk size is a multiple of 8, so just the last word of the image can be cut, and a
        // shorter image is a prefix of a longer one with the same seed.
        const size_t now = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        for (size_t i = 0; i < now; i += 8) {
            state += 0x9E3779B97F4A7C15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            for (size_t b = 0; b < 8 && i + b < now; ++b) chunk[i + b] = static_cast<uint8_t>(z >> (8 * b));
        }
        GenWrite(out.get(), chunk.data(), now, path);
        left -= now;
    }
    if (std::fclose(out.release()) != 0) throw std::runtime_error("cannot write " + path);
}

void SealGptChecksums(std::vector<uint8_t>& disk) {
    if (disk.size() < 1024 || std::memcmp(disk.data() + 512, "EFI PART", 8) != 0) return;
    uint8_t* h = disk.data() + 512;
    uint32_t headerBytes = 0;
    std::memcpy(&headerBytes, h + 12, 4);
    if (headerBytes == 0) {
        headerBytes = 92;
        std::memcpy(h + 12, &headerBytes, 4);
    }
    uint64_t arrayStart = 0;
    uint32_t count = 0, size = 0;
    std::memcpy(&arrayStart, h + 72, 8);
    std::memcpy(&count, h + 80, 4);
    std::memcpy(&size, h + 84, 4);
    const uint64_t bytes = uint64_t{count} * size;
    // Division and subtraction keep a huge arrayStart from overflowing, and the 64-bit product
    // does the same for count and size. The array checksum must be stored first because the header
    // checksum covers it.
    if (arrayStart < disk.size() / 512 && bytes <= disk.size() - arrayStart * 512) {
        const uint32_t arrayCrc = Crc32(disk.data() + arrayStart * 512, bytes);
        std::memcpy(h + 88, &arrayCrc, 4);
    }
    // The header checksum is taken with its own field zero, and over no more than the header's
    // sector.
    std::memset(h + 16, 0, 4);
    const uint32_t headerCrc = Crc32(h, std::min<uint32_t>(headerBytes, 512));
    std::memcpy(h + 16, &headerCrc, 4);
}

RaidSetState DescribeTestSet(const RaidLayoutSpec& spec, const std::vector<int32_t>& disks, std::string* error) {
    std::vector<RaidMember> members;
    for (int32_t disk : disks) {
        RaidMember m;
        m.nDisk = disk;
        m.llStart = static_cast<int64_t>(spec.startSector);
        m.llSectors = 0;
        members.push_back(m);
    }
    RaidSetState set;
    std::string reason;
    // A refused set is still returned, so callers that care pass error; it is left untouched on
    // success.
    if (!DescribeRaidSet(set, spec.level, spec.blockSectors, spec.order, spec.repeat, members, &reason) && error)
        *error = reason;
    return set;
}

}  // namespace morvane::test
