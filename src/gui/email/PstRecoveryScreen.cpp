#include "gui/email/PstRecoveryScreen.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStandardItem>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/AppState.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/EmailUi.h"
#include "gui/email/PstListModels.h"
#include "gui/email/PstPreviewPane.h"
#include "gui/email/PstSaveDialogs.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/LogViewer.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "platform/Paths.h"
#include "pst/PstKindDetect.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {
namespace pst_recovery_screen {

constexpr unsigned kTemplateId = 294;
constexpr int kWidthDlu = 550, kHeightDlu = 400;
// The main tab a Back rebuilds the start screen on (the recovery tab).
constexpr int kBackTab = 3;
constexpr COLORREF kTreeBack = 0xFAFFFF;
constexpr COLORREF kTreeDisabled = 0xC8D0D4;
constexpr COLORREF kAttachBack = 0xF1FFF4;
constexpr int kProgressStep = 10;
constexpr int kProgressMax = 100;
constexpr const char* kTempName = "vornDelTemp";
constexpr const char* kScanned = "Your Outlook PST file has been scanned successfully.";
// An ANSI output store holds less than 2 GiB; sources from 1.9 GiB on are refused.
constexpr uint64_t kGiB = 1ull << 30;
constexpr double kAnsiLimitGiB = 1.9;

CMSOutlookDlg::ModalRunner& SharedModalRunner() {
    static CMSOutlookDlg::ModalRunner runner;
    return runner;
}

std::function<void(int)>& PollHook() {
    static std::function<void(int)> hook;
    return hook;
}

std::function<QString()>& VersionProbe() {
    static std::function<QString()> probe;
    return probe;
}

QString LoadText(unsigned id) { return QString::fromStdString(LoadString(id)); }

QColor Color(COLORREF c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

void PlaceWidget(QWidget* w, int x, int y, int cx, int cy) { w->setGeometry(DluToPixels(x, y, cx, cy)); }

QLabel* NewLabel(QWidget* parent, int id, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(ControlName(id));
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A picture button; the program has no strip for it, so one is painted with
// its glyph text.
CXBitmapButton* NewButton(QWidget* parent, int id, int w, int h, int x, int y, unsigned strip, const QString& glyph,
                          const QColor& top, const QColor& bottom) {
    auto* b = new CXBitmapButton(parent, id);
    b->setObjectName(ControlName(id));
    b->Setup(w, h, x, y, QString(), QString(), strip);
    if (b->m_bitmap.isNull()) {
        ButtonStripLook look;
        look.top = top;
        look.bottom = bottom;
        look.outline = bottom.darker(140);
        b->m_bitmap = PaintButtonStrip(w, h, look, [glyph](QPainter& p, const QRectF& face, const QColor& ink) {
            QFont f = ArialFont(12, true);
            p.setFont(f);
            p.setPen(ink);
            p.drawText(face, Qt::AlignCenter, glyph);
        });
    }
    b->setText(glyph);
    return b;
}

}  // namespace pst_recovery_screen
}  // namespace

void CMSOutlookDlg::SetModalRunner(ModalRunner runner) { pst_recovery_screen::SharedModalRunner() = std::move(runner); }
void CMSOutlookDlg::SetWorkerPollHook(std::function<void(int job)> hook) {
    pst_recovery_screen::PollHook() = std::move(hook);
}
void CMSOutlookDlg::SetStoreVersionProbe(std::function<QString()> probe) {
    pst_recovery_screen::VersionProbe() = std::move(probe);
}

// ---- construction ---------------------------------------------------------------------

CMSOutlookDlg::CMSOutlookDlg(CZOKRAApp& app, EmailSession& session, QWidget* parent)
    : CGradientDialog(parent), m_app(app), m_session(session) {
    setObjectName(QString::number(pst_recovery_screen::kTemplateId));
    m_session.pst.m_bPstBusy = 0;
    m_session.pst.m_bPstCancel = 0;
    m_session.pst.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
    Build();
}

CMSOutlookDlg::~CMSOutlookDlg() {
    // A job still running (the screen was torn down from outside) ends at
    // its next step; its queued events die with the screen.
    m_session.pst.m_bPstCancel = 1;
    m_mainGate.Abort();
    m_secondGate.Abort();
    m_mainThread.Join();
    m_secondThread.Join();
}

void CMSOutlookDlg::Build() {
    setWindowTitle(pst_recovery_screen::LoadText(IDS_EMAIL_RECOVERY) + QStringLiteral(" - ") +
                   pst_recovery_screen::LoadText(IDS_PRODUCT_NAME));
    setFixedSize(DluToPixels(0, 0, pst_recovery_screen::kWidthDlu, pst_recovery_screen::kHeightDlu).size());
    const QFont bold14 = ArialFont(14, true), bold16 = ArialFont(16, true);

    m_title = new CDragTitle(this, IDC_PST_TITLE);
    m_title->setObjectName(ControlName(IDC_PST_TITLE));
    pst_recovery_screen::PlaceWidget(m_title, 0, 0, pst_recovery_screen::kWidthDlu, 22);

    const QColor green(0x5C, 0xA8, 0x3C), darkGreen(0x2F, 0x6E, 0x1E);
    m_btnBack = pst_recovery_screen::NewButton(this, IDC_PST_BACK, 28, 23, 7, 600, 234, QStringLiteral("<"), green,
                                               darkGreen);
    m_btnSave = pst_recovery_screen::NewButton(this, IDC_PST_SAVE, 65, 54, 759, 580, 221, QStringLiteral("Save"), green,
                                               darkGreen);
    m_btnStop = new CXBitmapButton(this, IDC_PST_STOP);
    m_btnStop->setObjectName(ControlName(IDC_PST_STOP));
    m_btnStop->Setup(32, 32, 770, 305, QString(), QString(), 243);
    if (m_btnStop->m_bitmap.isNull()) m_btnStop->m_bitmap = StopButtonStrip(32);
    m_btnStop->setText(QStringLiteral("Stop"));
    m_btnMinimize = pst_recovery_screen::NewButton(this, IDC_PST_MINIMIZE, 25, 18, 725, 8, 227, QStringLiteral("-"),
                                                   green, darkGreen);
    m_btnMaximize = pst_recovery_screen::NewButton(this, IDC_PST_MAXIMIZE, 25, 18, 750, 8, 220, QStringLiteral("[]"),
                                                   green, darkGreen);
    m_btnClose = pst_recovery_screen::NewButton(this, IDC_PST_CLOSE, 42, 18, 775, 8, 226, QStringLiteral("X"),
                                                QColor(0xD0, 0x50, 0x40), QColor(0x90, 0x20, 0x18));
    m_btnViewLog = pst_recovery_screen::NewButton(this, IDC_PST_VIEWLOG, 22, 21, 772, 52, 228, QStringLiteral("L"),
                                                  green, darkGreen);
    m_btnHelp = pst_recovery_screen::NewButton(this, IDC_PST_HELP, 22, 21, 794, 52, 229, QStringLiteral("?"), green,
                                               darkGreen);
    // "[]" never reacts.
    m_btnMaximize->EnableButton(false);
    m_btnViewLog->SetTooltip(pst_recovery_screen::LoadText(IDS_VIEW_LOG), true);
    m_btnHelp->SetTooltip(pst_recovery_screen::LoadText(IDS_HELP), true);

    m_group = new QGroupBox(QStringLiteral("PST Recovery"), this);
    m_group->setObjectName(ControlName(IDC_PST_GROUP));
    m_group->setFont(bold16);
    pst_recovery_screen::PlaceWidget(m_group, 4, 45, 542, 309);

    m_tree = new CLeftViewPST(this);
    m_tree->setObjectName(ControlName(IDC_PST_TREE));
    pst_recovery_screen::PlaceWidget(m_tree, 8, 57, 181, 293);
    SetTreeEnabled(true);

    m_browser = new CPstPreviewBrowser(this);
    m_browser->setObjectName(ControlName(IDC_PST_BROWSER));
    pst_recovery_screen::PlaceWidget(m_browser, 192, 57, 350, 114);

    m_headerFrame = new QGroupBox(this);
    m_headerFrame->setObjectName(ControlName(IDC_PST_HEADER_FRAME));
    pst_recovery_screen::PlaceWidget(m_headerFrame, 192, 170, 350, 49);

    const int labelIds[5] = {IDC_PST_LABEL_FROM, IDC_PST_LABEL_TO, IDC_PST_LABEL_SUBJECT, IDC_PST_LABEL_ATTACH,
                             IDC_PST_LABEL_CC};
    const char* labelTexts[5] = {"From :", "To :", "Subject :", "Attachment :", "Cc : "};
    const int labelRects[5][4] = {
        {197, 175, 40, 10}, {197, 185, 40, 10}, {197, 195, 40, 10}, {197, 206, 57, 10}, {372, 175, 20, 10}};
    for (int i = 0; i < 5; ++i) {
        m_labels[i] = pst_recovery_screen::NewLabel(this, labelIds[i], QString::fromLatin1(labelTexts[i]));
        m_labels[i]->setFont(bold14);
        pst_recovery_screen::PlaceWidget(m_labels[i], labelRects[i][0], labelRects[i][1], labelRects[i][2],
                                         labelRects[i][3]);
    }
    const int valueIds[4] = {IDC_PST_VALUE_FROM, IDC_PST_VALUE_TO, IDC_PST_VALUE_SUBJECT, IDC_PST_VALUE_CC};
    const int valueRects[4][4] = {{238, 175, 130, 9}, {238, 185, 300, 9}, {238, 195, 300, 9}, {393, 175, 145, 9}};
    for (int i = 0; i < 4; ++i) {
        m_values[i] = pst_recovery_screen::NewLabel(this, valueIds[i], QString());
        pst_recovery_screen::PlaceWidget(m_values[i], valueRects[i][0], valueRects[i][1], valueRects[i][2],
                                         valueRects[i][3]);
    }
    m_attachments = new CListCtrlHiddenSB(this);
    m_attachments->setObjectName(ControlName(IDC_PST_ATTACHMENTS));
    pst_recovery_screen::PlaceWidget(m_attachments, 254, 204, 285, 13);
    {
        QPalette pal = m_attachments->palette();
        pal.setColor(QPalette::Base, pst_recovery_screen::Color(pst_recovery_screen::kAttachBack));
        m_attachments->setPalette(pal);
    }
    ShowHeaderFields(false);

    m_items = new CPstItemListModel(this);
    m_list = new QTableView(this);
    m_list->setObjectName(ControlName(IDC_PST_LIST));
    m_list->setModel(m_items);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(true);
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setDefaultSectionSize(18);
    m_list->horizontalHeader()->setSectionsMovable(true);
    m_list->horizontalHeader()->setSortIndicatorShown(false);
    m_list->horizontalHeader()->setHighlightSections(false);
    // Headings start where their texts do: a long subject that runs on past
    // the list's edge keeps its heading in view.
    m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_list->setColumnWidth(PST_COL_CLIP, 25);
    m_list->setColumnWidth(PST_COL_FROM, 100);
    m_list->setColumnWidth(PST_COL_TO, 110);
    m_list->setColumnWidth(PST_COL_SUBJECT, 150);
    m_list->setColumnWidth(PST_COL_DATE, 100);
    pst_recovery_screen::PlaceWidget(m_list, 192, 222, 350, 128);
    // The columns keep these shares of the list while the rows fit them; a
    // long subject, name or date widens its column and the list scrolls sideways.
    KeepColumnsFitted(m_list, {25, 100, 110, 150, 100});

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(ControlName(IDC_PST_PROGRESS));
    m_progress->setRange(0, pst_recovery_screen::kProgressMax);
    m_progress->setTextVisible(false);
    pst_recovery_screen::PlaceWidget(m_progress, 202, 187, 305, 20);

    // Below the group box, so that it never covers the header fields.
    m_status = pst_recovery_screen::NewLabel(this, IDC_PST_STATUS, QStringLiteral("Status: "));
    pst_recovery_screen::PlaceWidget(m_status, 8, 357, 420, 10);

    m_saveCaption = pst_recovery_screen::NewLabel(this, IDC_PST_SAVE_CAPTION, QStringLiteral("Save"));
    m_saveCaption->setFont(bold14);
    m_saveCaption->setAlignment(Qt::AlignHCenter);
    m_saveCaption->setGeometry(759, 634, 65, 14);
    m_backCaption = pst_recovery_screen::NewLabel(this, IDC_PST_BACK_CAPTION, QStringLiteral("Back"));
    m_backCaption->setFont(bold14);
    m_backCaption->setGeometry(39, 604, 50, 16);

    connect(m_btnHelp, &QAbstractButton::clicked, this, &CMSOutlookDlg::OnHelp);
    connect(m_btnViewLog, &QAbstractButton::clicked, this, &CMSOutlookDlg::OnViewLog);
    connect(m_btnMinimize, &QAbstractButton::clicked, this, [this] { showMinimized(); });
    connect(m_btnClose, &QAbstractButton::clicked, this, &CMSOutlookDlg::OnClose);
    connect(m_btnBack, &QAbstractButton::clicked, this, &CMSOutlookDlg::OnBack);
    connect(m_btnStop, &QAbstractButton::clicked, this, &CMSOutlookDlg::OnStop);
    connect(m_btnSave, &QAbstractButton::clicked, this, &CMSOutlookDlg::OnSave);
    connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) { OnTreeSelChanged(current); });
    connect(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                if (current.isValid()) OnListItemChanged(current.row());
            });
    connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this, &CMSOutlookDlg::OnColumnClick);
    connect(m_attachments, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { OnAttachmentDblClk(m_attachments->row(item)); });

    // Enter, Escape and Space do nothing anywhere on the screen.
    for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

void CMSOutlookDlg::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_bStarted) {
        m_bStarted = true;
        OnInitDialog();
    }
}

void CMSOutlookDlg::OnInitDialog() {
    EnsureTempFolder();
    ClearPreview();
    StartListing();
}

// ---- keys and closing ----------------------------------------------------------------------

namespace {
namespace pst_recovery_screen {
bool InertKey(QEvent* e) {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
    switch (static_cast<QKeyEvent*>(e)->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_Space: return true;
    default: return false;
    }
}
}  // namespace pst_recovery_screen
}  // namespace

void CMSOutlookDlg::keyPressEvent(QKeyEvent* e) {
    if (pst_recovery_screen::InertKey(e)) {
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

bool CMSOutlookDlg::eventFilter(QObject* watched, QEvent* e) {
    if (pst_recovery_screen::InertKey(e)) return true;
    return CGradientDialog::eventFilter(watched, e);
}

void CMSOutlookDlg::closeEvent(QCloseEvent* e) {
    // The system close asks and cleans up as "X" does; it never ends the
    // screen under a running job.
    if (!m_bEnded) {
        e->ignore();
        OnClose();
        return;
    }
    CGradientDialog::closeEvent(e);
}

void CMSOutlookDlg::reject() {
    if (!m_bEnded) OnClose();
}

// ---- the temp folder -----------------------------------------------------------------------

const fs::path& CMSOutlookDlg::TempFolder() const { return m_session.m_strEmailTempFolder; }

bool CMSOutlookDlg::EnsureTempFolder() {
    fs::path& folder = m_session.m_strEmailTempFolder;
    if (folder.empty()) {
        // No folder from the page: a private one of this run.
        const fs::path parent = MakePrivateTempDir("vornhal-pst-");
        if (parent.empty()) return false;
        folder = parent / pst_recovery_screen::kTempName;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) return false;
    ::chmod(folder.c_str(), 0700);
    m_browser->SetLocalFolder(folder);
    return true;
}

void CMSOutlookDlg::DeleteTempFolder() {
    const fs::path& folder = m_session.m_strEmailTempFolder;
    // Only the screen's own working folder is ever removed.
    if (folder.empty() || folder.filename() != pst_recovery_screen::kTempName) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// ---- the listing -----------------------------------------------------------------------------

PstEventPoster CMSOutlookDlg::MakePoster() {
    return [this](PstEventBatch batch) {
        QMetaObject::invokeMethod(
            this, [this, batch = std::move(batch)] { ApplyBatch(batch); }, Qt::QueuedConnection);
    };
}

void CMSOutlookDlg::StartListing() {
    pst::PstRecoveryState& s = m_session.pst;
    // Stop is shown only while a job runs.
    if (s.m_bPstListPending == 0) {
        EndProgress();
        return;
    }
    const pst::PstIndex& index = s.m_nPstKind == pst::PST_KIND_ANSI ? s.m_indexAnsi : s.m_indexUnicode;
    if (index.foundFirst == pst::kPstNone) {
        EndProgress();
        if (s.m_bPstReportEmpty != 0)
            ShowMessage(this, pst_recovery_screen::LoadText(IDS_NO_RECORDS_FOUND), IDB_MSG_ERROR, MSGBOX_OK);
        s.m_bPstReportEmpty = 0;
        return;
    }
    s.ClearPstFolderLists();
    m_folderItems.clear();
    m_bListingDone = false;
    s.m_bPstThreadActive = 0;
    m_btnBack->EnableButton(false);
    m_btnSave->EnableButton(false);
    m_btnStop->show();
    m_backCaption->show();
    m_status->show();
    m_progress->show();
    m_progress->setValue(0);
    m_browser->clear();

    m_listSink = std::make_unique<PstListingSink>(s, m_mainGate, MakePoster(), [] {
        if (pst_recovery_screen::PollHook()) pst_recovery_screen::PollHook()(PST_JOB_LIST);
    });
    s.m_bPstThreadActive = 1;
    s.m_bPstBusy = 1;
    PstListingSink* sink = m_listSink.get();
    const bool started = m_mainThread.Start([this, sink] {
        std::string error;
        const bool opened = RunPstListingJob(m_session.pst, *sink, &error);
        const bool stopped = m_session.pst.m_bPstCancel.load() != 0;
        QMetaObject::invokeMethod(
            this, [this, opened, error, stopped] { OnListingEnded(opened, error, stopped); }, Qt::QueuedConnection);
    });
    if (!started) OnListingEnded(false, "no thread", false);
}

void CMSOutlookDlg::ApplyBatch(const PstEventBatch& batch) {
    std::vector<PstItemEntry> live;
    const auto flushLive = [&] {
        if (live.empty()) return;
        m_items->AppendLive(std::move(live));
        live.clear();
        m_list->scrollToBottom();
    };
    for (const PstScreenEvent& e : batch) {
        if (e.kind != PstScreenEvent::LiveRow) flushLive();
        switch (e.kind) {
        case PstScreenEvent::Root: {
            m_tree->DeleteTopLevelItems();
            m_folderItems.clear();
            m_rootItem = new QStandardItem(PstTreeIcon(PST_TREE_IMAGE_ROOT), QStringLiteral("Root"));
            m_rootItem->setEditable(false);
            m_rootItem->setData(QVariant::fromValue<quintptr>(0), PST_ROLE_FOLDER);
            m_rootItem->setData(PST_TREE_IMAGE_ROOT, PST_ROLE_IMAGE);
            m_tree->Model()->appendRow(m_rootItem);
            break;
        }
        case PstScreenEvent::Folder: {
            QStandardItem* parent = m_rootItem;
            if (e.parent) {
                const auto it = m_folderItems.find(e.parent);
                if (it != m_folderItems.end()) parent = it->second;
            }
            if (!parent) break;
            auto* item = new QStandardItem(PstTreeIcon(e.image), e.text);
            item->setEditable(false);
            item->setData(QVariant::fromValue(reinterpret_cast<quintptr>(e.folder)), PST_ROLE_FOLDER);
            item->setData(e.kindOfFolder, PST_ROLE_KIND);
            item->setData(e.image, PST_ROLE_IMAGE);
            parent->appendRow(item);
            m_folderItems[e.folder] = item;
            break;
        }
        case PstScreenEvent::FolderText: {
            const auto it = m_folderItems.find(e.folder);
            if (it == m_folderItems.end()) break;
            it->second->setText(e.text);
            QFont f = it->second->font();
            f.setBold(true);
            it->second->setFont(f);
            break;
        }
        case PstScreenEvent::ClearList:
            m_items->Clear();
            m_pRowCursor = nullptr;
            break;
        case PstScreenEvent::LiveRow: {
            PstItemEntry entry;
            entry.from = e.from;
            entry.to = e.to;
            entry.subject = e.subject;
            entry.date = e.date;
            entry.attachments = e.attachments;
            live.push_back(std::move(entry));
            break;
        }
        case PstScreenEvent::Status: SetStatus(e.text); break;
        case PstScreenEvent::Step: StepProgress(); break;
        case PstScreenEvent::Message: ShowMessage(this, e.text, e.picture, MSGBOX_OK); break;
        }
    }
    flushLive();
}

void CMSOutlookDlg::StepProgress() {
    // The bar's default range and step: repeated steps wrap round.
    int next = m_progress->value() + pst_recovery_screen::kProgressStep;
    if (next > pst_recovery_screen::kProgressMax) next = 0;
    m_progress->setValue(next);
}

void CMSOutlookDlg::EndProgress() {
    m_btnStop->hide();
    m_progress->hide();
    m_status->clear();
    m_status->hide();
}

void CMSOutlookDlg::SetStatus(const QString& text) {
    m_status->setText(text);
    m_status->show();
}

void CMSOutlookDlg::OnListingEnded(bool opened, const std::string& error, bool stopped) {
    m_mainThread.Join();  // the job has returned
    const int listed = m_listSink ? m_listSink->ListedItems() : 0;
    m_listSink.reset();
    pst::PstRecoveryState& s = m_session.pst;
    s.m_bPstBusy = 0;
    m_bListingDone = true;
    EndProgress();
    if (!opened) {
        ShowMessage(this, pst_recovery_screen::LoadText(IDS_ERROR_OPENING_FILE) + QString::fromStdString(error),
                    IDB_MSG_ERROR, MSGBOX_OK);
    }
    const std::string now = s.LocalNow();
    s.m_strPstScanStart = now;
    if (stopped) s.AddAbortLogRow(now);
    s.FillPstLog("", "", now, std::max(s.m_nPstLogRows, 1));
    s.m_nPstLogRows += 2;
    SelectPendingFolder();
    m_btnSave->EnableButton(true);
    // A stopped listing says so; what it listed can still be saved. A full
    // listing that found no deleted item says so instead of offering Save.
    // Where the file's own index could not be read is said as well: the
    // items there are listed, whether deleted or not.
    const QString first = stopped ? pst_recovery_screen::LoadText(IDS_ABORTED_BY_USER)
                                  : QString::fromLatin1(pst_recovery_screen::kScanned);
    const bool none = opened && !stopped && listed == 0;
    QString damage;
    for (const std::string& line :
         pst::PstLiveCoverageLines(s.m_nPstKind == pst::PST_KIND_ANSI ? s.m_indexAnsi : s.m_indexUnicode))
        damage += QString::fromStdString(line) + QLatin1Char('\n');
    ShowMessage(this,
                first + QLatin1Char('\n') + damage +
                    pst_recovery_screen::LoadText(none ? IDS_PST_NO_DELETED_ITEMS : IDS_CLICK_SAVE_EMAILS),
                IDB_MSG_INFO, MSGBOX_OK);
    s.m_bPstCancel = 0;
    s.m_bPstThreadActive = 0;
    if (!SecondJobRunning()) {
        s.m_bPstBusy = 0;
        s.m_bPstIdle = 1;
        m_btnSave->EnableButton(true);
    }
    CopyLog();
    ShowHeaderFields(true);
    m_btnBack->EnableButton(true);
    m_btnViewLog->EnableButton(true);
}

void CMSOutlookDlg::CopyLog() { CopyPstLogToProgramLog(m_app.State(), m_session.pst.m_arrPstLog); }

void CMSOutlookDlg::ShowHeaderFields(bool show) {
    for (QLabel* l : m_labels) l->setVisible(show);
    for (QLabel* v : m_values) v->setVisible(show);
    m_headerFrame->setVisible(show);
    m_attachments->setVisible(show);
}

void CMSOutlookDlg::SetTreeEnabled(bool enable) {
    QPalette pal = m_tree->palette();
    const QColor back = enable ? pst_recovery_screen::Color(pst_recovery_screen::kTreeBack)
                               : pst_recovery_screen::Color(pst_recovery_screen::kTreeDisabled);
    pal.setColor(QPalette::Base, back);
    pal.setColor(QPalette::Disabled, QPalette::Base, back);
    m_tree->setPalette(pal);
    m_tree->setEnabled(enable);
}

// ---- folders and the item list ------------------------------------------------------------

bool CMSOutlookDlg::MainJobRunning() const { return m_mainThread.Running() || m_listSink || m_saveObserver; }
bool CMSOutlookDlg::SecondJobRunning() const { return m_session.pst.m_bPstPreviewRunning.load() != 0; }

bool CMSOutlookDlg::Idle() const {
    return m_bStarted && !m_bSelectPending && !MainJobRunning() && !SecondJobRunning() &&
           m_session.pst.m_bPstBusy.load() == 0;
}

bool CMSOutlookDlg::WorkRunning() const {
    return (m_session.pst.m_bPstThreadActive.load() != 0 && MainJobRunning()) || SecondJobRunning();
}

int CMSOutlookDlg::FolderKindOf(const QStandardItem* item) const {
    const QVariant v = item ? item->data(PST_ROLE_KIND) : QVariant();
    return v.isValid() ? v.toInt() : PST_FOLDER_MAIL;
}

void CMSOutlookDlg::ClearItemList() {
    m_items->Clear();
    m_pRowCursor = nullptr;
}

void CMSOutlookDlg::ShowFolderCounts(int total, int unread, int kind) {
    if (kind == PST_FOLDER_MAIL)
        SetStatus(QStringLiteral("Total Items: %1       Unread Items: %2").arg(total).arg(unread));
    else SetStatus(QStringLiteral("Total Items: %1").arg(total));
}

void CMSOutlookDlg::SelectFolderItem(QStandardItem* item) {
    if (!item) return;
    for (QStandardItem* up = item; up != nullptr; up = up->parent()) m_tree->expand(up->index());
    m_tree->setCurrentIndex(item->index());
}

void CMSOutlookDlg::SelectPendingFolder() {
    ClearItemList();
    for (const pst::PstTreeFolder* f = m_session.pst.m_pPstFolders.get(); f != nullptr; f = f->pNext.get()) {
        if (f->nItems == 0) continue;
        const auto it = m_folderItems.find(f);
        if (it == m_folderItems.end()) continue;
        SelectFolderItem(m_rootItem);
        SelectFolderItem(it->second);
        return;
    }
    SelectFolderItem(m_rootItem);
}

void CMSOutlookDlg::OnTreeSelChanged(const QModelIndex& current) {
    pst::PstRecoveryState& s = m_session.pst;
    if (!m_bListingDone || s.m_bPstBusy.load() != 0) return;
    ClearPreview();
    m_status->show();
    StartFolderRefill(current);
}

void CMSOutlookDlg::StartFolderRefill(const QModelIndex& current) {
    pst::PstRecoveryState& s = m_session.pst;
    if (SecondJobRunning()) return;
    ShowFolderCounts(0, 0, 0);
    const QStandardItem* item = m_tree->Model()->itemFromIndex(current);
    const auto* folder = item ? reinterpret_cast<const pst::PstTreeFolder*>(
                                    item->data(PST_ROLE_FOLDER).value<quintptr>())
                              : nullptr;
    if (!folder) {
        ClearItemList();
        return;
    }
    if (!folder->pRows) {
        s.m_bPstIdle = 1;
        ClearItemList();
        return;
    }
    s.m_bPstIdle = 0;
    s.m_bPstBusy = 1;
    SetTreeEnabled(false);
    m_btnSave->EnableButton(false);
    m_pRowCursor = folder->pRows.get();
    ShowFolderCounts(static_cast<int>(folder->nItems), static_cast<int>(folder->nUnread), FolderKindOf(item));
    s.m_bPstPreviewRunning = 1;
    const pst::PstListRow* first = m_pRowCursor;
    const bool started = m_secondThread.Start([this, first] {
        m_secondGate.Pass();
        auto rows = CollectPstRows(first);
        m_secondGate.Pass();
        QMetaObject::invokeMethod(
            this, [this, rows = std::move(rows)] { OnRefillEnded(rows); }, Qt::QueuedConnection);
    });
    if (!started) OnRefillEnded({});
}

void CMSOutlookDlg::OnRefillEnded(const std::vector<const pst::PstListRow*>& rows) {
    m_secondThread.Join();
    m_items->SetKeptRows(rows);
    m_pRowCursor = nullptr;
    pst::PstRecoveryState& s = m_session.pst;
    s.m_bPstBusy = 0;
    s.m_bPstPreviewRunning = 0;
    s.m_bPstIdle = 1;
    SetTreeEnabled(true);
    m_btnSave->EnableButton(true);
    // The first row is selected (and so previewed) once this has settled.
    m_bSelectPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_bSelectPending = false;
            if (m_items->rowCount() == 0) return;
            // The row's first column shown: selecting the row leaves the list
            // at its left edge (a wide subject cell would scroll it sideways).
            const QModelIndex first = m_items->index(0, m_list->horizontalHeader()->logicalIndex(0));
            m_list->scrollTo(first);
            m_list->setCurrentIndex(first);
        },
        Qt::QueuedConnection);
}

void CMSOutlookDlg::OnColumnClick(int column) {
    if (m_session.pst.m_bPstBusy.load() != 0) return;
    const int flag = m_items->SortFlag();
    if (column != PST_COL_CLIP) {
        m_list->horizontalHeader()->setSortIndicatorShown(true);
        m_list->horizontalHeader()->setSortIndicator(column, flag != 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
    }
    m_items->SortByColumn(column);
}

// ---- the preview ---------------------------------------------------------------------------

void CMSOutlookDlg::OnListItemChanged(int row) {
    if (m_session.pst.m_bPstBusy.load() != 0 || m_items->rowCount() == 0 || !m_bListingDone || row < 0) return;
    StartPreview(m_items->KeptRow(row));
}

void CMSOutlookDlg::StartPreview(const pst::PstListRow* row) {
    pst::PstRecoveryState& s = m_session.pst;
    if (s.m_bPstBusy.load() != 0 || SecondJobRunning() || row == nullptr) return;
    ClearPreview();
    DeleteTempFolder();
    ClearPreview();
    EnsureTempFolder();
    SetTreeEnabled(false);
    m_btnSave->EnableButton(false);
    s.m_bPstBusy = 1;
    s.m_bPstIdle = 0;
    s.m_bPstPreviewRunning = 1;
    const pst::PstNode* node = row->pNode;
    const fs::path work = TempFolder();
    const bool started = m_secondThread.Start([this, node, work] {
        m_secondGate.Pass();
        RunPstPreviewJob(m_session.pst, node, work, [this](const pst::PstPreview& preview) {
            QMetaObject::invokeMethod(
                this, [this, preview] { ShowPreview(preview); }, Qt::QueuedConnection);
        });
        m_secondGate.Pass();
        QMetaObject::invokeMethod(
            this, [this] { OnPreviewEnded(); }, Qt::QueuedConnection);
    });
    if (!started) OnPreviewEnded();
}

void CMSOutlookDlg::OnPreviewEnded() {
    m_secondThread.Join();
    pst::PstRecoveryState& s = m_session.pst;
    s.m_bPstBusy = 0;
    s.m_bPstPreviewRunning = 0;
    s.m_bPstIdle = 1;
    SetTreeEnabled(true);
    m_btnSave->EnableButton(true);
}

void CMSOutlookDlg::ShowPreview(const pst::PstPreview& preview) {
    EnsureTempFolder();
    m_values[0]->setText(QString::fromStdString(preview.m_strFrom));
    m_values[1]->setText(QString::fromStdString(preview.m_strTo));
    m_values[2]->setText(QString::fromStdString(preview.m_strSubject));
    m_values[3]->setText(QString::fromStdString(preview.m_strCc));
    const fs::path& folder = TempFolder();
    if (ChoosePstBody(preview) == PstBodyKind::Rtf)
        WritePstWorkFile(folder, kPstPreviewRtfFile, preview.m_strRtfBody + std::string(1, '\0'));
    const std::string page = MakePstPreviewPage(preview);
    WritePstWorkFile(folder, kPstPreviewHtmlFile, page);
    m_browser->ShowPage(page);
    if (!preview.m_arrAttachNames.empty()) {
        m_attachments->SetHiddenBars(1, 0);
        m_attachPaths = preview.m_arrAttachPaths;
    }
    for (size_t i = 0; i < preview.m_arrAttachNames.size(); ++i) {
        const QString name = QString::fromStdString(preview.m_arrAttachNames[i]);
        m_attachments->addItem(new QListWidgetItem(PstAttachmentIcon(name), name));
        m_attachNames.push_back(preview.m_arrAttachNames[i]);
    }
    ++m_nPreviews;
}

void CMSOutlookDlg::ClearPreview() {
    for (QLabel* v : m_values) v->clear();
    const fs::path& folder = TempFolder();
    WritePstWorkFile(folder, kPstPreviewHtmlFile, std::string());
    m_browser->clear();
    m_attachments->clear();
    // Only the copies this preview listed, and only inside the working folder.
    std::error_code ec;
    for (const fs::path& path : m_attachPaths)
        if (IsInsidePstFolder(folder, path)) fs::remove(path, ec);
    m_attachNames.clear();
    m_attachPaths.clear();
    if (!folder.empty()) {
        fs::remove(folder / kPstPreviewHtmlFile, ec);
        fs::remove(folder / kPstPreviewRtfFile, ec);
    }
}

void CMSOutlookDlg::OnAttachmentDblClk(int row) {
    if (row < 0 || row >= static_cast<int>(m_attachPaths.size())) return;
    const fs::path& path = m_attachPaths[static_cast<size_t>(row)];
    if (!IsInsidePstFolder(TempFolder(), path)) return;
    const QString name = row < static_cast<int>(m_attachNames.size())
                             ? QString::fromStdString(m_attachNames[static_cast<size_t>(row)])
                             : QString::fromStdString(path.filename().string());
    if (ShowMessage(this, StringText(IDS_EMAIL_ASK_OPEN_ATTACHMENT).replace(QStringLiteral("%s"), name),
                    IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES)
        return;
    OpenPstAttachment(QString::fromStdString(path.string()));
}

// ---- Stop, Back, Close, View Log, Help ---------------------------------------------------------

void CMSOutlookDlg::OnStop() {
    if (m_bAsking) return;
    pst::PstRecoveryState& s = m_session.pst;
    const bool second = SecondJobRunning();
    // Both jobs wait at their next pause point while the question is open.
    if (second) m_secondGate.Hold();
    m_mainGate.Hold();
    m_bAsking = true;
    const int answer = ShowMessage(this, pst_recovery_screen::LoadText(IDS_ASK_STOP_PROCESS), IDB_MSG_QUESTION,
                                   MSGBOX_YESNO);
    m_bAsking = false;
    if (answer == IDYES && s.m_bPstThreadActive.load() != 0 && MainJobRunning()) s.m_bPstCancel = 1;
    m_mainGate.Release();
    if (second) m_secondGate.Release();
}

bool CMSOutlookDlg::LeaveResults() {
    if (m_bEnded) return false;
    if (WorkRunning()) {
        ShowMessage(this, pst_recovery_screen::LoadText(IDS_CANNOT_EXIT_STOP_FIRST), IDB_MSG_ERROR, MSGBOX_OK);
        return false;
    }
    if (ShowMessage(this, pst_recovery_screen::LoadText(IDS_ASK_LEAVE_SCAN_RESULT), IDB_MSG_QUESTION, MSGBOX_YESNO) !=
        IDYES)
        return false;
    ClearItemList();
    m_tree->DeleteTopLevelItems();
    m_folderItems.clear();
    m_rootItem = nullptr;
    m_attachPaths.clear();
    m_attachNames.clear();
    m_attachments->clear();
    DeleteTempFolder();
    m_session.pst.ResetPstState();
    m_session.pst.m_nPstLogRows = 0;
    return true;
}

void CMSOutlookDlg::OnClose() {
    if (!LeaveResults()) return;
    m_bEnded = true;
    CScreenNavigator::Instance().Quit();
    done(IDCANCEL);
}

void CMSOutlookDlg::OnBack() {
    if (!LeaveResults()) return;
    m_app.State().start.m_nMainTab = pst_recovery_screen::kBackTab;
    m_bEnded = true;
    // The navigator builds the start screen again once this one has ended.
    done(IDOK);
}

void CMSOutlookDlg::OnViewLog() {
    if (m_session.pst.m_bPstThreadActive.load() != 0 && MainJobRunning()) return;
    CLogViewer viewer(m_app, this);
    RunModal(viewer);
}

void CMSOutlookDlg::OnHelp() { OpenHelpContext(m_app.State(), kPstScreenHelpContext); }

int CMSOutlookDlg::RunModal(CGradientDialog& dialog) {
    if (pst_recovery_screen::SharedModalRunner()) return pst_recovery_screen::SharedModalRunner()(dialog);
    return dialog.DoModal();
}

// ---- Save ------------------------------------------------------------------------------------

void CMSOutlookDlg::OnSave() {
    pst::PstRecoveryState& s = m_session.pst;
    int result = -1;
    {
        CSavePSTDlg dialog(m_session, &result, this);
        RunModal(dialog);
    }
    if (result == -1 || s.m_bPstIdle.load() == 0 || s.m_bPstSaving.load() != 0 || MainJobRunning() ||
        SecondJobRunning())
        return;
    if (s.m_nPstKind == 0) return;
    const pst::PstIndex& index = s.m_nPstKind == pst::PST_KIND_ANSI ? s.m_indexAnsi : s.m_indexUnicode;
    if (index.foundFirst == pst::kPstNone) {
        if (s.m_bPstReportEmpty != 0)
            ShowMessage(this, pst_recovery_screen::LoadText(IDS_NO_RECORDS_FOUND), IDB_MSG_ERROR, MSGBOX_OK);
        return;
    }
    // No mail program window can be open here: the writer is the program's own.
    // Unicode output unless the store version asks for an ANSI store.
    const QString version = pst_recovery_screen::VersionProbe() ? pst_recovery_screen::VersionProbe()()
                                                                : QStringLiteral("12.0");
    s.m_bUnicodeStore = version.startsWith(QLatin1String("11")) || version.startsWith(QLatin1String("12")) ? 1 : 0;
    if (s.m_bUnicodeStore == 0) {
        std::error_code ec;
        const uint64_t size = fs::file_size(s.m_strPstSource, ec);
        if (ec) {
            ShowMessage(
                this, pst_recovery_screen::LoadText(IDS_ERROR_OPENING_FILE) + QString::fromStdString(s.m_strPstSource),
                IDB_MSG_ERROR, MSGBOX_OK);
            return;
        }
        if (size >= pst_recovery_screen::kGiB &&
            static_cast<double>(size) / static_cast<double>(pst_recovery_screen::kGiB) >=
                pst_recovery_screen::kAnsiLimitGiB) {
            ShowMessage(this, StringText(IDS_PST_ANSI_SOURCE_TOO_LARGE), IDB_MSG_ERROR, MSGBOX_OK);
            return;
        }
    }
    // The profile and session components are built in: their probes pass.

    s.m_bPstThreadActive = 0;
    s.m_bPstCancel = 0;
    m_btnSave->EnableButton(false);
    m_btnStop->show();
    m_status->clear();
    m_status->show();
    m_progress->setValue(0);
    m_progress->show();
    m_btnBack->EnableButton(false);
    ShowHeaderFields(false);
    s.m_bPstSaving = 1;
    m_saveObserver = std::make_unique<PstSaveObserver>(m_mainGate, MakePoster(), [](bool folder) {
        if (pst_recovery_screen::PollHook())
            pst_recovery_screen::PollHook()(folder ? PST_JOB_SAVE_FOLDER : PST_JOB_SAVE);
    });
    s.m_bPstThreadActive = 1;
    s.m_bPstBusy = 1;
    s.m_bPstIdle = 0;
    PstSaveObserver* observer = m_saveObserver.get();
    const bool started = m_mainThread.Start([this, observer] {
        mapi::PstExportResult res = RunPstSaveJob(m_session, *observer);
        const bool stopped = m_session.pst.m_bPstCancel.load() != 0;
        QMetaObject::invokeMethod(
            this, [this, res = std::move(res), stopped] { OnSaveEnded(res, stopped); }, Qt::QueuedConnection);
    });
    if (!started) {
        mapi::PstExportResult none;
        none.error = "no thread";
        OnSaveEnded(none, false);
    }
}

void CMSOutlookDlg::OnSaveEnded(const mapi::PstExportResult& result, bool stopped) {
    m_mainThread.Join();
    m_saveObserver.reset();
    pst::PstRecoveryState& s = m_session.pst;
    s.m_bPstBusy = 0;
    EndProgress();
    m_lastResult = result;
    m_lastCounts = result.counts;
    m_strOutputFolder = result.recoveredFolder;
    if (stopped) s.AddAbortLogRow(s.LocalNow());
    // A taken name gives a numbered output file: the details name that one.
    if (!result.outputPst.empty()) m_session.m_strPstOutputPath = result.outputPst;
    // What failed goes to the log; the errors themselves were shown as they came.
    for (const std::string& line : PstSaveProblemLogLines(result)) m_app.State().AddLog(line);
    const PstSaveOutcome outcome = ClassifyPstSave(result);
    if (outcome == PstSaveOutcome::Failed || outcome == PstSaveOutcome::Partial)
        ShowPstSaveProblems(this, result);
    if (outcome == PstSaveOutcome::NothingToSave) {
        ShowMessage(this, pst_recovery_screen::LoadText(stopped ? IDS_ABORTED_BY_USER : IDS_PST_NO_DELETED_ITEMS),
                    IDB_MSG_INFO, MSGBOX_OK);
    } else if (outcome != PstSaveOutcome::Failed) {
        // The details say what was recovered, and a partial save says so.
        const QString resultText = outcome == PstSaveOutcome::Partial
                                       ? PstDetailsResultText(m_session.m_strPstBaseName, result)
                                       : QString();
        if (s.m_nPstSaveKind == pst::PST_SAVE_NEW_PST) {
            CRecoveryDetailsDlgPST details(m_session, m_lastCounts, this, resultText);
            RunModal(details);
        } else {
            CRecoveryDetailsEmlMsg details(m_session, s.m_nPstSaveKind, m_strOutputFolder, this, resultText);
            RunModal(details);
        }
    }
    CopyLog();
    ShowHeaderFields(true);
    m_btnBack->EnableButton(true);
    m_btnViewLog->EnableButton(true);
    m_btnSave->EnableButton(true);
    s.m_bPstCancel = 0;
    s.m_bPstThreadActive = 0;
    s.m_bPstIdle = 1;
    s.m_bPstSaving = 0;
}

// ---- the entry -------------------------------------------------------------------------------

int RunPstRecoveryScreen(CZOKRAApp& app, EmailSession& session) {
    int result = 0;
    {
        CMSOutlookDlg screen(app, session);
        result = screen.DoModal();
    }
    ReleaseEmailWorkFolder(session);
    return result;
}

}  // namespace morvane
