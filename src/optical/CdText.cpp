// CD-Text packs (18 bytes each: type, track, sequence, block and character
// position, 12 text bytes, CRC) into album and track strings. The text of
// one pack type runs on from pack to pack: the pack's track number names the
// track its first character belongs to, a zero ends a track's text and the
// next characters begin the following track's.
#include <algorithm>
#include <array>

#include "optical/AudioTracks.h"
#include "platform/Text.h"

namespace morvane {

namespace {

constexpr size_t kPackTextBytes = 12;
constexpr uint8_t kPackTitle = 0x80;
constexpr uint8_t kPackPerformer = 0x81;

// The state of one pack type's text stream.
struct TextStream {
    std::vector<std::string>* strings = nullptr;
    int track = -1;  // the track whose text the next character continues
};

void EndText(TextStream& s, int lastTrack) {
    // A text of one tab means "the same as the previous track".
    if (s.track >= 1 && s.track <= lastTrack && (*s.strings)[s.track] == "\t")
        (*s.strings)[s.track] = (*s.strings)[s.track - 1];
    ++s.track;
}

void AppendChar(TextStream& s, char32_t c, int lastTrack) {
    if (s.track >= 0 && s.track <= lastTrack) AppendUtf8((*s.strings)[s.track], c);
}

}  // namespace

CdTextStrings ParseCdTextPacks(std::span<const uint8_t> packs, int lastTrack) {
    lastTrack = std::clamp(lastTrack, 0, kMaxAudioTrack);
    CdTextStrings out;
    out.titles.resize(static_cast<size_t>(lastTrack) + 1);
    out.performers.resize(static_cast<size_t>(lastTrack) + 1);
    std::array<TextStream, 2> streams{TextStream{&out.titles}, TextStream{&out.performers}};

    // Whole packs only: a partial last pack is left out.
    for (size_t at = 0; packs.size() - at >= kCdTextPackBytes; at += kCdTextPackBytes) {
        const std::span<const uint8_t> pack = packs.subspan(at, kCdTextPackBytes);
        if (pack[0] != kPackTitle && pack[0] != kPackPerformer) continue;
        // Only the first block (language) is read.
        if (((pack[3] >> 4) & 0x07) != 0) continue;
        const int packTrack = pack[1] & 0x7F;
        if (packTrack > lastTrack) continue;
        TextStream& s = streams[pack[0] - kPackTitle];
        // The pack says which track its first character belongs to; a stream
        // that lost its place (a missing pack) picks it up again here.
        if (s.track != packTrack) s.track = packTrack;
        const bool doubleByte = (pack[3] & 0x80) != 0;
        const std::span<const uint8_t> text = pack.subspan(4, kPackTextBytes);
        if (doubleByte) {
            for (size_t i = 0; i + 1 < text.size(); i += 2) {
                const char32_t c = char32_t{text[i]} << 8 | text[i + 1];
                if (c == 0) EndText(s, lastTrack);
                else if (c == 0x0909) AppendChar(s, U'\t', lastTrack);  // the double-byte "same as before"
                else AppendChar(s, c, lastTrack);
            }
        } else {
            for (const uint8_t b : text) {
                if (b == 0) EndText(s, lastTrack);
                else AppendChar(s, b, lastTrack);  // ISO 8859-1: byte = code point
            }
        }
    }
    return out;
}

}  // namespace morvane
