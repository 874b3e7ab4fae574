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

// How a save ended, which decides what the screen says after it.
enum class PstSaveOutcome {
    Saved,          // every item handed to a writer was saved
    Partial,        // items were saved, others not or only in part, or the save stopped early
    Failed,         // nothing was saved and something failed (the output, items)
    NothingToSave,  // nothing failed and there was nothing to save
};
PstSaveOutcome ClassifyPstSave(const mapi::PstExportResult& result);

// "Not saved: <name> (folder <folder>): <reason>", on one line.
std::string PstNotSavedLine(const mapi::PstExportLogEntry& entry);
// "Partly saved: <name> (folder <folder>): <reason>", on one line.
std::string PstPartlySavedLine(const mapi::PstExportLogEntry& entry);

// Items handed to the save that are not in its output.
int PstItemsNotSaved(const mapi::PstExportCounts& counts);

// What the screen says after a save that did not save everything: "The
// deleted items could not be saved." when nothing was saved, the reason the
// save stopped (withError; the screen has shown it already when not), and
// the counts of items not saved and of items saved without part of what
// they hold.
QString PstSaveProblemText(const mapi::PstExportResult& result, bool withError);
// Every item not saved and every item saved in part, with its reason, one a
// line ("Not saved: ...", then "Partly saved: ...").
QString PstSaveProblemDetails(const mapi::PstExportResult& result);

// The box the screen shows after a save that did not save everything: the
// problem text (without the reason it stopped, shown as it came) with the
// items' lines as its details, which scroll however many there are. No box
// when there is nothing more to say.
void ShowPstSaveProblems(QWidget* parent, const mapi::PstExportResult& result);

// The program log lines of a save's problems: the reason it stopped, the
// counts of items not saved and saved in part, and one line per such item.
std::vector<std::string> PstSaveProblemLogLines(const mapi::PstExportResult& result);

// The result line of the details dialogs: "<base>.pst have been recovered."
// after a full save; after a partial one the items saved in full, in part
// and not at all, counted apart ("<base>.pst: 69 recovered, 2 partly
// recovered, 0 not saved."), or that the save stopped early.
QString PstDetailsResultText(const std::string& baseName, const mapi::PstExportResult& result);

// The details after a save into a new PST: names and sizes of the source
// and the output, and the six counts (mails, tasks, contacts, notes,
// journals, appointments) of this save. resultText replaces the result line
// ("<base>.pst have been recovered.") when not empty.
class CRecoveryDetailsDlgPST : public CGradientDialog {
    Q_OBJECT
public:
    CRecoveryDetailsDlgPST(const EmailSession& session, const mapi::PstExportCounts& counts, QWidget* parent = nullptr,
                           const QString& resultText = QString());
};

// The details after an EML or MSG save: its link opens outputFolder.
// resultText replaces the result line when not empty.
class CRecoveryDetailsEmlMsg : public CGradientDialog {
    Q_OBJECT
public:
    CRecoveryDetailsEmlMsg(const EmailSession& session, int saveKind, std::filesystem::path outputFolder,
                           QWidget* parent = nullptr, const QString& resultText = QString());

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
