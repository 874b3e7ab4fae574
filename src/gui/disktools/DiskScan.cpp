#include "gui/disktools/DiskScan.h"

#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <exception>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/DriveRecords.h"
#include "gui/console/ConsoleArt.h"
#include "gui/console/ConsoleUi.h"
#include "gui/disktools/BlockMap.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/disktools/ToolWindowParts.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

using disktoolui::MakeLabel;
using disktoolui::SetElidedText;
using disktoolui::SetText;

constexpr int kScanHelpContext = 174;
const QColor kScanProcessingColour(17, 67, 15);
const QColor kReadWellColour(145, 169, 113);
const QColor kReadEarlierColour(255, 255, 0);

const BlockMapPalette& ScanPalette() {
    static const BlockMapPalette palette{{QColor(Qt::white), kScanProcessingColour, kReadWellColour, QColor(255, 0, 0),
                                          SlowBlockColour(), kReadEarlierColour}};
    return palette;
}

// The slow swatch, framed like the others.
QImage SlowSwatch() {
    QImage swatch(13, 13, QImage::Format_RGB32);
    swatch.fill(SlowBlockColour());
    QPainter p(&swatch);
    p.setPen(Qt::black);
    p.drawRect(0, 0, 12, 12);
    return swatch;
}

QGroupBox* MakeGroup(QWidget* parent, const QString& title, const QRect& r, const QFont& font) {
    auto* group = new QGroupBox(title, parent);
    group->setFont(font);
    group->setGeometry(r);
    return group;
}

QString ScanBlockSizeText(uint64_t sectorsPerCell) {
    return QString::asprintf("%.3f MB", static_cast<double>(sectorsPerCell) / 2048.0);
}

}  // namespace

const QColor& SlowBlockColour() {
    static const QColor colour(255, 140, 0);
    return colour;
}

SurfaceScanState& DiskScanProcessState() {
    static SurfaceScanState state;
    return state;
}

// ---- progress ---------------------------------------------------------------------

void DiskScanProgress::BlockSize(uint64_t sectorsPerCell) {
    std::lock_guard lock(m_mutex);
    m_state.sectorsPerCell = sectorsPerCell;
}

void DiskScanProgress::Cell(size_t cell, BlockCellState state) {
    std::lock_guard lock(m_mutex);
    m_state.cells.Set(cell, state);
}

void DiskScanProgress::Position(uint64_t sector, uint64_t) {
    std::lock_guard lock(m_mutex);
    m_state.positionKnown = true;
    m_state.position = sector;
}

void DiskScanProgress::Faults(uint64_t badSectors, uint64_t slowSectors) {
    std::lock_guard lock(m_mutex);
    m_state.badSectors = badSectors;
    m_state.slowSectors = slowSectors;
}

void DiskScanProgress::Log(const std::string& line, bool) {
    std::lock_guard lock(m_mutex);
    m_state.log.push_back(line);
}

void DiskScanProgress::Finish(const SurfaceScanResult& result) {
    std::lock_guard lock(m_mutex);
    m_state.result = result;
    m_state.position = result.position;
    m_state.positionKnown = true;
    m_state.ended = true;
}

void DiskScanProgress::Start(const BlockMapModel& cells) {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> log = std::move(m_state.log);
    m_state = DiskScanSnapshot();
    m_state.log = std::move(log);  // the window's log view keeps every run's lines
    m_state.cells = cells;
}

DiskScanSnapshot DiskScanProgress::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

// ---- the window ----------------------------------------------------------------------

CDiskScan::CDiskScan(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(IdName(188));
    Build();
    m_pollTimer.setInterval(50);
    connect(&m_pollTimer, &QTimer::timeout, this, &CDiskScan::Poll);
}

CDiskScan::~CDiskScan() {
    // The worker normally ended before the window; never leave it running
    // against a window that is gone.
    if (m_worker.joinable()) {
        m_stop = 1;
        m_worker.join();
    }
}

void CDiskScan::Build() {
    const QSize size = DluToPixels(0, 0, 418, 348).size();
    resize(size);
    const int W = size.width();
    setWindowTitle(Str(IDS_DISK_SCANNING) + QStringLiteral(" - ") + Str(IDS_PRODUCT_NAME));
    setWindowIcon(QIcon(QPixmap::fromImage(LoadIconResource(IDI_APP))));

    m_title = new CDragTitle(this, 1093);
    m_title->setObjectName(IdName(1093));
    m_title->setGeometry(0, 0, W, 35);
    m_title->SetTitleText(QStringLiteral("Vornhal Morvane - Scan Disk"));

    QFont bold16 = font();
    bold16.setBold(true);
    bold16.setPixelSize(16);
    QFont bold12 = font();
    bold12.setBold(true);
    bold12.setPixelSize(12);
    QFont text = font();
    text.setPixelSize(12);

    const int mapRight = BlockMap::kWindowX + BlockMap::kMapPixels;
    m_group = MakeGroup(this, Str(IDS_DISK_SCANNING), QRect(12, 56, mapRight + 15 - 12, 450), bold16);
    m_group->setObjectName(IdName(1143));
    m_map = new BlockMap(this, ScanPalette());
    m_map->setObjectName(QStringLiteral("blockmap"));
    m_map->move(BlockMap::kWindowX, BlockMap::kWindowY);

    // The right column: disk, symbols, scan information and the run's lines.
    const int gx = mapRight + 22;
    const int gw = W - 12 - gx;
    const int lx = gx + 10;
    const int vx = gx + 82;
    const int vw = gw - 92;
    MakeGroup(this, QStringLiteral("Disk Information"), QRect(gx, 56, gw, 72), bold12);
    MakeLabel(this, 1144, QStringLiteral("Model No:"), QRect(lx, 78, 70, 18), text);
    m_textModel = MakeLabel(this, 1146, QString(), QRect(vx, 78, vw, 18), text);
    MakeLabel(this, 1145, QStringLiteral("Serial No:"), QRect(lx, 100, 70, 18), text);
    m_textSerial = MakeLabel(this, 1147, QString(), QRect(vx, 100, vw, 18), text);

    MakeGroup(this, QStringLiteral("Symbols"), QRect(gx, 136, gw, 134), bold12);
    struct Row {
        QImage swatch;
        int id;
        QString text;
    };
    const Row rows[] = {
        {LegendSwatch(263), 1141, QStringLiteral("Block Size")},
        {LegendSwatch(264), 1148, QStringLiteral("OK Block(s)")},
        {LegendSwatch(261), 1149, QStringLiteral("Bad Blocks")},
        {LegendSwatch(265), 1150, QStringLiteral("Processed Block(s)")},
        {SlowSwatch(), 0, QStringLiteral("Slow Block(s)")},
        {LegendSwatch(262), 0, QStringLiteral("Current Processing")},
    };
    int y = 156;
    for (const Row& r : rows) {
        auto* swatch = new QLabel(this);
        swatch->setPixmap(QPixmap::fromImage(r.swatch));
        swatch->setGeometry(lx, y + 2, 13, 13);
        QLabel* label = MakeLabel(this, r.id, r.text, QRect(lx + 22, y, gw - 42, 18), text);
        if (r.id == 1141) m_textBlockSize = label;
        y += 18;
    }

    MakeGroup(this, QStringLiteral("Scan Information"), QRect(gx, 278, gw, 88), bold12);
    MakeLabel(this, 1151, QStringLiteral("Scanned Area:"), QRect(lx, 300, 90, 18), text);
    m_textScannedArea = MakeLabel(this, 1153, QString(), QRect(lx + 86, 300, gw - 106, 18), text);
    MakeLabel(this, 1152, QStringLiteral("Bad Area:"), QRect(lx, 321, 90, 18), text);
    m_textBadArea = MakeLabel(this, 1154, QString(), QRect(lx + 86, 321, gw - 106, 18), text);
    MakeLabel(this, 0, QStringLiteral("Slow Area:"), QRect(lx, 342, 90, 18), text);
    m_textSlowArea = MakeLabel(this, 0, QString(), QRect(lx + 86, 342, gw - 106, 18), text);
    m_textSlowArea->setObjectName(QStringLiteral("slowarea"));
    for (QLabel* l : {m_textScannedArea, m_textBadArea, m_textSlowArea}) l->setAlignment(Qt::AlignRight);

    m_log = new QPlainTextEdit(this);
    m_log->setObjectName(QStringLiteral("scanlog"));
    m_log->setReadOnly(true);
    m_log->setFocusPolicy(Qt::NoFocus);
    QFont logFont = text;
    logFont.setPixelSize(11);
    m_log->setFont(logFont);
    m_log->setGeometry(gx, 374, gw, 132);

    m_btnStop = new QPushButton(QStringLiteral("Stop Scanning"), this);
    m_btnStop->setObjectName(IdName(1057));
    m_btnContinue = new QPushButton(QStringLiteral("Continue Scanning"), this);
    m_btnContinue->setObjectName(IdName(1058));
    for (QPushButton* b : {m_btnStop, m_btnContinue}) {
        b->setFont(bold12);
        b->setGeometry(W - 12 - 150, 518, 150, 28);
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::NoFocus);
    }

    m_btnHelp = MakeConsoleButton(this, 1156, 260, 28, 23, 10, 520);
    m_btnBack = MakeConsoleButton(this, 1155, 234, 28, 23, 44, 520);
    m_btnMinimize = MakeConsoleButton(this, 1071, 227, 25, 18, 525, 8, Str(IDS_MINIMIZE));
    m_btnMaximize = MakeConsoleButton(this, 1073, 220, 25, 18, 550, 8);
    m_btnClose = MakeConsoleButton(this, 1072, 226, 42, 18, 575, 8, Str(IDS_CLOSE));
    SetButtonEnabled(m_btnMaximize, false);
    m_labelHelp = MakeLabel(this, 1286, QStringLiteral("Help"), QRect(6, 545, 36, 16), bold12);
    m_labelBack = MakeLabel(this, 1287, QStringLiteral("Back"), QRect(42, 545, 36, 16), bold12);
    for (QLabel* l : {m_labelHelp, m_labelBack}) l->setAlignment(Qt::AlignHCenter);

    m_btnContinue->hide();

    connect(m_btnStop, &QAbstractButton::clicked, this, &CDiskScan::OnStopScanning);
    connect(m_btnContinue, &QAbstractButton::clicked, this, &CDiskScan::OnContinueScanning);
    connect(m_btnBack, &QAbstractButton::clicked, this, &CDiskScan::OnBack);
    connect(m_btnClose, &QAbstractButton::clicked, this, &CDiskScan::OnBack);
    connect(m_btnMinimize, &QAbstractButton::clicked, this, &CDiskScan::OnMinimize);
    connect(m_btnHelp, &QAbstractButton::clicked, this, &CDiskScan::OnHelp);

    // The controls sit at fixed places: the window never gets smaller than
    // what holds them all (Back, Stop and Continue at the bottom), whatever
    // the font makes of its designed size.
    const QRect used = childrenRect();
    const QSize least = size.expandedTo(QSize(used.right() + 1, used.bottom() + 1 + 6));
    setMinimumSize(least);
    resize(least);
}

void CDiskScan::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_bStarted) OnInitDialog();
}

void CDiskScan::OnInitDialog() {
    if (m_bStarted) return;
    m_bStarted = true;
    m_map->Create();
    OnContinueScanning();
}

void CDiskScan::OnContinueScanning() {
    if (m_worker.joinable()) return;
    AppState& s = m_app.State();
    const int diskNo = s.source.m_nSelectedDiskNo;
    m_request = SurfaceScanRequest();
    m_request.driveByte = static_cast<uint8_t>(0x80 + (diskNo >= 0 && diskNo <= 0x7F ? diskNo : 0x7F));
    m_request.sourceKind = s.source.m_nSourceKind;
    m_request.openSource = m_openSource ? m_openSource : SourceOpenerFor(s, s.source.m_nSourceKind);
    m_request.disk = FindScanDisk(s.source.m_pDriveList, diskNo);
    m_request.clock = m_clock;
    m_request.log = &s.m_log;
    if (const DiskDetail* d = m_request.disk != nullptr ? m_request.disk->Disk() : nullptr) {
        SetElidedText(m_textModel, Q8(DiskListName(*d)));
        SetText(m_textSerial, d->identity ? Q8(d->identity->serial) : QString());
    }
    SetText(m_textScannedArea, QStringLiteral("0 KB"));
    SetText(m_textBadArea, QStringLiteral("0 KB"));
    SetText(m_textSlowArea, QStringLiteral("0 KB"));

    // A scan of this disk stopped earlier goes on: its cells show at once,
    // before the worker has opened the disk (the worker reports them again,
    // or clears them when the disk is no longer the one scanned). Anything
    // else starts from an empty map.
    SurfaceScanState& state = DiskScanProcessState();
    m_progress.Start(state.driveByte == m_request.driveByte ? state.ShownCells() : BlockMapModel());

    m_bEnded = false;
    m_stop = 0;
    m_btnContinue->hide();
    m_btnStop->show();
    m_btnStop->setEnabled(true);
    SetButtonEnabled(m_btnBack, false);
    SetButtonEnabled(m_btnClose, false);

    // The worker reads the request and the kept scan state and reports only
    // through the progress state; only one run is ever active.
    m_worker = std::thread([this, &state] {
        SurfaceScanResult result;
        try {
            result = RunSurfaceScan(m_request, state, m_progress, m_stop);
        } catch (const std::exception& e) {
            result.outcome = SurfaceScanResult::Outcome::BadRequest;
            result.error = e.what();
        }
        m_progress.Finish(result);
    });
    m_pollTimer.start();
}

void CDiskScan::ShowSnapshot(const DiskScanSnapshot& s) {
    if (s.sectorsPerCell != 0) SetText(m_textBlockSize, ScanBlockSizeText(s.sectorsPerCell));
    if (s.positionKnown) SetText(m_textScannedArea, QString::fromStdString(ScanAreaText(s.position)));
    SetText(m_textBadArea, QString::fromStdString(SectorsAsKb(s.badSectors)));
    SetText(m_textSlowArea, QString::fromStdString(SectorsAsKb(s.slowSectors)));
    m_map->Show(s.cells);
    for (; m_logLinesShown < s.log.size(); ++m_logLinesShown) m_log->appendPlainText(Q8(s.log[m_logLinesShown]));
}

void CDiskScan::Poll() {
    const DiskScanSnapshot s = m_progress.Snapshot();
    ShowSnapshot(s);
    // While the Stop question is open the end waits for its answer.
    if (!s.ended || m_bEnded || m_bAskingStop) return;
    m_pollTimer.stop();
    if (m_worker.joinable()) m_worker.join();  // the worker has returned: a short join
    ShowEndState(s);
}

void CDiskScan::ShowEndState(const DiskScanSnapshot& s) {
    m_bEnded = true;
    m_result = s.result;
    m_btnStop->hide();
    m_btnContinue->show();
    SetButtonEnabled(m_btnBack, true);
    SetButtonEnabled(m_btnClose, true);
    using Outcome = SurfaceScanResult::Outcome;
    switch (m_result.outcome) {
    case Outcome::Completed: ShowMessage(this, Str(IDS_DISK_SCAN_COMPLETED), IDB_MSG_INFO, MSGBOX_OK); break;
    case Outcome::Stopped: break;
    case Outcome::CannotOpen:
    case Outcome::BadRequest:
        ShowMessage(this, m_result.error.empty() ? Str(IDS_SURFACE_CANNOT_OPEN) : Q8(m_result.error), IDB_MSG_ERROR,
                    MSGBOX_OK);
        break;
    }
}

void CDiskScan::OnStopScanning() {
    if (!m_worker.joinable() || m_bEnded) return;
    m_bAskingStop = true;
    const int answer = ShowMessage(this, Str(IDS_ASK_STOP_DISK_SCAN), IDB_MSG_WARNING, MSGBOX_YESNO);
    m_bAskingStop = false;
    if (answer != IDYES || m_progress.Snapshot().ended) return;
    m_stop = 1;
    m_btnStop->setEnabled(false);
}

void CDiskScan::OnBack() {
    if (m_worker.joinable()) return;
    DiskScanProcessState().Reset();
    m_app.State().start.m_nMainTab = TAB_TOOLS;
    done(IDOK);
}

void CDiskScan::OnMinimize() { showMinimized(); }

void CDiskScan::OnHelp() { OpenHelpContext(m_app.State(), kScanHelpContext); }

void CDiskScan::keyPressEvent(QKeyEvent* e) {
    // Enter, Esc and Space neither press a button nor end the window.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Space || e->key() == Qt::Key_Return ||
        e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

int RunDiskScan(CZOKRAApp& app, QWidget* parent) {
    CDiskScan window(app, parent);
    return window.DoModal();
}

void RegisterDiskScanScreen() {
    SetTaskScreenHook(TaskScreen::DiskScan,
                      [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) { return RunDiskScan(app, parent); });
}

}  // namespace morvane
