#include "save/ThreadForSavingFiles.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "platform/RunLog.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/FileExistQuestion.h"
#include "save/FileTimes.h"
#include "save/OpticalSave.h"
#include "save/RemoteDestination.h"
#include "save/SafeName.h"
#include "save/SaveDestination.h"
#include "save/SaveFilter.h"
#include "save/SaveLogic.h"
#include "save/SaveSource.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

namespace {

// Deep enough for any real tree; a cycle in damaged metadata stops here.
constexpr int kMaxFolderDepth = 1024;
constexpr const char* kSingleZipName = "Recovered Data.zip";
constexpr const char* kArchiveFailed = "The archive could not be written: ";
// After the first file not saved, in the message that ends a run.
constexpr const char* kOthersInTheLog = "The log names each of the other files not saved, and why.";
// A file that was made but could not be written whole, or not be finished
// (synced and given its name).
constexpr const char* kCannotWriteFile = "Unable to write file : ";
constexpr const char* kCannotFinishFile = "Unable to finish file : ";
// Why files are not saved once the agent the data is read from is gone.
constexpr const char* kSourceLost = "the connection to the remote agent was lost";
constexpr const char* kRefusedOnAgent = "Not saved: NTFS system files are not written to the remote agent's machine";

void SetFlag(std::atomic<int>* flag, int value) {
    if (flag) *flag = value;
}

}  // namespace

void FileExistAnswers::Apply(int button) {
    FileExistAnswers next;
    switch (button) {
    case FILE_EXIST_RENAME: next.m_bExistRename = 1; break;
    case FILE_EXIST_RENAME_ALL: next.m_bExistRenameAll = 1; break;
    case FILE_EXIST_OVERWRITE: next.m_bExistOverwrite = 1; break;
    case FILE_EXIST_OVERWRITE_ALL: next.m_bExistOverwriteAll = 1; break;
    case FILE_EXIST_SKIP: next.m_bExistSkip = 1; break;
    case FILE_EXIST_SKIP_ALL: next.m_bExistSkipAll = 1; break;
    default: return;  // Esc (or anything else) changes no flag
    }
    *this = next;
}

CThreadForSavingFiles::CThreadForSavingFiles(SaveJob job, IScanProgress& progress, IQuestionSink& questions)
    : m_job(std::move(job)), m_progress(progress), m_questions(questions) {}

CThreadForSavingFiles::~CThreadForSavingFiles() { Join(); }

void CThreadForSavingFiles::Start() {
    Join();
    m_worker = std::thread([this] { Run(); });
}

void CThreadForSavingFiles::Join() {
    if (m_worker.joinable()) m_worker.join();
}

void CThreadForSavingFiles::LogLine(const std::string& text) { AddLog(text, false); }

void CThreadForSavingFiles::AddLog(const std::string& text, bool heading) {
    if (m_job.log) m_job.log->AddLog(text, heading);
}

void CThreadForSavingFiles::FlushLog() {
    if (m_job.log) m_job.log->FlushLog();
}

void CThreadForSavingFiles::ShowMarkedStatus() {
    if (m_job.statusLine) m_job.statusLine();
}

bool CThreadForSavingFiles::ReadFaultHits(uint64_t sector, uint32_t count) const {
    return m_readFault && m_readFault(sector, count);
}

int CThreadForSavingFiles::AskAbortSaving(const std::string& name) {
    const int button = m_questions.Ask(name + LoadString(IDS_NOT_SAVED_COMPLETELY), MSGBOX_PICTURE_QUESTION,
                                       SAVE_STYLE_ABORT);
    int answer = ABORT_IMMEDIATELY;  // Esc and anything unknown
    if (button == ABORT_BUTTON_CONTINUE) answer = ABORT_CONTINUE_SAVING;
    else if (button == ABORT_BUTTON_SAVE_FILE) answer = ABORT_SAVE_FILE;
    if (answer != ABORT_IMMEDIATELY) {
        SetFlag(m_job.abort, 0);
        SetFlag(m_job.running, 1);
    }
    return answer;
}

void CThreadForSavingFiles::FinishAbortAnswer(int abortAnswer) {
    if (abortAnswer == ABORT_SAVE_FILE) {
        SetFlag(m_job.abort, 1);
        SetFlag(m_job.running, 0);
    }
}

void CThreadForSavingFiles::LogFrameStart() {
    AddLog(LoadString(IDS_RECOVERING_FILE), true);
    LogLine(LoadString(IDS_PROCESS_STARTED));
    LogLine(LoadString(IDS_STARTED_ON) + SaveLogTime(std::time(nullptr)));
}

int SaveRunTotals::Result() const {
    if (runFailed || failed > 0) return SAVE_RESULT_FAILED;
    if (partial > 0 || skipped > 0 || aborted) return SAVE_RESULT_INCOMPLETE;
    return SAVE_RESULT_COMPLETE;
}

std::string SaveStatusText(const SaveRunTotals& t) {
    std::string text = LoadString(IDS_SAVE_STATUS_SAVED) + std::to_string(t.recovered + t.partial) + " " +
                       LoadString(IDS_OF) + " " + std::to_string(t.selected) + " " + LoadString(IDS_FILES);
    auto add = [&text](int count, unsigned id) {
        if (count > 0) text += ", " + std::to_string(count) + LoadString(id);
    };
    add(t.partial, 593);
    add(t.skipped, 594);
    add(t.failed, 592);
    return text;
}

void CThreadForSavingFiles::FailRun(const std::string& reason, bool tell) {
    m_totals.runFailed = true;
    m_totals.failure = reason;
    if (tell) m_questions.Ask(reason, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
}

bool CThreadForSavingFiles::DestinationLost() const {
    if (m_destLost.empty() && m_sourceLost) m_destLost = kSourceLost;
    if (m_destLost.empty() && m_dest) m_destLost = m_dest->Lost();
    return !m_destLost.empty();
}

void CThreadForSavingFiles::FileNotWritten(const std::string& reason) {
    ++m_totals.failed;
    if (m_totals.failure.empty()) m_totals.failure = reason;
}

void CThreadForSavingFiles::LogFrameEnd() {
    const std::string now = SaveLogTime(std::time(nullptr));
    if (m_totals.runFailed) {
        // A run that could not use its destination is a failure, never
        // "Process completed".
        LogLine(m_totals.failure);
        LogLine(m_totals.status);
        LogLine(LoadString(IDS_ABORTED_ON) + now);
    } else if (m_totals.aborted) {
        LogLine(m_totals.status);
        LogLine(LoadString(IDS_PROCESS_ABORTED_BY_USER));
        LogLine(LoadString(IDS_ABORTED_ON) + now);
    } else {
        LogLine(m_totals.status);
        LogLine(LoadString(IDS_PROCESS_COMPLETED));
        LogLine(LoadString(IDS_COMPLETED_ON) + now);
    }
}

int CThreadForSavingFiles::Run() {
    FlushLog();
    SetFlag(m_job.running, 1);
    SetFlag(m_job.abort, 0);
    m_answers.Clear();
    m_nReadErrorAnswer = READERR_CONTINUE;
    m_bReadErrorForAll = 0;
    m_totals = {};
    m_list = m_job.found;
    m_view = m_list->CurrentView();
    m_filterActive = !m_job.fileMasks.empty();
    m_zipPath.clear();
    m_zipFiles.clear();
    m_zipFolders.clear();
    m_destLost.clear();
    m_sourceLost = false;
    // Until the run ends, a source's questions come to this run.
    struct SourceHold {
        const SaveJob& job;
        ~SourceHold() {
            if (job.holdSources) job.holdSources(nullptr, {});
        }
    } sourceHold{m_job};
    if (m_job.holdSources) m_job.holdSources(&m_questions, [this] { m_sourceLost = true; });

    bool headerLogged = false;
    m_source = m_makeSource ? m_makeSource(*this) : MakeSaveSource(m_job, *this);
    if (!m_source) {
        FailRun("No recovered files to save: no recovery engine holds results.");
    } else {
        m_nEngineKind = m_source->EngineKind();
        if (m_pFoundListHead == kNoFound) {
            m_pFoundListHead = m_list->Head();
            const FoundItem root = m_list->Record(m_pFoundListHead);
            m_nRootId = root.itemId;
            m_hRootItem = m_view == VIEW_FILTERED ? root.filteredItem : root.treeItem;
        }
        if (m_pFoundListHead == kNoFound) FailRun("No recovered files to save.");
    }
    if (m_nFileCount == 0) m_nFileCount = m_list->CountCheckedFiles(m_view);
    // The files this run goes to save, chosen as its walk chooses them (the
    // file filter and the option included): what "Saved N of M" counts and
    // whose bytes the files bar spans. The caller's count leaves the filter out.
    uint64_t selectedBytes = 0;
    if (m_nSelectMode == SAVE_SELECT_MARKED) m_totals.selected = CountMarkedToSave(selectedBytes);
    else if (m_totals.runFailed) m_totals.selected = m_nFileCount;
    else m_totals.selected = static_cast<int>(SubtreeFiles(m_pFoundListHead, m_nRootId, 0, &selectedBytes).size());

    // The destination was refused as a whole (not made, read-only, no
    // connection): every file is named as not saved, as on a full one.
    bool destinationRefused = false;
    if (!m_totals.runFailed) {
        std::string error;
        switch (m_nDestKind) {
        case SAVE_DEST_LOCAL:
            m_dest = MakeLocalDestination(m_szDestPath);
            if (!m_dest->Open(error)) {
                FailRun(error);  // made, or only not writable: the destination says which
                destinationRefused = true;
            }
            break;
        case SAVE_DEST_FTP: {
            FtpLogin login;
            login.server = m_job.ftp.m_strFtpServer;
            login.port = m_job.ftp.m_nFtpPort > 0 ? m_job.ftp.m_nFtpPort : 21;
            login.user = m_job.ftp.m_strFtpUser;
            login.password = m_job.ftp.m_strFtpPassword;
            login.folder = m_szDestPath;
            login.stallSeconds = m_job.ftp.m_nFtpStallSeconds;
            login.stopRequested = [abort = m_job.abort] { return abort && abort->load() != 0; };
            m_dest = MakeFtpDestination(login);
            if (!m_dest->Open(error)) {
                m_questions.Ask(LoadString(IDS_FTP_CONNECT_FAILED), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
                FailRun(LoadString(IDS_FTP_CONNECT_FAILED) + " " + error, false);
                destinationRefused = true;
            }
            break;
        }
        case SAVE_DEST_REMOTE:
            m_dest = MakeRemoteDestination(m_job, m_szDestPath);
            if (!m_dest->Open(error)) {
                FailRun(LoadString(IDS_CANNOT_CREATE_FOLDER) + error);
                destinationRefused = true;
            }
            break;
        default: FailRun("Unknown save destination."); break;
        }
    }

    if (!m_totals.runFailed) {
        LogFrameStart();
        headerLogged = true;
        m_progress.SetMainRange(0, m_totals.selected);
        m_progress.SetMainStep(1);
        m_progress.SetTotal(selectedBytes);
        m_progress.ShowSecond(true);
        if (m_bZipOutput && m_nZipKind == ZIP_SINGLE_FILE && m_nDestKind == SAVE_DEST_LOCAL) {
            SaveToSingleZip();
        } else {
            SaveFolderTree(m_pFoundListHead, m_hRootItem, m_nRootId, m_szDestPath, m_bRootDeleted != 0, 0);
        }
        m_list->Recount(m_view);
        ShowMarkedStatus();
        if (!StopRequested()) m_progress.Finish();
    }
    m_totals.aborted = !m_totals.runFailed && StopRequested();
    // The stop flag the lost connection raised is not left for the caller.
    if (!m_destLost.empty()) SetFlag(m_job.abort, 0);
    if (m_totals.runFailed) {
        // Nothing the run wrote can be used (an archive broken as a whole
        // included): every file not skipped by an answer is not saved.
        m_totals.recovered = m_totals.partial = 0;
        m_totals.failed = std::max(0, m_totals.selected - m_totals.skipped);
    } else if (m_nSelectMode == SAVE_SELECT_MARKED && !m_totals.aborted) {
        // A marked file the walk of the tree never reached was not saved either.
        const SaveRunTotals& t = m_totals;
        const int unreached = t.selected - (t.recovered + t.partial + t.skipped + t.failed);
        if (unreached > 0) {
            FileNotWritten("Marked files outside the saved folder tree were not saved.");
            m_totals.failed += unreached - 1;
        }
    }
    m_totals.status = SaveStatusText(m_totals);
    if (!headerLogged) AddLog(LoadString(IDS_RECOVERING_FILE), true);
    if (destinationRefused) {
        std::string folder = m_szDestPath;
        if (folder.empty() || folder.back() != PathSeparator()) folder.push_back(PathSeparator());
        if (m_bZipOutput && m_nZipKind == ZIP_SINGLE_FILE && m_nDestKind == SAVE_DEST_LOCAL)
            folder += std::string(kSingleZipName) + "/";
        for (const std::string& file : SubtreeFiles(m_pFoundListHead, m_nRootId, 0)) {
            LogLine(folder + file);
            LogLine(m_totals.failure);
        }
    }
    LogFrameEnd();
    // Files left unwritten are a failure the user is told about, with the
    // first reason (a failed run has told its own reason already).
    if (!m_totals.runFailed && m_totals.failed > 0) {
        std::string text = m_totals.status + "\n\n" + m_totals.failure;
        if (m_totals.failed > 1) text += "\n\n" + std::string(kOthersInTheLog);
        m_questions.Ask(text, MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    }
    m_progress.ScanEnded();
    m_dest.reset();
    m_source.reset();
    SetFlag(m_job.running, 0);
    FlushLog();
    return m_totals.Result();
}

void CThreadForSavingFiles::SaveToSingleZip() {
    // A file the destination holds is never replaced: the archive takes the
    // first free Copy<N>_ name, as a clashing file of a folder save does.
    auto exists = [this](const std::string& name) {
        uint64_t ignored = 0;
        return m_dest->Exists(name, ignored);
    };
    const std::string archive = exists(kSingleZipName) ? ProposeFreeName(kSingleZipName, exists) : kSingleZipName;
    m_szZipPath = m_dest->PathOf(archive);
    if (archive != kSingleZipName)
        LogLine(m_dest->PathOf(kSingleZipName) + " exists and is kept: the archive is saved as " + m_szZipPath);
    m_zipFailure.clear();
    try {
        m_zip.Create(m_szZipPath);
    } catch (const CZipException& e) {
        m_zipFailure = kArchiveFailed + std::string(e.what());
    }
    // Once the archive failed, the walk goes on only to name each file that
    // is not saved, and why.
    const int recoveredBefore = m_totals.recovered + m_totals.partial;
    SaveFolderTree(m_pFoundListHead, m_hRootItem, m_nRootId, m_szDestPath, m_bRootDeleted != 0, 0);
    if (m_zipFailure.empty()) {
        // Nor over a file that appeared under the name meanwhile: the
        // finished archive takes the next free name instead.
        std::string placed = archive;
        try {
            m_zip.Close(false, [&] { return placed = ProposeFreeName(kSingleZipName, exists); });
        } catch (const CZipException& e) {
            m_zipFailure = kArchiveFailed + std::string(e.what());
        }
        if (m_zipFailure.empty() && placed != archive) {
            LogLine(m_szZipPath +
                    " was taken by another program while the archive was written: the archive is saved as " +
                    m_dest->PathOf(placed));
            m_szZipPath = m_dest->PathOf(placed);
        }
    }
    if (m_zipFailure.empty()) return;
    // Nothing of a broken archive is kept.
    m_zip.Discard();
    if (m_totals.recovered + m_totals.partial > recoveredBefore)
        LogLine("The files logged above as recovered into " + m_szZipPath +
                " are not saved either: the archive could not be finished and was removed.");
    FailRun(m_zipFailure);
}

uint8_t CThreadForSavingFiles::SaveFolderTree(FoundHandle folder, TreeItemHandle treeItem, int32_t id,
                                              const std::string& name, bool deleted, int depth) {
    if (depth > kMaxFolderDepth) return 0;
    const bool singleZip = m_bZipOutput && m_nZipKind == ZIP_SINGLE_FILE && m_nDestKind == SAVE_DEST_LOCAL;
    bool shortened = false;
    const std::string safe = SafeName(name, &shortened);
    if (shortened && depth > 0) LogShortenedName(name, safe);
    if (singleZip && depth > 0) {
        m_zipPath.push_back(FreeZipName(safe, true));
        m_zipFolders.insert(ZipEntryPath(""));
    }
    const std::vector<FoundHandle> children = m_list->GetChildItems(m_view, id, m_nSelectMode == SAVE_SELECT_BY_OPTION);
    std::string entered, error;
    bool lost = !singleZip && depth > 0 && DestinationLost();
    if (!lost && depth > 0 && OnlyRefusedFilesBelow(folder, id, depth, safe)) return 1;
    if (lost || (!singleZip && depth > 0 && !EnterSafeFolder(safe, entered, error))) {
        // A folder that cannot be made or entered is left out with what it
        // holds; each of its files counts as not saved. A folder that failed
        // because the connection was lost says so, not that it could not be made.
        lost = lost || DestinationLost();
        const std::string reason = lost ? NotSavedLost()
                                        : LoadString(IDS_CANNOT_CREATE_FOLDER) + m_dest->FolderText() + safe +
                                              (error.empty() ? std::string() : " (" + error + ")");
        if (!lost) LogLine(reason);
        const std::string below = m_dest->FolderText() + safe + PathSeparator();
        uint64_t bytes = 0;
        for (const std::string& file : SubtreeFiles(folder, id, depth, &bytes)) {
            LogLine(below + file);
            LogLine(reason);
            FileNotWritten(reason);
        }
        m_progress.BeginFile(bytes);  // done with, as files that failed are
        m_progress.EndFile();
        return 0;
    }
    ++m_totals.folders;
    m_strCurFolder = singleZip ? m_szZipPath : m_dest->FolderText();
    m_progress.SetText(IDC_SAVE_FOLDER_TEXT, LoadString(IDS_FOLDER) + ": " + m_strCurFolder);

    uint8_t result = SaveFolderFiles(children, deleted);
    m_list->DemoteFolderCheck(m_view, treeItem, true, m_filterActive);

    for (FoundHandle child : children) {
        if (StopRequested()) break;
        const FoundItem rec = m_list->Record(child);
        if (!IsFolder(rec) || child == folder || rec.itemId == id) continue;  // a folder is never its own child
        const TreeItemHandle item = m_view == VIEW_FILTERED ? rec.filteredItem : rec.treeItem;
        result = SaveFolderTree(child, item, rec.itemId, Utf16ToUtf8(m_list->Name(child)),
                                (rec.flags & FOUND_FLAG_DELETED) != 0, depth + 1);
    }
    if (!StopRequested()) {
        m_list->DemoteFolderCheck(m_view, treeItem, false, m_filterActive);
        MarkedCounts counts = m_list->MarkedCountsOf(m_view);
        if (counts.folders > 0) {
            --counts.folders;
            m_list->SetMarkedCounts(m_view, counts);
            ShowMarkedStatus();
        }
    }
    if (!singleZip && depth > 0) m_dest->LeaveFolder();
    if (singleZip && depth > 0) m_zipPath.pop_back();
    return result;
}

bool CThreadForSavingFiles::OnlyRefusedFilesBelow(FoundHandle folder, int32_t id, int depth, const std::string& safe) {
    if (m_nDestKind != SAVE_DEST_REMOTE || m_nEngineKind != SAVE_ENGINE_NTFS) return false;
    uint64_t bytes = 0;
    const std::vector<std::string> files = SubtreeFiles(folder, id, depth, &bytes);
    const auto refused = [](const std::string& path) {
        const size_t cut = path.find_last_of('\\');
        return IsRemoteRefusedNtfsName(cut == std::string::npos ? path : path.substr(cut + 1));
    };
    if (files.empty() || !std::all_of(files.begin(), files.end(), refused)) return false;
    // Nothing would be written in it: the folder is not made on the agent's
    // machine either; each file is named, with why, as skipped.
    const std::string below = m_dest->FolderText() + safe + PathSeparator();
    for (const std::string& file : files) {
        m_progress.StepMain();
        LogLine(below + file);
        LogLine(kRefusedOnAgent);
        LogLine(LoadString(IDS_LOG_SKIPPED));
        ++m_totals.skipped;
    }
    m_progress.BeginFile(bytes);  // done with, as skipped files are
    m_progress.EndFile();
    return true;
}

uint8_t CThreadForSavingFiles::SaveFolderFiles(const std::vector<FoundHandle>& children, bool deleted) {
    uint8_t result = 1;
    FileFilter filter(m_job.fileMasks, m_job.fileMaskMode);
    for (FoundHandle h : children) {
        if (StopRequested()) break;
        const FoundItem item = m_list->Record(h);
        if (IsFolder(item)) continue;
        const std::string name = Utf16ToUtf8(m_list->Name(h));
        if (m_nSelectMode == SAVE_SELECT_MARKED) {
            if (ViewState(item, m_view) != CHECK_ON) continue;
            if (!filter.Passes(name)) continue;
            if (SaveOneFile(h, item, name, deleted) == 0) result = 0;
            else MarkHandled(h, item);
            continue;
        }
        if (!filter.Passes(name)) continue;
        const bool deletedFile = (item.flags & FOUND_FLAG_DELETED) != 0;
        if ((m_nOption == SAVE_OPTION_EXCLUDE_DELETED && deletedFile) ||
            (m_nOption == SAVE_OPTION_ONLY_DELETED && !deletedFile)) {
            MarkHandled(h, item);
            continue;
        }
        if (SaveOneFile(h, item, name, deleted) != 0) MarkHandled(h, item);
    }
    return result;
}

bool CThreadForSavingFiles::EnterSafeFolder(const std::string& safe, std::string& entered, std::string& error) {
    entered = safe;
    if (m_dest->EnterFolder(safe)) return true;
    error = m_dest->LastError();
    uint64_t ignored = 0;
    if (!m_dest->Exists(safe, ignored)) return false;  // nothing in the way: no folder can be made here
    // Something that is no folder holds the name (a file whose name became
    // the same safe name): the first Copy<N>_ name that is free, or that is
    // a folder already, entered as it is tried (a later save into the same
    // destination merges with it as with any folder).
    bool inside = false;
    const std::string candidate = ProposeFreeName(safe, [&](const std::string& name) {
        uint64_t size = 0;
        if (inside || !m_dest->Exists(name, size)) return false;
        inside = m_dest->EnterFolder(name);
        return !inside;
    });
    if (!inside && !m_dest->EnterFolder(candidate)) {
        error = m_dest->LastError();
        return false;
    }
    entered = candidate;
    return true;
}

std::string CThreadForSavingFiles::FreeZipName(const std::string& safe, bool folder) const {
    const std::string prefix = ZipEntryPath("");
    auto taken = [&](const std::string& name) {
        const std::string path = prefix + name;
        return m_zipFiles.count(path) > 0 || (!folder && m_zipFolders.count(path + "/") > 0);
    };
    return taken(safe) ? ProposeFreeName(safe, taken) : safe;
}

std::string CThreadForSavingFiles::SafeName(const std::string& name, bool* shortened) const {
    const std::string safe = MakeSafeComponent(name, kMaxNameBytes, shortened);
    return m_nDestKind == SAVE_DEST_REMOTE ? MakeRemoteSafeName(safe) : safe;
}

void CThreadForSavingFiles::LogShortenedName(const std::string& name, const std::string& saved) {
    const std::string whole = MakeSafeComponent(name, name.size() + 1);
    LogLine("The name " + whole + " (" + std::to_string(whole.size()) + " bytes) is longer than a name may be (" +
            std::to_string(kMaxNameBytes) + " bytes): saved as " + saved);
}

std::vector<std::string> CThreadForSavingFiles::SubtreeFiles(FoundHandle folder, int32_t id, int depth,
                                                             uint64_t* bytes) {
    FileFilter filter(m_job.fileMasks, m_job.fileMaskMode);
    // Each folder id once: damaged metadata may hold cycles and repeats.
    std::unordered_set<int32_t> seen;
    struct Pending {
        int32_t id;
        int level;
        std::string path;  // below the folder, ending with "/" unless empty
    };
    std::vector<Pending> pending = {{id, depth, std::string()}};
    std::vector<std::string> files;
    while (!pending.empty()) {
        const Pending current = std::move(pending.back());
        pending.pop_back();
        if (current.level > kMaxFolderDepth || !seen.insert(current.id).second) continue;
        for (FoundHandle child : m_list->GetChildItems(m_view, current.id, m_nSelectMode == SAVE_SELECT_BY_OPTION)) {
            const FoundItem rec = m_list->Record(child);
            const std::string name = Utf16ToUtf8(m_list->Name(child));
            if (IsFolder(rec)) {
                if (child != folder)
                    pending.push_back(
                        {int32_t{rec.itemId}, current.level + 1, current.path + SafeName(name) + PathSeparator()});
                continue;
            }
            // The choice of SaveFolderFiles.
            if (!filter.Passes(name)) continue;
            if (m_nSelectMode == SAVE_SELECT_MARKED) {
                if (ViewState(rec, m_view) != CHECK_ON) continue;
            } else {
                const bool deletedFile = (rec.flags & FOUND_FLAG_DELETED) != 0;
                if ((m_nOption == SAVE_OPTION_EXCLUDE_DELETED && deletedFile) ||
                    (m_nOption == SAVE_OPTION_ONLY_DELETED && !deletedFile))
                    continue;
            }
            const std::string saved = m_nEngineKind == SAVE_ENGINE_OPTICAL ? OpticalSavedName(rec, name) : name;
            files.push_back(current.path + SafeName(saved));
            if (bytes) *bytes = AddSavedBytes(*bytes, SavedBytesOfItem(rec));
        }
    }
    return files;
}

uint64_t CThreadForSavingFiles::SavedBytesOfItem(const FoundItem& item) const {
    return SavedBytesOf(item.size, m_source ? m_source->VolumeBytes() : 0);
}

int CThreadForSavingFiles::CountMarkedToSave(uint64_t& bytes) {
    FileFilter filter(m_job.fileMasks, m_job.fileMaskMode);
    int count = 0;
    const size_t records = m_list->Count();
    for (size_t h = 1; h <= records; ++h) {
        const FoundItem rec = m_list->Record(static_cast<FoundHandle>(h));
        if (IsFolder(rec) || ViewState(rec, m_view) != CHECK_ON) continue;
        if (m_view == VIEW_FILTERED && !IsFiltered(rec)) continue;
        if (!filter.Passes(Utf16ToUtf8(m_list->Name(static_cast<FoundHandle>(h))))) continue;
        ++count;
        bytes = AddSavedBytes(bytes, SavedBytesOfItem(rec));
    }
    return count;
}

void CThreadForSavingFiles::MarkHandled(FoundHandle h, const FoundItem& item) {
    const int view = m_view;
    m_list->Update(h, [view](FoundItem& r) { SetViewState(r, view, CHECK_OFF); });
    MarkedCounts counts = m_list->MarkedCountsOf(view);
    counts.bytes -= std::min(counts.bytes, uint64_t{item.size});
    if (counts.files > 0) --counts.files;
    m_list->SetMarkedCounts(view, counts);
    ShowMarkedStatus();
}

std::string CThreadForSavingFiles::ZipEntryPath(const std::string& name) const {
    std::string path;
    for (const std::string& folder : m_zipPath) path += folder + "/";
    return path + name;
}

namespace {

// The name typed after "Rename", made safe as every saved name is; an empty
// or unusable one keeps the proposed free name, and so does the clashing name
// itself: Rename never writes over the existing file.
std::string TypedRename(const std::string& typed, const std::string& clashing, const std::string& proposal,
                        bool remote) {
    const size_t first = typed.find_first_not_of(" \t");
    if (first == std::string::npos) return proposal;
    const std::string trimmed = typed.substr(first, typed.find_last_not_of(" \t") - first + 1);
    if (trimmed == "." || trimmed == "..") return proposal;
    const std::string safe = remote ? MakeRemoteSafeName(MakeSafeComponent(trimmed)) : MakeSafeComponent(trimmed);
    return safe.empty() || safe == clashing ? proposal : safe;
}

// The entry of an item: its attribute, the most bytes its copy can give
// (a recorded size beyond the volume is cut to it when copied) and the
// modification time a folder save gives the file, when it has one.
ZipEntryInfo ZipInfoOf(const FoundItem& item, const SaveSource& source, uint32_t engineKind) {
    ZipEntryInfo info;
    info.size = std::min<uint64_t>(item.size, source.VolumeBytes());
    info.attr = item.attr;
    if (source.HasTimes(item)) info.modified = SavedModifiedTime(engineKind, item);
    return info;
}

// Why an archive took no entry for an item, when the reason is its size or
// the number of entries the archive holds already.
std::string ZipRefusal(const ZipEntryInfo& info, const ZipUnzip& archive) {
    if (info.size > ZipUnzip::kMaxEntryBytes) return " (a ZIP archive holds no file over 4 GiB)";
    if (archive.IsOpen() && archive.EntryCount() >= ZipUnzip::kMaxEntries)
        return " (a ZIP archive holds no more than " + std::to_string(ZipUnzip::kMaxEntries) +
               " files: this one is full)";
    return std::string();
}

}  // namespace

int CThreadForSavingFiles::ResolveNameClash(const std::string& name, uint64_t size, std::string& out) {
    uint64_t existing = 0;
    out = name;
    if (!m_dest->Exists(name, existing)) return 0;
    auto exists = [this](const std::string& candidate) {
        uint64_t ignored = 0;
        return m_dest->Exists(candidate, ignored);
    };
    if (!m_answers.m_bExistRenameAll && !m_answers.m_bExistOverwriteAll && !m_answers.m_bExistSkipAll) {
        out = ProposeFreeName(name, exists);
        int button = FILE_EXIST_ESC;
        if (auto* dialog = dynamic_cast<IFileExistQuestion*>(&m_questions)) {
            // The dialog shows the proposal in "Rename To:" and hands back what was typed.
            std::string typed;
            button = dialog->AskFileExists(name, existing, size, out, typed);
            if (button == FILE_EXIST_RENAME) out = TypedRename(typed, name, out, m_nDestKind == SAVE_DEST_REMOTE);
        } else {
            button = m_questions.Ask(FileExistsQuestionText(name, existing, size), MSGBOX_PICTURE_QUESTION,
                                     SAVE_STYLE_FILE_EXISTS);
        }
        m_answers.Apply(button);
    }
    if (m_answers.m_bExistOverwrite || m_answers.m_bExistOverwriteAll) out = name;
    if (m_answers.m_bExistRenameAll) out = ProposeFreeName(name, exists);
    return 1;
}

// What one file's write did, whichever way it was written.
struct CThreadForSavingFiles::FileWrite {
    // The step a failure happened in: making the file (or the archive's
    // entry), writing its bytes, or finishing it.
    enum class Step { Create, Write, Finish };
    CopyContext ctx;
    Step step = Step::Create;
    bool written = false;
    bool skipped = false;
    bool dropped = false;  // written, then dropped at an unreadable sector ("Ignore" for all files)
    std::string writeError;
    std::string notWritten;  // why the file was not written, as the user is told
};

bool CThreadForSavingFiles::TakeSkipAnswer(int clash) {
    const bool skip = m_answers.m_bExistSkip || (m_answers.m_bExistSkipAll && clash == 1);
    m_answers.m_bExistSkip = 0;
    return skip;
}

bool CThreadForSavingFiles::DropsAtBadSector() const {
    return m_bFileIgnored && m_bReadErrorForAll && m_nDestKind != SAVE_DEST_REMOTE;
}

uint8_t CThreadForSavingFiles::SaveOneFile(FoundHandle, const FoundItem& item, const std::string& itemName,
                                           bool folderDeleted) {
    const bool remote = m_nDestKind == SAVE_DEST_REMOTE;
    // Optical audio tracks are saved as .wav files: the name check sees that name.
    const bool optical = m_nEngineKind == SAVE_ENGINE_OPTICAL;
    const std::string rawName = optical ? OpticalSavedName(item, itemName) : itemName;
    m_bFileIgnored = 0;
    if (StopRequested()) return 0;
    m_progress.StepMain();
    // However the file ends, its bytes count as done after it.
    m_progress.BeginFile(SavedBytesOfItem(item));
    struct FileDone {
        SavedBytesProgress& progress;
        ~FileDone() { progress.EndFile(); }
    } fileDone{m_progress};
    const bool singleZip = m_bZipOutput && m_nZipKind == ZIP_SINGLE_FILE && m_nDestKind == SAVE_DEST_LOCAL;
    bool shortened = false;
    std::string safe = SafeName(rawName, &shortened);
    if (singleZip) safe = FreeZipName(safe, false);
    m_strCurFolder = singleZip ? m_szZipPath + "/" + ZipEntryPath("") : m_dest->FolderText();
    m_strCurName = safe;
    LogLine(m_strCurFolder + safe);
    if (shortened) LogShortenedName(rawName, safe);
    m_progress.SetText(IDC_SAVE_FILE_TEXT, LoadString(IDS_FILE) + ": " + safe);
    // NTFS system files are never written to the agent machine: each is
    // named with why, and counts as skipped.
    if (remote && m_nEngineKind == SAVE_ENGINE_NTFS && IsRemoteRefusedNtfsName(rawName)) {
        LogLine(kRefusedOnAgent);
        LogLine(LoadString(IDS_LOG_SKIPPED));
        ++m_totals.skipped;
        return 1;
    }
    if (DestinationLost()) {
        LogLine(NotSavedLost());
        FileNotWritten(NotSavedLost() + ": " + m_strCurFolder + safe);
        return 0;
    }
    if (singleZip && !m_zipFailure.empty()) {
        // The archive failed: nothing more goes into it.
        LogLine(m_zipFailure);
        FileNotWritten(m_zipFailure);
        return 0;
    }

    if (item.flags & FOUND_FLAG_CHANGED) {
        // A loaded scan's item whose place holds another file now: its
        // bytes would be that file's.
        const std::string why = "Changed since the scan: the volume holds another file in its place";
        LogLine(why);
        FileNotWritten(why + ": " + m_strCurFolder + safe);
        return 0;
    }

    FileWrite w;
    w.ctx.remaining = item.size;
    w.ctx.displayName = safe;
    // The file bar starts empty for each file; the copy sets its range. Left
    // where the last file ended, its steps would run on from there and wrap.
    m_progress.SetSecondPos(0);
    const bool zip = m_bZipOutput && m_nDestKind == SAVE_DEST_LOCAL;
    try {
        if (!zip) WriteToFolder(item, safe, folderDeleted, w);
        else if (m_nZipKind == ZIP_EACH_FILE) WriteToOwnZip(item, rawName, safe, folderDeleted, w);
        else WriteToSingleZip(item, safe, folderDeleted, w);
    } catch (const CZipException& e) {
        // One archive per file: this file failed, the save goes on. The
        // single archive is broken as a whole: no later file goes into it,
        // and the run fails (SaveToSingleZip).
        if (singleZip) m_zipFailure = kArchiveFailed + std::string(e.what());
        w.ctx.writeFailed = true;
        w.ctx.complete = false;
        w.writeError = e.what();
    }
    FinishAbortAnswer(w.ctx.abortAnswer);
    if (w.ctx.remaining > 0) w.ctx.complete = false;
    // A file written whole shows a full bar, whatever units its copy stepped
    // (none for data kept in its record or an empty file).
    if (w.written && w.ctx.complete && !w.ctx.writeFailed) {
        m_progress.SetSecondRange(0, 1);
        m_progress.SetSecondPos(1);
    }
    return FileOutcome(w, safe);
}

void CThreadForSavingFiles::WriteToFolder(const FoundItem& item, const std::string& safe, bool folderDeleted,
                                          FileWrite& w) {
    const bool copiesItself = m_dest->CopiesItems();
    CopyContext& ctx = w.ctx;
    std::string outName;
    const int clash = ResolveNameClash(safe, item.size, outName);
    if (TakeSkipAnswer(clash)) {
        w.skipped = true;
        return;
    }
    const bool overwrite = clash == 1 && outName == safe;
    bool timeSet = false;  // by the file itself as it was closed
    std::string error;
    std::unique_ptr<ISaveOutputFile> out = m_dest->CreateFile(outName, overwrite, error);
    if (!out) {
        LogLine(LoadString(IDS_CANNOT_CREATE_FILE) + outName + " (" + error + ")");
        w.notWritten = LoadString(IDS_CANNOT_CREATE_FILE) + m_dest->FolderText() + outName + " (" + error + ")";
        return;
    }
    w.written = true;
    w.step = FileWrite::Step::Write;
    if (copiesItself) {
        m_dest->CopyItem(item, folderDeleted, ctx, *this);
    } else {
        ctx.write = [&out](const uint8_t* p, size_t n) { return out->Write(p, n); };
        m_source->Copy(item, folderDeleted, ctx);
    }
    // A file whose source was lost while it was copied holds only what came
    // before: it is not saved either.
    const bool sourceCut = !copiesItself && !ctx.writeFailed && SourceLost();
    if (sourceCut) {
        ctx.writeFailed = true;
        ctx.complete = false;
    }
    // A file whose writes failed never takes its name: what is under a
    // saved name is whole or partly recovered.
    if (ctx.writeFailed) {
        w.writeError = sourceCut ? std::string(kSourceLost) : out->Error();
        out->Discard();
    } else if (DropsAtBadSector()) {
        out->Discard();
        w.dropped = true;
    } else {
        w.step = FileWrite::Step::Finish;
        // The file takes its time as it is put in place where it can.
        std::optional<int64_t> time;
        if (!copiesItself && m_source->HasTimes(item)) time = SavedModifiedTime(m_nEngineKind, item);
        timeSet = time && out->SetModifiedTime(*time);
        bool closed = out->Close();
        if (!closed && out->NameTaken()) closed = PlaceTakenName(*out, item, outName, w);
        if (!closed && !w.skipped) {
            ctx.writeFailed = true;
            ctx.complete = false;
            w.writeError = out->Error();
        }
    }
    if (copiesItself) {
        if (!ctx.writeFailed) m_dest->FinishItem(item, outName, ctx, w.writeError);
    } else if (!ctx.writeFailed && !w.dropped && !w.skipped && !timeSet && m_source->HasTimes(item)) {
        if (std::optional<int64_t> t = SavedModifiedTime(m_nEngineKind, item)) m_dest->SetModifiedTime(outName, *t);
    }
}

bool CThreadForSavingFiles::PlaceTakenName(ISaveOutputFile& out, const FoundItem& item, std::string& outName,
                                           FileWrite& w) {
    // The name was free when the file was made, but is taken now that it is
    // whole (another program wrote it meanwhile, or the destination does not
    // tell it from a name saved before): a clash like any other, answered
    // the same way, with the file's bytes kept until then.
    std::string answered;
    const int clash = ResolveNameClash(outName, item.size, answered);
    if (TakeSkipAnswer(clash)) {
        out.Discard();
        w.skipped = true;
        return false;
    }
    if (!out.CloseAs(answered, clash == 1 && answered == outName)) return false;
    outName = answered;
    return true;
}

void CThreadForSavingFiles::WriteToOwnZip(const FoundItem& item, const std::string& rawName, const std::string& safe,
                                          bool folderDeleted, FileWrite& w) {
    std::string outName;
    const std::string archiveName = ComposeSafeName("", rawName, ".zip");
    const int clash = ResolveNameClash(archiveName, item.size, outName);
    if (TakeSkipAnswer(clash)) {
        w.skipped = true;
        return;
    }
    const ZipEntryInfo info = ZipInfoOf(item, *m_source, m_nEngineKind);
    const std::string archive = m_dest->PathOf(outName);
    ZipUnzip own;  // discarded unless closed: a failed archive leaves nothing
    own.Create(archive);
    if (!own.AddNewFile(safe, &info)) {
        LogLine(LoadString(IDS_CANNOT_CREATE_FILE) + outName + ZipRefusal(info, own));
        w.notWritten = LoadString(IDS_CANNOT_CREATE_FILE) + archive + ZipRefusal(info, own);
        return;
    }
    w.written = true;
    w.step = FileWrite::Step::Write;
    w.ctx.write = [&own](const uint8_t* p, size_t n) {
        own.WriteData(p, static_cast<uint32_t>(n));
        return true;
    };
    m_source->Copy(item, folderDeleted, w.ctx);
    w.step = FileWrite::Step::Finish;
    own.CloseNewFile();
    if (DropsAtBadSector()) {
        own.Discard();
        w.dropped = true;
    } else {
        own.Close(clash == 1 && outName == archiveName);
    }
}

void CThreadForSavingFiles::WriteToSingleZip(const FoundItem& item, const std::string& safe, bool folderDeleted,
                                             FileWrite& w) {
    const ZipEntryInfo info = ZipInfoOf(item, *m_source, m_nEngineKind);
    m_zip.OpenInFolder(m_szZipPath);
    if (!m_zip.AddNewFile(ZipEntryPath(safe), &info)) {
        LogLine(LoadString(IDS_CANNOT_CREATE_FILE) + ZipEntryPath(safe) + ZipRefusal(info, m_zip));
        w.notWritten =
            LoadString(IDS_CANNOT_CREATE_FILE) + m_szZipPath + "/" + ZipEntryPath(safe) + ZipRefusal(info, m_zip);
        return;
    }
    m_zipFiles.insert(ZipEntryPath(safe));
    w.written = true;
    w.step = FileWrite::Step::Write;
    w.ctx.write = [this](const uint8_t* p, size_t n) {
        m_zip.WriteData(p, static_cast<uint32_t>(n));
        return true;
    };
    m_source->Copy(item, folderDeleted, w.ctx);
    w.step = FileWrite::Step::Finish;
    m_zip.CloseNewFile();
}

uint8_t CThreadForSavingFiles::FileOutcome(const FileWrite& w, const std::string& safe) {
    const CopyContext& ctx = w.ctx;
    if (w.written && m_bFileIgnored && !ctx.writeFailed) {
        // Ignored at an unreadable sector (optical source). Answered for all
        // files: nothing was kept and the file counts as skipped. A plain
        // Ignore keeps the part written; the file is not saved.
        if (w.dropped) {
            LogLine(LoadString(IDS_LOG_SKIPPED));
            ++m_totals.skipped;
            return 1;
        }
        LogLine(LoadString(IDS_FILE_IGNORED_AT_BAD_SECTOR));
        FileNotWritten(LoadString(IDS_FILE_IGNORED_AT_BAD_SECTOR) + " " + m_strCurFolder + safe);
        return 0;
    }
    std::string notWritten = w.notWritten;
    if (!w.written && !w.writeError.empty()) {
        LogLine(LoadString(IDS_CANNOT_CREATE_FILE) + safe + " (" + w.writeError + ")");
        notWritten = LoadString(IDS_CANNOT_CREATE_FILE) + m_strCurFolder + safe + " (" + w.writeError + ")";
    }

    if (w.skipped) {
        LogLine(LoadString(IDS_LOG_SKIPPED));
        ++m_totals.skipped;
        return 1;
    }
    if (!w.written) {
        FileNotWritten(notWritten.empty() ? LoadString(IDS_CANNOT_CREATE_FILE) + m_strCurFolder + safe : notWritten);
        return 0;
    }
    m_totals.bytes += ctx.written;
    if (ctx.writeFailed) {
        // A write error: the destination holds no trustworthy copy. The
        // file keeps its mark and counts as not saved; the log names the
        // step that failed.
        const std::string step = w.step == FileWrite::Step::Finish  ? kCannotFinishFile
                                 : w.step == FileWrite::Step::Write ? kCannotWriteFile
                                                                    : LoadString(IDS_CANNOT_CREATE_FILE);
        LogLine(step + safe + " (" + w.writeError + ")");
        FileNotWritten(step + m_strCurFolder + safe + " (" + w.writeError + ")");
        return 0;
    }
    if (ctx.complete) {
        LogLine(LoadString(IDS_LOG_RECOVERED));
        ++m_totals.recovered;
        return 1;
    }
    LogLine(LoadString(IDS_LOG_PARTIALLY_RECOVERED));
    ++m_totals.partial;
    // A partly recovered NTFS file stays marked; FAT and exFAT count it handled.
    return m_nEngineKind == SAVE_ENGINE_NTFS ? 0 : 1;
}

}  // namespace morvane
