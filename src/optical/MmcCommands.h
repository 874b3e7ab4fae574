#pragma once
// Command blocks of the MMC commands the optical code sends, the layout of
// the answers it reads, and the CD address arithmetic (MSF, BCD). The
// answers are big-endian; read them with bytes::Be16/Be32.
//
// READ TOC/PMA/ATIP (0x43), format 0 with MSF addresses: a 16-bit length,
// first and last track, then 8-byte entries (reserved, ADR<<4 | control,
// track number, reserved, 0, minute, second, frame); the entry after the
// last track is the lead-out (track 0xAA). Control bit 2 (0x04) marks a
// data track. Format 1 (sessions): byte 3 last complete session, byte 6 the
// first track of the last session. Format 5 (CD-Text): a 4-byte header whose
// first two bytes are the length that follows them, then 18-byte packs.
//
// READ DISC INFORMATION (0x51): byte 2 = erasable (bit 4), state of the last
// session (bits 2-3), disc status (bits 0-1); byte 4 number of sessions; byte
// 6 last track in the last session (low bytes).
// READ TRACK INFORMATION (0x52): byte 2 track, byte 3 session, byte 5 track
// mode (control nibble), byte 6 bits 0-3 data mode (1 Mode 1, 2 Mode 2, 15
// unknown/audio), byte 7 bit 0 NWA_V and bit 1 LRA_V, start at 8, next
// writable address at 12, track size at 24, last recorded address at 28.
// GET CONFIGURATION (0x46): current profile at bytes 6-7; byte 11 the first
// feature descriptor's additional length.
// READ CAPACITY (0x25): last LBA at 0-3, block length at 4-7.
#include <array>
#include <cstddef>
#include <cstdint>

namespace morvane {

inline constexpr uint8_t MMC_TEST_UNIT_READY = 0x00;
inline constexpr uint8_t MMC_READ_CAPACITY = 0x25;
inline constexpr uint8_t MMC_READ_10 = 0x28;
inline constexpr uint8_t MMC_READ_TOC = 0x43;
inline constexpr uint8_t MMC_GET_CONFIGURATION = 0x46;
inline constexpr uint8_t MMC_READ_DISC_INFORMATION = 0x51;
inline constexpr uint8_t MMC_READ_TRACK_INFORMATION = 0x52;
inline constexpr uint8_t MMC_READ_CD = 0xBE;

// READ TOC formats.
inline constexpr uint8_t TOC_FORMAT_TOC = 0;
inline constexpr uint8_t TOC_FORMAT_SESSIONS = 1;
inline constexpr uint8_t TOC_FORMAT_CD_TEXT = 5;
inline constexpr uint8_t TOC_LEAD_OUT_TRACK = 0xAA;
inline constexpr uint8_t TOC_CONTROL_DATA = 0x04;
// The table of contents as the readers take it: 4 + 100 entries of 8 bytes.
inline constexpr size_t kTocBytes = 804;

// READ CD expected sector types (byte 1 bits 2-4) and byte 9 selections.
inline constexpr uint8_t READ_CD_ANY_TYPE = 0;
inline constexpr uint8_t READ_CD_CDDA = 1;
inline constexpr uint8_t READ_CD_WHOLE_SECTOR = 0xF8;  // sync, headers, user data, EDC/ECC
inline constexpr uint8_t READ_CD_USER_DATA = 0x10;

// READ TRACK INFORMATION address types.
inline constexpr uint8_t TRACK_INFO_BY_TRACK = 1;
inline constexpr uint8_t TRACK_INFO_BY_SESSION = 2;

// Answer sizes the detection asks for.
inline constexpr size_t kDiscInfoBytes = 35;
inline constexpr size_t kTrackInfoBytes = 68;
inline constexpr size_t kConfigurationBytes = 2048;

// Sector sizes.
inline constexpr size_t kCookedSector = 2048;
inline constexpr size_t kRawSector = 2352;
inline constexpr size_t kForm2Payload = 2324;
// The 150 sectors (two seconds) before LBA 0 that MSF addresses count.
inline constexpr uint32_t kMsfLeadIn = 150;

using Cdb = std::array<uint8_t, 12>;

Cdb ReadCdCdb(uint32_t lba, uint32_t count, uint8_t sectorType, uint8_t selection);
// READ(10): a 10-byte block (bytes 10-11 zero); its control byte 9 is 0.
Cdb Read10Cdb(uint32_t lba, uint16_t count);
Cdb ReadTocCdb(uint8_t format, bool msf, uint8_t trackOrSession, uint16_t allocation);
Cdb ReadDiscInformationCdb(uint16_t allocation);
Cdb ReadTrackInformationCdb(uint8_t addressType, uint32_t number, uint16_t allocation);
Cdb GetConfigurationCdb(uint16_t allocation);
Cdb ReadCapacityCdb();

// MSF <-> LBA: LBA = (minute * 60 + second) * 75 + frame - 150.
struct Msf {
    uint8_t minute = 0, second = 0, frame = 0;
};
Msf LbaToMsf(uint32_t lba);
int64_t MsfToLba(uint8_t minute, uint8_t second, uint8_t frame);
inline uint8_t ToBcd(uint8_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }
inline uint8_t FromBcd(uint8_t v) { return static_cast<uint8_t>((v >> 4) * 10 + (v & 0x0F)); }

}  // namespace morvane
