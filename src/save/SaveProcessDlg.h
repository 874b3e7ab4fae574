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
#include <mutex>
#include <string>
#include <thread>

#include "save/SavePrompts.h"
#include "scan/ScanInterfaces.h"
#include "ui/GradientDialog.h"

class QGroupBox;
class QLabel;
class QProgressBar;

namespace morvane {

struct AppState;
class CThreadForSavingFiles;
class CXBitmapButton;

// Control ids of the saving progress dialog.
enum : int {
    IDC_SAVE_PROGRESS_FILES = 1229,
    IDC_SAVE_PROGRESS_CLUSTERS = 1230,
    IDC_SAVE_TEXT_TOP = 1228,
};

struct SaveProgressSnapshot {
    int64_t mainLow = 0, mainHigh = 100, mainPos = 0, mainStep = 10;
    bool secondShown = false;
    int64_t secondLow = 0, secondHigh = 100, secondPos = 0, secondStep = 10;
    std::string text1228, text1231, text1232;
    bool ended = false;
};

// What the saving thread reports; every call only stores (any thread).
class SaveProgressState : public IScanProgress {
public:
    void SetMainRange(int64_t low, int64_t high) override;
    void SetMainPos(int64_t pos) override;
    void SetMainStep(int64_t step) override;
    void StepMain() override;
    void ShowSecond(bool show) override;
    void SetSecondRange(int64_t low, int64_t high) override;
    void SetSecondPos(int64_t pos) override;
    void SetSecondStep(int64_t step) override;
    void StepSecond() override;
    void SetText(int controlId, const std::string& text) override;
    void EnableStop(bool) override {}
    void ScanEnded() override;
    SaveProgressSnapshot Snapshot() const;

private:
    mutable std::mutex m_mutex;
    SaveProgressSnapshot m_state;
};

class CSaveProcess : public CGradientDialog {
    Q_OBJECT
public:
    // owner: the console (the dialog is placed over it); bSaveFiles 1 saves
    // what the save request asks for, 0 saves the scan information.
    CSaveProcess(AppState& app, QWidget* owner, int bSaveFiles = 1);
    ~CSaveProcess() override;

    // The scan-information saver run in mode 0 (on a worker thread).
    using ScanInfoWorker = std::function<void(AppState&, IScanProgress&)>;
    void SetScanInfoWorker(ScanInfoWorker worker) { m_scanInfoWorker = std::move(worker); }

    void OnInitDialog();
    void OnStop();
    void OnMinimize();
    void OnHelp();
    void reject() override;   // Esc and the system close
    void Poll();

    bool Running() const;
    SaveProgressState& Progress() { return m_progress; }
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

    AppState& m_app;
    QWidget* m_pOwnerConsole;
    SaveProgressState m_progress;
    SaveQuestionSink m_questions;   // outlives the thread below
    std::unique_ptr<CThreadForSavingFiles> m_thread;
    std::thread m_scanInfoThread;
    ScanInfoWorker m_scanInfoWorker;
    QTimer m_pollTimer;
    bool m_bStarted = false;
    bool m_bMinimized = false;
};

}  // namespace morvane
