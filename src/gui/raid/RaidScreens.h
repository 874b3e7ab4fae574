#pragma once
// Plugs the RAID screens into the start screen: the Raid Recovery page and
// the RAID set description screen behind "Build RAID" and the feature bar.
namespace morvane {

void RegisterRaidScreens();

}  // namespace morvane
