// The PST and DBX file search dialog. See FindDbxPst.h.
#include "gui/email/FindDbxPst.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "email/MailFileSearch.h"
#include "gui/email/EmailUi.h"
#include "gui/start/Screens.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XColorListCtrl.h"
#include "res/StringIds.h"

namespace morvane {

namespace {
namespace find_dbx_pst {

// When set, it replaces MailSearchPlaces() as the source of the Look in entries. OnInitDialog
// reads it while the dialog is being constructed, so a hook set later has no effect on a dialog
// that already exists.
CFindDBXPST::PlacesHook g_placesHook;

// Template 286 (325 x 275 dialog units); the places of its controls.
constexpr int kWidthDlu = 325, kHeightDlu = 275;
// Each entry holds the control id, then x, y, width and height in dialog units, which DluToPixels
// converts. The id -1 marks controls that the code never looks up again.
constexpr DlgItem kTitle{1093, 0, 0, 325, 22};
constexpr DlgItem kGroupBox{-1, 7, 27, 311, 86};
constexpr DlgItem kLookInLabel{-1, 15, 42, 42, 8};
constexpr DlgItem kLookIn{IDC_FIND_LOOK_IN, 60, 40, 170, 12};
constexpr DlgItem kTypeLabel{-1, 15, 60, 42, 8};
constexpr DlgItem kType{IDC_FIND_FILE_TYPE, 60, 58, 170, 12};
constexpr DlgItem kSubFolders{IDC_FIND_SUB_FOLDERS, 60, 76, 120, 10};
constexpr DlgItem kStart{IDC_FIND_START, 240, 39, 70, 15};
constexpr DlgItem kStop{IDC_FIND_STOP, 240, 57, 70, 15};
constexpr DlgItem kInFolders{IDC_FIND_IN_FOLDERS, 240, 75, 70, 15};
constexpr DlgItem kAnimation{IDC_FIND_ANIMATION, 15, 92, 16, 16};
constexpr DlgItem kStatus{IDC_FIND_STATUS, 36, 96, 274, 10};
constexpr DlgItem kResultsLabel{-1, 7, 117, 80, 8};
constexpr DlgItem kList{IDC_FIND_RESULTS, 7, 127, 311, 116};
constexpr DlgItem kClear{IDC_FIND_CLEAR_LIST, 7, 251, 64, 16};
constexpr DlgItem kOk{IDOK, 186, 251, 64, 16};
constexpr DlgItem kCancel{IDCANCEL, 254, 251, 64, 16};

struct ResultColumn {
    unsigned id;
    int width;
};
// The order fixes the cell numbers AddRows writes (0 to 4), so a column added or moved here needs
// the same change there. The widths serve twice: as starting widths in OnInitDialog and as the
// weights for FitColumnWidths.
constexpr ResultColumn kColumns[] = {
    {IDS_NAME, 100}, {IDS_SIZE, 80}, {IDS_CREATED_DATE, 80}, {IDS_DATE, 80}, {IDS_MODIFIED_DATE, 80}};

// 30 degrees every 80 ms makes 12 steps a turn, so one turn takes 960 ms.
constexpr int kSpinnerStepMs = 80;
constexpr int kSpinnerStepDegrees = 30;

QLabel* Static(QWidget* parent, const QString& text, const DlgItem& item) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::number(item.id));
    label->setGeometry(DluToPixels(item));
    return label;
}

// Inserts text into a combo box kept in the order of a sorted Windows
// combo box (letter case ignored); the new entry's index. The drop-down
// widens to the longest folder, so that a long path reads whole there.
int InsertSorted(QComboBox* box, const QString& text) {
    // The scan passes entries that compare equal, so a duplicate would land after its twin;
    // ChooseLookIn looks for a match first to avoid that. With "/home" and "/mnt" in the box,
    // "/media" stops at "/mnt" and gets index 1.
    int at = 0;
    while (at < box->count() && QString::compare(box->itemText(at), text, Qt::CaseInsensitive) <= 0) ++at;
    box->insertItem(at, text);
    FitPopupWidth(box);
    return at;
}

}  // namespace find_dbx_pst
}  // namespace

// What the dialog and its worker share. The worker only appends found
// files and marks the end, under the lock; the GUI thread takes them. Once
// detached, the worker's results go nowhere.
struct CFindDBXPST::SearchJob {
    // Carries pause, stop and the sub-folder choice from the GUI thread to the running search. It
    // is used without taking the mutex below, which guards the rows and the flags.
    MailSearchControl control;
    std::mutex mutex;
    std::vector<FoundMailFile> rows;
    // True while a Deliver() call is queued and has not yet taken the rows. If 500 files turn up
    // before the GUI thread gets to run, they cost one queued call, not 500.
    bool posted = false;
    bool detached = false;
    // Set by the worker as its last act, together with stats. ReleaseWorker reads it to decide
    // whether the thread can be joined without waiting.
    bool finished = false;
    bool finishDelivered = false;
    MailSearchStats stats;
    QPointer<CFindDBXPST> owner;  // read on the GUI thread only

    // Worker side: wakes the GUI thread once for everything not yet taken.
    void PostLocked(const std::shared_ptr<SearchJob>& self) {
        // The caller must hold the mutex, since both flags are shared between the threads.
        if (detached || posted) return;
        posted = true;
        // The call is bound to qApp, so it runs on the GUI thread and does not depend on the
        // dialog still existing. The captured pointer keeps the job alive until the call has run,
        // even if dialog and worker have both let go of it.
        QMetaObject::invokeMethod(
            qApp, [self] { self->Deliver(); }, Qt::QueuedConnection);
    }
    // GUI side.
    void Deliver() {
        // The rows are swapped out under the lock, and the dialog is called only after it is
        // released. OnSearchFinished can open a message box and reach ReleaseWorker, which locks
        // the same non-recursive mutex; calling it with the lock held would deadlock.
        std::vector<FoundMailFile> taken;
        bool end = false;
        MailSearchStats endStats;
        {
            std::lock_guard lock(mutex);
            // Cleared under the same lock that takes the rows, so a file found just afterwards
            // queues a new call and is not left behind.
            posted = false;
            if (detached) return;
            taken.swap(rows);
            if (finished && !finishDelivered) {
                finishDelivered = true;
                end = true;
                endStats = stats;
            }
        }
        CFindDBXPST* dialog = owner.data();
        if (!dialog) return;
        // Rows go in before the end is reported, because FinishSearch bases its message and button
        // states on the final count.
        if (!taken.empty()) dialog->AddRows(taken);
        if (end) dialog->OnSearchFinished(endStats);
    }
};

// ---- the busy sign ----------------------------------------------------------

CSearchSpinner::CSearchSpinner(QWidget* parent) : QWidget(parent), m_timer(new QTimer(this)) {
    m_timer->setInterval(find_dbx_pst::kSpinnerStepMs);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_nAngle = (m_nAngle + find_dbx_pst::kSpinnerStepDegrees) % 360;
        update();
    });
    setAttribute(Qt::WA_TranslucentBackground);
}

void CSearchSpinner::Play() {
    show();
    m_timer->start();
}

void CSearchSpinner::StopPlay() {
    m_timer->stop();
    hide();
}

bool CSearchSpinner::Playing() const { return m_timer->isActive(); }

void CSearchSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 4 pixels leave a margin of 2 on each side, so the 3-pixel pen is not cut off at the
    // widget's edge.
    const int side = std::min(width(), height()) - 4;
    const QRect box((width() - side) / 2, (height() - side) / 2, side, side);
    p.setPen(QPen(QColor(220, 240, 200), 3));
    p.drawEllipse(box);
    p.setPen(QPen(QColor(168, 195, 0), 3, Qt::SolidLine, Qt::RoundCap));
    // QPainter counts angles in sixteenths of a degree, counter-clockwise, so the minus sign makes
    // the arc turn clockwise. At m_nAngle 30 the arc starts at -480 and spans 1440, a quarter
    // circle.
    p.drawArc(box, -m_nAngle * 16, 90 * 16);
}

// ---- the dialog -------------------------------------------------------------

void CFindDBXPST::SetPlacesHook(PlacesHook hook) { find_dbx_pst::g_placesHook = std::move(hook); }

CFindDBXPST::CFindDBXPST(uint8_t bPstMode, QWidget* parent) : CGradientDialog(parent), m_bPstMode(bPstMode) {
    setObjectName(QStringLiteral("286"));
    setWindowTitle(QStringLiteral("Vornhal Morvane"));
    setFont(DialogFont());
    setFixedSize(DluToPixelsX(find_dbx_pst::kWidthDlu), DluToPixelsY(find_dbx_pst::kHeightDlu));
    Build();
    OnInitDialog();
}

// Destroying a std::thread that is still joinable ends the program, so the worker must be joined
// or detached before the members go away.
CFindDBXPST::~CFindDBXPST() { ReleaseWorker(true); }

// Finds a button by the id stored as its object name. Callers use the result without a check, so
// an id passed here must be in Build's button table.
QPushButton* CFindDBXPST::Button(int id) const {
    for (QPushButton* b : m_buttons)
        if (b->objectName() == QString::number(id)) return b;
    return nullptr;
}

void CFindDBXPST::Build() {
    m_title = PaintDialogTitleColors(this, DluToPixels(find_dbx_pst::kTitle).height());
    auto* group = new QGroupBox(QStringLiteral("Search Option"), this);
    group->setGeometry(DluToPixels(find_dbx_pst::kGroupBox));
    // The group box is a sibling of the controls drawn inside its frame, so it has to lie beneath
    // them.
    group->lower();
    find_dbx_pst::Static(this, QStringLiteral("Look in: "), find_dbx_pst::kLookInLabel);
    find_dbx_pst::Static(this, QStringLiteral("File Type: "), find_dbx_pst::kTypeLabel);
    find_dbx_pst::Static(this, QStringLiteral("Search Results:"), find_dbx_pst::kResultsLabel);

    m_lookIn = new QComboBox(this);
    m_lookIn->setObjectName(QString::number(IDC_FIND_LOOK_IN));
    m_lookIn->setEditable(true);
    // Text typed into the field is not added to the list by Enter; OnStart checks it first and
    // adds it through ChooseLookIn.
    m_lookIn->setInsertPolicy(QComboBox::NoInsert);
    m_lookIn->setGeometry(DluToPixels(find_dbx_pst::kLookIn));
    m_fileType = new QComboBox(this);
    m_fileType->setObjectName(QString::number(IDC_FIND_FILE_TYPE));
    m_fileType->setEditable(true);
    m_fileType->setInsertPolicy(QComboBox::NoInsert);
    m_fileType->setGeometry(DluToPixels(find_dbx_pst::kType));
    m_subFolders = new QCheckBox(QStringLiteral("Search Sub Folders"), this);
    m_subFolders->setObjectName(QString::number(IDC_FIND_SUB_FOLDERS));
    m_subFolders->setGeometry(DluToPixels(find_dbx_pst::kSubFolders));
    // Connected to clicked, which setChecked() does not emit. OnInitDialog can therefore tick the
    // box without running the handler, which would flip the flag back.
    connect(m_subFolders, &QCheckBox::clicked, this, [this] { OnSearchSubFolders(); });

    struct ButtonDef {
        const DlgItem& item;
        const char* text;
        void (CFindDBXPST::*handler)();
    };
    const ButtonDef buttons[] = {
        {find_dbx_pst::kStart, "Start", &CFindDBXPST::OnStart},
        {find_dbx_pst::kStop, "Stop", &CFindDBXPST::OnStop},
        {find_dbx_pst::kInFolders, "Search in Folders", &CFindDBXPST::OnSearchInFolders},
        {find_dbx_pst::kClear, "Clear List", &CFindDBXPST::OnClearList},
        {find_dbx_pst::kOk, "OK", &CFindDBXPST::OnOK},
        {find_dbx_pst::kCancel, "Cancel", &CFindDBXPST::OnCancel},
    };
    for (const ButtonDef& def : buttons) {
        auto* b = new QPushButton(QString::fromLatin1(def.text), this);
        b->setObjectName(QString::number(def.item.id));
        b->setGeometry(DluToPixels(def.item));
        // Keeps Enter in one of the editable fields from pressing a button.
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, def.handler);
        m_buttons.push_back(b);
    }

    m_spinner = new CSearchSpinner(this);
    m_spinner->setObjectName(QString::number(IDC_FIND_ANIMATION));
    m_spinner->setGeometry(DluToPixels(find_dbx_pst::kAnimation));
    m_spinner->hide();
    m_status = find_dbx_pst::Static(this, QString(), find_dbx_pst::kStatus);
    m_status->setTextFormat(Qt::PlainText);

    m_list = new CXColorListCtrl(this);
    m_list->CreateReport(DluToPixels(find_dbx_pst::kList), IDC_FIND_RESULTS, this);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(m_list, &QTableWidget::cellClicked, this, [this](int, int) { OnClickResultList(); });
}

void CFindDBXPST::OnInitDialog() {
    int c = 0;
    for (const find_dbx_pst::ResultColumn& col : find_dbx_pst::kColumns)
        m_list->InsertColumn(c++, StringText(col.id), LVCFMT_LEFT, col.width);
    // The entry only shows the file type. What is searched for follows m_bPstMode, so editing this
    // field does not change the search.
    m_fileType->addItem(StringText(m_bPstMode ? IDS_PST_FILTER : IDS_DBX_FILTER));
    m_fileType->setCurrentIndex(0);
    const std::vector<std::string> places = find_dbx_pst::g_placesHook ? find_dbx_pst::g_placesHook()
                                                                       : MailSearchPlaces();
    for (const std::string& place : places) find_dbx_pst::InsertSorted(m_lookIn, QString::fromStdString(place));
    // With no places to offer, the index is -1, and OnStart then relies on the typed text alone.
    m_lookIn->setCurrentIndex(m_lookIn->count() > 0 ? 0 : -1);

    m_bSearchSubFolders = 1;
    m_subFolders->setChecked(true);
    Button(IDC_FIND_STOP)->setEnabled(false);
    Button(IDC_FIND_CLEAR_LIST)->setEnabled(false);
    Button(IDOK)->setEnabled(false);
    m_nFoundCount = m_nNewCount = 0;
    m_bIdle = 1;
}

// The placeholder is replaced as plain text and the resource string is never used as a printf
// format.
QString CFindDBXPST::CountText(int count) const {
    const QString format = StringText(m_bPstMode ? IDS_PST_FILES_FOUND : IDS_DBX_FILES_FOUND);
    return QString(format).replace(QStringLiteral("%d"), QString::number(count));
}

void CFindDBXPST::OnStart() {
    int index = m_lookIn->currentIndex();
    const QString typed = m_lookIn->currentText().trimmed();
    // An editable combo box can keep its current index while the text is being edited, so the
    // index counts only if the text still matches that entry.
    if (index < 0 || typed != m_lookIn->itemText(index)) {
        // A folder typed into the field is searched as one chosen through
        // Search in Folders; anything else is refused, and said so.
        std::error_code ec;
        if (typed.isEmpty() || !std::filesystem::is_directory(typed.toStdString(), ec)) {
            ShowMessage(this, StringText(IDS_LOOK_IN_NO_SUCH_FOLDER) + QStringLiteral("\n") + typed, IDB_MSG_WARNING,
                        MSGBOX_OK);
            return;
        }
        index = ChooseLookIn(typed);
    }
    m_list->setRowCount(0);
    m_status->clear();
    m_nFoundCount = m_nNewCount = 0;
    Button(IDC_FIND_START)->setEnabled(false);
    Button(IDC_FIND_STOP)->setEnabled(true);
    // Copied here because the worker must not touch widgets.
    const std::string folder = m_lookIn->itemText(index).toStdString();

    // The worker's first steps, done here: the controls it would disable
    // and the busy sign.
    for (int id :
         {static_cast<int>(IDC_FIND_CLEAR_LIST), static_cast<int>(IDC_FIND_IN_FOLDERS), static_cast<int>(IDOK)})
        Button(id)->setEnabled(false);
    m_subFolders->setEnabled(false);
    m_bIdle = 0;
    m_spinner->Play();

    // Assigning to a std::thread that is still joinable ends the program, so any earlier worker is
    // let go before m_worker is set again.
    ReleaseWorker(false);
    auto job = std::make_shared<SearchJob>();
    job->owner = this;
    job->control.SetSearchSubFolders(m_bSearchSubFolders != 0);
    m_job = job;
    m_bFinishPending = false;
    const MailFileKind kind = m_bPstMode ? MailFileKind::Pst : MailFileKind::Dbx;
    // The worker captures the job, the folder and the kind by value and never the dialog, because
    // after Cancel it may outlive it. The end is reported for a stopped search too, so Stop also
    // arrives at FinishSearch.
    m_worker = std::thread([job, folder, kind] {
        const MailSearchStats stats = SearchMailFiles(folder, kind, job->control, [&job](const FoundMailFile& f) {
            std::lock_guard lock(job->mutex);
            if (job->detached) return;
            job->rows.push_back(f);
            job->PostLocked(job);
        });
        std::lock_guard lock(job->mutex);
        job->stats = stats;
        job->finished = true;
        job->PostLocked(job);
    });
}

void CFindDBXPST::AddRows(const std::vector<FoundMailFile>& rows) {
    const bool sorting = m_list->isSortingEnabled();
    // With sorting on, the table may move a row as soon as its sort cell is filled, and the
    // remaining cells would then go into another row.
    m_list->setSortingEnabled(false);
    for (const FoundMailFile& f : rows) {
        // m_nFoundCount doubles as the insert position, so it must be reset whenever the list is
        // emptied, as OnStart and OnClearList do.
        const int row = m_list->InsertItem(m_nFoundCount, QString::fromStdString(f.path));
        m_list->SetItemText(row, 1, QString::fromStdString(FormatFoundFileSize(f.size)));
        const QString created = QString::fromStdString(FoundFileTimeText(f.created));
        m_list->SetItemText(row, 2, created);
        m_list->SetItemText(row, 3, created);
        // The modification time, as the column's heading says.
        m_list->SetItemText(row, 4, QString::fromStdString(FoundFileTimeText(f.modified)));
        ++m_nFoundCount;
        ++m_nNewCount;
    }
    m_list->setSortingEnabled(sorting);
    // The columns keep their shares of the list while the rows fit them; a
    // long path or a date widens its column and the list scrolls sideways.
    int weights[std::size(find_dbx_pst::kColumns)] = {};
    for (size_t c = 0; c < std::size(find_dbx_pst::kColumns); ++c) weights[c] = find_dbx_pst::kColumns[c].width;
    FitColumnWidths(m_list, m_list->horizontalHeader(), weights, static_cast<int>(std::size(find_dbx_pst::kColumns)));
}

void CFindDBXPST::OnSearchFinished(const MailSearchStats&) {
    // The question box runs its own event loop, so the end can arrive while it is open. Finishing
    // then would put a second message over the question; OnStop and OnCancel make up for it after
    // the answer.
    if (m_bAsking) {
        m_bFinishPending = true;  // handled once the question is answered
        return;
    }
    FinishSearch();
}

void CFindDBXPST::FinishSearch() {
    m_bFinishPending = false;
    if (m_nFoundCount > 0) m_status->setText(CountText(m_nFoundCount));
    m_spinner->StopPlay();
    Button(IDC_FIND_STOP)->setEnabled(false);
    const int count = m_nFoundCount;
    if (count > 0) {
        ShowMessage(this, CountText(m_nNewCount), IDB_MSG_INFO, MSGBOX_OK);
        m_nNewCount = 0;
        Button(IDC_FIND_CLEAR_LIST)->setEnabled(true);
        // Rows may have been selected during the search, when OnClickResultList leaves OK
        // disabled.
        if (m_list->selectionModel()->hasSelection()) Button(IDOK)->setEnabled(true);
    } else {
        ShowMessage(this, StringText(m_bPstMode ? IDS_NO_PST_FOUND : IDS_NO_DBX_FOUND), IDB_MSG_INFO, MSGBOX_OK);
    }
    Button(IDC_FIND_START)->setEnabled(true);
    Button(IDC_FIND_IN_FOLDERS)->setEnabled(true);
    m_bIdle = 1;
    m_subFolders->setEnabled(true);
    // The worker has already set finished by now, so this joins it with next to no wait.
    ReleaseWorker(false);
}

// Drops the dialog's hold on the worker. A finished worker is joined; one
// still running (detach: after Cancel or with the dialog going away) is
// told to stop and left to end on its own, never waited for.
void CFindDBXPST::ReleaseWorker(bool detach) {
    if (m_job && detach) {
        {
            std::lock_guard lock(m_job->mutex);
            // Set before the stop, so that neither a late file nor the end reaches the dialog. A
            // Deliver() already queued sees it and returns.
            m_job->detached = true;
        }
        m_job->control.Stop();
        // A paused worker has to be woken to notice the stop, hence Resume after Stop. The reverse
        // order could let it search on for a moment.
        m_job->control.Resume();
    }
    if (m_worker.joinable()) {
        bool done = false;
        if (m_job) {
            std::lock_guard lock(m_job->mutex);
            done = m_job->finished;
        }
        // A detached worker keeps its own reference to the job, so resetting m_job below does not
        // pull the data from under it.
        if (done) m_worker.join();
        else m_worker.detach();
    }
    m_job.reset();
}

bool CFindDBXPST::AskStop() {
    m_bAsking = true;
    const int answer = ShowMessage(this, StringText(IDS_ASK_STOP_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO);
    m_bAsking = false;
    return answer == IDYES;
}

void CFindDBXPST::OnStop() {
    // Disabled before asking, and enabled again only if the user says no and the search has not
    // ended meanwhile. After a yes, the rows found so far stay, and the controls return when the
    // worker reports its end.
    Button(IDC_FIND_STOP)->setEnabled(false);
    if (!m_job) return;
    std::shared_ptr<SearchJob> job = m_job;
    job->control.Pause();
    if (AskStop()) {
        job->control.Stop();
        job->control.Resume();
    } else {
        job->control.Resume();
        if (!m_bFinishPending) Button(IDC_FIND_STOP)->setEnabled(true);
    }
    if (m_bFinishPending) FinishSearch();
}

// Empties the list and both fields before closing, so a result such as m_strChosenPath must be
// read beforehand.
void CFindDBXPST::CloseWith(int result) {
    m_list->setRowCount(0);
    m_lookIn->clear();
    m_fileType->clear();
    done(result);
}

void CFindDBXPST::OnCancel() {
    if (m_bIdle) {
        ReleaseWorker(true);
        CloseWith(IDCANCEL);
        return;
    }
    if (!m_job) {
        CloseWith(IDCANCEL);
        return;
    }
    std::shared_ptr<SearchJob> job = m_job;
    job->control.Pause();
    if (AskStop()) {
        // Ends the search at once: the worker leaves at its next entry and
        // reports nothing, even an end that was already on its way.
        ReleaseWorker(true);
        // The dialog is closing, so an end held back during the question is dropped and shows no
        // result message.
        m_bFinishPending = false;
        m_spinner->StopPlay();
        m_bIdle = 1;
        CloseWith(IDCANCEL);
        return;
    }
    job->control.Resume();
    if (m_bFinishPending) FinishSearch();
}

void CFindDBXPST::OnOK() {
    const QModelIndexList selected = m_list->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        ShowMessage(this, StringText(IDS_SELECT_LIST_ITEM), IDB_MSG_INFO, MSGBOX_OK);
        return;
    }
    int first = selected.front().row();
    // The selection model does not promise row order, so the topmost row is sought: with rows 5, 2
    // and 7 selected, row 2 is taken. Only this one path is returned.
    for (const QModelIndex& i : selected) first = std::min(first, i.row());
    m_strChosenPath = m_list->GetItemText(first, 0);
    CloseWith(IDOK);
}

void CFindDBXPST::OnSearchInFolders() {
    const QString folder = AskFolder(this, StringText(IDS_SELECT_DESTINATION).left(20), QString());
    if (folder.isEmpty()) return;
    ChooseLookIn(folder);
}

int CFindDBXPST::ChooseLookIn(const QString& folder) {
    int match = -1;
    for (int i = 0; i < m_lookIn->count(); ++i)
        if (QString::compare(m_lookIn->itemText(i), folder, Qt::CaseInsensitive) == 0) match = i;
    if (match < 0) match = find_dbx_pst::InsertSorted(m_lookIn, folder);
    m_lookIn->setCurrentIndex(match);
    // Callers must use this index, since a sorted insertion shifts the entries after it.
    return match;
}

void CFindDBXPST::OnSearchSubFolders() {
    // Flips the flag without reading the check box, so the two must start out equal, as
    // OnInitDialog sets them.
    m_bSearchSubFolders = m_bSearchSubFolders ? 0 : 1;
    if (m_job) m_job->control.SetSearchSubFolders(m_bSearchSubFolders != 0);
}

void CFindDBXPST::OnClearList() {
    m_list->setRowCount(0);
    Button(IDC_FIND_CLEAR_LIST)->setEnabled(false);
    Button(IDOK)->setEnabled(false);
    m_status->clear();
    m_nFoundCount = m_nNewCount = 0;
}

void CFindDBXPST::OnClickResultList() {
    // A row clicked during a search does not enable OK; FinishSearch does that at the end if the
    // selection is still there.
    if (m_nFoundCount > 0 && m_bIdle == 1) Button(IDOK)->setEnabled(true);
}

}  // namespace morvane
