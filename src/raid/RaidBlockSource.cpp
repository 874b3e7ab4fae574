/*
 * Screens read requests and passes them to the virtual RAID disk with a fixed read kind.
 */
#include "raid/RaidBlockSource.h"

namespace morvane {

bool RaidBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (!m_disk || buffer == nullptr || byteCount == 0) return false;
    if (static_cast<int64_t>(sector) < 0) return false;
    return m_disk->ReadSectors(sector, buffer, byteCount, m_kind);
}

SourceOpener RaidSourceOpener(std::shared_ptr<const VirtualRaidDisk> disk, RaidReadKind kind) {
    // The drive byte is ignored; each call makes a new source sharing one disk.
    return [disk = std::move(disk), kind](uint8_t) { return std::make_shared<RaidBlockSource>(disk, kind); };
}

}  // namespace morvane
