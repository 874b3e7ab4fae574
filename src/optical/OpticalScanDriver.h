#pragma once
// The optical scan of a data or mixed disc: every session of the medium with
// its tracks, the readers of the file systems each session carries (ISO 9660,
// UDF, HFS), Mode 2 Form 2 tracks as files and the audio tracks of a mixed
// disc, into the context's found list.
#include "optical/OpticalContext.h"

namespace morvane {

// Prepares a context for a scan: the progress bar at 0, the medium's image
// path and the from-image flag.
void OpticalInitContext(OpticalContext& ctx, int fromImage);
// Scans every session of ctx.media: session nodes, track nodes with the
// readers under them, "Track %d" files of Mode 2 Form 2 tracks, the audio
// tracks of a mixed disc. What the readers work out of a session is copied
// back into ctx.media's session record; a mixed disc with a Mode 2 Form 2
// track becomes a data disc (ctx.media.diskType 2).
void OpticalRunScan(OpticalContext& ctx);
// The UDF / HFS reader on the context's current session, with a context of
// its own that lives for the call.
void OpticalScanUdf(OpticalContext& ctx);
void OpticalScanHfs(OpticalContext& ctx);
// Closes the drive and releases the session states, the visited sectors, the
// session history and the extent list.
void OpticalFreeContext(OpticalContext& ctx);

// Copies what the readers worked out of a session (the scan's copy `from`)
// into the medium's record `to`: the UDF summary when `from` carries UDF, the
// HFS summary (not the partition start and length, which the detection
// wrote) when it carries HFS, and always the four ISO 9660 fields.
void OpticalCopySessionSummary(const OpticalSession& from, OpticalSession& to);

}  // namespace morvane
