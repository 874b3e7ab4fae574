// Scan-information files: saving the current scan and loading a saved one
// back into the console's state.
//
// File order: 1024-byte header, the engine's data, the saved drive list, the
// source node, the item records, the 1024-byte trailer (InfoRecord kind 11).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "device/DriveRecords.h"
#include "device/SourceIdentity.h"
#include "device/SourceKinds.h"
#include "platform/ByteReader.h"
#include "platform/Crc32.h"
#include "platform/RawDevice.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveLogic.h"
#include "scan/FoundList.h"
#include "scan/FoundRecord.h"
#include "scan/ItemData.h"
#include "scan/ScanInterfaces.h"
#include "scaninfo/ScanInfo.h"
#include "scaninfo/ScanInfoChecksum.h"
#include "scaninfo/ScanInfoFormat.h"
#include "scaninfo/VolumeStamp.h"

namespace morvane {

namespace {

namespace hdr = scaninfo_header;
namespace fs = std::filesystem;

// The size of the pieces a saved scan is read and copied in.
constexpr size_t kFileChunkBytes = size_t{1} << 20;

// ---------------------------------------------------------------- loaded scans

// Everything a loaded file held from the saved drive list up to the
// trailer, kept for a save of the loaded scan: not in memory (it is as large
// as the found list it fills) but in the file, held open, with the CRC-32
// the load read. The file may be renamed or deleted since (its bytes stay
// with the open descriptor); written over in place, it no longer gives the
// load's CRC and the save says so.
struct LoadedTail {
    std::string path;  // for the log
    UniqueFd fd;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t itemsAt = 0;  // where the item records begin
    uint32_t crc = 0;
};

// A scan as its file held it, kept after the load: the header as read, and
// the rest up to the trailer.
struct LoadedScan {
    const EngineContext* context = nullptr;  // the context the load made
    std::weak_ptr<ScanSink> sink;            // that context's sink: gone with the context
    const DriveNode* source = nullptr;       // the source node the load made
    std::vector<uint8_t> header;
    LoadedTail tail;
};

// By owner (the address of the state the scan was loaded into).
std::mutex g_loadedMutex;
std::map<const void*, std::shared_ptr<const LoadedScan>> g_loaded;

void KeepLoadedScan(const void* owner, std::shared_ptr<const LoadedScan> loaded) {
    std::lock_guard lock(g_loadedMutex);
    if (loaded) g_loaded[owner] = std::move(loaded);
    else g_loaded.erase(owner);
}

// The loaded scan while it is still the current one: the context the load
// made is alive (only that context holds its sink, so a context made later
// at the same address does not pass for it) and its source node is in place.
std::shared_ptr<const LoadedScan> CurrentLoadedScan(const ScanInfoSaveRequest& r) {
    std::lock_guard lock(g_loadedMutex);
    const auto it = g_loaded.find(r.owner);
    if (it == g_loaded.end()) return nullptr;
    const LoadedScan& l = *it->second;
    const bool current = !l.sink.expired() && l.context == r.context && r.extraDrive != nullptr &&
                         l.source == r.extraDrive;
    return current ? it->second : nullptr;
}

// ---------------------------------------------------------------- save

// The temporary file a save writes, through its descriptor: a failed write
// keeps the system's reason (a full disk, a file-size limit). What is
// appended goes into the CRC-32 of the section being written.
class FileScanOut : public SavedScanOut {
public:
    explicit FileScanOut(int fd) : m_fd(fd) {}
    bool Write(std::span<const uint8_t> bytes) override {
        if (!WriteAt(m_end, bytes)) return false;
        m_end += bytes.size();
        m_crc = Crc32Update(m_crc, bytes);
        return true;
    }
    // Bytes at offset, in no section (the header over its placeholder, the trailer).
    bool WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
        if (m_error != 0) return false;
        const IoResult wrote = WriteFullAt(m_fd, offset, bytes.data(), bytes.size());
        if (!wrote) m_error = wrote.error != 0 ? wrote.error : ENOSPC;
        return m_error == 0;
    }
    // The section of what is appended from here on.
    void StartSection(ScanInfoSection section) {
        EndSection();
        m_section = section;
        m_crc = 0xFFFFFFFFu;
        if (section == ScanInfoSection::DriveRecords) m_sums.driveRecordsAt = m_end;
        if (section == ScanInfoSection::ItemRecords) m_sums.itemRecordsAt = m_end;
    }
    // The sections written (the header's CRC is the caller's: it is written last).
    const ScanInfoChecksums& Sums() {
        EndSection();
        return m_sums;
    }
    uint64_t End() const { return m_end; }
    int Error() const { return m_error; }

private:
    void EndSection() {
        if (m_section) m_sums.crc[static_cast<size_t>(*m_section)] = ~m_crc;
        m_section.reset();
    }

    int m_fd;
    int m_error = 0;
    uint64_t m_end = 0;
    std::optional<ScanInfoSection> m_section;
    uint32_t m_crc = 0xFFFFFFFFu;
    ScanInfoChecksums m_sums;
};

// ASCII text into a fixed field, cut so that it keeps its terminating zero.
void PutAscii(std::span<uint8_t> header, size_t offset, size_t width, const std::string& text) {
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(header.data() + offset, text.data(), n);
}

// Whether a loader has no physical disk to look for: a volume read through
// its own slot (its disk byte is its drive byte: a removable volume, or one
// with no parent disk), a source read from an image file, and RAID and
// remote sources, which are not among the machine's disks. Every other
// source lies on a local disk that must be found again, by its identity,
// before the saved sectors are read.
bool NoSourceDiskToFind(const DriveNode& src) {
    switch (src.kind) {
    case NODE_DISK_IMAGE:
    case NODE_VOLUME_IMAGE:
    case NODE_OPTICAL_IMAGE:
    case NODE_REMOVABLE_IMAGE:
    case NODE_IMAGE_VOLUME:
    case NODE_IMAGE_LOST_QUICK:
    case NODE_IMAGE_LOST_DEEP:
    case NODE_RAID_DRIVE:
    case NODE_RAID_VOLUME:
    case NODE_RAID_LOST_QUICK:
    case NODE_RAID_LOST_DEEP:
    case NODE_REMOTE_DISK:
    case NODE_REMOTE_VOLUME:
    case NODE_REMOTE_LOST_QUICK:
    case NODE_REMOTE_LOST_DEEP: return true;
    default: break;
    }
    const VolumeDetail* vol = src.Volume();
    return vol && vol->diskByte == vol->letterIndex;
}

// The writer's header fields (the engine filled its own before).
void FillCommonHeader(const ScanInfoSaveRequest& r, const DriveNode& src, std::span<uint8_t> header, size_t nodeCount) {
    header[hdr::kHeaderKind] = r.hasLostList ? 2 : 1;
    bytes::PutLe16(header, hdr::kNodeCount, static_cast<uint16_t>(nodeCount));
    std::memcpy(header.data() + hdr::kSignature1, kScanInfoSignature1, sizeof kScanInfoSignature1);
    std::memcpy(header.data() + hdr::kSignature2, kScanInfoSignature2, sizeof kScanInfoSignature2);

    // The source disk's identity, found by the drive byte the engine stored.
    const uint8_t driveByte = header[hdr::kDriveByte];
    size_t guard = 0;
    for (const DriveNode* n = r.driveList; n && guard < (1u << 20); n = n->next, ++guard) {
        const DiskDetail* disk = n->Disk();
        if (!disk || disk->driveByte != driveByte) continue;
        if (n->kind == NODE_FIXED_DISK && disk->identity) {
            PutAscii(header, hdr::kDiskModel, kModelBytes, disk->identity->model);
            PutAscii(header, hdr::kDiskSerial, kSerialBytes, disk->identity->serial);
            PutAscii(header, hdr::kDiskFirmware, kFirmwareBytes, disk->identity->firmware);
            bytes::PutLe32(header, hdr::kDiskSectors, disk->identity->totalSectors);
        } else if (n->kind == NODE_REMOVABLE_DISK || n->kind == NODE_OPTICAL_DRIVE) {
            bytes::PutLe32(header, hdr::kDiskSectors, static_cast<uint32_t>(disk->sectorCount));
        }
    }

    header[hdr::kSourceKind] = src.kind;
    header[hdr::kNoDiskSearch] = NoSourceDiskToFind(src) ? 1 : 0;
}

// A name in the target's folder that no other file has.
fs::path TemporaryPathFor(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = "." + target.filename().string() + ".part";
    std::error_code ec;
    for (unsigned i = 0; i < 1000; ++i) {
        fs::path p = folder / (base + std::to_string(i));
        if (!fs::exists(p, ec)) return p;
    }
    return folder / (base + "x");
}

// The list links, tree handles and name handle of a written item record
// mean nothing outside this run's list: stored as 0, so that the same items
// give the same bytes whatever else the list held.
void ClearListHandles(std::vector<uint8_t>& record) {
    constexpr size_t kLinks = 1 + 0, kLinksEnd = 1 + 16;  // next, prev, tree item, filtered item
    constexpr size_t kName = 1 + 40;
    if (record.size() < kScanInfoItemHeader) return;
    std::fill(record.begin() + kLinks, record.begin() + kLinksEnd, 0);
    std::fill(record.begin() + kName, record.begin() + kName + 4, 0);
}

// Writes the item records of the found list, in list order; sample (when
// given) is offered each record's item.
bool WriteFoundItems(const ScanInfoSaveRequest& r, SavedScanOut& sink, IScanProgress* progress,
                     ListedFileSample* sample) {
    FoundList& found = r.found();
    if (progress) {
        EngineCounters c;
        const int64_t entries = r.context->GetCounters(c) && c.foundEntries > 0 ? c.foundEntries
                                                                                : static_cast<int64_t>(found.Count());
        progress->SetMainRange(0, entries);
        progress->SetMainStep(1);
    }
    found.ResetFoundCursor();
    std::vector<uint8_t> buf;
    std::vector<uint8_t> one;
    size_t records = 0;
    for (;;) {
        one.clear();
        const bool more = found.WriteNextScanInfoItem(one);
        if (!one.empty()) {
            ClearListHandles(one);
            // The first record is the scan's root, no listed file.
            if (sample && records++ > 0)
                ForEachItemRecord(one, [&](const ScanInfoItem& rec) {
                    sample->Offer(rec.item);
                    return true;
                });
            buf.insert(buf.end(), one.begin(), one.end());
        }
        if (buf.size() >= (1u << 20) || (!more && !buf.empty())) {
            if (!sink.Write(buf)) return false;
            buf.clear();
        }
        if (!more) break;
        if (progress) progress->StepMain();
    }
    return true;
}

// A loaded scan saved again keeps what its file said of the scan and of its
// source disk: the counts (the scan's own, which the item records do not
// give back) and the disk's identity (the saved drive list numbers the disks
// as they were then, so the disk cannot be looked up in it).
void KeepLoadedHeaderFields(const LoadedScan& loaded, std::span<uint8_t> header) {
    const auto keep = [&](size_t from, size_t to) {
        std::copy(loaded.header.begin() + static_cast<std::ptrdiff_t>(from),
                  loaded.header.begin() + static_cast<std::ptrdiff_t>(to),
                  header.begin() + static_cast<std::ptrdiff_t>(from));
    };
    keep(hdr::kFoundBytes, hdr::kNodeCount + 2);
    keep(hdr::kDiskModel, hdr::kSourceKind);
    keep(hdr::kLostStampKind, hdr::kLostStampEnd);
    keep(hdr::kVolumeStampKind, hdr::kStampFieldsEnd);
    // The item records are written as the file held them, and so is what
    // their raw finds' starts count.
    if (EngineOfHeader(loaded.header) == EngineKind::Ntfs) keep(hdr::kNtfsRawNumbering, hdr::kNtfsRawNumbering + 1);
}

// The sector `offset` sectors after the first sector of the range the
// context reads; empty when it cannot be read.
std::vector<uint8_t> SectorAfterStart(const EngineContext& ctx, uint64_t offset) {
    std::vector<uint8_t> sector(512);
    if (offset > UINT64_MAX - ctx.StartOnDisk() ||
        !ctx.Volume().Read(ctx.FirstSourceSector + offset, sector.data(), static_cast<uint32_t>(sector.size())))
        sector.clear();
    return sector;
}

bool IsBootStampKind(VolumeStampKind kind) {
    return kind == VolumeStampKind::Fat || kind == VolumeStampKind::Ntfs || kind == VolumeStampKind::Exfat;
}

// Where the stamp that tells the volume apart was taken (the sector a lost
// volume was recognised by, else the first), and whether it is a boot
// sector: a sector of any other kind (a FAT sector, an $MFT record, a
// partition table) can be the same on another disk of the same layout.
uint64_t IdentifyingSectorAt(std::span<const uint8_t> header) {
    const VolumeStamp lost = LostVolumeStampOf(header);
    return lost.kind != VolumeStampKind::None ? lost.at : 0;
}
bool IdentifiedByBootSector(std::span<const uint8_t> header) {
    const VolumeStamp lost = LostVolumeStampOf(header);
    return IsBootStampKind(lost.kind != VolumeStampKind::None ? lost.kind : VolumeStampOf(header).kind);
}

// The source fields a load checks its source against: the stamp of the
// volume's first sector and, for a volume the lost-volume search made, of
// the sector the search recognises it by; whether the engine's geometry
// agrees with that sector when it is a boot sector; the size of the disk or
// image file read; and for the virtual RAID disk the set it was composed of.
void PutSourceStamps(const ScanInfoSaveRequest& r, const DriveNode& src, std::span<uint8_t> header) {
    const EngineContext& ctx = *r.context;
    PutVolumeStamp(header, StampOfFirstSector(SectorAfterStart(ctx, 0)));
    if (const VolumeDetail* volume = src.Volume(); volume != nullptr && IsLostVolumeKind(src.kind))
        PutLostVolumeStamp(header, StampOfLostVolume(*volume, ctx.StartOnDisk(), [&ctx](uint64_t offset) {
                               return SectorAfterStart(ctx, offset);
                           }));
    const std::optional<bool> geometry = GeometryAgreesWithBoot(header,
                                                                SectorAfterStart(ctx, IdentifyingSectorAt(header)));
    header[hdr::kGeometryChecks] = geometry.value_or(false) ? 1 : 0;
    bytes::PutLe64(header, hdr::kSourceDiskSectors, ctx.Volume().DiskSectorCount());
    if (SourceKindOfNodeKind(src.kind) == SOURCE_RAID && r.raidSet) PutRaidSetStamp(header, r.raidSet());
}

// The listed-content digest of a volume not stamped by a boot sector (none
// when a sampled sector cannot be read).
void PutListedContentStamp(EngineContext& ctx, const ListedFileSample& sample, std::span<uint8_t> header) {
    const std::unique_ptr<ItemDataReader> reader = ctx.ItemData();
    const std::optional<uint32_t> digest = reader ? ListedContentDigest(sample.Files(), *reader) : std::nullopt;
    if (!digest) return;
    header[hdr::kListedContentStamped] = 1;
    bytes::PutLe32(header, hdr::kListedContentDigest, *digest);
}

// Writes the loaded file's bytes from its drive list up to its trailer
// again, the item records as a section of their own; false when they cannot
// be read whole or are no longer the bytes the load read (logged), or when a
// write failed.
bool CopyLoadedTail(const ScanInfoSaveRequest& r, const LoadedTail& tail, FileScanOut& sink) {
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(tail.length, kFileChunkBytes)));
    uint32_t crc = 0xFFFFFFFFu;
    const uint64_t end = tail.offset + tail.length;
    for (uint64_t at = tail.offset; at < end;) {
        if (at == tail.itemsAt) sink.StartSection(ScanInfoSection::ItemRecords);
        const uint64_t upTo = at < tail.itemsAt ? std::min(tail.itemsAt, end) : end;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(upTo - at, buf.size()));
        const IoResult read = ReadFullAt(tail.fd.Get(), at, buf.data(), n);
        if (!read) {
            r.log("The saved scan the results were loaded from cannot be read again: " + tail.path +
                      (read.error != 0 ? std::string(" (") + std::strerror(read.error) + ")" : std::string()),
                  false);
            return false;
        }
        const std::span<const uint8_t> bytes(buf.data(), n);
        crc = Crc32Update(crc, bytes);
        if (!sink.Write(bytes)) return false;
        at += n;
    }
    if (~crc != tail.crc) {
        r.log("The saved scan the results were loaded from was written over since the load: " + tail.path, false);
        return false;
    }
    return true;
}

bool WriteScanInfoFile(const ScanInfoSaveRequest& r, FileScanOut& sink, const InfoRecordBytes& record,
                       IScanProgress* progress, const LoadedScan* loaded) {
    std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
    // The header goes first but is complete only after the engine ran: a
    // placeholder now, the real bytes at the end.
    if (!sink.Write(header)) return false;
    sink.StartSection(ScanInfoSection::EngineData);
    if (!r.context->WriteScanInfo(header, sink)) return false;
    sink.StartSection(ScanInfoSection::DriveRecords);

    if (loaded) {
        // The drive list, source node and item records as the file held them,
        // entries the console does not show included.
        if (!CopyLoadedTail(r, loaded->tail, sink)) return false;
        // The scan's source is the node the load made, whatever drive was
        // chosen since.
        FillCommonHeader(r, *loaded->source, header, bytes::Le16(loaded->header, hdr::kNodeCount));
        KeepLoadedHeaderFields(*loaded, header);
        if (progress) {
            progress->SetMainRange(0, 1);
            progress->SetMainPos(1);
        }
    } else {
        std::vector<uint8_t> buf;
        size_t nodes = 0;
        size_t guard = 0;
        for (const DriveNode* n = r.driveList; n && nodes < 0xFFFF && guard < (1u << 20);
             n = n->next, ++guard, ++nodes) {
            buf.clear();
            AppendNodeRecords(*n, buf);
            if (!sink.Write(buf)) return false;
        }
        // The source node with its detail whatever its kind, so that a loaded
        // scan of an image or lost volume keeps its geometry.
        buf.clear();
        AppendNodeRecords(*r.currentDrive, buf);
        if (!sink.Write(buf)) return false;
        FillCommonHeader(r, *r.currentDrive, header, nodes);
        PutSourceStamps(r, *r.currentDrive, header);
        const bool sampled = !IdentifiedByBootSector(header);
        ListedFileSample sample;
        sink.StartSection(ScanInfoSection::ItemRecords);
        if (!WriteFoundItems(r, sink, progress, sampled ? &sample : nullptr)) return false;
        if (sampled) PutListedContentStamp(*r.context, sample, header);
    }

    // The header in place, then the trailer with the checksums, last.
    std::array<uint8_t, kSavedBlockSize> trailer{};
    std::copy(record.begin(), record.end(), trailer.begin());
    ScanInfoChecksums sums = sink.Sums();
    sums.crc[static_cast<size_t>(ScanInfoSection::Header)] = Crc32(header);
    PutScanInfoChecksums(trailer, sums);
    return sink.WriteAt(0, header) && sink.WriteAt(sink.End(), trailer);
}

std::string LogTime() { return SaveLogTime(std::time(nullptr)); }

}  // namespace

ScanInfoSave SaveScanInfo(const ScanInfoSaveRequest& request, std::string* reason) {
    const std::string& path = request.path;
    const std::shared_ptr<const LoadedScan> loaded = CurrentLoadedScan(request);
    if (!request.context || (!loaded && !request.currentDrive)) return ScanInfoSave::NoScan;
    // A scan that found nothing has no root in its list (a raw scan files its
    // root with its first find): its file would hold no item record, and a
    // saved scan always starts its records with the root. Nothing is written.
    if (!loaded && (!request.found || request.found().Count() == 0)) return ScanInfoSave::NoScan;
    InfoRecordBytes record{};
    if (!MakeInfoRecord(request.scanDate, path, INFO_KIND_SCAN_INFO, INFO_STATUS_COMPLETED, record))
        return ScanInfoSave::PathTooLong;

    request.log(LoadString(IDS_SAVING_SCAN_INFO), true);
    request.log(path, false);
    request.log(LoadString(IDS_PROCESS_STARTED), false);
    request.flushLog();

    const fs::path target(path);
    const fs::path temp = TemporaryPathFor(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (reason) *reason = std::strerror(errno);
        return ScanInfoSave::CannotCreate;
    }
    FileScanOut sink(fd);
    bool written = WriteScanInfoFile(request, sink, record, request.progress, loaded.get());
    int error = sink.Error();
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    std::error_code ec;
    if (written) {
        fs::rename(temp, target, ec);
        written = !ec;
        if (ec) error = ec.value();
    }
    if (!written) {
        fs::remove(temp, ec);
        const std::string why = error != 0 ? std::strerror(error) : std::string();
        request.log("Scan information could not be written: " + path + (why.empty() ? "" : " (" + why + ")"), false);
        if (reason) *reason = why;
        return ScanInfoSave::WriteFailed;
    }
    request.log(LoadString(IDS_PROCESS_COMPLETED), false);
    request.saved(record);
    return ScanInfoSave::Saved;
}

// ---------------------------------------------------------------- load

namespace {

// The file between the header and the trailer, read in order through the
// descriptor (small reads through a buffer of kBufferBytes); from
// StartCrc() on, what is read goes into a CRC-32. The scan's drives are
// opened through the route of the source kind it was made of.
class FileScanIn : public SavedScanIn {
public:
    FileScanIn(int fd, uint64_t pos, uint64_t end, const ScanInfoLoadRequest& request)
        : m_fd(fd), m_pos(pos), m_end(end), m_request(request) {}
    bool Read(std::span<uint8_t> bytes) override {
        if (bytes.size() > Remaining()) return false;
        uint8_t* out = bytes.data();
        for (size_t left = bytes.size(); left != 0;) {
            if (m_have == m_used) {
                // What would fill the buffer is read straight into place.
                const bool direct = left >= kBufferBytes;
                const size_t n = static_cast<size_t>(
                    std::min<uint64_t>(m_end - m_filePos, direct ? std::min(left, kFileChunkBytes) : kBufferBytes));
                if (n == 0) return false;
                if (!direct) m_buffer.resize(kBufferBytes);
                uint8_t* to = direct ? out : m_buffer.data();
                if (!ReadFullAt(m_fd, m_filePos, to, n)) return false;
                m_filePos += n;
                if (to == out) {
                    Consume(std::span<const uint8_t>(out, n));
                    out += n, left -= n;
                    continue;
                }
                m_have = n, m_used = 0;
            }
            const size_t n = std::min(left, m_have - m_used);
            std::memcpy(out, m_buffer.data() + m_used, n);
            Consume(std::span<const uint8_t>(out, n));
            m_used += n, out += n, left -= n;
        }
        return true;
    }
    uint64_t Remaining() const override { return m_end - m_pos; }
    SourceOpener SourceDrives(std::span<const uint8_t> header) override {
        if (!m_request.sourceFor) return {};
        return m_request.sourceFor(SourceKindOfNodeKind(header[hdr::kSourceKind]));
    }
    uint64_t Position() const { return m_pos; }
    void StartCrc() { m_crcOn = true; }
    uint32_t Crc() const { return ~m_crc; }

private:
    static constexpr size_t kBufferBytes = size_t{64} << 10;

    void Consume(std::span<const uint8_t> bytes) {
        m_pos += bytes.size();
        if (m_crcOn) m_crc = Crc32Update(m_crc, bytes);
    }

    int m_fd;
    uint64_t m_pos;      // what the reader has had
    uint64_t m_end;
    uint64_t m_filePos = m_pos;  // what was read from the file
    std::vector<uint8_t> m_buffer;
    size_t m_have = 0, m_used = 0;
    bool m_crcOn = false;
    uint32_t m_crc = 0xFFFFFFFFu;
    const ScanInfoLoadRequest& m_request;
};

bool ReadHeader(std::ifstream& in, std::vector<uint8_t>& header) {
    header.assign(kScanInfoHeaderSize, 0);
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    return static_cast<bool>(in);
}

bool HeaderNamesAnEngine(std::span<const uint8_t> header) {
    return header[hdr::kFatSectorsPerCluster] != 0 || bytes::Le16(header, hdr::kSectorsPerCluster16) != 0;
}

// A drive list owned until it is handed over.
struct OwnedDriveList {
    DriveNode* head = nullptr;
    ~OwnedDriveList() { FreeDriveList(head); }
};

int RefuseLoad(const ScanInfoLoadRequest& r, const std::string& why) {
    r.refused();
    r.log("Scan information not loaded (" + why + "): " + r.path, false);
    return 0;
}

// The size the saved drive list gives the local disk of driveByte; 0 when it
// lists none.
uint64_t SavedLocalDiskSectors(const DriveNode* drives, uint8_t driveByte) {
    size_t guard = 0;
    for (const DriveNode* n = drives; n && guard < (1u << 20); n = n->next, ++guard) {
        const DiskDetail* disk = n->Disk();
        if ((n->kind == NODE_FIXED_DISK || n->kind == NODE_REMOVABLE_DISK) && disk && disk->driveByte == driveByte)
            return disk->sectorCount;
    }
    return 0;
}

// The item section as read: whole records in blocks of about
// kFileChunkBytes, so that the filing can let each block go once its items
// are in the found list; and where the records after the root that are
// folders or files (attribute not 0) lie, noted while each block is fresh
// from its read.
struct ItemBlocks {
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        std::span<const uint8_t> Bytes() const { return {bytes.get(), size}; }
    };
    struct At {
        uint32_t block;
        uint32_t pos;
    };
    std::vector<Block> blocks;
    std::vector<At> listed;
    size_t records = 0;
    bool whole = true;  // no record was cut short or refused

    // Reads the rest of in; false when a read failed.
    bool Read(FileScanIn& in) {
        // Room for as many records as the rest could hold, taken at once:
        // only what is filled is ever touched, and no large buffer is
        // freed while the blocks are read (the allocator would then take
        // the blocks from its heap and keep them there once freed).
        listed.reserve(static_cast<size_t>(in.Remaining() / kScanInfoItemHeader));
        std::vector<uint8_t> carry;
        while (in.Remaining() != 0) {
            const size_t kept = carry.size();
            const size_t size = kept + static_cast<size_t>(std::min<uint64_t>(in.Remaining(), kFileChunkBytes));
            // Not cleared first: the read fills it.
            Block block{std::make_unique_for_overwrite<uint8_t[]>(size), size};
            std::copy(carry.begin(), carry.end(), block.bytes.get());
            if (!in.Read(std::span<uint8_t>(block.bytes.get() + kept, size - kept))) return false;
            // The block ends after its last whole record; the rest goes on.
            const std::span<const uint8_t> bytes = block.Bytes();
            size_t pos = 0;
            for (size_t n; (n = ItemRecordBytes(bytes, pos)) != 0; ++records, pos += n)
                if (records != 0 && bytes[pos + 1 + found_record::kAttr] != 0)
                    listed.push_back({static_cast<uint32_t>(blocks.size()), static_cast<uint32_t>(pos)});
            carry.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
            block.size = pos;
            if (pos != 0) blocks.push_back(std::move(block));
        }
        whole = carry.empty();
        return true;
    }

    // Calls each for every record in order until it returns false; blocks
    // are freed behind the walk when `release` is set.
    void ForEach(const std::function<bool(const ScanInfoItem&)>& each, bool release = false) {
        bool more = true;
        for (Block& b : blocks) {
            if (more) ForEachItemRecord(b.Bytes(), [&](const ScanInfoItem& rec) { return more = each(rec); });
            if (release) b = Block{};
        }
    }
};

// An item of a loaded scan as it is filed: the writer's list handles and
// its changed flag mean nothing here, and it is put in the context's
// numbering.
void PrepareLoadedItem(const EngineContext& ctx, FoundItem& item) {
    item.next = item.prev = item.treeItem = item.filteredItem = item.name = 0;
    item.flags = static_cast<uint8_t>(item.flags & ~FOUND_FLAG_CHANGED);
    ctx.RenumberLoadedItem(item);
}

// The records after the root that are folders or files, by where they lie
// in the blocks.
class BlockItems : public LoadedItems {
public:
    BlockItems(const ItemBlocks& items, const EngineContext& ctx) : m_items(items), m_ctx(ctx) {}
    size_t Count() const override { return m_items.listed.size(); }
    void Get(size_t i, FoundItem& item, std::u16string* name) const override {
        const ItemBlocks::At at = m_items.listed[i];
        const std::span<const uint8_t> block = m_items.blocks[at.block].Bytes();
        ReadFoundRecord(block, at.pos + 1, item);
        PrepareLoadedItem(m_ctx, item);
        if (name) ReadItemName(block, at.pos, *name);
    }

private:
    const ItemBlocks& m_items;
    const EngineContext& m_ctx;
};

// Why the drive the restored context reads is not the one the scan was made
// of; empty when it is. A disk found by its identity alone may be another
// disk under the same name (an image of the same file name elsewhere), and
// a source read without a search (an image file, the virtual RAID disk, the
// agent's disks) may be missing or another one: the volume's stamped sector
// (its first, or the one a lost volume was recognised by) must give the
// stamp the file records, the disk or image file must still have its size,
// and the virtual RAID disk must be composed of the same set.
std::string SourceMismatch(const ScanInfoLoadRequest& r, EngineContext& ctx, std::span<const uint8_t> savedHeader,
                           const DriveNode* savedDrives, const DriveNode& source, ItemBlocks& items) {
    const VolumeSource& volume = ctx.Volume();
    if (!volume.Present()) return "the source drive is not attached";
    if (!StampsMatch(VolumeStampOf(savedHeader), StampOfFirstSector(SectorAfterStart(ctx, 0))))
        return "the drive found does not hold the scanned volume";
    if (const VolumeStamp lost = LostVolumeStampOf(savedHeader); lost.kind != VolumeStampKind::None) {
        VolumeStamp now = StampOfFirstSector(SectorAfterStart(ctx, lost.at));
        const VolumeDetail* v = source.Volume();
        now.at = lost.at;
        now.volumeStart = ctx.StartOnDisk();
        now.volumeSectors = v != nullptr ? v->sectorCount : 0;
        if (!StampsMatch(lost, now)) return "the drive found does not hold the lost volume scanned";
    }
    // The geometry the engine restored from the header is read back from
    // the same boot sector the stamp checks: a header damaged since would
    // read other clusters in every file.
    if ((savedHeader[hdr::kGeometryChecks] & 1) != 0 &&
        !GeometryAgreesWithBoot(savedHeader, SectorAfterStart(ctx, IdentifyingSectorAt(savedHeader))).value_or(false))
        return "the file's volume geometry does not match the volume's boot sector";

    const int sourceKind = SourceKindOfNodeKind(savedHeader[hdr::kSourceKind]);
    // The size recorded with the stamp; a file written before it holds the
    // local disk's size in its saved drive record.
    uint64_t savedSectors = bytes::Le64(savedHeader, hdr::kSourceDiskSectors);
    if (savedSectors == 0 && !volume.Identity().fromImage && sourceKind == SOURCE_LOCAL)
        savedSectors = SavedLocalDiskSectors(savedDrives, savedHeader[hdr::kDriveByte]);
    const uint64_t nowSectors = volume.DiskSectorCount();
    if (savedSectors != 0 && nowSectors != 0 && savedSectors != nowSectors)
        return "the drive found has " + std::to_string(nowSectors) + " sectors, the scanned one " +
               std::to_string(savedSectors);

    const RaidSetStamp savedSet = RaidSetStampOf(savedHeader);
    if (savedSet.members != 0 && sourceKind == SOURCE_RAID) {
        const RaidSetStamp nowSet = r.raidSet ? r.raidSet() : RaidSetStamp{};
        if (!RaidSetsMatch(savedSet, nowSet)) return "the RAID set composed is not the one scanned";
    }

    // A volume not told apart by a boot sector: the files it lists must
    // still begin with the bytes they began with.
    if (savedHeader[hdr::kListedContentStamped] != 0) {
        ListedFileSample sample;
        bool first = true;
        items.ForEach([&](const ScanInfoItem& rec) {
            if (!first) {  // the root is no listed file
                FoundItem item = rec.item;
                ctx.RenumberLoadedItem(item);
                sample.Offer(item);
            }
            first = false;
            return true;
        });
        // A sector that cannot be read now tells nothing (a failing disk
        // is not refused for it): the save reports what it cannot read.
        const std::unique_ptr<ItemDataReader> reader = ctx.ItemData();
        const std::optional<uint32_t> now = reader ? ListedContentDigest(sample.Files(), *reader) : std::nullopt;
        if (now && *now != bytes::Le32(savedHeader, hdr::kListedContentDigest))
            return "the drive found does not hold the files scanned";
    }
    return {};
}

}  // namespace

bool IsLoadableScanInfo(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> header;
    if (!in || !ReadHeader(in, header)) return false;
    if (!HasSavedSignatures(header) || !HeaderNamesAnEngine(header)) return false;
    const EngineFactory create = RegisteredEngine(EngineOfHeader(header));
    const std::unique_ptr<EngineContext> ctx = create ? create(EngineSetup{}) : nullptr;
    return ctx && ctx->Offers(EngineOp::ReadScanInfo);
}

int LoadScanInfo(const ScanInfoLoadRequest& request) {
    const std::string& path = request.path;
    IScanProgress* progress = request.progress;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (IQuestionSink* q = request.questions)
            q->Ask(LoadString(IDS_CANNOT_OPEN_SCAN_INFO), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return 0;
    }
    *request.running = 1;
    *request.abort = 0;
    request.started();
    request.log(LoadString(IDS_OPENING_SAVED_SCAN_INFO), true);
    request.log(LoadString(IDS_PROCESS_STARTED), false);
    request.log(LoadString(IDS_STARTED_ON) + LogTime(), false);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < 2 * kSavedBlockSize) return RefuseLoad(request, "the file is too short");
    // A file whose checksums do not hold is damaged: nothing of it is
    // believed, and the user is told what failed. A file written with
    // checksums is checked before its signatures and trailer kind, so that
    // damage there is named too rather than taken for another kind of file.
    const auto refuseDamaged = [&](const std::string& damage) {
        if (IQuestionSink* q = request.questions)
            q->Ask(LoadString(IDS_CANNOT_OPEN_SCAN_INFO) + "\n\n" + damage, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return RefuseLoad(request, damage);
    };
    if (CarriesScanInfoChecksums(file.Get(), size)) {
        if (const std::string damage = ScanInfoDamage(file.Get(), size); !damage.empty())
            return refuseDamaged(damage);
    }
    std::vector<uint8_t> header(kScanInfoHeaderSize, 0);
    if (!ReadFullAt(file.Get(), 0, header.data(), header.size()) || !HasSavedSignatures(header))
        return RefuseLoad(request, "not a saved scan");
    if (!HeaderNamesAnEngine(header)) return RefuseLoad(request, "no file system is named");
    uint8_t trailerKind = 0;
    if (!ReadFullAt(file.Get(), size - kSavedBlockSize + kInfoKindOffset, &trailerKind, 1) ||
        trailerKind != INFO_KIND_SCAN_INFO)
        return RefuseLoad(request, "the file is cut short or is not a saved scan");
    // Without the mark, bytes after the trailer's record are damage too.
    if (const std::string damage = ScanInfoDamage(file.Get(), size); !damage.empty()) return refuseDamaged(damage);

    const EngineKind kind = EngineOfHeader(header);
    const EngineFactory create = RegisteredEngine(kind);
    const auto cannotLoad = [&] {
        return RefuseLoad(request, std::string("the ") + EngineName(kind) + " engine cannot load saved scans");
    };
    if (!create) return cannotLoad();

    // Everything is read into fresh structures first; the current scan is
    // replaced only when the whole file was accepted.
    auto loaded = std::make_shared<LoadedScan>();
    loaded->header = header;  // as read: the restore may renumber the source disk
    auto source = std::make_unique<DriveNode>();
    EngineSetup setup = request.setup;
    // The engine's restore places its volume from the file, read through the
    // route of the source the scan was made of, whatever source is chosen now.
    setup.volume = nullptr;
    setup.range = nullptr;
    setup.drive = {};  // the source node is read from the file after the engine data
    loaded->sink = setup.sink;
    std::unique_ptr<EngineContext> ctx = create(setup);
    if (!ctx) return RefuseLoad(request, "no engine context");
    if (!ctx->Offers(EngineOp::ReadScanInfo)) return cannotLoad();
    FileScanIn body(file.Get(), kScanInfoHeaderSize, size - kSavedBlockSize, request);
    const int restored = ctx->ReadScanInfo(header, body);
    if (restored == 0) return RefuseLoad(request, "the engine data was refused");

    // The rest up to the trailer: drive list, source node, item records.
    loaded->tail.offset = body.Position();
    loaded->tail.length = body.Remaining();
    body.StartCrc();
    OwnedDriveList drives;
    DriveNode* tail = nullptr;
    const unsigned nodeCount = bytes::Le16(header, hdr::kNodeCount);
    if (body.Remaining() < uint64_t{nodeCount} * kDriveNodeRecordSize)
        return RefuseLoad(request, "the drive list is cut short");
    for (unsigned i = 0; i < nodeCount; ++i) {
        auto node = std::make_unique<DriveNode>();
        if (!ReadNodeRecords(body, *node)) return RefuseLoad(request, "a drive record is damaged");
        DriveNode* raw = node.release();
        if (tail) tail->next = raw;
        else drives.head = raw;
        tail = raw;
    }
    if (!ReadNodeRecords(body, *source)) return RefuseLoad(request, "the source record is damaged");
    loaded->tail.itemsAt = body.Position();

    ItemBlocks items;
    if (!items.Read(body)) return RefuseLoad(request, "the drive list and item records cannot be read");
    if (!items.whole) return RefuseLoad(request, "the item records are damaged");
    if (items.records == 0) return RefuseLoad(request, "the file holds no item records, not even the scan's root");
    loaded->tail.crc = body.Crc();
    loaded->tail.path = path;
    loaded->tail.fd = std::move(file);
    if (const std::string why = SourceMismatch(request, *ctx, loaded->header, drives.head, *source, items);
        !why.empty()) {
        if (IQuestionSink* q = request.questions)
            q->Ask(LoadString(IDS_SOURCE_DRIVE_NOT_FOUND), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return RefuseLoad(request, why);
    }
    // An item whose place on the volume holds another file now is listed,
    // and not saved with that file's bytes.
    std::vector<bool> changed;
    {
        const BlockItems files(items, *ctx);
        changed.assign(files.Count(), false);
        ctx->FindChangedLoadedItems(files, changed);
    }
    std::vector<ItemBlocks::At>().swap(items.listed);

    // Accepted: the loaded scan takes the place of the current one. The
    // console's own settings (masks, signature lists) stay.
    EngineContext& live = *ctx;
    ScanSink& sink = *setup.sink;
    loaded->context = &live;
    loaded->source = source.get();
    KeepLoadedScan(request.owner, nullptr);
    LoadedScanParts parts;
    parts.drives = drives.head;
    parts.tail = tail;
    parts.source = source.release();
    parts.context = std::move(ctx);
    drives.head = nullptr;
    request.replaceScan(std::move(parts));

    EngineCounters counters;
    size_t fileItem = 0;
    uint64_t changedCount = 0;
    const int64_t range = bytes::Le32(header, hdr::kEntryCount);
    const std::string entriesText = " " + LoadString(IDS_ENTRIES_FOUND);
    std::string text;
    items.ForEach(
        [&](const ScanInfoItem& rec) {
            ++counters.foundEntries;
            if (counters.foundEntries == 1) {
                // The root: a new classic tree; the record itself is not filed.
                ++counters.foundFolders;
                if (progress) {
                    progress->SetMainRange(0, range);
                    progress->SetMainStep(1);
                }
                request.newRoot();
            } else {
                FoundItem item = rec.item;
                const bool folder = (item.attr & FOUND_ATTR_FOLDER) != 0;
                if (folder) {
                    ++counters.foundFolders;
                } else if (item.attr != 0) {
                    counters.foundBytes += item.size;
                    ++counters.foundFiles;
                }
                if (item.attr != 0) {
                    PrepareLoadedItem(live, item);
                    if (changed[fileItem++]) {
                        item.flags |= FOUND_FLAG_CHANGED;
                        ++changedCount;
                    }
                    sink.File(item, rec.name);
                }
                if (progress) {
                    text.clear();
                    text += std::to_string(counters.foundEntries);
                    text += entriesText;
                    progress->SetText(IDC_SCAN_TEXT_1, text);
                    progress->StepMain();
                }
            }
            if ((counters.foundEntries & 0xFFF) == 0) {
                live.SetCounters(counters);
                sink.ShowTotals(counters);
            }
            return *request.abort == 0;
        },
        true);
    live.SetCounters(counters);
    sink.ShowTotals(counters);
    if (changedCount != 0)
        request.log(std::to_string(changedCount) +
                        " item(s) changed since the scan: the volume holds other files in their "
                        "place now; they are listed and will not be saved",
                    false);
    request.finished(restored);

    // A load stopped early shows part of the file: saved again, it is saved
    // from what is shown.
    if (!*request.abort) KeepLoadedScan(request.owner, std::move(loaded));
    if (*request.abort) {
        request.log(LoadString(IDS_PROCESS_ABORTED_BY_USER), false);
        request.log(LoadString(IDS_ABORTED_ON) + LogTime(), false);
    } else {
        request.log(LoadString(IDS_PROCESS_COMPLETED), false);
        request.log(LoadString(IDS_COMPLETED_ON) + LogTime(), false);
    }
    return restored;
}

}  // namespace morvane
