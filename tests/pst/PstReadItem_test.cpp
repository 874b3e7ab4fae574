// Reading an item: the property mapping over hand-made rows of both
// layouts (store rules, subject markers, HTML frame, body fallback,
// keywords, attachment cursor, unknown ids), ReadItem on generated mails
// (fields, attachment bytes, an embedded message, a missing attachment
// object, an unreadable attachment table) and on the shared sample PSTs
// (every message reads; subjects as lspst lists them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "PstTestIndex.h"
#include "TestPaths.h"
#include "platform/ByteReader.h"
#include "pst/PstBlocks.h"
#include "pst/PstConvert.h"
#include "pst/PstFile.h"
#include "pst/PstHeap.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstLayout.h"
#include "pst/PstNameMap.h"
#include "pst/PstReadItem.h"

namespace morvane::pst {
namespace {

using ReadItemBytes = std::vector<uint8_t>;

// Compile-time switch on the layout's kind. The tests use it both to build input bytes and to pick
// the expected result where the two layouts differ.
template <class L>
constexpr bool kReadItemIsUnicode = L::kKind == PstKind::Unicode;

// A text in the file's form: UTF-16LE (Unicode) or the bytes (ANSI).
template <class L>
ReadItemBytes ReadItemTextBytes(const std::u16string& text) {
    // No terminator is added, so "Hi" is 48 00 69 00 in Unicode and 48 69 in ANSI; a case that
    // needs a trailing zero has to spell its bytes out.
    ReadItemBytes out;
    for (const char16_t c : text) {
        if (kReadItemIsUnicode<L>) {
            out.push_back(static_cast<uint8_t>(c & 0xFF));
            out.push_back(static_cast<uint8_t>(c >> 8));
        } else {
            // The high byte is dropped, not converted through a code page: U+0416 becomes 0x16.
            // The non-Latin case relies on this for its ANSI expectation.
            out.push_back(static_cast<uint8_t>(c));
        }
    }
    return out;
}

// Lowest byte first, whatever the host's byte order: 5000 (0x1388) becomes 88 13 00 00.
ReadItemBytes ReadItemLe32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A keyword-shaped value: the string count, then filler to size bytes.
ReadItemBytes ReadItemKeywordValue(uint32_t count, size_t size) {
    // The size covers the four count bytes too, so ReadItemKeywordValue(2, 20) is 02 00 00 00 and
    // sixteen bytes of 0x41. A size below 4 would cut the count itself.
    ReadItemBytes b = ReadItemLe32Bytes(count);
    b.resize(size, 0x41);
    return b;
}

using test::PstTestNoData;
using test::PstTestValue;

// One mapping case: the values of a single row, the state of the item before the mapping, and the
// check to run afterwards.
struct ReadItemCase {
    const char* what;
    // Order matters, since several cases repeat an id or pair competing ids to see which value
    // wins.
    std::vector<PstPropValue> values;
    // Passed on as the last argument of MapItemProperties: 1 when the values are the item's own
    // properties, 0 when they belong to an attachment.
    int own = 1;
    // When true, the item's current attachment points at its one attachment before the mapping;
    // attachment ids need that to have somewhere to go.
    bool cursor = false;
    // Gets the row as well as the item, because a value's data is released when it is used and
    // kept when it is passed over, and the cases test both.
    std::function<void(const PstItem&, const PstPropRow&)> check;
};

// The mapping cases; t() gives a text value in the file's form.
template <class L>
std::vector<ReadItemCase> ReadItemCases() {
    const auto t = [](const std::u16string& s) { return ReadItemTextBytes<L>(s); };
    // Being constexpr, this can be read inside a lambda without a capture as long as just its
    // value is used. Where EXPECT_EQ takes it directly, it binds to a reference, and so those
    // lambdas capture it by name.
    constexpr bool uni = kReadItemIsUnicode<L>;
    std::vector<ReadItemCase> c;
    c.push_back({"only unknown ids: nothing stored, data released",
                 {PstTestValue(0x0E08, ReadItemLe32Bytes(7)), PstTestValue(0x3FDE, t(u"x"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow& row) {
                     // No record may be created on the way: a mail, folder or contact record made
                     // for an unknown id would make the item look like something it is not.
                     EXPECT_FALSE(item.pMail || item.pFolder || item.pContact || item.pszMessageClass);
                     EXPECT_EQ(item.nType, 0);
                     for (const PstPropValue& v : row.values) EXPECT_FALSE(v.HasData());
                 }});
    c.push_back({"plain subject",
                 {PstTestValue(0x0037, t(u"Hello there"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     // An ASSERT inside a check returns from that lambda alone, so the loop over
                     // the cases goes on; it stands here to stop the dereferences below it from
                     // running on a null pointer.
                     ASSERT_TRUE(item.pMail && item.pMail->pSubject);
                     EXPECT_EQ(item.pMail->pSubject->nMarker, 0);
                     EXPECT_EQ(item.pMail->pSubject->nPrefixLength, 0);
                     EXPECT_EQ(item.pMail->pSubject->pszText, "Hello there");
                 }});
    {
        // Unicode: U+0001 U+0004; ANSI: bytes 1, 4; then the prefix and the subject.
        ReadItemBytes marked = uni ? ReadItemBytes{1, 0, 4, 0} : ReadItemBytes{1, 4};
        // With the marker in front the value is 4 + 18 bytes in Unicode and 2 + 9 in ANSI.
        const ReadItemBytes text = t(u"RE: Lunch");
        marked.insert(marked.end(), text.begin(), text.end());
        c.push_back({"subject with a marker",
                     {PstTestValue(0x0037, marked)},
                     1,
                     false,
                     [](const PstItem& item, const PstPropRow&) {
                         ASSERT_TRUE(item.pMail && item.pMail->pSubject);
                         // The first marker character is kept as nMarker and the second as
                         // nPrefixLength. Here 4 covers "RE: ", the space included. The text loses
                         // both markers but keeps the prefix.
                         EXPECT_EQ(item.pMail->pSubject->nMarker, 1);
                         EXPECT_EQ(item.pMail->pSubject->nPrefixLength, 4);
                         EXPECT_EQ(item.pMail->pSubject->pszText, "RE: Lunch");
                     }});
    }
    // The same three bytes split differently by layout. In Unicode the second character starts at
    // byte 2, so 4 is the prefix length and no text is left. In ANSI the second character is byte
    // 1, a zero prefix length, and the 04 remains as text.
    c.push_back({"marker value with nothing after it",
                 {PstTestValue(0x0037, {0x01, 0x00, 0x04})},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail && item.pMail->pSubject);
                     EXPECT_EQ(item.pMail->pSubject->nMarker, 1);
                     EXPECT_EQ(item.pMail->pSubject->nPrefixLength, uni ? 4 : 0);
                     EXPECT_EQ(item.pMail->pSubject->pszText, uni ? "" : "\x04");
                 }});
    // Three ways to end up without a subject: a two-letter text (4 bytes in Unicode, 2 in ANSI), a
    // value of two bytes in both layouts, and a value with a size of 40 but no data. The mail
    // record is still made.
    c.push_back({"2-byte subject and subject without data give none",
                 {PstTestValue(0x0037, t(u"Hi")), PstTestValue(0x0037, {'A', 0}), PstTestNoData(0x0037, 40)},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_FALSE(item.pMail->pSubject);
                 }});
    c.push_back({"non-Latin text kept whole",
                 {PstTestValue(0x0E04, t(u"\u0416\u0416\u0416\u0416\u0416"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     // In Unicode the five letters come out as UTF-8; in ANSI the input was
                     // already cut to five bytes of 0x16, and these must pass through unchanged.
                     if (uni) EXPECT_EQ(item.pMail->pszDisplayTo, "\u0416\u0416\u0416\u0416\u0416");
                     else EXPECT_EQ(item.pMail->pszDisplayTo, std::string(5, '\x16'));
                 }});
    c.push_back({"HTML framed, bytes unchanged",
                 {PstTestValue(0x1013, {'<', 'p', '>', 0xE9, 0})},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail && item.pMail->pszHtmlBody);
                     // The frame adds 12 bytes in front and 14 behind. The five value bytes stay
                     // as they are, with 0xE9 not converted and the closing zero counted and kept.
                     EXPECT_EQ(item.pMail->pszHtmlBody->size(), 5u + 26u);
                     // The zero is appended as a character of its own, because a zero inside the
                     // literal would end the string at that point.
                     EXPECT_EQ(*item.pMail->pszHtmlBody, std::string("<HTML><BODY><p>\xE9") + '\0' + "</BODY></HTML>");
                 }});
    c.push_back({"0x6619 alone gives the body",
                 {PstTestValue(0x6619, t(u"fallback"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_EQ(item.pMail->pszBody, "fallback");
                     // The length is in characters of the file's form: 16 bytes make 8 in Unicode,
                     // 8 bytes make 8 in ANSI.
                     EXPECT_EQ(item.pMail->cchBody, 8u);
                 }});
    // The fallback comes second in the row and still must not overwrite the body that is already
    // set.
    c.push_back({"0x1000 wins over 0x6619",
                 {PstTestValue(0x1000, t(u"body")), PstTestValue(0x6619, t(u"fallback"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) { EXPECT_EQ(item.pMail->pszBody, "body"); }});
    // An empty value counts as a body in ANSI, so the fallback finds the field taken and the
    // length stays 0. In Unicode the empty body gives way to the fallback.
    c.push_back({"an empty 0x1000 is replaced by 0x6619 in Unicode only",
                 {PstTestValue(0x1000, {}), PstTestValue(0x6619, t(u"fallback"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_EQ(item.pMail->pszBody, uni ? "fallback" : "");
                     EXPECT_EQ(item.pMail->cchBody, uni ? 8u : 0u);
                 }});
    // Five bytes are an odd length for UTF-16: 5 / 2 rounds down to 2 units, and the lone last
    // byte is not counted. In ANSI the bytes themselves are counted, giving 5.
    c.push_back({"body size: UTF-16 units or bytes",
                 {PstTestValue(0x1000, {'a', 0, 'b', 0, 'c'})},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) { EXPECT_EQ(item.pMail->cchBody, uni ? 2u : 5u); }});
    // Three candidate ids in one row. The first is just a count with no list behind it, the second
    // is a plausible list and is taken, and the third is as plausible but comes too late.
    c.push_back({"keywords: a 4-byte flag is not taken, a list is",
                 {PstTestValue(0x8015, ReadItemLe32Bytes(1)), PstTestValue(0x8026, ReadItemKeywordValue(2, 20)),
                  PstTestValue(0x8010, ReadItemKeywordValue(3, 24))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow& row) {
                     ASSERT_TRUE(item.pMail && item.pMail->pKeywords);
                     EXPECT_EQ(*item.pMail->pKeywords, ReadItemKeywordValue(2, 20));  // first only
                     // The size is that of the whole value, count included, and the bytes are
                     // stored raw rather than split into strings.
                     EXPECT_EQ(item.pMail->cbKeywords, 20u);
                     EXPECT_TRUE(row.values[0].HasData());  // a candidate keeps its data
                 }});
    // Each value fails for a different reason: a count of 0, a count of 50 in 20 bytes, 12 bytes
    // for a count of 2, and a fitting size with no data. The mail record exists all the same, so
    // callers must test pKeywords itself.
    c.push_back({"keywords: counts out of range and short values are not taken",
                 {PstTestValue(0x8026, ReadItemKeywordValue(0, 20)), PstTestValue(0x8026, ReadItemKeywordValue(50, 20)),
                  PstTestValue(0x8026, ReadItemKeywordValue(2, 12)), PstTestNoData(0x8026, 20)},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail);
                     EXPECT_FALSE(item.pMail->pKeywords);
                 }});
    // The property name decides here, not the id: the same id appears twice in the row and ends up
    // in two different records.
    c.push_back({"0x801C named Keywords is taken; without the name it is an address",
                 {PstTestValue(0x801C, ReadItemKeywordValue(2, 20), "Keywords"), PstTestValue(0x801C, t(u"Elm St"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     ASSERT_TRUE(item.pMail && item.pMail->pKeywords);
                     EXPECT_EQ(item.pMail->cbKeywords, 20u);
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszOtherAddress, "Elm St");
                 }});
    c.push_back({"0x804F by id in ANSI, by name in Unicode",
                 {PstTestValue(0x804F, ReadItemKeywordValue(2, 20))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     if (uni) {
                         // The mail record is made before the keyword test, but takes no keywords.
                         EXPECT_TRUE(item.pMail && !item.pMail->pKeywords);
                         ASSERT_TRUE(item.pContact);
                         // The value is a keyword-shaped list, not readable text, so its presence
                         // in the contact field is tested and not its content.
                         EXPECT_TRUE(item.pContact->pszUserField1);
                     } else {
                         // In ANSI the id alone is enough for the value to be taken as keywords,
                         // and no contact record is made for it.
                         ASSERT_TRUE(item.pMail && item.pMail->pKeywords);
                         EXPECT_FALSE(item.pContact);
                     }
                 }});
    // One value fills two fields, the item's display name and the contact's file-as name. A mail
    // record appears beside them in Unicode but not in ANSI.
    c.push_back({"display name of the item's own properties",
                 {PstTestValue(0x3001, t(u"Name"))},
                 1,
                 false,
                 [uni](const PstItem& item, const PstPropRow&) {
                     EXPECT_EQ(item.pszDisplayName, "Name");
                     ASSERT_TRUE(item.pContact);
                     EXPECT_EQ(item.pContact->pszFileAs, "Name");
                     EXPECT_EQ(static_cast<bool>(item.pMail), uni);
                 }});
    // The same id as in the case before, now with own = 0. The name belongs to the attachment, so
    // it must not rename the item or turn it into a contact, and the value keeps its data.
    c.push_back({"display name of an attachment object is passed over",
                 {PstTestValue(0x3001, t(u"a.txt"))},
                 0,
                 true,
                 [](const PstItem& item, const PstPropRow& row) {
                     EXPECT_FALSE(item.pszDisplayName);
                     EXPECT_FALSE(item.pContact);
                     EXPECT_TRUE(row.values[0].HasData());
                 }});
    c.push_back({"attachment size in the table row stands in the data",
                 {PstTestValue(0x0E20, ReadItemLe32Bytes(5000)), PstTestValue(0x3704, t(u"a.txt")),
                  PstTestValue(0x67F2, ReadItemLe32Bytes(0x8025))},
                 0,
                 true,
                 [](const PstItem& item, const PstPropRow&) {
                     const PstAttachment* a = item.pAttachments.get();
                     // The four bytes of the size value are stored as if they were the
                     // attachment's data, so cbData is 4 and not 5000. Code that reads an
                     // attachment from its table row alone sees these placeholder bytes; ReadItem
                     // puts the real data in their place when the attachment object can be read.
                     EXPECT_EQ(a->cbData, 4u);
                     EXPECT_EQ(a->pData, ReadItemLe32Bytes(5000));
                     EXPECT_EQ(a->pszFileName, "a.txt");
                     EXPECT_EQ(a->nRowId, 0x8025u);
                 }});
    // An attachment exists, but no cursor points at it. The values must not be guessed onto it,
    // and they keep their data.
    c.push_back({"attachment ids without a cursor keep their data and store nothing",
                 {PstTestValue(0x3701, {1, 2, 3}), PstTestValue(0x3704, t(u"a.txt"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow& row) {
                     EXPECT_FALSE(item.pAttachments->pData);
                     EXPECT_FALSE(item.pAttachments->pszFileName);
                     EXPECT_TRUE(row.values[0].HasData() && row.values[1].HasData());
                 }});
    c.push_back({"first message class decides; later ones keep their data",
                 {PstTestValue(0x001A, t(u"IPM.Note")), PstTestValue(0x001A, t(u"IPM.Contact"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow& row) {
                     // The type and the class string come from the same value, so a second class
                     // can change neither of them.
                     EXPECT_EQ(item.nType, PST_ITEM_MAIL);
                     EXPECT_EQ(item.pszMessageClass, "IPM.Note");
                     EXPECT_TRUE(row.values[1].HasData());
                 }});
    // A value that is present but has no data must not use up the "first class wins" rule, or the
    // real class behind it would be ignored.
    c.push_back({"a class without data does not count",
                 {PstTestNoData(0x001A, 0), PstTestValue(0x001A, t(u"IPM.Contact"))},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_EQ(item.nType, PST_ITEM_CONTACT);
                     EXPECT_EQ(item.pszMessageClass, "IPM.Contact");
                 }});
    c.push_back({"container class and folder counts",
                 {PstTestValue(0x3613, t(u"IPF.Note")), PstTestValue(0x3602, ReadItemLe32Bytes(12)),
                  PstTestValue(0x3603, ReadItemLe32Bytes(3)), PstTestValue(0x35E0, {9, 8, 7})},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     // Compared with the conversion function rather than a constant, so this case
                     // tests that the container class reaches the type, not which type it maps to.
                     EXPECT_EQ(item.nType, ItemTypeFromContainerClass("IPF.Note"));
                     ASSERT_TRUE(item.pFolder);
                     EXPECT_EQ(item.pFolder->nContentCount, 12);
                     EXPECT_EQ(item.pFolder->nContentUnread, 3);
                     // The entry id is kept as raw bytes, with no parsing.
                     EXPECT_EQ(item.pFolder->pIpmSubtreeEntryId, (ReadItemBytes{9, 8, 7}));
                 }});
    // Numbers are little-endian and built from the bytes present: {2, 1} gives 0x0102, {5} gives 5
    // and {1, 2, 3} gives 0x030201. The second 0x0E07 claims four bytes but has none, so the 0x11
    // read before it stays.
    c.push_back({"numbers: short values read within their size, no data keeps the number",
                 {PstTestValue(0x0E07, ReadItemLe32Bytes(0x11)), PstTestNoData(0x0E07, 4), PstTestValue(0x0017, {2, 1}),
                  PstTestValue(0x1090, {5}), PstTestValue(0x1080, {1, 2, 3})},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_EQ(item.pMail->nMessageFlags, 0x11u);
                     EXPECT_EQ(item.pMail->nImportance, 0x0102);
                     EXPECT_EQ(item.pMail->nFlagStatus, 5);
                     EXPECT_EQ(item.pMail->nIconIndex, 0x030201);
                 }});
    c.push_back({"compressed RTF and contacts keep size even without data",
                 {PstTestValue(0x1009, {1, 2, 3, 4, 5}), PstTestNoData(0x853A, 9)},
                 1,
                 false,
                 [](const PstItem& item, const PstPropRow&) {
                     EXPECT_EQ(item.pMail->pRtfCompressed, (ReadItemBytes{1, 2, 3, 4, 5}));
                     EXPECT_EQ(item.pMail->cbRtfCompressed, 5u);
                     // Size and data are set apart from each other: cbContacts says 9 while
                     // pContacts is empty. A nonzero size is therefore no proof that there is data
                     // to read.
                     EXPECT_FALSE(item.pMail->pContacts);
                     EXPECT_EQ(item.pMail->cbContacts, 9u);
                 }});
    c.push_back({"0x80A5 always and 0x8112 in Unicode are passed over with their data",
                 {PstTestValue(0x80A5, {1}), PstTestValue(0x8112, {2})},
                 1,
                 false,
                 [uni](const PstItem& item, const PstPropRow& row) {
                     EXPECT_TRUE(row.values[0].HasData());
                     // The one difference between the layouts: ANSI releases the data of 0x8112,
                     // Unicode leaves it in the row. In neither layout does a mail record result.
                     EXPECT_EQ(row.values[1].HasData(), uni);
                     EXPECT_FALSE(item.pMail);
                 }});
    c.push_back({"the contact marker and item times",
                 {PstTestValue(0x8044, {1}), PstTestValue(0x3007, {1, 2, 3, 4, 5, 6, 7, 8})},
                 1,
                 false,
                 [uni](const PstItem& item, const PstPropRow&) {
                     // The marker's value is not looked for anywhere; the record it creates is its
                     // whole effect here.
                     EXPECT_TRUE(item.pContact);
                     // Times are stored as the eight bytes of the file, without conversion.
                     EXPECT_EQ(item.pCreationTime, (ReadItemBytes{1, 2, 3, 4, 5, 6, 7, 8}));
                     EXPECT_EQ(static_cast<bool>(item.pMail), uni);
                 }});
    return c;
}

// Empty fixture, there to run the mapping tests once for each layout type; these tests work on
// rows in memory and need no file.
template <class L>
class PstReadItemMapTest : public ::testing::Test {};
using ReadItemLayouts = ::testing::Types<UnicodeLayout, AnsiLayout>;
TYPED_TEST_SUITE(PstReadItemMapTest, ReadItemLayouts);

TYPED_TEST(PstReadItemMapTest, EachIdFillsItsField) {
    using L = TypeParam;
    // Each case gets a fresh item and row, so no state passes from one to the next.
    for (ReadItemCase& c : ReadItemCases<L>()) {
        SCOPED_TRACE(c.what);
        PstItem item;
        // Appended in every case, even those about other things, because the attachment checks
        // dereference the first attachment. Whether the cursor points at it is set separately
        // below.
        item.AppendAttachment();
        if (c.cursor) item.pCurAttachment = item.pAttachments.get();
        PstPropRow row;
        row.rowCount = 1;
        row.values = c.values;
        // The return value must be 0 for every case, including those where nothing is stored:
        // unknown or unusable values are not errors.
        ASSERT_EQ(MapItemProperties<L>(&row, &item, c.own), 0);
        c.check(item, row);
    }
}

// A null argument gives -1 before anything is touched: the item gets no folder and the row's value
// keeps its data, so the caller can still use both.
TYPED_TEST(PstReadItemMapTest, NullRowOrItemIsRefused) {
    using L = TypeParam;
    PstItem item;
    PstPropRow row;
    row.values.push_back(PstTestValue(0x3602, ReadItemLe32Bytes(1)));
    EXPECT_EQ(MapItemProperties<L>(nullptr, &item, 1), -1);
    EXPECT_EQ(MapItemProperties<L>(&row, nullptr, 1), -1);
    EXPECT_FALSE(item.pFolder);
    EXPECT_TRUE(row.values[0].HasData());
}

TYPED_TEST(PstReadItemMapTest, MembersAreParsed) {
    using L = TypeParam;
    // One one-off entry: count, offset, flags, provider UID, version/flags, strings.
    ReadItemBytes v = ReadItemLe32Bytes(1);
    // The entry starts at byte 8, right after the four bytes of the count and the four of this
    // offset.
    const ReadItemBytes off = ReadItemLe32Bytes(8);
    v.insert(v.end(), off.begin(), off.end());
    ReadItemBytes entry(kOneOffFixedBytes, 0);
    // The fixed part is zero except for this word, which follows the flags and marks the entry as
    // a one-off.
    bytes::PutLe32(entry, kOneOffFlagsBytes, kOneOffProviderUidWord);
    // The + 1 copies each string's terminator, which is what separates the name, the address type
    // and the address.
    for (const char* s : {"Ann", "SMTP", "ann@example.com"}) entry.insert(entry.end(), s, s + strlen(s) + 1);
    v.insert(v.end(), entry.begin(), entry.end());
    // Pads the value with zeros up to the smallest size an entry may have after the count; max
    // keeps a longer value from being cut.
    v.resize(std::max<size_t>(v.size(), 4 + kOneOffMinEntryBytes), 0);
    PstItem item;
    PstPropRow row;
    row.values.push_back(PstTestValue(0x8054, v));
    ASSERT_EQ(MapItemProperties<L>(&row, &item, 1), 0);
    ASSERT_TRUE(item.pMembers);
    // The sum is tested because this case is about one entry being found, not about which of the
    // two string lists it lands in.
    EXPECT_EQ(item.pMembers->CountA() + item.pMembers->CountW(), 1u);
}

// ---- ReadItem on files -------------------------------------------------

template <class L>
using ReadItemFileIndex = test::PstTestFoundIndex<L>;

template <class L>
constexpr test::PstGenFormat kReadItemFormat = kReadItemIsUnicode<L> ? test::PstGenFormat::Unicode
                                                                     : test::PstGenFormat::Ansi;

// Base for the tests on real files. Every test gets its own temporary directory, and the
// generator's report gives the node ids of the messages it wrote.
template <class L>
class PstReadItemFileTest : public ::testing::Test {
protected:
    test::TempDir dir;

    std::filesystem::path Write(const test::PstGenSpec& spec, test::PstGenReport& report) {
        const auto path = dir.path() / "gen.pst";
        std::string error;
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void; when writing
        // fails, opening the path afterwards is what stops the test.
        EXPECT_TRUE(test::Write(path, spec, error, &report)) << error;
        return path;
    }
};
TYPED_TEST_SUITE(PstReadItemFileTest, ReadItemLayouts);

std::vector<uint8_t> ReadItemPattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    // Steps of 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. Different seeds start at
    // different bytes, which shows up data that was handed to the wrong attachment.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TYPED_TEST(PstReadItemFileTest, MailWithAttachmentsAndAnEmbeddedMessage) {
    using L = TypeParam;
    auto inner = std::make_shared<test::PstGenMessage>();
    inner->subject = "inner subject";
    inner->body = "inner body";
    test::PstGenMessage m;
    m.subject = "Quarterly numbers";
    m.senderName = "Ann Smith";
    m.senderEmail = "ann@example.com";
    m.body = "Please find the numbers attached.";
    m.recipients = {{"Bob", "bob@example.com", 1}, {"Cy", "cy@example.com", 2}};
    // The three attachments cover three paths: plain data, a message in place of data, and,
    // through the last flag, a table row whose attachment object is left out of the file.
    m.attachments.push_back({"numbers.bin", ReadItemPattern(3000, 1), "application/octet-stream", nullptr, false});
    m.attachments.push_back({"inner.msg", {}, "application/octet-stream", inner, false});
    m.attachments.push_back({"lost.txt", ReadItemPattern(5000, 9), "text/plain", nullptr, true});
    test::PstGenSpec spec;
    spec.format = kReadItemFormat<L>;
    spec.folders = {{"Inbox", "IPF.Note", {m}, {}, 0}};
    test::PstGenReport report;
    ReadItemFileIndex<L> f;
    ASSERT_TRUE(f.Open(this->Write(spec, report)));
    const PstNode* node = f.Node(report.messageNids.at(0));
    ASSERT_NE(node, nullptr);

    std::vector<std::string> embeddedSubjects;
    std::vector<int> depths;
    bool seen = false;
    PstItemRead read{f.index, f.file};
    read.embeddedSeen = &seen;
    // Called while the outer message is being read. The callback reads the embedded message itself
    // from the block and subnodes it is handed, with the depth passed on so that nesting goes on
    // being counted.
    read.onEmbedded = [&](PstRef block, const PstSubnodeList& subs, int depth) {
        depths.push_back(depth);
        PstItemRead inner{f.index, f.file};
        inner.depth = depth;
        const auto item = ReadItemBlocks<L>(block, subs, node->subBlock, inner);
        // A failure here leaves the callback early, before the subject is recorded, so the
        // comparison of embeddedSubjects further down fails as well.
        ASSERT_TRUE(item && item->pMail && item->pMail->pSubject);
        embeddedSubjects.push_back(item->pMail->pSubject->pszText.value_or(""));
        EXPECT_EQ(item->pMail->pszBody, "inner body");
    };
    const auto item = ReadItem<L>(node, read);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->nType, PST_ITEM_MAIL);
    EXPECT_EQ(item->pszMessageClass, "IPM.Note");
    ASSERT_TRUE(item->pMail && item->pMail->pSubject);
    EXPECT_EQ(item->pMail->pSubject->pszText, "Quarterly numbers");
    EXPECT_EQ(item->pMail->pszSentRepresentingName, "Ann Smith");
    EXPECT_EQ(item->pMail->pszSenderEmail, "ann@example.com");
    EXPECT_EQ(item->pMail->pszBody, "Please find the numbers attached.");
    ASSERT_TRUE(item->pMail->pszDisplayTo);
    // Searched for the name rather than compared whole, so the test does not depend on how the
    // generator words the display line.
    EXPECT_NE(item->pMail->pszDisplayTo->find("Bob"), std::string::npos);
    ASSERT_TRUE(item->pMail->pszDisplayCc);
    EXPECT_NE(item->pMail->pszDisplayCc->find("Cy"), std::string::npos);

    ASSERT_EQ(item->AttachmentCount(), 3u);
    // After the read the cursor is back on the first attachment, not on the last one that was
    // filled.
    EXPECT_EQ(item->pCurAttachment, item->pAttachments.get());
    const PstAttachment* a = item->pAttachments.get();
    EXPECT_EQ(a->pszLongFileName, "numbers.bin");
    EXPECT_EQ(a->pData, ReadItemPattern(3000, 1));
    EXPECT_EQ(a->cbData, 3000u);
    a = a->pNext.get();
    EXPECT_EQ(a->pszFileName, "inner.msg");
    EXPECT_EQ(embeddedSubjects, std::vector<std::string>{"inner subject"});
    // One entry with the value 1 shows two things: the callback ran once, and a message directly
    // inside the outer one is at depth 1.
    EXPECT_EQ(depths, std::vector<int>{1});
    EXPECT_TRUE(seen);
    a = a->pNext.get();
    // The missing object leaves what the table row gave: the size in the data.
    EXPECT_EQ(a->pszFileName, "lost.txt");
    // The long name comes from the attachment object, so its absence shows that just the table row
    // was used.
    EXPECT_FALSE(a->pszLongFileName);
    EXPECT_EQ(a->cbData, 4u);
    EXPECT_EQ(a->pData, ReadItemLe32Bytes(5000));

    // No node, or a node without a data block, gives a null item rather than an empty one.
    EXPECT_EQ(ReadItem<L>(nullptr, read), nullptr);
    PstNode noData = *node;
    noData.dataBlock = kPstNone;
    EXPECT_EQ(ReadItem<L>(&noData, read), nullptr);
}

TYPED_TEST(PstReadItemFileTest, SubnodeIdsRepeatedInNestedTreesAreKeptApart) {
    using L = TypeParam;
    // Values too large for a heap go to subnodes, and every nested tree
    // numbers its subnodes from the same first id: the attachment table's
    // rows (150 small attachments, a nested subnode met first), the body
    // (a subnode of the message) and each large attachment's data share ids.
    test::PstGenMessage m;
    m.subject = "shared subnode ids";
    // 6000 characters are 12000 bytes in Unicode and 6000 in ANSI, in both cases too large for a
    // heap.
    m.body = std::string(6000, 'b');
    for (int i = 0; i < 150; ++i)
        m.attachments.push_back({"s" + std::to_string(i), {1}, "application/octet-stream", nullptr, false});
    // Different sizes and seeds, so data taken from the wrong subnode cannot pass for the right
    // one.
    m.attachments.push_back({"first.bin", ReadItemPattern(6000, 3), "application/octet-stream", nullptr, false});
    m.attachments.push_back({"second.bin", ReadItemPattern(7000, 5), "application/octet-stream", nullptr, false});
    test::PstGenSpec spec;
    spec.format = kReadItemFormat<L>;
    spec.folders = {{"Inbox", "IPF.Note", {m}, {}, 0}};
    test::PstGenReport report;
    ReadItemFileIndex<L> f;
    ASSERT_TRUE(f.Open(this->Write(spec, report)));
    const auto item = ReadItem<L>(f.Node(report.messageNids.at(0)), PstItemRead{f.index, f.file});
    ASSERT_TRUE(item && item->pMail);
    EXPECT_EQ(item->pMail->pszBody, m.body);
    // 150 small and 2 large attachments. This has to hold before the loop below, which follows
    // pNext without testing for null.
    ASSERT_EQ(item->AttachmentCount(), 152u);
    const PstAttachment* a = item->pAttachments.get();
    for (int i = 0; i < 150; ++i, a = a->pNext.get()) {
        EXPECT_EQ(a->pszLongFileName, "s" + std::to_string(i));
        EXPECT_EQ(a->pData, std::vector<uint8_t>{1});
    }
    // The loop leaves the pointer on the 151st attachment, the first of the two large ones.
    EXPECT_EQ(a->pData, ReadItemPattern(6000, 3));
    EXPECT_EQ(a->pNext->pData, ReadItemPattern(7000, 5));
}

TYPED_TEST(PstReadItemFileTest, UnreadableAttachmentTableLeavesTheMessage) {
    using L = TypeParam;
    test::PstGenMessage m;
    // Two messages: one whose table gets damaged and one that has no table to begin with. Both
    // must read with no attachments.
    m.subject = "with table";
    m.attachments.push_back({"a.bin", ReadItemPattern(100, 3), "application/octet-stream", nullptr, false});
    test::PstGenMessage plain;
    plain.subject = "no attachments";
    test::PstGenSpec spec;
    spec.format = kReadItemFormat<L>;
    spec.folders = {{"Inbox", "IPF.Note", {m, plain}, {}, 0}};
    test::PstGenReport report;
    std::filesystem::path path = this->Write(spec, report);
    uint64_t tableOffset = 0;
    {
        // The index lives in a block of its own, so the file is closed again before its bytes are
        // changed below.
        ReadItemFileIndex<L> f;
        ASSERT_TRUE(f.Open(path));
        const PstNode* node = f.Node(report.messageNids.at(0));
        ASSERT_NE(node, nullptr);
        // Finds the table the way it is stored: the node's subnode tree gives the block reference,
        // and the index turns that into a file offset.
        const PstSubnodeList subs = ReadSubnodeTree<L>(f.index, f.file, node->subBlock);
        const PstRef table = FindSubnode(subs, kPstAttachmentTableNid);
        ASSERT_NE(table, kPstNone);
        tableOffset = f.index.Block(table)->offset;
        // A message without an attachment table has no attachments.
        const PstNode* other = f.Node(report.messageNids.at(1));
        ASSERT_NE(other, nullptr);
        const auto item = ReadItem<L>(other, PstItemRead{f.index, f.file});
        ASSERT_TRUE(item);
        EXPECT_EQ(item->AttachmentCount(), 0u);
    }
    {
        // Break the table's heap signature.
        std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
        // The signature is the third byte of the heap header, which begins the block. The file is
        // opened for reading and writing so that the rest of it is kept.
        io.seekp(static_cast<std::streamoff>(tableOffset + 2));
        io.put(0);
    }
    ReadItemFileIndex<L> f;
    ASSERT_TRUE(f.Open(path));
    const auto item = ReadItem<L>(f.Node(report.messageNids.at(0)), PstItemRead{f.index, f.file});
    ASSERT_TRUE(item && item->pMail && item->pMail->pSubject);
    EXPECT_EQ(item->pMail->pSubject->pszText, "with table");
    // The message itself survives with its subject; the failed table shows as a count of 0 and not
    // as a null item.
    EXPECT_EQ(item->AttachmentCount(), 0u);
}

// What an item lists but its blocks cannot give is told, with the block
// left out and why, and never handed on as data: an attachment whose data
// block fails its checksum keeps only what its table row gave, a body whose
// block fails is not set, a row without its attachment object is told, the
// rest of the item reads as before. (Blocks are found by their bytes: the file is not
// encoded.)
TYPED_TEST(PstReadItemFileTest, DamagedPartsAreToldWithTheBlocksLeftOut) {
    using L = TypeParam;
    const std::string body(5000, 'b');  // in a subnode of its own (a data tree of two blocks in Unicode files)
    test::PstGenMessage m;
    m.subject = "damaged";
    m.body = body;
    m.attachments.push_back({"a.bin", ReadItemPattern(6000, 3), "application/octet-stream", nullptr, false});
    m.attachments.push_back({"b.bin", ReadItemPattern(7000, 5), "application/octet-stream", nullptr, false});
    m.attachments.push_back({"lost.txt", ReadItemPattern(50, 9), "text/plain", nullptr, true});
    test::PstGenSpec spec;
    spec.format = kReadItemFormat<L>;
    spec.folders = {{"Inbox", "IPF.Note", {m}, {}, 0}};
    test::PstGenReport report;
    const std::filesystem::path path = this->Write(spec, report);
    const std::vector<uint8_t> original = test::ReadBytes(path);
    // The block whose data is what, or its start (the first block of a data
    // tree), and its id.
    const auto blockOf = [&](const std::vector<uint8_t>& what) -> std::pair<uint64_t, uint64_t> {
        // Opens the untouched file to search its block list; a lookup has to come before the loop
        // below starts to rewrite that file.
        ReadItemFileIndex<L> f;
        EXPECT_TRUE(f.Open(path));
        for (const PstBlockRef& b : f.index.blocks) {
            // Tiny blocks are passed over as too weak a match, and blocks longer than the value or
            // reaching past the end of the file cannot be compared. The lower limit of 64 also
            // keeps the flip at byte 40 inside the body's block.
            if (b.size < 64 || b.size > what.size() || b.offset + b.size > original.size()) continue;
            // Compares the whole block with the start of the value, and the first match in index
            // order is returned. The body is one repeated letter, so a later block of it would
            // match as well.
            if (std::equal(what.begin(), what.begin() + b.size, original.begin() + static_cast<ptrdiff_t>(b.offset)))
                return {b.offset, b.bid};
        }
        ADD_FAILURE() << "no block holds the bytes";
        return {0, 0};
    };
    const auto bodyBytes = ReadItemTextBytes<L>(std::u16string(body.begin(), body.end()));
    const auto [bodyAt, bodyBid] = blockOf(bodyBytes);
    const auto [bAt, bBid] = blockOf(ReadItemPattern(7000, 5));
    // Expected in every case, the undamaged file included: the object of lost.txt is missing by
    // design. Its list of blocks is empty because no block failed; there is none to name.
    const PstItemDamage lost{PstItemPart::Attachment, "lost.txt", {}, {}};
    struct Case {
        const char* name;
        uint64_t flip;  // 0: none
        // Compared as a list, so order counts: the body is reported before the attachments.
        PstItemDamageList damage;
    };
    const Case cases[] = {
        {"sound blocks", 0, {lost}},
        {"the body's first block", bodyAt + 40, {{PstItemPart::Body, {}, {{bodyBid, PstFault::Checksum}}, {}}, lost}},
        {"an attachment's data block",
         bAt + 100,
         {{PstItemPart::Attachment, "b.bin", {{bBid, PstFault::Checksum}}, {}}, lost}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the original bytes, so the damage of one case does not carry over to
        // the next.
        std::vector<uint8_t> bytes = original;
        // Turns over a single bit, enough to break the block's checksum while its size and place
        // stay valid. In the body it would turn a 'b' into a 'B', a change that could pass
        // unnoticed without the checksum.
        if (c.flip != 0) bytes.at(c.flip) ^= 0x20;
        test::WriteBytes(path, bytes);
        ReadItemFileIndex<L> f;
        ASSERT_TRUE(f.Open(path));
        PstItemDamageList damage;
        PstItemRead read{f.index, f.file};
        // The list is owned by the test; the reader is given a pointer and adds to it as parts
        // fail.
        read.damage = &damage;
        const auto item = ReadItem<L>(f.Node(report.messageNids.at(0)), read);
        ASSERT_TRUE(item && item->pMail && item->pMail->pSubject);
        EXPECT_EQ(item->pMail->pSubject->pszText, "damaged");
        EXPECT_EQ(damage, c.damage) << PstItemDamageText(damage);
        const bool bodyLost = c.flip == bodyAt + 40;
        if (bodyLost) EXPECT_FALSE(item->pMail->pszBody);
        else EXPECT_EQ(item->pMail->pszBody, body);
        // Damage does not shorten the list: the attachment with the bad block and the one without
        // an object keep their places.
        ASSERT_EQ(item->AttachmentCount(), 3u);
        const PstAttachment* a = item->pAttachments.get();
        EXPECT_EQ(a->pData, ReadItemPattern(6000, 3));
        a = a->pNext.get();
        // Left out, it keeps what its table row gave (the size), never noise.
        EXPECT_EQ(a->pData, c.flip == bAt + 100 ? ReadItemLe32Bytes(7000) : ReadItemPattern(7000, 5));
    }
    // The text form: parts joined by a semicolon, block ids in hexadecimal, the reason after the
    // id, and no brackets when no block is listed.
    EXPECT_EQ(PstItemDamageText(PstItemDamageList{{PstItemPart::Body, {}, {{0xB0, PstFault::Checksum}}, {}}, lost}),
              "the body could not be read (block 0xB0: its checksum does not match); attachment \"lost.txt\" could not "
              "be read");
}

// ---- The shared sample files -------------------------------------------

TEST(PstReadItemSamples, EveryMessageReadsAndSubjectsMatchLspst) {
    const auto dir = test::SharedDir() / "fixtures" / "pst";
    // The tool is optional; without it the messages are still read and counted, and just the
    // comparison of subjects is left out.
    const bool lspst = test::HaveTool("lspst");
    int filesRead = 0;
    for (const char* name : test::kPstSampleNames) {
        const auto path = dir / name;
        // A sample that is not there is passed over, so the test works with whichever of the files
        // are present.
        if (!std::filesystem::exists(path)) continue;
        SCOPED_TRACE(name);
        ReadItemFileIndex<UnicodeLayout> f;
        ASSERT_TRUE(f.Open(path));
        std::set<std::string> subjects;
        int messages = 0;
        PstItemRead read{f.index, f.file};
        // Does nothing with embedded messages, so their subjects do not enter the set that is
        // compared below.
        read.onEmbedded = [](PstRef, const PstSubnodeList&, int) {};
        for (const PstNode& node : f.index.found) {
            // Read before the filter on purpose: folders, tables and other nodes go through
            // ReadItem too, and a null result is accepted for them.
            const auto item = ReadItem<UnicodeLayout>(&node, read);  // any node: no crash
            // The low five bits of a node id hold its type, and 0x04 is a normal message; an id of
            // 0x200024, for example, passes.
            if ((node.nid & 0x1F) != 0x04) continue;                 // messages
            ++messages;
            ASSERT_TRUE(item) << std::hex << node.nid;
            EXPECT_NE(item->nType, 0);
            if (item->pMail && item->pMail->pSubject && item->pMail->pSubject->pszText)
                subjects.insert(*item->pMail->pSubject->pszText);
            for (const PstAttachment* a = item->pAttachments.get(); a != nullptr; a = a->pNext.get())
                if (a->pData) {
                    // The stored size must agree with the bytes held. The opposite case, a size
                    // without data, is allowed and not tested here.
                    EXPECT_EQ(a->pData->size(), a->cbData);
                }
        }
        // Guards against a pass without content: with no messages found, the checks in the loop
        // would not have run.
        EXPECT_GT(messages, 0);
        if (lspst) {
            // Tested in one direction: each subject the tool lists must have been read, while
            // extra subjects read here are accepted. The set folds repeated subjects into one, so
            // the count is 1 even for duplicates.
            for (const std::string& s : test::LspstSubjects(path)) EXPECT_EQ(subjects.count(s), 1u) << s;
        }
        ++filesRead;
    }
    // With no sample at all the test is reported as skipped, so that a run without the files is
    // not mistaken for a pass.
    if (filesRead == 0) GTEST_SKIP() << "no sample PST files in " << dir;
}

}  // namespace
}  // namespace morvane::pst
