#pragma once
// CLostVolume: the window in which a lost-volume search runs (template 201,
// 310 x 135 dialog units). It runs CThreadForSearchVolume::Run on a worker
// thread; what the search reports reaches the window through queued calls
// on the GUI thread (the worker never touches a widget). Every volume found
// becomes a row of the result list. When the search has ended the window
// goes back by itself to the page it came from (data, RAID, remote or
// resume page), refreshes that page's lists and ends with IDOK. While the
// search runs the window can only be stopped (after a question) or
// minimised: Esc is swallowed and Back does nothing.
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/ui/GradientDialog.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace morvane {

class BlockSource;
class CThreadForSearchVolume;
class CXBitmapButton;
class CXColorListCtrl;
class CZOKRAApp;
struct AppState;
struct DriveNode;
struct TaskArgs;

// Modes of the window.
enum : int {
    LOSTVOL_NEW = 0,          // first search of the disk (option panel)
    LOSTVOL_FROM_RESUME = 1,  // a disk image chosen on the resume page
    LOSTVOL_AGAIN = 2,        // the disk was searched before: its earlier lost volumes are listed first
};

// Control ids of the window.
enum : int {
    IDC_LOSTVOL_CAPTION = 1143,
    IDC_LOSTVOL_LIST = 1176,
    IDC_LOSTVOL_STATUS = 1177,
    IDC_LOSTVOL_PROGRESS = 1175,
    IDC_LOSTVOL_STOP = 1059,
    IDC_LOSTVOL_HELP = 1131,
    IDC_LOSTVOL_MINIMIZE = 1071,
    IDC_LOSTVOL_BACK = 2,
};

// The cells of a result row: name, file system, start sector (the whole
// 64-bit value in decimal) and size.
struct LostVolumeRow {
    QString name;
    QString fsName;
    QString startSector;
    QString size;
};

// Marks a lost-volume node as listed (high nibble of its flags
// NODE_FLAG_LOST_SEARCHED, low nibble kept), sets the application's "lost
// volumes on disk / RAID / remote / in image" flag of its kind and returns
// its row; false for other nodes.
bool MarkFoundVolume(AppState& app, DriveNode& node, LostVolumeRow& row);

class CLostVolume : public CGradientDialog {
    Q_OBJECT
public:
    // imageSource: the search reads the image file m_strScanInfoPath.
    // source (tests): the search reads these sectors instead of the
    // current drive's or the image file's.
    CLostVolume(CZOKRAApp& app, int imageSource, int mode, QWidget* parent = nullptr,
                std::shared_ptr<BlockSource> source = nullptr);
    ~CLostVolume() override;

    // Lists the earlier volumes (mode LOSTVOL_AGAIN) and starts the search
    // (once; called when the window is first shown).
    void OnInitDialog();
    // A row for a lost-volume node (GUI thread); other nodes are ignored.
    void AddFoundVolume(DriveNode& node);
    void ListKnownLostVolumes();

    void OnBack();
    void OnStop();
    void OnHelp();
    void OnMinimize();
    // Back to the page the search came from, its lists refreshed, and the
    // window ends with IDOK; nothing while the search runs.
    void ReturnToSourcePage();

    // Esc does nothing; Back and the end of the search end the window.
    void reject() override {}

    bool SearchRunning() const { return m_bRunning; }
    int RowCount() const { return m_nRowCount; }

    int m_bImageSource = 0;
    std::shared_ptr<BlockSource> m_source;  // tests: read instead of the drive or the image file
    int m_nMode = LOSTVOL_NEW;
    int m_bAutoReturn = 1;
    int m_nRowCount = 0;

    QLabel* m_caption = nullptr;           // 1143
    CXColorListCtrl* m_list = nullptr;     // 1176
    QLabel* m_status = nullptr;            // 1177
    QProgressBar* m_progress = nullptr;    // 1175
    CXBitmapButton* m_btnStop = nullptr;   // 1059
    QPushButton* m_btnHelp = nullptr;      // 1131
    QPushButton* m_btnMinimize = nullptr;  // 1071
    QPushButton* m_btnBack = nullptr;      // 2

signals:
    // The search has ended (after its last row was added).
    void SearchFinished();

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    class Progress;
    friend class Progress;

    void Build();
    void Relayout();
    void PlaceOverSourcePage();
    QWidget* SourcePage() const;
    void AddRow(const LostVolumeRow& row, const DriveNode* node);
    // Queued from the worker.
    void ShowProgressState();
    void OnSearchEnded();
    void SetMainWindowVisible(bool visible);

    CZOKRAApp& m_app;
    std::unique_ptr<Progress> m_sink;
    std::unique_ptr<CThreadForSearchVolume> m_thread;
    std::thread m_worker;
    std::vector<const DriveNode*> m_listed;  // nodes that have a row
    std::atomic<bool> m_bSearchDone{false};
    bool m_bStarted = false;
    bool m_bRunning = false;
    bool m_bAskingStop = false;
    bool m_bMainHidden = false;
    bool m_bReturned = false;
    bool m_bBusyCursor = false;
};

// Runs the window modally over parent (the lost-volume task screen).
int RunLostVolume(CZOKRAApp& app, QWidget* parent, const TaskArgs& args);

}  // namespace morvane
