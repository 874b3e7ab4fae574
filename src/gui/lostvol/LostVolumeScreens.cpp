#include "gui/lostvol/LostVolumeScreens.h"

#include "gui/lostvol/LostVolume.h"
#include "gui/start/TaskRouting.h"

namespace morvane {

void RegisterLostVolumeScreens() {
    SetTaskScreenHook(TaskScreen::LostVolume, [](CZOKRAApp& app, QWidget* parent, const TaskArgs& args) {
        return RunLostVolume(app, parent, args);
    });
}

}  // namespace morvane
