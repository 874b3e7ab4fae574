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
#include <string>
#include <vector>

#include "email/MapiSession.h"
#include "pst/PstItem.h"
#include "pst/PstRecoveryState.h"

namespace morvane::mapi {

struct PstExportState {
    explicit PstExportState(pst::PstRecoveryState& app) : m_app(app) {}

    // The application state the export reads and changes: the save kind
    // (m_nPstSaveKind), the category of the item written (m_nPstCategory),
    // the kind of store made (m_bUnicodeStore).
    pst::PstRecoveryState& m_app;

    // Set by the screen before a save.
    std::filesystem::path m_strRecoveredFolder;  // the save's output folder (EML, MSG)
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

    // The pending embedded item.
    bool m_bEmbeddedPending = false;
    int32_t m_nEmbeddedType = 0;
    std::u16string m_strEmbeddedItemId;
    std::u16string m_strEmbeddedName;
    std::filesystem::path m_strEmbeddedFile;
};

}  // namespace morvane::mapi
