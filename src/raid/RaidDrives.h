#pragma once
// The virtual RAID disk as a source of the program: the disk the device
// layer's RAID reads go to, the RAID entries of the drive list, and the size
// of the virtual disk.
#include <memory>
#include <string>

#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"

namespace morvane {

struct AppState;

// The disk RAID reads of app go to (null when no set is built), and its
// replacement. Safe from any thread.
std::shared_ptr<const VirtualRaidDisk> CurrentRaidDisk(const AppState& app);
void SetCurrentRaidDisk(AppState& app, std::shared_ptr<const VirtualRaidDisk> disk);
// Builds the current disk from RaidSetOf(app) over the device layer's disks;
// false, with the reason in error, when the set cannot be read (the current
// disk is then cleared).
bool RebuildRaidDisk(AppState& app, std::string* error = nullptr);

// Plain for raw recovery (SCAN_RAW), the lost-volume search (SCAN_LOST_VOLUME)
// and lost volumes found on the virtual disk (nodes of kinds 18, 19); else ordinary.
RaidReadKind RaidReadKindFor(const AppState& app);
// Routes the device layer's SOURCE_RAID reads to CurrentRaidDisk(app)
// (idempotent; the hook refers to app, which must outlive the reads).
void InstallRaidReadHook(AppState& app);

// m_nRaidDiskSectors: the smallest listed size of the present members (of the
// entered members when that is 0) x data blocks per stripe.
void ComputeRaidDiskSectors(RaidSetState& set);

// Replaces the RAID nodes of the drive list (kinds 16..19) by one virtual
// RAID disk and, unless diskOnly, one volume node per m_raidVolumes entry
// ("Raid-Vol j"); sets m_bRaidDrivesPresent and m_bRaidListsStale.
void AddRaidVolumeNodes(AppState& app, bool diskOnly);

}  // namespace morvane
