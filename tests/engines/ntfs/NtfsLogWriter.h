#pragma once
// Test-side writer of NTFS transaction-log content: MFT record edits (with
// the update sequence array kept right), log records in the on-disk layout
// (48-byte header, client data with the redo/undo fields and data), and
// "RSTR"/"RCRD" pages with their update sequence arrays. Used to put the
// runlist of a deleted large file into a copy of the NTFS fixture, whose
// log ntfs-3g leaves empty.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ByteReader.h"

namespace morvane::test {

inline void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void PutU64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
inline uint16_t GetU16(const std::vector<uint8_t>& b, size_t at) { return bytes::Le16(b, at); }
inline uint32_t GetU32(const std::vector<uint8_t>& b, size_t at) { return bytes::Le32(b, at); }
inline uint64_t GetU64(const std::vector<uint8_t>& b, size_t at) { return bytes::Le64(b, at); }

// Protects a multi-sector block: each sector's last two bytes go into the
// update sequence array at usaOffset and are replaced by the sequence number.
inline void ProtectBlock(std::vector<uint8_t>& block, size_t usaOffset, uint16_t usn) {
    size_t sectors = block.size() / 512;
    PutU16(block, usaOffset, usn);
    for (size_t k = 0; k < sectors; ++k) {
        PutU16(block, usaOffset + 2 + 2 * k, GetU16(block, k * 512 + 510));
        PutU16(block, k * 512 + 510, usn);
    }
}
inline void UnprotectBlock(std::vector<uint8_t>& block, size_t usaOffset) {
    size_t sectors = block.size() / 512;
    for (size_t k = 0; k < sectors; ++k) PutU16(block, k * 512 + 510, GetU16(block, usaOffset + 2 + 2 * k));
}

// A copy of an NTFS image opened for editing.
class NtfsImageEditor {
public:
    explicit NtfsImageEditor(const std::filesystem::path& image) : m_path(image) {
        std::vector<uint8_t> boot = Read(0, 512);
        m_clusterBytes = uint64_t(boot[13]) * GetU16(boot, 11);
        m_mftLcn = GetU64(boot, 48);
        std::vector<uint8_t> mft = ReadRecord(0);
        DataAttr a = FindData(mft);
        m_mftRunClusters = FirstRun(mft, a).second;
    }

    uint64_t ClusterBytes() const { return m_clusterBytes; }
    uint64_t MftLcn() const { return m_mftLcn; }

    std::vector<uint8_t> Read(uint64_t offset, size_t bytes) {
        std::vector<uint8_t> b(bytes);
        std::ifstream f(m_path, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(bytes));
        if (!f) throw std::runtime_error("short read of the image");
        return b;
    }
    void Write(uint64_t offset, const std::vector<uint8_t>& b) {
        std::fstream f(m_path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        if (!f) throw std::runtime_error("write to the image copy failed");
    }

    // Record n of $MFT (its first run must hold it), fixed up.
    uint64_t RecordOffset(uint32_t n) const {
        if (uint64_t(n) * 1024 >= m_mftRunClusters * m_clusterBytes && m_mftRunClusters != 0)
            throw std::runtime_error("record outside the first $MFT run");
        return m_mftLcn * m_clusterBytes + uint64_t(n) * 1024;
    }
    std::vector<uint8_t> ReadRecord(uint32_t n) {
        std::vector<uint8_t> r = Read(m_mftLcn * m_clusterBytes + uint64_t(n) * 1024, 1024);
        if (std::memcmp(r.data(), "FILE", 4) != 0) throw std::runtime_error("not a FILE record");
        UnprotectBlock(r, GetU16(r, 4));
        return r;
    }
    void WriteRecord(uint32_t n, std::vector<uint8_t> r) {
        ProtectBlock(r, GetU16(r, 4), static_cast<uint16_t>(GetU16(r, GetU16(r, 4)) + 1));
        Write(RecordOffset(n), r);
    }

    struct DataAttr {
        size_t offset = 0;           // of the attribute in the record
        size_t pairsOffset = 0;      // mapping-pairs offset inside the attribute
        std::vector<uint8_t> pairs;  // the mapping pairs with their terminator
        uint64_t allocated = 0, dataSize = 0, initialized = 0, compressedSize = 0;
    };
    static DataAttr FindData(const std::vector<uint8_t>& r) {
        size_t off = GetU16(r, 20);
        for (int i = 0; i < 30 && off + 16 < 1024; ++i) {
            if (r[off] == 0xFF) break;
            if (r[off] == 0x80 && r[off + 8] == 1) {
                DataAttr a;
                a.offset = off;
                a.pairsOffset = GetU16(r, off + 32);
                a.allocated = GetU64(r, off + 40);
                a.dataSize = GetU64(r, off + 48);
                a.initialized = GetU64(r, off + 56);
                if (GetU16(r, off + 34)) a.compressedSize = GetU64(r, off + 64);
                size_t p = off + a.pairsOffset;
                while (p < 1024 && r[p] != 0) p += 1 + (r[p] & 0x0F) + (r[p] >> 4);
                a.pairs.assign(r.begin() + static_cast<long>(off + a.pairsOffset),
                               r.begin() + static_cast<long>(p + 1));
                return a;
            }
            off += GetU16(r, off + 4);
        }
        throw std::runtime_error("no non-resident $DATA");
    }
    // LCN and length of a non-resident $DATA's first run.
    static std::pair<uint64_t, uint64_t> FirstRun(const std::vector<uint8_t>& r, const DataAttr& a) {
        const uint8_t* p = a.pairs.data();
        int lw = p[0] & 0x0F, ow = p[0] >> 4;
        uint64_t len = 0, lcn = 0;
        for (int i = 0; i < lw; ++i) len |= uint64_t(p[1 + i]) << (8 * i);
        for (int i = 0; i < ow; ++i) lcn |= uint64_t(p[1 + lw + i]) << (8 * i);
        (void)r;
        return {lcn, len};
    }

    // What NTFS does to a large file before deleting it: the mapping pairs
    // are cut to nothing and the sizes set to 0.
    DataAttr TruncateData(uint32_t n) {
        std::vector<uint8_t> r = ReadRecord(n);
        DataAttr a = FindData(r);
        std::fill(r.begin() + static_cast<long>(a.offset + a.pairsOffset),
                  r.begin() + static_cast<long>(a.offset + a.pairsOffset + a.pairs.size()), 0);
        PutU64(r, a.offset + 24, 0);  // highest VCN
        PutU64(r, a.offset + 40, 0);
        PutU64(r, a.offset + 48, 0);
        PutU64(r, a.offset + 56, 0);
        WriteRecord(n, r);
        return a;
    }

private:
    std::filesystem::path m_path;
    uint64_t m_clusterBytes = 0;
    uint64_t m_mftLcn = 0;
    uint64_t m_mftRunClusters = 0;
};

// Where a change to record n's $DATA is logged.
struct LogTargetPlace {
    uint16_t recordOffset = 0;  // the attribute's offset in the record
    uint16_t pairsOffset = 0;   // mapping pairs inside the attribute
    uint16_t blockInCluster = 0;
    uint64_t vcn = 0;  // cluster of $MFT holding the record
    uint64_t lcn = 0;
};
inline LogTargetPlace PlaceOf(const NtfsImageEditor& ed, uint32_t n, const NtfsImageEditor::DataAttr& a) {
    LogTargetPlace t;
    t.recordOffset = static_cast<uint16_t>(a.offset);
    t.pairsOffset = static_cast<uint16_t>(a.pairsOffset);
    uint64_t byte = uint64_t(n) * 1024;
    t.vcn = byte / ed.ClusterBytes();
    t.blockInCluster = static_cast<uint16_t>((byte % ed.ClusterBytes()) / 512);
    t.lcn = ed.MftLcn() + t.vcn;
    return t;
}

// One log record in the on-disk layout.
struct LogRecordSpec {
    uint16_t redoOp = 0, undoOp = 0;
    std::vector<uint8_t> redo, undo;
    uint16_t recordOffset = 0, attrOffset = 0, blockInCluster = 0;
    uint64_t vcn = 0, lcn = 0;
    size_t padTo = 0;  // client data length at least this (big records)
};

inline size_t Align8(size_t v) { return (v + 7) & ~size_t(7); }

inline std::vector<uint8_t> BuildLogRecord(uint64_t lsn, const LogRecordSpec& s) {
    size_t redoOff = 40;
    size_t undoOff = Align8(redoOff + s.redo.size());
    size_t client = Align8(std::max(undoOff + s.undo.size(), s.padTo));
    std::vector<uint8_t> r(48 + client, 0);
    PutU64(r, 0, lsn);
    PutU64(r, 8, lsn ? lsn - 1 : 0);  // previous LSN of the client
    PutU32(r, 24, static_cast<uint32_t>(client));
    PutU32(r, 32, 1);     // a client record
    PutU32(r, 36, 0x18);  // transaction
    PutU16(r, 48, s.redoOp);
    PutU16(r, 50, s.undoOp);
    PutU16(r, 52, static_cast<uint16_t>(redoOff));
    PutU16(r, 54, static_cast<uint16_t>(s.redo.size()));
    PutU16(r, 56, static_cast<uint16_t>(undoOff));
    PutU16(r, 58, static_cast<uint16_t>(s.undo.size()));
    PutU16(r, 60, 0x28);  // open attribute index
    PutU16(r, 62, 1);     // one LCN follows
    PutU16(r, 64, s.recordOffset);
    PutU16(r, 66, s.attrOffset);
    PutU16(r, 68, s.blockInCluster);
    PutU64(r, 72, s.vcn);
    PutU64(r, 80, s.lcn);
    std::copy(s.redo.begin(), s.redo.end(), r.begin() + static_cast<long>(48 + redoOff));
    std::copy(s.undo.begin(), s.undo.end(), r.begin() + static_cast<long>(48 + undoOff));
    return r;
}

// Lays records out over "RCRD" pages as NTFS does: records follow each
// other from byte 64, run on through the data areas of following pages,
// and a page with fewer than 48 bytes left holds no further record header.
inline std::vector<std::vector<uint8_t>> BuildLogPages(const std::vector<LogRecordSpec>& specs, uint64_t firstLsn,
                                                       uint16_t usn = 3) {
    constexpr size_t P = 4096;
    std::vector<std::vector<uint8_t>> pages;
    std::vector<uint64_t> lastLsn;
    std::vector<uint16_t> lastStart;
    auto newPage = [&] {
        pages.emplace_back(P, 0);
        lastLsn.push_back(0);
        lastStart.push_back(0);
    };
    newPage();
    size_t pos = 64;
    uint64_t lsn = firstLsn;
    for (const LogRecordSpec& s : specs) {
        std::vector<uint8_t> rec = BuildLogRecord(lsn, s);
        if (P - pos < 48) {
            newPage();
            pos = 64;
        }
        lastLsn.back() = lsn;
        lastStart.back() = static_cast<uint16_t>(pos);
        size_t done = 0;
        while (done < rec.size()) {
            size_t take = std::min(rec.size() - done, P - pos);
            std::memcpy(pages.back().data() + pos, rec.data() + done, take);
            done += take;
            pos += take;
            if (done < rec.size()) {
                newPage();
                lastLsn.back() = lsn;  // a page where no record starts carries the running one
                pos = 64;
            }
        }
        lsn += rec.size() / 8;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        std::vector<uint8_t>& p = pages[i];
        std::memcpy(p.data(), "RCRD", 4);
        PutU16(p, 4, 40);
        PutU16(p, 6, 9);
        PutU64(p, 8, lastLsn[i]);
        PutU16(p, 20, 1);
        PutU16(p, 22, 1);
        PutU16(p, 24, lastStart[i]);
        PutU64(p, 32, lastLsn[i]);
        ProtectBlock(p, 40, usn);
    }
    return pages;
}

// The two restart pages at the start of the log.
inline std::vector<uint8_t> BuildRestartPage(uint32_t logPageSize = 4096) {
    std::vector<uint8_t> p(4096, 0);
    std::memcpy(p.data(), "RSTR", 4);
    PutU16(p, 4, 30);
    PutU16(p, 6, 9);
    PutU32(p, 16, 4096);
    PutU32(p, 20, logPageSize);
    PutU16(p, 24, 0x30);
    PutU16(p, 26, 1);
    PutU16(p, 28, 1);
    ProtectBlock(p, 30, 1);
    return p;
}

}  // namespace morvane::test
