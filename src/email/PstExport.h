#pragma once
// The state of one running export of recovered PST items: the output
// components (session, root and "Deleted Items" folders, store id), the walk
// state (folder path, seen folders, items already written), the per-item
// state of the writers and the pending embedded item, an item written by a
// nested writer call that waits to be attached to its parent.
//
// A save runs on one worker thread with one state object; nothing here is
// shared with another thread. The writers take the state by reference.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "email/MapiSession.h"
#include "pst/PstItem.h"
#include "pst/PstRecoveryState.h"

namespace morvane::mapi {

// An item written by a nested writer call, waiting for its parent's writer
// to attach it (the fields of the pending slot below).
struct PstPendingItem {
    int32_t type = 0;
    std::u16string itemId;
    std::u16string name;
    std::filesystem::path file;
};

// A part of an item that its writer could not stage or write; the item was
// written without it.
enum class PstLostPart { Attachment, Body, EmbeddedItem };
struct PstLostPartNote {
    PstLostPart part = PstLostPart::Attachment;
    std::string name;    // the attachment's or embedded item's name, or which body ("HTML body"); UTF-8, may be empty
    std::string reason;  // why it could not be written
};

// Why an attachment record was passed over: it holds no data of its own
// (its object gave only the size field of the table row).
inline constexpr std::string_view kExportNoAttachmentData = "its record holds no data, only its size";

// One row of an item's recipient table (texts in UTF-8, empty when absent).
struct PstExportRecipient {
    int32_t type = 0;  // 1 To, 2 Cc, 3 Bcc
    std::string name;
    std::string address;      // its e-mail address, of its address type
    std::string smtpAddress;  // its SMTP address, when the row has one
    std::string addrType;     // the address type ("SMTP", "EX", ...)
};

struct PstExportState {
    explicit PstExportState(pst::PstRecoveryState& app) : m_app(app) {}

    // The application state the export reads and changes: the save kind
    // (m_nPstSaveKind), the category of the item written (m_nPstCategory),
    // the kind of store made (m_bUnicodeStore).
    pst::PstRecoveryState& m_app;

    // Set by the screen before a save.
    std::filesystem::path m_strRecoveredFolder;  // the save's output folder (EML, MSG)
    // Directories at and below it that were there before the save: the
    // clean-up of folders that received nothing leaves them.
    std::vector<std::filesystem::path> m_aDirsBefore;
    std::filesystem::path m_strEmailTempFolder;  // folder of temporary body files

    // Output components.
    Session m_dispSession;
    Folder m_dispRootFolder;
    Folder m_dispDeletedItemsFolder;  // empty: the store has none
    std::u16string m_strStoreId;
    std::u16string m_strProfileName;
    bool m_bUnicodeStore = true;

    // Walk state.
    bool m_bSaved = false;                        // a folder or item to save was met
    std::vector<std::string> m_pFolderNameStack;  // folder path of the current item, outermost first
    std::string m_szFolderName;                   // source folder of the current item (UTF-8)
    bool m_bNewFolder = false;                    // that folder is met for the first time
    std::filesystem::path m_strFolderDir;         // output directory of the current folder
    uint64_t m_nLastParentId = 0;
    std::vector<uint32_t> m_arrSeenFolderIds;
    std::vector<uint32_t> m_arrSavedMailIds;
    std::vector<uint32_t> m_arrSavedTaskIds;

    // Item writing.
    bool m_bItemWritten = false;                      // the writer wrote the item (the walk clears it before each item)
    std::filesystem::path m_szWorkDir;                // folder of the temporary attachment files
    std::vector<std::filesystem::path> m_pTempFiles;  // temporary files of the current item
    std::array<std::u16string, 9> m_aItemScratch;     // per-item texts of the mail writer
    std::array<int64_t, 3> m_aItemTime{};             // per-item times, seconds since 1970 (UTC)
    // The recipient table of the item being written (nullopt when the item
    // has none that can be read): the EML writer's recipients, and the
    // session's recipient source.
    std::optional<std::vector<PstExportRecipient>> m_aRecipients;
    // What the writer of the current item left out of it (the walk clears it
    // before each writer call): a written item that lists any is partly saved.
    std::vector<PstLostPartNote> m_aLostParts;
    // Why the writer of the current item could not write it, with the
    // system's error where there is one ("cannot create ...: No space left
    // on device"); empty when it did not say (the walk clears it before each
    // writer call).
    std::string m_strItemFailure;

    // The pending embedded item.
    bool m_bEmbeddedPending = false;
    int32_t m_nEmbeddedType = 0;
    std::u16string m_strEmbeddedItemId;
    std::u16string m_strEmbeddedName;
    std::filesystem::path m_strEmbeddedFile;
    // Further items waiting for the same parent, oldest first: one item can
    // hold several embedded messages. The attach steps take the slot, then
    // these one after another (TakeQueuedPendingItem).
    std::vector<PstPendingItem> m_pendingQueue;
};

// Notes a part of the item being written that its writer could not stage or
// write (state.m_aLostParts): the item is then partly saved.
inline void NoteLostPart(PstExportState& state, PstLostPart part, std::string name, std::string reason) {
    state.m_aLostParts.push_back({part, std::move(name), std::move(reason)});
}

// Moves the item in the pending slot to the end of the queue; the slot is
// empty afterwards.
inline void QueuePendingItem(PstExportState& state) {
    if (!state.m_bEmbeddedPending) return;
    state.m_pendingQueue.push_back(
        {state.m_nEmbeddedType, state.m_strEmbeddedItemId, state.m_strEmbeddedName, state.m_strEmbeddedFile});
    state.m_bEmbeddedPending = false;
    state.m_strEmbeddedItemId.clear();
    state.m_strEmbeddedName.clear();
    state.m_strEmbeddedFile.clear();
}

// Fills an empty pending slot with the first queued item; false when the
// slot is taken or nothing is queued.
inline bool TakeQueuedPendingItem(PstExportState& state) {
    if (state.m_bEmbeddedPending || state.m_pendingQueue.empty()) return false;
    PstPendingItem next = std::move(state.m_pendingQueue.front());
    state.m_pendingQueue.erase(state.m_pendingQueue.begin());
    state.m_bEmbeddedPending = true;
    state.m_nEmbeddedType = next.type;
    state.m_strEmbeddedItemId = std::move(next.itemId);
    state.m_strEmbeddedName = std::move(next.name);
    state.m_strEmbeddedFile = std::move(next.file);
    return true;
}

}  // namespace morvane::mapi
