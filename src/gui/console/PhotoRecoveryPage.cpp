#include "gui/console/PhotoRecoveryPage.h"

#include <QLabel>
#include <QPainter>

#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/SourcePageList.h"
#include "gui/console/VolumeRecoveryPage.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "res/StringIds.h"

namespace morvane {

namespace {
constexpr int kFeaturePhoto = 2;
}

int SourceKindOfNode(const DriveNode& node) { return SourceKindOfNodeKind(node.kind); }

CPhotoRecovery::CPhotoRecovery(AppState& app, QWidget* parent) : QWidget(parent), m_app(app) {
    setObjectName(IdName(132));
    resize(DluToPixels(0, 0, 324, 160).size());
    m_captionVolumes = new QLabel(QStringLiteral("Select Volume to Search Photos"), this);
    m_captionVolumes->setObjectName(IdName(1048));
    m_captionDisks = new QLabel(QStringLiteral("Select Hard Drive to Search Photos"), this);
    m_captionDisks->setObjectName(IdName(1049));
    QFont f = font();
    f.setBold(true);
    f.setPixelSize(15);
    m_captionVolumes->setFont(f);
    m_captionDisks->setFont(f);
    m_listVolumes = new CDriveListView(
        1035, {Str(IDS_VOLUME), Str(IDS_LABEL), Str(IDS_TYPE), Str(IDS_FILE_SYSTEM), Str(IDS_SIZE)}, this);
    SetYieldingColumns(m_listVolumes, {1, 0});  // a long label, then a long name, leaves the other columns in view
    m_listDisks = new CDriveListView(
        1036, {Str(IDS_PHYSICAL_DRIVE), Str(IDS_DISK_MAKE), Str(IDS_TYPE), Str(IDS_DISK_NO), Str(IDS_SIZE)}, this);
    connect(m_listVolumes, &CDriveListView::rowClicked, this, &CPhotoRecovery::OnClickVolumeList);
    connect(m_listDisks, &CDriveListView::rowClicked, this, &CPhotoRecovery::OnClickDiskList);
    RefreshDriveLists();
}

void CPhotoRecovery::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    const int w = width();
    const int h = height();
    const int listH = (h - 60) * 55 / 100;
    m_captionVolumes->setGeometry(20, 0, w - 40, 18);
    m_listVolumes->setGeometry(20, 18, w - 40, listH);
    m_captionDisks->setGeometry(20, listH + 26, w - 40, 18);
    m_listDisks->setGeometry(20, listH + 44, w - 40, h - listH - 48);
}

void CPhotoRecovery::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(0xF1FFF4));
}

void CPhotoRecovery::RefreshDriveLists() {
    // The chosen row and the scroll stay where that source is still listed.
    const CSourceRows::Held volumesHeld = m_volumeRows.Hold(m_listVolumes);
    const CSourceRows::Held disksHeld = m_diskRows.Hold(m_listDisks);
    m_listVolumes->clear();
    m_listDisks->clear();
    m_volumeRows.Clear();
    m_diskRows.Clear();
    for (DriveNode* n = m_app.source.m_pDriveList; n; n = n->next) {
        if (n->kind == NODE_FIXED_DISK || n->kind == NODE_REMOVABLE_DISK) {
            m_listDisks->AddRow(n->kind == NODE_FIXED_DISK ? 0 : 2, DiskRowCells(*n));
            m_diskRows.Append(*n);
        } else if (n->Volume() && n->Volume()->typeText == "FIXED") {
            m_listVolumes->AddRow(1, VolumeRowCells(*n));
            m_volumeRows.Append(*n);
        }
    }
    for (DriveNode* n = m_app.source.m_pDriveList; n; n = n->next)
        if (n->kind != NODE_FIXED_DISK && n->Volume() && n->Volume()->typeText == "REMOVABLE") {
            m_listVolumes->AddRow(2, VolumeRowCells(*n));
            m_volumeRows.Append(*n);
        }
    m_volumeRows.Restore(m_listVolumes, volumesHeld);
    m_diskRows.Restore(m_listDisks, disksHeld);
    m_listVolumes->RecolourRows();
    m_listDisks->RecolourRows();
}

void CPhotoRecovery::OpenPanel(int selection) {
    if (GetConsoleHooks().showOptions) GetConsoleHooks().showOptions(kFeaturePhoto, selection, 0);
    // The option panel takes a photo source as local; a volume of the remote
    // agent or of the RAID set must still be read through its own route.
    if (m_app.source.m_pCurrentDrive) m_app.source.m_nSourceKind = SourceKindOfNode(*m_app.source.m_pCurrentDrive);
}

void CPhotoRecovery::OnClickVolumeList(int row) {
    m_app.source.m_llRangeStart = m_app.source.m_llRangeEnd = 0;
    if (row < 0) {
        m_bVolumeAccepted = 0;
    } else {
        const QString fs = m_listVolumes->Cell(row, 3);
        const QString root = m_listVolumes->Cell(row, 0);
        m_app.source.m_strSelectedFsName = U8(fs);
        // The row's own source; a row made without one by its root text.
        DriveNode* own = m_volumeRows.Node(row, m_app.source.m_pDriveList);
        for (DriveNode* n = own ? own : m_app.source.m_pDriveList; n; n = n->next) {
            const VolumeDetail* v = n->Volume();
            if (!v || (v->typeText != "FIXED" && v->typeText != "REMOVABLE") || Q8(v->rootPath) != root) continue;
            m_app.source.m_pCurrentDrive = n;
            m_app.source.m_llRangeStart = 0;
            m_app.source.m_llRangeEnd = v->sectorCount;
            break;
        }
        m_bVolumeAccepted = fs.isEmpty() ? 0 : 1;
    }
    m_app.source.m_llRegionStart = m_app.source.m_llRangeStart;
    m_app.source.m_llRegionEnd = m_app.source.m_llRangeEnd;
    if (m_bVolumeAccepted) m_listDisks->clearSelection();  // one chosen row: the source the panel names
    if (m_bVolumeAccepted) OpenPanel(0);
}

void CPhotoRecovery::OnClickDiskList(int row) {
    m_app.source.m_llRangeStart = m_app.source.m_llRangeEnd = 0;
    if (row < 0) {
        m_bDiskAccepted = 0;
    } else {
        DriveNode* own = m_diskRows.Node(row, m_app.source.m_pDriveList);
        if (DriveNode* n = own ? own : MatchDiskRow(m_app, m_listDisks->Cell(row, 3).trimmed(), m_listDisks->Cell(row, 0))) {
            m_app.source.m_pCurrentDrive = n;
            m_app.source.m_llRangeStart = 0;
            m_app.source.m_llRangeEnd = n->Disk()->sectorCount;
        }
        m_bDiskAccepted = m_listDisks->Cell(row, 4).isEmpty() ? 0 : 1;
    }
    m_app.source.m_llRegionStart = m_app.source.m_llRangeStart;
    m_app.source.m_llRegionEnd = m_app.source.m_llRangeEnd;
    if (m_bDiskAccepted) m_listVolumes->clearSelection();
    if (m_bDiskAccepted) OpenPanel(1);
}

}  // namespace morvane
