// Heap-on-node reading: property and table contexts of generated files of
// both layouts (values by type, named ids, rows of tables, heaps over
// several blocks), hand-made damaged heaps, and the shared
// sample PSTs (every node read, message subjects as lspst lists them).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "platform/ByteReader.h"
#include "pst/PstBlocks.h"
#include "pst/PstConvert.h"
#include "pst/PstFile.h"
#include "pst/PstHeap.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"
#include "pst/PstNameMap.h"

namespace morvane::pst {
namespace {

using HeapBytes = std::vector<uint8_t>;

using HeapNodeEntry = test::PstTestNode;

// A test index of the file, and the rows of a node's context.
template <class L>
struct HeapFileIndex : test::PstTestFileIndex<L> {
    using test::PstTestFileIndex<L>::index;
    using test::PstTestFileIndex<L>::file;
    using test::PstTestFileIndex<L>::nodes;
    using test::PstTestFileIndex<L>::Subnodes;

    // The rows of a node's context (embedded objects off).
    PstPropRows Read(uint64_t nid) const {
        // A node id that the file lacks gives no rows, just as a refused heap does, so callers
        // assert on the row count before they use row 0.
        const auto it = nodes.find(nid);
        if (it == nodes.end()) return {};
        // The node's subnodes go along with the read because a value too large for the heap, such
        // as the 5000-character body below, is kept in one of them.
        const PstSubnodeList subs = Subnodes(it->second);
        const PstHeapRead read{index, file, subs};
        // The node entry holds a block id, while ReadHeapNode takes the index's own block
        // reference, so FindBlock translates between them.
        return ReadHeapNode<L>(read, index.FindBlock(it->second.bidData));
    }
};

// A double's 8 bytes as a file stores them (little-endian).
HeapBytes HeapDouble(double d) {
    // The buffer gets its full size first, since PutLe64 writes into existing bytes. For example
    // 0.25 has the bits 0x3FD0000000000000 and becomes six zero bytes, then D0 3F.
    HeapBytes b(8);
    bytes::PutLe64(b, 0, std::bit_cast<uint64_t>(d));
    return b;
}

// Finds the first value with this id by a linear search. Ids are compared as the reader hands them
// out, after named ids are translated, so a numeric named property must be looked up by its number
// and not by its id in the file. The pointer points into the row and must not outlive it; nullptr
// means the reader left the property out.
const PstPropValue* HeapFind(const PstPropRow& row, uint32_t id) {
    for (const PstPropValue& v : row.values)
        if (v.id == id) return &v;
    return nullptr;
}

// A text value in the file's form, as UTF-8.
template <class L>
std::string HeapText(const PstPropValue& v) {
    // Bytes() gives the value without its terminator. In the ANSI layout the bytes are taken over
    // unconverted, which is enough because the texts compared through this helper are ASCII.
    if (L::kKind == PstKind::Unicode) return Utf16ToUtf8Text(v.Bytes());
    return std::string(v.Bytes().begin(), v.Bytes().end());
}

// A delivery time per message with bits in both halves (the low half no
// heap id).
uint64_t HeapDeliveryTime(size_t i) { return 0x01D9123456789ABCull + i * 0x10000001ull; }

// Ties the generator's file format to the layout under test, so that a typed test writes the same
// kind of file that it then reads.
template <class L>
constexpr test::PstGenFormat kHeapFormat = L::kKind == PstKind::Unicode ? test::PstGenFormat::Unicode
                                                                        : test::PstGenFormat::Ansi;
// The type code expected for a text: the generator takes plain strings for both formats, but the
// stored type differs with the layout.
template <class L>
constexpr uint32_t kHeapTextType = L::kKind == PstKind::Unicode ? 0x001F : 0x001E;

// Base of the typed tests: each test body runs once per layout, generates a file from a spec,
// opens it through the same layout and checks what the heap reader returns.
template <class L>
class PstHeapTest : public ::testing::Test {
protected:
    // Lives as long as the test. Make uses one fixed file name in it, so a second call in the same
    // test replaces the earlier file.
    test::TempDir dir;

    // Writes the file and opens it. A failed write is reported with the generator's own message; a
    // failed open shows just in the return value, so callers wrap the call in ASSERT_TRUE. The
    // report holds the node ids the generator gave out, which the tests need to find their
    // messages.
    bool Make(const test::PstGenSpec& spec, HeapFileIndex<L>& out, test::PstGenReport& report) {
        const auto path = dir.path() / "gen.pst";
        std::string error;
        if (!test::Write(path, spec, error, &report)) {
            ADD_FAILURE() << error;
            return false;
        }
        return out.Open(path);
    }
};
using HeapLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
TYPED_TEST_SUITE(PstHeapTest, HeapLayouts);

// Puts properties of many types into a single message and reads them back through its node. A
// record has four bytes for its value: small numbers stand there directly, while 8-byte values,
// texts and binaries are reached through an id kept in those bytes, so both ways are covered,
// along with the subnode way for the long body.
TYPED_TEST(PstHeapTest, PropertyContextDecodesEachType) {
    using L = TypeParam;
    test::PstGenSpec spec;
    spec.format = kHeapFormat<L>;
    spec.crypt = test::PstGenCrypt::Permute;
    // The first field is the offset of the property's id from 0x8000, so these three have the ids
    // 0x8000, 0x8001 and 0x8005 in the file.
    spec.namedProps = {{0, 3, 0x8516, ""}, {1, 2, 0, "Keywords"}, {5, 3, 0x8205, ""}};
    test::PstGenMessage m;
    m.subject = "Quarterly report";
    m.senderName = "Ann";
    m.senderEmail = "ann@example.com";
    m.recipients = {{"Bob", "bob@example.com", 1}};
    m.body = std::string(5000, 'b');  // over 3580 bytes: kept in a subnode
    m.extraProps = {
        test::PstGenProp::Long(0x1000 + 0x80, 0x12345678),  // 0x1080 PT_LONG
        test::PstGenProp::Bool(0x0E1B, true),
        test::PstGenProp::Raw(0x3FF0, 0x0002, {0x34, 0x12}),
        test::PstGenProp::Time(0x3007, 0x01D2030405060708ull),
        test::PstGenProp::Binary(0x0FFF, {1, 2, 3, 4, 5}),
        test::PstGenProp::Raw(0x6600, 0x0006, {1, 2, 3, 4, 5, 6, 7, 8}),  // currency: 8 bytes, on the heap
        test::PstGenProp::Raw(0x6601, 0x0005, HeapDouble(0.25)),          // double: the same
        test::PstGenProp::Raw(0x6602, 0x0007, HeapDouble(45000.5)),       // application time: the same
        test::PstGenProp::Raw(0x6603, 0x0014, {8, 7, 6, 5, 4, 3, 2, 1}),  // 64-bit number: the same
        test::PstGenProp::Raw(0x6604, 0x0004, {0, 0, 0x80, 0x3F}),        // float: not decoded
        test::PstGenProp::Long(0x8000, 7),                                // named 0x8516
        test::PstGenProp::Text(0x8001, "red"),                            // named "Keywords"
        test::PstGenProp::Long(0x8005, 9),                                // named 0x8205
        test::PstGenProp::Long(0x8003, 11),                               // no map entry
    };
    spec.folders = {{"Inbox", "IPF.Note", {m}, {}, 0}};
    HeapFileIndex<L> f;
    test::PstGenReport report;
    ASSERT_TRUE(this->Make(spec, f, report));
    ASSERT_EQ(report.messageNids.size(), 1u);
    // The map is filled in by hand, so this test does not depend on the map being loaded. Kind 1
    // replaces the id with the number, and kind 2 keeps the id and adds the name. 0x8003 is left
    // out on purpose, to show what happens to an id without an entry.
    f.index.namedProps = {{0x8000, 1, 0x8516, ""}, {0x8001, 2, 0, "Keywords"}, {0x8005, 1, 0x8205, ""}};

    const PstPropRows rows = f.Read(report.messageNids[0]);
    ASSERT_EQ(rows.size(), 1u);
    const PstPropRow& row = rows[0];
    EXPECT_EQ(row.rowCount, 1u);
    // Only the empty text (heap id 0) is dropped.
    EXPECT_EQ(row.values.size() + 1, row.recordCount);
    EXPECT_EQ(HeapFind(row, 0x3A00), nullptr);
    ASSERT_NE(HeapFind(row, 0x0E04), nullptr);
    EXPECT_EQ(HeapText<L>(*HeapFind(row, 0x0E04)), "Bob");

    const PstPropValue* subject = HeapFind(row, 0x0037);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(subject->type, kHeapTextType<L>);
    EXPECT_EQ(HeapText<L>(*subject), "Quarterly report");
    // The terminator is in data but not in the part that Bytes() returns; otherwise the text
    // comparison above would fail.
    EXPECT_EQ(subject->data.back(), 0);  // terminated

    // 5000 characters are 5000 bytes in the ANSI layout and 10000 in the Unicode one, so the body
    // is over the limit and takes the subnode way in both.
    const PstPropValue* body = HeapFind(row, 0x1000);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(HeapText<L>(*body), std::string(5000, 'b'));

    // Expected id, type and number of a value that stands in its record. The id is the translated
    // one: 0x8516 was written as 0x8000 and 0x8205 as 0x8005, while 0x8003 has no map entry and
    // stays as it is.
    struct Inline {
        uint32_t id, type, value;
    };
    for (const Inline& c : {Inline{0x1080, 3, 0x12345678}, Inline{0x0E1B, 0x0B, 1}, Inline{0x3FF0, 2, 0x1234},
                            Inline{0x8516, 3, 7}, Inline{0x8205, 3, 9}, Inline{0x8003, 3, 11}}) {
        SCOPED_TRACE(c.id);
        const PstPropValue* v = HeapFind(row, c.id);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, c.type);
        // Small values are widened to four bytes but keep their type: the 16-bit value 34 12 comes
        // back as 0x00001234 with type 2, and the boolean as 1 with type 0x0B.
        EXPECT_EQ(v->size, 4u);
        // One byte more than size: data carries extra room behind the value, so a comparison must
        // use size or Bytes() and not the whole of data.
        EXPECT_EQ(v->data.size(), 5u);
        EXPECT_EQ(bytes::Le32(v->data, 0), c.value);
    }
    const PstPropValue* time = HeapFind(row, 0x3007);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->type, 0x0040u);
    ASSERT_EQ(time->size, 8u);
    // The two halves of the number differ, so a reader that took four bytes or swapped the halves
    // would be caught.
    EXPECT_EQ(bytes::Le64(time->data, 0), 0x01D2030405060708ull);

    const PstPropValue* bin = HeapFind(row, 0x0FFF);
    ASSERT_NE(bin, nullptr);
    EXPECT_EQ(HeapBytes(bin->Bytes().begin(), bin->Bytes().end()), (HeapBytes{1, 2, 3, 4, 5}));

    // Expected id, type and raw bytes of an 8-byte value. These are compared as bytes, since the
    // reader hands them on as stored, whether they mean a number, a currency or a time.
    struct Fixed8 {
        uint32_t id, type;
        HeapBytes value;
    };
    for (const Fixed8& c :
         {Fixed8{0x6600, 0x0006, {1, 2, 3, 4, 5, 6, 7, 8}}, Fixed8{0x6601, 0x0005, HeapDouble(0.25)},
          Fixed8{0x6602, 0x0007, HeapDouble(45000.5)}, Fixed8{0x6603, 0x0014, {8, 7, 6, 5, 4, 3, 2, 1}}}) {
        SCOPED_TRACE(c.id);
        const PstPropValue* v = HeapFind(row, c.id);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(HeapBytes(v->Bytes().begin(), v->Bytes().end()), c.value);
    }

    // A type the reader does not decode leaves a value with type 0, no data and size 0, so it can
    // be told from a property that is absent, where HeapFind gives nullptr.
    const PstPropValue* single = HeapFind(row, 0x6604);  // kept with type 0
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->type, 0u);
    EXPECT_FALSE(single->HasData());
    EXPECT_EQ(single->size, 0u);

    // A property named by a string has no number to move to, so it is still found under 0x8001 and
    // carries the name beside it.
    const PstPropValue* keywords = HeapFind(row, 0x8001);
    ASSERT_NE(keywords, nullptr);
    EXPECT_EQ(keywords->name, "Keywords");
    EXPECT_EQ(HeapText<L>(*keywords), "red");
    // The numeric ones are found under their numbers alone: an entry left under the file's id
    // would mean the value was listed twice or not translated.
    EXPECT_EQ(HeapFind(row, 0x8000), nullptr);
    EXPECT_EQ(HeapFind(row, 0x8005), nullptr);
}

// Reads two tables of a generated file: a folder's contents table, which is a node of its own, and
// a message's attachment table, which is a subnode of the message and so needs the message's
// subnode list.
TYPED_TEST(PstHeapTest, TableContextsGiveOneRowPerRow) {
    using L = TypeParam;
    // The folder gets n plain messages and one with n attachments, so its contents table has 2, 4
    // and 13 rows and the attachment table 1, 3 and 12.
    for (const size_t n : {size_t{1}, size_t{3}, size_t{12}}) {
        SCOPED_TRACE(n);
        test::PstGenSpec spec;
        spec.format = kHeapFormat<L>;
        test::PstGenFolder folder{"Inbox", "IPF.Note", {}, {}, 0};
        for (size_t i = 0; i < n; ++i) {
            test::PstGenMessage m;
            m.subject = "mail " + std::to_string(i);
            // The times differ per message, so a cell taken from a wrong row shows. At i = 11 the
            // low half overflows and the high half becomes 0x01D91235, so that half is not the
            // same in all rows either.
            m.deliveryTime = HeapDeliveryTime(i);
            folder.messages.push_back(m);
        }
        test::PstGenMessage withAttachments;
        withAttachments.subject = "files";
        for (size_t i = 0; i < n; ++i)
            withAttachments.attachments.push_back({"f" + std::to_string(i) + ".bin", HeapBytes(10, uint8_t(i)),
                                                   "application/octet-stream", nullptr, false});
        folder.messages.push_back(withAttachments);
        spec.folders = {folder};
        HeapFileIndex<L> f;
        test::PstGenReport report;
        ASSERT_TRUE(this->Make(spec, f, report));
        // Ids are reported in the order the messages were added, which makes messageNids[n] the
        // message with the attachments.
        ASSERT_EQ(report.messageNids.size(), n + 1);

        // The folder's contents table (node type 0x0E): one row per message,
        // its delivery time (an 8-byte cell) whole.
        uint32_t parent = 0;
        for (const auto& node : report.nodes)
            if (node.nid == report.messageNids[0]) parent = node.parentNid;
        ASSERT_NE(parent, 0u);
        // The low five bits of a node id are its type and the rest is shared by a folder and its
        // tables. A folder 0x8082, for example, has its contents table at 0x808E.
        const PstPropRows contents = f.Read((parent & ~0x1Fu) | 0x0E);
        ASSERT_EQ(contents.size(), n + 1);
        // A multiset, so that a row returned twice gives a count of 2; a plain set would hide it.
        std::multiset<std::string> subjects;
        for (const PstPropRow& row : contents) {
            EXPECT_EQ(row.rowCount, n + 1);
            const PstPropValue* s = HeapFind(row, 0x0037);
            if (s != nullptr) subjects.insert(HeapText<L>(*s));
            // The message with attachments was given no delivery time, so the time check is for
            // the "mail " rows.
            if (s == nullptr || HeapText<L>(*s).rfind("mail ", 0) != 0) continue;
            const PstPropValue* time = HeapFind(row, 0x0E06);
            ASSERT_NE(time, nullptr) << HeapText<L>(*s);
            EXPECT_EQ(time->type, 0x0040u);
            ASSERT_EQ(time->size, 8u);
            // The number behind "mail " (five characters) tells which message the row is for, so
            // the check does not rely on the order of the rows.
            EXPECT_EQ(bytes::Le64(time->data, 0), HeapDeliveryTime(std::stoul(HeapText<L>(*s).substr(5))));
        }
        EXPECT_EQ(subjects.count("files"), 1u);
        EXPECT_EQ(subjects.count("mail 0"), 1u);

        // The attachment table (subnode 0x671 of the message): n rows, each
        // with the attachment's size.
        const auto& msg = f.nodes.at(report.messageNids[n]);
        const PstSubnodeList subs = f.Subnodes(msg);
        // A message keeps its tables under fixed subnode ids; the search gives the block of this
        // one's heap, or kPstNone if the message has no such table.
        const PstRef table = FindSubnode(subs, 0x671);
        ASSERT_NE(table, kPstNone);
        // The table is not a node, so Read cannot reach it; the read is set up here with the
        // message's subnodes.
        const PstHeapRead read{f.index, f.file, subs};
        const PstPropRows attachments = ReadHeapNode<L>(read, table);
        ASSERT_EQ(attachments.size(), n);
        for (const PstPropRow& row : attachments) {
            // Checks that each row has column 0x3705 with the integer type 3. Its value is not
            // compared.
            const PstPropValue* method = HeapFind(row, 0x3705);
            ASSERT_NE(method, nullptr);
            EXPECT_EQ(method->type, 3u);
        }
    }
}

// Covers heaps that do not fit into one block, in three forms: large values over several pages, so
// many records that the tree needs an index level, and a table whose rows lie outside its heap.
TYPED_TEST(PstHeapTest, HeapsOverSeveralBlocksAreRead) {
    using L = TypeParam;
    test::PstGenSpec spec;
    spec.format = kHeapFormat<L>;
    // A property context over several heap pages: values of each page.
    test::PstGenMessage m;
    m.subject = "large";
    // 4 times 3000 bytes are 12000, more than one 8192-byte block can hold, while each value alone
    // still stays on the heap. Each has its own fill byte, so that data from a wrong page is
    // noticed.
    for (uint16_t i = 0; i < 4; ++i)  // each under 3580 bytes: all on the heap
        m.extraProps.push_back(test::PstGenProp::Binary(static_cast<uint16_t>(0x6700 + i),
                                                        HeapBytes(3000, static_cast<uint8_t>(0x5A + i))));
    // A property context whose records need a BTH index level.
    test::PstGenMessage wide;
    wide.subject = "wide";
    // 500 records of 8 bytes need 4000 bytes, more than the 3580 that a single heap item may have,
    // so the records are split and an index level has to point to the parts.
    for (uint16_t i = 0; i < 500; ++i)
        wide.extraProps.push_back(test::PstGenProp::Long(static_cast<uint16_t>(0x6000 + i), 1000 + i));
    // A table context over several pages with its rows in a subnode: 500
    // recipients, each with its own texts (the row index of a Unicode file
    // needs an index level too).
    test::PstGenMessage many;
    many.subject = "many";
    for (int i = 0; i < 500; ++i)
        many.recipients.push_back({"Recipient number " + std::to_string(i),
                                   "recipient.number." + std::to_string(i) + "@example.test", 1 + i % 3});
    // The order here fixes the numbers used below: messageNids[0] is "large", [1] is "many" and
    // [2] is "wide".
    spec.folders = {{"Inbox", "IPF.Note", {m, many, wide}, {}, 0}};
    HeapFileIndex<L> f;
    test::PstGenReport report;
    ASSERT_TRUE(this->Make(spec, f, report));
    const auto& node = f.nodes.at(report.messageNids[0]);
    // Bit 1 of a block id marks an internal block, that is, one that lists other blocks. Without
    // this check the test would still pass if the generator fitted the heap into one block, and
    // would no longer cover the case.
    ASSERT_NE(node.bidData & 2, 0u) << "the heap should be a data tree";
    const PstPropRows wideRows = f.Read(report.messageNids[2]);
    ASSERT_EQ(wideRows.size(), 1u);
    // Looks up each id in turn, so a part of the split records that is skipped or read twice
    // cannot pass unnoticed by a mere count.
    for (uint16_t i = 0; i < 500; ++i) {
        const PstPropValue* v = HeapFind(wideRows[0], 0x6000u + i);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(bytes::Le32(v->Bytes(), 0), 1000u + i);
    }
    const PstPropRows pc = f.Read(report.messageNids[0]);
    ASSERT_EQ(pc.size(), 1u);
    for (uint16_t i = 0; i < 4; ++i) {
        const PstPropValue* v = HeapFind(pc[0], 0x6700u + i);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(std::vector<uint8_t>(v->Bytes().begin(), v->Bytes().end()),
                  HeapBytes(3000, static_cast<uint8_t>(0x5A + i)))
            << i;
    }
    const PstPropValue* subject = HeapFind(pc[0], 0x0037);
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(HeapText<L>(*subject), "large");

    // The recipient table is two levels down: the message's subnode list leads to the table's
    // heap, and the table's own nested list leads to its rows.
    const auto& mail = f.nodes.at(report.messageNids[1]);
    const PstSubnodeList subs = f.Subnodes(mail);
    const PstRef table = FindSubnode(subs, 0x692);
    ASSERT_NE(table, kPstNone);
    const PstBlockRef* tableBlock = f.index.Block(table);
    ASSERT_NE(tableBlock, nullptr);
    // As above, this makes sure that the table really takes the path over several blocks.
    ASSERT_NE(tableBlock->bid & 2, 0u) << "the recipient table's heap should be a data tree";
    // The table's own subnodes (its row matrix) are in the entry's nested tree.
    const PstSubnodeList own = FindSubnodeTree<L>(f.index, f.file, 0x692, f.index.FindBlock(mail.bidSub));
    ASSERT_FALSE(own.empty());
    // The read gets the nested list, not the message's: the id of the row matrix is looked up in
    // the list given here.
    const PstPropRows rows = ReadHeapNode<L>(PstHeapRead{f.index, f.file, own}, table);
    ASSERT_EQ(rows.size(), 500u);
    // Rows are expected in the order in which the recipients were added; name, address and type
    // all depend on i, so a shifted row or a mixed-up cell fails. The type runs 1, 2, 3, 1 and so
    // on.
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const PstPropValue* name = HeapFind(rows[i], 0x3001);
        const PstPropValue* email = HeapFind(rows[i], 0x3003);
        const PstPropValue* type = HeapFind(rows[i], 0x0C15);
        ASSERT_TRUE(name != nullptr && email != nullptr && type != nullptr);
        EXPECT_EQ(HeapText<L>(*name), "Recipient number " + std::to_string(i));
        EXPECT_EQ(HeapText<L>(*email), "recipient.number." + std::to_string(i) + "@example.test");
        EXPECT_EQ(bytes::Le32(type->Bytes(), 0), 1u + i % 3);
    }
}

// Here the large table is a node of its own, so its nested subnodes are simply the node's subnodes
// and Read finds the rows without a further search.
TYPED_TEST(PstHeapTest, RowMatrixInASubnodeIsRead) {
    using L = TypeParam;
    test::PstGenSpec spec;
    spec.format = kHeapFormat<L>;
    test::PstGenFolder folder{"Inbox", "IPF.Note", {}, {}, 0};
    for (int i = 0; i < 80; ++i) {
        test::PstGenMessage m;
        m.subject = "mail " + std::to_string(i);
        folder.messages.push_back(m);
    }
    spec.folders = {folder};
    HeapFileIndex<L> f;
    test::PstGenReport report;
    ASSERT_TRUE(this->Make(spec, f, report));
    uint32_t parent = 0;
    for (const auto& node : report.nodes)
        if (node.nid == report.messageNids[0]) parent = node.parentNid;
    const auto& contents = f.nodes.at((parent & ~0x1Fu) | 0x0E);
    // Guards the purpose of the test: 80 rows must be too many for the heap, or the read would go
    // the ordinary way.
    ASSERT_NE(contents.bidSub, 0u) << "the rows should be kept in a subnode";
    // Every row, in the table's order; the row id column names each message.
    const PstPropRows rows = f.Read(contents.nid);
    ASSERT_EQ(rows.size(), 80u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto rowId = std::find_if(rows[i].values.begin(), rows[i].values.end(),
                                        [](const PstPropValue& v) { return v.id == 0x67F2; });
        ASSERT_NE(rowId, rows[i].values.end());
        // Comparing with messageNids[i] checks the order as well as the content, since the ids
        // were handed out in the order the messages were added.
        EXPECT_EQ(bytes::Le32(rowId->Bytes(), 0), report.messageNids[i]) << "row " << i;
    }
}

// Follows a message inside an attachment: the attachment table gives the attachment's id, that id
// leads to its property context, and the object property 0x3701 in it makes the reader call
// onEmbedded with the inner message's block and subnodes.
TYPED_TEST(PstHeapTest, EmbeddedMessagesAreHandedOnWithABoundedDepth) {
    using L = TypeParam;
    test::PstGenSpec spec;
    spec.format = kHeapFormat<L>;
    auto inner = std::make_shared<test::PstGenMessage>();
    inner->subject = "inner";
    test::PstGenMessage m;
    m.subject = "outer";
    m.attachments.push_back({"inner.msg", {}, "application/octet-stream", inner, false});
    spec.folders = {{"Inbox", "IPF.Note", {m}, {}, 0}};
    HeapFileIndex<L> f;
    test::PstGenReport report;
    ASSERT_TRUE(this->Make(spec, f, report));
    const auto& msg = f.nodes.at(report.messageNids[0]);
    // The root of the message's subnode tree. It is needed twice: to find the attachment's nested
    // subnodes, and as the last argument of the read that hands on the embedded message.
    const PstRef itemSub = f.index.FindBlock(msg.bidSub);
    const PstSubnodeList subs = f.Subnodes(msg);
    const PstRef table = FindSubnode(subs, 0x671);
    ASSERT_NE(table, kPstNone);
    const PstPropRows rows = ReadHeapNode<L>(PstHeapRead{f.index, f.file, subs}, table);
    ASSERT_EQ(rows.size(), 1u);
    const PstPropValue* rowId = HeapFind(rows[0], 0x67F2);
    ASSERT_NE(rowId, nullptr);
    // The row id of an attachment's row is the subnode id under which the attachment itself is
    // kept.
    const uint32_t attachNid = bytes::Le32(rowId->data, 0);
    // Two different things are looked up under one id: the subnodes nested below the attachment,
    // and then the block of its property context.
    const PstSubnodeList own = FindSubnodeTree<L>(f.index, f.file, attachNid, itemSub);
    const PstRef object = FindSubnode(subs, attachNid);
    ASSERT_NE(object, kPstNone);

    // The lowest depth, the last one at which an embedded message is still handed on, and the
    // first at which it is not. The callback is given depth + 1, so it never gets more than
    // kPstMaxEmbeddedDepth here.
    for (const int depth : {0, kPstMaxEmbeddedDepth - 1, kPstMaxEmbeddedDepth}) {
        SCOPED_TRACE(depth);
        std::vector<std::string> seen;
        bool seenFlag = false;
        // The fourth argument switches embedded objects on. The flag and the list above are made
        // anew for each depth, so a result cannot carry over from the round before.
        PstHeapRead read{f.index, f.file, own, true, itemSub};
        read.depth = depth;
        read.embeddedSeen = &seenFlag;
        read.onEmbedded = [&](PstRef block, const PstSubnodeList& list, int d) {
            EXPECT_EQ(d, depth + 1);
            // The inner message is read with the list that comes with it and with embedded objects
            // off, so the read stops at this level. An ASSERT that fails in here leaves just the
            // lambda, and then the check of seen below fails too.
            const PstPropRows r = ReadHeapNode<L>(PstHeapRead{f.index, f.file, list}, block);
            ASSERT_EQ(r.size(), 1u);
            const PstPropValue* s = HeapFind(r[0], 0x0037);
            ASSERT_NE(s, nullptr);
            seen.push_back(HeapText<L>(*s));
        };
        const PstPropRows a = ReadHeapNode<L>(read, object);
        ASSERT_EQ(a.size(), 1u);
        const PstPropValue* obj = HeapFind(a[0], 0x3701);
        ASSERT_NE(obj, nullptr);
        // The value is the same at each depth: reaching the limit stops the call to onEmbedded but
        // does not drop the property.
        EXPECT_EQ(obj->size, 8u);  // keeps the heap item
        if (depth < kPstMaxEmbeddedDepth) {
            EXPECT_EQ(seen, std::vector<std::string>{"inner"});
            EXPECT_TRUE(seenFlag);
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_FALSE(seenFlag);
        }
        // Without the embedded-objects flag the object is an empty string.
        const PstPropRows plain = ReadHeapNode<L>(PstHeapRead{f.index, f.file, own}, object);
        ASSERT_EQ(plain.size(), 1u);
        const PstPropValue* empty = HeapFind(plain[0], 0x3701);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->size, 0u);
        // Empty but with data, unlike a value whose bytes could not be found, for which HasData()
        // is false.
        EXPECT_TRUE(empty->HasData());
    }
}

// ---- Hand-made heaps ---------------------------------------------------

// A one-block heap: allocations placed in order, then the page map.
struct HeapImage {
    // Room for the header, which Finish fills in once the size and the root are known. Bytes 8 to
    // 11 stay zero.
    HeapBytes b = HeapBytes(12, 0);
    // Borders between allocations: number k (from 1) runs from offsets[k-1] to offsets[k], so
    // neighbours share a border and there is one more entry than allocations.
    std::vector<uint16_t> offsets{12};

    // Appends the data and returns its heap id: the number of the allocation, from 1, shifted left
    // by five bits. The first one gets 0x20, the second 0x40. The upper 16 bits, which name the
    // heap's block, are 0 because there is one block.
    uint32_t Alloc(const HeapBytes& data) {
        b.insert(b.end(), data.begin(), data.end());
        offsets.push_back(static_cast<uint16_t>(b.size()));
        return static_cast<uint32_t>(offsets.size() - 1) << 5;
    }
    // Returns the finished image and leaves b as it is. A single 3-byte allocation ends at 15 and
    // is padded to 16; the page map at 16 holds the count 1, two zero bytes and the borders 12 and
    // 15, which makes 24 bytes in all.
    HeapBytes Finish(uint8_t client, uint32_t userRoot) {
        HeapBytes out = b;
        // The padding keeps the page map at an even offset. It belongs to no allocation, since the
        // borders were recorded before it.
        if (out.size() % 2) out.push_back(0);
        bytes::PutLe16(out, 0, static_cast<uint16_t>(out.size()));
        out[2] = kPstHeapSignature;
        out[3] = client;
        bytes::PutLe32(out, 4, userRoot);
        const size_t pm = out.size();
        out.resize(pm + 4 + 2 * offsets.size());
        bytes::PutLe16(out, pm, static_cast<uint16_t>(offsets.size() - 1));
        for (size_t i = 0; i < offsets.size(); ++i) bytes::PutLe16(out, pm + 4 + 2 * i, offsets[i]);
        return out;
    }
};

// The header of the tree that lists a heap's records. Byte 3, the number of index levels, stays 0,
// so records points straight at the records. The key size is 2 for a property context and 4 for a
// table's row index.
HeapBytes HeapBth(uint8_t keySize, uint32_t records) {
    HeapBytes h(8, 0);
    h[0] = kPstBthType;
    h[1] = keySize;
    h[2] = 4;
    bytes::PutLe32(h, 4, records);
    return h;
}

// One property record: id, type and four bytes that are either the value itself, as for type
// 0x0004 below, or the heap id of a longer value, as for a text.
HeapBytes HeapPcRecord(uint16_t id, uint16_t type, uint32_t v) {
    HeapBytes r(8);
    bytes::PutLe16(r, 0, id);
    bytes::PutLe16(r, 2, type);
    bytes::PutLe32(r, 4, v);
    return r;
}

// One heap block written to a file (at offset 64, sealed with its block
// trailer) and added to an index.
struct HeapOneBlock {
    // Declared before file, so it is destroyed after it: the file object is gone before the
    // directory is cleaned up.
    test::TempDir dir;
    PstFile file;
    PstIndex index;
    PstRef block = kPstNone;

    explicit HeapOneBlock(const HeapBytes& heap) {
        const auto path = dir.path() / "heap.bin";
        HeapBytes bytes(64, 0);
        bytes.insert(bytes.end(), heap.begin(), heap.end());
        // The span covers data, padding and the 16-byte trailer at its end. A 24-byte heap takes a
        // span of 64 bytes, which puts the trailer at 64 + 64 - 16 = 112.
        const size_t trailer = 64 + PstBlockSpan<UnicodeLayout>(static_cast<uint32_t>(heap.size())) - 16;
        bytes.resize(trailer + 16 + 64, 0);
        // The trailer must agree with the index entry added below: same size, same id, and a
        // signature made from the same offset. The checksum covers the heap without the padding.
        // In the id 0x104 bit 1 is clear, so the block counts as plain data and not as a tree.
        bytes::PutLe16(bytes, trailer, static_cast<uint16_t>(heap.size()));
        bytes::PutLe16(bytes, trailer + 2, test::PstGenSignature(64, 0x104));
        bytes::PutLe32(bytes, trailer + 4, test::PstGenCrc(heap.data(), heap.size()));
        bytes::PutLe64(bytes, trailer + 8, 0x104);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        index.kind = PstKind::Unicode;
        // If the file cannot be opened, block stays kPstNone and there is nothing to read.
        if (file.Open(path.string())) block = index.AddBlock({0x104, 64, static_cast<uint32_t>(heap.size()), kPstNone});
    }
};

// Runs ReadHeapNode (Unicode layout) on one block written to a file.
PstPropRows HeapReadBytes(const HeapBytes& heap) {
    HeapOneBlock one(heap);
    // With no subnodes, whatever the reader returns must come from the heap block itself.
    const PstSubnodeList none;
    return ReadHeapNode<UnicodeLayout>(PstHeapRead{one.index, one.file, none}, one.block);
}

// Separates two kinds of damage: a bad value costs that value alone, while a bad header, page map
// or root makes the reader return no rows at all.
TEST(PstHeapDamaged, PropertyContextRefusalsAndDroppedValues) {
    // A good PC: a text at a heap id, one with heap id 0 (dropped: an empty
    // value), one past the page map (kept without data: listed but lost),
    // one unknown type (kept), a double whose heap id lies past the page map
    // (kept without data).
    const auto good = [](uint8_t keySize) {
        // The layout that the edits below count on: text at 12 to 16 (id 0x20), five records at 16
        // to 56 (0x40), root at 56 to 64 (0x60) and the page map at 64.
        HeapImage h;
        const uint32_t text = h.Alloc({'h', 0, 'i', 0});
        HeapBytes recs;
        for (const HeapBytes& r :
             {HeapPcRecord(0x0037, 0x1F, text), HeapPcRecord(0x0070, 0x1F, 0), HeapPcRecord(0x0071, 0x1F, 0x7FE0),
              HeapPcRecord(0x0072, 0x0004, 5), HeapPcRecord(0x0073, 0x0005, 0x7FE0)})
            recs.insert(recs.end(), r.begin(), r.end());
        const uint32_t records = h.Alloc(recs);
        const uint32_t root = h.Alloc(HeapBth(keySize, records));
        return h.Finish(kPstClientPc, root);
    };
    const PstPropRows rows = HeapReadBytes(good(2));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recordCount, 5u);
    ASSERT_EQ(rows[0].values.size(), 4u);  // heap id 0 dropped
    EXPECT_EQ(rows[0].values[0].id, 0x37u);
    EXPECT_EQ(rows[0].values[0].size, 4u);
    // The two lost values, 0x7FE0 being allocation 1023 of a heap that has three. They keep their
    // type and have no data, which sets them apart from the unknown type below with its type 0.
    for (const size_t i : {size_t{1}, size_t{3}}) {
        EXPECT_EQ(rows[0].values[i].id, i == 1 ? 0x71u : 0x73u);
        EXPECT_NE(rows[0].values[i].type, 0u);
        EXPECT_FALSE(rows[0].values[i].HasData());
    }
    EXPECT_EQ(rows[0].values[2].id, 0x72u);
    EXPECT_EQ(rows[0].values[2].type, 0u);

    struct Case {
        const char* what;
        HeapBytes heap;
    };
    // 15 bytes are one short of the 12-byte header plus the 4 bytes that open a page map.
    std::vector<Case> cases = {{"key size 3", good(3)}, {"too short", HeapBytes(15, 0)}};
    // Each case changes one thing in a fresh good image. The block trailer is computed later, over
    // the changed bytes, so the block itself stays valid and the refusal has to come from the heap
    // reader.
    const auto damaged = [&](const char* what, auto edit) {
        HeapBytes h = good(2);
        edit(h);
        cases.push_back({what, h});
    };
    damaged("signature", [](HeapBytes& h) { h[2] = 0xED; });
    damaged("client", [](HeapBytes& h) { h[3] = 0xB5; });
    damaged("page map past the block", [](HeapBytes& h) { bytes::PutLe16(h, 0, 0xFFF0); });
    damaged("user root 0", [](HeapBytes& h) { bytes::PutLe32(h, 4, 0); });
    // 0xFFE0 is allocation 2047 of block 0, far beyond the three that exist.
    damaged("user root past the map", [](HeapBytes& h) { bytes::PutLe32(h, 4, 0xFFE0); });
    damaged("allocation past ibHnpm", [](HeapBytes& h) {
        // The map's borders start 4 bytes into it, so entry 3 lies at 64 + 4 + 6 = 74.
        const size_t pm = bytes::Le16(h, 0);
        bytes::PutLe16(h, pm + 4 + 2 * 3, 0x7000);  // the root's end
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(HeapReadBytes(c.heap).empty());
    }

    // Counts past the block: records running past ibHnpm.
    HeapBytes h = good(2);
    const size_t pm = bytes::Le16(h, 0);
    // Border 2 moves from 56 to 104, past the page map at 64. As neighbours share a border, this
    // is also where the root now starts.
    bytes::PutLe16(h, pm + 4 + 2 * 2, static_cast<uint16_t>(pm + 40));  // records' end beyond the map
    EXPECT_TRUE(HeapReadBytes(h).empty());
}

TEST(PstHeapDamaged, TableContextRefusalsAndBounds) {
    // A TC with two int columns (cells 0 and 4), row size 8, n rows.
    const auto table = [](uint8_t columns, uint32_t rowIndexRecords, size_t rowCount, uint16_t cellOffset) {
        // Builds a table heap from the row index, its tree header, the row matrix and the table
        // header. rowIndexRecords is normally 1, which stands for the real heap id of the row
        // index; another value is written as it is, to damage the reference.
        HeapImage h;
        // 8 bytes per row, left zero: these tests depend on how many records there are, and expect
        // the rows in the order of the matrix.
        HeapBytes index(rowCount * 8, 0);
        HeapBytes matrix;
        // Each row is r and then 100 + r, little-endian; row 3 is 03 00 00 00 67 00 00 00.
        for (size_t r = 0; r < rowCount; ++r)
            for (uint32_t v : {uint32_t(r), uint32_t(100 + r)})
                for (int i = 0; i < 4; ++i) matrix.push_back(static_cast<uint8_t>(v >> (8 * i)));
        const uint32_t indexHid = rowCount ? h.Alloc(index) : 0;
        const uint32_t bth = h.Alloc(HeapBth(4, rowIndexRecords == 1 ? indexHid : rowIndexRecords));
        const uint32_t matrixHid = h.Alloc(matrix);
        // The header is 22 bytes plus 8 per column. Used here are the row size at 8, the row index
        // tree at 10 and the matrix at 14. The start of the existence bitmap at 6 stays 0, and
        // both cells are still expected.
        HeapBytes info(22 + 8 * 2, 0);
        info[0] = kPstClientTc;
        info[1] = columns;
        bytes::PutLe16(info, 8, 8);
        // Writing 16 bits is enough, because the block part in the upper half of these ids is 0.
        bytes::PutLe16(info, 10, static_cast<uint16_t>(bth));
        bytes::PutLe16(info, 14, static_cast<uint16_t>(matrixHid));
        for (uint16_t c = 0; c < 2; ++c) {
            bytes::PutLe16(info, 22 + 8 * c, 0x0003);
            bytes::PutLe16(info, 22 + 8 * c + 2, static_cast<uint16_t>(0x0E20 + c));
            // The first column always starts at 0; cellOffset moves the second, where 4 is the
            // right place.
            bytes::PutLe16(info, 22 + 8 * c + 4, c == 1 ? cellOffset : 0);
            info[22 + 8 * c + 6] = 4;
        }
        const uint32_t root = h.Alloc(info);
        return h.Finish(kPstClientTc, root);
    };
    const PstPropRows rows = HeapReadBytes(table(2, 1, 5, 4));
    ASSERT_EQ(rows.size(), 5u);
    for (uint32_t r = 0; r < 5; ++r) {
        ASSERT_EQ(rows[r].values.size(), 2u);
        EXPECT_EQ(rows[r].rowCount, 5u);
        EXPECT_EQ(bytes::Le32(rows[r].values[0].data, 0), r);
        EXPECT_EQ(bytes::Le32(rows[r].values[1].data, 0), 100 + r);
    }
    // A cell beyond the page map is dropped from its row.
    const PstPropRows far = HeapReadBytes(table(2, 1, 2, 0x2000));
    ASSERT_EQ(far.size(), 2u);
    EXPECT_EQ(far[0].values.size(), 1u);
    // recordCount still counts the column, so a dropped cell shows as the difference between it
    // and the number of values.
    EXPECT_EQ(far[0].recordCount, 2u);

    struct Case {
        const char* what;
        HeapBytes heap;
    };
    // In the last case 200 columns would need 22 + 8 * 200 = 1622 bytes, but the header has 38.
    // With no rows the row index has heap id 0, the same reference as in the case after it, but
    // with an empty matrix too.
    const Case cases[] = {
        {"no columns", table(0, 1, 3, 4)},
        {"no rows", table(2, 1, 0, 4)},
        {"row-index records hid 0", table(2, 0, 3, 4)},
        {"row-index records past the map", table(2, 0xFFE0, 3, 4)},
        {"columns past the block", table(200, 1, 3, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(HeapReadBytes(c.heap).empty());
    }
}

// Cells of 8 bytes (times, doubles, 64-bit numbers) are the row's own bytes:
// read whole while the row's cell existence bitmap sets them, left out when
// it does not or when the cell does not lie within the row.
TEST(PstHeapDamaged, TableCellsOfEightBytesAreReadWhole) {
    constexpr uint64_t kTime0 = 0x01D9123456789ABCull, kTime1 = 0x01DA0FEDCBA98765ull;
    struct Column {
        uint16_t type, id, offset;
        uint8_t size, bit;
    };
    // The last column would end at 17 + 8 = 25 in a row of 21 bytes. In row 0 those bytes still
    // lie within the matrix, so the limit that matters is the row's and not the matrix's.
    const Column columns[] = {{0x0040, 0x0E06, 0, 8, 0},
                              {0x0005, 0x6601, 8, 8, 1},
                              {0x0003, 0x0E20, 16, 4, 2},
                              {0x0014, 0x6603, 17, 8, 3}};  // runs past the row
    // The cells take 8 + 8 + 4 = 20 bytes, and the bitmap follows in the one byte that is left.
    constexpr uint16_t kCeb = 20, kRowSize = 21;
    struct RowData {
        uint64_t time;
        double share;
        uint32_t size;
        uint8_t ceb;
    };
    // Bit 0 is the highest bit of the byte: 0xF0 sets columns 0 to 3 and 0x70 leaves out column 0.
    // The column that runs past the row is set in both rows, so its absence cannot be put down to
    // the bitmap.
    const RowData data[] = {{kTime0, 0.5, 7, 0xF0}, {kTime1, 1.0, 8, 0x70}};  // row 1: the time's bit clear

    HeapImage h;
    const uint32_t index = h.Alloc(HeapBytes(2 * 8, 0));
    const uint32_t bth = h.Alloc(HeapBth(4, index));
    HeapBytes matrix;
    for (const RowData& r : data) {
        HeapBytes row(kRowSize, 0);
        bytes::PutLe64(row, 0, r.time);
        bytes::PutLe64(row, 8, std::bit_cast<uint64_t>(r.share));
        bytes::PutLe32(row, 16, r.size);
        row[kCeb] = r.ceb;
        matrix.insert(matrix.end(), row.begin(), row.end());
    }
    const uint32_t matrixHid = h.Alloc(matrix);
    HeapBytes info(22 + 8 * std::size(columns), 0);
    info[0] = kPstClientTc;
    info[1] = static_cast<uint8_t>(std::size(columns));
    // Tells the reader where the bitmap starts in a row; the row size follows it, as in the table
    // above.
    bytes::PutLe16(info, 6, kCeb);
    bytes::PutLe16(info, 8, kRowSize);
    bytes::PutLe32(info, 10, bth);
    bytes::PutLe32(info, 14, matrixHid);
    for (size_t c = 0; c < std::size(columns); ++c) {
        bytes::PutLe16(info, 22 + 8 * c, columns[c].type);
        bytes::PutLe16(info, 22 + 8 * c + 2, columns[c].id);
        bytes::PutLe16(info, 22 + 8 * c + 4, columns[c].offset);
        info[22 + 8 * c + 6] = columns[c].size;
        info[22 + 8 * c + 7] = columns[c].bit;
    }
    const PstPropRows rows = HeapReadBytes(h.Finish(kPstClientTc, h.Alloc(info)));
    ASSERT_EQ(rows.size(), 2u);

    // Gives nullopt for a cell that was left out, so that it cannot be confused with a value that
    // is there but empty.
    const auto bytesOf = [](const PstPropRow& row, uint32_t id) -> std::optional<HeapBytes> {
        const PstPropValue* v = HeapFind(row, id);
        if (v == nullptr) return std::nullopt;
        return HeapBytes(v->Bytes().begin(), v->Bytes().end());
    };
    HeapBytes time0(8);
    bytes::PutLe64(time0, 0, kTime0);
    EXPECT_EQ(bytesOf(rows[0], 0x0E06), time0);
    EXPECT_EQ(HeapFind(rows[0], 0x0E06)->type, 0x0040u);
    EXPECT_EQ(bytesOf(rows[0], 0x6601), HeapDouble(0.5));
    EXPECT_EQ(bytesOf(rows[0], 0x0E20), (HeapBytes{7, 0, 0, 0}));
    EXPECT_EQ(bytesOf(rows[0], 0x6603), std::nullopt);

    // The bytes of kTime1 are in the matrix, but the clear bit says that the cell does not exist,
    // so they must not be returned.
    EXPECT_EQ(bytesOf(rows[1], 0x0E06), std::nullopt);
    EXPECT_EQ(bytesOf(rows[1], 0x6601), HeapDouble(1.0));
    EXPECT_EQ(bytesOf(rows[1], 0x0E20), (HeapBytes{8, 0, 0, 0}));
    EXPECT_EQ(bytesOf(rows[1], 0x6603), std::nullopt);
}

// Looks up one allocation directly. start and end are offsets into the block, with end just past
// the last byte, so the padding byte at 15 is not included.
TEST(PstHeapLookup, HeapIdBounds) {
    HeapImage h;
    const uint32_t a = h.Alloc({1, 2, 3});
    const HeapBytes heap = h.Finish(kPstClientPc, a);
    const uint16_t pm = bytes::Le16(heap, 0);
    uint16_t start = 0, end = 0;
    ASSERT_TRUE(LookupHeapId(a, heap, pm, start, end));
    EXPECT_EQ(start, 12);
    EXPECT_EQ(end, 15);
    EXPECT_FALSE(LookupHeapId(0, heap, pm, start, end));
    EXPECT_FALSE(LookupHeapId(a, {}, pm, start, end));
    // The lower half is the same 0x20 as in a, but the upper half is 1 and not 0.
    EXPECT_FALSE(LookupHeapId(0x10020, heap, pm, start, end));  // another block's heap id
    // The page map would start 2 bytes before the end, too little for the 4 bytes it opens with.
    EXPECT_FALSE(LookupHeapId(a, heap, static_cast<uint16_t>(heap.size() - 2), start, end));
}

// ---- The name-to-id map -------------------------------------------------

TEST(PstHeapNameMap, LargestCopyIsKeptAndCandidatesAreTakenOnce) {
    // Works on an index without a file: choosing among copies of the name map needs just the block
    // sizes and the order of the nodes.
    PstIndex index;
    const auto block = [&](uint64_t bid, uint32_t size) { return index.AddBlock({bid, 0, size, kPstNone}); };
    // The two blocks of 100 bytes make a tie, and the largest one goes to the folder, which must
    // not count because its node id is another.
    const PstRef b100a = block(0x104, 100), b100b = block(0x108, 100), b50 = block(0x10C, 50), big = block(0x110, 900);
    const auto node = [&](uint64_t nid, PstRef data, PstRef parent = kPstNone) {
        PstNode n;
        n.nid = nid;
        n.dataBlock = data;
        return index.AppendFound(n, parent);
    };
    const PstRef first = node(kPstNidNameToIdMap, b100a);
    const PstRef folder = node(0x122, big);
    const PstRef second = node(kPstNidNameToIdMap, b100b, folder);  // pre-order: second
    const PstRef third = node(kPstNidNameToIdMap, b50);
    const PstRef bare = node(kPstNidNameToIdMap, kPstNone);  // no data block: passed over
    // Clears the data block of the copies that lose, and leaves the nodes in place. Of the two
    // with 100 bytes, the one later in pre-order keeps its data.
    KeepLargestNameMapNode(index);
    EXPECT_EQ(index.found[first].dataBlock, kPstNone);
    EXPECT_EQ(index.found[second].dataBlock, b100b);
    EXPECT_EQ(index.found[third].dataBlock, kPstNone);
    EXPECT_EQ(index.found[bare].dataBlock, kPstNone);
    EXPECT_EQ(index.found[folder].dataBlock, big);

    // Each candidate is handed out once, in pre-order and even if its data block was cleared;
    // after the last one the result is kPstNone.
    for (const PstRef want : {first, second, third, bare}) EXPECT_EQ(TakeNameMapNode(index), want);
    EXPECT_EQ(TakeNameMapNode(index), kPstNone);
    bool pending = true;
    // With the candidates used up, the load returns false and clears pending, which tells the
    // caller that there is nothing more to try.
    EXPECT_FALSE(LoadNamedPropertyMap<UnicodeLayout>(index, PstFile{}, pending));
    EXPECT_FALSE(pending);
}

TYPED_TEST(PstHeapTest, NameMapIsReadSortedAndTranslatesIds) {
    using L = TypeParam;
    test::PstGenSpec spec;
    spec.format = kHeapFormat<L>;
    spec.crypt = test::PstGenCrypt::Cyclic;
    // Written out of order and with a gap at 4, so the result has to be sorted by id and 0x8004
    // must be missing from it. The accented name checks that names arrive as UTF-8.
    spec.namedProps = {
        {5, 3, 0x8205, ""}, {1, 2, 0, "Keywords"}, {0, 3, 0x8516, ""}, {2, 1, 0x1234, ""}, {3, 2, 0, "Mot cl\xC3\xA9"}};
    test::PstGenMessage m;
    m.subject = "named";
    m.extraProps = {test::PstGenProp::Long(0x8005, 3), test::PstGenProp::Text(0x8001, "blue")};
    spec.folders = {{"Inbox", "IPF.Note", {m}, {}, 0}};
    HeapFileIndex<L> f;
    test::PstGenReport report;
    ASSERT_TRUE(this->Make(spec, f, report));
    // The name map is looked for among the found nodes of the index, so the file's nodes are
    // entered there first.
    for (const auto& [nid, n] : f.nodes) {
        PstNode found;
        found.nid = nid;
        found.dataBlock = f.index.FindBlock(n.bidData);
        found.subBlock = n.bidSub ? f.index.FindBlock(n.bidSub) : kPstNone;
        f.index.AppendFound(found, kPstNone);
    }
    LoadNameMapOnce<L>(f.index, f.file);
    struct Want {
        uint32_t id, kind, number;
        const char* name;
    };
    const Want want[] = {{0x8000, 1, 0x8516, ""},
                         {0x8001, 2, 0, "Keywords"},
                         {0x8002, 1, 0x1234, ""},
                         {0x8003, 2, 0, "Mot cl\xC3\xA9"},
                         {0x8005, 1, 0x8205, ""}};
    ASSERT_EQ(f.index.namedProps.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.index.namedProps[i].id, want[i].id);
        EXPECT_EQ(f.index.namedProps[i].kind, want[i].kind);
        EXPECT_EQ(f.index.namedProps[i].number, want[i].number);
        EXPECT_EQ(f.index.namedProps[i].name, want[i].name);
    }
    const PstPropRows rows = f.Read(report.messageNids[0]);
    ASSERT_EQ(rows.size(), 1u);
    // Now the loaded map does the translation: the message wrote 0x8005, whose entry has the
    // number 0x8205.
    ASSERT_NE(HeapFind(rows[0], 0x8205), nullptr);
    ASSERT_NE(HeapFind(rows[0], 0x8001), nullptr);
    EXPECT_EQ(HeapFind(rows[0], 0x8001)->name, "Keywords");
    FreeNamedPropertyMap(f.index);
    EXPECT_TRUE(f.index.namedProps.empty());
}

// An entry's last word is added to 0x8000 to give the id. The lowest bit of the middle word tells
// the two kinds apart: with 6 the first field is a number, with 7 it is an offset into the string
// stream.
TEST(PstHeapNameMap, StreamsAreReadWithinTheirBounds) {
    // Entry stream: a numeric name, string names at good, out-of-stream and
    // overlong offsets, then a record with guid word 0 that ends the stream.
    const auto record = [](uint32_t name, uint16_t guid, uint16_t index) {
        HeapBytes r(8);
        bytes::PutLe32(r, 0, name);
        bytes::PutLe16(r, 4, guid);
        bytes::PutLe16(r, 6, index);
        return r;
    };
    // A name is a 4-byte length in bytes followed by UTF-16 text. At offset 8 the length says 240,
    // but just 2 bytes are left.
    HeapBytes strings = {4, 0, 0, 0, 'a', 0, 'b', 0, 0xF0, 0, 0, 0, 'c', 0};  // the second runs past the end
    // The ids come as 9, 4, 2 and 3 and are expected sorted. The record after the one with guid
    // word 0 would give 0x8000, which must not appear.
    HeapBytes entries;
    for (const HeapBytes& r : {record(0x12345, 6, 9), record(0, 7, 4), record(500, 7, 2), record(8, 7, 3),
                               record(0x77, 0, 1), record(0x78, 6, 0)})
        entries.insert(entries.end(), r.begin(), r.end());
    HeapImage h;
    const uint32_t e = h.Alloc(entries), st = h.Alloc(strings);
    HeapBytes recs;
    // The map is itself a property context: property 0x0003 holds the entries and 0x0004 the
    // strings, both binary.
    for (const HeapBytes& r : {HeapPcRecord(0x0003, 0x0102, e), HeapPcRecord(0x0004, 0x0102, st)})
        recs.insert(recs.end(), r.begin(), r.end());
    const uint32_t records = h.Alloc(recs);
    HeapOneBlock one(h.Finish(kPstClientPc, h.Alloc(HeapBth(2, records))));
    PstNode node;
    node.nid = kPstNidNameToIdMap;
    node.dataBlock = one.block;
    one.index.AppendFound(node, kPstNone);
    bool pending = true;
    ASSERT_TRUE(LoadNamedPropertyMap<UnicodeLayout>(one.index, one.file, pending));
    EXPECT_TRUE(pending);
    const auto& map = one.index.namedProps;
    ASSERT_EQ(map.size(), 4u);  // the guid-0 record ends the stream
    EXPECT_EQ(map[0].id, 0x8002u);
    EXPECT_EQ(map[0].kind, 2u);
    // A name that cannot be read leaves an empty text and does not cost the entry or those after
    // it.
    EXPECT_EQ(map[0].name, "");  // offset outside the stream
    EXPECT_EQ(map[1].id, 0x8003u);
    EXPECT_EQ(map[1].name, "");  // text runs past the stream
    EXPECT_EQ(map[2].id, 0x8004u);
    EXPECT_EQ(map[2].name, "ab");
    EXPECT_EQ(map[3].id, 0x8009u);
    EXPECT_EQ(map[3].kind, 1u);
    // The stored 0x12345 is cut to its low 16 bits.
    EXPECT_EQ(map[3].number, 0x2345u);
}

// ---- The shared sample files -------------------------------------------

TEST(PstHeapSamples, EveryNodeReadsAndSubjectsMatchLspst) {
    const auto dir = test::SharedDir() / "fixtures" / "pst";
    const bool lspst = test::HaveTool("lspst");
    int filesRead = 0;
    for (const char* name : test::kPstSampleNames) {
        const auto path = dir / name;
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(name);
        HeapFileIndex<UnicodeLayout> f;
        ASSERT_TRUE(f.Open(path));
        std::set<std::string> subjects;
        int messages = 0;
        for (const auto& [nid, node] : f.nodes) {
            const PstSubnodeList subs = f.Subnodes(node);
            // A node without subnodes has the block id 0, which is turned into kPstNone and not
            // looked up.
            const PstRef sub = node.bidSub == 0 ? kPstNone : f.index.FindBlock(node.bidSub);
            PstHeapRead read{f.index, f.file, subs, true, sub};
            // An empty callback lets the reader go through the handling of embedded messages
            // without reading them here.
            read.onEmbedded = [](PstRef, const PstSubnodeList&, int) {};
            const PstPropRows rows = ReadHeapNode<UnicodeLayout>(read, f.index.FindBlock(node.bidData));
            // Subnodes need not be heaps, so the result is ignored; the point is that arbitrary
            // block content is got through.
            for (const PstSubnode& s : subs) ReadHeapNode<UnicodeLayout>(read, s.block);  // no crash
            // The low five bits of the id are the node type, and 4 is a message.
            if ((nid & 0x1F) != 0x04) continue;                                           // messages
            ++messages;
            ASSERT_EQ(rows.size(), 1u) << std::hex << nid;
            const PstPropValue* s = HeapFind(rows[0], 0x0037);
            if (s == nullptr) continue;
            std::string text = Utf16ToUtf8Text(s->Bytes());
            // The marker is two characters, 0x01 and one that gives the length of the prefix, so
            // two bytes are cut and the prefix text itself stays.
            if (text.size() >= 2 && text[0] == '\x01') text = text.substr(2);  // subject prefix marker
            subjects.insert(text);
        }
        EXPECT_GT(messages, 0);
        // The found nodes are entered after the reads above, so those ran without a name map; the
        // subject is not a named property and does not need one.
        for (const auto& [nid, node] : f.nodes) {
            PstNode found;
            found.nid = nid;
            found.dataBlock = f.index.FindBlock(node.bidData);
            found.subBlock = node.bidSub ? f.index.FindBlock(node.bidSub) : kPstNone;
            f.index.AppendFound(found, kPstNone);
        }
        LoadNameMapOnce<UnicodeLayout>(f.index, f.file);
        EXPECT_GT(f.index.namedProps.size(), 10u);
        EXPECT_TRUE(std::is_sorted(f.index.namedProps.begin(), f.index.namedProps.end(),
                                   [](const PstNamedProp& a, const PstNamedProp& b) { return a.id < b.id; }));
        if (lspst) {
            // Compared in one direction: each subject lspst lists must have been read, while
            // further ones read here are no error. As subjects is a set, messages with the same
            // subject count once.
            for (const std::string& s : test::LspstSubjects(path)) {
                EXPECT_EQ(subjects.count(s), 1u) << s;
            }
        }
        ++filesRead;
    }
    // Without samples the test is marked as skipped, so that it does not look as if it had checked
    // something.
    if (filesRead == 0) GTEST_SKIP() << "no sample PST files in " << dir;
}

}  // namespace
}  // namespace morvane::pst
