/*
 * Runs a scan or a load of saved scan information on a worker thread while a progress dialog
 * reports on it. Showing the dialog starts the worker and a 50 ms timer. The worker writes into a
 * shared progress state, and the timer copies that state into the bars and labels. Stop requests
 * travel the other way, as flags in the application state. The dialog ends from the timer's poll,
 * which joins the worker first, so the worker is not left using members of a destroyed dialog.
 */
#include "gui/console/ScanProcess.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>

#include "app/AppState.h"
#include "app/ScanWorker.h"
#include "gui/console/ConsoleArt.h"
#include "gui/console/ConsoleUi.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scaninfo/ScanInfo.h"

namespace morvane {
namespace {

// Shows a bar of the progress state (ScaleBar brings it into the widget's int range).
void SetBar(QProgressBar* bar, int64_t low, int64_t high, int64_t pos) {
    const BarView view = ScaleBar(low, high, pos);
    // The range has to be set before the value, because QProgressBar ignores a value outside its
    // current range. It is set only when it differs, since the poll comes here every 50 ms.
    if (bar->maximum() != view.maximum || bar->minimum() != 0) bar->setRange(0, view.maximum);
    bar->setValue(view.value);
}

}  // namespace

void StartLoadScanInfo(AppState& app) {
    app.scaninfo.m_bLoadingScanInfo = 1;
    const std::string path = app.scaninfo.m_strScanInfoPath;
    if (!IsLoadableScanInfo(path)) {
        // Without a question sink the refusal is silent, but the two result flags below are still
        // set, so the failure is recorded either way.
        if (IQuestionSink* questions = CurrentQuestionSink(app))
            questions->Ask(LoadString(IDS_CANNOT_OPEN_SCAN_INFO), IDB_MSG_ERROR, MSGBOX_OK);
        app.scaninfo.m_bScanInfoLoadFailed = 1;
        app.scaninfo.m_bScanInfoReadOk = 0;
        return;
    }
    LoadScanInfo(ScanInfoLoadRequestOf(app, path));
}

// The text is read as UTF-8, and the answer from the message box goes back unchanged to whoever
// asked.
int MessageBoxQuestionSink::Ask(const std::string& text, int picture, int style) {
    return CMessageBox::Show(QString::fromStdString(text), static_cast<unsigned>(picture),
                             static_cast<unsigned>(style));
}

CScanProcess::CScanProcess(AppState& app, QWidget* owner)
    : CGradientDialog(owner), m_app(app), m_pOwnerConsole(owner), m_place(ProgressPlaceOver(owner)) {
    setObjectName(IdName(207));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    Build();
    if (m_place.onScreen.isValid()) move(m_place.onScreen.topLeft());
    m_pollTimer.setInterval(50);
    connect(&m_pollTimer, &QTimer::timeout, this, &CScanProcess::Poll);
}

CScanProcess::~CScanProcess() {
    // The worker normally ended before the dialog did; never leave it running
    // against a dead dialog.
    if (m_worker.joinable()) {
        // The flag must be set before the join, which blocks until RunScan returns.
        m_app.scan.m_bAbort = 1;
        m_worker.join();
    }
}

void CScanProcess::Build() {
    // Template 207, laid out from the top T of the console's preview.
    resize(m_place.size);
    const int R = m_place.size.width();
    const int B = m_place.size.height();
    const int T = m_place.previewTop;
    const int L = 0;
    // The separator is drawn by paintEvent, 13 pixels above the top of the preview, so it is kept
    // as a member.
    m_nSeparatorY = T - 13;
    setWindowTitle(Str(IDS_SCANNING_DATA) + QStringLiteral(" - ") + Str(IDS_PRODUCT_NAME));
    // The band's title strip names the window, clear of the buttons that
    // lie over its right end.
    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(0, 0, R, kGradientBandRows);
    title->SetTitleText(QStringLiteral("Vornhal Morvane - ") + Str(IDS_SCANNING_DATA));

    m_group = new QGroupBox(Str(IDS_SCANNING_DATA), this);
    m_group->setObjectName(IdName(1036));
    QFont bold = font();
    bold.setBold(true);
    bold.setPixelSize(16);
    m_group->setFont(bold);
    m_group->setGeometry(L + 7, T + 25, (R - 8) - (L + 7), (B - 8) - (T + 25));

    m_textLine1 = new QLabel(this);
    m_textLine1->setObjectName(IdName(1214));
    // The rows below hang from T and stretch with R. With R = 600 the main bar runs from x = 21 to
    // 542, and the Stop button takes 553 to 585, to the right of it.
    m_textLine1->setGeometry(L + 21, T + 70, R - 40, 16);
    m_progressMain = new QProgressBar(this);
    m_progressMain->setObjectName(IdName(1207));
    m_progressMain->setTextVisible(false);
    m_progressMain->setGeometry(L + 21, T + 94, (R - 58) - (L + 21), 26);
    m_textLine2 = new QLabel(this);
    m_textLine2->setObjectName(IdName(1215));
    m_textLine2->setGeometry(L + 21, T + 142, (R - 10) - (L + 21), 16);
    m_progressSecond = new QProgressBar(this);
    m_progressSecond->setObjectName(IdName(1213));
    m_progressSecond->setTextVisible(false);
    m_progressSecond->setGeometry(L + 21, T + 168, (R - 58) - (L + 21), 18);
    // The second bar stays hidden until a snapshot reports secondShown.
    m_progressSecond->hide();
    m_textLine3 = new QLabel(this);
    m_textLine3->setObjectName(IdName(1216));
    m_textLine3->setGeometry(L + 21, T + 200, (R - 10) - (L + 21), 16);
    // Plain text keeps characters such as < in a progress text from being read as markup.
    for (QLabel* l : {m_textLine1, m_textLine2, m_textLine3}) l->setTextFormat(Qt::PlainText);

    // The three title buttons touch each other and end at the right edge: R - 92 + 25 = R - 67, R
    // - 67 + 25 = R - 42, R - 42 + 42 = R.
    m_btnMin = MakeConsoleButton(this, 1059, 227, 25, 18, R - 92, 8, Str(IDS_MINIMIZE));
    m_btnOk = MakeConsoleButton(this, 1, 220, 25, 18, R - 67, 8);
    m_btnClose = MakeConsoleButton(this, 1292, 226, 42, 18, R - 42, 8);
    m_btnHelp = MakeConsoleButton(this, 1131, 260, 28, 23, R - 36, T + 42, Str(IDS_HELP));
    m_btnStop = MakeConsoleButton(this, 1067, 243, 32, 32, R - 47, T + 91);
    // OK and Close are disabled and get no click handler here; the normal end comes from Poll.
    SetButtonEnabled(m_btnOk, false);
    SetButtonEnabled(m_btnClose, false);
    connect(m_btnStop, &QAbstractButton::clicked, this, &CScanProcess::OnStop);
    connect(m_btnMin, &QAbstractButton::clicked, this, &CScanProcess::OnMinimize);
    connect(m_btnHelp, &QAbstractButton::clicked, this, &CScanProcess::OnHelp);
}

void CScanProcess::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    // A dialog can be shown more than once, for instance after being hidden, and only the first
    // time may start a scan. Assigning to m_worker while it is joinable would terminate the
    // program.
    if (!m_bStarted) OnInitDialog();
}

void CScanProcess::OnInitDialog() {
    if (m_bStarted) return;
    m_bStarted = true;
    m_app.start.m_bMainWindowIdle = 0;
    m_progressMain->setValue(0);
    m_progressSecond->setValue(0);
    // The request points at m_progress and m_questions, so both must outlive the worker. The
    // thread captures its own copy of the request, because this local is gone when the function
    // returns.
    ScanRequest request = ScanRequestOf(m_app, m_progress, &m_questions);
    if (m_app.scan.m_nScanMode == SCAN_SAVED_INFO) request.loadScanInfo = [&app = m_app] { StartLoadScanInfo(app); };
    // The worker may only touch the progress state and the question sink.
    m_worker = std::thread([this, request] { RunScan(request, m_progress); });
    m_pollTimer.start();
}

void CScanProcess::Poll() {
    // Everything below uses this one snapshot, so the bars, texts and end flag of a tick belong
    // together.
    const ScanProgressSnapshot s = m_progress.Snapshot();
    SetBar(m_progressMain, s.mainLow, s.mainHigh, s.mainPos);
    m_progressSecond->setVisible(s.secondShown);
    if (s.secondShown) SetBar(m_progressSecond, s.secondLow, s.secondHigh, s.secondPos);
    const QString t1 = Q8(s.text1214), t2 = Q8(s.text1215), t3 = Q8(s.text1216);
    // Labels are written only when their text changed, which spares needless repaints at 20 polls
    // a second.
    if (m_textLine1->text() != t1) m_textLine1->setText(t1);
    if (m_textLine2->text() != t2) m_textLine2->setText(t2);
    if (m_textLine3->text() != t3) m_textLine3->setText(t3);
    if (m_btnStop->isEnabled() != s.stopEnabled) SetButtonEnabled(m_btnStop, s.stopEnabled);
    if (s.ended) {
        // The Stop question (on the stack of OnStop) or another message lies
        // over this dialog: the end waits until it is answered.
        if (m_bStopQuestionOpen || DialogOpenOverThis()) return;
        m_pollTimer.stop();
        if (m_worker.joinable()) m_worker.join();  // the worker has returned: a short join
        // OnMinimize may have hidden the console's window, so it is brought back before the dialog
        // ends.
        if (m_pOwnerConsole && m_pOwnerConsole->window()) m_pOwnerConsole->window()->showNormal();
        done(IDOK);
    }
}

void CScanProcess::OnStop() {
    // The timer and the close request still work while the question is open, so a second call
    // could stack another question on the first. The flag also tells Poll to hold back the end.
    if (m_bStopQuestionOpen) return;
    m_bStopQuestionOpen = true;
    const int answer = ConsoleMessage(this, Str(IDS_ASK_ABORT_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO);
    m_bStopQuestionOpen = false;
    // A scan that ended while the question was open has nothing left to stop.
    if (answer == IDYES && !m_progress.Ended()) {
        // This only requests the stop; the dialog stays until the worker returns. With
        // m_bScanRunning cleared, a later close request no longer asks the question but reaches
        // the joinable check in reject.
        m_app.scan.m_bAbort = 1;
        m_app.scan.m_bScanRunning = 0;
    }
}

void CScanProcess::reject() {
    // Busy is tested before running, so during a busy phase the user gets the warning and not the
    // Stop question.
    if (m_app.scan.m_bBusy.load() == 1) {
        ConsoleMessage(this, Str(IDS_CANNOT_EXIT_WHILE_SEARCHING), IDB_MSG_WARNING, MSGBOX_OK);
        return;
    }
    if (m_app.scan.m_bScanRunning.load()) {
        OnStop();
        return;
    }
    if (m_worker.joinable()) return;  // the worker is finishing; Poll ends the dialog
    // Reached only with no worker left to join, for example before the scan was started.
    if (m_pOwnerConsole && m_pOwnerConsole->window()) m_pOwnerConsole->window()->showNormal();
    CGradientDialog::reject();
}

void CScanProcess::OnMinimize() {
    showMinimized();
    // The console stays hidden until Poll or reject calls showNormal on it.
    if (m_pOwnerConsole && m_pOwnerConsole->window()) m_pOwnerConsole->window()->hide();
}

void CScanProcess::OnHelp() { OpenHelpContext(m_app, 135); }

void CScanProcess::keyPressEvent(QKeyEvent* e) {
    // Esc and Space neither close the dialog nor press a button; Enter does nothing.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Space || e->key() == Qt::Key_Return ||
        e->key() == Qt::Key_Enter) {
        // Accepting the event here keeps it from QDialog, which would turn Esc into reject and
        // Enter into a click on a default button.
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

void CScanProcess::paintEvent(QPaintEvent* e) {
    // The base class paints first, so that the separator lies on top of its background.
    CGradientDialog::paintEvent(e);
    QPainter p(this);
    p.setPen(ColorRef(0xBFD0D0));
    p.drawLine(0, m_nSeparatorY, width(), m_nSeparatorY);
}

}  // namespace morvane
