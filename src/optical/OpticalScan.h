#pragma once
// The optical scan as the scan worker runs it: the selected medium of the
// request's optical drive list is opened and its items are filed into the
// request's found list. An audio CD lists its tracks; data sessions are
// read by the optical file-system readers.
namespace morvane {

class IScanProgress;
struct OpticalScanRequest;  // app/OpticalHost.h

// Registers RunOpticalScan with the scan worker (app/OpticalHost.h).
void RegisterOpticalScan();
void RunOpticalScan(const OpticalScanRequest& request, IScanProgress& progress);

}  // namespace morvane
