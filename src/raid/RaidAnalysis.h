#pragma once
// The analysis of a RAID set described completely (what its virtual disk
// holds: LDM volumes, or the volumes of its GPT or MBR) and the applying of a
// chosen layout to the application's set.
#include <memory>
#include <string>

#include "raid/RaidSearch.h"
#include "raid/RaidSet.h"

namespace morvane {

class RaidMembers;

enum class RaidAnalysisResult {
    NoResult,  // incomplete LDM data, or stopped: "No correct RAID parameters found ..." (message 445)
    Volumes,   // set.m_raidVolumes lists the volumes (string 441)
    NoVolume,  // nothing listed: offer "Create Virtual RAID Drive" (string 444)
};

// The order of LDM disk records: ascending LDM disk number ("Disk2" -> 2).
bool CompareDiskRecords(const LdmDiskRecord& a, const LdmDiskRecord& b);

// Analyses set as described (LDM databases of the members first, else the
// lenient GPT / MBR listing) and fills set.m_raidVolumes, m_bRaidLdmLayout,
// the sorted and completed LDM disk records and, for LDM volumes, the layouts
// read with the parity order set.m_nRaidParityOrder (0..3). A set whose
// virtual disk cannot be made lists nothing (NoVolume) unless its members
// carry LDM data. progress->stop is looked at between the steps of the run
// (first sector, LDM probe, database, volumes); once set the result is
// NoResult with nothing listed. progress->Step(1, 1) follows a good read of
// the first sector.
RaidAnalysisResult RunRaidAnalysis(RaidSetState& set, std::shared_ptr<const RaidMembers> members,
                                   RaidWorkProgress* progress = nullptr);

// Writes candidate into set (members, block size, cycle, parity map, through
// SetForTrial), lists the volumes of its virtual disk once more (LDM volumes,
// or the lenient GPT / MBR listing) and returns false when an LDM set's
// database is incomplete (nothing listed). Sets m_nRaidParityOrder (the
// candidate's order 1..4 less one; 0 for an order outside 1..4, as RAID 0
// candidates carry) and m_bRaidLdmLayout. Does not touch the drive list
// (AddRaidVolumeNodes does).
bool ApplyRaidCandidate(RaidSetState& set, const RaidCandidate& candidate, bool startForAll,
                        std::shared_ptr<const RaidMembers> members);

// The LDM probe before a search of a RAID 0 or 5 set (other levels: nothing
// happens): reads the members' LDM databases and, when all four record kinds
// are there, takes the records, sets m_bRaidLdmLayout and sorts the disk
// records. A probe that finds nothing leaves the flag and the records as they
// were (FindLdmDatabases still refreshes the headers and the members' starts).
void ProbeLdmForSearch(RaidSetState& set, const RaidMembers& members);

}  // namespace morvane
