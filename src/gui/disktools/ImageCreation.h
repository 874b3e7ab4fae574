#pragma once
// CImageCreation: the image creation window (template 189, 418 x 348 dialog
// units). It images the current source's sector range into the chosen file
// with CreateDriveImage on a worker thread, and shows the block size, the
// sector being read, the megabytes processed and the block map from the
// worker's progress state, polled every 50 ms. The worker never touches a
// widget. Stop asks before stopping; at the end the window tells how the
// image ended and offers Next (recovery from the image) or Back.
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "disktools/DriveImaging.h"
#include "gui/disktools/ImagingProgressState.h"
#include "gui/ui/GradientDialog.h"

class QGroupBox;
class QLabel;

namespace morvane {

class BlockMap;
class CDragTitle;
class CXBitmapButton;
class CZOKRAApp;

// ---- texts of the window (no widgets involved) ----------------------------

// "Block size:" with " %.2f MB" when the block exceeds 2048 sectors, else
// with " %.2f KB".
QString BlockSizeText(uint64_t sectorsPerCell);
// "Reading sector:" with the sector number (64-bit).
QString ReadingSectorText(uint64_t sector);
// "Processed:" and "Image Size:" with " %.1f MB".
QString ProcessedText(uint64_t sectors);
QString ImageSizeText(uint64_t sectors);
// A path longer than 50 characters: its first 25 characters, ".../...", a
// line break, "..." and its last 35 characters; shorter paths unchanged.
QString ShortenImagePath(const QString& path);

// What the window says when the run has ended: the text and the picture of
// the message box (a stopped or finished image: 229/230/233/234 with the
// path; a failure: what failed, never "Image completed").
struct ImagingEndMessage {
    QString text;
    unsigned picture = 0;
};
ImagingEndMessage EndMessageFor(const ImagingResult& result, const QString& imagePath, uint64_t rangeStart);

// ---- the window ------------------------------------------------------------------

class CImageCreation : public CGradientDialog {
    Q_OBJECT
public:
    // The source is m_pCurrentDrive with m_llRangeStart .. m_llRangeEnd, the
    // image file m_strImageFilePath.
    explicit CImageCreation(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CImageCreation() override;

    // The opener of the drive bytes the image is read through; the
    // program's opener of local drives unless set (tests hand theirs).
    void SetSourceOpener(SourceOpener open) { m_openSource = std::move(open); }

    // Starts the worker (once; called when the window is first shown).
    void OnInitDialog();
    void OnStop();
    void OnBack();
    void OnContinue();
    void OnCloseButton();
    void OnMinimize();
    void OnHelp();
    // Esc and the system close do nothing: the window is left with its buttons.
    void reject() override {}

    // Copies the worker's state into the controls; at the end joins the
    // worker, sets the end state of the buttons and shows the end message.
    void Poll();

    bool WorkerRunning() const { return m_worker.joinable(); }
    bool Ended() const { return m_bEnded; }
    const ImagingResult& Result() const { return m_result; }
    ImagingProgressState& Progress() { return m_progress; }

    CDragTitle* m_title = nullptr;            // 1093
    QGroupBox* m_group = nullptr;             // 1143
    QLabel* m_textBlockSize = nullptr;        // 1161
    QLabel* m_textReadingSector = nullptr;    // 1162
    QLabel* m_textProcessed = nullptr;        // 1163
    QLabel* m_textImageSize = nullptr;        // 1164
    BlockMap* m_map = nullptr;                // the block map at (27, 108)
    CXBitmapButton* m_btnHelp = nullptr;      // 1059
    CXBitmapButton* m_btnBack = nullptr;      // 1131
    CXBitmapButton* m_btnStop = nullptr;      // 1165
    CXBitmapButton* m_btnContinue = nullptr;  // 1166
    CXBitmapButton* m_btnMinimize = nullptr;  // 1071
    CXBitmapButton* m_btnMaximize = nullptr;  // 1073
    CXBitmapButton* m_btnClose = nullptr;     // 1072
    QLabel* m_labelHelp = nullptr;            // 1283
    QLabel* m_labelBack = nullptr;            // 1282
    QLabel* m_labelStop = nullptr;            // 1284
    QLabel* m_labelNext = nullptr;            // 1285

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void Build();
    void Leave(int scanMode);
    void ShowEndState(const ImagingSnapshot& s);

    CZOKRAApp& m_app;
    ImagingProgressState m_progress;
    SourceOpener m_openSource;
    ImagingRequest m_request;
    ImagingResult m_result;
    std::thread m_worker;
    QTimer m_pollTimer;
    bool m_bStarted = false;
    bool m_bEnded = false;
    bool m_bAskingStop = false;
};

// Runs the window modally over parent (the image creation task screen).
int RunImageCreation(CZOKRAApp& app, QWidget* parent);

}  // namespace morvane
