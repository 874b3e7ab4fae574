#include "gui/disktools/DiskToolScreens.h"

#include "gui/disktools/ImageCreation.h"
#include "gui/start/TaskRouting.h"

namespace morvane {

void RegisterDiskToolScreens() {
    SetTaskScreenHook(TaskScreen::ImageCreation,
                      [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) { return RunImageCreation(app, parent); });
    RegisterDiskCloneScreens();
    RegisterDiskScanScreen();
    RegisterDiskStatusPage();
}

}  // namespace morvane
