#pragma once
// The one decoder of NTFS run lists (mapping pairs), for the NTFS engine,
// its $LogFile reader, the lost-volume search and the RAID rating. Inline
// and without allocation: it is on the hot path of every NTFS scan.
//
// Mapping pairs: one pair per run, then a 0 byte. A pair is a header byte
// (low nibble: bytes of the run length, high nibble: bytes of the LCN
// offset), the length (unsigned) and the offset (signed, relative to the
// previous run's LCN; the first run's to 0), both little-endian. An offset
// of 0 bytes is a sparse run (no clusters on the disk).
//
// The callers accept different widths (RunListRules): the engine's run
// table holds fields of up to 4 bytes and sparse runs; the lost-volume
// search reads the $MFT, which has no sparse runs; the RAID rating takes
// any field of up to 8 bytes. A pair outside the rules or past the bytes
// given ends the list as damaged; what each caller keeps of it stays with
// the caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/ByteReader.h"

namespace morvane::ntfs {

inline constexpr uint8_t kRunWidthMask = 0x0F;
inline constexpr unsigned kRunOffsetShift = 4;
inline constexpr uint8_t kRunListEnd = 0x00;
inline constexpr uint8_t RunLengthWidth(uint8_t header) { return header & kRunWidthMask; }
inline constexpr uint8_t RunOffsetWidth(uint8_t header) { return static_cast<uint8_t>(header >> kRunOffsetShift); }

// A field of `width` bytes (1..8) as stored, sign-extended.
constexpr int64_t SignExtendRunField(uint64_t stored, unsigned width) {
    if (width == 0 || width >= 8) return static_cast<int64_t>(stored);
    const unsigned shift = 64 - 8 * width;
    return static_cast<int64_t>(stored << shift) >> shift;
}

// The field widths a caller accepts (bytes; an offset width of 0 is a
// sparse run).
struct RunListRules {
    uint8_t minLengthWidth = 1;
    uint8_t maxLengthWidth = 4;
    uint8_t minOffsetWidth = 0;
    uint8_t maxOffsetWidth = 4;
};

// One pair as stored.
struct RunListPair {
    size_t at = 0;  // its header byte
    uint8_t lengthWidth = 0;
    uint8_t offsetWidth = 0;    // 0: a sparse run
    uint64_t length = 0;        // zero-extended; 0 for a field wider than 8 bytes
    uint64_t storedOffset = 0;  // zero-extended; 0 for a field wider than 8 bytes
    constexpr size_t Size() const { return size_t{1} + lengthWidth + offsetWidth; }
    // The LCN offset, sign-extended (0 for a sparse run).
    constexpr int64_t Delta() const { return offsetWidth == 0 ? 0 : SignExtendRunField(storedOffset, offsetWidth); }
};

// Why a list ended.
enum class RunListStop {
    Terminator,    // the 0 byte: a whole list
    BadWidths,     // a header outside the rules
    PastEnd,       // a pair that runs past the bytes
    NoTerminator,  // the bytes ended before the 0 byte
};

// Reads the pairs from pos in order:
//   RunListReader runs(bytes, pos, rules);
//   while (const auto pair = runs.Next()) ...;
//   if (runs.Stop() != RunListStop::Terminator) ... damaged
class RunListReader {
public:
    constexpr RunListReader(std::span<const uint8_t> bytes, size_t pos, RunListRules rules = {})
        : m_bytes(bytes), m_pos(pos), m_rules(rules) {}

    // The next pair; nothing at the end of the list (Stop() tells why).
    constexpr std::optional<RunListPair> Next() {
        if (m_stopped) return std::nullopt;
        if (m_pos >= m_bytes.size()) return Finish(RunListStop::NoTerminator);
        const uint8_t header = m_bytes[m_pos];
        if (header == kRunListEnd) return Finish(RunListStop::Terminator);
        RunListPair p;
        p.at = m_pos;
        p.lengthWidth = RunLengthWidth(header);
        p.offsetWidth = RunOffsetWidth(header);
        if (p.lengthWidth < m_rules.minLengthWidth || p.lengthWidth > m_rules.maxLengthWidth ||
            p.offsetWidth < m_rules.minOffsetWidth || p.offsetWidth > m_rules.maxOffsetWidth)
            return Finish(RunListStop::BadWidths);
        if (!bytes::Fits(m_bytes, m_pos + 1, size_t{p.lengthWidth} + p.offsetWidth)) return Finish(RunListStop::PastEnd);
        p.length = Field(m_pos + 1, p.lengthWidth);
        p.storedOffset = Field(m_pos + 1 + p.lengthWidth, p.offsetWidth);
        m_pos += p.Size();
        return p;
    }

    constexpr RunListStop Stop() const { return m_stop; }
    // Where the reader stands: after the last pair read, or at the byte that ended the list.
    constexpr size_t Position() const { return m_pos; }

private:
    constexpr std::nullopt_t Finish(RunListStop why) {
        m_stopped = true;
        m_stop = why;
        return std::nullopt;
    }
    constexpr uint64_t Field(size_t at, uint8_t width) const {
        uint64_t v = 0;
        if (width > 8) return 0;
        for (size_t i = 0; i < width; ++i) v |= uint64_t{m_bytes[at + i]} << (8 * i);
        return v;
    }

    std::span<const uint8_t> m_bytes;
    size_t m_pos = 0;
    RunListRules m_rules;
    bool m_stopped = false;
    RunListStop m_stop = RunListStop::Terminator;
};

}  // namespace morvane::ntfs
