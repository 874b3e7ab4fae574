#pragma once
// Disk identity (model, serial, firmware, geometry) and SMART attributes,
// read with ATA commands (IDENTIFY DEVICE, SMART READ DATA, SMART READ
// THRESHOLDS) passed through SG_IO, or taken from the device map where the
// disk has no ATA pass-through (images, virtio, NVMe, USB bridges that
// refuse it).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/DriveRecords.h"

namespace morvane {

// ---- Decoders over 512-byte ATA pages (no I/O) ------------------------------

// Swaps the two bytes of each 16-bit word of an IDENTIFY text field.
void SwapIdentifyString(size_t length, char* text);
// The identity text rule: swap bytes; right-aligned text (second character a
// space) gives its last word, otherwise the first word; cut to length.
std::string IdentifyText(const uint8_t* field, size_t length);
// Fills model, serial, firmware, totalSectors and (unless packetDevice) the
// geometry from an IDENTIFY (PACKET) DEVICE page.
void DecodeIdentifyPage(const uint8_t* page512, bool packetDevice, DiskIdentity& identity);
// Word 82 bit 0 (SMART supported) and word 85 bit 0 (SMART enabled).
bool IdentifySmartSupported(const uint8_t* page512);
bool IdentifySmartEnabled(const uint8_t* page512);

// First raw byte of the first entry with id 194 among the 30 entries; 0 when
// there is none.
uint32_t SmartTemperature(const uint8_t* smartData512);

struct SmartListSummary {
    uint8_t count = 0;
    uint8_t status = 0;  // worst node status, 0 without nodes
    uint16_t temperature = 0;
};
// The attribute list of a SMART READ DATA page, with each threshold taken
// from the same entry of the threshold page (null: thresholds read as 0).
std::vector<SmartAttribute> BuildSmartAttributeList(const uint8_t* smartData512, const uint8_t* thresholds512,
                                                    SmartListSummary& summary);
// String-table id of an attribute's name (156..187) and its text.
int SmartAttributeStringId(uint8_t id);
std::string SmartAttributeName(uint8_t id);

// ---- Transport ---------------------------------------------------------------
// One ATA device. Each call returns false when the device refuses or the
// transport fails.
class AtaTransport {
public:
    virtual ~AtaTransport() = default;
    virtual bool IsPacketDevice() const { return false; }
    virtual bool Identify(uint8_t page512[512]) = 0;             // 0xEC, or 0xA1 for a packet device
    virtual bool SmartReadData(uint8_t page512[512]) = 0;        // 0xB0 / 0xD0
    virtual bool SmartReadThresholds(uint8_t page512[512]) = 0;  // 0xB0 / 0xD1
};

// ATA PASS-THROUGH (16) over SG_IO on a block or sg device, opened read-only.
// Null when the device cannot be opened.
std::unique_ptr<AtaTransport> OpenSgIoAtaTransport(const std::string& devicePath);

// IDENTIFY, then (for a non-packet device whose IDENTIFY says SMART is
// enabled) SMART READ DATA and THRESHOLDS. 1 when IDENTIFY succeeded.
int QueryIdentifyAndSmart(AtaTransport& transport, DiskIdentity& identity);

// The identity of disk driveByte (0x80 + n): through ATA pass-through when
// the disk answers it, else model/serial/firmware from the device map run
// through the same text limits; an attached image or a loop device without
// either takes its file's name as its model. 1 when an identity was found
// (IDENTIFY succeeded, or a model or serial number is known); the record is
// reset first.
int ReadDiskIdentity(uint8_t driveByte, DiskIdentity& identity);

// The source disk of a saved scan as its file records it (header bytes 878
// model, 919 serial, 940 firmware, 949 sector count).
struct SavedDiskIdentity {
    std::string model;
    std::string serial;
    std::string firmware;
    uint32_t totalSectors = 0;
};
// Reads the record from a saved scan's 1024-byte header.
SavedDiskIdentity SavedDiskIdentityOf(const uint8_t* header1024);
// Where that disk is attached now: fixed disks by identity and size first;
// a fixed disk that has no identity of its own (no model or serial, e.g. a
// virtual disk) matches a record without one by size; then removable disks
// by size alone. The drive byte (0x80 + n), or -1 when none matches.
int FindSavedSourceDisk(const SavedDiskIdentity& saved);

}  // namespace morvane
