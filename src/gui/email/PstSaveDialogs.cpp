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
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiArt.h"
#include "gui/ui/UiFonts.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace fs = std::filesystem;

namespace {
namespace pst_save_dialogs {

// Dialog sizes in dialog units.
constexpr int kSaveDlgCx = 300, kSaveDlgCy = 180;
constexpr int kDetailsDlgCx = 350, kDetailsDlgCy = 240;
constexpr int kEmlMsgDlgCx = 250, kEmlMsgDlgCy = 125;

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
constexpr int kHelpContext = 150;

std::function<QString(QWidget*)> g_folderChooser;
std::function<void(const QString&)> g_folderOpener;

QString LoadText(unsigned id) { return QString::fromStdString(LoadString(id)); }
QString PathText(const fs::path& p) { return QString::fromStdString(p.string()); }

// The shared fonts of the application object, or their like when none runs.
QFont Bold16() { return CZOKRAApp::Instance() ? CZOKRAApp::Instance()->m_fontBold16 : ArialFont(16, true); }
QFont Bold14() { return CZOKRAApp::Instance() ? CZOKRAApp::Instance()->m_fontBold14 : ArialFont(14, true); }
QFont Link14() {
    return CZOKRAApp::Instance() ? CZOKRAApp::Instance()->m_fontLink14 : ArialFont(14, false, false, true);
}

// Caption-less dialog frame: size, template font, black frame, title strip.
void NewFrame(CGradientDialog* dlg, unsigned templateId, int cx, int cy) {
    dlg->setObjectName(QString::number(templateId));
    dlg->setFixedSize(DluToPixels(0, 0, cx, cy).size());
    dlg->setFont(DialogFont());
    dlg->SetBlackFrame(true);
    auto* title = new CDragTitle(dlg, IDC_PSTDLG_TITLE);
    title->setGeometry(DluToPixels(0, 0, cx, 22));
}

// A plain static over the dialog's background; id 0 leaves it unnamed.
QLabel* NewLabel(QWidget* parent, int id, const QString& text, int x, int y, int cx, int cy) {
    auto* l = new QLabel(text, parent);
    if (id) l->setObjectName(ControlName(id));
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(DluToPixels(x, y, cx, cy));
    return l;
}

QGroupBox* Group(QWidget* parent, int id, const QString& text, int x, int y, int cx, int cy) {
    auto* g = new QGroupBox(text, parent);
    if (id) g->setObjectName(ControlName(id));
    g->setGeometry(DluToPixels(x, y, cx, cy));
    g->lower();
    return g;
}

QPushButton* NewButton(QWidget* parent, int id, const QString& text, int x, int y, int cx, int cy) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(ControlName(id));
    b->setGeometry(DluToPixels(x, y, cx, cy));
    return b;
}

// A folder path with exactly one trailing '/'.
std::string FolderWithSeparator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// Log texts come from recovered items: control characters other than tab
// (line breaks above all) become blanks, so one row stays one log line.
std::string LogLineText(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) c = ' ';
    }
    return text;
}

}  // namespace pst_save_dialogs
}  // namespace

// ---- Save options ---------------------------------------------------------------

CSavePSTDlg::CSavePSTDlg(EmailSession& session, int* pResult, QWidget* parent)
    : CGradientDialog(parent), m_session(session), m_pResult(pResult) {
    if (m_pResult) *m_pResult = -1;
    pst_save_dialogs::NewFrame(this, 295, pst_save_dialogs::kSaveDlgCx, pst_save_dialogs::kSaveDlgCy);

    pst_save_dialogs::NewLabel(
        this, 0, QStringLiteral("Select 'Save As' option and 'Destination Path' to save recovered PST file."), 10, 30,
        280, 10);
    pst_save_dialogs::Group(this, 0, QStringLiteral("Save As"), 10, 44, 280, 36);
    auto radio = [this](int id, const QString& text, int x) {
        auto* r = new QRadioButton(text, this);
        r->setObjectName(ControlName(id));
        r->setGeometry(DluToPixels(x, 59, 80, 10));
        return r;
    };
    m_pRadioPst = radio(pst_save_dialogs::IDC_PSTDLG_SAVE_PST, QStringLiteral("Save as PST"), 20);
    m_pRadioEml = radio(pst_save_dialogs::IDC_PSTDLG_SAVE_EML, QStringLiteral("Save as EML"), 110);
    m_pRadioMsg = radio(pst_save_dialogs::IDC_PSTDLG_SAVE_MSG, QStringLiteral("Save as MSG"), 200);
    m_pRadioPst->setChecked(true);

    pst_save_dialogs::NewLabel(this, 0, QStringLiteral("Destination Path :"), 10, 94, 100, 9);
    m_pEditFolder = new QLineEdit(this);
    m_pEditFolder->setObjectName(ControlName(pst_save_dialogs::IDC_PSTDLG_FOLDER));
    m_pEditFolder->setReadOnly(true);
    m_pEditFolder->setEnabled(false);
    m_pEditFolder->setGeometry(DluToPixels(10, 105, 250, 14));
    QPushButton* browse = pst_save_dialogs::NewButton(this, pst_save_dialogs::IDC_PSTDLG_BROWSE, QStringLiteral("..."),
                                                      266, 105, 24, 14);
    browse->setAutoDefault(false);

    m_pBtnOK = pst_save_dialogs::NewButton(this, IDOK, QStringLiteral("OK"), 186, 158, 50, 14);
    m_pBtnOK->setDefault(true);
    m_pBtnOK->setEnabled(false);
    QPushButton* cancel = pst_save_dialogs::NewButton(this, IDCANCEL, QStringLiteral("Cancel"), 240, 158, 50, 14);
    cancel->setAutoDefault(false);

    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_pBtnOK, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CSavePSTDlg::SetFolderChooser(std::function<QString(QWidget* parent)> chooser) {
    pst_save_dialogs::g_folderChooser = std::move(chooser);
}

void CSavePSTDlg::OnBrowse() {
    const QString chosen = pst_save_dialogs::g_folderChooser
                               ? pst_save_dialogs::g_folderChooser(this)
                               : AskFolder(this, pst_save_dialogs::LoadText(IDS_SELECT_DESTINATION), m_strFolder);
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
    const std::string folder = pst_save_dialogs::FolderWithSeparator(m_strFolder.toStdString());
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

namespace {
namespace pst_save_dialogs {

// A text of the table with its "%s" filled by name, folder and reason in turn.
std::string ItemLine(unsigned id, const mapi::PstExportLogEntry& entry) {
    std::string line = LoadString(id);
    size_t from = 0;
    for (const std::string* part : {&entry.name, &entry.folder, &entry.reason}) {
        const size_t at = line.find("%s", from);
        if (at == std::string::npos) break;
        line.replace(at, 2, *part);
        from = at + part->size();  // a "%s" inside a name stays as it is
    }
    return LogLineText(line);
}

// A text of the table with its "%d" filled by count.
std::string CountLine(unsigned id, int count) {
    std::string line = LoadString(id);
    const size_t at = line.find("%d");
    if (at != std::string::npos) line.replace(at, 2, std::to_string(count));
    return line;
}

// The counts of the items of a save that lack something: those not saved
// and those saved in part.
std::vector<std::string> ItemCountLines(const mapi::PstExportResult& result) {
    std::vector<std::string> lines;
    if (const int notSaved = PstItemsNotSaved(result.counts); notSaved > 0)
        lines.push_back(CountLine(IDS_PST_ITEMS_NOT_SAVED, notSaved));
    if (result.counts.partlySaved > 0)
        lines.push_back(CountLine(IDS_PST_ITEMS_PARTLY_SAVED, result.counts.partlySaved));
    return lines;
}

// One line per item not saved, then per item saved in part, with its reason.
std::vector<std::string> ItemReasonLines(const mapi::PstExportResult& result) {
    std::vector<std::string> lines;
    for (const mapi::PstExportLogEntry& entry : result.log) lines.push_back(PstNotSavedLine(entry));
    for (const mapi::PstExportLogEntry& entry : result.partlySaved) lines.push_back(PstPartlySavedLine(entry));
    return lines;
}

}  // namespace pst_save_dialogs
}  // namespace

std::string PstNotSavedLine(const mapi::PstExportLogEntry& entry) {
    return pst_save_dialogs::ItemLine(IDS_PST_NOT_SAVED_ITEM, entry);
}

std::string PstPartlySavedLine(const mapi::PstExportLogEntry& entry) {
    return pst_save_dialogs::ItemLine(IDS_PST_PARTLY_SAVED_ITEM, entry);
}

int PstItemsNotSaved(const mapi::PstExportCounts& counts) { return counts.failed + counts.notWritten; }

PstSaveOutcome ClassifyPstSave(const mapi::PstExportResult& result) {
    const bool problem = !result.started || !result.error.empty() || PstItemsNotSaved(result.counts) > 0 ||
                         result.counts.partlySaved > 0;
    if (result.counts.Saved() == 0) return problem ? PstSaveOutcome::Failed : PstSaveOutcome::NothingToSave;
    return problem ? PstSaveOutcome::Partial : PstSaveOutcome::Saved;
}

QString PstSaveProblemText(const mapi::PstExportResult& result, bool withError) {
    QStringList lines;
    if (result.counts.Saved() == 0) lines << pst_save_dialogs::LoadText(IDS_PST_SAVE_FAILED);
    if (withError && !result.error.empty()) lines << QString::fromStdString(result.error);
    for (const std::string& line : pst_save_dialogs::ItemCountLines(result)) lines << QString::fromStdString(line);
    return lines.join(QLatin1Char('\n'));
}

QString PstSaveProblemDetails(const mapi::PstExportResult& result) {
    QStringList lines;
    for (const std::string& line : pst_save_dialogs::ItemReasonLines(result)) lines << QString::fromStdString(line);
    return lines.join(QLatin1Char('\n'));
}

void ShowPstSaveProblems(QWidget* parent, const mapi::PstExportResult& result) {
    // The reason the save stopped was shown as it came: a box with nothing
    // more to say is not shown.
    const QString text = PstSaveProblemText(result, false);
    if (text.isEmpty()) return;
    CMessageBox box(text, IDB_MSG_ERROR, MSGBOX_OK, parent);
    box.SetDetails(PstSaveProblemDetails(result));
    box.DoModal();
}

std::vector<std::string> PstSaveProblemLogLines(const mapi::PstExportResult& result) {
    std::vector<std::string> lines;
    if (!result.error.empty()) lines.push_back(pst_save_dialogs::LogLineText(result.error));
    for (std::string& line : pst_save_dialogs::ItemCountLines(result)) lines.push_back(std::move(line));
    for (std::string& line : pst_save_dialogs::ItemReasonLines(result)) lines.push_back(std::move(line));
    return lines;
}

QString PstDetailsResultText(const std::string& baseName, const mapi::PstExportResult& result) {
    const QString base = QString::fromStdString(baseName);
    const int notSaved = PstItemsNotSaved(result.counts);
    const int partly = result.counts.partlySaved;
    // The items saved in full, in part and not at all, counted apart.
    if (notSaved > 0 || partly > 0) {
        QString text = pst_save_dialogs::LoadText(IDS_PST_PARTLY_RECOVERED);
        for (const int count : {result.counts.Saved() - partly, partly, notSaved}) {
            const qsizetype at = text.indexOf(QStringLiteral("%d"));
            if (at >= 0) text.replace(at, 2, QString::number(count));
        }
        return base + text;
    }
    if (!result.error.empty()) return base + pst_save_dialogs::LoadText(IDS_PST_STOPPED_PARTLY);
    return base + pst_save_dialogs::LoadText(IDS_PST_RECOVERED);
}

// ---- Details after a new PST ---------------------------------------------------

CRecoveryDetailsDlgPST::CRecoveryDetailsDlgPST(const EmailSession& session, const mapi::PstExportCounts& counts,
                                               QWidget* parent, const QString& resultText)
    : CGradientDialog(parent) {
    pst_save_dialogs::NewFrame(this, 296, pst_save_dialogs::kDetailsDlgCx, pst_save_dialogs::kDetailsDlgCy);
    const QString base = QString::fromStdString(session.m_strPstBaseName);

    pst_save_dialogs::Group(this, pst_save_dialogs::IDC_PSTDLG_GROUP, QStringLiteral("Recovery Details"), 4, 35, 342,
                            180)
        ->setFont(pst_save_dialogs::Bold16());
    pst_save_dialogs::Group(this, 0, QString(), 8, 124, 334, 55);
    pst_save_dialogs::NewLabel(this, pst_save_dialogs::IDC_PSTDLG_RESULT,
                               resultText.isEmpty() ? base + pst_save_dialogs::LoadText(IDS_PST_RECOVERED) : resultText,
                               9, 49, 331, 19)
        ->setWordWrap(true);

    pst_save_dialogs::NewLabel(this, 0, QStringLiteral("If you wish to see recovered emails in MS Outlook,"), 9, 74,
                               166, 8);
    auto* import = new CLinkLabel(QStringLiteral("Import"), this, pst_save_dialogs::IDC_PSTDLG_IMPORT_LINK);
    import->setFont(pst_save_dialogs::Link14());
    import->setGeometry(DluToPixels(176, 73, 21, 10));
    import->resize(std::max(import->width(), import->sizeHint().width()), import->height());
    connect(import, &CLinkLabel::clicked, this, [] {
        if (CZOKRAApp* app = CZOKRAApp::Instance()) OpenHelpContext(app->State(), pst_save_dialogs::kHelpContext);
    });
    // The link font is larger than the template's: the text after the link
    // starts where the link ends.
    QLabel* after = pst_save_dialogs::NewLabel(this, 0, QStringLiteral("the recovered file in MS Outlook."), 197, 74,
                                               106, 8);
    after->move(std::max(after->x(), import->geometry().right() + 4), after->y());
    after->resize(std::max(after->width(), after->sizeHint().width()), after->height());

    const std::string output = session.m_strPstOutputPath.string();
    const size_t slash = output.find_last_of('/');
    const std::string outputName = slash == std::string::npos ? output : output.substr(slash + 1);
    pst_save_dialogs::NewLabel(this, pst_save_dialogs::IDC_PSTDLG_SOURCE_NAME, base + QStringLiteral(".pst"), 9, 90,
                               250, 8);
    pst_save_dialogs::NewLabel(this, pst_save_dialogs::IDC_PSTDLG_SOURCE_SIZE,
                               QString::fromStdString(GetFileSizeText(fs::path(session.pst.m_strPstSource))), 263, 90,
                               75, 8);
    pst_save_dialogs::NewLabel(this, pst_save_dialogs::IDC_PSTDLG_OUTPUT_NAME, QString::fromStdString(outputName), 9,
                               104, 250, 8);
    pst_save_dialogs::NewLabel(this, pst_save_dialogs::IDC_PSTDLG_OUTPUT_SIZE,
                               QString::fromStdString(GetFileSizeText(session.m_strPstOutputPath)), 263, 105, 75, 8);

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
        pst_save_dialogs::NewLabel(this, r.labelId, QString::fromLatin1(r.label), r.x, r.y, 56, 8)
            ->setFont(pst_save_dialogs::Bold14());
        pst_save_dialogs::NewLabel(this, r.valueId, QString::number(r.count), r.valueX, r.y, r.valueCx, 8);
    }

    QPushButton* close = pst_save_dialogs::NewButton(this, IDCANCEL, QStringLiteral("Close"), 150, 222, 50, 14);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

// ---- Details after EML or MSG files --------------------------------------------

CRecoveryDetailsEmlMsg::CRecoveryDetailsEmlMsg(const EmailSession& session, int saveKind, fs::path outputFolder,
                                               QWidget* parent, const QString& resultText)
    : CGradientDialog(parent), m_outputFolder(std::move(outputFolder)) {
    pst_save_dialogs::NewFrame(this, 297, pst_save_dialogs::kEmlMsgDlgCx, pst_save_dialogs::kEmlMsgDlgCy);

    auto* picture = new QLabel(this);
    picture->setPixmap(QPixmap::fromImage(LoadBitmapResource(IDB_MSG_INFO)));
    picture->setGeometry(DluToPixels(10, 42, 35, 33));
    picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const bool eml = saveKind == pst::PST_SAVE_EML;
    const QString result = !resultText.isEmpty()
                               ? resultText
                               : QString::fromStdString(session.m_strPstBaseName) +
                                     pst_save_dialogs::LoadText(IDS_PST_RECOVERED) + QStringLiteral(" ") +
                                     pst_save_dialogs::LoadText(eml ? IDS_SAVED_AS_EML : IDS_SAVED_AS_MSG);
    pst_save_dialogs::NewLabel(this, pst_save_dialogs::IDC_PSTDLG_RESULT, result, 60, 41, 181, 26)->setWordWrap(true);

    auto* link = new CLinkLabel(pst_save_dialogs::LoadText(eml ? IDS_VIEW_SAVED_EML : IDS_VIEW_SAVED_MSG), this,
                                pst_save_dialogs::IDC_PSTDLG_FOLDER_LINK);
    link->setFont(pst_save_dialogs::Link14());
    link->setGeometry(DluToPixels(60, 78, 135, 10));
    link->resize(std::max(link->width(), link->sizeHint().width()), link->height());
    connect(link, &CLinkLabel::clicked, this, [this] {
        // No folder: nothing to open (an empty path would open the working folder).
        if (!m_outputFolder.empty()) {
            const QString folder = pst_save_dialogs::PathText(m_outputFolder);
            if (pst_save_dialogs::g_folderOpener) pst_save_dialogs::g_folderOpener(folder);
            else QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        }
        update();
    });

    QPushButton* close = pst_save_dialogs::NewButton(this, IDCANCEL, QStringLiteral("Close"), 96, 105, 50, 14);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
}

void CRecoveryDetailsEmlMsg::SetFolderOpener(std::function<void(const QString& folder)> opener) {
    pst_save_dialogs::g_folderOpener = std::move(opener);
}

// ---- Program log -----------------------------------------------------------------

std::vector<std::pair<std::string, bool>> PstLogProgramLines(const std::vector<pst::LoginfoPST>& log) {
    std::vector<std::pair<std::string, bool>> lines;
    lines.emplace_back(LoadString(IDS_EMAIL_RECOVERY) + " " + LoadString(IDS_STARTED), true);
    for (size_t i = 1; i < log.size(); ++i) {
        const pst::LoginfoPST& row = log[i];
        if (row.strLabel.empty() || row.strValue.empty()) continue;
        lines.emplace_back(pst_save_dialogs::LogLineText(row.strLabel + row.strValue), false);
        if (!row.strCount.empty())
            lines.emplace_back(pst_save_dialogs::LogLineText(LoadString(IDS_REPORT_ATTACHMENTS) + row.strCount), false);
        if (!row.strStatus.empty()) lines.emplace_back(pst_save_dialogs::LogLineText(row.strStatus), false);
    }
    return lines;
}

}  // namespace morvane
