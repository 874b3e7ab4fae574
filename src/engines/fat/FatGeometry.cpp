// The boot sector's geometry confirmed by what else the volume holds. A
// sound-looking boot sector may carry a wrong cluster size or root-entry
// count (one damaged byte) that reads every file from other clusters. The
// root's live entries are the evidence: each subfolder begins, where the
// geometry puts its first cluster, with the "." entry naming that cluster
// and the ".." entry naming the root; each file's FAT chain is as long as
// its size needs. When the boot sector's geometry meets evidence against
// it, the geometry the evidence fits best is taken: the boot sector's or
// the FAT32 backup copy's, with any cluster size, and on FAT12/16 with the
// root size at which the root's folders lie. The log says which.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "engines/fat/FatDirWalk.h"
#include "engines/fat/FatEngine.h"
#include "engines/fat/FatOnDisk.h"
#include "formats/ClusterSize.h"
#include "formats/FatBootSector.h"

namespace morvane {

using namespace fat;

namespace {

constexpr size_t kMaxFolders = 16;
constexpr size_t kMaxFiles = 32;
// FAT entries a chain walk reads at most (a larger file is no evidence),
// and all the walks of one geometry together.
constexpr uint64_t kMaxChainSteps = uint64_t{1} << 16;
constexpr uint64_t kMaxJudgedSteps = uint64_t{1} << 18;
// Sectors searched after the FAT copies for a root folder's first sector:
// the largest root region and the cluster offset of the folder.
constexpr uint64_t kMaxRootSectors = 4096;
constexpr size_t kMaxSearchedFolders = 4;

using Sector = std::array<uint8_t, 512>;

// The root's live folders (first clusters) and files (first cluster, size).
struct RootEvidence {
    std::vector<uint64_t> folders;
    std::vector<std::pair<uint64_t, uint64_t>> files;
};

RootEvidence ReadRootEvidence(FatEngineContext* ctx) {
    std::vector<uint8_t> buf;
    if (ctx->FsCode == kFat32) {
        if (ctx->RootCluster < 2 || !ReadCluster(ctx, ctx->RootCluster, buf)) return {};
    } else if (!ReadRootRegion(ctx, buf)) {
        return {};
    }
    RootEvidence ev;
    for (size_t off = 0; off + kDirEntrySize <= buf.size(); off += kDirEntrySize) {
        const std::span<const uint8_t> e(buf.data() + off, kDirEntrySize);
        if (e[0] == 0) break;
        const uint8_t attr = e[fatdir::kAttribute];
        if (e[0] == kDeletedMark || attr == kAttrLongName || (attr & kAttrVolumeLabel) || IsDotEntry(e)) continue;
        const uint64_t c = ctx->FsCode == kFat32 ? fatdir::FirstCluster(e) : fatdir::FirstClusterLow(e);
        if (c < 2) continue;
        if (attr & kAttrDirectory) {
            if (ev.folders.size() < kMaxFolders) ev.folders.push_back(c);
        } else if (const uint64_t size = bytes::Le32(e, fatdir::kFileSize); size != 0 && ev.files.size() < kMaxFiles) {
            ev.files.emplace_back(c, size);
        }
    }
    return ev;
}

// FAT sectors read for chain walks, shared by every geometry tried (the
// copies lie where the reserved area ends, whatever the cluster size). They
// are read in blocks: a file's chain runs through consecutive FAT sectors.
class FatSectors {
public:
    explicit FatSectors(FatEngineContext* ctx) : m_ctx(ctx) {}
    // Entry n of the copy that starts at `fatStart` (volume-relative), of
    // the context's FAT type; false when it cannot be read.
    bool Entry(uint64_t fatStart, uint64_t n, uint32_t& value) {
        const uint64_t at = fattable::FatEntryOffset(m_ctx->FsCode, n);
        const uint64_t sector = fatStart + at / 512;
        const size_t within = static_cast<size_t>(at % 512);
        // A FAT12 entry may straddle two sectors.
        std::array<uint8_t, 1024> two{};
        if (!Copy(sector, two.data())) return false;
        if (within + fattable::FatEntryBytes(m_ctx->FsCode) > 512) Copy(sector + 1, two.data() + 512);
        return fattable::DecodeFatEntryAt(two, within, m_ctx->FsCode, n, value);
    }

private:
    static constexpr uint32_t kBlockSectors = 64;

    // A block read, each sector on its own where it cannot be read whole
    // (the volume's end, a bad sector).
    struct Block {
        std::vector<uint8_t> bytes;
        SpanRead read;
    };

    // Copies one sector into out; false when it cannot be read.
    bool Copy(uint64_t sector, uint8_t* out) {
        const uint64_t first = sector - sector % kBlockSectors;
        auto it = m_blocks.find(first);
        if (it == m_blocks.end()) {
            Block block{std::vector<uint8_t>(size_t{kBlockSectors} * 512), {}};
            block.read = m_ctx->ReadSpan(first, kBlockSectors, block.bytes.data());
            it = m_blocks.emplace(first, std::move(block)).first;
        }
        if (!it->second.read.UnitRead(sector - first)) return false;
        std::copy_n(it->second.bytes.begin() + static_cast<std::ptrdiff_t>((sector - first) * 512), 512, out);
        return true;
    }

    FatEngineContext* m_ctx;
    std::map<uint64_t, Block> m_blocks;
};

// How the root's entries fit a geometry.
struct Fit {
    int placed = 0;     // folders whose "." and ".." lie where the geometry puts them
    int misplaced = 0;  // folders that do not
    int chained = 0;    // files whose chain is as long as their size needs
    int broken = 0;     // files whose chain is not
    int Score() const { return placed + chained - misplaced - broken; }
    bool Contradicted() const { return misplaced != 0 || broken != 0; }
};

// Whether cluster c begins, under the context's geometry, a folder whose
// parent is the root.
bool RootFolderAt(FatEngineContext* ctx, uint64_t c) {
    Sector s{};
    if (c >= FatClusterEnd(ctx) || !ctx->ReadClusterSectors(c, 0, 1, s.data())) return false;
    const std::span<const uint8_t> dot(s);
    const uint32_t parent = fatdir::FirstCluster(dot.subspan(fatdir::kDotDotEntry));
    return IsDirectoryStart(dot) && fatdir::FirstCluster(dot) == c &&
           (parent == 0 || (ctx->FsCode == kFat32 && parent == ctx->RootCluster));
}

// The clusters of the chain from `first` up to its end mark; none when it
// breaks off (a free, bad or unreadable entry, a loop) or runs past `most`.
std::optional<uint64_t> ChainLength(FatEngineContext* ctx, FatSectors& fat, uint64_t fatStart, uint64_t first,
                                    uint64_t most) {
    const uint32_t eoc = FatEndOfChain(ctx->FsCode);
    const uint64_t end = FatClusterEnd(ctx);
    uint64_t c = first;
    for (uint64_t n = 1; n <= most; ++n) {
        uint32_t v = 0;
        if (c < 2 || c >= end || !fat.Entry(fatStart, c, v)) return std::nullopt;
        if (v >= eoc) return n;
        if (v < 2 || v == FatBadCluster(ctx->FsCode) || v == c) return std::nullopt;
        c = v;
    }
    return std::nullopt;
}

// The root's entries under the context's geometry, as the judges below
// weigh them: onFolder(c) for each folder's first cluster; then, where a FAT
// copy's start shows the media signature (the chains are read from the
// first such copy, at fatStart), onFile(fatStart, cb, first, size) for each
// file whose walk of stepsOf(size, cb) chain steps (0: none to take) fits
// kMaxChainSteps and what is left of kMaxJudgedSteps: a chain too long to
// walk here is no evidence.
template <class OnFolder, class StepsOf, class OnFile>
void WeighRootEntries(FatEngineContext* ctx, OnFolder onFolder, StepsOf stepsOf, OnFile onFile) {
    const RootEvidence ev = ReadRootEvidence(ctx);
    for (const uint64_t c : ev.folders) onFolder(c);
    const int copy = FatCheckFatStart(ctx);
    const uint64_t cb = uint64_t{ctx->SectorsPerCluster} * 512;
    if (copy == 2 || cb == 0) return;
    const uint64_t fatStart = ctx->ReservedSectors + uint64_t(copy) * ctx->SectorsPerFat;
    uint64_t budget = kMaxJudgedSteps;
    for (const auto& [first, size] : ev.files) {
        const uint64_t steps = stepsOf(size, cb);
        if (steps == 0 || steps - 1 >= kMaxChainSteps || steps > budget) continue;
        budget -= steps;
        onFile(fatStart, cb, first, size);
    }
}

Fit Judge(FatEngineContext* ctx, FatSectors& fat) {
    Fit fit;
    // A folder past the end of the source (an image cut short) is no
    // evidence either way.
    const std::optional<uint64_t> held = SourceSectors(ctx);
    WeighRootEntries(
        ctx,
        [&](uint64_t c) {
            if (held && ctx->ClusterToSector(c).value_or(0) >= *held) return;
            RootFolderAt(ctx, c) ? ++fit.placed : ++fit.misplaced;
        },
        // The chain's clusters and its end mark.
        [](uint64_t size, uint64_t cb) { return (size + cb - 1) / cb + 1; },
        [&](uint64_t fatStart, uint64_t cb, uint64_t first, uint64_t size) {
            const uint64_t need = (size + cb - 1) / cb;
            const auto length = ChainLength(ctx, fat, fatStart, first, need + 1);
            length == need ? ++fit.chained : ++fit.broken;
        });
    return fit;
}

// One geometry tried: the boot sector (or the backup copy) as read, or with
// another cluster size or root-entry count written into its fields.
struct Tried {
    std::array<uint8_t, 512> boot{};
    FatBootInfo info{};
    bool backup = false;
    Fit fit;
};

// Applies a boot sector image: false when it gives no believable geometry
// whose FAT lies where it says.
bool ApplyImage(FatEngineContext* ctx, Tried& t) {
    if (!ClassifyFatBootSector(t.info, t.boot.data())) return false;
    FatApplyBootParams(ctx, &t.info);
    return BootParamsPlausible(ctx) && FatCheckFatStart(ctx) != 2;
}

// The root size at which the root's folders lie, under the cluster size
// applied: the sectors after the FAT copies are searched for the first
// sector of each folder; the size most of them give. None without
// folders found.
std::optional<uint64_t> RootSizeFromFolders(FatEngineContext* ctx) {
    const RootEvidence ev = ReadRootEvidence(ctx);
    const uint64_t regionStart = FatRootRegionStart(ctx);
    std::map<uint64_t, size_t> votes;
    std::vector<uint8_t> block(static_cast<size_t>(kMaxRootSectors) * 512);
    for (size_t i = 0; i < ev.folders.size() && i < kMaxSearchedFolders; ++i) {
        const uint64_t c = ev.folders[i];
        const uint64_t from = regionStart + (c - 2) * ctx->SectorsPerCluster;
        if (from >= ctx->VolumeSectors) continue;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kMaxRootSectors, ctx->VolumeSectors - from));
        std::fill(block.begin(), block.end(), 0);
        // A sector that cannot be read is not looked at.
        const SpanRead read = ctx->ReadSpan(from, n, block.data());
        for (uint32_t r = 0; r < n; ++r) {
            const std::span<const uint8_t> s(block.data() + size_t{r} * 512, 512);
            if (read.UnitRead(r) && IsDirectoryStart(s) && fatdir::FirstCluster(s) == c &&
                fatdir::FirstCluster(s.subspan(fatdir::kDotDotEntry)) == 0) {
                ++votes[r];
                break;
            }
        }
    }
    if (votes.empty()) return std::nullopt;
    return std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

std::string Count(int n, const std::string& one, const std::string& more = {}) {
    return std::to_string(n) + " " + (n == 1 ? one : more.empty() ? one + "s" : more);
}

std::string Describe(const Tried& t) {
    std::string s = Count(t.info.sectorsPerCluster, "sector") + " per cluster";
    if (t.info.fatKind != kFat32) s += " and " + Count(bytes::Le16(t.boot, fatboot::kRootEntries), "root entry", "root entries");
    return s;
}

std::string Source(const Tried& t) { return t.backup ? "the backup boot sector" : "the boot sector"; }

// Whether one 32-byte entry is laid out as a directory entry: a long-name
// piece with its type and cluster fields 0, or a short name of printable
// bytes (0x05 may stand first, 0xE5 marks a deleted one) with no attribute
// bit above the archive bit.
bool LaidOutAsEntry(std::span<const uint8_t> e) {
    if (fatdir::Attribute(e) == kAttrLongName) return e[12] == 0 && bytes::Le16(e, 26) == 0;
    if (fatdir::Attribute(e) & 0xC0) return false;
    for (size_t i = 0; i < fatdir::kShortNameBytes; ++i)
        if (e[i] < 0x20 && !(i == 0 && e[i] == 0x05)) return false;
    return e[0] != ' ';
}

// Whether a sector holds directory entries: every entry up to its end mark
// (the first whose first byte is 0) laid out as one, and at least one.
// None when it holds nothing to judge (zeros from its first byte on).
std::optional<bool> HoldsDirectoryEntries(std::span<const uint8_t> s) {
    size_t entries = 0;
    for (size_t off = 0; off + kDirEntrySize <= s.size(); off += kDirEntrySize) {
        const std::span<const uint8_t> e = s.subspan(off, kDirEntrySize);
        if (e[0] == 0) break;
        if (!LaidOutAsEntry(e)) return false;
        ++entries;
    }
    if (entries != 0) return true;
    if (std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
    return false;
}

// Where the root begins, with `copies` FAT copies in front of it: the root
// region (FAT12/16) or the root cluster (FAT32).
uint64_t RootSectorWith(const FatEngineContext* ctx, uint8_t copies) {
    const uint64_t regionStart = uint64_t{ctx->ReservedSectors} + uint64_t{copies} * ctx->SectorsPerFat;
    if (ctx->FsCode != kFat32) return regionStart;
    return regionStart + (uint64_t{std::max<uint32_t>(ctx->RootCluster, 2)} - 2) * ctx->SectorsPerCluster;
}

std::optional<bool> RootHeldWith(FatEngineContext* ctx, uint8_t copies) {
    Sector s{};
    if (!ctx->ReadSectors(RootSectorWith(ctx, copies), 1, s.data())) return false;
    if (HasMediaSignature(s)) return false;  // another FAT copy
    // A subfolder's first sector (its "." and ".." entries) holds entries
    // too, but the root never begins so.
    if (IsDirectoryStart(s)) return false;
    return HoldsDirectoryEntries(s);
}

bool CopyStartsAt(FatEngineContext* ctx, uint8_t copy) {
    Sector s{};
    const uint64_t at = uint64_t{ctx->ReservedSectors} + uint64_t{copy} * ctx->SectorsPerFat;
    return ctx->ReadSectors(at, 1, s.data()) && HasMediaSignature(s);
}

// The FAT copies in front of the root when the count byte 16 states does
// not put the root where entries lie: the count (1 to 4) whose copies all
// start with the media signature and behind which the root holds entries;
// none when the stated count holds or no other count is confirmed.
std::optional<uint8_t> CopiesInFrontOfRoot(FatEngineContext* ctx) {
    const uint8_t stated = ctx->FatCount;
    if (RootHeldWith(ctx, stated) == true) return std::nullopt;
    for (uint8_t copies = 1; copies <= fatboot::kMaxFatCount; ++copies) {
        if (!CopyStartsAt(ctx, static_cast<uint8_t>(copies - 1))) break;
        if (copies != stated && RootHeldWith(ctx, copies) == true) return copies;
    }
    return std::nullopt;
}

// The root region's true length when byte 17 states a longer one: past the
// region's end mark, mkfs and every driver leave zeros, so a sector there
// that holds neither zeros nor entries is file data, the data area's start.
// Its sector count from the region's start; none when the region is as
// stated (or cannot be read).
std::optional<uint64_t> RootRegionEndsEarly(FatEngineContext* ctx) {
    std::vector<uint8_t> region;
    if (ctx->FsCode == kFat32 || ctx->RootDirSectors < 2 || !ReadRootRegion(ctx, region)) return std::nullopt;
    size_t end = region.size();
    for (size_t off = 0; off + kDirEntrySize <= region.size(); off += kDirEntrySize)
        if (region[off] == 0) {
            end = off;
            break;
        }
    for (uint64_t r = end / 512 + 1; r < ctx->RootDirSectors; ++r) {
        const std::span<const uint8_t> s(region.data() + r * 512, 512);
        const std::optional<bool> entries = HoldsDirectoryEntries(s);
        if (!entries) continue;  // zeros
        return *entries ? std::nullopt : std::optional<uint64_t>(r);
    }
    return std::nullopt;
}

// The cluster at `index` of the chain from `first`; none when the chain
// breaks off or ends before it.
std::optional<uint64_t> ChainCluster(FatEngineContext* ctx, FatSectors& fat, uint64_t fatStart, uint64_t first,
                                     uint64_t index) {
    const uint64_t end = FatClusterEnd(ctx);
    uint64_t c = first;
    for (uint64_t n = 0; n < index; ++n) {
        uint32_t v = 0;
        if (c < 2 || c >= end || !fat.Entry(fatStart, c, v)) return std::nullopt;
        if (v < 2 || v >= FatBadCluster(ctx->FsCode) || v == c) return std::nullopt;
        c = v;
    }
    if (c < 2 || c >= end) return std::nullopt;
    return c;
}

// What the root's entries find where the context's geometry puts their
// data: each folder whose "." and ".." lie there, and each file whose data
// ends where its size says (its last byte not zero, the rest of that sector
// zeros, as a formatter and a file's writer leave it).
int RootDataFits(FatEngineContext* ctx, FatSectors& fat) {
    int fits = 0;
    WeighRootEntries(
        ctx, [&](uint64_t c) { fits += RootFolderAt(ctx, c) ? 1 : 0; },
        // Up to the cluster of its last byte; a size of whole sectors
        // leaves nothing after that byte to tell by.
        [](uint64_t size, uint64_t cb) { return size % 512 == 0 ? 0 : (size - 1) / cb + 1; },
        [&](uint64_t fatStart, uint64_t cb, uint64_t first, uint64_t size) {
            const std::optional<uint64_t> last = ChainCluster(ctx, fat, fatStart, first, (size - 1) / cb);
            Sector s{};
            if (!last ||
                !ctx->ReadClusterSectors(*last, static_cast<uint32_t>(((size - 1) % cb) / 512), 1, s.data()))
                return;
            const size_t end = static_cast<size_t>((size - 1) % 512);
            if (s[end] != 0 && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(end) + 1, s.end(),
                                           [](uint8_t b) { return b == 0; }))
                ++fits;
        });
    return fits;
}

}  // namespace

namespace fat {

void ConfirmRootPlace(FatEngineContext* ctx, std::span<uint8_t> boot, FatBootInfo& info) {
    const uint8_t statedCopies = ctx->FatCount;
    if (const std::optional<uint8_t> copies = CopiesInFrontOfRoot(ctx)) {
        boot[fatboot::kFatCount] = *copies;
        if (ClassifyFatBootSector(info, boot.data())) FatApplyBootParams(ctx, &info);
        Log(ctx, "The boot sector gives " + Count(statedCopies, "FAT copy", "FAT copies") + ", but " +
                     std::to_string(*copies) + " lie in front of the root folder: they are used.");
    }
    if (const std::optional<uint64_t> sectors = RootRegionEndsEarly(ctx)) {
        // A stray byte in an unused root slot looks the same as file data:
        // the shorter root is taken only where the root's folders and files
        // find their data by it better than by the count stated.
        FatSectors fat(ctx);
        const int statedFits = RootDataFits(ctx, fat);
        const std::vector<uint8_t> statedBoot(boot.begin(), boot.end());
        const FatBootInfo statedInfo = info;
        const uint16_t stated = bytes::Le16(boot, fatboot::kRootEntries);
        const auto entries = static_cast<uint16_t>(*sectors * fatboot::kRootEntriesPerSector);
        boot[fatboot::kRootEntries] = static_cast<uint8_t>(entries);
        boot[fatboot::kRootEntries + 1] = static_cast<uint8_t>(entries >> 8);
        const bool applied = ClassifyFatBootSector(info, boot.data()) != 0;
        if (applied) FatApplyBootParams(ctx, &info);
        if (applied && RootDataFits(ctx, fat) > statedFits) {
            Log(ctx, "The boot sector gives " + Count(stated, "root entry", "root entries") +
                         ", but the root region holds file data from its sector " + std::to_string(*sectors) +
                         " on, past its last entry: the root is taken as " + std::to_string(entries) + " entries.");
        } else {
            std::copy(statedBoot.begin(), statedBoot.end(), boot.begin());
            info = statedInfo;
            FatApplyBootParams(ctx, &info);
            Log(ctx, "The root region holds bytes that are no entries in its sector " + std::to_string(*sectors) +
                         ", past its last entry, but the root's folders and files find their data no better with a "
                         "shorter root: the boot sector's " +
                         Count(stated, "root entry", "root entries") + " stand.");
        }
    }
}

void ConfirmBootGeometry(FatEngineContext* ctx, std::span<const uint8_t> boot, const FatBootInfo& info,
                         uint64_t relativeSector) {
    FatSectors fat(ctx);
    Tried given;
    std::copy_n(boot.begin(), std::min(boot.size(), given.boot.size()), given.boot.begin());
    given.info = info;
    given.backup = relativeSector != 0;
    given.fit = Judge(ctx, fat);
    if (!given.fit.Contradicted()) return;

    // The boot sector and, on FAT32, its other copy, with every cluster size.
    std::vector<Tried> images{given};
    if (info.fatKind == kFat32) {
        Tried other;
        other.backup = !given.backup;
        const uint64_t at = given.backup ? 0 : fatboot::BackupBootSector512(fatboot::ReadBpb(given.boot));
        if (ctx->ReadSectors(at, 1, other.boot.data()) && other.boot != given.boot) images.push_back(other);
    }
    Tried best = given;
    auto consider = [&](Tried t) {
        if (!ApplyImage(ctx, t)) return;
        t.fit = Judge(ctx, fat);
        if (t.fit.Score() > best.fit.Score()) best = t;
    };
    // The other copy as it stands first: of equal fits, it is believed
    // before a field written over.
    if (images.size() > 1) consider(images[1]);
    for (const Tried& image : images)
        for (uint32_t spc = 1; spc <= kMaxSectorsPerCluster; spc *= 2) {
            Tried t = image;
            t.boot[fatboot::kSectorsPerCluster] = static_cast<uint8_t>(spc);
            consider(t);
        }
    // FAT12/16 whose folders are still out of place: the root size at which
    // they lie.
    Tried sized = best;
    if (best.fit.misplaced != 0 && ApplyImage(ctx, sized) && sized.info.fatKind != kFat32)
        if (const std::optional<uint64_t> root = RootSizeFromFolders(ctx); root && *root * fatboot::kRootEntriesPerSector <= UINT16_MAX) {
            const auto entries = static_cast<uint16_t>(*root * fatboot::kRootEntriesPerSector);
            sized.boot[fatboot::kRootEntries] = static_cast<uint8_t>(entries);
            sized.boot[fatboot::kRootEntries + 1] = static_cast<uint8_t>(entries >> 8);
            consider(sized);
        }

    FatApplyBootParams(ctx, &best.info);
    std::string line = Source(given) + " gives " + Describe(given) + ", which the root does not fit (" +
                       Count(given.fit.misplaced, "folder") + " out of place, " +
                       Count(given.fit.broken, "file") + " whose chain does not match its size)";
    line[0] = static_cast<char>(line[0] - 'a' + 'A');
    if (best.boot == given.boot && best.backup == given.backup) {
        Log(ctx, line + "; no other geometry fits it better: " + Source(given) + " is believed.");
        return;
    }
    const bool asStored = best.backup != given.backup && images.size() > 1 && best.boot == images[1].boot;
    Log(ctx, line + "; " + (asStored ? Source(best) + ", which gives " + Describe(best) + "," : Describe(best)) + " fits " +
                 Count(best.fit.placed, "folder") + " and " + Count(best.fit.chained, "file") + ": " +
                 (asStored ? Source(best) + " is believed." : std::string("it is used.")));
}

}  // namespace fat
}  // namespace morvane
