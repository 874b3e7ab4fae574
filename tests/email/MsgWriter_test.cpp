// Message files: messages built by hand (texts, HTML, sender, recipients,
// named properties, multi-valued texts, times, an attachment by value and an
// embedded message) are written and read back by two independent readers:
// Python's olefile (a small script that lists the storages and decodes every
// property stream and the named-property map) and msgconvert (which turns
// the file into an RFC 822 message). Also: an existing path is refused and
// kept, and a value the writer cannot write leaves no file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PeerProbes.h"
#include "TestPaths.h"
#include "email/MapiModel.h"
#include "email/MsgWriter.h"

namespace morvane::mapi {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using MsgTestLines = std::vector<std::string>;
namespace fs = std::filesystem;

// Lists every storage and stream, then decodes each property stream (header
// by the kind of storage, every entry by its type, checking the size field
// against the value's stream) and the named-property map (entries, string
// names, and that each entry sits in the bucket stream its hash selects).
constexpr char kMsgTestOleScript[] = R"PY(
import struct, sys, uuid
import olefile

ole = olefile.OleFileIO(sys.argv[1])
out = []
def p(*a):
    out.append(' '.join(str(x) for x in a))

for e in sorted(ole.listdir(streams=True, storages=False)):
    p('STREAM', '/'.join(e))
for e in sorted(ole.listdir(streams=False, storages=True)):
    p('STORAGE', '/'.join(e))
p('ROOTCLSID', ole.root.clsid)

def read(parts):
    return ole.openstream('/'.join(parts)).read()

def exists(parts):
    return ole.exists('/'.join(parts))

def text(b):
    return b.decode('utf-16-le').replace('\r', '\\r').replace('\n', '\\n')

def decode(storage):
    where = '/'.join(storage) or '.'
    data = read(storage + ['__properties_version1.0'])
    if not storage:
        hs = 32
    elif storage[-1] == '__substg1.0_3701000D':
        hs = 24
    else:
        hs = 8
    if len(data) < hs or (len(data) - hs) % 16:
        p('BADLENGTH', where, len(data))
        return
    if hs >= 24:
        p('HEADER', where, *struct.unpack_from('<4I', data, 8))
    for off in range(hs, len(data), 16):
        tag, flags = struct.unpack_from('<II', data, off)
        kind = tag & 0xFFFF
        size = struct.unpack_from('<I', data, off + 8)[0]
        sname = storage + ['__substg1.0_%08X' % tag]
        if kind == 0x0002:
            v = struct.unpack_from('<h', data, off + 8)[0]
        elif kind == 0x0003:
            v = struct.unpack_from('<i', data, off + 8)[0]
        elif kind == 0x0005:
            v = repr(struct.unpack_from('<d', data, off + 8)[0])
        elif kind == 0x000B:
            v = struct.unpack_from('<H', data, off + 8)[0]
        elif kind == 0x0014:
            v = struct.unpack_from('<q', data, off + 8)[0]
        elif kind == 0x0040:
            v = struct.unpack_from('<Q', data, off + 8)[0]
        elif kind == 0x001F:
            s = read(sname)
            v = text(s) if size == len(s) + 2 else 'BADSIZE'
        elif kind == 0x0102:
            s = read(sname)
            v = s.hex() if size == len(s) else 'BADSIZE'
        elif kind == 0x101F:
            lengths = read(sname)
            vals = []
            for i in range(len(lengths) // 4):
                n = struct.unpack_from('<I', lengths, 4 * i)[0]
                s = read(storage + ['__substg1.0_%08X-%08X' % (tag, i)])
                vals.append(text(s[:-2]) if n == len(s) and s.endswith(b'\0\0') else 'BADVALUE')
            v = '[' + '|'.join(vals) + ']' if size == len(lengths) else 'BADSIZE'
        elif kind == 0x1102:
            lengths = read(sname)
            vals = []
            for i in range(len(lengths) // 8):
                n, reserved = struct.unpack_from('<II', lengths, 8 * i)
                s = read(storage + ['__substg1.0_%08X-%08X' % (tag, i)])
                vals.append(s.hex() if n == len(s) and reserved == 0 else 'BADVALUE')
            v = '[' + '|'.join(vals) + ']' if size == len(lengths) else 'BADSIZE'
        elif kind == 0x000D:
            v = 'object' if size == 0xFFFFFFFF and exists(sname) else 'BADOBJECT'
            decode(sname)
        else:
            v = 'UNKNOWN'
        p('PROP', where, '%08X' % tag, flags, v)
    for e in ole.listdir(streams=False, storages=True):
        if len(e) == len(storage) + 1 and e[:-1] == storage and e[-1].startswith(('__recip', '__attach')):
            decode(e)

def crc(b):
    c = 0
    for x in b:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ (0xEDB88320 if c & 1 else 0)
    return c

def names():
    base = ['__nameid_version1.0']
    guids = read(base + ['__substg1.0_00020102'])
    entries = read(base + ['__substg1.0_00030102'])
    strings = read(base + ['__substg1.0_00040102'])
    fixed = {1: '00020328-0000-0000-c000-000000000046', 2: '00020329-0000-0000-c000-000000000046'}
    in_buckets = 0
    for i in range(len(entries) // 8):
        key, info = struct.unpack_from('<II', entries, 8 * i)
        gi, kind, index = (info >> 1) & 0x7FFF, info & 1, info >> 16
        g = fixed.get(gi) or str(uuid.UUID(bytes_le=guids[16 * (gi - 3):16 * (gi - 2)]))
        if kind:
            n = struct.unpack_from('<I', strings, key)[0]
            name = strings[key + 4:key + 4 + n]
            key = crc(name)
            p('NAMED', '%04X' % (0x8000 + index), g, 'STR', text(name))
        else:
            p('NAMED', '%04X' % (0x8000 + index), g, 'LID', '0x%X' % key)
        bucket = base + ['__substg1.0_%04X0102' % (0x1000 + (key ^ (gi << 1 | kind)) % 0x1F)]
        if exists(bucket) and struct.pack('<II', key, info) in [read(bucket)[j:j + 8] for j in range(0, len(read(bucket)), 8)]:
            in_buckets += 1
    p('INBUCKETS', in_buckets, 'OF', len(entries) // 8)

decode([])
names()
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Parses msgconvert's output: the subject, and per leaf part its type, file
// name and decoded bytes (texts also as text).
constexpr char kMsgTestEmlScript[] = R"PY(
import email, sys
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
out = ['SUBJECT ' + str(m['subject'])]
for part in m.walk():
    if part.get_content_type() == 'message/rfc822':
        out.append('EMBEDDED ' + str(part.get_payload(0)['subject']))
        continue
    if part.is_multipart():
        continue
    data = part.get_payload(decode=True) or b''
    out.append('PART %s %s %s' % (part.get_content_type(), part.get_filename(), data.hex()))
    if part.get_content_maintype() == 'text':
        t = data.decode(part.get_content_charset() or 'utf-8', 'replace').strip()
        out.append('TEXT ' + t.replace('\r', '\\r').replace('\n', '\\n'))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Status starts at -1, so a run that was never filled in cannot pass for the 0 of a successful
// command.
struct MsgTestRun {
    int status = -1;
    MsgTestLines lines;
};

// Splits the command's output at line feeds. A final line feed adds no empty last line, and a
// carriage return before one would stay at the end of its line, so the scripts print bare line
// feeds for exact comparison.
MsgTestRun MsgTestRunCommand(const std::string& command) {
    MsgTestRun run;
    const test::CommandRun ran = test::RunShell(command);
    run.status = ran.status;
    std::istringstream in(ran.output);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

// Quotes a path for the shell, so that spaces and dollar signs in a temporary folder's name stay
// literal. The path itself must hold no single quote, since that would end the quoting early.
std::string MsgTestQuote(const fs::path& p) { return "'" + p.string() + "'"; }

// A Python that has olefile; empty when none has.
std::string MsgTestOlePython() {
    // The system interpreter is tried first because an olefile installed as a system package
    // belongs to it, while the python3 first on PATH may be another one.
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        const std::string cmd = std::string(candidate) + " -c 'import olefile' >/dev/null 2>&1";
        // The exit status is 0 when the import worked. A missing interpreter and a missing module
        // both give another status, and the output is discarded so that neither clutters the test
        // log.
        if (std::system(cmd.c_str()) == 0) return candidate;
    }
    return {};
}

// The string is declared outside the do block so that the test can go on using it under the name
// it passed in. FAIL and GTEST_SKIP both return from the enclosing function, so the macro belongs
// directly in a test body. In a helper it would end the helper and let the test run on. Under CI a
// missing olefile fails the test before the skip is reached.
#define MSG_TEST_REQUIRE_OLEFILE(python)                                                      \
    const std::string python = MsgTestOlePython();                                            \
    do {                                                                                      \
        if (python.empty()) {                                                                 \
            if (::morvane::test::UnderCi()) FAIL() << "python3-olefile is expected under CI"; \
            GTEST_SKIP() << "python3 with olefile is not installed";                          \
        }                                                                                     \
    } while (0)

// Runs one of the embedded scripts on input and returns the lines it printed. The script is
// written to check.py in dir, so a second call with the same folder replaces the first script.
MsgTestLines MsgTestRunScript(const std::string& python, const char* script, const fs::path& dir,
                              const fs::path& input) {
    const fs::path file = dir / "check.py";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before Python opens it.
    std::ofstream(file) << script;
    const MsgTestRun run = MsgTestRunCommand(python + " " + MsgTestQuote(file) + " " + MsgTestQuote(input));
    // EXPECT is used because an ASSERT cannot return from a function with a result. After a failed
    // script the lines are still returned, so the caller's own checks fail as well and show what
    // was read.
    EXPECT_EQ(run.status, 0) << ::testing::PrintToString(run.lines);
    return run.lines;
}

// Two lower-case digits per byte, high half first, the same form as Python's bytes.hex(), so both
// sides compare as plain strings: {1, 2, 255} gives 0102ff.
std::string MsgTestHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Checks that line is among lines; on failure lists what was read, long
// lines cut short.
void MsgTestExpectLine(const MsgTestLines& lines, const std::string& line) {
    // The whole line must match, but its place in the output and the number of times it occurs do
    // not matter. A check that something is absent or occurs a set number of times has to be made
    // separately.
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return;
    constexpr size_t kShown = 160;
    std::string listed;
    for (const std::string& l : lines) listed += "  " + l.substr(0, kShown) + "\n";
    ADD_FAILURE() << "missing line: " << line.substr(0, kShown) << "\nread:\n" << listed;
}

// Takes the characters alone, with no terminating zero, so the expected hex has exactly two digits
// per character.
std::vector<uint8_t> MsgTestBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Bytes that do not repeat within a block, long enough for a big-block stream.
std::vector<uint8_t> MsgTestPattern(size_t size) {
    std::vector<uint8_t> out(size);
    // i * 7 alone would repeat every 256 bytes, so each 512-byte sector would look the same. The
    // added i / 251 shifts the values as i grows: byte 0 is 0 and byte 512 is (3584 + 2) % 256 =
    // 2. Sectors that are swapped, repeated or lost therefore change the hex the tests compare.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 251) % 256);
    return out;
}

// A property pairs a type code with a value, and the value's C++ type has to fit the code. These
// helpers keep the two in step; the refusal test below builds mismatched pairs by hand.
Property MsgTestText(const std::u16string& text) { return {PT_UNICODE, text}; }
Property MsgTestLong(int32_t v) { return {PT_LONG, v}; }

// The first three fields of a GUID are stored with the low byte first, so 08 20 06 00 is printed
// as 00062008 in the expected NAMED lines. The last eight bytes are printed in the order they
// stand here.
constexpr Guid kMsgTestPsetidCommon = {
    {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr Guid kMsgTestPsetidAddress = {
    {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// This set is number 2 in the script's table of fixed sets, which an entry can refer to without a
// GUID in the GUID stream. The other two sets here have to be looked up in that stream, so the
// mail covers both ways.
constexpr Guid kMsgTestPsPublicStrings = {
    {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// 2024-03-01 12:34:56 UTC and 12:35:00 UTC.
constexpr uint64_t kMsgTestSubmitTicks = 133537700960000000ull;
constexpr uint64_t kMsgTestDeliveryTicks = 133537701000000000ull;
// Compound files keep streams under 4096 bytes in the mini stream. 5000 is above that limit, so
// the attachment's data takes the path through ordinary sectors while the short texts take the
// other.
constexpr size_t kMsgTestAttachmentSize = 5000;

// A mail with everything the writer handles, and the names it uses. The map
// holds one name the message does not use, ahead of the used ones, so that
// the file's ids differ from the map's.
struct MsgTestMail {
    // The named ids in the message, those from 0x8000 up, have meaning only together with the map
    // beside it, so the two are passed to the writer as a pair.
    MessageModel message;
    NameMap names;
};

// Builds a new mail on each call, including a new embedded message behind the shared pointer, so a
// test may change its copy without touching another's. The values and their order are matched by
// the expected lines of the reading tests, and the refusal cases reach into it by index.
MsgTestMail MsgTestMakeMail() {
    MsgTestMail mail;
    // The order of these four calls decides the ids the olefile test expects. With the unused name
    // left out of the file, 0x8514 becomes 8000, Keywords becomes 8001 and 0x851F becomes 8002.
    const PropId unused = mail.names.IdOf({kMsgTestPsetidAddress, uint32_t{0x8005}});
    const PropId smartNoAttach = mail.names.IdOf({kMsgTestPsetidCommon, uint32_t{0x8514}});
    const PropId keywords = mail.names.IdOf({kMsgTestPsPublicStrings, std::u16string(u"Keywords")});
    const PropId sound = mail.names.IdOf({kMsgTestPsetidCommon, uint32_t{0x851F}});
    // If the unused name did not take the first id, the used ones might keep their numbers in the
    // file and the renumbering would go untested.
    EXPECT_EQ(unused, 0x8000);

    PropertyMap& p = mail.message.props;
    p[0x001A] = MsgTestText(u"IPM.Note");
    // Characters outside ASCII show that the text is written as UTF-16 code units; a byte-wise
    // copy would pass with plain English text.
    p[0x0037] = MsgTestText(u"R\u00e9sum\u00e9 \u2713 report");
    p[0x0017] = MsgTestLong(2);
    p[0x0039] = {PT_SYSTIME, FileTime{kMsgTestSubmitTicks}};
    p[0x0E06] = {PT_SYSTIME, FileTime{kMsgTestDeliveryTicks}};
    p[0x0E07] = MsgTestLong(1);
    p[0x0C1A] = MsgTestText(u"Alice Example");
    p[0x0C1E] = MsgTestText(u"SMTP");
    p[0x0C1F] = MsgTestText(u"alice@example.com");
    p[0x0042] = MsgTestText(u"Alice Example");
    p[0x0065] = MsgTestText(u"alice@example.com");
    p[0x0E04] = MsgTestText(u"Bob Example");
    p[0x0E03] = MsgTestText(u"Carol Example");
    // The olefile script shows this line end as a literal \r\n, which proves the stored text is
    // unchanged; after msgconvert the test expects a bare \n.
    p[0x1000] = MsgTestText(u"Hello Bob,\r\nthe figures are attached.");
    // The HTML is stored as bytes, not as text, so it is expected back as hex and without a
    // terminator.
    p[0x1013] = {PT_BINARY, MsgTestBytes("<html><body><p>Hello Bob</p></body></html>")};
    p[0x3FDE] = MsgTestLong(65001);
    // The negative numbers here and at 0x6611 show that the sign survives, and -5000000000 does
    // not fit in 32 bits, so it needs the full eight-byte value field. 2.5 has an exact binary
    // form, so Python prints it without rounding digits.
    p[0x3A4D] = {PT_SHORT, int16_t{-2}};
    p[0x6610] = {PT_DOUBLE, 2.5};
    p[0x6611] = {PT_LONGLONG, int64_t{-5000000000}};
    // A false value must still be written as an entry holding 0; leaving it out would make it look
    // unset to a reader.
    p[0x6612] = {PT_BOOLEAN, false};
    // The two values differ in length, so a mix-up of their entries in the length stream shows.
    // That stream holds eight bytes for each value, 16 here, and the script checks this size too.
    p[0x6613] = {PT_MV_BINARY, std::vector<std::vector<uint8_t>>{{1, 2, 3}, {0xFF}}};
    p[smartNoAttach] = {PT_BOOLEAN, true};
    // The empty text in the middle must keep its place and its own stream, which holds just the
    // two-byte terminator. Read back, the list is [red||blue]; a dropped value would give
    // [red|blue].
    p[keywords] = {PT_MV_UNICODE, std::vector<std::u16string>{u"red", u"", u"blue"}};

    RecipientModel bob;
    bob.props[0x3000] = MsgTestLong(0);
    bob.props[0x3001] = MsgTestText(u"Bob Example");
    bob.props[0x3002] = MsgTestText(u"SMTP");
    bob.props[0x3003] = MsgTestText(u"bob@example.com");
    bob.props[0x0C15] = MsgTestLong(1);
    RecipientModel carol;
    carol.props[0x3000] = MsgTestLong(1);
    carol.props[0x3001] = MsgTestText(u"Carol Example");
    carol.props[0x3002] = MsgTestText(u"SMTP");
    carol.props[0x3003] = MsgTestText(u"carol@example.com");
    carol.props[0x0C15] = MsgTestLong(2);
    // The position in this list becomes the number in the storage name, so Bob is expected under
    // #00000000 and Carol under #00000001.
    mail.message.recipients = {bob, carol};

    AttachmentModel file;
    file.props[0x3705] = MsgTestLong(1);
    file.props[0x3001] = MsgTestText(u"figures.bin");
    file.props[0x3704] = MsgTestText(u"figures.bin");
    file.props[0x3707] = MsgTestText(u"figures.bin");
    file.props[0x370E] = MsgTestText(u"application/octet-stream");
    // The data property of an attachment by value. The embedded attachment further down leaves
    // this id unset, because there the writer makes an object entry under the same id.
    file.props[0x3701] = {PT_BINARY, MsgTestPattern(kMsgTestAttachmentSize)};

    auto inner = std::make_shared<MessageModel>();
    inner->props[0x001A] = MsgTestText(u"IPM.Note");
    inner->props[0x0037] = MsgTestText(u"Inner subject");
    inner->props[0x1000] = MsgTestText(u"Inner body");
    inner->props[0x0C1A] = MsgTestText(u"Dave Example");
    inner->props[0x0C1F] = MsgTestText(u"dave@example.com");
    // This name is used by the embedded message alone. Its entry must still land in the one map at
    // the top of the file, so the writer has to collect names from nested messages too.
    inner->props[sound] = MsgTestText(u"chime.wav");
    RecipientModel erin;
    erin.props[0x3001] = MsgTestText(u"Erin Example");
    erin.props[0x3003] = MsgTestText(u"erin@example.com");
    erin.props[0x0C15] = MsgTestLong(1);
    // A single recipient and a single attachment give the embedded message the header 1 1 1 1,
    // which cannot be confused with the outer 2 2 2 2.
    inner->recipients = {erin};
    AttachmentModel innerFile;
    innerFile.props[0x3705] = MsgTestLong(1);
    innerFile.props[0x3707] = MsgTestText(u"inner.txt");
    innerFile.props[0x3701] = {PT_BINARY, MsgTestBytes("inner bytes")};
    inner->attachments = {innerFile};

    AttachmentModel embedded;
    embedded.props[0x3705] = MsgTestLong(5);
    embedded.props[0x3001] = MsgTestText(u"Inner subject");
    // Setting the pointer is enough to make the object entry: the olefile test expects 3701000D in
    // this attachment although no such property is set here.
    embedded.embedded = inner;
    // The file by value is number 0 and the embedded message number 1. The storage names in the
    // olefile test and the indices in the refusal cases depend on this order.
    mail.message.attachments = {file, embedded};
    return mail;
}

class MsgWriterTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts with its own folder and
    // mail.msg does not exist until the test or the writer creates it.
    test::TempDir m_dir;
    fs::path MsgPath() const { return m_dir.path() / "mail.msg"; }
};

TEST_F(MsgWriterTest, OlefileReadsEveryPropertyBack) {
    MSG_TEST_REQUIRE_OLEFILE(python);
    const MsgTestMail mail = MsgTestMakeMail();
    std::string error;
    ASSERT_TRUE(WriteMsgFile(mail.message, mail.names, MsgPath(), error)) << error;
    const MsgTestLines lines = MsgTestRunScript(python, kMsgTestOleScript, m_dir.path(), MsgPath());

    const std::string a0 = "__attach_version1.0_#00000000";
    const std::string a1 = "__attach_version1.0_#00000001";
    // The embedded message is a storage, not a stream, named after the attachment's data tag. Its
    // properties, recipients and attachments lie below this path.
    const std::string inner = a1 + "/__substg1.0_3701000D";
    // A PROP line holds the storage, the tag in hex, the flags and the value. The tag is the id
    // followed by the type, so id 0x8001 with type 0x101F reads 8001101F. The lines may come in
    // another order in the script's output, since each is looked up on its own.
    const std::vector<std::string> expected = {
        "ROOTCLSID 00020D0B-0000-0000-C000-000000000046",
        // Headers: next ids and counts of the message and the embedded one.
        "HEADER . 2 2 2 2",
        "HEADER " + inner + " 1 1 1 1",
        // Message properties, flags 6 (readable, writable).
        "PROP . 001A001F 6 IPM.Note",
        "PROP . 0037001F 6 R\u00e9sum\u00e9 \u2713 report",
        "PROP . 00170003 6 2",
        "PROP . 00390040 6 133537700960000000",
        "PROP . 0E060040 6 133537701000000000",
        "PROP . 0E070003 6 1",
        "PROP . 0C1A001F 6 Alice Example",
        "PROP . 0C1F001F 6 alice@example.com",
        "PROP . 0E04001F 6 Bob Example",
        "PROP . 0E03001F 6 Carol Example",
        "PROP . 1000001F 6 Hello Bob,\\r\\nthe figures are attached.",
        "PROP . 10130102 6 " + MsgTestHex(MsgTestBytes("<html><body><p>Hello Bob</p></body></html>")),
        "PROP . 3FDE0003 6 65001",
        "PROP . 3A4D0002 6 -2",
        "PROP . 66100005 6 2.5",
        "PROP . 66110014 6 -5000000000",
        "PROP . 6612000B 6 0",
        "PROP . 66131102 6 [010203|ff]",
        // Named properties, renumbered from 0x8000 in the order of the map.
        "PROP . 8000000B 6 1",
        "PROP . 8001101F 6 [red||blue]",
        "NAMED 8000 00062008-0000-0000-c000-000000000046 LID 0x8514",
        "NAMED 8001 00020329-0000-0000-c000-000000000046 STR Keywords",
        "NAMED 8002 00062008-0000-0000-c000-000000000046 LID 0x851F",
        "INBUCKETS 3 OF 3",
        // Recipients.
        "PROP __recip_version1.0_#00000000 3001001F 6 Bob Example",
        "PROP __recip_version1.0_#00000000 3003001F 6 bob@example.com",
        "PROP __recip_version1.0_#00000000 0C150003 6 1",
        "PROP __recip_version1.0_#00000001 3001001F 6 Carol Example",
        "PROP __recip_version1.0_#00000001 0C150003 6 2",
        // The attachment by value, in a big-block stream.
        "PROP " + a0 + " 37050003 6 1",
        "PROP " + a0 + " 3707001F 6 figures.bin",
        "PROP " + a0 + " 370E001F 6 application/octet-stream",
        "PROP " + a0 + " 37010102 6 " + MsgTestHex(MsgTestPattern(kMsgTestAttachmentSize)),
        // The embedded message with its own recipient, attachment and a named
        // property from the file's one map.
        "PROP " + a1 + " 37050003 6 5",
        "PROP " + a1 + " 3701000D 6 object",
        "PROP " + inner + " 0037001F 6 Inner subject",
        "PROP " + inner + " 1000001F 6 Inner body",
        "PROP " + inner + " 8002001F 6 chime.wav",
        "PROP " + inner + "/__recip_version1.0_#00000000 3001001F 6 Erin Example",
        "PROP " + inner + "/__attach_version1.0_#00000000 3707001F 6 inner.txt",
        "PROP " + inner + "/__attach_version1.0_#00000000 37010102 6 " + MsgTestHex(MsgTestBytes("inner bytes")),
        "STORAGE __nameid_version1.0",
        "STREAM __nameid_version1.0/__substg1.0_00020102",
    };
    // Each missing line is reported separately, so one run shows everything that differs.
    for (const std::string& line : expected) MsgTestExpectLine(lines, line);
    // Exactly the used names; no unreadable entry; no name map under the
    // embedded message.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("NAMED", 0) == 0; }),
              3);
    // BAD is the start of the script's marks for a wrong stream length, a size field that
    // disagrees with its stream, a broken list value and an object without its storage. The search
    // covers whole lines, so the test mail's texts must not contain BAD or UNKNOWN; hex data
    // cannot, being lower case.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("BAD"), std::string::npos) << line;
        EXPECT_EQ(line.find("UNKNOWN"), std::string::npos) << line;
        EXPECT_EQ(line.find(inner + "/__nameid"), std::string::npos) << line;
    }
}

TEST_F(MsgWriterTest, MsgconvertReadsSubjectBodyAndAttachments) {
    REQUIRE_WORKING_TOOL("msgconvert", test::MsgconvertProbe());
    REQUIRE_TOOL("python3");
    const MsgTestMail mail = MsgTestMakeMail();
    std::string error;
    ASSERT_TRUE(WriteMsgFile(mail.message, mail.names, MsgPath(), error)) << error;
    const fs::path eml = m_dir.path() / "mail.eml";
    const MsgTestRun convert = MsgTestRunCommand("msgconvert --outfile " + MsgTestQuote(eml) + " " +
                                                 MsgTestQuote(MsgPath()));
    // Stops here on failure, because without a converted file the parsing script would only add a
    // second, less helpful error.
    ASSERT_EQ(convert.status, 0) << ::testing::PrintToString(convert.lines);
    // This script needs nothing beyond Python's standard library, so any python3 will do and the
    // olefile check is not used.
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const MsgTestLines lines = MsgTestRunScript(python, kMsgTestEmlScript, m_dir.path(), eml);
    MsgTestExpectLine(lines, "SUBJECT R\u00e9sum\u00e9 \u2713 report");
    // The body was set with CR LF, but the parsed mail part holds a bare line feed. The script
    // also strips white space at both ends, so a line end that the conversion adds after the text
    // does not matter.
    MsgTestExpectLine(lines, "TEXT Hello Bob,\\nthe figures are attached.");
    // One line covers type, file name and content, so it fails if a single byte of the 5000
    // differs.
    MsgTestExpectLine(
        lines, "PART application/octet-stream figures.bin " + MsgTestHex(MsgTestPattern(kMsgTestAttachmentSize)));
    // The script prints this from the subject of a message/rfc822 part, so the inner message must
    // arrive as a message of its own and not as a plain file.
    MsgTestExpectLine(lines, "EMBEDDED Inner subject");
}

TEST_F(MsgWriterTest, EmptyMessageIsAValidFile) {
    MSG_TEST_REQUIRE_OLEFILE(python);
    std::string error;
    // No properties, recipients, attachments or names: the smallest input, for which the streams a
    // reader opens without asking must still be made.
    ASSERT_TRUE(WriteMsgFile(MessageModel{}, NameMap{}, MsgPath(), error)) << error;
    const MsgTestLines lines = MsgTestRunScript(python, kMsgTestOleScript, m_dir.path(), MsgPath());
    MsgTestExpectLine(lines, "HEADER . 0 0 0 0");
    MsgTestExpectLine(lines, "STREAM __properties_version1.0");
    // The script opens the GUID, entry and string streams of the name map without checking that
    // they exist, so a writer that skipped the empty ones would make it fail.
    MsgTestExpectLine(lines, "STREAM __nameid_version1.0/__substg1.0_00030102");
    MsgTestExpectLine(lines, "INBUCKETS 0 OF 0");
}

TEST_F(MsgWriterTest, ExistingPathIsRefusedAndKept) {
    std::ofstream(MsgPath()) << "keep me";
    // The mail is the same one that the reading tests write successfully, so the refusal can come
    // from the path alone.
    const MsgTestMail mail = MsgTestMakeMail();
    std::string error;
    EXPECT_FALSE(WriteMsgFile(mail.message, mail.names, MsgPath(), error));
    EXPECT_THAT(error, Not(IsEmpty()));
    std::ifstream in(MsgPath());
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function. Reading up to the end of the file also shows up anything appended
    // to the old text.
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me");
}

TEST_F(MsgWriterTest, MissingFolderIsAnError) {
    std::string error;
    // The writer is expected to report the missing folder and not to create it.
    EXPECT_FALSE(WriteMsgFile(MessageModel{}, NameMap{}, m_dir.path() / "no-such-dir" / "mail.msg", error));
    EXPECT_THAT(error, Not(IsEmpty()));
}

// Values the writer cannot write correctly are refused, wherever they sit,
// and the file begun for them is removed.
TEST_F(MsgWriterTest, UnwritableValuesAreRefusedAndLeaveNoFile) {
    // One way to spoil a good mail. The rest of the mail stays valid, so the error has to come
    // from that one change, and reason checks that it was refused for the expected cause.
    struct Case {
        const char* what;
        const char* reason;  // part of the error text
        std::function<void(MessageModel&)> spoil;
    };
    // The cases cover the top level, a recipient, both kinds of attachment and the embedded
    // message, since a check made only on the outer message would miss the nested ones.
    const std::vector<Case> cases = {
        {"unknown type", "does not know",
         [](MessageModel& m) {
             // The value itself is an ordinary byte vector; it is the type code that has to be
             // refused.
             m.props[0x6620] = {0x0048, std::vector<uint8_t>(16, 1)};
         }},
        {"value of another type", "not a 32-bit integer",
         [](MessageModel& m) {
             // The type code says 32-bit integer while the value holds a text, so the writer has
             // to compare the two before it writes.
             m.props[0x0E07] = {PT_LONG, std::u16string(u"1")};
         }},
        {"object without a message", "needs an embedded message",
         [](MessageModel& m) {
             // Attachment 0 carries no embedded message, so an object entry there would point to a
             // storage with nothing to fill it.
             m.attachments[0].props[0x3701] = {PT_OBJECT, false};
         }},
        {"embedded message and data bytes", "both an embedded message",
         [](MessageModel& m) {
             // Attachment 1 already has its embedded message, and the bytes would claim the same
             // id 0x3701, so one of the two would have to be dropped silently.
             m.attachments[1].props[0x3701] = {PT_BINARY, std::vector<uint8_t>{1, 2}};
         }},
        {"named id without a name", "has no name",
         [](MessageModel& m) { m.recipients[1].props[0x8040] = MsgTestLong(1); }},
        {"bad value in the embedded message's recipient", "not a 32-bit integer",
         [](MessageModel& m) {
             // The bad value sits two levels down, in a place that is reached after outer content
             // may already have been written, so the clean-up matters here. A double is refused
             // even when it is a whole number.
             m.attachments[1].embedded->recipients[0].props[0x0C15] = {PT_LONG, 1.0};
         }},
        {"too many attachments", "more than 2048", [](MessageModel& m) { m.attachments.resize(2049); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new mail for each case keeps one spoiled value from being the reason for the next
        // refusal.
        MsgTestMail mail = MsgTestMakeMail();
        c.spoil(mail.message);
        std::string error;
        EXPECT_FALSE(WriteMsgFile(mail.message, mail.names, MsgPath(), error));
        EXPECT_THAT(error, HasSubstr(c.reason)) << error;
        // The cases share one path. A file left behind would also make the following case fail
        // because its path exists, and not for the reason it is meant to test.
        EXPECT_FALSE(fs::exists(MsgPath()));
    }
}

// A message that holds itself (or nests without end) is refused instead of
// recursing without bound.
TEST_F(MsgWriterTest, SelfEmbeddingMessageIsRefused) {
    auto message = std::make_shared<MessageModel>();
    message->props[0x0037] = MsgTestText(u"loop");
    AttachmentModel self;
    self.props[0x3705] = MsgTestLong(5);
    self.embedded = message;
    // The list takes a copy of self, and with it a second reference to the message, so the message
    // now owns itself.
    message->attachments.push_back(self);
    std::string error;
    // EXPECT keeps the test going after a failure, so the clean-up at the end is reached in that
    // case too.
    EXPECT_FALSE(WriteMsgFile(*message, NameMap{}, MsgPath(), error));
    EXPECT_THAT(error, Not(IsEmpty()));
    EXPECT_FALSE(fs::exists(MsgPath()));
    // While the message holds a reference to itself its count cannot reach zero and it would leak.
    // With the list empty, the two references left are the local ones, which go when the test
    // returns.
    message->attachments.clear();  // break the cycle
}

}  // namespace
}  // namespace morvane::mapi
