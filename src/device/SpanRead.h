#pragma once
// The one read of a span of sectors on a disk that may fail in places: what
// every engine (EngineContext::ReadSpan) and the lost-volume search read
// through. The span is tried whole (in pieces of at most 4 MiB); where that
// fails it is split in halves at unit boundaries down to single units (a
// record, a cluster), and a unit that fails down to single sectors. Exactly
// the sectors that cannot be read are counted, each once however often they
// are asked for, and left as zeros; the result says which units were read
// whole. What an unreadable unit means is the caller's.
//
// A read past a source's end follows the same rule: a read wholly past the
// end fails, and a read that straddles it delivers the sectors before the
// end while those past it fail (the sources refuse a read they cannot
// deliver whole; the split finds the sectors that can be read).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace morvane {

class BlockSource;
class UnreadableSet;

// What a span read read: for each unit of the span, whether every one of its
// sectors was read.
class SpanRead {
public:
    SpanRead() = default;
    explicit SpanRead(size_t units) : m_unread(units, false) {}
    // Whether every sector of the span was read.
    bool Whole() const { return m_failedSectors == 0; }
    size_t Units() const { return m_unread.size(); }
    // Whether unit i (0-based, within the span) was read whole; false past
    // the span.
    bool UnitRead(size_t i) const { return i < m_unread.size() && !m_unread[i]; }
    // Sectors of the span that were not read.
    uint64_t FailedSectors() const { return m_failedSectors; }

private:
    friend SpanRead ReadSpan(const std::function<bool(uint64_t, uint64_t, void*)>&, uint64_t, uint64_t, void*, uint32_t,
                             UnreadableSet&, uint64_t);
    // Sectors [at, at + n) of the span, in units of unit sectors, were not read.
    void Fail(uint64_t at, uint64_t n, uint64_t unit);

    std::vector<bool> m_unread;
    uint64_t m_failedSectors = 0;
};

// Sectors that could not be read, each counted once: ranges kept merged.
class UnreadableSet {
public:
    void Add(uint64_t first, uint64_t count);
    uint64_t Sectors() const { return m_sectors; }
    void Clear();

private:
    std::map<uint64_t, uint64_t> m_ranges;  // first -> end
    uint64_t m_sectors = 0;
};

// The log line that names the sectors a scan or a search could not read:
// what they hold is missing from the results, not empty.
std::string UnreadableSectorsLine(uint64_t sectors);

// Reads count sectors of 512 bytes at source's sector `sector` into buffer,
// made of units of unitSectors sectors (the last unit may be shorter), as
// above; the sectors that cannot be read (or that the 64-bit sector numbers
// do not reach) are added to unreadable. end: the source's end where the
// caller knows it; the sectors from there on are not asked of the source:
// they are zeros and fail their units, but are no sectors of the disk that
// could not be read.
SpanRead ReadSpan(BlockSource& source, uint64_t sector, uint64_t count, void* buffer, uint32_t unitSectors,
                  UnreadableSet& unreadable, uint64_t end = UINT64_MAX);

// The same over sectors that another reader gives (the saver's cluster
// reader): read(sector, count, buffer) reads count sectors (count x 512
// bytes) at the reader's sector `sector`, false when they cannot all be read.
SpanRead ReadSpan(const std::function<bool(uint64_t sector, uint64_t count, void* buffer)>& read, uint64_t sector,
                  uint64_t count, void* buffer, uint32_t unitSectors, UnreadableSet& unreadable,
                  uint64_t end = UINT64_MAX);

}  // namespace morvane
