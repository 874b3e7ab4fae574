// The console's commands: Recover and its free-space rule, saving the scan
// information, Close and Back, help and log, and the find and filter
// buttons, with the refusals while a filter runs or without results.
#include <QDateTime>
#include <QLabel>
#include <QTabBar>

#include <cstdio>
#include <ctime>

#include "app/AppState.h"
#include "app/FilterWorker.h"
#include "app/FoundFiling.h"
#include "app/LostVolumeList.h"
#include "device/DriveRecords.h"
#include "device/SourcePlacement.h"
#include "gui/console/ConsoleArt.h"
#include "gui/console/ConsoleHooks.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileFolderTree.h"
#include "gui/console/FileListCtrl.h"
#include "gui/console/FileListModel.h"
#include "gui/console/FindDlg.h"
#include "gui/console/FoundTreeModel.h"
#include "gui/console/MaskFilterDlg.h"
#include "gui/console/QuickSearch.h"
#include "gui/console/RecoveryConsole.h"
#include "gui/console/ScanProcess.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/LogViewer.h"
#include "gui/start/Screens.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"
#include "scan/EngineDispatch.h"
#include "scan/MaskFilter.h"

namespace morvane {

// True while the busy flag is up, as StartMaskFilter raises it, or when there are no results.
// Close and Back test only the busy flag, so a console without results can still be left.
bool CRecoveryConsole::CommandsRefused() const {
    return m_app.scan.m_bConsoleBusy.load() != 0 || m_app.scan.m_bScanHasResults.load() == 0;
}

// ---------------------------------------------------------------- recover

QString CRecoveryConsole::InsufficientSpaceText(uint64_t needed, uint64_t available) {
    // Sizes in whole MB, printed as the message always printed them.
    char line[64];
    // Integer division rounds down and the number is padded to 8 characters: 1,572,864 bytes (1.5
    // MB) print as 1, and 5,368,709,120 bytes as 5120.
    std::snprintf(line, sizeof line, "\t%8d MB\n", static_cast<int32_t>(needed / 1048576));
    QString text = Str(IDS_INSUFFICIENT_SPACE) + QStringLiteral("\n\n") + Str(IDS_REQUIRED_SPACE) +
                   QString::fromLatin1(line);
    std::snprintf(line, sizeof line, "\t%8d MB", static_cast<int32_t>(available / 1048576));
    return text + Str(IDS_AVAILABLE_SPACE) + QString::fromLatin1(line);
}

void CRecoveryConsole::OnRecover() {
    if (CommandsRefused()) return;
    ClosePreview();
    // These choices live in the application state and outlast one Recover, so they are reset
    // before the hook runs; otherwise an earlier run's settings would carry over.
    m_app.save.m_bSaveZip = 0;
    m_app.save.m_bSaveConfirmed = 0;
    m_app.save.m_nSaveOption = 0;
    m_app.save.m_nSaveDestKind = 0;
    m_app.save.m_nZipMode = 0;
    m_app.save.m_pFileMaskList.clear();
    if (GetConsoleHooks().recover) {
        GetConsoleHooks().recover(*this);
        // The hook returns only when the saving is done, so the rows and the status line are
        // brought up to date here, after it.
        m_listModel->RefreshRows();
        UpdateStatusLine(1);
        return;
    }
    ConsoleMessage(this, NotAvailableText(), IDB_MSG_INFO, MSGBOX_OK);
}

// Marks the row if it was unmarked and then runs the ordinary OnRecover. m_nSaveDialogResult tells
// how the dialog ended: IDOK keeps the added mark, and any other value takes it back. A row
// without a record (handle 0) is ignored.
void CRecoveryConsole::OnRecoverItem(int row) {
    if (m_app.scan.m_bScanRunning.load() == 1) return;
    const FoundHandle h = m_listModel->HandleAt(row);
    if (h == 0) return;
    // Only the mark this command adds is taken back on Cancel: a row the user
    // marked, or a folder row partly marked, keeps the user's marks.
    const bool added = ListRowUnmarked(row);
    if (added) MarkListRecord(h, true);
    m_app.save.m_nSaveDialogResult = 0;  // a refused Recover shows no dialog
    OnRecover();
    if (m_app.save.m_nSaveDialogResult == IDOK) return;
    m_app.save.m_nSaveDialogResult = 0;
    if (added) MarkListRecord(h, false);
}

// ---------------------------------------------------------------- scan information

void CRecoveryConsole::SaveScanInfoAs() {
    // OnCloseButton and OnBack learn the outcome from m_bLeaveConfirmed: a cancelled file dialog,
    // a refused path or a failed save clears it, and the caller then stays in the console. With
    // absolute sectors neither caller offers to save.
    if (m_app.scan.m_bAbsoluteSectors) return;
    m_app.scaninfo.m_szScanDate = QDate::currentDate().toString(QStringLiteral("d-MMM-yyyy")).toStdString();
    const QString path = AskSaveFileName(this, Str(IDS_IMAGE_FILE) + QStringLiteral(" (*.img *.IMG)"),
                                         QStringLiteral("img"));
    if (path.isEmpty()) {
        m_bLeaveConfirmed = 0;
        return;
    }
    m_szScanInfoPath = U8(path);
    // Only a volume of this machine is asked about.
    const DriveNode* source = m_app.source.m_pCurrentDrive;
    // Writing to the volume being recovered could overwrite the very data to be rescued, so a path
    // on it is refused. With no current drive, or one of another kind, the check is skipped.
    if (source && source->kind == NODE_VOLUME &&
        DestinationOnSource(SourceOf(*source), m_szScanInfoPath, Destination::LocalFile)) {
        ConsoleMessage(this, Str(IDS_SAME_SOURCE_AND_DESTINATION), IDB_MSG_ERROR, MSGBOX_OK);
        m_bLeaveConfirmed = 0;
        return;
    }
    // This comes before the test for results, so the lost volumes are saved even when there are
    // none. In that case m_bLeaveConfirmed stays as the caller set it.
    if (!m_app.scaninfo.m_bLostListSaved) SaveLostVolumeList(m_app, m_szScanInfoPath);
    if (!m_app.scan.m_bScanHasResults.load()) return;
    m_bLeaveConfirmed = 1;
    if (GetConsoleHooks().saveScanInfo) {
        // A successful save also sets the skip flag, so the next Close or Back does not offer to
        // save again.
        if (GetConsoleHooks().saveScanInfo(*this, path)) m_bSkipScanInfoPrompt = 1;
        else m_bLeaveConfirmed = 0;
        return;
    }
    // Without the scan-information writer nothing is saved: say so and stay.
    ConsoleMessage(this, NotAvailableText(), IDB_MSG_INFO, MSGBOX_OK);
    m_bLeaveConfirmed = 0;
}

// ---------------------------------------------------------------- leaving

void CRecoveryConsole::OnCloseButton() {
    if (m_app.scan.m_bConsoleBusy.load()) return;
    if (m_pScanProcess) return;  // the scan dialog answers for itself while it runs
    ClosePreview();
    // In these four cases the offer to save is left out and a plain Yes/No question decides.
    if (m_app.scan.m_bAbsoluteSectors || !m_app.scan.m_bScanHasResults.load() ||
        m_app.source.m_nSourceKind == SOURCE_RAID || m_bSkipScanInfoPrompt) {
        if (ConsoleMessage(this, Str(IDS_ASK_EXIT), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return;
    } else {
        // Starts at 1 so that the answer No leaves without saving. Only SaveScanInfoAs can clear
        // it, and then the console stays open with its results.
        m_bLeaveConfirmed = 1;
        const int answer = ConsoleMessage(
            this, Str(m_app.scaninfo.m_bLostListSaved ? IDS_ASK_SAVE_SCAN_INFO : IDS_ASK_SAVE_SCAN_INFO_AND_VOLUMES),
            IDB_MSG_QUESTION, MSGBOX_YESNOCANCEL);
        if (answer == IDCANCEL) return;
        if (answer == IDYES) SaveScanInfoAs();
        if (!m_bLeaveConfirmed) return;
    }
    m_app.scan.m_bAbsoluteSectors = 0;
    if (CZOKRAApp* app = CZOKRAApp::Instance()) AskSaveLog(*app, this);
    // The point of no return: the questions must all be answered before this, because CleanUp
    // deletes the results.
    CleanUp();
    CScreenNavigator::Instance().Quit();
    EndConsole(Exit::Close);
}

void CRecoveryConsole::OnBack() {
    // Unlike Close, Back asks nothing when there is no scan information to offer, and its question
    // has no Cancel. It ends with the source kind set back to SOURCE_LOCAL.
    if (m_app.scan.m_bConsoleBusy.load()) return;
    ClosePreview();
    if (!m_app.scan.m_bAbsoluteSectors && m_app.scan.m_bScanHasResults.load() &&
        m_app.source.m_nSourceKind != SOURCE_RAID && !m_bSkipScanInfoPrompt) {
        m_bLeaveConfirmed = 1;
        const int answer = ConsoleMessage(
            this, Str(m_app.scaninfo.m_bLostListSaved ? IDS_ASK_SAVE_SCAN_INFO : IDS_ASK_SAVE_SCAN_INFO_AND_VOLUMES),
            IDB_MSG_QUESTION, MSGBOX_YESNO);
        if (answer == IDYES) SaveScanInfoAs();
        if (!m_bLeaveConfirmed) return;
    }
    m_app.scaninfo.m_bScanInfoLoadFailed = 1;
    m_app.scan.m_bAbsoluteSectors = 0;
    m_app.source.m_nSourceKind = SOURCE_LOCAL;
    CleanUp();
    if (m_app.scan.m_pFoundList) {
        for (int v = 0; v < 3; ++v) {
            // c is a copy, so the zeroed counts take effect only through SetMarkedCounts.
            MarkedCounts c = m_app.scan.m_pFoundList->MarkedCountsOf(v);
            c.folders = 0;
            c.files = 0;  // the byte totals stay
            m_app.scan.m_pFoundList->SetMarkedCounts(v, c);
        }
    }
    m_app.start.m_bMainWindowIdle = 1;
    EndConsole(Exit::Back);
}

// Shared by Close and Back. The found records go first, then the tree and list models that work
// with handles to them are emptied in the same call, before control returns to the event loop.
// With m_bScanHasResults cleared, CommandsRefused is true from here on.
void CRecoveryConsole::CleanUp() {
    if (m_app.scan.m_pFoundList) m_app.scan.m_pFoundList->DeleteAllFound();
    m_app.scan.m_bScanHasResults = 0;  // the results are gone with the list
    for (FoundTreeModel* m : m_treeModels) m->ResetAll();
    m_listModel->Clear();
    for (auto& q : m_find.query) q.reset();
    m_app.optical.m_pOpticalContext.reset();
    m_app.optical.m_pUdfContext.reset();
    m_app.optical.m_pHfsContext.reset();
}

void CRecoveryConsole::OnHelp() { OpenHelpContext(m_app, 132); }

void CRecoveryConsole::OnLog() {
    if (CZOKRAApp* app = CZOKRAApp::Instance()) {
        CLogViewer viewer(*app, this);
        viewer.DoModal();
    }
}

// ---------------------------------------------------------------- find

void CRecoveryConsole::OnAdvancedFind() {
    if (CommandsRefused()) return;
    ClosePreview();
    BeginFind(m_find, m_nView, FoundListOf(m_app).Head());
    CFindDlg dlg(m_app, *this, this);
    dlg.DoModal();
}

// Each view has its own query and hit flag. Without a query the Find Now button comes back; with a
// hit the search is repeated; with a query but no hit the user is told there are no more entries
// and the query is dropped, so that a new find can begin.
void CRecoveryConsole::OnFindNext() {
    if (CommandsRefused()) return;
    const int view = m_nView;
    if (!m_find.query[view]) {
        SetButtonEnabled(m_btnFindNext, false);
        m_btnFindNow->show();
        m_btnFindNext->hide();
        return;
    }
    if (m_find.hasHit[view]) {
        FindHit hit;
        const FindOutcome outcome = RepeatFind(m_find, view, 0, FoundListOf(m_app), CurrentTimeCoding(m_app),
                                               TodayUtc(), &hit);
        // RepeatFind can change the flag, so it is copied to the application state after the call.
        // Once it is false, the next press takes the "no more entries" path below.
        m_app.scan.m_bFindHasHit[view] = m_find.hasHit[view] ? 1 : 0;
        if (outcome == FindOutcome::Hit) SelectFindHit(hit);
        else if (outcome == FindOutcome::NoMatch366)
            ConsoleMessage(this, Str(IDS_NO_MATCHING_ENTRY), IDB_MSG_INFO, MSGBOX_OK);
        m_list->setFocus();
        return;
    }
    if (ConsoleMessage(this, Str(IDS_NO_MORE_ENTRIES), IDB_MSG_INFO, MSGBOX_OK) == IDOK)
        SetButtonEnabled(m_btnFindNext, false);
    m_btnFindNow->show();
    m_btnFindNext->hide();
    m_find.query[view].reset();
}

void CRecoveryConsole::OnFindNow() { QuickFind(m_editFind->text().trimmed()); }

// ---------------------------------------------------------------- filter

void CRecoveryConsole::OnFilterOptions() {
    if (CommandsRefused()) return;
    ClosePreview();
    CFileMask dlg(m_app, this, this);
    dlg.DoModal();
}

void CRecoveryConsole::OnFilterNow() {
    if (CommandsRefused()) return;
    ClosePreview();
    const QString text = m_editMask->text().trimmed();
    // Only text that starts with "*." is applied: "*.jpg" is passed on, while "photo" or an empty
    // box is ignored without a message.
    if (!text.isEmpty() && text.startsWith(QStringLiteral("*."))) ApplyQuickMask(*this, text);
}

// Clears the filtered view, starts RunFilterWorker on its own thread and returns true without
// waiting; OnFilterDone shows the result later. Returns false, with nothing changed, while a
// filter is running.
bool CRecoveryConsole::StartMaskFilter() {
    if (FilterRunning()) return false;
    // Raised before the thread exists, so no Recover, find, Close or Back can slip in between.
    m_app.scan.m_bConsoleBusy = 1;
    SetButtonEnabled(m_btnBack, false);
    SetButtonEnabled(m_btnFind, false);
    SetButtonEnabled(m_btnClose, false);
    m_staticStatusRight->clear();
    // The previous filter's counts, tree and rows are dropped here on the GUI thread, which owns
    // the models, before the worker starts.
    FoundListOf(m_app).SetMarkedCounts(VIEW_FILTERED, MarkedCounts{});
    m_treeModels[VIEW_FILTERED]->ResetAll();
    m_listModel->Clear();
    m_filterDone = false;
    {
        std::lock_guard lock(m_filterTextMutex);
        m_filterText.clear();
    }
    // m_filterThread must not be joinable at this point: assigning to a std::thread that still is
    // ends the program. OnFilterDone joins each run it is called for.
    m_filterThread = std::thread([this] {
        FilterRunOptions options;
        // The text is shared between threads, so the writes here and the read in OnFilterDone hold
        // m_filterTextMutex.
        options.progress = [this](const FilterCounters& c) {
            std::lock_guard lock(m_filterTextMutex);
            m_filterText = FilterProgressText(c);
        };
        // The final text is stored after the worker has returned, so it replaces the last progress
        // text.
        const std::string text = RunFilterWorker(m_app, options);
        {
            std::lock_guard lock(m_filterTextMutex);
            m_filterText = text;
        }
        m_filterDone = true;
        // Widgets may be touched only on the GUI thread, so the finish is posted to its event
        // queue. With the console as context object, Qt drops the call if the console is destroyed
        // first.
        QMetaObject::invokeMethod(
            this, [this] { OnFilterDone(); }, Qt::QueuedConnection);
    });
    return true;
}

void CRecoveryConsole::OnFilterDone() {
    // Posting this call was the thread's last step, so the join waits a moment at most.
    if (m_filterThread.joinable()) m_filterThread.join();
    std::string text;
    {
        std::lock_guard lock(m_filterTextMutex);
        text = m_filterText;
    }
    m_staticStatusLeft->setText(Q8(text));
    m_app.scan.m_strFinalStatusText = text;
    FoundTreeModel* m = m_treeModels[VIEW_FILTERED];
    // Rebuilds the filtered tree from nothing. If the filter matched nothing there is no row 0,
    // and the selection and the list are left alone.
    m->ResetAll();
    m->Sync();
    if (m->rowCount() > 0) {
        const QModelIndex root = m->index(0, 0);
        CFileFolderTree* tree = m_trees[VIEW_FILTERED];
        tree->expand(root);
        // Leaves the root open with its direct children closed.
        tree->CollapseChildrenOf(root);
        // The views share one file list, so it is filled only when the filtered view is in front;
        // otherwise it would show rows that do not belong to the current view.
        if (m_nView == VIEW_FILTERED) {
            tree->setCurrentIndex(root);
            FillList(m->DataOf(m->HandleOf(root)));
        }
    }
    SetButtonEnabled(m_btnBack, true);
    SetButtonEnabled(m_btnFind, true);
    SetButtonEnabled(m_btnClose, true);
    // Sent last, when the tree, the status text and the buttons are ready again.
    emit filterFinished();
}

}  // namespace morvane
