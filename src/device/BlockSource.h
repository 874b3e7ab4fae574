#pragma once
// Where an engine reads its sectors from: the chosen drive (a disk, an
// attached image file or a volume of the device map), the virtual RAID disk
// (raid/RaidBlockSource.h), a disk of the remote agent
// (remote/RemoteAgentSource.h), or bytes in memory (tests and fuzz targets).
// The program composes the source of each drive byte (app/EngineHost.h:
// SourceOpenerFor). Sector numbers are those of ReadWriteSectors for the
// drive byte, so that an engine's arithmetic is the same whatever the source.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/RawDevice.h"

namespace morvane {

class BlockSource {
public:
    virtual ~BlockSource() = default;
    // Reads byteCount bytes at sector x SectorSize(); true only when every
    // byte was read. Safe to call from several threads at once.
    virtual bool Read(uint64_t sector, void* buffer, uint32_t byteCount) = 0;
    // Sectors the source holds; 0 when unknown (no bound).
    virtual uint64_t SectorCount() const { return 0; }
    virtual uint32_t SectorSize() const { return 512; }
    // The logical sector size the device behind the source states (a block
    // device's BLKSSZGET); 0 when it states none (an image file, memory,
    // the RAID and remote disks), which leaves it to what the disk holds.
    // Reads stay addressed as SectorSize() says.
    virtual uint32_t StatedSectorSize() const { return 0; }
    // Whether the device behind the source is still attached (a removable
    // disk may go away during a scan).
    virtual bool Present() const { return true; }
    // The local device or file the sectors come from, so that work files are
    // never placed on it; empty when there is none (memory, RAID, remote).
    virtual std::string LocalPath() const { return {}; }

    // ---- partial reads and holes (RAID members, the lost-volume search) ----
    // Reads up to byteCount bytes at byteOffset, at any alignment: how many
    // bytes came before the source ended (fewer at its end, 0 from its end
    // on), or -1 when the source cannot be read there. What lies past the
    // bytes read is left as it was. The default reads the whole sectors
    // around the range through Read, bounded by SectorCount() when known.
    virtual int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount);
    // The first sector in [sector, end) that may hold data: end when the rest
    // of the range is a hole of a sparse file, sector itself when the source
    // cannot tell (the default: devices, memory, the RAID and remote disks).
    virtual uint64_t NextData(uint64_t sector, uint64_t /*end*/) const { return sector; }
};

// Bytes in memory, addressed from their start. A read past the end fails
// (nothing of it is copied); the span must outlive the source. A source that
// shares a vector keeps it alive and reads it as it is at each read.
class MemoryBlockSource final : public BlockSource {
public:
    explicit MemoryBlockSource(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    explicit MemoryBlockSource(std::shared_ptr<const std::vector<uint8_t>> bytes) : m_shared(std::move(bytes)) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    uint64_t SectorCount() const override { return Bytes().size() / 512; }
    // Byte exact: a tail shorter than a sector is read too.
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) override;

private:
    std::span<const uint8_t> Bytes() const { return m_shared ? std::span<const uint8_t>(*m_shared) : m_bytes; }

    std::span<const uint8_t> m_bytes;
    std::shared_ptr<const std::vector<uint8_t>> m_shared;
};

// A drive byte routed as ReadWriteSectors routes it for sourceKind (under
// SOURCE_RAID and SOURCE_REMOTE every read fails: those drive bytes have
// their own sources). A local
// drive keeps its own read-only handle (opened at construction) so that
// reads do not wait on the layer's shared descriptors; when it cannot be
// opened, reads go through the layer's descriptors as before.
class DriveBlockSource final : public BlockSource {
public:
    DriveBlockSource(int sourceKind, uint8_t driveByte);
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    // The local route's size in sectors; 0 for RAID and remote sources.
    uint64_t SectorCount() const override { return m_sectorCount; }
    // Whether the drive byte's device can be opened now.
    bool Present() const override;
    std::string LocalPath() const override { return m_localPath; }
    // The local handle's, when it is a block device.
    uint32_t StatedSectorSize() const override;
    // Whether a local handle could be opened (false for RAID and remote).
    bool HasHandle() const { return m_handle != nullptr; }
    // Bytes the local handle reaches from sector 0 (the route's size bounded
    // by the end of the device or file); 0 without a handle.
    uint64_t HandleBytes() const { return m_handleBytes; }
    // Through the local handle only (-1 without one), bounded by the route's
    // size and by the end of the device or file.
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) override;
    // The holes of a sparse file behind the local handle (an image attached
    // as a disk or holding the volume); sector for block devices.
    uint64_t NextData(uint64_t sector, uint64_t end) const override;

private:
    int m_sourceKind;
    uint8_t m_driveByte;
    uint64_t m_sectorCount = 0;
    std::string m_localPath;
    std::unique_ptr<DeviceHandle> m_handle;
    uint64_t m_handleBase = 0;   // byte of the handle where sector 0 lies
    uint64_t m_handleBytes = 0;  // bytes readable from there
};

struct DiskEntry;  // device/DeviceMap.h

// A disk of the device map read through the layer's shared descriptor
// (SharedDiskHandle): opened for a read, let go once idle, and read only
// while it is the disk the map listed. The RAID set's members are read so: a
// member detached meanwhile goes away (and is found gone) instead of being
// held attached by the program.
class ListedDiskSource final : public BlockSource {
public:
    explicit ListedDiskSource(const DiskEntry& disk);
    // Whether the disk could be read when the source was made.
    bool Readable() const { return m_readable; }
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    // What the device reaches, bounded by the size the map lists.
    uint64_t SectorCount() const override { return m_bytes / 512; }
    uint32_t StatedSectorSize() const override { return m_statedSectorSize; }
    bool Present() const override;
    std::string LocalPath() const override { return m_path; }
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) override;
    uint64_t NextData(uint64_t sector, uint64_t end) const override;

private:
    std::shared_ptr<DeviceHandle> Handle() const;

    std::shared_ptr<const DiskEntry> m_disk;
    std::string m_path;
    uint64_t m_bytes = 0;
    uint32_t m_statedSectorSize = 0;
    bool m_readable = false;
};

// An image file addressed from its start. It is opened read-only on the
// first read, and tried again on later reads while it cannot be opened.
// A read the file does not deliver whole (it ends first, or the read fails)
// fails, and what it did not reach is cleared (a file that cannot be opened
// clears the whole buffer); the span read (device/SpanRead.h) splits a read
// that straddles the file's end, delivering the sectors before the end and
// failing those past it.
class ImageFileBlockSource final : public BlockSource {
public:
    explicit ImageFileBlockSource(std::string path) : m_path(std::move(path)) {}
    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override;
    // Whether the file exists now.
    bool Present() const override;
    // The file's size / 512 (0 while it cannot be opened), what a partial
    // read reaches (the bytes before the file's end; it does not fail there)
    // and its holes.
    uint64_t SectorCount() const override;
    // The path's, when it names a block device.
    uint32_t StatedSectorSize() const override;
    int64_t ReadPartial(uint64_t byteOffset, void* buffer, size_t byteCount) override;
    uint64_t NextData(uint64_t sector, uint64_t end) const override;

private:
    // The open file (null while it cannot be opened). Once open it stays
    // open for the source's life, so later reads take it without the lock.
    const DeviceHandle* OpenHandle() const;

    std::string m_path;
    mutable std::mutex m_mutex;                                // guards the opening
    mutable std::unique_ptr<DeviceHandle> m_handle;            // guarded by m_mutex
    mutable std::atomic<const DeviceHandle*> m_open{nullptr};  // m_handle once open
};

// Opens the source of an image file.
using ImageOpener = std::function<std::shared_ptr<BlockSource>(const std::string& path)>;
std::shared_ptr<BlockSource> MakeImageFileSource(const std::string& path);

// The drive source of driveByte under sourceKind (never null).
std::shared_ptr<BlockSource> MakeDriveSource(int sourceKind, uint8_t driveByte);

// Opens the source of a drive byte as the drive list numbers drives: the
// program's opener (SourceOpenerFor) through which a scan's volume is placed
// and a saved scan finds its disk again. Engines never see drive bytes.
using SourceOpener = std::function<std::shared_ptr<BlockSource>(uint8_t driveByte)>;

}  // namespace morvane
