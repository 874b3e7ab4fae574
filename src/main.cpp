// Vornhal Morvane: the start-up, the screens and the exit live in the
// application's screens library. Disk images listed in MORVANE_ATTACH_IMAGES
// (colon-separated) appear as disks beside the machine's own.
#include "ProgramScreens.h"
#include "gui/start/AppMain.h"

int main(int argc, char** argv) {
    morvane::RegisterProgramScreens();
    return morvane::RunProgram(argc, argv);
}
