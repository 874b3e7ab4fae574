// The picture, text and RTF viewers in the preview pane, driven as a user
// would over a FAT volume made and scanned at test time, offscreen: pictures
// made by Qt with known colours, damaged and undecodable pictures, text with
// NULs and 1252 bytes, RTF with bold text, an empty RTF and one that names
// addresses; and the fit-and-centre geometry as a table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QWheelEvent>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../save/SaveTestSupport.h"
#include "FileBytes.h"
#include "PreviewVolume.h"
#include "TestPaths.h"
#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "gui/preview/HexViewer.h"
#include "gui/preview/PictureViewer.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "gui/preview/TextViewers.h"
#include "gui/ui/TextViewer.h"
#include "preview/PreviewClass.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

void GrabViewer(QWidget* w, const std::string& name) { test::SaveScreenGrab(w, "preview-" + name); }

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Encoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return {data.begin(), data.end()};
}

QImage Filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The bytes of the text file: NULs among the text, é as 0xE9, CR LF.
const std::vector<uint8_t> kNotes = {'C', 'a', 'f',  0xE9, 0,   ' ', 'a', 'u', 0,   0,   ' ', 'l', 'a',
                                     'i', 't', '\r', '\n', 'l', 'i', 'n', 'e', ' ', 't', 'w', 'o'};

std::string LongRtf() {
    std::string rtf = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Plain \\b Bold\\b0  text\\par ";
    for (int i = 0; i < 80; ++i) rtf += "Line " + std::to_string(i) + "\\par ";
    return rtf + "}";
}

struct ViewerVolume {
    fs::path image;
    std::string failure;
};

ViewerVolume MakeViewerVolume(const fs::path& dir) {
    ViewerVolume v;
    const fs::path files = dir / "files";
    fs::create_directories(files);
    const std::vector<uint8_t> jpeg = Encoded(Filled(1600, 1200, QColor(0, 0, 255)), "JPG", 95);
    const std::vector<uint8_t> png = Encoded(Filled(100, 50, QColor(255, 0, 0)), "PNG");
    const std::vector<uint8_t> bmp = Encoded(Filled(40, 30, QColor(0, 255, 0)), "BMP");
    if (jpeg.empty() || png.empty() || bmp.empty()) return v.failure = "Qt could not write the pictures", v;
    test::WriteBytes(files / "blue.jpg", jpeg);
    test::WriteBytes(files / "red.png", png);
    test::WriteBytes(files / "green.bmp", bmp);
    // A JPEG start followed by bytes that hold no picture.
    std::vector<uint8_t> broken = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    broken.resize(600, 0xAB);
    test::WriteBytes(files / "broken.jpg", broken);
    // An enhanced metafile's header record (type 1, " EMF" at 40) and its end record.
    std::vector<uint8_t> emf(108 + 20, 0);
    emf[0] = 1, emf[4] = 108;
    emf[40] = ' ', emf[41] = 'E', emf[42] = 'M', emf[43] = 'F';
    emf[46] = 1, emf[48] = static_cast<uint8_t>(emf.size()), emf[52] = 2;
    emf[108] = 14, emf[112] = 20;
    test::WriteBytes(files / "drawing.emf", emf);
    test::WriteBytes(files / "notes.txt", kNotes);
    test::WriteBytes(files / "zeros.txt", std::vector<uint8_t>(300, 0));
    std::vector<uint8_t> longText(9000, 'a');
    longText[8191] = 'z';
    longText[8192] = 'Q';
    test::WriteBytes(files / "long.txt", longText);
    test::WriteBytes(files / "doc.rtf", Bytes(LongRtf()));
    test::WriteBytes(files / "empty.rtf", Bytes("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\par }"));
    test::WriteBytes(files / "web.rtf",
                     Bytes("{\\rtf1\\ansi Visit http://example.invalid/a.png now "
                           "{\\field{\\*\\fldinst HYPERLINK \"http://example.invalid/\"}{\\fldrslt here}}"
                           "{\\*\\shppict{\\pict\\pngblip\\picw10\\pich10 89504e470d0a1a0a}}\\par }"));

    v.image = dir / "viewers.img";
    if (std::string why = test::MakeFatImage(v.image, "VIEWERS", files,
                                             {"blue.jpg", "red.png", "green.bmp", "broken.jpg", "drawing.emf",
                                              "notes.txt", "zeros.txt", "long.txt", "doc.rtf", "empty.rtf", "web.rtf"});
        !why.empty())
        return v.failure = why, v;
    return v;
}

std::string ViewerTextOf(const std::u16string& s) { return QString::fromStdU16String(s).toStdString(); }

// Whether two colours are within tol on each channel (JPEG changes them a little).
bool Near(QColor a, QColor b, int tol) {
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
           std::abs(a.blue() - b.blue()) <= tol;
}

template <class T>
T* OnlyViewer(CPreviewPane& pane) {
    const QList<T*> found = pane.ViewerHost()->findChildren<T*>(QString(), Qt::FindDirectChildrenOnly);
    return found.size() == 1 ? found.front() : nullptr;
}

class PictureTextViewersTest : public test::PreviewVolumeTest<ViewerVolume, MakeViewerVolume> {
protected:
    void SetUp() override {
        REQUIRE_TOOL("mkfs.vfat");
        REQUIRE_TOOL("mcopy");
        OpenPane(640, 320);
        if (HasFatalFailure()) return;
        RegisterPictureViewer();
        RegisterTextViewers();
    }

    void TearDown() override {
        ClosePane();
        for (int c : {PREVIEW_IMAGE, PREVIEW_TEXT, PREVIEW_RTF}) RegisterPreviewViewer(c, {});
    }

    // Previews a picture as the console does: the try flag set first.
    void ShowPicture(const std::u16string& name) {
        app.preview.m_bTryPicturePreview = 1;
        ASSERT_TRUE(pane->ShowPreview(File(name)));
    }
};

TEST(PictureGeometry, FitsScaledDownAndCentredNeverEnlarged) {
    struct Case {
        QSize picture, view;
        QRect drawn;
    } cases[] = {
        {{100, 50}, {400, 300}, {150, 125, 100, 50}},   // natural size, centred
        {{1600, 1200}, {400, 300}, {0, 0, 400, 300}},   // scaled to the whole view
        {{1600, 400}, {400, 300}, {0, 100, 400, 100}},  // scaled to the width
        {{400, 1600}, {400, 300}, {162, 0, 75, 300}},   // scaled to the height
        {{400, 300}, {400, 300}, {0, 0, 400, 300}},     // exactly the view, at any screen resolution
        {{401, 300}, {400, 300}, {0, 1, 400, 299}},     // a one-pixel leftover is not halved
        {{101, 50}, {400, 300}, {149, 125, 101, 50}},   // odd leftovers truncate
        {{10000, 1}, {400, 300}, {0, 149, 400, 1}},     // never thinner than one pixel
        {{900, 300}, {300, 100}, {0, 0, 300, 100}},     // no rounding loss at thirds
        {{0, 0}, {400, 300}, {}},
        {{100, 50}, {0, 300}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.picture.width() << "x" << c.picture.height() << " in " << c.view.width()
                                        << "x" << c.view.height());
        EXPECT_EQ(FitPictureRect(c.picture, c.view), c.drawn);
    }
}

TEST(PictureDecoding, RefusesWhatNoReaderDecodesAndHugeClaims) {
    CImagePreview view;
    EXPECT_TRUE(view.LoadImage(Encoded(Filled(8, 8, Qt::red), "PNG")));
    EXPECT_EQ(view.Image().size(), QSize(8, 8));
    // A BMP header that claims 30000 x 30000 pixels of 32 bits in 60 bytes:
    // refused by the allocation limit, not allocated.
    std::vector<uint8_t> bomb = Encoded(Filled(2, 2, Qt::red), "BMP");
    ASSERT_GE(bomb.size(), 26u);
    for (size_t at : {size_t{18}, size_t{22}}) {
        bomb[at] = 0x30, bomb[at + 1] = 0x75, bomb[at + 2] = 0, bomb[at + 3] = 0;
    }
    const std::vector<uint8_t> refused[] = {{}, Bytes("not a picture at all"), bomb};
    for (const std::vector<uint8_t>& bytes : refused) {
        EXPECT_FALSE(view.LoadImage(bytes)) << bytes.size() << " bytes";
        EXPECT_TRUE(view.Image().isNull());
    }
}

TEST_F(PictureTextViewersTest, PicturesAreDrawnFittedAndCentredInTheirColours) {
    struct Case {
        const char16_t* name;
        QSize size;
        QColor colour;
        int tolerance;
    } cases[] = {
        {u"red.png", {100, 50}, QColor(255, 0, 0), 0},
        {u"blue.jpg", {1600, 1200}, QColor(0, 0, 255), 12},
        {u"green.bmp", {40, 30}, QColor(0, 255, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ViewerTextOf(c.name));
        ShowPicture(c.name);
        ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
        EXPECT_EQ(app.preview.m_bTryPicturePreview, 1);
        EXPECT_EQ(app.preview.m_bPictureTooLarge, 0);
        EXPECT_TRUE(app.preview.m_pPreviewBuffer.empty()) << "the file's bytes were kept";
        CImagePreview* view = OnlyViewer<CImagePreview>(*pane);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->objectName(), QStringLiteral("8991"));
        EXPECT_EQ(view->Image().size(), c.size);
        const QRect viewRect = view->ViewRect();
        EXPECT_EQ(viewRect, view->rect().adjusted(1, 1, -1, -1));
        EXPECT_EQ(view->PictureRect(), FitPictureRect(c.size, viewRect.size()).translated(viewRect.topLeft()));
        EXPECT_TRUE(viewRect.contains(view->PictureRect()));
        const QImage shot = view->grab().toImage();
        EXPECT_TRUE(Near(shot.pixelColor(view->PictureRect().center()), c.colour, c.tolerance));
        EXPECT_FALSE(Near(shot.pixelColor(2, 2), c.colour, 40)) << "the corner is outside a centred picture";
        GrabViewer(pane.get(), "picture-" + ViewerTextOf(c.name).substr(ViewerTextOf(c.name).find('.') + 1));
    }
    // Closing the preview drops the decoded picture and the viewer.
    QPointer<CImagePreview> view = OnlyViewer<CImagePreview>(*pane);
    ASSERT_FALSE(view.isNull());
    pane->ClosePreview();
    EXPECT_TRUE(view->Image().isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(view.isNull());
}

TEST_F(PictureTextViewersTest, UndecodableEmptyAndTooLargePicturesGoToHex) {
    struct Case {
        const char16_t* name;
        bool resize;  // the found item's size is set to `size`
        uint64_t size;
        uint8_t tooLarge;
        const char* firstByte;  // of the hex page; "" for an empty file
    } cases[] = {
        {u"broken.jpg", false, 0, 0, "FF"},
        {u"drawing.emf", false, 0, 0, "01"},
        {u"red.png", true, kPicturePreviewLimit, 1, "89"},
        {u"green.bmp", true, 0, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ViewerTextOf(c.name));
        const FoundHandle h = File(c.name);
        const uint64_t was = FoundListOf(app).Record(h).size;
        if (c.resize) FoundListOf(app).SetSize(h, c.size);
        ShowPicture(c.name);
        EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
        EXPECT_EQ(app.preview.m_bTryPicturePreview, 0);
        EXPECT_EQ(app.preview.m_bPictureTooLarge, c.tooLarge);
        EXPECT_TRUE(app.preview.m_pPreviewBuffer.empty());
        EXPECT_EQ(OnlyViewer<CImagePreview>(*pane), nullptr);
        if (*c.firstByte) {
            EXPECT_EQ(pane->HexViewer()->PageRows()[0].bytes[0], c.firstByte);
        }
        FoundListOf(app).SetSize(h, was);
    }
    GrabViewer(pane.get(), "picture-hex");
    // After a failure pictures go to hex until the console tries again.
    ASSERT_TRUE(pane->ShowPreview(File(u"red.png")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    ShowPicture(u"red.png");
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
}

TEST_F(PictureTextViewersTest, TextShowsItsNonZeroBytesReadOnly) {
    ASSERT_TRUE(pane->ShowPreview(File(u"notes.txt")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    CTextViewer* text = OnlyViewer<CTextViewer>(*pane);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->objectName(), QStringLiteral("8999"));
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->toPlainText(), QStringLiteral(u"Caf\u00e9 au lait\nline two"));
    EXPECT_TRUE(app.preview.m_pPreviewBuffer.empty());
    // Typing changes nothing.
    text->setFocus();
    QTest::keyClicks(text, QStringLiteral("xyz"));
    EXPECT_EQ(text->toPlainText().left(4), QStringLiteral(u"Caf\u00e9"));
    GrabViewer(pane.get(), "text");

    // Only the first 8192 bytes are shown.
    ASSERT_TRUE(pane->ShowPreview(File(u"long.txt")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    text = OnlyViewer<CTextViewer>(*pane);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), QString(8191, QLatin1Char('a')) + QLatin1Char('z'));

    // A file of NULs has no text: hex.
    ASSERT_TRUE(pane->ShowPreview(File(u"zeros.txt")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(OnlyViewer<CTextViewer>(*pane), nullptr);
    EXPECT_EQ(pane->HexViewer()->PageRows()[0].bytes[0], "00");
}

TEST_F(PictureTextViewersTest, RtfShowsItsTextAndBoldRunAndTakesNoKeys) {
    ASSERT_TRUE(pane->ShowPreview(File(u"doc.rtf")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    CRTFViewer* rtf = OnlyViewer<CRTFViewer>(*pane);
    ASSERT_NE(rtf, nullptr);
    EXPECT_EQ(rtf->objectName(), QStringLiteral("8998"));
    EXPECT_TRUE(rtf->isReadOnly());
    EXPECT_TRUE(app.preview.m_pPreviewBuffer.empty());
    const QString plain = rtf->toPlainText();
    EXPECT_TRUE(plain.startsWith(QStringLiteral("Plain Bold text"))) << plain.left(40).toStdString();
    EXPECT_TRUE(plain.contains(QStringLiteral("Line 79")));
    // Exactly "Bold" is bold.
    QString bold;
    for (QTextBlock b = rtf->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().fontWeight() >= QFont::Bold) bold += it.fragment().text();
    EXPECT_EQ(bold.trimmed(), QStringLiteral("Bold"));
    GrabViewer(pane.get(), "rtf");

    // Keys do not scroll; the wheel does.
    QScrollBar* bar = rtf->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0);
    for (Qt::Key key : {Qt::Key_End, Qt::Key_PageDown, Qt::Key_Down}) QTest::keyClick(rtf, key);
    QTest::keyClick(rtf, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(bar->value(), 0);
    const QPointF at(rtf->viewport()->rect().center());
    QWheelEvent wheel(at, rtf->viewport()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(rtf->viewport(), &wheel);
    EXPECT_GT(bar->value(), 0);
}

TEST_F(PictureTextViewersTest, RtfLoadsNothingAndAnEmptyRtfGoesToHex) {
    ASSERT_TRUE(pane->ShowPreview(File(u"web.rtf")));
    ASSERT_EQ(pane->CurrentView(), CPreviewPane::View::Viewer);
    CRTFViewer* rtf = OnlyViewer<CRTFViewer>(*pane);
    ASSERT_NE(rtf, nullptr);
    EXPECT_TRUE(rtf->toPlainText().contains(QStringLiteral("http://example.invalid/a.png")));
    EXPECT_FALSE(rtf->openLinks());
    EXPECT_FALSE(rtf->openExternalLinks());
    GrabViewer(pane.get(), "rtf-web");
    // A click on the text opens nothing.
    QTest::mouseClick(rtf->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(rtf->source().isEmpty());
    // Whatever a page names, the viewer answers with nothing: not a local
    // picture that exists, not a remote address.
    const fs::path picture = Made().image.parent_path() / "files" / "red.png";
    ASSERT_TRUE(fs::exists(picture));
    const QUrl local = QUrl::fromLocalFile(QString::fromStdString(picture.string()));
    rtf->setHtml(
        QStringLiteral("<p>x<img src=\"%1\"><img src=\"http://example.invalid/b.png\"></p>").arg(local.toString()));
    EXPECT_GE(rtf->ResourceRequests(), 1);
    EXPECT_TRUE(rtf->loadResource(QTextDocument::ImageResource, local).toByteArray().isEmpty());
    // Nor does the document fall back to reading the file itself.
    EXPECT_TRUE(rtf->document()->resource(QTextDocument::ImageResource, local).toByteArray().isEmpty());
    EXPECT_TRUE(rtf->document()->resource(QTextDocument::StyleSheetResource, local).toByteArray().isEmpty());

    ASSERT_TRUE(pane->ShowPreview(File(u"empty.rtf")));
    EXPECT_EQ(pane->CurrentView(), CPreviewPane::View::Hex);
    EXPECT_EQ(OnlyViewer<CRTFViewer>(*pane), nullptr);
    EXPECT_EQ(pane->HexViewer()->PageRows()[0].bytes[0], "7B");
}

}  // namespace
}  // namespace morvane
