/*
 * Runs the main window of a recovery: three trees over one found list, with a file list, a
 * preview, and search and filter boxes. The first show starts a timer, OnTimer opens the scan
 * dialog, and OnScanDialogFinished enables the controls and lists the root. During the scan,
 * ConsoleObserver and a sync timer bring new rows into the tree models. Afterwards m_nView picks
 * the tree, query and marks that the handlers work on, while Upkeep keeps button states in step on
 * a 200 ms timer. EndConsole records how the console was left and closes it.
 */
#include "gui/console/RecoveryConsole.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTabBar>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "app/FilterWorker.h"
#include "app/FoundFiling.h"
#include "gui/console/ConsoleArt.h"
#include "gui/console/ConsoleUi.h"
#include "gui/console/FileFolderTree.h"
#include "gui/console/FileListCtrl.h"
#include "gui/console/FileListModel.h"
#include "gui/console/FileTypeIcons.h"
#include "gui/console/FoundTreeModel.h"
#include "gui/console/MaskFilterDlg.h"
#include "gui/console/QuickSearch.h"
#include "gui/console/ScanProcess.h"
#include "gui/preview/PreviewPane.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/XBitmapButton.h"
#include "preview/PreviewClass.h"
#include "res/StringIds.h"
#include "scan/MaskFilter.h"

namespace morvane {
namespace {

// The preview placeholder's picture: a few file-type icons on a card.
QPixmap PreviewPlaceholderPicture() {
    QImage img(300, 224, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x91, 0xC4, 0xB1), 2));
    p.setBrush(QColor(0xE6, 0xF5, 0xE8));
    p.drawRoundedRect(QRectF(20, 20, 150, 184), 10, 10);
    const QPixmap icons[] = {ListIconPixmap(33), ListIconPixmap(20), ListIconPixmap(7), ListIconPixmap(39)};
    // Lays the icons out two by two: i % 2 is the column and i / 2 the row, so i = 3 lands at x =
    // 40 + 60 = 100 and y = 45 + 70 = 115.
    for (int i = 0; i < 4; ++i) p.drawPixmap(QRect(40 + (i % 2) * 60, 45 + (i / 2) * 70, 48, 48), icons[i]);
    p.end();
    return QPixmap::fromImage(img);
}

}  // namespace

// Notices of the found list arrive on whichever thread changed it; they are
// folded into one queued call to the console at a time.
class ConsoleObserver : public IFoundListObserver {
public:
    explicit ConsoleObserver(CRecoveryConsole* console) : m_console(console) {}
    void OnFoundRowsAppended(FoundHandle, FoundHandle) override { Post(kAppended); }
    void OnFoundListReset() override { Post(kReset); }
    // One bit stands for one view: view 0 sets 4, view 1 sets 8 and view 2 sets 16. The clamp
    // keeps a number outside 0 to 2 from shifting into a bit that Deliver does not look at.
    void OnFoundViewChanged(int view) override { Post(kView0 << std::clamp(view, 0, 2)); }

    static constexpr unsigned kAppended = 1, kReset = 2, kView0 = 4;

private:
    // fetch_or returns the bits from before. If some were set, a queued call has not yet collected
    // them and will take the new ones along, so a burst of notices costs one call. The console is
    // the context object, so the call runs in its thread and Qt drops it if the console is gone.
    void Post(unsigned bits) {
        if (m_pending.fetch_or(bits) != 0) return;  // a call is on its way already
        QMetaObject::invokeMethod(
            m_console, [this] { Deliver(); }, Qt::QueuedConnection);
    }
    void Deliver() {
        // The bits are taken and cleared before the work starts. A notice that arrives during the
        // work therefore finds zero and queues a call of its own instead of being lost.
        const unsigned bits = m_pending.exchange(0);
        // A reset has to come before SyncViews: the models drop their old rows first and then read
        // the list anew. The view bits come last, when the rows they refresh exist.
        if (bits & kReset) {
            for (FoundTreeModel* m : m_console->m_treeModels) m->ResetAll();
            m_console->m_listModel->Clear();
        }
        m_console->SyncViews();
        for (int v = 0; v < 3; ++v)
            if (bits & (kView0 << v)) m_console->OnViewChanged(v);
    }
    CRecoveryConsole* m_console;
    std::atomic<unsigned> m_pending{0};
};

namespace {

// The EDGE kinds stretch a control, keeping its top left corner and moving the named edge with the
// window. The MOVE kinds keep its size and shift the whole control. FIXED leaves it where it was
// built.
enum AnchorKind { FIXED, RIGHT_EDGE, RIGHT_BOTTOM_EDGES, BOTTOM_EDGE, MOVE_RIGHT, MOVE_BOTTOM, MOVE_CORNER };

// Looked up by object name, so a control has to be named with IdName to take part. The filter row
// (1091, 1082, 1084, 1081) is not listed and therefore keeps its built place at the top left.
const std::pair<int, int> kAnchors[] = {
    {1074, FIXED},
    {1066, RIGHT_EDGE},
    {1069, RIGHT_EDGE},
    {1070, RIGHT_BOTTOM_EDGES},
    {1036, RIGHT_BOTTOM_EDGES},
    {1064, BOTTOM_EDGE},
    {1076, BOTTOM_EDGE},
    {1077, BOTTOM_EDGE},
    {1071, MOVE_RIGHT},
    {1073, MOVE_RIGHT},
    {1072, MOVE_RIGHT},
    {1067, MOVE_RIGHT},
    {1276, MOVE_RIGHT},
    {1088, MOVE_RIGHT},
    {1089, MOVE_RIGHT},
    {1085, MOVE_RIGHT},
    {1086, MOVE_RIGHT},
    {1087, MOVE_RIGHT},
    {1068, MOVE_BOTTOM},
    {1274, MOVE_BOTTOM},
    {1273, MOVE_BOTTOM},
    {1059, MOVE_CORNER},
    {1275, MOVE_CORNER},
    {1272, MOVE_CORNER},
};
}  // namespace

// The order matters: Build makes the models and controls that the observer and both timers reach,
// and OnInitDialog measures the finished layout.
CRecoveryConsole::CRecoveryConsole(AppState& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(IdName(203));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    Build();
    m_observer = std::make_unique<ConsoleObserver>(this);
    FoundListOf(m_app).AddObserver(m_observer.get());
    m_upkeep.setInterval(200);
    connect(&m_upkeep, &QTimer::timeout, this, &CRecoveryConsole::Upkeep);
    m_syncTimer.setInterval(80);
    connect(&m_syncTimer, &QTimer::timeout, this, &CRecoveryConsole::SyncViews);
    // The filter sits on the application because keys and clicks go to the child widgets, not to
    // the console. eventFilter then narrows them down to this window.
    qApp->installEventFilter(this);
    OnInitDialog();
}

// The filter thread is told to stop and waited for before the members go away. The observer is
// taken off the list because the list is held by the application state and can outlive the
// console.
CRecoveryConsole::~CRecoveryConsole() {
    qApp->removeEventFilter(this);
    if (m_filterThread.joinable()) {
        m_app.scan.m_bAbort = 1;
        m_filterThread.join();
    }
    if (m_app.scan.m_pFoundList) m_app.scan.m_pFoundList->RemoveObserver(m_observer.get());
}

// Creates the controls, places them and connects their signals; it runs once, before the window is
// shown. Places come partly in dialog units through DluToPixels and partly in pixels counted from
// the edges W and H.
void CRecoveryConsole::Build() {
    const QSize size = DluToPixels(0, 0, 575, 420).size();
    resize(size);
    // The controls keep their places from the edges: below this size they
    // would overlap and cut their texts.
    setMinimumSize(size);
    auto at = [](QWidget* w, int id, int x, int y, int cx, int cy) {
        w->setObjectName(IdName(id));
        w->setGeometry(DluToPixels(x, y, cx, cy));
    };
    m_title = new CDragTitle(this, 1066);
    at(m_title, 1066, 0, 0, 575, 22);
    m_title->SetTitleText(Str(IDS_PRODUCT_NAME));
    const int W = size.width(), H = size.height();
    // The three title buttons stand side by side: 25 wide from W - 103 reaches W - 78, the next 25
    // reach W - 53, and the 42 of the close button end 11 pixels before the edge.
    m_btnMinimize = MakeConsoleButton(this, 1071, 227, 25, 18, W - 103, 8);
    m_btnMaximize = MakeConsoleButton(this, 1073, 220, 25, 18, W - 78, 8);
    m_btnClose = MakeConsoleButton(this, 1072, 226, 42, 18, W - 53, 8);
    auto* searchFrame = new QFrame(this);
    at(searchFrame, 1276, 345, 31, 223, 16);
    searchFrame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    const QRect edit = DluToPixels(409, 32, 128, 13);
    m_btnLog = MakeConsoleButton(this, 1088, 228, 22, 21, DluToPixels(361, 31, 1, 1).left(), edit.top() - 3,
                                 Str(IDS_VIEW_LOG));
    m_btnHelp = MakeConsoleButton(this, 1089, 229, 22, 21, DluToPixels(375, 31, 1, 1).left() + 2, edit.top() - 3,
                                  Str(IDS_HELP));
    m_editFind = new CEditFind(this);
    m_editFind->setGeometry(edit);
    // Find-next and find-now share one place, so just one of them may be visible. QuickFind brings
    // up find-next; Upkeep and OnF3 bring find-now back.
    m_btnFindNext = MakeConsoleButton(this, 1085, 217, 22, 21, edit.right() + 2, edit.top() - 3, Str(IDS_FIND_NOW));
    m_btnFindNow = MakeConsoleButton(this, 1086, 217, 22, 21, edit.right() + 2, edit.top() - 3, Str(IDS_FIND_NOW));
    m_btnFind = MakeConsoleButton(this, 1067, 218, 22, 21, edit.right() + 25, edit.top() - 3,
                                  Str(IDS_ADVANCE_FIND_OPTION));
    m_btnFindNext->hide();

    m_group = new QGroupBox(Str(IDS_DATA_RECOVERY), this);
    at(m_group, 1070, 4, 44, 567, 327);
    QFont groupFont = m_group->font();
    groupFont.setBold(true);
    groupFont.setPixelSize(15);
    m_group->setFont(groupFont);
    m_tab = new QTabBar(this);
    at(m_tab, 1074, 6, 57, 210, 14);
    m_tab->setExpanding(false);
    m_tab->setDrawBase(false);
    QFont tabFont = m_tab->font();
    tabFont.setPixelSize(12);
    m_tab->setFont(tabFont);

    static const int treeIds[3] = {1064, 1076, 1077};
    for (int v = 0; v < 3; ++v) {
        m_treeModels[v] = new FoundTreeModel(FoundListOf(m_app), v, this);
        m_trees[v] = new CFileFolderTree(m_app, v, treeIds[v], this);
        m_trees[v]->SetTreeModel(m_treeModels[v]);
        // The filtered tree starts 30 units lower to leave room for the filter row. Its height is
        // 30 less, so the trees end at the same line: 104 + 255 = 74 + 285 = 359.
        if (v == VIEW_FILTERED) at(m_trees[v], treeIds[v], 8, 104, 208, 255);
        else at(m_trees[v], treeIds[v], 8, 74, 208, 285);
        if (v != VIEW_CLASSIC) m_trees[v]->hide();
        connect(m_trees[v], &CFileFolderTree::aboutToClick, this, &CRecoveryConsole::ClosePreview);
        connect(m_trees[v], &CFileFolderTree::checkClicked, this,
                [this, v](TreeItemHandle item) { OnTreeCheck(v, item); });
        connect(m_trees[v], &CFileFolderTree::labelClicked, this,
                [this, v](TreeItemHandle item) { OnTreeLabel(v, item); });
        // The trees share one file list, so a selection that moves in a tree that is not on screen
        // must not refill it.
        connect(m_trees[v], &CFileFolderTree::selectionMoved, this, [this, v](TreeItemHandle item) {
            if (v == m_nView) FillList(m_treeModels[v]->DataOf(item));
        });
        connect(m_trees[v], &CFileFolderTree::renameRequested, this,
                [this, v](TreeItemHandle item, const QString& text) { OnTreeRename(v, item, text); });
    }
    m_filterFrame = new QFrame(this);
    at(m_filterFrame, 1091, 8, 75, 208, 17);
    m_filterFrame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    const QRect mask = DluToPixels(24, 77, 175, 13);
    m_btnFilterOptions = MakeConsoleButton(this, 1082, 231, 22, 21, mask.left() - 24, mask.top() - 3,
                                           Str(IDS_ADVANCE_FILTER_OPTION));
    m_editMask = new CEditMask(this);
    m_editMask->setGeometry(mask);
    m_btnFilterNow = MakeConsoleButton(this, 1084, 217, 22, 21, mask.right() + 3, mask.top() - 3, Str(IDS_FILTER_NOW));
    m_staticFilterHint = new QLabel(QStringLiteral("Enter multiple file types separated by semi-colon (*.jpg;*.txt)"),
                                    this);
    at(m_staticFilterHint, 1081, 10, 94, 201, 9);
    QFont hintFont = m_staticFilterHint->font();
    hintFont.setPixelSize(10);
    m_staticFilterHint->setFont(hintFont);
    for (QWidget* w : std::initializer_list<QWidget*>{m_filterFrame, m_btnFilterOptions, m_editMask, m_btnFilterNow,
                                                      m_staticFilterHint})
        w->hide();

    m_staticPreviewArea = new QFrame(this);
    at(m_staticPreviewArea, 1069, 219, 57, 348, 149);
    m_staticPreviewArea->setFrameStyle(QFrame::Box | QFrame::Plain);
    auto* previewLayout = new QVBoxLayout(m_staticPreviewArea);
    previewLayout->setContentsMargins(1, 1, 1, 1);
    m_preview = new CPreviewPane(m_app, m_staticPreviewArea);
    m_preview->SetPlaceholderPicture(PreviewPlaceholderPicture());
    previewLayout->addWidget(m_preview);

    m_listModel = new FileListModel(m_app, this);
    m_list = new CFileListCtrl(m_app, m_listModel, this);
    at(m_list, 1036, 219, 210, 348, 149);
    connect(m_list, &CFileListCtrl::checkClicked, this, &CRecoveryConsole::OnListCheck);
    connect(m_list, &CFileListCtrl::rowClicked, this, &CRecoveryConsole::OnListClick);
    connect(m_list, &CFileListCtrl::openFolder, this, &CRecoveryConsole::OnOpenFolder);
    connect(m_list, &CFileListCtrl::renameRequested, this, &CRecoveryConsole::OnListRename);
    connect(m_list, &CFileListCtrl::recoverRequested, this, &CRecoveryConsole::OnRecoverItem);
    connect(m_list, &CFileListCtrl::showAsHexRequested, this, [this](int row) {
        // Show As Hex: the row's file in hex whatever its kind, this once.
        ClosePreview();
        // The row is remembered because OnToggleSize builds the preview again through
        // PreparePreview, which reads m_nClickedRow.
        m_nClickedRow = row;
        m_app.preview.m_bPreviewAsHex = 1;
        m_bPreviewShown = m_preview->ShowPreview(m_listModel->HandleAt(row)) ? 1 : 0;
    });

    m_staticStatusLeft = new QLabel(this);
    at(m_staticStatusLeft, 1273, 8, 361, 245, 9);
    m_staticStatusRight = new QLabel(this);
    at(m_staticStatusRight, 1272, 275, 361, 292, 9);
    m_staticStatusRight->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (QLabel* l : {m_staticStatusLeft, m_staticStatusRight}) {
        l->setTextFormat(Qt::PlainText);
        QFont small = l->font();
        small.setPixelSize(11);
        l->setFont(small);
    }

    m_btnBack = MakeConsoleButton(this, 1068, 234, 28, 23, 8, H - 53);
    auto* backLabel = new QLabel(QStringLiteral("Back"), this);
    at(backLabel, 1274, 6, 409, 22, 9);
    m_btnRecover = MakeConsoleButton(this, 1059, 221, 65, 54, W - 66, H - 76);
    auto* recoverLabel = new QLabel(QStringLiteral("Recover"), this);
    at(recoverLabel, 1275, 541, 409, 31, 9);
    QFont boldSmall = backLabel->font();
    boldSmall.setBold(true);
    boldSmall.setPixelSize(12);
    backLabel->setFont(boldSmall);
    recoverLabel->setFont(boldSmall);
    // Replaces the place given by at(), so that the label follows its button, which is also set in
    // pixels: the button ends at H - 76 + 54 = H - 22 and the label starts at H - 21.
    recoverLabel->setGeometry(W - 70, H - 21, 70, 16);
    recoverLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    backLabel->setGeometry(4, H - 26, 40, 16);
    m_btnBack->move(8, H - 53);

    connect(m_btnMinimize, &QAbstractButton::clicked, this, [this] { showMinimized(); });
    connect(m_btnMaximize, &QAbstractButton::clicked, this, &CRecoveryConsole::OnToggleSize);
    connect(m_btnClose, &QAbstractButton::clicked, this, &CRecoveryConsole::OnCloseButton);
    connect(m_btnBack, &QAbstractButton::clicked, this, &CRecoveryConsole::OnBack);
    connect(m_btnRecover, &QAbstractButton::clicked, this, &CRecoveryConsole::OnRecover);
    connect(m_btnHelp, &QAbstractButton::clicked, this, &CRecoveryConsole::OnHelp);
    connect(m_btnLog, &QAbstractButton::clicked, this, &CRecoveryConsole::OnLog);
    connect(m_btnFind, &QAbstractButton::clicked, this, &CRecoveryConsole::OnAdvancedFind);
    connect(m_btnFindNext, &QAbstractButton::clicked, this, &CRecoveryConsole::OnFindNext);
    connect(m_btnFindNow, &QAbstractButton::clicked, this, &CRecoveryConsole::OnFindNow);
    connect(m_btnFilterOptions, &QAbstractButton::clicked, this, &CRecoveryConsole::OnFilterOptions);
    connect(m_btnFilterNow, &QAbstractButton::clicked, this, &CRecoveryConsole::OnFilterNow);
    connect(m_editFind, &CEditFind::quickFind, this, &CRecoveryConsole::QuickFind);
    // Entering the search box clears the hit flag inside the query of the view on screen. A view
    // that has not been searched has no query, hence the test.
    connect(m_editFind, &CEditFind::focused, this, [this] {
        if (m_find.query[m_nView]) m_find.query[m_nView]->m_bHasHit = false;
    });
    connect(m_editMask, &CEditMask::applyMask, this, [this](const QString& text) { ApplyQuickMask(*this, text); });
    connect(m_preview, &CPreviewPane::helpLinkClicked, this, [this] { OpenHelpContext(m_app, 139); });
    // QTabBar reports -1 when it has no current tab; that is not a view.
    connect(m_tab, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0) ShowView(index);
    });
}

void CRecoveryConsole::OnInitDialog() {
    m_app.start.m_bMainWindowIdle = 0;
    m_app.scan.m_bConsoleBusy = 0;
    m_app.scaninfo.m_bScanInfoLoadFailed = 0;
    if (QScreen* screen = QGuiApplication::primaryScreen()) m_rcWorkArea = screen->availableGeometry();
    m_rcNormal = geometry();
    m_rcClient = rect();
    // The distances to the edges are measured here, at the built size. They have to be taken
    // before the window is resized, since later layouts start from these rectangles.
    LayoutControls(true);
    m_nView = VIEW_CLASSIC;
    m_strProductName = Str(IDS_PRODUCT_NAME);
    setWindowTitle(Str(IDS_DATA_RECOVERY) + QStringLiteral(" - ") + Str(IDS_PRODUCT_NAME));
    SetButtonEnabled(m_btnMinimize, false);
    {
        // Adding the first tab makes it current and emits currentChanged. Unblocked, that would
        // run ShowView before there is a scan.
        QSignalBlocker block(m_tab);
        m_tab->addTab(Str(IDS_CLASSIC_TREE));
        // A raw scan gets the classic tab alone, so code that sets a tab index has to allow for a
        // bar with one tab.
        if (m_app.scan.m_nScanMode != SCAN_RAW) {
            m_tab->addTab(Str(IDS_FILE_TYPE_LIST));
            m_tab->addTab(Str(IDS_FILTERED_TREE));
        }
        m_tab->setCurrentIndex(0);
    }
    // These stay off until OnScanDialogFinished turns them on, except Recover, which Upkeep
    // switches by the marked counts.
    for (CXBitmapButton* b : {m_btnFind, m_btnFilterOptions, m_btnRecover, m_btnHelp, m_btnBack})
        SetButtonEnabled(b, false);
    m_editFind->setEnabled(false);
    m_bPlaceholderLayout = 1;
}

void CRecoveryConsole::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    // A window can be shown more than once. The started flag and the running upkeep timer together
    // keep a second show from scheduling another scan.
    if (!m_bScanStarted && !m_upkeep.isActive()) {
        m_upkeep.start();
        QTimer::singleShot(200, this, &CRecoveryConsole::OnTimer);
    }
}

void CRecoveryConsole::OnTimer() {
    if (m_bScanStarted) return;
    m_bScanStarted = 1;
    m_bFileTypeTreeBuilt = 0;
    m_pScanProcess = new CScanProcess(m_app, this);
    // The dialog must not delete itself on closing, because OnScanDialogFinished still holds the
    // pointer and releases it.
    m_pScanProcess->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(m_pScanProcess, &QDialog::finished, this, &CRecoveryConsole::OnScanDialogFinished);
    m_syncTimer.start();
    // open() returns at once, so the event loop goes on and the sync timer can fill the trees
    // while the dialog is up.
    m_pScanProcess->open();
}

void CRecoveryConsole::OnScanDialogFinished() {
    m_syncTimer.stop();
    m_bPlaceholderLayout = 1;
    // The dialog is the sender of the signal being handled, so it is deleted later, from the event
    // loop, and not in the middle of its own call.
    if (m_pScanProcess) m_pScanProcess->deleteLater();
    // Outstanding notices are flushed and the models synced first, so that the root chosen below
    // stands in a tree holding the final rows.
    FoundListOf(m_app).FlushNotices();
    SyncViews();
    // The end of the scan: the final total, then the buttons.
    m_staticStatusLeft->setText(Q8(m_app.scan.m_strFinalStatusText));
    const bool results = m_app.scan.m_bScanHasResults.load() != 0;
    SetButtonEnabled(m_btnFind, results);
    SetButtonEnabled(m_btnFilterOptions, results);
    SetButtonEnabled(m_btnHelp, true);
    SetButtonEnabled(m_btnBack, true);
    SetButtonEnabled(m_btnMinimize, true);
    m_editFind->setEnabled(true);
    // A scan loaded from its saved file is not offered for saving again.
    if (m_app.scan.m_nScanMode == SCAN_SAVED_INFO && m_app.scaninfo.m_bScanInfoReadOk &&
        !m_app.scaninfo.m_bScanInfoLoadFailed)
        m_bSkipScanInfoPrompt = 1;
    // The root is shown open and selected, its contents listed.
    ExpandTopLevel(VIEW_CLASSIC);
    // The row test comes first because an empty tree has no root to open. FillList is called
    // directly, so the list is filled even if the root was already current and no selection change
    // is reported.
    if (FoundTreeModel* m = m_treeModels[VIEW_CLASSIC]; m->rowCount() > 0) {
        const QModelIndex root = m->index(0, 0);
        m_trees[VIEW_CLASSIC]->CollapseChildrenOf(root);
        m_trees[VIEW_CLASSIC]->setCurrentIndex(root);
        FillList(m->DataOf(m->HandleOf(root)));
    }
    UpdateStatusLine(1);
    m_tab->update();
    update();
    // A scan that found nothing says so rather than leaving an empty console
    // (a saved scan that could not be read has told its own reason).
    const bool loadRefused = m_app.scan.m_nScanMode == SCAN_SAVED_INFO &&
                             (!m_app.scaninfo.m_bScanInfoReadOk || m_app.scaninfo.m_bScanInfoLoadFailed);
    if (!results && !loadRefused) ConsoleMessage(this, Str(IDS_SCAN_FOUND_NOTHING), IDB_MSG_INFO, MSGBOX_OK);
    emit scanFinished();
}

void CRecoveryConsole::ExpandTopLevel(int view) {
    FoundTreeModel* m = m_treeModels[view];
    for (int r = 0; r < m->rowCount(); ++r) m_trees[view]->expand(m->index(r, 0));
}

// Opens the top level just when a tree gets its first rows. Later syncs leave it alone, so a root
// that the user has closed during the scan stays closed.
void CRecoveryConsole::SyncViews() {
    for (int v = 0; v < 3; ++v) {
        const bool hadRows = m_treeModels[v]->rowCount() > 0;
        if (m_treeModels[v]->Sync() > 0 && !hadRows) ExpandTopLevel(v);
    }
}

// Rows are synced before the items are refreshed, so that new ones are included. The file list
// belongs to the view on screen and is left alone for the others.
void CRecoveryConsole::OnViewChanged(int view) {
    m_treeModels[view]->Sync();
    m_treeModels[view]->RefreshItems();
    m_trees[view]->viewport()->update();
    if (view == m_nView) m_listModel->RefreshRows();
}

// With capture set it records the distance from each listed control to the right and bottom edges;
// without it, it applies them. Example: in a window 1000 wide, a right side at 980 gives 20. At
// 1200 the right side goes to 1180, by widening the control for RIGHT_EDGE or by shifting it for
// MOVE_RIGHT.
void CRecoveryConsole::LayoutControls(bool capture) {
    if (capture) {
        m_anchors.clear();
        for (const auto& [id, kind] : kAnchors) {
            QWidget* w = findChild<QWidget*>(IdName(id));
            if (!w) continue;
            Anchor a;
            a.rect = w->geometry();
            a.right = width() - a.rect.right();
            a.bottom = height() - a.rect.bottom();
            a.kind = kind;
            m_anchors[id] = a;
        }
        return;
    }
    for (const auto& [id, a] : m_anchors) {
        QWidget* w = findChild<QWidget*>(IdName(id));
        if (!w) continue;
        // Starts from the captured rectangle, not from the present geometry, so repeated resizing
        // does not add up and the built size gives the built layout back.
        QRect r = a.rect;
        switch (a.kind) {
        case RIGHT_EDGE: r.setRight(width() - a.right); break;
        case RIGHT_BOTTOM_EDGES:
            r.setRight(width() - a.right);
            r.setBottom(height() - a.bottom);
            break;
        case BOTTOM_EDGE: r.setBottom(height() - a.bottom); break;
        case MOVE_RIGHT: r.moveRight(width() - a.right); break;
        case MOVE_BOTTOM: r.moveBottom(height() - a.bottom); break;
        case MOVE_CORNER:
            r.moveRight(width() - a.right);
            r.moveBottom(height() - a.bottom);
            break;
        default: break;
        }
        w->setGeometry(r);
    }
    update();
}

void CRecoveryConsole::resizeEvent(QResizeEvent* e) {
    CGradientDialog::resizeEvent(e);
    // Until OnInitDialog has captured the anchors there is nothing to lay out from.
    if (!m_anchors.empty()) LayoutControls(false);
}

void CRecoveryConsole::OnToggleSize() {
    if (m_bNormalSize) {
        m_rcNormal = geometry();  // where it is now, placed and perhaps moved: restored there
        // The work area was read once at the start and is empty if there was no primary screen;
        // the window then keeps its size.
        setGeometry(m_rcWorkArea.isValid() ? m_rcWorkArea : geometry());
        m_bNormalSize = 0;
    } else {
        setGeometry(m_rcNormal);
        m_bNormalSize = 1;
    }
    if (m_bPreviewShown) {
        // The preview is made again for the new area.
        ClosePreview();
        PreparePreview();
    }
}

// Switches tree, filter row, status texts, search box and file list to one view. Without results
// it falls back to the classic tab. While the console is busy it stays on the filtered one. Both
// returns set the tab with its signals blocked, since setCurrentIndex would otherwise call
// ShowView again.
void CRecoveryConsole::ShowView(int view) {
    ClosePreview();
    if (!m_app.scan.m_bScanHasResults.load()) {
        m_nView = VIEW_CLASSIC;
        QSignalBlocker block(m_tab);
        m_tab->setCurrentIndex(0);
        return;
    }
    if (m_app.scan.m_bConsoleBusy.load()) {
        m_nView = VIEW_FILTERED;
        QSignalBlocker block(m_tab);
        // A bar with three tabs gives 2; the single tab of a raw scan gives 0.
        m_tab->setCurrentIndex(std::min(2, m_tab->count() - 1));
        return;
    }
    view = std::clamp(view, 0, 2);
    m_nView = static_cast<uint8_t>(view);
    for (int v = 0; v < 3; ++v) m_trees[v]->setVisible(v == view);
    for (QWidget* w : std::initializer_list<QWidget*>{m_filterFrame, m_btnFilterOptions, m_editMask, m_btnFilterNow,
                                                      m_staticFilterHint})
        w->setVisible(view == VIEW_FILTERED);
    FoundList& list = FoundListOf(m_app);
    if (list.Count() > 0) {
        // The file-type tree is built when its tab is first opened, before its status text and
        // selection are read below.
        if (view == VIEW_FILE_TYPE) BuildFileTypeTree();
        if (view == VIEW_FILTERED && m_treeModels[VIEW_FILTERED]->rowCount() == 0) m_listModel->Clear();
        list.ShowView(view);
        if (view == VIEW_CLASSIC) m_staticStatusLeft->setText(Q8(m_app.scan.m_strFinalStatusText));
        else if (view == VIEW_FILE_TYPE) m_staticStatusLeft->setText(Q8(StatusTotalText(m_app)));
        else m_staticStatusLeft->setText(Q8(m_strTotalFiltered));
        m_staticStatusRight->setText(Q8(MarkedStatusText(m_app, view)));
    }
    // The quick-search box shows the view's pattern text without its ';'.
    const FindQuery* q = m_find.query[view].get();
    QString pattern = q ? Q16(q->PatternText()) : QString();
    // One trailing separator goes: "*.jpg;*.txt;" is shown as "*.jpg;*.txt".
    if (pattern.endsWith(';')) pattern.chop(1);
    if (pattern.isEmpty()) m_editFind->ShowCue();
    else m_editFind->ShowBold(pattern);
    // The file list still holds the rows of the view that was left, so it is refilled from this
    // tree's own selection, or cleared if there is none.
    const TreeItemHandle selected = m_trees[view]->SelectedItem();
    if (selected) FillList(m_treeModels[view]->DataOf(selected));
    else if (view != VIEW_FILE_TYPE) m_listModel->Clear();
}

// Builds once per scan; OnTimer clears the flag. An empty list returns before the flag is set, so
// a later call can still build the tree.
void CRecoveryConsole::BuildFileTypeTree() {
    FoundList& list = FoundListOf(m_app);
    if (m_bFileTypeTreeBuilt || list.Count() == 0) return;
    m_bFileTypeTreeBuilt = 1;
    list.BuildFileTypeTree();
    FoundTreeModel* m = m_treeModels[VIEW_FILE_TYPE];
    m->Sync();
    if (m->rowCount() > 0) {
        const QModelIndex root = m->index(0, 0);
        m_trees[VIEW_FILE_TYPE]->expand(root);
        m_trees[VIEW_FILE_TYPE]->CollapseChildrenOf(root);
        // With the tree's signals blocked, choosing the root does not also fill the list through
        // selectionMoved. The next lines fill it themselves, naming the view outright.
        QSignalBlocker block(m_trees[VIEW_FILE_TYPE]);
        m_trees[VIEW_FILE_TYPE]->setCurrentIndex(root);
        m_listModel->FillFromFolder(VIEW_FILE_TYPE, m->DataOf(m->HandleOf(root)));
    }
    m_tab->update();
}

// Fills from a folder of the view on screen, so m_nView has to be set before the call. The sort
// arrow goes, as it belonged to the rows just replaced.
void CRecoveryConsole::FillList(int32_t folderId) {
    m_listModel->FillFromFolder(m_nView, folderId);
    m_list->horizontalHeader()->setSortIndicatorShown(false);
}

void CRecoveryConsole::UpdateStatusLine(int markedFlag) {
    // The namespace is needed: inside the class the plain name means this method and hides the
    // free function.
    morvane::UpdateStatusLine(m_app, markedFlag);
    m_strTotal = StatusTotalText(m_app);
    m_strMarkedClassic = MarkedStatusText(m_app, VIEW_CLASSIC);
    m_strMarkedFileType = MarkedStatusText(m_app, VIEW_FILE_TYPE);
    m_strMarkedFiltered = MarkedStatusText(m_app, VIEW_FILTERED);
    if (markedFlag == 1) m_staticStatusRight->setText(Q8(MarkedStatusText(m_app, m_nView)));
}

// ---------------------------------------------------------------- marking

void CRecoveryConsole::OnTreeCheck(int view, TreeItemHandle item) {
    // No marks are changed while the scan is running, and a click that hit no item is ignored.
    if (item == 0 || m_app.scan.m_bScanRunning.load() == 1) return;
    FoundList& list = FoundListOf(m_app);
    list.ClickTreeCheck(view, item, m_trees[view]->SelectedItem());
    RefreshMarksShown();
}

void CRecoveryConsole::OnTreeLabel(int view, TreeItemHandle item) {
    // FillList works on m_nView, not on the view passed in. The two agree because a hidden tree
    // cannot be clicked.
    if (item) FillList(m_treeModels[view]->DataOf(item));
    (void)view;
}

// Asks for the state picture that the row displays, so a click acts on what the user sees. A
// partial mark is not the unmarked picture and gives false.
bool CRecoveryConsole::ListRowUnmarked(int row) const {
    return m_listModel->data(m_listModel->index(row, 0), FileListModel::StatePictureRole).toInt() ==
           FileListModel::kPictureUnmarked;
}

void CRecoveryConsole::MarkListRecord(FoundHandle h, bool on) {
    FoundList& list = FoundListOf(m_app);
    const FoundItem r = list.Record(h);
    list.ClickListCheck(m_nView, m_trees[m_nView]->SelectedItem(), on, IsFolder(r), int32_t{r.itemId});
    RefreshMarksShown();
}

void CRecoveryConsole::OnListCheck(int row) {
    if (m_app.scan.m_bScanRunning.load() == 1) return;
    const FoundHandle h = m_listModel->HandleAt(row);
    if (h == 0) return;
    // As in the trees: an empty box is marked, a ticked or partly filled one
    // is cleared (a partial mark is cleared by a click, not completed).
    MarkListRecord(h, ListRowUnmarked(row));
}

// Redraws tree, list and counts after a mark has changed. Upkeep is called directly so that the
// Recover button follows at once and not at the next timer tick.
void CRecoveryConsole::RefreshMarksShown() {
    m_treeModels[m_nView]->RefreshItems();
    m_trees[m_nView]->viewport()->update();
    m_listModel->RefreshRows();
    UpdateStatusLine(1);
    Upkeep();
}

// Follows a folder opened in the file list into the tree. The list shows the contents of the
// current tree folder, so the id is looked for among that folder's children; making the match
// current then fills the list. An id that is not found changes nothing.
void CRecoveryConsole::OnOpenFolder(int32_t id) {
    CFileFolderTree* tree = m_trees[m_nView];
    FoundTreeModel* m = m_treeModels[m_nView];
    const QModelIndex current = tree->currentIndex();
    if (!current.isValid()) return;
    tree->expand(current);
    const int n = m->rowCount(current);
    for (int i = 0; i < n; ++i) {
        const QModelIndex child = m->index(i, 0, current);
        if (m->DataOf(m->HandleOf(child)) != id) continue;
        tree->CollapseChildrenOf(child);
        tree->expand(child);
        tree->setCurrentIndex(m->IndexOf(m->HandleOf(child)));
        return;
    }
}

// ---------------------------------------------------------------- renaming

namespace {
// Gives a record a new name where the found list offers it.
template <class L>
bool RenameRecord(L& list, FoundHandle h, std::u16string_view name) {
    // Decided at compile time. It has to be a template: there the branch that does not apply is
    // dropped, so a list type without SetName still compiles and the callers see false.
    if constexpr (requires { list.SetName(h, name); }) {
        list.SetName(h, name);
        return true;
    } else {
        return false;
    }
}
}  // namespace

void CRecoveryConsole::OnTreeRename(int view, TreeItemHandle item, const QString& text) {
    if (item == 0 || !IsAcceptableNewName(text)) return;
    FoundList& list = FoundListOf(m_app);
    const int32_t id = m_treeModels[view]->DataOf(item);
    const FoundHandle h = list.FirstByItemId(id);
    // The record is renamed first. If there is no record or the rename is not possible, nothing on
    // screen changes, so the display and the found list keep the same name.
    if (h == 0 || !RenameRecord(list, h, U16(text))) return;
    m_treeModels[view]->SetItemText(item, text);
    if (IsFolder(list.Record(h))) {
        const int row = m_listModel->RowOfId(id);
        if (row >= 0) m_listModel->SetCellText(row, FileListModel::COL_NAME, text);
    }
}

void CRecoveryConsole::OnListRename(int row, const QString& text) {
    if (row < 0 || !IsAcceptableNewName(text)) return;
    FoundList& list = FoundListOf(m_app);
    const int32_t id = m_listModel->IdAt(row);
    const FoundHandle h = list.FirstByItemId(id);
    if (h == 0 || !RenameRecord(list, h, U16(text))) return;
    m_listModel->SetCellText(row, FileListModel::COL_NAME, text);
    // A folder also stands in the tree, as a child of the selected folder whose contents the list
    // shows. Searching those children is therefore enough; the first with the same id takes the
    // new text.
    if (IsFolder(list.Record(h))) {
        FoundTreeModel* m = m_treeModels[m_nView];
        const QModelIndex sel = m_trees[m_nView]->currentIndex();
        for (int i = 0; i < m->rowCount(sel); ++i) {
            const TreeItemHandle c = m->HandleOf(m->index(i, 0, sel));
            if (m->DataOf(c) == id) {
                m->SetItemText(c, text);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------- preview

void CRecoveryConsole::OnListClick(int row) {
    if (row < 0) return;
    m_nClickedRow = row;
    PreparePreview();
}

// Closes the old preview and opens one for m_nClickedRow. Folders, rows without a record and files
// of size 0 have nothing to show and leave the placeholder. For the rest the size is looked at
// before the kind.
void CRecoveryConsole::PreparePreview() {
    const int row = m_nClickedRow;
    const FoundHandle h = m_listModel->HandleAt(row);
    // Show As Hex sets m_bPreviewAsHex before; it lasts for this preview only.
    m_preview->ClosePreview();
    m_bPicturePreview = 0;
    m_bPreviewShown = 0;
    const QString type = m_listModel->CellText(row, FileListModel::COL_TYPE);
    const QString sizeText = m_listModel->CellText(row, FileListModel::COL_SIZE).trimmed();
    if (h == 0 || type == Str(IDS_FOLDER) || type == Str(IDS_DELETED_FOLDER) || sizeText == QStringLiteral("0")) {
        // No viewer opens for this row, so a pending hex request is dropped here and does not
        // reach the next file.
        m_app.preview.m_bPreviewAsHex = 0;
        return;
    }
    const FoundList& list = FoundListOf(m_app);
    const FoundItem item = list.Record(h);
    const int kind = GetConsoleViewerKind(PreviewExtensionOf(list.Name(h)));
    // The size test wins over the kind: a picture above the limit goes to hex, while one of
    // exactly kHexOnlyAbove bytes is still tried as a picture.
    if (item.size > kHexOnlyAbove) {
        m_app.preview.m_bPreviewAsHex = 1;
    } else if (kind == VIEWER_PICTURE) {
        m_app.preview.m_bTryPicturePreview = 1;
        m_bPicturePreview = 1;
    }
    m_bPreviewShown = m_preview->ShowPreview(h) ? 1 : 0;
}

void CRecoveryConsole::ClosePreview() {
    // The test is needed because the trees are connected to this method in Build before the
    // preview pane exists.
    if (m_preview) m_preview->ClosePreview();
    m_bPicturePreview = 0;
    m_bPreviewShown = 0;
    m_bPlaceholderLayout = 1;
}

// ---------------------------------------------------------------- upkeep and keys

void CRecoveryConsole::Upkeep() {
    // Find-now follows the quick-search text.
    const QString text = m_editFind->text().trimmed();
    // The cue is real text in the box, so it has to be ruled out by comparison; otherwise an idle
    // box would enable the search.
    if (!text.isEmpty() && text != Str(IDS_SEARCH_FILE)) {
        SetButtonEnabled(m_btnFindNow, true);
    } else {
        // An empty box also ends find-next: once the text is deleted, the next pass puts the
        // disabled find-now button back in its place.
        SetButtonEnabled(m_btnFindNow, false);
        m_btnFindNow->show();
        m_btnFindNext->hide();
    }
    if (m_app.scan.m_pFoundList) {
        FoundList& list = *m_app.scan.m_pFoundList;
        const MarkedCounts c = list.MarkedCountsOf(m_nView);
        // Both counts must be non-zero: 3 files with 0 folders leave Recover off.
        SetButtonEnabled(m_btnRecover, c.folders != 0 && c.files != 0);
        MarkedCounts classic = list.MarkedCountsOf(VIEW_CLASSIC);
        // 0xFFFFFFFF is what a 32-bit count becomes when it goes one below zero. It is set back to
        // 0 and the status line written again.
        if (static_cast<uint32_t>(classic.files) == 0xFFFFFFFFu) {
            classic.files = 0;
            list.SetMarkedCounts(VIEW_CLASSIC, classic);
            UpdateStatusLine(1);
        }
    } else {
        SetButtonEnabled(m_btnRecover, false);
    }
    if (!m_app.scaninfo.m_bScanInfoReadOk) {
        // A saved scan that cannot be read: back to the start, Resume tab.
        m_app.scaninfo.m_bScanInfoReadOk = 1;
        m_app.start.m_nMainTab = 1;
        QMetaObject::invokeMethod(
            this, [this] { EndConsole(Exit::Back); }, Qt::QueuedConnection);
    }
    // Removing the temporary file can fail, for instance while something still has it open, so it
    // is tried again at later ticks. A file that no longer exists counts as deleted.
    if (!m_app.preview.m_bPreviewTempDeleted && !m_app.preview.m_strPreviewTempPath.empty()) {
        if (QFile::remove(Q8(m_app.preview.m_strPreviewTempPath)) ||
            !QFile::exists(Q8(m_app.preview.m_strPreviewTempPath)))
            m_app.preview.m_bPreviewTempDeleted = 1;
    }
    if (FilterRunning()) {
        // The filter thread has its progress text guarded by this mutex, so it is read under the
        // lock.
        std::lock_guard lock(m_filterTextMutex);
        if (!m_filterText.empty()) m_staticStatusLeft->setText(Q8(m_filterText));
    }
}

bool CRecoveryConsole::eventFilter(QObject* watched, QEvent* e) {
    auto* w = qobject_cast<QWidget*>(watched);
    // The filter sees events of the whole application. isAncestorOf accepts just children within
    // the same window, so dialogs opened over the console keep their own Ctrl and Esc keys.
    if (!w || (w != this && !isAncestorOf(w)) || !isVisible()) return CGradientDialog::eventFilter(watched, e);
    switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->modifiers() & Qt::ControlModifier) return true;  // no Ctrl shortcut acts here
        if (k->key() == Qt::Key_Escape) return true;
        // Qt sends ShortcutOverride ahead of the KeyPress for the same key. Acting on the KeyPress
        // alone keeps one press of F3 from searching twice.
        if (k->key() == Qt::Key_F3 && e->type() == QEvent::KeyPress) {
            OnF3((k->modifiers() & Qt::ShiftModifier) != 0);
            return true;
        }
        break;
    }
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        // Ctrl with the mouse is swallowed too, so Ctrl+click does not extend a selection and
        // Ctrl+wheel does nothing.
        if (static_cast<QInputEvent*>(e)->modifiers() & Qt::ControlModifier) return true;
        break;
    default: break;
    }
    return CGradientDialog::eventFilter(watched, e);
}

void CRecoveryConsole::keyPressEvent(QKeyEvent* e) {
    // Enter and Esc never end the console.
    if (e->key() == Qt::Key_Escape || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

void CRecoveryConsole::closeEvent(QCloseEvent* e) {
    // m_exit is set by EndConsole, so a close after that goes through. Any other close, such as
    // one from the window system, is refused and handled like the close button.
    if (m_exit != Exit::None) {
        e->accept();
        return;
    }
    e->ignore();
    OnCloseButton();
}

// Repeats the search of the view on screen, backwards with Shift. A view without a query does
// nothing. One whose last search has no hit left gets the message and the find-now button back.
void CRecoveryConsole::OnF3(bool backwards) {
    if (m_app.scan.m_bConsoleBusy.load() || !m_app.scan.m_bScanHasResults.load()) return;
    const int view = m_nView;
    if (!m_find.query[view]) return;
    if (m_find.hasHit[view]) {
        FindHit hit;
        const FindOutcome outcome = RepeatFind(m_find, view, backwards ? 1 : 0, FoundListOf(m_app),
                                               CurrentTimeCoding(m_app), TodayUtc(), &hit);
        m_app.scan.m_bFindHasHit[view] = m_find.hasHit[view] ? 1 : 0;
        if (outcome == FindOutcome::Hit) SelectFindHit(hit);
        else if (outcome == FindOutcome::NoMatch366)
            ConsoleMessage(this, Str(IDS_NO_MATCHING_ENTRY), IDB_MSG_INFO, MSGBOX_OK);
        m_list->setFocus();
    } else {
        ConsoleMessage(this, Str(IDS_NO_MORE_ENTRIES), IDB_MSG_INFO, MSGBOX_OK);
        m_btnFindNow->show();
        m_btnFindNext->hide();
    }
}

void CRecoveryConsole::SelectFindHit(const FindHit& hit) {
    CFileFolderTree* tree = m_trees[m_nView];
    if (hit.folderItem) {
        // Selecting the folder that is already selected would report no change and leave the list
        // as it is, so it is filled directly. Otherwise the selection change fills it. Either way
        // the rows must be there before the item is looked up by its id.
        if (tree->SelectedItem() == hit.folderItem) FillList(m_treeModels[m_nView]->DataOf(hit.folderItem));
        else tree->SelectItem(hit.folderItem);
    }
    m_list->SelectItemByData(hit.itemId);
}

// The exit kind is stored first, because closeEvent and the caller read it. Stopping the timer
// keeps Upkeep from running during the exit, and m_onExit is told before the dialog is done.
void CRecoveryConsole::EndConsole(Exit how) {
    m_exit = how;
    m_upkeep.stop();
    if (m_onExit) m_onExit(how);
    done(IDOK);
}

CRecoveryConsole::Exit RunRecoveryConsole(AppState& app, QWidget* parent) {
    CRecoveryConsole console(app, parent);
    // Blocks until the console ends. The exit kind is read while the object still exists; its
    // destructor then waits for a running filter thread.
    console.DoModal();
    return console.ExitKind();
}

}  // namespace morvane
