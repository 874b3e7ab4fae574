// The optical screens' registration with the start screen.
#include "gui/optical/OpticalScreens.h"

#include "gui/optical/CDRecovery.h"
#include "gui/start/StartPages.h"

namespace morvane {

void RegisterOpticalScreens() {
    SetStartPageFactory(StartPage::Optical,
                        [](CZOKRAApp& app, QWidget* parent) -> QWidget* { return new CDRecovery(app, parent); });
}

}  // namespace morvane
