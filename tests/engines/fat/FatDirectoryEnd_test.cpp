// A FAT folder's end mark (an entry whose first byte is 0) is a hint, not a
// wall: a damaged first byte, a zeroed sector or one that cannot be read
// inside a folder must not hide the entries after it. Folders of 40
// long-named files made by mkfs.fat + mtools on FAT12, FAT16 and FAT32, in
// a subfolder and in the root, checked against what fls lists.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FatTestSupport.h"
#include "ScanImageDriver.h"
#include "FileBytes.h"
#include "TestPaths.h"
#include "UnreadableSectors.h"
#include "app/AppState.h"
#include "app/EngineHost.h"
#include "device/SourceIdentity.h"
#include "engines/fat/FatData.h"
#include "engines/fat/FatEngineContext.h"
#include "scan/VolumePlacement.h"

namespace morvane::test {
// Named, not anonymous: the unity build joins this file with the others of its folder.
namespace fat_directory_end {

struct Variant {
    const char* name;
    const char* options;  // mkfs.fat
    uint64_t mib;
    uint8_t fsCode;
};

std::string FileName(int i) {
    return "Long file name number " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
}
std::vector<uint8_t> Content(int i) {
    const std::string text = "content " + std::to_string(i) + "\n";
    return {text.begin(), text.end()};
}

// 40 long-named files in `folder` ("" for the root), copied one by one.
std::filesystem::path MakeVolume(const std::filesystem::path& dir, const Variant& v, const std::string& folder,
                                 std::string& why) {
    const auto src = dir / "src";
    std::filesystem::create_directories(src);
    const auto img = dir / "volume.img";
    std::string script = "export MTOOLS_SKIP_CHECK=1; truncate -s " + std::to_string(v.mib) + "M " +
                         Quote(img.string()) + " && mkfs.fat " + v.options + " " + Quote(img.string()) + " >/dev/null";
    if (!folder.empty()) script += " && mmd -i " + Quote(img.string()) + " ::" + folder;
    for (int i = 1; i <= 40; ++i) {
        const auto file = src / FileName(i);
        const auto bytes = Content(i);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        script += " && mcopy -i " + Quote(img.string()) + " " + Quote(file.string()) + " " +
                  Quote("::" + (folder.empty() ? "" : folder + "/") + FileName(i));
    }
    const CommandRun r = RunShell(script);
    if (r.status != 0) {
        why = r.output;
        return {};
    }
    return img;
}

// The volume sectors the folder's entries lie in, in order.
std::vector<uint64_t> FolderSectors(const std::filesystem::path& img, const Variant& v, const std::string& folder) {
    FatRun run(img, NODE_VOLUME_IMAGE, v.fsCode);
    run.engine().InitContext();
    FatQuickScan(run.ctx(), 0);
    FatEngineContext* ctx = run.ctx();
    std::vector<uint64_t> sectors;
    uint32_t first = 0;
    if (!folder.empty()) {
        for (const auto& e : run.Entries())
            if (e.path == folder) first = static_cast<uint32_t>(e.item.start);
    } else if (v.fsCode == 2) {
        first = ctx->RootCluster;
    } else {
        for (uint64_t s = 0; s < ctx->RootDirSectors; ++s) sectors.push_back(FatRootRegionStart(ctx) + s);
        return sectors;
    }
    uint32_t bytes = 0;
    for (uint32_t c : FatFollowChain(bytes, ctx, first))
        for (uint32_t s = 0; s < ctx->SectorsPerCluster; ++s) sectors.push_back(*ctx->ClusterToSector(c) + s);
    return sectors;
}

// The run reads the image through sectors that cannot be read.
void ReadThroughBadSectors(FatRun& run, const UnreadableSectors::Ranges& bad) {
    EngineSetup setup = MakeEngineSetup(run.app(), EngineKind::Fat, ScanTask::Quick);
    const ImageOpener opener = [bad](const std::string& path) -> std::shared_ptr<BlockSource> {
        return std::make_shared<UnreadableSectors>(MakeImageFileSource(path), bad);
    };
    setup.volume = OpenVolume(
        PlaceVolume(EngineKind::Fat, ScanTask::Quick, run.app().source.m_pCurrentDrive, true, false), nullptr, opener);
    run.engine().Setup(setup);
}

enum class Damage { FirstByte, ZeroedSector, UnreadableSector };

// Every folder and variant, each damage: Quick lists what fls lists of the
// damaged folder (the files whose entries the damage did not touch; one
// whose long name lost a piece by its short name), and a file whose short
// entry's first byte was zeroed too, by its long name; each file listed
// reads back its own bytes; a sector that cannot be read is named in the log.
TEST(FatDirectoryEnd, EntriesPastAnEndMarkAreFound) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "fls"}) REQUIRE_TOOL(tool);
    const Variant variants[] = {
        {"FAT12", "-F 12 -s 1", 2, 0}, {"FAT16", "-F 16 -s 4", 16, 1}, {"FAT32", "-F 32 -s 1", 40, 2}};
    for (const Variant& v : variants)
        for (const std::string folder : {"DIR", ""}) {
            SCOPED_TRACE(std::string(v.name) + (folder.empty() ? " root" : " subfolder"));
            TempDir tmp;
            std::string why;
            const auto img = MakeVolume(tmp.path(), v, folder, why);
            ASSERT_FALSE(img.empty()) << why;
            const std::vector<uint64_t> sectors = FolderSectors(img, v, folder);
            ASSERT_GE(sectors.size(), 3u);
            const std::string prefix = folder.empty() ? "" : folder + "/";
            for (const Damage damage : {Damage::FirstByte, Damage::ZeroedSector, Damage::UnreadableSector}) {
                SCOPED_TRACE(static_cast<int>(damage));
                const auto copy = tmp.path() / "copy.img";
                std::filesystem::copy_file(img, copy, std::filesystem::copy_options::overwrite_existing);
                const uint64_t hit = sectors[1];
                std::set<std::string> expected;
                if (damage == Damage::FirstByte) {
                    // The third short entry of the folder's first sector.
                    const auto s = ReadAt(copy, sectors[0] * 512, 512);
                    size_t at = 0;
                    for (size_t off = 0, n = 0; off < 512; off += 32)
                        if (s[off + 11] != 0x0F && s[off] != '.' && s[off] != 0 && ++n == 3) at = off;
                    ASSERT_NE(at, 0u);
                    WriteAt(copy, sectors[0] * 512 + at, {0});
                    expected = FlsLivePaths(img);  // all of them: the long name names the entry
                } else {
                    WriteAt(copy, hit * 512, std::vector<uint8_t>(512, 0));
                    expected = FlsLivePaths(copy);
                }
                ASSERT_GT(expected.size(), 30u);
                FatRun run(copy, NODE_VOLUME_IMAGE, v.fsCode);
                if (damage == Damage::UnreadableSector) {
                    std::filesystem::copy_file(img, copy, std::filesystem::copy_options::overwrite_existing);
                    ReadThroughBadSectors(run, {{hit, hit + 1}});
                }
                ASSERT_EQ(run.engine().InitContext(), 1);
                FatQuickScan(run.ctx(), 0);
                std::set<std::string> listed;
                for (const auto& e : run.Entries()) {
                    listed.insert(e.path);
                    if (e.folder()) continue;
                    // A file whose long name lost a piece goes by its short name.
                    int i = 0;
                    for (int k = 1; k <= 40; ++k)
                        if (e.path == prefix + FileName(k)) i = k;
                    const SavedItem saved = SaveEntry(run.engine(), e);
                    EXPECT_TRUE(saved.whole) << e.path;
                    const std::vector<uint8_t>& data = saved.bytes;
                    if (i != 0) {
                        EXPECT_EQ(data, Content(i)) << e.path;
                    } else {
                        const std::string text(data.begin(), data.end());
                        EXPECT_EQ(text.rfind("content ", 0), 0u) << e.path;
                        EXPECT_EQ(data, Content(std::atoi(text.c_str() + 8))) << e.path;
                    }
                }
                // fls takes what is left of a long name whose piece was lost
                // ("Long file nam"); the engine takes the short name.
                EXPECT_EQ(listed.size(), expected.size());
                for (const std::string& path : expected)
                    EXPECT_TRUE(listed.count(path) || path.size() < prefix.size() + FileName(1).size()) << path;
                for (const std::string& path : listed)
                    EXPECT_TRUE(expected.count(path) || path.find('~') != std::string::npos) << path;
                if (damage == Damage::UnreadableSector) {
                    EXPECT_NE(run.LogText().find("Sector " + std::to_string(hit) + " of the "), std::string::npos)
                        << run.LogText();
                }
            }
        }
}

// A short entry whose first byte was zeroed, at the start of a folder's
// second cluster, with its long name at the end of the first: the byte is
// put back from that long name's checksum, and Quick lists the file by its
// long name with its own bytes, as fls lists the sound volume.
TEST(FatDirectoryEnd, ZeroedShortNameByteAfterALongNameInThePreviousCluster) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "fls"}) REQUIRE_TOOL(tool);
    const Variant v{"FAT12", "-F 12 -s 1", 2, 0};
    TempDir tmp;
    const auto src = tmp.path() / "src";
    std::filesystem::create_directories(src);
    const auto img = tmp.path() / "volume.img";
    const std::string at = " -i " + Quote(img.string()) + " ";
    // ".", "..", three short names, then sets of three long-name entries and
    // a short one: the third long-named file's short entry opens the second
    // 16-entry cluster.
    std::string script = "export MTOOLS_SKIP_CHECK=1; truncate -s 2M " + Quote(img.string()) + " && mkfs.fat " +
                         v.options + " " + Quote(img.string()) + " >/dev/null && mmd" + at + "::DIR";
    std::map<std::string, std::vector<uint8_t>> files;
    for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) files[name] = {static_cast<uint8_t>(name[0]), '\n'};
    for (int i = 1; i <= 5; ++i) files[FileName(i)] = Content(i);
    for (const std::string name : {"A.TXT", "B.TXT", "C.TXT"}) {
        WriteBytes(src / name, files[name]);
        script += " && mcopy" + at + Quote((src / name).string()) + " " + Quote("::DIR/" + name);
    }
    for (int i = 1; i <= 5; ++i) {
        WriteBytes(src / FileName(i), Content(i));
        script += " && mcopy" + at + Quote((src / FileName(i)).string()) + " " + Quote("::DIR/" + FileName(i));
    }
    const CommandRun made = RunShell(script);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::set<std::string> sound = FlsLivePaths(img);
    ASSERT_TRUE(sound.count("DIR/" + FileName(3)));
    const std::vector<uint64_t> sectors = FolderSectors(img, v, "DIR");
    ASSERT_GE(sectors.size(), 2u);
    ASSERT_EQ(ReadAt(img, sectors[0] * 512 + 15 * 32 + 11, 1)[0], 0x0F) << "a long name ends the first cluster";
    const auto shortEntry = ReadAt(img, sectors[1] * 512, 32);
    ASSERT_NE(shortEntry[11], 0x0F);
    ASSERT_NE(shortEntry[0], 0);
    WriteAt(img, sectors[1] * 512, {0});

    FatRun run(img, NODE_VOLUME_IMAGE, v.fsCode);
    ASSERT_EQ(run.engine().InitContext(), 1);
    FatQuickScan(run.ctx(), 0);
    std::set<std::string> listed;
    for (const auto& e : run.Entries()) {
        listed.insert(e.path);
        const std::string name = e.path.substr(e.path.rfind('/') + 1);
        if (e.folder() || !files.count(name)) continue;
        const SavedItem saved = SaveEntry(run.engine(), e);
        EXPECT_TRUE(saved.whole) << e.path;
        EXPECT_EQ(saved.bytes, files[name]) << e.path;
    }
    EXPECT_EQ(listed, sound);
}

}  // namespace fat_directory_end
}  // namespace morvane::test
