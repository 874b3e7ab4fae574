#pragma once
// The optical scan request filled from the application state. The scan
// worker runs it with the runner the program registers (optical/OpticalScan.h).
#include "optical/OpticalScan.h"

namespace morvane {

struct AppState;

// The request of an optical scan on the application state: its optical
// drive list and choice, found list, stop and run flags, question sink, log
// and status line; the results go to app.optical.
OpticalScanRequest OpticalScanRequestOf(AppState& app);

}  // namespace morvane
