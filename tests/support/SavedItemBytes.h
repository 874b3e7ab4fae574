#pragma once
// A found item's bytes as the saver writes them: the engine's item reader
// (EngineContext::ItemData) says where the data lies, and the saver's copy
// (save/SaveSource) reads it with its own rules: the per-sector retry of a
// cluster that cannot be read, the bounds of the size, the notes on a
// guessed or short cluster list. Engine-neutral: for tests of what any
// engine's finds hold.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/RunLog.h"
#include "save/SaveJob.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {

struct SavedItem {
    std::vector<uint8_t> bytes;  // what the saver wrote, in file order
    // Saved whole: every byte of its size was read and nothing of it is a
    // guess (what the saver logs as recovered rather than partly recovered).
    bool whole = false;
    std::string log;  // the saver's log lines for the item
};

// Saves item of ctx's results into memory as the saving thread saves a
// file. folderDeleted: the folder that holds the item is deleted.
inline SavedItem SaveItemBytes(EngineContext& ctx, const FoundItem& item, bool folderDeleted = false) {
    SavedItem out;
    RunLog log;
    const size_t header = log.LogText().size();
    SaveJob job;
    job.engine = &ctx;
    job.log = &log;
    NullScanProgress progress;
    RecordingQuestionSink questions;
    CThreadForSavingFiles thread(job, progress, questions);
    const std::unique_ptr<SaveSource> source = MakeSaveSource(job, thread);
    if (!source) return out;
    CopyContext copy;
    copy.remaining = item.size;
    copy.write = [&out](const uint8_t* data, size_t n) {
        out.bytes.insert(out.bytes.end(), data, data + n);
        return true;
    };
    source->Copy(item, folderDeleted, copy);
    // As the saving thread ends a file: bytes still owed leave it incomplete.
    if (copy.remaining > 0) copy.complete = false;
    out.whole = copy.complete && !copy.writeFailed;
    out.log = log.LogText().substr(header);
    return out;
}

}  // namespace morvane::test
