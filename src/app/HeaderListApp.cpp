// The application object's side of the header lists: the lists live in
// AppState, the file in the install folder.
#include <memory>
#include <system_error>

#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "platform/Settings.h"

namespace morvane {

namespace {

HeaderList& Master(AppState& app) {
    if (!app.signatures.m_pMasterHeaderList) app.signatures.m_pMasterHeaderList = std::make_shared<HeaderList>();
    return *app.signatures.m_pMasterHeaderList;
}
HeaderList& Active(AppState& app) {
    if (!app.signatures.m_pActiveHeaderList) app.signatures.m_pActiveHeaderList = std::make_shared<HeaderList>();
    return *app.signatures.m_pActiveHeaderList;
}

}  // namespace

std::filesystem::path HeaderFilePath(const AppState& app) {
    if (app.config.m_strInstallPath.empty()) return {};
    return std::filesystem::path(app.config.m_strInstallPath) / kHeaderFileName;
}

void LoadHeaderFile(AppState& app) {
    HeaderList& master = Master(app);
    if (!master.empty()) return;
    const auto file = HeaderFilePath(app);
    if (file.empty()) return;
    InstallHeaderFile(file);  // first run: the presets, when the folder has none
    ReadHeaderFile(file, master);
}

void BuildDefaultHeaderList(AppState& app, const Settings* profile) {
    if (profile) app.signatures.m_bSetRaw = profile->GetProfileInt("Raw", "SetRaw", 1);
    BuildDefaultHeaderList(Master(app), Active(app), app.signatures.m_bSetRaw);
    if (app.signatures.m_bSetRaw != 0 && Active(app).empty()) {
        app.AddLog("Raw signature list left empty: no file type is selected and SetRaw is set");
    }
}

void BuildSelectedHeaderList(AppState& app, const Settings* profile) {
    if (profile) app.signatures.m_bSetRaw = profile->GetProfileInt("Raw", "SetRaw", 1);
    BuildSelectedHeaderList(Master(app), Active(app), app.signatures.m_bSetRaw);
}

bool BuildPhotoHeaderList(AppState& app, bool noFallback) {
    return BuildPhotoHeaderList(Master(app), Active(app), noFallback);
}

bool AppendHeaderEntry(AppState& app, const HeaderEntry& entry) {
    const auto file = HeaderFilePath(app);
    if (file.empty()) return false;
    if (!AppendHeaderRecord(file, entry)) return false;
    HeaderList& master = Master(app);
    if (!master.empty()) master.Append(entry);
    return true;
}

bool RewriteHeaderFile(AppState& app) {
    const auto file = HeaderFilePath(app);
    if (file.empty()) return false;
    return WriteHeaderFile(file, Master(app));
}

void SelectHeaderEntry(AppState& app, std::u16string_view name, std::u16string_view extension, int newState) {
    SelectHeaderEntry(Master(app), name, extension, newState);
}

}  // namespace morvane
