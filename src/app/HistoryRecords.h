#pragma once
// The saved files' records kept on the application state: the history index
// hInfo and the profile value naming the last drive image.

#include <string>

#include "scan/SavedRecords.h"

namespace morvane {

struct AppState;

// Appends the record (plain path) to <m_strInstallPath>/hInfo and, when that
// file could be opened, to m_infoRecords. Returns whether it was appended.
bool AppendInfoRecord(AppState& app, const InfoRecordBytes& plain);
// A drive image just written: the profile value ScanPath names it and its
// record is appended (AppendInfoRecord). Returns whether it was appended.
bool RecordImageFile(AppState& app, const std::string& imagePath, const InfoRecordBytes& plain);

}  // namespace morvane
