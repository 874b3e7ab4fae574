#pragma once
// Whether a file is an ANSI or a Unicode PST, decided by page statistics:
// node B-tree leaf pages of either layout are counted in sampling passes over
// the file, each pass looking at every 512-byte page of a grid that starts at
// 0x4600 (the first pass) or 16 * k bytes later. The header's magic and
// version are not looked at. The detection ends as soon as more than five
// leaf pages were met; the layout with more pages wins, a tie gives Unicode.
// A file with 4 KiB pages (the offline folder files of Outlook 2013 and
// later) is not of either layout and is not recognised: the page the header
// names as the root of its node B-tree shows it (a node B-tree trailer at
// the end of 4 KiB, none at the end of 512 bytes), and is looked at first;
// the header's version (wVer) is taken only when no page of either layout
// is found (and, for 4 KiB pages, that root page shows neither): a damaged
// version field is no reason to refuse, or misread, a file whose pages say
// what it is, and a file cut short before its first leaf page has only its
// header to say it.
//
// What a pass looks at, at P = page start + 496 (the trailer of a Unicode
// page, the cEnt byte of an ANSI one), with the 16 bytes before P and the 16
// from P (bytes past the end of the file read as 0):
//   Unicode leaf: P[0] = P[1] = 0x81 (ptype twice); page bytes 488..491
//                 (P - 8 ..) cEnt <= 15, cEntMax 15, cbEnt 32, cLevel 0.
//   ANSI leaf:    P[0] cEnt <= 31, P[1] cEntMax 31, P[2] cbEnt 16,
//                 P[3] cLevel 0, P[4] = P[5] = 0x81 (ptype twice); never
//                 when P[0] = P[1] = 0x81.
#include <cstdint>
#include <optional>
#include <string>

#include "pst/PstFile.h"

namespace morvane::pst {

// The kinds of a file as the e-mail state holds them (0: not a PST).
enum : int { PST_KIND_ANSI = 1, PST_KIND_UNICODE = 2 };

inline constexpr uint64_t kPstKindFirstOffset = 0x47F0;
inline constexpr uint64_t kPstKindStride = 512;
// The passes' shifts, in units of 16 bytes.
inline constexpr int kPstKindPassShifts[] = {0, 2, 4, 8, 12, 16, 20, 24, 28, 30, 31};
// The detection ends once more than this many leaf pages were met.
inline constexpr int32_t kPstKindEnoughPages = 5;
// The detection bar: one step per page found, 0..6.
inline constexpr int kPstKindProgressRange = kPstKindEnoughPages + 1;

// Leaf pages counted so far: in all, of the ANSI layout, of the Unicode one.
struct PstKindCounts {
    int32_t total = 0;
    int32_t ansi = 0;
    int32_t unicode = 0;
};

// Where the detection reports; calls are made on the detecting thread.
class PstKindSink {
public:
    virtual ~PstKindSink() = default;
    // A leaf page was counted (the detection bar steps).
    virtual void PageFound(const PstKindCounts& counts) { (void)counts; }
    // Polled at every chunk read; true ends the detection with kind 0.
    virtual bool StopRequested() { return false; }
};

struct PstKindResult {
    int kind = 0;           // 0, PST_KIND_ANSI or PST_KIND_UNICODE
    bool opened = false;    // false: the file could not be opened ("Error in opening file. ")
    bool pages4k = false;   // the file has 4 KiB pages (kind 0)
    PstKindCounts counts;
};

// The header's wVer, and its values in files of each layout.
inline constexpr uint64_t kPstHeaderVersionOffset = 10;
inline constexpr uint16_t kPstVersionAnsi14 = 14;
inline constexpr uint16_t kPstVersionAnsi15 = 15;
inline constexpr uint16_t kPstVersionUnicode = 23;
inline constexpr uint16_t kPstVersion4kPages = 36;
// Where the trailer of a 4 KiB page starts (ptype, ptypeRepeat, ...).
inline constexpr uint64_t kPst4kPageTrailer = 4072;
// The wVer of a file that starts with a PST header ("!BDN"); nullopt for
// any other file.
std::optional<uint16_t> PstHeaderVersion(const PstFile& file);

// The size of the pages of a file as the root page of its node B-tree (the
// 64-bit header's) shows it by where its trailer lies; Unknown when the
// header names no such page or the page shows neither.
enum class PstPageSize : uint8_t { Unknown, Bytes512, Bytes4k };
PstPageSize PstRootPageSize(const PstFile& file);

// The kind of the file at path (see the header comment).
PstKindResult DetectPstKind(const std::string& path, PstKindSink* sink = nullptr);

// One sampling pass over file from start (P = start, start + 512, ... while
// P is not beyond the end of the file), adding to counts; it ends once more
// than kPstKindEnoughPages pages were counted in all. False when the sink
// asked to stop.
bool CountLeafPages(const PstFile& file, uint64_t start, PstKindCounts& counts, PstKindSink* sink = nullptr);

}  // namespace morvane::pst
