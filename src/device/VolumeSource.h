#pragma once
// What an engine reads: the sectors of one volume, as a view over the source
// of the whole disk (or image file) the volume lies on. View sector 0 is the
// disk's sector Origin(): the volume's first sector, or the disk's own first
// sector for a view of the whole disk (a sector range, a saved scan made so).
// The view has no end of its own: a read past the volume reaches the next
// sectors of the disk, and the disk's source decides what lies beyond its end
// (an engine reads a backup boot sector there). An engine reads its view
// only, in the view's numbers; where the view lies on the disk is the
// placement's (device/SourceIdentity.h) and reaches what the user sees as a
// plain value.
//
// A read that the disk does not deliver is answered by one rule for every
// engine: it fails, and leaves zeros where nothing was read rather than what
// the buffer or the device held. The span read (device/SpanRead.h) finds the
// sectors of a failed read that can be read, those before the end of an
// image file among them. The format probes read
// the same view bounded by the image file's length (ForProbes()).
//
// Which disk or file the view reads is the source's identity
// (device/SourceIdentity.h): the scan worker, the saved-scan code and the
// saver know it; an engine does not.
#include <cstdint>
#include <memory>
#include <string>

#include "device/BlockSource.h"

namespace morvane {

struct SourceIdentity;   // device/SourceIdentity.h
struct VolumePlacement;  // device/SourceIdentity.h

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
    // Made by OpenVolume and OpenSectorRange (device/SourceIdentity.h).
    VolumeSource(std::shared_ptr<const SourceIdentity> identity, std::shared_ptr<DiskReads> disk, uint64_t origin,
                 bool absolute);
    ~VolumeSource() override;

    // Reads at view sector `sector`: the disk's sector Origin() + sector. A
    // sector whose disk number would pass the 64-bit numbers is refused
    // (false, the buffer untouched).
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    // Whether the disk or image file is still there (opens it when needed).
    bool Present() const override;
    // The local device or file read, so that work files are never placed on
    // it: the identity's image path when it has one, else the disk's.
    std::string LocalPath() const override;

    // The disk's sector at view sector 0; for the placement and the saved-scan code.
    uint64_t Origin() const { return m_origin; }
    // Whether the view is the whole disk, numbered from its start (Origin()
    // is 0) rather than from a volume's first sector.
    bool Absolute() const { return m_absolute; }
    // Whether many failed reads in a row may mean the device went away (not
    // so for an image file: its reads fail where it has no sectors).
    bool FailuresMayMeanGone() const;
    // The same view as the format probes read it, at the view's sector
    // numbers: an image file as it answers (a read it does not deliver whole
    // fails), bounded by the sectors of the file that lie from view sector 0
    // on; a device as it answers.
    BlockSource& ForProbes() const { return *m_probes; }
    // Sectors of the whole disk or image file as the engine reads it (0 when
    // unknown); for the saved-scan code's record of the source.
    uint64_t DiskSectorCount() const;

    // Where the sectors come from; for the saved-scan code and the saver.
    const SourceIdentity& Identity() const { return *m_identity; }

private:
    friend std::shared_ptr<VolumeSource> OpenSectorRange(const VolumePlacement&, const VolumeSource&, SourceOpener,
                                                         ImageOpener);

    std::shared_ptr<const SourceIdentity> m_identity;
    std::shared_ptr<DiskReads> m_disk;
    uint64_t m_origin;
    bool m_absolute;
    std::unique_ptr<BlockSource> m_probes;
};

}  // namespace morvane
