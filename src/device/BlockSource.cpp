#include "device/BlockSource.h"

#include <cstring>
#include <filesystem>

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

// ---------------------------------------------------------------- image files

std::shared_ptr<DeviceHandle> ImageFileBlockSource::Handle() {
    std::lock_guard lock(m_mutex);
    if (!m_handle && !m_path.empty()) m_handle = OpenRawDevice(m_path, DeviceAccess::ReadOnly);
    return m_handle;
}

bool ImageFileBlockSource::Read(uint64_t sector, void* buffer, uint32_t byteCount) {
    const std::shared_ptr<DeviceHandle> handle = Handle();
    if (!handle) {
        if (m_rule == ShortReadRule::Reject) std::memset(buffer, 0, byteCount);
        return false;
    }
    if (sector > UINT64_MAX / 512) {
        std::memset(buffer, 0, byteCount);
        return m_rule == ShortReadRule::Accept;
    }
    const IoResult r = ReadAt(*handle, sector * 512, buffer, byteCount);
    if (r.complete) return true;
    std::memset(static_cast<uint8_t*>(buffer) + r.bytes, 0, byteCount - r.bytes);
    switch (m_rule) {
    case ShortReadRule::Accept: return true;
    case ShortReadRule::AcceptAtEnd: return r.endOfDevice && r.bytes > 0;
    case ShortReadRule::Reject: return false;
    }
    return false;
}

bool ImageFileBlockSource::Present() const {
    std::error_code error;  // a path that cannot be looked at is not there
    return std::filesystem::exists(m_path, error);
}

std::shared_ptr<BlockSource> MakeImageFileSource(const std::string& path, ShortReadRule rule) {
    return std::make_shared<ImageFileBlockSource>(path, rule);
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

// ---------------------------------------------------------------- ImageSourceSlot

void ImageSourceSlot::SetOpener(ImageOpener opener) {
    std::lock_guard lock(m_mutex);
    m_opener = std::move(opener);
    m_source.reset();
}

std::shared_ptr<BlockSource> ImageSourceSlot::For(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    if (!m_opener) return nullptr;
    if (!m_source || m_path != path) {
        m_source = m_opener(path, m_rule);
        m_path = path;
    }
    return m_source;
}

bool ImageSourceSlot::Read(const std::string& path, uint64_t sector, void* buffer, uint32_t byteCount) const {
    std::shared_ptr<BlockSource> source = For(path);
    return source && source->Read(sector, buffer, byteCount);
}

void ImageSourceSlot::Release() {
    std::lock_guard lock(m_mutex);
    m_source.reset();
}

}  // namespace morvane
