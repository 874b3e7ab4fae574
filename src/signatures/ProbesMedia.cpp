// Audio and video probes: WAV (RIFF), MP3 and MP4/MOV (ISO base media and
// QuickTime boxes), with the readers of their ends. They only size the
// file: one that cannot be sized is left to the engine's own sizing.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "signatures/FileEnds.h"
#include "signatures/ProbeCursor.h"
#include "signatures/Probes.h"

namespace morvane {

using probe::Be16;
using probe::Be32;
using probe::FileEnd;
using probe::kNoLimit;
using probe::Le16;
using probe::Le32;
using probe::ProbeCursor;

namespace probe {

namespace {

constexpr uint64_t kMaxMp3Bytes = 50ull << 20;
constexpr uint64_t kMaxBoxBytes = 2000ull << 20;
// Bytes after the ID3v2 tag searched for the first frame (padding the tag's
// size does not count).
constexpr uint64_t kMp3FrameSearch = 64 * 1024;
// Bytes after the last frame looked through for more of the stream.
constexpr uint64_t kMp3Resume = 1u << 20;

uint64_t Bound(const ProbeCursor& cur, uint64_t maxBytes, uint64_t own) {
    return std::min(cur.BytesLeft(), maxBytes ? maxBytes : own);
}

}  // namespace

// ---- RIFF ---------------------------------------------------------------------------------
// 0 "RIFF"  4 length of what follows (u32 LE)  8 form ("WAVE", "AVI ").
// An AVI larger than 1 GiB goes on with RIFF chunks of form "AVIX".

FileEnd RiffEnd(ProbeCursor& cur, uint64_t maxBytes) {
    const uint64_t max = maxBytes ? maxBytes : kMaxRiffBytes;
    const uint8_t* h = cur.At(0, 12);
    if (!h || std::memcmp(h, "RIFF", 4) != 0) return {};
    const uint32_t length = Le32(h + 4);
    if (length < 4 || length == 0xFFFFFFFFu) return {};
    const bool avi = std::memcmp(h + 8, "AVI ", 4) == 0;
    uint64_t end = 8 + uint64_t{length};
    for (uint32_t n = 0; avi && n < 4096 && end <= max; ++n) {
        const uint8_t* x = cur.At(end, 12);
        if (!x || std::memcmp(x, "RIFF", 4) != 0 || std::memcmp(x + 8, "AVIX", 4) != 0) break;
        end += 8 + uint64_t{Le32(x + 4)};
    }
    // A file longer than the bound or the medium keeps what they hold, cut.
    if (end > std::min(max, cur.BytesLeft())) return {std::min(max, cur.BytesLeft()), true};
    return {end, false};
}

// ---- WAV chunks and samples ----------------------------------------------------------------
// After "WAVE": chunks of 4 id, 4 length (u32 LE), data padded to an even
// length. "fmt ": 0 format tag (1: integer PCM; 0xFFFE: extensible, whose
// sub-format GUID at 24 begins with the tag; 3: IEEE floats)  2 channels  4 sample rate
// 8 bytes per second  12 block align (bytes of one frame)  14 bits per
// sample. "data": the frames, each channel's sample little-endian (8-bit
// samples unsigned).

namespace {

// How rough and how loud a run of frames is: the sums, over its channels,
// of each sample's size and of its step from the sample before.
struct Roughness {
    uint64_t level = 0, steps = 0;
    uint32_t frames = 0, samples = 0;
    // Loud, and with steps as large as the samples themselves: random
    // numbers rather than sound (full-scale white noise comes close, and is
    // told apart by what comes before it).
    bool Noisy(uint64_t num = 1, uint64_t den = 1) const {
        return frames >= 16 && level >= uint64_t{2048} * samples && steps * den >= level * num;
    }
    bool Smooth() const { return frames >= 16 && steps * 2 < level; }
};

struct PcmFormat {
    uint32_t channels = 0, bytes = 0, align = 0;  // bytes of a sample, of a frame
    bool floating = false;                        // IEEE floats of 4 or 8 bytes
};

// Float samples in [from, to) that no sound holds: not finite, or far
// beyond full scale (1.0). Random bytes read as floats give them in about
// half their samples.
uint32_t ImpossibleFloats(ProbeCursor& cur, const PcmFormat& f, uint64_t data, uint64_t from, uint64_t to,
                          uint32_t& samples) {
    samples = 0;
    const uint64_t first = data + (from - data + f.bytes - 1) / f.bytes * f.bytes;
    if (first >= to || (to - first) / f.bytes == 0) return 0;
    const auto n = static_cast<uint32_t>((to - first) / f.bytes);
    const uint8_t* p = cur.At(first, n * f.bytes);
    if (!p) return 0;
    samples = n;
    uint32_t bad = 0;
    for (uint32_t i = 0; i < n; ++i) {
        double x = 0;
        if (f.bytes == 4) {
            const uint32_t bits = Le32(p + i * 4);
            float v;
            std::memcpy(&v, &bits, 4);
            x = v;
        } else {
            const uint64_t bits = probe::Le64(p + i * 8);
            std::memcpy(&x, &bits, 8);
        }
        if (!std::isfinite(x) || std::fabs(x) > 64.0) ++bad;
    }
    return bad;
}

int32_t PcmSample(const uint8_t* p, uint32_t bytes) {
    // Scaled to 16 bits.
    switch (bytes) {
    case 1: return (int32_t{p[0]} - 128) * 256;
    case 2: return static_cast<int16_t>(Le16(p));
    case 3: return static_cast<int32_t>(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 16;
    default: return static_cast<int32_t>(Le32(p)) >> 16;
    }
}

// The frames whole in [from, to) of data that begins at `data`.
Roughness RoughnessOf(ProbeCursor& cur, const PcmFormat& f, uint64_t data, uint64_t from, uint64_t to) {
    Roughness r;
    const uint64_t first = data + (from - data + f.align - 1) / f.align * f.align;
    if (first >= to) return r;
    const uint64_t frames = (to - first) / f.align;
    if (frames < 2) return r;
    const uint8_t* p = cur.At(first, static_cast<uint32_t>(frames * f.align));
    if (!p) return r;
    r.frames = static_cast<uint32_t>(frames);
    r.samples = static_cast<uint32_t>(frames * f.channels);
    for (uint32_t c = 0; c < f.channels; ++c) {
        int32_t prev = PcmSample(p + c * f.bytes, f.bytes);
        r.level += static_cast<uint64_t>(prev < 0 ? -int64_t{prev} : prev);
        for (uint64_t i = 1; i < frames; ++i) {
            const int32_t x = PcmSample(p + i * f.align + c * f.bytes, f.bytes);
            r.level += static_cast<uint64_t>(x < 0 ? -int64_t{x} : x);
            r.steps += static_cast<uint64_t>(x > prev ? int64_t{x} - prev : int64_t{prev} - x);
            prev = x;
        }
    }
    return r;
}

// The first sector of the sound data [data, dataEnd) that is not the
// file's: its samples noisy from its first frames on, those of the sector
// before it smooth. Sound does not turn from smooth to full-scale noise
// right at a sector's edge; other data put there (another file's clusters,
// random bytes) does. kNoLimit when there is none.
uint64_t ForeignSamplesAt(ProbeCursor& cur, const PcmFormat& f, uint64_t data, uint64_t dataEnd) {
    constexpr uint64_t kSector = kProbeSectorSize;
    if (f.floating) {
        // Floats: the first sector where a quarter of the samples are none
        // that sound holds, after one where all are.
        uint32_t samples = 0;
        const uint64_t firstEdge = std::min(dataEnd, (data / kSector + 1) * kSector);
        bool sane = ImpossibleFloats(cur, f, data, data, firstEdge, samples) == 0;
        for (uint64_t at = (data / kSector + 1) * kSector; at < dataEnd; at += kSector) {
            if ((at / kSector) % 64 == 0 && cur.Source().Aborted()) break;
            const uint32_t bad = ImpossibleFloats(cur, f, data, at, std::min(dataEnd, at + kSector), samples);
            if (sane && samples >= 16 && bad * 4 >= samples) return at;
            sane = bad == 0;
        }
        return kNoLimit;
    }
    for (uint64_t at = (data / kSector + 1) * kSector; at + kSector <= dataEnd; at += kSector) {
        if ((at / kSector) % 64 == 0 && cur.Source().Aborted()) break;
        const Roughness after = RoughnessOf(cur, f, data, at, at + kSector);
        if (!after.Noisy()) continue;
        // Smooth up to the sector's edge, noisy right after it.
        const uint64_t edge = 17 * uint64_t{f.align};  // 16 whole frames at least
        if (!RoughnessOf(cur, f, data, std::max(data, at - kSector), at).Smooth() ||
            !RoughnessOf(cur, f, data, std::max(data, at - edge), at).Smooth())
            continue;
        if (RoughnessOf(cur, f, data, at, at + edge).Noisy(4, 5)) return at;
    }
    return kNoLimit;
}

bool IsChunkId(const uint8_t* id) {
    return std::all_of(id, id + 4, [](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
}

}  // namespace

uint64_t WavChunksEnd(ProbeCursor& cur, uint64_t end) {
    uint64_t pos = 12;
    PcmFormat format;
    bool afterData = false;
    for (uint32_t n = 0; n < 4096 && pos + 8 <= end && !cur.Source().Aborted(); ++n) {
        const uint8_t* c = cur.At(pos, 8);
        if (!c) return end;
        if (!IsChunkId(c)) {
            // Zeros after the sound: padding. Anything else there is not a
            // chunk of this file: the sound's clusters were followed by
            // others'. Before the sound, nothing is checked.
            if (!afterData || std::all_of(c, c + 8, [](uint8_t b) { return b == 0; })) return end;
            return pos;
        }
        const uint64_t size = Le32(c + 4);
        if (std::memcmp(c, "fmt ", 4) == 0 && size >= 16) {
            if (const uint8_t* f = cur.At(pos + 8, static_cast<uint32_t>(std::min<uint64_t>(size, 40)))) {
                uint16_t tag = Le16(f);
                if (tag == 0xFFFE && size >= 26) tag = Le16(f + 24);
                const uint32_t channels = Le16(f + 2), align = Le16(f + 12), bits = Le16(f + 14);
                const uint32_t bytes = (bits + 7) / 8;
                if (tag == 1 && channels >= 1 && bytes >= 1 && bytes <= 4 && align == channels * bytes && align <= 32)
                    format = {channels, bytes, align};
                if (tag == 3 && channels >= 1 && (bytes == 4 || bytes == 8) && align == channels * bytes)
                    format = {channels, bytes, align, true};
            }
        }
        if (std::memcmp(c, "data", 4) == 0) {
            const uint64_t data = pos + 8, dataEnd = std::min(data + size, end);
            if (format.align != 0) {
                const uint64_t foreign = ForeignSamplesAt(cur, format, data, dataEnd);
                if (foreign != kNoLimit) return foreign;
            }
            afterData = true;
        }
        uint64_t next = pos + 8 + size + (size & 1);
        if (next > end + 1) return end;  // a last chunk cut by the RIFF's end
        // Writers that leave out the pad byte after a chunk of odd length.
        if ((size & 1) != 0 && next + 8 <= end) {
            const uint8_t* unpadded = cur.At(next - 1, 5);
            if (unpadded && !IsChunkId(unpadded + 1) && IsChunkId(unpadded)) --next;
        }
        pos = next;
    }
    return end;
}

// ---- MP3 ----------------------------------------------------------------------------------
// ID3v2 header: 0 "ID3"  3 version (2..4)  4 revision  5 flags (0x10: a
// 10-byte footer follows)  6 size in four 7-bit bytes (the tag after the
// header). MPEG audio frame header (big-endian bits): 11 sync bits, version
// (2), layer (2), no-CRC (1), bitrate index (4), sample-rate index (2),
// padding (1), ...

namespace {

struct MpegFrame {
    uint32_t length = 0;  // 0: no frame header
    uint8_t version = 0, layer = 0, rate = 0;
};

MpegFrame ReadMpegFrame(const uint8_t* h) {
    // kbit/s by [version is MPEG-1][layer 1..3][index 1..14].
    static constexpr uint16_t kBitrate[2][3][15] = {
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    };
    // Hz by [version bits 0 (2.5), 2 (2), 3 (1)][index].
    static constexpr uint32_t kRate[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    MpegFrame f;
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return f;
    const uint8_t version = (h[1] >> 3) & 3, layerBits = (h[1] >> 1) & 3;
    const uint8_t bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return f;
    const int layer = 4 - layerBits;  // 1..3
    const bool mpeg1 = version == 3;
    const uint32_t bitrate = kBitrate[mpeg1][layer - 1][bitrateIndex] * 1000u;
    const uint32_t rate = kRate[version][rateIndex];
    if (layer == 1) f.length = (12 * bitrate / rate + padding) * 4;
    else if (layer == 3 && !mpeg1) f.length = 72 * bitrate / rate + padding;
    else f.length = 144 * bitrate / rate + padding;
    f.version = version;
    f.layer = layerBits;
    f.rate = rateIndex;
    return f;
}

bool SameStream(const MpegFrame& a, const MpegFrame& b) {
    return b.length != 0 && a.version == b.version && a.layer == b.layer && a.rate == b.rate;
}

// Whether a run of frames of the stream begins in [from, limit), before
// another tagged MP3 file begins.
bool StreamGoesOn(ProbeCursor& cur, const MpegFrame& stream, uint64_t from, uint64_t limit) {
    constexpr uint32_t kRun = 8;  // frames in a row: not chance
    for (uint64_t at = from; at + 4 <= limit; ++at) {
        if ((at & 0xFFFF) == 0 && cur.Source().Aborted()) return false;
        const uint8_t* p = cur.At(at, 4);
        if (!p) return false;
        if (p[0] == 'I' && p[1] == 'D' && p[2] == '3' && p[3] >= 2 && p[3] <= 4) return false;
        if (p[0] != 0xFF || !SameStream(stream, ReadMpegFrame(p))) continue;
        uint64_t next = at;
        uint32_t n = 0;
        for (; n < kRun; ++n) {
            const uint8_t* q = cur.At(next, 4);
            const MpegFrame f = q ? ReadMpegFrame(q) : MpegFrame{};
            if (!SameStream(stream, f)) break;
            next += f.length;
        }
        if (n == kRun) return true;
    }
    return false;
}

}  // namespace

FileEnd Mp3End(ProbeCursor& cur, uint64_t maxBytes) {
    const uint64_t bound = Bound(cur, maxBytes, kMaxMp3Bytes);
    const ProbeSource& src = cur.Source();
    const uint8_t* h = cur.At(0, 10);
    if (!h || std::memcmp(h, "ID3", 3) != 0 || h[3] < 2 || h[3] > 4 || h[4] == 0xFF) return {};
    uint32_t tag = 0;
    for (int i = 6; i < 10; ++i) {
        if (h[i] & 0x80) return {};
        tag = (tag << 7) | h[i];
    }
    const uint64_t tagEnd = 10 + uint64_t{tag} + ((h[5] & 0x10) ? 10 : 0);
    if (tagEnd >= bound) return {};
    // The first frame: a header whose frame is followed by another of the
    // same stream, at the tag's end or after padding.
    uint64_t pos = 0;
    MpegFrame stream;
    const uint64_t searchEnd = std::min(bound, tagEnd + kMp3FrameSearch);
    for (uint64_t at = tagEnd; at + 4 <= searchEnd && stream.length == 0 && !src.Aborted(); ++at) {
        const uint8_t* p = cur.At(at, 4);
        if (!p) break;
        if (p[0] != 0xFF) continue;
        const MpegFrame f = ReadMpegFrame(p);
        if (f.length == 0) continue;
        const uint8_t* q = cur.At(at + f.length, 4);
        if (q && SameStream(f, ReadMpegFrame(q))) {
            stream = f;
            pos = at;
        }
    }
    if (stream.length == 0) return {};
    // Between the tag and the first frame only zeros stand (padding the
    // tag's size leaves out): other bytes there are not the file's, the
    // frames were found after data put among its clusters.
    bool foreign = false;
    for (uint64_t at = tagEnd; at < pos && !foreign;) {
        uint32_t n = 0;
        const uint8_t* p = cur.Run(at, pos, n);
        if (!p) break;
        foreign = std::any_of(p, p + n, [](uint8_t b) { return b != 0; });
        at += n;
    }
    bool cut = false;
    // A Xing or Info frame first (as encoders write for variable bit rates
    // and seeking) states how many frames the stream has: a walk that ends
    // before them has met data that is not the file's.
    uint64_t statedFrames = 0;
    if (const uint8_t* first = cur.At(pos, std::min<uint32_t>(stream.length, 64))) {
        const uint32_t n = std::min<uint32_t>(stream.length, 64);
        for (uint32_t at = 4; at + 12 <= n; ++at) {
            if (std::memcmp(first + at, "Xing", 4) != 0 && std::memcmp(first + at, "Info", 4) != 0) continue;
            if (Be32(first + at + 4) & 1) statedFrames = Be32(first + at + 8);
            break;
        }
    }
    uint64_t frames = 0;
    while (!src.Aborted()) {
        const uint8_t* p = pos + 4 <= bound ? cur.At(pos, 4) : nullptr;
        const MpegFrame f = p ? ReadMpegFrame(p) : MpegFrame{};
        if (!SameStream(stream, f)) break;
        if (pos + f.length > bound) {
            cut = true;  // the last frame is not whole
            break;
        }
        pos += f.length;
        ++frames;
    }
    // The count may or may not take in the Xing frame itself.
    if (statedFrames != 0 && frames + 1 < statedFrames) cut = true;
    if (cut || pos >= bound) return {pos, cut || foreign};
    // The tags that end a file: APEv2 (with its header), then ID3v1.
    bool tagged = false;
    if (const uint8_t* a = pos + 32 <= bound ? cur.At(pos, 32) : nullptr;
        a && std::memcmp(a, "APETAGEX", 8) == 0 && (a[23] & 0x20) != 0) {
        const uint64_t tagBytes = 32 + uint64_t{Le32(a + 12)};
        if (tagBytes <= bound - pos) {
            pos += tagBytes;
            tagged = true;
        }
    }
    if (const uint8_t* t = pos + 128 <= bound ? cur.At(pos, 3) : nullptr; t && std::memcmp(t, "TAG", 3) == 0) {
        pos += 128;
        tagged = true;
    }
    // Without a tag, what follows the last frame is not known to be the
    // file's end: where frames of the same stream go on a little further,
    // the walk was stopped by other data put among the file's own.
    if (!tagged && StreamGoesOn(cur, stream, pos, std::min(bound, pos + kMp3Resume))) cut = true;
    return {pos, cut || foreign};
}

// ---- ISO base media / QuickTime ---------------------------------------------------------------
// Box: 0 size (u32 BE; 1: a u64 size follows the type, 0: to the file's
// end)  4 type (four bytes).

namespace {

bool IsTopLevelBox(const uint8_t* t) {
    static constexpr std::array<const char*, 19> kTypes = {"ftyp", "styp", "moov", "moof", "mfra", "mdat", "free",
                                                           "skip", "wide", "uuid", "meta", "pdin", "sidx", "ssix",
                                                           "prft", "emsg", "pnot", "PICT", "udta"};
    return std::any_of(kTypes.begin(), kTypes.end(), [t](const char* k) { return std::memcmp(t, k, 4) == 0; });
}

}  // namespace

// ---- the movie's sample tables ----------------------------------------------------------------
// moov > trak > mdia > hdlr (4 version and flags, 4, 4 handler: "vide"),
// minf > stbl > stsd (4, 4 count, sample entries: 4 size, 4 format; a
// visual entry's boxes begin 86 bytes in: "avcC" (4: length size - 1 in
// its low two bits), "hvcC" (21: the same)), stsz (4, 4 size of every
// sample or 0, 4 count, u32 sizes), stsc (4, 4 count, entries of first
// chunk, samples per chunk, description), stco (4, 4 count, u32 offsets)
// or co64 (u64 offsets). Offsets count from the file's first byte.

namespace {

constexpr uint32_t kMaxTableEntries = 1u << 22;

struct BoxSpan {
    uint64_t data = 0, end = 0;  // its content, its end
};

// The first box of type among the boxes in [from, end).
bool ChildBox(ProbeCursor& cur, uint64_t from, uint64_t end, const char* type, BoxSpan& out) {
    for (uint32_t n = 0; n < 4096 && from + 8 <= end; ++n) {
        const uint8_t* b = cur.At(from, 8);
        if (!b) return false;
        uint64_t size = Be32(b), header = 8;
        if (size == 1) {
            const uint8_t* large = from + 16 <= end ? cur.At(from, 16) : nullptr;
            if (!large) return false;
            size = (uint64_t{Be32(large + 8)} << 32) | Be32(large + 12);
            header = 16;
        } else if (size == 0) {
            size = end - from;
        }
        if (size < header || size > end - from) return false;
        if (std::memcmp(b + 4, type, 4) == 0) {
            out = {from + header, from + size};
            return true;
        }
        from += size;
    }
    return false;
}

// A full box's table: its count at `countAt` from the content, entries of
// `width` bytes after it (each read as its first 4 or 8 bytes), all inside
// the box. false when they do not fit.
bool ReadTable(ProbeCursor& cur, const BoxSpan& box, uint32_t countAt, uint32_t width,
               std::vector<uint64_t>& out) {
    const uint8_t* c = box.data + countAt + 4 <= box.end ? cur.At(box.data + countAt, 4) : nullptr;
    if (!c) return false;
    const uint32_t count = Be32(c);
    const uint64_t first = box.data + countAt + 4;
    if (count > kMaxTableEntries || uint64_t{count} * width > box.end - first) return false;
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = cur.At(first + uint64_t{i} * width, width);
        if (!e) return false;
        out[i] = width == 8 ? (uint64_t{Be32(e)} << 32) | Be32(e + 4) : Be32(e);
    }
    return true;
}

// How the samples of a video track begin, so that a sample's first bytes
// tell whether they are the movie's.
enum class SampleCheck : uint8_t { None, NalUnits, Mpeg4Part2 };

struct Track {
    SampleCheck check = SampleCheck::None;
    bool hevc = false;
    uint32_t lengthBytes = 4;  // of each NAL unit's length
    std::vector<uint64_t> offsets, sizes, chunkRuns;  // chunkRuns: (first chunk, samples) pairs
    uint64_t sampleSize = 0;                          // every sample's, when not 0
    uint64_t sampleCount = 0;
};

bool ReadTrack(ProbeCursor& cur, const BoxSpan& trak, Track& t) {
    BoxSpan mdia, hdlr, minf, stbl, stsd, stsz, stsc, stco;
    if (!ChildBox(cur, trak.data, trak.end, "mdia", mdia) || !ChildBox(cur, mdia.data, mdia.end, "minf", minf) ||
        !ChildBox(cur, minf.data, minf.end, "stbl", stbl) || !ChildBox(cur, stbl.data, stbl.end, "stsz", stsz) ||
        !ChildBox(cur, stbl.data, stbl.end, "stsc", stsc))
        return false;
    bool wide = false;
    if (!ChildBox(cur, stbl.data, stbl.end, "stco", stco)) {
        if (!ChildBox(cur, stbl.data, stbl.end, "co64", stco)) return false;
        wide = true;
    }
    if (!ReadTable(cur, stco, 4, wide ? 8 : 4, t.offsets)) return false;
    std::vector<uint64_t> runs;
    if (!ReadTable(cur, stsc, 4, 12, runs)) return false;
    // The table read 12-byte entries as their first number; the second is
    // read again here.
    const uint64_t stscFirst = stsc.data + 8;
    t.chunkRuns.clear();
    for (size_t i = 0; i < runs.size(); ++i) {
        const uint8_t* e = cur.At(stscFirst + i * 12, 8);
        if (!e) return false;
        t.chunkRuns.push_back(Be32(e));
        t.chunkRuns.push_back(Be32(e + 4));
    }
    const uint8_t* z = stsz.data + 12 <= stsz.end ? cur.At(stsz.data, 12) : nullptr;
    if (!z) return false;
    t.sampleSize = Be32(z + 4);
    t.sampleCount = Be32(z + 8);
    if (t.sampleSize == 0 && !ReadTable(cur, stsz, 8, 4, t.sizes)) return false;
    // A video track of a codec whose samples can be told from other data.
    if (ChildBox(cur, mdia.data, mdia.end, "hdlr", hdlr) && hdlr.data + 12 <= hdlr.end) {
        const uint8_t* h = cur.At(hdlr.data + 8, 4);
        if (h && std::memcmp(h, "vide", 4) == 0 && ChildBox(cur, stbl.data, stbl.end, "stsd", stsd) &&
            stsd.data + 16 <= stsd.end) {
            const uint8_t* e = cur.At(stsd.data + 8, 8);
            const uint64_t entryEnd = e ? std::min<uint64_t>(stsd.data + 8 + Be32(e), stsd.end) : 0;
            const auto is = [e](const char* f) { return std::memcmp(e + 4, f, 4) == 0; };
            BoxSpan config;
            if (e && (is("avc1") || is("avc3"))) {
                if (ChildBox(cur, stsd.data + 8 + 86, entryEnd, "avcC", config) && config.data + 5 <= config.end) {
                    if (const uint8_t* a = cur.At(config.data, 5)) {
                        t.check = SampleCheck::NalUnits;
                        t.lengthBytes = (a[4] & 3u) + 1;
                    }
                }
            } else if (e && (is("hvc1") || is("hev1"))) {
                if (ChildBox(cur, stsd.data + 8 + 86, entryEnd, "hvcC", config) && config.data + 22 <= config.end) {
                    if (const uint8_t* a = cur.At(config.data, 22)) {
                        t.check = SampleCheck::NalUnits;
                        t.hevc = true;
                        t.lengthBytes = (a[21] & 3u) + 1;
                    }
                }
            } else if (e && is("mp4v")) {
                t.check = SampleCheck::Mpeg4Part2;
            }
            if (t.lengthBytes == 3) t.check = SampleCheck::None;  // not a length size the formats allow
        }
    }
    return true;
}

// Whether the sample at [at, at + size) begins as the track's samples do:
// NAL units whose lengths fill it exactly, each with a valid header, or an
// MPEG-4 part 2 start code. An unreadable sample is no evidence: it passes.
bool SampleLooksRight(ProbeCursor& cur, const Track& t, uint64_t at, uint64_t size) {
    if (t.check == SampleCheck::Mpeg4Part2) {
        const uint8_t* p = size >= 4 ? cur.At(at, 4) : nullptr;
        return size < 4 || !p || (p[0] == 0 && p[1] == 0 && p[2] == 1);
    }
    const uint64_t end = at + size;
    for (uint32_t n = 0; n < 4096 && at < end; ++n) {
        if (end - at < t.lengthBytes + 2u) return false;
        const uint8_t* p = cur.At(at, t.lengthBytes + 2);
        if (!p) return true;
        uint64_t length = 0;
        for (uint32_t i = 0; i < t.lengthBytes; ++i) length = (length << 8) | p[i];
        const uint8_t h = p[t.lengthBytes], h2 = p[t.lengthBytes + 1];
        if (length == 0 || length > end - at - t.lengthBytes || (h & 0x80) != 0) return false;
        if (t.hevc ? (((h >> 1) & 0x3F) > 47 || (h2 & 7) == 0) : ((h & 0x1F) == 0 || (h & 0x1F) > 23)) return false;
        at += t.lengthBytes + length;
    }
    return at == end;
}

// Where the movie's samples are not what its tables say: the first sample
// whose first bytes are not the track's, and whether a sample lies outside
// the media boxes found. media: the media boxes' content (start, end as
// each states it); sound: the bytes of the file found.
struct SamplesCheck {
    uint64_t bad = kNoLimit;  // where the first sample that fails begins
    bool missing = false;     // a sample lies past what was found
};

SamplesCheck CheckSamples(ProbeCursor& cur, const BoxSpan& moov, const std::vector<BoxSpan>& media, uint64_t sound) {
    SamplesCheck r;
    BoxSpan trak{moov.data, moov.data};
    for (uint32_t n = 0; n < 64 && !cur.Source().Aborted(); ++n) {
        if (!ChildBox(cur, trak.end, moov.end, "trak", trak)) break;
        Track t;
        if (!ReadTrack(cur, trak, t)) continue;  // tables that cannot be read check nothing
        if (t.sampleSize == 0 && t.sizes.size() != t.sampleCount) continue;
        uint64_t sample = 0;
        size_t run = 0;
        for (size_t chunk = 0; chunk < t.offsets.size() && sample < t.sampleCount && !cur.Source().Aborted();
             ++chunk) {
            // The samples of chunk (numbered from 1 in the table).
            while (run + 2 < t.chunkRuns.size() && t.chunkRuns[run + 2] <= chunk + 1) run += 2;
            const uint64_t perChunk = run + 1 < t.chunkRuns.size() ? t.chunkRuns[run + 1] : 0;
            const uint64_t count = std::min(perChunk, t.sampleCount - sample);
            // A track whose samples are not checked one by one (sound, or a
            // codec without start codes) takes each chunk as one piece.
            const bool each = t.check != SampleCheck::None;
            uint64_t at = t.offsets[chunk];
            for (uint64_t k = 0; k < count && at < r.bad;) {
                uint64_t size = 0, n = 1;
                if (each) {
                    size = t.sampleSize ? t.sampleSize : t.sizes[sample + k];
                } else if (t.sampleSize) {
                    n = count;
                    size = t.sampleSize > ~uint64_t{0} / count ? ~uint64_t{0} : t.sampleSize * count;
                } else {
                    n = count;
                    for (uint64_t i = 0; i < count; ++i) size += t.sizes[sample + i];
                }
                const auto box = std::find_if(media.begin(), media.end(),
                                              [at](const BoxSpan& m) { return at >= m.data && at < m.end; });
                if (box == media.end() || size > box->end - at || at + size > sound) {
                    // Not whole in a media box found: the tables describe more
                    // than the file holds here.
                    r.missing = true;
                    break;
                }
                if (each && !SampleLooksRight(cur, t, at, size)) r.bad = std::min(r.bad, at);
                at += size;
                k += n;
            }
            sample += count;
        }
    }
    return r;
}

}  // namespace

FileEnd BoxEnd(ProbeCursor& cur, uint64_t maxBytes) {
    const uint64_t max = maxBytes ? maxBytes : kMaxBoxBytes;
    const uint64_t left = cur.BytesLeft();
    const ProbeSource& src = cur.Source();
    uint64_t pos = 0;
    bool movie = false;  // a whole "moov" or "moof" box was met
    bool moov = false;
    bool meta = false, media = false;  // a picture (HEIF, AVIF): "meta" and "mdat", no movie
    BoxSpan movieBox;                  // the whole "moov" met
    std::vector<BoxSpan> mediaBoxes;   // each "mdat"'s content as its size states
    // The movie's samples where its tables place them: where they are not
    // the movie's, or not in the media found, the file ends or is cut.
    const auto checked = [&](FileEnd end) {
        if (movieBox.end == 0 || mediaBoxes.empty()) return end;
        const SamplesCheck c = CheckSamples(cur, movieBox, mediaBoxes, end.size);
        if (c.bad < end.size) end = {c.bad, true};
        if (c.missing) end.cut = true;
        return end;
    };
    for (uint32_t n = 0; n < (1u << 20) && !src.Aborted(); ++n) {
        const uint8_t* b = cur.At(pos, 8);
        if (!b || !IsTopLevelBox(b + 4)) break;
        // A second file-type or movie box begins the next file.
        const bool isFileType = std::memcmp(b + 4, "ftyp", 4) == 0, isMoov = std::memcmp(b + 4, "moov", 4) == 0;
        if ((isFileType && pos != 0) || (isMoov && moov)) break;
        moov = moov || isMoov;
        const bool isMovie = isMoov || std::memcmp(b + 4, "moof", 4) == 0;
        const bool isMedia = std::memcmp(b + 4, "mdat", 4) == 0;
        uint64_t size = Be32(b);
        uint64_t header = 8;
        if (size == 0) return {};  // "to the end of the file": no end of its own
        if (size == 1) {
            const uint8_t* large = cur.At(pos, 16);
            if (!large) return {left, true};
            size = (uint64_t{Be32(large + 8)} << 32) | Be32(large + 12);
            header = 16;
        }
        if (size < header) return checked({pos, true});
        if (isMedia && mediaBoxes.size() < 64 && size <= ~uint64_t{0} - pos)
            mediaBoxes.push_back({pos + header, pos + size});
        // A box that reaches past the medium or the bound keeps what they hold.
        if (size > left - pos || size > max - std::min(max, pos)) return checked({std::min(left, max), true});
        movie = movie || isMovie;
        if (isMoov) movieBox = {pos + header, pos + size};
        meta = meta || std::memcmp(b + 4, "meta", 4) == 0;
        media = media || isMedia;
        pos += size;
    }
    if (pos == 0) return {};
    // A movie box whose media was not found is cut: its samples lie past
    // what the walk took in (the clusters after the movie box are others').
    // An initialization segment (a "moov" with "mvex") has its media in
    // segments of its own.
    BoxSpan extends;
    const bool noMedia = moov && !media &&
                         !(movieBox.end != 0 && ChildBox(cur, movieBox.data, movieBox.end, "mvex", extends));
    return checked({pos, (!movie && !(meta && media)) || noMedia});
}

}  // namespace probe

// ---- the probes -----------------------------------------------------------------------------

int ProbeWavFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    ProbeCursor cur(src, start, 1u << 20);
    const uint8_t* h = cur.At(0, 12);
    if (!h || std::memcmp(h + 8, "WAVE", 4) != 0) return 0;
    FileEnd end = probe::RiffEnd(cur, maxSize);
    if (end.size != 0) {
        // Where a chunk after the sound cannot stand, or the sound turns into
        // data that is not sound, the file ends, cut.
        const uint64_t walked = probe::WavChunksEnd(cur, end.size);
        if (walked < end.size) end = {walked, true};
    }
    out.size = end.size;
    out.cut = end.cut;
    return 1;
}

int ProbeMp3File(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    ProbeCursor cur(src, start, 1u << 20);
    const uint8_t* h = cur.At(0, 3);
    if (!h || std::memcmp(h, "ID3", 3) != 0) return 0;
    const FileEnd end = probe::Mp3End(cur, maxSize);
    out.size = end.size;
    out.cut = end.cut;
    return 1;
}

namespace {

// The extension an ISO base media file's brands give it ("ftyp": 8 major
// brand, 12 version, 16 compatible brands to the box's end); empty: none.
std::u16string BrandExtension(ProbeCursor& cur) {
    const uint8_t* h = cur.At(0, 16);
    if (!h || std::memcmp(h + 4, "ftyp", 4) != 0) return {};
    const uint32_t size = std::min<uint32_t>(Be32(h), 256);
    const uint8_t* box = size >= 16 ? cur.At(0, size) : nullptr;
    if (!box) return {};
    const auto is = [](const uint8_t* b, const char* brand) { return std::memcmp(b, brand, 4) == 0; };
    const auto has = [&](const char* brand) {
        for (uint32_t at = 16; at + 4 <= size; at += 4)
            if (is(box + at, brand)) return true;
        return false;
    };
    const uint8_t* major = box + 8;
    if (is(major, "qt  ")) return u"mov";
    if (is(major, "M4A ")) return u"m4a";
    if (is(major, "M4B ")) return u"m4b";
    if (is(major, "3g2a") || is(major, "3g2b") || is(major, "3g2c")) return u"3g2";
    if (std::memcmp(major, "3gp", 3) == 0) return u"3gp";  // 3gp4, 3gp5, 3gp6 ...
    if (is(major, "avif") || is(major, "avis")) return u"avif";
    for (const char* heic : {"heic", "heix", "heim", "heis", "hevc", "hevx"})
        if (is(major, heic)) return u"heic";
    if (is(major, "mif1") || is(major, "msf1")) {
        if (has("avif") || has("avis")) return u"avif";
        for (const char* heic : {"heic", "heix", "heim", "heis", "hevc", "hevx"})
            if (has(heic)) return u"heic";
        return u"heif";
    }
    return {};
}

}  // namespace

int ProbeMp4File(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    ProbeCursor cur(src, start, 4096);
    out.extension = BrandExtension(cur);
    const FileEnd end = probe::BoxEnd(cur, maxSize);
    out.size = end.size;
    out.cut = end.cut;
    return 1;
}

}  // namespace morvane
