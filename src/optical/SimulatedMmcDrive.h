#pragma once
// A drive that answers MMC commands from image files: what an ISO or BIN/CUE
// image opened as a medium reads through, and the drive of the tests (data,
// multi-session, audio with CD-Text, DVD and BD discs, failing sectors, a
// drive that answers short or not at all, a medium removed during reads).
//
// The disc is a list of tracks, each backed by a region of a file. Raw
// sectors of cooked tracks are made on the fly: sync, BCD MSF header, mode
// byte, (Mode 2) the sub-header twice, user data, zero EDC/ECC. Answers are
// those of a real drive (MmcCommands.h): READ TOC formats 0, 1 and 5, READ
// DISC and TRACK INFORMATION, GET CONFIGURATION, READ CAPACITY, READ CD (CD
// profiles only) and READ(10) (data sectors only), TEST UNIT READY; anything
// else is refused with ILLEGAL REQUEST.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "optical/MmcTransport.h"

namespace morvane {

enum class SimTrackKind : uint8_t { Audio, Mode1, Mode2Form1, Mode2Form2 };

// How a track's sectors are stored in its file.
enum class SimSectorLayout : uint8_t {
    UserData,          // user data only: 2048 (Mode 1, Form 1), 2324 (Form 2) or 2352 (audio PCM) bytes a sector
    Raw2352,           // whole 2352-byte sectors as read (BIN files); a Mode 2 sector's sub-header tells its form
    Mode2Sectors2336,  // Mode 2 sectors without sync and header: sub-header twice, then 2328 bytes
};

struct SimulatedTrack {
    uint8_t session = 1;
    SimTrackKind kind = SimTrackKind::Mode1;
    uint32_t start = 0;   // first LBA
    uint32_t length = 0;  // sectors
    std::string file;     // backing file; sectors past its end read as zeros
    // Bytes held in memory in place of the file (fuzz targets, tests).
    std::shared_ptr<const std::vector<uint8_t>> memory;
    uint64_t fileOffset = 0;
    SimSectorLayout layout = SimSectorLayout::UserData;
    // The track's last sectors that are not in its file (a gap an image
    // leaves out, such as a CUE PREGAP or POSTGAP): they read as zeros.
    uint32_t zeroTail = 0;
    // The track's very last sectors, after the zero tail, that lie in the
    // next track's file just before that track's first sector (the pregap a
    // CUE sheet's INDEX 00 marks at the head of the next track's own file):
    // they read as the next track's sectors.
    uint32_t borrowedTail = 0;
    // Sectors just before the track's start that its file holds before its
    // first sector: the disc's first track's pregap past sector 0 (a hidden
    // track before track 1). They read as the track's own sectors, as a
    // drive reads the pregap; the table of contents starts the track after them.
    uint32_t leadingPregap = 0;
    // Recordable discs: next writable and last recorded address (valid bits).
    bool nwaValid = false, lraValid = false;
    uint32_t nextWritable = 0, lastRecorded = 0;
    // CD-Text of the track (empty: none).
    std::string title, performer;
};

struct SimulatedDisc {
    uint16_t profile = 0x08;             // GET CONFIGURATION current profile
    bool configurationSupported = true;  // false: GET CONFIGURATION is refused
    bool erasable = false;
    uint8_t discStatus = 2;                  // 0 empty, 1 incomplete, 2 complete
    uint8_t lastSessionState = 3;            // 0 empty, 1 incomplete, 3 complete
    std::vector<SimulatedTrack> tracks;      // in LBA order, sessions ascending
    std::string albumTitle, albumPerformer;  // CD-Text of the disc
    bool cdTextRefused = false;              // READ TOC format 5 refused (ILLEGAL REQUEST)
    // READ CAPACITY's last LBA; by default the last sector of the last track
    // (a blank disc answers 0, which the geometry shows as 2048 bytes). It
    // also ends the cooked block device; READ CD and READ(10) read every
    // sector of the tracks whatever it says.
    int64_t capacityLastLba = -1;
    std::set<uint32_t> failingSectors;  // MEDIUM ERROR on READ CD / READ(10) / cooked reads
    bool noAnswer = false;              // every command ends in Timeout
    size_t shortAnswerBytes = 0;        // non-zero: every data answer is cut to this many bytes
    // >= 0: after this many read commands (READ CD, READ(10), ReadCooked calls),
    // every command gives NOT READY / medium not present.
    int removeMediumAfterReads = -1;
    std::string name = "simulated drive";

    // A disc of one Mode 1 data track over a cooked ISO image (2048-byte
    // sectors), or of one track a session over an image that xorriso grew
    // session by session on a plain file; profile by size: CD-ROM up to
    // 900 MB, DVD-ROM up to 8.5 GB, BD-ROM above. False with a message when
    // the file cannot be read.
    static bool FromIso(const std::string& isoPath, SimulatedDisc& out, std::string* error = nullptr);
    // A CD from a CUE sheet and its BIN/WAV-less binary files: FILE ... BINARY,
    // TRACK n AUDIO | MODE1/2048 | MODE1/2352 | MODE2/2352 | MODE2/2336,
    // INDEX 01 mm:ss:ff, PREGAP, TITLE and PERFORMER (CD-Text), REM SESSION n.
    // Paths in FILE lines are taken relative to the sheet's folder, and only
    // as plain file names (no folders), so a sheet cannot reach other files.
    // A track's data starts at its INDEX 01; the sectors between its INDEX
    // 00 and INDEX 01 (its pregap) lie in the file before it and, on the
    // disc, at the end of the track before (as the table of contents counts
    // them), also when they open the track's own file. PREGAP sectors are in
    // no file: they read as zeros, as the end of the track before, and
    // POSTGAP sectors as the end of their own track. A new session starts
    // after the lead-out and lead-in between sessions (11250 sectors after
    // the first session, 6750 after later ones) and its first track's
    // pregap (150 sectors unless the sheet gives one). The first track's
    // pregap lies before sector 0 up to 150 sectors; what an audio first
    // track's file holds of it past sector 0 is its leading pregap. Where a raw data
    // track's first sector carries its address in its header, that address
    // places the track when the sheet's gaps leave room for it.
    // Refusals give a message naming the sheet's line.
    static bool FromCue(const std::string& cuePath, SimulatedDisc& out, std::string* error = nullptr);
};

class SimulatedMmcDrive : public MmcTransport {
public:
    explicit SimulatedMmcDrive(SimulatedDisc disc);

    MmcResult Execute(std::span<const uint8_t> cdb, std::span<uint8_t> dataIn, unsigned timeoutMs) override;
    MmcResult ReadCooked(uint64_t byteOffset, std::span<uint8_t> out) override;
    std::string Name() const override { return m_disc.name; }

    const SimulatedDisc& Disc() const { return m_disc; }

    // What the drive was asked (tests): every command's opcode in order, and
    // the CDBs of the sector reads (READ CD, READ(10)); the first
    // kMaxLoggedCommands of each are kept.
    static constexpr size_t kMaxLoggedCommands = size_t{1} << 18;
    std::vector<uint8_t> Opcodes() const;
    std::vector<std::vector<uint8_t>> ReadCommands() const;
    void ClearLog();

private:
    SimulatedDisc m_disc;
    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_opcodes;
    std::vector<std::vector<uint8_t>> m_reads;
    int m_sectorReads = 0;
};

}  // namespace morvane
