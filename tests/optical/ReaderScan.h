#pragma once
// A file-system reader's scan of the first session of a disc image opened as
// a medium, on a context built as the session scan builds it: the root, the
// session node and the track node filed first. The reader tests derive their
// scans from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "optical/MmcCommands.h"
#include "optical/MmcTransport.h"
#include "optical/OpticalContext.h"
#include "optical/OpticalRead.h"
#include "optical/OpticalRecords.h"
#include "scan/FoundList.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {

struct ReaderScan {
    OpticalDriveList list;
    FoundList found;
    ScanProgressState progress;
    std::atomic<int> stop{0};
    std::vector<std::string> log;
    OpticalContext ctx;
    int32_t trackNode = 0;

    // Opens `image` as a medium. Its sectors are read through `drive` when
    // one is given (the image with failing sectors), else through the
    // medium's own drive. False (with a test failure) when it cannot.
    bool Open(const std::filesystem::path& image, std::shared_ptr<MmcTransport> drive = nullptr) {
        std::string error;
        if (!AddImageMedium(list, image.string(), &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        ctx.media = list.media.back();
        ctx.drive = drive ? std::move(drive)
                          : std::shared_ptr<MmcTransport>(OpenOpticalMedium(list, list.media.size() - 1, &error));
        if (!ctx.drive || ctx.media.sessionList.empty()) {
            ADD_FAILURE() << "cannot open " << image << ": " << error;
            return false;
        }
        ctx.reader = std::make_unique<OpticalSectorReader>(ctx.drive.get(), ctx.media.mediaFamily);
        ctx.found = &found;
        ctx.progress = &progress;
        ctx.stop = &stop;
        ctx.log = [this](const std::string& text, bool) { log.push_back(text); };
        found.InsertRootNode(0, u"Disc");
        ctx.sessionStates.push_back({ctx.media.sessionList[0], nullptr});
        FoundItem session{};
        session.attr = FOUND_ATTR_FOLDER;
        found.AddOpticalNode(session, u"", OPTICAL_NODE_SESSION, 1);
        FoundItem track{};
        track.attr = FOUND_ATTR_FOLDER;
        found.AddOpticalNode(track, u"", OPTICAL_NODE_TRACK, 1);
        trackNode = track.itemId;
        return true;
    }
    const OpticalSession& Summary() const { return ctx.sessionStates.back().session; }

    // A found file's bytes as the saver reads them: its listed pieces (data
    // from where each begins, zeros for a hole), or its sectors from its
    // start on past its data offset (data inside a UDF entry moved to the
    // front). Empty when a sector cannot be read.
    std::vector<uint8_t> ReadFile(const FoundItem& item) {
        OpticalFileSource source{ctx.reader.get(), nullptr};
        const uint8_t embedded = static_cast<uint8_t>((item.extra >> 4) & 3);
        std::vector<uint8_t> out, buffer(kRawSector);
        const auto sector = [&](uint32_t s) {
            int size = 0;
            return OpticalReadFileSector(s, source, buffer, 1, embedded, item.attr, item.dataMode, size) != 0;
        };
        const OpticalFileExtents* list = (item.extra & 0x40) ? OpticalFindFileExtents(ctx.fileExtents,
                                                                                      static_cast<uint32_t>(item.start))
                                                             : nullptr;
        if (list) {
            for (const OpticalFilePiece& p : OpticalFilePieces(*list, item.size)) {
                if (p.hole) {
                    out.resize(out.size() + p.bytes, 0);
                    continue;
                }
                for (uint64_t left = p.bytes, s = p.sector, from = p.offset; left > 0; ++s, from = 0) {
                    if (!sector(static_cast<uint32_t>(s))) return {};
                    const uint64_t n = std::min<uint64_t>(left, kCookedSector - from);
                    out.insert(out.end(), buffer.begin() + from, buffer.begin() + from + n);
                    left -= n;
                }
            }
            return out;
        }
        const uint64_t want = item.size + item.dataOffset;
        for (uint64_t s = item.start; out.size() < want; ++s) {
            if (!sector(static_cast<uint32_t>(s))) return {};
            out.insert(out.end(), buffer.begin(), buffer.begin() + kCookedSector);
        }
        return std::vector<uint8_t>(out.begin() + item.dataOffset, out.begin() + static_cast<ptrdiff_t>(want));
    }
};

}  // namespace morvane::test
