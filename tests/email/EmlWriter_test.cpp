// EML output: the MIME kit's coders (base64, quoted-printable, encoded words
// in header values, file-name parameters, dates, boundaries) and the message
// writer on hand-built items. Every message is read back by Python's email
// package (a small script that prints each header decoded, the date, and each
// part's type, transfer encoding, file name and decoded bytes), so the checks
// compare what a mail reader gets with what went in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ExportDiskLimit.h"
#include "TestPaths.h"
#include "email/EmlWriter.h"
#include "email/MapiSession.h"
#include "email/Mime.h"
#include "pst/PstConvert.h"
#include "pst/PstKindDetect.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Prints, for each file: "F", then "H name hex(decoded value)" per header in
// order, "D timestamp offset" for a Date, "P type encoding hex(filename)
// hex(payload)" per leaf part and "X n" with the structural defects found.
constexpr char kEmlTestDumpScript[] = R"PY(
import sys, re, email, email.policy
from email.header import decode_header, make_header
from email.utils import parsedate_to_datetime

def hx(v):
    if v is None:
        return '-'
    if isinstance(v, str):
        v = v.encode('utf-8', 'surrogateescape')
    return 'h' + v.hex()

def dec(v):
    # The value's bytes: encoded words decoded, adjacent ones joined.
    v = re.sub(r'\r?\n(?=[ \t])', '', str(v))
    out = b''
    for text, charset in decode_header(v):
        out += text if isinstance(text, bytes) else text.encode('utf-8', 'surrogateescape')
    return out

for path in sys.argv[1:]:
    raw = open(path, 'rb').read()
    m = email.message_from_bytes(raw, policy=email.policy.compat32)
    print('F')
    for k, v in m.items():
        print('H', k, hx(dec(v)), sep='\t')
    if m['Date'] is not None:
        d = parsedate_to_datetime(m['Date'])
        print('D', int(d.timestamp()), int(d.utcoffset().total_seconds()), sep='\t')
    for p in m.walk():
        if p.is_multipart():
            continue
        print('P', p.get_content_type(), p.get('Content-Transfer-Encoding', '-'),
              hx(p.get_filename()), hx(p.get_payload(decode=True) or b''), sep='\t')
    n = email.message_from_bytes(raw, policy=email.policy.default)
    print('X', sum(len(q.defects) + sum(len(getattr(v, 'defects', ())) for v in q.values())
                   for q in n.walk()), sep='\t')
)PY";

// One leaf part as a "P" line gives it. The name is optional because a part without a file name is
// printed as "-", which has to stay apart from a name that is present but empty.
struct EmlTestPart {
    std::string type, encoding;
    std::optional<std::string> fileName;
    std::string payload;
};

// What the dump script found in one file. The headers are a list and not a map, so the order and
// any repeats stay visible to the checks. The defect count starts at -1 and is set from the "X"
// line alone, so a file whose dump stops early cannot pass a check for 0.
struct EmlTestMessage {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<long long> date;
    std::optional<long long> offset;
    std::vector<EmlTestPart> parts;
    int defects = -1;

    // Gives the first field whose name matches exactly, case included. An absent field is nullopt
    // and a field with no text is "", so comparing with an optional tells the two apart.
    std::optional<std::string> Header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
    std::vector<std::string> HeaderNames() const {
        std::vector<std::string> names;
        for (const auto& header : headers) names.push_back(header.first);
        return names;
    }
};

// Turns the script's hex columns back into bytes: "h4142" reads "41" at index 1 and "42" at index
// 3 and gives "AB". Both "-" and a lone "h" give an empty string, so a caller that must tell no
// value from an empty one tests for "-" first.
std::string EmlTestUnhex(const std::string& text) {
    if (text == "-" || text.empty() || text[0] != 'h') return {};
    std::string out;
    for (size_t i = 1; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The quotes keep blanks and parentheses, as in the recovered folder's name, from being split or
// read by the shell. The path itself must hold no single quote, which would end the quoting early.
std::string EmlTestQuote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs each candidate with the import the scripts need instead of looking for a file, so an
// interpreter that cannot load the email package counts as missing. The result is empty when
// neither works.
std::string EmlTestPython() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string cmd = std::string(candidate) + " -c 'import email.policy' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return candidate;
    }
    return {};
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test body. The variable is declared outside the do block so that the rest of
// the test can use it.
#define EML_TEST_REQUIRE_PYTHON(python)                                               \
    const std::string python = EmlTestPython();                                       \
    do {                                                                              \
        if (python.empty()) {                                                         \
            if (::morvane::test::UnderCi()) FAIL() << "python3 is expected under CI"; \
            GTEST_SKIP() << "python3 is not installed";                               \
        }                                                                             \
    } while (0)

// Parses every file with Python in one run.
std::vector<EmlTestMessage> EmlTestParse(const std::string& python, const fs::path& scratch,
                                         const std::vector<fs::path>& files) {
    const fs::path script = scratch / "emldump.py";
    // The stream is a temporary, so it is closed and flushed at the end of this statement. That
    // has to happen before the command below runs the script.
    std::ofstream(script) << kEmlTestDumpScript;
    std::string command = python + " " + EmlTestQuote(script);
    for (const fs::path& file : files) command += " " + EmlTestQuote(file);
    const std::string text = test::RunShell(command).output;
    std::vector<EmlTestMessage> messages;
    std::istringstream in(text);
    // Each line goes to the message opened by the last "F", so the results keep the order of the
    // files given. A line of no known shape, or one before the first "F", is reported with its
    // text instead of being skipped.
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cols;
        std::stringstream ls(line);
        // getline gives no last column when the text ends in a tab. The script's "h" before each
        // value avoids that: an empty header value still arrives as "h", and its line still has
        // the three columns asked for below.
        for (std::string col; std::getline(ls, col, '\t');) cols.push_back(col);
        if (cols.empty()) continue;
        if (cols[0] == "F") {
            messages.emplace_back();
        } else if (messages.empty()) {
            ADD_FAILURE() << "python: " << line;
        } else if (cols[0] == "H" && cols.size() == 3) {
            messages.back().headers.emplace_back(cols[1], EmlTestUnhex(cols[2]));
        } else if (cols[0] == "D" && cols.size() == 3) {
            messages.back().date = std::stoll(cols[1]);
            messages.back().offset = std::stoll(cols[2]);
        } else if (cols[0] == "P" && cols.size() == 5) {
            EmlTestPart part{cols[1], cols[2], std::nullopt, EmlTestUnhex(cols[4])};
            // The test for "-" comes before the decoding, since the decoded text would be empty
            // for a missing name too.
            if (cols[3] != "-") part.fileName = EmlTestUnhex(cols[3]);
            messages.back().parts.push_back(part);
        } else if (cols[0] == "X" && cols.size() == 2) {
            messages.back().defects = std::stoi(cols[1]);
        } else {
            ADD_FAILURE() << "python: " << line;
        }
    }
    // Callers pair messages with files by index, so a differing count is reported here along with
    // the script's whole output.
    EXPECT_EQ(messages.size(), files.size()) << text;
    return messages;
}

// A file that cannot be opened reads as an empty string, so a caller for whom the file must exist
// has to check for that itself. Binary mode leaves the line breaks as they are on disk.
std::string EmlTestRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins the pieces that Store hands to its sink, so the tests look at the whole text however it
// was cut up. The result of Store is checked here and the callers need not do so.
std::string EmlTestStore(const CMimeMessage& message) {
    std::string out;
    EXPECT_TRUE(message.Store([&out](std::string_view piece) {
        out.append(piece);
        return true;
    }));
    return out;
}

// Gives the form text has after a trip through quoted-printable: "a\nb" becomes "a\r\nb", while a
// "\r\n" already there is left alone and a lone "\r" gets nothing added.
std::string EmlTestCrLf(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// Splits at CR LF only, so a bare CR or LF stays inside its line and shows up in a check. A break
// at the very end adds no empty line: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> EmlTestLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
        lines.push_back(text.substr(start, pos - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string EmlTestRepeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Gives 516 bytes: every byte value in order, a CR LF, a bare LF, a bare CR, and every value
// again. Inside each run the LF follows a tab and the CR is followed by 0x0E, so both also occur
// there without their partner.
std::string EmlTestAllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes + "\r\n\n\r" + bytes;
}

// --- The kit's coders --------------------------------------------------------

TEST(EmlMimeCoders, Base64LinesAndPadding) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The lengths cover each remainder of three bytes. "f" is 01100110, cut into 011001 and 10
    // filled up to 100000, so 25 and 32 give "Zg" and two "=" complete the group. The last input
    // needs its explicit length because it ends in a zero byte. Empty input gives no line break
    // either.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg==\r\n"},
        {"fo", "Zm8=\r\n"},
        {"foo", "Zm9v\r\n"},
        {"foob", "Zm9vYg==\r\n"},
        {std::string("\xFF\xFE\x00", 3), "//4A\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MimeEncodeBase64({reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()}), c.expected)
            << c.input;
    }
    // Line structure for lengths around a line's 57 bytes, fed in odd pieces.
    for (size_t size : {56u, 57u, 58u, 114u, 1000u}) {
        // Steps of 7 go through all 256 byte values before the pattern repeats, so a byte dropped
        // or swapped where two pieces meet changes the result.
        std::string data;
        for (size_t i = 0; i < size; ++i) data += static_cast<char>((i * 7) & 0xFF);
        std::string whole = MimeEncodeBase64({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
        std::string pieces;
        const MimeSink sink = [&pieces](std::string_view p) {
            pieces.append(p);
            return true;
        };
        MimeBase64Encoder encoder(sink);
        // 13 is a multiple of neither 3 nor 57, so groups and lines both run across pieces. The
        // encoder has to carry the rest over from one Feed to the next, and Finish has to write
        // what is left at the end.
        for (size_t pos = 0; pos < data.size(); pos += 13)
            encoder.Feed(
                {reinterpret_cast<const uint8_t*>(data.data()) + pos, std::min<size_t>(13, data.size() - pos)});
        encoder.Finish();
        EXPECT_EQ(pieces, whole) << size;
        const auto lines = EmlTestLines(whole);
        // The sum rounds up to whole lines: 57 bytes give 113 / 57 = 1 line, 58 give 114 / 57 = 2
        // and 1000 give 1056 / 57 = 18. A full line's 57 bytes are 19 groups of four characters,
        // hence the 76 below.
        EXPECT_EQ(lines.size(), (size + 56) / 57) << size;
        for (size_t l = 0; l + 1 < lines.size(); ++l) EXPECT_EQ(lines[l].size(), 76u) << size;
        EXPECT_TRUE(whole.ends_with("\r\n"));
    }
}

// Python's MIME body encoder over a file of inputs, each a decimal length,
// a line break and its bytes; writes each encoding followed by "#".
constexpr char kEmlTestBase64Script[] = R"PY(
import sys, email.base64mime
data = open(sys.argv[1], 'rb').read()
out = open(sys.argv[2], 'wb')
pos = 0
while pos < len(data):
    nl = data.index(b'\n', pos)
    size = int(data[pos:nl])
    out.write(email.base64mime.body_encode(data[nl + 1:nl + 1 + size], 76, '\r\n').encode('ascii') + b'#')
    pos = nl + 1 + size
)PY";

TEST(EmlMimeCoders, Base64MatchesPythonsBodyEncoder) {
    EML_TEST_REQUIRE_PYTHON(python);
    // Every length 0..100 and a large buffer over several output pieces that
    // ends in a part line, all of pseudo-random bytes.
    uint32_t state = 12345;
    // A linear congruential generator with a fixed start, so each run tests the same bytes. It
    // takes bits 16 to 23 of the state, since the lowest bits of such a generator repeat after a
    // short cycle. The state is held by reference, so each call goes on where the last one
    // stopped.
    auto randomBytes = [&state](size_t size) {
        std::string b(size, '\0');
        for (char& c : b) {
            state = state * 1103515245u + 12345u;
            c = static_cast<char>(state >> 16);
        }
        return b;
    };
    std::vector<std::string> inputs;
    for (size_t size = 0; size <= 100; ++size) inputs.push_back(randomBytes(size));
    // These are 262244 bytes, 4600 full lines of 57 and one of 44, so the end of a long input is
    // tested with a line that is not full.
    inputs.push_back(randomBytes(256 * 1024 + 100));
    test::TempDir tmp;
    std::string file;
    // The length in front lets the script cut out inputs that hold any byte, line breaks and
    // digits included: "abc" is stored as "3\nabc".
    for (const std::string& in : inputs) file += std::to_string(in.size()) + "\n" + in;
    std::ofstream(tmp.path() / "in.bin", std::ios::binary) << file;
    const fs::path script = tmp.path() / "bodyencode.py";
    std::ofstream(script) << kEmlTestBase64Script;
    const test::CommandRun run = test::RunShell(python + " " + EmlTestQuote(script) + " " +
                                                EmlTestQuote(tmp.path() / "in.bin") + " " +
                                                EmlTestQuote(tmp.path() / "out.txt"));
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string out = EmlTestRead(tmp.path() / "out.txt");
    std::vector<std::string> wanted;
    // "#" is neither a base64 character nor part of a line break, so it can only be the separator.
    // The empty input still adds an empty entry, which keeps both lists in step.
    for (size_t start = 0, end; (end = out.find('#', start)) != std::string::npos; start = end + 1)
        wanted.push_back(out.substr(start, end - start));
    ASSERT_EQ(wanted.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(inputs[i].data()), inputs[i].size());
        // The strings are compared inside EXPECT_TRUE so that a failure prints the length and not
        // two encodings of several hundred thousand characters.
        EXPECT_TRUE(MimeEncodeBase64(bytes) == wanted[i]) << "length " << inputs[i].size();
        // Fed in pieces that split lines and groups anywhere.
        for (size_t step : {1u, 2u, 56u, 58u, 4096u, 100000u}) {
            // Skips piece sizes that would only repeat the test of the whole input as one piece.
            // Length 57 still runs with 58, one short piece, and length 0 runs with 1, where Feed
            // is not called at all and Finish alone has to give the empty encoding.
            if (step > bytes.size() + 1) continue;
            std::string pieces;
            const MimeSink sink = [&pieces](std::string_view p) {
                pieces.append(p);
                return true;
            };
            MimeBase64Encoder encoder(sink);
            for (size_t pos = 0; pos < bytes.size(); pos += step)
                EXPECT_TRUE(encoder.Feed(bytes.subspan(pos, std::min(step, bytes.size() - pos))));
            EXPECT_TRUE(encoder.Finish());
            EXPECT_TRUE(pieces == wanted[i]) << "length " << inputs[i].size() << " fed in pieces of " << step;
        }
    }
}

TEST(EmlMimeCoders, QuotedPrintableRules) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // A blank or tab is written as "=20" or "=09" only where a line or the text ends, as a reader
    // may drop it there. A bare LF becomes CR LF, a bare CR is data and becomes "=0D", and "=" has
    // to be "=3D" because it starts each escape.
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"end space \r\nnext", "end space=20\r\nnext"},
        {"tab\t\nbare lf", "tab=09\r\nbare lf"},
        {"bare\rcr", "bare=0Dcr"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        {std::string("nul\0x", 5), "nul=00x"},
        {"trailing ", "trailing=20"},
    };
    for (const auto& c : cases) EXPECT_EQ(MimeEncodeQuotedPrintable(c.input), c.expected) << c.input;
    // Long lines are soft-broken at 76 characters without splitting "=XX".
    std::string longLine;
    // Each round is 5 bytes and 9 characters once encoded, "ab=C3=A9 ", so the text comes to some
    // 540 characters without a line break of its own and has to be broken softly several times.
    for (int i = 0; i < 60; ++i) longLine += "ab\xC3\xA9 ";
    for (const std::string& line : EmlTestLines(MimeEncodeQuotedPrintable(longLine))) {
        EXPECT_LE(line.size(), 76u);
        // The last "=" of a line is either the soft break at its end or an escape with both digits
        // behind it. A line cut after "=C" has it at size - 2, so eq + 3 is size + 1 and the check
        // fails.
        const size_t eq = line.rfind('=');
        if (eq != std::string::npos) {
            EXPECT_TRUE(eq == line.size() - 1 || eq + 3 <= line.size()) << line;
        }
    }
}

TEST(EmlMimeCoders, DatesAndMediaTypes) {
    struct DateCase {
        int y, mo, d, h, mi, s;
        std::optional<std::string> expected;
    };
    // The first second of 1970 itself gives no date, while the second after it does. Values that
    // are no calendar time, such as 29 February 2001, month 13 or hour 24, give none instead of
    // being carried over into the next day or month. The day is written without a leading zero.
    const std::vector<DateCase> dates = {
        {2013, 3, 5, 14, 3, 9, "Tue, 5 Mar 2013 14:03:09 +0000"},
        {1970, 1, 1, 0, 0, 1, "Thu, 1 Jan 1970 00:00:01 +0000"},
        {2000, 2, 29, 23, 59, 59, "Tue, 29 Feb 2000 23:59:59 +0000"},
        {9999, 12, 31, 0, 0, 0, "Fri, 31 Dec 9999 00:00:00 +0000"},
        {1970, 1, 1, 0, 0, 0, std::nullopt},
        {1969, 12, 31, 23, 59, 59, std::nullopt},
        {2001, 2, 29, 0, 0, 0, std::nullopt},
        {2001, 13, 1, 0, 0, 0, std::nullopt},
        {2001, 1, 1, 24, 0, 0, std::nullopt},
    };
    for (const auto& c : dates)
        EXPECT_EQ(MimeFormatUtcDate(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expected) << c.y << "-" << c.mo << "-" << c.d;

    // The extension is matched in either case, and only the last one counts, so "x.pdf.exe" gets
    // the general type. That type also goes to names without an extension, to a name ending in a
    // dot and to ".eml", which decides how an embedded message is attached.
    const std::vector<std::pair<std::string, std::string>> types = {
        {"a.xml", "application/xml"},
        {"a.DOC", "application/msword"},
        {"a.rtf", "application/rtf"},
        {"a.xls", "application/vnd.ms-excel"},
        {"a.ppt", "application/vnd.ms-powerpoint"},
        {"a.pdf", "application/pdf"},
        {"a.zip", "application/zip"},
        {"a.jpeg", "image/jpeg"},
        {"a.JPG", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.tif", "image/tiff"},
        {"a.tiff", "image/tiff"},
        {"a.wav", "audio/basic"},
        {"a.mp3", "audio/basic"},
        {"a.mpg", "video/mpeg"},
        {"a.mpeg", "video/mpeg"},
        {"a.eml", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dot.", "application/octet-stream"},
        {"x.pdf.exe", "application/octet-stream"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(MimeTypeForFileName(name), type) << name;
}

TEST(EmlMimeCoders, BoundaryFormatAndCounter) {
    uint32_t next = 41;
    // The source is set for the whole process and not for one message. Counting up from 41 makes
    // the two six-digit fields predictable, so the test can tell how many numbers a boundary takes
    // and in which order.
    CMimeEnvironment::SetBoundaryRandom([&next] { return next++; });
    const std::regex format(R"(__=_Part_Boundary_(\d{3})_(\d{6})\.(\d{6}))");
    std::vector<int> counters;
    for (int i = 0; i < 12; ++i) {
        const std::string boundary = CMimeEnvironment::NextBoundary();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(boundary, m, format)) << boundary;
        counters.push_back(std::stoi(m[1]));
        // Each boundary takes two numbers in a row: the first has 000041.000042, the second
        // 000043.000044. stoi reads the padded digits as decimal.
        EXPECT_EQ(std::stoi(m[2]), 41 + 2 * i);
        EXPECT_EQ(std::stoi(m[3]), 42 + 2 * i);
    }
    // Takes the test's source out again, as it refers to a local variable of this test and
    // boundaries made later would still call it.
    CMimeEnvironment::SetBoundaryRandom(nullptr);
    // Boundaries made earlier in the same process have moved the counter on, so its start is
    // unknown and only the step is checked: 3 is followed by 4, and 9 by 1. Twelve boundaries pass
    // through the wrap at least once wherever they start.
    for (size_t i = 1; i < counters.size(); ++i) {
        EXPECT_GE(counters[i], 1);
        EXPECT_LE(counters[i], 9);
        EXPECT_EQ(counters[i], counters[i - 1] % 9 + 1);
    }
}

// Header values, parameters and part contents, read back by Python.
TEST(EmlMimeCoders, PythonReadsHeadersParametersAndContents) {
    EML_TEST_REQUIRE_PYTHON(python);
    test::TempDir tmp;
    // Each value can go wrong in its own way: folding, letters outside ASCII, line breaks that
    // could open a new field, blanks at the ends, or bytes that are no UTF-8. The text that looks
    // encoded has to be encoded once more, or a reader would turn its "Zm9v" into "foo".
    const std::vector<std::string> values = {
        "Plain subject",
        "",
        "A long subject line with many words that has to be folded over more than one line of the header "
        "because it is long",
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "Hi\r\nBcc: injected@example.com",
        "line\nfeed only",
        "tab\tinside",
        std::string(200, 'x'),
        " leading and trailing ",
        "=?UTF-8?B?Zm9v?= looks encoded",
        std::string(100, '\xE2'),  // not UTF-8: still passes byte for byte
    };
    // The quote and the backslash need escapes inside a quoted parameter, and ";" and "=" would
    // end or split one that is not quoted. The accented names cannot be written as plain ASCII,
    // and the long ones do not fit on one header line.
    const std::vector<std::string> names = {
        "report.doc",
        "a \"quoted\" \\ name.txt",
        "R\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5.pdf",
        std::string(100, 'n') + ".zip",
        "semi;colon=equals.bin",
        // Long enough for several RFC 2231 segments, with characters of
        // three bytes at every offset of a segment's end.
        EmlTestRepeat("\xE6\x97\xA5", 20) + ".pdf",
        "a" + EmlTestRepeat("\xE3\x83\x88", 20) + ".txt",
        "ab" + EmlTestRepeat("\xE3\x83\x88", 20) + "\xF0\x9F\x93\x8E.txt",
    };
    std::vector<std::string> contents = {"", "x", EmlTestAllBytes(), std::string(5000, 'q') + "\r\n=end"};

    CMimeMessage message;
    message.SetField("MIME-Version", "1.0");
    message.SetMultipartMixed();
    for (size_t i = 0; i < values.size(); ++i) message.SetField("X-Test-" + std::to_string(i), values[i]);
    for (const std::string& name : names) {
        // No media type is given to the part. The check further down expects the one that fits the
        // file name, so these calls have to settle it. The content repeats the name, which ties
        // each part read back to its own name.
        CMimeBody& part = message.CreatePart();
        part.SetField("Content-Transfer-Encoding", "base64");
        part.SetContent("data of " + name);
        part.SetAttachmentName(name);
    }
    for (const std::string& content : contents) {
        // Each content is stored twice, as base64 and then as quoted-printable, so the parts after
        // the named ones come in pairs in this order. The checks at the end compute their indexes
        // from it.
        CMimeBody& b64 = message.CreatePart();
        b64.SetField("Content-Transfer-Encoding", "base64");
        b64.SetContentRef(content);
        CMimeBody& qp = message.CreatePart();
        qp.SetField("Content-Transfer-Encoding", "quoted-printable");
        qp.SetContentRef(content);
    }
    const std::string stored = EmlTestStore(message);
    const fs::path file = tmp.path() / "coders.eml";
    std::ofstream(file, std::ios::binary) << stored;

    // No value starts a line of its own: every header line is a field or a
    // continuation, and no line passes the RFC 5322 limit.
    const std::string header = stored.substr(0, stored.find("\r\n\r\n"));
    for (const std::string& line : EmlTestLines(header)) {
        EXPECT_TRUE(line.starts_with(" ") || line.starts_with("\t") || line.starts_with("X-Test-") ||
                    line.starts_with("MIME-Version") || line.starts_with("Content-Type"))
            << line;
        // 78 characters without the line break is the length RFC 5322 recommends. The value of 200
        // letters has no blank to fold at, so it has to be split in some other way and still come
        // back as one word.
        EXPECT_LE(line.size(), 78u) << line;
    }
    EXPECT_THAT(stored, Not(HasSubstr("\r\nBcc:")));

    const auto parsed = EmlTestParse(python, tmp.path(), {file});
    ASSERT_EQ(parsed.size(), 1u);
    const EmlTestMessage& m = parsed[0];
    EXPECT_EQ(m.defects, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        // The comparison is with an optional, so the empty value has to come back as a field that
        // is there with no text. A field left out would fail.
        EXPECT_EQ(m.Header("X-Test-" + std::to_string(i)), values[i]) << i;
    }
    // With 8 names and 4 contents there are 16 parts. Content i is at 8 + 2 * i as base64 and one
    // further on as quoted-printable, so the one with all byte values is read from parts 12 and
    // 13.
    ASSERT_EQ(m.parts.size(), names.size() + 2 * contents.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(m.parts[i].fileName, names[i]);
        EXPECT_EQ(m.parts[i].payload, "data of " + names[i]);
        EXPECT_EQ(m.parts[i].type, std::string(MimeTypeForFileName(names[i])));
    }
    for (size_t i = 0; i < contents.size(); ++i) {
        EXPECT_EQ(m.parts[names.size() + 2 * i].payload, contents[i]) << i;
        // Quoted-printable text has CR LF line breaks; a bare LF became one.
        EXPECT_EQ(m.parts[names.size() + 2 * i + 1].payload, EmlTestCrLf(contents[i])) << i;
    }
}

// --- The writer -----------------------------------------------------------------

uint64_t EmlTestFileTime(int64_t unixSeconds) {
    return static_cast<uint64_t>(unixSeconds) * kFileTimeTicksPerSecond + kFileTimeUnixEpochTicks;
}

// Stores the time as the file does, lowest byte first: a value of 0x0102 gives 02 01 and six zero
// bytes. Tests that need an unusable time pass fewer than these eight bytes, or a time before
// 1970.
pst::PstBytes EmlTestTimeBytes(uint64_t ticks) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(ticks >> (8 * i));
    return bytes;
}

// Without a subject the item has no subject record at all, which is not the same as an empty one:
// the first gives a message with no Subject field, the second a field with no text.
std::unique_ptr<pst::PstItem> EmlTestMail(const std::optional<std::string>& subject) {
    auto item = std::make_unique<pst::PstItem>();
    item->nType = pst::PST_ITEM_MAIL;
    pst::PstMailFields& mail = item->Mail();
    if (subject) mail.pSubject = pst::PstSubject{0, 0, *subject};
    return item;
}

// Fills in a byte count that agrees with the data. The attachment is returned so that a test can
// change it afterwards, as the one that sets the count too high does.
pst::PstAttachment* EmlTestAttach(pst::PstItem& item, const pst::PstText& longName, const pst::PstText& shortName,
                                  const std::string& data) {
    pst::PstAttachment* a = item.AppendAttachment();
    a->pszLongFileName = longName;
    a->pszFileName = shortName;
    a->pData = std::vector<uint8_t>(data.begin(), data.end());
    a->cbData = static_cast<uint32_t>(data.size());
    return a;
}

// Gives each test its own output, work and temporary folders below one temporary directory, and an
// export state that lasts for the whole test. What one written item leaves in the state, such as
// the current folder or a pending embedded message, is therefore seen by the next, and many tests
// build on that.
class EmlWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state.m_strRecoveredFolder = m_tmp.path() / "Recovered eml(05-Mar-2013 02.07.09)";
        m_state.m_szWorkDir = m_tmp.path() / "work";
        m_state.m_strEmailTempFolder = m_tmp.path() / "temp";
        fs::create_directories(m_state.m_strRecoveredFolder);
        fs::create_directories(m_state.m_szWorkDir);
        fs::create_directories(m_state.m_strEmailTempFolder);
        m_app.m_nPstKind = pst::PST_KIND_UNICODE;
        // Any value but 0 would do: a test checks that writing mail brings it to 0, which would
        // show nothing if it started there.
        m_app.m_nPstCategory = 4;
    }

    // Writes the item in the folder folderName (a new folder when isNew).
    void Write(const pst::PstItem& item, const std::string& folderName, bool isNew, int embedded = 0) {
        m_state.m_szFolderName = folderName;
        // The flag is only raised here and never lowered. The writer lowers it once it has made
        // the directory, and some tests check exactly that, so a false isNew must not touch it.
        if (isNew) m_state.m_bNewFolder = true;
        WriteEmlMailItem(m_state, item, embedded);
    }

    // The files below the recovered folder, relative and sorted.
    std::vector<std::string> Files() const {
        // The order of a directory walk is not defined, hence the sort. Only regular files are
        // listed, so a folder without messages does not show up here.
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_state.m_strRecoveredFolder))
            if (entry.is_regular_file())
                files.push_back(fs::relative(entry.path(), m_state.m_strRecoveredFolder).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    fs::path Out(const std::string& relative) const { return m_state.m_strRecoveredFolder / relative; }

    std::vector<EmlTestMessage> Parse(const std::string& python, const std::vector<std::string>& relatives) {
        std::vector<fs::path> files;
        for (const auto& r : relatives) files.push_back(Out(r));
        // The script is written to the root of the temporary directory, next to the recovered
        // folder and not inside it, so it never appears among the files listed above.
        return EmlTestParse(python, m_tmp.path(), files);
    }

    test::TempDir m_tmp;
    // The export state is built from this object, so it has to be declared first: members are
    // constructed in the order of their declaration.
    pst::PstRecoveryState m_app;
    PstExportState m_state{m_app};
};

TEST_F(EmlWriterTest, BodiesByKind) {
    EML_TEST_REQUIRE_PYTHON(python);
    const std::string rtf = "{\\rtf1\\ansi\\deff0 {\\fonttbl{\\f0 Arial;}} Hello from RTF with enough text\\par }";
    const std::string html = "<HTML><BODY><p>Hello <b>HTML</b> caf\xC3\xA9</p></BODY></HTML>";
    const std::string plain = "First line\r\nSecond line with caf\xC3\xA9 and = sign\r\n" + std::string(120, 'w') +
                              "\r\n";
    struct Case {
        std::string subject;
        bool withHtml, withRtf, withPlain;
        std::string shortRtf;  // a usable RTF unless set
        bool badSignature;
        // Expected: first part type and payload, RTF part present.
        std::string firstType, firstPayload;
        bool rtfPart;
    };
    // HTML is the message's text when there is any, and then neither the plain text nor the RTF is
    // written. Without it the plain text comes first and the RTF follows as an attachment. RTF
    // alone still gets an empty text part before it. RTF that is too short or has a damaged
    // signature is dropped without harm to the rest.
    const std::vector<Case> cases = {
        {"plain", false, false, true, "", false, "text/plain", plain, false},
        {"html", true, true, true, "", false, "text/html", html, false},
        {"rtf and plain", false, true, true, "", false, "text/plain", plain, true},
        {"rtf only", false, true, false, "", false, "text/plain", "", true},
        {"short rtf", false, true, true, "{\\rtf1 tiny}", false, "text/plain", plain, false},
        {"no signature", false, true, true, "", true, "text/plain", plain, false},
        {"no body", false, false, false, "", false, "text/plain", "", false},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        auto item = EmlTestMail(c.subject);
        pst::PstMailFields& mail = item->Mail();
        if (c.withHtml) mail.pszHtmlBody = html;
        if (c.withPlain) mail.pszBody = plain;
        if (c.withRtf) {
            std::vector<uint8_t> value = CompressRtf(c.shortRtf.empty() ? rtf : c.shortRtf);
            // Compressed RTF starts with two sizes of four bytes each, so the signature begins at
            // byte 8 and this spoils its first character.
            if (c.badSignature) value[8] = 'X';
            mail.cbRtfCompressed = static_cast<uint32_t>(value.size());
            mail.pRtfCompressed = value;
        }
        // Only the first item opens the folder as new. Were the flag raised for each item, the
        // second would go to a directory "Inbox1" and not to the path noted below.
        Write(*item, "Inbox", files.empty());
        files.push_back("Inbox/" + c.subject + ".eml");
    }
    EXPECT_EQ(Files().size(), cases.size());
    const auto parsed = Parse(python, files);
    ASSERT_EQ(parsed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& m = parsed[i];
        EXPECT_EQ(m.defects, 0) << c.subject;
        ASSERT_EQ(m.parts.size(), c.rtfPart ? 2u : 1u) << c.subject;
        EXPECT_EQ(m.parts[0].type, c.firstType) << c.subject;
        EXPECT_EQ(m.parts[0].payload, c.firstPayload) << c.subject;
        if (c.rtfPart) {
            const std::vector<uint8_t> value = CompressRtf(rtf);
            // The part has to equal what decompressing the stored value gives, and not the text it
            // was made from. Should the decompression fail, the "?" makes the comparison fail as
            // well.
            EXPECT_EQ(m.parts[1].payload, pst::DecompressRtf(value).value_or("?")) << c.subject;
            EXPECT_EQ(m.parts[1].type, "application/rtf");
            EXPECT_EQ(m.parts[1].encoding, "base64");
            EXPECT_EQ(m.parts[1].fileName, c.subject + ".rtf");
        }
    }
    EXPECT_TRUE(fs::is_empty(m_state.m_strEmailTempFolder));
    EXPECT_EQ(m_app.m_nPstCategory, 0);
}

TEST_F(EmlWriterTest, HeaderFieldsAndDates) {
    EML_TEST_REQUIRE_PYTHON(python);
    const int64_t submit = 1362492189;    // 2013-03-05 14:03:09 UTC
    const int64_t delivery = 1362495000;  // 2013-03-05 14:50:00 UTC
    struct Case {
        std::string subject;
        pst::PstText displayTo, rcvdRepresenting, receivedBy, cc, bcc, fromName, fromAddress;
        pst::PstBytes submitTime, deliveryTime, conversationIndex;
        std::optional<std::string> to, from;
        std::optional<long long> date;
        // CC and BCC as written: a name without an address is an empty group.
        std::optional<std::string> ccHeader = std::nullopt, bccHeader = std::nullopt;
    };
    // A conversation index of 22 bytes starts with a byte of 1, followed by the top 40 bits of the
    // time, highest byte first. The low 24 bits are not stored, so the time is only good to 2^24
    // ticks, about 1.7 seconds.
    std::vector<uint8_t> conversation(22, 0);
    conversation[0] = 1;
    const uint64_t conversationTicks = EmlTestFileTime(delivery) >> 24;
    for (int i = 0; i < 5; ++i) conversation[1 + i] = static_cast<uint8_t>(conversationTicks >> (8 * (4 - i)));
    // Shifting back puts zeros in place of the lost bits, so the date expected is the delivery
    // time rounded down to what the index can hold, which may be a second or two earlier.
    const long long conversationSeconds = static_cast<long long>(((conversationTicks << 24) - kFileTimeUnixEpochTicks) /
                                                                 kFileTimeTicksPerSecond);
    // Has the right size but lies one second before 1970, so no date can be made of it. The cases
    // show that the delivery time goes before the submit time, and that before the index. The
    // first one present decides: in "third to" the unusable delivery time leaves the message
    // without a date although a good index is there.
    const pst::PstBytes before1970 = EmlTestTimeBytes(kFileTimeUnixEpochTicks - kFileTimeTicksPerSecond);
    const std::vector<Case> cases = {
        {"all", "Alice Smith; Bob Jones", "rep@example.com", "by@example.com", "Carol", "Dave",
         "J\xC3\xB6rg M\xC3\xBCller", "jm@example.com", EmlTestTimeBytes(EmlTestFileTime(submit)),
         EmlTestTimeBytes(EmlTestFileTime(delivery)), std::nullopt, "\"Alice Smith\": ;, \"Bob Jones\": ;",
         "J\xC3\xB6rg M\xC3\xBCller <jm@example.com>", delivery, "\"Carol\": ;", "\"Dave\": ;"},
        {"second to", std::nullopt, "rep@example.com", "by@example.com", std::nullopt, std::nullopt, "Bob", "a@b.cd",
         EmlTestTimeBytes(EmlTestFileTime(submit)), std::nullopt, std::nullopt, "rep@example.com", "a@b.cd", submit},
        {"third to", std::nullopt, std::nullopt, "by@example.com", std::nullopt, std::nullopt, "Bob", "a@b.c",
         std::nullopt, before1970, conversation, "by@example.com", std::nullopt, std::nullopt},
        // An empty display list names nobody: no To.
        {"empty to", "", "rep@example.com", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         before1970, EmlTestTimeBytes(EmlTestFileTime(submit)), std::nullopt, std::nullopt, std::nullopt, submit},
        {"conversation", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, conversation, std::nullopt, std::nullopt, conversationSeconds},
        {"short time", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::vector<uint8_t>{1, 2, 3}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        auto item = EmlTestMail(c.subject);
        pst::PstMailFields& m = item->Mail();
        m.pszDisplayTo = c.displayTo;
        m.pszRcvdRepresentingEmail = c.rcvdRepresenting;
        m.pszReceivedByEmail = c.receivedBy;
        m.pszDisplayCc = c.cc;
        m.pszDisplayBcc = c.bcc;
        m.pszSentRepresentingName = c.fromName;
        m.pszSentRepresentingEmail = c.fromAddress;
        m.pSubmitTime = c.submitTime;
        m.pDeliveryTime = c.deliveryTime;
        m.pConversationIndex = c.conversationIndex;
        Write(*item, "Inbox", files.empty());
        files.push_back("Inbox/" + c.subject + ".eml");
    }
    const auto parsed = Parse(python, files);
    ASSERT_EQ(parsed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& m = parsed[i];
        EXPECT_EQ(m.Header("To"), c.to) << c.subject;
        EXPECT_EQ(m.Header("From"), c.from) << c.subject;
        EXPECT_EQ(m.Header("CC"), c.ccHeader) << c.subject;
        EXPECT_EQ(m.Header("BCC"), c.bccHeader) << c.subject;
        EXPECT_EQ(m.Header("Subject"), c.subject);
        EXPECT_EQ(m.date, c.date) << c.subject;
        // The offset is looked at only where a date is expected. 0 means the time was written as
        // UTC, whatever time zone the test runs in.
        if (c.date) {
            EXPECT_EQ(m.offset, 0) << c.subject;
        }
    }
    // The first case fills in every source, so it is the one that shows the complete order of the
    // fields.
    EXPECT_THAT(parsed[0].HeaderNames(),
                ElementsAre("MIME-Version", "Content-Type", "To", "CC", "BCC", "Subject", "Date", "From"));
    // Looks at the bytes of the file, because Python would read the same time from a date written
    // in another form.
    EXPECT_THAT(EmlTestRead(Out(files[0])), HasSubstr("\r\nDate: Tue, 5 Mar 2013 14:50:00 +0000\r\n"));
}

// Prints, for each file: its address fields as Python's email package
// (policy=default) reads them, "name<address>" per mailbox and "group:name"
// per empty group, with the count of defects it finds in the field; the
// media type and charset of each text part; the defects of the parts.
constexpr char kEmlTestAddressScript[] = R"PY(
import sys, email, email.policy
for path in sys.argv[1:]:
    m = email.message_from_bytes(open(path, 'rb').read(), policy=email.policy.default)
    print('F')
    for name in ('From', 'To', 'CC', 'BCC'):
        h = m[name]
        if h is None:
            continue
        items = []
        for g in h.groups:
            if g.display_name is not None and not g.addresses:
                items.append('group:' + g.display_name)
            for a in g.addresses:
                items.append(a.display_name + '<' + a.addr_spec + '>')
        print('A', name, '|'.join(items), len(h.defects), sep='\t')
    for p in m.walk():
        if p.get_content_maintype() == 'text':
            print('C', p.get_content_type(), p.get_param('charset'), sep='\t')
    print('X', sum(len(q.defects) for q in m.walk()), sep='\t')
)PY";

// Address fields are RFC 5322 address lists that mail programs read whole:
// "name" <address> from the recipient table (its SMTP address where the row
// has one), names without an address as empty groups, display names
// quoted or in encoded words, no line a name could add; every text part
// says its charset.
TEST_F(EmlWriterTest, AddressFieldsAndCharsetsAreReadAsWritten) {
    EML_TEST_REQUIRE_PYTHON(python);
    // The name takes 74 bytes in UTF-8 and would be longer than the 75 characters RFC 2047 allows
    // for one encoded word. It has to be split into several, which a reader must join without a
    // gap. Letters outside ASCII stand at both ends.
    const std::string longName = "\xC3\x89lodie " + std::string(60, 'x') + " \xC3\xA9t\xC3\xA9";
    struct Case {
        std::string subject;
        std::vector<PstExportRecipient> table;
        pst::PstText displayTo, displayCc, fromName, fromAddress, html;
        std::string want;  // the script's lines for the file
    };
    // The first number of a row picks the field: 1 is To, 2 is CC and 3 is BCC. "Bob, the boss"
    // has to be quoted, or its comma would make two entries of it. A display list is cut at ";"
    // and not at ",", and the ";" at its end adds nobody. The line break in "Ann\r\nBcc:" turns
    // into two blanks and opens no field.
    const std::vector<Case> cases = {
        {"table",
         {{1, "Ann Lee", "ann@example.com", ""},
          {1, "Bob, the boss", "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=BOB", "bob@example.com"},
          {2, "Zo\xC3\xAB \"Z\" \\ Back", "zoe@example.com", ""},
          {3, "Exchange Only", "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=EXO", ""},
          {1, "", "plain@example.com", ""},
          {1, "Zo\xC3\xAB M\xC3\xBCller", "zm@example.com", ""}},
         "ignored when the table has To rows",
         std::nullopt,
         "Mailbox - Ftenergy1",
         "ftenergy1@FTENERGY.COM",
         std::nullopt,
         "A\tFrom\tMailbox - Ftenergy1<ftenergy1@FTENERGY.COM>\t0\n"
         "A\tTo\tAnn Lee<ann@example.com>|Bob, the boss<bob@example.com>|<plain@example.com>|"
         "Zo\xC3\xAB M\xC3\xBCller<zm@example.com>\t0\n"
         "A\tCC\tZo\xC3\xAB \"Z\" \\ Back<zoe@example.com>\t0\n"
         "A\tBCC\tgroup:Exchange Only\t0\n"
         "C\ttext/plain\tutf-8\n"},
        {"display names",
         {},
         "Lokay, Michelle; Hyatt, Kevin;",
         "Ann\r\nBcc: evil@example.com",
         "Cyndy Foulkrod",
         "/O=INRS/OU=FIRST ADMINISTRATIVE GROUP/CN=RECIPIENTS/CN=CFOULKRO",
         "<p>caf\xC3\xA9</p>",
         "A\tFrom\tgroup:Cyndy Foulkrod\t0\n"
         "A\tTo\tgroup:Lokay, Michelle|group:Hyatt, Kevin\t0\n"
         "A\tCC\tgroup:Ann  Bcc: evil@example.com\t0\n"
         "C\ttext/html\tutf-8\n"},
        {"long name",
         {{1, longName, "long@example.com", ""}},
         std::nullopt,
         std::nullopt,
         "Al",
         "al@example.com",
         "<meta charset=\"ISO-8859-1\"><p>caf\xE9</p>",
         "A\tFrom\t<al@example.com>\t0\n"
         "A\tTo\t" +
             longName +
             "<long@example.com>\t0\n"
             "C\ttext/html\tiso-8859-1\n"},
        {"code page html",
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "<p>caf\xE9</p>",
         "C\ttext/html\twindows-1252\n"},
    };
    std::vector<std::string> files;
    for (const Case& c : cases) {
        auto item = EmlTestMail(c.subject);
        pst::PstMailFields& m = item->Mail();
        m.pszDisplayTo = c.displayTo;
        m.pszDisplayCc = c.displayCc;
        m.pszSentRepresentingName = c.fromName;
        m.pszSentRepresentingEmail = c.fromAddress;
        // The charset named in the HTML itself is used when there is one. Otherwise bytes that are
        // valid UTF-8 are marked utf-8, and others windows-1252: "caf\xC3\xA9" is the first kind
        // and "caf\xE9", where a lone E9 cannot be UTF-8, the second.
        m.pszHtmlBody = c.html;
        // The recipients are part of the export state and not of the item, so each case sets its
        // own table. An empty one counts too, or the rows of the case before could reach this
        // message.
        m_state.m_aRecipients = c.table;
        Write(*item, "Inbox", files.empty());
        files.push_back("Inbox/" + c.subject + ".eml");
    }
    const fs::path script = m_tmp.path() / "addresses.py";
    std::ofstream(script) << kEmlTestAddressScript;
    std::string command = python + " " + EmlTestQuote(script);
    for (const std::string& f : files) command += " " + EmlTestQuote(Out(f));
    const test::CommandRun run = test::RunShell(command);
    ASSERT_EQ(run.status, 0) << run.output;
    std::string want;
    // Each file's lines stand between its "F" and an "X" with 0, so a single comparison covers the
    // addresses, the charsets, the order of the files and the absence of defects.
    for (const Case& c : cases) want += "F\n" + c.want + "X\t0\n";
    EXPECT_EQ(run.output, want);
}

TEST_F(EmlWriterTest, AttachmentsKeepTheirBytesAndSafeNames) {
    EML_TEST_REQUIRE_PYTHON(python);
    const std::string binary = EmlTestAllBytes();
    // 100 characters of three UTF-8 bytes and 249 characters: the first is
    // the part's name although a file on disk cannot have it, the second
    // too long for an attachment's name.
    std::string chinese;
    for (int i = 0; i < 96; ++i) chinese += "\xE6\x96\x87";
    chinese += ".url";
    auto item = EmlTestMail("With attachments");
    item->Mail().pszBody = "See attached.";
    // Both kinds of slash separate folders, and only what follows the last one is kept. The long
    // name goes before the short one, which is used in the next attachment, where the long name is
    // missing.
    EmlTestAttach(*item, "C:\\dir/sub\\report.doc", "REPORT.DOC", "document bytes");
    EmlTestAttach(*item, std::nullopt, "short.bin", binary);
    EmlTestAttach(*item, "nine.txt", std::nullopt, "123456789");
    EmlTestAttach(*item, "ten.txt", std::nullopt, "1234567890");
    // A missing name and an empty one are treated alike. Their numbers count only the nameless
    // attachments, so these two, fifth and sixth in the message, become "fileno 0" and "fileno 1".
    EmlTestAttach(*item, std::nullopt, std::nullopt, "nameless one");
    EmlTestAttach(*item, "", std::nullopt, "nameless two");
    EmlTestAttach(*item, "R\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.pdf", std::nullopt, "pdf bytes!");
    EmlTestAttach(*item, "../../etc/passwd", std::nullopt, "not a path escape");
    EmlTestAttach(*item, "a:b*c?.jpg", std::nullopt, "jpeg bytes..");
    // CR and LF are each replaced by "_", hence the two in "cr__lf.txt". Left as they are, they
    // could end the header line that holds the name.
    EmlTestAttach(*item, "cr\r\nlf.txt", std::nullopt, "control chars");
    // A count above the bytes held is cut to the bytes held.
    EmlTestAttach(*item, "short count.txt", std::nullopt, "12345678901")->cbData = 5000;
    EmlTestAttach(*item, chinese, std::nullopt, "web page link");
    // With its extension the name has 249 characters. It is replaced by a made-up one that keeps
    // the extension, and the 13 in "Unknownfile13.url" agrees with its place as the thirteenth
    // attachment.
    EmlTestAttach(*item, std::string(245, 'x') + ".url", std::nullopt, "too long name");
    Write(*item, "Inbox", true);
    ASSERT_THAT(Files(), ElementsAre("Inbox/With attachments.eml"));
    EXPECT_TRUE(fs::is_empty(m_state.m_szWorkDir)) << "temporary files are deleted";
    EXPECT_THAT(m_state.m_pTempFiles, IsEmpty());

    const auto parsed = Parse(python, {"Inbox/With attachments.eml"});
    ASSERT_EQ(parsed.size(), 1u);
    const auto& m = parsed[0];
    EXPECT_EQ(m.defects, 0);
    struct Expected {
        std::string name, type, payload;
    };
    const std::vector<Expected> expected = {
        {"report.doc", "application/msword", "document bytes"},
        {"short.bin", "application/octet-stream", binary},
        {"nine.txt", "application/octet-stream", "123456789"},
        {"ten.txt", "application/octet-stream", "1234567890"},
        {"fileno 0", "application/octet-stream", "nameless one"},
        {"fileno 1", "application/octet-stream", "nameless two"},
        {"R\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.pdf", "application/pdf", "pdf bytes!"},
        {"passwd", "application/octet-stream", "not a path escape"},
        {"a_b_c_.jpg", "image/jpeg", "jpeg bytes.."},
        {"cr__lf.txt", "application/octet-stream", "control chars"},
        {"short count.txt", "application/octet-stream", "12345678901"},
        {chinese, "application/octet-stream", "web page link"},
        {"Unknownfile13.url", "application/octet-stream", "too long name"},
    };
    // The first part is the message text, so attachment i is at 1 + i, in the order in which the
    // attachments were added.
    ASSERT_EQ(m.parts.size(), 1 + expected.size());
    EXPECT_EQ(m.parts[0].payload, "See attached.");
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& part = m.parts[1 + i];
        EXPECT_EQ(part.fileName, expected[i].name) << i;
        EXPECT_EQ(part.type, expected[i].type) << i;
        EXPECT_EQ(part.encoding, "base64") << i;
        EXPECT_EQ(part.payload, expected[i].payload) << i;
    }
}

// An attachment whose temporary file cannot be made or written in full is
// left out of the message, which is still written with everything else
// (the bytes of the attachments kept are the source's), and is noted with
// its name and why. A message that cannot be written leaves no file, nor
// the file of an embedded message it had taken in.
TEST_F(EmlWriterTest, WhatCannotBeStagedIsLeftOutAndNoted) {
    EML_TEST_REQUIRE_PYTHON(python);
    const std::string large(40 * 1024, 'L');
    // Builds a new item on each call, as the two cases and the failing write at the end each need
    // the same message with one attachment that fits and one that does not.
    const auto mixed = [&] {
        auto item = EmlTestMail("Mixed");
        item->Mail().pszBody = "two files";
        EmlTestAttach(*item, "fits.txt", std::nullopt, "small bytes");
        EmlTestAttach(*item, "large.bin", std::nullopt, large);
        return item;
    };
    const std::string created = std::string("cannot create its temporary file: ") + std::strerror(ENOENT);
    // EFBIG is the error a write gets when it goes past the size limit for files, which is how the
    // full disk is imitated here. The reasons are compared as text, so the system's own wording is
    // asked for and not spelled out.
    const std::string written = std::string("cannot write its temporary file: ") + std::strerror(EFBIG);
    struct Case {
        const char* name;
        bool noWorkFolder;
        std::vector<std::string> kept, lost;
    };
    const Case cases[] = {
        {"disk fills up", false, {"fits.txt"}, {"large.bin: " + written}},
        {"no work folder", true, {}, {"fits.txt: " + created, "large.bin: " + created}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noWorkFolder) fs::remove_all(m_state.m_szWorkDir);
        // The notes gather in the export state from one item to the next, so those of the case
        // before have to go first.
        m_state.m_aLostParts.clear();
        {
            // 16 KB leaves room for the small attachment and for the message without the large
            // one, whose 40 KB do not fit. The block ends the limit before the test goes on to
            // read the result back.
            const ExportDiskLimit full(16 * 1024);
            // Each case writes to a new folder named after it. In a shared one the second message
            // would be called "Mixed1.eml".
            Write(*mixed(), c.name, true);
        }
        std::vector<std::string> lost;
        for (const PstLostPartNote& l : m_state.m_aLostParts) {
            EXPECT_EQ(l.part, PstLostPart::Attachment);
            lost.push_back(l.name + ": " + l.reason);
        }
        EXPECT_EQ(lost, c.lost);
        const std::string file = std::string(c.name) + "/Mixed.eml";
        ASSERT_THAT(Files(), Contains(file));
        const auto parsed = Parse(python, {file});
        ASSERT_EQ(parsed.size(), 1u);
        ASSERT_EQ(parsed[0].parts.size(), 1 + c.kept.size());
        EXPECT_EQ(parsed[0].parts[0].payload, "two files");
        for (size_t i = 0; i < c.kept.size(); ++i) {
            EXPECT_EQ(parsed[0].parts[1 + i].fileName, c.kept[i]);
            EXPECT_EQ(parsed[0].parts[1 + i].payload, "small bytes");
        }
    }

    // The embedded message is taken in, then the message cannot be written.
    fs::create_directories(m_state.m_szWorkDir);
    // The last argument marks the item as embedded. Its file is written like any other and then
    // stays pending in the state until the next message takes it in.
    Write(*EmlTestMail("Minutes"), "Inbox", true, 1);
    ASSERT_TRUE(fs::exists(Out("Inbox/Minutes.eml")));
    m_state.m_bItemWritten = false;
    {
        // 64 bytes are too few even for the message's header, so the message itself fails this
        // time, after the embedded one has been taken in. Neither a half-written "Mixed.eml" nor
        // "Minutes.eml" may remain.
        const ExportDiskLimit full(64);
        Write(*mixed(), "Inbox", false);
    }
    EXPECT_FALSE(m_state.m_bItemWritten);
    EXPECT_FALSE(m_state.m_bEmbeddedPending);
    EXPECT_TRUE(fs::is_empty(Out("Inbox")));
}

TEST_F(EmlWriterTest, FileNamesFromSubjects) {
    EML_TEST_REQUIRE_PYTHON(python);
    // The literal is cut before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9Fe" would be read as one number too large for a character.
    const std::string nonAscii =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5\xE6\x9C\xAC";
    struct Case {
        std::optional<std::string> subject;  // nullopt: no subject record
        std::string file;
    };
    // The order matters, since each name depends on the files already there: the second "Report"
    // becomes "Report1", and the missing subject finds "Unknown.eml" taken by the empty one.
    // Characters a file name cannot have are left out and not replaced, rows of dots shrink to
    // one, and long subjects are cut to 240 characters, which leaves room for a number and the
    // extension.
    const std::vector<Case> cases = {
        {"Report", "Report.eml"},
        {"Report", "Report1.eml"},
        {"Report", "Report2.eml"},
        {"a:b/c", "abc.eml"},
        {"x...y", "x.y.eml"},
        {"Re: line\r\nBcc: evil@example.com", "Re lineBcc evil@example.com.eml"},
        {nonAscii, nonAscii + ".eml"},
        // A file is never hidden: an empty subject, or one that starts
        // with a dot, still names a visible file.
        {"", "Unknown.eml"},
        {std::string(249, 's'), std::string(240, 's') + ".eml"},
        {std::nullopt, "Unknown1.eml"},
        {std::string(248, 'k'), std::string(240, 'k') + ".eml"},
        {". .profile", "profile.eml"},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        auto item = EmlTestMail(c.subject);
        Write(*item, "Inbox", files.empty());
        files.push_back("Inbox/" + c.file);
        EXPECT_TRUE(fs::exists(Out(files.back()))) << files.back();
    }
    // An item without mail fields: MIME-Version and Content-Type only.
    pst::PstItem bare;
    Write(bare, "Inbox", false);
    files.push_back("Inbox/Unknown2.eml");
    // An existing file is never overwritten.
    std::ofstream(Out("Inbox/Keep.eml")) << "keep";
    Write(*EmlTestMail("Keep"), "Inbox", false);
    EXPECT_EQ(EmlTestRead(Out("Inbox/Keep.eml")), "keep");
    EXPECT_TRUE(fs::exists(Out("Inbox/Keep1.eml")));

    const auto parsed = Parse(python, files);
    ASSERT_EQ(parsed.size(), files.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The cleaning is for the file name only. The header gives the subject as it was, line
        // break and full length included, and is absent where the item had no subject record.
        EXPECT_EQ(parsed[i].Header("Subject"), cases[i].subject) << files[i];
        EXPECT_EQ(parsed[i].defects, 0) << files[i];
    }
    // This is the subject with "Bcc:" after a line break. The list of names shows that it added no
    // field of its own.
    EXPECT_THAT(parsed[5].HeaderNames(), ElementsAre("MIME-Version", "Content-Type", "Subject"));
    EXPECT_THAT(parsed.back().HeaderNames(), ElementsAre("MIME-Version", "Content-Type"));
    ASSERT_EQ(parsed.back().parts.size(), 1u);
    EXPECT_EQ(parsed.back().parts[0].payload, "");
}

TEST_F(EmlWriterTest, DirectoriesPerFolder) {
    struct Step {
        std::string folder;
        bool isNew;
        std::string expected;
    };
    const std::vector<Step> steps = {
        {"", false, "Lost&Found/m0.eml"},
        {"Inbox", true, "Inbox/m1.eml"},
        {"Inbox", false, "Inbox/m2.eml"},
        {"Inbox", true, "Inbox1/m3.eml"},
        {"a:b*c", true, "abc/m4.eml"},
        {"Reports..2009", true, "Reports.2009/m5.eml"},
        {"???", true, "1/m6.eml"},
        {"Lost&Found", true, "Lost&Found/m7.eml"},
        {"???", false, "1/m8.eml"},
        {"../escape", true, ".escape/m9.eml"},
        {std::string(249, 'f'), true, "2/m10.eml"},
    };
    std::vector<std::string> expected;
    for (size_t i = 0; i < steps.size(); ++i) {
        Write(*EmlTestMail("m" + std::to_string(i)), steps[i].folder, steps[i].isNew);
        expected.push_back(steps[i].expected);
        // The Lost&Found directory neither reads nor clears the flag.
        if (steps[i].folder == "Lost&Found") {
            EXPECT_TRUE(m_state.m_bNewFolder);
            m_state.m_bNewFolder = false;
        }
    }
    EXPECT_FALSE(m_state.m_bNewFolder);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected);
    // The state keeps the folder's own name, although the directory made for it is called "2".
    EXPECT_EQ(m_state.m_szFolderName, std::string(249, 'f'));
    // A directory that cannot be made writes nothing and keeps the flag.
    fs::permissions(m_state.m_strRecoveredFolder, fs::perms::owner_read | fs::perms::owner_exec);
    // The superuser can write in spite of the permission bits. The check asks the system whether
    // they have any effect, and leaves this step out where they do not.
    if (::access(m_state.m_strRecoveredFolder.c_str(), W_OK) != 0) {
        Write(*EmlTestMail("lost"), "Unwritable", true);
        EXPECT_TRUE(m_state.m_bNewFolder);
    }
    // Gives the access back, so that the files can be listed on the next line and the temporary
    // directory can be removed after the test.
    fs::permissions(m_state.m_strRecoveredFolder, fs::perms::owner_all);
    EXPECT_EQ(Files(), expected);
}

TEST_F(EmlWriterTest, EmbeddedMessageIsTakenInByItsParent) {
    EML_TEST_REQUIRE_PYTHON(python);
    auto inner = EmlTestMail("Minutes");
    inner->Mail().pszBody = "Inner body";
    EmlTestAttach(*inner, "inner.pdf", std::nullopt, "inner attachment bytes");
    Write(*inner, "Inbox", true, 1);
    ASSERT_TRUE(m_state.m_bEmbeddedPending);
    EXPECT_EQ(m_state.m_nEmbeddedType, pst::PST_ITEM_MAIL);
    EXPECT_EQ(m_state.m_strEmbeddedFile, Out("Inbox/Minutes.eml"));
    // Read now, because the file is gone once the parent has taken it in. The part in the parent
    // has to match these bytes exactly.
    const std::string innerBytes = EmlTestRead(Out("Inbox/Minutes.eml"));
    ASSERT_FALSE(innerBytes.empty());

    auto outer = EmlTestMail("Parent");
    outer->Mail().pszBody = "Outer body";
    EmlTestAttach(*outer, "outer.txt", std::nullopt, "outer attachment");
    // Nothing names the embedded message here: the parent finds it through the pending flag and
    // the path in the state. It is added after the parent's own attachments, as the third part,
    // and its file is deleted.
    Write(*outer, "Inbox", false, 0);
    EXPECT_FALSE(m_state.m_bEmbeddedPending);
    EXPECT_TRUE(m_state.m_strEmbeddedFile.empty());
    EXPECT_THAT(Files(), ElementsAre("Inbox/Parent.eml"));

    const auto parsed = Parse(python, {"Inbox/Parent.eml"});
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_EQ(parsed[0].parts.size(), 3u);
    EXPECT_EQ(parsed[0].parts[1].fileName, "outer.txt");
    EXPECT_EQ(parsed[0].parts[2].fileName, "Minutes.eml");
    // With this type the embedded message is a plain attachment, so Python lists it as one part
    // with its bytes. It does not go into it, and the inner text and PDF do not appear among the
    // parent's parts.
    EXPECT_EQ(parsed[0].parts[2].type, "application/octet-stream");
    EXPECT_EQ(parsed[0].parts[2].payload, innerBytes);

    // The attached message is itself a full message.
    const fs::path copy = m_tmp.path() / "inner-copy.eml";
    std::ofstream(copy, std::ios::binary) << parsed[0].parts[2].payload;
    const auto inside = EmlTestParse(python, m_tmp.path(), {copy});
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].Header("Subject"), "Minutes");
    ASSERT_EQ(inside[0].parts.size(), 2u);
    EXPECT_EQ(inside[0].parts[1].payload, "inner attachment bytes");

    // A pending item of another type is dropped without a part, and noted.
    EXPECT_THAT(m_state.m_aLostParts, IsEmpty());
    // Sets up by hand what an embedded contact would leave behind. The path points to a file
    // already written, to show that dropping the pending item leaves that file in place. The note
    // takes its name from the path, without the extension.
    m_state.m_bEmbeddedPending = true;
    m_state.m_nEmbeddedType = pst::PST_ITEM_CONTACT;
    m_state.m_strEmbeddedFile = Out("Inbox/Parent.eml");
    Write(*EmlTestMail("After"), "Inbox", false, 0);
    EXPECT_FALSE(m_state.m_bEmbeddedPending);
    EXPECT_TRUE(fs::exists(Out("Inbox/Parent.eml")));
    ASSERT_EQ(m_state.m_aLostParts.size(), 1u);
    EXPECT_EQ(m_state.m_aLostParts[0].part, PstLostPart::EmbeddedItem);
    EXPECT_EQ(m_state.m_aLostParts[0].name, "Parent");
}

TEST_F(EmlWriterTest, AnsiItemsAreConvertedFromTheCodePage) {
    EML_TEST_REQUIRE_PYTHON(python);
    m_app.m_nPstKind = pst::PST_KIND_ANSI;
    // In this code page FC is u with diaeresis, DF is sharp s and 80 is the euro sign, which takes
    // three bytes in UTF-8, E2 82 AC. The folder, the subject, the text, the recipient and the
    // attachment's name each hold at least one such byte, so a place that skips the conversion
    // shows up.
    pst::SetPstAnsiCodePage("CP1252");
    auto item = EmlTestMail(
        "Gr\xFC\xDF"
        "e \x80 5");
    item->Mail().pszBody = "K\xF6ln\r\n";
    item->Mail().pszDisplayTo = "J\xF6rg";
    EmlTestAttach(*item, "R\xE9sum\xE9.doc", std::nullopt, "resume bytes");
    m_state.m_szFolderName = "Entw\xFC rfe";
    m_state.m_bNewFolder = true;
    WriteEmlMailItem(m_state, *item, 0);
    const std::string file =
        "Entw\xC3\xBC rfe/Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC 5.eml";
    ASSERT_THAT(Files(), ElementsAre(file));
    const auto parsed = Parse(python, {file});
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].Header("Subject"),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC 5");
    // A name in ASCII is written in quotes, but an encoded word may not stand inside quotes. It
    // stands alone and is set off by a blank, and that blank remains before the colon after
    // decoding.
    EXPECT_EQ(parsed[0].Header("To"), "J\xC3\xB6rg : ;");
    ASSERT_EQ(parsed[0].parts.size(), 2u);
    EXPECT_EQ(parsed[0].parts[0].payload, "K\xC3\xB6ln\r\n");
    EXPECT_EQ(parsed[0].parts[1].fileName, "R\xC3\xA9sum\xC3\xA9.doc");
}

TEST_F(EmlWriterTest, BoundaryCounterRunsAcrossMessages) {
    Write(*EmlTestMail("one"), "Inbox", true);
    Write(*EmlTestMail("two"), "Inbox", false);
    const std::regex boundary(R"(boundary="__=_Part_Boundary_(\d{3})_\d{6}\.\d{6}")");
    std::smatch first, second;
    const std::string a = EmlTestRead(Out("Inbox/one.eml"));
    const std::string b = EmlTestRead(Out("Inbox/two.eml"));
    ASSERT_TRUE(std::regex_search(a, first, boundary));
    ASSERT_TRUE(std::regex_search(b, second, boundary));
    // Each of these messages uses one boundary, so the second is one step further on in the cycle
    // of 1 to 9. Only the shape of the two random fields can be checked, as no source of numbers
    // is set here.
    EXPECT_EQ(std::stoi(second[1]), std::stoi(first[1]) % 9 + 1);
    // No preamble: the first delimiter follows the header's empty line, and
    // the closing delimiter ends the file.
    const std::string delimiter = "--__=_Part_Boundary_" + std::string(first[1]);
    EXPECT_THAT(a, HasSubstr("\r\n\r\n" + delimiter));
    EXPECT_TRUE(a.ends_with("--\r\n"));
}

}  // namespace
}  // namespace morvane::mapi
