#pragma once
// "Scanning RAID Drives": the modal dialog between the description of a RAID
// set and the use of its volumes. In analysis mode it finds what the
// described set holds, in search mode it tries the set's trial list and
// lists the layouts that passed with their score, and in stored-result mode
// it shows the last result again without reading a disk. "Show Volume List"
// applies the chosen row and puts the RAID disk and its volumes in the drive
// list; "Create Virtual RAID Drive" puts the disk alone there.
//
// The analysis or search runs on a worker thread over a copy of the
// application's set; it never touches a widget. Its progress and its result
// reach the dialog through queued calls, and the dialog writes the result
// back into the application's set. The dialog never goes away while its
// worker runs: Escape, Back and closing ask first, then stop the worker and
// wait for it.
#include <cstdint>
#include <memory>

#include "gui/ui/GradientDialog.h"

class QShowEvent;

namespace morvane {

class CZOKRAApp;
class RaidMembers;

enum : uint8_t {
    RAID_PROCESS_ANALYSIS = 0,
    RAID_PROCESS_STORED = 1,
    RAID_PROCESS_SEARCH = 2,
};

class CRaidProcess : public CGradientDialog {
    Q_OBJECT
public:
    // members: where member disks are read; null = the device layer's disks.
    CRaidProcess(CZOKRAApp& app, uint8_t mode, QWidget* parent = nullptr,
                 std::shared_ptr<const RaidMembers> members = nullptr);
    ~CRaidProcess() override;

    // IDOK: a layout was applied or a virtual drive created; IDCANCEL: Back.
    int DoModal() override;

    uint8_t Mode() const { return m_nMode; }
    // The worker of analysis and search mode is running.
    bool WorkerRunning() const;

    // Escape and closing the window: as Back.
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    struct Impl;
    uint8_t m_nMode;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
