#include "gui/console/PreviewHost.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <array>
#include <string>

#include "gui/console/ConsoleUi.h"
#include "gui/console/FileTypeIcons.h"
#include "gui/console/HexView.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"

namespace morvane {
namespace {

struct KindRow {
    int kind;
    const char* const* exts;
    size_t count;
};

constexpr const char* kArchive[] = {"zip", "rar", "arj", "cab", "tar", "lzh", "alz"};
constexpr const char* kPicture[] = {"bmp", "jpg", "jpeg", "png", "tif", "tiff", "jpe", "gif", "jfif",
                                    "dib", "emf", "wmf",  "mng", "jng", "tga",  "pcx", "jp2", "jbg",
                                    "jpc", "pnm", "pgm",  "ppm", "ras", "wbmp", "j2k", "j2c", "pgx",
                                    "k25", "erf", "dng",  "kdc", "nef", "pef",  "x3f"};
constexpr const char* kWeb[] = {"htm", "html", "xht", "mht", "shtm", "shtml", "plg", "mhtml", "xhtml"};
constexpr const char* kMedia[] = {"avi", "mp3", "wav", "asf", "wmv", "mpeg", "mpg", "wma", "midi", "mid", "rmi", "au"};
constexpr const char* kTable[] = {"mdf", "dbf", "csv"};
constexpr const char* kBackup[] = {"bkf"};
constexpr const char* kRtf[] = {"rtf"};
constexpr const char* kText[] = {"txt", "cpp",    "text", "log", "ini", "c",   "bat",  "dsw", "cc",  "css",    "hpp",
                                 "h",   "inf",    "sln",  "cs",  "asp", "cxx", "java", "prg", "def", "csproj", "lic",
                                 "asm", "vcproj", "dsp",  "php", "js",  "frm", "xml",  "hh",  "jsp", "cgi",    "reg"};
constexpr const char* kOffice[] = {"doc",  "docx", "xls",  "ppt", "xlsx", "pptx", "dot", "dotx",
                                   "ppsx", "pot",  "potx", "pps", "xlt",  "xltx", "xlw", "xlb"};
constexpr const char* kPdf[] = {"pdf"};

template <size_t N>
constexpr KindRow Row(int kind, const char* const (&exts)[N]) {
    return {kind, exts, N};
}

// Tried in this order; the lists do not overlap.
constexpr std::array<KindRow, 10> kKinds = {Row(1, kArchive), Row(2, kPicture), Row(3, kWeb), Row(4, kMedia),
                                            Row(5, kTable),   Row(6, kBackup),  Row(7, kRtf), Row(8, kText),
                                            Row(3, kOffice),  Row(9, kPdf)};

QImage PlaceholderPicture() {
    QImage img(300, 224, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x91, 0xC4, 0xB1), 2));
    p.setBrush(QColor(0xE6, 0xF5, 0xE8));
    p.drawRoundedRect(QRectF(20, 20, 150, 184), 10, 10);
    const QPixmap icons[] = {ListIconPixmap(33), ListIconPixmap(20), ListIconPixmap(7), ListIconPixmap(39)};
    for (int i = 0; i < 4; ++i) p.drawPixmap(QRect(40 + (i % 2) * 60, 45 + (i / 2) * 70, 48, 48), icons[i]);
    return img;
}

}  // namespace

std::u16string PreviewExtension(std::u16string_view name) {
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) return u"<none>";
    std::u16string ext(name.substr(dot + 1));
    for (char16_t& c : ext)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return ext;
}

int GetPreviewHostKind(std::u16string_view ext) {
    for (const KindRow& row : kKinds) {
        for (size_t i = 0; i < row.count; ++i) {
            const std::string_view e(row.exts[i]);
            if (e.size() != ext.size()) continue;
            bool same = true;
            for (size_t k = 0; k < e.size() && same; ++k) same = ext[k] == static_cast<char16_t>(e[k]);
            if (same) return row.kind;
        }
    }
    return 0;
}

CPreviewHost::CPreviewHost(QWidget* parent) : QWidget(parent) {
    setObjectName(IdName(1266));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorRef(0xF1FFF4));
    setPalette(pal);
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(1, 1, 1, 1);

    m_placeholder = new QWidget(this);
    m_picture = new QLabel(m_placeholder);
    m_picture->setObjectName(IdName(1271));
    m_picture->setPixmap(QPixmap::fromImage(PlaceholderPicture()));
    m_picture->setGeometry(5, 5, 300, 224);
    m_hint = new QLabel(QStringLiteral("Click the file to preview"), m_placeholder);
    m_hint->setObjectName(IdName(1269));
    m_hint->setWordWrap(true);
    QFont big = font();
    big.setBold(true);
    big.setPixelSize(26);
    m_hint->setFont(big);
    QPalette hp = m_hint->palette();
    hp.setColor(QPalette::WindowText, ColorRef(0x005E1F));
    m_hint->setPalette(hp);
    m_link = new QLabel(QStringLiteral("List of available preview"), m_placeholder);
    m_link->setObjectName(IdName(1270));
    QFont lf = font();
    lf.setPixelSize(12);
    lf.setUnderline(true);
    m_link->setFont(lf);
    QPalette lp = m_link->palette();
    lp.setColor(QPalette::WindowText, ColorRef(0xFF0000));
    m_link->setPalette(lp);
    m_link->setCursor(LoadHandCursor());
    m_link->installEventFilter(this);
    m_placeholder->installEventFilter(this);
    m_stack->addWidget(m_placeholder);

    auto* hexPage = new QWidget(this);
    auto* hexLayout = new QVBoxLayout(hexPage);
    hexLayout->setContentsMargins(0, 0, 0, 0);
    hexLayout->setSpacing(0);
    m_kindLine = new QLabel(hexPage);
    m_kindLine->setTextFormat(Qt::PlainText);
    m_hex = new CHexViewer(hexPage);
    hexLayout->addWidget(m_kindLine);
    hexLayout->addWidget(m_hex, 1);
    m_stack->addWidget(hexPage);
    ShowPlaceholder();
}

bool CPreviewHost::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_link && e->type() == QEvent::MouseButtonRelease) emit helpLinkClicked();
    if (watched == m_placeholder && e->type() == QEvent::Resize) {
        // The hint and the link sit right of the picture, as in the template.
        const int w = m_placeholder->width();
        const int x = std::max(310, w - 150);
        m_hint->setGeometry(x, 40, std::max(80, w - x - 5), 120);
        m_link->setGeometry(x, std::max(170, m_placeholder->height() - 30), 160, 16);
    }
    return QWidget::eventFilter(watched, e);
}

void CPreviewHost::ShowPlaceholder() {
    m_nKind = -1;
    m_hex->Reset();
    m_stack->setCurrentWidget(m_placeholder);
}

bool CPreviewHost::PlaceholderShown() const { return m_stack->currentWidget() == m_placeholder; }

void CPreviewHost::ShowHex(std::vector<uint8_t> bytes, uint64_t fileSize, int kind) {
    m_nKind = kind;
    m_kindLine->setText(
        QStringLiteral(" Hex view: %1 byte(s) of %2").arg(bytes.size()).arg(static_cast<qulonglong>(fileSize)));
    m_hex->SetData(std::move(bytes), fileSize);
    m_stack->setCurrentIndex(1);
}

}  // namespace morvane
