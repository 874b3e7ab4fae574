// Saving into a message store: a new folder file per DBX file, named after
// it and numbered past existing ones, whose live blocks the scan reads back
// as the saved messages and whose index undbx reads them through; every
// failure point of the store shows its text and ends the run, keeping the
// messages committed before it; a name taken during the save is never
// replaced; the identity values in the registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "DbxGen.h"
#include "TestPaths.h"
#include "dbx/DbxEngine.h"
#include "dbx/DbxStore.h"
#include "platform/Registry.h"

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
    // The text the writer saves: the carved bytes, the header name their
    // block cut off put back.
    std::string Carved(size_t entry) {
        std::string text = DbxRestoreLostName(engine->ReadFreeMessage(data.m_vecEntries[entry].nFirstBlock));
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

std::string Quoted(const fs::path& p) {
    std::string q = "'";
    for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The texts undbx extracts from a folder file through its index (normal
// mode), as a multiset of file contents; nullopt when undbx failed.
std::optional<std::multiset<std::string>> UndbxTexts(const fs::path& file, const fs::path& out) {
    const auto run = morvane::test::RunShell("undbx -v 0 " + Quoted(file) + " " + Quoted(out) + " 2>&1");
    if (run.status != 0) return std::nullopt;
    std::multiset<std::string> texts;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.is_regular_file() && e.path().extension() == ".eml") {
            const auto bytes = DbxReadFileBytes(e.path().string());
            texts.emplace(bytes.begin(), bytes.end());
        }
    }
    return texts;
}

// A message with its own sender, subject, date and id; every fifth one
// spans several blocks, the seventh has no Date line.
std::string StoreMessage(size_t i) {
    std::string text = "From: \"Sender " + std::to_string(i) + "\" <s" + std::to_string(i) + "@example.org>\r\n";
    text += "To: r" + std::to_string(i % 7) + "@example.org\r\n";
    text += "Subject: Re: note " + std::to_string(i) + "\r\n";
    if (i != 7)
        text += "Date: Tue, " + std::to_string(1 + i % 28) + " Dec 2026 10:" + std::to_string(10 + i % 50) +
                ":00 +0100\r\n";
    text += "Message-ID: <" + std::to_string(i) + "@example.org>\r\n\r\n";
    text += i % 5 == 0 ? std::string(1500 + i, static_cast<char>('a' + i % 26)) : "body " + std::to_string(i);
    return text + "\r\n";
}

// Commits the texts into a new folder `name` of a folder-file store in root.
bool SaveDirect(const fs::path& root, const std::string& name, const std::vector<std::string>& texts) {
    DbxFileStore store;
    if (!store.Initialize(root.string()) || !store.CreateFolder(name) || !store.OpenFolder()) return false;
    for (const std::string& t : texts) {
        if (!store.CreateStream() || !store.Write(t) || !store.CommitStream()) return false;
    }
    return store.Release();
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
    const std::vector<std::string> carved = {box.Carved(0), box.Carved(1), box.Carved(2)};
    EXPECT_EQ(LiveTexts(file), carved);
    const auto bytes = DbxReadFileBytes(file.string());
    ASSERT_GT(bytes.size(), 0xC8u);
    EXPECT_EQ(bytes[0xC4], 3);  // the message count
    if (morvane::test::HaveTool("undbx")) {
        EXPECT_EQ(UndbxTexts(file, box.tmp.path() / "x"), std::multiset<std::string>(carved.begin(), carved.end()));
    }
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
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(box.Out())) ++entries;
        EXPECT_EQ(entries, c.kept ? 1u : 0u);  // no temporary file is left
        if (c.kept) {
            // The messages committed before the failure, through the scan
            // and through the index.
            std::vector<std::string> earlier;
            for (size_t i = 0; i < *c.kept; ++i) earlier.push_back(box.Carved(i));
            EXPECT_EQ(LiveTexts(file), earlier);
            if (morvane::test::HaveTool("undbx")) {
                EXPECT_EQ(UndbxTexts(file, box.tmp.path() / "x"),
                          std::multiset<std::string>(earlier.begin(), earlier.end()));
            }
        }
    }
}

// A file that appears under the folder file's name while the save runs is
// never replaced: the save fails, says why, and leaves no temporary file.
TEST(DbxStoreSave, ANameTakenDuringTheSaveIsKeptAndTheReasonShown) {
    class Overtaken : public DbxFileStore {
    public:
        explicit Overtaken(fs::path taken) : m_taken(std::move(taken)) {}
        bool Release() override {
            std::ofstream(m_taken) << "someone else's";
            return DbxFileStore::Release();
        }

    private:
        fs::path m_taken;
    };
    StoreBox box(2, "Inbox.dbx");
    const fs::path taken = box.Out() / "Inbox.dbx";
    box.engine->SetToStore(true, [&taken]() -> std::unique_ptr<DbxStore> { return std::make_unique<Overtaken>(taken); });
    EXPECT_FALSE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
    EXPECT_EQ(box.sink.errors,
              (std::vector<std::string>{"Error creating folder. cannot put " + taken.string() + " in place: File exists"}));
    EXPECT_EQ(box.engine->SavedCount(), 0);
    EXPECT_EQ(box.engine->NotSavedCount(), 2);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(box.Out())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Inbox.dbx"}));
    std::ifstream in(taken);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "someone else's");
}

TEST(DbxStoreIndex, UndbxExtractsEveryCommittedMessage) {
    REQUIRE_TOOL("undbx");
    for (size_t count : {size_t{1}, size_t{3}, size_t{300}}) {
        SCOPED_TRACE(count);
        TempDir tmp;
        std::vector<std::string> texts;
        for (size_t i = 0; i < count; ++i) texts.push_back(StoreMessage(i));
        ASSERT_TRUE(SaveDirect(tmp.path(), "Inbox", texts));
        const fs::path file = tmp.path() / "Inbox.dbx";
        const auto bytes = DbxReadFileBytes(file.string());
        ASSERT_GT(bytes.size(), 0xE8u);
        auto word = [&bytes](size_t at) {
            return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
        };
        EXPECT_EQ(word(0xC4), count);
        EXPECT_EQ(word(0x7C), bytes.size());
        const auto extracted = UndbxTexts(file, tmp.path() / "x");
        ASSERT_TRUE(extracted.has_value());
        EXPECT_EQ(*extracted, std::multiset<std::string>(texts.begin(), texts.end()));
        // The index adds no blocks of its own: the scan finds the messages
        // and nothing deleted.
        EXPECT_EQ(LiveTexts(file), texts);
    }
}

// Reads a folder file's index: the message-info records in tree order, each
// as (index field, first block), checking every node on the way.
struct IndexWalk {
    const std::vector<uint8_t>& bytes;
    std::vector<std::pair<uint32_t, uint32_t>> records;
    int depth = 0;

    uint32_t Word(size_t at) const {
        if (at + 4 > bytes.size()) {
            ADD_FAILURE() << "word past the end at " << at;
            return 0;
        }
        return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    }
    // The values under the node; checks its marker, parent and entry count.
    uint32_t Node(uint32_t at, uint32_t parent, int level) {
        depth = std::max(depth, level);
        EXPECT_EQ(Word(at), at);
        EXPECT_EQ(Word(at + 12), parent);
        const uint8_t entries = bytes[at + 17];
        EXPECT_GE(entries, 1);
        EXPECT_LE(entries, DbxFileStore::kNodeEntries);
        uint32_t values = Child(Word(at + 8), Word(at + 20), at, level);
        for (uint32_t e = 0; e < entries; ++e) {
            const uint32_t entry = at + 0x18 + e * 12;
            Record(Word(entry));
            values += 1 + Child(Word(entry + 4), Word(entry + 8), at, level);
        }
        return values;
    }
    uint32_t Child(uint32_t at, uint32_t count, uint32_t parent, int level) {
        if (at == 0) {
            EXPECT_EQ(count, 0u);
            return 0;
        }
        EXPECT_EQ(Node(at, parent, level + 1), count);
        return count;
    }
    void Record(uint32_t at) {
        EXPECT_EQ(Word(at), at);
        const uint8_t fields = bytes[at + 10];
        const size_t data = at + 12 + fields * 4u;
        std::optional<uint32_t> index, first;
        for (uint8_t f = 0; f < fields; ++f) {
            const uint32_t word = Word(at + 12 + f * 4u);
            const uint32_t value = (word & 0x80) ? word >> 8 : Word(data + (word >> 8));
            if ((word & 0x7F) == 0x00) index = value;
            if ((word & 0x7F) == 0x04) first = value;
        }
        EXPECT_TRUE(index && first);
        records.emplace_back(index.value_or(0), first.value_or(0));
    }
};

TEST(DbxStoreIndex, ThreeLevelsKeepEveryMessageInOrder) {
    TempDir tmp;
    std::vector<std::string> texts;
    for (size_t i = 0; i < 3000; ++i) texts.push_back("From: a@x\r\nSubject: n" + std::to_string(i) + "\r\n\r\nb\r\n");
    ASSERT_TRUE(SaveDirect(tmp.path(), "Big", texts));
    const fs::path file = tmp.path() / "Big.dbx";
    const auto bytes = DbxReadFileBytes(file.string());
    IndexWalk walk{bytes};
    ASSERT_GT(bytes.size(), 0xE8u);
    EXPECT_EQ(walk.Word(0xC4), 3000u);
    EXPECT_EQ(walk.Node(walk.Word(0xE4), 0, 1), 3000u);
    EXPECT_EQ(walk.depth, 3);
    // Records in commit order, numbered from 1, each naming its message.
    DbxRecordingSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    engine.ParseDbx(file.string());
    ASSERT_EQ(engine.StartList().size(), 3000u);
    ASSERT_EQ(walk.records.size(), 3000u);
    for (uint32_t i = 0; i < 3000; ++i) {
        EXPECT_EQ(walk.records[i], std::make_pair(i + 1, engine.StartList()[i])) << i;
    }
}

TEST(DbxStoreIndex, NodeCountGrowsByLevels) {
    struct Case {
        uint64_t values, nodes;
    };
    // One node holds 51 values; 52 need a root and two leaves; 2703 fill
    // two levels (1 + 52 nodes).
    const std::vector<Case> cases = {{0, 0}, {1, 1}, {51, 1}, {52, 3}, {300, 7}, {2703, 53}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        EXPECT_EQ(DbxFileStore::IndexNodeCount(c.values), c.nodes);
    }
}

TEST(DbxStoreIndex, DateHeadersReadAsFileTimes) {
    struct Case {
        const char* date;
        std::optional<uint64_t> fileTime;
    };
    // 2026-12-15 12:40:00 UTC is 1797338400 s after 1970.
    constexpr uint64_t k = (1797338400ull + 11644473600ull) * 10000000ull;
    const std::vector<Case> cases = {
        {"Tue, 15 Dec 2026 13:40:00 +0100", k},
        {"15 Dec 2026 12:40 GMT", k},
        {"Tue, 15 Dec 26 07:40:00 EST", k},
        {"Tue, 15 Dec 2026 04:40:00 -0800 (PST)", k},
        {"Tue, 1 Jan 1601 00:00:00 +0000", 0},
        {"yesterday", std::nullopt},
        {"Tue, 15 Foo 2026 13:40:00", std::nullopt},
        {"Tue, 15 Dec 2026 25:40:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(DbxStoreFileTime(c.date), c.fileTime);
    }
}

// The registry of a test: a store in a temporary file, the program's until
// the guard dies.
struct TempRegistry {
    std::shared_ptr<RegistryStore> store;
    explicit TempRegistry(const fs::path& file) : store(std::make_shared<RegistryStore>(file)) {
        RegistryStore::SetDefault(store);
    }
    ~TempRegistry() { RegistryStore::SetDefault(nullptr); }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;
};

// What the registry holds while a message is committed.
struct IdentityValues {
    std::optional<std::string> lastUser;
    std::optional<uint32_t> tempCount, userCount;
    bool operator==(const IdentityValues&) const = default;
};

constexpr const char* kTempIdentity = "{6A2C1F7E-0B3D-4E58-9F21-7C4D8E5A3B10}";
constexpr const char* kUserIdentity = "{11111111-2222-3333-4444-555555555555}";

IdentityValues ReadIdentityValues() {
    RegistryStore& reg = RegistryStore::Default();
    IdentityValues v;
    if (auto last = reg.QueryValue(HKEY_CURRENT_USER, "Identities", "Last User ID")) v.lastUser = last->text;
    auto count = [&reg](const char* id) -> std::optional<uint32_t> {
        auto c = reg.QueryValue(HKEY_CURRENT_USER, DbxIdentityMailKey(id), "Compact Check Count");
        if (!c || c->type != REG_DWORD) return std::nullopt;
        return c->dword;
    };
    v.tempCount = count(kTempIdentity);
    v.userCount = count(kUserIdentity);
    return v;
}

class RecordingStore : public DbxFileStore {
public:
    RecordingStore(DbxStoreIdentity ids, std::vector<IdentityValues>& seen)
        : DbxFileStore(std::move(ids)), m_seen(seen) {}
    bool CommitStream() override {
        m_seen.push_back(ReadIdentityValues());
        return DbxFileStore::CommitStream();
    }

private:
    std::vector<IdentityValues>& m_seen;
};

TEST(DbxStoreIdentities, SaveMakesTheTemporaryIdentityCurrentAndUsesItsStoreRoot) {
    struct Case {
        const char* name;
        bool identities;   // the Identities key exists
        bool userKey;      // the user's mail key exists
        bool storeRoot;    // the temporary identity names a store root
        bool inStoreRoot;  // the folder file lands there (else in the output folder)
        IdentityValues during;
    };
    const std::vector<Case> cases = {
        {"both identities", true, true, true, true, {kTempIdentity, 0u, 0u}},
        {"no store root", true, true, false, false, {kTempIdentity, 0u, 0u}},
        {"user key missing", true, false, true, true, {kTempIdentity, 0u, std::nullopt}},
        {"no identities", false, false, false, false, {std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreBox box(2, "Inbox.dbx");
        TempRegistry reg(box.tmp.path() / "registry.ini");
        const fs::path storeRoot = box.tmp.path() / "storeroot";
        fs::create_directories(storeRoot);
        RegValue text;
        text.type = REG_SZ;
        RegValue count;
        count.type = REG_DWORD;
        count.dword = 7;
        if (c.identities) {
            text.text = kUserIdentity;
            ASSERT_TRUE(reg.store->SetValue(HKEY_CURRENT_USER, "Identities", "Last User ID", text));
            ASSERT_TRUE(reg.store->SetValue(HKEY_CURRENT_USER, DbxIdentityMailKey(kTempIdentity), "Compact Check Count",
                                            count));
            if (c.storeRoot) {
                text.text = storeRoot.string();
                ASSERT_TRUE(
                    reg.store->SetValue(HKEY_CURRENT_USER, DbxIdentityMailKey(kTempIdentity), "Store Root", text));
            }
        }
        if (c.userKey) {
            ASSERT_TRUE(reg.store->SetValue(HKEY_CURRENT_USER, DbxIdentityMailKey(kUserIdentity), "Compact Check Count",
                                            count));
        }
        std::vector<IdentityValues> seen;
        box.engine->SetToStore(true, [&seen]() -> std::unique_ptr<DbxStore> {
            return std::make_unique<RecordingStore>(DbxStoreIdentity{kTempIdentity, kUserIdentity}, seen);
        });
        ASSERT_TRUE(box.engine->SaveMessages(DbxRun::Save, box.data, box.Out().string()));
        EXPECT_EQ(seen, std::vector<IdentityValues>(2, c.during));
        // Afterwards the temporary identity stays current (the worker
        // restores the user's after the last file of the save).
        EXPECT_EQ(ReadIdentityValues(), c.during);
        const fs::path folder = c.inStoreRoot ? storeRoot : box.Out();
        EXPECT_EQ(LiveTexts(folder / "Inbox.dbx"), (std::vector<std::string>{box.Carved(0), box.Carved(1)}));
        EXPECT_EQ(fs::exists(box.Out() / "Inbox.dbx"), !c.inStoreRoot);
    }
}

}  // namespace
}  // namespace morvane::dbx::test
