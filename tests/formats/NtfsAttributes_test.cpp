// The shared walk over a FILE record's attributes, on good and damaged
// hand-made records.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/ByteReader.h"
#include "formats/NtfsAttributeList.h"
#include "formats/NtfsAttributes.h"

using namespace morvane;
using namespace morvane::ntfs;

namespace {

constexpr size_t kRecord = 1024;
constexpr uint32_t kFirst = 56;

// One attribute header as it is written: type and length (u32 each).
struct Header {
    uint32_t type;
    uint32_t length;
};

struct Case {
    const char* name;
    uint16_t firstAttribute;
    std::vector<Header> headers;  // written back to back from firstAttribute
    std::string expected;         // "type@offset" of each attribute walked
};

std::array<uint8_t, kRecord> Build(const Case& c) {
    std::array<uint8_t, kRecord> rec{};
    bytes::PutLe16(rec, kRecFirstAttribute, c.firstAttribute);
    size_t at = c.firstAttribute;
    for (const Header& h : c.headers) {
        bytes::PutLe32(rec, at, h.type);
        bytes::PutLe32(rec, at + 4, h.length);
        at += h.length;
    }
    return rec;
}

std::string Walk(std::span<const uint8_t> rec) {
    std::string out;
    char item[32];
    for (const AttributeRef& a : Attributes(rec)) {
        std::snprintf(item, sizeof item, "%s%x@%zu", out.empty() ? "" : " ", a.type, a.offset);
        out += item;
    }
    return out;
}

}  // namespace

TEST(NtfsAttributeWalk, GoodAndDamagedRecords) {
    const std::vector<Case> cases = {
        {"three attributes and the end marker",
         kFirst,
         {{0x10, 96}, {0x30, 104}, {0x80, 72}, {kAttrEnd, 0}},
         "10@56 30@152 80@256"},
        {"the end marker stops the walk before what follows it",
         kFirst,
         {{0x10, 96}, {kAttrEnd, 24}, {0x80, 72}},
         "10@56"},
        {"no attribute before the end marker", kFirst, {{kAttrEnd, 0}}, ""},
        {"attributes filling the record to its last byte", 24, {{0x10, 500}, {0x80, 500}}, "10@24 80@524"},
        {"first attribute inside the header", 16, {{0x10, 96}, {kAttrEnd, 0}}, ""},
        {"first attribute beyond the record", 1020, {}, ""},
        {"first attribute whose header does not fit", 1008, {{0x80, 16}}, ""},
        {"zero length", kFirst, {{0x10, 96}, {0x30, 0}}, "10@56"},
        {"length below the smallest header", kFirst, {{0x10, 96}, {0x30, 16}, {0x80, 72}}, "10@56"},
        {"length running past the record", kFirst, {{0x10, 96}, {0x80, 1024}}, "10@56"},
        {"length with its high half set", kFirst, {{0x10, 0x10060}, {0x80, 72}}, ""},
        {"an end marker written as one byte is a damaged header", kFirst, {{0x10, 96}, {0xFF, 0}}, "10@56"},
        {"types are compared whole", kFirst, {{0x180, 72}, {0x80, 72}, {kAttrEnd, 0}}, "180@56 80@128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rec = Build(c);
        EXPECT_EQ(Walk(rec), c.expected);
    }
}

TEST(NtfsAttributeWalk, FindGivesTheFirstOfAType) {
    const auto rec = Build({"", kFirst, {{0x10, 96}, {0x80, 72}, {0x80, 80}, {kAttrEnd, 0}}, ""});
    const auto data = Attributes(rec).Find(kAttrData);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->offset, kFirst + 96);
    EXPECT_EQ(data->length, 72u);
    EXPECT_FALSE(Attributes(rec).Find(kAttrIndexRoot).has_value());
}

TEST(NtfsAttributeWalk, ShortSpansAndRandomRecordsStayInside) {
    // A span too short for the header walks nothing.
    const std::array<uint8_t, 22> shortRecord{};
    EXPECT_EQ(Walk(shortRecord), "");
    // Random records: every attribute walked lies inside the record, and the
    // walk ends after at most one step per smallest header.
    std::mt19937 rng(57);
    std::array<uint8_t, kRecord> rec{};
    for (int i = 0; i < 2000; ++i) {
        for (uint8_t& b : rec) b = static_cast<uint8_t>(rng());
        bytes::PutLe16(rec, kRecFirstAttribute, static_cast<uint16_t>(rng() % 128));
        // Small lengths now and then, so that some walks go several steps.
        for (size_t at = 24; at + 8 <= kRecord; at += 24)
            if (rng() % 2) bytes::PutLe32(rec, at + 4, 24 + 8 * (rng() % 8));
        size_t steps = 0;
        for (const AttributeRef& a : Attributes(rec)) {
            ++steps;
            ASSERT_GE(a.length, kAttrHeaderMin);
            ASSERT_LE(a.offset + a.length, kRecord);
            ASSERT_NE(a.type, kAttrEnd);
        }
        EXPECT_LE(steps, kRecord / kAttrHeaderMin);
    }
}

TEST(NtfsAttributeWalk, FindIdGivesTheAttributeAListEntryNames) {
    auto rec = Build({"", kFirst, {{0x30, 96}, {0x30, 96}, {0x80, 72}, {kAttrEnd, 0}}, ""});
    bytes::PutLe16(rec, kFirst + kAttrId, 4);
    bytes::PutLe16(rec, kFirst + 96 + kAttrId, 7);
    bytes::PutLe16(rec, kFirst + 192 + kAttrId, 7);
    const auto second = Attributes(rec).FindId(kAttrFileName, 7);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->offset, kFirst + 96);
    EXPECT_EQ(Attributes(rec).FindId(kAttrData, 7)->offset, kFirst + 192);
    EXPECT_FALSE(Attributes(rec).FindId(kAttrData, 4).has_value());
}

namespace {

// One attribute list entry as written: type, length, name length and offset.
struct ListEntryHeader {
    uint32_t type;
    uint16_t length;
    uint8_t nameLength = 0;
    uint8_t nameOffset = 26;
};

struct ListCase {
    const char* name;
    std::vector<ListEntryHeader> entries;  // back to back from 0; each names record 40 + its index
    size_t size;                           // of the list value
    std::string expected;                  // "type@offset:record[/name units]" of each entry walked
};

std::string WalkList(const ListCase& c) {
    std::vector<uint8_t> list(c.size, 0);
    size_t at = 0;
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const ListEntryHeader& h = c.entries[i];
        if (at + 26 > list.size()) break;
        bytes::PutLe32(list, at + kAlType, h.type);
        bytes::PutLe16(list, at + kAlLength, h.length);
        list[at + kAlNameLength] = h.nameLength;
        list[at + kAlNameOffset] = h.nameOffset;
        bytes::PutLe64(list, at + kAlRecord, (uint64_t{3} << 48) | (40 + i));  // sequence number 3
        at += h.length;
    }
    std::string out;
    char item[48];
    for (const AttributeListEntry& e : AttributeListEntries(list)) {
        std::snprintf(item, sizeof item, "%s%x@%zu:%llu", out.empty() ? "" : " ", e.type, e.offset,
                      static_cast<unsigned long long>(e.record));
        out += item;
        if (e.nameLength != 0) out += "/" + std::to_string(e.name.size() / 2);
    }
    return out;
}

}  // namespace

TEST(NtfsAttributeWalk, AttributeListEntriesGoodAndDamaged) {
    const std::vector<ListCase> cases = {
        {"entries to the end of the list", {{0x10, 32}, {0x30, 32}, {0x80, 32}}, 96, "10@0:40 30@32:41 80@64:42"},
        {"a named entry", {{0x10, 32}, {0xA0, 40, 4, 26}}, 72, "10@0:40 a0@32:41/4"},
        {"a name that runs past its entry is no name", {{0x80, 32, 4, 26}}, 32, "80@0:40/0"},
        {"an entry of type 0 names nothing, the walk reads on",
         {{0x10, 32}, {0, 32}, {0x80, 32}},
         96,
         "10@0:40 0@32:41 80@64:42"},
        {"the end marker ends the list", {{0x10, 32}, {kAttrEnd, 32}}, 64, "10@0:40"},
        {"a length below the fixed part", {{0x10, 32}, {0x30, 24}, {0x80, 32}}, 96, "10@0:40"},
        {"a length running past the list", {{0x10, 32}, {0x30, 64}}, 64, "10@0:40"},
        {"a tail too short for an entry", {{0x10, 32}}, 50, "10@0:40"},
        {"an empty list", {}, 0, ""},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WalkList(c), c.expected);
    }
}

namespace {

const char* StopName(LooseWalkStop s) {
    switch (s) {
    case LooseWalkStop::Running: return "running";
    case LooseWalkStop::End: return "end";
    case LooseWalkStop::Outside: return "outside";
    case LooseWalkStop::ZeroLength: return "zero length";
    case LooseWalkStop::Limit: return "limit";
    }
    return "?";
}

// "type@offset ..." of the loose walk, then why it stopped.
std::string LooseWalk(std::span<const uint8_t> rec, int limit) {
    std::string out;
    char item[32];
    LooseAttributeWalk walk(rec, limit);
    while (const std::optional<size_t> at = walk.Next()) {
        std::snprintf(item, sizeof item, "%x@%zu ", rec[*at], *at);
        out += item;
    }
    return out + StopName(walk.Stop());
}

}  // namespace

// The loose walk keeps the rules records of guessed layouts are read by:
// first-byte types, 16-bit lengths, no header-size check, a limit.
TEST(NtfsAttributeWalk, LooseWalkRules) {
    struct LooseCase {
        const char* name;
        Case record;
        int limit;
        std::string expected;
    };
    const std::vector<LooseCase> cases = {
        {"three attributes and the end marker",
         {"", kFirst, {{0x10, 96}, {0x30, 104}, {0x80, 72}, {kAttrEnd, 0}}, ""},
         30,
         "10@56 30@152 80@256 end"},
        {"a one-byte end marker ends it", {"", kFirst, {{0x10, 96}, {0xFF, 0}}, ""}, 30, "10@56 end"},
        {"the type is the first byte", {"", kFirst, {{0x130, 24}, {0x80, 24}, {kAttrEnd, 0}}, ""}, 30,
         "30@56 80@80 end"},
        {"lengths below a header are walked", {"", kFirst, {{0x10, 8}, {0x30, 8}, {kAttrEnd, 0}}, ""}, 30,
         "10@56 30@64 end"},
        {"zero length", {"", kFirst, {{0x10, 96}, {0x30, 0}}, ""}, 30, "10@56 30@152 zero length"},
        {"an attribute may start at the last byte", {"", 1000, {{0x10, 23}}, ""}, 30, "10@1000 0@1023 zero length"},
        {"the next attribute past the record", {"", 1000, {{0x10, 24}}, ""}, 30, "10@1000 outside"},
        {"first attribute beyond the record", {"", 1024, {}, ""}, 30, "outside"},
        {"the limit", {"", kFirst, {{0x10, 24}, {0x30, 24}, {0x80, 24}, {kAttrEnd, 0}}, ""}, 2, "10@56 30@80 limit"},
    };
    for (const LooseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rec = Build(c.record);
        EXPECT_EQ(LooseWalk(rec, c.limit), c.expected);
    }
    // Only the low 16 bits of a length count: 0x10060 moves on by 96.
    auto rec = Build({"", kFirst, {{0x10, 0x10060}}, ""});
    bytes::PutLe32(rec, kFirst + 96, 0x80);
    bytes::PutLe32(rec, kFirst + 100, 72);
    bytes::PutLe32(rec, kFirst + 168, kAttrEnd);
    EXPECT_EQ(LooseWalk(rec, 30), "10@56 80@152 end");
}
