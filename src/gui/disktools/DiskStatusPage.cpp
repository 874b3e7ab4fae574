#include "gui/disktools/DiskStatusPage.h"

#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/AppState.h"
#include "app/Services.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/disktools/ToolWindowParts.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/SourceRows.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XColorListCtrl.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

using disktoolui::kDriveListWalkLimit;
using disktoolui::kPageBack;

// Columns: string id, relative width, right-aligned. The widths share out
// the list's client width; model and serial numbers get the room the
// longest ones need.
struct Column {
    unsigned id;
    int width;
    bool right;
};
constexpr Column kDiskColumns[] = {{IDS_NUMBER, 26, true},     {IDS_DISK_MAKE, 86, false}, {IDS_MODEL_NO, 108, false},
                                   {IDS_SERIAL_NO, 84, false}, {IDS_SIZE, 82, true},       {IDS_STATUS, 84, false}};
constexpr Column kSmartColumns[] = {
    {IDS_ID, 30, false},   {IDS_ATTRIBUTE_NAME, 180, false}, {IDS_STATUS, 62, false}, {IDS_ATTRIBUTE, 56, true},
    {IDS_WORST, 46, true}, {IDS_THRESHOLD, 62, true},        {IDS_FITNESS, 50, true}};
constexpr Column kVolumeColumns[] = {{IDS_VOLUME, 140, false},
                                     {IDS_FILE_SYSTEM, 70, false},
                                     {IDS_SIZE, 80, true},
                                     {IDS_FREE_SPACE, 80, true},
                                     {IDS_STARTING_SECTOR, 90, true}};

const QString kSmartHeading = QStringLiteral("SMART Information");

int DiskNumber(const DiskDetail& d) { return static_cast<int>(d.driveByte) - DRIVE_BYTE_FIRST_DISK; }

// The system knows a volume's free space only while it is mounted: a volume
// of the device map (its slot, on its disk) that was not mounted has none.
bool FreeSpaceKnown(const VolumeDetail& v) {
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    const VolumeEntry* e = map ? map->FindVolume(v.letterIndex) : nullptr;
    return !(e && e->parentDiskByte == v.diskByte && !e->hasSpaceInfo);
}

}  // namespace

int ComputeFitness(uint32_t worst, uint32_t threshold) {
    if (threshold >= 100) return 100;
    const int64_t p = (static_cast<int64_t>(worst) - static_cast<int64_t>(threshold)) * 100 /
                      (100 - static_cast<int64_t>(threshold));
    return static_cast<int>(std::clamp<int64_t>(p, 0, 100));
}

QString SmartStatusText(uint8_t status) {
    switch (status) {
    case SMART_STATUS_OK: return StringText(IDS_SMART_OK);
    case SMART_STATUS_WARNING: return StringText(IDS_SMART_WARNING);
    case SMART_STATUS_FAILED: return StringText(IDS_SMART_FAIL);
    default: return {};
    }
}

QString TemperatureText(uint32_t celsius) {
    const int64_t c = celsius;
    return QString::asprintf("%lld \u00B0C (%lld \u00B0F)", static_cast<long long>(c),
                             static_cast<long long>(c * 9 / 5 + 32));
}

QString FreeSpaceText(uint64_t freeBytes) {
    const double b = static_cast<double>(freeBytes);
    if (freeBytes >= (uint64_t{1} << 30)) return QString::asprintf("%.2f GB", b / 1073741824.0);
    if (freeBytes >= (uint64_t{1} << 20)) return QString::asprintf("%.2f MB", b / 1048576.0);
    return QString::asprintf("%.2f KB", b / 1024.0);
}

CDiskStatus::CDiskStatus(CZOKRAApp& app, QWidget* parent) : QWidget(parent), m_app(app), m_state(app.State()) {
    setObjectName(QStringLiteral("136"));
    setFont(DialogFont());
    // The page shows whole below its header in the feature bar that holds
    // it, so that the lists' scroll bars stay within the mouse's reach.
    int pageHeight = 470;
    if (const auto* bar = qobject_cast<const CSliderButton*>(parent))
        pageHeight = std::clamp(bar->height() - CSliderButton::kHeaderHeight, 300, pageHeight);
    resize(488, pageHeight);
    Build();
    OnInitDialog();
}

void CDiskStatus::Build() {
    auto heading = [&](int id, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(ControlName(id));
        l->setFont(m_app.m_fontBold16);
        l->setAttribute(Qt::WA_TranslucentBackground);
        return l;
    };
    auto list = [&](int id, const auto& columns) {
        auto* l = new CXColorListCtrl(this);
        l->CreateReport(QRect(10, 30, 460, 100), id, this);
        // The colour set of the source pages.
        l->m_crEvenRow = RGBRef(221, 233, 206);
        l->m_crOddRow = RGBRef(246, 248, 250);
        l->m_crLostText = RGBRef(0, 100, 150);
        // Up to seven columns share the page's width: a plain, smaller font
        // than the other source pages' keeps the texts whole.
        l->setFont(UiFont(QStringLiteral("Arial"), 13));
        QPalette pal = l->palette();
        pal.setColor(QPalette::Highlight, QColor(177, 196, 145));
        l->setPalette(pal);
        int c = 0;
        for (const Column& col : columns)
            l->InsertColumn(c++, StringText(col.id), col.right ? LVCFMT_RIGHT : LVCFMT_LEFT, col.width);
        l->viewport()->installEventFilter(this);
        return l;
    };
    m_headingDisks = heading(IDC_STATUS_DISK_HEADING, QStringLiteral("Hard Disk Status"));
    m_listDisks = list(IDC_STATUS_DISK_LIST, kDiskColumns);
    m_details = new QLabel(this);
    m_details->setObjectName(ControlName(IDC_STATUS_DISK_DETAILS));
    m_details->setAttribute(Qt::WA_TranslucentBackground);
    m_headingSmart = heading(IDC_STATUS_SMART_HEADING, kSmartHeading);
    m_listSmart = list(IDC_STATUS_SMART_LIST, kSmartColumns);
    m_headingVolumes = heading(IDC_STATUS_VOLUME_HEADING, QStringLiteral("Volume Information"));
    m_listVolumes = list(IDC_STATUS_VOLUME_LIST, kVolumeColumns);
    SetYieldingColumn(m_listVolumes, 0);  // a long label gives way; File System and Size stay in view

    connect(m_listDisks, &QTableWidget::cellClicked, this, [this](int row, int) { OnDiskClicked(row); });
    connect(m_listDisks, &QTableWidget::cellActivated, this, [this](int row, int) { OnDiskClicked(row); });
    // A row reached by the keyboard is chosen as a click chooses it.
    OnKeyboardRowMove(m_listDisks, [this](int row) { OnDiskClicked(row); });
    OnKeyboardRowMove(m_listSmart, [this](int) { OnDetailsClicked(); });
    OnKeyboardRowMove(m_listVolumes, [this](int) { OnDetailsClicked(); });
}

void CDiskStatus::OnInitDialog() {
    Relayout();
    FillDiskList();
}

void CDiskStatus::Relayout() {
    const int W = width(), H = height();
    const int left = 10, listWidth = std::max(100, W - 20);
    const int headingH = 20, detailsH = 18, gap = 6;
    const int listsH = std::max(120, H - 3 * headingH - detailsH - 4 * gap - 6);
    const int disksH = listsH * 3 / 10, smartH = listsH * 4 / 10;
    int y = 6;
    m_headingDisks->setGeometry(left, y, listWidth, headingH);
    y += headingH;
    m_listDisks->setGeometry(left, y, listWidth, disksH);
    y += disksH + 2;
    m_details->setGeometry(left, y, listWidth, detailsH);
    y += detailsH + gap;
    m_headingSmart->setGeometry(left, y, listWidth, headingH);
    y += headingH;
    m_listSmart->setGeometry(left, y, listWidth, smartH);
    y += smartH + gap;
    m_headingVolumes->setGeometry(left, y, listWidth, headingH);
    y += headingH;
    m_listVolumes->setGeometry(left, y, listWidth, std::max(40, H - y - gap));
    SizeColumns();
}

// The columns keep their proportions and fill the client width; a column
// whose heading or cells need more takes what they need.
void CDiskStatus::SizeColumns() {
    auto size = [](CXColorListCtrl* list, const auto& columns) {
        std::vector<int> weights;
        for (const Column& col : columns) weights.push_back(col.width);
        FitColumnWidths(list, list->horizontalHeader(), weights.data(), static_cast<int>(weights.size()));
    };
    size(m_listDisks, kDiskColumns);
    size(m_listSmart, kSmartColumns);
    size(m_listVolumes, kVolumeColumns);
}

void CDiskStatus::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Relayout();
}

void CDiskStatus::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(kPageBack));
}

bool CDiskStatus::eventFilter(QObject* watched, QEvent* e) {
    if (!m_listDisks || !m_listSmart || !m_listVolumes) return QWidget::eventFilter(watched, e);  // still building
    const bool listViewport = watched == m_listDisks->viewport() || watched == m_listSmart->viewport() ||
                              watched == m_listVolumes->viewport();
    // The client width changes when a scroll bar comes or goes.
    if (listViewport && e->type() == QEvent::Resize) SizeColumns();
    // A click anywhere on the attribute or the volume list, on a row or not.
    if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton &&
        (watched == m_listSmart->viewport() || watched == m_listVolumes->viewport()))
        OnDetailsClicked();
    return QWidget::eventFilter(watched, e);
}

void CDiskStatus::RefreshDriveLists() { FillDiskList(true); }

bool CDiskStatus::HasSmartSource(const DriveNode& disk) const {
    const DiskDetail* d = disk.Disk();
    if (!d || !d->identity) return false;
    // Image files and loop devices have no drive behind them to ask.
    const std::shared_ptr<const DeviceMap> map = CurrentDeviceMap();
    const DiskEntry* entry = map ? map->FindDisk(d->driveByte) : nullptr;
    return !(entry && (entry->isImage || entry->isLoop));
}

// The status column: the SMART status; without one, the temperature when the
// drive reported one, else "not available".
QString CDiskStatus::DiskStatusText(const DriveNode& disk) const {
    if (!HasSmartSource(disk)) return StringText(IDS_NOT_AVAILABLE);
    const DiskIdentity& id = *disk.Disk()->identity;
    const QString status = SmartStatusText(id.smartStatus);
    if (!status.isEmpty()) return status;
    if (id.temperature != 0) return TemperatureText(id.temperature);
    return StringText(IDS_NOT_AVAILABLE);
}

void CDiskStatus::FillDiskList(bool keepSelected) {
    const int scroll = m_listDisks->verticalScrollBar()->value();
    const int heldRow = ChosenRow(m_listDisks);
    m_listDisks->DeleteAllItems();
    m_rowDisks.clear();
    size_t guard = 0;
    for (const DriveNode* n = m_state.source.m_pDriveList; n && guard < kDriveListWalkLimit; n = n->next, ++guard) {
        const DiskDetail* d = n->Disk();
        if (n->kind != NODE_FIXED_DISK || !d) continue;
        const QString model = d->identity ? QString::fromLocal8Bit(d->identity->model) : QString();
        const QString serial = d->identity ? QString::fromLocal8Bit(d->identity->serial) : QString();
        const int row = m_listDisks->InsertItem(m_listDisks->GetItemCount(), QString::asprintf("%d", DiskNumber(*d)));
        m_listDisks->SetItemText(row, 1, Q8(GetDiskVendorName(model.toStdString())));
        m_listDisks->SetItemText(row, 2, Q8(DiskListName(*d)));
        m_listDisks->SetItemText(row, 3, serial);
        m_listDisks->SetItemText(row, 4, Q8(d->sizeText));
        m_listDisks->SetItemText(row, 5, DiskStatusText(*n));
        m_rowDisks.push_back(DiskNumber(*d));
    }
    SizeColumns();
    if (m_rowDisks.empty()) {
        // No disk left to describe: the details of a disk that has gone are
        // not shown; the selected disk number stays.
        m_listSmart->DeleteAllItems();
        m_listVolumes->DeleteAllItems();
        m_headingSmart->setText(kSmartHeading);
        m_details->clear();
        return;
    }
    const auto kept = std::find(m_rowDisks.begin(), m_rowDisks.end(), m_state.source.m_nSelectedDiskNo);
    const size_t row = keepSelected && kept != m_rowDisks.end() ? static_cast<size_t>(kept - m_rowDisks.begin()) : 0;
    if (keepSelected) {
        // The list scrolled as it was, moved by the rows that came or went
        // above the chosen disk (numbered anew by the refresh): it stays where
        // it was in view.
        int moved = heldRow >= 0 && kept != m_rowDisks.end() ? static_cast<int>(row) - heldRow : 0;
        if (moved != 0 && m_listDisks->verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
            moved *= std::max(1, m_listDisks->rowHeight(static_cast<int>(row)));
        m_listDisks->verticalScrollBar()->setValue(scroll + moved);
        m_listDisks->scrollToItem(m_listDisks->item(static_cast<int>(row), 0), QAbstractItemView::EnsureVisible);
    }
    // Chosen once scrolled: a scroll under a resting pointer would otherwise
    // choose the row that comes under it.
    m_listDisks->selectRow(static_cast<int>(row));
    m_state.source.m_nSelectedDiskNo = m_rowDisks[row];
    ShowDiskDetails();
}

void CDiskStatus::ShowDiskDetails() {
    m_listVolumes->DeleteAllItems();
    m_listSmart->DeleteAllItems();
    m_headingSmart->setText(kSmartHeading);
    m_details->clear();
    const int selected = m_state.source.m_nSelectedDiskNo;
    bool diskShown = false;
    size_t guard = 0;
    for (const DriveNode* n = m_state.source.m_pDriveList; n && guard < kDriveListWalkLimit; n = n->next, ++guard) {
        if (const DiskDetail* d = n->Disk()) {
            if (n->kind == NODE_FIXED_DISK && !diskShown && DiskNumber(*d) == selected) {
                diskShown = true;
                AddAttributeRows(*n);
            }
        } else if (const VolumeDetail* v = n->Volume()) {
            // Only volumes read from the local disks lie on them; RAID,
            // remote and image volumes carry drive bytes of other numberings.
            if (IsLocalVolumeKind(n->kind) && static_cast<int>(v->diskByte) - DRIVE_BYTE_FIRST_DISK == selected)
                AddVolumeRow(*v);
        }
    }
    // The columns fit the rows of the disk now shown, not those of the
    // disk shown before, and the lists show them from their first column:
    // an offset kept from the rows before would cut the new ones at the edge.
    SizeColumns();
    for (CXColorListCtrl* list : {m_listSmart, m_listVolumes}) list->horizontalScrollBar()->setValue(0);
}

void CDiskStatus::AddAttributeRows(const DriveNode& disk) {
    const DiskIdentity* id = disk.Disk()->identity ? &*disk.Disk()->identity : nullptr;
    const bool smart = HasSmartSource(disk);
    const QString na = StringText(IDS_NOT_AVAILABLE);
    m_details->setText(StringText(IDS_FIRMWARE) + QStringLiteral(": ") +
                       (id && !id->firmware.empty() ? QString::fromLocal8Bit(id->firmware) : na) +
                       QStringLiteral("    ") + StringText(IDS_SMART_TEMPERATURE) + QStringLiteral(": ") +
                       (smart && id->temperature != 0 ? TemperatureText(id->temperature) : na));
    // "Disabled" only for a drive that has the SMART feature set and has it
    // off; a drive that did not answer ATA IDENTIFY (virtio, NVMe, a bridge)
    // or lacks the feature cannot report it at all.
    if (!smart || (id->smartEnabled != 1 && !id->smartSupported)) {
        m_headingSmart->setText(QStringLiteral("SMART Feature ") + na);
        return;
    }
    QString heading = QStringLiteral("SMART Feature ") + StringText(id->smartEnabled == 1 ? IDS_ENABLED : IDS_DISABLED);
    switch (id->smartStatus) {
    case SMART_STATUS_OK: heading += QStringLiteral(", Status: OK"); break;
    case SMART_STATUS_WARNING: heading += QStringLiteral(", Status: Warning"); break;
    case SMART_STATUS_FAILED: heading += QStringLiteral(", Status: Failed"); break;
    default: break;
    }
    m_headingSmart->setText(heading);
    for (const SmartAttribute& a : id->attributes) {
        const int row = m_listSmart->InsertItem(m_listSmart->GetItemCount(), QString::asprintf("%X", a.id));
        m_listSmart->SetItemText(row, 1, Q8(a.name));
        m_listSmart->SetItemText(row, 2, SmartStatusText(a.status));
        m_listSmart->SetItemText(row, 3, QString::number(a.value));
        m_listSmart->SetItemText(row, 4, QString::number(a.worst));
        m_listSmart->SetItemText(row, 5, QString::number(a.threshold));
        m_listSmart->SetItemText(row, 6, QString::number(ComputeFitness(a.worst, a.threshold)) + QLatin1Char('%'));
    }
}

void CDiskStatus::AddVolumeRow(const VolumeDetail& v) {
    const int row = m_listVolumes->InsertItem(m_listVolumes->GetItemCount(),
                                              Q8(v.rootPath) + QStringLiteral(" (") + Q8(v.label) + QLatin1Char(')'));
    m_listVolumes->SetItemText(row, 1, Q8(v.fsName));
    m_listVolumes->SetItemText(row, 2, Q8(v.sizeText));
    m_listVolumes->SetItemText(row, 3, FreeSpaceKnown(v) ? FreeSpaceText(v.freeBytes) : StringText(IDS_NOT_AVAILABLE));
    m_listVolumes->SetItemText(row, 4, QString::number(v.startSector));
}

void CDiskStatus::OnDiskClicked(int row) {
    if (row < 0 || static_cast<size_t>(row) >= m_rowDisks.size()) return;
    m_state.source.m_nSelectedDiskNo = m_rowDisks[static_cast<size_t>(row)];
    OpenSourceOptions(FEATURE_DISK_STATUS, SELECT_DISK, TAB_TOOLS);
    ShowDiskDetails();
}

void CDiskStatus::OnDetailsClicked() { OpenSourceOptions(FEATURE_DISK_STATUS, SELECT_VOLUME, TAB_TOOLS); }

void RegisterDiskStatusPage() {
    SetStartPageFactory(StartPage::Status,
                        [](CZOKRAApp& app, QWidget* parent) -> QWidget* { return new CDiskStatus(app, parent); });
}

}  // namespace morvane
