#pragma once
// CSaveFileDlg: the save options of the Outlook Express screen (template
// 292): EML files or "Save as DBX" (a new message store), and the
// destination folder, which the user has to choose with "..." before OK.
// OK makes the dated output folder "<destination>Recovered File(<time>)/".
#include <QString>

#include <ctime>
#include <functional>
#include <string>

#include "gui/ui/GradientDialog.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morvane {

// Control ids of the dialog.
enum : int {
    IDC_OESAVE_GROUP = 1036,
    IDC_OESAVE_HINT = 1402,
    IDC_OESAVE_EML = 1399,
    IDC_OESAVE_DBX = 1400,
    IDC_OESAVE_VISTA_NOTE = 1401,
    IDC_OESAVE_PATH_LABEL = 1390,
    IDC_OESAVE_PATH = 1034,
    IDC_OESAVE_BROWSE = 1059,
};

// What the dialog reads and sets (the screen's save members).
struct OeSaveOptions {
    std::string destination;   // chosen folder, ending in '/'
    std::string outputFolder;  // the dated output folder after OK, ending in '/'
    int toStoreChoice = 0;     // 0 EML files, 1 message store
    int confirmed = 0;         // the dialog was left with OK
    bool madeOutputFolder = false;  // OK made the output folder (it was not there before)
};

// The output folder's time text "%d-%b-%Y %I.%M.%S" of a local time, with
// English month names whatever the locale ("13-Dec-2013 07.55.28").
std::string OeOutputFolderTime(std::time_t t);

// False on this platform (the store choice is always offered).
bool IsWindowsVista();

class CSaveFileDlg : public CGradientDialog {
    Q_OBJECT
public:
    CSaveFileDlg(OeSaveOptions& options, QWidget* parent = nullptr);

    void OnInitDialog();
    void OnBrowse();
    void OnOK();

    // Tests: the clock of OK (null: the system clock).
    static void SetClock(std::function<std::time_t()> clock);

    QGroupBox* m_group = nullptr;
    QRadioButton* m_radioEml = nullptr;
    QRadioButton* m_radioDbx = nullptr;
    QLabel* m_vistaNote = nullptr;
    QLineEdit* m_editPath = nullptr;
    QPushButton* m_btnBrowse = nullptr;
    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnCancel = nullptr;

private:
    OeSaveOptions& m_options;
};

}  // namespace morvane
