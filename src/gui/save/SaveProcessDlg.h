#pragma once
// The saving progress dialog (template 205, "Saving Data"). In the mode
// that saves files it checks the destination's free space and starts the
// saving thread (StartSaving), polls the thread's progress state every
// 50 ms into the file bar 1229, the cluster bar 1230 and the texts 1228,
// 1231 and 1232, shows the thread's questions on the GUI thread while the
// thread waits, asks string 284 on Stop (or Esc), and ends (IDOK) when the
// thread has finished and been joined. In the scan-information mode it runs
// the given worker with Stop disabled and the cluster bar hidden.
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gui/save/SavePrompts.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/ProgressPlace.h"
#include "scan/ScanInterfaces.h"

class QGroupBox;
class QLabel;
class QProgressBar;

namespace morvane {

struct AppState;
struct SaveRunTotals;
class CThreadForSavingFiles;
class CXBitmapButton;

// Control ids of the saving progress dialog's bars (its texts: IDC_SAVE_TEXT_TOP,
// IDC_SAVE_FOLDER_TEXT, IDC_SAVE_FILE_TEXT).
enum : int {
    IDC_SAVE_PROGRESS_FILES = 1229,
    IDC_SAVE_PROGRESS_CLUSTERS = 1230,
};

// The file bar of a save: the bytes done of the bytes to save as the saver
// reports them (files of unequal sizes weigh by size), else the main bar.
BarView SavedFilesBar(const ScanProgressSnapshot& s);

class CSaveProcess : public CGradientDialog {
    Q_OBJECT
public:
    // owner: the console (the dialog lies over its preview column below its
    // title bar, see ProgressPlace); bSaveFiles 1 saves what the save request
    // asks for, 0 saves the scan information.
    CSaveProcess(AppState& app, QWidget* owner, int bSaveFiles = 1);
    ~CSaveProcess() override;

    // The scan-information saver run in mode 0 (on a worker thread).
    using ScanInfoWorker = std::function<void(AppState&, IScanProgress&)>;
    void SetScanInfoWorker(ScanInfoWorker worker) { m_scanInfoWorker = std::move(worker); }

    void OnInitDialog();
    void OnStop();
    void OnMinimize();
    void OnHelp();
    void reject() override;  // Esc and the system close
    void Poll();

    bool Running() const;
    ScanProgressState& Progress() { return m_progress; }
    SaveQuestionSink& Questions() { return m_questions; }
    CThreadForSavingFiles* Thread() { return m_thread.get(); }

    int m_bSaveFiles;
    int m_nSeparatorY = 0;
    QProgressBar* m_progressFiles = nullptr;     // 1229
    QProgressBar* m_progressClusters = nullptr;  // 1230
    QLabel* m_textTop = nullptr;                 // 1228
    QLabel* m_textFolder = nullptr;              // 1231
    QLabel* m_textFile = nullptr;                // 1232
    CXBitmapButton* m_btnMin = nullptr;          // 1059
    CXBitmapButton* m_btnStop = nullptr;         // 1233
    CXBitmapButton* m_btnHelp = nullptr;         // 1234
    CXBitmapButton* m_btnOk = nullptr;           // 1
    CXBitmapButton* m_btnCancel = nullptr;       // 1292
    QGroupBox* m_group = nullptr;                // 1036

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void Build();
    void StartWork();
    void Finish();
    // The end of a save that wrote every file it reached: what was saved, where.
    void TellOutcome(const SaveRunTotals& totals, const std::string& destination);

    AppState& m_app;
    QWidget* m_pOwnerConsole;
    ProgressPlace m_place;  // taken when the dialog is made
    ScanProgressState m_progress;
    SaveQuestionSink m_questions;  // outlives the thread below
    std::unique_ptr<CThreadForSavingFiles> m_thread;
    std::thread m_scanInfoThread;
    ScanInfoWorker m_scanInfoWorker;
    QTimer m_pollTimer;
    bool m_bStarted = false;
    bool m_bMinimized = false;
};

}  // namespace morvane
