/*
 * Keeps the run state of a PST recovery: a linked list of folders that own their rows, the loaded
 * index, and the log shown for the run. Folders and rows are appended through tail pointers, so
 * insertion order is kept without walking the lists. The rows point at nodes owned by the index,
 * which is why a reset drops the lists before it frees the index. A log is opened from the source
 * file, takes abort and coverage rows in between, and is closed by a second FillPstLog call with a
 * nonzero row number. The coverage functions turn the index's unread ranges into texts, either as
 * log rows or as plain lines.
 */
#include "pst/PstRecoveryState.h"

#include <cstdio>
#include <string>
#include <utility>

#include "platform/Text.h"
#include "pst/PstConvert.h"
#include "pst/PstEngine.h"
#include "pst/PstFile.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::pst {

namespace {
namespace pst_recovery_state {

// Rows BeginPstLog opens the log with.
constexpr int kOpeningRows = 4;

}  // namespace pst_recovery_state
}  // namespace

// Unlinks the chain in a loop. Left to the default, each row would destroy the next from inside
// its own destructor, and a long list could exhaust the stack. Here every row is deleted with its
// pNext already empty.
PstListRow::~PstListRow() {
    std::unique_ptr<PstListRow> next = std::move(pNext);
    while (next) next = std::move(next->pNext);
}

// Rows and following folders are both released iteratively, for the same stack depth reason as in
// PstListRow. Destroying one folder therefore destroys all folders linked after it.
PstTreeFolder::~PstTreeFolder() {
    std::unique_ptr<PstListRow> row = std::move(pRows);
    while (row) row = std::move(row->pNext);
    std::unique_ptr<PstTreeFolder> next = std::move(pNext);
    while (next) next = std::move(next->pNext);
}

// Takes ownership and returns a borrowed pointer that lives as long as the folder keeps the row. A
// null row leaves the list as it was and gives null.
PstListRow* PstTreeFolder::AppendRow(std::unique_ptr<PstListRow> row) {
    PstListRow* added = row.get();
    if (!added) return nullptr;
    // Exactly one row is added: a chain still hanging from it is destroyed here, so that pRowsTail
    // really is the last row.
    row->pNext.reset();
    if (pRowsTail) pRowsTail->pNext = std::move(row);
    else pRows = std::move(row);
    pRowsTail = added;
    return added;
}

std::string PstSizeText(uint64_t size) { return CutSizeText(size, SizeUnitStyle::Parenthesised); }

PstRecoveryState::~PstRecoveryState() { ClearPstFolderLists(); }

// A set m_fnLocalNow replaces the clock for the times this class takes itself.
std::string PstRecoveryState::LocalNow() const { return m_fnLocalNow ? m_fnLocalNow() : FormatLongLocalNow(); }

PstTreeFolder* PstRecoveryState::AppendPstFolder(std::unique_ptr<PstTreeFolder> folder) {
    PstTreeFolder* added = folder.get();
    if (!added) return nullptr;
    folder->pNext.reset();
    if (m_pPstFoldersTail) m_pPstFoldersTail->pNext = std::move(folder);
    else m_pPstFolders = std::move(folder);
    m_pPstFoldersTail = added;
    return added;
}

void PstRecoveryState::ResetPstState() {
    m_bPstSaving = 0;
    m_bPstIdle = 0;
    m_pPstLostFoundFolder = nullptr;
    m_pPstInboxFolder = nullptr;
    m_bPstBusy = 0;
    m_arrPstLog.clear();
    // Must come before FreeIndex, while the nodes the rows point at still exist.
    ClearPstFolderLists();
    m_strMapiProfile.clear();
    // m_nPstKind picks the engine that frees the index, so it may be zeroed only afterwards.
    if (m_nPstKind == PST_KIND_ANSI) CPstEngineAnsi::FreeIndex(m_indexAnsi);
    else if (m_nPstKind == PST_KIND_UNICODE) CPstEngineUnicode::FreeIndex(m_indexUnicode);
    // Both are zeroed whatever the kind said, so neither outlives the run.
    m_indexUnicode = PstIndex{};
    m_indexAnsi = PstIndex{};
    m_nPstKind = 0;
    m_bPstCancel = 0;
}

// Also drops the current, lost-and-found and inbox pointers, which only borrow folders from the
// list and would otherwise dangle.
void PstRecoveryState::ClearPstFolderLists() {
    m_pPstCurrentFolder = nullptr;
    // Folder by folder, each with its rows; the rows' nodes belong to the index.
    std::unique_ptr<PstTreeFolder> folder = std::move(m_pPstFolders);
    while (folder) {
        std::unique_ptr<PstListRow> row = std::move(folder->pRows);
        folder->pRowsTail = nullptr;
        while (row) {
            row->pNode = nullptr;
            row->arrAttachments.clear();
            row = std::move(row->pNext);
        }
        folder = std::move(folder->pNext);
    }
    m_pPstFoldersTail = nullptr;
    m_pPstLostFoundFolder = nullptr;
    m_pPstInboxFolder = nullptr;
}

bool PstRecoveryState::BeginPstLog() { return BeginPstLog(std::string()); }

// Returns false with the state untouched when the source cannot be opened. An empty startTime
// means the current time.
bool PstRecoveryState::BeginPstLog(const std::string& startTime) {
    PstFile source;
    if (!source.Open(m_strPstSource)) return false;
    m_nPstSourceSize = source.Size();
    source.Close();
    m_strPstScanStart = startTime.empty() ? LocalNow() : startTime;
    FillPstLog(m_strPstSource, PstSizeText(m_nPstSourceSize), m_strPstScanStart, 0);
    m_nPstLogRows += pst_recovery_state::kOpeningRows;
    return true;
}

// nRow 0 opens the log; another value closes it and names the row that receives strTime, with the
// current time going to the row after it. After the four opening rows alone, nRow 4 fills "scan
// completed" (row 4) and "process completed" (row 5). The closing branch leaves m_nPstLogRows
// alone.
void PstRecoveryState::FillPstLog(const std::string& strPath, const std::string& strSize, const std::string& strTime,
                                  int nRow) {
    if (nRow == 0) {
        // The four rows just appended (rows 0 to 3 of a log emptied before).
        const size_t first = m_arrPstLog.size();
        m_arrPstLog.push_back({"", "", "", ""});
        m_arrPstLog.push_back({LoadString(IDS_SOURCE_FILE_LOCATION), "", "", ""});
        m_arrPstLog.push_back({LoadString(IDS_SOURCE_FILE_SIZE), "", "", ""});
        m_arrPstLog.push_back({LoadString(IDS_REPORT_SCAN_STARTED), "", "", ""});
        m_arrPstLog[first + 1].strValue = strPath;
        m_arrPstLog[first + 2].strValue = strSize;
        m_arrPstLog[first + 3].strValue = strTime;
        return;
    }
    m_arrPstLog.push_back({LoadString(IDS_REPORT_SCAN_COMPLETED), "", "", ""});
    m_arrPstLog.push_back({LoadString(IDS_PROCESS_COMPLETED), "", "", ""});
    // A row number that names no row of the log is not written through.
    const auto setValue = [this](int64_t row, const std::string& value) {
        if (row >= 0 && static_cast<size_t>(row) < m_arrPstLog.size())
            m_arrPstLog[static_cast<size_t>(row)].strValue = value;
    };
    setValue(nRow, strTime);
    setValue(static_cast<int64_t>(nRow) + 1, LocalNow());
}

void PstRecoveryState::AddAbortLogRow(const std::string& strTime) {
    m_arrPstLog.push_back({LoadString(IDS_ABORTED_BY_USER), "", strTime, ""});
    ++m_nPstLogRows;
}

std::vector<PstCoveragePart> PstLiveCoverageParts(const PstIndex& index) {
    std::vector<PstCoveragePart> parts;
    const std::string sizes = "the file is " + std::to_string(index.fileSize) + " bytes long, its header records " +
                              std::to_string(index.headerFileEof);
    // A cut file takes precedence, so at most one of the two size parts is given.
    if (index.Cut()) parts.push_back({LoadString(IDS_PST_FILE_CUT), sizes});
    else if (index.headerFileEofDamaged) parts.push_back({LoadString(IDS_PST_HEADER_SIZE_DAMAGED), sizes});
    const PstLiveCoverage coverage = index.LiveCoverage();
    for (const PstUnreadRange& range : index.liveUnread) {
        unsigned text = IDS_PST_TREE_PART_UNREADABLE;
        switch (range.kind) {
        // This continue leaves the switch and moves on to the next range, so no part is added.
        case PstDamageKind::Unlisted: continue;  // its page's line tells of it
        case PstDamageKind::Page:
            // With the whole tree unread, parts below the root add nothing.
            if (coverage == PstLiveCoverage::None && !range.Whole()) continue;
            if (coverage == PstLiveCoverage::None) text = IDS_PST_TREE_UNREADABLE;
            break;
        case PstDamageKind::ItemData:
            // The type bits of the range's first node id decide whether a folder or an item is
            // named.
            text = (range.first & kPstNidTypeMask) == kPstNidTypeFolder ? IDS_PST_FOLDER_UNREADABLE
                                                                        : IDS_PST_ITEM_UNREADABLE;
            break;
        case PstDamageKind::SharedData: text = IDS_PST_ITEMS_SHARE_DATA; break;
        case PstDamageKind::ItemDataElsewhere: text = IDS_PST_ITEM_READ_ELSEWHERE; break;
        case PstDamageKind::Misfiled: text = IDS_PST_ITEM_MISFILED; break;
        }
        parts.push_back({LoadString(text), PstUnreadRangeText(range)});
    }
    return parts;
}

std::vector<std::string> PstLiveCoverageLines(const PstIndex& index) {
    std::vector<std::string> lines;
    // A cut file of 1000 bytes whose header records 2000 gives the cut text followed by "(the file
    // is 1000 bytes long, its header records 2000)".
    for (const PstCoveragePart& part : PstLiveCoverageParts(index))
        lines.push_back(part.text + " (" + part.where + ")");
    return lines;
}

// Adds one row per part, counting each in m_nPstLogRows; an index with nothing to tell adds none.
void PstRecoveryState::AddLiveCoverageLogRow(const PstIndex& index) {
    for (const PstCoveragePart& part : PstLiveCoverageParts(index)) {
        m_arrPstLog.push_back({part.text, "", part.where, ""});
        ++m_nPstLogRows;
    }
}

}  // namespace morvane::pst
