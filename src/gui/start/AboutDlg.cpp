/*
 * Builds the About box from fixed texts, the contact strings of the configuration and details of
 * the running system, and shows the license text in a second dialog. The contact and link tables
 * drive the layout: each row names its control, its position and its index into m_szContact. A
 * click on a link comes back to OnLink as a control id, which is looked up in the same table. The
 * EULA button closes the box with its own id as the result, and DoModal then opens CEula.
 */
#include "gui/start/AboutDlg.h"

#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextStream>

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "app/AppState.h"
#include "gui/start/AppMain.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

namespace {
// kIdEula serves both as the button's control id and as the dialog result that tells DoModal to
// open the license.
constexpr int kIdGroup = 1036, kIdEula = 1005;
// The box's width, and its detail rows: captions from x 60, values from
// kValueX to the group's right edge (room for "Supported File System:" and
// the links in their 14-pixel font, and for the file-system list).
constexpr int kAboutCx = 306;
// In dialog units a caption is 148 - 60 = 88 wide and a value 306 - 4 - 148 = 154. Values thus end
// at 302, where the group box, 298 wide from x 4, ends too.
constexpr int kCaptionX = 60, kValueX = 148, kCaptionCx = kValueX - kCaptionX, kValueCx = kAboutCx - 4 - kValueX;
// Also the lower limit for the product picture, so moving this heading changes the picture's room.
constexpr int kSystemHeadingY = 110;

// value is an index into m_szContact, not the text itself.
struct ContactRow {
    int id;
    int x, y;
    ContactIndex value;
};
// Caption and value of a line share the same y, and lines are 11 units apart. x has to be
// kCaptionX or kValueX, as the constructor picks the label's width from it.
constexpr ContactRow kContacts[] = {
    {1012, kCaptionX, 173, CONTACT_TEL1},      {1023, kValueX, 173, CONTACT_TEL1VAL},      {1013, kCaptionX, 184, CONTACT_TEL2},
    {1024, kValueX, 184, CONTACT_TEL2VAL},  {1014, kCaptionX, 195, CONTACT_TEL3},          {1025, kValueX, 195, CONTACT_TEL3VAL},
    {1015, kCaptionX, 206, CONTACT_TEL4},      {1026, kValueX, 206, CONTACT_TEL4VAL},      {1038, kCaptionX, 217, CONTACT_TEL6},
    {1039, kValueX, 217, CONTACT_TEL6VAL},  {1016, kCaptionX, 228, CONTACT_TEL5},          {1027, kValueX, 228, CONTACT_TEL5VAL},
    {1017, kCaptionX, 239, CONTACT_MESSENGER}, {1028, kValueX, 239, CONTACT_MESSENGERVAL},
};
// text indexes the string shown and target the address opened, so the two can differ. mail selects
// a mailto link instead of a web address.
struct LinkRow {
    int id;
    int x, y;
    ContactIndex text;
    ContactIndex target;
    bool mail;
};
// Ids must be unique here, because OnLink stops at the first row with the clicked id.
constexpr LinkRow kLinks[] = {
    {1030, kCaptionX, 250, CONTACT_EMAILSUPTEXT, CONTACT_EMAILSUP, true},
    {1033, kValueX, 250, CONTACT_SUPTICKTEXT, CONTACT_SUPTICK, false},
    {1035, kCaptionX, 261, CONTACT_KBTEXT, CONTACT_KB, false},
    {1029, kValueX, 261, CONTACT_HOMEPAGETEXT, CONTACT_HOMEPAGE, false},
    {1031, kValueX, 272, CONTACT_SALESTEXT, CONTACT_SALES, true},
};

// An id of 0 leaves the label without an object name, so CAboutDlg::Label cannot find it.
QLabel* AddLabel(QWidget* parent, int id, const QString& text, int x, int y, int cx, int cy) {
    auto* l = new QLabel(text, parent);
    if (id) l->setObjectName(ControlName(id));
    l->setGeometry(DluToPixels(x, y, cx, cy));
    return l;
}

CDragTitle* AddTitle(QWidget* parent, int id, int cx) {
    auto* t = new CDragTitle(parent, id);
    t->setGeometry(DluToPixels(0, 0, cx, 22));
    return t;
}

// Only web addresses and mail addresses leave the program as links.
bool SafeWebTarget(const QString& url) {
    return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
           url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}
}  // namespace

// Collects the os-release pairs in a map, then adds what uname reports. Each source may fail by
// itself: without the file the name falls back to Linux and release stays empty, without uname the
// version stays empty.
SystemDetails ReadSystemDetails() {
    SystemDetails d;
    std::map<std::string, std::string> osRelease;
    std::ifstream in("/etc/os-release");
    std::string line;
    // Stops after 200 lines, which bounds the work whatever the file holds.
    for (int n = 0; n < 200 && std::getline(in, line); ++n) {
        // Splits at the first equals sign, so a value may contain more of them. Lines without one,
        // such as blank lines, are skipped.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        // Values may be quoted: VERSION="12" is stored as 12. The length test makes sure there are
        // two characters to cut.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        osRelease[line.substr(0, eq)] = value;
    }
    struct utsname u {};
    const bool haveUname = ::uname(&u) == 0;
    d.name = QString::fromStdString(osRelease.count("PRETTY_NAME") ? osRelease["PRETTY_NAME"] : std::string("Linux"));
    if (haveUname && std::string(u.machine) == "x86_64") d.name += QStringLiteral(" x64");
    // version is the kernel release, while release below is the distribution's VERSION text; the
    // box shows them under "Version:" and "Service Pack:".
    d.version = haveUname ? QString::fromLocal8Bit(u.release) : QString();
    d.release = QString::fromStdString(osRelease.count("VERSION") ? osRelease["VERSION"] : std::string());
    return d;
}

// Returns one entry per line, blank lines included. A file that cannot be opened gives an empty
// list, not an error.
QStringList ReadEulaLines(const std::filesystem::path& file) {
    QStringList rows;
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly)) return rows;
    int guard = 0;
    // The counter caps the list at 100000 rows.
    while (!f.atEnd() && guard++ < 100000) {
        // Reads at most 65536 bytes at a time, so a longer line is spread over several rows. Line
        // ends are cut next, for both LF and CR LF files.
        QByteArray line = f.readLine(1 << 16);
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        rows << QString::fromUtf8(line);
    }
    return rows;
}

CAboutDlg::CAboutDlg(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(QStringLiteral("100"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(DluToPixels(0, 0, kAboutCx, 310).size());
    setFont(DialogFont());
    SetBlackFrame(true);
    const AppState& s = m_app.State();
    m_title = AddTitle(this, 1007, kAboutCx);

    auto* group = new QGroupBox(QStringLiteral("About Vornhal Morvane Windows Data Recovery"), this);
    group->setObjectName(ControlName(kIdGroup));
    group->setGeometry(DluToPixels(4, 34, kAboutCx - 8, 272));
    group->setFont(m_app.m_fontBold16);
    // The group box is a sibling of the controls inside its frame, not their parent, so it goes to
    // the bottom of the stack to keep from covering them.
    group->lower();

    // The product picture fits the room left of the detail captions and
    // above the next heading: drawn at its own size it ran under both.
    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("268"));
    // The room is 60 - 6 - 2 = 52 units wide and 110 - 61 - 2 = 47 high.
    const QRect room = DluToPixels(6, 61, kCaptionX - 6 - 2, kSystemHeadingY - 61 - 2);
    QImage image = LoadBitmapResource(268);
    // Only shrinks: a picture that already fits keeps its size. The label then takes the size of
    // the image, placed at the room's top left corner.
    if (image.width() > room.width() || image.height() > room.height())
        image = image.scaled(room.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    picture->setPixmap(QPixmap::fromImage(image));
    picture->setGeometry(QRect(room.topLeft(), image.size()));

    auto heading = [&](int id, const QString& t, int y) {
        QLabel* l = AddLabel(this, id, t, 11, y, 120, 10);
        l->setFont(m_app.m_fontBold14);
        return l;
    };
    heading(1010, QStringLiteral("Product Details"), 50);
    heading(1037, QStringLiteral("System Details"), kSystemHeadingY);
    // Without a contact in the product values there is nothing to head.
    const bool anyContact = std::any_of(
        s.config.m_szContact.begin(), s.config.m_szContact.end(),
        [](const std::string& c) { return !QString::fromStdString(c).trimmed().isEmpty(); });
    heading(1011, QStringLiteral("Contact Us"), 160)->setVisible(anyContact);
    // The caption gets id 0 and so no name; the value gets its own id and can be found through
    // Label.
    auto pair = [&](const QString& label, int valueId, const QString& value, int y) {
        AddLabel(this, 0, label, kCaptionX, y, kCaptionCx, 9);
        AddLabel(this, valueId, value, kValueX, y, kValueCx, 9);
    };
    pair(QStringLiteral("Product Name:"), 1040, QStringLiteral("Vornhal Morvane Windows Data Recovery"), 62);
    pair(QStringLiteral("Product Version:"), 1018, QStringLiteral("v") + QString::fromLatin1(kProgramVersion), 73);
    pair(QStringLiteral("Supported File System:"), 1019, QStringLiteral("FAT12, FAT16, FAT32, exFAT, NTFS, NTFS5"), 84);
    const SystemDetails sys = ReadSystemDetails();
    pair(QStringLiteral("Operating System:"), 1020, sys.name, 122);
    pair(QStringLiteral("Version:"), 1021, sys.version, 133);
    pair(QStringLiteral("Service Pack:"), 1022, sys.release, 144);

    for (const ContactRow& r : kContacts)
        AddLabel(this, r.id, QString::fromStdString(s.config.m_szContact[r.value]), r.x, r.y,
                 r.x == kCaptionX ? kCaptionCx : kValueCx, 9);
    for (const LinkRow& r : kLinks) {
        auto* link = new CLinkLabel(QString::fromStdString(s.config.m_szContact[r.text]), this, r.id);
        link->setFont(m_app.m_fontLink14);
        link->setGeometry(DluToPixels(r.x, r.y, r.x == kCaptionX ? kCaptionCx : kValueCx, 10));
        // Captured by value, because the click comes long after this loop and its variables are
        // gone.
        const int id = r.id;
        connect(link, &CLinkLabel::clicked, this, [this, id] { OnLink(id); });
    }

    auto* eula = new QPushButton(QStringLiteral("EULA"), this);
    eula->setObjectName(ControlName(kIdEula));
    eula->setGeometry(DluToPixels(kAboutCx - 115, 289, 50, 14));
    connect(eula, &QPushButton::clicked, this, [this] { OnEula(); });
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(ControlName(IDOK));
    ok->setDefault(true);
    ok->setGeometry(DluToPixels(kAboutCx - 59, 289, 50, 14));
    connect(ok, &QPushButton::clicked, this, [this] { done(IDOK); });
}

// Returns null when no QLabel with that control name exists.
QLabel* CAboutDlg::Label(int id) const { return findChild<QLabel*>(ControlName(id)); }

// Opens the target string of the clicked link, not the text it shows. An id that is not in kLinks
// does nothing.
void CAboutDlg::OnLink(int id) {
    const AppState& s = m_app.State();
    for (const LinkRow& r : kLinks) {
        if (r.id != id) continue;
        const QString target = QString::fromStdString(s.config.m_szContact[r.target]).trimmed();
        if (r.mail) {
            // Mail targets are stored as bare addresses, so the scheme is added here and the web
            // check does not apply.
            OpenExternalUrl(QStringLiteral("mailto:") + target);
        } else if (SafeWebTarget(target)) {
            OpenExternalUrl(target);
        }
        return;
    }
}

// Only ends the box; the license opens in DoModal, so this needs the dialog to be run through that
// method.
void CAboutDlg::OnEula() { done(kIdEula); }

// The license opens after the About box has closed, hence the parent is this dialog's parent and
// not the box itself. The caller still receives kIdEula as the result.
int CAboutDlg::DoModal() {
    const int result = CGradientDialog::DoModal();
    if (result == kIdEula) {
        CEula eula(m_app, parentWidget());
        eula.DoModal();
    }
    return result;
}

CEula::CEula(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent) {
    setObjectName(QStringLiteral("196"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(DluToPixels(0, 0, 300, 250).size());
    setFont(DialogFont());
    SetBlackFrame(true);
    AddTitle(this, 1093, 300);
    auto* group = new QGroupBox(QStringLiteral("End User License Agreement"), this);
    group->setObjectName(ControlName(1036));
    group->setGeometry(DluToPixels(4, 30, 292, 194));
    group->setFont(app.m_fontBold16);
    m_list = new QListWidget(this);
    m_list->setObjectName(ControlName(1098));
    m_list->setGeometry(DluToPixels(10, 44, 280, 174));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    const std::string install = app.State().config.m_strInstallPath;
    // With an empty install path the file name would be relative to the current directory, so
    // nothing is read then. The list is also empty when the file cannot be opened.
    if (!install.empty()) m_list->addItems(ReadEulaLines(std::filesystem::path(install) / "eula.dat"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(ControlName(IDCANCEL));
    close->setGeometry(DluToPixels(241, 229, 50, 14));
    connect(close, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

}  // namespace morvane
