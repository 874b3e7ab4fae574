#pragma once
// Shared by the whole-engine fuzz targets: the fuzz input becomes a small
// volume in memory, and one scan runs the registered engine directly over a
// MemoryBlockSource, reporting to a plain sink whose questions are answered
// No. The dispatch choice and the set-up and task calls are the scan
// worker's own.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "device/BlockSource.h"
#include "device/DriveRecords.h"
#include "engines/RegisterEngines.h"
#include "scan/EngineDispatch.h"
#include "scan/ScanInterfaces.h"
#include "scan/ScanSink.h"
#include "scan/VolumePlacement.h"

namespace morvane::fuzz {

class EngineRunner {
public:
    EngineRunner() { RegisterBuiltInEngines(); }

    // Takes data (cut to whole sectors; an empty input is one zero sector)
    // as a volume of file system fsCode and runs one scan of it. Everything
    // a run allocates is freed before it returns, so that libFuzzer's leak
    // check (run whenever allocations and frees differ) stays idle.
    void Run(const uint8_t* data, size_t size, uint8_t fsCode, int scanMode, int deletedStyle, int scanAs) {
        static const uint8_t kZeroSector[512] = {};
        size -= size % 512;
        const std::span<const uint8_t> bytes = size ? std::span<const uint8_t>(data, size) : std::span(kZeroSector);
        const uint64_t sectors = bytes.size() / 512;

        DriveNode node;
        node.kind = NODE_VOLUME;
        VolumeDetail d;
        d.startSector = 0;
        d.sectorCount = sectors;
        d.endSector = sectors;
        d.fsCode = fsCode;
        d.fsName = "FUZZ";
        d.label = "Local Disk";
        d.rootPath = "Volume 1";
        node.detail = std::move(d);

        ScanDispatchInput in;
        in.scanMode = scanMode;
        in.hasNode = true;
        in.nodeKind = node.kind;
        in.fsCode = fsCode;
        in.advanceFsChoice = scanAs;
        in.deletedScanStyle = deletedStyle;
        const ScanDispatch d2 = ChooseScanDispatch(in);
        const std::optional<EngineKind> kind = EngineKindOf(d2.context);
        if (!kind || d2.task == ScanTask::None) return;
        const EngineFactory create = RegisteredEngine(*kind);
        if (!create) return;

        RecordingQuestionSink questions{ANSWER_NO};
        ScanOptions options;
        options.scanMode = scanMode;
        auto sink = std::make_shared<BasicScanSink>(options);
        sink->SetQuestions(&questions);
        EngineSetup setup = PlaceEngine(*kind, d2.task, &node, false, false,
                                        [bytes](uint8_t) { return std::make_shared<MemoryBlockSource>(bytes); });
        setup.sink = sink;
        std::unique_ptr<EngineContext> ctx = create(setup);
        if (!ctx || !EngineCanRun(*ctx, d2.task)) return;
        RunEngineTask(d2.task, *ctx, 0, sectors);
    }
};

}  // namespace morvane::fuzz
