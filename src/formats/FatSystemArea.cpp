#include "formats/FatSystemArea.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <vector>

#include "formats/FatBootSector.h"
#include "formats/FatTable.h"

namespace morvane::fatarea {

namespace {

constexpr size_t kSectorBytes = fatboot::kSectorBytes;
// Sectors read at a time by the backward search for the nearest FAT start.
constexpr uint32_t kBlockSectors = 256;
// The root region of the usual 512 entries, and of the most a FAT12/16
// volume can have (65,535 entries).
constexpr uint64_t kUsualRootSectors = 32;
constexpr uint64_t kMaxRootSectors = 4096;
// A FAT16 table has at most 65,536 entries; a FAT12 one 4,096, which
// formatters may pad by up to a cluster (128 sectors).
constexpr uint64_t kMaxFat16Sectors = 256;
constexpr uint64_t kMaxFat12Sectors = 12 + 128;
// Sectors of two copies compared: the first ones after the start (where the
// entries of the files written first lie) and a spread over the rest.
constexpr uint64_t kLeadSamples = 32;

using Sector = std::array<uint8_t, kSectorBytes>;

// The reads of one search, each sector read once; an unreadable sector
// reads as zeros.
class SectorCache {
public:
    explicit SectorCache(const SectorReader& read) : m_read(read) {}
    const Sector& At(uint64_t sector) {
        auto [it, added] = m_sectors.try_emplace(sector);
        if (added && !m_read(sector, 1, it->second.data())) it->second.fill(0);
        return it->second;
    }
    void Put(uint64_t sector, std::span<const uint8_t> bytes) {
        std::copy_n(bytes.begin(), kSectorBytes, m_sectors[sector].begin());
    }
    // Reads count sectors from `first` on in one go.
    void Load(uint64_t first, uint32_t count) {
        std::vector<uint8_t> block(size_t{count} * kSectorBytes, 0);
        if (!m_read(first, count, block.data())) std::fill(block.begin(), block.end(), 0);
        for (uint32_t i = 0; i < count; ++i)
            std::copy_n(block.begin() + size_t{i} * kSectorBytes, kSectorBytes, m_sectors[first + i].begin());
    }

private:
    const SectorReader& m_read;
    std::map<uint64_t, Sector> m_sectors;
};

bool IsZero(const Sector& s) {
    return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

// How the entries of two copies (starting at a and b) compare on sampled
// sectors after their first: equal sectors holding entries agree, two
// different sectors that both hold entries disagree; a zeroed sector (free
// clusters, or an overwritten piece) says nothing.
struct Comparison {
    uint32_t agree = 0;
    uint32_t disagree = 0;
};

Comparison CompareCopies(SectorCache& sectors, uint64_t a, uint64_t b, uint64_t spf) {
    std::vector<uint64_t> samples;
    for (uint64_t t = 1; t < spf && t <= kLeadSamples; ++t) samples.push_back(t);
    for (uint64_t q = 1; q <= 4 && spf > 2 * kLeadSamples; ++q) samples.push_back(spf * q / 4 - (q == 4 ? 1 : 0));
    Comparison c;
    for (const uint64_t t : samples) {
        const Sector& x = sectors.At(a + t);
        const Sector& y = sectors.At(b + t);
        if (IsZero(x) || IsZero(y)) continue;
        if (x == y) ++c.agree;
        else ++c.disagree;
    }
    return c;
}

// Whether a copy of spf sectors starts at `at`, judged against the copy
// that starts at `known`: its start shows the signature and its entries do
// not contradict the known copy's, or its entries agree with them.
bool CopySeenAt(SectorCache& sectors, uint64_t at, uint64_t known, uint64_t spf, bool fat32) {
    const Sector& start = sectors.At(at);
    const bool signature = fat32 ? fattable::HasFat32Signature(start) : fattable::HasMediaSignature(start);
    const Comparison c = CompareCopies(sectors, at, known, spf);
    return signature ? c.disagree <= c.agree : c.agree > c.disagree;
}

// The FAT type of a table of spf sectors: FAT32 by its signature or a
// missing root region; otherwise the count of clusters when the volume's
// end is known, else the table's length (a FAT16 table of 4,085 entries or
// more needs 16 sectors).
uint8_t KindOf(bool fat32, uint64_t rootDir, uint64_t spf, const Search& search) {
    if (fat32 || rootDir == 0) return fatboot::kKindFat32;
    if (search.end && *search.end > search.dataStart) {
        const uint64_t clusters = (*search.end - search.dataStart) / search.sectorsPerCluster;
        return clusters < fatboot::kMaxFat12Clusters ? fatboot::kKindFat12 : fatboot::kKindFat16;
    }
    return spf < 16 ? fatboot::kKindFat12 : fatboot::kKindFat16;
}

// A table of spf sectors can be one of this kind: within the kind's bounds,
// and holding an entry for every cluster when the volume's end is known.
bool SizeFits(uint8_t kind, uint64_t spf, const Search& search) {
    if (spf == 0 || spf > UINT32_MAX) return false;
    if (kind == fatboot::kKindFat16 && spf > kMaxFat16Sectors) return false;
    if (kind == fatboot::kKindFat12 && spf > kMaxFat12Sectors) return false;
    if (!search.end || *search.end <= search.dataStart) return true;
    const uint64_t clusters = (*search.end - search.dataStart) / search.sectorsPerCluster;
    const uint64_t entries = spf * kSectorBytes * 8 / (kind == fatboot::kKindFat12   ? 12
                                                      : kind == fatboot::kKindFat16 ? 16
                                                                                    : 32);
    return entries >= clusters + 2;
}

// The nearest sector before the data area that starts with a media
// signature, read back in blocks from it (a FAT32 table may be gigabytes
// long: only the sector found is kept); none down to `low`.
std::optional<uint64_t> NearestFatStart(const SectorReader& read, SectorCache& sectors, uint64_t d, uint64_t low) {
    std::vector<uint8_t> block(size_t{kBlockSectors} * kSectorBytes);
    for (uint64_t end = d; end > low;) {
        const uint64_t first = end - std::min<uint64_t>(kBlockSectors, end - low);
        const auto n = static_cast<uint32_t>(end - first);
        if (!read(first, n, block.data())) std::fill(block.begin(), block.end(), 0);
        for (uint32_t i = n; i-- > 0;) {
            const std::span<const uint8_t> s(block.data() + size_t{i} * kSectorBytes, kSectorBytes);
            if (!fattable::HasMediaSignature(s)) continue;
            sectors.Put(first + i, s);
            return first + i;
        }
        end = first;
    }
    return std::nullopt;
}

// The size of a FAT12/16 copy measured back from the copy at x to the
// nearest earlier sector identical to its start (the start of the copy
// before it); 0 when none lies within a FAT16 table's length.
uint64_t SizeToEarlierCopy(SectorCache& sectors, uint64_t x, uint64_t low) {
    const uint64_t back = std::min<uint64_t>(x - low, kMaxFat16Sectors);
    if (back == 0) return 0;
    sectors.Load(x - back, static_cast<uint32_t>(back));
    const Sector first = sectors.At(x);
    for (uint64_t k = 1; k <= back; ++k)
        if (sectors.At(x - k) == first) return k;
    return 0;
}

}  // namespace

std::optional<Placement> FindFats(const SectorReader& read, const Search& search) {
    const uint64_t d = search.dataStart;
    if (search.sectorsPerCluster == 0 || d <= search.lowest) return std::nullopt;
    const uint64_t low = std::max(search.lowest, d > search.window ? d - search.window : 0);
    SectorCache sectors(read);
    const std::optional<uint64_t> nearest = NearestFatStart(read, sectors, d, low);
    if (!nearest) return std::nullopt;
    const uint64_t x = *nearest;
    const bool fat32 = fattable::HasFat32Signature(sectors.At(x));

    // The root region: none on FAT32; on FAT12/16 what is left between the
    // copy at x and the data area once the copy before it gives the FAT's
    // size, else the usual 32 sectors.
    uint64_t rootDir = 0;
    uint64_t measured = 0;
    if (!fat32) {
        measured = SizeToEarlierCopy(sectors, x, low);
        if (measured != 0 && d - x < measured) return std::nullopt;
        rootDir = measured != 0 ? d - x - measured : kUsualRootSectors;
        if (rootDir > kMaxRootSectors) return std::nullopt;
    }
    if (d - x <= rootDir) return std::nullopt;
    const uint64_t tail = d - x - rootDir;  // the copies from x up to the root region

    // The copies from x on: the most that divide the tail and are seen (a
    // copy whose start was overwritten shows by its entries); when none
    // is, x starts the only one, or the fewest that a table of this kind
    // can be split into.
    struct Split {
        uint64_t spf = 0;
        uint64_t copies = 0;
        uint8_t kind = 0;
    };
    std::optional<Split> seen;
    std::optional<Split> fewest;
    for (uint64_t m = 1; m <= fatboot::kMaxFatCount; ++m) {
        const uint64_t spf = tail / m;
        if (tail % m != 0 || (measured != 0 && spf != measured)) continue;
        const uint8_t kind = KindOf(fat32, rootDir, spf, search);
        if (!SizeFits(kind, spf, search)) continue;
        if (!fewest) fewest = Split{spf, m, kind};
        bool all = m > 1;
        for (uint64_t i = 1; i < m && all; ++i) all = CopySeenAt(sectors, x + i * spf, x, spf, fat32);
        if (all) seen = Split{spf, m, kind};
    }
    const std::optional<Split> split = seen ? seen : fewest;
    if (!split) return std::nullopt;
    const uint64_t spf = split->spf;

    // The copies before x.
    uint64_t before = 0;
    while (before + split->copies < fatboot::kMaxFatCount && x - low >= (before + 1) * spf &&
           CopySeenAt(sectors, x - (before + 1) * spf, x, spf, fat32))
        ++before;

    Placement p;
    p.fatKind = split->kind;
    p.fatCount = static_cast<uint8_t>(before + split->copies);
    p.firstFat = x - before * spf;
    p.sectorsPerFat = static_cast<uint32_t>(spf);
    p.rootDirSectors = static_cast<uint32_t>(rootDir);
    p.rootAssumed = !fat32 && measured == 0;
    return p;
}

}  // namespace morvane::fatarea
