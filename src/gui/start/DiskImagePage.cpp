/*
 * Lets the user pick the volume or hard disk to make an image of, from two tables filled from the
 * shared drive list. FillSourceLists builds the rows and, beside them, vectors of drive nodes with
 * the same indexes, so a row number leads back to its drive. Clicks, keyboard moves and SelectRow
 * all end in OnVolumeChosen or OnDiskChosen, which write the drive, sector range and suggested
 * file name into the shared source record. They then open the option panel for a usable source or
 * close it. The page keeps plain pointers into the drive list, so they are checked against that
 * list before use.
 */
#include "gui/start/DiskImagePage.h"

#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "app/AppState.h"
#include "app/Services.h"
#include "device/DriveRecords.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XColorListCtrl.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

constexpr size_t kWalkLimit = 1u << 20;   // a damaged (cyclic) list ends the walk here

// Text for a file name: characters a path or a shell would read specially
// become '_'; blanks at both ends go.
QString SafeNameText(const QString& text) {
    // Replacement comes before trimming, so a trailing tab turns into '_' and stays, while a
    // trailing space is dropped. For example " AB/12 " becomes "AB_12".
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const bool bad = c.unicode() < 0x20 || c.unicode() == 0x7F || QStringLiteral("/\\:*?\"<>|").contains(c);
        out += bad ? QLatin1Char('_') : c;
    }
    return out.trimmed();
}

// The row icons: a 64 x 16 strip of four 16 x 16 pictures (a hard disk, a
// fixed volume, a removable volume and a spare), painted once.
std::vector<QImage> MakeRowIcons() {
    QImage strip(64, 16, QImage::Format_ARGB32_Premultiplied);
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor edge(0x50, 0x50, 0x58), led(0x30, 0xC0, 0x30);
    // 0: a disk, a tall box with a platter.
    p.setPen(edge);
    p.setBrush(QColor(0xB8, 0xB8, 0xC4));
    p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
    p.setBrush(QColor(0xE8, 0xE8, 0xF0));
    p.drawEllipse(QRectF(3.5, 3.5, 8, 8));
    p.setBrush(led);
    p.drawEllipse(QRectF(11.5, 11.5, 2, 2));
    // 1: a fixed volume, a flat drive.
    p.setBrush(QColor(0xB8, 0xB8, 0xC4));
    p.drawRoundedRect(QRectF(16.5, 5.5, 15, 7), 2, 2);
    p.setBrush(led);
    p.drawEllipse(QRectF(27, 8, 2.5, 2.5));
    // 2: a removable volume, a blue stick.
    p.setBrush(QColor(0x6C, 0x9E, 0xD8));
    p.drawRoundedRect(QRectF(36.5, 3.5, 11, 10), 2, 2);
    p.setBrush(QColor(0xC8, 0xC8, 0xC8));
    p.drawRect(QRectF(39.5, 0.5, 5, 3));
    // 3: spare, left empty.
    p.end();
    std::vector<QImage> icons;
    // Picture i starts at x = i * 16, so the removable volume, picture 2, is cut from x = 32. The
    // IMAGE_ICON_ values index this vector, so the drawing order above has to match them.
    for (int i = 0; i < 4; ++i) icons.push_back(strip.copy(i * 16, 0, 16, 16));
    return icons;
}

// The volume's sectors: its sector count, or its size in bytes when the
// count was not read.
uint64_t VolumeSectors(const VolumeDetail& v) { return v.sectorCount ? v.sectorCount : v.totalBytes / 512; }

}  // namespace

// Joins device name, file system and size: root path /dev/sda1 with NTFS and "100 GB" gives
// "sda1_Drive_NTFS_100 GB". A node without volume details gives an empty name.
QString DefaultVolumeImageName(const DriveNode& volume) {
    const VolumeDetail* v = volume.Volume();
    if (!v) return {};
    const QString root = QString::fromStdString(v->rootPath);
    QString device = root.mid(root.lastIndexOf(QLatin1Char('/')) + 1);
    // A root path that ends in a slash leaves nothing after it, so the whole path is used; "/"
    // then becomes "_" in the name.
    if (device.isEmpty()) device = root;
    return SafeNameText(device) + QStringLiteral("_Drive_") + SafeNameText(QString::fromStdString(v->fsName)) +
           QLatin1Char('_') + SafeNameText(QString::fromStdString(v->sizeText));
}

// Joins model, serial number and size. A disk without identity data keeps both separators, so "500
// GB" alone gives "__500 GB".
QString DefaultDiskImageName(const DriveNode& disk) {
    const DiskDetail* d = disk.Disk();
    if (!d) return {};
    const QString model = d->identity ? QString::fromLocal8Bit(d->identity->model) : QString();
    const QString serial = d->identity ? QString::fromLocal8Bit(d->identity->serial) : QString();
    return SafeNameText(model) + QLatin1Char('_') + SafeNameText(serial) + QLatin1Char('_') +
           SafeNameText(QString::fromStdString(d->sizeText));
}

CDiskImage::CDiskImage(CZOKRAApp& app, QWidget* parent) : QWidget(parent), m_app(app), m_state(app.State()) {
    setObjectName(QStringLiteral("134"));
    setFont(DialogFont());
    // Qt holds back the resize event of a hidden widget until it is shown, so Relayout does not
    // run from here before Build has created the lists it moves.
    resize(488, 250);
    Build();
    OnInitDialog();
}

void CDiskImage::Build() {
    // Filling the lists indexes into this vector, so the icons have to exist before OnInitDialog
    // runs.
    m_icons = MakeRowIcons();
    auto heading = [&](int id, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(ControlName(id));
        l->setFont(m_app.m_fontBold16);
        l->setAttribute(Qt::WA_TranslucentBackground);
        return l;
    };
    auto list = [&](int id) {
        auto* l = new CXColorListCtrl(this);
        // The rectangle is only a start value; Relayout sets the real geometry.
        l->CreateReport(QRect(10, 30, 460, 100), id, this);
        // The colour set of every source page.
        l->m_crEvenRow = RGBRef(221, 233, 206);
        l->m_crOddRow = RGBRef(246, 248, 250);
        l->m_crLostText = RGBRef(0, 100, 150);
        l->setFont(m_app.m_fontBold14);
        l->setIconSize(QSize(16, 16));
        QPalette pal = l->palette();
        pal.setColor(QPalette::Highlight, QColor(177, 196, 145));
        l->setPalette(pal);
        // A click below the last row chooses "no row"; columns follow the
        // client width.
        l->viewport()->installEventFilter(this);
        return l;
    };
    m_headingVolumes = heading(IDC_IMAGE_VOLUME_HEADING, QStringLiteral("Select Volume to Create Image"));
    m_listVolumes = list(IDC_IMAGE_VOLUME_LIST);
    m_headingDisks = heading(IDC_IMAGE_DISK_HEADING, QStringLiteral("Select Hard Disk to Create Image"));
    m_listDisks = list(IDC_IMAGE_DISK_LIST);
    SetYieldingColumns(m_listVolumes, {1, 0});  // a long label, then a long name, leaves the other columns in view

    const unsigned volumeColumns[] = {IDS_VOLUME, IDS_LABEL, IDS_TYPE, IDS_FILE_SYSTEM, IDS_SIZE};
    const unsigned diskColumns[] = {IDS_PHYSICAL_DRIVE, IDS_DISK_MAKE, IDS_TYPE, IDS_DISK_NO, IDS_SIZE};
    // Both tables keep the size in column 4, right-aligned, and RowIsValidChoice reads it there.
    // SelectVolumeByFs likewise expects the file system in column 3 of the volume table. Moving a
    // column means changing those readers and the Add functions too.
    for (int c = 0; c < 5; ++c) {
        const int format = c == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT;
        m_listVolumes->InsertColumn(c, StringText(volumeColumns[c]), format, 80);
        m_listDisks->InsertColumn(c, StringText(diskColumns[c]), format, 80);
    }
    // One gesture, such as a double-click, can raise both signals. The handler works out its
    // values afresh from the row each time, so a repeated call for the same row ends with the same
    // source record.
    connect(m_listVolumes, &QTableWidget::cellClicked, this, [this](int row, int) { OnVolumeChosen(row); });
    connect(m_listVolumes, &QTableWidget::cellActivated, this, [this](int row, int) { OnVolumeChosen(row); });
    connect(m_listDisks, &QTableWidget::cellClicked, this, [this](int row, int) { OnDiskChosen(row); });
    connect(m_listDisks, &QTableWidget::cellActivated, this, [this](int row, int) { OnDiskChosen(row); });
    // A row reached by the keyboard is chosen as a click chooses it.
    OnKeyboardRowMove(m_listVolumes, [this](int row) { OnVolumeChosen(row); });
    OnKeyboardRowMove(m_listDisks, [this](int row) { OnDiskChosen(row); });
}

void CDiskImage::OnInitDialog() {
    Relayout();
    FillSourceLists();
}

// Stacks heading, volume list, heading and disk list, giving the volumes three fifths of the list
// height. At 488 x 250 the lists share 250 - 40 - 18 - 6 = 186 pixels: the volume list gets 111
// and starts at y = 26, and the disk list starts at y = 163 with 81 left. On a very low page the
// minimum heights win, and the disk list then reaches below the bottom edge.
void CDiskImage::Relayout() {
    const int W = width(), H = height();
    const int left = 10, listWidth = std::max(100, W - 20);
    const int headingH = 20, gap = 6;
    const int listsH = std::max(80, H - 2 * headingH - 3 * gap - 6);
    const int volumesH = listsH * 3 / 5;
    int y = 6;
    m_headingVolumes->setGeometry(left, y, listWidth, headingH);
    y += headingH;
    m_listVolumes->setGeometry(left, y, listWidth, volumesH);
    y += volumesH + gap;
    m_headingDisks->setGeometry(left, y, listWidth, headingH);
    y += headingH;
    m_listDisks->setGeometry(left, y, listWidth, std::max(40, H - y - gap));
    SizeColumns();
}

void CDiskImage::SizeColumns() {
    for (CXColorListCtrl* list : {m_listVolumes, m_listDisks}) FitColumnWidths(list, list->horizontalHeader());
}

void CDiskImage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Relayout();
}

void CDiskImage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
}

// Watches the viewports of both tables. It passes each event on to the base class, so the tables
// still do their own handling.
bool CDiskImage::eventFilter(QObject* watched, QEvent* e) {
    // The client width changes when a scroll bar comes or goes.
    if (e->type() == QEvent::Resize && (watched == m_listVolumes->viewport() || watched == m_listDisks->viewport()))
        SizeColumns();
    if (e->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(e);
        for (CXColorListCtrl* list : {m_listVolumes, m_listDisks}) {
            if (watched != list->viewport() || me->button() != Qt::LeftButton) continue;
            // A release over a cell is left to the table's own cellClicked signal; only empty
            // space is handled here.
            if (list->indexAt(me->position().toPoint()).isValid()) continue;
            list->clearSelection();
            if (list == m_listVolumes) OnVolumeChosen(-1);
            else OnDiskChosen(-1);
        }
    }
    return QWidget::eventFilter(watched, e);
}

void CDiskImage::RefreshDriveLists() { FillSourceLists(); }

// Rebuilds both tables from the drive list. Row texts, node vectors and row keys share one index,
// so they are cleared together and refilled together.
void CDiskImage::FillSourceLists() {
    // The chosen row and the scroll stay where that source is still listed.
    const CSourceRows::Held volumesHeld = m_volumeRows.Hold(m_listVolumes);
    // Taken before the rows are deleted, since the held state is read from the rows still on show.
    const CSourceRows::Held disksHeld = m_diskRows.Hold(m_listDisks);
    m_listVolumes->DeleteAllItems();
    m_listDisks->DeleteAllItems();
    m_volumeNodes.clear();
    m_diskNodes.clear();
    m_volumeRows.Clear();
    m_diskRows.Clear();
    // Fixed disks and fixed volumes in list order, then removable volumes.
    size_t guard = 0;
    // The walk runs twice because the order of the rows differs from that of the list: removable
    // volumes go below the fixed ones wherever they stand in it. A volume whose type text is
    // neither FIXED nor REMOVABLE gets no row.
    for (DriveNode* n = m_state.source.m_pDriveList; n && guard < kWalkLimit; n = n->next, ++guard) {
        if (n->kind == NODE_FIXED_DISK && n->Disk()) AddDiskRow(n);
        else if (IsLocalVolumeKind(n->kind) && n->Volume() && n->Volume()->typeText == "FIXED")
            AddVolumeRow(n, IMAGE_ICON_FIXED_VOLUME);
    }
    // The second walk starts its own count; otherwise the steps of the first would use up part of
    // its limit.
    guard = 0;
    for (DriveNode* n = m_state.source.m_pDriveList; n && guard < kWalkLimit; n = n->next, ++guard)
        if (IsLocalVolumeKind(n->kind) && n->Volume() && n->Volume()->typeText == "REMOVABLE")
            AddVolumeRow(n, IMAGE_ICON_REMOVABLE_VOLUME);
    // Widths are fitted once the rows are in, as the columns have to suit the new contents and any
    // scroll bar they bring.
    SizeColumns();
    m_volumeRows.Restore(m_listVolumes, volumesHeld);
    m_diskRows.Restore(m_listDisks, disksHeld);
}

// The caller has to have checked that the node holds volume details, as they are dereferenced
// without a test. The row is added at the end, and so are the node and its key, which keeps all
// three at the same index.
void CDiskImage::AddVolumeRow(DriveNode* node, int icon) {
    const VolumeDetail& v = *node->Volume();
    const int row = m_listVolumes->InsertItem(m_listVolumes->GetItemCount(), QString::fromStdString(v.rootPath));
    m_listVolumes->SetItemText(row, 1, QString::fromStdString(v.label));
    m_listVolumes->SetItemText(row, 2, QString::fromStdString(v.typeText));
    m_listVolumes->SetItemText(row, 3, QString::fromStdString(v.fsName));
    m_listVolumes->SetItemText(row, 4, QString::fromStdString(v.sizeText));
    if (QTableWidgetItem* cell = m_listVolumes->item(row, 0))
        cell->setIcon(QIcon(QPixmap::fromImage(m_icons[static_cast<size_t>(icon)])));
    m_volumeNodes.push_back(node);
    m_volumeRows.Append(*node);
}

// Like AddVolumeRow, this needs a node with disk details and appends row, node and key together.
// Without identity data the model is empty, and the vendor lookup gets an empty string.
void CDiskImage::AddDiskRow(DriveNode* node) {
    const DiskDetail& d = *node->Disk();
    const QString model = d.identity ? QString::fromLocal8Bit(d.identity->model) : QString();
    const int row = m_listDisks->InsertItem(m_listDisks->GetItemCount(), QString::fromStdString(DiskListName(d)));
    m_listDisks->SetItemText(row, 1, QString::fromStdString(GetDiskVendorName(model.toStdString())));
    m_listDisks->SetItemText(row, 2, StringText(IDS_PHYSICAL_DRIVE));
    // Drive bytes count from 0x80, so 0x80 is shown as disk 0 and 0x82 as disk 2.
    m_listDisks->SetItemText(row, 3, QString::asprintf("%d", static_cast<int>(d.driveByte) - 0x80));
    m_listDisks->SetItemText(row, 4, QString::fromStdString(d.sizeText));
    if (QTableWidgetItem* cell = m_listDisks->item(row, 0))
        cell->setIcon(QIcon(QPixmap::fromImage(m_icons[IMAGE_ICON_DISK])));
    m_diskNodes.push_back(node);
    m_diskRows.Append(*node);
}

// Turns a row number into its drive, or null when the row is out of range or the drive has left
// the list.
DriveNode* CDiskImage::VolumeRowNode(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= m_volumeNodes.size()) return nullptr;
    DriveNode* n = m_volumeNodes[static_cast<size_t>(row)];
    // The stored pointer may outlive its node when the drive list is rebuilt. Membership is
    // therefore tested first, and the node is dereferenced only if that succeeds.
    return DriveListHolds(m_state.source.m_pDriveList, n) && n->Volume() ? n : nullptr;
}

DriveNode* CDiskImage::DiskRowNode(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= m_diskNodes.size()) return nullptr;
    DriveNode* n = m_diskNodes[static_cast<size_t>(row)];
    return DriveListHolds(m_state.source.m_pDriveList, n) && n->kind == NODE_FIXED_DISK && n->Disk() ? n : nullptr;
}

// A row counts as a source only if its size cell is filled and is not just the column heading's
// text.
bool CDiskImage::RowIsValidChoice(const CXColorListCtrl* list, int row) const {
    const QString size = list->GetItemText(row, 4);
    return !size.isEmpty() && size != StringText(IDS_SIZE);
}

// Makes the row's volume the current source: drive, disk number, sector range and suggested file
// name go into the shared source record. The option panel then opens or closes depending on
// whether the choice is usable.
void CDiskImage::OnVolumeChosen(int row) {
    SourceRecord& src = m_state.source;
    // Cleared before the lookup, so a row whose drive is gone leaves an empty range and not that
    // of the previous choice.
    src.m_llRangeStart = src.m_llRangeEnd = 0;
    if (row < 0) return;
    // The row's own node: rows with equal root texts (two images of the same
    // file name) each stand for their own volume.
    DriveNode* node = VolumeRowNode(row);
    uint64_t sectors = 0;
    if (node) {
        const VolumeDetail& v = *node->Volume();
        src.m_pCurrentDrive = node;
        // Stored counting from zero, as in the disk table: drive byte 0x81 gives 1.
        src.m_nSelectedDiskNo = static_cast<int>(v.diskByte) - 0x80;
        sectors = VolumeSectors(v);
        src.m_llRangeStart = 0;
        src.m_llRangeEnd = sectors;
        m_strImageFileName = DefaultVolumeImageName(*node);
        src.m_strImageFileName = m_strImageFileName.toStdString();
    }
    // A row whose drive is gone, or a volume of unknown size, has nothing to
    // image: the panel stays closed.
    m_bValidChoice = node && sectors > 0 && RowIsValidChoice(m_listVolumes, row) ? 1 : 0;
    // The region starts out as the whole range.
    src.m_llRegionStart = src.m_llRangeStart;
    src.m_llRegionEnd = src.m_llRangeEnd;
    // The end is exclusive, so end minus start is the sector count. A volume of 1048576 bytes
    // whose count was not read gets the range 0 to 2048, and 2048 * 512 gives the same byte size
    // again.
    src.m_llRegionBytes = (src.m_llRegionEnd - src.m_llRegionStart) * 512;
    if (m_bValidChoice) {
        // Only one source can be chosen at a time, so the highlight in the other table goes.
        m_listDisks->clearSelection();
        OpenOptions(SELECT_VOLUME);
    } else {
        CloseOptions();
    }
}

// The counterpart of OnVolumeChosen for a whole disk, writing the same fields of the source
// record. The sector count is taken as it stands, with no fallback to a byte size, so a disk with
// a count of 0 closes the panel.
void CDiskImage::OnDiskChosen(int row) {
    SourceRecord& src = m_state.source;
    src.m_llRangeStart = src.m_llRangeEnd = 0;
    if (row < 0) return;
    DriveNode* node = DiskRowNode(row);
    uint64_t sectors = 0;
    if (node) {
        const DiskDetail& d = *node->Disk();
        src.m_pCurrentDrive = node;
        src.m_nSelectedDiskNo = static_cast<int>(d.driveByte) - 0x80;
        sectors = d.sectorCount;
        src.m_llRangeStart = 0;
        src.m_llRangeEnd = sectors;
        m_strImageFileName = DefaultDiskImageName(*node);
        src.m_strImageFileName = m_strImageFileName.toStdString();
    }
    m_bValidChoice = node && sectors > 0 && RowIsValidChoice(m_listDisks, row) ? 1 : 0;
    src.m_llRegionStart = src.m_llRangeStart;
    src.m_llRegionEnd = src.m_llRangeEnd;
    src.m_llRegionBytes = (src.m_llRegionEnd - src.m_llRegionStart) * 512;
    if (m_bValidChoice) {
        m_listVolumes->clearSelection();
        OpenOptions(SELECT_DISK);
    } else {
        CloseOptions();
    }
}

void CDiskImage::OpenOptions(uint8_t selection) { OpenSourceOptions(FEATURE_IMAGE, selection, TAB_TOOLS); }

// The panel of an earlier choice would offer the old source with an empty range.
void CDiskImage::CloseOptions() {
    // There may be no main window at this point, and then there is no panel to close.
    if (CZOKRADlg* main = CZOKRADlg::Current()) main->CloseOptionPanel();
}

// Chooses a row from code: list 0 is the volume table, any other value the disk table. True means
// that the row exists, not that its drive can be imaged.
bool CDiskImage::SelectRow(int list, int row) {
    CXColorListCtrl* w = list == 0 ? m_listVolumes : m_listDisks;
    if (row < 0 || row >= w->GetItemCount()) return false;
    // Selecting a row from code raises no cellClicked signal, so the handler is called directly
    // below.
    w->selectRow(row);
    if (list == 0) OnVolumeChosen(row);
    else OnDiskChosen(row);
    return true;
}

// Chooses the first volume whose file system text matches exactly, including case; later matches
// are not looked at. False when no row matches.
bool CDiskImage::SelectVolumeByFs(const QString& fsName) {
    for (int r = 0; r < m_listVolumes->GetItemCount(); ++r)
        if (m_listVolumes->GetItemText(r, 3) == fsName) return SelectRow(0, r);
    return false;
}

}  // namespace morvane
