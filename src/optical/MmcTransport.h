#pragma once
// The one way the optical code talks to a drive: MMC command blocks sent to
// a transport that returns the data and the SCSI status. SgIoTransport sends
// them to /dev/srN with SG_IO; SimulatedMmcDrive (SimulatedMmcDrive.h)
// answers them from image files, for disc images opened as media and for
// tests. Every command carries a time-out, so a drive that does not answer
// ends the command with MmcStatus::Timeout instead of a hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace morvane {

// Time-outs of the commands (milliseconds): information requests, and reads
// of up to 50 sectors (a slow drive spins up and retries inside this).
inline constexpr unsigned kMmcInfoTimeoutMs = 10'000;
inline constexpr unsigned kMmcReadTimeoutMs = 60'000;

enum class MmcStatus : uint8_t {
    Good,            // the command completed
    CheckCondition,  // the drive refused or failed it; see the sense bytes
    Timeout,         // no answer within the time-out
    TransportError,  // the host adapter or driver failed (no medium access at all)
    NoDevice,        // the device is gone or was never opened
};

// Sense keys that the readers look at.
inline constexpr uint8_t SENSE_NOT_READY = 0x02;     // e.g. medium removed (ASC 0x3A)
inline constexpr uint8_t SENSE_MEDIUM_ERROR = 0x03;  // unreadable sector
inline constexpr uint8_t SENSE_HARDWARE_ERROR = 0x04;
inline constexpr uint8_t SENSE_ILLEGAL_REQUEST = 0x05;  // command, mode or address not supported
inline constexpr uint8_t ASC_MEDIUM_NOT_PRESENT = 0x3A;
inline constexpr uint8_t ASC_LBA_OUT_OF_RANGE = 0x21;
inline constexpr uint8_t ASC_ILLEGAL_MODE_FOR_TRACK = 0x64;
inline constexpr uint8_t ASC_INVALID_OPCODE = 0x20;
inline constexpr uint8_t ASC_INVALID_FIELD_IN_CDB = 0x24;
inline constexpr uint8_t ASC_UNRECOVERED_READ_ERROR = 0x11;

struct MmcResult {
    MmcStatus status = MmcStatus::NoDevice;
    uint8_t senseKey = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    size_t transferred = 0;  // bytes the drive delivered (may be fewer than asked)

    bool Ok() const { return status == MmcStatus::Good; }
    // The failure the readers treat as "the device itself failed" (no
    // fallback read, CD-Text not asked again): anything but a clean command
    // error with sense data, and the illegal-request and hardware-error
    // answers of a drive that does not support what was asked.
    bool IsDeviceError() const {
        if (status == MmcStatus::Good) return false;
        if (status != MmcStatus::CheckCondition) return true;
        return senseKey == SENSE_ILLEGAL_REQUEST || senseKey == SENSE_HARDWARE_ERROR;
    }
};

class MmcTransport {
public:
    virtual ~MmcTransport() = default;

    // Sends one command block (6 to 16 bytes) whose data comes from the
    // drive into `dataIn` (which may be empty). The buffer is never written
    // past its size; `transferred` says how much of it the drive filled.
    virtual MmcResult Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) = 0;

    // A plain read of the block device's 2048-byte sectors at a byte offset
    // (the fallback of cooked reads). `transferred` is the byte count read.
    virtual MmcResult ReadCooked(uint64_t byteOffset, std::span<uint8_t> out) = 0;

    // Device path or image path, for messages.
    virtual std::string Name() const = 0;
};

// How an SG_IO command ended, as the kernel reports it in sg_io_hdr_t, and
// the result the transport makes of it: a time-out of the host or driver is
// Timeout, CHECK CONDITION (or driver sense) is CheckCondition with the key,
// ASC and ASCQ of fixed (0x70/0x71) or descriptor (0x72/0x73) sense data, any
// other host, driver or SCSI status is TransportError (a lost device
// NoDevice); `transferred` = requested - resid on Good, else 0.
struct SgIoOutcome {
    uint8_t status = 0;  // SCSI status byte
    uint16_t hostStatus = 0, driverStatus = 0;
    std::span<const uint8_t> sense;  // the sense bytes the driver wrote
    size_t requested = 0;
    int resid = 0;
};
MmcResult SgIoOutcomeToResult(const SgIoOutcome& outcome);

// Opens /dev/srN (read-only, non-blocking, so an empty tray does not block
// the open) for SG_IO; null with a message in `error` when it cannot.
std::unique_ptr<MmcTransport> OpenSgIoTransport(const std::string& devicePath, std::string* error = nullptr);

}  // namespace morvane
