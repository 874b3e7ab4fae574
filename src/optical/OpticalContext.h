#pragma once
// The context of one optical scan: where its items go (the found list, the
// scan dialog, the stop flag), the selected medium and its open drive, the
// counts the console shows, and the audio area of the track listing. The
// scan worker makes it and keeps it in the application's optical record
// until the next scan; the saver and the previews read the medium through
// it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/SpanRead.h"
#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "optical/Zisofs.h"

namespace morvane {

class FoundList;
class IScanProgress;
class IQuestionSink;
class MmcTransport;
struct IsoSessionData;  // optical/Iso9660.h

// One scanned session: a copy of the medium's session record, which the
// readers fill with what they work out (copied back into the medium's record
// after the session), and the ISO 9660 reader's volume blocks.
struct OpticalSessionState {
    OpticalSession session;
    std::shared_ptr<IsoSessionData> iso;
};

// A file whose data on the disc is compressed by zisofs: its entry and the
// bytes of compressed data its record gives; the size its data's header
// records when that is more than the blocks can give (0 otherwise).
struct OpticalZisofsFile {
    ZisofsEntry entry;
    uint64_t compressedSize = 0;
    uint64_t claimedSize = 0;
};

// The first item id of an optical scan.
inline constexpr uint32_t kOpticalFirstItemId = 501;

// The current track of the audio listing, and the disc's CD-Text.
struct OpticalAudioArea {
    std::string albumTitle, albumPerformer;
    uint32_t lastTrack = 0;
    uint32_t startSector = 0;
    uint32_t lengthSectors = 0;
    uint32_t lengthSeconds = 0;
    uint32_t lengthBytes = 0;
    uint8_t startMinute = 0, startSecond = 0, startFrame = 0;
    uint8_t endMinute = 0, endSecond = 0, endFrame = 0;
    uint8_t trackNumber = 0;
    std::string trackTitle, trackPerformer;
};

struct OpticalContext {
    // Where the scan files its items and shows its progress.
    FoundList* found = nullptr;
    // The sectors on the medium the scan's reads could not read: what they
    // hold is missing from the results, and the log says how many.
    UnreadableSet unreadable;
    IScanProgress* progress = nullptr;
    std::atomic<int>* stop = nullptr;  // non-zero: the user asked to stop
    // Log lines of the scan (heading or not); may be empty.
    std::function<void(const std::string& text, bool heading)> log;

    // The medium scanned (a copy of the list's selected record) and its
    // drive, open for the scan, the saver and the previews.
    OpticalMedia media;
    std::shared_ptr<MmcTransport> drive;
    std::unique_ptr<OpticalSectorReader> reader;
    // Keeps the drive list alive while the context lives.
    std::shared_ptr<const OpticalDriveList> driveList;

    int32_t cdTextOff = 0;
    int32_t advancedSearchAsked = 0;
    int32_t advancedSearchDeclined = 0;  // No was answered: not asked again in this scan
    int32_t advancedSearchRunning = 0;   // a sector search of the ISO 9660 reader runs
    int32_t cookedImage = 0;
    uint8_t sectorsPerBlock = 1;
    uint8_t driveIndex = 0;
    uint8_t mediaFamily = 0;
    uint8_t fromImage = 0;
    uint32_t entries = 0;
    uint32_t folders = 0;
    uint32_t files = 0;
    uint32_t nextItemId = kOpticalFirstItemId;
    uint64_t totalBytes = 0;
    // The session being scanned (index into media.sessionList) and the item
    // id of its node in the found list: the parent of the tracks filed under
    // it. The audio listing makes the node itself when it is the first item.
    int32_t currentSession = 0;
    int32_t sessionNodeId = 0;
    std::string imagePath;
    OpticalAudioArea audio;

    // The session scan: questions to the user, the console's status line,
    // the sessions scanned so far (back() is the current one), the sectors of
    // every ISO 9660 directory read (the lost-directory search skips them),
    // the session-history chain sectors already read, the directory counts
    // of the current session, and the files whose data lies in several
    // extents (the readers append them; the saver and previews read them).
    IQuestionSink* questions = nullptr;
    std::function<void()> updateStatusLine;
    std::vector<OpticalSessionState> sessionStates;
    std::unordered_set<uint32_t> visitedSectors;
    std::vector<uint32_t> sessionHistory;
    uint32_t isoLookingDirs = 0;
    uint32_t jolietLookingDirs = 0;
    uint32_t failedDirectories = 0;
    std::vector<OpticalFileExtents> fileExtents;
    // Files whose data needs more than copying, by item id: zisofs files
    // (listed at their uncompressed size, decompressed when saved) and Rock
    // Ridge symbolic links (listed and saved as a small file that holds the
    // link's target path).
    std::unordered_map<int32_t, OpticalZisofsFile> zisofsFiles;
    std::unordered_map<int32_t, std::string> linkTargets;
    // The names of the volume nodes of the current track (no two alike).
    std::set<std::u16string> volumeNamesOfTrack;
    // The files the ISO 9660 reader listed, by tree (reader kind), data
    // (extent, size) and name, with the session that listed them first: a
    // later session's tree that holds the same file (a multi-session disc
    // keeps the files of the sessions before) does not list it again.
    std::map<std::tuple<uint8_t, uint32_t, uint64_t, std::u16string>, uint8_t> isoFilesListed;

    bool Stopped() const { return stop && stop->load() != 0; }
};

// Reading the files of a scanned medium apart from the scan (the saver, the
// previews): a sector reader of its own over the context's drive, which
// stays open while this lives, or the context's image file. Its payload
// size is never shared with the scan's reader.
class OpticalMediumReader {
public:
    explicit OpticalMediumReader(const OpticalContext& ctx);
    OpticalMediumReader(const OpticalMediumReader&) = delete;
    OpticalMediumReader& operator=(const OpticalMediumReader&) = delete;
    uint8_t Family() const { return m_family; }
    const OpticalFileSource& Source() const { return m_source; }
    bool CanRead() const { return m_source.reader || m_source.image; }

private:
    uint8_t m_family = MEDIA_CD;
    std::shared_ptr<MmcTransport> m_drive;
    std::unique_ptr<OpticalSectorReader> m_reader;
    OpticalImageSource m_image;
    OpticalFileSource m_source;
};

}  // namespace morvane
