#include "preview/MdfReader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>

#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace morvane {

namespace {

constexpr size_t kPageHeaderBytes = 96;
constexpr size_t kSectorBytes = 512;
// Slots that fit between the page header and the page end.
constexpr size_t kMaxSlots = (kMdfPageBytes - kPageHeaderBytes) / 2;
constexpr uint32_t kSysObjects = 1;
constexpr uint32_t kSysColumns = 3;
constexpr uint8_t kTableRowFixedEnd = 0x2A;
constexpr uint8_t kColumnRowFixedEnd = 0x2E;
constexpr size_t kColumnValues = 48;
// The catalogue values of a column row are mended only when the sector end
// falls within their first bytes.
constexpr size_t kColumnValuesMended = 43;

struct ObjectPage {
    uint64_t pos = 0;
    uint16_t slots = 0;
};

bool IsGhost(uint8_t status) { return status == 0x1C || status == 0x3C; }

// One data page. Values are read from a copy of the page when the whole page
// could be read, else one by one from the file, so a read that fails fails
// only where the file cannot be read. No value is read outside the page.
class Page {
public:
    Page(const PreviewFileInfo& info, uint64_t pos) : m_info(info), m_pos(pos) {
        m_whole = ReadRecoveredFileBytes(info, pos, m_bytes.data(), m_bytes.size()) != 0;
    }

    bool Read(size_t at, size_t count, uint8_t* out) const {
        if (!bytes::Fits(kMdfPageBytes, at, count)) return false;
        if (m_whole) {
            if (count != 0) std::memcpy(out, m_bytes.data() + at, count);
            return true;
        }
        return count == 0 || ReadRecoveredFileBytes(m_info, m_pos + at, out, count) != 0;
    }

    std::optional<uint8_t> Byte(size_t at) const {
        uint8_t b = 0;
        if (!Read(at, 1, &b)) return std::nullopt;
        return b;
    }

    std::optional<uint16_t> Word(size_t at) const {
        uint8_t b[2];
        if (!Read(at, 2, b)) return std::nullopt;
        return bytes::Le16(b, 0);
    }

    // The saved torn bits: six bytes at 60, of which four are used.
    bool ReadTornWord() {
        uint8_t b[6];
        if (!Read(60, sizeof b, b)) return false;
        m_torn = bytes::Le32(std::span<const uint8_t>(b), 0);
        return true;
    }

    // A value whose bytes cover the end of the sector it starts in (within
    // its first `within` bytes) gets the two low bits of that sector's last
    // byte back from the torn bits. Sector 0 has none saved.
    bool ReadMended(size_t at, size_t count, uint8_t* out, size_t within = SIZE_MAX) const {
        if (!Read(at, count, out)) return false;
        const size_t s = at / kSectorBytes;
        const size_t end = kSectorBytes * (s + 1) - 1;
        if (s != 0 && end - at < std::min(count, within)) {
            uint8_t& b = out[end - at];
            b = static_cast<uint8_t>((b & ~3u) | ((m_torn >> (2 * s)) & 3u));
        }
        return true;
    }

    std::optional<uint32_t> MendedId(size_t at) const {
        uint8_t b[4];
        if (!ReadMended(at, sizeof b, b)) return std::nullopt;
        return bytes::Le32(std::span<const uint8_t>(b), 0);
    }

    // The record offsets of the slot array in slot order; the list ends at
    // the first offset that cannot be read.
    std::vector<uint16_t> Slots(uint16_t count) const {
        const size_t n = std::min<size_t>(count, kMaxSlots);
        std::vector<uint16_t> slots;
        slots.reserve(n);
        for (size_t at = kMdfPageBytes - 2 * n; at < kMdfPageBytes; at += 2) {
            uint8_t b[2];
            if (!ReadMended(at, 2, b)) break;
            slots.push_back(bytes::Le16(b, 0));
        }
        std::reverse(slots.begin(), slots.end());
        return slots;
    }

    // A UTF-16 name between two record-relative offsets; empty when the end
    // does not lie beyond the start. nullopt when it cannot be read.
    std::optional<std::u16string> Name(size_t record, size_t start, size_t end) const {
        if (end <= start) return std::u16string();
        std::vector<uint8_t> raw(end - start);
        if (!ReadMended(record + start, raw.size(), raw.data())) return std::nullopt;
        return Utf16FromLeBytes(raw.data(), raw.size() / 2);
    }

private:
    const PreviewFileInfo& m_info;
    uint64_t m_pos;
    bool m_whole = false;
    uint32_t m_torn = 0;
    std::array<uint8_t, kMdfPageBytes> m_bytes{};
};

// The data pages of sysobjects and syscolumns, in file order; a trailing
// part page is not read.
void ClassifyPages(const PreviewFileInfo& info, std::vector<ObjectPage>& objects, std::vector<ObjectPage>& columns) {
    const uint64_t pages = info.llSize / kMdfPageBytes;
    for (uint64_t p = 0; p < pages; ++p) {
        const uint64_t pos = p * kMdfPageBytes;
        uint8_t type[2];
        if (!ReadRecoveredFileBytes(info, pos, type, sizeof type)) return;
        if (type[0] != 0x01 || type[1] != 0x01) continue;
        uint8_t id[4];
        uint8_t slots[2];
        if (!ReadRecoveredFileBytes(info, pos + 24, id, sizeof id)) return;
        if (!ReadRecoveredFileBytes(info, pos + 22, slots, sizeof slots)) return;
        const uint32_t objectId = bytes::Le32(std::span<const uint8_t>(id), 0);
        const uint16_t slotCount = bytes::Le16(std::span<const uint8_t>(slots), 0);
        if (objectId == kSysObjects) objects.push_back({pos, slotCount});
        if (objectId == kSysColumns) columns.push_back({pos, slotCount});
    }
}

std::u16string Bounded(std::u16string name) {
    if (name.size() > kMdfMaxNameChars) name.resize(kMdfMaxNameChars);
    return name;
}

// One sysobjects row; false when a read failed (the rest of the page is
// not read).
bool ReadTableRow(const Page& page, size_t r, std::vector<MdfTable>& tables) {
    std::optional<uint8_t> status = page.Byte(r);
    if (!status) return false;
    if (IsGhost(*status)) return true;
    std::optional<uint8_t> fixedEnd = page.Byte(r + 2);
    if (!fixedEnd) return false;
    if (*fixedEnd != kTableRowFixedEnd) return true;
    std::optional<uint32_t> id = page.MendedId(r + 4);
    uint8_t type[2];
    if (!id || !page.Read(r + 8, 2, type)) return false;
    if (type[0] != 'U' || type[1] != ' ') return true;
    std::optional<uint8_t> count = page.Byte(r + 42);
    if (!count) return false;
    const bool narrow = (*count >> 4) == 0;
    std::optional<uint16_t> end = page.Word(r + (narrow ? 48 : 50));
    if (!end) return false;
    std::optional<std::u16string> name = page.Name(r, narrow ? 50 : 52, *end);
    if (!name) return false;
    if (!NamesEqualNoCase(*name, u"dtproperties") && tables.size() < kMdfMaxTables) {
        tables.push_back({Bounded(std::move(*name)), *id, {}});
    }
    return true;
}

// One syscolumns row, added to every table with its object id; false when
// the rest of the page is not to be read.
bool ReadColumnRow(const Page& page, size_t r, std::vector<MdfTable>& tables,
                   const std::unordered_map<uint32_t, std::vector<size_t>>& byId, size_t& columnCount) {
    std::optional<uint8_t> status = page.Byte(r);
    if (!status) return false;
    if (IsGhost(*status)) return true;
    std::optional<uint8_t> fixedEnd = page.Byte(r + 2);
    if (!fixedEnd) return false;
    if (*fixedEnd != kColumnRowFixedEnd) return true;
    std::optional<uint32_t> id = page.MendedId(r + 4);
    if (!id) return false;
    auto found = byId.find(*id);
    if (found == byId.end()) return true;
    for (size_t t : found->second) {
        if (columnCount >= kMdfMaxColumns) return true;
        MdfColumn& col = tables[t].columns.emplace_back();
        ++columnCount;
        std::array<uint8_t, kColumnValues> v{};
        // A row whose values cannot be read leaves its column empty.
        if (!page.ReadMended(r + 8, v.size(), v.data(), kColumnValuesMended)) return true;
        std::span<const uint8_t> c(v);  // c[k] is the row's byte 8 + k
        col.typeCode = c[0];
        col.status = c[1];
        col.userType = bytes::Le16(c, 2);
        col.length = bytes::Le16(c, 4);
        col.precision = c[6];
        col.scale = c[7];
        col.columnId = bytes::Le16(c, 8);
        col.offset = bytes::Le16(c, 10);
        col.bitPosition = c[12];
        col.columnStatus = c[14] & 0x0F;
        col.defaultId = bytes::Le32(c, 16);
        col.columnOrder = bytes::Le16(c, 26);
        const bool wide = c[46 - 8] == 0x20;
        const size_t end = bytes::Le16(c, (wide ? 54 : 53) - 8);
        const size_t start = (wide ? 56 : 55) + ((col.columnStatus & 1) ? 2 : 0);
        std::optional<std::u16string> name = page.Name(r, start, end);
        if (!name) return true;
        col.name = Bounded(std::move(*name));
    }
    return true;
}

}  // namespace

MdfReader::MdfReader(PreviewFileInfo info, std::u16string name) : m_info(std::move(info)), m_name(std::move(name)) {}

int MdfReader::ReadMdfTables() {
    m_tables.clear();
    std::vector<ObjectPage> objectPages;
    std::vector<ObjectPage> columnPages;
    ClassifyPages(m_info, objectPages, columnPages);

    for (const ObjectPage& op : objectPages) {
        Page page(m_info, op.pos);
        // A page whose torn bits cannot be read ends the scan of the object.
        if (!page.ReadTornWord()) break;
        for (uint16_t r : page.Slots(op.slots)) {
            if (!ReadTableRow(page, r, m_tables)) break;
        }
    }
    const int result = m_tables.empty() ? 0 : 1;

    std::unordered_map<uint32_t, std::vector<size_t>> byId;
    for (size_t t = 0; t < m_tables.size(); ++t) byId[m_tables[t].objectId].push_back(t);
    size_t columnCount = 0;
    for (const ObjectPage& cp : columnPages) {
        Page page(m_info, cp.pos);
        if (!page.ReadTornWord()) break;
        for (uint16_t r : page.Slots(cp.slots)) {
            if (!ReadColumnRow(page, r, m_tables, byId, columnCount)) break;
        }
    }
    return result;
}

}  // namespace morvane
