#pragma once
// A test engine for the scan worker, registered in the FAT engine's place:
// files a binary tree of folders and then files under them, through the scan
// sink the real engines report to, for a Quick Recovery and for a photo scan
// of a disk's sectors alike. Optionally it stops halfway and waits for Stop
// (or for the test to let it go on).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"
#include "scan/ScanSink.h"

namespace morvane::test {

struct TestEngine {
    // The engine's context: its sink and counters.
    struct Context : EngineContext {
        Context() : EngineContext(EngineKind::Fat) {}
        bool Offers(EngineOp op) const override {
            return op == EngineOp::Init || op == EngineOp::QuickScan || op == EngineOp::SectorRange;
        }
        int InitContext() override { return 1; }
        int QuickScan(int deletedOnly) override { return Quick(*this, deletedOnly); }
        int InitSectorRange(uint64_t, uint64_t) override { return 1; }
        int RawSectorScan() override { return Quick(*this, 0); }
        // The file filed at overwrittenAt is told overwritten after the
        // scan, as the file-system engines tell theirs.
        void MarkOverwrittenItems() override {
            if (overwrittenHandle != kNoFound)
                sink->Found().Update(overwrittenHandle, [](FoundItem& r) { r.flags |= FOUND_FLAG_OVERWRITTEN; });
        }
        bool GetCounters(EngineCounters& out) const override {
            out = counters;
            return true;
        }
        std::shared_ptr<ScanSink> sink;
        EngineCounters counters;
        FoundHandle overwrittenHandle = kNoFound;
    };

    static inline int folders = 1000;
    static inline int files = 99000;
    static inline int pauseAt = -1;                  // files filed before waiting for Stop (-1: never)
    static inline int overwrittenAt = -1;            // a deleted file told overwritten after the scan (-1: none)
    static inline std::atomic<int> filed{0};         // files filed so far
    static inline std::atomic<bool> waiting{false};  // waiting at pauseAt
    static inline std::atomic<bool> release{false};  // ends the wait at pauseAt without Stop

    static std::unique_ptr<EngineContext> Create(const EngineSetup& setup) {
        auto ctx = std::make_unique<Context>();
        ctx->sink = setup.sink;
        return ctx;
    }

    static std::u16string FileName(int i) {
        switch (i % 3) {
        case 0: return u"notes" + Num(i) + u".txt";
        case 1: return u"photo" + Num(i) + u".jpg";
        default: return u"Report" + Num(i) + u".DOC";
        }
    }
    static std::u16string Num(int i) {
        std::u16string s;
        for (char c : std::to_string(i)) s.push_back(static_cast<char16_t>(c));
        return s;
    }

    static int Quick(EngineContext& base, int) {
        Context& ctx = static_cast<Context&>(base);
        ScanSink& sink = *ctx.sink;
        EngineCounters& c = ctx.counters;
        std::atomic<int>& stop = sink.StopFlag();
        IScanProgress* progress = sink.Progress();
        if (progress) {
            progress->SetMainRange(0, folders + files);
            progress->SetText(IDC_SCAN_TEXT_1, "Searching files and folders...");
        }
        sink.NewRoot(0);
        auto publish = [&] { sink.ShowTotals(c); };
        for (int i = 0; i < folders; ++i) {
            FoundItem r{};
            r.itemId = i + 1;
            r.parentId = i == 0 ? 0 : (i + 1) / 2;
            r.attr = FOUND_ATTR_FOLDER;
            if (i % 7 == 3) r.flags = FOUND_FLAG_DELETED;
            sink.File(r, u"Folder" + Num(i + 1));
            ++c.foundFolders;
            ++c.foundEntries;
        }
        for (int i = 0; i < files; ++i) {
            if (stop) break;
            if (i == pauseAt) {
                waiting = true;
                publish();
                for (int t = 0; t < 20000 && !stop && !release; ++t)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                waiting = false;
                if (stop) break;
            }
            FoundItem r{};
            r.itemId = folders + 1 + i;
            r.parentId = 1 + i % folders;
            r.attr = FOUND_ATTR_FILE;
            r.size = 1000 + static_cast<uint64_t>(i % 5) * 512;
            // DOS date 2012-07-04 09:05:00 in the high half, time in the low.
            const uint32_t date = ((2012 - 1980) << 9) | (7 << 5) | 4;
            const uint32_t time = (9 << 11) | (5 << 5);
            StoreU32(r.modified, time);
            StoreU32(r.modified + 4, date);
            if (i % 10 == 9 || i == overwrittenAt) r.flags = FOUND_FLAG_DELETED;
            const FoundHandle h = sink.File(r, FileName(i));
            if (i == overwrittenAt) ctx.overwrittenHandle = h;
            ++c.foundFiles;
            ++c.foundEntries;
            c.foundBytes += r.size;
            filed = i + 1;
            if (progress && i % 1000 == 0) progress->SetMainPos(folders + i);
            if (i % 5000 == 0) publish();
        }
        publish();
        return 1;
    }
    static void Register() {
        filed = 0;
        waiting = false;
        release = false;
        UnregisterAllEngines();
        RegisterEngine(EngineKind::Fat, &Create);
    }
};

}  // namespace morvane::test
