#pragma once
// The disk tools' task screens and start pages, registered with the start
// screen's task routing and page factories: the image creation window for
// Start Imaging, the cloning window and the Disk Clone page, the surface
// scan window and the Disk Status page.

namespace morvane {

void RegisterDiskToolScreens();

// Each tool's own part of it (called by RegisterDiskToolScreens).
void RegisterDiskCloneScreens();  // Disk Clone page, cloning window
void RegisterDiskScanScreen();    // surface scan window
void RegisterDiskStatusPage();    // Disk Status page

}  // namespace morvane
