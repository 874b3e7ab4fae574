#pragma once
// The saving thread: writes the chosen found items of the current scan to
// the destination of the save request (a local folder or an FTP folder,
// optionally packed into ZIP archives), recreating the folder tree, logging
// each file's outcome, unmarking what it handled and reporting progress.
// Runs on its own std::thread (Start/Join) or on the caller's (Run).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "save/SaveCodes.h"
#include "save/ZipUnzip.h"
#include "scan/FoundItem.h"

namespace morvane {

struct AppState;
class FoundList;
class IScanProgress;
class IQuestionSink;
class ISaveDestination;
class SaveSource;

// What a run did, for callers that are not a screen (the headless driver,
// tests, benchmarks).
struct SaveRunTotals {
    int recovered = 0;
    int partial = 0;
    int skipped = 0;
    int failed = 0;          // files not written at all (no outcome line)
    int folders = 0;         // folders entered
    uint64_t bytes = 0;      // bytes written
    bool runFailed = false;  // the destination could not be used; nothing was saved
    bool aborted = false;
    std::string failure;     // why runFailed
};

class CThreadForSavingFiles {
public:
    CThreadForSavingFiles(AppState& app, IScanProgress& progress, IQuestionSink& questions);
    ~CThreadForSavingFiles();  // joins a started thread
    CThreadForSavingFiles(const CThreadForSavingFiles&) = delete;
    CThreadForSavingFiles& operator=(const CThreadForSavingFiles&) = delete;

    // ---- filled by the creator (StartSavingAll / StartSavingMarked) ----
    uint32_t m_nEngineKind = SAVE_ENGINE_FAT;
    uint32_t m_bZipOutput = 0;
    uint32_t m_nSelectMode = SAVE_SELECT_MARKED;
    uint32_t m_bRootDeleted = 0;
    uint8_t m_nReadErrorAnswer = READERR_CONTINUE;
    uint8_t m_bReadErrorForAll = 0;
    uint8_t m_nOption = 0;
    uint8_t m_nDestKind = SAVE_DEST_LOCAL;
    uint8_t m_nZipKind = ZIP_EACH_FILE;
    std::string m_szDestPath;      // destination folder (UTF-8)
    std::string m_szZipPath;       // "Recovered Data.zip" in ZIP_SINGLE_FILE mode
    std::string m_strCurFolder;    // folder being written, as shown and logged
    std::string m_strCurName;      // file being saved
    TreeItemHandle m_hRootItem = kNoTreeItem;
    int32_t m_nRootId = 0;
    int32_t m_nFileCount = 0;
    FoundHandle m_pFoundListHead = kNoFound;
    ZipUnzip m_zip;

    // A read of `count` sectors at `sector` (as the engine's source numbers
    // them: volume-relative) fails when this returns true: tests of
    // unreadable sectors.
    std::function<bool(uint64_t sector, uint32_t count)> m_readFault;

    // Runs the save on a new thread / waits for it.
    void Start();
    void Join();
    // The save itself, on the calling thread. Returns 0.
    int Run();

    // "Recovered Data.zip" mode: creates the archive in the destination,
    // walks the tree into it, closes it.
    void SaveToSingleZip();
    // One folder and everything below it; the result of its last file step.
    uint8_t SaveFolderTree(FoundHandle folder, TreeItemHandle treeItem, int32_t id, const std::string& name,
                           bool deleted, int depth);
    uint8_t SaveFolderFiles(const std::vector<FoundHandle>& children, bool deleted);
    // One file, by the engine's source: 1 when handled (written, partly
    // written by a FAT or exFAT source, or skipped by an answer), 0 when not.
    uint8_t SaveOneFile(FoundHandle h, const FoundItem& item, const std::string& name, bool folderDeleted);

    const SaveRunTotals& Totals() const { return m_totals; }

    // ---- services of the sources ----
    AppState& App() { return m_app; }
    IScanProgress& Progress() { return m_progress; }
    void LogLine(const std::string& text);
    bool ReadFaultHits(uint64_t sector, uint32_t count) const;
    // The stop prompt before a cluster; returns the ABORT_* answer (and
    // clears m_bAbort for the two "go on" answers).
    int AskAbortSaving(const std::string& name);

private:
    // Name check of Parts "name clashes": 0 when free (out = name), 1 when
    // the name existed (out = the name to write under, if any).
    int ResolveNameClash(const std::string& name, uint64_t size, std::string& out);
    void LogFrameStart();
    void LogFrameEnd();
    void FailRun(const std::string& reason);
    void MarkHandled(FoundHandle h, const FoundItem& item);
    std::string ZipEntryPath(const std::string& name) const;
    void FinishAbortAnswer(int abortAnswer);

    AppState& m_app;
    IScanProgress& m_progress;
    IQuestionSink& m_questions;
    FoundList* m_list = nullptr;
    int m_view = 0;
    bool m_filterActive = false;
    std::unique_ptr<ISaveDestination> m_dest;
    std::unique_ptr<SaveSource> m_source;
    FileExistAnswers m_answers;
    std::vector<std::string> m_zipPath;   // ZipPathNode chain: folder names below the destination
    SaveRunTotals m_totals;
    std::thread m_worker;
};

}  // namespace morvane
