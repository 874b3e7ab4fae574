/*
 * Shows web pages, web archives, PDF files and office documents in the preview pane.
 * ShowDocumentPreview picks the path by extension: web pages are decoded to text for a
 * CHtmlPreview, PDFs are read into memory for a CPdfPreview, and office documents are copied to a
 * work folder and turned into a PDF by a soffice process. That last path ends later, in a
 * callback, so it compares the pane's preview serial before it touches the pane. A false result
 * means that no viewer was put up. The work folder must outlive the process, so the conversion is
 * stopped before the folder goes.
 */
#include "gui/preview/DocumentViewer.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPdfDocument>
#include <QPdfView>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "gui/preview/PreviewPane.h"
#include "gui/preview/PreviewViewers.h"
#include "gui/ui/MessageBox.h"
#include "preview/PreviewClass.h"
#include "preview/PreviewFile.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Windows-1252 characters of the bytes 0x80 to 0x9F (the rest is Latin-1).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Each byte gives exactly one UTF-16 unit, so the length is known beforehand and no input can
// fail. Byte 0x93 takes entry 0x13 (19) of the table, U+201C; byte 0xE9 lies outside the table and
// stays U+00E9.
QString FromCp1252(QByteArrayView bytes) {
    QString out(bytes.size(), Qt::Uninitialized);
    QChar* d = out.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        d[i] = QChar(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
    }
    return out;
}

// The charset a page names near its start ("charset=utf-8" in a meta tag),
// lower case; empty when none.
QByteArray DeclaredCharset(const QByteArray& bytes) {
    // A declaration further in than 4096 bytes is not seen; the page then counts as having none.
    const QByteArray head = bytes.left(4096).toLower();
    const qsizetype at = head.indexOf("charset=");
    if (at < 0) return {};
    // 8 is the length of "charset=". Quotes and blanks before the name are skipped, so both
    // charset=utf-8 and charset="UTF-8" give utf-8.
    qsizetype i = at + 8;
    while (i < head.size() && (head[i] == '"' || head[i] == '\'' || head[i] == ' ')) ++i;
    QByteArray name;
    // The name ends at the first character that cannot belong to one, such as the closing quote,
    // or after 40 characters, so damaged data cannot produce a long name.
    for (; i < head.size() && name.size() < 40; ++i) {
        const char c = head[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':')) break;
        name.append(c);
    }
    return name;
}

// A header's parameter ("boundary", "charset") from its value, lower case
// unless keepCase.
QByteArray HeaderParameter(const QByteArray& value, const QByteArray& name, bool keepCase) {
    // The search runs on the lower-case copy and the value is cut from the original. Lowering a
    // QByteArray changes ASCII letters in place, so offsets match in both.
    const QByteArray lower = value.toLower();
    qsizetype at = 0;
    while ((at = lower.indexOf(name + '=', at)) >= 0) {
        // The name must start a parameter, not end another one.
        if (at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t') break;
        // Steps past the rejected hit; searching again from the same offset would find it for
        // ever.
        ++at;
    }
    if (at < 0) return {};
    qsizetype i = at + name.size() + 1;
    QByteArray out;
    // A quoted value may hold blanks and semicolons and runs to the closing quote. Without one,
    // the length of -1 makes mid() take the rest of the value.
    if (i < value.size() && value[i] == '"') {
        const qsizetype close = value.indexOf('"', i + 1);
        out = value.mid(i + 1, close < 0 ? -1 : close - i - 1);
    } else {
        for (; i < value.size() && value[i] != ';' && value[i] != ' ' && value[i] != '\t'; ++i) out.append(value[i]);
    }
    return keepCase ? out : out.toLower();
}

// A MIME entity's headers (names lower case, folded lines joined) and where
// its body starts.
struct MimeEntity {
    // Only the header names are lowered. The values keep their case because a boundary inside
    // contentType must match the body byte for byte.
    QByteArray contentType, encoding;
    qsizetype bodyStart = 0;
};

// Reads line by line up to the first blank line. While one of the two wanted headers is being
// collected, "last" points at its field, so that folded lines can be added to it.
MimeEntity ParseMimeHeaders(const QByteArray& data) {
    MimeEntity e;
    QByteArray* last = nullptr;
    qsizetype pos = 0;
    while (pos < data.size()) {
        qsizetype eol = data.indexOf('\n', pos);
        if (eol < 0) eol = data.size();
        QByteArray line = data.mid(pos, eol - pos);
        pos = eol + 1;
        // Lines may end in CRLF or in LF alone; both leave the same text here.
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) {
            // The limit matters when the data ends in a lone CR: that line counts as blank, but
            // pos is already one past the end.
            e.bodyStart = std::min(pos, data.size());
            return e;
        }
        if ((line[0] == ' ' || line[0] == '\t') && last) {
            last->append(' ').append(line.trimmed());
            continue;
        }
        // Without this reset, the folded lines of a header that is not kept would be added to the
        // one kept before it.
        last = nullptr;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "content-type") last = &e.contentType;
        else if (name == "content-transfer-encoding") last = &e.encoding;
        if (last) *last = line.mid(colon + 1).trimmed();
    }
    e.bodyStart = data.size();  // headers only
    return e;
}

// Undoes "=XX" escapes and soft line breaks: "=3D" becomes "=", and "=E9" becomes 14 * 16 + 9 =
// 233, the byte 0xE9. The output is never longer than the input, so the reserved size is enough.
QByteArray DecodeQuotedPrintable(const QByteArray& in) {
    QByteArray out;
    out.reserve(in.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out.append(in[i]);
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '\n') {  // soft line break
            ++i;
        } else if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
            i += 2;
        } else if (i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out.append(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
            i += 2;
        } else {
            // An "=" without two hex digits behind it is kept as it stands, and the loop goes on
            // with the next character as ordinary text.
            out.append('=');
        }
    }
    return out;
}

// Searches the entity depth first and returns the first text/html part in document order, with its
// transfer encoding undone. The charset is written only when such a part is found. The message
// itself has depth 0 and multiparts are opened at depths 0 to 3, which bounds the recursion on
// deeply nested input.
std::optional<QByteArray> FindHtmlPart(const QByteArray& entity, QByteArray* charset, int depth) {
    const MimeEntity e = ParseMimeHeaders(entity);
    const QByteArray type = e.contentType.toLower();
    const QByteArray body = entity.mid(e.bodyStart);
    if (type.startsWith("text/html")) {
        const QByteArray encoding = e.encoding.toLower();
        if (charset) *charset = HeaderParameter(e.contentType, "charset", false);
        if (encoding == "base64") return QByteArray::fromBase64(body);
        if (encoding == "quoted-printable") return DecodeQuotedPrintable(body);
        return body;
    }
    if (!type.startsWith("multipart/") || depth >= 4) return std::nullopt;
    // The case is kept because delimiters are compared exactly.
    const QByteArray boundary = HeaderParameter(e.contentType, "boundary", true);
    if (boundary.isEmpty()) return std::nullopt;
    const QByteArray delimiter = "--" + boundary;
    // Each part runs from the line after a delimiter to the line break
    // before the next one.
    qsizetype at = body.startsWith(delimiter) ? 0 : body.indexOf("\n" + delimiter);
    while (at >= 0) {
        // A delimiter found by search is reached at the line break before it; at the very start of
        // the body there is none to skip.
        if (body[at] == '\n') ++at;
        const qsizetype lineEnd = body.indexOf('\n', at);
        // "--" right behind the delimiter marks the end of the multipart. A delimiter with no line
        // break after it has no part to read either.
        if (lineEnd < 0 || body.mid(at + delimiter.size(), 2) == "--") break;
        const qsizetype start = lineEnd + 1;
        qsizetype next = body.indexOf("\n" + delimiter, start);
        qsizetype end = next < 0 ? body.size() : next;
        // The line break before a delimiter belongs to the delimiter, not to the part. "next"
        // already leaves out the LF, so only the CR of a CRLF remains to drop.
        if (end > start && body[end - 1] == '\r') --end;
        if (std::optional<QByteArray> html = FindHtmlPart(body.mid(start, end - start), charset, depth + 1))
            return html;
        // With no further delimiter this is -1, which ends the loop.
        at = next;
    }
    return std::nullopt;
}

// Drops the keys and clicks that would copy, save, open or act on the
// document shown: Enter, Esc, C, O, S and V; right clicks; every key and
// click while Ctrl is held.
class DocumentInputFilter : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true keeps the event from the watched widget. Keys not named here, such as the
    // arrows and Page Down, pass through, so the document can still be scrolled.
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride: {
            const auto* k = static_cast<QKeyEvent*>(e);
            if (k->modifiers() & Qt::ControlModifier) return true;
            switch (k->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Escape:
            case Qt::Key_C:
            case Qt::Key_O:
            case Qt::Key_S:
            case Qt::Key_V: return true;
            default: break;
            }
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick: {
            const auto* m = static_cast<QMouseEvent*>(e);
            if (m->button() == Qt::RightButton || (m->modifiers() & Qt::ControlModifier)) return true;
            break;
        }
        case QEvent::Wheel:
            // Ctrl with the wheel is the zoom gesture of Qt's text views; a plain wheel still
            // scrolls.
            if (static_cast<QInputEvent*>(e)->modifiers() & Qt::ControlModifier) return true;
            break;
        case QEvent::ContextMenu: return true;
        default: break;
        }
        return QObject::eventFilter(watched, e);
    }
};

// A scroll area gets its keys itself, but its mouse events arrive at the viewport, so the filter
// has to sit on both. The view owns the filter, which goes when the view does.
void GuardInput(QAbstractScrollArea* view) {
    auto* filter = new DocumentInputFilter(view);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->viewport()->setContextMenuPolicy(Qt::NoContextMenu);
    view->installEventFilter(filter);
    view->viewport()->installEventFilter(filter);
}

void ShowTooLarge(CPreviewPane& pane) {
    CMessageBox box(LoadString(IDS_PREVIEW_TOO_LARGE), IDB_MSG_INFO, MSGBOX_OK, &pane);
    box.DoModal();
}

// The host must already have a layout. Adding the view also makes it a child of the host, which
// then owns it.
void PutInHost(CPreviewPane& pane, QWidget* view) {
    pane.ViewerHost()->layout()->addWidget(view);
    pane.ShowViewerHost();
}

QString ExtensionText(const std::u16string& extension) { return QString::fromStdU16String(extension).toLower(); }

bool ShowWebPage(CPreviewPane& pane, const PreviewRequest& request, const PreviewFileInfo& info) {
    // The size is checked before the read, so that an oversized file is never loaded into memory.
    if (info.llSize > kDocumentPreviewLimit) {
        ShowTooLarge(pane);
        return false;
    }
    std::optional<std::vector<uint8_t>> bytes = ReadWholePreviewFile(info, kDocumentPreviewLimit);
    if (!bytes) return false;
    QByteArray page(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
    QByteArray charset;
    // An archive is replaced by its HTML part, and the charset comes from that part's header. For
    // a plain page the charset stays empty and DecodeWebPage looks for it in the page.
    if (DocumentKindOf(request.extension) == DocumentKind::WebArchive) {
        std::optional<QByteArray> html = WebArchiveHtml(page, &charset);
        if (!html) return false;
        page = std::move(*html);
    }
    auto* view = new CHtmlPreview(pane.ViewerHost());
    view->ShowPage(page, charset);
    PutInHost(pane, view);
    request.app.preview.m_bDocumentPreviewOk = 1;
    return true;
}

// A private folder (made on first use, removed at exit) where folders to
// delete are moved, so that their deletion can run beside the window.
struct DiscardFolder {
    // Empty when the folder could not be made; RemoveAside then deletes in place.
    fs::path path;
    // Numbers the folders moved here, so that two removals never share a name.
    std::atomic<unsigned> next{0};
    DiscardFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvane-discard-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    // Runs at program exit and takes along what the detached threads have not deleted by then.
    ~DiscardFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Removes a folder of many files (the converter's profile, a hundred files
// that take a third of a second to delete on a busy disk) without holding
// up the window: it leaves its place at once and is deleted by a thread of
// its own. Where it cannot be moved, it is deleted here.
void RemoveAside(const fs::path& dir) {
    static DiscardFolder discard;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    const fs::path aside = discard.path / std::to_string(discard.next++);
    // A rename works only within one file system. Where the temporary folder lies on another one,
    // it fails and the folder is deleted on the spot.
    if (discard.path.empty() || ::rename(dir.c_str(), aside.c_str()) != 0) {
        fs::remove_all(dir, ec);
        return;
    }
    // The thread holds its own copy of the path and is detached, so nothing waits for it and
    // errors are dropped.
    std::thread([aside] {
        std::error_code ignored;
        fs::remove_all(aside, ignored);
    }).detach();
}

// Removes a conversion's folder (copy, profile, output) with what it holds;
// the copy goes through DeletePreviewCopy, so that a copy that cannot be
// deleted is retried by the console.
void RemoveWorkFolder(AppState& app, const fs::path& dir, const fs::path& copy) {
    // The viewer closer and the conversion's callback can both call this for the same folder. A
    // later call finds the profile gone, and RemoveAside returns at once.
    DeletePreviewCopy(app, copy.string());
    RemoveAside(dir / "profile");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The document is copied into a fresh folder and converted there while
// the pane shows CConversionProgress; the PDF view takes its place when the
// conversion ends, the hex viewer when it fails or is stopped.
bool ShowOfficeDocument(CPreviewPane& pane, const PreviewRequest& request, const PreviewFileInfo& info) {
    if (info.llSize > kDocumentPreviewLimit) {
        ShowTooLarge(pane);
        return false;
    }
    // Looks along the PATH; an empty result means that no converter is installed there.
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (soffice.isEmpty()) {
        // No converter: the message is the preview.
        auto* label = new QLabel(QString::fromStdString(LoadString(IDS_OFFICE_PREVIEW_UNAVAILABLE)), pane.ViewerHost());
        label->setObjectName(QStringLiteral("8992"));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        PutInHost(pane, label);
        request.app.preview.m_bDocumentPreviewOk = 1;
        return true;
    }
    const fs::path base = PreviewTempFolder();
    if (base.empty()) return false;
    std::optional<std::vector<uint8_t>> bytes = ReadWholePreviewFile(info, kDocumentPreviewLimit);
    if (!bytes) return false;

    QTemporaryDir made(QString::fromStdString((base / "office-XXXXXX").string()));
    if (!made.isValid()) return false;
    // The folder has to outlive this function, as the conversion runs on after it returns. From
    // here on, each way out has to reach RemoveWorkFolder.
    made.setAutoRemove(false);
    const fs::path work = made.path().toStdString();
    // The copy has a fixed name: the recovered name is never used as a path.
    const fs::path copy = work / ("document." + ExtensionText(request.extension).toStdString());
    AppState& app = request.app;
    {
        // The block closes the stream before the converter opens the copy.
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) {
            RemoveWorkFolder(app, work, copy);
            return false;
        }
    }
    // The conversion is a child of the progress widget: deleting the widget also destroys the
    // conversion, whose destructor kills the process.
    auto* progress = new CConversionProgress(pane.ViewerHost());
    auto* conversion = new COfficeConversion(progress);
    // Marks the preview this conversion belongs to. The callback and the stop button use it, so
    // that a late result cannot replace a newer preview.
    const unsigned serial = pane.PreviewSerial();
    QPointer<CPreviewPane> shownIn(&pane);
    QPointer<COfficeConversion> running(conversion);
    // The conversion stops and its folder goes when the preview closes,
    // whatever happens below.
    pane.SetViewerCloser([&app, running, work, copy] {
        // The process is stopped first, as it could otherwise go on writing into the folder being
        // removed. The pointer is null once the progress widget has been deleted.
        if (running) running->Stop();
        RemoveWorkFolder(app, work, copy);
    });
    QObject::connect(progress, &CConversionProgress::stopClicked, progress, [shownIn, serial] {
        if (shownIn) shownIn->ViewerFailed(serial);
    });
    const bool started = conversion->Start(
        soffice, copy, work, kOfficeConvertTimeoutMs,
        [&app, shownIn, serial, work, copy, progress](std::optional<QByteArray> pdf) {
            // The folder can go before the result is looked at, because ReadPdf has already loaded
            // the PDF into memory.
            RemoveWorkFolder(app, work, copy);
            if (!shownIn || shownIn->PreviewSerial() != serial) return;
            if (pdf) {
                auto* view = new CPdfPreview(shownIn->ViewerHost());
                if (view->Load(std::move(*pdf))) {
                    // The PDF takes the progress' place (deleted once this call is over).
                    progress->hide();
                    // Takes the widget out of the host's layout to make room for the PDF. It
                    // cannot be deleted here, since this callback is called from the conversion,
                    // which is its child.
                    progress->setParent(nullptr);
                    progress->deleteLater();
                    PutInHost(*shownIn, view);
                    return;
                }
                // A PDF that does not open is handled like a failed conversion.
                delete view;
            }
            shownIn->ViewerFailed(serial);
        });
    if (!started) {
        // This deletes the conversion too; its callback is not called after a refused start, so
        // the folder is removed here.
        delete progress;
        RemoveWorkFolder(app, work, copy);
        return false;
    }
    PutInHost(pane, progress);
    request.app.preview.m_bDocumentPreviewOk = 1;
    return true;
}

}  // namespace

// Expects the extension without its dot, in either case: "PDF" gives Pdf, ".pdf" gives None.
// Shorter rows of the table are filled up with null pointers, which the loop skips.
DocumentKind DocumentKindOf(std::u16string_view extension) {
    const QString e = QString::fromUtf16(extension.data(), static_cast<qsizetype>(extension.size())).toLower();
    static const struct {
        DocumentKind kind;
        const char* extensions[8];
    } kTable[] = {
        {DocumentKind::WebPage, {"htm", "html", "xht", "xhtml", "shtm", "shtml", "plg"}},
        {DocumentKind::WebArchive, {"mht", "mhtml"}},
        {DocumentKind::Pdf, {"pdf"}},
        {DocumentKind::Word, {"doc", "docx", "dot", "dotx"}},
        {DocumentKind::Excel, {"xls", "xlsx", "xlt", "xltx", "xlb", "xlw"}},
        {DocumentKind::PowerPoint, {"ppt", "pptx", "pps", "ppsx", "pot", "potx"}},
    };
    for (const auto& row : kTable)
        for (const char* x : row.extensions)
            if (x && e == QLatin1String(x)) return row.kind;
    return DocumentKind::None;
}

// Returns nothing when the message has no text/html part. The charset is cleared first, so it
// stays empty unless the part found names one; the pointer may be null.
std::optional<QByteArray> WebArchiveHtml(const QByteArray& message, QByteArray* charset) {
    if (charset) charset->clear();
    return FindHtmlPart(message, charset, 0);
}

// A byte order mark wins over everything, then comes the charset the caller knows, then the one
// the page declares. Any name other than UTF-8, such as iso-8859-1, and a page that names none are
// read as Windows-1252.
QString DecodeWebPage(const QByteArray& bytes, const QByteArray& known) {
    if (bytes.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.mid(3));
    if (bytes.startsWith("\xFF\xFE")) return QStringDecoder(QStringConverter::Utf16LE).decode(bytes.mid(2));
    if (bytes.startsWith("\xFE\xFF")) return QStringDecoder(QStringConverter::Utf16BE).decode(bytes.mid(2));
    const QByteArray charset = known.isEmpty() ? DeclaredCharset(bytes) : known.toLower();
    if (charset == "utf-8" || charset == "utf8") return QString::fromUtf8(bytes);
    return FromCp1252(bytes);
}

CHtmlPreview::CHtmlPreview(QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("8992"));
    // A click on a link is not followed, neither inside the viewer nor in an outside browser.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setSearchPaths({});
    setFrameShape(QFrame::Box);
    GuardInput(this);
}

void CHtmlPreview::ShowPage(const QByteArray& bytes, const QByteArray& charset) {
    setHtml(DecodeWebPage(bytes, charset));
}

// Images and style sheets that the page asks for through this call get no data, so neither the
// disk nor the network is read for them. m_refused counts the requests.
QVariant CHtmlPreview::loadResource(int, const QUrl&) {
    // An empty value, not a null one: with a null value the document would
    // try the local file itself.
    ++m_refused;
    return QVariant(QByteArray());
}

CPdfPreview::CPdfPreview(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("9000"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_document = new QPdfDocument(this);
    m_view = new QPdfView(this);
    m_view->setObjectName(QStringLiteral("acrobat"));
    m_view->setPageMode(QPdfView::PageMode::MultiPage);
    m_view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    // The view is not given the document yet; Load does that once a PDF has opened.
    GuardInput(m_view);
    layout->addWidget(m_view);
}

// Both are deleted by hand because Qt would delete them as children only in the base class
// destructor, after the members m_buffer and m_bytes are gone.
CPdfPreview::~CPdfPreview() {
    // The view draws from the document, the document reads the buffer.
    delete m_view;
    delete m_document;
}

// Can be called again for another PDF. The old one is taken down from the outside in, view,
// document, then buffer, before the bytes they read are replaced. After a failure the view is left
// without a document.
bool CPdfPreview::Load(QByteArray bytes) {
    m_view->setDocument(nullptr);
    m_document->close();
    m_buffer.close();
    m_bytes = std::move(bytes);
    // The buffer refers to m_bytes instead of copying it, and the document keeps reading from it
    // as pages are drawn. Neither may change while a PDF is shown.
    m_buffer.setBuffer(&m_bytes);
    if (!m_buffer.open(QIODevice::ReadOnly)) return false;
    m_document->load(&m_buffer);
    if (m_document->status() != QPdfDocument::Status::Ready || m_document->pageCount() <= 0) {
        m_document->close();
        return false;
    }
    m_view->setDocument(m_document);
    return true;
}

COfficeConversion::COfficeConversion(QObject* parent) : QObject(parent), m_process(this), m_timeout(this) {
    m_timeout.setSingleShot(true);
    // Killing the process makes it report its end as well; Finish acts on the first call alone, so
    // that second report is ignored.
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        Kill();
        Finish(std::nullopt);
    });
    connect(&m_process, &QProcess::finished, this, [this] { Finish(ReadPdf()); });
    // A process that never started emits no finished signal, so this case must end the conversion
    // itself. After a crash, finished does arrive and ReadPdf rejects the result.
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) Finish(std::nullopt);
    });
}

COfficeConversion::~COfficeConversion() { Stop(); }

// Returns false when a conversion is already running, a folder cannot be made or the process is
// refused at once; "done" is not called then. Otherwise "done" is called once with the PDF or
// nothing, unless Stop comes first.
bool COfficeConversion::Start(const QString& soffice, const fs::path& document, const fs::path& workDir, int timeoutMs,
                              Done done) {
    if (m_running) return false;
    // With a profile of its own, the converter does not hand the job to an office instance the
    // user has open, nor touch the user's settings.
    const fs::path profile = workDir / "profile";
    const fs::path out = workDir / "out";
    std::error_code ec;
    fs::create_directories(profile, ec);
    fs::create_directories(out, ec);
    if (ec) return false;
    // The converter names its output after the input: document.docx becomes out/document.pdf.
    m_pdf = out / (document.stem().string() + ".pdf");
    m_result.reset();
    m_process.setProgram(soffice);
    // UserInstallation takes a file URL, not a path, hence the encoding of the profile folder.
    m_process.setArguments(
        {QStringLiteral("--headless"), QStringLiteral("--norestore"),
         QStringLiteral("-env:UserInstallation=") +
             QUrl::fromLocalFile(QString::fromStdString(profile.string())).toString(QUrl::FullyEncoded),
         QStringLiteral("--convert-to"), QStringLiteral("pdf"), QStringLiteral("--outdir"),
         QString::fromStdString(out.string()), QString::fromStdString(document.string())});
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // Runs in the child before the program is loaded and makes it the leader of a new process
    // group. Kill can then reach the processes that the converter starts in turn.
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_running = true;
    m_timeoutMs = timeoutMs;
    m_process.start();
    if (m_process.state() == QProcess::NotRunning) {  // refused at once
        m_running = false;
        return false;
    }
    // Stored only now, so that an error reported from inside start() reaches the caller as the
    // return value and not through the callback as well.
    m_done = std::move(done);
    m_timeout.start(timeoutMs);
    return true;
}

// A negative id signals the whole process group: for process 4321 the call is kill(-4321). The id
// is 0 when nothing runs, and signalling group 0 would hit this program itself. The second kill
// covers a child that has not made its group yet.
void COfficeConversion::Kill() {
    const qint64 pid = m_process.processId();
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    m_process.kill();
}

// Ends the conversion without calling the callback. m_running is cleared before the kill, so the
// finished signal that comes during the wait below does nothing in Finish.
void COfficeConversion::Stop() {
    if (!m_running) return;
    m_running = false;
    m_done = nullptr;
    m_timeout.stop();
    Kill();
    // Killed: its end comes at once; the process is reaped here so that
    // none is left behind the object.
    m_process.waitForFinished(1000);
}

// The one place where a conversion ends with a result. Process end, failed start and timeout all
// lead here; m_running lets the first one through and turns the others away.
void COfficeConversion::Finish(std::optional<QByteArray> pdf) {
    if (!m_running) return;
    m_running = false;
    m_timeout.stop();
    m_result = pdf;
    // The callback may delete this object: nothing is touched after it.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done) done(std::move(pdf));
}

// Blocks the caller and needs no event loop: waitForFinished emits finished itself, so Finish has
// stored m_result when it returns. After a timeout the killed process counts as crashed and gives
// no PDF; the last Finish is for one that has not ended within 5 seconds.
std::optional<QByteArray> COfficeConversion::Wait() {
    if (m_running && !m_process.waitForFinished(m_timeoutMs)) {
        Kill();
        m_process.waitForFinished(5000);
        Finish(std::nullopt);
    }
    return m_result;
}

// Accepts a result only after a normal exit with code 0 and with a file of 1 byte up to
// kPdfPreviewLimit. A missing file shows up as an error from file_size, and a short read also
// gives nothing.
std::optional<QByteArray> COfficeConversion::ReadPdf() const {
    if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0) return std::nullopt;
    std::error_code ec;
    const uint64_t size = fs::file_size(m_pdf, ec);
    if (ec || size == 0 || size > kPdfPreviewLimit) return std::nullopt;
    std::ifstream in(m_pdf, std::ios::binary);
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
}

// Holds up the calling thread until the conversion ends or times out. No callback is passed, as
// Wait returns the result; the files in workDir are left to the caller.
std::optional<QByteArray> ConvertOfficeToPdf(const QString& soffice, const fs::path& document, const fs::path& workDir,
                                             int timeoutMs) {
    COfficeConversion conversion;
    if (!conversion.Start(soffice, document, workDir, timeoutMs)) return std::nullopt;
    return conversion.Wait();
}

CConversionProgress::CConversionProgress(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("8992.converting"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* text = new QLabel(QString::fromStdString(LoadString(IDS_OFFICE_CONVERTING)), this);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("8992.progress"));
    m_bar->setRange(0, 0);  // moves while the conversion works; its length is not known
    m_bar->setTextVisible(false);
    m_stop = new QPushButton(QString::fromStdString(LoadString(IDS_MEDIA_STOP)), this);
    m_stop->setObjectName(QStringLiteral("8992.stop"));
    m_stop->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addStretch(1);
    layout->addWidget(text);
    layout->addWidget(m_bar);
    layout->addWidget(m_stop, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // The click is only passed on; the widget does not stop the conversion itself.
    // ShowOfficeDocument ties the signal to the pane's ViewerFailed.
    connect(m_stop, &QPushButton::clicked, this, &CConversionProgress::stopClicked);
}

// m_bPdfControlCreated is 1 only while a viewer exists: it is cleared first, set once the viewer
// is made, and cleared again if the PDF does not load. An empty or too large file gives false
// without a message.
bool PreviewPdfFile(CPreviewPane& pane, const PreviewRequest& request) {
    PreviewRecord& state = request.app.preview;
    state.m_bPdfControlCreated = 0;
    const PreviewFileInfo info = MakePreviewFileInfo(PreviewResultsOf(request.app), request.item, false);
    if (!info.source || info.llSize == 0 || info.llSize > kPdfPreviewLimit) return false;
    std::optional<std::vector<uint8_t>> bytes = ReadWholePreviewFile(info, kPdfPreviewLimit);
    if (!bytes) return false;
    auto* view = new CPdfPreview(pane.ViewerHost());
    state.m_bPdfControlCreated = 1;
    if (!view->Load(QByteArray(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())))) {
        delete view;
        state.m_bPdfControlCreated = 0;
        return false;
    }
    PutInHost(pane, view);
    state.m_bDocumentPreviewOk = 1;
    return true;
}

bool ShowDocumentPreview(CPreviewPane& pane, const PreviewRequest& request) {
    const DocumentKind kind = DocumentKindOf(request.extension);
    if (kind == DocumentKind::None) return false;
    // PDFs leave here because PreviewPdfFile gathers the file information itself and applies its
    // own size limit.
    if (kind == DocumentKind::Pdf) return PreviewPdfFile(pane, request);
    const PreviewFileInfo info = MakePreviewFileInfo(PreviewResultsOf(request.app), request.item, false);
    if (!info.source) return false;
    if (kind == DocumentKind::WebPage || kind == DocumentKind::WebArchive) return ShowWebPage(pane, request, info);
    return ShowOfficeDocument(pane, request, info);
}

void RegisterDocumentViewers() { RegisterPreviewViewer(PREVIEW_DOCUMENT, ShowDocumentPreview); }

}  // namespace morvane
