// The E-mail Recovery page. See EmailRecovery.h.
#include "gui/email/EmailRecovery.h"

#include <sys/stat.h>

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include "gui/email/EmailScreens.h"
#include "gui/email/EmailUi.h"
#include "gui/email/FindDbxPst.h"
#include "gui/pst/PstAnalyzeDialog.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {
namespace email_recovery {

CEmailRecovery::ChooseFileHook g_chooseFileHook;
CEmailRecovery::FindDialogHook g_findDialogHook;
CEmailRecovery::AnalyzeHook g_analyzeHook;
CEmailRecovery::OutlookExpressOpenHook g_oeOpenHook;

// The page's places in dialog units: template 133's controls, laid out to
// fit the start screen's page area (325 x 150 units).
constexpr int kPageWidthDlu = 325, kPageHeightDlu = 150;
constexpr DlgItem kTitle{IDC_EMAIL_TITLE, 7, 3, 250, 12};
constexpr DlgItem kGroupBox{IDC_EMAIL_CLIENT_GROUP, 7, 17, 311, 31};
constexpr DlgItem kRadioPst{IDC_EMAIL_OUTLOOK, 20, 30, 130, 12};
constexpr DlgItem kRadioDbx{IDC_EMAIL_OUTLOOK_EXPRESS, 170, 30, 130, 12};
constexpr DlgItem kPrompt{IDC_EMAIL_PROMPT, 7, 54, 311, 11};
constexpr DlgItem kPath{IDC_EMAIL_PATH, 7, 66, 311, 14};
constexpr DlgItem kSelect{IDC_EMAIL_SELECT, 7, 85, 80, 15};
constexpr DlgItem kFind{IDC_EMAIL_FIND, 93, 85, 80, 15};
constexpr DlgItem kHint{IDC_EMAIL_HINT, 7, 105, 311, 10};
constexpr DlgItem kStart{IDC_EMAIL_START, 208, 122, 110, 20};

constexpr size_t kExtensionLength = 4;  // ".pst", ".dbx", ".mbx"
constexpr const char* kPstWorkFolder = "vornDelTemp";
constexpr const char* kDbxWorkFolder = "VornOETemp";
constexpr const char* kTempPrefix = "vornhal-mail-";

// Registry places of the Outlook Express and Windows Mail store roots.
constexpr const char* kIdentitiesKey = "Identities";
constexpr const char* kDefaultUserValue = "Default User ID";
constexpr const char* kOeKeyTail = "\\Software\\Microsoft\\Outlook Express\\5.0";
constexpr const char* kWindowsMailKey = "Software\\Microsoft\\Windows Mail";
constexpr const char* kStoreRootValue = "Store Root";

bool EndsWithNoCase(const QString& path, const char* ext) {
    return path.size() >= static_cast<int>(kExtensionLength) &&
           path.right(kExtensionLength).compare(QLatin1String(ext), Qt::CaseInsensitive) == 0;
}

// "PST Files (*.PST)" -> "PST Files (*.PST *.pst)": name filters may
// compare letter case, the file names may be in either.
QString BothCaseFilter(const QString& text) {
    const int open = text.lastIndexOf(QLatin1Char('('));
    const int close = text.lastIndexOf(QLatin1Char(')'));
    if (open < 0 || close < open) return text;
    QStringList patterns = text.mid(open + 1, close - open - 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList given = patterns;
    for (const QString& p : given) {
        for (const QString& variant : {p.toLower(), p.toUpper()})
            if (!patterns.contains(variant)) patterns << variant;
    }
    return text.left(open + 1) + patterns.join(QLatin1Char(' ')) + text.mid(close);
}

QString DefaultChooser(QWidget* parent, const QString& filter, const QString& startFolder) {
    QFileDialog dialog(parent, QString(), startFolder, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

// "<base>" of ".../<base>.<ext>": the name without its last four characters.
std::string BaseName(const QString& path) {
    const std::string name = fs::path(path.toStdString()).filename().string();
    return name.size() >= kExtensionLength ? name.substr(0, name.size() - kExtensionLength) : name;
}

// The folder of the chosen file with a trailing separator.
fs::path FolderOf(const QString& path) { return fs::path(path.toStdString()).parent_path() / ""; }

void SetBackground(QWidget* w, QPalette::ColorRole role, COLORREF colour) {
    QPalette pal = w->palette();
    pal.setColor(role, ColorRef(colour));
    w->setPalette(pal);
}

}  // namespace email_recovery
}  // namespace

EmailSession& CurrentEmailSession() {
    static EmailSession session;
    return session;
}

void RegisterEmailScreens() {
    SetEmailPageFactory([](CZOKRAApp& app, QWidget* parent) -> QWidget* {
        return new CEmailRecovery(app, CurrentEmailSession(), parent);
    });
}

void CEmailRecovery::SetChooseFileHook(ChooseFileHook hook) { email_recovery::g_chooseFileHook = std::move(hook); }
void CEmailRecovery::SetFindDialogHook(FindDialogHook hook) { email_recovery::g_findDialogHook = std::move(hook); }
void CEmailRecovery::SetAnalyzeHook(AnalyzeHook hook) { email_recovery::g_analyzeHook = std::move(hook); }
void CEmailRecovery::SetOutlookExpressOpenHook(OutlookExpressOpenHook hook) {
    email_recovery::g_oeOpenHook = std::move(hook);
}

CEmailRecovery::CEmailRecovery(CZOKRAApp& app, EmailSession& session, QWidget* parent)
    : QWidget(parent), m_app(app), m_session(session) {
    setObjectName(QStringLiteral("133"));
    setFont(DialogFont());
    setFixedSize(DluToPixelsX(email_recovery::kPageWidthDlu), DluToPixelsY(email_recovery::kPageHeightDlu));
    Build();
    OnInitDialog();
}

void CEmailRecovery::Build() {
    auto place = [](QWidget* w, const DlgItem& item) {
        w->setObjectName(QString::number(item.id));
        w->setGeometry(DluToPixels(item));
    };
    m_title = new QLabel(QStringLiteral("Rudavav Adovu Divuzada"), this);
    place(m_title, email_recovery::kTitle);
    m_title->setFont(m_app.m_fontBold16);
    m_group = new QGroupBox(QStringLiteral("Select appropriate mail client"), this);
    place(m_group, email_recovery::kGroupBox);
    m_group->setFont(m_app.m_fontBold14);
    m_radioPst = new QRadioButton(QStringLiteral("Microsoft Outlook"), this);
    place(m_radioPst, email_recovery::kRadioPst);
    m_radioDbx = new QRadioButton(QStringLiteral("Outlook Express"), this);
    place(m_radioDbx, email_recovery::kRadioDbx);
    for (QRadioButton* r : {m_radioPst, m_radioDbx}) r->setFont(m_app.m_fontBold16);
    m_radios = new QButtonGroup(this);
    m_radios->addButton(m_radioPst);
    m_radios->addButton(m_radioDbx);
    connect(m_radioPst, &QRadioButton::clicked, this, [this] { OnMicrosoftOutlook(); });
    connect(m_radioDbx, &QRadioButton::clicked, this, [this] { OnOutlookExpress(); });

    m_prompt = new QLabel(StringText(IDS_PST_SELECT_PROMPT), this);
    place(m_prompt, email_recovery::kPrompt);
    m_prompt->setFont(m_app.m_fontNormal16);
    m_path = new QLineEdit(this);
    place(m_path, email_recovery::kPath);
    m_path->setReadOnly(true);
    m_path->setFont(m_app.m_fontNormal16);
    email_recovery::SetBackground(m_path, QPalette::Base, 0xCCF7FF);

    m_select = new QPushButton(StringText(IDS_SELECT_PST), this);
    place(m_select, email_recovery::kSelect);
    m_find = new QPushButton(StringText(IDS_FIND_PST), this);
    place(m_find, email_recovery::kFind);
    for (QPushButton* b : {m_select, m_find}) b->setFont(m_app.m_fontBold14);
    connect(m_select, &QPushButton::clicked, this, [this] { OnSelectFile(); });
    connect(m_find, &QPushButton::clicked, this, [this] { OnFindFile(); });

    m_hint = new QLabel(this);
    place(m_hint, email_recovery::kHint);
    m_start = new QPushButton(QStringLiteral("Start Recovery"), this);
    place(m_start, email_recovery::kStart);
    m_start->setFont(m_app.m_fontBold20);
    m_start->setEnabled(false);
    connect(m_start, &QPushButton::clicked, this, [this] { OnStartRecovery(); });
}

void CEmailRecovery::OnInitDialog() {
    m_hint->setText(StringText(IDS_FIND_PST_HINT));
    m_radioPst->setChecked(true);
    m_bPstMode = 1;
    m_strPstFilePath.clear();
    m_strDbxFilePath.clear();
}

void CEmailRecovery::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
}

void CEmailRecovery::ShowMode() {
    const bool pst = m_bPstMode != 0;
    m_hint->setText(StringText(pst ? IDS_FIND_PST_HINT : IDS_FIND_DBX_HINT));
    m_prompt->setText(StringText(pst ? IDS_PST_SELECT_PROMPT : IDS_DBX_SELECT_PROMPT));
    m_select->setText(StringText(pst ? IDS_SELECT_PST : IDS_SELECT_DBX));
    m_find->setText(StringText(pst ? IDS_FIND_PST : IDS_FIND_DBX));
    const QString& path = pst ? m_strPstFilePath : m_strDbxFilePath;
    m_path->setText(path);
    m_start->setEnabled(!path.isEmpty());
}

void CEmailRecovery::OnMicrosoftOutlook() {
    m_bPstMode = 1;
    ShowMode();
}

void CEmailRecovery::OnOutlookExpress() {
    m_bPstMode = 0;
    ShowMode();
}

QString CEmailRecovery::DbxStartFolder() const {
    const QString home = QString::fromStdString(UserHomeFolder().string());
    CRegistry reg;
    if (!reg.Open(HKEY_CURRENT_USER, email_recovery::kIdentitiesKey)) return home;
    std::string identity;
    reg.ReadString(email_recovery::kDefaultUserValue, identity);
    std::string root;
    if (reg.Open(HKEY_CURRENT_USER,
                 std::string(email_recovery::kIdentitiesKey) + "\\" + identity + email_recovery::kOeKeyTail))
        reg.ReadString(email_recovery::kStoreRootValue, root);
    if (root.empty() && reg.Open(HKEY_CURRENT_USER, email_recovery::kWindowsMailKey))
        reg.ReadString(email_recovery::kStoreRootValue, root);
    std::error_code ec;
    if (!root.empty() && fs::is_directory(root, ec)) return QString::fromStdString(root);
    return home;
}

void CEmailRecovery::OnSelectFile() {
    const ChooseFileHook& choose = email_recovery::g_chooseFileHook ? email_recovery::g_chooseFileHook
                                                                    : email_recovery::DefaultChooser;
    if (m_bPstMode) {
        m_session.m_strPstBaseName.clear();
        m_strPstFilePath.clear();
        const QString path = choose(this, email_recovery::BothCaseFilter(StringText(IDS_PST_FILTER)),
                                    QString::fromStdString(UserHomeFolder().string()));
        if (path.isEmpty()) return;
        m_strPstFilePath = path;
        AcceptPstFile(path);
        return;
    }
    m_session.m_arrDbxFiles.clear();
    m_strDbxFilePath.clear();
    const QString path = choose(nullptr, email_recovery::BothCaseFilter(StringText(IDS_DBX_FILTER)), DbxStartFolder());
    if (path.isEmpty()) return;
    m_strDbxFilePath = path;
    AcceptDbxFile(path);
}

void CEmailRecovery::OnFindFile() {
    CFindDBXPST dialog(m_bPstMode, window());
    const int result = email_recovery::g_findDialogHook ? email_recovery::g_findDialogHook(dialog) : dialog.DoModal();
    if (result != IDOK) return;
    const QString chosen = dialog.ChosenPath();
    (m_bPstMode ? m_strPstFilePath : m_strDbxFilePath) = chosen;
    if (chosen.isEmpty()) {
        m_start->setEnabled(false);
        return;
    }
    if (m_bPstMode) {
        m_session.m_strPstBaseName.clear();
        m_path->setText(chosen);
        AcceptPstFile(chosen);
    } else {
        m_session.m_arrDbxFiles.clear();
        m_path->setText(chosen);
        AcceptDbxFile(chosen);
    }
}

bool CEmailRecovery::AcceptPstFile(const QString& path) {
    m_session.pst.m_strPstSource = path.toStdString();
    m_session.m_strPstOutputPath = path.toStdString();
    if (!email_recovery::EndsWithNoCase(path, ".pst")) return false;
    m_path->setText(path);
    const std::string base = email_recovery::BaseName(path);
    m_session.m_strPstBaseName = base;
    m_session.m_strPstOutputFolder = email_recovery::FolderOf(path);
    m_session.m_strPstOutputPath = m_session.m_strPstOutputFolder / (LoadString(IDS_RECOVERED) + " " + base + ".pst");
    m_start->setEnabled(true);
    return true;
}

bool CEmailRecovery::AcceptDbxFile(const QString& path) {
    if (!email_recovery::EndsWithNoCase(path, ".dbx") && !email_recovery::EndsWithNoCase(path, ".mbx")) return false;
    m_path->setText(path);
    Filedetails details;
    details.strFileName = email_recovery::BaseName(path) + ".dbx";
    details.strPath = path.toStdString();
    m_session.m_arrDbxFiles.push_back(std::move(details));
    m_session.m_strPstOutputFolder = email_recovery::FolderOf(path);
    m_start->setEnabled(true);
    return true;
}

fs::path CEmailRecovery::MakeWorkingFolder(const char* leaf) {
    std::error_code ec;
    const fs::path& current = m_session.m_strEmailTempFolder;
    if (!current.empty() && IsOwnTempPath(current)) {
        if (current.filename() == leaf && fs::is_directory(current, ec)) return current;
        // The other road's folder from an earlier start: its private parent goes.
        DeleteFolderTree(current.parent_path());
    }
    const fs::path parent = MakePrivateTempDir(email_recovery::kTempPrefix);
    if (parent.empty()) return {};
    const fs::path folder = parent / leaf;
    if (::mkdir(folder.c_str(), 0700) != 0 && !fs::is_directory(folder, ec)) return {};
    return folder;
}

void CEmailRecovery::OnStartRecovery() {
    const bool pst = m_bPstMode != 0;
    // A folder that cannot be made is left to the screens to notice.
    m_session.m_strEmailTempFolder = MakeWorkingFolder(pst ? email_recovery::kPstWorkFolder
                                                           : email_recovery::kDbxWorkFolder);
    CZOKRADlg* main = CZOKRADlg::Current();
    if (pst) {
        m_app.State().start.m_nMainTab = TAB_RECOVERY;
        if (main) main->CloseOptionPanel();
        QWidget* parent = main ? static_cast<QWidget*>(main) : window();
        int result = IDCANCEL;
        if (email_recovery::g_analyzeHook) {
            result = email_recovery::g_analyzeHook(m_session.pst, parent, this);
        } else {
            CAnalyzePST analysis(m_session.pst, parent, this);
            result = analysis.DoModal();
        }
        if (result != IDOK) {
            // The file was refused: no screen will use the working folder.
            ReleaseEmailWorkFolder(m_session);
            return;
        }
        PumpMessages();
        HandOver(true);
        return;
    }
    if (email_recovery::g_oeOpenHook && email_recovery::g_oeOpenHook()) {
        ShowMessage(this, StringText(IDS_OE_OPEN_CANNOT_RUN), IDB_MSG_INFO, MSGBOX_OK);
        return;
    }
    m_app.State().start.m_nMainTab = TAB_RECOVERY;
    if (main) main->CloseOptionPanel();
    HandOver(false);
}

void CEmailRecovery::HandOver(bool pst) {
    m_app.State().start.m_bMainWindowIdle = 0;
    if (pst) {
        CScreenNavigator::Instance().SetNext([](CZOKRAApp& app) { RunPstRecoveryScreen(app, CurrentEmailSession()); });
    } else {
        CScreenNavigator::Instance().SetNext(
            [](CZOKRAApp& app) { RunOutlookExpressScreen(app, CurrentEmailSession()); });
    }
    if (CZOKRADlg* main = CZOKRADlg::Current()) main->CloseWithParent();
}

}  // namespace morvane
