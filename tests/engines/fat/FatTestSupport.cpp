/*
 * Runs the FAT engine on an image file inside a private AppState and gives tests the means to
 * judge what it found. A FatRun describes the image as a drive node, attaches its own sinks and
 * creates the engine; the test then starts the scan itself, and only afterwards does Entries have
 * records to turn into paths. The remaining functions are independent of a run: they prepare
 * images and patterned contents, and read the expected results from a manifest, a file tree or the
 * listings of fls and fsck.fat.
 */
#include "FatTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "app/EngineHost.h"
#include "app/FoundFiling.h"
#include "app/ScanWorker.h"
#include "engines/fat/FatEngineContext.h"
#include "TestPaths.h"
#include "platform/Text.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"
#include "signatures/HeaderList.h"

namespace morvane::test {

std::vector<ManifestEntry> ReadManifest(const std::filesystem::path& tsv) {
    std::vector<ManifestEntry> out;
    std::ifstream in(tsv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ManifestEntry e;
        std::string size;
        // The path is the last column and is read to the end of the line, so a tab inside it would
        // survive.
        std::getline(ls, e.state, '\t');
        std::getline(ls, e.type, '\t');
        std::getline(ls, size, '\t');
        std::getline(ls, e.sha256, '\t');
        std::getline(ls, e.path);
        // Every line after the heading needs a number here, folders included, because stoull
        // throws when it finds no digits.
        e.size = std::stoull(size);
        out.push_back(e);
    }
    return out;
}

FatRun::FatRun(const std::filesystem::path& image, uint8_t nodeKind, uint8_t fsCode)
    : m_app(std::make_unique<AppState>()) {
    m_node.kind = nodeKind;
    m_node.imagePath = image.string();
    // Whole sectors only: an image of 1,000,000 bytes counts as 1953, and its last 64 bytes are
    // left out.
    const uint64_t sectors = std::filesystem::file_size(image) / 512;
    if (nodeKind == NODE_DISK_IMAGE) {
        DiskDetail d;
        d.driveByte = 0x80;
        d.sectorCount = sectors;
        m_node.detail = d;
    } else {
        VolumeDetail vd;
        vd.sectorCount = sectors;
        // The end is inclusive, so 2048 sectors end at 2047. The image must hold at least one
        // sector, as the subtraction is unsigned.
        vd.endSector = sectors - 1;
        vd.fsCode = fsCode;
        vd.fsName = "FAT";
        vd.typeText = "FIXED_IMG";
        m_node.detail = vd;
    }
    // The AppState keeps a pointer into this object, so the node has to outlive the engine's use
    // of it.
    m_app->source.m_pCurrentDrive = &m_node;
    m_progress.KeepTextHistory(true);
    SetCurrentScanSinks(*m_app, &m_progress, &m_questions);
    // A disk image is scanned as a sector range, a volume image as a volume.
    const ScanTask task = nodeKind == NODE_DISK_IMAGE ? ScanTask::RangeRaw : ScanTask::Quick;
    m_app->scan.m_pEngineContext = CreateEngine<FatEngineContext>(MakeEngineSetup(*m_app, EngineKind::Fat, task));
    FoundListOf(*m_app).SetScanMode(SCAN_QUICK);
}

// Members are destroyed in reverse order, which would take the sinks and the node away before
// m_app and its engine. Detaching the sinks and destroying the engine here keeps it from outliving
// what it was set up with.
FatRun::~FatRun() {
    SetCurrentScanSinks(*m_app, nullptr, nullptr);
    m_app->scan.m_pEngineContext.reset();
}

void FatRun::UseBuiltInSignatures() {
    auto list = std::make_shared<HeaderList>();
    for (const auto& e : BuiltInHeaderList()) list->Append(e);
    m_app->signatures.m_pActiveHeaderList = list;
}

// Works in two passes, since a record may come before its folder in the list: the first collects
// records and indexes folders by id, the second climbs from each record through its parents to id
// 0.
std::vector<FoundEntry> FatRun::Entries() {
    FoundList& list = FoundListOf(*m_app);
    std::vector<FoundEntry> out;
    struct Folder {
        int32_t parentId;
        std::string name;
        bool deleted;
    };
    std::unordered_map<int32_t, Folder> folders;
    std::vector<std::pair<FoundItem, std::string>> all;
    for (FoundHandle h = 2; h <= list.Count(); ++h) {
        FoundItem r = list.Record(h);
        // File Type view nodes the list adds itself are not the engine's items.
        if (r.itemId < 0 && !(r.flags & FOUND_FLAG_RAW)) continue;
        std::string name = Utf16ToUtf8(list.Name(h));
        if (r.attr & FOUND_ATTR_FOLDER)
            folders.emplace(int32_t{r.itemId}, Folder{int32_t{r.parentId}, name, (r.flags & FOUND_FLAG_DELETED) != 0});
        all.emplace_back(r, name);
    }
    for (auto& [r, name] : all) {
        std::string path = name;
        const auto holder = folders.find(int32_t{r.parentId});
        // Looks at the immediate parent only; a deleted folder further up does not count, and
        // neither does the root.
        const bool folderDeleted = r.parentId != 0 && holder != folders.end() && holder->second.deleted;
        int32_t parent = r.parentId;
        // With folder b (parent a) and a (parent 0), c.txt grows to b/c.txt and then a/b/c.txt. An
        // unknown parent ends the climb with a leading "?/", and the depth limit ends it when
        // parent ids form a loop.
        for (int depth = 0; parent != 0 && depth < 200; ++depth) {
            auto it = folders.find(parent);
            if (it == folders.end()) {
                path = "?/" + path;
                break;
            }
            path = it->second.name + "/" + path;
            parent = it->second.parentId;
        }
        out.push_back({path, r, folderDeleted});
    }
    return out;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        // The byte comes from bits 16 to 23 because the low bits of such a generator repeat after
        // very short periods. Seed 0 starts at x = 1, giving 0x41C67EA6 and a first byte of 0xC6.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

std::filesystem::path CopyImage(const std::filesystem::path& src, const std::filesystem::path& dir) {
    auto dst = dir / src.filename();
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
    return dst;
}

void WriteAt(const std::filesystem::path& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
    // Opening for both reading and writing keeps the existing contents; output alone would
    // truncate the file. The file must already exist.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadAt(const std::filesystem::path& file, uint64_t offset, size_t length) {
    // A read past the end of the file leaves zeros in the tail, so the result has the requested
    // length regardless.
    std::vector<uint8_t> out(length, 0);
    std::ifstream f(file, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return out;
}

void ExpectSavedTree(const std::filesystem::path& dest, const FileTree& tree) {
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dest)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string path = std::filesystem::relative(e.path(), dest).generic_string();
        const auto it = tree.find(path);
        if (it == tree.end()) {
            ADD_FAILURE() << "saved a file the volume does not hold: " << path;
            continue;
        }
        std::error_code ec;
        // The size needs its own check: ReadAt returns exactly the expected length, so a longer
        // file would match by its beginning and a shorter one could match by its zero fill.
        EXPECT_EQ(std::filesystem::file_size(e.path(), ec), it->second.size()) << path;
        EXPECT_TRUE(ReadAt(e.path(), 0, it->second.size()) == it->second) << "other bytes in " << path;
    }
    // Unexpected files have failed above, so this count is what reveals files that were not saved.
    EXPECT_EQ(files, tree.size());
}

// The live paths fls lists (without the Sleuth Kit's own entries).
std::set<std::string> FlsLivePaths(const std::filesystem::path& img) {
    std::set<std::string> out;
    std::istringstream in(RunShell("fls -r -p -u '" + img.string() + "'").output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        // The path follows the tab. Names starting with "$" in the root are dropped, whoever made
        // them.
        if (tab != std::string::npos && line.compare(tab + 1, 1, "$") != 0) out.insert(line.substr(tab + 1));
    }
    return out;
}

std::string LowerAscii(std::string path) {
    for (char& ch : path)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return path;
}

std::set<std::string> FsckPathsLower(const std::filesystem::path& img) {
    const CommandRun r = RunShell("fsck.fat -n -l '" + img.string() + "'");
    std::set<std::string> out;
    if (r.status != 0) return out;
    std::istringstream in(r.output);
    std::string line;
    const std::string lead = "Checking file /";
    while (std::getline(in, line)) {
        // The root's own line is the lead with nothing after it and is skipped.
        if (line.rfind(lead, 0) != 0 || line.size() == lead.size()) continue;
        // "Long name.txt (LONGNA~1.TXT)" becomes "Long name.txt". A slash after the last " ("
        // means the parenthesis belongs to a folder's name, and the path stays whole.
        std::string path = line.substr(lead.size());
        // A long name is followed by its short one in parentheses.
        if (const size_t open = path.rfind(" ("); open != std::string::npos && path.back() == ')' &&
                                                  path.find('/', open) == std::string::npos)
            path.resize(open);
        out.insert(LowerAscii(path));
    }
    return out;
}

}  // namespace morvane::test
