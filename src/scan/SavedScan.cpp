#include "scan/SavedScan.h"

#include <algorithm>
#include <vector>

#include "device/DiskIdentity.h"
#include "device/SourceIdentity.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanSink.h"

namespace morvane {

namespace {

namespace sh = scaninfo_header;

constexpr size_t kImagePathField = 260;                  // UTF-16 units
constexpr size_t kImagePathUnits = kImagePathField - 1;  // the field keeps a terminating zero
constexpr size_t kChunkBytes = size_t{1} << 20;

// The image path as UTF-16 at its field; false (field untouched) when it
// does not fit whole.
bool PutImagePath(std::span<uint8_t> header, const std::string& path) {
    const std::u16string units = Utf8ToUtf16(path);
    if (units.size() > kImagePathUnits || header.size() < kScanInfoHeaderSize) return false;
    for (size_t i = 0; i < units.size(); ++i) bytes::PutLe16(header, sh::kImagePath + 2 * i, units[i]);
    return true;
}

std::string ImagePathOf(std::span<const uint8_t> header) {
    size_t units = 0;
    while (units < kImagePathField && bytes::Le16(header, sh::kImagePath + 2 * units) != 0) ++units;
    if (!bytes::Fits(header, sh::kImagePath, 2 * units)) return {};
    return Utf8FromUtf16LeBytes(header.data() + sh::kImagePath, units);
}

// Whether the engine's saved scans say how sectors were numbered: NTFS
// never numbers them from the disk's start, and leaves the field 0.
bool NumberingSaved(EngineKind kind) { return kind != EngineKind::Ntfs; }

// Whether the writer's source kinds 5..10 (the image kinds) need no disk
// search on load; NTFS goes by the no-search field alone.
bool ImageKindsUnsearched(EngineKind kind) { return kind != EngineKind::Ntfs; }

}  // namespace

bool PutSavedSource(std::span<uint8_t> header, const EngineContext& ctx) {
    const VolumeSource& volume = ctx.Volume();
    const SourceIdentity& source = volume.Identity();
    if (!PutImagePath(header, source.imagePath)) {
        ctx.Sink->Log(LoadString(IDS_SCAN_INFO_IMAGE_PATH_TOO_LONG) + source.imagePath);
        return false;
    }
    header[sh::kDriveByte] = source.driveByte;
    header[sh::kFromImage] = source.fromImage ? 1 : 0;
    if (NumberingSaved(ctx.Kind())) header[sh::kAbsoluteSectors] = volume.Absolute() ? 1 : 0;
    return true;
}

SavedSource SavedScanIn::LocateSource(std::span<uint8_t> header, EngineKind kind) {
    SavedSource out;
    if (header.size() < kScanInfoHeaderSize) return out;
    const uint8_t sourceKind = header[sh::kSourceKind];
    if (header[sh::kNoDiskSearch] != 0 || (ImageKindsUnsearched(kind) && sourceKind >= 5 && sourceKind <= 10)) {
        out.search = SavedSourceSearch::NotNeeded;
    } else {
        const int found = FindSavedSourceDisk(SavedDiskIdentityOf(header.data()));
        if (found < 0) return out;
        // The disk may carry another number than when the scan was saved:
        // it is read where it is now, and saved again under that number.
        header[sh::kDriveByte] = static_cast<uint8_t>(found);
        out.search = SavedSourceSearch::Found;
    }
    VolumePlacement p;
    p.source.driveByte = header[sh::kDriveByte];
    p.source.fromImage = header[sh::kFromImage] != 0;
    p.source.imagePath = ImagePathOf(header);
    p.absolute = NumberingSaved(kind) && header[sh::kAbsoluteSectors] != 0;
    p.origin = bytes::Le64(header, sh::kRangeStart);
    p.range = p.source;
    out.volume = OpenVolume(p, SourceDrives(header));
    out.firstSector = p.absolute ? p.origin : 0;
    return out;
}

bool WriteSavedPadded(SavedScanOut& out, std::span<const uint8_t> data, uint64_t length) {
    const uint64_t have = std::min<uint64_t>(data.size(), length);
    for (uint64_t done = 0; done < have;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(have - done, kChunkBytes));
        if (!out.Write(data.subspan(static_cast<size_t>(done), n))) return false;
        done += n;
    }
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(kChunkBytes, length - have)), 0);
    for (uint64_t left = length - have; left != 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        if (!out.Write(std::span<const uint8_t>(zeros.data(), n))) return false;
        left -= n;
    }
    return true;
}

}  // namespace morvane
