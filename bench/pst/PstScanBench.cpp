// bench_pst_scan [MiB=1024] [DIR=/tmp] [--timeout SEC] [--cold] [--keep]
//                [--file PST]
// Generates a Unicode PST of about MiB (many folders, mails of mixed
// length with recipients, some with attachments of a few KiB, a few deleted
// ones), then in the same run reads it with the raw scan (in a forked child),
// `pffexport -m all` and `readpst`, and prints for each: wall time, MB/s,
// bytes read (rchar and read_bytes of /proc/PID/io, read just before the
// child is reaped), and peak RSS (ru_maxrss from wait4). The file sits in the
// page cache for every reader unless --cold, which evicts it before each
// one. Peers still running after --timeout seconds are killed and shown as
// such. --file reads an existing PST instead of generating one. Removes its
// files unless --keep.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "PstGen.h"
#include "pst/PstIndex.h"
#include "pst/PstLayout.h"
#include "pst/PstScanner.h"

namespace fs = std::filesystem;
using namespace morvane;
using Clock = std::chrono::steady_clock;
using morvane::bench::BenchRandom;
using morvane::bench::BenchSeconds;
using morvane::bench::ExecWithLog;

namespace {

// A double, so byte counts divided by it keep their fraction in the printed tables.
constexpr double kPstBenchMiB = 1024.0 * 1024.0;

// ---- the generated file ---------------------------------------------------

constexpr const char* kPstBenchWords[] = {
    "the",      "meeting",  "report",   "budget",  "quarter", "please",   "review",   "attached", "draft",
    "customer", "schedule", "project",  "update",  "team",    "deadline", "contract", "invoice",  "numbers",
    "thanks",   "regards",  "tomorrow", "morning", "office",  "call",     "agenda",   "minutes",  "proposal",
    "and",      "for",      "with",     "from",    "about",   "we",       "should",   "will",     "can",
    "next",     "week",     "some",     "changes", "before",  "after",    "final",    "version",  "approved",
    "shipment", "delayed",  "pricing",  "offer",   "summary", "notes",    "question", "answer",   "issue",
    "fixed",    "release",  "server",   "backup",  "travel",  "expenses", "hotel",    "flight",   "lunch"};
// Taken from the array itself, so the word list can grow or shrink without touching the code that
// picks from it. Such a change does alter which words a given draw selects.
constexpr size_t kPstBenchWordCount = sizeof(kPstBenchWords) / sizeof(kPstBenchWords[0]);

struct PstBenchPerson {
    const char* name;
    const char* email;
};
constexpr PstBenchPerson kPstBenchPeople[] = {
    {"Alice Archer", "alice.archer@example.com"}, {"Bob Brenner", "bob.brenner@example.org"},
    {"Carol Crane", "carol.crane@example.net"},   {"Dana Dorsey", "dana.dorsey@example.com"},
    {"Eve Ellis", "eve.ellis@example.com"},       {"Frank Fisher", "frank.fisher@example.org"},
    {"Grace Gill", "grace.gill@example.net"},     {"Hugo Hart", "hugo.hart@example.com"},
    {"Ines Iver", "ines.iver@example.org"},       {"Jon Jarvis", "jon.jarvis@example.com"},
    {"Kara Kent", "kara.kent@example.net"},       {"Liam Lowe", "liam.lowe@example.com"},
    {"Mona Marsh", "mona.marsh@example.org"},     {"Nils Nord", "nils.nord@example.com"},
    {"Olga Orr", "olga.orr@example.net"},         {"Paul Pike", "paul.pike@example.com"}};
constexpr size_t kPstBenchPeopleCount = sizeof(kPstBenchPeople) / sizeof(kPstBenchPeople[0]);

constexpr const char* kPstBenchSubjects[] = {
    "Quarterly report draft", "Lunch on Friday",    "Photos from the trip", "Invoice",
    "Contract renewal",       "Server maintenance", "Travel plans",         "Meeting minutes",
    "Budget review",          "Release notes",      "Customer question",    "Weekly update"};
constexpr size_t kPstBenchSubjectCount = sizeof(kPstBenchSubjects) / sizeof(kPstBenchSubjects[0]);

// Bytes a mail adds to the file besides its body and attachment data: the
// property heap, recipient and attachment tables, tree entries, trailers.
// Tuned so that the file comes out near the size asked for.
constexpr uint64_t kPstBenchMailOverhead = 1450;

// Builds text of at least chars characters by adding whole words until the length is reached, so
// it may end in the middle of a sentence. The last word may overshoot by 13 at most: from chars -
// 1, a leading space, a word of 8 letters and the 5 characters of a paragraph end. The 16 spare
// characters reserved below cover that without a reallocation.
std::string PstBenchText(BenchRandom& rnd, size_t chars) {
    std::string s;
    s.reserve(chars + 16);
    size_t sentence = 0;
    while (s.size() < chars) {
        const char* w = kPstBenchWords[rnd.Next() % kPstBenchWordCount];
        if (sentence == 0 && !s.empty()) s += ' ';
        s += w;
        // The limit is drawn again after each word, not once per sentence, so sentence lengths
        // vary and lean towards the short end of the range.
        if (++sentence >= rnd.Range(6, 16)) {
            s += rnd.Chance(15) ? ".\r\n\r\n" : ". ";
            sentence = 0;
        } else {
            s += ' ';
        }
    }
    return s;
}

// Fills the buffer from 64-bit draws, low byte first. The inner bound handles sizes that are not a
// multiple of 8: for size 10 the first draw gives 8 bytes, the second gives 2 and its rest is
// dropped.
std::vector<uint8_t> PstBenchBytes(BenchRandom& rnd, size_t size) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = rnd.Next();
        for (size_t k = 0; k < 8 && i + k < size; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
}

// What PstBenchSpec put into the file. It is filled in the generating child, whose memory the
// parent can't see, so the numbers travel back as text lines through the pipe.
struct PstBenchGenCounts {
    uint64_t mails = 0;
    uint64_t deleted = 0;
    uint64_t attachments = 0;
    uint64_t folders = 0;
};

// A folder tree like a few years of one person's mail: Inbox with project
// and customer folders, Sent Items, Drafts, Deleted Items, and an archive by
// year and quarter; mails spread over all of them, the Inbox busiest.
test::PstGenSpec PstBenchSpec(uint64_t targetBytes, PstBenchGenCounts& counts) {
    test::PstGenSpec spec;
    // Must stay the Unicode format, because the scan in main uses CPstScannerUnicode on this file.
    spec.format = test::PstGenFormat::Unicode;
    spec.crypt = test::PstGenCrypt::Permute;
    spec.storeName = "Benchmark Mailbox";

    auto folder = [](const char* name) {
        test::PstGenFolder f;
        f.name = name;
        return f;
    };
    // The tree is built from the leaves up: push_back stores a copy, so a folder must have all its
    // subfolders before it is added to its parent. Anything added to the local variable afterwards
    // would not reach the spec.
    test::PstGenFolder inbox = folder("Inbox");
    test::PstGenFolder projects = folder("Projects");
    for (const char* p : {"Alpha", "Beta", "Gamma", "Delta", "Migration", "Website"})
        projects.subfolders.push_back(folder(p));
    inbox.subfolders.push_back(projects);
    test::PstGenFolder customers = folder("Customers");
    for (const char* c : {"Acme", "Globex", "Initech", "Umbrella", "Hooli", "Stark"})
        customers.subfolders.push_back(folder(c));
    inbox.subfolders.push_back(customers);
    for (const char* n : {"Newsletters", "Receipts", "Travel", "HR"}) inbox.subfolders.push_back(folder(n));
    spec.folders.push_back(inbox);
    for (const char* n : {"Sent Items", "Drafts", "Deleted Items", "Junk E-mail"}) spec.folders.push_back(folder(n));
    test::PstGenFolder archive = folder("Archive");
    // Eight years of four quarters each: with the Archive folder itself this makes 41 of the 64
    // folders in the tree.
    for (int year = 2016; year <= 2023; ++year) {
        test::PstGenFolder y;
        y.name = std::to_string(year);
        for (int q = 1; q <= 4; ++q) y.subfolders.push_back(folder(("Q" + std::to_string(q)).c_str()));
        archive.subfolders.push_back(y);
    }
    spec.folders.push_back(archive);

    // Every folder, with a weight for how many mails it gets. The tree is
    // final here, so the pointers stay valid while messages are added.
    struct Slot {
        test::PstGenFolder* folder;
        unsigned weight;
    };
    std::vector<Slot> slots;
    // A std::function, because the lambda has to call itself by name. Each level gets half its
    // parent's weight but at least 1, so that no folder is left out of the draw: the Inbox has 12,
    // Projects 6 and Alpha 3, while Archive has 6, a year 3 and a quarter 1.
    std::function<void(test::PstGenFolder&, unsigned)> collect = [&](test::PstGenFolder& f, unsigned weight) {
        slots.push_back({&f, weight});
        for (auto& sub : f.subfolders) collect(sub, weight > 1 ? weight / 2 : 1);
    };
    // The indexes follow the order in which the top folders were pushed above, so a folder
    // inserted there shifts the weights here.
    collect(spec.folders[0], 12);  // Inbox
    collect(spec.folders[1], 6);   // Sent Items
    collect(spec.folders[2], 1);   // Drafts
    collect(spec.folders[3], 3);   // Deleted Items
    collect(spec.folders[4], 2);   // Junk E-mail
    collect(spec.folders[5], 6);   // Archive and its years
    unsigned weightSum = 0;
    // With the weights above the sum is 158: 84 for the Inbox tree, 12 for the four plain folders
    // and 62 for the archive. The Inbox itself thus gets 12 of 158 mails on average, about 8 in
    // 100.
    for (const Slot& s : slots) weightSum += s.weight;
    counts.folders = slots.size();

    // The seed is a constant, not taken from the clock or the process. The draws below share this
    // one generator, so adding, removing or reordering one changes what the later mails are made
    // of.
    BenchRandom rnd(0x5EED2024);
    // The file size is estimated while the mails are described, since nothing is written yet. It
    // starts at 82944 bytes, far below the smallest target main accepts (1 MiB), so the loop runs
    // at least once; it can pass the target by no more than the last mail's estimate.
    uint64_t estimate = 0x4400 + 64 * 1024;  // header, maps, store and folder objects
    while (estimate < targetBytes) {
        test::PstGenMessage m;
        const PstBenchPerson& from = kPstBenchPeople[rnd.Next() % kPstBenchPeopleCount];
        // The running number makes each subject differ even though the texts come from a short
        // list. The counter is raised at the end of the loop, hence the + 1.
        m.subject = std::string(kPstBenchSubjects[rnd.Next() % kPstBenchSubjectCount]) + " #" +
                    std::to_string(counts.mails + 1);
        if (rnd.Chance(25)) m.subject = "Re: " + m.subject;
        m.senderName = from.name;
        m.senderEmail = from.email;
        // One draw selects the length class: 60 in 100 mails are short, 30 medium and 10 long.
        const unsigned kind = static_cast<unsigned>(rnd.Next() % 100);
        const size_t chars = kind < 60   ? rnd.Range(300, 2000)
                             : kind < 90 ? rnd.Range(2000, 8000)
                                         : rnd.Range(8000, 30000);
        m.body = PstBenchText(rnd, chars);
        m.deliveryTime = 0x01D2000000000000ull + rnd.Range(0, 0x7FFFFFFFFFFFull);
        const size_t recipients = rnd.Range(1, 4);
        for (size_t r = 0; r < recipients; ++r) {
            const PstBenchPerson& to = kPstBenchPeople[rnd.Next() % kPstBenchPeopleCount];
            // The first recipient gets type 1 whatever the draws say, so each mail has at least
            // one of that type; the others get a drawn type.
            m.recipients.push_back({to.name, to.email, r == 0 ? 1 : static_cast<int32_t>(rnd.Range(1, 2))});
        }
        // The body counts twice because a Unicode PST stores text in 16-bit units and the words
        // are plain ASCII. A body of 1000 characters with two recipients is estimated at 2000 +
        // 1450 + 240 = 3690 bytes. This must be worked out before the mail is moved into its
        // folder, which leaves m unusable.
        uint64_t bytes = 2 * m.body.size() + kPstBenchMailOverhead + 120 * recipients;
        if (rnd.Chance(20)) {
            const size_t n = rnd.Chance(25) ? 2 : 1;
            for (size_t a = 0; a < n; ++a) {
                test::PstGenAttachment att;
                const size_t size = rnd.Range(2 * 1024, 8 * 1024);
                att.filename = "file-" + std::to_string(counts.mails + 1) + "-" + std::to_string(a) +
                               (rnd.Chance(50) ? ".pdf" : ".jpg");
                // Derived from the name just drawn, so extension and type agree.
                att.mimeType = att.filename.ends_with(".pdf") ? "application/pdf" : "image/jpeg";
                att.data = PstBenchBytes(rnd, size);
                // The 600 stands for what an attachment adds besides its data, as the mail
                // overhead does for a mail.
                bytes += size + 600;
                ++counts.attachments;
                m.attachments.push_back(std::move(att));
            }
        }
        // A deleted mail is still handed to the generator, put in a folder and counted in mails
        // and in the size estimate; the deleted counter is a subset of mails, not an addition to
        // them.
        if (rnd.Chance(2)) {
            m.deleted = true;
            ++counts.deleted;
        }
        // Pick a folder by weight.
        unsigned pick = static_cast<unsigned>(rnd.Next() % weightSum);
        // Walks the slots, taking off each weight until the rest falls inside one. With the first
        // weights 12 and 6, a pick of 13 passes the Inbox, leaves 1 and lands in Projects. Since
        // pick starts below the sum of all weights, the walk ends before the last slot is passed.
        size_t at = 0;
        while (pick >= slots[at].weight) pick -= slots[at++].weight;
        slots[at].folder->messages.push_back(std::move(m));
        ++counts.mails;
        estimate += bytes;
    }
    return spec;
}

// ---- child processes ------------------------------------------------------

struct PstBenchRun {
    // Stays false when the pipe or the fork failed; the other fields then keep their defaults and
    // the table says so.
    bool started = false;
    bool timedOut = false;
    int status = -1;  // exit code, or 128 + signal
    double seconds = 0;
    uint64_t rchar = 0;
    uint64_t readBytes = 0;
    // The high-water mark from wait4 in KiB, known after the child has been reaped.
    long maxRssKiB = 0;
    std::string output;  // what an in-process child sent back
};

// rchar and read_bytes of a child that has exited but is not reaped yet.
void PstBenchReadIo(pid_t pid, PstBenchRun& run) {
    // This entry vanishes when the child is reaped, so the call has to come before wait4. If it
    // can't be read, both counts stay 0. The extraction splits on blanks and keeps the colon in
    // the key, which is why the names compared below end in one.
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") run.rchar = value;
        if (key == "read_bytes:") run.readBytes = value;
    }
}

// Waits for pid to exit (without reaping it) for at most timeoutSeconds
// (0: no limit); true when it exited.
bool PstBenchWaitExit(pid_t pid, double timeoutSeconds, Clock::time_point start) {
    // A pidfd becomes readable when the process exits, so poll can sleep until then. Where the
    // call is not supported it gives -1, and the loop checks every 5 ms instead, which makes the
    // measured time that much coarser.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child as a zombie, so its /proc entry and its resource usage can
        // still be read by the caller. With WNOHANG a running child also gives a result of 0 but
        // leaves si_pid at 0, hence the cleared struct and the comparison with pid.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) {
            if (pidfd >= 0) close(pidfd);
            return true;
        }
        int waitMs = 5;
        if (timeoutSeconds > 0) {
            const double left = timeoutSeconds - BenchSeconds(start, Clock::now());
            if (left <= 0) {
                if (pidfd >= 0) close(pidfd);
                return false;
            }
            // The cast rounds down, so 1 ms is added: with 0.4 ms left poll would otherwise get 0
            // and the loop would spin until the limit. An early wake-up does no harm, as the loop
            // checks the child again.
            waitMs = pidfd >= 0 ? static_cast<int>(left * 1000) + 1 : 5;
        } else if (pidfd >= 0) {
            // Without a limit, poll sleeps until the child exits.
            waitMs = -1;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, waitMs);
        } else {
            usleep(static_cast<useconds_t>(waitMs) * 1000);
        }
    }
}

// Runs body in a forked child (which sends its findings through the fd it
// is given) or, when argv is not empty, the program argv with its output in
// logPath; measures it.
PstBenchRun PstBenchFork(const std::function<void(int)>& body, const std::vector<std::string>& argv,
                         const std::string& logPath, double timeoutSeconds) {
    PstBenchRun run;
    int fds[2] = {-1, -1};
    // Only an in-process body needs the pipe; a program writes to its log. The descriptors stay -1
    // in that case, and the tests further down rely on it.
    if (argv.empty() && pipe(fds) != 0) return run;
    // Fork copies what is still in the stdio buffers, and a child that flushed its copy would
    // print the text a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        if (fds[0] >= 0) close(fds[0]), close(fds[1]);
        return run;
    }
    if (pid == 0) {
        if (argv.empty()) {
            close(fds[0]);
            body(fds[1]);
            close(fds[1]);
            // _exit skips the parent's exit handlers and the copied stdio buffers. The status is 0
            // even when the body's own work failed, so callers look at the ok line it sends rather
            // than at the status.
            _exit(0);
        }
        // This must not return: the child would otherwise go on into the parent's code below.
        ExecWithLog(argv, logPath);
    }
    run.started = true;
    // The parent's copy of the write end has to go, or the read loop at the end would never see
    // the end of the data.
    if (fds[1] >= 0) close(fds[1]);
    // The child writes little (well under a pipe's buffer), so it never
    // blocks on the pipe while we wait for it.
    if (!PstBenchWaitExit(pid, timeoutSeconds, t0)) {
        run.timedOut = true;
        kill(pid, SIGKILL);
        // Waits again, now without a limit, so that the killed child is a zombie and its byte
        // counts are final when they are read.
        PstBenchWaitExit(pid, 0, t0);
    }
    // Taken as soon as the child is gone, before the bookkeeping below; it includes the fork
    // itself, and for a killed child the time until the kill took effect.
    run.seconds = BenchSeconds(t0, Clock::now());
    PstBenchReadIo(pid, run);
    int st = 0;
    rusage ru{};
    // Reaps the child, so nothing that needs its /proc entry may come after this. The usage
    // returned covers this child and the descendants it waited for, not the other readers. A child
    // ended by SIGKILL (9) gets the status 137 below.
    wait4(pid, &st, 0, &ru);
    run.maxRssKiB = ru.ru_maxrss;
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (fds[0] >= 0) {
        char buf[4096];
        // What the child wrote stays in the pipe after its exit, so it can be read here, after the
        // measurement. The loop ends when read gives 0, as no writer is left.
        ssize_t n = 0;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
        close(fds[0]);
    }
    return run;
}

// One write may take fewer bytes than offered, so the rest is sent in further calls. On an error
// it gives up without a word, and the parent finds the remaining fields absent.
void PstBenchSend(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// "key=value" lines sent back by a child.
uint64_t PstBenchField(const std::string& text, const std::string& key) {
    // The leading newline ties the key to the start of a line; the same newline is put before the
    // text so that the first line matches too. The position therefore counts one character more
    // than in text: for "ok=1" it is 0, and 0 + 2 + 1 = 3 points at the digit. An absent key gives
    // 0, just like a stored 0.
    const std::string k = "\n" + key + "=";
    const size_t at = ("\n" + text).find(k);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
}

std::string PstBenchTextField(const std::string& text, const std::string& key) {
    const std::string k = "\n" + key + "=";
    const std::string all = "\n" + text;
    const size_t at = all.find(k);
    if (at == std::string::npos) return {};
    // The value runs to the end of its line, so an error text of several lines is cut after the
    // first. When no newline follows, the length becomes huge and substr stops at the end of the
    // string.
    const size_t from = at + k.size();
    return all.substr(from, all.find('\n', from) - from);
}

// The current resident set of this process, not its peak; 0 when the line is not found. The number
// is parsed from behind the six characters of the label.
long PstBenchSelfRssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Drops the file's pages from the page cache, so the next reader reads the disk.
void PstBenchEvict(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    // POSIX_FADV_DONTNEED leaves dirty pages in the cache, so a file that was just generated has
    // to reach the disk first. The length 0 in the next call means up to the end of the file.
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// The time is passed apart from the run because the raw scan reports the time of ScanFile alone,
// while the programs are judged by their wall time.
void PstBenchRow(const char* name, const PstBenchRun& run, double seconds, uint64_t fileSize,
                 const std::string& failure) {
    // The order of the tests matters: a child killed at the limit also has a nonzero status, so
    // the timeout is looked at before it. Status 127 is read as a program that could not be found.
    std::string result;
    if (!run.started) result = "not started";
    else if (run.timedOut) result = "killed after timeout";
    else if (run.status == 127) result = "not installed";
    else if (run.status != 0) result = "exit " + std::to_string(run.status);
    else result = failure.empty() ? "ok" : failure;
    // Speed is in millions of bytes per second while the other columns are in MiB: a file of 1024
    // MiB read in 10 s shows as 107.4 MB/s. Both divisions are guarded against zero.
    std::printf("%-22s %9.2f %9.1f %11.1f %6.2f %10.1f %10.1f  %s\n", name, seconds,
                seconds > 0 ? fileSize / 1e6 / seconds : 0.0, run.rchar / kPstBenchMiB,
                fileSize ? static_cast<double>(run.rchar) / static_cast<double>(fileSize) : 0.0,
                run.readBytes / kPstBenchMiB, run.maxRssKiB / 1024.0, result.c_str());
}

void PstBenchUsage() {
    std::fprintf(stderr,
                 "usage: bench_pst_scan [MiB=1024] [DIR=/tmp] [--timeout SEC] [--cold] [--keep] [--file PST]\n");
}

}  // namespace

int main(int argc, char** argv) {
    long mib = 1024;
    std::string dir = "/tmp";
    std::string existing;
    double timeout = 3600;
    bool cold = false;
    bool keep = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails this test, and its leading dash keeps
        // it from being taken as a positional argument, so it ends in the usage text.
        if (a == "--timeout" && i + 1 < argc) {
            timeout = std::atof(argv[++i]);
        } else if (a == "--file" && i + 1 < argc) {
            existing = argv[++i];
        } else if (a == "--cold") {
            cold = true;
        } else if (a == "--keep") {
            keep = true;
        } else if (!a.empty() && a[0] != '-' && positional == 0) {
            mib = std::atol(a.c_str());
            ++positional;
        } else if (!a.empty() && a[0] != '-' && positional == 1) {
            dir = a;
            ++positional;
        } else {
            PstBenchUsage();
            return 2;
        }
    }
    // Text that is not a number gives 0 from atol and is turned away here. A timeout of 0 is
    // accepted and means no limit.
    if (mib <= 0 || mib > 65536 || timeout < 0) {
        PstBenchUsage();
        return 2;
    }
    // The process id keeps runs that share a directory apart. A folder left by an earlier process
    // with the same id is removed before this one is made.
    const fs::path work = fs::path(dir) / ("bench_pst_scan." + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    if (ec) {
        std::fprintf(stderr, "bench_pst_scan: cannot create %s: %s\n", work.c_str(), ec.message().c_str());
        return 1;
    }
    const std::string pst = existing.empty() ? (work / "mailbox.pst").string() : existing;
    int status = 0;

    // Generation runs in a child of its own, so that this process stays small
    // and the children forked below start from a small resident set.
    if (existing.empty()) {
        // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824. The cast comes first so
        // that the shift is done in 64 bits.
        const uint64_t target = static_cast<uint64_t>(mib) << 20;
        std::printf("generating a Unicode PST of about %ld MiB in %s ...\n", mib, work.c_str());
        const PstBenchRun gen = PstBenchFork(
            [&](int fd) {
                PstBenchGenCounts counts;
                const auto t0 = Clock::now();
                const test::PstGenSpec spec = PstBenchSpec(target, counts);
                const auto t1 = Clock::now();
                std::string error;
                test::PstGenReport report;
                const bool ok = test::Write(pst, spec, error, &report);
                const auto t2 = Clock::now();
                // The lines here and the PstBenchField calls below are tied by their key names
                // alone; a key changed on one side only reads as 0 on the other. The final newline
                // ends the last value.
                PstBenchSend(
                    fd, "ok=" + std::to_string(ok ? 1 : 0) + "\nerror=" + error +
                            "\nmails=" + std::to_string(counts.mails) + "\ndeleted=" + std::to_string(counts.deleted) +
                            "\nattachments=" + std::to_string(counts.attachments) + "\nfolders=" +
                            std::to_string(counts.folders) + "\nnodes=" + std::to_string(report.nodes.size()) +
                            "\nblocks=" + std::to_string(report.blockCount) + "\nnbtLevels=" +
                            std::to_string(report.nbtLevels) + "\nbbtLevels=" + std::to_string(report.bbtLevels) +
                            "\nbuildMs=" + std::to_string(static_cast<uint64_t>(BenchSeconds(t0, t1) * 1000)) +
                            "\nwriteMs=" + std::to_string(static_cast<uint64_t>(BenchSeconds(t1, t2) * 1000)) + "\n");
            },
            {}, {}, 0);
        // Covers a Write that failed as well as a child that died before it sent anything, since
        // an absent ok reads as 0. In the second case the error text is empty and the status tells
        // what happened.
        if (PstBenchField(gen.output, "ok") != 1) {
            std::fprintf(stderr, "bench_pst_scan: generating failed (status %d): %s\n", gen.status,
                         PstBenchTextField(gen.output, "error").c_str());
            fs::remove_all(work, ec);
            return 1;
        }
        std::printf("generated in %.1f s (describing %.1f s, writing %.1f s), generator peak RSS %.0f MiB\n",
                    gen.seconds, PstBenchField(gen.output, "buildMs") / 1000.0,
                    PstBenchField(gen.output, "writeMs") / 1000.0, gen.maxRssKiB / 1024.0);
        std::printf("content: %llu folders, %llu mails (%llu deleted: blocks kept, node gone), %llu attachments\n",
                    static_cast<unsigned long long>(PstBenchField(gen.output, "folders")),
                    static_cast<unsigned long long>(PstBenchField(gen.output, "mails")),
                    static_cast<unsigned long long>(PstBenchField(gen.output, "deleted")),
                    static_cast<unsigned long long>(PstBenchField(gen.output, "attachments")));
        std::printf("written:  %llu nodes, %llu blocks in the BBT, NBT %llu levels, BBT %llu levels\n",
                    static_cast<unsigned long long>(PstBenchField(gen.output, "nodes")),
                    static_cast<unsigned long long>(PstBenchField(gen.output, "blocks")),
                    static_cast<unsigned long long>(PstBenchField(gen.output, "nbtLevels")),
                    static_cast<unsigned long long>(PstBenchField(gen.output, "bbtLevels")));
    }
    // Also the first check that a file given with --file exists. The message is printed before the
    // clean-up, which overwrites ec.
    const uint64_t fileSize = fs::file_size(pst, ec);
    if (ec) {
        std::fprintf(stderr, "bench_pst_scan: %s: %s\n", pst.c_str(), ec.message().c_str());
        fs::remove_all(work, ec);
        return 1;
    }
    std::printf("file:     %s, %llu bytes (%.1f MiB)\n", pst.c_str(), static_cast<unsigned long long>(fileSize),
                fileSize / kPstBenchMiB);
    std::printf("cache:    %s\n\n", cold ? "evicted before each reader (--cold)" : "warm (file in the page cache)");

    // The raw scan, in a forked child: ru_maxrss is then the scan's alone
    // (plus what this small process had when it forked, shown below).
    if (cold) PstBenchEvict(pst);
    // Read right before the fork, because the child starts with these pages and its peak can't be
    // told apart from them.
    const long baseRssKiB = PstBenchSelfRssKiB();
    const PstBenchRun scan = PstBenchFork(
        [&](int fd) {
            pst::PstIndex index;
            pst::CPstScannerUnicode scanner;
            std::string error;
            const auto t0 = Clock::now();
            // The clock surrounds ScanFile only; the fork, the set-up of the index and the sending
            // of the results are in the child's wall time instead.
            const bool ok = scanner.ScanFile(index, pst, nullptr, &error);
            const auto t1 = Clock::now();
            const pst::PstScanStats& s = scanner.Stats();
            PstBenchSend(
                fd, "ok=" + std::to_string(ok ? 1 : 0) + "\nerror=" + error +
                        "\nus=" + std::to_string(static_cast<uint64_t>(BenchSeconds(t0, t1) * 1e6)) +
                        "\nbytesRead=" + std::to_string(s.bytesRead) + "\nfileSize=" + std::to_string(s.fileSize) +
                        "\nleafPages=" + std::to_string(s.leafPages) + "\nblockCandidates=" +
                        std::to_string(s.blockCandidates) + "\nblocksAccepted=" + std::to_string(s.blocksAccepted) +
                        "\nentries=" + std::to_string(s.entries) + "\nfound=" + std::to_string(index.found.size()) +
                        "\nblocks=" + std::to_string(index.blocks.size()) +
                        "\nblockIds=" + std::to_string(index.blockById.size()) +
                        "\nlive=" + std::to_string(index.live.size()) + "\ncrypt=" + std::to_string(index.cryptMethod) +
                        "\nnbtDepth=" + std::to_string(index.nbtDepth) + "\n");
        },
        {}, {}, 0);
    const bool scanOk = PstBenchField(scan.output, "ok") == 1;
    const double scanSeconds = PstBenchField(scan.output, "us") / 1e6;
    const uint64_t scanBytes = PstBenchField(scan.output, "bytesRead");

    // The peers, each writing into a folder of its own, removed after it.
    const fs::path pffTarget = work / "pffexport";
    // The reader before has filled the page cache again, so one eviction at the start would not be
    // enough for a cold run.
    if (cold) PstBenchEvict(pst);
    const PstBenchRun pff = PstBenchFork({}, {"pffexport", "-q", "-m", "all", "-t", pffTarget.string(), pst},
                                         (work / "pffexport.log").string(), timeout);
    // Done after the run has been measured, so the clean-up costs the peer nothing, and the disk
    // space is free before the next one writes. The name with the suffix is removed as well as the
    // target itself.
    fs::remove_all(work / "pffexport.export", ec);
    fs::remove_all(pffTarget, ec);
    const fs::path readpstOut = work / "readpst";
    // The folder is made before the program starts, outside its measured time.
    fs::create_directories(readpstOut, ec);
    if (cold) PstBenchEvict(pst);
    const PstBenchRun rp = PstBenchFork({}, {"readpst", "-q", "-o", readpstOut.string(), pst},
                                        (work / "readpst.log").string(), timeout);
    fs::remove_all(readpstOut, ec);

    std::printf("%-22s %9s %9s %11s %6s %10s %10s  %s\n", "reader", "wall s", "MB/s", "rchar MiB", "xfile", "disk MiB",
                "peak MiB", "result");
    // A failed scan has no time of its own to show, so the row falls back to the child's wall time
    // and carries the error text.
    PstBenchRow("raw scan (ScanFile)", scan, scanOk ? scanSeconds : scan.seconds, fileSize,
                scanOk ? std::string() : "failed: " + PstBenchTextField(scan.output, "error"));
    PstBenchRow("pffexport -m all", pff, pff.seconds, fileSize, {});
    PstBenchRow("readpst", rp, rp.seconds, fileSize, {});
    std::printf("\n");
    std::printf(
        "rchar: bytes passed through read calls (/proc/PID/io, page cache included); xfile: rchar / file "
        "size;\n");
    std::printf(
        "disk: read_bytes (from storage); peak: ru_maxrss from wait4 (the scan child forked from a "
        "%.1f MiB process).\n",
        baseRssKiB / 1024.0);
    // The scanner's own byte count, which can be held against the kernel's rchar in the table
    // above. The gap between the two times is the fork, the set-up and the exit of the child.
    std::printf("scan:     Stats().bytesRead %llu (%.2f x file), ScanFile %.3f s, child wall %.3f s\n",
                static_cast<unsigned long long>(scanBytes),
                fileSize ? static_cast<double>(scanBytes) / static_cast<double>(fileSize) : 0.0, scanSeconds,
                scan.seconds);
    std::printf(
        "found:    %llu nodes, %llu blocks (%llu distinct ids), %llu live nodes, NBT leaf level %llu, "
        "encryption %llu\n",
        static_cast<unsigned long long>(PstBenchField(scan.output, "found")),
        static_cast<unsigned long long>(PstBenchField(scan.output, "blocks")),
        static_cast<unsigned long long>(PstBenchField(scan.output, "blockIds")),
        static_cast<unsigned long long>(PstBenchField(scan.output, "live")),
        static_cast<unsigned long long>(PstBenchField(scan.output, "nbtDepth")),
        static_cast<unsigned long long>(PstBenchField(scan.output, "crypt")));
    std::printf("stats:    %llu leaf pages, %llu block candidates, %llu blocks accepted, %llu entry versions\n",
                static_cast<unsigned long long>(PstBenchField(scan.output, "leafPages")),
                static_cast<unsigned long long>(PstBenchField(scan.output, "blockCandidates")),
                static_cast<unsigned long long>(PstBenchField(scan.output, "blocksAccepted")),
                static_cast<unsigned long long>(PstBenchField(scan.output, "entries")));
    // The ratios are printed only when all three readers finished with success; a peer that is
    // absent or was stopped early would give a meaningless one. With 50 s for a peer and 2 s for
    // the scan it prints 25.0x.
    if (scanOk && pff.status == 0 && rp.status == 0 && !pff.timedOut && !rp.timedOut)
        std::printf("scan vs pffexport %.1fx faster, vs readpst %.1fx faster\n",
                    scanSeconds > 0 ? pff.seconds / scanSeconds : 0.0,
                    scanSeconds > 0 ? rp.seconds / scanSeconds : 0.0);
    // The raw scan alone decides the exit status here; a peer that failed or ran out of time shows
    // in its row and nowhere else.
    if (!scanOk) status = 1;

    // What is kept are the generated PST, if there is one, and the peers' logs; their exported
    // folders are gone by now. A file given with --file is read where it lies and is not copied
    // into this folder.
    if (keep) std::printf("kept %s\n", work.c_str());
    else fs::remove_all(work, ec);
    return status;
}
