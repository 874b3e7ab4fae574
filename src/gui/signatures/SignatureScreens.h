#pragma once
// Makes the file-type choice, the header list and the header editor
// reachable from the option panel and the settings dialog (task screens
// FileType, AppendHeader and HeaderEditor).
namespace morvane {
void RegisterSignatureScreens();
}  // namespace morvane
