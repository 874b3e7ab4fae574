#pragma once
// Examining the medium in one drive: its profile name, capacity, disc and
// track information, sessions and tracks with their data modes, and which
// file systems (ISO 9660, Joliet, UDF, HFS) each session carries, with the
// label the optical page shows. Every request goes through the medium's
// MmcTransport; a request that fails leaves its fields as they were.
//
// Each Windows storage request of the design maps to one MMC command:
// drive geometry -> READ CAPACITY (capacity = (last LBA + 1) x 2048, so a
// blank disc shows 2048 bytes); table of contents -> READ TOC format 0 (MSF);
// session table of contents -> format 1; disk type -> the data bits of the
// table of contents' tracks; volume information -> the ISO 9660 primary
// volume descriptor at sector 16.
#include <cstdint>
#include <span>
#include <string>

#include "optical/OpticalRecords.h"

namespace morvane {

class MmcTransport;

// Fills `media` (already appended to `list`, with its index and names) from
// the drive.
void DetectMedia(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive);

// Reads one sector (READ CD raw on CD and unknown families, READ(10) on DVD
// and BD). With modeOut: stores the sector's data mode there. Without: the
// content inspection of the sector, recorded in the list's current session
// of `media`. Non-zero when the sector could be read.
int DetectReadMode(OpticalDriveList& list, OpticalMedia& media, MmcTransport& drive, uint32_t lba, uint8_t* modeOut);

// 1 for a CD (the first readable raw sector of LBA 0..49 has a sync header),
// 2 otherwise.
int ProbeCdOrDvd(MmcTransport& drive);

// 1 when the session's first 2048 bytes of user data show an HFS volume
// (Apple partition map with "Apple_HFS" in its second entry, or an HFS,
// HFS+ or HFSX header behind a 55 AA mark); writes the session's label and
// HFS partition start and length.
int DetectAppleHfsPartition(OpticalSession& session, std::span<const uint8_t> userData);

// The profile name of a GET CONFIGURATION profile's low byte; empty when the
// table does not name it.
std::string ProfileName(uint8_t profile);
// The family of a profile name (first letter B, C or D; else MEDIA_HD_DVD).
uint8_t MediaFamilyOf(const std::string& profileName);
// The session's file-system text from its ISO, UDF and HFS flags.
std::string FileSystemTextOf(const OpticalSession& session);

}  // namespace morvane
