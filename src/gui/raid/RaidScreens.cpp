/*
 * Hooks the RAID screens into the start screen: the page factory returns a new widget under the
 * given parent, while the form lives on the stack until DoModal returns its result.
 */
#include "gui/raid/RaidScreens.h"

#include "gui/raid/RaidBuildForm.h"
#include "gui/raid/RaidRecoveryPage.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"

namespace morvane {

void RegisterRaidScreens() {
    SetStartPageFactory(StartPage::Raid,
                        [](CZOKRAApp& app, QWidget* parent) -> QWidget* { return new CRaidRecovery(app, parent); });
    SetTaskScreenHook(TaskScreen::RaidBuildForm, [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) {
        CRaidBuildForm form(app, parent);
        return form.DoModal();
    });
}

}  // namespace morvane
