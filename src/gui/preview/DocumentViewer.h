#pragma once
// The document viewers of the preview pane (class PREVIEW_DOCUMENT):
// - web pages (htm html xht xhtml shtm shtml plg) in a browser view (8992)
//   that loads nothing: no image, style sheet or frame, neither from the
//   network nor from local files, runs no script and follows no link; saved
//   web archives (mht mhtml) show their HTML part the same way;
// - PDF files in a PDF view (9000), read from memory;
// - Word, Excel and PowerPoint documents converted to PDF by LibreOffice
//   (soffice, run headless with a private profile) in a private sub-folder
//   of PreviewTempFolder(), removed as soon as the PDF is read and again when
//   the preview closes; without soffice the pane says so.
// The views drop the keys and clicks that would copy, save or open the
// document (Enter, Esc, C, O, S, V, anything with Ctrl, right clicks).
// Whatever these viewers do not show (web archives without an HTML part,
// damaged PDF files, failed conversions) goes to the hex viewer.
#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QTextBrowser>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

class QPdfDocument;
class QPdfView;

namespace morvane {

class CPreviewPane;
struct PreviewRequest;

// Web pages and Office documents above this size are not previewed (the
// message "File size exceeds preview limit..." and the hex viewer).
inline constexpr uint64_t kDocumentPreviewLimit = 5242880;
// PDF files above this size are shown in hex.
inline constexpr uint64_t kPdfPreviewLimit = 64ull << 20;
// A conversion that runs longer is stopped and the file shown in hex.
inline constexpr int kOfficeConvertTimeoutMs = 60000;

// The kind of a document by its extension (without the dot, any case).
enum class DocumentKind { None, WebPage, WebArchive, Pdf, Word, Excel, PowerPoint };
DocumentKind DocumentKindOf(std::u16string_view extension);

// The text of a web page's bytes: a byte order mark (UTF-8, UTF-16) decides,
// else a charset named in its first 4096 bytes (utf-8; any other is read as
// Windows-1252, as browsers read ISO-8859-1), else Windows-1252. charset:
// one already known (a web archive part's), used unless a byte order mark
// says otherwise.
QString DecodeWebPage(const QByteArray& bytes, const QByteArray& charset = {});

// The first HTML part of a saved web archive (a MIME message: a text/html
// body, or a multipart one, nested at most a few levels), decoded from
// base64 or quoted-printable; its charset parameter (lower case) goes to
// charset. nullopt when the message holds no HTML part.
std::optional<QByteArray> WebArchiveHtml(const QByteArray& message, QByteArray* charset);

// The browser view of a web page: every resource the page asks for is empty.
class CHtmlPreview : public QTextBrowser {
    Q_OBJECT
public:
    explicit CHtmlPreview(QWidget* parent = nullptr);
    void ShowPage(const QByteArray& bytes, const QByteArray& charset = {});
    // Resources the page asked for (all refused).
    int RefusedResources() const { return m_refused; }

    QVariant loadResource(int type, const QUrl& name) override;

private:
    int m_refused = 0;
};

// The PDF view of a document held in memory.
class CPdfPreview : public QWidget {
    Q_OBJECT
public:
    explicit CPdfPreview(QWidget* parent = nullptr);
    ~CPdfPreview() override;
    // Loads the bytes; false when the document cannot be read or has no page.
    bool Load(QByteArray bytes);
    QPdfDocument* Document() const { return m_document; }
    QPdfView* View() const { return m_view; }

private:
    QByteArray m_bytes;
    QBuffer m_buffer;
    QPdfDocument* m_document = nullptr;
    QPdfView* m_view = nullptr;
};

// Converts the document at `document` to PDF with `soffice`, in `workDir`
// (its profile and output go there); the PDF's bytes (at most
// kPdfPreviewLimit), or nullopt when the conversion failed or ran longer
// than timeoutMs (the converter's processes are then killed; they run in a
// process group of their own, and nothing else is touched).
std::optional<QByteArray> ConvertOfficeToPdf(const QString& soffice, const std::filesystem::path& document,
                                             const std::filesystem::path& workDir, int timeoutMs);

// The viewer of PREVIEW_DOCUMENT: web pages, PDF files and Office documents
// by the extension; false for anything it does not show.
bool ShowDocumentPreview(CPreviewPane& pane, const PreviewRequest& request);
// The PDF viewer alone: clears m_bPdfControlCreated and sets it once the view
// exists.
bool PreviewPdfFile(CPreviewPane& pane, const PreviewRequest& request);

}  // namespace morvane
