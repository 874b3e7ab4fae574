#pragma once
// Every fuzz target counts its inputs with CountFuzzInput() and prints its
// rate when the process ends: "N inputs in T s: R inputs/s" on stderr.
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace morvane::fuzz {

class FuzzRate {
public:
    ~FuzzRate() {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        std::fprintf(stderr, "%llu inputs in %.1f s: %.0f inputs/s\n", static_cast<unsigned long long>(m_inputs),
                     seconds, seconds > 0 ? static_cast<double>(m_inputs) / seconds : 0.0);
    }
    void Count() { ++m_inputs; }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    uint64_t m_inputs = 0;
};

// Counts one input; the counter is made at the first and reports at exit.
inline void CountFuzzInput() {
    static FuzzRate rate;
    rate.Count();
}

}  // namespace morvane::fuzz
