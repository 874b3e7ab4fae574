#include "device/VolumeSource.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "device/SourceIdentity.h"

namespace morvane {

namespace volume_source {

// A disk that could not be opened (no opener): every read fails.
class NoSource final : public BlockSource {
public:
    bool Read(uint64_t, void*, uint32_t) override { return false; }
    bool Present() const override { return false; }
};

// The probes' view of an image file: its reads as the file answers them, and
// the file's length (looked at each time: the file may not be there yet) as
// the bound of what a probe may size a find to.
class ProbeImage final : public BlockSource {
public:
    ProbeImage(std::shared_ptr<BlockSource> file, std::string path)
        : m_file(std::move(file)), m_path(std::move(path)) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return m_file->Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override {
        if (m_path.empty()) return 0;
        std::error_code error;  // a file that is not there has no length
        const uintmax_t size = std::filesystem::file_size(m_path, error);
        return error ? 0 : size / 512;
    }
    bool Present() const override { return m_file->Present(); }
    std::string LocalPath() const override { return m_path; }

private:
    std::shared_ptr<BlockSource> m_file;
    std::string m_path;
};

// A view's sectors as the probes read them: the disk's probe reads from the
// view's origin on, bounded by what the disk holds from there (0: unknown,
// as for the disk).
class ProbeView final : public BlockSource {
public:
    ProbeView(std::shared_ptr<DiskReads> disk, uint64_t origin) : m_disk(std::move(disk)), m_origin(origin) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    uint64_t SectorCount() const override;
    bool Present() const override;
    std::string LocalPath() const override;

private:
    std::shared_ptr<DiskReads> m_disk;
    uint64_t m_origin;
};

std::shared_ptr<BlockSource> OrNoSource(std::shared_ptr<BlockSource> source) {
    if (source) return source;
    return std::make_shared<NoSource>();
}

}  // namespace volume_source

bool ZeroOnFailureSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (m_inner->Read(sector, buffer, byteCount)) return true;
    std::memset(buffer, 0, byteCount);
    return false;
}

bool SameDisk(const SourceIdentity& a, const SourceIdentity& b) {
    if (a.fromImage != b.fromImage) return false;
    return a.fromImage ? a.imagePath == b.imagePath : a.driveByte == b.driveByte;
}

// ---------------------------------------------------------------- the disk

// The disk (or image file) of a view, as the engine and the probes read it.
// The source is opened on the first read, once, so that a context that never
// reads (one made only to ask what its engine offers) opens nothing.
class DiskReads final : public BlockSource {
public:
    DiskReads(const SourceIdentity& identity, SourceOpener openDrive, ImageOpener openImage)
        : m_identity(identity), m_openDrive(std::move(openDrive)), m_openImage(std::move(openImage)) {}

    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        return Ruled().Read(sector, buffer, byteCount);
    }
    uint64_t SectorCount() const override { return Ruled().SectorCount(); }
    bool Present() const override { return Ruled().Present(); }
    std::string LocalPath() const override { return Ruled().LocalPath(); }

    // The engine's reads: the image file's source, a drive's source with
    // failed reads cleared.
    BlockSource& Ruled() const {
        std::call_once(m_ruledOnce, [this] {
            if (m_identity.fromImage) m_ruled = Image();
            else m_ruled = std::make_shared<ZeroOnFailureSource>(Drive());
        });
        return *m_ruled;
    }

    BlockSource& Probes() const {
        std::call_once(m_probesOnce, [this] {
            if (m_identity.fromImage)
                m_probes = std::make_shared<volume_source::ProbeImage>(Image(), m_identity.imagePath);
            else m_probes = Drive();
        });
        return *m_probes;
    }

private:
    std::shared_ptr<BlockSource> Image() const {
        return volume_source::OrNoSource(m_openImage ? m_openImage(m_identity.imagePath) : nullptr);
    }
    // The drive's source, the same object for the engine and the probes.
    std::shared_ptr<BlockSource> Drive() const {
        std::call_once(m_driveOnce, [this] {
            m_drive = volume_source::OrNoSource(m_openDrive ? m_openDrive(m_identity.driveByte) : nullptr);
        });
        return m_drive;
    }

    const SourceIdentity m_identity;
    const SourceOpener m_openDrive;
    const ImageOpener m_openImage;
    mutable std::once_flag m_ruledOnce, m_probesOnce, m_driveOnce;
    mutable std::shared_ptr<BlockSource> m_ruled, m_probes, m_drive;
};

// ---------------------------------------------------------------- the probes' view

namespace volume_source {

bool ProbeView::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (sector > UINT64_MAX - m_origin) return false;  // no sector of the disk
    return m_disk->Probes().Read(m_origin + sector, buffer, byteCount);
}

uint64_t ProbeView::SectorCount() const {
    const uint64_t disk = m_disk->Probes().SectorCount();
    return disk > m_origin ? disk - m_origin : 0;
}

bool ProbeView::Present() const { return m_disk->Probes().Present(); }

std::string ProbeView::LocalPath() const { return m_disk->Probes().LocalPath(); }

}  // namespace volume_source

// ---------------------------------------------------------------- the view

VolumeSource::VolumeSource(std::shared_ptr<const SourceIdentity> identity, std::shared_ptr<DiskReads> disk,
                           uint64_t origin, bool absolute)
    : m_identity(std::move(identity)),
      m_disk(std::move(disk)),
      m_origin(origin),
      m_absolute(absolute),
      m_probes(std::make_unique<volume_source::ProbeView>(m_disk, origin)) {}

VolumeSource::~VolumeSource() = default;

bool VolumeSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (sector > UINT64_MAX - m_origin) return false;  // no sector of the disk
    return m_disk->Read(m_origin + sector, buffer, byteCount);
}

bool VolumeSource::Present() const { return m_disk->Present(); }

std::string VolumeSource::LocalPath() const {
    if (!m_identity->imagePath.empty()) return m_identity->imagePath;
    return m_disk->LocalPath();
}

bool VolumeSource::FailuresMayMeanGone() const { return !m_identity->fromImage; }

uint64_t VolumeSource::DiskSectorCount() const { return m_disk->SectorCount(); }

std::shared_ptr<VolumeSource> OpenVolume(const VolumePlacement& placement, SourceOpener openDrive,
                                         ImageOpener openImage) {
    auto identity = std::make_shared<const SourceIdentity>(placement.source);
    auto disk = std::make_shared<DiskReads>(placement.source, std::move(openDrive), std::move(openImage));
    return std::make_shared<VolumeSource>(std::move(identity), std::move(disk),
                                          placement.absolute ? 0 : placement.origin, placement.absolute);
}

std::shared_ptr<VolumeSource> OpenSectorRange(const VolumePlacement& placement, const VolumeSource& volume,
                                              SourceOpener openDrive, ImageOpener openImage) {
    auto identity = std::make_shared<const SourceIdentity>(placement.range);
    // A range on the volume's disk reads through the same opened source.
    auto disk = SameDisk(placement.range, volume.Identity())
                    ? volume.m_disk
                    : std::make_shared<DiskReads>(placement.range, std::move(openDrive), std::move(openImage));
    return std::make_shared<VolumeSource>(std::move(identity), std::move(disk), 0, true);
}

}  // namespace morvane
