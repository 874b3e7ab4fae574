// bench_dbx_scan [MiB=1024] [DIR=/tmp] [--messages N=100000] [--timeout SEC=900]
//                [--cold] [--keep]
// Writes an Outlook Express folder file of about MiB with N deleted messages
// (free-block chains of 1 to a few dozen blocks, every chain contiguous) and
// one live message after every fourth deleted one, then in the same run
// scans it with CDbxEngine::ScanFile (block scan, carver and listing, with a
// sink that only counts) and runs `undbx -r` on it. For each it prints the
// wall time, MB/s, the read system calls and bytes read (from /proc/.../io;
// for undbx read just before it is reaped) and the messages found. The file
// sits in the page cache for both readers unless --cold, which drops it
// before each one. undbx still running after --timeout seconds is killed.
// Removes the file and undbx's output unless --keep.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "dbx/DbxEngine.h"

namespace fs = std::filesystem;
using namespace morvane::dbx;
using Clock = std::chrono::steady_clock;
using morvane::bench::BenchRandom;
using morvane::bench::BenchSeconds;

namespace {

constexpr double kDbxBenchMiB = 1024.0 * 1024.0;
constexpr uint8_t kDbxBenchSignature[] = {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3,
                                          0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0, 0x4F, 0xA3, 0x09, 0xD4};

// ---- the generated file ---------------------------------------------------

// Writes the file front to back through a large buffer.
class DbxBenchWriter {
public:
    explicit DbxBenchWriter(int fd) : m_fd(fd) { m_buf.reserve(kFlush + 0x10000); }
    bool Put(const void* bytes, size_t n) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        m_buf.insert(m_buf.end(), p, p + n);
        m_offset += n;
        return m_buf.size() < kFlush || Flush();
    }
    bool Flush() {
        size_t done = 0;
        while (done < m_buf.size()) {
            const ssize_t w = ::write(m_fd, m_buf.data() + done, m_buf.size() - done);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        m_buf.clear();
        return true;
    }
    uint64_t Offset() const { return m_offset; }

private:
    static constexpr size_t kFlush = 16u << 20;
    int m_fd;
    std::vector<uint8_t> m_buf;
    uint64_t m_offset = 0;
};

void DbxBenchPut32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The text of message n: header lines, then body lines cut from a long
// filler, `bytes` long in all.
std::string DbxBenchText(const std::string& filler, uint64_t n, bool deleted, size_t bytes) {
    const std::string id = std::to_string(n);
    std::string text = "Return-Path: <bench" + id + "@example.org>\r\nReceived: from mx.example.org\r\n";
    text += "From: \"Sender " + id + "\" <s" + id + "@example.org>\r\nTo: r" + std::to_string(n % 97) +
            "@example.org\r\nSubject: " + (deleted ? "deleted " : "kept ") + id + "\r\nDate: Tue, " +
            std::to_string(1 + n % 28) + " Dec 2026 10:" + std::to_string(10 + n % 50) + ":00 +0000\r\nMessage-ID: <" +
            id + "@bench>\r\n\r\n";
    if (text.size() < bytes) {
        const size_t from = (n * 131) % (filler.size() / 2);
        text += filler.substr(from, std::min(bytes - text.size(), filler.size() - from));
    }
    if (text.size() > bytes && bytes >= 2) text.resize(bytes);
    return text;
}

// One chain of `blocks` contiguous blocks from the writer's offset.
bool DbxBenchChain(DbxBenchWriter& w, const std::string& text, uint64_t blocks, bool deleted) {
    const size_t textBytes = deleted ? kDbxFreeText : kDbxLiveText;
    uint8_t block[kDbxBlockStride];
    for (uint64_t i = 0; i < blocks; ++i) {
        std::memset(block, 0, sizeof block);
        const auto self = static_cast<uint32_t>(w.Offset());
        const uint32_t next = i + 1 < blocks ? self + kDbxBlockStride : 0;
        const size_t from = static_cast<size_t>(i) * textBytes;
        const size_t used = from < text.size() ? std::min(textBytes, text.size() - from) : 0;
        if (deleted) {
            DbxBenchPut32(block + 4, kDbxFreeSize);
            DbxBenchPut32(block + 8, kDbxBlockStride);
            DbxBenchPut32(block + 12, next);
            if (used > 0) std::memcpy(block + kDbxFreeHeader, text.data() + from, used);
        } else {
            DbxBenchPut32(block, self);
            DbxBenchPut32(block + 4, kDbxLiveSize);
            DbxBenchPut32(block + 8, static_cast<uint32_t>(used));
            DbxBenchPut32(block + 12, next);
            if (used > 0) std::memcpy(block + kDbxLiveHeader, text.data() + from, used);
        }
        if (!w.Put(block, sizeof block)) return false;
    }
    return true;
}

struct DbxBenchFile {
    uint64_t size = 0;
    uint64_t deleted = 0;
    uint64_t live = 0;
};

bool DbxBenchGenerate(const std::string& path, uint64_t bytes, uint64_t messages, DbxBenchFile& made) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    DbxBenchWriter w(fd);
    std::vector<uint8_t> head(kDbxFirstBlock, 0);
    std::memcpy(head.data(), kDbxBenchSignature, sizeof kDbxBenchSignature);
    bool ok = w.Put(head.data(), head.size());

    std::string filler;
    BenchRandom rnd(0xDB5);
    static const char* const kWords[] = {"meeting", "invoice", "project", "report", "schedule", "budget",
                                         "review",  "update",  "draft",   "client", "contract", "notes"};
    while (filler.size() < (1u << 20)) {
        std::string line;
        while (line.size() < 70) line += std::string(kWords[rnd.Next() % 12]) + " ";
        filler += line + "\r\n";
    }

    // Block counts follow what is left, so that the file ends near its size:
    // a deleted message takes 1 to twice the remaining average, the last
    // one takes the rest.
    const uint64_t blocks = bytes > kDbxFirstBlock ? (bytes - kDbxFirstBlock) / kDbxBlockStride : 0;
    uint64_t left = blocks;
    for (uint64_t n = 0; ok && n < messages && left > 0; ++n) {
        const uint64_t remaining = messages - n;
        const uint64_t liveAhead = remaining / 4 * 2;  // live messages still to come, 2 blocks on average
        const uint64_t average = left > liveAhead + remaining ? (left - liveAhead) / remaining : 1;
        const uint64_t k = remaining == 1 ? left : std::min(left, rnd.Range(1, 2 * average - 1));
        ok = DbxBenchChain(w, DbxBenchText(filler, n, true, k * kDbxFreeText - rnd.Range(0, 400)), k, true);
        left -= k;
        ++made.deleted;
        if (ok && n % 4 == 3 && left > 0) {
            const uint64_t l = std::min(left, rnd.Range(1, 3));
            ok = DbxBenchChain(w, DbxBenchText(filler, n, false, l * kDbxLiveText - rnd.Range(0, 400)), l, false);
            left -= l;
            ++made.live;
        }
    }
    ok = ok && w.Flush();
    made.size = w.Offset();
    ok = ::close(fd) == 0 && ok;
    return ok;
}

void DbxBenchDropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// ---- reading figures ------------------------------------------------------

struct DbxBenchIo {
    uint64_t rchar = 0;  // bytes asked for by read calls
    uint64_t syscr = 0;  // read calls
};

DbxBenchIo DbxBenchReadIo(const std::string& procIo) {
    DbxBenchIo io;
    std::ifstream in(procIo);
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.rchar = value;
        if (key == "syscr:") io.syscr = value;
    }
    return io;
}

class DbxBenchSink : public DbxSink {
public:
    void AddRow(const DbxMailEntry&) override { ++rows; }
    void Progress() override { ++progress; }
    uint64_t rows = 0;
    uint64_t progress = 0;
};

struct DbxBenchResult {
    bool ran = false;
    bool killed = false;
    double seconds = 0;
    DbxBenchIo io;
    uint64_t found = 0;  // deleted messages
    uint64_t live = 0;   // live messages
    uint64_t files = 0;  // files written (undbx)
    std::string note;
};

DbxBenchResult DbxBenchOurs(const std::string& path) {
    DbxBenchResult r;
    DbxBenchSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    DbxData data;
    data.m_strFilePath = path;
    data.m_strFileName = fs::path(path).filename().string();
    const DbxBenchIo before = DbxBenchReadIo("/proc/self/io");
    const auto t0 = Clock::now();
    engine.ScanFile(data);
    const auto t1 = Clock::now();
    const DbxBenchIo after = DbxBenchReadIo("/proc/self/io");
    r.ran = !engine.OpenFailed();
    r.seconds = BenchSeconds(t0, t1);
    r.io = {after.rchar - before.rchar, after.syscr - before.syscr};
    r.found = data.m_vecEntries.size();
    r.live = engine.StartList().size();
    if (engine.StepLimitReached()) r.note = "step limit reached";
    return r;
}

// undbx writes one file per message it can read and one per free block it
// cannot join to a message; the generated subjects tell deleted ("deleted
// N") from live ("kept N") messages in its file names.
void DbxBenchCountEml(const fs::path& dir, DbxBenchResult& r) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".eml") continue;
        ++r.files;
        const std::string name = it->path().filename().string();
        if (name.find("_deleted ") != std::string::npos) ++r.found;
        if (name.find("_kept ") != std::string::npos) ++r.live;
    }
}

DbxBenchResult DbxBenchUndbx(const std::string& path, const fs::path& out, int timeoutSeconds) {
    DbxBenchResult r;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        r.note = "fork failed";
        return r;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execlp("undbx", "undbx", "-v", "0", "-r", path.c_str(), out.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            break;
        }
        if (BenchSeconds(t0, Clock::now()) > timeoutSeconds) {
            ::kill(pid, SIGKILL);
            r.killed = true;
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.seconds = BenchSeconds(t0, Clock::now());
    // The exited child is not reaped yet, so its counters can still be read.
    r.io = DbxBenchReadIo("/proc/" + std::to_string(pid) + "/io");
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.ran = !r.killed && WIFEXITED(status) && WEXITSTATUS(status) != 127;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) r.note = "undbx not found";
    if (r.killed) r.note = "killed after timeout";
    DbxBenchCountEml(out, r);
    return r;
}

void DbxBenchRow(const char* name, const DbxBenchResult& r, uint64_t fileSize) {
    const double mbps = r.seconds > 0 ? static_cast<double>(fileSize) / kDbxBenchMiB / r.seconds : 0;
    std::printf("%-12s %9.2f %9.1f %11llu %10.1f %9llu %9llu %9s  %s\n", name, r.seconds, mbps,
                static_cast<unsigned long long>(r.io.syscr), static_cast<double>(r.io.rchar) / kDbxBenchMiB,
                static_cast<unsigned long long>(r.found), static_cast<unsigned long long>(r.live),
                r.files ? std::to_string(r.files).c_str() : "-", r.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = 1024;
    std::string dir = "/tmp";
    uint64_t messages = 100000;
    int timeout = 900;
    bool cold = false;
    bool keep = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--messages" && i + 1 < argc) {
            messages = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--timeout" && i + 1 < argc) {
            timeout = std::atoi(argv[++i]);
        } else if (a == "--cold") {
            cold = true;
        } else if (a == "--keep") {
            keep = true;
        } else if (positional == 0 && !a.empty() && a[0] != '-') {
            mib = std::strtoull(a.c_str(), nullptr, 10);
            ++positional;
        } else if (positional == 1 && !a.empty() && a[0] != '-') {
            dir = a;
            ++positional;
        } else {
            std::fprintf(stderr,
                         "usage: bench_dbx_scan [MiB=1024] [DIR=/tmp] [--messages N] [--timeout SEC] [--cold] "
                         "[--keep]\n");
            return 2;
        }
    }
    // Offsets in the file are 32-bit.
    if (mib == 0 || mib > 4095 || messages == 0) {
        std::fprintf(stderr, "bench_dbx_scan: MiB must be 1..4095 and N at least 1\n");
        return 2;
    }

    const fs::path work = fs::path(dir) / ("dbx-bench-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(work, ec);
    const std::string file = (work / "bench.dbx").string();

    DbxBenchFile made;
    const auto g0 = Clock::now();
    if (!DbxBenchGenerate(file, mib << 20, messages, made)) {
        std::fprintf(stderr, "bench_dbx_scan: cannot write %s\n", file.c_str());
        fs::remove_all(work, ec);
        return 1;
    }
    const double genSeconds = BenchSeconds(g0, Clock::now());
    std::printf("file %s: %.1f MiB, %llu deleted and %llu live messages, written in %.1f s%s\n", file.c_str(),
                static_cast<double>(made.size) / kDbxBenchMiB, static_cast<unsigned long long>(made.deleted),
                static_cast<unsigned long long>(made.live), genSeconds, cold ? " (cold reads)" : "");

    if (cold) DbxBenchDropCache(file);
    const DbxBenchResult ours = DbxBenchOurs(file);
    if (cold) DbxBenchDropCache(file);
    const DbxBenchResult undbx = DbxBenchUndbx(file, work / "undbx", timeout);

    std::printf("%-12s %9s %9s %11s %10s %9s %9s %9s\n", "reader", "seconds", "MB/s", "read calls", "MiB read",
                "deleted", "live", "files");
    DbxBenchRow("ScanFile", ours, made.size);
    DbxBenchRow("undbx -r", undbx, made.size);
    std::printf(
        "(ScanFile: deleted messages listed and live starts passed over; undbx -r: messages whose file\n"
        " names carry the generated subjects, and every file it wrote, block fragments included)\n");

    if (!keep) {
        fs::remove_all(work, ec);
    } else {
        std::printf("kept %s\n", work.c_str());
    }
    return ours.ran ? 0 : 1;
}
