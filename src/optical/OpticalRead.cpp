#include "optical/OpticalRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

#include "optical/MmcCommands.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "platform/ByteReader.h"
#include "scan/FoundItem.h"

namespace morvane {

namespace {

// Payload, size in the transfer (or the image file) and offset of the user
// data of one sector in each data mode.
struct ModeLayout {
    uint32_t payload = 0;
    uint32_t unit = 0;
    uint32_t skip = 0;
};

bool LayoutOf(uint8_t dataMode, ModeLayout& out) {
    switch (dataMode) {
    case OPTICAL_MODE_RAW: out = {kRawSector, kRawSector, 0}; return true;
    case OPTICAL_MODE_1: out = {kCookedSector, kCookedSector, 0}; return true;
    case OPTICAL_MODE_2: out = {kCookedSector, kRawSector, 24}; return true;
    case OPTICAL_MODE_2_FORM2: out = {kForm2Payload, kRawSector, 24}; return true;
    default: return false;
    }
}

// On a DVD or BD the family stands for the read kind; on a CD the caller's
// read kind counts. 0 for a family or read kind without a defined command.
int EffectiveReadKind(uint8_t family, int readKind) {
    if (family == MEDIA_DVD || family == MEDIA_BD) return family;
    if (family == MEDIA_CD && readKind >= 1 && readKind <= 3) return readKind;
    return 0;
}

void ZeroHead(std::span<uint8_t> buffer) {
    if (!buffer.empty()) std::memset(buffer.data(), 0, std::min<size_t>(4, buffer.size()));
}

// A raw sector's header decides where its user data lies: mode byte 15 = 1
// (Mode 1) at 16, 2048 bytes; 2 (Mode 2) at 24, 2324 bytes for Form 2 (bit 5
// of the submode byte 18), else 2048. Other values keep what was given.
void RawPayloadOf(std::span<const uint8_t> raw, uint32_t& skip, uint32_t& payload) {
    switch (bytes::U8(raw, 15)) {
    case 1:
        skip = 16;
        payload = kCookedSector;
        break;
    case 2:
        skip = 24;
        payload = (bytes::U8(raw, 18) & 0x20) ? kForm2Payload : kCookedSector;
        break;
    default: break;
    }
}

// Whether count sectors from first stay inside the 32-bit address space.
bool RangeFits(uint32_t first, uint32_t count) { return count == 0 || uint64_t{first} + count - 1 <= UINT32_MAX; }

// Copies `payload` bytes from src at `skip` to dst at slot x payload; false
// when either side would be left.
bool Place(std::span<uint8_t> dst, uint64_t slot, std::span<const uint8_t> src, uint32_t skip, uint32_t payload) {
    const uint64_t at = slot * payload;
    if (!bytes::Fits(src.size(), skip, payload) || at > dst.size() || dst.size() - at < payload) return false;
    std::memcpy(dst.data() + at, src.data() + skip, payload);
    return true;
}

// Reads exactly out.size() bytes at offset; a short read is a failure.
bool PreadAll(int fd, uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The largest number of 2048-byte sectors an optical medium holds (128 GiB,
// above the largest BD): a file size beyond it is damaged.
constexpr uint64_t kMaxFileSectors = uint64_t{1} << 26;

}  // namespace

// One command of at most 50 sectors. Sector j of the command is placed at
// (slot + j) x its payload in `out` (slot is the caller's index of `first`).
bool OpticalSectorReader::ReadCommand(std::span<uint8_t> out, uint32_t first, uint32_t count, uint8_t dataMode,
                                      int readKind, uint64_t slot) {
    ModeLayout layout;
    if (!LayoutOf(dataMode, layout)) return false;
    m_nOpticalSectorSize = static_cast<int>(layout.payload);
    const int kind = EffectiveReadKind(m_family, readKind);
    if (!m_drive || kind == 0 || count == 0 || count > kOpticalMaxSectorsPerCommand || !RangeFits(first, count))
        return false;

    // READ CD for raw and Mode 2 sectors of a CD read by mode; READ(10),
    // which answers 2048 bytes of user data a sector, for everything else.
    const bool readCd = m_family == MEDIA_CD && kind == OPTICAL_READ_BY_MODE && dataMode != OPTICAL_MODE_1;
    const uint32_t unit = readCd ? kRawSector : kCookedSector;
    const uint32_t nominal = readCd ? layout.payload : kCookedSector;
    if ((slot + count) * nominal > out.size()) return false;

    // The command's buffer is one the thread keeps (at most 50 raw sectors):
    // a read allocates nothing.
    thread_local std::vector<uint8_t> work;
    work.assign(size_t{count} * unit, 0);
    const Cdb cdb = readCd ? ReadCdCdb(first, count, READ_CD_ANY_TYPE, READ_CD_WHOLE_SECTOR)
                           : Read10Cdb(first, static_cast<uint16_t>(count));
    const MmcResult r = m_drive->Execute(cdb, work, kMmcReadTimeoutMs);
    if (r.Ok() && r.transferred >= work.size()) {
        if (!readCd || dataMode == OPTICAL_MODE_RAW) {
            std::memcpy(out.data() + slot * unit, work.data(), work.size());
            m_nOpticalSectorSize = static_cast<int>(work.size());
            return true;
        }
        // Mode 2: each sector's own header says where its payload lies.
        for (uint32_t j = 0; j < count; ++j) {
            const std::span<const uint8_t> raw(work.data() + size_t{j} * unit, unit);
            uint32_t skip = layout.skip, payload = layout.payload;
            RawPayloadOf(raw, skip, payload);
            if (!Place(out, slot + j, raw, skip, payload)) return false;
            m_nOpticalSectorSize = static_cast<int>(payload);
        }
        return true;
    }
    // A cooked read that the command could not do is tried once as a plain
    // read of the block device, unless the device itself failed.
    if (dataMode != OPTICAL_MODE_1 || r.IsDeviceError()) return false;
    std::vector<uint8_t>& cooked = work;
    cooked.assign(size_t{count} * kCookedSector, 0);
    const MmcResult c = m_drive->ReadCooked(uint64_t{first} * kCookedSector, cooked);
    if (!c.Ok() || c.transferred != cooked.size()) return false;
    std::memcpy(out.data() + slot * kCookedSector, cooked.data(), cooked.size());
    m_nOpticalSectorSize = static_cast<int>(cooked.size());
    return true;
}

int OpticalSectorReader::OpticalReadSectors(std::span<uint8_t> buffer, uint32_t first, uint32_t count, uint8_t dataMode,
                                            int readKind) {
    if (count > kOpticalMaxSectorsPerCommand)
        return OpticalReadSectorsOneByOne(first, count, buffer, dataMode, readKind);
    if (ReadCommand(buffer, first, count, dataMode, readKind, 0)) return 1;
    ZeroHead(buffer);
    return 0;
}

int OpticalSectorReader::OpticalReadSectorsOneByOne(uint32_t first, uint32_t count, std::span<uint8_t> buffer,
                                                    uint8_t dataMode, int readKind) {
    ModeLayout layout;
    const bool known = LayoutOf(dataMode, layout);
    if (count == 0) return 0;
    // The whole request must fit the buffer at the mode's usual payload.
    if (!known || !RangeFits(first, count) || uint64_t{count} * layout.payload > buffer.size() ||
        EffectiveReadKind(m_family, readKind) == 0 || !m_drive) {
        ZeroHead(buffer);
        return 0;
    }
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        result = ReadCommand(buffer, first + i, 1, dataMode, readKind, i) ? 1 : 0;
        if (!result) ZeroHead(buffer);
    }
    return result;
}

int OpticalSectorReader::ReadRawAudioSectors(uint32_t first, uint32_t count, std::span<uint8_t> buffer) {
    if (!m_drive || count == 0 || !RangeFits(first, count) || uint64_t{count} * kRawSector > buffer.size()) return 0;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, kOpticalMaxSectorsPerCommand);
        const std::span<uint8_t> piece = buffer.subspan(size_t{done} * kRawSector, size_t{n} * kRawSector);
        const MmcResult r = m_drive->Execute(ReadCdCdb(first + done, n, READ_CD_CDDA, READ_CD_USER_DATA), piece,
                                             kMmcReadTimeoutMs);
        if (!r.Ok() || r.transferred != piece.size()) return 0;
        done += n;
    }
    m_nOpticalSectorSize = static_cast<int>(count * kRawSector);
    return 1;
}

int OpticalReadImageSectors(const OpticalImageSource& source, uint32_t first, uint32_t count, std::span<uint8_t> buffer,
                            uint8_t dataMode, int readKind, int& sectorSize) {
    ModeLayout layout;
    const int kind = EffectiveReadKind(source.family, readKind);
    if (!LayoutOf(dataMode, layout) || kind == 0 || count == 0 || !RangeFits(first, count)) {
        ZeroHead(buffer);
        return 0;
    }
    // Mode 1 sectors are raw 2352-byte sectors when read by mode, else the
    // image is taken as cooked; Mode 2 and raw reads take raw sectors.
    if (dataMode == OPTICAL_MODE_1 && kind == OPTICAL_READ_BY_MODE) layout = {kCookedSector, kRawSector, 16};
    if (source.cookedImage) layout = {kCookedSector, kCookedSector, 0};
    sectorSize = static_cast<int>(layout.payload);
    if (uint64_t{count} * layout.payload > buffer.size()) {
        ZeroHead(buffer);
        return 0;
    }
    const int fd = ::open(source.imagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZeroHead(buffer);
        return 0;
    }
    const bool raw = layout.unit == kRawSector && dataMode != OPTICAL_MODE_RAW;
    std::vector<uint8_t> sector(layout.unit);
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = (uint64_t{first} + i) * layout.unit;
        bool ok = PreadAll(fd, offset, sector) || PreadAll(fd, offset, sector);
        if (ok) {
            uint32_t skip = layout.skip, payload = layout.payload;
            if (raw && dataMode != OPTICAL_MODE_1) {
                if (source.rawSignatureScan) payload = kCookedSector;
                else RawPayloadOf(sector, skip, payload);
            } else if (raw) {
                const uint8_t mode = sector[15];
                if (mode == 1) skip = 16;
                else if (mode == 2) skip = 24;
            }
            ok = Place(buffer, i, sector, skip, payload);
            if (ok) sectorSize = static_cast<int>(payload);
        }
        if (!ok) ZeroHead(buffer);
        result = ok ? 1 : 0;
    }
    ::close(fd);
    return result;
}

const OpticalFileExtents* OpticalFindFileExtents(const std::vector<OpticalFileExtents>& extents, uint32_t first) {
    const auto file = std::find_if(extents.begin(), extents.end(),
                                   [&](const OpticalFileExtents& f) { return f.key == first; });
    return file != extents.end() ? &*file : nullptr;
}

std::vector<OpticalFilePiece> OpticalFilePieces(const OpticalFileExtents& list, uint64_t size) {
    std::vector<OpticalFilePiece> out;
    const size_t n = std::min(list.lengths.size(), list.sectors.size());
    uint64_t left = size;
    for (size_t k = 0; k < n && left > 0; ++k) {
        OpticalFilePiece p;
        p.hole = list.HoleAt(k);
        p.sector = p.hole ? 0 : list.sectors[k] + list.OffsetAt(k) / kCookedSector;
        p.offset = p.hole ? 0 : list.OffsetAt(k) % kCookedSector;
        p.bytes = std::min<uint64_t>(list.lengths[k], left);
        if (p.bytes == 0) continue;
        left -= p.bytes;
        if (!out.empty()) {
            OpticalFilePiece& last = out.back();
            const uint64_t lastEnd = uint64_t{last.sector} * kCookedSector + last.offset + last.bytes;
            if (p.hole && last.hole) {
                last.bytes += p.bytes;
                continue;
            }
            if (!p.hole && !last.hole && lastEnd == uint64_t{p.sector} * kCookedSector + p.offset) {
                last.bytes += p.bytes;
                continue;
            }
        }
        out.push_back(p);
    }
    return out;
}

std::vector<uint32_t> OpticalGetFileSectors(uint8_t attribute, const std::vector<OpticalFileExtents>& extents,
                                            uint32_t first, uint64_t size, bool useExtents) {
    const uint64_t unit = (attribute & FOUND_ATTR_AUDIO_TRACK) ? kRawSector : kCookedSector;
    const uint64_t capacity = std::min(size / unit + (size % unit != 0 ? 1 : 0), kMaxFileSectors);
    std::vector<uint32_t> out;
    if (useExtents) {
        if (const OpticalFileExtents* file = OpticalFindFileExtents(extents, first)) {
            const size_t n = std::min(file->lengths.size(), file->sectors.size());
            for (size_t k = 0; k < n && out.size() < capacity; ++k) {
                if (file->HoleAt(k)) continue;
                // An extent covers its length rounded up to whole units.
                const uint64_t bytes = uint64_t{file->lengths[k]} + file->OffsetAt(k);
                const uint64_t units = bytes / unit + (bytes % unit != 0 ? 1 : 0);
                const uint64_t room = uint64_t{UINT32_MAX} - file->sectors[k] + 1;
                const uint64_t take = std::min({units, room, capacity - out.size()});
                for (uint64_t s = 0; s < take; ++s) out.push_back(static_cast<uint32_t>(file->sectors[k] + s));
            }
        }
        return out;
    }
    const uint64_t take = std::min(capacity, uint64_t{UINT32_MAX} - first + 1);
    out.resize(static_cast<size_t>(take));
    std::iota(out.begin(), out.end(), first);
    return out;
}

namespace {

// A UDF File Entry (tag 261) or Extended File Entry (tag 266) of a regular
// file (ICB file type 5) holds the file's data itself, after its extended
// attributes: that data is moved to the start of the buffer, when it lies
// wholly inside the sector.
void MoveEmbeddedData(std::span<uint8_t> buffer) {
    const std::span<uint8_t> unit = buffer.first(std::min<size_t>(buffer.size(), kCookedSector));
    size_t eaField = 0, base = 0;
    switch (bytes::Le16(unit, 0)) {
    case 261:
        eaField = 168;
        base = 176;
        break;
    case 266:
        eaField = 208;
        base = 216;
        break;
    default: return;
    }
    if (!bytes::Fits(unit, base, 0) || bytes::U8(unit, 27) != 5) return;
    const uint64_t start = base + uint64_t{bytes::Le32(unit, eaField)};
    const uint64_t length = bytes::Le32(unit, eaField + 4);
    if (start > unit.size() || length > unit.size() - start) return;
    std::memmove(unit.data(), unit.data() + start, static_cast<size_t>(length));
}

}  // namespace

int OpticalReadFileSector(uint32_t first, const OpticalFileSource& source, std::span<uint8_t> buffer, uint32_t count,
                          uint8_t embedded, uint8_t attribute, uint8_t dataMode, int& sectorSize) {
    const bool audio = (attribute & FOUND_ATTR_AUDIO_TRACK) != 0;
    int result = 0;
    if (source.reader) {
        const uint8_t family = source.reader->Family();
        const uint8_t mode = family == MEDIA_CD ? dataMode : OPTICAL_MODE_1;
        result = audio ? source.reader->ReadRawAudioSectors(first, count, buffer)
                       : source.reader->OpticalReadSectors(buffer, first, count, mode, family);
        sectorSize = source.reader->SectorSize();
    } else if (source.image && !audio) {
        const uint8_t family = source.image->family;
        const uint8_t mode = family == MEDIA_CD ? dataMode : OPTICAL_MODE_1;
        const int kind = source.image->rawSignatureScan ? 2 : family;
        result = OpticalReadImageSectors(*source.image, first, count, buffer, mode, kind, sectorSize);
    } else {
        ZeroHead(buffer);
        return 0;
    }
    if (result && embedded) MoveEmbeddedData(buffer);
    return result;
}

OpticalMediumReader::OpticalMediumReader(const OpticalContext& ctx)
    : m_family(ctx.reader ? ctx.reader->Family() : (ctx.mediaFamily ? ctx.mediaFamily : ctx.media.mediaFamily)),
      m_drive(ctx.drive) {
    MmcTransport* drive = m_drive ? m_drive.get() : (ctx.reader ? ctx.reader->Drive() : nullptr);
    if (drive) {
        m_reader = std::make_unique<OpticalSectorReader>(drive, m_family);
        m_source.reader = m_reader.get();
    } else if (!ctx.imagePath.empty()) {
        m_image.imagePath = ctx.imagePath;
        m_image.family = m_family;
        m_image.cookedImage = ctx.cookedImage != 0;
        m_source.image = &m_image;
    }
}

}  // namespace morvane
