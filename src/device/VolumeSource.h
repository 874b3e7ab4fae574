#pragma once
// What an engine reads: the sectors of one volume, as a view over the source
// of the whole disk (or image file) the volume lies on. View sector 0 is the
// disk's sector Origin(): the volume's first sector, or the disk's own first
// sector when the scan numbers sectors from the disk's start (a sector range,
// a saved scan made so). The view has no end of its own: a read past the
// volume reaches the next sectors of the disk, and the disk's source decides
// what lies beyond its end (an engine reads a backup boot sector there).
//
// How a read that the disk does not deliver is answered is the engine's
// (ReadRules): an image file's short read under its ShortReadRule, and a
// failed device read as the device left the buffer or cleared. The format
// probes read the disk under their own rule (Probes()).
//
// Which disk or file the view reads is the source's identity
// (device/SourceIdentity.h): the scan worker, the saved-scan code and the
// saver know it; an engine does not.
#include <cstdint>
#include <memory>
#include <string>

#include "device/BlockSource.h"

namespace morvane {

struct SourceIdentity;  // device/SourceIdentity.h

// How one engine's reads answer what the disk does not deliver.
struct ReadRules {
    ShortReadRule image = ShortReadRule::Reject;  // an image file read that comes up short
    bool zeroFailedDeviceReads = false;           // a failed device read leaves zeros, not what the device left
};

// A source whose failed reads leave the buffer cleared.
class ZeroOnFailureSource final : public BlockSource {
public:
    explicit ZeroOnFailureSource(std::shared_ptr<BlockSource> inner) : m_inner(std::move(inner)) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    uint64_t SectorCount() const override { return m_inner->SectorCount(); }
    uint32_t SectorSize() const override { return m_inner->SectorSize(); }
    bool Present() const override { return m_inner->Present(); }
    std::string LocalPath() const override { return m_inner->LocalPath(); }

private:
    std::shared_ptr<BlockSource> m_inner;
};

class DiskReads;  // the disk of a view, opened on first use (VolumeSource.cpp)

class VolumeSource final : public BlockSource {
public:
    // Made by OpenVolume (device/SourceIdentity.h).
    VolumeSource(std::shared_ptr<const SourceIdentity> identity, std::shared_ptr<DiskReads> disk, uint64_t origin,
                 bool absolute, std::shared_ptr<const SourceIdentity> rangeIdentity,
                 std::shared_ptr<DiskReads> rangeDisk);
    ~VolumeSource() override;

    // Reads at view sector `sector`: the disk's sector Origin() + sector
    // (the sum wraps, and the disk refuses what it then does not hold).
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    // Reads at the disk's own sector numbers, under the same rules.
    bool ReadAbsolute(uint64_t sector, void* buffer, uint32_t byteCount) const;
    // Whether the disk or image file is still there (opens it when needed).
    bool Present() const override;
    // The local device or file read, so that work files are never placed on
    // it: the identity's image path when it has one, else the disk's.
    std::string LocalPath() const override;

    // The disk's sector at view sector 0.
    uint64_t Origin() const { return m_origin; }
    // Whether the view numbers sectors from the disk's start (Origin() is 0)
    // rather than from the volume's.
    bool Absolute() const { return m_absolute; }
    // Whether many failed reads in a row may mean the device went away (not
    // so for an image file: its reads fail where it has no sectors).
    bool FailuresMayMeanGone() const;
    // The whole disk under the engine's rules, numbered from its start.
    BlockSource& Disk() const;
    // The whole disk as the format probes read it: an image file under
    // ShortReadRule::Reject with the file's length as its size, a device as
    // it answers.
    BlockSource& Probes() const;
    // The view a sector-range scan of the same drive reads: from the disk's
    // start (Absolute()), over the disk the placement named for a range.
    std::shared_ptr<VolumeSource> SectorRange() const;

    // Where the sectors come from; for the saved-scan code and the saver.
    const SourceIdentity& Identity() const { return *m_identity; }

private:
    std::shared_ptr<const SourceIdentity> m_identity;
    std::shared_ptr<DiskReads> m_disk;
    uint64_t m_origin;
    bool m_absolute;
    std::shared_ptr<const SourceIdentity> m_rangeIdentity;
    std::shared_ptr<DiskReads> m_rangeDisk;
};

}  // namespace morvane
