#pragma once
// CScanProcess: the "Scanning Data" progress dialog (template 207). It runs
// the scan worker RunScan on a std::thread, polls the worker's
// progress state every 50 ms into its two bars (1207, 1213) and three text
// lines (1214-1216), asks the Stop question, refuses to close while an
// engine reads critical data, and ends (IDOK) once the worker has finished
// and been joined. Questions of the engines reach the program's message box
// through CMessageBox::Show, which blocks the worker until answered.
#include <QTimer>

#include <memory>
#include <thread>

#include "app/ScanWorker.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/ProgressPlace.h"
#include "scan/ScanInterfaces.h"

class QGroupBox;
class QLabel;
class QProgressBar;

namespace morvane {

struct AppState;
class CXBitmapButton;

// The loader of saved scan information run by the scan worker for
// SCAN_SAVED_INFO (ScanRequest::loadScanInfo): it loads the file
// m_strScanInfoPath only when IsLoadableScanInfo accepts it. A refused file
// asks string 352 through the worker's questions and clears
// m_bScanInfoReadOk, so that the console returns to the Resume tab, as
// after a load that failed.
void StartLoadScanInfo(AppState& app);

// IQuestionSink for workers: the program's message box on the GUI thread.
class MessageBoxQuestionSink : public IQuestionSink {
public:
    int Ask(const std::string& text, int picture, int style) override;
};

class CScanProcess : public CGradientDialog {
    Q_OBJECT
public:
    // owner: the console (the dialog lies over its preview column below its
    // title bar, see ProgressPlace); may be null.
    CScanProcess(AppState& app, QWidget* owner);
    ~CScanProcess() override;

    // Starts the worker (OnInitDialog's last step). Called by showEvent.
    void OnInitDialog();
    void OnStop();
    void OnMinimize();
    void OnHelp();
    // The system close: refused while busy, the Stop question while running.
    void reject() override;

    ScanProgressState& Progress() { return m_progress; }
    bool WorkerRunning() const { return m_worker.joinable(); }
    // Polls the worker's state into the controls; ends the dialog when the
    // worker has finished and no Stop question is open.
    void Poll();

    uint8_t m_bFromImage = 0;
    int m_nSeparatorY = 0;
    QProgressBar* m_progressMain = nullptr;    // 1207
    QProgressBar* m_progressSecond = nullptr;  // 1213
    QLabel* m_textLine1 = nullptr;             // 1214
    QLabel* m_textLine2 = nullptr;             // 1215
    QLabel* m_textLine3 = nullptr;             // 1216
    CXBitmapButton* m_btnMin = nullptr;        // 1059
    CXBitmapButton* m_btnStop = nullptr;       // 1067
    CXBitmapButton* m_btnHelp = nullptr;       // 1131
    CXBitmapButton* m_btnOk = nullptr;         // 1
    CXBitmapButton* m_btnClose = nullptr;      // 1292
    QGroupBox* m_group = nullptr;              // 1036

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void Build();

    AppState& m_app;
    QWidget* m_pOwnerConsole;
    ProgressPlace m_place;  // taken when the dialog is made, over the console as it was then
    ScanProgressState m_progress;
    MessageBoxQuestionSink m_questions;
    std::thread m_worker;
    QTimer m_pollTimer;
    bool m_bStarted = false;
    bool m_bStopQuestionOpen = false;  // the Stop question is on the screen, over this dialog
};

}  // namespace morvane
