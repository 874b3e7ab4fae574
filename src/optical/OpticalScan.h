#pragma once
// The optical scan as the scan worker runs it: the selected medium of the
// application's optical drive list is opened and its items are filed into
// the console's found list. An audio CD lists its tracks; data sessions are
// read by the optical file-system readers.
namespace morvane {

struct AppState;
class IScanProgress;

// Registers RunOpticalScan with the scan worker (app/OpticalHost.h).
void RegisterOpticalScan();
void RunOpticalScan(AppState& app, IScanProgress& progress);

}  // namespace morvane
