/*
 * Runs a save, or the writing of scan information, on a worker thread while a progress dialog
 * keeps answering the user. The first show event queues StartWork, which starts the worker and
 * then the poll timer. Each tick of Poll copies one snapshot of m_progress into the bars and
 * labels, and the tick that finds the end flag calls Finish, which joins the worker and closes the
 * dialog. A saving worker asks its questions through m_questions and waits for the answer.
 * Stopping is a request: the abort flag is set in the application state, and polling goes on until
 * the worker reports its end.
 */
#include "gui/save/SaveProcessDlg.h"

#include <QEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cstdint>

#include "app/AppState.h"
#include "app/SaveHost.h"
#include "gui/save/SaveDlgCommon.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"
#include "save/ThreadForSavingFiles.h"

namespace morvane {

// ------------------------------------------------------------ CSaveProcess ----

namespace {

// Shows a bar of the progress state (ScaleBar brings it into the widget's int range).
void SetBar(QProgressBar* bar, const BarView& view) {
    // The range is set before the value because QProgressBar ignores a value outside its current
    // range. Comparing first spares a repaint on ticks that change nothing.
    if (bar->maximum() != view.maximum || bar->minimum() != 0) bar->setRange(0, view.maximum);
    if (bar->value() != view.value) bar->setValue(view.value);
}

void SetBar(QProgressBar* bar, int64_t low, int64_t high, int64_t pos) { SetBar(bar, ScaleBar(low, high, pos)); }

void SetLabel(QLabel* label, const std::string& text) {
    const QString q = SaveQ8(text);
    if (label->text() != q) label->setText(q);
}

}  // namespace

BarView SavedFilesBar(const ScanProgressSnapshot& s) {
    // A negative total means that the saver reports no byte count, and the main range is used
    // instead. A total of 0 still counts as known.
    if (s.savedBytesTotal >= 0) return ScaleBar(0, s.savedBytesTotal, s.savedBytesDone);
    return ScaleBar(s.mainLow, s.mainHigh, s.mainPos);
}

CSaveProcess::CSaveProcess(AppState& app, QWidget* owner, int bSaveFiles)
    : CGradientDialog(owner),
      m_bSaveFiles(bSaveFiles),
      m_app(app),
      m_pOwnerConsole(owner),
      m_place(ProgressPlaceOver(owner)),
      m_questions(this) {
    setObjectName(SaveControlName(205));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The sink needs the destination kind to decide whether it can look for a free file name
    // itself.
    m_questions.m_nDestKind = m_app.save.m_nSaveDestKind;
    // Called on the GUI thread when a file-exists question is shown. It looks at m_thread at that
    // moment, because no thread exists yet while the constructor runs, and gives an empty folder
    // when there is none.
    m_questions.m_currentFolder = [this] { return m_thread ? m_thread->m_strCurFolder : std::string(); };
    Build();
    if (m_place.onScreen.isValid()) move(m_place.onScreen.topLeft());
    else if (m_pOwnerConsole && m_pOwnerConsole->window() != this) move(m_pOwnerConsole->window()->pos());
    m_pollTimer.setInterval(50);
    connect(&m_pollTimer, &QTimer::timeout, this, &CSaveProcess::Poll);
}

CSaveProcess::~CSaveProcess() {
    // Never leave a worker running against a dead dialog: answer its
    // questions with Esc, ask it to stop, and wait for it.
    m_questions.Cancel();
    // Cancel has to come before this: a worker that waits for an answer could not see the abort
    // flag, and the join below would block the very thread that has to show the question.
    if (m_thread || m_scanInfoThread.joinable()) m_app.scan.m_bAbort = 1;
    if (m_thread) m_thread->Join();
    // Destroying a std::thread that is still joinable ends the program, so this join is needed
    // whenever Finish has not run.
    if (m_scanInfoThread.joinable()) m_scanInfoThread.join();
}

void CSaveProcess::Build() {
    // Template 205; the progress area is laid out from the top T of the
    // console's preview.
    const QSize size = m_place.size;
    resize(size);
    setFixedSize(size);
    const int W = size.width();
    const int H = size.height();
    const int T = m_place.previewTop;
    const int B = H - 1;
    m_nSeparatorY = T - 13;
    setWindowTitle(SaveStr(IDS_SAVING_FILE) + QStringLiteral(" - ") + SaveStr(IDS_PRODUCT_NAME));
    setFont(DialogFont());
    // The band's title strip names the window, clear of the buttons that
    // lie over its right end.
    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(0, 0, W, kGradientBandRows);
    title->SetTitleText(QStringLiteral("Vornhal Morvane - ") + SaveStr(IDS_SAVING_FILE));

    auto* panel = new QLabel(this);
    panel->setObjectName(SaveControlName(1281));
    panel->setGeometry(0, T, W - 1, B - T);
    m_group = new QGroupBox(QStringLiteral("Saving Data"), this);
    m_group->setObjectName(SaveControlName(1036));
    m_group->setFont(SaveFontBold16());
    m_group->setGeometry(7, T + 25, W - 15, H - T - 33);

    m_textTop = new QLabel(this);
    m_textTop->setObjectName(SaveControlName(IDC_SAVE_TEXT_TOP));
    m_textTop->setGeometry(21, T + 60, W - 31, 16);
    m_progressFiles = new QProgressBar(this);
    m_progressFiles->setObjectName(SaveControlName(IDC_SAVE_PROGRESS_FILES));
    m_progressFiles->setTextVisible(false);
    // The height is what the dialog leaves over, but at least 12 pixels: H 400 and T 150 give 36,
    // while H 360 and T 150 give -4 and therefore 12. The other heights below follow the same
    // pattern.
    m_progressFiles->setGeometry(21, T + 94, W - 79, std::max(12, H - T - 214));
    m_textFolder = new QLabel(this);
    m_textFolder->setObjectName(SaveControlName(IDC_SAVE_FOLDER_TEXT));
    m_textFolder->setGeometry(21, T + 140, W - 31, std::max(16, H - T - 226));
    m_progressClusters = new QProgressBar(this);
    m_progressClusters->setObjectName(SaveControlName(IDC_SAVE_PROGRESS_CLUSTERS));
    m_progressClusters->setTextVisible(false);
    m_progressClusters->setGeometry(21, T + 168, W - 79, std::max(10, H - T - 218));
    m_progressClusters->hide();
    m_textFile = new QLabel(this);
    m_textFile->setObjectName(SaveControlName(IDC_SAVE_FILE_TEXT));
    m_textFile->setGeometry(21, T + 200, W - 31, std::max(16, H - T - 228));
    // File and folder names may contain angle brackets; as plain text they are shown literally and
    // not taken for markup.
    for (QLabel* l : {m_textTop, m_textFolder, m_textFile}) l->setTextFormat(Qt::PlainText);

    m_btnMin = MakeSaveButton(this, 1059, 227, 25, 18, W - 92, 8, SaveStr(IDS_MINIMIZE));
    m_btnOk = MakeSaveButton(this, 1, 220, 25, 18, W - 67, 8);
    m_btnCancel = MakeSaveButton(this, 1292, 226, 42, 18, W - 42, 8);
    m_btnHelp = MakeSaveButton(this, 1234, 260, 28, 23, W - 36, T + 42, SaveStr(IDS_HELP));
    m_btnStop = MakeSaveButton(this, 1233, 243, 32, 32, W - 47, T + 91);
    // OK and Cancel stay disabled and have no handler here; a finished run closes the dialog
    // through Finish. Stop can be used in the saving mode alone.
    SetSaveButtonEnabled(m_btnOk, false);
    SetSaveButtonEnabled(m_btnCancel, false);
    SetSaveButtonEnabled(m_btnStop, m_bSaveFiles == 1);
    connect(m_btnStop, &QAbstractButton::clicked, this, &CSaveProcess::OnStop);
    connect(m_btnMin, &QAbstractButton::clicked, this, &CSaveProcess::OnMinimize);
    connect(m_btnHelp, &QAbstractButton::clicked, this, &CSaveProcess::OnHelp);
}

void CSaveProcess::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    // A window can be shown more than once, for example after being hidden, and the work must not
    // be started a second time.
    if (!m_bStarted) OnInitDialog();
}

void CSaveProcess::OnInitDialog() {
    if (m_bStarted) return;
    m_bStarted = true;
    m_progressFiles->setValue(0);
    // Start once the dialog is on the screen, so that a question of the
    // free-space check has the dialog as its owner.
    QTimer::singleShot(0, this, &CSaveProcess::StartWork);
}

void CSaveProcess::StartWork() {
    if (m_bSaveFiles == 1) {
        m_progressClusters->show();
        if (!m_app.save.m_bSaveConfirmed) return;  // the destination dialogs always confirm before IDOK
        const int started = StartSaving(SaveJobOf(m_app, m_app.save), m_thread, m_progress, m_questions);
        // The poll timer is not running yet, so Poll and Finish will not close the dialog for a
        // start that failed; it has to be ended here.
        if (!started) {
            // StartSaving has told the user why (not enough free space).
            m_thread.reset();
            done(IDOK);
            return;
        }
    } else {
        m_progressClusters->hide();
        // Calling an empty std::function throws, and an exception that leaves a thread function
        // ends the program, so a missing worker is caught before the thread is made.
        if (!m_scanInfoWorker) {
            done(IDOK);
            return;
        }
        // ScanEnded comes after the worker has returned, so the end is not reported while progress
        // is still being written. The lambda uses members of this dialog, which is why the thread
        // must be joined before they are destroyed.
        m_scanInfoThread = std::thread([this] {
            m_scanInfoWorker(m_app, m_progress);
            m_progress.ScanEnded();
        });
    }
    // Started last, so the early returns above leave no polling behind. Running reports this
    // timer, which also covers the short time between the worker's end and the tick that notices
    // it.
    m_pollTimer.start();
}

bool CSaveProcess::Running() const { return m_pollTimer.isActive(); }

void CSaveProcess::Poll() {
    // The whole tick works from one snapshot, and its end flag is tested last, so the final bar
    // positions and texts are on the screen before Finish runs.
    const ScanProgressSnapshot s = m_progress.Snapshot();
    if (m_bSaveFiles == 1) SetBar(m_progressFiles, SavedFilesBar(s));
    else SetBar(m_progressFiles, s.mainLow, s.mainHigh, s.mainPos);
    if (m_bSaveFiles == 1) {
        m_progressClusters->setVisible(true);
        SetBar(m_progressClusters, s.secondLow, s.secondHigh, s.secondPos);
    }
    SetLabel(m_textTop, s.text1228);
    SetLabel(m_textFolder, s.text1231);
    SetLabel(m_textFile, s.text1232);
    // A message over this dialog (a help page that could not be shown) is
    // answered before the dialog ends.
    if (s.ended && !DialogOpenOverThis()) Finish();
}

void CSaveProcess::Finish() {
    // TellOutcome opens a message with its own event loop, in which a running timer would go on
    // calling Poll.
    m_pollTimer.stop();
    // The worker has reported its end: the join is short.
    if (m_thread) m_thread->Join();
    if (m_scanInfoThread.joinable()) m_scanInfoThread.join();
    // OnMinimize may have hidden the console. It is brought back before the outcome message, since
    // nothing in the dialog would show it after closing.
    if (m_pOwnerConsole && m_pOwnerConsole->window() && m_pOwnerConsole->window() != this)
        m_pOwnerConsole->window()->show();
    // The totals are read after the join, when the worker can no longer change them.
    if (m_bSaveFiles == 1 && m_thread) TellOutcome(m_thread->Totals(), m_thread->m_szDestPath);
    done(IDOK);
}

void CSaveProcess::TellOutcome(const SaveRunTotals& totals, const std::string& destination) {
    // A run that left files unwritten has shown its error with the reason.
    if (totals.runFailed || totals.failed > 0) return;
    const QString end = SaveStr(totals.aborted ? IDS_PROCESS_ABORTED_BY_USER : IDS_PROCESS_COMPLETED);
    const QString text = SaveQ8(totals.status) + QStringLiteral("\n\n") + end + QStringLiteral("\n\n") +
                         SaveStr(IDS_SAVED_TO) + SaveQ8(destination);
    // The closing sentence follows the aborted flag, the picture follows Result. A run that was
    // not aborted but is not complete reads as completed and still gets the warning picture.
    const bool whole = totals.Result() == SAVE_RESULT_COMPLETE;
    SaveMessage(this, text, whole ? IDB_MSG_INFO : IDB_MSG_WARNING, MSGBOX_OK);
}

void CSaveProcess::OnStop() {
    // reject calls this method directly, past the button's own check for being enabled.
    if (!m_btnStop->isEnabled()) return;
    // The worker and the poll timer go on while the question is open, so the run may end
    // meanwhile; Poll then holds Finish back until the question is answered.
    if (SaveMessage(this, SaveStr(IDS_ASK_ABORT_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO) == IDYES) {
        m_app.scan.m_bAbort = 1;
        // With this flag cleared, a further Esc does not ask again: reject finds the timer active
        // and returns, and Poll closes the dialog later.
        m_app.scan.m_bScanRunning = 0;
    }
}

void CSaveProcess::reject() {
    // There are three cases: a running job asks through OnStop or, in the other mode, ignores the
    // request; a job that is finishing ignores it too; with no job left the dialog really closes.
    if (m_app.scan.m_bScanRunning.load()) {
        if (m_bSaveFiles == 1) OnStop();
        return;  // the dialog stays open whatever the answer
    }
    if (Running()) return;  // the worker is finishing; Poll ends the dialog
    if (m_pOwnerConsole && m_pOwnerConsole->window() && m_pOwnerConsole->window() != this)
        m_pOwnerConsole->window()->show();
    CGradientDialog::reject();
}

void CSaveProcess::OnMinimize() {
    // Remembers that the console was hidden from here, so that changeEvent knows it has to show it
    // again.
    m_bMinimized = true;
    showMinimized();
    if (m_pOwnerConsole && m_pOwnerConsole->window() && m_pOwnerConsole->window() != this)
        m_pOwnerConsole->window()->hide();
}

void CSaveProcess::changeEvent(QEvent* e) {
    CGradientDialog::changeEvent(e);
    // Minimizing raises this event as well. Testing the new window state lets only the return from
    // the minimized state through.
    if (e->type() == QEvent::WindowStateChange && m_bMinimized && !(windowState() & Qt::WindowMinimized)) {
        m_bMinimized = false;
        if (m_pOwnerConsole && m_pOwnerConsole->window() && m_pOwnerConsole->window() != this)
            m_pOwnerConsole->window()->show();
    }
}

void CSaveProcess::OnHelp() { OpenSaveHelp(m_app, HELP_SAVE_PROCESS); }

void CSaveProcess::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();  // Enter does nothing
        return;
    }
    // Esc takes the same path as the system close, so a running save is not left without the
    // question.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        reject();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

void CSaveProcess::paintEvent(QPaintEvent* e) {
    // The base class paints first; in the other order its background could cover the separator.
    CGradientDialog::paintEvent(e);
    QPainter p(this);
    p.setPen(ColorRef(0xBFD0D0));
    p.drawLine(0, m_nSeparatorY, width(), m_nSeparatorY);
}

}  // namespace morvane
