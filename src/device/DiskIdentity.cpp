#include "device/DiskIdentity.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "device/SectorIO.h"
#include "device/DeviceMap.h"
#include "platform/ByteReader.h"
#include "platform/RawDevice.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

constexpr size_t kSmartEntries = 30;
constexpr size_t kSmartEntrySize = 12;
constexpr size_t kSmartTableStart = 2;

// Word `index` of a 512-byte ATA page (little-endian).
uint16_t Word(const uint8_t* page, size_t index) { return bytes::Le16({page, 512}, 2 * index); }

}  // namespace

// ---- decoders --------------------------------------------------------------------

void SwapIdentifyString(size_t length, char* text) {
    for (size_t i = 0; i + 1 < length; i += 2) std::swap(text[i], text[i + 1]);
}

std::string IdentifyText(const uint8_t* field, size_t length) {
    std::string text(reinterpret_cast<const char*>(field), length);
    SwapIdentifyString(length, text.data());
    if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (text.find(' ') == std::string::npos) return text.substr(0, length);
    if (text.size() >= 2 && text[1] == ' ') {
        // Right-aligned: the last word (trailing blanks, if any, are not a word).
        size_t end = text.find_last_not_of(' ');
        if (end == std::string::npos) return std::string();
        size_t space = text.find_last_of(' ', end);
        size_t begin = space == std::string::npos ? 0 : space + 1;
        return text.substr(begin, end - begin + 1);
    }
    // Left-aligned: up to the first space after the first word.
    size_t wordStart = text.find_first_not_of(' ');
    if (wordStart == std::string::npos) return std::string();
    size_t space = text.find(' ', wordStart);
    return text.substr(0, space == std::string::npos ? text.size() : space);
}

void DecodeIdentifyPage(const uint8_t* page, bool packetDevice, DiskIdentity& id) {
    if (!packetDevice) {
        id.cylinders = Word(page, 1);
        id.heads = Word(page, 3);
        id.sectorsPerTrack = Word(page, 6);
    }
    id.totalSectors = static_cast<uint32_t>(Word(page, 60)) | (static_cast<uint32_t>(Word(page, 61)) << 16);
    id.model = IdentifyText(page + 54, 40);
    id.serial = IdentifyText(page + 20, 20);
    id.firmware = IdentifyText(page + 46, 8);
}

bool IdentifySmartSupported(const uint8_t* page) {
    const uint16_t w = Word(page, 82);
    return w != 0xFFFF && (w & 1) != 0;
}

bool IdentifySmartEnabled(const uint8_t* page) {
    const uint16_t w = Word(page, 85);
    return w != 0xFFFF && (w & 1) != 0;
}

uint32_t SmartTemperature(const uint8_t* data) {
    for (size_t i = 0; i < kSmartEntries; ++i) {
        const uint8_t* e = data + kSmartTableStart + i * kSmartEntrySize;
        if (e[0] == 194) return e[5];
    }
    return 0;
}

int SmartAttributeStringId(uint8_t id) {
    if (id >= 1 && id <= 12) return id + 155;
    if (id >= 191 && id <= 209) return id - 23;
    return 187;
}

std::string SmartAttributeName(uint8_t id) {
    const int stringId = SmartAttributeStringId(id);
    const std::string& text = LoadString(static_cast<unsigned>(stringId));
    if (!text.empty()) return text;
    // The same texts, for a string table built without the attribute rows.
    static const char* const kNames[] = {"Raw Read Error Rate",
                                         "Throughput Performance",
                                         "Spin Up Time",
                                         "Start/Stop Count",
                                         "Reallocated Sector Count",
                                         "Read Channel Margin",
                                         "Seek Error Rate",
                                         "Seek Time Performance",
                                         "Power On Hours Count",
                                         "Spin Retry Count",
                                         "Calibration Retry Count",
                                         "Power Cycle Count",
                                         "Gsence Error Rate",
                                         "Power Off React Count",
                                         "Load/Unload Cycle Count",
                                         "Temperature",
                                         "(Unknown Attribute)",
                                         "Reallocation Event Count",
                                         "Current Pending Sector Count",
                                         "Offline Scan Incorrect Sector Count",
                                         "Ultra ATA CRC Error Count",
                                         "Write Error Count",
                                         "Detected TA Count",
                                         "Direct Address Mark Error Rate",
                                         "Error Correction Code Errors",
                                         "Raw Read Error Rate",
                                         "Thermal Asperity Rate",
                                         "(Unknown Attribute)",
                                         "Spin High Current",
                                         "Spin Buzz",
                                         "Offline Seek Performance",
                                         "(Unknown Attribute)"};
    return kNames[stringId - 156];
}

std::vector<SmartAttribute> BuildSmartAttributeList(const uint8_t* data, const uint8_t* thresholds,
                                                    SmartListSummary& summary) {
    summary = SmartListSummary{};
    std::vector<SmartAttribute> list;
    bool seen[4] = {false, false, false, false};
    for (size_t i = 0; i < kSmartEntries; ++i) {
        const uint8_t* e = data + kSmartTableStart + i * kSmartEntrySize;
        if (e[0] == 0) continue;  // an empty slot does not end the table
        SmartAttribute a;
        a.id = e[0];
        a.name = SmartAttributeName(a.id);
        a.value = e[3];
        a.worst = e[4];
        a.threshold = thresholds ? thresholds[kSmartTableStart + i * kSmartEntrySize + 1] : 0;
        a.status = a.threshold < a.value    ? SMART_STATUS_OK
                   : a.threshold == a.value ? SMART_STATUS_WARNING
                                            : SMART_STATUS_FAILED;
        seen[a.status] = true;
        if (a.id == 194) summary.temperature = e[5];
        list.push_back(std::move(a));
    }
    summary.count = static_cast<uint8_t>(list.size());
    summary.status = seen[3]   ? SMART_STATUS_FAILED
                     : seen[2] ? SMART_STATUS_WARNING
                     : seen[1] ? SMART_STATUS_OK
                               : SMART_STATUS_NONE;
    return list;
}

int QueryIdentifyAndSmart(AtaTransport& transport, DiskIdentity& id) {
    uint8_t page[512] = {};
    if (!transport.Identify(page)) return 0;
    const bool packet = transport.IsPacketDevice();
    DecodeIdentifyPage(page, packet, id);
    if (packet) return 1;
    // SMART is read only when the drive already has it switched on: changing
    // a drive's SMART state is not this program's business while it reads a
    // source.
    id.smartSupported = IdentifySmartSupported(page) ? 1 : 0;
    id.smartEnabled = IdentifySmartEnabled(page) ? 1 : 0;
    if (!id.smartEnabled) return 1;
    uint8_t data[512] = {};
    if (!transport.SmartReadData(data)) return 1;
    uint8_t thresholds[512] = {};
    const bool haveThresholds = transport.SmartReadThresholds(thresholds);
    id.temperature = SmartTemperature(data);
    SmartListSummary summary;
    id.attributes = BuildSmartAttributeList(data, haveThresholds ? thresholds : nullptr, summary);
    id.attributeCount = summary.count;
    id.smartStatus = summary.status;
    id.attrTemperature = summary.temperature;
    return 1;
}

// ---- SG_IO transport ----------------------------------------------------------------

namespace {

class SgIoAtaTransport final : public AtaTransport {
public:
    explicit SgIoAtaTransport(UniqueFd fd) : m_fd(std::move(fd)) {}

    bool Identify(uint8_t page[512]) override {
        if (!PioIn(0xEC, 0, 1, 0, 0, page)) return false;
        // A device that answers with nothing but zeros has not identified itself.
        return std::any_of(page, page + 512, [](uint8_t b) { return b != 0; });
    }
    bool SmartReadData(uint8_t page[512]) override { return PioIn(0xB0, 0xD0, 1, 0x4F, 0xC2, page); }
    bool SmartReadThresholds(uint8_t page[512]) override { return PioIn(0xB0, 0xD1, 1, 0x4F, 0xC2, page); }

private:
    // ATA PASS-THROUGH (16), PIO data-in of one 512-byte sector.
    bool PioIn(uint8_t command, uint8_t features, uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh, uint8_t* page) {
        uint8_t cdb[16] = {};
        cdb[0] = 0x85;
        cdb[1] = 4 << 1;  // protocol: PIO data-in
        cdb[2] = 0x0E;    // T_DIR from device, BYT_BLOK, T_LENGTH in sector count
        cdb[4] = features;
        cdb[6] = 1;  // sector count
        cdb[8] = lbaLow;
        cdb[10] = lbaMid;
        cdb[12] = lbaHigh;
        cdb[13] = 0xA0;
        cdb[14] = command;
        uint8_t sense[32] = {};
        sg_io_hdr_t io{};
        io.interface_id = 'S';
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.cmd_len = sizeof cdb;
        io.mx_sb_len = sizeof sense;
        io.dxfer_len = 512;
        io.dxferp = page;
        io.cmdp = cdb;
        io.sbp = sense;
        io.timeout = 5000;
        std::memset(page, 0, 512);
        if (ioctl(m_fd.Get(), SG_IO, &io) != 0) return false;
        if (io.host_status != 0) return false;
        if ((io.info & SG_INFO_OK_MASK) == SG_INFO_OK) return true;
        // A check condition is still success when the sense only carries the
        // ATA status return descriptor (recovered error / "ATA pass-through
        // information available") and the ATA status has no error bit.
        if (io.sb_len_wr >= 8 && (sense[0] & 0x7F) == 0x72) {
            const uint8_t key = sense[1] & 0x0F;
            if (key != 0 && key != 1) return false;
            if (io.sb_len_wr >= 22 && sense[8] == 0x09) {
                const uint8_t status = sense[8 + 13];
                return (status & 0x01) == 0;  // ERR bit
            }
            return true;
        }
        return false;
    }

    UniqueFd m_fd;
};

// Limits a text to its field as the identity stores it, after the same text
// rule as IDENTIFY fields so that a disk read either way gets the same texts.
std::string MapText(const std::string& text, size_t fieldBytes) {
    std::string t;
    for (char c : text)
        t.push_back((static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) ? '?' : c);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    size_t start = t.find_first_not_of(' ');
    if (start == std::string::npos) return std::string();
    t = t.substr(start);
    if (size_t space = t.find(' '); space != std::string::npos) t.resize(space);
    if (t.size() > fieldBytes) t.resize(fieldBytes);
    return t;
}

// The name of the file behind an attached image or a loop device, as an
// identity text: printable ASCII (anything else '?'), spaces kept, cut to
// the field. Such a disk has no model or serial number of its own; its file
// tells it apart from another disk of the same size.
std::string BackingFileText(const DiskEntry& disk, size_t fieldBytes) {
    const std::string& path = disk.isImage ? disk.devicePath : disk.backingFile;
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    if (name.size() > fieldBytes) name.resize(fieldBytes);
    return name;
}

}  // namespace

std::unique_ptr<AtaTransport> OpenSgIoAtaTransport(const std::string& devicePath) {
    UniqueFd fd(::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) return nullptr;
    int version = 0;
    // Only SCSI-generic capable devices take SG_IO.
    if (ioctl(fd.Get(), SG_GET_VERSION_NUM, &version) != 0 || version < 30000) return nullptr;
    return std::make_unique<SgIoAtaTransport>(std::move(fd));
}

int ReadDiskIdentity(uint8_t driveByte, DiskIdentity& identity) {
    identity = DiskIdentity{};
    std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    const DiskEntry* disk = nullptr;
    for (const DiskEntry& d : map->disks)
        if (d.driveByte == driveByte) disk = &d;
    if (!disk) return 0;
    if (!disk->isImage && !disk->isLoop) {
        if (auto transport = OpenSgIoAtaTransport(disk->devicePath)) {
            DiskIdentity fromAta;
            if (QueryIdentifyAndSmart(*transport, fromAta)) {
                identity = std::move(fromAta);
                return 1;
            }
        }
    }
    // No ATA pass-through (image, loop, virtio, NVMe, a refusing bridge):
    // what the kernel knows, without SMART.
    identity.model = MapText(disk->model, kModelBytes - 1);
    identity.serial = MapText(disk->serial, kSerialBytes - 1);
    identity.firmware = MapText(disk->firmware, kFirmwareBytes - 1);
    identity.totalSectors = static_cast<uint32_t>(std::min<uint64_t>(disk->sizeBytes / kSectorSize, 0x0FFFFFFF));
    if (identity.model.empty() && identity.serial.empty() && (disk->isImage || disk->isLoop))
        identity.model = BackingFileText(*disk, kModelBytes - 1);
    return (!identity.model.empty() || !identity.serial.empty()) ? 1 : 0;
}

SavedDiskIdentity SavedDiskIdentityOf(const uint8_t* header1024) {
    auto text = [&](size_t at, size_t max) {
        const char* p = reinterpret_cast<const char*>(header1024 + at);
        return std::string(p, strnlen(p, max));
    };
    SavedDiskIdentity saved;
    saved.model = text(878, 41);
    saved.serial = text(919, 21);
    saved.firmware = text(940, 9);
    saved.totalSectors = bytes::Le32({header1024, 1024}, 949);
    return saved;
}

int FindSavedSourceDisk(const SavedDiskIdentity& saved) {
    DiskPresence presence;
    ScanPhysicalDisks(presence);
    const bool savedAnonymous = saved.model.empty() && saved.serial.empty();
    // Every disk the map numbers: a machine with many loop devices (snaps,
    // attached images) numbers an attached image past the first few dozen.
    for (unsigned n = 0; n < presence.fixed.size(); ++n) {
        if (!presence.fixed[n]) continue;
        const uint8_t drive = static_cast<uint8_t>(0x80 + n);
        DiskIdentity id;
        if (ReadDiskIdentity(drive, id)) {
            if (id.model == saved.model && id.serial == saved.serial && id.firmware == saved.firmware &&
                id.totalSectors == saved.totalSectors)
                return drive;
        } else if (savedAnonymous) {
            uint64_t sectors = 0;
            GetDiskSectorCount(drive, sectors);
            if (std::min<uint64_t>(sectors, 0x0FFFFFFF) == saved.totalSectors) return drive;
        }
    }
    for (unsigned n = 0; n < presence.removable.size(); ++n) {
        if (!presence.removable[n]) continue;
        const uint8_t drive = static_cast<uint8_t>(0x80 + n);
        uint64_t sectors = 0;
        GetDiskSectorCount(drive, sectors);
        if (sectors == saved.totalSectors) return drive;
    }
    return -1;
}

}  // namespace morvane
