/*
 * Holds the single hook table, created on first use.
 */
#include "gui/console/ConsoleHooks.h"

namespace morvane {

ConsoleHooks& GetConsoleHooks() {
    static ConsoleHooks hooks;
    return hooks;
}

}  // namespace morvane
