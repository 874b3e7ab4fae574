// Reading a recovered EML file for the preview: decoded header texts, the
// attachments saved byte for byte under safe unique names inside the
// preview folder only, the body page without anything that runs or
// fetches, damaged input, wiping and deleting the preview's files, and a
// message written by the DBX writer's preview run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DbxGen.h"
#include "TestPaths.h"
#include "dbx/DbxEngine.h"
#include "dbx/EmlPreview.h"

namespace morvane::dbx::test {
namespace {

namespace fs = std::filesystem;
using morvane::test::TempDir;

// Turns each three bytes into four characters and ends lines with CRLF after 76 of them. Bytes
// missing from the last group count as zero and their characters become '=': the single byte "A"
// gives "QQ==". A closing CRLF is added whatever the length, so a boundary line can follow
// directly.
std::string EmlTestBase64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The casts to uint8_t are needed because char may be signed: a byte such as 0xFF would
        // otherwise widen to a negative number and set the bits of its neighbours too.
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
        // A finished line takes 76 characters plus CRLF, 78 in all, so the remainder is 76 just
        // when the current line is full: at size 76, then at 154 with the first break counted.
        if (out.size() % 78 == 76) out += "\r\n";
    }
    return out + "\r\n";
}

// Every byte value, twice, then a tail: binary content for base64.
std::string EmlTestBinary() {
    // The result is 2 * 256 + 4 = 516 bytes, a multiple of three, so its base64 form carries no
    // padding. It holds NUL, lone CR and lone LF, so a line-end conversion or a C string copy on
    // the way to disk would show as a difference.
    std::string b;
    for (int r = 0; r < 2; ++r)
        for (int i = 0; i < 256; ++i) b.push_back(static_cast<char>(i));
    return b + "tail";
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so a
// comparison with real content fails instead of throwing.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream closes on return, so the code under test finds the whole
// text on disk. Opening follows a symbolic link, which is why the tests write a link's target
// before they create the link.
void WriteAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every entry under root, as paths relative to it.
std::set<std::string> TreeOf(const fs::path& root) {
    // Directories and symbolic links are listed as well as files, and linked directories are not
    // entered. Comparing the whole set therefore catches a stray file as well as a missing one.
    // The iterator throws if root does not exist.
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.insert(e.path().lexically_relative(root).string());
    return names;
}

// Builds one part of a multipart body whose boundary must be B1. Each header line has to bring its
// own CRLF, because the CRLF added after the headers is the blank line that starts the body. The
// CRLF after the body belongs to the next boundary line, not to the content.
std::string Part(const std::string& headers, const std::string& body) {
    return "--B1\r\n" + headers + "\r\n" + body + "\r\n";
}

// A preview folder two levels down in a fresh temp dir, and the message file
// beside the folder.
struct EmlBox {
    // Must stay the first member: folder and eml are initialised from tmp.path(), and members are
    // initialised in the order of their declaration.
    TempDir tmp;
    // The depth gives escaping names somewhere to land: "../../x" taken from here would be a/x,
    // still inside the temp dir, where Outside() finds it.
    fs::path folder = tmp.path() / "a" / "b" / "preview";
    fs::path eml = tmp.path() / "a" / "b" / "message.eml";
    EmlBox() { fs::create_directories(folder); }
    // Overwrites the message file but does not empty the folder, so a second call on the same box
    // would meet the names saved by the first. Tests that loop over cases make a new box for each.
    EmlPreview Read(const std::string& text) {
        WriteAll(eml, text);
        return ReadEmlPreview(eml, folder);
    }
    // What the temp dir holds besides the folder, the message and the
    // folder's own files.
    std::set<std::string> Outside() const {
        // Starts from everything in the temp dir and takes away what belongs there. An empty
        // result means that reading the message left nothing elsewhere in the temp dir; a file
        // planted by a test, such as "victim", is reported too.
        std::set<std::string> t = TreeOf(tmp.path());
        for (const char* known : {"a", "a/b", "a/b/preview", "a/b/message.eml"}) t.erase(known);
        std::set<std::string> out;
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // trailing slash keeps a sibling such as "a/b/preview2" in the result.
        for (const auto& n : t)
            if (n.rfind("a/b/preview/", 0) != 0) out.insert(n);
        return out;
    }
};

// The line break before a boundary belongs to the boundary.
const std::string kEmlTestNotes = "caf\xC3\xA9 = 1\r\nline two with a long tail that goes on";

// The first part has no disposition and becomes the page; the other two are marked as attachments
// and are saved, one through base64 and one through quoted-printable. The same read is checked at
// each stage: header texts, page, attachment records, and the files themselves.
TEST(EmlPreview, MixedMessageGivesDecodedHeadersAndExactAttachments) {
    EmlBox box;
    const std::string binary = EmlTestBinary();
    const std::string text =
        "From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.com>\r\n"
        "To: Bob <bob@example.com>, carol@example.com\r\n"
        "Cc: =?UTF-8?B?w4lsaXNl?= <elise@example.com>\r\n"
        "Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?UTF-8?Q?_aus_K=C3=B6ln?=\r\n"
        "Date: Tue, 12 Mar 2013 10:20:30 +0100\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n"
        "preamble\r\n" +
        Part("Content-Type: text/plain; charset=us-ascii\r\n", "See the files.") +
        Part(
            "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"report.bin\"\r\n",
            EmlTestBase64(binary)) +
        Part(
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "Content-Disposition: attachment; filename*=UTF-8''caf%C3%A9%20notes.txt\r\n",
            "caf=C3=A9 =3D 1\r\nline two with a long tail =\r\nthat goes on") +
        "--B1--\r\n";
    const EmlPreview p = box.Read(text);
    ASSERT_TRUE(p.ok) << p.error;
    // In a Q word "_" stands for a space and "=F6" for the Latin-1 byte F6, which comes out as the
    // UTF-8 pair C3 B6. The address after the word is plain text and stays as it is.
    EXPECT_EQ(p.from, "J\xC3\xB6rg M\xC3\xBCller <joerg@example.com>");
    EXPECT_EQ(p.to, "Bob <bob@example.com>, carol@example.com");
    EXPECT_EQ(p.cc, "\xC3\x89lise <elise@example.com>");
    // The blank between the two encoded words is dropped; the space in front of "aus" comes from
    // the "_" that opens the second word. The literal is split because a hex escape takes every
    // hex digit that follows, so "\x9Fe" would be read as one escape.
    EXPECT_EQ(p.subject,
              "Gr\xC3\xBC\xC3\x9F"
              "e aus K\xC3\xB6ln");
    EXPECT_EQ(p.date, "Tue, 12 Mar 2013 10:20:30 +0100");
    EXPECT_NE(p.html.find("<pre"), std::string::npos);
    EXPECT_NE(p.html.find("See the files."), std::string::npos);

    ASSERT_EQ(p.attachments.size(), 2u);
    const EmlAttachment& a = p.attachments[0];
    EXPECT_EQ(a.name, "report.bin");
    EXPECT_EQ(a.path, box.folder / "report.bin");
    // The size is that of the decoded content, 516 bytes, not of the 688 base64 characters and
    // their line ends.
    EXPECT_EQ(a.size, binary.size());
    EXPECT_EQ(a.contentType, "application/octet-stream");
    EXPECT_EQ(ReadAll(a.path), binary);
    const EmlAttachment& b = p.attachments[1];
    // The name comes from the filename* form: the charset stands before the two quotes, and %C3%A9
    // and %20 are percent-coded bytes, here an e with acute accent and a space.
    EXPECT_EQ(b.name, "caf\xC3\xA9 notes.txt");
    EXPECT_EQ(b.path, box.folder / "caf\xC3\xA9 notes.txt");
    EXPECT_EQ(b.contentType, "text/plain");
    // Quoted-printable turns "=3D" into "=" and removes "=" at a line end together with its CRLF,
    // which joins "tail " and "that". The real CRLF after "= 1" stays.
    EXPECT_EQ(ReadAll(b.path), kEmlTestNotes);
    EXPECT_EQ(b.size, kEmlTestNotes.size());

    struct stat st {};
    // Asserted, because the mode check below would otherwise read a struct that was never filled.
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode has to be
    // exactly 0644.
    ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(TreeOf(box.folder), (std::set<std::string>{"report.bin", "caf\xC3\xA9 notes.txt"}));
    EXPECT_TRUE(box.Outside().empty());
}

// All the parts go through one message, so the names compete for the same folder in message order.
// Each part has its own content, which shows that no later attachment overwrote an earlier one.
TEST(EmlPreview, HostileNamesStayInsideTheFolderAndTakeUniqueNames) {
    EmlBox box;
    // A link in the folder pointing out of it must not be written through.
    WriteAll(box.tmp.path() / "victim", "keep");
    // The link takes the name "x" before the read, so the attachment "../../x", cut to its base
    // name, has to become "x(1)".
    fs::create_symlink(box.tmp.path() / "victim", box.folder / "x");
    struct Case {
        std::string filenameHeader;  // the Content-Disposition line
        std::string savedAs;
    };
    // The order decides the numbers: the part without a name takes "attachment", so the later ".."
    // gets "attachment(1)". A long name is cut to 200 bytes with its extension kept, 196 + 4, and
    // the number counts towards the limit: 193 + 3 + 4. The name "message.eml" is free, since the
    // message itself lies outside the folder.
    const std::vector<Case> cases = {
        {"attachment; filename=\"../../x\"", "x(1)"},
        {"attachment; filename=\"/etc/passwd\"", "passwd"},
        {"attachment; filename=\"..\\\\..\\\\win.ini\"", "win.ini"},
        {"attachment", "attachment"},
        {"attachment; filename=\"..\"", "attachment(1)"},
        {"attachment; filename=\"same.txt\"", "same.txt"},
        {"attachment; filename=\"same.txt\"", "same(1).txt"},
        {"attachment; filename=\"message.eml\"", "message.eml"},
        {"attachment; filename=\"" + std::string(250, 'n') + ".pdf\"", std::string(196, 'n') + ".pdf"},
        {"attachment; filename=\"" + std::string(250, 'n') + ".pdf\"", std::string(193, 'n') + "(1).pdf"},
    };
    std::string text = "Subject: names\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n";
    for (size_t i = 0; i < cases.size(); ++i)
        text += Part(
            "Content-Type: application/octet-stream\r\nContent-Disposition: " + cases[i].filenameHeader + "\r\n",
            "content " + std::to_string(i));
    text += "--B1--\r\n";
    const EmlPreview p = box.Read(text);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.attachments.size(), cases.size());
    // The link planted above is part of the folder's tree, so the set starts with it.
    std::set<std::string> expected = {"x"};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].filenameHeader);
        const EmlAttachment& a = p.attachments[i];
        EXPECT_EQ(a.path, box.folder / cases[i].savedAs);
        EXPECT_EQ(a.name.find('/'), std::string::npos);
        EXPECT_EQ(ReadAll(a.path), "content " + std::to_string(i));
        expected.insert(cases[i].savedAs);
    }
    EXPECT_EQ(TreeOf(box.folder), expected);
    EXPECT_EQ(ReadAll(box.tmp.path() / "victim"), "keep");
    EXPECT_EQ(box.Outside(), (std::set<std::string>{"victim"}));
    // The attachment called "message.eml" must not have replaced the message it came from.
    EXPECT_EQ(ReadAll(box.eml), text);

    // The saved copies are deleted by their file names; the link stays.
    std::vector<std::string> saved;
    // DeleteSavedAttachments takes bare file names relative to the folder, so the directory is
    // stripped from each saved path.
    for (const EmlAttachment& a : p.attachments) saved.push_back(a.path.filename().string());
    DeleteSavedAttachments(box.folder, saved);
    EXPECT_EQ(TreeOf(box.folder), (std::set<std::string>{"x"}));
    EXPECT_EQ(ReadAll(box.tmp.path() / "victim"), "keep");
}

// The HTML sits in a multipart/alternative inside a multipart/related whose other parts are the
// images. The page is checked from both sides: strings that must be gone, and markup that must
// survive, so emptying the page would not pass.
TEST(EmlPreview, HtmlPageRunsAndFetchesNothingAndShowsInlineImages) {
    EmlBox box;
    const std::string logo = "\x89PNG\r\n\x1a\n logo bytes";
    const std::string chart = "GIF89a chart";
    // Mixes the spellings a simple text match would miss: upper-case tags and attributes, an
    // unquoted handler, "&#115;" for the "s" of javascript, a blank before an upper-case HTTPS, an
    // address without a scheme, and URLs inside CSS.
    const std::string html =
        "<html><head><title>T</title><script>alert(1)</script><style>body{background:url(http://t/bg.png)}"
        "</style></head>"
        "<body onload=\"track()\" bgcolor=\"white\"><p ONCLICK=x()>Hello <b>there</b></p>"
        "<img src=\"http://tracker.example/pixel.gif\" width=1>"
        "<img src='cid:logo@example.com' alt=\"logo\">"
        "<img src=\"cid:chart%40example.com\">"
        "<img src=\"java&#115;cript:alert(2)\"><img src=\" HTTPS://x/y\">"
        "<a href=\"https://phish.example/\">link</a> <a href=\"mailto:bob@example.com\">mail</a>"
        "<iframe src=\"ftp://x/\">inside</iframe><object data=\"a.swf\"><embed src=\"a.swf\"></object>"
        "<form action=\"http://x/\"><input name=q></form><SCRIPT src=//x/a.js></SCRIPT>"
        "<div style=\"background-image: url('http://x/i.png')\">end</div></body></html>";
    const std::string text =
        "Subject: html\r\nContent-Type: multipart/related; boundary=B1\r\n\r\n" +
        Part("Content-Type: multipart/alternative; boundary=B2\r\n",
             "--B2\r\nContent-Type: text/plain\r\n\r\nplain alternative\r\n"
             "--B2\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                 EmlTestBase64(html) + "--B2--") +
        Part(
            "Content-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@example.com>\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Disposition: inline\r\n",
            EmlTestBase64(logo)) +
        Part("Content-Type: image/gif\r\nContent-ID: <chart@example.com>\r\nContent-Transfer-Encoding: base64\r\n",
             EmlTestBase64(chart)) +
        "--B1--\r\n";
    const EmlPreview p = box.Read(text);
    ASSERT_TRUE(p.ok) << p.error;
    const std::string& h = p.html;
    // Some strings cover several sources: "track" stands in the onload handler and in the image
    // host, "http" also rules out the https link, "//x" the address without a scheme, and "inside"
    // is the text between the iframe tags.
    for (const char* banned : {"script", "alert", "onload", "onclick", "track", "http", "ftp:", "//x", "iframe",
                               "inside", "<object", "<embed", "<form", "<input", "a.swf", "<title"}) {
        // The search runs on a lower-case copy so that SCRIPT or ONCLICK left in the page would be
        // found too.
        std::string lower = h;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(lower.find(banned), std::string::npos) << banned << " in " << h;
    }
    EXPECT_NE(h.find("Hello <b>there</b>"), std::string::npos) << h;
    // The cid: reference is matched to the part's Content-ID without its angle brackets and
    // replaced by the saved file's name alone.
    EXPECT_NE(h.find("<img src=\"logo.png\" alt=\"logo\">"), std::string::npos) << h;
    // "%40" in the reference has to be decoded to "@" before it equals the Content-ID. The part
    // gives no name, so both the file and the rewritten src use "attachment".
    EXPECT_NE(h.find("<img src=\"attachment\">"), std::string::npos) << h;
    EXPECT_NE(h.find("href=\"mailto:bob@example.com\""), std::string::npos) << h;
    EXPECT_NE(h.find(">end</div>"), std::string::npos) << h;
    // Of the two alternatives only the HTML one is shown; the plain text must not be added to the
    // page.
    EXPECT_EQ(h.find("plain alternative"), std::string::npos);
    EXPECT_EQ(h.rfind("<html>", 0), 0u);
    EXPECT_EQ(h.substr(h.size() - 7), "</html>");

    // The images referenced by cid: are the saved parts; the alternatives are not saved.
    ASSERT_EQ(p.attachments.size(), 2u);
    EXPECT_EQ(p.attachments[0].path, box.folder / "logo.png");
    EXPECT_EQ(ReadAll(p.attachments[0].path), logo);
    EXPECT_EQ(p.attachments[0].contentType, "image/png");
    EXPECT_EQ(p.attachments[1].path, box.folder / "attachment");
    EXPECT_EQ(ReadAll(p.attachments[1].path), chart);
}

// An attached message counts as one attachment and is not opened for its own parts or headers, so
// the subject stays "fwd". Without a file name it is saved as "attachment.eml".
TEST(EmlPreview, AttachedMessageIsSavedWholeAndItsBodyNotShown) {
    EmlBox box;
    const std::string inner = "Subject: inner\r\nFrom: x@example.com\r\n\r\ninner body\r\n";
    const EmlPreview p = box.Read("Subject: fwd\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n" +
                                  Part("Content-Type: text/plain\r\n", "outer body") +
                                  Part("Content-Type: message/rfc822\r\n", inner) +
                                  Part("Content-Type: message/rfc822\r\nContent-Disposition: attachment; "
                                       "filename=\"old.eml\"\r\n",
                                       inner) +
                                  "--B1--\r\n");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.subject, "fwd");
    EXPECT_NE(p.html.find("outer body"), std::string::npos);
    EXPECT_EQ(p.html.find("inner body"), std::string::npos);
    ASSERT_EQ(p.attachments.size(), 2u);
    EXPECT_EQ(p.attachments[0].path, box.folder / "attachment.eml");
    EXPECT_EQ(p.attachments[1].path, box.folder / "old.eml");
    for (const EmlAttachment& a : p.attachments) {
        EXPECT_EQ(a.contentType, "message/rfc822");
        const std::string saved = ReadAll(a.path);
        EXPECT_EQ(a.size, saved.size());
        EXPECT_NE(saved.find("Subject: inner"), std::string::npos);
        EXPECT_NE(saved.find("inner body"), std::string::npos);
    }
}

// Whatever the source encoding, the page holds UTF-8 text in a pre element with CRLF turned into
// LF. The message has no multipart, so the top-level body itself is the text and nothing is saved.
TEST(EmlPreview, PlainTextInItsCharsetIsEscapedInPre) {
    struct Case {
        const char* name;
        std::string headers, body, shown;
    };
    // Escaping works on the text as received: "&amp;" in the mail is shown literally and so
    // becomes "&amp;amp;". With a missing or unknown charset, a byte that is not valid UTF-8 is
    // still read as a character: E9 gives C3 A9, and A9 gives C2 A9.
    const std::vector<Case> cases = {
        {"latin-1 8bit", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n",
         "caf\xE9 <b>&amp;</b>\r\n", "caf\xC3\xA9 &lt;b&gt;&amp;amp;&lt;/b&gt;\n"},
        {"latin-1 quoted-printable",
         "Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "Gr=FC=DFe\r\n",
         "Gr\xC3\xBC\xC3\x9F"
         "e\n"},
        {"no charset, not utf-8", "Content-Type: text/plain\r\n", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"unknown charset", "Content-Type: text/plain; charset=x-nothing\r\n", "ok \xA9", "ok \xC2\xA9"},
        {"no content type at all", "", "just text", "just text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmlBox box;
        const EmlPreview p = box.Read("Subject: =?ISO-8859-1?Q?Caf=E9?=\r\n" + c.headers + "\r\n" + c.body);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.subject, "Caf\xC3\xA9");
        // Both tags are part of the searched string, so the element must hold exactly this text,
        // with nothing added before or after it.
        EXPECT_NE(p.html.find("<pre style=\"white-space: pre-wrap\">" + c.shown + "</pre>"), std::string::npos)
            << p.html;
        EXPECT_TRUE(p.attachments.empty());
        EXPECT_TRUE(TreeOf(box.folder).empty());
    }
}

// For input this broken the test fixes only what must hold whatever was recovered: the ok flag,
// each file inside the folder, its recorded size, and no file without a record.
TEST(EmlPreview, DamagedInputEndsCleanlyInsideTheFolder) {
    const std::string binary = EmlTestBinary();
    const std::string encoded = EmlTestBase64(binary);
    // Builds 400 multiparts inside each other, N0 to N399, none of them closed, with one
    // attachment in the innermost. Code that goes one call deeper per level is put under strain
    // here; whether deep.txt is saved is left open.
    std::string nested = "Content-Type: multipart/mixed; boundary=N0\r\n\r\n";
    for (int i = 1; i < 400; ++i)
        nested += "--N" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=N" + std::to_string(i) +
                  "\r\n\r\n";
    nested += "--N399\r\nContent-Disposition: attachment; filename=deep.txt\r\n\r\ndeep\r\n";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The noise string gives its length, 10, because the literal starts with NUL and would
    // otherwise be taken as empty. The truncated case has to stay last, since the check after the
    // loop picks it with back().
    const std::vector<Case> cases = {
        {"empty file", "", false},
        {"binary noise", std::string("\0\xff\x01--\r\n\r\n\x80", 10), false},
        {"boundary never given", "Content-Type: multipart/mixed\r\n\r\n--\r\n--\r\n", true},
        {"broken base64", "Content-Transfer-Encoding: base64\r\nContent-Type: image/png\r\n\r\n!!!*=*=QQ==Zm9v", true},
        {"deep nesting", nested, true},
        {"truncated attachment",
         "Subject: cut\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n" +
             Part("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=a.pdf\r\n",
                  encoded.substr(0, 301)),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmlBox box;
        const EmlPreview p = box.Read(c.text);
        EXPECT_EQ(p.ok, c.ok) << p.error;
        EXPECT_TRUE(box.Outside().empty());
        for (const EmlAttachment& a : p.attachments) {
            EXPECT_EQ(a.path.parent_path(), box.folder);
            EXPECT_EQ(fs::file_size(a.path), a.size);
        }
        // Equal counts mean that no temporary or half-written file stays behind without a record.
        EXPECT_EQ(TreeOf(box.folder).size(), p.attachments.size());
    }
    // What the cut attachment holds is the start of what was encoded.
    EmlBox box;
    const EmlPreview p = box.Read(cases.back().text);
    ASSERT_EQ(p.attachments.size(), 1u);
    const std::string saved = ReadAll(p.attachments[0].path);
    // The cut keeps 301 characters, of which 6 are line ends, leaving 295 of base64. That is 73
    // whole groups, or 219 bytes, and three characters more, so 200 is a bound that does not
    // depend on how the unfinished group is treated.
    EXPECT_GE(saved.size(), 200u);
    EXPECT_EQ(saved, binary.substr(0, saved.size()));
}

// A carved message whose first header line was damaged does not parse as a
// message: its text is shown as it is (escaped, Windows-1252 read as such),
// and nothing is saved beside it.
TEST(EmlPreview, TextThatDoesNotParseIsShownAsText) {
    struct Case {
        const char* name;
        std::string text;
        bool asText;
        std::vector<std::string> shown;  // in the page
    };
    // ": nobody" has a colon but an empty name, so the multipart header below it is not acted on
    // and "--B1" appears in the page. Bytes that are valid UTF-8 are kept as UTF-8; otherwise 93
    // and 94 become curly quotes. The last case is the counterpart: a proper message, with asText
    // false.
    const std::vector<Case> cases = {
        {"first line without a name",
         "a@x.org>\r\nSubject: <b>s</b>\r\n\r\nbody \x93quoted\x94\r\n",
         true,
         {"a@x.org&gt;", "Subject: &lt;b&gt;s&lt;/b&gt;", "body \xE2\x80\x9Cquoted\xE2\x80\x9D"}},
        {"a name that is not there",
         ": nobody\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n--B1\r\n\r\npart\r\n",
         true,
         {": nobody", "--B1", "part"}},
        {"UTF-8 text", "caf\xC3\xA9 menu\r\n\r\nsoup", true, {"caf\xC3\xA9 menu"}},
        {"a message", "From: a@x.org\r\n\r\nbody text\r\n", false, {"body text"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmlBox box;
        const EmlPreview p = box.Read(c.text);
        // Falling back to plain text counts as success, so callers must look at asText, not ok, to
        // tell the two apart.
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.asText, c.asText);
        for (const std::string& s : c.shown) EXPECT_NE(p.html.find(s), std::string::npos) << s << "\n" << p.html;
        EXPECT_TRUE(p.attachments.empty());
        EXPECT_TRUE(TreeOf(box.folder).empty());
        EXPECT_TRUE(box.Outside().empty());
    }
}

TEST(EmlPreview, MissingFileOrFolderIsAnErrorNotAThrow) {
    EmlBox box;
    WriteAll(box.eml, "Subject: x\r\n\r\nbody");
    // Each pair breaks one thing only: the message is absent, the folder is absent, or the message
    // path names a directory.
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {box.tmp.path() / "none.eml", box.folder},
        {box.eml, box.tmp.path() / "no-folder"},
        {box.folder, box.folder},  // a directory is not a message file
    };
    for (const auto& [eml, folder] : cases) {
        const EmlPreview p = ReadEmlPreview(eml, folder);
        EXPECT_FALSE(p.ok) << eml;
        EXPECT_FALSE(p.error.empty());
    }
}

// Header values with RFC 2047 encoded words, decoded as Python's email
// package decodes them (decode_header and make_header): each encoded word on
// its own, adjacent words of one charset joined (a character split over two
// of them whole again), the blanks between two words dropped, a space
// between a word and text beside it. Among them the values the listing got
// wrong: base64 words after a padded one, three folded words.
TEST(EmlPreview, EncodedWordsDecodeAsPythonsEmailDecodesThem) {
    // Comes first because the expected values are computed by a python3 run and not written down
    // here.
    REQUIRE_TOOL("python3");
    // Each word has to be decoded before the results are joined: "QUI=" is "AB" and "REVG" is
    // "DEF", and gluing the base64 together would leave padding in the middle. The opposite holds
    // for characters: "8J+O" gives F0 9F 8E and "rw==" gives AF, which form one character only
    // after joining.
    const std::vector<std::string> values = {
        "=?utf-8?B?QUI=?= =?utf-8?B?REVG?=",
        "=?utf-8?B?QUJD?= =?utf-8?B?REVGRw==?= =?utf-8?B?SElKS0xNTk9QUVJTVFVWV1hZWg==?=",
        "=?utf-8?B?QUI=?=\r\n =?utf-8?B?Q0RFRkc=?=\r\n\t=?utf-8?B?SElKS0xNTk9QUVJTVFU=?=",
        "=?utf-8?B?8J+O?= =?utf-8?B?rw==?= Target",
        "Hello =?utf-8?Q?W=C3=B6rld?= and more",
        "=?iso-8859-1?Q?caf=E9?= =?utf-8?Q?=C3=A9t=C3=A9?=",
        "=?UTF-8?q?a_b?=  =?utf-8?Q?c?=",
        "Re: =?windows-1252?Q?=93quoted=94?=(note)",
        "=?utf-8?Q?a?=b",
        "x=?utf-8?Q?b?=",
        "=?utf-8?B?w6k?=",
        "no words at all",
        "=?utf-8?Q?unclosed",
        "=?utf-8?X?bad?= encoding",
        "  =?utf-8?Q?lead?=",
    };
    TempDir tmp;
    const fs::path py = tmp.path() / "decode.py";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it runs. The raw string passes \n and \x00 to Python as escapes. Python replaces line
    // breaks in a result by a visible \n, which keeps the output at one line for each value.
    std::ofstream(py) << R"PY(import sys
from email.header import decode_header, make_header
for line in open(sys.argv[1], encoding='utf-8').read().split('\n\x00\n')[:-1]:
    print(str(make_header(decode_header(line))).replace('\n', '\\n'))
)PY";
    const fs::path in = tmp.path() / "values.txt";
    std::string joined;
    // Folded values contain line breaks themselves, so a NUL between two LFs separates them. The
    // length 3 is needed because the literal would otherwise end at its NUL. The separator also
    // follows the last value, and the script drops the empty piece after it.
    for (const std::string& v : values) joined += v + std::string("\n\0\n", 3);
    WriteAll(in, joined);
    const auto run = morvane::test::RunShell("python3 '" + py.string() + "' '" + in.string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream theirs(run.output);
    // Output lines are matched to values by position alone, so both sides must go through the
    // values in the same order.
    for (const std::string& v : values) {
        std::string want;
        ASSERT_TRUE(std::getline(theirs, want)) << v;
        EXPECT_EQ(DecodeHeaderText(v), want) << v;
    }
}

TEST(EmlPreview, SafeAttachmentNameKeepsABaseNameOnly) {
    // A cut at 200 bytes would fall inside the first two-byte character, so that character is
    // dropped whole and 199 bytes remain.
    const std::string longUtf8 = std::string(199, 'a') + "\xC3\xA9\xC3\xA9";  // 203 bytes
    const std::string longWithExt = std::string(250, 'b') + ".pdf";
    // Both "/" and "\" end a directory part, and control characters are removed. Names that come
    // out empty, blank, "." or ".." become "attachment". Cutting 199 letters plus two blanks and
    // "d" at 200 leaves one blank at the end, which is trimmed as well.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"../../x", "x"},
        {"..\\..\\Windows\\win.ini", "win.ini"},
        {"/etc/passwd", "passwd"},
        {"dir/", "attachment"},
        {"", "attachment"},
        {".", "attachment"},
        {"..", "attachment"},
        {"  ", "attachment"},
        {std::string("a\0b\r\n\x1b\x7f"
                     "c.txt",
                     12),
         "abc.txt"},
        {std::string("..\0/..", 6), "attachment"},
        {".hidden", ".hidden"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
        {longUtf8, std::string(199, 'a')},
        {longWithExt, std::string(196, 'b') + ".pdf"},
        {std::string(300, '.'), std::string(200, '.')},
        {std::string(199, 'c') + "  d", std::string(199, 'c')},
    };
    for (const auto& [in, out] : cases) {
        const std::string got = SafeAttachmentName(in);
        EXPECT_EQ(got, out) << in;
        // Cleaning a cleaned name must change nothing, so a caller may pass a name through twice.
        // This also catches a cut that leaves a new trailing blank or half a character.
        EXPECT_EQ(SafeAttachmentName(got), got);
        EXPECT_LE(got.size(), 200u);
    }
}

TEST(EmlPreview, WipeFileZeroesRegularFilesOnly) {
    TempDir tmp;
    const std::string content(70000, 'm');  // more than one write chunk
    const fs::path plain = tmp.path() / "last.eml";
    WriteAll(plain, content);
    ASSERT_TRUE(WipeFile(plain));
    // The file keeps its length and its name; only the content is replaced by zeros.
    EXPECT_EQ(ReadAll(plain), std::string(content.size(), '\0'));

    const fs::path readOnly = tmp.path() / "ro.eml";
    WriteAll(readOnly, "secret");
    // Set after the file is written, because the owner may lose write access here. Wiping must
    // succeed all the same, and reading stays allowed so that the result can be checked.
    fs::permissions(readOnly, fs::perms::owner_read);
    EXPECT_TRUE(WipeFile(readOnly));
    EXPECT_EQ(ReadAll(readOnly), std::string(6, '\0'));

    const fs::path target = tmp.path() / "target";
    WriteAll(target, "keep");
    fs::create_symlink(target, tmp.path() / "link.eml");
    // Refusing the link matters because writing through it would zero a file elsewhere.
    EXPECT_FALSE(WipeFile(tmp.path() / "link.eml"));
    EXPECT_EQ(ReadAll(target), "keep");
    EXPECT_FALSE(WipeFile(tmp.path() / "missing.eml"));
    EXPECT_FALSE(WipeFile(tmp.path()));
}

TEST(EmlPreview, DeleteSavedAttachmentsRemovesOnlyFolderFiles) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "preview";
    fs::create_directories(folder / "sub");
    for (const char* n : {"a.pdf", "b(1).txt", "keep.txt"}) WriteAll(folder / n, "x");
    WriteAll(tmp.path() / "victim", "x");
    WriteAll(folder / "sub" / "inner", "x");
    // Only bare names of files directly in the folder are acted on. "/tmp" is a case of its own:
    // joining a folder with an absolute path yields the absolute path alone. A directory, a name
    // with a separator and an absent file are passed over without an exception.
    DeleteSavedAttachments(folder, {"a.pdf", "b(1).txt", "../victim", "/tmp", "sub/inner", "sub", "absent"});
    // The tree is taken from the temp dir, not the folder, so that the loss of "victim" would be
    // seen.
    EXPECT_EQ(TreeOf(tmp.path()),
              (std::set<std::string>{"preview", "preview/keep.txt", "preview/sub", "preview/sub/inner", "victim"}));
}

// The DBX writer's preview run writes a deleted message found by the carver
// as an EML into the preview folder; its attachment, named like the EML
// itself, takes another name beside it.
TEST(EmlPreview, ReadsTheMessageOfTheWritersPreviewRun) {
    TempDir tmp;
    const std::string pdf = "%PDF-1.4 recovered body bytes\n";
    // The damaged first line still has a name and a colon, so the text parses as a message. The
    // attachment's file name equals the subject plus ".eml", which provokes the clash with the
    // recovered file.
    const std::string text =
        "rn-Path: <a@example.com>\r\nFrom: Alice <a@example.com>\r\nTo: Bob <b@example.com>\r\nSubject: Hello\r\n"
        "Date: Mon, 1 Jan 2007 10:00:00 +0100\r\nContent-Type: multipart/mixed; boundary=B1\r\n\r\n" +
        Part("Content-Type: text/plain\r\n", "Hi Bob") +
        Part(
            "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=Hello.eml\r\n",
            EmlTestBase64(pdf)) +
        "--B1--\r\n";
    DbxGen gen;
    gen.Free(text, {DbxGen::Slot(0), DbxGen::Slot(1), DbxGen::Slot(2)});
    const std::string dbx = (tmp.path() / "Inbox.dbx").string();
    gen.Save(dbx);
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    DbxData data;
    data.m_strFilePath = dbx;
    data.m_strFileName = "Inbox.dbx";
    // The scan runs before saving, and the same data object is handed to both calls.
    engine.ScanFile(data);
    const fs::path preview = tmp.path() / "preview";
    // The test does not create the preview folder, so this run has to; ReadEmlPreview reports an
    // error for a folder that does not exist.
    ASSERT_TRUE(engine.SaveMessages(DbxRun::Preview, data, preview.string(), 0));
    ASSERT_EQ(sink.previews.size(), 1u);
    const fs::path eml = sink.previews[0];
    // Read before the preview so that the later comparison can show the EML was not overwritten by
    // the attachment of the same name.
    const std::string emlBytes = ReadAll(eml);

    const EmlPreview p = ReadEmlPreview(eml, preview);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.subject, "Hello");
    EXPECT_EQ(p.from, "Alice <a@example.com>");
    EXPECT_NE(p.html.find("Hi Bob"), std::string::npos);
    ASSERT_EQ(p.attachments.size(), 1u);
    EXPECT_EQ(p.attachments[0].name, "Hello.eml");
    // The writer's file already holds "Hello.eml" in this folder, so the saved copy takes a number
    // while its display name stays as the message gave it.
    EXPECT_EQ(p.attachments[0].path, preview / "Hello(1).eml");
    EXPECT_EQ(ReadAll(p.attachments[0].path), pdf);
    EXPECT_EQ(ReadAll(eml), emlBytes);

    // Clearing: the last message zeroed, the saved copies deleted by name.
    ASSERT_TRUE(WipeFile(eml));
    EXPECT_EQ(ReadAll(eml), std::string(emlBytes.size(), '\0'));
    // Only the attachment is named here; the zeroed EML is not in the list.
    DeleteSavedAttachments(preview, {p.attachments[0].path.filename().string()});
    EXPECT_FALSE(fs::exists(p.attachments[0].path));
}

}  // namespace
}  // namespace morvane::dbx::test
