#include "gui/disktools/ImageCreation.h"

#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <exception>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/HistoryRecords.h"
#include "device/SourceKinds.h"
#include "gui/console/ConsoleArt.h"
#include "gui/console/ConsoleUi.h"
#include "gui/disktools/BlockMap.h"
#include "gui/disktools/ToolWindowParts.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/XBitmapButton.h"
#include "res/StringIds.h"

namespace morvane {
namespace {

using disktoolui::MakeLabel;
using disktoolui::SetText;

constexpr int kImagingHelpContext = 153;
constexpr double kSectorsPerMB = 2048.0;

// Continue's strip: the Back arrow turned to point forward, frame by frame.
QImage ContinueStrip(int width, int height) {
    const QImage back = ConsoleButtonStrip(234, width, height);
    QImage strip(back.size(), back.format());
    strip.fill(Qt::transparent);
    QPainter p(&strip);
    for (int frame = 0; frame < 4; ++frame)
        p.drawImage(frame * width, 0, back.copy(frame * width, 0, width, height).mirrored(true, false));
    return strip;
}

}  // namespace

// ---- texts ----------------------------------------------------------------------

QString BlockSizeText(uint64_t sectorsPerCell) {
    const double mb = static_cast<double>(sectorsPerCell) / kSectorsPerMB;
    if (mb > 1) return Str(IDS_BLOCK_SIZE_LABEL) + QString::asprintf(" %.2f MB", mb);
    return Str(IDS_BLOCK_SIZE_LABEL) + QString::asprintf(" %.2f KB", static_cast<double>(sectorsPerCell) * 0.5);
}

QString ReadingSectorText(uint64_t sector) {
    return Str(IDS_READING_SECTOR_LABEL) + QStringLiteral(" ") + QString::number(sector);
}

QString ProcessedText(uint64_t sectors) {
    return Str(IDS_PROCESSED) + QString::asprintf(" %.1f MB", static_cast<double>(sectors) / kSectorsPerMB);
}

QString ImageSizeText(uint64_t sectors) {
    return Str(IDS_IMAGE_SIZE) + QString::asprintf(" %.1f MB", static_cast<double>(sectors) / kSectorsPerMB);
}

QString ShortenImagePath(const QString& path) {
    if (path.size() <= 50) return path;
    return path.left(25) + QStringLiteral(".../...\n...") + path.right(35);
}

ImagingEndMessage EndMessageFor(const ImagingResult& result, const QString& imagePath, uint64_t rangeStart) {
    const QString shortPath = ShortenImagePath(imagePath);
    const QString why = result.error.empty() ? QString() : QStringLiteral("\n\n") + Q8(result.error);
    using Outcome = ImagingResult::Outcome;
    switch (result.outcome) {
    case Outcome::Completed:
        return {Str(result.rawOnly ? IDS_IMAGE_DONE_USE_RAW_RECOVERY : IDS_IMAGE_DONE_CLICK_NEXT) + shortPath,
                IDB_MSG_INFO};
    case Outcome::Stopped:
        return {Str(result.rawOnly ? IDS_IMAGE_ABORTED_USE_RAW_RECOVERY : IDS_IMAGE_ABORTED_CLICK_NEXT) + shortPath,
                IDB_MSG_INFO};
    case Outcome::WriteFailed:
        return {Str(IDS_FILE_WRITE_ERROR) + QString::number(rangeStart + result.sectorsDone) + QStringLiteral("\n") +
                    shortPath + why,
                IDB_MSG_ERROR};
    case Outcome::OnSource: return {Str(IDS_SAME_SOURCE_AND_DESTINATION) + why, IDB_MSG_ERROR};
    case Outcome::CannotCreate:
    case Outcome::BadRequest: break;
    }
    return {Str(IDS_CANNOT_CREATE_FILE) + shortPath + why, IDB_MSG_ERROR};
}

// ---- the window ------------------------------------------------------------------

CImageCreation::CImageCreation(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(IdName(189));
    Build();
    m_pollTimer.setInterval(50);
    connect(&m_pollTimer, &QTimer::timeout, this, &CImageCreation::Poll);
}

CImageCreation::~CImageCreation() {
    // The worker normally ended before the window; never leave it running
    // against a window that is gone.
    if (m_worker.joinable()) {
        m_app.State().scan.m_bAbort = 1;
        m_worker.join();
    }
}

void CImageCreation::Build() {
    const QSize size = DluToPixels(0, 0, 418, 348).size();
    resize(size);
    const int W = size.width();
    setWindowTitle(Str(IDS_DISK_IMAGE_CREATION) + QStringLiteral(" - ") + Str(IDS_PRODUCT_NAME));
    setWindowIcon(QIcon(QPixmap::fromImage(LoadIconResource(IDI_APP))));

    m_title = new CDragTitle(this, 1093);
    m_title->setObjectName(IdName(1093));
    m_title->setGeometry(0, 0, W, 35);
    m_title->SetTitleText(QStringLiteral("Vornhal Morvane - Image Creation"));

    m_group = new QGroupBox(Str(IDS_DISK_IMAGE_CREATION), this);
    m_group->setObjectName(IdName(1143));
    QFont bold = font();
    bold.setBold(true);
    bold.setPixelSize(16);
    m_group->setFont(bold);
    m_group->setGeometry(12, 56, W - 24, 450);

    m_map = new BlockMap(this, ImagingPalette());
    m_map->setObjectName(QStringLiteral("blockmap"));
    m_map->move(BlockMap::kWindowX, BlockMap::kWindowY);

    QFont text = font();
    text.setPixelSize(13);
    const int tx = BlockMap::kWindowX + BlockMap::kMapPixels + 22;
    const int tw = W - 24 - tx;
    m_textBlockSize = MakeLabel(this, 1161, Str(IDS_BLOCK_SIZE_LABEL), QRect(tx, 118, tw, 18), text);
    m_textReadingSector = MakeLabel(this, 1162, Str(IDS_READING_SECTOR_LABEL), QRect(tx, 148, tw, 18), text);
    m_textProcessed = MakeLabel(this, 1163, Str(IDS_PROCESSED), QRect(tx, 178, tw, 18), text);
    m_textImageSize = MakeLabel(this, 1164, Str(IDS_IMAGE_SIZE), QRect(tx, 208, tw, 18), text);
    for (QLabel* l : AddBlockLegend(this, ImagingLegend(), tx, 378, 26)) l->setFont(text);

    m_btnHelp = MakeConsoleButton(this, 1059, 260, 28, 23, 10, 520);
    m_btnBack = MakeConsoleButton(this, 1131, 234, 28, 23, 44, 520);
    m_btnStop = MakeConsoleButton(this, 1165, 243, 32, 32, 588, 518);
    m_btnContinue = MakeConsoleButton(this, 1166, 259, 28, 23, 588, 520);
    m_btnContinue->m_bitmap = ContinueStrip(28, 23);
    m_btnMinimize = MakeConsoleButton(this, 1071, 227, 25, 18, 525, 8, Str(IDS_MINIMIZE));
    m_btnMaximize = MakeConsoleButton(this, 1073, 220, 25, 18, 550, 8);
    m_btnClose = MakeConsoleButton(this, 1072, 226, 42, 18, 575, 8, Str(IDS_CLOSE));
    SetButtonEnabled(m_btnMaximize, false);

    QFont labelFont = font();
    labelFont.setBold(true);
    labelFont.setPixelSize(12);
    m_labelHelp = MakeLabel(this, 1283, QStringLiteral("Help"), QRect(6, 545, 36, 16), labelFont);
    m_labelBack = MakeLabel(this, 1282, QStringLiteral("Back"), QRect(42, 545, 36, 16), labelFont);
    m_labelStop = MakeLabel(this, 1284, QStringLiteral("Stop"), QRect(584, 550, 40, 16), labelFont);
    m_labelNext = MakeLabel(this, 1285, QStringLiteral("Next"), QRect(582, 545, 40, 16), labelFont);
    for (QLabel* l : {m_labelHelp, m_labelBack, m_labelStop, m_labelNext}) l->setAlignment(Qt::AlignHCenter);

    m_btnContinue->hide();
    m_labelNext->hide();
    m_btnStop->show();
    m_labelStop->show();

    connect(m_btnStop, &QAbstractButton::clicked, this, &CImageCreation::OnStop);
    connect(m_btnBack, &QAbstractButton::clicked, this, &CImageCreation::OnBack);
    connect(m_btnContinue, &QAbstractButton::clicked, this, &CImageCreation::OnContinue);
    connect(m_btnClose, &QAbstractButton::clicked, this, &CImageCreation::OnCloseButton);
    connect(m_btnMinimize, &QAbstractButton::clicked, this, &CImageCreation::OnMinimize);
    connect(m_btnHelp, &QAbstractButton::clicked, this, &CImageCreation::OnHelp);
}

void CImageCreation::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_bStarted) OnInitDialog();
}

void CImageCreation::OnInitDialog() {
    if (m_bStarted) return;
    m_bStarted = true;
    AppState& s = m_app.State();
    s.scan.m_bAbort = 0;
    m_request.source = s.source.m_pCurrentDrive;
    m_request.rangeStart = s.source.m_llRangeStart;
    m_request.rangeEnd = s.source.m_llRangeEnd;
    m_request.imagePath = s.source.m_strImageFilePath;
    m_request.openSource = m_openSource ? m_openSource : SourceOpenerFor(s, SOURCE_LOCAL);
    m_request.log = &s.m_log;
    m_request.setScanMode = [&s](int mode) { s.scan.m_nScanMode = mode; };
    m_request.recordImage = [&s](const std::string& path, const InfoRecordBytes& record) {
        return RecordImageFile(s, path, record);
    };
    m_map->Create();

    // While the worker runs the window can only be stopped or minimised.
    SetButtonEnabled(m_btnClose, false);
    SetButtonEnabled(m_btnBack, false);
    SetButtonEnabled(m_btnStop, true);

    // The worker reads the request only and reports through the progress
    // state and the request's log and hooks.
    m_worker = std::thread([this] {
        ImagingResult result;
        try {
            result = CreateDriveImage(m_request, m_progress, m_app.State().scan.m_bAbort);
        } catch (const std::exception& e) {
            result.outcome = ImagingResult::Outcome::BadRequest;
            result.error = e.what();
        }
        m_progress.Finish(result);
    });
    m_pollTimer.start();
}

void CImageCreation::Poll() {
    const ImagingSnapshot s = m_progress.Snapshot();
    if (s.blockKnown) SetText(m_textBlockSize, BlockSizeText(s.sectorsPerCell));
    if (s.reading) SetText(m_textReadingSector, ReadingSectorText(s.readingSector));
    if (s.processedKnown) {
        SetText(m_textProcessed, ProcessedText(s.sectorsDone));
        SetText(m_textImageSize, ImageSizeText(s.sectorsTotal));
    }
    m_map->Show(s.cells);
    // While the Stop question is open the end waits for its answer.
    if (!s.ended || m_bEnded || m_bAskingStop) return;
    m_pollTimer.stop();
    if (m_worker.joinable()) m_worker.join();  // the worker has returned: a short join
    ShowEndState(s);
}

void CImageCreation::ShowEndState(const ImagingSnapshot& s) {
    m_bEnded = true;
    m_result = s.result;
    using Outcome = ImagingResult::Outcome;
    const bool imageMade = m_result.outcome == Outcome::Completed || m_result.outcome == Outcome::Stopped;
    if (imageMade) {
        // Next opens the image for recovery; a raw-only image cannot be
        // opened as a drive, so Next stays disabled.
        m_btnContinue->show();
        SetButtonEnabled(m_btnContinue, !m_result.rawOnly);
        m_btnStop->hide();
        m_labelNext->show();
        m_labelStop->hide();
    } else {
        SetButtonEnabled(m_btnStop, false);
    }
    SetButtonEnabled(m_btnClose, true);
    SetButtonEnabled(m_btnBack, true);
    const ImagingEndMessage message = EndMessageFor(m_result, Q8(m_request.imagePath), m_request.rangeStart);
    ShowMessage(this, message.text, message.picture, MSGBOX_OK);
}

void CImageCreation::OnStop() {
    if (!m_worker.joinable() || m_bEnded) return;
    m_bAskingStop = true;
    const int answer = ShowMessage(this, Str(IDS_ASK_ABORT_CURRENT_PROCESS), IDB_MSG_WARNING, MSGBOX_YESNO);
    m_bAskingStop = false;
    // A run that ended meanwhile has nothing left to stop.
    if (answer != IDYES || m_progress.Snapshot().ended) return;
    m_app.State().scan.m_bAbort = 1;
    SetButtonEnabled(m_btnStop, false);
}

void CImageCreation::Leave(int scanMode) {
    if (m_worker.joinable()) return;
    done(IDOK);
    AppState& s = m_app.State();
    s.scan.m_nScanMode = scanMode;
    s.start.m_nMainTab = TAB_TOOLS;
}

void CImageCreation::OnBack() { Leave(SCAN_IMAGE_BACK); }

void CImageCreation::OnContinue() {
    if (!m_bEnded || m_result.rawOnly) return;
    Leave(SCAN_IMAGE_DONE);
}

void CImageCreation::OnCloseButton() {
    if (m_worker.joinable()) return;
    if (ShowMessage(this, Str(IDS_ASK_EXIT), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return;
    AskSaveLog(m_app, this);
    CScreenNavigator::Instance().Quit();
    done(IDCANCEL);
}

void CImageCreation::OnMinimize() { showMinimized(); }

void CImageCreation::OnHelp() { OpenHelpContext(m_app.State(), kImagingHelpContext); }

void CImageCreation::keyPressEvent(QKeyEvent* e) {
    // Enter, Esc and Space neither press a button nor end the window.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Space || e->key() == Qt::Key_Return ||
        e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

int RunImageCreation(CZOKRAApp& app, QWidget* parent) {
    CImageCreation window(app, parent);
    return window.DoModal();
}

}  // namespace morvane
