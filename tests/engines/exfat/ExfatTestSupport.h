#pragma once
// Runs the exFAT engine on an image file the way the scan worker does (an
// image source node, a recording progress sink and question sink, a private
// install folder), turns the found list into paths, and builds
// small synthetic exFAT volumes for the cases real tools cannot make.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Sha256.h"
#include "TestPaths.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/DriveRecords.h"
#include "engines/exfat/ExfatEngine.h"
#include "platform/ByteReader.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {

// Little-endian stores into a synthetic volume's bytes.
inline void Put32(uint8_t* p, uint32_t v) { bytes::PutLe32(std::span<uint8_t>(p, 4), 0, v); }
inline void Put64(uint8_t* p, uint64_t v) { bytes::PutLe64(std::span<uint8_t>(p, 8), 0, v); }

struct ExfatFound {
    std::string path;  // from the root, "/" between names
    FoundItem item{};
    bool folderDeleted = false;  // some folder above it is deleted
    bool folder() const { return (item.attr & FOUND_ATTR_FOLDER) != 0; }
    bool deleted() const { return (item.flags & FOUND_FLAG_DELETED) != 0; }
};

struct ManifestRow {
    std::string state, type, sha256, path;
    uint64_t size = 0;
};
std::vector<ManifestRow> ReadManifestRows(const std::filesystem::path& tsv);

// A volume of `mib` MiB made by mkfs.exfat with clusters of clusterKib KiB
// on a loop device of sectorBytes sectors, and filled through exfat-fuse:
// the files are written in turns, one cluster of each at a time, so that
// their clusters interleave; those marked deleted are removed when all are
// written. Returns the image (in dir), or an empty path with the reason in why.
struct FileInTurns {
    std::string name;  // from the root folder, "/" between names (folders are made)
    std::vector<uint8_t> data;
    bool deleted = false;
};
std::filesystem::path MakeExfatInTurns(const std::filesystem::path& dir, uint64_t mib, uint32_t clusterKib,
                                       const std::vector<FileInTurns>& files, std::string& why,
                                       uint32_t sectorBytes = 512);
// Formats the image again with mkfs.exfat (on a loop device of sectorBytes
// sectors); false with the reason in why.
bool FormatExfatAgain(const std::filesystem::path& image, uint32_t clusterKib, std::string& why,
                      uint32_t sectorBytes = 512);
// Writes more files onto such a volume the same way (clusterKib: the
// volume's cluster size); false with the reason in why.
bool WriteExfatInTurns(const std::filesystem::path& image, uint32_t clusterKib, const std::vector<FileInTurns>& files,
                       std::string& why, uint32_t sectorBytes = 512);

class ExfatRun {
public:
    // A volume image (start 0) or a volume inside a disk image at startSector.
    explicit ExfatRun(const std::filesystem::path& image, uint64_t startSector = 0, uint64_t sectors = 0);
    ~ExfatRun();
    AppState& app() { return *m_app; }
    ExfatEngineContext* ctx() { return static_cast<ExfatEngineContext*>(m_app->scan.m_pEngineContext.get()); }
    EngineContext& engine() { return *m_app->scan.m_pEngineContext; }
    ScanProgressState& progress() { return m_progress; }
    RecordingQuestionSink& questions() { return m_questions; }
    const std::filesystem::path& workDir() const { return m_work.path(); }
    DriveNode& node() { return m_node; }
    // Every posted record (the root excluded) with its path.
    std::vector<ExfatFound> Entries();
    std::string LogText() { return m_app->m_log.LogText(); }
    void UseBuiltInSignatures();

private:
    TempDir m_work;
    std::unique_ptr<AppState> m_app;
    DriveNode m_node;
    ScanProgressState m_progress;
    RecordingQuestionSink m_questions;
};

// A small exFAT volume written by hand: 4096 sectors, FAT at 128 (8
// sectors), cluster heap at 256, 8 sectors per cluster, 480 clusters;
// bitmap at cluster 2, up-case table at 3, root directory at 4.
class SynthExfat {
public:
    SynthExfat();
    static constexpr uint32_t kSpc = 8;
    static constexpr uint32_t kClusterBytes = kSpc * 512;
    static constexpr uint32_t kClusterCount = 480;
    std::vector<uint8_t>& bytes() { return m_img; }
    uint8_t* Boot() { return m_img.data(); }
    uint8_t* Cluster(uint32_t c) { return m_img.data() + (256 + static_cast<size_t>(c - 2) * kSpc) * 512; }
    void SetFat(uint32_t cluster, uint32_t value);
    void SetUsed(uint32_t cluster, bool used);
    // Writes an entry set at pos of a directory cluster; returns the position after it.
    size_t AddSet(uint32_t dirCluster, size_t pos, const std::u16string& name, uint8_t attr, uint32_t firstCluster,
                  uint64_t size, uint8_t secondaryFlags = 3, bool deleted = false, uint32_t modified = 0);
    // Allocates n consecutive clusters (marks them used, chains them) from first.
    void Allocate(uint32_t first, uint32_t n, bool chain);
    void CopyBootToBackup();
    void Save(const std::filesystem::path& file);

private:
    std::vector<uint8_t> m_img;
};

}  // namespace morvane::test
