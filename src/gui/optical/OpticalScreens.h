#pragma once
namespace morvane {

// Puts the CD DVD Recovery page (CDRecovery) in place of the start screen's
// optical page and registers the optical scan with the scan worker.
void RegisterOpticalScreens();

}  // namespace morvane
