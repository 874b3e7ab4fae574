/*
 * Builds and runs the option panel that slides out beside the main dialog and offers the recovery
 * or tool actions for the chosen source. CreatePanel makes the controls once and records their
 * home places; ShowOptions then asks ComputeOptionLayout which of them suit the feature, selection
 * and tab, and moves, fills and shows those. Button, link and close clicks go through RunHandler,
 * which puts off the panel's deletion until no handler is running. SlideOut records the rectangles
 * of main dialog and panel that PlaceAt, SlideIn and FollowMainDialog rely on. The panel opens
 * without taking the keyboard, so FocusFirstAction and focusNextPrevChild pass the focus in and
 * back out.
 */
#include "gui/start/SliderOptionDlg.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QFontMetrics>
#include <QThread>

#include <algorithm>
#include <vector>
#include <utility>

#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/start/Screens.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

// Dialog units, not pixels: sizes in these units go through DluToPixels before use, while the
// button places in kActions are already pixels.
constexpr int kPanelCx = 136, kPanelCy = 365;  // template 139, dialog units

// A COLORREF holds its bytes as blue, green, red from the top, so 0xBEDAC4 is rgb(196, 218, 190).
constexpr COLORREF CR_PANEL_BACK = 0xBEDAC4;
// This is rgb(244, 255, 223), the same shade the style sheet of the "Scan As" group spells out in
// CreatePanel; change both together or the links and the group will differ.
constexpr COLORREF CR_PANEL_LIGHT = 0xDFFFF4;

// One action button: its control id, the pixel place of its top left corner and its bitmap
// resource. Several buttons share a place, such as 5, 322, because the layouts never show them
// together.
struct ActionButton {
    int id;
    int x, y;
    unsigned bitmap;
};
// Pixel places of the action buttons (196 x 66 each) and the close button.
constexpr ActionButton kActions[] = {
    {IDC_PANEL_QUICK, 5, 110, 178},     {IDC_PANEL_DELETED, 5, 216, 177},  {IDC_PANEL_ADVANCE, 5, 322, 176},
    {IDC_PANEL_RAW, 5, 464, 179},       {IDC_PANEL_SCAN_NOW, 5, 322, 181}, {IDC_PANEL_LOST_VOLUME, 5, 322, 180},
    {IDC_PANEL_SCAN_DISK, 5, 216, 182}, {IDC_PANEL_IMAGING, 5, 216, 175},  {IDC_PANEL_CLONING, 5, 216, 183},
};

// The controls that HideAllControls hides and sends home before a new layout is applied. A control
// that a layout shows or moves must be listed here, or it stays on the panel when the next feature
// is chosen. The title, media line, hint and close button are left out because they stay up for
// every feature.
const std::vector<int>& AllHideable() {
    static const std::vector<int> ids = {
        IDC_PANEL_QUICK,    IDC_PANEL_DELETED, IDC_PANEL_ADVANCE, IDC_PANEL_RAW,       IDC_PANEL_LOST_VOLUME,
        IDC_PANEL_SCAN_NOW, IDC_PANEL_IMAGING, IDC_PANEL_CLONING, IDC_PANEL_SCAN_DISK, IDC_PANEL_LINK1,
        IDC_PANEL_LINK2,    IDC_PANEL_LINK3,   IDC_PANEL_LINK4,   IDC_PANEL_FILE_TYPE, IDC_PANEL_SELECT_RANGE,
        IDC_PANEL_DECOR1,   IDC_PANEL_DECOR2,  IDC_PANEL_DECOR3,  IDC_PANEL_DECOR4,    IDC_PANEL_GROUP,
        IDC_PANEL_RADIO1,   IDC_PANEL_RADIO2};
    return ids;
}

// The callers append the name straight after this text, so the string resource has to bring its
// own separator at the end.
QString Media() { return StringText(IDS_SELECTED_MEDIA); }

// The root text names the volume: a device path, a mount point or an image
// partition's name, shown whole (a lost volume's name ends in a blank, which
// is not doubled before the next word).
QString VolumeMedia(const VolumeDetail& v, bool driveWord) {
    // With driveWord, root "/dev/vda1" and file system "NTFS" give "/dev/vda1 Drive (NTFS)" after
    // the media text; without it the result is "/dev/vda1 (NTFS)".
    const QString root = QString::fromStdString(v.rootPath).trimmed();
    const QString fs = QString::fromStdString(v.fsName);
    return Media() + root + (driveWord ? QStringLiteral(" Drive (") : QStringLiteral(" (")) + fs + QStringLiteral(")");
}

// "Disk No n" and the disk's name as the disk lists show it (two images of
// one size differ by their names alone).
QString DiskMedia(int diskNo, const DiskDetail* d) {
    // The number is written even when d is null or its list name is empty; then only the name
    // after the two blanks is missing.
    QString line = Media() + QStringLiteral("Disk No ") + QString::asprintf("%d", diskNo);
    const std::string name = d ? DiskListName(*d) : std::string();
    if (!name.empty()) line += QStringLiteral("  ") + QString::fromStdString(name);
    return line;
}

// Looks the disk up by number in the shared state, for the tools that keep a disk number instead
// of using the current drive node.
QString DiskMedia(const AppState& app, int diskNo) {
    const DriveNode* node = LocalDiskNumbered(app, diskNo);
    return DiskMedia(diskNo, node ? node->Disk() : nullptr);
}

// The drive byte counts hard disks from 0x80, so 0x80 becomes "Disk No 0" and 0x82 becomes "Disk
// No 2". A null node, or one that is not a disk, gives the bare media text.
QString DiskMediaOf(const DriveNode* node) {
    const DiskDetail* d = node ? node->Disk() : nullptr;
    if (!d) return Media();
    return DiskMedia(static_cast<int>(d->driveByte) - 0x80, d);
}

// Presets the "Scan As" radios from the volume's file system. NTFS and exFAT check the second
// radio, RAW and names such as FAT32 the first. With no volume or another file system the layout's
// radio fields stay untouched, so their default values decide what ShowOptions does.
void ApplyScanAs(OptionLayout& L, const VolumeDetail* v) {
    if (!v) return;
    const QString fs = QString::fromStdString(v->fsName);
    if (fs == QLatin1String("NTFS")) {
        L.radio1Text = QStringLiteral("FAT");
        L.radio2Text = QStringLiteral("NTFS");
        L.checkRadio = IDC_PANEL_RADIO2;
    } else if (fs == QLatin1String("exFAT")) {
        L.radio1Text = QStringLiteral("FAT");
        L.radio2Text = QStringLiteral("exFAT");
        L.checkRadio = IDC_PANEL_RADIO2;
    } else if (fs == QLatin1String("RAW") || fs.startsWith(QLatin1String("FAT"))) {
        L.radio1Text = QStringLiteral("FAT");
        L.radio2Text = QStringLiteral("NTFS");
        L.checkRadio = IDC_PANEL_RADIO1;
    }
}

}  // namespace

// Works out what the panel shows without touching a widget; ShowOptions applies the result. The
// branches are tried in order and the first match wins. A combination that matches none returns
// just the bare media text, with no control marked visible.
OptionLayout ComputeOptionLayout(const AppState& app, uint8_t feature, uint8_t selection, uint8_t tab) {
    OptionLayout L;
    const DriveNode* node = app.source.m_pCurrentDrive;
    const VolumeDetail* v = node ? node->Volume() : nullptr;
    L.mediaLine = Media();

    // Remote sources are offered on the tools tab, while local drives and RAID use the recovery
    // tab, so the tab has to be tested together with the feature here and in lostSearch.
    const bool volumeRecovery = ((feature == FEATURE_DRIVE || feature == FEATURE_RAID) && selection == SELECT_VOLUME &&
                                 tab == TAB_RECOVERY) ||
                                (feature == FEATURE_REMOTE && selection == SELECT_VOLUME && tab == TAB_TOOLS);
    const bool imageVolume = feature == FEATURE_RESUME && selection == SELECT_VOLUME && tab == TAB_RESUME;
    const bool lostSearch = ((feature == FEATURE_DRIVE || feature == FEATURE_RAID) && selection == SELECT_DISK &&
                             tab == TAB_RECOVERY) ||
                            (feature == FEATURE_REMOTE && selection == SELECT_DISK && tab == TAB_TOOLS);

    // A volume inside an image gets the same actions as a live volume; only the title and the
    // media line differ, the image's line being the root path without the file system.
    if (volumeRecovery || imageVolume) {
        L.visible = {IDC_PANEL_QUICK,  IDC_PANEL_DELETED, IDC_PANEL_ADVANCE, IDC_PANEL_RAW,
                     IDC_PANEL_DECOR1, IDC_PANEL_DECOR2,  IDC_PANEL_DECOR3,  IDC_PANEL_DECOR4,
                     IDC_PANEL_GROUP,  IDC_PANEL_RADIO1,  IDC_PANEL_RADIO2,  IDC_PANEL_LINK1,
                     IDC_PANEL_LINK2,  IDC_PANEL_LINK3,   IDC_PANEL_LINK4,   IDC_PANEL_FILE_TYPE};
        L.groupTextId = 389;
        if (imageVolume) {
            L.titleId = 421;
            if (v) L.mediaLine = Media() + QString::fromStdString(v->rootPath);
        } else {
            L.titleId = 390;
            // RAID volumes are named without the word "Drive".
            if (v) L.mediaLine = VolumeMedia(*v, feature != FEATURE_RAID);
        }
        ApplyScanAs(L, v);
    } else if (lostSearch) {
        L.visible = {IDC_PANEL_RAW,   IDC_PANEL_LOST_VOLUME, IDC_PANEL_DECOR3,      IDC_PANEL_DECOR4,
                     IDC_PANEL_GROUP, IDC_PANEL_RADIO1,      IDC_PANEL_RADIO2,      IDC_PANEL_LINK3,
                     IDC_PANEL_LINK4, IDC_PANEL_FILE_TYPE,   IDC_PANEL_SELECT_RANGE};
        // Select Range goes with the search's options, beside their "Learn
        // More": its own place is on the Raw Recovery button.
        L.moves[IDC_PANEL_SELECT_RANGE] = DluToPixels(23, 266, 43, 8);
        L.titleId = 392;
        L.mediaLine = DiskMediaOf(node);
        L.groupTextId = 388;
        // The same two radios mean a file system in the volume layout and the search depth here.
        // Code that reads them must know which layout is up, and both texts must be set again on
        // each change.
        L.radio1Text = StringText(IDS_QUICK);
        L.radio2Text = StringText(IDS_DEEP);
        L.checkRadio = IDC_PANEL_RADIO1;
    } else if (feature == FEATURE_OPTICAL && selection == SELECT_VOLUME && tab == TAB_RECOVERY) {
        L.visible = {IDC_PANEL_SCAN_NOW, IDC_PANEL_DECOR2, IDC_PANEL_LINK2};
        // The button's own place is y 322; the pictures of this small layout lie higher, so it
        // moves up to y 216. HideAllControls undoes the move before the next layout.
        L.moves[IDC_PANEL_SCAN_NOW] = QRect(5, 216, 196, 66);
        L.titleId = 420;
        L.mediaLine = Media() + QString::fromStdString(app.optical.m_strOpticalLabel);
    } else if (feature == FEATURE_PHOTO && (selection == SELECT_VOLUME || selection == SELECT_DISK) &&
               tab == TAB_RECOVERY) {
        L.visible = {IDC_PANEL_SCAN_NOW, IDC_PANEL_DECOR2, IDC_PANEL_LINK2, IDC_PANEL_FILE_TYPE};
        L.moves[IDC_PANEL_SCAN_NOW] = QRect(5, 216, 196, 66);
        // This place is in plain pixels, unlike the Select Range move of the lost volume search,
        // which is converted from dialog units.
        L.moves[IDC_PANEL_FILE_TYPE] = QRect(36, 290, 50, 16);
        L.titleId = 391;
        if (selection == SELECT_VOLUME) L.mediaLine = v ? VolumeMedia(*v, true) : Media();
        else L.mediaLine = DiskMediaOf(node);
    } else if (feature == FEATURE_RESUME && selection == SELECT_SAVED_SCAN && tab == TAB_RESUME) {
        L.visible = {IDC_PANEL_SCAN_NOW, IDC_PANEL_DECOR2, IDC_PANEL_LINK2};
        L.moves[IDC_PANEL_SCAN_NOW] = QRect(5, 216, 196, 66);
        L.titleId = 422;
        L.mediaLine = Media() + StringText(IDS_SAVED_SCAN_INFO);
    } else if (feature == FEATURE_IMAGE && (selection == SELECT_VOLUME || selection == SELECT_DISK) &&
               tab == TAB_TOOLS) {
        L.visible = {IDC_PANEL_IMAGING, IDC_PANEL_DECOR2, IDC_PANEL_LINK2, IDC_PANEL_SELECT_RANGE};
        L.moves[IDC_PANEL_SELECT_RANGE] = QRect(36, 290, 70, 16);
        L.titleId = 424;
        if (selection == SELECT_VOLUME) L.mediaLine = v ? VolumeMedia(*v, true) : Media();
        else L.mediaLine = DiskMediaOf(node);
    } else if (feature == FEATURE_CLONE && tab == TAB_TOOLS) {
        L.visible = {IDC_PANEL_CLONING, IDC_PANEL_DECOR2, IDC_PANEL_LINK2};
        L.titleId = 425;
        L.mediaLine = DiskMedia(app, app.disktools.m_nCloneSourceDisk);
    } else if (feature == FEATURE_DISK_STATUS && tab == TAB_TOOLS) {
        L.visible = {IDC_PANEL_SCAN_DISK, IDC_PANEL_DECOR2, IDC_PANEL_LINK2};
        L.titleId = 426;
        L.mediaLine = DiskMedia(app, app.source.m_nSelectedDiskNo);
    }
    return L;
}

// Maps a "Learn More" link to its help context number, with 0 where no topic is assigned. The
// first and fourth links have one fixed topic each; the second is shared by several layouts and
// depends on feature, selection and tab, the third on the selection alone.
int LinkHelpContext(int linkId, uint8_t feature, uint8_t selection, uint8_t tab) {
    switch (linkId) {
    case IDC_PANEL_LINK1: return 162;
    case IDC_PANEL_LINK2:
        if (tab == TAB_RECOVERY || tab == TAB_RESUME) {
            if (feature == FEATURE_RESUME && selection == SELECT_SAVED_SCAN) return 183;
            if (feature == FEATURE_PHOTO) return 149;
            if (feature == FEATURE_OPTICAL) return 171;
            return 157;
        }
        if (tab == TAB_TOOLS) {
            if (feature == FEATURE_IMAGE) return 153;
            if (feature == FEATURE_CLONE) return 152;
            if (feature == FEATURE_DISK_STATUS) return 174;
        }
        return 0;
    case IDC_PANEL_LINK3: return selection == SELECT_VOLUME ? 189 : selection == SELECT_DISK ? 136 : 0;
    case IDC_PANEL_LINK4: return 164;
    default: return 0;
    }
}

// ---- CLinkLabel ---------------------------------------------------------------------

CLinkLabel::CLinkLabel(const QString& text, QWidget* parent, int controlId) : QLabel(text, parent) {
    // A QLabel takes no focus by default. StrongFocus lets the link be reached by Tab as well as
    // by click, and focusNextPrevChild keeps only widgets that accept Tab, radios apart.
    setObjectName(ControlName(controlId));
    setCursor(LoadHandCursor());
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, ColorRef(CR_LINK_TEXT));
    setPalette(pal);
    setFocusPolicy(Qt::StrongFocus);
}

void CLinkLabel::keyPressEvent(QKeyEvent* e) {
    const int key = e->key();
    // The Enter key of the number pad arrives with KeypadModifier set, so that modifier has to
    // pass as well as none. Combinations with Shift, Ctrl or Alt do not trigger the link.
    if (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier) {
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            e->accept();
            emit clicked();
            return;
        }
    }
    QLabel::keyPressEvent(e);
}

void CLinkLabel::paintEvent(QPaintEvent* e) {
    QLabel::paintEvent(e);
    if (!hasFocus()) return;
    QPainter p(this);
    QPen pen(palette().color(QPalette::WindowText));
    pen.setStyle(Qt::DotLine);
    p.setPen(pen);
    // drawRect with a one pixel pen reaches one pixel past the given width and height; without the
    // adjustment the right and bottom dots would fall outside the label.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void CLinkLabel::mouseReleaseEvent(QMouseEvent* e) {
    // Letting the button go outside the label cancels the click. The signal runs its handler at
    // once and the base class is called afterwards, so the label must outlive the handler;
    // RunHandler sees to that by putting off the panel's deletion.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
    QLabel::mouseReleaseEvent(e);
}

// ---- CWrappingLabel -------------------------------------------------------------------

CWrappingLabel::CWrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // A volume or disk name may hold characters such as "<", which QLabel's automatic format could
    // take for rich text.
    setTextFormat(Qt::PlainText);
}

namespace {
// The text's lines at width w, broken at blanks only: a path or a name
// ("/dev/vda1", "Disk_2_Sec_63") stays whole on its line. Only a word wider than
// the line itself is cut, where the line ends.
QStringList WrappedLines(const QString& text, const QFont& font, int w) {
    // If 10 equal characters fit, "Selected Media : /dev/vda1" becomes "Selected", "Media :" and
    // "/dev/vda1": "Selected Media" is too wide, so "Media" starts a new line, and so on. Empty
    // text still yields one empty line, so the result is never an empty list.
    const QFontMetrics fm(font);
    w = std::max(1, w);
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QString line;
        for (const QString& word : paragraph.split(QLatin1Char(' '))) {
            if (line.isEmpty() && word.isEmpty()) continue;  // blanks at a line's start
            const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
            if (fm.horizontalAdvance(joined) <= w) {
                line = joined;
                continue;
            }
            if (!line.trimmed().isEmpty()) lines << line.trimmed();
            QString rest = word;
            // The size test ends the loop for a single character wider than the line, and n never
            // drops below 1, so each pass uses up some text. Where 10 characters fit, a word of 25
            // gives pieces of 10 and 10, and the last 5 begin a line that the next word may join.
            while (rest.size() > 1 && fm.horizontalAdvance(rest) > w) {
                qsizetype n = rest.size() - 1;
                while (n > 1 && fm.horizontalAdvance(rest.left(n)) > w) --n;
                lines << rest.left(n);
                rest = rest.mid(n);
            }
            line = rest;
        }
        lines << line.trimmed();
    }
    return lines;
}
}  // namespace

QStringList CWrappingLabel::Lines(int w, int h, bool* elided) const {
    const QFontMetrics fm(font());
    const int room = std::max(1, h / fm.lineSpacing());
    QStringList lines = WrappedLines(text(), font(), w);
    const bool cut = lines.size() > room;
    if (cut) {
        const QStringList rest = lines.mid(room - 1);
        lines = lines.mid(0, room - 1);
        lines << fm.elidedText(rest.join(QLatin1Char(' ')), Qt::ElideRight, w);
    }
    if (elided) *elided = cut;
    return lines;
}

int CWrappingLabel::LinesNeeded(int w) const { return static_cast<int>(WrappedLines(text(), font(), w).size()); }

bool CWrappingLabel::TextElided() const {
    bool elided = false;
    Lines(width(), height(), &elided);
    return elided;
}

// Replaces QLabel's drawing entirely, so the label's alignment and margins have no effect. It
// takes its lines from the same method as TextElided, which therefore reports exactly what is
// drawn.
void CWrappingLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics fm(font());
    int y = 0;
    for (const QString& line : Lines(width(), height())) {
        p.drawText(QRect(0, y, width(), fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   line);
        y += fm.lineSpacing();
    }
}

// ---- CSliderOptionDlg ----------------------------------------------------------------

CSliderOptionDlg::CSliderOptionDlg(CZOKRAApp& app, CZOKRADlg* parent)
    : QDialog(parent ? parent->window() : nullptr, Qt::Tool | Qt::FramelessWindowHint),
      m_pParentDlg(parent),
      m_app(app) {
    setObjectName(QStringLiteral("139"));
    // It opens beside the source list without taking the keyboard from it
    // (the arrows go on choosing rows); Tab brings the keyboard here.
    setAttribute(Qt::WA_ShowWithoutActivating);
}

CSliderOptionDlg::~CSliderOptionDlg() = default;

// Returns null for an id that was not created, which is also the case for every id until
// CreatePanel has run.
QWidget* CSliderOptionDlg::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

CXBitmapButton* CSliderOptionDlg::Button(int id) const { return qobject_cast<CXBitmapButton*>(Control(id)); }

// Must run once before ShowOptions, which uses the title, media line, hint and links without a
// null check; the constructor does not call it.
void CSliderOptionDlg::CreatePanel() {
    const QRect panel = DluToPixels(0, 0, kPanelCx, kPanelCy);
    resize(panel.size());
    setFont(DialogFont());
    // Registers a control under its id and records its place as the home that HideAllControls
    // returns it to. Any later change of the permanent place must update m_homeRects too.
    auto place = [this](QWidget* w, int id, int x, int y, int cx, int cy) {
        w->setObjectName(ControlName(id));
        w->setGeometry(DluToPixels(x, y, cx, cy));
        m_controls[id] = w;
        m_homeRects[id] = w->geometry();
    };
    auto picture = [&](int id, int x, int y, int cx, int cy, unsigned bitmap) {
        auto* l = new QLabel(this);
        l->setPixmap(QPixmap::fromImage(LoadBitmapResource(bitmap)));
        l->setScaledContents(true);
        place(l, id, x, y, cx, cy);
        return l;
    };
    // These two pictures have ids outside the AllHideable list and so stay up in every layout. The
    // pictures are created first because later siblings are stacked above earlier ones.
    picture(-146, 0, 0, 136, 68, 146);
    picture(-145, 0, 356, 136, 9, 145);
    picture(IDC_PANEL_DECOR1, 3, 108, 131, 22, 147);
    picture(IDC_PANEL_DECOR2, 3, 173, 131, 22, 147);
    picture(IDC_PANEL_DECOR3, 3, 239, 131, 43, 140);
    picture(IDC_PANEL_DECOR4, 3, 326, 131, 22, 147);

    auto text = [&](int id, const QString& t, int x, int y, int cx, int cy, const QFont& f) {
        auto* l = new QLabel(t, this);
        l->setFont(f);
        l->setAutoFillBackground(false);
        place(l, id, x, y, cx, cy);
        return l;
    };
    CZOKRAApp& app = m_app;
    text(IDC_PANEL_TITLE, QStringLiteral("Recovery From Drive"), 15, 22, 116, 10, app.m_fontBold14);
    // The media line has room for three lines above the panel's buttons; the
    // hint follows the lines it takes (ShowOptions).
    auto* media = new CWrappingLabel(QStringLiteral("Selected Media : C Drive (NTFS)"), this);
    media->setFont(DialogFont());
    place(media, IDC_PANEL_MEDIA, 15, 33, 113, 8 * kMediaLines);
    text(IDC_PANEL_HINT, QStringLiteral("Click desired button to continue"), 15, 43, 112, 8, DialogFont());

    // The group box is a sibling of the two radios, not their parent. Hiding, moving or raising it
    // does not carry them along, so layouts name all three.
    m_group = new QGroupBox(StringText(IDS_SCAN_AS), this);
    place(m_group, IDC_PANEL_GROUP, 20, 239, 94, 24);
    m_group->setStyleSheet(
        QStringLiteral("QGroupBox { background: rgb(244,255,223); border: 1px solid rgb(120,150,110); "
                       "margin-top: 6px; } QGroupBox::title { subcontrol-origin: margin; left: 6px; }"));
    m_radio1 = new QRadioButton(QStringLiteral("FAT"), this);
    place(m_radio1, IDC_PANEL_RADIO1, 25, 250, 42, 10);
    m_radio2 = new QRadioButton(QStringLiteral("NTFS"), this);
    place(m_radio2, IDC_PANEL_RADIO2, 67, 250, 43, 10);
    auto* radios = new QButtonGroup(this);
    radios->addButton(m_radio1);
    radios->addButton(m_radio2);

    auto link = [&](int id, const QString& t, int x, int y, int cx, int cy) {
        auto* l = new CLinkLabel(t, this, id);
        l->setFont(app.m_fontLink14);
        QPalette pal = l->palette();
        pal.setColor(QPalette::Window, ColorRef(CR_PANEL_LIGHT));
        l->setPalette(pal);
        l->setAutoFillBackground(true);
        place(l, id, x, y, cx, cy);
        connect(l, &CLinkLabel::clicked, this, [this, id] { RunHandler([this, id] { OnLink(id); }); });
    };
    link(IDC_PANEL_LINK1, QStringLiteral("Learn More"), 74, 113, 38, 8);
    link(IDC_PANEL_LINK2, QStringLiteral("Learn More"), 74, 179, 37, 8);
    link(IDC_PANEL_LINK3, QStringLiteral("Learn More"), 74, 266, 37, 8);
    link(IDC_PANEL_LINK4, QStringLiteral("Learn More"), 74, 333, 37, 8);
    link(IDC_PANEL_FILE_TYPE, QStringLiteral("File Type"), 23, 333, 30, 8);
    link(IDC_PANEL_SELECT_RANGE, QStringLiteral("Select Range"), 23, 324, 43, 8);
    for (int id : {IDC_PANEL_LINK1, IDC_PANEL_LINK2, IDC_PANEL_LINK3, IDC_PANEL_LINK4, IDC_PANEL_FILE_TYPE,
                   IDC_PANEL_SELECT_RANGE}) {
        QWidget* w = Control(id);
        // A translated or wider font text may need more than the template gives. The grown size
        // has to be stored as the home place, or the first HideAllControls would shrink the links
        // again.
        w->resize(std::max(w->width(), w->sizeHint().width()), std::max(w->height(), w->sizeHint().height()));
        m_homeRects[id] = w->geometry();
    }

    auto* close = new CXBitmapButton(this, 2);
    // The close button gets no home place and is not hideable, so no layout affects it.
    close->Setup(24, 13, 181, 1, QString(), QString(), 142);
    m_controls[2] = close;
    connect(close, &QAbstractButton::clicked, this, [this] { RunHandler([this] { OnClose(); }); });
    for (const ActionButton& a : kActions) {
        auto* b = new CXBitmapButton(this, a.id);
        b->Setup(196, 66, a.x, a.y, QString(), QString(), a.bitmap);
        m_controls[a.id] = b;
        m_homeRects[a.id] = b->geometry();
    }
    // Each id here needs an entry in kActions, since the loop below connects the button created
    // from that table.
    const std::pair<int, void (CSliderOptionDlg::*)()> handlers[] = {
        {IDC_PANEL_QUICK, &CSliderOptionDlg::OnQuickRecovery},
        {IDC_PANEL_DELETED, &CSliderOptionDlg::OnDeletedRecovery},
        {IDC_PANEL_ADVANCE, &CSliderOptionDlg::OnAdvanceRecovery},
        {IDC_PANEL_RAW, &CSliderOptionDlg::OnRawRecovery},
        {IDC_PANEL_LOST_VOLUME, &CSliderOptionDlg::OnSearchLostVolume},
        {IDC_PANEL_SCAN_NOW, &CSliderOptionDlg::OnScanNow},
        {IDC_PANEL_IMAGING, &CSliderOptionDlg::OnStartImaging},
        {IDC_PANEL_CLONING, &CSliderOptionDlg::OnStartCloning},
        {IDC_PANEL_SCAN_DISK, &CSliderOptionDlg::OnScanDisk},
    };
    // The handler is copied into the inner capture under its own name because a structured binding
    // cannot be captured directly before C++20.
    for (const auto& [id, handler] : handlers)
        connect(Button(id), &QAbstractButton::clicked, this,
                [this, handler = handler] { RunHandler([this, handler] { (this->*handler)(); }); });

    m_bPhotoTypesChosen = 0;
    m_radio1->setChecked(true);
    m_bSubDialogOpen = 0;
    HideAllControls();
}

void CSliderOptionDlg::HideAllControls() {
    for (int id : AllHideable()) {
        if (QWidget* w = Control(id)) {
            w->hide();
            // Controls that a layout moved go back to their own places.
            auto home = m_homeRects.find(id);
            if (home != m_homeRects.end()) w->setGeometry(home->second);
        }
    }
}

// Fits the media label's height to its wrapped text and pushes the hint below it. The line count
// is held between 1 and kMediaLines; text beyond that is elided by the label. With a line spacing
// of 16 pixels, two lines make the label 32 high, and the hint moves down only if its home lies
// above the label's bottom plus 2.
void CSliderOptionDlg::PlaceMediaLine(const QString& text) {
    auto* media = static_cast<CWrappingLabel*>(Control(IDC_PANEL_MEDIA));
    QWidget* hint = Control(IDC_PANEL_HINT);
    media->setText(text);
    const QRect home = m_homeRects[IDC_PANEL_MEDIA];
    const int lineHeight = QFontMetrics(media->font()).lineSpacing();
    const int lines = std::clamp(media->LinesNeeded(home.width()), 1, kMediaLines);
    const int oneLine = home.height() / kMediaLines;  // the template's line
    const int height = std::max(oneLine, lines * lineHeight);
    media->setGeometry(home.x(), home.y(), home.width(), height);
    const QRect hintHome = m_homeRects[IDC_PANEL_HINT];
    hint->move(hintHome.x(), std::max(hintHome.y(), home.y() + height + 2));
}

// Switches the panel to another feature; it may be called again while the panel is open. The three
// values are kept in members for later use, and the source kind goes into the shared state, where
// every feature except RAID and remote counts as local.
void CSliderOptionDlg::ShowOptions(uint8_t feature, uint8_t selection, uint8_t tab) {
    m_nFeature = feature;
    m_nSelection = selection;
    m_nTab = tab;
    AppState& s = m_app.State();
    s.source.m_nSourceKind = feature == FEATURE_RAID     ? SOURCE_RAID
                             : feature == FEATURE_REMOTE ? SOURCE_REMOTE
                                                         : SOURCE_LOCAL;

    // Has to come before the moves below: it clears the last feature's controls and puts moved
    // ones back, since a layout lists only the places that differ from home.
    HideAllControls();
    const OptionLayout L = ComputeOptionLayout(s, feature, selection, tab);
    if (L.titleId) {
        auto* title = static_cast<QLabel*>(Control(IDC_PANEL_TITLE));
        title->setText(StringText(L.titleId));
        // A title longer than the panel is wide takes a smaller font.
        title->setFont(FontToFit(m_app.m_fontBold14, title->text(), title->contentsRect().width(), 11));
    }
    PlaceMediaLine(L.mediaLine);
    if (L.groupTextId) m_group->setTitle(StringText(L.groupTextId));
    if (!L.radio1Text.isEmpty()) m_radio1->setText(L.radio1Text);
    if (!L.radio2Text.isEmpty()) m_radio2->setText(L.radio2Text);
    // Checking here resets the choice each time a layout that names a radio is shown, so a user's
    // earlier pick does not carry over.
    if (L.checkRadio == IDC_PANEL_RADIO1) m_radio1->setChecked(true);
    if (L.checkRadio == IDC_PANEL_RADIO2) m_radio2->setChecked(true);
    for (const auto& [id, r] : L.moves) {
        QWidget* w = Control(id);
        if (!w) continue;
        QRect place = r;
        // A moved link keeps its whole text and stays clear of "Learn More".
        if (qobject_cast<CLinkLabel*>(w)) {
            place.setWidth(std::max(r.width(), w->sizeHint().width()));
            place.setHeight(std::max(r.height(), w->sizeHint().height()));
            // No layout moves the second link, so its left edge marks the "Learn More" column even
            // while it is hidden. With a limit of 100, a link 70 wide at x 36 would end at 105; it
            // moves to x 30 and ends at 99. It never goes left of x 2.
            const int limit = Control(IDC_PANEL_LINK2)->geometry().left() - 8;
            if (place.right() >= limit) place.moveLeft(std::max(2, limit - place.width()));
        }
        w->setGeometry(place);
    }
    for (int id : L.visible)
        if (QWidget* w = Control(id)) w->show();
    // Radios and links above the pictures.
    for (int id : {IDC_PANEL_GROUP, IDC_PANEL_RADIO1, IDC_PANEL_RADIO2, IDC_PANEL_LINK1, IDC_PANEL_LINK2,
                   IDC_PANEL_LINK3, IDC_PANEL_LINK4, IDC_PANEL_FILE_TYPE, IDC_PANEL_SELECT_RANGE})
        Control(id)->raise();
    update();
}


// Keeps the panel 102 pixels below the main dialog's top and 14 above its bottom: a main dialog
// 600 high gives a panel 484 high. Below a height of 216 the minimum of 100 applies. Both m_rcMain
// and m_rcPanel must be set, and a hidden panel is shown.
void CSliderOptionDlg::PlaceAt(int x) {
    setGeometry(x, m_rcMain.top() + 102, m_rcPanel.width(), std::max(100, m_rcMain.height() - 116));
    if (!isVisible()) show();
}

void CSliderOptionDlg::SlideOut() {
    if (!m_pParentDlg) return;
    m_rcMain = QRect(m_pParentDlg->mapToGlobal(QPoint(0, 0)), m_pParentDlg->size());
    m_rcPanel = geometry();
    const int w = m_rcPanel.width();
    // QRect::right() is the last pixel inside, so 1 is added to get the edge. On side 1 the panel
    // starts behind the main dialog and moves right: with the edge at 900 and w at 204 it starts
    // at 693 and takes 41 steps, the last at 893.
    int x = m_nSlideSide == 1 ? m_rcMain.right() + 1 - 3 - w : m_rcMain.left() - 3;
    for (int step = 0; step <= w; step += 5) {
        if (m_nSlideDelay > 0) QThread::msleep(static_cast<unsigned long>(m_nSlideDelay));
        PlaceAt(x);
        x += m_nSlideSide == 1 ? 5 : -5;
    }
}

// Runs the slide backwards and then hides the panel. It uses the rectangles left by SlideOut or
// FollowMainDialog, and does nothing when the panel is not visible, so a repeated call is
// harmless.
void CSliderOptionDlg::SlideIn() {
    if (!m_pParentDlg || !isVisible()) return;
    const int w = m_rcPanel.width();
    int x = m_nSlideSide == 1 ? m_rcMain.right() + 1 - 3 : geometry().left() - 3;
    for (int step = 0; step <= w; step += 5) {
        if (m_nSlideDelay > 0) QThread::msleep(static_cast<unsigned long>(m_nSlideDelay));
        PlaceAt(x);
        x += m_nSlideSide == 1 ? -5 : 5;
    }
    hide();
}

// Takes the main dialog's new place and sets the panel at its right edge with a 3 pixel overlap,
// without sliding. The width still comes from SlideOut, and PlaceAt shows a hidden panel, so call
// this only while the panel is meant to be open.
void CSliderOptionDlg::FollowMainDialog() {
    if (!m_pParentDlg) return;
    m_rcMain = QRect(m_pParentDlg->mapToGlobal(QPoint(0, 0)), m_pParentDlg->size());
    PlaceAt(m_rcMain.right() + 1 - 3);
    raise();
}

void CSliderOptionDlg::RunHandler(const std::function<void()>& handler) {
    // The main dialog outlives every handler of its panel: it ends only after
    // the handler that closes it has returned.
    CZOKRADlg* main = m_pParentDlg;
    // Handlers can nest, for instance when one runs a modal dialog's event loop and another click
    // arrives. The inner one brings the count from 2 to 1 and returns; only the outermost deletes
    // the panel and tells the main dialog. The panel must not be deleted directly from a handler,
    // as the count is read after it returns.
    ++m_nHandlersRunning;
    handler();
    if (--m_nHandlersRunning > 0) return;
    if (m_bDeleteWhenIdle) deleteLater();
    if (main) main->OnPanelHandlerEnded();
}

void CSliderOptionDlg::OnClose() {
    if (m_pParentDlg) m_pParentDlg->CloseOptionPanel();
}

// QDialog would close on Esc and press the default button on Enter, so the base class is not
// called.
void CSliderOptionDlg::keyPressEvent(QKeyEvent* e) { e->accept(); }  // Enter and Esc do nothing here

// Gives the keyboard to the first usable action button in the order of kActions and remembers
// where it came from. Returns false, with focus and m_returnFocus unchanged, when no button is
// visible and enabled. The window must be activated first because the panel opens inactive.
bool CSliderOptionDlg::FocusFirstAction(QWidget* from) {
    for (const ActionButton& a : kActions) {
        QWidget* button = Control(a.id);
        if (!button || !button->isVisible() || !button->isEnabled()) continue;
        m_returnFocus = from;
        activateWindow();
        button->setFocus(Qt::TabFocusReason);
        return true;
    }
    return false;
}

bool CSliderOptionDlg::focusNextPrevChild(bool next) {
    // The panel's controls that take the keyboard, in the order the panel
    // reads (top to bottom, left to right: each feature's layout moves the
    // links and the "Scan As" choice); of the choice only its checked radio,
    // the arrows move between the two.
    std::vector<QWidget*> chain;
    // The focus chain is a ring, so the walk ends on coming back to the panel; the count of 256
    // bounds the list in any case.
    for (QWidget* w = nextInFocusChain(); w && w != this && chain.size() < 256; w = w->nextInFocusChain()) {
        if (!w->isVisible() || !w->isEnabled() || w->window() != this) continue;
        if (w == m_radio1 || w == m_radio2) {
            // Qt moves the Tab stop of a button group only when a radio is
            // clicked, not when the layout checks one: it is chosen here.
            QRadioButton* other = w == m_radio1 ? m_radio2 : m_radio1;
            const bool checked = static_cast<QRadioButton*>(w)->isChecked();
            // Takes one radio of the pair: the checked one, or the first if the second is not both
            // visible and checked. The choice thus keeps a Tab stop even when neither is checked.
            if (checked || (w == m_radio1 && !(other->isVisible() && other->isChecked()))) chain.push_back(w);
            continue;
        }
        if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
    }
    const auto at = [this](const QWidget* w) { return w->mapTo(this, QPoint(0, 0)); };
    // In the lost volume search File Type and the last "Learn More" share y 333, so x decides and
    // File Type at 23 comes before the link at 74. The stable sort keeps the chain's order for
    // equal places.
    std::stable_sort(chain.begin(), chain.end(), [&](const QWidget* a, const QWidget* b) {
        const QPoint pa = at(a), pb = at(b);
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    // Tab on the last control or Shift+Tab on the first goes back to the widget that
    // FocusFirstAction remembered. If there is none, the focus wraps round inside the panel below.
    const bool leaving = chain.empty() || focusWidget() == (next ? chain.back() : chain.front());
    if (leaving && m_returnFocus) {
        m_returnFocus->window()->activateWindow();
        m_returnFocus->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    const auto it = std::find(chain.begin(), chain.end(), focusWidget());
    // The focus may be on a widget outside the list, such as an unchecked radio; it has no
    // neighbour here, so Qt's own order decides.
    if (chain.empty() || it == chain.end()) return QDialog::focusNextPrevChild(next);
    QWidget* to = next ? (it + 1 == chain.end() ? chain.front() : *(it + 1))
                       : (it == chain.begin() ? chain.back() : *(it - 1));
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void CSliderOptionDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_PANEL_BACK));
    p.setPen(Qt::black);
    // The frame runs from unit 9 to unit 357, so its ends lie under the top picture and the bottom
    // one, which starts at 356. The adjustment keeps the pen's right edge inside the panel.
    p.drawRect(DluToPixels(0, 9, kPanelCx, 348).adjusted(0, 0, -1, -1));
}

}  // namespace morvane
