#include "gui/start/ZOKRADlg.h"

#include <QMetaObject>
#include <QPainter>
#include <QThread>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "app/AppState.h"
#include "device/DeviceMap.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/start/AboutDlg.h"
#include "gui/start/DeviceWatcher.h"
#include "gui/start/DriveLoad.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SettingsDlg.h"
#include "gui/start/SliderOptionDlg.h"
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

// A chosen source as it can be found again after the drive list is rebuilt:
// its kind, the disk it lies on (a local disk by its device, whose number
// may change when another disk comes or goes), and a volume's first sector.
struct ChosenSource {
    uint8_t kind = 0;
    uint8_t diskByte = 0;
    std::string diskDevice;
    uint64_t startSector = 0;
    bool volume = false;
};

bool IsLocalNode(uint8_t kind) {
    return kind == NODE_FIXED_DISK || kind == NODE_REMOVABLE_DISK || IsLocalVolumeKind(kind);
}

std::string DiskDeviceOf(uint8_t diskByte, const DeviceMap* map) {
    const DiskEntry* d = map ? map->FindDisk(diskByte) : nullptr;
    return d ? d->devicePath : std::string();
}

std::optional<ChosenSource> ChosenSourceOf(const DriveNode* n, const DeviceMap* map) {
    if (!n) return std::nullopt;
    ChosenSource c;
    c.kind = n->kind;
    if (const DiskDetail* d = n->Disk()) {
        c.diskByte = d->driveByte;
    } else if (const VolumeDetail* v = n->Volume()) {
        c.volume = true;
        c.diskByte = v->diskByte;
        c.startSector = v->startSector;
    } else {
        return std::nullopt;
    }
    if (IsLocalNode(n->kind)) {
        c.diskDevice = DiskDeviceOf(c.diskByte, map);
        if (c.diskDevice.empty()) return std::nullopt;  // not a disk of the map: it cannot be told again
    }
    return c;
}

DriveNode* FindChosenSource(AppState& s, const ChosenSource& c, const DeviceMap* map) {
    constexpr size_t kWalkLimit = 1u << 20;
    size_t walked = 0;
    for (DriveNode* n = s.source.m_pDriveList; n && walked < kWalkLimit; n = n->next, ++walked) {
        if (n->kind != c.kind) continue;
        uint8_t diskByte = 0;
        if (const DiskDetail* d = n->Disk()) {
            if (c.volume) continue;
            diskByte = d->driveByte;
        } else if (const VolumeDetail* v = n->Volume()) {
            if (!c.volume || v->startSector != c.startSector) continue;
            diskByte = v->diskByte;
        } else {
            continue;
        }
        if (IsLocalNode(n->kind) ? DiskDeviceOf(diskByte, map) == c.diskDevice : diskByte == c.diskByte) return n;
    }
    return nullptr;
}

std::string LocalDiskDevice(int diskNo, const DeviceMap* map) {
    if (diskNo < 0 || diskNo >= 0x7F) return {};
    return DiskDeviceOf(static_cast<uint8_t>(DRIVE_BYTE_FIRST_DISK + diskNo), map);
}

int LocalDiskNumberOf(const std::string& device, const DeviceMap* map) {
    const DiskEntry* d = map ? map->FindDiskByPath(device) : nullptr;
    return d ? static_cast<int>(d->driveByte) - DRIVE_BYTE_FIRST_DISK : -1;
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

void CZOKRADlg::RefreshAfterDeviceChange() {
    AppState& s = m_app.State();
    s.source.m_bDrivesChanged = 0;
    // What the user chose, found again in the rebuilt list below.
    const std::shared_ptr<const DeviceMap> mapBefore = CurrentDeviceMap();
    const std::optional<ChosenSource> chosen = ChosenSourceOf(s.source.m_pCurrentDrive, mapBefore.get());
    const std::string chosenDisk = LocalDiskDevice(s.source.m_nSelectedDiskNo, mapBefore.get());
    const int sourceKind = s.source.m_nSourceKind;
    s.source.m_nSourceKind = SOURCE_LOCAL;
    QThread::msleep(100);
    RunDriveLoad(m_app, window());

    const std::shared_ptr<const DeviceMap> mapAfter = CurrentDeviceMap();
    DriveNode* again = chosen ? FindChosenSource(s, *chosen, mapAfter.get()) : nullptr;
    const int diskAgain = chosenDisk.empty() ? -1 : LocalDiskNumberOf(chosenDisk, mapAfter.get());
    if (again) {
        s.source.m_pCurrentDrive = again;
        s.source.m_nSourceKind = sourceKind;
    }
    if (diskAgain >= 0) s.source.m_nSelectedDiskNo = diskAgain;
    // The open panel stays while what it was opened for is still there: the
    // chosen source, or Disk Status's chosen disk. Otherwise it goes, with the
    // source it acted on; so does the clone's, whose two disks are chosen
    // afresh on the refilled page.
    if (m_pOptionPanel) {
        const uint8_t feature = m_pOptionPanel->m_nFeature;
        const bool stays = feature == FEATURE_CLONE         ? false
                           : feature == FEATURE_DISK_STATUS ? diskAgain >= 0
                                                            : again != nullptr;
        if (!stays) CloseOptionPanel();
    }
    // The lists hold the old nodes until refreshed; refresh every page now.
    for (StartPage p : {StartPage::Drive, StartPage::Photo, StartPage::Clone, StartPage::Image, StartPage::Status,
                        StartPage::Optical, StartPage::Resume, StartPage::Raid, StartPage::Remote, StartPage::Email}) {
        if (QWidget* page = Page(p))
            if (page->metaObject()->indexOfMethod("RefreshDriveLists()") >= 0)
                QMetaObject::invokeMethod(page, "RefreshDriveLists", Qt::DirectConnection);
    }
    if (m_nCurrentTab == TAB_RECOVERY) {
        m_barRecovery->hide();
        m_barRecovery->show();
    } else if (m_nCurrentTab == TAB_TOOLS) {
        m_barTools->hide();
        m_barTools->show();
    }
}

void CZOKRADlg::paintEvent(QPaintEvent* e) { CStandardDlg::paintEvent(e); }

void CZOKRADlg::moveEvent(QMoveEvent* e) { CStandardDlg::moveEvent(e); }

}  // namespace morvane
