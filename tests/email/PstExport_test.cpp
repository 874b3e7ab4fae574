// The save of recovered PST items: the folder class and system name tables,
// the target folder resolution and the "Deleted Items" lookup on an
// in-memory store, the free output name, and whole saves of generated PST
// files with deleted items (both layouts) through recording writers: which
// item goes to which writer, in which folder, what is counted, logged and
// left in the output; then one save through the program's own mail writer
// into a new PST that readpst reads back.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExportDiskLimit.h"
#include "FileBytes.h"
#include "PstGen.h"
#include "TestPaths.h"
#include "email/PstExportDriver.h"
#include "platform/Text.h"
#include "pst/PstEngine.h"
#include "pst/PstScanner.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane::mapi {
namespace {

namespace fs = std::filesystem;
using pst::PstRecoveryState;

// ---- Tables ------------------------------------------------------------------------

TEST(PstExportTables, FolderClassesByType) {
    struct Case {
        int32_t type;
        std::u16string folder, item, orphan;
    };
    const Case cases[] = {
        {pst::PST_ITEM_MAIL, u"IPF.Note", u"IPF.Note", u"6"},
        {pst::PST_ITEM_APPOINTMENT, u"IPF.Appointment", u"IPF.Appointment", u"9"},
        {pst::PST_ITEM_CONTACT, u"IPF.Contact", u"IPF.Contact", u"10"},
        {pst::PST_ITEM_JOURNAL, u"IPF.Journal", u"IPF.Journal", u"11"},
        {pst::PST_ITEM_STICKY_NOTE, u"IPF.StickyNote", u"IPF.StickyNote", u"12"},
        {pst::PST_ITEM_TASK, u"IPF.Task", u"IPF.Task", u"13"},
        {pst::PST_ITEM_DISTLIST, u"IPF.Note", u"IPF.Contact", u"6"},
        {pst::PST_ITEM_OTHER, u"IPF.Note", u"", u""},
        {0, u"IPF.Note", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(ExportFolderClass(c.type), c.folder);
        EXPECT_EQ(ExportItemFolderClass(c.type, true), c.item);
        EXPECT_EQ(ExportItemFolderClass(c.type, false), c.orphan);
    }
}

TEST(PstExportTables, SystemFolderNamesAreExact) {
    for (std::string_view name : kExportSystemFolderNames) EXPECT_TRUE(IsExportSystemFolderName(name)) << name;
    for (std::string_view name : {"views", "Views x", "IPM_SUBTREE ", "Inbox", "", "top of personal folders"})
        EXPECT_FALSE(IsExportSystemFolderName(name)) << name;
}

// ---- Target folders and "Deleted Items" ----------------------------------------------

// An export state over a store kept in memory, every call recorded.
struct ExportStoreFixture {
    PstRecoveryState app;
    PstExportState state{app};
    std::vector<std::string> calls;
    std::string failOn;  // "operation:text" that raises

    ExportStoreFixture() {
        app.m_nPstSaveKind = pst::PST_SAVE_NEW_PST;
        state.m_dispSession = Session::CreateScratchStore();
        state.m_dispSession.SetCallHook([this](const Call& call) {
            std::string text;
            if (const auto* s = std::get_if<std::u16string>(&call.value)) text = Utf16ToUtf8(*s);
            calls.push_back(call.operation + ":" + text);
            if (!failOn.empty() && calls.back() == failOn) throw Error("refused");
        });
        EXPECT_TRUE(OpenDeletedItemsFolder(state, nullptr));
        calls.clear();
    }

    // The folder below the root at path ("A/B"), or null.
    const FolderModel* Find(const std::string& path) const {
        const FolderModel* at = state.m_dispRootFolder.Model();
        size_t start = 0;
        while (at != nullptr && start <= path.size()) {
            const size_t slash = std::min(path.find('/', start), path.size());
            const std::u16string name = Utf8ToUtf16(path.substr(start, slash - start));
            const FolderModel* next = nullptr;
            for (const auto& child : at->folders)
                if (child->name == name) next = child.get();
            at = next;
            start = slash + 1;
        }
        return at;
    }
    size_t CountAdds() const {
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("AddFolder", 0) == 0; });
    }
};

TEST(PstExportFolders, ResolvesPathsBelowTheRoot) {
    struct Case {
        const char* what;
        std::vector<std::string> stack;
        const char* expected;  // path of the folder reached; "" the root; nullptr an empty holder
    };
    const Case cases[] = {
        {"empty stack", {}, nullptr},
        {"only system names", {"Top of Personal Folders", "IPM_SUBTREE"}, ""},
        {"a system level inside", {"A", "Reminders", "B"}, "A/B"},
        {"case differs from a system name", {"views"}, "views"},
        {"begins with a system name", {"Views x"}, "Views x"},
        {"same name twice", {"A", "A"}, "A/A"},
        {"Lost&Found", {"Lost&Found"}, "Lost&Found"},
        {"empty level", {"", "C"}, "C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportStoreFixture f;
        f.state.m_pFolderNameStack = c.stack;
        const Folder got = ResolveTargetFolder(f.state, u"IPF.Task");
        if (c.expected == nullptr) {
            EXPECT_TRUE(got.IsEmpty());
            EXPECT_EQ(f.CountAdds(), 0u);
            continue;
        }
        ASSERT_FALSE(got.IsEmpty());
        if (*c.expected == 0) {
            EXPECT_EQ(got.Model(), f.state.m_dispRootFolder.Model());
            EXPECT_EQ(f.CountAdds(), 0u);
        } else {
            const FolderModel* want = f.Find(c.expected);
            ASSERT_NE(want, nullptr);
            EXPECT_EQ(got.Model(), want);
            EXPECT_EQ(want->containerClass, u"IPF.Task");
        }
        EXPECT_EQ(f.state.m_pFolderNameStack, c.stack);  // the stack is left as it was
    }
}

TEST(PstExportFolders, ExistingFoldersAreReusedUnchanged) {
    ExportStoreFixture f;
    f.state.m_pFolderNameStack = {"A", "B"};
    ASSERT_FALSE(ResolveTargetFolder(f.state, u"IPF.Contact").IsEmpty());
    f.calls.clear();
    CreateTargetFolderPath(f.state, u"IPF.Note");
    EXPECT_EQ(f.CountAdds(), 0u);
    ASSERT_NE(f.Find("A/B"), nullptr);
    EXPECT_EQ(f.Find("A/B")->containerClass, u"IPF.Contact");
    // "Deleted Items" of the store is found, not made again.
    f.state.m_pFolderNameStack = {"deleted items"};
    EXPECT_EQ(ResolveTargetFolder(f.state, u"IPF.Note").Model(), f.state.m_dispDeletedItemsFolder.Model());
}

TEST(PstExportFolders, OtherSaveKindsGetTheRootWithoutCalls) {
    ExportStoreFixture f;
    f.app.m_nPstSaveKind = pst::PST_SAVE_MSG;
    f.state.m_pFolderNameStack = {"A", "B"};
    EXPECT_EQ(ResolveTargetFolder(f.state, u"IPF.Note").Model(), f.state.m_dispRootFolder.Model());
    EXPECT_TRUE(f.calls.empty());
    // The folder tree is made whatever the kind.
    CreateTargetFolderPath(f.state, u"IPF.Note");
    EXPECT_NE(f.Find("A/B"), nullptr);
}

TEST(PstExportFolders, AFailingLevelKeepsTheLevelsMadeBefore) {
    for (const char* failOn : {"AddFolder:C", "SetField:IPF.Note"}) {
        SCOPED_TRACE(failOn);
        ExportStoreFixture f;
        f.state.m_pFolderNameStack = {"A", "B", "C"};
        f.failOn = failOn;
        EXPECT_TRUE(ResolveTargetFolder(f.state, u"IPF.Note").IsEmpty());
        if (std::string(failOn) == "AddFolder:C") {
            EXPECT_NE(f.Find("A/B"), nullptr);
            EXPECT_EQ(f.Find("A/B/C"), nullptr);
        } else {
            EXPECT_NE(f.Find("A"), nullptr);  // made, then its class failed
            EXPECT_EQ(f.Find("A/B"), nullptr);
        }
    }
}

struct ExportMessages : PstExportObserver {
    std::vector<std::string> events;
    void Info(const std::string& text) override { events.push_back("info " + text); }
    void Error(const std::string& text) override { events.push_back("error " + text); }
    void FolderStatus(const std::optional<std::u16string>& name) override {
        events.push_back("status " + (name ? Utf16ToUtf8(*name) : std::string("(lost)")));
    }
    void ProgressStep() override { events.push_back("step"); }
    void ItemNotSaved(const PstExportLogEntry& e) override {
        events.push_back("not saved " + e.name + ": " + e.reason);
    }
    void ItemPartlySaved(const PstExportLogEntry& e) override {
        events.push_back("partly saved " + e.name + ": " + e.reason);
    }
    void Done() override { events.push_back("done"); }
};

TEST(PstExportFolders, DeletedItemsLookup) {
    {
        PstRecoveryState app;
        PstExportState state(app);
        state.m_dispSession = Session::CreateScratchStore();
        ExportMessages messages;
        EXPECT_TRUE(OpenDeletedItemsFolder(state, &messages));
        EXPECT_FALSE(state.m_strStoreId.empty());
        ASSERT_FALSE(state.m_dispDeletedItemsFolder.IsEmpty());
        EXPECT_EQ(state.m_dispDeletedItemsFolder.Name(), u"Deleted Items");
        EXPECT_TRUE(messages.events.empty());
    }
    {
        // No session: the root cannot be had; one message.
        PstRecoveryState app;
        PstExportState state(app);
        ExportMessages messages;
        EXPECT_FALSE(OpenDeletedItemsFolder(state, &messages));
        EXPECT_EQ(messages.events, std::vector<std::string>{"error Error Accessing Outlook."});
    }
    {
        // A failing call: no message, the root left as it was.
        PstRecoveryState app;
        PstExportState state(app);
        state.m_dispSession = Session::CreateScratchStore();
        state.m_dispSession.SetCallHook([](const Call& call) {
            if (call.operation == "StoreId") throw Error("refused");
        });
        ExportMessages messages;
        EXPECT_FALSE(OpenDeletedItemsFolder(state, &messages));
        EXPECT_TRUE(state.m_dispRootFolder.IsEmpty());
        EXPECT_TRUE(messages.events.empty());
    }
}

TEST(PstExportOutput, FreeOutputName) {
    test::TempDir dir;
    const fs::path wanted = dir.path() / "Recovered a.pst";
    EXPECT_EQ(FreeOutputPstPath(wanted), wanted);
    std::ofstream(wanted) << "x";
    EXPECT_EQ(FreeOutputPstPath(wanted), dir.path() / "Recovered a1.pst");
    std::ofstream(dir.path() / "Recovered a1.pst") << "x";
    EXPECT_EQ(FreeOutputPstPath(wanted), dir.path() / "Recovered a2.pst");
}

// ---- Whole saves -------------------------------------------------------------------------

// What the recording writers saw, one line per call.
struct ExportWriterLog {
    std::vector<std::string> calls;
    std::string failSubject;   // a mail of this subject is not written
    bool takeEmbedded = true;  // the mail writer takes a pending item in
    // What the writer notes as left out of a mail of this subject.
    std::map<std::string, std::vector<PstLostPartNote>> lostParts;
};

std::string ExportSubject(const pst::PstItem& item) {
    std::string text;
    if (item.pMail && item.pMail->pSubject) text = item.pMail->pSubject->pszText.value_or("");
    if (text.empty()) text = item.pszDisplayName.value_or("");
    return text;
}

// Writes like the program's writers do, minimally: into the target folder
// (new PST), or as a file in the folder's directory (MSG, EML), which it
// reports as written.
PstExportItemWriter ExportRecordingWriter(ExportWriterLog& log, const char* kind) {
    return [&log, kind](PstExportState& state, const pst::PstItem& item, int embedded, Folder target) {
        const std::string subject = ExportSubject(item);
        log.calls.push_back(std::string(kind) + (embedded ? " embedded " : " ") + subject + " @" +
                            (target.IsEmpty() ? std::string("-") : Utf16ToUtf8(target.Name())) + " in " +
                            state.m_szFolderName);
        const auto lost = log.lostParts.find(subject);
        if (lost != log.lostParts.end())
            state.m_aLostParts.insert(state.m_aLostParts.end(), lost->second.begin(), lost->second.end());
        if (!embedded && subject == log.failSubject) return;
        if (state.m_app.m_nPstSaveKind == pst::PST_SAVE_NEW_PST) {
            Message m = target.GetItems().Add(u"IPM.Note");
            m.SetSubject(Utf8ToUtf16(subject));
            if (state.m_bEmbeddedPending && log.takeEmbedded) {
                Message inner = state.m_dispSession.OpenItemById(state.m_strEmbeddedItemId, state.m_strStoreId);
                m.GetAttachments().AddItem(inner, 1, u"inner");
                inner.Delete();
                state.m_bEmbeddedPending = false;
            }
            m.Save();
            if (embedded) {
                state.m_bEmbeddedPending = true;
                state.m_strEmbeddedItemId = m.ItemId();
            }
            return;
        }
        fs::path dir = state.m_strRecoveredFolder;
        if (state.m_szFolderName == "Lost&Found") {
            dir /= "Lost&Found";
        } else if (state.m_bNewFolder) {
            dir /= state.m_szFolderName;
            for (int n = 1; fs::exists(dir); ++n)
                dir = state.m_strRecoveredFolder / (state.m_szFolderName + std::to_string(n));
            state.m_strFolderDir = dir;
            state.m_bNewFolder = false;
        } else if (!state.m_strFolderDir.empty()) {
            dir = state.m_strFolderDir;
        }
        fs::create_directories(dir);
        const fs::path file = dir / (subject + (embedded ? ".inner" : ".out"));
        std::ofstream(file) << subject;
        state.m_bItemWritten = true;
        if (!embedded && state.m_bEmbeddedPending && log.takeEmbedded) {
            fs::remove(state.m_strEmbeddedFile);
            state.m_bEmbeddedPending = false;
        }
        if (embedded) {
            state.m_bEmbeddedPending = true;
            state.m_strEmbeddedFile = file;
        }
    };
}

// Every file below dir, as "relative/path".
std::vector<std::string> ExportFilesBelow(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

template <class L>
class PstExportSaveTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path source;
    pst::PstIndex index;
    PstRecoveryState app;
    ExportWriterLog log;
    ExportMessages messages;
    std::unique_ptr<StoreModel> written;  // what the new PST received

    static constexpr test::PstGenFormat Format() {
        return L::kKind == pst::PstKind::Unicode ? test::PstGenFormat::Unicode : test::PstGenFormat::Ansi;
    }

    // Inbox: a live mail, a deleted mail with an embedded message, a second
    // deleted mail; Inbox/Projects: a deleted mail; Calendar: a deleted
    // appointment; Contacts: a deleted contact.
    void MakeSource(bool deleteSome = true) {
        test::PstGenMessage keep;
        keep.subject = "Keep";
        keep.body = "live body";
        auto inner = std::make_shared<test::PstGenMessage>();
        inner->subject = "Inner";
        inner->body = "inner body";
        test::PstGenMessage goneA;
        goneA.subject = "Gone A";
        goneA.body = "a body";
        goneA.attachments.push_back({"inner.msg", {}, "application/octet-stream", inner, false});
        test::PstGenMessage goneB;
        goneB.subject = "Gone B";
        goneB.body = "b body";
        test::PstGenMessage goneC;
        goneC.subject = "Gone C";
        goneC.body = "c body";
        test::PstGenMessage meeting;
        meeting.messageClass = "IPM.Appointment";
        meeting.subject = "Meeting";
        test::PstGenMessage contact;
        contact.messageClass = "IPM.Contact";
        contact.subject = "Ann";
        test::PstGenSpec spec;
        spec.format = Format();
        spec.folders = {{"Inbox", "IPF.Note", {keep, goneA, goneB}, {{"Projects", "IPF.Note", {goneC}, {}, 0}}, 0},
                        {"Calendar", "IPF.Appointment", {meeting}, {}, 0},
                        {"Contacts", "IPF.Contact", {contact}, {}, 0}};
        MakeSourceFrom(spec, 6, deleteSome ? 1 : 6);
    }

    // Writes spec as the source (count messages) with every message from
    // the firstDeleted-th on deleted, and scans it.
    void MakeSourceFrom(test::PstGenSpec& spec, size_t count, size_t firstDeleted) {
        spec.format = Format();
        source = dir.path() / "source.pst";
        std::string error;
        test::PstGenReport report;
        ASSERT_TRUE(test::Write(source, spec, error, &report)) << error;
        ASSERT_EQ(report.messageNids.size(), count);
        for (size_t i = firstDeleted; i < report.messageNids.size(); ++i)
            ASSERT_TRUE(test::HideNode(source, Format(), report, report.messageNids[i], error)) << error;
        pst::CPstScanner<L> scanner;
        ASSERT_TRUE(scanner.ScanFile(index, source.string(), nullptr, &error)) << error;
    }

    PstExportOptions Options() {
        PstExportOptions options;
        options.sourcePath = source;
        options.outputPst = dir.path() / "out.pst";
        options.outputFolder = dir.path() / "out";
        fs::create_directories(options.outputFolder);
        options.dateText = "05-Mar-2013 02.07.09";
        options.observer = &messages;
        options.writers = PstExportWriters{};
        options.writers.mail = ExportRecordingWriter(log, "mail");
        options.writers.appointment = ExportRecordingWriter(log, "appointment");
        options.storeWriter = [this](const StoreModel& store, const fs::path&, std::string&) {
            written = std::make_unique<StoreModel>();
            written->root = CopyFolder(store.root);
            return true;
        };
        return options;
    }

    static FolderModel CopyFolder(const FolderModel& from) {
        FolderModel to;
        to.name = from.name;
        to.containerClass = from.containerClass;
        to.messages = from.messages;
        for (const auto& child : from.folders) to.folders.push_back(std::make_unique<FolderModel>(CopyFolder(*child)));
        return to;
    }

    PstExportResult Save(int kind, PstExportOptions& options) {
        app.m_nPstSaveKind = kind;
        PstExportState state(app);
        return SaveDeletedItems<L>(index, state, options);
    }

    bool Called(const std::string& line) const {
        return std::find(log.calls.begin(), log.calls.end(), line) != log.calls.end();
    }
};

using PstExportLayouts = ::testing::Types<pst::UnicodeLayout, pst::AnsiLayout>;
TYPED_TEST_SUITE(PstExportSaveTest, PstExportLayouts);

// The folder of the written store at path below "Top of Personal Folders".
const FolderModel* ExportFind(const FolderModel& root, const std::vector<std::u16string>& path) {
    const FolderModel* at = &root;
    for (const auto& name : path) {
        const FolderModel* next = nullptr;
        for (const auto& child : at->folders)
            if (child->name == name) next = child.get();
        if (next == nullptr) return nullptr;
        at = next;
    }
    return at;
}

TYPED_TEST(PstExportSaveTest, NewPstDispatchesEachDeletedItemToItsWriter) {
    this->MakeSource();
    PstExportOptions options = this->Options();
    const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.outputPst, this->dir.path() / "out.pst");
    EXPECT_TRUE(fs::exists(result.outputPst));

    // The embedded message is written first, into "Deleted Items" (while its
    // parent is read, before the parent's folder is worked out), then its
    // parent; the live mail and the contact (no writer) are not written.
    std::vector<std::string> calls = this->log.calls;
    const auto inner = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.rfind("mail embedded Inner @Deleted Items in ", 0) == 0;
    });
    ASSERT_NE(inner, calls.end());
    ASSERT_NE(inner + 1, calls.end());
    EXPECT_EQ(*(inner + 1), "mail Gone A @Inbox in Inbox");
    calls.erase(inner);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"appointment Meeting @Calendar in Calendar", "mail Gone A @Inbox in Inbox",
                                        "mail Gone B @Inbox in Inbox", "mail Gone C @Projects in Projects"}));

    EXPECT_EQ(result.counts.mails, 3);
    EXPECT_EQ(result.counts.appointments, 1);
    EXPECT_EQ(result.counts.contacts, 0);
    EXPECT_EQ(result.counts.failed, 0);
    EXPECT_EQ(result.counts.notWritten, 1);  // the contact: no writer yet
    ASSERT_EQ(result.log.size(), 1u);
    EXPECT_EQ(result.log[0].name, "Ann");
    EXPECT_EQ(result.log[0].folder, "Contacts");
    EXPECT_EQ(result.log[0].itemType, pst::PST_ITEM_CONTACT);

    // The source tree, system folders left out, empty ones too.
    ASSERT_TRUE(this->written);
    const FolderModel& root = this->written->root;
    const FolderModel* inbox = ExportFind(root, {u"Inbox"});
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->messages.size(), 2u);
    ASSERT_NE(ExportFind(root, {u"Inbox", u"Projects"}), nullptr);
    EXPECT_EQ(ExportFind(root, {u"Inbox", u"Projects"})->messages.size(), 1u);
    ASSERT_NE(ExportFind(root, {u"Calendar"}), nullptr);
    EXPECT_EQ(ExportFind(root, {u"Calendar"})->containerClass, u"IPF.Appointment");
    ASSERT_NE(ExportFind(root, {u"Contacts"}), nullptr);
    EXPECT_EQ(ExportFind(root, {u"Contacts"})->containerClass, u"IPF.Contact");
    EXPECT_EQ(ExportFind(root, {u"Top of Personal Folders"}), nullptr);
    EXPECT_EQ(ExportFind(root, {u"Search Root"}), nullptr);
    // The embedded item was taken into its parent: nothing left behind.
    ASSERT_NE(ExportFind(root, {u"Deleted Items"}), nullptr);
    EXPECT_TRUE(ExportFind(root, {u"Deleted Items"})->messages.empty());

    // One status and one step per folder switch of message items, "done" last.
    const auto& ev = this->messages.events;
    // Inbox twice: its folder is worked out again for the item whose reading
    // wrote an embedded message.
    for (const auto& [folder, times] : std::vector<std::pair<std::string, int>>{
             {"status Inbox", 2}, {"status Projects", 1}, {"status Calendar", 1}, {"status Contacts", 1}})
        EXPECT_EQ(std::count(ev.begin(), ev.end(), folder), times) << folder;
    EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("step")), 5);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "done");
    EXPECT_EQ(this->app.m_bPstBusy.load(), 0);
    EXPECT_TRUE(this->app.m_strMapiProfile.empty());
}

// A deleted mail with two embedded mails: both are attached to it side by
// side, neither inside the other, and nothing is left in "Deleted Items"
// (new PST); the MSG and EML files carry both as attachments, and no
// embedded file stays behind.
TYPED_TEST(PstExportSaveTest, SeveralEmbeddedMessagesAreAttachedToTheirOwnParent) {
    auto first = std::make_shared<test::PstGenMessage>();
    first->subject = "First";
    first->body = "first body";
    auto second = std::make_shared<test::PstGenMessage>();
    second->subject = "Second";
    second->body = "second body";
    test::PstGenMessage parent;
    parent.subject = "Parent";
    parent.body = "parent body";
    parent.attachments = {{"first.msg", {}, "application/octet-stream", first, false},
                          {"second.msg", {}, "application/octet-stream", second, false}};
    test::PstGenSpec spec;
    spec.format = this->Format();
    spec.folders = {{"Inbox", "IPF.Note", {parent}, {}, 0}};
    this->source = this->dir.path() / "nested.pst";
    std::string error;
    test::PstGenReport report;
    ASSERT_TRUE(test::Write(this->source, spec, error, &report)) << error;
    ASSERT_EQ(report.messageNids.size(), 1u);
    ASSERT_TRUE(test::HideNode(this->source, this->Format(), report, report.messageNids[0], error)) << error;
    pst::CPstScanner<TypeParam> scanner;
    ASSERT_TRUE(scanner.ScanFile(this->index, this->source.string(), nullptr, &error)) << error;

    PstExportOptions options = this->Options();
    options.writers = DefaultPstExportWriters();
    ASSERT_EQ(this->Save(pst::PST_SAVE_NEW_PST, options).counts.mails, 1);
    ASSERT_TRUE(this->written);
    const FolderModel* inbox = ExportFind(this->written->root, {u"Inbox"});
    ASSERT_TRUE(inbox != nullptr && inbox->messages.size() == 1u);
    const auto subjectOf = [](const MessageModel& m) {
        const auto it = m.props.find(TagId(prop::kSubject));
        return it == m.props.end() ? std::u16string() : std::get<std::u16string>(it->second.value);
    };
    const auto embeddedOf = [&](const MessageModel& m) {
        std::vector<std::u16string> out;
        for (const AttachmentModel& a : m.attachments)
            if (a.embedded) out.push_back(subjectOf(*a.embedded));
        std::sort(out.begin(), out.end());
        return out;
    };
    const MessageModel& written = *inbox->messages[0];
    EXPECT_EQ(embeddedOf(written), (std::vector<std::u16string>{u"First", u"Second"}));
    for (const AttachmentModel& a : written.attachments) {
        if (a.embedded) {
            EXPECT_TRUE(embeddedOf(*a.embedded).empty()) << Utf16ToUtf8(subjectOf(*a.embedded));
        }
    }
    EXPECT_TRUE(ExportFind(this->written->root, {u"Deleted Items"})->messages.empty());

    for (const int kind : {pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        PstExportOptions files = this->Options();
        files.writers = DefaultPstExportWriters();
        files.outputFolder = this->dir.path() / ("out" + std::to_string(kind));
        fs::create_directories(files.outputFolder);
        const PstExportResult result = this->Save(kind, files);
        EXPECT_EQ(result.counts.mails, 1);
        // One file: the parent; its two embedded messages went into it.
        const std::vector<std::string> all = ExportFilesBelow(result.recoveredFolder);
        ASSERT_EQ(all.size(), 1u) << ::testing::PrintToString(all);
        EXPECT_NE(all[0].find("Parent"), std::string::npos) << all[0];
        if (kind == pst::PST_SAVE_EML) {
            std::ifstream in(result.recoveredFolder / all[0], std::ios::binary);
            const std::string eml((std::istreambuf_iterator<char>(in)), {});
            for (const char* inner : {"First.eml", "Second.eml"})
                EXPECT_NE(eml.find(inner), std::string::npos) << inner;
        }
    }
}

TYPED_TEST(PstExportSaveTest, FileKindsWriteMailOnlyIntoFolderDirectories) {
    this->MakeSource();
    for (const int kind : {pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        this->log.calls.clear();
        PstExportOptions options = this->Options();
        options.outputFolder = this->dir.path() / ("out" + std::to_string(kind));
        fs::create_directories(options.outputFolder);
        const PstExportResult result = this->Save(kind, options);
        ASSERT_TRUE(result.error.empty()) << result.error;
        const std::string folder = kind == pst::PST_SAVE_MSG ? "Recovered msg(05-Mar-2013 02.07.09)"
                                                             : "Recovered eml(05-Mar-2013 02.07.09)";
        EXPECT_EQ(result.recoveredFolder, options.outputFolder / folder);
        EXPECT_EQ(ExportFilesBelow(result.recoveredFolder),
                  (std::vector<std::string>{"Inbox/Gone A.out", "Inbox/Gone B.out", "Projects/Gone C.out"}));
        EXPECT_EQ(result.counts.mails, 3);
        EXPECT_EQ(result.counts.Saved(), 3);
        // The appointment and the contact are not written by these kinds,
        // and each says so under its kind.
        EXPECT_EQ(result.counts.notWritten, 2);
        std::vector<std::string> told;
        for (const PstExportLogEntry& entry : result.log) told.push_back(entry.name + ": " + entry.reason);
        const std::string files = kind == pst::PST_SAVE_MSG ? "MSG" : "EML";
        EXPECT_EQ(told, (std::vector<std::string>{"Meeting: an appointment is not written: " + files +
                                                      " files hold mail only",
                                                  "Ann: a contact is not written: " + files + " files hold mail only"}));
        for (const std::string& call : this->log.calls) EXPECT_EQ(call.rfind("mail", 0), 0u) << call;
        EXPECT_FALSE(fs::exists(this->dir.path() / "out.pst"));
    }
}

TYPED_TEST(PstExportSaveTest, AnItemNotWrittenIsLoggedAndNotCounted) {
    this->MakeSource();
    for (const int kind : {pst::PST_SAVE_NEW_PST, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        this->log.failSubject = "Gone B";
        PstExportOptions options = this->Options();
        options.outputPst = this->dir.path() / ("fail" + std::to_string(kind) + ".pst");
        const PstExportResult result = this->Save(kind, options);
        EXPECT_EQ(result.counts.mails, 2);
        EXPECT_EQ(result.counts.failed, 1);
        const auto failed = std::find_if(result.log.begin(), result.log.end(),
                                         [](const PstExportLogEntry& e) { return e.name == "Gone B"; });
        ASSERT_NE(failed, result.log.end());
        EXPECT_EQ(failed->folder, "Inbox");
        EXPECT_FALSE(failed->reason.empty());
        const auto& ev = this->messages.events;
        EXPECT_NE(std::find(ev.begin(), ev.end(), "not saved Gone B: " + failed->reason), ev.end());
        this->messages.events.clear();
    }
}

// An embedded message the parent's writer did not take in is removed from
// the output, and the parent, saved without it, is partly saved.
TYPED_TEST(PstExportSaveTest, AnEmbeddedItemNoParentTookIsRemoved) {
    this->MakeSource();
    this->log.takeEmbedded = false;
    {
        PstExportOptions options = this->Options();
        const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
        ASSERT_TRUE(this->written);
        EXPECT_TRUE(this->Called("mail Gone A @Inbox in Inbox"));
        ASSERT_NE(ExportFind(this->written->root, {u"Deleted Items"}), nullptr);
        EXPECT_TRUE(ExportFind(this->written->root, {u"Deleted Items"})->messages.empty());
        EXPECT_EQ(result.counts.mails, 3);
        EXPECT_EQ(result.counts.partlySaved, 1);
        ASSERT_EQ(result.partlySaved.size(), 1u);
        EXPECT_EQ(result.partlySaved[0].name, "Gone A");
        EXPECT_EQ(result.partlySaved[0].reason,
                  "an embedded message was not saved: the item's writer did not attach it");
        const auto& ev = this->messages.events;
        EXPECT_NE(std::find(ev.begin(), ev.end(), "partly saved Gone A: " + result.partlySaved[0].reason), ev.end());
    }
    {
        PstExportOptions options = this->Options();
        const PstExportResult result = this->Save(pst::PST_SAVE_EML, options);
        const auto files = ExportFilesBelow(result.recoveredFolder);
        EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                [](const std::string& f) { return f.find(".inner") != std::string::npos; }),
                  0);
        EXPECT_EQ(result.counts.mails, 3);
        EXPECT_EQ(result.counts.failed, 0);
    }
}

// What a writer notes as left out of an item it wrote makes the item partly
// saved, with what and why; an embedded message written without a part
// makes its parent partly saved. An item whose writer failed is failed
// only.
TYPED_TEST(PstExportSaveTest, WhatAWriterLeftOutMakesItsItemPartlySaved) {
    this->MakeSource();
    this->log.lostParts = {
        {"Inner", {{PstLostPart::Attachment, "x.bin", "no room"}}},
        {"Gone B", {{PstLostPart::Body, "HTML body", "refused"}, {PstLostPart::EmbeddedItem, "", "unreadable"}}},
        {"Gone C", {{PstLostPart::Attachment, "", "no room"}}},
    };
    this->log.failSubject = "Gone C";
    for (const int kind : {pst::PST_SAVE_NEW_PST, pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        PstExportOptions options = this->Options();
        options.outputPst = this->dir.path() / ("lost" + std::to_string(kind) + ".pst");
        options.outputFolder = this->dir.path() / ("lost" + std::to_string(kind));
        fs::create_directories(options.outputFolder);
        const PstExportResult result = this->Save(kind, options);
        EXPECT_EQ(result.counts.mails, 2);
        EXPECT_EQ(result.counts.failed, 1);
        EXPECT_EQ(result.counts.partlySaved, 2);
        std::map<std::string, std::string> reasons;
        for (const PstExportLogEntry& e : result.partlySaved) reasons[e.name] = e.reason;
        EXPECT_EQ(reasons,
                  (std::map<std::string, std::string>{
                      {"Gone A",
                       "embedded message \"Inner\" was saved without part of it: attachment \"x.bin\" was "
                       "not saved: no room"},
                      {"Gone B", "the HTML body was not saved: refused; an embedded message was not saved: unreadable"},
                  }));
    }
}

// Items whose blocks cannot give all they list are saved with what can be
// read, counted as saved and as partly saved, and logged with why: an
// attachment whose data block fails its checksum is left out (never
// written as noise), an embedded message whose block fails is left out.
// The other items are saved in full. (Blocks are found by their bytes: the
// file is not encoded.)
TYPED_TEST(PstExportSaveTest, ItemsSavedWithoutAPartArePartlySaved) {
    using L = TypeParam;
    std::vector<uint8_t> bad(6000), good(6000);
    for (size_t i = 0; i < bad.size(); ++i) {
        bad[i] = static_cast<uint8_t>(i * 7 + 1);
        good[i] = static_cast<uint8_t>(i * 5 + 3);
    }
    auto inner = std::make_shared<test::PstGenMessage>();
    inner->subject = "Inner";
    inner->body = "inner body";
    test::PstGenMessage withAttachments;
    withAttachments.subject = "Attached";
    withAttachments.body = "two files";
    withAttachments.attachments.push_back({"good.bin", good, "application/octet-stream", nullptr, false});
    withAttachments.attachments.push_back({"bad.bin", bad, "application/octet-stream", nullptr, false});
    test::PstGenMessage withEmbedded;
    withEmbedded.subject = "Forwarded";
    withEmbedded.body = "see inside";
    withEmbedded.attachments.push_back({"inner.msg", {}, "application/octet-stream", inner, false});
    test::PstGenMessage sound;
    sound.subject = "Sound";
    sound.body = "nothing lost";
    test::PstGenSpec spec;
    spec.format = this->Format();
    spec.folders = {{"Inbox", "IPF.Note", {withAttachments, withEmbedded, sound}, {}, 0}};
    this->source = this->dir.path() / "damaged.pst";
    std::string error;
    ASSERT_TRUE(test::Write(this->source, spec, error)) << error;
    std::vector<uint8_t> bytes = test::ReadBytes(this->source);
    // One byte of bad.bin's data block, and one of the embedded message's
    // property block (the first byte of its subject): that whole message
    // is lost.
    const auto flip = [&](const std::vector<uint8_t>& what) {
        const auto at = std::search(bytes.begin(), bytes.end(), what.begin(), what.begin() + 64);
        ASSERT_NE(at, bytes.end());
        *(at + 100) ^= 0x20;
    };
    flip(bad);
    std::vector<uint8_t> innerSubject;
    for (const char c : std::string("Inner")) {
        innerSubject.push_back(static_cast<uint8_t>(c));
        if (L::kKind == pst::PstKind::Unicode) innerSubject.push_back(0);
    }
    const auto subjectAt = std::search(bytes.begin(), bytes.end(), innerSubject.begin(), innerSubject.end());
    ASSERT_NE(subjectAt, bytes.end());
    *subjectAt ^= 0x20;
    test::WriteBytes(this->source, bytes);
    pst::CPstScanner<L> scanner;
    ASSERT_TRUE(scanner.ScanFile(this->index, this->source.string(), nullptr, &error)) << error;

    PstExportOptions options = this->Options();
    options.writers = DefaultPstExportWriters();
    options.liveItemsToo = true;
    const PstExportResult result = this->Save(pst::PST_SAVE_EML, options);
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.counts.mails, 3);
    EXPECT_EQ(result.counts.failed, 0);
    EXPECT_EQ(result.counts.partlySaved, 2);
    std::map<std::string, std::string> reasons;
    for (const PstExportLogEntry& e : result.partlySaved) reasons[e.name] = e.reason;
    ASSERT_EQ(reasons.size(), 2u) << ::testing::PrintToString(reasons);
    EXPECT_EQ(reasons["Attached"].rfind("attachment \"bad.bin\" could not be read (block 0x", 0), 0u)
        << reasons["Attached"];
    EXPECT_NE(reasons["Attached"].find(": its checksum does not match)"), std::string::npos) << reasons["Attached"];
    EXPECT_EQ(reasons["Forwarded"], "an embedded message could not be read") << reasons["Forwarded"];
    // The EML of "Attached" holds good.bin and not bad.bin.
    std::string attached;
    for (const std::string& f : ExportFilesBelow(result.recoveredFolder)) {
        if (f.find("Attached") == std::string::npos) continue;
        std::ifstream in(result.recoveredFolder / f, std::ios::binary);
        attached.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(attached.find("good.bin"), std::string::npos);
    EXPECT_EQ(attached.find("bad.bin"), std::string::npos);
}

// Every directory at and below dir that holds nothing.
std::vector<std::string> ExportEmptyDirectories(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::is_directory(dir) && fs::is_empty(dir)) out.push_back(".");
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_directory() && fs::is_empty(e.path())) out.push_back(fs::relative(e.path(), dir).string());
    return out;
}

// MSG and EML saves onto a disk that fills up: the folders made for items
// that all failed are removed again, and the dated folder too when nothing
// was saved; what is left holds exactly the saved files. A dated folder
// that was there before the save (the same date and time), and an empty
// folder in it, are left as they were. Each item not saved says why with
// the system's error.
TYPED_TEST(PstExportSaveTest, FoldersThatReceivedNothingAreRemoved) {
    std::vector<uint8_t> large(256 * 1024);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13 + i / 251);
    const auto mail = [&](const char* subject, bool big) {
        test::PstGenMessage m;
        m.subject = subject;
        m.body = std::string("body of ") + subject;
        // Two files that each fit on the disk (the writers keep them in
        // temporary files first) but not together in one output file.
        for (const char* name : {"first.bin", "second.bin"})
            if (big) m.attachments.push_back({name, large, "application/octet-stream", nullptr, false});
        return m;
    };
    test::PstGenSpec spec;
    spec.format = this->Format();
    spec.folders = {{"Inbox",
                     "IPF.Note",
                     {mail("Small A", false), mail("Small B", false)},
                     {{"Projects", "IPF.Note", {mail("Big C", true)}, {}, 0}},
                     0},
                    {"Archive", "IPF.Note", {mail("Big D", true)}, {}, 0}};
    this->source = this->dir.path() / "full.pst";
    std::string error;
    ASSERT_TRUE(test::Write(this->source, spec, error)) << error;
    pst::CPstScanner<TypeParam> scanner;
    ASSERT_TRUE(scanner.ScanFile(this->index, this->source.string(), nullptr, &error)) << error;

    struct Case {
        const char* name;
        rlim_t limit;
        bool before;  // the dated folder and an empty folder in it are there already
        int saved;
    };
    const Case cases[] = {
        {"disk full", 0, false, 0},
        {"room for small files only", 300 * 1024, false, 2},
        {"disk full, dated folder there before", 0, true, 0},
    };
    for (const int kind : {pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == pst::PST_SAVE_MSG ? " msg" : " eml"));
            PstExportOptions options = this->Options();
            options.writers = DefaultPstExportWriters();
            options.liveItemsToo = true;
            options.outputFolder = this->dir.path() / ("full-" + std::to_string(kind) + "-" + c.name);
            const fs::path dated = options.outputFolder / (kind == pst::PST_SAVE_MSG
                                                               ? "Recovered msg(05-Mar-2013 02.07.09)"
                                                               : "Recovered eml(05-Mar-2013 02.07.09)");
            if (c.before) fs::create_directories(dated / "Mine");
            PstExportResult result;
            {
                const ExportDiskLimit full(c.limit);
                result = this->Save(kind, options);
            }
            EXPECT_EQ(result.counts.Saved(), c.saved);
            EXPECT_EQ(result.counts.failed, 4 - c.saved);
            ASSERT_EQ(result.log.size(), static_cast<size_t>(4 - c.saved));
            for (const PstExportLogEntry& entry : result.log)
                EXPECT_EQ(entry.reason, LoadString(IDS_PST_NOT_SAVED_NO_FILE) +
                                            ": cannot write the message file: " + std::strerror(EFBIG))
                    << entry.name;
            if (c.before) {
                EXPECT_EQ(result.recoveredFolder, dated);
                EXPECT_TRUE(fs::is_directory(dated / "Mine"));
                EXPECT_EQ(ExportEmptyDirectories(options.outputFolder),
                          std::vector<std::string>{fs::relative(dated / "Mine", options.outputFolder).string()});
            } else if (c.saved == 0) {
                EXPECT_TRUE(result.recoveredFolder.empty());
                EXPECT_TRUE(fs::is_empty(options.outputFolder));
            } else {
                EXPECT_EQ(result.recoveredFolder, dated);
                EXPECT_TRUE(ExportEmptyDirectories(options.outputFolder).empty());
                const std::vector<std::string> files = ExportFilesBelow(dated);
                ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
                EXPECT_NE(files[0].find("Small A"), std::string::npos) << files[0];
                EXPECT_NE(files[1].find("Small B"), std::string::npos) << files[1];
            }
        }
    }
}

// A disk with room for the items but not for their large attachments (the
// writers stage each attachment in a temporary file first): each item is
// saved without the attachment that did not fit, and is partly saved with
// the attachment's name and why. Nothing else is left out, and no item
// fails.
TYPED_TEST(PstExportSaveTest, AttachmentsTheDiskCannotTakeLeaveTheirItemPartlySaved) {
    const auto bytes = [](size_t n, unsigned seed) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * seed + i / 251);
        return b;
    };
    const std::vector<uint8_t> big = bytes(200 * 1024, 13), small = bytes(2000, 7);
    test::PstGenMessage mixed;
    mixed.subject = "Mixed";
    mixed.body = "two files";
    mixed.attachments = {{"small.bin", small, "application/octet-stream", nullptr, false},
                         {"big.bin", big, "application/octet-stream", nullptr, false}};
    test::PstGenMessage sound;
    sound.subject = "Sound";
    sound.body = "nothing lost";
    test::PstGenSpec spec;
    spec.format = this->Format();
    spec.folders = {{"Inbox", "IPF.Note", {mixed, sound}, {}, 0}};
    this->source = this->dir.path() / "large.pst";
    std::string error;
    ASSERT_TRUE(test::Write(this->source, spec, error)) << error;
    pst::CPstScanner<TypeParam> scanner;
    ASSERT_TRUE(scanner.ScanFile(this->index, this->source.string(), nullptr, &error)) << error;

    const std::string lost = "attachment \"big.bin\" was not saved: cannot write its temporary file: " +
                             std::string(std::strerror(EFBIG));
    // The names of the attachments a written file holds, found as text (EML)
    // or as UTF-16LE (MSG).
    const auto holds = [](const std::string& file, const std::string& name) {
        std::string wide;
        for (const char c : name) wide += std::string(1, c) + '\0';
        return file.find(name) != std::string::npos || file.find(wide) != std::string::npos;
    };
    for (const int kind : {pst::PST_SAVE_NEW_PST, pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        PstExportOptions options = this->Options();
        options.writers = DefaultPstExportWriters();
        options.liveItemsToo = true;
        options.outputPst = this->dir.path() / ("large" + std::to_string(kind) + ".pst");
        options.outputFolder = this->dir.path() / ("large-" + std::to_string(kind));
        fs::create_directories(options.outputFolder);
        PstExportResult result;
        {
            const ExportDiskLimit full(64 * 1024);
            result = this->Save(kind, options);
        }
        EXPECT_TRUE(result.error.empty()) << result.error;
        EXPECT_EQ(result.counts.mails, 2);
        EXPECT_EQ(result.counts.failed, 0);
        EXPECT_EQ(result.counts.partlySaved, 1);
        ASSERT_EQ(result.partlySaved.size(), 1u);
        EXPECT_EQ(result.partlySaved[0].name, "Mixed");
        EXPECT_EQ(result.partlySaved[0].reason, lost);
        const auto& ev = this->messages.events;
        EXPECT_NE(std::find(ev.begin(), ev.end(), "partly saved Mixed: " + lost), ev.end());
        this->messages.events.clear();

        // What the item holds: small.bin, not big.bin.
        std::string mixedFile;
        if (kind == pst::PST_SAVE_NEW_PST) {
            ASSERT_TRUE(this->written);
            const FolderModel* inbox = ExportFind(this->written->root, {u"Inbox"});
            ASSERT_NE(inbox, nullptr);
            for (const auto& m : inbox->messages) {
                const auto subject = m->props.find(TagId(prop::kSubject));
                if (subject == m->props.end() || std::get<std::u16string>(subject->second.value) != u"Mixed") continue;
                for (const AttachmentModel& a : m->attachments) {
                    const auto name = a.props.find(TagId(prop::kAttachLongFilename));
                    if (name != a.props.end()) mixedFile += Utf16ToUtf8(std::get<std::u16string>(name->second.value));
                }
            }
        } else {
            const std::vector<std::string> files = ExportFilesBelow(result.recoveredFolder);
            ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
            for (const std::string& f : files) {
                if (f.find("Mixed") == std::string::npos) continue;
                std::ifstream in(result.recoveredFolder / f, std::ios::binary);
                mixedFile.assign(std::istreambuf_iterator<char>(in), {});
            }
        }
        EXPECT_TRUE(holds(mixedFile, "small.bin"));
        EXPECT_FALSE(holds(mixedFile, "big.bin"));
    }
}

TYPED_TEST(PstExportSaveTest, AStopEndsTheWalkAndTheCleanUpStillRuns) {
    this->MakeSource();
    struct StopAtFirstFolder : ExportMessages {
        PstRecoveryState* app = nullptr;
        void FolderStatus(const std::optional<std::u16string>& name) override {
            ExportMessages::FolderStatus(name);
            app->m_bPstCancel = 1;
        }
    } stopper;
    stopper.app = &this->app;
    PstExportOptions options = this->Options();
    options.observer = &stopper;
    const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
    // The item in hand when the stop came is finished; nothing after it.
    EXPECT_EQ(result.counts.Saved(), 1);
    EXPECT_EQ(this->log.calls.size(), 1u);
    EXPECT_TRUE(fs::exists(result.outputPst));  // folders were met: the file stays
    ASSERT_FALSE(stopper.events.empty());
    EXPECT_EQ(stopper.events.back(), "done");
    EXPECT_EQ(std::count_if(stopper.events.begin(), stopper.events.end(),
                            [](const std::string& e) { return e.rfind("status ", 0) == 0; }),
              1);
    EXPECT_EQ(this->app.m_bPstBusy.load(), 0);
}

TYPED_TEST(PstExportSaveTest, AnExistingOutputIsNeverOverwritten) {
    this->MakeSource();
    const fs::path taken = this->dir.path() / "out.pst";
    std::ofstream(taken) << "user data";
    PstExportOptions options = this->Options();
    const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
    EXPECT_EQ(result.outputPst, this->dir.path() / "out1.pst");
    std::ifstream in(taken);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "user data");
    const auto& ev = this->messages.events;
    EXPECT_NE(std::find(ev.begin(), ev.end(), "info Process completed  File saved as " + result.outputPst.string()),
              ev.end());
}

TYPED_TEST(PstExportSaveTest, FailedSetUpsLeaveNothingBehind) {
    this->MakeSource();
    {
        // The output store cannot be opened: the new file is removed again.
        PstExportOptions options = this->Options();
        options.sessionHook = [](const Call& call) {
            if (call.operation == "GetRootFolder") throw Error("refused");
        };
        const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
        EXPECT_FALSE(result.error.empty());
        EXPECT_TRUE(this->log.calls.empty());
        EXPECT_FALSE(fs::exists(this->dir.path() / "out.pst"));
        EXPECT_TRUE(result.outputPst.empty());
    }
    {
        // The output folder cannot be made (a file stands in its way).
        PstExportOptions options = this->Options();
        options.outputFolder = this->dir.path() / "blocked";
        std::ofstream(options.outputFolder) << "x";
        const PstExportResult result = this->Save(pst::PST_SAVE_EML, options);
        EXPECT_FALSE(result.error.empty());
        EXPECT_TRUE(this->log.calls.empty());
    }
    {
        // The source cannot be opened.
        this->messages.events.clear();
        PstExportOptions options = this->Options();
        options.sourcePath = this->dir.path() / "missing.pst";
        const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.error.empty());
        EXPECT_FALSE(fs::exists(this->dir.path() / "out.pst"));
        ASSERT_EQ(this->messages.events.size(), 2u);
        EXPECT_EQ(this->messages.events.back(), "done");
    }
}

// A new PST that cannot be written at the end leaves no file (neither the
// store nor the empty placeholder made at the start), counts nothing as
// saved and says why; a failure inside the walk is told as well.
TYPED_TEST(PstExportSaveTest, AFailedSaveLeavesNoOutputAndSaysWhy) {
    this->MakeSource();
    {
        PstExportOptions options = this->Options();
        options.storeWriter = [](const StoreModel&, const fs::path&, std::string& error) {
            error = "No space left on device";
            return false;
        };
        const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
        EXPECT_NE(result.error.find("No space left on device"), std::string::npos) << result.error;
        EXPECT_FALSE(fs::exists(this->dir.path() / "out.pst"));
        EXPECT_TRUE(result.outputPst.empty());
        EXPECT_EQ(result.counts.Saved(), 0);
        EXPECT_EQ(result.counts.failed, 4);  // the three mails and the appointment handed to writers
        const auto& ev = this->messages.events;
        EXPECT_NE(std::find(ev.begin(), ev.end(), "error " + result.error), ev.end());
    }
    {
        // An exception of the walk's own calls ends it; the screen hears why.
        this->messages.events.clear();
        PstExportOptions options = this->Options();
        options.sessionHook = [](const Call& call) {
            if (call.operation == "AddFolder") throw std::runtime_error("out of handles");
        };
        const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
        EXPECT_NE(result.error.find("out of handles"), std::string::npos) << result.error;
        const auto& ev = this->messages.events;
        EXPECT_NE(std::find(ev.begin(), ev.end(), "error " + result.error), ev.end());
        EXPECT_FALSE(fs::exists(this->dir.path() / "out.pst"));
    }
}

// A source without deleted items: nothing is written, no empty store and no
// empty dated folder; the folders and the output path are made as needed
// for a new PST, and a folder that cannot be made is an error.
TYPED_TEST(PstExportSaveTest, NothingToSaveWritesNothing) {
    this->MakeSource(false);
    for (const int kind : {pst::PST_SAVE_NEW_PST, pst::PST_SAVE_MSG, pst::PST_SAVE_EML}) {
        SCOPED_TRACE(kind);
        PstExportOptions options = this->Options();
        const PstExportResult result = this->Save(kind, options);
        EXPECT_TRUE(result.error.empty()) << result.error;
        EXPECT_EQ(result.counts.Saved(), 0);
        EXPECT_EQ(result.counts.failed, 0);
        EXPECT_TRUE(result.outputPst.empty());
        EXPECT_TRUE(result.recoveredFolder.empty());
        EXPECT_TRUE(fs::is_empty(options.outputFolder));
        EXPECT_FALSE(fs::exists(options.outputPst));
    }
}

TYPED_TEST(PstExportSaveTest, TheNewPstFolderIsMadeWhenMissing) {
    this->MakeSource();
    PstExportOptions options = this->Options();
    options.outputPst = this->dir.path() / "not" / "yet" / "out.pst";
    PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
    EXPECT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.outputPst, options.outputPst);
    EXPECT_TRUE(fs::exists(options.outputPst));

    const fs::path blocked = this->dir.path() / "blocked";
    std::ofstream(blocked) << "x";
    options.outputPst = blocked / "out.pst";
    result = this->Save(pst::PST_SAVE_NEW_PST, options);
    EXPECT_EQ(result.error, LoadString(IDS_PST_SAVE_CANNOT_MAKE_FOLDER) + blocked.string());
    EXPECT_TRUE(result.outputPst.empty());
    EXPECT_EQ(result.counts.Saved(), 0);
}

// A folder whose items come before and after those of its sub-folder gets
// them back into its own directory; an item whose folder is unknown goes to
// Lost&Found, in a new PST as in files.
TYPED_TEST(PstExportSaveTest, ItemsGoBackToTheirOwnFolderAndOrphansToLostAndFound) {
    test::PstGenMessage first;
    first.subject = "First";
    first.body = "1";
    // Node order: Inbox, First, Projects, Middle, Second (the scan hangs a
    // node below a parent found before it).
    first.nidIndex = 0x500;
    test::PstGenMessage second;
    second.subject = "Second";
    second.body = "2";
    test::PstGenMessage middle;
    middle.subject = "Middle";
    middle.body = "m";
    middle.nidIndex = 0x700;
    test::PstGenMessage orphan;
    orphan.subject = "Orphan";
    orphan.body = "o";
    orphan.parentNid = 0x7FE2;  // no such folder
    test::PstGenSpec spec;
    spec.format = this->Format();
    spec.folders = {
        {"Inbox", "IPF.Note", {first, second, orphan}, {{"Projects", "IPF.Note", {middle}, {}, 0x600}}, 0x402}};
    this->source = this->dir.path() / "order.pst";
    std::string error;
    test::PstGenReport report;
    ASSERT_TRUE(test::Write(this->source, spec, error, &report)) << error;
    for (const uint32_t nid : report.messageNids)
        ASSERT_TRUE(test::HideNode(this->source, this->Format(), report, nid, error)) << error;
    pst::CPstScanner<TypeParam> scanner;
    ASSERT_TRUE(scanner.ScanFile(this->index, this->source.string(), nullptr, &error)) << error;

    PstExportOptions options = this->Options();
    const PstExportResult eml = this->Save(pst::PST_SAVE_EML, options);
    EXPECT_EQ(ExportFilesBelow(eml.recoveredFolder),
              (std::vector<std::string>{"Inbox/First.out", "Inbox/Second.out", "Lost&Found/Orphan.out",
                                        "Projects/Middle.out"}));
    EXPECT_EQ(eml.counts.mails, 4);
    const auto& ev = this->messages.events;
    EXPECT_NE(std::find(ev.begin(), ev.end(), "status (lost)"), ev.end());

    options = this->Options();
    const PstExportResult pst = this->Save(pst::PST_SAVE_NEW_PST, options);
    ASSERT_TRUE(this->written);
    const FolderModel* lost = ExportFind(this->written->root, {u"Lost&Found"});
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->messages.size(), 1u);
    ASSERT_NE(ExportFind(this->written->root, {u"Inbox"}), nullptr);
    EXPECT_EQ(ExportFind(this->written->root, {u"Inbox"})->messages.size(), 2u);
    EXPECT_EQ(pst.counts.mails, 4);
}

// ---- Through the program's mail writer --------------------------------------------------

std::string ExportRun(const std::string& cmd, int& status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TYPED_TEST(PstExportSaveTest, NewPstReadBackByReadpst) {
    REQUIRE_TOOL("readpst");
    this->MakeSource();
    PstExportOptions options = this->Options();
    options.writers = DefaultPstExportWriters();
    options.storeWriter = nullptr;
    const PstExportResult result = this->Save(pst::PST_SAVE_NEW_PST, options);
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.counts.mails, 3);
    EXPECT_EQ(result.counts.failed, 0);
    ASSERT_TRUE(fs::exists(result.outputPst));

    const fs::path target = this->dir.path() / "readpst";
    fs::create_directories(target);
    int status = 0;
    const std::string out = ExportRun(
        "readpst -j 0 -q -S -o '" + target.string() + "' '" + result.outputPst.string() + "'", status);
    ASSERT_EQ(status, 0) << out;
    // One file per message (-S), in a directory per folder.
    std::map<std::string, std::vector<std::string>> subjects;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Subject: ", 0) == 0) {
                subjects[e.path().parent_path().filename().string()].push_back(line.substr(9));
                break;
            }
    }
    for (auto& [folder, list] : subjects) std::sort(list.begin(), list.end());
    EXPECT_EQ(subjects["Inbox"], (std::vector<std::string>{"Gone A", "Gone B"}));
    EXPECT_EQ(subjects["Projects"], (std::vector<std::string>{"Gone C"}));
    EXPECT_TRUE(subjects["Deleted Items"].empty());
}

// Runs script (written to py) with python3 and args; its output lines.
std::vector<std::string> ExportPythonLines(const fs::path& py, const std::string& script, const std::string& args,
                                           int& status) {
    std::ofstream(py) << script;
    const std::string out = ExportRun("/usr/bin/python3 '" + py.string() + "' " + args, status);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    if (start < out.size()) lines.push_back(out.substr(start));
    return lines;
}

// The files of an EML or MSG save, read back by python3: one line per file,
// "directory<TAB>subject<TAB>attachment count".
std::vector<std::string> ExportReadBack(const fs::path& folder, const char* kind, int& status) {
    const std::string script = std::string(kind) == "eml" ? R"PY(
import email, email.policy, os, sys
root = sys.argv[1]
out = []
for d, _, files in os.walk(root):
    for f in files:
        with open(os.path.join(d, f), 'rb') as fh:
            m = email.message_from_binary_file(fh, policy=email.policy.default)
        n = sum(1 for p in m.walk() if p.get_content_disposition() == 'attachment' or p.get_content_type() == 'message/rfc822')
        out.append('%s\t%s\t%d' % (os.path.relpath(d, root), m['subject'], n))
print('\n'.join(sorted(out)))
)PY"
                                                          : R"PY(
import olefile, os, sys
root = sys.argv[1]
out = []
for d, _, files in os.walk(root):
    for f in files:
        ole = olefile.OleFileIO(os.path.join(d, f))
        subject = ole.openstream('__substg1.0_0037001F').read().decode('utf-16-le').rstrip('\x00')
        n = sum(1 for e in ole.listdir(streams=False, storages=True) if len(e) == 1 and e[0].startswith('__attach_version1.0_'))
        out.append('%s\t%s\t%d' % (os.path.relpath(d, root), subject, n))
print('\n'.join(sorted(out)))
)PY";
    return ExportPythonLines(folder.parent_path() / (std::string("readback-") + kind + ".py"), script,
                             "'" + folder.string() + "'", status);
}

TYPED_TEST(PstExportSaveTest, FilesReadBackByPython) {
    REQUIRE_TOOL("/usr/bin/python3");
    this->MakeSource();
    for (const char* kind : {"eml", "msg"}) {
        SCOPED_TRACE(kind);
        PstExportOptions options = this->Options();
        options.writers = DefaultPstExportWriters();
        options.outputFolder = this->dir.path() / kind;
        fs::create_directories(options.outputFolder);
        const PstExportResult result = this->Save(std::string(kind) == "eml" ? pst::PST_SAVE_EML : pst::PST_SAVE_MSG,
                                                  options);
        ASSERT_TRUE(result.error.empty()) << result.error;
        EXPECT_EQ(result.counts.mails, 3);
        EXPECT_EQ(result.counts.failed, 0);
        EXPECT_EQ(result.counts.notWritten, 2);  // the appointment and the contact
        for (const auto& e : result.log)
            if (e.reason.find("files hold mail only") == std::string::npos) ADD_FAILURE() << e.name << ": " << e.reason;
        int status = 0;
        const auto lines = ExportReadBack(result.recoveredFolder, kind, status);
        ASSERT_EQ(status, 0);
        // Gone A carries its embedded message; no file of it is left alone.
        EXPECT_EQ(lines, (std::vector<std::string>{"Inbox\tGone A\t1", "Inbox\tGone B\t0", "Projects\tGone C\t0"}));
    }
}

// The recipients of each message of a new PST (pffexport's Recipients.txt)
// or of the MSG files (their recipient storages, read with olefile), one
// line per message: "subject<TAB>name|address|type|recipient type;...",
// the rows sorted; embedded messages as "parent/subject".
std::vector<std::string> ExportRecipients(const fs::path& output, const char* kind, int& status) {
    const std::string script = R"PY(
import olefile, os, re, subprocess, sys, tempfile
kind, target = sys.argv[1], sys.argv[2]
lines = []
def fields(text):
    out = {}
    for line in text.splitlines():
        key, sep, value = line.partition(':')
        if sep:
            out.setdefault(key.strip(), value.strip())
    return out
if kind == 'pst':
    work = tempfile.mkdtemp()
    subprocess.run(['pffexport', '-q', '-m', 'all', '-t', work + '/x', target], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for d, _, files in os.walk(work + '/x.export'):
        if not re.match(r'Message\d{5}$', os.path.basename(d)):
            continue
        subject = fields(open(os.path.join(d, 'OutlookHeaders.txt'), encoding='utf-8', errors='replace').read()).get('Subject', '')
        inner = os.path.basename(os.path.dirname(os.path.dirname(d))) == 'Attachments'
        rows = []
        if os.path.exists(os.path.join(d, 'Recipients.txt')):
            for block in open(os.path.join(d, 'Recipients.txt'), encoding='utf-8').read().replace('\r', '').split('\n\n'):
                f = fields(block)
                if f:
                    rows.append('|'.join(f.get(k, '') for k in ('Display name', 'Email address', 'Address type', 'Recipient type')))
        lines.append(('embedded/' if inner else '') + subject + '\t' + ';'.join(sorted(rows)))
else:
    types = {1: 'To', 2: 'CC', 3: 'BCC'}
    for d, _, files in os.walk(target):
        for name in files:
            ole = olefile.OleFileIO(os.path.join(d, name))
            subject = ole.openstream('__substg1.0_0037001F').read().decode('utf-16-le')
            rows = []
            for storage in sorted({e[0] for e in ole.listdir() if e[0].startswith('__recip_version1.0_#')}):
                def text(tag):
                    n = storage + '/__substg1.0_' + tag + '001F'
                    return ole.openstream(n).read().decode('utf-16-le') if ole.exists(n) else ''
                data = ole.openstream(storage + '/__properties_version1.0').read()
                rtype = [int.from_bytes(data[a + 8:a + 12], 'little') for a in range(8, len(data) - 15, 16)
                         if int.from_bytes(data[a:a + 4], 'little') == 0x0C150003]
                rows.append('|'.join([text('3001'), text('3003'), text('3002'), types.get(rtype[0] if rtype else 0, '?')]))
            lines.append(subject + '\t' + ';'.join(sorted(rows)))
print('\n'.join(sorted(lines)))
)PY";
    return ExportPythonLines(output.parent_path() / (std::string("recipients-") + kind + ".py"), script,
                             std::string(kind) + " '" + output.string() + "'", status);
}

// Every saved mail of a new PST and every MSG file keeps the recipients of
// its source's recipient table: names, addresses, address types and To,
// Cc and Bcc, a table of 300 rows (its heap over several blocks, its rows in
// a subnode) and an embedded message's own table included.
TYPED_TEST(PstExportSaveTest, RecipientTablesReachTheNewPstAndMsgFiles) {
    REQUIRE_TOOL("pffexport");
    REQUIRE_TOOL("/usr/bin/python3");
    test::PstGenMessage few;
    few.subject = "Few";
    few.body = "few body";
    few.recipients = {{"Ann Lee", "ann@example.com", 1}, {"Bob", "bob@example.com", 2}, {"Cy", "cy@example.com", 3}};
    auto inner = std::make_shared<test::PstGenMessage>();
    inner->subject = "Inner";
    inner->body = "inner body";
    inner->recipients = {{"Di", "di@example.com", 1}};
    few.attachments.push_back({"inner.msg", {}, "application/octet-stream", inner, false});
    test::PstGenMessage many;
    many.subject = "Many";
    many.body = "many body";
    for (int i = 0; i < 300; ++i)
        many.recipients.push_back({"User " + std::to_string(i), "user" + std::to_string(i) + "@example.com", 1 + i % 3});
    test::PstGenSpec spec;
    spec.folders = {{"Inbox", "IPF.Note", {few, many}, {}, 0}};
    this->MakeSourceFrom(spec, 2, 0);

    const auto rows = [](const std::vector<test::PstGenRecipient>& list) {
        const char* types[] = {"", "To", "CC", "BCC"};
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.name + "|" + r.email + "|SMTP|" + types[r.type]);
        std::sort(out.begin(), out.end());
        std::string joined;
        for (const std::string& row : out) joined += (joined.empty() ? "" : ";") + row;
        return joined;
    };
    const std::string fewRows = "Few\t" + rows(few.recipients);
    const std::string innerRows = "Inner\t" + rows(inner->recipients);
    const std::string manyRows = "Many\t" + rows(many.recipients);
    const struct {
        const char* kind;
        int saveKind;
        std::vector<std::string> want;
    } cases[] = {
        {"pst", pst::PST_SAVE_NEW_PST, {fewRows, manyRows, "embedded/" + innerRows}},
        // The embedded message goes into its parent's file as an attachment.
        {"msg", pst::PST_SAVE_MSG, {fewRows, manyRows}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        PstExportOptions options = this->Options();
        options.writers = DefaultPstExportWriters();
        options.storeWriter = nullptr;
        options.outputFolder = this->dir.path() / c.kind;
        options.outputPst = this->dir.path() / (std::string(c.kind) + ".pst");
        fs::create_directories(options.outputFolder);
        const PstExportResult result = this->Save(c.saveKind, options);
        ASSERT_TRUE(result.error.empty()) << result.error;
        EXPECT_EQ(result.counts.mails, 2);
        EXPECT_EQ(result.counts.failed, 0);
        int status = 0;
        std::vector<std::string> lines = ExportRecipients(
            c.saveKind == pst::PST_SAVE_NEW_PST ? result.outputPst : result.recoveredFolder, c.kind, status);
        ASSERT_EQ(status, 0);
        // The new PST also holds the embedded message in "Deleted Items",
        // where the walk put it before its parent took it in.
        std::erase_if(lines, [&](const std::string& l) { return l == innerRows; });
        EXPECT_EQ(lines, c.want);
    }
}

}  // namespace
}  // namespace morvane::mapi
