#include "gui/email/OeSaveDialog.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "gui/start/Screens.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiFonts.h"
#include "res/StringIds.h"

namespace morvane {

namespace {
namespace oe_save_dialog {

std::mutex g_clockMutex;
std::function<std::time_t()> g_clock;

std::time_t TimeNow() {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    return g_clock ? g_clock() : std::time(nullptr);
}

// The dialog's texts (template 292).
const char* const kGroupText = "Save File Option";
const char* const kAsText = "Save As";
const char* const kHintText = "Choose destination path to save mail(s) as EML file(s) or as DBX file.";
const char* const kEmlText = "Save as EML";
const char* const kDbxText = "Save as DBX";
const char* const kVistaText = "(This option is not available in Vista)";
const char* const kPathText = "Path : ";

}  // namespace oe_save_dialog
}  // namespace

std::string OeOutputFolderTime(std::time_t t) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&t, &local);
    const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d.%02d.%02d", local.tm_mday,
                  kMonths[static_cast<size_t>(local.tm_mon) % 12], local.tm_year + 1900, hour12, local.tm_min,
                  local.tm_sec);
    return buf;
}

bool IsWindowsVista() { return false; }

void CSaveFileDlg::SetClock(std::function<std::time_t()> clock) {
    std::lock_guard<std::mutex> lock(oe_save_dialog::g_clockMutex);
    oe_save_dialog::g_clock = std::move(clock);
}

CSaveFileDlg::CSaveFileDlg(OeSaveOptions& options, QWidget* parent) : CGradientDialog(parent), m_options(options) {
    setObjectName(QStringLiteral("292"));
    setWindowTitle(QString::fromUtf8(oe_save_dialog::kGroupText));
    resize(DluToPixels(0, 0, 279, 180).size());

    auto place = [](QWidget* w, int id, int x, int y, int cx, int cy) {
        if (id > 0) w->setObjectName(ControlName(id));
        w->setGeometry(DluToPixels(x, y, cx, cy));
    };
    m_group = new QGroupBox(QString::fromUtf8(oe_save_dialog::kGroupText), this);
    place(m_group, IDC_OESAVE_GROUP, 7, 7, 265, 140);
    auto* saveAs = new QGroupBox(QString::fromUtf8(oe_save_dialog::kAsText), this);
    place(saveAs, -1, 15, 45, 249, 45);
    auto* hint = new QLabel(QString::fromUtf8(oe_save_dialog::kHintText), this);
    hint->setWordWrap(true);
    place(hint, IDC_OESAVE_HINT, 15, 20, 249, 20);
    m_radioEml = new QRadioButton(QString::fromUtf8(oe_save_dialog::kEmlText), this);
    place(m_radioEml, IDC_OESAVE_EML, 25, 58, 100, 12);
    m_radioDbx = new QRadioButton(QString::fromUtf8(oe_save_dialog::kDbxText), this);
    place(m_radioDbx, IDC_OESAVE_DBX, 140, 58, 100, 12);
    m_vistaNote = new QLabel(QString::fromUtf8(oe_save_dialog::kVistaText), this);
    place(m_vistaNote, IDC_OESAVE_VISTA_NOTE, 140, 72, 120, 12);
    m_vistaNote->hide();
    auto* pathLabel = new QLabel(QString::fromUtf8(oe_save_dialog::kPathText), this);
    place(pathLabel, IDC_OESAVE_PATH_LABEL, 15, 105, 30, 12);
    m_editPath = new QLineEdit(this);
    // Only "..." chooses the folder: the field looks as read-only as it is,
    // on the dialog's face colour instead of an edit field's white.
    m_editPath->setReadOnly(true);
    QPalette readOnly = m_editPath->palette();
    readOnly.setColor(QPalette::Base, readOnly.color(QPalette::Window));
    m_editPath->setPalette(readOnly);
    place(m_editPath, IDC_OESAVE_PATH, 47, 103, 190, 14);
    m_btnBrowse = new QPushButton(QStringLiteral("..."), this);
    place(m_btnBrowse, IDC_OESAVE_BROWSE, 241, 103, 23, 14);
    m_btnOk = new QPushButton(QStringLiteral("OK"), this);
    place(m_btnOk, IDOK, 160, 155, 50, 16);
    m_btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(m_btnCancel, IDCANCEL, 218, 155, 50, 16);

    connect(m_btnBrowse, &QPushButton::clicked, this, &CSaveFileDlg::OnBrowse);
    connect(m_btnOk, &QPushButton::clicked, this, &CSaveFileDlg::OnOK);
    connect(m_btnCancel, &QPushButton::clicked, this, &CSaveFileDlg::reject);
    OnInitDialog();
}

void CSaveFileDlg::OnInitDialog() {
    m_group->setFont(ArialFont(16, true));
    m_radioEml->setChecked(true);
    m_btnOk->setEnabled(false);
    m_options.confirmed = 0;
    if (IsWindowsVista()) {
        m_radioDbx->setEnabled(false);
        m_vistaNote->show();
        m_vistaNote->setEnabled(false);
    }
}

void CSaveFileDlg::OnBrowse() {
    const QString chosen = AskFolder(this, StringText(IDS_SELECT_DESTINATION), QString());
    if (chosen.isEmpty()) return;
    std::string destination = chosen.toStdString();
    if (destination.back() != '/') destination += '/';
    m_options.destination = destination;
    m_options.outputFolder = destination;
    m_editPath->setText(QString::fromStdString(destination));
    m_btnOk->setEnabled(true);
}

void CSaveFileDlg::OnOK() {
    if (m_options.destination.empty()) return;
    m_options.confirmed = 1;
    m_options.outputFolder = m_options.destination + "Recovered File(" + OeOutputFolderTime(oe_save_dialog::TimeNow()) +
                             ")/";
    // An existing folder (a second OK within the same second) is used as it
    // is; a folder that cannot be made is reported by the writer.
    std::error_code ec;
    m_options.madeOutputFolder = std::filesystem::create_directory(m_options.outputFolder, ec);
    m_options.toStoreChoice = m_radioDbx->isChecked() ? 1 : 0;
    done(IDOK);
}

}  // namespace morvane
