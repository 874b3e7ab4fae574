/*
 * Ties each signature dialog to its task screen, so callers start it through the hook with
 * TaskArgs and get back its dialog result.
 */
#include "gui/signatures/SignatureScreens.h"

#include "gui/signatures/AddHeader.h"
#include "gui/signatures/AppendHeader.h"
#include "gui/signatures/FileTypeDlg.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"

namespace morvane {

void RegisterSignatureScreens() {
    SetTaskScreenHook(TaskScreen::FileType, [](CZOKRAApp& app, QWidget* parent, const TaskArgs& args) {
        return RunFileTypeChoice(app.State(), parent, args.photoTypesOnly != 0);
    });
    SetTaskScreenHook(TaskScreen::AppendHeader, [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) {
        return RunHeaderList(app.State(), parent);
    });
    // args.header is the entry to edit; the editor is modal and gone once its result is returned.
    SetTaskScreenHook(TaskScreen::HeaderEditor, [](CZOKRAApp& app, QWidget* parent, const TaskArgs& args) {
        CAddHeader editor(app.State(), args.header, parent);
        return editor.exec();
    });
}

}  // namespace morvane
