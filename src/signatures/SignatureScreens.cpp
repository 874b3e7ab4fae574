/*
 * Ties the FileType and AppendHeader tasks to the functions that run them on the application's
 * state and parent widget; for FileType, any nonzero photoTypesOnly is passed on as true.
 */
#include "signatures/SignatureScreens.h"

#include "app/TaskRouting.h"
#include "app/ZOKRAApp.h"
#include "signatures/AppendHeader.h"
#include "signatures/FileTypeDlg.h"

namespace morvane {

void RegisterSignatureScreens() {
    SetTaskScreenHook(TaskScreen::FileType, [](CZOKRAApp& app, QWidget* parent, const TaskArgs& args) {
        return RunFileTypeChoice(app.State(), parent, args.photoTypesOnly != 0);
    });
    SetTaskScreenHook(TaskScreen::AppendHeader,
                      [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) { return RunHeaderList(app.State(), parent); });
}

}  // namespace morvane
