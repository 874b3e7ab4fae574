#pragma once
// CFindDBXPST: the search dialog behind the e-mail page's "Find PST..." and
// "Find DBX..." (template 286). The user picks a place to look in (a mount
// point standing in for a drive, or a folder chosen with "Search in
// Folders"), whether to search its sub-folders, and presses Start; a worker
// walks the place (MailFileSearch.h) and every file found becomes a row:
// path, size text, creation time, creation time again ("Date") and the
// modification time. OK hands the upper selected row's path back.
//
// The worker never touches the dialog: found files and the end of the
// search reach it as queued calls through a job the two share. Stop and
// Cancel hold the worker at its next directory entry while they ask; Stop's
// Yes ends the search with its report, Cancel's Yes detaches the worker
// (it ends at its next entry and reports nothing) and closes the dialog at
// once. The dialog never waits for the worker.
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/ui/GradientDialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace morvane {

class CXColorListCtrl;
class CDragTitle;
struct FoundMailFile;
struct MailSearchStats;

// Control ids of the dialog.
enum : int {
    IDC_FIND_LOOK_IN = 1370,
    IDC_FIND_FILE_TYPE = 1371,
    IDC_FIND_SUB_FOLDERS = 1372,
    IDC_FIND_START = 1131,
    IDC_FIND_STOP = 1059,
    IDC_FIND_IN_FOLDERS = 1067,
    IDC_FIND_ANIMATION = 1373,
    IDC_FIND_STATUS = 1374,
    IDC_FIND_RESULTS = 1265,
    IDC_FIND_CLEAR_LIST = 1167,
};

// The busy sign of a running search (a turning arc).
class CSearchSpinner : public QWidget {
    Q_OBJECT
public:
    explicit CSearchSpinner(QWidget* parent = nullptr);
    void Play();
    void StopPlay();
    bool Playing() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer* m_timer = nullptr;
    int m_nAngle = 0;
};

class CFindDBXPST : public CGradientDialog {
    Q_OBJECT
public:
    // bPstMode 1: PST files; 0: DBX files.
    explicit CFindDBXPST(uint8_t bPstMode, QWidget* parent = nullptr);
    ~CFindDBXPST() override;

    void OnStart();
    void OnStop();
    void OnCancel();
    void OnOK();
    void OnSearchInFolders();
    void OnSearchSubFolders();
    void OnClearList();
    void OnClickResultList();

    // Makes folder the Look in choice (added to the list when new); its index.
    int ChooseLookIn(const QString& folder);

    // Esc and the close box are Cancel; Enter is OK.
    void reject() override { OnCancel(); }
    void accept() override { OnOK(); }

    // The path OK took (empty before).
    const QString& ChosenPath() const { return m_strChosenPath; }

    // The places Look in offers (tests replace them; by default
    // MailSearchPlaces()).
    using PlacesHook = std::function<std::vector<std::string>()>;
    static void SetPlacesHook(PlacesHook hook);

    // A search runs (the worker has not reported its end yet).
    bool Searching() const { return m_bIdle == 0; }

    QComboBox* LookIn() const { return m_lookIn; }
    QComboBox* FileType() const { return m_fileType; }
    QCheckBox* SubFoldersCheck() const { return m_subFolders; }
    CXColorListCtrl* ResultList() const { return m_list; }
    QLabel* StatusLine() const { return m_status; }
    CSearchSpinner* Spinner() const { return m_spinner; }
    QPushButton* Button(int id) const;

    uint8_t m_bPstMode;
    int m_bSearchSubFolders = 1;
    int m_nFoundCount = 0;
    int m_nNewCount = 0;
    int m_bIdle = 1;

    struct SearchJob;

private:
    void Build();
    void OnInitDialog();
    void AddRows(const std::vector<FoundMailFile>& rows);
    void OnSearchFinished(const MailSearchStats& stats);
    void FinishSearch();
    void ReleaseWorker(bool detach);
    void CloseWith(int result);
    QString CountText(int count) const;
    // Asks string 477 while the worker is held; true for Yes.
    bool AskStop();

    QComboBox* m_lookIn = nullptr;
    QComboBox* m_fileType = nullptr;
    QCheckBox* m_subFolders = nullptr;
    CXColorListCtrl* m_list = nullptr;
    QLabel* m_status = nullptr;
    CSearchSpinner* m_spinner = nullptr;
    CDragTitle* m_title = nullptr;
    std::vector<QPushButton*> m_buttons;

    std::shared_ptr<SearchJob> m_job;  // the running search, null when none
    std::thread m_worker;
    bool m_bAsking = false;         // Stop or Cancel has its question open
    bool m_bFinishPending = false;  // the end arrived while asking
    QString m_strChosenPath;
};

}  // namespace morvane
