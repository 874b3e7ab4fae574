#pragma once
// CRecoveryConsole: the screen on which a scan runs and its results are
// browsed (template 203). Left: the view tabs and the three trees (Classic,
// File Type, Filtered); right: the preview area over the file list; above:
// the quick search; below: the status texts, Back and Recover. The scan
// starts 200 ms after the window opens (CScanProcess); results arrive from
// the found list in coalesced batches, never one hop per item.
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gui/ui/GradientDialog.h"
#include "scan/FindQuery.h"
#include "scan/FoundItem.h"
#include "scan/FoundList.h"

class QGroupBox;
class QLabel;
class QTabBar;
class QFrame;

namespace morvane {

struct AppState;
class CDragTitle;
class CXBitmapButton;
class CFileFolderTree;
class CFileListCtrl;
class FileListModel;
class FoundTreeModel;
class CScanProcess;
class CEditFind;
class CEditMask;
class CPreviewPane;

class CRecoveryConsole : public CGradientDialog {
    Q_OBJECT
public:
    explicit CRecoveryConsole(AppState& app, QWidget* parent = nullptr);
    ~CRecoveryConsole() override;

    AppState& App() { return m_app; }

    // ---- window (RecoveryConsole.cpp) ----
    void OnInitDialog();
    void OnTimer();  // starts the scan once
    void ShowView(int view);
    void BuildFileTypeTree();
    void LayoutControls(bool capture);
    void OnToggleSize();
    void UpdateStatusLine(int markedFlag);
    void Upkeep();  // the per-message upkeep, on a 200 ms timer
    void ClosePreview();
    void PreparePreview();
    void OnListClick(int row);
    void FillList(int32_t folderId);  // FillFromFolder in the current view
    int CurrentView() const { return m_nView; }

    // ---- commands (ConsoleCommands.cpp) ----
    void OnRecover();
    // The file list's Recover on a row: an unmarked row is marked for the
    // save and unmarked again when the destination dialog is cancelled.
    void OnRecoverItem(int row);
    void OnCloseButton();  // Close (also Esc-less system close)
    void OnBack();
    void OnHelp();
    void OnLog();
    void OnAdvancedFind();
    void OnFindNext();
    void OnFindNow();
    void OnFilterOptions();
    void OnFilterNow();
    void SaveScanInfoAs();
    void CleanUp();
    // Starts the filter worker (StartMaskFilter); false while one runs.
    bool StartMaskFilter();
    bool FilterRunning() const { return m_filterThread.joinable(); }
    // QuickFind of the quick-search box.
    void QuickFind(const QString& text);
    // F3 / Shift+F3.
    void OnF3(bool backwards);
    // Shows a find hit in the view's tree and the file list.
    void SelectFindHit(const FindHit& hit);

    // The insufficient-space text (324, 325, 326 with the sizes in MB).
    static QString InsufficientSpaceText(uint64_t needed, uint64_t available);

    // How the console leaves: set by Close (quit) and Back (new start screen).
    enum class Exit { None, Close, Back };
    Exit ExitKind() const { return m_exit; }
    // Called when the console has ended with Close or Back (the screens'
    // navigator wires it; tests observe it).
    std::function<void(Exit)> m_onExit;

    // ---- members (names as the screen's parts name them) ----
    int m_bNormalSize = 1;
    QRect m_rcWorkArea, m_rcNormal, m_rcClient;
    int m_bPreviewShown = 0;
    uint8_t m_nView = VIEW_CLASSIC;
    uint8_t m_bPicturePreview = 0;
    uint8_t m_bLeaveConfirmed = 1;
    // Set after the scan information was saved, and for a scan loaded from
    // its saved file: Close and Back then do not offer to save it.
    uint8_t m_bSkipScanInfoPrompt = 0;
    uint8_t m_bPlaceholderLayout = 0;
    int m_bScanStarted = 0;
    int m_bFileTypeTreeBuilt = 0;
    int m_nClickedRow = -1;
    std::string m_szScanInfoPath;
    std::string m_strTotal, m_strMarkedFileType, m_strMarkedClassic, m_strTotalFiltered, m_strMarkedFiltered;
    QString m_strProductName;
    FindViews m_find;  // m_pFindDlg, m_bFindHasHit, m_strLastFindText, m_pFindPos

    CDragTitle* m_title = nullptr;                              // 1066
    CXBitmapButton* m_btnHelp = nullptr;                        // 1089
    CXBitmapButton* m_btnBack = nullptr;                        // 1068
    CXBitmapButton* m_btnRecover = nullptr;                     // 1059
    CXBitmapButton* m_btnFind = nullptr;                        // 1067
    CXBitmapButton* m_btnFilterOptions = nullptr;               // 1082
    CXBitmapButton* m_btnFilterNow = nullptr;                   // 1084
    CXBitmapButton* m_btnFindNext = nullptr;                    // 1085
    CXBitmapButton* m_btnMaximize = nullptr;                    // 1073
    CXBitmapButton* m_btnMinimize = nullptr;                    // 1071
    CXBitmapButton* m_btnClose = nullptr;                       // 1072
    CXBitmapButton* m_btnLog = nullptr;                         // 1088
    CXBitmapButton* m_btnFindNow = nullptr;                     // 1086
    QTabBar* m_tab = nullptr;                                   // 1074
    CFileFolderTree* m_trees[3] = {nullptr, nullptr, nullptr};  // 1064, 1076, 1077
    FoundTreeModel* m_treeModels[3] = {nullptr, nullptr, nullptr};
    CFileListCtrl* m_list = nullptr;  // 1036
    FileListModel* m_listModel = nullptr;
    CEditFind* m_editFind = nullptr;        // 1087
    CEditMask* m_editMask = nullptr;        // 1083
    QLabel* m_staticStatusLeft = nullptr;   // 1273
    QLabel* m_staticStatusRight = nullptr;  // 1272
    QLabel* m_staticFilterHint = nullptr;   // 1081
    QFrame* m_filterFrame = nullptr;        // 1091
    QFrame* m_staticPreviewArea = nullptr;  // 1069
    CPreviewPane* m_preview = nullptr;      // in 1069
    QGroupBox* m_group = nullptr;           // 1070
    QPointer<CScanProcess> m_pScanProcess;

signals:
    void scanFinished();
    void filterFinished();

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

public slots:
    void reject() override { OnCloseButton(); }
    void accept() override {}  // Enter never ends the console

private:
    friend class ConsoleObserver;
    void Build();
    void OnScanDialogFinished();
    void OnTreeCheck(int view, TreeItemHandle item);
    void OnTreeLabel(int view, TreeItemHandle item);
    void OnListCheck(int row);
    bool ListRowUnmarked(int row) const;
    // A list row's record marked or cleared as its check box does it.
    void MarkListRecord(FoundHandle h, bool on);
    void OnTreeRename(int view, TreeItemHandle item, const QString& text);
    void OnListRename(int row, const QString& text);
    void OnOpenFolder(int32_t id);
    void SyncViews();
    void OnViewChanged(int view);
    void OnFilterDone();
    void RefreshMarksShown();
    void ExpandTopLevel(int view);
    void EndConsole(Exit how);
    bool CommandsRefused() const;

    AppState& m_app;
    std::unique_ptr<class ConsoleObserver> m_observer;
    QTimer m_upkeep;
    QTimer m_syncTimer;
    std::thread m_filterThread;
    std::mutex m_filterTextMutex;
    std::string m_filterText;
    std::atomic<bool> m_filterDone{false};
    struct Anchor {
        QRect rect;
        int right = 0, bottom = 0;
        int kind = 0;
    };
    std::map<int, Anchor> m_anchors;
    Exit m_exit = Exit::None;
};

// Saving the console's scan information to path (the saveScanInfo hook that
// RegisterConsoleScreens sets): SaveScanInfo on a worker while the saving
// progress dialog shows its progress; a failure is told in a message box
// (ScanInfoSaveMessage) and returns false.
enum class ScanInfoSave;
bool SaveScanInfoWithProgress(CRecoveryConsole& console, const QString& path);
// The message of a save that failed ("" for a saved file).
QString ScanInfoSaveMessage(ScanInfoSave outcome, const QString& path);

// Runs a console for the task in m_nScanMode until it ends; returns how it ended.
CRecoveryConsole::Exit RunRecoveryConsole(AppState& app, QWidget* parent = nullptr);

}  // namespace morvane
