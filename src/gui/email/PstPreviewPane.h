#pragma once
// The preview pane of the PST recovery screen: the page of the selected item
// in a QTextBrowser that fetches and runs nothing (only files of the
// screen's working folder are served to it), the choice of the body shown
// (HTML over RTF over text; RTF converted to HTML first; plain text escaped),
// the working files of a preview, attachment icons by file type, and the
// opener of attachment copies (asked first by the screen; replaceable by
// tests).
#include <QIcon>
#include <QString>
#include <QTextBrowser>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <string>

#include "pst/PstPreview.h"

namespace morvane {

// Working files of a preview, in the screen's working folder.
inline constexpr const char* kPstPreviewHtmlFile = "temphtml.htm";
inline constexpr const char* kPstPreviewRtfFile = "temprtf.txt";

// Which body a preview shows.
enum class PstBodyKind { Text, Rtf, Html };

// The body a preview shows: the HTML body if there is one, else the RTF
// body, else the text body (an empty page for none).
PstBodyKind ChoosePstBody(const pst::PstPreview& preview);
// The page shown for preview: the HTML body as it is, the RTF body
// converted to HTML, or the text body escaped; each a UTF-8 page.
std::string MakePstPreviewPage(const pst::PstPreview& preview);

// A name that may be joined to a folder: not empty, no '/', not "." or
// "..", no control bytes.
bool IsSafePstFileName(const std::string& name);
// path is a plain file name directly inside folder.
bool IsInsidePstFolder(const std::filesystem::path& folder, const std::filesystem::path& path);

// Writes bytes to folder/name as a new file (mode 0644, any old file of that
// name removed first, symbolic links not followed); false on failure.
bool WritePstWorkFile(const std::filesystem::path& folder, const char* name, const std::string& bytes);

// The icon of an attachment by its extension (case ignored), or the
// default attachment icon.
QIcon PstAttachmentIcon(const QString& name);
// The default attachment icon.
QIcon PstDefaultAttachmentIcon();

// Opens an attachment copy with the desktop; tests replace it (null
// restores the desktop).
using PstAttachmentOpener = std::function<void(const QString& path)>;
void SetPstAttachmentOpener(PstAttachmentOpener opener);
void OpenPstAttachment(const QString& path);

// The preview browser (control 1378).
class CPstPreviewBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit CPstPreviewBrowser(QWidget* parent = nullptr);

    // The only folder whose files the page may load.
    void SetLocalFolder(const std::filesystem::path& folder) { m_folder = folder; }
    // Shows page (UTF-8 HTML).
    void ShowPage(const std::string& page);
    // Resources the page asked for that were refused (network, outside the folder).
    int BlockedRequests() const { return m_nBlocked; }

    QVariant loadResource(int type, const QUrl& name) override;

private:
    std::filesystem::path m_folder;
    int m_nBlocked = 0;
};

}  // namespace morvane
