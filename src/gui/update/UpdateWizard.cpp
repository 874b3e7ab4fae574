/*
 * Drives a three-page wizard that looks for an update, downloads it and tells the user where it
 * was saved. CUpdatePropertySheet holds the pages and buttons; SetActivePage tells the old page
 * that it is left and the new one that it is shown, and the pages set the buttons through
 * SetWizardButtons. The check runs from a timer on the process page. The download runs in a
 * CUpdateThread that reports to the final page, where the reports wait under m_lock until Poll
 * carries them to the widgets. Result codes become texts in CheckResultOutcome and
 * DownloadResultOutcome.
 */
#include "gui/update/UpdateWizard.h"

#include <QDesktopServices>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>

#include <filesystem>

#include "app/AppState.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/update/UpdateHost.h"
#include "gui/update/UpdateText.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

const char* const kTextUpdateSaved =
    "The update was saved to:\n%1\n\nIt has not been started. Close Vornhal Morvane before you install it.";
const char* const kTextChecksumMismatch =
    "The downloaded update does not match the checksum published for it and was deleted. Please try later.";
const char* const kTextNoInstalledVersion =
    "The installed version of Vornhal Morvane is not known, so no update can be looked for.";
const char* const kTextUnreadableAnswer = "The answer of the update server could not be read. Please try later.";

namespace {

const QColor kSideColour(31, 54, 0);
constexpr int kPageCx = 286, kPageCy = 210;  // dialog units
constexpr int kSheetWidth = 450, kSheetHeight = 416, kSheetBand = 35;

using detail::Str;

// One handler for the whole program, kept in a function static so that it is constructed before
// its first use. While it is empty, OnHelp uses DefaultHelp.
CUpdatePropertySheet::HelpHandler& Help() {
    static CUpdatePropertySheet::HelpHandler handler;
    return handler;
}

void DefaultHelp(AppState& app, int contextId) {
    const std::filesystem::path page = std::filesystem::path(app.config.m_strInstallPath) / "help" /
                                       (std::to_string(contextId) + ".html");
    std::error_code ec;
    if (std::filesystem::is_regular_file(page, ec))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(page.string())));
}

int ShowBox(QWidget* parent, const QString& text, unsigned bitmap, unsigned style) {
    CMessageBox box(text, bitmap, style, parent);
    return box.DoModal();
}

}  // namespace

// ---- outcomes (no windows involved) -----------------------------------------

CheckOutcome CheckResultOutcome(int result, const std::string& newVersion) {
    CheckOutcome o;
    switch (result) {
    case UPDATE_NEWER:
    case UPDATE_NEWER_MAJOR:  // a newer major version is an update too, never "all latest updates"
    case UPDATE_FIRST_LINE: {
        QString text = Str(IDS_UPDATE_AVAILABLE);
        // The version goes in at character 13 of the table's text, so rewording that string moves
        // the place. A shorter text gets it at the end, as QString::insert would otherwise pad
        // with spaces up to position 13.
        text.insert(std::min<qsizetype>(13, text.size()), QString::fromStdString(newVersion));
        o.status = text;
        o.next = true;
        break;
    }
    case UPDATE_NONE: o.status = Str(IDS_UPDATE_DONE); break;
    case UPDATE_NO_INTERNET:
    case UPDATE_FETCH_FAILED:  // a failed request is not "all latest updates"
        o.status = Str(IDS_SERVER_UNREACHABLE);
        break;
    case UPDATE_NO_VERSION: o.status = QString::fromUtf8(kTextNoInstalledVersion); break;
    default: o.status = QString::fromUtf8(kTextUnreadableAnswer); break;
    }
    return o;
}

DownloadOutcome DownloadResultOutcome(int result, const std::string& installerPath) {
    DownloadOutcome o;
    switch (result) {
    case DOWNLOAD_OK:
        if (!installerPath.empty()) {
            o.text = QString::fromUtf8(kTextUpdateSaved).arg(QString::fromStdString(installerPath));
            o.bitmap = IDB_MSG_INFO;
        }
        break;
    case DOWNLOAD_BAD_CHECKSUM:
        o.text = QString::fromUtf8(kTextChecksumMismatch);
        o.bitmap = IDB_MSG_ERROR;
        break;
    default:  // 4, 5, 7: the download did not happen
        o.text = Str(IDS_SERVER_UNREACHABLE);
        o.bitmap = IDB_MSG_INFO;
        break;
    }
    return o;
}

QColor UpdateBandLineColour(int index, bool at96Dpi) {
    const int k = (at96Dpi ? 11 : 14) + index;
    return QColor(125 + (-89 * k) / 35, 160 + (-108 * k) / 35, 80 + (-60 * k) / 35);
}

// ---- pages --------------------------------------------------------------------

CUpdatePage::CUpdatePage(CUpdatePropertySheet& sheet, unsigned templateId, int sideBarId, int titleId, int sideTextId,
                         const QString& title)
    : QWidget(nullptr), m_sheet(sheet) {
    setObjectName(ControlName(static_cast<int>(templateId)));
    setFixedSize(DluToPixels(0, 0, kPageCx, kPageCy).size());
    setFont(DialogFont());

    QLabel* bar = AddText(sideBarId, QString(), 0, 0, 80, 87);
    bar->setAutoFillBackground(true);
    QPalette pal = bar->palette();
    pal.setColor(QPalette::Window, kSideColour);
    bar->setPalette(pal);

    QLabel* picture = AddText(-1, QString(), 0, 87, 80, 123);
    picture->setPixmap(QPixmap::fromImage(LoadBitmapResource(246)));
    picture->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    QLabel* side = AddText(sideTextId, QStringLiteral("Vornhal Morvane\nUpdate Wizard"), 6, 24, 72, 60);
    side->setFont(ArialFont(16, true));
    QPalette white = side->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    side->setPalette(white);

    QLabel* t = AddText(titleId, title, 88, 18, 194, 26);
    t->setFont(ArialFont(16, true));
}

// The label is a child of the page, which deletes it. An id of 0 or more gives it an object name,
// by which Poll can find it again; -1 is for texts that are not looked up.
QLabel* CUpdatePage::AddText(int id, const QString& text, int x, int y, int cx, int cy) {
    auto* label = new QLabel(text, this);
    if (id >= 0) label->setObjectName(ControlName(id));
    label->setGeometry(DluToPixels(x, y, cx, cy));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

void CUpdatePage::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
    // Qt scales for the screen itself, so the page always draws its 96-DPI band.
    constexpr int kLines = 24;
    for (int i = 0; i < kLines; ++i) p.fillRect(QRect(0, i, width(), 1), UpdateBandLineColour(i, true));
    p.fillRect(QRect(0, kLines, width(), 1), QColor(168, 195, 0));
    p.fillRect(QRect(0, kLines + 1, width(), 1), QColor(220, 240, 200));
}

CUpdateStartPage::CUpdateStartPage(CUpdatePropertySheet& sheet)
    : CUpdatePage(sheet, 107, 1193, 1192, 1194, QStringLiteral("Welcome to the Vornhal Morvane update wizard")) {
    AddText(-1,
            QStringLiteral("Update wizard checks for the latest updates available and updates product if a newer "
                           "version is available online."),
            88, 50, 194, 30);
    AddText(-1,
            QStringLiteral("It is strongly recommended that you close all other running applications before "
                           "clicking 'Next'. This will help prevent any conflict during the update process."),
            88, 84, 194, 40);
    AddText(-1, QStringLiteral("Click Next to continue..."), 88, 190, 194, 10);
}

void CUpdateStartPage::OnSetActive() { m_sheet.SetWizardButtons(PSWIZB_NEXT); }

bool CUpdateStartPage::OnWizardNext() {
    m_sheet.SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return true;
}

CUpdateProcessPage::CUpdateProcessPage(CUpdatePropertySheet& sheet)
    : CUpdatePage(sheet, 1060, 1199, 1198, 1200, QStringLiteral("Checking for updates...")) {
    m_animation = new QProgressBar(this);
    m_animation->setObjectName(ControlName(1201));
    m_animation->setGeometry(DluToPixels(88, 60, 194, 10));
    m_animation->setTextVisible(false);
    m_animation->setRange(0, 0);
    m_status = AddText(1202, Str(IDS_UPDATE_SEARCHING), 88, 80, 194, 50);
    m_timer.setSingleShot(true);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
}

// Runs on each visit, so going Back and then Next starts a new check. With flags 0 both buttons
// are off until OnTimer has a result; -1 marks the check as pending.
void CUpdateProcessPage::OnSetActive() {
    m_status->setText(Str(IDS_UPDATE_SEARCHING));
    m_sheet.SetWizardButtons(0);
    m_nResult = -1;
    m_timer.start();
}

void CUpdateProcessPage::OnKillActive() { m_timer.stop(); }

void CUpdateProcessPage::OnTimer() {
    m_animation->show();
    m_animation->setRange(0, 0);  // plays until the answer is in
    m_timer.stop();
    AppState& app = m_sheet.App();
    m_nResult = EnsureUpdater(app).CheckForUpdate();
    const CheckOutcome o = CheckResultOutcome(m_nResult, app.update.m_pUpdater->m_szNewVersion);
    m_status->setText(o.status);
    if (o.stopAnimation) m_animation->setRange(0, 1);
    m_sheet.SetWizardButtons(PSWIZB_BACK | (o.next ? PSWIZB_NEXT : 0));
    m_animation->hide();
}

bool CUpdateProcessPage::OnWizardBack() {
    m_sheet.SetWizardButtons(PSWIZB_NEXT);
    return true;
}

CUpdateFinalPage::CUpdateFinalPage(CUpdatePropertySheet& sheet)
    : CUpdatePage(sheet, 1061, 1195, 1196, 1197, QStringLiteral("Downloading files...")) {
    AddText(IDC_UPDATE_STATUS, QStringLiteral("Saving file:"), 88, 44, 194, 10);
    QLabel* file = AddText(IDC_UPDATE_FILE, QString(), 88, 56, 194, 22);
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the user may copy the saved file's path
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(ControlName(IDC_UPDATE_PROGRESS));
    m_progress->setGeometry(DluToPixels(88, 82, 194, 10));
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 1000);
    AddText(-1, QStringLiteral("Time elapsed:"), 88, 100, 60, 10);
    AddText(IDC_UPDATE_ELAPSED, QString(), 150, 100, 132, 10);
    AddText(-1, QStringLiteral("Transfer rate:"), 88, 114, 60, 10);
    AddText(IDC_UPDATE_RATE, QString(), 150, 114, 132, 10);
    // Starts the download a second after the page is shown; m_poll then fires every 100 ms until
    // the download has ended.
    m_timer.setSingleShot(true);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
    m_poll.setInterval(100);
    connect(&m_poll, &QTimer::timeout, this, [this] { Poll(); });
}

CUpdateFinalPage::~CUpdateFinalPage() {
    // A running download stops at its next chunk once cancelled.
    if (m_thread && m_sheet.App().update.m_bDownloadRunning.load()) m_sheet.App().update.m_bUpdateCancelled = 1;
    // Done before the members go: the worker holds a reference to this page and reports into
    // m_lock and m_texts.
    m_thread.reset();
}

void CUpdateFinalPage::OnSetActive() {
    // Back is hidden, not just disabled: Poll later passes PSWIZB_BACK, but OnBack ignores a
    // hidden button, so this page cannot be left that way.
    m_sheet.ShowBackButton(false);
    m_sheet.SetWizardButtons(0);
    m_progress->setValue(0);
    if (!m_thread) m_timer.start();
}

void CUpdateFinalPage::OnTimer() {
    m_timer.stop();
    if (m_thread) return;
    // The request is built here, on the window's thread, so the updater exists before the worker
    // runs. A report made before the first Poll simply waits in the members.
    m_thread = std::make_unique<CUpdateThread>(UpdateDownloadRequestOf(m_sheet.App()), *this);
    m_poll.start();
    m_thread->Start();
}

// False keeps the sheet open. While a download runs the user is asked first; Yes sets the cancel
// flag that the worker was given, and the sheet may then close.
bool CUpdateFinalPage::OnQueryCancel() {
    AppState& app = m_sheet.App();
    if (app.update.m_bDownloadRunning.load()) {
        if (ShowBox(this, Str(IDS_ASK_ABORT_PROCESS), IDB_MSG_QUESTION, MSGBOX_YESNO) != IDYES) return false;
        app.update.m_bUpdateCancelled = 1;
        app.update.m_bDownloadRunning = 0;
    }
    // A cancel within the first second must also stop the start timer, so that no download begins.
    m_timer.stop();
    return true;
}

// Only stores the text, since the worker reports here and Qt widgets may be touched on the
// window's thread alone. A newer text for the same id replaces one not yet shown.
void CUpdateFinalPage::SetItemText(int id, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_texts[id] = text;
}

void CUpdateFinalPage::SetProgress(uint64_t pos, uint64_t range) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pos = pos;
    m_range = range;
    m_progressChanged = true;
}

// Only notes the end. Joining and the closing message are left to Poll, since a thread cannot join
// itself.
void CUpdateFinalPage::OnDownloadEnded(int result) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_endedPending = true;
    m_endedResult = result;
}

void CUpdateFinalPage::Poll() {
    std::map<int, std::string> texts;
    bool progressChanged, ended;
    uint64_t pos, range;
    int result;
    {
        // Takes all reports in one go and clears them, so that each is handled once and the worker
        // is not held up while labels are set. The swap with the empty local map also empties
        // m_texts.
        std::lock_guard<std::mutex> lock(m_lock);
        texts.swap(m_texts);
        progressChanged = m_progressChanged;
        m_progressChanged = false;
        pos = m_pos;
        range = m_range;
        ended = m_endedPending;
        m_endedPending = false;
        result = m_endedResult;
    }
    for (const auto& [id, text] : texts) {
        if (auto* label = findChild<QLabel*>(ControlName(id))) {
            label->setText(QString::fromStdString(text));
            label->setToolTip(label->text());
        }
    }
    // A position of 3,000,000 in a range of 12,000,000 gives 250 of the bar's 1000. A position
    // past the range is held at 1000, and a range of 0 shows 0 instead of dividing by zero.
    if (progressChanged) {
        // Permille, so that sizes beyond an int fit the bar.
        const int value = range == 0 ? 0 : static_cast<int>(std::min<uint64_t>(1000, pos * 1000 / range));
        m_progress->setValue(value);
    }
    if (!ended) return;
    // The order matters: the updater holds a pointer to m_strInstallerPath, so the worker is
    // joined before the path is read below. The timer stops first, because the message box runs
    // its own event loop.
    m_poll.stop();
    m_thread->Join();
    m_bEnded = true;
    m_nResult = result;
    m_sheet.SetWizardButtons(PSWIZB_BACK | PSWIZB_FINISH);
    const DownloadOutcome o = DownloadResultOutcome(result, m_sheet.App().update.m_strInstallerPath);
    if (!o.text.isEmpty()) ShowBox(this, o.text, o.bitmap, MSGBOX_OK);
}

// ---- the sheet ----------------------------------------------------------------

void CUpdatePropertySheet::SetHelpHandler(HelpHandler handler) { Help() = std::move(handler); }

CUpdatePropertySheet::CUpdatePropertySheet(AppState& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    EnsureUpdater(app);
    setWindowTitle(QStringLiteral("Update Wizard"));
    setFixedSize(kSheetWidth, kSheetHeight);
    setFont(DialogFont());

    auto frame = [this](int id, const QRect& r) {
        auto* f = new QFrame(this);
        f->setObjectName(ControlName(id));
        f->setFrameStyle(QFrame::Box | QFrame::Plain);
        f->setLineWidth(1);
        QPalette pal = f->palette();
        pal.setColor(QPalette::WindowText, Qt::black);
        f->setPalette(pal);
        f->setGeometry(r);
        // The frames cover the sheet's whole area and its top band; without this they would take
        // mouse events meant for what lies beneath.
        f->setAttribute(Qt::WA_TransparentForMouseEvents);
    };
    frame(4006, QRect(0, 0, kSheetWidth, kSheetHeight));
    frame(4005, QRect(0, 0, kSheetWidth, kSheetBand));

    m_pages = new QStackedWidget(this);
    m_pStartPage = new CUpdateStartPage(*this);
    m_pProcessPage = new CUpdateProcessPage(*this);
    m_pFinalPage = new CUpdateFinalPage(*this);
    m_pages->addWidget(m_pStartPage);
    m_pages->addWidget(m_pProcessPage);
    m_pages->addWidget(m_pFinalPage);
    // The pages share one fixed size, so measuring the start page places the stack for all three.
    const QSize page = m_pStartPage->size();
    m_pages->setGeometry((kSheetWidth - page.width()) / 2, kSheetBand + 3, page.width(), page.height());

    auto button = [this](int id, const QString& text, int x) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(ControlName(id));
        b->setGeometry(x, kSheetHeight - 32, 75, 23);
        b->setAutoDefault(false);
        return b;
    };
    m_back = button(ID_WIZBACK, QStringLiteral("< &Back"), 128);
    m_next = button(ID_WIZNEXT, QStringLiteral("&Next >"), 203);
    // Finish sits exactly on Next's place; SetWizardButtons shows one of the two at a time.
    m_finish = button(ID_WIZFINISH, QStringLiteral("Finish"), 203);
    m_cancel = button(IDCANCEL, QStringLiteral("Cancel"), 286);
    m_help = button(ID_WIZHELP, QStringLiteral("Help"), 367);
    m_finish->hide();
    connect(m_back, &QPushButton::clicked, this, &CUpdatePropertySheet::OnBack);
    connect(m_next, &QPushButton::clicked, this, &CUpdatePropertySheet::OnNext);
    connect(m_finish, &QPushButton::clicked, this, &CUpdatePropertySheet::OnFinish);
    connect(m_cancel, &QPushButton::clicked, this, &CUpdatePropertySheet::reject);
    connect(m_help, &QPushButton::clicked, this, &CUpdatePropertySheet::OnHelp);

    // Comes last because the start page's OnSetActive calls SetWizardButtons, which needs the
    // buttons made above.
    SetActivePage(0);
}

CUpdatePropertySheet::~CUpdatePropertySheet() {
    // The pages go first, while the sheet is whole: the download page joins
    // its worker.
    delete m_pages;
    m_pages = nullptr;
}

// Next and Finish exclude each other: either finish flag hides Next. 0 leaves Next visible but
// disabled; PSWIZB_BACK | PSWIZB_FINISH, as Poll passes, enables Back and shows an enabled Finish;
// PSWIZB_DISABLEDFINISH alone shows it disabled. Whether Back is visible is left to
// ShowBackButton.
void CUpdatePropertySheet::SetWizardButtons(int flags) {
    m_back->setEnabled((flags & PSWIZB_BACK) != 0);
    const bool finish = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
    m_next->setVisible(!finish);
    m_next->setEnabled((flags & PSWIZB_NEXT) != 0);
    m_finish->setVisible(finish);
    m_finish->setEnabled((flags & PSWIZB_FINISH) != 0);
}

void CUpdatePropertySheet::ShowBackButton(bool show) { m_back->setVisible(show); }

int CUpdatePropertySheet::ActiveIndex() const { return m_pages->currentIndex(); }

CUpdatePage* CUpdatePropertySheet::ActivePage() const { return static_cast<CUpdatePage*>(m_pages->currentWidget()); }

QPushButton* CUpdatePropertySheet::Button(int id) const {
    return findChild<QPushButton*>(ControlName(id), Qt::FindDirectChildrenOnly);
}

// An index outside the stack is ignored. The old page ends its work in OnKillActive before the
// switch, and the new one sets the buttons after it. In the constructor page 0 is already current,
// as the first widget added, so just OnSetActive runs.
void CUpdatePropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= m_pages->count()) return;
    if (CUpdatePage* old = ActivePage(); old && m_pages->currentIndex() != index) old->OnKillActive();
    m_pages->setCurrentIndex(index);
    ActivePage()->OnSetActive();
}

void CUpdatePropertySheet::OnBack() {
    if (!m_back->isEnabled() || !m_back->isVisible()) return;
    if (ActivePage()->OnWizardBack()) SetActivePage(ActiveIndex() - 1);
}

void CUpdatePropertySheet::OnNext() {
    if (!m_next->isEnabled() || !m_next->isVisible()) return;
    // The page can refuse by returning false. OnWizardNext runs before the switch, so the new
    // page's OnSetActive has the last word on the buttons.
    if (ActivePage()->OnWizardNext()) SetActivePage(ActiveIndex() + 1);
}

void CUpdatePropertySheet::OnFinish() {
    // Closes through done, past OnQueryCancel: Finish is enabled only by Poll, after the download
    // has ended.
    if (m_finish->isEnabled()) done(ID_WIZFINISH);
}

void CUpdatePropertySheet::OnHelp() {
    if (Help()) Help()(m_app, kUpdateHelpContext);
    else DefaultHelp(m_app, kUpdateHelpContext);
}

// Cancel ends here, as does Esc in a QDialog. The active page may veto; otherwise the base class
// closes the sheet.
void CUpdatePropertySheet::reject() {
    if (!ActivePage()->OnQueryCancel()) return;
    CGradientDialog::reject();
}

}  // namespace morvane
