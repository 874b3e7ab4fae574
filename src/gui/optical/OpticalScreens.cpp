// The optical screens' registration with the start screen and the scan worker.
#include "gui/optical/OpticalScreens.h"

#include "gui/optical/CDRecovery.h"
#include "gui/start/StartPages.h"
#include "optical/OpticalScan.h"

namespace morvane {

void RegisterOpticalScreens() {
    SetStartPageFactory(StartPage::Optical,
                        [](CZOKRAApp& app, QWidget* parent) -> QWidget* { return new CDRecovery(app, parent); });
    RegisterOpticalScan();
}

}  // namespace morvane
