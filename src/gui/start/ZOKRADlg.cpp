#include "gui/start/ZOKRADlg.h"

#include <QMetaObject>
#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "app/AppState.h"
#include "app/AppLifecycle.h"
#include "app/RaidHost.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "optical/OpticalRecords.h"
#include "remote/RemoteAgentClient.h"
#include "gui/start/AboutDlg.h"
#include "gui/start/DeviceWatcher.h"
#include "gui/start/DriveLoad.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SettingsDlg.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/SourceKeys.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace {
CZOKRADlg* g_current = nullptr;

// The one watcher of the run: it keeps watching while task screens run, so
// that a change seen meanwhile is refreshed by the next start screen.
CDeviceWatcher* SharedWatcher(CZOKRAApp& app) {
    static CDeviceWatcher* watcher = nullptr;
    if (!watcher) {
        watcher = new CDeviceWatcher(&app.Application());
        watcher->Poll();  // the state now is the starting point
        QObject::connect(watcher, &CDeviceWatcher::devicesChanged, [] {
            if (CZOKRADlg* main = CZOKRADlg::Current()) main->OnDeviceChange();
            else if (CZOKRAApp* a = CZOKRAApp::Instance()) a->State().source.m_bDrivesChanged = 1;
        });
    }
    return watcher;
}

bool IsLocalLostKind(uint8_t kind) { return kind == NODE_LOST_QUICK || kind == NODE_LOST_DEEP; }

// The lost volumes of local disks kept across the rebuild still carry the
// drive byte of their disk before it: each takes its disk's number now, and
// one whose disk went away leaves the list. A disk keeps its "searched" mark
// while lost volumes of it are listed.
void RenumberKeptLostVolumes(AppState& s, const DiskRenumbering& renumbering) {
    RemoveDriveNodes(s, [&](const DriveNode& n) {
        return IsLocalLostKind(n.kind) && n.Volume() && !renumbering.AfterByte(n.Volume()->diskByte);
    });
    constexpr size_t kWalkLimit = 1u << 20;
    size_t walked = 0;
    bool anyLost = false;
    for (DriveNode* n = s.source.m_pDriveList; n && walked < kWalkLimit; n = n->next, ++walked) {
        if (!IsLocalLostKind(n->kind) || !n->Volume()) continue;
        n->Volume()->diskByte = *renumbering.AfterByte(n->Volume()->diskByte);
        anyLost = true;
    }
    walked = 0;
    for (DriveNode* disk = s.source.m_pDriveList; disk && walked < kWalkLimit; disk = disk->next, ++walked) {
        if ((disk->kind != NODE_FIXED_DISK && disk->kind != NODE_REMOVABLE_DISK) || !disk->Disk()) continue;
        bool searched = false;
        size_t inner = 0;
        for (const DriveNode* n = s.source.m_pDriveList; n && !searched && inner < kWalkLimit; n = n->next, ++inner)
            searched = IsLocalLostKind(n->kind) && n->Volume() && (n->flags & 0xF0) != 0 &&
                       n->Volume()->diskByte == disk->Disk()->driveByte;
        disk->flags = static_cast<uint8_t>((disk->flags & 0x0F) | (searched ? NODE_FLAG_LOST_SEARCHED : 0));
    }
    if (!anyLost) s.scaninfo.m_bLostOnDisk = 0;
}

// The remote disks are numbered on after the local ones as they stood at
// connect: a local disk attached since may hold a number a remote disk has.
// The remote disks then move on past the local ones (their nodes and the
// client's base). Returns by how many drive bytes they moved.
int RenumberRemoteDisks(AppState& s) {
    CRemoteAgentClient* client = s.remote.m_pAgentClient;
    if (!client || !s.remote.m_bRemoteConnected) return 0;
    constexpr size_t kWalkLimit = 1u << 20;
    int lastLocal = DRIVE_BYTE_FIRST_DISK - 1, lastRemote = 0;
    size_t walked = 0;
    for (const DriveNode* n = s.source.m_pDriveList; n && walked < kWalkLimit; n = n->next, ++walked) {
        if ((n->kind == NODE_FIXED_DISK || n->kind == NODE_REMOVABLE_DISK) && n->Disk())
            lastLocal = std::max(lastLocal, static_cast<int>(n->Disk()->driveByte));
        if (n->kind == NODE_REMOTE_DISK && n->Disk()) lastRemote = std::max(lastRemote, static_cast<int>(n->Disk()->driveByte));
    }
    const int shift = lastLocal - client->m_nRemoteDiskBase;
    if (shift <= 0 || lastRemote + shift >= DRIVE_BYTE_RAID) return 0;
    walked = 0;
    for (DriveNode* n = s.source.m_pDriveList; n && walked < kWalkLimit; n = n->next, ++walked) {
        if (n->kind < NODE_REMOTE_DISK || n->kind > NODE_REMOTE_LOST_DEEP) continue;
        if (DiskDetail* d = n->Disk()) d->driveByte = static_cast<uint8_t>(d->driveByte + shift);
        if (VolumeDetail* v = n->Volume()) v->diskByte = static_cast<uint8_t>(v->diskByte + shift);
    }
    client->m_nRemoteDiskBase = lastLocal;
    return shift;
}

// A disk number taken before the rebuild, as it is now (-1: gone).
void Renumber(int& diskNo, const DiskRenumbering& renumbering) {
    if (diskNo >= 0) diskNo = renumbering.After(diskNo);
}

// The RAID set names its member disks by number: each takes its disk's number
// now. False when a member went away (the set is then no longer readable as
// described).
bool RenumberRaidSet(RaidSetState& set, const DiskRenumbering& renumbering) {
    bool whole = true;
    auto member = [&](int32_t& disk) {
        if (disk < 0) return;  // a missing member
        disk = renumbering.After(disk);
        if (disk < 0) whole = false;
    };
    for (RaidMember& m : set.m_raidConfig.members) member(m.nDisk);
    for (RaidMember& m : set.m_enteredRaidMembers) member(m.nDisk);
    for (LdmDiskRecord& d : set.ldm.m_ldmDiskRecords) member(d.nDisk);
    for (LdmRaidLayout& layout : set.ldm.m_ldmLayouts) {
        for (LdmMemberExtent& e : layout.extents) member(e.nDisk);
        for (LdmPartitionExtent& e : layout.partitions) member(e.nDisk);
    }
    for (RaidTrial& t : set.m_raidTrials)
        for (int32_t& d : t.order) member(d);
    for (RaidCandidate& c : set.m_raidCandidates)
        for (int32_t& d : c.order) member(d);
    std::string order;
    int missing = 0;
    for (const RaidMember& m : set.m_enteredRaidMembers) {
        if (m.nDisk >= 0) order += std::to_string(m.nDisk) + "-";
        else order += set.m_raidConfig.nLevel == RAID_LEVEL_6 ? "M" + std::to_string(++missing) + "-" : "M-";
    }
    if (!order.empty()) order.pop_back();
    set.m_strRaidOrder = order;
    return whole;
}

struct PageSlot {
    StartPage page;
    const char* title;
};
constexpr PageSlot kRecoveryPages[] = {
    {StartPage::Drive, "Drive Recovery"}, {StartPage::Optical, "CD DVD Recovery"}, {StartPage::Photo, "Photo Recovery"},
    {StartPage::Email, "Email Recovery"}, {StartPage::Raid, "Raid Recovery"},
};
constexpr PageSlot kToolPages[] = {
    {StartPage::Image, "Create Drive Image"},
    {StartPage::Clone, "Create Disk Clone"},
    {StartPage::Status, "Disk Status"},
    {StartPage::Remote, "Remote Recovery"},
};
}  // namespace

CZOKRADlg::CZOKRADlg(CZOKRAApp& app, QWidget* parent) : CStandardDlg(CR_KEY_GREEN, parent), m_app(app) {
    setObjectName(QStringLiteral("102"));
}

CZOKRADlg::~CZOKRADlg() {
    if (m_pOptionPanel) {
        m_pOptionPanel->hide();
        delete m_pOptionPanel;
        m_pOptionPanel = nullptr;
    }
    if (g_current == this) g_current = nullptr;
}

CZOKRADlg* CZOKRADlg::Current() { return g_current; }

QWidget* CZOKRADlg::Page(StartPage page) const { return m_pages.at(static_cast<size_t>(page)); }

void CZOKRADlg::OnInitDialog() {
    AppState& s = m_app.State();
    g_current = this;
    setWindowTitle(QString::fromStdString(LoadString(IDS_PRODUCT_NAME)));

    m_btnSettings = new CXBitmapButton(this, 1008);
    m_btnSettings->Setup(22, 23, 544, 62, QString(), QString(), 213);
    m_btnSettings->SetTooltip(QString::fromStdString(LoadString(IDS_SETTINGS)), true);
    m_btnAbout = new CXBitmapButton(this, 1007);
    m_btnAbout->Setup(22, 23, 572, 62, QString(), QString(), 214);
    m_btnAbout->SetTooltip(QString::fromStdString(LoadString(IDS_ABOUT)), true);
    m_btnHelp = new CXBitmapButton(this, 1009);
    m_btnHelp->Setup(22, 23, 600, 62, QString(), QString(), 215);
    m_btnHelp->SetTooltip(QString::fromStdString(LoadString(IDS_HELP)), true);
    connect(m_btnSettings, &QAbstractButton::clicked, this, [this] { OnSettings(); });
    connect(m_btnAbout, &QAbstractButton::clicked, this, [this] { OnAbout(); });
    connect(m_btnHelp, &QAbstractButton::clicked, this, [this] { OnHelp(); });

    // The page area (control 1000): template (17, 95) 388 x 325 dialog units.
    m_pPageArea = new QWidget(this);
    m_pPageArea->setObjectName(QStringLiteral("1000"));
    m_pPageArea->setGeometry(DluToPixels(17, 95, 388, 325));
    m_pPageArea->setAutoFillBackground(true);
    QPalette pal = m_pPageArea->palette();
    pal.setColor(QPalette::Window, ColorRef(CR_DIALOG_BACK));
    m_pPageArea->setPalette(pal);

    m_btnTab1 = new CTButton(this, 1001);
    m_btnTab1->Setup(198, 47, 23, 104, QString(), QString(), 170);
    m_btnTab2 = new CTButton(this, 1002);
    m_btnTab2->Setup(198, 47, 219, 104, QString(), QString(), 168);
    m_btnTab3 = new CTButton(this, 1003);
    m_btnTab3->Setup(197, 47, 417, 104, QString(), QString(), 169);
    connect(m_btnTab1, &QAbstractButton::clicked, this, [this] { OnTabRecovery(); });
    connect(m_btnTab2, &QAbstractButton::clicked, this, [this] { OnTabResume(); });
    connect(m_btnTab3, &QAbstractButton::clicked, this, [this] { OnTabTools(); });

    s.scan.m_bPhotoVolume = 0;
    s.scan.m_bPhotoDisk = 0;
    m_btnTab1->SetState(1);
    BuildBarsAndPages();

    m_pWatcher = SharedWatcher(m_app);
    s.start.m_bMainWindowIdle = 1;
    if (s.source.m_bDrivesChanged) RefreshAfterDeviceChange();

    switch (s.start.m_nMainTab) {
    case TAB_RESUME:
        OnTabResume();
        m_btnTab2->SetState(1);
        break;
    case TAB_TOOLS: {
        const int remembered = s.scan.m_nScanMode;
        s.scan.m_nScanMode = SCAN_IDLE;
        if (remembered == SCAN_IMAGE_DONE) {
            OnTabResume();
            m_btnTab2->SetState(1);
        } else {
            OnTabTools();
            m_btnTab3->SetState(1);
        }
        break;
    }
    default:
        OnTabRecovery();
        m_btnTab1->SetState(1);
        break;
    }
}

void CZOKRADlg::BuildBarsAndPages() {
    const QRect barRect(0, 15, m_pPageArea->width(), m_pPageArea->height() - 15);
    m_barRecovery = new CSliderButton(m_app, m_pPageArea, 2);
    m_barRecovery->setGeometry(barRect);
    for (const PageSlot& slot : kRecoveryPages) {
        QWidget* page = CreateStartPage(slot.page, m_app, m_barRecovery);
        m_pages[static_cast<size_t>(slot.page)] = page;
        m_barRecovery->InsertPage(QString::fromLatin1(slot.title), page);
    }
    QWidget* resume = CreateStartPage(StartPage::Resume, m_app, m_pPageArea);
    resume->setGeometry(38, 15, m_pPageArea->width() - 96,
                        std::min(resume->height() + 150, m_pPageArea->height() - 30));
    resume->hide();
    m_pages[static_cast<size_t>(StartPage::Resume)] = resume;
    m_barTools = new CSliderButton(m_app, m_pPageArea, 3);
    m_barTools->setGeometry(barRect);
    for (const PageSlot& slot : kToolPages) {
        QWidget* page = CreateStartPage(slot.page, m_app, m_barTools);
        m_pages[static_cast<size_t>(slot.page)] = page;
        m_barTools->InsertPage(QString::fromLatin1(slot.title), page);
    }
    m_barRecovery->hide();
    m_barTools->hide();
    m_barRecovery->m_bPageOpened = false;
    m_barTools->m_bPageOpened = false;
}

void CZOKRADlg::ShowTab(int tab) {
    CloseOptionPanel();
    AppState& s = m_app.State();
    s.start.m_nMainTab = tab;
    m_bToolsTab = tab == TAB_TOOLS ? 1 : 0;
    if (tab != TAB_RECOVERY) m_btnTab1->SetState(0);
    if (tab != TAB_RESUME) m_btnTab2->SetState(0);
    if (tab != TAB_TOOLS) m_btnTab3->SetState(0);
    CTButton* own = tab == TAB_RECOVERY ? m_btnTab1 : tab == TAB_RESUME ? m_btnTab2 : m_btnTab3;
    own->SetState(1);
    m_barRecovery->setVisible(tab == TAB_RECOVERY);
    m_barTools->setVisible(tab == TAB_TOOLS);
    Page(StartPage::Resume)->setVisible(tab == TAB_RESUME);
    m_nCurrentTab = static_cast<uint8_t>(tab);
    if (tab == TAB_RECOVERY) m_barRecovery->update();
    if (tab == TAB_TOOLS) m_barTools->update();
}

void CZOKRADlg::OnTabRecovery() { ShowTab(TAB_RECOVERY); }
void CZOKRADlg::OnTabResume() { ShowTab(TAB_RESUME); }
void CZOKRADlg::OnTabTools() { ShowTab(TAB_TOOLS); }

void CZOKRADlg::OnAbout() {
    CloseOptionPanel();
    CAboutDlg dlg(m_app, this);
    dlg.DoModal();
}

void CZOKRADlg::OnSettings() {
    CloseOptionPanel();
    CSettings dlg(m_app, this);
    dlg.DoModal();
}

void CZOKRADlg::OnHelp() { OpenHelpContext(m_app.State(), HELP_MAIN_WINDOW); }

void CZOKRADlg::OpenOptionPanel() {
    if (m_bPanelOpen) return;
    m_pOptionPanel = new CSliderOptionDlg(m_app, this);
    m_pOptionPanel->CreatePanel();
    m_pOptionPanel->m_nSlideDelay = 0;
    m_pOptionPanel->m_nSlideSide = 1;
    m_pOptionPanel->SlideOut();
    m_bPanelOpen = 1;
}

void CZOKRADlg::CloseOptionPanel() {
    if (!m_bPanelOpen || !m_pOptionPanel) return;
    CSliderOptionDlg* panel = m_pOptionPanel;
    m_pOptionPanel = nullptr;
    m_bPanelOpen = 0;
    panel->SlideIn();
    panel->hide();
    // A handler of the panel may be on the stack (this call may come from it,
    // or from something that ran inside its question).
    if (panel->HandlerRunning()) panel->DeleteWhenHandlersEnd();
    else panel->deleteLater();
}

void CZOKRADlg::OnDeviceChange() {
    if (g_current != this) return;
    AppState& s = m_app.State();
    s.source.m_bDrivesChanged = 1;
    // A change seen while a refresh runs (its splash and messages pump
    // events) is refreshed after it, never inside it: the rebuild in progress
    // and the numbers it renumbers by belong to that refresh.
    if (m_bRefreshing) return;
    if (!s.start.m_bMainWindowIdle) return;
    if (m_pOptionPanel && m_pOptionPanel->HandlerRunning()) {
        m_bRefreshDeferred = true;
        return;
    }
    RefreshAfterDeviceChange();
}

void CZOKRADlg::OnPanelHandlerEnded() {
    if (!m_bRefreshDeferred) return;
    m_bRefreshDeferred = false;
    // From the event loop, once the handler's own call chain has unwound. A
    // handler that handed over to a task screen leaves the flag set for the
    // next start screen.
    QTimer::singleShot(0, this, [this] {
        const AppState& s = m_app.State();
        if (g_current != this || !s.source.m_bDrivesChanged || !s.start.m_bMainWindowIdle ||
            CScreenNavigator::Instance().HasNext())
            return;
        if (m_pOptionPanel && m_pOptionPanel->HandlerRunning()) {
            m_bRefreshDeferred = true;
            return;
        }
        RefreshAfterDeviceChange();
    });
}

std::optional<QPoint> CZOKRADlg::HeldClickOn(const QWidget* viewport) const {
    if (!m_bRefreshing || !viewport || m_heldClickViewport != viewport) return std::nullopt;
    return m_heldClickPos;
}

void CZOKRADlg::RefreshAfterDeviceChange() {
    if (m_bRefreshing) return;
    m_bRefreshing = true;
    const bool newDisk = RefreshOnce();
    m_bRefreshing = false;
    // The click made while the list was rebuilt, on the row it was made on:
    // the rows kept their places.
    const QPointer<QWidget> clicked = m_heldClickViewport;
    m_heldClickViewport = nullptr;
    if (clicked && clicked->isVisible() && g_current == this) {
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent click(type, m_heldClickPos, clicked->mapToGlobal(m_heldClickPos), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            if (!clicked) break;
            QApplication::sendEvent(clicked, &click);
        }
    }
    // A disk just attached is read again once it has settled.
    if (newDisk && m_settleDelay.count() > 0)
        QTimer::singleShot(m_settleDelay, this, [this] {
            if (g_current != this) return;
            m_app.State().source.m_bDrivesChanged = 1;
            OnDeviceChange();
        });
    // Another change came meanwhile: refreshed once this one's call chain has
    // unwound.
    AppState& s = m_app.State();
    if (s.source.m_bDrivesChanged)
        QTimer::singleShot(0, this, [this] {
            if (g_current == this && m_app.State().source.m_bDrivesChanged) OnDeviceChange();
        });
}

bool CZOKRADlg::RefreshOnce() {
    AppState& s = m_app.State();
    s.source.m_bDrivesChanged = 0;
    // What the user chose, found again by its identity in the rebuilt list
    // below: the numbers of the disks move when one comes or goes before them.
    const std::shared_ptr<const DeviceMap> mapBefore = CurrentDeviceMap();
    const std::optional<SourceKey> chosen = s.source.m_pCurrentDrive && mapBefore
                                                ? SourceKeyOf(*s.source.m_pCurrentDrive, *mapBefore)
                                                : std::nullopt;
    const int sourceKind = s.source.m_nSourceKind;
    s.source.m_nSourceKind = SOURCE_LOCAL;
    QThread::msleep(100);
    m_heldClickViewport = nullptr;
    if (const std::optional<HeldClick> held = RunDriveLoadOver(m_app, window())) {
        m_heldClickViewport = held->viewport;
        m_heldClickPos = held->pos;
    }

    const std::shared_ptr<const DeviceMap> mapAfter = CurrentDeviceMap();
    bool newDisk = false;
    if (mapBefore && mapAfter)
        for (const DiskEntry& d : mapAfter->disks) {
            const DiskKey key = DiskKeyOf(d);
            newDisk = newDisk || std::none_of(mapBefore->disks.begin(), mapBefore->disks.end(),
                                              [&](const DiskEntry& b) { return DiskKeyOf(b) == key; });
        }
    m_lastRenumbering = mapBefore && mapAfter ? DiskRenumbering(*mapBefore, *mapAfter) : DiskRenumbering();
    RenumberKeptLostVolumes(s, m_lastRenumbering);
    m_lastRenumbering.SetRemoteShift(RenumberRemoteDisks(s));
    Renumber(s.source.m_nSelectedDiskNo, m_lastRenumbering);
    const bool selectedDiskKept = s.source.m_nSelectedDiskNo >= 0;
    Renumber(s.disktools.m_nCloneSourceDisk, m_lastRenumbering);
    Renumber(s.disktools.m_nCloneDestDisk, m_lastRenumbering);
    bool raidMemberGone = false;
    if (s.raid.m_bRaidDrivesPresent || s.raid.m_bRaidConstructed) {
        RaidSetState& set = RaidSetOf(s);
        // Each member by its disk's identity in the map its number is of: a
        // set is gone only when a disk of its own went away.
        const std::shared_ptr<const DeviceMap> numbersOf = s.raid.m_pRaidNumberMap;
        const DiskRenumbering members = numbersOf && mapAfter ? DiskRenumbering(*numbersOf, *mapAfter)
                                                              : m_lastRenumbering;
        if (RenumberRaidSet(set, members)) {
            s.raid.m_pRaidNumberMap = mapAfter;
            // Members not opened yet are opened by their numbers now.
            if (CurrentRaidDisk(s)) RebuildRaidDisk(s);
        } else {
            // A member went away: nothing is read from the set until it is
            // described again over the disks attached now.
            raidMemberGone = true;
            RemoveDriveNodes(s, [](const DriveNode& n) { return n.kind >= NODE_RAID_DRIVE && n.kind <= NODE_RAID_LOST_DEEP; });
            SetCurrentRaidDisk(s, nullptr);
            set = RaidSetState{};
            s.raid.m_pRaidNumberMap = nullptr;
            s.raid.m_bRaidDrivesPresent = 0;
            s.raid.m_bRaidConstructed = 0;
            s.raid.m_bRaidListsStale = 1;
            s.scaninfo.m_bLostOnRaid = 0;
        }
    }
    DriveNode* again =
        chosen && mapAfter ? FindSource(s.source.m_pDriveList, m_lastRenumbering.Follow(*chosen), *mapAfter) : nullptr;
    if (again) {
        s.source.m_pCurrentDrive = again;
        s.source.m_nSourceKind = sourceKind;
    } else if (!DriveListHolds(s.source.m_pDriveList, s.source.m_pCurrentDrive)) {
        s.source.m_pCurrentDrive = nullptr;
    }
    // The lists hold the old nodes until refreshed; refresh every page now.
    // Each keeps its chosen row and scroll where that row is still listed.
    for (StartPage p : {StartPage::Drive, StartPage::Photo, StartPage::Clone, StartPage::Image, StartPage::Status,
                        StartPage::Optical, StartPage::Resume, StartPage::Raid, StartPage::Remote, StartPage::Email}) {
        if (QWidget* page = Page(p))
            if (page->metaObject()->indexOfMethod("RefreshDriveLists()") >= 0)
                QMetaObject::invokeMethod(page, "RefreshDriveLists", Qt::DirectConnection);
    }
    emit drivesRefreshed();
    m_lastRenumbering = DiskRenumbering();  // it names the numbers of this refresh only
    // The open panel stays while what it was opened for is still there (the
    // clone's: both its disks), and names it as it is numbered now.
    // Otherwise it goes, with a word that what it named went away.
    QString goneText;
    if (m_pOptionPanel) {
        const uint8_t feature = m_pOptionPanel->m_nFeature;
        const uint8_t selection = m_pOptionPanel->m_nSelection;
        const uint8_t tab = m_pOptionPanel->m_nTab;
        bool stays = again != nullptr;
        if (feature == FEATURE_CLONE)
            stays = s.disktools.m_nCloneSourceDisk >= 0 && s.disktools.m_nCloneDestDisk >= 0;
        else if (feature == FEATURE_DISK_STATUS) stays = selectedDiskKept;
        else if (feature == FEATURE_OPTICAL)
            stays = s.optical.m_pOpticalDrives && s.optical.m_pOpticalDrives->Selected();
        else if (feature == FEATURE_RESUME)  // the page opens its file again and finds its row
            stays = selection == SELECT_SAVED_SCAN || s.source.m_pCurrentDrive != nullptr;
        if (stays) {
            m_pOptionPanel->PlaceMediaLine(ComputeOptionLayout(s, feature, selection, tab).mediaLine);
        } else {
            if (chosen || feature == FEATURE_OPTICAL || feature == FEATURE_DISK_STATUS || feature == FEATURE_CLONE)
                if (const auto* media = qobject_cast<const QLabel*>(m_pOptionPanel->Control(IDC_PANEL_MEDIA)))
                    goneText = media->text();
            CloseOptionPanel();
        }
    }
    if (m_nCurrentTab == TAB_RECOVERY) {
        m_barRecovery->hide();
        m_barRecovery->show();
    } else if (m_nCurrentTab == TAB_TOOLS) {
        m_barTools->hide();
        m_barTools->show();
    }
    if (!goneText.isEmpty())
        ShowMessage(window(), QStringLiteral("The source chosen is no longer attached.\n%1").arg(goneText),
                    IDB_MSG_INFO, MSGBOX_OK);
    if (raidMemberGone)
        ShowMessage(window(),
                    QStringLiteral("A member disk of the RAID set is no longer attached. Reconstruct the RAID "
                                   "over the disks attached now."),
                    IDB_MSG_INFO, MSGBOX_OK);
    return newDisk;
}

bool CZOKRADlg::focusNextPrevChild(bool next) {
    QWidget* from = focusWidget();
    if (next && m_pOptionPanel && m_pOptionPanel->isVisible() && qobject_cast<QAbstractItemView*>(from) &&
        m_pOptionPanel->FocusFirstAction(from))
        return true;
    return CStandardDlg::focusNextPrevChild(next);
}

void CZOKRADlg::paintEvent(QPaintEvent* e) { CStandardDlg::paintEvent(e); }

void CZOKRADlg::moveEvent(QMoveEvent* e) { CStandardDlg::moveEvent(e); }

}  // namespace morvane
