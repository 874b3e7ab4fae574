#pragma once
// The splash shown while the drive list is built: its worker rebuilds the
// list off the GUI thread, and the splash ends itself once the worker is done.
#include <QDialog>
#include <QPoint>
#include <QPointer>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

class QLabel;

namespace morvane {

class CZOKRAApp;
struct AppState;

// A click on a list of the window the splash refreshes, made while the
// splash ran: the list's viewport and where in it.
struct HeldClick {
    QPointer<QWidget> viewport;
    QPoint pos;
};

class CDriveLoad : public QDialog {
    Q_OBJECT
public:
    explicit CDriveLoad(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CDriveLoad() override;

    // Runs the splash modally; returns when the drive list is built.
    int DoModal();
    // Shows the splash over window while the drive list is built, without
    // taking the pointer from it: the splash lets clicks through to what
    // lies under it, the last click on a list of window is held (and
    // returned) rather than lost, and every other input to window waits
    // out the rebuild unused, as under a modal splash.
    std::optional<HeldClick> RunOver(QWidget* window);
    void setVisible(bool visible) override;  // first shown over its parent window
    // The picture shown (240 on the first showing, 272 later).
    unsigned PictureId() const { return m_nPictureId; }
    bool Done() const { return m_bDone.load(); }

    // The work of the worker; default: RefreshDriveList of the app state.
    // Tests may replace it (it runs on the worker thread).
    std::function<void(AppState&)> m_fnWork;

protected:
    void paintEvent(QPaintEvent*) override;
    void timerEvent(QTimerEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void DriveLoadThreadProc();

    CZOKRAApp& m_app;
    unsigned m_nPictureId = 240;
    std::atomic<int> m_bDone{0};
    std::thread m_worker;
    int m_nTimer = 0;
    int m_nFrame = 0;
};

// Shows the splash over parent while the drive list is rebuilt (modally when
// there is no parent: the program's start).
void RunDriveLoad(CZOKRAApp& app, QWidget* parent = nullptr);
// The refresh of parent's lists: the splash over parent (RunOver); returns
// the click held meanwhile.
std::optional<HeldClick> RunDriveLoadOver(CZOKRAApp& app, QWidget* parent);

}  // namespace morvane
