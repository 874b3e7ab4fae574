/*
 * Runs the page that resumes work from a saved scan or a drive image. A click on a saved item or a
 * file picked with Browse only fills the path edit; the edit's change signal then checks the path,
 * reads the kind from the file and opens it by that kind. Opening either shows the saved-scan
 * options or fills the volume list with nodes of the shared drive list, and a chosen row becomes
 * the current source. The table rows, their node pointers and their row keys run in parallel and
 * must change together.
 */
#include "gui/start/ResumeRecovery.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>

#include "app/AppState.h"
#include "app/DriveListBuilder.h"
#include "app/LostVolumeList.h"
#include "app/ScanHost.h"
#include "app/Services.h"
#include "device/DriveRecords.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/HTMLListCtrl.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XColorListCtrl.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

// One hook serves every instance of the page; while it is set, OnBrowse calls it instead of the
// file dialog.
CResumeRecovery::OpenFileHook g_openFileHook;

// Back colour of the path edit (the page uses the dialog background).
constexpr COLORREF kPathBack = 0xCCF7FF;  // red 255, green 247, blue 204

// The 48 x 48 pictures of the saved-item list: a disk for drive images, a
// document for scan information and lost-volume lists.
QImage ItemPicture(QStyle::StandardPixmap which) {
    // An icon may give a smaller pixmap than the one asked for, so the image is scaled to exactly
    // 48 x 48; FillSavedList counts on the picture's width.
    return QApplication::style()->standardIcon(which).pixmap(48, 48).toImage().scaled(48, 48, Qt::IgnoreAspectRatio,
                                                                                      Qt::SmoothTransformation);
}

// The 16 x 16 row pictures of the volume list: 1 a volume, 2 a removable disk.
QIcon RowIcon(int image) {
    return QApplication::style()->standardIcon(image == 2 ? QStyle::SP_DriveFDIcon : QStyle::SP_DriveHDIcon);
}

// The sectors a scan of the node covers (range end of a chosen row).
uint64_t NodeSectors(const DriveNode& node) {
    // A node with neither a disk nor a volume detail gives 0, which makes the chosen range empty.
    if (const DiskDetail* d = node.Disk()) return d->sectorCount;
    if (const VolumeDetail* v = node.Volume()) return v->sectorCount;
    return 0;
}

// Removes the partitions listed for the previous disk image (nodes of kind
// 10) from the drive list. Only those nodes go: nodes appended after them
// (other images, lost volumes) stay.
void DropImagePartitions(AppState& app) {
    // link is the address of the pointer that leads to the node under test, so the head and a
    // middle node are unlinked in the same way. After a removal link stays where it is, because it
    // already leads to the next node.
    DriveNode** link = &app.source.m_pDriveList;
    size_t guard = 0;
    // At most 1,048,576 steps are taken, so a list that loops back on itself cannot hang the page.
    while (*link && guard++ < (1u << 20)) {
        DriveNode* n = *link;
        if (n->kind != NODE_IMAGE_VOLUME) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        // The shared pointers are cleared before the delete, or they would go on naming freed
        // memory.
        if (app.source.m_pCurrentDrive == n) app.source.m_pCurrentDrive = nullptr;
        if (app.source.m_pImageFileNode == n) app.source.m_pImageFileNode = nullptr;
        delete n;
    }
    // The cursor may have named a deleted node, so it is set to the last node that is left.
    app.source.m_pDriveCursor = LastDriveNode(app.source.m_pDriveList);
}

// Removes every node of the two kinds from the drive list (and nothing
// else); the pointers into the list that named a removed node are cleared.
void DropResumeNodesOfKinds(AppState& app, uint8_t kindA, uint8_t kindB) {
    DriveNode** link = &app.source.m_pDriveList;
    size_t guard = 0;
    while (*link && guard++ < (1u << 20)) {
        DriveNode* n = *link;
        // A caller with only one kind to remove passes it twice, as OnSearchLostVolume does.
        if (n->kind != kindA && n->kind != kindB) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        if (app.source.m_pCurrentDrive == n) app.source.m_pCurrentDrive = nullptr;
        if (app.source.m_pImageFileNode == n) app.source.m_pImageFileNode = nullptr;
        delete n;
    }
    app.source.m_pDriveCursor = LastDriveNode(app.source.m_pDriveList);
}

// The two 1024-byte trailer blocks that end every drive image.
constexpr uint64_t kDiskImageTrailerBytes = 2048;

}  // namespace

// An empty hook brings the file dialog back.
void CResumeRecovery::SetOpenFileHook(OpenFileHook hook) { g_openFileHook = std::move(hook); }

QString CResumeRecovery::SavedItemText(const SavedItem& item, int sizeIndent) {
    const QString path = QString::fromStdString(item.path);
    // The path is cut at its last slash: "/a/x.img" gives the folder "/a" and the name "x.img".
    // Without a slash the whole text is the name.
    const int cut = path.lastIndexOf(QLatin1Char('/'));
    QString folder = cut >= 0 ? path.left(cut) : QString();
    QString name = cut >= 0 ? path.mid(cut + 1) : path;
    // For "/x.img" the cut is at 0 and the left part is empty, so the root folder is put in by
    // hand.
    if (folder.isEmpty() && cut == 0) folder = QStringLiteral("/");
    // A long folder keeps its start and its end: 23 + 7 + 30 gives exactly the 60 characters
    // allowed. The name below works the same way, with 27 + 3 + 15 = 45.
    if (folder.size() > 60) folder = folder.left(23) + QStringLiteral(".../...") + folder.right(30);
    if (name.size() > 45) name = name.left(27) + QStringLiteral("...") + name.right(15);
    // Tag characters in names are shown as they are, never read as tags.
    auto plain = [](QString s) { return s.replace(QLatin1Char('<'), QStringLiteral("\u2039")); };
    return QStringLiteral("<font color=#142600><b><br>") + plain(name) + QStringLiteral("</b><br></b><sub>") +
           StringText(IDS_DATE) + QStringLiteral(":<space=57>") + plain(QString::fromStdString(item.date)) +
           QStringLiteral("<br>") + StringText(IDS_IMAGE_PATH) + QStringLiteral(":<space=18>") + plain(folder) +
           QStringLiteral("<br><br><space=") + QString::number(std::max(0, sizeIndent)) + QStringLiteral(">") +
           StringText(IDS_SIZE) + QStringLiteral(":") + QString::fromStdString(item.sizeText) +
           QStringLiteral("</sub>");
}

// The path edit asks this on each change, so a half-typed path is not opened. "/tmp/A.IMG" passes
// because the ending is compared in lower case; "a.img" fails because it is relative.
bool CResumeRecovery::IsOpenablePath(const QString& path) {
    return QDir::isAbsolutePath(path) && path.toLower().endsWith(QStringLiteral(".img"));
}

CResumeRecovery::CResumeRecovery(CZOKRAApp& app, QWidget* parent) : QWidget(parent), m_app(app), m_state(app.State()) {
    setObjectName(QStringLiteral("184"));
    setFont(DialogFont());
    resize(488, 350);
    // The widgets must exist before OnInitDialog, which lays them out and fills the saved list.
    Build();
    OnInitDialog();
}

CResumeRecovery::~CResumeRecovery() {
    // The index is written back only when there are records, so an empty history leaves the stored
    // index as it is. The records are then dropped from the shared state, and the next page loads
    // them again.
    if (!m_state.scaninfo.m_infoRecords.empty())
        RewriteInfoIndex(m_state.config.m_strInstallPath, m_state.scaninfo.m_infoRecords);
    m_state.scaninfo.m_infoRecords.clear();
}

void CResumeRecovery::Build() {
    // The order matters: FillSavedList picks picture 0 for drive images and 1 for scan files.
    m_itemImages = {ItemPicture(QStyle::SP_DriveHDIcon), ItemPicture(QStyle::SP_FileIcon)};

    m_caption = new QLabel(this);
    m_caption->setObjectName(ControlName(IDC_RESUME_CAPTION));
    m_caption->setFont(ArialFont(16));

    m_list = new CHTMLListCtrl(this);
    m_list->Create(this, QRect(15, 35, 440, 200), IDC_RESUME_SAVED_LIST);
    // The list gets the address of the pictures, so they are held in a member of the page and not
    // in a local.
    m_list->m_pImageList = &m_itemImages;
    m_list->ApplyDefaultStyle();
    connect(m_list, &CHTMLListCtrl::Notify, this, &CResumeRecovery::OnSavedListNotify);

    m_volumeList = new CXColorListCtrl(this);
    m_volumeList->CreateReport(QRect(15, 35, 440, 120), IDC_RESUME_VOLUME_LIST, this);
    m_volumeList->m_crEvenRow = 13560285;
    m_volumeList->m_crOddRow = 16447734;
    m_volumeList->setFont(ArialFont(14, true));
    // AddVolumeRow and AddRemovableImageRow fill the cells in this order, and OnVolumeRowSelected
    // reads the file system from column 3, so a moved column must be changed there too.
    const unsigned headings[] = {IDS_VOLUME, IDS_LABEL, IDS_TYPE, IDS_FILE_SYSTEM, IDS_SIZE};
    for (int c = 0; c < 5; ++c)
        m_volumeList->InsertColumn(c, StringText(headings[c]), c == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT, 80);
    // The columns share the list's width and widen for a long name or label.
    SetYieldingColumns(m_volumeList, {1, 0});  // a long label, then a long name, leaves the other columns in view
    KeepColumnsFitted(m_volumeList);
    m_volumeList->hide();
    // Mouse, activation and keyboard all lead to OnVolumeRowSelected. It may run twice for one
    // row, which just sets the same source and range again.
    connect(m_volumeList, &QTableWidget::cellClicked, this, [this](int row, int) { OnVolumeRowSelected(row); });
    connect(m_volumeList, &QTableWidget::cellActivated, this, [this](int row, int) { OnVolumeRowSelected(row); });
    OnKeyboardRowMove(m_volumeList, [this](int row) { OnVolumeRowSelected(row); });

    m_hint = new QLabel(StringText(IDS_RESUME_BROWSE_HINT), this);
    m_hint->setObjectName(ControlName(IDC_RESUME_HINT));
    m_hint->setFont(ArialFont(16));

    m_editPath = new QLineEdit(this);
    m_editPath->setObjectName(ControlName(IDC_RESUME_PATH));
    m_editPath->setFont(ArialFont(16));
    QPalette editPal = m_editPath->palette();
    editPal.setColor(QPalette::Base, ColorRef(kPathBack));
    m_editPath->setPalette(editPal);
    // textChanged also fires when code sets the text, so a saved item and Browse need no opening
    // code of their own. Setting the text that is already there emits nothing, so choosing the
    // same file again does not open it again.
    connect(m_editPath, &QLineEdit::textChanged, this, &CResumeRecovery::OnPathEdited);

    m_btnBrowse = new QPushButton(StringText(IDS_BROWSE), this);
    m_btnBrowse->setObjectName(ControlName(IDC_RESUME_BROWSE));
    connect(m_btnBrowse, &QPushButton::clicked, this, &CResumeRecovery::OnBrowse);

    m_btnSearchLost = new QPushButton(StringText(IDS_SEARCH_LOST_VOLUME), this);
    m_btnSearchLost->setObjectName(ControlName(IDC_RESUME_SEARCH_LOST));
    m_btnSearchLost->setFont(ArialFont(14, true));
    m_btnSearchLost->hide();
    connect(m_btnSearchLost, &QPushButton::clicked, this, &CResumeRecovery::OnSearchLostVolume);

    for (QLabel* l : {m_caption, m_hint}) {
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, QColor(0x14, 0x26, 0x00));
        l->setPalette(pal);
    }
}

void CResumeRecovery::OnInitDialog() {
    // The layout comes first so that the list already has its laid-out width when LoadHistory
    // works out the indent of the size line.
    SetLayout(Layout::List);
    LoadHistory();
}

void CResumeRecovery::LoadHistory() {
    InfoIndex index = LoadInfoIndex(m_state.config.m_strInstallPath);
    // The records go to the shared state, from where the destructor writes them back, while the
    // items stay here as the rows to show.
    m_state.scaninfo.m_infoRecords = std::move(index.records);
    m_items = std::move(index.items);
    // A saved scan's companion list of lost volumes ("X Drives.img" beside
    // "X.img") is loaded with the scan, not opened as a saved item of its own.
    std::set<std::string> companions;
    // The companion paths are gathered in a pass of their own, because a companion may stand
    // before its scan in the index.
    for (const SavedItem& item : m_items)
        if (item.kind == INFO_KIND_SCAN_INFO) companions.insert(LostVolumeListPath(item.path));
    // Only the shown item goes. Its record stays in m_infoRecords, so the index written back still
    // has it.
    std::erase_if(m_items, [&](const SavedItem& item) {
        return item.kind == INFO_KIND_PARTITION_SCAN && companions.count(item.path) != 0;
    });
    FillSavedList();
}

void CResumeRecovery::FillSavedList() {
    // The size line ends near the right edge: its indent leaves room for the
    // size text beside the picture.
    const int width = m_list->viewport()->width();
    // Relayout compares this with the current width to see whether the rows need a new indent.
    m_nFilledWidth = width;
    // With a viewport 440 wide this gives 440 - 48 - 15 - 120 = 257. A narrow list can make it
    // negative, which SavedItemText raises to 0.
    const int indent = width - m_itemImages.front().width() - 15 - 120;
    const int selected = m_list->GetSelected();
    // The list is emptied through its fields, so the count, the height and the selection are reset
    // by hand along with the items.
    m_list->m_items.clear();
    m_list->m_itemMap.clear();
    m_list->m_nCount = 0;
    m_list->m_nTotalHeight = 0;
    m_list->m_nSelected = -1;
    for (const SavedItem& item : m_items) {
        const bool scanFile = item.kind == INFO_KIND_SCAN_INFO || item.kind == INFO_KIND_PARTITION_SCAN;
        const int index = m_list->InsertItem(HTMLLIST_HTML, SavedItemText(item, indent), scanFile ? 1 : 0, 0,
                                             scanFile ? 4 : 1);
        // Rows follow the order of m_items, which OnSavedListNotify relies on. The record's index
        // can differ from the row, since companions were left out, so it is kept with the row.
        if (HTMLLIST_ITEM* row = m_list->GetItem(index)) row->m_nUserData = static_cast<int>(item.recordIndex);
    }
    m_list->SetStyle(m_list->m_nStyle);
    // The old selection comes back only if that row still exists; otherwise it stays at -1.
    if (selected < m_list->GetItemCount()) m_list->m_nSelected = selected;
}

void CResumeRecovery::SetLayout(Layout layout) {
    m_layout = layout;
    m_caption->setText(
        StringText(layout == Layout::List ? IDS_SELECT_SCAN_INFO_OR_IMAGE : IDS_SELECT_VOLUME_TO_RECOVER));
    m_volumeList->setVisible(layout == Layout::Volume);
    // The volume layout does not show the button by itself. ListDiskImage does, so the other image
    // kinds and lost-volume lists open without it.
    if (layout == Layout::List) m_btnSearchLost->hide();
    Relayout();
}

void CResumeRecovery::Relayout() {
    // The template's proportions over the page's own size: the caption on
    // top, the lists, then the hint and the path edit with Browse.
    const int W = width(), H = height();
    const int left = 10, right = W - 10;
    const int listWidth = std::max(100, right - left);
    const int editH = 24, hintH = 20;
    // The page is laid out from the bottom up. At a height of 350 the edit starts at 318, the hint
    // at 294, and the lists end at 288.
    const int editTop = H - 8 - editH;
    const int hintTop = editTop - 4 - hintH;
    const int listBottom = hintTop - 6;
    const int searchW = 170;
    m_caption->setGeometry(left, 6, listWidth - (m_layout == Layout::Volume ? searchW + 6 : 0), 22);
    m_btnSearchLost->setGeometry(right - searchW, 3, searchW, 26);
    const int top = 32;
    if (m_layout == Layout::Volume) {
        // The volume list takes two fifths of the space, but at least 60. With the lists ending at
        // 288 that is 256 * 2 / 5 = 102, and the saved list below starts at 142 with a height of
        // 146.
        const int volumeH = std::max(60, (listBottom - top) * 2 / 5);
        m_volumeList->setGeometry(left, top, listWidth, volumeH);
        m_list->setGeometry(left, top + volumeH + 8, listWidth, std::max(40, listBottom - top - volumeH - 8));
    } else {
        m_list->setGeometry(left, top, listWidth, std::max(40, listBottom - top));
    }
    m_hint->setGeometry(left, hintTop, listWidth, hintH);
    const int browseW = 90;
    m_editPath->setGeometry(left, editTop, listWidth - browseW - 6, editH);
    m_btnBrowse->setGeometry(right - browseW, editTop, browseW, editH);
    // The size line's indent is part of each row's text, so a changed viewport width means
    // building the rows again. A negative m_nFilledWidth skips this.
    if (m_nFilledWidth >= 0 && m_nFilledWidth != m_list->viewport()->width()) FillSavedList();
}

void CResumeRecovery::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Relayout();
}

void CResumeRecovery::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
}

void CResumeRecovery::OnSavedListNotify(const HtmlListNotify& notice) {
    if (notice.code != HTMLLIST_SELECTION) return;
    // The notice's item number is used directly as an index into m_items, so it is checked at both
    // ends first.
    if (notice.item < 0 || static_cast<size_t>(notice.item) >= m_items.size()) return;
    m_editPath->setText(QString::fromStdString(m_items[static_cast<size_t>(notice.item)].path));
}

void CResumeRecovery::OnBrowse() {
    CloseOptions();
    const QString filter = StringText(IDS_IMAGE_FILE) + QStringLiteral(" (*.img *.IMG)");
    const QString path = g_openFileHook ? g_openFileHook(window(), filter)
                                        : QFileDialog::getOpenFileName(window(), QString(), QString(), filter);
    // A cancelled dialog gives an empty path, which leaves the edit and whatever is open
    // unchanged.
    if (!path.isEmpty()) m_editPath->setText(path);
}

void CResumeRecovery::OnPathEdited(const QString& text) {
    m_strPath = text;
    m_strPathCopy = text;
    // The text is stored on each change, but only a full path to an .img file goes further. While
    // "/a/x.img" is typed, the opening starts with the final "g".
    if (IsOpenablePath(text)) OnPathChanged();
}

void CResumeRecovery::OnPathChanged() {
    // The options belong to the source chosen before, so they close even if the new file then
    // turns out to be unreadable.
    CloseOptions();
    const std::string path = m_strPath.toStdString();
    const std::optional<uint8_t> kind = ReadTrailerKind(path);
    if (!kind) return;  // a file that cannot be opened is ignored
    m_state.scaninfo.m_strScanInfoPath = path;
    // Nothing is recoverable yet: a volume row has to be chosen first.
    m_bRecoverable = 0;
    OpenSavedItem(*kind);
}

void CResumeRecovery::RefreshDriveLists() {
    // The selection has to be taken before the list is cleared; Restore at the end looks for the
    // same row among the new ones.
    const CSourceRows::Held held = m_rows.Hold(m_volumeList);
    const std::string& path = m_state.scaninfo.m_strScanInfoPath;
    // Saved scan information is left out because it lists no volumes. With nothing to list again,
    // the page falls back to the saved list alone.
    const bool opened = m_layout == Layout::Volume && !path.empty() &&
                        (m_nOpenedKind == INFO_KIND_DISK_IMAGE || m_nOpenedKind == INFO_KIND_VOLUME_IMAGE ||
                         m_nOpenedKind == INFO_KIND_REMOVABLE_IMAGE || m_nOpenedKind == INFO_KIND_PARTITION_SCAN);
    ClearVolumeList();
    if (!opened) {
        m_bRecoverable = 0;
        SetLayout(Layout::List);
        return;
    }
    // Opening again leaves the scan mode and the chosen source as they were:
    // the refresh found the source again where it is still listed; a row of
    // this page is found again here.
    SourceRecord& src = m_state.source;
    DriveNode* const current = src.m_pCurrentDrive;
    const int scanMode = m_state.scan.m_nScanMode;
    switch (m_nOpenedKind) {
    case INFO_KIND_DISK_IMAGE:
        // OpenDiskImage is not used here because it would drop the lost volumes already found.
        // ListDiskImage brings back only the partitions, so the lost volumes are added after it.
        ListDiskImage(path);
        AddImageLostVolumeRows();
        break;
    case INFO_KIND_PARTITION_SCAN: {
        // The list names its volumes' disks by the numbers they had when it
        // was opened: each takes its disk's number now; one whose disk went
        // away is not offered.
        ListPartitionScan(path);
        const CZOKRADlg* main = CZOKRADlg::Current();
        if (!main || !main->LastRenumbering().Active()) break;
        // Rows are visited from the bottom up, so removing one does not shift those still to come.
        for (int row = static_cast<int>(m_rowNodes.size()) - 1; row >= 0; --row) {
            DriveNode* n = m_rowNodes[static_cast<size_t>(row)];
            if ((n->kind != NODE_LOST_QUICK && n->kind != NODE_LOST_DEEP) || !n->Volume()) continue;
            // A disk that is still there gives its new number, which is written into the node
            // itself. An empty result means the disk is gone, and the row, its node pointer and
            // its key are removed together.
            if (const std::optional<uint8_t> now = main->LastRenumbering().AfterByte(n->Volume()->diskByte)) {
                n->Volume()->diskByte = *now;
                continue;
            }
            m_volumeList->removeRow(row);
            m_rowNodes.erase(m_rowNodes.begin() + row);
            m_rows.Remove(row);
        }
        m_rows.Clear();  // the keys again, with the disks as numbered now
        for (const DriveNode* n : m_rowNodes) m_rows.Append(*n);
        break;
    }
    default: OpenImageFile(m_nOpenedKind, path); break;
    }
    m_state.scan.m_nScanMode = scanMode;
    src.m_pCurrentDrive = current;
    const int row = m_rows.Restore(m_volumeList, held);
    // A row that was not found again gives a null node here, and recovery stays off until the user
    // picks a row.
    DriveNode* node = RowNode(row);
    if (!node) {
        m_bRecoverable = 0;
    } else if (!current) {
        // The source chosen on this page, which went with the old list.
        src.m_pCurrentDrive = node;
    }
}

// Only the page's view of the volumes is emptied. The nodes stay in the drive list, from which
// other methods remove them by kind.
void CResumeRecovery::ClearVolumeList() {
    m_volumeList->DeleteAllItems();
    m_rowNodes.clear();
    m_rows.Clear();
}

void CResumeRecovery::OpenSavedItem(uint8_t kind) {
    // Opening a disk image again forgets the lost volumes found in the last
    // one: the user is asked first, and a No leaves everything as it is.
    if (kind == INFO_KIND_DISK_IMAGE && m_state.scaninfo.m_bLostInImage &&
        ShowMessage(this, StringText(IDS_ASK_REFRESH_VOLUME_LIST), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES)
        return;
    // The kind is stored only after the question above, so a No keeps the kind of the image still
    // shown; RefreshDriveLists and OnSearchLostVolume depend on it.
    m_nOpenedKind = kind;
    m_btnSearchLost->hide();
    const std::string path = m_state.scaninfo.m_strScanInfoPath;
    switch (kind) {
    case INFO_KIND_DISK_IMAGE: OpenDiskImage(path); break;
    case INFO_KIND_VOLUME_IMAGE:
    case INFO_KIND_REMOVABLE_IMAGE: OpenImageFile(kind, path); break;
    case INFO_KIND_SCAN_INFO:
        // A saved scan has no volume to choose, so its options open at once instead of after a row
        // is picked.
        ClearVolumeList();
        SetLayout(Layout::List);
        m_state.scan.m_nScanMode = SCAN_SAVED_INFO;
        ShowOptions(SELECT_SAVED_SCAN);
        break;
    case INFO_KIND_PARTITION_SCAN:
        m_state.scan.m_nScanMode = SCAN_REMOVABLE_IMAGE;
        ListPartitionScan(path);
        break;
    default: break;  // optical images and unknown kinds open nothing
    }
}

void CResumeRecovery::ListPartitionScan(const std::string& path) {
    ClearVolumeList();
    // The list is cleared and the layout switched before the file is read, so an unreadable one
    // leaves an empty volume list and not the rows of the item opened before.
    SetLayout(Layout::Volume);
    std::vector<const DriveNode*> rows;
    if (ReadLostVolumeList(LostListReadRequestOf(m_state, path), &rows)) {
        // Each restored volume goes on top, as the list reader adds them.
        for (const DriveNode* n : rows) AddVolumeRow(const_cast<DriveNode*>(n), 1);
    }
}

void CResumeRecovery::OpenDiskImage(const std::string& path) {
    ClearVolumeList();
    // The rows are already gone at this point, so this removes the lost-volume nodes, clears their
    // flag and enables the search button again.
    DropImageLostVolumes();
    m_state.scan.m_nScanMode = SCAN_DISK_IMAGE;
    ListDiskImage(path);
}

void CResumeRecovery::ListDiskImage(const std::string& path) {
    ClearVolumeList();
    m_btnSearchLost->show();
    SetLayout(Layout::Volume);
    // The former image's partitions must go before the new ones are added, because the loop below
    // picks nodes by kind alone and would list both images.
    DropImagePartitions(m_state);
    AddImagePartitions(m_state, path);
    size_t guard = 0;
    // The partitions are collected first because the drive list links forward only, while the rows
    // are added from last to first.
    std::vector<DriveNode*> partitions;
    for (DriveNode* n = m_state.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard)
        if (n->kind == NODE_IMAGE_VOLUME && n->Volume()) partitions.push_back(n);
    // Rows in list order.
    for (auto it = partitions.rbegin(); it != partitions.rend(); ++it) AddVolumeRow(*it, 1);
}

void CResumeRecovery::OpenImageFile(uint8_t kind, const std::string& path) {
    ClearVolumeList();
    if (kind == INFO_KIND_VOLUME_IMAGE) m_state.scan.m_nScanMode = SCAN_VOLUME_IMAGE;
    SetLayout(Layout::Volume);
    // Cleared first, so that the pointer read after AddImageFileNode cannot be the node of an
    // image opened earlier.
    m_state.source.m_pImageFileNode = nullptr;
    // On failure the volume list stays empty and the current source is not touched.
    if (!AddImageFileNode(m_state, path)) return;
    DriveNode* node = m_state.source.m_pImageFileNode;
    if (!node) return;
    m_state.source.m_pCurrentDrive = node;
    if (node->Volume()) AddVolumeRow(node, 1);
    else if (node->Disk()) AddRemovableImageRow(node);
}

void CResumeRecovery::AddVolumeRow(DriveNode* node, int image, int row) {
    const VolumeDetail* v = node ? node->Volume() : nullptr;
    if (!v) return;
    // A row number outside the list means the end, so a caller may pass -1 to append.
    if (row < 0 || row > m_volumeList->GetItemCount()) row = m_volumeList->GetItemCount();
    // The row that InsertItem returns is used from here on, for the cells as well as for the node
    // and the key.
    row = m_volumeList->InsertItem(row, QString::fromStdString(v->rootPath));
    m_volumeList->SetItemText(row, 1, QString::fromStdString(v->label));
    m_volumeList->SetItemText(row, 2, QString::fromStdString(v->typeText));
    m_volumeList->SetItemText(row, 3, QString::fromStdString(v->fsName));
    m_volumeList->SetItemText(row, 4, QString::fromStdString(v->sizeText));
    if (QTableWidgetItem* cell = m_volumeList->item(row, 0)) cell->setIcon(RowIcon(image));
    if (QTableWidgetItem* cell = m_volumeList->item(row, 4)) cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The node and the key go in at the same index as the table row, so that one row number finds
    // all three.
    m_rowNodes.insert(m_rowNodes.begin() + row, node);
    m_rows.Insert(row, *node);
}

void CResumeRecovery::AddRemovableImageRow(DriveNode* node) {
    const DiskDetail* d = node ? node->Disk() : nullptr;
    if (!d) return;
    // A disk without drive letters is named by its image file instead.
    const QString description = d->driveLetters.empty() ? QFileInfo(QString::fromStdString(node->imagePath)).fileName()
                                                        : QString::fromStdString(d->driveLetters);
    m_volumeList->InsertItem(0, description);
    m_volumeList->SetItemText(0, 1, QString());
    m_volumeList->SetItemText(0, 2, QStringLiteral("REMOVABLE DISK"));
    // The number shown counts from 0x80: a drive byte of 0x81 gives "1". The cell is never empty,
    // so OnVolumeRowSelected does not reject the row for a missing file system.
    m_volumeList->SetItemText(0, 3, QString::number(static_cast<int>(d->driveByte) - 0x80));
    m_volumeList->SetItemText(0, 4, QString::fromStdString(d->sizeText));
    if (QTableWidgetItem* cell = m_volumeList->item(0, 0)) cell->setIcon(RowIcon(2));
    if (QTableWidgetItem* cell = m_volumeList->item(0, 4)) cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_rowNodes.insert(m_rowNodes.begin(), node);
    m_rows.Insert(0, *node);
}

DriveNode* CResumeRecovery::RowNode(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= m_rowNodes.size()) return nullptr;
    DriveNode* node = m_rowNodes[static_cast<size_t>(row)];
    // The drive list can lose nodes after the row was made, so the stored pointer is handed out
    // only while the list still holds it. Callers must expect null.
    return DriveListHolds(m_state.source.m_pDriveList, node) ? node : nullptr;
}

void CResumeRecovery::OnVolumeRowSelected(int row) {
    // A running scan works on the current source and range, so they must not change under it.
    if (m_state.scan.m_bScanRunning.load()) return;
    if (row < 0 || row >= m_volumeList->GetItemCount()) {
        m_bRecoverable = 0;
    } else {
        // The row's own node (the list rows were made from it); a node that
        // has left the drive list makes the row unusable.
        if (DriveNode* node = RowNode(row)) {
            m_state.source.m_pCurrentDrive = node;
            m_state.source.m_llRangeStart = 0;
            m_state.source.m_llRangeEnd = NodeSectors(*node);
            const QString fs = m_volumeList->GetItemText(row, 3);
            // A row with an empty file system cell still becomes the source with its full range,
            // but it is not recoverable and no options open for it.
            m_bRecoverable = !fs.isEmpty() && fs != StringText(IDS_SIZE) ? 1 : 0;
        } else {
            m_bRecoverable = 0;
        }
    }
    // The region starts out as the whole range. A volume of 2048 sectors gives a region from 0 to
    // 2048 and 2048 * 512 = 1,048,576 bytes.
    m_state.source.m_llRegionStart = m_state.source.m_llRangeStart;
    m_state.source.m_llRegionEnd = m_state.source.m_llRangeEnd;
    m_state.source.m_llRegionBytes = (m_state.source.m_llRegionEnd - m_state.source.m_llRegionStart) * 512;
    if (m_bRecoverable) {
        m_state.start.m_nMainTab = TAB_RESUME;
        ShowOptions(SELECT_VOLUME);
    }
}

void CResumeRecovery::OnSearchLostVolume() {
    AppState& s = m_state;
    if (s.scan.m_bScanRunning.load()) return;
    s.start.m_nMainTab = TAB_RESUME;
    s.scan.m_nScanMode = SCAN_REMOVABLE_IMAGE;
    s.scan.m_nDeletedScanStyle = 1;  // the quick search
    CloseOptions();
    // The search needs the whole image as its source, not one partition, so a disk node for it is
    // added for the time of the search and becomes the current source.
    if (m_nOpenedKind == INFO_KIND_DISK_IMAGE) AddDiskImageNode(s.scaninfo.m_strScanInfoPath);

    m_list->hide();
    m_volumeList->hide();
    m_btnSearchLost->hide();
    m_caption->hide();
    TaskArgs args;
    args.imageFlag = 1;
    args.searchMode = 1;  // the window's "from the resume page" mode
    CZOKRADlg* main = CZOKRADlg::Current();
    s.start.m_bMainWindowIdle = 0;  // no drive-list refresh while the search appends to the list
    const int result = RunTaskScreen(TaskScreen::LostVolume, m_app, main ? static_cast<QWidget*>(main) : window(),
                                     args);
    s.start.m_bMainWindowIdle = 1;
    // The lists come back whatever the window's result; after a search the
    // image is not searched again until it is opened again.
    m_list->show();
    m_volumeList->setVisible(m_layout == Layout::Volume);
    m_caption->show();
    m_btnSearchLost->setVisible(m_layout == Layout::Volume);
    // A disabled button is enabled again by DropImageLostVolumes when a disk image is next opened.
    m_btnSearchLost->setEnabled(result != IDOK);
    // The disk node of the image was only the search's source.
    DropResumeNodesOfKinds(s, NODE_DISK_IMAGE, NODE_DISK_IMAGE);
}

DriveNode* CResumeRecovery::AddDiskImageNode(const std::string& path) {
    std::array<uint8_t, 1024> block{};
    uint64_t fileSize = 0;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct stat st {};
        // Only a regular file of at least 2048 bytes is accepted, so the subtraction below cannot
        // wrap below zero.
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<uint64_t>(st.st_size) >= kDiskImageTrailerBytes;
        if (ok) {
            fileSize = static_cast<uint64_t>(st.st_size);
            const ssize_t got = ::pread(fd, block.data(), block.size(),
                                        static_cast<off_t>(fileSize - kDiskImageTrailerBytes));
            // A short read counts as a failure, since the block is parsed as a whole. The file is
            // closed before the result is tested, so both outcomes release it.
            ok = got == static_cast<ssize_t>(block.size());
        }
        ::close(fd);
        if (!ok) return nullptr;
    }
    AppState& s = m_state;
    // The list must not be empty, because the new id is taken from its last node. The block must
    // also describe a fixed disk; its detail follows the node record and is parsed from there.
    if (!s.source.m_pDriveList || block[drive_record_offsets::kNodeKind] != NODE_FIXED_DISK) return nullptr;
    DiskDetail disk;
    if (!ParseDiskDetail(
            std::span<const uint8_t>(block.data() + kDriveNodeRecordSize, block.size() - kDriveNodeRecordSize), disk))
        return nullptr;
    // The image's disk sectors are the data before the two trailer blocks.
    disk.sectorCount = (fileSize - kDiskImageTrailerBytes) / 512;
    auto node = std::make_unique<DriveNode>();
    node->id = LastDriveNode(s.source.m_pDriveList)->id + 1;
    node->kind = NODE_DISK_IMAGE;
    node->imagePath = path;
    node->detail = std::move(disk);
    // The list takes the node over from the unique_ptr, and DropResumeNodesOfKinds deletes it
    // after the search.
    DriveNode* added = AppendDriveNode(s.source.m_pDriveList, node.release());
    s.source.m_pDriveCursor = added;
    s.source.m_pCurrentDrive = added;
    s.source.m_llRangeStart = 0;
    // The range covers all of the image's sectors, so the search is not held to the volume chosen
    // before.
    s.source.m_llRangeEnd = added->Disk()->sectorCount;
    return added;
}

void CResumeRecovery::AddImageLostVolumeRows() {
    // Without lost volumes from this image there is nothing to add, and the selection stays as it
    // is.
    if (!m_state.scaninfo.m_bLostInImage) return;
    size_t guard = 0;
    for (DriveNode* n = m_state.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
        if (n->kind != NODE_IMAGE_LOST_QUICK && n->kind != NODE_IMAGE_LOST_DEEP) continue;
        if ((n->flags & NODE_FLAG_FROM_SCANINFO) != 0) continue;
        VolumeDetail* v = n->Volume();
        // A node that already has a row is skipped, so calling this again adds no duplicates.
        if (!v || std::find(m_rowNodes.begin(), m_rowNodes.end(), n) != m_rowNodes.end()) continue;
        // A volume starting at sector 63 is labelled "IMG_Sector_63". The label and type are
        // written into the node, so they stay with it when the rows are built again.
        std::string label = "IMG_Sector_" + std::to_string(v->startSector);
        if (label.size() > kLabelUnits - 1) label.resize(kLabelUnits - 1);
        v->label = label;
        v->typeText = "FIXED_IMG_LOST";
        // The -1 puts the row at the end, so lost volumes come after the partitions.
        AddVolumeRow(n, 1, -1);
    }
    const int last = m_volumeList->GetItemCount() - 1;
    if (last >= 0) {
        m_volumeList->scrollToBottom();
        m_volumeList->selectRow(last);
    }
}

void CResumeRecovery::DropImageLostVolumes() {
    m_state.scaninfo.m_bLostInImage = 0;
    m_btnSearchLost->setEnabled(true);
    // From the bottom up, so that a removal does not shift the rows still to be checked.
    for (int row = static_cast<int>(m_rowNodes.size()) - 1; row >= 0; --row) {
        const DriveNode* n = m_rowNodes[static_cast<size_t>(row)];
        // Whether the list still holds the node is tested first, because its kind may be read only
        // while the node exists.
        if (!DriveListHolds(m_state.source.m_pDriveList, n) ||
            (n->kind != NODE_IMAGE_LOST_QUICK && n->kind != NODE_IMAGE_LOST_DEEP))
            continue;
        m_volumeList->removeRow(row);
        m_rowNodes.erase(m_rowNodes.begin() + row);
        m_rows.Remove(row);
    }
    // The nodes go last: the loop above reads their kinds to find the rows to remove.
    DropResumeNodesOfKinds(m_state, NODE_IMAGE_LOST_QUICK, NODE_IMAGE_LOST_DEEP);
}

void CResumeRecovery::ShowOptions(uint8_t selection) {
    CZOKRADlg* main = CZOKRADlg::Current();
    // Without a main window there is no option panel, so the call does nothing.
    if (!main) return;
    // The panel is opened before it is asked for, and may still be null afterwards, which the next
    // line allows for.
    main->OpenOptionPanel();
    if (CSliderOptionDlg* panel = main->OptionPanel()) panel->ShowOptions(FEATURE_RESUME, selection, TAB_RESUME);
}

void CResumeRecovery::CloseOptions() {
    if (CZOKRADlg* main = CZOKRADlg::Current()) main->CloseOptionPanel();
}

}  // namespace morvane
