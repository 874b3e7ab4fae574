#include "app/FoundFiling.h"

#include <charconv>
#include <map>
#include <mutex>

#include "app/AppState.h"
#include "app/ScanWorker.h"
#include "platform/ByteSize.h"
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

// " n " of the count's low 32 bits, signed; appended in place, as the status
// line is composed once per item a scan files.
void AppendNumber(std::string& out, int64_t n) {
    char buf[16];
    buf[0] = ' ';
    char* end = std::to_chars(buf + 1, buf + sizeof buf - 1, static_cast<int32_t>(n)).ptr;
    *end++ = ' ';
    out.append(buf, end);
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
        text = Utf8ToUtf16(v.label + " (" + v.rootPath + ")");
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

namespace {

// The status text's words, looked up once (the string table is fixed).
struct StatusWords {
    const std::string& total = LoadString(IDS_TOTAL);
    const std::string& marked = LoadString(IDS_MARKED);
    const std::string& in = LoadString(IDS_IN);
    const std::string& files = LoadString(IDS_FILES);
    const std::string& folders = LoadString(IDS_FOLDERS);
};

const StatusWords& Words() {
    static const StatusWords words;
    return words;
}

// The status text up to its folder count, and the rest of it.
void AppendUpToFolders(std::string& text, bool marked, uint64_t bytes, int64_t files) {
    const StatusWords& w = Words();
    text += marked ? w.marked : w.total;
    text += FormatByteSize(bytes);
    text += w.in;
    AppendNumber(text, files);
    text += w.files;
    text += w.in;
}

void AppendFolders(std::string& text, int64_t folders) {
    AppendNumber(text, folders);
    text += Words().folders;
}

}  // namespace

std::string ComposeStatusText(bool marked, uint64_t bytes, int64_t files, int64_t folders) {
    std::string text;
    text.reserve(96);
    AppendUpToFolders(text, marked, bytes, files);
    AppendFolders(text, folders);
    return text;
}

void UpdateStatusLine(AppState& app, int markedFlag, const EngineCounters& live) {
    if (markedFlag == 0) {
        // Both texts share all but their folder counts. Composed once per
        // filed item, in a buffer the thread keeps, so without an allocation.
        thread_local std::string total;
        total.clear();
        AppendUpToFolders(total, false, live.foundBytes, live.foundFiles);
        const size_t head = total.size();
        {
            std::lock_guard lock(g_statusMutex);
            std::string& kept = g_status[&app].total;
            kept.assign(total, 0, head);
            AppendFolders(kept, FoundListOf(app).FoundFolders());
        }
        AppendFolders(total, live.foundFolders);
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
