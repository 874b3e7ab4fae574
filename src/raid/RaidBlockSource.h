#pragma once
// The virtual RAID disk as a block source: every drive byte of the RAID
// source kind names the one virtual disk, read with the kind chosen when the
// source is made (plain for raw recovery and the lost-volume search).
#include <cstdint>
#include <memory>

#include "device/BlockSource.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

class RaidBlockSource final : public BlockSource {
public:
    RaidBlockSource(std::shared_ptr<const VirtualRaidDisk> disk, RaidReadKind kind)
        : m_disk(std::move(disk)), m_kind(kind) {}
    // False without a disk (no set built), for an empty request and for a
    // sector beyond the signed 64-bit range; true when every block was read.
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    RaidReadKind Kind() const { return m_kind; }

private:
    std::shared_ptr<const VirtualRaidDisk> m_disk;
    RaidReadKind m_kind;
};

// Opens the source of disk (null: reads fail) for any drive byte.
SourceOpener RaidSourceOpener(std::shared_ptr<const VirtualRaidDisk> disk, RaidReadKind kind);

}  // namespace morvane
