/*
 * Runs the page on which a volume or a disk is chosen as the recovery source. RefreshDriveLists
 * rebuilds both lists from the linked drive list: FillDriveLists writes disks and ordinary
 * volumes, then AddLostVolumeRow adds lost ones. Each row added to a list is matched by an Append
 * to its CSourceRows, so a row index leads back to its node. A click writes the current drive and
 * its sector range into the shared source state, then opens the options through a console hook.
 */
#include "gui/console/VolumeRecoveryPage.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include "app/AppState.h"
#include "app/Services.h"
#include "device/DriveRecords.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/SourcePageList.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "res/StringIds.h"

namespace morvane {

// Zeroed by RefreshDriveLists and raised with each row added to the volume list, so the count less
// one is the last row. Being global, it is shared by all instances of the page.
int g_nVolumeRows = 0;

namespace {
constexpr int kFeatureDrive = 0;
bool IsVolumeListKind(uint8_t kind) {
    return kind == NODE_VOLUME || kind == NODE_LOST_QUICK || kind == NODE_LOST_DEEP || kind == NODE_RAW_VOLUME;
}
QStringList VolumeHeaders() {
    return {Str(IDS_VOLUME), Str(IDS_LABEL), Str(IDS_TYPE), Str(IDS_FILE_SYSTEM), Str(IDS_SIZE)};
}
QStringList DiskHeaders() {
    return {Str(IDS_PHYSICAL_DRIVE), Str(IDS_DISK_MAKE), Str(IDS_TYPE), Str(IDS_DISK_NO), Str(IDS_SIZE)};
}
}  // namespace

// A node without disk details gives no cells. The disk number is the drive byte less 0x80, so 0x81
// shows as 1. Only fixed disks have a vendor cell; for removable ones the first cell holds the
// drive letters, which MatchDiskRow compares.
QStringList DiskRowCells(const DriveNode& node) {
    const DiskDetail* d = node.Disk();
    if (!d) return {};
    const QString number = QString::number(static_cast<int>(d->driveByte) - 0x80);
    if (node.kind == NODE_FIXED_DISK) {
        const QString model = d->identity ? Q8(d->identity->model) : QString();
        return {Q8(DiskListName(*d)), Q8(GetDiskVendorName(U8(model))), Str(IDS_PHYSICAL_DRIVE), number,
                Q8(d->sizeText)};
    }
    return {Q8(d->driveLetters), QString(), QStringLiteral("REMOVABLE DISK"), number, Q8(d->sizeText)};
}

QStringList VolumeRowCells(const DriveNode& node) {
    const VolumeDetail* v = node.Volume();
    if (!v) return {};
    return {Q8(v->rootPath), Q8(v->label), Q8(v->typeText), Q8(v->fsName), Q8(v->sizeText)};
}

// Fixed disks are matched by number alone and removable disks by drive letters alone. The caller
// must handle null, returned when no node fits.
DriveNode* MatchDiskRow(AppState& app, const QString& diskNo, const QString& physicalDrive) {
    for (DriveNode* n = app.source.m_pDriveList; n; n = n->next) {
        const DiskDetail* d = n->Disk();
        if (!d) continue;
        if (n->kind == NODE_FIXED_DISK && QString::number(static_cast<int>(d->driveByte) - 0x80) == diskNo) return n;
        if (n->kind == NODE_REMOVABLE_DISK && Q8(d->driveLetters) == physicalDrive) return n;
    }
    return nullptr;
}

CDataRecovery::CDataRecovery(AppState& app, QWidget* parent) : QWidget(parent), m_app(app) {
    setObjectName(IdName(130));
    resize(DluToPixels(0, 0, 324, 158).size());
    m_frameVolumes = new QFrame(this);
    m_frameVolumes->setObjectName(IdName(1181));
    m_frameDisks = new QFrame(this);
    m_frameDisks->setObjectName(IdName(1182));
    for (QFrame* f : {m_frameVolumes, m_frameDisks}) f->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    m_captionVolumes = new QLabel(QStringLiteral("Select Volume to Recover Data"), this);
    m_captionVolumes->setObjectName(IdName(1045));
    m_captionDisks = new QLabel(this);
    m_captionDisks->setObjectName(IdName(1046));
    m_captionDisks->setCursor(LoadHandCursor());
    // A QLabel has no clicked signal, so the caption's mouse release is caught in eventFilter.
    m_captionDisks->installEventFilter(this);
    QFont f20 = font();
    f20.setBold(true);
    f20.setPixelSize(16);
    m_captionVolumes->setFont(f20);
    m_listVolumes = new CDriveListView(1041, VolumeHeaders(), this);
    SetYieldingColumns(m_listVolumes, {1, 0});  // a long label, then a long name, leaves the other columns in view
    m_listDisks = new CDriveListView(1042, DiskHeaders(), this);
    m_btnLostPane = new QToolButton(this);
    m_btnLostPane->setObjectName(IdName(1179));
    m_btnLostPane->setArrowType(Qt::RightArrow);
    m_btnLostPane->setAutoRaise(true);
    connect(m_listVolumes, &CDriveListView::rowClicked, this, &CDataRecovery::OnClickVolumeList);
    connect(m_listDisks, &CDriveListView::rowClicked, this, &CDataRecovery::OnClickDiskList);
    connect(m_btnLostPane, &QToolButton::clicked, this, &CDataRecovery::OnToggleLostPane);
    // Runs last because it fills and places the widgets created above.
    OnInitDialog();
}

void CDataRecovery::OnInitDialog() {
    RefreshDriveLists();
    ShowLostVolumePane(false);
}

void CDataRecovery::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(0xF1FFF4));
}

bool CDataRecovery::eventFilter(QObject* watched, QEvent* e) {
    // The event is passed on after the toggle, so the label still handles its own release.
    if (watched == m_captionDisks && e->type() == QEvent::MouseButtonRelease) OnToggleLostPane();
    return QWidget::eventFilter(watched, e);
}

// Two walks over the same list put fixed volumes before removable ones whatever the list order:
// nodes E (REMOVABLE), C (FIXED) become rows C, E. Disks are added in the first walk only, in list
// order. Each AddRow needs its Append, or later rows would lead to the wrong node.
void CDataRecovery::FillDriveLists() {
    for (int pass = 0; pass < 2; ++pass) {
        for (DriveNode* n = m_app.source.m_pDriveList; n; n = n->next) {
            if (pass == 0 && (n->kind == NODE_FIXED_DISK || n->kind == NODE_REMOVABLE_DISK)) {
                m_listDisks->AddRow(n->kind == NODE_FIXED_DISK ? 0 : 2, DiskRowCells(*n));
                m_diskRows.Append(*n);
            }
            if (!IsVolumeListKind(n->kind) || !n->Volume()) continue;
            const std::string& type = n->Volume()->typeText;
            if ((pass == 0 && type == "FIXED") || (pass == 1 && type == "REMOVABLE")) {
                m_listVolumes->AddRow(pass == 0 ? 1 : 2, VolumeRowCells(*n));
                m_volumeRows.Append(*n);
                ++g_nVolumeRows;
            }
        }
    }
}

void CDataRecovery::RefreshDriveLists() {
    // The chosen row (a volume, a lost volume or a disk) and the scroll stay
    // where that source is still listed; a refill after a lost-volume search,
    // with no volume chosen, shows the last lost volume found.
    const CSourceRows::Held volumesHeld = m_volumeRows.Hold(m_listVolumes);
    // Both holds are taken before the lists are cleared, since clearing drops the selection and
    // scroll they are to bring back.
    const CSourceRows::Held disksHeld = m_diskRows.Hold(m_listDisks);
    m_listVolumes->clear();
    m_listDisks->clear();
    m_volumeRows.Clear();
    m_diskRows.Clear();
    g_nVolumeRows = 0;
    FillDriveLists();
    // Lost volumes come after FillDriveLists so that they stand at the end, which is what lets the
    // last row be picked below. AddLostVolumeRow itself skips nodes of other kinds.
    if (m_app.scaninfo.m_bLostOnDisk)
        for (DriveNode* n = m_app.source.m_pDriveList; n; n = n->next) AddLostVolumeRow(n);
    m_diskRows.Restore(m_listDisks, disksHeld);
    // Restore stands first in the condition so that it runs on every refresh; the tests after it
    // only decide whether the last row is selected instead.
    if (m_volumeRows.Restore(m_listVolumes, volumesHeld) < 0 && !volumesHeld.chosen && m_app.scaninfo.m_bLostOnDisk &&
        g_nVolumeRows > 0)
        m_listVolumes->SelectRow(g_nVolumeRows - 1);
    m_listVolumes->RecolourRows();
    m_listDisks->RecolourRows();
}

void CDataRecovery::AddLostVolumeRow(DriveNode* node) {
    // Only quick or deep lost nodes whose low four flag bits are all clear get a row: flags 0x10
    // passes, 0x01 does not.
    if (!node || (node->kind != NODE_LOST_QUICK && node->kind != NODE_LOST_DEEP) || (node->flags & 0x0F) != 0) return;
    VolumeDetail* v = node->Volume();
    if (!v) return;
    // Disk byte 0x81 and start sector 2048 give "Disk_1_Sec_2048".
    std::string label = "Disk_" + std::to_string(static_cast<int>(v->diskByte) - 0x80) + "_Sec_" +
                        std::to_string(v->startSector);
    if (label.size() > 32) label.resize(32);
    // Label and type are written into the node itself, before VolumeRowCells reads them. While the
    // type is "FIXED_LOST", FillDriveLists passes over the node, so a refill does not list it
    // twice.
    v->label = label;
    v->typeText = "FIXED_LOST";
    m_listVolumes->AddRow(0, VolumeRowCells(*node), true);
    m_volumeRows.Append(*node);
    ++g_nVolumeRows;
}

// Places everything from the page width at the time of the call, less 40 but at least 300. Opening
// the pane cuts the volume list from 160 to 104 pixels high and moves the caption from 200 up to
// 143, which makes room for the disk list at 168.
void CDataRecovery::ShowLostVolumePane(bool open) {
    m_bLostPaneOpen = open ? 1 : 0;
    m_btnLostPane->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    const QRect page = rect();
    const int w = std::max(page.width() - 40, 300);
    m_captionVolumes->setGeometry(20, 0, w, 18);
    QFont f = m_captionDisks->font();
    f.setBold(true);
    QPalette pal = m_captionDisks->palette();
    if (!open) {
        m_listVolumes->setGeometry(21, 28, w, 160);
        m_frameVolumes->setGeometry(14, 15, w + 15, 182);
        m_listDisks->hide();
        m_frameDisks->hide();
        m_captionDisks->setGeometry(20, 200, w, 20);
        m_captionDisks->setText(Str(IDS_CLICK_SEARCH_LOST_VOLUMES));
        f.setPixelSize(17);
        pal.setColor(QPalette::WindowText, ColorRef(0xFA342E));
        m_btnLostPane->setGeometry(4, 204, 14, 14);
    } else {
        m_listVolumes->setGeometry(21, 28, w, 104);
        m_frameVolumes->setGeometry(14, 15, w + 15, 126);
        m_listDisks->setGeometry(21, 168, w, 70);
        m_frameDisks->setGeometry(14, 155, w + 15, 92);
        m_listDisks->show();
        m_frameDisks->show();
        m_captionDisks->setGeometry(20, 143, w, 20);
        m_captionDisks->setText(Str(IDS_SELECT_DRIVE_FOR_LOST_VOLUMES));
        f.setPixelSize(15);
        pal.setColor(QPalette::WindowText, Qt::black);
        m_btnLostPane->setGeometry(4, 146, 14, 14);
    }
    m_captionDisks->setFont(f);
    m_captionDisks->setPalette(pal);
}

void CDataRecovery::OnToggleLostPane() { ShowLostVolumePane(!m_bLostPaneOpen); }

void CDataRecovery::OnClickVolumeList(int row) {
    // The range is emptied first, so a click beside the rows, or one that finds no node, leaves 0
    // to 0 rather than the previous source's range.
    m_app.source.m_llRangeStart = m_app.source.m_llRangeEnd = 0;
    if (row < 0) {
        m_bVolumeAccepted = 0;
    } else {
        const QString fs = m_listVolumes->Cell(row, 3);
        const QString root = m_listVolumes->Cell(row, 0);
        m_app.source.m_strSelectedFsName = U8(fs);
        // The row's own source; a row made without one (no disk of the map)
        // by its root text.
        DriveNode* own = m_volumeRows.Node(row, m_app.source.m_pDriveList);
        // The walk starts at the row's own node, so two volumes with the same root text do not
        // both lead to the first. It still checks root and type, and moves on to later nodes if
        // the own one does not fit.
        for (DriveNode* n = own ? own : m_app.source.m_pDriveList; n; n = n->next) {
            const VolumeDetail* v = n->Volume();
            if (!v || Q8(v->rootPath) != root) continue;
            const bool lost = n->kind == NODE_LOST_QUICK || n->kind == NODE_LOST_DEEP;
            if (v->typeText == "FIXED" || v->typeText == "REMOVABLE" || lost) {
                m_app.source.m_pCurrentDrive = n;
                m_app.source.m_llRangeStart = 0;
                // The range counts from the start of the chosen volume, not of its disk: a volume
                // of 1000 sectors gives 0 to 1000.
                m_app.source.m_llRangeEnd = v->sectorCount;
                break;
            }
        }
        // A row with an empty file system cell is not accepted, so the options stay unopened and
        // the disk list keeps its selection.
        m_bVolumeAccepted = fs.isEmpty() ? 0 : 1;
    }
    // The region starts out as the whole range, and is emptied with it when no row is chosen.
    m_app.source.m_llRegionStart = m_app.source.m_llRangeStart;
    m_app.source.m_llRegionEnd = m_app.source.m_llRangeEnd;
    // One chosen row on the page: the source the panel names.
    if (m_bVolumeAccepted) m_listDisks->clearSelection();
    // The hook may be unset, so it is tested before the call. The second argument is 0 for a
    // volume and 1 for a disk.
    if (m_bVolumeAccepted && GetConsoleHooks().showOptions) GetConsoleHooks().showOptions(kFeatureDrive, 0, 0);
}

void CDataRecovery::OnClickDiskList(int row) {
    m_app.source.m_llRangeStart = m_app.source.m_llRangeEnd = 0;
    if (row < 0) {
        m_bDiskAccepted = 0;
    } else {
        const QString size = m_listDisks->Cell(row, 4);
        DriveNode* own = m_diskRows.Node(row, m_app.source.m_pDriveList);
        // The row's own node comes first; without one, the number in cell 3 and the letters in
        // cell 0 are looked up in the drive list.
        if (DriveNode* n = own ? own : MatchDiskRow(m_app, m_listDisks->Cell(row, 3).trimmed(), m_listDisks->Cell(row, 0))) {
            m_app.source.m_pCurrentDrive = n;
            m_app.source.m_llRangeStart = 0;
            m_app.source.m_llRangeEnd = n->Disk()->sectorCount;
        }
        // For disks the size cell decides: a row without a size text is not accepted and opens no
        // options.
        m_bDiskAccepted = size.isEmpty() ? 0 : 1;
    }
    m_app.source.m_llRegionStart = m_app.source.m_llRangeStart;
    m_app.source.m_llRegionEnd = m_app.source.m_llRangeEnd;
    if (m_bDiskAccepted) m_listVolumes->clearSelection();
    if (m_bDiskAccepted && GetConsoleHooks().showOptions) GetConsoleHooks().showOptions(kFeatureDrive, 1, 0);
}

}  // namespace morvane
