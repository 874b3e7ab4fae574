/*
 * Finds out the kind of a PST file and scans it while a modal dialog shows the progress. One
 * worker thread detects the kind; its end either closes the dialog with a message or starts a
 * second thread, which fills the ANSI or the Unicode index of the shared PstRecoveryState. The
 * workers leave the widgets alone and post queued calls to the dialog's thread instead. Stop holds
 * the scan at its next poll, asks, and then lets it go on or cancels and joins it. The dialog can
 * be closed only when neither worker is running.
 */
#include "gui/pst/PstAnalyzeDialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QShowEvent>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "pst/PstEngine.h"
#include "pst/PstKindDetect.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstScanner.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

// Control ids of template 293.
enum : int {
    IDC_ANALYZEPST_WAIT = 1432,
    IDC_ANALYZEPST_KIND_BAR = 1207,
    IDC_ANALYZEPST_STATUS = 1428,
    IDC_ANALYZEPST_FILE_BAR = 1403,
    IDC_ANALYZEPST_OVERALL = 1398,
    IDC_ANALYZEPST_OVERALL_BAR = 1213,
    IDC_ANALYZEPST_STOP = 1429,
};

constexpr unsigned kAnalyzePstTemplateId = 293;
constexpr unsigned kAnalyzePstStopStrip = 243;
// Placement over the e-mail recovery panel.
constexpr int kAnalyzePstPanelLeft = 20, kAnalyzePstPanelTop = 16;
// The size is cut by more than the offset, which leaves a margin on the far sides too: a panel of
// 800 x 600 gives a dialog of 770 x 564 at (20, 16), so 10 pixels stay free at the right and 20 at
// the bottom.
constexpr int kAnalyzePstPanelNarrower = 30, kAnalyzePstPanelShorter = 36;

// Built and registered at the first call; later calls return the same object. The items stand in
// the order in which Build creates the controls.
const DialogTemplate& AnalyzePstTemplate() {
    static const DialogTemplate tpl = [] {
        DialogTemplate t;
        t.id = kAnalyzePstTemplateId;
        t.cx = 304;
        t.cy = 150;
        t.items = {
            {IDC_ANALYZEPST_WAIT, 7, 15, 262, 11},   {IDC_ANALYZEPST_KIND_BAR, 6, 31, 292, 20},
            {IDC_ANALYZEPST_STATUS, 6, 56, 262, 8},  {IDC_ANALYZEPST_FILE_BAR, 5, 69, 262, 14},
            {IDC_ANALYZEPST_OVERALL, 6, 96, 262, 8}, {IDC_ANALYZEPST_OVERALL_BAR, 5, 108, 262, 14},
            {IDC_ANALYZEPST_STOP, 274, 109, 27, 14},
        };
        RegisterDialogTemplate(t);
        return t;
    }();
    return tpl;
}

QString AnalyzePstText(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The dialog's data and steps. The sinks' methods, WaitWhilePaused and the thread bodies run on
// the workers, the rest on the dialog's thread. Both sides use the pause fields, hence pauseMutex,
// and abort, hence the atomic.
struct CAnalyzePST::Impl {
    // The detection's pages step the detection bar.
    class KindSink final : public pst::PstKindSink {
    public:
        explicit KindSink(Impl& impl) : m_impl(impl) {}
        void PageFound(const pst::PstKindCounts& counts) override {
            Impl* impl = &m_impl;
            // Copied out because the reference may no longer be valid when the queued call runs.
            const int total = counts.total;
            // The dialog is the context object, so calls still queued when it is destroyed are
            // dropped. The total is held to the maximum because QProgressBar ignores a value
            // outside its range: with a range of 100, a total of 120 would leave the bar where it
            // was instead of full.
            QMetaObject::invokeMethod(
                &m_impl.dlg, [impl, total] { impl->kindBar->setValue(std::min(total, impl->kindBar->maximum())); },
                Qt::QueuedConnection);
        }
        // Only the end of the dialog stops the detection; the Stop button is still hidden then.
        bool StopRequested() override { return m_impl.abort.load(); }

    private:
        Impl& m_impl;
    };

    // The scan's progress goes to the bars by queued calls; its polls for a
    // stop wait while a Stop question is open.
    class ScanSink final : public pst::PstScanSink {
    public:
        explicit ScanSink(Impl& impl) : m_impl(impl) {}
        // From here on OnStop no longer refuses to stop the scan.
        void CriticalPhaseOver() override { m_impl.state.m_bPstCriticalScan = 0; }
        void Status(int stringId) override {
            Impl* impl = &m_impl;
            // Looked up on the scan thread; the queued call carries its own copy of the text.
            const QString text = StringText(static_cast<unsigned>(stringId));
            QMetaObject::invokeMethod(
                &m_impl.dlg, [impl, text] { impl->status->setText(text); }, Qt::QueuedConnection);
        }
        void FileProgress(int position) override {
            Impl* impl = &m_impl;
            QMetaObject::invokeMethod(
                &m_impl.dlg, [impl, position] { impl->fileBar->setValue(position); }, Qt::QueuedConnection);
        }
        void OverallProgress(int position) override {
            Impl* impl = &m_impl;
            QMetaObject::invokeMethod(
                &m_impl.dlg, [impl, position] { impl->overallBar->setValue(position); }, Qt::QueuedConnection);
        }
        // The flags are read after the wait, because the answer to the Stop question is given
        // during it. Read before, a Yes would go unnoticed until the next poll.
        bool StopRequested() override {
            if (m_impl.pollHook) m_impl.pollHook();
            m_impl.WaitWhilePaused();
            return m_impl.state.m_bPstScanCancel.load() != 0 || m_impl.abort.load();
        }

    private:
        Impl& m_impl;
    };

    Impl(CAnalyzePST& d, pst::PstRecoveryState& s, QWidget* p) : dlg(d), state(s), panel(p) {}

    void Build();
    void OnInitDialog();
    void StartDetection();
    void OnDetected(const pst::PstKindResult& result);
    void StartScan();
    void OnScanEnded(bool ok, const std::string& error);
    void FinishScan(bool ok, const std::string& error);
    void OnStop(bool bNoQuestion);
    void OnCancelCmd();
    void SetPaused(bool on);
    void WaitWhilePaused();
    void JoinAll();
    void FreeScannedIndex();

    CAnalyzePST& dlg;
    pst::PstRecoveryState& state;
    QWidget* panel;

    QLabel* wait = nullptr;              // 1432
    QProgressBar* kindBar = nullptr;     // 1207
    QLabel* status = nullptr;            // 1428
    QProgressBar* fileBar = nullptr;     // 1403
    QLabel* overall = nullptr;           // 1398
    QProgressBar* overallBar = nullptr;  // 1213
    CXBitmapButton* btnStop = nullptr;   // 1429

    // Each thread must be joined before this object goes, since destroying a joinable std::thread
    // ends the program. OnDetected and OnScanEnded do it in the normal course, OnStop for a
    // cancelled scan, and JoinAll for whatever is left.
    std::thread detectThread;
    std::thread scanThread;
    bool started = false;
    // True from StartDetection until OnDetected; closing is refused meanwhile.
    bool detecting = false;
    bool workerAttached = false;  // m_pWorker
    bool notPst = false;          // m_bNotPst
    bool asking = false;          // the Stop question is open
    bool stopped = false;         // Stop was confirmed: the dialog has ended
    // A scan end that came while the Stop question was open.
    bool endPending = false;
    // This and pendingError mean something only while endPending is set.
    bool pendingOk = false;
    std::string pendingError;

    // Called on the scan thread at each poll and read without a lock, so it has to be set before
    // the scan starts.
    std::function<void()> pollHook;
    std::atomic<bool> abort{false};  // the dialog goes away: workers end at once
    mutable std::mutex pauseMutex;
    std::condition_variable pauseCv;
    // paused is the request of the dialog's thread; pauseWaiting is the scan thread's sign that it
    // really stands still. Between the two the scan may still work up to its next poll.
    bool paused = false;
    bool pauseWaiting = false;

    KindSink kindSink{*this};
    ScanSink scanSink{*this};
};

// ---- construction ---------------------------------------------------------------

CAnalyzePST::CAnalyzePST(pst::PstRecoveryState& state, QWidget* parent, QWidget* panel)
    : CGradientDialog(parent), m_impl(std::make_unique<Impl>(*this, state, panel)) {
    setObjectName(QString::number(kAnalyzePstTemplateId));
    // The state belongs to the caller and may hold values of an earlier run, so it is cleared
    // here, before a worker exists.
    state.m_nPstKind = 0;
    state.m_bUnicodeStore = 0;
    state.m_bPstScanCancel = 0;
    state.m_bPstCriticalScan = 0;
    state.m_bPstThreadActive = 0;
    state.m_bPstReportEmpty = 0;
    state.m_bEmailPathSet = 0;
    state.m_bPstPreviewRunning = 0;
    state.m_bPstSaving = 0;
    state.m_bPstIdle = 0;
    // The folder lists of the PST screen: released, not just forgotten.
    state.ClearPstFolderLists();
    m_impl->Build();
}

// The workers use m_impl and the state, so they are joined while both still exist.
CAnalyzePST::~CAnalyzePST() { m_impl->JoinAll(); }

int CAnalyzePST::DoModal() { return CGradientDialog::DoModal(); }

bool CAnalyzePST::WorkerAttached() const { return m_impl->workerAttached; }
bool CAnalyzePST::NotPst() const { return m_impl->notPst; }

bool CAnalyzePST::ScanPaused() const {
    std::lock_guard<std::mutex> lock(m_impl->pauseMutex);
    return m_impl->pauseWaiting;
}

void CAnalyzePST::SetScanPollHook(std::function<void()> hook) { m_impl->pollHook = std::move(hook); }

// Qt's own ways of closing a dialog come through reject, so they meet the same refusals as the end
// of a scan.
void CAnalyzePST::reject() { m_impl->OnCancelCmd(); }

void CAnalyzePST::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    // A dialog can be shown more than once, for instance after being hidden; a second start would
    // assign to a thread that may still be running.
    if (!m_impl->started) m_impl->OnInitDialog();
}

void CAnalyzePST::keyPressEvent(QKeyEvent* e) {
    // Escape and Enter never end the dialog.
    switch (e->key()) {
    // Returning here keeps the keys from QDialog, which rejects on Escape and clicks the default
    // button on Enter.
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter: e->accept(); return;
    default: CGradientDialog::keyPressEvent(e);
    }
}

void CAnalyzePST::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
}

// Creates the controls. Only the waiting text and the detection bar are visible at first;
// OnDetected shows the others.
void CAnalyzePST::Impl::Build() {
    dlg.setWindowTitle(QStringLiteral("Vornhal Morvane"));
    auto label = [this](int id, const QString& text) {
        auto* l = new QLabel(text, &dlg);
        l->setObjectName(ControlName(id));
        l->setTextFormat(Qt::PlainText);
        return l;
    };
    auto bar = [this](int id) {
        auto* b = new QProgressBar(&dlg);
        b->setObjectName(ControlName(id));
        b->setTextVisible(false);
        // A starting range only: StartDetection and StartScan set the real one of each bar.
        b->setRange(0, 100);
        b->setValue(0);
        return b;
    };
    // Children in template order.
    wait = label(IDC_ANALYZEPST_WAIT, QStringLiteral("Please wait while software analyses the selected file ..."));
    kindBar = bar(IDC_ANALYZEPST_KIND_BAR);
    status = label(IDC_ANALYZEPST_STATUS, QString());
    status->hide();
    fileBar = bar(IDC_ANALYZEPST_FILE_BAR);
    fileBar->hide();
    overall = label(IDC_ANALYZEPST_OVERALL, QString());
    overall->hide();
    overallBar = bar(IDC_ANALYZEPST_OVERALL_BAR);
    overallBar->hide();
    btnStop = new CXBitmapButton(&dlg, IDC_ANALYZEPST_STOP);
    btnStop->setObjectName(ControlName(IDC_ANALYZEPST_STOP));
    btnStop->setText(QStringLiteral("Stop"));
    btnStop->hide();
    QObject::connect(btnStop, &QAbstractButton::clicked, &dlg, [this] { OnStop(false); });
    // Laid out at 96 DPI (Qt scales for the screen).
    ScaleDialogForDpi(&dlg, AnalyzePstTemplate(), 96.0, nullptr);
}

void CAnalyzePST::Impl::OnInitDialog() {
    started = true;
    btnStop->Setup(32, 32, 410, 145, QString(), QString(), kAnalyzePstStopStrip);
    // Without the strip from the resources the button gets a drawn one.
    if (btnStop->m_bitmap.isNull()) btnStop->m_bitmap = StopButtonStrip(32);
    btnStop->setText(QStringLiteral("Stop"));
    if (panel) {
        // The dialog is a window of its own, so its geometry is in screen coordinates and the
        // panel's corner has to be mapped.
        const QPoint topLeft = panel->mapToGlobal(QPoint(0, 0));
        dlg.setGeometry(topLeft.x() + kAnalyzePstPanelLeft, topLeft.y() + kAnalyzePstPanelTop,
                        panel->width() - kAnalyzePstPanelNarrower, panel->height() - kAnalyzePstPanelShorter);
    }
    CZOKRAApp* app = CZOKRAApp::Instance();
    wait->setFont(app ? app->m_fontBold16 : ArialFont(16, true));
    // The bold text is wider than its template box: it may take the width of
    // the dialog up to the detection bar's right edge.
    const int textWidth = wait->fontMetrics().horizontalAdvance(wait->text()) + 4;
    // QRect::right() is the last pixel column, so 1 is added to get the edge. For a text at x = 10
    // and a bar from 9 with width 438, the limit is 446 + 1 - 10 = 437: a text needing 400 gets
    // 400, one needing 500 gets 437.
    if (textWidth > wait->width())
        wait->resize(std::min(textWidth, kindBar->geometry().right() + 1 - wait->x()), wait->height());
    StartDetection();
}

// ---- detection --------------------------------------------------------------------

void CAnalyzePST::Impl::StartDetection() {
    overall->setText(StringText(IDS_OVERALL_SCAN_PROGRESS));
    kindBar->setRange(0, pst::kPstKindProgressRange);
    kindBar->setValue(0);
    // Set before the thread starts, so that closing is refused from its first moment.
    detecting = true;
    try {
        detectThread = std::thread([d = &dlg] { AnalyzePstThreadProc(d); });
    } catch (const std::system_error&) {
        // No thread: the file is taken as not recognised.
        pst::PstKindResult none;
        // Keeps OnDetected from reporting that the file could not be opened. It takes its failure
        // path because m_nPstKind is still 0 from the constructor.
        none.opened = true;
        OnDetected(none);
    }
}

// The body of the detection thread. It clears what an earlier file left in the state and opens a
// new log before it reads the file. Posting the result is its last step, because OnDetected joins
// this thread.
unsigned AnalyzePstThreadProc(CAnalyzePST* pDialog) {
    CAnalyzePST::Impl* impl = pDialog->m_impl.get();
    pst::PstRecoveryState& s = impl->state;
    s.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
    s.m_nPstKind = 0;
    s.ResetPstState();
    s.m_pszPstFolderName.reset();
    s.m_nPstLogRows = 0;
    s.m_nPstCategory = 0;
    s.m_nPstSourceSize = 0;
    s.m_bPstListPending = 1;
    s.BeginPstLog();
    s.m_bPstReportEmpty = 1;
    // The detection reads m_strPstSource, the scan later reads this copy.
    s.m_strPstScanPath = s.m_strPstSource;
    s.m_bPstScanCancel = 0;
    const pst::PstKindResult result = pst::DetectPstKind(s.m_strPstSource, &impl->kindSink);
    s.m_nPstKind = result.kind;
    // The result is captured by value, since the local one ends with this function. The kind is
    // already in the state when the call is posted, and OnDetected decides by that.
    QMetaObject::invokeMethod(
        pDialog, [impl, result] { impl->OnDetected(result); }, Qt::QueuedConnection);
    return 0;
}

// Runs on the dialog's thread when the detection is over, and chooses between the scan and the end
// of the dialog.
void CAnalyzePST::Impl::OnDetected(const pst::PstKindResult& result) {
    if (detectThread.joinable()) detectThread.join();  // it has returned: a short join
    detecting = false;
    for (QWidget* w : {static_cast<QWidget*>(status), static_cast<QWidget*>(fileBar), static_cast<QWidget*>(overall),
                       static_cast<QWidget*>(overallBar), static_cast<QWidget*>(btnStop)})
        w->show();
    kindBar->hide();
    if (state.m_nPstKind == 0) {
        state.ResetPstState();
        // The first reason that fits is reported: a file that was not opened, then one with 4K
        // pages, then one that is no PST.
        if (!result.opened) ShowMessage(&dlg, StringText(IDS_ERROR_OPENING_FILE), IDB_MSG_INFO, MSGBOX_OK);
        else if (result.pages4k) ShowMessage(&dlg, StringText(IDS_PST_4K_PAGES), IDB_MSG_ERROR, MSGBOX_OK);
        else ShowMessage(&dlg, StringText(IDS_NOT_A_VALID_PST), IDB_MSG_ERROR, MSGBOX_OK);
        state.m_bPstReportEmpty = 0;
        status->clear();
        overall->clear();
        state.m_bPstListPending = 0;
        // Tells the caller, through NotPst, this IDCANCEL from that of a confirmed Stop.
        notPst = true;
        state.m_strPstScanStart = state.LocalNow();
        dlg.done(IDCANCEL);
        return;
    }
    state.m_strPstScanStart = state.LocalNow();
    StartScan();
}

// ---- the scan ---------------------------------------------------------------------

void CAnalyzePST::Impl::StartScan() {
    fileBar->setRange(0, pst::kPstScanFileRange);
    fileBar->setValue(0);
    overallBar->setRange(0, pst::kPstScanOverallRange);
    overallBar->setValue(0);
    // Set before the worker starts, so that Stop is refused from the first moment.
    state.m_bPstCriticalScan = 1;
    // Set before the thread exists, so that closing is refused even if the scan ends at once.
    workerAttached = true;
    state.m_bPstThreadActive = 1;
    // Read once here and passed by value, so the worker keeps to one scanner and one index.
    const bool ansi = state.m_nPstKind == pst::PST_KIND_ANSI;
    try {
        scanThread = std::thread([this, ansi] {
            std::string error;
            bool ok = false;
            if (ansi)
                ok = pst::CPstScannerAnsi().ScanFile(state.m_indexAnsi, state.m_strPstScanPath, &scanSink, &error);
            else
                ok = pst::CPstScannerUnicode().ScanFile(state.m_indexUnicode, state.m_strPstScanPath, &scanSink,
                                                        &error);
            // A scan that fails early may return without having called CriticalPhaseOver. Left
            // set, the flag would make OnStop and OnCancelCmd refuse.
            state.m_bPstCriticalScan = 0;
            Impl* impl = this;
            QMetaObject::invokeMethod(
                &dlg, [impl, ok, error] { impl->OnScanEnded(ok, error); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        state.m_bPstCriticalScan = 0;
        // With no error text FinishScan shows no message, and the dialog ends with IDOK as after
        // any other failed scan.
        FinishScan(false, std::string());
    }
}

void CAnalyzePST::Impl::OnScanEnded(bool ok, const std::string& error) {
    if (scanThread.joinable()) scanThread.join();  // it has returned: a short join
    if (stopped) return;                           // Stop ended the dialog; the worker's end changes nothing
    // The question is shown modally and queued calls still arrive during it. The end is therefore
    // kept until the answer: OnStop carries it out after No and drops it after Yes.
    if (asking) {
        endPending = true;
        pendingOk = ok;
        pendingError = error;
        return;
    }
    FinishScan(ok, error);
}

void CAnalyzePST::Impl::FinishScan(bool ok, const std::string& error) {
    // Cleared before the call of OnCancelCmd below, which would otherwise refuse to close the
    // dialog.
    workerAttached = false;
    state.m_bPstThreadActive = 0;
    state.m_bPstCriticalScan = 0;
    // A scan that failed says why; its index is empty and the PST screen
    // reports that nothing was found.
    if (!ok && !error.empty()) ShowMessage(&dlg, AnalyzePstText(error), IDB_MSG_ERROR, MSGBOX_OK);
    // The log says when the file's own tree could not be read in full.
    if (ok) state.AddLiveCoverageLogRow(state.m_nPstKind == pst::PST_KIND_ANSI ? state.m_indexAnsi : state.m_indexUnicode);
    // notPst is false here, so the result is IDOK, for a failed scan as well.
    OnCancelCmd();
}

// ---- Stop, closing ------------------------------------------------------------------

void CAnalyzePST::Impl::SetPaused(bool on) {
    {
        // Changed under the mutex so that a scan thread between its test of the flag and its sleep
        // cannot miss the notification.
        std::lock_guard<std::mutex> lock(pauseMutex);
        paused = on;
    }
    pauseCv.notify_all();
}

void CAnalyzePST::Impl::WaitWhilePaused() {
    std::unique_lock<std::mutex> lock(pauseMutex);
    if (!paused || abort.load()) return;
    pauseWaiting = true;
    // The condition is tested again at each wake-up, so a spurious one does not end the pause.
    // abort ends it too, or JoinAll would wait for a thread that never wakes.
    pauseCv.wait(lock, [this] { return !paused || abort.load(); });
    pauseWaiting = false;
}

// Frees only the index that the scan of the detected kind fills; with kind 0 nothing is freed.
void CAnalyzePST::Impl::FreeScannedIndex() {
    if (state.m_nPstKind == pst::PST_KIND_ANSI) pst::CPstEngineAnsi::FreeIndex(state.m_indexAnsi);
    else if (state.m_nPstKind == pst::PST_KIND_UNICODE) pst::CPstEngineUnicode::FreeIndex(state.m_indexUnicode);
}

// Stops the scan, after a question unless bNoQuestion is set. During the critical phase it only
// says that stopping is not possible yet.
void CAnalyzePST::Impl::OnStop(bool bNoQuestion) {
    if (state.m_bPstCriticalScan.load() != 0) {
        ShowMessage(&dlg, StringText(IDS_CANNOT_EXIT_WHILE_SEARCHING), IDB_MSG_ERROR, MSGBOX_OK);
        return;
    }
    // Nothing to stop, the question already open, or Stop already confirmed.
    if (!workerAttached || asking || stopped) return;
    // Paused before the question, so that the scan does not run on behind it; a scan past its last
    // poll can still end.
    SetPaused(true);
    if (!bNoQuestion) {
        asking = true;
        const int answer = ShowMessage(&dlg, StringText(IDS_ASK_STOP_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO);
        asking = false;
        if (answer != IDYES) {
            SetPaused(false);
            // OnScanEnded does not come a second time, so an end kept during the question is
            // carried out here.
            if (endPending) {
                endPending = false;
                FinishScan(pendingOk, pendingError);
            }
            return;
        }
    }
    // Set before the join: the scan's queued end may arrive later, and OnScanEnded then leaves the
    // state alone.
    stopped = true;
    // Set before the pause is lifted, because the waiting poll reads the flag as soon as it wakes.
    // In the other order the scan could go on to its next poll.
    state.m_bPstScanCancel = 1;
    SetPaused(false);
    // The scan sees the flag at its next step and ends with an empty index;
    // waiting for it here leaves the state settled when the dialog returns.
    if (scanThread.joinable()) scanThread.join();
    // A scan that had already ended while the question was open is dropped too.
    FreeScannedIndex();
    workerAttached = false;
    endPending = false;
    state.m_bPstThreadActive = 0;
    state.m_bPstCriticalScan = 0;
    state.AddAbortLogRow(state.LocalNow());
    // Called directly, since OnCancelCmd refuses once stopped is set.
    dlg.done(IDCANCEL);
}

// Both reject and FinishScan come here. A refused request is simply dropped; the end of the worker
// closes the dialog later.
void CAnalyzePST::Impl::OnCancelCmd() {
    // Nothing ends the dialog while the detection or the scan runs.
    if (detecting || workerAttached || state.m_bPstCriticalScan.load() != 0 || stopped) return;
    dlg.done(notPst ? IDCANCEL : IDOK);
}

// abort is set first, so that a scan woken from its pause sees it at once. The workers notice it
// only at their next poll, and the joins wait until then. Threads already joined are skipped.
void CAnalyzePST::Impl::JoinAll() {
    abort = true;
    SetPaused(false);
    if (detectThread.joinable()) detectThread.join();
    if (scanThread.joinable()) scanThread.join();
}

}  // namespace morvane
