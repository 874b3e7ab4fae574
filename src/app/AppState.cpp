#include "app/AppState.h"

#include "app/AppLifecycle.h"
#include "app/EngineHost.h"
#include "scan/EngineDispatch.h"

namespace morvane {

const std::array<const char*, CONTACT_COUNT> kContactValueNames = {
    "HomePage", "Sales",   "Tel1", "Tel1Val",      "Tel2",      "Tel2Val",      "Tel3",        "Tel3Val",
    "Tel4",     "Tel4Val", "Tel5", "Tel5Val",      "Tel6",      "Tel6Val",      "Messenger",   "MessengerVal",
    "EmailSup", "SupTick", "KB",   "HomePageText", "SalesText", "EmailSupText", "SupTickText", "KBText"};

AppState::AppState() { InstallDeviceLog(*this); }

// The last pending log text reaches the file, and the drive list (raw
// owning pointers) is freed.
AppState::~AppState() {
    ReleaseDeviceLog(*this);
    FreeDriveList(*this);
    FlushLog();
}

}  // namespace morvane
