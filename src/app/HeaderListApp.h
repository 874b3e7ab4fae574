#pragma once
// The header lists on the application state: HeaderFile.cfg in the install
// folder and the lists the state holds (signatures/HeaderList.h has the
// lists themselves).
#include <filesystem>
#include <string_view>

#include "signatures/HeaderList.h"

namespace morvane {

struct AppState;
class Settings;

// HeaderFile.cfg in the install folder (app.config.m_strInstallPath); empty when the
// install path is not set.
std::filesystem::path HeaderFilePath(const AppState& app);
// Creates the lists when absent, then as the plain-list form. A missing install path or
// file leaves the master list empty. When the install folder exists but
// holds no HeaderFile.cfg, the built-in list is written there first (the
// installer's job on Windows).
void LoadHeaderFile(AppState& app);
void BuildSelectedHeaderList(AppState& app, const Settings* profile = nullptr);
// Reads Raw/SetRaw of the profile into app.signatures.m_bSetRaw when a settings store is
// given; otherwise uses app.signatures.m_bSetRaw as it stands.
void BuildDefaultHeaderList(AppState& app, const Settings* profile = nullptr);
bool BuildPhotoHeaderList(AppState& app, bool noFallback);
// The header editor's write of a new user entry: appends the record to the
// file and, when the master list is not empty, a copy to it. FALSE when the
// install path is not set or the file cannot be written.
bool AppendHeaderEntry(AppState& app, const HeaderEntry& entry);
// Writes every master entry anew; does nothing when it cannot.
bool RewriteHeaderFile(AppState& app);
// Sets the selected byte of the first master entry with that extension and
// name: 1 for state 2 (ticked), 0 otherwise.
void SelectHeaderEntry(AppState& app, std::u16string_view name, std::u16string_view extension, int newState);

}  // namespace morvane
