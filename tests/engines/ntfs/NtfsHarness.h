/*
 * Sets up in memory the application state a scan needs, with the image file standing as one NTFS
 * volume, and turns the found list into paths a test can compare with a manifest. The constructor
 * fills the drive node, points the app at it and creates and initialises the engine, so a test can
 * start a scan through engine() at once. Items() then reads the found list of that same app, and
 * ByPath() keys the result for lookup by the paths ReadManifest() gives.
 */
#pragma once
// Runs the NTFS engine on an image file as the scan worker would, with a
// found list and a recording progress sink, and reads back what was posted.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "device/DriveRecords.h"
#include "engines/ntfs/NtfsEngineContext.h"
#include "platform/Text.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/TaskCodes.h"

namespace morvane::test {

struct ManifestEntry {
    std::string state, type;
    uint64_t size = 0;
    std::string sha256, path;
};

// A file that can't be opened gives an empty list, not an error; a row whose size column isn't a
// number makes std::stoull throw.
inline std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& file) {
    std::vector<ManifestEntry> out;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream s(line);
        ManifestEntry e;
        std::string size;
        std::getline(s, e.state, '\t');
        std::getline(s, e.type, '\t');
        std::getline(s, size, '\t');
        std::getline(s, e.sha256, '\t');
        std::getline(s, e.path);
        e.size = std::stoull(size);
        out.push_back(e);
    }
    return out;
}

// One posted item with its path from the root.
struct PostedItem {
    FoundItem item{};
    std::string path;
};

class NtfsHarness {
public:
    explicit NtfsHarness(const std::filesystem::path& image, int scanMode = SCAN_QUICK) {
        node.kind = NODE_VOLUME_IMAGE;
        node.imagePath = image.string();
        VolumeDetail v;
        v.sectorCount = std::filesystem::file_size(image) / 512;
        // The last sector, inclusive: a 16 MiB image has 32768 sectors and ends at 32767.
        v.endSector = v.sectorCount - 1;
        v.fsCode = FS_CODE_NTFS;
        v.fsName = "NTFS";
        node.detail = v;
        app.source.m_pCurrentDrive = &node;
        app.scan.m_nScanMode = scanMode;
        progress.KeepTextHistory(true);
        SetCurrentScanSinks(app, &progress, nullptr);
        app.scan.m_pEngineContext = CreateEngine<NtfsEngineContext>(MakeEngineSetup(app, EngineKind::Ntfs));
        FoundListOf(app).SetScanMode(scanMode);
        engine().InitContext();
    }
    // Members are destroyed in reverse order, so app outlives node and progress; its pointers to
    // both are cleared first.
    ~NtfsHarness() {
        SetCurrentScanSinks(app, nullptr, nullptr);
        app.source.m_pCurrentDrive = nullptr;
    }

    NtfsEngineContext& ctx() { return static_cast<NtfsEngineContext&>(*app.scan.m_pEngineContext); }
    EngineContext& engine() { return *app.scan.m_pEngineContext; }
    FoundList& list() { return FoundListOf(app); }

    // Every posted item (the root excluded) with its path.
    std::vector<PostedItem> Items() {
        FoundList& l = list();
        std::vector<PostedItem> out;
        for (FoundHandle h = 2; h <= l.Count(); ++h) {
            PostedItem p;
            p.item = l.Record(h);
            if (p.item.itemId < 0) continue;  // File Type view nodes
            p.path = PathOf(h);
            out.push_back(p);
        }
        return out;
    }

    // Climbs by parentId, putting each folder's name in front: "c" becomes "b/c", then "a/b/c",
    // with no leading slash. A parent that isn't listed gives a path starting with "?/".
    std::string PathOf(FoundHandle h) {
        FoundList& l = list();
        std::string path = Utf16ToUtf8(l.Name(h));
        int32_t parent = l.Record(h).parentId;
        // The bound ends the climb if parent ids form a loop.
        for (int guard = 0; guard < 256 && parent != l.RootId(); ++guard) {
            FoundHandle f = l.FirstFolderByItemId(parent);
            if (f == 0) return "?/" + path;
            path = Utf16ToUtf8(l.Name(f)) + "/" + path;
            parent = l.Record(f).parentId;
        }
        return path;
    }

    AppState app;
    DriveNode node;
    ScanProgressState progress;
};

// The posted items by path.
inline std::map<std::string, PostedItem> ByPath(const std::vector<PostedItem>& items) {
    std::map<std::string, PostedItem> out;
    // emplace keeps the first item posted under a path and drops later ones, so duplicates don't
    // show in the map.
    for (const PostedItem& p : items) out.emplace(p.path, p);
    return out;
}

}  // namespace morvane::test
