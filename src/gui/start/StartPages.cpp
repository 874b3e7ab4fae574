/*
 * Shows the pages on which a recovery source is picked, and turns a pick into the application's
 * current source. CreateStartPage tries a registered factory first and falls back to a built-in
 * page. A CSourcePage builds its controls by its kind and then fills them from the linked drive
 * list, leaving out controls its kind did not make. Rows and box entries carry the address of
 * their node, so the page must be refilled when the drive list is rebuilt. Clicks, keyboard moves
 * and SelectRow end in the same handlers, which write the source into AppState before they open
 * the option panel.
 */
#include "gui/start/StartPages.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <array>

#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/start/DiskImagePage.h"
#include "gui/start/ResumeRecovery.h"
#include "gui/start/Screens.h"
#include "gui/start/SectorRangeDialog.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/SourceRows.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

namespace {
// One slot for each StartPage value, indexed by its number. An empty slot means the built-in page.
// kStartPageCount has to grow with the enum, since at() throws for an index past the end.
std::array<StartPageFactory, kStartPageCount> g_factories;

constexpr int kPageHeight = 250;

bool IsLocalDiskKind(uint8_t k) { return k == NODE_FIXED_DISK || k == NODE_REMOVABLE_DISK; }

// The id becomes the object name as decimal text, so 1001 gives "1001", by which the list can be
// found among the page's children. The parent owns the list.
QTreeWidget* MakeList(QWidget* parent, const QStringList& headers, int id) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QString::number(id));
    list->setHeaderLabels(headers);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->header()->setStretchLastSection(true);
    list->setStyleSheet(
        QStringLiteral("QTreeWidget { background: white; alternate-background-color: rgb(241,255,244); }"));
    // The alternate colour of the style sheet is painted only while this is on.
    list->setAlternatingRowColors(true);
    return list;
}

QString SizeText(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// RAID and remote volumes have kinds of their own, which ListsVolume tests by range instead.
bool IsLocalVolumeKind(uint8_t k) {
    return k == NODE_VOLUME || k == NODE_LOST_QUICK || k == NODE_LOST_DEEP || k == NODE_RAW_VOLUME;
}

void OpenSourceOptions(uint8_t feature, uint8_t selection, uint8_t tab) {
    CZOKRADlg* main = CZOKRADlg::Current();
    if (!main) return;
    main->OpenOptionPanel();
    // The panel is asked for after OpenOptionPanel has run, and a null one leaves the options
    // unshown.
    if (CSliderOptionDlg* panel = main->OptionPanel()) panel->ShowOptions(feature, selection, tab);
}

// Runs again for each page created. The test makes the repeats harmless and keeps a hook that
// another part has registered earlier.
void RegisterStartScreenDialogs() {
    if (!HasTaskScreen(TaskScreen::SpecifiedRegion))
        SetTaskScreenHook(TaskScreen::SpecifiedRegion, [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) {
            return RunSpecifiedRegion(app, parent);
        });
}

namespace {
// Read while an Email page is being built, so a factory set later does not alter a page that
// already exists.
EmailPageFactory g_emailPageFactory;
}  // namespace

void SetEmailPageFactory(EmailPageFactory factory) { g_emailPageFactory = std::move(factory); }

// Affects pages created afterwards. Storing an empty factory brings the built-in page back.
void SetStartPageFactory(StartPage page, StartPageFactory factory) {
    g_factories.at(static_cast<size_t>(page)) = std::move(factory);
}

QWidget* CreateStartPage(StartPage page, CZOKRAApp& app, QWidget* parent) {
    RegisterStartScreenDialogs();
    const StartPageFactory& f = g_factories.at(static_cast<size_t>(page));
    if (f) {
        // A factory may decline by returning null, and the built-in page is then made as if none
        // were registered.
        if (QWidget* w = f(app, parent)) return w;
    }
    if (page == StartPage::Resume) return new CResumeRecovery(app, parent);
    if (page == StartPage::Image) return new CDiskImage(app, parent);
    return new CSourcePage(app, page, parent);
}

// A drive byte of 0x81 gives "Disk No 1", followed by the disk's name if it has one and then its
// size, parted by two spaces. A node without disk detail gives an empty text.
QString DiskRowText(const DriveNode& node) {
    const DiskDetail* d = node.Disk();
    if (!d) return {};
    QString name = QStringLiteral("Disk No ") + QString::number(static_cast<int>(d->driveByte) - 0x80);
    const std::string listName = DiskListName(*d);
    if (!listName.empty()) name += QStringLiteral("  ") + QString::fromStdString(listName);
    return name + QStringLiteral("  ") + SizeText(d->sizeText);
}

// Disk number 2 is looked up as drive byte 0x82. Only nodes of the fixed disk kind that carry disk
// detail are compared, and the first match is returned.
const DriveNode* LocalDiskNumbered(const AppState& app, int diskNo) {
    constexpr size_t kWalkLimit = 1u << 20;  // a damaged (cyclic) list ends the walk here
    size_t walked = 0;
    for (const DriveNode* n = app.source.m_pDriveList; n && walked < kWalkLimit; n = n->next, ++walked)
        if (n->kind == NODE_FIXED_DISK && n->Disk() && n->Disk()->driveByte == 0x80 + diskNo) return n;
    return nullptr;
}

CSourcePage::CSourcePage(CZOKRAApp& app, StartPage kind, QWidget* parent) : QWidget(parent), m_app(app), m_kind(kind) {
    // The name holds the enum's number, so the RAID page is "page:4". Reordering StartPage changes
    // these names.
    setObjectName(QStringLiteral("page:") + QString::number(static_cast<int>(kind)));
    // A child widget does not paint its own background unless told to; without this the Window
    // colour set below would not show.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ColorRef(CR_DIALOG_BACK));
    setPalette(pal);
    setFont(DialogFont());
    // Comes before Build, which may enlarge the page from this size to fit an embedded e-mail
    // page.
    resize(488, kPageHeight);
    Build();
    // Needs the controls that Build made, since the refill skips lists and boxes that are still
    // null.
    RefreshDriveLists();
}

// The feature number handed to the option panel. The switch has no default, so a compiler that
// checks enum switches can point out a page added without a feature.
uint8_t CSourcePage::Feature() const {
    switch (m_kind) {
    case StartPage::Drive: return FEATURE_DRIVE;
    case StartPage::Optical: return FEATURE_OPTICAL;
    case StartPage::Photo: return FEATURE_PHOTO;
    case StartPage::Raid: return FEATURE_RAID;
    case StartPage::Resume: return FEATURE_RESUME;
    case StartPage::Image: return FEATURE_IMAGE;
    case StartPage::Clone: return FEATURE_CLONE;
    case StartPage::Status: return FEATURE_DISK_STATUS;
    case StartPage::Remote: return FEATURE_REMOTE;
    case StartPage::Email: return FEATURE_DRIVE;
    }
    return FEATURE_DRIVE;
}

// Drive, optical, photo, RAID and e-mail pages fall to the default, the recovery tab.
uint8_t CSourcePage::Tab() const {
    switch (m_kind) {
    case StartPage::Resume: return TAB_RESUME;
    case StartPage::Image:
    case StartPage::Clone:
    case StartPage::Status:
    case StartPage::Remote: return TAB_TOOLS;
    default: return TAB_RECOVERY;
    }
}

bool CSourcePage::ListsVolume(const DriveNode& n) const {
    switch (m_kind) {
    case StartPage::Drive:
    case StartPage::Photo:
    case StartPage::Image: return IsLocalVolumeKind(n.kind);
    // The range test relies on the RAID volume kinds being numbered without a gap for other kinds:
    // whatever lies between the two ends is listed as a volume. The remote kinds below follow the
    // same rule.
    case StartPage::Raid: return n.kind >= NODE_RAID_VOLUME && n.kind <= NODE_RAID_LOST_DEEP;
    case StartPage::Remote: return n.kind >= NODE_REMOTE_VOLUME && n.kind <= NODE_REMOTE_LOST_DEEP;
    default: return false;
    }
}

// Kinds not named here, such as optical and e-mail, list no disks, so a refill adds nothing for
// them.
bool CSourcePage::ListsDisk(const DriveNode& n) const {
    switch (m_kind) {
    case StartPage::Drive:
    case StartPage::Photo:
    case StartPage::Image:
    case StartPage::Status:
    case StartPage::Clone: return IsLocalDiskKind(n.kind);
    case StartPage::Raid: return n.kind == NODE_RAID_DRIVE;
    case StartPage::Remote: return n.kind == NODE_REMOTE_DISK;
    default: return false;
    }
}

// Makes the controls for the page's kind and leaves the other member pointers null. The rest of
// the class tests those pointers instead of asking for the kind again, so a new kind needs only
// the controls it uses.
void CSourcePage::Build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);
    const QFont heading = ArialFont(14, true);
    auto addHeading = [&](const QString& text) {
        auto* l = new QLabel(text, this);
        l->setFont(heading);
        layout->addWidget(l);
    };
    const QStringList volumeHeaders = {QStringLiteral("Volume"), QStringLiteral("Label"), QStringLiteral("File System"),
                                       QStringLiteral("Size")};
    const QStringList diskHeaders = {QStringLiteral("Disk"), QStringLiteral("Model"), QStringLiteral("Size")};
    switch (m_kind) {
    case StartPage::Drive:
    case StartPage::Photo:
    case StartPage::Image:
    case StartPage::Raid:
    case StartPage::Remote:
        addHeading(QStringLiteral("Select a volume:"));
        m_volumes = MakeList(this, volumeHeaders, 1001);
        // The stretch factors 3 and 2 give the volume list three fifths of the height the two
        // lists share.
        layout->addWidget(m_volumes, 3);
        addHeading(QStringLiteral("Or select a physical disk:"));
        m_disks = MakeList(this, diskHeaders, 1002);
        layout->addWidget(m_disks, 2);
        if (m_kind == StartPage::Raid || m_kind == StartPage::Remote) {
            auto* button = new QPushButton(
                m_kind == StartPage::Raid ? QStringLiteral("Build RAID...") : QStringLiteral("Connect..."), this);
            button->setObjectName(QStringLiteral("connect"));
            layout->addWidget(button, 0, Qt::AlignRight);
            const TaskScreen screen = m_kind == StartPage::Raid ? TaskScreen::RaidBuildForm : TaskScreen::RemoteConnect;
            connect(button, &QPushButton::clicked, this, [this, screen] {
                // The form may have added drives, so the lists are refilled, but only when it
                // ended with IDOK.
                if (RunTaskScreen(screen, m_app, window()) == IDOK) RefreshDriveLists();
            });
        }
        break;
    case StartPage::Resume: break;  // CResumeRecovery
    case StartPage::Status:
        addHeading(QStringLiteral("Select a physical disk:"));
        m_disks = MakeList(this, diskHeaders, 1002);
        layout->addWidget(m_disks, 1);
        break;
    case StartPage::Clone: {
        addHeading(QStringLiteral("Source disk:"));
        m_cloneSource = new QComboBox(this);
        m_cloneSource->setObjectName(QStringLiteral("1003"));
        layout->addWidget(m_cloneSource);
        addHeading(QStringLiteral("Destination disk:"));
        m_cloneDest = new QComboBox(this);
        m_cloneDest->setObjectName(QStringLiteral("1004"));
        layout->addWidget(m_cloneDest);
        layout->addStretch(1);
        // The activated signal comes from a user's choice and not from changes made in code. With
        // currentIndexChanged, each refill of the boxes would run OnCloneChosen and open the
        // panel.
        connect(m_cloneSource, QOverload<int>::of(&QComboBox::activated), this, [this] { OnCloneChosen(); });
        connect(m_cloneDest, QOverload<int>::of(&QComboBox::activated), this, [this] { OnCloneChosen(); });
        break;
    }
    case StartPage::Optical:
        m_note = new QLabel(
            QStringLiteral("No optical media found.\nInsert a CD, DVD or Blu-ray disc to recover its files."), this);
        layout->addWidget(m_note);
        layout->addStretch(1);
        break;
    case StartPage::Email: {
        // An unset factory and one that returns null both lead to the note and button below.
        if (QWidget* emailPage = g_emailPageFactory ? g_emailPageFactory(m_app, this) : nullptr) {
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(emailPage, 0, Qt::AlignLeft | Qt::AlignTop);
            layout->addStretch(1);
            // Grows the page where the embedded one is larger and never shrinks it: 488 by 250
            // around a page of 600 by 200 becomes 600 by 250.
            resize(qMax(width(), emailPage->width()), qMax(height(), emailPage->height()));
            break;
        }
        m_note = new QLabel(
            QStringLiteral("Recover deleted e-mail from Outlook (PST) and Outlook Express (DBX) files."), this);
        m_note->setWordWrap(true);
        layout->addWidget(m_note);
        auto* start = new QPushButton(QStringLiteral("Start Recovery"), this);
        start->setObjectName(QStringLiteral("start"));
        layout->addWidget(start, 0, Qt::AlignLeft);
        layout->addStretch(1);
        connect(start, &QPushButton::clicked, this, [] {
            CZOKRADlg* main = CZOKRADlg::Current();
            if (!main) return;
            main->CloseOptionPanel();
            // The next screen is queued before the window closes. The function takes the
            // application as its argument and captures nothing of this page, so it does not depend
            // on the page still existing when it runs.
            CScreenNavigator::Instance().SetNext(
                [](CZOKRAApp& app) { RunTaskScreen(TaskScreen::EmailRecovery, app, nullptr); });
            main->CloseWithParent();
        });
        break;
    }
    }
    if (m_volumes)
        connect(m_volumes, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* it) { OnVolumeClicked(it); });
    if (m_disks) connect(m_disks, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* it) { OnDiskClicked(it); });
    // A row reached by the keyboard is chosen as a click chooses it.
    if (m_volumes)
        OnKeyboardRowMove(m_volumes, [this](int row) { OnVolumeClicked(m_volumes->topLevelItem(row)); });
    // A row out of range gives a null item, which the click handlers ignore.
    if (m_disks) OnKeyboardRowMove(m_disks, [this](int row) { OnDiskClicked(m_disks->topLevelItem(row)); });
}

// Refills the controls from the drive list in a fixed order: hold the old rows, clear, append,
// size the columns, restore. Holding has to come first because it reads the keys and the view that
// clearing discards.
void CSourcePage::RefreshDriveLists() {
    AppState& s = m_app.State();
    const CSourceRows::Held volumesHeld = m_volumeRows.Hold(m_volumes);
    const CSourceRows::Held disksHeld = m_diskRows.Hold(m_disks);
    m_volumeRows.Clear();
    m_diskRows.Clear();
    if (m_volumes) m_volumes->clear();
    if (m_disks) m_disks->clear();
    if (m_cloneSource) m_cloneSource->clear();
    if (m_cloneDest) m_cloneDest->clear();
    size_t guard = 0;
    // The count ends the walk after 1048576 nodes, so a list that loops back on itself cannot hang
    // the page.
    for (DriveNode* n = s.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
        // The node's address travels as a plain 64-bit number, which a QVariant can hold without
        // DriveNode being registered as a type. NodeOf turns it back.
        const QVariant ref = QVariant::fromValue(static_cast<quint64>(reinterpret_cast<quintptr>(n)));
        if (m_volumes && ListsVolume(*n) && n->Volume()) {
            const VolumeDetail& v = *n->Volume();
            auto* item = new QTreeWidgetItem(m_volumes,
                                             {QString::fromStdString(v.rootPath), QString::fromStdString(v.label),
                                              QString::fromStdString(v.fsName), SizeText(v.sizeText)});
            item->setData(0, Qt::UserRole, ref);
            // Must go with each item added: the key at an index describes the row at that index.
            m_volumeRows.Append(*n);
        }
        if (ListsDisk(*n) && n->Disk()) {
            const DiskDetail& d = *n->Disk();
            const QString name = QStringLiteral("Disk No ") + QString::number(static_cast<int>(d.driveByte) - 0x80);
            // A disk without identity data shows its drive letters in the model column instead.
            const QString model = d.identity ? QString::fromStdString(DiskListName(d))
                                             : QString::fromStdString(d.driveLetters);
            if (m_disks) {
                auto* item = new QTreeWidgetItem(m_disks, {name, model, SizeText(d.sizeText)});
                item->setData(0, Qt::UserRole, ref);
                m_diskRows.Append(*n);
            }
            if (m_cloneSource) m_cloneSource->addItem(DiskRowText(*n), ref);
            if (m_cloneDest) m_cloneDest->addItem(DiskRowText(*n), ref);
        }
    }
    // The last column is left out because it stretches to fill the list. With four columns, 0 to 2
    // are sized.
    for (QTreeWidget* list : {m_volumes, m_disks})
        if (list)
            for (int c = 0; c < list->columnCount() - 1; ++c) list->resizeColumnToContents(c);
    // Done after the rows and their widths are complete. The held row is chosen again without a
    // click's signals, so a device change does not open the option panel.
    m_volumeRows.Restore(m_volumes, volumesHeld);
    m_diskRows.Restore(m_disks, disksHeld);
    // Adding the first entry to an empty box makes it current. Index -1 undoes that, so no disk
    // looks chosen until the user picks one.
    if (m_cloneSource) m_cloneSource->setCurrentIndex(-1);
    if (m_cloneDest) m_cloneDest->setCurrentIndex(-1);
}

namespace {
// A row without stored data yields 0 and so a null node. The address is not checked in any other
// way, so it must belong to a node that still exists.
DriveNode* NodeOf(const QVariant& v) { return reinterpret_cast<DriveNode*>(static_cast<quintptr>(v.toULongLong())); }

// Makes the whole source the region and the range, dropping an earlier part selection. The end is
// one past the last sector: 2048 sectors give 0 to 2048 and 1048576 bytes. The disk's count wins
// if a node has both details, and a node with neither gets an empty range. The node must not be
// null.
void ChooseSource(AppState& s, DriveNode* node) {
    s.source.m_pCurrentDrive = node;
    uint64_t sectors = 0;
    if (const VolumeDetail* v = node->Volume()) sectors = v->sectorCount;
    if (const DiskDetail* d = node->Disk()) sectors = d->sectorCount;
    s.source.m_llRegionStart = s.source.m_llRangeStart = 0;
    s.source.m_llRegionEnd = s.source.m_llRangeEnd = sectors;
    s.source.m_llRegionBytes = sectors * 512;
}
}  // namespace

void CSourcePage::OnVolumeClicked(QTreeWidgetItem* item) {
    if (!item) return;
    DriveNode* node = NodeOf(item->data(0, Qt::UserRole));
    if (!node) return;
    ChooseSource(m_app.State(), node);
    // The two lists share one choice, so the other list's mark is removed. This does not emit
    // itemClicked and so does not call the other handler.
    if (m_disks) m_disks->clearSelection();
    OpenSourceOptions(Feature(), SELECT_VOLUME, Tab());
}

void CSourcePage::OnDiskClicked(QTreeWidgetItem* item) {
    if (!item) return;
    DriveNode* node = NodeOf(item->data(0, Qt::UserRole));
    if (!node) return;
    AppState& s = m_app.State();
    ChooseSource(s, node);
    // The disk's number is stored besides the node. Choosing a volume leaves this number as it
    // was.
    if (const DiskDetail* d = node->Disk()) s.source.m_nSelectedDiskNo = static_cast<int>(d->driveByte) - 0x80;
    if (m_volumes) m_volumes->clearSelection();
    OpenSourceOptions(Feature(), SELECT_DISK, Tab());
}

// Runs after a choice in either box, so the other may still be at -1. That side then counts as
// null and its stored disk number is left alone.
void CSourcePage::OnCloneChosen() {
    if (!m_cloneSource || !m_cloneDest) return;
    AppState& s = m_app.State();
    DriveNode* src = m_cloneSource->currentIndex() >= 0 ? NodeOf(m_cloneSource->currentData()) : nullptr;
    DriveNode* dst = m_cloneDest->currentIndex() >= 0 ? NodeOf(m_cloneDest->currentData()) : nullptr;
    if (src && src->Disk()) {
        s.disktools.m_nCloneSourceDisk = static_cast<int>(src->Disk()->driveByte) - 0x80;
        // Only the source disk becomes the current drive; the destination is kept by its number
        // alone.
        s.source.m_pCurrentDrive = src;
    }
    if (dst && dst->Disk()) s.disktools.m_nCloneDestDisk = static_cast<int>(dst->Disk()->driveByte) - 0x80;
    OpenSourceOptions(FEATURE_CLONE, SELECT_DISK, TAB_TOOLS);
}

// Returns false when the page lacks that list or the row is out of range. Any list number other
// than 0 means the disks.
bool CSourcePage::SelectRow(int list, int row) {
    QTreeWidget* w = list == 0 ? m_volumes : m_disks;
    if (!w || row < 0 || row >= w->topLevelItemCount()) return false;
    QTreeWidgetItem* item = w->topLevelItem(row);
    w->setCurrentItem(item);
    // Setting the current item is not a click, so the signal is emitted by hand to run the handler
    // that stores the source.
    emit w->itemClicked(item, 0);
    return true;
}

// Compares the text of column 2, the file system column, so it depends on the column order in
// Build and RefreshDriveLists. The match is exact, including case, and follows the order of the
// rows as shown.
bool CSourcePage::SelectVolumeByFs(const QString& fsName) {
    if (!m_volumes) return false;
    for (int i = 0; i < m_volumes->topLevelItemCount(); ++i)
        if (m_volumes->topLevelItem(i)->text(2) == fsName) return SelectRow(0, i);
    return false;
}

}  // namespace morvane
