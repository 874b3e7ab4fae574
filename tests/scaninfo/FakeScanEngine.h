/*
 * Register makes Create the engine factory, and Create builds a Context whose volume is backed by
 * Disk. The Context's virtual methods pass on to the static Quick, Write and Read, which cast the
 * base reference back to Context. Quick fills the counters and the data bytes, Write saves both,
 * and Read brings back only the data, the counters being set through SetCounters. The settings are
 * static, so all contexts and disks share them and see a change at their next call. Register
 * therefore comes first, and changes to the settings it resets come after it.
 */
#pragma once
// A small engine for the saved-scan tests, the benchmark and the fuzz target,
// registered in the FAT engine's place. Its quick scan files a tree of
// folders and files through the scan sink; its saved-scan entries write and
// read a header field set and a data section of `dataBytes` bytes
// (u32 length, then the bytes), checking the length against what is left.
// Its drive is a disk of `diskSectors` sectors in memory whose first sector
// is `firstSector` (the rest reads as zeros), whatever the drive byte.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "device/BlockSource.h"
#include "device/SourceIdentity.h"
#include "platform/ByteReader.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundItem.h"
#include "scan/SavedScan.h"
#include "scan/ScanSink.h"

namespace morvane::test {

struct FakeScanEngine {
    class Disk : public BlockSource {
    public:
        bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
            // The sector test comes first because the subtraction is unsigned and would wrap for a
            // sector past the end. A read that crosses the end fails as a whole: with 10 sectors,
            // 1024 bytes at sector 9 exceed the 512 left.
            if (sector >= diskSectors || byteCount > (diskSectors - sector) * 512) return false;
            auto* out = static_cast<uint8_t*>(buffer);
            std::fill(out, out + byteCount, 0);
            if (sector == 0) std::copy_n(firstSector.begin(), std::min<size_t>(byteCount, 512), out);
            return true;
        }
        uint64_t SectorCount() const override { return diskSectors; }
    };

    struct Context : EngineContext {
        Context() : EngineContext(EngineKind::Fat) {}
        bool Offers(EngineOp op) const override {
            return op == EngineOp::Init || op == EngineOp::QuickScan || op == EngineOp::ReadScanInfo;
        }
        int InitContext() override { return 1; }
        int QuickScan(int deletedOnly) override { return Quick(*this, deletedOnly); }
        bool GetCounters(EngineCounters& out) const override {
            out = counters;
            return true;
        }
        bool SetCounters(const EngineCounters& c) override {
            counters = c;
            // Counted so that a test can tell whether, and how often, counters were handed in.
            ++setCountersCalls;
            return true;
        }
        bool WriteScanInfo(std::span<uint8_t> header, SavedScanOut& out) override { return Write(*this, header, out); }
        int ReadScanInfo(std::span<uint8_t> header, SavedScanIn& in) override { return Read(*this, header, in); }
        // Set by Create from the setup; Quick dereferences it unchecked, so a quick scan needs a
        // setup that carries a sink.
        std::shared_ptr<ScanSink> sink;
        EngineCounters counters;
        std::vector<uint8_t> data;  // the engine data section
        int setCountersCalls = 0;
    };

    static constexpr uint8_t kSectorsPerCluster = 4;
    static constexpr uint8_t kDriveByte = 0x81;
    // Register does not reset folders, files or attrZeroRecords, so a changed value carries over
    // to later tests in the same process.
    static inline int folders = 3;
    static inline int files = 6;
    static inline int attrZeroRecords = 0;  // files filed with attr 0 (counted, not shown)
    static inline int refuseRestore = 0;    // ReadScanInfo returns 0
    // Write tests for 0 before the length and 1 before the data, and returns false without calling
    // the output; other values fail nothing.
    static inline int failWriteAt = -1;     // the n-th Write of WriteScanInfo's data fails (-1: none)
    static inline uint64_t diskSectors = 1 << 20;
    static inline std::array<uint8_t, 512> firstSector{};

    static std::array<uint8_t, 512> PatternSector(uint8_t seed) {
        std::array<uint8_t, 512> s{};
        // The cast keeps the low byte: with seed 1 the bytes start 1, 14, 27, and byte 20 is 261 -
        // 256 = 5.
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 13 + seed);
        return s;
    }

    static std::unique_ptr<EngineContext> Create(const EngineSetup& setup) {
        auto ctx = std::make_unique<Context>();
        ctx->Setup(setup);
        VolumePlacement onDisk;
        onDisk.source.driveByte = kDriveByte;
        onDisk.range = onDisk.source;
        // Set after Setup, so the context ends up with the disk in memory as its volume. The
        // opener ignores the drive byte it is given.
        ctx->SetVolume(OpenVolume(onDisk, [](uint8_t) { return std::make_shared<Disk>(); }));
        ctx->sink = setup.sink;
        return ctx;
    }

    static std::u16string Name(const char* prefix, int i) {
        std::u16string s;
        for (const char* p = prefix; *p; ++p) s.push_back(static_cast<char16_t>(*p));
        for (char c : std::to_string(i)) s.push_back(static_cast<char16_t>(c));
        return s;
    }

    static int Quick(EngineContext& base, int) {
        auto& ctx = static_cast<Context&>(base);
        ScanSink& sink = *ctx.sink;
        EngineCounters& c = ctx.counters;
        sink.NewRoot(0);
        ++c.foundEntries;
        ++c.foundFolders;
        for (int i = 0; i < folders; ++i) {
            FoundItem r{};
            r.itemId = i + 1;
            // Folders form a binary tree under root 0: ids 2 and 3 get parent 1, id 4 gets parent
            // 2. A parent's id is always lower than its child's, so it is filed first.
            r.parentId = i == 0 ? 0 : (i + 1) / 2;
            r.attr = FOUND_ATTR_FOLDER;
            r.start = 100 + static_cast<uint64_t>(i);
            sink.File(r, Name("Folder", i + 1));
            ++c.foundFolders;
            ++c.foundEntries;
        }
        for (int i = 0; i < files; ++i) {
            FoundItem r{};
            // File ids follow on from the folder ids, and the parents go round the folders: with 3
            // folders, files 4, 5, 6, 7 lie in 1, 2, 3, 1. Without folders they lie in the root,
            // which also avoids a modulo by zero.
            r.itemId = folders + 1 + i;
            r.parentId = folders ? 1 + i % folders : 0;
            r.attr = i < attrZeroRecords ? 0 : FOUND_ATTR_FILE;
            r.size = 1000 + static_cast<uint64_t>(i) * 3;
            r.start = 5000 + static_cast<uint64_t>(i);
            r.modified[0] = static_cast<uint8_t>(i);
            if (i % 4 == 3) r.flags = FOUND_FLAG_DELETED;
            // One long name: 255 units, the most a record's length byte holds.
            std::u16string name = i == 1 ? std::u16string(255, u'n') : Name(i % 2 ? "photo" : "notes", i) + u".txt";
            sink.File(r, name);
            ++c.foundEntries;
            // Records with attr 0 raise only foundEntries. With the default settings the totals
            // are 10 entries (root included), 4 folders, 6 files and 6045 bytes.
            if (r.attr) {
                ++c.foundFiles;
                c.foundBytes += r.size;
            }
        }
        ctx.data.assign(37, 0);
        // The values run from 1 to 36 * 7 + 1 = 253, all different, so a shifted or cut section
        // shows up in a comparison.
        for (size_t i = 0; i < ctx.data.size(); ++i) ctx.data[i] = static_cast<uint8_t>(i * 7 + 1);
        return 1;
    }

    static bool Write(EngineContext& base, std::span<uint8_t> header, SavedScanOut& out) {
        auto& ctx = static_cast<Context&>(base);
        namespace h = scaninfo_header;
        header[h::kDriveByte] = kDriveByte;
        header[h::kFatSectorsPerCluster] = kSectorsPerCluster;
        header[h::kFsCode] = 2;
        bytes::PutLe64(header, h::kFoundBytes, ctx.counters.foundBytes);
        bytes::PutLe32(header, h::kEntryCount, static_cast<uint32_t>(ctx.counters.foundEntries));
        uint8_t len[4];
        bytes::PutLe32(len, 0, static_cast<uint32_t>(ctx.data.size()));
        if (failWriteAt == 0 || !out.Write(len)) return false;
        if (failWriteAt == 1 || !out.Write(ctx.data)) return false;
        return true;
    }
    static int Read(EngineContext& base, std::span<uint8_t> header, SavedScanIn& in) {
        auto& ctx = static_cast<Context&>(base);
        // The cluster size that Write stored serves as the check that the header came from this
        // engine.
        if (refuseRestore || header[scaninfo_header::kFatSectorsPerCluster] != kSectorsPerCluster) return 0;
        uint8_t len[4];
        if (in.Remaining() < 4 || !in.Read(len)) return 0;
        const uint32_t n = bytes::Le32(len, 0);
        // Checked before the resize, so a damaged length cannot cause a huge allocation.
        if (n > in.Remaining()) return 0;
        ctx.data.resize(n);
        if (!in.Read(ctx.data)) return 0;
        return 1;
    }

    static void Register() {
        refuseRestore = 0;
        failWriteAt = -1;
        diskSectors = 1 << 20;
        firstSector = PatternSector(1);
        // Clearing the registry first leaves this engine as the only one registered.
        UnregisterAllEngines();
        RegisterEngine(EngineKind::Fat, &Create);
    }
};

}  // namespace morvane::test
