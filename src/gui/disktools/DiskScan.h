#pragma once
// CDiskScan: the surface scan window (template 188, 418 x 348 dialog units).
// It scans disk m_nSelectedDisk with RunSurfaceScan on a worker thread and
// shows the block map, the disk's model and serial number, the block size,
// the scanned area, the bad and slow areas and the lines the scan logged,
// from a progress state polled every 50 ms; the worker never touches a
// widget. Stop asks first; Continue Scanning goes on from where the scan
// stopped (or scans again after a completed scan). What was scanned belongs
// to the program, not to the window: a scan window opened later on the same
// disk goes on with it, until Back or close ends the scan.
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disktools/SurfaceScan.h"
#include "gui/ui/GradientDialog.h"

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace morvane {

class BlockMap;
class CDragTitle;
class CXBitmapButton;
class CZOKRAApp;

// The surface scan's map colours: white not scanned, (17, 67, 15) being
// read, (145, 169, 113) read well, red unreadable, orange slow, yellow read
// well by an earlier run of a continued scan.
const QColor& SlowBlockColour();

// The scan kept between windows (the cells and where the scan stopped).
SurfaceScanState& DiskScanProcessState();

// What the scan worker reports, kept for the window: the worker's calls only
// store under a lock; the window takes a snapshot on its timer.
struct DiskScanSnapshot {
    uint64_t sectorsPerCell = 0;
    bool positionKnown = false;
    uint64_t position = 0;
    uint64_t badSectors = 0;
    uint64_t slowSectors = 0;
    BlockMapModel cells;
    std::vector<std::string> log;  // every line of the run so far
    bool ended = false;
    SurfaceScanResult result;  // valid once ended
};

class DiskScanProgress : public ISurfaceScanProgress {
public:
    void BlockSize(uint64_t sectorsPerCell) override;
    void Cell(size_t cell, BlockCellState state) override;
    void Position(uint64_t sector, uint64_t totalSectors) override;
    void Faults(uint64_t badSectors, uint64_t slowSectors) override;
    void Log(const std::string& line, bool heading) override;
    void Finish(const SurfaceScanResult& result);
    // A new run: the map starts from cells (the log lines are kept).
    void Start(const BlockMapModel& cells);
    DiskScanSnapshot Snapshot() const;

private:
    mutable std::mutex m_mutex;
    DiskScanSnapshot m_state;
};

class CDiskScan : public CGradientDialog {
    Q_OBJECT
public:
    explicit CDiskScan(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CDiskScan() override;

    // The opener of the disk's drive byte, the program's opener for the
    // source kind unless set; tests hand theirs, and time with their clock
    // instead of the steady clock.
    void SetSourceOpener(SourceOpener open) { m_openSource = std::move(open); }
    void SetClock(std::function<uint64_t()> clock) { m_clock = std::move(clock); }

    // Starts the first run (once; called when the window is first shown).
    void OnInitDialog();
    void OnContinueScanning();
    void OnStopScanning();
    // Back and close: the scan ends (nothing is kept), back to the start screen.
    void OnBack();
    void OnMinimize();
    void OnHelp();
    // Esc and the system close do nothing: the window is left with its buttons.
    void reject() override {}

    // Copies the worker's state into the controls; at the end joins the
    // worker, sets the end state of the buttons and shows the end message.
    void Poll();

    bool Running() const { return m_worker.joinable(); }
    bool Ended() const { return m_bEnded; }
    const SurfaceScanResult& Result() const { return m_result; }

    CDragTitle* m_title = nullptr;            // 1093
    QGroupBox* m_group = nullptr;             // 1143 "Disk Scanning"
    BlockMap* m_map = nullptr;                // at (27, 108)
    QLabel* m_textModel = nullptr;            // 1146
    QLabel* m_textSerial = nullptr;           // 1147
    QLabel* m_textBlockSize = nullptr;        // 1141
    QLabel* m_textScannedArea = nullptr;      // 1153
    QLabel* m_textBadArea = nullptr;          // 1154
    QLabel* m_textSlowArea = nullptr;         // the slow sectors, beside the bad ones
    QPlainTextEdit* m_log = nullptr;          // the lines of the run
    QPushButton* m_btnStop = nullptr;         // 1057 "Stop Scanning"
    QPushButton* m_btnContinue = nullptr;     // 1058 "Continue Scanning"
    CXBitmapButton* m_btnHelp = nullptr;      // 1156
    CXBitmapButton* m_btnBack = nullptr;      // 1155
    CXBitmapButton* m_btnMinimize = nullptr;  // 1071
    CXBitmapButton* m_btnMaximize = nullptr;  // 1073
    CXBitmapButton* m_btnClose = nullptr;     // 1072
    QLabel* m_labelHelp = nullptr;            // 1286
    QLabel* m_labelBack = nullptr;            // 1287

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void Build();
    void ShowEndState(const DiskScanSnapshot& s);
    void ShowSnapshot(const DiskScanSnapshot& s);

    CZOKRAApp& m_app;
    DiskScanProgress m_progress;
    SourceOpener m_openSource;
    std::function<uint64_t()> m_clock;
    SurfaceScanRequest m_request;
    SurfaceScanResult m_result;
    std::atomic<int> m_stop{0};
    std::thread m_worker;
    QTimer m_pollTimer;
    size_t m_logLinesShown = 0;
    bool m_bStarted = false;
    bool m_bEnded = false;
    bool m_bAskingStop = false;
};

// Runs the window modally over parent (the surface scan task screen).
int RunDiskScan(CZOKRAApp& app, QWidget* parent);

}  // namespace morvane
