#pragma once
// The program's screens find each other through hooks; this wires them all
// once, before the first screen runs.

namespace morvane {

void RegisterProgramScreens();

}  // namespace morvane
