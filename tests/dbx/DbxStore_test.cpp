// Saving into a message store: a new folder file per DBX file, named after
// it and numbered past existing ones, whose live blocks the scan reads back
// as the saved messages; every failure point of the store shows its text
// and ends the run, keeping the messages committed before it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "DbxGen.h"
#include "TestPaths.h"
#include "dbx/DbxEngine.h"
#include "dbx/DbxStore.h"

namespace morvane::dbx::test {
namespace {

namespace fs = std::filesystem;
using morvane::test::TempDir;

// A folder file with one deleted message per subject, scanned and listed.
struct StoreBox {
    TempDir tmp;
    DbxRecordingSink sink;
    std::unique_ptr<CDbxEngine> engine;
    DbxData data;

    StoreBox(size_t messages, const std::string& name) {
        DbxGen gen;
        for (size_t i = 0; i < messages; ++i) {
            // The second message spans two blocks.
            const std::string body = i == 1 ? std::string(700, 'b') : std::string("short");
            gen.Free("rn-Path: <p@x>\r\nFrom: S" + std::to_string(i) + "\r\nTo: r@x\r\nSubject: m" + std::to_string(i) +
                         "\r\n\r\n" + body + "\r\n",
                     i == 1 ? std::vector<uint32_t>{DbxGen::Slot(10), DbxGen::Slot(11)}
                            : std::vector<uint32_t>{DbxGen::Slot(static_cast<uint32_t>(i))});
        }
        const std::string path = (tmp.path() / name).string();
        gen.Save(path);
        engine = std::make_unique<CDbxEngine>(sink, DbxSettings{0, kDbxSubFolderSize});
        data.m_strFilePath = path;
        data.m_strFileName = name;
        engine->ScanFile(data);
        fs::create_directories(Out());
    }
    fs::path Out() const { return tmp.path() / "out"; }
    std::string Carved(size_t entry) {
        std::string text = engine->ReadFreeMessage(data.m_vecEntries[entry].nFirstBlock);
        text.erase(text.find_last_not_of('\0') + 1);
        return text;
    }
};

std::vector<std::string> LiveTexts(const fs::path& file) {
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    engine.ParseDbx(file.string());
    EXPECT_TRUE(engine.FoundBlocks().empty());
    std::vector<std::string> texts;
    for (uint32_t start : engine.StartList()) texts.push_back(engine.ReadLiveMessage(start));
    return texts;
}

TEST(DbxStoreSave, SavedMessagesReadBackFromTheNewFolderFile) {
    StoreBox box(3, "Inbox.dbx");
    ASSERT_EQ(box.data.m_vecEntries.size(), 3u);
    box.engine->SetToStore(true);
    ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
    EXPECT_EQ(box.engine->StoreFolderName(), "Inbox");
    // Only the folder file is left: no temporary file, no EML folder.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(box.Out())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Inbox.dbx"}));
    const fs::path file = box.Out() / "Inbox.dbx";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(LiveTexts(file), (std::vector<std::string>{box.Carved(0), box.Carved(1), box.Carved(2)}));
    const auto bytes = DbxReadFileBytes(file.string());
    ASSERT_GT(bytes.size(), 0xC8u);
    EXPECT_EQ(bytes[0xC4], 3);  // the message count
}

TEST(DbxStoreSave, FolderNamesAreNumberedPastExistingFiles) {
    struct Case {
        const char* dbxName;
        std::vector<std::string> present;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {"Inbox.dbx", {}, "Inbox"},
        {"Inbox.dbx", {"Inbox.dbx", "Inbox1.dbx"}, "Inbox2"},
        {"Sent Items.dbx", {}, "Sent Items"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        StoreBox box(1, c.dbxName);
        for (const std::string& p : c.present) DbxGen().Save((box.Out() / p).string());
        box.engine->SetToStore(true);
        ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
        EXPECT_EQ(box.engine->StoreFolderName(), c.folder);
        EXPECT_EQ(LiveTexts(box.Out() / (c.folder + ".dbx")).size(), 1u);
    }
}

// A store that fails at one step: the `failAt`-th call of that step.
class FailingStore : public DbxFileStore {
public:
    enum class Step { Initialize, CreateFolder, OpenFolder, CreateStream, Write, Commit };
    FailingStore(Step step, int failAt) : m_step(step), m_failAt(failAt) {}
    bool Initialize(const std::string& root) override {
        return !Fails(Step::Initialize) && DbxFileStore::Initialize(root);
    }
    bool CreateFolder(const std::string& n) override {
        return !Fails(Step::CreateFolder) && DbxFileStore::CreateFolder(n);
    }
    bool OpenFolder() override { return !Fails(Step::OpenFolder) && DbxFileStore::OpenFolder(); }
    bool CreateStream() override { return !Fails(Step::CreateStream) && DbxFileStore::CreateStream(); }
    bool Write(const std::string& t) override { return !Fails(Step::Write) && DbxFileStore::Write(t); }
    bool CommitStream() override { return !Fails(Step::Commit) && DbxFileStore::CommitStream(); }

private:
    bool Fails(Step s) { return s == m_step && ++m_calls[static_cast<int>(s)] == m_failAt; }
    Step m_step;
    int m_failAt;
    int m_calls[6] = {};
};

TEST(DbxStoreSave, EveryFailurePointShowsItsTextAndEndsTheRun) {
    using Step = FailingStore::Step;
    struct Case {
        const char* name;
        std::optional<Step> step;  // nullopt: the store cannot be created
        int failAt;
        std::string text;
        std::optional<size_t> kept;  // messages in the folder file, nullopt: no file
    };
    const std::vector<Case> cases = {
        {"no store", std::nullopt, 1, "Error creating IStoreNamespace.", std::nullopt},
        {"initialize", Step::Initialize, 1, "Error initializing IStoreNamespace", std::nullopt},
        {"create folder", Step::CreateFolder, 1, "Error creating folder.", std::nullopt},
        {"open folder", Step::OpenFolder, 1, "Error opening folder.", 0},
        {"create stream", Step::CreateStream, 1, "Cannot Create Stream.", 0},
        {"write", Step::Write, 2, "Cannot Write message.", 1},
        {"commit of the third message", Step::Commit, 3, "Cannot Commit Stream.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreBox box(3, "Inbox.dbx");
        box.engine->SetToStore(true, [&c]() -> std::unique_ptr<DbxStore> {
            if (!c.step) return nullptr;
            return std::make_unique<FailingStore>(*c.step, c.failAt);
        });
        EXPECT_FALSE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
        EXPECT_EQ(box.sink.errors, (std::vector<std::string>{c.text}));
        const fs::path file = box.Out() / "Inbox.dbx";
        ASSERT_EQ(fs::exists(file), c.kept.has_value());
        if (c.kept) {
            EXPECT_EQ(LiveTexts(file).size(), *c.kept);
        }
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(box.Out())) ++entries;
        EXPECT_EQ(entries, c.kept ? 1u : 0u);  // no temporary file is left
    }
}

}  // namespace
}  // namespace morvane::dbx::test
