/*
 * Decides between the ANSI and Unicode layouts by sampling a file for node B-tree leaf pages, or
 * finds that it has 4 KiB pages. DetectPstKind first asks PstRootPageSize about 4 KiB pages, which
 * end the work before any sampling. It then runs CountLeafPages once per shift, and all passes add
 * to one PstKindCounts, so the page limit applies to the detection as a whole. PstHeaderVersion is
 * consulted only when that total is still zero.
 */
#include "pst/PstKindDetect.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/ByteReader.h"
#include "pst/PstLayout.h"

namespace morvane::pst {

namespace {
namespace pst_kind_detect {

// 512-byte steps looked at per read.
constexpr uint64_t kChunkSteps = 2048;
// dwMagic of the header: "!BDN".
constexpr uint32_t kMagic = 0x4E444221;

// Bytes looked at on either side of P.
constexpr size_t kSide = 16;

// Page bytes 488..491 of a Unicode page, counted from P - 16 (page byte 480).
constexpr size_t kUnicodeCEnt = UnicodeLayout::kPageCEnt - (UnicodeLayout::kPageTrailer - kSide);

bool IsUnicodeLeaf(const uint8_t* before, const uint8_t* at) {
    const uint8_t* c = before + kUnicodeCEnt;
    return c[0] <= UnicodeLayout::kMaxNbtEntries && c[1] == UnicodeLayout::kMaxNbtEntries &&
           c[2] == UnicodeLayout::kNbtEntryBytes && c[3] == 0 && at[0] == kPstPageNbt && at[1] == kPstPageNbt;
}

bool IsAnsiLeaf(const uint8_t* at) {
    return at[0] <= AnsiLayout::kMaxNbtEntries && at[1] == AnsiLayout::kMaxNbtEntries &&
           at[2] == AnsiLayout::kNbtEntryBytes && at[3] == 0 && at[4] == kPstPageNbt && at[5] == kPstPageNbt;
}

}  // namespace pst_kind_detect
}  // namespace

bool CountLeafPages(const PstFile& file, uint64_t start, PstKindCounts& counts, PstKindSink* sink) {
    const uint64_t size = file.Size();
    // Keeps p - kSide below from wrapping around; such a start counts as a finished, empty pass.
    if (start < pst_kind_detect::kSide) return true;  // every pass starts well inside the file's header area
    std::vector<uint8_t> buffer;
    uint64_t p = start;
    while (p <= size && counts.total <= kPstKindEnoughPages) {
        // Polled before each read, so a stop request waits for at most one chunk of about 1 MiB.
        if (sink && sink->StopRequested()) return false;
        // The steps of this chunk: P, P + 512, ... while P is not beyond the end.
        const uint64_t steps = std::min<uint64_t>(pst_kind_detect::kChunkSteps, (size - p) / kPstKindStride + 1);
        // The window opens 16 bytes before P because a Unicode page keeps its entry counts there:
        // page byte 488 is before[8].
        const uint64_t first = p - pst_kind_detect::kSide;
        // Neighbouring steps share one read: 2048 steps need 2047 * 512 + 32 = 1048096 bytes.
        const size_t bytes = static_cast<size_t>((steps - 1) * kPstKindStride + 2 * pst_kind_detect::kSide);
        buffer.assign(bytes, 0);  // what lies past the end of the file reads as 0
        file.ReadAt(first, buffer.data(), bytes);
        // The limit is tested again per step, so counting stops at exactly six pages even in the
        // middle of a chunk.
        for (uint64_t i = 0; i < steps && counts.total <= kPstKindEnoughPages; ++i) {
            const uint8_t* before = buffer.data() + i * kPstKindStride;
            const uint8_t* at = before + pst_kind_detect::kSide;
            bool found = false;
            if (at[0] == kPstPageNbt && at[1] == kPstPageNbt) {
                if (pst_kind_detect::IsUnicodeLeaf(before, at)) {
                    ++counts.unicode;
                    found = true;
                }
            } else if (pst_kind_detect::IsAnsiLeaf(at)) {
                ++counts.ansi;
                found = true;
            }
            if (found) {
                ++counts.total;
                if (sink) sink->PageFound(counts);
            }
        }
        // After the last chunk this puts p past size, which ends the loop: with size - p = 1000,
        // two steps advance p by 1024.
        p += steps * kPstKindStride;
    }
    return true;
}

std::optional<uint16_t> PstHeaderVersion(const PstFile& file) {
    uint8_t head[kPstHeaderVersionOffset + 2] = {};
    if (!file.ReadExact(0, head, sizeof head)) return std::nullopt;
    const std::span<const uint8_t> h(head);
    if (bytes::Le32(h, 0) != pst_kind_detect::kMagic) return std::nullopt;
    return bytes::Le16(h, kPstHeaderVersionOffset);
}

PstPageSize PstRootPageSize(const PstFile& file) {
    uint8_t root[UnicodeLayout::kIdBytes] = {};
    if (!file.ReadExact(UnicodeLayout::kHeaderNbtRoot, root, sizeof root)) return PstPageSize::Unknown;
    const uint64_t at = bytes::Le64(std::span<const uint8_t>(root), 0);
    // The offset comes from the file and can be any 64-bit value, so the bounds are tested by
    // subtraction; at + trailer could overflow.
    const auto nbtTrailer = [&](uint64_t trailer) {
        uint8_t ptype[2] = {};
        return at <= file.Size() && trailer <= file.Size() - at && file.ReadExact(at + trailer, ptype, 2) &&
               ptype[0] == kPstPageNbt && ptype[1] == kPstPageNbt;
    };
    if (at == 0) return PstPageSize::Unknown;
    if (nbtTrailer(UnicodeLayout::kPageTrailer)) return PstPageSize::Bytes512;
    if (nbtTrailer(kPst4kPageTrailer)) return PstPageSize::Bytes4k;
    return PstPageSize::Unknown;
}

PstKindResult DetectPstKind(const std::string& path, PstKindSink* sink) {
    PstKindResult result;
    PstFile file;
    if (!file.Open(path)) return result;
    result.opened = true;
    const PstPageSize rootPage = PstRootPageSize(file);
    if (rootPage == PstPageSize::Bytes4k) {
        result.pages4k = true;
        return result;
    }
    for (const int k : kPstKindPassShifts) {
        if (result.counts.total > kPstKindEnoughPages) break;
        // The shifts stay below one 512-byte stride (at most 31 * 16 = 496), so no two passes look
        // at the same P and no page is counted twice for a layout.
        if (!CountLeafPages(file, kPstKindFirstOffset + 16 * static_cast<uint64_t>(k), result.counts, sink)) {
            return result;  // stopped: not recognised
        }
    }
    if (result.counts.total == 0) {
        // No page of either layout (a file cut short before its first leaf
        // page, say): only then does the header's version speak.
        const std::optional<uint16_t> version = PstHeaderVersion(file);
        // A missing version equals none of these constants, so a file without the header magic
        // keeps kind 0. A root page already seen to be 512 bytes overrules a 4 KiB version.
        if (version == kPstVersion4kPages) result.pages4k = rootPage == PstPageSize::Unknown;
        else if (version == kPstVersionAnsi14 || version == kPstVersionAnsi15) result.kind = PST_KIND_ANSI;
        else if (version == kPstVersionUnicode) result.kind = PST_KIND_UNICODE;
        return result;
    }
    result.kind = result.counts.ansi > result.counts.unicode ? PST_KIND_ANSI : PST_KIND_UNICODE;
    return result;
}

}  // namespace morvane::pst
