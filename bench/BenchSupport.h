#pragma once
// Small pieces the benchmarks share: a deterministic generator, so every run
// writes the same input, and seconds between two clock readings.
#include <chrono>
#include <cstdint>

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

}  // namespace morvane::bench
