#pragma once
// A folder on the remote agent machine as the saver's destination. Nothing
// of a file's data crosses the network from here: the agent is told which
// sectors of its own disk (the disk of the most recent sector request) to
// copy into the file it has open, or which MFT record holds resident data.
#include <cstdint>
#include <memory>
#include <string>

#include "save/SaveDestination.h"

namespace morvane {

struct SaveJob;

// The agent folder `root` (an agent path such as "C:\Recovered") through
// the job's agent client. Open fails when no agent is connected, when the
// scanned source is not the agent's disk, or when the agent refuses the
// folder. The job outlives the destination.
//
// The destination fills its files itself (CopiesItems): CopyItem tells the
// agent how to fill the file it has open with the item's data (copy
// requests per cluster run, zero fills, compression units, resident data);
// ctx.remaining counts down the bytes the agent confirmed, and a request
// that fails sets ctx.writeFailed. FinishItem gives the closed file the
// item's times and asks the agent for its size: a file the agent does not
// list, or lists with another size than the item's, is a failed write.
//
// A new connection (the question to connect again answered Yes during a
// read) starts in the agent's own folder with no file open: the file being
// written fails, and before anything more is written the destination goes
// back into its folder from the root; where it cannot, Lost says why and
// nothing more is written.
std::unique_ptr<ISaveDestination> MakeRemoteDestination(const SaveJob& job, const std::string& root);

// A safe name component made usable on the agent: the characters the agent's
// file system refuses (and '*', the field separator) become '_'.
std::string MakeRemoteSafeName(const std::string& safeComponent);

// NTFS system files are never written to the agent machine (compared in
// lower case).
bool IsRemoteRefusedNtfsName(const std::string& name);

}  // namespace morvane
