#pragma once
// Audio tracks of a CD as found items: one item per track (its first sector,
// its length in bytes of 2352-byte raw sectors, FOUND_ATTR_AUDIO_TRACK),
// named from CD-Text when the drive has it, else "Track %d"; and saving a
// track as a .wav file (a 44-byte PCM header, then the raw sectors).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace morvane {

struct OpticalContext;
class OpticalSectorReader;

// Lists the audio tracks into the context's found list. whole = 0: every
// track of the drive's table of contents; 1: tracks firstTrack..lastTrack
// (the audio tracks of a mixed disc's session). The first item of a scan
// brings the root ("Audio CD" on an audio disc) and a session node; later
// listings file their tracks under ctx.sessionNodeId. Impossible entries of
// the table of contents are left out with a log line.
void OpticalListAudioTracks(int whole, OpticalContext& ctx, int firstTrack, int lastTrack);
// The same listing from the selected session's track list (no table of
// contents): used when the context reads an image.
void ListSessionTracks(int firstTrack, OpticalContext& ctx, int whole, int lastTrack);

// 1 when the CD-Text title of `track` was stored in the context's audio
// area (album title and performer too); 0 otherwise. A drive that refuses
// CD-Text as a device error sets the context's CD-Text off flag.
int ReadCdText(OpticalContext& ctx, int track);

// Track numbers on a CD run from 1 to 99.
inline constexpr int kMaxAudioTrack = 99;
// One CD-Text pack: type, track, sequence, block, 12 text bytes, CRC.
inline constexpr size_t kCdTextPackBytes = 18;

// The CD-Text strings of pack types 0x80 (titles) and 0x81 (performers):
// index 0 the album, 1..lastTrack the tracks. Parsed from the packs that
// follow the 4-byte header of a READ TOC format 5 answer.
struct CdTextStrings {
    std::vector<std::string> titles, performers;  // UTF-8, lastTrack + 1 entries each
};
CdTextStrings ParseCdTextPacks(std::span<const uint8_t> packs, int lastTrack);

inline constexpr size_t kWavHeaderBytes = 44;
// The 44-byte PCM header (44100 Hz, 2 channels, 16 bits) for that many bytes
// of audio. Lengths that do not fit the 32-bit fields are clamped.
std::array<uint8_t, kWavHeaderBytes> BuildWavHeader(uint64_t dataLength);

// Writes one audio track (start sector, length in bytes) as a .wav file,
// reading raw audio through `reader` in pieces; `progress` gets the bytes
// done (may be empty) and returns false to stop. Sectors the drive cannot
// read are written as silence and counted in `unreadSectors`. False with a
// message when the file cannot be written or the copy was stopped.
bool WriteAudioTrackWav(OpticalSectorReader& reader, uint32_t startSector, uint64_t lengthBytes,
                        const std::string& outPath, uint64_t& unreadSectors, std::string* error = nullptr,
                        const std::function<bool(uint64_t done)>& progress = {});

}  // namespace morvane
