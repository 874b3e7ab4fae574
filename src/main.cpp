// Vornhal Morvane: the start-up, the screens and the exit live in the
// application's screens library. Disk images listed in MORVANE_ATTACH_IMAGES
// (colon-separated) appear as disks beside the machine's own.
#include <csignal>

#include "ProgramScreens.h"
#include "gui/start/AppMain.h"

int main(int argc, char** argv) {
    // A file-size limit makes a write fail with EFBIG, which every saver
    // reports as a failed write, instead of killing the program half way
    // through a save or a recovery.
    std::signal(SIGXFSZ, SIG_IGN);
    morvane::RegisterProgramScreens();
    return morvane::RunProgram(argc, argv);
}
