#pragma once
// What the item-writer tests share: an export state over a session whose
// every call is recorded (and can be failed by the test), with a target
// folder, the store's "Deleted Items" and a work folder for the writers'
// temporary files.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "TestPaths.h"
#include "email/MapiSession.h"
#include "email/PstExport.h"
#include "email/PstWriter.h"
#include "pst/PstRecoveryState.h"

namespace morvane::mapi {

struct ExportWriterFixture {
    ExportWriterFixture() { std::filesystem::create_directories(work); }

    // Takes s as the output session: its calls go to `calls` (a call that
    // `fail` picks raises), folderName (of folderClass) is made under its
    // root, and the state gets the session, root, "Deleted Items", store id
    // and work folder; the save kind is a new PST. Gives the new folder.
    Folder UseSession(Session s, std::u16string_view folderName, std::u16string_view folderClass) {
        session = s;
        session.SetCallHook([this](const Call& c) {
            calls.push_back(c);
            if (fail && fail(c)) throw Error("failed by the test");
        });
        Store store = session.GetDefaultStore();
        Folder root = store.GetRootFolder();
        Folder target = root.GetFolders().AddFolder(folderName, folderClass);
        deleted = root.GetFolders().GetFolder(u"Deleted Items");
        state.m_dispSession = session;
        state.m_dispRootFolder = root;
        state.m_dispDeletedItemsFolder = deleted;
        state.m_strStoreId = store.StoreId();
        state.m_szWorkDir = work;
        app.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
        calls.clear();
        return target;
    }

    // The messages saved in f.
    std::vector<std::shared_ptr<MessageModel>> Saved(const Folder& f) const { return f.Model()->messages; }

    test::TempDir dir;
    std::filesystem::path work = dir.path() / "work";
    pst::PstRecoveryState app;
    PstExportState state{app};
    Session session;
    Folder deleted;
    std::vector<Call> calls;
    std::function<bool(const Call&)> fail;
};

// A new PST for the end-to-end tests: an export state for Unicode sources
// over a session that writes path when it logs off, with its temporary
// files in workDir (made here).
struct NewPstOutput {
    NewPstOutput(const std::filesystem::path& path, const std::filesystem::path& workDir,
                 std::u16string_view displayName)
        : session(Session::CreatePstStore(path, displayName)) {
        app.m_nPstKind = pst::PST_KIND_UNICODE;
        std::filesystem::create_directories(workDir);
        state.m_szWorkDir = workDir;
        session.SetStoreWriter(WritePstFile);
        state.m_dispSession = session;
        store = session.GetDefaultStore();
        state.m_strStoreId = store.StoreId();
    }

    pst::PstRecoveryState app;
    PstExportState state{app};
    Session session;
    Store store;
};

}  // namespace morvane::mapi
