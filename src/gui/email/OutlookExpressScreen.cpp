#include "gui/email/OutlookExpressScreen.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QTableView>
#include <QUrl>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/AppState.h"
#include "dbx/EmlPreview.h"
#include "gui/email/EmailScreens.h"
#include "gui/email/EmailUi.h"
#include "gui/email/OeSaveDialog.h"
#include "gui/start/AskforSaveLog.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/LogViewer.h"
#include "gui/start/Screens.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XBitmapButton.h"
#include "platform/Paths.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace fs = std::filesystem;

namespace morvane {

namespace {
namespace outlook_express_screen {

std::mutex g_hookMutex;
OeOpenHook g_openHook;

constexpr int kScreenWidth = 825;   // 550 dialog units
constexpr int kScreenHeight = 650;  // 400 dialog units
constexpr int kProgressMax = 100;
constexpr int kLogSeparatorWidth = 89;
constexpr qint64 kPreviewResourceLimit = 64ll << 20;  // bytes a preview resource may have
constexpr const char* kBlankPage = "tempoe.htm";

// The ask before an attachment of recovered mail is opened.
QString FormatString(unsigned id, const QString& arg) {
    QString text = StringText(id);
    const int at = text.indexOf(QStringLiteral("%s"));
    if (at >= 0) text.replace(at, 2, arg);
    return text;
}

std::string FormatStdString(unsigned id, const std::string& arg) {
    return FormatString(id, QString::fromStdString(arg)).toStdString();
}

// A strip for a picture button the resources have no bitmap for: the
// skin's green face with a short text on it.
QImage ButtonStrip(int w, int h, const QString& text) {
    ButtonStripLook look;
    look.top = QColor(125, 160, 80);
    look.bottom = QColor(39, 56, 22);
    look.outline = QColor(31, 54, 0);
    return PaintButtonStrip(w, h, look, [text](QPainter& p, const QRectF& face, const QColor& ink) {
        p.setPen(ink);
        p.setFont(ArialFont(std::max(10, static_cast<int>(face.height() * 0.45)), true));
        p.drawText(face, Qt::AlignCenter, text);
    });
}

QLabel* NewLabel(QWidget* parent, int id, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(ControlName(id));
    l->setTextFormat(Qt::PlainText);
    return l;
}

}  // namespace outlook_express_screen
}  // namespace

void SetOeOpenHook(OeOpenHook hook) {
    std::lock_guard<std::mutex> lock(outlook_express_screen::g_hookMutex);
    outlook_express_screen::g_openHook = std::move(hook);
}

void OeOpenPath(const QString& path) {
    OeOpenHook hook;
    {
        std::lock_guard<std::mutex> lock(outlook_express_screen::g_hookMutex);
        hook = outlook_express_screen::g_openHook;
    }
    if (hook) {
        hook(path);
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

namespace {
namespace outlook_express_screen {

// Whether an Outlook Express window is open: never, on this platform.
bool ExpressRunning() { return false; }

}  // namespace outlook_express_screen
}  // namespace

// ---- preview browser -----------------------------------------------------------

COePreviewBrowser::COePreviewBrowser(QWidget* parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setReadOnly(true);
}

QVariant COePreviewBrowser::loadResource(int, const QUrl& name) {
    // Only a plain file directly inside the preview folder, named by its
    // file name alone; no scheme but none or file, nothing fetched.
    if (m_folder.empty()) return {};
    if (!name.scheme().isEmpty() && name.scheme() != QStringLiteral("file")) return {};
    const QString raw = name.isLocalFile() ? name.toLocalFile() : name.path();
    const fs::path requested(raw.toStdString());
    const fs::path base = requested.filename();
    if (base.empty() || base == "." || base == "..") return {};
    if (requested.has_parent_path() && requested.parent_path() != m_folder) return {};
    const fs::path file = m_folder / base;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(st)) return {};
    QFile f(QString::fromStdString(file.string()));
    if (f.size() > outlook_express_screen::kPreviewResourceLimit || !f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// ---- file tree -------------------------------------------------------------------

CLeftView::CLeftView(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(false);
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (m_bUpdating || column != 0) return;
        const int index = indexOfTopLevelItem(item);
        if (index < 0) return;
        emit FileCheckClicked(index, item->checkState(0) == Qt::Checked ? OE_STATE_CHECKED : OE_STATE_UNCHECKED);
    });
}

void CLeftView::FillTree(const std::vector<std::string>& names) {
    m_bUpdating = true;
    clear();
    for (const std::string& name : names) {
        auto* item = new QTreeWidgetItem(this, QStringList(QString::fromStdString(name)));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Checked);
    }
    m_bUpdating = false;
}

void CLeftView::SetCheckState(int index, int state) {
    QTreeWidgetItem* item = topLevelItem(index);
    if (!item) return;
    m_bUpdating = true;
    item->setCheckState(0, state == OE_STATE_CHECKED   ? Qt::Checked
                           : state == OE_STATE_PARTIAL ? Qt::PartiallyChecked
                                                       : Qt::Unchecked);
    m_bUpdating = false;
}

int CLeftView::CheckState(int index) const {
    const QTreeWidgetItem* item = topLevelItem(index);
    if (!item) return 0;
    switch (item->checkState(0)) {
    case Qt::Checked: return OE_STATE_CHECKED;
    case Qt::PartiallyChecked: return OE_STATE_PARTIAL;
    default: return OE_STATE_UNCHECKED;
    }
}

// ---- the screen ------------------------------------------------------------------

namespace {
namespace outlook_express_screen {

// The preview run's sink: called on the GUI thread.
class PreviewSink : public dbx::DbxSink {
public:
    explicit PreviewSink(COutlookExpressDlg& screen) : m_screen(screen) {}
    void ClearPreview() override { m_screen.OnClearPreview(); }
    void ShowPreview(const std::string& emlPath) override {
        m_screen.m_strPreviewEml = emlPath;
        m_screen.OnShowPreview(emlPath);
    }
    void Error(const std::string& text) override { m_screen.OnWorkerError(text); }

private:
    COutlookExpressDlg& m_screen;
};

}  // namespace outlook_express_screen
}  // namespace

COutlookExpressDlg::COutlookExpressDlg(CZOKRAApp& app, EmailSession& session, QWidget* parent)
    : CGradientDialog(parent), m_app(app), m_session(session) {
    setObjectName(QStringLiteral("288"));
    if (!session.m_strEmailTempFolder.empty()) {
        m_strPreviewFolder = session.m_strEmailTempFolder;
    } else {
        const fs::path dir = MakePrivateTempDir("vornhal-oe-");
        if (!dir.empty()) {
            m_strPreviewFolder = dir / "VornOETemp";
            m_bOwnPreviewFolder = true;
        }
    }
    Build();
}

COutlookExpressDlg::~COutlookExpressDlg() {
    m_bLeaving = true;
    m_bStop = 1;
    StopAndJoinWorker();
    if (m_bOwnPreviewFolder && !m_strPreviewFolder.empty()) {
        std::error_code ec;
        fs::remove_all(m_strPreviewFolder.parent_path(), ec);
    }
}

void COutlookExpressDlg::Build() {
    setFixedSize(outlook_express_screen::kScreenWidth, outlook_express_screen::kScreenHeight);
    setWindowTitle(StringText(IDS_EMAIL_RECOVERY) + QStringLiteral(" - ") + StringText(IDS_PRODUCT_NAME));

    m_title = new CDragTitle(this, IDC_OE_TITLE);
    m_title->setGeometry(DluToPixels(0, 0, 550, 22));

    m_group = new QGroupBox(QStringLiteral("DBX Recovery"), this);
    m_group->setObjectName(ControlName(IDC_OE_GROUP));
    m_group->setGeometry(DluToPixels(4, 45, 542, 309));
    m_group->setFont(ArialFont(16, true));

    m_tree = new CLeftView(this);
    m_tree->setObjectName(ControlName(IDC_OE_TREE));
    m_tree->setGeometry(DluToPixels(8, 57, 181, 293));

    m_browser = new COePreviewBrowser(this);
    m_browser->setObjectName(ControlName(IDC_OE_BROWSER));
    m_browser->setGeometry(DluToPixels(192, 57, 350, 115));
    m_browser->SetFolder(m_strPreviewFolder);

    m_headerFrame = new QGroupBox(this);
    m_headerFrame->setObjectName(ControlName(IDC_OE_HEADER_FRAME));
    m_headerFrame->setGeometry(DluToPixels(192, 171, 350, 46));

    const QFont bold14 = ArialFont(14, true);
    m_lblFrom = outlook_express_screen::NewLabel(this, IDC_OE_LABEL_FROM, QStringLiteral("From :"));
    m_lblTo = outlook_express_screen::NewLabel(this, IDC_OE_LABEL_TO, QStringLiteral("To :"));
    m_lblSubject = outlook_express_screen::NewLabel(this, IDC_OE_LABEL_SUBJECT, QStringLiteral("Subject :"));
    m_lblAttach = outlook_express_screen::NewLabel(this, IDC_OE_LABEL_ATTACH, QStringLiteral("Attachment :"));
    m_valFrom = outlook_express_screen::NewLabel(this, IDC_OE_VALUE_FROM, QString());
    m_valTo = outlook_express_screen::NewLabel(this, IDC_OE_VALUE_TO, QString());
    m_valSubject = outlook_express_screen::NewLabel(this, IDC_OE_VALUE_SUBJECT, QString());
    QLabel* labels[] = {m_lblFrom, m_lblTo, m_lblSubject};
    QLabel* values[] = {m_valFrom, m_valTo, m_valSubject};
    for (int i = 0; i < 3; ++i) {
        labels[i]->setFont(bold14);
        labels[i]->setGeometry(DluToPixels(197, 177 + i * 13, 38, 10));
        values[i]->setGeometry(DluToPixels(237, 177 + i * 13, 150, 10));
    }
    m_lblAttach->setFont(bold14);
    m_lblAttach->setGeometry(DluToPixels(384, 177, 56, 10));
    m_listAttach = new QListWidget(this);
    m_listAttach->setObjectName(ControlName(IDC_OE_ATTACH_LIST));
    m_listAttach->setGeometry(DluToPixels(442, 175, 96, 39));
    m_listAttach->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listAttach->setStyleSheet(QStringLiteral("QListWidget { background: #F4FFF1; }"));

    m_model = new OeMailListModel(this);
    m_listMail = new QTableView(this);
    m_listMail->setObjectName(ControlName(IDC_OE_MAIL_LIST));
    m_listMail->setGeometry(DluToPixels(192, 220, 350, 129));
    m_listMail->setModel(m_model);
    m_listMail->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listMail->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listMail->setShowGrid(true);
    m_listMail->verticalHeader()->hide();
    m_listMail->verticalHeader()->setDefaultSectionSize(18);
    m_listMail->horizontalHeader()->setSectionsClickable(true);
    m_listMail->horizontalHeader()->setHighlightSections(false);
    const int widths[OE_COL_COUNT] = {25, 25, 100, 100, 140, 100};
    for (int c = 0; c < OE_COL_COUNT; ++c) m_listMail->setColumnWidth(c, widths[c]);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(ControlName(IDC_OE_PROGRESS));
    m_progress->setGeometry(DluToPixels(202, 187, 305, 20));
    m_progress->setRange(0, outlook_express_screen::kProgressMax);
    m_progress->setTextVisible(false);
    m_statusLabel = outlook_express_screen::NewLabel(this, IDC_OE_STATUS_LABEL, QStringLiteral("Status: "));
    m_statusLabel->setGeometry(DluToPixels(202, 176, 30, 10));
    m_status = outlook_express_screen::NewLabel(this, IDC_OE_STATUS, QString());
    m_status->setGeometry(DluToPixels(234, 176, 300, 10));

    auto makeButton = [this](int id, int w, int h, int x, int y, unsigned bitmap, const QString& face,
                             const QString& tip) {
        auto* b = new CXBitmapButton(this, id);
        b->Setup(w, h, x, y, QString(), tip, bitmap);
        if (b->m_bitmap.isNull()) b->m_bitmap = outlook_express_screen::ButtonStrip(w, h, face);
        if (!tip.isEmpty()) b->SetTooltip(tip);
        return b;
    };
    m_btnBack = makeButton(IDC_OE_BACK, 28, 23, 7, 600, 234, QStringLiteral("<"), QString());
    m_btnSave = makeButton(IDC_OE_SAVE, 65, 54, 759, 580, 221, QStringLiteral("Save"), QString());
    m_btnStop = makeButton(IDC_OE_STOP, 32, 32, 770, 305, 243, QString(), QString());
    if (LoadBitmapResource(243).isNull()) m_btnStop->m_bitmap = StopButtonStrip(32);
    m_btnMinimize = makeButton(IDC_OE_MINIMIZE, 25, 18, 725, 8, 227, QStringLiteral("-"), QString());
    m_btnMaximize = makeButton(IDC_OE_MAXIMIZE, 25, 18, 750, 8, 220, QStringLiteral("[]"), QString());
    m_btnClose = makeButton(IDC_OE_CLOSE, 42, 18, 775, 8, 226, QStringLiteral("X"), QString());
    m_btnViewLog = makeButton(IDC_OE_VIEW_LOG, 22, 21, 772, 52, 228, QStringLiteral("L"), StringText(IDS_VIEW_LOG));
    m_btnHelp = makeButton(IDC_OE_HELP, 22, 21, 794, 52, 229, QStringLiteral("?"), StringText(IDS_HELP));
    m_btnMaximize->EnableButton(false);
    m_lblSaveCaption = outlook_express_screen::NewLabel(this, IDC_OE_SAVE_CAPTION, QStringLiteral("Save"));
    m_lblSaveCaption->setGeometry(759, 634, 65, 14);
    m_lblSaveCaption->setAlignment(Qt::AlignCenter);
    m_lblBackCaption = outlook_express_screen::NewLabel(this, IDC_OE_BACK_CAPTION, QStringLiteral("Back"));
    m_lblBackCaption->setGeometry(38, 604, 40, 14);
    m_lblSaveCaption->setFont(bold14);
    m_lblBackCaption->setFont(bold14);

    for (QLabel* l : {m_lblFrom, m_lblTo, m_lblSubject, m_lblAttach, m_valFrom, m_valTo, m_valSubject}) l->hide();
    m_listAttach->hide();

    connect(m_btnStop, &QAbstractButton::clicked, this, &COutlookExpressDlg::OnStop);
    connect(m_btnSave, &QAbstractButton::clicked, this, &COutlookExpressDlg::OnSave);
    connect(m_btnBack, &QAbstractButton::clicked, this, &COutlookExpressDlg::OnBack);
    connect(m_btnClose, &QAbstractButton::clicked, this, &COutlookExpressDlg::OnClose);
    connect(m_btnViewLog, &QAbstractButton::clicked, this, &COutlookExpressDlg::OnViewLog);
    connect(m_btnHelp, &QAbstractButton::clicked, this, &COutlookExpressDlg::OnHelp);
    connect(m_btnMinimize, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    connect(m_listAttach, &QListWidget::itemDoubleClicked, this, &COutlookExpressDlg::OnAttachmentDblClk);
    connect(m_tree, &CLeftView::FileCheckClicked, this, &COutlookExpressDlg::OnFileCheckClicked);
    connect(m_model, &OeMailListModel::RowCheckChanged, this, &COutlookExpressDlg::OnRowCheckChanged);
    connect(m_listMail->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) { OnCurrentRowChanged(current); });
    connect(m_listMail->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (m_bBusy) return;
        const Qt::SortOrder order = m_bSortDescending ? Qt::DescendingOrder : Qt::AscendingOrder;
        m_bSortDescending = !m_bSortDescending;
        QHeaderView* header = m_listMail->horizontalHeader();
        // Columns 0 and 1 sort without an arrow.
        header->setSortIndicatorShown(column > OE_COL_ATTACH);
        if (column > OE_COL_ATTACH) header->setSortIndicator(column, order);
        m_model->sort(column, order);
    });

    for (QWidget* w : std::initializer_list<QWidget*>{m_tree, m_listMail, m_browser, m_listAttach}) {
        w->installEventFilter(this);
    }
}

void COutlookExpressDlg::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_bInitDone) {
        m_bInitDone = true;
        OnInitDialog();
    }
}

void COutlookExpressDlg::OnInitDialog() {
    m_nLogRows = 0;
    StartRecovery();
}

void COutlookExpressDlg::StartRecovery() {
    m_statusLabel->show();
    m_status->show();
    m_progress->show();
    m_btnStop->show();
    m_btnSave->EnableButton(false);

    const Filedetails* chosen = m_session.m_arrDbxFiles.empty() ? nullptr : &m_session.m_arrDbxFiles.front();
    std::ifstream probe;
    if (chosen) probe.open(chosen->strPath, std::ios::binary);
    if (!chosen || !probe.is_open()) {
        ShowMessage(this, StringText(IDS_ERROR_OPENING_FILE), IDB_MSG_ERROR, MSGBOX_OK);
        // Nothing to scan: nothing to stop either.
        m_progress->hide();
        m_btnStop->hide();
        m_statusLabel->hide();
        m_status->hide();
        return;
    }
    probe.close();
    m_arrDbxData.clear();
    dbx::DbxData data;
    data.m_strFileName = chosen->strFileName;
    data.m_strFilePath = chosen->strPath.string();
    m_strDbxCurrentPath = data.m_strFilePath;
    m_arrDbxData.push_back(std::move(data));
    m_session.m_arrDbxFiles.clear();
    StartScan();
}

void COutlookExpressDlg::StartScan() {
    m_bPreviewMode = 0;
    m_bScanDone = 0;
    m_bSaveMode = 0;
    m_tree->setEnabled(false);
    m_nRowCount = 0;
    m_model->Clear();
    OnClearPreview();
    HideHeaders();
    m_bStop = 0;
    std::vector<std::string> names;
    for (const dbx::DbxData& d : m_arrDbxData) names.push_back(d.m_strFileName);
    m_tree->FillTree(names);
    m_bScanMode = 1;
    m_progress->setValue(0);

    std::vector<dbx::DbxData> files;
    for (const dbx::DbxData& d : m_arrDbxData) {
        dbx::DbxData f;
        f.m_strFileName = d.m_strFileName;
        f.m_strFilePath = d.m_strFilePath;
        files.push_back(std::move(f));
    }
    SetWorkingButtons(false);
    m_pWorker = std::make_unique<CProgressThread>(*this);
    m_bWorkerStarted = 1;
    m_bBusy = 1;
    m_pWorker->StartScan(std::move(files));
}

void COutlookExpressDlg::SetWorkingButtons(bool enabled) {
    m_btnBack->EnableButton(enabled);
    m_btnSave->EnableButton(enabled);
    m_btnClose->EnableButton(enabled);
    if (enabled) m_btnViewLog->EnableButton(true);
}

// ---- events from the worker ----------------------------------------------------------

void COutlookExpressDlg::PostFromWorker(std::function<void(COutlookExpressDlg&)> fn) {
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        wasEmpty = m_events.empty();
        m_events.push_back(std::move(fn));
    }
    if (wasEmpty)
        QMetaObject::invokeMethod(
            this, [this] { DrainWorkerEvents(); }, Qt::QueuedConnection);
}

void COutlookExpressDlg::DrainWorkerEvents() {
    // One event at a time, in order; a handler that runs a modal box keeps
    // the later events waiting (a nested drain returns at once).
    static thread_local const COutlookExpressDlg* draining = nullptr;
    if (draining == this) return;
    const COutlookExpressDlg* outer = draining;
    draining = this;
    for (;;) {
        std::function<void(COutlookExpressDlg&)> fn;
        {
            std::lock_guard<std::mutex> lock(m_eventMutex);
            if (m_events.empty()) break;
            fn = std::move(m_events.front());
            m_events.pop_front();
        }
        if (!m_bLeaving) fn(*this);
    }
    draining = outer;
}

void COutlookExpressDlg::OnClearList() {
    m_nRowCount = 0;
    m_model->Clear();
}

void COutlookExpressDlg::OnAddRow(const dbx::DbxMailEntry& entry) {
    m_model->AddScanRow(entry);
    ++m_nRowCount;
    m_listMail->scrollToBottom();
}

void COutlookExpressDlg::OnLogMail(const std::optional<std::string>& subject) {
    ++m_nLogRows;
    m_arrLog.push_back({outlook_express_screen::FormatStdString(IDS_RECOVERING_MAIL, "\t\t"),
                        subject.value_or(std::string()), LoadString(IDS_LOG_RECOVERED)});
}

void COutlookExpressDlg::OnStatus(const std::optional<std::string>& text) {
    if (text) {
        const QString t = QString::fromStdString(*text);
        m_status->setText(m_bScanMode   ? outlook_express_screen::FormatString(IDS_RECOVERING_MAIL, t)
                          : m_bSaveMode ? outlook_express_screen::FormatString(IDS_SAVING_MAIL, t)
                                        : QString());
        return;
    }
    const std::string name = fs::path(m_strDbxCurrentPath).filename().string();
    m_status->setText(StringText(IDS_SCANNING_DATA) + QStringLiteral("... ") + QString::fromStdString(name));
}

void COutlookExpressDlg::OnProgressStep() {
    // The bar starts again from empty after every hundred steps.
    const int next = m_progress->value() + 1;
    m_progress->setValue(next > outlook_express_screen::kProgressMax ? 0 : next);
}

void COutlookExpressDlg::OnWorkerError(const std::string& text) {
    ShowMessage(this, QString::fromStdString(text), IDB_MSG_ERROR, MSGBOX_OK);
}

void COutlookExpressDlg::BeginFileLog(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return;
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return;
    AddLogRows(path, DbxLogSizeText(size), NowLongDateTime(), 1);
    m_nLogRows += 4;
}

void COutlookExpressDlg::AddLogRows(const std::string& path, const std::string& size, const std::string& time,
                                    int kind) {
    if (m_bScanDone) {
        m_arrLog.push_back({LoadString(IDS_PROCESS_COMPLETED), std::string(), std::string()});
        return;
    }
    if (kind == 1) {
        m_arrLog.push_back(
            {std::string(outlook_express_screen::kLogSeparatorWidth, '-'), std::string(), std::string()});
        m_arrLog.push_back({LoadString(IDS_REPORT_SOURCE_FILE), path, std::string()});
        m_arrLog.push_back({LoadString(IDS_REPORT_FILE_SIZE), size, std::string()});
        m_arrLog.push_back({LoadString(IDS_REPORT_SCAN_STARTED), time + "\r\n", std::string()});
        return;
    }
    m_arrLog.push_back({LoadString(IDS_REPORT_SCAN_COMPLETED), time + "\r\n", std::string()});
}

void COutlookExpressDlg::AddAbortedLogRows(const std::string& time) {
    m_arrLog.push_back({LoadString(IDS_ABORTED_BY_USER), std::string(), std::string()});
    m_arrLog.push_back({std::string(), time, std::string()});
}

void COutlookExpressDlg::AddNoDataLogRow() {
    m_arrLog.push_back({LoadString(IDS_OE_NO_DELETED_MESSAGES), "\r\n", std::string()});
}

void COutlookExpressDlg::AddMissingLogRows(const std::vector<std::string>& missing) {
    for (const std::string& why : missing) {
        m_arrLog.push_back({why, "\r\n", std::string()});
        ++m_nLogRows;
    }
}

void COutlookExpressDlg::SetFileCount(int index, int count) {
    QTreeWidgetItem* item = m_tree->topLevelItem(index);
    if (!item) return;
    item->setText(0, QStringLiteral("%1 (%2)").arg(item->text(0)).arg(count));
    QFont f = item->font(0);
    f.setBold(true);
    item->setFont(0, f);
}

void COutlookExpressDlg::EndWorker() {
    if (!m_pWorker) return;
    m_pWorker->Join();
    m_pWorker.reset();
}

void COutlookExpressDlg::StopAndJoinWorker() {
    if (!m_pWorker) return;
    m_bStop = 1;
    m_pWorker->Join();
    m_pWorker.reset();
}

void COutlookExpressDlg::OnScanFinished(std::vector<dbx::DbxData> files, bool stopped) {
    EndWorker();
    // The tree's files get their scan results (names and paths as before).
    for (size_t k = 0; k < files.size() && k < m_arrDbxData.size(); ++k) m_arrDbxData[k] = std::move(files[k]);
    m_progress->hide();
    m_statusLabel->hide();
    m_btnStop->hide();
    m_status->clear();
    m_status->hide();
    m_bScanMode = 0;
    m_bScanDone = 1;
    m_bBusy = 0;
    m_tree->setEnabled(true);
    if (!stopped) {
        AddLogRows(std::string(), std::string(), std::string(), 0);
        ++m_nLogRows;
    }
    if (stopped) ShowMessage(this, StringText(IDS_ABORTED_BY_USER), IDB_MSG_INFO, MSGBOX_OK);
    SelectFirstDbxFile();
    m_listMail->scrollToTop();
    if (!stopped) {
        const bool nothing = m_arrDbxData.empty() || m_arrDbxData.front().m_pFoundBlocks.empty();
        ShowMessage(this, StringText(nothing ? IDS_OE_NO_DELETED_MESSAGES : IDS_DBX_SCANNED), IDB_MSG_INFO, MSGBOX_OK);
    }
    SetWorkingButtons(true);
    CopyLogToProgramLog();
}

void COutlookExpressDlg::CopyLogToProgramLog() {
    AppState& state = m_app.State();
    state.AddLog(LoadString(IDS_EMAIL_RECOVERY) + " " + LoadString(IDS_STARTED), true);
    for (size_t i = 1; i < m_arrLog.size(); ++i) {
        const Loginfo& row = m_arrLog[i];
        if (row.label.empty() || row.value.empty()) continue;
        state.AddLog(row.label + row.value);
        if (!row.status.empty()) state.AddLog(row.status);
    }
}

void COutlookExpressDlg::OnSaveFinished(OeSaveResult result) {
    EndWorker();
    if (!result.identity.noTempIdentity) m_identity = result.identity;
    m_bSaveMode = 0;
    m_bBusy = 0;
    m_tree->setEnabled(true);
    m_progress->hide();
    m_statusLabel->hide();
    m_btnStop->hide();
    m_status->clear();
    m_status->hide();

    // A file written to its end is unticked with its messages; a file whose
    // save was stopped or failed keeps its ticks for another try.
    const int selected = SelectedFile();
    for (const OeSaveFileResult& f : result.files) {
        if (!f.completed || f.failed > 0 || f.index < 0 || f.index >= static_cast<int>(m_arrDbxData.size())) continue;
        m_tree->SetCheckState(f.index, OE_STATE_UNCHECKED);
        for (dbx::DbxMailEntry& e : m_arrDbxData[static_cast<size_t>(f.index)].m_vecEntries) e.bChecked = false;
        if (f.index == selected) m_model->SetAllChecked(false);
    }

    const int saved = result.Saved();
    LogSaveOutcome(result);
    // A file without messages gets an output folder all the same: what the
    // save made and left empty goes (the dated folder too, when its dialog
    // made it), nothing else.
    if (!result.outputFolder.empty()) RemoveEmptyFoldersBelow(result.outputFolder, m_dirsBeforeSave);
    if (result.AnyFailure() || result.PartlySaved() > 0) {
        // Messages not saved, or saved without what a file cut short lost:
        // the counts, never the question that follows a whole save.
        QString text = StringText(IDS_SAVE_STATUS_SAVED) + QString::number(saved);
        if (result.PartlySaved() > 0)
            text += QStringLiteral("\n") + QString::number(result.PartlySaved()) + StringText(IDS_SAVE_STATUS_PARTLY);
        if (result.AnyFailure())
            text += QStringLiteral("\n") + QString::number(result.NotSaved()) + StringText(IDS_SAVE_STATUS_NOT_SAVED);
        ShowMessage(this, text, IDB_MSG_ERROR, MSGBOX_OK);
    } else if (result.stopped) {
        ShowMessage(this, StringText(IDS_ABORTED_BY_USER), IDB_MSG_INFO, MSGBOX_OK);
    } else if (saved == 0) {
        // The ticked files held no deleted messages (Save asks for a ticked file
        // before it runs): there was nothing to save.
        ShowMessage(this, StringText(IDS_OE_NOTHING_TO_SAVE), IDB_MSG_INFO, MSGBOX_OK);
    } else {
        const unsigned ask = result.toStore ? IDS_ASK_OPEN_DESTINATION : IDS_ASK_VIEW_EML;
        if (ShowMessage(this, StringText(ask), IDB_MSG_QUESTION, MSGBOX_YESNO) == IDYES) {
            OeOpenPath(QString::fromStdString(result.outputFolder));
        }
    }
    m_bDbxToStore = 0;
    SetWorkingButtons(true);
    if (m_model->Count() > 0 && !m_strPreviewEml.empty()) {
        for (QLabel* l : {m_lblFrom, m_lblTo, m_lblSubject, m_valFrom, m_valTo, m_valSubject}) l->show();
    }
    UpdateSaveFromTree();
}

// The save in the program's log: what the writer reported, how many
// messages were saved and, when some were not, how many.
void COutlookExpressDlg::LogSaveOutcome(const OeSaveResult& result) {
    AppState& state = m_app.State();
    for (const std::string& error : result.errors) state.AddLog(error);
    for (const std::string& partly : result.partly) state.AddLog(partly);
    state.AddLog(LoadString(IDS_SAVE_STATUS_SAVED) + std::to_string(result.Saved()));
    if (result.PartlySaved() > 0)
        state.AddLog(std::to_string(result.PartlySaved()) + LoadString(IDS_SAVE_STATUS_PARTLY));
    if (result.NotSaved() > 0) state.AddLog(std::to_string(result.NotSaved()) + LoadString(IDS_SAVE_STATUS_NOT_SAVED));
}

// ---- list, tree and preview ---------------------------------------------------------

int COutlookExpressDlg::SelectedFile() const {
    const QTreeWidgetItem* item = m_tree->currentItem();
    const int index = item ? m_tree->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item)) : -1;
    if (index >= 0 && index < static_cast<int>(m_arrDbxData.size())) return index;
    return m_arrDbxData.empty() ? -1 : 0;
}

bool COutlookExpressDlg::AnyFileTicked() const {
    for (int k = 0; k < m_tree->topLevelItemCount() && k < static_cast<int>(m_arrDbxData.size()); ++k) {
        const int state = m_tree->CheckState(k);
        if (state == OE_STATE_CHECKED || state == OE_STATE_PARTIAL) return true;
    }
    return false;
}

void COutlookExpressDlg::UpdateSaveFromTree() {
    if (m_bBusy) return;
    m_btnSave->EnableButton(AnyFileTicked());
}

void COutlookExpressDlg::SelectFirstDbxFile() {
    if (m_arrDbxData.empty() || m_tree->topLevelItemCount() == 0) return;
    m_tree->setCurrentItem(m_tree->topLevelItem(0));
    if (m_tree->topLevelItemCount() == 1) ShowFile(0);
}

void COutlookExpressDlg::ShowFile(int index) {
    if (index < 0 || index >= static_cast<int>(m_arrDbxData.size())) return;
    m_bBusy = 1;
    m_tree->setEnabled(false);
    OnClearPreview();
    HideHeaders();
    m_nRowCount = 0;
    const dbx::DbxData& data = m_arrDbxData[static_cast<size_t>(index)];
    m_model->SetEntries(data.m_vecEntries);
    m_nRowCount = m_model->Count();
    if (m_nRowCount > 0) {
        // Row 0 selected without a preview of its own (m_bBusy is set).
        m_listMail->setCurrentIndex(m_model->index(0, OE_COL_FROM));
    }
    m_listMail->scrollToTop();
    m_bBusy = 0;
    if (m_nRowCount > 0) {
        m_nPreviewRow = m_model->Row(0).entryIndex;
        m_bPreviewMode = 1;
        PreviewSelected();
    }
    m_tree->setEnabled(true);
}

void COutlookExpressDlg::OnCurrentRowChanged(const QModelIndex& current) {
    if (m_bBusy || m_bChecking || !current.isValid()) return;
    const DbxListRow& row = m_model->Row(current.row());
    if (!row.backed) return;  // rows of a running scan have no entry yet
    m_nPreviewRow = row.entryIndex;
    m_bPreviewMode = 1;
    PreviewSelected();
}

void COutlookExpressDlg::PreviewSelected() {
    // Never while a worker runs (a stopped one that has not ended yet
    // included): the preview clears the stop flag.
    if (m_bBusy || WorkerRunning()) return;
    const int file = SelectedFile();
    if (file < 0 || m_strPreviewFolder.empty()) return;
    dbx::DbxData& data = m_arrDbxData[static_cast<size_t>(file)];
    if (m_nPreviewRow < 0 || m_nPreviewRow >= static_cast<int>(data.m_vecEntries.size())) return;
    m_bStop = 0;
    m_bScanMode = 0;
    m_strDbxCurrentPath = data.m_strFilePath;
    outlook_express_screen::PreviewSink sink(*this);
    dbx::DbxSettings settings;
    settings.pauseMs = 0;
    dbx::CDbxEngine engine(sink, settings);
    engine.SaveMessages(dbx::DbxRun::Preview, data, m_strPreviewFolder.string(), m_nPreviewRow);
}

void COutlookExpressDlg::HideHeaders() {
    for (QLabel* l : {m_lblFrom, m_lblTo, m_lblSubject, m_lblAttach}) l->hide();
}

void COutlookExpressDlg::OnClearPreview() {
    m_valFrom->clear();
    m_valTo->clear();
    m_valSubject->clear();
    m_lblAttach->hide();
    if (m_strPreviewFolder.empty()) return;
    // The last preview's text is overwritten before its folder goes.
    if (!m_strPreviewEml.empty()) dbx::WipeFile(m_strPreviewEml);
    std::vector<std::string> names;
    for (const fs::path& p : m_attachmentPaths) names.push_back(p.filename().string());
    dbx::DeleteSavedAttachments(m_strPreviewFolder, names);
    m_attachmentPaths.clear();
    std::error_code ec;
    fs::remove_all(m_strPreviewFolder, ec);
    fs::create_directories(m_strPreviewFolder, ec);
    fs::permissions(m_strPreviewFolder, fs::perms::owner_all, fs::perm_options::replace, ec);
    std::ofstream(m_strPreviewFolder / outlook_express_screen::kBlankPage, std::ios::binary | std::ios::trunc) << ' ';
    m_browser->clear();
    m_listAttach->clear();
    m_listAttach->hide();
}

void COutlookExpressDlg::OnShowPreview(const std::string& emlPath) {
    for (QWidget* w : std::initializer_list<QWidget*>{m_lblFrom, m_lblTo, m_lblSubject, m_valFrom, m_valTo,
                                                      m_valSubject, m_headerFrame}) {
        w->show();
    }
    const int file = SelectedFile();
    if (file >= 0 && m_nPreviewRow >= 0 &&
        m_nPreviewRow < static_cast<int>(m_arrDbxData[static_cast<size_t>(file)].m_vecEntries.size())) {
        const dbx::DbxMailEntry& e =
            m_arrDbxData[static_cast<size_t>(file)].m_vecEntries[static_cast<size_t>(m_nPreviewRow)];
        m_valFrom->setText(QString::fromStdString(e.pszFrom.value_or(std::string())));
        m_valTo->setText(QString::fromStdString(e.pszTo.value_or(std::string())));
        m_valSubject->setText(QString::fromStdString(e.pszSubject.value_or(std::string())));
    }
    m_listAttach->clear();
    m_listAttach->hide();
    m_attachmentPaths.clear();
    const dbx::EmlPreview preview = dbx::ReadEmlPreview(emlPath, m_strPreviewFolder);
    if (!preview.ok) {
        m_browser->setPlainText(QString::fromStdString(preview.error));
        return;
    }
    m_browser->setHtml(QString::fromStdString(preview.html));
    for (const dbx::EmlAttachment& a : preview.attachments) {
        m_listAttach->addItem(QString::fromStdString(a.name));
        m_attachmentPaths.push_back(a.path);
    }
    if (m_listAttach->count() > 0) {
        m_listAttach->show();
        m_lblAttach->show();
    }
}

void COutlookExpressDlg::OnAttachmentDblClk(QListWidgetItem* item) {
    const int row = item ? m_listAttach->row(item) : -1;
    if (row < 0 || row >= static_cast<int>(m_attachmentPaths.size())) return;
    const fs::path path = m_attachmentPaths[static_cast<size_t>(row)];
    // Only a saved copy inside the preview folder is ever opened.
    if (path.parent_path() != m_strPreviewFolder) return;
    QString ask = StringText(IDS_EMAIL_ASK_OPEN_ATTACHMENT);
    ask.replace(QStringLiteral("%s"), item->text());
    if (ShowMessage(this, ask, IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return;
    OeOpenPath(QString::fromStdString(path.string()));
}

void COutlookExpressDlg::OnFileCheckClicked(int index, int newState) {
    if (index < 0 || index >= static_cast<int>(m_arrDbxData.size())) return;
    m_bChecking = 1;
    const bool tick = newState == OE_STATE_CHECKED;
    m_tree->setCurrentItem(m_tree->topLevelItem(index));
    m_tree->SetCheckState(index, tick ? OE_STATE_CHECKED : OE_STATE_UNCHECKED);
    for (dbx::DbxMailEntry& e : m_arrDbxData[static_cast<size_t>(index)].m_vecEntries) e.bChecked = tick;
    m_model->SetAllChecked(tick);
    m_bChecking = 0;
    if (!m_bBusy) m_btnSave->EnableButton(tick || AnyFileTicked());
}

void COutlookExpressDlg::OnRowCheckChanged(int row, bool checked) {
    if (m_bBusy || m_bChecking || !m_bScanDone) return;
    const int file = SelectedFile();
    if (file < 0) return;
    dbx::DbxData& data = m_arrDbxData[static_cast<size_t>(file)];
    const int entry = m_model->Row(row).entryIndex;
    if (entry >= 0 && entry < static_cast<int>(data.m_vecEntries.size())) {
        data.m_vecEntries[static_cast<size_t>(entry)].bChecked = checked;
    }
    const int ticked = m_model->CheckedCount();
    const int state = ticked == m_model->Count() ? OE_STATE_CHECKED
                      : ticked == 0              ? OE_STATE_UNCHECKED
                                                 : OE_STATE_PARTIAL;
    m_tree->SetCheckState(file, state);
    UpdateSaveFromTree();
}

// ---- buttons -----------------------------------------------------------------------------

void COutlookExpressDlg::OnStop() {
    const bool running = WorkerRunning();
    if (running) m_pWorker->Hold();
    const int answer = ShowMessage(this, StringText(IDS_ASK_STOP_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO);
    if (answer == IDYES) {
        m_bBusy = 0;
        if (running) m_bStop = 1;
    }
    if (running && m_pWorker) m_pWorker->Release();
}

void COutlookExpressDlg::LeaveScreen() {
    RestoreIdentity(m_identity);
    m_identity = OeIdentityState();
    if (!m_strPreviewFolder.empty()) {
        std::error_code ec;
        fs::remove_all(m_strPreviewFolder, ec);
    }
    m_bLeaving = true;
}

void COutlookExpressDlg::OnBack() {
    if (ShowMessage(this, StringText(IDS_ASK_LEAVE_SCAN_RESULT), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return;
    m_session.m_arrDbxFiles.clear();
    // A worker still running ends at its next message boundary.
    StopAndJoinWorker();
    m_arrDbxData.clear();
    LeaveScreen();
    m_app.State().start.m_nMainTab = 3;
    done(IDOK);
}

void COutlookExpressDlg::OnClose() {
    if (m_bLeaving) return;
    const bool running = WorkerRunning();
    if (running) m_pWorker->Hold();
    if (ShowMessage(this, StringText(IDS_ASK_EXIT), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) {
        if (running && m_pWorker) m_pWorker->Release();
        return;
    }
    m_bBusy = 0;
    if (running) {
        m_bStop = 1;
        m_pWorker->Release();
    }
    AskSaveLog(m_app, this);
    // The worker ends at a message boundary, so no output is left half
    // written; then the program ends.
    StopAndJoinWorker();
    LeaveScreen();
    CScreenNavigator::Instance().Quit();
    done(IDCANCEL);
}

void COutlookExpressDlg::OnSave() {
    if (outlook_express_screen::ExpressRunning()) {
        ShowMessage(this, StringText(IDS_OE_OPEN_CANNOT_SAVE), IDB_MSG_WARNING, MSGBOX_OK);
        return;
    }
    if (m_bChecking) {
        ShowMessage(this, StringText(IDS_WAIT_FOR_PROCESS), IDB_MSG_INFO, MSGBOX_OK);
        return;
    }
    if (!AnyFileTicked()) {
        ShowMessage(this, StringText(IDS_SELECT_DBX_TO_SAVE), IDB_MSG_INFO, MSGBOX_OK);
        return;
    }
    OeSaveOptions options;
    options.destination = m_strDbxDestination;
    options.outputFolder = m_strDbxOutputFolder;
    options.toStoreChoice = m_bDbxToStoreChoice;
    {
        CSaveFileDlg dlg(options, this);
        dlg.DoModal();
    }
    m_bSaveConfirmed = options.confirmed;
    m_strDbxDestination = options.destination;
    m_strDbxOutputFolder = options.outputFolder;
    m_bOutputFolderMade = options.madeOutputFolder;
    m_bDbxToStoreChoice = options.toStoreChoice;
    m_bDbxToStore = m_bDbxToStoreChoice;
    if (m_bSaveConfirmed) StartSaveRun();
}

void COutlookExpressDlg::StartSaveRun() {
    m_bBusy = 1;
    m_tree->setEnabled(false);
    m_bScanMode = 0;
    m_bPreviewMode = 0;
    m_bStop = 0;
    m_bSaveMode = 1;
    SetWorkingButtons(false);
    m_statusLabel->show();
    m_status->show();
    HideHeaders();
    for (QWidget* w : std::initializer_list<QWidget*>{m_valFrom, m_valTo, m_valSubject, m_listAttach}) w->hide();
    m_progress->show();
    m_btnStop->show();
    m_progress->setValue(0);
    m_dirsBeforeSave = DirectoriesBelow(m_strDbxOutputFolder);
    if (m_bOutputFolderMade && !m_dirsBeforeSave.empty()) m_dirsBeforeSave.erase(std::prev(m_dirsBeforeSave.end()));

    std::vector<OeSaveFile> files;
    for (int k = 0; k < m_tree->topLevelItemCount() && k < static_cast<int>(m_arrDbxData.size()); ++k) {
        const int state = m_tree->CheckState(k);
        if (state != OE_STATE_CHECKED && state != OE_STATE_PARTIAL) continue;
        files.push_back({k, m_arrDbxData[static_cast<size_t>(k)]});
    }
    m_pWorker = std::make_unique<CProgressThread>(*this);
    m_bWorkerStarted = 1;
    m_pWorker->StartSave(std::move(files), m_strDbxOutputFolder, m_bDbxToStore != 0);
}

void COutlookExpressDlg::OnViewLog() {
    if (WorkerRunning()) return;
    CLogViewer viewer(m_app, this);
    viewer.DoModal();
}

void COutlookExpressDlg::OnHelp() { OpenHelpContext(m_app.State(), kOeHelpTopic); }

// ---- keys and close -----------------------------------------------------------------------

bool COutlookExpressDlg::IsKeyToSwallow(const QKeyEvent* key) const {
    switch (key->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Backspace:
    case Qt::Key_F5:
    case Qt::Key_Space:
    case Qt::Key_N:
    case Qt::Key_O:
    case Qt::Key_S: return true;
    case Qt::Key_Left:
    case Qt::Key_Right: return (key->modifiers() & Qt::AltModifier) != 0;
    default: return false;
    }
}

bool COutlookExpressDlg::eventFilter(QObject* watched, QEvent* e) {
    if ((e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride) &&
        IsKeyToSwallow(static_cast<QKeyEvent*>(e))) {
        e->accept();
        return e->type() == QEvent::KeyPress;
    }
    return CGradientDialog::eventFilter(watched, e);
}

void COutlookExpressDlg::keyPressEvent(QKeyEvent* e) {
    if (IsKeyToSwallow(e)) {
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

void COutlookExpressDlg::closeEvent(QCloseEvent* e) {
    if (m_bLeaving) {
        e->accept();
        return;
    }
    e->ignore();
    OnClose();
}

// ---- entry point -----------------------------------------------------------------------------

int RunOutlookExpressScreen(CZOKRAApp& app, EmailSession& session) {
    int result = 0;
    {
        COutlookExpressDlg screen(app, session);
        result = screen.DoModal();
    }
    ReleaseEmailWorkFolder(session);
    return result;
}

}  // namespace morvane
