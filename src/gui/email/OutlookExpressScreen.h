#pragma once
// COutlookExpressDlg: the screen on which deleted mail is recovered from an
// Outlook Express folder file (template 288). It scans the chosen file on
// its worker (CProgressThread), lists the carved messages, previews the
// selected one (its headers, its body as a safe HTML page and its
// attachments), lets the user tick messages or the whole file and saves the
// ticked messages as EML files or into a new message store. Back returns to
// the start screen; Close ends the program after the worker has stopped at
// a message boundary.
#include <QPointer>
#include <QString>
#include <QTextBrowser>
#include <QTreeWidget>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dbx/DbxEngine.h"
#include "gui/email/OeModels.h"
#include "gui/email/OeWorker.h"
#include "gui/ui/GradientDialog.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QGroupBox;
class QTableView;

namespace morvane {

class CDragTitle;
class CXBitmapButton;
class CZOKRAApp;
struct EmailSession;

// Control ids of the screen.
enum : int {
    IDC_OE_TITLE = 1093,
    IDC_OE_GROUP = 1377,
    IDC_OE_TREE = 1375,
    IDC_OE_BROWSER = 1378,
    IDC_OE_HEADER_FRAME = 1376,
    IDC_OE_LABEL_FROM = 1390,
    IDC_OE_LABEL_TO = 1391,
    IDC_OE_LABEL_SUBJECT = 1392,
    IDC_OE_LABEL_ATTACH = 1393,
    IDC_OE_VALUE_FROM = 1394,
    IDC_OE_VALUE_TO = 1395,
    IDC_OE_VALUE_SUBJECT = 1396,
    IDC_OE_ATTACH_LIST = 1036,
    IDC_OE_MAIL_LIST = 1265,
    IDC_OE_PROGRESS = 1207,
    IDC_OE_STATUS_LABEL = 1397,
    IDC_OE_STATUS = 1398,
    IDC_OE_STOP = 1059,
    IDC_OE_SAVE = 1167,
    IDC_OE_BACK = 1073,
    IDC_OE_SAVE_CAPTION = 1386,
    IDC_OE_BACK_CAPTION = 1387,
    IDC_OE_HELP = 1379,
    IDC_OE_VIEW_LOG = 1381,
    IDC_OE_MINIMIZE = 1382,
    IDC_OE_MAXIMIZE = 1383,
    IDC_OE_CLOSE = 1384,
};

// Check states of a file's tree item.
enum : int { OE_STATE_UNCHECKED = 1, OE_STATE_CHECKED = 2, OE_STATE_PARTIAL = 3 };

// The help topic of the screen.
inline constexpr int kOeHelpTopic = 160;

// Opens a file or folder with the desktop (attachments, the output
// folder); tests intercept it. Null restores the desktop's opener.
using OeOpenHook = std::function<void(const QString& path)>;
void SetOeOpenHook(OeOpenHook hook);
void OeOpenPath(const QString& path);

// The preview pane: a text browser that follows no link and loads nothing
// but plain files inside the preview folder.
class COePreviewBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit COePreviewBrowser(QWidget* parent = nullptr);
    void SetFolder(const std::filesystem::path& folder) { m_folder = folder; }
    QVariant loadResource(int type, const QUrl& name) override;

private:
    std::filesystem::path m_folder;
};

// The file tree: one item per DBX file, its check box user-tristate-free
// (a click turns a checked file unchecked and an unchecked or partly
// checked file checked).
class CLeftView : public QTreeWidget {
    Q_OBJECT
public:
    explicit CLeftView(QWidget* parent = nullptr);
    // One checked item per file name, in order.
    void FillTree(const std::vector<std::string>& names);
    // State 1 unchecked, 2 checked, 3 partly checked (no change notice).
    void SetCheckState(int index, int state);
    int CheckState(int index) const;

signals:
    // The user turned the file's check box (new state 1 or 2).
    void FileCheckClicked(int index, int newState);

private:
    bool m_bUpdating = false;
};

class COutlookExpressDlg : public CGradientDialog {
    Q_OBJECT
public:
    COutlookExpressDlg(CZOKRAApp& app, EmailSession& session, QWidget* parent = nullptr);
    ~COutlookExpressDlg() override;

    // Lays the screen out and starts the scan (once, when first shown).
    void OnInitDialog();
    void StartRecovery();

    void OnStop();
    void OnBack();
    void OnClose();
    void OnSave();
    void OnViewLog();
    void OnHelp();
    void OnAttachmentDblClk(QListWidgetItem* item);

    // Lists the file's messages and previews the first.
    void SelectFirstDbxFile();
    void ShowFile(int index);
    void PreviewSelected();

    // ---- called on the GUI thread for the worker (posted) ----
    void PostFromWorker(std::function<void(COutlookExpressDlg&)> fn);
    void OnClearList();
    void OnAddRow(const dbx::DbxMailEntry& entry);
    void OnLogMail(const std::optional<std::string>& subject);
    void OnStatus(const std::optional<std::string>& text);
    void OnProgressStep();
    void OnWorkerError(const std::string& text);
    void BeginFileLog(const std::string& path);
    void AddLogRows(const std::string& path, const std::string& size, const std::string& time, int kind);
    void AddAbortedLogRows(const std::string& time);
    void AddNoDataLogRow();
    // One row per message of the file's index that the scan could not give.
    void AddMissingLogRows(const std::vector<std::string>& missing);
    void SetFileCount(int index, int count);
    void OnScanFinished(std::vector<dbx::DbxData> files, bool stopped);
    void OnSaveFinished(OeSaveResult result);

    // ---- preview, on the GUI thread ----
    void OnClearPreview();
    void OnShowPreview(const std::string& emlPath);
    void HideHeaders();

    bool WorkerRunning() const { return m_bWorkerStarted && m_pWorker; }
    CProgressThread* Worker() const { return m_pWorker.get(); }
    const std::vector<Loginfo>& Log() const { return m_arrLog; }
    const std::vector<dbx::DbxData>& Files() const { return m_arrDbxData; }
    OeMailListModel* MailModel() const { return m_model; }
    const std::filesystem::path& PreviewFolder() const { return m_strPreviewFolder; }
    const OeIdentityState& Identity() const { return m_identity; }
    const std::string& OutputFolder() const { return m_strDbxOutputFolder; }

    // Flags shared with the worker; m_bStop is polled by it.
    std::atomic<int> m_bStop{0};
    int m_bBusy = 0;
    int m_bScanMode = 0;
    int m_bSaveMode = 0;
    int m_bPreviewMode = 0;
    int m_bScanDone = 0;
    int m_bSaveConfirmed = 0;
    int m_bChecking = 0;
    int m_bWorkerStarted = 0;
    int m_nRowCount = 0;
    int m_nPreviewRow = 0;
    int m_nLogRows = 0;
    int m_bDbxToStore = 0;
    int m_bDbxToStoreChoice = 0;
    std::string m_strDbxOutputFolder;
    bool m_bOutputFolderMade = false;  // the save's options dialog made the output folder
    // The folders at and below the output folder before a save: the empty
    // folders the save leaves, besides these, are removed after it.
    std::vector<std::filesystem::path> m_dirsBeforeSave;
    std::string m_strDbxDestination;
    std::string m_strDbxCurrentPath;
    std::string m_strPreviewEml;

    // Controls.
    CDragTitle* m_title = nullptr;
    QGroupBox* m_group = nullptr;
    CLeftView* m_tree = nullptr;
    COePreviewBrowser* m_browser = nullptr;
    QGroupBox* m_headerFrame = nullptr;
    QLabel* m_lblFrom = nullptr;
    QLabel* m_lblTo = nullptr;
    QLabel* m_lblSubject = nullptr;
    QLabel* m_lblAttach = nullptr;
    QLabel* m_valFrom = nullptr;
    QLabel* m_valTo = nullptr;
    QLabel* m_valSubject = nullptr;
    QListWidget* m_listAttach = nullptr;
    QTableView* m_listMail = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_status = nullptr;
    CXBitmapButton* m_btnStop = nullptr;
    CXBitmapButton* m_btnSave = nullptr;
    CXBitmapButton* m_btnBack = nullptr;
    QLabel* m_lblSaveCaption = nullptr;
    QLabel* m_lblBackCaption = nullptr;
    CXBitmapButton* m_btnHelp = nullptr;
    CXBitmapButton* m_btnViewLog = nullptr;
    CXBitmapButton* m_btnMinimize = nullptr;
    CXBitmapButton* m_btnMaximize = nullptr;
    CXBitmapButton* m_btnClose = nullptr;

public slots:
    void reject() override { OnClose(); }

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void Build();
    void DrainWorkerEvents();
    void StartScan();
    void StartSaveRun();
    void EndWorker();
    // Stops a running worker at its next message boundary and waits for it.
    void StopAndJoinWorker();
    void LeaveScreen();
    void SetWorkingButtons(bool enabled);
    void OnFileCheckClicked(int index, int newState);
    void OnRowCheckChanged(int row, bool checked);
    void OnCurrentRowChanged(const QModelIndex& current);
    void UpdateSaveFromTree();
    int SelectedFile() const;
    bool AnyFileTicked() const;
    void CopyLogToProgramLog();
    void LogSaveOutcome(const OeSaveResult& result);
    bool IsKeyToSwallow(const QKeyEvent* key) const;

    CZOKRAApp& m_app;
    EmailSession& m_session;
    OeMailListModel* m_model = nullptr;
    std::unique_ptr<CProgressThread> m_pWorker;
    std::vector<dbx::DbxData> m_arrDbxData;
    std::vector<Loginfo> m_arrLog;
    std::vector<std::filesystem::path> m_attachmentPaths;
    std::filesystem::path m_strPreviewFolder;
    bool m_bOwnPreviewFolder = false;
    OeIdentityState m_identity;
    bool m_bInitDone = false;
    bool m_bLeaving = false;
    bool m_bSortDescending = false;  // direction of the next sorting click

    std::mutex m_eventMutex;
    std::deque<std::function<void(COutlookExpressDlg&)>> m_events;
};

}  // namespace morvane
