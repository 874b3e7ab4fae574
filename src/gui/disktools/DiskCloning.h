#pragma once
// CDiskCloning: the cloning window (template 190, 418 x 348 dialog units).
// It copies the source disk chosen on the Disk Clone page onto the
// destination disk with CloneDisk on a worker thread and shows the block
// size, the block map and the run's log lines from the worker's progress
// state, polled every 50 ms; the worker never touches a widget. Stop Cloning
// asks before stopping; at the end the window says how the clone ended
// (never "completed" after a failed write) and, after a clone onto a block
// device, that both disks now carry the same identifiers.
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disktools/BlockMapModel.h"
#include "disktools/DiskClone.h"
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

// What the clone worker reported, kept for the window under a lock.
struct CloneSnapshot {
    bool blockKnown = false;
    uint64_t sectorsPerCell = 0;
    uint64_t sectorsDone = 0;
    uint64_t sectorsTotal = 0;
    BlockMapModel cells;
    std::vector<std::string> logLines;  // every line so far
    bool ended = false;
    CloneResult result;  // valid once ended
};

class CloneProgressState : public ICloneProgress {
public:
    void BlockSize(uint64_t sectorsPerCell) override;
    void Cell(size_t cell, BlockCellState state) override;
    void ReadingSector(uint64_t) override {}
    void Processed(uint64_t sectorsDone, uint64_t sectorsTotal) override;
    void Log(const std::string& line, bool heading = false) override;
    void Finish(const CloneResult& result);
    CloneSnapshot Snapshot() const;

private:
    mutable std::mutex m_mutex;
    CloneSnapshot m_state;
};

// The block size text of static 1141: the cell's megabytes, "%.3f MB".
QString CloneBlockSizeText(uint64_t sectorsPerCell);

// The end message: its text and picture (none for a stopped clone, whose
// log says how far it got).
struct CloneEndMessage {
    QString text;
    unsigned picture = 0;
};
CloneEndMessage CloneEndMessageFor(const CloneResult& result);

class CDiskCloning : public CGradientDialog {
    Q_OBJECT
public:
    // The disks are m_nCloneSourceDisk and m_nCloneDestDisk.
    explicit CDiskCloning(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CDiskCloning() override;

    // The opener of the source disk's drive byte; the program's opener of
    // local drives unless set (tests hand theirs).
    void SetSourceOpener(SourceOpener open) { m_request.openSource = std::move(open); }
    // Tests: write to and check against these instead.
    void SetTargetOverride(std::shared_ptr<CloneWriter> writer, uint64_t bytes) {
        m_request.targetOverride = std::move(writer);
        m_request.targetOverrideBytes = bytes;
    }
    void SetSystemView(CloneSystemView view) { m_request.view = std::move(view); }
    void SetRetryDelay(unsigned ms) { m_request.retryDelayMs = ms; }

    // Starts the worker (once; called when the window is first shown).
    void OnInitDialog();
    void OnStopCloning();
    void OnBack();
    void OnCloseButton();
    void OnMinimize();
    void OnHelp();
    void reject() override {}

    // Copies the worker's state into the controls; at the end joins the
    // worker, sets the buttons and shows the end message.
    void Poll();

    bool WorkerRunning() const { return m_worker.joinable(); }
    bool Ended() const { return m_bEnded; }
    const CloneResult& Result() const { return m_result; }

    CDragTitle* m_title = nullptr;            // 1093
    QGroupBox* m_group = nullptr;             // 1143
    BlockMap* m_map = nullptr;                // at (27, 108)
    QLabel* m_textBlockSize = nullptr;        // 1141
    QLabel* m_textProcessed = nullptr;        // 1140
    QLabel* m_textProcessing = nullptr;       // 1139
    QPushButton* m_btnStop = nullptr;         // 1059
    QPlainTextEdit* m_log = nullptr;          // the run's log lines
    QLabel* m_noteHeading = nullptr;          // 1342
    QLabel* m_note = nullptr;                 // 1341
    CXBitmapButton* m_btnHelp = nullptr;      // 1138
    CXBitmapButton* m_btnBack = nullptr;      // 1073
    CXBitmapButton* m_btnMinimize = nullptr;  // 1071
    CXBitmapButton* m_btnMaximize = nullptr;  // 1074
    CXBitmapButton* m_btnClose = nullptr;     // 1072

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void Build();
    void ShowEndState(const CloneSnapshot& s);

    CZOKRAApp& m_app;
    CloneProgressState m_progress;
    CloneRequest m_request;
    CloneResult m_result;
    std::atomic<int> m_stop{0};
    std::thread m_worker;
    QTimer m_pollTimer;
    size_t m_logShown = 0;
    bool m_bStarted = false;
    bool m_bEnded = false;
    bool m_bAskingStop = false;
};

// Runs the window modally over parent (the cloning task screen).
int RunDiskCloning(CZOKRAApp& app, QWidget* parent);

}  // namespace morvane
