// FILE records, attribute walks, mapping pairs, run tables and the record
// index rows, on hand-made records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "SavedScanMemory.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"

#include "device/SourceIdentity.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "engines/ntfs/NtfsLayout.h"
#include "engines/ntfs/NtfsRecord.h"
#include "engines/ntfs/NtfsVolume.h"
#include "platform/ByteReader.h"
#include "scan/FoundItem.h"
#include "scan/SavedScan.h"

using namespace morvane;
using namespace morvane::ntfs;

namespace {

// Builds a "FILE0" record attribute by attribute.
class RecordBuilder {
public:
    explicit RecordBuilder(uint8_t flags = 1, char form = '0') {
        std::memcpy(rec, "FILE", 4);
        rec[4] = static_cast<uint8_t>(form);
        size_t usa = form == '*' ? 42 : 48;
        Put16(usa, 0x0007);
        Put16(usa + 2, 0xAAAA);  // saved tail of sector 1
        Put16(usa + 4, 0xBBBB);  // saved tail of sector 2
        Put16(20, 56);
        rec[22] = flags;
        pos = 56;
    }
    void Put16(size_t at, uint16_t v) { std::memcpy(rec + at, &v, 2); }
    void Put32(size_t at, uint32_t v) { std::memcpy(rec + at, &v, 4); }
    void Put64(size_t at, uint64_t v) { std::memcpy(rec + at, &v, 8); }
    // Adds an attribute of `len` bytes; returns its offset.
    size_t Add(uint8_t type, uint16_t len) {
        size_t at = pos;
        rec[at] = type;
        Put16(at + 4, len);
        pos += len;
        rec[pos] = 0xFF;
        return at;
    }
    size_t StandardInformation(uint16_t fileFlags, uint64_t created = 1, uint64_t modified = 2) {
        size_t at = Add(0x10, 96);
        Put32(at + 16, 72);
        Put16(at + 20, 24);
        Put64(at + 24, created);
        Put64(at + 32, modified);
        Put16(at + 56, fileFlags);
        return at;
    }
    size_t FileName(const std::u16string& name, uint32_t parent, uint8_t ns) {
        uint16_t len = static_cast<uint16_t>((90 + 2 * name.size() + 7) & ~7u);
        size_t at = Add(0x30, len);
        Put32(at + 16, static_cast<uint32_t>(66 + 2 * name.size()));
        Put16(at + 20, 24);
        Put32(at + 24, parent);
        rec[at + 88] = static_cast<uint8_t>(name.size());
        rec[at + 89] = ns;
        for (size_t i = 0; i < name.size(); ++i) Put16(at + 90 + 2 * i, name[i]);
        return at;
    }
    size_t ResidentData(const std::vector<uint8_t>& value) {
        uint16_t len = static_cast<uint16_t>((24 + value.size() + 7) & ~7u);
        size_t at = Add(0x80, len);
        Put32(at + 16, static_cast<uint32_t>(value.size()));
        Put16(at + 20, 24);
        std::memcpy(rec + at + 24, value.data(), value.size());
        return at;
    }
    size_t NonResidentData(const std::vector<uint8_t>& pairs, uint64_t size, uint16_t cu = 0, uint16_t attrFlags = 0) {
        uint16_t len = static_cast<uint16_t>((64 + pairs.size() + 1 + 7) & ~7u);
        size_t at = Add(0x80, len);
        rec[at + 8] = 1;
        Put16(at + 12, attrFlags);
        Put16(at + 32, 64);
        Put16(at + 34, cu);
        Put64(at + 40, size);
        Put64(at + 48, size);
        Put64(at + 56, size);
        std::memcpy(rec + at + 64, pairs.data(), pairs.size());
        return at;
    }
    // Sector tails as they lie on disk: the sequence number.
    void Protect() {
        Put16(510, 0x0007);
        Put16(1022, 0x0007);
    }
    uint8_t rec[kMaxRecordSize] = {};  // a record of 1024 bytes in a buffer of the largest size
    size_t pos;
};

// A context holds its source and sink and is not copied: the tests set the
// geometry on their own.
void SetGeometry(NtfsEngineContext& ctx, uint16_t spc = 8, uint64_t sectors = 65536) {
    ctx.SectorsPerCluster = spc;
    ctx.VolumeSectors = sectors;
}

}  // namespace

TEST(NtfsRecord, FixupTakesTheSectorTailsFromTheFormsArray) {
    for (char form : {'*', '0'}) {
        RecordBuilder b(1, form);
        b.Protect();
        ASSERT_TRUE(NtfsFixupRecord(b.rec)) << form;
        EXPECT_EQ(bytes::Le16(b.rec, 510), 0xAAAA) << form;
        EXPECT_EQ(bytes::Le16(b.rec, 1022), 0xBBBB) << form;
        // Applying it twice changes nothing.
        ASSERT_TRUE(NtfsFixupRecord(b.rec));
        EXPECT_EQ(bytes::Le16(b.rec, 1022), 0xBBBB);
    }
    RecordBuilder bad;
    bad.rec[4] = 'X';
    EXPECT_FALSE(NtfsFixupRecord(bad.rec));
    std::memcpy(bad.rec, "BAAD", 4);
    EXPECT_FALSE(NtfsFixupRecord(bad.rec));
}

TEST(NtfsRecord, DataStatusFromStandardInformationAndAttributeFlags) {
    struct Case {
        uint16_t siFlags;
        uint16_t cu;
        uint16_t attrFlags;
        uint8_t expected;
    } cases[] = {
        {0x0800, 0, 0, DATA_COMPRESSED},  // compressed flag, plain $DATA
        {0x0820, 0, 0, DATA_COMPRESSED},  // with the archive bit
        {0x0900, 0, 0, DATA_PLAIN},          {0x0020, 4, 0x0001, DATA_COMPRESSED},
        {0x0020, 0, 0x4000, DATA_ENCRYPTED}, {0x0020, 0, 0, DATA_PLAIN},
    };
    for (const Case& c : cases) {
        RecordBuilder b;
        b.StandardInformation(c.siFlags);
        b.FileName(u"a.bin", 5, 1);
        b.NonResidentData({0x11, 0x04, 0x20, 0x00}, 4 * 4096, c.cu, c.attrFlags);
        NtfsEngineContext ctx;
        SetGeometry(ctx);
        NtfsAttrLocation loc;
        ASSERT_EQ(NtfsFindDataAttribute(loc, b.rec), 1);
        EXPECT_EQ(loc.DataStatus, c.expected) << std::hex << c.siFlags << " " << c.attrFlags;
        EXPECT_EQ(loc.Resident, 0);
        EXPECT_EQ(loc.Kind, LOCATION_FILE);
    }
}

TEST(NtfsRecord, ResidentDataContentNeverLooksCompressed) {
    RecordBuilder b;
    b.StandardInformation(0x20);
    b.FileName(u"small.txt", 5, 1);
    std::vector<uint8_t> value(100, 0x41);  // bytes 10-11 of the value are non-zero
    size_t at = b.ResidentData(value);
    NtfsEngineContext ctx;
    SetGeometry(ctx);
    NtfsAttrLocation loc;
    ASSERT_EQ(NtfsFindDataAttribute(loc, b.rec), 1);
    EXPECT_EQ(loc.Resident, 1);
    EXPECT_EQ(loc.Offset, at);
    EXPECT_EQ(loc.DataStatus, DATA_PLAIN);
    EXPECT_EQ(NtfsResidentValueLength(b.rec, loc.Offset), 100u);
}

TEST(NtfsRecord, NamesParentsAndTimes) {
    RecordBuilder b;
    b.StandardInformation(0x20, 0x01D0000000000001ull, 0x01D0000000000002ull);
    b.FileName(u"RSUM~1.TXT", 77, 2);
    b.FileName(u"Résumé ünïcödé 日本語.txt", 77, 1);
    EXPECT_EQ(NtfsReadRecordName(b.rec), u"Résumé ünïcödé 日本語.txt");
    EXPECT_EQ(NtfsReadParentRecord(b.rec), 77u);
    uint64_t modified = 0, created = 0;
    NtfsReadStandardTimes(b.rec, modified, created);
    EXPECT_EQ(created, 0x01D0000000000001ull);
    EXPECT_EQ(modified, 0x01D0000000000002ull);

    RecordBuilder dosOnly;
    dosOnly.FileName(u"DOSNAME.TXT", 9, 2);
    EXPECT_EQ(NtfsReadRecordName(dosOnly.rec), u"DOSNAME.TXT");

    // A POSIX name (as ntfs-3g writes them) is a name like any other.
    RecordBuilder posix;
    posix.FileName(u"linux name", 9, 0);
    EXPECT_EQ(NtfsReadRecordName(posix.rec), u"linux name");

    // A name length that runs past the record is cut at the record's end.
    RecordBuilder damaged;
    size_t at = damaged.FileName(u"x", 5, 1);
    damaged.rec[at + 88] = 255;
    std::u16string name = NtfsReadRecordName(damaged.rec);
    EXPECT_LE(at + 90 + 2 * name.size(), 1024u);
}

// A name ends at its first 0 character, whatever its stored length says, in
// every namespace: "nul\0inside.txt" is "nul".
TEST(NtfsRecord, NamesEndAtAnEmbeddedZero) {
    const std::u16string stored(u"nul\0inside.txt", 14);
    for (uint8_t ns : {1, 0, 2}) {
        SCOPED_TRACE(int{ns});
        RecordBuilder b;
        b.FileName(stored, 5, ns);
        EXPECT_EQ(NtfsReadRecordName(b.rec), u"nul");
    }
    std::u16string name = stored;
    NtfsEndNameAtNul(name);
    EXPECT_EQ(name, u"nul");
}

TEST(NtfsRecord, MappingPairsDecodeIntoRows) {
    NtfsEngineContext ctx;
    SetGeometry(ctx, 8);
    std::vector<NtfsRunEntry> rows;
    const uint8_t pairs[] = {0x21, 0x10, 0x00, 0x01, 0x00};
    EXPECT_EQ(NtfsDecodeRunlist(ctx, pairs, 0, rows, 0), 16u * 8);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Length, 16u);
    EXPECT_EQ(rows[0].Offset, 0x0100u);
    EXPECT_EQ(rows[0].Width, 2);
    EXPECT_EQ(rows[0].Kind, 'S');

    // A negative second offset, a sparse run, then the end.
    const uint8_t more[] = {0x11, 0x04, 0x40, 0x11, 0x02, 0xFE, 0x01, 0x03, 0x00};
    rows.clear();
    EXPECT_EQ(NtfsDecodeRunlist(ctx, more, 0, rows, 0), (4u + 2 + 3) * 8);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].Kind, 'M');
    EXPECT_EQ(SignExtendRunOffset(rows[1].Offset, rows[1].Width), -2);
    std::vector<ResolvedRun> runs = NtfsResolveRuns(rows);
    EXPECT_EQ(runs[0].Lcn, 0x40u);
    EXPECT_EQ(runs[1].Lcn, 0x3Eu);
    EXPECT_FALSE(runs[2].HasLcn);
}

TEST(NtfsRecord, MalformedMappingPairsCountNothingUnlessPartialIsKept) {
    NtfsEngineContext ctx;
    SetGeometry(ctx, 1);
    struct Case {
        std::vector<uint8_t> bytes;
        size_t keptRows;
    } cases[] = {
        {{0x11, 0x04, 0x40, 0x50, 0x01}, 1},        // offset width 5
        {{0x11, 0x04, 0x40, 0x10}, 1},              // length width 0
        {{0x11, 0x04, 0x40, 0x44, 0x01, 0x02}, 1},  // runs past the bytes
        {{0x11, 0x04}, 0},                          // cut inside the first pair
    };
    for (const Case& c : cases) {
        std::vector<NtfsRunEntry> rows;
        EXPECT_EQ(NtfsDecodeRunlist(ctx, c.bytes, 0, rows, 0), 0u);
        EXPECT_TRUE(rows.empty());
        rows.clear();
        NtfsDecodeRunlist(ctx, c.bytes, 0, rows, 1);
        EXPECT_EQ(rows.size(), c.keptRows);
    }
}

TEST(NtfsRecord, CompressedRunsAreArrangedInSixteenClusterUnits) {
    NtfsEngineContext ctx;
    SetGeometry(ctx, 8);
    // 40 clusters of data, then 20 sparse.
    const uint8_t pairs[] = {0x11, 40, 0x30, 0x01, 20, 0x00};
    std::vector<NtfsCompressedRunEntry> rows;
    EXPECT_EQ(NtfsDecodeCompressedRunlist(ctx, pairs, 0, rows, 0), 60u * 8);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].Length, 32u);
    EXPECT_EQ(rows[0].CompressedUnit, 0);
    EXPECT_EQ(rows[1].Length, 8u);  // the split-off tail
    EXPECT_EQ(rows[1].Width, 0);
    EXPECT_EQ(rows[1].CompressedUnit, 1);
    EXPECT_EQ(rows[2].Length, 8u);  // completes the unit
    EXPECT_EQ(rows[2].Kind, 0);
    EXPECT_EQ(rows[2].CompressedUnit, 1);
    EXPECT_EQ(rows[3].Length, 12u);
    EXPECT_EQ(rows[3].Sparse, 1);
}

TEST(NtfsRecord, ResidentAttributeListYieldsTheDataRecords) {
    RecordBuilder b;
    b.StandardInformation(0x20);
    // An attribute list: $STANDARD_INFORMATION, $FILE_NAME, two $DATA pieces.
    std::vector<uint8_t> list;
    auto entry = [&](uint8_t type, uint32_t record, uint8_t nameLen = 0) {
        std::vector<uint8_t> e(32, 0);
        e[0] = type;
        e[4] = 32;
        e[6] = nameLen;
        std::memcpy(e.data() + 16, &record, 4);
        list.insert(list.end(), e.begin(), e.end());
    };
    entry(0x10, 40);
    entry(0x30, 40);
    entry(0x80, 40);
    entry(0x80, 41);
    entry(0x80, 42, 4);  // a named stream is not the file's data
    size_t at = b.Add(0x20, static_cast<uint16_t>(24 + list.size()));
    b.Put32(at + 16, static_cast<uint32_t>(list.size()));
    b.Put16(at + 20, 24);
    std::memcpy(b.rec + at + 24, list.data(), list.size());
    b.FileName(u"big.bin", 5, 1);
    NtfsEngineContext ctx;
    SetGeometry(ctx);
    EXPECT_EQ(NtfsReadAttributeList(b.rec, ctx), (std::vector<uint32_t>{40, 41}));
    NtfsAttrLocation loc;
    EXPECT_EQ(NtfsFindDataAttribute(loc, b.rec), 1);
    EXPECT_EQ(loc.AttrListSeen, 1);
}

// A list value of 32-byte entries: type, record, first VCN, attribute id and
// an optional name.
struct ListEntry {
    uint32_t type;
    uint64_t record;
    uint64_t vcn = 0;
    uint16_t id = 0;
    std::u16string name = {};
};

std::vector<uint8_t> ListValue(const std::vector<ListEntry>& entries) {
    std::vector<uint8_t> list;
    for (const ListEntry& l : entries) {
        std::vector<uint8_t> e(l.name.empty() ? 32 : 40, 0);
        std::memcpy(e.data(), &l.type, 4);
        e[4] = static_cast<uint8_t>(e.size());
        e[6] = static_cast<uint8_t>(l.name.size());
        e[7] = 26;
        std::memcpy(e.data() + 8, &l.vcn, 8);
        std::memcpy(e.data() + 16, &l.record, 6);
        std::memcpy(e.data() + 24, &l.id, 2);
        for (size_t i = 0; i < l.name.size(); ++i) std::memcpy(e.data() + 26 + 2 * i, &l.name[i], 2);
        list.insert(list.end(), e.begin(), e.end());
    }
    return list;
}

// A list longer than ten entries names the data after them: every $DATA
// entry counts, however many names come first (files with many hard links).
TEST(NtfsRecord, AttributeListBlockNamesTheDataAfterAnyNumberOfEntries) {
    std::vector<ListEntry> entries = {{0x10, 40}};
    for (uint16_t i = 0; i < 12; ++i) entries.push_back({0x30, 41 + i / 4u, 0, i});
    entries.push_back({0x50, 40});
    entries.push_back({0x80, 40, 0, 2});
    entries.push_back({0x80, 44, 16, 0});
    entries.push_back({0x80, 44, 32, 1});
    entries.push_back({0x80, 45, 0, 0, u"ads"});  // a named stream is not the file's data
    EXPECT_EQ(NtfsParseAttributeListBlock(ListValue(entries)), (std::vector<uint32_t>{40, 44}));
    // A folder: its index allocation.
    EXPECT_EQ(NtfsParseAttributeListBlock(ListValue({{0x10, 50}, {0x30, 50}, {0x90, 50}, {0xA0, 51, 0, 0, u"$I30"}})),
              (std::vector<uint32_t>{51}));
}

namespace {

// An MFT of 64 records at sector 64 of a small image file (512-byte
// clusters), read by the engine as it reads a volume image.
class MftImage {
public:
    static constexpr uint64_t kMftSector = 64;
    explicit MftImage(const std::filesystem::path& file) : m_file(file) {
        std::ofstream(file, std::ios::binary).write(std::string(512 * 256, '\0').data(), 512 * 256);
        SetGeometry(ctx, 1, 256);
        VolumePlacement image;
        image.source.fromImage = true;
        image.source.imagePath = file.string();
        ctx.SetVolume(OpenVolume(image, nullptr));
        ctx.MftRuns = {{0, 128, kMftSector, 1, 'S'}};
    }
    void Put(uint32_t number, RecordBuilder& b) {
        b.Put32(44, number);
        b.Protect();
        std::fstream f(m_file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>((kMftSector + 2 * number) * 512));
        f.write(reinterpret_cast<const char*>(b.rec), 1024);
    }
    NtfsEngineContext ctx;

private:
    std::filesystem::path m_file;
};

// An extent of the unnamed $DATA: VCNs first..last, attribute id `id`.
size_t Extent(RecordBuilder& b, uint64_t first, uint64_t last, uint16_t id) {
    const uint8_t pairs[] = {0x11, static_cast<uint8_t>(last - first + 1), static_cast<uint8_t>(100 + first), 0};
    size_t at = b.NonResidentData({pairs, pairs + sizeof pairs}, first == 0 ? (last + 1) * 512 : 0);
    b.Put64(at + 16, first);
    b.Put64(at + 24, last);
    b.Put16(at + 14, id);
    return at;
}

}  // namespace

// The list walk takes each extent of the data from the file's records, in
// the VCN order their own headers give: an entry that leads nowhere costs
// only the extent it alone names; a part no extent describes is left out
// (the caller places each extent at its own VCN).
TEST(NtfsRecord, ListedExtentsAreTakenFromTheirRecordsInVcnOrder) {
    morvane::test::TempDir dir;
    struct Case {
        const char* what;
        std::vector<ListEntry> data;                       // the $DATA entries, after $STANDARD_INFORMATION (record 10)
        std::vector<std::pair<uint32_t, uint64_t>> taken;  // record and first VCN of each extent visited
        uint64_t siRecord = 10;
    };
    const std::vector<ListEntry> good = {{0x80, 10, 0, 2}, {0x80, 11, 10, 3}, {0x80, 12, 20, 4}};
    const std::vector<std::pair<uint32_t, uint64_t>> all = {{10, 0}, {11, 10}, {12, 20}};
    const Case cases[] = {
        {"extents in the base record and two extension records", good, all},
        {"an extent named twice", {good[0], good[1], good[1], good[2]}, all},
        {"a named stream between them is not the data", {good[0], {0x80, 12, 0, 5, u"ads"}, good[1], good[2]}, all},
        {"a gap: the middle extent is not named", {good[0], good[2]}, {{10, 0}, {12, 20}}},
        {"an extent in another file's record", {good[0], {0x80, 13, 10, 3}, good[2]}, {{10, 0}, {12, 20}}},
        {"a record outside the MFT", {good[0], {0x80, 5000, 10, 3}, good[2]}, {{10, 0}, {12, 20}}},
        {"an id the record does not hold: the record still holds the extent",
         {good[0], {0x80, 11, 10, 9}, good[2]},
         all},
        {"an extent taken where its own header places it", {good[0], {0x80, 14, 10, 3}}, {{10, 0}, {14, 12}}},
        {"a type the entry no longer names, of a record the list names", {good[0], {0xFF, 11, 10, 3}, good[2]}, all},
        {"a list that names another base record", good, {}, 20},
        {"$STANDARD_INFORMATION in an extension record of the base record", good, all, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MftImage image(dir.path() / "mft.img");
        // The base record 10: its list (resident) and the first extent.
        std::vector<ListEntry> entries = {{0x10, c.siRecord}};
        entries.insert(entries.end(), c.data.begin(), c.data.end());
        const std::vector<uint8_t> list = ListValue(entries);
        RecordBuilder base;
        base.StandardInformation(0x20);
        size_t at = base.Add(0x20, static_cast<uint16_t>(24 + list.size()));
        base.Put32(at + 16, static_cast<uint32_t>(list.size()));
        base.Put16(at + 20, 24);
        std::memcpy(base.rec + at + 24, list.data(), list.size());
        Extent(base, 0, 9, 2);
        image.Put(10, base);
        // Extension records 11 and 12 of record 10, 13 of record 99, and 14
        // whose extent starts at VCN 12.
        const std::pair<uint32_t, uint64_t> extension[] = {{11, 10}, {12, 10}, {13, 99}, {14, 10}};
        for (const auto& [number, owner] : extension) {
            RecordBuilder ext;
            ext.Put64(32, owner);
            const uint64_t first = number == 12 ? 20 : number == 14 ? 12 : 10;
            Extent(ext, first, first + 9, static_cast<uint16_t>(number == 12 ? 4 : 3));
            image.Put(number, ext);
        }
        uint8_t rec[kMaxRecordSize];
        ASSERT_TRUE(NtfsReadMftRecord(image.ctx, 10, rec));
        ASSERT_TRUE(NtfsFixupRecord(rec));
        std::vector<std::pair<uint32_t, uint64_t>> taken;
        const size_t visited = NtfsForEachListedExtent(image.ctx, rec, ListedAttribute::Data,
                                                       [&](std::span<const uint8_t> r, size_t off) {
                                                           uint32_t number = 0;
                                                           uint64_t vcn = 0;
                                                           std::memcpy(&number, r.data() + 44, 4);
                                                           std::memcpy(&vcn, r.data() + off + 16, 8);
                                                           taken.emplace_back(number, vcn);
                                                       });
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(visited, c.taken.size());
    }
}

// A base record that keeps neither its name nor its times takes both from
// the records its attribute list names for them.
TEST(NtfsRecord, NamesAndTimesAreTakenFromTheRecordsTheListNames) {
    morvane::test::TempDir dir;
    MftImage image(dir.path() / "mft.img");
    const std::vector<uint8_t> list = ListValue({{0x10, 11}, {0x30, 12}});
    RecordBuilder base;
    size_t at = base.Add(0x20, static_cast<uint16_t>(24 + list.size()));
    base.Put32(at + 16, static_cast<uint32_t>(list.size()));
    base.Put16(at + 20, 24);
    std::memcpy(base.rec + at + 24, list.data(), list.size());
    image.Put(10, base);
    RecordBuilder times;
    times.Put64(32, 10);
    times.StandardInformation(0x20, 111, 222);
    image.Put(11, times);
    RecordBuilder names;
    names.Put64(32, 10);
    names.FileName(u"far.txt", 77, 1);
    image.Put(12, names);

    uint8_t rec[kMaxRecordSize];
    ASSERT_TRUE(NtfsReadMftRecord(image.ctx, 10, rec));
    uint64_t modified = 0, created = 0;
    NtfsReadStandardTimes(image.ctx, rec, modified, created);
    EXPECT_EQ(created, 111u);
    EXPECT_EQ(modified, 222u);
    std::u16string name;
    uint32_t parent = 0;
    EXPECT_TRUE(NtfsReadFileName(image.ctx, rec, name, parent));
    EXPECT_EQ(name, u"far.txt");
    EXPECT_EQ(parent, 77u);
}

TEST(NtfsRecord, RecordToSectorFollowsTheRuns) {
    NtfsEngineContext ctx;
    SetGeometry(ctx, 1, 100000);
    // Record n is at sectors 2n, 2n+1 of the $MFT data. Runs: 5 sectors at
    // LCN 100, 4 at LCN 300, 1 at LCN 500, 2 at LCN 600.
    std::vector<NtfsRunEntry> rows = {
        {0, 5, 100, 2, 'S'}, {0, 4, 200, 2, 'M'}, {0, 1, 200, 2, 'M'}, {0, 2, 100, 1, 'M'}};
    uint64_t second = 0;
    EXPECT_EQ(NtfsRecordToSector(second, ctx, 0, rows), 100u);
    EXPECT_EQ(second, 0u);
    // Record 2: sector 4 is the last of run 1, its second half begins run 2.
    EXPECT_EQ(NtfsRecordToSector(second, ctx, 2, rows), 104u);
    EXPECT_EQ(second, 300u);
    // Record 3 starts exactly at run 2.
    EXPECT_EQ(NtfsRecordToSector(second, ctx, 3, rows), 301u);
    EXPECT_EQ(second, 0u);
    // Record 4: sector 8 is the last of run 2, sector 9 the one-sector run 3.
    EXPECT_EQ(NtfsRecordToSector(second, ctx, 4, rows), 303u);
    EXPECT_EQ(second, 500u);
    // Beyond the runs.
    EXPECT_EQ(NtfsRecordToSector(second, ctx, 6, rows), 0u);
}

namespace {

// Items of a loaded scan as the check is given them.
class ListedItems : public LoadedItems {
public:
    struct Entry {
        uint32_t record;
        std::u16string name;
        uint8_t attr = FOUND_ATTR_FILE;
        uint8_t flags = 0;
        bool changed;  // what the check must find
    };
    explicit ListedItems(std::vector<Entry> entries) : m_entries(std::move(entries)) {}
    size_t Count() const override { return m_entries.size(); }
    void Get(size_t i, FoundItem& item, std::u16string* name) const override {
        const Entry& e = m_entries[i];
        item = FoundItem{};
        item.attr = e.attr;
        item.flags = e.flags;
        item.itemId = static_cast<int32_t>(e.record);
        item.start = e.record;
        if (name) *name = e.name;
    }
    const Entry& operator[](size_t i) const { return m_entries[i]; }

private:
    std::vector<Entry> m_entries;
};

}  // namespace

// A loaded scan's items are checked against the records they were found in,
// read again: an item is changed when its record is in use where the item
// is deleted (or the other way round), or names it nowhere among names it
// has; a record that is no file record, one without names, and items that
// stand for no record (folders, raw finds) are left as they are. Several
// items of one record (a file's names) are each checked, whatever the order
// they are listed in.
TEST(NtfsRecord, LoadedItemsAreCheckedAgainstTheirRecordsAgain) {
    morvane::test::TempDir dir;
    MftImage image(dir.path() / "mft.img");
    RecordBuilder linked;  // in use, two names
    linked.StandardInformation(0x20);
    linked.FileName(u"a.txt", 5, 1);
    linked.FileName(u"b.txt", 6, 1);
    image.Put(10, linked);
    RecordBuilder deleted(0);
    deleted.StandardInformation(0x20);
    deleted.FileName(u"old.txt", 5, 1);
    image.Put(11, deleted);
    RecordBuilder nameless;
    nameless.StandardInformation(0x20);
    image.Put(13, nameless);  // record 12 stays zeros: no file record

    const ListedItems items({
        {13, u"any.txt", FOUND_ATTR_FILE, 0, false},
        {10, u"b.txt", FOUND_ATTR_FILE, 0, false},
        {11, u"old.txt", FOUND_ATTR_FILE, FOUND_FLAG_DELETED, false},
        {10, u"c.txt", FOUND_ATTR_FILE, 0, true},
        {12, u"gone.txt", FOUND_ATTR_FILE, 0, false},
        {10, u"a.txt", FOUND_ATTR_FILE, 0, false},
        {11, u"old.txt", FOUND_ATTR_FILE, 0, true},
        {10, u"a.txt", FOUND_ATTR_FILE, FOUND_FLAG_DELETED, true},
        {10, u"a.tx", FOUND_ATTR_FILE, 0, true},
        {10, u"a.txtx", FOUND_ATTR_FILE, 0, true},
        {11, u"new.txt", FOUND_ATTR_FILE, FOUND_FLAG_DELETED, true},
        {11, u"other", FOUND_ATTR_FOLDER, 0, false},
        {10, u"raw.bin", FOUND_ATTR_FILE, FOUND_FLAG_RAW, false},
    });
    std::vector<bool> changed(items.Count(), false);
    image.ctx.FindChangedLoadedItems(items, changed);
    for (size_t i = 0; i < items.Count(); ++i)
        EXPECT_EQ(changed[i], items[i].changed) << "item " << i << " of record " << items[i].record;
}

// The records a loaded scan's check reads together, one sector of them
// unreadable: that record tells nothing, the others are checked as before,
// and the one sector is counted (a read of them all failed once counted the
// record's every sector).
TEST(NtfsRecord, LoadedItemsBesideAnUnreadableRecordAreChecked) {
    morvane::test::TempDir dir;
    const std::filesystem::path file = dir.path() / "mft.img";
    MftImage image(file);
    RecordBuilder a;
    a.StandardInformation(0x20);
    a.FileName(u"a.txt", 5, 1);
    image.Put(10, a);
    RecordBuilder b;
    b.StandardInformation(0x20);
    b.FileName(u"b.txt", 5, 1);
    image.Put(11, b);
    RecordBuilder c;
    c.StandardInformation(0x20);
    c.FileName(u"c.txt", 5, 1);
    image.Put(12, c);
    const uint64_t bad = MftImage::kMftSector + 2 * 11 + 1;  // record 11's second sector
    VolumePlacement placement;
    placement.source.fromImage = true;
    placement.source.imagePath = file.string();
    image.ctx.SetVolume(OpenVolume(placement, nullptr, [bad](const std::string& path) {
        return std::make_shared<morvane::test::UnreadableSectors>(MakeImageFileSource(path), bad, bad + 1);
    }));

    const ListedItems items({
        {10, u"a.txt", FOUND_ATTR_FILE, 0, false},
        {10, u"x.txt", FOUND_ATTR_FILE, 0, true},
        {11, u"x.txt", FOUND_ATTR_FILE, 0, false},  // unreadable: tells nothing
        {12, u"c.txt", FOUND_ATTR_FILE, FOUND_FLAG_DELETED, true},
        {12, u"c.txt", FOUND_ATTR_FILE, 0, false},
    });
    std::vector<bool> changed(items.Count(), false);
    image.ctx.FindChangedLoadedItems(items, changed);
    for (size_t i = 0; i < items.Count(); ++i)
        EXPECT_EQ(changed[i], items[i].changed) << "item " << i << " of record " << items[i].record;
    EXPECT_EQ(image.ctx.UnreadableSectors(), 1u);
}

// The table a loaded scan's check reads every record through places each
// record where the run walk does: record halves in two runs, a sparse run,
// a run list restarted, an offset that leads before the volume, an empty
// run, clusters of one record and of several, records past the runs.
TEST(NtfsRecord, RecordPlacesAgreeWithTheRunWalk) {
    const struct Case {
        uint16_t spc;
        std::vector<NtfsRunEntry> rows;
    } cases[] = {
        {1, {{0, 5, 100, 2, 'S'}, {0, 4, 200, 2, 'M'}, {0, 1, 200, 2, 'M'}, {0, 2, 100, 1, 'M'}}},
        {1, {{0, 3, 50, 1, 'S'}, {0, 2, 0x80, 1, 'M'}, {0, 4, 0, 0, 'M'}, {0, 0, 9, 1, 'M'}, {0, 6, 0x7F, 1, 'M'}}},
        {8, {{0, 2, 1000, 2, 'S'}, {0, 3, 0xFF00, 2, 'M'}, {0, 2, 700, 2, 'S'}, {0, 1, 0xF0, 1, 'M'}}},
        {2, {{0, 7, 10, 1, 'S'}}},
        {4, {}},
    };
    for (const Case& c : cases) {
        NtfsEngineContext ctx;
        SetGeometry(ctx, c.spc, 100000);
        ctx.MftRuns = c.rows;
        const NtfsRecordPlaces places(ctx);
        for (uint32_t record : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 40u, 99999u,
                                100001u, 0xFFFFFFFFu}) {
            uint64_t second = 7, secondNow = 9;
            const uint64_t first = NtfsRecordToSector(second, ctx, record);
            EXPECT_EQ(places.Locate(secondNow, record), first) << "spc " << c.spc << " record " << record;
            EXPECT_EQ(secondNow, second) << "spc " << c.spc << " record " << record;
        }
    }
}

TEST(NtfsRecord, RowLayoutsAreTheStoredBytes) {
    NtfsRunEntry run{0, 0x11223344, 0x00ABCDEF, 3, 'M'};
    const uint8_t runBytes[14] = {0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xEF, 0xCD, 0xAB, 0x00, 3, 'M'};
    EXPECT_EQ(std::memcmp(&run, runBytes, 14), 0);
    NtfsCompressedRunEntry packed{16, 0x1234, 2, 'S', 1, 0};
    const uint8_t packedBytes[12] = {16, 0, 0, 0, 0x34, 0x12, 0, 0, 2, 'S', 1, 0};
    EXPECT_EQ(std::memcmp(&packed, packedBytes, 12), 0);
    NtfsRecordIndexEntry row{0x0102030405060708ull, 10, 5, 42, 1, 0};
    const uint8_t rowBytes[28] = {8, 7, 6, 5, 4, 3, 2, 1, 10, 0, 0, 0, 5, 0, 0, 0, 42, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&row, rowBytes, 28), 0);
}

TEST(NtfsRecord, ParsersStayInsideDamagedRecords) {
    // Random bytes behind a valid signature: every parser returns without
    // reading outside the record (checked by the sanitizer builds).
    std::mt19937 rng(1234);
    NtfsEngineContext ctx;
    SetGeometry(ctx);
    for (int i = 0; i < 2000; ++i) {
        uint8_t rec[kMaxRecordSize];
        for (uint8_t& b : rec) b = static_cast<uint8_t>(rng());
        std::memcpy(rec, i % 2 ? "FILE0" : "FILE*", 5);
        rec[20] = static_cast<uint8_t>(rng() % 64);
        rec[21] = static_cast<uint8_t>(rng() % 4);
        NtfsAttrLocation loc;
        NtfsFindDataAttribute(loc, rec);
        NtfsFindIndexAttributes(loc, rec);
        NtfsReadRecordName(rec);
        NtfsReadParentRecord(rec);
        uint64_t a, b;
        NtfsReadStandardTimes(rec, a, b);
        NtfsReadDataSize(rec, ctx, 0);
        NtfsReadAttributeList(rec, ctx);
        NtfsForEachListedExtent(ctx, rec, ListedAttribute::Data, [](std::span<const uint8_t>, size_t) {});
        NtfsForEachListedAttribute(ctx, rec, ListedAttribute::IndexRoot,
                                   [](std::span<const uint8_t>, size_t) { return true; });
        std::u16string name;
        uint32_t parent = 0;
        NtfsReadFileName(ctx, rec, name, parent);
        NtfsReadStandardTimes(ctx, rec, a, b);
        NtfsIsNamelessFile(ctx, rec);
        std::vector<NtfsRunEntry> rows;
        NtfsDecodeRunlist(ctx, {rec, 1024}, loc.Offset, rows, 1);
        std::vector<NtfsCompressedRunEntry> packed;
        NtfsDecodeCompressedRunlist(ctx, {rec, 1024}, loc.Offset, packed, 1);
        EXPECT_LE(loc.Offset, 1024);
    }
}

// A record read into a buffer smaller than the size its header claims (a
// 1 KiB buffer whose header says 2 or 4 KiB, its update sequence agreeing):
// the fix-up and every reader stay inside the buffer. The bytes behind it
// are a guard that no reader may change (the sanitizer builds also catch a
// read there).
TEST(NtfsRecord, ReadersStayInsideTheBufferTheyAreGiven) {
    std::mt19937 rng(77);
    NtfsEngineContext ctx;
    SetGeometry(ctx);
    const struct {
        uint32_t allocated;
        uint16_t usaCount;
    } claims[] = {{4096, 9}, {2048, 5}};
    for (const auto& claim : claims) {
        for (int i = 0; i < 500; ++i) {
            std::vector<uint8_t> memory(kMaxRecordSize, 0xEE);
            const std::span<uint8_t> rec = std::span<uint8_t>(memory).first(kRecordSize);
            for (uint8_t& b : rec) b = static_cast<uint8_t>(rng());
            std::memcpy(rec.data(), "FILE0", 5);
            bytes::PutLe16(rec, kRecUsaCount, claim.usaCount);
            bytes::PutLe32(rec, kRecAllocated, claim.allocated);
            bytes::PutLe16(rec, kRecFirstAttribute, static_cast<uint16_t>(56 + rng() % 64));
            rec[kRecFlags] = static_cast<uint8_t>(rng() % 4);
            ASSERT_EQ(RecordSpan(rec).size(), kRecordSize);
            NtfsAttrLocation loc;
            NtfsFindDataAttribute(loc, rec);
            NtfsFindIndexAttributes(loc, rec);
            NtfsReadRecordName(rec);
            uint64_t a = 0, b = 0;
            NtfsReadStandardTimes(ctx, rec, a, b);
            NtfsReadDataSize(rec, ctx, 0);
            NtfsResidentValue(rec, loc.Offset);
            NtfsReadAttributeList(rec, ctx);
            std::u16string name;
            uint32_t parent = 0;
            NtfsReadFileName(ctx, rec, name, parent);
            NtfsIsNamelessFile(ctx, rec);
            EXPECT_TRUE(std::all_of(memory.begin() + kRecordSize, memory.end(), [](uint8_t v) { return v == 0xEE; }))
                << claim.allocated << " bytes claimed, round " << i;
        }
    }
}

TEST(NtfsRestore, HeaderFieldsAreCopiedAndTheDiskSearchCanBeSkipped) {
    std::vector<uint8_t> header(1024, 0);
    auto put = [&](size_t at, uint64_t v, size_t width) { std::memcpy(header.data() + at, &v, width); };
    put(1, 0x81, 1);
    put(27, 6 * 8, 8);  // $MFT sector
    put(35, 4000, 8);   // $MFTMirr sector
    put(43, 3, 4);      // run entries
    put(47, 42, 4);     // run bytes
    put(51, 7, 4);      // record-index entries
    put(55, 16, 4);     // first indexed record
    put(59, 8, 2);      // sectors per cluster
    put(62, 1, 1);      // read from image
    put(63, 2048, 8);
    put(71, 67583, 8);
    put(79, 65536, 8);
    const std::u16string path = u"/images/vol ü.img";
    for (size_t i = 0; i < path.size(); ++i) put(358 + 2 * i, path[i], 2);
    header[357] = 1;  // numbered from the disk's start: FAT and exFAT only
    header[958] = 1;  // do not look for the source disk
    NtfsEngineContext ctx;
    test::MemoryIn in({});
    ASSERT_EQ(NtfsRestoreContext(ctx, header, in), 1);
    EXPECT_EQ(ctx.Volume().Identity().driveByte, 0x81);
    EXPECT_EQ(ctx.SectorsPerCluster, 8);
    EXPECT_TRUE(ctx.Volume().Identity().fromImage);
    EXPECT_FALSE(ctx.Volume().Absolute());
    EXPECT_EQ(ctx.Volume().Origin(), 2048u);
    EXPECT_EQ(ctx.StartOnDisk(), 2048u);
    EXPECT_EQ(ctx.EndDiskSector, 67583u);
    EXPECT_EQ(ctx.VolumeSectors, 65536u);
    EXPECT_EQ(ctx.MftSector, 48u);
    EXPECT_EQ(ctx.MftMirrSector, 4000u);
    EXPECT_EQ(ctx.MftRunCount, 3u);
    EXPECT_EQ(ctx.MftRunBytes, 42u);
    EXPECT_EQ(ctx.RecordIndexCount, 7u);
    EXPECT_EQ(ctx.FirstIndexedRecord, 16u);
    EXPECT_EQ(ctx.FsCode, 7);
    EXPECT_EQ(ctx.Volume().Identity().imagePath, "/images/vol ü.img");
    // A header shorter than the block is refused.
    std::vector<uint8_t> shortHeader(100, 0);
    EXPECT_EQ(NtfsRestoreContext(ctx, shortHeader, in), 0);
}
