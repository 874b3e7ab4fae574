#include "app/HistoryRecords.h"

#include <filesystem>
#include <fstream>

#include "app/AppState.h"
#include "platform/Settings.h"

namespace morvane {

bool AppendInfoRecord(AppState& app, const InfoRecordBytes& plain) {
    if (app.config.m_strInstallPath.empty()) return false;
    const std::filesystem::path index = std::filesystem::path(app.config.m_strInstallPath) / "hInfo";
    std::ofstream out(index, std::ios::binary | std::ios::app);
    if (!out) return false;
    const InfoRecordBytes stored = ShiftInfoPath(plain);
    out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    out.close();
    if (out.fail()) return false;
    app.scaninfo.m_infoRecords.push_back(plain);
    return true;
}

bool RecordImageFile(AppState& app, const std::string& imagePath, const InfoRecordBytes& plain) {
    if (app.config.m_pSettings) app.config.m_pSettings->WriteProductString("ScanPath", imagePath);
    return AppendInfoRecord(app, plain);
}

}  // namespace morvane
