#pragma once
// Runs the FAT engine on an image file the way the scan worker does (a
// volume-image source node, a recording progress sink and question sink)
// and turns the found list into paths.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SavedItemBytes.h"
#include "Sha256.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/DriveRecords.h"
#include "engines/fat/FatEngine.h"
#include "scan/FoundItem.h"
#include "scan/ScanInterfaces.h"

namespace morvane::test {

struct FoundEntry {
    std::string path;  // from the root, "/" between names
    FoundItem item{};
    bool folderDeleted = false;  // the folder that holds it is deleted
    bool folder() const { return (item.attr & FOUND_ATTR_FOLDER) != 0; }
    bool deleted() const { return (item.flags & FOUND_FLAG_DELETED) != 0; }
};

// The entry's bytes as the saver writes them (SavedItemBytes.h), under its
// folder as the saver finds it.
inline SavedItem SaveEntry(EngineContext& ctx, const FoundEntry& e) {
    return SaveItemBytes(ctx, e.item, e.folderDeleted);
}

struct ManifestEntry {
    std::string state, type, sha256, path;
    uint64_t size = 0;
};
std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& tsv);

class FatRun {
public:
    // nodeKind NODE_VOLUME_IMAGE (a volume) or NODE_DISK_IMAGE (sector range).
    explicit FatRun(const std::filesystem::path& image, uint8_t nodeKind = NODE_VOLUME_IMAGE, uint8_t fsCode = 1);
    ~FatRun();
    AppState& app() { return *m_app; }
    FatEngineContext* ctx() { return static_cast<FatEngineContext*>(m_app->scan.m_pEngineContext.get()); }
    EngineContext& engine() { return *m_app->scan.m_pEngineContext; }
    ScanProgressState& progress() { return m_progress; }
    RecordingQuestionSink& questions() { return m_questions; }
    // Every posted record (the root excluded), with its path.
    std::vector<FoundEntry> Entries();
    std::string LogText() { return m_app->m_log.LogText(); }
    // Loads the built-in signature list as the active list.
    void UseBuiltInSignatures();

private:
    std::unique_ptr<AppState> m_app;
    DriveNode m_node;
    ScanProgressState m_progress;
    RecordingQuestionSink m_questions;
};

// n bytes of a pseudo-random pattern that differs by seed (file contents
// that show where they were read from).
std::vector<uint8_t> Pattern(size_t n, uint32_t seed);
// Copies an image into dir and returns the copy's path.
std::filesystem::path CopyImage(const std::filesystem::path& src, const std::filesystem::path& dir);
void WriteAt(const std::filesystem::path& file, uint64_t offset, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadAt(const std::filesystem::path& file, uint64_t offset, size_t length);
// Files by their path in a volume (with '/'), and their bytes.
using FileTree = std::map<std::string, std::vector<uint8_t>>;
// Every file of the tree saved under dest with exactly its bytes, and nothing else.
void ExpectSavedTree(const std::filesystem::path& dest, const FileTree& tree);
// The live paths fls lists (without the Sleuth Kit's own entries).
std::set<std::string> FlsLivePaths(const std::filesystem::path& img);
// The paths fsck.fat lists (-n -l), in lower case: it shows a short name as
// stored (upper case) and a long name whole, where fls cuts a name after
// 195 characters (15 long-name entries). Empty when fsck.fat finds the
// volume unclean.
std::set<std::string> FsckPathsLower(const std::filesystem::path& img);
// A path in lower case (ASCII letters), to compare with FsckPathsLower.
std::string LowerAscii(std::string path);

}  // namespace morvane::test
