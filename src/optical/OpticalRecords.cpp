// The optical drive list: the drives found in sysfs (/sys/class/block/srN),
// disc images opened as media, and how a medium of the list is opened for
// commands.
#include "optical/OpticalRecords.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <utility>

#include "optical/OpticalDetect.h"
#include "optical/SimulatedMmcDrive.h"

namespace morvane {

namespace {

// Every source ever set stays alive, so that a reference handed out by
// CurrentOpticalDriveSource stays valid while another thread sets a new one.
struct SourceRegistry {
    std::mutex mutex;
    std::list<OpticalDriveSource> sources{OpticalDriveSource{}};
};

SourceRegistry& Registry() {
    static SourceRegistry registry;
    return registry;
}

// Device numbers above this are not believed (a made-up name, not a drive).
constexpr unsigned long kMaxDriveNumber = 1'000'000;

// The N of a block device named "srN" (N decimal digits), or false.
bool DriveNumber(const std::string& name, unsigned long& number) {
    if (name.size() < 3 || name.compare(0, 2, "sr") != 0 || name.size() > 9) return false;
    unsigned long n = 0;
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        n = n * 10 + static_cast<unsigned long>(name[i] - '0');
    }
    if (n > kMaxDriveNumber) return false;
    number = n;
    return true;
}

bool IsCueSheet(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".cue";
}

// The simulated disc of an image file: a CUE sheet with its BIN files, or
// any other file as an ISO of 2048-byte sectors.
bool LoadImageDisc(const std::string& path, SimulatedDisc& disc, std::string* error) {
    return IsCueSheet(path) ? SimulatedDisc::FromCue(path, disc, error) : SimulatedDisc::FromIso(path, disc, error);
}

std::unique_ptr<MmcTransport> OpenImageMedium(const std::string& path, std::string* error) {
    SimulatedDisc disc;
    if (!LoadImageDisc(path, disc, error)) return nullptr;
    return std::make_unique<SimulatedMmcDrive>(std::move(disc));
}

std::unique_ptr<MmcTransport> OpenDrive(const OpticalDriveOpener& open, const OpticalMedia& media, std::string* error) {
    if (open) return open(media, error);
    return OpenSgIoTransport(media.devicePath, error);
}

// The list's opener: image media through a simulated drive over the image,
// drives through the source's opener (SG_IO when it has none).
OpticalDriveOpener MakeOpener(OpticalDriveOpener driveOpener) {
    return [open = std::move(driveOpener)](const OpticalMedia& media,
                                           std::string* error) -> std::unique_ptr<MmcTransport> {
        if (!media.imagePath.empty()) return OpenImageMedium(media.imagePath, error);
        return OpenDrive(open, media, error);
    };
}

OpticalMedia& AppendMedium(OpticalDriveList& list) {
    OpticalMedia& media = list.media.emplace_back();
    media.driveIndex = list.driveCount;
    if (list.driveCount < std::numeric_limits<uint8_t>::max()) ++list.driveCount;
    return media;
}

}  // namespace

void SetOpticalDriveSource(OpticalDriveSource source) {
    SourceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.sources.push_back(std::move(source));
}

const OpticalDriveSource& CurrentOpticalDriveSource() {
    SourceRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.sources.back();
}

void EnumerateOpticalDrives(OpticalDriveList& list) { EnumerateOpticalDrives(list, CurrentOpticalDriveSource()); }

void EnumerateOpticalDrives(OpticalDriveList& list, const OpticalDriveSource& source) {
    if (!list.opener) list.opener = MakeOpener(source.open);
    namespace fs = std::filesystem;
    std::vector<std::pair<unsigned long, std::string>> drives;
    std::error_code ec;
    const fs::path block = fs::path(source.sysfsRoot) / "class" / "block";
    for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        unsigned long number = 0;
        if (DriveNumber(name, number)) drives.emplace_back(number, name);
    }
    std::sort(drives.begin(), drives.end());
    for (const auto& [number, name] : drives) {
        if (list.driveCount == std::numeric_limits<uint8_t>::max()) break;
        OpticalMedia& media = AppendMedium(list);
        media.driveName = name;
        media.devicePath = (fs::path(source.devRoot) / name).string();
        std::unique_ptr<MmcTransport> drive = OpenDrive(source.open, media, nullptr);
        if (!drive) continue;  // the record keeps only its index and names
        DetectMedia(list, media, *drive);
    }
}

bool AddImageMedium(OpticalDriveList& list, const std::string& path, std::string* error) {
    SimulatedDisc disc;
    if (!LoadImageDisc(path, disc, error)) return false;
    if (list.driveCount == std::numeric_limits<uint8_t>::max()) {
        if (error) *error = "too many optical media";
        return false;
    }
    if (!list.opener) list.opener = MakeOpener(CurrentOpticalDriveSource().open);
    OpticalMedia& media = AppendMedium(list);
    media.imagePath = path;
    media.driveName = std::filesystem::path(path).filename().string();
    media.devicePath = path;
    SimulatedMmcDrive drive(std::move(disc));
    DetectMedia(list, media, drive);
    return true;
}

std::unique_ptr<MmcTransport> OpenOpticalMedium(const OpticalDriveList& list, size_t index, std::string* error) {
    if (index >= list.media.size()) {
        if (error) *error = "no optical medium " + std::to_string(index);
        return nullptr;
    }
    const OpticalMedia& media = list.media[index];
    if (!media.imagePath.empty()) return OpenImageMedium(media.imagePath, error);
    return OpenDrive(list.opener, media, error);
}

void FreeOpticalDriveList(OpticalDriveList& list) {
    list.media.clear();
    list.extents.clear();
    list.selectedMedia = -1;
    list.driveCount = 0;
    list.mediaCount = 0;
    list.userDataOffset = list.bootIdStart = list.bootIdEnd = list.rootExtentOffset = list.volumeIdOffset = 0;
    list.capacityCorrected = 0;
    list.currentSession = -1;
    list.udfLabel.clear();
}

}  // namespace morvane
