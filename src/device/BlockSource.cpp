#include "device/BlockSource.h"

#include <cstring>

#include "device/SectorIO.h"
#include "device/SourceKinds.h"

namespace morvane {

bool MemoryBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    if (buffer == nullptr || byteCount == 0) return false;
    if (sector > m_bytes.size() / 512) return false;
    const uint64_t offset = sector * 512;
    if (byteCount > m_bytes.size() - offset) return false;
    std::memcpy(buffer, m_bytes.data() + offset, byteCount);
    return true;
}

DriveBlockSource::DriveBlockSource(int sourceKind, uint8_t driveByte)
    : m_sourceKind(sourceKind), m_driveByte(driveByte) {
    if (sourceKind != SOURCE_LOCAL) return;
    m_handle = OpenDevice(driveByte);
    const DeviceRoute route = ResolveDriveByte(driveByte);
    if (!route.valid) return;
    m_sectorCount = route.size / kSectorSize;
    m_localPath = route.path;
}

bool DriveBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    return ReadWriteSectors(m_sourceKind, false, byteCount, m_driveByte, sector, buffer, m_handle.get()) != 0;
}

bool DriveBlockSource::Present() const { return OpenDevice(m_driveByte) != nullptr; }

std::shared_ptr<BlockSource> MakeDriveSource(int sourceKind, uint8_t driveByte) {
    return std::make_shared<DriveBlockSource>(sourceKind, driveByte);
}

// ---------------------------------------------------------------- DriveSourceSlot

void DriveSourceSlot::SetOpener(SourceOpener opener) {
    std::lock_guard lock(m_mutex);
    m_opener = std::move(opener);
    m_source.reset();
}

std::shared_ptr<BlockSource> DriveSourceSlot::For(uint8_t driveByte) const {
    std::lock_guard lock(m_mutex);
    if (!m_opener) return nullptr;
    if (!m_source || m_driveByte != driveByte) {
        m_source = m_opener(driveByte);
        m_driveByte = driveByte;
    }
    return m_source;
}

bool DriveSourceSlot::Read(uint8_t driveByte, uint64_t sector, void* buffer, uint32_t byteCount) const {
    std::shared_ptr<BlockSource> source = For(driveByte);
    return source && source->Read(sector, buffer, byteCount);
}

void DriveSourceSlot::Release() {
    std::lock_guard lock(m_mutex);
    m_source.reset();
}

}  // namespace morvane
