#pragma once
// CMSOutlookDlg: the PST recovery screen (template 294, 550 x 400 dialog
// units). It shows the analysed file's folders in a tree, the deleted items
// of the selected folder in a list, a preview of the selected item, a
// status line with a progress bar, and Stop, Save, Back, Close, View Log and
// Help buttons. The screen reads no PST data itself: the workers of
// PstWorkers.h list, refill, preview and save, and their events fill the
// screen on the GUI thread.
//
// States (by the flags of the e-mail state): listing (Stop shown, Save and
// Back disabled, Close refused), browsing, refilling and previewing (tree and
// Save disabled, Close refused), saving (as listing). Closing the window
// goes through OnClose like the "X" button, so no job outlives the screen.
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "email/PstExportDriver.h"
#include "gui/email/PstWorkers.h"
#include "gui/ui/GradientDialog.h"
#include "pst/PstPreview.h"

class QDialog;
class QGroupBox;
class QLabel;
class QModelIndex;
class QProgressBar;
class QStandardItem;
class QTableView;

namespace morvane {

class CDragTitle;
class CLeftViewPST;
class CListCtrlHiddenSB;
class CPstItemListModel;
class CPstPreviewBrowser;
class CXBitmapButton;
class CZOKRAApp;
struct EmailSession;

// Control ids of template 294.
enum : int {
    IDC_PST_TITLE = 1093,
    IDC_PST_HELP = 1379,
    IDC_PST_VIEWLOG = 1381,
    IDC_PST_MINIMIZE = 1382,
    IDC_PST_MAXIMIZE = 1383,
    IDC_PST_CLOSE = 1384,
    IDC_PST_GROUP = 1377,
    IDC_PST_TREE = 1375,
    IDC_PST_BROWSER = 1378,
    IDC_PST_HEADER_FRAME = 1376,
    IDC_PST_LABEL_FROM = 1390,
    IDC_PST_LABEL_TO = 1391,
    IDC_PST_LABEL_SUBJECT = 1392,
    IDC_PST_LABEL_ATTACH = 1393,
    IDC_PST_LABEL_CC = 1430,
    IDC_PST_VALUE_FROM = 1394,
    IDC_PST_VALUE_TO = 1395,
    IDC_PST_VALUE_SUBJECT = 1396,
    IDC_PST_VALUE_CC = 1431,
    IDC_PST_ATTACHMENTS = 1036,
    IDC_PST_LIST = 1407,
    IDC_PST_PROGRESS = 1207,
    IDC_PST_STATUS = 1397,
    IDC_PST_STOP = 1059,
    IDC_PST_SAVE = 1167,
    IDC_PST_BACK = 1073,
    IDC_PST_SAVE_CAPTION = 1386,
    IDC_PST_BACK_CAPTION = 1387,
};

// The help context of the screen.
inline constexpr int kPstScreenHelpContext = 150;

// Pause points a poll hook is told about: the listing's, and the save's
// output calls and folder switches.
enum : int { PST_JOB_LIST = 1, PST_JOB_SAVE = 2, PST_JOB_SAVE_FOLDER = 3 };

class CMSOutlookDlg : public CGradientDialog {
    Q_OBJECT
public:
    CMSOutlookDlg(CZOKRAApp& app, EmailSession& session, QWidget* parent = nullptr);
    ~CMSOutlookDlg() override;

    // ---- hooks (tests) ----
    // Runs the screen's modal dialogs (save options, recovery details, log
    // viewer); null: DoModal.
    using ModalRunner = std::function<int(CGradientDialog& dialog)>;
    static void SetModalRunner(ModalRunner runner);
    // Called on a list or save job's thread at each of its pause points.
    static void SetWorkerPollHook(std::function<void(int job)> hook);
    // The version text of the installed mail program the save asks for: 11
    // or 12 select Unicode output (the default answers "12.0").
    static void SetStoreVersionProbe(std::function<QString()> probe);

    // ---- the buttons and the controls' handlers ----
    void StartListing();
    void OnStop();
    void OnBack();
    void OnClose();
    void OnViewLog();
    void OnHelp();
    void OnSave();
    void OnTreeSelChanged(const QModelIndex& current);
    void OnListItemChanged(int row);
    void OnAttachmentDblClk(int row);
    void OnColumnClick(int column);
    void SelectPendingFolder();
    void ClearPreview();
    void ShowPreview(const pst::PstPreview& preview);

    // ---- state, for the workers' ends and for tests ----
    bool ListingDone() const { return m_bListingDone; }
    bool MainJobRunning() const;
    bool SecondJobRunning() const;
    // Nothing runs or is queued to start: the screen waits for the user.
    bool Idle() const;
    int PreviewsShown() const { return m_nPreviews; }
    const mapi::PstExportCounts& LastSaveCounts() const { return m_lastCounts; }
    const mapi::PstExportResult& LastSaveResult() const { return m_lastResult; }
    const std::filesystem::path& TempFolder() const;
    QStandardItem* RootItem() const { return m_rootItem; }
    CPstItemListModel* ItemModel() const { return m_items; }

    CDragTitle* m_title = nullptr;
    CXBitmapButton* m_btnHelp = nullptr;
    CXBitmapButton* m_btnViewLog = nullptr;
    CXBitmapButton* m_btnMinimize = nullptr;
    CXBitmapButton* m_btnMaximize = nullptr;
    CXBitmapButton* m_btnClose = nullptr;
    QGroupBox* m_group = nullptr;
    CLeftViewPST* m_tree = nullptr;
    CPstPreviewBrowser* m_browser = nullptr;
    QGroupBox* m_headerFrame = nullptr;
    QLabel* m_labels[5] = {};  // From, To, Subject, Attachment, Cc
    QLabel* m_values[4] = {};  // From, To, Subject, Cc
    CListCtrlHiddenSB* m_attachments = nullptr;
    QTableView* m_list = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    CXBitmapButton* m_btnStop = nullptr;
    CXBitmapButton* m_btnSave = nullptr;
    CXBitmapButton* m_btnBack = nullptr;
    QLabel* m_saveCaption = nullptr;
    QLabel* m_backCaption = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void reject() override;

private:
    void Build();
    void OnInitDialog();
    PstEventPoster MakePoster();
    void ApplyBatch(const PstEventBatch& batch);
    void StepProgress();
    void EndProgress();
    void SetStatus(const QString& text);
    void ShowFolderCounts(int total, int unread, int kind);
    void SetTreeEnabled(bool enable);
    void ShowHeaderFields(bool show);
    void ClearItemList();
    void SelectFolderItem(QStandardItem* item);
    void StartFolderRefill(const QModelIndex& current);
    void StartPreview(const pst::PstListRow* row);
    void OnListingEnded(bool opened, const std::string& error, bool stopped);
    void OnRefillEnded(const std::vector<const pst::PstListRow*>& rows);
    void OnPreviewEnded();
    void OnSaveEnded(const mapi::PstExportResult& result, bool stopped);
    void CopyLog();
    bool WorkRunning() const;
    // What Back and Close share: refused while a job runs, asks whether to
    // leave the results, and on Yes lets go of the lists, the attachments,
    // the temp folder and the PST state. True when the screen may end.
    bool LeaveResults();
    bool EnsureTempFolder();
    void DeleteTempFolder();
    int RunModal(CGradientDialog& dialog);
    int FolderKindOf(const QStandardItem* item) const;

    CZOKRAApp& m_app;
    EmailSession& m_session;
    CPstItemListModel* m_items = nullptr;
    QStandardItem* m_rootItem = nullptr;
    std::unordered_map<const pst::PstTreeFolder*, QStandardItem*> m_folderItems;

    PstJobThread m_mainThread;    // list or save (m_pProgressThread)
    PstJobThread m_secondThread;  // refill or preview (m_pSecondThread)
    PstPauseGate m_mainGate;
    PstPauseGate m_secondGate;
    std::unique_ptr<PstListingSink> m_listSink;
    std::unique_ptr<PstSaveObserver> m_saveObserver;

    bool m_bStarted = false;
    bool m_bListingDone = false;
    bool m_bAsking = false;
    bool m_bEnded = false;
    bool m_bSelectPending = false;  // a refill's first-row selection is still queued
    const pst::PstListRow* m_pRowCursor = nullptr;
    int m_nPreviews = 0;
    std::vector<std::string> m_attachNames;
    std::vector<std::filesystem::path> m_attachPaths;
    mapi::PstExportCounts m_lastCounts;
    mapi::PstExportResult m_lastResult;
    std::filesystem::path m_strOutputFolder;
};

}  // namespace morvane
