#pragma once
// The application's side of the RAID set: the set and the virtual disk the
// state holds, the read kind the chosen work reads it with, and the RAID
// entries of the drive list.
#include <memory>
#include <string>

#include "raid/RaidDrives.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"
#include "scaninfo/VolumeStamp.h"

namespace morvane {

struct AppState;

// The application's RAID set (created empty on first use).
RaidSetState& RaidSetOf(AppState& app);

// The disk RAID sources of app read (null when no set is built), and its
// replacement. Safe from any thread.
std::shared_ptr<const VirtualRaidDisk> CurrentRaidDisk(const AppState& app);
void SetCurrentRaidDisk(AppState& app, std::shared_ptr<const VirtualRaidDisk> disk);
// The member disks of a set on the device layer: disk d is the disk the
// device map numbers d (drive byte 0x80 + d: a disk or an attached image) when
// first read, and stays that disk: read through the layer's shared
// descriptors (let go when idle), and no longer read once it is gone.
std::shared_ptr<const RaidMembers> DeviceRaidMembers();
// Builds the current disk from RaidSetOf(app) over the device layer's disks
// (their numbers now are the set's: m_pRaidNumberMap becomes the map of now);
// false, with the reason in error, when the set cannot be read (the current
// disk is then cleared).
bool RebuildRaidDisk(AppState& app, std::string* error = nullptr);

// Plain for raw recovery (SCAN_RAW), the lost-volume search (SCAN_LOST_VOLUME)
// and lost volumes found on the virtual disk (nodes of kinds 18, 19); else ordinary.
RaidReadKind RaidReadKindFor(const AppState& app);

// The stamp a saved scan of the virtual RAID disk records of RaidSetOf(app):
// level, parity order and repetition, block size, and the members in RAID
// order by the identity of their disks (read from the disks themselves, not
// from the drive list, which a loaded scan replaces) and the start of their
// RAID data, and the members' content (each one's size and sampled
// sectors, read from the disk). No members: a stamp of no set.
RaidSetStamp CurrentRaidSetStamp(AppState& app);

// Replaces the RAID nodes of the drive list (kinds 16..19) by one virtual
// RAID disk and, unless diskOnly, one volume node per m_raidVolumes entry
// ("Raid-Vol j"); sets m_bRaidDrivesPresent and m_bRaidListsStale.
void AddRaidVolumeNodes(AppState& app, bool diskOnly);

}  // namespace morvane
