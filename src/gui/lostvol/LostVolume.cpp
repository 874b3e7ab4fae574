#include "gui/lostvol/LostVolume.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "app/LostSearchHost.h"
#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/ResumeRecovery.h"
#include "gui/start/Screens.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "gui/ui/XColorListCtrl.h"
#include "lostvol/LostVolumeSearch.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

constexpr COLORREF kWindowBack = 0xF1FFF4;  // red 244, green 255, blue 241
constexpr COLORREF kEvenRow = 0xCEE9DD;     // red 221, green 233, blue 206
constexpr COLORREF kOddRow = 0xFAF8F6;      // red 246, green 248, blue 250
constexpr COLORREF kRowText = 0x966400;     // red 0, green 100, blue 150
constexpr int kBarMaximum = 1 << 30;        // the bar's own range; the search's range is mapped onto it

QString Q8(const std::string& s) { return QString::fromStdString(s); }

// Result rows: the list's two back colours and one text colour in every row.
class LostRowDelegate : public QStyledItemDelegate {
public:
    explicit LostRowDelegate(CXColorListCtrl* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->fillRect(option.rect, ColorRef(m_list->RowBackColor(index.row())));
        QStyleOptionViewItem opt(option);
        const QColor text = ColorRef(kRowText);
        opt.palette.setColor(QPalette::Text, text);
        opt.palette.setColor(QPalette::HighlightedText, text);
        opt.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, opt, index);
    }

private:
    CXColorListCtrl* m_list;
};

QPushButton* MakeButton(QWidget* parent, int id, const QString& text) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(ControlName(id));
    button->setFont(ArialFont(14, true));
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

}  // namespace

bool MarkFoundVolume(AppState& app, DriveNode& node, LostVolumeRow& row) {
    if (!IsLostVolumeKind(node.kind)) return false;
    const VolumeDetail* v = node.Volume();
    if (!v) return false;
    node.flags = static_cast<uint8_t>((node.flags & 0x0F) | NODE_FLAG_LOST_SEARCHED);
    row.name = Q8(v->rootPath);
    row.fsName = Q8(v->fsName);
    row.startSector = QString::number(static_cast<qulonglong>(v->startSector));
    row.size = Q8(v->sizeText);
    switch (node.kind) {
    case NODE_REMOTE_LOST_QUICK:
    case NODE_REMOTE_LOST_DEEP: app.scaninfo.m_bLostOnRemote = 1; break;
    case NODE_RAID_LOST_QUICK:
    case NODE_RAID_LOST_DEEP: app.scaninfo.m_bLostOnRaid = 1; break;
    case NODE_LOST_QUICK:
    case NODE_LOST_DEEP: app.scaninfo.m_bLostOnDisk = 1; break;
    default: app.scaninfo.m_bLostInImage = 1; break;
    }
    return true;
}

// What the search reports, on its own thread. Rows are handed to the window
// one queued call each, in the order found; the progress position and the
// status text are kept here and shown by one queued call at a time, so that
// a search of millions of positions does not flood the GUI thread.
class CLostVolume::Progress final : public ILostSearchProgress {
public:
    Progress(CLostVolume& window, AppState& app) : m_window(&window), m_app(app) {}

    void SetRange(uint32_t upper) override {
        m_range = upper;
        Post();
    }
    void SetPos(uint32_t pos) override {
        m_pos = pos;
        Post();
    }
    void Step() override {
        m_pos.fetch_add(1);
        Post();
    }
    void Status(const std::string& text) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_status = text;
            m_statusChanged = true;
        }
        Post();
    }
    void ShowProgress(bool visible) override {
        m_visible = visible;
        Post();
    }
    void HideStop() override {
        m_stopHidden = true;
        Post();
    }
    void Busy(bool busy) override {
        m_busy = busy;
        Post();
    }
    void VolumeFound(DriveNode& node) override {
        LostVolumeRow row;
        if (!MarkFoundVolume(m_app, node, row)) return;
        Post();
        const DriveNode* id = &node;
        QPointer<CLostVolume> window = m_window;
        QMetaObject::invokeMethod(
            m_window,
            [window, row, id] {
                if (window) window->AddRow(row, id);
            },
            Qt::QueuedConnection);
    }

    // The user's stop, kept until the search has seen it: the search clears
    // the abort flag when it starts, so a stop that came before is set again.
    void RequestStop() {
        m_stopRequested = true;
        m_app.scan.m_bAbort = 1;
    }

    struct State {
        uint32_t range = 0, pos = 0;
        bool visible = true, stopHidden = false, busy = false, statusChanged = false;
        std::string status;
    };
    State Take() {
        m_pending = false;
        State s;
        s.range = m_range;
        s.pos = m_pos;
        s.visible = m_visible;
        s.stopHidden = m_stopHidden;
        s.busy = m_busy;
        std::lock_guard<std::mutex> lock(m_mutex);
        s.statusChanged = m_statusChanged;
        s.status = m_status;
        m_statusChanged = false;
        return s;
    }

private:
    void Post() {
        if (m_stopRequested) m_app.scan.m_bAbort = 1;
        if (m_pending.exchange(true)) return;
        QPointer<CLostVolume> window = m_window;
        QMetaObject::invokeMethod(
            m_window,
            [window] {
                if (window) window->ShowProgressState();
            },
            Qt::QueuedConnection);
    }

    CLostVolume* m_window;
    AppState& m_app;
    std::atomic<uint32_t> m_range{0};
    std::atomic<uint32_t> m_pos{0};
    std::atomic<bool> m_visible{true};
    std::atomic<bool> m_stopHidden{false};
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_pending{false};
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_mutex;
    std::string m_status;
    bool m_statusChanged = false;
};

CLostVolume::CLostVolume(CZOKRAApp& app, int imageSource, int mode, QWidget* parent,
                         std::shared_ptr<BlockSource> source)
    : CGradientDialog(parent),
      m_bImageSource(imageSource ? 1 : 0),
      m_source(std::move(source)),
      m_nMode(mode),
      m_app(app) {
    setObjectName(QStringLiteral("201"));
    m_sink = std::make_unique<Progress>(*this, app.State());
    Build();
}

CLostVolume::~CLostVolume() {
    // The window normally ends after the search; never leave the search
    // running against a window that is gone.
    if (m_worker.joinable()) {
        m_sink->RequestStop();
        m_worker.join();
    }
    if (m_bMainHidden) SetMainWindowVisible(true);
    if (m_bBusyCursor) QApplication::restoreOverrideCursor();
}

void CLostVolume::Build() {
    resize(DluToPixels(0, 0, 310, 135).size().expandedTo(QSize(520, 300)));
    setWindowTitle(StringText(IDS_SEARCHING_VOLUME) + QStringLiteral(" - ") + StringText(IDS_PRODUCT_NAME));
    setWindowIcon(QIcon(QPixmap::fromImage(LoadIconResource(IDI_APP))));

    m_caption = new QLabel(StringText(IDS_SEARCHED_VOLUME), this);
    m_caption->setObjectName(ControlName(IDC_LOSTVOL_CAPTION));
    m_caption->setFont(ArialFont(16, true));

    m_list = new CXColorListCtrl(this);
    m_list->CreateReport(QRect(15, 38, 400, 120), IDC_LOSTVOL_LIST, this);
    m_list->m_crEvenRow = kEvenRow;
    m_list->m_crOddRow = kOddRow;
    m_list->m_crLostText = kRowText;
    m_list->setItemDelegate(new LostRowDelegate(m_list));
    m_list->setFont(ArialFont(14, true));
    m_list->InsertColumn(0, StringText(IDS_LOGICAL_VOLUME), LVCFMT_LEFT, 100);
    m_list->InsertColumn(1, StringText(IDS_FILE_SYSTEM), LVCFMT_LEFT, 100);
    m_list->InsertColumn(2, StringText(IDS_STARTING_SECTOR), LVCFMT_RIGHT, 100);
    m_list->InsertColumn(3, StringText(IDS_SIZE), LVCFMT_RIGHT, 100);

    m_status = new QLabel(StringText(IDS_SEARCHING_VOLUMES), this);
    m_status->setObjectName(ControlName(IDC_LOSTVOL_STATUS));
    m_status->setTextFormat(Qt::PlainText);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(ControlName(IDC_LOSTVOL_PROGRESS));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    m_btnStop = new CXBitmapButton(this, IDC_LOSTVOL_STOP);
    m_btnStop->setObjectName(ControlName(IDC_LOSTVOL_STOP));
    m_btnStop->Setup(32, 32, 430, 150, QString(), QStringLiteral("Stop"), 243);
    m_btnStop->m_bitmap = StopButtonStrip(32);
    m_btnStop->SetTooltip(QStringLiteral("Stop"));

    m_btnHelp = MakeButton(this, IDC_LOSTVOL_HELP, StringText(IDS_HELP));
    m_btnMinimize = MakeButton(this, IDC_LOSTVOL_MINIMIZE, StringText(IDS_MINIMIZE_TO_TASKBAR));
    m_btnBack = MakeButton(this, IDC_LOSTVOL_BACK, StringText(IDS_BACK_TO_ORIGINAL_LIST));

    connect(m_btnStop, &QAbstractButton::clicked, this, &CLostVolume::OnStop);
    connect(m_btnHelp, &QPushButton::clicked, this, &CLostVolume::OnHelp);
    connect(m_btnMinimize, &QPushButton::clicked, this, &CLostVolume::OnMinimize);
    connect(m_btnBack, &QPushButton::clicked, this, &CLostVolume::OnBack);
    Relayout();
}

void CLostVolume::Relayout() {
    const int W = width(), H = height();
    m_caption->setGeometry(15, 8, W - 30, 24);
    const int buttonsTop = H - 38;
    const int barTop = buttonsTop - 42;
    const int statusTop = barTop - 22;
    m_list->setGeometry(15, 38, W - 30, std::max(60, statusTop - 6 - 38));
    // A quarter of the list's client width each (the viewport's own width
    // follows the new geometry only at the next layout).
    const int columnWidth = std::max(40, (m_list->width() - 2 * m_list->frameWidth()) / 4);
    for (int c = 0; c < 4; ++c) m_list->setColumnWidth(c, columnWidth);
    m_status->setGeometry(15, statusTop, W - 30, 18);
    m_progress->setGeometry(15, barTop + 8, W - 30 - 44, 18);
    m_btnStop->setGeometry(W - 15 - 32, barTop, 32, 32);
    const int gap = 8;
    const int bw = (W - 30 - 2 * gap) / 3;
    m_btnHelp->setGeometry(15, buttonsTop, bw, 28);
    m_btnMinimize->setGeometry(15 + bw + gap, buttonsTop, bw, 28);
    m_btnBack->setGeometry(15 + 2 * (bw + gap), buttonsTop, bw, 28);
}

void CLostVolume::resizeEvent(QResizeEvent* e) {
    CGradientDialog::resizeEvent(e);
    Relayout();
}

void CLostVolume::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(kWindowBack));
}

void CLostVolume::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_bStarted) OnInitDialog();
}

QWidget* CLostVolume::SourcePage() const {
    CZOKRADlg* main = qobject_cast<CZOKRADlg*>(parentWidget());
    if (!main) main = CZOKRADlg::Current();
    if (!main) return nullptr;
    if (m_nMode == LOSTVOL_FROM_RESUME) return main->Page(StartPage::Resume);
    const int kind = m_app.State().source.m_nSourceKind;
    if (kind == SOURCE_RAID) return main->Page(StartPage::Raid);
    if (kind == SOURCE_REMOTE) return main->Page(StartPage::Remote);
    return main->Page(StartPage::Drive);
}

void CLostVolume::PlaceOverSourcePage() {
    QWidget* page = SourcePage();
    if (!page) return;
    QRect r(page->mapToGlobal(QPoint(0, 0)), page->size());
    const int kind = m_app.State().source.m_nSourceKind;
    const bool lowered = m_nMode != LOSTVOL_FROM_RESUME && (kind == SOURCE_RAID || kind == SOURCE_REMOTE);
    r.setLeft(r.left() + 15);
    if (lowered) r.setBottom(r.bottom() - 50);
    else r.setTop(r.top() + 15);
    // Never smaller than the window's own layout needs.
    r.setSize(r.size().expandedTo(size()));
    setGeometry(r);
}

void CLostVolume::OnInitDialog() {
    if (m_bStarted) return;
    m_bStarted = true;
    AppState& s = m_app.State();
    m_bAutoReturn = 1;
    PlaceOverSourcePage();
    m_nRowCount = 0;
    m_bSearchDone = false;
    if (m_nMode == LOSTVOL_AGAIN) ListKnownLostVolumes();

    LostVolumeSearchRequest request = LostVolumeSearchRequestOf(s, *m_sink, m_bImageSource != 0, m_source);
    request.deep = s.scan.m_nDeletedScanStyle == 0;
    m_thread = std::make_unique<CThreadForSearchVolume>(std::move(request));
    // The search counts as running from here on (Stop and Back see it at
    // once); the search sets and clears the flag itself too.
    s.scan.m_bScanRunning = 1;
    m_bRunning = true;
    try {
        m_worker = std::thread([this] {
            AppState& state = m_app.State();
            try {
                m_thread->Run();
            } catch (const std::exception& e) {
                state.AddLog(std::string("Volume search failed: ") + e.what());
                OnScanFinished(state);
            }
            m_bSearchDone = true;
            QPointer<CLostVolume> window = this;
            QMetaObject::invokeMethod(
                this,
                [window] {
                    if (window) window->OnSearchEnded();
                },
                Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        // No thread: nothing was searched; say so and go back.
        m_bRunning = false;
        s.scan.m_bScanRunning = 0;
        m_bSearchDone = true;
        ShowMessage(this, StringText(IDS_LOST_SEARCH_NOT_STARTED), IDB_MSG_ERROR, MSGBOX_OK);
        QTimer::singleShot(0, this, [this] { ReturnToSourcePage(); });
    }
}

void CLostVolume::ListKnownLostVolumes() {
    AppState& s = m_app.State();
    const DriveNode* current = s.source.m_pCurrentDrive;
    const DiskDetail* disk = current ? current->Disk() : nullptr;
    if (!disk) return;
    size_t guard = 0;
    for (DriveNode* n = s.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
        if (n->kind != NODE_LOST_QUICK && n->kind != NODE_LOST_DEEP) continue;
        const VolumeDetail* v = n->Volume();
        if (!v || v->diskByte != disk->driveByte || (n->flags & 0x0F) != 0) continue;
        AddFoundVolume(*n);
    }
}

void CLostVolume::AddFoundVolume(DriveNode& node) {
    LostVolumeRow row;
    if (MarkFoundVolume(m_app.State(), node, row)) AddRow(row, &node);
}

void CLostVolume::AddRow(const LostVolumeRow& row, const DriveNode* node) {
    // A volume has one row, however often it is reported.
    if (std::find(m_listed.begin(), m_listed.end(), node) != m_listed.end()) return;
    m_listed.push_back(node);
    const int r = m_list->InsertItem(m_nRowCount, row.name);
    m_list->SetItemText(r, 1, row.fsName);
    m_list->SetItemText(r, 2, row.startSector);
    m_list->SetItemText(r, 3, row.size);
    ++m_nRowCount;
    m_list->scrollToItem(m_list->item(r, 0));
}

void CLostVolume::ShowProgressState() {
    const Progress::State st = m_sink->Take();
    const int maximum = static_cast<int>(std::min<uint32_t>(st.range, kBarMaximum));
    if (m_progress->maximum() != std::max(1, maximum)) m_progress->setRange(0, std::max(1, maximum));
    const uint64_t pos = std::min<uint64_t>(st.pos, st.range);
    const int value = st.range == 0 ? 0 : static_cast<int>(pos * static_cast<uint64_t>(maximum) / st.range);
    if (m_progress->value() != value) m_progress->setValue(value);
    if (st.statusChanged) m_status->setText(Q8(st.status));
    m_progress->setVisible(st.visible);
    m_status->setVisible(st.visible);
    if (st.stopHidden) m_btnStop->hide();
    if (st.busy != m_bBusyCursor) {
        if (st.busy) QApplication::setOverrideCursor(Qt::WaitCursor);
        else QApplication::restoreOverrideCursor();
        m_bBusyCursor = st.busy;
    }
}

void CLostVolume::OnSearchEnded() {
    if (m_worker.joinable()) m_worker.join();  // the worker has returned: a short join
    ShowProgressState();
    if (m_bBusyCursor) {
        QApplication::restoreOverrideCursor();
        m_bBusyCursor = false;
    }
    m_bRunning = false;
    m_btnStop->hide();
    emit SearchFinished();
    // While the Stop question is open the return waits for its answer.
    if (m_bAutoReturn && !m_bAskingStop) ReturnToSourcePage();
}

void CLostVolume::OnStop() {
    if (!m_bRunning || m_bAskingStop) return;
    m_bAutoReturn = 0;
    m_bAskingStop = true;
    const int answer = ShowMessage(this, StringText(IDS_ASK_ABORT_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO);
    m_bAskingStop = false;
    if (answer == IDYES) {
        m_btnStop->hide();
        // A search that ended meanwhile has nothing left to stop (and its
        // abort flag must stay clear for the next task).
        if (m_bRunning) m_sink->RequestStop();
    }
    m_bAutoReturn = 1;
    if (!m_bRunning && m_bSearchDone) ReturnToSourcePage();
}

void CLostVolume::OnBack() { ReturnToSourcePage(); }

void CLostVolume::ReturnToSourcePage() {
    if (m_bRunning || m_bReturned) return;
    m_bReturned = true;
    if (m_bMainHidden) SetMainWindowVisible(true);
    CZOKRADlg* main = qobject_cast<CZOKRADlg*>(parentWidget());
    if (!main) main = CZOKRADlg::Current();
    if (main) {
        if (m_nMode == LOSTVOL_FROM_RESUME) {
            if (auto* page = qobject_cast<CResumeRecovery*>(main->Page(StartPage::Resume)))
                page->AddImageLostVolumeRows();
        } else {
            const int kind = m_app.State().source.m_nSourceKind;
            const StartPage which = kind == SOURCE_RAID     ? StartPage::Raid
                                    : kind == SOURCE_REMOTE ? StartPage::Remote
                                                            : StartPage::Drive;
            if (QWidget* page = main->Page(which)) {
                page->show();
                // The pages come from other parts of the program: reached by
                // their slots' names.
                const QMetaObject* meta = page->metaObject();
                if (which == StartPage::Drive && meta->indexOfMethod("ShowLostVolumePane(bool)") >= 0)
                    QMetaObject::invokeMethod(page, "ShowLostVolumePane", Qt::DirectConnection, Q_ARG(bool, false));
                if (meta->indexOfMethod("RefreshDriveLists()") >= 0)
                    QMetaObject::invokeMethod(page, "RefreshDriveLists", Qt::DirectConnection);
            }
        }
    }
    done(IDOK);
}

void CLostVolume::OnHelp() { OpenHelpContext(m_app.State(), HELP_LOST_VOLUME); }

void CLostVolume::OnMinimize() {
    showMinimized();
    SetMainWindowVisible(false);
}

void CLostVolume::SetMainWindowVisible(bool visible) {
    QWidget* top = parentWidget() ? parentWidget()->window() : nullptr;
    if (!top || top == this) return;
    top->setVisible(visible);
    m_bMainHidden = !visible;
}

void CLostVolume::changeEvent(QEvent* e) {
    CGradientDialog::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && !(windowState() & Qt::WindowMinimized) && m_bMainHidden)
        SetMainWindowVisible(true);
}

void CLostVolume::keyPressEvent(QKeyEvent* e) {
    // Esc cannot close the window; Enter presses nothing.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

int RunLostVolume(CZOKRAApp& app, QWidget* parent, const TaskArgs& args) {
    CLostVolume window(app, args.imageFlag, args.searchMode, parent);
    return window.DoModal();
}

}  // namespace morvane
