#pragma once
// The workers of the PST recovery screen: the listing of the deleted items,
// the refill of the item list from a folder's kept rows, the preview of one
// item and the save. Each job runs on a thread of its own and never touches
// a widget: what it has for the screen goes out as PstScreenEvent batches
// through a poster that the screen backs with queued calls.
//
// The listing sink files every listed item into the folder lists of the
// e-mail state (PstTreeFolder with its PstListRow chain), writes the
// recovery log rows, and tells the screen which tree nodes, live rows,
// counts, status texts and progress steps to show; rows and counts are sent
// in batches so that a folder of many items does not flood the GUI thread.
//
// Stop: a job passes its pause gate between its steps, holding no lock the
// GUI thread needs; the screen holds the gate while it asks, sets the stop
// flag on Yes and lets the job go on.
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "email/PstExportDriver.h"
#include "platform/PauseGate.h"
#include "pst/PstPreview.h"
#include "pst/PstRecoveryState.h"

namespace morvane {

struct AppState;
struct EmailSession;

// Parent node id of the store's root folder: the standard folders directly
// below it get their own icons.
inline constexpr uint64_t kPstRootFolderNid = 0x8022;
// Special folders given their own icon at most this many times.
inline constexpr int kPstSpecialFolderLimit = 6;
// Kept row texts longer than this are cut to one character less.
inline constexpr int kPstRowTextLimit = 250;

// The jobs' pause: Stop holds it while the screen asks.
using PstPauseGate = PauseGate;

// One change of the screen a job asks for, applied in order on the GUI
// thread.
struct PstScreenEvent {
    enum Kind {
        Root,        // a new tree with only "Root"
        Folder,      // folder inserted under parent (null: the root) with image
        FolderText,  // folder's node reads text, in bold
        ClearList,   // every row of the item list deleted
        LiveRow,     // a live row appended
        Status,      // status line text, shown
        Step,        // the progress bar steps once
        Message,     // an OK message box with picture (IDB_MSG_*)
    };
    Kind kind = Root;
    const pst::PstTreeFolder* folder = nullptr;
    const pst::PstTreeFolder* parent = nullptr;
    int image = 0;
    int kindOfFolder = 0;  // PST_FOLDER_* of a Folder event
    unsigned picture = 0;
    QString text;                     // folder name or node text, status, message
    QString from, to, subject, date;  // LiveRow
    bool attachments = false;         // LiveRow
};
using PstEventBatch = std::vector<PstScreenEvent>;
using PstEventPoster = std::function<void(PstEventBatch)>;

// The listing's side of the screen, on the listing's thread.
class PstListingSink final : public pst::PstSink {
public:
    PstListingSink(pst::PstRecoveryState& state, PstPauseGate& gate, PstEventPoster post,
                   std::function<void()> poll = {});

    void AddRoot() override;
    void FolderAdded(const pst::PstFolderRecord& folder, const pst::PstFolderRecord* parent) override;
    void FolderChanged(const pst::PstFolderRecord* folder) override;
    void ClearList() override;
    void AddMailRow(const pst::PstMailRow& row) override;
    void AddOtherItem(const pst::PstOtherRow& row) override;
    void LogItem(int category, int attachments, const std::optional<std::string>& text, bool unreadable) override;
    bool StopRequested() override;

    // Sends what is waiting (the job's end calls it).
    void Flush();

    // The screen kind of a folder the sink made (PST_FOLDER_MAIL for others).
    int FolderKind(const pst::PstTreeFolder* folder) const;

    // Items listed so far (each deleted item once, whatever its kind).
    int ListedItems() const { return m_nListed; }

private:
    void Post(PstScreenEvent e);
    void MaybeFlush();
    pst::PstTreeFolder* FindTreeFolder(uint64_t nid) const;
    // The folder a row of the current item goes to (null: none).
    pst::PstTreeFolder* TargetFolder(bool lostFound);
    void Counted(pst::PstTreeFolder* folder);
    void AddFolderLogRow(const std::string& name);

    pst::PstRecoveryState& m_state;
    PstPauseGate& m_gate;
    PstEventPoster m_post;
    std::function<void()> m_poll;
    PstEventBatch m_batch;
    std::chrono::steady_clock::time_point m_lastFlush;
    std::unordered_map<uint64_t, pst::PstTreeFolder*> m_byNid;
    std::unordered_map<const pst::PstTreeFolder*, int> m_kinds;
    std::vector<pst::PstTreeFolder*> m_dirty;
    std::unordered_set<const pst::PstTreeFolder*> m_dirtySet;
    std::unordered_set<const pst::PstTreeFolder*> m_logged;
    pst::PstTreeFolder* m_current = nullptr;
    int m_nSpecialCount = 0;
    int m_nListed = 0;
    bool m_special[5] = {true, true, true, true, true};
};

// Status texts of the save and the listing: "Recovering mails of folder:
// <name>" (saving: "Saving mails of folder: <name>"); without a name the
// Lost&Found text whatever the job.
QString PstFolderStatusText(bool recovering, const std::optional<std::string>& name);

// Label of a log row of an item category ("Message (Mail item)" ...).
std::string PstCategoryLogLabel(int category);

// Cuts a kept row's text: longer than kPstRowTextLimit characters, the
// first kPstRowTextLimit - 1 are kept.
std::string PstCutRowText(const std::string& text);

// The listing of the deleted items of the state's index into sink; false,
// with the reason, when the source cannot be opened. Clears m_bPstBusy.
bool RunPstListingJob(pst::PstRecoveryState& state, PstListingSink& sink, std::string* error);

// The kept rows of a folder from first on.
std::vector<const pst::PstListRow*> CollectPstRows(const pst::PstListRow* first);

// One item's preview: ready is called with the record (on this thread);
// false when nothing was shown.
bool RunPstPreviewJob(pst::PstRecoveryState& state, const pst::PstNode* node, const std::filesystem::path& workFolder,
                      const std::function<void(const pst::PstPreview&)>& ready);

// The save's reports for the screen: folder status and progress as events,
// messages as events (the job never waits for an answer); poll runs at each
// folder (true) and at each output call (false), then the gate.
class PstSaveObserver final : public mapi::PstExportObserver {
public:
    PstSaveObserver(PstPauseGate& gate, PstEventPoster post, std::function<void(bool folder)> poll = {});
    void ProgressStep() override;
    void FolderStatus(const std::optional<std::u16string>& name) override;
    void Info(const std::string& text) override;
    void Error(const std::string& text) override;
    // The status line says which item was not saved, or saved only in
    // part, and why.
    void ItemNotSaved(const mapi::PstExportLogEntry& entry) override;
    void ItemPartlySaved(const mapi::PstExportLogEntry& entry) override;
    // The pause point of the folders (folder true) and the output calls.
    void Poll(bool folder = false);

private:
    void Send(PstScreenEvent e);
    void SendStatus(const std::string& text);
    PstPauseGate& m_gate;
    PstEventPoster m_post;
    std::function<void(bool)> m_poll;
};

// The save of the session's deleted items in its kind to its output paths.
mapi::PstExportResult RunPstSaveJob(EmailSession& session, PstSaveObserver& observer);

// Copies the recovery log into the program log.
void CopyPstLogToProgramLog(AppState& app, const std::vector<pst::LoginfoPST>& log);

// A job's thread: Running() from Start until the job's function has
// returned; Join only after that (or at teardown, after an abort).
class PstJobThread {
public:
    PstJobThread() = default;
    PstJobThread(const PstJobThread&) = delete;
    PstJobThread& operator=(const PstJobThread&) = delete;
    ~PstJobThread();

    // False when no thread could be made (the job then did not run).
    bool Start(std::function<void()> job);
    void Join();
    bool Running() const { return m_bRunning.load(); }

private:
    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
};

}  // namespace morvane
