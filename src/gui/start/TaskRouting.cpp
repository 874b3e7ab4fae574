/*
 * Carries a choice made in the start screen's option panel on to the screen or console that does
 * the work. Screens are reached through a table of hooks set at run time, and one without a hook
 * ends in a notice and IDCANCEL. The scan, imaging and cloning buttons check that no sub-dialog is
 * open, record the choice in AppState and then go through HandOver, which closes the panel and the
 * start screen with the next step queued. The lost volume search and the panel's links run their
 * screens over the start screen instead.
 */
#include "gui/start/TaskRouting.h"

#include <QRadioButton>
#include <QThread>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "device/DriveRecords.h"
#include "device/SourcePlacement.h"
#include "optical/OpticalRecords.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "res/StringIds.h"
#include "signatures/HeaderList.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {
// One slot for each TaskScreen value, indexed by its number; kTaskScreenCount must cover the
// highest, since at() throws beyond it.
std::array<TaskScreenHook, kTaskScreenCount> g_hooks;
ConsoleHook g_consoleHook;

constexpr uint64_t kImageTrailerBytes = 2048;  // the image's two 1024-byte trailer blocks

// A list that was never made counts as empty, so callers build one in both cases.
bool HeaderListEmpty(const std::shared_ptr<HeaderList>& list) { return !list || list->empty(); }
}  // namespace

// ---- hooks ---------------------------------------------------------------------

QString NotAvailableText() { return QStringLiteral("This feature is not available in this version."); }

// Replaces whatever was set before. An empty hook makes the screen unavailable again.
void SetTaskScreenHook(TaskScreen screen, TaskScreenHook hook) {
    g_hooks.at(static_cast<size_t>(screen)) = std::move(hook);
}

bool HasTaskScreen(TaskScreen screen) { return static_cast<bool>(g_hooks.at(static_cast<size_t>(screen))); }

// The hook's result goes back unchanged. A missing screen gives IDCANCEL, so callers that act on
// IDOK do nothing more.
int RunTaskScreen(TaskScreen screen, CZOKRAApp& app, QWidget* parent, const TaskArgs& args) {
    const TaskScreenHook& hook = g_hooks.at(static_cast<size_t>(screen));
    if (hook) return hook(app, parent, args);
    ShowMessage(parent, NotAvailableText(), IDB_MSG_INFO, MSGBOX_OK);
    return IDCANCEL;
}

void SetRecoveryConsoleHook(ConsoleHook hook) { g_consoleHook = std::move(hook); }

void OpenRecoveryConsole(CZOKRAApp& app) {
    if (g_consoleHook) {
        g_consoleHook(app);
        return;
    }
    ShowMessage(nullptr, NotAvailableText(), IDB_MSG_INFO, MSGBOX_OK);
}

// ---- rules ------------------------------------------------------------------------

void ChooseReturnTab(AppState& app, bool keepResumeTab) {
    // Image sources come back to the resume tab and other sources to the recovery tab. With
    // keepResumeTab set, a user who started on the resume tab stays there. Without a current drive
    // the tab is left as it is.
    if (app.source.m_pCurrentDrive && !(keepResumeTab && app.start.m_nMainTab == TAB_RESUME)) {
        const uint8_t kind = app.source.m_pCurrentDrive->kind;
        app.start.m_nMainTab = (kind >= NODE_DISK_IMAGE && kind <= NODE_IMAGE_LOST_DEEP) ? TAB_RESUME : TAB_RECOVERY;
    }
    // Comes last so that it wins: a remote source returns to the tools tab even where the resume
    // tab was kept.
    if (app.source.m_nSourceKind == SOURCE_REMOTE) app.start.m_nMainTab = TAB_TOOLS;
}

// The first button stands for FAT, while the second one's meaning is read from its caption, which
// must be exactly "NTFS" or "exFAT". With neither button checked, the earlier choice is returned.
int ScanAsChoice(bool firstChecked, bool secondChecked, const QString& secondText, int current) {
    if (firstChecked) return SCAN_AS_FAT;
    if (secondChecked) {
        if (secondText == QLatin1String("NTFS")) return SCAN_AS_NTFS;
        if (secondText == QLatin1String("exFAT")) return SCAN_AS_EXFAT;
        return SCAN_AS_NONE;
    }
    return current;
}

// The needed size leaves the trailer out, and the test adds it. A region from 0 to 2048 needs
// 1048576 bytes, and enough is true from 1050624 free bytes upwards.
ImageSpaceCheck CheckImageSpace(uint64_t regionStart, uint64_t regionEnd, uint64_t freeBytes) {
    ImageSpaceCheck c;
    // A range whose end lies before its start has nothing to image; it must
    // not wrap round to a huge size.
    const uint64_t sectors = regionEnd >= regionStart ? regionEnd - regionStart : 0;
    // Capped so that neither the multiplication nor the later addition of the trailer can
    // overflow: the largest needed size plus 2048 is exactly UINT64_MAX.
    c.needed = sectors > (UINT64_MAX - kImageTrailerBytes) / 512 ? UINT64_MAX - kImageTrailerBytes : sectors * 512;
    c.available = freeBytes;
    c.enough = freeBytes >= c.needed + kImageTrailerBytes;
    return c;
}

// Sizes are cut to whole MB, so 1572864 bytes reads as 1, and are padded to eight places to line
// up. The needed figure does not include the trailer.
QString ImageSpaceMessage(const ImageSpaceCheck& check) {
    return StringText(IDS_INSUFFICIENT_SPACE) + QStringLiteral("\n\n") + StringText(IDS_REQUIRED_SPACE) +
           QString::asprintf("\t%8lld MB\n", static_cast<long long>(check.needed / 1048576)) +
           StringText(IDS_AVAILABLE_SPACE) +
           QString::asprintf("\t%8lld MB", static_cast<long long>(check.available / 1048576));
}

// Returns 0 for an empty folder or a failed query, which the space check then treats as not enough
// room.
uint64_t FreeBytesAt(const std::string& folder) {
    struct statvfs st {};
    if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return 0;
    // Counts the blocks open to ordinary users, in units of f_frsize. Both factors are widened
    // first so that the product is formed in 64 bits.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// ---- the panel's action buttons ------------------------------------------------------

void CSliderOptionDlg::HandOver(std::function<void(CZOKRAApp&)> next) {
    CZOKRADlg* main = m_pParentDlg;  // the panel is gone after the next call
    main->CloseOptionPanel();
    // Queued before the start screen closes. The function is a parameter of this call and not a
    // member, so it outlives the panel. Callers must not touch their own members once HandOver
    // returns.
    CScreenNavigator::Instance().SetNext(std::move(next));
    main->CloseWithParent();
}

// The mode is captured by value and stored when the queued step runs, just before the console
// opens.
void CSliderOptionDlg::StartConsoleTask(int scanMode) {
    HandOver([scanMode](CZOKRAApp& app) {
        app.State().scan.m_nScanMode = scanMode;
        OpenRecoveryConsole(app);
    });
}

void CSliderOptionDlg::OnQuickRecovery() {
    // OnLink holds this flag while a sub-dialog runs and writes to the panel afterwards, so the
    // panel must not be closed meanwhile. The other buttons test it for the same reason.
    if (m_bSubDialogOpen) return;
    ChooseReturnTab(m_app.State(), true);
    StartConsoleTask(SCAN_QUICK);
}

void CSliderOptionDlg::OnDeletedRecovery() {
    if (m_bSubDialogOpen) return;
    ChooseReturnTab(m_app.State(), true);
    StartConsoleTask(SCAN_DELETED);
}

void CSliderOptionDlg::OnAdvanceRecovery() {
    if (m_bSubDialogOpen) return;
    AppState& s = m_app.State();
    ChooseReturnTab(s, true);
    // Read now because the radio buttons go away with the panel.
    s.scan.m_nAdvanceFsChoice = ScanAsChoice(m_radio1->isChecked(), m_radio2->isChecked(), m_radio2->text(),
                                             s.scan.m_nAdvanceFsChoice);
    // Built only when there is no list yet, so file types chosen earlier are kept.
    if (HeaderListEmpty(s.signatures.m_pActiveHeaderList)) {
        LoadHeaderFile(s);
        BuildDefaultHeaderList(s, s.config.m_pSettings.get());
    }
    StartConsoleTask(SCAN_ADVANCED);
}

void CSliderOptionDlg::OnRawRecovery() {
    AppState& s = m_app.State();
    // The range dialog must be closed too, since this scan works on the region that the dialog
    // edits.
    if (m_bSubDialogOpen || s.start.m_bRegionDialogOpen) return;
    ChooseReturnTab(s, true);
    s.scan.m_nScanMode = SCAN_RAW;
    if (HeaderListEmpty(s.signatures.m_pActiveHeaderList)) {
        LoadHeaderFile(s);
        BuildSelectedHeaderList(s, s.config.m_pSettings.get());
        // Freed only after the selected list is built. The places here that build a list call
        // LoadHeaderFile again first.
        if (s.signatures.m_pMasterHeaderList) s.signatures.m_pMasterHeaderList->Free();
    }
    HandOver([](CZOKRAApp& app) {
        AppState& st = app.State();
        // The region is what the user picked, and the range is what is set for the task. They are
        // copied when the queued step runs.
        st.source.m_llRangeStart = st.source.m_llRegionStart;
        st.source.m_llRangeEnd = st.source.m_llRegionEnd;
        st.scan.m_nScanMode = SCAN_RAW;
        OpenRecoveryConsole(app);
    });
}

// The resume tab is tested before the feature, so there the button continues a saved scan whatever
// the feature is. Each path clears both photo flags first, so that an earlier photo scan does not
// mark this one.
void CSliderOptionDlg::OnScanNow() {
    if (m_bSubDialogOpen) return;
    AppState& s = m_app.State();
    if (m_nTab == TAB_RESUME) {
        s.scan.m_bPhotoVolume = s.scan.m_bPhotoDisk = 0;
        s.start.m_nMainTab = TAB_RESUME;
        s.scan.m_nScanMode = SCAN_SAVED_INFO;
        StartConsoleTask(SCAN_SAVED_INFO);
        return;
    }
    if (m_nFeature == FEATURE_OPTICAL) {
        s.scan.m_bPhotoVolume = s.scan.m_bPhotoDisk = 0;
        s.start.m_nMainTab = TAB_RECOVERY;
        // The chosen medium must still be in the optical list (the optical
        // reader keeps that list and opens the medium for the console).
        if (!s.optical.m_pOpticalDrives || s.optical.m_nOpticalMediaCount == 0 ||
            !s.optical.m_pOpticalDrives->Selected()) {
            ShowMessage(m_pParentDlg, StringText(IDS_NO_OPTICAL_MEDIA), IDB_MSG_ERROR, MSGBOX_OK);
            return;
        }
        StartConsoleTask(SCAN_OPTICAL);
        return;
    }
    if (m_nFeature == FEATURE_PHOTO) {
        s.scan.m_bPhotoVolume = s.scan.m_bPhotoDisk = 0;
        s.start.m_nMainTab = TAB_RECOVERY;
        LoadHeaderFile(s);
        // False means that no file type is selected. The panel then stays open so that the user
        // can choose some and try again.
        if (!BuildPhotoHeaderList(s, m_bPhotoTypesChosen != 0)) {
            ShowMessage(m_pParentDlg, StringText(IDS_NO_FILE_TYPE_SELECTED), IDB_MSG_INFO, MSGBOX_OK);
            return;
        }
        // Set only after the header list is built, so a refused scan leaves both flags at 0. A
        // photo recovery runs as a raw scan, with the flag telling whether a volume or a disk was
        // chosen.
        if (m_nSelection == SELECT_VOLUME) s.scan.m_bPhotoVolume = 1;
        if (m_nSelection == SELECT_DISK) s.scan.m_bPhotoDisk = 1;
        StartConsoleTask(SCAN_RAW);
    }
    // Scan Now has no action for the other features.
}

// Asks for the file, checks where it would lie, checks the free space and only then hands over.
// Each refusal returns with the start screen and panel still open.
void CSliderOptionDlg::OnStartImaging() {
    AppState& s = m_app.State();
    if (m_bSubDialogOpen || s.start.m_bRegionDialogOpen) return;
    s.start.m_nMainTab = TAB_TOOLS;
    const QString defaultName = s.source.m_strImageFileName.empty()
                                    ? QString()
                                    : QString::fromStdString(s.source.m_strImageFileName + ".img");
    const QString path = AskSaveFileName(m_pParentDlg, StringText(IDS_IMAGE_FILE) + QStringLiteral(" (*.IMG *.img)"),
                                         QStringLiteral("img"), defaultName);
    // An empty path means that the user cancelled.
    if (path.isEmpty()) return;
    s.source.m_strImageFilePath = path.toStdString();
    // For "/data/a.img" this is "/data". A bare file name gives an empty folder, for which
    // FreeBytesAt reports 0.
    const std::string folder = fs::path(s.source.m_strImageFilePath).parent_path().string();
    // For a plain volume the target can be compared with the source, and a file on that same
    // volume is refused outright. Other kinds, or no current drive, lead to a question instead,
    // and only yes goes on.
    if (s.source.m_pCurrentDrive && s.source.m_pCurrentDrive->kind == NODE_VOLUME) {
        const SourceLocation source = SourceOf(*s.source.m_pCurrentDrive);
        if (DestinationOnSource(source, s.source.m_strImageFilePath, Destination::LocalFile)) {
            ShowMessage(m_pParentDlg, StringText(IDS_SAME_SOURCE_AND_DESTINATION), IDB_MSG_ERROR, MSGBOX_OK);
            return;
        }
        // A volume of an image file: the image would go onto the drive that
        // holds that file, as when imaging a disk onto itself.
        if (DestinationOnSource(DrivesHoldingImageFiles(source), s.source.m_strImageFilePath, Destination::LocalFile) &&
            ShowMessage(m_pParentDlg, StringText(IDS_ASK_SAVE_ON_SOURCE_DRIVE), IDB_MSG_QUESTION, MSGBOX_YESNO) !=
                IDYES)
            return;
    } else if (ShowMessage(m_pParentDlg, StringText(IDS_ASK_SAVE_ON_SOURCE_DRIVE), IDB_MSG_QUESTION, MSGBOX_YESNO) !=
               IDYES) {
        return;
    }
    const ImageSpaceCheck space = CheckImageSpace(s.source.m_llRegionStart, s.source.m_llRegionEnd,
                                                  FreeBytesAt(folder));
    if (!space.enough) {
        ShowMessage(m_pParentDlg, ImageSpaceMessage(space), IDB_MSG_ERROR, MSGBOX_OK);
        return;
    }
    HandOver([](CZOKRAApp& app) {
        AppState& st = app.State();
        // The imaging screen gets the region as its range, as a raw recovery does.
        st.source.m_llRangeStart = st.source.m_llRegionStart;
        st.source.m_llRangeEnd = st.source.m_llRegionEnd;
        st.start.m_bMainWindowIdle = 0;
        RunTaskScreen(TaskScreen::ImageCreation, app, nullptr);
    });
}

// The destination disk gets erased, so two questions must both be answered with yes. A no to the
// first skips the second.
void CSliderOptionDlg::OnStartCloning() {
    if (m_bSubDialogOpen) return;
    m_app.State().start.m_nMainTab = TAB_TOOLS;
    if (ShowMessage(m_pParentDlg, StringText(IDS_ASK_ERASE_DESTINATION), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES)
        return;
    if (ShowMessage(m_pParentDlg, StringText(IDS_ASK_SURE), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return;
    HandOver([](CZOKRAApp& app) {
        app.State().start.m_bMainWindowIdle = 0;
        RunTaskScreen(TaskScreen::DiskCloning, app, nullptr);
    });
}

void CSliderOptionDlg::OnScanDisk() {
    if (m_bSubDialogOpen) return;
    m_app.State().start.m_nMainTab = TAB_TOOLS;
    HandOver([](CZOKRAApp& app) {
        app.State().start.m_bMainWindowIdle = 0;
        RunTaskScreen(TaskScreen::DiskScan, app, nullptr);
    });
}

// Runs the search over the start screen rather than handing over. It closes the panel, hides the
// source page for the duration and shows it again afterwards.
void CSliderOptionDlg::OnSearchLostVolume() {
    AppState& s = m_app.State();
    if (m_bSubDialogOpen || !s.source.m_pCurrentDrive) return;
    ChooseReturnTab(s, false);
    DriveNode& node = *s.source.m_pCurrentDrive;
    int searchMode = 0;
    // The high four bits of the flags hold the search mark and the low four bits are kept as they
    // are. A marked node is searched again only after a yes, with mode 2; a first search uses mode
    // 0.
    if ((node.flags & 0xF0) == NODE_FLAG_LOST_SEARCHED) {
        if (ShowMessage(m_pParentDlg, StringText(IDS_ASK_SCAN_AGAIN), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return;
        searchMode = 2;
    } else {
        // Set before the search runs, so the question comes up next time whatever this search's
        // result.
        node.flags = static_cast<uint8_t>((node.flags & 0x0F) | NODE_FLAG_LOST_SEARCHED);
    }
    s.scan.m_nScanMode = SCAN_LOST_VOLUME;
    // Read before CloseOptionPanel, since the radio button is gone after it. The dialog pointer
    // below is copied for the same reason.
    const bool quick = m_radio1->isChecked();
    CZOKRADlg* main = m_pParentDlg;
    const StartPage pageKind = s.source.m_nSourceKind == SOURCE_RAID     ? StartPage::Raid
                               : s.source.m_nSourceKind == SOURCE_REMOTE ? StartPage::Remote
                                                                         : StartPage::Drive;
    QWidget* page = main->Page(pageKind);
    // Remembered so that a page that was not in view before the search is not brought up after it.
    const bool pageWasVisible = page && page->isVisible();
    if (page) page->hide();
    s.scan.m_nDeletedScanStyle = quick ? 1 : 0;
    main->CloseOptionPanel();  // the panel is gone from here on
    s.start.m_bMainWindowIdle = 0;
    TaskArgs args;
    args.imageFlag = 0;
    args.searchMode = searchMode;
    const int result = RunTaskScreen(TaskScreen::LostVolume, m_app, main, args);
    // The start screen is usable again whatever the search's result, so that
    // later device changes refresh it.
    s.start.m_bMainWindowIdle = 1;
    if (page && pageWasVisible) page->show();
    // The lists are refilled only when the search ended with IDOK and the drives were marked as
    // changed.
    if (result == IDOK && s.source.m_bDrivesChanged) {
        QThread::msleep(200);
        main->RefreshAfterDeviceChange();
    }
}

void CSliderOptionDlg::OnLink(int linkId) {
    AppState& s = m_app.State();
    if (linkId == IDC_PANEL_FILE_TYPE) {
        // Blocks the panel's buttons while the dialog runs. It has to be reset whatever the dialog
        // returns, or the buttons would stay without effect.
        m_bSubDialogOpen = 1;
        TaskArgs args;
        if (m_nFeature == FEATURE_PHOTO) {
            // Noted when the dialog opens, whatever its result. OnScanNow passes it to
            // BuildPhotoHeaderList.
            m_bPhotoTypesChosen = 1;
            args.photoTypesOnly = 1;
        }
        RunTaskScreen(TaskScreen::FileType, m_app, m_pParentDlg, args);
        m_bSubDialogOpen = 0;
        return;
    }
    if (linkId == IDC_PANEL_SELECT_RANGE) {
        if (s.start.m_bRegionDialogOpen) return;
        m_bSubDialogOpen = 1;
        if (RunTaskScreen(TaskScreen::SpecifiedRegion, m_app, m_pParentDlg) == IDOK) {
            const uint64_t sectors = s.source.m_llRegionEnd >= s.source.m_llRegionStart
                                         ? s.source.m_llRegionEnd - s.source.m_llRegionStart
                                         : 0;
            // Keeps the byte count in step with the new region: sectors 100 to 300 give 200
            // sectors, or 102400 bytes. An end before the start counts as 0 instead of wrapping
            // round.
            s.source.m_llRegionBytes = sectors * 512;
        }
        m_bSubDialogOpen = 0;
        return;
    }
    // Other links open the help. A context of 0 means that there is no topic for the link, and
    // nothing happens.
    const int context = LinkHelpContext(linkId, m_nFeature, m_nSelection, m_nTab);
    if (context) OpenHelpContext(s, context);
}

}  // namespace morvane
