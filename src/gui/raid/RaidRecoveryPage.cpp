/*
 * Shows two tables filled from the application's drive list: RAID volumes, with lost ones after
 * them, and the RAID disk. Choosing a row makes its node the current drive, writes the sector
 * range into the shared source record and opens the option panel. Two flags in the shared RAID
 * state drive the rest: one shows the button that loads a constructed RAID, the other asks for a
 * refill. They are tested by a timer while the page is shown, on events of the page and its
 * controls, and after each modal dialog. The controls must exist before the columns are inserted,
 * and the columns before the rows.
 */
#include "gui/raid/RaidRecoveryPage.h"

#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimerEvent>

#include <algorithm>

#include "app/AppState.h"
#include "app/RaidHost.h"
#include "device/DriveRecords.h"
#include "gui/raid/RaidBuildForm.h"
#include "gui/raid/RaidProcess.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/XColorListCtrl.h"
#include "raid/RaidSet.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

constexpr COLORREF kRaidPageBack = 0xF1FFF4;
constexpr size_t kRaidPageWalkLimit = 1u << 20;  // a damaged (cyclic) list ends the walk here
constexpr int kRaidPageCheckMs = 250;            // the light timer of the flag check while shown
constexpr int kRaidPageWidth = 488;
constexpr int kRaidPageHeight = 260;

QString RaidPageQ8(const std::string& s) { return QString::fromStdString(s); }

// Both kinds are handled alike on this page; the click handler also uses this test to keep lost
// volumes away from the LDM step.
bool RaidPageIsLostKind(uint8_t kind) { return kind == NODE_RAID_LOST_QUICK || kind == NODE_RAID_LOST_DEEP; }

// A RAID volume the page lists: type text exactly "FIXED".
bool RaidPageListsVolume(const DriveNode& n) {
    // The detail pointer is tested before its text is read. The match is exact, so the text
    // "FIXED_LOST" that the page writes into lost volumes does not pass.
    return n.kind == NODE_RAID_VOLUME && n.Volume() && n.Volume()->typeText == "FIXED";
}

// A lost volume of the RAID disk the page lists: not restored from saved
// scan information (low nibble of the flag byte 0).
bool RaidPageListsLost(const DriveNode& n) { return RaidPageIsLostKind(n.kind) && n.Volume() && (n.flags & 0x0F) == 0; }

// Levels other than 0 and 6 read as "RAID 5", so a new level needs its own case here.
QString RaidPageLevelText(uint8_t level) {
    switch (level) {
    case RAID_LEVEL_0: return QStringLiteral("RAID 0");
    case RAID_LEVEL_6: return QStringLiteral("RAID 6");
    default: return QStringLiteral("RAID 5");
    }
}

// The row icons: a disk and a volume, 16 x 16 each.
std::vector<QImage> RaidPageRowIcons() {
    // The loop index becomes the place in the vector, and the rows pick their icon with the
    // RAID_ICON constants, so the drawing order and those constants must agree.
    std::vector<QImage> icons;
    for (int i = 0; i < 2; ++i) {
        QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QColor(0x50, 0x50, 0x58));
        if (i == RAID_ICON_DISK) {
            // Three stacked drives: the members seen as one disk.
            for (int k = 0; k < 3; ++k) {
                // The step of 4.5 puts the bodies at 1.5, 6 and 10.5; the last one ends at 14.5,
                // inside the 16 pixels.
                p.setBrush(QColor(0xB8, 0xB8, 0xC4));
                p.drawRoundedRect(QRectF(1.5, 1.5 + k * 4.5, 13, 4), 1, 1);
                p.setBrush(QColor(0x30, 0xC0, 0x30));
                p.drawEllipse(QRectF(11, 2.8 + k * 4.5, 1.6, 1.6));
            }
        } else {
            p.setBrush(QColor(0xB8, 0xB8, 0xC4));
            p.drawRoundedRect(QRectF(0.5, 5.5, 15, 7), 2, 2);
            p.setBrush(QColor(0x30, 0xC0, 0x30));
            p.drawEllipse(QRectF(11.5, 8, 2.5, 2.5));
        }
        // Painting ends before the image is copied into the vector, so the copy can share the
        // finished pixels.
        p.end();
        icons.push_back(img);
    }
    return icons;
}

// The content dialog the page lives in; the current start screen otherwise.
CZOKRADlg* RaidPageContentDialog(QWidget* w) {
    // The search starts with the widget itself and goes up through its parents. The fallback may
    // give null, which the callers test.
    for (QWidget* p = w; p; p = p->parentWidget())
        if (auto* dlg = qobject_cast<CZOKRADlg*>(p)) return dlg;
    return CZOKRADlg::Current();
}

}  // namespace

// Builds the name from the drive number above 0x80 and the start sector: byte 0x82 and sector 2048
// give "Disk_2_Sec_2048". A byte below 0x80 would give a negative number.
QString RaidLostVolumeName(uint8_t diskByte, uint64_t startSector) {
    return QStringLiteral("Disk_") + QString::number(static_cast<int>(diskByte) - 0x80) + QStringLiteral("_Sec_") +
           QString::number(static_cast<qulonglong>(startSector));
}

// Build makes the controls that OnInitDialog then fills, so their order is fixed.
CRaidRecovery::CRaidRecovery(CZOKRAApp& app, QWidget* parent) : QWidget(parent), m_app(app), m_state(app.State()) {
    setObjectName(QStringLiteral("137"));
    resize(kRaidPageWidth, kRaidPageHeight);
    Build();
    OnInitDialog();
}

CRaidRecovery::~CRaidRecovery() = default;

void CRaidRecovery::Build() {
    m_icons = RaidPageRowIcons();
    // The frames are made first because later siblings are stacked above earlier ones; made last,
    // they would lie over the captions and lists.
    for (QFrame** frame : {&m_frameVolumes, &m_frameDisks}) {
        *frame = new QFrame(this);
        (*frame)->setFrameShape(QFrame::Box);
        (*frame)->setStyleSheet(QStringLiteral("QFrame { color: rgb(145,196,177); }"));
    }
    auto caption = [&](int id, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(ControlName(id));
        l->setFont(m_app.m_fontBold16);
        l->setAttribute(Qt::WA_TranslucentBackground);
        return l;
    };
    auto list = [&](int id) {
        auto* l = new CXColorListCtrl(this);
        // This rectangle is only a start value; Relayout sets the real geometry before the first
        // fill.
        l->CreateReport(QRect(10, 30, 460, 100), id, this);
        l->m_crEvenRow = 0xCEE9DD;
        l->m_crOddRow = 0xFAF8F6;
        l->m_crLostText = 0x966400;
        QPalette pal = l->palette();
        pal.setColor(QPalette::Highlight, ColorRef(0x91C4B1));
        l->setPalette(pal);
        l->setFont(m_app.m_fontBold14);
        l->setIconSize(QSize(16, 16));
        // Keeps the rows in the order they were inserted. OnClickRaidList uses the row number as
        // an index into the LDM layouts, so sorting by a heading would pick the wrong one.
        l->horizontalHeader()->setSectionsClickable(false);
        // Clicks beside the rows and the client width of the columns.
        l->viewport()->installEventFilter(this);
        return l;
    };
    auto button = [&](int id, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(ControlName(id));
        b->setFont(m_app.m_fontBold16);
        // A push button inside a dialog is otherwise auto-default, and Enter could press it while
        // the user moves through the lists.
        b->setAutoDefault(false);
        return b;
    };
    m_captionVolumes = caption(IDC_RAID_VOLUME_CAPTION, QStringLiteral("Select Volume to Recover RAID Data"));
    m_listVolumes = list(IDC_RAID_VOLUME_LIST);
    m_captionDisks = caption(IDC_RAID_DISK_CAPTION, QStringLiteral("Select Hard Drive to Search Lost volume in RAID"));
    m_listDisks = list(IDC_RAID_DISK_LIST);
    SetYieldingColumns(m_listVolumes, {1, 0});  // a long label, then a long name, leaves the other columns in view
    m_btnReconstruct = button(IDC_RAID_RECONSTRUCT, QStringLiteral("Reconstruct RAID"));
    m_btnLoadConstructed = button(IDC_RAID_LOAD_CONSTRUCTED, QStringLiteral("Load Constructed RAID"));

    // Every event a control handles runs the flag check as well.
    for (QWidget* w : std::initializer_list<QWidget*>{m_captionVolumes, m_captionDisks, m_listVolumes, m_listDisks,
                                                      m_btnReconstruct, m_btnLoadConstructed})
        w->installEventFilter(this);

    // The column is dropped, since a click on any cell chooses the whole row.
    connect(m_listVolumes, &QTableWidget::cellClicked, this, [this](int row, int) { OnClickRaidList(row); });
    connect(m_listDisks, &QTableWidget::cellClicked, this, [this](int row, int) { OnClickDiskList(row); });
    // A row reached by the keyboard is chosen as a click chooses it.
    OnKeyboardRowMove(m_listVolumes, [this](int row) { OnClickRaidList(row); });
    OnKeyboardRowMove(m_listDisks, [this](int row) { OnClickDiskList(row); });
    connect(m_btnReconstruct, &QPushButton::clicked, this, [this] { OnReconstructRaid(); });
    connect(m_btnLoadConstructed, &QPushButton::clicked, this, [this] { OnLoadConstructedRaid(); });
}

// The column positions are part of the logic: the click handlers read the root path and file
// system from columns 0 and 3 of the volume list, and the disk number and size from columns 3 and
// 4 of the disk list. Moving a column means changing those reads and the row builders.
void CRaidRecovery::OnInitDialog() {
    const unsigned volumeColumns[] = {IDS_VOLUME, IDS_LABEL, IDS_TYPE, IDS_FILE_SYSTEM, IDS_SIZE};
    const unsigned diskColumns[] = {IDS_PHYSICAL_DRIVE, IDS_DISK_MAKE, IDS_TYPE, IDS_DISK_NO, IDS_SIZE};
    for (int c = 0; c < 5; ++c) {
        const int format = c == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT;
        m_listVolumes->InsertColumn(c, StringText(volumeColumns[c]), format, 80);
        m_listDisks->InsertColumn(c, StringText(diskColumns[c]), format, 80);
    }
    Relayout();
    m_btnLoadConstructed->setVisible(m_state.raid.m_bRaidConstructed != 0);
    RefreshLists();
}

// Splits the height between the two areas, 11/20 to the volumes, and puts the buttons below. At
// 488 x 260 the buttons start at 228, 218 pixels remain for the areas, the volumes get 119 and the
// disks 95 after the gap of 4.
void CRaidRecovery::Relayout() {
    // The lower bound of 200 keeps the list heights positive while the widget is still tiny: at a
    // height of 200 the disk area is 68 and its list 40.
    const int W = std::max(200, width()), H = std::max(200, height());
    const int margin = 6, inner = 14, captionH = 20, buttonH = 26, gap = 4;
    const int buttonsTop = H - buttonH - margin;
    const int areasH = buttonsTop - gap - margin;
    const int volumesAreaH = areasH * 11 / 20;
    const int disksAreaH = areasH - volumesAreaH - gap;
    const int listW = W - 2 * inner;

    int y = margin;
    m_frameVolumes->setGeometry(margin, y, W - 2 * margin, volumesAreaH);
    m_captionVolumes->setGeometry(inner, y + 2, listW, captionH);
    // The 8 pixels are the offset of 2 above the caption and 6 left free above the lower frame
    // edge.
    m_listVolumes->setGeometry(inner, y + 2 + captionH, listW, volumesAreaH - captionH - 8);
    y += volumesAreaH + gap;
    m_frameDisks->setGeometry(margin, y, W - 2 * margin, disksAreaH);
    m_captionDisks->setGeometry(inner, y + 2, listW, captionH);
    m_listDisks->setGeometry(inner, y + 2 + captionH, listW, disksAreaH - captionH - 8);

    const int buttonW = 200;
    m_btnLoadConstructed->setGeometry(W - inner - buttonW, buttonsTop, buttonW, buttonH);
    m_btnReconstruct->setGeometry(W - inner - 2 * buttonW - 8, buttonsTop, buttonW, buttonH);
    SizeColumns();
}

// The columns share the list's client width equally, each at least as wide
// as its heading and rows ("Physical Drive", a volume's name).
void CRaidRecovery::SizeColumns() {
    for (CXColorListCtrl* list : {m_listVolumes, m_listDisks}) FitColumnWidths(list, list->horizontalHeader());
}

void CRaidRecovery::RefreshDriveLists() { RefreshLists(); }

void CRaidRecovery::RefreshLists() {
    // The chosen row and the scroll stay where that source is still listed;
    // with none chosen, a refill after a lost-volume search shows the last
    // lost volume found.
    const CSourceRows::Held volumesHeld = m_volumeRows.Hold(m_listVolumes);
    // Both holds are taken before the tables and their row keys are emptied, because afterwards
    // the chosen row and scroll position could no longer be read.
    const CSourceRows::Held disksHeld = m_diskRows.Hold(m_listDisks);
    // The keys are cleared together with the rows; each row builder adds its key at the row it
    // inserted, so the two stay in step.
    m_volumeRows.Clear();
    m_diskRows.Clear();
    m_listVolumes->DeleteAllItems();
    m_listDisks->DeleteAllItems();
    m_nVolumeRows = 0;
    int diskRows = 0;
    size_t guard = 0;
    // One pass fills both tables in drive-list order. The guard counts nodes, so a list that loops
    // back on itself still ends.
    for (DriveNode* n = m_state.source.m_pDriveList; n && guard < kRaidPageWalkLimit; n = n->next, ++guard) {
        if (n->kind == NODE_RAID_DRIVE && n->Disk()) AddRaidDiskRow(diskRows++, *n);
        else if (RaidPageListsVolume(*n)) AddRaidVolumeRow(*n);
    }
    // Lost volumes get a pass of their own so that they follow the ordinary ones wherever they
    // stand in the drive list. With two volumes and three lost ones, the lost rows are 2 to 4, and
    // the last row is the last one found.
    if (m_state.scaninfo.m_bLostOnRaid) {
        guard = 0;
        for (DriveNode* n = m_state.source.m_pDriveList; n && guard < kRaidPageWalkLimit; n = n->next, ++guard)
            if (RaidPageListsLost(*n)) AddLostPartitionRow(*n);
    }
    // The columns first: a list that becomes wider than its room gets a
    // scroll bar, and the row below is then brought into the smaller view.
    SizeColumns();
    m_diskRows.Restore(m_listDisks, disksHeld);
    // Stops when the former choice is back, and also when there was one whose source is gone, so
    // that a row the user did not pick is not selected in its place.
    if (m_volumeRows.Restore(m_listVolumes, volumesHeld) >= 0 || volumesHeld.chosen) return;
    const int last = m_nVolumeRows - 1;
    if (m_state.scaninfo.m_bLostOnRaid && last >= 0 && last < m_listVolumes->GetItemCount()) {
        // Selecting by code emits no cellClicked signal, so that connection does not open the
        // option panel here.
        m_listVolumes->setCurrentCell(last, 0);
        m_listVolumes->selectRow(last);
        m_listVolumes->scrollToItem(m_listVolumes->item(last, 0), QAbstractItemView::EnsureVisible);
    }
}

// Adds the row and its key. The row returned by the insertion is used from there on, not the one
// asked for.
void CRaidRecovery::AddRaidDiskRow(int row, const DriveNode& node) {
    const DiskDetail& d = *node.Disk();
    // The level comes from the shared RAID set, not from the node.
    row = m_listDisks->InsertItem(row, RaidPageLevelText(RaidSetOf(m_state).m_raidConfig.nLevel));
    m_listDisks->SetItemText(row, 1, QStringLiteral("Virtual Drive"));
    m_listDisks->SetItemText(row, 2, StringText(IDS_PHYSICAL_DRIVE));
    // OnClickDiskList finds the node again by comparing this text, so both places must format the
    // number alike: byte 0x81 gives "1".
    m_listDisks->SetItemText(row, 3, QString::number(static_cast<int>(d.driveByte) - 0x80));
    m_listDisks->SetItemText(row, 4, RaidPageQ8(d.sizeText));
    if (QTableWidgetItem* cell = m_listDisks->item(row, 0))
        cell->setIcon(QIcon(QPixmap::fromImage(m_icons[RAID_ICON_DISK])));
    m_diskRows.Insert(row, node);
}

void CRaidRecovery::AddRaidVolumeRow(const DriveNode& node) {
    const VolumeDetail& v = *node.Volume();
    // The counter runs on through ordinary and lost rows, so each new row goes to the end. The
    // root path in column 0 is what a click later compares with the nodes.
    const int row = m_listVolumes->InsertItem(m_nVolumeRows++, RaidPageQ8(v.rootPath));
    m_listVolumes->SetItemText(row, 1, RaidPageQ8(v.label));
    m_listVolumes->SetItemText(row, 2, RaidPageQ8(v.typeText));
    m_listVolumes->SetItemText(row, 3, RaidPageQ8(v.fsName));
    m_listVolumes->SetItemText(row, 4, RaidPageQ8(v.sizeText));
    if (QTableWidgetItem* cell = m_listVolumes->item(row, 0))
        cell->setIcon(QIcon(QPixmap::fromImage(m_icons[RAID_ICON_VOLUME])));
    m_volumeRows.Insert(row, node);
}

void CRaidRecovery::AddLostPartitionRow(DriveNode& node) {
    VolumeDetail& v = *node.Volume();
    const QString name = RaidLostVolumeName(v.diskByte, v.startSector);
    // The name and type are written into the drive-list node itself, not just the row, so whoever
    // reads the node later sees them. A refill writes the same values again, since the name
    // depends only on the disk byte and start sector.
    v.label = name.toStdString();
    v.typeText = "FIXED_LOST";
    const int row = m_listVolumes->InsertItem(m_nVolumeRows++, RaidPageQ8(v.rootPath));
    m_listVolumes->SetItemText(row, 1, name);
    m_listVolumes->SetItemText(row, 2, RaidPageQ8(v.typeText));
    m_listVolumes->SetItemText(row, 3, RaidPageQ8(v.fsName));
    m_listVolumes->SetItemText(row, 4, RaidPageQ8(v.sizeText));
    if (QTableWidgetItem* cell = m_listVolumes->item(row, 0))
        cell->setIcon(QIcon(QPixmap::fromImage(m_icons[RAID_ICON_DISK])));
    m_volumeRows.Insert(row, node);
}

// Turns a row into the current drive and its range; -1 stands for no row. The range is zeroed
// first, so a row without a node, or a click beside the rows, leaves an empty range and region.
void CRaidRecovery::OnClickRaidList(int row) {
    SourceRecord& src = m_state.source;
    src.m_llRangeStart = src.m_llRangeEnd = 0;
    m_bVolumeChosen = false;
    bool lost = false;
    if (row >= 0 && row < m_listVolumes->GetItemCount()) {
        // This text also decides whether the row counts as chosen. With an empty file system name
        // the node and range are still set, but m_bVolumeChosen stays false and the panel is not
        // opened.
        const QString fsName = m_listVolumes->GetItemText(row, 3);
        src.m_strSelectedFsName = fsName.toStdString();
        const std::string root = m_listVolumes->GetItemText(row, 0).toStdString();
        // The first listed node with the row's root text (rows with equal
        // root texts choose the first of them).
        DriveNode* own = m_volumeRows.Node(row, src.m_pDriveList);
        DriveNode* found = nullptr;
        size_t guard = 0;
        // The walk starts at the row's own node when its key still leads to one, so of several
        // rows with equal root text the clicked one is found. Only without it does the walk start
        // at the head and take the first match.
        for (DriveNode* n = own ? own : src.m_pDriveList; n && guard < kRaidPageWalkLimit; n = n->next, ++guard) {
            const bool listed = RaidPageListsVolume(*n) || RaidPageListsLost(*n);
            if (listed && n->Volume()->rootPath == root) {
                found = n;
                lost = RaidPageIsLostKind(n->kind);
                break;
            }
        }
        if (found) {
            src.m_pCurrentDrive = found;
            src.m_llRangeStart = 0;
            // The end is exclusive: it is the sector count itself, so end minus start is the
            // length.
            src.m_llRangeEnd = found->Volume()->sectorCount;
        }
        // A row whose node has left the drive list chooses nothing: the
        // panel would offer the previous source with an empty range.
        m_bVolumeChosen = found && !fsName.isEmpty() && fsName != StringText(IDS_SIZE);
    }
    src.m_llRegionStart = src.m_llRangeStart;
    src.m_llRegionEnd = src.m_llRangeEnd;
    // The region is counted in sectors of 512 bytes; 2048 sectors give 1,048,576 bytes.
    src.m_llRegionBytes = (src.m_llRegionEnd - src.m_llRegionStart) * 512;
    // The return comes after the region is written, so that dropping the choice also clears the
    // region.
    if (!m_bVolumeChosen) return;

    RaidSetState& set = RaidSetOf(m_state);
    if (set.m_bRaidLdmLayout && !lost) {
        // The virtual disk reads every LDM volume through its own layout
        // already; the choice only records which volume it is.
        const size_t index = static_cast<size_t>(row);
        // The row serves as the index, which relies on ordinary volumes filling the table from row
        // 0 in the order of the layouts. Each array is checked against its own size, since they
        // may differ in length.
        if (index < set.ldm.m_ldmLayouts.size()) set.m_nRaidLdmLayoutIndex = row;
        if (index < set.m_raidVolumes.size()) set.m_llRaidVolumeStart = set.m_raidVolumes[index].llStartSector;
    }
    // Only one of the two lists shows a choice. Clearing the selection emits no cellClicked, so
    // OnClickDiskList does not run and wipe the range just set.
    m_listDisks->clearSelection();
    OpenOptions(SELECT_VOLUME);
}

// The counterpart for a whole RAID disk, with the same clearing and the same meaning of -1. The
// node is found by its disk number and not through the row keys, which here only serve to keep the
// selection over a refill.
void CRaidRecovery::OnClickDiskList(int row) {
    SourceRecord& src = m_state.source;
    src.m_llRangeStart = src.m_llRangeEnd = 0;
    m_bDiskChosen = false;
    if (row >= 0 && row < m_listDisks->GetItemCount()) {
        const QString size = m_listDisks->GetItemText(row, 4);
        const QString number = m_listDisks->GetItemText(row, 3).trimmed();
        DriveNode* found = nullptr;
        size_t guard = 0;
        for (DriveNode* n = src.m_pDriveList; n && guard < kRaidPageWalkLimit; n = n->next, ++guard) {
            if (n->kind != NODE_RAID_DRIVE || !n->Disk()) continue;
            // The same formula as in AddRaidDiskRow: a row showing "2" finds the node with byte
            // 0x82.
            if (QString::number(static_cast<int>(n->Disk()->driveByte) - 0x80) == number) {
                found = n;
                break;
            }
        }
        if (found) {
            src.m_pCurrentDrive = found;
            src.m_llRangeStart = 0;
            src.m_llRangeEnd = found->Disk()->sectorCount;
        }
        // An empty size text means the disk does not count as chosen, even when its node was
        // found.
        m_bDiskChosen = found && !size.isEmpty() && size != StringText(IDS_SIZE);
    }
    src.m_llRegionStart = src.m_llRangeStart;
    src.m_llRegionEnd = src.m_llRangeEnd;
    src.m_llRegionBytes = (src.m_llRegionEnd - src.m_llRegionStart) * 512;
    if (!m_bDiskChosen) return;
    m_listVolumes->clearSelection();
    OpenOptions(SELECT_DISK);
}

void CRaidRecovery::OpenOptions(uint8_t selection) {
    CZOKRADlg* main = RaidPageContentDialog(this);
    if (!main) return;
    // The panel is opened before it is asked for, and its pointer is still tested.
    main->OpenOptionPanel();
    if (CSliderOptionDlg* panel = main->OptionPanel()) panel->ShowOptions(FEATURE_RAID, selection, TAB_RECOVERY);
}

void CRaidRecovery::CloseOptions() {
    if (CZOKRADlg* main = RaidPageContentDialog(this)) main->CloseOptionPanel();
}

// The option panel is closed first, so it does not stay open on the old choice behind the modal
// form.
void CRaidRecovery::OnReconstructRaid() {
    CloseOptions();
    {
        // The inner block destroys the form before the flags are checked. The dialog's result is
        // not needed, because changes are read from the shared state.
        CRaidBuildForm form(m_app, window());
        form.DoModal();
    }
    CheckRaidState();
}

void CRaidRecovery::OnLoadConstructedRaid() {
    CloseOptions();
    // Tested again at the click, since the button follows the flag only at the next check and may
    // still be visible after the flag was cleared.
    if (!m_state.raid.m_bRaidConstructed) return;
    {
        CRaidProcess process(m_app, RAID_PROCESS_STORED, window());
        process.DoModal();
    }
    CheckRaidState();
}

void CRaidRecovery::CheckRaidState() {
    // Showing the button and refilling the lists send events to controls this page filters, and
    // those events lead back here. Without this guard the check would call itself in the middle of
    // a refill.
    if (m_bChecking) return;
    m_bChecking = true;
    const bool constructed = m_state.raid.m_bRaidConstructed != 0;
    // isVisibleTo tells whether the button would show if the page did, so the comparison also
    // holds while the page is hidden; isVisible would be false then.
    if (m_btnLoadConstructed->isVisibleTo(this) != constructed) m_btnLoadConstructed->setVisible(constructed);
    if (m_state.raid.m_bRaidListsStale) {
        // Cleared before the refill, so that a request raised during it stays set for the next
        // check.
        m_state.raid.m_bRaidListsStale = 0;
        RefreshLists();
    }
    m_bChecking = false;
}

// Handles the page's own timer and runs the check ahead of other events. Events already arrive
// while Build is adding children, so the button pointer must start as null for its test to hold
// the check back until the button exists.
bool CRaidRecovery::event(QEvent* e) {
    if (e->type() == QEvent::Timer && static_cast<QTimerEvent*>(e)->timerId() == m_nCheckTimer) {
        CheckRaidState();
        return true;
    }
    // Not while the page is being torn down (its children are going).
    if (e->type() != QEvent::DeferredDelete && e->type() != QEvent::ChildRemoved && m_btnLoadConstructed)
        CheckRaidState();
    return QWidget::event(e);
}

// Sees the events of the controls and the two list viewports before they do. The result comes from
// the base class, so the clicks and resizes handled here still reach the lists.
bool CRaidRecovery::eventFilter(QObject* watched, QEvent* e) {
    const bool viewport = watched == m_listVolumes->viewport() || watched == m_listDisks->viewport();
    if (e->type() != QEvent::DeferredDelete && e->type() != QEvent::ChildRemoved) CheckRaidState();
    // The client width changes when a scroll bar comes or goes.
    if (viewport && e->type() == QEvent::Resize) SizeColumns();
    if (viewport && e->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(e);
        CXColorListCtrl* list = watched == m_listVolumes->viewport() ? m_listVolumes : m_listDisks;
        // The position is relative to the viewport, as indexAt expects. An invalid index means the
        // click fell beside the rows, which drops the choice in that list.
        if (me->button() == Qt::LeftButton && !list->indexAt(me->position().toPoint()).isValid()) {
            list->clearSelection();
            // Clearing the selection changes only the display; the call with -1 also empties the
            // range in the source record.
            if (list == m_listVolumes) OnClickRaidList(-1);
            else OnClickDiskList(-1);
        }
    }
    return QWidget::eventFilter(watched, e);
}

void CRaidRecovery::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(kRaidPageBack));
}

void CRaidRecovery::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Relayout();
}

void CRaidRecovery::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // A show event can come again without a hide event between, for instance when a minimized
    // window is restored; the test prevents a second timer whose id would replace the first.
    if (!m_nCheckTimer) m_nCheckTimer = startTimer(kRaidPageCheckMs);
    // Catches up at once on flags set while the page was hidden, without waiting 250 ms for the
    // first tick.
    CheckRaidState();
}

void CRaidRecovery::hideEvent(QHideEvent* e) {
    // A hidden page does not poll. The id goes back to 0, which marks that no timer runs and lets
    // the next show event start one.
    if (m_nCheckTimer) {
        killTimer(m_nCheckTimer);
        m_nCheckTimer = 0;
    }
    QWidget::hideEvent(e);
}

}  // namespace morvane
