#pragma once
// The disk tools' task screens, registered with the start screen's task
// routing (the image creation window for Start Imaging).

namespace morvane {

void RegisterDiskToolScreens();

}  // namespace morvane
