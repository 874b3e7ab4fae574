#include "optical/MmcCommands.h"

#include <algorithm>

namespace morvane {

namespace {

void PutCdbBe16(Cdb& cdb, size_t pos, uint16_t v) {
    cdb[pos] = static_cast<uint8_t>(v >> 8);
    cdb[pos + 1] = static_cast<uint8_t>(v);
}

void PutCdbBe32(Cdb& cdb, size_t pos, uint32_t v) {
    cdb[pos] = static_cast<uint8_t>(v >> 24);
    cdb[pos + 1] = static_cast<uint8_t>(v >> 16);
    cdb[pos + 2] = static_cast<uint8_t>(v >> 8);
    cdb[pos + 3] = static_cast<uint8_t>(v);
}

}  // namespace

Cdb ReadCdCdb(uint32_t lba, uint32_t count, uint8_t sectorType, uint8_t selection) {
    Cdb cdb{};
    cdb[0] = MMC_READ_CD;
    cdb[1] = static_cast<uint8_t>((sectorType & 0x07) << 2);
    PutCdbBe32(cdb, 2, lba);
    // The transfer length is a 24-bit field; larger counts are cut to it.
    const uint32_t n = std::min<uint32_t>(count, 0xFFFFFF);
    cdb[6] = static_cast<uint8_t>(n >> 16);
    cdb[7] = static_cast<uint8_t>(n >> 8);
    cdb[8] = static_cast<uint8_t>(n);
    cdb[9] = selection;
    return cdb;
}

Cdb Read10Cdb(uint32_t lba, uint16_t count) {
    // Byte 9 is the control byte; it stays 0 (its bit 4 is reserved and a
    // strict drive refuses a command with a reserved bit set).
    Cdb cdb{};
    cdb[0] = MMC_READ_10;
    PutCdbBe32(cdb, 2, lba);
    PutCdbBe16(cdb, 7, count);
    return cdb;
}

Cdb ReadTocCdb(uint8_t format, bool msf, uint8_t trackOrSession, uint16_t allocation) {
    Cdb cdb{};
    cdb[0] = MMC_READ_TOC;
    cdb[1] = msf ? 0x02 : 0x00;
    cdb[2] = static_cast<uint8_t>(format & 0x0F);
    cdb[6] = trackOrSession;
    PutCdbBe16(cdb, 7, allocation);
    return cdb;
}

Cdb ReadDiscInformationCdb(uint16_t allocation) {
    Cdb cdb{};
    cdb[0] = MMC_READ_DISC_INFORMATION;
    PutCdbBe16(cdb, 7, allocation);
    return cdb;
}

Cdb ReadTrackInformationCdb(uint8_t addressType, uint32_t number, uint16_t allocation) {
    Cdb cdb{};
    cdb[0] = MMC_READ_TRACK_INFORMATION;
    cdb[1] = static_cast<uint8_t>(addressType & 0x03);
    PutCdbBe32(cdb, 2, number);
    PutCdbBe16(cdb, 7, allocation);
    return cdb;
}

Cdb GetConfigurationCdb(uint16_t allocation) {
    // RT 0: every feature, starting with feature 0 (the profile list).
    Cdb cdb{};
    cdb[0] = MMC_GET_CONFIGURATION;
    PutCdbBe16(cdb, 7, allocation);
    return cdb;
}

Cdb ReadCapacityCdb() {
    Cdb cdb{};
    cdb[0] = MMC_READ_CAPACITY;
    return cdb;
}

Msf LbaToMsf(uint32_t lba) {
    // Addresses beyond 255 minutes do not exist on a CD; the minute saturates
    // instead of wrapping to a small, wrong address.
    const uint64_t total = uint64_t{lba} + kMsfLeadIn;
    Msf msf;
    msf.minute = static_cast<uint8_t>(std::min<uint64_t>(total / 4500, 255));
    msf.second = static_cast<uint8_t>((total / 75) % 60);
    msf.frame = static_cast<uint8_t>(total % 75);
    return msf;
}

int64_t MsfToLba(uint8_t minute, uint8_t second, uint8_t frame) {
    return (int64_t{minute} * 60 + second) * 75 + frame - int64_t{kMsfLeadIn};
}

}  // namespace morvane
