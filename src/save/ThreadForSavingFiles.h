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
#include <unordered_set>
#include <vector>

#include "save/SaveCodes.h"
#include "save/SaveDestination.h"
#include "save/SaveJob.h"
#include "save/SavedBytesProgress.h"
#include "save/ZipUnzip.h"
#include "scan/FoundItem.h"

namespace morvane {

class FoundList;
class IQuestionSink;
class SaveSource;

// What a run did, for callers that are not a screen (the headless driver,
// tests, benchmarks).
// Every file the run was asked to save ends in exactly one of recovered,
// partial, skipped and failed, or in none when the user stopped first.
struct SaveRunTotals {
    int selected = 0;  // files the run was asked to save
    int recovered = 0;
    int partial = 0;         // written, but the source gave only part of the data
    int skipped = 0;         // left out by an answer to "File Already Exists", or by rule
                             // (NTFS system files are not written on a remote agent)
    int failed = 0;          // not written: no file made, a write error, its folder not made,
                             // or (marked files) never reached by the walk of the tree
    int folders = 0;         // folders entered
    uint64_t bytes = 0;      // bytes written
    bool runFailed = false;  // the destination could not be used; nothing was saved
    bool aborted = false;
    std::string failure;  // why runFailed, else why the first file was not written
    std::string status;   // the run's status line (SaveStatusText)

    // SAVE_RESULT_*: failed whenever a file was not written.
    int Result() const;
};

// The status line of a run: what was written, of how many, and what was not
// ("Saved 26 of 28 file(s), 2 not saved").
std::string SaveStatusText(const SaveRunTotals& totals);

class CThreadForSavingFiles : public ISaveRun {
public:
    // job: what the run reads and where its flags, log and status line go
    // (SaveJobOf); the choices come from the fields below.
    CThreadForSavingFiles(SaveJob job, IScanProgress& progress, IQuestionSink& questions);
    ~CThreadForSavingFiles() override;  // joins a started thread
    CThreadForSavingFiles(const CThreadForSavingFiles&) = delete;
    CThreadForSavingFiles& operator=(const CThreadForSavingFiles&) = delete;

    // ---- filled by the creator (StartSavingAll / StartSavingMarked) ----
    uint32_t m_nEngineKind = SAVE_ENGINE_FAT;
    uint32_t m_bZipOutput = 0;
    uint32_t m_nSelectMode = SAVE_SELECT_MARKED;
    uint32_t m_bRootDeleted = 0;
    uint8_t m_nReadErrorAnswer = READERR_CONTINUE;
    uint8_t m_bReadErrorForAll = 0;
    // Set by the optical source when the user ignored the file being saved
    // at an unreadable sector; cleared before each file.
    uint8_t m_bFileIgnored = 0;
    uint8_t m_nOption = 0;
    uint8_t m_nDestKind = SAVE_DEST_LOCAL;
    uint8_t m_nZipKind = ZIP_EACH_FILE;
    std::string m_szDestPath;    // destination folder (UTF-8)
    std::string m_szZipPath;     // the single archive in ZIP_SINGLE_FILE mode: "Recovered Data.zip",
                                 // or its first free Copy<N>_ name when the destination holds one
    std::string m_strCurFolder;  // folder being written, as shown and logged
    std::string m_strCurName;    // file being saved
    TreeItemHandle m_hRootItem = kNoTreeItem;
    int32_t m_nRootId = 0;
    int32_t m_nFileCount = 0;
    FoundHandle m_pFoundListHead = kNoFound;
    ZipUnzip m_zip;

    // A read of `count` sectors at `sector` (as the engine's source numbers
    // them: volume-relative) fails when this returns true: tests of
    // unreadable sectors.
    std::function<bool(uint64_t sector, uint32_t count)> m_readFault;
    // Tests: the data source to read the files through in place of the
    // engine's (MakeSaveSource).
    std::function<std::unique_ptr<SaveSource>(CThreadForSavingFiles&)> m_makeSource;

    // Runs the save on a new thread / waits for it.
    void Start();
    void Join();
    // The save itself, on the calling thread. Returns Totals().Result().
    // A run that could not save every file tells why through the question
    // sink (an error message with OK), logs it and ends its log frame with
    // the status line.
    int Run();

    // "Recovered Data.zip" mode: creates the archive in the destination
    // (never over an existing file: see m_szZipPath), walks the tree into
    // it, closes it.
    void SaveToSingleZip();
    // One folder and everything below it; the result of its last file step.
    uint8_t SaveFolderTree(FoundHandle folder, TreeItemHandle treeItem, int32_t id, const std::string& name,
                           bool deleted, int depth);
    uint8_t SaveFolderFiles(const std::vector<FoundHandle>& children, bool deleted);
    // A folder below which every file is an NTFS system file refused on the
    // agent's machine: its files are logged and counted as skipped, and the
    // folder is not made (true). False for any other folder or destination.
    bool OnlyRefusedFilesBelow(FoundHandle folder, int32_t id, int depth, const std::string& safe);
    // One file, by the engine's source: 1 when handled (written, partly
    // written by a FAT or exFAT source, or skipped by an answer), 0 when not.
    uint8_t SaveOneFile(FoundHandle h, const FoundItem& item, const std::string& name, bool folderDeleted);

    const SaveRunTotals& Totals() const { return m_totals; }

    // ---- services of the sources and of a destination that copies itself ----
    const SaveJob& Job() const { return m_job; }
    // The user asked to stop (the job's stop flag). A flag raised when the
    // destination was lost (the connection to the agent, declined to be made
    // again) is no stop: the walk goes on to name and count every file not
    // saved.
    bool StopRequested() const override { return m_job.abort && m_job.abort->load() && !DestinationLost(); }
    // The source can no longer be read (the connection to the remote agent
    // it reads from was lost and not made again): the copy of the file under
    // way ends, and every file left is named and counted not saved.
    bool SourceLost() const { return m_sourceLost.load(); }
    IScanProgress& Progress() override { return m_progress; }
    IQuestionSink& Questions() { return m_questions; }
    void LogLine(const std::string& text) override;
    bool ReadFaultHits(uint64_t sector, uint32_t count) const;
    // The stop prompt before a cluster; returns the ABORT_* answer (and
    // clears m_bAbort for the two "go on" answers).
    int AskAbortSaving(const std::string& name) override;

private:
    // What one file's write did (SaveOneFile and the three ways below).
    struct FileWrite;
    // The file under `safe` in the destination folder (or on the agent), in
    // an archive of its own, or in the single archive.
    void WriteToFolder(const FoundItem& item, const std::string& safe, bool folderDeleted, FileWrite& w);
    // Close found the name taken: asks as for any clash and puts the file
    // under the answer (outName becomes it), or drops it on Skip. True when
    // the file was put in place.
    bool PlaceTakenName(ISaveOutputFile& out, const FoundItem& item, std::string& outName, FileWrite& w);
    void WriteToOwnZip(const FoundItem& item, const std::string& rawName, const std::string& safe, bool folderDeleted,
                       FileWrite& w);
    void WriteToSingleZip(const FoundItem& item, const std::string& safe, bool folderDeleted, FileWrite& w);
    // The written file's log line and count; SaveOneFile's answer.
    uint8_t FileOutcome(const FileWrite& w, const std::string& safe);
    // The skip test after a name check; a plain Skip covers this one file.
    bool TakeSkipAnswer(int clash);
    // A file the user chose to drop at an unreadable sector for all files
    // takes no name at all (the agent cannot drop one).
    bool DropsAtBadSector() const;
    // The name check of a file about to be written: 0 when free (out = name), 1 when
    // the name existed (out = the name to write under, if any).
    int ResolveNameClash(const std::string& name, uint64_t size, std::string& out);
    // Enters the folder `safe` below the current one. A name taken by
    // something that is not a folder (a file saved under the same safe
    // name) gives the folder the first free Copy<N>_ name; entered names
    // one. False when no folder could be made (the reason in `error`).
    bool EnterSafeFolder(const std::string& safe, std::string& entered, std::string& error);
    // The same in the single archive: a folder path that a file entry
    // already holds takes a Copy<N>_ name; so does a file whose path is
    // taken by a file or folder entry.
    std::string FreeZipName(const std::string& safe, bool folder) const;
    // The name an item is written under, made safe for the destination;
    // shortened (when given) says whether it was cut to fit (SafeName.h).
    std::string SafeName(const std::string& name, bool* shortened = nullptr) const;
    // The log line of a name cut to fit the destination: the whole name and
    // the one it is saved under.
    void LogShortenedName(const std::string& name, const std::string& saved);
    // The files below a folder that this run would have saved, each with its
    // path below that folder; bytes (when given) adds up their weights on
    // the files bar.
    std::vector<std::string> SubtreeFiles(FoundHandle folder, int32_t id, int depth, uint64_t* bytes = nullptr);
    // Marked files the run is asked to save: checked in the view (and in
    // it) and passing the save filter; bytes adds up their weights.
    int CountMarkedToSave(uint64_t& bytes);
    // An item's weight on the files bar (SavedBytesOf).
    uint64_t SavedBytesOfItem(const FoundItem& item) const;
    void AddLog(const std::string& text, bool heading);
    void FlushLog();
    // The status line after marks changed.
    void ShowMarkedStatus();
    void FileNotWritten(const std::string& reason);
    // Whether the destination can no longer be written (ISaveDestination::Lost)
    // or the source no longer read (SourceLost), kept once it was lost; the
    // log line of each file that is then not saved.
    bool DestinationLost() const;
    std::string NotSavedLost() const { return "Not saved: " + m_destLost; }
    // Between the folders of a path as the destination writes it: '\\' on the
    // agent's machine, '/' elsewhere.
    char PathSeparator() const { return m_nDestKind == SAVE_DEST_REMOTE ? '\\' : '/'; }
    void LogFrameStart();
    void LogFrameEnd();
    void FailRun(const std::string& reason, bool tell = true);
    void MarkHandled(FoundHandle h, const FoundItem& item);
    std::string ZipEntryPath(const std::string& name) const;
    void FinishAbortAnswer(int abortAnswer);

    SaveJob m_job;
    // The caller's progress, with the bytes of the save reported besides.
    SavedBytesProgress m_progress;
    IQuestionSink& m_questions;
    FoundList* m_list = nullptr;
    int m_view = 0;
    bool m_filterActive = false;
    std::unique_ptr<ISaveDestination> m_dest;
    std::unique_ptr<SaveSource> m_source;
    FileExistAnswers m_answers;
    std::vector<std::string> m_zipPath;            // ZipPathNode chain: folder names below the destination
    std::unordered_set<std::string> m_zipFiles;    // entry paths of the single archive's files
    std::unordered_set<std::string> m_zipFolders;  // and of its folders
    std::string m_zipFailure;                      // why the single archive failed; empty while it is sound
    mutable std::string m_destLost;                // why the destination was lost; empty while it is there
    std::atomic<bool> m_sourceLost{false};         // the source was lost (SaveJob::holdSources)
    SaveRunTotals m_totals;
    std::thread m_worker;
};

}  // namespace morvane
