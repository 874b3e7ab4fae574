#include "raid/VirtualRaidDisk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "formats/PartitionTable.h"
#include "raid/Galois.h"
#include "raid/ParityLayout.h"

namespace morvane {

// The geometry a read walks: one per virtual-disk extent (the whole plain
// RAID, or one LDM volume). Kept in a named namespace because Impl holds it.
namespace raidread {

inline constexpr uint16_t kNoMember = 0xFFFF;
inline constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();

struct MemberSlot {
    int32_t disk = 0;
    uint64_t start = 0;  // first sector of the member's RAID data (LDM partition offset included)
    bool present = false;
};

// One RAID 6 stripe of the cycle: where P and Q lie and its data blocks in
// ascending block number (the sorted position k gives the Q coefficient 2^k).
struct StripeCells {
    uint16_t p = kNoMember;
    uint16_t q = kNoMember;
    std::vector<std::pair<int32_t, uint16_t>> data;  // (block number, member position)
};

struct Geometry {
    uint8_t level = RAID_LEVEL_5;
    uint32_t members = 0;
    uint32_t blockSectors = 0;
    uint64_t cycleBlocks = 0;
    uint32_t dataPerStripe = 0;
    std::vector<MemberSlot> slots;
    std::vector<uint16_t> labelPos;     // [p], p = 1..cycleBlocks: member position of the first entry labelled p
    std::vector<uint32_t> labelStripe;  // RAID 6: [p] -> index into stripes
    std::vector<StripeCells> stripes;   // RAID 6
    uint64_t first = 0;                 // first virtual-disk sector of this extent
    uint64_t sectors = kNoEnd;          // its length (kNoEnd: unbounded)

    bool Available(uint16_t pos) const { return pos != kNoMember && slots[pos].present; }
};

// Short: the member ends before the cell does; its bytes are as lost as
// those of a missing member.
enum class CellRead { Ok, Missing, Short, Failed };

bool GeometryFail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// The geometry of config read through layout; false, with the reason, when
// the set cannot be read as described.
bool BuildGeometry(const RaidConfig& config, const std::vector<ParityLayoutEntry>& layout, Geometry& g,
                   std::string* error) {
    const int64_t n = config.nMembers;
    switch (config.nLevel) {
    case RAID_LEVEL_0:
        if (n < 1) return GeometryFail(error, "RAID 0 needs at least one member");
        break;
    case RAID_LEVEL_5:
        if (n < 3) return GeometryFail(error, "RAID 5 needs at least three members");
        break;
    case RAID_LEVEL_6:
        if (n < 4 || n > kMaxRaid6Members) return GeometryFail(error, "RAID 6 needs 4 to 257 members");
        break;
    default: return GeometryFail(error, "the RAID level must be 0, 5 or 6");
    }
    if (n > kMaxRaidMembers) return GeometryFail(error, "a RAID set takes at most 260 members");
    if (config.members.size() < static_cast<size_t>(n)) return GeometryFail(error, "the member list is incomplete");
    if (config.nBlockSectors < 1 || config.nBlockSectors > kMaxRaidBlockSectors)
        return GeometryFail(error, "the block size must be 1 to 65536 sectors");
    if (config.llBlockBytes != static_cast<uint64_t>(config.nBlockSectors) * 512u)
        return GeometryFail(error, "the block size in bytes does not match its sector count");
    if (config.nCycleBlocks < 1 || static_cast<size_t>(config.nCycleBlocks) > layout.size())
        return GeometryFail(error, "the parity cycle does not hold every data block");

    g.level = config.nLevel;
    g.members = static_cast<uint32_t>(n);
    g.blockSectors = static_cast<uint32_t>(config.nBlockSectors);
    g.cycleBlocks = static_cast<uint64_t>(config.nCycleBlocks);
    g.dataPerStripe = static_cast<uint32_t>(DataBlocksPerStripe(config));
    g.slots.assign(static_cast<size_t>(n), MemberSlot{});
    for (size_t i = 0; i < g.slots.size(); ++i) {
        const RaidMember& m = config.members[i];
        g.slots[i].disk = m.nDisk;
        g.slots[i].present = m.nDisk >= 0;
        if (g.slots[i].present && m.llStart < 0) return GeometryFail(error, "a member starts before its disk");
        g.slots[i].start = g.slots[i].present ? static_cast<uint64_t>(m.llStart) : 0;
    }

    // Member position by disk number: the first member with that number.
    std::map<int32_t, uint16_t> posOfDisk;
    for (size_t i = 0; i < g.slots.size(); ++i) posOfDisk.emplace(g.slots[i].disk, static_cast<uint16_t>(i));
    auto positionOf = [&](int32_t disk) {
        auto it = posOfDisk.find(disk);
        return it == posOfDisk.end() ? kNoMember : it->second;
    };

    const bool raid6 = g.level == RAID_LEVEL_6;
    g.labelPos.assign(g.cycleBlocks + 1, kNoMember);
    std::vector<uint8_t> seen(g.cycleBlocks + 1, 0);
    std::map<int32_t, uint32_t> stripeIndex;
    if (raid6) g.labelStripe.assign(g.cycleBlocks + 1, 0);
    for (const ParityLayoutEntry& e : layout) {
        uint32_t s = 0;
        if (raid6) {
            auto [it, added] = stripeIndex.emplace(e.nStripe, static_cast<uint32_t>(g.stripes.size()));
            if (added) g.stripes.emplace_back();
            s = it->second;
        }
        if (e.kind == ParityCell::Data) {
            if (e.nBlock < 1 || static_cast<uint64_t>(e.nBlock) > g.cycleBlocks || seen[e.nBlock]) continue;
            seen[e.nBlock] = 1;
            g.labelPos[e.nBlock] = positionOf(e.nDisk);
            if (raid6) {
                g.labelStripe[e.nBlock] = s;
                g.stripes[s].data.emplace_back(e.nBlock, positionOf(e.nDisk));
            }
        } else if (raid6) {
            uint16_t& cell = e.kind == ParityCell::P ? g.stripes[s].p : g.stripes[s].q;
            if (cell != kNoMember) return GeometryFail(error, "a RAID 6 stripe holds two P or two Q blocks");
            cell = positionOf(e.nDisk);
            if (cell == kNoMember) return GeometryFail(error, "a parity block lies on a disk that is not a member");
        }
    }
    for (uint64_t p = 1; p <= g.cycleBlocks; ++p)
        if (!seen[p]) return GeometryFail(error, "the parity cycle does not hold every data block");
    if (raid6) {
        for (StripeCells& s : g.stripes) {
            if (s.data.empty()) continue;
            if (s.p == kNoMember || s.q == kNoMember)
                return GeometryFail(error, "a RAID 6 stripe lacks its P or Q block");
            if (s.data.size() > 255) return GeometryFail(error, "a RAID 6 stripe holds more than 255 data blocks");
            std::sort(s.data.begin(), s.data.end());
        }
    }
    return true;
}

}  // namespace raidread

struct VirtualRaidDisk::Impl {
    std::shared_ptr<const RaidMembers> source;
    raidread::Geometry plain;
    std::vector<raidread::Geometry> volumes;  // LDM volumes in disk order; empty when ordinary reads are plain

    // Bytes [offset, offset + len) of the block at memberSector of member pos.
    // Short leaves dst partly written.
    raidread::CellRead ReadCell(const raidread::Geometry& g, uint16_t pos, uint64_t memberSector, uint32_t offset,
                                size_t len, uint8_t* dst) const;
    // Bytes [offset, offset + len) of virtual block w of g, rebuilt when its member is missing.
    bool ProduceRange(const raidread::Geometry& g, uint64_t w, uint32_t offset, size_t len, uint8_t* dst,
                      std::vector<uint8_t>& scratch) const;
    // Whether member pos is there and holds those bytes of the block.
    bool Reaches(const raidread::Geometry& g, uint16_t pos, uint64_t memberSector, uint32_t offset,
                 size_t len) const;
    bool RebuildRaid5(const raidread::Geometry& g, uint16_t target, uint64_t memberSector, uint32_t offset, size_t len,
                      uint8_t* dst, uint8_t* tmp) const;
    bool RebuildRaid6(const raidread::Geometry& g, uint64_t label, uint64_t memberSector, uint32_t offset, size_t len,
                      uint8_t* dst, uint8_t* tmp, uint8_t* qacc) const;
    // The extent holding sector for this kind of read; null when none does.
    const raidread::Geometry* GeometryFor(uint64_t sector, RaidReadKind kind) const;

    // The sector size found from the disk's contents, once (SectorSize()).
    mutable std::once_flag foundOnce;
    mutable uint32_t found = 512;
};

raidread::CellRead VirtualRaidDisk::Impl::ReadCell(const raidread::Geometry& g, uint16_t pos, uint64_t memberSector,
                                                   uint32_t offset, size_t len, uint8_t* dst) const {
    if (pos == raidread::kNoMember) return raidread::CellRead::Failed;
    const raidread::MemberSlot& slot = g.slots[pos];
    if (!slot.present) return raidread::CellRead::Missing;
    if (slot.start > raidread::kNoEnd - memberSector) return raidread::CellRead::Failed;
    const uint64_t sector = slot.start + memberSector;
    if (sector > (raidread::kNoEnd - offset) / 512) return raidread::CellRead::Failed;
    const int64_t got = source->ReadMember(slot.disk, sector * 512 + offset, dst, len);
    if (got < 0) return raidread::CellRead::Failed;
    if (static_cast<uint64_t>(got) < len) return raidread::CellRead::Short;
    return raidread::CellRead::Ok;
}

bool VirtualRaidDisk::Impl::Reaches(const raidread::Geometry& g, uint16_t pos, uint64_t memberSector, uint32_t offset,
                                    size_t len) const {
    if (!g.Available(pos)) return false;
    const raidread::MemberSlot& slot = g.slots[pos];
    const uint64_t have = source->MemberSectors(slot.disk);
    if (slot.start > have || memberSector > have - slot.start) return false;
    const uint64_t leftSectors = have - slot.start - memberSector;
    if (leftSectors > raidread::kNoEnd / 512) return true;
    const uint64_t left = leftSectors * 512;
    return offset <= left && len <= left - offset;
}

bool VirtualRaidDisk::Impl::RebuildRaid5(const raidread::Geometry& g, uint16_t target, uint64_t memberSector,
                                         uint32_t offset, size_t len, uint8_t* dst, uint8_t* tmp) const {
    bool firstRead = true;
    for (uint32_t i = 0; i < g.members; ++i) {
        if (i == target) continue;
        uint8_t* into = firstRead ? dst : tmp;
        if (ReadCell(g, static_cast<uint16_t>(i), memberSector, offset, len, into) != raidread::CellRead::Ok)
            return false;
        if (!firstRead) gf::XorBlock(dst, tmp, len);
        firstRead = false;
    }
    return !firstRead;
}

bool VirtualRaidDisk::Impl::RebuildRaid6(const raidread::Geometry& g, uint64_t label, uint64_t memberSector,
                                         uint32_t offset, size_t len, uint8_t* dst, uint8_t* tmp, uint8_t* qacc) const {
    const raidread::StripeCells& s = g.stripes[g.labelStripe[label]];
    // A member that ends before these bytes counts as missing here.
    auto usable = [&](uint16_t pos) { return Reaches(g, pos, memberSector, offset, len); };
    size_t targetK = s.data.size();
    size_t otherK = s.data.size();
    for (size_t k = 0; k < s.data.size(); ++k) {
        if (static_cast<uint64_t>(s.data[k].first) == label) {
            targetK = k;
        } else if (!usable(s.data[k].second)) {
            if (otherK != s.data.size()) return false;  // three blocks of the stripe are gone
            otherK = k;
        }
    }
    if (targetK == s.data.size()) return false;
    const bool haveP = usable(s.p);
    const bool haveQ = usable(s.q);
    auto readInto = [&](uint16_t pos, uint8_t* into) {
        return ReadCell(g, pos, memberSector, offset, len, into) == raidread::CellRead::Ok;
    };

    if (otherK == s.data.size() && haveP) {
        // Only the target is gone among P and the data: P xor the other data blocks.
        if (!readInto(s.p, dst)) return false;
        for (size_t k = 0; k < s.data.size(); ++k) {
            if (k == targetK) continue;
            if (!readInto(s.data[k].second, tmp)) return false;
            gf::XorBlock(dst, tmp, len);
        }
        return true;
    }
    if (otherK == s.data.size() && haveQ) {
        // P gone too: D_t = (Q xor sum g_i D_i) / g_t.
        if (!readInto(s.q, dst)) return false;
        for (size_t k = 0; k < s.data.size(); ++k) {
            if (k == targetK) continue;
            if (!readInto(s.data[k].second, tmp)) return false;
            gf::MulXorBlock(dst, tmp, gf::Pow2(static_cast<unsigned>(k)), len);
        }
        gf::DivBlock(dst, dst, gf::Pow2(static_cast<unsigned>(targetK)), len);
        return true;
    }
    if (otherK == s.data.size() || !haveP || !haveQ) return false;
    // Two data blocks gone, t and o: Pxor = D_t ^ D_o, Qxor = g_t D_t ^ g_o D_o,
    // so D_t = (Qxor ^ g_o Pxor) / (g_t ^ g_o).
    if (!readInto(s.p, dst) || !readInto(s.q, qacc)) return false;
    for (size_t k = 0; k < s.data.size(); ++k) {
        if (k == targetK || k == otherK) continue;
        if (!readInto(s.data[k].second, tmp)) return false;
        gf::XorBlock(dst, tmp, len);
        gf::MulXorBlock(qacc, tmp, gf::Pow2(static_cast<unsigned>(k)), len);
    }
    const uint8_t gt = gf::Pow2(static_cast<unsigned>(targetK));
    const uint8_t go = gf::Pow2(static_cast<unsigned>(otherK));
    gf::MulXorBlock(qacc, dst, go, len);
    gf::DivBlock(dst, qacc, static_cast<uint8_t>(gt ^ go), len);
    return true;
}

bool VirtualRaidDisk::Impl::ProduceRange(const raidread::Geometry& g, uint64_t w, uint32_t offset, size_t len,
                                         uint8_t* dst, std::vector<uint8_t>& scratch) const {
    const uint64_t label = w % g.cycleBlocks + 1;
    const uint64_t memberSector = (w / g.dataPerStripe) * g.blockSectors;
    const uint16_t pos = g.labelPos[label];
    const raidread::CellRead direct = ReadCell(g, pos, memberSector, offset, len, dst);
    if (direct == raidread::CellRead::Ok) return true;
    // A block on a missing member, or on one that ends before it, is rebuilt
    // where the level can; otherwise the read fails rather than pass zeros on.
    if (direct == raidread::CellRead::Failed || g.level == RAID_LEVEL_0) return false;
    if (scratch.size() < 2 * len) scratch.resize(2 * len);
    if (g.level == RAID_LEVEL_5) return RebuildRaid5(g, pos, memberSector, offset, len, dst, scratch.data());
    return RebuildRaid6(g, label, memberSector, offset, len, dst, scratch.data(), scratch.data() + len);
}

const raidread::Geometry* VirtualRaidDisk::Impl::GeometryFor(uint64_t sector, RaidReadKind kind) const {
    if (kind == RaidReadKind::Plain || volumes.empty()) return &plain;
    for (const raidread::Geometry& g : volumes)
        if (sector >= g.first && sector - g.first < g.sectors) return &g;
    return nullptr;
}

VirtualRaidDisk::VirtualRaidDisk() : m_impl(std::make_unique<Impl>()) {}
VirtualRaidDisk::~VirtualRaidDisk() = default;

std::shared_ptr<const VirtualRaidDisk> VirtualRaidDisk::Create(const RaidSetState& set,
                                                               std::shared_ptr<const RaidMembers> members,
                                                               std::string* error) {
    if (!members) {
        if (error) *error = "no member source";
        return nullptr;
    }
    std::shared_ptr<VirtualRaidDisk> disk(new VirtualRaidDisk());
    Impl& impl = *disk->m_impl;
    impl.source = std::move(members);
    disk->m_config = set.m_raidConfig;
    if (!raidread::BuildGeometry(set.m_raidConfig, set.m_parityLayout, impl.plain, error)) return nullptr;

    const RaidConfig& config = set.m_raidConfig;
    const bool ldm = set.m_bRaidLdmLayout != 0 && !set.ldm.m_ldmLayouts.empty() &&
                     (config.nLevel == RAID_LEVEL_0 || config.nLevel == RAID_LEVEL_5);
    if (ldm) {
        uint64_t start = 0;
        for (size_t j = 0; j < set.ldm.m_ldmLayouts.size(); ++j) {
            const LdmRaidLayout& layout = set.ldm.m_ldmLayouts[j];
            const std::string where = "LDM volume " + std::to_string(j + 1) + ": ";
            RaidConfig c = config;
            c.nBlockSectors = layout.nBlockSectors;
            c.llBlockBytes = static_cast<uint64_t>(std::max(layout.nBlockSectors, 0)) * 512u;
            const size_t columns = std::min(layout.extents.size(), c.members.size());
            for (size_t k = 0; k < columns && k < static_cast<size_t>(std::max(c.nMembers, 0)); ++k) {
                c.members[k].nDisk = layout.extents[k].nDisk;
                c.members[k].llStart = layout.extents[k].llDataStart;
            }
            std::vector<ParityLayoutEntry> cycle;
            if (c.nLevel == RAID_LEVEL_5) c.nCycleBlocks = c.nParityRepeat * (c.nMembers - 1) * c.nMembers;
            BuildParityLayout(c, cycle, set.m_nRaidParityOrder);
            raidread::Geometry g;
            std::string reason;
            if (!raidread::BuildGeometry(c, cycle, g, &reason)) {
                if (error) *error = where + reason;
                return nullptr;
            }
            for (raidread::MemberSlot& slot : g.slots) {
                if (!slot.present) continue;
                for (const LdmPartitionExtent& part : layout.partitions) {
                    if (part.nDisk != slot.disk) continue;
                    if (part.llOffset < 0 || slot.start > raidread::kNoEnd - static_cast<uint64_t>(part.llOffset)) {
                        if (error) *error = where + "a partition offset is out of range";
                        return nullptr;
                    }
                    slot.start += static_cast<uint64_t>(part.llOffset);
                    break;
                }
            }
            if (layout.llVolumeBytes < 0) {
                if (error) *error = where + "negative volume size";
                return nullptr;
            }
            g.first = start;
            g.sectors = static_cast<uint64_t>(layout.llVolumeBytes) / 512;
            if (g.sectors > raidread::kNoEnd - start) {
                if (error) *error = where + "the volumes overrun the disk";
                return nullptr;
            }
            start += g.sectors;
            impl.volumes.push_back(std::move(g));
        }
    }

    // The members' logical sector sizes, where they state one, must agree:
    // the disk's partition table counts in that size.
    std::map<uint32_t, int32_t> stated;  // size -> a disk stating it
    auto note = [&](const raidread::Geometry& g) {
        for (const raidread::MemberSlot& slot : g.slots)
            if (slot.present)
                if (const uint32_t size = impl.source->MemberStatedSectorSize(slot.disk); size != 0)
                    stated.emplace(size, slot.disk);
    };
    note(impl.plain);
    for (const raidread::Geometry& g : impl.volumes) note(g);
    if (stated.size() > 1) {
        if (error) {
            *error = "the member disks have different sector sizes:";
            for (const auto& [size, member] : stated)
                *error += " disk " + std::to_string(member) + " of " + std::to_string(size) + " bytes,";
            error->back() = '.';
        }
        return nullptr;
    }
    if (!stated.empty()) disk->m_statedSectorSize = stated.begin()->first;

    if (set.m_nRaidDiskSectors != 0) {
        disk->m_sectorCount = set.m_nRaidDiskSectors;
    } else {
        std::optional<uint64_t> smallest;
        for (int32_t i = 0; i < config.nMembers; ++i) {
            const RaidMember& m = config.members[static_cast<size_t>(i)];
            if (m.nDisk < 0) continue;
            const uint64_t listed = m.llSectors > 0 ? static_cast<uint64_t>(m.llSectors)
                                                    : impl.source->MemberSectors(m.nDisk);
            const uint64_t start = static_cast<uint64_t>(m.llStart);
            const uint64_t usable = listed > start ? listed - start : 0;
            if (!smallest || usable < *smallest) smallest = usable;
        }
        const uint64_t perStripe = impl.plain.dataPerStripe;
        const uint64_t total = smallest.value_or(0);
        disk->m_sectorCount = total > raidread::kNoEnd / perStripe ? raidread::kNoEnd : total * perStripe;
    }
    return disk;
}

bool VirtualRaidDisk::ReadSectors(uint64_t sector, void* buffer, uint64_t byteCount, RaidReadKind kind) const {
    if (byteCount == 0) return true;
    if (buffer == nullptr) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t remaining = byteCount;
    uint64_t v = sector;
    bool ok = true;
    std::vector<uint8_t> scratch;
    while (remaining > 0) {
        const raidread::Geometry* g = m_impl->GeometryFor(v, kind);
        uint64_t stepSectors = 0;
        bool produced = false;
        if (g != nullptr) {
            const uint64_t local = v - g->first;
            const uint64_t k = local % g->blockSectors;
            stepSectors = g->blockSectors - k;
            if (g->sectors != raidread::kNoEnd) stepSectors = std::min(stepSectors, g->sectors - local);
        } else {
            // Between or after the LDM volumes: up to the next volume.
            stepSectors = raidread::kNoEnd;
            for (const raidread::Geometry& vol : m_impl->volumes)
                if (vol.first > v) stepSectors = std::min(stepSectors, vol.first - v);
        }
        const uint64_t bytes = stepSectors > remaining / 512 ? remaining : stepSectors * 512;
        if (g != nullptr) {
            const uint64_t local = v - g->first;
            const uint32_t offset = static_cast<uint32_t>(local % g->blockSectors) * 512u;
            produced = m_impl->ProduceRange(*g, local / g->blockSectors, offset, static_cast<size_t>(bytes), out,
                                            scratch);
        }
        if (!produced) {
            std::memset(out, 0, static_cast<size_t>(bytes));
            ok = false;
        }
        out += bytes;
        remaining -= bytes;
        if (remaining > 0 && stepSectors > raidread::kNoEnd - v) {
            std::memset(out, 0, static_cast<size_t>(remaining));
            return false;
        }
        v += stepSectors;
    }
    return ok;
}

uint32_t VirtualRaidDisk::SectorSize() const {
    if (m_statedSectorSize != 0) return m_statedSectorSize;
    std::call_once(m_impl->foundOnce, [this] {
        const PartitionReadFn read = [this](uint64_t offset, void* buffer, size_t len) {
            return offset % 512 == 0 && ReadSectors(offset / 512, buffer, len);
        };
        const uint64_t bytes = m_sectorCount > raidread::kNoEnd / 512 ? raidread::kNoEnd / 512 * 512
                                                                      : m_sectorCount * 512;
        m_impl->found = FindSectorSize(read, bytes);
    });
    return m_impl->found;
}

bool VirtualRaidDisk::ReadStripe(uint8_t* block, uint64_t sector, RaidReadKind kind) const {
    if (block == nullptr) return false;
    const uint64_t blockSectors = static_cast<uint64_t>(m_config.nBlockSectors);
    const raidread::Geometry* g = m_impl->GeometryFor(sector, kind);
    if (g == nullptr) {
        std::memset(block, 0, BlockBytes());
        return false;
    }
    const uint64_t aligned = g->first + ((sector - g->first) / blockSectors) * blockSectors;
    return ReadSectors(aligned, block, BlockBytes(), kind);
}

// ---- member disks ----------------------------------------------------------------------

RaidMembers::RaidMembers(std::vector<std::shared_ptr<BlockSource>> disks) : m_disks(std::move(disks)) {}

RaidMembers::RaidMembers(Opener opener) : m_opener(std::move(opener)) {}

BlockSource* RaidMembers::Disk(int32_t disk) const {
    if (disk < 0) return nullptr;
    if (!m_opener) return static_cast<size_t>(disk) < m_disks.size() ? m_disks[static_cast<size_t>(disk)].get() : nullptr;
    std::lock_guard lock(m_mutex);
    auto it = m_opened.find(disk);
    if (it != m_opened.end()) return it->second.get();
    std::shared_ptr<BlockSource> source = m_opener(disk);
    if (!source) return nullptr;
    return m_opened.emplace(disk, std::move(source)).first->second.get();
}

int64_t RaidMembers::ReadMember(int32_t disk, uint64_t byteOffset, void* buffer, size_t bytes) const {
    BlockSource* source = Disk(disk);
    return source != nullptr ? source->ReadPartial(byteOffset, buffer, bytes) : -1;
}

uint64_t RaidMembers::MemberSectors(int32_t disk) const {
    const BlockSource* source = Disk(disk);
    return source != nullptr ? source->SectorCount() : 0;
}

uint32_t RaidMembers::MemberStatedSectorSize(int32_t disk) const {
    const BlockSource* source = Disk(disk);
    return source != nullptr ? source->StatedSectorSize() : 0;
}

}  // namespace morvane
