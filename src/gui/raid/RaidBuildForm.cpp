/*
 * Lets the user describe a RAID set and starts its analysis or its parameter search. Disks move
 * between an available and a chosen list, and the order of the chosen rows is the member order.
 * Each disk row carries an index into m_diskKeys, so a row finds its disk again when a device
 * change gives it another number. Description gathers the widgets into a RaidDescription,
 * PrepareRaidBuild writes that into the shared RAID state, and both the parity map and the build
 * go through it. Handlers that move, remove or read chosen rows first close an open cell edit.
 */
#include "gui/raid/RaidBuildForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/RaidHost.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/raid/ParityMapView.h"
#include "gui/raid/RaidProcess.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/SourceKeys.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "gui/ui/XColorTab.h"
#include "raid/VirtualRaidDisk.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {

// Control ids of dialog 138.
enum : int {
    // An id links a control to its rectangle in RaidFormTemplate and to its object name, so a new
    // control needs an entry in both places.
    IDC_RAIDFORM_TITLE = 1093,
    IDC_RAIDFORM_TABS = 1293,
    IDC_RAIDFORM_AVAILABLE_GROUP = 1316,
    IDC_RAIDFORM_AVAILABLE = 1265,
    IDC_RAIDFORM_ADD = 1059,
    IDC_RAIDFORM_REMOVE = 1067,
    IDC_RAIDFORM_CHOSEN_GROUP = 1317,
    IDC_RAIDFORM_CHOSEN = 1036,
    IDC_RAIDFORM_UP = 1131,
    IDC_RAIDFORM_DOWN = 1167,
    IDC_RAIDFORM_START_UNKNOWN = 1303,
    IDC_RAIDFORM_START_GROUP = 1304,
    IDC_RAIDFORM_START_LIST = 1299,
    IDC_RAIDFORM_ADD_SECTOR_TEXT = 1306,
    IDC_RAIDFORM_SECTOR_EDIT = 1034,
    IDC_RAIDFORM_ADD_SECTOR = 1073,
    IDC_RAIDFORM_CAPTION = 1305,
    IDC_RAIDFORM_PARAM_GROUP = 1318,
    IDC_RAIDFORM_BLOCK_GROUP = 1307,
    IDC_RAIDFORM_BLOCK_COMBO = 1294,
    IDC_RAIDFORM_BLOCK_LABEL = 1309,
    IDC_RAIDFORM_BLOCK_LIST = 1300,
    IDC_RAIDFORM_PARITY_GROUP = 1308,
    IDC_RAIDFORM_PARITY_COMBO = 1295,
    IDC_RAIDFORM_PARITY_LABEL = 1310,
    IDC_RAIDFORM_PARITY_LIST = 1301,
    IDC_RAIDFORM_REPEAT_COMBO = 1296,
    IDC_RAIDFORM_RAID6_GROUP = 1435,
    IDC_RAIDFORM_RAID6_COMBO = 1434,
    IDC_RAIDFORM_MAP_GROUP = 1319,
    IDC_RAIDFORM_MAP = 1339,
    IDC_RAIDFORM_MINIMIZE = 1071,
    IDC_RAIDFORM_MAXIMIZE = 1074,
    IDC_RAIDFORM_CLOSE_X = 1072,
    IDC_RAIDFORM_HELP = 1314,
};

constexpr unsigned kRaidFormTemplateId = 138;
constexpr int kRaidFormHelpContext = 163;
constexpr int kRaidFormGroupGrowth = 96;      // pixels a group grows by to show its candidate list
// An index into the block size combo, whose entry n is 2^n KB: 1, 2, 4, 8, 16, 32, 64. It has to
// change if the combo's first size does.
constexpr int kRaidFormBlockSizeDefault = 6;  // "64 KB"
constexpr int kRaidFormMaxRepeat = 32;

constexpr COLORREF kRaidFormBack = 0xF1FFF4;   // red 244, green 255, blue 241
constexpr COLORREF kRaidFormField = 0xCCF7FF;  // red 255, green 247, blue 204: edit and combos
// Colours are stored as blue, green, red from the high byte down: 0xCEE9DD is red 221, green 233,
// blue 206.
constexpr COLORREF kRaidFormEvenRow = 0xCEE9DD;
constexpr COLORREF kRaidFormOddRow = 0xFAF8F6;
constexpr COLORREF kRaidFormLostText = 0x966400;

// Dialog 138 in dialog units, in the order the controls are made.
const DialogTemplate& RaidFormTemplate() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and later calls cost nothing.
    static const DialogTemplate tpl = [] {
        DialogTemplate t;
        t.id = kRaidFormTemplateId;
        t.cx = 575;
        t.cy = 432;
        t.items = {
            {IDC_RAIDFORM_TITLE, 0, 0, 575, 22},
            {IDC_RAIDFORM_AVAILABLE_GROUP, 5, 49, 229, 114},
            {IDC_RAIDFORM_CHOSEN_GROUP, 263, 49, 283, 114},
            {IDC_RAIDFORM_MAP_GROUP, 5, 167, 229, 201},
            {IDC_RAIDFORM_START_GROUP, 238, 180, 332, 100},
            {IDC_RAIDFORM_PARAM_GROUP, 238, 284, 332, 142},
            {IDC_RAIDFORM_BLOCK_GROUP, 242, 296, 108, 34},
            {IDC_RAIDFORM_PARITY_GROUP, 354, 296, 158, 34},
            {-1, 407, 392, 100, 30},
            {IDC_RAIDFORM_RAID6_GROUP, 243, 392, 160, 30},
            {IDC_RAIDFORM_TABS, 7, 27, 330, 17},
            {IDC_RAIDFORM_AVAILABLE, 10, 60, 219, 98},
            {IDC_RAIDFORM_CHOSEN, 268, 60, 273, 98},
            {IDC_RAIDFORM_MAP, 9, 178, 223, 186},
            {IDOK, 5, 374, 229, 32},
            {IDCANCEL, 5, 410, 60, 14},
            {IDC_RAIDFORM_START_UNKNOWN, 240, 167, 330, 10},
            {IDC_RAIDFORM_START_LIST, 244, 193, 120, 82},
            {IDC_RAIDFORM_ADD_SECTOR_TEXT, 372, 193, 192, 28},
            {IDC_RAIDFORM_SECTOR_EDIT, 372, 225, 100, 13},
            {IDC_RAIDFORM_ADD_SECTOR, 478, 224, 86, 15},
            {IDC_RAIDFORM_CAPTION, 238, 180, 332, 100},
            {IDC_RAIDFORM_BLOCK_COMBO, 246, 309, 100, 13},
            {IDC_RAIDFORM_BLOCK_LABEL, 245, 328, 104, 9},
            {IDC_RAIDFORM_BLOCK_LIST, 246, 338, 100, 49},
            {IDC_RAIDFORM_PARITY_COMBO, 358, 309, 150, 13},
            {IDC_RAIDFORM_PARITY_LABEL, 357, 328, 154, 9},
            {IDC_RAIDFORM_PARITY_LIST, 358, 338, 150, 49},
            {IDC_RAIDFORM_REPEAT_COMBO, 412, 404, 90, 13},
            {IDC_RAIDFORM_RAID6_COMBO, 248, 404, 150, 13},
            {IDC_RAIDFORM_ADD, 244, 123, 19, 14},
            {IDC_RAIDFORM_REMOVE, 244, 142, 19, 14},
            {IDC_RAIDFORM_HELP, 549, 30, 19, 14},
            {IDC_RAIDFORM_UP, 550, 113, 15, 17},
            {IDC_RAIDFORM_DOWN, 550, 144, 15, 17},
            {IDC_RAIDFORM_MINIMIZE, 507, 5, 17, 11},
            {IDC_RAIDFORM_MAXIMIZE, 523, 5, 17, 11},
            {IDC_RAIDFORM_CLOSE_X, 540, 5, 28, 11},
        };
        return t;
    }();
    return tpl;
}

// Looks an item up by its id. The parity repetition frame has no id of its own and is found as -1,
// so a second item with -1 would make that lookup ambiguous.
QRect RaidFormRect(int id) { return TemplateItemRect(RaidFormTemplate(), id); }

QString RaidFormQ(const std::string& s) { return QString::fromStdString(s); }
QString RaidFormText(unsigned id) { return RaidFormQ(LoadString(id)); }

// The glyphs of the screen's picture buttons.
enum class RaidFormGlyph { Right, Left, Help, Up, Down, Minimize, Maximize, Close };

// A four-frame strip (normal, hover, pressed, disabled) of a button of
// w x h pixels: a rounded green face with a light glyph.
QImage RaidFormStrip(RaidFormGlyph glyph, int w, int h) {
    ButtonStripLook look;
    look.top = QColor(120, 170, 70);
    look.bottom = QColor(40, 90, 20);
    look.outline = QColor(30, 60, 10);
    look.ink = QColor(244, 255, 241);
    look.disabledInk = QColor(235, 235, 235);
    look.hoverLighter = 120;
    look.radius = 3;
    return PaintButtonStrip(w, h, look, [glyph, w, h](QPainter& p, const QRectF& r, const QColor& ink) {
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(ink);
        const QPointF c = r.center();
        // Glyphs scale with the shorter side so they fit both wide and tall buttons: a 28 x 23
        // button gives 23 * 0.28 = 6.44, a 42 x 18 one gives 5.04.
        const double s = std::min(w, h) * 0.28;
        QPainterPath path;
        switch (glyph) {
        case RaidFormGlyph::Right:
        case RaidFormGlyph::Left: {
            // The sign mirrors one arrow into two directions. The shaft ends at 0.4 s, inside the
            // head that begins at 0.2 s, so no gap shows between them.
            const double d = glyph == RaidFormGlyph::Right ? 1 : -1;
            p.drawLine(QPointF(c.x() - d * s, c.y()), QPointF(c.x() + d * s * 0.4, c.y()));
            path.moveTo(c.x() + d * s, c.y());
            path.lineTo(c.x() + d * s * 0.2, c.y() - s * 0.7);
            path.lineTo(c.x() + d * s * 0.2, c.y() + s * 0.7);
            path.closeSubpath();
            p.drawPath(path);
            break;
        }
        case RaidFormGlyph::Up:
        case RaidFormGlyph::Down: {
            const double d = glyph == RaidFormGlyph::Down ? 1 : -1;
            p.drawLine(QPointF(c.x(), c.y() - d * s), QPointF(c.x(), c.y() + d * s * 0.4));
            path.moveTo(c.x(), c.y() + d * s);
            path.lineTo(c.x() - s * 0.7, c.y() + d * s * 0.2);
            path.lineTo(c.x() + s * 0.7, c.y() + d * s * 0.2);
            path.closeSubpath();
            p.drawPath(path);
            break;
        }
        case RaidFormGlyph::Help:
            p.setFont(ArialFont(h - 7, true));
            p.drawText(r, Qt::AlignCenter, QStringLiteral("?"));
            break;
        case RaidFormGlyph::Minimize:
            p.drawLine(QPointF(c.x() - s, c.y() + s * 0.6), QPointF(c.x() + s, c.y() + s * 0.6));
            break;
        case RaidFormGlyph::Maximize:
            // The brush was set to the ink colour for the arrow heads; without clearing it the
            // window outline would be a filled block.
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(ink, 1.5));
            p.drawRect(QRectF(c.x() - s, c.y() - s * 0.8, 2 * s, 1.6 * s));
            break;
        case RaidFormGlyph::Close:
            p.drawLine(QPointF(c.x() - s * 0.7, c.y() - s * 0.7), QPointF(c.x() + s * 0.7, c.y() + s * 0.7));
            p.drawLine(QPointF(c.x() + s * 0.7, c.y() - s * 0.7), QPointF(c.x() - s * 0.7, c.y() + s * 0.7));
            break;
        }
    });
}

// Starts from the widget's own palette and replaces two roles: Base for the field and list area,
// Button for the face of a closed combo.
void RaidFormFieldColours(QWidget* w) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, ColorRef(kRaidFormField));
    pal.setColor(QPalette::Button, ColorRef(kRaidFormField));
    w->setPalette(pal);
}

// A one-column list of check boxes whose column header is not shown.
QTableWidget* RaidFormCheckList(QWidget* parent, int id) {
    auto* list = new QTableWidget(parent);
    list->setObjectName(ControlName(id));
    list->setGeometry(RaidFormRect(id));
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setShowGrid(false);
    list->setWordWrap(false);
    list->horizontalHeader()->hide();
    list->verticalHeader()->hide();
    list->verticalHeader()->setDefaultSectionSize(18);
    return list;
}

void RaidFormAppendCheckEntry(QTableWidget* list, const QString& text) {
    const int row = list->rowCount();
    list->insertRow(row);
    auto* it = new QTableWidgetItem(text);
    // The item is left without the editable flag, so a click can tick it but not change its text.
    it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    // Qt draws a check box once the item holds a check state, so the unchecked state has to be set
    // explicitly.
    it->setCheckState(Qt::Unchecked);
    list->setItem(row, 0, it);
}

// A row without an item counts as unchecked.
bool RaidFormIsChecked(const QTableWidget* list, int row) {
    const QTableWidgetItem* it = list->item(row, 0);
    return it && it->checkState() == Qt::Checked;
}

int RaidFormClientWidth(const QTableWidget* list) { return list->width() - 2 * list->frameWidth(); }

// Column 0 of a disk row holds the index of its disk's key in the form's
// key list (a placeholder row, and a disk the device map does not hold, none).
constexpr int kRaidFormKeyRole = Qt::UserRole + 1;

// Returns -1 for a row without a key. RaidFormSetRowKey ignores negative keys, so the result can
// be handed straight to another row, placeholders included.
int RaidFormRowKey(const CXColorListCtrl* list, int row) {
    const QTableWidgetItem* it = list->item(row, 0);
    const QVariant v = it ? it->data(kRaidFormKeyRole) : QVariant();
    return v.isValid() ? v.toInt() : -1;
}

void RaidFormSetRowKey(CXColorListCtrl* list, int row, int key) {
    if (QTableWidgetItem* it = list->item(row, 0); it && key >= 0) it->setData(kRaidFormKeyRole, key);
}

QString RaidFormDiskText(int diskNo) { return QStringLiteral("Disk %1").arg(diskNo); }

QStringList RaidFormRowTexts(const CXColorListCtrl* list, int row, int columns) {
    QStringList texts;
    for (int c = 0; c < columns; ++c) texts << list->GetItemText(row, c);
    return texts;
}

// Appends at the end and returns the new row, whose key the caller still has to set. A placeholder
// is recognised by its first text, which must therefore stay equal to kRaidPlaceholderText.
int RaidFormAppendRow(CXColorListCtrl* list, const QStringList& texts) {
    const int row = list->InsertItem(list->GetItemCount(), texts.value(0));
    for (int c = 1; c < texts.size(); ++c) list->SetItemText(row, c, texts[c]);
    // "Missing or" and "Corrupt/Bad RAID Disk" read as one entry across the
    // disk number and model columns (the cells keep their texts).
    if (texts.value(0) == QLatin1String(kRaidPlaceholderText)) list->setSpan(row, 0, 1, 2);
    return row;
}

void RaidFormShowBox(const QString& text, unsigned picture) { CMessageBox(text, picture, MSGBOX_OK).DoModal(); }

}  // namespace

QString CRaidBuildForm::CaptionText() { return QStringLiteral("Start sectors of the drives are known"); }

// members may be null; PrepareRaidBuild then takes the members from the devices. The refresh
// connection uses the form as its context object, so Qt drops it when the form is destroyed.
CRaidBuildForm::CRaidBuildForm(CZOKRAApp& app, QWidget* parent, std::shared_ptr<const RaidMembers> members)
    : CGradientDialog(parent), m_app(app), m_members(std::move(members)) {
    setObjectName(QString::number(kRaidFormTemplateId));
    // The mode is the one PrepareRaidBuild has just chosen. The process works on the same members
    // as this form, and its result tells OnBuildRaid whether to close.
    m_runProcess = [this](uint8_t mode) {
        CRaidProcess process(m_app, mode, this, m_members);
        return process.DoModal();
    };
    // Build makes the widgets and OnInitDialog scales, fills and connects them, so the order
    // cannot be swapped.
    Build();
    OnInitDialog();
    // A device change while the screen is open renumbers the disks: the rows
    // find theirs again.
    if (CZOKRADlg* main = CZOKRADlg::Current())
        connect(main, &CZOKRADlg::drivesRefreshed, this, [this] { OnDrivesRefreshed(); });
}

CRaidBuildForm::~CRaidBuildForm() = default;

int CRaidBuildForm::DoModal() { return CGradientDialog::DoModal(); }

// Creates the widgets at their template positions, without disks or choices. Creation order is
// also stacking order: a later sibling lies above an earlier one.
void CRaidBuildForm::Build() {
    setFixedSize(DluToPixels(0, 0, RaidFormTemplate().cx, RaidFormTemplate().cy).size());
    setFont(DialogFont());
    SetBlackFrame(true);

    // Returns the box so that those which are later moved or hidden can be kept in a member; the
    // others are left to their parent. The box with id -1 gets no object name, as it has no id to
    // be found by.
    auto group = [this](int id, const QString& text) {
        auto* g = new QGroupBox(text, this);
        if (id != -1) g->setObjectName(ControlName(id));
        g->setGeometry(RaidFormRect(id));
        return g;
    };
    auto label = [this](int id, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(ControlName(id));
        l->setGeometry(RaidFormRect(id));
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        return l;
    };
    auto combo = [this](int id) {
        auto* c = new QComboBox(this);
        c->setObjectName(ControlName(id));
        c->setGeometry(RaidFormRect(id));
        c->setMaxVisibleItems(14);
        RaidFormFieldColours(c);
        return c;
    };
    auto button = [this](int id, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(ControlName(id));
        b->setGeometry(RaidFormRect(id));
        // Push buttons in a QDialog are auto-default, so a focused one would take over Enter.
        // Switching that off leaves BUILD RAID as the one default button.
        b->setAutoDefault(false);
        return b;
    };

    m_title = new CDragTitle(this, IDC_RAIDFORM_TITLE);
    m_title->setGeometry(RaidFormRect(IDC_RAIDFORM_TITLE));
    m_title->SetTitleText(QStringLiteral("Vornhal Morvane - RAID Reconstruction"));

    // Groups first: they lie behind the controls they frame.
    group(IDC_RAIDFORM_AVAILABLE_GROUP, QStringLiteral("Select Hard Drives to Reconstruct RAID"));
    group(IDC_RAIDFORM_CHOSEN_GROUP, QStringLiteral("Move hard drives up/down for correct disk order"));
    group(IDC_RAIDFORM_MAP_GROUP, QStringLiteral("RAID Parity Order Map"));
    m_groupStartSectors = group(IDC_RAIDFORM_START_GROUP, QStringLiteral("Select one or more probable start sectors"));
    group(IDC_RAIDFORM_PARAM_GROUP, QStringLiteral("Select RAID Parameters"));
    m_groupBlockSize = group(IDC_RAIDFORM_BLOCK_GROUP, QStringLiteral("Select Stripe/Block Size"));
    m_groupParityOrder = group(IDC_RAIDFORM_PARITY_GROUP, QStringLiteral("Select Parity Order/Rotation"));
    group(-1, QStringLiteral("Select Parity Repetition/Delay"));
    m_groupRaid6Type = group(IDC_RAIDFORM_RAID6_GROUP, QStringLiteral("RAID 6 Type"));

    m_tabs = new CXColorTab(this, IDC_RAIDFORM_TABS);
    m_tabs->setGeometry(RaidFormRect(IDC_RAIDFORM_TABS));

    m_listAvailable = new CXColorListCtrl(this);
    m_listAvailable->CreateReport(RaidFormRect(IDC_RAIDFORM_AVAILABLE), IDC_RAIDFORM_AVAILABLE, this);
    m_listChosen = new CXColorListCtrl(this);
    m_listChosen->CreateReport(RaidFormRect(IDC_RAIDFORM_CHOSEN), IDC_RAIDFORM_CHOSEN, this);

    m_map = new CParityMapView(this, IDC_RAIDFORM_MAP);
    m_map->setGeometry(RaidFormRect(IDC_RAIDFORM_MAP));

    m_btnBuild = button(IDOK, QStringLiteral("BUILD RAID"));
    m_btnBuild->setDefault(true);
    m_btnClose = button(IDCANCEL, QStringLiteral("Close"));
    m_btnClose->hide();

    m_checkStartUnknown = new QCheckBox(
        QStringLiteral("Don't know start sector of drives. Show list of probable start sectors"), this);
    m_checkStartUnknown->setObjectName(ControlName(IDC_RAIDFORM_START_UNKNOWN));
    m_checkStartUnknown->setGeometry(RaidFormRect(IDC_RAIDFORM_START_UNKNOWN));
    m_listStartSectors = RaidFormCheckList(this, IDC_RAIDFORM_START_LIST);
    m_labelAddSector = label(IDC_RAIDFORM_ADD_SECTOR_TEXT,
                             QStringLiteral("If desired start sector is not listed, you can add here. (Max 32 "
                                            "entries allowed)."));
    m_editSector = new QLineEdit(this);
    m_editSector->setObjectName(ControlName(IDC_RAIDFORM_SECTOR_EDIT));
    m_editSector->setGeometry(RaidFormRect(IDC_RAIDFORM_SECTOR_EDIT));
    // The pattern admits digits and also the empty string, which is why OnAddSector tests for
    // empty text itself.
    m_editSector->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_editSector));
    RaidFormFieldColours(m_editSector);
    m_btnAddSector = button(IDC_RAIDFORM_ADD_SECTOR, QStringLiteral("Add Sector"));
    m_caption = label(IDC_RAIDFORM_CAPTION, CaptionText());
    m_caption->setAlignment(Qt::AlignCenter);
    // The start sector group and the caption share one rectangle, so just one of them may be
    // visible; the form begins with the caption. OnStartSectorUnknown switches the same five
    // widgets. The list type is written out because the pointers differ in type and could not be
    // deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{m_groupStartSectors, m_listStartSectors, m_labelAddSector,
                                                      m_editSector, m_btnAddSector})
        w->hide();

    m_comboBlockSize = combo(IDC_RAIDFORM_BLOCK_COMBO);
    m_labelBlockSizes = label(IDC_RAIDFORM_BLOCK_LABEL, QStringLiteral("Select one or more block sizes:"));
    m_labelBlockSizes->setWordWrap(false);
    m_listBlockSizes = RaidFormCheckList(this, IDC_RAIDFORM_BLOCK_LIST);
    m_comboParityOrder = combo(IDC_RAIDFORM_PARITY_COMBO);
    m_labelParityOrders = label(IDC_RAIDFORM_PARITY_LABEL, QStringLiteral("Select one or more parity order:"));
    m_labelParityOrders->setWordWrap(false);
    m_listParityOrders = RaidFormCheckList(this, IDC_RAIDFORM_PARITY_LIST);
    m_comboParityRepeat = combo(IDC_RAIDFORM_REPEAT_COMBO);
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_labelBlockSizes, m_listBlockSizes, m_labelParityOrders, m_listParityOrders})
        w->hide();
    m_comboRaid6Type = combo(IDC_RAIDFORM_RAID6_COMBO);
    m_comboRaid6Type->addItem(QStringLiteral("Raid 6 - Reed Solomon"));
    // Adding the first item to an empty combo selects it; this undoes that, and OnLevelTabChange
    // selects the type when the RAID 6 tab is opened.
    m_comboRaid6Type->setCurrentIndex(-1);

    // The glyph is kept as a property because the picture is made later: OnInitDialog reads it
    // back when a button has no bitmap after Setup.
    auto picture = [this](int id, RaidFormGlyph glyph) {
        auto* b = new CXBitmapButton(this, id);
        b->setObjectName(ControlName(id));
        b->setGeometry(RaidFormRect(id));
        b->setProperty("glyph", static_cast<int>(glyph));
        return b;
    };
    m_btnAdd = picture(IDC_RAIDFORM_ADD, RaidFormGlyph::Right);
    m_btnRemove = picture(IDC_RAIDFORM_REMOVE, RaidFormGlyph::Left);
    m_btnHelp = picture(IDC_RAIDFORM_HELP, RaidFormGlyph::Help);
    m_btnUp = picture(IDC_RAIDFORM_UP, RaidFormGlyph::Up);
    m_btnDown = picture(IDC_RAIDFORM_DOWN, RaidFormGlyph::Down);
    m_btnMinimize = picture(IDC_RAIDFORM_MINIMIZE, RaidFormGlyph::Minimize);
    m_btnMaximize = picture(IDC_RAIDFORM_MAXIMIZE, RaidFormGlyph::Maximize);
    m_btnCloseX = picture(IDC_RAIDFORM_CLOSE_X, RaidFormGlyph::Close);

    connect(m_btnBuild, &QPushButton::clicked, this, [this] { OnBuildRaid(); });
    connect(m_btnClose, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_btnCloseX, &QAbstractButton::clicked, this, [this] { reject(); });
    connect(m_btnMinimize, &QAbstractButton::clicked, this, [this] { showMinimized(); });
    // clicked is sent for the user's clicks and not for a state set by code, so the handler runs
    // once for each click.
    connect(m_checkStartUnknown, &QCheckBox::clicked, this, [this] { OnStartSectorUnknown(); });
    connect(m_btnAdd, &QAbstractButton::clicked, this, [this] { OnAddDisk(); });
    connect(m_btnRemove, &QAbstractButton::clicked, this, [this] { OnRemoveDisk(); });
    connect(m_btnUp, &QAbstractButton::clicked, this, [this] { OnMoveUp(); });
    connect(m_btnDown, &QAbstractButton::clicked, this, [this] { OnMoveDown(); });
    connect(m_btnAddSector, &QPushButton::clicked, this, [this] { OnAddSector(); });
    connect(m_btnHelp, &QAbstractButton::clicked, this, [this] { OnHelp(); });
    connect(m_listChosen, &QTableWidget::cellClicked, this, [this](int row, int col) { OnClickChosenList(row, col); });
}

// Completes the form in a fixed order: scale first, then record geometry, then fill, and connect
// the selection signals last. Filling the tabs and combos changes their current index, and with
// the signals connected that would run the handlers on a half-built form.
void CRaidBuildForm::OnInitDialog() {
    if (m_app.m_nLogPixels != 96) ScaleDialogForDpi(this, RaidFormTemplate(), 96.0, &SharedDialogScaler());
    m_bSearchMode = false;
    RaidSetOf(m_app.State()).m_bRaidLdmLayout = 0;
    setWindowTitle(QStringLiteral(" Raid Recovery - ") + RaidFormText(IDS_PRODUCT_NAME));

    struct PictureSetup {
        CXBitmapButton* button;
        int w, h, x, y;
        unsigned bitmap;
    };
    for (const PictureSetup& s :
         {PictureSetup{m_btnAdd, 28, 23, 366, 200, 259}, PictureSetup{m_btnRemove, 28, 23, 366, 230, 234},
          PictureSetup{m_btnHelp, 28, 23, 824, 48, 260}, PictureSetup{m_btnUp, 23, 28, 825, 184, 271},
          PictureSetup{m_btnDown, 23, 28, 825, 234, 270}, PictureSetup{m_btnMinimize, 25, 18, 760, 8, 227},
          PictureSetup{m_btnMaximize, 25, 18, 785, 8, 220}, PictureSetup{m_btnCloseX, 42, 18, 810, 8, 226}}) {
        // Position and size are in pixels here, not in dialog units, and the last number is the
        // picture's resource id.
        s.button->Setup(s.w, s.h, s.x, s.y, QString(), QString(), s.bitmap);
        // The program has no art of its own for these strips: draw them here.
        if (s.button->m_bitmap.isNull())
            s.button->m_bitmap = RaidFormStrip(static_cast<RaidFormGlyph>(s.button->property("glyph").toInt()), s.w,
                                               s.h);
    }
    // The form has a fixed size, so there is nothing to maximize to.
    m_btnMaximize->EnableButton(false);

    // Taken after scaling and before any list is opened. ShowUnknownList returns the groups to
    // these rectangles, so a later change of the layout must record them again.
    m_rcBlockSizeGroup = m_groupBlockSize->geometry();
    m_rcParityGroup = m_groupParityOrder->geometry();

    m_tabs->setFont(m_app.m_fontBold16);
    m_caption->setFont(m_app.m_fontBold32);
    m_btnBuild->setFont(m_app.m_fontBold32);
    for (int id :
         {IDC_RAIDFORM_AVAILABLE_GROUP, IDC_RAIDFORM_CHOSEN_GROUP, IDC_RAIDFORM_PARAM_GROUP, IDC_RAIDFORM_MAP_GROUP})
        if (QWidget* g = GetDlgItem(this, id)) g->setFont(m_app.m_fontBold14);
    // The two disk lists keep the lists' dialog font: in a bold 14-pixel
    // font a disk's row (its name, a nine-digit sector count, the start
    // sector) is wider than the list.

    for (const char* t : {"    RAID 0    ", "    RAID 5    ", "    RAID 6    "}) m_tabs->addTab(QString::fromLatin1(t));
    // The tab signal is not connected yet, so the level and the hidden RAID 6 controls are set by
    // hand to match tab 1.
    m_tabs->setCurrentIndex(1);
    m_nLevel = RAID_LEVEL_5;
    m_groupRaid6Type->hide();
    m_comboRaid6Type->hide();
    m_tabs->m_crBack = kRaidFormBack;
    g_nTabLookFlags = TABLOOK_BACKCOLOR | TABLOOK_LIGHTEN_SELECTED | TABLOOK_GRADIENT;
    m_tabs->EnableOwnerDraw();
    m_tabs->setFocus(Qt::OtherFocusReason);

    InitLists();
    m_map->SetDefaultCellBackColor(kRaidFormBack);

    // Selection changes of the user from here on.
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int tab) { OnLevelTabChange(tab); });
    // These signals also fire when code changes the index, so from here on a setCurrentIndex that
    // alters the choice runs its handler.
    connect(m_comboBlockSize, &QComboBox::currentIndexChanged, this, [this] { OnBlockSizeChange(); });
    connect(m_comboParityOrder, &QComboBox::currentIndexChanged, this, [this] { OnParityOrderChange(); });
    connect(m_comboParityRepeat, &QComboBox::currentIndexChanged, this, [this] { OnParityRepeatChange(); });
}

void CRaidBuildForm::InitLists() {
    for (CXColorListCtrl* list : {m_listAvailable, m_listChosen}) {
        list->m_crEvenRow = kRaidFormEvenRow;
        list->m_crOddRow = kRaidFormOddRow;
        list->m_crLostText = kRaidFormLostText;
        list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->setShowGrid(true);
        list->horizontalHeader()->setSectionsClickable(false);
    }
    const QString diskNo = RaidFormText(IDS_DISK_NO);
    const QString model = QStringLiteral("Disk Model / Serial");
    const QString sectors = QStringLiteral("Total Sectors");
    // The shares are fractions plus pixel corrections that add up to about the list's width. At
    // 300 pixels the three columns get 80, 135 and 85, together 300.
    const int wa = RaidFormClientWidth(m_listAvailable);
    m_listAvailable->InsertColumn(0, diskNo, LVCFMT_LEFT, wa / 5 + 20);
    m_listAvailable->InsertColumn(1, model, LVCFMT_LEFT, wa / 2 - 15);
    m_listAvailable->InsertColumn(2, sectors, LVCFMT_RIGHT, wa / 3 - 15);
    // Here the corrections cancel out: at 400 pixels the columns get 81, 128, 85 and 105, together
    // 399, the missing pixel being lost to integer division.
    const int wc = RaidFormClientWidth(m_listChosen);
    m_listChosen->InsertColumn(0, diskNo, LVCFMT_LEFT, wc / 6 + 15);
    m_listChosen->InsertColumn(1, model, LVCFMT_LEFT, wc / 3 - 5);
    m_listChosen->InsertColumn(2, sectors, LVCFMT_RIGHT, wc / 4 - 15);
    m_listChosen->InsertColumn(3, QStringLiteral("RAID Start Sector"), LVCFMT_RIGHT, wc / 4 + 5);
    // The columns keep these shares of the list while their headings and
    // rows fit them, and widen (the list scrolling sideways) when not.
    for (CXColorListCtrl* list : {m_listAvailable, m_listChosen}) {
        // The widths just set serve as weights, so this must come after the columns are inserted.
        std::vector<int> weights;
        for (int c = 0; c < list->columnCount(); ++c) weights.push_back(list->columnWidth(c));
        KeepColumnsFitted(list, std::move(weights));
    }
    // Must name the same level as the tab selected in OnInitDialog, since the level decides which
    // placeholders are offered.
    FillAvailableDisks(RAID_LEVEL_5);

    struct CheckListSetup {
        QTableWidget* list;
        QString title;
        int widthLess;
    };
    for (const CheckListSetup& s : {CheckListSetup{m_listBlockSizes, RaidFormText(IDS_BLOCK_SIZE), 20},
                                    CheckListSetup{m_listStartSectors, RaidFormText(IDS_START_SECTOR), 20},
                                    CheckListSetup{m_listParityOrders, RaidFormText(IDS_PARITY_ORDER), 0}}) {
        s.list->setColumnCount(1);
        s.list->setHorizontalHeaderItem(0, new QTableWidgetItem(s.title));
        s.list->setColumnWidth(0, RaidFormClientWidth(s.list) - s.widthLess);
    }
    RaidFormAppendCheckEntry(m_listBlockSizes, QStringLiteral("1 KB"));
    // Doubling from 2 to 4096 adds 12 rows, 13 with the "1 KB" row. The combo below stops at 2048
    // KB, so it has 12 sizes and the unknown entry follows at index 12.
    for (int kb = 2; kb <= 4096; kb *= 2) RaidFormAppendCheckEntry(m_listBlockSizes, QStringLiteral("%1 KB").arg(kb));
    // These eight rows count towards the limit that OnAddSector applies to the list.
    for (const char* s : {"0", "63", "127", "255", "511", "1023", "1088", "2047"})
        RaidFormAppendCheckEntry(m_listStartSectors, QString::fromLatin1(s));
    // Description passes on the row numbers of ticked entries, not their texts. A row must
    // therefore stay equal to its parity order index, and sorting or inserting rows here would
    // change what a tick means.
    for (int i = 0; i < kRaidParityOrderUnknownIndex; ++i)
        RaidFormAppendCheckEntry(m_listParityOrders, QString::fromLatin1(RaidParityComboText(i)));

    for (int kb = 1; kb <= 2048; kb *= 2) m_comboBlockSize->addItem(QStringLiteral("%1 KB").arg(kb));
    m_comboBlockSize->addItem(QString::fromLatin1(kRaidDontKnowText));
    for (int i = 0; i < kRaidParityOrderUnknownIndex; ++i)
        m_comboParityOrder->addItem(QString::fromLatin1(RaidParityComboText(i)));
    // The loop has added kRaidParityOrderUnknownIndex entries, so the unknown choice lands at
    // exactly that index.
    m_comboParityOrder->addItem(QString::fromLatin1(kRaidDontKnowText));
    for (int r = 1; r <= kRaidFormMaxRepeat; ++r) m_comboParityRepeat->addItem(QString::number(r));
    // Replaces the first entry, which the combo selected by itself when it was filled, with 64 KB.
    m_comboBlockSize->setCurrentIndex(kRaidFormBlockSizeDefault);
    m_comboParityOrder->setCurrentIndex(0);
    m_comboParityRepeat->setCurrentIndex(0);
}

// Rebuilds the available list: first the placeholders of the level (none for RAID 0, one for RAID
// 5, two for RAID 6), then the fixed disks that are not chosen. What identifies the selected row
// is copied before the list is emptied, because its items go with it.
void CRaidBuildForm::FillAvailableDisks(uint8_t level) {
    // The row chosen before the refill is chosen again: the same disk (by its
    // identity), else the row that reads the same (a placeholder).
    const int chosen = FirstSelectedRow(m_listAvailable);
    const int chosenKey = chosen >= 0 ? RaidFormRowKey(m_listAvailable, chosen) : -1;
    const QStringList chosenTexts = chosen >= 0 ? RaidFormRowTexts(m_listAvailable, chosen, 2) : QStringList();
    m_listAvailable->DeleteAllItems();
    const QString placeholder = QString::fromLatin1(kRaidPlaceholderText);
    if (level == RAID_LEVEL_5) {
        RaidFormAppendRow(m_listAvailable, {placeholder, QStringLiteral("Corrupt/Bad RAID Disk"), QStringLiteral("0")});
    } else if (level == RAID_LEVEL_6) {
        RaidFormAppendRow(m_listAvailable,
                          {placeholder, QStringLiteral("Corrupt/Bad RAID Disk1"), QStringLiteral("0")});
        RaidFormAppendRow(m_listAvailable,
                          {placeholder, QStringLiteral("Corrupt/Bad RAID Disk2"), QStringLiteral("0")});
    }
    // Each disk row keeps the disk's identity: its number is only where the
    // disk lies in the device map now.
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    // Bounds the walk to 1,048,576 nodes, so it ends even if the list should link back on itself.
    size_t walked = 0;
    for (const DriveNode* node = m_app.State().source.m_pDriveList; node && walked < (1u << 20);
         node = node->next, ++walked) {
        if (node->kind != NODE_FIXED_DISK) continue;
        const DiskDetail* disk = node->Disk();
        if (!disk) continue;
        // The drive byte counts up from DRIVE_BYTE_FIRST_DISK, so that value is disk 0 and the
        // next one is disk 1.
        const int diskNo = static_cast<int>(disk->driveByte) - DRIVE_BYTE_FIRST_DISK;
        // Stays empty when there is no device map or the map does not know the disk. Such a row is
        // shown without a key and keeps the number it has now.
        const std::optional<DiskKey> key = map ? DiskKeyOfNumber(*map, diskNo) : std::nullopt;
        // Compared by identity rather than number, so a chosen disk is recognised even after it
        // was renumbered.
        if (key && ChosenRowOf(*key) >= 0) continue;
        const std::string serial = disk->identity ? disk->identity->serial : std::string();
        QString name = RaidFormQ(DiskListName(*disk));
        if (!serial.empty()) name += QStringLiteral(" (%1)").arg(RaidFormQ(serial));
        const int row = RaidFormAppendRow(m_listAvailable, {RaidFormDiskText(diskNo), name,
                                                            QString::number(static_cast<qlonglong>(disk->sectorCount))});
        if (key) RaidFormSetRowKey(m_listAvailable, row, KeyIndex(*key));
    }
    if (chosen < 0) return;
    for (int r = 0; r < m_listAvailable->GetItemCount(); ++r) {
        // A disk that was "Disk 2" and is now "Disk 3" is still matched by its key. Placeholders
        // have none and are matched by their first two texts, which tells Disk1 from Disk2; after
        // a change of level there may be no match, and nothing is selected.
        const bool same = chosenKey >= 0 ? RaidFormRowKey(m_listAvailable, r) == chosenKey
                                         : RaidFormRowTexts(m_listAvailable, r, 2) == chosenTexts;
        if (!same) continue;
        m_listAvailable->selectRow(r);
        m_listAvailable->scrollToItem(m_listAvailable->item(r, 0));
        break;
    }
}

// Returns the index of an equal key or appends the key. Rows store these indices, so entries of
// m_diskKeys must not be removed or reordered while the form lives; a disk seen again after a
// refresh gets its old index back.
int CRaidBuildForm::KeyIndex(const DiskKey& key) {
    for (size_t i = 0; i < m_diskKeys.size(); ++i)
        if (m_diskKeys[i] == key) return static_cast<int>(i);
    m_diskKeys.push_back(key);
    return static_cast<int>(m_diskKeys.size() - 1);
}

// Finds the chosen row of a disk, or -1. Rows without a key are passed over, so a placeholder can
// never match a disk.
int CRaidBuildForm::ChosenRowOf(const DiskKey& key) const {
    for (int r = 0; r < m_listChosen->GetItemCount(); ++r) {
        const int k = RaidFormRowKey(m_listChosen, r);
        if (k >= 0 && static_cast<size_t>(k) < m_diskKeys.size() && m_diskKeys[static_cast<size_t>(k)] == key) return r;
    }
    return -1;
}

// Renumbers the chosen rows from the current device map and removes those whose disk is gone, or
// every keyed row if there is no map. Returns false when it removed something, after telling the
// user, so that a build can stop there. Start sectors and the order of the remaining rows are
// kept.
bool CRaidBuildForm::FindChosenDisksAgain() {
    EndChosenEdit();
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    QStringList gone;
    // Runs from the bottom up because removing a row shifts the ones below it: taking out row 2
    // leaves rows 1 and 0, still to be checked, in place. Prepending the names restores
    // top-to-bottom order for the message.
    for (int r = m_listChosen->GetItemCount() - 1; r >= 0; --r) {
        const int k = RaidFormRowKey(m_listChosen, r);
        if (k < 0 || static_cast<size_t>(k) >= m_diskKeys.size()) continue;  // a placeholder, or a disk kept by number
        const int diskNo = map ? DiskNumberOf(*map, m_diskKeys[static_cast<size_t>(k)]) : -1;
        if (diskNo >= 0) {
            m_listChosen->SetItemText(r, 0, RaidFormDiskText(diskNo));
            continue;
        }
        gone.prepend(m_listChosen->GetItemText(r, 1));
        m_listChosen->removeRow(r);
    }
    if (gone.isEmpty()) return true;
    RaidFormShowBox(QStringLiteral("These disks are no longer attached and were taken out of the RAID set:\n") +
                        gone.join(QLatin1Char('\n')),
                    IDB_MSG_INFO);
    return false;
}

// The chosen rows come first, because refilling leaves out whatever they hold, and the map comes
// last because it is drawn from them. The result is not needed, as both lists are brought up to
// date either way.
void CRaidBuildForm::OnDrivesRefreshed() {
    FindChosenDisksAgain();
    FillAvailableDisks(m_nLevel);
    RedrawParityMap();
}

// Takes a snapshot of the widgets and changes nothing. Disk values travel as the texts shown, in
// row order, which is the member order. Ticked sizes and sectors travel as texts too, parity
// orders as row indices. Ticks are collected even when their list is hidden; the three unknown
// flags go along to tell the cases apart.
RaidDescription CRaidBuildForm::Description() const {
    RaidDescription d;
    d.level = m_nLevel;
    d.parityRepeat = m_comboParityRepeat->currentText().toInt();
    for (int r = 0; r < m_listChosen->GetItemCount(); ++r) {
        RaidChosenRow row;
        row.diskNo = m_listChosen->GetItemText(r, 0).toStdString();
        row.model = m_listChosen->GetItemText(r, 1).toStdString();
        row.totalSectors = m_listChosen->GetItemText(r, 2).toStdString();
        row.startSector = m_listChosen->GetItemText(r, 3).toStdString();
        d.rows.push_back(std::move(row));
    }
    d.blockSizeText = m_comboBlockSize->currentText().toStdString();
    d.parityOrderIndex = m_comboParityOrder->currentIndex();
    d.startUnknown = m_bStartUnknown;
    d.blockSizeUnknown = m_bBlockSizeUnknown;
    d.parityOrderUnknown = m_bParityOrderUnknown;
    for (int r = 0; r < m_listBlockSizes->rowCount(); ++r)
        if (RaidFormIsChecked(m_listBlockSizes, r))
            d.checkedBlockSizes.push_back(m_listBlockSizes->item(r, 0)->text().toStdString());
    for (int r = 0; r < m_listStartSectors->rowCount(); ++r)
        if (RaidFormIsChecked(m_listStartSectors, r))
            d.checkedStartSectors.push_back(m_listStartSectors->item(r, 0)->text().toStdString());
    for (int r = 0; r < m_listParityOrders->rowCount(); ++r)
        if (RaidFormIsChecked(m_listParityOrders, r)) d.checkedParityOrders.push_back(r);
    return d;
}

// The lists allow several selected rows, and the selection model does not promise them in row
// order, so the smallest is searched for: with rows 4 and 2 selected the result is 2. Without a
// selection it is -1.
int CRaidBuildForm::FirstSelectedRow(const QTableWidget* list) const {
    int first = -1;
    for (const QModelIndex& index : list->selectionModel()->selectedRows())
        if (first < 0 || index.row() < first) first = index.row();
    return first;
}

void CRaidBuildForm::EndChosenEdit() {
    // An edit still open belongs to its row as it is now: finish it (as
    // Enter does) before rows move, go or are read.
    for (CEditItem* editor : m_listChosen->viewport()->findChildren<CEditItem*>()) {
        // A hidden editor may still exist as a child; it has no edit in progress to finish.
        if (!editor->isVisible()) continue;
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // sendEvent delivers at once and does not take ownership, so the event can live on the
        // stack and the cell holds its new text when this returns.
        QCoreApplication::sendEvent(editor, &enter);
    }
}

// Moves the topmost selected disk to the end of the chosen list with start sector 0, then opens
// that cell for editing. One click moves one disk, even if several are selected.
void CRaidBuildForm::OnAddDisk() {
    EndChosenEdit();
    const int row = FirstSelectedRow(m_listAvailable);
    if (row >= 0) {
        QStringList texts = RaidFormRowTexts(m_listAvailable, row, 3);
        texts << QStringLiteral("0");
        const int added = RaidFormAppendRow(m_listChosen, texts);
        // The key has to be copied while the source row still exists; after removeRow the same
        // index would mean the next disk.
        RaidFormSetRowKey(m_listChosen, added, RaidFormRowKey(m_listAvailable, row));
        m_listAvailable->removeRow(row);
        m_listChosen->EditSubItem(added, 3);
        m_listAvailable->viewport()->update();
    }
    RedrawParityMap();
}

void CRaidBuildForm::OnRemoveDisk() {
    EndChosenEdit();
    const int row = FirstSelectedRow(m_listChosen);
    if (row >= 0) {
        // Three columns go back, so the start sector is dropped and a disk added again starts from
        // 0. The row goes to the end of the list, not to its former place.
        const int back = RaidFormAppendRow(m_listAvailable, RaidFormRowTexts(m_listChosen, row, 3));
        RaidFormSetRowKey(m_listAvailable, back, RaidFormRowKey(m_listChosen, row));
        m_listChosen->removeRow(row);
        m_listChosen->viewport()->update();
    }
    RedrawParityMap();
}

// Takes the row out and inserts it again, so to is its final position: with A, B, C, moving 0 to 1
// leaves B, C and then gives B, A, C. Callers must pass valid rows and have closed any open edit.
void CRaidBuildForm::MoveChosenRow(int from, int to) {
    const QStringList texts = RaidFormRowTexts(m_listChosen, from, 4);
    const int key = RaidFormRowKey(m_listChosen, from);
    m_listChosen->removeRow(from);
    const int row = m_listChosen->InsertItem(to, texts.value(0));
    for (int c = 1; c < texts.size(); ++c) m_listChosen->SetItemText(row, c, texts[c]);
    RaidFormSetRowKey(m_listChosen, row, key);
    // The list allows several selected rows and a move acts on the topmost one, so the moved row
    // must be the sole selection for repeated clicks to carry it further.
    m_listChosen->clearSelection();
    m_listChosen->selectRow(row);
}

void CRaidBuildForm::OnMoveUp() {
    EndChosenEdit();
    const int row = FirstSelectedRow(m_listChosen);
    // The test rules out both the top row and -1, the value for no selection.
    if (row > 0) MoveChosenRow(row, row - 1);
    m_listChosen->setFocus(Qt::OtherFocusReason);
    RedrawParityMap();
}

void CRaidBuildForm::OnMoveDown() {
    EndChosenEdit();
    const int row = FirstSelectedRow(m_listChosen);
    // The last row cannot go further down, and no selection gives -1, which the first test stops.
    if (row >= 0 && row < m_listChosen->GetItemCount() - 1) MoveChosenRow(row, row + 1);
    m_listChosen->setFocus(Qt::OtherFocusReason);
    RedrawParityMap();
}

void CRaidBuildForm::OnClickChosenList(int row, int col) {
    // Just the start sector can be edited; the other columns describe the disk itself.
    if (col == 3 && row >= 0 && row < m_listChosen->GetItemCount()) m_listChosen->EditSubItem(row, col);
}

// Shows either the candidate list with its entry field or the caption. The flag set here is one of
// the three that turn a build into a search.
void CRaidBuildForm::OnStartSectorUnknown() {
    const bool on = m_checkStartUnknown->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{m_groupStartSectors, m_labelAddSector, m_editSector,
                                                      m_btnAddSector, m_listStartSectors})
        w->setVisible(on);
    m_caption->setVisible(!on);
    m_bStartUnknown = on;
}

// Works from the saved rectangle, not the current one, so showing the list twice does not add the
// growth twice: a group saved 60 pixels high becomes 156 and returns to 60.
void CRaidBuildForm::ShowUnknownList(bool show, QGroupBox* group, const QRect& saved, QWidget* label, QWidget* list) {
    list->setVisible(show);
    label->setVisible(show);
    group->setGeometry(show ? saved.adjusted(0, 0, 0, kRaidFormGroupGrowth) : saved);
}

void CRaidBuildForm::OnBlockSizeChange() {
    // The choice is recognised by its text, so the combo entry and this test must use the same
    // constant.
    m_bBlockSizeUnknown = m_comboBlockSize->currentText() == QLatin1String(kRaidDontKnowText);
    ShowUnknownList(m_bBlockSizeUnknown, m_groupBlockSize, m_rcBlockSizeGroup, m_labelBlockSizes, m_listBlockSizes);
}

void CRaidBuildForm::OnParityOrderChange() {
    m_bParityOrderUnknown = m_comboParityOrder->currentText() == QLatin1String(kRaidDontKnowText);
    ShowUnknownList(m_bParityOrderUnknown, m_groupParityOrder, m_rcParityGroup, m_labelParityOrders,
                    m_listParityOrders);
    RedrawParityMap();
}

void CRaidBuildForm::OnParityRepeatChange() { RedrawParityMap(); }

// Refuses a new entry when the list is full, and quietly ignores an empty text or one already
// listed. A new sector is appended unticked, so the user still has to tick it for the search to
// receive it.
void CRaidBuildForm::OnAddSector() {
    if (m_listStartSectors->rowCount() >= kMaxRaidStartSectors) {
        RaidFormShowBox(RaidFormText(IDS_RAID_TOO_MANY_SECTORS), IDB_MSG_ERROR);
        return;
    }
    const QString text = m_editSector->text();
    if (text.isEmpty()) return;
    for (int r = 0; r < m_listStartSectors->rowCount(); ++r) {
        const QTableWidgetItem* it = m_listStartSectors->item(r, 0);
        if (it && it->text() == text) return;
    }
    RaidFormAppendCheckEntry(m_listStartSectors, text);
}

// Changing the level starts the choice of disks afresh, while block size, parity order and ticked
// candidates keep their values. Tab 0 is RAID 0, tab 1 RAID 5 and tab 2 RAID 6.
void CRaidBuildForm::OnLevelTabChange(int tab) {
    EndChosenEdit();
    const bool raid6 = tab == 2;
    m_groupRaid6Type->setVisible(raid6);
    m_comboRaid6Type->setVisible(raid6);
    if (raid6) m_comboRaid6Type->setCurrentIndex(0);
    m_nLevel = tab == 0 ? RAID_LEVEL_0 : raid6 ? RAID_LEVEL_6 : RAID_LEVEL_5;
    // RAID 0 holds no parity, so its order and repetition cannot be chosen there.
    m_comboParityOrder->setEnabled(tab != 0);
    m_comboParityRepeat->setEnabled(tab != 0);
    // Emptied before the refill, because FillAvailableDisks leaves out disks that are still in the
    // chosen list.
    m_listChosen->DeleteAllItems();
    FillAvailableDisks(m_nLevel);
    RedrawParityMap();
}

void CRaidBuildForm::OnHelp() { OpenHelpContext(m_app.State(), kRaidFormHelpContext); }

// Writes the form into the shared RAID state and picks the process mode. With displayOnly it fills
// the state for the parity map and skips the search lists, even if a parameter is unknown. Only a
// real search can return false; m_bMessageShown then says whether the user has already been told
// why.
bool CRaidBuildForm::PrepareRaidBuild(bool displayOnly) {
    AppState& app = m_app.State();
    m_nProcessMode = RAID_PROCESS_ANALYSIS;
    // One unknown parameter is enough to make the whole run a search.
    m_bSearchMode = m_bStartUnknown || m_bBlockSizeUnknown || m_bParityOrderUnknown;
    if (m_bSearchMode) m_nProcessMode = RAID_PROCESS_SEARCH;
    app.raid.m_bRaidListsStale = 0;
    app.raid.m_bRaidDrivesPresent = 0;

    const RaidDescription d = Description();
    RaidSetState& set = RaidSetOf(app);
    const bool search = m_bSearchMode && !displayOnly;
    FillRaidConfig(set, d, search);
    app.raid.m_pRaidNumberMap = CurrentDeviceMap();  // the rows' numbers are the map's of now
    if (!search) return true;

    m_bMessageShown = false;
    // Held in a local shared pointer, so the members stay alive while PrepareSearchLists reads
    // them through the raw pointer.
    const std::shared_ptr<const RaidMembers> members = m_members ? m_members : DeviceRaidMembers();
    // The LDM probe of RAID 0 and 5 sets reads every member: say so on the button.
    const bool probe = d.level == RAID_LEVEL_0 || d.level == RAID_LEVEL_5;
    if (probe) {
        m_btnBuild->setText(QStringLiteral("Please wait..."));
        // repaint draws at once. An ordinary update would wait for the event loop, which does not
        // run until the probe below is finished.
        m_btnBuild->repaint();
    }
    std::string error;
    const RaidSearchListResult result = PrepareSearchLists(set, d, members.get(), &error);
    if (probe) m_btnBuild->setText(QStringLiteral("BUILD RAID"));

    if (result == RaidSearchListResult::Ready) return true;
    // Without an error text there is nothing specific to show, so the flag stays false and
    // OnBuildRaid gives its general message.
    if (result == RaidSearchListResult::TooManyTrials && error.empty()) return false;
    m_bMessageShown = true;
    if (result == RaidSearchListResult::TooManyTrials) RaidFormShowBox(RaidFormQ(error), IDB_MSG_ERROR);
    else RaidFormShowBox(RaidFormText(RaidSearchListMessageId(result)), IDB_MSG_ERROR);
    return false;
}

// Checks from the outside in: the disks must still be attached, then there must be enough of them,
// then the parameters must prepare. A failure leaves the form open with its entries, so the user
// can correct them and try again.
void CRaidBuildForm::OnBuildRaid() {
    EndChosenEdit();
    // The set is built over the disks the rows stand for, numbered as the
    // device map numbers them now; one that went away is no member.
    if (!FindChosenDisksAgain()) {
        FillAvailableDisks(m_nLevel);
        RedrawParityMap();
        return;
    }
    // Counts rows, so a placeholder for a missing disk counts as a member here.
    if (m_listChosen->GetItemCount() < MinimumRaidBuildMembers(m_nLevel)) {
        RaidFormShowBox(RaidFormText(RaidTooFewDrivesMessageId(m_nLevel)), IDB_MSG_ERROR);
        return;
    }
    RaidSetState& set = RaidSetOf(m_app.State());
    // Volumes of an earlier run are dropped before the set is described anew, so they cannot be
    // mixed with the results of this one.
    set.m_raidVolumes.clear();
    m_bMessageShown = false;
    if (PrepareRaidBuild(false)) {
        // The form closes when the process ends with IDOK; with another result it stays open for a
        // further attempt.
        if (m_runProcess && m_runProcess(m_nProcessMode) == IDOK) done(IDOK);
        return;
    }
    if (!m_bMessageShown) RaidFormShowBox(RaidFormText(IDS_RAID_BAD_PARAMETERS), IDB_MSG_INFO);
}

// Clears the map first, so with too few members it simply stays empty. Otherwise the shared RAID
// state is refilled from the form and the grid is built from that state, which means a redraw also
// overwrites the stored configuration.
void CRaidBuildForm::RedrawParityMap() {
    m_map->DeleteAllItems();
    if (m_listChosen->GetItemCount() < MinimumRaidMapMembers(m_nLevel)) return;
    PrepareRaidBuild(true);
    // ShowGrid also returns false for a grid below 2 x 2, so the size is tested before it is
    // called; a grid that is merely empty then brings up no memory message.
    const ParityMapGrid grid = BuildParityMapGrid(RaidSetOf(m_app.State()), m_bParityOrderUnknown);
    // No memory for the cells: say so; the map stays empty.
    if (grid.rows >= 2 && grid.cols >= 2 && !m_map->ShowGrid(grid))
        RaidFormShowBox(QStringLiteral("Out of memory."), IDB_MSG_ERROR);
}

}  // namespace morvane
