#include "app/FoundFiling.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "app/AppState.h"
#include "app/ScanWorker.h"
#include "app/Services.h"
#include "device/DriveRecords.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {
namespace {

struct StatusTexts {
    std::string total;
    std::string marked[3];
};
std::mutex g_statusMutex;
std::map<const AppState*, StatusTexts> g_status;
std::mutex g_listMutex;

std::string Number(int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %ld ", static_cast<long>(static_cast<int32_t>(n)));
    return buf;
}

}  // namespace

FoundList& FoundListOf(AppState& app) {
    std::lock_guard lock(g_listMutex);
    if (!app.scan.m_pFoundList) {
        app.scan.m_pFoundList = std::make_shared<FoundList>();
    }
    return *app.scan.m_pFoundList;
}

int32_t FoundRootId(const AppState& app) {
    return app.scan.m_pEngineContext && app.scan.m_pEngineContext->Kind() == EngineKind::Ntfs ? 5 : 0;
}

void UpdateFoundTree(AppState& app) { UpdateFoundTree(app, FoundRootId(app)); }

void UpdateFoundTree(AppState& app, int32_t rootId) {
    std::u16string text;
    if (app.scan.m_nScanMode == SCAN_OPTICAL) {
        text = app.optical.m_bAudioDisc == 1 ? std::u16string(u"Audio CD")
                                             : Utf8ToUtf16(app.optical.m_strOpticalRootName);
    } else if (app.source.m_pCurrentDrive && app.source.m_pCurrentDrive->kind == NODE_VOLUME &&
               app.source.m_pCurrentDrive->Volume()) {
        const VolumeDetail& v = *app.source.m_pCurrentDrive->Volume();
        text = Utf8ToUtf16(v.label + "(" + v.rootPath + ")");
    } else {
        text = u"Root";
    }
    FoundList& list = FoundListOf(app);
    list.SetScanMode(app.scan.m_nScanMode);
    list.InsertRootNode(rootId, text);
}

FoundHandle PostFoundItem(AppState& app, FoundItem& item, std::u16string_view name) {
    if (name.size() > 260) name = name.substr(0, 260);
    return FoundListOf(app).AddFoundItem(item, name);
}

std::string ComposeStatusText(bool marked, uint64_t bytes, int64_t files, int64_t folders) {
    return LoadString(marked ? IDS_MARKED : IDS_TOTAL) + FormatByteSize(bytes) + LoadString(IDS_IN) + Number(files) +
           LoadString(IDS_FILES) + LoadString(IDS_IN) + Number(folders) + LoadString(IDS_FOLDERS);
}

void UpdateStatusLine(AppState& app, int markedFlag, const EngineCounters& live) {
    if (markedFlag == 0) {
        const std::string total = ComposeStatusText(false, live.foundBytes, live.foundFiles, live.foundFolders);
        {
            std::lock_guard lock(g_statusMutex);
            g_status[&app].total = ComposeStatusText(false, live.foundBytes, live.foundFiles,
                                                     FoundListOf(app).FoundFolders());
        }
        if (live.foundEntries != 0) {
            if (IScanProgress* p = CurrentScanProgress(app)) p->SetText(IDC_SCAN_TEXT_2, total);
        }
        app.scan.m_strStatusText = total;
        return;
    }
    const int view = app.scan.m_pFoundList ? app.scan.m_pFoundList->CurrentView() : VIEW_CLASSIC;
    if (view < 0 || view > 2) return;
    const MarkedCounts m = app.scan.m_pFoundList ? app.scan.m_pFoundList->MarkedCountsOf(view) : MarkedCounts{};
    const std::string text = ComposeStatusText(true, m.bytes, m.files, m.folders);
    std::lock_guard lock(g_statusMutex);
    g_status[&app].marked[view] = text;
}

void UpdateStatusLine(AppState& app, int markedFlag) {
    EngineCounters live;
    const bool anyContext = app.scan.m_pEngineContext || app.optical.m_pOpticalContext;
    if (!anyContext) {
        if (markedFlag == 0) app.scan.m_strStatusText.clear();
        return;
    }
    if (!LiveEngineCounters(app, live)) {
        // An engine that gives no counters: count what reached the list.
        if (app.scan.m_pFoundList) {
            auto lock = app.scan.m_pFoundList->Lock();
            const FoundList& l = *app.scan.m_pFoundList;
            for (FoundHandle h = 2; l.ValidLocked(h); ++h) {
                const FoundItem& r = l.RecordLocked(h);
                if (IsFolder(r)) {
                    if (GroupNibble(r) == 0) ++live.foundFolders;
                } else {
                    ++live.foundFiles;
                    live.foundBytes += r.size;
                }
                ++live.foundEntries;
            }
        }
    }
    UpdateStatusLine(app, markedFlag, live);
}

std::string StatusTotalText(const AppState& app) {
    std::lock_guard lock(g_statusMutex);
    auto it = g_status.find(&app);
    return it == g_status.end() ? std::string() : it->second.total;
}

std::string MarkedStatusText(const AppState& app, int view) {
    if (view < 0 || view > 2) return {};
    std::lock_guard lock(g_statusMutex);
    auto it = g_status.find(&app);
    return it == g_status.end() ? std::string() : it->second.marked[view];
}

}  // namespace morvane
