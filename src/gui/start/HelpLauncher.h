#pragma once
// Help: every Help button and "Learn More" link opens our own short HTML page
// for its context id (help/<id>.html) with the desktop's viewer (xdg-open).
// When nothing can show it, a message says so and gives the page's path. All
// of them go through OpenHelpContext, which tests intercept.
#include <QString>

#include <filesystem>
#include <functional>

namespace morvane {

struct AppState;

// Context ids of the start screen and the option panel.
enum : int {
    HELP_MAIN_WINDOW = 130,
    HELP_ADVANCE = 162,
    HELP_PHOTO = 149,
    HELP_OPTICAL = 171,
    HELP_RECOVERY = 157,
    HELP_SAVED_SCAN = 183,
    HELP_IMAGE = 153,
    HELP_CLONE = 152,
    HELP_DISK_STATUS = 174,
    HELP_RAW_VOLUME = 189,
    HELP_LOST_VOLUME = 136,
    HELP_RAW = 164,
};

// Folder of the files shipped with the program (eula.dat, help/): set by
// main; the install folder's copies are preferred.
void SetShippedResourceFolder(const std::filesystem::path& folder);
const std::filesystem::path& ShippedResourceFolder();

// The page of a context id: <install>/help/<id>.html when present, else the
// shipped copy, else <install>/help/index.html's path (which the viewer then
// reports as missing, as a help viewer does for a missing file).
QString HelpPagePath(const AppState& app, int contextId);

// Test hook: receives the context id and the page path instead of the desktop.
using HelpHook = std::function<void(int contextId, const QString& path)>;
void SetHelpHook(HelpHook hook);

// Opens the page of contextId (the message comes later when xdg-open
// could not launch anything; how a launched viewer ends is not told);
// returns the page's path.
QString OpenHelpContext(const AppState& app, int contextId);

}  // namespace morvane
