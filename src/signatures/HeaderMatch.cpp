/*
 * Finds which signature of a header list a block of data carries, trying entries in list order.
 * One search asks the entries themselves; the other compares masked 8-byte values prepared once by
 * the constructor. Both return list indexes, so a caller resumes after a rejected match by passing
 * that index plus one.
 */
#include "signatures/HeaderMatch.h"

#include <cstring>

namespace morvane {

size_t FindFirstMatch(const HeaderList& list, std::span<const uint8_t> unit, size_t from) {
    for (size_t i = from; i < list.size(); ++i) {
        if (list[i].Matches(unit)) return i;
    }
    return kNoHeaderMatch;
}

HeaderMatcher::HeaderMatcher(const HeaderList& list) {
    m_sigs.reserve(list.size());
    for (const HeaderEntry& e : list) {
        // An unusable entry keeps this zero-length slot, so slot i still stands for list entry i.
        Sig s{0, 0, 0, 0};
        if (e.IsUsable()) {
            s.offset = static_cast<uint32_t>(e.m_nSignatureOffset);
            s.length = e.m_nSignatureLength;
            uint8_t bytes[8] = {};
            std::memcpy(bytes, e.m_bySignature.data(), s.length);
            std::memcpy(&s.value, bytes, 8);
            // Mask built from bytes, so it holds in either byte order.
            uint8_t maskBytes[8] = {};
            std::memset(maskBytes, 0xFF, s.length);
            std::memcpy(&s.mask, maskBytes, 8);
            s.value &= s.mask;
        }
        m_sigs.push_back(s);
    }
}

size_t HeaderMatcher::FirstMatch(std::span<const uint8_t> unit, size_t from) const {
    const size_t n = unit.size();
    const uint8_t* d = unit.data();
    for (size_t i = from; i < m_sigs.size(); ++i) {
        const Sig& s = m_sigs[i];
        if (s.length == 0 || s.offset + s.length > n) continue;
        uint64_t v;
        // A full load must fit in the unit: at offset 508 of 512 bytes it would read 4 too many,
        // so only the signature is copied.
        if (s.offset + 8 <= n) {
            std::memcpy(&v, d + s.offset, 8);
        } else {
            uint8_t tmp[8] = {};
            std::memcpy(tmp, d + s.offset, s.length);
            std::memcpy(&v, tmp, 8);
        }
        if ((v & s.mask) == s.value) return i;
    }
    return kNoHeaderMatch;
}

}  // namespace morvane
