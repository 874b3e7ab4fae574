#pragma once
// The save of recovered PST items: the entry that runs one save from start to
// end, the output set-up (a new PST store, or the dated folders of MSG and
// EML files), the walk over the items the raw scan found, the target folders
// rebuilt in a new store, and the dispatch of each deleted item to the writer
// of its type.
//
// One implementation serves both PST layouts (templates on the layout, as
// pst::CPstEngine). The walk visits the found nodes in pre-order; a folder is
// met before its items, so its record exists when they come. An item is
// written when it is a message item of a type that has a writer, it is
// deleted in the source, its target is known, the save kind writes its type
// (MSG and EML: mail only), and (mail and task) its node id was not written
// already in this save.
//
// Embedded messages are written while their parent is read: the reader hands
// each one to the walk, which writes it with the embedded flag into the
// output's "Deleted Items" folder (EML: as a file of its own); the parent's
// writer then takes in the pending item. A pending item no writer took is
// removed at the end of the node.
//
// What the save tells the screen goes through PstExportObserver, called on
// the save's thread. A writer reports an item it wrote through the state's
// m_bItemWritten (a new-PST item also counts when the target folder holds one
// more item); any other item is logged with its reason, and nothing failed is
// counted as saved. An item written without part of what it lists (a body
// or an attachment the source's blocks could not give, an embedded message
// not read or not saved) is counted as partly saved and logged with why.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "pst/PstEngine.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"

namespace morvane::mapi {

// ---- Constants -------------------------------------------------------------

inline constexpr std::string_view kExportLostFoundName = "Lost&Found";
inline constexpr std::u16string_view kExportDeletedItemsName = u"Deleted Items";
inline constexpr std::u16string_view kExportStoreDisplayName = u"Vornhal Morvane Rudavav Adovu Divuzada";
inline constexpr std::string_view kExportProfileBase = "Vornhal Profile";
inline constexpr std::string_view kExportMsgFolderFormat = "Recovered msg(%s)";
inline constexpr std::string_view kExportEmlFolderFormat = "Recovered eml(%s)";
// Day, abbreviated month, year, 12-hour clock without AM/PM (C locale).
inline constexpr const char* kExportDateFormat = "%d-%b-%Y %I.%M.%S";
inline constexpr std::string_view kExportPstExtension = ".pst";
inline constexpr int kExportMaxOutputNumber = 100000;  // numbered output names tried
inline constexpr int32_t kExportOpenItemFlags = 16;
// Why an embedded message written for an item is not part of it.
inline constexpr const char* kExportEmbeddedNotAttached = "the item's writer did not attach it";

// The PST's own system folders: a path level of one of these names (exact,
// case-sensitive) is never made in the output; the levels below it are
// resolved one level higher.
inline constexpr std::array<std::string_view, 17> kExportSystemFolderNames = {"Top of Personal Folders",
                                                                              "Personal Folders",
                                                                              "IPM_VIEWS",
                                                                              "IPM_COMMON_VIEWS",
                                                                              "Net Folder Inbox",
                                                                              "Reminders",
                                                                              "Search Root",
                                                                              "Root - Mailbox",
                                                                              "Root - Public",
                                                                              "Common Views",
                                                                              "Finder",
                                                                              "Shortcuts",
                                                                              "Views",
                                                                              "NON_IPM_SUBTREE",
                                                                              "EFORMS REGISTRY",
                                                                              "Organization Forms",
                                                                              "IPM_SUBTREE"};
bool IsExportSystemFolderName(std::string_view name);

// The container class a folder of type folderType is made with.
std::u16string ExportFolderClass(int32_t folderType);
// The folder class an item of itemType is filed with: its folder's class, or
// for an item without a parent node the decimal folder kind number ("6" mail
// and distribution lists, "9" appointments, ...). Empty for types that are
// not walked.
std::u16string ExportItemFolderClass(int32_t itemType, bool hasParent);
// Whether items of this type are walked (mail, appointment, contact,
// journal, sticky note, task, distribution list).
bool IsExportWalkedType(int32_t itemType);

// ---- What the save tells the screen -------------------------------------------

struct PstExportCounts {
    int mails = 0, appointments = 0, contacts = 0, journals = 0, notes = 0, tasks = 0, distLists = 0;
    int failed = 0;       // handed to a writer but not in the output
    int notWritten = 0;   // deleted items of a type that has no writer yet
    int partlySaved = 0;  // saved (and counted above) without part of what they list
    int Saved() const { return mails + appointments + contacts + journals + notes + tasks + distLists; }
};

// One line of the save's log: an item that was not saved, or saved only in
// part, and why.
struct PstExportLogEntry {
    uint64_t nid = 0;
    int32_t itemType = 0;
    std::string name;    // subject or display name (UTF-8)
    std::string folder;  // the source folder it was filed under
    std::string reason;
};

class PstExportObserver {
public:
    virtual ~PstExportObserver() = default;
    // One step of the progress bar (at the start and at every folder switch).
    virtual void ProgressStep() {}
    // The folder whose items are being saved; nullopt: "Lost&Found".
    virtual void FolderStatus(const std::optional<std::u16string>& name) { (void)name; }
    // An information message ("Process completed  File saved as ...").
    virtual void Info(const std::string& text) { (void)text; }
    // An error message ("Error Accessing Outlook.", an output that cannot be made).
    virtual void Error(const std::string& text) { (void)text; }
    // An item that was not saved (also in the result's log).
    virtual void ItemNotSaved(const PstExportLogEntry& entry) { (void)entry; }
    // An item saved without part of what it lists (also in the result's partlySaved).
    virtual void ItemPartlySaved(const PstExportLogEntry& entry) { (void)entry; }
    // The save is over (also after a failed set-up).
    virtual void Done() {}
};

// ---- The writers --------------------------------------------------------------

// Writes one item: (state, item, embedded flag, target folder). Failures stay
// inside the writer; it sets state.m_bItemWritten when the item is written.
using PstExportItemWriter = std::function<void(PstExportState&, const pst::PstItem&, int, Folder)>;

struct PstExportWriters {
    PstExportItemWriter mail, appointment, contact, journal, stickyNote, task, distList;
    // The writer of an item type; null for a type without one (or not set).
    const PstExportItemWriter* For(int32_t itemType) const;
};
// The program's writers: mail (new PST, MSG, and EML through the EML
// message writer), appointments, contacts, distribution lists, tasks,
// sticky notes and journal entries.
PstExportWriters DefaultPstExportWriters();

// ---- One save -------------------------------------------------------------------

struct PstExportOptions {
    std::filesystem::path sourcePath;    // the source PST
    std::filesystem::path outputPst;     // PST_SAVE_NEW_PST: the wanted output file (ends with ".pst")
    std::filesystem::path outputFolder;  // MSG and EML: the folder the dated output folder goes in
    // Folder of the writers' temporary files; empty: a private folder made
    // for the save and removed after it.
    std::filesystem::path workDir;
    PstExportWriters writers = DefaultPstExportWriters();
    PstExportObserver* observer = nullptr;
    // The local date and time text of the output folder names; empty: now.
    std::string dateText;
    // Writes live items too (pst-image and tests, to check the writers on
    // real files whose items are all live); a save from the screen writes
    // the deleted items only.
    bool liveItemsToo = false;
    // Tests: a hook on the output session (sees and may fail every call).
    CallHook sessionHook;
    // Writes the new PST at the end (Session::SetStoreWriter); empty: WritePstFile.
    StoreWriter storeWriter;
};

struct PstExportResult {
    bool started = false;  // the source was opened and a driver ran
    bool saved = false;    // a folder or an item to save was met
    PstExportCounts counts;
    std::vector<PstExportLogEntry> log;          // the items not saved
    std::vector<PstExportLogEntry> partlySaved;  // the items saved without part of what they list
    std::filesystem::path outputPst;             // the PST written (empty when none is left)
    std::filesystem::path recoveredFolder;       // the folder of the MSG or EML files
    std::string error;                           // why the save stopped early, if it did
};

// Runs one save of the deleted items of index (the scan of options.sourcePath)
// in the kind state.m_app.m_nPstSaveKind: opens the source, sets the output
// up, walks and writes, and cleans up on every path (an empty new PST is
// removed, the session logged off, the remembered profile forgotten,
// m_bPstBusy cleared). The stop flag is state.m_app.m_bPstCancel.
template <class Layout>
PstExportResult SaveDeletedItems(pst::PstIndex& index, PstExportState& state, PstExportOptions& options);

// ---- Steps, for the screen and for tests ------------------------------------------

// The first free output name: wanted itself, else "<stem>N.pst" for N = 1,
// 2, ...; nullopt when none of them is free.
std::optional<std::filesystem::path> FreeOutputPstPath(const std::filesystem::path& wanted);

// Fetches the store id, the root folder and its "Deleted Items" folder
// (empty when the store has none) of the session's default store. False when
// the root folder cannot be had (message "Error Accessing Outlook." when it
// is empty; no message when a call failed).
bool OpenDeletedItemsFolder(PstExportState& state, PstExportObserver* observer);

// The folder path on state.m_pFolderNameStack (outermost first) below
// state.m_dispRootFolder, system folder names left out, missing folders
// made with folderClass. ResolveTargetFolder gives the folder reached (an
// empty holder for an empty stack or on failure); for any save kind but a new
// PST it makes no call and gives the root folder. CreateTargetFolderPath
// always resolves and gives nothing.
Folder ResolveTargetFolder(PstExportState& state, std::u16string_view folderClass);
void CreateTargetFolderPath(PstExportState& state, std::u16string_view folderClass);

}  // namespace morvane::mapi
