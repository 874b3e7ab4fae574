// Audio and video probes: WAV (RIFF), MP3 and MP4/MOV (ISO base media and
// QuickTime boxes), with the readers of their ends. They only size the
// file: one that cannot be sized is left to the engine's own sizing.
#include <algorithm>
#include <array>
#include <cstring>

#include "signatures/FileEnds.h"
#include "signatures/ProbeCursor.h"
#include "signatures/Probes.h"

namespace morvane {

using probe::Be16;
using probe::Be32;
using probe::FileEnd;
using probe::Le32;
using probe::ProbeCursor;

namespace probe {

namespace {

constexpr uint64_t kMaxMp3Bytes = 50ull << 20;
constexpr uint64_t kMaxBoxBytes = 2000ull << 20;
// Bytes after the ID3v2 tag searched for the first frame (padding the tag's
// size does not count).
constexpr uint64_t kMp3FrameSearch = 64 * 1024;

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
    bool cut = false;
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
    if (!cut && pos + 128 <= bound) {
        if (const uint8_t* t = cur.At(pos, 3); t && std::memcmp(t, "TAG", 3) == 0) pos += 128;
    }
    return {pos, cut};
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

FileEnd BoxEnd(ProbeCursor& cur, uint64_t maxBytes) {
    const uint64_t max = maxBytes ? maxBytes : kMaxBoxBytes;
    const uint64_t left = cur.BytesLeft();
    const ProbeSource& src = cur.Source();
    uint64_t pos = 0;
    bool movie = false;  // a whole "moov" or "moof" box was met
    bool moov = false;
    bool meta = false, media = false;  // a picture (HEIF, AVIF): "meta" and "mdat", no movie
    for (uint32_t n = 0; n < (1u << 20) && !src.Aborted(); ++n) {
        const uint8_t* b = cur.At(pos, 8);
        if (!b || !IsTopLevelBox(b + 4)) break;
        // A second file-type or movie box begins the next file.
        const bool isFileType = std::memcmp(b + 4, "ftyp", 4) == 0, isMoov = std::memcmp(b + 4, "moov", 4) == 0;
        if ((isFileType && pos != 0) || (isMoov && moov)) break;
        moov = moov || isMoov;
        const bool isMovie = isMoov || std::memcmp(b + 4, "moof", 4) == 0;
        uint64_t size = Be32(b);
        uint64_t header = 8;
        if (size == 0) return {};  // "to the end of the file": no end of its own
        if (size == 1) {
            const uint8_t* large = cur.At(pos, 16);
            if (!large) return {left, true};
            size = (uint64_t{Be32(large + 8)} << 32) | Be32(large + 12);
            header = 16;
        }
        if (size < header) return {pos, true};
        // A box that reaches past the medium or the bound keeps what they hold.
        if (size > left - pos || size > max - std::min(max, pos)) return {std::min(left, max), true};
        movie = movie || isMovie;
        meta = meta || std::memcmp(b + 4, "meta", 4) == 0;
        media = media || std::memcmp(b + 4, "mdat", 4) == 0;
        pos += size;
    }
    if (pos == 0) return {};
    return {pos, !movie && !(meta && media)};
}

}  // namespace probe

// ---- the probes -----------------------------------------------------------------------------

int ProbeWavFile(RawProbeContext&, const ProbeSource& src, uint64_t start, ProbeOutcome& out, uint64_t maxSize) {
    ProbeCursor cur(src, start, 512);
    const uint8_t* h = cur.At(0, 12);
    if (!h || std::memcmp(h + 8, "WAVE", 4) != 0) return 0;
    const FileEnd end = probe::RiffEnd(cur, maxSize);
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
