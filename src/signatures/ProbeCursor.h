#pragma once
// Windowed, bounds-checked access to the bytes of a candidate file: every
// probe reads the source through one of these, so no probe indexes a buffer
// it has not checked.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ByteReader.h"
#include "signatures/Probes.h"

namespace morvane::probe {

inline constexpr uint64_t kNoLimit = ~uint64_t{0};

class ProbeCursor {
public:
    // windowBytes: how much is read at a time (a multiple of 512).
    ProbeCursor(const ProbeSource& src, uint64_t startSector, uint32_t windowBytes);

    // Pointer to n bytes at file offset pos, or nullptr when they do not all
    // lie on the source or cannot be read. n is at most 1 MiB.
    const uint8_t* At(uint64_t pos, uint32_t n);
    // Like At(pos, 1), and also the number of bytes readable from pos within
    // the current window.
    const uint8_t* Span(uint64_t pos, uint64_t& available);
    // Bytes from pos to limit (capped at the source's end), at most one
    // window of them, read in one piece: n gets their count. Where that
    // piece cannot be read whole, halves of it are tried, so that what lies
    // before a sector that fails is still given. nullptr when none lie there
    // or they cannot be read.
    const uint8_t* Run(uint64_t pos, uint64_t limit, uint32_t& n);
    // The first offset in [pos, limit) where pattern begins; kNoLimit when
    // it does not, or when the bytes cannot be read.
    uint64_t Find(uint64_t pos, uint64_t limit, std::string_view pattern);
    bool Byte(uint64_t pos, uint8_t& out) {
        const uint8_t* p = At(pos, 1);
        if (!p) return false;
        out = *p;
        return true;
    }

    uint64_t BytesLeft() const { return m_left; }  // bytes from the start to the source's end
    const ProbeSource& Source() const { return m_src; }

private:
    bool Fetch(uint64_t pos, uint32_t n);

    const ProbeSource& m_src;
    uint64_t m_start;
    uint32_t m_windowBytes;
    uint64_t m_left;
    std::vector<uint8_t> m_buf;
    uint64_t m_winPos = 0;    // file offset of m_buf[0]
    uint64_t m_winValid = 0;  // bytes of m_buf that hold source data
    uint64_t m_badFrom = 0;   // a window that could not be read whole
    uint64_t m_badEnd = 0;
};

// Numbers in bytes that At() has checked: read through the program's byte
// reader over exactly the field's width.
inline uint16_t Be16(const uint8_t* p) { return bytes::Be16({p, 2}, 0); }
inline uint32_t Be32(const uint8_t* p) { return bytes::Be32({p, 4}, 0); }
inline uint16_t Le16(const uint8_t* p) { return bytes::Le16({p, 2}, 0); }
inline uint32_t Le32(const uint8_t* p) { return bytes::Le32({p, 4}, 0); }
inline uint64_t Le64(const uint8_t* p) { return bytes::Le64({p, 8}, 0); }

// A size found by walking the file's records may run past the source when
// the file is cut off there: it is cut at the source's end.
inline uint64_t ClampToSource(uint64_t size, uint64_t left) { return size < left ? size : left; }

}  // namespace morvane::probe
