#pragma once
// "Please wait while software analyses the selected file ...": the modal
// dialog between the choice of a PST source and the PST screen. A worker
// resets the e-mail state, opens the recovery log and decides the file's
// kind (ANSI or Unicode) from its leaf pages; a second worker then runs the
// raw scan into the index of that kind. The dialog shows both with their
// progress bars and ends by itself: IDOK when the scan ran to its end,
// IDCANCEL for a file that is not a PST or an analysis the user stopped.
//
// Workers never touch a widget: progress reaches the dialog through queued
// calls. Stop pauses the scan cooperatively while its question is open (the
// scan waits at its next progress point) and resumes it after the answer.
// While the scan reads the header and the live-node tree, Stop and closing
// are refused; Escape and Enter never end the dialog. The dialog always
// waits for its workers before it goes away.
#include <functional>
#include <memory>

#include "gui/ui/GradientDialog.h"

class QKeyEvent;
class QShowEvent;

namespace morvane {

namespace pst {
struct PstRecoveryState;
}

class CAnalyzePST : public CGradientDialog {
    Q_OBJECT
public:
    // state: the e-mail state (its m_strPstSource is the file analysed);
    // panel: the e-mail recovery panel the dialog is placed over, if any.
    explicit CAnalyzePST(pst::PstRecoveryState& state, QWidget* parent = nullptr, QWidget* panel = nullptr);
    ~CAnalyzePST() override;

    int DoModal() override;

    // The scan worker is attached (m_pWorker): from its start to its end.
    bool WorkerAttached() const;
    // The file was not recognised.
    bool NotPst() const;
    // The scan waits in the pause of an open Stop question.
    bool ScanPaused() const;
    // Test hook: called on the scan's thread each time the scan polls for a
    // stop, before a pause is honoured.
    void SetScanPollHook(std::function<void()> hook);

    // IDCANCEL: ignored while a worker runs; otherwise the dialog ends.
    void reject() override;
    // IDOK (Enter): nothing.
    void accept() override {}

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    struct Impl;
    friend unsigned AnalyzePstThreadProc(CAnalyzePST* pDialog);
    std::unique_ptr<Impl> m_impl;
};

// The detection worker: resets the state, opens the log, detects the kind
// and hands the result to the dialog. Returns 0.
unsigned AnalyzePstThreadProc(CAnalyzePST* pDialog);

}  // namespace morvane
