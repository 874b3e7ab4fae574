// The cloning window: the worker's progress shown on the block map and in
// the log lines, Stop Cloning, and the end message. See DiskCloning.h.
#include "gui/disktools/DiskCloning.h"

#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>

#include <exception>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/DriveRecords.h"
#include "device/SourceKinds.h"
#include "gui/console/ConsoleArt.h"
#include "gui/console/ConsoleUi.h"
#include "gui/disktools/BlockMap.h"
#include "gui/disktools/DiskClonePage.h"
#include "gui/disktools/ToolWindowParts.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

using disktoolui::MakeLabel;

constexpr int kCloningHelpContext = 152;

// The list text of disk n, or "Disk n" when the drive list has no such disk.
std::string DiskText(const AppState& s, int disk) {
    if (const DriveNode* n = LocalDiskNumbered(s, disk)) return CloneDiskText(*n).toStdString();
    return "Disk " + std::to_string(disk);
}

}  // namespace

// ---- progress ---------------------------------------------------------------------

void CloneProgressState::BlockSize(uint64_t sectorsPerCell) {
    std::lock_guard lock(m_mutex);
    m_state.blockKnown = true;
    m_state.sectorsPerCell = sectorsPerCell;
}

void CloneProgressState::Cell(size_t cell, BlockCellState state) {
    std::lock_guard lock(m_mutex);
    m_state.cells.Set(cell, state);
}

void CloneProgressState::Processed(uint64_t sectorsDone, uint64_t sectorsTotal) {
    std::lock_guard lock(m_mutex);
    m_state.sectorsDone = sectorsDone;
    m_state.sectorsTotal = sectorsTotal;
}

void CloneProgressState::Log(const std::string& line, bool) {
    std::lock_guard lock(m_mutex);
    m_state.logLines.push_back(line);
}

void CloneProgressState::Finish(const CloneResult& result) {
    std::lock_guard lock(m_mutex);
    m_state.result = result;
    m_state.ended = true;
}

CloneSnapshot CloneProgressState::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

// ---- texts ----------------------------------------------------------------------------

QString CloneBlockSizeText(uint64_t sectorsPerCell) {
    return QString::asprintf("%.3f MB", static_cast<double>(sectorsPerCell) / 2048.0);
}

CloneEndMessage CloneEndMessageFor(const CloneResult& result) {
    using Outcome = CloneResult::Outcome;
    const QString why = result.error.empty() ? QString() : QStringLiteral("\n\n") + Q8(result.error);
    const QString copied = Str(IDS_CLONE_SECTORS_COPIED) + QString::number(result.sectorsDone) + QStringLiteral(" / ") +
                           QString::number(result.sectorsTotal);
    QString warnings;
    if (result.badSectors != 0)
        warnings += QStringLiteral("\n\n") + Str(IDS_CLONE_UNREADABLE_SECTORS) + QString::number(result.badSectors);
    if (result.rereadError > 0) warnings += QStringLiteral("\n\n") + Str(IDS_CLONE_REREAD_FAILED);
    if (result.targetIsBlockDevice && result.sectorsDone != 0)
        warnings += QStringLiteral("\n\n") + Str(IDS_CLONE_SHARED_IDENTIFIERS);
    switch (result.outcome) {
    case Outcome::Completed: return {Str(IDS_CLONING_COMPLETED) + warnings, IDB_MSG_INFO};
    case Outcome::Stopped: return {};
    case Outcome::WriteFailed:
        return {Str(IDS_CLONE_WRITE_FAILED) + QString::number(result.failedSector) + why + QStringLiteral("\n\n") +
                    copied + warnings,
                IDB_MSG_ERROR};
    case Outcome::Refused: {
        const QString detail = result.check.detail.empty() ? QString()
                                                           : QStringLiteral("\n\n") + Q8(result.check.detail);
        return {Q8(result.check.message) + detail, IDB_MSG_ERROR};
    }
    case Outcome::CannotOpen: break;
    }
    return {Str(IDS_CLONE_CANNOT_OPEN) + Q8(result.error), IDB_MSG_ERROR};
}

// ---- the window ------------------------------------------------------------------------

CDiskCloning::CDiskCloning(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(IdName(190));
    Build();
    m_pollTimer.setInterval(50);
    connect(&m_pollTimer, &QTimer::timeout, this, &CDiskCloning::Poll);
}

CDiskCloning::~CDiskCloning() {
    // Never leave the worker writing for a window that is gone.
    if (m_worker.joinable()) {
        m_stop = 1;
        m_worker.join();
    }
}

void CDiskCloning::Build() {
    const QSize size = DluToPixels(0, 0, 418, 348).size();
    resize(size);
    const int W = size.width();
    setWindowTitle(Str(IDS_PRODUCT_NAME) + QStringLiteral(" - Disk Clone"));
    setWindowIcon(QIcon(QPixmap::fromImage(LoadIconResource(IDI_APP))));

    m_title = new CDragTitle(this, 1093);
    m_title->setObjectName(IdName(1093));
    m_title->setGeometry(0, 0, W, 35);
    m_title->SetTitleText(QStringLiteral("Vornhal Morvane - Disk Clone"));

    QFont bold16 = font();
    bold16.setBold(true);
    bold16.setPixelSize(16);
    QFont bold14 = font();
    bold14.setBold(true);
    bold14.setPixelSize(14);
    QFont text = font();
    text.setPixelSize(13);

    m_group = new QGroupBox(QStringLiteral("Disk Cloning"), this);
    m_group->setObjectName(IdName(1143));
    m_group->setFont(bold16);
    m_group->setGeometry(12, 56, W - 24, 450);

    m_map = new BlockMap(this, ImagingPalette());
    m_map->setObjectName(QStringLiteral("blockmap"));
    m_map->move(BlockMap::kWindowX, BlockMap::kWindowY);

    const int tx = BlockMap::kWindowX + BlockMap::kMapPixels + 22;
    const int tw = W - 24 - tx - 8;
    auto* symbol = new QGroupBox(QStringLiteral("Symbol"), this);
    symbol->setObjectName(IdName(1142));
    symbol->setGeometry(tx - 8, 96, tw + 16, 130);
    const std::vector<BlockLegendEntry> legend{{263, QStringLiteral("Block Size")},
                                               {264, QStringLiteral("Processed")},
                                               {262, QStringLiteral("Processing")},
                                               {261, QStringLiteral("Bad Block(s)")}};
    const std::vector<QLabel*> texts = AddBlockLegend(this, legend, tx, 120, 26);
    const int ids[] = {1141, 1140, 1139, 0};
    for (size_t i = 0; i < texts.size(); ++i) {
        texts[i]->setFont(text);
        if (ids[i] != 0) texts[i]->setObjectName(IdName(ids[i]));
    }
    m_textBlockSize = texts[0];
    m_textProcessed = texts[1];
    m_textProcessing = texts[2];

    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QStringLiteral("log"));
    m_log->setReadOnly(true);
    m_log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_log->setFont(text);
    m_log->setGeometry(tx - 8, 234, tw + 16, 108);

    m_btnStop = new QPushButton(QStringLiteral("Stop Cloning"), this);
    m_btnStop->setObjectName(IdName(1059));
    m_btnStop->setFont(bold14);
    m_btnStop->setGeometry(tx - 8, 348, tw + 16, 28);
    m_btnStop->setEnabled(false);

    m_noteHeading = MakeLabel(this, 1342, QStringLiteral("Important Information !!!"), QRect(tx - 8, 382, tw + 16, 18),
                              bold14);
    m_note = MakeLabel(this, 1341,
                       QStringLiteral("After completion of Cloning process, shut down the computer and remove source "
                                      "drive or destination drive before restarting. This is required to protect "
                                      "drives from any damage to file system."),
                       QRect(tx - 8, 400, tw + 16, 104), text);
    m_note->setWordWrap(true);
    m_note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont noteFont = text;
    noteFont.setPixelSize(11);
    m_note->setFont(noteFont);
    m_note->setAutoFillBackground(true);
    QPalette notePal = m_note->palette();
    notePal.setColor(QPalette::Window, QColor(255, 247, 204));
    m_note->setPalette(notePal);

    m_btnHelp = MakeConsoleButton(this, 1138, 260, 28, 23, 10, 520);
    m_btnBack = MakeConsoleButton(this, 1073, 234, 28, 23, 44, 520);
    m_btnMinimize = MakeConsoleButton(this, 1071, 227, 25, 18, 525, 8, Str(IDS_MINIMIZE));
    m_btnMaximize = MakeConsoleButton(this, 1074, 220, 25, 18, 550, 8);
    m_btnClose = MakeConsoleButton(this, 1072, 226, 42, 18, 575, 8, Str(IDS_CLOSE));
    SetButtonEnabled(m_btnMaximize, false);
    QFont labelFont = font();
    labelFont.setBold(true);
    labelFont.setPixelSize(12);
    for (auto [id, caption, x] : {std::tuple{1288, "Help", 6}, std::tuple{1289, "Back", 40}}) {
        QLabel* l = MakeLabel(this, id, QString::fromLatin1(caption), QRect(x, 545, 36, 16), labelFont);
        l->setAlignment(Qt::AlignHCenter);
    }

    connect(m_btnStop, &QPushButton::clicked, this, &CDiskCloning::OnStopCloning);
    connect(m_btnBack, &QAbstractButton::clicked, this, &CDiskCloning::OnBack);
    connect(m_btnClose, &QAbstractButton::clicked, this, &CDiskCloning::OnCloseButton);
    connect(m_btnMinimize, &QAbstractButton::clicked, this, &CDiskCloning::OnMinimize);
    connect(m_btnHelp, &QAbstractButton::clicked, this, &CDiskCloning::OnHelp);
}

void CDiskCloning::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_bStarted) OnInitDialog();
}

void CDiskCloning::OnInitDialog() {
    if (m_bStarted) return;
    m_bStarted = true;
    const AppState& s = m_app.State();
    m_request.sourceDisk = s.disktools.m_nCloneSourceDisk;
    m_request.targetDisk = s.disktools.m_nCloneDestDisk;
    m_request.sourceText = DiskText(s, m_request.sourceDisk);
    m_request.targetText = DiskText(s, m_request.targetDisk);
    m_request.log = &m_app.State().m_log;
    if (!m_request.openSource) m_request.openSource = SourceOpenerFor(m_app.State(), SOURCE_LOCAL);
    m_map->Create();
    m_stop = 0;

    // While the worker runs the window can only be stopped or minimised.
    m_btnStop->setEnabled(true);
    SetButtonEnabled(m_btnBack, false);
    SetButtonEnabled(m_btnClose, false);

    m_worker = std::thread([this] {
        CloneResult result;
        try {
            result = CloneDisk(m_request, m_progress, m_stop);
        } catch (const std::exception& e) {
            result.outcome = CloneResult::Outcome::CannotOpen;
            result.error = e.what();
        }
        m_progress.Finish(result);
    });
    m_pollTimer.start();
}

void CDiskCloning::Poll() {
    const CloneSnapshot s = m_progress.Snapshot();
    if (s.blockKnown) {
        const QString block = CloneBlockSizeText(s.sectorsPerCell);
        if (m_textBlockSize->text() != block) m_textBlockSize->setText(block);
    }
    m_map->Show(s.cells);
    for (; m_logShown < s.logLines.size(); ++m_logShown) m_log->appendPlainText(Q8(s.logLines[m_logShown]));
    // While the Stop question is open the end waits for its answer.
    if (!s.ended || m_bEnded || m_bAskingStop) return;
    m_pollTimer.stop();
    if (m_worker.joinable()) m_worker.join();  // the worker has returned: a short join
    ShowEndState(s);
}

void CDiskCloning::ShowEndState(const CloneSnapshot& s) {
    m_bEnded = true;
    m_result = s.result;
    m_btnStop->setEnabled(false);
    SetButtonEnabled(m_btnBack, true);
    SetButtonEnabled(m_btnClose, true);
    const CloneEndMessage message = CloneEndMessageFor(m_result);
    if (!message.text.isEmpty()) ShowMessage(this, message.text, message.picture, MSGBOX_OK);
}

void CDiskCloning::OnStopCloning() {
    if (!m_worker.joinable() || m_bEnded) return;
    m_bAskingStop = true;
    const int answer = ShowMessage(this, Str(IDS_ASK_STOP_CLONING), IDB_MSG_WARNING, MSGBOX_YESNO);
    m_bAskingStop = false;
    if (answer != IDYES || m_progress.Snapshot().ended) return;
    m_stop = 1;
    m_btnStop->setEnabled(false);
}

void CDiskCloning::OnBack() {
    if (m_worker.joinable()) return;
    done(IDOK);
    AppState& s = m_app.State();
    s.scan.m_nScanMode = SCAN_CLONE_DONE;
    s.start.m_nMainTab = TAB_TOOLS;
}

void CDiskCloning::OnCloseButton() {
    if (m_worker.joinable()) return;
    AskSaveLog(m_app, this);
    CScreenNavigator::Instance().Quit();
    done(IDCANCEL);
}

void CDiskCloning::OnMinimize() { showMinimized(); }

void CDiskCloning::OnHelp() { OpenHelpContext(m_app.State(), kCloningHelpContext); }

void CDiskCloning::keyPressEvent(QKeyEvent* e) {
    // Enter, Esc and Space neither press a button nor end the window.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Space || e->key() == Qt::Key_Return ||
        e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

int RunDiskCloning(CZOKRAApp& app, QWidget* parent) {
    CDiskCloning window(app, parent);
    return window.DoModal();
}

}  // namespace morvane
