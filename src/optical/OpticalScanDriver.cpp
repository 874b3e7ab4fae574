#include "optical/OpticalScanDriver.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "optical/AudioTracks.h"
#include "optical/Hfs.h"
#include "optical/Iso9660.h"
#include "optical/MmcCommands.h"
#include "optical/OpticalFiling.h"
#include "optical/Udf.h"
#include "platform/Text.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/ScanSink.h"

namespace morvane {

namespace {

// Sectors of the medium per progress step and session.
constexpr uint64_t kSectorsPerStep = 50;

void DriverText1(const OpticalContext& ctx, const std::string& text) {
    if (ctx.progress) ctx.progress->SetText(IDC_SCAN_TEXT_1, text);
}

void DriverStatusLine(const OpticalContext& ctx) {
    if (ctx.updateStatusLine) ctx.updateStatusLine();
}

std::u16string Form2TrackName(uint32_t n) { return Utf8ToUtf16("Track " + std::to_string(n)); }

uint8_t NodeNumber(uint32_t n) { return static_cast<uint8_t>(std::min<uint32_t>(n, 255)); }

// Before the first item of the scan: the root, named after the disc's profile.
void MakeRoot(OpticalContext& ctx) {
    if (ctx.entries != 0) return;
    ctx.entries = 1;
    ctx.folders = 1;
    ctx.found->InsertRootNode(0, Utf8ToUtf16(ctx.media.profileName));
    DriverStatusLine(ctx);
}

void AddSessionNode(OpticalContext& ctx, const OpticalSession& session, uint32_t number) {
    FoundItem node{};
    node.attr = FOUND_ATTR_FOLDER;
    node.size = session.length;
    node.start = session.startSector;
    node.dataMode = session.dataMode;
    ctx.found->AddOpticalNode(node, u"", OPTICAL_NODE_SESSION, NodeNumber(number));
    ctx.sessionNodeId = node.itemId;
    ++ctx.entries;
    ++ctx.folders;
}

// A data track: its node, then the readers of the file systems the session
// carries. The descriptor flag of the track (its readable flag, which the
// content probe confirms) gates the UDF reader.
void ScanDataTrackVolumes(OpticalContext& ctx, const OpticalSessionState& state, const OpticalTrack& track);

void ScanDataTrack(OpticalContext& ctx, const OpticalTrack& track, uint32_t& trackNumber) {
    FoundItem node{};
    node.attr = FOUND_ATTR_FOLDER;
    node.size = track.size;
    node.start = track.start;
    node.dataMode = track.mode;
    // The track's node is a folder of the tree like the session's and the
    // volume's: it counts with them, so that the total's folders are the
    // folders that marking everything marks.
    if (ctx.found->AddOpticalNode(node, u"", OPTICAL_NODE_TRACK, NodeNumber(trackNumber))) ++ctx.folders;
    ctx.volumeNamesOfTrack.clear();
    DriverStatusLine(ctx);
    ++trackNumber;

    OpticalSessionState* state = CurrentSessionState(ctx);
    if (!state) return;
    // A data track after audio tracks of its session is read, and its items
    // carry, the track's own mode.
    const uint8_t sessionMode = state->session.dataMode;
    if (sessionMode == TRACK_MODE_AUDIO && (track.mode == OPTICAL_MODE_1 || track.mode == OPTICAL_MODE_2))
        state->session.dataMode = track.mode;
    ScanDataTrackVolumes(ctx, *state, track);
    if (OpticalSessionState* after = CurrentSessionState(ctx)) after->session.dataMode = sessionMode;
}

// The readers of the file systems the current session carries, on a data track.
void ScanDataTrackVolumes(OpticalContext& ctx, const OpticalSessionState& state, const OpticalTrack& track) {
    const bool iso = state.session.isoFound != 0;
    const bool udf = state.session.udfFound != 0;
    const bool hfs = state.session.hfsFound != 0;
    const bool descriptors = track.readable != 0;
    if (iso && udf) {
        if (descriptors) {
            ReadVolumeDescriptors(ctx);
            if (!ctx.Stopped()) OpticalScanUdf(ctx);
        }
    } else if (udf) {
        if (descriptors) OpticalScanUdf(ctx);
    } else if (iso) {
        ReadVolumeDescriptors(ctx);
    }
    if (hfs && !ctx.Stopped()) OpticalScanHfs(ctx);
}

// A Mode 2 Form 2 track listed as a file of 2048-byte units. It carries the
// file attribute too, as audio tracks do, so that it counts and is saved as
// a file wherever the console picks files by that bit.
void FileForm2Track(OpticalContext& ctx, const OpticalTrack& track, uint32_t& trackNumber) {
    FoundItem item{};
    item.attr = FOUND_ATTR_FILE | FOUND_ATTR_FORM2_TRACK;
    item.size = uint64_t{track.size} * kCookedSector;
    item.start = track.start;
    item.parentId = ctx.sessionNodeId;
    item.itemId = static_cast<int32_t>(ctx.nextItemId++);
    item.dataMode = OPTICAL_MODE_2_FORM2;
    if (ctx.found->AddFoundItem(item, Form2TrackName(trackNumber))) {
        ++ctx.entries;
        ++ctx.files;
        ctx.totalBytes += item.size;
        DriverStatusLine(ctx);
    }
    if (ctx.progress) ctx.progress->StepMain();
    DriverText1(ctx, std::to_string(ctx.entries) + " ");
    ++trackNumber;
}

// The run of audio tracks of a mixed disc's session that starts at `at`:
// listed by the audio lister under the session node. Returns the index of
// the first track after the run. The run ends at the first track that is not
// audio, so that a data track between audio tracks keeps its node and
// readers (the session's first-to-last audio range spans it).
size_t ListMixedAudio(OpticalContext& ctx, const std::vector<OpticalTrack>& tracks, size_t at, uint32_t& trackNumber) {
    size_t end = at + 1;
    while (end < tracks.size() && tracks[end].mode == TRACK_MODE_AUDIO &&
           tracks[end].trackNumber == tracks[end - 1].trackNumber + 1)
        ++end;
    const int first = tracks[at].trackNumber;
    const int last = tracks[end - 1].trackNumber;
    OpticalListAudioTracks(1, ctx, first, last);
    trackNumber = static_cast<uint32_t>(last) + 1;
    return end;
}

// The tracks of one session in the order of its track list.
void ScanSessionTracks(OpticalContext& ctx, const OpticalSession& session, uint32_t& trackNumber) {
    const std::vector<OpticalTrack> tracks = session.trackList;
    size_t at = 0;
    while (at < tracks.size() && !ctx.Stopped()) {
        const OpticalTrack& track = tracks[at];
        if (ctx.media.diskType == DISC_KIND_MIXED) {
            if (track.mode == OPTICAL_MODE_2_FORM2) {
                // The disc is taken as a data disc from here on; this track
                // is handled again as such.
                ctx.media.diskType = DISC_KIND_DATA;
                continue;
            }
            if (track.mode == TRACK_MODE_AUDIO) {
                at = ListMixedAudio(ctx, tracks, at, trackNumber);
                continue;
            }
            ScanDataTrack(ctx, track, trackNumber);
        } else if (track.mode == OPTICAL_MODE_1 || track.mode == OPTICAL_MODE_2) {
            ScanDataTrack(ctx, track, trackNumber);
        } else if (track.mode == OPTICAL_MODE_2_FORM2) {
            FileForm2Track(ctx, track, trackNumber);
        }
        ++at;
    }
}

}  // namespace

void OpticalCopySessionSummary(const OpticalSession& from, OpticalSession& to) {
    if (from.udfFound) {
        to.udfVirtual = from.udfVirtual;
        to.udfMetadata = from.udfMetadata;
        to.udfVdsSector = from.udfVdsSector;
        to.udfPartitionStart = from.udfPartitionStart;
        to.udfFsdSector = from.udfFsdSector;
        to.udfRootFeSector = from.udfRootFeSector;
        to.udfRootDirSector = from.udfRootDirSector;
        to.udfVatTableSector = from.udfVatTableSector;
        to.udfMetadataLocation = from.udfMetadataLocation;
        to.udfOlderVdsSectors = from.udfOlderVdsSectors;
        to.udfVersionText = from.udfVersionText;
        to.udfOlderVersionTexts = from.udfOlderVersionTexts;
    }
    if (from.hfsFound) {
        to.hfsKind = from.hfsKind;
        to.hfsVolumeSector = from.hfsVolumeSector;
        to.hfsCatalogHeaderSector = from.hfsCatalogHeaderSector;
        to.hfsExtentsHeaderSector = from.hfsExtentsHeaderSector;
        to.hfsBlockSize = from.hfsBlockSize;
        to.hfsNodeSize = from.hfsNodeSize;
        to.hfsTotalBlocks = from.hfsTotalBlocks;
    }
    to.isoPvdRootSector = from.isoPvdRootSector;
    to.isoSvdRootSector = from.isoSvdRootSector;
    to.isoPvdPathTableSector = from.isoPvdPathTableSector;
    to.isoSvdPathTableSector = from.isoSvdPathTableSector;
}

void OpticalInitContext(OpticalContext& ctx, int fromImage) {
    if (ctx.progress) ctx.progress->SetMainPos(0);
    ctx.imagePath = ctx.media.imagePath;
    ctx.fromImage = static_cast<uint8_t>(fromImage != 0 ? 1 : 0);
}

void OpticalRunScan(OpticalContext& ctx) {
    if (!ctx.found) {
        OpticalLog(ctx, "Optical scan: there is no found list to file into.");
        return;
    }
    // The stop flag is left as the scan worker set it at its start, so that
    // a stop pressed before this point is not lost.
    ctx.visitedSectors.clear();
    ctx.unreadable.Clear();
    ctx.advancedSearchAsked = 0;
    ctx.advancedSearchDeclined = 0;
    ctx.cookedImage = 0;
    ctx.mediaFamily = ctx.media.mediaFamily;
    ctx.driveIndex = ctx.media.driveIndex;

    // Every session the medium's list holds (its session count may be 0 when
    // the drive would not give the session table of contents).
    const size_t sessions = ctx.media.sessionList.size();
    int64_t barMax = 0;
    if (ctx.media.sectorCount != 0 && ctx.progress) {
        const uint64_t perStep = std::max<uint64_t>(sessions, 1) * kSectorsPerStep;
        barMax = static_cast<int64_t>(ctx.media.sectorCount / perStep);
        ctx.progress->SetMainRange(0, barMax);
        ctx.progress->SetMainStep(1);
    }
    DriverText1(ctx, LoadString(IDS_SEARCHING_CRITICAL_INFO));

    char heading[160];
    std::snprintf(heading, sizeof heading, LoadString(IDS_OPTICAL_SCANNING_DRIVE).c_str(), ctx.media.driveName.c_str());
    OpticalLog(ctx, heading, true);
    OpticalLog(ctx, LoadString(IDS_CREATING_DIRECTORY_TREE), true);
    OpticalLog(ctx, LoadString(IDS_PROCESS_STARTED));
    OpticalLog(ctx, LoadString(IDS_STARTED_ON) + ScanSink::LogTime());

    // Track numbers run on across the sessions of the disc.
    uint32_t trackNumber = 1;
    for (size_t i = 0; i < sessions && !ctx.Stopped(); ++i) {
        ctx.isoLookingDirs = 0;
        ctx.jolietLookingDirs = 0;
        ctx.currentSession = static_cast<int32_t>(i);
        OpticalSessionState state;
        state.session = ctx.media.sessionList[i];
        ctx.sessionStates.push_back(std::move(state));
        const size_t stateIndex = ctx.sessionStates.size() - 1;

        MakeRoot(ctx);
        const OpticalSession session = ctx.media.sessionList[i];
        AddSessionNode(ctx, session, static_cast<uint32_t>(i + 1));
        ScanSessionTracks(ctx, session, trackNumber);

        // What the readers worked out of the session goes back into the medium's record.
        if (stateIndex < ctx.sessionStates.size())
            OpticalCopySessionSummary(ctx.sessionStates[stateIndex].session, ctx.media.sessionList[i]);
    }

    if (ctx.progress) ctx.progress->SetMainPos(barMax);
    // Sectors that could not be read are named: what they hold is missing
    // from the results, not empty.
    if (ctx.unreadable.Sectors() != 0) OpticalLog(ctx, UnreadableSectorsLine(ctx.unreadable.Sectors()));
    if (ctx.Stopped()) {
        OpticalLog(ctx, LoadString(IDS_PROCESS_ABORTED_BY_USER));
        OpticalLog(ctx, LoadString(IDS_ABORTED_ON) + ScanSink::LogTime());
    } else {
        OpticalLog(ctx, LoadString(IDS_PROCESS_COMPLETED));
        OpticalLog(ctx, LoadString(IDS_COMPLETED_ON) + ScanSink::LogTime());
    }
    ctx.found->CollapseAndRefresh();
}

void OpticalScanUdf(OpticalContext& ctx) {
    // On the heap: the reader's context may hold large tables.
    auto udf = std::make_unique<UdfContext>();
    UdfInitContext(*udf, ctx, ctx.fromImage);
    UdfRunScan(*udf, ctx);
    UdfFreeContext(*udf);
}

void OpticalScanHfs(OpticalContext& ctx) {
    auto hfs = std::make_unique<HfsContext>();
    HfsInitContext(*hfs, ctx, ctx.fromImage);
    HfsRunScan(*hfs, ctx);
    HfsFreeContext(*hfs);
}

void OpticalFreeContext(OpticalContext& ctx) {
    ctx.reader.reset();
    ctx.drive.reset();
    ctx.sessionStates.clear();
    ctx.visitedSectors.clear();
    ctx.sessionHistory.clear();
    ctx.fileExtents.clear();
    ctx.zisofsFiles.clear();
    ctx.linkTargets.clear();
    ctx.volumeNamesOfTrack.clear();
    ctx.isoFilesListed.clear();
}

}  // namespace morvane
