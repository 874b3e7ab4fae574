#pragma once
// CProgressThread: the worker of the Outlook Express screen. One worker does
// one run on its own thread: a scan run (the block scan and the listing of
// every chosen DBX file) or a save run (the ticked messages of every ticked
// file written as EML files or imported into a new message store). It never
// touches a widget: everything the screen is to show is posted to the
// screen, which runs it on the GUI thread in the order it was posted. The
// screen holds it at a message boundary (where it holds no lock) while it
// asks the user whether to stop, and stops it with the screen's stop flag.
//
// A store save runs under a temporary Outlook Express identity in the
// registry store ("Identities"), which the run removes again at its end and
// the screen once more when it is left.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbx/DbxEngine.h"
#include "dbx/DbxStore.h"
#include "platform/Registry.h"

namespace morvane {

class COutlookExpressDlg;

// ---- Outlook Express identities ---------------------------------------------

inline constexpr const char* kOeIdentitiesKey = "Identities";
inline constexpr const char* kOeIdentityStoreSubKey = "\\Software\\Microsoft\\Outlook Express\\5.0";
inline constexpr const char* kOeTempIdentityName = "TempIdentity";
inline constexpr long kOeErrorInvalidData = 13;  // ERROR_INVALID_DATA

// A new identity id: a random GUID in braces, upper case (38 characters).
std::string MakeTempIdentityId();

// Creates the subkey of parent (and its parents) in the program's registry
// store and sets the value as REG_SZ; 0 on success, kOeErrorInvalidData for
// a null text, 1 when the store could not write.
long WriteRegistryString(HKEY parent, const std::string& subKey, const std::string& name, const std::string* text);

// What a store save changed in the identities, for the restore.
struct OeIdentityState {
    std::string userIdentityId;  // "Default User ID" before the save
    std::string tempIdentityId;  // the temporary identity's id
    bool noTempIdentity = true;  // no temporary identity was made
};

// Prepares the temporary identity whose store root is storeRoot: "Last User
// ID" names it, its key holds "User ID" and "Username" "TempIdentity", its
// Outlook Express key "Store Root". Nothing is written when "Identities"
// does not exist. state gets the ids.
void PrepareTempIdentity(OeIdentityState& state, const std::string& storeRoot);
// "Last User ID" back to the former identity and the temporary identity's
// key removed; nothing when no temporary identity was made or "Identities"
// does not exist.
void RestoreIdentity(const OeIdentityState& state);

// ---- runs and results --------------------------------------------------------

// One ticked file of a save: its index in the screen's file list and a copy
// of its data (the entries' check marks as they are when the save starts).
struct OeSaveFile {
    int index = 0;
    dbx::DbxData data;
};

struct OeSaveFileResult {
    int index = 0;
    bool completed = false;  // the writer reached the end of the file
    int saved = 0;           // messages written (or kept by the store)
    int failed = 0;          // ticked messages not saved (all of them when the run failed)
    int partly = 0;          // of the saved ones, messages cut short that were saved with what could be read
};

struct OeSaveResult {
    bool toStore = false;
    bool stopped = false;
    std::string outputFolder;
    std::vector<OeSaveFileResult> files;
    std::vector<std::string> errors;  // what the writer reported, in order
    std::vector<std::string> partly;  // each message saved only in part, and why
    OeIdentityState identity;
    int Saved() const;
    int NotSaved() const;
    int PartlySaved() const;
    bool AnyFailure() const;
};

class CProgressThread {
public:
    explicit CProgressThread(COutlookExpressDlg& screen);
    // Lets a held worker go on and waits for the thread (the screen has set
    // its stop flag before, when the run is to end early).
    ~CProgressThread();
    CProgressThread(const CProgressThread&) = delete;
    CProgressThread& operator=(const CProgressThread&) = delete;

    // Scan run over the files (their name and path set); the results come
    // back with the screen's OnScanFinished.
    void StartScan(std::vector<dbx::DbxData> files);
    // Save run over the ticked files into outputFolder; the result comes
    // back with the screen's OnSaveFinished.
    void StartSave(std::vector<OeSaveFile> files, std::string outputFolder, bool toStore);

    // The pause gate: Hold makes the worker wait at its next message
    // boundary; Release lets it go on. Neither waits for the worker.
    void Hold();
    void Release();
    bool IsHeld() const { return m_bHeld.load(); }
    // Waits until the thread has ended (releases the gate first).
    void Join();

    // Store saves make their store with this maker (default: the folder-file
    // store of the save's identities); tests replace it.
    using StoreMaker = std::function<std::unique_ptr<dbx::DbxStore>(const dbx::DbxStoreIdentity&)>;
    static void SetStoreMaker(StoreMaker maker);
    // Tests: a worker holds itself once after it has listed n messages
    // (negative: never), so that a test can stop it at a known point.
    static void SetHoldAtRow(int n);

private:
    class Sink;
    friend class Sink;

    void RunScan(std::vector<dbx::DbxData> files);
    void RunSave(std::vector<OeSaveFile> files, std::string outputFolder, bool toStore);
    void Gate();
    bool Stopped() const;

    COutlookExpressDlg& m_screen;
    std::thread m_thread;
    std::mutex m_gateMutex;
    std::condition_variable m_gateCv;
    bool m_bHoldRequested = false;
    std::atomic<bool> m_bHoldPending{false};
    std::atomic<bool> m_bHeld{false};
};

}  // namespace morvane
