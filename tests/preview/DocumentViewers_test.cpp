// The document viewers driven through the preview pane over a FAT volume
// made and scanned at test time, offscreen: web pages (one that tries to
// load from a local server, run a script and open local files), PDF files
// (a hand-written one and a damaged one), the size limits, Office documents
// through LibreOffice and without it, and the converter's process handling
// with stand-in converters.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QPdfView>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../save/SaveTestSupport.h"
#include "PreviewVolume.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "gui/preview/DocumentViewer.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "gui/ui/MessageBox.h"
#include "preview/PreviewClass.h"
#include "preview/PreviewFile.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

void GrabDocument(QWidget* w, const std::string& name) { test::SaveScreenGrab(w, "documents-" + name); }

void WriteDocumentText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The local server every remote reference of the hostile page points to.
struct Server {
    QTcpServer server;
    int connections = 0;
    Server() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                s->deleteLater();
            }
        });
    }
};
Server& TheServer() {
    static Server* server = new Server;  // lives as long as the process
    return *server;
}

// A one-page PDF: a blue bar and a line of text, with exact xref offsets.
std::string SmallPdf() {
    const std::string content = "0 0 1 rg 20 20 160 30 re f BT /F1 18 Tf 20 80 Td (Hello PDF) Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 120] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

struct DocumentVolume {
    fs::path image;
    fs::path tallPicture;  // a local picture the hostile page names
    bool haveDocx = false;
    std::string failure;
};

DocumentVolume MakeDocumentVolume(const fs::path& dir) {
    DocumentVolume v;
    const fs::path files = dir / "files";
    fs::create_directories(files);
    v.tallPicture = dir / "tall.png";
    QImage tall(300, 900, QImage::Format_RGB32);
    tall.fill(Qt::red);
    if (!tall.save(QString::fromStdString(v.tallPicture.string()))) return v.failure = "cannot write tall.png", v;

    // A page without a charset: Windows-1252 (0xE9 e acute, 0x80 the euro sign).
    WriteDocumentText(files / "page.htm", "<html><body><h1>Hello page</h1><p>Caf\xE9 costs \x80 5</p></body></html>");
    const std::string port = std::to_string(TheServer().server.serverPort());
    const std::string remote = "http://127.0.0.1:" + port + "/";
    WriteDocumentText(files / "hostile.htm",
                      "<html><head><meta charset=\"utf-8\">"
                      "<link rel=\"stylesheet\" href=\"" +
                          remote +
                          "style.css\">"
                          "<style>@import url(" +
                          remote +
                          "import.css);</style>"
                          "<script>document.write('INJECTED');</script></head>"
                          "<body background=\"" +
                          remote +
                          "back.png\"><p>Visible text Gr\xC3\xBC\xC3\x9F"
                          "e</p>"
                          "<img src=\"" +
                          remote +
                          "pixel.png\">"
                          "<img src=\"file://" +
                          v.tallPicture.string() +
                          "\">"
                          "<p><a href=\"file:///etc/passwd\">local link</a></p>"
                          "<iframe src=\"" +
                          remote + "frame.html\"></iframe></body></html>");
    // Exactly at the size limit, padded inside a comment.
    std::string big = "<html><body><p>Big page</p><!--";
    const std::string end = "--></body></html>";
    big += std::string(kDocumentPreviewLimit - big.size() - end.size(), 'x') + end;
    WriteDocumentText(files / "big.htm", big);
    WriteDocumentText(files / "doc.pdf", SmallPdf());
    std::string broken = "%PDF-1.4\n";
    for (int i = 0; i < 3000; ++i) broken += static_cast<char>('A' + (i * 7) % 26);
    WriteDocumentText(files / "broken.pdf", broken);
    // A saved web archive: its HTML part in quoted-printable UTF-8, beside a picture.
    WriteDocumentText(
        files / "mail.mht",
        "MIME-Version: 1.0\r\nContent-Type: multipart/related;\r\n\tboundary=\"----=_Part_1\"\r\n\r\n"
        "This is a multi-part message.\r\n------=_Part_1\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n<html><body><p>Archived =C3=A9t=C3=A9 pa=\r\nge</p>"
        "<img src=3D\"" +
            remote +
            "mht.png\"></body></html>\r\n------=_Part_1\r\nContent-Type: image/png\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n------=_Part_1--\r\n");
    WriteDocumentText(
        files / "picture.mht",
        "Content-Type: multipart/related; boundary=b1\r\n\r\n--b1\r\nContent-Type: image/png\r\n\r\nxx\r\n"
        "--b1--\r\n");
    WriteDocumentText(files / "sheet.xls", "not really a spreadsheet");
    std::vector<std::string> names = {"page.htm",   "hostile.htm", "big.htm",     "doc.pdf",
                                      "broken.pdf", "mail.mht",    "picture.mht", "sheet.xls"};
    int status = 0;
    if (test::HaveTool("soffice")) {
        WriteDocumentText(files / "letter.txt", "Hello from the letter\n");
        RunCommand("cd " + ShellQuote(files.string()) + " && soffice --headless --norestore -env:UserInstallation=" +
                       ShellQuote("file://" + (dir / "profile").string()) +
                       " --convert-to docx letter.txt >/dev/null 2>&1",
                   &status);
        v.haveDocx = status == 0 && fs::exists(files / "letter.docx");
        if (!v.haveDocx) return v.failure = "soffice did not make letter.docx", v;
        names.push_back("letter.docx");
    }

    v.image = dir / "documents.img";
    if (std::string why = test::MakeFatImage(v.image, "DOCUMENTS", files, names); !why.empty())
        return v.failure = why, v;
    return v;
}

std::vector<QString>& Messages() {
    static std::vector<QString> texts;
    return texts;
}

int RecordMessage(CMessageBox& box) {
    Messages().push_back(box.Text());
    return 1;
}

std::vector<fs::path> TempFolderEntries() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(PreviewTempFolder(), ec)) out.push_back(e.path());
    return out;
}

int BluePixels(const QImage& image) {
    int n = 0;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb p = rgb.pixel(x, y);
            if (qBlue(p) > 200 && qRed(p) < 80 && qGreen(p) < 80) ++n;
        }
    return n;
}

class DocumentViewersTest : public test::PreviewVolumeTest<DocumentVolume, MakeDocumentVolume> {
protected:
    void SetUp() override {
        REQUIRE_TOOL("mkfs.vfat");
        REQUIRE_TOOL("mcopy");
        ASSERT_TRUE(TheServer().server.isListening());
        OpenPane(640, 420);
        if (HasFatalFailure()) return;
        RegisterDocumentViewers();
        Messages().clear();
        CMessageBox::SetAutoAnswer(RecordMessage);
    }

    void TearDown() override {
        ClosePane();
        CMessageBox::SetAutoAnswer(nullptr);
        RegisterPreviewViewer(PREVIEW_DOCUMENT, nullptr);
    }

    FoundHandle File(const std::string& name) {
        return test::FoundFileNamed(app, QString::fromStdString(name).toStdU16String());
    }

    template <class T>
    T* Shown() const {
        return pane->ViewerHost()->findChild<T*>(QString(), Qt::FindDirectChildrenOnly);
    }
};

TEST_F(DocumentViewersTest, WebPageShowsItsTextInItsCharset) {
    ASSERT_TRUE(pane->ShowPreview(File("page.htm")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    auto* view = Shown<CHtmlPreview>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->objectName(), QStringLiteral("8992"));
    EXPECT_TRUE(view->toPlainText().contains(QStringLiteral("Hello page")));
    EXPECT_TRUE(view->toPlainText().contains(QString::fromUtf8("Caf\xC3\xA9 costs \xE2\x82\xAC 5")))
        << view->toPlainText().toStdString();
    EXPECT_EQ(app.preview.m_bDocumentPreviewOk, 1);
    GrabDocument(pane.get(), "page");
}

TEST_F(DocumentViewersTest, HostilePageLoadsNothingRunsNothingAndOpensNoLink) {
    Server& server = TheServer();
    const int before = server.connections;
    ASSERT_TRUE(pane->ShowPreview(File("hostile.htm")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    auto* view = Shown<CHtmlPreview>();
    ASSERT_NE(view, nullptr);
    QTest::qWait(400);
    EXPECT_EQ(server.connections, before) << "the page reached the server";
    EXPECT_FALSE(server.server.hasPendingConnections());
    const QString text = view->toPlainText();
    EXPECT_TRUE(
        text.contains(QString::fromUtf8("Visible text Gr\xC3\xBC\xC3\x9F"
                                        "e")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("INJECTED")));
    EXPECT_GT(view->RefusedResources(), 0);
    // The local 300 x 900 picture was not read: the page stays short.
    EXPECT_LT(view->document()->size().height(), 600) << "a local picture was loaded";
    GrabDocument(pane.get(), "hostile");

    // A click on the file: link opens nothing.
    EXPECT_FALSE(view->openLinks());
    EXPECT_FALSE(view->openExternalLinks());
    QTextCursor link = view->document()->find(QStringLiteral("local link"));
    ASSERT_FALSE(link.isNull());
    link.setPosition(link.selectionStart() + 2);
    QSignalSpy clicked(view, &QTextBrowser::anchorClicked);
    const QPoint at = view->cursorRect(link).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    EXPECT_EQ(clicked.count(), 1) << "the click missed the link";
    EXPECT_TRUE(view->source().isEmpty());
    EXPECT_EQ(view->toPlainText(), text);
    EXPECT_EQ(server.connections, before);
}

TEST_F(DocumentViewersTest, WebArchiveShowsItsHtmlPartAndLoadsNothing) {
    const int before = TheServer().connections;
    ASSERT_TRUE(pane->ShowPreview(File("mail.mht")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    auto* view = Shown<CHtmlPreview>();
    ASSERT_NE(view, nullptr);
    QTest::qWait(200);
    // The refused picture leaves its object mark only.
    EXPECT_EQ(view->toPlainText().remove(QChar::ObjectReplacementCharacter).trimmed().toStdString(),
              "Archived \xC3\xA9t\xC3\xA9 page");
    EXPECT_GT(view->RefusedResources(), 0);
    EXPECT_EQ(TheServer().connections, before);
    GrabDocument(pane.get(), "web-archive");
}

TEST_F(DocumentViewersTest, DocumentViewsDropCopyKeysAndRightClicks) {
    ASSERT_TRUE(pane->ShowPreview(File("page.htm")));
    auto* view = Shown<CHtmlPreview>();
    ASSERT_NE(view, nullptr);
    QApplication::clipboard()->setText(QStringLiteral("before"));
    view->selectAll();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(view->viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "before");

    // A right click opens no menu (any that opened is closed and counted).
    int menus = 0;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            ++menus;
            popup->close();
        }
    });
    poll.start();
    const QPoint at(20, 20);
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &menu);
    QTest::qWait(100);
    poll.stop();
    EXPECT_EQ(menus, 0);
}

TEST_F(DocumentViewersTest, PagesAndOfficeDocumentsAboveTheLimitGoToHexWithAMessage) {
    const FoundHandle big = File("big.htm");
    ASSERT_EQ(FoundListOf(app).Record(big).size, kDocumentPreviewLimit);
    struct Case {
        const char* name;
        uint64_t size;
        CPreviewPane::View view;
        size_t messages;
    } cases[] = {
        {"big.htm", kDocumentPreviewLimit, CPreviewPane::View::Viewer, 0},
        {"big.htm", kDocumentPreviewLimit + 1, CPreviewPane::View::Hex, 1},
        {"sheet.xls", kDocumentPreviewLimit + 1, CPreviewPane::View::Hex, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.size));
        Messages().clear();
        const FoundHandle h = File(c.name);
        FoundListOf(app).SetSize(h, c.size);
        ASSERT_TRUE(pane->ShowPreview(h));
        EXPECT_EQ(pane->CurrentView(), c.view);
        ASSERT_EQ(Messages().size(), c.messages);
        if (c.messages) {
            EXPECT_EQ(Messages()[0], QStringLiteral("File size exceeds preview limit..."));
        }
        EXPECT_EQ(app.preview.m_bDocumentPreviewOk, 1);
    }
    GrabDocument(pane.get(), "too-large");
}

TEST_F(DocumentViewersTest, PdfShowsItsPageAndDamagedOnesGoToHex) {
    ASSERT_TRUE(pane->ShowPreview(File("doc.pdf")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    EXPECT_EQ(app.preview.m_bPdfControlCreated, 1);
    auto* pdf = Shown<CPdfPreview>();
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->objectName(), QStringLiteral("9000"));
    ASSERT_EQ(pdf->Document()->pageCount(), 1);
    EXPECT_EQ(pdf->View()->document(), pdf->Document());
    EXPECT_TRUE(pdf->Document()->getAllText(0).text().contains(QStringLiteral("Hello PDF")));
    EXPECT_GT(BluePixels(pdf->Document()->render(0, QSize(200, 120))), 1000);
    // The view draws the page (its blue bar) on screen.
    bool drawn = false;
    for (int i = 0; i < 100 && !drawn; ++i) {
        QTest::qWait(30);
        drawn = BluePixels(pdf->View()->grab().toImage()) > 500;
    }
    EXPECT_TRUE(drawn) << "the PDF view never drew the page";
    GrabDocument(pane.get(), "pdf");

    struct Case {
        const char* name;
        uint64_t size;  // 0: the file's own
    } hexCases[] = {{"broken.pdf", 0}, {"picture.mht", 0}, {"doc.pdf", kPdfPreviewLimit + 1}};
    for (const Case& c : hexCases) {
        SCOPED_TRACE(c.name);
        const FoundHandle h = File(c.name);
        if (c.size) FoundListOf(app).SetSize(h, c.size);
        ASSERT_TRUE(pane->ShowPreview(h));
        EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
        EXPECT_EQ(Shown<CPdfPreview>(), nullptr);
        EXPECT_EQ(app.preview.m_bPdfControlCreated, 0);
        EXPECT_TRUE(Messages().empty());
    }
    GrabDocument(pane.get(), "pdf-broken");
    // The next PDF is tried again.
    ASSERT_TRUE(pane->ShowPreview(File("doc.pdf")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);  // still the size set above
    FoundListOf(app).SetSize(File("doc.pdf"), SmallPdf().size());
    ASSERT_TRUE(pane->ShowPreview(File("doc.pdf")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
}

TEST_F(DocumentViewersTest, OfficeDocumentIsConvertedAndItsCopyRemoved) {
    REQUIRE_TOOL("soffice");
    ASSERT_TRUE(Made().haveDocx);
    ASSERT_TRUE(pane->ShowPreview(File("letter.docx")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shown<CPdfPreview>() != nullptr; }, kOfficeConvertTimeoutMs));
    auto* pdf = Shown<CPdfPreview>();
    ASSERT_NE(pdf, nullptr);
    ASSERT_GE(pdf->Document()->pageCount(), 1);
    EXPECT_TRUE(pdf->Document()->getAllText(0).text().contains(QStringLiteral("Hello from the letter")));
    QTest::qWait(300);
    GrabDocument(pane.get(), "office");
    pane->ClosePreview();
    EXPECT_TRUE(TempFolderEntries().empty()) << TempFolderEntries().front();
}

// The converter is looked up on PATH at each preview: none, one that fails
// and one that makes a PDF, each a stand-in script.
TEST_F(DocumentViewersTest, ConverterMissingFailingOrWorking) {
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    test::TempDir bin;
    const fs::path pdfFile = bin.path() / "small.pdf";
    WriteDocumentText(pdfFile, SmallPdf());
    struct Case {
        const char* name;
        const char* script;  // nullptr: no soffice on PATH
        CPreviewPane::View view;
    } cases[] = {
        {"missing", nullptr, CPreviewPane::View::Viewer},
        {"failing", "exit 1\n", CPreviewPane::View::Hex},
        {"working", "cp \"$SMALL_PDF\" \"$7/document.pdf\"\n", CPreviewPane::View::Viewer},
    };
    ::setenv("SMALL_PDF", pdfFile.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = bin.path() / c.name;
        fs::create_directories(dir);
        if (c.script) {
            WriteDocumentText(dir / "soffice", std::string("#!/bin/sh\n") + c.script);
            fs::permissions(dir / "soffice", fs::perms::owner_all);
        }
        ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
        if (!c.script) ::setenv("PATH", dir.c_str(), 1);
        const bool shown = pane->ShowPreview(File("sheet.xls"));
        ::setenv("PATH", saved.c_str(), 1);
        ASSERT_TRUE(shown);
        // The conversion ends after ShowPreview has returned.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Shown<CConversionProgress>() == nullptr; }, 20000));
        ASSERT_EQ(pane->CurrentView(), c.view);
        EXPECT_TRUE(Messages().empty());
        EXPECT_EQ(app.preview.m_bDocumentPreviewOk, 1);
        if (!c.script) {
            auto* label = Shown<QLabel>();
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text(),
                      QStringLiteral("LibreOffice is not installed: Office documents cannot be previewed."));
            EXPECT_TRUE(label->isVisible());
            GrabDocument(pane.get(), "office-missing");
        } else if (c.view == CPreviewPane::View::Viewer) {
            auto* pdf = Shown<CPdfPreview>();
            ASSERT_NE(pdf, nullptr);
            EXPECT_EQ(pdf->Document()->pageCount(), 1);
        }
        // The copy is gone once the conversion ends; nothing is left when the preview closes.
        EXPECT_TRUE(TempFolderEntries().empty());
        if (c.script) {
            EXPECT_EQ(fs::path(app.preview.m_strPreviewTempPath).filename(), "document.xls");
            EXPECT_EQ(app.preview.m_bPreviewTempDeleted, 1);
        }
        pane->ClosePreview();
        EXPECT_TRUE(TempFolderEntries().empty());
    }
    ::unsetenv("SMALL_PDF");
}

// Whether a process has ended (or is a zombie left for a parent that does not reap).
bool ProcessGone(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    return (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ||
           ((stat >> pidText >> comm >> state) && state == "Z");
}

// A stand-in converter that writes its process id, then waits for a file
// the test makes from the window's own timer before it writes the PDF (and
// gives up after 20 s). It can only finish while the window goes on.
class ConversionTest : public DocumentViewersTest {
protected:
    void SetUp() override {
        DocumentViewersTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        WriteDocumentText(bin.path() / "small.pdf", SmallPdf());
        WriteDocumentText(
            bin.path() / "soffice",
            "#!/bin/sh\necho $$ > \"$CONVERTER_PID\"\ni=0\n"
            "while [ ! -e \"$CONVERTER_GO\" ]; do i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.05; done\n"
            "cp \"$SMALL_PDF\" \"$7/document.pdf\"\n");
        fs::permissions(bin.path() / "soffice", fs::perms::owner_all);
        ::setenv("SMALL_PDF", (bin.path() / "small.pdf").c_str(), 1);
        ::setenv("CONVERTER_PID", pidFile.c_str(), 1);
        ::setenv("CONVERTER_GO", go.c_str(), 1);
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        DocumentViewersTest::TearDown();
    }
    // The converter's process id once it runs (0 when it did not start).
    long ConverterPid() {
        long pid = 0;
        (void)QTest::qWaitFor(
            [&] {
                std::ifstream in(pidFile);
                return static_cast<bool>(in >> pid);
            },
            10000);
        return pid;
    }

    test::TempDir bin;
    fs::path pidFile = bin.path() / "converter.pid";
    fs::path go = bin.path() / "go";
    std::string savedPath;
};

TEST_F(ConversionTest, WindowGoesOnWhileTheDocumentIsConverted) {
    int ticks = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (++ticks == 5) WriteDocumentText(go, "go");
    });
    tick.start();
    ASSERT_TRUE(pane->ShowPreview(File("sheet.xls")));
    EXPECT_EQ(ticks, 0) << "ShowPreview ran an event loop of its own";
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    auto* progress = Shown<CConversionProgress>();
    ASSERT_NE(progress, nullptr) << "the pane does not show that it works";
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(progress->StopButton()->text(), QStringLiteral("Stop"));
    EXPECT_EQ(progress->Bar()->maximum(), 0);
    GrabDocument(pane.get(), "office-converting");
    // The window's timer made the file the converter waits for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shown<CPdfPreview>() != nullptr; }, 20000));
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(Shown<CConversionProgress>(), nullptr);
    EXPECT_EQ(Shown<CPdfPreview>()->Document()->pageCount(), 1);
    EXPECT_TRUE(TempFolderEntries().empty());
    EXPECT_EQ(app.preview.m_bDocumentPreviewOk, 1);
}

TEST_F(ConversionTest, StopEndsTheConversionAndShowsHex) {
    ASSERT_TRUE(pane->ShowPreview(File("sheet.xls")));
    auto* progress = Shown<CConversionProgress>();
    ASSERT_NE(progress, nullptr);
    const long pid = ConverterPid();
    ASSERT_GT(pid, 0);
    QTest::mouseClick(progress->StopButton(), Qt::LeftButton);
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(app.preview.m_bHexPreviewShown, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ProcessGone(pid); }, 5000)) << "the converter still runs";
    EXPECT_TRUE(TempFolderEntries().empty());
    // Its PDF would come too late: the hex viewer stays.
    WriteDocumentText(go, "go");
    QTest::qWait(300);
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(Shown<CPdfPreview>(), nullptr);
    GrabDocument(pane.get(), "office-stopped");
}

TEST_F(ConversionTest, NewSelectionEndsTheConversion) {
    ASSERT_TRUE(pane->ShowPreview(File("sheet.xls")));
    ASSERT_NE(Shown<CConversionProgress>(), nullptr);
    const long pid = ConverterPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pane->ShowPreview(File("page.htm")));
    ASSERT_NE(Shown<CHtmlPreview>(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ProcessGone(pid); }, 5000)) << "the converter still runs";
    EXPECT_TRUE(TempFolderEntries().empty());
    WriteDocumentText(go, "go");
    QTest::qWait(300);
    EXPECT_NE(Shown<CHtmlPreview>(), nullptr);
    EXPECT_EQ(Shown<CPdfPreview>(), nullptr);
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
}

TEST(DocumentKinds, ExtensionsAndCharsets) {
    const struct {
        const char16_t* extension;
        DocumentKind kind;
    } kinds[] = {
        {u"htm", DocumentKind::WebPage},    {u"XHTML", DocumentKind::WebPage},    {u"plg", DocumentKind::WebPage},
        {u"pdf", DocumentKind::Pdf},        {u"DOCX", DocumentKind::Word},        {u"dot", DocumentKind::Word},
        {u"xlw", DocumentKind::Excel},      {u"xlb", DocumentKind::Excel},        {u"potx", DocumentKind::PowerPoint},
        {u"mht", DocumentKind::WebArchive}, {u"MHTML", DocumentKind::WebArchive}, {u"txt", DocumentKind::None},
    };
    for (const auto& k : kinds)
        EXPECT_EQ(DocumentKindOf(k.extension), k.kind) << QString::fromUtf16(k.extension).toStdString();

    const struct {
        QByteArray bytes;
        const char* utf8;
    } pages[] = {
        {"\xEF\xBB\xBF<p>\xC3\xA9</p>", "<p>\xC3\xA9</p>"},
        {QByteArray("\xFF\xFE<\0p\0>\0\xE9\0", 10), "<p>\xC3\xA9"},
        {"<meta charset=\"UTF-8\"><p>\xC3\xA9</p>", "<meta charset=\"UTF-8\"><p>\xC3\xA9</p>"},
        {"<meta content='text/html; charset=utf8'>\xE2\x82\xAC",
         "<meta content='text/html; charset=utf8'>\xE2\x82\xAC"},
        {"<meta charset=iso-8859-1>\x80\xE9", "<meta charset=iso-8859-1>\xE2\x82\xAC\xC3\xA9"},
        {"<p>\x93q\x94 \x9F</p>", "<p>\xE2\x80\x9Cq\xE2\x80\x9D \xC5\xB8</p>"},
    };
    for (const auto& p : pages) EXPECT_EQ(DecodeWebPage(p.bytes), QString::fromUtf8(p.utf8));

    const struct {
        QByteArray message;
        std::optional<QByteArray> html;
        QByteArray charset;
    } archives[] = {
        {"Content-Type: text/html\n\n<p>plain</p>", QByteArray("<p>plain</p>"), ""},
        {"Content-Type: text/html; charset=ISO-8859-1\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+6TwvcD4=\r\n",
         QByteArray("<p>\xE9</p>"), "iso-8859-1"},
        {"Content-Type: multipart/alternative; boundary=\"x\"\n\n--x\nContent-Type: text/plain\n\nplain\n--x\n"
         "Content-Type: multipart/related; boundary=y\n\n--y\nContent-Type: text/html\n"
         "Content-Transfer-Encoding: quoted-printable\n\na=3Db=\nc =ZZ\n--y--\n--x--\n",
         QByteArray("a=bc =ZZ"), ""},
        {"Content-Type: multipart/related; boundary=x\n\n--x\nContent-Type: text/plain\n\nplain\n--x--\n", std::nullopt,
         ""},
        {"Content-Type: multipart/related\n\n--x\nContent-Type: text/html\n\n<p>no boundary</p>\n", std::nullopt, ""},
        {"Content-Type: text/html", QByteArray(), ""},
        {"", std::nullopt, ""},
    };
    for (const auto& a : archives) {
        SCOPED_TRACE(a.message.toStdString());
        QByteArray charset = "stale";
        const std::optional<QByteArray> html = WebArchiveHtml(a.message, &charset);
        ASSERT_EQ(html.has_value(), a.html.has_value());
        if (html) {
            EXPECT_EQ(html->toStdString(), a.html->toStdString());
            EXPECT_EQ(charset.toStdString(), a.charset.toStdString());
        }
    }
    // A part's charset decides over the page's own default.
    EXPECT_EQ(DecodeWebPage("\xC3\xA9", "UTF-8"), QString::fromUtf8("\xC3\xA9"));
    EXPECT_EQ(DecodeWebPage("\xC3\xA9", "windows-1252"), QString::fromUtf8("\xC3\x83\xC2\xA9"));
}

// Stand-in converters: what they are given, and how a slow one is stopped.
TEST(OfficeConverter, ArgumentsOutputAndTimeOut) {
    test::TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    const fs::path document = work / "document.docx";
    WriteDocumentText(document, "doc");
    const fs::path args = dir.path() / "args.txt";
    const fs::path child = dir.path() / "child.pid";
    struct Case {
        const char* name;
        std::string script;
        bool converts;
    } cases[] = {
        // Writes its arguments and a PDF where it was told.
        {"writes",
         "printf '%s\\n' \"$@\" > " + ShellQuote(args.string()) +
             "\nout=''; prev=''\nfor a in \"$@\"; do [ \"$prev\" = --outdir ] && out=$a; prev=$a; done\n"
             "printf '%%PDF-1.4 made' > \"$out/document.pdf\"\n",
         true},
        {"silent", "exit 0\n", false},
        {"fails", "printf x > \"$7/document.pdf\"; exit 3\n", false},
        // Never ends, and starts a child that never ends either.
        {"hangs", "sleep 300 & echo $! > " + ShellQuote(child.string()) + "\nsleep 300\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path fake = dir.path() / (std::string(c.name) + ".sh");
        WriteDocumentText(fake, "#!/bin/sh\n" + c.script);
        fs::permissions(fake, fs::perms::owner_all);
        fs::remove_all(work / "out");
        QElapsedTimer t;
        t.start();
        const std::optional<QByteArray> pdf = ConvertOfficeToPdf(QString::fromStdString(fake.string()), document, work,
                                                                 1500);
        EXPECT_LT(t.elapsed(), 20000);
        EXPECT_EQ(pdf.has_value(), c.converts);
        if (pdf) {
            EXPECT_EQ(*pdf, QByteArray("%PDF-1.4 made"));
        }
    }
    // The arguments: headless, no restore, a private profile in the work folder.
    std::ifstream in(args);
    std::vector<std::string> given;
    for (std::string line; std::getline(in, line);) given.push_back(line);
    const std::string profile = QUrl::fromLocalFile(QString::fromStdString((work / "profile").string()))
                                    .toString(QUrl::FullyEncoded)
                                    .toStdString();
    EXPECT_EQ(given,
              (std::vector<std::string>{"--headless", "--norestore", "-env:UserInstallation=" + profile, "--convert-to",
                                        "pdf", "--outdir", (work / "out").string(), document.string()}));
    // The slow converter's child was stopped with it.
    std::ifstream pidFile(child);
    long pid = 0;
    ASSERT_TRUE(pidFile >> pid);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Gone, or a zombie left for a parent that does not reap.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidText, comm, state;
        gone = (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ||
               ((stat >> pidText >> comm >> state) && state == "Z");
        if (!gone) QTest::qWait(20);
    }
    EXPECT_TRUE(gone) << "the converter's child " << pid << " still runs";
}

}  // namespace
}  // namespace morvane
