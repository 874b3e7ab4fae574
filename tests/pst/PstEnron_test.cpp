// A real PST against pffexport: every message pffexport exports from
// enron.pst (fetched at test time by fetch-enron.sh) is read by the raw
// scan and the listing walk, the code the PST screen uses, and compared
// field by field: subject, sender fields, the four times, the plain-text
// body, the To / Cc / Bcc display texts against pffexport's value dump and
// its recipient list, and every attachment's name and bytes (this file's
// attachment tables keep their rows in a subnode, and each attachment's data
// in the attachment's own subnode tree). On the shared test_sample.pst the
// walk's deleted items are checked against what pffexport recovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestPaths.h"
#include "pst/PstConvert.h"
#include "pst/PstEngine.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstLayout.h"
#include "pst/PstScanner.h"

namespace morvane::pst {
namespace {

namespace fs = std::filesystem;

#ifdef MORVANE_ENRON_PST
const fs::path kEnronPath = MORVANE_ENRON_PST;
#else
const fs::path kEnronPath;
#endif

// Skips the test when enron.pst was not fetched (no npm or no network).
#define ENRON_REQUIRE_FILE()                                                                            \
    do {                                                                                                \
        if (kEnronPath.empty() || !fs::exists(kEnronPath))                                              \
            GTEST_SKIP() << "enron.pst is not in the build tree (tests/pst/fetch-enron.sh fetches it)"; \
    } while (0)

std::string EnronReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- pffexport's side ----------------------------------------------------

struct EnronPffAttachment {
    std::string fileName;  // without the "N_" index prefix
    std::string bytes;
};

struct EnronPffRecipient {
    std::string displayName;
    std::string type;  // "To", "CC", "BCC"
};

// One exported item directory (MessageNNNNN, AppointmentNNNNN, ...).
struct EnronPffItem {
    std::string folder;                         // the directory path below the export root
    std::string kind;                           // "Message", "Appointment", ...
    std::map<std::string, std::string> fields;  // "Subject" -> value (first occurrence)
    std::map<uint32_t, std::string> values;     // property id -> stored bytes (ItemValues.txt, -d)
    std::optional<std::string> body;            // Message.txt
    std::vector<EnronPffRecipient> recipients;
    std::vector<EnronPffAttachment> attachments;  // in attachment order

    std::string Field(const std::string& key) const {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

// "Key:<tabs>value" lines of pffexport's text files.
std::map<std::string, std::string> EnronParseFields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        size_t at = colon + 1;
        while (at < line.size() && line[at] == '\t') ++at;
        out.emplace(line.substr(0, colon), line.substr(at));
    }
    return out;
}

// ItemValues.txt: blocks of "Entry type:\t0x00000e04" ... "Value:" and hex
// dump lines "0x00000000: 49 00 50 00 ...  ascii"; the first value of each id.
std::map<uint32_t, std::string> EnronParseValues(const std::string& text) {
    std::map<uint32_t, std::string> out;
    std::istringstream in(text);
    std::string line, bytes;
    uint32_t id = 0;
    bool inValue = false;
    const auto flush = [&] {
        if (inValue) out.emplace(id, bytes);
        inValue = false;
        bytes.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("Entry type:", 0) == 0) {
            flush();
            id = static_cast<uint32_t>(std::strtoul(line.substr(line.find("0x")).c_str(), nullptr, 16) & 0xFFFF);
        } else if (line.rfind("Value:", 0) == 0) {
            inValue = true;
        } else if (inValue && line.rfind("0x", 0) == 0 && line.size() > 12) {
            // Sixteen "xx " cells from column 12, an extra space after the eighth.
            for (size_t i = 0; i < 16; ++i) {
                const size_t at = 12 + 3 * i + (i >= 8 ? 1 : 0);
                if (at + 1 >= line.size() || !std::isxdigit(static_cast<unsigned char>(line[at])) ||
                    !std::isxdigit(static_cast<unsigned char>(line[at + 1])))
                    break;
                bytes.push_back(static_cast<char>(std::strtoul(line.substr(at, 2).c_str(), nullptr, 16)));
            }
        } else if (line.empty()) {
            flush();
        }
    }
    flush();
    return out;
}

std::vector<EnronPffRecipient> EnronParseRecipients(const std::string& text) {
    std::vector<EnronPffRecipient> out;
    std::istringstream in(text);
    std::string line;
    EnronPffRecipient cur;
    while (std::getline(in, line)) {
        const auto f = EnronParseFields(line);
        if (f.count("Display name")) cur.displayName = f.at("Display name");
        if (f.count("Recipient type")) {
            cur.type = f.at("Recipient type");
            out.push_back(cur);
            cur = {};
        }
    }
    return out;
}

// The attachments of an item directory, ordered by their "N_" prefix.
std::vector<EnronPffAttachment> EnronParseAttachments(const fs::path& dir) {
    std::map<int, EnronPffAttachment> byIndex;
    if (!fs::is_directory(dir)) return {};
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        const size_t us = name.find('_');
        if (us == std::string::npos || us == 0) continue;
        byIndex[std::atoi(name.substr(0, us).c_str())] = {name.substr(us + 1), EnronReadFile(e.path())};
    }
    std::vector<EnronPffAttachment> out;
    for (auto& [i, a] : byIndex) out.push_back(std::move(a));
    return out;
}

// Every item directory under root (an export or a recovered tree).
std::vector<EnronPffItem> EnronParseExport(const fs::path& root) {
    std::vector<EnronPffItem> out;
    if (!fs::is_directory(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_directory()) continue;
        const std::string name = e.path().filename().string();
        for (const char* kind :
             {"Message", "Appointment", "Contact", "Task", "Note", "Meeting", "Activity", "DistributionList"}) {
            const std::string k = kind;
            if (name.size() != k.size() + 5 || name.compare(0, k.size(), k) != 0) continue;
            EnronPffItem item;
            item.kind = k;
            item.folder = fs::relative(e.path().parent_path(), root).generic_string();
            if (item.folder == ".") item.folder.clear();
            for (const char* file : {"OutlookHeaders.txt", "Appointment.txt", "Contact.txt", "Task.txt"}) {
                if (fs::exists(e.path() / file)) {
                    for (auto& [key, value] : EnronParseFields(EnronReadFile(e.path() / file)))
                        item.fields.emplace(key, value);
                }
            }
            if (fs::exists(e.path() / "ItemValues.txt"))
                item.values = EnronParseValues(EnronReadFile(e.path() / "ItemValues.txt"));
            if (fs::exists(e.path() / "Message.txt")) item.body = EnronReadFile(e.path() / "Message.txt");
            if (fs::exists(e.path() / "Recipients.txt"))
                item.recipients = EnronParseRecipients(EnronReadFile(e.path() / "Recipients.txt"));
            item.attachments = EnronParseAttachments(e.path() / "Attachments");
            out.push_back(std::move(item));
        }
    }
    return out;
}

// Runs pffexport -m all on pst into dir; the base path of its output trees
// (base.export, base.recovered, base.orphans); dumpValues adds every item's
// ItemValues.txt (slower).
fs::path EnronRunPffexport(const fs::path& pst, const fs::path& dir, bool dumpValues) {
    const fs::path base = dir / "pff";
    const std::string cmd = std::string("pffexport -q ") + (dumpValues ? "-d " : "") + "-m all -t '" + base.string() +
                            "' '" + pst.string() + "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return base;
}

// ---- the program's side --------------------------------------------------

struct EnronAttachment {
    std::string fileName;  // the long file name, else the short one
    std::optional<std::vector<uint8_t>> data;
};

// What a listed item carries, copied out of the walk's callback.
struct EnronItem {
    std::string folder;
    bool deleted = false;
    bool lostFound = false;
    uint64_t nid = 0;
    int32_t type = 0;
    std::string messageClass;
    PstText subject, sentRepresentingName, sentRepresentingEmail, senderName, senderEmail, body, displayTo, displayCc,
        displayBcc;
    PstBytes submitTime, deliveryTime, creationTime, modificationTime;
    std::vector<EnronAttachment> attachments;
};

template <class Engine>
class EnronCollectSink : public PstListSink {
public:
    explicit EnronCollectSink(const Engine& engine) : m_engine(engine) {}
    std::vector<EnronItem> items;

    void Item(const PstListedItem& listed) override {
        EnronItem out;
        out.deleted = listed.deleted;
        out.lostFound = listed.lostFound;
        if (listed.node != nullptr) out.nid = listed.node->nid;
        if (listed.folder != nullptr) out.folder = m_engine.FolderPath(*listed.folder);
        const PstItem& item = *listed.item;
        out.type = item.nType;
        out.messageClass = item.pszMessageClass.value_or("");
        out.creationTime = item.pCreationTime;
        out.modificationTime = item.pLastModificationTime;
        if (const PstMailFields* m = item.pMail.get()) {
            if (m->pSubject) out.subject = m->pSubject->pszText;
            out.sentRepresentingName = m->pszSentRepresentingName;
            out.sentRepresentingEmail = m->pszSentRepresentingEmail;
            out.senderName = m->pszSenderName;
            out.senderEmail = m->pszSenderEmail;
            out.body = m->pszBody;
            out.displayTo = m->pszDisplayTo;
            out.displayCc = m->pszDisplayCc;
            out.displayBcc = m->pszDisplayBcc;
            out.submitTime = m->pSubmitTime;
            out.deliveryTime = m->pDeliveryTime;
        }
        for (const PstAttachment* a = item.pAttachments.get(); a != nullptr; a = a->pNext.get())
            out.attachments.push_back({a->pszLongFileName.value_or(a->pszFileName.value_or("")), a->pData});
        items.push_back(std::move(out));
    }

private:
    const Engine& m_engine;
};

// Scans pst and walks its items as the PST screen does (allItems: live ones
// too); false when the scan or the run fails.
bool EnronWalk(const fs::path& pst, bool allItems, std::vector<EnronItem>& items, std::string& error) {
    PstIndex index;
    CPstScannerUnicode scanner;
    if (!scanner.ScanFile(index, pst.string(), nullptr, &error)) return false;
    CPstEngineUnicode engine;
    if (!engine.BeginRun(index, pst.string(), &error)) return false;
    EnronCollectSink<CPstEngineUnicode> sink(engine);
    const bool ok = engine.WalkItems(sink, allItems);
    engine.EndRun();
    CPstEngineUnicode::FreeIndex(index);
    items = std::move(sink.items);
    if (!ok) error = "WalkItems failed";
    return ok;
}

// ---- comparison ----------------------------------------------------------

// pffexport's date form: "Aug 23, 2001 22:49:51.000000000 UTC".
std::string EnronPffTime(const PstBytes& fileTime) {
    if (!fileTime || fileTime->size() < 8) return {};
    uint64_t ticks = 0;
    for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | (*fileTime)[i];
    const time_t secs = static_cast<time_t>(FileTimeToUnixTime(ticks));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %02d, %04d %02d:%02d:%02d.%07u00 UTC", kMonths[tm.tm_mon], tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(ticks % 10000000));
    return buf;
}

// pffexport writes an attachment's name with some characters replaced by
// '_' (path separators and the like): same length, and every other
// character equal.
bool EnronNameMatches(const std::string& pffName, const std::string& ours) {
    if (pffName.size() != ours.size()) return false;
    for (size_t i = 0; i < ours.size(); ++i)
        if (pffName[i] != ours[i] && pffName[i] != '_') return false;
    return true;
}

// The key items are matched by: subject and delivery time (pffexport's
// MessageNNNNN numbers follow the folder's contents table, the walk follows
// node ids, so position does not match).
std::string EnronKey(const std::string& subject, const std::string& delivery) { return subject + "\x1f" + delivery; }

void EnronCompare(const EnronPffItem& pff, const EnronItem& ours) {
    SCOPED_TRACE(pff.folder + " / " + pff.Field("Subject"));
    EXPECT_EQ(ours.type, PST_ITEM_MAIL);
    EXPECT_FALSE(ours.deleted);
    EXPECT_FALSE(ours.lostFound);
    // Both paths start below the store's root folder ("Top of Personal
    // Folders/...").
    EXPECT_EQ(ours.folder, pff.folder);
    // Both drop the subject's marker characters and keep the prefix.
    EXPECT_EQ(ours.subject.value_or(""), pff.Field("Subject"));
    EXPECT_EQ(ours.sentRepresentingName.value_or(""), pff.Field("Sent representing name"));
    EXPECT_EQ(ours.sentRepresentingEmail.value_or(""), pff.Field("Sent representing email address"));
    EXPECT_EQ(ours.senderName.value_or(""), pff.Field("Sender name"));
    EXPECT_EQ(ours.senderEmail.value_or(""), pff.Field("Sender email address"));
    EXPECT_EQ(EnronPffTime(ours.submitTime), pff.Field("Client submit time"));
    EXPECT_EQ(EnronPffTime(ours.deliveryTime), pff.Field("Delivery time"));
    EXPECT_EQ(EnronPffTime(ours.creationTime), pff.Field("Creation time"));
    EXPECT_EQ(EnronPffTime(ours.modificationTime), pff.Field("Modification time"));
    ASSERT_TRUE(pff.body.has_value());
    EXPECT_EQ(ours.body.value_or(""), *pff.body);
    // The item has no recipient list, only the stored display texts; in this
    // file they differ from the recipient table's names (case, quotes), so
    // they are compared with the same properties in pffexport's value dump.
    ASSERT_FALSE(pff.values.empty());
    for (const auto& [id, text] : {std::pair{0x0E04u, ours.displayTo}, std::pair{0x0E03u, ours.displayCc},
                                   std::pair{0x0E02u, ours.displayBcc}}) {
        const auto it = pff.values.find(id);
        const std::string stored = it == pff.values.end()
                                       ? std::string()
                                       : Utf16ToUtf8Text(std::span(reinterpret_cast<const uint8_t*>(it->second.data()),
                                                                   it->second.size()));
        EXPECT_EQ(text.value_or(""), stored) << std::hex << id;
    }
    // Every To recipient pffexport lists is named in the To text (ignoring case).
    const auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    for (const auto& r : pff.recipients) {
        std::string name = lower(r.displayName);
        if (name.size() > 2 && name.front() == '\'' && name.back() == '\'') name = name.substr(1, name.size() - 2);
        const PstText& text = r.type == "To" ? ours.displayTo : r.type == "CC" ? ours.displayCc : ours.displayBcc;
        EXPECT_NE(lower(text.value_or("")).find(name), std::string::npos) << r.type << " " << r.displayName;
    }
    ASSERT_EQ(ours.attachments.size(), pff.attachments.size());
    for (size_t i = 0; i < pff.attachments.size(); ++i) {
        SCOPED_TRACE("attachment " + std::to_string(i + 1) + " " + pff.attachments[i].fileName);
        EXPECT_TRUE(EnronNameMatches(pff.attachments[i].fileName, ours.attachments[i].fileName))
            << ours.attachments[i].fileName;
        ASSERT_TRUE(ours.attachments[i].data.has_value());
        const std::vector<uint8_t>& d = *ours.attachments[i].data;
        EXPECT_TRUE(std::string(d.begin(), d.end()) == pff.attachments[i].bytes)
            << "our " << d.size() << " bytes, pffexport's " << pff.attachments[i].bytes.size();
    }
}

TEST(PstEnronTest, EveryExportedMessageReadsAsPffexportExportsIt) {
    ENRON_REQUIRE_FILE();
    REQUIRE_TOOL("pffexport");
    test::TempDir dir;
    const fs::path base = EnronRunPffexport(kEnronPath, dir.path(), true);
    const std::vector<EnronPffItem> pff = EnronParseExport(fs::path(base.string() + ".export"));
    ASSERT_EQ(pff.size(), 71u);
    // enron.pst has no deleted items: pffexport recovers none.
    EXPECT_TRUE(EnronParseExport(fs::path(base.string() + ".recovered")).empty());

    std::vector<EnronItem> ours;
    std::string error;
    ASSERT_TRUE(EnronWalk(kEnronPath, true, ours, error)) << error;

    std::multimap<std::string, const EnronItem*> byKey;
    for (const EnronItem& item : ours) {
        EXPECT_FALSE(item.deleted) << item.subject.value_or("");
        byKey.emplace(EnronKey(item.subject.value_or(""), EnronPffTime(item.deliveryTime)), &item);
    }
    size_t attachments = 0;
    for (const EnronPffItem& p : pff) {
        const auto it = byKey.find(EnronKey(p.Field("Subject"), p.Field("Delivery time")));
        if (it == byKey.end()) {
            ADD_FAILURE() << "not listed: " << p.folder << " / " << p.Field("Subject");
            continue;
        }
        EnronCompare(p, *it->second);
        attachments += p.attachments.size();
        byKey.erase(it);
    }
    EXPECT_GT(attachments, 60u);
    // Nothing listed beyond pffexport's messages.
    for (const auto& [key, item] : byKey) ADD_FAILURE() << "only ours: " << item->folder << " / " << key;
}

TEST(PstEnronTest, DeletedOnlyWalkListsNothing) {
    ENRON_REQUIRE_FILE();
    std::vector<EnronItem> ours;
    std::string error;
    ASSERT_TRUE(EnronWalk(kEnronPath, false, ours, error)) << error;
    EXPECT_TRUE(ours.empty()) << ours.size() << " items, first: " << ours.front().subject.value_or("");
}

// test_sample.pst: four mails were moved (each got a new node id and the
// old id left the node tree while its entry stayed in a leaf page), and an
// appointment was changed (a stale leaf page still names its older data
// block, which the block tree no longer holds, under its live id). The walk
// reports exactly those four mails deleted, and the deleted-only walk and the
// full one agree; the appointment's older version is its past, not a deleted
// item: the full walk lists the appointment once, live. pffexport recovers
// three of the mails (and the older appointment, as an item of its own);
// the fourth moved mail it does not recover, though it exports its live copy.
TEST(PstEnronTest, SampleRecoveredItemsAreTheDeletedOnes) {
    const fs::path sample = test::SharedDir() / "fixtures" / "pst" / "test_sample.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there";
    REQUIRE_TOOL("pffexport");
    test::TempDir dir;
    const fs::path base = EnronRunPffexport(sample, dir.path(), false);
    // Recovered item directories (not folders); two versions of one item
    // share subject and delivery time and count once.
    std::set<std::string> recovered;
    for (const EnronPffItem& p : EnronParseExport(fs::path(base.string() + ".recovered")))
        recovered.insert(EnronKey(p.Field("Subject"), p.Field("Delivery time")));
    std::set<std::string> exported;
    for (const EnronPffItem& p : EnronParseExport(fs::path(base.string() + ".export")))
        exported.insert(EnronKey(p.Field("Subject"), p.Field("Delivery time")));
    const std::string appointment = EnronKey("Updated: Olympus training for new hires",
                                             "Aug 24, 2004 19:42:33.271000000 UTC");
    const std::string movedMail = EnronKey(
        "Re: Solicita documenta\xC3\xA7\xC3\xA3o para contrato de est\xC3\xA1gio na DITEC/PF.",
        "Mar 29, 2021 10:57:55.000000000 UTC");
    ASSERT_EQ(recovered.size(), 4u);
    ASSERT_EQ(recovered.count(appointment), 1u);
    ASSERT_EQ(recovered.count(movedMail), 0u);
    ASSERT_EQ(exported.count(movedMail), 1u);
    ASSERT_EQ(exported.count(appointment), 1u);
    std::set<std::string> expected = recovered;
    expected.erase(appointment);
    expected.insert(movedMail);

    std::vector<EnronItem> deletedOnly, all;
    std::string error;
    ASSERT_TRUE(EnronWalk(sample, false, deletedOnly, error)) << error;
    ASSERT_TRUE(EnronWalk(sample, true, all, error)) << error;

    std::set<std::string> deleted;
    std::set<std::pair<uint64_t, std::string>> deletedItems;
    for (const EnronItem& item : deletedOnly) {
        EXPECT_TRUE(item.deleted);
        const std::string key = EnronKey(item.subject.value_or(""), EnronPffTime(item.deliveryTime));
        EXPECT_EQ(item.type, PST_ITEM_MAIL) << key;
        deleted.insert(key);
        deletedItems.insert({item.nid, key});
    }
    EXPECT_EQ(deletedOnly.size(), 4u);
    EXPECT_EQ(deletedItems.size(), 4u);
    EXPECT_EQ(deleted, expected);
    // The full walk flags the same items deleted; the live copies of the
    // moved mails and the appointment (once) are live.
    std::set<std::pair<uint64_t, std::string>> deletedInAll;
    std::multiset<std::string> live;
    for (const EnronItem& item : all) {
        const std::string key = EnronKey(item.subject.value_or(""), EnronPffTime(item.deliveryTime));
        if (item.deleted) deletedInAll.insert({item.nid, key});
        else live.insert(key);
    }
    EXPECT_EQ(deletedInAll, deletedItems);
    for (const std::string& key : expected) EXPECT_EQ(live.count(key), 1u) << key;
    // Every item once: no node id is listed twice, the appointment's
    // included (its live version, in the calendar, and its copies kept in
    // the deleted-items folder, under ids of their own).
    std::set<uint64_t> nids;
    for (const EnronItem& item : all) EXPECT_TRUE(nids.insert(item.nid).second) << std::hex << item.nid;
    EXPECT_GE(live.count(appointment), 1u);
}

}  // namespace
}  // namespace morvane::pst
