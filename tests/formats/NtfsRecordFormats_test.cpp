// The FILE-record and INDX-block fix-ups, the record header, the index
// layout, the run-list decoder and the $FILE_NAME reader on the $MFT record
// and root index block mkntfs writes, and on damaged copies of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "formats/NtfsAttributes.h"
#include "formats/NtfsFileName.h"
#include "formats/NtfsFileRecord.h"
#include "formats/NtfsFixup.h"
#include "formats/NtfsIndex.h"
#include "formats/NtfsRunList.h"
#include "platform/ByteReader.h"

using namespace morvane;
using namespace morvane::ntfs;

namespace {

using Record = std::array<uint8_t, kFileRecordBytes>;

// An INDX block of 4096 bytes (eight sectors, the size of a log page too).
using IndexBlock = std::array<uint8_t, 4096>;

struct Volume {
    Record mft{};  // record 0 as stored (before the fix-up)
    uint64_t mftCluster = 0;
    IndexBlock rootIndex{};  // the root directory's first INDX block as stored
};

// An 8 MiB NTFS volume made by mkntfs; its $MFT record as stored.
bool MakeVolume(const test::TempDir& dir, Volume& v) {
    const std::string img = (dir.path() / "ntfs.img").string();
    const test::CommandRun made =
        test::RunShell("truncate -s 8M '" + img + "' && mkntfs -F -Q -q -c 4096 '" + img + "' >/dev/null");
    if (made.status != 0) return false;
    std::ifstream in(img, std::ios::binary);
    std::array<uint8_t, 512> boot{};
    in.read(reinterpret_cast<char*>(boot.data()), boot.size());
    const uint64_t clusterBytes = uint64_t{bytes::Le16(boot, 11)} * bytes::U8(boot, 13);
    v.mftCluster = bytes::Le64(boot, 48);
    in.seekg(static_cast<std::streamoff>(v.mftCluster * clusterBytes));
    in.read(reinterpret_cast<char*>(v.mft.data()), v.mft.size());
    // The root directory (record 5): its index allocation's first run.
    Record root{};
    in.seekg(static_cast<std::streamoff>(v.mftCluster * clusterBytes + 5 * kFileRecordBytes));
    in.read(reinterpret_cast<char*>(root.data()), root.size());
    if (!in || !ApplyFixup(root, FixupRule::Lenient)) return false;
    const auto allocation = Attributes(root).Find(kAttrIndexAllocation);
    if (!allocation) return false;
    RunListReader runs(std::span<const uint8_t>(root).subspan(allocation->offset, allocation->length),
                       bytes::Le16(root, allocation->offset + 32));
    const auto first = runs.Next();
    if (!first || first->Delta() <= 0) return false;
    in.seekg(static_cast<std::streamoff>(static_cast<uint64_t>(first->Delta()) * clusterBytes));
    in.read(reinterpret_cast<char*>(v.rootIndex.data()), v.rootIndex.size());
    return static_cast<bool>(in);
}

class NtfsRecordFormats : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TOOL("mkntfs");
        ASSERT_TRUE(MakeVolume(m_dir, m_volume));
    }
    test::TempDir m_dir;
    Volume m_volume;
};

TEST_F(NtfsRecordFormats, EveryRuleFixesTheRecordMkntfsWrote) {
    const Record& stored = m_volume.mft;
    ASSERT_TRUE(IsFileRecordSignature(stored));
    const uint16_t usaOffset = bytes::Le16(stored, kHdrUsaOffset);
    const uint16_t usn = bytes::Le16(stored, usaOffset);
    // As written, both sectors end with the update sequence number.
    EXPECT_EQ(bytes::Le16(stored, 510), usn);
    EXPECT_EQ(bytes::Le16(stored, 1022), usn);
    EXPECT_EQ(bytes::Le16(stored, kHdrUsaCount), 3);

    Record lenient = stored, asStored = stored, verified = stored;
    ASSERT_TRUE(ApplyFixup(lenient, FixupRule::Lenient));
    ASSERT_TRUE(ApplyFixup(asStored, FixupRule::AsStored));
    ASSERT_TRUE(ApplyFixup(verified, FixupRule::Verified));
    EXPECT_EQ(lenient, asStored);
    EXPECT_EQ(lenient, verified);
    EXPECT_EQ(bytes::Le16(lenient, 510), bytes::Le16(stored, usaOffset + 2));
    EXPECT_EQ(bytes::Le16(lenient, 1022), bytes::Le16(stored, usaOffset + 4));
    // Again: nothing more changes, but the verified rule refuses a record it
    // cannot check any more.
    Record again = lenient;
    EXPECT_TRUE(ApplyFixup(again, FixupRule::Lenient));
    EXPECT_EQ(again, lenient);
    EXPECT_FALSE(ApplyFixup(again, FixupRule::Verified));
    EXPECT_EQ(again, lenient);
}

TEST_F(NtfsRecordFormats, AttributesNameAndRunsOfTheMftRecord) {
    Record r = m_volume.mft;
    ASSERT_TRUE(ApplyFixup(r, FixupRule::Lenient));
    const Attributes attributes(r);
    const auto name = attributes.Find(kAttrFileName);
    ASSERT_TRUE(name);
    const FileNameFields f = ReadFileNameFields(r, name->offset);
    ASSERT_TRUE(FileNameFits(r, f));
    EXPECT_EQ(ReadFileNameChars(r, f, f.units), u"$MFT");
    EXPECT_EQ(FileNameUnitsInside(r, f), 4u);
    EXPECT_EQ(bytes::Le64(r, FileNameValueAt(name->offset) + kFnParent) & kRecordNumberMask, 5u);

    const auto data = attributes.Find(kAttrData);
    ASSERT_TRUE(data);
    RunListReader runs(std::span<const uint8_t>(r).subspan(data->offset, data->length),
                       bytes::Le16(r, data->offset + 32));
    const auto first = runs.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(static_cast<uint64_t>(first->Delta()), m_volume.mftCluster);
    EXPECT_GT(first->length, 0u);
    while (runs.Next()) {
    }
    EXPECT_EQ(runs.Stop(), RunListStop::Terminator);
}

// Damaged headers, each rule's answer and whether it changed the record.
TEST_F(NtfsRecordFormats, DamagedHeadersByRule) {
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        bool lenient, asStored, verified;        // accepted
        bool lenientFix, asStoredFix;            // the sector ends were patched
    };
    const Case cases[] = {
        {"intact", 0, {}, true, true, true, true, true},
        {"not FILE", 0, {'F', 'I', 'L', 'X'}, false, false, false, false, false},
        {"offset byte of neither form", 4, {0x31}, false, false, false, false, false},
        {"count of 1", 6, {1, 0}, true, true, false, true, false},
        {"count of 2", 6, {2, 0}, true, true, false, true, true},
        {"count past the record", 6, {0xFF, 0x01}, true, true, false, true, false},
        {"first sector torn", 510, {0x12, 0x34}, true, true, false, true, true},
        {"second sector torn", 1022, {0x56, 0x78}, true, true, false, true, true},
    };
    for (const Case& c : cases) {
        Record r = m_volume.mft;
        for (size_t i = 0; i < c.bytes.size(); ++i) r[c.at + i] = c.bytes[i];
        const Record damaged = r;
        Record a = damaged, b = damaged, v = damaged;
        EXPECT_EQ(ApplyFixup(a, FixupRule::Lenient), c.lenient) << c.name;
        EXPECT_EQ(ApplyFixup(b, FixupRule::AsStored), c.asStored) << c.name;
        EXPECT_EQ(ApplyFixup(v, FixupRule::Verified), c.verified) << c.name;
        EXPECT_EQ(a != damaged, c.lenientFix) << c.name;
        EXPECT_EQ(b != damaged, c.asStoredFix) << c.name;
        if (!c.verified) {
            EXPECT_EQ(v, damaged) << c.name;  // refused records are left alone
        }
    }
    // An offset whose high byte is set: the engine's rule takes its low byte
    // (the array at 0x30), the stored rule all of it.
    Record r = m_volume.mft;
    r[5] = 0x01;
    const size_t stored = bytes::Le16(r, kHdrUsaOffset);
    Record a = r, b = r;
    ASSERT_TRUE(ApplyFixup(a, FixupRule::Lenient));
    ASSERT_TRUE(ApplyFixup(b, FixupRule::AsStored));
    EXPECT_EQ(bytes::Le16(a, 510), bytes::Le16(r, kFileUsaNew + 2));
    EXPECT_EQ(bytes::Le16(b, 510), bytes::Le16(r, stored + 2));
    EXPECT_EQ(bytes::Le16(b, 1022), bytes::Le16(r, stored + 4));
    EXPECT_FALSE(ApplyFixup(r, FixupRule::Verified));

    // A span too short for a record is refused by the two record rules.
    std::array<uint8_t, 512> half{};
    std::copy_n(m_volume.mft.begin(), half.size(), half.begin());
    EXPECT_FALSE(ApplyFixup(half, FixupRule::Lenient));
    EXPECT_FALSE(ApplyFixup(half, FixupRule::AsStored));
    EXPECT_FALSE(ApplyFixup(half, FixupRule::Verified));  // its count names two sectors
}

// INDX blocks (and RCRD pages, laid out alike) take the array at 0x28 and
// every sector, whatever their header says: on the block mkntfs wrote that
// is what the stored header says too; on a damaged header the same words go
// back.
TEST_F(NtfsRecordFormats, IndexRuleOnTheRootIndexBlock) {
    const IndexBlock& stored = m_volume.rootIndex;
    ASSERT_EQ(std::memcmp(stored.data(), "INDX", 4), 0);
    ASSERT_EQ(bytes::Le16(stored, kHdrUsaOffset), kIndexUsaOffset);
    ASSERT_EQ(bytes::Le16(stored, kHdrUsaCount), stored.size() / kFixupSectorBytes + 1);

    IndexBlock fixed = stored, verified = stored;
    ASSERT_TRUE(ApplyFixup(fixed, FixupRule::FixedIndex));
    ASSERT_TRUE(ApplyFixup(verified, FixupRule::Verified, "INDX"));
    EXPECT_EQ(fixed, verified);
    for (size_t k = 0; k < stored.size() / kFixupSectorBytes; ++k)
        EXPECT_EQ(bytes::Le16(fixed, (k + 1) * kFixupSectorBytes - 2),
                  bytes::Le16(stored, kIndexUsaOffset + 2 * (k + 1)))
            << "sector " << k;
    IndexBlock again = fixed;
    EXPECT_TRUE(ApplyFixup(again, FixupRule::FixedIndex));
    EXPECT_EQ(again, fixed);

    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"offset past the block", kHdrUsaOffset, {0xF0, 0xFF}},
        {"offset of an entry", kHdrUsaOffset, {0x40, 0x00}},
        {"count of 0", kHdrUsaCount, {0x00, 0x00}},
        {"count past the block", kHdrUsaCount, {0xFF, 0xFF}},
        {"not INDX", 0, {'R', 'C', 'R', 'D'}},
        {"sector torn", 2046, {0x12, 0x34}},
    };
    for (const Case& c : cases) {
        IndexBlock damaged = stored;
        for (size_t i = 0; i < c.bytes.size(); ++i) damaged[c.at + i] = c.bytes[i];
        IndexBlock expected = fixed;  // the fixed-up block with the same header damage
        if (c.at < kIndexUsaOffset)
            for (size_t i = 0; i < c.bytes.size(); ++i) expected[c.at + i] = c.bytes[i];
        IndexBlock r = damaged;
        EXPECT_TRUE(ApplyFixup(r, FixupRule::FixedIndex)) << c.name;
        EXPECT_EQ(r, expected) << c.name;
        IndexBlock v = damaged;
        EXPECT_FALSE(ApplyFixup(v, FixupRule::Verified, "INDX")) << c.name;
    }

    // Whole sectors only: a span ending inside a sector keeps its tail.
    std::vector<uint8_t> part(stored.begin(), stored.begin() + 1000);
    EXPECT_TRUE(ApplyFixup(part, FixupRule::FixedIndex));
    EXPECT_EQ(bytes::Le16(part, 510), bytes::Le16(fixed, 510));
    EXPECT_TRUE(std::equal(part.begin() + 512, part.end(), stored.begin() + 512));
}

// The header of record 0 and the entries of the root's first index block
// as mkntfs wrote them: the newer form names its own number, the block its
// VCN, and the entry walk ends on the last-entry flag inside the bytes in
// use, every key naming the root (record 5) as its parent.
TEST_F(NtfsRecordFormats, HeaderAndIndexEntriesMkntfsWrote) {
    Record r = m_volume.mft;
    ASSERT_TRUE(ApplyFixup(r, FixupRule::Lenient));
    EXPECT_EQ(r[kRecUsaOffset], kUsaOffsetNew);
    EXPECT_EQ(bytes::Le32(r, kRecNumber), 0u);
    EXPECT_EQ(bytes::Le64(r, kRecBaseRecord), 0u);
    EXPECT_EQ(r[kRecFlags], kRecordFile);
    EXPECT_EQ(RecordBytesOf(r), kRecordSize);
    EXPECT_TRUE(IsRecordSize(bytes::Le32(r, kRecAllocated)));

    IndexBlock block = m_volume.rootIndex;
    ASSERT_TRUE(ApplyFixup(block, FixupRule::Verified, kIndexBlockMagic));
    EXPECT_EQ(bytes::Le64(block, kIndxVcn), 0u);
    const size_t first = kIndxIndexHeader + bytes::Le32(block, kIndxIndexHeader + kIhFirstEntry);
    const size_t end = kIndxIndexHeader + bytes::Le32(block, kIndxIndexHeader + kIhBytesInUse);
    ASSERT_LE(end, block.size());
    size_t entries = 0;
    bool last = false;
    for (size_t at = first; at + kIeHeaderBytes <= end && !last;) {
        const uint16_t length = bytes::Le16(block, at + kIeLength);
        ASSERT_GE(length, kIeHeaderBytes) << at;
        last = (bytes::Le16(block, at + kIeFlags) & kIeFlagLast) != 0;
        if (!last) {
            ASSERT_GE(bytes::Le16(block, at + kIeKeyLength), kFnName) << at;
            EXPECT_EQ(bytes::Le64(block, at + kIeKey + kFnParent) & kRecordNumberMask, 5u) << at;
            ++entries;
        }
        at += length;
    }
    EXPECT_TRUE(last);
    EXPECT_GT(entries, 0u);
}

// The record's size from its header: the allocated size when it is a record
// size that its update sequence covers and the bytes given hold it.
TEST(NtfsFileRecord, RecordBytesAsATable) {
    struct Case {
        const char* what;
        uint32_t allocated;
        uint16_t usaCount;
        size_t given;
        size_t bytes;
    };
    const Case cases[] = {
        {"1 KiB", 1024, 3, 4096, 1024},
        {"4 KiB", 4096, 9, 4096, 4096},
        {"2 KiB", 2048, 5, 4096, 2048},
        {"4 KiB, count of 1 KiB", 4096, 3, 4096, 1024},
        {"not a power of two", 3072, 7, 4096, 1024},
        {"larger than 4 KiB", 8192, 17, 8192, 1024},
        {"smaller than 1 KiB", 512, 2, 4096, 1024},
        {"garbage", 0xFFFFFFFF, 0xFFFF, 4096, 1024},
        {"4 KiB, 1 KiB given", 4096, 9, 1024, 1024},
        {"cut inside the header", 4096, 9, 20, 1024},
        {"nothing given", 4096, 9, 0, 1024},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r(std::max<size_t>(c.given, 64), 0);
        bytes::PutLe32(r, kRecAllocated, c.allocated);
        bytes::PutLe16(r, kRecUsaCount, c.usaCount);
        EXPECT_EQ(RecordBytesOf(std::span<const uint8_t>(r).first(c.given)), c.bytes) << c.what;
    }
}

TEST(PatchSectorEnds, StaysInsideTheRecord) {
    std::vector<uint8_t> r(1024, 0xAA);
    // An array whose entries lie past the record patches nothing.
    PatchSectorEnds(r, 1020, 2);
    EXPECT_EQ(r, std::vector<uint8_t>(1024, 0xAA));
    // More sectors than the record holds: the ones inside only.
    bytes::PutLe16(r, 42, 0x1111);
    bytes::PutLe16(r, 44, 0x2222);
    bytes::PutLe16(r, 46, 0x3333);
    PatchSectorEnds(r, 40, 3);
    EXPECT_EQ(bytes::Le16(r, 510), 0x1111);
    EXPECT_EQ(bytes::Le16(r, 1022), 0x2222);
}

// Run lists by hand: what each set of rules reads and why it stops.
TEST(RunListReader, RulesAndStopsAsATable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        RunListRules rules;
        size_t pairs;
        RunListStop stop;
        int64_t lastDelta;
    };
    const RunListRules engine{1, 4, 0, 4}, noSparse{1, 4, 1, 4}, wide{1, 8, 0, 8};
    const Case cases[] = {
        {"one run", {0x11, 0x08, 0x10, 0x00}, engine, 1, RunListStop::Terminator, 0x10},
        {"backwards run", {0x11, 0x08, 0x10, 0x11, 0x04, 0xF0, 0x00}, engine, 2, RunListStop::Terminator, -0x10},
        {"sparse run", {0x11, 0x08, 0x10, 0x01, 0x20, 0x00}, engine, 2, RunListStop::Terminator, 0},
        {"sparse refused", {0x01, 0x20, 0x00}, noSparse, 0, RunListStop::BadWidths, 0},
        {"no length", {0x10, 0x05, 0x00}, engine, 0, RunListStop::BadWidths, 0},
        {"offset of 5 bytes", {0x51, 1, 1, 2, 3, 4, 5, 0x00}, engine, 0, RunListStop::BadWidths, 0},
        {"offset of 5 bytes, wide", {0x51, 1, 1, 2, 3, 4, 0x85, 0x00}, wide, 1, RunListStop::Terminator,
         -0x7AFBFCFDFF},
        {"pair past the end", {0x22, 0x08, 0x00, 0x10}, engine, 0, RunListStop::PastEnd, 0},
        {"no terminator", {0x11, 0x08, 0x10}, engine, 1, RunListStop::NoTerminator, 0x10},
        {"empty", {}, engine, 0, RunListStop::NoTerminator, 0},
        {"terminator only", {0x00}, engine, 0, RunListStop::Terminator, 0},
        {"never written", {0xFF, 0xFF}, engine, 0, RunListStop::BadWidths, 0},
    };
    for (const Case& c : cases) {
        RunListReader runs(c.bytes, 0, c.rules);
        size_t n = 0;
        int64_t last = 0;
        while (const auto p = runs.Next()) {
            ++n;
            last = p->Delta();
            EXPECT_LE(p->at + p->Size(), c.bytes.size()) << c.name;
        }
        EXPECT_EQ(n, c.pairs) << c.name;
        EXPECT_EQ(runs.Stop(), c.stop) << c.name;
        EXPECT_EQ(last, c.lastDelta) << c.name;
        EXPECT_FALSE(runs.Next()) << c.name;  // it stays stopped
    }
    for (unsigned w = 1; w <= 8; ++w) EXPECT_EQ(SignExtendRunField(uint64_t{0x80} << (8 * (w - 1)), w) < 0, true) << w;
    EXPECT_EQ(SignExtendRunField(0x7F, 1), 0x7F);
}

TEST(FileNameFields, DamagedLengthsAsATable) {
    struct Case {
        const char* name;
        size_t attr;
        uint8_t units;
        size_t inside;
        bool fits;
    };
    // The name of an attribute at attr begins at attr + 24 + 66.
    const Case cases[] = {
        {"short name", 56, 4, 4, true},
        {"name to the record's end", 1024 - 90 - 8, 4, 4, true},
        {"name past the record's end", 1024 - 90 - 6, 4, 3, false},
        {"fields past the end", 1020, 4, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r(1024, 0x41);
        if (c.attr + 24 + kFnNameLength < r.size()) r[c.attr + 24 + kFnNameLength] = c.units;
        const FileNameFields f = ReadFileNameFields(r, c.attr);
        if (c.attr + 24 + kFnNameLength < r.size()) {
            EXPECT_EQ(f.units, c.units) << c.name;
        }
        EXPECT_EQ(FileNameUnitsInside(r, f), c.inside) << c.name;
        EXPECT_EQ(FileNameFits(r, f), c.fits) << c.name;
        EXPECT_EQ(ReadFileNameChars(r, f, FileNameUnitsInside(r, f)).size(), c.inside) << c.name;
    }
}

}  // namespace
