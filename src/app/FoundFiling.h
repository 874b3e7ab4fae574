// The console's found list on the application state: the root
// (WM_UPDATE_FOUND_TREE 0), filing an item (WM_ADD_FOUND_ITEM) and the
// status line (UpdateStatusLine). Engines reach these through their scan
// sink (app/EngineHost.h). Built into the app library: it runs on the
// application state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scan/FoundItem.h"

namespace morvane {

struct AppState;
class FoundList;
struct EngineCounters;  // scan/ScanSink.h

// The application's found list (m_pFoundList), made when missing. It keeps
// m_nNextTypeNodeId, m_nFoundFolders, m_nRootCheck and the marked counts.
FoundList& FoundListOf(AppState& app);

// The root id R: 5 while an NTFS context exists, else 0.
int32_t FoundRootId(const AppState& app);

// WM_UPDATE_FOUND_TREE with lParam 0: a new root named after the source
// ("Local Disk(/dev/sdb1)", "Audio CD", the optical label, or "Root"), with
// the id FoundRootId(app) or the one given.
void UpdateFoundTree(AppState& app);
void UpdateFoundTree(AppState& app, int32_t rootId);

// WM_ADD_FOUND_ITEM: files a copy of item with its name (UTF-16, at most 260
// units kept) and returns the stored record's handle (also written into
// item.prev). Every byte the engine does not name must be 0.
FoundHandle PostFoundItem(AppState& app, FoundItem& item, std::u16string_view name);

// CRecoveryConsole::UpdateStatusLine: 0 the totals (m_strStatusText and the
// progress dialog's line 1215), 1 the marked text of the current view.
void UpdateStatusLine(AppState& app, int markedFlag);
// The same with the engine's counters given directly (engines call this
// after each posted item so that no lookup is needed).
void UpdateStatusLine(AppState& app, int markedFlag, const EngineCounters& live);

// Texts of the status line that the console shows (kept per application
// state): m_strTotal (the total with m_nFoundFolders, left text of the File
// Type view) and the marked text of each view (m_strMarkedClassic,
// m_strMarkedFileType, m_strMarkedFiltered).
std::string StatusTotalText(const AppState& app);
std::string MarkedStatusText(const AppState& app, int view);

// The totals text: "Total " + FormatByteSize(bytes) + " in" + " %ld " +
// "file(s)" + " in" + " %ld " + "folder(s)" (counts printed as signed 32-bit).
std::string ComposeStatusText(bool marked, uint64_t bytes, int64_t files, int64_t folders);

}  // namespace morvane
