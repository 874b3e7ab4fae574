#pragma once
// The e-mail state of a PST recovery, passed by reference from the analysis
// dialog through the raw scan to the PST screen and the save: the kind of the
// file and its index, the folder lists of the PST screen, the recovery log
// (rows of four columns) and the flags the workers and screens share.
//
// The log is opened by BeginPstLog (four rows: an empty one, the source
// path, its size, the start time), extended by the PST screen with a row per
// recovered folder and item, and closed by FillPstLog (the completion time
// and "Process completed"). m_nPstLogRows counts its rows.
//
// Flags that a worker reads while another thread writes them are atomic; the
// rest is handed over by order (written before a worker starts, read after
// it ended).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/PstIndex.h"
#include "pst/PstKindDetect.h"

namespace morvane::pst {

// How the PST screen saves what it recovered.
enum : int { PST_SAVE_NEW_PST = 1, PST_SAVE_EML = 2, PST_SAVE_MSG = 3 };

// One row of the recovery log.
struct LoginfoPST {
    std::string strLabel;   // "Source file location", "Message (Mail item)", "Folder", ...
    std::string strCount;   // attachment count of an item row
    std::string strValue;   // path, size, time, folder or item name
    std::string strStatus;  // "Recovered" in the PST screen's rows
};

// An item row of a folder of the PST screen. The node belongs to the index.
struct PstListRow {
    std::string strFrom, strTo, strSubject, strDate;
    std::vector<std::string> arrAttachments;
    uint64_t ftTime = 0;
    uint32_t nAttachments = 0;
    const PstNode* pNode = nullptr;
    std::unique_ptr<PstListRow> pNext;

    PstListRow() = default;
    PstListRow(const PstListRow&) = delete;
    PstListRow& operator=(const PstListRow&) = delete;
    ~PstListRow();  // releases the rows behind it one by one (no deep recursion)
};

// A folder of the PST screen with its rows.
struct PstTreeFolder {
    uint64_t nid = 0;
    std::string strName;
    uint32_t nItems = 0;
    uint32_t nUnread = 0;
    std::unique_ptr<PstListRow> pRows;  // head of its rows
    PstListRow* pRowsTail = nullptr;
    std::unique_ptr<PstTreeFolder> pNext;

    PstTreeFolder() = default;
    PstTreeFolder(const PstTreeFolder&) = delete;
    PstTreeFolder& operator=(const PstTreeFolder&) = delete;
    ~PstTreeFolder();  // releases its rows and the folders behind it one by one

    // Appends row at the end of the folder's rows; the row appended.
    PstListRow* AppendRow(std::unique_ptr<PstListRow> row);
};

// What to tell of a file whose own tree (its NBT) could not be read in
// full, one part per range not read: the text that the tree could not be
// read, in full or in part, and where and why ("page at 0x14C000 (node ids
// 0x2000E4 to 0x2001E3): its checksum does not match"); and one part per
// folder or message the tree names that could not be read, and per data
// block it names for two of them ("item 0x200104: block 0x4A0 at 0xE7200:
// its checksum does not match"), also per item a folder's contents table
// lists that no entry found can give; first of all, when the file is shorter
// than its header records, a part saying so with both sizes. None when the
// whole tree was read and everything it names could be.
struct PstCoveragePart {
    std::string text;
    std::string where;
};
std::vector<PstCoveragePart> PstLiveCoverageParts(const PstIndex& index);
// The same as lines: "<text> (<where>)".
std::vector<std::string> PstLiveCoverageLines(const PstIndex& index);

// Size text of the log: "1023(Bytes)", "1.50(KB)", "4.76(MB)", "1.39(GB)";
// the quotient is formatted with six decimals and then cut after two.
std::string PstSizeText(uint64_t size);

struct PstRecoveryState {
    PstRecoveryState() = default;
    PstRecoveryState(const PstRecoveryState&) = delete;
    PstRecoveryState& operator=(const PstRecoveryState&) = delete;
    ~PstRecoveryState();

    // The recovery log.
    std::vector<LoginfoPST> m_arrPstLog;
    int m_nPstLogRows = 0;

    // The file and its index: only the index of m_nPstKind is in use.
    int m_nPstKind = 0;  // PST_KIND_ANSI, PST_KIND_UNICODE, 0 none
    PstIndex m_indexUnicode;
    PstIndex m_indexAnsi;

    std::string m_strPstSource;     // chosen on the e-mail panel
    std::string m_strPstScanPath;   // copied from m_strPstSource when an analysis starts
    std::string m_strPstScanStart;  // start time of the analysis; the completion time after a listing
    uint64_t m_nPstSourceSize = 0;  // measured by BeginPstLog
    int m_nPstSaveKind = PST_SAVE_NEW_PST;
    int m_nPstCategory = 0;                         // category of the item being listed
    std::optional<std::string> m_pszPstFolderName;  // folder being listed, for its log row
    std::string m_strMapiProfile;

    // The folder list of the PST screen (owned from the head on) and the
    // folders it points out.
    std::unique_ptr<PstTreeFolder> m_pPstFolders;
    PstTreeFolder* m_pPstFoldersTail = nullptr;
    PstTreeFolder* m_pPstCurrentFolder = nullptr;
    PstTreeFolder* m_pPstLostFoundFolder = nullptr;
    PstTreeFolder* m_pPstInboxFolder = nullptr;

    // Flags shared by the screens and their workers.
    std::atomic<int> m_bPstScanCancel{0};    // stop requested for the analysis scan
    std::atomic<int> m_bPstCriticalScan{0};  // the scan reads the header and the live tree
    std::atomic<int> m_bPstThreadActive{0};  // a PST worker runs
    std::atomic<int> m_bPstCancel{0};        // stop requested for listing, preview or save
    std::atomic<int> m_bPstBusy{0};          // a listing, preview or save runs
    std::atomic<int> m_bPstIdle{0};
    std::atomic<int> m_bPstPreviewRunning{0};
    std::atomic<int> m_bPstSaving{0};
    int m_bPstListPending = 0;  // the analysed file may be listed
    int m_bPstReportEmpty = 0;  // report "No records found." for an index without found nodes
    int m_bUnicodeStore = 0;
    int m_bEmailPathSet = 0;

    // The clock of the log's times (the long local form); tests replace it.
    std::string (*m_fnLocalNow)() = nullptr;
    std::string LocalNow() const;

    // Appends folder at the end of the folder list; the folder appended.
    PstTreeFolder* AppendPstFolder(std::unique_ptr<PstTreeFolder> folder);

    // Clears the log, the folder lists and both indexes (the index of
    // m_nPstKind released through its engine), then the kind and the stop
    // flag of the engine. m_nPstLogRows is left to its owner.
    void ResetPstState();
    // Releases every folder and row of the PST screen.
    void ClearPstFolderLists();
    // Measures m_strPstSource and opens the log with its four rows; false,
    // writing nothing, when the source cannot be opened. startTime: the
    // start time's text (by default LocalNow()).
    bool BeginPstLog();
    bool BeginPstLog(const std::string& startTime);
    // nRow 0: appends the four opening rows with path, size and time. nRow
    // above 0: appends "Scan completed on:" with strTime and "Process
    // completed" with the current time as rows nRow and nRow + 1 (the caller
    // passes the row count before the call). Does not change m_nPstLogRows.
    void FillPstLog(const std::string& strPath, const std::string& strSize, const std::string& strTime, int nRow);
    // Appends "Process aborted by user." with strTime as its value.
    void AddAbortLogRow(const std::string& strTime);
    // Appends a row for each part of PstLiveCoverageParts(index): the text
    // that the file's own tree (its NBT), or an item or folder it names,
    // could not be read, with where and why as its value; nothing when the
    // whole tree and everything it names were read.
    void AddLiveCoverageLogRow(const PstIndex& index);
};

}  // namespace morvane::pst
