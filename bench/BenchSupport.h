#pragma once
// Small pieces the benchmarks share: a deterministic generator, so every run
// writes the same input, seconds between two clock readings, and the child
// side of running a peer tool with its output kept in a file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane::bench {

// xorshift64*: fast, deterministic, good enough for generated test data.
class BenchRandom {
public:
    explicit BenchRandom(uint64_t seed) : m_x(seed ? seed : 1) {}
    uint64_t Next() {
        m_x ^= m_x >> 12;
        m_x ^= m_x << 25;
        m_x ^= m_x >> 27;
        return m_x * 0x2545F4914F6CDD1Dull;
    }
    // lo..hi inclusive.
    uint64_t Range(uint64_t lo, uint64_t hi) { return lo + Next() % (hi - lo + 1); }
    bool Chance(unsigned percent) { return Next() % 100 < percent; }

private:
    uint64_t m_x;
};

inline double BenchSeconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// In a forked child: stdin from /dev/null, stdout and stderr into the file
// at logPath, then argv run (its program found on PATH). Never returns: exit
// status 127 when the program cannot be started.
[[noreturn]] inline void ExecWithLog(const std::vector<std::string>& argv, const std::string& logPath) {
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (log >= 0) dup2(log, 1), dup2(log, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace morvane::bench
