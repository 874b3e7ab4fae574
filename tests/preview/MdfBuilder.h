#pragma once
// Test-only builder of SQL Server data files (.mdf) as the data-file reader
// sees them: 8192-byte pages; data pages (bytes 0x01, 0x01) of sysobjects
// (object id 1) holding one row per table, and of syscolumns (object id 3)
// holding one row per column; the slot array at the page end (slot k at
// 8190 - 2k); the saved torn bits at 60. Page 0 is a file header page, which
// the reader ignores. Only the fields the reader uses are filled in.
// Unless a test sets them, the saved torn bits match the page's bytes.
//
//   std::vector<uint8_t> mdf = MdfBuilder()
//       .Table(101, u"Orders", {{u"id", 56, 4}, {u"note", 167, 50, true}})
//       .Table(102, u"Customers")
//       .Bytes();
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvane::test {

struct MdfColumnDef {
    std::u16string name;
    uint8_t typeCode = 56;  // 56 int, 167 varchar, 61 datetime ...
    uint16_t length = 4;
    bool allowNull = false;    // bit 0 of the status byte
    bool ghost = false;        // a deleted (ghost) row
    uint8_t columnStatus = 0;  // bit 0: another variable-length column before the name
    uint16_t columnId = 0;     // Table() numbers the columns 1, 2, 3 when 0
};

class MdfBuilder {
public:
    static constexpr size_t kPage = 8192;
    static constexpr uint8_t kLive = 0x30;
    static constexpr uint8_t kGhost = 0x3C;

    MdfBuilder() { AddPage(0, 0x01, 0x0F); }

    // A new page (type bytes 0x01, 0x01: a data page) of an object; its index.
    size_t AddPage(uint32_t objectId, uint8_t version = 0x01, uint8_t type = 0x01) {
        m_pages.emplace_back(kPage, 0);
        m_free.push_back(96);
        m_torn.push_back({false, 0});
        std::vector<uint8_t>& p = m_pages.back();
        p[0] = version;
        p[1] = type;
        Put32(p, 24, objectId);
        return m_pages.size() - 1;
    }

    // Puts a record at the page's next free place and adds its slot; the
    // record's offset in the page.
    uint16_t AddRecord(size_t page, const std::vector<uint8_t>& record) {
        uint16_t at = m_free[page];
        PutRecord(page, at, record);
        return at;
    }

    // Puts a record at a chosen offset (one that crosses a sector end, say)
    // and adds its slot.
    uint16_t PutRecord(size_t page, uint16_t at, const std::vector<uint8_t>& record) {
        std::vector<uint8_t>& p = m_pages[page];
        for (size_t i = 0; i < record.size(); ++i) p[at + i] = record[i];
        uint16_t slotCount = Le16(p, 22);
        Put16(p, kPage - 2 * slotCount - 2, at);
        Put16(p, 22, static_cast<uint16_t>(slotCount + 1));
        if (at + record.size() > m_free[page]) m_free[page] = static_cast<uint16_t>(at + record.size());
        return at;
    }

    // Room for one more record of n bytes and its slot.
    bool Fits(size_t page, size_t n) const { return m_free[page] + n + 2 * (Le16(m_pages[page], 22) + 1) <= kPage; }

    // The saved torn bits. Unless set here, Bytes() writes the bits that the
    // page holds (bits 2s, 2s + 1: the low bits of sector s's last byte, for
    // sectors 1 to 15), as a page written whole has them.
    void SetTornBits(size_t page, uint32_t bits) { m_torn[page] = {true, bits}; }
    uint32_t MatchingTornBits(size_t page) const {
        uint32_t bits = 0;
        for (uint32_t s = 1; s < 16; ++s) bits |= uint32_t{m_pages[page][512 * (s + 1) - 1] & 3u} << (2 * s);
        return bits;
    }

    // What a torn-page write leaves (call it once the page's records are
    // in): the bits saved as above, and the last byte of sectors 1 to 15
    // stamped with `stamp` in its two low bits.
    void Tear(size_t page, uint8_t stamp) {
        SetTornBits(page, MatchingTornBits(page));
        for (uint32_t s = 1; s < 16; ++s) {
            uint8_t& last = m_pages[page][512 * (s + 1) - 1];
            last = static_cast<uint8_t>((last & ~3u) | (stamp & 3u));
        }
    }

    std::vector<uint8_t>& Page(size_t page) { return m_pages[page]; }

    // A sysobjects row: status, 0x2A at 2, object id at 4, type at 8, column
    // count at 42; the name's end offset at 48 and the name at 50 (a count of
    // 16 or more: at 50 and 52).
    static std::vector<uint8_t> TableRow(uint32_t objectId, const std::u16string& name, bool ghost = false,
                                         const char* type = "U ", uint8_t columnCount = 9) {
        size_t nameAt = (columnCount >> 4) == 0 ? 50 : 52;
        std::vector<uint8_t> r(nameAt + 2 * name.size(), 0);
        r[0] = ghost ? kGhost : kLive;
        r[2] = 0x2A;
        Put32(r, 4, objectId);
        r[8] = static_cast<uint8_t>(type[0]);
        r[9] = static_cast<uint8_t>(type[1]);
        r[42] = columnCount;
        Put16(r, nameAt - 2, static_cast<uint16_t>(r.size()));
        PutName(r, nameAt, name);
        return r;
    }

    // A syscolumns row: status, 0x2E at 2, table id at 4, then type code 8,
    // status 9, user type 10, length 12, precision 14, scale 15, column id
    // 16, offset 18, bit position 20, column status 22, default 24, column
    // order 34, column count 46; with a count of 0x20 the name's end offset
    // is at 54 and the name at 56, else at 53 and 55 (2 bytes later when bit
    // 0 of the column status is set).
    static std::vector<uint8_t> ColumnRow(uint32_t tableId, const MdfColumnDef& c, uint8_t columnCount = 0x20) {
        size_t endAt = columnCount == 0x20 ? 54 : 53;
        size_t nameAt = endAt + 2 + ((c.columnStatus & 1) ? 2 : 0);
        std::vector<uint8_t> r(nameAt + 2 * c.name.size(), 0);
        r[0] = c.ghost ? kGhost : kLive;
        r[2] = 0x2E;
        Put32(r, 4, tableId);
        r[8] = c.typeCode;
        r[9] = c.allowNull ? 1 : 0;
        Put16(r, 10, c.typeCode);
        Put16(r, 12, c.length);
        Put16(r, 16, c.columnId);
        r[22] = c.columnStatus;
        Put16(r, 34, c.columnId);
        r[46] = columnCount;
        Put16(r, endAt, static_cast<uint16_t>(r.size()));
        PutName(r, nameAt, c.name);
        return r;
    }

    // A user table: its sysobjects row and its columns' syscolumns rows, in
    // the last page of each object (a new page when there is none or it is
    // full).
    MdfBuilder& Table(uint32_t objectId, const std::u16string& name, const std::vector<MdfColumnDef>& columns = {}) {
        Row(1, TableRow(objectId, name));
        uint16_t id = 1;
        for (MdfColumnDef c : columns) {
            if (c.columnId == 0) c.columnId = id;
            ++id;
            Row(3, ColumnRow(objectId, c));
        }
        return *this;
    }

    // A row in the last page of an object.
    MdfBuilder& Row(uint32_t objectId, const std::vector<uint8_t>& record) {
        size_t page = m_pages.size();
        for (size_t i = m_pages.size(); i-- > 1;) {
            if (Le32(m_pages[i], 24) == objectId && m_pages[i][1] == 0x01) {
                page = i;
                break;
            }
        }
        if (page == m_pages.size() || !Fits(page, record.size())) page = AddPage(objectId);
        AddRecord(page, record);
        return *this;
    }

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < m_pages.size(); ++i) {
            size_t at = out.size();
            out.insert(out.end(), m_pages[i].begin(), m_pages[i].end());
            uint32_t bits = m_torn[i].first ? m_torn[i].second : MatchingTornBits(i);
            for (int k = 0; k < 4; ++k) out[at + 60 + k] = static_cast<uint8_t>(bits >> (8 * k));
        }
        return out;
    }

    static void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    static uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
        return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
    }
    static uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
    }

private:
    static void PutName(std::vector<uint8_t>& r, size_t at, const std::u16string& name) {
        for (size_t i = 0; i < name.size(); ++i) Put16(r, at + 2 * i, name[i]);
    }

    std::vector<std::vector<uint8_t>> m_pages;
    std::vector<uint16_t> m_free;                   // next free byte of each page
    std::vector<std::pair<bool, uint32_t>> m_torn;  // torn bits set by the test
};

}  // namespace morvane::test
