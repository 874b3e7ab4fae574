// libFuzzer target for the readers of saved work. Every input is a file as
// the program would find it on disk:
//   byte 0 = 0  the rest is a scan-information file: the console's check,
//               then a load with the built-in engines
//   byte 0 = 1  the rest is the history index hInfo: loaded, then rewritten
//   byte 0 = 2  the rest is a lost-volume list file, read into a drive list
// The file is written to a folder of this process and read back from there.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "../common/FuzzRate.h"
#include "app/AppState.h"
#include "app/FoundFiling.h"
#include "app/ScanHost.h"
#include "device/DriveRecords.h"
#include "engines/RegisterEngines.h"
#include "scan/FoundList.h"
#include "scan/TaskCodes.h"
#include "scaninfo/ScanInfo.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// A folder of this process, made at the first input and removed at exit.
struct Folder {
    fs::path path;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "fuzz-scaninfo-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& WorkFolder() {
    static const Folder folder;
    return folder.path;
}

fs::path WriteInput(const char* name, const uint8_t* data, size_t size) {
    const fs::path p = WorkFolder() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return p;
}

void AddVolume(AppState& app, uint16_t id, uint8_t flags) {
    auto* n = new DriveNode;
    n->id = id;
    n->kind = NODE_VOLUME;
    n->flags = flags;
    n->detail = VolumeDetail{};
    AppendDriveNode(app.source.m_pDriveList, n);
}

void ScanInformation(const uint8_t* data, size_t size) {
    const fs::path p = WriteInput("scan.img", data, size);
    IsLoadableScanInfo(p.string());
    AppState app;
    app.config.m_strInstallPath = WorkFolder().string();
    app.scan.m_nScanMode = SCAN_SAVED_INFO;
    if (LoadScanInfo(ScanInfoLoadRequestOf(app, p.string())) != 0) {
        // A loaded scan is a list with its root first and the source node set.
        if (FoundListOf(app).Count() == 0 || !app.source.m_pCurrentDrive) std::abort();
    } else if (FoundListOf(app).Count() != 0) {
        std::abort();  // a refused file files nothing
    }
}

void HistoryIndex(const uint8_t* data, size_t size) {
    WriteInput("hInfo", data, size);
    const InfoIndex index = LoadInfoIndex(WorkFolder().string());
    if (index.items.size() > size / kInfoRecordSize + 1) std::abort();
    for (const SavedItem& item : index.items)
        if (item.recordIndex >= index.records.size()) std::abort();
    RewriteInfoIndex(WorkFolder().string(), index.records);
}

void LostList(const uint8_t* data, size_t size) {
    const fs::path p = WriteInput("list.img", data, size);
    AppState app;
    AddVolume(app, 1, 0);
    AddVolume(app, 2, NODE_FLAG_FROM_SCANINFO);
    std::vector<const DriveNode*> rows;
    if (ReadLostVolumeList(LostListReadRequestOf(app, p.string()), &rows)) {
        // The restored node of before is gone, the machine's node stays first.
        if (!app.source.m_pDriveList || app.source.m_pDriveList->id != 1) std::abort();
        if (rows.size() > size / (kDriveNodeRecordSize + kVolumeDetailRecordSize)) std::abort();
    }
    FreeDriveList(app.source.m_pDriveList);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = (RegisterBuiltInEngines(), true);
    (void)registered;
    morvane::fuzz::CountFuzzInput();
    if (size == 0) return 0;
    switch (data[0] % 3) {
    case 0: ScanInformation(data + 1, size - 1); break;
    case 1: HistoryIndex(data + 1, size - 1); break;
    default: LostList(data + 1, size - 1); break;
    }
    return 0;
}
