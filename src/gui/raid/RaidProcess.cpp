#include "gui/raid/RaidProcess.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStyleOptionButton>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/RaidHost.h"
#include "device/SourceKinds.h"
#include "gui/raid/RaidRows.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/HTMLListCtrl.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "raid/RaidAnalysis.h"
#include "raid/RaidDrives.h"
#include "raid/RaidRank.h"
#include "raid/RaidSearch.h"
#include "raid/RaidSet.h"
#include "raid/VirtualRaidDisk.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

// Control ids of template 274.
enum : int {
    IDC_RAIDPROC_SHOW_VOLUMES = 1,
    IDC_RAIDPROC_BACK = 2,
    IDC_RAIDPROC_BACKGROUND = 1327,
    IDC_RAIDPROC_LIST_GROUP = 1036,
    IDC_RAIDPROC_STATUS = 1325,
    IDC_RAIDPROC_STOP = 1326,
    IDC_RAIDPROC_PROGRESS = 1334,
    IDC_RAIDPROC_HELP = 1340,
    IDC_RAIDPROC_TITLE = 1093,
    IDC_RAIDPROC_STATUS_GROUP = 1329,
    IDC_RAIDPROC_CREATE_DRIVE = 1059,
    IDC_RAIDPROC_HINT = 1328,
    IDC_RAIDPROC_LIST = 5124,
};

constexpr unsigned kRaidProcTemplateId = 274;
constexpr unsigned kRaidProcStopStrip = 243;
constexpr unsigned kRaidProcRowIcon = 172;
constexpr int kRaidProcRowIconSize = 48;
constexpr int kRaidProcHelpSearch = 191;
constexpr int kRaidProcHelpOther = 172;
// Rows carry mark 5: no overlay picture.
constexpr int kRaidProcRowMark = 5;

const DialogTemplate& RaidProcTemplate() {
    static const DialogTemplate tpl = [] {
        DialogTemplate t;
        t.id = kRaidProcTemplateId;
        t.cx = 400;
        t.cy = 300;
        t.items = {
            {IDC_RAIDPROC_SHOW_VOLUMES, 334, 233, 58, 35}, {IDC_RAIDPROC_BACK, 67, 278, 51, 17},
            {IDC_RAIDPROC_BACKGROUND, 0, 0, 400, 300},     {IDC_RAIDPROC_LIST_GROUP, 4, 39, 392, 180},
            {IDC_RAIDPROC_STATUS, 9, 237, 252, 8},         {IDC_RAIDPROC_STOP, 349, 250, 27, 14},
            {IDC_RAIDPROC_PROGRESS, 8, 248, 342, 18},      {IDC_RAIDPROC_HELP, 4, 278, 51, 17},
            {IDC_RAIDPROC_TITLE, 0, 0, 400, 22},           {IDC_RAIDPROC_STATUS_GROUP, 4, 225, 392, 46},
            {IDC_RAIDPROC_CREATE_DRIVE, 334, 233, 58, 35}, {IDC_RAIDPROC_HINT, 10, 242, 321, 22},
        };
        RegisterDialogTemplate(t);
        return t;
    }();
    return tpl;
}

// A push button whose text wraps over several lines (the template's
// multi-line buttons); text() stays the whole caption.
class RaidProcWrapButton : public QPushButton {
public:
    RaidProcWrapButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QStyleOptionButton opt;
        initStyleOption(&opt);
        opt.text.clear();
        style()->drawControl(QStyle::CE_PushButton, &opt, &p, this);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
        // A smaller font when the caption does not fit in the button's lines.
        const QRect area = rect().adjusted(4, 2, -4, -2);
        QFont f = font();
        const int flags = Qt::AlignCenter | Qt::TextWordWrap;
        while (f.pixelSize() > 9 && QFontMetrics(f).boundingRect(area, flags, text()).height() > area.height())
            f.setPixelSize(f.pixelSize() - 1);
        p.setFont(f);
        p.drawText(area, flags, text());
    }
};

// The rows' picture when the program has none: three stacked disks.
QImage RaidProcRowPicture() {
    const int size = kRaidProcRowIconSize;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 3; ++i) {
        const QRectF r(6, 6 + i * 13, size - 12, 11);
        QLinearGradient g(r.topLeft(), r.bottomLeft());
        g.setColorAt(0, QColor(0x9C, 0xC8, 0x5A));
        g.setColorAt(1, QColor(0x3E, 0x6E, 0x10));
        p.setBrush(g);
        p.setPen(QPen(QColor(0x1F, 0x36, 0x00), 1));
        p.drawRoundedRect(r, 3, 3);
        p.setBrush(QColor(0xE8, 0xFF, 0xC8));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(r.right() - 6, r.center().y()), 2, 2);
    }
    return image;
}

QString RaidProcText(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

struct CRaidProcess::Impl {
    // What the worker reports, on its own thread: the position is kept here
    // and shown by one queued call at a time, so that many short trials do
    // not flood the GUI thread. Only the trials move the bar; the ranking of
    // the candidates afterwards does not.
    class Progress final : public RaidWorkProgress {
    public:
        explicit Progress(Impl& impl) : m_impl(impl) {}
        void Step(size_t done, size_t total) override {
            if (m_ranking.load()) return;
            m_done = done;
            m_total = total;
            if (m_pending.exchange(true)) return;
            Impl* impl = &m_impl;
            QMetaObject::invokeMethod(
                &m_impl.dlg, [impl] { impl->ShowProgress(); }, Qt::QueuedConnection);
        }
        void StartRanking() { m_ranking = true; }
        std::pair<size_t, size_t> Take() {
            m_pending = false;
            return {m_done.load(), m_total.load()};
        }

    private:
        Impl& m_impl;
        std::atomic<size_t> m_done{0};
        std::atomic<size_t> m_total{0};
        std::atomic<bool> m_pending{false};
        std::atomic<bool> m_ranking{false};
    };

    // The worker's findings, handed to the GUI thread when it ends.
    struct Result {
        bool failed = false;  // the worker could not run or threw
        RaidAnalysisResult analysis = RaidAnalysisResult::NoResult;
        RaidSetState analysed;             // analysis: the set as analysed
        std::vector<RaidCandidate> found;  // search: the ranked candidates
    };

    Impl(CRaidProcess& d, CZOKRAApp& a, std::shared_ptr<const RaidMembers> m)
        : dlg(d), app(a), members(m ? m : DeviceRaidMembers()), ownSource(m != nullptr), sink(*this) {}

    void Build();
    void OnInitDialog();
    void StartWorker();
    void ShowProgress();
    void OnWorkerEnded(const std::shared_ptr<Result>& result);
    void ApplyAnalysis(Result& result);
    void ApplySearch(Result& result);
    void ListStoredResult();
    void ListRaidCandidates();
    void AddRow(const std::string& html);
    void OnShowVolumeList();
    void OnCreateVirtualDrive();
    void OnBack();
    void OnStop();
    void OnHelp();
    void StopAndJoin();
    void RebuildCurrentDisk();
    // A result that came while a question was open is applied once it closed.
    void ApplyPendingResult();

    AppState& State() { return app.State(); }
    RaidSetState& Set() { return RaidSetOf(app.State()); }

    CRaidProcess& dlg;
    CZOKRAApp& app;
    std::shared_ptr<const RaidMembers> members;
    bool ownSource;  // the caller's source, not the device layer's

    QPushButton* btnShowVolumes = nullptr;  // 1
    QPushButton* btnBack = nullptr;         // 2
    QWidget* background = nullptr;          // 1327
    QGroupBox* listGroup = nullptr;         // 1036
    QLabel* status = nullptr;               // 1325
    CXBitmapButton* btnStop = nullptr;      // 1326
    QProgressBar* progress = nullptr;       // 1334
    QPushButton* btnHelp = nullptr;         // 1340
    CDragTitle* title = nullptr;            // 1093
    QGroupBox* statusGroup = nullptr;       // 1329
    QPushButton* btnCreateDrive = nullptr;  // 1059
    QLabel* hint = nullptr;                 // 1328
    CHTMLListCtrl* list = nullptr;          // 5124
    std::vector<QImage> images;

    Progress sink;
    std::thread worker;
    std::shared_ptr<Result> pending;
    bool started = false;
    bool running = false;  // from the start of the worker until its result is handled (or dropped)
    bool noResult = false;
    bool asking = false;   // a question of Back or Stop is open
    bool closing = false;  // the dialog is ending: a late result is dropped
};

// ---- construction ---------------------------------------------------------------

CRaidProcess::CRaidProcess(CZOKRAApp& app, uint8_t mode, QWidget* parent,
                           std::shared_ptr<const RaidMembers> members)
    : CGradientDialog(parent), m_nMode(mode), m_impl(std::make_unique<Impl>(*this, app, std::move(members))) {
    setObjectName(QString::number(kRaidProcTemplateId));
    m_impl->Build();
}

CRaidProcess::~CRaidProcess() {
    // Never leave the worker running against a dialog that is gone.
    m_impl->StopAndJoin();
}

int CRaidProcess::DoModal() {
    // The scan reads the member disks by their numbers and records its
    // layouts with them: a device change waits until the dialog has ended,
    // then the start screen renumbers the set as it stands.
    AppState& s = m_impl->State();
    const uint8_t idle = s.start.m_bMainWindowIdle;
    s.start.m_bMainWindowIdle = 0;
    const int result = CGradientDialog::DoModal();
    s.start.m_bMainWindowIdle = idle;
    if (idle && s.source.m_bDrivesChanged)
        if (CZOKRADlg* main = CZOKRADlg::Current()) main->RefreshAfterDeviceChange();
    return result;
}

bool CRaidProcess::WorkerRunning() const { return m_impl->running; }

void CRaidProcess::reject() { m_impl->OnBack(); }

void CRaidProcess::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_impl->started) m_impl->OnInitDialog();
}

void CRaidProcess::Impl::Build() {
    dlg.setWindowTitle(QStringLiteral("Scanning RAID Drives"));
    dlg.setWindowIcon(QIcon(QPixmap::fromImage(LoadIconResource(IDI_APP))));
    auto button = [this](int id, const QString& text, bool wrap) {
        QPushButton* b = wrap ? new RaidProcWrapButton(text, &dlg) : new QPushButton(text, &dlg);
        b->setObjectName(ControlName(id));
        b->setAutoDefault(false);
        return b;
    };
    auto label = [this](int id, const QString& text) {
        auto* l = new QLabel(text, &dlg);
        l->setObjectName(ControlName(id));
        l->setTextFormat(Qt::PlainText);
        return l;
    };
    auto group = [this](int id, const QString& text) {
        auto* g = new QGroupBox(text, &dlg);
        g->setObjectName(ControlName(id));
        // Frames only: clicks reach the controls they enclose.
        g->setAttribute(Qt::WA_TransparentForMouseEvents);
        return g;
    };
    // Children in template order: the template's layout walks them in it.
    btnShowVolumes = button(IDC_RAIDPROC_SHOW_VOLUMES, QStringLiteral("Show Volume List"), true);
    btnShowVolumes->setDefault(true);
    btnBack = button(IDC_RAIDPROC_BACK, QStringLiteral("Back"), false);
    background = new QWidget(&dlg);
    background->setObjectName(ControlName(IDC_RAIDPROC_BACKGROUND));
    background->setAttribute(Qt::WA_TransparentForMouseEvents);
    listGroup = group(IDC_RAIDPROC_LIST_GROUP, QStringLiteral("Select Constructed RAID"));
    status = label(IDC_RAIDPROC_STATUS, QStringLiteral("Searching..."));
    btnStop = new CXBitmapButton(&dlg, IDC_RAIDPROC_STOP);
    btnStop->setObjectName(ControlName(IDC_RAIDPROC_STOP));
    btnStop->setText(QStringLiteral("Stop"));
    progress = new QProgressBar(&dlg);
    progress->setObjectName(ControlName(IDC_RAIDPROC_PROGRESS));
    progress->setTextVisible(false);
    progress->setRange(0, 1);
    progress->setValue(0);
    btnHelp = button(IDC_RAIDPROC_HELP, QStringLiteral("Help"), false);
    title = new CDragTitle(&dlg, IDC_RAIDPROC_TITLE);
    statusGroup = group(IDC_RAIDPROC_STATUS_GROUP, QStringLiteral("Scanning RAID Drives"));
    btnCreateDrive = button(IDC_RAIDPROC_CREATE_DRIVE, QStringLiteral("Create Virtual RAID Drive"), true);
    btnCreateDrive->hide();
    hint = label(IDC_RAIDPROC_HINT,
                 QStringLiteral("Select probable RAID reconstruction from above list.\nYou can select only one list "
                                "at one time."));
    hint->setWordWrap(true);
    hint->hide();

    QObject::connect(btnShowVolumes, &QPushButton::clicked, &dlg, [this] { OnShowVolumeList(); });
    QObject::connect(btnBack, &QPushButton::clicked, &dlg, [this] { OnBack(); });
    QObject::connect(btnCreateDrive, &QPushButton::clicked, &dlg, [this] { OnCreateVirtualDrive(); });
    QObject::connect(btnStop, &QAbstractButton::clicked, &dlg, [this] { OnStop(); });
    QObject::connect(btnHelp, &QPushButton::clicked, &dlg, [this] { OnHelp(); });
    // Laid out once at 96 DPI (Qt scales for the screen). The shared scaler
    // is left alone: it would give the controls their old fonts back when the
    // next dialog (a message box) is laid out.
    ScaleDialogForDpi(&dlg, RaidProcTemplate(), 96.0, nullptr);
}

void CRaidProcess::Impl::OnInitDialog() {
    started = true;

    btnStop->Setup(32, 32, 544, 400, QString(), QString(), kRaidProcStopStrip);
    if (btnStop->m_bitmap.isNull()) btnStop->m_bitmap = StopButtonStrip(32);
    btnStop->setText(QStringLiteral("Stop"));

    QImage picture = LoadIconResource(kRaidProcRowIcon);
    if (picture.isNull()) picture = RaidProcRowPicture();
    images = {
        picture.scaled(kRaidProcRowIconSize, kRaidProcRowIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)};
    list = new CHTMLListCtrl(&dlg);
    list->Create(&dlg, QRect(13, 84, 586 - 13, 348 - 84), IDC_RAIDPROC_LIST);
    list->m_pImageList = &images;
    list->ApplyDefaultStyle();

    for (QPushButton* b : {btnCreateDrive, btnShowVolumes}) b->setFont(ArialFont(16, true));
    hint->setFont(ArialFont(16));
    for (QGroupBox* g : {statusGroup, listGroup}) g->setFont(ArialFont(14, true));

    State().raid.m_bRaidConstructed = 0;
    noResult = false;
    ComputeRaidDiskSectors(Set());

    if (dlg.m_nMode == RAID_PROCESS_STORED) {
        ListStoredResult();
        for (QWidget* w : {static_cast<QWidget*>(progress), static_cast<QWidget*>(btnStop),
                           static_cast<QWidget*>(status), static_cast<QWidget*>(btnCreateDrive)})
            w->hide();
        hint->show();
        btnShowVolumes->show();
        statusGroup->setTitle(StringText(IDS_IMPORTANT_INFORMATION));
        hint->setText(StringText(IDS_RAID_SELECT_RECONSTRUCTION));
        return;
    }
    Set().m_raidCandidates.clear();
    btnCreateDrive->hide();
    hint->hide();
    btnShowVolumes->hide();
    progress->show();
    btnStop->show();
    status->show();
    statusGroup->setTitle(StringText(IDS_RAID_SCANNING_VOLUMES));
    status->setText(StringText(IDS_RAID_SEARCHING_VOLUMES));
    StartWorker();
}

// ---- the worker -----------------------------------------------------------------

void CRaidProcess::Impl::StartWorker() {
    AppState& s = State();
    // Every sector read of what follows goes through the virtual RAID disk.
    s.source.m_nSourceKind = SOURCE_RAID;
    btnBack->hide();
    const bool search = dlg.m_nMode == RAID_PROCESS_SEARCH;
    const size_t trials = search ? Set().m_raidTrials.size() : 1;
    progress->setRange(0, static_cast<int>(std::clamp<size_t>(trials, 1, std::numeric_limits<int>::max())));
    progress->setValue(0);

    auto result = std::make_shared<Result>();
    running = true;
    try {
        worker = std::thread([this, search, result, set = Set(), source = members]() mutable {
            try {
                if (search) {
                    std::vector<RaidCandidate> found = RunRaidSearch(set, set.m_raidTrials, set.m_bTrialStartForAll,
                                                                     source, &sink);
                    sink.StartRanking();
                    RankRaidCandidates(set, found, set.m_bTrialStartForAll, source, &sink);
                    result->found = std::move(found);
                } else {
                    result->analysis = RunRaidAnalysis(set, source, &sink);
                    result->analysed = std::move(set);
                }
            } catch (const std::exception&) {
                result->failed = true;
            }
            Impl* impl = this;
            QMetaObject::invokeMethod(
                &dlg, [impl, result] { impl->OnWorkerEnded(result); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        // No thread: nothing was read; the dialog ends as after no result.
        result->failed = true;
        OnWorkerEnded(result);
    }
}

void CRaidProcess::Impl::ShowProgress() {
    const auto [done, total] = sink.Take();
    const int maximum = static_cast<int>(std::clamp<size_t>(total, 1, std::numeric_limits<int>::max()));
    if (progress->maximum() != maximum) progress->setRange(0, maximum);
    progress->setValue(static_cast<int>(std::min<size_t>(done, static_cast<size_t>(maximum))));
}

void CRaidProcess::Impl::OnWorkerEnded(const std::shared_ptr<Result>& result) {
    if (worker.joinable()) worker.join();  // it has returned: a short join
    if (closing) return;                   // Back or closing already ended the run
    if (asking) {
        pending = result;
        return;
    }
    running = false;
    ShowProgress();
    if (dlg.m_nMode == RAID_PROCESS_SEARCH) ApplySearch(*result);
    else ApplyAnalysis(*result);
}

void CRaidProcess::Impl::ApplyPendingResult() {
    if (!pending || closing) return;
    std::shared_ptr<Result> result = std::move(pending);
    OnWorkerEnded(result);
}

void CRaidProcess::Impl::ApplyAnalysis(Result& result) {
    AppState& s = State();
    RaidAnalysisResult outcome = RaidAnalysisResult::NoResult;
    if (!result.failed) {
        // The analysed copy becomes the application's set: its volumes, the
        // LDM records and layouts, the parity order handed to the LDM reader.
        Set() = std::move(result.analysed);
        outcome = result.analysis;
    }
    s.raid.m_bRaidConstructed = 0;
    status->hide();
    progress->hide();
    btnStop->hide();
    hint->show();
    switch (outcome) {
    case RaidAnalysisResult::Volumes:
        AddRow(RaidAnalysedRowText(Set()));
        hint->setText(StringText(IDS_RAID_SELECT_RECONSTRUCTION));
        s.raid.m_bRaidConstructed = 1;
        list->viewport()->update();
        btnShowVolumes->show();
        break;
    case RaidAnalysisResult::NoVolume:
        btnCreateDrive->show();
        hint->setText(StringText(IDS_RAID_NO_VOLUME));
        break;
    case RaidAnalysisResult::NoResult:
        hint->hide();
        noResult = true;
        break;
    }
    statusGroup->setTitle(StringText(IDS_IMPORTANT_INFORMATION));
    btnBack->show();
    if (outcome == RaidAnalysisResult::NoResult)
        ShowMessage(&dlg, StringText(IDS_RAID_NO_PARAMETERS), IDB_MSG_INFO, MSGBOX_OK);
}

void CRaidProcess::Impl::ApplySearch(Result& result) {
    RaidSetState& set = Set();
    set.m_raidCandidates = result.failed ? std::vector<RaidCandidate>{} : std::move(result.found);
    status->hide();
    progress->hide();
    btnStop->hide();
    btnBack->show();
    if (set.m_raidCandidates.empty()) {
        noResult = true;
        ShowMessage(&dlg, StringText(IDS_RAID_NO_PARAMETERS), IDB_MSG_INFO, MSGBOX_OK);
        return;
    }
    noResult = false;
    hint->show();
    ListRaidCandidates();
}

// ---- the rows -------------------------------------------------------------------

void CRaidProcess::Impl::AddRow(const std::string& html) {
    list->InsertItem(HTMLLIST_HTML, RaidProcText(html), 0, 0, kRaidProcRowMark);
}

void CRaidProcess::Impl::ListStoredResult() {
    AppState& s = State();
    s.raid.m_bRaidConstructed = 0;
    if (!Set().m_raidCandidates.empty()) {
        ListRaidCandidates();
    } else if (!Set().m_raidVolumes.empty()) {
        AddRow(RaidAnalysedRowText(Set()));
        s.raid.m_bRaidConstructed = 1;
    }
}

void CRaidProcess::Impl::ListRaidCandidates() {
    RaidSetState& set = Set();
    // Scores again and sorts by score alone; the sort keeps the ranked order
    // of equal scores.
    ScoreRaidCandidates(set.m_raidCandidates);
    if (set.m_raidCandidates.empty()) {
        btnCreateDrive->show();
        hint->setText(StringText(IDS_RAID_NO_VOLUME));
    } else {
        for (const RaidCandidate& c : set.m_raidCandidates) AddRow(RaidCandidateRowText(c, set.m_raidConfig));
        hint->setText(StringText(IDS_RAID_SELECT_RECONSTRUCTION));
        State().raid.m_bRaidConstructed = 1;
        list->viewport()->update();
        btnShowVolumes->show();
    }
    statusGroup->setTitle(StringText(IDS_IMPORTANT_INFORMATION));
}

// ---- the buttons ----------------------------------------------------------------

void CRaidProcess::Impl::RebuildCurrentDisk() {
    // RAID reads of the program go through the set as it now stands, over
    // the members this dialog read.
    if (ownSource) SetCurrentRaidDisk(State(), VirtualRaidDisk::Create(Set(), members));
    else RebuildRaidDisk(State());
}

void CRaidProcess::Impl::OnShowVolumeList() {
    if (running) return;
    const int selected = list ? list->GetSelected() : -1;
    if (selected < 0 || selected >= list->GetItemCount()) {
        ShowMessage(&dlg, StringText(IDS_RAID_SELECT_FROM_LIST), IDB_MSG_INFO, MSGBOX_OK);
        return;
    }
    AppState& s = State();
    RaidSetState& set = Set();
    // Rows are listed in candidate order. In analysis mode the set and its
    // volumes stay as the analysis left them.
    if (dlg.m_nMode != RAID_PROCESS_ANALYSIS && static_cast<size_t>(selected) < set.m_raidCandidates.size()) {
        const RaidCandidate chosen = set.m_raidCandidates[static_cast<size_t>(selected)];
        ApplyRaidCandidate(set, chosen, set.m_bTrialStartForAll, members);
    }
    s.source.m_nSourceKind = SOURCE_RAID;
    AddRaidVolumeNodes(s, false);
    RebuildCurrentDisk();
    dlg.done(IDOK);
}

void CRaidProcess::Impl::OnCreateVirtualDrive() {
    if (running) return;
    AppState& s = State();
    ComputeRaidDiskSectors(Set());
    s.source.m_nSourceKind = SOURCE_RAID;
    AddRaidVolumeNodes(s, true);
    RebuildCurrentDisk();
    dlg.done(IDOK);
}

void CRaidProcess::Impl::StopAndJoin() {
    closing = true;
    sink.stop = true;
    if (worker.joinable()) worker.join();
    running = false;
    pending.reset();
}

void CRaidProcess::Impl::OnBack() {
    if (closing || asking) return;
    if (dlg.m_nMode == RAID_PROCESS_STORED || noResult) {
        StopAndJoin();
        dlg.done(IDCANCEL);
        return;
    }
    asking = true;
    const int answer = ShowMessage(&dlg, StringText(IDS_RAID_ASK_RECONSTRUCT), IDB_MSG_QUESTION, MSGBOX_YESNO);
    asking = false;
    if (answer == IDYES) {
        // A run that is still going is stopped and waited for; what it
        // found is dropped with the dialog.
        StopAndJoin();
        dlg.done(IDCANCEL);
        return;
    }
    ApplyPendingResult();
}

void CRaidProcess::Impl::OnStop() {
    if (!running || closing || asking) return;
    asking = true;
    const int answer = ShowMessage(&dlg, StringText(IDS_ASK_ABORT_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO);
    asking = false;
    if (answer == IDYES) sink.stop = true;
    ApplyPendingResult();
}

void CRaidProcess::Impl::OnHelp() {
    OpenHelpContext(State(), dlg.m_nMode == RAID_PROCESS_SEARCH ? kRaidProcHelpSearch : kRaidProcHelpOther);
}

}  // namespace morvane
