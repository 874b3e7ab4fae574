// The hex preview's reader: the head of a found file read through the same
// engine sources the savers copy files with, stopped once enough is read.
#include <algorithm>

#include "app/AppState.h"
#include "gui/console/ConsoleHooks.h"
#include "save/SaveSource.h"
#include "save/ThreadForSavingFiles.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane {

void InstallSavePreviewReader() {
    GetConsoleHooks().readFileHead = [](AppState& app, FoundHandle h, size_t max) {
        std::vector<uint8_t> out;
        const FoundItem item = app.scan.m_pFoundList->Record(h);
        if (IsFolder(item) || item.size == 0) return out;
        NullScanProgress progress;
        RecordingQuestionSink questions(ANSWER_NO);
        CThreadForSavingFiles thread(app, progress, questions);
        std::unique_ptr<SaveSource> source = MakeSaveSource(app, thread);
        if (!source) return out;
        CopyContext ctx;
        ctx.remaining = item.size;
        ctx.write = [&out, max](const uint8_t* data, size_t n) {
            const size_t take = std::min(n, max - out.size());
            out.insert(out.end(), data, data + take);
            return out.size() < max;  // enough read: the copy stops
        };
        source->Copy(item, false, ctx);
        return out;
    };
}

}  // namespace morvane
