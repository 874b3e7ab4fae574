#include "gui/email/PstPreviewPane.h"

#include <QDesktopServices>
#include <QFile>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "preview/RtfToHtml.h"

namespace morvane {

namespace {
namespace pst_preview_pane {

constexpr mode_t kFileMode = 0644;
constexpr const char* kRtfTitle = "HTML document";
// A page's resource is read only up to this size.
constexpr qint64 kMaxResource = 16 * 1024 * 1024;

PstAttachmentOpener& Opener() {
    static PstAttachmentOpener opener;
    return opener;
}

std::string Escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped().toStdString(); }

}  // namespace pst_preview_pane
}  // namespace

PstBodyKind ChoosePstBody(const pst::PstPreview& preview) {
    if (!preview.m_strHtmlBody.empty()) return PstBodyKind::Html;
    if (!preview.m_strRtfBody.empty()) return PstBodyKind::Rtf;
    return PstBodyKind::Text;
}

std::string MakePstPreviewPage(const pst::PstPreview& preview) {
    switch (ChoosePstBody(preview)) {
    case PstBodyKind::Html: return preview.m_strHtmlBody;
    case PstBodyKind::Rtf: {
        CRTF_HTMLConverter converter;
        converter.m_strTitle = pst_preview_pane::kRtfTitle;
        converter.ConvertRtf(preview.m_strRtfBody);
        return converter.m_strHtml;
    }
    case PstBodyKind::Text: break;
    }
    return "<html><head><meta charset=\"utf-8\"></head><body><pre style=\"white-space: pre-wrap\">" +
           pst_preview_pane::Escaped(preview.m_strTextBody) + "</pre></body></html>";
}

bool IsSafePstFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

bool IsInsidePstFolder(const std::filesystem::path& folder, const std::filesystem::path& path) {
    if (folder.empty() || path.empty()) return false;
    if (!IsSafePstFileName(path.filename().string())) return false;
    return path.parent_path().lexically_normal() == folder.lexically_normal();
}

bool WritePstWorkFile(const std::filesystem::path& folder, const char* name, const std::string& bytes) {
    if (folder.empty()) return false;
    const std::filesystem::path path = folder / name;
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          pst_preview_pane::kFileMode);
    if (fd < 0) return false;
    const char* at = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t done = ::write(fd, at, left);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            ok = false;
            break;
        }
        at += done;
        left -= static_cast<size_t>(done);
    }
    ::close(fd);
    return ok;
}

QIcon PstDefaultAttachmentIcon() {
    static const QIcon icon = [] {
        QPixmap pm(16, 16);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setPen(QColor(0x50, 0x50, 0x50));
        p.setBrush(Qt::white);
        p.drawRect(3, 1, 10, 14);
        p.drawLine(5, 5, 11, 5);
        p.drawLine(5, 8, 11, 8);
        p.drawLine(5, 11, 9, 11);
        return QIcon(pm);
    }();
    return icon;
}

QIcon PstAttachmentIcon(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return PstDefaultAttachmentIcon();
    // Matched by the extension only, in lower case.
    const QString probe = QStringLiteral("x") + name.mid(dot).toLower();
    const QMimeType type = QMimeDatabase().mimeTypeForFile(probe, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault()) return PstDefaultAttachmentIcon();
    return QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName(), PstDefaultAttachmentIcon()));
}

void SetPstAttachmentOpener(PstAttachmentOpener opener) { pst_preview_pane::Opener() = std::move(opener); }

void OpenPstAttachment(const QString& path) {
    if (pst_preview_pane::Opener()) {
        pst_preview_pane::Opener()(path);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// ---- the browser ------------------------------------------------------------------

CPstPreviewBrowser::CPstPreviewBrowser(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
}

void CPstPreviewBrowser::ShowPage(const std::string& page) { setHtml(QString::fromStdString(page)); }

QVariant CPstPreviewBrowser::loadResource(int type, const QUrl& name) {
    (void)type;
    // Only plain files of the working folder, by a relative name or a file URL.
    const QString scheme = name.scheme();
    if (m_folder.empty() || !(scheme.isEmpty() || scheme == QLatin1String("file"))) {
        ++m_nBlocked;
        return {};
    }
    const std::filesystem::path asked(name.path().toStdString());
    const std::filesystem::path path = asked.is_absolute() ? asked : m_folder / asked;
    if (!IsInsidePstFolder(m_folder, path.lexically_normal())) {
        ++m_nBlocked;
        return {};
    }
    QFile file(QString::fromStdString(path.string()));
    if (file.size() > pst_preview_pane::kMaxResource || !file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

}  // namespace morvane
