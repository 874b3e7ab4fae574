// bench_pst_write [--count N] [--folders K] [--out DIR] [--keep]
// Writes N mails (default 100000) to a new PST the way the export does:
// through the session objects (CreatePstStore with WritePstFile as the store
// writer, folders under "Top of Personal Folders", Items::Add("IPM.Note"),
// subject, To, a 4 KiB plain-text body that differs per mail, the four dates
// set explicitly, Save), then Logoff, which runs the writer. Prints the time
// of building the model (every put and save), of Logoff (the writer), the
// total, output MB/s, and peak memory just before Logoff (VmHWM) and after
// it (ru_maxrss), so that the cost of the model and what the writer adds
// show apart. Then reads the file back: pffinfo when installed (wall time,
// accepted or not), and the program's own reader twice: the raw scan and
// listing walk as the PST screen runs them, and the item reader over the
// file's own node and block trees; each counts the mails and those whose
// subject and body came back unchanged. The body is 4096 ASCII characters
// (8 KiB as UTF-16 in the file, so it always spans two blocks).
// The mails go round-robin into K folders (default 1, "Inbox"). --out puts
// the file in DIR instead of a new temporary directory; the file (and the
// temporary directory) are removed at the end unless --keep. Exits with 1
// when the writer fails or a reader misses or changes a mail.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "PstTestIndex.h"
#include "email/MapiSession.h"
#include "email/PstWriter.h"
#include "pst/PstEngine.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstScanner.h"

namespace fs = std::filesystem;
using namespace morvane;
using Clock = std::chrono::steady_clock;
using morvane::bench::BenchRandom;
using morvane::bench::BenchSeconds;

namespace {

constexpr double kPstWriteBenchMiB = 1024.0 * 1024.0;
constexpr size_t kPstWriteBenchBodyChars = 4096;
constexpr uint64_t kPstWriteBenchDefaultCount = 100000;
constexpr size_t kPstWriteBenchShownMismatches = 5;

// PT_SYSTIME properties set on every mail.
constexpr mapi::PropTag kPstWriteBenchSubmitTime = 0x00390040;    // PR_CLIENT_SUBMIT_TIME
constexpr mapi::PropTag kPstWriteBenchDeliveryTime = 0x0E060040;  // PR_MESSAGE_DELIVERY_TIME
constexpr mapi::PropTag kPstWriteBenchCreationTime = 0x30070040;  // PR_CREATION_TIME
constexpr mapi::PropTag kPstWriteBenchModifiedTime = 0x30080040;  // PR_LAST_MODIFICATION_TIME

// 2024-01-01 00:00:00 UTC as a FILETIME; mail i is submitted i * 2217 s later.
constexpr uint64_t kPstWriteBenchFirstDate = 133485408000000000ull;
constexpr uint64_t kPstWriteBenchDateStep = 2217ull * mapi::kFileTimeTicksPerSecond;
constexpr uint64_t kPstWriteBenchTransit = 30ull * mapi::kFileTimeTicksPerSecond;

constexpr const char* kPstWriteBenchWords[] = {
    "the",      "meeting", "report", "budget",   "quarter", "please",   "review", "attached", "draft",
    "customer", "project", "update", "team",     "invoice", "numbers",  "thanks", "regards",  "tomorrow",
    "office",   "call",    "agenda", "minutes",  "and",     "for",      "with",   "from",     "about",
    "we",       "should",  "will",   "next",     "week",    "changes",  "before", "after",    "final",
    "version",  "pricing", "offer",  "summary",  "notes",   "question", "answer", "issue",    "release",
    "server",   "backup",  "travel", "expenses", "hotel",   "flight",   "lunch",  "schedule", "contract"};
constexpr size_t kPstWriteBenchWordCount = sizeof(kPstWriteBenchWords) / sizeof(kPstWriteBenchWords[0]);

constexpr const char* kPstWriteBenchPeople[] = {"Alice Archer", "Bob Brenner",  "Carol Crane", "Dana Dorsey",
                                                "Eve Ellis",    "Frank Fisher", "Grace Gill",  "Hugo Hart"};
constexpr size_t kPstWriteBenchPeopleCount = sizeof(kPstWriteBenchPeople) / sizeof(kPstWriteBenchPeople[0]);

constexpr const char* kPstWriteBenchTopics[] = {"Quarterly report", "Lunch on Friday", "Invoice",
                                                "Contract renewal", "Travel plans",    "Meeting minutes",
                                                "Budget review",    "Release notes",   "Weekly update"};
constexpr size_t kPstWriteBenchTopicCount = sizeof(kPstWriteBenchTopics) / sizeof(kPstWriteBenchTopics[0]);

// The subject of mail i: "#i" makes it unique and lets the reader find the
// body it should have.
std::string PstWriteBenchSubject(uint64_t i) {
    return std::string(kPstWriteBenchTopics[i % kPstWriteBenchTopicCount]) + " #" + std::to_string(i);
}

std::string PstWriteBenchTo(uint64_t i) {
    return std::string(kPstWriteBenchPeople[i % kPstWriteBenchPeopleCount]) + "; " +
           kPstWriteBenchPeople[(i / kPstWriteBenchPeopleCount + 3) % kPstWriteBenchPeopleCount];
}

// Exactly kPstWriteBenchBodyChars ASCII characters of sentences, different
// for every i.
std::string PstWriteBenchBody(uint64_t i) {
    std::string s = "Mail number " + std::to_string(i) + ".\r\n\r\n";
    s.reserve(kPstWriteBenchBodyChars + 16);
    BenchRandom rnd(i * 0x9E3779B97F4A7C15ull + 1);
    unsigned words = 0;
    while (s.size() < kPstWriteBenchBodyChars) {
        s += kPstWriteBenchWords[rnd.Next() % kPstWriteBenchWordCount];
        if (++words >= 6 + rnd.Next() % 10) {
            s += rnd.Next() % 8 == 0 ? ".\r\n\r\n" : ". ";
            words = 0;
        } else {
            s += ' ';
        }
    }
    s.resize(kPstWriteBenchBodyChars);
    return s;
}

std::u16string PstWriteBenchWide(const std::string& s) { return {s.begin(), s.end()}; }

// A /proc/self/status field in KiB (VmHWM, VmRSS), 0 when absent.
long PstWriteBenchStatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return 0;
}

long PstWriteBenchMaxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// True when name is an executable file in a folder of PATH.
bool PstWriteBenchHaveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    size_t from = 0;
    while (from <= dirs.size()) {
        const size_t to = std::min(dirs.find(':', from), dirs.size());
        const std::string dir = dirs.substr(from, to - from);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

struct PstWriteBenchToolRun {
    bool started = false;
    int status = -1;  // exit code, or 128 + signal
    double seconds = 0;
    std::string output;  // stdout and stderr
};

// Runs argv with stdin from /dev/null, collecting its output.
PstWriteBenchToolRun PstWriteBenchRunTool(const std::vector<std::string>& argv) {
    PstWriteBenchToolRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    std::fflush(stdout);
    std::fflush(stderr);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[1]);
        std::freopen("/dev/null", "r", stdin);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    run.started = true;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    run.seconds = BenchSeconds(t0, Clock::now());
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return run;
}

// The first lines of text, each indented, for a failure message.
std::string PstWriteBenchHead(const std::string& text, size_t lines) {
    std::string out;
    size_t from = 0;
    for (size_t k = 0; k < lines && from < text.size(); ++k) {
        const size_t to = std::min(text.find('\n', from), text.size());
        out += "    " + text.substr(from, to - from) + "\n";
        from = to + 1;
    }
    return out;
}

// text with CR and LF shown as \r and \n, for one-line messages.
std::string PstWriteBenchPrintable(const std::string& text) {
    std::string out;
    for (const char c : text)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// What the own reader found.
struct PstWriteBenchReadBack {
    bool ok = false;
    std::string error;
    double scanSeconds = 0, walkSeconds = 0;
    uint64_t mails = 0;                   // mail items the walk handed on
    uint64_t intact = 0;                  // of those, subject and body as written
    uint64_t deleted = 0;                 // mails the walk took for deleted (none expected)
    uint64_t lostFound = 0;               // mails filed under Lost&Found (none expected)
    uint64_t folders = 0;                 // folder records of the walk
    uint64_t unreadable = 0;              // mails read without a subject or a body
    uint64_t zeroSigBlocks = 0;           // blocks of the file's block tree whose signature is 0
    std::vector<std::string> mismatches;  // the first mails that came back changed
};

// Counts one mail read back into out (see PstWriteBenchReadBack).
void PstWriteBenchCheckMail(const pst::PstItem& item, PstWriteBenchReadBack& out) {
    const pst::PstMailFields* mail = item.pMail.get();
    if (mail == nullptr || !mail->pSubject || !mail->pSubject->pszText || !mail->pszBody) {
        ++out.unreadable;
        return;
    }
    const std::string& subject = *mail->pSubject->pszText;
    const size_t hash = subject.rfind('#');
    if (hash == std::string::npos) return;
    const uint64_t i = std::strtoull(subject.c_str() + hash + 1, nullptr, 10);
    const std::string& body = *mail->pszBody;
    const std::string want = PstWriteBenchBody(i);
    if (subject == PstWriteBenchSubject(i) && body == want) {
        ++out.intact;
    } else if (out.mismatches.size() < kPstWriteBenchShownMismatches) {
        // Where the body read back first differs from the one written.
        size_t at = 0;
        while (at < body.size() && at < want.size() && body[at] == want[at]) ++at;
        const size_t from = at > 16 ? at - 16 : 0;
        out.mismatches.push_back("\"" + subject + "\": body of " + std::to_string(body.size()) + " bytes differs at " +
                                 std::to_string(at) + ": read \"" + PstWriteBenchPrintable(body.substr(from, 40)) +
                                 "\", written \"" + PstWriteBenchPrintable(want.substr(from, 40)) + "\"");
    }
}

class PstWriteBenchSink : public pst::PstListSink {
public:
    explicit PstWriteBenchSink(PstWriteBenchReadBack& out) : m_out(out) {}
    void FolderAdded(const pst::PstFolderRecord&, const pst::PstFolderRecord*) override { ++m_out.folders; }
    void Item(const pst::PstListedItem& listed) override {
        if (listed.item == nullptr || listed.item->nType != pst::PST_ITEM_MAIL) return;
        ++m_out.mails;
        if (listed.deleted) ++m_out.deleted;
        if (listed.lostFound) ++m_out.lostFound;
        PstWriteBenchCheckMail(*listed.item, m_out);
    }

private:
    PstWriteBenchReadBack& m_out;
};

// The raw scan of the file, then the listing walk over every item.
PstWriteBenchReadBack PstWriteBenchReadOwn(const std::string& path) {
    PstWriteBenchReadBack out;
    pst::PstIndex index;
    pst::CPstScannerUnicode scanner;
    const auto t0 = Clock::now();
    if (!scanner.ScanFile(index, path, nullptr, &out.error)) {
        out.error = "scan failed: " + out.error;
        return out;
    }
    const auto t1 = Clock::now();
    out.scanSeconds = BenchSeconds(t0, t1);
    pst::CPstEngineUnicode engine;
    if (!engine.BeginRun(index, path, &out.error)) {
        out.error = "cannot open: " + out.error;
        pst::CPstEngineUnicode::FreeIndex(index);
        return out;
    }
    PstWriteBenchSink sink(out);
    out.ok = engine.WalkItems(sink, true);
    if (!out.ok) out.error = "the walk failed";
    engine.EndRun();
    out.walkSeconds = BenchSeconds(t1, Clock::now());
    pst::CPstEngineUnicode::FreeIndex(index);
    return out;
}

// The same file read through its own node and block trees (no raw scan):
// every mail node decoded by the item reader.
PstWriteBenchReadBack PstWriteBenchReadTrees(const fs::path& path) {
    PstWriteBenchReadBack out;
    const auto t0 = Clock::now();
    test::PstTestFoundIndex<pst::UnicodeLayout> idx;
    if (!idx.Open(path)) {
        out.error = "the node or block tree cannot be read";
        return out;
    }
    // A block whose signature computes to 0 is one the raw scan passes over.
    for (const pst::PstBlockRef& b : idx.index.blocks)
        if (pst::PstComputeSig(b.offset, b.bid) == 0) ++out.zeroSigBlocks;
    for (const auto& [nid, node] : idx.nodes) {
        if ((nid & 0x1F) == 0x02) ++out.folders;
        if ((nid & 0x1F) != 0x04) continue;
        const auto item = idx.Read(nid);
        if (item == nullptr || item->nType != pst::PST_ITEM_MAIL) continue;
        ++out.mails;
        PstWriteBenchCheckMail(*item, out);
    }
    out.walkSeconds = BenchSeconds(t0, Clock::now());
    out.ok = true;
    return out;
}

void PstWriteBenchPrintFound(const PstWriteBenchReadBack& r, uint64_t count) {
    std::printf("%-34s %llu of %llu (%llu with subject and body as written, %llu without either)\n", "  mails found",
                static_cast<unsigned long long>(r.mails), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(r.intact), static_cast<unsigned long long>(r.unreadable));
}

void PstWriteBenchUsage() {
    std::fprintf(stderr, "usage: bench_pst_write [--count N] [--folders K] [--out DIR] [--keep]\n");
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = kPstWriteBenchDefaultCount;
    uint64_t folderCount = 1;
    std::string outDir;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) {
            count = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--folders" && i + 1 < argc) {
            folderCount = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--out" && i + 1 < argc) {
            outDir = argv[++i];
        } else if (a == "--keep") {
            keep = true;
        } else {
            PstWriteBenchUsage();
            return 2;
        }
    }
    if (count == 0 || count > 100000000 || folderCount == 0 || folderCount > 10000) {
        PstWriteBenchUsage();
        return 2;
    }

    // Where the file goes: DIR, or a new private temporary directory.
    fs::path work;
    bool madeWork = false;
    std::error_code ec;
    if (outDir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_pst_write.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::fprintf(stderr, "bench_pst_write: cannot make a temporary directory: %s\n", std::strerror(errno));
            return 1;
        }
        work = tmpl;
        madeWork = true;
    } else {
        work = outDir;
        fs::create_directories(work, ec);
        if (ec) {
            std::fprintf(stderr, "bench_pst_write: cannot create %s: %s\n", work.c_str(), ec.message().c_str());
            return 1;
        }
    }
    const fs::path pstPath = work / ("bench_pst_write-" + std::to_string(count) + ".pst");
    const auto cleanUp = [&] {
        if (keep) return;
        std::error_code ignored;
        if (madeWork) fs::remove_all(work, ignored);
        else fs::remove(pstPath, ignored);
    };
    if (fs::exists(pstPath, ec)) {
        std::fprintf(stderr, "bench_pst_write: %s exists; remove it or choose another --out\n", pstPath.c_str());
        return 1;
    }

    std::printf("writing %llu mails (%zu-character bodies) into %llu folder(s) of %s\n",
                static_cast<unsigned long long>(count), kPstWriteBenchBodyChars,
                static_cast<unsigned long long>(folderCount), pstPath.c_str());
    std::fflush(stdout);
    const long startHwmKiB = PstWriteBenchStatusKiB("VmHWM");

    // The model: every put and save.
    const auto t0 = Clock::now();
    mapi::Session session;
    try {
        session = mapi::Session::CreatePstStore(pstPath, u"Benchmark Mailbox");
        session.SetStoreWriter(mapi::WritePstFile);
        mapi::Folder root = session.GetDefaultStore().GetRootFolder();
        std::vector<mapi::Items> items;
        for (uint64_t f = 0; f < folderCount; ++f) {
            const std::u16string name = f == 0 ? u"Inbox" : PstWriteBenchWide("Folder " + std::to_string(f));
            items.push_back(root.GetFolders().AddFolder(name, u"IPF.Note").GetItems());
        }
        for (uint64_t i = 0; i < count; ++i) {
            mapi::Message m = items[i % folderCount].Add(u"IPM.Note");
            m.SetSubject(PstWriteBenchWide(PstWriteBenchSubject(i)));
            m.SetTo(PstWriteBenchWide(PstWriteBenchTo(i)));
            m.SetBody(PstWriteBenchWide(PstWriteBenchBody(i)));
            const uint64_t submitted = kPstWriteBenchFirstDate + i * kPstWriteBenchDateStep;
            const mapi::FileTime delivered{submitted + kPstWriteBenchTransit};
            m.SetField(kPstWriteBenchSubmitTime, mapi::FileTime{submitted});
            m.SetField(kPstWriteBenchDeliveryTime, delivered);
            m.SetField(kPstWriteBenchCreationTime, delivered);
            m.SetField(kPstWriteBenchModifiedTime, delivered);
            m.SetField(mapi::prop::kMessageFlags, int32_t{mapi::kMsgFlagRead});
            m.Save();
        }
    } catch (const mapi::Error& e) {
        std::fprintf(stderr, "bench_pst_write: building the store failed: %s\n", e.what());
        session = {};
        cleanUp();
        return 1;
    }
    const auto t1 = Clock::now();
    const long modelHwmKiB = PstWriteBenchStatusKiB("VmHWM");
    const long modelRssKiB = PstWriteBenchStatusKiB("VmRSS");

    // The writer.
    std::string writeError;
    try {
        session.Logoff();
    } catch (const mapi::Error& e) {
        writeError = e.what();
    }
    const auto t2 = Clock::now();
    const long writeMaxRssKiB = PstWriteBenchMaxRssKiB();
    session = {};

    const double buildSeconds = BenchSeconds(t0, t1);
    const double logoffSeconds = BenchSeconds(t1, t2);
    const double totalSeconds = BenchSeconds(t0, t2);
    const uint64_t fileSize = writeError.empty() ? fs::file_size(pstPath, ec) : 0;

    std::printf("\n%-34s %llu\n", "mails", static_cast<unsigned long long>(count));
    std::printf("%-34s %llu bytes (%.1f MiB, %.0f bytes a mail)\n", "file size",
                static_cast<unsigned long long>(fileSize), fileSize / kPstWriteBenchMiB,
                static_cast<double>(fileSize) / static_cast<double>(count));
    std::printf("%-34s %9.3f s (%.0f mails/s)\n", "build the model (puts, saves)", buildSeconds,
                buildSeconds > 0 ? count / buildSeconds : 0.0);
    std::printf("%-34s %9.3f s\n", "Logoff (the writer)", logoffSeconds);
    std::printf("%-34s %9.3f s\n", "total", totalSeconds);
    std::printf("%-34s %9.1f MB/s\n", "output (file size / total)",
                totalSeconds > 0 ? fileSize / 1e6 / totalSeconds : 0.0);
    std::printf("%-34s %9.1f MB/s\n", "writer alone (file size / Logoff)",
                logoffSeconds > 0 ? fileSize / 1e6 / logoffSeconds : 0.0);
    std::printf("%-34s %9.1f MiB\n", "peak memory at start (VmHWM)", startHwmKiB / 1024.0);
    std::printf("%-34s %9.1f MiB (resident %.1f MiB)\n", "peak memory before Logoff (VmHWM)", modelHwmKiB / 1024.0,
                modelRssKiB / 1024.0);
    std::printf("%-34s %9.1f MiB (the writer adds %.1f MiB)\n", "peak memory after Logoff (maxrss)",
                writeMaxRssKiB / 1024.0, (writeMaxRssKiB - modelHwmKiB) / 1024.0);
    if (!writeError.empty()) {
        std::printf("\nthe writer failed: %s\n", writeError.c_str());
        cleanUp();
        return 1;
    }

    int status = 0;
    std::printf("\nreading back\n");
    if (PstWriteBenchHaveTool("pffinfo")) {
        const PstWriteBenchToolRun pff = PstWriteBenchRunTool({"pffinfo", pstPath.string()});
        const bool accepted = pff.started && pff.status == 0;
        std::printf("%-34s %9.3f s, %s\n", "pffinfo", pff.seconds,
                    accepted ? "accepted the file" : ("refused it (exit " + std::to_string(pff.status) + ")").c_str());
        if (!accepted) {
            std::printf("%s", PstWriteBenchHead(pff.output, 8).c_str());
            status = 1;
        }
    } else {
        std::printf("%-34s not installed\n", "pffinfo");
    }

    // The program's reader as the PST screen runs it (raw scan, then the
    // listing walk), and its item reader over the file's own trees.
    const PstWriteBenchReadBack own = PstWriteBenchReadOwn(pstPath.string());
    if (!own.ok) {
        std::printf("%-34s failed: %s\n", "own reader (scan + walk)", own.error.c_str());
        status = 1;
    } else {
        std::printf("%-34s %9.3f s scan + %.3f s walk\n", "own reader (scan + walk)", own.scanSeconds, own.walkSeconds);
        PstWriteBenchPrintFound(own, count);
        std::printf("%-34s %llu folders, %llu mails taken for deleted, %llu in Lost&Found\n", "  walk",
                    static_cast<unsigned long long>(own.folders), static_cast<unsigned long long>(own.deleted),
                    static_cast<unsigned long long>(own.lostFound));
        for (const std::string& m : own.mismatches) std::printf("    changed: %s\n", m.c_str());
        if (own.mails != count || own.intact != count || own.deleted != 0 || own.lostFound != 0) status = 1;
    }
    const PstWriteBenchReadBack trees = PstWriteBenchReadTrees(pstPath);
    if (!trees.ok) {
        std::printf("%-34s failed: %s\n", "own item reader (file's trees)", trees.error.c_str());
        status = 1;
    } else {
        std::printf("%-34s %9.3f s\n", "own item reader (file's trees)", trees.walkSeconds);
        PstWriteBenchPrintFound(trees, count);
        std::printf("%-34s %llu folder nodes, %llu blocks with signature 0\n", "  trees",
                    static_cast<unsigned long long>(trees.folders),
                    static_cast<unsigned long long>(trees.zeroSigBlocks));
        for (const std::string& m : trees.mismatches) std::printf("    changed: %s\n", m.c_str());
        if (trees.mails != count || trees.intact != count) status = 1;
    }
    std::printf("%-34s %9.1f MiB\n", "peak memory after reading (maxrss)", PstWriteBenchMaxRssKiB() / 1024.0);

    if (keep) std::printf("\nkept %s\n", pstPath.c_str());
    cleanUp();
    return status;
}
