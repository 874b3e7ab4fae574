#include "gui/email/PstSaveDialogs.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "app/AppState.h"
#include "gui/email/EmailScreens.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {

// Dialog sizes in dialog units.
constexpr int kPstSaveDlgCx = 300, kPstSaveDlgCy = 180;
constexpr int kPstDetailsDlgCx = 350, kPstDetailsDlgCy = 240;
constexpr int kPstEmlMsgDlgCx = 250, kPstEmlMsgDlgCy = 125;

// Control ids.
enum : int {
    IDC_PSTDLG_TITLE = 1093,
    IDC_PSTDLG_SAVE_PST = 1404,
    IDC_PSTDLG_SAVE_EML = 1405,
    IDC_PSTDLG_SAVE_MSG = 1406,
    IDC_PSTDLG_FOLDER = 1034,
    IDC_PSTDLG_BROWSE = 1059,
    IDC_PSTDLG_GROUP = 1036,
    IDC_PSTDLG_RESULT = 1408,
    IDC_PSTDLG_FOLDER_LINK = 1409,
    IDC_PSTDLG_IMPORT_LINK = 1410,
    IDC_PSTDLG_SOURCE_NAME = 1412,
    IDC_PSTDLG_OUTPUT_NAME = 1413,
    IDC_PSTDLG_SOURCE_SIZE = 1414,
    IDC_PSTDLG_OUTPUT_SIZE = 1415,
};

// The help context of the PST recovery screen.
constexpr int kPstDialogsHelpContext = 150;

std::function<QString(QWidget*)> g_pstFolderChooser;
std::function<void(const QString&)> g_pstFolderOpener;

QString PstDlgText(unsigned id) { return QString::fromStdString(LoadString(id)); }
QString PstDlgPathText(const fs::path& p) { return QString::fromStdString(p.string()); }

// The shared fonts of the application object, or their like when none runs.
QFont PstDlgBold16() { return CZOKRAApp::Instance() ? CZOKRAApp::Instance()->m_fontBold16 : ArialFont(16, true); }
QFont PstDlgBold14() { return CZOKRAApp::Instance() ? CZOKRAApp::Instance()->m_fontBold14 : ArialFont(14, true); }
QFont PstDlgLink14() {
    return CZOKRAApp::Instance() ? CZOKRAApp::Instance()->m_fontLink14 : ArialFont(14, false, false, true);
}

// Caption-less dialog frame: size, template font, black frame, title strip.
void PstDlgFrame(CGradientDialog* dlg, unsigned templateId, int cx, int cy) {
    dlg->setObjectName(QString::number(templateId));
    dlg->setFixedSize(DluToPixels(0, 0, cx, cy).size());
    dlg->setFont(DialogFont());
    dlg->SetBlackFrame(true);
    auto* title = new CDragTitle(dlg, IDC_PSTDLG_TITLE);
    title->setGeometry(DluToPixels(0, 0, cx, 22));
}

// A plain static over the dialog's background; id 0 leaves it unnamed.
QLabel* PstDlgLabel(QWidget* parent, int id, const QString& text, int x, int y, int cx, int cy) {
    auto* l = new QLabel(text, parent);
    if (id) l->setObjectName(ControlName(id));
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(DluToPixels(x, y, cx, cy));
    return l;
}

QGroupBox* PstDlgGroup(QWidget* parent, int id, const QString& text, int x, int y, int cx, int cy) {
    auto* g = new QGroupBox(text, parent);
    if (id) g->setObjectName(ControlName(id));
    g->setGeometry(DluToPixels(x, y, cx, cy));
    g->lower();
    return g;
}

QPushButton* PstDlgButton(QWidget* parent, int id, const QString& text, int x, int y, int cx, int cy) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(ControlName(id));
    b->setGeometry(DluToPixels(x, y, cx, cy));
    return b;
}

// A folder path with exactly one trailing '/'.
std::string PstFolderWithSeparator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Log texts come from recovered items: control characters other than tab
// (line breaks above all) become blanks, so one row stays one log line.
std::string PstLogLineText(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) c = ' ';
    }
    return text;
}

}  // namespace

// ---- Save options ---------------------------------------------------------------

CSavePSTDlg::CSavePSTDlg(EmailSession& session, int* pResult, QWidget* parent)
    : CGradientDialog(parent), m_session(session), m_pResult(pResult) {
    if (m_pResult) *m_pResult = -1;
    PstDlgFrame(this, 295, kPstSaveDlgCx, kPstSaveDlgCy);

    PstDlgLabel(this, 0, QStringLiteral("Select 'Save As' option and 'Destination Path' to save recovered PST file."),
                10, 30, 280, 10);
    PstDlgGroup(this, 0, QStringLiteral("Save As"), 10, 44, 280, 36);
    auto radio = [this](int id, const QString& text, int x) {
        auto* r = new QRadioButton(text, this);
        r->setObjectName(ControlName(id));
        r->setGeometry(DluToPixels(x, 59, 80, 10));
        return r;
    };
    m_pRadioPst = radio(IDC_PSTDLG_SAVE_PST, QStringLiteral("Save as PST"), 20);
    m_pRadioEml = radio(IDC_PSTDLG_SAVE_EML, QStringLiteral("Save as EML"), 110);
    m_pRadioMsg = radio(IDC_PSTDLG_SAVE_MSG, QStringLiteral("Save as MSG"), 200);
    m_pRadioPst->setChecked(true);

    PstDlgLabel(this, 0, QStringLiteral("Destination Path :"), 10, 94, 100, 9);
    m_pEditFolder = new QLineEdit(this);
    m_pEditFolder->setObjectName(ControlName(IDC_PSTDLG_FOLDER));
    m_pEditFolder->setReadOnly(true);
    m_pEditFolder->setEnabled(false);
    m_pEditFolder->setGeometry(DluToPixels(10, 105, 250, 14));
    QPushButton* browse = PstDlgButton(this, IDC_PSTDLG_BROWSE, QStringLiteral("..."), 266, 105, 24, 14);
    browse->setAutoDefault(false);

    m_pBtnOK = PstDlgButton(this, IDOK, QStringLiteral("OK"), 186, 158, 50, 14);
    m_pBtnOK->setDefault(true);
    m_pBtnOK->setEnabled(false);
    QPushButton* cancel = PstDlgButton(this, IDCANCEL, QStringLiteral("Cancel"), 240, 158, 50, 14);
    cancel->setAutoDefault(false);

    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_pBtnOK, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CSavePSTDlg::SetFolderChooser(std::function<QString(QWidget* parent)> chooser) {
    g_pstFolderChooser = std::move(chooser);
}

void CSavePSTDlg::OnBrowse() {
    const QString chosen = g_pstFolderChooser ? g_pstFolderChooser(this)
                                              : AskFolder(this, PstDlgText(IDS_SELECT_DESTINATION), m_strFolder);
    if (chosen.isEmpty()) return;
    m_strFolder = chosen;
    m_pEditFolder->setText(chosen);
    m_pBtnOK->setEnabled(true);
}

int CSavePSTDlg::SelectedKind() const {
    if (m_pRadioPst->isChecked()) return pst::PST_SAVE_NEW_PST;
    if (m_pRadioEml->isChecked()) return pst::PST_SAVE_EML;
    return pst::PST_SAVE_MSG;
}

void CSavePSTDlg::OnOK() {
    if (!m_pBtnOK->isEnabled() || m_strFolder.isEmpty()) return;
    // The session changes only on OK: a browse followed by Cancel leaves the
    // previous choice in place.
    const std::string folder = PstFolderWithSeparator(m_strFolder.toStdString());
    const int kind = SelectedKind();
    m_session.pst.m_nPstSaveKind = kind;
    m_session.m_strPstOutputFolder = folder;
    m_session.m_strPstOutputPath = folder + LoadString(IDS_RECOVERED) + " " + m_session.m_strPstBaseName + ".pst";
    if (m_pResult) *m_pResult = kind;
    done(IDOK);
}

void CSavePSTDlg::OnCancel() {
    if (m_pResult) *m_pResult = -1;
    done(IDCANCEL);
}

// ---- Sizes ------------------------------------------------------------------------

std::string GetFileSizeText(uint64_t size) { return CutSizeText(size, SizeUnitStyle::Spaced); }

std::string GetFileSizeText(const fs::path& file) {
    // Only a regular file is measured: anything else (missing, a folder, a
    // pipe that would block an open) counts as 0.
    std::error_code ec;
    uint64_t size = 0;
    if (fs::is_regular_file(file, ec)) {
        const uintmax_t n = fs::file_size(file, ec);
        if (!ec) size = n;
    }
    return GetFileSizeText(size);
}

// ---- How a save ended ------------------------------------------------------------

std::string PstNotSavedLine(const mapi::PstExportLogEntry& entry) {
    std::string line = LoadString(IDS_PST_NOT_SAVED_ITEM);
    size_t from = 0;
    for (const std::string* part : {&entry.name, &entry.folder, &entry.reason}) {
        const size_t at = line.find("%s", from);
        if (at == std::string::npos) break;
        line.replace(at, 2, *part);
        from = at + part->size();  // a "%s" inside a name stays as it is
    }
    return PstLogLineText(line);
}

int PstItemsNotSaved(const mapi::PstExportCounts& counts) { return counts.failed + counts.notWritten; }

PstSaveOutcome ClassifyPstSave(const mapi::PstExportResult& result) {
    const bool problem = !result.started || !result.error.empty() || PstItemsNotSaved(result.counts) > 0;
    if (result.counts.Saved() == 0) return problem ? PstSaveOutcome::Failed : PstSaveOutcome::NothingToSave;
    return problem ? PstSaveOutcome::Partial : PstSaveOutcome::Saved;
}

QString PstSaveProblemText(const mapi::PstExportResult& result, size_t maxReasons, bool withError) {
    QStringList lines;
    if (result.counts.Saved() == 0) lines << PstDlgText(IDS_PST_SAVE_FAILED);
    if (withError && !result.error.empty()) lines << QString::fromStdString(result.error);
    const int notSaved = PstItemsNotSaved(result.counts);
    if (notSaved > 0)
        lines << PstDlgText(IDS_PST_ITEMS_NOT_SAVED).replace(QStringLiteral("%d"), QString::number(notSaved));
    for (size_t i = 0; i < result.log.size() && i < maxReasons; ++i) {
        const mapi::PstExportLogEntry& e = result.log[i];
        lines << QString::fromStdString(PstNotSavedLine(e));
    }
    return lines.join(QLatin1Char('\n'));
}

std::vector<std::string> PstSaveProblemLogLines(const mapi::PstExportResult& result) {
    std::vector<std::string> lines;
    if (!result.error.empty()) lines.push_back(PstLogLineText(result.error));
    const int notSaved = PstItemsNotSaved(result.counts);
    if (notSaved > 0) {
        std::string count = LoadString(IDS_PST_ITEMS_NOT_SAVED);
        const size_t at = count.find("%d");
        if (at != std::string::npos) count.replace(at, 2, std::to_string(notSaved));
        lines.push_back(count);
    }
    for (const mapi::PstExportLogEntry& e : result.log) lines.push_back(PstNotSavedLine(e));
    return lines;
}

QString PstDetailsResultText(const std::string& baseName, const mapi::PstExportResult& result) {
    const QString base = QString::fromStdString(baseName);
    const int notSaved = PstItemsNotSaved(result.counts);
    if (notSaved > 0)
        return base + PstDlgText(IDS_PST_PARTLY_RECOVERED).replace(QStringLiteral("%d"), QString::number(notSaved));
    if (!result.error.empty()) return base + PstDlgText(IDS_PST_STOPPED_PARTLY);
    return base + PstDlgText(IDS_PST_RECOVERED);
}

// ---- Details after a new PST ---------------------------------------------------

CRecoveryDetailsDlgPST::CRecoveryDetailsDlgPST(const EmailSession& session, const mapi::PstExportCounts& counts,
                                               QWidget* parent, const QString& resultText)
    : CGradientDialog(parent) {
    PstDlgFrame(this, 296, kPstDetailsDlgCx, kPstDetailsDlgCy);
    const QString base = QString::fromStdString(session.m_strPstBaseName);

    PstDlgGroup(this, IDC_PSTDLG_GROUP, QStringLiteral("Recovery Details"), 4, 35, 342, 180)->setFont(PstDlgBold16());
    PstDlgGroup(this, 0, QString(), 8, 124, 334, 55);
    PstDlgLabel(this, IDC_PSTDLG_RESULT, resultText.isEmpty() ? base + PstDlgText(IDS_PST_RECOVERED) : resultText, 9,
                49, 331, 19)
        ->setWordWrap(true);

    PstDlgLabel(this, 0, QStringLiteral("If you wish to see recovered emails in MS Outlook,"), 9, 74, 166, 8);
    auto* import = new CLinkLabel(QStringLiteral("Import"), this, IDC_PSTDLG_IMPORT_LINK);
    import->setFont(PstDlgLink14());
    import->setGeometry(DluToPixels(176, 73, 21, 10));
    import->resize(std::max(import->width(), import->sizeHint().width()), import->height());
    connect(import, &CLinkLabel::clicked, this, [] {
        if (CZOKRAApp* app = CZOKRAApp::Instance()) OpenHelpContext(app->State(), kPstDialogsHelpContext);
    });
    // The link font is larger than the template's: the text after the link
    // starts where the link ends.
    QLabel* after = PstDlgLabel(this, 0, QStringLiteral("the recovered file in MS Outlook."), 197, 74, 106, 8);
    after->move(std::max(after->x(), import->geometry().right() + 4), after->y());
    after->resize(std::max(after->width(), after->sizeHint().width()), after->height());

    const std::string output = session.m_strPstOutputPath.string();
    const size_t slash = output.find_last_of('/');
    const std::string outputName = slash == std::string::npos ? output : output.substr(slash + 1);
    PstDlgLabel(this, IDC_PSTDLG_SOURCE_NAME, base + QStringLiteral(".pst"), 9, 90, 250, 8);
    PstDlgLabel(this, IDC_PSTDLG_SOURCE_SIZE,
                QString::fromStdString(GetFileSizeText(fs::path(session.pst.m_strPstSource))), 263, 90, 75, 8);
    PstDlgLabel(this, IDC_PSTDLG_OUTPUT_NAME, QString::fromStdString(outputName), 9, 104, 250, 8);
    PstDlgLabel(this, IDC_PSTDLG_OUTPUT_SIZE, QString::fromStdString(GetFileSizeText(session.m_strPstOutputPath)), 263,
                105, 75, 8);

    // The counts of this save alone.
    struct CountRow {
        int labelId;
        const char* label;
        int valueId;
        int count;
        int x, y, valueX, valueCx;
    };
    const CountRow rows[] = {
        {1416, "Emails       : ", 1419, counts.mails, 15, 138, 79, 76},
        {1417, "Tasks        : ", 1420, counts.tasks, 15, 152, 79, 76},
        {1418, "Contacts : ", 1421, counts.contacts, 15, 165, 79, 76},
        {1422, "Notes :", 1425, counts.notes, 198, 138, 263, 74},
        {1423, "Journals : ", 1426, counts.journals, 198, 152, 263, 74},
        {1424, "Calendar : ", 1427, counts.appointments, 198, 165, 263, 74},
    };
    for (const CountRow& r : rows) {
        PstDlgLabel(this, r.labelId, QString::fromLatin1(r.label), r.x, r.y, 56, 8)->setFont(PstDlgBold14());
        PstDlgLabel(this, r.valueId, QString::number(r.count), r.valueX, r.y, r.valueCx, 8);
    }

    QPushButton* close = PstDlgButton(this, IDCANCEL, QStringLiteral("Close"), 150, 222, 50, 14);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

// ---- Details after EML or MSG files --------------------------------------------

CRecoveryDetailsEmlMsg::CRecoveryDetailsEmlMsg(const EmailSession& session, int saveKind, fs::path outputFolder,
                                               QWidget* parent, const QString& resultText)
    : CGradientDialog(parent), m_outputFolder(std::move(outputFolder)) {
    PstDlgFrame(this, 297, kPstEmlMsgDlgCx, kPstEmlMsgDlgCy);

    auto* picture = new QLabel(this);
    picture->setPixmap(QPixmap::fromImage(LoadBitmapResource(IDB_MSG_INFO)));
    picture->setGeometry(DluToPixels(10, 42, 35, 33));
    picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const bool eml = saveKind == pst::PST_SAVE_EML;
    const QString result = !resultText.isEmpty()
                               ? resultText
                               : QString::fromStdString(session.m_strPstBaseName) + PstDlgText(IDS_PST_RECOVERED) +
                                     QStringLiteral(" ") + PstDlgText(eml ? IDS_SAVED_AS_EML : IDS_SAVED_AS_MSG);
    PstDlgLabel(this, IDC_PSTDLG_RESULT, result, 60, 41, 181, 26)->setWordWrap(true);

    auto* link = new CLinkLabel(PstDlgText(eml ? IDS_VIEW_SAVED_EML : IDS_VIEW_SAVED_MSG), this,
                                IDC_PSTDLG_FOLDER_LINK);
    link->setFont(PstDlgLink14());
    link->setGeometry(DluToPixels(60, 78, 135, 10));
    link->resize(std::max(link->width(), link->sizeHint().width()), link->height());
    connect(link, &CLinkLabel::clicked, this, [this] {
        // No folder: nothing to open (an empty path would open the working folder).
        if (!m_outputFolder.empty()) {
            const QString folder = PstDlgPathText(m_outputFolder);
            if (g_pstFolderOpener) g_pstFolderOpener(folder);
            else QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        }
        update();
    });

    QPushButton* close = PstDlgButton(this, IDCANCEL, QStringLiteral("Close"), 96, 105, 50, 14);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

void CRecoveryDetailsEmlMsg::SetFolderOpener(std::function<void(const QString& folder)> opener) {
    g_pstFolderOpener = std::move(opener);
}

// ---- Program log -----------------------------------------------------------------

std::vector<std::pair<std::string, bool>> PstLogProgramLines(const std::vector<pst::LoginfoPST>& log) {
    std::vector<std::pair<std::string, bool>> lines;
    lines.emplace_back(LoadString(IDS_EMAIL_RECOVERY) + " " + LoadString(IDS_STARTED), true);
    for (size_t i = 1; i < log.size(); ++i) {
        const pst::LoginfoPST& row = log[i];
        if (row.strLabel.empty() || row.strValue.empty()) continue;
        lines.emplace_back(PstLogLineText(row.strLabel + row.strValue), false);
        if (!row.strCount.empty())
            lines.emplace_back(PstLogLineText(LoadString(IDS_REPORT_ATTACHMENTS) + row.strCount), false);
        if (!row.strStatus.empty()) lines.emplace_back(PstLogLineText(row.strStatus), false);
    }
    return lines;
}

}  // namespace morvane
