// MMC commands to a real drive: SG_IO on /dev/srN. The device is opened
// read-only and non-blocking (an empty tray must not block the open); read
// commands pass the kernel's command filter without write access.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "optical/MmcTransport.h"

namespace morvane {

namespace sgio {
namespace {

constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint16_t kDidNoConnect = 0x01;   // host_status: the device is gone
constexpr uint16_t kDidTimeOut = 0x03;     // host_status: the command timed out
constexpr uint16_t kDriverTimeout = 0x06;  // driver_status (low nibble): the driver timed out
constexpr uint16_t kDriverSense = 0x08;    // driver_status: sense data is valid

// The length of a command block by its opcode's group.
size_t CdbLength(uint8_t opcode, size_t given) {
    size_t length = given;
    // The top three bits of the opcode are its group: 0x12 gives 0 and 6 bytes, 0x28 gives 1 and
    // 10 bytes, 0xBE gives 5 and 12 bytes. Groups 3, 6 and 7 have no fixed length here, so the
    // caller's length stands.
    switch (opcode >> 5) {
    case 0: length = 6; break;
    case 1:
    case 2: length = 10; break;
    case 4: length = 16; break;
    case 5: length = 12; break;
    default: break;
    }
    // A block shorter than its group keeps its own length, and a longer one is cut: 0x28 passed in
    // 12 bytes goes out as 10.
    return std::min(length, given);
}

// Owns the descriptor from construction to destruction. Copying is deleted because two objects
// would close the same descriptor.
class SgIoTransport final : public MmcTransport {
public:
    SgIoTransport(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~SgIoTransport() override { ::close(m_fd); }
    SgIoTransport(const SgIoTransport&) = delete;
    SgIoTransport& operator=(const SgIoTransport&) = delete;

    MmcResult Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) override {
        MmcResult r;
        // The first byte is read below as the opcode, the command buffer holds 16 bytes, and the
        // transfer length field is an unsigned int that would truncate a larger size.
        if (cdb.empty() || cdb.size() > 16 || dataIn.size() > UINT_MAX) {
            r.status = MmcStatus::TransportError;
            return r;
        }
        std::array<uint8_t, 16> command{};
        std::copy(cdb.begin(), cdb.end(), command.begin());
        std::array<uint8_t, 32> sense{};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = dataIn.empty() ? SG_DXFER_NONE : SG_DXFER_FROM_DEV;
        io.cmd_len = static_cast<unsigned char>(CdbLength(cdb[0], cdb.size()));
        io.cmdp = command.data();
        io.dxfer_len = static_cast<unsigned>(dataIn.size());
        io.dxferp = dataIn.empty() ? nullptr : dataIn.data();
        io.mx_sb_len = static_cast<unsigned char>(sense.size());
        io.sbp = sense.data();
        io.timeout = timeoutMs;
        int rc;
        do {
            rc = ::ioctl(m_fd, SG_IO, &io);
        } while (rc < 0 && errno == EINTR);
        // A negative return means the request itself failed. A command the drive rejected still
        // returns 0 and is judged from the status fields below.
        if (rc < 0) {
            r.status = errno == ENODEV || errno == ENXIO ? MmcStatus::NoDevice : MmcStatus::TransportError;
            return r;
        }
        SgIoOutcome outcome;
        outcome.status = io.status;
        outcome.hostStatus = io.host_status;
        outcome.driverStatus = io.driver_status;
        // Only the sense bytes the driver reports as written are passed on. The span points into
        // the local array, so the result must be decoded before this call returns.
        outcome.sense = std::span<const uint8_t>(sense.data(), std::min<size_t>(io.sb_len_wr, sense.size()));
        outcome.requested = io.dxfer_len;
        outcome.resid = io.resid;
        return SgIoOutcomeToResult(outcome);
    }

    MmcResult ReadCooked(uint64_t byteOffset, std::span<uint8_t> out) override {
        MmcResult r;
        // Offset plus length must fit a signed 64-bit file offset; comparing by subtraction keeps
        // the sum from wrapping.
        if (byteOffset > static_cast<uint64_t>(INT64_MAX) - out.size()) {
            r.status = MmcStatus::TransportError;
            return r;
        }
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done,
                                      static_cast<off_t>(byteOffset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // An absent medium is reported as a check condition with sense values, the same
                // form Execute gives for a drive's own report.
                r.status = errno == ENOMEDIUM ? MmcStatus::CheckCondition : MmcStatus::TransportError;
                if (errno == ENOMEDIUM) {
                    r.senseKey = SENSE_NOT_READY;
                    r.asc = ASC_MEDIUM_NOT_PRESENT;
                }
                // What came before the failing block was read; the caller sees the failure.
                r.transferred = 0;
                return r;
            }
            if (n == 0) break;  // end of the medium: a short read
            done += static_cast<size_t>(n);
        }
        // Good also covers a read cut short by the end of the medium, so callers must compare
        // transferred with the size they asked for.
        r.status = MmcStatus::Good;
        r.transferred = done;
        return r;
    }

    std::string Name() const override { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

}  // namespace
}  // namespace sgio

// The order of the tests matters. Timeouts win over everything, and sense data is decoded before
// the general error test, which would otherwise turn a driver status of 0x08 into a transport
// error.
MmcResult SgIoOutcomeToResult(const SgIoOutcome& o) {
    MmcResult r;
    if (o.hostStatus == sgio::kDidTimeOut || (o.driverStatus & 0x0F) == sgio::kDriverTimeout) {
        r.status = MmcStatus::Timeout;
        return r;
    }
    if ((o.status & 0x7E) == sgio::kStatusCheckCondition ||
        ((o.driverStatus & sgio::kDriverSense) && !o.sense.empty())) {
        r.status = MmcStatus::CheckCondition;
        const std::span<const uint8_t> s = o.sense;
        // Bit 7 is a validity flag, not part of the format code: 0xF0 is read as 0x70.
        const uint8_t code = s.empty() ? 0 : s[0] & 0x7F;
        if ((code == 0x70 || code == 0x71) && s.size() >= 3) {
            r.senseKey = s[2] & 0x0F;
            // Fixed-format sense shorter than 14 bytes still yields its key; the additional codes
            // keep their defaults.
            if (s.size() >= 14) {
                r.asc = s[12];
                r.ascq = s[13];
            }
        } else if ((code == 0x72 || code == 0x73) && s.size() >= 4) {
            r.senseKey = s[1] & 0x0F;
            r.asc = s[2];
            r.ascq = s[3];
        }
        return r;
    }
    if (o.hostStatus == sgio::kDidNoConnect) {
        r.status = MmcStatus::NoDevice;
        return r;
    }
    if (o.hostStatus != 0 || (o.driverStatus & 0x0F) != 0 || o.status != 0) {
        r.status = MmcStatus::TransportError;
        return r;
    }
    r.status = MmcStatus::Good;
    // The residue is what was not transferred: 2048 requested with 512 left gives 1536. Clamping
    // it to the request keeps the subtraction from wrapping.
    const size_t resid = o.resid < 0 ? 0 : std::min(static_cast<size_t>(o.resid), o.requested);
    r.transferred = o.requested - resid;
    return r;
}

std::unique_ptr<MmcTransport> OpenSgIoTransport(const std::string& devicePath, std::string* error) {
    const int fd = ::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = devicePath + ": " + std::strerror(errno);
        return nullptr;
    }
    // Only a device that takes SG_IO is a drive: a regular file or a device
    // without SCSI pass-through is refused here rather than at each command.
    struct stat st {};
    // Holds the error of the first check that fails, saved before close can change errno.
    int why = 0;
    int version = 0;
    if (::fstat(fd, &st) != 0) why = errno;
    else if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) why = ENOTTY;
    else if (::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0) why = errno;
    if (why != 0) {
        if (error) *error = devicePath + ": " + std::strerror(why);
        ::close(fd);
        return nullptr;
    }
    // The transport takes over the descriptor here; the failure path above has to close it itself.
    return std::make_unique<sgio::SgIoTransport>(fd, devicePath);
}

}  // namespace morvane
