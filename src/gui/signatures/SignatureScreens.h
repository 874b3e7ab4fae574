#pragma once
// Makes the file-type choice and the header list reachable from the option
// panel and the settings dialog (task screens FileType and AppendHeader).
namespace morvane {
void RegisterSignatureScreens();
}  // namespace morvane
