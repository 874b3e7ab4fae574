#pragma once
// The dialogs around a save of recovered PST items: the save options
// (new PST, EML or MSG files, and the output folder), the details shown
// after a save, and the rows the PST recovery log adds to the program log.
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "email/PstExportDriver.h"
#include "gui/ui/GradientDialog.h"
#include "pst/PstRecoveryState.h"

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace morvane {

struct EmailSession;  // gui/email/EmailScreens.h

// The save options. pResult receives PST_SAVE_NEW_PST, PST_SAVE_EML or
// PST_SAVE_MSG on OK, -1 on Cancel. OK sets session.pst.m_nPstSaveKind,
// session.m_strPstOutputFolder (ends with '/') and
// session.m_strPstOutputPath ("<folder>/Recovered <base>.pst"; one '/'
// for the root folder).
class CSavePSTDlg : public CGradientDialog {
    Q_OBJECT
public:
    CSavePSTDlg(EmailSession& session, int* pResult, QWidget* parent = nullptr);

    // Tests: replaces the folder browser (returns "" for cancel); null
    // restores the program's folder dialog.
    static void SetFolderChooser(std::function<QString(QWidget* parent)> chooser);

    // The folder chosen so far ("" before a browse).
    QString ChosenFolder() const { return m_strFolder; }

public slots:
    void OnBrowse();
    void OnOK();      // ignored while OK is disabled
    void OnCancel();  // also Esc and closing the window
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

private:
    int SelectedKind() const;

    EmailSession& m_session;
    int* m_pResult;
    QString m_strFolder;
    QRadioButton* m_pRadioPst = nullptr;
    QRadioButton* m_pRadioEml = nullptr;
    QRadioButton* m_pRadioMsg = nullptr;
    QLineEdit* m_pEditFolder = nullptr;
    QPushButton* m_pBtnOK = nullptr;
};

// "1023 Bytes", "1.00 KB", "1023.99 KB", "2.50 GB" (two decimals, cut, not
// rounded). The path form measures the file: "0 Bytes" when it is missing.
std::string GetFileSizeText(uint64_t size);
std::string GetFileSizeText(const std::filesystem::path& file);

// The details after a save into a new PST: names and sizes of the source
// and the output, and the six counts (mails, tasks, contacts, notes,
// journals, appointments) of this save.
class CRecoveryDetailsDlgPST : public CGradientDialog {
    Q_OBJECT
public:
    CRecoveryDetailsDlgPST(const EmailSession& session, const mapi::PstExportCounts& counts, QWidget* parent = nullptr);
};

// The details after an EML or MSG save: its link opens outputFolder.
class CRecoveryDetailsEmlMsg : public CGradientDialog {
    Q_OBJECT
public:
    CRecoveryDetailsEmlMsg(const EmailSession& session, int saveKind, std::filesystem::path outputFolder,
                           QWidget* parent = nullptr);

    // Tests: replaces the desktop's folder opener; null restores it.
    static void SetFolderOpener(std::function<void(const QString& folder)> opener);

private:
    std::filesystem::path m_outputFolder;
};

// The lines the PST recovery log adds to the program log: the heading
// "Email Recovery Started", then one line per log row from index 1 on.
// Each pair: the text and whether it is a heading.
std::vector<std::pair<std::string, bool>> PstLogProgramLines(const std::vector<pst::LoginfoPST>& log);

}  // namespace morvane
