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
//   the preview closes; without soffice the pane says so. The conversion
//   runs beside the window: the pane shows that it works, with a button that
//   stops it, and a new selection ends it.
// The views drop the keys and clicks that would copy, save or open the
// document (Enter, Esc, C, O, S, V, anything with Ctrl, right clicks).
// Whatever these viewers do not show (web archives without an HTML part,
// damaged PDF files, failed conversions) goes to the hex viewer.
#include <QBuffer>
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

class QPdfDocument;
class QPdfView;
class QProgressBar;
class QPushButton;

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

// One conversion of a document to PDF by `soffice`, in `workDir` (its
// profile and output go there), as a process of its own that the event loop
// watches: the caller goes on while it runs. The converter and whatever it
// starts form one process group, so that stopping it, or a time-out, ends
// exactly them.
class COfficeConversion : public QObject {
    Q_OBJECT
public:
    // The PDF's bytes (at most kPdfPreviewLimit), or nullopt when the
    // conversion failed or ran longer than its time.
    using Done = std::function<void(std::optional<QByteArray> pdf)>;

    explicit COfficeConversion(QObject* parent = nullptr);
    ~COfficeConversion() override;  // stops a conversion still running

    // Starts converting `document`; `done` is called once, from the event
    // loop (or from Wait), when it ends. False when the converter could not
    // be started (`done` is then never called).
    bool Start(const QString& soffice, const std::filesystem::path& document, const std::filesystem::path& workDir,
               int timeoutMs, Done done = {});
    // Ends a running conversion at once (its processes are killed); `done`
    // is not called.
    void Stop();
    bool Running() const { return m_running; }
    // Blocks until the conversion ends (for callers without an event loop)
    // and gives its result.
    std::optional<QByteArray> Wait();

private:
    void Kill();
    void Finish(std::optional<QByteArray> pdf);
    std::optional<QByteArray> ReadPdf() const;

    QProcess m_process;
    QTimer m_timeout;
    Done m_done;
    std::filesystem::path m_pdf;
    int m_timeoutMs = 0;
    bool m_running = false;
    std::optional<QByteArray> m_result;
};

// Converts the document at `document` to PDF as COfficeConversion does and
// waits for the end; the PDF's bytes, or nullopt when the conversion failed
// or ran longer than timeoutMs.
std::optional<QByteArray> ConvertOfficeToPdf(const QString& soffice, const std::filesystem::path& document,
                                             const std::filesystem::path& workDir, int timeoutMs);

// What the pane shows while a document is converted (8992.converting): the
// text "Converting the document for preview...", a bar that moves while it
// works (8992.progress) and the button that stops it (8992.stop).
class CConversionProgress : public QWidget {
    Q_OBJECT
public:
    explicit CConversionProgress(QWidget* parent = nullptr);
    QPushButton* StopButton() const { return m_stop; }
    QProgressBar* Bar() const { return m_bar; }

signals:
    void stopClicked();

private:
    QProgressBar* m_bar = nullptr;
    QPushButton* m_stop = nullptr;
};

// The viewer of PREVIEW_DOCUMENT: web pages, PDF files and Office documents
// by the extension; false for anything it does not show.
bool ShowDocumentPreview(CPreviewPane& pane, const PreviewRequest& request);
// The PDF viewer alone: clears m_bPdfControlCreated and sets it once the view
// exists.
bool PreviewPdfFile(CPreviewPane& pane, const PreviewRequest& request);

}  // namespace morvane
