#include "scaninfo/ScanInfoFormat.h"

#include <algorithm>
#include <cstring>

#include "scan/FoundRecord.h"

#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

std::string ReadUtf16Field(std::span<const uint8_t> bytes, size_t offset, size_t units) {
    if (!bytes::Fits(bytes, offset, units * 2)) return {};
    size_t n = 0;
    while (n < units && bytes::Le16(bytes, offset + 2 * n) != 0) ++n;
    return Utf8FromUtf16LeBytes(bytes.data() + offset, n);
}

std::string InfoRecordView::Date() const { return ReadUtf16Field(m_rec, kInfoDateOffset, kInfoDateUnits); }
std::string InfoRecordView::Path() const { return ReadUtf16Field(m_rec, kInfoPathOffset, kInfoPathUnits); }
uint32_t InfoRecordView::Status() const { return bytes::Le32(m_rec, kInfoStatusOffset); }

namespace {

bool FieldEquals(std::span<const uint8_t> header, size_t offset, const char* text, size_t sizeWithZero) {
    if (!bytes::Fits(header, offset, sizeWithZero)) return false;
    return std::memcmp(header.data() + offset, text, sizeWithZero) == 0;
}

}  // namespace

bool HasSavedSignatures(std::span<const uint8_t> header) {
    if (header.size() < kSavedBlockSize) return false;
    return FieldEquals(header, kSignature1Offset, kScanInfoSignature1, sizeof kScanInfoSignature1) &&
           FieldEquals(header, kSignature2Offset, kScanInfoSignature2, sizeof kScanInfoSignature2);
}

bool CarriesDiskIdentity(uint8_t kind) {
    return kind == NODE_FIXED_DISK || kind == NODE_DISK_IMAGE || kind == NODE_REMOTE_DISK;
}

namespace {

template <size_t N>
void Append(std::vector<uint8_t>& out, const std::array<uint8_t, N>& rec) {
    out.insert(out.end(), rec.begin(), rec.end());
}

}  // namespace

void AppendNodeRecords(const DriveNode& node, std::vector<uint8_t>& out) {
    Append(out, SerializeDriveNode(node));
    if (IsDiskKind(node.kind)) {
        const DiskDetail* disk = node.Disk();
        Append(out, disk ? SerializeDiskDetail(*disk) : DiskDetailBytes{});
        if (!CarriesDiskIdentity(node.kind)) return;
        DiskIdentity id;
        if (disk && disk->identity) id = *disk->identity;
        // The count byte says how many attribute records follow: keep them equal.
        if (id.attributes.size() > 255) id.attributes.resize(255);
        id.attributeCount = static_cast<uint8_t>(id.attributes.size());
        Append(out, SerializeDiskIdentity(id));
        for (const SmartAttribute& a : id.attributes) Append(out, SerializeSmartAttribute(a));
        return;
    }
    const VolumeDetail* vol = node.Volume();
    Append(out, vol ? SerializeVolumeDetail(*vol) : VolumeDetailBytes{});
    if (vol)
        for (uint32_t v : vol->deepData) {
            uint8_t b[4];
            bytes::PutLe32(b, 0, v);
            out.insert(out.end(), b, b + 4);
        }
}

bool SpanScanIn::Read(std::span<uint8_t> out) {
    if (out.size() > Remaining()) return false;
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos), out.size(), out.begin());
    m_pos += out.size();
    return true;
}

bool ReadNodeRecords(SavedScanIn& in, DriveNode& node) {
    DriveNodeBytes nodeBytes{};
    if (in.Remaining() < nodeBytes.size() || !in.Read(nodeBytes) || !ParseDriveNode(nodeBytes, node)) return false;
    node.next = nullptr;
    node.flags = 0;
    if (IsDiskKind(node.kind)) {
        DiskDetailBytes rec{};
        DiskDetail disk;
        if (in.Remaining() < rec.size() || !in.Read(rec) || !ParseDiskDetail(rec, disk)) return false;
        if (CarriesDiskIdentity(node.kind)) {
            DiskIdentityBytes idBytes{};
            DiskIdentity id;
            if (in.Remaining() < idBytes.size() || !in.Read(idBytes) || !ParseDiskIdentity(idBytes, id)) return false;
            if (in.Remaining() < uint64_t{id.attributeCount} * kSmartAttributeRecordSize) return false;
            for (unsigned i = 0; i < id.attributeCount; ++i) {
                SmartAttributeBytes a{};
                SmartAttribute attr;
                if (!in.Read(a) || !ParseSmartAttribute(a, attr)) return false;
                id.attributes.push_back(std::move(attr));
            }
            disk.identity = std::move(id);
        }
        node.detail = std::move(disk);
        return true;
    }
    VolumeDetailBytes rec{};
    VolumeDetail vol;
    uint32_t deepCount = 0;
    if (in.Remaining() < rec.size() || !in.Read(rec) || !ParseVolumeDetail(rec, vol, &deepCount)) return false;
    if (in.Remaining() / 4 < deepCount) return false;
    if (deepCount != 0) {
        std::vector<uint8_t> raw(size_t{deepCount} * 4);
        if (!in.Read(raw)) return false;
        vol.deepData.resize(deepCount);
        for (uint32_t i = 0; i < deepCount; ++i) vol.deepData[i] = bytes::Le32(raw, size_t{i} * 4);
    }
    node.detail = std::move(vol);
    return true;
}

EngineKind EngineOfHeader(std::span<const uint8_t> header) {
    namespace h = scaninfo_header;
    if (bytes::U8(header, h::kFatSectorsPerCluster) != 0) return EngineKind::Fat;
    if (bytes::Le64(header, h::kMftSector) == 0 && bytes::Le32(header, h::kRecordIndexCount) == 0 &&
        bytes::U8(header, h::kFsCode) != FS_CODE_NTFS)
        return EngineKind::Exfat;
    return EngineKind::Ntfs;
}

size_t ItemRecordBytes(std::span<const uint8_t> section, size_t pos) {
    if (!bytes::Fits(section, pos, kScanInfoItemHeader)) return 0;
    const size_t length = kScanInfoItemHeader + 2 * size_t{section[pos]};
    return bytes::Fits(section, pos, length) ? length : 0;
}

void ReadItemName(std::span<const uint8_t> section, size_t pos, std::u16string& name) {
    const size_t units = section[pos];
    name.resize(units);
    for (size_t i = 0; i < units; ++i)
        name[i] = static_cast<char16_t>(bytes::Le16(section, pos + kScanInfoItemHeader + 2 * i));
}

size_t ReadItemRecord(std::span<const uint8_t> section, size_t pos, ScanInfoItem& rec) {
    const size_t length = ItemRecordBytes(section, pos);
    if (length == 0 || !ReadFoundRecord(section, pos + 1, rec.item)) return 0;
    ReadItemName(section, pos, rec.name);
    return length;
}

bool ForEachItemRecord(std::span<const uint8_t> section, const std::function<bool(const ScanInfoItem&)>& each,
                       size_t* count) {
    size_t pos = 0;
    size_t n = 0;
    ScanInfoItem rec;
    bool whole = true;
    while (pos < section.size()) {
        const size_t length = ReadItemRecord(section, pos, rec);
        if (length == 0) {
            whole = false;
            break;
        }
        pos += length;
        ++n;
        if (each && !each(rec)) break;
    }
    if (count) *count = n;
    return whole;
}

}  // namespace morvane
