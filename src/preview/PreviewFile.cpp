// The found-file byte reader of the previews. A file is read through the
// engine that found it (clusters, run tables, compressed streams, data kept
// in the file record) or from the optical medium, in pieces of
// kPreviewReadAhead bytes: adjacent clusters of a piece are read with one
// device read, the last pieces read are kept, and bytes that could not be
// read are remembered so that asking again costs no device read.
#include "preview/PreviewFile.h"

#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "device/SourceKinds.h"
#include "scan/FoundItem.h"
#include "scan/TaskCodes.h"
#include "device/DriveRecords.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "optical/Zisofs.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/FoundList.h"
#include "scan/ItemData.h"
#include "scan/TaskCodes.h"

namespace morvane {

// A named namespace: unity builds compile the files of this folder together.
namespace pvreader {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kCookedUnit = 2048;
constexpr uint32_t kRawUnit = 2352;
constexpr uint32_t kForm2Unit = 2324;
// Optical sectors asked for in one read.
constexpr uint32_t kOpticalUnitsPerRead = 32;
// Pieces whose failed bytes are remembered after they left the cache.
constexpr size_t kRememberedFailures = 65536;
// Bytes of decoded compressed data kept around the last offset read.
constexpr uint32_t kStreamWindow = 1024 * 1024;
// Bit 6 of an optical item's kind byte: its sectors come from the extent list.
constexpr uint8_t kExtentListBit = 0x40;

// Byte ranges [from, to) inside a piece or window, in ascending order.
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

bool Overlaps(const Ranges& ranges, uint32_t from, uint32_t to) {
    for (const auto& [a, b] : ranges)
        if (a < to && from < b) return true;
    return false;
}

void AddRange(Ranges& ranges, uint32_t from, uint32_t to) {
    if (from >= to) return;
    if (!ranges.empty() && ranges.back().second >= from) {
        ranges.back().second = std::max(ranges.back().second, to);
        return;
    }
    ranges.emplace_back(from, to);
}

// The part of [offset, offset + count) inside a file of `size` bytes: its
// end, and whether the whole range lies inside.
uint64_t RangeEnd(uint64_t size, uint64_t offset, size_t count, bool& inside) {
    inside = offset <= size && count <= size - offset;
    return inside ? offset + count : size;
}

class MemorySource final : public PreviewByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool Read(uint64_t offset, uint8_t* buffer, size_t count) override {
        if (count == 0) return true;
        std::memset(buffer, 0, count);
        bool inside = false;
        const uint64_t end = RangeEnd(m_bytes.size(), offset, count, inside);
        if (offset < end) std::memcpy(buffer, m_bytes.data() + offset, static_cast<size_t>(end - offset));
        return inside;
    }

private:
    std::vector<uint8_t> m_bytes;
};

// A file read in pieces of kPreviewReadAhead bytes from its first byte on;
// the last kPreviewCachedPieces pieces are kept (least recently used out).
class PieceSource : public PreviewByteSource {
public:
    explicit PieceSource(uint64_t size) : m_size(size) {}
    uint64_t Size() const override { return m_size; }
    uint64_t DeviceReads() const override { return m_deviceReads.load(); }

    bool Read(uint64_t offset, uint8_t* buffer, size_t count) override {
        if (count == 0) return true;
        std::memset(buffer, 0, count);
        std::lock_guard lock(m_mutex);
        bool ok = false;
        const uint64_t end = RangeEnd(m_size, offset, count, ok);
        for (uint64_t at = offset; at < end;) {
            const uint64_t index = at / kPreviewReadAhead;
            const uint64_t pieceStart = index * kPreviewReadAhead;
            const Piece& piece = GetPiece(index);
            const auto from = static_cast<uint32_t>(at - pieceStart);
            const auto to = static_cast<uint32_t>(std::min<uint64_t>(piece.data.size(), end - pieceStart));
            std::memcpy(buffer + (at - offset), piece.data.data() + from, to - from);
            if (Overlaps(piece.failed, from, to)) ok = false;
            at = pieceStart + to;
        }
        return ok;
    }

protected:
    // Fills `out` (zeros on entry) with the bytes of piece `index` and adds
    // the ranges that could not be read to `failed`. `known` are ranges that
    // failed before: they are not asked for again (and fail again).
    virtual void FillPiece(uint64_t index, std::span<uint8_t> out, const Ranges& known, Ranges& failed) = 0;
    void CountRead() { ++m_deviceReads; }

private:
    struct Piece {
        uint64_t index = 0;
        uint64_t used = 0;
        std::vector<uint8_t> data;
        Ranges failed;
    };

    Piece& GetPiece(uint64_t index) {
        ++m_tick;
        for (Piece& p : m_pieces) {
            if (p.index == index) {
                p.used = m_tick;
                return p;
            }
        }
        Piece* slot = nullptr;
        if (m_pieces.size() < kPreviewCachedPieces) {
            slot = &m_pieces.emplace_back();
        } else {
            slot = &*std::min_element(m_pieces.begin(), m_pieces.end(),
                                      [](const Piece& a, const Piece& b) { return a.used < b.used; });
        }
        slot->index = index;
        slot->used = m_tick;
        const uint64_t start = index * kPreviewReadAhead;
        slot->data.assign(static_cast<size_t>(std::min<uint64_t>(kPreviewReadAhead, m_size - start)), 0);
        slot->failed.clear();
        static const Ranges kNone;
        const auto known = m_knownFailed.find(index);
        FillPiece(index, slot->data, known != m_knownFailed.end() ? known->second : kNone, slot->failed);
        if (!slot->failed.empty() && (known != m_knownFailed.end() || m_knownFailed.size() < kRememberedFailures))
            m_knownFailed[index] = slot->failed;
        return *slot;
    }

    uint64_t m_size;
    std::mutex m_mutex;
    std::vector<Piece> m_pieces;
    std::unordered_map<uint64_t, Ranges> m_knownFailed;
    uint64_t m_tick = 0;
    std::atomic<uint64_t> m_deviceReads{0};
};

// ---- engines: clusters and run tables ----

// File clusters [fileCluster, fileCluster + length) at lcn (none: zeros).
struct Extent {
    uint64_t fileCluster = 0;
    uint64_t length = 0;
    uint64_t lcn = 0;
    bool hasLcn = false;
};

void AppendExtent(std::vector<Extent>& extents, uint64_t& fileCluster, uint64_t lcn, uint64_t length, bool hasLcn) {
    if (length == 0) return;
    if (!extents.empty()) {
        Extent& last = extents.back();
        if (last.hasLcn == hasLcn && (!hasLcn || last.lcn + last.length == lcn)) {
            last.length += length;
            fileCluster += length;
            return;
        }
    }
    extents.push_back({fileCluster, length, lcn, hasLcn});
    fileCluster += length;
}

class ClusterSource final : public PieceSource {
public:
    // zerosFrom: the file's bytes from there on read as zeros (ItemLayout).
    ClusterSource(std::unique_ptr<ItemDataReader> reader, std::vector<Extent> extents, uint64_t size,
                  uint64_t volumeClusters, uint64_t firstCluster, uint64_t zerosFrom)
        : PieceSource(size),
          m_reader(std::move(reader)),
          m_extents(std::move(extents)),
          m_spc(m_reader->ClusterBytes() / kSectorBytes),
          m_volumeClusters(volumeClusters),
          m_firstCluster(firstCluster),
          m_zerosFrom(zerosFrom) {}

protected:
    void FillPiece(uint64_t index, std::span<uint8_t> out, const Ranges& known, Ranges& failed) override {
        const auto sectors = static_cast<uint32_t>((out.size() + kSectorBytes - 1) / kSectorBytes);
        m_scratch.assign(size_t{sectors} * kSectorBytes, 0);
        const uint64_t firstSector = index * (kPreviewReadAhead / kSectorBytes);
        auto sectorRange = [](uint32_t k, uint32_t n) {
            return std::pair<uint32_t, uint32_t>{k * kSectorBytes, (k + n) * kSectorBytes};
        };
        for (uint32_t k = 0; k < sectors;) {
            const Place p = Locate(firstSector + k);
            const auto [from, to] = sectorRange(k, 1);
            if (p.kind == Place::Sparse) {
                ++k;
                continue;
            }
            if (p.kind == Place::Missing || Overlaps(known, from, to)) {
                AddRange(failed, from, to);
                ++k;
                continue;
            }
            // Sectors that follow each other on the volume: one read.
            uint32_t n = 1;
            while (k + n < sectors) {
                const Place next = Locate(firstSector + k + n);
                const auto [a, b] = sectorRange(k + n, 1);
                if (next.kind != Place::Cluster || next.linear != p.linear + n || Overlaps(known, a, b)) break;
                ++n;
            }
            ReadRun(p, n, m_scratch.data() + size_t{k} * kSectorBytes, k, failed);
            k += n;
        }
        std::memcpy(out.data(), m_scratch.data(), out.size());
        const uint64_t pieceStart = index * kPreviewReadAhead;
        if (pieceStart + out.size() > m_zerosFrom) {
            const uint64_t keep = m_zerosFrom > pieceStart ? m_zerosFrom - pieceStart : 0;
            std::memset(out.data() + keep, 0, out.size() - keep);
        }
        for (auto& r : failed) r.second = std::min<uint32_t>(r.second, static_cast<uint32_t>(out.size()));
    }

private:
    struct Place {
        enum Kind { Missing, Sparse, Cluster } kind = Missing;
        uint64_t cluster = 0;
        uint32_t inCluster = 0;
        uint64_t linear = 0;  // cluster x sectors per cluster + inCluster
    };

    Place Locate(uint64_t fileSector) const {
        Place p;
        if (m_spc == 0) return p;
        const uint64_t fileCluster = fileSector / m_spc;
        auto it = std::upper_bound(m_extents.begin(), m_extents.end(), fileCluster,
                                   [](uint64_t c, const Extent& e) { return c < e.fileCluster; });
        if (it == m_extents.begin()) return p;
        --it;
        if (fileCluster - it->fileCluster >= it->length) return p;
        if (!it->hasLcn) {
            p.kind = Place::Sparse;
            return p;
        }
        const uint64_t cluster = it->lcn + (fileCluster - it->fileCluster);
        if (cluster < m_firstCluster || (m_volumeClusters != 0 && cluster >= m_volumeClusters)) return p;
        if (cluster > UINT64_MAX / m_spc - 1) return p;
        p.kind = Place::Cluster;
        p.cluster = cluster;
        p.inCluster = static_cast<uint32_t>(fileSector % m_spc);
        p.linear = cluster * m_spc + p.inCluster;
        return p;
    }

    bool ReadSectors(uint64_t cluster, uint32_t first, uint32_t count, uint8_t* buffer) {
        CountRead();
        return m_reader->ReadClusterSectors(cluster, first, count, buffer);
    }

    // n sectors from p in one read; when that fails, cluster by cluster,
    // then sector by sector: only unreadable sectors stay zeros.
    void ReadRun(const Place& p, uint32_t n, uint8_t* buffer, uint32_t k, Ranges& failed) {
        if (ReadSectors(p.cluster, p.inCluster, n, buffer)) return;
        std::memset(buffer, 0, size_t{n} * kSectorBytes);
        const bool severalClusters = p.inCluster + n > m_spc;
        uint64_t cluster = p.cluster;
        uint32_t first = p.inCluster;
        for (uint32_t done = 0; done < n; ++cluster, first = 0) {
            const uint32_t take = std::min(n - done, m_spc - first);
            uint8_t* at = buffer + size_t{done} * kSectorBytes;
            bool ok = severalClusters && ReadSectors(cluster, first, take, at);
            if (!ok) {
                std::memset(at, 0, size_t{take} * kSectorBytes);
                // A single sector was just asked for as its cluster's part.
                const bool tried = severalClusters && take == 1;
                for (uint32_t j = 0; j < take; ++j) {
                    uint8_t* sector = at + size_t{j} * kSectorBytes;
                    if (!tried && ReadSectors(cluster, first + j, 1, sector)) continue;
                    std::memset(sector, 0, kSectorBytes);
                    AddRange(failed, (k + done + j) * kSectorBytes, (k + done + j + 1) * kSectorBytes);
                }
            }
            done += take;
        }
    }

    std::unique_ptr<ItemDataReader> m_reader;
    std::vector<Extent> m_extents;
    uint32_t m_spc;
    uint64_t m_volumeClusters;
    uint64_t m_firstCluster;
    uint64_t m_zerosFrom;
    std::vector<uint8_t> m_scratch;
};

// ---- engines: compressed data ----

// Compressed data decoded by the engine from the file's first byte on; a
// window of kStreamWindow bytes around the last offset read is kept, and
// the stream runs again when a read leaves it.
class StreamSource final : public PreviewByteSource {
public:
    StreamSource(std::unique_ptr<ItemDataReader> reader, const FoundItem& item, uint64_t size)
        : m_reader(std::move(reader)), m_item(item), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    uint64_t DeviceReads() const override { return m_runs.load(); }

    bool Read(uint64_t offset, uint8_t* buffer, size_t count) override {
        if (count == 0) return true;
        std::memset(buffer, 0, count);
        std::lock_guard lock(m_mutex);
        bool ok = false;
        const uint64_t end = RangeEnd(m_size, offset, count, ok);
        for (uint64_t at = offset; at < end;) {
            if (!m_filled || at < m_start || at - m_start >= m_window.size()) Fill(at);
            const auto from = static_cast<uint32_t>(at - m_start);
            const auto to = static_cast<uint32_t>(std::min<uint64_t>(m_window.size(), end - m_start));
            std::memcpy(buffer + (at - offset), m_window.data() + from, to - from);
            if (Overlaps(m_failed, from, to)) ok = false;
            at = m_start + to;
        }
        return ok;
    }

private:
    void Fill(uint64_t at) {
        m_filled = true;
        m_start = at - at % kPreviewReadAhead;
        const uint64_t want = std::min<uint64_t>(kStreamWindow, m_size - m_start);
        m_window.assign(static_cast<size_t>(want), 0);
        m_failed.clear();
        const uint64_t stop = m_start + want;
        uint64_t position = 0;
        size_t badSeen = 0;
        ItemStreamReport report;
        ++m_runs;
        m_reader->Stream(
            m_item,
            [&](std::span<const uint8_t> piece) {
                const uint64_t pieceEnd = position + piece.size();
                const uint64_t from = std::max(position, m_start), to = std::min(pieceEnd, stop);
                if (from < to) {
                    std::memcpy(m_window.data() + (from - m_start), piece.data() + (from - position),
                                static_cast<size_t>(to - from));
                    // Clusters that failed while this piece was decoded.
                    if (report.badClusters.size() > badSeen)
                        AddRange(m_failed, static_cast<uint32_t>(from - m_start), static_cast<uint32_t>(to - m_start));
                }
                badSeen = report.badClusters.size();
                position = pieceEnd;
                return position < stop;
            },
            report);
        // What the stream did not reach could not be read.
        if (position < stop)
            AddRange(m_failed, static_cast<uint32_t>(std::max(position, m_start) - m_start),
                     static_cast<uint32_t>(want));
    }

    std::unique_ptr<ItemDataReader> m_reader;
    FoundItem m_item;
    uint64_t m_size;
    std::mutex m_mutex;
    bool m_filled = false;
    uint64_t m_start = 0;
    std::vector<uint8_t> m_window;
    Ranges m_failed;
    std::atomic<uint64_t> m_runs{0};
};

// ---- optical media ----

class OpticalSource final : public PieceSource {
public:
    OpticalSource(OpticalContext& ctx, const FoundItem& item, bool rawUnits, uint64_t size)
        : PieceSource(size), m_medium(ctx), m_attr(item.attr) {
        const bool audio = (item.attr & FOUND_ATTR_AUDIO_TRACK) != 0;
        if (audio || rawUnits) {
            m_unit = kRawUnit;
            m_mode = OPTICAL_MODE_RAW;
        } else if (item.dataMode == OPTICAL_MODE_2_FORM2) {
            m_unit = kForm2Unit;
            m_mode = OPTICAL_MODE_2_FORM2;
        } else {
            m_mode = item.dataMode == OPTICAL_MODE_2 ? OPTICAL_MODE_2 : OPTICAL_MODE_1;
        }
        m_offset = audio ? 0 : item.dataOffset;
        m_embedded = static_cast<uint8_t>((item.extra >> 4) & 0x03);
        // A file whose pieces are listed reads them as they lie (user data
        // of whole sectors only: the hex view of Mode 2 units reads its
        // sectors in order).
        const OpticalFileExtents* list = (item.extra & kExtentListBit) != 0 && !audio && !rawUnits &&
                                                 item.start <= UINT32_MAX
                                             ? OpticalFindFileExtents(ctx.fileExtents,
                                                                      static_cast<uint32_t>(item.start))
                                             : nullptr;
        if (list) {
            uint64_t at = 0;
            for (const OpticalFilePiece& p : OpticalFilePieces(*list, size)) {
                m_pieces.push_back({at, p});
                at += p.bytes;
            }
            m_unit = kCookedUnit;
        } else if (item.start <= UINT32_MAX) {
            // The list counts 2048-byte units (audio: 2352) from the first
            // sector; larger units need no more entries than it gives.
            const uint64_t bytes = size > UINT64_MAX - m_offset ? UINT64_MAX : size + m_offset;
            m_sectors = OpticalGetFileSectors(item.attr, ctx.fileExtents, static_cast<uint32_t>(item.start), bytes,
                                              (item.extra & kExtentListBit) != 0);
        }
    }
    uint32_t Entries() const {
        if (!m_pieces.empty()) {
            uint64_t sectors = 0;
            for (const auto& [at, p] : m_pieces)
                if (!p.hole) sectors += (p.offset + p.bytes + m_unit - 1) / m_unit;
            return static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
        }
        return static_cast<uint32_t>(std::min<size_t>(m_sectors.size(), UINT32_MAX));
    }

protected:
    void FillPiece(uint64_t index, std::span<uint8_t> out, const Ranges& known, Ranges& failed) override {
        if (!m_pieces.empty()) return FillFromPieces(index * kPreviewReadAhead, out, known, failed);
        const uint64_t begin = index * kPreviewReadAhead + m_offset;  // in the list's units
        const uint64_t end = begin + out.size();
        // The bytes of unit u inside this piece, as piece offsets.
        auto range = [&](uint64_t u) {
            const uint64_t a = std::max(begin, u * m_unit), b = std::min(end, (u + 1) * m_unit);
            return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(a - begin), static_cast<uint32_t>(b - begin)};
        };
        const uint64_t last = (end - 1) / m_unit;
        for (uint64_t u = begin / m_unit; u <= last;) {
            const auto [from, to] = range(u);
            if (u >= m_sectors.size() || Overlaps(known, from, to)) {
                AddRange(failed, from, to);
                ++u;
                continue;
            }
            // Consecutive sectors in one read; data kept in a UDF file
            // entry lies in one sector.
            uint32_t n = 1;
            while (!m_embedded && n < kOpticalUnitsPerRead && u + n <= last && u + n < m_sectors.size() &&
                   m_sectors[u + n] == m_sectors[u] + n) {
                const auto [a, b] = range(u + n);
                if (Overlaps(known, a, b)) break;
                ++n;
            }
            m_buffer.assign(size_t{n} * kRawUnit, 0);
            std::vector<bool> good(n, ReadUnits(m_sectors[u], n, m_buffer));
            if (!good[0] && n > 1) {
                // One sector a read: only the unreadable ones stay zeros.
                for (uint32_t j = 0; j < n; ++j) {
                    m_one.assign(kRawUnit, 0);
                    good[j] = ReadUnits(m_sectors[u + j], 1, m_one);
                    uint8_t* at = m_buffer.data() + size_t{j} * m_unit;
                    if (good[j]) std::memcpy(at, m_one.data(), m_unit);
                    else std::memset(at, 0, m_unit);
                }
            }
            for (uint32_t j = 0; j < n; ++j) {
                const auto [a, b] = range(u + j);
                if (!good[j]) {
                    AddRange(failed, a, b);
                    continue;
                }
                const uint64_t inUnit = begin + a - (u + j) * m_unit;
                std::memcpy(out.data() + a, m_buffer.data() + size_t{j} * m_unit + inUnit, b - a);
            }
            u += n;
        }
    }

private:
    // The file's bytes [begin, begin + out.size()) from its listed pieces:
    // zeros for a hole, else the sectors under them, up to a read's worth at
    // a time; what cannot be read (or failed before) fails.
    void FillFromPieces(uint64_t begin, std::span<uint8_t> out, const Ranges& known, Ranges& failed) {
        const uint64_t end = begin + out.size();
        auto it = std::upper_bound(m_pieces.begin(), m_pieces.end(), begin,
                                   [](uint64_t at, const auto& piece) { return at < piece.first; });
        if (it != m_pieces.begin()) --it;
        uint64_t covered = begin;  // bytes before this lie in pieces
        for (; it != m_pieces.end() && it->first < end; ++it) {
            const auto& [pieceAt, p] = *it;
            const uint64_t from = std::max(begin, pieceAt), to = std::min(end, pieceAt + p.bytes);
            if (from >= to) continue;
            covered = to;
            if (p.hole) continue;  // zeros already
            // Disc byte of file byte x: p.sector x 2048 + p.offset + (x - pieceAt).
            for (uint64_t x = from; x < to;) {
                const uint64_t disc = p.offset + (x - pieceAt);
                const uint64_t sector = p.sector + disc / m_unit;
                const uint64_t inSector = disc % m_unit;
                const uint64_t room = uint64_t{kOpticalUnitsPerRead} * m_unit - inSector;
                const uint64_t take = std::min(to - x, room);
                const uint32_t n = static_cast<uint32_t>((inSector + take + m_unit - 1) / m_unit);
                const auto a = static_cast<uint32_t>(x - begin), b = static_cast<uint32_t>(x + take - begin);
                if (sector + n - 1 > UINT32_MAX || Overlaps(known, a, b)) {
                    AddRange(failed, a, b);
                } else {
                    m_buffer.assign(size_t{n} * kRawUnit, 0);
                    if (ReadUnits(static_cast<uint32_t>(sector), n, m_buffer))
                        std::memcpy(out.data() + a, m_buffer.data() + inSector, b - a);
                    else ReadOneByOne(static_cast<uint32_t>(sector), n, inSector, out.subspan(a, b - a), a, failed);
                }
                x += take;
            }
        }
        // Bytes past the last piece: the pieces hold fewer than the file.
        if (covered < end) AddRange(failed, static_cast<uint32_t>(covered - begin), static_cast<uint32_t>(out.size()));
    }

    // `to.size()` bytes from byte `skip` of sector `first` on, one sector a
    // read: the bytes of an unreadable sector fail (piece offsets from `at`).
    void ReadOneByOne(uint32_t first, uint32_t n, uint64_t skip, std::span<uint8_t> to, uint32_t at, Ranges& failed) {
        uint64_t done = 0;
        for (uint32_t j = 0; j < n && done < to.size(); ++j) {
            const uint64_t inSector = j == 0 ? skip : 0;
            const uint64_t take = std::min<uint64_t>(to.size() - done, m_unit - inSector);
            m_one.assign(kRawUnit, 0);
            if (ReadUnits(first + j, 1, m_one)) std::memcpy(to.data() + done, m_one.data() + inSector, take);
            else AddRange(failed, static_cast<uint32_t>(at + done), static_cast<uint32_t>(at + done + take));
            done += take;
        }
    }

    // n sectors from `sector` into buffer (room for n raw sectors).
    bool ReadUnits(uint32_t sector, uint32_t n, std::vector<uint8_t>& buffer) {
        if (!m_medium.CanRead()) return false;
        CountRead();
        int payload = 0;
        return OpticalReadFileSector(sector, m_medium.Source(), buffer, n, m_embedded, m_attr, m_mode, payload) != 0;
    }

    OpticalMediumReader m_medium;  // the drive stays open while the source lives, even past the context
    uint8_t m_attr;
    uint32_t m_unit = kCookedUnit;
    uint8_t m_mode = OPTICAL_MODE_1;
    uint32_t m_offset = 0;
    uint8_t m_embedded = 0;
    std::vector<uint32_t> m_sectors;
    // The file's listed pieces with the file offset each begins at.
    std::vector<std::pair<uint64_t, OpticalFilePiece>> m_pieces;
    std::vector<uint8_t> m_buffer;
    std::vector<uint8_t> m_one;
};

// A file compressed by zisofs: its bytes as the saver writes them,
// decompressed from the compressed data that an optical source of the
// item's sectors reads. A piece decompresses only the blocks it covers;
// bytes of a block that cannot be read or inflated are zeros and fail.
class ZisofsSource final : public PieceSource {
public:
    ZisofsSource(std::shared_ptr<OpticalSource> compressed, const OpticalZisofsFile& file)
        : PieceSource(file.entry.uncompressedSize), m_compressed(std::move(compressed)), m_file(file) {}
    uint64_t DeviceReads() const override { return m_compressed->DeviceReads(); }

protected:
    // Ranges that failed before fail again without a device read: the
    // compressed source remembers its own.
    void FillPiece(uint64_t index, std::span<uint8_t> out, const Ranges&, Ranges& failed) override {
        const uint64_t blockBytes = ZisofsBlockBytes(m_file.entry);
        const uint64_t begin = index * kPreviewReadAhead, end = begin + out.size();
        uint64_t at = begin / blockBytes * blockBytes;  // the file offset of the next block written
        const auto read = [&](uint64_t offset, size_t length, std::vector<uint8_t>& bytes) {
            bytes.assign(length, 0);
            return m_compressed->Read(offset, bytes.data(), length);
        };
        const auto write = [&](const uint8_t* data, size_t length, bool readable) {
            const uint64_t from = std::max(at, begin), to = std::min(at + length, end);
            if (from < to) {
                std::memcpy(out.data() + (from - begin), data + (from - at), static_cast<size_t>(to - from));
                if (!readable) AddRange(failed, static_cast<uint32_t>(from - begin), static_cast<uint32_t>(to - begin));
            }
            at += length;
            return at < end;  // no block past the piece
        };
        uint64_t written = 0;
        std::vector<std::string> problems;
        DecompressZisofs(m_file.entry, m_file.compressedSize, read, write, written, problems, begin / blockBytes);
        if (at < end)
            AddRange(failed, static_cast<uint32_t>(std::max(at, begin) - begin), static_cast<uint32_t>(out.size()));
    }

private:
    std::shared_ptr<OpticalSource> m_compressed;
    OpticalZisofsFile m_file;
};

}  // namespace pvreader

std::shared_ptr<PreviewByteSource> MemoryPreviewSource(std::vector<uint8_t> bytes) {
    return std::make_shared<pvreader::MemorySource>(std::move(bytes));
}

PreviewFileInfo MemoryPreviewFile(std::vector<uint8_t> bytes) {
    PreviewFileInfo info;
    info.llSize = bytes.size();
    info.source = MemoryPreviewSource(std::move(bytes));
    return info;
}

int ReadRecoveredFileBytes(const PreviewFileInfo& info, uint64_t offset, void* buffer, size_t count) {
    if (count == 0) return info.source ? 1 : 0;
    if (!info.source) {
        std::memset(buffer, 0, count);
        return 0;
    }
    return info.source->Read(offset, static_cast<uint8_t*>(buffer), count) ? 1 : 0;
}

namespace pvreader {

// The image path the viewers read from: none for a saved scan.
std::string SourcePathFor(const PreviewScanResults& results, std::string path) {
    if (results.savedScan) path.clear();
    return path;
}

PreviewFileInfo OpticalFileInfo(const PreviewScanResults& results, const FoundItem& item, bool forHex) {
    OpticalContext& ctx = *results.optical;
    PreviewFileInfo info;
    const bool audio = (item.attr & FOUND_ATTR_AUDIO_TRACK) != 0;
    info.nKind = PFI_KIND_OPTICAL;
    info.nSectorsPerUnit = std::max<uint16_t>(1, ctx.sectorsPerBlock);
    info.nDataOffset = audio ? 0 : item.dataOffset;
    info.bImageFile = ctx.fromImage;
    info.nInlineData = (item.extra >> 4) & 0x03;
    // The hex viewer shows Mode 2 sectors whole; the other viewers read
    // their user data.
    info.bRawUnits = audio || (forHex && item.dataMode > OPTICAL_MODE_1 && item.dataMode != OPTICAL_MODE_UNSET);
    info.sourcePath = SourcePathFor(results, ctx.imagePath.empty() ? ctx.media.imagePath : ctx.imagePath);
    uint64_t size = item.size;
    if (IsFolder(item) && forHex) {
        // A folder shows the units its size covers, whole.
        const uint64_t unit = audio ? kRawUnit : kCookedUnit;
        const uint64_t units = size / unit + (size % unit != 0 ? 1 : 0);
        size = units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
    }
    info.llSize = size;
    // A compressed file reads as the saver writes it, in every viewer.
    if (const auto zisofs = IsFolder(item) ? ctx.zisofsFiles.end() : ctx.zisofsFiles.find(item.itemId);
        zisofs != ctx.zisofsFiles.end()) {
        info.bRawUnits = false;
        auto compressed = std::make_shared<OpticalSource>(ctx, item, false, zisofs->second.compressedSize);
        info.nEntries = compressed->Entries();
        info.source = std::make_shared<ZisofsSource>(std::move(compressed), zisofs->second);
        return info;
    }
    auto source = std::make_shared<OpticalSource>(ctx, item, info.bRawUnits, size);
    info.nEntries = source->Entries();
    info.source = std::move(source);
    return info;
}

// Whether the folder holding the item is deleted: the saver's rule for
// cluster lists (such files never follow a chain).
bool HoldingFolderDeleted(const PreviewScanResults& results, const FoundItem& item) {
    if (!results.found) return false;
    const FoundList& list = *results.found;
    const FoundHandle parent = list.FirstFolderByItemId(item.parentId);
    return parent != kNoFound && (list.Record(parent).flags & FOUND_FLAG_DELETED) != 0;
}

PreviewFileInfo EngineFileInfo(const PreviewScanResults& results, const FoundItem& item, bool forHex) {
    PreviewFileInfo info;
    std::unique_ptr<ItemDataReader> reader = results.engine->ItemData();
    if (!reader) return info;
    const EngineKind kind = reader->Kind();
    const uint32_t clusterBytes = reader->ClusterBytes();
    info.nKind = kind == EngineKind::Ntfs  ? PFI_KIND_NTFS
                 : forHex                  ? PFI_KIND_FAT
                 : kind == EngineKind::Fat ? PFI_KIND_FAT_VOLUME
                                           : PFI_KIND_EXFAT_VOLUME;
    info.nSectorsPerUnit = static_cast<uint16_t>(std::min<uint32_t>(clusterBytes / kSectorBytes, UINT16_MAX));
    if (const DriveNode* node = results.drive) {
        info.bImageFile = node->imagePath.size() > 1 ? 1 : 0;
        info.sourcePath = SourcePathFor(results, node->imagePath);
    }
    const bool folder = IsFolder(item) && forHex;
    if (folder && (item.flags & FOUND_FLAG_RAW)) {
        // A folder found by its signature has no clusters to show.
        info.source = MemoryPreviewSource({});
        return info;
    }
    ItemLayout layout = reader->Layout(item, HoldingFolderDeleted(results, item));
    switch (layout.kind) {
    case ItemLayout::Kind::None: return info;
    case ItemLayout::Kind::Resident:
        info.llSize = layout.resident.size();
        info.nInlineData = forHex ? 1 : 0;
        info.source = MemoryPreviewSource(std::move(layout.resident));
        return info;
    case ItemLayout::Kind::Stream: {
        info.llSize = item.size;
        if (const std::optional<uint64_t> held = reader->StreamHeldBytes(item); held && clusterBytes != 0)
            info.nEntries = static_cast<uint32_t>(std::min<uint64_t>(*held / clusterBytes, UINT32_MAX));
        info.source = std::make_shared<StreamSource>(std::move(reader), item, item.size);
        return info;
    }
    case ItemLayout::Kind::Clusters:
    case ItemLayout::Kind::Runs: break;
    }
    std::vector<Extent> extents;
    uint64_t clusters = 0;
    if (layout.kind == ItemLayout::Kind::Clusters) {
        for (uint32_t c : layout.clusters) AppendExtent(extents, clusters, c, 1, true);
    } else {
        for (const ItemRun& run : layout.runs) {
            if (run.length > UINT64_MAX - clusters) break;
            AppendExtent(extents, clusters, run.lcn, run.length, run.hasLcn);
        }
    }
    info.nEntries = static_cast<uint32_t>(std::min<uint64_t>(clusters, UINT32_MAX));
    if (folder)
        info.llSize = clusters > UINT64_MAX / std::max<uint32_t>(clusterBytes, 1) ? UINT64_MAX
                                                                                  : clusters * clusterBytes;
    else info.llSize = item.size;
    // FAT and exFAT number their data clusters from 2; run tables end at the volume.
    const uint64_t firstCluster = kind == EngineKind::Ntfs ? 0 : 2;
    const uint64_t volumeClusters = layout.kind == ItemLayout::Kind::Runs ? layout.volumeClusters : 0;
    info.source = std::make_shared<ClusterSource>(std::move(reader), std::move(extents), info.llSize, volumeClusters,
                                                  firstCluster, layout.zerosFrom.value_or(UINT64_MAX));
    return info;
}

}  // namespace pvreader

PreviewFileInfo MakePreviewFileInfo(const PreviewScanResults& results, const FoundItem& item, bool forHex) {
    if (results.optical) return pvreader::OpticalFileInfo(results, item, forHex);
    if (results.engine) return pvreader::EngineFileInfo(results, item, forHex);
    return {};
}

std::optional<std::vector<uint8_t>> ReadWholePreviewFile(const PreviewFileInfo& info, uint64_t limit) {
    if (!info.source) return std::nullopt;
    const uint64_t size = std::min({info.llSize, info.source->Size(), limit});
    if (size > SIZE_MAX) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
    bool any = size == 0;
    for (uint64_t at = 0; at < size; at += kPreviewReadAhead) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(kPreviewReadAhead, size - at));
        if (info.source->Read(at, bytes.data() + at, n)) any = true;
    }
    if (!any) return std::nullopt;
    return bytes;
}

namespace {

// The folder and its removal at exit.
struct PreviewTemp {
    std::filesystem::path folder;
    PreviewTemp() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvane-preview-XXXXXX";
        if (::mkdtemp(pattern.data())) folder = pattern;  // mkdtemp makes it 0700
    }
    ~PreviewTemp() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

}  // namespace

std::filesystem::path PreviewTempFolder() {
    static PreviewTemp temp;
    return temp.folder;
}

bool DeletePreviewTempFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return !ec;
}

}  // namespace morvane
