#pragma once
// The lost-volume window, registered with the start screen's task routing.

namespace morvane {

void RegisterLostVolumeScreens();

}  // namespace morvane
