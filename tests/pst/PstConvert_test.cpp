// Compressed RTF decoding (against the published examples, readpst and an
// independent decompressor of the npm registry), FILETIME to Unix
// time, and UTF-16 to UTF-8 / code-page text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "PstTestIndex.h"
#include "ScanImageDriver.h"
#include "TestPaths.h"
#include "pst/PstConvert.h"

using namespace morvane::pst;

// Helpers of this file in a namespace of their own (the unity build
// compiles this file together with the test PST writer).
namespace pstconv_test {

using Bytes = std::vector<uint8_t>;

// The two example streams of the published compression format, as bytes.
// "{\rtf1\ansi\ansicpg1252\pard hello world}\r\n" (COMPSIZE 0x2D, RAWSIZE 0x2B).
const Bytes kExampleSimple = {0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                              0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                              0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                              0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
// "{\rtf1 WXYZWXYZWXYZWXYZWXYZ}": a reference that overlaps its own output.
const Bytes kExampleOverlap = {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a,
                               0x46, 0x75, 0xe2, 0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20,
                               0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0};

// A token of a stream under construction: a literal byte or a reference.
struct Token {
    bool ref = false;
    uint8_t literal = 0;
    uint16_t offset = 0;
    uint8_t length = 2;  // 2..17
};
Token Lit(char c) { return Token{false, static_cast<uint8_t>(c), 0, 2}; }
Token Ref(uint16_t offset, uint8_t length) { return Token{true, 0, offset, length}; }
std::vector<Token> Lits(const std::string& s) {
    std::vector<Token> t;
    for (char c : s) t.push_back(Lit(c));
    return t;
}

// Packs tokens into runs of a control byte and up to eight tokens.
Bytes Pack(const std::vector<Token>& tokens) {
    Bytes out;
    for (size_t i = 0; i < tokens.size(); i += 8) {
        const size_t control = out.size();
        out.push_back(0);
        for (size_t k = 0; k < 8 && i + k < tokens.size(); ++k) {
            const Token& t = tokens[i + k];
            if (t.ref) {
                out[control] |= static_cast<uint8_t>(1u << k);
                const uint16_t word = static_cast<uint16_t>((t.offset << 4) | (t.length - 2));
                out.push_back(static_cast<uint8_t>(word >> 8));
                out.push_back(static_cast<uint8_t>(word & 0xFF));
            } else {
                out.push_back(t.literal);
            }
        }
    }
    return out;
}

void PutLe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A value around a stream. wellFormed: five bytes of tail follow the stream
// and COMPSIZE is the value's length - 4, so exactly the stream is decoded.
// Otherwise COMPSIZE is the given one.
Bytes Value(const Bytes& stream, uint32_t rawSize, bool wellFormed = true, uint32_t compSize = 0) {
    Bytes v(16, 0);
    PutLe32(v, 8, kRtfCompTypeLzfu);
    v.insert(v.end(), stream.begin(), stream.end());
    if (wellFormed) {
        const Bytes tail = {0x00, 'x', 'x', 'x', 'x'};
        v.insert(v.end(), tail.begin(), tail.end());
        compSize = static_cast<uint32_t>(v.size() - 4);
    }
    PutLe32(v, 0, compSize);
    PutLe32(v, 4, rawSize);
    return v;
}

std::string Repeat(const std::string& s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
}

Bytes Utf16Le(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c & 0xFF));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// A value as a writer makes it: the tokens, then the end-of-stream
// reference (offset = the dictionary's write position), COMPSIZE = length
// - 4 and RAWSIZE = the decoded size.
Bytes WellFormed(std::vector<Token> tokens) {
    size_t raw = 0;
    for (const Token& t : tokens) raw += t.ref ? t.length : 1;
    tokens.push_back(Ref(static_cast<uint16_t>((kRtfInitialDictionaryBytes + raw) % kRtfDictionaryBytes), 2));
    Bytes v(16, 0);
    PutLe32(v, 8, kRtfCompTypeLzfu);
    const Bytes stream = Pack(tokens);
    v.insert(v.end(), stream.begin(), stream.end());
    PutLe32(v, 0, static_cast<uint32_t>(v.size() - 4));
    PutLe32(v, 4, static_cast<uint32_t>(raw));
    return v;
}

// A longer body: RTF text as literals, repeated phrases as references into
// what was written before (so the dictionary wraps past 4096).
Bytes LongBody() {
    std::vector<Token> t = Lits("{\\rtf1\\ansi\\ansicpg1252\\deff0 ");
    size_t written = t.size();
    for (int line = 0; line < 400; ++line) {
        const std::string text = "\\par Line " + std::to_string(line) + " of the body. ";
        const size_t start = kRtfInitialDictionaryBytes + written;
        for (const Token& k : Lits(text)) t.push_back(k);
        written += text.size();
        // Repeat the line once through a reference to where it was written.
        t.push_back(Ref(static_cast<uint16_t>(start % kRtfDictionaryBytes),
                        static_cast<uint8_t>(std::min<size_t>(17, text.size()))));
        written += std::min<size_t>(17, text.size());
    }
    for (const Token& k : Lits("}\r\n")) t.push_back(k);
    return WellFormed(t);
}
}  // namespace pstconv_test

using namespace pstconv_test;

TEST(PstConvertRtf, InitialDictionaryIsTheRtfBoilerplate) {
    const std::string_view d = RtfInitialDictionary();
    ASSERT_EQ(d.size(), kRtfInitialDictionaryBytes);
    EXPECT_TRUE(d.starts_with("{\\rtf1\\ansi\\mac\\deff0\\deftab720"));
    EXPECT_TRUE(d.ends_with("\\b\\i\\u\\tab\\tx"));
    EXPECT_EQ(d.substr(168, 2), "\r\n");
}

// The published examples decode to their RAWSIZE bytes, the closing brace
// and line end included, and nothing more.
TEST(PstConvertRtf, PublishedExamplesDecodeToTheirRawSize) {
    struct Case {
        const char* name;
        const Bytes* value;
        std::string expected;
    } cases[] = {
        {"simple", &kExampleSimple, "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
        {"overlap", &kExampleOverlap, "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(IsCompressedRtf(*c.value)) << c.name;
        const auto text = DecompressRtf(*c.value);
        ASSERT_TRUE(text.has_value()) << c.name;
        EXPECT_EQ(*text, c.expected) << c.name;
        // A COMPSIZE past the value: the value's end bounds the stream, the
        // end-of-stream reference still ends it.
        Bytes large = *c.value;
        PutLe32(large, 0, 0x10000);
        EXPECT_EQ(DecompressRtf(large).value_or("?"), c.expected) << c.name;
    }
}

// A stream that ends before its RAWSIZE (COMPSIZE cuts it short) gives
// what it holds, closed by "}}"; one that reaches RAWSIZE gives exactly that.
TEST(PstConvertRtf, StreamsCutShortAreClosed) {
    const Bytes stream = Pack(Lits("abcdefgh"));  // a control byte and 8 literals
    struct Case {
        uint32_t compSize;
        std::string expected;
    } cases[] = {
        {0, "}}"}, {12, "}}"}, {13, "}}"}, {14, "a}}"}, {20, "abcdefg}}"}, {21, "abcdefgh"}, {0x7FFFFFFF, "abcdefgh"},
    };
    for (const Case& c : cases) {
        const auto text = DecompressRtf(Value(stream, 8, false, c.compSize));
        ASSERT_TRUE(text.has_value()) << c.compSize;
        EXPECT_EQ(*text, c.expected) << c.compSize;
    }
}

// RAWSIZE bounds the text; 0 (no size given) takes the stream to its end,
// and a huge one from a damaged file is never allocated.
TEST(PstConvertRtf, RawSizeBoundsTheText) {
    std::vector<Token> tokens;
    for (int i = 0; i < 80; ++i) tokens.push_back(Ref(0, 17));  // 1360 bytes
    const Bytes stream = Pack(tokens);
    // Value() follows the stream with a run of four literals 'x'.
    const std::string all = Repeat(std::string(RtfInitialDictionary().substr(0, 17)), 80) + "xxxx";
    struct Case {
        uint32_t rawSize;
        std::string expected;
    } cases[] = {
        {100, all.substr(0, 100)},      {1360, all.substr(0, 1360)},  {1364, all},
        {0, all + "}}"},                {0xFFFFFFF0u, all + "}}"},    {0xFFFFFFFFu, all + "}}"},
    };
    for (const Case& c : cases) {
        const auto text = DecompressRtf(Value(stream, c.rawSize));
        ASSERT_TRUE(text.has_value()) << c.rawSize;
        EXPECT_EQ(*text, c.expected) << c.rawSize;
        EXPECT_LE(text->capacity(), stream.size() * 8 + 64 * 1024) << c.rawSize;
    }
}

TEST(PstConvertRtf, ReferenceOfOffsetZeroAndNibble15Copies17DictionaryBytes) {
    const auto text = DecompressRtf(Value(Pack({Ref(0, 17)}), 17));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "{\\rtf1\\ansi\\mac\\d");
}

// References read what earlier tokens wrote: after 3889 literals the write
// position wraps to 0 and overwrites the boilerplate; a reference across the
// dictionary's end wraps too.
TEST(PstConvertRtf, DictionaryWrapsAt4096) {
    const size_t fill = kRtfDictionaryBytes - kRtfInitialDictionaryBytes;
    std::vector<Token> tokens = Lits(std::string(fill, 'A') + "XYZ");
    tokens.push_back(Ref(0, 3));     // XYZ, written at 0..2
    tokens.push_back(Ref(4094, 4));  // A A X Y
    const auto text = DecompressRtf(Value(Pack(tokens), static_cast<uint32_t>(fill + 10)));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, std::string(fill, 'A') + "XYZ" + "XYZ" + "AAXY");
}

// Only the value's length stops a decoder whose COMPSIZE is past it: a
// literal on the last byte is copied, a reference missing its second byte
// is not; without an end reference the text is closed.
TEST(PstConvertRtf, TokensAtTheValueEnd) {
    struct Case {
        const char* name;
        Bytes stream;
        std::string expected;
    } cases[] = {
        {"last literal", Pack(Lits("ab")), "ab}}"},
        {"half reference", Bytes{0x02, 'a', 0x00}, "a}}"},
        {"control byte last", Bytes{0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}, "abcdefgh}}"},
    };
    for (const Case& c : cases) {
        const auto text = DecompressRtf(Value(c.stream, 0, false, 0x7FFFFFFF));
        ASSERT_TRUE(text.has_value()) << c.name;
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

TEST(PstConvertRtf, ShortValues) {
    EXPECT_FALSE(DecompressRtf({}).has_value());
    EXPECT_FALSE(DecompressRtf(Bytes{0x20, 0, 0, 0, 0, 0, 0}).has_value());
    // Size fields present, stream and CRC missing: nothing to decode.
    const auto text = DecompressRtf(Bytes{0x20, 0, 0, 0, 0x10, 0, 0, 0, 0x4c, 0x5a});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "}}");
    EXPECT_FALSE(IsCompressedRtf(Bytes{0x20, 0, 0, 0, 0x10, 0, 0, 0, 0x4c, 0x5a, 0x46, 0x75}));
    Bytes notLzfu = kExampleSimple;
    notLzfu[8] = 'M';
    EXPECT_FALSE(IsCompressedRtf(notLzfu));
}

// Damaged streams give damaged text, never a read outside the value (the
// sanitizer build checks) and never more than the value can expand to.
TEST(PstConvertRtf, RandomValuesStayInBounds) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        Bytes v(8 + rng() % 400);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        if (round % 2) PutLe32(v, 0, static_cast<uint32_t>(v.size() - 4));
        const auto text = DecompressRtf(v);
        ASSERT_TRUE(text.has_value()) << round;
        EXPECT_LE(text->size(), v.size() * kRtfMaxExpansion + kRtfClosing.size()) << round;
        EXPECT_EQ(text->find('\0'), std::string::npos) << round;
    }
}

// readpst decodes the bodies of generated mails as we do, byte for byte.
TEST(PstConvertRtf, MatchesReadpstOnGeneratedMails) {
    REQUIRE_TOOL("readpst");
    namespace fs = std::filesystem;
    morvane::test::TempDir dir;
    const std::vector<Bytes> bodies = {kExampleSimple, WellFormed(Lits("{\\rtf1 short}")), LongBody()};
    morvane::test::PstGenSpec spec;
    morvane::test::PstGenFolder folder;
    folder.name = "Inbox";
    for (size_t i = 0; i < bodies.size(); ++i) {
        morvane::test::PstGenMessage m;
        m.subject = "rtf " + std::to_string(i);
        m.extraProps.push_back(morvane::test::PstGenProp::Binary(0x1009, bodies[i]));
        folder.messages.push_back(m);
    }
    spec.folders.push_back(folder);
    const fs::path pst = dir.path() / "rtf.pst";
    std::string error;
    ASSERT_TRUE(morvane::test::Write(pst, spec, error)) << error;
    // readpst's own decoder does not always write the long body alike (seen
    // about once in 40 runs under load, each time a different text, while
    // the file is the same): every run's bodies are kept, and a body of ours
    // must match one of up to three runs.
    std::vector<std::string> fromReadpst;
    const auto readpstRun = [&](int run) {
        const fs::path out = dir.path() / ("out" + std::to_string(run));
        fs::create_directories(out);
        morvane::test::RunCommand("readpst -j 0 -q -S -o " + morvane::test::Quote(out.string()) + " " +
                                  morvane::test::Quote(pst.string()) + " 2>&1");
        size_t found = 0;
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (e.is_regular_file() && e.path().filename().string().ends_with("rtf-body.rtf")) {
                const Bytes b = morvane::test::ReadBytes(e.path());
                fromReadpst.emplace_back(b.begin(), b.end());
                ++found;
            }
        }
        return found;
    };
    ASSERT_EQ(readpstRun(0), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        const auto text = DecompressRtf(bodies[i]);
        ASSERT_TRUE(text.has_value()) << i;
        auto match = std::find(fromReadpst.begin(), fromReadpst.end(), *text);
        for (int run = 1; run < 3 && match == fromReadpst.end(); ++run) {
            readpstRun(run);
            match = std::find(fromReadpst.begin(), fromReadpst.end(), *text);
        }
        EXPECT_NE(match, fromReadpst.end()) << i << ": " << text->substr(0, 200);
    }
}

// The decoder gives what an independent decompressor (the npm package
// @kenjiuno/decompressrtf) gives, byte for byte: on the published examples,
// on generated bodies and on every compressed RTF body of the sample PSTs.
TEST(PstConvertRtf, MatchesTheNpmDecompressor) {
    namespace fs = std::filesystem;
    const fs::path module = MORVANE_DECOMPRESSRTF_MODULE;
    if (!fs::exists(module / "lib" / "index.js")) {
        if (morvane::test::UnderCi()) FAIL() << module << " is expected under CI";
        GTEST_SKIP() << module << " is not there (tests/pst/fetch-decompressrtf.sh installs it)";
    }
    REQUIRE_TOOL("node");
    std::vector<Bytes> values = {kExampleSimple, kExampleOverlap, WellFormed(Lits("{\\rtf1 short}")), LongBody()};
    size_t samples = 0;
    for (const char* name : morvane::test::kPstSampleNames) {
        const fs::path path = morvane::test::SharedDir() / "fixtures" / "pst" / name;
        morvane::test::PstTestFileIndex<UnicodeLayout> f;
        if (!fs::exists(path) || !f.Open(path)) continue;
        for (const auto& [nid, node] : f.nodes) {
            const PstSubnodeList subs = f.Subnodes(node);
            for (const PstPropRow& row : ReadHeapNode<UnicodeLayout>(PstHeapRead{f.index, f.file, subs},
                                                                     f.index.FindBlock(node.bidData)))
                for (const PstPropValue& v : row.values)
                    if (v.id == 0x1009 && v.type == 0x0102 && IsCompressedRtf(v.Bytes())) {
                        values.emplace_back(v.Bytes().begin(), v.Bytes().end());
                        ++samples;
                    }
        }
    }
    if (samples == 0 && morvane::test::UnderCi()) ADD_FAILURE() << "no RTF body in the sample PSTs";

    morvane::test::TempDir dir;
    std::string files;
    for (size_t i = 0; i < values.size(); ++i) {
        const fs::path in = dir.path() / (std::to_string(i) + ".bin");
        morvane::test::WriteBytes(in, values[i]);
        files += " " + morvane::test::Quote(in.string());
    }
    const std::string script =
        "const {decompressRTF} = require(process.argv[1]); const fs = require('fs');"
        "for (const f of process.argv.slice(2)) fs.writeFileSync(f + '.out', Buffer.from(decompressRTF(fs.readFileSync(f))));";
    const morvane::test::CommandRun run = morvane::test::RunShell(
        "node -e " + morvane::test::Quote(script) + " " + morvane::test::Quote(module.string()) + files + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        // The peer decodes up to the end-of-stream reference, which in a
        // sound stream follows RAWSIZE bytes; Outlook's end with a zero
        // byte, which ends the text.
        const Bytes peerBytes = morvane::test::ReadBytes(dir.path() / (std::to_string(i) + ".bin.out"));
        const size_t rawSize = values[i][4] | values[i][5] << 8 | values[i][6] << 16 | size_t{values[i][7]} << 24;
        EXPECT_EQ(peerBytes.size(), rawSize);
        std::string peer(peerBytes.begin(), peerBytes.end());
        peer.resize(std::min(peer.find('\0'), peer.size()));
        const auto ours = DecompressRtf(values[i]);
        ASSERT_TRUE(ours.has_value());
        const auto [a, b] = std::mismatch(ours->begin(), ours->end(), peer.begin(), peer.end());
        EXPECT_TRUE(a == ours->end() && b == peer.end())
            << "sizes " << ours->size() << " / " << peer.size() << ", first difference at " << (a - ours->begin());
    }
}

TEST(PstConvertTime, FileTimeToUnixTimeRoundsDown) {
    struct Case {
        uint64_t fileTime;
        int64_t seconds;
    } cases[] = {
        {116444736000000000ULL, 0},  {116444736010000000ULL, 1},
        {116444736009999999ULL, 0},  {116444735999999999ULL, -1},
        {116444735990000000ULL, -1}, {116444735989999999ULL, -2},
        {0, -11644473600LL},         {133000000000000000ULL, 1655526400LL},  // 2022-06-18 04:26:40 UTC
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileTimeToUnixTime(c.fileTime), c.seconds) << c.fileTime;
        Bytes b(8);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(c.fileTime >> (8 * i));
        EXPECT_EQ(FileTimeToUnixTime(std::span<const uint8_t>(b)), c.seconds) << c.fileTime;
    }
    EXPECT_GT(FileTimeToUnixTime(UINT64_MAX), 0);
    EXPECT_EQ(FileTimeToUnixTime(std::span<const uint8_t>(Bytes{1, 2, 3})), -11644473600LL);
}

// Text is converted in full: non-Latin text keeps every character.
TEST(PstConvertText, Utf16ToUtf8CopyConvertsInFull) {
    struct Case {
        const char* name;
        Bytes utf16;
        std::string utf8;
    } cases[] = {
        {"latin", Utf16Le(u"Hello mail"), "Hello mail"},
        {"cyrillic 10", Utf16Le(u"ДобрыйДень"), "ДобрыйДень"},
        {"cjk", Utf16Le(u"会議の件"), "会議の件"},
        {"surrogate pair", Utf16Le(u"a\U0001F600b"),
         "a\xF0\x9F\x98\x80"
         "b"},
        {"lone surrogate", Utf16Le(std::u16string{u'a', char16_t(0xD800), u'b'}),
         "a\xEF\xBF\xBD"
         "b"},
        {"odd byte dropped", Bytes{'h', 0, 'i', 0, '!'}, "hi"},
        {"zero unit ends", Utf16Le(std::u16string{u'a', u'b', 0, u'c'}), "ab"},
        {"empty", Bytes{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8Text(c.utf16), c.utf8) << c.name;
        if (c.utf16.empty()) continue;  // no text at all: see the next test
        std::optional<std::string> place;
        Utf16ToUtf8Copy(c.utf16.size(), c.utf16.data(), place);
        ASSERT_TRUE(place.has_value()) << c.name;
        EXPECT_EQ(*place, c.utf8) << c.name;
    }
    // A Cyrillic text of 20 bytes keeps all 20 UTF-8 bytes.
    EXPECT_EQ(Utf16ToUtf8Text(Utf16Le(u"ДобрыйДень")).size(), 20u);
}

TEST(PstConvertText, Utf16ToUtf8CopyLeavesThePlaceForNoText) {
    std::optional<std::string> place = "before";
    Utf16ToUtf8Copy(8, nullptr, place);
    EXPECT_EQ(place, "before");
    const uint8_t empty[1] = {0};
    Utf16ToUtf8Copy(0, empty, place);
    EXPECT_EQ(place, "");  // set, but empty
}

TEST(PstConvertText, Utf16ToNarrowCopyUsesTheCodePage) {
    struct Case {
        const char* name;
        Bytes utf16;
        const char* codePage;
        std::string narrow;
    } cases[] = {
        {"abc", Utf16Le(u"abc"), "CP1252", "abc"},
        {"zero unit ends", Utf16Le(std::u16string{u'a', u'b', 0, u'c'}), "CP1252", "ab"},
        {"odd byte dropped", Bytes{'a', 0, 'b'}, "CP1252", "a"},
        {"1252 letters", Utf16Le(u"é€ß"), "cp1252", "\xE9\x80\xDF"},
        {"1252 lacks cyrillic", Utf16Le(u"aЖb"), "CP1252", "a?b"},
        {"1251 cyrillic", Utf16Le(u"Жук"), "CP1251", "\xC6\xF3\xEA"},
        {"1251 emoji is one ?", Utf16Le(u"a\U0001F600b"), "CP1251", "a?b"},
        {"unknown code page: low bytes", Utf16Le(u"ał"), "NO-SUCH-CODE-PAGE", "aB"},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf16ToNarrowCopy(c.utf16, c.codePage), c.narrow) << c.name;
}

TEST(PstConvertText, AnsiCodePageIsConfigurable) {
    EXPECT_EQ(PstAnsiCodePage(), "CP1252");
    const Bytes zhe = Utf16Le(u"Ж");
    EXPECT_EQ(Utf16ToNarrowCopy(zhe), "?");
    EXPECT_EQ(NarrowToUtf8("\xC6"), "Æ");
    SetPstAnsiCodePage("CP1251");
    EXPECT_EQ(Utf16ToNarrowCopy(zhe), "\xC6");
    EXPECT_EQ(NarrowToUtf8("\xC6"), "Ж");
    SetPstAnsiCodePage("");
    EXPECT_EQ(PstAnsiCodePage(), "CP1252");
}

TEST(PstConvertText, NarrowToUtf8) {
    EXPECT_EQ(NarrowToUtf8("caf\xE9 \x80", "CP1252"), "café €");
    EXPECT_EQ(NarrowToUtf8("\xC6\xF3\xEA", "CP1251"), "Жук");
    // A lead byte without its trail byte becomes U+FFFD.
    EXPECT_EQ(NarrowToUtf8("a\x82", "SHIFT_JIS"), "a\xEF\xBF\xBD");
}
