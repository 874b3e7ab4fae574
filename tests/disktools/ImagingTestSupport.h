#pragma once
// Sources and a progress recorder for the drive image tests: sector bytes in
// memory or computed from the sector number, chosen sectors that never read
// (a failed read leaves junk in the buffer, as a device may), and a record
// of everything the worker reported.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/EngineHost.h"
#include "app/HistoryRecords.h"
#include "device/BlockSource.h"
#include "device/SourceKinds.h"
#include "disktools/DriveImaging.h"

namespace morvane::test {

// The 8 bytes every sector of a computed source repeats: its number, mixed.
inline uint64_t SectorWord(uint64_t sector) { return sector * 0x9E3779B97F4A7C15ull + 0x1234567; }

// A source whose bytes come from its sector numbers (large ranges without
// memory), or from a byte vector; `bad` sectors always fail, `weak` ones
// for a while.
class TestSource final : public BlockSource {
public:
    explicit TestSource(uint64_t sectors) : m_sectors(sectors) {}
    explicit TestSource(std::vector<uint8_t> bytes) : m_sectors(bytes.size() / 512), m_bytes(std::move(bytes)) {}

    bool Read(uint64_t sector, void* buffer, uint32_t byteCount) override {
        const uint64_t count = byteCount / 512;
        {
            std::lock_guard lock(m_mutex);
            m_reads.emplace_back(sector, count);
        }
        if (byteCount % 512 != 0 || sector > m_sectors || count > m_sectors - sector) return false;
        auto* out = static_cast<uint8_t*>(buffer);
        bool failed = false;
        for (uint64_t i = 0; i < count; ++i) {
            auto w = weak.find(sector + i);
            if (w != weak.end() && w->second > 0) {
                --w->second;
                failed = true;
            }
            failed = failed || bad.count(sector + i) != 0;
        }
        if (failed) {
            std::memset(buffer, 0xEE, byteCount);  // junk, as a failed transfer may leave
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) Fill(sector + i, out + i * 512);
        return true;
    }
    uint64_t SectorCount() const override { return m_sectors; }
    std::string LocalPath() const override { return localPath; }

    void Fill(uint64_t sector, uint8_t* out) const {
        if (!m_bytes.empty()) {
            std::memcpy(out, m_bytes.data() + sector * 512, 512);
            return;
        }
        const uint64_t word = SectorWord(sector);
        for (size_t j = 0; j < 512; j += 8) std::memcpy(out + j, &word, 8);
    }
    std::vector<std::pair<uint64_t, uint64_t>> Reads() const {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

    std::set<uint64_t> bad;
    // Sectors that fail the first n reads that touch them, then read.
    std::map<uint64_t, int> weak;
    std::string localPath;

private:
    uint64_t m_sectors;
    std::vector<uint8_t> m_bytes;
    mutable std::mutex m_mutex;
    std::vector<std::pair<uint64_t, uint64_t>> m_reads;
};

// Everything the worker reported; `stopWhen` may set the abort flag.
class RecordingProgress final : public IImagingProgress {
public:
    void BlockSize(uint64_t sectorsPerCell) override {
        ++blockSizeCalls;
        block = sectorsPerCell;
    }
    void Cell(size_t cell, BlockCellState state) override {
        events.emplace_back(cell, state);
        model.Set(cell, state);
        if (stopAtCell && *stopAtCell == cell && state == BlockCellState::Processing) abort->store(1);
    }
    void ReadingSector(uint64_t sector) override {
        sectors.push_back(sector);
        if (stopAtReading != 0 && sectors.size() == stopAtReading) abort->store(1);
    }
    void Processed(uint64_t done, uint64_t total) override {
        lastDone = done;
        lastTotal = total;
        if (stopAtDone != 0 && done >= stopAtDone) abort->store(1);
    }
    void Log(const std::string& line, bool heading) override { lines.emplace_back(line, heading); }

    bool Logged(const std::string& text) const {
        for (const auto& l : lines)
            if (l.first.find(text) != std::string::npos) return true;
        return false;
    }

    std::atomic<int>* abort = nullptr;
    const size_t* stopAtCell = nullptr;
    size_t stopAtReading = 0;  // stop while the n-th piece is read (1-based)
    uint64_t stopAtDone = 0;   // stop once this many sectors are done
    int blockSizeCalls = 0;
    uint64_t block = 0;
    uint64_t lastDone = 0, lastTotal = 0;
    std::vector<std::pair<size_t, BlockCellState>> events;
    BlockMapModel model;
    std::vector<uint64_t> sectors;
    std::vector<std::pair<std::string, bool>> lines;
};

// The sectors the log lines name after prefix, as the disk tools name
// ranges: "<prefix>first - last (count)" or "<prefix>sector".
inline std::set<uint64_t> NamedSectors(const std::vector<std::pair<std::string, bool>>& lines,
                                       const std::string& prefix) {
    std::set<uint64_t> out;
    for (const auto& [line, heading] : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string rest = line.substr(prefix.size());
        size_t used = 0;
        const uint64_t first = std::stoull(rest, &used);
        if (used == rest.size()) {
            out.insert(first);
        } else if (rest.compare(used, 3, " - ") == 0) {
            const uint64_t last = std::stoull(rest.substr(used + 3));
            for (uint64_t sector = first; sector <= last; ++sector) out.insert(sector);
        }
    }
    return out;
}

// An opener that gives source for every drive byte it is asked for: how a
// test hands its source to a disk tool's request.
inline SourceOpener Serving(std::shared_ptr<BlockSource> source) {
    return [source = std::move(source)](uint8_t) { return source; };
}

// The sources, the run log and the hooks of an imaging request on app, as
// the imaging window fills them.
inline void ImagingOnApp(ImagingRequest& r, AppState& app) {
    r.openSource = SourceOpenerFor(app, SOURCE_LOCAL);
    r.log = &app.m_log;
    r.setScanMode = [&app](int mode) { app.scan.m_nScanMode = mode; };
    r.recordImage = [&app](const std::string& path, const InfoRecordBytes& record) {
        return RecordImageFile(app, path, record);
    };
}

inline std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace morvane::test
